// The client's pump as tshark dissects it: command-only RTP packets of
// payload type 0 with our source identifier and extension profiles, every
// 250 ms while a command waits for its acknowledgement, every 80 ms while
// real-time values wait.
#include "peer/client/cli.hpp"
#include "support/client_test_util.hpp"
#include "support/media_test_tools.hpp"
#include "support/tshark_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace client_test;

namespace {

std::atomic<int> from_client{0};

void counting_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t t) {
    from_client++;
    test_controller::on_ext(ctx, profile, ext, len, t);
}

struct pump_pace {
    double median = 0; // seconds
    size_t pairs = 0;
};

// The median of the paces between every two packets of a piece of a run, a
// pace being their distance over the count of gaps between them. A packet
// that leaves less than half the interval after or before another is left
// out, and the run is cut there; a run is also cut where a gap is longer
// than one and a half intervals.
pump_pace median_pace(const std::vector<std::vector<double>>& runs, double interval) {
    std::vector<double> paces;
    std::vector<double> piece;
    auto take_piece = [&] {
        for (size_t i = 0; i < piece.size(); i++)
            for (size_t j = i + 1; j < piece.size(); j++)
                paces.push_back((piece[j] - piece[i]) / static_cast<double>(j - i));
        piece.clear();
    };
    for (const auto& run : runs) {
        for (size_t i = 0; i < run.size(); i++) {
            bool alone = (i == 0 || run[i] - run[i - 1] >= interval / 2) &&
                         (i + 1 == run.size() || run[i + 1] - run[i] >= interval / 2);
            if (!alone || (!piece.empty() && run[i] - piece.back() > 1.5 * interval)) take_piece();
            if (alone) piece.push_back(run[i]);
        }
        take_piece();
    }
    if (paces.empty()) return {};
    auto mid = paces.begin() + static_cast<std::ptrdiff_t>(paces.size() / 2);
    std::nth_element(paces.begin(), mid, paces.end());
    return {*mid, paces.size()};
}

// The reading, on packet times of captures whose calls of the pump were
// held: the first calls held by gdb in non-stop mode on a loaded machine
// (the first tick held past the next points of the grid, the call into which
// the timer merged them right after it, then ticks on the grid), or threads
// of the process held at random by ptrace (the timer's own thread held past
// a point, which then has no packet of its own).
TEST(cli_tshark, reads_the_interval_through_held_calls) {
    struct {
        const char* what;
        double interval_ms;     // the pump's
        std::vector<double> ms; // packet times
    } cases[] = {
        {"first tick held past two points, the next beside them",
         250,
         {775.9, 781.9, 786.0, 1037.9, 1301.4, 1530.6, 1782.5}},
        {"first tick held past two points, the next 78 ms late",
         250,
         {705.1, 707.4, 857.7, 1033.2, 1286.0, 1530.1, 1780.1}},
        {"a pump of 200 ms, first tick held", 200, {548.8, 552.4, 622.1, 774.5, 973.7, 1172.8, 1371.2}},
        {"a pump of 300 ms, first tick held", 300, {488.0, 490.8, 678.7, 938.2, 1241.6, 1535.2, 1836.3}},
        {"a point missed by the timer, the tick before 43 ms late",
         250,
         {15.8, 314.8, 792.3, 1027.9, 1283.7, 1545.3, 1771.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> times;
        for (double ms : c.ms)
            times.push_back(ms / 1000);
        EXPECT_NEAR(median_pace({times}, 0.250).median * 1000, c.interval_ms, 0.05 * c.interval_ms);
    }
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
    // HELLO's kick and seven ticks of the pump that repeat it, then about two
    // dozen packets of real-time values: while threads are held, many of the
    // 80 ms ticks come late and leave short pieces, whose few paces a dozen
    // packets would leave to chance.
    const int hello_count = 8;
    const int capture_count = 34;

    // Ended however the test leaves it: a failed assertion returns at once,
    // and tshark would go on waiting for packets after the test.
    tshark_capture tshark(
        {"-f", "udp dst port " + std::to_string(srv.port), "-c", std::to_string(capture_count), "-w", file});
    const tshark_start started = tshark.wait_started();
    if (started == tshark_start::cannot_capture_here) GTEST_SKIP() << tshark.why;
    ASSERT_EQ(started, tshark_start::capturing) << tshark.why;

    dispatch_main_init();
    c3_ref<_client> cli = cli_create();
    rtv_set_mode(cli->rtv_values.get(), RTV_MODE_ALL);
    tdu_saddr a = srv.address();
    ASSERT_EQ(cli_connect_udp(cli.get(), &a), 0);
    // The unacknowledged HELLO, repeated.
    if (!transport_test::wait_for([&] { return from_client.load() >= hello_count; })) {
        EXPECT_TRUE(close_client(cli.get()));
        FAIL() << "the client sent " << from_client.load() << " datagrams while its HELLO waited, not "
               << hello_count << ": the pump does not repeat it";
    }
    // Then the server answers, and values change until the capture is full.
    srv.pump_on();
    float zoom = 1.0f;
    bool ended = transport_test::wait_for([&] {
        if (tshark.ended()) return true;
        ptz_rtv v{NAN, NAN, 0.5f, zoom += 0.5f};
        cli_send_ptz_rtv(cli.get(), &v);
        usleep(20000);
        return false;
    });
    EXPECT_TRUE(close_client(cli.get()));
    ASSERT_TRUE(ended) << "the capture did not see " << capture_count << " datagrams";

    std::string fields;
    media_test::run("tshark -r " + shell_quote(file) + " -d udp.port==" + std::to_string(srv.port) +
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
    // Intervals: HELLO repeated, then real-time values waiting. The pump's
    // timer keeps a fixed grid: a tick never comes before its point of the
    // grid, and a thread held off the CPU only makes ticks late. A late tick
    // lengthens the gap before it and shortens the one after; the pace between
    // two ticks k gaps apart is off by its lateness over k, and every pair of
    // ticks on time gives the interval exactly. So the median of the paces
    // between every two packets stays on the interval while a few ticks come
    // late by less than half an interval. Packets that leave less than half an
    // interval apart are not one point of the grid each: a call held past the
    // next point of the grid is followed at once by the one call into which
    // the timer merged the points it missed, a tick late by more than half an
    // interval leaves less than that before the next one on time, and the kick
    // of the first change of real-time values leaves near a tick. Such packets
    // are left out and the run is cut there, so every packet that counts is on
    // its point or late by less than half an interval. The timer's own thread
    // held past a point of the grid leaves that point without a packet: the
    // one call into which the timer merges the points it missed comes after
    // the last of them, less than twice the interval after the packet before
    // when that one was late. Two neighbouring points are less than one and a
    // half intervals apart, so the run is also cut where a gap is longer than
    // that, and two packets next to each other in a piece are neighbouring
    // points. HELLO's kick leaves first or second, beside the first tick or
    // later when the caller's thread is held: the first packet is left out,
    // and a kick that is second counts as a late first tick. A run of
    // real-time values opens with the packet of the call that took up the
    // faster grid. A pump 20% off either interval moves every pair, beyond the
    // bounds of 15%.
    std::vector<double> repeating;
    for (size_t i = 1; i < static_cast<size_t>(hello_count); i++) {
        EXPECT_EQ(packets[i].second, "0x9c50") << "packet " << i;
        repeating.push_back(packets[i].first);
    }
    std::vector<std::vector<double>> values; // its runs
    bool in_run = false;
    for (size_t i = hello_count; i < packets.size(); i++) {
        bool carries_values = packets[i].second == "0x9c54";
        if (carries_values && !in_run) values.emplace_back();
        if (carries_values) values.back().push_back(packets[i].first);
        in_run = carries_values;
    }
    struct {
        const char* what;
        double interval; // the pump's, in seconds
        pump_pace got;
    } paces[] = {{"repeating", 0.250, median_pace({repeating}, 0.250)},
                 {"real-time values", 0.080, median_pace(values, 0.080)}};
    printf("pump intervals: %s %.0f ms (median of %zu paces), %s %.0f ms (median of %zu paces)\n",
           paces[0].what, paces[0].got.median * 1000, paces[0].got.pairs, paces[1].what,
           paces[1].got.median * 1000, paces[1].got.pairs);
    for (const auto& p : paces) {
        SCOPED_TRACE(p.what);
        EXPECT_GT(p.got.pairs, 0u) << "no two packets between half and one and a half intervals apart";
        EXPECT_NEAR(p.got.median, p.interval, 0.15 * p.interval);
    }
}

} // namespace
