/*
 * Moves UDP datagrams between sockets and a peer's demultiplexer, in a server or client role that
 * a connector takes once. Listening or connecting opens the sockets and starts read sources on one
 * serial queue, where _on_readable checks the sender's address and hands accepted packets to
 * rtph_receive. A new peer address reaches the sending side as a pending copy plus a flag;
 * _apply_tx_update turns it into the transmit address that _send and _send_iov use under tx_lock.
 * Closing cancels the sources, and the last cancel handler closes the sockets, calls back and
 * drops the reference taken at the start.
 */
#include "peer/transport/udp_con.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_net.hpp"
#include "foundation/tdu_runtime.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

const c3_class udp_con_class = {"udp_con", &c3_obj_class};

namespace {

// Reset by _rx_queue_stop, so that udp_con_rx_queue can create a fresh queue after a stop.
tdu_once _rx_queue_once;
dispatch_queue* _rx_queue = nullptr;

void _send(void* ctx, const void* data, int32_t length);
void _send_iov(void* ctx, const struct iovec* iov, int32_t count);
void _apply_tx_update(void* ctx);

// Fatal failures of listening carry the system error and the public name.
[[noreturn]] void _listen_fatal(int line, const char* fmt, int port) {
    // errno is turned into a code first, because snprintf and the reporting may overwrite it.
    // Messages without a %d are passed port 0, which the format ignores.
    int32_t code = tdu_err_from_errno();
    char msg[96];
    snprintf(msg, sizeof msg, fmt, port);
    tdu_err_report(code, "udp_con_listen", __FILE__, line, 1, "%s", msg);
    tdu_err_fatal(code, "udp_con_listen", __FILE__, line, "%s", msg);
}

// Changes the receive buffer alone; the send buffer and the low-water mark are just read for the
// log.
void _tune_socket(int sock) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0)
        _listen_fatal(__LINE__, "cannot get rx buffer size", 0);
    tdu_log("udp_con", TDU_LOG_INFO, "default UDP rx buffer size: %d bytes", value);
    // getsockopt writes the size it used back into len, so len is set again before the next call.
    len = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0)
        _listen_fatal(__LINE__, "cannot get tx buffer size", 0);
    tdu_log("udp_con", TDU_LOG_INFO, "default UDP tx buffer size: %d bytes", value);
    len = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDLOWAT, &value, &len) != 0)
        _listen_fatal(__LINE__, "cannot get SO_SNDLOWAT socket option", 0);
    tdu_log("udp_con", TDU_LOG_INFO, "default UDP tx minimum size: %d bytes", value);
    value = UDP_CON_RX_BUFFER_SIZE;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0)
        _listen_fatal(__LINE__, "cannot set rx buffer size", 0);
}

// Compares raw bytes over the address length, so every field within that length has to match. A
// length of 0 never matches, not even against another address of length 0.
bool _same_address(const tdu_saddr* a, const tdu_saddr* b) {
    int32_t len = tdu_saddr_len(a);
    return len > 0 && len == tdu_saddr_len(b) && memcmp(a, b, static_cast<size_t>(len)) == 0;
}

// Publishes a new peer for the sending side ("rx_queue").
void _publish_peer(_UDP_CONNECTOR* con, const tdu_saddr* address, int sock) {
    // The flag is raised while the lock is still held, after both fields are written, so a sender
    // that sees it finds a complete address and socket pair. If two peers are published before a
    // sender looks, the later one wins.
    tdu_cs_lock lock(con->tx_lock);
    tdu_saddr_copy(&con->pending_peer, address);
    con->pending_tx_sock = sock;
    con->tx_update.store(1, std::memory_order_release);
}

// The demultiplexer's answer decides whether the next datagram gets a receive time. The packet is
// not freed or touched here after the call.
void _deliver(_UDP_CONNECTOR* con, com_pkt* pkt, int32_t length) {
    pkt->length = length;
    con->stamp_next = rtph_receive(con->rx_target, pkt) ? 1 : 0;
}

void _on_readable(_UDP_CONNECTOR* con, int sock) {
    com_pkt* pkt = _com_pkt_take();
    if (!pkt) {
        TDU_LOG_LIMITED("com", TDU_LOG_WARNING, "com: WARNING: pkt pool empty (all entries tested once)");
        // Reading a single byte takes the whole datagram off the socket, as the rest of a datagram
        // is discarded. Without this the same datagram would stay at the head of the socket's
        // queue.
        uint8_t byte;
        (void)!recv(sock, &byte, 1, MSG_DONTWAIT);
        return;
    }
    // Taken before the read, so that the time is close to the arrival; 0 marks a packet without a
    // stamp. The cast keeps the low 32 bits, so stamps wrap around.
    pkt->receive_time = con->stamp_next ? static_cast<uint32_t>(tdu_mtime_us()) : 0;
    tdu_saddr from;
    // Zeroed because _same_address compares raw bytes, including any that recvfrom leaves
    // unwritten.
    memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from.storage;
    ssize_t n = recvfrom(sock, pkt->data, COM_PKT_DATA_SIZE, MSG_DONTWAIT, &from.sa, &from_len);
    // With MSG_DONTWAIT this also covers a socket that has nothing to read. An empty datagram
    // gives 0 and goes on as a packet of length 0.
    if (n < 0) {
        com_pkt_free(pkt);
        return;
    }
    if (con->server_mode) {
        // The current peer skips both the log and the filter.
        if (con->peer_known && _same_address(&from, &con->peer)) {
            _deliver(con, pkt, static_cast<int32_t>(n));
            return;
        }
        char host[64];
        tdu_saddr_to_host_addr(&from, host, sizeof host, 0);
        TDU_LOG_LIMITED("udp_con", TDU_LOG_INFO, "udp_connector: connection from %s:%d", host,
                        tdu_saddr_port(&from));
        // Without a filter, no sender is ever accepted in server mode. A refused sender leaves the
        // current peer as it was.
        if (con->filter && con->filter(&from, con->filter_ctx)) {
            TDU_LOG_LIMITED("udp_con", TDU_LOG_INFO, "udp_connector: switch to new peer");
            tdu_saddr_copy(&con->peer, &from);
            // Published before delivery, so that an answer caused by this very packet can already
            // go to the new peer. Passing sock makes answers leave through the socket the datagram
            // came in on: a peer heard on sock4 is answered from sock4.
            _publish_peer(con, &from, sock);
            con->peer_known = 1;
            _deliver(con, pkt, static_cast<int32_t>(n));
            return;
        }
        com_pkt_free(pkt);
    } else if (con->client_mode && _same_address(&from, &con->peer)) {
        _deliver(con, pkt, static_cast<int32_t>(n));
    } else {
        com_pkt_free(pkt);
    }
}

// The cancel handler of every read source; the last one closes.
void _on_cancelled(_UDP_CONNECTOR* con) {
    // fetch_sub returns the old value: with two sources the first handler sees 2 and leaves, the
    // second sees 1 and closes. The descriptors thus stay open until no source reads them.
    if (con->cancel_pending.fetch_sub(1) != 1) return;
    {
        // Holding the lock keeps a sender from using a descriptor while it is closed, or after its
        // number has been reused. pending_tx_sock is cleared too, or a late _apply_tx_update would
        // bring the closed descriptor back.
        tdu_cs_lock lock(con->tx_lock);
        if (con->sock >= 0) close(con->sock);
        if (con->sock4 >= 0) close(con->sock4);
        con->sock = -1;
        con->sock4 = -1;
        con->tx_sock = -1;
        con->pending_tx_sock = -1;
    }
    // Called outside the lock. The release has to come last, since it may destroy the connector.
    if (con->close_fn) con->close_fn(con->close_ctx);
    c3_release(con);
}

// The handlers capture con as a plain pointer and rely on the reference taken in _start. The
// result is a detached reference that the connector holds until udp_con_close releases it.
dispatch_source* _read_source(_UDP_CONNECTOR* con, int sock) {
    c3_ref<dispatch_source> src = dispatch_source_create_read(sock, udp_con_rx_queue());
    if (!src) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot create a read source for the UDP socket");
    dispatch_source_set_event_handler(src.get(), [con, sock] { _on_readable(con, sock); });
    dispatch_source_set_cancel_handler(src.get(), [con] { _on_cancelled(con); });
    dispatch_resume(src.get());
    return src.detach();
}

void _start(_UDP_CONNECTOR* con) {
    // One reference serves both sources, matching the single release by the last cancel handler.
    // It is taken first because a handler can run as soon as its source is resumed.
    c3_retain(con);
    con->rx_source = _read_source(con, con->sock);
    if (con->sock4 >= 0) con->rx_source4 = _read_source(con, con->sock4);
}

void _send(void* ctx, const void* data, int32_t length) {
    _UDP_CONNECTOR* con = static_cast<_UDP_CONNECTOR*>(ctx);
    tdu_cs_lock lock(con->tx_lock);
    // No peer has been applied yet, or the connector is closed: the data is dropped silently.
    if (con->tx_sock == -1) return;
    if (sendto(con->tx_sock, data, static_cast<size_t>(length), 0, con->tx_addr, con->tx_addr_len) < 0) {
        // errno is saved before the logging can change it. The failure is not passed to the
        // caller, so a lost send looks like a lost datagram.
        int e = errno;
        TDU_LOG_LIMITED("udp_con", TDU_LOG_WARNING, "udp_con: WARNING: _send error %d: %s", e, strerror(e));
    }
}

// Gathers the pieces into a single datagram, under the same lock and drop rules as _send.
void _send_iov(void* ctx, const struct iovec* iov, int32_t count) {
    _UDP_CONNECTOR* con = static_cast<_UDP_CONNECTOR*>(ctx);
    tdu_cs_lock lock(con->tx_lock);
    if (con->tx_sock == -1) return;
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    // The casts are needed because msghdr has no const fields; sendmsg does not write through
    // these pointers.
    msg.msg_name = const_cast<sockaddr*>(con->tx_addr);
    msg.msg_namelen = con->tx_addr_len;
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    if (sendmsg(con->tx_sock, &msg, 0) < 0) {
        int e = errno;
        TDU_LOG_LIMITED("udp_con", TDU_LOG_WARNING, "udp_con: WARNING: _send_iov error %d: %s", e,
                        strerror(e));
    }
}

void _apply_tx_update(void* ctx) {
    _UDP_CONNECTOR* con = static_cast<_UDP_CONNECTOR*>(ctx);
    // Checked without the lock, so that sends with no peer change stay cheap. The acquire pairs
    // with the release in _publish_peer.
    if (!con->tx_update.load(std::memory_order_acquire)) return;
    tdu_cs_lock lock(con->tx_lock);
    con->tx_sock = con->pending_tx_sock;
    tdu_saddr_copy(&con->tx_peer, &con->pending_peer);
    con->tx_addr = &con->tx_peer.sa;
    con->tx_addr_len = static_cast<socklen_t>(tdu_saddr_len(&con->tx_peer));
    // Cleared under the lock: a peer published meanwhile waits for the lock and raises the flag
    // again afterwards, so it is not lost.
    con->tx_update.exchange(0);
}

} // namespace

_UDP_CONNECTOR::_UDP_CONNECTOR(_rtph* target) : rx_target(target) {
    // The callbacks carry this as a plain pointer, so whoever calls through ops must keep the
    // connector alive.
    clazz = &udp_con_class;
    tx_lock = tdu_cs_create();
    ops.send = _send;
    ops.send_ctx = this;
    ops.send_iov = _send_iov;
    ops.send_iov_ctx = this;
    ops.tx_update = _apply_tx_update;
    ops.tx_update_ctx = this;
}

_UDP_CONNECTOR::~_UDP_CONNECTOR() {
    // A connector that never received may still hold its sockets.
    if (sock >= 0) close(sock);
    if (sock4 >= 0) close(sock4);
    tdu_cs_destroy(tx_lock);
}

dispatch_queue* udp_con_rx_queue() {
    // The queue's reference stays with _rx_queue; callers get a borrowed pointer.
    tdu_once_run(_rx_queue_once, [] {
        tdu_runtime_assert_may_start("rx_queue");
        _rx_queue = dispatch_queue_create("rx_queue").detach();
        dispatch_queue_set_wait_rank(_rx_queue, DISPATCH_WAIT_RANK_RX);
    });
    return _rx_queue;
}

c3_ref<_UDP_CONNECTOR> udp_con_create(_rtph* rx_target) {
    _UDP_CONNECTOR* con = new (std::nothrow) _UDP_CONNECTOR(rx_target);
    if (!con) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    return c3_ref<_UDP_CONNECTOR>::adopt(con);
}

void udp_con_set_peer_filter(_UDP_CONNECTOR* con, udp_con_filter_fn fn, void* ctx) {
    con->filter = fn;
    con->filter_ctx = ctx;
}

// Both sockets stay in local variables until each is bound. If the port is taken they are closed
// and the connector is unchanged, so the caller may try another port.
bool udp_con_listen(_UDP_CONNECTOR* con, uint16_t port) {
    if (con->client_mode)
        TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "trying to use a client connector as server");
    if (con->server_mode) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "trying to setup a server connector twice");
    const int tos = UDP_CON_DSCP_TOS;

    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s6 >= 0) {
        // With dual_stack 0 the option becomes 1, which leaves the IPv4 side of the same port free
        // for the second socket.
        int v6only = !con->dual_stack;
        if (setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
            _listen_fatal(__LINE__, "cannot disable IPV6_V6ONLY", 0);
        if (con->dscp && setsockopt(s6, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) != 0)
            _listen_fatal(__LINE__, "cannot set socket option IPV6_TCLASS", 0);
        sockaddr_in6 a6;
        memset(&a6, 0, sizeof a6);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(port);
        if (bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
            if (errno == EADDRINUSE) {
                close(s6);
                return false;
            }
            _listen_fatal(__LINE__, "cannot bind UDP socket to port %d", port);
        }
        _tune_socket(s6);

        int s4 = socket(AF_INET, SOCK_DGRAM, 0);
        if (s4 < 0) _listen_fatal(__LINE__, "cannot create additional UDP socket", 0);
        if (setsockopt(s4, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
            _listen_fatal(__LINE__, "cannot set socket option IP_TOS", 0);
        sockaddr_in a4;
        memset(&a4, 0, sizeof a4);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a4.sin_port = htons(port);
        if (bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
            if (errno == EADDRINUSE) {
                close(s4);
                close(s6);
                return false;
            }
            _listen_fatal(__LINE__, "cannot bind additional UDP socket to port %d", port);
        }
        _tune_socket(s4);
        con->sock = s6;
        con->sock4 = s4;
    } else {
        // Reached when no IPv6 socket can be created: one IPv4 socket then becomes the primary one
        // and sock4 stays -1.
        int s4 = socket(AF_INET, SOCK_DGRAM, 0);
        if (s4 < 0) _listen_fatal(__LINE__, "cannot create UDP socket", 0);
        if (setsockopt(s4, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
            _listen_fatal(__LINE__, "cannot set socket option IP_TOS", 0);
        tdu_saddr any;
        tdu_saddr_init(&any, AF_INET);
        tdu_saddr_set_port(&any, port);
        int32_t r = tdu_net_bind(s4, &any);
        if (r == TDU_ERR_ADDR_IN_USE) {
            close(s4);
            return false;
        }
        if (r != 0) _listen_fatal(__LINE__, "cannot bind UDP socket to port %d", port);
        _tune_socket(s4);
        con->sock = s4;
    }
    // Set before _start, because _on_readable may run at once on the queue and would drop the
    // datagram without a mode. Sending stays off until the filter accepts a peer and the update is
    // applied.
    con->server_mode = 1;
    _start(con);
    return true;
}

int32_t udp_con_connect(_UDP_CONNECTOR* con, const tdu_saddr* address) {
    if (con->server_mode)
        TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "trying to use a server connector as client");
    if (con->client_mode) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "trying to reuse a client connector");
    char host[64];
    tdu_saddr_to_host_addr(address, host, sizeof host, 0);
    tdu_log("udp_con", TDU_LOG_INFO, "udp_con: connect to %s", host);
    TDU_ASSERT(!con->tx_update.load());
    // The socket is never connected, so the system does not filter senders; _on_readable does that
    // by comparing addresses. A failure here leaves both modes unset, so connecting can be tried
    // again.
    int s = socket(address->sa.sa_family, SOCK_DGRAM, 0);
    if (s < 0) return TDU_ERR(tdu_err_from_errno(), "%s", "udp_con: cannot create UDP socket");
    con->sock = s;
    tdu_saddr_copy(&con->peer, address);
    // tx_sock is still -1 after this; the sending side must run its update callback before the
    // first datagram can leave.
    _publish_peer(con, address, s);
    con->peer_known = 1;
    con->client_mode = 1;
    _start(con);
    return 0;
}

void udp_con_close(_UDP_CONNECTOR* con, void (*fn)(void* ctx), void* ctx) {
    if (!con->server_mode && !con->client_mode)
        TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "trying to close an unused connector");
    con->close_fn = fn;
    con->close_ctx = ctx;
    // The callback and the count are stored before cancelling, as a cancel handler may run on the
    // queue right away. The count must also be read before the source pointers are cleared.
    con->cancel_pending.store(con->rx_source4 ? 2 : 1);
    dispatch_source* s = std::exchange(con->rx_source, nullptr);
    dispatch_source* s4 = std::exchange(con->rx_source4, nullptr);
    dispatch_source_cancel(s);
    if (s4) dispatch_source_cancel(s4);
    c3_release(s);
    c3_release(s4);
}

// The connector is not used: the item goes to the shared serial queue, so it never overlaps with
// the reading of datagrams.
void udp_con_dispatch(_UDP_CONNECTOR*, void (*fn)(void* ctx), void* ctx) {
    dispatch_async_f(udp_con_rx_queue(), ctx, fn);
}

c3_ref<dispatch_source> udp_con_timer_create(_UDP_CONNECTOR*, int64_t interval_ns, int64_t leeway_ns,
                                             void (*fn)(void* ctx), void* ctx) {
    c3_ref<dispatch_source> timer = dispatch_source_create_timer(udp_con_rx_queue());
    // ctx is captured as a plain pointer and must outlive the last tick.
    dispatch_source_set_event_handler(timer.get(), [fn, ctx] { fn(ctx); });
    dispatch_source_set_timer(timer.get(), 0, interval_ns, leeway_ns);
    dispatch_resume(timer.get());
    return timer;
}

void udp_con_timer_release(_UDP_CONNECTOR*, dispatch_source* timer) {
    // Takes over a reference the caller has detached; a c3_ref still holding the timer would
    // release it a second time.
    c3_release(timer);
}

// ---- runtime -------------------------------------------------------------------
namespace {

// The queue's thread ends once its last item and source have gone.
bool _rx_queue_stop() {
    // The queue was never created, so there is nothing to release.
    if (!_rx_queue_once.done.load()) return true;
    c3_release(std::exchange(_rx_queue, nullptr));
    tdu_once_reset(_rx_queue_once);
    return true;
}

// Starting the service creates the queue early; otherwise its first user does.
tdu_runtime_service _rx_queue_service = {"rx_queue", TDU_RUNTIME_RANK_PEER + 10, [] { udp_con_rx_queue(); },
                                         _rx_queue_stop};
tdu_runtime_registration _rx_queue_registration(&_rx_queue_service);

} // namespace
