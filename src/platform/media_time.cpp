/*
 * Builds rational times, orders them and converts them to seconds or microseconds. Comparison and
 * the conversion to seconds both sort a time into a kind through _rank first, so special values
 * never reach the arithmetic. The microsecond converter looks only at value and timescale, not at
 * the flags, and keeps its reduced ratio in a helper the caller owns; that helper must be zeroed
 * before its first use.
 */
#include "platform/media_time.hpp"

#include "foundation/tdu_err.hpp"

#include <cmath>
#include <limits>
#include <numeric>

media_time media_time_make(int64_t value, int32_t timescale) {
    if (timescale <= 0) return media_time_invalid;
    return media_time{value, timescale, MEDIA_TIME_FLAG_VALID, 0};
}

media_time media_time_make_with_seconds(double seconds, int32_t timescale) {
    if (std::isnan(seconds) || timescale <= 0) return media_time_invalid;
    if (std::isinf(seconds)) return seconds > 0 ? media_time_positive_infinity : media_time_negative_infinity;
    double units = seconds * static_cast<double>(timescale);
    // The range check must precede the cast, as converting an out-of-range double to int64 is
    // undefined. 1.001 s at timescale 600 gives 600.6 units, stored as 601 and flagged as rounded.
    double rounded = std::round(units);
    // 2^63 is the first double outside int64.
    if (!(std::fabs(rounded) < 9223372036854775808.0)) return media_time_invalid;
    media_time t{static_cast<int64_t>(rounded), timescale, MEDIA_TIME_FLAG_VALID, 0};
    if (rounded != units) t.flags |= MEDIA_TIME_FLAG_HAS_BEEN_ROUNDED;
    return t;
}

namespace {

// Order of the kinds of time: negative infinity, numeric, positive
// infinity, indefinite, invalid.
int _rank(media_time t) {
    // Validity comes first: without that flag the others carry no meaning.
    if (!media_time_is_valid(t)) return 4;
    if (t.flags & MEDIA_TIME_FLAG_NEGATIVE_INFINITY) return 0;
    if (t.flags & MEDIA_TIME_FLAG_POSITIVE_INFINITY) return 2;
    if (t.flags & MEDIA_TIME_FLAG_INDEFINITE) return 3;
    return 1;
}

} // namespace

// Cross-multiplying avoids any division: 1/3 against 333/1000 compares 1000 with 999 and gives 1.
int32_t media_time_compare(media_time a, media_time b) {
    int ra = _rank(a), rb = _rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra != 1) return 0;
    // Cross products fit in 128 bits: |value| < 2^63, timescale < 2^31.
    __int128 l = static_cast<__int128>(a.value) * b.timescale;
    __int128 r = static_cast<__int128>(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

double media_time_get_seconds(media_time t) {
    switch (_rank(t)) {
    case 0:
        return -std::numeric_limits<double>::infinity();
    case 1:
        return static_cast<double>(t.value) / static_cast<double>(t.timescale);
    case 2:
        return std::numeric_limits<double>::infinity();
    default:
        return std::numeric_limits<double>::quiet_NaN();
    }
}

void tdu_media_cmtime_to_us_helper_init(tdu_media_cmtime_to_us_helper* h) {
    *h = {};
}

int64_t tdu_media_cmtime_to_us(tdu_media_cmtime_to_us_helper* h, media_time t) {
    if (t.value == 0) return 0;
    TDU_ASSERT(t.timescale > 0);
    // A zeroed helper has timescale 0, which no accepted time matches, so the first nonzero time
    // fills it. For 90000 the ratio reduces to 100/9 with half_denom 4, and value 3003 becomes
    // (300300 + 4) / 9 = 33367.
    if (t.timescale != h->timescale) {
        h->timescale = t.timescale;
        int64_t numer = 1000000, denom = t.timescale;
        int64_t g = std::gcd(numer, denom);
        if (g >= 2) {
            numer /= g;
            denom /= g;
        }
        h->ratio.numer = numer;
        h->ratio.denom = denom;
        h->half_denom = denom / 2;
    }
    TDU_ASSERT(h->ratio.denom > 0);
    // Floor division of a 128-bit product: a value near the int64 limits
    // times 1,000,000 does not fit in 64 bits.
    __int128 n = static_cast<__int128>(t.value) * h->ratio.numer + h->half_denom;
    __int128 d = h->ratio.denom;
    // C++ division truncates towards zero, so negative sums need this form to floor: value -3003
    // at 90000 gives -300296, then -33366 - 1 = -33367.
    __int128 q = n >= 0 ? n / d : (n + 1) / d - 1;
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}
