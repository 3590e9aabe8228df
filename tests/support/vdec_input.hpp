// Compressed video read from files the way a receiver would get it, for the
// decoders' tests, the vdec_dump tool and the benchmark:
// - an H.264 Annex B file as an avcC record (from its first SPS and PPS) and
//   access units of NAL units, cut where a slice has first_mb_in_slice 0;
//   parameter sets, access unit delimiters and SEI are left out;
// - a VP8 IVF file as frames with their presentation time in microseconds.
// Header-only, with no library of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vdec_input {

struct h264_file {
    std::vector<uint8_t> sps, pps;                         // the first of each
    std::vector<uint8_t> avcC;                             // of those two, NAL lengths of 4 bytes
    std::vector<std::vector<std::vector<uint8_t>>> frames; // access units of NAL units, decode order
};

inline bool _read_all(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The NAL units of an Annex B byte stream, without start codes.
inline std::vector<std::vector<uint8_t>> annexb_units(const std::vector<uint8_t>& b) {
    std::vector<std::vector<uint8_t>> units;
    const size_t n = b.size();
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && b[end - 1] == 0)
                    end--;
                units.emplace_back(b.begin() + long(start), b.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < n) units.emplace_back(b.begin() + long(start), b.end());
    return units;
}

// first_mb_in_slice of a slice unit (header byte included) is 0 exactly when
// its exp-Golomb code is the single bit 1.
inline bool _starts_picture(const std::vector<uint8_t>& u) {
    return u.size() > 1 && (u[1] & 0x80) != 0;
}

// False when the file cannot be read or holds no SPS, no PPS or no slice.
inline bool read_h264(const std::string& path, h264_file* out) {
    std::vector<uint8_t> bytes;
    if (!_read_all(path, &bytes)) return false;
    *out = {};
    std::vector<uint8_t> sps, pps;
    std::vector<std::vector<uint8_t>> au;
    bool au_has_slice = false;
    for (auto& u : annexb_units(bytes)) {
        if (u.empty()) continue;
        int type = u[0] & 0x1F;
        if (type == 7 && sps.empty()) sps = u;
        if (type == 8 && pps.empty()) pps = u;
        if (type == 7 || type == 8 || type == 9 || type == 6) continue;
        bool slice = type == 1 || type == 5;
        if (slice && _starts_picture(u) && au_has_slice) {
            out->frames.push_back(std::move(au));
            au.clear();
            au_has_slice = false;
        }
        au_has_slice = au_has_slice || slice;
        au.push_back(std::move(u));
    }
    if (au_has_slice) out->frames.push_back(std::move(au));
    if (sps.empty() || pps.empty() || out->frames.empty()) return false;
    out->sps = sps;
    out->pps = pps;
    // The decoder configuration record: version 1, the SPS's profile,
    // compatibility and level, 4-byte lengths, one SPS, one PPS.
    out->avcC = {1,
                 sps.size() > 1 ? sps[1] : uint8_t(0),
                 sps.size() > 2 ? sps[2] : uint8_t(0),
                 sps.size() > 3 ? sps[3] : uint8_t(0),
                 0xFF,
                 0xE1};
    for (const auto* set : {&sps, &pps}) {
        if (set->size() > 0xFFFF) return false;
        if (set == &pps) out->avcC.push_back(1);
        out->avcC.push_back(uint8_t(set->size() >> 8));
        out->avcC.push_back(uint8_t(set->size()));
        out->avcC.insert(out->avcC.end(), set->begin(), set->end());
    }
    return true;
}

struct ivf_frame {
    int64_t pts_us;
    std::vector<uint8_t> data;
};

inline uint32_t _le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// False when the file cannot be read or is not an IVF file.
inline bool read_ivf(const std::string& path, std::vector<ivf_frame>* out) {
    std::vector<uint8_t> b;
    if (!_read_all(path, &b) || b.size() < 32 || b[0] != 'D' || b[1] != 'K' || b[2] != 'I' || b[3] != 'F')
        return false;
    const size_t header = uint32_t(b[6]) | uint32_t(b[7]) << 8;
    const int64_t den = _le32(&b[16]), num = _le32(&b[20]);
    if (header < 32 || header > b.size() || den <= 0 || num <= 0) return false;
    out->clear();
    size_t at = header;
    while (at + 12 <= b.size()) {
        size_t n = _le32(&b[at]);
        int64_t pts = int64_t(uint64_t(_le32(&b[at + 4])) | uint64_t(_le32(&b[at + 8])) << 32);
        at += 12;
        if (n > b.size() - at) return false;
        out->push_back({pts * num * 1000000 / den,
                        std::vector<uint8_t>(b.begin() + long(at), b.begin() + long(at + n))});
        at += n;
    }
    return true;
}

} // namespace vdec_input
