/*
 * Checks the live object counts of the c3 classes and the stop and restart of the runtime's
 * service threads. The second test relies on the counts of the first: after a stop they show that
 * no queue or source is left over. Counts that other code may already have raised are compared
 * with a value taken beforehand.
 */
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include "support/dispatch_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace dispatch_test;

namespace {

// A class of this test's own, so its count can be compared with fixed numbers.
const c3_class runtime_test_class = {"runtime_test", &c3_obj_class};

// The object is counted under the class that the constructor stores in clazz.
struct runtime_test_obj : c3_obj {
    runtime_test_obj() { clazz = &runtime_test_class; }
};

TEST(c3_obj_live, CountsObjectsOfTheirExactClass) {
    int64_t strings = c3_obj_live_count(&c3_string_class);
    int64_t total = c3_obj_live_total();
    {
        auto a = c3_string_create("a");
        // adopt takes over the reference that new created, so the end of the block destroys the
        // object and its count returns to 0.
        auto o = c3_ref<runtime_test_obj>::adopt(new runtime_test_obj());
        EXPECT_EQ(c3_obj_live_count(&c3_string_class), strings + 1);
        EXPECT_EQ(c3_obj_live_count(&runtime_test_class), 1);
        EXPECT_EQ(c3_obj_live_total(), total + 2);
        int64_t seen = 0;
        // The lambda captures nothing; the result travels through ctx.
        c3_obj_live_each(
            [](const c3_class* cls, int64_t n, void* ctx) {
                if (cls == &runtime_test_class) *static_cast<int64_t*>(ctx) = n;
            },
            &seen);
        EXPECT_EQ(seen, 1);
    }
    EXPECT_EQ(c3_obj_live_count(&c3_string_class), strings);
    EXPECT_EQ(c3_obj_live_count(&runtime_test_class), 0);
    EXPECT_EQ(c3_obj_live_total(), total);
}

TEST(tdu_runtime, StopEndsEveryServiceThreadAndAUseStartsItAgain) {
    dispatch_main_init();
    // Taken after dispatch_main_init, so that the main queue is part of the baseline.
    int64_t queues_before = c3_obj_live_count(&dispatch_queue_class); // the main queue stays
    tdu_runtime_start();
    EXPECT_GT(tdu_thread_live_count(), 0);
    std::atomic<int> ran{0};
    {
        auto q = dispatch_queue_create("runtime test");
        auto t = dispatch_source_create_timer(q.get());
        dispatch_source_set_event_handler(t.get(), [&] { ran++; });
        dispatch_source_set_timer(t.get(), 0, NSEC_PER_MSEC, 0);
        dispatch_resume(t.get());
        ASSERT_TRUE(wait_for([&] { return ran > 0; }));
        // The timer repeats each millisecond, so it has to be cancelled, and the cancel finished,
        // before its queue and handler go away.
        ASSERT_TRUE(cancel_and_wait(t.get()));
        dispatch_async(dispatch_get_global_queue(), [&] { ran++; });
        dispatch_sync(dispatch_get_global_queue(), [] {});
    }
    // An item left on the main queue is dropped unrun with what it holds.
    dispatch_async(dispatch_get_main_queue(), [s = c3_string_create("left")] { FAIL(); });
    // Nothing has run the main queue since the item was added, so it is still waiting when the
    // stop comes.
    EXPECT_TRUE(tdu_runtime_stop());
    EXPECT_EQ(tdu_thread_live_count(), 0);
    EXPECT_EQ(c3_obj_live_count(&dispatch_queue_class), queues_before);
    EXPECT_EQ(c3_obj_live_count(&dispatch_source_class), 0);

    // Used again, the services start again.
    dispatch_main_init();
    std::atomic<bool> again{false};
    dispatch_async(dispatch_get_global_queue(), [&] { again = true; });
    EXPECT_TRUE(wait_for([&] { return again.load(); }));
    bool on_main = false;
    dispatch_async(dispatch_get_main_queue(), [&] { on_main = true; });
    // Work on the main queue needs this thread to run it, which the call does until the condition
    // holds.
    EXPECT_TRUE(dispatch_main_run_until([&] { return on_main; }, kLimitNs));
}

} // namespace
