/*
 * Checks a growable array of reference-counted object pointers, both through its functions and
 * through its raw fields items, count and max. Ownership is observed from two sides: ref_count for
 * objects the test still shares, and a destruction counter for objects the list alone holds.
 * Entries may be null, and indexes outside the list are ignored or read as null. Appends and
 * inserts grow the storage with room to spare, while a put past the capacity extends it exactly.
 */
#include "foundation/c3_obj_list.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// An object that counts its destructions and carries a value to sort by.
struct counted : c3_obj {
    int value;
    // Not owned. The destructor writes through it, so the counter is declared before the objects
    // and lists that lead to it.
    int* destroyed;
    counted(int v, int* d) : value(v), destroyed(d) {}
    ~counted() override { ++*destroyed; }
};

// The new object starts with one reference, which adopt takes over without adding another.
c3_ref<counted> make(int value, int* destroyed) {
    return c3_ref<counted>::adopt(new counted(value, destroyed));
}

// A list holding one new object per value, the list holding their only references.
c3_ref<c3_obj_list> filled(const std::vector<int>& values, int* destroyed) {
    auto list = c3_obj_list_create();
    // The temporary from make() ends with each statement, which leaves just the reference the list
    // took.
    for (int v : values)
        c3_obj_list_add(list.get(), make(v, destroyed).get());
    return list;
}

// A snapshot of bare pointers that takes no references, so ref_count checks are not disturbed. An
// empty list gives an empty vector.
std::vector<c3_obj*> entries(const c3_obj_list* l) {
    return std::vector<c3_obj*>(l->items, l->items + l->count);
}

TEST(c3_obj_list, AppendsGrowByTheCommonRule) {
    struct row {
        int appends;
        int32_t max;
    };
    // The first append makes 16 slots and the capacity doubles up to 1024; the last rows then step
    // by 512, from 1024 to 1536 to 2048. The rows sit on both sides of these limits.
    const row rows[] = {{0, 0},   {1, 16},      {16, 16},     {17, 32},
                        {33, 64}, {1024, 1024}, {1025, 1536}, {1537, 2048}};
    int destroyed = 0;
    auto obj = make(0, &destroyed);
    for (const auto& r : rows) {
        auto list = c3_obj_list_create();
        for (int i = 0; i < r.appends; i++)
            c3_obj_list_add(list.get(), obj.get());
        EXPECT_EQ(list->count, r.appends);
        EXPECT_EQ(list->max, r.max) << r.appends << " appends";
        // The same object fills every slot, and each slot holds its own reference: 17 appends give
        // 18.
        EXPECT_EQ(obj->ref_count.load(), 1 + r.appends);
    }
    EXPECT_EQ(obj->ref_count.load(), 1);
    EXPECT_EQ(destroyed, 0);
}

TEST(c3_obj_list, CreatorsAndClass) {
    auto empty = c3_obj_list_create();
    EXPECT_TRUE(c3_is_class(empty.get(), &c3_obj_class));
    EXPECT_EQ(empty->items, nullptr);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->max, 0);

    // Reserves storage only; the list is still empty.
    auto five = c3_obj_list_create_n(5);
    EXPECT_EQ(five->count, 0);
    EXPECT_EQ(five->max, 5);
    EXPECT_NE(five->items, nullptr);

    int destroyed = 0;
    auto a = make(1, &destroyed), b = make(2, &destroyed);
    auto src = c3_obj_list_create();
    c3_obj_list_add(src.get(), a.get());
    // A null in the middle has to keep its place in the copy.
    c3_obj_list_add(src.get(), nullptr);
    c3_obj_list_add(src.get(), b.get());
    auto copy = c3_obj_list_create_copy(src.get());
    EXPECT_EQ(entries(copy.get()), (std::vector<c3_obj*>{a.get(), nullptr, b.get()}));
    // The copy fits its three entries exactly, although the source grew to 16 slots by appending.
    EXPECT_EQ(copy->max, 3);
    // The references are the test's, the source's and the copy's.
    EXPECT_EQ(a->ref_count.load(), 3);
    src.reset();
    copy.reset();
    EXPECT_EQ(a->ref_count.load(), 1);
    EXPECT_EQ(b->ref_count.load(), 1);
}

TEST(c3_obj_list, PutExtendsExactlyAndReplaces) {
    int destroyed = 0;
    auto list = c3_obj_list_create();
    {
        auto obj = make(1, &destroyed);
        // Index 10 on an empty list needs 11 slots and gets exactly 11, not the 16 an append would
        // make. The skipped slots 0 to 9 become null.
        c3_obj_list_put(list.get(), 10, obj.get());
        EXPECT_EQ(list->count, 11);
        EXPECT_EQ(list->max, 11);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(list->items[i], nullptr) << i;
        EXPECT_EQ(list->items[10], obj.get());
    }
    // The list holds the only reference now; putting the same object again
    // must not destroy it.
    c3_obj* held = list->items[10];
    c3_obj_list_put(list.get(), 10, held);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(held->ref_count.load(), 1);

    // Replacing releases the old entry.
    c3_obj_list_put(list.get(), 10, make(2, &destroyed).get());
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(static_cast<counted*>(list->items[10])->value, 2);
    // Read again because the earlier pointer names the object just destroyed.
    held = list->items[10];

    // Within the capacity a put beyond count does not reallocate.
    auto roomy = c3_obj_list_create_n(16);
    c3_obj_list_put(roomy.get(), 5, held);
    EXPECT_EQ(roomy->count, 6);
    EXPECT_EQ(roomy->max, 16);

    // A negative index does nothing.
    c3_obj_list_put(list.get(), -1, held);
    EXPECT_EQ(list->count, 11);
    // Valid indexes are 0 to 10 here; one step outside on either side reads as null.
    EXPECT_EQ(c3_obj_list_get(list.get(), -1), nullptr);
    EXPECT_EQ(c3_obj_list_get(list.get(), 11), nullptr);
}

TEST(c3_obj_list, InsertRemoveReleaseAt) {
    int destroyed = 0;
    // Keeps one reference to each object for the whole test, so removals lower ref_count but
    // destroy nothing.
    std::vector<c3_ref<counted>> objs;
    for (int i = 0; i < 4; i++)
        objs.push_back(make(i, &destroyed));
    auto* a = objs[0].get();
    auto* b = objs[1].get();
    auto* c = objs[2].get();
    auto* d = objs[3].get();

    auto list = c3_obj_list_create();
    c3_obj_list_add(list.get(), a);
    c3_obj_list_add(list.get(), c);
    // The list goes from a, c to a, b, c and then, with d put in front, to d, a, b, c.
    c3_obj_list_insert(list.get(), 1, b);
    c3_obj_list_insert(list.get(), 0, d);
    EXPECT_EQ(entries(list.get()), (std::vector<c3_obj*>{d, a, b, c}));
    // At or beyond count an insert is a put.
    c3_obj_list_insert(list.get(), 5, a);
    EXPECT_EQ(entries(list.get()), (std::vector<c3_obj*>{d, a, b, c, nullptr, a}));
    c3_obj_list_insert(list.get(), -1, a);
    EXPECT_EQ(list->count, 6);
    // One reference in objs and one each for indexes 1 and 5; the insert at -1 took none.
    EXPECT_EQ(a->ref_count.load(), 3);

    // Empties the slot but keeps it, so later entries do not move. Removing, below, closes the
    // gap.
    c3_obj_list_release_at(list.get(), 5);
    EXPECT_EQ(list->count, 6);
    EXPECT_EQ(list->items[5], nullptr);
    EXPECT_EQ(a->ref_count.load(), 2);
    c3_obj_list_release_at(list.get(), 6); // outside: nothing

    c3_obj_list_remove(list.get(), 5); // the last entry: count only
    EXPECT_EQ(entries(list.get()), (std::vector<c3_obj*>{d, a, b, c, nullptr}));
    c3_obj_list_remove(list.get(), 1);
    EXPECT_EQ(entries(list.get()), (std::vector<c3_obj*>{d, b, c, nullptr}));
    EXPECT_EQ(a->ref_count.load(), 1);
    c3_obj_list_remove(list.get(), -1);
    // With four entries left, 4 is the first index outside the list.
    c3_obj_list_remove(list.get(), 4);
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(destroyed, 0);
}

TEST(c3_obj_list, InsertIntoFullListGrowsByTheRule) {
    int destroyed = 0;
    auto obj = make(0, &destroyed);
    // The storage is full after three entries, so the insert must grow it: 3 doubles to 6, without
    // jumping to the 16 of a list that starts with no storage.
    auto list = c3_obj_list_create_n(3);
    for (int i = 0; i < 3; i++)
        c3_obj_list_add(list.get(), obj.get());
    c3_obj_list_insert(list.get(), 0, nullptr);
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(list->max, 6);
    EXPECT_EQ(list->items[0], nullptr);
}

TEST(c3_obj_list, IndexOfFindsTheFirstEqualPointer) {
    int destroyed = 0;
    auto a = make(1, &destroyed), b = make(2, &destroyed), absent = make(3, &destroyed);
    auto list = c3_obj_list_create();
    for (c3_obj* o :
         {static_cast<c3_obj*>(a.get()), static_cast<c3_obj*>(b.get()), static_cast<c3_obj*>(a.get())})
        c3_obj_list_add(list.get(), o);
    // The pointer is stored at 0 and 2; the search runs from the front.
    EXPECT_EQ(c3_obj_list_index_of(list.get(), a.get()), 0);
    EXPECT_EQ(c3_obj_list_index_of(list.get(), b.get()), 1);
    EXPECT_EQ(c3_obj_list_index_of(list.get(), absent.get()), -1);
}

TEST(c3_obj_list, ClearAndDestroyReleaseEveryEntry) {
    for (bool keep_storage : {true, false}) {
        int destroyed = 0;
        auto list = filled(std::vector<int>(20, 0), &destroyed);
        c3_obj_list_clear(list.get(), keep_storage);
        EXPECT_EQ(destroyed, 20);
        EXPECT_EQ(list->count, 0);
        // Twenty appends had grown the storage to 32 slots. Keeping it leaves that capacity for
        // reuse, otherwise both capacity and pointer return to the state of a new list.
        EXPECT_EQ(list->max, keep_storage ? 32 : 0);
        EXPECT_EQ(list->items == nullptr, !keep_storage);
        if (keep_storage) {
            // The kept slots are nulled too, so no pointer to a destroyed object stays behind.
            for (int i = 0; i < 20; i++)
                EXPECT_EQ(list->items[i], nullptr);
        }
    }
    int destroyed = 0;
    {
        auto list = filled({0, 1, 2, 3, 4}, &destroyed);
        // Destroying the list has to pass over a null entry: five destructions for six entries.
        c3_obj_list_add(list.get(), nullptr);
    }
    EXPECT_EQ(destroyed, 5);
}

TEST(c3_obj_list, SortPassesContextAndObjects) {
    int destroyed = 0;
    auto list = filled({5, 3, 9, 1, 7, 3}, &destroyed);
    // The second round sorts the list the first one left ascending, with the same comparator and
    // only the context changed.
    for (int direction : {1, -1}) {
        c3_obj_list_sort(list.get(), &direction, [](void* ctx, c3_obj* a, c3_obj* b) {
            int d = *static_cast<int*>(ctx);
            // A negative result puts a first. For 3 and 5 the difference is -2, so 3 leads;
            // direction -1 turns it into 2 and 5 leads. The values are small, so the subtraction
            // cannot overflow.
            return d * (static_cast<counted*>(a)->value - static_cast<counted*>(b)->value);
        });
        std::vector<int> got;
        for (c3_obj* o : entries(list.get()))
            got.push_back(static_cast<counted*>(o)->value);
        EXPECT_EQ(got, direction > 0 ? (std::vector<int>{1, 3, 3, 5, 7, 9})
                                     : (std::vector<int>{9, 7, 5, 3, 3, 1}));
    }
    // Sorting only moves the pointers around; no object loses its last reference.
    EXPECT_EQ(destroyed, 0);
}

TEST(c3_obj_listDeathTest, NegativeCapacityIsFatal) {
    // The expected text is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(c3_obj_list_create_n(-1),
                 "FATAL ERROR: main error -1030: illegal argument \\[invalid negative count\\]");
}

} // namespace
