// The transfer rate scheduler: one per process, it steers the senders of
// the running transfer receivers. Every 2 s (a timer on "rx_queue" while
// receivers exist) it works on one receiver in turn, in two phases: it
// sends the receiver's sender its target rate for 4 s (XFER_CONTROL
// {0 ms, target}, {4000 ms, 0}), then takes a snapshot of the receiver's
// counters; at the next turn it compares what arrived in the 2 s since the
// snapshot with the target: above 2 % loss a target above the measured rate
// moves half way down to it; a rate more than 20 % under the target lowers
// the target by a sixth; below 0.2 % loss the target grows by a fifth; the
// target never falls below 1000 bytes per second. With several receivers
// the transfers take turns: when one's turn begins, the turns of the others
// that were given one have run out, and each receiver is told whether its
// sender waits for its turn (xfer_dst::sender_paused). The schedules sent
// to one source never grant it two rates at once: a turn that would begin
// while another transfer of that source still holds a grant waits for it
// (see _send_target). A turn measures and steers the sender as a whole: its
// receivers share one target.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/dispatch.hpp"
#include "peer/xfer/xfer_dst.hpp"

#include <cstdint>
#include <vector>

inline constexpr int64_t XFER_RATE_SCHED_PERIOD_MS = 2000;
inline constexpr float XFER_RATE_SCHED_FIRST_TARGET = 1000000.0f;
// How long a turn's rate lasts, and the margin a turn of another transfer of
// the same source keeps after it (for the send of the one before).
inline constexpr int64_t XFER_RATE_SCHED_TURN_MS = 4000;
inline constexpr int64_t XFER_RATE_SCHED_SWITCH_MARGIN_MS = 50;

struct xfer_rate_sched_item {
    int32_t lost = 0;
    int32_t packets = 0;
    int32_t bytes = 0;
    float target = XFER_RATE_SCHED_FIRST_TARGET;
    bool scheduled = false; // the receiver's sender was sent a schedule
};

extern const c3_class xfer_rate_sched_class;

// "rx_queue" only.
struct xfer_rate_sched : c3_obj {
    c3_ref<c3_obj_list> receivers;
    std::vector<xfer_rate_sched_item> items; // one per receiver, same order
    c3_ref<dispatch_source> timer;
    tdu_clock* clock = nullptr; // the timer's (NULL: the monotonic clock); not owned
    bool timed = true;          // false: ticks come from the caller (tests)
    int32_t current = 0;
    int32_t marked = -1;
    int32_t phase = 0;

    xfer_rate_sched();
    ~xfer_rate_sched() override;
};

// The process-wide scheduler, created by the first caller.
xfer_rate_sched* xfer_rate_sched_get();
// A scheduler of its own without timer (tests drive it with the tick).
c3_ref<xfer_rate_sched> xfer_rate_sched_create_untimed();
// On "rx_queue".
void xfer_rate_sched_add(xfer_rate_sched* me, xfer_dst* dst);
void xfer_rate_sched_remove(xfer_rate_sched* me, xfer_dst* dst);
void _xfer_rate_sched_tick(xfer_rate_sched* me);
// Lets the timer follow clock (NULL: the monotonic clock), which must outlive
// it; a running timer starts again on it. For tests that run transfers on a
// manual clock. On "rx_queue".
void xfer_rate_sched_set_clock(xfer_rate_sched* me, tdu_clock* clock);
// The integer rate a target is sent as: clamped to 1000..INT32_MAX first.
int32_t xfer_rate_sched_rate(float target);
