#include "platform/block_buffer.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Foreign memory whose keeper counts the releases it receives.
struct foreign {
    std::vector<uint8_t> bytes;
    int releases = 0;
    void* released_memory = nullptr;
    size_t released_size = 0;

    static void release(void* ctx, void* memory, size_t size) {
        auto* f = static_cast<foreign*>(ctx);
        f->releases++;
        f->released_memory = memory;
        f->released_size = size;
    }
    block_buffer_keeper keeper() { return {&foreign::release, this}; }
};

std::vector<uint8_t> _bytes(const block_buffer* bb) {
    std::vector<uint8_t> out(block_buffer_get_data_length(bb));
    EXPECT_EQ(block_buffer_copy_data_bytes(bb, 0, out.size(), out.data()), 0);
    return out;
}

// Three foreign pieces of 4, 6 and 5 bytes: the bytes 0..14 in order, taken
// from the middle of each block so that offsets matter.
TEST(block_buffer, ForeignPiecesAreReferencedInPlaceAndReleasedOnceByTheLastHolder) {
    foreign a{{99, 0, 1, 2, 3}}, b{{4, 5, 6, 7, 8, 9, 99}}, c{{99, 99, 10, 11, 12, 13, 14}};
    {
        auto bb = block_buffer_create_empty(3);
        ASSERT_TRUE(bb);
        auto ka = a.keeper(), kb = b.keeper(), kc = c.keeper();
        ASSERT_EQ(block_buffer_append_memory_block(bb.get(), a.bytes.data(), 5, &ka, 1, 4), 0);
        ASSERT_EQ(block_buffer_append_memory_block(bb.get(), b.bytes.data(), 7, &kb, 0, 6), 0);
        ASSERT_EQ(block_buffer_append_memory_block(bb.get(), c.bytes.data(), 7, &kc, 2, 5), 0);
        EXPECT_EQ(block_buffer_get_data_length(bb.get()), 15u);
        std::vector<uint8_t> expect(15);
        for (int i = 0; i < 15; i++)
            expect[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(_bytes(bb.get()), expect);

        // Contiguous pointer at each offset: the pointer lies in the caller's
        // memory, and the length runs to the end of that piece.
        struct row {
            size_t offset;
            const uint8_t* pointer;
            size_t length_at_offset;
        } rows[] = {
            {0, &a.bytes[1], 4}, {3, &a.bytes[4], 1},  {4, &b.bytes[0], 6},
            {9, &b.bytes[5], 1}, {10, &c.bytes[2], 5}, {14, &c.bytes[6], 1},
        };
        for (const auto& r : rows) {
            uint8_t* p = nullptr;
            size_t at = 0, total = 0;
            ASSERT_EQ(block_buffer_get_data_pointer(bb.get(), r.offset, &at, &total, &p), 0) << r.offset;
            EXPECT_EQ(p, r.pointer) << r.offset;
            EXPECT_EQ(at, r.length_at_offset) << r.offset;
            EXPECT_EQ(total, 15u);
        }
        EXPECT_EQ(block_buffer_get_data_pointer(bb.get(), 15, nullptr, nullptr, nullptr),
                  TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_TRUE(block_buffer_is_range_contiguous(bb.get(), 4, 6));
        EXPECT_FALSE(block_buffer_is_range_contiguous(bb.get(), 3, 2));

        // A sub-range across the three pieces shares their memory.
        c3_ref<block_buffer> sub;
        ASSERT_EQ(block_buffer_create_with_buffer_reference(bb.get(), 2, 10, &sub), 0);
        EXPECT_EQ(_bytes(sub.get()), std::vector<uint8_t>({2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        uint8_t* p = nullptr;
        ASSERT_EQ(block_buffer_get_data_pointer(sub.get(), 2, nullptr, nullptr, &p), 0);
        EXPECT_EQ(p, &b.bytes[0]);
        // Writes through one buffer are seen by the other: no copy was made.
        const uint8_t seven = 70;
        ASSERT_EQ(block_buffer_replace_data_bytes(sub.get(), &seven, 5, 1), 0);
        uint8_t got = 0;
        ASSERT_EQ(block_buffer_copy_data_bytes(bb.get(), 7, 1, &got), 0);
        EXPECT_EQ(got, 70);

        bb.reset();
        // The sub-range keeps all three pieces alive.
        EXPECT_EQ(a.releases + b.releases + c.releases, 0);
        c3_ref<block_buffer> tail;
        ASSERT_EQ(block_buffer_create_with_buffer_reference(sub.get(), 8, 2, &tail), 0);
        sub.reset();
        // Only c's memory is still referenced, by tail.
        EXPECT_EQ(a.releases, 1);
        EXPECT_EQ(b.releases, 1);
        EXPECT_EQ(c.releases, 0);
        EXPECT_EQ(_bytes(tail.get()), std::vector<uint8_t>({10, 11}));
    }
    EXPECT_EQ(c.releases, 1);
    // The keeper gets the block it was given, whole.
    EXPECT_EQ(a.released_memory, a.bytes.data());
    EXPECT_EQ(a.released_size, 5u);
    EXPECT_EQ(c.released_size, 7u);
}

// Length-prefixed units read the way the encoders' consumers walk them:
// a 4-byte big-endian length, then the unit, across piece boundaries.
TEST(block_buffer, LengthPrefixedUnitsWalkAcrossPieces) {
    const uint8_t unit1[] = {0x65, 1, 2, 3, 4, 5};
    const uint8_t unit2[] = {0x41, 9};
    auto bb = block_buffer_create_empty(4);
    uint8_t len1[4] = {0, 0, 0, sizeof unit1}, len2[4] = {0, 0, 0, sizeof unit2};
    // Lengths are written into blocks the buffer allocates; units are referenced.
    ASSERT_EQ(block_buffer_append_memory_block(bb.get(), nullptr, 4, nullptr, 0, 4), 0);
    ASSERT_EQ(block_buffer_replace_data_bytes(bb.get(), len1, 0, 4), 0);
    ASSERT_EQ(block_buffer_append_memory_block(bb.get(), const_cast<uint8_t*>(unit1), 6, nullptr, 0, 6), 0);
    ASSERT_EQ(block_buffer_append_memory_block(bb.get(), nullptr, 4, nullptr, 0, 4), 0);
    ASSERT_EQ(block_buffer_replace_data_bytes(bb.get(), len2, 10, 4), 0);
    ASSERT_EQ(block_buffer_append_memory_block(bb.get(), const_cast<uint8_t*>(unit2), 2, nullptr, 0, 2), 0);

    std::vector<const uint8_t*> units;
    size_t total = block_buffer_get_data_length(bb.get());
    for (size_t at = 0; at < total;) {
        uint8_t hdr[4];
        ASSERT_EQ(block_buffer_copy_data_bytes(bb.get(), at, 4, hdr), 0);
        size_t n = (size_t(hdr[0]) << 24) | (size_t(hdr[1]) << 16) | (size_t(hdr[2]) << 8) | hdr[3];
        uint8_t* p = nullptr;
        size_t cont = 0;
        ASSERT_EQ(block_buffer_get_data_pointer(bb.get(), at + 4, &cont, nullptr, &p), 0);
        ASSERT_GE(cont, n);
        units.push_back(p);
        at += 4 + n;
    }
    EXPECT_EQ(units, (std::vector<const uint8_t*>{unit1, unit2}));
}

TEST(block_buffer, BadRangesAreIllegalArgumentsAndCallNoKeeper) {
    foreign f{{1, 2, 3, 4}};
    auto k = f.keeper();
    c3_ref<block_buffer> bb;
    struct row {
        size_t block, offset, length;
    } rows[] = {{4, 0, 0}, {4, 0, 5}, {4, 3, 2}, {4, 5, 0}, {4, SIZE_MAX, 2}};
    for (const auto& r : rows) {
        EXPECT_EQ(block_buffer_create_with_memory_block(f.bytes.data(), r.block, &k, r.offset, r.length, &bb),
                  TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_FALSE(bb);
    }
    EXPECT_EQ(f.releases, 0);

    ASSERT_EQ(block_buffer_create_with_memory_block(f.bytes.data(), 4, &k, 0, 4, &bb), 0);
    c3_ref<block_buffer> ref;
    EXPECT_EQ(block_buffer_create_with_buffer_reference(bb.get(), 2, 3, &ref), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(block_buffer_create_with_buffer_reference(bb.get(), 4, 1, &ref), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(block_buffer_create_with_buffer_reference(bb.get(), 0, 0, &ref), TDU_ERR_ILLEGAL_ARGUMENT);
    uint8_t out[8];
    EXPECT_EQ(block_buffer_copy_data_bytes(bb.get(), 1, 4, out), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(block_buffer_replace_data_bytes(bb.get(), out, SIZE_MAX, 2), TDU_ERR_ILLEGAL_ARGUMENT);
    // A buffer may reference itself: the pieces are taken before they grow.
    ASSERT_EQ(block_buffer_append_buffer_reference(bb.get(), bb.get(), 1, 3), 0);
    EXPECT_EQ(_bytes(bb.get()), std::vector<uint8_t>({1, 2, 3, 4, 2, 3, 4}));
    bb.reset();
    EXPECT_EQ(f.releases, 1);
}

} // namespace
