// A clock that moves only when the test moves it: timers and dispatch_after
// items given this clock fire when it reaches their due time, so a test of
// timing never sleeps and never depends on the machine's speed.
#pragma once

#include "foundation/tdu_clock.hpp"

#include <atomic>
#include <cstdint>

struct tdu_manual_clock final : tdu_clock {
    // Starts at start_ns (not 0: code under test may take 0 for "no time").
    explicit tdu_manual_clock(int64_t start_ns = 1000000000) : now(start_ns) {}
    int64_t now_ns() const override { return now.load(); }

    std::atomic<int64_t> now;
};

// Moves the time forward by ns (negative: not at all). Returns once every
// timer and dispatch_after item of this clock that fell due has been handed
// to its queue: a dispatch_sync on that queue then waits for its handler.
void tdu_manual_clock_advance(tdu_manual_clock* c, int64_t ns);
// Sets the time to ns; a time behind the clock's leaves it where it is (a
// monotonic clock never goes back). Returns as tdu_manual_clock_advance.
void tdu_manual_clock_set(tdu_manual_clock* c, int64_t ns);
