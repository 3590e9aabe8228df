// The holder whose object dies on the main queue: released on another
// queue, on the main thread, replaced, emptied, and read and set from many
// threads at once.
#include "foundation/tdu_dealloc_safe_ref.hpp"

#include "foundation/dispatch.hpp"
#include "support/dispatch_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Says where it was destroyed.
struct tracked {
    std::atomic<int>* deaths;
    std::atomic<bool>* on_main;
    tracked(std::atomic<int>* d, std::atomic<bool>* m) : deaths(d), on_main(m) {}
    tracked(const tracked&) = delete;
    ~tracked() {
        on_main->store(dispatch_is_main_thread());
        deaths->fetch_add(1);
    }
};

struct witness {
    std::atomic<int> deaths{0};
    std::atomic<bool> on_main{false};
    std::shared_ptr<void> make() { return std::make_shared<tracked>(&deaths, &on_main); }
};

bool run_main_until(const std::function<bool()>& done) {
    return dispatch_main_run_until(done, dispatch_test::kLimitNs);
}

TEST(tdu_dealloc_safe_ref, the_last_release_on_another_queue_destroys_the_object_on_the_main_thread) {
    dispatch_main_init();
    witness w;
    auto holder = TDUDeallocSafeRef::deallocSafeRefOf(w.make());
    std::weak_ptr<void> seen = holder->obj();
    c3_ref<dispatch_queue> q = dispatch_queue_create("test release");
    dispatch_async(q.get(), [h = std::move(holder)]() mutable { h.reset(); });
    // The holder is gone once the queue has run; the main thread has been
    // waiting meanwhile, so the object can only be waiting for it.
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(w.deaths.load(), 0);
    EXPECT_FALSE(seen.expired());
    ASSERT_TRUE(run_main_until([&] { return w.deaths.load() == 1; }));
    EXPECT_TRUE(w.on_main.load());
    EXPECT_TRUE(seen.expired());
}

TEST(tdu_dealloc_safe_ref, released_on_the_main_thread_the_object_outlives_the_current_task) {
    dispatch_main_init();
    witness w;
    { TDUDeallocSafeRef holder(w.make()); }
    EXPECT_EQ(w.deaths.load(), 0);
    ASSERT_TRUE(run_main_until([&] { return w.deaths.load() == 1; }));
    EXPECT_TRUE(w.on_main.load());
}

TEST(tdu_dealloc_safe_ref, the_property_holds_what_was_set_and_a_replaced_object_goes_at_once) {
    dispatch_main_init();
    witness first, second;
    auto holder = TDUDeallocSafeRef::deallocSafeRefOf(nullptr);
    EXPECT_EQ(holder->obj(), nullptr);
    holder->setObj(first.make());
    std::shared_ptr<void> now = second.make();
    holder->setObj(now);
    EXPECT_EQ(first.deaths.load(), 1); // replaced: released by the setter's caller
    EXPECT_EQ(holder->obj(), now);
    now.reset();
    // Emptied, the holder posts nothing and is simply gone.
    holder->setObj(nullptr);
    EXPECT_EQ(second.deaths.load(), 1);
    holder.reset();
    // Someone else may still hold the object: only the holder's reference
    // is moved to the main queue.
    witness third;
    auto holder3 = TDUDeallocSafeRef::deallocSafeRefOf(third.make());
    std::shared_ptr<void> kept = holder3->obj();
    holder3.reset();
    ASSERT_TRUE(run_main_until([&] { return kept.use_count() == 1; }));
    EXPECT_EQ(third.deaths.load(), 0);
    kept.reset();
    EXPECT_EQ(third.deaths.load(), 1);
}

// Readers and writers on several threads at once; every object still dies
// exactly once, the holder's last one on the main thread.
TEST(tdu_dealloc_safe_ref, the_property_may_be_used_from_many_threads_at_once) {
    dispatch_main_init();
    witness w;
    auto holder = TDUDeallocSafeRef::deallocSafeRefOf(w.make());
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                if ((i + t) % 2)
                    holder->setObj(w.make());
                else
                    EXPECT_NE(holder->obj(), nullptr);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    int made = 1 + kThreads * kRounds / 2;
    EXPECT_EQ(w.deaths.load(), made - 1);
    std::thread([h = std::move(holder)]() mutable { h.reset(); }).join();
    ASSERT_TRUE(run_main_until([&] { return w.deaths.load() == made; }));
    EXPECT_TRUE(w.on_main.load());
}

} // namespace
