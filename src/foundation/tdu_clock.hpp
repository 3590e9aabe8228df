// Clocks passed to whatever waits for time or reads it (the dispatch layer's
// timers, pacing, schedules), so that tests drive time by hand instead of
// sleeping: the monotonic clock by default, a manual clock in tests
// (tests/support, "support/tdu_manual_clock.hpp").
#pragma once

#include <cstdint>

// Nanoseconds that never go backwards. A clock outlives every timer and
// component that follows it.
struct tdu_clock {
    virtual ~tdu_clock() = default;
    virtual int64_t now_ns() const = 0;
    // Microseconds, the unit of times passed between components.
    int64_t now_us() const { return now_ns() / 1000; }
};

// The process's monotonic clock (CLOCK_MONOTONIC, the scale of
// tdu_mach_absolute_time); never destroyed.
tdu_clock* tdu_clock_monotonic();
// c's time; NULL means the monotonic clock.
int64_t tdu_clock_now(const tdu_clock* c);
