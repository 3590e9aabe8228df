// The RTP transmission test hook: hold-back to frame ends, drop bursts,
// stalls, the printed lines, and a full queue.
#include "peer/transport/rtp_tx_hook.hpp"

#include "../vp8/vp8_rtp_rx.hpp"
#include "media/mflow/mflow.hpp"
#include "peer/h264/pac_h264.hpp"
#include "peer/vp8/venc_vp8.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000000; // ns

// A hook over a recording downstream, on a manual clock, printing into a
// memory stream.
struct hook_fixture {
    tdu_manual_clock clock;
    std::vector<std::string> wire; // "U" for a tx_update, the sequence number for a datagram
    char* text = nullptr;
    size_t text_size = 0;
    FILE* out = open_memstream(&text, &text_size);
    c3_ref<rtp_tx_hook> hook;

    explicit hook_fixture(uint32_t seed = 1) {
        hook = rtp_tx_hook_create(seed, out, &clock);
        hook->downstream.send = [](void* ctx, const void* data, int32_t) {
            auto* b = static_cast<const uint8_t*>(data);
            static_cast<hook_fixture*>(ctx)->wire.push_back(std::to_string(b[2] << 8 | b[3]));
        };
        hook->downstream.send_ctx = this;
        hook->downstream.tx_update = [](void* ctx) { static_cast<hook_fixture*>(ctx)->wire.push_back("U"); };
        hook->downstream.tx_update_ctx = this;
    }
    ~hook_fixture() {
        fclose(out);
        free(text);
    }
    // Nothing scheduled but a long quiet stretch, unless a test sets more.
    void quiet() { hook->quiet = 1 << 30; }
    void packet(uint16_t seq, bool marker) {
        uint8_t d[20] = {0x80, static_cast<uint8_t>(96 | (marker ? 0x80 : 0)), static_cast<uint8_t>(seq >> 8),
                         static_cast<uint8_t>(seq)};
        com_ops_send(hook->ops, d, sizeof d);
    }
    // A frame as a packetiser sends it: tx_update, then its datagrams, the
    // last one marked.
    void frame(uint16_t first, int count) {
        com_ops_tx_update(hook->ops);
        for (int i = 0; i < count; i++)
            packet(static_cast<uint16_t>(first + i), i == count - 1);
    }
    void advance_ms(int64_t ms) { tdu_manual_clock_advance(&clock, ms * MS); }
    std::string printed() {
        fflush(out);
        return std::string(text, text_size);
    }
};

using strings = std::vector<std::string>;

TEST(rtp_tx_hook, a_frame_leaves_at_the_first_frame_end_100_ms_after_it_was_queued) {
    hook_fixture f;
    f.quiet();
    f.frame(1, 3);
    f.advance_ms(50);
    f.frame(4, 1); // a frame end 50 ms on: nothing is due yet
    EXPECT_TRUE(f.wire.empty());
    f.advance_ms(70);
    f.frame(5, 2); // 120 ms after the first frame, 70 after the second
    EXPECT_EQ(f.wire, (strings{"U", "1", "2", "3"}));
    f.advance_ms(40);
    com_ops_tx_update(f.hook->ops); // the next frame's update ends the pass
    EXPECT_EQ(f.wire, (strings{"U", "1", "2", "3", "U", "4"}));
    EXPECT_EQ(f.printed(), "send seq=1\nsend seq=2\nsend seq=3\nsend seq=4\n");
    EXPECT_EQ(f.hook->frames, 3);
}

TEST(rtp_tx_hook, a_drop_burst_runs_on_into_the_next_frames) {
    hook_fixture f;
    f.quiet();
    f.hook->drop_a = 5;
    for (int i = 0; i < 4; i++)
        f.frame(static_cast<uint16_t>(1 + 3 * i), 3);
    f.advance_ms(200);
    f.frame(13, 1);
    EXPECT_EQ(f.wire, (strings{"6", "U", "7", "8", "9", "U", "10", "11", "12"}));
    EXPECT_EQ(f.printed().find("send seq=5\n"), std::string::npos);
}

// A stream that slowed down to a datagram a second (as a VP8 stream does
// when its receiver hears nothing) is not kept dark for the whole count of
// a burst: the burst ends after RTP_TX_HOOK_MAX_BURST_US.
TEST(rtp_tx_hook, a_drop_burst_ends_after_its_longest_time) {
    hook_fixture f;
    f.quiet();
    f.hook->drop_b = 1000;
    const int64_t second_ms = 1000;
    const int32_t dark = static_cast<int32_t>(RTP_TX_HOOK_MAX_BURST_US / 1000 / second_ms);
    for (int32_t i = 0; i < dark + 3; i++) {
        f.frame(static_cast<uint16_t>(1 + i), 1);
        f.advance_ms(second_ms);
    }
    com_ops_tx_update(f.hook->ops);
    // The first `dark` seconds are dropped, the rest of the count is not.
    EXPECT_EQ(f.hook->drop_b, 0);
    std::vector<std::string> sent;
    for (const std::string& w : f.wire)
        if (w != "U") sent.push_back(w);
    EXPECT_EQ(sent, (strings{std::to_string(dark + 1), std::to_string(dark + 2), std::to_string(dark + 3)}));
}

// The packetisers' commands (and acknowledgements) never pass through the
// hook: with a hook set they leave at once in a command datagram of their
// own straight to the connector, and the media datagrams the hook holds
// carry the timing words alone.
TEST(rtp_tx_hook, commands_go_around_the_hook_from_either_packetiser) {
    struct row {
        const char* codec;
        uint16_t words_profile; // the media datagrams' extension: timing words only
        int32_t words;
    };
    const row rows[] = {{"h264", 0x9C70, 2}, {"vp8", 0x9C50, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.codec);
        tdu_manual_clock clock;
        test_sender tx;
        c3_ref<rtp_tx_hook> hook = rtp_tx_hook_create(1, nullptr, &clock);
        hook->quiet = 1 << 30;
        rtp_sdr_set_hook(&tx.sdr, hook.get());
        // An acknowledgement is due and a command waits for one.
        const uint8_t name[] = {0x01, PPCP_CMD_NAME, 0x00, 0x00};
        ASSERT_EQ(ppcp_rx_handle_data(tx.ppcp.get(), name, 4), 0);
        const std::string text(40, 'n');
        ASSERT_EQ(ppcp_put_cmd(tx.ppcp.get(), PPCP_CMD_NAME, text.data(), 40, nullptr, nullptr), 0);
        std::vector<uint8_t> data(3000);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i * 7);
        dispatch_sync(tx.sdr.queue, [&] {
            if (std::string(r.codec) == "h264") {
                c3_ref<pac_h264> pac = pac_h264_create(&tx.sdr);
                pac_h264_frame_start(pac.get(), 1000, 0);
                data[0] = 0x65;
                pac_h264_push_nalu(pac.get(), data.data(), static_cast<int32_t>(data.size()),
                                   MFLOW_NALU_FLAG_FIRST | MFLOW_NALU_FLAG_LAST);
            } else {
                venc_vp8_stream_params params{64, 64, 1, 0};
                c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
                venc_vp8_packetise(enc.get(), data.data(), static_cast<int32_t>(data.size()), 0);
            }
        });
        // Straight to the connector: one command datagram, the acknowledgement
        // and the command after a time word of 0.
        const auto& direct = tx.sent();
        ASSERT_EQ(direct.size(), 1u);
        rtp_packet p = rtp_parse(direct[0]);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.payload_type, 0);
        EXPECT_EQ(p.profile, 0x9C50);
        // time word 0 | ACK of 1 | NAME 1, 40 bytes
        std::vector<uint8_t> want(4 + 4 + 4 + 40, 0);
        want[4] = 0x01;
        want[8] = 0x01;
        want[9] = PPCP_CMD_NAME;
        want[11] = 40;
        std::copy(text.begin(), text.end(), want.begin() + 12);
        EXPECT_EQ(p.ext, want);
        EXPECT_TRUE(p.payload.empty());
        // Held by the hook: the media, without a command.
        ASSERT_GE(hook->_fifo_in, 3u);
        for (uint32_t i = 0; i < hook->_fifo_in; i++) {
            const rtp_tx_hook_entry& e = hook->fifo[i];
            rtp_packet m = rtp_parse(std::vector<uint8_t>(e.data, e.data + e.length));
            ASSERT_TRUE(m.ok) << m.error;
            EXPECT_EQ(m.payload_type, 96);
            if (!m.has_ext) continue;
            EXPECT_EQ(i, 0u);
            EXPECT_EQ(m.profile, r.words_profile);
            EXPECT_EQ(m.ext.size(), static_cast<size_t>(4 * r.words));
        }
    }
}

TEST(rtp_tx_hook, a_stall_holds_back_every_later_datagram) {
    hook_fixture f;
    f.quiet();
    f.hook->delay_window = 4;
    f.hook->delay = 1000000;
    f.frame(1, 2);
    for (int i = 0; i < 5; i++) {
        f.advance_ms(100);
        f.frame(static_cast<uint16_t>(3 + 2 * i), 2);
    }
    // Everything after the first datagram is due, but it is not.
    EXPECT_TRUE(f.wire.empty());
    f.advance_ms(600);
    f.frame(20, 1);
    ASSERT_FALSE(f.wire.empty());
    EXPECT_EQ(f.wire.front(), "U");
    EXPECT_EQ(f.wire[1], "1");
    EXPECT_EQ(f.wire.back(), "12");
}

TEST(rtp_tx_hook, a_full_queue_drops_the_newest_datagram_and_counts_it) {
    hook_fixture f;
    f.quiet();
    // A stall of a fast stream: no frame end lets anything out.
    for (int i = 0; i < RTP_TX_HOOK_FIFO_SIZE; i++)
        f.packet(static_cast<uint16_t>(i), i == RTP_TX_HOOK_FIFO_SIZE - 1);
    for (int i = 0; i < 3; i++)
        f.packet(static_cast<uint16_t>(5000 + i), i == 2);
    EXPECT_EQ(f.hook->_fifo_in, static_cast<uint32_t>(RTP_TX_HOOK_FIFO_SIZE));
    EXPECT_EQ(f.hook->overflow_count, 3u);
    f.advance_ms(150);
    com_ops_tx_update(f.hook->ops);
    ASSERT_EQ(f.wire.size(), static_cast<size_t>(RTP_TX_HOOK_FIFO_SIZE));
    EXPECT_EQ(f.wire.back(), std::to_string(RTP_TX_HOOK_FIFO_SIZE - 1));
    // Room again.
    f.packet(6000, true);
    EXPECT_EQ(f.hook->overflow_count, 3u);
}

TEST(rtp_tx_hook, the_seed_decides_the_impairments) {
    auto run = [](uint32_t seed) {
        hook_fixture f(seed);
        for (int i = 0; i < 3000; i++) {
            f.frame(static_cast<uint16_t>(4 * i), 4);
            f.advance_ms(40);
        }
        return f.wire;
    };
    const strings a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Bursts of 500 to 2,500 datagrams are dropped: some but not all go.
    size_t sent = 0;
    for (const std::string& s : a)
        sent += s != "U";
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 12000u);
    hook_fixture f;
    for (int i = 0; i < 10000; i++) {
        double r = rtp_tx_hook_random(f.hook.get());
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
    }
}

} // namespace
