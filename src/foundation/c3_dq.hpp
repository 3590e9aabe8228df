// c3_dq_queue: a reference-counted serial queue of work items (a function and
// a context pointer) with one interface over three executors:
//   - a thread of its own fed by a lock-free list (_queue_init);
//   - a dispatch queue (c3_dq_wrap_dispatch_queue);
//   - the main queue (c3_dq_main_queue).
// Any thread may post to any queue. Items of one queue run one at a time in
// posting order. While an own-thread queue has pending items it holds one
// reference per item: released by its owner, it runs them and is destroyed
// on its own thread after the last one.
//
// Also here: helpers that post a function with a few scalar arguments to a
// dispatch queue, and a file watch over a path-watch source.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"

#include <atomic>
#include <cstdint>
#include <pthread.h>

extern const c3_class c3_dq_queue_class;

struct _c3_dq_item; // {next, ctx, fn}

struct c3_dq_queue : c3_obj {
    std::atomic<_c3_dq_item*> head{nullptr}; // the item running or next to run
    std::atomic<_c3_dq_item*> tail{nullptr}; // the last posted item; NULL when the list is empty
    tdu_thread* thread = nullptr;            // own thread (auto-destroying)
    pthread_mutex_t lock;                    // used by synchronous calls
    int kq = -1;                             // own thread: epoll descriptor the thread waits on
    int wake_fd = -1;                        // own thread: eventfd that is always readable
    dispatch_queue* dispatch = nullptr;      // the dispatch queue behind it; NULL for an own thread
    std::atomic<bool> closing{false};        // own thread: released while idle, the thread ends

    c3_dq_queue();
    ~c3_dq_queue() override;
    // An own-thread queue is destroyed on its thread; the main queue never.
    void dealloc() override;
};

// The own-thread queue; its thread is named `name`. NULL when allocation fails.
c3_ref<c3_dq_queue> _queue_init(const char* name);
// A queue running its items on dispatch_queue, which it retains.
c3_ref<c3_dq_queue> c3_dq_wrap_dispatch_queue(dispatch_queue* dispatch_queue);
// The process-wide queue over the main queue. Never destroyed; its users
// neither retain nor release it.
c3_dq_queue* c3_dq_main_queue();

// Posts fn(ctx).
void c3_dq_async_f(c3_dq_queue* queue, void* ctx, void (*fn)(void*));
// Runs fn(ctx) on the queue and returns when it has run. Calling it from an
// item of the same queue is an assertion.
void c3_dq_sync_f(c3_dq_queue* queue, void* ctx, void (*fn)(void*));

// ---- dispatch helpers --------------------------------------------------------
void tdu_dispatch_async_b(dispatch_queue* queue, void* ctx, bool flag, void (*fn)(void*, bool));
void tdu_dispatch_async_i(dispatch_queue* queue, void* ctx, int32_t i, void (*fn)(void*, int32_t));
void tdu_dispatch_async_ii(dispatch_queue* queue, void* ctx, int32_t i, int32_t j,
                           void (*fn)(void*, int32_t, int32_t));
void tdu_dispatch_async_if(dispatch_queue* queue, void* ctx, int32_t i, void (*fn)(void*, int32_t, float),
                           float f);

// ---- file watch --------------------------------------------------------------
struct tdu_file_watch;

// Calls fn(ctx) on queue for every write to path (a folder: entries created,
// deleted or renamed; a file: its data). NULL when the path cannot be watched.
tdu_file_watch* tdu_file_watch_create(dispatch_queue* queue, const char* path, void* ctx, void (*fn)(void*));
// Stops the watch; cancel_fn(cancel_ctx), when given, then runs once on the
// watch's queue, after the last fn, and the watch is freed.
void tdu_file_watch_cancel(tdu_file_watch* watch, void* cancel_ctx, void (*cancel_fn)(void*));
