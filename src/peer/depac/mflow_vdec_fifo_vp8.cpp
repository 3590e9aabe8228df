/*
 * Decodes one frame at a time in arrival order and holds the next decode back while a finished
 * picture is on offer to the throttle. dec_state drives it: 0 is idle, 1 decoding, 2 a picture
 * waiting for the throttle. push_frame starts a decode in state 0 and otherwise queues the frame;
 * _decode_finished makes the offer, and the deliver or discard hook moves on to the next pending
 * frame or back to 0. The state, pending list and source record belong to the throttle queue, the
 * decoder and buf to the decode queue.
 */
#include "peer/depac/mflow_vdec_fifo_vp8.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cstdlib>
#include <new>

const c3_class mflow_vdec_fifo_vp8_class = {"mflow_vdec_fifo_vp8", &mflow_vdec_fifo_class};

namespace {

constexpr const char* kName = "mflow_vdec_fifo_vp8";

using fifo = mflow_vdec_fifo_vp8;

// Unchecked casts: src must be the record inside a VP8 FIFO, where the constructor installs these
// hooks.
fifo* _me(mflow_throttle_source* src) {
    return static_cast<fifo*>(static_cast<mflow_vdec_fifo_source*>(src)->fifo);
}

// Leaves first_due alone. _start_decoding relies on that, storing the due time first and clearing
// the flags after.
void _clear_source(fifo* me) {
    me->source.first_available = false;
    me->source.second_available = false;
}

// Hands the oldest pending frame to the caller, or null if there is none. The tail must become
// null with the list, or push_frame would append to a frame already handed out.
mflow_vdec_fifo_unit* _take_pending(fifo* me) {
    mflow_vdec_fifo_unit* f = me->pending_first;
    if (!f) return nullptr;
    me->pending_first = f->next_frame;
    if (!me->pending_first) me->pending_last = nullptr;
    f->next_frame = nullptr;
    me->pending_count--;
    return f;
}

void _decode_finished(fifo* me, int32_t stream);

// Decode queue: the frame's partitions into the decoder, then the frame goes.
void _decode_step(fifo* me, mflow_vdec_fifo_unit* f, int32_t stream) {
    mflow_vdec_vp8* d = me->decoder.get();
    _mflow_vdec_fifo_each_unit(f, &me->buf, &me->buf_size, kName, d,
                               [](void* ctx, const mflow_vdec_fifo_unit* u, const uint8_t* bytes) {
                                   mflow_vdec_vp8_add_partition(static_cast<mflow_vdec_vp8*>(ctx),
                                                                u->partition, bytes, u->unit_size,
                                                                u->complete);
                               });
    mflow_vdec_vp8_frame_decode(d);
    // The whole frame can go here: the picture is delivered without its pts, and the due time is
    // already in the source record.
    mflow_vdec_fifo_free_frame(f);
    auto keep = c3_ref<fifo>::retain(me);
    _mflow_vdec_fifo_on_throttle_queue(me, [keep, stream] { _decode_finished(keep.get(), stream); });
}

void _start_decoding(fifo* me, mflow_vdec_fifo_unit* f) {
    TDU_ASSERT(me->dec_state == 0);
    me->dec_state = 1;
    me->source.first_due = f->due;
    _clear_source(me);
    auto keep = c3_ref<fifo>::retain(me);
    // Lets _decode_finished recognise a decode whose stream has ended in the meantime.
    const int32_t stream = me->_stream;
    _mflow_vdec_fifo_on_decode_queue(me, [keep, f, stream] { _decode_step(keep.get(), f, stream); });
}

// The second picture is announced from the oldest pending frame, which is not decoded yet.
void _set_second(fifo* me) {
    me->source.second_available = me->pending_first != nullptr;
    me->source.second_due = me->pending_first ? me->pending_first->due : 0;
}

void _decode_finished(fifo* me, int32_t stream) {
    dispatch_assert_queue(me->throttle_queue.get());
    // The decode of a stream that has ended since changes nothing: a stream
    // begun meanwhile starts from state 0.
    if (stream != me->_stream) return;
    TDU_ASSERT(me->dec_state == 1);
    // Leaves state 1 standing; the next begin sets it back to 0.
    if (!me->throttle_attached) return;
    if (me->_deliver_enabled) {
        me->dec_state = 2;
        me->source.first_available = true;
        _set_second(me);
        mflow_throttle_source_did_update_data(me->throttle.get());
    } else {
        // With delivery disabled the picture is passed over, without being counted as discarded,
        // and the next pending frame is decoded at once.
        me->dec_state = 0;
        if (mflow_vdec_fifo_unit* next = _take_pending(me)) _start_decoding(me, next);
    }
}

// Decode queue: the decoded picture to the context, on the delivery queue.
void _deliver_picture(fifo* me) {
    _mflow_vdec_fifo_deliver_sync(
        me, [me] { mflow_vdec_vp8_set_output(me->decoder.get(), me->context.get(), me->channel); },
        [me] { mflow_vdec_vp8_deliver(me->decoder.get()); });
}

void _src_enable(mflow_throttle_source* src, int64_t, int32_t) {
    _me(src)->_deliver_enabled = true;
}

void _src_disable(mflow_throttle_source* src) {
    _me(src)->_deliver_enabled = false;
}

void _src_deliver_frame(mflow_throttle_source* src, int32_t lateness) {
    fifo* me = _me(src);
    dispatch_assert_queue(me->throttle_queue.get());
    _clear_source(me);
    // Lateness alone is not enough: with one frame pending the FIFO is not behind, with two it is.
    // The count is taken before the next frame leaves the list.
    const bool behind = lateness > MFLOW_VDEC_FIFO_VP8_BEHIND_US && me->pending_count >= 2;
    // Only a change touches the process-wide count, so one FIFO adds at most 1 to it.
    if (behind != me->_behind) {
        me->_behind = behind;
        if (behind)
            mflow_vdec_vp8_behind_count.fetch_add(1);
        else
            mflow_vdec_vp8_behind_count.fetch_sub(1);
    }
    TDU_ASSERT(me->dec_state == 2);
    auto keep = c3_ref<fifo>::retain(me);
    if (mflow_vdec_fifo_unit* next = _take_pending(me)) {
        // Goes straight from 2 to 1, without _start_decoding, because delivery and decode share
        // one block: the picture must be out before the next frame enters the decoder.
        me->dec_state = 1;
        me->source.first_due = next->due;
        const int32_t stream = me->_stream;
        _mflow_vdec_fifo_on_decode_queue(me, [keep, next, stream] {
            _deliver_picture(keep.get());
            _decode_step(keep.get(), next, stream);
        });
    } else {
        _mflow_vdec_fifo_on_decode_queue(me, [keep] { _deliver_picture(keep.get()); });
        // A frame pushed from now on starts its decode at once, but behind the delivery already
        // queued.
        me->dec_state = 0;
    }
}

void _src_discard_frame(mflow_throttle_source* src, int32_t) {
    fifo* me = _me(src);
    dispatch_assert_queue(me->throttle_queue.get());
    mflow_vdec_fifo_discarded_count.fetch_add(1);
    if (tdu_log_enabled("mflow_vdec_fifo_vp8", TDU_LOG_DEBUG))
        tdu_log("mflow_vdec_fifo_vp8", TDU_LOG_DEBUG,
                "mflow_vdec_vp8_fifo: picture due=%lld discarded: the throttle discarded it",
                static_cast<long long>(me->source.first_due));
    // The log line above reads first_due, which still holds the due time of the discarded picture.
    _clear_source(me);
    TDU_ASSERT(me->dec_state == 2);
    // _start_decoding asserts state 0, so this comes before the next frame is taken.
    me->dec_state = 0;
    if (mflow_vdec_fifo_unit* next = _take_pending(me)) _start_decoding(me, next);
}

} // namespace

mflow_vdec_fifo_vp8::mflow_vdec_fifo_vp8() {
    clazz = &mflow_vdec_fifo_vp8_class;
    source.enable = _src_enable;
    source.disable = _src_disable;
    source.deliver_frame = _src_deliver_frame;
    source.discard_frame = _src_discard_frame;
}

mflow_vdec_fifo_vp8::~mflow_vdec_fifo_vp8() {
    // end must have run its decode-queue block, which frees buf, before the FIFO goes away.
    TDU_ASSERT(!buf);
    while (mflow_vdec_fifo_unit* f = _take_pending(this))
        mflow_vdec_fifo_free_frame(f);
}

c3_ref<mflow_vdec_fifo_vp8> mflow_vdec_fifo_vp8_create() {
    auto* me = new (std::nothrow) mflow_vdec_fifo_vp8();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a MFLOW_VDEC_FIFO_VP8 object");
    me->decoder = mflow_vdec_vp8_create();
    me->decode_queue = _mflow_vdec_fifo_decode_queue("vp8 dec");
    return c3_ref<mflow_vdec_fifo_vp8>::adopt(me);
}

void mflow_vdec_fifo_vp8::begin() {
    TDU_ASSERT(output_present);
    c3_retain(this); // until end has completed
    _mflow_vdec_fifo_on_throttle_queue(this, [this] {
        // A decode that finished after the previous end left state 1 behind.
        dec_state = 0;
        _clear_source(this);
        // Queued before a frame of this stream can be, so the decoder is cleared after the old
        // stream's decodes and ahead of the new ones.
        _mflow_vdec_fifo_on_decode_queue(this, [this] { mflow_vdec_vp8_clear(decoder.get()); });
        _mflow_vdec_fifo_enable(this);
    });
}

void mflow_vdec_fifo_vp8::push_frame(mflow_vdec_fifo_unit* frame) {
    auto keep = c3_ref<fifo>::retain(this);
    _mflow_vdec_fifo_on_throttle_queue(this, [keep, frame] {
        fifo* me = keep.get();
        frame->next_frame = nullptr;
        // Nothing is pending in state 0, so starting this frame directly keeps the arrival order.
        if (me->dec_state == 0) {
            _start_decoding(me, frame);
            return;
        }
        // Only a frame that becomes the head of the list changes second_due. If a picture is on
        // offer, the throttle has to be told; in state 1 _decode_finished fills the record later.
        const bool was_empty = me->pending_first == nullptr;
        if (me->pending_last)
            me->pending_last->next_frame = frame;
        else
            me->pending_first = frame;
        me->pending_last = frame;
        me->pending_count++;
        if (was_empty && me->dec_state == 2) {
            _set_second(me);
            mflow_throttle_source_did_update_data(me->throttle.get());
        }
    });
}

void mflow_vdec_fifo_vp8::end() {
    _mflow_vdec_fifo_on_throttle_queue(this, [this] {
        _mflow_vdec_fifo_disable(this);
        // A decode in flight keeps its frame, which is no longer in the pending list, and frees it
        // itself; its report is then ignored as stale.
        _stream++;
        while (mflow_vdec_fifo_unit* f = _take_pending(this))
            mflow_vdec_fifo_free_frame(f);
        _clear_source(this);
        // Takes back this FIFO's share of the process-wide count, which would otherwise stay
        // raised after the stream.
        if (_behind) {
            _behind = false;
            mflow_vdec_vp8_behind_count.fetch_sub(1);
        }
        _mflow_vdec_fifo_on_decode_queue(this, [this] {
            // Decodes queued earlier have finished with buf by now, as the decode queue is serial.
            free(buf);
            buf = nullptr;
            buf_size = 0;
            // Lets a _decode_finished already posted run before the reference taken in begin is
            // given back.
            dispatch_sync(throttle_queue.get(), [] {});
            c3_release(this);
        });
    });
}
