// The server harness driven from outside: the port line, the answers a
// controller sees, one line per delegate call, and BYE 1 on SIGTERM.
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace server_test;

namespace {

struct harness_process {
    pid_t pid = -1;
    int out_fd = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<std::string> lines;
    bool eof = false;

    explicit harness_process(const std::vector<std::string>& args) {
        // Everything the child needs is made before the fork: a child of a
        // threaded process may only exec.
        std::string path = std::string(MIREVO_BINARY_DIR) + "/tests/peer/server_harness";
        std::vector<char*> argv;
        argv.push_back(path.data());
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_fd = fds[0];
        reader = std::thread([this] {
            std::string partial;
            char buf[4096];
            for (;;) {
                ssize_t n = read(out_fd, buf, sizeof buf);
                if (n <= 0) break;
                partial.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = partial.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> g(lock);
                    lines.push_back(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
            std::lock_guard<std::mutex> g(lock);
            eof = true;
        });
    }
    ~harness_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        close(out_fd);
    }
    std::optional<std::string> line(size_t i) {
        std::optional<std::string> out;
        wait_main([&] {
            std::lock_guard<std::mutex> g(lock);
            if (i < lines.size()) out = lines[i];
            return out.has_value() || eof;
        });
        return out;
    }
    bool wait_line(const std::string& text) {
        return wait_main([&] {
                   std::lock_guard<std::mutex> g(lock);
                   for (const auto& l : lines)
                       if (l == text) return true;
                   return eof;
               }) &&
               has(text);
    }
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    int wait_exit() {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        pid = -1;
        return status;
    }
};

TEST(server_harness, serves_a_controller_and_says_bye_on_sigterm) {
    int32_t first = test_first_port();
    harness_process h({"--port", std::to_string(first), "--name", "Cam;A"});
    auto port_line = h.line(0);
    ASSERT_TRUE(port_line);
    int port = std::stoi(*port_line);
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

    ctl.send(PPCP_CMD_STREAM_REQ, "maxsize=640x360;enc=avc;qmode=hq");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_BEGIN), "pt=96;w=640;h=360;par=1.000000;rot=0");
    ctl.send(PPCP_CMD_SWITCH_REQ, "size=1280x720;v");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_SWITCH_ACK), "");
    ctl.send(PPCP_CMD_STREAM_STOP);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_END), "");
    ctl.send(PPCP_CMD_LIVE_ON);
    ctl.send(PPCP_CMD_ANGLE, le32(2));
    EXPECT_TRUE(h.wait_line("svrDidReceiveAngle: 2"));
    EXPECT_TRUE(h.has("svrDidReceiveHello"));
    EXPECT_TRUE(h.has("svrDidReceiveLiveOn"));
    EXPECT_TRUE(h.has("svrDidReceiveStreamReq:sender: qmode=2 maxw=640 maxh=360 ds=0 enc=2"));
    EXPECT_TRUE(h.has("svrStreamControl:count: 4 0/0/32/2000 2000/0/24/1000 2000/0/16/500 2000/0/8/100"));
    EXPECT_TRUE(h.has("svrDidReceiveStreamStop"));

    ASSERT_EQ(kill(h.pid, SIGTERM), 0);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE), "res=1");
    int status = h.wait_exit();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(h.wait_line("exit"));
}

TEST(server_harness, refuses_a_bad_command_line) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--port"}, {"--port", "0"}, {"--port", "10000"}, {"--port", "12x"}}) {
        harness_process h(args);
        int status = h.wait_exit();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

} // namespace
