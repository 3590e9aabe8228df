// A controller that vanishes without BYE (crash, network loss) must not keep
// the source busy: when someone else knocks, the server probes the connected
// controller and, after the probe time without an answer, takes it as gone.
// Real controllers over loopback UDP; the server's clock is a manual clock,
// moved past the probe time by the test, and every wait is for an event.
#include "peer/server/svr.hpp"
#include "support/server_test_util.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

using namespace server_test;

namespace {

// A server whose owner acts as a source service does: it welcomes every
// HELLO and disconnects on BYE, on the main queue.
struct owner_log : call_log {
    _svr* svr = nullptr;
    static owner_log* of(void* c) { return static_cast<owner_log*>(static_cast<call_log*>(c)); }
};

struct owning_server {
    tdu_manual_clock clock;
    owner_log log;
    _svr_delegate del;
    c3_ref<_svr> svr;
    uint16_t port = 0;

    owning_server() : del(logging_delegate(&log, dispatch_get_main_queue())) {
        dispatch_main_init();
        del.peer_says_hello = [](void* c) {
            owner_log* me = owner_log::of(c);
            me->add("hello " + std::string(me->svr->controller_address));
            svr_welcome(me->svr);
        };
        del.peer_says_bye = [](void* c, int32_t reason) {
            owner_log* me = owner_log::of(c);
            me->add("bye " + std::to_string(reason));
            svr_disconnect(me->svr);
        };
        svr = svr_create(&del, nullptr, &clock);
        log.svr = svr.get();
        port = static_cast<uint16_t>(svr_start(svr.get(), test_first_port()));
    }
    ~owning_server() { stop_server(svr.get()); }
    // The controller says HELLO, is welcomed and gets the source's NAME.
    void admit(test_controller& ctl) {
        ctl.hello(1, 9);
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_WELCOME));
        svr_send_name(svr.get(), "studio", "Front", nullptr, false);
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_NAME));
        ASSERT_TRUE(ctl.wait_acked());
    }
};

// The server, a first controller connected to it and a newcomer.
struct scene {
    owning_server f;
    test_controller a;
    test_controller b;
    scene() { a.connect(f.port); }
    // The newcomer's HELLO, repeated by its pump until the server takes it.
    void knock(const char* host = "::1") {
        b.connect(f.port, host);
        b.hello(1, 9);
    }
    // Whether the server has a probe out (its state lives on "rx_queue").
    bool probing() {
        bool out = false;
        dispatch_sync(udp_con_rx_queue(), [&] { out = f.svr->probing; });
        return out;
    }
    // Waits until a probe is out, then moves the clock past the probe time.
    void probe_time_passes() {
        ASSERT_TRUE(wait_main([&] { return probing(); }));
        tdu_manual_clock_advance(&f.clock, SVR_PROBE_TIME_US * NSEC_PER_USEC);
    }
    // Waits until the n-th probe reached a and a answered it.
    void answered(int32_t id, size_t n) {
        ASSERT_TRUE(a.wait_cmd(id, n));
        ASSERT_TRUE(a.wait_acked());
        ASSERT_TRUE(wait_main([&] { return !probing(); }));
    }
};

struct newcomer_case {
    const char* name;
    const char* host; // the newcomer's address; the first controller is on 127.0.0.1
};

TEST(svr_liveness, a_silent_controller_is_taken_as_gone_and_the_newcomer_welcomed) {
    const newcomer_case cases[] = {
        {"another host", "::1"},
        {"the same host on another port (a restarted controller)", "127.0.0.1"},
    };
    for (const newcomer_case& c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.f.admit(s.a);
        const std::string a_line = s.f.log.snapshot().at(0);
        s.a.stop(); // gone without BYE: nothing more is sent or acknowledged
        s.knock(c.host);
        s.probe_time_passes();
        auto welcome = s.b.wait_cmd(PPCP_CMD_WELCOME);
        ASSERT_TRUE(welcome);
        EXPECT_EQ(*welcome, "maj=1;min=9");
        // The owner saw the same disconnect as for a BYE, then the newcomer.
        std::vector<std::string> lines = s.f.log.snapshot();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], a_line);
        EXPECT_EQ(lines[1], "bye 0");
        EXPECT_EQ(lines[2].rfind("hello ", 0), 0u);
        EXPECT_EQ(s.f.svr->state.load(), PEER_STATE_CONNECTED);
        // The newcomer is served: its commands reach the owner.
        s.b.send(PPCP_CMD_STREAM_STOP);
        EXPECT_TRUE(s.f.log.wait("stream_stop"));
    }
}

TEST(svr_liveness, a_controller_that_acknowledges_keeps_its_source_while_others_knock) {
    scene s;
    s.f.admit(s.a);
    s.knock();
    // Each probe (the NAME again) is answered; the next one comes once the
    // probe time has passed since, while b keeps knocking.
    for (size_t n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        s.answered(PPCP_CMD_NAME, n);
        EXPECT_EQ(*s.a.wait_cmd(PPCP_CMD_NAME, n), "hname=studio;sname=Front");
        tdu_manual_clock_advance(&s.f.clock, SVR_PROBE_TIME_US * NSEC_PER_USEC);
    }
    settle();
    EXPECT_EQ(s.f.log.snapshot().size(), 1u) << "no BYE, no second HELLO";
    EXPECT_TRUE(s.b.all().empty());
    EXPECT_EQ(s.f.svr->state.load(), PEER_STATE_CONNECTED);
    s.a.send(PPCP_CMD_LIVE_ON);
    EXPECT_TRUE(s.f.log.wait("live_on"));
}

TEST(svr_liveness, a_silent_controller_without_a_name_is_probed_with_rtv_flush) {
    scene s;
    s.a.hello(1, 9);
    ASSERT_TRUE(s.a.wait_cmd(PPCP_CMD_WELCOME));
    s.knock();
    // a still answers: the flush is acknowledged and a keeps the source.
    s.answered(PPCP_CMD_RTV_FLUSH, 0);
    s.a.stop();
    tdu_manual_clock_advance(&s.f.clock, SVR_PROBE_TIME_US * NSEC_PER_USEC); // the next knock probes again
    s.probe_time_passes();
    ASSERT_TRUE(s.b.wait_cmd(PPCP_CMD_WELCOME));
    std::vector<std::string> lines = s.f.log.snapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "bye 0");
}

} // namespace
