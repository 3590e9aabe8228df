/*
 * Builds frames from the units a depacketiser pushes and gives the decoding side helpers to read,
 * release and deliver them. A frame goes through push_frame_begin, one or more push_unit calls and
 * push_frame_end, which hands a linked list of units to push_frame; the first unit doubles as the
 * frame's header. Each unit owns its datagrams until release_packets returns them to the pool.
 * Later work passes through the throttle queue, the decode queue and the delivery queue. The loss
 * flag outlives single frames and is used up by the next one that ends.
 */
#include "peer/depac/mflow_vdec_fifo.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const c3_class mflow_vdec_fifo_class = {"mflow_vdec_fifo", nullptr};

std::atomic<int32_t> mflow_vdec_vp8_behind_count{0};
std::atomic<int32_t> mflow_vdec_fifo_discarded_count{0};

namespace {

// Carries a std::function through the queue's plain function pointer and context; _dq_run deletes
// it after the one call.
struct _dq_item {
    std::function<void()> fn;
};

void _dq_run(void* ctx) {
    auto* item = static_cast<_dq_item*>(ctx);
    item->fn();
    delete item;
}

void _dq_async(c3_dq_queue* q, std::function<void()> fn) {
    auto* item = new (std::nothrow) _dq_item{std::move(fn)};
    if (!item) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    c3_dq_async_f(q, item, _dq_run);
}

constexpr const char* kModule = "mflow_vdec_fifo";

uint16_t _seq(const com_pkt* p) {
    return tdu_br_u16be_at(p->data + 2);
}

} // namespace

mflow_vdec_fifo::mflow_vdec_fifo() {
    clazz = &mflow_vdec_fifo_class;
    source.fifo = this;
}

mflow_vdec_fifo::~mflow_vdec_fifo() {
    // The throttle was given the address of source, which is part of this object, so it must be
    // detached before the memory goes.
    TDU_ASSERT(!throttle_attached);
    // A frame left half-built by its depacketiser still owns packets.
    if (frame_unit_ll_first) mflow_vdec_fifo_free_frame(frame_unit_ll_first);
}

void mflow_vdec_fifo::run_after(void (*fn)(void*), void* ctx) {
    // Passing through both queues puts fn behind the work already waiting on the throttle queue
    // and behind the decode work which that work queues in turn. The captured reference keeps the
    // FIFO and its queues alive until fn has run.
    auto keep = c3_ref<mflow_vdec_fifo>::retain(this);
    _mflow_vdec_fifo_on_throttle_queue(this, [keep, fn, ctx] {
        _mflow_vdec_fifo_on_decode_queue(keep.get(), [keep, fn, ctx] { fn(ctx); });
    });
}

void mflow_vdec_fifo_set_output_to_vmixer(mflow_vdec_fifo* me, vcontext* context, int32_t channel,
                                          dispatch_queue* delivery_queue, mflow_throttle* throttle,
                                          dispatch_queue* throttle_queue) {
    TDU_ASSERT(!me->output_present);
    TDU_ASSERT(!me->throttle_attached);
    TDU_ASSERT(delivery_queue != nullptr && throttle != nullptr);
    me->context = c3_ref<vcontext>::retain(context);
    me->channel = channel;
    me->delivery_queue = c3_ref<dispatch_queue>::retain(delivery_queue);
    me->throttle = c3_ref<mflow_throttle>::retain(throttle);
    // A throttle without a queue of its own (the pass-through one) still
    // needs one serial queue for the FIFO's lists and state.
    me->throttle_queue =
        throttle_queue ? c3_ref<dispatch_queue>::retain(throttle_queue) : dispatch_queue_create("vdec fifo");
    // Makes the first _mflow_vdec_fifo_deliver_sync call run set_output before it delivers
    // anything.
    me->_output_changed = true;
    me->output_present = true;
}

// ---- frame assembly ------------------------------------------------------------

void mflow_vdec_fifo_push_frame_begin(mflow_vdec_fifo* me, bool loss, int32_t frame_number, int64_t pts,
                                      int64_t due) {
    TDU_ASSERT(!me->first);
    TDU_ASSERT(!me->frame_unit_ll_first);
    // Loss is only ever raised here: a false argument must not wipe out a loss noted since the
    // last frame ended.
    if (loss) me->loss = true;
    // Nothing is allocated yet. first tells push_unit that the next unit heads the frame and takes
    // over the values stored here.
    me->first = true;
    me->frame_number = frame_number;
    me->pts = pts;
    me->due = due;
    me->total = 0;
}

void mflow_vdec_fifo_push_unit(mflow_vdec_fifo* me, com_pkt* const* packets, int32_t count, int32_t unit_size,
                               int32_t partition, bool discontinuity) {
    TDU_ASSERT(count >= 0);
    TDU_ASSERT(me->first || me->frame_unit_ll_first);
    // The unit and its packet pointers share one block, so a single free releases both. Three
    // packets with 8-byte pointers add 24 bytes behind the struct. The pointers are copied, so the
    // caller's slots can be overwritten afterwards.
    const size_t bytes = sizeof(mflow_vdec_fifo_unit) + sizeof(com_pkt*) * size_t(count);
    auto* u = static_cast<mflow_vdec_fifo_unit*>(malloc(bytes));
    if (!u) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a frame unit");
    memset(u, 0, sizeof *u);
    u->owner = me;
    u->packet_count = count;
    u->unit_size = unit_size;
    u->partition = partition;
    u->discontinuity = discontinuity;
    u->packets = reinterpret_cast<com_pkt**>(u + 1);
    for (int32_t i = 0; i < count; i++)
        u->packets[i] = packets[i];
    // The marker bit is read from the RTP header in data, which stays in place when a depacketiser
    // advances payload. A unit without packets is never complete.
    u->complete = count > 0 && (packets[count - 1]->data[1] & 0x80) != 0;
    // Only the head unit gets the frame number, pts and due time; in the units after it these
    // fields stay zero from the memset.
    if (me->first) {
        me->first = false;
        u->frame_number = me->frame_number;
        u->pts = me->pts;
        u->due = me->due;
        me->frame_unit_ll_first = u;
    } else {
        me->frame_unit_ll_tail->next_unit = u;
    }
    me->frame_unit_ll_tail = u;
    me->total += unit_size;
}

void mflow_vdec_fifo_push_frame_end(mflow_vdec_fifo* me) {
    mflow_vdec_fifo_unit* unit_ll = me->frame_unit_ll_first;
    // A frame needs at least one unit: a begin followed directly by an end stops here.
    TDU_ASSERT(unit_ll);
    // The loss moves from the FIFO to this frame and is cleared, so a loss noted after this call
    // marks the following frame instead.
    if (me->loss) {
        me->loss = false;
        unit_ll->frame_discontinuity = true;
    }
    unit_ll->frame_size = me->total;
    // The assembly state is emptied before the hand-over, because the list now belongs to
    // push_frame and must not be freed by the destructor or by an abandon.
    me->frame_unit_ll_first = nullptr;
    me->frame_unit_ll_tail = nullptr;
    me->first = false;
    me->total = 0;
    me->push_frame(unit_ll);
}

void mflow_vdec_fifo_push_frame_abandon(mflow_vdec_fifo* me) {
    // With no frame begun there is nothing to drop, and loss is left as it was.
    if (!me->first && !me->frame_unit_ll_first) return;
    if (me->frame_unit_ll_first) mflow_vdec_fifo_free_frame(me->frame_unit_ll_first);
    me->frame_unit_ll_first = nullptr;
    me->frame_unit_ll_tail = nullptr;
    me->first = false;
    me->total = 0;
    me->loss = true;
}

// ---- throttle binding ------------------------------------------------------------

void _mflow_vdec_fifo_enable(mflow_vdec_fifo* me) {
    TDU_ASSERT(me->output_present);
    dispatch_assert_queue(me->throttle_queue.get());
    // Repeated calls do nothing, so the source is attached once until it is disabled again.
    if (me->throttle_attached) return;
    me->throttle_attached = true;
    mflow_throttle_attach_source(me->throttle.get(), &me->source);
}

void _mflow_vdec_fifo_disable(mflow_vdec_fifo* me) {
    TDU_ASSERT(me->output_present);
    dispatch_assert_queue(me->throttle_queue.get());
    if (!me->throttle_attached) return;
    me->throttle_attached = false;
    mflow_throttle_detach_source(me->throttle.get(), &me->source);
}

// ---- frames ------------------------------------------------------------------------

void mflow_vdec_fifo_release_packets(mflow_vdec_fifo_unit* frame) {
    // Returns the datagrams and frees every unit but the head, whose frame fields stay readable
    // afterwards. Zeroing packet_count and next_unit makes a second call, such as the one in
    // mflow_vdec_fifo_free_frame, find nothing left to release. frame must not be null.
    mflow_vdec_fifo_unit* u = frame;
    while (u) {
        for (int32_t i = 0; i < u->packet_count; i++) {
            com_pkt* p = u->packets[i];
            TDU_ASSERT(p >= com_pkt_pool && p < (com_pkt_pool + COM_PKT_POOL_SIZE));
            com_pkt_free(p);
        }
        u->packet_count = 0;
        // The link has to be read before the unit holding it is freed.
        mflow_vdec_fifo_unit* next = u->next_unit;
        if (u != frame) free(u);
        u = next;
    }
    frame->next_unit = nullptr;
}

void mflow_vdec_fifo_free_frame(mflow_vdec_fifo_unit* frame) {
    mflow_vdec_fifo_release_packets(frame);
    free(frame);
}

void mflow_vdec_fifo_dump(const mflow_vdec_fifo_unit* frame, const char* format, ...) {
    char message[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // Each write of the sink is one line: a caller's final newline is the sink's.
    size_t n = strlen(message);
    if (n > 0 && message[n - 1] == '\n') message[n - 1] = 0;
    tdu_log(kModule, TDU_LOG_INFO, "%s", message);
    for (const mflow_vdec_fifo_unit* u = frame; u; u = u->next_unit) {
        // A unit without packets is logged with the sequence range -1..-1.
        int first = -1, last = -1;
        if (u->packet_count > 0) {
            first = _seq(u->packets[0]);
            last = _seq(u->packets[u->packet_count - 1]);
        }
        tdu_log(kModule, TDU_LOG_INFO, "  par=%d pc=%d sz=%d seq=%d..%d pkt[0]=%p", u->partition,
                u->packet_count, u->unit_size, first, last,
                u->packet_count > 0 ? static_cast<void*>(u->packets[0]) : nullptr);
    }
}

// ---- helpers -------------------------------------------------------------------------

c3_ref<c3_dq_queue> _mflow_vdec_fifo_decode_queue(const char* name) {
    c3_ref<dispatch_queue> q = dispatch_queue_create(name);
    dispatch_queue_set_wait_rank(q.get(), DISPATCH_WAIT_RANK_DECODE);
    c3_ref<c3_dq_queue> dq = c3_dq_wrap_dispatch_queue(q.get());
    if (!dq) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    return dq;
}

void _mflow_vdec_fifo_each_unit(mflow_vdec_fifo_unit* frame, uint8_t** buf, int32_t* buf_size,
                                const char* fifo_name, void* ctx,
                                void (*fn)(void* ctx, const mflow_vdec_fifo_unit* unit,
                                           const uint8_t* bytes)) {
    // The caller's buffer is kept between frames and only grows. Growing it to the whole frame
    // size before the loop means it cannot move while units are being handed out, so pointers
    // already given to fn stay valid.
    if (*buf_size < frame->frame_size) {
        void* grown = realloc(*buf, size_t(frame->frame_size));
        if (!grown)
            TDU_FATAL(TDU_ERR_SYSTEM, "%s: cannot allocate frame buffer (size=%d)", fifo_name,
                      frame->frame_size);
        *buf = static_cast<uint8_t*>(grown);
        *buf_size = frame->frame_size;
    }
    int32_t used = 0;
    for (mflow_vdec_fifo_unit* u = frame; u; u = u->next_unit) {
        // A unit in one datagram is passed on without a copy and uses no buffer space. After a
        // 30-byte single-packet unit, one of 1000 + 500 bytes is gathered at offset 0 and the next
        // gathered unit starts at 1500. Datagrams must therefore not be released before this has
        // run.
        if (u->packet_count == 1) {
            fn(ctx, u, u->packets[0]->payload);
            continue;
        }
        uint8_t* at = *buf + used;
        int32_t copied = 0;
        for (int32_t i = 0; i < u->packet_count; i++) {
            const com_pkt* p = u->packets[i];
            TDU_ASSERT(used + copied + p->payload_length <= *buf_size);
            memcpy(at + copied, p->payload, size_t(p->payload_length));
            copied += p->payload_length;
        }
        // unit_size was summed by the depacketiser as it collected the payloads, so the copied
        // lengths must add up to it exactly.
        TDU_ASSERT(copied == u->unit_size);
        used += copied;
        fn(ctx, u, at);
    }
    TDU_ASSERT(used <= frame->frame_size);
}

void _mflow_vdec_fifo_on_throttle_queue(mflow_vdec_fifo* me, std::function<void()> fn) {
    dispatch_async(me->throttle_queue.get(), std::move(fn));
}

void _mflow_vdec_fifo_on_decode_queue(mflow_vdec_fifo* me, std::function<void()> fn) {
    _dq_async(me->decode_queue.get(), std::move(fn));
}

void _mflow_vdec_fifo_deliver_sync(mflow_vdec_fifo* me, const std::function<void()>& set_output,
                                   const std::function<void()>& fn) {
    // The changed flag is tested inside the step, on the delivery queue, so set_output runs there
    // right before the first delivery. Capturing by reference works because the caller waits until
    // the step has finished.
    auto step = [&] {
        if (me->_output_changed) {
            me->_output_changed = false;
            set_output();
        }
        fn();
    };
    if (me->delivery_queue.get() == dispatch_get_main_queue())
        dispatch_sync_main(step);
    else
        dispatch_sync(me->delivery_queue.get(), step);
}
