#include "peer/transport/rtp_sdr.hpp"

#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace transport_test;

namespace {

// A sender over a recording connector, run on "rtp_tx_queue" like the real one.
struct sender {
    c3_ref<_ppcp> ppcp = ppcp_create();
    c3_ref<recording_connector> con = c3_ref<recording_connector>::adopt(new recording_connector);
    c3_ref<rtv> values;
    _rtp_sender sdr;

    explicit sender(bool with_rtv = false) {
        if (with_rtv) {
            values = rtv_create(ppcp.get());
            rtv_set_queue(values.get(), rtp_sdr_tx_queue());
            rtv_set_mode(values.get(), RTV_MODE_ALL);
        }
        rtp_sdr_init(&sdr, ppcp.get(), values.get(), con.get());
    }
    ~sender() {
        bool stopped = false;
        rtp_sdr_pump_disable(
            &sdr, [](void* ctx) { *static_cast<bool*>(ctx) = true; }, &stopped);
        drain(sdr.queue);
        EXPECT_TRUE(stopped);
        ppcp_reset(ppcp.get());
        rtp_sdr_deinit(&sdr);
    }
    // One pump tick on the sending queue.
    void tick() {
        dispatch_sync(sdr.queue, [this] { rtp_sdr_pump(&sdr); });
    }
    bool fast() {
        bool f = false;
        dispatch_sync(sdr.queue, [&] { f = sdr.fast; });
        return f;
    }
};

uint16_t seq_of(const bytes& b) {
    return static_cast<uint16_t>(b[2] << 8 | b[3]);
}

} // namespace

TEST(rtp_sdr, header_without_extension) {
    sender s;
    s.sdr.timestamp[0] = 0x01; // the packetiser writes the timestamp in network order
    s.sdr.timestamp[3] = 0x04;
    uint8_t buf[16] = {};
    rtp_sdr_put_header(&s.sdr, buf, RTP_PT_VIDEO, true);
    const bytes expected = {
        0x80,                   // version 2, no padding, no extension, no contributing sources
        0xE0,                   // marker + payload type 96
        0x00, 0x00,             // first sequence number of payload type 96
        0x01, 0x00, 0x00, 0x04, // timestamp bytes as written
        0x11, 0x22, 0x33, 0x44, // source identifier
    };
    EXPECT_EQ(bytes(buf, buf + 12), expected);
}

TEST(rtp_sdr, header_with_extension) {
    sender s;
    uint8_t buf[16] = {};
    rtp_sdr_put_header_with_ext(&s.sdr, buf, RTP_PT_VIDEO, false,
                                RTP_EXT_PROFILE | RTP_EXT_PTS | RTP_EXT_TIME, 12);
    const bytes expected = {
        0x90,                   // version 2 with extension
        0x60,                   // payload type 96, no marker
        0x00, 0x00,             // sequence number
        0x00, 0x00, 0x00, 0x00, // timestamp (0 at start)
        0x11, 0x22, 0x33, 0x44, // source identifier
        0x9C, 0x70,             // profile 0x9C40 + pts word + time word
        0x00, 0x03,             // 12 bytes = 3 words of extension data
    };
    EXPECT_EQ(bytes(buf, buf + 16), expected);
    // Size 0 writes a plain header.
    rtp_sdr_put_header_with_ext(&s.sdr, buf, RTP_PT_VIDEO, false, RTP_EXT_PROFILE, 0);
    EXPECT_EQ(buf[0], 0x80);
}

TEST(rtp_sdr, sequence_numbers_count_per_payload_type) {
    sender s;
    uint8_t buf[16];
    std::vector<std::pair<int32_t, uint16_t>> seen;
    for (int32_t pt : {0, 0, 96, 0, 96, 97}) {
        rtp_sdr_put_header(&s.sdr, buf, pt, false);
        seen.emplace_back(pt, seq_of(bytes(buf, buf + 12)));
    }
    const std::vector<std::pair<int32_t, uint16_t>> expected = {{0, 0}, {0, 1},  {96, 0},
                                                                {0, 2}, {96, 1}, {97, 0}};
    EXPECT_EQ(seen, expected);
    s.sdr.seq[0] = 0xFFFF;
    rtp_sdr_put_header(&s.sdr, buf, 0, false);
    rtp_sdr_put_header(&s.sdr, buf, 0, false);
    EXPECT_EQ(seq_of(bytes(buf, buf + 12)), 0); // wraps
}

TEST(rtp_sdr_death, extension_size_must_be_whole_words) {
    sender s;
    uint8_t buf[32];
    EXPECT_DEATH(rtp_sdr_put_header_with_ext(&s.sdr, buf, 0, false, RTP_EXT_PROFILE, 6), "ext_size & 0x03");
}

TEST(rtp_sdr, pump_tick_with_nothing_to_say_sends_nothing) {
    sender s;
    s.tick();
    EXPECT_EQ(s.con->count(), 0u);
}

TEST(rtp_sdr, pump_packet_carries_time_word_and_commands) {
    sender s;
    ASSERT_EQ(ppcp_put_cmd(s.ppcp.get(), PPCP_CMD_NAME, "name", 4, nullptr, nullptr), 0);
    s.tick();
    std::vector<bytes> sent = s.con->take();
    ASSERT_EQ(sent.size(), 1u);
    const bytes expected = {
        0x90,                   // version 2 with extension
        0x00,                   // payload type 0: command-only packet
        0x00, 0x00,             // first packet of payload type 0
        0x00, 0x00, 0x00, 0x00, // timestamp
        0x11, 0x22, 0x33, 0x44, // source identifier
        0x9C, 0x50,             // profile 0x9C40 + time word
        0x00, 0x03,             // 3 words: time word + one 8-byte command
        0x00, 0x00, 0x00, 0x00, // time word: 0 in pump packets
        0x01, 0x04, 0x00, 0x04, // command: seq 1, NAME, length 4
        'n',  'a',  'm',  'e',  // payload
    };
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(s.con->tx_updates, 1); // the peer change is applied before sending

    // Unacknowledged: the next tick repeats it under the next sequence number.
    s.tick();
    sent = s.con->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(seq_of(sent[0]), 1);
    EXPECT_EQ(bytes(sent[0].begin() + 16, sent[0].end()), bytes(expected.begin() + 16, expected.end()));
}

TEST(rtp_sdr, pump_packet_carries_the_real_time_block_before_the_commands) {
    sender s(true);
    ptz_rtv v{1.0f, NAN, NAN, NAN};
    rtv_update(s.values.get(), &v);
    ASSERT_EQ(ppcp_put_cmd(s.ppcp.get(), PPCP_CMD_LIVE_ON, nullptr, 0, nullptr, nullptr), 0);
    s.tick();
    std::vector<bytes> sent = s.con->take();
    ASSERT_EQ(sent.size(), 1u);
    const bytes expected = {
        0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, // header, payload type 0
        0x9C, 0x54,             // profile: time word + real-time block
        0x00, 0x04,             // 4 words: time, block head, one float, one command
        0x00, 0x00, 0x00, 0x00, // time word
        0x00, 0x01, 0x40, 0x01, // block: mask pan speed, kind 1, one word
        0x00, 0x00, 0x80, 0x3F, // pan speed 1.0, little-endian
        0x01, 0x14, 0x00, 0x00, // command: seq 1, LIVE_ON, no payload
    };
    EXPECT_EQ(sent[0], expected);
}

TEST(rtp_sdr, pump_period_follows_pending_real_time_values) {
    sender s(true);
    rtp_sdr_pump_enable(&s.sdr);
    drain(s.sdr.queue);
    ASSERT_NE(s.sdr.pump_timer, nullptr);
    EXPECT_FALSE(s.fast());

    ptz_rtv v{NAN, NAN, NAN, 2.0f};
    rtv_update(s.values.get(), &v);
    s.tick();
    EXPECT_TRUE(s.fast()); // 80 ms while values are pending

    // Six blocks, RTV_FLUSH queued (on this queue), acknowledged, one last block.
    for (int i = 0; i < 6; i++)
        s.tick();
    drain(s.sdr.queue);
    uint8_t ack[4] = {static_cast<uint8_t>(s.ppcp->tx_seq.load()), 0, 0, 0};
    ASSERT_NE(ack[0], 0);
    ppcp_rx_handle_data(s.ppcp.get(), ack, 4);
    s.tick();
    EXPECT_TRUE(s.fast()); // the last block still went out at 80 ms
    s.tick();
    EXPECT_FALSE(s.fast()); // back to 250 ms
}

TEST(rtp_sdr, kick_sends_a_queued_command_at_once) {
    sender s;
    rtp_sdr_pump_enable(&s.sdr);
    drain(s.sdr.queue); // the pump's first tick has nothing to send
    s.con->take();
    ASSERT_EQ(ppcp_put_cmd(s.ppcp.get(), PPCP_CMD_BYE, "r=1", 3, nullptr, nullptr), 0);
    rtp_sdr_kick(&s.sdr);
    drain(s.sdr.queue); // the kick has run
    EXPECT_GE(s.con->count(), 1u);
}

TEST(rtp_sdr, kick_without_pump_sends_nothing) {
    sender s;
    ASSERT_EQ(ppcp_put_cmd(s.ppcp.get(), PPCP_CMD_BYE, "r=1", 3, nullptr, nullptr), 0);
    rtp_sdr_kick(&s.sdr);
    drain(s.sdr.queue);
    EXPECT_EQ(s.con->count(), 0u);
}

TEST(rtp_sdr, stream_stops_the_pump_and_tells_the_hook) {
    struct hook : rtp_sdr_hook {
        std::vector<std::string> events;
        void stream_begin() override { events.push_back("begin"); }
        void stream_end() override { events.push_back("end"); }
    };
    sender s;
    c3_ref<hook> h = c3_ref<hook>::adopt(new hook);
    h->ops.send = s.con->ops.send; // stands for the hook's own path in this test
    rtp_sdr_set_hook(&s.sdr, h.get());
    EXPECT_EQ(h->downstream.send_ctx, s.con.get());
    EXPECT_EQ(s.sdr.media.send, h->ops.send);
    EXPECT_EQ(s.sdr.ops.send_ctx, s.con.get()); // the pump keeps the connector

    rtp_sdr_pump_enable(&s.sdr);
    dispatch_sync(s.sdr.queue, [&] { rtp_sdr_stream_begin(&s.sdr); });
    EXPECT_EQ(s.sdr.pump_timer, nullptr);
    dispatch_sync(s.sdr.queue, [&] { rtp_sdr_stream_end(&s.sdr); });
    EXPECT_NE(s.sdr.pump_timer, nullptr);
    EXPECT_EQ(h->events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(s.con->tx_updates, 2);
}

TEST(rtp_sdr_death, a_second_hook_is_a_contract_violation) {
    sender s;
    c3_ref<rtp_sdr_hook> h = c3_ref<rtp_sdr_hook>::adopt(new rtp_sdr_hook);
    rtp_sdr_set_hook(&s.sdr, h.get());
    EXPECT_DEATH(rtp_sdr_set_hook(&s.sdr, h.get()), "!me->hook");
}
