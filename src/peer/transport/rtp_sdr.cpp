/*
 * Builds RTP headers and runs the pump, the timer that sends command-only datagrams while no
 * stream is active. Stream begin stops the pump timer and stream end starts it again, so the media
 * packets and the pump take turns at carrying commands. The timer, the sequence counters and the
 * value block have no lock. They rely on running on the one sending queue, which is why the public
 * calls either dispatch to it or run at once when already there. A hook replaces only the media
 * path; the pump keeps sending through the connector's own operations.
 */
#include "peer/transport/rtp_sdr.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <cstring>
#include <new>

namespace {

tdu_once _tx_queue_once;
dispatch_queue* _tx_queue = nullptr;

bool _on_queue(const _rtp_sender* me) {
    return dispatch_queue_is_current(me->queue);
}

// Does nothing while a timer exists, so repeated enables or stream ends leave a single timer. The
// handler captures the bare pointer and holds no reference to the sender.
void _pump_start(_rtp_sender* me) {
    if (me->pump_timer) return;
    c3_ref<dispatch_source> timer = dispatch_source_create_timer(me->queue);
    dispatch_source_set_event_handler(timer.get(), [me] { rtp_sdr_pump(me); });
    dispatch_source_set_timer(timer.get(), 0, RTP_PUMP_PERIOD_NS, 50 * NSEC_PER_MSEC);
    // A new timer starts at the slow period, so the flag must say so; the first tick that finds
    // values pending then switches it to 80 ms.
    me->fast = 0;
    me->pump_timer = timer.detach();
    dispatch_resume(me->pump_timer);
}

void _pump_stop(_rtp_sender* me) {
    if (!me->pump_timer) return;
    dispatch_source_cancel(me->pump_timer);
    c3_release(std::exchange(me->pump_timer, nullptr));
    me->fast = 0;
}

// Runs fn on the sending queue: at once when already there.
template <typename F> void _on_tx_queue(_rtp_sender* me, F&& fn) {
    if (_on_queue(me))
        fn();
    else
        dispatch_async(me->queue, std::forward<F>(fn));
}

} // namespace

dispatch_queue* rtp_sdr_tx_queue() {
    tdu_once_run(_tx_queue_once, [] {
        tdu_runtime_assert_may_start("rtp_tx_queue");
        _tx_queue = dispatch_queue_create("rtp_tx_queue").detach();
        dispatch_queue_set_wait_rank(_tx_queue, DISPATCH_WAIT_RANK_TX);
    });
    return _tx_queue;
}

// Overwrites the whole struct without releasing anything, so it must not run on a sender that
// still holds references. All sequence counters start at 0.
void rtp_sdr_init(_rtp_sender* me, _ppcp* ppcp, rtv* values, _CONNECTOR* connector) {
    memset(static_cast<void*>(me), 0, sizeof *me);
    me->ssrc[0] = 0x11;
    me->ssrc[1] = 0x22;
    me->ssrc[2] = 0x33;
    me->ssrc[3] = 0x44;
    me->ppcp = c3_retain(ppcp);
    me->connector = c3_retain(connector);
    me->rtv_block = c3_retain(values);
    // Both paths start as the connector's. rtp_sdr_set_hook later redirects media alone.
    me->ops = connector->ops;
    me->media = connector->ops;
    me->queue = rtp_sdr_tx_queue();
}

void rtp_sdr_deinit(_rtp_sender* me) {
    // Stopped first, because a tick uses the ppcp and value block released below.
    _pump_stop(me);
    c3_release(std::exchange(me->hook, nullptr));
    c3_release(std::exchange(me->ppcp, nullptr));
    c3_release(std::exchange(me->rtv_block, nullptr));
    c3_release(std::exchange(me->connector, nullptr));
}

void rtp_sdr_put_header(_rtp_sender* me, uint8_t* buf, int32_t payload_type, bool marker) {
    rtp_sdr_put_header_with_ext(me, buf, payload_type, marker, 0, 0);
}

void rtp_sdr_put_header_with_ext(_rtp_sender* me, uint8_t* buf, int32_t payload_type, bool marker,
                                 uint16_t profile, int32_t ext_size) {
    // The length field counts 32-bit words, so a size that is not a multiple of 4 could not be
    // expressed.
    TDU_ASSERT((ext_size & 0x03) == 0);
    uint8_t pt = static_cast<uint8_t>(payload_type);
    buf[0] = ext_size ? 0x90 : 0x80;
    buf[1] = static_cast<uint8_t>((pt & 0x7F) | (marker ? 0x80 : 0));
    tdu_bw_u16be_at(buf + 2, me->seq[pt]);
    memcpy(buf + 4, me->timestamp, 4);
    memcpy(buf + 8, me->ssrc, 4);
    if (ext_size) {
        tdu_bw_u16be_at(buf + 12, profile);
        tdu_bw_u16be_at(buf + 14, static_cast<uint32_t>(ext_size) / 4);
    }
    // Advanced after use: the first packet of a type carries 0, and 65535 is followed by 0.
    me->seq[pt]++;
}

void rtp_sdr_pump(_rtp_sender* me) {
    // Must come before rtv_write, which relies on the mask and count this call settles. With two
    // values pending it gives 12.
    int32_t a = me->rtv_block ? rtv_pending_size(me->rtv_block) : 0;
    bool b = ppcp_tx_begin(me->ppcp);
    uint16_t profile;
    int32_t c = 0;
    if (a > 0) {
        if (!me->fast && me->pump_timer) {
            // The start is a full period away, since this tick is already sending. Without a
            // timer, as during a stream, the rate is left alone.
            dispatch_source_set_timer(me->pump_timer, RTP_PUMP_FAST_PERIOD_NS, RTP_PUMP_FAST_PERIOD_NS,
                                      20 * NSEC_PER_MSEC);
            me->fast = 1;
        }
        profile = RTP_EXT_PROFILE | RTP_EXT_TIME | RTP_EXT_RTV;
    } else {
        if (me->fast && me->pump_timer) {
            dispatch_source_set_timer(me->pump_timer, RTP_PUMP_PERIOD_NS, RTP_PUMP_PERIOD_NS,
                                      20 * NSEC_PER_MSEC);
            me->fast = 0;
        }
        profile = RTP_EXT_PROFILE | RTP_EXT_TIME;
        // The only early return, taken only when ppcp_tx_begin gave false, so a transmission that
        // was begun reaches ppcp_tx_end.
        if (!b) return;
    }
    // The value block takes its room first. With a = 12 the commands may use 1440 bytes, and 20 +
    // 12 + 1440 is exactly the 1472 of the buffer.
    if (b) c = ppcp_tx_get_size(me->ppcp, RTP_PUMP_EXT_ROOM - a);

    uint8_t pkt[RTP_MAX_DATAGRAM];
    rtp_sdr_put_header_with_ext(me, pkt, RTP_PT_COMMAND, false, profile, 4 + a + c);
    memset(pkt + 16, 0, 4); // time word: 0 in pump packets
    if (a > 0) {
        rtv_write(me->rtv_block, pkt + 20);
        rtv_sent(me->rtv_block);
    }
    if (b) {
        ppcp_tx_get_data(me->ppcp, c, pkt + 20 + a);
        ppcp_tx_end(me->ppcp);
    }
    com_ops_tx_update(me->ops);
    com_ops_send(me->ops, pkt, 20 + a + c);
}

void rtp_sdr_pump_enable(_rtp_sender* me) {
    dispatch_async(me->queue, [me] { _pump_start(me); });
}

// The callback runs on the sending queue right after the timer is gone, which makes it the point
// from which the sender may be torn down.
void rtp_sdr_pump_disable(_rtp_sender* me, void (*fn)(void* ctx), void* ctx) {
    dispatch_async(me->queue, [me, fn, ctx] {
        _pump_stop(me);
        if (fn) fn(ctx);
    });
}

void rtp_sdr_kick(_rtp_sender* me) {
    dispatch_async(me->queue, [me] {
        // No timer means a stream is running or the pump is disabled; commands then wait for the
        // media packets or the next start.
        if (me->pump_timer) rtp_sdr_pump(me);
    });
}

void rtp_sdr_stream_begin(_rtp_sender* me) {
    _on_tx_queue(me, [me] {
        com_ops_tx_update(me->ops);
        _pump_stop(me);
        if (me->hook) me->hook->stream_begin();
    });
}

void rtp_sdr_stream_end(_rtp_sender* me) {
    _on_tx_queue(me, [me] {
        // The hook hears of the end before the pump restarts, the reverse of the order in
        // rtp_sdr_stream_begin.
        if (me->hook) me->hook->stream_end();
        com_ops_tx_update(me->ops);
        _pump_start(me);
    });
}

void rtp_sdr_set_hook(_rtp_sender* me, rtp_sdr_hook* hook) {
    TDU_ASSERT(hook);
    TDU_ASSERT(!me->hook);
    me->hook = c3_retain(hook);
    hook->downstream = me->connector->ops;
    me->media = hook->ops;
}

bool rtp_sdr_send_commands_apart(_rtp_sender* me) {
    if (!me->hook) return false;
    // The result stays true even when the pump finds nothing to send.
    rtp_sdr_pump(me);
    return true;
}

// ---- runtime -------------------------------------------------------------------
namespace {

bool _tx_queue_stop() {
    if (!_tx_queue_once.done.load()) return true;
    c3_release(std::exchange(_tx_queue, nullptr));
    // Resetting the once lets a later rtp_sdr_tx_queue call create a new queue instead of
    // returning the null pointer.
    tdu_once_reset(_tx_queue_once);
    return true;
}

tdu_runtime_service _tx_queue_service = {"rtp_tx_queue", TDU_RUNTIME_RANK_PEER + 20,
                                         [] { rtp_sdr_tx_queue(); }, _tx_queue_stop};
tdu_runtime_registration _tx_queue_registration(&_tx_queue_service);

} // namespace
