/*
 * Decodes binary fields by passing every read through _take, which checks the bounds, moves pos
 * and hands back the bytes in place. The typed readers then assemble those bytes into a number, or
 * yield zero when _take refuses. Since the refusal is sticky, a caller can read a whole record and
 * test the state once afterwards.
 */
#include "foundation/tdu_br.hpp"

#include <cmath>
#include <cstring>

namespace {

// The next n bytes, or NULL when they are not there (then the reader is
// overrun).
const uint8_t* _take(tdu_br* br, size_t n) {
    if (br->overrun) return nullptr;
    // Compares with what is left rather than adding to pos, as pos + n could wrap for a huge n. A
    // refused read leaves pos where it was, so pos stays within size.
    if (n > br->size - br->pos) {
        br->overrun = true;
        return nullptr;
    }
    const uint8_t* p = br->data + br->pos;
    br->pos += n;
    return p;
}

uint64_t _be(tdu_br* br, size_t n) {
    const uint8_t* p = _take(br, n);
    return p ? tdu_br_be_at(p, n) : 0;
}

uint64_t _le(tdu_br* br, size_t n) {
    const uint8_t* p = _take(br, n);
    return p ? tdu_br_le_at(p, n) : 0;
}

} // namespace

void tdu_br_init(tdu_br* br, const void* data, size_t size) {
    br->data = static_cast<const uint8_t*>(data);
    br->size = data ? size : 0;
    br->pos = 0;
    br->overrun = false;
}

uint8_t tdu_br_u8(tdu_br* br) {
    return uint8_t(_be(br, 1));
}
uint16_t tdu_br_u16be(tdu_br* br) {
    return uint16_t(_be(br, 2));
}
uint32_t tdu_br_u24be(tdu_br* br) {
    return uint32_t(_be(br, 3));
}
uint32_t tdu_br_u32be(tdu_br* br) {
    return uint32_t(_be(br, 4));
}
uint64_t tdu_br_u64be(tdu_br* br) {
    return _be(br, 8);
}
uint16_t tdu_br_u16le(tdu_br* br) {
    return uint16_t(_le(br, 2));
}
uint32_t tdu_br_u32le(tdu_br* br) {
    return uint32_t(_le(br, 4));
}
uint64_t tdu_br_u64le(tdu_br* br) {
    return _le(br, 8);
}

float tdu_br_f32le(tdu_br* br) {
    uint32_t u = uint32_t(_le(br, 4));
    float v;
    memcpy(&v, &u, 4);
    return v;
}
float tdu_br_f32be(tdu_br* br) {
    uint32_t u = uint32_t(_be(br, 4));
    float v;
    memcpy(&v, &u, 4);
    return v;
}
double tdu_br_f64be(tdu_br* br) {
    uint64_t u = _be(br, 8);
    double v;
    memcpy(&v, &u, 8);
    return v;
}

double tdu_br_fixed16be(tdu_br* br, int frac_bits) {
    // The int16_t cast brings in the sign before scaling: bytes FF 80 with 8 fraction bits are
    // -128 / 256 = -0.5.
    return std::ldexp(double(int16_t(_be(br, 2))), -frac_bits);
}
double tdu_br_fixed32be(tdu_br* br, int frac_bits) {
    return std::ldexp(double(int32_t(_be(br, 4))), -frac_bits);
}

void tdu_br_bytes(tdu_br* br, void* out, size_t n) {
    const uint8_t* p = _take(br, n);
    if (!n) return;
    if (p)
        memcpy(out, p, n);
    else
        memset(out, 0, n);
}

const uint8_t* tdu_br_span(tdu_br* br, size_t n) {
    return _take(br, n);
}

void tdu_br_skip(tdu_br* br, size_t n) {
    _take(br, n);
}

size_t tdu_br_pstring(tdu_br* br, char* out, size_t cap) {
    size_t n = tdu_br_u8(br);
    const uint8_t* p = _take(br, n);
    // Only the copy is cut, not the read: length 6 with cap 4 keeps 3 bytes, moves the reader 7
    // and returns 6.
    size_t kept = p ? (n < cap - 1 ? n : cap - 1) : 0;
    if (kept) memcpy(out, p, kept);
    out[kept] = 0;
    return p ? n : 0;
}

tdu_br tdu_br_block(tdu_br* br, size_t n) {
    tdu_br sub;
    const uint8_t* p = _take(br, n);
    tdu_br_init(&sub, p, p ? n : 0);
    // Must follow tdu_br_init, which clears the flag.
    if (!p) sub.overrun = true;
    return sub;
}
