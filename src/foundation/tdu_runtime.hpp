// The process runtime: explicit start and stop of the process-wide services
// (the dispatch manager thread, the global pool, the items waiting on the
// main queue, the error ring, and those of the libraries above: "rx_queue",
// "rtp_tx_queue", the received-packet pool; the media library and DNS-SD
// register the same way). The main queue itself and its loop stay for the
// whole process.
//
// A service still starts on first use; tdu_runtime_start starts every
// registered one at once. tdu_runtime_stop stops them, highest rank first,
// so that a service stops before the services it runs on; a service used
// again after the stop starts again. A test program stops everything at its
// end and checks that no thread and no object is left (tests/support).
#pragma once

#include <cstdint>

// Ranks: the place of the owning library in the layering, times 100, plus
// the order inside it (a service stops before every service of lower rank).
inline constexpr int32_t TDU_RUNTIME_RANK_FOUNDATION = 0;
inline constexpr int32_t TDU_RUNTIME_RANK_PLATFORM = 100;
inline constexpr int32_t TDU_RUNTIME_RANK_MEDIA = 200;
inline constexpr int32_t TDU_RUNTIME_RANK_LIBRARY = 300;
inline constexpr int32_t TDU_RUNTIME_RANK_PEER = 400;
inline constexpr int32_t TDU_RUNTIME_RANK_SOURCE = 600;

struct tdu_runtime_service {
    const char* name;
    int32_t rank;
    void (*start)(); // NULL: the service starts on first use only
    // Lets go of everything the service holds. Called with nothing of the
    // process working any more (no item posted that uses the service).
    // Returns false when something of the service was still in use (a
    // leak, which the stop names on stderr).
    bool (*stop)();
    tdu_runtime_service* _next = nullptr;
};

// Registers s (a static record) once; a namespace-scope
// tdu_runtime_registration in the service's source file does it.
void tdu_runtime_register(tdu_runtime_service* s);

struct tdu_runtime_registration {
    explicit tdu_runtime_registration(tdu_runtime_service* s) { tdu_runtime_register(s); }
};

// Starts every registered service, lowest rank first.
void tdu_runtime_start();

// Called by a service where it starts: stops the process (an assertion) when
// the runtime is stopping, where the service would start again after its own
// stop and outlive the runtime's stop with its thread.
void tdu_runtime_assert_may_start(const char* service);
// Stops every registered service, highest rank first, then waits (up to
// limit_ns) until every thread created by tdu_thread_create has ended.
// On the main thread when a main loop is installed. Returns true when every
// service stopped clean and no such thread is left; else says what was left
// on stderr.
bool tdu_runtime_stop(int64_t limit_ns = 20000000000);
