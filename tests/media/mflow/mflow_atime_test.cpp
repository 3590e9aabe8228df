/*
 * Checks the conversion between sample positions and microseconds, in both directions and relative
 * to a base time. The first two tests use tables worked out by hand: one for the reduced ratio of
 * samples to microseconds, one for rounding. The last runs many values against libavutil's
 * rescaling as an independent reference. A ref has to be initialised before it is read, and
 * initialising it again replaces its base and ratio, which the rounding test relies on.
 */
#include "media/mflow/mflow_atime.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <cstdint>
#include <vector>

namespace {

// The ratio is the rate over 1,000,000 in lowest terms: 48000 and 1,000,000 share 8000, which
// leaves 6/125. 44101 has no factor in common with a million, so that row stays as it is. The rate
// must still come back whole from the reduced pair: 6 * 1000000 / 125 = 48000.
TEST(mflow_atime, RatioIsReducedByTheGreatestCommonDivisor) {
    struct row {
        int32_t rate, num, den;
    } rows[] = {
        {48000, 6, 125},  {44100, 441, 10000},     {8000, 1, 125},  {11025, 441, 40000},
        {16000, 2, 125},  {22050, 441, 20000},     {32000, 4, 125}, {88200, 441, 5000},
        {96000, 12, 125}, {44101, 44101, 1000000},
    };
    for (const auto& r : rows) {
        mflow_atime_ref ref;
        mflow_atime_ref_init(&ref, 7, r.rate);
        EXPECT_EQ(ref.base_us, 7);
        EXPECT_EQ(ref.ratio.num, r.num) << r.rate;
        EXPECT_EQ(ref.ratio.den, r.den) << r.rate;
        EXPECT_EQ(mflow_atime_get_sample_rate(&ref), r.rate);
    }
}

TEST(mflow_atime, PositionsAndMicrosecondsRoundHalvesAwayFromZero) {
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 48000);
    struct row {
        // One sample at 48 kHz lasts 20.83 us, hence 21. Three samples last exactly 62.5 us, so 63
        // and -63 show the half moving away from zero on both sides.
        int64_t pos, us;
    } to_us[] = {{48000, 1000000}, {1, 21}, {-1, -21}, {3, 63}, {-3, -63}, {0, 0}};
    for (const auto& r : to_us)
        EXPECT_EQ(mflow_atime_to_us(&ref, r.pos), r.us) << r.pos;
    struct row2 {
        // 125 us is exactly 6 samples. 10 us is 0.48 of a sample and gives 0, while 11 us is 0.528
        // and gives 1.
        int64_t us, pos;
    } from_us[] = {{1000000, 48000}, {21, 1}, {-21, -1}, {125, 6}, {-125, -6}, {10, 0}, {11, 1}, {-11, -1}};
    for (const auto& r : from_us)
        EXPECT_EQ(mflow_atime_from_us(&ref, r.us), r.pos) << r.us;
    // Relative to the base; 25 us per sample at 40 kHz.
    mflow_atime_ref_init(&ref, 1000, 40000);
    EXPECT_EQ(mflow_atime_from_us(&ref, 1000 + 12), 0);
    EXPECT_EQ(mflow_atime_from_us(&ref, 1000 + 13), 1);
    EXPECT_EQ(mflow_atime_to_us(&ref, 1), 1000 + 25);
    // Exact halves go away from zero: half a sample per microsecond...
    mflow_atime_ref_init(&ref, 0, 500000);
    EXPECT_EQ(mflow_atime_from_us(&ref, 1), 1);
    EXPECT_EQ(mflow_atime_from_us(&ref, -1), -1);
    EXPECT_EQ(mflow_atime_from_us(&ref, 3), 2);
    // ...and 12.5 us per sample.
    mflow_atime_ref_init(&ref, 0, 80000);
    EXPECT_EQ(mflow_atime_to_us(&ref, 1), 13);
    EXPECT_EQ(mflow_atime_to_us(&ref, -1), -13);
    EXPECT_EQ(mflow_atime_to_us(&ref, 3), 38);
}

// The same conversions as products rescaled by libavutil, rounding to the
// nearest with halves away from zero.
TEST(mflow_atime, AgreesWithAvRescaleRndNearInf) {
    // 44101 and 7 share no factor with a million, so they test the largest denominator beside the
    // rates that reduce well.
    const int32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 44101, 7, 192000};
    const int64_t bases[] = {0, 1, -999999, 123456789012};
    std::vector<int64_t> values;
    for (int64_t v = -2000; v <= 2000; v++)
        values.push_back(v);
    // A fixed seed gives the same values on each run, so a failure can be repeated. The unsigned
    // multiplication wraps by definition.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // spread over about +-2^40 (more than a year of samples or microseconds)
        values.push_back(static_cast<int64_t>(x >> 23) - (int64_t(1) << 40));
    }
    for (int32_t rate : rates) {
        for (int64_t base : bases) {
            mflow_atime_ref ref;
            mflow_atime_ref_init(&ref, base, rate);
            for (int64_t v : values) {
                // The base is taken off again before comparing, because rounding applies to the
                // distance from the base and not to the absolute time. A negative v stands for a
                // position before the base.
                ASSERT_EQ(mflow_atime_to_us(&ref, v) - base,
                          av_rescale_rnd(v, ref.ratio.den, ref.ratio.num, AV_ROUND_NEAR_INF))
                    << rate << " pos " << v;
                ASSERT_EQ(mflow_atime_from_us(&ref, base + v),
                          av_rescale_rnd(v, ref.ratio.num, ref.ratio.den, AV_ROUND_NEAR_INF))
                    << rate << " us " << v;
                // The exact rate, not the reduced one, gives the same samples.
                ASSERT_EQ(mflow_atime_from_us(&ref, base + v),
                          av_rescale_rnd(v, rate, 1000000, AV_ROUND_NEAR_INF))
                    << rate << " us " << v;
            }
            EXPECT_EQ(mflow_atime_get_sample_rate(&ref),
                      av_rescale_rnd(ref.ratio.num, 1000000, ref.ratio.den, AV_ROUND_NEAR_INF));
        }
    }
}

} // namespace
