/*
 * Pins down the arithmetic of media_time, a value over a timescale with flags for special kinds.
 * The tests cover making times from seconds, ordering them, turning them back into seconds, and
 * converting them to microseconds. That last conversion goes through a helper which must be
 * initialised first and which keeps a reduced ratio for the latest timescale.
 */
#include "platform/media_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The expected value is seconds times timescale, rounded to a whole unit: 0.08 * 6000000 is 480000
// exactly, while 6000000 / 7.3 is 821917.81 and becomes 821918 with the rounded flag set. A result
// rounded to 0 is still a numeric time.
TEST(media_time, MakeWithSecondsRoundsAndMarksInexactResults) {
    struct row {
        double seconds;
        int32_t timescale;
        int64_t value;
        bool rounded;
    } rows[] = {
        {0.08, 6000000, 480000, false},     // 12.5 frames per second
        {1.0 / 7.3, 6000000, 821918, true}, // not a whole number of units
        {-0.5, 1000, -500, false},          {-0.1, 3, 0, true}, {2.5e-7, 1000000, 0, true},
    };
    for (const auto& r : rows) {
        media_time t = media_time_make_with_seconds(r.seconds, r.timescale);
        EXPECT_TRUE(media_time_is_numeric(t)) << r.seconds;
        EXPECT_EQ(t.value, r.value) << r.seconds;
        EXPECT_EQ(t.timescale, r.timescale);
        EXPECT_EQ((t.flags & MEDIA_TIME_FLAG_HAS_BEEN_ROUNDED) != 0, r.rounded) << r.seconds;
    }
    EXPECT_FALSE(media_time_is_valid(media_time_make_with_seconds(NAN, 600)));
    EXPECT_FALSE(media_time_is_valid(media_time_make_with_seconds(1.0, 0)));
    // 1e300 * 600 is far beyond 64 bits, so the result is invalid, whereas a real infinity keeps
    // its sign as a special time.
    EXPECT_FALSE(media_time_is_valid(media_time_make_with_seconds(1e300, 600)));
    EXPECT_TRUE(media_time_is_positive_infinity(media_time_make_with_seconds(INFINITY, 600)));
    EXPECT_TRUE(media_time_is_negative_infinity(media_time_make_with_seconds(-INFINITY, 600)));
    EXPECT_FALSE(media_time_is_valid(media_time_make(1, 0)));
}

// The order is negative infinity, numbers, positive infinity, invalid; equal kinds of special time
// compare as 0. Across timescales the comparison must be exact: 1/3 against 333333/1000000 is
// 1000000 against 999999 after cross-multiplying, hence 1.
TEST(media_time, CompareOrdersKindsAndValuesAcrossTimescales) {
    const media_time ninf = media_time_negative_infinity, pinf = media_time_positive_infinity;
    const media_time inv = media_time_invalid;
    struct row {
        media_time a, b;
        int32_t expected;
    } rows[] = {
        {media_time_make(1, 3), media_time_make(333333, 1000000), 1},
        {media_time_make(1001, 30000), media_time_make(1001, 30000), 0},
        {media_time_make(2, 60), media_time_make(1, 30), 0},
        {media_time_make(-1, 2), media_time_make(0, 1), -1},
        // exact even where a double would lose the difference
        {media_time_make(INT64_MAX, 1000000000), media_time_make(INT64_MAX - 1, 1000000000), 1},
        {ninf, media_time_make(INT64_MIN, 1), -1},
        {pinf, media_time_make(INT64_MAX, 1), 1},
        {inv, pinf, 1},
        {inv, inv, 0},
        {pinf, pinf, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(media_time_compare(r.a, r.b), r.expected) << r.a.value << "/" << r.a.timescale;
        // Swapping the operands must flip the sign, which also covers the special times on the
        // other side.
        EXPECT_EQ(media_time_compare(r.b, r.a), -r.expected);
    }
}

TEST(media_time, SecondsOfSpecialTimes) {
    EXPECT_DOUBLE_EQ(media_time_get_seconds(media_time_make(1001, 30000)), 1001.0 / 30000.0);
    EXPECT_TRUE(std::isnan(media_time_get_seconds(media_time_invalid)));
    EXPECT_EQ(media_time_get_seconds(media_time_positive_infinity), std::numeric_limits<double>::infinity());
}

// Reference: round(value * 1e6 / timescale) with halves upward, computed
// independently with long double.
int64_t _reference_us(int64_t value, int32_t timescale) {
    long double exact = static_cast<long double>(value) * 1000000.0L / timescale;
    return static_cast<int64_t>(std::floor(exact + 0.5L));
}

TEST(tdu_media_cmtime_to_us_helper, RoundsHalvesUpAndRefillsOnNewTimescale) {
    // One helper serves all rows, so each change of timescale tests the refill and neighbouring
    // rows with the same timescale test the reuse.
    tdu_media_cmtime_to_us_helper h;
    tdu_media_cmtime_to_us_helper_init(&h);
    // Timescale 0 marks the helper as not yet filled; a valid time cannot have it.
    EXPECT_EQ(h.timescale, 0);
    EXPECT_EQ(h.ratio.numer, 0);
    EXPECT_EQ(h.half_denom, 0);
    struct row {
        int64_t value;
        int32_t timescale;
        int64_t us;
    } rows[] = {
        {0, 7, 0},
        {1, 90000, 11},       // 11.11
        {5, 90000, 56},       // 55.56
        {-1, 90000, -11},     // -11.11
        {-5, 90000, -56},     // -55.56
        {1, 2000000, 1},      // 0.5 rounds up
        {-1, 2000000, 0},     // -0.5 rounds up as well
        {3, 2000000, 2},      // 1.5
        {-3, 2000000, -1},    // -1.5
        {1001, 30000, 33367}, // 33366.67
        {1, 48000, 21},       // 20.83
        {44100, 44100, 1000000},
        {123456789, 600, 205761315000},
        {1, 1000000000, 0},   // 0.001
        {500, 1000000000, 1}, // 0.5
    };
    for (const auto& r : rows) {
        media_time t = media_time_make(r.value, r.timescale);
        EXPECT_EQ(tdu_media_cmtime_to_us(&h, t), r.us) << r.value << "/" << r.timescale;
        // For a zero value just the result is checked, leaving open whether the helper was
        // refilled.
        if (r.value) {
            EXPECT_EQ(r.us, _reference_us(r.value, r.timescale)) << r.value << "/" << r.timescale;
            EXPECT_EQ(h.timescale, r.timescale);
        }
    }
    // The ratio is reduced: 1,000,000 : 90,000 is 100 : 9.
    tdu_media_cmtime_to_us(&h, media_time_make(1, 90000));
    EXPECT_EQ(h.ratio.numer, 100);
    EXPECT_EQ(h.ratio.denom, 9);
    // Half of 9 rounded down. For 1/90000 that gives (1 * 100 + 4) / 9 = 11 in whole numbers, as
    // in the table. The nanosecond value tested next ends in 903, which is why its quotient by
    // 1000 goes up by 1.
    EXPECT_EQ(h.half_denom, 4);
    // A value near the 64-bit limit converts without overflow.
    EXPECT_EQ(tdu_media_cmtime_to_us(&h, media_time_make(INT64_MAX / 2, 1000000000)),
              (INT64_MAX / 2) / 1000 + 1);
}

} // namespace
