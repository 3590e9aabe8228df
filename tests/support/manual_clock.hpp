// A clock that moves only when the test moves it: timers and dispatch_after
// given this clock fire when advance() reaches their due time, so a test of
// timing never sleeps and never depends on the machine's speed.
#pragma once

#include "foundation/dispatch.hpp"

#include <atomic>
#include <cstdint>

class manual_clock final : public dispatch_clock {
  public:
    // Starts at start_ns (not 0: code under test may treat 0 as "no time").
    explicit manual_clock(int64_t start_ns = NSEC_PER_SEC) : now_(start_ns) {}
    int64_t now_ns() const override { return now_.load(); }

    // Moves the time forward by ns (negative: not at all). Returns once every
    // timer of this clock that fell due has been handed to its queue; a
    // dispatch_sync on that queue then waits for its handler.
    void advance(int64_t ns);
    // Moves the time to t_ns when that lies ahead.
    void advance_to(int64_t t_ns);

  private:
    std::atomic<int64_t> now_;
};
