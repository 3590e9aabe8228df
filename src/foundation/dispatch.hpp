// Queues, timers and event sources: the dispatch layer every component runs on.
//
// Queues
//   - serial queue (dispatch_queue_create): one thread of its own, named after
//     the queue; items run one at a time in posting order. A barrier on a
//     serial queue is a plain dispatch_async/dispatch_sync.
//   - main queue (dispatch_get_main_queue): items run on the main thread, by
//     whatever loop runs it: the built-in loop (dispatch_main_init and
//     dispatch_main_run_until, for tests and tools) or a loop plugged in with
//     dispatch_main_set_loop (the application's UI toolkit).
//   - global queue (dispatch_get_global_queue): a pool of threads; items may
//     run at the same time.
// Every posted item holds a reference to its queue: a serial queue whose
// owner releases it runs its pending items and is destroyed afterwards on its
// own thread; releasing an idle serial queue ends its thread. The main and the
// global queue live until the process runtime stops (tdu_runtime_stop); their
// users neither retain nor release them (a balanced retain and release is
// harmless).
//
// Sources (timers, descriptor readiness, added data, path watches)
//   Created suspended: set the handlers (and the timer), then dispatch_resume.
//   Handlers run on the source's target queue, never two at a time for one
//   source, also on the global queue. dispatch_source_cancel stops events; the
//   cancel handler then runs exactly once on the target queue, after the last
//   event handler has returned and after the source stopped watching its
//   descriptor, so that the cancel handler may close the descriptor. It runs
//   also when the source is suspended. Releasing the last reference of a
//   source that was not cancelled cancels it.
//
// Clocks
//   Timers and dispatch_after follow a clock (tdu_clock): the monotonic clock
//   unless one is passed in. Components that wait for time or read it take
//   the clock from whoever creates them, so that tests run them on a manual
//   clock (tests/support, "support/tdu_manual_clock.hpp") and never sleep to
//   wait for time to pass. A clock outlives every timer that follows it.
//
// Times are signed 64-bit nanoseconds of the timer's clock, relative to now.
// Every function may be called from any thread unless it says otherwise.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

inline constexpr int64_t NSEC_PER_USEC = 1000;
inline constexpr int64_t NSEC_PER_MSEC = 1000000;
inline constexpr int64_t NSEC_PER_SEC = 1000000000;
// As an interval: a timer that fires once. As a time-out: no time-out.
inline constexpr int64_t DISPATCH_TIME_FOREVER = INT64_MAX;

extern const c3_class dispatch_queue_class;
extern const c3_class dispatch_source_class;

// ---- clocks ------------------------------------------------------------------
// Called by a clock other than the monotonic one (the tests' manual clock)
// after its time moved forward: the timers and dispatch_after items that
// follow it and fell due are handed to their queues before it returns. From
// any thread but the dispatch manager's (it waits for the manager thread).
void dispatch_clock_advanced(tdu_clock* clock);

struct _dispatch_queue_impl;
struct _dispatch_source_core;

struct dispatch_queue : c3_obj {
    enum kind_t : uint8_t { serial, main, global };

    const kind_t kind;
    const std::string label;           // full name; the thread's OS name is cut to 15 characters
    std::atomic<int32_t> wait_rank{0}; // see dispatch_queue_set_wait_rank

    ~dispatch_queue() override;
    // A serial queue hands its destruction to its own thread; the main and
    // the global queue are never destroyed.
    void dealloc() override;

    // Shared with the queue's thread and with a releasing thread while it
    // hands the end of the queue over to the thread.
    const std::shared_ptr<_dispatch_queue_impl> impl;
    dispatch_queue(kind_t k, const char* name, std::shared_ptr<_dispatch_queue_impl> i);
};

// ---- queues ------------------------------------------------------------------
// A serial queue with a thread of its own named `name`. Failing to start the
// thread is fatal.
c3_ref<dispatch_queue> dispatch_queue_create(const char* name);
dispatch_queue* dispatch_get_main_queue();
dispatch_queue* dispatch_get_global_queue();
const char* dispatch_queue_get_label(const dispatch_queue* q);
// True on the queue's own thread (serial), on a pool thread (global), on the
// main thread (main).
bool dispatch_queue_is_current(const dispatch_queue* q);

// Runs fn on q later; returns at once.
void dispatch_async(dispatch_queue* q, std::function<void()> fn);
void dispatch_async_f(dispatch_queue* q, void* ctx, void (*fn)(void*));
// Runs fn on q and returns when it has run. Calling it on q itself (from an
// item of q, or on the main thread for the main queue) is an assertion, and
// so is a wait against the queue order (dispatch_queue_set_wait_rank). On the
// global queue fn runs on the calling thread.
void dispatch_sync(dispatch_queue* q, const std::function<void()>& fn);
// Runs fn on the main queue and returns when it has run: at once on the
// calling thread when that is the main thread (so it cannot deadlock there),
// else as dispatch_sync.
void dispatch_sync_main(const std::function<void()>& fn);
void dispatch_sync_f(dispatch_queue* q, void* ctx, void (*fn)(void*));
// Runs fn on q once delay_ns has passed on clock (at the earliest; NULL: the
// monotonic clock).
void dispatch_after(dispatch_queue* q, int64_t delay_ns, std::function<void()> fn,
                    tdu_clock* clock = nullptr);

// ---- queue rules ---------------------------------------------------------------
// Where a check was made. The standard library's source_location where the
// compiler supports it; clang 14 over libstdc++ 12 (the fuzz build) has no
// source_location, and gets the same three answers from the compiler's
// builtins.
#if defined(__cpp_lib_source_location)
using dispatch_call_site = std::source_location;
#else
struct dispatch_call_site {
    static constexpr dispatch_call_site current(const char* fn = __builtin_FUNCTION(),
                                                const char* file = __builtin_FILE(),
                                                unsigned line = __builtin_LINE()) noexcept {
        dispatch_call_site s;
        s.fn_ = fn;
        s.file_ = file;
        s.line_ = line;
        return s;
    }
    constexpr const char* function_name() const noexcept { return fn_; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

  private:
    const char* fn_ = "";
    const char* file_ = "";
    unsigned line_ = 0;
};
#endif

// An object that belongs to a queue checks it at its public entry points;
// the check stays on in every build (a thread-local compare). Not on q is an
// assertion naming the queue and the function that checked.
void dispatch_assert_queue(const dispatch_queue* q, dispatch_call_site where = dispatch_call_site::current());
// The same for the main queue: true only on the thread that installed the
// main loop (the UI toolkit's loop in the application, the thread that
// called dispatch_main_init in tests and tools); with no loop installed
// every thread fails it.
void dispatch_assert_main_queue(dispatch_call_site where = dispatch_call_site::current());

// The order in which queues may wait on each other, written down once:
//
//   decode queues -> main -> "rx_queue" -> "rtp_tx_queue" -> encoder queues
//   -> capture queues
//
// A decoder's queue hands its pictures over by waiting on the queue that
// takes them (the main queue, a mixer queue) and on its pacing queue, so it
// stands leftmost: nothing waits on a decode queue.
//
// An item of a queue may dispatch_sync only onto a queue to its right (of a
// higher rank); a wait leftwards or onto a queue of the same rank could close
// a circle of waits and is an assertion. Queues of rank NONE (and the global
// pool) are not checked.
inline constexpr int32_t DISPATCH_WAIT_RANK_NONE = 0;
inline constexpr int32_t DISPATCH_WAIT_RANK_DECODE = 1;
inline constexpr int32_t DISPATCH_WAIT_RANK_MAIN = 2;
inline constexpr int32_t DISPATCH_WAIT_RANK_RX = 3;
inline constexpr int32_t DISPATCH_WAIT_RANK_TX = 4;
inline constexpr int32_t DISPATCH_WAIT_RANK_ENCODER = 5;
inline constexpr int32_t DISPATCH_WAIT_RANK_CAPTURE = 6;
// Places a serial queue in the order (the main queue is DISPATCH_WAIT_RANK_MAIN).
void dispatch_queue_set_wait_rank(dispatch_queue* q, int32_t rank);

// ---- the main thread's loop ---------------------------------------------
// A loop that runs the main thread. post() is called from any thread and runs
// fn on the main thread after every fn posted before it; it never drops work.
struct dispatch_main_loop {
    virtual ~dispatch_main_loop() = default;
    virtual void post(std::function<void()> fn) = 0;
};

// Called on the main thread once, before anything is posted to the main
// queue: the calling thread becomes the main thread. The loop must live for
// the rest of the process. Installing a second loop is an assertion.
void dispatch_main_set_loop(dispatch_main_loop* loop);
// Installs the built-in loop with the calling thread as the main thread; a
// second call from the same thread does nothing. For tests and tools.
void dispatch_main_init();
// Undoes dispatch_main_init, on the built-in loop's main thread, with no
// other thread using the main queue: the items waiting are dropped and no
// thread is the main thread until the next dispatch_main_init (from any
// thread). Does nothing when the built-in loop is not installed. A test
// program calls it after each test, so that the next test starts as it would
// in a process of its own.
void dispatch_main_fini();
// Built-in loop only, on the main thread: runs main-queue items until done()
// returns true (checked before and after each item and at least every 10 ms)
// or timeout_ns has passed. Returns done()'s last answer.
bool dispatch_main_run_until(const std::function<bool()>& done, int64_t timeout_ns);
// True on the thread that installed the main loop.
bool dispatch_is_main_thread();

// ---- sources ---------------------------------------------------------------
struct dispatch_source : c3_obj {
    ~dispatch_source() override;
    std::shared_ptr<_dispatch_source_core> core;
    explicit dispatch_source(std::shared_ptr<_dispatch_source_core> c);
};

// A timer; it fires once dispatch_source_set_timer has given it a schedule.
// Its times are those of clock (NULL: the monotonic clock).
c3_ref<dispatch_source> dispatch_source_create_timer(dispatch_queue* q, tdu_clock* clock = nullptr);
// Readiness of a descriptor for reading or writing. The handler runs again as
// long as the descriptor stays ready after it returned (level-triggered). The
// caller keeps the descriptor open until the cancel handler has run. NULL with
// an error report for a descriptor that is not open.
c3_ref<dispatch_source> dispatch_source_create_read(int fd, dispatch_queue* q);
c3_ref<dispatch_source> dispatch_source_create_write(int fd, dispatch_queue* q);
// Values merged with dispatch_source_merge_data are added up; the handler
// sees the sum of the values merged since its previous run.
c3_ref<dispatch_source> dispatch_source_create_data_add(dispatch_queue* q);
// Writes to a path (inotify): for a folder, entries created, deleted or moved
// in or out (renames); for a file, its data written. Events that come while a
// handler is pending are merged into one run. NULL with an error report when
// the path cannot be watched (missing, no permission).
c3_ref<dispatch_source> dispatch_source_create_path_watch(const char* path, dispatch_queue* q);

void dispatch_source_set_event_handler(dispatch_source* s, std::function<void()> fn);
void dispatch_source_set_cancel_handler(dispatch_source* s, std::function<void()> fn);
// First fire after start_delay_ns, then every interval_ns (DISPATCH_TIME_FOREVER:
// once). Fires are due on a fixed grid, so the period does not drift; fires
// missed while a handler was late are merged into the next run. Leeway is
// accepted and ignored: timers fire at their due time. Replaces the previous
// schedule.
void dispatch_source_set_timer(dispatch_source* s, int64_t start_delay_ns, int64_t interval_ns,
                               int64_t leeway_ns);
// In the event handler: timer: fires since the previous run; read: bytes
// readable (the next datagram's size for a datagram socket); write: 1;
// data-add: the sum merged; path watch: the number of events.
uint64_t dispatch_source_get_data(const dispatch_source* s);
void dispatch_source_merge_data(dispatch_source* s, uint64_t value);

// Suspension counts: a source runs handlers only at count 0; it is created at
// count 1. Resuming below 0 is an assertion. Events during suspension are kept
// and delivered (merged) on resume.
void dispatch_suspend(dispatch_source* s);
void dispatch_resume(dispatch_source* s);
void dispatch_source_cancel(dispatch_source* s);
bool dispatch_source_testcancel(const dispatch_source* s);
