#include "media/vp8/vp8_frame_header.hpp"

#include "support/vp8_test_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// libvpx's encoder hands out partition 0 (tag, first partition and the size
// table) and each DCT partition apart: the reader must find the same cuts in
// the frame, also from the frame's first bytes alone.
TEST(vp8_frame_header, partition0_extent_matches_the_encoders_partitions) {
    for (bool resilient : {false, true}) {
        for (int log2 = 0; log2 <= 3; log2++) {
            vp8_test::options o;
            o.log2_partitions = log2;
            o.error_resilient = resilient;
            auto frames = vp8_test::encode(o);
            ASSERT_EQ(frames.size(), 10u);
            for (size_t i = 0; i < frames.size(); i++) {
                SCOPED_TRACE("log2 " + std::to_string(log2) + " resilient " + std::to_string(resilient) +
                             " frame " + std::to_string(i));
                const auto& f = frames[i];
                ASSERT_EQ(f.partitions.size(), size_t(1 + (1 << log2)));
                std::vector<uint8_t> all = f.whole();
                vp8_frame_header h;
                ASSERT_EQ(vp8_frame_header_read(all.data(), int32_t(all.size()), &h), 0);
                EXPECT_EQ(h.key_frame, f.key);
                EXPECT_EQ(h.key_frame, i % 7 == 0);
                EXPECT_EQ(h.log2_partitions, log2);
                EXPECT_EQ(h.partition0_extent, int64_t(f.partitions[0].size()));
                // Partition 0 alone (the first packet of a frame) gives the same.
                vp8_frame_header first;
                ASSERT_EQ(
                    vp8_frame_header_read(f.partitions[0].data(), int32_t(f.partitions[0].size()), &first),
                    0);
                EXPECT_EQ(first.partition0_extent, h.partition0_extent);
                int32_t offsets[9], sizes[9];
                ASSERT_EQ(vp8_frame_partitions(all.data(), int32_t(all.size()), offsets, sizes),
                          int32_t(f.partitions.size()));
                int32_t at = 0;
                for (size_t k = 0; k < f.partitions.size(); k++) {
                    EXPECT_EQ(offsets[k], at) << k;
                    EXPECT_EQ(sizes[k], int32_t(f.partitions[k].size())) << k;
                    at += sizes[k];
                }
            }
        }
    }
}

TEST(vp8_frame_header, short_and_inconsistent_frames_are_refused) {
    // Key frame tag: first_part_size 5 (5 << 5 = 0xA0), show_frame; start
    // code; 16x16; no first-partition bytes at all: the bits read as zeros.
    const std::vector<uint8_t> key = {0xB0, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x10, 0x00, 0x10, 0x00};
    vp8_frame_header h;
    ASSERT_EQ(vp8_frame_header_read(key.data(), int32_t(key.size()), &h), 0);
    EXPECT_TRUE(h.key_frame);
    EXPECT_EQ(h.header_size, 10);
    EXPECT_EQ(h.first_part_size, 5);
    EXPECT_EQ(h.log2_partitions, 0);
    EXPECT_EQ(h.partition0_extent, 15);
    // An inter frame's tag is 3 bytes.
    const std::vector<uint8_t> inter = {0x31, 0x01, 0x00};
    ASSERT_EQ(vp8_frame_header_read(inter.data(), 3, &h), 0);
    EXPECT_FALSE(h.key_frame);
    EXPECT_EQ(h.first_part_size, (0x31 >> 5) | (1 << 3));
    EXPECT_EQ(h.partition0_extent, 3 + h.first_part_size);

    for (int n = 0; n < 10; n++) {
        std::vector<uint8_t> cut(key.begin(), key.begin() + n); // its own heap copy
        EXPECT_LT(vp8_frame_header_read(cut.data(), n, &h), 0) << n;
    }
    std::vector<uint8_t> two(inter.begin(), inter.begin() + 2);
    EXPECT_LT(vp8_frame_header_read(two.data(), 2, &h), 0);
    EXPECT_LT(vp8_frame_header_read(nullptr, 0, &h), 0);

    int32_t offsets[9], sizes[9];
    // Partition 0 runs past the frame.
    EXPECT_LT(vp8_frame_partitions(key.data(), int32_t(key.size()), offsets, sizes), 0);
    // A size table entry runs past the frame.
    vp8_test::options o;
    o.log2_partitions = 1;
    auto frames = vp8_test::encode(o);
    ASSERT_FALSE(frames.empty());
    std::vector<uint8_t> all = frames[0].whole();
    const size_t table = frames[0].partitions[0].size() - 3;
    all[table + 2] = 0xFF;
    EXPECT_LT(vp8_frame_partitions(all.data(), int32_t(all.size()), offsets, sizes), 0);
    // A frame cut inside its first DCT partition: the table names more than
    // is there; a cut inside the last one leaves that one shorter.
    all = frames[0].whole();
    const long p0 = long(frames[0].partitions[0].size()), p1 = long(frames[0].partitions[1].size());
    std::vector<uint8_t> shorter(all.begin(), all.begin() + p0 + p1 - 1);
    EXPECT_LT(vp8_frame_partitions(shorter.data(), int32_t(shorter.size()), offsets, sizes), 0);
    shorter.assign(all.begin(), all.begin() + p0 + p1 + 1);
    ASSERT_EQ(vp8_frame_partitions(shorter.data(), int32_t(shorter.size()), offsets, sizes), 3);
    EXPECT_EQ(sizes[2], 1);
}
