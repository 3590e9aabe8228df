// A test instrument put between an RTP sender's media packetisers and its
// connector (rtp_sdr_set_hook) to degrade a stream for the receiving side:
// every media datagram is held back for at least 100 ms and leaves only at
// a frame end, in queue order; bursts of datagrams are dropped and the
// stream stalls now and then. Each datagram let through is printed as
// "send seq=<n>". Pump datagrams (commands) never pass through it. Nothing
// in the system creates one.
//
// Randomness: a std::mt19937 seeded by the creator; each draw r is its top
// 31 bits scaled by 2^-31 (0 <= r < 1). A drop burst ends after its count
// or RTP_TX_HOOK_MAX_BURST_US, whichever comes first.
//
// Queue: "rtp_tx_queue" (the sender's); the hook has no lock of its own.
#pragma once

#include "foundation/tdu_clock.hpp"
#include "peer/transport/rtp_sdr.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>

extern const c3_class rtp_tx_hook_class;

inline constexpr int32_t RTP_TX_HOOK_FIFO_SIZE = 2048;
inline constexpr int32_t RTP_TX_HOOK_BUF_SIZE = 2000;
// How long a datagram is held back at least (µs).
inline constexpr int64_t RTP_TX_HOOK_HOLD_US = 100000;
// How long a drop burst lasts at the most (µs of queue time), whatever its
// count. A burst of 500 to 2,500 datagrams passes in seconds at a stream's
// full rate; a VP8 stream whose receiver hears nothing falls back to a few
// datagrams a second under its rate control, and a burst counted in
// datagrams alone would then keep it dark for minutes.
inline constexpr int64_t RTP_TX_HOOK_MAX_BURST_US = 10 * 1000 * 1000;

struct rtp_tx_hook_entry {
    uint8_t data[RTP_TX_HOOK_BUF_SIZE];
    int32_t length;
    bool start_of_frame; // followed a tx_update after a marked datagram
    bool marker;
    bool after_update;
    bool followed_by_update;
    bool drop;
    uint16_t seq;       // host order
    int64_t queue_time; // µs of the hook's clock
};

struct rtp_tx_hook : rtp_sdr_hook {
    std::unique_ptr<rtp_tx_hook_entry[]> fifo; // a ring: index & (size - 1)
    uint32_t _fifo_in = 0;                     // entries queued so far
    uint32_t scheduled = 0;                    // entries seen by the impairment scheduler
    uint32_t _fifo_out_sent = 0;               // entries sent or dropped
    bool last_marker = false;
    bool after_update = false;
    int32_t frames = 0;
    rtp_tx_hook_entry spare{}; // kept by the duplication impairment
    int32_t dup_countdown = 0;
    uint16_t seq_offset = 0;
    int32_t drop_a = 0;
    int32_t delay_window = 0;
    int64_t delay = 0; // µs
    int32_t drop_b = 0;
    int32_t quiet = 0;
    int64_t burst_start = -1; // queue time of the first datagram of the drop burst under way
    // Datagrams that found the FIFO full (a stall of a fast stream): the
    // newest is dropped and counted.
    uint32_t overflow_count = 0;

    std::mt19937 rng;
    tdu_clock* clock = nullptr; // NULL: the monotonic clock
    FILE* out = nullptr;        // where "send seq=" lines go; NULL: nowhere

    rtp_tx_hook();
    void stream_begin() override {}
    void stream_end() override {}
};

// A new hook, everything zero, printing to out (may be NULL). Allocation
// failure is fatal.
c3_ref<rtp_tx_hook> rtp_tx_hook_create(uint32_t seed, FILE* out = stdout, tdu_clock* clock = nullptr);

// The hook's media path (what the sender calls in place of the connector).
void rtp_tx_hook_send(rtp_tx_hook* me, const void* data, int32_t length);
void rtp_tx_hook_send_iov(rtp_tx_hook* me, const struct iovec* iov, int32_t count);
void rtp_tx_hook_tx_update(rtp_tx_hook* me);

// The next draw, 0 <= r < 1.
double rtp_tx_hook_random(rtp_tx_hook* me);
// Runs the scheduled impairments (drop bursts, the delay window, quiet
// stretches) over the entries queued since the last run.
void rtp_tx_hook_schedule(rtp_tx_hook* me);

// Further impairments over the entries queued since the last schedule; none
// is wired into tx_update.
void rtp_tx_hook_random_drop(rtp_tx_hook* me);
void rtp_tx_hook_drop_frame_start(rtp_tx_hook* me);
void rtp_tx_hook_drop_after_update(rtp_tx_hook* me);
void rtp_tx_hook_drop_around_updates(rtp_tx_hook* me);
void rtp_tx_hook_sequence_jumps(rtp_tx_hook* me);
void rtp_tx_hook_duplicate(rtp_tx_hook* me);
void _randomly_invert_packets(rtp_tx_hook* me);
