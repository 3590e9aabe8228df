// Numbers in texts do not follow the process locale. This suite also runs
// under a decimal-comma locale (the "locale." tests), like the other text
// suites of this library.
#include "support/test_locale.hpp"

#include "foundation/tdu_sb.hpp"
#include "foundation/tdu_sr.hpp"
#include "foundation/tdu_str.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(tdu_locale, RequestedLocaleIsActive) {
    const char* name = getenv("MIREVO_TEST_LOCALE");
    if (name && *name) {
        EXPECT_STREQ(localeconv()->decimal_point, ",");
    } else {
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    }
}

TEST(tdu_locale, NumbersInTextsUseAPoint) {
    char buf[64] = "";
    tdu_str_catf(buf, sizeof buf, "%.2f;%g", 1.5, 0.25);
    EXPECT_STREQ(buf, "1.50;0.25");

    tdu_sb* sb = tdu_sb_create();
    tdu_sb_append_f(sb, "%.1f", 2.5);
    EXPECT_STREQ(tdu_sb_cstr(sb), "2.5");
    tdu_sb_destroy(sb);

    struct row {
        const char* text;
        double value;
        int consumed;
    };
    const row rows[] = {{"2.5", 2.5, 3}, {"2,5", 2.0, 1}, {"-1e3x", -1000.0, 4}};
    for (const row& r : rows) {
        tdu_sr sr;
        tdu_sr_init(&sr, r.text);
        EXPECT_EQ(tdu_sr_parse_f64(&sr), r.value) << r.text;
        EXPECT_EQ(sr.cursor - sr.begin, r.consumed) << r.text;
        tdu_sr_init(&sr, r.text);
        EXPECT_EQ(tdu_sr_parse_f32(&sr), static_cast<float>(r.value)) << r.text;
        EXPECT_EQ(sr.cursor - sr.begin, r.consumed) << r.text;
    }
}

TEST(tdu_locale, ThreadLocaleIsRestoredAfterFormatting) {
    // The helpers switch the calling thread to "C" only for their own call.
    char before[32];
    snprintf(before, sizeof before, "%.1f", 0.5);
    char buf[32] = "";
    tdu_str_catf(buf, sizeof buf, "%.1f", 0.5);
    char after[32];
    snprintf(after, sizeof after, "%.1f", 0.5);
    EXPECT_STREQ(before, after);
    EXPECT_STREQ(buf, "0.5");
}

} // namespace
