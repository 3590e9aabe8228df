// The RTP transmission test hook: hold-back to frame ends, drop bursts,
// stalls, the printed lines, and a full queue.
#include "peer/transport/rtp_tx_hook.hpp"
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
