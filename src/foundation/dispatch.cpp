// Queues of the dispatch layer: serial queues, the main queue and the global
// pool, each over an asio io_context (the main queue over the installed loop).
#include "foundation/dispatch.hpp"

#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

const c3_class dispatch_queue_class = {"dispatch_queue", &c3_obj_class};

// serial: run by the queue's own thread; global: run by every pool thread.
// The guard keeps run() going while the queue is referenced.
struct _dispatch_queue_impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

namespace {

// The serial or global queue whose thread this is.
thread_local const dispatch_queue* _current = nullptr;

int32_t _serial_thread_main(void* ctx) {
    auto* q = static_cast<dispatch_queue*>(ctx);
    std::shared_ptr<_dispatch_queue_impl> impl = q->impl;
    _current = q;
    // Returns once the last reference is gone: every posted item holds one,
    // so nothing is left to run.
    impl->io.run();
    _current = nullptr;
    delete q;
    return 0;
}

std::atomic<int32_t> _global_threads{0}; // pool threads whose run() has not returned

int32_t _global_thread_main(void* ctx) {
    auto* q = static_cast<dispatch_queue*>(ctx);
    _current = q;
    q->impl->io.run();
    _current = nullptr;
    _global_threads.fetch_sub(1);
    return 0;
}

// ---- main loop ---------------------------------------------------------------
struct _builtin_main_loop : dispatch_main_loop {
    struct context {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    };
    std::mutex m;                                               // guards ctx
    std::shared_ptr<context> ctx = std::make_shared<context>(); // replaced by drop()

    std::shared_ptr<context> current() {
        std::lock_guard<std::mutex> l(m);
        return ctx;
    }
    // A poster keeps the context it posts to alive until its post returns.
    void post(std::function<void()> fn) override {
        std::shared_ptr<context> c = current();
        asio::post(c->io, std::move(fn));
    }
    // Drops the items waiting: they go unrun with the old context, when its
    // last poster has let go of it.
    void drop() {
        auto fresh = std::make_shared<context>();
        std::lock_guard<std::mutex> l(m);
        std::swap(ctx, fresh);
    }
};

std::mutex _main_mutex;                               // guards installing a loop
std::atomic<dispatch_main_loop*> _main_loop{nullptr}; // published after _main_thread
pthread_t _main_thread;
_builtin_main_loop* _builtin = nullptr;

void _install_main_loop(dispatch_main_loop* loop) {
    _main_thread = pthread_self();
    _main_loop.store(loop, std::memory_order_release);
}

tdu_once _main_queue_once;
dispatch_queue* _main_queue = nullptr;
tdu_once _global_once;
dispatch_queue* _global_queue = nullptr;

// The queue whose item (or loop) runs on this thread, NULL for any other
// thread and the global pool.
const dispatch_queue* _waiting_queue() {
    if (_current) return _current->kind == dispatch_queue::serial ? _current : nullptr;
    if (dispatch_is_main_thread()) return dispatch_get_main_queue();
    return nullptr;
}

const char* const _rank_names[] = {"", "decode", "main", "rx", "tx", "encoders", "capture"};

void _check_wait_order(const dispatch_queue* q) {
    int32_t to = q->wait_rank.load(std::memory_order_relaxed);
    if (to == DISPATCH_WAIT_RANK_NONE) return;
    const dispatch_queue* from = _waiting_queue();
    int32_t rank = from ? from->wait_rank.load(std::memory_order_relaxed) : DISPATCH_WAIT_RANK_NONE;
    if (rank == DISPATCH_WAIT_RANK_NONE || rank < to) return;
    char what[256];
    snprintf(what, sizeof what,
             "dispatch_sync from \"%s\" (%s) waits for \"%s\" (%s): queues wait only rightwards: "
             "decode -> main -> rx -> tx -> encoders -> capture",
             from->label.c_str(), _rank_names[rank], q->label.c_str(), _rank_names[to]);
    tdu_assert_failed(what, TDU_HERE);
}

void _post(dispatch_queue* q, std::function<void()> fn) {
    // The item's reference to its queue goes when the item has run.
    auto item = [ref = c3_ref<dispatch_queue>::retain(q), fn = std::move(fn)]() { fn(); };
    if (q->kind == dispatch_queue::main) {
        dispatch_main_loop* loop = _main_loop.load(std::memory_order_acquire);
        if (!loop) tdu_assert_failed("main loop installed before posting to the main queue", TDU_HERE);
        loop->post(std::move(item));
    } else {
        // The item may run, drop the queue's last reference and end the
        // queue's thread before post() has let go of the context (it still
        // signals the thread): the context lives until post() returns.
        std::shared_ptr<_dispatch_queue_impl> keep = q->impl;
        asio::post(keep->io, std::move(item));
    }
}

} // namespace

dispatch_queue::dispatch_queue(kind_t k, const char* name, std::shared_ptr<_dispatch_queue_impl> i)
    : kind(k), label(name ? name : ""), impl(std::move(i)) {
    clazz = &dispatch_queue_class;
}

dispatch_queue::~dispatch_queue() = default;

void dispatch_queue::dealloc() {
    if (kind != serial) tdu_assert_failed("the main and the global queue are never released", TDU_HERE);
    // No item is pending (each holds a reference). The guard goes on the
    // queue's thread, whose run() then returns and which deletes the queue.
    // The io_context stays alive until this post has returned: a context is
    // still touched after the item is queued.
    std::shared_ptr<_dispatch_queue_impl> keep = impl;
    asio::post(keep->io, [i = keep.get()] { i->guard.reset(); });
}

c3_ref<dispatch_queue> dispatch_queue_create(const char* name) {
    auto* q = new dispatch_queue(dispatch_queue::serial, name, std::make_shared<_dispatch_queue_impl>());
    tdu_thread* t = nullptr;
    int32_t err = tdu_thread_create(&t, _serial_thread_main, q, q->label.c_str(), true);
    if (err) TDU_FATAL(err, "%s", "cannot create dispatch queue thread");
    return c3_ref<dispatch_queue>::adopt(q);
}

dispatch_queue* dispatch_get_main_queue() {
    tdu_once_run(_main_queue_once, [] {
        _main_queue = new dispatch_queue(dispatch_queue::main, "main", nullptr);
        _main_queue->wait_rank.store(DISPATCH_WAIT_RANK_MAIN);
    });
    return _main_queue;
}

dispatch_queue* dispatch_get_global_queue() {
    tdu_once_run(_global_once, [] {
        _global_queue =
            new dispatch_queue(dispatch_queue::global, "global", std::make_shared<_dispatch_queue_impl>());
        unsigned n = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; i++) {
            tdu_thread* t = nullptr;
            _global_threads.fetch_add(1);
            int32_t err = tdu_thread_create(&t, _global_thread_main, _global_queue, "dispatch global", true);
            if (err) TDU_FATAL(err, "%s", "cannot create dispatch global thread");
        }
    });
    return _global_queue;
}

const char* dispatch_queue_get_label(const dispatch_queue* q) {
    return q->label.c_str();
}

bool dispatch_queue_is_current(const dispatch_queue* q) {
    if (q->kind == dispatch_queue::main) return dispatch_is_main_thread();
    return _current == q;
}

void dispatch_async(dispatch_queue* q, std::function<void()> fn) {
    TDU_ASSERT(q && fn);
    _post(q, std::move(fn));
}

void dispatch_async_f(dispatch_queue* q, void* ctx, void (*fn)(void*)) {
    TDU_ASSERT(q && fn);
    _post(q, [ctx, fn] { fn(ctx); });
}

void dispatch_sync(dispatch_queue* q, const std::function<void()>& fn) {
    TDU_ASSERT(q && fn);
    if (q->kind == dispatch_queue::global) {
        fn();
        return;
    }
    if (dispatch_queue_is_current(q))
        tdu_assert_failed("dispatch_sync not called on its own queue", TDU_HERE);
    _check_wait_order(q);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    _post(q, [&] {
        fn();
        // Signalled under the lock: the waiter cannot leave (and destroy the
        // record) before this item has let go of it.
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
}

void dispatch_sync_main(const std::function<void()>& fn) {
    TDU_ASSERT(fn);
    if (dispatch_is_main_thread()) {
        fn();
        return;
    }
    dispatch_sync(dispatch_get_main_queue(), fn);
}

void dispatch_assert_queue(const dispatch_queue* q, dispatch_call_site where) {
    TDU_ASSERT(q);
    if (dispatch_queue_is_current(q)) return;
    char what[160];
    snprintf(what, sizeof what, "called on queue \"%s\"", q->label.c_str());
    // The compiler's name is the whole signature; the line names the
    // function as "Class::function".
    std::string_view sig = where.function_name();
    std::string_view name = sig.substr(0, std::min(sig.find('('), sig.size()));
    if (size_t space = name.rfind(' '); space != std::string_view::npos) name.remove_prefix(space + 1);
    std::string function(name);
    tdu_assert_failed(what, function.c_str(), where.file_name(), static_cast<int>(where.line()));
}

void dispatch_assert_main_queue(dispatch_call_site where) {
    dispatch_assert_queue(dispatch_get_main_queue(), where);
}

void dispatch_queue_set_wait_rank(dispatch_queue* q, int32_t rank) {
    TDU_ASSERT(q && q->kind == dispatch_queue::serial && rank >= DISPATCH_WAIT_RANK_NONE &&
               rank <= DISPATCH_WAIT_RANK_CAPTURE);
    q->wait_rank.store(rank);
}

void dispatch_sync_f(dispatch_queue* q, void* ctx, void (*fn)(void*)) {
    TDU_ASSERT(fn);
    dispatch_sync(q, [ctx, fn] { fn(ctx); });
}

// ---- main loop ---------------------------------------------------------------
void dispatch_main_set_loop(dispatch_main_loop* loop) {
    TDU_ASSERT(loop);
    std::lock_guard<std::mutex> l(_main_mutex);
    if (_main_loop.load()) tdu_assert_failed("one main loop per process", TDU_HERE);
    _install_main_loop(loop);
}

void dispatch_main_init() {
    std::lock_guard<std::mutex> l(_main_mutex);
    if (dispatch_main_loop* installed = _main_loop.load()) {
        if (installed != _builtin || !pthread_equal(_main_thread, pthread_self()))
            tdu_assert_failed("one main loop per process", TDU_HERE);
        return;
    }
    // A loop taken back by dispatch_main_fini is installed again: a thread
    // that read the pointer before may still post to it.
    if (!_builtin) _builtin = new _builtin_main_loop();
    _install_main_loop(_builtin);
}

void dispatch_main_fini() {
    std::lock_guard<std::mutex> l(_main_mutex);
    if (!_builtin || _main_loop.load() != _builtin) return;
    if (!pthread_equal(_main_thread, pthread_self()))
        tdu_assert_failed("dispatch_main_fini on the main thread of the built-in loop", TDU_HERE);
    _main_loop.store(nullptr, std::memory_order_release);
    _builtin->drop();
}

bool dispatch_is_main_thread() {
    return _main_loop.load(std::memory_order_acquire) && pthread_equal(_main_thread, pthread_self());
}

bool dispatch_main_run_until(const std::function<bool()>& done, int64_t timeout_ns) {
    if (!_builtin || _main_loop.load(std::memory_order_acquire) != _builtin || !dispatch_is_main_thread())
        tdu_assert_failed("dispatch_main_run_until on the main thread of the built-in loop", TDU_HERE);
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    auto end = timeout_ns >= 1000000000ll * 3600 * 24 * 365 ? clock::time_point::max()
                                                            : start + std::chrono::nanoseconds(timeout_ns);
    for (;;) {
        if (done()) return true;
        auto now = clock::now();
        if (now >= end) return done();
        auto slice = end - now > std::chrono::milliseconds(10) ? now + std::chrono::milliseconds(10) : end;
        _builtin->current()->io.run_one_until(slice);
    }
}

// ---- runtime -------------------------------------------------------------------
namespace {

// Every pool thread returns from run() once nothing is queued any more.
bool _global_stop() {
    if (!_global_once.done.load()) return true;
    _global_queue->impl->guard.reset();
    while (_global_threads.load() > 0)
        tdu_thread_yield();
    delete _global_queue;
    _global_queue = nullptr;
    tdu_once_reset(_global_once);
    return true;
}

// Items still waiting on the built-in loop are dropped unrun (what they
// captured is released): their test has ended. The main queue and its loop
// stay for the whole process: a thread the runtime does not know may still
// post to them. A loop plugged in by the application is left alone.
bool _main_stop() {
    std::lock_guard<std::mutex> l(_main_mutex);
    if (_builtin) _builtin->drop();
    return true;
}

tdu_runtime_service _global_service = {"dispatch global pool", TDU_RUNTIME_RANK_FOUNDATION + 20,
                                       [] { dispatch_get_global_queue(); }, _global_stop};
tdu_runtime_service _main_service = {"main queue", TDU_RUNTIME_RANK_FOUNDATION + 30, nullptr, _main_stop};
tdu_runtime_registration _global_registration(&_global_service);
tdu_runtime_registration _main_registration(&_main_service);

} // namespace
