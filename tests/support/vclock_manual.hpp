// A frame clock that ticks only when the test says so, over a
// tdu_manual_clock: each tick moves the time on by one frame period and then
// calls every client's provide_frame with the new time (microseconds) and the
// period, on the calling thread, which stands for the clock's queue. A client
// may leave (or another join) from inside a callback: a client that left is
// not called again, one that joined is called from the next tick on.
// Header-only: usable by the test programs that link the media library.
#pragma once

#include "media/mflow/vclock.hpp"
#include "support/tdu_manual_clock.hpp"
#include "media/mflow/vclock_timer.hpp"

#include <cstdint>

struct vclock_manual : vclock {
    tdu_manual_clock* time = nullptr; // not owned
    int32_t period_us = 0;
    vclock_client_list list;
};

inline int32_t _vclock_manual_add(vclock* clock, const void* key, void* ctx, vclock_control_fn control,
                                  vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
                                  vclock_provide_frame_fn provide_frame) {
    static_cast<vclock_manual*>(clock)->list.add(key, ctx, control, prepare_frame, commit_frame,
                                                 provide_frame);
    return 0;
}

inline void _vclock_manual_remove(vclock* clock, const void* key) {
    static_cast<vclock_manual*>(clock)->list.remove(key);
}

inline c3_ref<vclock_manual> vclock_manual_create(tdu_manual_clock* time, int32_t period_us) {
    auto me = c3_ref<vclock_manual>::adopt(new vclock_manual());
    me->time = time;
    me->period_us = period_us;
    me->_add_client = _vclock_manual_add;
    me->_remove_client = _vclock_manual_remove;
    return me;
}

// One output frame: the time moves on by one period, then every client's
// prepare_frame, provide_frame and commit_frame (those it registered) run.
inline void vclock_manual_tick(vclock_manual* me) {
    tdu_manual_clock_advance(me->time, int64_t(me->period_us) * 1000);
    me->list.frame(me->time->now_ns() / 1000, me->period_us);
}

// Sends a control event (VCLOCK_EVENT_RESTART, ...) to every client.
inline void vclock_manual_event(vclock_manual* me, int32_t event) {
    me->list.event(event);
}
