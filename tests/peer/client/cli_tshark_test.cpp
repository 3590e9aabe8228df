// The client's pump as tshark dissects it: command-only RTP packets of
// payload type 0 with our source identifier and extension profiles, every
// 250 ms while a command waits for its acknowledgement, every 80 ms while
// real-time values wait.
#include "peer/client/cli.hpp"
#include "support/client_test_util.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>

using namespace client_test;

namespace {

std::atomic<int> from_client{0};

void counting_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t t) {
    from_client++;
    test_controller::on_ext(ctx, profile, ext, len, t);
}

TEST(cli_tshark, shows_the_pump_of_the_client) {
    if (!media_test::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed (scripts/deps/peer.txt)";
    temp_folder dir("mirevo-capture-");
    ASSERT_FALSE(dir.path.empty());
    std::string file = dir / "client.pcapng";
    scripted_server srv;
    // The server acknowledges nothing at first: the client repeats HELLO.
    srv.pump_off();
    from_client = 0; // this run's datagrams only
    rtph_set_ext_handler(&srv.rtph, counting_ext, static_cast<test_controller*>(&srv));
    const int capture_count = 16;

    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(err[0]);
        std::string filter = "udp dst port " + std::to_string(srv.port);
        std::string count = std::to_string(capture_count);
        execlp("tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-c", count.c_str(), "-w", file.c_str(),
               (char*)nullptr);
        _exit(127);
    }
    close(err[1]);
    std::string said;
    char c;
    while (said.find("Capture started") == std::string::npos && read(err[0], &c, 1) == 1)
        said += c;
    close(err[0]);
    if (said.find("Capture started") == std::string::npos) {
        waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "cannot capture on the loopback interface here (needs root or the capture "
                        "capabilities): "
                     << said;
    }

    dispatch_main_init();
    c3_ref<_client> cli = cli_create();
    rtv_set_mode(cli->rtv_values.get(), RTV_MODE_ALL);
    tdu_saddr a = srv.address();
    ASSERT_EQ(cli_connect_udp(cli.get(), &a), 0);
    // Five repetitions of the unacknowledged HELLO.
    ASSERT_TRUE(transport_test::wait_for([] { return from_client.load() >= 5; }));
    // Then the server answers, and values change until the capture is full.
    srv.pump_on();
    float zoom = 1.0f;
    bool ended = transport_test::wait_for([&] {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        ptz_rtv v{NAN, NAN, 0.5f, zoom += 0.5f};
        cli_send_ptz_rtv(cli.get(), &v);
        usleep(20000);
        return false;
    });
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(close_client(cli.get()));
    ASSERT_TRUE(ended) << "the capture did not see " << capture_count << " datagrams";

    std::string fields;
    media_test::run("tshark -r " + file + " -d udp.port==" + std::to_string(srv.port) +
                        ",rtp -T fields -E separator=, -e frame.time_relative -e rtp.p_type -e rtp.ssrc "
                        "-e rtp.ext.profile 2>/dev/null",
                    &fields);
    std::istringstream lines(fields);
    std::string line;
    std::vector<std::pair<double, std::string>> packets;
    while (std::getline(lines, line)) {
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue; // tshark's own notes
        SCOPED_TRACE(line);
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string col; std::getline(cols, col, ',');)
            f.push_back(col);
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[1], "0");          // command-only packets
        EXPECT_EQ(f[2], "0x11223344"); // source identifier
        EXPECT_TRUE(f[3] == "0x9c50" || f[3] == "0x9c54") << f[3];
        packets.emplace_back(std::stod(f[0]), f[3]);
    }
    ASSERT_EQ(packets.size(), static_cast<size_t>(capture_count));
    // Intervals: HELLO repeated, then real-time values waiting.
    // The repeating pace is judged over the span of the pump's ticks (packet
    // 0 is HELLO's own kick, then the ticks while it waits): the timer keeps
    // its grid, so a tick that comes late (a thread held off the CPU) is
    // followed by one on time, and a single gap is short by as much as the
    // lateness. Over the span only the lateness of its first tick counts,
    // shared by every gap; half the repeating interval is a bound that no
    // such lateness crosses, and still far above the real-time values' pace.
    size_t last_tick = 1;
    if (packets[1].second == "0x9c50")
        while (last_tick < 4 && packets[last_tick + 1].second == "0x9c50")
            last_tick++;
    ASSERT_GE(last_tick, 2u) << "fewer than two repetitions of HELLO";
    const size_t slow_gaps = last_tick - 1;
    const double slow_pace = (packets[last_tick].first - packets[1].first) / static_cast<double>(slow_gaps);
    // The real-time values' pace is judged the same way, over each run of
    // packets that carry them. A run opens with the kick of the first change
    // or with a tick that found the change before the kick ran; either way the
    // timer takes up the faster grid there, and from the run's second packet
    // on the packets are its ticks, but for the kick's own packet, which may
    // still follow (at once, or after a tick that a held thread had due). A
    // tick however late leaves the next one on the grid, so a run's span of n
    // gaps is at least n - 1 intervals, n - 2 with the kick's packet among
    // them: three quarters of the interval is a bound that no lateness crosses
    // over the runs of this capture (about nine gaps), and that a pump sending
    // the values faster falls below.
    double fast_span = 0;
    size_t fast_gaps = 0;
    for (size_t begin = 0, end; begin < packets.size(); begin = end + 1) {
        end = begin;
        while (end < packets.size() && packets[end].second == "0x9c54")
            end++;
        if (end - begin < 3) continue;
        fast_span += packets[end - 1].first - packets[begin + 1].first;
        fast_gaps += end - begin - 2;
    }
    ASSERT_GT(fast_gaps, 0u) << "no run of real-time values";
    const double fast_pace = fast_span / static_cast<double>(fast_gaps);
    printf("pump intervals: repeating %.0f ms (pace over %zu gaps), real-time values %.0f ms (pace over %zu "
           "gaps)\n",
           slow_pace * 1000, slow_gaps, fast_pace * 1000, fast_gaps);
    // Timers never fire early; a loaded machine makes them late only.
    EXPECT_GE(slow_pace, 0.125);
    EXPECT_GE(fast_pace, 0.060);
    // Well below the repeating pace: two paces that keep the same interval
    // differ by lateness alone, either way.
    EXPECT_LT(fast_pace, slow_pace / 2);
}

} // namespace
