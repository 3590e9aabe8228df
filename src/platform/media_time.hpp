// Rational media times: a value counted in units of 1/timescale seconds, with
// flags for the special values (invalid, infinities, indefinite) that timing
// records use for "not known" and "open-ended".
//
// The converter record tdu_media_cmtime_to_us_helper turns times of one
// timescale into microseconds; media objects keep one and let it refill itself
// when the timescale changes.
#pragma once

#include <cstdint>

inline constexpr uint32_t MEDIA_TIME_FLAG_VALID = 1u << 0;
inline constexpr uint32_t MEDIA_TIME_FLAG_HAS_BEEN_ROUNDED = 1u << 1;
inline constexpr uint32_t MEDIA_TIME_FLAG_POSITIVE_INFINITY = 1u << 2;
inline constexpr uint32_t MEDIA_TIME_FLAG_NEGATIVE_INFINITY = 1u << 3;
inline constexpr uint32_t MEDIA_TIME_FLAG_INDEFINITE = 1u << 4;
inline constexpr uint32_t MEDIA_TIME_FLAGS_IMPLIED_VALUE =
    MEDIA_TIME_FLAG_POSITIVE_INFINITY | MEDIA_TIME_FLAG_NEGATIVE_INFINITY | MEDIA_TIME_FLAG_INDEFINITE;

struct media_time {
    int64_t value;
    int32_t timescale;
    uint32_t flags;
    int64_t epoch;
};

inline constexpr media_time media_time_invalid = {0, 0, 0, 0};
inline constexpr media_time media_time_zero = {0, 1, MEDIA_TIME_FLAG_VALID, 0};
inline constexpr media_time media_time_positive_infinity = {
    0, 0, MEDIA_TIME_FLAG_VALID | MEDIA_TIME_FLAG_POSITIVE_INFINITY, 0};
inline constexpr media_time media_time_negative_infinity = {
    0, 0, MEDIA_TIME_FLAG_VALID | MEDIA_TIME_FLAG_NEGATIVE_INFINITY, 0};

// value / timescale seconds; a timescale of 0 or less gives the invalid time.
media_time media_time_make(int64_t value, int32_t timescale);
// seconds in units of 1/timescale, rounded to the nearest unit; an inexact
// result carries MEDIA_TIME_FLAG_HAS_BEEN_ROUNDED. NaN, a timescale of 0 or
// less, or a value outside 64 bits give the invalid time; infinities give the
// infinite times.
media_time media_time_make_with_seconds(double seconds, int32_t timescale);

inline bool media_time_is_valid(media_time t) {
    return (t.flags & MEDIA_TIME_FLAG_VALID) != 0;
}
// Valid and neither infinite nor indefinite.
inline bool media_time_is_numeric(media_time t) {
    return (t.flags & (MEDIA_TIME_FLAG_VALID | MEDIA_TIME_FLAGS_IMPLIED_VALUE)) == MEDIA_TIME_FLAG_VALID;
}
inline bool media_time_is_positive_infinity(media_time t) {
    return media_time_is_valid(t) && (t.flags & MEDIA_TIME_FLAG_POSITIVE_INFINITY);
}
inline bool media_time_is_negative_infinity(media_time t) {
    return media_time_is_valid(t) && (t.flags & MEDIA_TIME_FLAG_NEGATIVE_INFINITY);
}

// -1, 0 or 1. Numeric times compare by value exactly across timescales;
// negative infinity is below every other time, positive infinity above every
// numeric one, and invalid times are equal to each other and above all else.
int32_t media_time_compare(media_time a, media_time b);
// Seconds as a double: NaN for invalid and indefinite, +-infinity for infinities.
double media_time_get_seconds(media_time t);

// ---- converter to microseconds ---------------------------------------------
struct tdu_media_cmtime_to_us_helper {
    int32_t timescale;
    struct {
        int64_t numer;
        int64_t denom;
    } ratio;
    int64_t half_denom;
};

// All fields zero.
void tdu_media_cmtime_to_us_helper_init(tdu_media_cmtime_to_us_helper* h);
// Microseconds of a numeric time: 0 for value 0; otherwise
// floor((value * numer + half_denom) / denom) with the ratio 1,000,000 : timescale
// reduced, recomputed whenever the timescale differs from the cached one. The
// time's timescale must be above 0.
int64_t tdu_media_cmtime_to_us(tdu_media_cmtime_to_us_helper* h, media_time t);
