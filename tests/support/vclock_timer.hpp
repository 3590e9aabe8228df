// A frame clock for hosts without a mixer: a dispatch timer at a given rate
// on a given queue calls every client's provide_frame (and prepare/commit)
// once per output frame, with the time stamp of that frame on a fixed grid
// (microseconds of the timer's clock) and the period rounded to the
// microsecond. Starting it sends control event 4 (the clock restarted) to
// the clients first. Clients register, leave and are called on the queue;
// start and stop are called there too.
// Header-only: usable by the test programs that link the media library.
#pragma once

#include "foundation/dispatch.hpp"
#include "media/mflow/vclock.hpp"
#include "support/vclock_clients.hpp"

#include <cmath>
#include <cstdint>

struct vclock_timer : vclock {
    tdu_clock* time = nullptr; // the timer's clock, not owned; NULL: monotonic
    int32_t period_us = 0;
    vclock_client_list list;
    c3_ref<dispatch_source> timer; // while started
    int64_t start_us = 0;
    int64_t frames = 0; // output frames since start

    ~vclock_timer() override { TDU_ASSERT(!timer); }
};

inline int32_t _vclock_timer_add(vclock* clock, const void* key, void* ctx, vclock_control_fn control,
                                 vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
                                 vclock_provide_frame_fn provide_frame) {
    vclock_assert_queue(clock);
    static_cast<vclock_timer*>(clock)->list.add(key, ctx, control, prepare_frame, commit_frame,
                                                provide_frame);
    return 0;
}

inline void _vclock_timer_remove(vclock* clock, const void* key) {
    vclock_assert_queue(clock);
    static_cast<vclock_timer*>(clock)->list.remove(key);
}

// A clock of hz frames per second (0.5 to 1000) on queue; stopped until
// vclock_timer_start.
inline c3_ref<vclock_timer> vclock_timer_create(dispatch_queue* queue, double hz, tdu_clock* time = nullptr) {
    TDU_ASSERT(queue != nullptr && hz >= 0.5 && hz <= 1000);
    auto me = c3_ref<vclock_timer>::adopt(new vclock_timer());
    me->queue = c3_ref<dispatch_queue>::retain(queue);
    me->time = time;
    me->period_us = int32_t(std::lround(1e6 / hz));
    me->_add_client = _vclock_timer_add;
    me->_remove_client = _vclock_timer_remove;
    return me;
}

// On the clock's queue: event 4 to every client, then a frame every period
// from one period on. Frames missed while the queue was busy are skipped:
// the next call carries the time stamp of the latest one.
inline void vclock_timer_start(vclock_timer* me) {
    vclock_assert_queue(me);
    TDU_ASSERT(!me->timer);
    me->list.event(VCLOCK_EVENT_RESTART);
    me->start_us = tdu_clock_now(me->time) / 1000;
    me->frames = 0;
    me->timer = dispatch_source_create_timer(me->queue.get(), me->time);
    dispatch_source* timer = me->timer.get();
    // The handler runs on the queue, where stop cancels the timer: it never
    // runs after stop, so the raw pointer stays valid.
    dispatch_source_set_event_handler(timer, [me, timer] {
        me->frames += int64_t(dispatch_source_get_data(timer));
        me->list.frame(me->start_us + me->frames * me->period_us, me->period_us);
    });
    const int64_t period_ns = int64_t(me->period_us) * NSEC_PER_USEC;
    dispatch_source_set_timer(timer, period_ns, period_ns, 0);
    dispatch_resume(timer);
}

// On the clock's queue: no frame after it returns. Stop before the last
// release.
inline void vclock_timer_stop(vclock_timer* me) {
    vclock_assert_queue(me);
    if (!me->timer) return;
    dispatch_source_cancel(me->timer.get());
    me->timer = nullptr;
}
