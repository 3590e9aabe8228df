/*
 * Checks the media helpers for aspect ratios, frame rates, frame clocks, four-character codes and
 * A-law samples, and after them the integer math helpers. Most tests walk a table of rows and
 * print the row's input when a result differs. The frame clock is judged three ways: by
 * hand-worked edge values, against exact fractions from a Python child process, and, for its
 * floating mode, within a tolerance. Conversions that have two directions are also run there and
 * back.
 */
#include "foundation/tdu_media.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_math.hpp"
#include "support/py_child.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A ratio is matched to a known pair only when the float is right: 1.7777778f gives 16:9, while
// the neighbouring float 1.7777777f falls back to rounded thousandths, 1778/1000. The fallback
// isn't reduced, so 1.78f stays 1780/1000 and 0 becomes 0/1000.
TEST(tdu_media, AspectToRatio) {
    struct row {
        float ratio;
        int32_t num, den;
    };
    const row rows[] = {
        {1.0f, 1, 1},          {1.7777778f, 16, 9},  {4.0f / 3.0f, 4, 3},
        {0.90909094f, 10, 11}, {1.0925926f, 59, 54}, {1.0909091f, 12, 11},
        {1.4545455f, 16, 11},  {1.78f, 1780, 1000},  {1.7777777f, 1778, 1000},
        {0.0f, 0, 1000},
    };
    for (const row& r : rows) {
        // No row expects -1, so an output that the function leaves unwritten fails the comparison.
        int32_t num = -1, den = -1;
        tdu_media_aspect_to_ratio(r.ratio, &num, &den);
        EXPECT_EQ(num, r.num) << r.ratio;
        EXPECT_EQ(den, r.den) << r.ratio;
    }
}

// A rate that becomes whole when multiplied by 1.001 is named "ntsc" plus that number, and this is
// tried before the plain whole number: 1000 x 1.001 = 1001 gives "ntsc1001", and 0 gives "ntsc0".
// 25 x 1.001 = 25.025 isn't whole, so 25 stays "25". 23.976f is too far from 24000/1001 to count
// and is written with six decimals.
TEST(tdu_media, FrameRateNames) {
    struct row {
        float rate;
        const char* name;
    };
    const row rows[] = {
        {TDU_MEDIA_NTSC24, "ntsc24"}, {29.97003f, "ntsc30"},   {TDU_MEDIA_NTSC60, "ntsc60"},
        {47.952048f, "ntsc48"},       {119.88012f, "ntsc120"}, {25.0f, "25"},
        {12.5f, "12.500000"},         {0.0f, "ntsc0"},         {1000.0f, "ntsc1001"},
        {23.976f, "23.976000"},
    };
    for (const row& r : rows) {
        char buf[32];
        EXPECT_STREQ(tdu_media_frame_rate_to_name(buf, sizeof buf, r.rate), r.name) << r.rate;
    }
    // Five bytes hold four characters and the terminator, so "ntsc24" is cut to "ntsc".
    char small[5];
    EXPECT_STREQ(tdu_media_frame_rate_to_name(small, sizeof small, TDU_MEDIA_NTSC24), "ntsc");

    EXPECT_EQ(tdu_media_frame_rate_from_name("ntsc24"), TDU_MEDIA_NTSC24);
    EXPECT_EQ(tdu_media_frame_rate_from_name("ntsc30"), TDU_MEDIA_NTSC30);
    EXPECT_EQ(tdu_media_frame_rate_from_name("ntsc60"), TDU_MEDIA_NTSC60);
    // 48000/1001 has no constant here to compare with, so a small tolerance stands in for
    // equality.
    EXPECT_NEAR(tdu_media_frame_rate_from_name("ntsc48"), 47.952049f, 1e-5f);
    EXPECT_EQ(tdu_media_frame_rate_from_name("25"), 25.0f);
    // Leading blanks and a plus sign are accepted. Text without a number gives 0, also when only
    // the digits after "ntsc" are missing.
    EXPECT_EQ(tdu_media_frame_rate_from_name(" +12.5"), 12.5f);
    EXPECT_EQ(tdu_media_frame_rate_from_name("bad"), 0.0f);
    EXPECT_EQ(tdu_media_frame_rate_from_name("ntsc"), 0.0f);

    // Names that the name function makes read back as the same rate.
    for (float rate :
         {TDU_MEDIA_NTSC24, TDU_MEDIA_NTSC30, TDU_MEDIA_NTSC60, 24.0f, 25.0f, 50.0f, 12.5f, 7.25f, 1000.0f}) {
        char buf[32];
        EXPECT_EQ(tdu_media_frame_rate_from_name(tdu_media_frame_rate_to_name(buf, sizeof buf, rate)), rate)
            << buf;
    }
}

// With a comma as decimal sign, locale-dependent formatting would give "12,500000" and
// locale-dependent parsing would stop at the point and return 12.
TEST(tdu_media, FrameRateTextsIgnoreTheLocale) {
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no comma-decimal locale installed";
    char buf[32];
    EXPECT_STREQ(tdu_media_frame_rate_to_name(buf, sizeof buf, 12.5f), "12.500000");
    EXPECT_EQ(tdu_media_frame_rate_from_name("12.5"), 12.5f);
    // The locale belongs to the whole process, so later tests would inherit the German one without
    // this reset.
    setlocale(LC_ALL, "C");
}

// A duration is value/timescale seconds. NTSC rates and whole rates get exact fractions, 12.5 gets
// 480000/6000000 = 0.08 s, and 0.5 gets 12000000/6000000 = 2 s. 7.3 doesn't fit that timescale, so
// it is given in billionths and carries the rounded flag. Its value ends in 298 and not 301
// because the float nearest 7.3 is slightly larger than 7.3.
TEST(tdu_media, FrameDurations) {
    struct row {
        float rate;
        int64_t value;
        int32_t timescale;
        uint32_t flags;
    };
    const uint32_t V = TDU_MEDIA_CMTIME_VALID;
    const row rows[] = {
        {TDU_MEDIA_NTSC24, 1001, 24000, V},
        {TDU_MEDIA_NTSC30, 1001, 30000, V},
        {TDU_MEDIA_NTSC60, 1001, 60000, V},
        {25.0f, 1, 25, V},
        {1.0f, 1, 1, V},
        {47.952048f, 1001, 48000, V},
        {12.5f, 480000, 6000000, V},
        {0.5f, 12000000, 6000000, V},
        {7.3f, 136986298, 1000000000, V | TDU_MEDIA_CMTIME_ROUNDED},
        // No frame duration for rates that are not above 0.
        {0.0f, 0, 0, 0},
        {-25.0f, 0, 0, 0},
        {NAN, 0, 0, 0},
        {INFINITY, 0, 0, 0},
    };
    for (const row& r : rows) {
        tdu_media_cmtime t = tdu_media_frame_rate_to_cmtime(r.rate);
        EXPECT_EQ(t.value, r.value) << r.rate;
        EXPECT_EQ(t.timescale, r.timescale) << r.rate;
        // The rejected rates, NaN and infinity among them, are told apart by flags of 0: without
        // the valid bit the other fields mean nothing.
        EXPECT_EQ(t.flags, r.flags) << r.rate;
    }
}

// Frame starts and frame numbers are both rounded to the nearest whole, with halves going up, also
// below zero. A clock keeps its period in one of three modes: 1 for a whole number of
// microseconds, 2 for a fraction num/den, 3 for a double.
TEST(tdu_media, FrameClockEdges) {
    tdu_media_frame_clock c;
    // The period is 1000000/30 = 100000/3 us. Frame 1 starts at 33333.3, which rounds to 33333,
    // frame 2 at 66666.7, which rounds to 66667, and frame 3 at exactly 100000, so the rounding
    // doesn't add up from frame to frame.
    ASSERT_EQ(tdu_media_frame_clock_init(&c, 30.0f), 0);
    EXPECT_EQ(c.mode, 2);
    EXPECT_EQ(tdu_media_frame_clock_frame_to_us(&c, 1), 33333);
    EXPECT_EQ(tdu_media_frame_clock_frame_to_us(&c, 2), 66667);
    EXPECT_EQ(tdu_media_frame_clock_frame_to_us(&c, 3), 100000);
    EXPECT_EQ(tdu_media_frame_clock_frame_to_us(&c, -1), -33333);
    EXPECT_EQ(tdu_media_frame_clock_us_to_frame(&c, 50000), 2) << "1.5 frames round up";
    EXPECT_EQ(tdu_media_frame_clock_us_to_frame(&c, -50000), -1) << "-1.5 frames round up";

    struct row {
        float rate;
        int32_t mode;
        int64_t num, den;
    };
    // The fractions are in lowest terms: 1000000/24 = 125000/3, and for NTSC24 1001000000/24000 =
    // 125125/3. 12.5 is expected in mode 3 although its period is a whole 80000 us.
    const row modes[] = {
        {24.0f, 2, 125000, 3},
        {25.0f, 1, 40000, 1},
        {60.0f, 2, 50000, 3},
        {TDU_MEDIA_NTSC24, 2, 125125, 3},
        {TDU_MEDIA_NTSC30, 2, 100100, 3},
        {50.0f, 1, 20000, 1},
        {48.0f, 2, 62500, 3},
        {7.0f, 2, 1000000, 7},
        {3000000.0f, 2, 1, 3},
        {TDU_MEDIA_NTSC60, 3, 0, 0},
        {12.5f, 3, 0, 0},
    };
    for (const row& r : modes) {
        ASSERT_EQ(tdu_media_frame_clock_init(&c, r.rate), 0);
        EXPECT_EQ(c.mode, r.mode) << r.rate;
        EXPECT_EQ(c.rate, r.rate);
        // Mode 3 is checked by its period, so the zeros for num and den in those rows are never
        // compared.
        if (r.mode != 3) {
            EXPECT_EQ(c.num, r.num) << r.rate;
            EXPECT_EQ(c.den, r.den) << r.rate;
        } else {
            EXPECT_DOUBLE_EQ(c.period, 1000000.0 / r.rate);
        }
    }
    for (float bad : {0.0f, -30.0f, NAN, INFINITY})
        EXPECT_EQ(tdu_media_frame_clock_init(&c, bad), TDU_ERR_ILLEGAL_ARGUMENT);
}

// Exact frame times from Python's fractions: frame n starts at
// floor(n x 1e6 / rate + 1/2) microseconds, and time t lies in frame
// floor(t x rate / 1e6 + 1/2).
const char* const kFrameOracle = R"(
import sys
from fractions import Fraction as F
from math import floor
frames = list(range(-1000, 1001)) + [10**6, 10**7 + 1, -(10**7) - 1, 123456789]
times = list(range(-100000, 100001, 997)) + [10**12 + 1, -(10**11) - 3, 3600 * 10**6 * 24]
for item in sys.argv[1:]:
    num, den = item.split('/')
    rate = F(int(num), int(den))
    period = F(10**6) / rate
    print(item, ' '.join(str(floor(n * period + F(1, 2))) for n in frames),
          '|', ' '.join(str(floor(t / period + F(1, 2))) for t in times))
print('frames', ' '.join(map(str, frames)))
print('times', ' '.join(map(str, times)))
)";

// The child gets the exact rates as arguments and prints one line per rate: the label, the start
// of each frame, a bar, and the frame of each time. Two last lines repeat the inputs, so that the
// lists exist only in the script. The results must match to the last unit, also for negative and
// very large inputs.
TEST(tdu_media, FrameClockAgreesWithPythonFractions) {
    struct rate_case {
        float rate;
        // Goes to the script as an argument and comes back as the first word of its line, which
        // ties each line to its rate.
        const char* exact; // num/den
    };
    // The NTSC constants are floats and only near 24000/1001 and 30000/1001, yet the clock has to
    // give the times of the exact fraction. Rates that run in mode 3 have no such fraction and are
    // left to the next test.
    const rate_case rates[] = {
        {24.0f, "24/1"},
        {25.0f, "25/1"},
        {30.0f, "30/1"},
        {60.0f, "60/1"},
        {50.0f, "50/1"},
        {48.0f, "48/1"},
        {7.0f, "7/1"},
        {120.0f, "120/1"},
        {TDU_MEDIA_NTSC24, "24000/1001"},
        {TDU_MEDIA_NTSC30, "30000/1001"},
        {3000000.0f, "3000000/1"},
    };
    std::vector<std::string> args;
    for (const auto& r : rates)
        args.push_back(r.exact);
    std::istringstream out(run_python(kFrameOracle, args));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(out, line))
        lines.push_back(line);
    // Everything below indexes into these lines, so a script that failed or printed too little has
    // to stop the test here, with its output shown.
    ASSERT_EQ(lines.size(), std::size(rates) + 2) << out.str();
    // Checks the first word against the label and returns the integers after it. Reading ends at
    // the first word that isn't a number or at the end of the text.
    auto numbers = [](const std::string& s, const char* label) {
        std::istringstream f(s);
        std::string head;
        f >> head;
        EXPECT_EQ(head, label);
        std::vector<int64_t> v;
        int64_t x;
        while (f >> x)
            v.push_back(x);
        return v;
    };
    std::vector<int64_t> frames = numbers(lines[std::size(rates)], "frames");
    std::vector<int64_t> times = numbers(lines[std::size(rates) + 1], "times");
    for (size_t i = 0; i < std::size(rates); i++) {
        const std::string& l = lines[i];
        size_t bar = l.find('|');
        ASSERT_NE(bar, std::string::npos);
        std::vector<int64_t> want_us = numbers(l.substr(0, bar), rates[i].exact);
        std::istringstream tf(l.substr(bar + 1));
        std::vector<int64_t> want_frame;
        int64_t x;
        while (tf >> x)
            want_frame.push_back(x);
        ASSERT_EQ(want_us.size(), frames.size());
        ASSERT_EQ(want_frame.size(), times.size());
        tdu_media_frame_clock c;
        ASSERT_EQ(tdu_media_frame_clock_init(&c, rates[i].rate), 0);
        // Reports the first few differences of one direction.
        auto check = [&](const char* what, const std::vector<int64_t>& in, const std::vector<int64_t>& want,
                         int64_t (*fn)(const tdu_media_frame_clock*, int64_t)) {
            // Stops after five differences, since a wrong period would otherwise report thousands.
            int bad = 0;
            for (size_t k = 0; k < in.size() && bad < 5; k++) {
                int64_t got = fn(&c, in[k]);
                if (got != want[k]) {
                    ADD_FAILURE() << rates[i].exact << " " << what << " " << in[k] << ": " << got
                                  << " != " << want[k];
                    bad++;
                }
            }
        };
        check("frame", frames, want_us, tdu_media_frame_clock_frame_to_us);
        check("time", times, want_frame, tdu_media_frame_clock_us_to_frame);
        // A period under a microsecond cannot be turned back.
        if (rates[i].rate <= 1e6f) {
            // For the rates let through, rounding to a microsecond moves a start by far less than
            // half a frame, so the way back finds the same frame. At 3000000 frames a second it
            // can't: frame 1 starts at 0.33 us, which rounds to 0, and 0 belongs to frame 0.
            for (int64_t n : frames)
                EXPECT_EQ(tdu_media_frame_clock_us_to_frame(&c, tdu_media_frame_clock_frame_to_us(&c, n)), n)
                    << rates[i].exact;
        }
    }
}

TEST(tdu_media, FrameClockFloatingPeriod) {
    // The floating clock goes both ways consistently, and stays within a
    // microsecond of the exact times of its float rate over an hour.
    tdu_media_frame_clock c;
    ASSERT_EQ(tdu_media_frame_clock_init(&c, 12.5f), 0);
    // The period is exactly 80000 us, so equality is expected even in floating mode. 45000 frames
    // at 12.5 a second make one hour.
    for (int64_t n = -100; n <= 45000; n += 7) {
        int64_t us = tdu_media_frame_clock_frame_to_us(&c, n);
        EXPECT_EQ(us, n * 80000) << n;
        EXPECT_EQ(tdu_media_frame_clock_us_to_frame(&c, us), n);
    }
    ASSERT_EQ(tdu_media_frame_clock_init(&c, TDU_MEDIA_NTSC60), 0);
    // Taken from the float itself and not from 60000/1001, because the clock's period is
    // 1000000/rate. Over an hour even a relative difference of one part in 1e9 would come to 3.6
    // us and break the limit below.
    const double exact_period = 1e6 / static_cast<double>(TDU_MEDIA_NTSC60);
    for (int64_t n = 0; n <= 216000; n += 13) {
        int64_t us = tdu_media_frame_clock_frame_to_us(&c, n);
        EXPECT_LE(std::fabs(static_cast<double>(us) - n * exact_period), 1.0) << n;
        EXPECT_EQ(tdu_media_frame_clock_us_to_frame(&c, us), n);
    }
}

// The highest byte comes first, so 0x61766331 reads "avc1". A zero byte becomes a backslash and a
// 0, other control bytes such as 0x01 and 0x1F become "?", and 0x7F and above pass unchanged. The
// text is cut to size - 1 characters even inside an escape: size 2 leaves just the backslash.
TEST(tdu_media, FourccTexts) {
    struct row {
        uint32_t code;
        int32_t size;
        const char* text;
    };
    const row rows[] = {
        {0x61766331, 16, "avc1"},          {0x00000001, 16, "\\0\\0\\0?"}, {0x20202020, 16, "    "},
        {0x7F80FF1F, 16, "\x7F\x80\xFF?"}, {0x61766331, 3, "av"},          {0x00616263, 2, "\\"},
    };
    for (const row& r : rows) {
        char buf[16];
        EXPECT_STREQ(tdu_media_fourcc_to_str(buf, r.size, r.code), r.text) << std::hex << r.code;
    }
}

// Codes are signed, and a negative sample gets the complement of the code of its complement: -257
// becomes 256, which has code 0x10, so the result is ~0x10. The upper three bits of a positive
// code are the segment and the lower four the step in it; 4096 opens segment 5 and gives 0x50.
TEST(tdu_media, AlawCodes) {
    struct row {
        int16_t sample;
        int code;
    };
    const row rows[] = {
        {0, 0},      {-1, -1},    {32767, 0x7F}, {-32768, -128}, {15, 0},       {16, 1},       {255, 15},
        {256, 0x10}, {511, 0x1F}, {512, 0x20},   {4096, 0x50},   {-256, ~0x0F}, {-257, ~0x10},
    };
    for (const row& r : rows)
        EXPECT_EQ(tdu_media_alaw_compress(r.sample), r.code) << r.sample;
    // Expansion returns the lowest sample of a step. Code 0x7F is step 15 of the segment that
    // starts at 16384 with steps of 1024: 16384 + 15 x 1024 = 31744. Code -1 covers -16 to -1 and
    // gives -16.
    EXPECT_EQ(tdu_media_alaw_expand(0x7F), 31744);
    EXPECT_EQ(tdu_media_alaw_expand(0), 0);
    EXPECT_EQ(tdu_media_alaw_expand(-1), -16);
    EXPECT_EQ(tdu_media_alaw_expand(0x0F), 240);

    // Every code expands to a sample that compresses back to it; codes grow
    // with the sample; and every sample is rebuilt within the step of its
    // code (16 for the smallest codes, then doubling per segment).
    for (int code = -128; code < 128; code++)
        EXPECT_EQ(tdu_media_alaw_compress(tdu_media_alaw_expand(code)), code);
    int previous = -128;
    for (int s = -32768; s < 32768; s++) {
        int code = tdu_media_alaw_compress(static_cast<int16_t>(s));
        ASSERT_GE(code, previous) << s;
        ASSERT_LE(code, 127);
        previous = code;
        // The complement brings negative codes to the positive layout before the segment is taken
        // out. For sample 4096 the code is 0x50, e is 5 and the step is 1 << 8 = 256. Segments 0
        // and 1 both have steps of 16.
        int e = ((code < 0 ? ~code : code) >> 4) & 7;
        int step = 1 << (e == 0 ? 4 : e + 3);
        ASSERT_LT(std::abs(tdu_media_alaw_expand(code) - s), step) << s;
    }
}

// Divisors come out without a sign, and gcd(0, 0) is 0. INT32_MIN is included because its
// magnitude, 2^31, doesn't fit into an int32_t.
TEST(tdu_math, GcdPopcountAndFloorDivision) {
    struct gcd_row {
        int64_t a, b, g;
    };
    const gcd_row gcds[] = {
        {-12, 18, 6}, {12, -18, 6},      {0, 0, 0},  {-7, 0, 7},
        {0, 9, 9},    {1000000, 30, 10}, {17, 5, 1}, {INT32_MIN, 6, 2},
    };
    for (const gcd_row& r : gcds) {
        EXPECT_EQ(tdu_gcd_i32(static_cast<int32_t>(r.a), static_cast<int32_t>(r.b)), r.g)
            << r.a << " " << r.b;
        EXPECT_EQ(tdu_gcd_i64(r.a, r.b), r.g) << r.a << " " << r.b;
    }
    EXPECT_EQ(tdu_gcd_i64(INT64_MIN, 1LL << 40), 1LL << 40);
    EXPECT_EQ(tdu_gcd_u64(UINT64_MAX, 3), 3u);
    EXPECT_EQ(tdu_gcd_u64(0, 0), 0u);

    for (int x = 0; x < 256; x++)
        EXPECT_EQ(tdu_popcount8(static_cast<uint8_t>(x)), __builtin_popcount(x));
    for (int x = 0; x < 65536; x++)
        ASSERT_EQ(tdu_popcount16(static_cast<uint16_t>(x)), __builtin_popcount(x));
    // 32-bit values are too many to try one by one as above, so a fixed multiply-and-add sequence
    // with unsigned wraparound picks 100000 of them, the same on each run.
    uint32_t v = 0x9E3779B9u;
    for (int i = 0; i < 100000; i++, v = v * 1664525u + 1013904223u)
        ASSERT_EQ(tdu_popcount32(v), __builtin_popcount(v)) << v;
    EXPECT_EQ(tdu_popcount32(0xFFFFFFFFu), 32);

    struct div_row {
        int64_t a, d, q;
    };
    // The quotient is rounded towards minus infinity: -7/2 = -3.5 gives -4, where the C++ operator
    // would give -3.
    const div_row divs[] = {{7, 2, 3},   {-7, 2, -4}, {-6, 2, -3},
                            {-1, 3, -1}, {0, 5, 0},   {INT64_MIN + 1, 1, INT64_MIN + 1}};
    for (const div_row& r : divs)
        EXPECT_EQ(tdu_asym_div_i64(r.a, r.d), r.q) << r.a << "/" << r.d;
    // A zero divisor ends the process, so the call runs in a child whose error output must contain
    // the failed condition.
    EXPECT_DEATH(tdu_asym_div_i64(1, 0), "d > 0");
}

} // namespace
