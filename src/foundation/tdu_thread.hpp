// Clocks, named threads, the recursive lock, semaphores, sleeps and the
// lock-free once-initialisation used for every process-wide value.
//
// Time values passed between components are 64-bit microseconds of the
// monotonic clock counted from the process's first use of it. CLOCK_MONOTONIC
// in nanoseconds plays the part of the "mach absolute time" (timebase 1/1).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/types.h>

// ---- once-initialisation ------------------------------------------------
// The first caller to raise `counter` from 0 builds the value and then sets
// `done`; every other caller that finds `done` unset backs out and yields
// until it is set.
struct tdu_once {
    std::atomic<int32_t> done{0};
    std::atomic<int32_t> counter{0};
};

void tdu_thread_yield();

template <typename F> void tdu_once_run(tdu_once& once, F&& init) {
    if (once.done.load(std::memory_order_acquire)) return;
    if (once.counter.fetch_add(1) != 0) {
        once.counter.fetch_sub(1);
        while (!once.done.load(std::memory_order_acquire))
            tdu_thread_yield();
        return;
    }
    init();
    once.done.exchange(1);
}

// Makes the next tdu_once_run build its value again. Only where nothing can
// use the value meanwhile (a service's stop).
inline void tdu_once_reset(tdu_once& once) {
    once.done.store(0);
    once.counter.store(0);
}

// ---- clocks ------------------------------------------------------------------
uint64_t tdu_mach_absolute_time(); // CLOCK_MONOTONIC in nanoseconds
uint64_t tdu_process_start_mach_time();
int64_t tdu_mtime_us();
int64_t tdu_mtime_ms();
int64_t tdu_apl_mach_abs_time_to_us(uint64_t t);
int64_t tdu_apl_mach_time_to_us(int64_t d);
time_t tdu_wtime();
double tdu_wtime_f64();
int32_t tdu_wtime_to_local(time_t seconds, struct tm* tm);

// ---- threads -------------------------------------------------------------
struct tdu_thread {
    pthread_t thread;
    int32_t (*fn)(void* ctx);
    void* ctx;
    char name[256];
    int32_t result;
    std::atomic<uint8_t> finished;
    std::atomic<uint8_t> joined;
    uint8_t auto_destroy;
};

int32_t tdu_thread_create(tdu_thread** out, int32_t (*fn)(void*), void* ctx, const char* name,
                          bool auto_destroy);
int32_t tdu_thread_wait(tdu_thread* t);
// Threads made by tdu_thread_create whose function has not returned yet.
int32_t tdu_thread_live_count();
int32_t tdu_thread_destroy(tdu_thread* t);
int32_t tdu_thread_result(const tdu_thread* t);
bool tdu_thread_is_running(const tdu_thread* t);
const char* tdu_thread_name(const tdu_thread* t);
pthread_t tdu_thread_self();
pid_t tdu_getpid();
int tdu_thread_set_max_priority();
// Sets the calling thread's OS name (cut to Linux's 15 characters).
void tdu_thread_set_os_name(const char* name);
// Makes a blocking call in the thread return (EINTR) by sending it a
// dedicated real-time signal whose handler does nothing.
void tdu_thread_interrupt(tdu_thread* t);
void tdu_thread_interrupt_handle(pthread_t t);
int tdu_thread_interrupt_signal();
int32_t tdu_thread_poll(struct pollfd* fds, int n, int timeout_ms);
void _tdu_thread_sleep_ms(int64_t ms);

// ---- locks and semaphores ------------------------------------------------
struct tdu_cs;
tdu_cs* tdu_cs_create();
void tdu_cs_destroy(tdu_cs* cs);
void tdu_cs_enter(tdu_cs* cs);
void tdu_cs_leave(tdu_cs* cs);

// Scoped tdu_cs_enter/tdu_cs_leave.
class tdu_cs_lock {
  public:
    explicit tdu_cs_lock(tdu_cs* cs) : cs_(cs) { tdu_cs_enter(cs_); }
    ~tdu_cs_lock() { tdu_cs_leave(cs_); }
    tdu_cs_lock(const tdu_cs_lock&) = delete;
    tdu_cs_lock& operator=(const tdu_cs_lock&) = delete;

  private:
    tdu_cs* cs_;
};

struct tdu_sem;
tdu_sem* tdu_sem_create();
void tdu_sem_destroy(tdu_sem* s);
void tdu_sem_wait(tdu_sem* s);
void tdu_sem_signal(tdu_sem* s);

// ---- sleeps ----------------------------------------------------------------
void tdu_sleep_ms(int64_t ms);
void tdu_sleep_us(int64_t us);
void tdu_usleep_long(int64_t us);
