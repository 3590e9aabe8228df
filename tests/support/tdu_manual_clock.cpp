/*
 * Raises a manual clock's atomic time, then notifies dispatch even if the time stayed put.
 */
#include "support/tdu_manual_clock.hpp"

#include "foundation/dispatch.hpp"

void tdu_manual_clock_advance(tdu_manual_clock* c, int64_t ns) {
    if (ns > 0) c->now.fetch_add(ns);
    dispatch_clock_advanced(c);
}

void tdu_manual_clock_set(tdu_manual_clock* c, int64_t ns) {
    int64_t cur = c->now.load();
    // A failed exchange reloads cur, so a concurrent move to ns or beyond ends the loop.
    while (cur < ns && !c->now.compare_exchange_weak(cur, ns)) {
    }
    dispatch_clock_advanced(c);
}
