// ctl_receive against the server harness, the source's agent harness and a
// scripted server: its events, its exit status and what the server saw.
#include "support/child_process.hpp"
#include "support/client_test_util.hpp"
#include "support/media_test_tools.hpp"
#include "support/tshark_capture.hpp"

#include "../depac/rtp_capture.hpp"
#include "foundation/tdu_enc.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "peer/transport/rtp_tx_hook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <signal.h>
#include <sstream>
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

// Whether the agent harness is built (its path in *path). The harness
// records into the media folder its environment names: the test's own,
// removed when the test ends, never one in the home folder of whoever runs
// the tests.
bool agent_built(std::string* path) {
    *path = binary("source/agent_harness");
    struct stat st;
    if (stat(path->c_str(), &st) != 0) return false;
    EXPECT_FALSE(media_dir().empty());
    return true;
}

TEST(ctl_receive, switches_and_says_bye_to_the_agent_harness) {
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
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

// The lines of one stream: "stream", K "frame" lines in order, "end".
void check_stream_lines(const std::vector<std::string>& lines, const std::string& codec, int frames,
                        int width, int height) {
    std::vector<std::string> stream;
    for (const std::string& l : lines)
        if (l.rfind("event ", 0) != 0) stream.push_back(l);
    ASSERT_EQ(stream.size(), static_cast<size_t>(frames) + 2);
    EXPECT_EQ(stream[0], "stream codec=" + codec + " w=" + std::to_string(width) +
                             " h=" + std::to_string(height) + " pt=96");
    int64_t last_t = -1;
    for (int i = 0; i < frames; i++) {
        const std::string& l = stream[static_cast<size_t>(i) + 1];
        int n = -1, w = 0, h = 0;
        char pts[32] = "", md5[64] = "", file[64] = "";
        long long t = -1;
        ASSERT_EQ(sscanf(l.c_str(), "frame n=%d pts=%31s t=%lld w=%d h=%d md5=%63s file=%63s", &n, pts, &t,
                         &w, &h, md5, file),
                  7)
            << l;
        EXPECT_EQ(n, i);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_EQ(strlen(md5), 32u) << l;
        if (i == 0) {
            EXPECT_EQ(t, 0);
        }
        EXPECT_GE(t, last_t);
        last_t = t;
        // VP8 pictures carry no presentation time.
        if (codec == "vp8")
            EXPECT_STREQ(pts, "-");
        else
            EXPECT_NE(std::string(pts), "-");
        EXPECT_STREQ(file, "-");
    }
    long long k = -1, lost = -1, expected = -1, discarded = -1;
    ASSERT_EQ(sscanf(stream.back().c_str(), "end frames=%lld lost=%lld expected=%lld discarded=%lld", &k,
                     &lost, &expected, &discarded),
              4)
        << stream.back();
    EXPECT_EQ(k, frames);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(expected, frames);
    EXPECT_GE(discarded, 0);
}

// Waits (up to seconds) until the program has closed its standard output.
std::vector<std::string> lines_until_exit(child_process* p, int seconds) {
    server_test::wait_main(
        [&] {
            std::lock_guard<std::mutex> g(p->lock);
            return p->eof;
        },
        seconds);
    std::lock_guard<std::mutex> g(p->lock);
    return p->lines;
}

// A source that welcomes, takes every command and never answers the
// configuration switch, with or without stray RTP datagrams meanwhile: the
// source is alive, and ctl_receive ends with status 1 by the client's bound
// for the answer, naming it, before its own time-out (a minute, which ends
// the run without the bound).
TEST(ctl_receive, a_switch_never_answered_ends_with_status_1_naming_the_answer) {
    for (bool strays : {false, true}) {
        SCOPED_TRACE(strays ? "stray RTP datagrams meanwhile" : "nothing but acknowledgements");
        scripted_server srv;
        // Standard error too: one line there says what did not come.
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", binary("peer/ctl_receive")};
        for (const std::string& a : ctl_receive::args(srv.port, "60"))
            args.push_back(a);
        child_process ctl("/bin/sh", args);
        ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_HELLO));
        srv.send(PPCP_CMD_WELCOME, "maj=1;min=9");
        ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_SWITCH_REQ));
        c3_ref<dispatch_source> stray;
        if (strays) {
            // Video of a stream nobody asked for, from the sending queue.
            stray = dispatch_source_create_timer(srv.sdr.queue);
            auto seq = std::make_shared<uint16_t>(0);
            dispatch_source_set_event_handler(stray.get(), [&srv, seq] {
                transport_test::bytes d(200, 0x5A);
                const uint8_t head[12] = {
                    0x80, 96, uint8_t(*seq >> 8), uint8_t(*seq), 0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22};
                std::copy(head, head + 12, d.begin());
                ++*seq;
                srv.send_raw(d);
            });
            dispatch_source_set_timer(stray.get(), 0, 50 * NSEC_PER_MSEC, 0);
            dispatch_resume(stray.get());
        }
        std::vector<std::string> lines = lines_until_exit(&ctl, 90);
        if (stray) {
            dispatch_source_cancel(stray.get());
            transport_test::drain(srv.sdr.queue);
        }
        std::string printed;
        for (const std::string& l : lines)
            printed += "\n  " + l;
        EXPECT_EQ(exit_code(ctl.wait_exit()), 1);
        auto named = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("event no_answer name=SWITCH_ACK after_ms=", 0) == 0;
        });
        ASSERT_NE(named, lines.end()) << "no line names the SWITCH_ACK that did not come:" << printed;
        long long after_ms = -1;
        ASSERT_EQ(sscanf(named->c_str(), "event no_answer name=SWITCH_ACK after_ms=%lld", &after_ms), 1);
        EXPECT_GE(after_ms, CLI_ANSWER_TIME_US / 1000);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ctl_receive: no SWITCH_ACK within 10 s"),
                  lines.end())
            << printed;
        EXPECT_FALSE(has_prefix(lines, "event gone")) << printed;
        // It still said goodbye.
        EXPECT_EQ(srv.wait_cmd(PPCP_CMD_BYE).value_or(""), "res=1");
    }
}

// A source that vanishes mid-stream (killed: no BYE, no more datagrams) is
// taken as gone once it has sent nothing for the quiet time and left a
// probe unanswered as long: ctl_receive says so, with the silence as the
// client measured it, and ends with status 1 before its own time-out.
// However late a loaded machine runs the client's watch, the outcome is the
// same; the bound itself (20 to 22 s) is pinned on the manual clock
// (cli_liveness).
TEST(ctl_receive, a_source_that_vanishes_mid_stream_is_taken_as_gone) {
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
    child_process agent(path,
                        {"--port", std::to_string(server_test::test_first_port()), "--size", "320x240"});
    auto port = agent.line(0);
    ASSERT_TRUE(port);
    // Its own time-out ends the run whatever becomes of the watch.
    ctl_receive ctl({"--host", "127.0.0.1", "--port", *port, "--codec", "h264", "--size", "320x240",
                     "--frames", "100000", "--timeout", "100"});
    // A few pictures, then the source is gone.
    bool streaming = server_test::wait_main(
        [&] {
            std::lock_guard<std::mutex> g(ctl.lock);
            return std::count_if(ctl.lines.begin(), ctl.lines.end(),
                                 [](const std::string& l) { return l.rfind("frame ", 0) == 0; }) >= 3 ||
                   ctl.eof;
        },
        90);
    ASSERT_TRUE(streaming);
    kill(agent.pid, SIGKILL);
    agent.wait_exit();
    std::vector<std::string> lines = lines_until_exit(&ctl, 120);
    EXPECT_EQ(exit_code(ctl.wait_exit()), 1);
    ASSERT_FALSE(lines.empty());
    long long silent_ms = -1;
    ASSERT_EQ(sscanf(lines.back().c_str(), "event gone silent_ms=%lld", &silent_ms), 1) << lines.back();
    // Never sooner than the quiet time and the probe's.
    EXPECT_GE(silent_ms, 2 * CLI_PROBE_TIME_US / 1000);
}

// --out DIR: a folder that is not there is made and the pictures land in
// it; a folder that cannot be made ends the run before it begins; a picture
// that cannot be written ends it at once, never with status 0.
TEST(ctl_receive, writes_pictures_into_a_folder_it_makes_or_ends_with_status_1) {
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
    temp_folder top("mirevo-ctl-out-");
    ASSERT_FALSE(top.path.empty());
    const std::string dir = top / "new/frames";
    {
        SCOPED_TRACE("a folder that is not there");
        child_process agent(path,
                            {"--port", std::to_string(server_test::test_first_port()), "--size", "320x240"});
        auto port = agent.line(0);
        ASSERT_TRUE(port);
        ctl_receive ctl({"--host", "127.0.0.1", "--port", *port, "--codec", "vp8", "--size", "320x240",
                         "--frames", "3", "--timeout", "60", "--out", dir});
        std::vector<std::string> lines = ctl.all_lines();
        EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
        int written = 0;
        for (const std::string& l : lines) {
            const size_t at = l.find(" file=");
            if (l.rfind("frame ", 0) != 0 || at == std::string::npos) continue;
            const std::string file = l.substr(at + 6);
            struct stat st;
            ASSERT_EQ(stat((dir + "/" + file).c_str(), &st), 0) << l;
            EXPECT_EQ(st.st_size, 320 * 240 * 3 / 2);
            written++;
        }
        EXPECT_EQ(written, 3);
    }
    {
        SCOPED_TRACE("a folder that cannot be made: a file is in its way");
        const std::string file = top / "file";
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ctl_receive ctl(
            {"--host", "127.0.0.1", "--port", "1977", "--codec", "vp8", "--out", file + "/frames"});
        EXPECT_TRUE(ctl.all_lines().empty());
        EXPECT_EQ(exit_code(ctl.wait_exit()), 1);
    }
    {
        SCOPED_TRACE("the first picture does not fit");
        if (geteuid() != 0 || !media_test::have_tool("unshare"))
            GTEST_SKIP() << "a small tmpfs needs root and unshare";
        child_process agent(path,
                            {"--port", std::to_string(server_test::test_first_port()), "--size", "320x240"});
        auto port = agent.line(0);
        ASSERT_TRUE(port);
        const std::string small = top / "small";
        mkdir(small.c_str(), 0777);
        // A 64 KiB file system holds no 112.5 KiB picture.
        child_process ctl("/usr/bin/unshare",
                          {"-m",
                           "--propagation",
                           "private",
                           "sh",
                           "-c",
                           "mount -t tmpfs -o size=64k mirevo-out \"$1\" && shift && exec \"$@\"",
                           "sh",
                           small,
                           binary("peer/ctl_receive"),
                           "--host",
                           "127.0.0.1",
                           "--port",
                           *port,
                           "--codec",
                           "vp8",
                           "--size",
                           "320x240",
                           "--frames",
                           "5",
                           "--timeout",
                           "60",
                           "--out",
                           small});
        std::vector<std::string> lines = ctl.all_lines();
        const int status = exit_code(ctl.wait_exit());
        if (status == 32 || lines.empty()) GTEST_SKIP() << "no tmpfs mount here (status " << status << ")";
        EXPECT_EQ(status, 1);
        std::vector<std::string> frames;
        for (const std::string& l : lines)
            if (l.rfind("frame ", 0) == 0) frames.push_back(l);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_NE(frames[0].find(" file=-"), std::string::npos) << frames[0];
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("end ", 0) == 0; }));
    }
}

TEST(ctl_receive, receives_both_codecs_from_the_agent_harness) {
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
    struct row {
        std::vector<std::string> extra;
        const char* codec;
    };
    const row rows[] = {
        {{"--codec", "h264"}, "h264"},
        {{"--codec", "vp8"}, "vp8"},
        {{"--codec", "h264", "--clock", "30"}, "h264"},
        {{"--codec", "vp8", "--clock", "30", "--resync", "50,200", "--hq"}, "vp8"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.extra.back());
        child_process agent(path,
                            {"--port", std::to_string(server_test::test_first_port()), "--size", "320x240"});
        auto port = agent.line(0);
        ASSERT_TRUE(port);
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", *port,    "--frames",
                                         "12",     "--timeout", "60",     "--size", "320x240"};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        ctl_receive ctl(args);
        std::vector<std::string> lines = ctl.all_lines();
        EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
        check_stream_lines(lines, r.codec, 12, 320, 240);
    }
}

TEST(ctl_receive, a_refused_stream_ends_with_status_1) {
    scripted_server srv;
    ctl_receive ctl({"--host", "127.0.0.1", "--port", std::to_string(srv.port), "--codec", "vp8", "--size",
                     "640x360", "--hq", "--timeout", "20"});
    ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_HELLO));
    srv.send(PPCP_CMD_WELCOME, "maj=1;min=2");
    srv.send(PPCP_CMD_CAP, "cap=video(w=640\\;h=480)");
    auto req = srv.wait_cmd(PPCP_CMD_STREAM_REQ);
    ASSERT_TRUE(req);
    EXPECT_EQ(*req, "qmode=hq;maxsize=640x360;enc=vp8");
    srv.send(PPCP_CMD_STREAM_REFUSED);
    std::vector<std::string> lines = ctl.all_lines();
    EXPECT_EQ(exit_code(ctl.wait_exit()), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event stream_refused"), lines.end());
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_BYE).value_or(""), "res=1");
}

// The transmission hook of agent_harness as tshark sees it on the wire. Seed
// 127 first holds a stretch of datagrams behind a stall of 0.69 s, then
// drops a burst of 610, then lets 2,783 through untouched. A burst also ends
// once it has lasted RTP_TX_HOOK_MAX_BURST_US, which a stream slowed down by
// a loaded machine (or a sanitizer) reaches before its count.
TEST(ctl_receive, tshark_shows_the_tx_hook_drops_and_stall) {
    if (!media_test::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed (scripts/deps/peer.txt)";
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
    temp_folder dir("mirevo-hook-");
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir / "hook.pcapng";
    child_process agent(path, {"--port", std::to_string(server_test::test_first_port()), "--tx-hook", "127"});
    auto port = agent.line(0);
    ASSERT_TRUE(port);
    tshark_capture tshark({"-f", "udp src port " + *port, "-w", file});
    const tshark_start started = tshark.wait_started();
    if (started == tshark_start::cannot_capture_here) GTEST_SKIP() << tshark.why;
    ASSERT_EQ(started, tshark_start::capturing) << tshark.why;
    // The controller takes what comes until the hook has let more than 1,000
    // datagrams through (past the stall and the burst), however long the
    // agent takes for them; then it is sent away. Its time-out only bounds a
    // broken build.
    ctl_receive ctl({"--host", "127.0.0.1", "--port", *port, "--codec", "h264", "--size", "1280x720",
                     "--frames", "100000", "--timeout", "600"});
    for (size_t i = 1; i <= 1001; i++)
        ASSERT_TRUE(agent.line(i)) << "the agent printed no more after " << i - 1 << " datagrams";
    kill(ctl.pid, SIGTERM);
    ctl.wait_exit();
    kill(agent.pid, SIGTERM);
    std::vector<std::string> printed = agent.all_lines();
    EXPECT_EQ(exit_code(agent.wait_exit()), 0);
    tshark.stop();

    std::string fields;
    media_test::run("tshark -r " + shell_quote(file) + " -d udp.port==" + *port +
                        ",rtp -T fields -E separator=, -e frame.time_epoch -e rtp.p_type -e rtp.seq "
                        "-e rtp.timestamp 2>/dev/null",
                    &fields);
    struct datagram {
        double time;
        int pt;
        int seq;
        uint32_t ts;
    };
    std::vector<datagram> wire;
    std::istringstream rows(fields);
    for (std::string row; std::getline(rows, row);) {
        datagram d{};
        if (sscanf(row.c_str(), "%lf,%d,%d,%u", &d.time, &d.pt, &d.seq, &d.ts) == 4) wire.push_back(d);
    }
    // What the hook let through is on the wire, in its order (the pump's
    // own command packets, which bypass the hook, come in between); the
    // last ones go after the controller left, to nobody.
    std::vector<int> sent;
    for (size_t i = 1; i < printed.size(); i++) {
        int seq = -1;
        ASSERT_EQ(sscanf(printed[i].c_str(), "send seq=%d", &seq), 1) << printed[i];
        sent.push_back(seq);
    }
    ASSERT_GT(sent.size(), 1000u);
    // Up to the last datagram on the wire, every one printed is there.
    int last_video = -1;
    for (const datagram& d : wire)
        if (d.pt == 96) last_video = d.seq;
    size_t upto = 0;
    for (size_t i = 0; i < sent.size(); i++)
        if (sent[i] == last_video) upto = i + 1;
    EXPECT_GT(upto, sent.size() * 9 / 10);
    size_t at = 0;
    for (const datagram& d : wire)
        if (at < upto && d.pt == 96 && d.seq == sent[at]) at++;
    EXPECT_EQ(at, upto) << "datagram " << (at < upto ? sent[at] : -1) << " not seen in order";
    // The video: one gap of the drop burst, numbers otherwise consecutive.
    std::vector<datagram> video;
    for (const datagram& d : wire)
        if (d.pt == 96) video.push_back(d);
    ASSERT_GT(video.size(), 100u);
    int gaps = 0, missing = 0;
    double dark_s = 0; // picture time from the last datagram before the gap to the first after it
    for (size_t i = 1; i < video.size(); i++) {
        int step = (video[i].seq - video[i - 1].seq) & 0xFFFF;
        EXPECT_NE(step, 0) << "a datagram came twice";
        if (step > 1) {
            gaps++;
            missing += step - 1;
            dark_s = static_cast<uint32_t>(video[i].ts - video[i - 1].ts) / 90000.0;
        }
    }
    EXPECT_EQ(gaps, 1);
    // The whole count, or fewer when the burst ran into its longest time.
    // The hook measures that from when each datagram reached it, which
    // trails its picture time by the encoder's delay; half the limit leaves
    // room for that delay to change on a loaded machine.
    EXPECT_LE(missing, 610);
    if (missing < 610) {
        EXPECT_GE(dark_s, RTP_TX_HOOK_MAX_BURST_US / 2e6) << missing << " datagrams missing";
    }
    // The stall (seed 127: 686 ms on the first datagram; the rest of its
    // window waits behind it): the first datagram left far later after its
    // picture (90 kHz timestamps) than the datagrams of the pictures that
    // follow within 3 s, of which those made after the stall left at the
    // usual lag. Pictures that close are made and sent under the same load;
    // the quiet stretch at the end is not, as a loaded machine's encoder
    // falls further behind the longer it runs.
    const datagram& first = video.front();
    double stall_s = 0;
    for (const datagram& d : video) {
        const double after_s = static_cast<uint32_t>(d.ts - first.ts) / 90000.0;
        if (after_s > 3.0) continue;
        stall_s = std::max(stall_s, after_s - (d.time - first.time));
    }
    EXPECT_GT(stall_s, 0.5);
}

// The transmission hook degrades the stream (bursts of hundreds of datagrams
// dropped, stalls of up to 1.5 s) and never its commands: the controller
// stays connected and the pictures come after the burst. Seed 7 drops a
// burst first, which a VP8 stream, slowed down while nothing reaches the
// controller, took minutes to pass; seeds 3 and 127 stall first.
struct hook_seed {
    const char* codec;
    uint32_t seed;
};

void PrintTo(const hook_seed& h, std::ostream* os) {
    *os << h.codec << " seed " << h.seed;
}

class ctl_receive_tx_hook : public ::testing::TestWithParam<hook_seed> {};

TEST_P(ctl_receive_tx_hook, pictures_come_through_a_degraded_stream) {
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
    const hook_seed& h = GetParam();
    child_process agent(path, {"--port", std::to_string(server_test::test_first_port()), "--size", "640x360",
                               "--tx-hook", std::to_string(h.seed)});
    auto port = agent.line(0);
    ASSERT_TRUE(port);
    ctl_receive ctl({"--host", "127.0.0.1", "--port", *port, "--codec", h.codec, "--size", "640x360",
                     "--frames", "30", "--timeout", "120"});
    std::vector<std::string> lines = lines_until_exit(&ctl, 150);
    EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("frame ", 0) == 0; }),
              30);
    EXPECT_FALSE(has_prefix(lines, "event gone"));
    EXPECT_FALSE(has_prefix(lines, "event bye"));
    kill(agent.pid, SIGTERM);
    std::vector<std::string> printed = lines_until_exit(&agent, 60);
    EXPECT_EQ(exit_code(agent.wait_exit()), 0);
    EXPECT_TRUE(has_prefix(printed, "send seq="));
}

INSTANTIATE_TEST_SUITE_P(seeds, ctl_receive_tx_hook,
                         ::testing::Values(hook_seed{"vp8", 7}, hook_seed{"vp8", 3}, hook_seed{"h264", 7},
                                           hook_seed{"h264", 127}),
                         [](const ::testing::TestParamInfo<hook_seed>& i) {
                             return std::string(i.param.codec) + "_seed_" + std::to_string(i.param.seed);
                         });

// A capture of what the source sent to the controller: RTP datagrams in
// arrival order (hex UDP payloads from tshark).
struct wire_capture {
    temp_folder dir{"mirevo-wire-"};
    std::string file = dir / "wire.pcapng";
    std::unique_ptr<tshark_capture> tshark;

    tshark_start start(const std::string& port) {
        tshark.reset(new tshark_capture({"-f", "udp src port " + port, "-w", file}));
        return tshark->wait_started();
    }
    std::vector<rtp_capture::bytes> stop() {
        tshark->stop();
        std::string hex;
        media_test::run("tshark -r " + shell_quote(file) + " -T fields -e udp.payload 2>/dev/null", &hex);
        std::vector<rtp_capture::bytes> out;
        std::istringstream rows(hex);
        for (std::string row; std::getline(rows, row);) {
            // Two digits a byte, with or without separators.
            rtp_capture::bytes b;
            int high = -1;
            for (char c : row) {
                int v = _tdu_hex_digit(static_cast<unsigned char>(c));
                if (v < 0) continue;
                if (high < 0) {
                    high = v;
                } else {
                    b.push_back(static_cast<uint8_t>(high << 4 | v));
                    high = -1;
                }
            }
            if (b.size() >= 12) out.push_back(b);
        }
        return out;
    }
};

// The H.264 elementary stream of the captured datagrams (single NAL unit and
// FU-A packets), behind the parameter sets of the avcC that STREAM_BEGIN
// carried.
bool h264_stream_of(const std::vector<rtp_capture::bytes>& wire, rtp_capture::bytes* out) {
    const rtp_capture::bytes start = {0, 0, 0, 1};
    bool have_avcc = false;
    for (const rtp_capture::bytes& d : wire) {
        std::string text(d.begin(), d.end());
        size_t at = text.find("avcC=");
        if (at == std::string::npos || have_avcc) continue;
        std::string b64;
        for (at += 5; at < text.size() && text[at] != ';' && static_cast<unsigned char>(text[at]) > 0x20;
             at++)
            if (text[at] != '\\') b64 += text[at];
        uint8_t avcc[512];
        int32_t n = tdu_base64_decode(b64.c_str(), nullptr, avcc, sizeof avcc);
        if (n < 8) return false;
        int32_t p = 5, count = avcc[p++] & 0x1F;
        for (int pass = 0; pass < 2; pass++) {
            for (int32_t i = 0; i < count && p + 2 <= n; i++) {
                int32_t len = avcc[p] << 8 | avcc[p + 1];
                p += 2;
                if (p + len > n) return false;
                out->insert(out->end(), start.begin(), start.end());
                out->insert(out->end(), avcc + p, avcc + p + len);
                p += len;
            }
            if (pass == 0 && p < n) count = avcc[p++];
        }
        have_avcc = true;
    }
    if (!have_avcc) return false;
    for (const rtp_capture::bytes& d : wire) {
        if (rtp_capture::pt_of(d) != 96) continue;
        const size_t at = rtp_capture::payload_at(d);
        if (at + 2 > d.size()) continue;
        const uint8_t* p = d.data() + at;
        const size_t len = d.size() - at;
        const int type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            out->insert(out->end(), start.begin(), start.end());
            out->insert(out->end(), p, p + len);
        } else if (type == 28) {
            if (p[1] & 0x80) {
                out->insert(out->end(), start.begin(), start.end());
                out->push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
            }
            out->insert(out->end(), p + 2, p + len);
        }
    }
    return true;
}

// The VP8 frames of the captured datagrams, by RTP timestamp.
std::vector<rtp_capture::bytes> vp8_frames_of(const std::vector<rtp_capture::bytes>& wire) {
    std::vector<rtp_capture::bytes> frames;
    bool open = false;
    uint32_t ts = 0;
    for (const rtp_capture::bytes& d : wire) {
        if (rtp_capture::pt_of(d) != 96) continue;
        const size_t at = rtp_capture::payload_at(d);
        bool first = false;
        int32_t partition = 0;
        int32_t n = depac_vp8_descriptor_length(d.data() + at, static_cast<int32_t>(d.size() - at), &first,
                                                &partition);
        if (n < 0) continue;
        if (!open || rtp_capture::ts_of(d) != ts) frames.emplace_back();
        open = true;
        ts = rtp_capture::ts_of(d);
        frames.back().insert(frames.back().end(), d.begin() + static_cast<std::ptrdiff_t>(at) + n, d.end());
    }
    return frames;
}

// The H.264 decode FIFO drops a picture whose due time is not later than
// that of the last picture it offered, giving this reason in its debug line.
// Here (no frame clock, no resync delay) a picture is due when it arrives
// while the client still estimates the source's clock offset (from the first
// ten datagrams that carry a time), and afterwards at its expected time (its
// pts plus the offset) or its arrival, whichever is earlier. So the rule
// drops pictures at that switch alone, once in a stream: those whose expected
// time is not later than the arrival of the last picture due at its arrival,
// that is, the source held that picture (a loaded machine) and sent the ones
// behind it at once. A held source has no more than four pictures behind the
// one it is late with: two jobs waiting in its encoder and two on their way
// into it (its scaler drops any more). A source stopped for 0.4 s at the
// switch lost one picture to the rule.
constexpr const char* kLateReason = "its due time is not after the last one offered";
constexpr long long kLateDropsAtMost = 4;

// The pictures ctl_receive decoded, in presentation order: those it printed
// and, between them, those the H.264 decode FIFO dropped by that rule, which
// it names by pts in a debug line each; every drop line of the FIFOs.
struct decoded_picture {
    long long pts = -1;     // -1: none printed (VP8)
    std::string md5;        // of a printed picture
    bool discarded = false; // dropped unshown by the late-frame rule
};

struct decoded_run {
    std::vector<decoded_picture> pictures;
    std::vector<std::string> late_drops;  // the FIFO's lines, anywhere in the run
    std::vector<std::string> other_drops; // for any other reason
};

decoded_run decoded_pictures(const std::vector<std::string>& lines) {
    decoded_run run;
    std::vector<decoded_picture> shown, dropped;
    for (const std::string& l : lines) {
        decoded_picture p;
        const size_t at = l.find(" md5=");
        if (l.rfind("frame ", 0) == 0 && at != std::string::npos) {
            p.md5 = l.substr(at + 5, 32);
            sscanf(l.c_str(), "frame n=%*d pts=%lld", &p.pts);
            shown.push_back(p);
            continue;
        }
        const size_t why = l.find(" discarded: ");
        if (l.find("_fifo: picture ") == std::string::npos || why == std::string::npos) continue;
        if (l.compare(why + 12, std::string::npos, kLateReason) != 0 ||
            sscanf(l.c_str(), "mflow_vdec_h264_fifo: picture pts=%lld", &p.pts) != 1) {
            run.other_drops.push_back(l);
            continue;
        }
        run.late_drops.push_back(l);
        p.discarded = true;
        dropped.push_back(p);
    }
    run.pictures = shown;
    if (shown.empty() || shown.front().pts < 0) return run;
    for (const decoded_picture& p : dropped)
        if (p.pts > shown.front().pts && p.pts < shown.back().pts) run.pictures.push_back(p);
    std::stable_sort(run.pictures.begin(), run.pictures.end(),
                     [](const decoded_picture& a, const decoded_picture& b) { return a.pts < b.pts; });
    return run;
}

TEST(ctl_receive, pictures_equal_ffmpeg_decoding_the_same_datagrams) {
    if (!media_test::have_tool("tshark") || !media_test::have_tool("ffmpeg"))
        GTEST_SKIP() << "tshark or ffmpeg is not installed";
    std::string path;
    if (!agent_built(&path)) GTEST_SKIP() << "agent_harness is not built: " << path;
    for (const char* codec : {"h264", "vp8"}) {
        SCOPED_TRACE(codec);
        child_process agent(path,
                            {"--port", std::to_string(server_test::test_first_port()), "--size", "320x240"});
        auto port = agent.line(0);
        ASSERT_TRUE(port);
        wire_capture capture;
        ASSERT_FALSE(capture.dir.path.empty());
        const tshark_start started = capture.start(*port);
        if (started == tshark_start::cannot_capture_here) GTEST_SKIP() << capture.tshark->why;
        ASSERT_EQ(started, tshark_start::capturing) << capture.tshark->why;
        // Standard error too, with the decode FIFOs' line for each picture
        // they drop.
        child_process ctl("/bin/sh",
                          {"-c",
                           "MIREVO_LOG_LEVEL=info,mflow_vdec_fifo_h264=debug,mflow_vdec_fifo_vp8=debug "
                           "exec \"$0\" \"$@\" 2>&1",
                           binary("peer/ctl_receive"), "--host", "127.0.0.1", "--port", *port, "--codec",
                           codec, "--size", "320x240", "--frames", "40", "--timeout", "60"});
        std::vector<std::string> lines = ctl.all_lines();
        EXPECT_EQ(exit_code(ctl.wait_exit()), 0);
        kill(agent.pid, SIGTERM);
        agent.all_lines();
        agent.wait_exit();
        std::vector<rtp_capture::bytes> wire = capture.stop();
        const decoded_run run = decoded_pictures(lines);
        const std::vector<decoded_picture>& decoded = run.pictures;
        // Every picture dropped unshown is dropped by the late-frame rule and
        // says so, and only a few are: any other drop is a fault.
        EXPECT_EQ(run.other_drops, std::vector<std::string>{}) << "pictures dropped for another reason";
        EXPECT_LE(static_cast<long long>(run.late_drops.size()), kLateDropsAtMost)
            << "more pictures dropped as late than the rule can drop here:\n  "
            << testing::PrintToString(run.late_drops);
        // The end line counts every picture the FIFOs dropped: each has its
        // line.
        long long discarded = -1;
        for (const std::string& l : lines)
            sscanf(l.c_str(), "end frames=%*d lost=%*d expected=%*d discarded=%lld", &discarded);
        EXPECT_EQ(discarded, static_cast<long long>(run.late_drops.size() + run.other_drops.size()));
        std::vector<std::string> ours;
        long long dropped = 0, last_pts = -1;
        for (const decoded_picture& p : decoded) {
            if (p.discarded) {
                dropped++;
                ours.push_back("(dropped unshown: pts=" + std::to_string(p.pts) + ")");
            } else {
                ours.push_back(p.md5);
            }
            // Ours come in presentation order, and no picture is both shown
            // and dropped.
            if (p.pts >= 0) {
                EXPECT_GT(p.pts, last_pts);
            }
            last_pts = p.pts;
        }
        ASSERT_EQ(static_cast<long long>(decoded.size()) - dropped, 40);
        std::string file = capture.dir / (codec == std::string("h264") ? "wire.h264" : "wire.ivf");
        std::vector<std::string> want;
        if (codec == std::string("h264")) {
            rtp_capture::bytes es;
            ASSERT_TRUE(h264_stream_of(wire, &es)) << "no avcC on the wire";
            media_test::write_bytes(file, es);
            want = rtp_capture::ffmpeg_md5(file);
        } else {
            rtp_capture::write_ivf(file, 320, 240, vp8_frames_of(wire));
            want = rtp_capture::ffmpeg_md5(file, "-c:v libvpx");
        }
        unlink(file.c_str());
        // Our pictures are ffmpeg's, one for one, where those the receiver
        // says it dropped take their places. The depacketiser starts at the
        // first frame end it sees and the decoder at the next key frame, so
        // ours may begin a few pictures later.
        auto first = std::find(want.begin(), want.end(), ours[0]);
        ASSERT_NE(first, want.end()) << "our first picture is not one of ffmpeg's";
        EXPECT_LE(first - want.begin(), 30);
        ASSERT_GE(want.end() - first, static_cast<std::ptrdiff_t>(ours.size()));
        std::vector<std::string> theirs(first, first + static_cast<std::ptrdiff_t>(ours.size()));
        for (size_t i = 0; i < ours.size(); i++)
            if (decoded[i].discarded) theirs[i] = ours[i];
        EXPECT_EQ(theirs, ours);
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
        {"--host", "127.0.0.1", "--port", "1977", "--codec", "theora"},
        {"--host", "127.0.0.1", "--port", "1977", "--frames", "3"},
        {"--host", "127.0.0.1", "--port", "1977", "--codec", "vp8", "--size", "640"},
        {"--host", "127.0.0.1", "--port", "1977", "--codec", "vp8", "--clock", "0"},
        {"--host", "127.0.0.1", "--port", "1977", "--codec", "vp8", "--resync", "100"},
        {"--host", "127.0.0.1", "--port", "1977", "--codec", "vp8", "--resync", "-1,250"},
    };
    for (const auto& args : cases) {
        ctl_receive ctl(args);
        EXPECT_EQ(exit_code(ctl.wait_exit()), 2);
    }
}

} // namespace
