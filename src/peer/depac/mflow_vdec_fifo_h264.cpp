/*
 * Turns frames queued in decode order into pictures offered to a throttle in presentation order.
 * push_frame appends to one list on the throttle queue; _start_decoding sends one frame at a time
 * to the decode queue, and _decode_finished takes the result back and has _select pick the lowest
 * pts once enough frames are decoded. The throttle answers through the deliver or discard hook,
 * and _after_throttle_step then starts the next decode or makes the next offer. The list holds the
 * decoded frames first, then the one being decoded, then those still waiting. The avcC must be set
 * before begin, which copies the reorder depth found in it.
 */
#include "peer/depac/mflow_vdec_fifo_h264.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/avc/avc.hpp"

#include <cstdlib>
#include <new>
#include <vector>

const c3_class mflow_vdec_fifo_h264_class = {"mflow_vdec_fifo_h264", &mflow_vdec_fifo_class};

namespace {

constexpr const char* kModule = "mflow_vdec_fifo_h264";
// A reorder violation this large is more than reordering: it is logged.
constexpr int64_t kAbnormalPtsStep = 2000001;

using fifo = mflow_vdec_fifo_h264;

// The casts are unchecked: src must be the record embedded in an H.264 FIFO, which holds because
// the constructor puts these hooks into that record.
fifo* _me(mflow_throttle_source* src) {
    return static_cast<fifo*>(static_cast<mflow_vdec_fifo_source*>(src)->fifo);
}

void _clear_source(fifo* me) {
    me->source.first_available = false;
    me->source.second_available = false;
}

// Keeps the tail and first-undecoded pointers valid while unlinking f, which must be in the list.
// The caller owns f afterwards and adjusts _num_decoded_frames itself if f was decoded.
void _list_remove(fifo* me, mflow_vdec_fifo_unit* f) {
    mflow_vdec_fifo_unit* prev = nullptr;
    for (mflow_vdec_fifo_unit* u = me->frame_ll_first; u; prev = u, u = u->next_frame) {
        if (u != f) continue;
        if (prev)
            prev->next_frame = u->next_frame;
        else
            me->frame_ll_first = u->next_frame;
        // The tail becomes null when the list empties, and push_frame relies on that to start a
        // new list.
        if (me->frame_ll_last == u) me->frame_ll_last = prev;
        if (me->frame_ll_first_undecoded == u) me->frame_ll_first_undecoded = u->next_frame;
        u->next_frame = nullptr;
        return;
    }
    TDU_ASSERT(!"frame in the list");
}

// Among the first _num_reorder_frames + 1 frames of the list (all decoded),
// the one with the lowest pts and the one with the second lowest.
void _select(fifo* me) {
    me->curr_frame = nullptr;
    me->next_frame = nullptr;
    // With a depth of 2 the choice needs 3 decoded frames, since the third may have a lower pts
    // than the first two. Until then both pointers stay null, which callers take as nothing to
    // offer.
    if (me->_num_decoded_frames <= me->_num_reorder_frames) return;
    mflow_vdec_fifo_unit* u = me->frame_ll_first;
    // Example with depth 1 and pts 3, 1, 2 in the list: 3 becomes current, then 1 replaces it and
    // 3 moves to next; the check after the loop puts 2 in place of 3. That last frame may still be
    // undecoded, as only its due time is used. On equal pts the earlier frame stays current.
    for (int32_t i = 0; u && i <= me->_num_reorder_frames; i++, u = u->next_frame) {
        TDU_ASSERT(u != me->frame_ll_first_undecoded);
        if (!me->curr_frame || u->pts < me->curr_frame->pts) {
            me->next_frame = me->curr_frame;
            me->curr_frame = u;
        } else if (!me->next_frame || u->pts < me->next_frame->pts) {
            me->next_frame = u;
        }
    }
    // The frame after them may come between the two.
    if (u && me->curr_frame && u->pts > me->curr_frame->pts &&
        (!me->next_frame || u->pts < me->next_frame->pts))
        me->next_frame = u;
}

// A pts below the one chosen before shows that the depth was too small. With depth 0 and pts 0, 3,
// 1, the 3 is chosen before the 1 is decoded; the 1 then raises the depth to 1, and later choices
// wait for two decoded frames. Needs a current frame, so it follows a successful _select.
void _check_order(fifo* me) {
    mflow_vdec_fifo_unit* curr = me->curr_frame;
    if (me->_prev_pts > curr->pts) {
        // The INT64_MIN start value cannot pass the outer test, so this subtraction does not meet
        // it.
        if (me->_prev_pts - curr->pts >= kAbnormalPtsStep)
            tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_h264_fifo: abnormal pts order: curr=%lld prev=%lld",
                    static_cast<long long>(curr->pts), static_cast<long long>(me->_prev_pts));
        // The limit stops this raise only; a greater depth taken from the SPS stays in force.
        if (me->_num_reorder_frames < MFLOW_VDEC_FIFO_H264_MAX_REORDER) {
            me->_num_reorder_frames++;
            tdu_log(kModule, TDU_LOG_INFO, "mflow_vdec_h264_fifo: auto adjust _num_reorder_frames=%d",
                    me->_num_reorder_frames);
        } else if (!me->_reorder_limit_warned) {
            me->_reorder_limit_warned = true;
            tdu_log(kModule, TDU_LOG_WARNING,
                    "mflow_vdec_h264_fifo: WARNING: limiting _num_reorder_frames adjustment");
        }
    }
    // Stored even when lower, so one jump back counts once: after 100, a 10 is a violation but the
    // 20 that follows is not.
    me->_prev_pts = curr->pts;
}

// A next frame due at the same time as the current one, or before it, is reported as absent.
void _set_record(fifo* me) {
    mflow_vdec_fifo_unit* curr = me->curr_frame;
    me->source.first_available = true;
    me->source.first_due = curr->due;
    me->source.second_available = me->next_frame && me->next_frame->due > curr->due;
    me->source.second_due = me->next_frame ? me->next_frame->due : 0;
}

// Drops the current frame's picture unshown: counted, and logged so that
// pacing can be told from loss.
void _discard(fifo* me, const char* why) {
    mflow_vdec_fifo_unit* f = me->curr_frame;
    // A running decode or an undecoded current frame would mean that there is no settled picture
    // to drop.
    TDU_ASSERT(f && !me->decoding_frame);
    TDU_ASSERT(f != me->frame_ll_first_undecoded);
    mflow_vdec_fifo_discarded_count.fetch_add(1);
    if (tdu_log_enabled(kModule, TDU_LOG_DEBUG))
        tdu_log(kModule, TDU_LOG_DEBUG, "mflow_vdec_h264_fifo: picture pts=%lld due=%lld discarded: %s",
                static_cast<long long>(f->pts), static_cast<long long>(f->due), why);
    _list_remove(me, f);
    me->_num_decoded_frames--;
    me->curr_frame = nullptr;
    me->next_frame = nullptr;
    auto keep = c3_ref<fifo>::retain(me);
    // The frame has left the list, so this block owns it. The decoder is told the pts first and
    // the unit freed after, while keep holds the FIFO until both are done.
    _mflow_vdec_fifo_on_decode_queue(me, [keep, f] {
        mflow_vdec_h264_drop(keep->decoder.get(), f->pts, true);
        mflow_vdec_fifo_free_frame(f);
    });
}

// Why a picture the FIFO offers no further is dropped.
const char* _why(bool later) {
    // A later picture reaches _discard only while _deliver_enabled is false; otherwise it is
    // offered.
    return later ? "the output takes no pictures" : "its due time is not after the last one offered";
}

void _start_decoding(fifo* me);

// Settles what becomes of f: freed if it is stale or failed, counted as decoded otherwise. stream
// is the value of _stream when the decode was queued; a mismatch means that end has since emptied
// the list and left f to be freed here.
void _decode_finished(fifo* me, mflow_vdec_fifo_unit* f, bool ok, int32_t stream) {
    dispatch_assert_queue(me->throttle_queue.get());
    TDU_ASSERT(f == me->decoding_frame);
    me->decoding_frame = nullptr;
    if (!me->_running || stream != me->_stream) {
        // The stream ended while the frame was decoded; a stream begun since
        // may wait for the decoder.
        mflow_vdec_fifo_free_frame(f);
        // push_frame starts nothing while decoding_frame is set, so a new stream's frame that
        // arrived meanwhile depends on this call.
        if (me->_running && me->frame_ll_first_undecoded &&
            me->_num_decoded_frames <= me->_num_reorder_frames)
            _start_decoding(me);
        return;
    }
    if (!ok) {
        // A failed frame leaves uncounted and takes no place among the reorder candidates.
        _list_remove(me, f);
        mflow_vdec_fifo_free_frame(f);
    } else {
        me->_num_decoded_frames++;
        // Ends when a picture is offered or too few decoded frames remain. A discard lowers the
        // count, so the next round chooses among the rest or makes way for the next decode.
        for (;;) {
            _select(me);
            if (!me->curr_frame) break;
            _check_order(me);
            // Strictly later: with _max_due at 40000, a due time of 40000 is dropped and 40001
            // passes. _max_due moves on even while delivery is disabled.
            const bool later = me->curr_frame->due > me->_max_due;
            if (later) {
                me->_max_due = me->curr_frame->due;
                if (me->_deliver_enabled) {
                    _set_record(me);
                    mflow_throttle_source_did_update_data(me->throttle.get());
                    // No decode starts here; the throttle's deliver or discard call carries on
                    // through _after_throttle_step.
                    return;
                }
            }
            _discard(me, _why(later));
        }
    }
    if (me->frame_ll_first_undecoded) _start_decoding(me);
}

// Loss marks reach the decoder in stream order: before the frame, before a unit that follows a
// gap, and after the last unit if it lacked the marker bit.
void _decode_step(fifo* me, mflow_vdec_fifo_unit* f, int32_t stream) {
    mflow_vdec_h264* d = me->decoder.get();
    if (f->frame_discontinuity) mflow_vdec_h264_frame_discontinuity(d);
    _mflow_vdec_fifo_each_unit(f, &me->buf, &me->buf_size, kModule, d,
                               [](void* ctx, const mflow_vdec_fifo_unit* u, const uint8_t* bytes) {
                                   auto* dec = static_cast<mflow_vdec_h264*>(ctx);
                                   if (u->discontinuity) mflow_vdec_h264_nalu_discontinuity(dec);
                                   mflow_vdec_h264_push_nalu(dec, bytes, u->unit_size);
                               });
    const mflow_vdec_fifo_unit* last = f;
    while (last->next_unit)
        last = last->next_unit;
    if (!last->complete) mflow_vdec_h264_nalu_discontinuity(d);
    me->_last_decode_ok = mflow_vdec_h264_decode(d, f->pts);
    const bool ok = me->_last_decode_ok;
    // The packets can go back now, but the first unit lives on: its pts and due time are still
    // needed to order, offer and deliver the picture.
    mflow_vdec_fifo_release_packets(f);
    auto keep = c3_ref<fifo>::retain(me);
    _mflow_vdec_fifo_on_throttle_queue(
        me, [keep, f, ok, stream] { _decode_finished(keep.get(), f, ok, stream); });
}

// Needs a waiting frame and no decode running. The frame stays in the list for _select; only the
// undecoded pointer moves on, to null if this was the last.
void _start_decoding(fifo* me) {
    mflow_vdec_fifo_unit* f = me->frame_ll_first_undecoded;
    TDU_ASSERT(f && !me->decoding_frame);
    me->decoding_frame = f;
    me->frame_ll_first_undecoded = f->next_frame;
    auto keep = c3_ref<fifo>::retain(me);
    // Read on the throttle queue, where end changes it, and carried through the decode for
    // _decode_finished to compare.
    const int32_t stream = me->_stream;
    _mflow_vdec_fifo_on_decode_queue(me, [keep, f, stream] { _decode_step(keep.get(), f, stream); });
}

// After a delivery or a discard that the throttle asked for.
void _after_throttle_step(fifo* me) {
    // A waiting frame is decoded before another choice is made, since its pts may be the lowest.
    // The offer is withdrawn meanwhile, and _decode_finished makes the next one.
    if (me->frame_ll_first_undecoded && me->_num_decoded_frames <= me->_num_reorder_frames) {
        _start_decoding(me);
        me->curr_frame = nullptr;
        me->next_frame = nullptr;
        _clear_source(me);
        return;
    }
    for (;;) {
        _select(me);
        // Too few decoded frames and none waiting: the next push_frame sets decoding going again.
        if (!me->curr_frame) {
            _clear_source(me);
            return;
        }
        _check_order(me);
        const bool later = me->curr_frame->due > me->_max_due;
        if (later) {
            me->_max_due = me->curr_frame->due;
            if (me->_deliver_enabled) {
                // The throttle is looping over the record already.
                _set_record(me);
                return;
            }
        }
        _discard(me, _why(later));
    }
}

// While the flag is false, frames are still decoded and their pictures then discarded, so that
// later frames can refer to them.
void _src_enable(mflow_throttle_source* src, int64_t, int32_t) {
    _me(src)->_deliver_enabled = true;
}

void _src_disable(mflow_throttle_source* src) {
    _me(src)->_deliver_enabled = false;
}

void _src_deliver_frame(mflow_throttle_source* src, int32_t) {
    fifo* me = _me(src);
    dispatch_assert_queue(me->throttle_queue.get());
    TDU_ASSERT(!me->decoding_frame);
    TDU_ASSERT(me->_num_decoded_frames > 0);
    mflow_vdec_fifo_unit* curr = me->curr_frame;
    TDU_ASSERT(curr);
    TDU_ASSERT(curr != me->frame_ll_first_undecoded);
    // Unlinked before the block is queued, because end frees the frames it finds in the list and
    // the block frees this one.
    _list_remove(me, curr);
    me->_num_decoded_frames--;
    me->curr_frame = nullptr;
    me->next_frame = nullptr;
    auto keep = c3_ref<fifo>::retain(me);
    // Queued ahead of the decode that _after_throttle_step may start, so this picture goes out
    // first. The decoder may hold several pictures and finds this one by its pts.
    _mflow_vdec_fifo_on_decode_queue(me, [keep, curr] {
        fifo* f = keep.get();
        _mflow_vdec_fifo_deliver_sync(
            f, [f] { mflow_vdec_h264_set_output(f->decoder.get(), f->context.get(), f->channel); },
            [f, curr] { mflow_vdec_h264_frame_deliver(f->decoder.get(), curr->pts, true); });
        mflow_vdec_fifo_free_frame(curr);
    });
    _after_throttle_step(me);
}

void _src_discard_frame(mflow_throttle_source* src, int32_t) {
    fifo* me = _me(src);
    dispatch_assert_queue(me->throttle_queue.get());
    // This leaves the source record as it was; the step after it must refill or clear the record.
    _discard(me, "the throttle discarded it");
    _after_throttle_step(me);
}

} // namespace

mflow_vdec_fifo_h264::mflow_vdec_fifo_h264() {
    clazz = &mflow_vdec_fifo_h264_class;
    source.enable = _src_enable;
    source.disable = _src_disable;
    source.deliver_frame = _src_deliver_frame;
    source.discard_frame = _src_discard_frame;
}

mflow_vdec_fifo_h264::~mflow_vdec_fifo_h264() {
    // The last block of end has to have freed buf. Frames still listed, such as those pushed after
    // end, are freed below.
    TDU_ASSERT(!buf);
    while (frame_ll_first) {
        mflow_vdec_fifo_unit* f = frame_ll_first;
        frame_ll_first = f->next_frame;
        mflow_vdec_fifo_free_frame(f);
    }
}

c3_ref<mflow_vdec_fifo_h264> mflow_vdec_fifo_h264_create() {
    auto* me = new (std::nothrow) mflow_vdec_fifo_h264();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a MFLOW_VDEC_FIFO_H264 object");
    me->decoder = mflow_vdec_h264_create();
    me->decode_queue = _mflow_vdec_fifo_decode_queue("h264 dec");
    return c3_ref<mflow_vdec_fifo_h264>::adopt(me);
}

// The largest depth among the readable SPSs wins: 2 and 4 give 4. On errors it stays at what was
// found so far, 0 at the least, and _check_order raises it during the stream. A running stream
// keeps its depth until the next begin.
void mflow_vdec_fifo_h264_set_avcC(mflow_vdec_fifo_h264* me, const uint8_t* avcC, int32_t size) {
    mflow_vdec_h264_set_avcC(me->decoder.get(), avcC, size);
    me->_sps_num_reorder_frames = 0;
    avc_avcC_header h;
    int32_t st = avc_avcC_decode(avcC, size, &h);
    if (st != 0) {
        tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_fifo_h264: WARNING: avcC decoding error %d", st);
        return;
    }
    if (h.sps_nalu_count == 0 || h.pps_nalu_count == 0) {
        tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_fifo_h264: WARNING: sps and pps missing");
        return;
    }
    for (int32_t i = 0; i < h.sps_nalu_count; i++) {
        int32_t offset = 0, n = 0;
        st = avc_avcC_get_sps(avcC, size, i, &offset, &n);
        // A length below 1 leaves no NAL header byte to skip and would make n - 1 negative.
        if (st != 0 || n < 1) {
            tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_fifo_h264: WARNING: sps decoding error %d", st);
            continue;
        }
        // The RBSP starts after the NAL header byte.
        std::vector<uint8_t> rbsp(static_cast<size_t>(n));
        // Removing bytes cannot lengthen the data, so a buffer of n bytes holds the result.
        int32_t len = avc_remove_emulation_prevention_three_byte(avcC + offset + 1, n - 1, nullptr,
                                                                 rbsp.data(), n, nullptr, nullptr);
        avc_sps sps{};
        st = avc_decode_sps_rbsp(rbsp.data(), len, &sps);
        if (st != 0) {
            tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_fifo_h264: WARNING: sps decoding error %d", st);
            continue;
        }
        if (sps.vui_parameters_present_flag && sps.vui.bitstream_restriction_flag &&
            sps.vui.max_num_reorder_frames > me->_sps_num_reorder_frames)
            me->_sps_num_reorder_frames = sps.vui.max_num_reorder_frames;
    }
}

void mflow_vdec_fifo_h264::begin() {
    TDU_ASSERT(output_present);
    // The blocks of begin and end capture a bare this and rely on this reference.
    c3_retain(this); // until end has completed
    _mflow_vdec_fifo_on_throttle_queue(this, [this] {
        TDU_ASSERT(_num_decoded_frames == 0);
        // With both at INT64_MIN, the first picture is neither out of order nor late.
        _prev_pts = INT64_MIN;
        _max_due = INT64_MIN;
        // Starts from the SPS value again, so a depth raised during the previous stream is
        // forgotten.
        _num_reorder_frames = _sps_num_reorder_frames;
        _reorder_limit_warned = false;
        _running = true;
        // The decoder's per-stream state belongs to the decode queue, where
        // every decode of this stream follows.
        _mflow_vdec_fifo_on_decode_queue(this, [this] { mflow_vdec_h264_reset(decoder.get()); });
        _mflow_vdec_fifo_enable(this);
    });
}

void mflow_vdec_fifo_h264::push_frame(mflow_vdec_fifo_unit* frame) {
    auto keep = c3_ref<fifo>::retain(this);
    _mflow_vdec_fifo_on_throttle_queue(this, [keep, frame] {
        fifo* me = keep.get();
        frame->next_frame = nullptr;
        if (me->frame_ll_last)
            me->frame_ll_last->next_frame = frame;
        else
            me->frame_ll_first = frame;
        me->frame_ll_last = frame;
        // Null means that the frames before this one have all been started, so this is the first
        // to wait.
        if (!me->frame_ll_first_undecoded) me->frame_ll_first_undecoded = frame;
        // With depth 2, decoding starts at once while no more than 2 decoded frames are held;
        // otherwise the frame waits for a later step to pick it up.
        if (!me->decoding_frame && me->_num_decoded_frames <= me->_num_reorder_frames) {
            _start_decoding(me);
            // _src_deliver_frame asserts that no decode is running, so no offer may stand once one
            // has started.
            _clear_source(me);
        }
    });
}

void mflow_vdec_fifo_h264::end() {
    _mflow_vdec_fifo_on_throttle_queue(this, [this] {
        _running = false;
        // Marks a decode in flight as stale, even if begin runs before it reports back.
        _stream++;
        _mflow_vdec_fifo_disable(this);
        mflow_vdec_fifo_unit* f = frame_ll_first;
        while (f) {
            mflow_vdec_fifo_unit* next = f->next_frame;
            // The decode queue may still be reading this one; _decode_finished frees it.
            if (f != decoding_frame) mflow_vdec_fifo_free_frame(f);
            f = next;
        }
        frame_ll_first = frame_ll_last = frame_ll_first_undecoded = nullptr;
        curr_frame = next_frame = nullptr;
        _num_decoded_frames = 0;
        _clear_source(this);
        // The decode queue is serial, so a decode in flight is done with buf when this runs.
        // Decodes of a later stream come after it and grow a new buffer from null.
        _mflow_vdec_fifo_on_decode_queue(this, [this] {
            free(buf);
            buf = nullptr;
            buf_size = 0;
            // A decode in flight has posted its end to the throttle queue.
            dispatch_sync(throttle_queue.get(), [] {});
            // Unless a new stream has begun since, nothing decodes now.
            bool decoding = false;
            dispatch_sync(throttle_queue.get(), [&] { decoding = decoding_frame != nullptr && !_running; });
            TDU_ASSERT(!decoding);
            mflow_vdec_h264_flush(decoder.get());
            // This may be the last reference, so nothing may touch the FIFO after it.
            c3_release(this);
        });
    });
}
