/*
 * Keeps the list of a frame clock's clients and calls them from a repeating dispatch timer.
 * Creation puts two registration functions into the clock's slots; they check the queue and
 * forward to the list. Starting sends the restart event, and from then on each firing adds the
 * elapsed periods to a frame count, turns that into a time stamp and runs three rounds over the
 * clients. The list has no lock: registration, rounds, start and stop rely on running on one
 * queue.
 */
#include "media/mflow/vclock_timer.hpp"

#include <algorithm>
#include <cmath>

void vclock_client_list::add(const void* key, void* ctx, vclock_control_fn control,
                             vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
                             vclock_provide_frame_fn provide_frame) {
    _vclock_client c;
    c.key = key;
    c.ctx = ctx;
    c.control = control;
    c.prepare_frame = prepare_frame;
    c.commit_frame = commit_frame;
    c.provide_frame = provide_frame;
    clients.push_back(c);
}

void vclock_client_list::remove(const void* key) {
    // Inside a round the entry has to stay, because each() is indexing the vector; the mark alone
    // makes later turns skip it.
    for (auto& c : clients)
        if (c.key == key) c.to_be_removed = true;
    sweep();
}

void vclock_client_list::sweep() {
    // With nested rounds the outermost one brings calling back to 0 and does the erasing.
    if (calling == 0) std::erase_if(clients, [](const _vclock_client& c) { return c.to_be_removed; });
}

template <typename F> void vclock_client_list::each(F fn) {
    calling++;
    // The count is fixed here, so a client added by a callback waits for the next round.
    size_t n = clients.size();
    for (size_t i = 0; i < n; i++) {
        _vclock_client c = clients[i]; // the vector may grow during the call
        if (!c.to_be_removed) fn(c);
    }
    calling--;
    sweep();
}

void vclock_client_list::frame(int64_t ts, int32_t period) {
    // Each round takes its own count, so a client that joins during prepare already gets provide
    // and commit for the same frame.
    each([&](const _vclock_client& c) {
        if (c.prepare_frame) c.prepare_frame(c.ctx, ts, period);
    });
    each([&](const _vclock_client& c) {
        if (c.provide_frame) c.provide_frame(c.ctx, ts, period);
    });
    each([&](const _vclock_client& c) {
        if (c.commit_frame) c.commit_frame(c.ctx, ts, period);
    });
}

void vclock_client_list::event(int32_t event) {
    each([&](const _vclock_client& c) {
        if (c.control) c.control(c.ctx, event);
    });
}

namespace {

int32_t _add(vclock* clock, const void* key, void* ctx, vclock_control_fn control,
             vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
             vclock_provide_frame_fn provide_frame) {
    vclock_assert_queue(clock);
    static_cast<vclock_timer*>(clock)->list.add(key, ctx, control, prepare_frame, commit_frame,
                                                provide_frame);
    return 0;
}

void _remove(vclock* clock, const void* key) {
    vclock_assert_queue(clock);
    static_cast<vclock_timer*>(clock)->list.remove(key);
}

} // namespace

vclock_timer::~vclock_timer() {
    TDU_ASSERT(!timer);
}

c3_ref<vclock_timer> vclock_timer_create(dispatch_queue* queue, double hz, tdu_clock* time) {
    TDU_ASSERT(queue != nullptr && hz >= 0.5 && hz <= 1000);
    auto me = c3_ref<vclock_timer>::adopt(new vclock_timer());
    me->queue = c3_ref<dispatch_queue>::retain(queue);
    me->time = time;
    // 30 Hz gives 33333, and the time stamps are multiples of this rounded value: 30 frames span
    // 999990 microseconds.
    me->period_us = int32_t(std::lround(1e6 / hz));
    me->_add_client = _add;
    me->_remove_client = _remove;
    return me;
}

c3_ref<vclock_timer> vclock_main_create(double hz, tdu_clock* time) {
    return vclock_timer_create(dispatch_get_main_queue(), hz, time);
}

void vclock_timer_start(vclock_timer* me) {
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
        // The data is the number of periods since the last call. If 3 have passed, frames goes
        // from 10 to 13 and one frame goes out.
        me->frames += int64_t(dispatch_source_get_data(timer));
        me->list.frame(me->start_us + me->frames * me->period_us, me->period_us);
    });
    const int64_t period_ns = int64_t(me->period_us) * NSEC_PER_USEC;
    dispatch_source_set_timer(timer, period_ns, period_ns, 0);
    dispatch_resume(timer);
}

void vclock_timer_stop(vclock_timer* me) {
    vclock_assert_queue(me);
    if (!me->timer) return;
    dispatch_source_cancel(me->timer.get());
    me->timer = nullptr;
}
