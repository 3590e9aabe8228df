/*
 * Exercises serial work queues in three forms (a thread of their own, a wrapped dispatch queue,
 * the main thread), the helpers that forward typed arguments to a dispatch queue, and a file
 * watch. The tests post plain functions with a pointer to a context on the test's stack, and the
 * functions leave their results there. A context therefore has to outlive the items that use it,
 * and its plain fields are read only after an atomic counter or a sync call shows the work is
 * done. Where a test needs a known backlog, a latch blocks the first item while more are queued
 * behind it.
 */
#include "foundation/c3_dq.hpp"

#include "support/dispatch_wait.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dispatch_test;

namespace {

// ---- own-thread queues -------------------------------------------------------
struct producer_log {
    std::vector<int> seen[3]; // written only by the queue's thread
    std::atomic<int> total{0};
};

// One slot per posted item, in a vector sized before the threads start, so the pointers handed to
// the queue stay valid until the items run.
struct producer_item {
    producer_log* log;
    int producer;
    int index;
};

void record_item(void* ctx) {
    auto* it = static_cast<producer_item*>(ctx);
    it->log->seen[it->producer].push_back(it->index);
    // Incremented after the push: a test that sees the final total also sees every vector write
    // made before it.
    it->log->total++;
}

TEST(c3_dq_queue, ThreeProducersTenThousandItemsEach) {
    auto q = _queue_init("c3dq producers");
    ASSERT_TRUE(q);
    EXPECT_TRUE(c3_is_class(q.get(), &c3_dq_queue_class));
    constexpr int n = 10000;
    producer_log log;
    std::vector<producer_item> items(3 * n);
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < n; i++) {
                // Each producer has its own range of n slots, so the threads share none: producer
                // 2, index 5 uses slot 20005.
                producer_item* it = &items[p * n + i];
                *it = {&log, p, i};
                c3_dq_async_f(q.get(), it, record_item);
            }
        });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(wait_for([&] { return log.total == 3 * n; }));
    // The total reaches 30000 inside the last item's function, before the queue is done with that
    // item, so the count is polled instead of read once.
    EXPECT_TRUE(wait_for([&] { return q->ref_count.load() == 1; })) << "the count returns to the owner's";
    for (int p = 0; p < 3; p++) {
        ASSERT_EQ(log.seen[p].size(), static_cast<size_t>(n));
        // Proves order within one producer. How the three producers interleave is left open.
        for (int i = 0; i < n; i++)
            ASSERT_EQ(log.seen[p][i], i) << "producer " << p;
    }
}

struct gate_ctx {
    std::latch gate{1};
    std::atomic<pid_t> tid{0};
    std::atomic<int> ran{0};
};

TEST(c3_dq_queue, ReleasedWithPendingItemsRunsThemAndEndsOnItsThread) {
    auto q = _queue_init("c3dq release");
    gate_ctx g;
    // Occupies the queue's thread until the gate opens, so the hundred items below are still
    // pending when the count is read.
    c3_dq_async_f(q.get(), &g, [](void* p) {
        auto* c = static_cast<gate_ctx*>(p);
        c->tid = gettid();
        c->gate.wait();
    });
    for (int i = 0; i < 100; i++)
        c3_dq_async_f(q.get(), &g, [](void* p) { static_cast<gate_ctx*>(p)->ran++; });
    // One reference of the owner, one for the blocked item and 100 for the counting items.
    EXPECT_EQ(q->ref_count.load(), 102);
    // Must come before the gate opens: the owner lets go while 101 items are pending, and only
    // their references keep the queue alive.
    q.reset();
    g.gate.count_down();
    ASSERT_TRUE(wait_for([&] { return g.ran == 100; }));
    EXPECT_TRUE(wait_for([&] { return g.tid != 0 && !thread_alive(g.tid); }));
}

TEST(c3_dq_queue, ReleasingAnIdleQueueEndsItsThread) {
    auto q = _queue_init("c3dq idle");
    struct ctx_t {
        pid_t tid = 0;
        std::string name;
    } ctx;
    // The sync call returns after the function has run, so the context needs no atomics.
    c3_dq_sync_f(q.get(), &ctx, [](void* p) {
        static_cast<ctx_t*>(p)->tid = gettid();
        static_cast<ctx_t*>(p)->name = thread_os_name();
    });
    pid_t tid = ctx.tid;
    EXPECT_EQ(ctx.name, "c3dq idle");
    // An idle queue keeps its thread; without this check the thread's end could not be put down to
    // the reset.
    ASSERT_TRUE(thread_alive(tid));
    q.reset();
    EXPECT_TRUE(wait_for([&] { return !thread_alive(tid); }));
}

struct order_ctx {
    std::latch gate{1};
    std::vector<int> order;
};

TEST(c3_dq_queue, SyncFromAnotherThreadWaitsForPendingItemsAndFn) {
    // Own thread, wrapped dispatch queue: the same contract.
    auto wrapped_target = dispatch_queue_create("c3dq wrapped");
    c3_ref<c3_dq_queue> queues[] = {_queue_init("c3dq sync"),
                                    c3_dq_wrap_dispatch_queue(wrapped_target.get())};
    for (auto& q : queues) {
        order_ctx c;
        c3_dq_async_f(q.get(), &c, [](void* p) { static_cast<order_ctx*>(p)->gate.wait(); });
        for (int i = 0; i < 10; i++)
            c3_dq_async_f(q.get(), &c, [](void* p) { static_cast<order_ctx*>(p)->order.push_back(0); });
        // The gate is opened from another thread because this one may already be blocked in the
        // sync call, behind the item that waits at the gate.
        std::thread opener([&] { c.gate.count_down(); });
        c3_dq_sync_f(q.get(), &c, [](void* p) { static_cast<order_ctx*>(p)->order.push_back(1); });
        opener.join();
        // Ten zeros and the sync item's 1. A sync that overtook pending items would leave the 1
        // before the end, or return with fewer than 11 entries.
        ASSERT_EQ(c.order.size(), 11u);
        EXPECT_EQ(c.order.back(), 1);
    }
}

TEST(c3_dq_queue, WrappedQueueRunsOnItsDispatchQueueAndReleasesIt) {
    auto target = dispatch_queue_create("c3dq target");
    auto q = c3_dq_wrap_dispatch_queue(target.get());
    // One reference is the test's, the other the wrapper's.
    EXPECT_EQ(target->ref_count.load(), 2);
    struct ctx_t {
        dispatch_queue* target;
        std::atomic<bool> on_target{false};
    } ctx{target.get()};
    c3_dq_sync_f(q.get(), &ctx, [](void* p) {
        auto* c = static_cast<ctx_t*>(p);
        c->on_target = dispatch_queue_is_current(c->target);
    });
    EXPECT_TRUE(ctx.on_target);
    q.reset();
    // The dispatch item lets go of its reference just after the sync returns.
    EXPECT_TRUE(wait_for([&] { return target->ref_count.load() == 1; }));
}

TEST(c3_dq_queue, MainQueueItemsRunOnTheMainThread) {
    dispatch_main_init();
    c3_dq_queue* mq = c3_dq_main_queue();
    EXPECT_EQ(mq, c3_dq_main_queue());
    struct ctx_t {
        std::atomic<int> ran{0};
        std::atomic<int> on_main{0};
    } ctx;
    // Posting from a second thread leaves the main thread free to run the items below.
    std::thread poster([&] {
        for (int i = 0; i < 5; i++) {
            c3_dq_async_f(mq, &ctx, [](void* p) {
                auto* c = static_cast<ctx_t*>(p);
                if (dispatch_is_main_thread()) c->on_main++;
                c->ran++;
            });
        }
        c3_dq_sync_f(mq, &ctx, [](void* p) { static_cast<ctx_t*>(p)->ran++; });
    });
    // Five async items and one sync item make 6. The join comes after this loop, since the poster
    // stays blocked in its sync call until the main thread has run that item.
    EXPECT_TRUE(dispatch_main_run_until([&] { return ctx.ran == 6; }, kLimitNs));
    poster.join();
    // The sync item counts only in ran, hence 5 and not 6.
    EXPECT_EQ(ctx.on_main, 5);
}

TEST(c3_dq_queueDeathTest, SyncOnItsOwnQueueIsAnAssertion) {
    // This style starts the test program anew for the death statement, instead of continuing in a
    // fork of a process that may have had several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The outer sync brings execution onto the queue; the inner one would then wait for the very
    // item it runs in.
    EXPECT_DEATH(
        {
            auto q = _queue_init("c3dq self");
            c3_dq_sync_f(q.get(), q.get(),
                         [](void* p) { c3_dq_sync_f(static_cast<c3_dq_queue*>(p), nullptr, [](void*) {}); });
        },
        "c3_dq_sync_f not called on its own queue");
}

// ---- dispatch helpers --------------------------------------------------------
struct helper_log {
    std::atomic<int> calls{0};
    bool b = false;
    int32_t i = 0;
    int32_t ii[2] = {0, 0};
    int32_t if_i = 0;
    float if_f = 0;
};

TEST(tdu_dispatch, HelpersPassTheirArguments) {
    auto q = dispatch_queue_create("helpers");
    helper_log log;
    tdu_dispatch_async_b(q.get(), &log, true, [](void* c, bool b) {
        static_cast<helper_log*>(c)->b = b;
        static_cast<helper_log*>(c)->calls++;
    });
    tdu_dispatch_async_i(q.get(), &log, -7, [](void* c, int32_t i) {
        static_cast<helper_log*>(c)->i = i;
        static_cast<helper_log*>(c)->calls++;
    });
    // The two ends of the int32_t range, different so that swapped arguments show. The minimum is
    // written as a subtraction because 2147483648 does not fit an int.
    tdu_dispatch_async_ii(q.get(), &log, 2147483647, -2147483647 - 1, [](void* c, int32_t i, int32_t j) {
        auto* l = static_cast<helper_log*>(c);
        l->ii[0] = i;
        l->ii[1] = j;
        l->calls++;
    });
    // Here the function comes before the float argument. 0.25 is exact in binary, so the check
    // below can compare for equality.
    tdu_dispatch_async_if(
        q.get(), &log, 42,
        [](void* c, int32_t i, float f) {
            auto* l = static_cast<helper_log*>(c);
            l->if_i = i;
            l->if_f = f;
            l->calls++;
        },
        0.25f);
    // An empty sync on the serial queue returns after the four items before it, which makes the
    // plain fields readable.
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(log.calls, 4);
    EXPECT_TRUE(log.b);
    EXPECT_EQ(log.i, -7);
    EXPECT_EQ(log.ii[0], 2147483647);
    EXPECT_EQ(log.ii[1], -2147483647 - 1);
    EXPECT_EQ(log.if_i, 42);
    EXPECT_EQ(log.if_f, 0.25f);
}

// ---- file watch --------------------------------------------------------------
struct watch_log {
    std::atomic<int> events{0};
    std::atomic<int> cancels{0};
    // Starts true and is only ever cleared, so a single event off the queue fails the test.
    std::atomic<bool> on_queue{true};
    dispatch_queue* queue = nullptr;
};

TEST(tdu_file_watch, FiresOnCreateAndRenameThenCancelsOnce) {
    temp_folder folder("c3dq_watch_");
    ASSERT_FALSE(folder.path.empty());
    const std::string& dir = folder.path;
    auto q = dispatch_queue_create("file library");
    watch_log log;
    log.queue = q.get();
    tdu_file_watch* w = tdu_file_watch_create(q.get(), dir.c_str(), &log, [](void* c) {
        auto* l = static_cast<watch_log*>(c);
        if (!dispatch_queue_is_current(l->queue)) l->on_queue = false;
        l->events++;
    });
    ASSERT_TRUE(w);
    std::string a = dir + "/a", b = dir + "/b";
    FILE* f = fopen(a.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    ASSERT_TRUE(wait_for([&] { return log.events >= 1; }));
    // The create may have raised more than one event, so the rename is measured against the
    // current count.
    int before = log.events;
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return log.events > before; }));
    tdu_file_watch_cancel(w, &log, [](void* c) { static_cast<watch_log*>(c)->cancels++; });
    ASSERT_TRUE(wait_for([&] { return log.cancels == 1; }));
    // Lets anything already on the queue finish, so a second cancel call waiting there would be
    // counted.
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(log.cancels, 1);
    EXPECT_TRUE(log.on_queue);
}

// A watch on a missing path fails at creation; it does not wait for the path to appear.
TEST(tdu_file_watch, MissingPathGivesNull) {
    auto q = dispatch_queue_create("file library");
    EXPECT_EQ(tdu_file_watch_create(q.get(), "/tmp/c3dq_no_such_folder/x", nullptr, [](void*) {}), nullptr);
}

} // namespace
