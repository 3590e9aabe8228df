// The server harness driven from outside: the port line, the answers a
// controller sees, one line per delegate call, and BYE 1 on SIGTERM.
#include "support/child_process.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace server_test;

namespace {

// Runs the built harness as a child process, so the tests see only its output lines, its exit
// status and what it sends over the network.
struct harness_process : child_process {
    explicit harness_process(const std::vector<std::string>& args)
        : child_process(std::string(MIREVO_BINARY_DIR) + "/tests/peer/server_harness", args) {}
};

TEST(server_harness, serves_a_controller_and_says_bye_on_sigterm) {
    int32_t first = test_first_port();
    harness_process h({"--port", std::to_string(first), "--name", "Cam;A"});
    auto port_line = h.line(0);
    ASSERT_TRUE(port_line);
    int port = std::stoi(*port_line);
    // The harness takes the first free port from the one asked for, so the printed port may be
    // higher.
    EXPECT_GE(port, first);

    test_controller ctl;
    ctl.connect(static_cast<uint16_t>(port));
    ctl.hello(1, 9);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_WELCOME), "maj=1;min=9");
    auto name = ctl.wait_cmd(PPCP_CMD_NAME);
    ASSERT_TRUE(name);
    EXPECT_NE(name->find(";sname=Cam\\;A"), std::string::npos) << *name;
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_CAP), "cap=video(w=1280\\;h=720\\;far=16:9)");
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_SWITCH_CAP));

    // The 1280x720 picture must fit 640x360, so the harness scales it by 0.5. The request names no
    // downscale factor, which its line below shows as ds=0.
    ctl.send(PPCP_CMD_STREAM_REQ, "maxsize=640x360;enc=avc;qmode=hq");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_BEGIN), "pt=96;w=640;h=360;par=1.000000;rot=0");
    ctl.send(PPCP_CMD_SWITCH_REQ, "size=1280x720;v");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_SWITCH_ACK), "");
    ctl.send(PPCP_CMD_STREAM_STOP);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_END), "");
    ctl.send(PPCP_CMD_LIVE_ON);
    ctl.send(PPCP_CMD_ANGLE, le32(2));
    // ANGLE is sent last. Once its line is there, the lines of the earlier commands can be checked
    // without waiting.
    EXPECT_TRUE(h.wait_line("svrDidReceiveAngle: 2"));
    EXPECT_TRUE(h.has("svrDidReceiveHello"));
    EXPECT_TRUE(h.has("svrDidReceiveLiveOn"));
    EXPECT_TRUE(h.has("svrDidReceiveStreamReq:sender: qmode=2 maxw=640 maxh=360 ds=0 enc=2"));
    // Each entry reads delay/reserved/value/rate.
    EXPECT_TRUE(h.has("svrStreamControl:count: 4 0/0/32/2000 2000/0/24/1000 2000/0/16/500 2000/0/8/100"));
    EXPECT_TRUE(h.has("svrDidReceiveStreamStop"));

    // The controller must still be connected here, since the harness sends BYE only to one that
    // has said HELLO.
    ASSERT_EQ(kill(h.pid, SIGTERM), 0);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE), "res=1");
    int status = h.wait_exit();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(h.wait_line("exit"));
}

TEST(server_harness, refuses_a_bad_command_line) {
    // In turn: no port at all, no value after the option, a port below 1, one above the last
    // allowed, and trailing text after the digits. Status 2 is the usage error, while failed setup
    // gives 1.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--port"}, {"--port", "0"}, {"--port", "10000"}, {"--port", "12x"}}) {
        harness_process h(args);
        int status = h.wait_exit();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

} // namespace
