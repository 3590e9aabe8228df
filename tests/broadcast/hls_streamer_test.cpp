// The HLS streamer against the local broadcast service: recordings made by
// ffmpeg and by our writer (also while they grow) are cut, uploaded and
// judged segment by segment by ffprobe and ffmpeg, and so is the playlist the
// service builds from the progress reports. The timer follows a manual clock
// where a test waits for a growing recording.
#include "broadcast/hls_streamer.hpp"

#include "growing_movie.hpp"
#include "hls_judge.hpp"
#include "hls_service.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "support/av_recording.hpp"
#include "support/dispatch_wait.hpp"
#include "support/h264_stream.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_support.hpp"
#include "tools/recording_follower.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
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

// The video frames of a recording of our writer and as many audio times as
// it holds AAC frames.
packet_times recording_times(const av_test::av_recording& rec) {
    packet_times t;
    for (int64_t pts : rec.video.pts_us)
        t.video.push_back(double(pts) / 1e6);
    std::sort(t.video.begin(), t.video.end());
    t.audio.assign(av_test::count_samples(rec.path, QTF_TRACK_CODEC_AAC), 0.0);
    return t;
}

// The segment movies of a track of a segmented recording, in their order.
std::vector<std::string> segment_files(const std::string& track_dir) {
    std::vector<std::pair<int, std::string>> v;
    for (const auto& e : std::filesystem::directory_iterator(track_dir)) {
        std::string n = e.path().filename();
        if (n.rfind("seg-", 0) == 0 && n.size() > 8 && n.substr(n.size() - 4) == ".mov")
            v.emplace_back(atoi(n.c_str() + 4), e.path().string());
    }
    std::sort(v.begin(), v.end());
    std::vector<std::string> out;
    for (auto& p : v)
        out.push_back(p.second);
    return out;
}

// Started before the recording exists, the streamer waits and begins at the
// first tick after the file appeared; a movie file marked growing is read to
// its end once it is declared complete.
TEST(hls_streamer, a_followed_recording_begins_at_the_tick_after_it_appears) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    std::string made = make_movie(dir / "made.mov", "av", 20);
    ASSERT_FALSE(made.empty());
    std::string path = dir / "rec.mov";
    service svc({"plain", "store=" + store});
    tdu_manual_clock clock;
    {
        stream_run run(svc, path, HLS_STREAMER_GROWING, &clock);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_BEGIN_WAIT));
        tdu_manual_clock_advance(&clock, NSEC_PER_SEC); // still missing: still waiting
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_BEGIN_WAIT));
        ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
        tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
        request r;
        ASSERT_TRUE(svc.next_to("/start", &r)) << "begun at the tick after the file appeared";
        // At its end a growing movie file has nothing more yet.
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_WAIT_TO_EMIT));
        EXPECT_EQ(run.ev.count(HLS_STREAMER_EVENT_FINISHED), 0);
        hls_streamer_set_source_complete(run.s.get());
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_FINISHED)) << err_trace();
    }
    upload_log log = read_until_stop(svc);
    expect_durations(log, {9, 9, 2});
    judge_upload(store, log, "h264 aac", probe_times(path));
}

// Followed as the test programs follow a recording (the judge of what is on
// disk on the streamer's clock): one that never appears, or appears and is
// held open without growing, fails with the timeout (event 3) 60 s after
// its last change and not before; one that grows a fragment every 50 s is
// followed to its end (event 1).
TEST(hls_streamer, a_followed_recording_that_stops_growing_fails_after_60_s) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    growing_test::growing_movie m;
    ASSERT_TRUE(m.make(dir.path.string(), 6));
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    struct row {
        const char* name;
        size_t steps; // of the movie written, one every 50 s; the file is closed after the last of all
        recording_follower::verdict verdict;
        int32_t event;
    } rows[] = {
        {"never appears", 0, recording_follower::STALLED, HLS_STREAMER_EVENT_FAILED},
        {"appears and is held open without growing", 1, recording_follower::STALLED,
         HLS_STREAMER_EVENT_FAILED},
        {"grows a fragment every 50 s", m.step_ends.size(), recording_follower::COMPLETE,
         HLS_STREAMER_EVENT_FINISHED},
    };
    service svc({"plain", "store=" + store});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / "rec.mov";
        std::filesystem::remove(path);
        tdu_manual_clock clock;
        stream_run run(svc, path, HLS_STREAMER_GROWING, &clock);
        recording_follower f{path};
        std::atomic<int64_t> verdict_ns{0};
        std::atomic<int> verdict{recording_follower::FOLLOWING};
        c3_ref<dispatch_source> watch =
            recording_follow(&f, run.owner.get(), &clock, [&](recording_follower::verdict v) {
                verdict_ns.store(clock.now_ns());
                verdict.store(v);
                if (v == recording_follower::COMPLETE)
                    hls_streamer_set_source_complete(run.s.get());
                else
                    hls_streamer_set_source_stalled(run.s.get());
            });
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        int64_t last_change_ns = clock.now_ns();
        int fd = -1;
        size_t written = 0, from = 0;
        for (int64_t sec = 0; sec < 400 && verdict.load() == recording_follower::FOLLOWING; sec++) {
            if (written < r.steps && sec == 5 + 50 * int64_t(written)) {
                if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                size_t to = m.step_ends[written++];
                ASSERT_EQ(write(fd, m.content.data() + from, to - from), ssize_t(to - from));
                from = to;
                last_change_ns = clock.now_ns();
            }
            if (r.steps == m.step_ends.size() && written == r.steps && fd >= 0 &&
                sec == 10 + 50 * int64_t(written - 1)) {
                close(fd);
                fd = -1;
            }
            tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
            dispatch_sync(run.owner.get(), [] {});
            dispatch_sync(run.s->queue.get(), [] {});
        }
        EXPECT_EQ(verdict.load(), r.verdict);
        if (r.verdict == recording_follower::STALLED) {
            EXPECT_GE(verdict_ns.load() - last_change_ns, 60 * NSEC_PER_SEC);
            EXPECT_LE(verdict_ns.load() - last_change_ns, 62 * NSEC_PER_SEC);
        }
        ASSERT_TRUE(dispatch_test::wait_for([&] {
            tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
            return run.ev.count(r.event) > 0;
        })) << err_trace();
        if (fd >= 0) close(fd);
        dispatch_source_cancel(watch.get());
        dispatch_sync(run.owner.get(), [] {});
        EXPECT_EQ(run.ev.seen, std::vector<int32_t>{r.event});
        if (r.event == HLS_STREAMER_EVENT_FAILED) {
            EXPECT_EQ(run.s->error, TDU_ERR_TIMEOUT);
        }
    }
}

// A segmented recording still being written: the streamer takes what is
// there, then waits without running until the timer looks again, once per
// tick, and reads on once the writer has finished.
TEST(hls_streamer, a_growing_recording_is_waited_for_without_spinning) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 500, 0));
    ASSERT_TRUE(rec.open({{"com.tovarine.channel", "0"}}));
    rec.write_until(300);
    service svc({"plain", "store=" + store});
    tdu_manual_clock clock;
    {
        stream_run run(svc, rec.path, HLS_STREAMER_GROWING, &clock);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_WAIT_TO_EMIT));
        int64_t steps = run.on_queue(&hls_streamer::steps);
        for (int i = 0; i < 3; i++)
            dispatch_sync(run.s->queue.get(), [] {});
        EXPECT_EQ(run.on_queue(&hls_streamer::steps), steps) << "nothing runs while it waits";
        tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
        ASSERT_TRUE(dispatch_test::wait_for([&] { return run.on_queue(&hls_streamer::steps) > steps; }));
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_WAIT_TO_EMIT));
        EXPECT_EQ(run.on_queue(&hls_streamer::steps), steps + 1) << "one look per tick";
        rec.finish();
        tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_FINISHED)) << err_trace();
    }
    upload_log log = read_until_stop(svc);
    EXPECT_NE(log.start.body.find("\"angle\":1,"), std::string::npos) << log.start.body;
    expect_durations(log, {9, 9, 2});
    judge_upload(store, log, "h264 aac", recording_times(rec), true, true);
}

// With remove source, a segment's source data goes only once the upload of
// the segment after it has begun; an upload that fails then leaves the data
// it needs, and the recording stays.
TEST(hls_streamer, purge_stays_one_segment_behind_and_a_refused_upload_fails) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 500, 0));
    ASSERT_TRUE(rec.open());
    rec.finish();
    // Segment movies of two seconds each: 0-2 s, 2-4 s, ...
    std::vector<std::string> files = segment_files(rec.path + "/track-0");
    ASSERT_EQ(files.size(), 10u);
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    service svc({"plain", "hold_put", "put403=/segment-1", "store=" + store});
    {
        stream_run run(svc, rec.path, HLS_STREAMER_COMPLETE, nullptr, true);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(svc.wait_held("/segment-0"));
        for (const std::string& f : files)
            EXPECT_TRUE(std::filesystem::exists(f)) << f << " kept while segment 0 uploads";
        svc.release("/segment-0");
        ASSERT_TRUE(svc.wait_held("/segment-1"));
        // Segment 2 is filled and waits for the upload of segment 1.
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_END_SEG_WAIT));
        for (size_t i = 0; i < files.size(); i++)
            EXPECT_EQ(std::filesystem::exists(files[i]), i >= 4) << files[i] << ": up to 9 s purged";
        svc.release("/segment-1");
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_FAILED));
        EXPECT_EQ(run.s->error, HTTP_403);
        EXPECT_EQ(run.state(), HLS_STREAMER_STATE_ERROR);
    }
    EXPECT_TRUE(std::filesystem::exists(rec.path)) << "a failure leaves the recording";
    for (size_t i = 4; i < files.size(); i++)
        EXPECT_TRUE(std::filesystem::exists(files[i])) << files[i];
}

// A cancel during an upload ends with event 2 once the upload reported its
// cancellation; the recording stays. A finished stream with remove source
// deletes it.
TEST(hls_streamer, cancel_during_an_upload_and_removal_at_the_end) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 300, 0));
    ASSERT_TRUE(rec.open());
    rec.finish();
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    {
        service svc({"plain", "hold_put", "store=" + store});
        stream_run run(svc, rec.path, HLS_STREAMER_COMPLETE, nullptr, true);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(svc.wait_held("/segment-0"));
        hls_streamer_cancel(run.s.get());
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_CANCELLED));
        EXPECT_EQ(run.state(), HLS_STREAMER_STATE_END);
        hls_streamer_cancel(run.s.get()); // after the end: nothing happens
        dispatch_sync(run.s->queue.get(), [] {});
        dispatch_sync(run.owner.get(), [] {});
        EXPECT_EQ(run.ev.count(HLS_STREAMER_EVENT_CANCELLED), 1);
        EXPECT_EQ(run.ev.count(HLS_STREAMER_EVENT_FAILED) + run.ev.count(HLS_STREAMER_EVENT_FINISHED), 0);
    }
    EXPECT_EQ(segment_files(rec.path + "/track-0").size(), 6u) << "a cancel leaves the recording";
    {
        service svc({"plain", "store=" + store});
        stream_run run(svc, rec.path, HLS_STREAMER_COMPLETE, nullptr, true);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_FINISHED)) << err_trace();
    }
    EXPECT_FALSE(std::filesystem::exists(rec.path)) << "removed at the end";
}

// Stopped, the streamer parks in WAIT_TO_EMIT also when more data comes;
// only a cancel ends it.
TEST(hls_streamer, stop_parks_until_cancel) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 300, 0));
    ASSERT_TRUE(rec.open());
    rec.write_until(100);
    std::string store = dir / "store";
    std::filesystem::create_directories(store);
    service svc({"plain", "store=" + store});
    tdu_manual_clock clock;
    {
        stream_run run(svc, rec.path, HLS_STREAMER_GROWING, &clock);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_WAIT_TO_EMIT));
        std::atomic<bool> stopped{false};
        hls_streamer_stop(run.s.get(), run.owner.get(), &stopped,
                          [](void* c) { static_cast<std::atomic<bool>*>(c)->store(true); });
        ASSERT_TRUE(dispatch_test::wait_for([&] { return stopped.load(); }));
        rec.finish();
        for (int i = 0; i < 3; i++) {
            tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
            dispatch_sync(run.s->queue.get(), [] {});
            ASSERT_TRUE(run.wait_state(HLS_STREAMER_STATE_WAIT_TO_EMIT));
        }
        EXPECT_EQ(run.on_queue(&hls_streamer::segment_index), 0);
        hls_streamer_cancel(run.s.get());
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_CANCELLED));
        dispatch_sync(run.owner.get(), [] {});
        EXPECT_EQ(run.ev.count(HLS_STREAMER_EVENT_CANCELLED), 1);
        EXPECT_EQ(run.ev.count(HLS_STREAMER_EVENT_FAILED) + run.ev.count(HLS_STREAMER_EVENT_FINISHED), 0);
    }
}

// Recordings that cannot be streamed fail with event 3 and the error; a
// local destination does not exist; misuse is refused.
TEST(hls_streamer, bad_recordings_and_misuse) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string pcm = make_movie(dir / "pcm.mov", "pcm", 1);
    ASSERT_FALSE(pcm.empty());
    // Tracks without a sample: nothing to send is a failure, not a success.
    growing_test::growing_movie fragmented;
    ASSERT_TRUE(fragmented.make(dir.path.string(), 4));
    std::string empty = dir / "empty.mov";
    media_test::write_bytes(empty, fragmented.header());
    struct row {
        std::string path;
        int32_t error;
    } rows[] = {
        {pcm, TDU_ERR_BAD_FORMAT},
        {dir / "missing.mov", tdu_err_from_sys(ENOENT)},
        {empty, TDU_ERR_NO_ELEMENT},
    };
    service svc({"plain"});
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        stream_run run(svc, r.path);
        ASSERT_EQ(hls_streamer_start(run.s.get()), 0);
        ASSERT_TRUE(run.ev.wait(HLS_STREAMER_EVENT_FAILED));
        EXPECT_EQ(run.s->error, r.error);
    }
    c3_ref<hls_streamer> s = hls_streamer_create();
    EXPECT_EQ(hls_streamer_set_dest_path(s.get(), "/tmp"), TDU_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(s->dest) << "no destination set";
    EXPECT_EQ(hls_streamer_set_dest_property(s.get(), "name", "x"), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(hls_streamer_set_source_path(s.get(), "/nowhere.mov"), 0);
    EXPECT_EQ(hls_streamer_set_source_path(s.get(), "/nowhere.mov"), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(hls_streamer_start(s.get()), TDU_ERR_ILLEGAL_STATE) << "no destination";
    EXPECT_STREQ(hls_streamer_state_name(HLS_STREAMER_STATE_WAIT_TO_EMIT_START), "WAIT_TO_EMIT_START");
    EXPECT_STREQ(hls_streamer_state_name(HLS_STREAMER_STATE_ERROR), "ERROR");
    EXPECT_STREQ(hls_streamer_state_name(19), "?");
}

} // namespace
