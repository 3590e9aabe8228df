// The live-stream rate controller: one per process on the controller side.
//
// Once a second it compares the packet loss the depacketisers counted and the
// number of VP8 decode FIFOs that are behind with its two levels (an encoder
// value and a frame-rate step), moves them by a probing search and sends
// every registered client a stream-control schedule. Each schedule falls
// back, 1.5 s a step, toward encoder value 8 at 1.25 frames per second, so a
// camera that stops hearing from us slows down by itself.
//
// Queues: add, remove and the tick run on the main queue (the clients' peer
// queue). The counters read are atomic process-wide values.
#pragma once

#include "foundation/dispatch.hpp"
#include "peer/server/svr.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

struct _client;

inline constexpr int32_t RATE_CONTROLLER_MAX_CLIENTS = 16;
inline constexpr int32_t RATE_CONTROLLER_MAX_ENTRIES = 5;

// Process-wide: time words taken from the header extensions of arriving
// datagrams. No change between two ticks means no stream is arriving.
extern std::atomic<int32_t> cli_time_sample_count;

// The counters one tick reads.
struct rate_controller_counters {
    int32_t missing;  // datagrams that never came (running total)
    int32_t expected; // datagrams the closed frames spanned (running total)
    int32_t samples;  // time-word samples (running total)
    int32_t behind;   // VP8 decode FIFOs behind now
};

struct rate_controller {
    _client* clients[RATE_CONTROLLER_MAX_CLIENTS] = {}; // not retained
    int32_t count = 0;
    int32_t missing_seen = 0;
    int32_t expected_seen = 0;
    c3_ref<dispatch_source> timer; // exists while count > 0
    uint32_t timer_epoch = 0;      // moves at every start and stop: a stale tick returns at once
    bool restart = false;
    int32_t searching = 0;
    int32_t action = 0; // 0 none, 1 value, 2 rate, 3 both
    int32_t stable = 0;
    int32_t a1 = 32, b1 = 28, c1 = 34; // encoder value: committed, lower bound, probe
    int32_t a2 = 32, b2 = 28, c2 = 34; // frame-rate step: committed, lower bound, probe
    int32_t samples_seen = 0;

    // The timer's clock (NULL: the monotonic clock).
    tdu_clock* clock = nullptr;
    // Where a schedule goes; empty: the client's stream-control command.
    std::function<void(_client*, const stream_control*, int32_t)> send;
};

// The process's controller, created on first use and never destroyed.
rate_controller* rate_controller_get();

// Registers cli (not retained) and sets stable to 0; a registered client
// changes nothing. The first registration starts the 1 s timer on the
// client's peer queue (first tick at once) and sets restart. A 17th client is
// refused with a warning and runs without rate control. Main queue.
void rate_controller_add(rate_controller* rc, _client* cli);
// Unregisters cli; the others move up. The last removal cancels the timer:
// no tick runs afterwards. An unregistered client changes nothing.
void rate_controller_remove(rate_controller* rc, _client* cli);

// One tick: reads the process-wide counters, moves the levels and sends the
// schedule to every registered client. Main queue.
void rate_controller_tick(rate_controller* rc);
// The tick on given counters, without sending: writes the schedule into out
// and returns its entry count (1 to 5), or 0 when no new time-word sample
// arrived since the last tick (nothing changes).
int32_t rate_controller_step(rate_controller* rc, const rate_controller_counters* counters,
                             stream_control out[RATE_CONTROLLER_MAX_ENTRIES]);

// The frame rate of step i in hundredths of a frame per second:
// 2000 * (i / 32)^2, rounded, clamped to 100..3000. i outside 0..63 is
// clamped into it.
uint16_t rate_controller_frame_rate(int32_t i);
