// The peer suite runs once more under a decimal-comma locale (the "locale."
// tests); this makes sure that run really has one.
#include "test_locale.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace {

TEST(control_locale, RequestedLocaleIsActive) {
    const char* name = getenv("MIREVO_TEST_LOCALE");
    if (name && *name) {
        EXPECT_STREQ(localeconv()->decimal_point, ",");
    } else {
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    }
}

} // namespace
