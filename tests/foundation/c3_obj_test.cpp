/*
 * Checks the counted object base c3_obj, the smart reference c3_ref, and the string and array
 * objects built on them. Two small test classes form an inheritance chain whose destructors append
 * to the vector behind g_log, so a test reads that log to see when, in what order and how often an
 * object was destroyed. A test that creates such an object first points g_log at a live vector of
 * its own. The death tests run the failing call in a child process and match the text it prints.
 */
#include "foundation/c3_obj.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const c3_class base_class = {"test_base", &c3_obj_class};
const c3_class leaf_class = {"test_leaf", &base_class};

// Not owned and not locked. The destructor pushes from whichever thread drops the last reference,
// so the threaded test reads the log only while its workers are joined.
std::vector<std::string>* g_log;

struct test_base : c3_obj {
    // Base constructors run first, so a test_leaf carries base_class until its own constructor
    // overwrites it with leaf_class.
    test_base() { clazz = &base_class; }
    ~test_base() override { g_log->push_back("base"); }
};

struct test_leaf : test_base {
    test_leaf() { clazz = &leaf_class; }
    ~test_leaf() override { g_log->push_back("leaf"); }
};

TEST(c3_obj, NullRetainReleaseDoNothing) {
    c3_obj* none = nullptr;
    EXPECT_EQ(c3_retain(none), nullptr);
    c3_release(none);
}

TEST(c3_obj, NewObjectHasCountOneAndDeallocChainRunsOnceLeafFirst) {
    std::vector<std::string> log;
    g_log = &log;
    auto* o = new test_leaf();
    EXPECT_EQ(o->ref_count.load(), 1);
    EXPECT_TRUE(c3_is_uniquely_referenced(o));
    EXPECT_TRUE(c3_is_class(o, &leaf_class));
    EXPECT_TRUE(c3_is_kind_of(o, &base_class));
    EXPECT_TRUE(c3_is_kind_of(o, &c3_obj_class));
    EXPECT_FALSE(c3_is_class(o, &base_class));
    c3_retain(o);
    EXPECT_FALSE(c3_is_uniquely_referenced(o));
    // The count goes 1, 2, 1, 0: this release must leave the object alive, and the next one
    // destroys it.
    c3_release(o);
    EXPECT_TRUE(log.empty());
    c3_release(o);
    EXPECT_EQ(log, (std::vector<std::string>{"leaf", "base"}));
}

TEST(c3_obj, RetainReleaseFromManyThreadsDeallocsOnce) {
    std::vector<std::string> log;
    g_log = &log;
    auto* o = new test_leaf();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        // The creator's reference stays held, so the count moves between 1 and 9 and cannot reach
        // zero in these loops.
        ts.emplace_back([o] {
            for (int i = 0; i < 100000; i++) {
                c3_retain(o);
                c3_release(o);
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(o->ref_count.load(), 1);
    // Hand the last references to several threads; exactly one runs dealloc.
    for (int i = 0; i < 7; i++)
        c3_retain(o);
    // The count is now 1 + 7 = 8, one reference for each of the eight releasing threads.
    ts.clear();
    for (int t = 0; t < 8; t++)
        ts.emplace_back([o] { c3_release(o); });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(log, (std::vector<std::string>{"leaf", "base"}));
}

TEST(c3_ref, AdoptAndRetainOwnership) {
    std::vector<std::string> log;
    g_log = &log;
    {
        auto r = c3_ref<test_leaf>::adopt(new test_leaf());
        EXPECT_EQ(r->ref_count.load(), 1);
        auto r2 = c3_ref<test_leaf>::retain(r.get());
        EXPECT_EQ(r->ref_count.load(), 2);
        // Converting to the base type shares the object and adds a reference, while the move below
        // hands one over and leaves the count at 3.
        c3_ref<c3_obj> up = r2;
        EXPECT_EQ(r->ref_count.load(), 3);
        c3_ref<test_leaf> moved = std::move(r2);
        EXPECT_FALSE(r2);
        EXPECT_EQ(r->ref_count.load(), 3);
    }
    // Two entries mean one destruction: leaf and base once each.
    EXPECT_EQ(log.size(), 2u);
}

TEST(c3_objDeathTest, RetainOfDeadObjectAndOverReleaseAssert) {
    EXPECT_DEATH(
        {
            auto* o = new c3_obj();
            o->ref_count.store(0);
            c3_retain(o);
        },
        "counter > 0");
    EXPECT_DEATH(
        {
            auto* o = new c3_obj();
            o->ref_count.store(0);
            c3_release(o);
        },
        "counter == 0");
}

TEST(c3_string, Creators) {
    // A size of zero gives a string without a buffer, whereas creating from "" gives a real buffer
    // holding just the terminator.
    auto empty_room = _c3_string_create(0);
    EXPECT_EQ(empty_room->buf, nullptr);
    EXPECT_TRUE(c3_is_class(empty_room.get(), &c3_string_class));

    auto empty = c3_string_create("");
    ASSERT_NE(empty->buf, nullptr);
    EXPECT_STREQ(empty->buf, "");

    auto s = c3_string_create("hello");
    EXPECT_STREQ(s->buf, "hello");

    auto f = c3_string_create_f("%s-%d-%.1f", "a", 42, 1.5);
    EXPECT_STREQ(f->buf, "a-42-1.5");

    // A percent sign inside an argument must not be read as a format.
    auto pct = c3_string_create_f("%s", "100% sure");
    EXPECT_STREQ(pct->buf, "100% sure");
}

TEST(c3_string, NoCopyOwnership) {
    char keep[] = "kept";
    {
        // The buffer is stack memory, so the string must not free it.
        auto s = c3_string_create_no_copy(keep, false);
        EXPECT_EQ(s->buf, keep);
    }
    EXPECT_STREQ(keep, "kept");
    // With ownership the buffer is freed with the string (AddressSanitizer
    // reports a leak or double free if not).
    char* owned = strdup("owned");
    {
        auto s = c3_string_create_no_copy(owned, true);
        EXPECT_EQ(s->buf, owned);
    }
}

TEST(c3_stringDeathTest, NullContentIsFatal) {
    EXPECT_DEATH(
        c3_string_create(nullptr),
        "FATAL ERROR: main error -1030: illegal argument \\[cannot create c3_string with NULL content\\]");
    EXPECT_DEATH(
        c3_string_create_no_copy(nullptr, false),
        "FATAL ERROR: main error -1030: illegal argument \\[cannot create c3_string with NULL content\\]");
}

TEST(c3_array, TypedCreators) {
    struct row {
        c3_ref<c3_array> (*create)(int32_t);
        const c3_class* cls;
        int32_t size;
    };
    const row rows[] = {
        {c3_array_i32_create, &c3_array_i32_class, 4},
        {c3_array_i64_create, &c3_array_i64_class, 8},
        {c3_array_f32_create, &c3_array_f32_class, 4},
        {c3_array_f64_create, &c3_array_f64_class, 8},
    };
    for (const auto& r : rows) {
        auto a = r.create(10);
        EXPECT_TRUE(c3_is_class(a.get(), r.cls)) << r.cls->name;
        EXPECT_TRUE(c3_is_kind_of(a.get(), &c3_array_class));
        EXPECT_EQ(a->elem_size, r.size);
        EXPECT_EQ(a->count, 10);
        // Fills the full payload, 80 bytes for ten 8-byte elements, so a short allocation shows
        // under a memory checker.
        memset(a->data, 0xab, static_cast<size_t>(r.size) * 10);
    }
    auto empty = c3_array_f32_create(0);
    EXPECT_EQ(empty->count, 0);
    EXPECT_NE(empty->data, nullptr);

    auto d = c3_array_f64_create(3);
    d->items<double>()[2] = 2.5;
    EXPECT_EQ(d->items<double>()[2], 2.5);
}

TEST(c3_array, ForeignData) {
    int32_t values[3] = {1, 2, 3};
    auto a = c3_ref<c3_array>::adopt(new c3_array(values, 4, 3));
    EXPECT_EQ(a->items<int32_t>()[1], 2);
}

} // namespace
