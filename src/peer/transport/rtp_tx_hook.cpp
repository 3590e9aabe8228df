/*
 * Copies each media datagram into a ring and decides at frame ends which ones are dropped, stalled
 * or forwarded. The send calls fill an entry and queue it; the tx_update that follows a marked
 * datagram runs the scheduler over the new entries and then forwards those old enough. Three
 * free-running counters divide the ring, with _fifo_out_sent not past scheduled and scheduled not
 * past _fifo_in. The further impairments work on the span between scheduled and _fifo_in, so they
 * have an effect only before tx_update moves scheduled up.
 */
#include "peer/transport/rtp_tx_hook.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cstring>
#include <new>
#include <sys/uio.h>
#include <utility>

const c3_class rtp_tx_hook_class = {"rtp_tx_hook", &c3_obj_class};

namespace {

constexpr uint32_t kMask = RTP_TX_HOOK_FIFO_SIZE - 1;

// The counters are never reduced to the ring size. As 2048 divides 2^32, masking stays right when
// they wrap: entry 2050 lives in slot 2.
rtp_tx_hook_entry& _at(rtp_tx_hook* me, uint32_t i) {
    return me->fifo[i & kMask];
}

int64_t _now_us(const rtp_tx_hook* me) {
    return tdu_clock_now(me->clock) / 1000;
}

// A free entry for the next datagram, or NULL when the FIFO is full: the
// datagram is then dropped and counted.
rtp_tx_hook_entry* _take(rtp_tx_hook* me) {
    // The unsigned difference is the fill level, even after _fifo_in has wrapped past 0. The entry
    // is not claimed here; _queued does that by advancing _fifo_in.
    if (me->_fifo_in - me->_fifo_out_sent >= static_cast<uint32_t>(RTP_TX_HOOK_FIFO_SIZE)) {
        me->overflow_count++;
        TDU_LOG_LIMITED("rtp_tx_hook", TDU_LOG_WARNING, "rtp_tx_hook: queue full; datagram dropped");
        return nullptr;
    }
    return &_at(me, me->_fifo_in);
}

// Sets every field except the data and length, which the caller has filled in; ring slots are
// reused and start out uninitialised.
void _queued(rtp_tx_hook* me, rtp_tx_hook_entry* e) {
    TDU_ASSERT(e->length >= 12);
    e->seq = tdu_br_u16be_at(e->data + 2);
    e->marker = (e->data[1] & 0x80) != 0;
    // last_marker starts false, so the very first datagram of a hook does not count as a frame
    // start.
    e->start_of_frame = me->after_update && me->last_marker;
    e->after_update = me->after_update;
    e->followed_by_update = false;
    e->drop = false;
    e->queue_time = _now_us(me);
    me->_fifo_in++;
    // Only the first datagram after an update carries the flag. If that one finds the ring full,
    // the flag passes to the next one queued.
    me->after_update = false;
    me->last_marker = e->marker;
}

// Truncates, and a draw stays below 1, so the result runs from 0 to scale - 1 for a whole scale. A
// draw of 0.25 with scale 2000 gives 500.
int32_t _draw(rtp_tx_hook* me, double scale) {
    return static_cast<int32_t>(rtp_tx_hook_random(me) * scale);
}

// Each entry queued since the last schedule.
template <typename F> void _each_new(rtp_tx_hook* me, F f) {
    for (uint32_t i = me->scheduled; i != me->_fifo_in; i++)
        f(_at(me, i));
}

// Changes the field and the wire bytes together, since the log prints the field while the receiver
// sees the bytes.
void _put_seq(rtp_tx_hook_entry& e, uint16_t seq) {
    e.seq = seq;
    tdu_bw_u16be_at(e.data + 2, seq);
}

} // namespace

rtp_tx_hook::rtp_tx_hook() {
    clazz = &rtp_tx_hook_class;
}

c3_ref<rtp_tx_hook> rtp_tx_hook_create(uint32_t seed, FILE* out, tdu_clock* clock) {
    rtp_tx_hook* me = new (std::nothrow) rtp_tx_hook();
    if (me) me->fifo.reset(new (std::nothrow) rtp_tx_hook_entry[RTP_TX_HOOK_FIFO_SIZE]);
    if (!me || !me->fifo)
        TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a RTP_TX_HOOK object");
    me->rng.seed(seed);
    me->out = out;
    me->clock = clock;
    // The context is the bare pointer, not a reference; the sender keeps the hook alive by
    // retaining it in rtp_sdr_set_hook.
    me->ops.send = [](void* ctx, const void* data, int32_t length) {
        rtp_tx_hook_send(static_cast<rtp_tx_hook*>(ctx), data, length);
    };
    me->ops.send_ctx = me;
    me->ops.send_iov = [](void* ctx, const struct iovec* iov, int32_t count) {
        rtp_tx_hook_send_iov(static_cast<rtp_tx_hook*>(ctx), iov, count);
    };
    me->ops.send_iov_ctx = me;
    me->ops.tx_update = [](void* ctx) { rtp_tx_hook_tx_update(static_cast<rtp_tx_hook*>(ctx)); };
    me->ops.tx_update_ctx = me;
    return c3_ref<rtp_tx_hook>::adopt(me);
}

double rtp_tx_hook_random(rtp_tx_hook* me) {
    return static_cast<double>(me->rng() >> 1) * (1.0 / 2147483648.0);
}

void rtp_tx_hook_send(rtp_tx_hook* me, const void* data, int32_t length) {
    TDU_ASSERT(length >= 12);
    TDU_ASSERT(length <= RTP_TX_HOOK_BUF_SIZE);
    rtp_tx_hook_entry* e = _take(me);
    if (!e) return;
    memcpy(e->data, data, static_cast<size_t>(length));
    e->length = length;
    _queued(me, e);
}

void rtp_tx_hook_send_iov(rtp_tx_hook* me, const struct iovec* iov, int32_t count) {
    int32_t len = 0;
    for (int32_t i = 0; i < count; i++) {
        // Checked in 64 bits before adding, so neither the sum nor the copy below can pass the
        // buffer.
        TDU_ASSERT(len + static_cast<int64_t>(iov[i].iov_len) <= RTP_TX_HOOK_BUF_SIZE);
        len += static_cast<int32_t>(iov[i].iov_len);
    }
    TDU_ASSERT(len >= 12);
    rtp_tx_hook_entry* e = _take(me);
    if (!e) return;
    int32_t at = 0;
    for (int32_t i = 0; i < count; i++) {
        memcpy(e->data + at, iov[i].iov_base, iov[i].iov_len);
        at += static_cast<int32_t>(iov[i].iov_len);
    }
    e->length = len;
    _queued(me, e);
}

namespace {

// Whether the drop burst under way takes entry e too: not once it has
// lasted RTP_TX_HOOK_MAX_BURST_US.
bool _burst_takes(rtp_tx_hook* me, const rtp_tx_hook_entry& e) {
    // -1 stands for no burst under way. The first entry looked at sets the start: from 2,000,000
    // µs, an entry of 11,999,999 is still dropped and one of 12,000,000 ends the burst.
    if (me->burst_start < 0) me->burst_start = e.queue_time;
    return e.queue_time - me->burst_start < RTP_TX_HOOK_MAX_BURST_US;
}

// Drops entries from *i on while the burst lasts; false when the entries ran
// out first (the burst goes on at the next run).
bool _drop_burst(rtp_tx_hook* me, int32_t* count, uint32_t* i) {
    if (*count <= 0) return true;
    for (; *count > 0; (*count)--, (*i)++) {
        if (*i == me->_fifo_in) return false;
        rtp_tx_hook_entry& e = _at(me, *i);
        if (!_burst_takes(me, e)) {
            *count = 0;
            // This entry is not consumed: *i still points at it, so the next phase handles it.
            break;
        }
        e.drop = true;
    }
    // Reset only when the burst is over. The early return above keeps the start time, so the limit
    // spans several runs.
    me->burst_start = -1;
    return true;
}

} // namespace

// Walks the new entries through a repeating cycle: burst a, delay window, burst b, quiet stretch.
// Each phase's remaining count lives in the hook, so running out of entries just pauses the cycle.
// It does not advance scheduled; the caller must, or the same entries would be processed again.
void rtp_tx_hook_schedule(rtp_tx_hook* me) {
    uint32_t i = me->scheduled;
    for (;;) {
        if (!_drop_burst(me, &me->drop_a, &i)) return;
        for (; me->delay_window > 0; me->delay_window--, i++) {
            if (i == me->_fifo_in) return;
            // Only the first of the window moves; the rest wait behind it.
            _at(me, i).queue_time += me->delay;
            // Cleared so that the next entries of the window get no delay of their own; the
            // sending loop stops at the moved one and they queue up behind it.
            me->delay = 0;
        }
        if (!_drop_burst(me, &me->drop_b, &i)) return;
        for (; me->quiet > 0; me->quiet--, i++) {
            if (i == me->_fifo_in) return;
        }
        // Reached only with all counts at 0, including the first run. One burst of 500 to 2,499
        // datagrams is drawn, either before or after the stall, followed by 1,000 to 3,999 quiet
        // ones; the stall lasts 0.5 to just under 1.5 seconds.
        if (rtp_tx_hook_random(me) < 0.5)
            me->drop_a = _draw(me, 2000) + 500;
        else
            me->drop_b = _draw(me, 2000) + 500;
        me->delay_window = _draw(me, 2000) + 500;
        me->quiet = _draw(me, 3000) + 1000;
        me->delay = _draw(me, 1000000) + 500000;
    }
}

void rtp_tx_hook_tx_update(rtp_tx_hook* me) {
    if (me->_fifo_in != me->_fifo_out_sent) {
        rtp_tx_hook_entry& newest = _at(me, me->_fifo_in - 1);
        newest.followed_by_update = true;
        // An update in the middle of a frame sends nothing; it only leaves its flags on the
        // datagrams around it.
        if (newest.marker) {
            me->frames++;
            rtp_tx_hook_schedule(me);
            me->scheduled = me->_fifo_in;
            const int64_t now = _now_us(me);
            for (; me->_fifo_out_sent != me->_fifo_in; me->_fifo_out_sent++) {
                rtp_tx_hook_entry& e = _at(me, me->_fifo_out_sent);
                // Dropped entries are passed over whatever their age, and their tx_update is not
                // forwarded either.
                if (e.drop) continue;
                // Stops at the first entry that is too young, which keeps queue order. One queued
                // at 1,000,000 µs with a delay of 700,000 leaves at the first frame end from
                // 1,800,000 on.
                if (e.queue_time - now > -RTP_TX_HOOK_HOLD_US) break;
                if (me->out) fprintf(me->out, "send seq=%d\n", e.seq);
                // Repeats the update boundary the packetiser set before this datagram.
                if (e.after_update) com_ops_tx_update(me->downstream);
                com_ops_send(me->downstream, e.data, e.length);
            }
            if (me->out) fflush(me->out);
        }
    }
    me->after_update = true;
}

// ---- further impairments ------------------------------------------------------

void rtp_tx_hook_random_drop(rtp_tx_hook* me) {
    _each_new(me, [me](rtp_tx_hook_entry& e) {
        if (rtp_tx_hook_random(me) > 0.99) e.drop = true;
    });
}

void rtp_tx_hook_drop_frame_start(rtp_tx_hook* me) {
    _each_new(me, [me](rtp_tx_hook_entry& e) {
        // The draw is made only for frame starts, so other datagrams do not use up random numbers.
        // About one start in ten is dropped.
        if (e.start_of_frame && rtp_tx_hook_random(me) > 0.9) e.drop = true;
    });
}

void rtp_tx_hook_drop_after_update(rtp_tx_hook* me) {
    _each_new(me, [me](rtp_tx_hook_entry& e) {
        if (e.after_update && rtp_tx_hook_random(me) > 0.9) e.drop = true;
    });
}

void rtp_tx_hook_drop_around_updates(rtp_tx_hook* me) {
    _each_new(me, [me](rtp_tx_hook_entry& e) {
        if (e.after_update && rtp_tx_hook_random(me) > 0.9) e.drop = true;
        // A second, independent draw: an entry with updates on both sides is lost with a chance of
        // 1 - 0.9 * 0.9, or 19%.
        if (e.followed_by_update && rtp_tx_hook_random(me) > 0.9) e.drop = true;
    });
}

void rtp_tx_hook_sequence_jumps(rtp_tx_hook* me) {
    // One call in 60 on average moves the offset by 1,000 to 5,999 either way. It wraps at 16
    // bits: 500 - 1000 becomes 65036.
    if (_draw(me, 60) == 0) {
        const uint16_t jump = static_cast<uint16_t>(_draw(me, 5000) + 1000);
        me->seq_offset = rtp_tx_hook_random(me) < 0.5 ? static_cast<uint16_t>(me->seq_offset + jump)
                                                      : static_cast<uint16_t>(me->seq_offset - jump);
    }
    // The offset stays in force between jumps, so it is applied in every call. A second call
    // before scheduled moves would add it twice.
    _each_new(me, [me](rtp_tx_hook_entry& e) { _put_seq(e, static_cast<uint16_t>(e.seq + me->seq_offset)); });
}

void rtp_tx_hook_duplicate(rtp_tx_hook* me) {
    const uint32_t fresh = me->_fifo_in - me->scheduled;
    if (fresh == 0) return;
    // Zero means no spare is held: a random new entry is copied, and it is put back in only after
    // 500 to 2,499 further datagrams.
    if (me->dup_countdown == 0) {
        me->spare = _at(me, me->scheduled + static_cast<uint32_t>(_draw(me, fresh)));
        me->dup_countdown = _draw(me, 2000) + 500;
        return;
    }
    me->dup_countdown -= static_cast<int32_t>(fresh);
    if (me->dup_countdown > 0) return;
    // Leaves the ring some room for media. A countdown of 1 makes the next call with new entries
    // try again.
    if (me->_fifo_in - me->_fifo_out_sent >= 2000) {
        me->dup_countdown = 1;
        return;
    }
    me->dup_countdown = 0;
    const uint32_t p = static_cast<uint32_t>(_draw(me, fresh + 1));
    if (me->out) fprintf(me->out, "insert packet at p=%u\n", p);
    // The last p entries move up one place; the spare goes before them.
    for (uint32_t k = 0; k < p; k++)
        _at(me, me->_fifo_in - k) = _at(me, me->_fifo_in - k - 1);
    _at(me, me->_fifo_in - p) = me->spare;
    me->_fifo_in++;
}

void _randomly_invert_packets(rtp_tx_hook* me) {
    const uint32_t fresh = me->_fifo_in - me->scheduled;
    TDU_ASSERT(fresh > 0);
    // About one call in twenty swaps two entries whole. They keep their sequence numbers, so the
    // receiver sees them out of order; when both draws hit the same entry nothing changes.
    if (rtp_tx_hook_random(me) >= 0.05) return;
    const uint32_t a = me->scheduled + static_cast<uint32_t>(_draw(me, fresh));
    const uint32_t b = me->scheduled + static_cast<uint32_t>(_draw(me, fresh));
    std::swap(_at(me, a), _at(me, b));
}
