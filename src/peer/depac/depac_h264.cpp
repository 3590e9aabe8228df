/*
 * Turns the ordered slots of a frame into H.264 NAL units and pushes them to the decode FIFO.
 * deliver is called again and again as the frame grows and resumes at scan, with the open NAL unit
 * kept in nal_start and nal_size between calls. The frame is begun in the FIFO only when its first
 * NAL unit is pushed, and ended when deliver is told that it is complete. Losses travel two ways:
 * loss marks the next unit, while fifo->loss marks a whole frame.
 */
#include "peer/depac/depac_h264.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <new>

const c3_class depac_h264_class = {"depac_h264", &depac_class};

namespace {

constexpr const char* kModule = "depac_h264";

// The NAL unit [nal_start, end) becomes a unit of the frame.
void _push_nal(depac_h264* me, com_pkt** slots, int32_t end) {
    mflow_vdec_fifo* fifo = me->fifo.get();
    if (me->frame_begin_pending) {
        const uint32_t expected = me->frame_pts_word + static_cast<uint32_t>(me->clock_offset);
        const int64_t due =
            _depac_due(me, me->recv_present ? &me->recv_time : nullptr,
                       me->frame_pts_present && me->clock_offset_present ? &expected : nullptr);
        // The signed difference carries the 32-bit word into 64 bits across a wrap: from
        // 4294967290, a word of 4 is 10 ahead and gives 4294967300.
        if (me->frame_pts_present)
            me->unwrapped_pts +=
                static_cast<int32_t>(me->frame_pts_word - static_cast<uint32_t>(me->unwrapped_pts));
        // A first NAL unit that does not begin in slot 0 means that something ahead of it was lost
        // or dropped, so the frame begins with loss set.
        mflow_vdec_fifo_push_frame_begin(fifo, me->nal_start != 0, me->frame_number, me->unwrapped_pts, due);
        me->frame_begin_pending = false;
    }
    const int32_t n = end - me->nal_start;
    mflow_vdec_fifo_push_unit(fifo, slots + me->nal_start, n, me->nal_size, 0, me->loss);
    // The FIFO unit now owns these datagrams. Marking the slots keeps _depac_free_slots from
    // returning them to the pool a second time.
    for (int32_t i = me->nal_start; i < end; i++)
        slots[i] = PKT_DISCARDED;
    me->frame_open = true;
    me->last_nal_marker = n > 0 && fifo->frame_unit_ll_tail->complete;
    me->nal_start = -1;
    me->loss = false;
}

// The open NAL unit, cut short, goes on marked as damaged.
void _push_damaged(depac_h264* me, com_pkt** slots, int32_t end) {
    // payload was already advanced to the NAL unit header when the first packet was scanned, so
    // this sets the header's top bit. It has to happen before the push, which clears the slot.
    slots[me->nal_start]->payload[0] |= 0x80;
    _push_nal(me, slots, end);
}

} // namespace

c3_ref<depac_h264> depac_h264_create(mflow_vdec_fifo* fifo) {
    auto* me = new (std::nothrow) depac_h264();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a DEPAC_H264 object");
    me->fifo = c3_ref<mflow_vdec_fifo>::retain(fifo);
    return c3_ref<depac_h264>::adopt(me);
}

void depac_h264::on_sync() {
    fifo->loss = true;
}

void depac_h264::start() {
    scan = 0;
    nal_start = -1;
    first_pkt_pending = true;
    frame_begin_pending = true;
    clock_offset_present = false;
    frame_open = false;
    pts_word = 0;
    pts_present = false;
    frame_pts_word = 0;
    frame_pts_present = false;
    recv_time = 0;
    recv_present = false;
    unwrapped_pts = 0;
    fifo->begin();
}

void depac_h264::end() {
    fifo->end();
}

void depac_h264::finish(void* ctx, void (*completion)(void*)) {
    fifo->run_after(completion, ctx);
}

void depac_h264::deliver(com_pkt** slots, int32_t n, bool complete) {
    for (; scan < n; scan++) {
        com_pkt* p = slots[scan];
        if (_depac_holds(p)) {
            uint8_t* b = p->payload;
            const int32_t length = p->payload_length;
            const int32_t type = length >= 1 ? (b[0] & 0x1F) : -1;
            bool starts = false, ends = false;
            int32_t len = -1;
            if (type >= 0 && type <= 23) {
                starts = ends = true;
                len = length;
            } else if (type == DEPAC_H264_FU_A) {
                if (length >= 2) {
                    const uint8_t fu = b[1];
                    starts = (fu & 0x80) != 0;
                    ends = (fu & 0x40) != 0;
                    if (starts) {
                        // The NAL unit header, rebuilt in place.
                        b[1] = static_cast<uint8_t>((fu & 0x1F) | (b[0] & 0xE0));
                        len = length - 1;
                    } else {
                        len = length - 2;
                    }
                }
            } else if (type >= 0) {
                TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "WARNING: unsupported packet type %d", type);
            }
            if (len >= 0) {
                p->payload += length - len;
                p->payload_length = len;
                if (starts) {
                    // A new start while a NAL unit is open means that its end was never seen, even
                    // though no slot is missing.
                    if (nal_start >= 0) _push_damaged(this, slots, scan);
                    if (first_pkt_pending) {
                        first_pkt_pending = false;
                        if (p->receive_time != 0) {
                            recv_time = p->receive_time;
                            recv_present = true;
                        }
                        if (pts_present) {
                            frame_pts_word = pts_word;
                            frame_pts_present = true;
                            pts_present = false;
                        }
                    }
                    nal_start = scan;
                    nal_size = 0;
                } else if (nal_start < 0) {
                    // The rest of a NAL unit whose start was lost.
                    loss = true;
                    com_pkt_free(p);
                    slots[scan] = PKT_DISCARDED;
                    continue;
                }
                nal_size += len;
                if (ends) _push_nal(this, slots, scan + 1);
                continue;
            }
            if (type >= 0 && type != DEPAC_H264_FU_A && type > 23) {
                // Reported above.
            } else {
                TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                                "WARNING: inconsistent paket size %d: packet %d dropped",
                                length - (type == DEPAC_H264_FU_A ? 2 : 1), scan);
            }
            com_pkt_free(p);
            // From here the rejected datagram is treated like a missing one. If the frame is still
            // open, the return below leaves scan on this slot, and the next call finds it empty
            // and waits again until the frame is closed.
            slots[scan] = PKT_DISCARDED;
        }
        // A missing datagram: judged only once the frame is closed.
        if (!complete) return;
        // If slot 2 of a five-fragment NAL unit is lost, slots 0 and 1 go on as a damaged unit;
        // fragments 3 and 4 then find no open unit and are freed.
        if (nal_start < 0)
            loss = true;
        else
            _push_damaged(this, slots, scan);
    }
    if (!complete) return;
    if (nal_start >= 0) _push_damaged(this, slots, n);
    if (frame_open) {
        mflow_vdec_fifo_push_frame_end(fifo.get());
        frame_open = false;
        // Without the marker on the last unit, the tail of the frame is missing. The flag is set
        // after push_frame_end, which has already used up the earlier one, so it falls on the next
        // frame.
        if (!last_nal_marker) fifo->loss = true;
    } else {
        fifo->loss = true;
    }
    scan = 0;
    nal_start = -1;
    frame_begin_pending = true;
    first_pkt_pending = true;
    loss = false;
    // As for VP8: a frame's due never comes from the previous frame's arrival.
    recv_present = false;
}
