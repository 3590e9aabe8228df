// The byte reader: the fields of a binary layout read one after the other
// from a run of bytes in memory.
//
// Integers of 8 to 64 bits in big- or little-endian order, fixed-point
// numbers, four-character codes, byte runs and strings, and nested sized
// blocks (a reader over the next n bytes). A read past the end sets the
// sticky `overrun` state, returns 0 (or copies zeros) and reads nothing from
// then on, so that a record is read without a check per field and judged
// once at the end. Nothing outside [data, data + size) is ever read.
//
// A reader is a plain value on the caller's stack; it owns nothing.
//
// The `_at` functions read one integer in place, for a field at a known
// offset of bytes whose length the caller has already checked (a fixed
// header, a length prefix): the byte order is still written down once, here.
#pragma once

#include <cstddef>
#include <cstdint>

struct tdu_br {
    const uint8_t* data;
    size_t size;
    size_t pos;   // bytes taken so far
    bool overrun; // sticky: some read went past the end
};

void tdu_br_init(tdu_br* br, const void* data, size_t size);

inline bool tdu_br_ok(const tdu_br* br) {
    return !br->overrun;
}
inline size_t tdu_br_remaining(const tdu_br* br) {
    return br->overrun ? 0 : br->size - br->pos;
}

uint8_t tdu_br_u8(tdu_br* br);
uint16_t tdu_br_u16be(tdu_br* br);
uint32_t tdu_br_u24be(tdu_br* br);
uint32_t tdu_br_u32be(tdu_br* br);
uint64_t tdu_br_u64be(tdu_br* br);
uint16_t tdu_br_u16le(tdu_br* br);
uint32_t tdu_br_u32le(tdu_br* br);
uint64_t tdu_br_u64le(tdu_br* br);
float tdu_br_f32le(tdu_br* br);
float tdu_br_f32be(tdu_br* br);
double tdu_br_f64be(tdu_br* br);
// Signed fixed-point with frac_bits fraction bits in 16 or 32 bits, big-endian.
double tdu_br_fixed16be(tdu_br* br, int frac_bits);
double tdu_br_fixed32be(tdu_br* br, int frac_bits);
// A four-character code as a big-endian number ('moov' = 0x6D6F6F76).
inline uint32_t tdu_br_fourcc(tdu_br* br) {
    return tdu_br_u32be(br);
}

// Copies n bytes (zeros on overrun).
void tdu_br_bytes(tdu_br* br, void* out, size_t n);
// The next n bytes in place, NULL on overrun.
const uint8_t* tdu_br_span(tdu_br* br, size_t n);
void tdu_br_skip(tdu_br* br, size_t n);
// A string with its length in one byte before it, copied NUL-terminated into
// out (cut to cap - 1 bytes; cap > 0). Returns the length read.
size_t tdu_br_pstring(tdu_br* br, char* out, size_t cap);

// A reader over the next n bytes, which br steps over. When br holds fewer,
// br and the returned reader are both overrun.
tdu_br tdu_br_block(tdu_br* br, size_t n);

// A four-character code written in the source ("moov") as the number that
// tdu_br_fourcc reads from its four bytes.
constexpr uint32_t tdu_fourcc(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

// ---- one field in place -----------------------------------------------------------
// The n bytes at p (1 <= n <= 8) as a big- or little-endian number.
inline uint64_t tdu_br_be_at(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | b[i];
    return v;
}
inline uint64_t tdu_br_le_at(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = (v << 8) | b[i];
    return v;
}
inline uint16_t tdu_br_u16be_at(const void* p) {
    return uint16_t(tdu_br_be_at(p, 2));
}
inline uint32_t tdu_br_u32be_at(const void* p) {
    return uint32_t(tdu_br_be_at(p, 4));
}
inline uint16_t tdu_br_u16le_at(const void* p) {
    return uint16_t(tdu_br_le_at(p, 2));
}
inline uint32_t tdu_br_u24le_at(const void* p) {
    return uint32_t(tdu_br_le_at(p, 3));
}
inline uint32_t tdu_br_u32le_at(const void* p) {
    return uint32_t(tdu_br_le_at(p, 4));
}
