// The program as a user runs it: two monitors on a private X server, the
// program in network host "a" with that host's bus and avahi-daemon, a
// controller (tests/e2e/app_e2e_controller.py) and avahi-browse in host "b".
#include "support/dispatch_wait.hpp"
#include "support/netns_avahi.hpp"
#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using netns_test::netns_avahi;

// Waits for a child's end; its exit status, or -1 when it was killed or the
// limit passed (the child is then killed).
int wait_exit(pid_t pid, int limit_s) {
    int status = 0;
    if (dispatch_test::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                limit_s * NSEC_PER_SEC))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool is_png(const fs::path& p) {
    std::string head = read_file(p.string()).substr(0, 8);
    return head == std::string("\x89PNG\r\n\x1a\n", 8);
}

// Every file below root, relative to it.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The program's command line, everything it keeps below home (the UI
// toolkit's runtime folder too, which it would otherwise make in the
// temporary folder and leave there); with a dump folder, it writes its
// window there (MIREVO_WINDOW_DUMP).
std::string program_command(const fs::path& home, const std::string& display, const fs::path& dump = {}) {
    using netns_test::shell_quote;
    const std::string h = home.string();
    return "exec env -u XDG_VIDEOS_DIR HOME=" + shell_quote(h) +
           " XDG_CONFIG_HOME=" + shell_quote(h + "/.config") +
           " XDG_DATA_HOME=" + shell_quote(h + "/.local/share") +
           " XDG_CACHE_HOME=" + shell_quote(h + "/.cache") +
           " XDG_RUNTIME_DIR=" + shell_quote(h + "/runtime") +
           (dump.empty() ? "" : " MIREVO_WINDOW_DUMP=" + shell_quote(dump.string())) + " DISPLAY=" + display +
           " " + shell_quote(MIREVO_PROGRAM);
}

// Starts cmd in a host of the private network, standard output and error
// into out; its process id, or -1.
pid_t start_in_host(const netns_avahi& net, const std::string& host, const std::string& cmd,
                    const fs::path& out) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/bin/sh", "sh", "-c", ("exec " + net.in_host(host, cmd)).c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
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
    // A wired interface of host a for the window's address column (the veth
    // of the private network is no physical interface and gets none).
    ASSERT_EQ(net.run("a",
                      "ip link add eth0 type veth peer name e2epeer && ip addr add 192.0.2.1/24 dev eth0 && "
                      "ip link set e2epeer up && ip link set eth0 up"),
              0);

    fs::path home = fs::path(net.dir()) / "home";
    fs::path dump = fs::path(net.dir()) / "window";
    fs::create_directories(home);
    fs::create_directories(dump);
    fs::path log = fs::path(net.dir()) / "mirevo.log";
    pid_t pid = start_in_host(net, "a", program_command(home, x.display(), dump), log);
    ASSERT_GT(pid, 0);

    // One service per monitor, seen from the other host.
    std::vector<netns_test::browsed_service> found;
    dispatch_test::wait_for([&] {
        std::string out;
        net.run("b", "avahi-browse -rpt _tovarine-cc._udp", &out);
        found.clear();
        for (const auto& s : netns_test::parse_avahi_browse(out))
            if (s.protocol == "IPv4") found.push_back(s);
        if (found.size() < 2) usleep(100000);
        return found.size() >= 2;
    });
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

    // The window's table as the program writes it (MIREVO_WINDOW_DUMP), one
    // line of tab-separated cells per row after the headers, before any
    // controller: both sources ready, each address with its port (none for
    // the default port 1977).
    const std::string header = "Source\tState\tController\teth0";
    const std::string ready1 = "Display 1 (1920x1080)\tReady\t\tvxcc://192.0.2.1";
    const std::string ready2 = "Display 2 (1920x1080)\tReady\t\tvxcc://192.0.2.1:1978";
    std::vector<std::string> table;
    dispatch_test::wait_for([&] {
        table = netns_test::output_lines(read_file((dump / "window.txt").string()));
        return table.size() >= 3;
    });
    EXPECT_EQ(table, (std::vector<std::string>{header, ready1, ready2})) << read_file(log);

    // A controller in host b takes Display 1 (the window's table and picture
    // are copied while it owns it), streams, records, and sends SIGTERM while
    // a stream and the recording run; it checks the BYE and times the exit.
    fs::path artifacts = fs::path(MIREVO_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    fs::remove(artifacts / "app_e2e_window_running.txt");
    fs::remove(artifacts / "app_e2e_window_running.png");
    std::string ctl_cmd = "DISPLAY=" + x.display() + " python3 " +
                          netns_test::shell_quote(MIREVO_SOURCE_DIR "/tests/e2e/app_e2e_controller.py") +
                          " 10.203.0.1 1977 " + std::to_string(pid) + " " +
                          netns_test::shell_quote(dump.string()) + " " +
                          netns_test::shell_quote(artifacts.string()) + " 2>&1";
    std::string ctl_out;
    int ctl_status = net.run("b", ctl_cmd, &ctl_out);
    if (ctl_status == 77) {
        kill(pid, SIGTERM);
        wait_exit(pid, 10);
        GTEST_SKIP() << ctl_out;
    }
    EXPECT_EQ(ctl_status, 0) << ctl_out << read_file(log);
    // The program ends by itself with status 0. It takes about 0.6 s after
    // SIGTERM on a quiet machine and over a second on a loaded one: the time
    // is printed, not judged. Built with the address sanitizer, a leak report
    // makes the status 1.
    EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
    size_t at = ctl_out.find("exit_ms=");
    ASSERT_NE(at, std::string::npos) << ctl_out;
    int exit_ms = atoi(ctl_out.c_str() + at + 8);
    printf("app_e2e: the program ended %d ms after SIGTERM\n", exit_ms);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Display index=0"), std::string::npos) << text;
    EXPECT_NE(text.find("exitState=50"), std::string::npos) << text;
    // The host has no logind on its bus: said once, and the stream ran.
    size_t logind_lines = 0;
    for (size_t p = text.find("no logind"); p != std::string::npos; p = text.find("no logind", p + 1))
        logind_lines++;
    EXPECT_EQ(logind_lines, 1u) << text;

    // The window while the controller owned Display 1: running, with the
    // controller's name; Display 2 still ready.
    EXPECT_EQ(netns_test::output_lines(read_file((artifacts / "app_e2e_window_running.txt").string())),
              (std::vector<std::string>{
                  header, "Display 1 (1920x1080)\tRunning\te2e-controller\tvxcc://192.0.2.1", ready2}));
    EXPECT_TRUE(is_png(artifacts / "app_e2e_window_running.png"));

    // The recording that SIGTERM stopped is complete: no temporary file is
    // left, its index lists every segment movie there is (the segment being
    // written when the program ends is missing from it), and each decodes
    // without an error.
    fs::path media = home / "Videos" / "Tandrel";
    for (const std::string& f : files_below(media))
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    fs::path rec = media / "e2e-rec.tdvideo";
    EXPECT_TRUE(fs::exists(rec / "info.json")) << "no recording in the media folder";
    size_t segments = 0;
    for (const std::string& f : files_below(rec)) {
        fs::path track = (rec / f).parent_path();
        if (fs::path(f).filename() != "seg-index") continue;
        std::string index = read_file((track / "seg-index").string());
        EXPECT_TRUE(!index.empty() && index.back() == '\n') << f << ": " << index;
        std::vector<std::string> listed, present;
        for (const std::string& line : netns_test::output_lines(index))
            if (line.rfind("seg=", 0) == 0) listed.push_back(line.substr(4, line.find(';') - 4));
        for (const auto& e : fs::directory_iterator(track)) {
            std::string name = e.path().filename().string();
            if (name.rfind("seg-", 0) == 0 && name != "seg-index") present.push_back(name);
        }
        std::sort(listed.begin(), listed.end());
        std::sort(present.begin(), present.end());
        EXPECT_EQ(listed, present) << f;
        for (const std::string& name : present) {
            segments++;
            std::string out;
            EXPECT_EQ(netns_test::run_command("ffmpeg -v error -i " +
                                                  netns_test::shell_quote((track / name).string()) +
                                                  " -f null - 2>&1",
                                              &out),
                      0)
                << name << ": " << out;
        }
    }
    EXPECT_GT(segments, 0u) << "no segment in the recording";
}

// The X server ends under the program (as the README's "kill $(jobs -p)"
// once did) while a controller in host b (ctl_record) has it record: the
// program still ends in order, with status 1 and one line naming the cause.
TEST(app_e2e, an_x_server_that_goes_away_ends_in_order_bye_to_the_controller_recording_written_status_1) {
    std::string why = netns_avahi::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (netns_test::run_command("command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "ffprobe is not installed";
    xvfb_server x("1280x720x24");
    if (!x.available()) GTEST_SKIP() << x.why_not();
    netns_avahi net;
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;
    fs::path home = fs::path(net.dir()) / "home";
    fs::create_directories(home);
    fs::path log = fs::path(net.dir()) / "mirevo.log";
    pid_t pid = start_in_host(net, "a", program_command(home, x.display()), log);
    ASSERT_GT(pid, 0);
    // Published: the source takes controllers.
    bool published = dispatch_test::wait_for([&] {
        std::string out;
        net.run("b", "avahi-browse -rpt _tovarine-cc._udp", &out);
        for (const auto& s : netns_test::parse_avahi_browse(out))
            if (s.protocol == "IPv4" && s.port == 1977) return true;
        usleep(100000);
        return false;
    });
    ASSERT_TRUE(published) << read_file(log.string());

    fs::path rec_out = fs::path(net.dir()) / "ctl_record.out";
    fs::path rec_home = fs::path(net.dir()) / "ctl-home";
    fs::create_directories(rec_home);
    pid_t rec = start_in_host(net, "b",
                              "exec env HOME=" + netns_test::shell_quote(rec_home.string()) + " " +
                                  netns_test::shell_quote(CTL_RECORD) +
                                  " --host 10.203.0.1 --port 1977 --seconds 3600 --name e2e-xgone --mid XG-1",
                              rec_out);
    ASSERT_GT(rec, 0);
    std::string rec_text;
    dispatch_test::wait_for(
        [&] {
            rec_text = read_file(rec_out.string());
            return rec_text.find("recording mid=XG-1") != std::string::npos ||
                   waitpid(rec, nullptr, WNOHANG) == rec;
        },
        60 * NSEC_PER_SEC);
    ASSERT_NE(rec_text.find("recording mid=XG-1 name=e2e-xgone"), std::string::npos)
        << rec_text << read_file(log.string());

    x.stop();
    const int status = wait_exit(pid, 30);
    const int rec_status = wait_exit(rec, 30);
    const std::string text = read_file(log.string());
    EXPECT_EQ(status, 1) << text;
    // One line names the cause; Qt's own end (its message, exit without
    // the handshake) does not come.
    std::vector<std::string> cause;
    for (const std::string& l : netns_test::output_lines(text))
        if (l.find("went away") != std::string::npos) cause.push_back(l);
    EXPECT_EQ(cause,
              (std::vector<std::string>{"app: the X server of DISPLAY=" + x.display() +
                                        " went away; saying BYE, writing out the recordings and exiting "
                                        "with status 1"}))
        << text;
    EXPECT_EQ(text.find("The X11 connection broke"), std::string::npos) << text;
    EXPECT_NE(text.find("exitState=50"), std::string::npos) << text;
    // The controller heard BYE with reason 1 while recording.
    rec_text = read_file(rec_out.string());
    EXPECT_EQ(rec_status, 1) << rec_text;
    EXPECT_NE(rec_text.find("ctl_record: the source said BYE (reason 1) while recording"), std::string::npos)
        << rec_text;
    // The recording holds what came before the end; every picture decodes
    // (-count_frames decodes them all, and an error would be printed).
    fs::path movie = home / "Videos" / "Tandrel" / "e2e-xgone.mov";
    std::string probe;
    EXPECT_EQ(netns_test::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=codec_name,nb_read_frames -of csv=p=0 " +
                                          netns_test::shell_quote(movie.string()) + " 2>&1",
                                      &probe),
              0)
        << probe;
    EXPECT_EQ(probe.rfind("h264,", 0), 0u) << probe; // nothing before: no error
    EXPECT_GT(atoi(probe.c_str() + std::min<size_t>(5, probe.size())), 0) << probe;
    printf("app_e2e: the recording kept %s", probe.c_str());
}

// An X display at a TCP port of ours on the loopback (display N is port
// 6000 + N): bound and not listening, there is no server to connect to;
// listening, the connection is taken and never answered (nothing reads
// it), as by a stopped or hung X server. Its name is empty when no such
// port could be had.
struct loopback_display {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string name;
    explicit loopback_display(bool listening = false) {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            (listening && listen(sock, 8) != 0) ||
            getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ntohs(sa.sin_port) <= 6000)
            return;
        name = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port) - 6000);
    }
    ~loopback_display() {
        if (sock >= 0) close(sock);
    }
    loopback_display(const loopback_display&) = delete;
    loopback_display& operator=(const loopback_display&) = delete;
};

// An X display at a TCP port of ours on the loopback that passes its first
// connection on to the X server x_display (":N", at its socket in
// /tmp/.X11-unix), as `then` says:
// - gone: whole; later connections find no server, as when the server ends
//   while the program starts (after the program's check, before Qt's
//   connection);
// - stalls: whole; later connections are taken and never answered, as by a
//   server stopped right after the program's check;
// - set_up_only: the server's answer to the connection's set-up and nothing
//   after it, as from a server that answers and then stalls; later
//   connections stall too;
// - stalls_at_window: every connection whole, until a client maps a window;
//   from that request on nothing passes either way on any connection, as
//   from a server stopped while the program shows its window.
// Its name is empty when no such port could be had.
struct relayed_display {
    enum class then { gone, stalls, set_up_only, stalls_at_window };
    loopback_display port{true};
    int stop[2] = {-1, -1}; // written when the object dies
    std::string name;
    std::thread relay;

    relayed_display(const std::string& x_display, then how) {
        if (port.name.empty() || pipe2(stop, O_CLOEXEC) != 0) return;
        name = port.name;
        relay = std::thread([this, how, path = "/tmp/.X11-unix/X" + x_display.substr(1)] {
            if (how == then::stalls_at_window)
                pass_on_until_mapped(path);
            else
                pass_on_once(path, how);
        });
    }
    ~relayed_display() {
        if (relay.joinable()) {
            const char b = 0;
            EXPECT_EQ(write(stop[1], &b, 1), 1);
            relay.join();
        }
        for (int fd : stop)
            if (fd >= 0) close(fd);
    }
    relayed_display(const relayed_display&) = delete;
    relayed_display& operator=(const relayed_display&) = delete;

    // Relay thread: waits until fd can be read or the object dies; false
    // then.
    bool readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0)
            if (errno != EINTR) return false;
        return !(p[1].revents & POLLIN);
    }
    // Relay thread: a connection to the X server at path, -1 when there is
    // none.
    static int connect_to(const std::string& path) {
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return server;
        if (server >= 0) close(server);
        return -1;
    }
    // Where a client's requests begin in what it sends: its set-up (12
    // bytes, then the authorisation's name and data, each padded to 4),
    // then requests (opcode at byte 0, length in 4-byte units at bytes 2-3,
    // or at bytes 4-7 where that is 0), in this machine's byte order.
    struct x_requests {
        bool set_up = true;
        std::string head; // of the request being read
        size_t skip = 0;  // what is left of the request being passed
        // How much of what the client sent next (n bytes at d) comes before
        // a MapWindow request; n where there is none.
        size_t before_map(const char* d, size_t n) {
            auto u16 = [this](size_t at) {
                uint16_t v;
                memcpy(&v, head.data() + at, 2);
                return size_t(v);
            };
            ptrdiff_t start = -ptrdiff_t(head.size());
            for (size_t i = 0; i < n;) {
                if (skip > 0) {
                    const size_t k = std::min(skip, n - i);
                    i += k;
                    skip -= k;
                    continue;
                }
                if (head.empty()) start = ptrdiff_t(i);
                head += d[i++];
                const size_t need = set_up ? 12 : head.size() >= 4 && u16(2) == 0 ? 8 : 4;
                if (head.size() < need) continue;
                if (!set_up && static_cast<uint8_t>(head[0]) == 8)
                    return size_t(std::max<ptrdiff_t>(start, 0));
                size_t total = 4 * u16(2);
                if (set_up) {
                    total = 12 + (u16(6) + 3) / 4 * 4 + (u16(8) + 3) / 4 * 4;
                } else if (total == 0) {
                    uint32_t units;
                    memcpy(&units, head.data() + 4, 4);
                    total = 4 * size_t(units);
                }
                skip = total - head.size();
                head.clear();
                set_up = false;
            }
            return n;
        }
    };
    void pass_on_until_mapped(const std::string& path) {
        struct relayed {
            int client, server;
            x_requests sent;
        };
        std::vector<relayed> conns;
        for (bool stalled = false; !stalled;) {
            std::vector<pollfd> p = {{stop[0], POLLIN, 0}, {port.sock, POLLIN, 0}};
            for (const relayed& c : conns) {
                p.push_back({c.client, POLLIN, 0});
                p.push_back({c.server, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
            if (p[0].revents & POLLIN) break;
            if (p[1].revents & POLLIN) {
                const int client = accept4(port.sock, nullptr, nullptr, SOCK_CLOEXEC),
                          server = connect_to(path);
                if (client >= 0 && server >= 0)
                    conns.push_back({client, server, {}});
                else
                    for (int fd : {client, server})
                        if (fd >= 0) close(fd);
            }
            // The connections polled; those accepted just now come after.
            for (size_t i = 0, polled = (p.size() - 2) / 2; i < polled && !stalled; i++) {
                relayed& c = conns[i];
                for (int side = 0; side < 2 && !stalled && c.client >= 0; side++) {
                    if (!p[2 + 2 * i + side].revents) continue;
                    char buf[4096];
                    const ssize_t n = read(side == 0 ? c.client : c.server, buf, sizeof buf);
                    size_t give = n > 0 ? size_t(n) : 0;
                    if (side == 0) {
                        give = c.sent.before_map(buf, give);
                        stalled = n > 0 && give < size_t(n);
                    }
                    if (n <= 0 || write(side == 0 ? c.server : c.client, buf, give) != ssize_t(give)) {
                        close(c.client);
                        close(c.server);
                        c.client = c.server = -1;
                    }
                }
            }
            std::erase_if(conns, [](const relayed& c) { return c.client < 0; });
        }
        // Stalled: the connections stay open, unanswered, until the object
        // dies.
        if (!conns.empty()) readable(-1);
        for (const relayed& c : conns) {
            close(c.client);
            close(c.server);
        }
    }
    void pass_on_once(const std::string& path, then how) {
        if (!readable(port.sock)) return;
        const int client = accept4(port.sock, nullptr, nullptr, SOCK_CLOEXEC);
        // Whoever comes next finds no server, or one that takes the
        // connection and never reads it (the port listens on).
        if (how == then::gone) {
            close(port.sock);
            port.sock = -1;
        }
        const int server = connect_to(path);
        // How much of what the server says is passed on: set_up_only
        // learns it from the header of the set-up's answer (its length in
        // 4-byte units at bytes 6 and 7, in the client's byte order, which
        // is this machine's).
        std::string head;
        size_t passed = 0, pass = SIZE_MAX;
        if (client >= 0 && server >= 0) {
            // Both ways, until either side ends.
            for (bool open = true; open;) {
                pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (poll(p, 3, -1) < 0 && errno != EINTR) break;
                if (p[2].revents & POLLIN) break;
                for (int i = 0; i < 2 && open; i++) {
                    if (!p[i].revents) continue;
                    char buf[4096];
                    const ssize_t n = read(p[i].fd, buf, sizeof buf);
                    open = n > 0;
                    if (!open) break;
                    size_t give = static_cast<size_t>(n);
                    if (p[i].fd == server) {
                        if (how == then::set_up_only && head.size() < 8) {
                            head.append(buf, std::min<size_t>(8 - head.size(), give));
                            if (head.size() == 8) {
                                uint16_t units;
                                memcpy(&units, head.data() + 6, 2);
                                pass = 8 + 4 * size_t(units);
                            }
                        }
                        give = std::min(give, pass - passed);
                        passed += give;
                    }
                    open = write(p[1 - i].fd, buf, give) == static_cast<ssize_t>(give);
                }
            }
        }
        for (int fd : {client, server})
            if (fd >= 0) close(fd);
    }
};

// Writes an X authority file that holds one cookie (16 bytes) for display
// number `number` at any address, as xauth writes it.
void write_cookie(const fs::path& file, const std::string& number, const std::string& cookie) {
    std::ofstream f(file, std::ios::binary);
    auto field = [&](const std::string& bytes) {
        f.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 0xff)) << bytes;
    };
    f.put('\xff').put('\xff'); // any address
    field("");
    field(number);
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
}

// Runs the program with the environment that env sets (on top of one
// without a display, a Wayland display or a platform asked for) and the
// arguments args, standard output and error into out; its exit status,
// 128 + N when signal N ended it. A run that should end by itself is killed
// after 60 s (status 137), so that one that goes on fails instead of
// hanging. Its end may wait for the program's own bounds on the X server
// (10 s each, one after the other where the start stalls) after a start
// that a loaded machine takes seconds to make.
int run_to_end(const std::string& env, const std::string& args, std::string* out) {
    return netns_test::run_command(
        "timeout -s KILL 60 env -u DISPLAY -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY -u "
        "XDG_SESSION_TYPE -u XAUTHORITY " +
            env + " " + netns_test::shell_quote(MIREVO_PROGRAM) + " " + args + " 2>&1",
        out);
}

// Where Qt's platform cannot start (Qt would abort with 134 and a hint to
// reinstall), one line says what was asked for, why it cannot start and
// what to do, and the status is 1: without an X server for xcb (whether
// asked for or not, by -platform or QT_QPA_PLATFORM, in any case, alone or
// in a list), and for a platform whose plugin is not installed. A Wayland
// display is no X server (and Qt has no Wayland platform here): the line
// names XWayland then. Whatever the platform (offscreen serves the
// monitors of the X server named too), an X server that refuses the client
// is named with its reason and XAUTHORITY, one without the screen named
// says so, and one that takes the connection and does not set it up (a
// stopped server, a listener that never reads, a server that answers the
// program's check and then stalls) is named within seconds.
TEST(app_e2e, where_qt_cannot_start_its_platform_one_line_says_what_to_do_and_the_status_is_1) {
    loopback_display refused, silent(true);
    ASSERT_FALSE(refused.name.empty());
    ASSERT_FALSE(silent.name.empty());
    // The run also has an X server that answers where there is one: the
    // platform asked for cannot start all the same.
    xvfb_server x("640x480x24");
    xvfb_server stopped("640x480x24");
    stopped.pause();
    // A server that answers the program's check and stalls before Qt's
    // connection is set up, and one that answers the check's set-up only.
    // And one that stalls once the program's window is made, when Qt's
    // platform is up.
    // And one that stalls after the check of an offscreen start, whose
    // display sources connect to it.
    relayed_display stalls_after_check(x.display(), relayed_display::then::stalls),
        answers_set_up_only(x.display(), relayed_display::then::set_up_only),
        stalls_at_window(x.display(), relayed_display::then::stalls_at_window),
        stalls_offscreen(x.display(), relayed_display::then::stalls);
    ASSERT_FALSE(stalls_after_check.name.empty());
    ASSERT_FALSE(answers_set_up_only.name.empty());
    ASSERT_FALSE(stalls_at_window.name.empty());
    ASSERT_FALSE(stalls_offscreen.name.empty());
    // A server that takes only the clients with its cookie, and a client
    // with another cookie for it.
    temp_folder folder("mirevo_xauth.");
    ASSERT_FALSE(folder.path.empty());
    const fs::path server_cookie = fs::path(folder.path) / "server",
                   client_cookie = fs::path(folder.path) / "client";
    write_cookie(server_cookie, "0", std::string(16, 'S'));
    xvfb_server guarded("640x480x24", server_cookie.string());
    write_cookie(client_cookie, guarded.display().substr(1), std::string(16, 'C'));
    const std::string no_answer = " does not answer (nothing within 10 s): restart it or ",
                      unfinished = " did not finish connecting within 10 s: restart it or ",
                      stopped_answering =
                          " stopped answering while the program started (no answer to a new connection "
                          "within 10 s): restart it or ";
    const std::string without_x = "run without an X server with QT_QPA_PLATFORM=offscreen and DISPLAY unset "
                                  "(no display sources then)";
    // The plugins that Qt has are listed; which they are is the machine's.
    const std::string installed = "(it has ...)";
    auto listed = [](std::string line) {
        size_t at = line.find("(it has ");
        if (at != std::string::npos) line.replace(at + 8, line.find(')', at) - at - 8, "...");
        return line;
    };
    const std::string x_then = "start an X server and set DISPLAY to it (Xvfb :5 & DISPLAY=:5, Xvfb from the "
                               "package xvfb), or run without one with ";
    const std::string what = x_then + "QT_QPA_PLATFORM=offscreen (no display sources then)";
    const std::string on_wayland =
        ", and WAYLAND_DISPLAY=wayland-0 is a Wayland display, which is not captured";
    const std::string xwayland = "set DISPLAY to the Wayland desktop's XWayland, ";
    const std::string unset = "no X display found (DISPLAY is not set";
    const std::string cannot = "no X display found (cannot connect to DISPLAY=" + refused.name;
    struct {
        std::string env, args, line;
        bool with_x = false;
        const xvfb_server* needs = nullptr; // the X server that the row names
        // Qt's platform is up: the program's own start lines come first,
        // and the line ends it.
        bool platform_up = false;
    } cases[] = {
        {"", "", "app: " + unset + "): " + what},
        {"DISPLAY=" + refused.name, "", "app: " + cannot + "): " + what},
        {"WAYLAND_DISPLAY=wayland-0", "", "app: " + unset + on_wayland + "): " + xwayland + what},
        {"DISPLAY=" + refused.name + " WAYLAND_DISPLAY=wayland-0", "",
         "app: " + cannot + on_wayland + "): " + xwayland + what},
        // A style's value is no option: the platform is still the default.
        {"", "-style -platform", "app: " + unset + "): " + what},
        // Asked for: the line says how, and how to ask for offscreen.
        {"", "-platform xcb",
         "app: -platform xcb: " + unset + "): " + x_then + "-platform offscreen (no display sources then)"},
        {"DISPLAY=" + refused.name, "--platform xcb",
         "app: -platform xcb: " + cannot + "): " + x_then + "-platform offscreen (no display sources then)"},
        {"QT_QPA_PLATFORM=XCB", "", "app: QT_QPA_PLATFORM=XCB: " + unset + "): " + what},
        {"QT_QPA_PLATFORM='wayland;xcb'", "",
         "app: QT_QPA_PLATFORM=wayland;xcb: Qt has no platform plugin \"wayland\" " + installed + "; " +
             unset + "): " + what},
        {"QT_QPA_PLATFORM='wayland;xcb' WAYLAND_DISPLAY=wayland-0", "",
         "app: QT_QPA_PLATFORM=wayland;xcb: Qt has no platform plugin \"wayland\" " + installed + "; " +
             unset + on_wayland + "): " + xwayland + what},
        // -platform wins over QT_QPA_PLATFORM.
        {"QT_QPA_PLATFORM=offscreen", "-platform xcb:fontengine=freetype",
         "app: -platform xcb:fontengine=freetype: " + unset + "): " + x_then +
             "-platform offscreen (no display sources then)"},
        // -display wins over DISPLAY.
        {"", "-display " + refused.name,
         "app: no X display found (cannot connect to -display " + refused.name +
             "): start an X server and give its name to -display (Xvfb :5 & mirevo -display :5, Xvfb from "
             "the "
             "package xvfb), or run without one with QT_QPA_PLATFORM=offscreen (no display sources then)",
         true},
        {"QT_QPA_PLATFORM=wayland", "",
         "app: QT_QPA_PLATFORM=wayland: Qt has no platform plugin \"wayland\" " + installed +
             ": ask for one that is there (QT_QPA_PLATFORM=xcb with an X server, or "
             "QT_QPA_PLATFORM=offscreen: "
             "no display sources then)",
         true},
        {"", "-platform Wayland",
         "app: -platform Wayland: Qt has no platform plugin \"wayland\" " + installed +
             ": ask for one that is there (-platform xcb with an X server, or -platform offscreen: no "
             "display "
             "sources then)",
         true},
        {"DISPLAY=" + silent.name, "",
         "app: the X server of DISPLAY=" + silent.name + no_answer + "set DISPLAY to one that answers, or " +
             without_x},
        // Qt connects to the last -display, and an empty one stands for
        // DISPLAY: the check looks at that one.
        {"DISPLAY=" + silent.name, "-display " + x.display() + " -display ''",
         "app: the X server of DISPLAY=" + silent.name + no_answer + "set DISPLAY to one that answers, or " +
             without_x,
         false, &x},
        // The server stalls in the check's set-up, or after the check: in
        // Qt's connection or at the window. The start is bounded all the
        // same.
        {"DISPLAY=" + stalls_after_check.name, "",
         "app: the X server of DISPLAY=" + stalls_after_check.name + stopped_answering +
             "set DISPLAY to one that answers, or " + without_x,
         false, &x},
        {"DISPLAY=" + answers_set_up_only.name, "",
         "app: the X server of DISPLAY=" + answers_set_up_only.name + unfinished +
             "set DISPLAY to one that answers, or " + without_x,
         false, &x},
        {"DISPLAY=" + stalls_at_window.name, "",
         "app: the X server of DISPLAY=" + stalls_at_window.name + stopped_answering +
             "set DISPLAY to one that answers, or " + without_x,
         false, &x, true},
        {"", "-platform offscreen -display " + stalls_offscreen.name,
         "app: -platform offscreen: the X server of -display " + stalls_offscreen.name + stopped_answering +
             "give -display one that answers, or run without an X server with -platform offscreen and no "
             "-display (no display sources then)",
         false, &x, true},
        {"DISPLAY=" + x.display() + ".1", "",
         "app: the X server of DISPLAY=" + x.display() + ".1 has no screen 1: set DISPLAY to a screen " +
             "that it has (" + x.display() + ".0 is its first), or " + without_x,
         false, &x},
        {"", "-platform offscreen -display " + stopped.display(),
         "app: -platform offscreen: the X server of -display " + stopped.display() + no_answer +
             "give -display one that answers, or run without an X server with -platform offscreen and no "
             "-display (no display sources then)",
         false, &stopped},
        {"XAUTHORITY=" + netns_test::shell_quote(client_cookie.string()) + " DISPLAY=" + guarded.display(),
         "",
         "app: the X server of DISPLAY=" + guarded.display() +
             " refused the connection (Invalid MIT-MAGIC-COOKIE-1 key): set XAUTHORITY to the file that "
             "holds the server's cookie (now XAUTHORITY=" +
             client_cookie.string() + "), or " + without_x,
         false, &guarded},
        {"HOME=" + netns_test::shell_quote(folder.path), "-platform xcb -display " + guarded.display(),
         "app: -platform xcb: the X server of -display " + guarded.display() +
             " refused the connection (Authorization required, but no authorization protocol specified): set "
             "XAUTHORITY to the file that holds the server's cookie (XAUTHORITY is not set: ~/.Xauthority is "
             "read), or run without an X server with -platform offscreen and no -display (no display sources "
             "then)",
         false, &guarded},
        // Offscreen serves the monitors of the X server named: one that
        // refuses the client is no less an error there.
        {"QT_QPA_PLATFORM=offscreen XAUTHORITY=" + netns_test::shell_quote(client_cookie.string()) +
             " DISPLAY=" + guarded.display(),
         "",
         "app: QT_QPA_PLATFORM=offscreen: the X server of DISPLAY=" + guarded.display() +
             " refused the connection (Invalid MIT-MAGIC-COOKIE-1 key): set XAUTHORITY to the file that "
             "holds the server's cookie (now XAUTHORITY=" +
             client_cookie.string() + "), or " + without_x,
         false, &guarded},
        {"HOME=" + netns_test::shell_quote(folder.path), "-platform offscreen -display " + guarded.display(),
         "app: -platform offscreen: the X server of -display " + guarded.display() +
             " refused the connection (Authorization required, but no authorization protocol specified): set "
             "XAUTHORITY to the file that holds the server's cookie (XAUTHORITY is not set: ~/.Xauthority is "
             "read), or run without an X server with -platform offscreen and no -display (no display sources "
             "then)",
         false, &guarded},
    };
    for (const auto& c : cases) {
        const xvfb_server* server = c.with_x ? &x : c.needs;
        if (server && !server->available()) {
            printf("app_e2e: %s (mirevo %s) not run: %s\n", c.env.c_str(), c.args.c_str(),
                   server->why_not().c_str());
            continue;
        }
        const std::string env = c.with_x ? "DISPLAY=" + x.display() + " " + c.env : c.env;
        SCOPED_TRACE(env + " mirevo " + c.args);
        std::string out;
        EXPECT_EQ(run_to_end(env, c.args, &out), 1) << out;
        std::vector<std::string> lines = netns_test::output_lines(out);
        std::transform(lines.begin(), lines.end(), lines.begin(), listed);
        if (c.platform_up && !lines.empty()) lines.erase(lines.begin(), lines.end() - 1);
        EXPECT_EQ(lines, (std::vector<std::string>{c.line})) << out;
    }
    // A plugin that is there but finds no device or no screen: Qt would
    // abort while it starts (eglfs, minimalegl) or at the first window
    // (linuxfb). What Qt said is in the line, which differs by machine.
    const bool devices = access("/dev/fb0", F_OK) == 0 || access("/dev/dri", F_OK) == 0;
    struct {
        std::string env, args, asked, ask;
    } no_device[] = {
        {"", "-platform eglfs", "-platform eglfs", "-platform "},
        {"", "-platform minimalegl", "-platform minimalegl", "-platform "},
        {"QT_QPA_PLATFORM=LinuxFB", "", "QT_QPA_PLATFORM=LinuxFB", "QT_QPA_PLATFORM="},
        {"", "-platform 'linuxfb;offscreen'", "-platform linuxfb;offscreen", "-platform "},
    };
    for (const auto& c : no_device) {
        if (devices) {
            printf("app_e2e: %s (mirevo %s) not run: this machine has a framebuffer or DRM device\n",
                   c.env.c_str(), c.args.c_str());
            continue;
        }
        SCOPED_TRACE(c.env + " mirevo " + c.args);
        std::string out;
        EXPECT_EQ(run_to_end(c.env, c.args, &out), 1) << out;
        std::vector<std::string> lines = netns_test::output_lines(out);
        ASSERT_EQ(lines.size(), 1u) << out;
        EXPECT_EQ(lines[0].rfind("app: " + c.asked + ": ", 0), 0u) << lines[0];
        const std::string tail = ": ask for one that is there (" + c.ask + "xcb with an X server, or " +
                                 c.ask + "offscreen: no display sources then)";
        EXPECT_TRUE(lines[0].size() > tail.size() &&
                    lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) == 0)
            << lines[0];
    }
}

// The X server ends while the program starts: after the program's own look
// at it, before Qt's platform connects. Qt cannot start its platform and
// would abort with a hint to reinstall; the one line carries what Qt said
// about the display, without that hint, and the status is 1.
TEST(app_e2e, an_x_server_that_ends_while_qt_connects_gives_one_line_without_the_hint_to_reinstall) {
    xvfb_server x("640x480x24");
    if (!x.available()) GTEST_SKIP() << x.why_not();
    relayed_display gone(x.display(), relayed_display::then::gone);
    ASSERT_FALSE(gone.name.empty());
    std::string out;
    EXPECT_EQ(run_to_end("DISPLAY=" + gone.name, "", &out), 1) << out;
    const std::vector<std::string> lines = netns_test::output_lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines[0].rfind("app: Qt's platform cannot start (qt.qpa.xcb: could not connect to display " +
                                 gone.name + ";",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[0].find("einstall"), std::string::npos) << lines[0];
}

// How start_offscreen starts the program.
struct offscreen_start {
    bool under_nohup = false;
    // As a parent that blocks the signals that end the program passes them
    // on (a thread that reads its signals through a signalfd, a process
    // supervisor).
    bool ending_signals_blocked = false;
    // A command that runs the program (its words before the program's).
    std::vector<std::string> under;
    // Its arguments. When there are any, they ask for the platform and
    // QT_QPA_PLATFORM is left unset.
    std::vector<std::string> args;
    // QT_QPA_PLATFORM where not empty (instead of the above), and the X
    // display that DISPLAY names (unset where empty).
    std::string platform, display;
    // Where standard output and error go instead of the log, when not -1.
    int output = -1;
};

// Starts the program without an X server (offscreen) unless how says
// otherwise, its home in dir and its log in dir/mirevo.log. Its process id,
// or -1.
pid_t start_offscreen(const fs::path& dir, const offscreen_start& how = {}) {
    const fs::path log = dir / "mirevo.log";
    // Made before the fork: a child of a threaded process had better only
    // exec.
    std::vector<std::string> words = how.under;
    if (how.under_nohup) words.push_back("nohup");
    words.push_back(MIREVO_PROGRAM);
    words.insert(words.end(), how.args.begin(), how.args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = how.output >= 0 ? how.output : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (how.display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", how.display.c_str(), 1);
        if (!how.platform.empty())
            setenv("QT_QPA_PLATFORM", how.platform.c_str(), 1);
        else if (how.args.empty())
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        else
            unsetenv("QT_QPA_PLATFORM");
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        // A program that serves no display says so even when only warnings
        // are asked for (the exit state and each display served are
        // information lines).
        setenv("MIREVO_LOG_LEVEL", "warning,ServiceListWindowController=info,AppDelegate=info", 1);
        // Never the machine's bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", dbus_unix_address((dir / "no-bus").string()).c_str(), 1);
        // A hang-up ends it unless nohup says otherwise, whatever the
        // test's own runner was started with.
        signal(SIGHUP, SIG_DFL);
        if (how.ending_signals_blocked) {
            sigset_t ending;
            sigemptyset(&ending);
            for (int s : {SIGINT, SIGTERM, SIGHUP})
                sigaddset(&ending, s);
            sigprocmask(SIG_BLOCK, &ending, nullptr);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits until the program started by start_offscreen is up and past
// launching, having said `said` (by default the one line about the missing
// X server); its log by then.
std::string wait_launched_offscreen(const fs::path& log, const std::string& said = "no display sources") {
    std::string text;
    dispatch_test::wait_for([&] {
        text = read_file(log);
        return text.find(said) != std::string::npos;
    });
    return text;
}

TEST(app_e2e, without_an_x_server_it_runs_offscreen_with_no_sources_until_sigterm) {
    temp_folder folder("mirevo_headless.");
    ASSERT_FALSE(folder.path.empty());
    fs::path dir = folder.path;
    fs::path log = dir / "mirevo.log";
    pid_t pid = start_offscreen(dir);
    ASSERT_GT(pid, 0);
    std::string text = wait_launched_offscreen(log);
    EXPECT_NE(text.find("Displays: no X server"), std::string::npos) << text;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << text; // still running
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
    EXPECT_NE(read_file(log).find("exitState=50"), std::string::npos);
}

// A signal that ends the program while its check of the X server waits for
// a server that never answers ends the check's child too: nothing is left
// holding the program's output (a pipe to cat, a supervisor's log), which
// reaches its end at once. SIGKILL too, which the program cannot catch.
TEST(app_e2e, a_signal_while_the_x_server_check_waits_leaves_no_process_behind) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        loopback_display silent(true);
        ASSERT_FALSE(silent.name.empty());
        temp_folder folder("mirevo_check_signal.");
        ASSERT_FALSE(folder.path.empty());
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = start_offscreen(
            folder.path, {.args = {"-platform", "xcb"}, .display = silent.name, .output = out[1]});
        close(out[1]);
        ASSERT_GT(pid, 0);
        // The check has connected: its connection waits at the port.
        EXPECT_TRUE(dispatch_test::wait_for([&] {
            pollfd p = {silent.sock, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        })) << "no connection came";
        ASSERT_EQ(kill(pid, sig), 0);
        // The end of the output, whatever the program wrote before it.
        std::string said;
        const bool ended = dispatch_test::wait_for(
            [&] {
                pollfd p = {out[0], POLLIN, 0};
                if (poll(&p, 1, 100) != 1) return false;
                char buf[512];
                const ssize_t n = read(out[0], buf, sizeof buf);
                if (n > 0) said.append(buf, static_cast<size_t>(n));
                return n == 0;
            },
            5 * NSEC_PER_SEC);
        EXPECT_TRUE(ended) << "the output is still open 5 s after the signal; it said: " << said;
        // The program itself ended by the signal.
        int status = 0;
        if (!dispatch_test::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            ADD_FAILURE() << "the program runs on after the signal; it said: " << said;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << ": " << said;
        close(out[0]);
    }
}

// Whether the signal sig is in the set `field` (SigIgn, SigCgt, ...) of the
// process's status.
bool signal_in(pid_t pid, const std::string& field, int sig) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field + ":", 0) == 0)
            return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// A hang-up of the terminal ends the program as SIGTERM does, but not when
// it was started under nohup: then it runs on, until SIGTERM.
TEST(app_e2e, a_hang_up_ends_the_program_unless_it_was_started_under_nohup) {
    // How long the hang-up took to end the program started plainly.
    int64_t hang_up_end_us = 0;
    for (bool nohup : {false, true}) {
        SCOPED_TRACE(nohup ? "under nohup" : "plain");
        temp_folder folder("mirevo_hangup.");
        ASSERT_FALSE(folder.path.empty());
        fs::path dir = folder.path;
        fs::path log = dir / "mirevo.log";
        pid_t pid = start_offscreen(dir, {.under_nohup = nohup});
        ASSERT_GT(pid, 0);
        std::string text = wait_launched_offscreen(log);
        EXPECT_NE(text.find("no display sources"), std::string::npos) << text;
        if (nohup) {
            // Left ignored, the kernel drops the hang-up: nothing in the
            // program catches it. What the main thread blocks (SigBlk) is
            // no sign of that: starting a thread blocks every signal in the
            // thread that starts it for an instant (the C library does so
            // around the clone), and a hang-up that comes then is queued
            // and dropped as soon as a thread takes it.
            EXPECT_TRUE(signal_in(pid, "SigIgn", SIGHUP)) << text;
            EXPECT_FALSE(signal_in(pid, "SigCgt", SIGHUP)) << text;
            ASSERT_EQ(kill(pid, SIGHUP), 0);
            // Still running after the time in which a hang-up ends it: the
            // program ends no sooner than 0.6 s after a terminate request
            // (the controllers' BYE), and with nothing to write out, then.
            // Three times what it took here without nohup, under the same
            // load, and 5 s at the least, is surely past it.
            const int64_t calm_us = std::max<int64_t>(5000000, 3 * hang_up_end_us);
            int status = 0;
            const bool ended = dispatch_test::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                                       calm_us * 1000);
            EXPECT_FALSE(ended) << read_file(log);
            if (ended) continue;
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
        } else {
            const int64_t sent_us = tdu_mtime_us();
            ASSERT_EQ(kill(pid, SIGHUP), 0);
            EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
            hang_up_end_us = tdu_mtime_us() - sent_us;
            printf("app_e2e: a hang-up ended the program in %d ms\n",
                   static_cast<int>(hang_up_end_us / 1000));
        }
        EXPECT_NE(read_file(log).find("exitState=50"), std::string::npos) << read_file(log);
    }
}

// A start that the machine makes slow goes on for as long as it takes while
// the X server answers: here Qt's xcb plugin takes 15 s to open, more than
// the X server's bound, as from a cold start on a slow disk. An X server
// stopped meanwhile, after the program's check, ends the start with the one
// line and status 1 all the same.
TEST(app_e2e, a_start_slower_than_the_x_servers_bound_goes_on_while_the_server_answers) {
    std::string plugin;
    std::error_code ec;
    for (const auto& arch : fs::directory_iterator("/usr/lib", ec))
        if (fs::exists(arch.path() / "qt6/plugins/platforms/libqxcb.so"))
            plugin = (arch.path() / "qt6/plugins/platforms/libqxcb.so").string();
    ASSERT_FALSE(plugin.empty()) << "Qt's xcb platform plugin is not installed";
    std::string out;
    if (netns_test::run_command("strace -f -qq -o /dev/null true 2>&1", &out) != 0)
        GTEST_SKIP() << "strace cannot trace a program here: " << out;
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the X server stopped after the check" : "the X server answers");
        xvfb_server x("640x480x24");
        if (!x.available()) GTEST_SKIP() << x.why_not();
        temp_folder folder("mirevo_slow_start.");
        ASSERT_FALSE(folder.path.empty());
        const fs::path dir = folder.path, log = dir / "mirevo.log", traced = dir / "strace.out";
        // -D: the program itself is the child, strace its grandchild. The
        // program reads the plugin's metadata before its check of the X
        // server, and Qt loads it after: the opens from the second on are
        // delayed, and each is written out as its delay begins. The leak
        // check of a sanitizer build cannot work in a traced process: the
        // untraced runs make it.
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string asan_options =
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
        const pid_t pid = start_offscreen(
            dir, {.under = {"env", asan_options, "strace", "-D", "-f", "-qq", "-o", traced.string(), "-P",
                            plugin, "-e", "trace=openat", "-e", "inject=openat:delay_exit=15000000:when=2+"},
                  .args = {"-platform", "xcb"},
                  .display = x.display()});
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        std::string text;
        if (stopped) {
            EXPECT_TRUE(dispatch_test::wait_for(
                [&] { return read_file(traced).find("(DELAYED)") != std::string::npos; }, 300 * NSEC_PER_SEC))
                << read_file(log);
            x.pause();
            EXPECT_EQ(wait_exit(pid, 300), 1) << read_file(log);
            const std::vector<std::string> lines = netns_test::output_lines(read_file(log));
            EXPECT_TRUE(std::count_if(
                            lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.rfind(
                                           "app: -platform xcb: the X server of DISPLAY=" + x.display() +
                                               " stopped answering while the program started (no answer to a "
                                               "new connection within 10 s): ",
                                           0) == 0;
                            }) == 1)
                << read_file(log);
            continue;
        }
        dispatch_test::wait_for(
            [&] {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                text = read_file(log);
                return ended || text.find("Display index=0") != std::string::npos;
            },
            300 * NSEC_PER_SEC);
        ASSERT_FALSE(ended) << "status " << status << ": " << text;
        EXPECT_NE(text.find("Display index=0"), std::string::npos) << text;
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(pid, 30), 0) << read_file(log);
        EXPECT_EQ(read_file(log).find("stopped answering"), std::string::npos) << read_file(log);
    }
}

// A parent that blocks the signals that end the program (a thread that reads
// its signals through a signalfd, a process supervisor) passes them on
// blocked: each still ends it in order.
TEST(app_e2e, a_signal_that_its_parent_blocked_still_ends_the_program) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        temp_folder folder("mirevo_blocked.");
        ASSERT_FALSE(folder.path.empty());
        fs::path dir = folder.path;
        fs::path log = dir / "mirevo.log";
        pid_t pid = start_offscreen(dir, {.ending_signals_blocked = true});
        ASSERT_GT(pid, 0);
        std::string text = wait_launched_offscreen(log);
        EXPECT_NE(text.find("no display sources"), std::string::npos) << text;
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
        EXPECT_NE(read_file(log).find("exitState=50"), std::string::npos) << read_file(log);
    }
}

// Where Qt can start the platform asked for, the program runs: xcb with an X
// server at DISPLAY or -display (whose monitors it serves then), also as the
// last of a list, and offscreen without one, in any case, -platform over
// QT_QPA_PLATFORM; offscreen serves the monitors of the X server that
// -display names too. What Qt said while it started (the platform that it
// tried first and could not start) comes out as Qt gives it, with its
// category.
TEST(app_e2e, where_qt_can_start_its_platform_the_program_runs) {
    loopback_display refused;
    ASSERT_FALSE(refused.name.empty());
    xvfb_server x("640x480x24");
    const std::string serves = "Display index=0", none = "no display sources";
    struct {
        offscreen_start how;
        std::string said;
        bool with_x = false;
        std::string qt_said = ""; // a line that begins so
    } cases[] = {
        {{.args = {"-platform", "xcb"}, .display = x.display()}, serves, true},
        {{.args = {"-display", x.display()}}, serves, true},
        {{.platform = "wayland;xcb", .display = x.display()}, serves, true},
        {{.args = {"-platform", "offscreen", "-display", x.display()}}, serves, true},
        {{.platform = "OFFSCREEN", .display = refused.name}, none},
        {{.args = {"-platform", "offscreen:fontengine=freetype"}, .platform = "xcb", .display = refused.name},
         none},
        {{.platform = "xcb;offscreen"}, none, false, "qt.qpa.xcb: could not connect to display"},
    };
    for (const auto& c : cases) {
        std::string line = "QT_QPA_PLATFORM=" + c.how.platform + " DISPLAY=" + c.how.display + " mirevo";
        for (const std::string& a : c.how.args)
            line += " " + a;
        if (c.with_x && !x.available()) {
            printf("app_e2e: %s not run: %s\n", line.c_str(), x.why_not().c_str());
            continue;
        }
        SCOPED_TRACE(line);
        temp_folder folder("mirevo_platform.");
        ASSERT_FALSE(folder.path.empty());
        const fs::path dir = folder.path;
        const fs::path log = dir / "mirevo.log";
        pid_t pid = start_offscreen(dir, c.how);
        ASSERT_GT(pid, 0);
        std::string text = wait_launched_offscreen(log, c.said);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        if (!c.qt_said.empty()) {
            const std::vector<std::string> lines = netns_test::output_lines(text);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(c.qt_said, 0) == 0;
            })) << text;
        }
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
    }
}

// Besides --help, the command line takes Qt's own options, and the program
// runs with them (here the platform given there); any other argument gives
// the usage on standard error and status 2, before the display is looked at
// (there is none here) and without starting anything.
TEST(app_e2e, qt_options_are_taken_and_any_other_argument_gives_the_usage_and_status_2) {
    // Displays are captured from -display's X server: one that refuses.
    loopback_display no_x;
    ASSERT_FALSE(no_x.name.empty());
    const std::vector<std::vector<std::string>> taken = {
        {"-platform", "offscreen"},
        {"--platform", "offscreen", "-reverse", "--style=fusion", "-stylesheet", "none.qss", "-qwindowtitle",
         "-t", "-display", no_x.name, "-name", "n", "--widgetcount"},
    };
    for (const auto& args : taken) {
        std::string line;
        for (const std::string& a : args)
            line += " " + a;
        SCOPED_TRACE("mirevo" + line);
        temp_folder folder("mirevo_options.");
        ASSERT_FALSE(folder.path.empty());
        fs::path dir = folder.path;
        fs::path log = dir / "mirevo.log";
        pid_t pid = start_offscreen(dir, {.args = args});
        ASSERT_GT(pid, 0);
        std::string text = wait_launched_offscreen(log);
        EXPECT_NE(text.find("no display sources"), std::string::npos) << text;
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(pid, 10), 0) << read_file(log);
    }

    struct {
        const char* args;
        const char* why;
    } refused[] = {
        {"--version", "unknown option --version"},
        {"-v", "unknown option -v"},
        {"movie.mov", "unexpected argument movie.mov"},
        // Qt takes "-platform NAME" only.
        {"-platform=offscreen", "unknown option -platform=offscreen"},
        {"-platform offscreen --no-such-option", "unknown option --no-such-option"},
        {"-reverse -style", "-style needs a value"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string("mirevo ") + c.args);
        std::string err;
        EXPECT_EQ(run_to_end("", c.args, &err), 2) << err;
        // Why, then the usage.
        std::vector<std::string> lines = netns_test::output_lines(err);
        lines.resize(2);
        EXPECT_EQ(lines,
                  (std::vector<std::string>{std::string("mirevo: ") + c.why, "usage: mirevo [QT OPTIONS]"}))
            << err;
    }
}

} // namespace
