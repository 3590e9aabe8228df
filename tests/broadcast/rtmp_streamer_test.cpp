// The publish session against a small RTMP server that misbehaves on request
// (tools/rtmp_server.py): every way the server stops taking part ends the
// session with event 4 and the reason in the error fields; and the edges of
// the session's end: a close after a refused createStream, an error after
// close, no event callback, a feeder that was stopped.
#include "broadcast/rtmp_streamer_qtf.hpp"
#include "growing_movie.hpp"
#include "hls_judge.hpp"
#include "rtmp_nginx.hpp"
#include "rtmp_server.hpp"
#include "support/dispatch_wait.hpp"
#include "support/h264_stream.hpp"
#include "support/tdu_manual_clock.hpp"
#include "tools/recording_follower.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* KEY = "k3y-s3cr3t";

// A feeder on the manual clock talking to the server, its events recorded.
struct session {
    tdu_manual_clock clock;
    c3_ref<dispatch_queue> owner = dispatch_queue_create("rtmp_session_owner");
    c3_ref<rtmp_streamer_qtf> feeder = rtmp_streamer_qtf_create(&clock, &clock);
    int fd = -1;
    esocket_plain* io = nullptr;
    std::mutex lock;
    std::vector<int32_t> events;
    std::atomic<bool> closed{false};
    bool opened = false;

    explicit session(bool with_callback = true) {
        rtmp_streamer_set_main_queue(feeder.get(), owner.get());
        if (with_callback) {
            rtmp_streamer_set_event_callback(feeder.get(), this, [](void* ctx, int32_t e) {
                auto* s = static_cast<session*>(ctx);
                std::lock_guard<std::mutex> g(s->lock);
                s->events.push_back(e);
            });
        }
    }
    ~session() {
        if (opened && !closed.load()) close(true);
        if (io) io->destroy(io);
        if (fd >= 0) ::close(fd);
        dispatch_sync(owner.get(), [] {});
    }
    // url: what connect sends (empty: the server's).
    bool open(int port, const std::string& path, int32_t growing = RTMP_QTF_COMPLETE, std::string url = "") {
        fd = rtmp_test::connect_local(port);
        if (fd < 0) return false;
        io = esocket_plain_create();
        esocket_plain_connect_socket(io, fd);
        rtmp_streamer_qtf_set_growing(feeder.get(), growing);
        rtmp_streamer_qtf_rates rates = {128000, 2500000, 1.5f};
        if (url.empty()) url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
        opened = rtmp_streamer_qtf_open(feeder.get(), io, path.c_str(), url.c_str(), KEY, &rates);
        return opened;
    }
    std::vector<int32_t> seen() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    bool has_event(int32_t e) {
        for (int32_t x : seen())
            if (x == e) return true;
        return false;
    }
    void on_queue(const std::function<void()>& fn) { dispatch_sync(rtmp_streamer_queue(feeder.get()), fn); }
    // The server confirmed the publish. The clock stands still meanwhile, so
    // that the watch does not count the server's time to answer.
    bool wait_publish_started() {
        return dispatch_test::wait_for([&] {
            bool b = false;
            on_queue([&] { b = feeder->publish_started; });
            return b;
        });
    }
    // Waits for cond, moving the clock on by step at each look.
    bool tick_until(const std::function<bool()>& cond, int64_t step = NSEC_PER_SEC) {
        return dispatch_test::wait_for([&] {
            tdu_manual_clock_advance(&clock, step);
            return cond();
        });
    }
    void close(bool abort = false) {
        rtmp_streamer_qtf_close(feeder.get(), abort, this,
                                [](void* ctx) { static_cast<session*>(ctx)->closed.store(true); });
        EXPECT_TRUE(dispatch_test::wait_for([&] { return closed.load(); }));
    }
    // After the close: the socket goes, so the server reads to its end.
    void hang_up() {
        if (io) io->destroy(io);
        io = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Each way the server stops taking part: event 4 (after event 7 at most),
// with kind 4, the code and a text that says why; the close after it ends
// the session. A refusal, or a connect that cannot be sent, comes at once;
// the watch's 20 s go by on the clock, moved only once the server has had
// what it waits for. A refused createStream closes with FCUnpublish only.
TEST(rtmp_session, a_server_that_stops_taking_part_is_event_4) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = hls_test::make_movie(dir / "rec.mov", "av", 2);
    std::string big = rtmp_test::make_big_movie(dir / "big.mov");
    ASSERT_FALSE(movie.empty() || big.empty());
    struct row {
        const char* flag;
        int32_t code;
        const char* text;
        std::vector<std::string> after_close; // commands after the last one named in the row
        const char* last_command;
        const char* before_clock; // the server's report after which the clock moves, or "publish started"
        const char* url = "";     // what connect sends (empty: the server's)
    } rows[] = {
        {"",
         RTMP_SESSION_NOT_SENT,
         "connect cannot be sent (no \"://\" in the URL?)",
         {},
         nullptr,
         nullptr,
         "no-scheme/live"},
        {"refuse_create",
         RTMP_SESSION_REFUSED,
         "the server refused createStream",
         {"FCUnpublish"},
         "createStream",
         nullptr},
        {"refuse_publish",
         RTMP_SESSION_REFUSED,
         "the server refused the publish (NetStream.Publish.BadName)",
         {"FCUnpublish", "closeStream", "deleteStream"},
         "@setDataFrame",
         nullptr},
        {"big_connect",
         RTMP_SESSION_NO_ANSWER,
         "the server has not answered connect for 20 s",
         {},
         "connect",
         "CMD connect"},
        {"stop_reading",
         RTMP_SESSION_SEND_STALLED,
         "the server has taken no data for 20 s",
         {},
         nullptr,
         "publish started"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(*r.flag ? r.flag : r.url);
        rtmp_test::rtmp_server server({r.flag});
        ASSERT_GT(server.port, 0);
        session s;
        ASSERT_TRUE(s.open(server.port, std::string(r.flag) == "stop_reading" ? big : movie,
                           RTMP_QTF_COMPLETE, r.url));
        auto event_4 = [&] { return s.has_event(RTMP_STREAMER_EVENT_SESSION); };
        if (!r.before_clock) {
            ASSERT_TRUE(dispatch_test::wait_for(event_4));
        } else {
            if (std::string(r.before_clock) == "publish started")
                ASSERT_TRUE(s.wait_publish_started());
            else
                ASSERT_TRUE(server.wait_line(r.before_clock));
            ASSERT_TRUE(s.tick_until(event_4));
        }
        std::vector<int32_t> events = s.seen();
        EXPECT_EQ(events.back(), RTMP_STREAMER_EVENT_SESSION);
        EXPECT_LE(events.size(), 2u);
        int32_t kind = 0, code = 0;
        const char* text = nullptr;
        rtmp_streamer_get_error(s.feeder.get(), &kind, &code, nullptr, &text);
        EXPECT_EQ(kind, RTMP_ERR_SESSION);
        EXPECT_EQ(code, r.code);
        EXPECT_STREQ(text, r.text);
        s.close();
        EXPECT_EQ(s.seen(), events) << "nothing more after the close";
        if (r.last_command) {
            s.hang_up();
            ASSERT_TRUE(server.wait_line("GONE"));
            EXPECT_EQ(server.commands_after(r.last_command), r.after_close);
        }
    }
}

// Whenever the server fails the session, the owner hears of it with a text
// that says what happened: an error status on a stream that had started
// (event 4, nothing more of the movie is sent, the close ends the stream in
// order), a close right after the publish start (event 1), a refused
// connect (event 4 at once, with the clock standing still, though
// createStream is still sent and never answered), a handshake trickled past
// its 20 s (the open fails).
TEST(rtmp_session, every_error_says_what_happened) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = hls_test::make_movie(dir / "rec.mov", "av", 2);
    ASSERT_FALSE(movie.empty());
    struct row {
        const char* flag;
        int32_t event; // 0: the open fails
        int32_t kind, code;
        const char* text;
        const char* last_command; // the commands after it are checked, or nullptr
        std::vector<std::string> after;
    } rows[] = {
        {"late_error",
         RTMP_STREAMER_EVENT_SESSION,
         RTMP_ERR_SESSION,
         RTMP_SESSION_STATUS_ERROR,
         "the server ended the publish (NetStream.Publish.BadName)",
         "@setDataFrame",
         {"FCUnpublish", "closeStream", "deleteStream"}},
        {"close_after_start", RTMP_STREAMER_EVENT_CLOSED, RTMP_ERR_CLOSED, 0,
         "the server closed the connection", nullptr},
        {"refuse_connect",
         RTMP_STREAMER_EVENT_SESSION,
         RTMP_ERR_SESSION,
         RTMP_SESSION_REFUSED,
         "the server refused connect",
         "connect",
         {"releaseStream", "FCPublish", "createStream", "FCUnpublish"}},
        {"trickle_handshake", 0, RTMP_ERR_SESSION, RTMP_SESSION_HANDSHAKE_TIMEOUT,
         "the server has not completed the handshake in 20 s", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flag);
        rtmp_test::rtmp_server server({r.flag});
        ASSERT_GT(server.port, 0);
        session s;
        if (r.event == 0) {
            // Time moves only while the open is under way.
            std::atomic<bool> opening{true};
            std::thread ticker([&] {
                while (opening.load()) {
                    tdu_manual_clock_advance(&s.clock, NSEC_PER_SEC);
                    tdu_sleep_ms(1);
                }
            });
            bool opened = s.open(server.port, movie);
            opening.store(false);
            ticker.join();
            EXPECT_FALSE(opened);
        } else {
            ASSERT_TRUE(s.open(server.port, movie));
            if (std::string(r.flag) == "late_error") {
                // The movie starts to go out at the next poll; the error
                // answers its first message. The clock then stands still
                // until the error is heard, however late it comes, so the
                // first second of the movie is never out before it.
                ASSERT_TRUE(s.wait_publish_started());
                tdu_manual_clock_advance(&s.clock, RTMP_QTF_POLL_NS);
            }
            ASSERT_TRUE(dispatch_test::wait_for([&] { return s.has_event(r.event); }));
            EXPECT_EQ(s.seen(), std::vector<int32_t>{r.event});
        }
        int32_t kind = 0, code = -1;
        const char* text = nullptr;
        if (r.event == 0) {
            rtmp_streamer_get_error(s.feeder.get(), &kind, &code, nullptr, &text);
        } else {
            s.on_queue([&] { rtmp_streamer_get_error(s.feeder.get(), &kind, &code, nullptr, &text); });
        }
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(code, r.code);
        EXPECT_STREQ(text, r.text);
        if (r.event == 0) continue;
        int64_t sent = 0;
        s.on_queue([&] { sent = s.feeder->messages_sent; });
        // However far the clock goes now, nothing more of the movie is sent.
        for (int i = 0; i < 10; i++) {
            tdu_manual_clock_advance(&s.clock, NSEC_PER_SEC);
            s.on_queue([] {});
        }
        int64_t after = 0;
        s.on_queue([&] { after = s.feeder->messages_sent; });
        EXPECT_EQ(after, sent);
        s.close();
        EXPECT_EQ(s.seen(), std::vector<int32_t>{r.event}) << "nothing more after the close";
        s.hang_up();
        ASSERT_TRUE(server.wait_line("GONE"));
        if (r.last_command) {
            EXPECT_EQ(server.commands_after(r.last_command), r.after);
        }
    }
}

// Followed as the test programs follow a recording, on the feeder's clock: a
// recording that never appears, or appears and is held open without
// growing, ends with event 6 60 s after its last change, and not before.
TEST(rtmp_session, a_followed_recording_that_stops_growing_is_event_6) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    growing_test::growing_movie m;
    ASSERT_TRUE(m.make(dir.path.string(), 4));
    for (bool header : {false, true}) {
        SCOPED_TRACE(header ? "the header held open" : "never appears");
        std::string path = dir / (header ? "held.mov" : "missing.mov");
        int fd = -1;
        if (header) {
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            std::vector<uint8_t> h = m.header();
            ASSERT_EQ(write(fd, h.data(), h.size()), ssize_t(h.size()));
        }
        rtmp_test::rtmp_server server({});
        session s;
        ASSERT_TRUE(s.open(server.port, path, RTMP_QTF_GROWING));
        // The clock moves only once the server has answered what it was asked.
        if (header) {
            ASSERT_TRUE(s.wait_publish_started());
        } else {
            ASSERT_TRUE(dispatch_test::wait_for([&] {
                bool created = false;
                s.on_queue([&] { created = bool(s.feeder->timer); });
                return created;
            }));
        }
        recording_follower f{path};
        std::atomic<int64_t> verdict_ns{0};
        std::atomic<int> verdict{recording_follower::FOLLOWING};
        int64_t start_ns = s.clock.now_ns();
        c3_ref<dispatch_source> watch =
            recording_follow(&f, s.owner.get(), &s.clock, [&](recording_follower::verdict v) {
                verdict_ns.store(s.clock.now_ns());
                verdict.store(v);
                if (v == recording_follower::STALLED) rtmp_streamer_qtf_set_stalled(s.feeder.get());
            });
        for (int i = 0; i < 100 && verdict.load() == recording_follower::FOLLOWING; i++) {
            tdu_manual_clock_advance(&s.clock, NSEC_PER_SEC);
            dispatch_sync(s.owner.get(), [] {});
            s.on_queue([] {});
        }
        EXPECT_EQ(verdict.load(), recording_follower::STALLED);
        EXPECT_GE(verdict_ns.load() - start_ns, 60 * NSEC_PER_SEC);
        EXPECT_LE(verdict_ns.load() - start_ns, 62 * NSEC_PER_SEC);
        ASSERT_TRUE(dispatch_test::wait_for([&] { return s.has_event(RTMP_STREAMER_EVENT_NO_MEDIA); }));
        dispatch_source_cancel(watch.get());
        EXPECT_EQ(s.seen(), std::vector<int32_t>{RTMP_STREAMER_EVENT_NO_MEDIA});
        s.close();
        if (fd >= 0) close(fd);
    }
}

// An error raised after close was called is not delivered: the event that
// was on its way when the owner closed is dropped on the owner's queue.
TEST(rtmp_session, an_error_after_close_is_not_delivered) {
    rtmp_test::rtmp_server server({});
    session s;
    ASSERT_TRUE(s.open(server.port, "/nonexistent/rec.mov", RTMP_QTF_GROWING));
    ASSERT_TRUE(server.wait_line("CMD createStream"));
    // The owner's queue is busy while the error comes and the close begins.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    dispatch_async(s.owner.get(), [&] {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return go; });
    });
    server.stop();
    int32_t kind = 0;
    ASSERT_TRUE(dispatch_test::wait_for([&] {
        s.on_queue([&] { kind = s.feeder->error_kind; });
        return kind != 0;
    }));
    EXPECT_EQ(kind, RTMP_ERR_CLOSED);
    rtmp_streamer_qtf_close(s.feeder.get(), false, &s,
                            [](void* ctx) { static_cast<session*>(ctx)->closed.store(true); });
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(dispatch_test::wait_for([&] { return s.closed.load(); }));
    EXPECT_EQ(s.seen(), std::vector<int32_t>{});
}

// Without an event callback an error is only recorded; the close runs as
// ever.
TEST(rtmp_session, without_an_event_callback_errors_are_recorded) {
    rtmp_test::rtmp_server server({});
    session s(false);
    ASSERT_TRUE(s.open(server.port, "/nonexistent/rec.mov", RTMP_QTF_GROWING));
    ASSERT_TRUE(server.wait_line("CMD createStream"));
    server.stop();
    int32_t kind = 0;
    ASSERT_TRUE(dispatch_test::wait_for([&] {
        s.on_queue([&] { rtmp_streamer_get_error(s.feeder.get(), &kind, nullptr, nullptr, nullptr); });
        return kind != 0;
    }));
    EXPECT_EQ(kind, RTMP_ERR_CLOSED);
    s.close();
}

// A stopped feeder sends nothing more, however far the clock goes: the
// server has every message the feeder sent before the stop, and no other.
TEST(rtmp_session, a_stopped_feeder_sends_nothing_more) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = hls_test::make_movie(dir / "rec.mov", "av", 4);
    ASSERT_FALSE(movie.empty());
    rtmp_test::rtmp_server server({});
    session s;
    ASSERT_TRUE(s.open(server.port, movie));
    ASSERT_TRUE(s.wait_publish_started());
    ASSERT_TRUE(s.tick_until([&] { return server.count("MEDIA ") >= 10; }, 40 * NSEC_PER_MSEC));
    std::atomic<bool> stopped{false};
    rtmp_streamer_qtf_stop_feeding(s.feeder.get(), s.owner.get(), &stopped,
                                   [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); });
    ASSERT_TRUE(dispatch_test::wait_for([&] { return stopped.load(); }));
    int64_t sent = 0;
    s.on_queue([&] { sent = s.feeder->messages_sent; });
    for (int i = 0; i < 10; i++) {
        tdu_manual_clock_advance(&s.clock, 3600 * NSEC_PER_SEC);
        s.on_queue([] {});
    }
    int64_t after = 0;
    s.on_queue([&] { after = s.feeder->messages_sent; });
    EXPECT_EQ(after, sent);
    EXPECT_FALSE(s.has_event(RTMP_STREAMER_EVENT_END));
    s.close();
    s.hang_up();
    ASSERT_TRUE(server.wait_line("GONE"));
    EXPECT_EQ(int64_t(server.count("MEDIA ")), sent);
    EXPECT_EQ(server.commands_after("@setDataFrame"),
              (std::vector<std::string>{"FCUnpublish", "closeStream", "deleteStream"}));
}

// A recording whose tracks hold no sample ends with event 6, never 5:
// nothing of it was sent.
TEST(rtmp_session, a_recording_without_samples_is_event_6) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    growing_test::growing_movie fragmented;
    ASSERT_TRUE(fragmented.make(dir.path.string(), 4));
    std::string empty = dir / "empty.mov";
    media_test::write_bytes(empty, fragmented.header());
    rtmp_test::rtmp_server server({});
    session s;
    ASSERT_TRUE(s.open(server.port, empty));
    ASSERT_TRUE(s.wait_publish_started());
    ASSERT_TRUE(s.tick_until([&] { return s.has_event(RTMP_STREAMER_EVENT_NO_MEDIA); }, RTMP_QTF_POLL_NS));
    EXPECT_EQ(s.seen(), std::vector<int32_t>{RTMP_STREAMER_EVENT_NO_MEDIA});
    int64_t samples = -1;
    s.on_queue([&] { samples = s.feeder->samples_sent; });
    EXPECT_EQ(samples, 0);
    s.close();
}

} // namespace
