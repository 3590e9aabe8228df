/*
 * Checks which callbacks a clock makes, in what order and with what time stamps, for a clock
 * ticked by hand, a timer on a private queue and a timer on the main queue. Every client appends
 * its calls as text to one shared vector, so the order between clients is visible too. That vector
 * has no lock: it is touched on the calling thread, or on the clock's queue through dispatch_sync.
 * Time comes from a manual clock in nanoseconds, while the clients get microseconds.
 */
#include "media/mflow/vclock.hpp"
#include "media/mflow/vclock_timer.hpp"

#include "support/vclock_manual.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Serves as the callbacks' context and as the identity by which vclock_remove_client finds the
// client. The clock field is needed for changing the client list from inside a call.
struct client {
    std::string name;
    std::vector<std::string>* calls;
    vclock* clock = nullptr;
    client* leave_on_next_frame = nullptr; // removes this client from inside its own call
    client* join_on_next_frame = nullptr;
};

void _control(void* ctx, int32_t event) {
    auto* c = static_cast<client*>(ctx);
    c->calls->push_back(c->name + " control " + std::to_string(event));
}

void _prepare(void* ctx, int64_t ts, int32_t) {
    auto* c = static_cast<client*>(ctx);
    c->calls->push_back(c->name + " prepare " + std::to_string(ts));
}

void _commit(void* ctx, int64_t ts, int32_t) {
    auto* c = static_cast<client*>(ctx);
    c->calls->push_back(c->name + " commit " + std::to_string(ts));
}

void _provide(void* ctx, int64_t ts, int32_t period) {
    auto* c = static_cast<client*>(ctx);
    c->calls->push_back(c->name + " frame " + std::to_string(ts) + " " + std::to_string(period));
    // The exchange empties the field first, so the removal happens in one frame only and later
    // frames leave the list alone.
    if (client* l = std::exchange(c->leave_on_next_frame, nullptr)) vclock_remove_client(c->clock, l);
    // The joining client gets no prepare or commit callback, so only its control and frame calls
    // can show up in the log.
    if (client* j = std::exchange(c->join_on_next_frame, nullptr))
        vclock_add_client(c->clock, j, j, _control, nullptr, nullptr, _provide);
}

} // namespace

TEST(vclock, the_manual_clock_calls_its_clients_once_per_frame_on_the_callers_thread) {
    tdu_manual_clock time(5000000000); // 5 s
    auto clock = vclock_manual_create(&time, 33333);
    std::vector<std::string> calls;
    client a{"a", &calls, clock.get()}, b{"b", &calls, clock.get()}, c{"c", &calls, clock.get()};
    EXPECT_EQ(vclock_add_client(clock.get(), &a, &a, _control, _prepare, _commit, _provide), 0);
    vclock_add_client(clock.get(), &b, &b, _control, nullptr, nullptr, _provide);
    vclock_manual_tick(clock.get());
    // The stamp is the time after the tick: 5000000 + 33333 = 5033333 us. Prepare precedes the
    // frame calls of all clients and commit follows them, which is why b's frame lies between a's
    // frame and a's commit.
    EXPECT_EQ(calls, (std::vector<std::string>{"a prepare 5033333", "a frame 5033333 33333",
                                               "b frame 5033333 33333", "a commit 5033333"}));
    calls.clear();
    vclock_manual_event(clock.get(), VCLOCK_EVENT_RESTART);
    EXPECT_EQ(calls, (std::vector<std::string>{"a control 4", "b control 4"}));

    // a removes b before b's turn and lets c join: b hears nothing more, c
    // starts at the next frame.
    calls.clear();
    a.leave_on_next_frame = &b;
    a.join_on_next_frame = &c;
    vclock_manual_tick(clock.get());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"a prepare 5066666", "a frame 5066666 33333", "a commit 5066666"}));
    calls.clear();
    vclock_manual_tick(clock.get());
    EXPECT_EQ(calls, (std::vector<std::string>{"a prepare 5099999", "a frame 5099999 33333",
                                               "c frame 5099999 33333", "a commit 5099999"}));
    vclock_remove_client(clock.get(), &a);
    vclock_remove_client(clock.get(), &c);
    calls.clear();
    vclock_manual_tick(clock.get());
    EXPECT_TRUE(calls.empty());
    // Ticks advance the time even without clients: four ticks of 33333 us from 5 s make 5133332
    // us.
    EXPECT_EQ(time.now_ns(), 5133332000);

    // No clock, or a host that left the slots empty: nothing happens.
    EXPECT_EQ(vclock_add_client(nullptr, &a, &a, _control, nullptr, nullptr, _provide), 0);
    vclock_remove_client(nullptr, &a);
    auto bare = c3_ref<vclock>::adopt(new vclock());
    EXPECT_EQ(vclock_add_client(bare.get(), &a, &a, _control, nullptr, nullptr, _provide), 0);
    vclock_remove_client(bare.get(), &a);
}

TEST(vclock, the_timer_clock_restarts_its_clients_then_calls_them_on_its_queue_on_a_fixed_grid) {
    tdu_manual_clock time(5000000000); // 5 s
    auto queue = dispatch_queue_create("vclock-timer-test");
    auto clock = vclock_timer_create(queue.get(), 50, &time);
    // 50 frames per second give 1000000 / 50 = 20000 us.
    EXPECT_EQ(clock->period_us, 20000);
    std::vector<std::string> calls;
    client a{"a", &calls, clock.get()};
    // Adding and starting on the clock's own queue keeps them from overlapping with the timer's
    // calls.
    dispatch_sync(queue.get(), [&] {
        vclock_add_client(clock.get(), &a, &a, _control, nullptr, nullptr, _provide);
        vclock_timer_start(clock.get());
    });
    // Read on the queue as well, so the look at calls is ordered after the clock's work there.
    dispatch_sync(queue.get(), [&] { EXPECT_EQ(calls, std::vector<std::string>{"a control 4"}); });
    tdu_manual_clock_advance(&time, 20 * NSEC_PER_MSEC);
    // One period after the start: 5000000 + 20000. The check counts on the advance having queued
    // the timer's work before this block.
    dispatch_sync(queue.get(), [&] { EXPECT_EQ(calls.back(), "a frame 5020000 20000"); });
    tdu_manual_clock_advance(&time, 60 * NSEC_PER_MSEC); // missed frames: the latest one's time
    // The advance passes the grid points 5040000, 5060000 and 5080000; the last call must carry
    // the newest of them.
    dispatch_sync(queue.get(), [&] { EXPECT_EQ(calls.back(), "a frame 5080000 20000"); });
    // Stopping on the queue means no tick is halfway through when the client is removed, so the
    // later advance of five periods must add nothing.
    dispatch_sync(queue.get(), [&] {
        vclock_timer_stop(clock.get());
        vclock_remove_client(clock.get(), &a);
    });
    const size_t n = calls.size();
    tdu_manual_clock_advance(&time, 100 * NSEC_PER_MSEC);
    dispatch_sync(queue.get(), [&] { EXPECT_EQ(calls.size(), n); });
}

// The mixer host's clock runs its clients on the main queue, the timer
// following the manual clock.
TEST(vclock, the_main_clock_calls_its_clients_on_the_main_queue) {
    dispatch_main_init();
    tdu_manual_clock time(2000000000);
    auto clock = vclock_main_create(25, &time);
    EXPECT_EQ(clock->queue.get(), dispatch_get_main_queue());
    std::vector<std::string> calls;
    client a{"a", &calls, clock.get()};
    vclock_add_client(clock.get(), &a, &a, _control, nullptr, nullptr, _provide);
    vclock_timer_start(clock.get());
    // The restart event has arrived although the main queue has not been run yet, so it comes from
    // within vclock_timer_start.
    EXPECT_EQ(calls, std::vector<std::string>{"a control 4"});
    tdu_manual_clock_advance(&time, 40 * NSEC_PER_MSEC);
    // This thread has to run the main queue itself for the tick to be delivered. Two entries are
    // the restart and one frame, stamped 2000000 + 40000 us; the 10 s only bound a failing run.
    EXPECT_TRUE(dispatch_main_run_until([&] { return calls.size() == 2; }, 10 * NSEC_PER_SEC));
    EXPECT_EQ(calls.back(), "a frame 2040000 40000");
    vclock_timer_stop(clock.get());
    vclock_remove_client(clock.get(), &a);
}
