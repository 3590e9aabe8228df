/*
 * Encodes binary fields by asking _take for room and filling in the bytes it returns. A null from
 * _take means counting or overflow, and the field writers then store nothing, so one layout
 * routine can run first to measure and again to write. Sized blocks remember an offset rather than
 * a pointer, which works in both runs; closing one goes back and stores the size over the
 * placeholder.
 */
#include "foundation/tdu_bw.hpp"

#include "foundation/tdu_err.hpp"

#include <cmath>
#include <cstring>

namespace {

// Room for n more bytes; the place to write them, or NULL when counting or
// when they do not fit (then the writer is overflowed).
uint8_t* _take(tdu_bw* bw, size_t n) {
    if (bw->overflow) return nullptr;
    // Counting moves pos without looking at size, so offsets come out the same as in a real write.
    if (!bw->data) {
        bw->pos += n;
        return nullptr;
    }
    if (n > bw->size - bw->pos) {
        bw->overflow = true;
        return nullptr;
    }
    uint8_t* p = bw->data + bw->pos;
    bw->pos += n;
    return p;
}

void _be(tdu_bw* bw, uint64_t v, size_t n) {
    if (uint8_t* p = _take(bw, n)) tdu_bw_be_at(p, v, n);
}

void _le(tdu_bw* bw, uint64_t v, size_t n) {
    if (uint8_t* p = _take(bw, n)) tdu_bw_le_at(p, v, n);
}

int64_t _fixed(double v, int frac_bits) {
    // Scales by a power of two and rounds halves away from zero: 1.5 with 16 fraction bits becomes
    // 98304, or 0x00018000. Negative values rely on the callers keeping the low bytes: -0.5 with 8
    // bits is -128, written as FF 80.
    return std::llround(std::ldexp(v, frac_bits));
}

} // namespace

void tdu_bw_init(tdu_bw* bw, void* data, size_t size) {
    bw->data = static_cast<uint8_t*>(data);
    bw->size = data ? size : 0;
    bw->pos = 0;
    bw->overflow = false;
}

void tdu_bw_u8(tdu_bw* bw, uint32_t v) {
    _be(bw, v, 1);
}
void tdu_bw_u16be(tdu_bw* bw, uint32_t v) {
    _be(bw, v, 2);
}
void tdu_bw_u24be(tdu_bw* bw, uint32_t v) {
    _be(bw, v, 3);
}
void tdu_bw_u32be(tdu_bw* bw, uint32_t v) {
    _be(bw, v, 4);
}
void tdu_bw_u64be(tdu_bw* bw, uint64_t v) {
    _be(bw, v, 8);
}
void tdu_bw_u16le(tdu_bw* bw, uint32_t v) {
    _le(bw, v, 2);
}
void tdu_bw_u32le(tdu_bw* bw, uint32_t v) {
    _le(bw, v, 4);
}
void tdu_bw_u64le(tdu_bw* bw, uint64_t v) {
    _le(bw, v, 8);
}

void tdu_bw_f32le(tdu_bw* bw, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    _le(bw, u, 4);
}
void tdu_bw_f32be(tdu_bw* bw, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    _be(bw, u, 4);
}
void tdu_bw_f64be(tdu_bw* bw, double v) {
    uint64_t u;
    memcpy(&u, &v, 8);
    _be(bw, u, 8);
}

void tdu_bw_fixed16be(tdu_bw* bw, double v, int frac_bits) {
    _be(bw, uint64_t(_fixed(v, frac_bits)), 2);
}
void tdu_bw_fixed32be(tdu_bw* bw, double v, int frac_bits) {
    _be(bw, uint64_t(_fixed(v, frac_bits)), 4);
}

void tdu_bw_fourcc(tdu_bw* bw, const char* code) {
    // The bound of 5 is enough to tell a longer string from one of exactly four characters.
    TDU_ASSERT(code && strnlen(code, 5) == 4);
    tdu_bw_bytes(bw, code, 4);
}

void tdu_bw_bytes(tdu_bw* bw, const void* bytes, size_t n) {
    uint8_t* p = _take(bw, n);
    if (p && n) memcpy(p, bytes, n);
}

void tdu_bw_zeros(tdu_bw* bw, size_t n) {
    uint8_t* p = _take(bw, n);
    if (p) memset(p, 0, n);
}

void tdu_bw_pstring(tdu_bw* bw, const char* text) {
    size_t n = strnlen(text, 255);
    tdu_bw_u8(bw, uint32_t(n));
    tdu_bw_bytes(bw, text, n);
}

void tdu_bw_pstring_field(tdu_bw* bw, const char* text, size_t field_size) {
    TDU_ASSERT(field_size > 0 && field_size <= 256);
    // Leaves one byte of the field for the length. "abc" in a field of 32 gives 1 length byte, 3
    // characters and 28 zeros.
    size_t n = strnlen(text, field_size - 1);
    tdu_bw_u8(bw, uint32_t(n));
    tdu_bw_bytes(bw, text, n);
    tdu_bw_zeros(bw, field_size - 1 - n);
}

tdu_bw_block tdu_bw_open_be32(tdu_bw* bw) {
    // The offset is taken before the placeholder moves pos.
    tdu_bw_block b{bw->pos, 4, true};
    tdu_bw_u32be(bw, 0);
    return b;
}

tdu_bw_block tdu_bw_open_be64(tdu_bw* bw, bool with_field) {
    tdu_bw_block b{bw->pos, 8, with_field};
    tdu_bw_u64be(bw, 0);
    return b;
}

void tdu_bw_close(tdu_bw* bw, const tdu_bw_block& block) {
    if (bw->overflow || !bw->data) return;
    TDU_ASSERT(block.at + block.width <= bw->pos);
    // Everything up to pos counts as the block, so close it before writing what follows. With 10
    // content bytes, a 4-byte field that includes itself holds 14, and an 8-byte field that does
    // not holds 10.
    uint64_t size = bw->pos - block.at - (block.with_field ? 0 : block.width);
    if (block.width == 4 && size > UINT32_MAX) {
        bw->overflow = true;
        return;
    }
    tdu_bw_be_at(bw->data + block.at, size, block.width);
}

void tdu_bw_patch_u32be(tdu_bw* bw, size_t offset, uint32_t v) {
    if (bw->overflow || !bw->data) return;
    // The first test keeps the subtraction from wrapping. With 10 bytes written, offset 6 is the
    // last one accepted.
    if (offset > bw->pos || bw->pos - offset < 4) {
        bw->overflow = true;
        return;
    }
    tdu_bw_u32be_at(bw->data + offset, v);
}
