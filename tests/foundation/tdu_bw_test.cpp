/*
 * Checks a byte writer by running small write callbacks against tables of expected bytes. The main
 * table runs each callback into a roomy buffer and again without a buffer, where the writer only
 * counts; rows that produce bytes also run with one byte too little room. The in-place functions
 * bypass the writer's position, so they get a separate table with guard bytes around the target. A
 * last test follows what remains in the buffer and in the position once a write has been refused.
 */
#include "foundation/tdu_bw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Both table tests use this type. In the first, a callback runs up to three times on different
// writers, one of them without a buffer, so it must keep no state and must not touch w->data
// itself.
struct write_row {
    const char* what;
    std::function<void(tdu_bw*)> write;
    bytes expected;
};

// What each field writes, byte by byte, and that counting (no buffer) gives
// the same size.
TEST(tdu_bw, FieldsWriteTheirBytes) {
    // Fixed-point rows scale by 2 to the number of fraction bits and store two's complement: -1.5
    // * 65536 = -98304, which is FF FE 80 00. In the rounding row the value times 256 is just
    // above 128.5, so it becomes 129, or 0x81; truncation would give 0x80.
    const write_row rows[] = {
        {"u8 keeps the low byte", [](tdu_bw* w) { tdu_bw_u8(w, 0x1FE); }, {0xFE}},
        {"u16be", [](tdu_bw* w) { tdu_bw_u16be(w, 0xA1B2); }, {0xA1, 0xB2}},
        {"u24be", [](tdu_bw* w) { tdu_bw_u24be(w, 0xA1B2C3); }, {0xA1, 0xB2, 0xC3}},
        {"u32be", [](tdu_bw* w) { tdu_bw_u32be(w, 0x01020304); }, {1, 2, 3, 4}},
        {"u64be", [](tdu_bw* w) { tdu_bw_u64be(w, 0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"u16le", [](tdu_bw* w) { tdu_bw_u16le(w, 0xA1B2); }, {0xB2, 0xA1}},
        {"u32le", [](tdu_bw* w) { tdu_bw_u32le(w, 0x01020304); }, {4, 3, 2, 1}},
        {"u64le", [](tdu_bw* w) { tdu_bw_u64le(w, 0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"f32le 1.0", [](tdu_bw* w) { tdu_bw_f32le(w, 1.0f); }, {0, 0, 0x80, 0x3F}},
        {"f32be -2.0", [](tdu_bw* w) { tdu_bw_f32be(w, -2.0f); }, {0xC0, 0, 0, 0}},
        {"f64be 1.0", [](tdu_bw* w) { tdu_bw_f64be(w, 1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"16.16 one", [](tdu_bw* w) { tdu_bw_fixed32be(w, 1.0, 16); }, {0, 1, 0, 0}},
        {"16.16 72 dpi", [](tdu_bw* w) { tdu_bw_fixed32be(w, 72.0, 16); }, {0, 0x48, 0, 0}},
        {"2.30 one", [](tdu_bw* w) { tdu_bw_fixed32be(w, 1.0, 30); }, {0x40, 0, 0, 0}},
        {"16.16 negative", [](tdu_bw* w) { tdu_bw_fixed32be(w, -1.5, 16); }, {0xFF, 0xFE, 0x80, 0}},
        {"8.8 one", [](tdu_bw* w) { tdu_bw_fixed16be(w, 1.0, 8); }, {1, 0}},
        {"8.8 rounds to nearest",
         [](tdu_bw* w) { tdu_bw_fixed16be(w, 0.5 + 1.0 / 512 + 1e-9, 8); },
         {0, 0x81}},
        {"fourcc", [](tdu_bw* w) { tdu_bw_fourcc(w, "moov"); }, {'m', 'o', 'o', 'v'}},
        {"bytes", [](tdu_bw* w) { tdu_bw_bytes(w, "\x01\x00\x02", 3); }, {1, 0, 2}},
        {"no bytes", [](tdu_bw* w) { tdu_bw_bytes(w, nullptr, 0); }, {}},
        {"zeros", [](tdu_bw* w) { tdu_bw_zeros(w, 3); }, {0, 0, 0}},
        {"pstring", [](tdu_bw* w) { tdu_bw_pstring(w, "ab"); }, {2, 'a', 'b'}},
        {"empty pstring", [](tdu_bw* w) { tdu_bw_pstring(w, ""); }, {0}},
        {"pstring field padded", [](tdu_bw* w) { tdu_bw_pstring_field(w, "ab", 5); }, {2, 'a', 'b', 0, 0}},
        {"pstring field cut", [](tdu_bw* w) { tdu_bw_pstring_field(w, "abcdef", 4); }, {3, 'a', 'b', 'c'}},
        {"block counts its size field",
         [](tdu_bw* w) {
             // Opening reserves the four size bytes and closing fills them in: 4 for the field
             // plus 4 for the code gives 8.
             tdu_bw_block b = tdu_bw_open_be32(w);
             tdu_bw_fourcc(w, "free");
             tdu_bw_close(w, b);
         },
         {0, 0, 0, 8, 'f', 'r', 'e', 'e'}},
        {"nested blocks",
         [](tdu_bw* w) {
             // The inner size is 4 + 1 = 5 and the outer one is 4 + 1 + 5 = 10, so the inner block
             // is closed before the outer one.
             tdu_bw_block outer = tdu_bw_open_be32(w);
             tdu_bw_u8(w, 0xAA);
             tdu_bw_block inner = tdu_bw_open_be32(w);
             tdu_bw_u8(w, 0xBB);
             tdu_bw_close(w, inner);
             tdu_bw_close(w, outer);
         },
         {0, 0, 0, 10, 0xAA, 0, 0, 0, 5, 0xBB}},
        {"64-bit block without its field",
         [](tdu_bw* w) {
             // With false the stored size covers the contents alone, 2 here, although the field
             // itself still takes eight bytes.
             tdu_bw_block b = tdu_bw_open_be64(w, false);
             tdu_bw_u16be(w, 7);
             tdu_bw_close(w, b);
         },
         {0, 0, 0, 0, 0, 0, 0, 2, 0, 7}},
        {"patch",
         [](tdu_bw* w) {
             // The patch overwrites the zero placeholder at offset 0 and leaves the position
             // alone, so the total stays at five bytes.
             tdu_bw_u32be(w, 0);
             tdu_bw_u8(w, 9);
             tdu_bw_patch_u32be(w, 0, 0x01020304);
         },
         {1, 2, 3, 4, 9}},
    };
    for (const write_row& r : rows) {
        // The longest rows produce 10 bytes, so 32 leaves room; a longer row must still fit.
        uint8_t buf[32];
        tdu_bw w;
        tdu_bw_init(&w, buf, sizeof buf);
        r.write(&w);
        EXPECT_TRUE(tdu_bw_ok(&w)) << r.what;
        EXPECT_EQ(bytes(buf, buf + w.pos), r.expected) << r.what;

        tdu_bw counter;
        // A null buffer of size 0 means counting, not a full buffer, so closing blocks and
        // patching must succeed here as well without storing anything.
        tdu_bw_init(&counter, nullptr, 0);
        r.write(&counter);
        EXPECT_TRUE(tdu_bw_ok(&counter)) << r.what;
        EXPECT_EQ(counter.pos, r.expected.size()) << r.what;

        // One byte too few: the writer overflows, writes nothing past its
        // room and stays overflowed.
        if (r.expected.empty()) continue;
        // The writer is told of one byte less than the vector holds, which makes the last byte a
        // guard. Empty rows have to be skipped first, since size() - 1 would wrap around for them.
        std::vector<uint8_t> tight(r.expected.size() - 1 + 1, 0xEE);
        tdu_bw t;
        tdu_bw_init(&t, tight.data(), r.expected.size() - 1);
        r.write(&t);
        EXPECT_FALSE(tdu_bw_ok(&t)) << r.what;
        // The position may stop short of the room, because a field that does not fit is refused
        // whole and does not advance it.
        EXPECT_LE(t.pos, r.expected.size() - 1) << r.what;
        EXPECT_EQ(tight.back(), 0xEE) << r.what;
    }
}

// The in-place writes put the bytes at the pointer in their order and touch
// nothing around them.
TEST(tdu_bw, FieldsInPlaceWriteTheirBytes) {
    // Each callback writes at data + 1, leaving one guard byte before and one after the field. The
    // three-byte row passes 0xFFA1B2C3 to show that the top byte is dropped.
    const write_row rows[] = {
        {"u16be", [](tdu_bw* w) { tdu_bw_u16be_at(w->data + 1, 0xA1B2); }, {0xA1, 0xB2}},
        {"u32be", [](tdu_bw* w) { tdu_bw_u32be_at(w->data + 1, 0x01020304); }, {1, 2, 3, 4}},
        {"u16le", [](tdu_bw* w) { tdu_bw_u16le_at(w->data + 1, 0xA1B2); }, {0xB2, 0xA1}},
        {"u32le", [](tdu_bw* w) { tdu_bw_u32le_at(w->data + 1, 0x01020304); }, {4, 3, 2, 1}},
        {"be of 3 bytes keeps the low bytes",
         [](tdu_bw* w) { tdu_bw_be_at(w->data + 1, 0xFFA1B2C3, 3); },
         {0xA1, 0xB2, 0xC3}},
        {"le of 8 bytes",
         [](tdu_bw* w) { tdu_bw_le_at(w->data + 1, 0x0102030405060708, 8); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const write_row& row : rows) {
        bytes buf(row.expected.size() + 2, 0xEE);
        tdu_bw w;
        tdu_bw_init(&w, buf.data(), buf.size());
        row.write(&w);
        bytes want = row.expected;
        want.insert(want.begin(), 0xEE);
        want.push_back(0xEE);
        EXPECT_EQ(buf, want) << row.what;
    }
}

TEST(tdu_bw, OverflowIsSticky) {
    uint8_t buf[4] = {};
    tdu_bw w;
    tdu_bw_init(&w, buf, sizeof buf);
    tdu_bw_u16be(&w, 0x0102);
    tdu_bw_u32be(&w, 0xFFFFFFFF); // does not fit
    tdu_bw_u16be(&w, 0x0304);     // would fit, but the writer is overflowed
    EXPECT_FALSE(tdu_bw_ok(&w));
    EXPECT_EQ(w.pos, 2u);
    // The two trailing zeros prove both refusals: the 32-bit write left no 0xFF in the space it
    // did have, and the later 16-bit write left no 3 and 4.
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{1, 2, 0, 0}));

    // A patch outside what was written overflows too.
    tdu_bw p;
    tdu_bw_init(&p, buf, sizeof buf);
    tdu_bw_u16be(&p, 0);
    // The patch would cover bytes 0 to 3, but only two are written. The limit is the written
    // length, not the four-byte buffer.
    tdu_bw_patch_u32be(&p, 0, 1);
    EXPECT_FALSE(tdu_bw_ok(&p));
}

} // namespace
