// Bit access shared by the bitstream readers of the media library.
//
// A bit buffer is a byte pointer and a length in bits; position i is bit
// (7 - i % 8) of byte i / 8, so reads go most significant bit first. These
// helpers never report: each reader checks the range with bitbuf_fits() and
// reports under its own name.
#pragma once

#include "foundation/tdu_err.hpp"

#include <cstdint>

// True when n bits starting at pos lie inside a buffer of len bits.
inline bool bitbuf_fits(int64_t len, int64_t pos, int64_t n) {
    return len >= 0 && pos >= 0 && n >= 0 && pos <= len && n <= len - pos;
}

inline uint32_t bitbuf_bit(const uint8_t* data, int64_t pos) {
    return (data[pos >> 3] >> (7 - (pos & 7))) & 1u;
}

// n (0..32) bits from pos, most significant first; the range must fit.
inline uint32_t bitbuf_peek(const uint8_t* data, int64_t pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 1) | bitbuf_bit(data, pos + i);
    return v;
}

// One read of a composite parser that keeps its bit position in `p`: on
// failure the callee's error is recorded again with this level's text and
// returned; otherwise the position moves past the bits read.
#define BITBUF_READ(call, text)                                                                              \
    do {                                                                                                     \
        int32_t _n = (call);                                                                                 \
        if (_n < 0) return TDU_ERR_PASS(_n, "%s", (text));                                                   \
        p += _n;                                                                                             \
    } while (0)
