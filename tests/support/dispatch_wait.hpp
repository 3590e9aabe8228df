// Waiting helpers for tests of threads and queues: they wait for a state, not
// for time to pass; the generous limit only keeps a broken build from hanging.
#pragma once

#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace dispatch_test {

inline constexpr int64_t kLimitNs = 30 * NSEC_PER_SEC;

// Polls cond from the calling thread (not the main loop) until it holds or
// limit_ns have passed; returns whether it holds.
inline bool wait_for(const std::function<bool()>& cond, int64_t limit_ns = kLimitNs) {
    int64_t end = tdu_mtime_us() + limit_ns / 1000;
    while (!cond()) {
        if (tdu_mtime_us() > end) return cond();
        tdu_sleep_ms(1);
    }
    return true;
}

// Cancels s and waits for its cancel handler (this one replaces the
// source's): no handler of s runs afterwards. Not for main-queue sources.
inline bool cancel_and_wait(dispatch_source* s) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    dispatch_source_set_cancel_handler(s, [done] { done->store(true); });
    dispatch_source_cancel(s);
    return wait_for([&] { return done->load(); });
}

// True while the thread with the kernel id tid exists in this process.
inline bool thread_alive(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

inline std::string thread_os_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

} // namespace dispatch_test
