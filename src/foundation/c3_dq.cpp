#include "foundation/c3_dq.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

const c3_class c3_dq_queue_class = {"c3_dq_queue", &c3_obj_class};

struct _c3_dq_item {
    std::atomic<_c3_dq_item*> next{nullptr};
    void* ctx = nullptr;
    void (*fn)(void*) = nullptr;
};

namespace {

tdu_once _main_once;
std::atomic<c3_dq_queue*> _main{nullptr}; // read by every dealloc

// The own-thread queue served by this thread, and whether its last reference
// went while this thread ran one of its items.
thread_local c3_dq_queue* _dq_current = nullptr;
thread_local bool _dq_dying = false;

bool _is_current(const c3_dq_queue* q) {
    if (!q->dispatch) return _dq_current == q;
    return dispatch_queue_is_current(q->dispatch);
}

// Arms the one-shot wake event. The eventfd is always readable, so every
// arming wakes the thread exactly once.
void _wake(c3_dq_queue* q) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    if (epoll_ctl(q->kq, EPOLL_CTL_MOD, q->wake_fd, &ev) != 0)
        TDU_FATAL(tdu_err_from_errno(), "%s", "cannot add true event to kqueue");
}

void _wait(c3_dq_queue* q) {
    for (;;) {
        struct epoll_event ev;
        int n = epoll_wait(q->kq, &ev, 1, -1);
        if (n > 0) return;
        if (n == 0) TDU_FATAL(TDU_ERR_TIMEOUT, "%s", "unexpected timeout on kevent");
        if (errno == EINTR) continue;
        TDU_FATAL(tdu_err_from_errno(), "%s", "kevent wait error");
    }
}

int32_t _queue_thread_main(void* ctx) {
    auto* q = static_cast<c3_dq_queue*>(ctx);
    _dq_current = q;
    bool empty = true;
    for (;;) {
        if (empty) {
            _wait(q);
            // Released while idle: nothing is pending. The thread ends once
            // the releasing thread is done with the wake-up (under the lock).
            if (q->closing.load()) {
                int err = pthread_mutex_lock(&q->lock);
                if (!err) err = pthread_mutex_unlock(&q->lock);
                TDU_ASSERT(!err);
                break;
            }
        }
        _c3_dq_item* item = q->head.load();
        TDU_ASSERT(item);
        item->fn(item->ctx);

        // The successor: a producer that swapped `tail` but has not linked
        // `next` yet is waited for; swinging `tail` back to NULL empties the
        // list, and the next post wakes the thread.
        while (!q->head.exchange(nullptr))
            tdu_thread_yield();
        empty = false;
        for (;;) {
            _c3_dq_item* next = item->next.load();
            if (next) {
                q->head.store(next);
                break;
            }
            _c3_dq_item* expected = item;
            if (q->tail.compare_exchange_strong(expected, nullptr)) {
                empty = true;
                break;
            }
            tdu_thread_yield();
        }
        delete item;
        c3_release(q);
        if (_dq_dying) {
            TDU_ASSERT(empty);
            break;
        }
    }
    _dq_current = nullptr;
    _dq_dying = false;
    delete q;
    return 0;
}

} // namespace

c3_dq_queue::c3_dq_queue() {
    clazz = &c3_dq_queue_class;
    int err = pthread_mutex_init(&lock, nullptr);
    TDU_ASSERT(!err);
}

c3_dq_queue::~c3_dq_queue() {
    if (kq >= 0) close(kq);
    if (wake_fd >= 0) close(wake_fd);
    if (dispatch && this != _main) c3_release(dispatch);
    int err = pthread_mutex_destroy(&lock);
    TDU_ASSERT(!err);
}

void c3_dq_queue::dealloc() {
    if (this == _main) tdu_assert_failed("the main queue is never released", TDU_HERE);
    if (dispatch) {
        delete this;
        return;
    }
    // The serving thread destroys the queue: at once when it dropped the
    // last reference itself, else after being woken from its wait (no item
    // is pending: each holds a reference).
    if (_dq_current == this) {
        _dq_dying = true;
        return;
    }
    int err = pthread_mutex_lock(&lock);
    TDU_ASSERT(!err);
    closing.store(true);
    _wake(this);
    err = pthread_mutex_unlock(&lock);
    TDU_ASSERT(!err);
}

c3_ref<c3_dq_queue> _queue_init(const char* name) {
    auto* q = new (std::nothrow) c3_dq_queue();
    if (!q) return nullptr;
    q->kq = epoll_create1(EPOLL_CLOEXEC);
    if (q->kq < 0) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot create kqueue");
    // Never read: stays readable for ever.
    q->wake_fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->wake_fd < 0) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot create a pipe");
    struct epoll_event ev = {};
    ev.events = EPOLLONESHOT; // registered disarmed; each post to an empty list arms it
    if (epoll_ctl(q->kq, EPOLL_CTL_ADD, q->wake_fd, &ev) != 0)
        TDU_FATAL(tdu_err_from_errno(), "%s", "cannot add true event to kqueue");
    int32_t err = tdu_thread_create(&q->thread, _queue_thread_main, q, name, true);
    if (err) TDU_FATAL(err, "%s", "cannot create tdu dispatch queue thread");
    return c3_ref<c3_dq_queue>::adopt(q);
}

c3_ref<c3_dq_queue> c3_dq_wrap_dispatch_queue(dispatch_queue* dispatch_queue) {
    TDU_ASSERT(dispatch_queue);
    auto* q = new (std::nothrow) c3_dq_queue();
    if (!q) return nullptr;
    q->dispatch = c3_retain(dispatch_queue);
    return c3_ref<c3_dq_queue>::adopt(q);
}

c3_dq_queue* c3_dq_main_queue() {
    tdu_once_run(_main_once, [] {
        auto* q = new c3_dq_queue();
        q->dispatch = dispatch_get_main_queue();
        _main = q;
    });
    return _main;
}

void c3_dq_async_f(c3_dq_queue* q, void* ctx, void (*fn)(void*)) {
    TDU_ASSERT(q && fn);
    if (q->dispatch) {
        dispatch_async_f(q->dispatch, ctx, fn);
        return;
    }
    auto* item = new (std::nothrow) _c3_dq_item();
    if (!item) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "out of memory");
    item->ctx = ctx;
    item->fn = fn;
    c3_retain(q); // the item's reference
    _c3_dq_item* prev = q->tail.exchange(item);
    if (prev) {
        // The serving thread waits for this link before it looks further.
        prev->next.store(item);
        return;
    }
    // The list was empty: this producer alone wakes the thread. The thread
    // cannot take the item before the wake-up, so the queue is still alive.
    q->head.exchange(item);
    _wake(q);
}

namespace {
struct _sync_record {
    c3_dq_queue* queue;
    pthread_cond_t cond;
    void* ctx;
    void (*fn)(void*);
    bool done;
};

void c3_dq_sync_f_step2(void* arg) {
    auto* r = static_cast<_sync_record*>(arg);
    r->fn(r->ctx);
    int err = pthread_mutex_lock(&r->queue->lock);
    TDU_ASSERT(!err);
    r->done = true;
    // Signalled under the lock: the caller cannot destroy the record before
    // this step has let go of it.
    err = pthread_cond_signal(&r->cond);
    TDU_ASSERT(!err);
    err = pthread_mutex_unlock(&r->queue->lock);
    TDU_ASSERT(!err);
}
} // namespace

void c3_dq_sync_f(c3_dq_queue* q, void* ctx, void (*fn)(void*)) {
    TDU_ASSERT(q && fn);
    if (_is_current(q)) tdu_assert_failed("c3_dq_sync_f not called on its own queue", TDU_HERE);
    _sync_record r{q, {}, ctx, fn, false};
    int err = pthread_cond_init(&r.cond, nullptr);
    TDU_ASSERT(!err);
    c3_dq_async_f(q, &r, c3_dq_sync_f_step2);
    err = pthread_mutex_lock(&q->lock);
    TDU_ASSERT(!err);
    while (!r.done) {
        err = pthread_cond_wait(&r.cond, &q->lock);
        TDU_ASSERT(!err);
    }
    err = pthread_mutex_unlock(&q->lock);
    TDU_ASSERT(!err);
    err = pthread_cond_destroy(&r.cond);
    TDU_ASSERT(!err);
}

// ---- dispatch helpers --------------------------------------------------------
namespace {
template <typename Closure> void _post_closure(dispatch_queue* queue, const Closure& c) {
    auto* p = static_cast<Closure*>(malloc(sizeof(Closure)));
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "out of memory");
    *p = c;
    dispatch_async_f(queue, p, [](void* arg) {
        auto* cl = static_cast<Closure*>(arg);
        cl->call();
        free(cl);
    });
}

struct _closure_b {
    void* ctx;
    bool flag;
    void (*fn)(void*, bool);
    void call() const { fn(ctx, flag); }
};
struct _closure_i {
    void* ctx;
    int32_t i;
    void (*fn)(void*, int32_t);
    void call() const { fn(ctx, i); }
};
struct _closure_ii {
    void* ctx;
    int32_t i, j;
    void (*fn)(void*, int32_t, int32_t);
    void call() const { fn(ctx, i, j); }
};
struct _closure_if {
    void* ctx;
    int32_t i;
    float f;
    void (*fn)(void*, int32_t, float);
    void call() const { fn(ctx, i, f); }
};
} // namespace

void tdu_dispatch_async_b(dispatch_queue* queue, void* ctx, bool flag, void (*fn)(void*, bool)) {
    _post_closure(queue, _closure_b{ctx, flag, fn});
}

void tdu_dispatch_async_i(dispatch_queue* queue, void* ctx, int32_t i, void (*fn)(void*, int32_t)) {
    _post_closure(queue, _closure_i{ctx, i, fn});
}

void tdu_dispatch_async_ii(dispatch_queue* queue, void* ctx, int32_t i, int32_t j,
                           void (*fn)(void*, int32_t, int32_t)) {
    _post_closure(queue, _closure_ii{ctx, i, j, fn});
}

void tdu_dispatch_async_if(dispatch_queue* queue, void* ctx, int32_t i, void (*fn)(void*, int32_t, float),
                           float f) {
    _post_closure(queue, _closure_if{ctx, i, f, fn});
}

// ---- file watch --------------------------------------------------------------
struct tdu_file_watch {
    c3_ref<dispatch_source> source;
    void* ctx;
    void (*fn)(void*);
    void* cancel_ctx;
    void (*cancel_fn)(void*);
};

tdu_file_watch* tdu_file_watch_create(dispatch_queue* queue, const char* path, void* ctx, void (*fn)(void*)) {
    TDU_ASSERT(queue && fn);
    auto source = dispatch_source_create_path_watch(path, queue);
    if (!source) return nullptr;
    auto* w = new tdu_file_watch{source, ctx, fn, nullptr, nullptr};
    dispatch_source_set_event_handler(source.get(), [w] { w->fn(w->ctx); });
    dispatch_source_set_cancel_handler(source.get(), [w] {
        if (w->cancel_fn) w->cancel_fn(w->cancel_ctx);
        delete w; // releases the source
    });
    dispatch_resume(source.get());
    return w;
}

void tdu_file_watch_cancel(tdu_file_watch* w, void* cancel_ctx, void (*cancel_fn)(void*)) {
    TDU_ASSERT(w);
    w->cancel_ctx = cancel_ctx;
    w->cancel_fn = cancel_fn;
    dispatch_source_cancel(w->source.get());
}
