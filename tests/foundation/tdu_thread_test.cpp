/*
 * Exercises clocks, sleeps, threads, one-time initialisation, locks and semaphores with real
 * threads and real time. Sleeps are checked against lower bounds, so a slow machine does not fail
 * them. Cases that need an unused clock or end in an abort run in a child process. Elsewhere
 * threads report through atomics, or through plain variables read after the thread has been joined
 * or waited for.
 */
#include "foundation/tdu_thread.hpp"

#include "foundation/tdu_err.hpp"
#include "support/dispatch_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The clock starts at its first use in the process. A program run whole has
// used it before these tests, so each first use happens in a child process
// of its own (a fresh run of this program), which reports by its exit code.
TEST(tdu_time, FirstUseFromTwoThreadsSharesOneStart) {
    // The "fast" style merely forks, and the child would inherit a clock already started;
    // "threadsafe" executes the program anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            uint64_t starts[2];
            std::thread a([&] {
                // Both threads spin until go is set, so that their first calls fall as close
                // together as possible. They write separate elements, read after both joins, so
                // starts needs no atomics.
                while (!go) {
                }
                starts[0] = tdu_process_start_mach_time();
            });
            std::thread b([&] {
                while (!go) {
                }
                starts[1] = tdu_process_start_mach_time();
            });
            go = true;
            a.join();
            b.join();
            _exit(starts[0] == starts[1] && tdu_process_start_mach_time() == starts[0] ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Reading the raw time must not start the clock: the child takes it first, sleeps 2000 us, then
// starts the clock, so the raw time converts to a negative number. Exit codes 1 to 3 tell which
// check failed.
TEST(tdu_time, ClocksAndConversions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint64_t before = tdu_mach_absolute_time();
            usleep(2000); // the first clock use comes measurably later
            int64_t us0 = tdu_mtime_us();
            if (us0 < 0) _exit(1);
            // A time before the first use is negative.
            if (tdu_apl_mach_abs_time_to_us(before) >= 0) _exit(2);
            if (tdu_apl_mach_abs_time_to_us(tdu_process_start_mach_time()) != 0) _exit(3);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Converts a duration, without subtracting the process start: 1000 ticks make one microsecond,
    // and the sign is kept.
    EXPECT_EQ(tdu_apl_mach_time_to_us(5000), 5);
    EXPECT_EQ(tdu_apl_mach_time_to_us(-5000), -5);
    int64_t us0 = tdu_mtime_us();
    tdu_sleep_ms(20);
    int64_t us1 = tdu_mtime_us();
    EXPECT_GE(us1 - us0, 20000);
    // Read after us1, so it cannot be smaller, provided both clocks count from the same start.
    EXPECT_GE(tdu_mtime_ms(), us1 / 1000);
    EXPECT_NEAR(tdu_wtime_f64(), static_cast<double>(tdu_wtime()), 2.0);
    struct tm tm;
    EXPECT_EQ(tdu_wtime_to_local(0, &tm), 0);
}

// Times the calling thread gave up the processor (blocked in a sleep).
long voluntary_switches() {
    struct rusage u;
    // RUSAGE_THREAD limits the count to the calling thread, so other threads' switches do not
    // disturb it.
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

TEST(tdu_time, SleepEdges) {
    // Negative and zero lengths return without sleeping. Counted as blocking
    // calls rather than timed, so that a loaded machine cannot fail the test.
    long s0 = voluntary_switches();
    tdu_sleep_ms(-1);
    tdu_sleep_us(-5);
    tdu_usleep_long(0);
    EXPECT_EQ(voluntary_switches() - s0, 0);
    // Placed after the count has been checked, so a switch made here does not matter.
    tdu_sleep_ms(0); // returns: a zero-length sleep
    int64_t t0 = tdu_mtime_us();
    tdu_sleep_us(3000);
    EXPECT_GE(tdu_mtime_us() - t0, 3000);
}

TEST(tdu_time, SleepMsResumesAfterInterruption) {
    // Taken here because pthread_self() inside the lambda would name the kicker instead of the
    // sleeping thread.
    pthread_t self = pthread_self();
    tdu_thread_interrupt_signal();
    std::thread kicker([self] {
        for (int i = 0; i < 5; i++) {
            usleep(5000);
            tdu_thread_interrupt_handle(self);
        }
    });
    int64_t t0 = tdu_mtime_ms();
    // The five signals come about 5 ms apart, well inside the 60 ms. A sleep that ended at the
    // first one would measure roughly 5 ms.
    tdu_sleep_ms(60);
    EXPECT_GE(tdu_mtime_ms() - t0, 60);
    kicker.join();
}

int32_t return_seven(void*) {
    return 7;
}

TEST(tdu_thread, CreateWaitTwiceAndResult) {
    tdu_thread* t = nullptr;
    ASSERT_EQ(tdu_thread_create(&t, return_seven, nullptr, "worker", false), 0);
    EXPECT_EQ(tdu_thread_wait(t), 0);
    // A second wait must succeed without joining again, since joining a pthread twice is
    // undefined. Result and name stay readable until the thread is destroyed.
    EXPECT_EQ(tdu_thread_wait(t), 0);
    EXPECT_EQ(tdu_thread_result(t), 7);
    EXPECT_FALSE(tdu_thread_is_running(t));
    EXPECT_STREQ(tdu_thread_name(t), "worker");
    EXPECT_EQ(tdu_thread_destroy(t), 0);
}

TEST(tdu_thread, NullArgumentsCreateNothing) {
    tdu_thread* t = nullptr;
    EXPECT_EQ(tdu_thread_create(&t, nullptr, nullptr, "x", false), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(tdu_thread_create(nullptr, return_seven, nullptr, "x", false), TDU_ERR_ILLEGAL_ARGUMENT);
}

int32_t record_os_name(void* ctx) {
    char name[32] = {};
    // Read inside the new thread, so the name has to be in place before the body runs. Linux names
    // take at most 16 bytes with the terminator, which the buffer holds.
    pthread_getname_np(pthread_self(), name, sizeof name);
    *static_cast<std::string*>(ctx) = name;
    return 0;
}

TEST(tdu_thread, NamesKeptWholeOsNameCutTo15) {
    std::string os_name;
    std::string long_name(300, 'n');
    // Puts 21 characters in place of 20, making 301. The thread object keeps the first 255; the
    // system keeps "AVRecorder file", exactly 15.
    long_name.replace(0, 20, "AVRecorder file write");
    tdu_thread* t = nullptr;
    ASSERT_EQ(tdu_thread_create(&t, record_os_name, &os_name, long_name.c_str(), false), 0);
    tdu_thread_wait(t);
    EXPECT_EQ(strlen(tdu_thread_name(t)), 255u);
    EXPECT_EQ(std::string(tdu_thread_name(t)), long_name.substr(0, 255));
    EXPECT_EQ(os_name, long_name.substr(0, 15));
    tdu_thread_destroy(t);
}

// An auto-destroy thread cannot be waited for, so its body reports through this flag. Being
// global, it outlives the test if the thread is still finishing.
std::atomic<int> g_auto_ran{0};
int32_t auto_body(void*) {
    g_auto_ran = 1;
    return 0;
}

TEST(tdu_thread, AutoDestroyRunsAndFreesItself) {
    tdu_thread* t = nullptr;
    ASSERT_EQ(tdu_thread_create(&t, auto_body, nullptr, "auto", true), 0);
    while (!g_auto_ran)
        tdu_thread_yield();
}

// GoogleTest runs suites named *DeathTest before the others, when fewer threads exist. The object
// is built by hand and no thread is started; the flag alone must trigger the assertion.
TEST(tdu_threadDeathTest, WaitOnAutoDestroyAsserts) {
    EXPECT_DEATH(
        {
            tdu_thread t{};
            t.auto_destroy = 1;
            tdu_thread_wait(&t);
        },
        "!t->auto_destroy");
}

int32_t blocked_read(void* ctx) {
    int fd = *static_cast<int*>(ctx);
    char c;
    ssize_t r = read(fd, &c, 1);
    // 1 means a signal ended the read, which happens when its handler was installed without
    // SA_RESTART. A byte, end of file or another error gives 0.
    return r < 0 && errno == EINTR ? 1 : 0;
}

TEST(tdu_thread, InterruptMakesABlockingCallReturn) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    tdu_thread_interrupt_signal();
    tdu_thread* t = nullptr;
    ASSERT_EQ(tdu_thread_create(&t, blocked_read, &p[0], "blocked", false), 0);
    // Keep interrupting until the read has returned (the first signal may
    // arrive before the thread blocks), for seconds of wall time at most:
    // then a byte ends the read, and its result is not an interruption.
    const int64_t end = tdu_mtime_us() + dispatch_test::kLimitNs / 1000;
    while (tdu_thread_is_running(t) && tdu_mtime_us() < end) {
        tdu_thread_interrupt(t);
        usleep(2000);
    }
    if (tdu_thread_is_running(t)) {
        // Without this byte the wait below could block for good.
        EXPECT_EQ(write(p[1], "x", 1), 1);
    }
    tdu_thread_wait(t);
    EXPECT_EQ(tdu_thread_result(t), 1) << "the read was not interrupted in time";
    tdu_thread_destroy(t);
    close(p[0]);
    close(p[1]);
}

TEST(tdu_thread, PollSleepsWithoutDescriptorsAndReportsReady) {
    int64_t t0 = tdu_mtime_ms();
    EXPECT_EQ(tdu_thread_poll(nullptr, 0, 50), 0);
    EXPECT_GE(tdu_mtime_ms() - t0, 50);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    struct pollfd fd = {p[0], POLLIN, 0};
    // The byte is already in the pipe, so this returns the number of ready descriptors without
    // using up the 1000 ms.
    EXPECT_EQ(tdu_thread_poll(&fd, 1, 1000), 1);
    fd.fd = -2; // ignored descriptor: poll returns 0 at the time-out
    EXPECT_EQ(tdu_thread_poll(&fd, 1, 1), 0);
    close(p[0]);
    close(p[1]);
}

TEST(tdu_once, RacingFromEightThreadsInitialisesOnce) {
    for (int round = 0; round < 50; round++) {
        // A fresh object per round, since one that has run its initialiser will not run it again.
        tdu_once once;
        std::atomic<int> inits{0};
        std::atomic<int> value{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        std::atomic<int> bad{0};
        for (int i = 0; i < 8; i++) {
            ts.emplace_back([&] {
                while (!go) {
                }
                tdu_once_run(once, [&] {
                    inits++;
                    // Holds the initialisation open so that the other threads arrive while it
                    // runs. Any that did not wait for it would read 0 and be counted in bad.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    value = 42;
                });
                if (value.load() != 42) bad++;
            });
        }
        go = true;
        for (auto& t : ts)
            t.join();
        // ASSERT may leave the test here because the threads have been joined.
        ASSERT_EQ(inits.load(), 1);
        ASSERT_EQ(bad.load(), 0) << "a caller went on before the value was ready";
    }
}

TEST(tdu_cs, RecursiveLockMustBeLeftAsOftenAsEntered) {
    tdu_cs* cs = tdu_cs_create();
    tdu_cs_enter(cs);
    tdu_cs_enter(cs);
    std::atomic<bool> got{false};
    std::thread other([&] {
        tdu_cs_enter(cs);
        got = true;
        tdu_cs_leave(cs);
    });
    tdu_cs_leave(cs);
    // Gives the other thread time to reach the lock. If it is slower than that, got is still
    // false, so the delay cannot cause a false failure.
    usleep(30000);
    EXPECT_FALSE(got.load()) << "one leave is not enough";
    tdu_cs_leave(cs);
    other.join();
    EXPECT_TRUE(got.load());
    {
        // Both guards leave the lock at the end of this block, before it is destroyed.
        tdu_cs_lock l(cs);
        tdu_cs_lock again(cs);
    }
    tdu_cs_destroy(cs);
}

TEST(tdu_csDeathTest, LeavingALockNotHeldIsFatal) {
    // Error 1 is EPERM, the answer to unlocking a mutex the thread does not own. The doubled
    // backslashes make the brackets literal in the pattern.
    EXPECT_DEATH(
        {
            tdu_cs* cs = tdu_cs_create();
            tdu_cs_leave(cs);
        },
        "FATAL ERROR: errno error 1: .*\\[mutex unlock\\]");
}

TEST(tdu_sem, SignalWakesWaiter) {
    tdu_sem* s = tdu_sem_create();
    std::atomic<int> passed{0};
    std::thread t([&] {
        tdu_sem_wait(s);
        passed++;
        tdu_sem_wait(s);
        passed++;
    });
    // Both signals may come before the first wait, so the semaphore has to count them; a mere flag
    // would let one wait through and hang the join.
    tdu_sem_signal(s);
    tdu_sem_signal(s);
    t.join();
    EXPECT_EQ(passed.load(), 2);
    tdu_sem_destroy(s);
}

} // namespace
