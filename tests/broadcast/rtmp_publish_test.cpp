// The rtmp_publish test program against a private nginx: its output lines
// and exit statuses for a whole movie, RTMPS with a test CA, a failed open,
// a signal and a server that goes away.
#include "growing_movie.hpp"
#include "rtmp_nginx.hpp"
#include "rtmp_server.hpp"
#include "support/child_process.hpp"
#include "tool_output.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string TOOL = std::string(MIREVO_BINARY_DIR) + "/tests/broadcast/rtmp_publish";
const char* const SRV = "ping 2s; ping_timeout 2s;";
const char* const APP = "record_unique off; meta copy;";

int exit_status(child_process& p) {
    int status = p.wait_exit();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string url(int port, const std::string& scheme = "rtmp", const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(port) + "/live/k3y";
}

bool have_tools() {
    return media_test::have_tool("ffmpeg") && media_test::have_tool("openssl");
}

std::string make_movie(const media_test::temp_dir& dir) {
    std::string path = dir / "movie.mov";
    return media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                           "sine=f=440:r=48000 -c:a aac -ar 48000 -ac 2 -t 2 -c:v libx264 -bf 2 -g 25 "
                           "-preset veryfast -pix_fmt yuv420p " +
                           shell_quote(path)) == 0
               ? path
               : "";
}

TEST(rtmp_publish, usage_errors_exit_2) {
    std::vector<std::vector<std::string>> rows = {
        {},
        {"rec.mov"},
        {"rec.mov", "rtmp://h/live/k", "extra"},
        {"rec.mov", "http://h/live/k"},
        {"rec.mov", "rtmp://h/k"},
        {"rec.mov", "rtmp://h/live/"},
        {"rec.mov", "rtmp://h:99999/live/k"},
        {"rec.mov", "rtmp:///live/k"},
        {"rec.mov", "rtmp://h/live/k", "--ca-file"},
        {"rec.mov", "rtmp://h/live/k", "--ca-file", "ca.pem"}, // only with rtmps
        {"rec.mov", "rtmp://h/live/k", "--fast"},
    };
    for (const auto& args : rows) {
        child_process p(TOOL, args);
        EXPECT_EQ(p.all_lines(), std::vector<std::string>{});
        EXPECT_EQ(exit_status(p), 2) << testing::PrintToString(args);
    }
}

// A whole movie: events 7 and 5, closed, status 0; a server that refuses
// the connection: one error line, status 1.
TEST(rtmp_publish, movie_and_failed_open) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or openssl is not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir);
    ASSERT_FALSE(movie.empty());
    rtmp_test::nginx server(APP, SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    {
        child_process p(TOOL, {movie, url(server.port)});
        EXPECT_EQ(p.all_lines(), (std::vector<std::string>{"event 7", "event 5", "closed"}));
        EXPECT_EQ(exit_status(p), 0);
    }
    EXPECT_NE(server.log().find("publish: name='k3y' args='videoKeyframeFrequency=2&totalDatarate=2628'"),
              std::string::npos);
    int closed_port = rtmp_test::free_port();
    child_process p(TOOL, {movie, url(closed_port)});
    EXPECT_EQ(p.all_lines(), (std::vector<std::string>{"error kind=2 code=111 text=Connection refused"}));
    EXPECT_EQ(exit_status(p), 1);
}

// RTMPS through the stream module of nginx: trusted with the test CA; the
// system's certificates do not know it (kind 3, status 1).
TEST(rtmp_publish, rtmps_with_a_test_ca) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or openssl is not installed";
    if (access(rtmp_test::stream_module().c_str(), R_OK) != 0)
        GTEST_SKIP() << "nginx's stream module is not unpacked in " MIREVO_TEST_NGINX
                        " (scripts/setup-deps unpacks it)";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir);
    ASSERT_FALSE(movie.empty());
    auto q = [&](const char* name) { return shell_quote(dir / name); };
    for (const std::string& cmd :
         {"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rtmp-test-ca -keyout " + q("ca.key") +
              " -out " + q("ca.pem"),
          "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost "
          "-keyout " +
              q("srv.key") + " -out " + q("srv.csr"),
          "printf 'subjectAltName=DNS:localhost\\n' > " + q("san.cnf"),
          "openssl x509 -req -in " + q("srv.csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
              " -set_serial 1 -days 2 -extfile " + q("san.cnf") + " -out " + q("srv.pem")})
        ASSERT_EQ(media_test::run(cmd + " 2>/dev/null"), 0) << cmd;
    rtmp_test::nginx server(APP, SRV, dir / "srv.pem", dir / "srv.key");
    ASSERT_TRUE(server.ready()) << server.log();
    {
        child_process p(TOOL,
                        {movie, url(server.tls_port, "rtmps", "localhost"), "--ca-file", dir / "ca.pem"});
        EXPECT_EQ(p.all_lines(), (std::vector<std::string>{"event 7", "event 5", "closed"}));
        EXPECT_EQ(exit_status(p), 0);
    }
    child_process p(TOOL, {movie, url(server.tls_port, "rtmps", "localhost")});
    std::vector<std::string> lines = p.all_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error kind=3 ", 0), 0u) << lines[0];
    EXPECT_EQ(exit_status(p), 1);
}

// Following a recording that does not exist yet, the program waits: a
// SIGTERM closes normally (status 0); a server killed meanwhile is event 1
// (status 1).
TEST(rtmp_publish, signal_and_server_gone) {
    NEED_NGINX();
    media_test::temp_dir dir;
    for (bool kill_server : {false, true}) {
        rtmp_test::nginx server(APP, SRV);
        ASSERT_TRUE(server.ready()) << server.log();
        child_process p(TOOL, {dir / "later.mov", url(server.port), "--follow"});
        ASSERT_TRUE(
            dispatch_test::wait_for([&] { return server.log().find("createStream") != std::string::npos; }));
        if (kill_server) {
            server.stop(SIGKILL);
            EXPECT_EQ(p.all_lines(),
                      (std::vector<std::string>{
                          "event 1", "error kind=1 code=0 text=the server closed the connection", "closed"}));
            EXPECT_EQ(exit_status(p), 1);
        } else {
            kill(p.pid, SIGTERM);
            EXPECT_EQ(p.all_lines(), std::vector<std::string>{"closed"});
            EXPECT_EQ(exit_status(p), 0);
        }
    }
}

// Whenever the server fails the run, the error line says what happened and
// the status is 1: an error status on a stream that had started, a close
// right after the publish start, a refused connect (at once, not when the
// unanswered createStream's 20 s are over), a handshake trickled past its
// 20 s. An error status before the publish (the answer to FCPublish) fails
// nothing: the publish is sent, the whole movie goes out, status 0. The rows
// run side by side.
TEST(rtmp_publish, every_error_line_says_what_happened) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or openssl is not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir);
    ASSERT_FALSE(movie.empty());
    struct row {
        const char* flag;
        std::vector<std::string> lines; // after event 7, if it came
        int status = 1;
    } rows[] = {
        {"late_error",
         {"event 4", "error kind=4 code=7 text=the server ended the publish (NetStream.Publish.BadName)",
          "closed"}},
        {"close_after_start",
         {"event 1", "error kind=1 code=0 text=the server closed the connection", "closed"}},
        {"refuse_connect", {"event 4", "error kind=4 code=5 text=the server refused connect", "closed"}},
        {"trickle_handshake",
         {"error kind=4 code=1 text=the server has not completed the handshake in 20 s"}},
        {"fcpublish_error", {"event 5", "closed"}, 0},
    };
    std::vector<std::unique_ptr<rtmp_test::rtmp_server>> servers;
    std::vector<std::unique_ptr<child_process>> runs;
    for (const row& r : rows) {
        servers.push_back(std::make_unique<rtmp_test::rtmp_server>(std::vector<std::string>{r.flag}));
        ASSERT_GT(servers.back()->port, 0);
        runs.push_back(std::make_unique<child_process>(
            TOOL, std::vector<std::string>{movie, url(servers.back()->port)}));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(rows[i].flag);
        child_process& p = *runs[i];
        // The trickled handshake takes its 20 s: the wait allows for them.
        std::vector<std::string> lines = p.all_lines(120);
        if (!lines.empty() && lines[0] == "event 7") lines.erase(lines.begin());
        EXPECT_EQ(lines, rows[i].lines);
        EXPECT_EQ(exit_status(p), rows[i].status);
        if (rows[i].status == 0) {
            // The server took the publish and every frame of the movie.
            ASSERT_TRUE(servers[i]->wait_line("GONE"));
            EXPECT_EQ(servers[i]->count("CMD publish"), 1u);
            EXPECT_EQ(servers[i]->count("MEDIA 9 "), 1u + 50u) << "the configuration and every frame";
        }
    }
}

// Following a recording that never appears, or that is held open without
// growing, the program gives up after 60 s: event 6, closed, status 1. The
// two run side by side.
TEST(rtmp_publish, follow_gives_up_on_a_recording_that_does_not_grow) {
    media_test::temp_dir dir;
    tool_test::held_file held(dir / "held.mov");
    rtmp_test::rtmp_server server({});
    ASSERT_GT(server.port, 0);
    std::vector<std::unique_ptr<child_process>> runs;
    for (const std::string& rec : {dir / "never.mov", held.path})
        runs.push_back(std::make_unique<child_process>(
            TOOL, std::vector<std::string>{rec, url(server.port), "--follow"}));
    for (auto& p : runs) {
        EXPECT_EQ(p->all_lines(180), (std::vector<std::string>{"event 6", "closed"}));
        EXPECT_EQ(exit_status(*p), 1);
    }
}

// A server that stops taking part ends the program: event 4 (after event 7
// at most), one error line that says why, closed, status 1. The rows run
// side by side: two of them wait for the 20 s bounds.
TEST(rtmp_publish, a_server_that_stops_taking_part_exits_1) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or openssl is not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir);
    std::string big = rtmp_test::make_big_movie(dir / "big.mov");
    ASSERT_FALSE(movie.empty() || big.empty());
    struct row {
        const char* flag;
        std::string error;
    } rows[] = {
        {"refuse_create", "error kind=4 code=5 text=the server refused createStream"},
        {"refuse_publish",
         "error kind=4 code=5 text=the server refused the publish (NetStream.Publish.BadName)"},
        {"big_connect", "error kind=4 code=4 text=the server has not answered connect for 20 s"},
        {"stop_reading", "error kind=4 code=3 text=the server has taken no data for 20 s"},
    };
    std::vector<std::unique_ptr<rtmp_test::rtmp_server>> servers;
    std::vector<std::unique_ptr<child_process>> runs;
    for (const row& r : rows) {
        servers.push_back(std::make_unique<rtmp_test::rtmp_server>(std::vector<std::string>{r.flag}));
        ASSERT_GT(servers.back()->port, 0);
        std::string rec = std::string(r.flag) == "stop_reading" ? big : movie;
        runs.push_back(
            std::make_unique<child_process>(TOOL, std::vector<std::string>{rec, url(servers.back()->port)}));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(rows[i].flag);
        std::vector<std::string> lines = runs[i]->all_lines();
        if (!lines.empty() && lines[0] == "event 7") lines.erase(lines.begin());
        EXPECT_EQ(lines, (std::vector<std::string>{"event 4", rows[i].error, "closed"}));
        EXPECT_EQ(exit_status(*runs[i]), 1);
    }
}

// Started before the movie exists, the program follows a writer that leaves
// the file alone for longer than 2 s between its steps: every frame goes
// out, then events 7 and 5; the file is left as the writer made it.
TEST(rtmp_publish, follows_a_movie_that_starts_late_and_grows_in_steps) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or openssl is not installed";
    media_test::temp_dir dir;
    growing_test::growing_movie m;
    ASSERT_TRUE(m.make(dir.path.string(), 6));
    std::string movie = dir / "late.mov";
    rtmp_test::rtmp_server server({});
    child_process p(TOOL, {movie, url(server.port), "--follow"});
    m.start(movie, 2500);
    // The writer's last step comes some 20 s from now; the program ends once
    // it has sent what that step brought.
    EXPECT_EQ(p.all_lines(), (std::vector<std::string>{"event 7", "event 5", "closed"}));
    EXPECT_EQ(exit_status(p), 0);
    m.join();
    ASSERT_TRUE(server.wait_line("GONE"));
    EXPECT_EQ(server.count("MEDIA 9 "), 1u + 150u) << "the configuration and every frame";
    m.expect_untouched(movie);
}

} // namespace
