// Test side of the VP8 stream: a sender whose connector records the
// datagrams, and a receiver that reassembles frames from them by RFC 3550
// (RTP header and extension) and RFC 7741 (VP8 payload descriptor).
#pragma once

#include "peer/vp8/venc_vp8.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A server's sender over a connector that records the datagrams, as the
// encoder is given it.
struct test_sender {
    c3_ref<_ppcp> ppcp = ppcp_create();
    c3_ref<transport_test::recording_connector> con =
        c3_ref<transport_test::recording_connector>::adopt(new transport_test::recording_connector);
    _rtp_sender sdr;
    std::vector<std::vector<uint8_t>> datagrams;

    test_sender() { rtp_sdr_init(&sdr, ppcp.get(), nullptr, con.get()); }
    // The end of a stream starts the pump: it stops before the sender goes.
    ~test_sender() {
        bool stopped = false;
        rtp_sdr_pump_disable(
            &sdr, [](void* ctx) { *static_cast<bool*>(ctx) = true; }, &stopped);
        transport_test::drain(sdr.queue);
        EXPECT_TRUE(stopped);
        ppcp_reset(ppcp.get());
        rtp_sdr_deinit(&sdr);
    }
    // Collects what was sent since the last call.
    std::vector<std::vector<uint8_t>>& sent() {
        for (auto& d : con->take())
            datagrams.push_back(std::move(d));
        return datagrams;
    }
};

// One datagram read as RTP (RFC 3550) with a VP8 payload (RFC 7741).
struct rtp_packet {
    bool ok = false;
    std::string error;
    bool marker = false;
    int payload_type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool has_ext = false;
    uint16_t profile = 0;
    std::vector<uint8_t> ext; // extension data (4 x length bytes)
    int header_size = 0;      // up to the payload
    std::vector<uint8_t> payload;
    // VP8 payload descriptor.
    bool start = false; // S
    bool non_reference = false;
    int pid = 0;              // partition index
    std::vector<uint8_t> vp8; // VP8 data after the descriptor
};

inline rtp_packet rtp_parse(const std::vector<uint8_t>& d) {
    rtp_packet r;
    if (d.size() < 12) return r.error = "short header", r;
    if ((d[0] >> 6) != 2) return r.error = "version", r;
    if (d[0] & 0x20) return r.error = "padding", r;
    int cc = d[0] & 0x0F;
    r.marker = (d[1] & 0x80) != 0;
    r.payload_type = d[1] & 0x7F;
    r.seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
    r.timestamp = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
    r.ssrc = static_cast<uint32_t>(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11];
    size_t pos = 12 + 4 * static_cast<size_t>(cc);
    if (d[0] & 0x10) {
        if (d.size() < pos + 4) return r.error = "short extension header", r;
        r.has_ext = true;
        r.profile = static_cast<uint16_t>(d[pos] << 8 | d[pos + 1]);
        size_t len = 4 * static_cast<size_t>(d[pos + 2] << 8 | d[pos + 3]);
        pos += 4;
        if (d.size() < pos + len) return r.error = "short extension", r;
        r.ext.assign(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    r.header_size = static_cast<int>(pos);
    r.payload.assign(d.begin() + static_cast<long>(pos), d.end());
    if (r.payload_type == 96) {
        // Descriptor: X R N S R PID(3), then the optional extension bytes.
        if (r.payload.empty()) return r.error = "no descriptor", r;
        uint8_t b = r.payload[0];
        size_t at = 1;
        r.non_reference = (b & 0x20) != 0;
        r.start = (b & 0x10) != 0;
        r.pid = b & 0x07;
        if (b & 0x80) {
            if (r.payload.size() < 2) return r.error = "short descriptor", r;
            uint8_t x = r.payload[at++];
            if (x & 0x80) at += (at < r.payload.size() && (r.payload[at] & 0x80)) ? 2 : 1; // picture id
            if (x & 0x40) at += 1;                                                         // TL0PICIDX
            if (x & 0x30) at += 1;                                                         // TID/KEYIDX
        }
        if (r.payload.size() < at) return r.error = "short descriptor", r;
        r.vp8.assign(r.payload.begin() + static_cast<long>(at), r.payload.end());
    }
    r.ok = true;
    return r;
}

// A frame put back together from its packets.
struct vp8_frame {
    uint32_t timestamp = 0;
    bool key = false;
    int partitions = 0;
    std::vector<uint8_t> data;
};

// Reassembles frames: a frame begins with a packet that has S set and
// partition index 0, takes the packets of the same timestamp in sequence
// order (a new partition index only with S set), and ends with the marker.
// Command packets (payload type 0) are skipped. Any fault is recorded.
struct vp8_rx {
    std::vector<vp8_frame> frames;
    std::vector<std::string> faults;
    bool in_frame = false;
    int last_pid = 0;
    bool have_seq = false;
    uint16_t next_seq = 0;
    vp8_frame cur;

    void fault(const std::string& s) { faults.push_back(s); }

    void feed(const std::vector<uint8_t>& d) {
        rtp_packet p = rtp_parse(d);
        if (!p.ok) return fault("bad packet: " + p.error);
        if (p.ssrc != 0x11223344) fault("source identifier");
        if (d.size() > 1472) fault("datagram over 1472 bytes");
        if (p.payload_type != 96) return;
        if (have_seq && p.seq != next_seq) fault("sequence gap");
        have_seq = true;
        next_seq = static_cast<uint16_t>(p.seq + 1);
        if (!in_frame) {
            if (!p.start || p.pid != 0) return fault("frame does not begin with partition 0");
            in_frame = true;
            cur = vp8_frame{};
            cur.timestamp = p.timestamp;
            last_pid = 0;
            // The first three bytes of a frame: bit 0 clear on key frames.
            if (!p.vp8.empty()) cur.key = (p.vp8[0] & 0x01) == 0;
        } else {
            if (p.timestamp != cur.timestamp) fault("timestamp changes inside a frame");
            if (p.pid != last_pid && !(p.start && p.pid == last_pid + 1)) fault("partition order");
            if (p.pid == last_pid && p.start) fault("second start of a partition");
            last_pid = p.pid;
        }
        cur.data.insert(cur.data.end(), p.vp8.begin(), p.vp8.end());
        if (p.marker) {
            cur.partitions = last_pid + 1;
            frames.push_back(std::move(cur));
            in_frame = false;
        }
    }
};
