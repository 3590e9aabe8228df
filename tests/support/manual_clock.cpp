/*
 * Moves the time forward, then notifies dispatch even if nothing moved.
 */
#include "support/manual_clock.hpp"

void manual_clock::advance(int64_t ns) {
    if (ns > 0) now_.fetch_add(ns);
    dispatch_clock_advanced(this);
}

void manual_clock::advance_to(int64_t t_ns) {
    int64_t cur = now_.load();
    // A failed exchange reloads cur, so a later time set concurrently stays.
    while (cur < t_ns && !now_.compare_exchange_weak(cur, t_ns)) {
    }
    dispatch_clock_advanced(this);
}
