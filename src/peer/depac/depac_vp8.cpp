#include "peer/depac/depac_vp8.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/vp8/vp8_frame_header.hpp"

#include <new>

const c3_class depac_vp8_class = {"depac_vp8", &depac_class};

namespace {

constexpr const char* kModule = "depac_vp8";

void _frame_end(depac_vp8* me) {
    // A frame whose first datagram came without a receive time (it did not
    // follow a marked one) is due by the time it is pushed, not by the
    // previous frame's arrival.
    me->recv_present = false;
    me->frame_number++;
    me->scan = 0;
    me->par_id = -1;
    me->first_pkt_pending = true;
    me->frame_begin_pending = true;
}

// The partition [par_start, scan) becomes a unit of the frame.
void _push_partition(depac_vp8* me, com_pkt** slots) {
    mflow_vdec_fifo* fifo = me->fifo.get();
    if (me->frame_begin_pending) {
        const uint32_t expected = me->rtp_ts + static_cast<uint32_t>(me->clock_offset);
        const int64_t due = _depac_due(me, me->recv_present ? &me->recv_time : nullptr,
                                       me->clock_offset_present ? &expected : nullptr);
        me->unwrapped_ts += static_cast<int32_t>(me->rtp_ts - static_cast<uint32_t>(me->unwrapped_ts));
        mflow_vdec_fifo_push_frame_begin(fifo, me->par_id != 0, me->frame_number, me->unwrapped_ts, due);
        me->frame_begin_pending = false;
    }
    const int32_t n = me->scan - me->par_start;
    mflow_vdec_fifo_push_unit(fifo, slots + me->par_start, n, me->par_size, me->par_id, false);
    for (int32_t i = me->par_start; i < me->scan; i++)
        slots[i] = com_pkt_none;
    me->frame_open = true;
    me->last_par_marker = n > 0 && fifo->frame_unit_ll_tail->complete;
}

void _free_partition(depac_vp8* me, com_pkt** slots) {
    _depac_free_slots(slots, me->par_start, me->scan);
}

// Partition 0 is whole when it starts the frame and holds as many bytes as
// the frame header says the frame has up to its first DCT partition.
bool _partition0_whole(const depac_vp8* me, com_pkt** slots) {
    if (me->par_start != 0 || !_depac_holds(slots[0])) return false;
    vp8_frame_header h;
    if (vp8_frame_header_read(slots[0]->payload, slots[0]->payload_length, &h) != 0) return false;
    return h.partition0_extent == me->par_size;
}

// A frame closed with something lost before it.
void _close_frame(depac_vp8* me) {
    if (me->frame_open) {
        mflow_vdec_fifo_push_frame_end(me->fifo.get());
        me->frame_open = false;
        if (!me->last_par_marker) me->fifo->loss = true;
    } else {
        me->fifo->loss = true;
    }
    _frame_end(me);
}

} // namespace

int32_t depac_vp8_descriptor_length(const uint8_t* b, int32_t length, bool* start, int32_t* partition) {
    if (length < 1) return -1;
    *start = (b[0] & 0x10) != 0;
    *partition = b[0] & 0x07;
    if (!(b[0] & 0x80)) return 1;
    if (length < 2) return -1;
    const uint8_t x = b[1];
    int32_t n = 2;
    if (x & 0x80) { // I: picture id, 15 bits when its first bit is set
        if (length < n + 1) return -1;
        n += (b[n] & 0x80) ? 2 : 1;
    }
    if (x & 0x40) n += 1;          // L: TL0PICIDX
    if (x & (0x20 | 0x10)) n += 1; // T or K: TID/Y/KEYIDX
    return n <= length ? n : -1;
}

c3_ref<depac_vp8> depac_vp8_create(mflow_vdec_fifo* fifo) {
    auto* me = new (std::nothrow) depac_vp8();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a DEPAC_VP8 object");
    me->fifo = c3_ref<mflow_vdec_fifo>::retain(fifo);
    return c3_ref<depac_vp8>::adopt(me);
}

void depac_vp8::on_sync() {
    fifo->loss = true;
}

void depac_vp8::start() {
    scan = 0;
    par_id = -1;
    first_pkt_pending = true;
    frame_begin_pending = true;
    clock_offset_present = false;
    frame_open = false;
    fifo->begin();
}

void depac_vp8::end() {
    fifo->end();
}

void depac_vp8::finish(void* ctx, void (*completion)(void*)) {
    fifo->run_after(completion, ctx);
}

void depac_vp8::deliver(com_pkt** slots, int32_t n, bool complete) {
    for (; scan < n; scan++) {
        com_pkt* p = slots[scan];
        if (_depac_holds(p)) {
            bool s = false;
            int32_t pid = 0;
            const int32_t d = depac_vp8_descriptor_length(p->payload, p->payload_length, &s, &pid);
            const int32_t len = d < 0 ? -1 : p->payload_length - d;
            if (len < 0 || p->payload_length == 0) {
                TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                                "WARNING: angle %d, frame %d, inconsistent paket size %d: packet %d dropped",
                                angle, frame_number, d < 0 ? -1 : len, scan);
                com_pkt_free(p);
                slots[scan] = com_pkt_none;
                // Counts as missing from now on.
            } else {
                p->payload += d;
                p->payload_length = len;
                if (s) {
                    if (par_id >= 0) _push_partition(this, slots);
                    if (first_pkt_pending) {
                        first_pkt_pending = false;
                        if (p->receive_time != 0) {
                            recv_time = p->receive_time;
                            recv_present = true;
                        }
                        rtp_ts = _depac_rtp_timestamp(p);
                    }
                    par_start = scan;
                    par_size = len;
                    par_id = pid;
                } else if (par_id < 0) {
                    // The rest of a partition whose start was lost.
                    com_pkt_free(p);
                    slots[scan] = com_pkt_none;
                } else {
                    par_size += len;
                }
                continue;
            }
        }
        // A missing datagram: judged only once the frame is closed.
        if (!complete) return;
        if (par_id > 0) {
            TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                            "WARNING: angle %d, frame %d, packet %d lost, partition %d dropped", angle,
                            frame_number, scan, par_id);
            _free_partition(this, slots);
            par_id = -1;
        } else if (par_id == 0) {
            if (_partition0_whole(this, slots)) {
                _push_partition(this, slots);
                par_id = -1;
            } else {
                TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                                "WARNING: angle %d, frame %d, packet %d lost, frame dropped", angle,
                                frame_number, scan);
                _depac_free_slots(slots, par_start, n);
                // Partitions that came ahead of partition 0 were pushed
                // already: the frame being built goes too.
                if (frame_open) {
                    mflow_vdec_fifo_push_frame_abandon(fifo.get());
                    frame_open = false;
                }
                fifo->loss = true;
                _frame_end(this);
                return;
            }
        }
    }
    if (!complete) return;
    if (par_id >= 0) {
        if (n > 0 && _depac_holds(slots[n - 1]) && _depac_marker(slots[n - 1]))
            _push_partition(this, slots);
        else
            _free_partition(this, slots);
    }
    _close_frame(this);
}
