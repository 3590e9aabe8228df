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

// The in-place reads take the bytes at the pointer in their order, and only
// as many as the field has (the byte after each input differs).
TEST(tdu_br, FieldsInPlaceReadTheirBytes) {
    struct row {
        const char* what;
        bytes input;
        std::function<uint64_t(const uint8_t*)> read;
        uint64_t expected;
    };
    const row rows[] = {
        {"u16be", {0xA1, 0xB2}, [](const uint8_t* p) { return tdu_br_u16be_at(p); }, 0xA1B2},
        {"be of 3 bytes", {0xA1, 0xB2, 0xC3}, [](const uint8_t* p) { return tdu_br_be_at(p, 3); }, 0xA1B2C3},
        {"u32be", {0xF1, 2, 3, 4}, [](const uint8_t* p) { return tdu_br_u32be_at(p); }, 0xF1020304},
        {"u16le", {0xB2, 0xA1}, [](const uint8_t* p) { return tdu_br_u16le_at(p); }, 0xA1B2},
        {"u24le", {0xC3, 0xB2, 0xA1}, [](const uint8_t* p) { return tdu_br_u24le_at(p); }, 0xA1B2C3},
        {"u32le", {4, 3, 2, 0xF1}, [](const uint8_t* p) { return tdu_br_u32le_at(p); }, 0xF1020304},
        {"be of 1 byte", {0x80}, [](const uint8_t* p) { return tdu_br_be_at(p, 1); }, 0x80},
        {"be of 8 bytes",
         {0x80, 0, 0, 1, 0, 0, 0, 2},
         [](const uint8_t* p) { return tdu_br_be_at(p, 8); },
         0x8000000100000002},
        {"le of 5 bytes",
         {5, 4, 3, 2, 0x81},
         [](const uint8_t* p) { return tdu_br_le_at(p, 5); },
         0x8102030405},
    };
    for (const row& r : rows) {
        bytes in = r.input;
        in.push_back(0xEE);
        EXPECT_EQ(r.read(in.data()), r.expected) << r.what;
    }
    // A code written in the source is the number its bytes read as.
    static_assert(tdu_fourcc("moov") == 0x6D6F6F76);
    EXPECT_EQ(tdu_fourcc("\xA9nam"), tdu_br_u32be_at("\xA9nam"));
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
