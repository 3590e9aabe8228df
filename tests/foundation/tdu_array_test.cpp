/*
 * Exercises a growable array of fixed-size elements, plus its variant that stores pointers. The
 * tests hold their arrays in a smart pointer that destroys them on scope exit, so an ASSERT that
 * returns early still releases them. They drive the array through its functions and also read max
 * and items directly, because capacity growth, storage kept after shrinking and state left alone
 * by a failed call are part of the tested behaviour.
 */
#include "foundation/tdu_array.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// unique_ptr skips its deleter for null, so a failed create never reaches the destroy call.
struct array_deleter {
    void operator()(tdu_array* a) const { tdu_array_destroy(a); }
};
using array_ptr = std::unique_ptr<tdu_array, array_deleter>;

array_ptr make(int32_t elem_size) {
    return array_ptr(tdu_array_create(elem_size));
}

TEST(tdu_array, CreateGivesAnEmptyArray) {
    auto a = make(12);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->elem_size, 12);
    EXPECT_EQ(tdu_array_count(a.get()), 0);
    EXPECT_EQ(a->max, 0);
    EXPECT_EQ(a->items, nullptr);
    auto p = array_ptr(tdu_array_create_p());
    EXPECT_EQ(p->elem_size, 8);
    EXPECT_EQ(tdu_array_create(0), nullptr);
    EXPECT_EQ(tdu_array_create(-4), nullptr);
}

TEST(tdu_array, AppendsGrowByTheCommonRule) {
    struct row {
        int appends;
        int32_t max;
    };
    // The expected capacities fit a first allocation of 16, doubling up to 1024 and growth by half
    // after that: 1024 + 512 = 1536. The pairs 16/17 and 1024/1025 sit on either side of a growth
    // step.
    const row rows[] = {{1, 16}, {17, 32}, {1024, 1024}, {1025, 1536}};
    for (const auto& r : rows) {
        auto a = make(4);
        auto z = make(4);
        for (int32_t i = 0; i < r.appends; i++) {
            ASSERT_EQ(tdu_array_append_e(a.get(), &i), 0);
            ASSERT_NE(tdu_array_append_zeroed(z.get()), nullptr);
        }
        EXPECT_EQ(a->max, r.max) << r.appends;
        EXPECT_EQ(z->max, r.max) << r.appends;
        // Element i holds the value i, so the last one must read appends - 1. Starting from -1
        // exposes a get that reports success without writing.
        int32_t last = -1;
        EXPECT_EQ(tdu_array_get_e(a.get(), r.appends - 1, &last), 0);
        EXPECT_EQ(last, r.appends - 1);
    }
}

TEST(tdu_array, IndexedAccessChecksTheIndex) {
    auto a = make(4);
    for (int32_t v : {10, 20, 30})
        tdu_array_append_e(a.get(), &v);
    // With three elements in a capacity of 16, index 3 has storage behind it but must still be
    // refused: the bound is the count, not max.
    for (int32_t bad : {-1, 3, 1000}) {
        int32_t dst = 77;
        EXPECT_EQ(tdu_array_get_e(a.get(), bad, &dst), TDU_ERR_ILLEGAL_ARGUMENT) << bad;
        EXPECT_EQ(dst, 77);
        EXPECT_EQ(tdu_array_put_e(a.get(), bad, &dst), TDU_ERR_ILLEGAL_ARGUMENT) << bad;
        EXPECT_EQ(tdu_array_at(a.get(), bad), nullptr) << bad;
    }
    int32_t v = 25;
    EXPECT_EQ(tdu_array_put_e(a.get(), 1, &v), 0);
    EXPECT_EQ(*static_cast<int32_t*>(tdu_array_at(a.get(), 1)), 25);
    EXPECT_EQ(*static_cast<int32_t*>(tdu_array_append_zeroed(a.get())), 0);
    EXPECT_EQ(tdu_array_count(a.get()), 4);

    auto p = array_ptr(tdu_array_create_p());
    int x = 0, y = 0;
    EXPECT_EQ(tdu_array_append_p(p.get(), &x), 0);
    EXPECT_EQ(tdu_array_get_p(p.get(), 0), &x);
    EXPECT_EQ(tdu_array_put_p(p.get(), 0, &y), 0);
    EXPECT_EQ(tdu_array_get_p(p.get(), 0), &y);
    EXPECT_EQ(tdu_array_get_p(p.get(), 1), nullptr);
    EXPECT_EQ(tdu_array_put_p(p.get(), -1, &y), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST(tdu_array, SetCountClearsNewElements) {
    auto a = make(4);
    // -1 sets every byte to 0xFF, so an element that was not cleared cannot pass for zero. Sixteen
    // of them fill the first allocation exactly.
    int32_t ff = -1;
    for (int i = 0; i < 16; i++)
        tdu_array_append_e(a.get(), &ff);
    // Shrinking keeps the storage and its stale contents ...
    EXPECT_EQ(tdu_array_set_count(a.get(), 4), 0);
    EXPECT_EQ(a->max, 16);
    // ... which growing within the capacity must clear ...
    EXPECT_EQ(tdu_array_set_count(a.get(), 10), 0);
    EXPECT_EQ(a->max, 16);
    // ... as must growing into new storage, wherever it lands.
    EXPECT_EQ(tdu_array_set_count(a.get(), 100000), 0);
    // A count beyond the capacity allocates exactly that many elements instead of following the
    // append growth rule.
    EXPECT_EQ(a->max, 100000);
    for (int32_t i = 0; i < 100000; i++) {
        // 7 is neither expected value, so a get that fails here is noticed too.
        int32_t v = 7;
        tdu_array_get_e(a.get(), i, &v);
        ASSERT_EQ(v, i < 4 ? -1 : 0) << i;
    }
    EXPECT_EQ(tdu_array_set_count(a.get(), -1), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(tdu_array_count(a.get()), 100000);
}

TEST(tdu_array, ResizeFailuresLeaveTheArrayAsItWas) {
    auto a = make(4);
    for (int32_t i = 0; i < 5; i++)
        tdu_array_append_e(a.get(), &i);
    EXPECT_EQ(tdu_array_resize(a.get(), -1), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(a->max, 16);
    EXPECT_EQ(tdu_array_count(a.get()), 5);
    // Growing past the 32-bit counts fails like an allocation (the record is
    // only pretended to be that large, so nothing is allocated).
    auto huge = make(1);
    // A count equal to max forces the next append to grow, and half as much again no longer fits
    // in int32_t.
    huge->count = huge->max = INT32_MAX - 100;
    EXPECT_LT(tdu_array_grow(huge.get()), 0);
    EXPECT_EQ(tdu_array_append_zeroed(huge.get()), nullptr);
    char c = 0;
    EXPECT_LT(tdu_array_append_e(huge.get(), &c), 0);
    EXPECT_EQ(huge->max, INT32_MAX - 100);
    EXPECT_EQ(huge->count, INT32_MAX - 100);
    EXPECT_EQ(huge->items, nullptr);
    // Makes the record agree with its null items again before the deleter destroys it.
    huge->count = huge->max = 0;

    // Resizing below the count drops the elements past the new capacity, so the count falls from 5
    // to 3.
    EXPECT_EQ(tdu_array_resize(a.get(), 3), 0);
    EXPECT_EQ(tdu_array_count(a.get()), 3);
    EXPECT_EQ(a->max, 3);
    EXPECT_EQ(tdu_array_resize(a.get(), 0), 0);
    EXPECT_EQ(a->items, nullptr);
    EXPECT_EQ(tdu_array_count(a.get()), 0);
}

TEST(tdu_array, UnimplementedOperationsChangeNothing) {
    auto a = make(4);
    // One element is present, so index 0 is valid and the refusal cannot come from an index check.
    int32_t v = 1;
    tdu_array_append_e(a.get(), &v);
    EXPECT_EQ(tdu_array_insert_e(a.get(), 0, &v), TDU_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(tdu_array_remove(a.get(), 0), TDU_ERR_NOT_IMPLEMENTED);
    auto p = array_ptr(tdu_array_create_p());
    EXPECT_EQ(tdu_array_insert_p(p.get(), 0, &v), TDU_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(tdu_array_count(a.get()), 1);
    EXPECT_EQ(tdu_array_count(p.get()), 0);
}

} // namespace
