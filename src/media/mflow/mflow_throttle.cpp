#include "media/mflow/mflow_throttle.hpp"

#include "foundation/tdu_err.hpp"

#include <new>

const c3_class mflow_throttle_class = {"mflow_throttle", nullptr};
const c3_class mflow_throttle_fake_class = {"mflow_throttle_fake", &mflow_throttle_class};

namespace {

// Time stamps are compared on their low 32 bits with wrap-around, so that
// the comparisons stay right however long the clock has run; unsigned
// arithmetic makes the wrap defined, the conversion back gives the signed
// distance (modular since C++20).
int32_t _distance(uint32_t a, int64_t b) {
    return static_cast<int32_t>(a - static_cast<uint32_t>(b));
}

int64_t _magnitude(int32_t v) {
    return v < 0 ? -int64_t(v) : int64_t(v);
}

// Every call into the source is counted, so that a source feeding the
// throttle from inside one is caught.
struct _in_callback {
    explicit _in_callback(mflow_throttle* t) : t_(t) { t_->callback_in_progress++; }
    ~_in_callback() { t_->callback_in_progress--; }
    _in_callback(const _in_callback&) = delete;
    _in_callback& operator=(const _in_callback&) = delete;

  private:
    mflow_throttle* t_;
};

void _deliver(mflow_throttle* me, mflow_throttle_source* src, int32_t lateness) {
    _in_callback guard(me);
    src->deliver_frame(src, lateness);
}

void _discard(mflow_throttle* me, mflow_throttle_source* src, int32_t value) {
    _in_callback guard(me);
    src->discard_frame(src, value);
}

void _decide(mflow_throttle* me) {
    for (;;) {
        mflow_throttle_source* src = me->source;
        if (src == nullptr || !src->first_available) return;
        const uint32_t t = static_cast<uint32_t>(me->_ts) + static_cast<uint32_t>(me->_correction);
        if (!me->_synced) {
            // The first frame judged at this tick.
            TDU_ASSERT(me->_tick_valid);
            const int32_t e = _distance(t, src->first_due);
            me->_synced = true;
            // An early frame at least as close to the next tick waits for it.
            if (e < 0 && int64_t(me->_period) + e <= -int64_t(e)) return;
            me->_lateness = e;
            _deliver(me, src, e);
        } else if (src->second_available) {
            // Keep the first frame for the next tick when it fits that tick
            // at least as well as the second; otherwise it is stale.
            const uint32_t next = t + static_cast<uint32_t>(me->_period);
            const int32_t first = _distance(next, src->first_due);
            const int32_t second = _distance(next, src->second_due);
            if (_magnitude(first) <= _magnitude(second)) return;
            _discard(me, src, second);
        } else {
            const int32_t e = _distance(t, src->first_due);
            if (e < 0 && int64_t(me->_lateness) <= -int64_t(e)) return;
            me->_lateness = e;
            _deliver(me, src, e);
        }
    }
}

void _output_clock_control(void* ctx, int32_t event) {
    auto* me = static_cast<mflow_throttle*>(ctx);
    vclock_assert_queue(me->clock.get());
    if (event != VCLOCK_EVENT_RESTART) return;
    auto keep = c3_ref<mflow_throttle>::retain(me);
    if (mflow_throttle_source* src = me->source; src != nullptr && src->disable != nullptr) {
        _in_callback guard(me);
        src->disable(src);
    }
    me->_tick_valid = false;
    me->_restart = true;
}

void _output_clock_action(void* ctx, int64_t ts, int32_t period) {
    auto* me = static_cast<mflow_throttle*>(ctx);
    vclock_assert_queue(me->clock.get());
    auto keep = c3_ref<mflow_throttle>::retain(me);
    if (me->_restart) {
        TDU_ASSERT(me->source != nullptr);
        me->_correction = 0;
    } else if (me->_synced) {
        // Frames judged consistently late (or early) by more than a tenth of
        // a period move the tick's reference the other way.
        const int32_t g = period / 10;
        const int64_t diff = int64_t(me->_lateness) - me->_correction;
        if (diff >= g)
            me->_correction = -g;
        else if (diff <= -int64_t(g))
            me->_correction = g;
    }
    me->_ts = ts;
    me->_period = period;
    me->_tick_valid = true;
    me->_synced = false;
    if (me->_restart) {
        me->_restart = false;
        mflow_throttle_source* src = me->source;
        if (src->enable != nullptr) {
            _in_callback guard(me);
            src->enable(src, ts, period);
        }
        if (me->source != src) return; // the source left during enable
    }
    _decide(me);
}

void _attach_source(mflow_throttle* me, mflow_throttle_source* src) {
    vclock_assert_queue(me->clock.get());
    TDU_ASSERT(!me->source);
    TDU_ASSERT(src != nullptr && src->deliver_frame != nullptr && src->discard_frame != nullptr);
    me->source = src;
    vclock_add_client(me->clock.get(), me, me, _output_clock_control, nullptr, nullptr, _output_clock_action);
}

void _detach_source(mflow_throttle* me, mflow_throttle_source* src) {
    vclock_assert_queue(me->clock.get());
    TDU_ASSERT(me->source == src);
    vclock_remove_client(me->clock.get(), me);
    me->source = nullptr;
    me->_tick_valid = false;
    me->_restart = true;
}

void _source_did_update_data(mflow_throttle* me) {
    vclock_assert_queue(me->clock.get());
    TDU_ASSERT(!me->callback_in_progress);
    if (me->_restart) return;
    auto keep = c3_ref<mflow_throttle>::retain(me);
    _decide(me);
}

void _fake_attach_source(mflow_throttle* t, mflow_throttle_source* src) {
    auto* me = static_cast<mflow_throttle_fake*>(t);
    TDU_ASSERT(!me->source);
    TDU_ASSERT(src != nullptr && src->enable != nullptr && src->deliver_frame != nullptr);
    me->source = src;
    auto keep = c3_ref<mflow_throttle>::retain(me);
    {
        _in_callback guard(me);
        src->enable(src, tdu_clock_now(me->time) / 1000, 0);
    }
    if (me->source == src && src->first_available) _deliver(me, src, 0);
}

void _fake_detach_source(mflow_throttle* me, mflow_throttle_source* src) {
    TDU_ASSERT(me->source == src);
    me->source = nullptr;
}

void _fake_source_did_update_data(mflow_throttle* me) {
    TDU_ASSERT(!me->callback_in_progress);
    mflow_throttle_source* src = me->source;
    if (src == nullptr || !src->first_available) return;
    auto keep = c3_ref<mflow_throttle>::retain(me);
    _deliver(me, src, 0);
}

} // namespace

mflow_throttle::~mflow_throttle() {
    // A clocked throttle still registered would leave the clock calling a
    // freed client.
    if (source != nullptr) vclock_remove_client(clock.get(), this);
}

c3_ref<mflow_throttle> mflow_throttle_create() {
    auto* me = new (std::nothrow) mflow_throttle();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a MFLOW_THROTTLE object");
    me->attach_source = _attach_source;
    me->detach_source = _detach_source;
    me->source_did_update_data = _source_did_update_data;
    return c3_ref<mflow_throttle>::adopt(me);
}

void mflow_throttle_set_clock(mflow_throttle* t, vclock* clock) {
    TDU_ASSERT(!t->source);
    t->clock = c3_ref<vclock>::retain(clock);
}

c3_ref<mflow_throttle_fake> mflow_throttle_fake_create(tdu_clock* time) {
    auto* me = new (std::nothrow) mflow_throttle_fake();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a MFLOW_THROTTLE_FAKE object");
    me->time = time;
    me->attach_source = _fake_attach_source;
    me->detach_source = _fake_detach_source;
    me->source_did_update_data = _fake_source_did_update_data;
    return c3_ref<mflow_throttle_fake>::adopt(me);
}
