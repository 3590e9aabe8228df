#include "peer/transport/rtv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes block_of(rtv* r) {
    int32_t n = rtv_pending_size(r);
    bytes out(n);
    if (n) {
        rtv_write(r, out.data());
        rtv_sent(r);
    }
    return out;
}

ptz_rtv values(float pan, float tilt, float zoom_rate, float zoom) {
    return ptz_rtv{pan, tilt, zoom_rate, zoom};
}

struct parsed {
    int32_t result;
    ptz_rtv changed;
    int32_t count;
};

parsed parse(const bytes& b, ptz_rtv* last) {
    parsed p;
    p.result = rtv_parse_block(b.data(), static_cast<int32_t>(b.size()), last, &p.changed, &p.count);
    return p;
}

bool same(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The channel's queued commands, as ids.
std::vector<int32_t> queued_ids(_ppcp* p) {
    std::vector<int32_t> ids;
    if (!ppcp_tx_begin(p)) return ids;
    int32_t n = ppcp_tx_get_size(p, 4096);
    bytes out(n);
    ppcp_tx_get_data(p, n, out.data());
    ppcp_tx_end(p);
    for (size_t i = 0; i + 4 <= out.size(); i += 4 + (((out[i + 2] & 3) << 8 | out[i + 3]) + 3) / 4 * 4)
        ids.push_back(out[i + 1]);
    return ids;
}

// An rtv object whose flush is queued on a queue of the test.
struct sender_side {
    c3_ref<_ppcp> ppcp = ppcp_create();
    c3_ref<dispatch_queue> q = dispatch_queue_create("rtv test");
    c3_ref<rtv> r = rtv_create(ppcp.get());
    explicit sender_side(int32_t mode) {
        rtv_set_queue(r.get(), q.get());
        rtv_set_mode(r.get(), mode);
    }
    ~sender_side() {
        settle();
        ppcp_reset(ppcp.get());
    }
    // Lets the queued flush run.
    void settle() {
        dispatch_sync(q.get(), [] {});
    }
    // Pan and tilt change; the six blocks that follow queue the flush.
    void run_to_flush() {
        ptz_rtv v = values(1, 1, NAN, NAN);
        rtv_update(r.get(), &v);
        for (int i = 0; i < 6; i++)
            block_of(r.get());
        settle();
    }
    // The other side acknowledges everything queued so far.
    void acknowledge() {
        settle();
        uint8_t ack[4] = {static_cast<uint8_t>(ppcp->tx_seq.load()), 0, 0, 0};
        ppcp_rx_handle_data(ppcp.get(), ack, 4);
    }
};

} // namespace

TEST(rtv, writer_block_is_kind_one_with_floats_in_bit_order) {
    sender_side s(RTV_MODE_ALL);
    ptz_rtv v = values(NAN, NAN, 0.5f, 2.0f);
    EXPECT_TRUE(rtv_update(s.r.get(), &v));
    const bytes expected = {
        0x00,                   // mask, high byte
        0x0C,                   // mask: zoom (4) and zoom rate (8)
        0x40,                   // kind 1, word count bits 8-13 = 0
        0x02,                   // two words
        0x00, 0x00, 0x00, 0x40, // zoom 2.0, little-endian float (bit 4 comes first)
        0x00, 0x00, 0x00, 0x3F, // zoom rate 0.5
    };
    EXPECT_EQ(block_of(s.r.get()), expected);
}

TEST(rtv, update_rules_by_mode) {
    struct {
        const char* name;
        int32_t mode;
        ptz_rtv v;
        uint8_t mask; // flagged bits, 0: ignored
    } cases[] = {
        {"off", RTV_MODE_OFF, values(1, 2, 3, 4), 0},
        {"pan and tilt only: pan alone is ignored", RTV_MODE_PAN_TILT, values(1, NAN, NAN, NAN), 0},
        {"pan and tilt only: zoom values are not flagged", RTV_MODE_PAN_TILT, values(1, 2, 3, 4), 0x03},
        {"all: nothing given", RTV_MODE_ALL, values(NAN, NAN, NAN, NAN), 0},
        {"all: pan alone", RTV_MODE_ALL, values(1, NAN, NAN, NAN), 0x01},
        {"all: everything", RTV_MODE_ALL, values(1, 2, 3, 4), 0x0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sender_side s(c.mode);
        EXPECT_EQ(rtv_update(s.r.get(), &c.v), c.mask != 0);
        bytes b = block_of(s.r.get());
        if (!c.mask) {
            EXPECT_TRUE(b.empty());
            continue;
        }
        ASSERT_GE(b.size(), 4u);
        EXPECT_EQ(b[1], c.mask);
    }
}

TEST(rtv, a_change_is_repeated_then_flushed_until_acknowledged) {
    sender_side s(RTV_MODE_ALL);
    ptz_rtv v = values(0.25f, -0.5f, NAN, NAN);
    EXPECT_TRUE(rtv_update(s.r.get(), &v));
    EXPECT_FALSE(rtv_update(s.r.get(), &v)); // already pending

    // Five blocks, and no flush yet.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(block_of(s.r.get()).size(), 12u) << i;
        s.settle();
        EXPECT_TRUE(queued_ids(s.ppcp.get()).empty()) << i;
    }
    // The sixth block queues RTV_FLUSH on the object's queue.
    EXPECT_EQ(block_of(s.r.get()).size(), 12u);
    s.settle();
    EXPECT_EQ(queued_ids(s.ppcp.get()), (std::vector<int32_t>{PPCP_CMD_RTV_FLUSH}));
    EXPECT_EQ(s.r->flush_state.load(), RTV_FLUSH_QUEUED);

    // Blocks go on until the flush is acknowledged ...
    EXPECT_EQ(block_of(s.r.get()).size(), 12u);
    s.acknowledge();
    EXPECT_EQ(s.r->flush_state.load(), RTV_FLUSH_ACKED);
    // ... then exactly one more, and nothing after it.
    EXPECT_EQ(block_of(s.r.get()).size(), 12u);
    EXPECT_EQ(s.r->updated.load(), 0);
    EXPECT_TRUE(block_of(s.r.get()).empty());
    EXPECT_TRUE(rtv_update(s.r.get(), &v)); // pending again
}

TEST(rtv, a_change_during_the_flush_restarts_the_count) {
    sender_side s(RTV_MODE_ALL);
    s.run_to_flush();
    ptz_rtv z = values(NAN, NAN, NAN, 3.0f);
    rtv_update(s.r.get(), &z);
    s.acknowledge();
    // The change restarts the cycle: the acknowledged flush removes nothing and
    // every value stays in the block until the next flush is acknowledged.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(block_of(s.r.get())[1], 0x07) << i;
    s.settle();
    EXPECT_EQ(s.r->flush_state.load(), RTV_FLUSH_QUEUED);
    s.acknowledge();
    EXPECT_EQ(block_of(s.r.get())[1], 0x07);
    EXPECT_TRUE(block_of(s.r.get()).empty());
}

TEST(rtv, a_reset_of_the_channel_completes_the_flush) {
    sender_side s(RTV_MODE_ALL);
    s.run_to_flush();
    ppcp_reset(s.ppcp.get());
    EXPECT_EQ(s.r->flush_state.load(), RTV_FLUSH_ACKED);
    EXPECT_EQ(block_of(s.r.get()).size(), 12u);
    EXPECT_TRUE(block_of(s.r.get()).empty());
}

TEST(rtv, parse_reads_the_four_kinds) {
    struct {
        const char* name;
        bytes block;
        ptz_rtv expected; // NaN: not changed
        int32_t size;
    } cases[] = {
        {"kind 0: pan and tilt, mask ignored",
         {0xFF, 0xFF, 0x00, 0x02,  // any mask, kind 0, two words
          0x00, 0x00, 0x80, 0x3F,  // pan 1.0
          0x00, 0x00, 0x00, 0x40}, // tilt 2.0
         values(1, 2, NAN, NAN),
         12},
        {"kind 1: zoom and zoom rate",
         {0x00, 0x0C, 0x40, 0x02,  // mask zoom | zoom rate, kind 1, two words
          0x00, 0x00, 0x00, 0x40,  // zoom 2.0
          0x00, 0x00, 0x00, 0x3F}, // zoom rate 0.5
         values(NAN, NAN, 0.5f, 2.0f),
         12},
        {"kind 1: unknown bits count for the size",
         {0x00, 0x13, 0x40, 0x03,  // mask pan | tilt | bit 16
          0x00, 0x00, 0x80, 0x3F,  // pan 1.0
          0x00, 0x00, 0x00, 0x40,  // tilt 2.0
          0x00, 0x00, 0x40, 0x40}, // the value of bit 16, not read
         values(1, 2, NAN, NAN),
         16},
        {"kind 2: value mask as first item",
         {0x00, 0x03, 0x80, 0x03,  // items of bits 0 and 1, kind 2, three words
          0x00, 0x00, 0x00, 0x04,  // item of bit 0: value mask = zoom, big-endian
          0x12, 0x34, 0x56, 0x78,  // item of bit 1: not ours
          0x00, 0x00, 0x40, 0x40}, // zoom 3.0
         values(NAN, NAN, NAN, 3.0f),
         16},
        {"kind 2: no value mask",
         {0x00, 0x02, 0x80, 0x01, // one item (bit 1), no value mask
          0x00, 0x00, 0x00, 0x01},
         values(NAN, NAN, NAN, NAN),
         8},
        {"kind 3: group words then items",
         {0x00, 0x03, 0xC0, 0x05,  // groups for mask bits 0 and 1, kind 3, five words
          0x00, 0x00, 0x00, 0x01,  // group 0: item bit 0 (the value mask)
          0x00, 0x00, 0x00, 0x02,  // group 1: one item
          0x00, 0x00, 0x00, 0x08,  // value mask: zoom rate
          0xDE, 0xAD, 0xBE, 0xEF,  // the item of group 1
          0x00, 0x00, 0x80, 0x3E}, // zoom rate 0.25
         values(NAN, NAN, 0.25f, NAN),
         24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptz_rtv last = values(0, 0, 0, 0);
        parsed p = parse(c.block, &last);
        EXPECT_EQ(p.result, c.size);
        EXPECT_TRUE(same(p.changed.pan_speed, c.expected.pan_speed));
        EXPECT_TRUE(same(p.changed.tilt_speed, c.expected.tilt_speed));
        EXPECT_TRUE(same(p.changed.zoom_rate, c.expected.zoom_rate));
        EXPECT_TRUE(same(p.changed.zoom, c.expected.zoom));
    }
}

TEST(rtv, parse_refuses_truncated_blocks) {
    struct {
        const char* name;
        bytes block;
    } cases[] = {
        {"short header", {0x00, 0x03, 0x40}},
        {"word count past the data", {0x00, 0x01, 0x40, 0x02, 0, 0, 0x80, 0x3F}},
        {"value mask needs more floats than words", {0x00, 0x0F, 0x40, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"count high bits past the data", {0x00, 0x01, 0x41, 0x00, 0, 0, 0x80, 0x3F}},
        {"kind 2 items past the count", {0x00, 0x07, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"kind 3 group items past the count", {0x00, 0x01, 0xC0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptz_rtv last = values(0, 0, 0, 0);
        parsed p = parse(c.block, &last);
        EXPECT_LT(p.result, 0);
        EXPECT_EQ(p.count, 0);
        EXPECT_EQ(last.pan_speed, 0.0f);
    }
}

TEST(rtv, only_changed_values_are_passed_on) {
    sender_side s(RTV_MODE_ALL);
    ptz_rtv v = values(0.5f, 0.5f, NAN, 1.5f);
    rtv_update(s.r.get(), &v);
    bytes b = block_of(s.r.get());

    ptz_rtv last = values(0, 0, 0, 0);
    parsed p = parse(b, &last);
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.changed.zoom, 1.5f);
    EXPECT_TRUE(std::isnan(p.changed.zoom_rate));
    p = parse(b, &last); // the same block again
    EXPECT_EQ(p.result, 16);
    EXPECT_EQ(p.count, 0);

    // NaN always counts as a change.
    const bytes nan_pan = {0x00, 0x01, 0x40, 0x01, 0x00, 0x00, 0xC0, 0x7F};
    EXPECT_EQ(parse(nan_pan, &last).count, 1);
    EXPECT_EQ(parse(nan_pan, &last).count, 1);
}
