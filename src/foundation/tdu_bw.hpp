// The byte writer: the fields of a binary layout (movie atoms, chunk files,
// packet payloads) written one after the other into a caller buffer.
//
// Integers of 8 to 64 bits in big- or little-endian order, fixed-point
// numbers, four-character codes, byte runs and strings, and sized blocks
// whose size field is filled in when the block closes. A write that does
// not fit sets the sticky `overflow` state and writes nothing from then on,
// so that a layout is written without a check per field and judged once at
// the end. Without a buffer (NULL), the writer only counts: the same code
// that writes a layout tells its size.
//
// A writer is a plain value on the caller's stack; it owns nothing.
//
// The `_at` functions write one integer in place, into room at a known
// offset that the caller has already made (a fixed header, a length prefix
// filled in later): the byte order is still written down once, here.
#pragma once

#include <cstddef>
#include <cstdint>

struct tdu_bw {
    uint8_t* data; // NULL: counting only
    size_t size;   // room in data
    size_t pos;    // bytes written (or counted) so far
    bool overflow; // sticky: some write did not fit
};

// data NULL counts without bound (size is ignored).
void tdu_bw_init(tdu_bw* bw, void* data, size_t size);

inline bool tdu_bw_ok(const tdu_bw* bw) {
    return !bw->overflow;
}

void tdu_bw_u8(tdu_bw* bw, uint32_t v);
void tdu_bw_u16be(tdu_bw* bw, uint32_t v);
void tdu_bw_u24be(tdu_bw* bw, uint32_t v);
void tdu_bw_u32be(tdu_bw* bw, uint32_t v);
void tdu_bw_u64be(tdu_bw* bw, uint64_t v);
void tdu_bw_u16le(tdu_bw* bw, uint32_t v);
void tdu_bw_u32le(tdu_bw* bw, uint32_t v);
void tdu_bw_u64le(tdu_bw* bw, uint64_t v);
// IEEE-754 single and double precision.
void tdu_bw_f32le(tdu_bw* bw, float v);
void tdu_bw_f32be(tdu_bw* bw, float v);
void tdu_bw_f64be(tdu_bw* bw, double v);
// Signed fixed-point with frac_bits fraction bits in 16 or 32 bits, big-endian
// (16.16 for 1.0 is 0x00010000), rounded to nearest.
void tdu_bw_fixed16be(tdu_bw* bw, double v, int frac_bits);
void tdu_bw_fixed32be(tdu_bw* bw, double v, int frac_bits);

// The four characters of code, first character first ("moov").
void tdu_bw_fourcc(tdu_bw* bw, const char* code);
void tdu_bw_bytes(tdu_bw* bw, const void* bytes, size_t n);
void tdu_bw_zeros(tdu_bw* bw, size_t n);
// A string with its length in one byte before it (at most 255 bytes of it).
void tdu_bw_pstring(tdu_bw* bw, const char* text);
// The same, padded with zeros to a field of field_size bytes (the text cut to
// field_size - 1 bytes).
void tdu_bw_pstring_field(tdu_bw* bw, const char* text, size_t field_size);

// A sized block: open writes a placeholder size field of 4 or 8 bytes
// (big-endian) and close fills it with the block's size, counted from the
// size field (with_field) or from the first byte after it. Blocks nest.
struct tdu_bw_block {
    size_t at;    // offset of the size field
    size_t width; // 4 or 8
    bool with_field;
};
tdu_bw_block tdu_bw_open_be32(tdu_bw* bw);
tdu_bw_block tdu_bw_open_be64(tdu_bw* bw, bool with_field);
void tdu_bw_close(tdu_bw* bw, const tdu_bw_block& block);

// Writes v big-endian over the bytes at offset (already written); out of the
// written range sets the overflow state.
void tdu_bw_patch_u32be(tdu_bw* bw, size_t offset, uint32_t v);

// ---- one field in place -----------------------------------------------------------
// v as n bytes at p (1 <= n <= 8), big- or little-endian.
inline void tdu_bw_be_at(void* p, uint64_t v, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(v >> (8 * (n - 1 - i)));
}
inline void tdu_bw_le_at(void* p, uint64_t v, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(v >> (8 * i));
}
inline void tdu_bw_u16be_at(void* p, uint32_t v) {
    tdu_bw_be_at(p, v, 2);
}
inline void tdu_bw_u32be_at(void* p, uint32_t v) {
    tdu_bw_be_at(p, v, 4);
}
inline void tdu_bw_u16le_at(void* p, uint32_t v) {
    tdu_bw_le_at(p, v, 2);
}
inline void tdu_bw_u32le_at(void* p, uint32_t v) {
    tdu_bw_le_at(p, v, 4);
}
