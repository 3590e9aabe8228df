// Pacing of a frame source against the host's frame clock. At every output
// frame the throttle decides which queued frame the consumer shows: it hands
// the source's first frame over (deliver_frame) or drops a stale one
// (discard_frame), and keeps a small phase correction so that frames arriving
// consistently near the middle between two ticks do not flip between them.
//
// The source lends the throttle a record that it keeps up to date itself
// (first and second queued frame and their due times, in the clock's
// microseconds) and calls source_did_update_data after every change: a late
// frame goes out at once, an early one waits for the tick it fits.
//
// The fake throttle has the same interface, uses no clock and hands every
// frame over as soon as the source reports it.
//
// Everything runs on the clock's queue; the throttle has no lock. Contract
// violations (attach twice, detach of another source, a clock change while
// attached, a data update from inside a source call) are assertions.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_clock.hpp"
#include "media/mflow/vclock.hpp"

#include <cstdint>

extern const c3_class mflow_throttle_class;
extern const c3_class mflow_throttle_fake_class;

struct mflow_throttle_source {
    bool first_available = false;
    int64_t first_due = 0; // microseconds of the clock
    bool second_available = false;
    int64_t second_due = 0;
    // The throttle starts polling: the first tick after attach or a clock
    // restart (the fake throttle: at attach, with the monotonic time and no
    // period). May be NULL for the clocked throttle.
    void (*enable)(mflow_throttle_source* src, int64_t ts, int32_t period) = nullptr;
    // The clock restarted: drop what is held. May be NULL.
    void (*disable)(mflow_throttle_source* src) = nullptr;
    // Hand the first frame to the consumer now; lateness in µs, positive late.
    void (*deliver_frame)(mflow_throttle_source* src, int32_t lateness_us) = nullptr;
    // Drop the first frame; value = how far the next frame is from the next
    // tick, µs.
    void (*discard_frame)(mflow_throttle_source* src, int32_t value) = nullptr;
};

struct mflow_throttle : c3_obj {
    int64_t _ts = 0;     // time stamp of the last tick
    int32_t _period = 0; // period of that tick, µs
    void (*attach_source)(mflow_throttle* t, mflow_throttle_source* src) = nullptr;
    void (*detach_source)(mflow_throttle* t, mflow_throttle_source* src) = nullptr;
    void (*source_did_update_data)(mflow_throttle* t) = nullptr;
    bool _restart = true;             // until the first tick after creation, attach, detach or restart
    int32_t callback_in_progress = 0; // depth of source calls in progress
    bool _tick_valid = false;         // a tick was seen since the last restart
    bool _synced = false;             // a frame was judged since the last tick
    int32_t _lateness = 0;            // of the last delivered frame, µs (positive = late)
    int32_t _correction = 0;          // phase correction, µs: 0 or ±period/10
    c3_ref<vclock> clock;
    mflow_throttle_source* source = nullptr; // attached source, not owned

    mflow_throttle() { clazz = &mflow_throttle_class; }
    ~mflow_throttle() override;
};

struct mflow_throttle_fake : mflow_throttle {
    tdu_clock* time = nullptr; // the time given to enable; NULL: the monotonic clock

    mflow_throttle_fake() { clazz = &mflow_throttle_fake_class; }
};

c3_ref<mflow_throttle> mflow_throttle_create();
// Only while no source is attached.
void mflow_throttle_set_clock(mflow_throttle* t, vclock* clock);
// time: the clock read for the source's enable (NULL: the monotonic clock).
c3_ref<mflow_throttle_fake> mflow_throttle_fake_create(tdu_clock* time = nullptr);

// The calls through the slots.
inline void mflow_throttle_attach_source(mflow_throttle* t, mflow_throttle_source* src) {
    t->attach_source(t, src);
}
inline void mflow_throttle_detach_source(mflow_throttle* t, mflow_throttle_source* src) {
    t->detach_source(t, src);
}
inline void mflow_throttle_source_did_update_data(mflow_throttle* t) {
    t->source_did_update_data(t);
}
