// A scripted controller for the server tests, built on the peer transport
// alone (channel, demultiplexer, connector, sender, real-time values), and a
// delegate record that writes every call down as one line.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_saddr.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/server/svr.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace server_test {

using transport_test::bytes;

// Where a test server starts its port search: a random port between 2000
// and 8999, so that tests running at the same time seldom meet (the search
// moves on past a port in use) and never touch 1977 and the ports after it.
inline int32_t test_first_port() {
    static std::mt19937 rng(static_cast<uint32_t>(getpid()) * 2654435761u ^
                            static_cast<uint32_t>(tdu_mtime_us()));
    return 2000 + static_cast<int32_t>(rng() % 7000);
}

// Runs the main queue until done() holds; the limit only keeps a broken
// test from hanging.
inline bool wait_main(const std::function<bool()>& done, int seconds = 30) {
    dispatch_main_init();
    return dispatch_main_run_until(done, seconds * NSEC_PER_SEC);
}

// Lets the main queue, "rx_queue" and the main queue again run what is
// queued now, so that a command already received has had its effects.
inline void settle() {
    transport_test::drain(udp_con_rx_queue());
    dispatch_main_init();
    bool posted = false;
    dispatch_async(dispatch_get_main_queue(), [&posted] { posted = true; });
    dispatch_main_run_until([&] { return posted; }, 30 * NSEC_PER_SEC);
}

// Runs the queues until every server has finished its stop. A server's stop
// ends on "rx_queue" once its sockets and its pump have closed, some time
// after its owner has gone: a test that ends before that leaves the last step
// to the program's end, where it would start the receive queue again.
inline bool settle_until_servers_stopped(int64_t limit_ns = 20 * NSEC_PER_SEC) {
    int64_t end = tdu_mtime_us() + limit_ns / 1000;
    for (;;) {
        settle();
        if (c3_obj_live_count(&svr_class) == 0) return true;
        if (tdu_mtime_us() > end) return false;
        tdu_sleep_ms(1);
    }
}

inline std::string str(const bytes& b) {
    return std::string(b.begin(), b.end());
}

inline bytes le32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

struct received_cmd {
    int32_t id;
    bytes payload;
};

// A controller: connects to a port on loopback and exchanges commands.
struct test_controller {
    c3_ref<_ppcp> ppcp = ppcp_create();
    _rtph rtph{};
    c3_ref<_UDP_CONNECTOR> con;
    c3_ref<rtv> values;
    _rtp_sender sdr{};
    ptz_rtv last_rtv{0, 0, 0, 0};
    std::mutex lock;
    std::vector<received_cmd> received; // every command in order ("rx_queue" appends)
    bool pump = false;
    bool stopped = false;

    test_controller() {
        rtph_init(&rtph);
        rtph_set_ext_handler(&rtph, on_ext, this);
        for (int32_t id = 1; id < 256; id++)
            ppcp_set_handler(ppcp.get(), id, on_cmd, this);
        con = udp_con_create(&rtph);
        values = rtv_create(ppcp.get());
        rtv_set_queue(values.get(), udp_con_rx_queue());
        rtv_set_mode(values.get(), RTV_MODE_ALL);
        rtp_sdr_init(&sdr, ppcp.get(), values.get(), con.get());
    }
    ~test_controller() {
        stop();
        rtp_sdr_deinit(&sdr);
        rtph_deinit(&rtph);
    }

    static void on_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t) {
        auto* me = static_cast<test_controller*>(ctx);
        transport_test::parse_peer_ext(profile, ext, len, me->ppcp.get(), &me->last_rtv,
                                       [](const ptz_rtv&) {});
    }
    static void on_cmd(void* ctx, int32_t id, const uint8_t* payload, int32_t length) {
        auto* me = static_cast<test_controller*>(ctx);
        std::lock_guard<std::mutex> g(me->lock);
        me->received.push_back({id, bytes(payload, payload + length)});
    }

    // From local_port (0: a port the system picks when the first datagram
    // leaves), as a controller restarted on a fixed port would.
    void connect(uint16_t port, const char* host = "127.0.0.1", uint16_t local_port = 0) {
        tdu_saddr to;
        ASSERT_EQ(tdu_saddr_init_by_name(&to, host, port, 0), 0);
        // As a controller does when it connects: the server's first command
        // starts the numbering, whatever its number.
        dispatch_sync(udp_con_rx_queue(), [this] { ppcp_reset(ppcp.get()); });
        ASSERT_EQ(udp_con_connect(con.get(), &to), 0);
        if (local_port) {
            tdu_saddr from;
            ASSERT_EQ(tdu_saddr_init_by_name(&from, host, local_port, 0), 0);
            ASSERT_EQ(bind(con->sock, &from.sa, tdu_saddr_len(&from)), 0)
                << "port " << local_port << ": " << strerror(errno);
        }
        pump_on();
    }
    // The local port the controller sends from (0 before its first datagram).
    uint16_t local_port() {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(con->sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
        return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    void pump_on() {
        if (pump) return;
        pump = true;
        rtp_sdr_pump_enable(&sdr);
    }
    // Stops sending (and so acknowledging) until pump_on.
    void pump_off() {
        if (!pump) return;
        pump = false;
        bool done = false;
        rtp_sdr_pump_disable(
            &sdr, [](void* c) { *static_cast<bool*>(c) = true; }, &done);
        transport_test::drain(sdr.queue);
        EXPECT_TRUE(done);
    }
    void stop() {
        if (stopped) return;
        stopped = true;
        std::atomic<int> done{0};
        auto count = [](void* ctx) { (*static_cast<std::atomic<int>*>(ctx))++; };
        if (con->client_mode || con->server_mode)
            udp_con_close(con.get(), count, &done);
        else
            done++;
        rtp_sdr_pump_disable(&sdr, count, &done);
        EXPECT_TRUE(transport_test::wait_for([&] { return done.load() == 2; }));
        dispatch_sync(udp_con_rx_queue(), [this] { ppcp_reset(ppcp.get()); });
    }

    void send(int32_t id, const bytes& payload) {
        // Waits for room when earlier commands are not acknowledged yet.
        int32_t need = static_cast<int32_t>(payload.size()) + 8;
        ASSERT_TRUE(wait_main([&] { return ppcp_put_room(ppcp.get()) >= need; }));
        ASSERT_EQ(ppcp_put_cmd(ppcp.get(), id, payload.data(), static_cast<int32_t>(payload.size()), nullptr,
                               nullptr),
                  0);
        if (pump) rtp_sdr_kick(&sdr);
    }
    void send(int32_t id, const std::string& text = "") { send(id, bytes(text.begin(), text.end())); }
    void send_rtv(const ptz_rtv& v) {
        if (rtv_update(values.get(), &v)) rtp_sdr_kick(&sdr);
    }
    // One datagram as is, through the connector.
    void send_raw(const bytes& datagram) {
        com_ops_tx_update(con->ops);
        com_ops_send(con->ops, datagram.data(), static_cast<int32_t>(datagram.size()));
    }

    std::vector<received_cmd> all() {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }
    size_t count(int32_t id) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& c : received)
            n += c.id == id;
        return n;
    }
    // The payload of the n-th command `id` received (0 = first), waiting for it.
    std::optional<std::string> wait_cmd(int32_t id, size_t n = 0) {
        std::optional<std::string> out;
        wait_main([&] {
            std::lock_guard<std::mutex> g(lock);
            size_t k = 0;
            for (const auto& c : received) {
                if (c.id != id) continue;
                if (k++ == n) {
                    out = str(c.payload);
                    return true;
                }
            }
            return false;
        });
        return out;
    }
    // Waits until every command queued so far has been acknowledged.
    bool wait_acked() {
        return wait_main([this] { return ppcp->ack_seq.load() == (ppcp->tx_seq.load() & 0xFF); });
    }
    void hello(int32_t major, int32_t minor) {
        send(PPCP_CMD_HELLO, "maj=" + std::to_string(major) + ";min=" + std::to_string(minor));
    }
};

// One line per delegate call, and whether it came on "rx_queue".
struct call_log {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<bool> on_rx;

    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
        on_rx.push_back(dispatch_queue_is_current(udp_con_rx_queue()));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        on_rx.clear();
        return std::exchange(lines, {});
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    bool wait(const std::string& line, int seconds = 30) {
        return wait_main([&] { return has(line); }, seconds);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return lines.size();
    }
};

inline std::string fmt_float(float v) {
    if (std::isnan(v)) return "nan";
    char buf[32];
    snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

inline std::string fmt_schedule(const stream_control* e, int32_t count) {
    std::string s = "stream_control " + std::to_string(count);
    for (int32_t i = 0; i < count; i++)
        s += " " + std::to_string(e[i].delay) + "/" + std::to_string(e[i].reserved) + "/" +
             std::to_string(e[i].value) + "/" + std::to_string(e[i].rate);
    return s;
}

// A delegate record over a call_log.
inline _svr_delegate logging_delegate(call_log* log, dispatch_queue* queue = nullptr) {
    _svr_delegate d{};
    d.context = log;
    d.queue = queue;
    auto L = [](void* c) { return static_cast<call_log*>(c); };
    (void)L;
    d.peer_says_hello = [](void* c) { static_cast<call_log*>(c)->add("hello"); };
    d.peer_says_bye = [](void* c, int32_t r) { static_cast<call_log*>(c)->add("bye " + std::to_string(r)); };
    d.live_on = [](void* c) { static_cast<call_log*>(c)->add("live_on"); };
    d.live_off = [](void* c) { static_cast<call_log*>(c)->add("live_off"); };
    d.live_prev = [](void* c) { static_cast<call_log*>(c)->add("live_prev"); };
    d.start_rec = [](void* c, const char* n, const char* m, const char* g, const rec_conf* conf) {
        char text[256];
        rec_conf_encode(conf, text, sizeof text);
        static_cast<call_log*>(c)->add(std::string("start_rec ") + (n ? n : "(null)") + "|" +
                                       (m ? m : "(null)") + "|" + (g ? g : "(null)") + "|" + text);
    };
    d.stop_rec = [](void* c) { static_cast<call_log*>(c)->add("stop_rec"); };
    d.angle = [](void* c, int32_t a) { static_cast<call_log*>(c)->add("angle " + std::to_string(a)); };
    d.name = [](void* c, const char* n) { static_cast<call_log*>(c)->add(std::string("name ") + n); };
    d.stream_req = [](void* c, _peer_stream_req_params* p, _rtp_sender* s) {
        static_cast<call_log*>(c)->add("stream_req " + std::to_string(p->quality_mode) + " " +
                                       std::to_string(p->max_width) + " " + std::to_string(p->max_height) +
                                       " " + std::to_string(p->downscale) + " " + std::to_string(p->codec) +
                                       (s ? " sender" : " none"));
    };
    d.stream_stop = [](void* c) { static_cast<call_log*>(c)->add("stream_stop"); };
    d.stream_control = [](void* c, stream_control* e, int32_t n) {
        static_cast<call_log*>(c)->add(fmt_schedule(e, n));
    };
    d.passive_xfer_progress = [](void* c, float p) {
        static_cast<call_log*>(c)->add("xfer " + fmt_float(p));
    };
    d.cc_cmd = [](void* c, const cc_cmd* cmd) {
        char text[512];
        cc_n2_cmd_encode(cmd, text, sizeof text);
        static_cast<call_log*>(c)->add(std::string("cc_cmd ") + text);
    };
    d.ac_cmd = [](void* c, const ac_cmd* cmd) {
        static_cast<call_log*>(c)->add("ac_cmd " + fmt_float(cmd->igain) + " " + std::to_string(cmd->seq));
    };
    d.ptz_rtv = [](void* c, const ptz_rtv* v) {
        static_cast<call_log*>(c)->add("ptz_rtv " + fmt_float(v->pan_speed) + " " + fmt_float(v->tilt_speed) +
                                       " " + fmt_float(v->zoom_rate) + " " + fmt_float(v->zoom));
    };
    d.conf_switch = [](void* c, src_conf* conf) {
        char text[256];
        src_conf_encode(conf, text, sizeof text);
        static_cast<call_log*>(c)->add(std::string("conf_switch ") + text);
    };
    d.remove_req = [](void* c, const char* mid, int32_t lite, int32_t sig) {
        static_cast<call_log*>(c)->add(std::string("remove_req ") + mid + " " + std::to_string(lite) + " " +
                                       std::to_string(sig));
    };
    return d;
}

// Stops a started server and waits until the steps that still hold it have
// finished, so that its delegate record may go away.
inline void stop_server(_svr* svr) {
    bool stopped = false;
    svr_stop(
        svr, [](void* c) { *static_cast<bool*>(c) = true; }, &stopped);
    EXPECT_TRUE(wait_main([&] { return stopped; }));
    EXPECT_TRUE(wait_main([&] { return c3_is_uniquely_referenced(svr); }));
}

// A started server over a logging delegate and its stop.
struct server_fixture {
    call_log log;
    _svr_delegate del;
    c3_ref<_svr> svr;
    uint16_t port = 0;

    explicit server_fixture(dispatch_queue* queue = nullptr, int32_t first_port = test_first_port())
        : del(logging_delegate(&log, queue)) {
        dispatch_main_init();
        svr = svr_create(&del);
        port = static_cast<uint16_t>(svr_start(svr.get(), first_port));
    }
    ~server_fixture() { stop_server(svr.get()); }
    // HELLO 1.minor, then WELCOME: a connected controller.
    void admit(test_controller& ctl, int32_t minor = 9) {
        ctl.hello(1, minor);
        ASSERT_TRUE(log.wait("hello"));
        svr_welcome(svr.get());
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_WELCOME));
        ASSERT_TRUE(wait_main([&] { return svr->state.load() == PEER_STATE_CONNECTED; }));
        log.take();
    }
};

// A server and a controller connected to its port.
struct session : server_fixture {
    test_controller ctl;
    explicit session(dispatch_queue* queue = nullptr) : server_fixture(queue) { ctl.connect(port); }
};

// Lets the server take the controller's commands sent so far while the main
// queue stands still: what they post to it is queued, not run.
inline void hold_main_until_handled(test_controller& ctl) {
    ASSERT_TRUE(transport_test::wait_for(
        [&] { return ctl.ppcp->ack_seq.load() == (ctl.ppcp->tx_seq.load() & 0xFF); }));
    transport_test::drain(udp_con_rx_queue());
}

// Sends a command and waits until the server has handled it, without
// running the main queue: the owner's calls it made stay queued there.
inline void send_while_main_waits(test_controller& ctl, int32_t id, const std::string& text) {
    ASSERT_EQ(
        ppcp_put_cmd(ctl.ppcp.get(), id, text.data(), static_cast<int32_t>(text.size()), nullptr, nullptr),
        0);
    rtp_sdr_kick(&ctl.sdr);
    hold_main_until_handled(ctl);
}

// The same from a given first port.
struct server_fixture_at : server_fixture {
    explicit server_fixture_at(int32_t first_port) : server_fixture(nullptr, first_port) {}
};

} // namespace server_test
