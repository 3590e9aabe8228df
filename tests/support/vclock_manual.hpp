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

#include <algorithm>
#include <cstdint>
#include <vector>

struct vclock_manual : vclock {
    tdu_manual_clock* time = nullptr; // not owned
    int32_t period_us = 0;
    std::vector<_vclock_client> clients;
    int32_t calling = 0; // depth of client calls in progress
};

inline int32_t _vclock_manual_add(vclock* clock, const void* key, void* ctx, vclock_control_fn control,
                                  vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
                                  vclock_provide_frame_fn provide_frame) {
    auto* me = static_cast<vclock_manual*>(clock);
    _vclock_client c;
    c.key = key;
    c.ctx = ctx;
    c.control = control;
    c.prepare_frame = prepare_frame;
    c.commit_frame = commit_frame;
    c.provide_frame = provide_frame;
    me->clients.push_back(c);
    return 0;
}

inline void _vclock_manual_sweep(vclock_manual* me) {
    if (me->calling == 0) std::erase_if(me->clients, [](const _vclock_client& c) { return c.to_be_removed; });
}

inline void _vclock_manual_remove(vclock* clock, const void* key) {
    auto* me = static_cast<vclock_manual*>(clock);
    for (auto& c : me->clients)
        if (c.key == key) c.to_be_removed = true;
    _vclock_manual_sweep(me);
}

inline c3_ref<vclock_manual> vclock_manual_create(tdu_manual_clock* time, int32_t period_us) {
    auto me = c3_ref<vclock_manual>::adopt(new vclock_manual());
    me->time = time;
    me->period_us = period_us;
    me->_add_client = _vclock_manual_add;
    me->_remove_client = _vclock_manual_remove;
    return me;
}

// Calls fn(client) for every client registered before the call that has not
// left by the time its turn comes.
template <typename F> void _vclock_manual_each(vclock_manual* me, F fn) {
    me->calling++;
    size_t n = me->clients.size();
    for (size_t i = 0; i < n; i++) {
        _vclock_client c = me->clients[i]; // the vector may grow during the call
        if (!c.to_be_removed) fn(c);
    }
    me->calling--;
    _vclock_manual_sweep(me);
}

// One output frame: the time moves on by one period, then every client's
// prepare_frame, provide_frame and commit_frame (those it registered) run.
inline void vclock_manual_tick(vclock_manual* me) {
    tdu_manual_clock_advance(me->time, int64_t(me->period_us) * 1000);
    const int64_t ts = me->time->now_ns() / 1000;
    _vclock_manual_each(me, [&](const _vclock_client& c) {
        if (c.prepare_frame) c.prepare_frame(c.ctx, ts, me->period_us);
    });
    _vclock_manual_each(me, [&](const _vclock_client& c) {
        if (c.provide_frame) c.provide_frame(c.ctx, ts, me->period_us);
    });
    _vclock_manual_each(me, [&](const _vclock_client& c) {
        if (c.commit_frame) c.commit_frame(c.ctx, ts, me->period_us);
    });
}

// Sends a control event (VCLOCK_EVENT_RESTART, ...) to every client.
inline void vclock_manual_event(vclock_manual* me, int32_t event) {
    _vclock_manual_each(me, [&](const _vclock_client& c) {
        if (c.control) c.control(c.ctx, event);
    });
}
