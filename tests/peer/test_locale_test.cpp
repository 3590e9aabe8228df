// Switches the process to the locale named by MIREVO_TEST_LOCALE before any
// test runs; the second registration of this suite sets it to a
// comma-decimal locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* _wanted_locale() {
    const char* name = getenv("MIREVO_TEST_LOCALE");
    return name && *name ? name : nullptr;
}

struct locale_environment : ::testing::Environment {
    void SetUp() override {
        const char* name = _wanted_locale();
        if (!name) return;
        ASSERT_NE(setlocale(LC_ALL, name), nullptr) << "locale " << name << " is not installed";
    }
};

const ::testing::Environment* const _env = ::testing::AddGlobalTestEnvironment(new locale_environment);

TEST(test_locale, RequestedLocaleIsActive) {
    if (!_wanted_locale()) GTEST_SKIP() << "runs under the C locale";
    // The comma-decimal run is worthless if printf still writes a point.
    char buf[16];
    snprintf(buf, sizeof buf, "%g", 1.5);
    EXPECT_EQ(std::string(buf), "1,5");
}

} // namespace
