// The hls_stream test program against the local broadcast service: its
// event lines and exit statuses, a signal that cancels, and a movie followed
// while ffmpeg writes it in real time.
#include "growing_movie.hpp"
#include "hls_judge.hpp"
#include "hls_service.hpp"
#include "support/child_process.hpp"
#include "tool_output.hpp"
#include "support/h264_stream.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace hls_test;

namespace {

const std::string TOOL = std::string(MIREVO_BINARY_DIR) + "/tests/broadcast/hls_stream";

int exit_status(child_process& p) {
    int status = p.wait_exit();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(hls_stream, usage_errors_exit_2) {
    std::vector<std::vector<std::string>> rows = {
        {},
        {"rec.mov"},
        {"rec.mov", "http://127.0.0.1:1", "extra"},
        {"rec.mov", "http://127.0.0.1:1", "--property"},
        {"rec.mov", "http://127.0.0.1:1", "--property", "name"},
        {"rec.mov", "http://127.0.0.1:1", "--property", "colour=red"},
        {"rec.mov", "http://127.0.0.1:1", "--fast"},
    };
    for (const auto& args : rows) {
        child_process p(TOOL, args);
        EXPECT_EQ(p.all_lines(), std::vector<std::string>{});
        EXPECT_EQ(exit_status(p), 2) << testing::PrintToString(args);
    }
}

// Event 1 and status 0 with the properties in the start announcement and
// the recording removed; event 3 with the service's refusal and status 1;
// a signal during an upload cancels with event 2 and status 0.
TEST(hls_stream, events_and_exit_statuses) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    std::string movie = make_movie(dir / "rec.mov", "av", 10);
    ASSERT_FALSE(movie.empty());
    {
        service svc({"plain", "store=" + store});
        child_process p(TOOL, {movie, svc.url(), "--remove-source", "--property", "broadcastId=b1",
                               "--property", "name=Show", "--property", "startDelay=2.5"});
        upload_log log = read_until_stop(svc);
        EXPECT_EQ(p.all_lines(), std::vector<std::string>{"event 1"});
        EXPECT_EQ(exit_status(p), 0);
        EXPECT_NE(
            log.start.body.find("{\"broadcast\":\"b1\",\"name\":\"Show\",\"width\":160,\"height\":120,"),
            std::string::npos)
            << log.start.body;
        EXPECT_NE(log.start.body.find("\"startDelay\":2.5,"), std::string::npos) << log.start.body;
        expect_durations(log, {9, 1});
        EXPECT_FALSE(std::filesystem::exists(movie)) << "removed at the end";
    }
    movie = make_movie(dir / "rec.mov", "av", 10);
    {
        service svc({"plain", "put403", "store=" + store});
        child_process p(TOOL, {movie, svc.url()});
        // 0xFFE20193: HTTP status 403 in the HTTP-status domain.
        EXPECT_EQ(p.all_lines(), std::vector<std::string>{"event 3 error=-1965677"});
        EXPECT_EQ(exit_status(p), 1);
    }
    for (int sig : {SIGTERM, SIGINT}) {
        service svc({"plain", "hold_put", "store=" + store});
        child_process p(TOOL, {movie, svc.url(), "--remove-source"});
        ASSERT_TRUE(svc.wait_held("/segment-0"));
        kill(p.pid, sig);
        EXPECT_EQ(p.all_lines(), std::vector<std::string>{"event 2"}) << sig;
        EXPECT_EQ(exit_status(p), 0);
        EXPECT_TRUE(std::filesystem::exists(movie)) << "a cancel leaves the recording";
    }
}

// An answer whose body never ends, or that trickles at 2 bytes a second,
// ends the exchange as a transport failure: event 3 with -1 and status 1
// (the trickle when the start exchange's 60 s are over).
TEST(hls_stream, an_answer_that_never_ends_fails) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir / "rec.mov", "av", 4);
    ASSERT_FALSE(movie.empty());
    for (const char* flag : {"endless=/segment-0", "trickle=/start"}) {
        SCOPED_TRACE(flag);
        service svc({"plain", flag, "quiet"});
        child_process p(TOOL, {movie, svc.url()});
        // The trickle ends when the exchange's 60 s are over; the wait allows
        // three times as long.
        EXPECT_EQ(p.all_lines(180), std::vector<std::string>{"event 3 error=-1"});
        EXPECT_EQ(exit_status(p), 1);
        EXPECT_TRUE(std::filesystem::exists(movie));
    }
}

// Following a recording that never appears, or that is held open without
// growing, the program gives up after 60 s: event 3 with the timeout
// (-1027), status 1. The two run side by side.
TEST(hls_stream, follow_gives_up_on_a_recording_that_does_not_grow) {
    media_test::temp_dir dir;
    tool_test::held_file held(dir / "held.mov");
    service svc({"plain"});
    std::vector<std::unique_ptr<child_process>> runs;
    for (const std::string& rec : {dir / "never.mov", held.path})
        runs.push_back(
            std::make_unique<child_process>(TOOL, std::vector<std::string>{rec, svc.url(), "--follow"}));
    for (auto& p : runs) {
        EXPECT_EQ(p->all_lines(180), std::vector<std::string>{"event 3 error=-1027"});
        EXPECT_EQ(exit_status(*p), 1);
    }
}

// Started before ffmpeg creates the movie, the program follows it while it
// is written in real time (fragments flushed as they are made) and finishes
// once it has stopped growing; the service's segments and playlist hold
// every frame of the movie once.
TEST(hls_stream, follows_a_movie_while_it_is_written) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    std::string movie = dir / "live.mov";
    service svc({"plain", "store=" + store});
    child_process p(TOOL, {movie, svc.url(), "--follow"});
    std::string out;
    ASSERT_EQ(
        media_test::run("ffmpeg -v error -re -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                        "sine=f=440:r=44100 -t 12 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 0 "
                        "-c:a aac -movflags frag_keyframe+empty_moov -flush_packets 1 -f mov " +
                            shell_quote(movie),
                        &out),
        0)
        << out;
    upload_log log = read_until_stop(svc);
    EXPECT_EQ(p.all_lines(), std::vector<std::string>{"event 1"});
    EXPECT_EQ(exit_status(p), 0);
    std::vector<double> d = durations(log);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NEAR(d[0] + d[1], 12.0, 0.05);
    judge_upload(store, log, "h264 aac", probe_times(movie));
}

// Started before the movie exists, the program follows a writer that leaves
// the file alone for longer than 2 s between its steps (header, then a
// fragment every 2 s of video): the recording is complete only once the
// writer has closed it, every frame is uploaded, and the file is left as the
// writer made it.
TEST(hls_stream, follows_a_movie_that_starts_late_and_grows_in_steps) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    growing_test::growing_movie m;
    ASSERT_TRUE(m.make(dir.path.string(), 6));
    std::string movie = dir / "late.mov";
    service svc({"plain", "store=" + store});
    child_process p(TOOL, {movie, svc.url(), "--follow"});
    m.start(movie, 2500);
    upload_log log = read_until_stop(svc);
    EXPECT_EQ(p.all_lines(), std::vector<std::string>{"event 1"});
    EXPECT_EQ(exit_status(p), 0);
    m.join();
    std::vector<double> d = durations(log);
    double total = 0;
    for (double x : d)
        total += x;
    EXPECT_NEAR(total, 6.0, 0.05);
    judge_upload(store, log, "h264 aac", probe_times(m.source));
    m.expect_untouched(movie);
}

} // namespace
