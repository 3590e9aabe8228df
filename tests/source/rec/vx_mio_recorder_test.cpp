// The movie recorder over the synthetic camera: the movie as ffprobe and
// ffmpeg read it, the start report, the order of a stop, a file of the same
// name, and the bit-rate factors.
#include "source/rec/vx_mio_recorder.hpp"

#include "foundation/tdu_err.hpp"

#include "support/tdu_log_capture.hpp"
#include "support/capture_test_tools.hpp"
#include "../mio/mio_test_tools.hpp"
#include "rec_test_tools.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

using namespace capture_test;

namespace {

TEST(rec_quality, factors) {
    struct row {
        int32_t w, h, enc;
        float rate;
        double want;
    } rows[] = {
        {3840, 2160, 0, 60, 8.0},
        {0, 0, 1, 0, 0.5},
        {1920, 1080, 0, 30, 1.0},
        {1920, 0, 0, 15, 0.5},
        {1280, 720, 7, NAN, 1280.0 * 720 / 2073600},
    };
    for (const auto& r : rows)
        EXPECT_DOUBLE_EQ(rec_quality_scale(r.w, r.h, r.enc, r.rate), r.want) << r.w;
    EXPECT_EQ(rec_quality_encoding_factor(0), 1.0);
    EXPECT_EQ(rec_quality_encoding_factor(1), 0.5);
    EXPECT_EQ(rec_quality_encoding_factor(2), 1.0);
}

// Passes the pictures on to the writer's sink and counts them: the provider
// skips a frame without a word while the previous one still waits on the
// recorder's queue, so what reaches the writer is counted on its way in.
struct counting_tap : mflow_vpushable {
    c3_ref<mflow_vpushable> next;
    std::atomic<int> pictures{0};
    static counting_tap* me(mflow_vpushable* p) { return static_cast<counting_tap*>(p); }
    explicit counting_tap(mflow_vpushable* sink) : next(c3_ref<mflow_vpushable>::retain(sink)) {
        begin = [](mflow_vpushable* p) { me(p)->next->begin(me(p)->next.get()); };
        set_frame_info = [](mflow_vpushable* p, int r, float w, float h) {
            me(p)->next->set_frame_info(me(p)->next.get(), r, w, h);
        };
        push_native_frame = [](mflow_vpushable* p, int64_t t, pixel_buffer* pb) {
            me(p)->pictures++;
            me(p)->next->push_native_frame(me(p)->next.get(), t, pb);
        };
        end = [](mflow_vpushable* p) { me(p)->next->end(me(p)->next.get()); };
    }
};

struct camera_flow : VideoFlowProvider {
    std::shared_ptr<AVProvider> p;
    c3_ref<counting_tap> tap;
    explicit camera_flow(std::shared_ptr<AVProvider> provider) : p(std::move(provider)) {}
    int32_t enableVideoOutput(mflow_vpushable* v, mflow_venc* e, dispatch_queue* q) override {
        tap = c3_ref<counting_tap>::adopt(new counting_tap(v));
        return p->enableVideoOutput(tap.get(), e, q);
    }
    void disableVideoOutput(mflow_vpushable*, std::function<void()> completion) override {
        p->disableVideoOutput(tap.get(), std::move(completion));
    }
    int pictures() const { return tap ? tap->pictures.load() : 0; }
};

// The movie file holds a whole fragment: its top-level boxes, as far as
// they are complete, include a "moof" followed by its "mdat".
bool has_fragment(const std::string& path) {
    std::vector<uint8_t> b = media_test::read_bytes(path);
    bool moof = false;
    for (size_t at = 0; at + 8 <= b.size();) {
        uint64_t size =
            (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) | b[at + 3];
        std::string type(b.begin() + long(at) + 4, b.begin() + long(at) + 8);
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (int i = 8; i < 16; i++)
                size = size << 8 | b[at + size_t(i)];
        }
        if (size < 8 || size > b.size() - at) return false;
        if (moof && type == "mdat") return true;
        moof = type == "moof";
        at += size;
    }
    return false;
}

class vx_mio_recorder_test : public provider_fixture {
  protected:
    void SetUp() override {
        provider_fixture::SetUp();
        make();
        start_and_detect();
        add_witness();
        flow = std::make_shared<camera_flow>(provider);
    }
    void TearDown() override {
        flow.reset();
        provider_fixture::TearDown();
    }

    std::shared_ptr<VXMIORecorder> recorder(const std::string& path, const media_metadata* md,
                                            vx_video_params vp = {640, 480, 1.0f, 0, 0}) {
        rec_conf c{};
        c.magic = REC_CONF_MAGIC;
        c.format = 1;
        return VXMIORecorder::initWithVideoProvider(flow, &vp, nullptr, nullptr, path, md, &c);
    }

    // Stops and waits for the completion; returns the recorder's lines, then
    // "completion".
    std::vector<std::string> stop(VXSourceRecorder* r) {
        tdu_log_capture_start();
        bool finished = rec_test::stop_and_wait(r, [] { fflush(stdout); });
        std::string out = tdu_log_capture_take();
        EXPECT_TRUE(finished);
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string l = out.substr(at, nl - at);
            if (l.rfind("VXMIORecorder:", 0) == 0) lines.push_back(l);
        }
        lines.push_back("completion");
        return lines;
    }

    media_test::temp_dir dir;
    std::shared_ptr<camera_flow> flow;
};

TEST_F(vx_mio_recorder_test, recording_is_read_by_outside_tools) {
    if (!mio_test::have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    std::string path = dir / "take one.mov";
    media_test::write_bytes(path, {1, 2, 3}); // a file of the name asked for is replaced
    char name[] = "Cam A", mid[] = "7A1B2C3D-0000-4000-8000-00000000000B", gid[] = "G1";
    media_metadata md{name, mid, gid, MLIB_TYPE_SOURCE_VIDEO, 2};
    auto r = recorder(path, &md, {640, 480, 16.0f / 9.0f, 90, 0});
    std::vector<std::pair<std::string, int64_t>> starts;
    tdu_log_capture_start();
    ASSERT_EQ(r->startWithCompletion([&](const std::string& m, int64_t t) { starts.emplace_back(m, t); }), 0);
    EXPECT_EQ(tdu_log_capture_take().rfind("VXMIORecorder: starting\n", 0), 0u);
    EXPECT_FALSE(r->startTimeIsAvailable());
    settle();
    size_t before = witness->frames();
    tdu_log_capture_start();
    frame(45); // a second and a half, faster than real time: a busy recorder or encoder drops pictures
    ASSERT_TRUE(run_until([&] { return !starts.empty(); }));
    std::string during = tdu_log_capture_take();
    int dropped = 0;
    for (size_t at = 0;
         (at = during.find("mio_mwriter_avf: WARNING: push_native_frame() busy\n", at)) != std::string::npos;
         at++)
        dropped++;
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, mid);
    EXPECT_EQ(r->startTime(), starts[0].second);
    EXPECT_EQ(starts[0].second, witness->frame_times().at(before)); // the first frame recorded

    EXPECT_EQ(stop(r.get()), (std::vector<std::string>{"VXMIORecorder: video stopped",
                                                       "VXMIORecorder: stopped", "completion"}));
    EXPECT_EQ(starts.size(), 1u);

    auto v =
        mio_test::probe(path, "stream=codec_name,width,height,sample_aspect_ratio:stream_side_data=rotation",
                        "v:0 -count_frames");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], "640");
    EXPECT_EQ(v["height"], "480");
    EXPECT_EQ(v["sample_aspect_ratio"], "16:9");
    EXPECT_EQ(v["rotation"], "-90");
    EXPECT_EQ(mio_test::probe(path, "stream=nb_read_frames", "v:0 -count_frames")["nb_read_frames"],
              std::to_string(flow->pictures() - dropped))
        << "every picture the writer gets is written or dropped with a line";
    EXPECT_GT(flow->pictures() - dropped, 0);
    auto f = mio_test::probe(path, "format_tags");
    EXPECT_EQ(f["TAG:com.tovarine.media-id"], mid);
    EXPECT_EQ(f["TAG:com.apple.quicktime.software"], "Tovarine");
    std::string out;
    EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(vx_mio_recorder_test, stop_before_the_first_sample_drops_the_start_report) {
    auto r = recorder(dir / "early.mov", nullptr);
    bool started = false;
    tdu_log_capture_start();
    ASSERT_EQ(r->startWithCompletion([&](const std::string&, int64_t) { started = true; }), 0);
    tdu_log_capture_take();
    EXPECT_EQ(stop(r.get()).back(), "completion");
    frame(3); // frames after the stop reach no recorder
    EXPECT_FALSE(started);
    EXPECT_FALSE(r->startTimeIsAvailable());
}

// A movie that cannot be created is refused at the start, and the stop
// still completes.
TEST_F(vx_mio_recorder_test, a_movie_that_cannot_be_created_is_refused) {
    auto r = recorder(dir / "missing/folder.mov", nullptr);
    bool started = false;
    std::vector<int32_t> failures;
    r->setFailureHandler([&](int32_t err) { failures.push_back(err); });
    tdu_log_capture_start();
    EXPECT_EQ(r->startWithCompletion([&](const std::string&, int64_t) { started = true; }), TDU_ERR_IO);
    std::string out = tdu_log_capture_take();
    EXPECT_NE(out.find("media_write: cannot start writing: "), std::string::npos) << out;
    EXPECT_EQ(stop(r.get()).back(), "completion");
    frame(3);
    EXPECT_FALSE(started);
    EXPECT_TRUE(failures.empty()) << "the refusal is the only report";
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A disk that fills while a movie records: the failure is reported once and
// the movie stays readable up to its last complete fragment.
TEST_F(vx_mio_recorder_test, full_disk_is_reported_and_the_written_fragments_stay_readable) {
    if (!mio_test::have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    std::string path = dir / "full.mov";
    auto r = recorder(path, nullptr);
    std::vector<int32_t> failures;
    r->setFailureHandler([&](int32_t err) { failures.push_back(err); });
    ASSERT_EQ(r->startWithCompletion({}), 0);
    tdu_log_capture_start();
    // The writer lags behind the pictures (encoder and file on their own
    // threads): the first fragment of five seconds is out once the file
    // holds it.
    int pushed = 0;
    ASSERT_TRUE(frames_until([&] { return has_fragment(path); }, &pushed));
    std::string before_full = tdu_log_capture_take();
    // Pictures lost on the way (skipped by the provider while the recorder
    // was busy, or dropped by the busy writer with a line) are missing from
    // the first fragment at most.
    int lost = pushed - flow->pictures();
    for (size_t at = 0; (at = before_full.find("mio_mwriter_avf: WARNING: push_native_frame() busy\n", at)) !=
                        std::string::npos;
         at++)
        lost++;
    uintmax_t written = std::filesystem::file_size(path);
    ASSERT_GT(written, 0u);
    {
        rec_test::file_size_limit limit(written + 4096);
        ASSERT_TRUE(limit.set);
        // How many pictures that takes depends on how many the busy encoder
        // skips: the pictures go on until the failure comes.
        ASSERT_TRUE(frames_until([&] { return !failures.empty(); }));
    }
    frame(3);
    EXPECT_EQ(failures, std::vector<int32_t>{TDU_ERR_IO});
    // The writer is still failed at the stop: no second report.
    EXPECT_EQ(stop(r.get()), (std::vector<std::string>{"VXMIORecorder: video stopped",
                                                       "VXMIORecorder: stopped", "completion"}));
    EXPECT_EQ(failures, std::vector<int32_t>{TDU_ERR_IO});
    std::string out;
    EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0);
    EXPECT_EQ(out, "");
    int readable =
        std::stoi(mio_test::probe(path, "stream=nb_read_frames", "v:0 -count_frames")["nb_read_frames"]);
    EXPECT_GT(readable, 0);
    EXPECT_GE(readable, 150 - lost) << "the first fragment's frames stay readable";
}

// A disk that is full when the movie is written out at the stop: nothing of
// it went to the file before its first fragment (five seconds), so only the
// close can fail. The failure is reported once, with the recorder's line,
// before the stop's completion hands the file on as complete.
TEST_F(vx_mio_recorder_test, full_disk_at_the_final_write_out_is_reported_before_the_completion) {
    std::string path = dir / "closing.mov";
    auto r = recorder(path, nullptr);
    std::vector<std::string> events;
    r->setFailureHandler([&](int32_t err) { events.push_back("failure " + std::to_string(err)); });
    bool started = false;
    ASSERT_EQ(r->startWithCompletion([&](const std::string&, int64_t) { started = true; }), 0);
    ASSERT_TRUE(frames_until([&] { return started; }));
    frame(3);
    ASSERT_FALSE(has_fragment(path));
    EXPECT_TRUE(events.empty());
    std::string out;
    {
        rec_test::file_size_limit limit(std::filesystem::file_size(path));
        ASSERT_TRUE(limit.set);
        tdu_log_capture_start();
        EXPECT_TRUE(rec_test::stop_and_wait(r.get(), [&] { events.push_back("completion"); }));
        out = tdu_log_capture_take();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"failure " + std::to_string(TDU_ERR_IO), "completion"}));
    size_t warning = out.find("VXMIORecorder: WARNING: cannot write output file " + path + "\n");
    EXPECT_NE(warning, std::string::npos) << out;
    EXPECT_EQ(out.find("VXMIORecorder: WARNING", warning + 1), std::string::npos) << out;
}

} // namespace
