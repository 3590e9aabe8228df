// The transfer's wire pieces byte for byte, the sender's bookkeeping of
// acknowledgements and schedules, and the commands a server must survive.
#include "peer/xfer/xfer_src.hpp"
#include "peer/xfer/xfer_wire.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

using namespace server_test;

namespace {

using bytes = std::vector<uint8_t>;

TEST(xfer_wire, payload_types_run_97_to_127_and_never_take_the_video_type) {
    int32_t last = XFER_FIRST_LAST_PT;
    std::vector<int32_t> seen;
    for (int i = 0; i < 64; i++)
        seen.push_back(last = xfer_wire_next_pt(last));
    EXPECT_EQ(seen[0], 97);
    EXPECT_EQ(seen[30], 127);
    EXPECT_EQ(seen[31], 97); // the 32nd transfer: 96 is skipped
    EXPECT_EQ(seen[62], 97);
    for (int32_t pt : seen) {
        EXPECT_GE(pt, 97);
        EXPECT_LE(pt, 127);
    }
}

TEST(xfer_wire, data_packet_header_and_block_sizes) {
    uint8_t h[XFER_HEADER_SIZE];
    xfer_wire_put_header(h, 101, 0x1234, 0x01020304);
    const bytes want = {
        0x80,                   // version 2, no extension, no marker
        101,                    // payload type
        0x12, 0x34,             // sequence number
        0,    0,    0,    0,    // timestamp
        0x22, 0x22, 0x22, 0x22, // source identifier
        'X',  'F',  'R',  '1',  // tag
        1,    2,    3,    4,    // block number, big-endian
    };
    EXPECT_EQ(bytes(h, h + sizeof h), want);
    // A file of 2049 bytes: blocks 0, 1 and 2 with 1024, 1024 and 1 bytes.
    EXPECT_EQ(xfer_wire_block_count(2049), 3);
    EXPECT_EQ(2049 - 2 * XFER_BLOCK_SIZE, 1);
    EXPECT_EQ(xfer_wire_block_count(0), 0);
    EXPECT_EQ(xfer_wire_block_count(1024), 1);
    EXPECT_EQ(xfer_wire_block_count(1025), 2);
}

TEST(xfer_wire, acknowledgements) {
    struct ack_case {
        const char* what;
        bytes payload;
        int32_t result;
        int32_t pt;
        uint32_t first_byte;
        int32_t count;
    };
    const ack_case cases[] = {
        {"empty", {}, XFER_WIRE_ACK_MALFORMED, 0, 0, 0},
        {"one byte", {1}, XFER_WIRE_ACK_MALFORMED, 0, 0, 0},
        {"another kind", {2, 97, 0, 0, 0, 0, 0, 0, 0xFF}, XFER_WIRE_ACK_IGNORED, 0, 0, 0},
        {"no block number", {1, 97, 0, 0, 0, 0, 0}, XFER_WIRE_ACK_MALFORMED, 0, 0, 0},
        {"no bitmap", {1, 97, 0, 0, 0, 0, 0, 0}, XFER_WIRE_ACK_OK, 97, 0, 0},
        // First block 12 counts from byte index 1 (blocks 8 to 15 onwards).
        {"first block 12", {1, 98, 0, 0, 0, 0, 0, 12, 0xF0, 0x0F}, XFER_WIRE_ACK_OK, 98, 1, 2},
        {"big-endian block", {1, 99, 0, 0, 0, 1, 0, 0, 0xFF}, XFER_WIRE_ACK_OK, 99, 8192, 1},
    };
    for (const ack_case& c : cases) {
        SCOPED_TRACE(c.what);
        xfer_wire_ack ack{};
        ASSERT_EQ(xfer_wire_ack_parse(c.payload.data(), static_cast<int32_t>(c.payload.size()), &ack),
                  c.result);
        if (c.result != XFER_WIRE_ACK_OK) continue;
        EXPECT_EQ(ack.pt, c.pt);
        EXPECT_EQ(ack.first_byte, c.first_byte);
        EXPECT_EQ(ack.count, c.count);
        EXPECT_EQ(ack.bits, c.payload.data() + 8);
        // Rebuilt from what was parsed: the same bytes, the block number
        // rounded down to the byte it starts in.
        uint8_t again[64];
        ASSERT_EQ(xfer_wire_ack_build(again, sizeof again, c.pt, c.first_byte * 8, ack.bits, ack.count),
                  8 + c.count);
        bytes want = c.payload;
        want[7] = static_cast<uint8_t>(want[7] & ~7);
        EXPECT_EQ(bytes(again, again + 8 + c.count), want);
    }
}

bytes control_payload(int32_t items, int32_t rate = 200000) {
    bytes p = {97, 0, 0, 0};
    for (int32_t i = 0; i < items; i++) {
        const bytes item = {
            0x10,
            0x27, // delay 10000 ms, little-endian
            0,
            0,                          // unused
            static_cast<uint8_t>(rate), // rate, signed 32-bit little-endian
            static_cast<uint8_t>(rate >> 8),
            static_cast<uint8_t>(rate >> 16),
            static_cast<uint8_t>(rate >> 24),
        };
        p.insert(p.end(), item.begin(), item.end());
    }
    return p;
}

TEST(xfer_wire, schedules) {
    struct control_case {
        const char* what;
        bytes payload;
        bool taken;
    };
    bytes odd = control_payload(1);
    odd.push_back(0);
    const control_case cases[] = {
        {"header only", control_payload(0), false},
        {"one item", control_payload(1), true},
        {"a stray byte", odd, false},
        {"64 items", control_payload(64), true},
        {"65 items are ignored", control_payload(65), false},
    };
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.what);
        xfer_wire_control control{};
        ASSERT_EQ(xfer_wire_control_parse(c.payload.data(), static_cast<int32_t>(c.payload.size()), &control),
                  c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(control.pt, 97);
        EXPECT_EQ(control.delay_ms[0], 10000);
        EXPECT_EQ(control.rate[0], 200000);
        uint8_t again[600];
        int32_t n = xfer_wire_control_build(again, sizeof again, &control);
        EXPECT_EQ(bytes(again, again + n), c.payload);
    }
    // One item: its rate after its delay, then a pause 10 s after the last step.
    xfer_wire_control one{};
    bytes p = control_payload(1, -5);
    ASSERT_TRUE(xfer_wire_control_parse(p.data(), static_cast<int32_t>(p.size()), &one));
    EXPECT_EQ(one.rate[0], -5);
    std::vector<xfer_src_step> steps = _xfer_src_schedule(&one, 1000);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].at_ms, 11000);
    EXPECT_EQ(steps[0].rate, -5);
    EXPECT_EQ(steps[1].at_ms, 21000);
    EXPECT_EQ(steps[1].rate, 0);
}

TEST(xfer_wire, statistics_never_divide_by_zero) {
    struct stat_case {
        int32_t d, n, delay, sources;
        bool figures;
        int64_t count, rate;
    };
    const stat_case cases[] = {
        {1000, 5000, 100, 1, true, 5000, 10000},
        {10, 500, 100, 2, true, 50000, 24900},
        {0, 5000, 100, 1, false, 0, 0},    // no duration
        {1000, 5000, 100, 0, false, 0, 0}, // no transfer
        {-1, INT32_MIN, 0, 1, true, 2147483648000LL, 2147483648000LL},
        {1, INT32_MAX, INT32_MIN, 1, true, 2147483647000LL, 2147483647000LL + 2 * 2147483648LL},
    };
    for (const stat_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d << " " << c.n << " " << c.delay << " " << c.sources);
        uint8_t payload[12];
        memcpy(payload, &c.d, 4); // little-endian host
        memcpy(payload + 4, &c.n, 4);
        memcpy(payload + 8, &c.delay, 4);
        xfer_wire_stat stat{};
        ASSERT_TRUE(xfer_wire_stat_parse(payload, 12, &stat));
        EXPECT_FALSE(xfer_wire_stat_parse(payload, 11, &stat));
        int64_t count = 0, rate = 0;
        ASSERT_EQ(xfer_wire_stat_figures(&stat, c.sources, &count, &rate), c.figures);
        if (!c.figures) continue;
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(rate, c.rate);
    }
}

TEST(xfer_src, acknowledgements_fill_the_bitmap_and_repeats_add_nothing) {
    c3_ref<_peer> peer = c3_ref<_peer>::adopt(new _peer());
    c3_ref<xfer_src> src = xfer_src_create(peer.get());
    src->bitmap.reset(new std::atomic<uint8_t>[4]());
    src->bitmap_size = 4; // 32 blocks
    const uint8_t half[] = {0xFF, 0xFF};
    ASSERT_TRUE(_xfer_src_apply_ack(src.get(), 0, half, 2));
    float once = src->progress;
    EXPECT_FLOAT_EQ(once, 510.0f / 1024.0f);
    // The same bitmap again (a lost answer makes the receiver repeat it).
    ASSERT_TRUE(_xfer_src_apply_ack(src.get(), 0, half, 2));
    EXPECT_FLOAT_EQ(src->progress, once);
    // Bytes past the end are refused and change nothing.
    EXPECT_FALSE(_xfer_src_apply_ack(src.get(), 3, half, 2));
    EXPECT_FALSE(_xfer_src_apply_ack(src.get(), UINT32_MAX, half, 2));
    EXPECT_EQ(src->bitmap[3].load(), 0);
    const uint8_t rest[] = {0xFF, 0xFF};
    ASSERT_TRUE(_xfer_src_apply_ack(src.get(), 2, rest, 2));
    EXPECT_FLOAT_EQ(src->progress, 1020.0f / 1024.0f);
    EXPECT_EQ(src->bitmap_sum, 1020);
}

// Commands a receiver may send that must not stop the server: statistics
// with nothing to divide by (or that overflow), a begun transfer this side
// never asked for (answered by a cancel), unknown payload types.
TEST(xfer_src, hostile_commands_leave_the_server_serving) {
    session f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    auto stat = [](int32_t d, int32_t n, int32_t delay) {
        bytes p(12);
        memcpy(p.data(), &d, 4);
        memcpy(p.data() + 4, &n, 4);
        memcpy(p.data() + 8, &delay, 4);
        return p;
    };
    ctl.send(PPCP_CMD_XFER_STAT, stat(0, 100, 0));
    ctl.send(PPCP_CMD_XFER_STAT, stat(-1, INT32_MIN, 0));
    ctl.send(PPCP_CMD_XFER_ACK, bytes{1, 97, 0, 0, 0, 0, 0, 0, 0xFF});
    ctl.send(PPCP_CMD_XFER_CONTROL, control_payload(1));
    ctl.send(PPCP_CMD_XFER_CANCEL, std::string("pt=97"));
    ctl.send(PPCP_CMD_XFER_BEGIN, std::string("mid=x;ssrc=0x22222222;pt=99;size=10;name=x"));
    auto cancel = ctl.wait_cmd(PPCP_CMD_XFER_CANCEL);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(*cancel, "pt=99");
    hold_main_until_handled(ctl);
    EXPECT_EQ(f.svr->state.load(), PEER_STATE_CONNECTED);
}

} // namespace
