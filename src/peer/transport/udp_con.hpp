// The UDP connector of a peer.
//
// Server mode listens on one port with an IPv6-only socket and an IPv4
// socket, accepts datagrams from one peer at a time and lets a filter switch
// to a new peer; client mode has one socket towards one fixed peer. Every
// datagram of the process is read on the one serial queue "rx_queue" into
// the received-packet pool and handed to the peer's demultiplexer there.
// Sending runs on "rtp_tx_queue" and on file-transfer threads: a peer change
// made on "rx_queue" is published with the tx_update flag and applied by the
// sending side before it sends.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_saddr.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/transport/com.hpp"
#include "peer/transport/rtph.hpp"

#include <atomic>
#include <cstdint>
#include <sys/socket.h>

// DiffServ class (traffic class / TOS byte) of every listening socket.
inline constexpr int UDP_CON_DSCP_TOS = 128;
inline constexpr int UDP_CON_RX_BUFFER_SIZE = 100000;

// filter(address, ctx): true makes the address the new peer ("rx_queue").
typedef bool (*udp_con_filter_fn)(const tdu_saddr* address, void* ctx);

extern const c3_class udp_con_class;

struct _UDP_CONNECTOR : _CONNECTOR {
    // Sockets. The primary and additional sockets are opened on the caller's
    // queue before reception starts and closed on "rx_queue".
    int sock = -1;  // primary (IPv6 in server mode)
    int sock4 = -1; // additional IPv4 socket
    // Guarded by tx_lock: the pending peer (written on "rx_queue") and the
    // transmit peer (read by every sending thread).
    int pending_tx_sock = -1;
    int tx_sock = -1;
    tdu_saddr pending_peer{};
    tdu_saddr tx_peer{};
    const sockaddr* tx_addr = nullptr; // points at tx_peer
    socklen_t tx_addr_len = 0;
    tdu_cs* tx_lock = nullptr;

    _rtph* rx_target; // not owned: the owning peer's demultiplexer

    // "rx_queue" (set before reception starts).
    tdu_saddr peer{}; // datagrams from it are delivered
    uint8_t dscp = 1;
    uint8_t dual_stack = 0; // the negation of dscp
    uint8_t peer_known = 0;
    std::atomic<uint8_t> tx_update{0}; // a new peer waits to be applied by the sending side
    uint8_t server_mode = 0;
    uint8_t client_mode = 0;
    uint8_t stamp_next = 0; // the next datagram takes its receive time

    udp_con_filter_fn filter = nullptr;
    void* filter_ctx = nullptr;
    void (*close_fn)(void* ctx) = nullptr;
    void* close_ctx = nullptr;
    dispatch_source* rx_source = nullptr;
    dispatch_source* rx_source4 = nullptr;
    std::atomic<int32_t> cancel_pending{0};

    explicit _UDP_CONNECTOR(_rtph* target);
    ~_UDP_CONNECTOR() override;
};

// The process-wide receiving queue, created on first use and released by the
// process runtime's stop.
dispatch_queue* udp_con_rx_queue();

c3_ref<_UDP_CONNECTOR> udp_con_create(_rtph* rx_target);
// Set before listening.
void udp_con_set_peer_filter(_UDP_CONNECTOR* con, udp_con_filter_fn fn, void* ctx);
// Server mode: true when the connector now receives on port (both families),
// false when the port is in use on either; other failures are fatal.
bool udp_con_listen(_UDP_CONNECTOR* con, uint16_t port);
// Client mode towards one peer; no bind. 0, or an error (reported) when the
// socket cannot be created: the connector then stays unused.
int32_t udp_con_connect(_UDP_CONNECTOR* con, const tdu_saddr* address);
// Stops receiving and closes the sockets, then calls fn(ctx) on "rx_queue".
void udp_con_close(_UDP_CONNECTOR* con, void (*fn)(void* ctx), void* ctx);

void udp_con_dispatch(_UDP_CONNECTOR* con, void (*fn)(void* ctx), void* ctx);
// A started repeating timer on "rx_queue"; the first tick is immediate. Cancel
// it, then give it back with udp_con_timer_release.
c3_ref<dispatch_source> udp_con_timer_create(_UDP_CONNECTOR* con, int64_t interval_ns, int64_t leeway_ns,
                                             void (*fn)(void* ctx), void* ctx);
void udp_con_timer_release(_UDP_CONNECTOR* con, dispatch_source* timer);
