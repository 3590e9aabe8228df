// The storage observer: the change rule, the delegate list, monitoring by
// delegates, and the measurement against df.
#include "source/vx_resource_observer.hpp"

#include "foundation/dispatch.hpp"
#include "support/queue_owner.hpp"
#include "support/shell_quote.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int64_t GB = 1000LL * 1000 * 1000;
constexpr int64_t MB = 1000LL * 1000;
constexpr int64_t TB = 1000 * GB;

struct counting_delegate : VXResourceObserverDelegate {
    int storage = 0;
    int battery = 0;
    std::vector<rmon_storage_state> seen;
    void storageSpaceDidChange(VXResourceObserver* o) override {
        ++storage;
        seen.push_back(o->storageState());
    }
    void batteryStateDidChange(VXResourceObserver*) override { ++battery; }
};

class vx_resource_observer_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch_main_init();
        // The media folder of this process, made once, below a temporary folder.
        static std::string videos = [] {
            std::string d = make_temp_dir("mirevo_vxro.");
            setenv("XDG_VIDEOS_DIR", d.c_str(), 1);
            atexit([] {
                if (const char* v = getenv("XDG_VIDEOS_DIR")) remove_tree(v);
            });
            return d;
        }();
        (void)videos;
    }

    // An observer whose measurements come from `next`, counted in `measured`.
    std::shared_ptr<VXAPLResourceObserver> make() {
        return std::make_shared<VXAPLResourceObserver>(
            [this](const std::string&) {
                ++measured;
                return next;
            },
            &clock);
    }

    // Moves the clock and runs what fell due on the main queue: a marker
    // posted after the advance runs after the timer handlers it handed over.
    void advance(int64_t ns) {
        tdu_manual_clock_advance(&clock, ns);
        bool done = false;
        dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
        ASSERT_TRUE(dispatch_main_run_until([&] { return done; }, 20 * NSEC_PER_SEC));
    }

    tdu_manual_clock clock;
    rmon_storage_state next{-1, -1};
    int measured = 0;
};

struct rule_case {
    const char* name;
    rmon_storage_state before;
    rmon_storage_state after;
    bool told;
};

TEST_F(vx_resource_observer_test, change_rule) {
    const rule_case cases[] = {
        {"100 GB free, 15 MB less", {100 * GB, 400 * GB}, {100 * GB - 15 * MB, 400 * GB}, false},
        {"100 GB free, 25 MB less", {100 * GB, 400 * GB}, {100 * GB - 25 * MB, 400 * GB}, true},
        {"100 GB free, 25 MB more", {100 * GB, 400 * GB}, {100 * GB + 25 * MB, 400 * GB}, true},
        {"used moves noticeably", {100 * GB, 100 * GB}, {100 * GB, 100 * GB + 25 * MB}, true},
        {"used moves a little", {100 * GB, 100 * GB}, {100 * GB, 100 * GB + 15 * MB}, false},
        {"nothing moves", {100 * GB, 400 * GB}, {100 * GB, 400 * GB}, false},
        {"known to unknown", {100 * GB, 400 * GB}, {-1, -1}, true},
        {"unknown to known", {-1, -1}, {100 * GB, 400 * GB}, true},
        {"unknown stays unknown", {-1, -1}, {-1, -1}, false},
        {"full disk: to zero", {5, 400 * GB}, {0, 400 * GB}, true},
        {"zero stays zero", {0, 400 * GB}, {0, 400 * GB}, false},
        {"one byte off zero", {0, 400 * GB}, {1, 400 * GB}, true},
        // Ten thousand times a difference of several hundred terabytes does
        // not fit 64 bits; the rule must still see the change.
        {"petabytes halve", {2000 * TB, 10 * TB}, {1000 * TB, 10 * TB}, true},
        {"petabytes, below the threshold", {2000 * TB, 10 * TB}, {2000 * TB - 300 * GB, 10 * TB}, false},
        {"near the 64-bit limit", {INT64_MAX, 1}, {INT64_MAX / 2, 1}, true},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto obs = make();
        auto d = std::make_shared<counting_delegate>();
        next = c.before;
        obs->addDelegate(d); // measures the first state
        EXPECT_EQ(obs->storageState().free_size, c.before.free_size);
        next = c.after;
        obs->poll();
        EXPECT_EQ(d->storage, c.told ? 1 : 0);
        rmon_storage_state held = obs->storageState();
        rmon_storage_state want = c.told ? c.after : c.before;
        EXPECT_EQ(held.free_size, want.free_size);
        EXPECT_EQ(held.used_size, want.used_size);
        if (c.told) {
            ASSERT_EQ(d->seen.size(), 1u);
            EXPECT_EQ(d->seen[0].free_size, c.after.free_size);
        }
        obs->removeDelegate(d.get());
    }
}

// Small moves are compared with the state last told, so they add up.
TEST_F(vx_resource_observer_test, small_moves_add_up) {
    auto obs = make();
    auto d = std::make_shared<counting_delegate>();
    next = {100 * GB, 400 * GB};
    obs->addDelegate(d);
    const std::array<int, 4> want_told = {0, 1, 1, 2};
    for (int i = 0; i < 4; ++i) {
        next.free_size -= 15 * MB;
        obs->poll();
        EXPECT_EQ(d->storage, want_told[static_cast<size_t>(i)]) << "poll " << i;
    }
    obs->removeDelegate(d.get());
}

TEST_F(vx_resource_observer_test, delegates) {
    auto obs = make();
    auto a = std::make_shared<counting_delegate>();
    auto b = std::make_shared<counting_delegate>();
    next = {10 * GB, 10 * GB};
    obs->addDelegate(a);
    obs->addDelegate(a); // listed twice, told twice
    obs->addDelegate(b);
    next = {5 * GB, 15 * GB};
    obs->poll();
    EXPECT_EQ(a->storage, 2);
    EXPECT_EQ(b->storage, 1);
    EXPECT_EQ(a->battery, 0);

    // One removal takes both entries of a; b is still told.
    obs->removeDelegate(a.get());
    next = {1 * GB, 19 * GB};
    obs->poll();
    EXPECT_EQ(a->storage, 2);
    EXPECT_EQ(b->storage, 2);

    // A delegate that is gone without removing itself is skipped.
    auto c = std::make_shared<counting_delegate>();
    obs->addDelegate(c);
    c.reset();
    next = {2 * GB, 18 * GB};
    obs->poll();
    EXPECT_EQ(b->storage, 3);
    obs->removeDelegate(b.get());
}

// Without a delegate every storageState measures; while monitoring it hands
// out the stored state; the last removal stops monitoring.
TEST_F(vx_resource_observer_test, monitoring_follows_delegates) {
    auto obs = make();
    next = {7 * GB, 3 * GB};
    obs->storageState();
    obs->storageState();
    EXPECT_EQ(measured, 2);

    auto d = std::make_shared<counting_delegate>();
    obs->addDelegate(d);
    EXPECT_EQ(measured, 3); // the start of monitoring measures once
    next = {6 * GB, 4 * GB};
    EXPECT_EQ(obs->storageState().free_size, 7 * GB);
    EXPECT_EQ(measured, 3);

    obs->removeDelegate(d.get());
    EXPECT_EQ(obs->storageState().free_size, 6 * GB);
    EXPECT_EQ(measured, 4);
    EXPECT_EQ(d->storage, 0);
}

TEST_F(vx_resource_observer_test, battery_state_is_not_known) {
    auto obs = make();
    rmon_battery_state s = obs->batteryState();
    EXPECT_EQ(s.state, 0);
    EXPECT_TRUE(std::isnan(s.level));
    VXResourceObserver base;
    EXPECT_EQ(base.storageState().free_size, -1);
    EXPECT_EQ(base.storageState().used_size, -1);
    EXPECT_TRUE(std::isnan(base.batteryState().level));
}

// The poll timer: every 60 s while a delegate listens, and not after the
// last one left.
TEST_F(vx_resource_observer_test, timer_polls_every_minute_while_monitoring) {
    auto obs = make();
    auto d = std::make_shared<counting_delegate>();
    next = {100 * GB, 400 * GB};
    obs->addDelegate(d);
    ASSERT_EQ(measured, 1);
    next = {50 * GB, 450 * GB};
    advance(60 * NSEC_PER_SEC - 1);
    EXPECT_EQ(measured, 1);
    EXPECT_EQ(d->storage, 0);
    advance(1);
    EXPECT_EQ(measured, 2);
    EXPECT_EQ(d->storage, 1);
    // The next poll a minute after the last one, also without a change.
    advance(60 * NSEC_PER_SEC);
    EXPECT_EQ(measured, 3);
    EXPECT_EQ(d->storage, 1);
    next = {20 * GB, 480 * GB};
    advance(60 * NSEC_PER_SEC);
    EXPECT_EQ(d->storage, 2);

    obs->removeDelegate(d.get());
    int before = measured;
    advance(10 * 60 * NSEC_PER_SEC);
    EXPECT_EQ(measured, before);

    // A new delegate starts the polling again.
    obs->addDelegate(d);
    next = {10 * GB, 490 * GB};
    advance(60 * NSEC_PER_SEC);
    EXPECT_EQ(d->storage, 3);
    obs->removeDelegate(d.get());
}

TEST_F(vx_resource_observer_test, shared_instance_watches_the_media_folder) {
    auto a = VXResourceObserver::sharedInstance();
    auto b = VXResourceObserver::sharedInstance();
    EXPECT_EQ(a.get(), b.get());
    ASSERT_NE(dynamic_cast<VXAPLResourceObserver*>(a.get()), nullptr);
    EXPECT_EQ(a->localStorageFolder(), std::string(getenv("XDG_VIDEOS_DIR")) + "/Tandrel");
}

// df's 1-byte blocks: Size and Avail of the file system of path.
bool df_sizes(const std::string& path, int64_t* size, int64_t* avail) {
    std::string cmd = "df -B1 --output=size,avail " + shell_quote(path) + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return false;
    char header[256];
    long long s = -1, a = -1;
    bool ok = fgets(header, sizeof header, f) && fscanf(f, "%lld %lld", &s, &a) == 2;
    pclose(f);
    *size = s;
    *avail = a;
    return ok;
}

// Compares a measurement of dir with df once two measurements around df
// agree (other programs may be writing to the same file system). False when
// it never held still.
bool compare_with_df(const std::string& dir) {
    for (int i = 0; i < 50; ++i) {
        rmon_storage_state before = vx_resource_measure_storage(dir);
        int64_t size = 0, avail = 0;
        if (!df_sizes(dir, &size, &avail)) {
            ADD_FAILURE() << "df failed for " << dir;
            return true;
        }
        rmon_storage_state after = vx_resource_measure_storage(dir);
        if (before.free_size != after.free_size || before.used_size != after.used_size) continue;
        EXPECT_EQ(after.free_size, avail) << dir;
        EXPECT_EQ(after.used_size, size - avail) << dir;
        return true;
    }
    return false;
}

class vx_resource_observer_DeathTest : public vx_resource_observer_test {};

TEST_F(vx_resource_observer_DeathTest, main_thread_entry_points_refuse_other_queues) {
    auto observer = make();
    auto d = std::make_shared<counting_delegate>();
    queue_owner_test::expect_main_queue_owned({
        {"VXResourceObserver::addDelegate", [&] { observer->addDelegate(d); }},
        {"VXResourceObserver::removeDelegate", [&] { observer->removeDelegate(d.get()); }},
        {"VXAPLResourceObserver::storageState", [&] { observer->storageState(); }},
        {"VXAPLResourceObserver::poll", [&] { observer->poll(); }},
    });
}

TEST(vx_resource_measure, against_df) {
    if (system("command -v df >/dev/null 2>&1") != 0) GTEST_SKIP() << "df is not installed";
    std::string dir = make_temp_dir("mirevo_vxdf.");
    ASSERT_FALSE(dir.empty());
    rmon_storage_state missing = vx_resource_measure_storage(dir + "/not-there");
    EXPECT_EQ(missing.free_size, -1);
    EXPECT_EQ(missing.used_size, -1);
    EXPECT_EQ(vx_resource_measure_storage("").free_size, -1);

    // A small file system of this process's own holds still: a tmpfs in a
    // mount namespace of its own (this test runs in a process of its own).
    bool own_fs = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                  mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m") == 0;
    if (!own_fs) {
        bool compared = compare_with_df(dir);
        rmdir(dir.c_str());
        if (!compared)
            GTEST_SKIP() << "no file system of its own (not root) and " << dir << " never held still";
        return;
    }
    EXPECT_TRUE(compare_with_df(dir));
    rmon_storage_state empty = vx_resource_measure_storage(dir);
    EXPECT_EQ(empty.free_size + empty.used_size, 8 * 1024 * 1024);
    // A MiB written moves a MiB from free to used.
    std::string file = dir + "/fill";
    std::system(("head -c 1048576 /dev/zero >" + shell_quote(file)).c_str());
    rmon_storage_state filled = vx_resource_measure_storage(dir);
    EXPECT_EQ(empty.free_size - filled.free_size, 1048576);
    EXPECT_EQ(filled.used_size - empty.used_size, 1048576);
    EXPECT_TRUE(compare_with_df(dir));
    umount(dir.c_str());
    rmdir(dir.c_str());
}

} // namespace
