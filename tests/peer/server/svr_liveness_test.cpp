// A controller that vanishes without BYE (crash, network loss) must not keep
// the source busy: when someone else knocks, the server probes the connected
// controller and, after the probe time without an answer, takes it as gone.
// Real controllers over loopback UDP; the probe time is shortened, and every
// wait is for an event.
#include "peer/server/svr.hpp"
#include "server_test_util.hpp"

#include <gtest/gtest.h>

using namespace server_test;

namespace {

constexpr int64_t PROBE_TIME_US = 600 * 1000;

// A server whose owner acts as a source service does: it welcomes every
// HELLO and disconnects on BYE, on the main queue.
struct owner_log : call_log {
    _svr* svr = nullptr;
    static owner_log* of(void* c) { return static_cast<owner_log*>(static_cast<call_log*>(c)); }
};

struct owning_server {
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
        svr = svr_create(&del);
        log.svr = svr.get();
        svr_set_probe_time(svr.get(), PROBE_TIME_US);
        port = static_cast<uint16_t>(svr_start(svr.get(), test_first_port()));
    }
    ~owning_server() {
        bool stopped = false;
        svr_stop(
            svr.get(), [](void* c) { *static_cast<bool*>(c) = true; }, &stopped);
        EXPECT_TRUE(wait_main([&] { return stopped; }));
        EXPECT_TRUE(wait_main([&] { return c3_is_uniquely_referenced(svr.get()); }));
    }
    // The controller says HELLO, is welcomed and gets the source's NAME.
    void admit(test_controller& ctl) {
        ctl.hello(1, 9);
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_WELCOME));
        svr_send_name(svr.get(), "studio", "Front", nullptr, false);
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_NAME));
        ASSERT_TRUE(ctl.wait_acked());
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
        owning_server f;
        test_controller a;
        a.connect(f.port);
        f.admit(a);
        const std::string a_line = f.log.snapshot().at(0);
        a.stop(); // gone without BYE: nothing more is sent or acknowledged

        test_controller b;
        b.connect(f.port, c.host);
        b.hello(1, 9); // repeated by b's pump until the server takes it
        auto welcome = b.wait_cmd(PPCP_CMD_WELCOME);
        ASSERT_TRUE(welcome);
        EXPECT_EQ(*welcome, "maj=1;min=9");
        // The owner saw the same disconnect as for a BYE, then the newcomer.
        std::vector<std::string> lines = f.log.snapshot();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], a_line);
        EXPECT_EQ(lines[1], "bye 0");
        EXPECT_EQ(lines[2].rfind("hello ", 0), 0u);
        EXPECT_EQ(f.svr->state.load(), PEER_STATE_CONNECTED);
        // The newcomer is served: its commands reach the owner.
        b.send(PPCP_CMD_STREAM_STOP);
        EXPECT_TRUE(f.log.wait("stream_stop"));
    }
}

TEST(svr_liveness, a_controller_that_acknowledges_keeps_its_source_while_others_knock) {
    owning_server f;
    test_controller a;
    a.connect(f.port);
    f.admit(a);
    test_controller b;
    b.connect(f.port, "::1");
    b.hello(1, 9);
    // Two probes (the NAME again, each acknowledged by a), each at least one
    // probe time after the answer to the one before: b knocked all along.
    ASSERT_TRUE(wait_main([&] { return a.count(PPCP_CMD_NAME) >= 3; }));
    EXPECT_EQ(*a.wait_cmd(PPCP_CMD_NAME, 2), "hname=studio;sname=Front");
    ASSERT_TRUE(a.wait_acked());
    settle();
    EXPECT_EQ(f.log.snapshot().size(), 1u) << "no BYE, no second HELLO";
    EXPECT_TRUE(b.all().empty());
    EXPECT_EQ(f.svr->state.load(), PEER_STATE_CONNECTED);
    a.send(PPCP_CMD_LIVE_ON);
    EXPECT_TRUE(f.log.wait("live_on"));
}

TEST(svr_liveness, a_silent_controller_without_a_name_is_probed_with_rtv_flush) {
    owning_server f;
    test_controller a;
    a.connect(f.port);
    a.hello(1, 9);
    ASSERT_TRUE(a.wait_cmd(PPCP_CMD_WELCOME));
    test_controller b;
    b.connect(f.port, "::1");
    b.hello(1, 9);
    // a still answers: the flush is acknowledged and a keeps the source.
    ASSERT_TRUE(a.wait_cmd(PPCP_CMD_RTV_FLUSH));
    ASSERT_TRUE(a.wait_acked());
    a.stop();
    ASSERT_TRUE(b.wait_cmd(PPCP_CMD_WELCOME));
    std::vector<std::string> lines = f.log.snapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "bye 0");
}

} // namespace
