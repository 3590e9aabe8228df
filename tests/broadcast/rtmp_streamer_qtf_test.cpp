// The RTMP publish session and the feeder from a recording: the timestamp
// and tag arithmetic, the redaction of the key, and publishing to a private
// nginx with the RTMP module (the recorded FLV judged by ffprobe).
#include "broadcast/rtmp_streamer_qtf.hpp"
#include "rtmp_nginx.hpp"
#include "support/av_recording.hpp"
#include "support/dispatch_wait.hpp"
#include "support/media_test_tools.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(rtmp_qtf, time_scales_and_rounding) {
    struct row {
        int32_t time_scale;
        rtmp_qtf_scale scale;
        int64_t units;
        int64_t ms;
    } rows[] = {
        {90000, {1, 90}, 45000, 500}, {1000, {1, 1}, 1234, 1234},   {600, {5, 3}, 1, 2}, // 1.67
        {600, {5, 3}, -1, -2},        {48000, {1, 48}, 24, 1},                           // 0.5 away from zero
        {48000, {1, 48}, -24, -1},    {44100, {10, 441}, 1024, 23}, {15360, {25, 384}, 512, 33}, // 33.33
        {7, {1000, 7}, 1, 143},
    };
    for (const auto& r : rows) {
        rtmp_qtf_scale s = rtmp_qtf_scale_of(r.time_scale);
        EXPECT_EQ(s.num, r.scale.num) << r.time_scale;
        EXPECT_EQ(s.den, r.scale.den) << r.time_scale;
        EXPECT_EQ(rtmp_qtf_scale_apply(r.units, s), r.ms) << r.time_scale << " " << r.units;
    }
}

TEST(rtmp_qtf, video_tag_header) {
    uint8_t h[5];
    rtmp_qtf_video_tag_header(h, false, 1500);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 5), (std::vector<uint8_t>{0x27, 0x01, 0x00, 0x05, 0xDC}));
    rtmp_qtf_video_tag_header(h, true, 0);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 5), (std::vector<uint8_t>{0x17, 0x01, 0x00, 0x00, 0x00}));
    rtmp_qtf_video_tag_header(h, true, -40); // signed 24 bits
    EXPECT_EQ(std::vector<uint8_t>(h, h + 5), (std::vector<uint8_t>{0x17, 0x01, 0xFF, 0xFF, 0xD8}));
}

TEST(rtmp_streamer, redact_key) {
    EXPECT_EQ(rtmp_streamer_redact("    description: s3cr3t is now published", "s3cr3t"),
              "    description: <key> is now published");
    EXPECT_EQ(rtmp_streamer_redact("s3cr3t?a=1&s3cr3t", "s3cr3t"), "<key>?a=1&<key>");
    EXPECT_EQ(rtmp_streamer_redact("nothing here", "s3cr3t"), "nothing here");
    EXPECT_EQ(rtmp_streamer_redact("no key at all", ""), "no key at all");
}

// ---- publishing to nginx ---------------------------------------------------------------

constexpr const char* KEY = "k3y-s3cr3t";
const char* const NGINX_APP = "record_unique off; meta copy;";
const char* const NGINX_SRV = "ping 2s; ping_timeout 2s;";

bool have_tools() {
    return media_test::have_tool("ffmpeg") && media_test::have_tool("ffprobe");
}

// One feeder publishing to the nginx, with its events, dump lines and close
// recorded. The clock is manual: the test lets the video go by moving it.
struct publisher {
    tdu_manual_clock clock;
    c3_ref<dispatch_queue> owner = dispatch_queue_create("rtmp_test_owner");
    c3_ref<rtmp_streamer_qtf> feeder = rtmp_streamer_qtf_create(&clock);
    int fd = -1;
    esocket_plain* io = nullptr;
    std::mutex lock;
    std::vector<int32_t> events;
    std::vector<std::string> dump;
    std::atomic<bool> closed{false};
    bool opened = false;

    publisher() {
        rtmp_streamer_set_main_queue(feeder.get(), owner.get());
        rtmp_streamer_set_event_callback(feeder.get(), this, [](void* ctx, int32_t e) {
            auto* p = static_cast<publisher*>(ctx);
            std::lock_guard<std::mutex> g(p->lock);
            p->events.push_back(e);
        });
        rtmp_dump_sink sink = {[](void* ctx, const char* text, size_t len) {
                                   auto* p = static_cast<publisher*>(ctx);
                                   std::lock_guard<std::mutex> g(p->lock);
                                   p->dump.emplace_back(text, len);
                               },
                               this};
        rtmp_streamer_set_dump_sink(feeder.get(), &sink);
    }
    bool open(int port, const std::string& path, int32_t growing = RTMP_QTF_COMPLETE, bool purge = false) {
        fd = rtmp_test::connect_local(port);
        if (fd < 0) return false;
        io = esocket_plain_create();
        esocket_plain_connect_socket(io, fd);
        rtmp_streamer_qtf_set_growing(feeder.get(), growing);
        rtmp_streamer_qtf_set_purge(feeder.get(), purge);
        rtmp_streamer_qtf_rates rates = {128000, 2500000, 1.5f};
        std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
        opened = rtmp_streamer_qtf_open(feeder.get(), io, path.c_str(), url.c_str(), KEY, &rates);
        return opened;
    }
    bool has_event(int32_t e) {
        std::lock_guard<std::mutex> g(lock);
        for (int32_t x : events)
            if (x == e) return true;
        return false;
    }
    size_t count_dump(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& l : dump)
            n += l == line ? 1 : 0;
        return n;
    }
    std::vector<int32_t> seen() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    bool wait_event(int32_t e) {
        return dispatch_test::wait_for([&] { return has_event(e); });
    }
    // Runs fn on the connection's queue.
    void on_queue(const std::function<void()>& fn) { dispatch_sync(rtmp_streamer_queue(feeder.get()), fn); }
    bool publish_started() {
        bool b = false;
        on_queue([&] { b = feeder->publish_started; });
        return b;
    }
    void close(bool abort = false) {
        rtmp_streamer_qtf_close(feeder.get(), abort, this,
                                [](void* ctx) { static_cast<publisher*>(ctx)->closed.store(true); });
        EXPECT_TRUE(dispatch_test::wait_for([&] { return closed.load(); }));
    }
    ~publisher() {
        if (opened && !closed.load()) close(true);
        if (io) io->destroy(io);
        if (fd >= 0) ::close(fd);
        dispatch_sync(owner.get(), [] {});
    }
    // Lets every sample go: the clock far past the recording's length.
    void let_go() { tdu_manual_clock_advance(&clock, int64_t(3600) * NSEC_PER_SEC); }
    // Waits for cond, moving the clock by one poll period at each look (the
    // feeder waits for a growing recording on its timer).
    bool tick_until(const std::function<bool()>& cond) {
        return dispatch_test::wait_for([&] {
            tdu_manual_clock_advance(&clock, RTMP_QTF_POLL_NS);
            return cond();
        });
    }
};

// pts, dts (ms) and the key flag of each packet of a stream of a file.
struct packet {
    int64_t pts, dts;
    bool key;
};

std::vector<packet> probe(const std::string& path, const char* stream) {
    std::string out;
    media_test::run(std::string("ffprobe -v error -select_streams ") + stream +
                        " -show_entries packet=pts_time,dts_time,flags -of csv=p=0 " + shell_quote(path),
                    &out);
    std::vector<packet> all;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double pts = 0, dts = 0;
        char flags[16] = {};
        if (sscanf(line.c_str(), "%lf,%lf,%15s", &pts, &dts, flags) != 3) continue;
        all.push_back({std::llround(pts * 1000), std::llround(dts * 1000), strchr(flags, 'K') != nullptr});
    }
    return all;
}

std::string make_movie(const std::string& path, double seconds, const std::string& audio = "aac") {
    std::string a = audio == "none" ? "" : "-f lavfi -i sine=f=440:r=48000 -c:a aac -ar 48000 -ac 2 ";
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 " + a + "-t " + std::to_string(seconds) +
        " -c:v libx264 -profile:v main -bf 2 -g 25 -preset veryfast -pix_fmt yuv420p " + shell_quote(path);
    return media_test::run(cmd) == 0 ? path : "";
}

// A movie made by ffmpeg (H.264 Main with B-frames, AAC stereo 48 kHz) goes
// to nginx whole: every video frame with its composition offset and key
// flag, the audio from the first video frame on, DTS increasing, a clean
// decode; the key never reaches a log line or the dump.
TEST(rtmp_publish_nginx, movie_recorded_whole) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir / "movie.mov", 3);
    ASSERT_FALSE(movie.empty());
    rtmp_test::nginx server(NGINX_APP, NGINX_SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    tdu_log_capture_start();
    std::vector<std::string> dump;
    {
        publisher p;
        ASSERT_TRUE(p.open(server.port, movie));
        ASSERT_TRUE(dispatch_test::wait_for([&] { return p.publish_started(); })) << server.log();
        p.let_go();
        ASSERT_TRUE(p.wait_event(RTMP_STREAMER_EVENT_END)) << server.log();
        p.close();
        EXPECT_EQ(p.seen(),
                  (std::vector<int32_t>{RTMP_STREAMER_EVENT_FIRST_SECOND, RTMP_STREAMER_EVENT_END}));
        dump = p.dump;
    }
    std::string logged = tdu_log_capture_take();
    std::string flv = server.dir + "/" + KEY + ".flv";
    ASSERT_TRUE(dispatch_test::wait_for(
        [&] { return server.log().find("record: close") != std::string::npos || !probe(flv, "v").empty(); }));
    server.stop(SIGTERM);
    std::string nlog = server.log();
    EXPECT_NE(nlog.find("closeStream"), std::string::npos) << "a normal close ends the stream\n" << nlog;
    EXPECT_NE(nlog.find("flashver='FMLE/3.0 (compatible; FMSc/1.0)'"), std::string::npos) << nlog;
    EXPECT_NE(nlog.find("args='videoKeyframeFrequency=2&totalDatarate=2628'"), std::string::npos) << nlog;

    std::vector<packet> mv = probe(movie, "v"), fv = probe(flv, "v");
    ASSERT_EQ(fv.size(), mv.size());
    int64_t base = mv[0].dts;
    for (size_t i = 0; i < mv.size(); i++) {
        EXPECT_EQ(fv[i].dts, mv[i].dts - base) << i;
        EXPECT_EQ(fv[i].pts - fv[i].dts, mv[i].pts - mv[i].dts) << i;
        EXPECT_EQ(fv[i].key, mv[i].key) << i;
        if (i > 0) {
            EXPECT_GT(fv[i].dts, fv[i - 1].dts) << i;
        }
    }
    std::vector<packet> ma = probe(movie, "a"), fa = probe(flv, "a");
    size_t before_video = 0; // audio that starts before the first video frame is dropped
    for (const auto& a : ma)
        if (a.dts < base) before_video++;
    EXPECT_EQ(fa.size(), ma.size() - before_video);
    std::string errors;
    EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(flv) + " -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "");

    EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
    EXPECT_NE(logged.find("*** start publishing"), std::string::npos) << logged;
    for (const auto& l : dump)
        EXPECT_EQ(l.find(KEY), std::string::npos) << l;
}

// Video leaves no earlier than its timestamp after the publish confirmation.
TEST(rtmp_publish_nginx, video_paced_by_the_clock) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir / "movie.mov", 2);
    ASSERT_FALSE(movie.empty());
    rtmp_test::nginx server(NGINX_APP, NGINX_SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    publisher p;
    ASSERT_TRUE(p.open(server.port, movie));
    ASSERT_TRUE(dispatch_test::wait_for([&] { return p.publish_started(); })) << server.log();
    // The first poll after the confirmation comes with the timer: 200 ms
    // later the frames up to 200 are due, 400 ms after that those up to 600.
    for (int64_t step_ms : {200, 400}) {
        tdu_manual_clock_advance(&p.clock, step_ms * NSEC_PER_MSEC);
        int64_t want = step_ms == 200 ? 200 : 600;
        int64_t last = -2;
        EXPECT_TRUE(dispatch_test::wait_for([&] {
            p.on_queue([&] { last = p.feeder->last_video_ms; });
            return last == want;
        })) << last;
        p.on_queue([&] { last = p.feeder->last_video_ms; });
        EXPECT_EQ(last, want);
    }
    // An abort sends neither FCUnpublish nor closeStream nor deleteStream.
    p.close(true);
    EXPECT_TRUE(
        dispatch_test::wait_for([&] { return server.log().find("disconnect") != std::string::npos; }));
    EXPECT_EQ(server.log().find("closeStream"), std::string::npos) << server.log();
}

// The nginx killed while the feeder waits for the clock: event 1, then a
// close that runs through without sending.
TEST(rtmp_publish_nginx, server_killed_is_event_1) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string movie = make_movie(dir / "movie.mov", 2);
    ASSERT_FALSE(movie.empty());
    rtmp_test::nginx server(NGINX_APP, NGINX_SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    publisher p;
    ASSERT_TRUE(p.open(server.port, movie));
    ASSERT_TRUE(dispatch_test::wait_for([&] { return p.publish_started(); })) << server.log();
    server.stop(SIGKILL);
    ASSERT_TRUE(p.wait_event(RTMP_STREAMER_EVENT_CLOSED));
    int32_t kind = 0;
    rtmp_streamer_get_error(p.feeder.get(), &kind, nullptr, nullptr, nullptr);
    EXPECT_EQ(kind, RTMP_ERR_CLOSED);
    p.close();
    EXPECT_EQ(p.seen(), std::vector<int32_t>{RTMP_STREAMER_EVENT_CLOSED});
}

// A recording without audio, or that cannot be opened, ends with event 6
// and one log line; with purge set, it is left alone.
TEST(rtmp_publish_nginx, unreadable_or_incomplete_recording_is_event_6) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string video_only = make_movie(dir / "video.mov", 1, "none");
    ASSERT_FALSE(video_only.empty());
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 10));
    rec.path = dir / "noaudio.tdvideo";
    // A segmented recording of our writer whose audio track went missing.
    ASSERT_TRUE(rec.open());
    rec.finish();
    std::filesystem::remove_all(rec.path + "/track-1"); // the AAC track
    struct row {
        std::string path;
        const char* line;
    } rows[] = {
        {video_only, "no usable AAC track"},
        {dir / "missing.mp4", "opening the recording failed"},
        {rec.path, "rtmp_streamer_qtf: "},
    };
    rtmp_test::nginx server(NGINX_APP, NGINX_SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    for (const auto& r : rows) {
        tdu_log_capture_start();
        {
            publisher p;
            ASSERT_TRUE(p.open(server.port, r.path, RTMP_QTF_COMPLETE, true));
            EXPECT_TRUE(p.tick_until([&] { return p.has_event(RTMP_STREAMER_EVENT_NO_MEDIA); })) << r.path;
            p.close();
            EXPECT_EQ(p.seen(), std::vector<int32_t>{RTMP_STREAMER_EVENT_NO_MEDIA});
        }
        std::string logged = tdu_log_capture_take();
        EXPECT_NE(logged.find(r.line), std::string::npos) << logged;
    }
    EXPECT_TRUE(std::filesystem::exists(rec.path)) << "a recording that was not sent is deleted";
}

// A track that fails mid-way (a segment file of the video track broken
// after it was written) ends the feeder with event 6 and a line naming the
// error, not in silence; the recording is not deleted.
TEST(rtmp_publish_nginx, a_reading_error_mid_way_is_event_6) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 150)); // three segments of 2 s
    ASSERT_TRUE(rec.open());
    rec.finish();
    media_test::write_bytes(rec.path + "/track-0/seg-1.mov", std::vector<uint8_t>(64, 0xEE));
    rtmp_test::nginx server(NGINX_APP, NGINX_SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    tdu_log_capture_start();
    {
        publisher p;
        ASSERT_TRUE(p.open(server.port, rec.path, RTMP_QTF_COMPLETE, true));
        ASSERT_TRUE(p.tick_until([&] { return p.publish_started(); })) << server.log();
        p.let_go();
        EXPECT_TRUE(p.tick_until([&] { return p.has_event(RTMP_STREAMER_EVENT_NO_MEDIA); }));
        p.close();
        std::vector<int32_t> events = p.seen();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), RTMP_STREAMER_EVENT_NO_MEDIA);
        EXPECT_FALSE(p.has_event(RTMP_STREAMER_EVENT_END));
    }
    std::string logged = tdu_log_capture_take();
    EXPECT_NE(logged.find("rtmp_streamer_qtf: reading a video sample failed ("), std::string::npos) << logged;
    EXPECT_TRUE(std::filesystem::exists(rec.path));
}

size_t count_files(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

// A segmented recording of our writer, written while it is published,
// then declared complete: event 5, and with purge the folder is gone after
// the close.
TEST(rtmp_publish_nginx, growing_segmented_recording_with_purge) {
    NEED_NGINX();
    if (!have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 250)); // 10 s
    ASSERT_TRUE(rec.open());
    rec.write_until(100); // the first segment (2 s) is complete
    rtmp_test::nginx server(NGINX_APP, NGINX_SRV);
    ASSERT_TRUE(server.ready()) << server.log();
    publisher p;
    ASSERT_TRUE(p.open(server.port, rec.path, RTMP_QTF_GROWING, true));
    ASSERT_TRUE(p.tick_until([&] { return p.publish_started(); })) << server.log();
    p.let_go();
    int64_t sent = 0;
    ASSERT_TRUE(p.tick_until([&] {
        p.on_queue([&] { sent = p.feeder->messages_sent; });
        return sent > 40;
    }));
    EXPECT_FALSE(p.has_event(RTMP_STREAMER_EVENT_END)); // waits for the rest
    // The recording stalls while nginx pings (every 2 s, 2 s time-out): the
    // connection answers and stays.
    ASSERT_TRUE(dispatch_test::wait_for([&] { return p.count_dump("    ping request") >= 3; }));
    EXPECT_EQ(p.seen(), std::vector<int32_t>{RTMP_STREAMER_EVENT_FIRST_SECOND});
    rec.finish();
    // Only 4 s have gone out: the first purge comes at 6 s of video.
    size_t files = count_files(rec.path + "/track-0");
    rtmp_streamer_qtf_set_complete(p.feeder.get());
    ASSERT_TRUE(p.tick_until([&] { return p.has_event(RTMP_STREAMER_EVENT_END); })) << server.log();
    EXPECT_LT(count_files(rec.path + "/track-0"), files) << "the sent data is purged";
    EXPECT_TRUE(std::filesystem::exists(rec.path));
    p.close();
    EXPECT_FALSE(std::filesystem::exists(rec.path));
    std::string flv = server.dir + "/" + KEY + ".flv";
    EXPECT_TRUE(dispatch_test::wait_for([&] { return probe(flv, "v").size() == 250; }))
        << probe(flv, "v").size();
    EXPECT_EQ(p.seen(), (std::vector<int32_t>{RTMP_STREAMER_EVENT_FIRST_SECOND, RTMP_STREAMER_EVENT_END}));
}

} // namespace
