/*
 * Compares the single-precision easing functions with reference formulas in double precision. Each
 * row of kCurves ties an id and a name to a reference, and the first two tests walk that table:
 * one samples the whole range and checks that name, id and function agree, the other checks the
 * end points. The last test covers lookups that miss, where the result differs between the three
 * functions.
 */
#include "foundation/easing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The curves written out in double precision from their definitions.
double _bounce_out(double t) {
    // The four pieces meet at height 1: at t = 4/11 the first gives 121/16 * 16/121 = 1 and the
    // second gives 1.2 - 3.6 + 3.4 = 1. A changed coefficient or limit would make the curve jump
    // there.
    if (t < 4.0 / 11) return 121.0 / 16 * t * t;
    if (t < 8.0 / 11) return 363.0 / 40 * t * t - 99.0 / 10 * t + 17.0 / 5;
    if (t < 9.0 / 10) return 4356.0 / 361 * t * t - 35442.0 / 1805 * t + 16061.0 / 1805;
    return 54.0 / 5 * t * t - 513.0 / 25 * t + 268.0 / 25;
}
// Dips below zero before it rises to 1: at f = 0.5 it gives 0.125 - 0.5 = -0.375. The curves built
// on it therefore leave the range from 0 to 1.
double _back(double f) {
    return f * f * f - f * std::sin(f * M_PI);
}

struct curve {
    int id;
    const char* name;
    // Takes t from 0 to 1. The entries are lambdas without captures or plain functions, so a
    // function pointer can hold them.
    double (*ref)(double t);
};

// The ids run from 1 to 31 without a gap. A new curve needs its row here, and the lookups of 32 in
// the last test would have to move up with it.
const curve kCurves[] = {
    {1, "linear", [](double t) { return t; }},
    {2, "easeInSine", [](double t) { return std::sin((t - 1) * M_PI / 2) + 1; }},
    {3, "easeOutSine", [](double t) { return std::sin(t * M_PI / 2); }},
    {4, "easeInOutSine", [](double t) { return 0.5 * (1 - std::cos(M_PI * t)); }},
    {5, "easeInQuad", [](double t) { return t * t; }},
    {6, "easeOutQuad", [](double t) { return 1 - (1 - t) * (1 - t); }},
    {7, "easeInOutQuad", [](double t) { return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t); }},
    {8, "easeInCubic", [](double t) { return std::pow(t, 3); }},
    {9, "easeOutCubic", [](double t) { return 1 - std::pow(1 - t, 3); }},
    {10, "easeInOutCubic",
     [](double t) { return t < 0.5 ? 4 * std::pow(t, 3) : 1 - 4 * std::pow(1 - t, 3); }},
    {11, "easeInQuart", [](double t) { return std::pow(t, 4); }},
    {12, "easeOutQuart", [](double t) { return 1 - std::pow(1 - t, 4); }},
    {13, "easeInOutQuart",
     [](double t) { return t < 0.5 ? 8 * std::pow(t, 4) : 1 - 8 * std::pow(1 - t, 4); }},
    {14, "easeInQuint", [](double t) { return std::pow(t, 5); }},
    {15, "easeOutQuint", [](double t) { return 1 - std::pow(1 - t, 5); }},
    {16, "easeInOutQuint",
     [](double t) { return t < 0.5 ? 16 * std::pow(t, 5) : 1 - 16 * std::pow(1 - t, 5); }},
    {17, "easeInExpo", [](double t) { return t == 0 ? 0 : std::pow(2, 10 * (t - 1)); }},
    {18, "easeOutExpo", [](double t) { return t == 1 ? 1 : 1 - std::pow(2, -10 * t); }},
    {19, "easeInOutExpo",
     [](double t) {
         // The ends are given exactly, because the formula misses them: at t = 0 it would yield
         // 0.5 * 2^-10, about 0.0005.
         if (t == 0 || t == 1) return t;
         return t < 0.5 ? 0.5 * std::pow(2, 20 * t - 10) : 1 - 0.5 * std::pow(2, 10 - 20 * t);
     }},
    {20, "easeInCirc", [](double t) { return 1 - std::sqrt(1 - t * t); }},
    {21, "easeOutCirc", [](double t) { return std::sqrt((2 - t) * t); }},
    {22, "easeInOutCirc",
     [](double t) {
         // From t = 0.5 on, 2t - 3 is negative and 2t - 1 is not, so the root's argument is never
         // negative. At 0.5 it is 0 and the result is 0.5.
         return t < 0.5 ? 0.5 * (1 - std::sqrt(1 - 4 * t * t))
                        : 0.5 * (std::sqrt(-(2 * t - 3) * (2 * t - 1)) + 1);
     }},
    {23, "easeInBack", [](double t) { return _back(t); }},
    {24, "easeOutBack", [](double t) { return 1 - _back(1 - t); }},
    {25, "easeInOutBack", [](double t) { return t < 0.5 ? 0.5 * _back(2 * t) : 1 - 0.5 * _back(2 - 2 * t); }},
    {26, "easeInElastic", [](double t) { return std::sin(13 * M_PI / 2 * t) * std::pow(2, 10 * (t - 1)); }},
    {27, "easeOutElastic",
     [](double t) { return std::sin(-13 * M_PI / 2 * (t + 1)) * std::pow(2, -10 * t) + 1; }},
    {28, "easeInOutElastic",
     [](double t) {
         // Both halves give 0.5 in the middle: sin(13π/2) is 1, so the first tends to 0.5 * 1 and
         // the second gives 0.5 * (-1 + 2).
         return t < 0.5 ? 0.5 * std::sin(13 * M_PI / 2 * 2 * t) * std::pow(2, 10 * (2 * t - 1))
                        : 0.5 * (std::sin(-13 * M_PI / 2 * 2 * t) * std::pow(2, -10 * (2 * t - 1)) + 2);
     }},
    {29, "easeInBounce", [](double t) { return 1 - _bounce_out(1 - t); }},
    {30, "easeOutBounce", _bounce_out},
    {31, "easeInOutBounce",
     [](double t) {
         // The first half is the bounce mirrored and halved: at t = 0.25 it is 0.5 * (1 - 0.71875)
         // = 0.140625.
         return t < 0.5 ? 0.5 * (1 - _bounce_out(1 - 2 * t)) : 0.5 * _bounce_out(2 * t - 1) + 0.5;
     }},
};

TEST(easing, curves_follow_their_formulas) {
    for (const curve& c : kCurves) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(easing_find(c.name), c.id);
        EXPECT_STREQ(easing_name(c.id), c.name);
        easing_fn f = easing_func(c.id);
        // Stops the test here, since the loop below would call through the null pointer.
        ASSERT_NE(f, nullptr);
        // 1,001 points; the values lie near [-1, 2], so single precision
        // keeps them within a few units of 1e-6 (the elastic curves' large
        // sine arguments lose a little more).
        for (int i = 0; i <= 1000; i++) {
            double t = i / 1000.0;
            // The reference gets t after rounding to float, the same input as the function under
            // test. Otherwise the rounding of t would count as an error of the curve.
            ASSERT_NEAR(f(float(t)), c.ref(double(float(t))), 2e-5) << "t=" << t;
        }
    }
}

TEST(easing, ends_of_the_curves) {
    for (const curve& c : kCurves) {
        SCOPED_TRACE(c.name);
        easing_fn f = easing_func(c.id);
        // These curves take the sine of multiples of π, which a rounded π does not bring to
        // exactly 0 or 1. The others must hit both ends exactly, so that an animation starts and
        // stops on its set values.
        bool loose = std::string(c.name).find("Elastic") != std::string::npos ||
                     std::string(c.name).find("Back") != std::string::npos;
        if (loose) {
            EXPECT_NEAR(f(0), 0, 1e-6);
            EXPECT_NEAR(f(1), 1, 1e-6);
        } else {
            EXPECT_EQ(f(0), 0.0f);
            EXPECT_EQ(f(1), 1.0f);
        }
    }
    EXPECT_EQ(easeInExpo(0), 0.0f);
    EXPECT_EQ(easeOutExpo(1), 1.0f);
    EXPECT_EQ(easeInOutQuad(0.5f), 0.5f); // the second branch at 0.5
    // t = 0.5 falls in the second piece: 9.075 * 0.25 - 9.9 * 0.5 + 3.4 = 0.71875.
    EXPECT_NEAR(easeOutBounce(0.5f), 0.71875f, 1e-6);
    EXPECT_EQ(easeOutBounce(1), 1.0f);
}

// Id 0 means no curve: easing_find returns it for any miss, including null and a name in the wrong
// case. It has the name "unknown" but no function, while ids outside 0 to 31 have neither.
TEST(easing, table_lookups) {
    EXPECT_EQ(easing_find("easeOutBounce"), 30);
    EXPECT_EQ(easing_find("EaseOutBounce"), 0);
    EXPECT_EQ(easing_find("unknown"), 0);
    EXPECT_EQ(easing_find(""), 0);
    EXPECT_EQ(easing_find(nullptr), 0);
    EXPECT_EQ(easing_func(0), nullptr);
    EXPECT_EQ(easing_func(32), nullptr);
    EXPECT_EQ(easing_func(-1), nullptr);
    EXPECT_STREQ(easing_name(0), "unknown");
    EXPECT_STREQ(easing_name(31), "easeInOutBounce");
    EXPECT_EQ(easing_name(32), nullptr);
    EXPECT_EQ(easing_name(-1), nullptr);
}

} // namespace
