// A video pushable between a capture source and a display-clocked consumer:
// frames are queued with a due time = time stamp + a delay, and the
// resynchroniser's own throttle hands each one to the downstream pushable at
// the clock tick that fits it best. The delay is fixed, or follows the
// smallest lag seen between the frames' time stamps and the monotonic clock,
// plus a base delay.
//
// Slots, setters and the throttle's calls run on the clock's queue (checked
// where the clock names one); the FIFO has no lock. Frames pushed while the
// throttle has not enabled the resynchroniser, or beyond the frame limit,
// are dropped silently.
#pragma once

#include "foundation/tdu_clock.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_throttle.hpp"
#include "media/mflow/vclock.hpp"

#include <cstdint>

extern const c3_class mflow_vresync_class;

inline constexpr int32_t MFLOW_VRESYNC_FIFO_SIZE = 64;

struct mflow_vresync;

// The record the throttle polls, with the way back to its resynchroniser.
struct _mflow_vresync_source : mflow_throttle_source {
    mflow_vresync* owner = nullptr;
};

struct mflow_vresync_entry {
    c3_ref<pixel_buffer> buffer;
    int64_t pts_us = 0;
    bool has_info = false;
    float info_width = 0;
    float info_height = 0;
    int32_t info_rotation = 0;
};

// Follows the smallest lag (now - pts): the estimate moves by 1/64 of the
// distance to the lowest lag seen at each frame; a new lowest lag is taken at
// once, and every 31 frames without one the floor becomes the lowest lag of
// that window, so a lag that has grown is followed within one window.
struct mflow_vresync_tracker {
    int32_t countdown = 0; // warm-up frames left: they only set the estimate
    int32_t count = 0;
    int32_t floor = 0;
    int32_t window_min = 0;
    int64_t estimate = 0;
};

struct mflow_vresync : mflow_vpushable {
    c3_ref<mflow_vpushable> downstream;
    c3_ref<mflow_throttle> throttle; // bound to the clock given at creation
    _mflow_vresync_source source;
    mflow_vresync_entry fifo[MFLOW_VRESYNC_FIFO_SIZE];
    uint32_t _fifo_in = 0;  // frames ever queued
    uint32_t _fifo_out = 0; // frames ever taken out
    int32_t _max_pending = 0;
    int64_t _delay_us = 0;
    int64_t _auto_base_us = 0;
    bool _auto = false;
    bool _enabled = false;
    bool info_pending = false;
    float info_width = 0;
    float info_height = 0;
    int32_t info_rotation = 0;
    mflow_vresync_tracker tracker;
    tdu_clock* time = nullptr; // read in automatic mode; NULL: the monotonic clock
    // The process start in microseconds of the clocks: frames count from it
    // (as capture stamps them), the frame clock's ticks and `time` do not.
    int64_t _start_us = 0;

    mflow_vresync() { clazz = &mflow_vresync_class; }
    ~mflow_vresync() override;
};

// Retains downstream; the throttle is bound to clock. The frames' time stamps
// are microseconds since the process start (tdu_mtime_us, as the capture
// provider stamps them, also over another clock); their due times are
// compared with the frame clock's ticks in microseconds of that clock, and
// so is `time`, the clock the automatic delay reads (NULL: the monotonic
// clock).
c3_ref<mflow_vresync> mflow_vresync_create(mflow_vpushable* downstream, vclock* clock,
                                           tdu_clock* time = nullptr);
// Fixed delay in seconds (rounded to the microsecond; NaN counts as 0); at
// most max_pending frames queued (clamped to 0..64).
void mflow_vresync_set_delay(mflow_vresync* v, int32_t max_pending, float seconds);
// Automatic delay: the smallest lag observed plus base seconds, from the
// next frame pushed on.
void mflow_vresync_set_auto_delay(mflow_vresync* v, int32_t max_pending, float base_seconds);
