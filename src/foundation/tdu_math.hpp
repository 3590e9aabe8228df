// Integer helpers of media code: floor division, greatest common divisors and
// bit counts.
#pragma once

#include "foundation/tdu_err.hpp"

#include <cstdint>

// Division rounding toward minus infinity; d must be above 0.
inline int64_t tdu_asym_div_i64(int64_t a, int64_t d) {
    TDU_ASSERT(d > 0);
    return a >= 0 ? a / d : (a + 1) / d - 1;
}

// Euclid on the absolute values: gcd(a, 0) = |a|, gcd(0, 0) = 0.
int32_t tdu_gcd_i32(int32_t a, int32_t b);
int64_t tdu_gcd_i64(int64_t a, int64_t b);
uint64_t tdu_gcd_u64(uint64_t a, uint64_t b);

int tdu_popcount8(uint8_t x);
int tdu_popcount16(uint16_t x);
int tdu_popcount32(uint32_t x);
