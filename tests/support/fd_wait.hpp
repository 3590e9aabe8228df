// Waiting helpers for tests that drive descriptors themselves: they wait for
// readiness, never for a number of calls or tries, and their bound is
// seconds of wall time (dispatch_test::kLimitNs unless given), however the
// kernel paces the bytes. The bound only keeps a broken build from hanging.
#pragma once

#include "support/dispatch_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>

namespace fd_wait {

// The end of a wait of limit_ns from now, in tdu_mtime_us time.
inline int64_t end_us(int64_t limit_ns = dispatch_test::kLimitNs) {
    return tdu_mtime_us() + limit_ns / 1000;
}

// Waits until one of fds is ready for its events (or reports an error or a
// hang-up), or end has passed: false then. Entries with a negative
// descriptor are left out; when every one is, true at once.
inline bool poll_until(pollfd* fds, nfds_t n, int64_t end) {
    if (std::none_of(fds, fds + n, [](const pollfd& p) { return p.fd >= 0; })) return true;
    for (;;) {
        int64_t left_ms = std::max<int64_t>(0, (end - tdu_mtime_us() + 999) / 1000);
        int r = poll(fds, n, int(std::min<int64_t>(left_ms, INT_MAX)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// Waits until the connection on fd has been reset, or closed both ways: the
// kernel reports POLLERR or POLLHUP, asked for or not. False when limit_ns
// passed first.
inline bool wait_hangup(int fd, int64_t limit_ns = dispatch_test::kLimitNs) {
    pollfd p = {fd, 0, 0};
    return poll_until(&p, 1, end_us(limit_ns));
}

} // namespace fd_wait
