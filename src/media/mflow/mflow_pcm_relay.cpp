/*
 * Moves a PCM stream from the producer's thread to a dispatch queue by turning each begin, push
 * and end into one task on that queue. Segments travel through a fixed ring, so pushing allocates
 * no entry; begin and end carry their arguments in the task itself. Stream and termination state
 * is touched on the queue alone and has no lock, so the queue must be serial. Each task holds a
 * reference to the relay.
 */
#include "media/mflow/mflow_pcm_relay.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/mflow/mflow_pcm.hpp"

#include <cerrno>
#include <cstdio>
#include <new>

const c3_class mflow_pcm_relay_class = {"mflow_pcm_relay", nullptr};

namespace {

mflow_pcm_relay* _me(mflow_pcm_pushable* p) {
    return static_cast<mflow_pcm_relay*>(p);
}

// Every hop keeps the relay alive until it has run, so that a producer may
// let go of the relay right after its last call.
c3_ref<mflow_pcm_relay> _keep(mflow_pcm_relay* me) {
    return c3_ref<mflow_pcm_relay>::retain(me);
}

// Works on a copy of the list, so a handler may add or remove handlers without deadlocking on the
// lock. A handler removed after the copy was taken still runs once more.
void _run_handlers(mflow_pcm_relay* me, int32_t kind) {
    std::vector<mflow_pcm_relay::_handler> list;
    {
        std::lock_guard<std::mutex> lock(me->_handlers_lock);
        list = me->handlers;
    }
    for (const auto& h : list) {
        if (h.kind != kind) continue;
        if (h.queue) {
            dispatch_async_f(h.queue.get(), h.ctx, h.fct);
        } else {
            h.fct(h.ctx);
        }
    }
}

void _begin(mflow_pcm_pushable* p, const mflow_pcm_def* def, const mflow_atime_ref* ref, int64_t start_pos) {
    mflow_pcm_relay* me = _me(p);
    // The task may run after the caller has returned, so it gets copies rather than the caller's
    // pointers.
    mflow_pcm_def d = *def;
    mflow_atime_ref r = *ref;
    dispatch_async(me->queue.get(), [keep = _keep(me), d, r, start_pos]() {
        mflow_pcm_relay* me = keep.get();
        me->_in_stream = true;
        _run_handlers(me, MFLOW_PCM_RELAY_HANDLER_BEGIN);
        if (me->_terminated != 2 && me->downstream->begin)
            me->downstream->begin(me->downstream.get(), &d, &r, start_pos);
    });
}

void _deliver(void* ctx) {
    auto* entry = static_cast<mflow_pcm_relay::_entry*>(ctx);
    mflow_pcm_relay* me = entry->relay;
    // After termination the call is skipped, but the entry is still released and counted below.
    if (me->_terminated != 2 && me->downstream->push_pcm)
        me->downstream->push_pcm(me->downstream.get(), entry->pos, &entry->seg);
    c3_release(entry->seg.left);
    c3_release(entry->seg.right);
    entry->seg.left = entry->seg.right = nullptr;
    // Hands the slot back to the producer, which may overwrite it at once, so entry is not touched
    // after this. It must also precede the release, since dropping the last reference runs the
    // destructor, which compares the counters.
    me->_buf_out.fetch_add(1);
    c3_release(me); // the hop's reference
}

void _push_pcm(mflow_pcm_pushable* p, int64_t pos, const mflow_pcm_seg* seg) {
    mflow_pcm_relay* me = _me(p);
    int32_t in = me->_buf_in.load();
    if (in - me->_buf_out.load() >= MFLOW_PCM_RELAY_RING_SIZE) {
        TDU_LOG_LIMITED("mflow_pcm_relay", TDU_LOG_WARNING,
                        "mflow_pcm_relay: WARNING: too many pending segments");
        return;
    }
    // With 35 queued and 4 delivered, 31 wait and slot 35 % 32 = 3 is free; with 3 delivered, 32
    // wait and the check above drops the segment.
    mflow_pcm_relay::_entry* entry = &me->_ring[uint32_t(in) % MFLOW_PCM_RELAY_RING_SIZE];
    me->_buf_in.exchange(in + 1);
    entry->relay = me;
    entry->seg = *seg;
    entry->pos = pos;
    c3_retain(entry->seg.left);
    c3_retain(entry->seg.right);
    c3_retain(me);
    // The entry must be complete and its references taken by now, as _deliver can start
    // immediately.
    dispatch_async_f(me->queue.get(), entry, _deliver);
}

void _end(mflow_pcm_pushable* p) {
    mflow_pcm_relay* me = _me(p);
    dispatch_async(me->queue.get(), [keep = _keep(me)]() {
        mflow_pcm_relay* me = keep.get();
        me->_in_stream = false;
        if (me->_terminated != 2 && me->downstream->end) me->downstream->end(me->downstream.get());
        // A termination requested during the stream completes here, after the downstream's end and
        // before the end observers are called.
        if (me->_terminated == 1) {
            me->_terminated = 2;
            me->_termination_fct(me->_termination_ctx);
        }
        _run_handlers(me, MFLOW_PCM_RELAY_HANDLER_END);
    });
}

void _add_handler(mflow_pcm_relay* me, int32_t kind, dispatch_queue* queue, void (*fct)(void*), void* ctx) {
    TDU_ASSERT(fct);
    std::lock_guard<std::mutex> lock(me->_handlers_lock);
    me->handlers.push_back({kind, c3_ref<dispatch_queue>::retain(queue), fct, ctx});
}

} // namespace

mflow_pcm_relay::mflow_pcm_relay() {
    clazz = &mflow_pcm_relay_class;
}

mflow_pcm_relay::~mflow_pcm_relay() {
    TDU_ASSERT(_buf_in.load() == _buf_out.load());
}

c3_ref<mflow_pcm_relay> mflow_pcm_relay_create(dispatch_queue* queue, mflow_pcm_pushable* downstream) {
    TDU_ASSERT(queue && downstream);
    auto* me = new (std::nothrow) mflow_pcm_relay();
    if (!me) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mflow_pcm_relay object");
    me->begin = _begin;
    me->push_pcm = _push_pcm;
    me->end = _end;
    me->queue = c3_ref<dispatch_queue>::retain(queue);
    me->downstream = c3_ref<mflow_pcm_pushable>::retain(downstream);
    return c3_ref<mflow_pcm_relay>::adopt(me);
}

void mflow_pcm_relay_add_begin_handler(mflow_pcm_relay* relay, dispatch_queue* queue, void (*fct)(void*),
                                       void* ctx) {
    _add_handler(relay, MFLOW_PCM_RELAY_HANDLER_BEGIN, queue, fct, ctx);
}

void mflow_pcm_relay_add_end_handler(mflow_pcm_relay* relay, dispatch_queue* queue, void (*fct)(void*),
                                     void* ctx) {
    _add_handler(relay, MFLOW_PCM_RELAY_HANDLER_END, queue, fct, ctx);
}

// The kind is not compared: a pair registered for both begin and end needs two calls, and the
// earlier registration goes first.
void mflow_pcm_relay_remove_handler(mflow_pcm_relay* relay, void (*fct)(void*), void* ctx) {
    std::lock_guard<std::mutex> lock(relay->_handlers_lock);
    for (auto it = relay->handlers.begin(); it != relay->handlers.end(); ++it) {
        if (it->fct == fct && it->ctx == ctx) {
            relay->handlers.erase(it);
            return;
        }
    }
}

void mflow_pcm_relay_terminate(mflow_pcm_relay* relay, void* ctx, void (*fct)(void*)) {
    TDU_ASSERT(!relay->_termination_fct);
    TDU_ASSERT(fct);
    // Stored before the dispatch, so the task finds both set.
    relay->_termination_ctx = ctx;
    relay->_termination_fct = fct;
    dispatch_async(relay->queue.get(), [keep = _keep(relay)]() {
        mflow_pcm_relay* me = keep.get();
        TDU_ASSERT(!me->_terminated);
        if (me->_in_stream) {
            me->_terminated = 1;
        } else {
            me->_terminated = 2;
            me->_termination_fct(me->_termination_ctx);
        }
    });
}
