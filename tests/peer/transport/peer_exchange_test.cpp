// Two peers in one process over loopback: a listening side and a connecting
// side, each with its command channel, demultiplexer, connector and sender,
// as the peer objects put them together.
#include "foundation/tdu_saddr.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "peer/transport/rtph.hpp"
#include "peer/transport/rtv.hpp"
#include "peer/transport/udp_con.hpp"
#include "support/shell_quote.hpp"
#include "support/transport_test_util.hpp"
#include "support/tshark_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace transport_test;

namespace {

// Stands between a sender and its connector and drops every Nth datagram.
struct dropping_connector : _CONNECTOR {
    c3_ref<_CONNECTOR> real;
    int every;
    std::atomic<int> n{0};
    std::atomic<int> dropped{0};

    dropping_connector(_CONNECTOR* c, int drop_every)
        : real(c3_ref<_CONNECTOR>::retain(c)), every(drop_every) {
        ops.send = [](void* ctx, const void* data, int32_t length) {
            auto* me = static_cast<dropping_connector*>(ctx);
            if (me->drop()) return;
            com_ops_send(me->real->ops, data, length);
        };
        ops.send_ctx = this;
        ops.send_iov = [](void* ctx, const struct iovec* iov, int32_t count) {
            auto* me = static_cast<dropping_connector*>(ctx);
            if (me->drop()) return;
            com_ops_send_iov(me->real->ops, iov, count);
        };
        ops.send_iov_ctx = this;
        ops.tx_update = [](void* ctx) {
            com_ops_tx_update(static_cast<dropping_connector*>(ctx)->real->ops);
        };
        ops.tx_update_ctx = this;
    }
    bool drop() {
        if (every <= 0 || ++n % every != 0) return false;
        dropped++;
        return true;
    }
};

struct test_peer {
    c3_ref<_ppcp> ppcp = ppcp_create();
    _rtph rtph;
    c3_ref<_UDP_CONNECTOR> con;
    c3_ref<dropping_connector> link;
    c3_ref<rtv> values;
    _rtp_sender sdr;
    // On "rx_queue", after the commands of a received extension were handled.
    std::function<void()> after_rx;
    // Real-time values as a listening side passes them on ("rx_queue").
    ptz_rtv last_rtv{0, 0, 0, 0};
    std::mutex lock;
    std::vector<ptz_rtv> rtv_changes;
    bool stopped = false;

    test_peer(int drop_every, bool with_rtv) {
        rtph_init(&rtph);
        rtph_set_ext_handler(&rtph, on_ext, this);
        con = udp_con_create(&rtph);
        link = c3_ref<dropping_connector>::adopt(new dropping_connector(con.get(), drop_every));
        if (with_rtv) {
            values = rtv_create(ppcp.get());
            rtv_set_queue(values.get(), udp_con_rx_queue());
            rtv_set_mode(values.get(), RTV_MODE_ALL);
        }
        rtp_sdr_init(&sdr, ppcp.get(), values.get(), link.get());
    }

    // The header-extension parser of a peer: the words it carries, the
    // real-time block, then the commands.
    static void on_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t) {
        auto* me = static_cast<test_peer*>(ctx);
        parse_peer_ext(profile, ext, len, me->ppcp.get(), &me->last_rtv, [me](const ptz_rtv& changed) {
            std::lock_guard<std::mutex> g(me->lock);
            me->rtv_changes.push_back(changed);
        });
        if (me->after_rx) me->after_rx();
    }

    void listen(uint16_t port) {
        udp_con_set_peer_filter(
            con.get(), [](const tdu_saddr*, void*) { return true; }, nullptr);
        ASSERT_TRUE(udp_con_listen(con.get(), port));
        rtp_sdr_pump_enable(&sdr);
    }
    void connect(uint16_t port) {
        tdu_saddr to;
        tdu_saddr_init_by_name(&to, "127.0.0.1", port, 0);
        ASSERT_EQ(udp_con_connect(con.get(), &to), 0);
        rtp_sdr_pump_enable(&sdr);
    }
    void stop() {
        if (stopped) return;
        stopped = true;
        std::atomic<int> done{0};
        auto count = [](void* ctx) { (*static_cast<std::atomic<int>*>(ctx))++; };
        if (con->server_mode || con->client_mode)
            udp_con_close(con.get(), count, &done);
        else
            done++;
        rtp_sdr_pump_disable(&sdr, count, &done);
        EXPECT_TRUE(wait_for([&] { return done.load() == 2; }));
        dispatch_sync(udp_con_rx_queue(), [this] { ppcp_reset(ppcp.get()); });
        drain(udp_con_rx_queue()); // flush commands queued by the reset
    }
    ~test_peer() {
        stop();
        rtp_sdr_deinit(&sdr);
        rtph_deinit(&rtph);
    }
};

// The commands of the exchange: NAME with a running number as payload.
struct command_stream {
    int32_t total;
    std::atomic<int32_t> next{0};     // "rx_queue"
    std::atomic<int32_t> acked{0};    // "rx_queue"
    std::atomic<int32_t> received{0}; // "rx_queue"
    std::atomic<int32_t> out_of_order{0};
    std::atomic<int32_t> failed_acks{0};

    static void on_ack(void* ctx, int32_t result) {
        auto* me = static_cast<command_stream*>(ctx);
        if (result == 1)
            me->acked++;
        else
            me->failed_acks++;
    }
    static void on_cmd(void* ctx, int32_t, const uint8_t* payload, int32_t length) {
        auto* me = static_cast<command_stream*>(ctx);
        int32_t value = -1;
        std::from_chars(reinterpret_cast<const char*>(payload),
                        reinterpret_cast<const char*>(payload) + length, value);
        if (value != me->received.load()) me->out_of_order++;
        me->received++;
    }
    // Queues as many commands as the channel takes now.
    void refill(_ppcp* p) {
        while (next < total && ppcp_put_room(p) >= 8) {
            char buf[12];
            auto r = std::to_chars(buf, buf + sizeof buf, next.load());
            ASSERT_EQ(ppcp_put_cmd(p, PPCP_CMD_NAME, buf, static_cast<int32_t>(r.ptr - buf), on_ack, this),
                      0);
            next++;
        }
    }
};

// Sets up the two sides and their exchange of `total` commands.
struct exchange {
    test_peer server;
    test_peer client;
    command_stream cmds;
    uint16_t port;

    exchange(int32_t total, int server_drop, int client_drop, uint16_t listen_port = 0)
        : server(server_drop, false), client(client_drop, true),
          port(listen_port ? listen_port : free_udp_port()) {
        cmds.total = total;
        ppcp_set_handler(server.ppcp.get(), PPCP_CMD_NAME, command_stream::on_cmd, &cmds);
        // Answer at once instead of at the next pump tick.
        server.after_rx = [this] { rtp_sdr_kick(&server.sdr); };
        client.after_rx = [this] {
            cmds.refill(client.ppcp.get());
            rtp_sdr_kick(&client.sdr);
        };
        server.listen(port);
        client.connect(port);
    }
    void start() {
        udp_con_dispatch(
            client.con.get(),
            [](void* ctx) {
                auto* me = static_cast<exchange*>(ctx);
                me->cmds.refill(me->client.ppcp.get());
                rtp_sdr_kick(&me->client.sdr);
            },
            this);
    }
    ~exchange() {
        client.stop();
        server.stop();
    }
};

} // namespace

TEST(peer_exchange, ten_thousand_commands_arrive_once_and_in_order_despite_drops) {
    exchange x(10000, 7, 10);
    x.start();
    ASSERT_TRUE(wait_for([&] { return x.cmds.acked.load() == x.cmds.total; }, 120 * NSEC_PER_SEC))
        << "acked " << x.cmds.acked.load() << ", received " << x.cmds.received.load();
    EXPECT_EQ(x.cmds.received.load(), x.cmds.total);
    EXPECT_EQ(x.cmds.out_of_order.load(), 0);
    EXPECT_EQ(x.cmds.failed_acks.load(), 0);
    EXPECT_GT(x.server.link->dropped.load(), 0);
    EXPECT_GT(x.client.link->dropped.load(), 0);
}

TEST(peer_exchange, real_time_values_reach_the_other_side_once_per_change) {
    exchange x(0, 0, 0);
    ptz_rtv v{0.5f, -0.25f, NAN, 1.5f};
    dispatch_sync(udp_con_rx_queue(), [&] {
        if (rtv_update(x.client.values.get(), &v)) rtp_sdr_kick(&x.client.sdr);
    });
    // The block is repeated until its flush is acknowledged, then the pump
    // goes back to its slow period.
    ASSERT_TRUE(wait_for([&] {
        bool idle = false;
        dispatch_sync(x.client.sdr.queue,
                      [&] { idle = !x.client.sdr.fast && x.client.values->current_mask == 0; });
        return idle && x.client.values->updated.load() == 0;
    }));
    std::lock_guard<std::mutex> g(x.server.lock);
    ASSERT_EQ(x.server.rtv_changes.size(), 1u);
    const ptz_rtv& c = x.server.rtv_changes[0];
    EXPECT_EQ(c.pan_speed, 0.5f);
    EXPECT_EQ(c.tilt_speed, -0.25f);
    EXPECT_EQ(c.zoom, 1.5f);
    EXPECT_TRUE(std::isnan(c.zoom_rate));
}

namespace {

// Runs a command line and returns what it printed on standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

// A capture of an exchange, dissected by tshark as RTP on the listening port.
TEST(peer_exchange, tshark_reads_the_packets_as_rtp_with_our_extension_profile) {
    if (run("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps/peer.txt)";
    temp_folder dir("mirevo-capture-");
    ASSERT_FALSE(dir.path.empty());
    std::string file = dir / "exchange.pcapng";
    uint16_t port = free_udp_port();

    // Capture the first 8 datagrams to or from the port.
    tshark_capture tshark({"-f", "udp port " + std::to_string(port), "-c", "8", "-w", file});
    const tshark_start started = tshark.wait_started();
    if (started == tshark_start::cannot_capture_here) GTEST_SKIP() << tshark.why;
    ASSERT_EQ(started, tshark_start::capturing) << tshark.why;

    {
        // Traffic until the capture has its datagrams: commands and changing
        // real-time values.
        exchange x(20, 0, 0, port);
        x.start();
        float zoom = 1.0f;
        bool ended = wait_for([&] {
            if (tshark.ended()) return true;
            ptz_rtv v{NAN, NAN, 0.5f, zoom += 0.5f};
            dispatch_sync(udp_con_rx_queue(), [&] {
                if (rtv_update(x.client.values.get(), &v)) rtp_sdr_kick(&x.client.sdr);
            });
            usleep(20000);
            return false;
        });
        ASSERT_TRUE(ended) << "the capture did not see 8 datagrams";
    }

    std::string fields =
        run("tshark -r " + shell_quote(file) + " -d udp.port==" + std::to_string(port) +
            ",rtp -T fields -E separator=, -e udp.srcport -e ip.dsfield -e rtp.version -e rtp.p_type "
            "-e rtp.ssrc -e rtp.ext.profile -e rtp.ext.len -e rtp.seq -e udp.length 2>/dev/null");
    std::istringstream lines(fields);
    std::string line;
    int packets = 0, with_block = 0, from_server = 0;
    std::map<std::string, int> next_seq; // by source port: each side counts from 0
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string col; std::getline(cols, col, ',');)
            f.push_back(col);
        ASSERT_EQ(f.size(), 9u);
        packets++;
        EXPECT_EQ(f[2], "2");          // RTP version 2
        EXPECT_EQ(f[3], "0");          // command-only packets
        EXPECT_EQ(f[4], "0x11223344"); // source identifier
        EXPECT_TRUE(f[5] == "0x9c50" || f[5] == "0x9c54") << f[5];
        if (f[5] == "0x9c54") with_block++;
        // Command-only packets end with their extension: 12 + 4 + 4 x length.
        EXPECT_EQ(std::stoi(f[8]) - 8, 16 + 4 * std::stoi(f[6]));
        EXPECT_EQ(std::stoi(f[7]), next_seq[f[0]]++);
        if (f[0] == std::to_string(port)) {
            from_server++;
            EXPECT_EQ(f[1], "0x80"); // the listening side marks its datagrams
        }
    }
    EXPECT_EQ(packets, 8);
    EXPECT_GT(with_block, 0);
    EXPECT_GT(from_server, 0);
}
