// Runs a test executable under the locale named by MIREVO_TEST_LOCALE (see
// mirevo_locale_tests in cmake/mirevo.cmake). Include it from one test file
// of the suite. A locale that cannot be set fails the run instead of
// silently testing under "C".
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

class mirevo_test_locale_env : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* name = getenv("MIREVO_TEST_LOCALE");
        if (!name || !*name) return;
        ASSERT_NE(setlocale(LC_ALL, name), nullptr)
            << "locale " << name << " is not installed (scripts/setup-deps)";
    }
};

inline ::testing::Environment* const mirevo_test_locale_env_registered =
    ::testing::AddGlobalTestEnvironment(new mirevo_test_locale_env);
