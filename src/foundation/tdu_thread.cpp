/*
 * Wraps the POSIX and Linux calls for clocks, threads, locks, semaphores and sleeps. Relative
 * times share one origin, taken from the monotonic clock on the first request and fixed from then
 * on. A thread's record passes from tdu_thread_create to _tdu_thread_main, which frees it itself
 * when it is auto-destroying; otherwise the owner must wait for it and destroy it. Interruption
 * relies on a signal with an empty handler: poll and the plain sleeps give way to it, while
 * semaphore waits and the measured sleeps carry on.
 */
#include "foundation/tdu_thread.hpp"

#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

// ---- clocks ------------------------------------------------------------------
namespace {
tdu_once _start_once;
uint64_t _start_time = 0;
// The monotonic clock counts nanoseconds: a timebase of 1/1.
constexpr uint64_t _numer = 1;
constexpr uint64_t _denom = 1;
static_assert(_denom < 2000000, "mtid.denom < 2000000");
} // namespace

uint64_t tdu_mach_absolute_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t tdu_process_start_mach_time() {
    // The origin is the moment of the first call, not the real start of the process, so call this
    // early if times should cover start-up.
    tdu_once_run(_start_once, [] { _start_time = tdu_mach_absolute_time(); });
    return _start_time;
}

int64_t tdu_mtime_us() {
    // The origin is fetched in a statement of its own. Inside the subtraction the compiler could
    // read the clock first, and on the very first call the unsigned difference would wrap.
    uint64_t start = tdu_process_start_mach_time();
    return static_cast<int64_t>((tdu_mach_absolute_time() - start) * _numer / (_denom * 1000));
}

int64_t tdu_mtime_ms() {
    uint64_t start = tdu_process_start_mach_time();
    return static_cast<int64_t>((tdu_mach_absolute_time() - start) * _numer / (_denom * 1000000));
}

// Works in signed numbers because t may lie before the origin: with an origin of 5000000 ns, t =
// 2000000 gives -3000 us.
int64_t tdu_apl_mach_abs_time_to_us(uint64_t t) {
    int64_t start = static_cast<int64_t>(tdu_process_start_mach_time());
    return (static_cast<int64_t>(t) - start) * static_cast<int64_t>(_numer) /
           static_cast<int64_t>(_denom * 1000);
}

// Converts a duration, so no origin is subtracted. Division cuts towards zero: 1999 ns gives 1 and
// -1999 ns gives -1.
int64_t tdu_apl_mach_time_to_us(int64_t d) {
    return d * static_cast<int64_t>(_numer) / static_cast<int64_t>(_denom * 1000);
}

time_t tdu_wtime() {
    return time(nullptr);
}

double tdu_wtime_f64() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int32_t tdu_wtime_to_local(time_t seconds, struct tm* tm) {
    if (!localtime_r(&seconds, tm)) return TDU_ERR(tdu_err_from_errno(), "%s", "cannot get local time");
    return 0;
}

// ---- threads -------------------------------------------------------------
namespace {

std::atomic<int32_t> _live_threads{0};

void* _tdu_thread_main(void* arg) {
    auto* t = static_cast<tdu_thread*>(arg);
    if (t->name[0]) tdu_thread_set_os_name(t->name);
    // Copied to a local so that the steps after the record is freed need nothing from it.
    bool auto_destroy = t->auto_destroy;
    if (auto_destroy) pthread_detach(pthread_self());
    int32_t r = t->fn(t->ctx);
    // The result is stored before finished is raised, so whoever sees the thread as finished also
    // sees its result.
    t->result = r;
    t->finished.exchange(1);
    if (auto_destroy) delete t;
    // Counted down after the record is freed: a live count of 0 also means that no auto-destroying
    // thread still has to free its record.
    _live_threads.fetch_sub(1);
    return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

tdu_once _interrupt_once;
int _interrupt_signal = 0;

// Must exist although it is empty: the default action of a real-time signal ends the process, and
// an ignored signal would not interrupt a blocking call.
void _interrupt_handler(int) {}

} // namespace

int32_t tdu_thread_create(tdu_thread** out, int32_t (*fn)(void*), void* ctx, const char* name,
                          bool auto_destroy) {
    if (!out || !fn) return TDU_ERR_ILLEGAL_ARGUMENT;
    // The parentheses zero the record, so an unnamed thread has an empty name and finished, joined
    // and result start at 0.
    auto* t = new (std::nothrow) tdu_thread();
    if (!t) return TDU_ERR_SYSTEM;
    t->fn = fn;
    t->ctx = ctx;
    if (name) {
        // Names are cut to 255 bytes; strncpy does not terminate a cut name, hence the next line.
        strncpy(t->name, name, sizeof t->name - 1);
        t->name[sizeof t->name - 1] = 0;
    }
    t->auto_destroy = auto_destroy ? 1 : 0;
    // The record of an auto-destroying thread belongs to the thread from the
    // start: store it before the thread can free it.
    *out = t;
    // Counted before the thread exists; a short thread could otherwise count itself down first and
    // make the total negative.
    _live_threads.fetch_add(1);
    if (pthread_create(&t->thread, nullptr, _tdu_thread_main, t) != 0) {
        _live_threads.fetch_sub(1);
        *out = nullptr;
        delete t;
        return TDU_ERR_SYSTEM;
    }
    return 0;
}

int32_t tdu_thread_live_count() {
    return _live_threads.load();
}

// Joining a thread twice is undefined, so joined lets a later wait return 0 at once. Waits for the
// same thread must follow one another, not overlap.
int32_t tdu_thread_wait(tdu_thread* t) {
    TDU_ASSERT(!t->auto_destroy);
    if (t->joined.load()) return 0;
    if (pthread_join(t->thread, nullptr) != 0) return TDU_ERR_SYSTEM;
    t->joined.store(1);
    return 0;
}

int32_t tdu_thread_destroy(tdu_thread* t) {
    TDU_ASSERT(!t->auto_destroy);
    // Blocks until the thread's function has returned. If the join fails, the record is kept and
    // stays the caller's.
    if (tdu_thread_wait(t) != 0) return TDU_ERR_SYSTEM;
    delete t;
    return 0;
}

int32_t tdu_thread_result(const tdu_thread* t) {
    // Reads 0 until the function has returned, so wait for the thread or check
    // tdu_thread_is_running first.
    return t->result;
}
bool tdu_thread_is_running(const tdu_thread* t) {
    return !t->finished.load();
}
const char* tdu_thread_name(const tdu_thread* t) {
    return t->name;
}
pthread_t tdu_thread_self() {
    return pthread_self();
}
pid_t tdu_getpid() {
    return getpid();
}

int tdu_thread_set_max_priority() {
    int policy;
    struct sched_param param;
    // Failures come back as the pthread error number itself, not as a TDU_ERR code.
    int err = pthread_getschedparam(pthread_self(), &policy, &param);
    if (err) return err;
    param.sched_priority = 99;
    return pthread_setschedparam(pthread_self(), policy, &param);
}

void tdu_thread_set_os_name(const char* name) {
    // Linux keeps 15 characters of a thread's name.
    char os_name[16];
    // pthread_setname_np refuses a longer name instead of cutting it, so it is cut here:
    // "background-loader" becomes "background-load".
    size_t n = strnlen(name, 15);
    memcpy(os_name, name, n);
    os_name[n] = 0;
    pthread_setname_np(pthread_self(), os_name);
}

int tdu_thread_interrupt_signal() {
    tdu_once_run(_interrupt_once, [] {
        // A real-time signal nobody else uses; installed without SA_RESTART so
        // that the interrupted call returns EINTR instead of resuming.
        int sig = SIGRTMIN + 4;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = _interrupt_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        if (sigaction(sig, &sa, nullptr) != 0)
            TDU_FATAL(tdu_err_from_errno(), "%s", "cannot install interrupt handler");
        _interrupt_signal = sig;
    });
    return _interrupt_signal;
}

void tdu_thread_interrupt_handle(pthread_t t) {
    // The signal is not remembered: if it arrives before the thread enters its blocking call, that
    // call still blocks. The handle must belong to a thread that has not been joined.
    pthread_kill(t, tdu_thread_interrupt_signal());
}

void tdu_thread_interrupt(tdu_thread* t) {
    tdu_thread_interrupt_handle(t->thread);
}

// Returns the number of ready descriptors, or 0 for a timeout and for an interruption alike, so
// callers must check their own stop condition after a 0.
int32_t tdu_thread_poll(struct pollfd* fds, int n, int timeout_ms) {
    if (n == 0) {
        _tdu_thread_sleep_ms(timeout_ms);
        return 0;
    }
    for (;;) {
        int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
        if (r >= 0) return r;
        if (errno == EAGAIN) continue;
        if (errno == EINTR) return 0;
        return TDU_ERR(tdu_err_from_errno(), "%s", "error returned by poll");
    }
}

void _tdu_thread_sleep_ms(int64_t ms) {
    // -1 means forever, as in poll, and never returns; other negative values return at once.
    if (ms == -1) {
        for (;;)
            tdu_usleep_long(0x80000000ll);
    }
    if (ms <= 0) {
        tdu_usleep_long(0);
        return;
    }
    tdu_usleep_long(ms * 1000);
}

void tdu_thread_yield() {
    sched_yield();
}

// ---- locks and semaphores ------------------------------------------------
struct tdu_cs {
    // Recursive: the owning thread may enter again and must leave as many times as it entered.
    pthread_mutex_t mutex;
};

namespace {
tdu_once _attr_once;
pthread_mutexattr_t _attr;
} // namespace

tdu_cs* tdu_cs_create() {
    tdu_once_run(_attr_once, [] {
        int err = pthread_mutexattr_init(&_attr);
        if (!err) err = pthread_mutexattr_settype(&_attr, PTHREAD_MUTEX_RECURSIVE);
        if (err) TDU_FATAL(tdu_err_from_sys(err), "%s", "cannot set mutex attributes");
    });
    auto* cs = static_cast<tdu_cs*>(malloc(sizeof(tdu_cs)));
    // Here and below, the code after TDU_FATAL relies on it not returning, so callers get no null
    // to check.
    if (!cs) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot allocate memory for a critical section");
    int err = pthread_mutex_init(&cs->mutex, &_attr);
    if (err) TDU_FATAL(tdu_err_from_sys(err), "%s", "mutex init");
    return cs;
}

void tdu_cs_destroy(tdu_cs* cs) {
    if (!cs) return;
    // Fails with EBUSY, and so ends in TDU_FATAL, if the lock is still held.
    int err = pthread_mutex_destroy(&cs->mutex);
    if (err) TDU_FATAL(tdu_err_from_sys(err), "%s", "mutex destroy");
    free(cs);
}

void tdu_cs_enter(tdu_cs* cs) {
    int err = pthread_mutex_lock(&cs->mutex);
    if (err) TDU_FATAL(tdu_err_from_sys(err), "%s", "mutex lock");
}

void tdu_cs_leave(tdu_cs* cs) {
    // A recursive mutex knows its owner: leaving from another thread, or once too often, is an
    // error and fatal here.
    int err = pthread_mutex_unlock(&cs->mutex);
    if (err) TDU_FATAL(tdu_err_from_sys(err), "%s", "mutex unlock");
}

struct tdu_sem {
    sem_t sem;
};

tdu_sem* tdu_sem_create() {
    auto* s = static_cast<tdu_sem*>(malloc(sizeof(tdu_sem)));
    if (!s) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc tdu_sem object");
    // Starts at 0 and is private to the process. A signal sent before the wait is counted, not
    // lost.
    if (sem_init(&s->sem, 0, 0) != 0) TDU_FATAL(tdu_err_from_errno(), "%s", "sem init");
    return s;
}

void tdu_sem_destroy(tdu_sem* s) {
    if (!s) return;
    sem_destroy(&s->sem);
    free(s);
}

void tdu_sem_wait(tdu_sem* s) {
    // A signal handler can break off sem_wait without a count having been taken, so the wait
    // starts again.
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
}

void tdu_sem_signal(tdu_sem* s) {
    sem_post(&s->sem);
}

// ---- sleeps ----------------------------------------------------------------
void tdu_sleep_ms(int64_t ms) {
    if (ms < 0) return;
    // The deadline keeps interruptions from lengthening the sleep: if 1500 ms are broken off after
    // 400, the next round sleeps 1100.
    int64_t deadline = tdu_mtime_ms() + ms;
    struct timespec ts {
        static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)
    };
    while (nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
        int64_t left = deadline - tdu_mtime_ms();
        if (left <= 0) return;
        ts = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    }
}

void tdu_sleep_us(int64_t us) {
    if (us < 0) return;
    int64_t start = tdu_mtime_us();
    for (;;) {
        // The time left is measured anew in each round, so a nanosleep cut short by a signal is
        // made up for.
        int64_t left = us - (tdu_mtime_us() - start);
        if (left <= 0) return;
        if (left > 0x10000000) left = 0x10000000;
        struct timespec ts {
            static_cast<time_t>(left / 1000000), static_cast<long>((left % 1000000) * 1000)
        };
        nanosleep(&ts, nullptr);
    }
}

void tdu_usleep_long(int64_t us) {
    if (us <= 0) return;
    while (us > 0) {
        int64_t piece = us > 0x10000000 ? 0x10000000 : us;
        struct timespec ts {
            static_cast<time_t>(piece / 1000000), static_cast<long>((piece % 1000000) * 1000)
        };
        // The piece counts as slept even if a signal cut it short, so an interrupted sleep ends
        // early, unlike tdu_sleep_us. 0x80000000 us are slept as eight pieces of 0x10000000.
        nanosleep(&ts, nullptr);
        us -= piece;
    }
}
