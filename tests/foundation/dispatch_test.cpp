/*
 * Drives serial queues, the global pool, delayed items and the main-thread queue by posting
 * lambdas that write to locals of the test, then checking those locals. Because the lambdas
 * capture stack variables by reference, a test has to know that its items have finished before it
 * returns: it polls with wait_for, blocks in dispatch_sync, or runs the main loop with
 * dispatch_main_run_until. Main-queue items need that last way, since they run on the thread that
 * called dispatch_main_init. Misuse that ends the process is checked in child processes through
 * gtest death tests.
 */
#include "foundation/dispatch.hpp"

#include "support/dispatch_wait.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

using namespace dispatch_test;

namespace {

TEST(dispatch_queue, SerialItemsRunInOrderOnTheQueuesNamedThread) {
    auto q = dispatch_queue_create("AVRecorder file write");
    EXPECT_STREQ(dispatch_queue_get_label(q.get()), "AVRecorder file write");
    EXPECT_TRUE(c3_is_class(q.get(), &dispatch_queue_class));
    EXPECT_FALSE(dispatch_queue_is_current(q.get()));

    // A plain vector is enough here. Only the queue's one thread pushes to it, and the test reads
    // it after seeing done reach 100. Each item raises the atomic done last, so its push is
    // visible by then.
    std::vector<int> order;
    std::atomic<int> done{0};
    std::string os_name;
    bool current = false;
    for (int i = 0; i < 100; i++) {
        // i is captured by value because the loop changes it while items wait; the rest is
        // captured by reference and outlives the wait below.
        dispatch_async(q.get(), [&, i] {
            order.push_back(i);
            if (i == 0) {
                os_name = thread_os_name();
                current = dispatch_queue_is_current(q.get());
            }
            done++;
        });
    }
    ASSERT_TRUE(wait_for([&] { return done == 100; }));
    // "AVRecorder" is 10 characters, the space makes 11 and "file" makes 15. Linux thread names
    // hold 16 bytes with the terminator, so " write" is dropped.
    EXPECT_EQ(os_name, "AVRecorder file") << "the OS name is the label cut to 15 characters";
    EXPECT_TRUE(current);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(order[i], i);
}

TEST(dispatch_queue, ReleasedWithPendingItemsRunsThemThenEndsItsThread) {
    auto q = dispatch_queue_create("release pending");
    std::latch gate(1);
    std::atomic<int> ran{0};
    std::atomic<pid_t> tid{0};
    // The first item blocks the queue on the gate, so the fifty counting items behind it are still
    // pending when the reference count is read and the handle is dropped.
    dispatch_async(q.get(), [&] {
        tid = gettid();
        gate.wait();
    });
    for (int i = 0; i < 50; i++)
        dispatch_async(q.get(), [&] { ran++; });
    EXPECT_GT(q->ref_count.load(), 1) << "every pending item holds a reference";
    q.reset(); // the owner lets go while items are pending
    gate.count_down();
    ASSERT_TRUE(wait_for([&] { return ran == 50; }));
    // tid is already set here: the item that stores it runs before the fifty that were counted.
    ASSERT_TRUE(wait_for([&] { return !thread_alive(tid); }))
        << "the queue's thread ends after its last item";
}

TEST(dispatch_queue, ReleasingAnIdleQueueEndsItsThread) {
    auto q = dispatch_queue_create("idle");
    pid_t tid = 0;
    dispatch_sync(q.get(), [&] { tid = gettid(); });
    // The item lets go of its reference right after dispatch_sync returns.
    EXPECT_TRUE(wait_for([&] { return q->ref_count.load() == 1; }));
    // Now only q holds the queue, and its thread still exists. An idle queue keeps its thread
    // until the last reference goes, which is what the reset below does.
    EXPECT_TRUE(thread_alive(tid));
    q.reset();
    EXPECT_TRUE(wait_for([&] { return !thread_alive(tid); }));
}

TEST(dispatch_queue, SyncReturnsAfterFnAndAfterItemsPostedBeforeIt) {
    auto q = dispatch_queue_create("sync");
    std::latch gate(1);
    std::vector<int> order;
    // Holds the queue so that the ten items after it can't finish before dispatch_sync is called,
    // unless the opener thread gets there first. Either way the order must come out the same.
    dispatch_async(q.get(), [&] { gate.wait(); });
    for (int i = 0; i < 10; i++)
        dispatch_async(q.get(), [&order, i] { order.push_back(i); });
    // A second thread opens the gate, because this one may already be blocked in dispatch_sync,
    // waiting behind the item that waits for the gate.
    std::thread opener([&] { gate.count_down(); });
    bool on_queue = false;
    dispatch_sync(q.get(), [&] {
        // Items 0 to 9 were posted earlier, so 10 must land last. Eleven entries with order[i]
        // equal to i show both that the earlier items ran and that fn had ended on return.
        order.push_back(10);
        on_queue = dispatch_queue_is_current(q.get());
    });
    opener.join();
    ASSERT_EQ(order.size(), 11u);
    for (int i = 0; i <= 10; i++)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(on_queue);

    int value = 0;
    // A lambda without captures converts to a plain function pointer, so the address of value
    // travels as the context argument. A plain int will do, since the call returns after the
    // function has run.
    dispatch_sync_f(q.get(), &value, [](void* p) { *static_cast<int*>(p) = 7; });
    EXPECT_EQ(value, 7);
}

TEST(dispatch_queue, AsyncFPassesTheContext) {
    auto q = dispatch_queue_create("async_f");
    std::atomic<int> value{0};
    dispatch_async_f(q.get(), &value, [](void* p) { static_cast<std::atomic<int>*>(p)->store(3); });
    EXPECT_TRUE(wait_for([&] { return value == 3; }));
}

TEST(dispatch_queue, AfterRunsOnTheQueueNoSoonerThanTheDelay) {
    // With a manual clock the due time can be checked to the nanosecond. It is declared before q
    // and so is destroyed after it.
    tdu_manual_clock clock;
    auto q = dispatch_queue_create("after");
    std::atomic<int64_t> ran_at{0};
    std::atomic<bool> on_queue{false};
    int64_t posted_at = tdu_clock_now(&clock);
    dispatch_after(
        q.get(), 30 * NSEC_PER_MSEC,
        [&] {
            on_queue = dispatch_queue_is_current(q.get());
            ran_at = tdu_clock_now(&clock);
        },
        &clock);
    // Stops one nanosecond short of the delay. The empty dispatch_sync then flushes the queue: an
    // item posted too early would have run before it returned, so a ran_at of 0 means the item was
    // not yet due.
    tdu_manual_clock_advance(&clock, 30 * NSEC_PER_MSEC - 1);
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(ran_at, 0);
    // The last nanosecond makes the item due. The clock does not move again before the item reads
    // it, so the difference is exactly 30 ms and not merely at least that.
    tdu_manual_clock_advance(&clock, 1);
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(ran_at - posted_at, 30 * NSEC_PER_MSEC);
    EXPECT_TRUE(on_queue);
}

TEST(dispatch_queue, AfterOnTheMonotonicClock) {
    auto q = dispatch_queue_create("after monotonic");
    std::atomic<int64_t> ran_at{0};
    // The null clock is read both here and in the item, so the two times can be compared. Only a
    // lower bound is checked, as a real clock lets the item run late.
    int64_t posted_at = tdu_clock_now(nullptr);
    dispatch_after(q.get(), 5 * NSEC_PER_MSEC, [&] { ran_at = tdu_clock_now(nullptr); });
    ASSERT_TRUE(wait_for([&] { return ran_at != 0; }));
    EXPECT_GE(ran_at - posted_at, 5 * NSEC_PER_MSEC);
}

TEST(dispatch_queue, AfterKeepsAReleasedQueueAlive) {
    tdu_manual_clock clock;
    auto q = dispatch_queue_create("after release");
    std::atomic<bool> ran{false};
    dispatch_after(
        q.get(), 10 * NSEC_PER_MSEC, [&] { ran = true; }, &clock);
    // Drops the test's reference before the item is due, so the pending item has to keep the queue
    // alive by itself.
    q.reset();
    tdu_manual_clock_advance(&clock, 10 * NSEC_PER_MSEC);
    EXPECT_TRUE(wait_for([&] { return ran.load(); }));
}

TEST(dispatch_queue, GlobalQueueRunsItemsAtTheSameTime) {
    dispatch_queue* g = dispatch_get_global_queue();
    EXPECT_EQ(g, dispatch_get_global_queue());
    // Four items that each wait for all four: only a pool lets them finish.
    std::latch all(4);
    std::atomic<int> done{0};
    std::atomic<int> current{0};
    for (int i = 0; i < 4; i++) {
        dispatch_async(g, [&] {
            // Counted before done is raised, so current has its final value once done reaches 4.
            if (dispatch_queue_is_current(g)) current++;
            all.arrive_and_wait();
            done++;
        });
    }
    ASSERT_TRUE(wait_for([&] { return done == 4; }));
    EXPECT_EQ(current, 4);
    int value = 0;
    dispatch_sync(g, [&] { value = 1; });
    EXPECT_EQ(value, 1);
    // Posting to the pool does not make this thread part of it; the check is about the calling
    // thread.
    EXPECT_FALSE(dispatch_queue_is_current(g));
}

TEST(dispatch_main, ItemsFromOtherThreadsRunOnTheMainThreadInOrder) {
    dispatch_main_init();
    dispatch_main_init(); // a second call from the main thread does nothing
    dispatch_queue* mq = dispatch_get_main_queue();
    EXPECT_TRUE(dispatch_is_main_thread());
    EXPECT_TRUE(dispatch_queue_is_current(mq));

    pthread_t main_thread = pthread_self();
    // Needs no lock: the items push on the main thread, inside dispatch_main_run_until, and the
    // condition and the later checks read it on that same thread.
    std::vector<int> order;
    std::atomic<int> off_main{0};
    std::thread poster([&] {
        EXPECT_FALSE(dispatch_is_main_thread());
        for (int i = 0; i < 20; i++) {
            dispatch_async(mq, [&, i] {
                if (!pthread_equal(pthread_self(), main_thread)) off_main++;
                order.push_back(i);
            });
        }
        // dispatch_sync from another thread while the main thread runs its loop.
        dispatch_sync(mq, [&] { order.push_back(20); });
    });
    // The loop has to run before the join. The poster is blocked in dispatch_sync until the main
    // thread runs its item, so joining first would leave both threads waiting for each other.
    EXPECT_TRUE(dispatch_main_run_until([&] { return order.size() == 21; }, kLimitNs));
    poster.join();
    EXPECT_EQ(off_main, 0);
    for (int i = 0; i <= 20; i++)
        EXPECT_EQ(order[i], i);
}

TEST(dispatch_main, RunUntilGivesUpAtItsTimeOut) {
    dispatch_main_init();
    // A condition that stays false ends the loop at the limit with false. With a limit of 0 a
    // condition that already holds still gives true, so it is tested before giving up.
    EXPECT_FALSE(dispatch_main_run_until([] { return false; }, 20 * NSEC_PER_MSEC));
    EXPECT_TRUE(dispatch_main_run_until([] { return true; }, 0));
}

TEST(dispatch_main, AfterOnTheMainQueue) {
    dispatch_main_init();
    tdu_manual_clock clock;
    // A plain bool is enough, since the item runs on this thread while it is inside
    // dispatch_main_run_until.
    bool ran = false;
    dispatch_after(
        dispatch_get_main_queue(), 5 * NSEC_PER_MSEC, [&] { ran = dispatch_is_main_thread(); }, &clock);
    tdu_manual_clock_advance(&clock, 5 * NSEC_PER_MSEC);
    EXPECT_TRUE(dispatch_main_run_until([&] { return ran; }, kLimitNs));
}

// A test program gives the main thread back after each test, so that the
// next test starts as in a process of its own: the next dispatch_main_init
// may come from another thread, and items left waiting are dropped unrun.
TEST(dispatch_main, FiniGivesTheMainThreadBack) {
    dispatch_main_init();
    bool stale_ran = false;
    // No loop runs between this post and dispatch_main_fini, so the item is still waiting when the
    // main thread is given back. stale_ran must then stay false through both later installs.
    dispatch_async(dispatch_get_main_queue(), [&] { stale_ran = true; });
    dispatch_main_fini();
    EXPECT_FALSE(dispatch_is_main_thread());
    dispatch_main_fini(); // nothing installed: nothing to do
    // This thread becomes the main thread for a while. It gives the role back before it ends, so
    // that the test's own thread can take it again after the join.
    std::thread other([&] {
        dispatch_main_init();
        bool ran = false;
        dispatch_async(dispatch_get_main_queue(), [&] { ran = dispatch_is_main_thread(); });
        EXPECT_TRUE(dispatch_main_run_until([&] { return ran; }, kLimitNs));
        dispatch_main_fini();
    });
    other.join();
    EXPECT_FALSE(stale_ran);
    dispatch_main_init();
    EXPECT_TRUE(dispatch_is_main_thread());
    EXPECT_TRUE(dispatch_main_run_until([] { return true; }, 0));
    EXPECT_FALSE(stale_ran);
}

// A loop plugged in by the application stands for the built-in one.
struct recording_loop : dispatch_main_loop {
    std::mutex m;
    std::vector<std::function<void()>> posted;
    // Stores the item without running it; whoever owns the loop calls it later. The lock is needed
    // because posts come from other threads.
    void post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(m);
        posted.push_back(std::move(fn));
    }
};

TEST(dispatch_mainDeathTest, MisuseIsAnAssertion) {
    // In this style gtest starts the test program anew for each child, so threads and a main loop
    // left by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case runs in a fresh process, where no loop is installed yet.
    EXPECT_DEATH(dispatch_async(dispatch_get_main_queue(), [] {}), "main loop installed");
    EXPECT_DEATH(
        {
            static recording_loop loop;
            dispatch_main_set_loop(&loop);
            dispatch_main_init();
        },
        "one main loop per process");
    // The queue has one thread, and it would wait for an item that only it can run. The assertion
    // turns that deadlock into a message.
    EXPECT_DEATH(
        {
            auto q = dispatch_queue_create("self sync");
            dispatch_sync(q.get(), [&] { dispatch_sync(q.get(), [] {}); });
        },
        "dispatch_sync not called on its own queue");
    EXPECT_DEATH(
        {
            dispatch_main_init();
            dispatch_sync(dispatch_get_main_queue(), [] {});
        },
        "dispatch_sync not called on its own queue");
    // dispatch_main_init is not called in this child, so the new thread is not the main thread
    // when it tries to run the loop.
    EXPECT_DEATH(
        {
            std::thread t([] { dispatch_main_run_until([] { return true; }, 0); });
            t.join();
        },
        "on the main thread");
    EXPECT_DEATH(
        {
            dispatch_main_init();
            std::thread t([] { dispatch_main_fini(); });
            t.join();
        },
        "dispatch_main_fini on the main thread");
}

// The posting thread is joined before posted is read, so the item must by then have been stored
// and not run. Calling it by hand brings ran to 1. Exit code 2 means that the loop did not receive
// exactly one item, 3 that the item did not run or that this thread does not count as the main
// one.
TEST(dispatch_mainDeathTest, PluggedLoopReceivesMainQueueItems) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process of its own, where the loop may still be chosen; the
    // child reports success by its exit code.
    EXPECT_EXIT(
        {
            static recording_loop loop;
            dispatch_main_set_loop(&loop);
            int ran = 0;
            std::thread([&] { dispatch_async(dispatch_get_main_queue(), [&] { ran++; }); }).join();
            if (loop.posted.size() != 1) _exit(2);
            loop.posted[0]();
            _exit(ran == 1 && dispatch_is_main_thread() ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

TEST(dispatch_rules, AssertQueuePassesOnItsQueue) {
    auto q = dispatch_queue_create("owner");
    bool ran = false;
    // ran is set after the assertion, so a true value shows that the assertion returned.
    dispatch_sync(q.get(), [&] {
        dispatch_assert_queue(q.get());
        ran = true;
    });
    EXPECT_TRUE(ran);
    dispatch_main_init();
    dispatch_assert_queue(dispatch_get_main_queue());
}

TEST(dispatch_rules, WaitsRightwardsAndOnUnrankedQueuesPass) {
    dispatch_main_init();
    auto rx = dispatch_queue_create("rx order");
    auto tx = dispatch_queue_create("tx order");
    auto plain = dispatch_queue_create("unranked");
    dispatch_queue_set_wait_rank(rx.get(), DISPATCH_WAIT_RANK_RX);
    dispatch_queue_set_wait_rank(tx.get(), DISPATCH_WAIT_RANK_TX);
    // Needs no atomic: each nested dispatch_sync blocks its caller until the inner item ends, so
    // the two increments can't overlap.
    int steps = 0;
    // main -> rx -> tx, and an unranked queue either way.
    dispatch_sync(rx.get(), [&] {
        dispatch_sync(tx.get(), [&] { steps++; });
        dispatch_sync(plain.get(), [&] { dispatch_sync(tx.get(), [&] { steps++; }); });
    });
    EXPECT_EQ(steps, 2);
}

TEST(dispatch_rules, SyncMainRunsInlineOnTheMainThread) {
    dispatch_main_init();
    int ran = 0;
    // No loop is running here, so ran can only be set on return if the function was called
    // directly.
    dispatch_sync_main([&] { ran = dispatch_is_main_thread() ? 1 : -1; });
    EXPECT_EQ(ran, 1) << "no deadlock and no wait on the main thread";
    std::atomic<int> from_other{0};
    // Off the main thread the call has to wait for the main loop, so the loop runs below before
    // the join.
    std::thread t([&] { dispatch_sync_main([&] { from_other = dispatch_is_main_thread() ? 1 : -1; }); });
    EXPECT_TRUE(dispatch_main_run_until([&] { return from_other != 0; }, kLimitNs));
    t.join();
    EXPECT_EQ(from_other, 1);
}

TEST(dispatch_rulesDeathTest, WrongQueueAndLeftwardWaitsAreAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto q = dispatch_queue_create("owner queue");
            dispatch_assert_queue(q.get());
        },
        "called on queue \"owner queue\"");
    // rx waiting for main could close a circle with main waiting for rx.
    EXPECT_DEATH(
        {
            dispatch_main_init();
            auto rx = dispatch_queue_create("rx_queue");
            dispatch_queue_set_wait_rank(rx.get(), DISPATCH_WAIT_RANK_RX);
            dispatch_async(rx.get(), [] { dispatch_sync(dispatch_get_main_queue(), [] {}); });
            dispatch_main_run_until([] { return false; }, 10 * NSEC_PER_SEC);
        },
        "dispatch_sync from \"rx_queue\" \\(rx\\) waits for \"main\" \\(main\\)");
    // Equal ranks are refused too. If a could wait for b, then b could wait for a by the same
    // rule, and the two could block each other.
    EXPECT_DEATH(
        {
            auto a = dispatch_queue_create("encoder a");
            auto b = dispatch_queue_create("encoder b");
            dispatch_queue_set_wait_rank(a.get(), DISPATCH_WAIT_RANK_ENCODER);
            dispatch_queue_set_wait_rank(b.get(), DISPATCH_WAIT_RANK_ENCODER);
            dispatch_sync(a.get(), [&] { dispatch_sync(b.get(), [] {}); });
        },
        "queues wait only rightwards");
}

} // namespace
