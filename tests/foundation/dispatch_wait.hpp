// Waiting helpers for tests of threads and queues: they wait for a state, not
// for time to pass; the generous limit only keeps a broken build from hanging.
#pragma once

#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"

#include <functional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace dispatch_test {

inline constexpr int64_t kLimitNs = 20 * NSEC_PER_SEC;

// Polls cond from the calling thread (not the main loop).
inline bool wait_for(const std::function<bool()>& cond, int64_t limit_ns = kLimitNs) {
    int64_t end = tdu_mtime_us() + limit_ns / 1000;
    while (!cond()) {
        if (tdu_mtime_us() > end) return cond();
        tdu_sleep_ms(1);
    }
    return true;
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
