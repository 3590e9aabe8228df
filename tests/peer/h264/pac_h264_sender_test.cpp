#include "peer/h264/pac_h264.hpp"

#include "h264_rtp_receiver.hpp"
#include "media/mflow/mflow.hpp"
#include "peer/transport/udp_con.hpp"
#include "support/transport_test_util.hpp"

#include "foundation/tdu_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using transport_test::recording_connector;

uint16_t be16(const bytes& d, size_t at) {
    return uint16_t((d[at] << 8) | d[at + 1]);
}
uint32_t be32(const bytes& d, size_t at) {
    return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
}
uint32_t le32(const bytes& d, size_t at) {
    return d[at] | (uint32_t(d[at + 1]) << 8) | (uint32_t(d[at + 2]) << 16) | (uint32_t(d[at + 3]) << 24);
}

bytes make_nal(size_t n, uint8_t header) {
    bytes nal(n);
    nal[0] = header;
    for (size_t i = 1; i < n; i++)
        nal[i] = uint8_t(i * 13 + 5);
    return nal;
}

// A sender over a connector that records the datagrams, and the packetiser
// over it; the packetiser's calls run on the sending queue.
struct rig {
    c3_ref<_ppcp> ppcp = ppcp_create();
    c3_ref<recording_connector> connector = c3_ref<recording_connector>::adopt(new recording_connector());
    _rtp_sender sender;
    c3_ref<pac_h264> pac;

    rig() {
        rtp_sdr_init(&sender, ppcp.get(), nullptr, connector.get());
        pac = pac_h264_create(&sender);
    }
    ~rig() {
        pac.reset();
        std::atomic<bool> stopped{false};
        rtp_sdr_pump_disable(
            &sender, [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &stopped);
        transport_test::wait_for([&] { return stopped.load(); });
        rtp_sdr_deinit(&sender);
    }
    void frame(int64_t pts_us, int32_t time_base) {
        dispatch_sync(sender.queue, [&] { pac_h264_frame_start(pac.get(), pts_us, time_base); });
    }
    void push(const bytes& nal, int flags) {
        dispatch_sync(sender.queue,
                      [&] { pac_h264_push_nalu(pac.get(), nal.data(), int32_t(nal.size()), flags); });
    }
};

constexpr int FIRST = MFLOW_NALU_FLAG_FIRST, LAST = MFLOW_NALU_FLAG_LAST;

// A first NAL unit of 1400 bytes with nothing due: one packet, 24-byte
// header with the pts and time words, the 90 kHz timestamp, the marker.
TEST(pac_h264_sender, FirstUnitCarriesTheTimingWords) {
    rig r;
    int32_t time_base = int32_t(tdu_mtime_us() - 5000000);
    r.frame(1000000, time_base);
    bytes nal = make_nal(1400, 0x65);
    int64_t before = tdu_mtime_us();
    r.push(nal, FIRST | LAST);
    int64_t after = tdu_mtime_us();
    auto sent = r.connector->take();
    ASSERT_EQ(sent.size(), 1u);
    const bytes& d = sent[0];
    ASSERT_EQ(d.size(), 24u + 1400u);
    EXPECT_EQ(d[0], 0x90);         // version 2, extension
    EXPECT_EQ(d[1], 0x80 | 96);    // marker, payload type 96
    EXPECT_EQ(be32(d, 4), 90000u); // timestamp
    EXPECT_EQ(be32(d, 8), 0x11223344u);
    EXPECT_EQ(be16(d, 12), 0x9C70); // pts and time words
    EXPECT_EQ(be16(d, 14), 2);      // two words
    EXPECT_EQ(le32(d, 16), 1000000u);
    uint32_t time_word = le32(d, 20);
    EXPECT_GE(time_word, uint32_t(before - time_base));
    EXPECT_LE(time_word, uint32_t(after - time_base));
    EXPECT_EQ(bytes(d.begin() + 24, d.end()), nal);
    EXPECT_EQ(r.connector->tx_updates, 1); // the peer change is applied before sending
}

// Later NAL units of a frame have plain headers; a 3000-byte unit becomes
// three fragments; sequence numbers follow each other.
TEST(pac_h264_sender, LaterUnitsArePlainAndFragmented) {
    rig r;
    r.frame(0, 0);
    r.push(make_nal(300, 0x65), FIRST);
    r.push(make_nal(3000, 0x65), LAST);
    auto sent = r.connector->take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].size(), 24u + 300u);
    for (size_t i = 1; i < 4; i++) {
        EXPECT_EQ(sent[i][0], 0x80) << i; // no extension
        EXPECT_EQ(be16(sent[i], 2), uint16_t(be16(sent[0], 2) + i)) << i;
        EXPECT_EQ(sent[i][12], 0x7C) << i; // FU indicator: NRI 3, type 28
    }
    EXPECT_EQ(sent[1][13], 0x85); // start
    EXPECT_EQ(sent[2][13], 0x05);
    EXPECT_EQ(sent[3][13], 0x45); // end
    EXPECT_EQ(sent[1][1], 96);
    EXPECT_EQ(sent[3][1], 0x80 | 96); // marker on the frame's last packet only
    EXPECT_EQ(sent[3].size(), 12u + 2 + (2999 - 2 * 1458));
}

// 100 bytes of commands due before a 1400-byte unit go ahead in a command
// packet of payload type 0; the video packet then has a plain header.
// Commands that fit ride in the unit's first packet instead.
TEST(pac_h264_sender, CommandsAheadOrAlong) {
    rig r;
    r.frame(2000, 0);
    bytes payload(96, 0x33);
    ASSERT_EQ(ppcp_put_cmd(r.ppcp.get(), PPCP_CMD_NAME, payload.data(), 96, nullptr, nullptr), 0);
    r.push(make_nal(1400, 0x65), FIRST | LAST);
    auto sent = r.connector->take();
    ASSERT_EQ(sent.size(), 2u);
    const bytes& cmd = sent[0];
    EXPECT_EQ(cmd[0], 0x90);
    EXPECT_EQ(cmd[1], 0); // payload type 0, no marker
    EXPECT_EQ(be16(cmd, 12), 0x9C70);
    EXPECT_EQ(be16(cmd, 14), (8 + 100) / 4);
    ASSERT_EQ(cmd.size(), 16u + 8 + 100);
    EXPECT_EQ(le32(cmd, 16), 2000u);
    EXPECT_EQ(cmd[24 + 1], PPCP_CMD_NAME);
    EXPECT_EQ(sent[1][0], 0x80);
    EXPECT_EQ(sent[1].size(), 12u + 1400);

    // The unacknowledged command is repeated; with a 300-byte unit it fits
    // into the unit's first packet, even one that is not first of its frame.
    r.push(make_nal(300, 0x41), LAST);
    sent = r.connector->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0x90);
    EXPECT_EQ(sent[0][1], 0x80 | 96);
    EXPECT_EQ(be16(sent[0], 14), (8 + 100) / 4);
    EXPECT_EQ(sent[0][24 + 1], PPCP_CMD_NAME);
    EXPECT_EQ(sent[0].size(), 16u + 8 + 100 + 300);
}

// A level set between two frames rides once, in the next frame's first
// packet, as a third word.
TEST(pac_h264_sender, VuLevelIsCarriedOnce) {
    rig r;
    c3_ref<mflow_vumeter> vu = pac_h264_create_vumeter(r.pac.get());
    ASSERT_TRUE(vu);
    vu->set_level(vu.get(), -42);
    for (int f = 0; f < 2; f++) {
        r.frame(f * 33333, 0);
        r.push(make_nal(200, 0x41), FIRST);
        r.push(make_nal(200, 0x41), LAST);
    }
    auto sent = r.connector->take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(be16(sent[0], 12), 0x9C78);
    EXPECT_EQ(be16(sent[0], 14), 3);
    EXPECT_EQ(int32_t(le32(sent[0], 24)), -42);
    EXPECT_EQ(sent[1][0], 0x80);
    EXPECT_EQ(be16(sent[2], 12), 0x9C70);
    EXPECT_EQ(sent[3][0], 0x80);
}

// The NAL units of an encoded stream, sent frame by frame, come back whole
// from a receiver written from the payload format, one access unit per
// marker, with the frames' timestamps.
TEST(pac_h264_sender, StreamedRunReassembles) {
    auto units = h264_rtp::encoded_access_units("1280x720", 10, 10);
    ASSERT_EQ(units.size(), 10u);

    rig r;
    dispatch_sync(r.sender.queue, [&] { pac_h264_begin(r.pac.get()); });
    for (size_t u = 0; u < units.size(); u++) {
        r.frame(int64_t(u) * 33333, 0);
        for (size_t i = 0; i < units[u].size(); i++)
            r.push(units[u][i], (i == 0 ? FIRST : 0) | (i + 1 == units[u].size() ? LAST : 0));
    }
    dispatch_sync(r.sender.queue, [&] { pac_h264_end(r.pac.get()); });

    h264_rtp::receiver rx;
    for (const auto& d : r.connector->take()) {
        EXPECT_LE(d.size(), 1472u);
        if ((d[1] & 0x7F) == 96) rx.datagram(d.data(), d.size());
    }
    EXPECT_TRUE(rx.errors.empty()) << rx.errors.front();
    ASSERT_EQ(rx.units.size(), units.size());
    for (size_t u = 0; u < units.size(); u++) {
        EXPECT_EQ(rx.units[u].timestamp, pac_h264_rtp_timestamp(int64_t(u) * 33333));
        EXPECT_EQ(rx.units[u].nal_units, units[u]) << "access unit " << u;
    }
}

// The same through the UDP connector to a socket on the loopback address:
// each packet leaves as one datagram of at most 1472 bytes. Each NAL unit's
// datagrams are read before the next is sent, so the socket never overflows.
TEST(pac_h264_sender, StreamOverLoopbackUdp) {
    auto units = h264_rtp::encoded_access_units("320x240", 10, 10);
    ASSERT_EQ(units.size(), 10u);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    tdu_saddr here;
    tdu_saddr_init_by_name(&here, "127.0.0.1", 0, 0);
    ASSERT_EQ(bind(fd, &here.sa, tdu_saddr_len(&here)), 0);
    socklen_t len = sizeof here.storage;
    getsockname(fd, &here.sa, &len);

    _rtph rtph;
    rtph_init(&rtph);
    c3_ref<_UDP_CONNECTOR> con = udp_con_create(&rtph);
    ASSERT_EQ(udp_con_connect(con.get(), &here), 0);
    c3_ref<_ppcp> ppcp = ppcp_create();
    _rtp_sender sender;
    rtp_sdr_init(&sender, ppcp.get(), nullptr, con.get());
    c3_ref<pac_h264> pac = pac_h264_create(&sender);

    h264_rtp::receiver rx;
    size_t largest = 0;
    for (size_t u = 0; u < units.size(); u++) {
        dispatch_sync(sender.queue, [&] { pac_h264_frame_start(pac.get(), int64_t(u) * 33333, 0); });
        for (size_t i = 0; i < units[u].size(); i++) {
            const bytes& nal = units[u][i];
            largest = std::max(largest, nal.size());
            int flags = (i == 0 ? FIRST : 0) | (i + 1 == units[u].size() ? LAST : 0);
            dispatch_sync(sender.queue,
                          [&] { pac_h264_push_nalu(pac.get(), nal.data(), int32_t(nal.size()), flags); });
            uint8_t buf[2048];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                EXPECT_LE(n, 1472);
                rx.datagram(buf, size_t(n));
            }
        }
    }
    EXPECT_GT(largest, 1472u); // fragments were needed
    EXPECT_TRUE(rx.errors.empty()) << rx.errors.front();
    ASSERT_EQ(rx.units.size(), units.size());
    for (size_t u = 0; u < units.size(); u++)
        EXPECT_EQ(rx.units[u].nal_units, units[u]) << "access unit " << u;

    pac.reset();
    rtp_sdr_deinit(&sender);
    std::atomic<bool> closed{false};
    udp_con_close(
        con.get(), [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &closed);
    EXPECT_TRUE(transport_test::wait_for([&] { return closed.load(); }));
    transport_test::drain(udp_con_rx_queue());
    con.reset();
    rtph_deinit(&rtph);
    close(fd);
}

} // namespace
