#include "peer/xfer/xfer_rate_sched.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/transport/udp_con.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include <algorithm>
#include <climits>
#include <new>

const c3_class xfer_rate_sched_class = {"xfer_rate_sched", &c3_obj_class};

namespace {

tdu_once _shared_once;
xfer_rate_sched* _shared = nullptr;

bool _shared_stop() {
    if (!_shared_once.done.load()) return true;
    xfer_rate_sched* me = std::exchange(_shared, nullptr);
    if (me->timer) dispatch_source_cancel(me->timer.get());
    me->timer = nullptr;
    c3_release(me);
    tdu_once_reset(_shared_once);
    return true;
}

tdu_runtime_service _shared_service = {"transfer rate scheduler", TDU_RUNTIME_RANK_PEER + 10, nullptr,
                                       _shared_stop};
tdu_runtime_registration _shared_registration(&_shared_service);

// How long the grant of another transfer of dst's source still runs at
// `now`, with the margin a turn keeps after it (for the send of the one
// before); 0 when nothing holds one.
int64_t _grant_left_ns(const xfer_dst* dst, int64_t now) {
    const _peer* peer = dst->peer.get();
    if (peer->xfer_grant_pt.load() == dst->pt) return 0;
    return std::max<int64_t>(0, peer->xfer_grant_end_ns.load() + XFER_RATE_SCHED_SWITCH_MARGIN_MS * 1000000 -
                                    now);
}

// Puts the schedule of one turn: the target until the turn's end 4 s from
// now, then a pause. Where the grant of another transfer of the same source
// still runs (a tick that came a little early), the turn begins with a pause
// until it has run out; it ends on time all the same, so that the turns stay
// on the timer's grid.
void _send_target(xfer_dst* dst, float target, tdu_clock* clock) {
    c3_ref<xfer_dst> keep = c3_ref<xfer_dst>::retain(dst);
    const int32_t rate = xfer_rate_sched_rate(target);
    dispatch_async(dst->peer->queue.get(), [keep, rate, clock] {
        _peer* peer = keep->peer.get();
        const int64_t now = tdu_clock_now(clock);
        const int64_t wait_ms =
            std::min((_grant_left_ns(keep.get(), now) + 999999) / 1000000, XFER_RATE_SCHED_TURN_MS);
        xfer_wire_control control{};
        control.pt = keep->pt;
        if (wait_ms > 0) {
            control.delay_ms[control.count] = 0;
            control.rate[control.count++] = 0;
        }
        if (wait_ms < XFER_RATE_SCHED_TURN_MS) {
            control.delay_ms[control.count] = static_cast<uint16_t>(wait_ms);
            control.rate[control.count++] = rate;
            control.delay_ms[control.count] = static_cast<uint16_t>(XFER_RATE_SCHED_TURN_MS - wait_ms);
            control.rate[control.count++] = 0;
        }
        uint8_t payload[4 + 8 * 3];
        int32_t n = xfer_wire_control_build(payload, sizeof payload, &control);
        if (n <= 0) return;
        if (wait_ms < XFER_RATE_SCHED_TURN_MS) {
            peer->xfer_grant_end_ns.store(now + XFER_RATE_SCHED_TURN_MS * 1000000);
            peer->xfer_grant_pt.store(keep->pt);
        }
        ppcp_put_cmd(peer->ppcp.get(), PPCP_CMD_XFER_CONTROL, payload, n, nullptr, nullptr);
        if (peer->sender.queue) rtp_sdr_kick(&peer->sender);
    });
}

} // namespace

xfer_rate_sched::xfer_rate_sched() {
    clazz = &xfer_rate_sched_class;
    receivers = c3_obj_list_create();
}

xfer_rate_sched::~xfer_rate_sched() = default;

xfer_rate_sched* xfer_rate_sched_get() {
    tdu_once_run(_shared_once, [] {
        xfer_rate_sched* me = new (std::nothrow) xfer_rate_sched();
        if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
        _shared = me;
    });
    return _shared;
}

c3_ref<xfer_rate_sched> xfer_rate_sched_create_untimed() {
    xfer_rate_sched* me = new (std::nothrow) xfer_rate_sched();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    me->timed = false;
    return c3_ref<xfer_rate_sched>::adopt(me);
}

int32_t xfer_rate_sched_rate(float target) {
    double t = target;
    if (!(t >= 1000.0)) t = 1000.0; // NaN too
    if (t > static_cast<double>(INT32_MAX)) t = INT32_MAX;
    return static_cast<int32_t>(t);
}

namespace {

void _start_timer(xfer_rate_sched* me) {
    me->timer = dispatch_source_create_timer(udp_con_rx_queue(), me->clock);
    dispatch_source_set_event_handler(me->timer.get(), [me] { _xfer_rate_sched_tick(me); });
    dispatch_source_set_timer(me->timer.get(), 0, XFER_RATE_SCHED_PERIOD_MS * 1000000, 100 * 1000000);
    dispatch_resume(me->timer.get());
}

} // namespace

void xfer_rate_sched_add(xfer_rate_sched* me, xfer_dst* dst) {
    // A transfer from a sender that already sends starts at the rate its
    // turns have reached.
    xfer_rate_sched_item item;
    for (int32_t i = 0; i < me->receivers->count; i++)
        if (static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), i))->peer.get() == dst->peer.get())
            item.target = me->items[static_cast<size_t>(i)].target;
    c3_obj_list_add(me->receivers.get(), dst);
    me->items.push_back(item);
    me->current = 0;
    me->marked = -1;
    me->phase = 0;
    if (me->timed && !me->timer) _start_timer(me);
}

void xfer_rate_sched_set_clock(xfer_rate_sched* me, tdu_clock* clock) {
    dispatch_assert_queue(udp_con_rx_queue());
    me->clock = clock;
    if (!me->timer) return;
    dispatch_source_cancel(me->timer.get());
    _start_timer(me);
}

void xfer_rate_sched_remove(xfer_rate_sched* me, xfer_dst* dst) {
    int32_t index = c3_obj_list_index_of(me->receivers.get(), dst);
    if (index < 0) return;
    c3_obj_list_remove(me->receivers.get(), index);
    me->items.erase(me->items.begin() + index);
    me->current = 0;
    me->marked = -1;
    me->phase = 0;
    if (me->receivers->count == 0 && me->timer) {
        dispatch_source_cancel(me->timer.get());
        me->timer = nullptr;
    }
}

void _xfer_rate_sched_tick(xfer_rate_sched* me) {
    int32_t n = me->receivers->count;
    if (n == 0) return;
    if (me->current >= n) me->current = 0;
    xfer_dst* r = static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), me->current));
    if (me->phase == 1) {
        // The snapshot covers every transfer of r's sender: what r's turn
        // is measured by is what that sender sent in it.
        for (int32_t i = 0; i < n; i++) {
            xfer_dst* d = static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), i));
            if (d->peer.get() != r->peer.get()) continue;
            xfer_rate_sched_item& it = me->items[static_cast<size_t>(i)];
            std::lock_guard<std::mutex> hold(d->lock);
            it.lost = d->lost;
            it.packets = d->packets;
            it.bytes = d->bytes;
        }
        me->phase = 0;
        me->marked = me->current;
        me->current = (me->current + 1) % n;
        return;
    }
    if (me->marked >= 0 && me->marked < n) {
        xfer_dst* m = static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), me->marked));
        xfer_rate_sched_item& it = me->items[static_cast<size_t>(me->marked)];
        // The transfers of one sender share its rate (the one whose turn it
        // is, and others still sending at their first rate or at the end of
        // theirs): the sender is measured as a whole.
        int32_t dp = 0, dl = 0, db = 0;
        for (int32_t i = 0; i < n; i++) {
            xfer_dst* d = static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), i));
            if (d->peer.get() != m->peer.get()) continue;
            const xfer_rate_sched_item& snap = me->items[static_cast<size_t>(i)];
            std::lock_guard<std::mutex> hold(d->lock);
            dp += d->packets - snap.packets;
            dl += d->lost - snap.lost;
            db += d->bytes - snap.bytes;
        }
        double ratio = dp != 0 ? static_cast<double>(dl) / dp : 0.0;
        double rate = db * 0.5;
        double e = it.target;
        double devi = (rate - e) / e;
        if (ratio > 0.02) {
            if (e > rate) e = (e + rate) * 0.5;
        } else if (devi < -0.2) {
            e = e * 0.8333333;
        } else if (ratio < 0.002) {
            e = e * 1.2;
        }
        if (e < 1000) e = 1000;
        it.target = static_cast<float>(e);
        // The transfers of one sender take turns at one rate: what this
        // turn taught holds for the next turn of any of them, so that the
        // rate grows once a turn, as for one transfer, and not once a round.
        for (int32_t i = 0; i < n; i++) {
            xfer_dst* d = static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), i));
            if (d->peer.get() == m->peer.get()) me->items[static_cast<size_t>(i)].target = it.target;
        }
        tdu_log("xfer_rate_sched", TDU_LOG_INFO,
                "dst=%d pkt=%d lost=%d byte=%d devi=%.2f ratio=%.2f rate=%.0f target=%.0f", me->marked, dp,
                dl, db, devi, ratio, rate, e);
    }
    // r's turn begins: the turns given before have run out (with r alone,
    // its next turn follows its last at once). The others of its source
    // wait too: one source is granted one rate at a time, and a source may
    // pace each transfer by its own schedule. When another transfer of r's
    // source holds a grant that would take more than a tick out of r's turn
    // (the timer started again for a transfer added just after the last one
    // ended), r's turn begins at the next tick instead: the 2 s in which it
    // is measured lie whole in its rate.
    if (_grant_left_ns(r, tdu_clock_now(me->clock)) > (XFER_RATE_SCHED_PERIOD_MS + 200) * 1000000) {
        me->marked = -1;
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        xfer_dst* d = static_cast<xfer_dst*>(c3_obj_list_get(me->receivers.get(), i));
        xfer_rate_sched_item& it = me->items[static_cast<size_t>(i)];
        if (i == me->current) it.scheduled = true;
        std::lock_guard<std::mutex> hold(d->lock);
        d->sender_paused = i != me->current && it.scheduled;
    }
    _send_target(r, me->items[static_cast<size_t>(me->current)].target, me->clock);
    me->phase = 1;
}
