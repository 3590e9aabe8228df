#include "foundation/c3_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Counts outlive every pool and entry of a test.
struct tally {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

struct counted_entry : c3_pool_entry {
    tally* t;
    std::atomic<int> users{0}; // how many getters hold the entry right now
    explicit counted_entry(tally* t_) : t(t_) {}
    ~counted_entry() override { t->destroyed.fetch_add(1); }
};

template <class Base> struct counted_pool : Base {
    tally* t;
    counted_pool(int32_t max, tally* t_) : Base(max), t(t_) {}
    c3_ref<c3_pool_entry> create_entry() override {
        t->created.fetch_add(1);
        return c3_ref<c3_pool_entry>::adopt(new counted_entry(t));
    }
};

using basic_pool = counted_pool<c3_pool_basic>;
using detachable_pool = counted_pool<c3_pool_detachable>;

c3_ref<c3_pool_entry> get(c3_pool_basic* p) {
    return _c3_pool_basic_get_entry(p);
}
c3_ref<c3_pool_entry> get(c3_pool_detachable* p) {
    return _c3_pool_detachable_get_entry(p);
}

// Counts of an idle entry of each kind of pool.
bool is_idle(c3_pool_basic*, c3_pool_entry* e) {
    return e->ref_count.load() == 1;
}
bool is_idle(c3_pool_detachable*, c3_pool_entry* e) {
    return e->ref_count.load() == 0 && e->in_pool.load() == 0;
}

template <class Pool> c3_ref<Pool> make_pool(int32_t max, tally* t) {
    return c3_ref<Pool>::adopt(new Pool(max, t));
}

TEST(c3_pool, ClassRecords) {
    tally t;
    auto b = make_pool<basic_pool>(1, &t);
    auto d = make_pool<detachable_pool>(1, &t);
    EXPECT_TRUE(c3_is_class(b.get(), &c3_pool_basic_class));
    EXPECT_TRUE(c3_is_class(d.get(), &c3_pool_detachable_class));
    EXPECT_EQ(c3_pool_basic_class.super_class, nullptr);
    EXPECT_EQ(d->return_handler, &_c3_pool_detachable_return);
    auto e = get(b.get());
    EXPECT_TRUE(c3_is_class(e.get(), &c3_pool_entry_class));
}

TEST(c3_pool, BasicPoolHandsOutUpToMaxAndTakesEntriesBack) {
    tally t;
    auto pool = make_pool<basic_pool>(2, &t);
    auto a = get(pool.get());
    auto b = get(pool.get());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->ref_count.load(), 2); // the pool's and the user's
    EXPECT_FALSE(get(pool.get()));
    EXPECT_EQ(pool->reserved.load(), 2);

    c3_pool_entry* released = a.get();
    a.reset();
    EXPECT_EQ(released->ref_count.load(), 1);
    auto again = get(pool.get());
    EXPECT_EQ(again.get(), released);
    EXPECT_EQ(t.created.load(), 2);

    // Destroying the pool while entries are out leaves them usable; each dies
    // at its user's last release.
    again.reset();
    pool.reset();
    EXPECT_EQ(t.destroyed.load(), 1);
    EXPECT_EQ(b->ref_count.load(), 1);
    static_cast<counted_entry*>(b.get())->users.store(5);
    b.reset();
    EXPECT_EQ(t.destroyed.load(), 2);
}

TEST(c3_pool, DetachableEntriesIdleAtCountZero) {
    tally t;
    auto pool = make_pool<detachable_pool>(2, &t);
    auto a = get(pool.get());
    EXPECT_EQ(a->ref_count.load(), 1);
    EXPECT_EQ(a->in_pool.load(), 1);
    c3_pool_entry* released = a.get();
    a.reset();
    EXPECT_EQ(released->ref_count.load(), 0);
    EXPECT_EQ(released->in_pool.load(), 0);
    EXPECT_EQ(t.destroyed.load(), 0);

    auto again = get(pool.get());
    EXPECT_EQ(again.get(), released);
    EXPECT_EQ(again->ref_count.load(), 1);
    EXPECT_EQ(again->in_pool.load(), 1);
    auto b = get(pool.get());
    EXPECT_FALSE(get(pool.get()));
    EXPECT_EQ(t.created.load(), 2);
}

TEST(c3_pool, DetachablePoolDestroyedWithEntriesOut) {
    tally t;
    auto pool = make_pool<detachable_pool>(4, &t);
    std::vector<c3_ref<c3_pool_entry>> out;
    for (int i = 0; i < 4; i++)
        out.push_back(get(pool.get()));
    out.resize(1);                        // three entries go back idle
    c3_ref<c3_pool_entry> extra = out[0]; // a second reference to the one out
    pool.reset();
    EXPECT_EQ(t.destroyed.load(), 3);
    EXPECT_EQ(out[0]->in_pool.load(), 0);
    out.clear();
    EXPECT_EQ(t.destroyed.load(), 3);
    extra.reset();
    EXPECT_EQ(t.destroyed.load(), 4);
    EXPECT_EQ(t.created.load(), 4);
}

TEST(c3_poolDeathTest, ReturnHandlerIsInstalledOnce) {
    tally t;
    auto pool = make_pool<detachable_pool>(1, &t);
    auto e = get(pool.get());
    EXPECT_DEATH(_c3_pool_entry_set_return_handler(e.get(), _c3_pool_detachable_return),
                 "!me->_return_handler");
}

// Both kinds of pool under the same concurrent tests.
template <class Pool> class c3_pool_threads : public ::testing::Test {};
using pool_kinds = ::testing::Types<basic_pool, detachable_pool>;
struct pool_kind_names {
    template <class Pool> static std::string GetName(int) {
        return std::is_same_v<Pool, basic_pool> ? "basic" : "detachable";
    }
};
TYPED_TEST_SUITE(c3_pool_threads, pool_kinds, pool_kind_names);

int stress_iterations() {
    // The sanitizer runs may ask for fewer rounds.
    if (const char* s = std::getenv("MIREVO_POOL_STRESS_ITERATIONS")) return std::atoi(s);
    return 1000000;
}

// Four threads get and release entries from a pool smaller than the number
// of threads, so that they compete for idle entries and for new places. No
// entry may ever be held by two getters at once.
TYPED_TEST(c3_pool_threads, GetAndReleaseFromFourThreads) {
    constexpr int threads = 4;
    constexpr int32_t max = 3;
    const int rounds = stress_iterations();
    tally t;
    auto pool = make_pool<TypeParam>(max, &t);
    std::atomic<int> got{0}, none{0}, shared{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; k++) {
        ts.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                auto e = get(pool.get());
                if (!e) {
                    none.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                auto* c = static_cast<counted_entry*>(e.get());
                if (c->users.fetch_add(1) != 0) shared.fetch_add(1);
                c->users.fetch_sub(1);
                got.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(got.load() + none.load(), threads * rounds);
    EXPECT_GT(got.load(), 0);
    EXPECT_LE(t.created.load(), max);
    EXPECT_EQ(pool->count.load(), t.created.load());
    std::set<c3_pool_entry*> seen;
    for (int32_t i = 0; i < pool->count.load(); i++) {
        c3_pool_entry* e = pool->entries[i].load();
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(is_idle(pool.get(), e));
        seen.insert(e);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), t.created.load());
    pool.reset();
    EXPECT_EQ(t.destroyed.load(), t.created.load());
}

// Getters that keep every entry race for new places while scanning the
// entries just published by the others: each place yields one new entry for
// exactly one getter, and no entry is ever taken for idle while it is new.
TYPED_TEST(c3_pool_threads, NewEntriesGoToOneGetterEach) {
    constexpr int threads = 4;
    constexpr int32_t max = 500;
    for (int round = 0; round < 20; round++) {
        tally t;
        auto pool = make_pool<TypeParam>(max, &t);
        std::vector<std::vector<c3_ref<c3_pool_entry>>> kept(threads);
        std::vector<std::thread> ts;
        for (int k = 0; k < threads; k++) {
            ts.emplace_back([&pool, mine = &kept[k]] {
                while (auto e = get(pool.get()))
                    mine->push_back(std::move(e));
            });
        }
        for (auto& th : ts)
            th.join();
        std::set<c3_pool_entry*> all;
        for (const auto& mine : kept)
            for (const auto& e : mine)
                all.insert(e.get());
        ASSERT_EQ(static_cast<int32_t>(all.size()), max) << "round " << round;
        ASSERT_EQ(t.created.load(), max);
    }
}

// The pool is destroyed while its users release their entries on other
// threads: every entry is destroyed exactly once, whichever side comes last.
TYPED_TEST(c3_pool_threads, DestroyedWhileUsersRelease) {
    constexpr int threads = 4;
    constexpr int per_thread = 2;
    for (int round = 0; round < 200; round++) {
        tally t;
        auto pool = make_pool<TypeParam>(threads * per_thread + 2, &t);
        std::vector<c3_ref<c3_pool_entry>> held;
        for (int i = 0; i < threads * per_thread + 2; i++)
            held.push_back(get(pool.get()));
        held.resize(threads * per_thread); // two entries idle
        std::atomic<int> ready{0};
        std::vector<std::thread> ts;
        for (int k = 0; k < threads; k++) {
            std::vector<c3_ref<c3_pool_entry>> mine(held.begin() + k * per_thread,
                                                    held.begin() + (k + 1) * per_thread);
            ts.emplace_back([&ready, mine = std::move(mine)]() mutable {
                ready.fetch_add(1);
                while (ready.load() <= threads)
                    std::this_thread::yield();
                mine.clear();
            });
        }
        held.clear();
        ready.fetch_add(1);
        while (ready.load() <= threads)
            std::this_thread::yield();
        pool.reset();
        for (auto& th : ts)
            th.join();
        ASSERT_EQ(t.created.load(), threads * per_thread + 2);
        ASSERT_EQ(t.destroyed.load(), t.created.load()) << "round " << round;
    }
}

} // namespace
