// Sources of the dispatch layer and dispatch_after.
//
// Every timer and descriptor of every source is watched by one process-wide
// manager thread (its own io_context); an event is handed to the source's
// target queue as an ordinary item. A source has at most one event handler
// posted or running at a time; events that come meanwhile are merged into the
// next run. Descriptor sources watch a duplicate of the caller's descriptor,
// so that a read and a write source may share a socket and the caller may
// close its descriptor in the cancel handler.
#include "foundation/dispatch.hpp"

#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const c3_class dispatch_source_class = {"dispatch_source", &c3_obj_class};

namespace {

using _clock = std::chrono::steady_clock;

// ---- the manager thread ------------------------------------------------------
// A wait on a clock other than the monotonic one: fire() runs on the manager
// thread once dispatch_clock_advanced has moved the clock to due or past it.
struct _clock_wait {
    tdu_clock* clock;
    int64_t due;
    const void* owner; // the timer that waits, or NULL (dispatch_after)
    std::function<void()> fire;
};

struct _manager {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<_clock_wait> clock_waits; // manager thread only
};

thread_local bool _on_manager = false;

tdu_once _manager_once;
_manager* _mgr = nullptr;

std::atomic<bool> _manager_running{false};

int32_t _manager_main(void* ctx) {
    _on_manager = true;
    static_cast<_manager*>(ctx)->io.run();
    _manager_running.store(false);
    return 0;
}

asio::io_context& _manager_io() {
    tdu_once_run(_manager_once, [] {
        _mgr = new _manager();
        _manager_running.store(true);
        tdu_thread* t = nullptr;
        int32_t err = tdu_thread_create(&t, _manager_main, _mgr, "dispatch manager", true);
        if (err) TDU_FATAL(err, "%s", "cannot create dispatch manager thread");
    });
    return _mgr->io;
}

int64_t _due_in(tdu_clock* clock, int64_t delay_ns) {
    int64_t now = clock->now_ns();
    int64_t d = delay_ns > 0 ? delay_ns : 0;
    return d > INT64_MAX - now ? INT64_MAX : now + d;
}

_clock::time_point _steady(int64_t ns) {
    return _clock::time_point(std::chrono::nanoseconds(ns));
}

// Manager thread only.
void _clock_wait_add(_clock_wait w) {
    _mgr->clock_waits.push_back(std::move(w));
}

void _clock_wait_remove(const void* owner) {
    auto& v = _mgr->clock_waits;
    v.erase(std::remove_if(v.begin(), v.end(), [owner](const _clock_wait& w) { return w.owner == owner; }),
            v.end());
}

} // namespace

struct _dispatch_source_core : std::enable_shared_from_this<_dispatch_source_core> {
    enum kind_t { timer, read, write, data_add, watch };

    const kind_t kind;
    const c3_ref<dispatch_queue> queue; // target of every handler
    tdu_clock* const clock;             // timer: whose time the schedule follows

    // Guarded by m.
    std::mutex m;
    std::shared_ptr<const std::function<void()>> handler;
    std::function<void()> cancel_handler;
    int32_t suspend_count = 1;
    bool cancelled = false;     // no event handler starts any more
    bool torn_down = false;     // the manager no longer watches anything for it
    bool cancel_posted = false; // the cancel handler went to the queue
    bool in_flight = false;     // an event handler is posted or running
    bool has_event = false;     // an event waits for delivery
    bool waiting = false;       // descriptor: a readiness check or wait is under way
    uint64_t pending = 0;       // the data of the waiting event
    uint64_t generation = 0;    // timer: schedule number
    int64_t next = 0;           // timer: next due fire, on clock
    int64_t interval_ns = 0;    // timer

    std::atomic<uint64_t> data{0}; // what the running handler sees

    // Manager thread only (fd also read under m while not cancelled).
    std::unique_ptr<asio::steady_timer> tm;
    std::unique_ptr<asio::posix::stream_descriptor> sd;
    int fd = -1; // our descriptor (duplicate or inotify); owned by sd once it exists
    uint32_t watch_mask = 0;

    _dispatch_source_core(kind_t k, dispatch_queue* q, tdu_clock* c)
        : kind(k), queue(c3_ref<dispatch_queue>::retain(q)), clock(c ? c : tdu_clock_monotonic()) {}
    ~_dispatch_source_core() {
        if (fd >= 0 && !sd) close(fd);
    }

    bool is_descriptor() const { return kind == read || kind == write || kind == watch; }

    // Under m: hands the waiting event to the queue when nothing stops it.
    // Returns the item to post after unlocking, or an empty function.
    std::function<void()> take_delivery() {
        if (!has_event || in_flight || suspend_count > 0 || cancelled) return {};
        in_flight = true;
        has_event = false;
        data.store(pending);
        pending = 0;
        return [self = shared_from_this(), h = handler] {
            // A cancel between posting and running stops the event: the
            // handler's owner may be gone once its cancel returned.
            bool live;
            {
                std::lock_guard<std::mutex> l(self->m);
                live = !self->cancelled;
            }
            if (live && h && *h) (*h)();
            self->after_event();
        };
    }

    // Under m: the cancel handler, once the last event handler returned and
    // the manager let go of the descriptor or timer.
    std::function<void()> take_cancel() {
        if (!cancelled || !torn_down || in_flight || cancel_posted) return {};
        cancel_posted = true;
        handler.reset();
        return [self = shared_from_this(), ch = std::move(cancel_handler)] {
            if (ch) ch();
        };
    }

    void post(std::function<void()> item) {
        if (item) dispatch_async(queue.get(), std::move(item));
    }

    void post_to_manager(void (_dispatch_source_core::*op)()) {
        asio::post(_manager_io(), [self = shared_from_this(), op] { ((*self).*op)(); });
    }

    // On the target queue, after an event handler.
    void after_event() {
        std::function<void()> item;
        bool rearm = false;
        {
            std::lock_guard<std::mutex> l(m);
            in_flight = false;
            item = cancelled ? take_cancel() : take_delivery();
            if (!item && !cancelled && suspend_count == 0 && (kind == read || kind == write)) {
                // Still ready (more datagrams queued): go on from here, without
                // a round trip through the manager. The descriptor cannot go
                // meanwhile: closing it needs `cancelled`, set under m.
                uint64_t estimate = 0;
                if (ready_now(&estimate)) {
                    has_event = true;
                    pending = estimate;
                    item = take_delivery();
                } else {
                    rearm = true;
                }
            }
        }
        post(std::move(item));
        if (rearm) post_to_manager(&_dispatch_source_core::arm_descriptor);
    }

    // ---- manager side ----------------------------------------------------------
    void teardown() {
        tm.reset();
        if (kind == timer && clock != tdu_clock_monotonic()) _clock_wait_remove(this);
        if (sd) {
            sd.reset(); // stops watching and closes our descriptor
        } else if (fd >= 0) {
            close(fd); // never armed
        }
        fd = -1;
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> l(m);
            torn_down = true;
            item = take_cancel();
        }
        post(std::move(item));
    }

    void arm_timer() {
        int64_t due;
        uint64_t gen;
        int64_t now = 0;
        const bool own_clock = clock != tdu_clock_monotonic();
        {
            std::lock_guard<std::mutex> l(m);
            if (cancelled) return;
            due = next;
            gen = generation;
            // Read while the timer cannot be cancelled: once its owner has
            // cancelled it, the clock may be gone.
            if (own_clock) now = clock->now_ns();
        }
        if (own_clock) {
            // One wait per timer: the newest schedule replaces an older one.
            _clock_wait_remove(this);
            if (due <= now) {
                on_timer(gen);
                return;
            }
            _clock_wait_add({clock, due, this, [self = shared_from_this(), gen] { self->on_timer(gen); }});
            return;
        }
        if (!tm) tm = std::make_unique<asio::steady_timer>(_manager_io());
        tm->expires_at(_steady(due)); // a wait of an older schedule ends as aborted
        tm->async_wait([self = shared_from_this(), gen](const asio::error_code& ec) {
            if (!ec) self->on_timer(gen);
        });
    }

    void on_timer(uint64_t gen) {
        std::function<void()> item;
        bool again = false;
        {
            std::lock_guard<std::mutex> l(m);
            if (cancelled || gen != generation) return;
            int64_t now = clock->now_ns();
            uint64_t fires = 1;
            if (interval_ns != DISPATCH_TIME_FOREVER) {
                // Due times stay on the grid: a late wake-up merges the
                // missed fires instead of shifting the schedule.
                int64_t step = interval_ns;
                next += step;
                if (next <= now) {
                    uint64_t missed = static_cast<uint64_t>((now - next) / step) + 1;
                    next += step * static_cast<int64_t>(missed);
                    fires += missed;
                }
                again = true;
            }
            pending += fires;
            has_event = true;
            item = take_delivery();
        }
        post(std::move(item));
        if (again) arm_timer();
    }

    bool ready_now(uint64_t* estimate) {
        struct pollfd p {
            fd, static_cast<short>(kind == write ? POLLOUT : POLLIN), 0
        };
        if (poll(&p, 1, 0) <= 0) return false;
        *estimate = 1;
        if (kind == read) {
            int n = 0;
            if (ioctl(fd, FIONREAD, &n) == 0 && n >= 0) *estimate = static_cast<uint64_t>(n);
        }
        return true;
    }

    // Reads every queued inotify event; answers how many concern the watch.
    uint64_t drain_watch() {
        alignas(struct inotify_event) char buf[4096];
        uint64_t count = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
                if (ev->mask & (watch_mask | IN_Q_OVERFLOW)) count++;
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            }
        }
        return count;
    }

    // Watches the descriptor again unless an event is waiting or running
    // (read and write sources fire as long as the descriptor stays ready).
    void arm_descriptor() {
        {
            std::lock_guard<std::mutex> l(m);
            if (cancelled || waiting || suspend_count > 0) return;
            if (kind != watch && (in_flight || has_event)) return;
            waiting = true;
        }
        if (!sd) sd = std::make_unique<asio::posix::stream_descriptor>(_manager_io(), fd);
        // The reactor reports edges only: look first, so that readiness that
        // is already there (an unread datagram) is not missed.
        uint64_t estimate = 0;
        if (kind == watch) {
            estimate = drain_watch();
            if (estimate) {
                on_ready(estimate);
                return;
            }
        } else if (ready_now(&estimate)) {
            on_ready(estimate);
            return;
        }
        auto w = kind == write ? asio::posix::descriptor_base::wait_write
                               : asio::posix::descriptor_base::wait_read;
        sd->async_wait(w, [self = shared_from_this()](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            self->on_wait_done();
        });
    }

    void on_wait_done() {
        uint64_t estimate = 1;
        if (kind == watch) {
            estimate = drain_watch();
        } else if (!ready_now(&estimate)) {
            estimate = 0; // a spurious wake-up: wait again
        }
        if (estimate == 0) {
            {
                std::lock_guard<std::mutex> l(m);
                waiting = false;
            }
            arm_descriptor();
            return;
        }
        on_ready(estimate);
    }

    void on_ready(uint64_t estimate) {
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> l(m);
            waiting = false;
            if (cancelled) return;
            has_event = true;
            pending = kind == watch ? pending + estimate : estimate;
            item = take_delivery();
        }
        post(std::move(item));
        // A folder keeps being drained while its handler runs.
        if (kind == watch) arm_descriptor();
    }
};

// ---- public API ----------------------------------------------------------------
dispatch_source::dispatch_source(std::shared_ptr<_dispatch_source_core> c) : core(std::move(c)) {
    clazz = &dispatch_source_class;
}

dispatch_source::~dispatch_source() {
    dispatch_source_cancel(this);
}

namespace {
c3_ref<dispatch_source> _create(_dispatch_source_core::kind_t kind, dispatch_queue* q,
                                tdu_clock* clock = nullptr) {
    TDU_ASSERT(q);
    _manager_io();
    return c3_ref<dispatch_source>::adopt(
        new dispatch_source(std::make_shared<_dispatch_source_core>(kind, q, clock)));
}

c3_ref<dispatch_source> _create_descriptor(_dispatch_source_core::kind_t kind, int fd, dispatch_queue* q) {
    int dup_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (dup_fd < 0) {
        TDU_ERR(fd >= 0 ? tdu_err_from_errno() : TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                "cannot watch a descriptor that is not open");
        return nullptr;
    }
    auto s = _create(kind, q);
    s->core->fd = dup_fd;
    return s;
}
} // namespace

c3_ref<dispatch_source> dispatch_source_create_timer(dispatch_queue* q, tdu_clock* clock) {
    return _create(_dispatch_source_core::timer, q, clock);
}

c3_ref<dispatch_source> dispatch_source_create_read(int fd, dispatch_queue* q) {
    return _create_descriptor(_dispatch_source_core::read, fd, q);
}

c3_ref<dispatch_source> dispatch_source_create_write(int fd, dispatch_queue* q) {
    return _create_descriptor(_dispatch_source_core::write, fd, q);
}

c3_ref<dispatch_source> dispatch_source_create_data_add(dispatch_queue* q) {
    return _create(_dispatch_source_core::data_add, q);
}

c3_ref<dispatch_source> dispatch_source_create_path_watch(const char* path, dispatch_queue* q) {
    if (!path) {
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "no path to watch");
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        TDU_ERR(tdu_err_from_errno(), "%s", "cannot watch a missing path");
        return nullptr;
    }
    // A folder changes by its entries; a file by its data.
    uint32_t mask = S_ISDIR(st.st_mode) ? (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) : IN_MODIFY;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        TDU_ERR(tdu_err_from_errno(), "%s", "cannot create an inotify instance");
        return nullptr;
    }
    if (inotify_add_watch(fd, path, mask) < 0) {
        int32_t err = tdu_err_from_errno();
        close(fd);
        TDU_ERR(err, "%s", "cannot watch the path");
        return nullptr;
    }
    auto s = _create(_dispatch_source_core::watch, q);
    s->core->fd = fd;
    s->core->watch_mask = mask;
    return s;
}

void dispatch_source_set_event_handler(dispatch_source* s, std::function<void()> fn) {
    auto h = std::make_shared<const std::function<void()>>(std::move(fn));
    std::lock_guard<std::mutex> l(s->core->m);
    if (!s->core->cancelled) s->core->handler = std::move(h);
}

void dispatch_source_set_cancel_handler(dispatch_source* s, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(s->core->m);
    if (!s->core->cancel_posted) s->core->cancel_handler = std::move(fn);
}

void dispatch_source_set_timer(dispatch_source* s, int64_t start_delay_ns, int64_t interval_ns, int64_t) {
    auto& c = *s->core;
    TDU_ASSERT(c.kind == _dispatch_source_core::timer && interval_ns > 0);
    {
        std::lock_guard<std::mutex> l(c.m);
        if (c.cancelled) return;
        c.generation++;
        c.next = _due_in(c.clock, start_delay_ns);
        c.interval_ns = interval_ns;
        c.has_event = false;
        c.pending = 0;
    }
    c.post_to_manager(&_dispatch_source_core::arm_timer);
}

uint64_t dispatch_source_get_data(const dispatch_source* s) {
    return s->core->data.load();
}

void dispatch_source_merge_data(dispatch_source* s, uint64_t value) {
    auto& c = *s->core;
    TDU_ASSERT(c.kind == _dispatch_source_core::data_add);
    if (value == 0) return;
    std::function<void()> item;
    {
        std::lock_guard<std::mutex> l(c.m);
        if (c.cancelled) return;
        c.pending += value;
        c.has_event = true;
        item = c.take_delivery();
    }
    c.post(std::move(item));
}

void dispatch_suspend(dispatch_source* s) {
    std::lock_guard<std::mutex> l(s->core->m);
    s->core->suspend_count++;
}

void dispatch_resume(dispatch_source* s) {
    auto& c = *s->core;
    std::function<void()> item;
    bool arm = false;
    {
        std::lock_guard<std::mutex> l(c.m);
        if (c.suspend_count <= 0)
            tdu_assert_failed("dispatch_resume of a source that is not suspended", TDU_HERE);
        if (--c.suspend_count > 0) return;
        item = c.take_delivery();
        arm = !item && !c.cancelled && c.is_descriptor();
    }
    c.post(std::move(item));
    if (arm) c.post_to_manager(&_dispatch_source_core::arm_descriptor);
}

void dispatch_source_cancel(dispatch_source* s) {
    auto& c = *s->core;
    {
        std::lock_guard<std::mutex> l(c.m);
        if (c.cancelled) return;
        c.cancelled = true;
    }
    c.post_to_manager(&_dispatch_source_core::teardown);
}

bool dispatch_source_testcancel(const dispatch_source* s) {
    std::lock_guard<std::mutex> l(s->core->m);
    return s->core->cancelled;
}

void dispatch_clock_advanced(tdu_clock* clock) {
    TDU_ASSERT(clock && clock != tdu_clock_monotonic());
    asio::io_context& io = _manager_io();
    if (_on_manager)
        tdu_assert_failed("dispatch_clock_advanced not on the dispatch manager thread", TDU_HERE);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(io, [&] {
        // Due waits fire in the order of their due times; a timer's fire arms
        // its next wait, which lies after now.
        int64_t now = clock->now_ns();
        std::vector<_clock_wait> due;
        auto& v = _mgr->clock_waits;
        for (auto it = v.begin(); it != v.end();) {
            if (it->clock == clock && it->due <= now) {
                due.push_back(std::move(*it));
                it = v.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const _clock_wait& a, const _clock_wait& b) { return a.due < b.due; });
        for (auto& w : due)
            w.fire();
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
}

void dispatch_after(dispatch_queue* q, int64_t delay_ns, std::function<void()> fn, tdu_clock* clock) {
    TDU_ASSERT(q && fn);
    if (!clock) clock = tdu_clock_monotonic();
    int64_t due_ns = _due_in(clock, delay_ns);
    asio::io_context& io = _manager_io();
    if (clock != tdu_clock_monotonic()) {
        asio::post(io,
                   [clock, due_ns, ref = c3_ref<dispatch_queue>::retain(q), fn = std::move(fn)]() mutable {
                       auto fire = [ref = std::move(ref), fn = std::move(fn)]() mutable {
                           dispatch_async(ref.get(), std::move(fn));
                       };
                       if (due_ns <= clock->now_ns()) {
                           fire();
                           return;
                       }
                       _clock_wait_add({clock, due_ns, nullptr, std::move(fire)});
                   });
        return;
    }
    auto due = _steady(due_ns);
    asio::post(io, [&io, due, ref = c3_ref<dispatch_queue>::retain(q), fn = std::move(fn)]() mutable {
        auto t = std::make_shared<asio::steady_timer>(io, due);
        t->async_wait([t, ref = std::move(ref), fn = std::move(fn)](const asio::error_code&) mutable {
            dispatch_async(ref.get(), std::move(fn));
        });
    });
}

// ---- runtime -------------------------------------------------------------------
namespace {

// Stops before the queues: the manager hands events and cancel handlers to
// them until its run() returns, once no timer or descriptor is watched any
// more. Work left after a while (a source never released, a dispatch_after
// far ahead) is stopped and dropped: what it holds is released, and a test's
// check of live objects names it.
bool _manager_stop() {
    if (!_manager_once.done.load()) return true;
    asio::post(_mgr->io, [] { _mgr->guard.reset(); });
    int64_t end = tdu_mtime_us() + 2000000;
    while (_manager_running.load() && tdu_mtime_us() < end)
        tdu_sleep_ms(1);
    bool clean = !_manager_running.load();
    if (!clean) {
        _mgr->io.stop();
        while (_manager_running.load())
            tdu_thread_yield();
    }
    delete _mgr;
    _mgr = nullptr;
    tdu_once_reset(_manager_once);
    return clean;
}

tdu_runtime_service _manager_service = {"dispatch manager", TDU_RUNTIME_RANK_FOUNDATION + 40,
                                        [] { _manager_io(); }, _manager_stop};
tdu_runtime_registration _manager_registration(&_manager_service);

} // namespace
