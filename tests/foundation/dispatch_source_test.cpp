/*
 * Exercises dispatch sources: timers, descriptor readiness, added data and path watches, each
 * delivering its events to a queue. A test creates a source, installs its handlers, resumes it
 * because sources start suspended, and cancels it before closing what it watches. Timer tests that
 * need exact times use a manual clock: advancing it hands due events to the queue, and an empty
 * dispatch_sync then waits until their handlers have run. Tests on real time or real descriptors
 * wait for a state with a limit instead of relying on a delay.
 */
#include "foundation/dispatch.hpp"

#include "support/dispatch_wait.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dispatch_test;

namespace {

// ---- timers ------------------------------------------------------------------
TEST(dispatch_timer, EventWaitingOnTheQueueDoesNotRunAfterCancel) {
    auto q = dispatch_queue_create("timer cancel");
    auto t = dispatch_source_create_timer(q.get());
    std::atomic<int> runs{0};
    dispatch_source_set_event_handler(t.get(), [&] { runs++; });
    // The queue is held, so the timer's event waits on it.
    std::mutex hold;
    // Locked before the block is queued, so the queue stalls in that block until the unlock below,
    // and whatever the timer hands over has to wait behind it.
    hold.lock();
    dispatch_async(q.get(), [&] { std::lock_guard<std::mutex> l(hold); });
    // Due at once, with a period so long that no second fire can come during the test.
    dispatch_source_set_timer(t.get(), 0, 1000 * NSEC_PER_SEC, 0);
    dispatch_resume(t.get());
    // The data is set when the event is handed to the queue.
    ASSERT_TRUE(wait_for([&] { return dispatch_source_get_data(t.get()) != 0; }));
    dispatch_source_cancel(t.get());
    hold.unlock();
    // Drains the queue, so an event that wrongly survived the cancel would have run and been
    // counted before the check.
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(runs.load(), 0);
}

TEST(dispatch_timer, KeepsItsPeriodOverFortyTicks) {
    tdu_manual_clock clock;
    auto q = dispatch_queue_create("timer period");
    auto t = dispatch_source_create_timer(q.get(), &clock);
    constexpr int64_t period_ns = 10 * NSEC_PER_MSEC;
    constexpr int64_t delay_ns = 5 * NSEC_PER_MSEC;
    std::vector<std::pair<int64_t, uint64_t>> ticks; // (clock time, fires so far); queue only
    uint64_t fires = 0;
    bool on_queue = true;
    // Each run adds the number of fires it stands for, so the recorded total counts fires even
    // where several come merged in one run.
    dispatch_source_set_event_handler(t.get(), [&] {
        fires += dispatch_source_get_data(t.get());
        ticks.emplace_back(tdu_clock_now(&clock), fires);
        on_queue = on_queue && dispatch_queue_is_current(q.get());
    });
    int64_t start = tdu_clock_now(&clock);
    dispatch_source_set_timer(t.get(), delay_ns, period_ns, NSEC_PER_MSEC);
    dispatch_resume(t.get());
    // The advance hands due events to the queue, and the sync returns only after the blocks queued
    // before it. When this lambda returns, ticks is complete for the new time.
    auto advance_and_run = [&](int64_t ns) {
        tdu_manual_clock_advance(&clock, ns);
        dispatch_sync(q.get(), [] {});
    };

    // Not a nanosecond early.
    advance_and_run(delay_ns - 1);
    dispatch_sync(q.get(), [&] { EXPECT_TRUE(ticks.empty()); });
    advance_and_run(1);
    // Forty fires, each at its due time: start + delay + (n - 1) x period.
    for (int i = 1; i < 40; i++) {
        // Each period is taken in two steps. A fire one nanosecond early would be recorded at the
        // clock time of the first step and fail the comparison with its due time.
        advance_and_run(period_ns - 1);
        advance_and_run(1);
    }
    // A late wake-up merges the fires it missed and stays on the grid: 3.5
    // periods later three fires are due, the next one half a period on.
    advance_and_run(period_ns * 7 / 2);
    // Fire 40 was due at start + 5 + 39 x 10 = 395 ms. The jump to 430 ms passes 405, 415 and 425,
    // so one run brings three fires. The next is due at 435 ms, and this step stops one nanosecond
    // before it, so run 42 must not appear.
    advance_and_run(period_ns / 2 - 1);
    ASSERT_TRUE(cancel_and_wait(t.get()));

    // ticks, fires and on_queue are plain variables that the handler changes on the queue, so they
    // are inspected there as well.
    dispatch_sync(q.get(), [&] {
        EXPECT_TRUE(on_queue);
        ASSERT_EQ(ticks.size(), 41u);
        for (uint64_t n = 1; n <= 40; n++) {
            EXPECT_EQ(ticks[n - 1].second, n);
            EXPECT_EQ(ticks[n - 1].first, start + delay_ns + static_cast<int64_t>(n - 1) * period_ns) << n;
        }
        EXPECT_EQ(ticks[40].second, 43u) << "three missed fires come merged in one run";
    });
}

TEST(dispatch_timer, FollowsTheMonotonicClockByDefault) {
    // The real clock: a state to wait for, not a time to sleep.
    auto q = dispatch_queue_create("timer monotonic");
    auto t = dispatch_source_create_timer(q.get());
    std::atomic<uint64_t> fires{0};
    std::atomic<int64_t> first_at{0};
    dispatch_source_set_event_handler(t.get(), [&] {
        // Zero stands for "not yet set", so only the first run stores its time.
        if (!first_at) first_at = tdu_clock_now(nullptr);
        fires += dispatch_source_get_data(t.get());
    });
    int64_t start = tdu_clock_now(nullptr);
    // start was read first, so on one shared clock the later reading cannot be smaller. Both are
    // cut to microseconds before they are compared.
    EXPECT_LE(start / NSEC_PER_USEC, static_cast<int64_t>(tdu_mach_absolute_time() / NSEC_PER_USEC));
    dispatch_source_set_timer(t.get(), 5 * NSEC_PER_MSEC, 2 * NSEC_PER_MSEC, 0);
    dispatch_resume(t.get());
    // Counts fires and not runs: on a loaded machine, five fires may arrive merged in fewer runs.
    ASSERT_TRUE(wait_for([&] { return fires >= 5; }));
    ASSERT_TRUE(cancel_and_wait(t.get()));
    // Only the lower bound is checked, since a busy machine may run the first fire late but the
    // timer must not run it early.
    EXPECT_GE(first_at - start, 5 * NSEC_PER_MSEC);
}

TEST(dispatch_timer, FiringWhileTheProcessExitsLeavesItsExitStatusAlone) {
    // The program ends with timers still running: the manager thread reads
    // the monotonic clock while exit() destroys the process's static
    // objects, so the clock must not be one of them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child waits for one fire before it exits, so the timer is known to be running, and the
    // very short period keeps fires coming during exit. The flag is static because the handler
    // captures nothing and may still run while the process shuts down.
    EXPECT_EXIT(
        {
            auto q = dispatch_queue_create("timer at exit");
            auto t = dispatch_source_create_timer(q.get());
            static std::atomic<bool> fired{false};
            dispatch_source_set_event_handler(t.get(), [] { fired = true; });
            dispatch_source_set_timer(t.get(), 0, 10 * NSEC_PER_USEC, 0);
            dispatch_resume(t.get());
            while (!fired)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(dispatch_timer, ManualClockSetFiresWhatFellDueInOrder) {
    // Starting at 5 s leaves room to try a set that goes backwards. Timer a falls due at 5.003 s
    // and b at 5.002 s.
    tdu_manual_clock clock(5 * NSEC_PER_SEC);
    auto q = dispatch_queue_create("timer set");
    std::vector<int> order; // queue only
    auto a = dispatch_source_create_timer(q.get(), &clock);
    auto b = dispatch_source_create_timer(q.get(), &clock);
    dispatch_source_set_event_handler(a.get(), [&] { order.push_back(1); });
    dispatch_source_set_event_handler(b.get(), [&] { order.push_back(2); });
    // A period of DISPATCH_TIME_FOREVER makes the timer fire once.
    dispatch_source_set_timer(a.get(), 3 * NSEC_PER_MSEC, DISPATCH_TIME_FOREVER, 0);
    dispatch_source_set_timer(b.get(), 2 * NSEC_PER_MSEC, DISPATCH_TIME_FOREVER, 0);
    dispatch_resume(a.get());
    dispatch_resume(b.get());
    // A time behind the clock's leaves it where it is.
    tdu_manual_clock_set(&clock, NSEC_PER_SEC);
    EXPECT_EQ(tdu_clock_now(&clock), 5 * NSEC_PER_SEC);
    dispatch_sync(q.get(), [&] { EXPECT_TRUE(order.empty()); });
    tdu_manual_clock_set(&clock, 5 * NSEC_PER_SEC + 3 * NSEC_PER_MSEC);
    // One jump passed both due times. The handlers must run by due time, b before a, although a
    // was created and resumed first.
    dispatch_sync(q.get(), [&] { EXPECT_EQ(order, (std::vector<int>{2, 1})); });
    ASSERT_TRUE(cancel_and_wait(a.get()));
    ASSERT_TRUE(cancel_and_wait(b.get()));
}

// A clock's owner that has cancelled the clock's timers may let the clock
// go: the manager thread, though a timer's arming was already on its way
// to it, never reads the clock of a timer cancelled before it got there.
struct watched_clock : tdu_clock {
    const std::atomic<bool>* gone = nullptr;
    std::atomic<int>* late = nullptr;
    int64_t now_ns() const override {
        // The owner sets the flag after its cancel has returned, so a read counted here came too
        // late.
        if (gone->load()) late->fetch_add(1);
        // Time stands still at zero, so a timer set one second ahead never falls due.
        return 0;
    }
};

TEST(dispatch_timer, ACancelledTimerNeverReadsItsClockAgain) {
    constexpr int k_rounds = 3000;
    auto q = dispatch_queue_create("timer clock gone");
    std::atomic<int> late{0};
    // Both vectors get their full size here and never grow, so the pointers stored in the clocks
    // stay valid through all rounds.
    std::vector<std::atomic<bool>> gone(k_rounds);
    std::vector<watched_clock> clocks(k_rounds);
    for (int i = 0; i < k_rounds; ++i) {
        clocks[i].gone = &gone[i];
        clocks[i].late = &late;
        auto t = dispatch_source_create_timer(q.get(), &clocks[i]);
        dispatch_source_set_event_handler(t.get(), [] {});
        dispatch_source_set_timer(t.get(), NSEC_PER_SEC, DISPATCH_TIME_FOREVER, 0);
        dispatch_resume(t.get());
        // Cancelling straight after the resume races with the manager thread, which may not have
        // armed the timer yet. Many rounds give that narrow overlap a chance to occur.
        dispatch_source_cancel(t.get());
        gone[i] = true;
    }
    // An advance of another clock runs on the manager thread after all that
    // the rounds handed it.
    tdu_manual_clock flush(0);
    tdu_manual_clock_advance(&flush, 1);
    EXPECT_EQ(late.load(), 0);
}

TEST(dispatch_timer, OneShotReprogramSuspendAndResume) {
    tdu_manual_clock clock;
    auto q = dispatch_queue_create("timer states");
    auto t = dispatch_source_create_timer(q.get(), &clock);
    std::atomic<int> runs{0};
    std::atomic<uint64_t> data{0};
    dispatch_source_set_event_handler(t.get(), [&] {
        data += dispatch_source_get_data(t.get());
        runs++;
    });
    auto advance_and_run = [&](int64_t ns) {
        tdu_manual_clock_advance(&clock, ns);
        dispatch_sync(q.get(), [] {});
    };

    // Created suspended: nothing fires before the first resume.
    dispatch_source_set_timer(t.get(), 0, DISPATCH_TIME_FOREVER, 0);
    // The due time passes while the timer is still suspended. The fire is not lost: the resume
    // below delivers it.
    advance_and_run(20 * NSEC_PER_MSEC);
    EXPECT_EQ(runs, 0);
    dispatch_resume(t.get());
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(runs, 1);
    advance_and_run(20 * NSEC_PER_MSEC);
    EXPECT_EQ(runs, 1) << "a one-shot timer fires once";

    // A new schedule replaces the old one (as the pump switches to 80 ms).
    dispatch_source_set_timer(t.get(), 0, 2 * NSEC_PER_MSEC, 0);
    // Moves no time, but a start of 0 is already due, so this only waits for that fire to be
    // handed over and run.
    advance_and_run(0);
    EXPECT_EQ(runs, 2);
    advance_and_run(2 * NSEC_PER_MSEC);
    advance_and_run(2 * NSEC_PER_MSEC);
    EXPECT_EQ(runs, 4);

    // Suspended, it runs no handler; fires are kept and merged on resume.
    dispatch_suspend(t.get());
    // A run already on the queue finishes here, so the two values saved below cannot change
    // through a late handler.
    dispatch_sync(q.get(), [] {});
    int at_suspend = runs;
    uint64_t data_at_suspend = data;
    // 30 ms at a 2 ms period gives 15 fires, which the resume must deliver as one run with data
    // 15.
    advance_and_run(30 * NSEC_PER_MSEC);
    EXPECT_EQ(runs, at_suspend);
    dispatch_resume(t.get());
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(runs, at_suspend + 1);
    EXPECT_EQ(data - data_at_suspend, 15u) << "the fires of the suspension come merged";
    EXPECT_FALSE(dispatch_source_testcancel(t.get()));
    ASSERT_TRUE(cancel_and_wait(t.get()));
    EXPECT_TRUE(dispatch_source_testcancel(t.get()));
}

TEST(dispatch_timer, CancelHandlerRunsOnceAfterTheLastEvent) {
    auto q = dispatch_queue_create("timer cancel");
    auto t = dispatch_source_create_timer(q.get());
    std::atomic<int> in_handler{0};
    std::atomic<int> events{0};
    std::atomic<int> events_after_cancel{0};
    std::atomic<int> cancels{0};
    std::atomic<bool> overlap{false};
    dispatch_source_set_event_handler(t.get(), [&] {
        // The increment returns the old value, so anything but zero means that another run of the
        // handler has not finished.
        if (in_handler++) overlap = true;
        if (cancels) events_after_cancel++;
        events++;
        // Longer than the 1 ms period, so new fires fall due while the handler is still busy. That
        // is when overlapping runs would show.
        tdu_sleep_ms(2);
        in_handler--;
    });
    dispatch_source_set_cancel_handler(t.get(), [&] {
        if (in_handler) overlap = true;
        cancels++;
    });
    dispatch_source_set_timer(t.get(), 0, NSEC_PER_MSEC, 0);
    dispatch_resume(t.get());
    ASSERT_TRUE(wait_for([&] { return events >= 3; }));
    dispatch_source_cancel(t.get());
    dispatch_source_cancel(t.get()); // a second cancel changes nothing
    ASSERT_TRUE(wait_for([&] { return cancels == 1; }));
    // Lets anything still queued run first, so a second cancel handler or a late event would be
    // counted before the checks.
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(events_after_cancel, 0);
    EXPECT_FALSE(overlap);
}

TEST(dispatch_timer, ReleaseWithoutCancelStopsIt) {
    tdu_manual_clock clock;
    auto q = dispatch_queue_create("timer release");
    std::atomic<int> events{0};
    std::atomic<int> cancels{0};
    {
        // The only reference ends with this block, and no cancel is called. The counters live
        // outside the block because the cancel handler may run after it.
        auto t = dispatch_source_create_timer(q.get(), &clock);
        dispatch_source_set_event_handler(t.get(), [&] { events++; });
        dispatch_source_set_cancel_handler(t.get(), [&] { cancels++; });
        dispatch_source_set_timer(t.get(), NSEC_PER_MSEC, NSEC_PER_MSEC, 0);
        dispatch_resume(t.get());
        for (int i = 0; i < 2; i++) {
            tdu_manual_clock_advance(&clock, NSEC_PER_MSEC);
            dispatch_sync(q.get(), [] {});
        }
        EXPECT_EQ(events, 2);
    }
    ASSERT_TRUE(wait_for([&] { return cancels == 1; }));
    // Twenty more periods pass. A timer that outlived its last reference would raise the count
    // above 2.
    tdu_manual_clock_advance(&clock, 20 * NSEC_PER_MSEC);
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(events, 2);
}

TEST(dispatch_timer, OnTheMainQueueRunsOnTheMainThread) {
    dispatch_main_init();
    auto t = dispatch_source_create_timer(dispatch_get_main_queue());
    // Plain variables are enough: the handlers run on this same thread, inside the calls to
    // dispatch_main_run_until.
    int runs = 0;
    bool on_main = true;
    bool cancelled = false;
    dispatch_source_set_event_handler(t.get(), [&] {
        on_main = on_main && dispatch_is_main_thread();
        runs++;
    });
    dispatch_source_set_cancel_handler(t.get(), [&] { cancelled = dispatch_is_main_thread(); });
    dispatch_source_set_timer(t.get(), 0, 2 * NSEC_PER_MSEC, 0);
    dispatch_resume(t.get());
    EXPECT_TRUE(dispatch_main_run_until([&] { return runs >= 3; }, kLimitNs));
    dispatch_source_cancel(t.get());
    EXPECT_TRUE(dispatch_main_run_until([&] { return cancelled; }, kLimitNs));
    EXPECT_TRUE(on_main);
}

// ---- descriptors ---------------------------------------------------------------
int udp_socket_on_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one. getsockname then reads back which
    // port it chose. The caller closes the returned descriptor.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns void because ASSERT_EQ needs that, and a failed send ends only this helper, not the
// calling test. The numbers in the texts let the receiver detect loss and wrong order.
void send_datagrams(int from, uint16_t port, int first, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int i = first; i < first + count; i++) {
        std::string text = "datagram " + std::to_string(i);
        ASSERT_EQ(sendto(from, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    }
}

TEST(dispatch_read_source, ReceivesEveryDatagramOnePerHandlerRun) {
    auto q = dispatch_queue_create("rx_queue");
    uint16_t port = 0;
    int rx = udp_socket_on_loopback(&port);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);

    auto s = dispatch_source_create_read(rx, q.get());
    ASSERT_TRUE(s);
    // Guards got and sizes_match, which the handler changes on the queue while the test thread
    // polls them.
    std::mutex m;
    std::vector<std::string> got;
    bool sizes_match = true;
    std::atomic<int> cancels{0};
    std::atomic<int> events_after_cancel{0};
    dispatch_source_set_event_handler(s.get(), [&] {
        if (cancels) events_after_cancel++;
        // One datagram per run, as the connector reads: the source fires again
        // while more are queued.
        char buf[1500];
        // MSG_DONTWAIT keeps a run that finds nothing to read from blocking the queue, and with it
        // the cancel handler.
        ssize_t n = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        std::lock_guard<std::mutex> l(m);
        // The source's data must be the size of the datagram just read, not the total of all that
        // are waiting.
        sizes_match = sizes_match && dispatch_source_get_data(s.get()) == static_cast<uint64_t>(n);
        got.emplace_back(buf, static_cast<size_t>(n));
    });
    dispatch_source_set_cancel_handler(s.get(), [&] {
        close(rx); // the descriptor is the caller's to close once cancelled
        cancels++;
    });
    // Datagrams queued before the source starts are not missed.
    send_datagrams(tx, port, 0, 5);
    dispatch_resume(s.get());
    // These arrive while the source is running, so with the first five the test covers both data
    // waiting at the start and data coming later: 5 + 195 = 200.
    send_datagrams(tx, port, 5, 195);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> l(m);
        return got.size() == 200;
    }));
    dispatch_source_cancel(s.get());
    ASSERT_TRUE(wait_for([&] { return cancels == 1; }));
    close(tx);

    std::lock_guard<std::mutex> l(m);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(got[i], "datagram " + std::to_string(i));
    EXPECT_TRUE(sizes_match);
    EXPECT_EQ(events_after_cancel, 0);
}

TEST(dispatch_read_source, CancelledFromItsHandlerItStopsWithDataStillQueued) {
    auto q = dispatch_queue_create("rx cancel");
    uint16_t port = 0;
    int rx = udp_socket_on_loopback(&port);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    send_datagrams(tx, port, 0, 50);
    auto s = dispatch_source_create_read(rx, q.get());
    std::atomic<int> reads{0};
    std::atomic<int> cancels{0};
    std::atomic<int> events_after_cancel{0};
    dispatch_source_set_event_handler(s.get(), [&] {
        if (cancels) events_after_cancel++;
        char buf[64];
        // The fifth read cancels the source from inside its own handler. Forty-five datagrams are
        // still queued, so the descriptor stays readable and only the cancel can stop further
        // runs.
        if (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0 && ++reads == 5) dispatch_source_cancel(s.get());
    });
    dispatch_source_set_cancel_handler(s.get(), [&] { cancels++; });
    dispatch_resume(s.get());
    ASSERT_TRUE(wait_for([&] { return cancels == 1; }));
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(events_after_cancel, 0);
    // The cancel handler here only counts, so the descriptor is closed once that handler is known
    // to have run.
    close(rx);
    close(tx);
}

TEST(dispatch_read_source, SuspendedItKeepsTheDataForLater) {
    auto q = dispatch_queue_create("rx suspend");
    uint16_t port = 0;
    int rx = udp_socket_on_loopback(&port);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto s = dispatch_source_create_read(rx, q.get());
    std::atomic<int> got{0};
    dispatch_source_set_event_handler(s.get(), [&] {
        char buf[64];
        if (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) got++;
    });
    dispatch_resume(s.get());
    send_datagrams(tx, port, 0, 1);
    ASSERT_TRUE(wait_for([&] { return got == 1; }));
    dispatch_suspend(s.get());
    // Waits out a handler run that had already begun or was queued when the source was suspended.
    dispatch_sync(q.get(), [] {});
    send_datagrams(tx, port, 1, 3);
    // Gives a source that ignores the suspension time to run. A slow machine could hide such a run
    // but cannot make a correct source fail here.
    tdu_sleep_ms(20);
    EXPECT_EQ(got, 1);
    dispatch_resume(s.get());
    // The three datagrams stayed in the socket during the suspension, so the count goes from 1 to
    // 4 without another send.
    ASSERT_TRUE(wait_for([&] { return got == 4; }));
    ASSERT_TRUE(cancel_and_wait(s.get()));
    close(rx);
    close(tx);
}

TEST(dispatch_read_source, ReadAndWriteSourcesShareADescriptor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto q = dispatch_queue_create("rtmp");
    auto rs = dispatch_source_create_read(sv[0], q.get());
    auto ws = dispatch_source_create_write(sv[0], q.get());
    ASSERT_TRUE(rs && ws);
    std::atomic<int> writable{0};
    std::atomic<int> read_bytes{0};
    std::atomic<int> cancels{0};
    dispatch_source_set_event_handler(ws.get(), [&] {
        EXPECT_EQ(dispatch_source_get_data(ws.get()), 1u);
        // The socket has room throughout, so a write source would fire again and again. Suspending
        // it from its third run must stop it at exactly 3.
        if (++writable == 3) dispatch_suspend(ws.get()); // as a sender with nothing left to send
    });
    dispatch_source_set_event_handler(rs.get(), [&] {
        char buf[16];
        ssize_t n = recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) read_bytes += static_cast<int>(n);
    });
    auto count_cancel = [&] { cancels++; };
    dispatch_source_set_cancel_handler(rs.get(), count_cancel);
    dispatch_source_set_cancel_handler(ws.get(), count_cancel);
    dispatch_resume(ws.get());
    dispatch_resume(rs.get());
    ASSERT_TRUE(wait_for([&] { return writable >= 3; }));
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    ASSERT_TRUE(wait_for([&] { return read_bytes == 5; }));
    // Drains the queue, so a fourth run that was already waiting would be counted before the
    // check.
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(writable, 3) << "a suspended write source stays quiet";
    // Cancelled while suspended, the write source still runs its cancel handler.
    dispatch_source_cancel(rs.get());
    dispatch_source_cancel(ws.get());
    // Both sources watch sv[0], so it may be closed only after both cancel handlers have run.
    ASSERT_TRUE(wait_for([&] { return cancels == 2; }));
    close(sv[0]);
    close(sv[1]);
}

TEST(dispatch_read_source, ClosedDescriptorGivesNoSource) {
    auto q = dispatch_queue_create("bad fd");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    close(fd);
    // The number was a valid descriptor a moment ago, so this covers a closed one, while -1 below
    // was never open. Both must give an empty reference and not a source that stays silent.
    EXPECT_FALSE(dispatch_source_create_read(fd, q.get()));
    EXPECT_FALSE(dispatch_source_create_write(-1, q.get()));
}

TEST(dispatch_source_resume, ResumingARunningSourceIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A new source is suspended, so the first resume is legal. The second finds it running and
    // must stop the process with the matched text.
    EXPECT_DEATH(
        {
            auto q = dispatch_queue_create("resume");
            auto s = dispatch_source_create_data_add(q.get());
            dispatch_resume(s.get());
            dispatch_resume(s.get());
        },
        "not suspended");
}

// ---- added data --------------------------------------------------------------
TEST(dispatch_data_source, MergedValuesAddUpAcrossHandlerRuns) {
    auto q = dispatch_queue_create("asap");
    auto s = dispatch_source_create_data_add(q.get());
    std::atomic<uint64_t> sum{0};
    std::atomic<int> runs{0};
    dispatch_source_set_event_handler(s.get(), [&] {
        sum += dispatch_source_get_data(s.get());
        runs++;
    });
    dispatch_source_merge_data(s.get(), 5); // kept while suspended
    dispatch_resume(s.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            // Four threads add 1000 each, and with the 5 merged before the resume the sum is 4005.
            // A lost merge would leave the wait below unmet.
            for (int i = 0; i < 1000; i++)
                dispatch_source_merge_data(s.get(), 1);
        });
    for (auto& t : threads)
        t.join();
    dispatch_source_merge_data(s.get(), 0); // nothing to deliver
    ASSERT_TRUE(wait_for([&] { return sum == 4005; }));
    // There are 4001 merges of a non-zero value, and each can cause at most one run. Merges that
    // come close together share a run, so there may be far fewer.
    EXPECT_LE(runs, 4001);
    ASSERT_TRUE(cancel_and_wait(s.get()));
}

// ---- path watches ------------------------------------------------------------
TEST(dispatch_path_watch, FolderFiresOnCreateRenameAndDelete) {
    temp_folder dir("dispatch_test_");
    ASSERT_FALSE(dir.path.empty());
    auto q = dispatch_queue_create("file library");
    auto w = dispatch_source_create_path_watch(dir.path.c_str(), q.get());
    ASSERT_TRUE(w);
    std::atomic<uint64_t> events{0};
    std::atomic<int> cancels{0};
    // Adds up the reported data instead of counting runs, since one run may stand for several
    // events.
    dispatch_source_set_event_handler(w.get(), [&] { events += dispatch_source_get_data(w.get()); });
    dispatch_source_set_cancel_handler(w.get(), [&] { cancels++; });
    dispatch_resume(w.get());

    std::string a = dir.path + "/a.mov";
    std::string b = dir.path + "/b.mov";
    FILE* f = fopen(a.c_str(), "w");
    ASSERT_TRUE(f);
    ASSERT_TRUE(wait_for([&] { return events >= 1; })) << "create";
    fputs("data", f);
    fclose(f);
    // Taken afresh so that the wait counts on from here. The two halves of the rename may arrive
    // in one run or in two, and the sum grows by 2 either way.
    uint64_t before = events;
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return events >= before + 2; })) << "rename: moved out and in";
    before = events;
    ASSERT_EQ(unlink(b.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return events >= before + 1; })) << "delete";
    dispatch_source_cancel(w.get());
    ASSERT_TRUE(wait_for([&] { return cancels == 1; }));
}

TEST(dispatch_path_watch, FileFiresOnWrite) {
    temp_folder dir("dispatch_test_");
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir.path + "/seg-index";
    // The file must exist before it can be watched, and it is opened here, ahead of the watch, so
    // its creation cannot be taken for the write under test.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    auto q = dispatch_queue_create("watch file");
    auto w = dispatch_source_create_path_watch(path.c_str(), q.get());
    ASSERT_TRUE(w);
    std::atomic<int> runs{0};
    dispatch_source_set_event_handler(w.get(), [&] { runs++; });
    dispatch_resume(w.get());
    fputs("1\n", f);
    // Without the flush the two bytes could stay in the stdio buffer, and the watch would see no
    // write until the file is closed.
    fflush(f);
    EXPECT_TRUE(wait_for([&] { return runs >= 1; }));
    ASSERT_TRUE(cancel_and_wait(w.get()));
    fclose(f);
}

TEST(dispatch_path_watch, MissingPathGivesNoSource) {
    auto q = dispatch_queue_create("watch missing");
    EXPECT_FALSE(dispatch_source_create_path_watch("/tmp/dispatch_test_no_such_folder/x", q.get()));
    // A null path must be refused in the same way as a missing one, with an empty reference.
    EXPECT_FALSE(dispatch_source_create_path_watch(nullptr, q.get()));
}

} // namespace
