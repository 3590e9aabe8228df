// ctl_receive against the server harness, the source's agent harness and a
// scripted server: its events, its exit status and what the server saw.
#include "support/child_process.hpp"
#include "support/client_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using namespace client_test;

namespace {

std::string binary(const char* rel) {
    return std::string(MIREVO_BINARY_DIR) + "/tests/" + rel;
}

struct ctl_receive : child_process {
    explicit ctl_receive(const std::vector<std::string>& args)
        : child_process(binary("peer/ctl_receive"), args) {}
    static std::vector<std::string> args(uint16_t port, const char* timeout = "20") {
        return {"--host", "127.0.0.1", "--port", std::to_string(port), "--frames", "0", "--timeout", timeout};
    }
};

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string host_name() {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    return host;
}

TEST(ctl_receive, switches_and_says_bye_to_the_server_harness) {
    child_process harness(binary("peer/server_harness"),
                          {"--port", std::to_string(server_test::test_first_port()), "--name", "Cam 1%"});
    auto port = harness.line(0);
    ASSERT_TRUE(port);
    ctl_receive ctl(ctl_receive::args(static_cast<uint16_t>(std::stoi(*port))));
    std::vector<std::string> lines = ctl.all_lines();
    EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "event welcome maj=1 min=9");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event name hname=" + host_name() + " sname=Cam%201%25"),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "event cap video=1 audio=0 stereo=0 w=1280 h=720 far=1.77778 par=1 pos=0 fov=0 srot=0"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event switch_ack"), lines.end());
    EXPECT_TRUE(harness.wait_line("svrDidReceiveConfSwitch: v=1"));
    EXPECT_TRUE(harness.wait_line("svrDidReceiveBye: 1"));
}

TEST(ctl_receive, switches_and_says_bye_to_the_agent_harness) {
    std::string path = binary("source/agent_harness");
    struct stat st;
    if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << "agent_harness is not built: " << path;
    child_process agent(path, {"--port", std::to_string(server_test::test_first_port())});
    auto port = agent.line(0);
    ASSERT_TRUE(port);
    ctl_receive ctl(ctl_receive::args(static_cast<uint16_t>(std::stoi(*port)), "60"));
    std::vector<std::string> lines = ctl.all_lines();
    EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "event welcome maj=1 min=9");
    EXPECT_TRUE(has_prefix(lines, "event name hname="));
    EXPECT_TRUE(has_prefix(lines, "event cap video=1 "));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event switch_ack"), lines.end());
}

TEST(ctl_receive, an_older_server_is_done_after_its_cap) {
    scripted_server srv;
    ctl_receive ctl(ctl_receive::args(srv.port));
    ASSERT_EQ(srv.wait_cmd(PPCP_CMD_HELLO).value_or(""), "maj=1;min=9");
    srv.send(PPCP_CMD_WELCOME, "maj=1;min=2");
    srv.send(PPCP_CMD_NAME, "hname=a b%;sname=\xc3\xa9");
    srv.send(PPCP_CMD_CC_CAP, "cap=f");
    srv.send(PPCP_CMD_CAP, "cap=audio(layout=ch,st),video(w=640\\;h=480\\;far=4:3\\;pos=back\\;fov=60)");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_BYE).value_or(""), "res=1");
    std::vector<std::string> lines = ctl.all_lines();
    EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
    const std::vector<std::string> expected = {
        "event welcome maj=1 min=2",
        "event name hname=a%20b%25 sname=%C3%A9",
        "event cc_cap general=0 focus=3 expo=0 wbal=0 torch=0",
        "event cap video=1 audio=1 stereo=1 w=640 h=480 far=1.33333 par=1 pos=1 fov=60 srot=0",
    };
    for (const std::string& e : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), e), lines.end()) << e;
    EXPECT_EQ(lines[0], expected[0]);
    EXPECT_EQ(srv.count(PPCP_CMD_SWITCH_REQ), 0u);
}

TEST(ctl_receive, exits_1_on_bye_from_the_source_or_time_out) {
    {
        scripted_server srv;
        ctl_receive ctl(ctl_receive::args(srv.port));
        ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_HELLO));
        srv.send(PPCP_CMD_BYE, "res=3");
        std::vector<std::string> lines = ctl.all_lines();
        EXPECT_EQ(exit_code(ctl.wait_exit()), 1);
        EXPECT_EQ(lines, std::vector<std::string>{"event bye res=3"});
    }
    {
        // A server that never welcomes.
        scripted_server srv;
        ctl_receive ctl(ctl_receive::args(srv.port, "0.5"));
        std::vector<std::string> lines = ctl.all_lines();
        EXPECT_EQ(exit_code(ctl.wait_exit()), 1);
        EXPECT_TRUE(lines.empty());
        // It still said goodbye.
        EXPECT_EQ(srv.wait_cmd(PPCP_CMD_BYE).value_or(""), "res=1");
    }
}

TEST(ctl_receive, refuses_a_bad_command_line) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--host", "127.0.0.1", "--port", "1977"},
        {"--host", "127.0.0.1", "--port", "0", "--frames", "0"},
        {"--host", "127.0.0.1", "--port", "70000", "--frames", "0"},
        {"--host", "127.0.0.1", "--port", "12x", "--frames", "0"},
        {"--host", "127.0.0.1", "--port", "1977", "--frames", "-1"},
        {"--host", "127.0.0.1", "--port", "1977", "--frames", "0", "--timeout", "0"},
        {"--host", "127.0.0.1", "--port", "1977", "--frames", "0", "--timeout"},
        {"--port", "1977", "--frames", "0"},
        {"--host", "127.0.0.1", "--port", "1977", "--frames", "0", "--bogus", "1"},
    };
    for (const auto& args : cases) {
        ctl_receive ctl(args);
        EXPECT_EQ(exit_code(ctl.wait_exit()), 2);
    }
}

} // namespace
