/*
 * Runs a UDP connector on the loopback interface, both listening and connected to a server, with
 * plain sockets as the other side. A datagram goes from a plain_socket through the connector and
 * its demultiplexer to on_payload, which copies it into a delivered record that the test reads
 * under a lock. Since reception happens on another queue, tests poll with wait_for and drain the
 * receiving queue before they check that something did not happen. The receiver fixture has to
 * close the connector before it tears down the demultiplexer.
 */
#include "peer/transport/udp_con.hpp"

#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_saddr.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "peer/transport/rtv.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace transport_test;

namespace {

// The result includes ".", ".." and the descriptor that opendir itself holds, so it is no exact
// number of open files. Compare two results with each other; the constant surplus then cancels
// out.
int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

tdu_saddr loopback(int family, uint16_t port) {
    tdu_saddr a;
    tdu_saddr_init_by_name(&a, family == AF_INET ? "127.0.0.1" : "::1", port, 0);
    return a;
}

// A plain socket on a loopback address with an ephemeral port.
struct plain_socket {
    int fd;
    uint16_t port = 0;
    explicit plain_socket(int family) {
        fd = socket(family, SOCK_DGRAM, 0);
        tdu_saddr a = loopback(family, 0);
        EXPECT_EQ(bind(fd, &a.sa, tdu_saddr_len(&a)), 0);
        // Port 0 lets the kernel pick a free port, so the number has to be read back with
        // getsockname after the bind.
        tdu_saddr bound;
        socklen_t len = sizeof bound.storage;
        getsockname(fd, &bound.sa, &len);
        port = tdu_saddr_port(&bound);
        timeval tv{10, 0}; // a broken test fails instead of hanging
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~plain_socket() { close(fd); }
    void send_to(const tdu_saddr& to, const bytes& data) const {
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, &to.sa, tdu_saddr_len(&to)),
                  static_cast<ssize_t>(data.size()));
    }
    // One datagram and its sender, or an empty one after the time-out.
    bytes receive(tdu_saddr* from = nullptr) const {
        uint8_t buf[2048];
        tdu_saddr f{};
        socklen_t len = sizeof f.storage;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, &f.sa, &len);
        if (from) *from = f;
        // A time-out or error (-1) and a zero-length datagram both come back as an empty vector,
        // which then fails the comparison with the expected bytes.
        return n > 0 ? bytes(buf, buf + n) : bytes();
    }
};

// An RTP datagram of payload type 96 carrying `tag` as payload.
bytes rtp_datagram(uint8_t tag, size_t payload = 1) {
    // The 12 bytes are a fixed RTP header: 0x80 is version 2 without padding, extension or
    // contributing sources, and 0x60 is 96 with the marker bit clear. Sequence number and
    // timestamp are 0 in each datagram, so tests tell datagrams apart by the tag.
    bytes b = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    b.insert(b.end(), payload, tag);
    return b;
}

// What reaches the demultiplexer's payload handler.
struct delivered {
    std::mutex lock;
    std::vector<bytes> payloads;
    std::vector<int32_t> lengths;
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return payloads.size();
    }
};

// Takes over the packet: the bytes are copied first because com_pkt_free gives the entry back to
// the pool. A packet kept here would lower the number of entries that the pool test can collect.
// pkt->length covers the whole datagram, header included, while payload_length leaves the header
// out.
void on_payload(void* ctx, com_pkt* pkt) {
    auto* d = static_cast<delivered*>(ctx);
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->payloads.emplace_back(pkt->payload, pkt->payload + pkt->payload_length);
        d->lengths.push_back(pkt->length);
    }
    com_pkt_free(pkt);
}

// A connector over a demultiplexer with a payload handler for type 96.
struct receiver {
    _rtph rtph;
    delivered got;
    c3_ref<_UDP_CONNECTOR> con;
    // Written by the test and read by the filter during reception, hence atomic. The filter gets
    // the address of this object as its context, so a receiver must stay where it was constructed.
    std::atomic<bool> accept{true};
    std::atomic<int> filter_calls{0};
    bool closed = false;

    receiver() {
        rtph_init(&rtph);
        rtph_set_handler_fn(&rtph, 96, on_payload, &got);
        con = udp_con_create(&rtph);
        udp_con_set_peer_filter(
            con.get(),
            [](const tdu_saddr*, void* ctx) {
                auto* me = static_cast<receiver*>(ctx);
                me->filter_calls++;
                return me->accept.load();
            },
            this);
    }
    // Closes at most once, and does nothing for a connector that is in neither server nor client
    // mode, so a test may call it early and the destructor may call it again. The counter lives on
    // this stack frame, which is why the method waits for the callback before it returns.
    void close_now() {
        if (closed || (!con->server_mode && !con->client_mode)) return;
        std::atomic<int> calls{0};
        udp_con_close(
            con.get(), [](void* ctx) { (*static_cast<std::atomic<int>*>(ctx))++; }, &calls);
        EXPECT_TRUE(wait_for([&] { return calls.load() > 0; }));
        // Lets work already queued finish, so that a second callback would be counted before the
        // check for exactly one.
        drain(udp_con_rx_queue());
        EXPECT_EQ(calls.load(), 1);
        closed = true;
    }
    // The connector was created on top of rtph, so it is closed and released before rtph is
    // deinitialised.
    ~receiver() {
        close_now();
        con.reset();
        rtph_deinit(&rtph);
    }
};

// Yields -1 when getsockopt fails, which none of the expected option values match.
int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

} // namespace

TEST(udp_con, listens_on_both_families_with_the_traffic_class) {
    uint16_t port = free_udp_port();
    receiver r;
    ASSERT_TRUE(udp_con_listen(r.con.get(), port));
    ASSERT_GE(r.con->sock, 0);
    ASSERT_GE(r.con->sock4, 0);
    // With the IPv6 socket limited to IPv6, the IPv4 socket can be bound to the same port beside
    // it.
    EXPECT_EQ(int_option(r.con->sock, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(int_option(r.con->sock, IPPROTO_IPV6, IPV6_TCLASS), UDP_CON_DSCP_TOS);
    EXPECT_EQ(int_option(r.con->sock4, IPPROTO_IP, IP_TOS), UDP_CON_DSCP_TOS);
    // At least, not equal: Linux reports twice the buffer size that was requested.
    EXPECT_GE(int_option(r.con->sock, SOL_SOCKET, SO_RCVBUF), UDP_CON_RX_BUFFER_SIZE);
    EXPECT_GE(int_option(r.con->sock4, SOL_SOCKET, SO_RCVBUF), UDP_CON_RX_BUFFER_SIZE);

    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        plain_socket peer(family);
        size_t before = r.got.count();
        peer.send_to(loopback(family, port), rtp_datagram(7));
        ASSERT_TRUE(wait_for([&] { return r.got.count() == before + 1; }));
    }
}

TEST(udp_con, port_in_use_yields_false_and_leaves_no_socket) {
    for (int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4 taken" : "IPv6 taken");
        uint16_t port = free_udp_port();
        int blocker = socket(family, SOCK_DGRAM, 0);
        int one = 1;
        // Keeps the blocker to IPv6, so that just one family of the port is taken in each round.
        if (family == AF_INET6) setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        tdu_saddr a = loopback(family, port);
        ASSERT_EQ(bind(blocker, &a.sa, tdu_saddr_len(&a)), 0);

        receiver r;
        // Counted after the blocker and the receiver exist, so a difference can come from the
        // failed listen alone.
        int fds = open_fd_count();
        EXPECT_FALSE(udp_con_listen(r.con.get(), port));
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_EQ(r.con->sock, -1);
        EXPECT_EQ(r.con->sock4, -1);
        close(blocker);
        EXPECT_TRUE(udp_con_listen(r.con.get(), port)); // the same connector may try again
    }
}

TEST(udp_con, long_datagram_is_delivered_truncated) {
    uint16_t port = free_udp_port();
    receiver r;
    ASSERT_TRUE(udp_con_listen(r.con.get(), port));
    plain_socket peer(AF_INET);
    // 12 header bytes plus 1588 payload bytes make a datagram of 1600, more than a packet entry
    // holds. The stored length is cut to COM_PKT_DATA_SIZE, and the payload is that less the 12
    // header bytes.
    peer.send_to(loopback(AF_INET, port), rtp_datagram(1, 1600 - 12));
    ASSERT_TRUE(wait_for([&] { return r.got.count() == 1; }));
    EXPECT_EQ(r.got.lengths[0], COM_PKT_DATA_SIZE);
    EXPECT_EQ(r.got.payloads[0].size(), static_cast<size_t>(COM_PKT_DATA_SIZE - 12));
}

TEST(udp_con, full_pool_drops_one_datagram_per_readable_event) {
    uint16_t port = free_udp_port();
    receiver r;
    ASSERT_TRUE(udp_con_listen(r.con.get(), port));
    plain_socket peer(AF_INET);
    peer.send_to(loopback(AF_INET, port), rtp_datagram(1)); // makes the peer known
    ASSERT_TRUE(wait_for([&] { return r.got.count() == 1; }));

    // Hold every entry, on "rx_queue" where entries are handed out.
    std::vector<com_pkt*> held;
    dispatch_sync(udp_con_rx_queue(), [&] {
        while (com_pkt* p = _com_pkt_take())
            held.push_back(p);
    });
    // Entries that could not be collected. Zero is expected further down: the packet of the first
    // datagram must be back in the pool by now.
    size_t in_use_elsewhere = COM_PKT_POOL_SIZE - held.size();

    tdu_log_capture_start();
    for (uint8_t i = 0; i < 3; i++)
        peer.send_to(loopback(AF_INET, port), rtp_datagram(i));
    // For a UDP socket FIONREAD gives the size of the next waiting datagram, so 0 means that all
    // three have been read from the socket. The drain afterwards lets the handler of the last one
    // finish its log line.
    bool consumed = wait_for([&] {
        int pending = -1;
        ioctl(r.con->sock4, FIONREAD, &pending);
        return pending == 0;
    });
    drain(udp_con_rx_queue());
    // Buffered log text has to be written out before the capture is taken, or the search below
    // would miss it.
    fflush(stdout);
    std::string out = tdu_log_capture_take();
    ASSERT_TRUE(consumed);
    size_t warnings = 0;
    for (size_t p = 0;
         (p = out.find("com: WARNING: pkt pool empty (all entries tested once)", p)) != std::string::npos;
         p++)
        warnings++;
    // One warning for each of the three datagrams, and the delivery count still at 1: they are
    // read and dropped, not left waiting until entries are free.
    EXPECT_EQ(warnings, 3u);
    EXPECT_EQ(r.got.count(), 1u);

    for (com_pkt* p : held)
        com_pkt_free(p);
    EXPECT_EQ(in_use_elsewhere, 0u);
    peer.send_to(loopback(AF_INET, port), rtp_datagram(9));
    ASSERT_TRUE(wait_for([&] { return r.got.count() == 2; }));
}

// The filter is asked when the sender differs from the current peer, and there is one current peer
// at a time. The call count follows from that: a is new (1), a again (still 1), b refused (2), b
// accepted (3), a once more after b took its place (4).
TEST(udp_con, server_filter_decides_about_new_peers) {
    uint16_t port = free_udp_port();
    receiver r;
    ASSERT_TRUE(udp_con_listen(r.con.get(), port));
    const com_ops& ops = r.con->ops;

    // Sends before any peer is known go nowhere.
    com_ops_tx_update(ops);
    com_ops_send(ops, "x", 1);

    plain_socket a(AF_INET), b(AF_INET6);
    a.send_to(loopback(AF_INET, port), rtp_datagram(1));
    ASSERT_TRUE(wait_for([&] { return r.got.count() == 1; }));
    EXPECT_EQ(r.filter_calls.load(), 1);
    a.send_to(loopback(AF_INET, port), rtp_datagram(2)); // the known peer: no filter
    ASSERT_TRUE(wait_for([&] { return r.got.count() == 2; }));
    EXPECT_EQ(r.filter_calls.load(), 1);

    // The sending side answers the accepted peer through the IPv4 socket.
    com_ops_tx_update(ops);
    com_ops_send(ops, "to a", 4);
    tdu_saddr from;
    EXPECT_EQ(a.receive(&from), (bytes{'t', 'o', ' ', 'a'}));
    // The answer must leave from the listening port, the one a sent to.
    EXPECT_EQ(tdu_saddr_port(&from), port);

    // A second address is refused: dropped.
    r.accept = false;
    tdu_log_capture_start();
    b.send_to(loopback(AF_INET6, port), rtp_datagram(3));
    ASSERT_TRUE(wait_for([&] { return r.filter_calls.load() == 2; }));
    drain(udp_con_rx_queue());
    fflush(stdout);
    std::string out = tdu_log_capture_take();
    // The refused attempt is still logged, with the IPv6 address and port joined by a plain colon,
    // without brackets.
    EXPECT_NE(out.find("udp_connector: connection from ::1:" + std::to_string(b.port)), std::string::npos)
        << out;
    EXPECT_EQ(r.got.count(), 2u);

    // Accepted: delivered, and later sends go to it through the IPv6 socket.
    r.accept = true;
    b.send_to(loopback(AF_INET6, port), rtp_datagram(4));
    ASSERT_TRUE(wait_for([&] { return r.got.count() == 3; }));
    EXPECT_EQ(r.got.payloads[2], (bytes{4}));
    com_ops_tx_update(ops);
    // The two pieces must arrive as the single datagram "to b". The casts are needed because
    // iov_base is not const.
    struct iovec iov[2] = {{const_cast<char*>("to "), 3}, {const_cast<char*>("b"), 1}};
    com_ops_send_iov(ops, iov, 2);
    EXPECT_EQ(b.receive(&from), (bytes{'t', 'o', ' ', 'b'}));
    EXPECT_EQ(tdu_saddr_port(&from), port);
    // The old peer is no longer delivered without the filter.
    r.accept = false;
    a.send_to(loopback(AF_INET, port), rtp_datagram(5));
    ASSERT_TRUE(wait_for([&] { return r.filter_calls.load() == 4; }));
    drain(udp_con_rx_queue());
    EXPECT_EQ(r.got.count(), 3u);
}

TEST(udp_con, client_hears_only_its_server) {
    plain_socket server(AF_INET), stranger(AF_INET);
    receiver r;
    tdu_saddr server_addr = loopback(AF_INET, server.port);
    ASSERT_EQ(udp_con_connect(r.con.get(), &server_addr), 0);
    com_ops_tx_update(r.con->ops);
    // The client's port is not known to the test, so the client speaks first and the server learns
    // the address from the datagram it receives.
    com_ops_send(r.con->ops, "hi", 2);
    tdu_saddr client_addr;
    ASSERT_EQ(server.receive(&client_addr), (bytes{'h', 'i'}));

    tdu_log_capture_start();
    // The stranger sends first, so its datagram would normally show up before the server's.
    // Waiting for one or more, not exactly one, lets the checks below report a stranger that got
    // through.
    stranger.send_to(client_addr, rtp_datagram(1));
    server.send_to(client_addr, rtp_datagram(2));
    ASSERT_TRUE(wait_for([&] { return r.got.count() >= 1; }));
    drain(udp_con_rx_queue());
    fflush(stdout);
    std::string out = tdu_log_capture_take();
    EXPECT_EQ(r.got.count(), 1u);
    EXPECT_EQ(r.got.payloads[0], (bytes{2}));
    EXPECT_EQ(out.find("connection from"), std::string::npos);
    EXPECT_EQ(r.filter_calls.load(), 0);
}

TEST(udp_con, closing_calls_back_once_after_both_sources) {
    uint16_t port = free_udp_port();
    receiver r;
    ASSERT_TRUE(udp_con_listen(r.con.get(), port));
    // Both sources must exist, otherwise the single callback would prove nothing about waiting for
    // the second one.
    ASSERT_NE(r.con->rx_source4, nullptr);
    // Saved because closing sets both fields to -1; fcntl then shows that the descriptors
    // themselves are closed too.
    int s6 = r.con->sock, s4 = r.con->sock4;
    r.close_now(); // checks the single call
    EXPECT_EQ(r.con->sock, -1);
    EXPECT_EQ(r.con->sock4, -1);
    EXPECT_EQ(fcntl(s6, F_GETFD), -1);
    EXPECT_EQ(fcntl(s4, F_GETFD), -1);
    EXPECT_EQ(r.con->ref_count.load(), 1); // the reception's own reference is gone
}

TEST(udp_con, timers_and_work_run_on_the_receiving_queue) {
    receiver r;
    std::atomic<int> ticks{0};
    std::atomic<bool> on_rx{true};
    c3_ref<dispatch_source> t = udp_con_timer_create(
        r.con.get(), 1000 * NSEC_PER_MSEC, 0, [](void* ctx) { (*static_cast<std::atomic<int>*>(ctx))++; },
        &ticks);
    ASSERT_TRUE(wait_for([&] { return ticks.load() >= 1; })); // the first tick is immediate
    dispatch_source_cancel(t.get());
    // detach hands the reference over to the release call, so t does not drop it a second time.
    udp_con_timer_release(r.con.get(), t.detach());

    std::atomic<bool> ran{false};
    struct ctx_t {
        std::atomic<bool>* ran;
        std::atomic<bool>* on_rx;
    } ctx{&ran, &on_rx};
    // The work stores on_rx before ran. Once ran is seen as true, on_rx holds the answer and ctx,
    // which lives on this stack, is no longer used.
    udp_con_dispatch(
        r.con.get(),
        [](void* c) {
            auto* x = static_cast<ctx_t*>(c);
            *x->on_rx = dispatch_queue_is_current(udp_con_rx_queue());
            *x->ran = true;
        },
        &ctx);
    ASSERT_TRUE(wait_for([&] { return ran.load(); }));
    EXPECT_TRUE(on_rx.load());
}

// A receive queue asked for after its own stop, while the runtime is still
// stopping, would start again and outlive the stop with its thread: that use
// stops the program and names the queue. Here the stop of a service below
// "rx_queue" asks for it, as a server's last close step running late would.
void stop_with_a_late_rx_queue_user() {
    // Static because the runtime gets its address and calls the stop function later, from
    // tdu_runtime_stop.
    static tdu_runtime_service late = {"late rx_queue user", TDU_RUNTIME_RANK_PEER + 5, nullptr, [] {
                                           udp_con_rx_queue();
                                           return true;
                                       }};
    tdu_runtime_register(&late);
    // Starts the queue beforehand, so that the request made during the stop is a second start.
    udp_con_rx_queue();
    tdu_runtime_stop();
}

TEST(udp_con_death, rx_queue_is_not_started_again_while_the_runtime_stops) {
    // The threadsafe style runs the statement in a freshly executed process, which matters here
    // because earlier tests have already started queue threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(stop_with_a_late_rx_queue_user(), "rx_queue started while the process runtime stops");
}
