#include "foundation/tdu_clock.hpp"

#include <ctime>

namespace {
struct _monotonic_clock final : tdu_clock {
    int64_t now_ns() const override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
};
} // namespace

tdu_clock* tdu_clock_monotonic() {
    // Never destroyed: timers on the dispatch manager thread read it until
    // the process is gone, also while exit() destroys static objects.
    static tdu_clock* const monotonic = new _monotonic_clock();
    return monotonic;
}

int64_t tdu_clock_now(const tdu_clock* c) {
    return (c ? c : tdu_clock_monotonic())->now_ns();
}
