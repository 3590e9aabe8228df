// The PCM relay: re-issues a PCM stream on a dispatch queue of its own. The
// producer calls the relay's begin, push_pcm and end on its thread; the
// downstream receives them on the relay's queue in the same order. Up to 32
// segments wait between the two sides (a lock-free ring with one producer);
// a segment pushed while 32 are waiting is dropped with a warning line.
//
// Observers run at each delivered begin (before the downstream's) and end
// (after it), on their own queue when they name one. Termination is two-step:
// while a stream is open it completes right after that stream's end has
// reached the downstream; otherwise at once on the queue. After termination
// the downstream receives nothing more; the observers still run.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

extern const c3_class mflow_pcm_relay_class;

inline constexpr int32_t MFLOW_PCM_RELAY_RING_SIZE = 32;
inline constexpr int32_t MFLOW_PCM_RELAY_HANDLER_BEGIN = 1;
inline constexpr int32_t MFLOW_PCM_RELAY_HANDLER_END = 2;

struct mflow_pcm_relay : mflow_pcm_pushable {
    struct _entry {
        mflow_pcm_relay* relay; // back pointer
        mflow_pcm_seg seg;      // left and right retained while queued
        int64_t pos;
    };
    struct _handler {
        int32_t kind; // MFLOW_PCM_RELAY_HANDLER_*
        c3_ref<dispatch_queue> queue;
        void (*fct)(void* ctx);
        void* ctx;
    };

    // Owned.
    c3_ref<dispatch_queue> queue;
    c3_ref<mflow_pcm_pushable> downstream;

    _entry _ring[MFLOW_PCM_RELAY_RING_SIZE] = {};
    std::atomic<int32_t> _buf_in{0};  // segments ever queued; advanced by the producer
    std::atomic<int32_t> _buf_out{0}; // segments ever delivered; advanced on the queue
    std::mutex _handlers_lock;        // guards handlers: added and removed from any thread
    std::vector<_handler> handlers;
    bool _in_stream = false; // queue
    int32_t _terminated = 0; // queue: 0 running, 1 waits for the stream's end, 2 terminated
    void* _termination_ctx = nullptr;
    void (*_termination_fct)(void* ctx) = nullptr;

    mflow_pcm_relay();
    // Every queued segment must have been delivered.
    ~mflow_pcm_relay() override;
};

c3_ref<mflow_pcm_relay> mflow_pcm_relay_create(dispatch_queue* queue, mflow_pcm_pushable* downstream);
// Observers of the delivered begin / end; queue NULL runs them on the relay's
// queue directly.
void mflow_pcm_relay_add_begin_handler(mflow_pcm_relay* relay, dispatch_queue* queue, void (*fct)(void* ctx),
                                       void* ctx);
void mflow_pcm_relay_add_end_handler(mflow_pcm_relay* relay, dispatch_queue* queue, void (*fct)(void* ctx),
                                     void* ctx);
// Removes the first observer with that function and context; none matching
// changes nothing.
void mflow_pcm_relay_remove_handler(mflow_pcm_relay* relay, void (*fct)(void* ctx), void* ctx);
// Two-step termination; at most once per relay.
void mflow_pcm_relay_terminate(mflow_pcm_relay* relay, void* ctx, void (*fct)(void* ctx));
