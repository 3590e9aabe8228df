// The depacketisers on hand-made datagrams: the ordering and its counters,
// the VP8 and H.264 reassembly into frame units, the hostile lengths, and
// that every datagram goes back to the pool exactly once.
#include "peer/depac/depac.hpp"
#include "peer/depac/depac_h264.hpp"
#include "peer/depac/depac_vp8.hpp"

#include "foundation/dispatch.hpp"
#include "peer/transport/udp_con.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A FIFO that records the frames handed to it and lets them go at once.
struct recording_fifo : mflow_vdec_fifo {
    struct unit {
        int partition;
        int packets;
        int size;
        bool discontinuity;
        bool complete;
        bytes data; // the unit's payload bytes, in order
    };
    struct frame {
        bool frame_discontinuity;
        int64_t pts;
        int32_t frame_number;
        std::vector<unit> units;
    };
    std::vector<frame> frames;
    int begins = 0, ends = 0;

    mflow_vdec* get_decoder() override { return nullptr; }
    void begin() override { begins++; }
    void end() override { ends++; }
    void push_frame(mflow_vdec_fifo_unit* f) override {
        frame fr{f->frame_discontinuity, f->pts, f->frame_number, {}};
        int total = 0;
        for (mflow_vdec_fifo_unit* u = f; u; u = u->next_unit) {
            unit un{u->partition, u->packet_count, u->unit_size, u->discontinuity, u->complete, {}};
            for (int i = 0; i < u->packet_count; i++)
                un.data.insert(un.data.end(), u->packets[i]->payload,
                               u->packets[i]->payload + u->packets[i]->payload_length);
            EXPECT_EQ(int(un.data.size()), u->unit_size);
            total += u->unit_size;
            fr.units.push_back(std::move(un));
        }
        EXPECT_EQ(total, f->frame_size);
        frames.push_back(std::move(fr));
        mflow_vdec_fifo_free_frame(f);
    }
};

// An RTP datagram: marker, sequence number, timestamp, payload.
bytes rtp(bool m, uint16_t seq, uint32_t ts, const bytes& payload) {
    bytes d = {0x80,
               uint8_t((m ? 0x80 : 0) | 96),
               uint8_t(seq >> 8),
               uint8_t(seq),
               uint8_t(ts >> 24),
               uint8_t(ts >> 16),
               uint8_t(ts >> 8),
               uint8_t(ts),
               0x11,
               0x22,
               0x33,
               0x44};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Runs f on "rx_queue", where the pool and the depacketisers belong.
void on_rx(const std::function<void()>& f) {
    dispatch_sync(udp_con_rx_queue(), f);
}

void feed(_depac* d, const bytes& datagram) {
    on_rx([&] {
        com_pkt* pkt = _com_pkt_take();
        ASSERT_NE(pkt, nullptr);
        memcpy(pkt->data, datagram.data(), datagram.size());
        pkt->length = int32_t(datagram.size());
        pkt->payload = pkt->data + 12;
        pkt->payload_length = pkt->length - 12;
        pkt->receive_time = 0;
        d->packet(pkt);
    });
}

int in_use() {
    int n = 0;
    on_rx([&] { n = com_pkt_in_use_count(); });
    return n;
}

// ---- ordering --------------------------------------------------------------------

// Records each delivery: slots spanned, whether complete, empty slots.
struct probe_depac : _depac {
    struct call {
        int count;
        bool complete;
        int empty;
    };
    std::vector<call> calls;
    int syncs = 0;
    void on_sync() override { syncs++; }
    void deliver(com_pkt** slots, int32_t n, bool complete) override {
        int empty = 0;
        for (int i = 0; i < n; i++)
            empty += slots[i] == nullptr;
        calls.push_back({n, complete, empty});
    }
};

struct order_case {
    const char* name;
    // (seq, ts, marker) in arrival order; the first datagram with a marker
    // synchronises.
    std::vector<std::tuple<uint16_t, uint32_t, bool>> datagrams;
    std::vector<std::tuple<int, bool, int>> completes; // complete deliveries: count, complete, empty
    int state;
    int expected, missing;
};

TEST(depac_order, FramesCloseAtTheirEndAndCountWhatTheySpanned) {
    const order_case cases[] = {
        {"nothing_before_a_marker", {{5, 1, false}, {6, 1, false}}, {}, 0, 0, 0},
        {"marker_sets_the_base", {{5, 1, true}, {6, 2, false}, {7, 2, true}}, {{2, true, 0}}, 1, 2, 0},
        {"order_0_1_2_closes_at_2",
         {{9, 1, true}, {10, 2, false}, {11, 2, false}, {12, 2, true}},
         {{3, true, 0}},
         1,
         3,
         0},
        {"order_0_2_1_closes_with_the_next_frame",
         {{9, 1, true}, {10, 2, false}, {12, 2, true}, {11, 2, false}, {13, 3, false}},
         {{3, true, 0}},
         2,
         3,
         0},
        {"next_frame_while_slot_1_is_empty",
         {{9, 1, true}, {10, 2, false}, {12, 2, true}, {13, 3, false}},
         {{3, true, 1}},
         2,
         3,
         1},
        {"rest_of_a_closed_frame_dropped",
         {{9, 1, true}, {10, 2, true}, {10, 2, true}, {11, 2, false}},
         {{1, true, 0}},
         1,
         1,
         0},
        {"wrapping_sequence_numbers",
         {{65534, 1, true}, {65535, 2, false}, {0, 2, false}, {1, 2, true}, {2, 3, true}},
         {{3, true, 0}, {1, true, 0}},
         1,
         4,
         0},
        {"five_out_of_range_reset",
         {{9, 1, true},
          {3000, 2, false},
          {3001, 2, false},
          {3002, 2, false},
          {3003, 2, false},
          {3004, 2, false}},
         {},
         0,
         0,
         0},
        {"a_stored_one_between_keeps_the_order",
         {{9, 1, true},
          {3000, 2, false},
          {3001, 2, false},
          {3002, 2, false},
          {3003, 2, false},
          {10, 2, false},
          {3004, 2, false},
          {11, 2, true}},
         {{2, true, 0}},
         1,
         2,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int pool = in_use();
        const int e0 = depac_expected_count.load(), m0 = depac_missing_count.load();
        auto d = c3_ref<probe_depac>::adopt(new probe_depac());
        for (auto [seq, ts, m] : c.datagrams)
            feed(d.get(), rtp(m, seq, ts, {0x10, 0}));
        std::vector<std::tuple<int, bool, int>> completes;
        for (const auto& call : d->calls)
            if (call.complete) completes.push_back({call.count, call.complete, call.empty});
        EXPECT_EQ(completes, c.completes);
        EXPECT_EQ(d->state, c.state);
        EXPECT_EQ(depac_expected_count.load() - e0, c.expected);
        EXPECT_EQ(depac_missing_count.load() - m0, c.missing);
        on_rx([&] { d.reset(); });
        EXPECT_EQ(in_use(), pool) << "every datagram back in the pool";
    }
}

TEST(depac_order, FlushDeliversTheOpenFrameAndWaitsForAMarkerAgain) {
    auto d = c3_ref<probe_depac>::adopt(new probe_depac());
    feed(d.get(), rtp(true, 1, 1, {0}));
    EXPECT_EQ(d->syncs, 1);
    feed(d.get(), rtp(false, 2, 2, {0}));
    on_rx([&] { depac_flush(d.get()); });
    ASSERT_FALSE(d->calls.empty());
    EXPECT_TRUE(d->calls.back().complete);
    EXPECT_EQ(d->state, 0);
    on_rx([&] { d.reset(); });
}

TEST(depac_raw, HandsEveryDatagramOverUnordered) {
    std::vector<uint16_t> seen;
    auto r = depac_raw_create(
        [](void* ctx, com_pkt* pkt) {
            static_cast<std::vector<uint16_t>*>(ctx)->push_back(uint16_t(pkt->data[2] << 8 | pkt->data[3]));
            com_pkt_free(pkt);
        },
        &seen);
    for (uint16_t s : {7, 3, 3, 9000})
        feed(r.get(), rtp(false, s, 1, {}));
    EXPECT_EQ(seen, (std::vector<uint16_t>{7, 3, 3, 9000}));
    on_rx([&] { r.reset(); });
}

// ---- VP8 -------------------------------------------------------------------------

// A VP8 key frame's first bytes: tag (first_part_size), start code, size;
// the partition-0 extent of such a frame with log2 partitions 0 read from
// zero bits is 10 + first_part_size.
bytes vp8_key_start(int first_part_size, size_t total) {
    bytes b(total, 0);
    uint32_t tag = uint32_t(first_part_size) << 5 | 0x10; // key frame, show
    b[0] = uint8_t(tag);
    b[1] = uint8_t(tag >> 8);
    b[2] = uint8_t(tag >> 16);
    b[3] = 0x9d;
    b[4] = 0x01;
    b[5] = 0x2a;
    b[6] = 16;
    b[8] = 16;
    return b;
}

bytes desc(uint8_t first, const bytes& rest) {
    bytes b = {first};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

struct vp8_rig {
    c3_ref<recording_fifo> fifo = c3_ref<recording_fifo>::adopt(new recording_fifo());
    c3_ref<depac_vp8> d = depac_vp8_create(fifo.get());
    uint16_t seq = 100;
    uint32_t ts = 1000;
    int pool = in_use();

    vp8_rig() {
        on_rx([&] { d->start(); });
        feed(d.get(), rtp(true, seq++, ts, {0x10})); // synchronises
    }
    ~vp8_rig() {
        on_rx([&] {
            depac_flush(d.get());
            d.reset();
        });
        EXPECT_EQ(in_use(), pool) << "every datagram back in the pool";
    }
    // One frame: (descriptor byte, VP8 bytes) per datagram, the marker on the
    // last; datagrams listed in `drop` (by index) are lost, `order` gives the
    // sending order (empty: as listed).
    void frame(const std::vector<bytes>& payloads, std::vector<int> drop = {}, std::vector<int> order = {}) {
        ts += 33333;
        if (order.empty())
            for (int i = 0; i < int(payloads.size()); i++)
                order.push_back(i);
        for (int i : order)
            if (std::find(drop.begin(), drop.end(), i) == drop.end())
                feed(d.get(), rtp(i + 1 == int(payloads.size()), uint16_t(seq + i), ts, payloads[size_t(i)]));
        seq = uint16_t(seq + payloads.size());
    }
};

TEST(depac_vp8, DescriptorLengthsFollowTheExtensionBits) {
    struct len_case {
        bytes payload;
        int32_t length; // -1: too short
        bool start;
        int32_t partition;
    };
    const len_case cases[] = {
        {{0x10}, 1, true, 0},
        {{0x0F}, 1, false, 7}, // 0x08 is reserved: the index has 3 bits
        {{0x93, 0x00}, 2, true, 3},
        {{0x90, 0x80, 0x05}, 3, true, 0},          // I: 7-bit picture id
        {{0x90, 0x80, 0x85, 0x01}, 4, true, 0},    // I: 15-bit picture id
        {{0x90, 0x40, 0x00}, 3, true, 0},          // L
        {{0x90, 0x20, 0x00}, 3, true, 0},          // T
        {{0x90, 0x10, 0x00}, 3, true, 0},          // K alone adds the TID/KEYIDX byte
        {{0x90, 0xF0, 0x85, 1, 2, 3}, 6, true, 0}, // I long, L, T and K
        {{}, -1, false, 0},
        {{0x90}, -1, true, 0},
        {{0x90, 0x80}, -1, true, 0},
        {{0x90, 0x80, 0x85}, -1, true, 0},
        {{0x90, 0x40}, -1, true, 0},
        {{0x90, 0x10}, -1, true, 0},
    };
    for (const auto& c : cases) {
        bool s = false;
        int32_t p = -1;
        EXPECT_EQ(depac_vp8_descriptor_length(c.payload.data(), int32_t(c.payload.size()), &s, &p), c.length);
        if (c.length > 0) {
            EXPECT_EQ(s, c.start);
            EXPECT_EQ(p, c.partition);
        }
    }
}

TEST(depac_vp8, PartitionsBecomeUnitsAndALostOneDropsOnlyItself) {
    vp8_rig r;
    const bytes p0 = vp8_key_start(5, 15);
    // Partition 0 whole; partitions 1 and 2 of two datagrams; partition 3.
    const std::vector<bytes> frame = {desc(0x10, p0),     desc(0x11, {1, 1}), desc(0x01, {1}),
                                      desc(0x12, {2, 2}), desc(0x02, {2}),    desc(0x13, {3})};
    r.frame(frame);
    r.frame(frame, {4}); // the second datagram of partition 2 lost
    r.frame(frame);      // closes the previous one
    ASSERT_EQ(r.fifo->frames.size(), 3u);
    auto parts = [](const recording_fifo::frame& f) {
        std::vector<int> v;
        for (const auto& u : f.units)
            v.push_back(u.partition);
        return v;
    };
    EXPECT_EQ(parts(r.fifo->frames[0]), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(r.fifo->frames[0].units[1].data, (bytes{1, 1, 1}));
    EXPECT_EQ(r.fifo->frames[0].units[0].data, p0);
    EXPECT_TRUE(r.fifo->frames[0].units[3].complete);
    EXPECT_TRUE(r.fifo->frames[0].frame_discontinuity) << "the first frame follows the synchronisation";
    EXPECT_EQ(parts(r.fifo->frames[1]), (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(r.fifo->frames[2].frame_discontinuity);
    EXPECT_EQ(r.fifo->frames[1].pts + 33333, r.fifo->frames[2].pts);
}

TEST(depac_vp8, LostPartitionZeroDropsTheFrameUnlessItsHeaderPartIsWhole) {
    vp8_rig r;
    const bytes p0 = vp8_key_start(5, 15);
    const std::vector<bytes> split = {desc(0x10, bytes(p0.begin(), p0.begin() + 12)),
                                      desc(0x00, bytes(p0.begin() + 12, p0.end())), desc(0x11, {1}),
                                      desc(0x01, {1})};
    r.frame(split, {1}); // inside partition 0: the frame goes
    r.frame(split, {3}); // partition 0 whole, partition 1 cut: partition 0 goes on
    r.frame(split);      // its first slot is the last one lost
    r.frame(split);
    ASSERT_EQ(r.fifo->frames.size(), 3u);
    EXPECT_EQ(r.fifo->frames[0].units.size(), 1u);
    EXPECT_EQ(r.fifo->frames[0].units[0].data, p0);
    EXPECT_TRUE(r.fifo->frames[0].frame_discontinuity) << "a dropped frame came before";
    EXPECT_TRUE(r.fifo->frames[1].frame_discontinuity) << "the previous frame ended without its marker";
    EXPECT_EQ(r.fifo->frames[1].units.size(), 2u);
    EXPECT_FALSE(r.fifo->frames[2].frame_discontinuity);
}

// A frame whose partition 1 comes (by sequence) before partition 0, and whose
// partition 0 is then cut, was half built in the FIFO when it was dropped:
// the FIFO gives it up, and the next frame begins cleanly.
TEST(depac_vp8, FrameDroppedAfterSomePartitionsWerePushedIsAbandoned) {
    vp8_rig r;
    const bytes p0 = vp8_key_start(5, 15);
    const std::vector<bytes> odd = {desc(0x11, {1}), desc(0x10, bytes(p0.begin(), p0.begin() + 6)),
                                    desc(0x00, bytes(p0.begin() + 6, p0.begin() + 12)),
                                    desc(0x00, bytes(p0.begin() + 12, p0.end()))};
    r.frame(odd, {2}); // partition 1 pushed, then partition 0 found cut
    r.frame({desc(0x10, p0), desc(0x11, {1})});
    r.frame({desc(0x10, p0), desc(0x11, {1})});
    ASSERT_EQ(r.fifo->frames.size(), 2u);
    EXPECT_TRUE(r.fifo->frames[0].frame_discontinuity);
    EXPECT_EQ(r.fifo->frames[0].units.size(), 2u);
    EXPECT_EQ(r.fifo->frame_unit_ll_first, nullptr);
}

// Lengths are checked before a byte is read: a datagram too short for its
// descriptor, or a first packet too short for the frame header, is dropped
// like one that is lost.
TEST(depac_vp8, ShortPayloadsAreDroppedAsLost) {
    struct short_case {
        const char* name;
        std::vector<bytes> frame;
        std::vector<int> drop;
        size_t frames; // pushed, with two whole frames after it
    };
    const bytes p0 = vp8_key_start(0, 10);
    const short_case cases[] = {
        // Partition 0 is whole before the dropped datagram: it goes on.
        {"empty_payload", {desc(0x10, p0), {}, desc(0x11, {1})}, {}, 3},
        {"descriptor_cut", {desc(0x10, p0), {0x91, 0x80}, desc(0x12, {1})}, {}, 3},
        // A key frame's first packet too short for the frame header: its
        // partition 0 cannot be judged whole, so the frame goes.
        {"key_frame_header_cut", {desc(0x10, {0x10, 0, 0, 0x9d}), desc(0x00, {1}), desc(0x00, {2})}, {1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vp8_rig r;
        r.frame(c.frame, c.drop);
        r.frame({desc(0x10, p0)});
        r.frame({desc(0x10, p0)});
        EXPECT_EQ(r.fifo->frames.size(), c.frames);
    }
}

// ---- H.264 -----------------------------------------------------------------------
struct h264_rig {
    c3_ref<recording_fifo> fifo = c3_ref<recording_fifo>::adopt(new recording_fifo());
    c3_ref<depac_h264> d = depac_h264_create(fifo.get());
    uint16_t seq = 500;
    uint32_t ts = 90000;
    int pool = in_use();

    h264_rig() {
        on_rx([&] { d->start(); });
        feed(d.get(), rtp(true, seq++, ts, {0x65, 0}));
    }
    ~h264_rig() {
        on_rx([&] {
            depac_flush(d.get());
            d.reset();
        });
        EXPECT_EQ(in_use(), pool) << "every datagram back in the pool";
    }
    void frame(const std::vector<bytes>& payloads, std::vector<int> drop = {}) {
        ts += 3000;
        for (int i = 0; i < int(payloads.size()); i++)
            if (std::find(drop.begin(), drop.end(), i) == drop.end())
                feed(d.get(), rtp(i + 1 == int(payloads.size()), uint16_t(seq + i), ts, payloads[size_t(i)]));
        seq = uint16_t(seq + payloads.size());
    }
};

TEST(depac_h264, FragmentsAreJoinedWithTheHeaderRestoredInPlace) {
    h264_rig r;
    // FU indicator: NRI 3, type 28; FU headers: S + type 5, -, E + type 5.
    const std::vector<bytes> frame = {
        {0x67, 1, 2}, {0x7C, 0x85, 10, 11}, {0x7C, 0x05, 12}, {0x7C, 0x45, 13, 14}};
    r.frame(frame);
    r.frame(frame, {2}); // the middle fragment lost
    r.frame(frame);
    ASSERT_EQ(r.fifo->frames.size(), 3u);
    const auto& whole = r.fifo->frames[0];
    ASSERT_EQ(whole.units.size(), 2u);
    EXPECT_EQ(whole.units[0].data, (bytes{0x67, 1, 2}));
    EXPECT_EQ(whole.units[1].data, (bytes{0x65, 10, 11, 12, 13, 14}));
    EXPECT_EQ(whole.units[1].packets, 3);
    EXPECT_TRUE(whole.units[1].complete);
    const auto& cut = r.fifo->frames[1];
    ASSERT_EQ(cut.units.size(), 2u);
    EXPECT_EQ(cut.units[1].data, (bytes{0xE5, 10, 11})) << "only the first fragment, forbidden bit set";
    EXPECT_TRUE(r.fifo->frames[2].frame_discontinuity) << "the cut frame lost its end";
}

TEST(depac_h264, UnsupportedAndShortPacketsCountAsLost) {
    struct bad_case {
        const char* name;
        bytes payload;
    };
    const bad_case cases[] = {
        {"stap_a", {0x78, 0, 2, 0x65, 1}},
        {"fu_a_of_one_byte", {0x7C}},
        {"empty", {}},
        {"type_30", {0x7E, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_rig r;
        r.frame({{0x65, 1}, c.payload, {0x41, 2}});
        ASSERT_EQ(r.fifo->frames.size(), 1u);
        const auto& f = r.fifo->frames[0];
        ASSERT_EQ(f.units.size(), 2u);
        EXPECT_FALSE(f.units[0].discontinuity);
        EXPECT_TRUE(f.units[1].discontinuity) << "the unit after the dropped datagram follows a loss";
    }
}

TEST(depac_h264, PresentationTimesFollowTheExtensionWord) {
    h264_rig r;
    on_rx([&] {
        r.d->pts_word = 0xFFFFFF00u;
        r.d->pts_present = true;
    });
    r.frame({{0x65, 1}});
    on_rx([&] {
        r.d->pts_word = 0x100u; // wrapped
        r.d->pts_present = true;
    });
    r.frame({{0x41, 1}});
    r.frame({{0x41, 2}});
    ASSERT_EQ(r.fifo->frames.size(), 3u);
    EXPECT_EQ(r.fifo->frames[1].pts - r.fifo->frames[0].pts, 0x200);
    EXPECT_EQ(r.fifo->frames[2].pts, r.fifo->frames[1].pts) << "no word: the time stays";
}

} // namespace
