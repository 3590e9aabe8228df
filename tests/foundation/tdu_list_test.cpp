/*
 * Exercises the growable array through its count, max and items fields. The pre_ helpers make
 * room, update count and return a pointer to the place, which the test then fills by assignment.
 * Appending grows the capacity in steps, whereas insert, reserve, resize and extend take exactly
 * what they need. Tests that leave elements in a list finish with a resize to 0, which releases
 * the storage.
 */
#include "foundation/tdu_list.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct rec {
    int32_t a;
    double b;
};

std::vector<int32_t> values(const tdu_list<rec>& l) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.count; i++)
        out.push_back(l.items[i].a);
    return out;
}

TEST(tdu_list, AppendsGrowByTheCommonRule) {
    struct row {
        int appends;
        int32_t max;
    };
    // Each row sits at an edge of the rule: capacity doubles from 16 up to 512, then rises by 512,
    // so append 1025 gives 1536 and append 1537 gives 2048.
    const row rows[] = {{1, 16}, {17, 32}, {512, 512}, {513, 1024}, {1025, 1536}, {1537, 2048}};
    for (const auto& r : rows) {
        tdu_list<rec> l;
        for (int i = 0; i < r.appends; i++)
            *_tdu_list_pre_add(&l) = rec{i, i * 0.5};
        EXPECT_EQ(l.count, r.appends);
        EXPECT_EQ(l.max, r.max) << r.appends << " appends";
        EXPECT_EQ(l.items[r.appends - 1].a, r.appends - 1);
        _tdu_list_resize(&l, 0);
    }
}

TEST(tdu_list, ResizeAndReserve) {
    tdu_list<rec> l;
    for (int i = 0; i < 10; i++)
        *_tdu_list_pre_add(&l) = rec{i, 0};
    // Shrinking cuts the capacity too: max drops from 16 to 4, and the first four elements
    // survive.
    _tdu_list_resize(&l, 4);
    EXPECT_EQ(l.count, 4);
    EXPECT_EQ(l.max, 4);
    EXPECT_EQ(values(l), (std::vector<int32_t>{0, 1, 2, 3}));
    _tdu_list_reserve(&l, 2);
    EXPECT_EQ(l.max, 4);
    _tdu_list_reserve(&l, 40);
    EXPECT_EQ(l.max, 40);
    EXPECT_EQ(l.count, 4);
    _tdu_list_resize(&l, 0);
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.max, 0);
}

TEST(tdu_list, InsertIntoFullListTakesExactlyOnePlace) {
    tdu_list<rec> l;
    _tdu_list_reserve(&l, 3);
    for (int i = 0; i < 3; i++)
        *_tdu_list_pre_add(&l) = rec{i + 1, 0};
    *_tdu_list_pre_insert(&l, 0) = rec{0, 0};
    // An append to the full list would have jumped to 16.
    EXPECT_EQ(l.max, 4);
    *_tdu_list_pre_insert(&l, 4) = rec{9, 0}; // at the end
    *_tdu_list_pre_insert(&l, 2) = rec{7, 0};
    EXPECT_EQ(values(l), (std::vector<int32_t>{0, 1, 7, 2, 3, 9}));
    EXPECT_EQ(l.max, 6);
    _tdu_list_resize(&l, 0);
}

TEST(tdu_list, ExtendAndPut) {
    tdu_list<rec> l;
    *_tdu_list_pre_extend_and_put(&l, 10) = rec{10, 1.5};
    EXPECT_EQ(l.count, 11);
    EXPECT_EQ(l.max, 11);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(l.items[i].a, 0) << i;
    // Below count: the existing place, nothing else changes.
    *_tdu_list_pre_extend_and_put(&l, 3) = rec{3, 0};
    EXPECT_EQ(l.count, 11);
    EXPECT_EQ(l.items[3].a, 3);
    EXPECT_EQ(l.items[10].a, 10);

    // Within the capacity: places between count and index are cleared even
    // where the storage held older elements.
    tdu_list<int32_t> p;
    for (int i = 0; i < 8; i++)
        *_tdu_list_pre_add(&p) = -1;
    // Lowering count by hand leaves -1 in places 2 to 7, so the zeros expected at 2 to 5 prove the
    // clearing.
    p.count = 2;
    *_tdu_list_pre_extend_and_put(&p, 6) = 6;
    EXPECT_EQ(p.max, 16);
    EXPECT_EQ(std::vector<int32_t>(p.items, p.items + p.count),
              (std::vector<int32_t>{-1, -1, 0, 0, 0, 0, 6}));
    _tdu_list_resize(&l, 0);
    _tdu_list_resize(&p, 0);
}

TEST(tdu_listDeathTest, MisuseStops) {
    tdu_list<rec> l;
    EXPECT_DEATH(_tdu_list_resize(&l, -1),
                 "FATAL ERROR: main error -1030: illegal argument \\[invalid negative count\\]");
    // The list is empty, so 0 is the only index an insert accepts.
    EXPECT_DEATH(_tdu_list_pre_insert(&l, 1), "index >= 0 && index <= l->count");
    EXPECT_DEATH(_tdu_list_pre_extend_and_put(&l, -1), "index >= 0");
}

} // namespace
