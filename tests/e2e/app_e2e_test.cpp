// The program as a user runs it: two monitors on a private X server, the
// program in network host "a" with that host's bus and avahi-daemon, a
// controller (tests/e2e/app_e2e_controller.py) and avahi-browse in host "b".
#include "support/netns_avahi.hpp"
#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using netns_test::netns_avahi;

// Waits for a child's end; its exit status, or -1 when it was killed or the
// limit passed (the child is then killed).
int wait_exit(pid_t pid, int limit_s) {
    for (int i = 0; i < limit_s * 100; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(app_e2e, two_monitors_published_a_controller_streams_h264_and_vp8_and_sigterm_says_bye_1_and_exits_0) {
    std::string why = netns_avahi::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // Two 1080p monitors side by side.
    xvfb_server x("3840x1080x24");
    if (!x.available()) GTEST_SKIP() << x.why_not();
    ASSERT_EQ(x.run("xrandr --setmonitor MON-L 1920/508x1080/286+0+0 screen"), 0);
    ASSERT_EQ(x.run("xrandr --setmonitor MON-R 1920/508x1080/286+1920+0 none"), 0);
    netns_avahi net;
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;

    fs::path home = fs::path(net.dir()) / "home";
    fs::create_directories(home);
    fs::path log = fs::path(net.dir()) / "mirevo.log";
    std::string cmd = "exec env HOME=" + home.string() + " DISPLAY=" + x.display() + " " + MIREVO_PROGRAM;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/bin/sh", "sh", "-c", ("exec " + net.in_host("a", cmd)).c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    // One service per monitor, seen from the other host.
    std::vector<netns_test::browsed_service> found;
    for (int i = 0; i < 100 && found.size() < 2; i++) {
        std::string out;
        net.run("b", "avahi-browse -rpt _tovarine-cc._udp", &out);
        found.clear();
        for (const auto& s : netns_test::parse_avahi_browse(out))
            if (s.protocol == "IPv4") found.push_back(s);
        if (found.size() < 2) usleep(100000);
    }
    ASSERT_EQ(found.size(), 2u) << read_file(log);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    EXPECT_EQ(found[0].port, 1977);
    EXPECT_EQ(found[1].port, 1978);
    // Named after the source and the machine's host name.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(found[0].name, std::string("Display 1 @ ") + host);
    EXPECT_EQ(found[1].name, std::string("Display 2 @ ") + host);
    for (const auto& s : found) {
        EXPECT_EQ(s.address, "10.203.0.1");
        // "nbd": where the host name and the source name ("Display N", 9
        // bytes) stand in the service name.
        std::string nbd = "nbd=12," + std::to_string(12 + strlen(host)) + ",0,9";
        std::vector<std::string> txt = s.txt;
        std::sort(txt.begin(), txt.end());
        EXPECT_EQ(txt, (std::vector<std::string>{"cap=video,msrc", "cid=,,0", nbd, "prd=x-ynx-pld"}))
            << s.name;
    }

    // The window on the X server, kept for whoever looks at the run.
    fs::path artifacts = fs::path(MIREVO_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    x.run("import -window root " + (artifacts / "app_e2e_window.png").string());

    // A controller in host b takes Display 1, streams, and sends SIGTERM
    // while a stream runs; it checks the BYE.
    std::string ctl_cmd = "DISPLAY=" + x.display() + " python3 " + MIREVO_SOURCE_DIR +
                          "/tests/e2e/app_e2e_controller.py 10.203.0.1 1977 " + std::to_string(pid) + " " +
                          (artifacts / "app_e2e_running.png").string() + " 2>&1";
    std::string ctl_out;
    int ctl_status = net.run("b", ctl_cmd, &ctl_out);
    if (ctl_status == 77) {
        kill(pid, SIGTERM);
        wait_exit(pid, 10);
        GTEST_SKIP() << ctl_out;
    }
    EXPECT_EQ(ctl_status, 0) << ctl_out << read_file(log);
    // The program ends by itself with status 0.
    EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Display index=0"), std::string::npos) << text;
    EXPECT_NE(text.find("exitState=50"), std::string::npos) << text;

    // Nothing half-written is left in the media folder.
    fs::path media = home / "Videos" / "Tandrel";
    if (fs::exists(media)) {
        for (const auto& e : fs::recursive_directory_iterator(media))
            EXPECT_EQ(e.path().filename().string().find("rec-lock"), std::string::npos) << e.path();
    }
}

TEST(app_e2e, without_an_x_server_it_runs_offscreen_with_no_sources_until_sigterm) {
    char tmpl[] = "/tmp/mirevo_headless.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path log = dir / "mirevo.log";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        unsetenv("DISPLAY");
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("HOME", dir.c_str(), 1);
        // Never the machine's bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
        execl(MIREVO_PROGRAM, MIREVO_PROGRAM, (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Up and past launching: the one line about the missing X server.
    std::string text;
    for (int i = 0; i < 1000 && text.find("no display sources") == std::string::npos; i++) {
        usleep(10000);
        text = read_file(log);
    }
    EXPECT_NE(text.find("Displays: no X server"), std::string::npos) << text;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << text; // still running
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
    EXPECT_NE(read_file(log).find("exitState=50"), std::string::npos);
    fs::remove_all(dir);
}

} // namespace
