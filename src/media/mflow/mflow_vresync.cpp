/*
 * Holds timestamped frames in a ring and lets a throttle pick the clock tick at which each one
 * goes downstream. A push stores the frame and refreshes a small record of the two oldest entries.
 * The throttle reads that record and calls back to deliver or discard the head. Begin attaches the
 * record to the throttle and end detaches it, so frames flow only between the two and while the
 * throttle keeps the source enabled. The ring, the record and the delay are shared without a lock,
 * which is why the entry points check the clock's queue.
 */
#include "media/mflow/mflow_vresync.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

const c3_class mflow_vresync_class = {"mflow_vresync", &mflow_vpushable_class};

namespace {

// The in and out counters run freely and are masked only when a slot is addressed: counter 66
// lands in slot 2.
constexpr uint32_t FIFO_MASK = MFLOW_VRESYNC_FIFO_SIZE - 1;
static_assert((MFLOW_VRESYNC_FIFO_SIZE & FIFO_MASK) == 0, "the FIFO index wraps with the counters");

mflow_vresync* _me(mflow_vpushable* p) {
    return static_cast<mflow_vresync*>(p);
}

mflow_vresync* _owner(mflow_throttle_source* src) {
    return static_cast<_mflow_vresync_source*>(src)->owner;
}

void _check_queue(const mflow_vresync* me, dispatch_call_site where = dispatch_call_site::current()) {
    vclock_assert_queue(me->throttle->clock.get(), where);
}

uint32_t _queued(const mflow_vresync* me) {
    // Unsigned subtraction stays right when the counters overflow: in = 2 and out = 4294967294
    // still give 4.
    return me->_fifo_in - me->_fifo_out;
}

// Seconds to microseconds, rounded to the nearest; NaN is no delay and
// values beyond ±11 days are held there (a delay that long means nothing).
int64_t _seconds_to_us(float seconds) {
    if (std::isnan(seconds)) return 0;
    // Clamping first keeps infinities and huge values away from llround, whose result would
    // otherwise be unspecified.
    const double us = std::clamp(double(seconds) * 1e6, -1e12, 1e12);
    return std::llround(us);
}

// Must run after a change to the ring or to the delay, since the throttle sees only this record.
// With a start of 5,000,000, a delay of 100,000 and a time stamp of 40,000, the due time is
// 5,140,000.
void _update_record(mflow_vresync* me) {
    mflow_throttle_source& s = me->source;
    const uint32_t n = _queued(me);
    s.first_available = n > 0;
    // Due times in the clock's microseconds, the ones the frame clock ticks in.
    const int64_t base = me->_start_us + me->_delay_us;
    s.first_due = n > 0 ? base + me->fifo[me->_fifo_out & FIFO_MASK].pts_us : 0;
    s.second_available = n > 1;
    s.second_due = n > 1 ? base + me->fifo[(me->_fifo_out + 1) & FIFO_MASK].pts_us : 0;
}

// 32-bit arithmetic with defined wrap-around.
int32_t _sub32(int64_t a, int64_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

void _tracker_reset(mflow_vresync_tracker* t) {
    *t = mflow_vresync_tracker{};
    t->countdown = 10;
}

// During warm-up each frame overwrites the estimate, so the tenth frame's lag is the one that
// stays. Afterwards floor and window_min are kept relative to the estimate.
void _tracker_update(mflow_vresync_tracker* t, int64_t pts_us, int64_t now_us) {
    const int64_t d = now_us - pts_us;
    if (t->countdown > 0) {
        t->countdown--;
        t->estimate = d;
        t->count = 1;
        t->floor = 0;
        t->window_min = 0;
        return;
    }
    const int32_t x = _sub32(d, t->estimate);
    const bool new_min = t->count == 0 || x < t->window_min;
    const int32_t w = new_min ? x : t->window_min;
    int32_t floor = t->floor;
    if (new_min && x < t->floor) {
        floor = x;
        // A zero count makes the next frame open a new window, whatever its lag.
        t->count = 0;
    } else if (t->count++ > 30) {
        floor = w;
        t->count = 0;
    }
    // The estimate moves by q, so both relative values give up q to keep meaning the same lag.
    // With estimate 1000 and a new floor of -640, q is -10: the estimate becomes 990 and the floor
    // -630. Division truncates, so a distance under 64 moves nothing.
    const int32_t q = floor / 64;
    t->estimate += q;
    t->floor = _sub32(floor, q);
    t->window_min = _sub32(w, q);
}

// Releases every queued frame; information that rode on one of them rides
// on the next frame pushed.
void _empty_fifo(mflow_vresync* me) {
    bool had_info = false;
    while (me->_fifo_in != me->_fifo_out) {
        mflow_vresync_entry& e = me->fifo[me->_fifo_out & FIFO_MASK];
        had_info = had_info || e.has_info;
        e.has_info = false;
        e.buffer = nullptr;
        me->_fifo_out++;
    }
    // Raising the flag is enough, because the info_* members still hold the values set last.
    if (had_info) me->info_pending = true;
    _update_record(me);
}

// ---- the throttle's calls ---------------------------------------------------

void _src_enable(mflow_throttle_source* src, int64_t, int32_t) {
    mflow_vresync* me = _owner(src);
    _check_queue(me);
    me->_enabled = true;
    // The delay may have changed while the source was disabled, and the setter leaves the record
    // alone then.
    _update_record(me);
}

void _src_disable(mflow_throttle_source* src) {
    mflow_vresync* me = _owner(src);
    _check_queue(me);
    me->_enabled = false;
    _empty_fifo(me);
}

// Takes the head frame out; its information goes downstream in any case, the
// frame itself only when push is set.
void _take_head(mflow_vresync* me, bool push) {
    _check_queue(me);
    TDU_ASSERT(me->_fifo_in != me->_fifo_out);
    mflow_vresync_entry& e = me->fifo[me->_fifo_out & FIFO_MASK];
    // The reference moves to a local, which keeps the picture alive through the downstream call
    // although its slot is already free. Ring and record are settled before anything downstream
    // runs.
    c3_ref<pixel_buffer> buffer = std::move(e.buffer);
    const int64_t pts = e.pts_us;
    const bool has_info = std::exchange(e.has_info, false);
    const int32_t rotation = e.info_rotation;
    const float width = e.info_width, height = e.info_height;
    me->_fifo_out++;
    _update_record(me);
    mflow_vpushable* d = me->downstream.get();
    if (has_info && d->set_frame_info) d->set_frame_info(d, rotation, width, height);
    if (push && d->push_native_frame) d->push_native_frame(d, pts, buffer.get());
}

void _src_deliver_frame(mflow_throttle_source* src, int32_t) {
    _take_head(_owner(src), true);
}

void _src_discard_frame(mflow_throttle_source* src, int32_t) {
    _take_head(_owner(src), false);
}

// ---- slots -------------------------------------------------------------------

void _begin(mflow_vpushable* p) {
    mflow_vresync* me = _me(p);
    _check_queue(me);
    _tracker_reset(&me->tracker);
    mflow_vpushable* d = me->downstream.get();
    if (d->begin) d->begin(d);
    // Attached last, so that downstream has seen begin before the throttle can deliver a frame.
    mflow_throttle_attach_source(me->throttle.get(), &me->source);
}

void _end(mflow_vpushable* p) {
    mflow_vresync* me = _me(p);
    _check_queue(me);
    // Detaching comes first and the downstream end last, so that no frame follows the end.
    mflow_throttle_detach_source(me->throttle.get(), &me->source);
    // Nothing delivers the frames still queued any more: they go now, and
    // frames pushed before the next begin are dropped.
    me->_enabled = false;
    _empty_fifo(me);
    mflow_vpushable* d = me->downstream.get();
    if (d->end) d->end(d);
}

void _set_frame_info(mflow_vpushable* p, int rotation, float width, float height) {
    mflow_vresync* me = _me(p);
    _check_queue(me);
    me->info_rotation = rotation;
    me->info_width = width;
    me->info_height = height;
    me->info_pending = true;
}

void _set_time_base(mflow_vpushable*, int32_t) {}

void _push_raw_frame(mflow_vpushable*, int64_t, int, int, uint8_t*, uint8_t*, uint8_t*) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "%s", "mflow_vresync: unsupported use of raw frame buffers");
}

void _push_native_frame(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame) {
    mflow_vresync* me = _me(p);
    _check_queue(me);
    // The lag is measured before the drop tests, so frames that are not queued still train the
    // tracker.
    if (me->_auto) {
        // The clock reading is divided down to microseconds and made relative to the process
        // start, like the time stamps. A reading of 7,250,000,000 with a start of 7,000,000 and a
        // time stamp of 200,000 gives a lag of 50,000.
        _tracker_update(&me->tracker, pts_us, tdu_clock_now(me->time) / 1000 - me->_start_us);
        if (me->tracker.countdown == 0) me->_delay_us = me->_auto_base_us + me->tracker.estimate;
    }
    if (!me->_enabled) return;
    const uint32_t before = _queued(me);
    // The limit starts at 0, so every frame is dropped until a delay setter raises it. Pending
    // information is untouched by a drop and waits for the next frame that is queued.
    if (before >= uint32_t(me->_max_pending)) return;
    mflow_vresync_entry& e = me->fifo[me->_fifo_in & FIFO_MASK];
    e.buffer = c3_ref<pixel_buffer>::retain(frame);
    e.pts_us = pts_us;
    e.has_info = me->info_pending;
    if (me->info_pending) {
        e.info_rotation = me->info_rotation;
        e.info_width = me->info_width;
        e.info_height = me->info_height;
        me->info_pending = false;
    }
    me->_fifo_in++;
    _update_record(me);
    // The record shows two frames, so one that queues up third or later gives the throttle nothing
    // new.
    if (before <= 1) mflow_throttle_source_did_update_data(me->throttle.get());
}

} // namespace

mflow_vresync::~mflow_vresync() {
    // The ring must have been emptied, by end or by a disable, before the last reference goes.
    TDU_ASSERT(_fifo_in == _fifo_out);
}

c3_ref<mflow_vresync> mflow_vresync_create(mflow_vpushable* downstream, vclock* clock, tdu_clock* time) {
    TDU_ASSERT(downstream != nullptr);
    auto* me = new (std::nothrow) mflow_vresync();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot allocate an mflow_vresync object");
    auto ref = c3_ref<mflow_vresync>::adopt(me);
    me->begin = _begin;
    me->set_frame_info = _set_frame_info;
    me->set_time_base = _set_time_base;
    me->push_raw_frame = _push_raw_frame;
    me->push_native_frame = _push_native_frame;
    me->end = _end;
    me->downstream = c3_ref<mflow_vpushable>::retain(downstream);
    me->time = time;
    // Converting absolute time 0 gives minus the process start, so the negation yields the start
    // itself.
    me->_start_us = -tdu_apl_mach_abs_time_to_us(0);
    me->source.owner = me;
    me->source.enable = _src_enable;
    me->source.disable = _src_disable;
    me->source.deliver_frame = _src_deliver_frame;
    me->source.discard_frame = _src_discard_frame;
    me->throttle = mflow_throttle_create();
    mflow_throttle_set_clock(me->throttle.get(), clock);
    return ref;
}

void mflow_vresync_set_delay(mflow_vresync* v, int32_t max_pending, float seconds) {
    _check_queue(v);
    v->_auto = false;
    // The upper bound keeps a push from overwriting a slot still in use. Lowering the limit leaves
    // frames already queued in place.
    v->_max_pending = std::clamp(max_pending, 0, MFLOW_VRESYNC_FIFO_SIZE);
    v->_delay_us = _seconds_to_us(seconds);
    if (v->_enabled) {
        _update_record(v);
        mflow_throttle_source_did_update_data(v->throttle.get());
    }
}

void mflow_vresync_set_auto_delay(mflow_vresync* v, int32_t max_pending, float base_seconds) {
    _check_queue(v);
    v->_max_pending = std::clamp(max_pending, 0, MFLOW_VRESYNC_FIFO_SIZE);
    v->_auto_base_us = _seconds_to_us(base_seconds);
    v->_auto = true;
}
