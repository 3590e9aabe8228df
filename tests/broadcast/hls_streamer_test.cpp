// The HLS streamer against the local broadcast service: recordings made by
// ffmpeg and by our writer (also while they grow) are cut, uploaded and
// judged segment by segment by ffprobe and ffmpeg, and so is the playlist the
// service builds from the progress reports. The timer follows a manual clock
// where a test waits for a growing recording.
#include "broadcast/hls_streamer.hpp"

#include "hls_judge.hpp"
#include "hls_service.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "support/av_recording.hpp"
#include "support/dispatch_wait.hpp"
#include "support/h264_stream.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace hls_test;

namespace {

constexpr int32_t HTTP_403 = int32_t(0xFFE20193u);

// A streamer over a recording, uploading to the service, its events recorded
// on an owner queue of its own.
struct stream_run {
    c3_ref<dispatch_queue> owner = dispatch_queue_create("owner");
    c3_ref<hls_streamer> s;
    events ev;

    stream_run(const service& svc, const std::string& source, int32_t growing = HLS_STREAMER_COMPLETE,
               tdu_clock* clock = nullptr, bool remove_source = false) {
        s = hls_streamer_create(clock);
        hls_streamer_set_growing(s.get(), growing);
        EXPECT_EQ(hls_streamer_set_source_path(s.get(), source.c_str()), 0);
        hls_streamer_set_remove_source(s.get(), remove_source);
        EXPECT_EQ(hls_streamer_set_dest_url(s.get(), svc.url().c_str()), 0);
        EXPECT_EQ(hls_streamer_set_dest_property(s.get(), "name", "Show"), 0);
        EXPECT_EQ(hls_streamer_set_dest_property(s.get(), "broadcastId", "b1"), 0);
        hls_streamer_set_event_callback(s.get(), owner.get(), &ev,
                                        [](void* c, int32_t e) { static_cast<events*>(c)->add(e); });
    }
    ~stream_run() {
        s = nullptr;
        // The streamer goes once its timer and its last posted items are gone.
        EXPECT_TRUE(dispatch_test::wait_for([] { return c3_obj_live_count(&hls_streamer_class) == 0; }));
        dispatch_sync(owner.get(), [] {});
    }
    template <typename T> T on_queue(T hls_streamer::*field) {
        T v{};
        dispatch_sync(s->queue.get(), [&] { v = s.get()->*field; });
        return v;
    }
    int32_t state() { return on_queue(&hls_streamer::state); }
    bool wait_state(int32_t want) {
        return dispatch_test::wait_for([&] { return state() == want; });
    }
};

struct upload_log {
    request start;
    std::vector<std::string> progress; // bodies of the progress reports
    std::vector<std::string> puts;     // paths
    bool stopped = false;
};

// The service's reports up to the stop (or up to the end of its output).
upload_log read_until_stop(service& svc) {
    upload_log log;
    request r;
    while (!log.stopped && svc.next(&r)) {
        if (r.path == "/start") log.start = r;
        if (r.method == "PUT") log.puts.push_back(r.path);
        if (r.path == "/progress") log.progress.push_back(r.body);
        if (r.path == "/stop") log.stopped = true;
    }
    // Two reports may be in flight at once and arrive in either order.
    std::sort(log.progress.begin(), log.progress.end(), [](const std::string& a, const std::string& b) {
        return json_number(a, "sequence") < json_number(b, "sequence");
    });
    return log;
}

std::vector<double> durations(const upload_log& log) {
    std::vector<double> d;
    for (const std::string& p : log.progress)
        d.push_back(json_number(p, "duration"));
    return d;
}

// The stored file of a reported segment: its URL's last path component with
// ".ts" appended, as the service stores it.
std::string stored_file(const std::string& store, const std::string& report) {
    size_t at = report.find("\"uri\":\"");
    std::string uri = report.substr(at + 7, report.find('"', at + 7) - at - 7);
    return store + "/" + uri.substr(uri.rfind('/') + 1) + ".ts";
}

// Every stored segment is a transport stream of the recording's codecs that
// decodes without a message and opens on a key frame; together they hold
// every frame of the recording once at its movie time, and so does the
// service's playlist.
void judge_upload(const std::string& store, const upload_log& log, const std::string& codecs,
                  packet_times want, bool video_shifted = false) {
    ASSERT_FALSE(log.progress.empty());
    packet_times got;
    for (size_t i = 0; i < log.progress.size(); i++) {
        SCOPED_TRACE("segment " + std::to_string(i));
        std::string seg = stored_file(store, log.progress[i]);
        EXPECT_EQ(json_number(log.progress[i], "sequence"), double(i));
        EXPECT_EQ(json_number(log.progress[i], "size"), double(std::filesystem::file_size(seg)));
        EXPECT_EQ(probe_format(seg), "mpegts " + codecs);
        EXPECT_EQ(decode_errors(seg), "");
        packet_times t = probe_times(seg, 10.0); // the stream's times start 10 s after the movie's
        if (codecs.find("h264") != std::string::npos) {
            EXPECT_TRUE(t.first_video_key);
        }
        got.video.insert(got.video.end(), t.video.begin(), t.video.end());
        got.audio.insert(got.audio.end(), t.audio.begin(), t.audio.end());
    }
    std::sort(got.video.begin(), got.video.end());
    std::sort(got.audio.begin(), got.audio.end());
    std::string playlist = store + "/playlist.m3u8";
    EXPECT_EQ(decode_errors(playlist), "");
    packet_times all = probe_times(playlist, 10.0);
    if (video_shifted && !got.video.empty() && !want.video.empty()) {
        // The multiplexer places a stream with B-frames as a whole one
        // composition offset early; every frame is still there once.
        double shift = got.video[0] - want.video[0];
        for (double& t : got.video)
            t -= shift;
        for (double& t : all.video)
            t -= shift;
    }
    expect_same_times(got.video, want.video, "video");
    expect_same_times(got.audio, want.audio, "audio");
    expect_same_times(all.video, want.video, "playlist video");
    // The playlist reader times AAC frames after the first of a PES packet
    // its own way; they are all there.
    EXPECT_EQ(all.audio.size(), want.audio.size()) << "playlist audio";
}

void expect_durations(const upload_log& log, const std::vector<double>& want) {
    std::vector<double> got = durations(log);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-9) << "segment " << i;
}

// Recordings made by ffmpeg, streamed whole: H.264 and AAC, H.264 only, AAC
// only, and H.264 with B-frames (cut one group of pictures later, where the
// decode times reach the window's end).
TEST(hls_streamer, recordings_are_cut_uploaded_and_judged_by_ffmpeg) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    struct row {
        const char* kind;
        const char* codecs;
        std::vector<double> durations; // empty: not checked
        const char* angle;             // in the start body, or "" for none
    } rows[] = {
        {"av", "h264 aac", {9, 9, 2}, "\"angle\":2,"},
        {"video", "h264", {9, 9, 2}, ""},
        {"audio", "aac", {}, ""},
        {"bframes", "h264 aac", {10, 10}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        media_test::temp_dir dir;
        std::string store = dir / "store";
        std::filesystem::create_directories(store);
        std::string extra =
            std::string(r.kind) == "av" ? "-movflags use_metadata_tags -metadata com.tovarine.channel=1" : "";
        std::string movie = make_movie(dir / "rec.mov", r.kind, 20, extra);
        ASSERT_FALSE(movie.empty());
        service svc({"plain", "store=" + store});
        {
            stream_run run(svc, movie);
            ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
            ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_FINISHED)) << err_trace();
            EXPECT_EQ(run.state(), HLS_STREAMER_STATE_END);
            EXPECT_EQ(run.ev.seen.size(), 1u);
        }
        upload_log log = read_until_stop(svc);
        ASSERT_TRUE(log.stopped);
        if (std::string(r.kind) != "audio") {
            EXPECT_NE(log.start.body.find("\"width\":160,\"height\":120,"), std::string::npos)
                << log.start.body;
        }
        if (*r.angle) {
            EXPECT_NE(log.start.body.find(r.angle), std::string::npos) << log.start.body;
        } else {
            EXPECT_EQ(log.start.body.find("\"angle\""), std::string::npos) << log.start.body;
        }
        if (!r.durations.empty()) expect_durations(log, r.durations);
        if (std::string(r.kind) == "audio") {
            // 9 s windows of the audio track, cut at the first frame at or after the limit.
            std::vector<double> d = durations(log);
            ASSERT_EQ(d.size(), 3u);
            EXPECT_NEAR(d[0], 9.0, 2 * 1024.0 / 44100) << "with the priming frame";
            EXPECT_NEAR(d[0] + d[1] + d[2], 20.0, 2 * 1024.0 / 44100);
        }
        judge_upload(store, log, r.codecs, probe_times(movie), std::string(r.kind) == "bframes");
        EXPECT_TRUE(std::filesystem::exists(movie)) << "kept without remove source";
    }
}

} // namespace
