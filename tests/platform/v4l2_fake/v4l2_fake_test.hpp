// A GoogleTest fixture over the fake V4L2 devices: each test starts and
// ends with none.
#pragma once

#include "v4l2_fake.hpp"

#include <gtest/gtest.h>

struct v4l2_fake_test : ::testing::Test {
    void SetUp() override { v4l2_fake_remove_all(); }
    void TearDown() override { v4l2_fake_remove_all(); }

    // Adds a device of the named model; its number, or -1.
    static int add(const char* model, int number = -1) {
        const v4l2_fake_model* m = v4l2_fake_model_by_name(model);
        EXPECT_NE(m, nullptr) << model;
        return m ? v4l2_fake_add(*m, number) : -1;
    }
};
