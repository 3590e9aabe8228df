// Captures of RTP datagrams for rtp_play and the depacketiser tests: what our
// packetisers and ffmpeg's RTP muxer send, and the edits that a network (or
// a hostile sender) makes to it.
//
// A capture file holds datagrams, each as a 4-byte big-endian arrival time in
// µs since the first, a 2-byte big-endian length and the bytes.
#pragma once

#include "peer/h264/pac_h264.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "support/h264_stream.hpp"
#include "support/media_test_tools.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace rtp_capture {

using bytes = std::vector<uint8_t>;

inline uint16_t seq_of(const bytes& d) {
    return uint16_t(d[2] << 8 | d[3]);
}
inline void set_seq(bytes& d, uint16_t s) {
    d[2] = uint8_t(s >> 8);
    d[3] = uint8_t(s);
}
inline uint32_t ts_of(const bytes& d) {
    return uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
}
inline bool marker_of(const bytes& d) {
    return (d[1] & 0x80) != 0;
}
inline int pt_of(const bytes& d) {
    return d[1] & 0x7F;
}
// Offset of the payload (after CSRCs and the header extension).
inline size_t payload_at(const bytes& d) {
    size_t at = 12 + 4 * size_t(d[0] & 0x0F);
    if (d[0] & 0x10) at += 4 + 4 * size_t(d[at + 2] << 8 | d[at + 3]);
    return at;
}

// Datagrams with their frame (0, 1, ... by RTP timestamp in sending order;
// -1 for other payload types) and, for VP8, their partition index.
struct datagram {
    bytes data;
    int frame = -1;
    int partition = 0;
};

inline std::vector<datagram> label(const std::vector<bytes>& sent, int video_pt = 96, bool vp8 = false) {
    std::vector<datagram> out;
    int frame = -1;
    bool have = false;
    uint32_t ts = 0;
    for (const bytes& d : sent) {
        datagram g{d};
        if (d.size() >= 12 && pt_of(d) == video_pt) {
            if (!have || ts_of(d) != ts) frame++;
            have = true;
            ts = ts_of(d);
            g.frame = frame;
            if (vp8) g.partition = d[payload_at(d)] & 0x07;
        }
        out.push_back(std::move(g));
    }
    return out;
}

// Arrival times: one datagram every `step_us`.
inline void write_capture(const std::string& path, const std::vector<datagram>& list,
                          uint32_t step_us = 300) {
    bytes out;
    uint32_t t = 0;
    for (const datagram& g : list) {
        const uint8_t head[6] = {
            uint8_t(t >> 24),      uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t), uint8_t(g.data.size() >> 8),
            uint8_t(g.data.size())};
        out.insert(out.end(), head, head + 6);
        out.insert(out.end(), g.data.begin(), g.data.end());
        t += step_us;
    }
    media_test::write_bytes(path, out);
}

// What ffmpeg's RTP muxer sends for `args` (its output is udp://127.0.0.1:PORT,
// with PORT replaced): the datagrams read from a socket of port 0, RTCP left
// out.
inline std::vector<bytes> from_ffmpeg(const std::string& args) {
    std::vector<bytes> out;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 16 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::string cmd = args;
    const std::string port = std::to_string(ntohs(a.sin_port));
    cmd.replace(cmd.find("PORT"), 4, port);
    std::string log;
    EXPECT_EQ(media_test::run(cmd + " 2>&1 >/dev/null", &log), 0) << log;
    // Everything was sent before ffmpeg ended: read until the socket is dry.
    for (;;) {
        uint8_t buf[2048];
        ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        if (n >= 2 && buf[1] >= 200 && buf[1] <= 204) continue; // RTCP
        out.emplace_back(buf, buf + n);
    }
    close(s);
    return out;
}

// What our H.264 packetiser sends for the frames of an H.264 stream (length-
// prefixed NAL units), each with its presentation time.
inline std::vector<bytes> from_pac_h264(const qtf_test::h264_stream& stream) {
    c3_ref<_ppcp> ppcp = ppcp_create();
    auto con = c3_ref<transport_test::recording_connector>::adopt(new transport_test::recording_connector());
    _rtp_sender sender;
    rtp_sdr_init(&sender, ppcp.get(), nullptr, con.get());
    c3_ref<pac_h264> pac = pac_h264_create(&sender);
    dispatch_sync(sender.queue, [&] { pac_h264_begin(pac.get()); });
    for (size_t i = 0; i < stream.frames.size(); i++) {
        dispatch_sync(sender.queue, [&] { pac_h264_frame_start(pac.get(), stream.pts_us[i], 0); });
        const bytes& f = stream.frames[i];
        std::vector<std::pair<size_t, size_t>> units;
        for (size_t at = 0; at + 4 <= f.size();) {
            size_t n = size_t(f[at]) << 24 | size_t(f[at + 1]) << 16 | size_t(f[at + 2]) << 8 | f[at + 3];
            units.push_back({at + 4, n});
            at += 4 + n;
        }
        for (size_t u = 0; u < units.size(); u++) {
            int flags =
                (u == 0 ? MFLOW_NALU_FLAG_FIRST : 0) | (u + 1 == units.size() ? MFLOW_NALU_FLAG_LAST : 0);
            dispatch_sync(sender.queue, [&] {
                pac_h264_push_nalu(pac.get(), f.data() + units[u].first, int32_t(units[u].second), flags);
            });
        }
    }
    dispatch_sync(sender.queue, [&] { pac_h264_end(pac.get()); });
    pac.reset();
    std::atomic<bool> stopped{false};
    rtp_sdr_pump_disable(
        &sender, [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &stopped);
    transport_test::wait_for([&] { return stopped.load(); });
    ppcp_reset(ppcp.get());
    rtp_sdr_deinit(&sender);
    std::vector<bytes> out;
    for (auto& d : con->take())
        if (d.size() >= 12 && pt_of(d) == 96) out.push_back(std::move(d));
    return out;
}

// ---- rtp_play's output ----------------------------------------------------------
struct played {
    std::vector<std::string> md5;
    std::vector<std::string> pts; // as printed
    std::vector<std::string> sizes;
    int frames = -1, expected = -1, missing = -1;
    int status = -1;
};

// The program's log lines go to err_path.
inline played play(const std::string& args, const std::string& err_path = "/dev/null") {
    played p;
    std::string out;
    int rc = media_test::run(
        "{ " + shell_quote(RTP_PLAY) + " " + args + " 2>" + shell_quote(err_path) + "; }", &out);
    p.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        int n, w, h;
        char pts[32], md5[33];
        if (sscanf(line.c_str(), "frame n=%d pts=%31s w=%d h=%d md5=%32s", &n, pts, &w, &h, md5) == 5) {
            EXPECT_EQ(n, int(p.md5.size())) << line;
            p.md5.push_back(md5);
            p.pts.push_back(pts);
            p.sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
        } else if (sscanf(line.c_str(), "end frames=%d expected=%d missing=%d", &p.frames, &p.expected,
                          &p.missing) == 3) {
        } else if (!line.empty()) {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    return p;
}

// The md5 of every picture ffmpeg decodes from path (the fifth field of
// `-f framemd5`), in its output order.
inline std::vector<std::string> ffmpeg_md5(const std::string& path, const std::string& decoder = "") {
    std::string out;
    EXPECT_EQ(
        media_test::run("ffmpeg -v error " + decoder + " -i " + shell_quote(path) + " -f framemd5 -", &out),
        0)
        << out;
    std::vector<std::string> md5;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, md5[, side data]
        size_t f = 0;
        for (int i = 0; i < 5 && f != std::string::npos; i++)
            f = line.find(',', f + 1);
        if (f == std::string::npos) continue;
        size_t b = line.find_first_not_of(' ', f + 1);
        size_t e = line.find(',', b);
        md5.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    }
    return md5;
}

// An IVF file of VP8 frames.
inline void write_ivf(const std::string& path, int w, int h, const std::vector<bytes>& frames) {
    bytes out = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0'};
    auto le16 = [&](uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto le32 = [&](uint32_t v) {
        le16(v & 0xFFFF);
        le16(v >> 16);
    };
    le16(uint32_t(w));
    le16(uint32_t(h));
    le32(30);
    le32(1);
    le32(uint32_t(frames.size()));
    le32(0);
    for (size_t i = 0; i < frames.size(); i++) {
        le32(uint32_t(frames[i].size()));
        le32(uint32_t(i));
        le32(0);
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
    media_test::write_bytes(path, out);
}

} // namespace rtp_capture
