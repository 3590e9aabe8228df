#include "foundation/tdu_br.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct read_row {
    const char* what;
    bytes input;
    std::function<double(tdu_br*)> read; // the value read, as a double
    double expected;
};

// What each field reads, and that one byte less leaves the reader overrun
// with 0 for the value.
TEST(tdu_br, FieldsReadTheirBytes) {
    const read_row rows[] = {
        {"u8", {0xFE}, [](tdu_br* r) { return double(tdu_br_u8(r)); }, 0xFE},
        {"u16be", {0xA1, 0xB2}, [](tdu_br* r) { return double(tdu_br_u16be(r)); }, 0xA1B2},
        {"u24be", {0xA1, 0xB2, 0xC3}, [](tdu_br* r) { return double(tdu_br_u24be(r)); }, 0xA1B2C3},
        {"u32be", {0xF1, 2, 3, 4}, [](tdu_br* r) { return double(tdu_br_u32be(r)); }, 0xF1020304},
        {"u64be", {0, 0, 0, 1, 0, 0, 0, 2}, [](tdu_br* r) { return double(tdu_br_u64be(r)); }, 0x100000002},
        {"u16le", {0xB2, 0xA1}, [](tdu_br* r) { return double(tdu_br_u16le(r)); }, 0xA1B2},
        {"u32le", {4, 3, 2, 0xF1}, [](tdu_br* r) { return double(tdu_br_u32le(r)); }, 0xF1020304},
        {"u64le", {2, 0, 0, 0, 1, 0, 0, 0}, [](tdu_br* r) { return double(tdu_br_u64le(r)); }, 0x100000002},
        {"f32le", {0, 0, 0x80, 0x3F}, [](tdu_br* r) { return double(tdu_br_f32le(r)); }, 1.0},
        {"f32be", {0xC0, 0, 0, 0}, [](tdu_br* r) { return double(tdu_br_f32be(r)); }, -2.0},
        {"f64be", {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, [](tdu_br* r) { return tdu_br_f64be(r); }, 1.0},
        {"16.16", {0, 0x48, 0x80, 0}, [](tdu_br* r) { return tdu_br_fixed32be(r, 16); }, 72.5},
        {"16.16 negative", {0xFF, 0xFE, 0x80, 0}, [](tdu_br* r) { return tdu_br_fixed32be(r, 16); }, -1.5},
        {"8.8 negative", {0xFF, 0}, [](tdu_br* r) { return tdu_br_fixed16be(r, 8); }, -1.0},
        {"fourcc", {'m', 'o', 'o', 'v'}, [](tdu_br* r) { return double(tdu_br_fourcc(r)); }, 0x6D6F6F76},
    };
    for (const read_row& row : rows) {
        tdu_br r;
        tdu_br_init(&r, row.input.data(), row.input.size());
        EXPECT_EQ(row.read(&r), row.expected) << row.what;
        EXPECT_TRUE(tdu_br_ok(&r)) << row.what;
        EXPECT_EQ(tdu_br_remaining(&r), 0u) << row.what;

        tdu_br s;
        tdu_br_init(&s, row.input.data(), row.input.size() - 1);
        EXPECT_EQ(row.read(&s), 0.0) << row.what;
        EXPECT_FALSE(tdu_br_ok(&s)) << row.what;
        EXPECT_EQ(tdu_br_remaining(&s), 0u) << row.what;
    }
}

TEST(tdu_br, OverrunIsStickyAndReadsNothingMore) {
    const uint8_t in[] = {1, 2, 3};
    tdu_br r;
    tdu_br_init(&r, in, sizeof in);
    EXPECT_EQ(tdu_br_u16be(&r), 0x0102);
    EXPECT_EQ(tdu_br_u16be(&r), 0); // one byte left: overrun
    EXPECT_EQ(tdu_br_u8(&r), 0);    // would fit, but the reader is overrun
    EXPECT_FALSE(tdu_br_ok(&r));
    EXPECT_EQ(tdu_br_span(&r, 0), nullptr);
    uint8_t out[2] = {9, 9};
    tdu_br_bytes(&r, out, 2);
    EXPECT_EQ(bytes(out, out + 2), (bytes{0, 0}));
}

TEST(tdu_br, RunsStringsAndBlocks) {
    const uint8_t in[] = {3, 'a', 'b', 'c', 0, 0, 0, 2, 0xAA, 0xBB, 0xCC};
    tdu_br r;
    tdu_br_init(&r, in, sizeof in);
    char small[3];
    EXPECT_EQ(tdu_br_pstring(&r, small, sizeof small), 3u);
    EXPECT_STREQ(small, "ab"); // cut to the room
    uint32_t n = tdu_br_u32be(&r);
    tdu_br block = tdu_br_block(&r, n);
    EXPECT_EQ(tdu_br_u16be(&block), 0xAABB);
    EXPECT_EQ(tdu_br_u8(&block), 0); // past the block's end, not into the parent's bytes
    EXPECT_FALSE(tdu_br_ok(&block));
    EXPECT_TRUE(tdu_br_ok(&r)); // the parent only stepped over the block
    const uint8_t* rest = tdu_br_span(&r, 1);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(*rest, 0xCC);

    // A block longer than what is left overruns both.
    tdu_br_init(&r, in, sizeof in);
    tdu_br_skip(&r, 8);
    tdu_br big = tdu_br_block(&r, 4);
    EXPECT_FALSE(tdu_br_ok(&r));
    EXPECT_FALSE(tdu_br_ok(&big));
    EXPECT_EQ(tdu_br_u8(&big), 0);

    // A string whose length byte runs past the end.
    const uint8_t cut[] = {5, 'a'};
    tdu_br_init(&r, cut, sizeof cut);
    char text[8] = "x";
    EXPECT_EQ(tdu_br_pstring(&r, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(tdu_br_ok(&r));
}

} // namespace
