// The process-wide pool of received datagrams.
//
// Every datagram the process receives is read into one of COM_PKT_POOL_SIZE
// static entries, handed round-robin on "rx_queue", so that nothing is
// allocated per datagram and the depacketisers work on the bytes in place.
// Whoever receives an entry owns it and returns it exactly once with
// com_pkt_free, from any queue.
#pragma once

#include "foundation/c3_obj.hpp"

#include <atomic>
#include <cstdint>
#include <sys/uio.h>

inline constexpr int32_t COM_PKT_POOL_SIZE = 2048;
inline constexpr int32_t COM_PKT_DATA_SIZE = 1500;

struct com_pkt {
    uint8_t data[COM_PKT_DATA_SIZE]; // the datagram; at most 1500 bytes are read
    int32_t length;                  // bytes read
    uint8_t* payload;                // first byte after the RTP header (set by the demultiplexer)
    int32_t payload_length;          // bytes after the RTP header
    uint32_t receive_time;           // low 32 bits of tdu_mtime_us when read, 0 when no time was taken
    std::atomic<uint8_t> in_use;     // 1 while the entry holds a datagram
};

extern com_pkt com_pkt_pool[COM_PKT_POOL_SIZE];

// A sentinel address, never an entry of the pool: what a depacketiser keeps
// in an order-buffer slot whose datagram it has consumed or discarded.
extern com_pkt* const com_pkt_none;

// Returns an entry to the pool. An address outside the pool, and an entry
// that is not in use (returned twice), are contract violations.
void com_pkt_free(com_pkt* pkt);

// Entries that hold a datagram now (taken and not yet returned).
int32_t com_pkt_in_use_count();

// On "rx_queue" only: the next free entry after the one handed out last
// (wrapping; that one is tested last), marked in use; NULL when every entry
// is in use.
com_pkt* _com_pkt_take();

// The sending operations of a connector (or of whatever stands between a
// sender and its connector), each with its context. None reports a failure to
// its caller.
struct com_ops {
    void (*send)(void* ctx, const void* data, int32_t length);
    void* send_ctx;
    void (*send_iov)(void* ctx, const struct iovec* iov, int32_t count);
    void* send_iov_ctx;
    // Applies a peer change that the receiving side published; called by the
    // sending side before it sends.
    void (*tx_update)(void* ctx);
    void* tx_update_ctx;
};

inline void com_ops_send(const com_ops& ops, const void* data, int32_t length) {
    ops.send(ops.send_ctx, data, length);
}
inline void com_ops_send_iov(const com_ops& ops, const struct iovec* iov, int32_t count) {
    ops.send_iov(ops.send_iov_ctx, iov, count);
}
inline void com_ops_tx_update(const com_ops& ops) {
    ops.tx_update(ops.tx_update_ctx);
}

// The view of a connector that a sender sees: its operations, whose contexts
// are the connector itself.
struct _CONNECTOR : c3_obj {
    com_ops ops{};
};
