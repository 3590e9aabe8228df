// A receiver of H.264 over RTP written from RFC 3550 (packet header) and
// RFC 6184 (payload format), independent of the sending code, used to judge
// what the packetiser sends.
//
// It takes whole datagrams in order, checks the RTP header, skips CSRCs, the
// header extension and padding, and rebuilds NAL units from single NAL unit
// packets (types 1-23), STAP-A aggregates (24) and FU-A fragments (28). A
// packet with the marker bit closes the access unit. Anything broken is
// counted as an error and the NAL unit under way is discarded.
//
// Also here: real encoded streams to send, made by ffmpeg with one
// access-unit delimiter per frame and cut into access units.
#pragma once

#include "support/media_test_tools.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace h264_rtp {

using bytes = std::vector<uint8_t>;

struct access_unit {
    uint32_t timestamp = 0;
    std::vector<bytes> nal_units;
};

struct receiver {
    uint8_t payload_type = 96;
    std::vector<access_unit> units; // closed by a marker bit
    access_unit open;               // NAL units after the last marker
    std::vector<std::string> errors;
    std::vector<bytes> extensions; // extension data of the packets that had one
    int packets = 0;

    bool have_seq = false;
    uint16_t next_seq = 0;
    bool in_fu = false;
    bytes fu;

    void error(const std::string& e) {
        errors.push_back(e);
        in_fu = false;
        fu.clear();
    }

    static uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
    static uint32_t be32(const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }

    void nal(const uint8_t* p, size_t n, uint32_t ts) {
        if (open.nal_units.empty()) open.timestamp = ts;
        if (ts != open.timestamp) errors.push_back("timestamp changed inside an access unit");
        open.nal_units.emplace_back(p, p + n);
    }

    void datagram(const uint8_t* d, size_t len) {
        packets++;
        // RFC 3550 5.1: V=2, P, X, CC, M, PT, sequence, timestamp, SSRC.
        if (len < 12) return error("short RTP header");
        if ((d[0] >> 6) != 2) return error("not RTP version 2");
        bool padding = d[0] & 0x20, extension = d[0] & 0x10;
        size_t cc = d[0] & 0x0F;
        bool marker = d[1] & 0x80;
        if ((d[1] & 0x7F) != payload_type) return error("payload type " + std::to_string(d[1] & 0x7F));
        uint16_t seq = be16(d + 2);
        uint32_t ts = be32(d + 4);
        if (have_seq && seq != next_seq) error("sequence gap");
        have_seq = true;
        next_seq = uint16_t(seq + 1);
        size_t at = 12 + 4 * cc;
        if (extension) {
            // RFC 3550 5.3.1: 16-bit profile data, 16-bit length in words.
            if (len < at + 4) return error("short extension header");
            size_t words = be16(d + at + 2);
            if (len < at + 4 + 4 * words) return error("extension past the end");
            extensions.emplace_back(d + at, d + at + 4 + 4 * words);
            at += 4 + 4 * words;
        }
        if (padding) {
            size_t pad = d[len - 1];
            if (pad == 0 || at + pad > len) return error("bad padding");
            len -= pad;
        }
        if (at >= len) return error("empty payload");
        const uint8_t* p = d + at;
        size_t n = len - at;
        // RFC 6184 5.3: F, NRI, type.
        if (p[0] & 0x80) return error("forbidden bit set");
        int type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            if (in_fu) error("single NAL unit inside a fragmented one");
            nal(p, n, ts);
        } else if (type == 24) {
            // 5.7.1 STAP-A: 16-bit sizes, each followed by a NAL unit.
            size_t i = 1;
            while (i + 2 <= n) {
                size_t size = be16(p + i);
                if (size == 0 || i + 2 + size > n) return error("bad STAP-A size");
                nal(p + i + 2, size, ts);
                i += 2 + size;
            }
        } else if (type == 28) {
            // 5.8 FU-A: indicator (F, NRI, 28), header (S, E, R, type).
            if (n < 3) return error("FU-A without payload");
            bool start = p[1] & 0x80, end = p[1] & 0x40;
            if (start && end) return error("start and end bit in one FU");
            if (p[1] & 0x20) return error("reserved FU bit set");
            if (start) {
                if (in_fu) error("FU-A start inside a fragmented unit");
                in_fu = true;
                fu.assign(1, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
            } else if (!in_fu) {
                return error("FU-A continuation without start");
            } else if ((fu[0] & 0x1F) != (p[1] & 0x1F)) {
                return error("FU-A type changed");
            }
            fu.insert(fu.end(), p + 2, p + n);
            if (end) {
                nal(fu.data(), fu.size(), ts);
                in_fu = false;
                fu.clear();
            }
        } else {
            return error("unsupported payload type " + std::to_string(type));
        }
        if (marker) {
            if (in_fu) error("marker inside a fragmented unit");
            units.push_back(std::move(open));
            open = {};
        }
    }
};

// The NAL units of a byte stream grouped into access units, each starting
// at an access-unit delimiter.
inline std::vector<std::vector<bytes>> access_units_of(const bytes& stream) {
    std::vector<std::vector<bytes>> units;
    auto add = [&](size_t start, size_t end) {
        while (end > start && stream[end - 1] == 0)
            end--;
        if (end == start) return;
        if ((stream[start] & 0x1F) == 9 || units.empty()) units.emplace_back();
        units.back().emplace_back(stream.begin() + long(start), stream.begin() + long(end));
    };
    size_t start = 0;
    bool in_unit = false;
    for (size_t i = 0; i + 3 <= stream.size(); i++) {
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1) continue;
        if (in_unit) add(start, i);
        in_unit = true;
        start = i + 3;
        i += 2;
    }
    if (in_unit) add(start, stream.size());
    return units;
}

// `frames` frames of a moving test picture of the size, encoded at a fixed
// quantiser (low values give large NAL units) with a key frame every 5.
inline std::vector<std::vector<bytes>> encoded_access_units(const char* size, int frames, int qp) {
    media_test::temp_dir dir;
    std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + size +
                      ":rate=30 -frames:v " + std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -qp " + std::to_string(qp) +
                      " -g 5 -x264-params aud=1 -f h264 " + shell_quote(dir / "stream.h264");
    if (media_test::run(cmd) != 0) return {};
    return access_units_of(media_test::read_bytes(dir / "stream.h264"));
}

} // namespace h264_rtp
