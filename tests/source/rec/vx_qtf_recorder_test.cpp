// The recorder base and the segmented recorder over the synthetic camera:
// what the outside tools read from a recording, the order of a stop, the
// start report, a destination that cannot be opened, a disk that fills up,
// and the growing-source protocol of the base.
#include "source/rec/vx_qtf_recorder.hpp"

#include "rec_test_tools.hpp"
#include "source/rec/vx_mio_recorder.hpp"
#include "support/queue_owner.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>

using namespace capture_test;
using namespace rec_test;

namespace {

// The provider as the recorder sees it.
struct provider_flow : VideoFlowProvider {
    std::shared_ptr<AVProvider> p;
    explicit provider_flow(std::shared_ptr<AVProvider> provider) : p(std::move(provider)) {}
    int32_t enableVideoOutput(mflow_vpushable* v, mflow_venc* e, dispatch_queue* q) override {
        return p->enableVideoOutput(v, e, q);
    }
    void disableVideoOutput(mflow_vpushable* v, std::function<void()> completion) override {
        p->disableVideoOutput(v, std::move(completion));
    }
};

rec_conf seg_conf() {
    rec_conf c{};
    c.magic = REC_CONF_MAGIC;
    c.format = 3;
    return c;
}

std::vector<std::string> segments_of(const std::string& track) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(track))
        if (e.path().extension() == ".mov") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The segments the track's index names: the writer adds a line once a
// segment is complete on disk.
int index_segments(const std::string& track) {
    std::ifstream index(track + "/seg-index");
    int n = 0;
    for (std::string line; std::getline(index, line);)
        n += line.rfind("seg=", 0) == 0;
    return n;
}

class vx_qtf_recorder_test : public provider_fixture {
  protected:
    void SetUp() override {
        provider_fixture::SetUp();
        make();
        start_and_detect();
        add_witness();
        flow = std::make_shared<provider_flow>(provider);
    }
    void TearDown() override {
        flow.reset();
        provider_fixture::TearDown();
    }

    std::shared_ptr<VXQTFRecorder> recorder(const std::string& path, const media_metadata* md) {
        vx_video_params vp{640, 480, 1.0f, 0, 0};
        rec_conf c = seg_conf();
        return VXQTFRecorder::initWithVideoProvider(flow, &vp, nullptr, nullptr, path, md, &c);
    }

    // Stops and waits for the completion; the lines the recorder printed
    // meanwhile are appended to *printed, then "completion".
    void stop(VXSourceRecorder* r, std::vector<std::string>* printed = nullptr) {
        tdu_log_capture_start();
        bool finished = stop_and_wait(r, [] { fflush(stdout); });
        std::string out = tdu_log_capture_take();
        ASSERT_TRUE(finished);
        if (!printed) return;
        size_t at = 0;
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            printed->push_back(out.substr(at, nl - at));
        printed->push_back("completion");
    }

    media_test::temp_dir dir;
    std::shared_ptr<provider_flow> flow;
};

TEST_F(vx_qtf_recorder_test, segmented_recording_is_read_by_outside_tools) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    std::string path = dir / "take one.tdvideo";
    char name[] = "Cam A", mid[] = "7A1B2C3D-0000-4000-8000-00000000000A", gid[] = "G1";
    media_metadata md{name, mid, gid, MLIB_TYPE_SOURCE_VIDEO, 2};
    auto r = recorder(path, &md);
    std::vector<std::pair<std::string, int64_t>> starts;
    ASSERT_EQ(r->startWithCompletion([&](const std::string& m, int64_t t) { starts.emplace_back(m, t); }), 0);
    EXPECT_FALSE(r->startTimeIsAvailable());
    settle();
    size_t before = witness->frames();
    frame(150); // five seconds: one finished segment (two groups of 60) and a running one
    ASSERT_TRUE(run_until([&] { return !starts.empty(); }));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, mid);
    EXPECT_TRUE(r->startTimeIsAvailable());
    EXPECT_EQ(r->startTime(), starts[0].second);
    EXPECT_EQ(starts[0].second, witness->frame_times().at(before)); // the first frame recorded
    // The writer lags behind the pictures and the provider skips pictures
    // while it is busy: go on until its index names a finished segment, so
    // the stop finishes a second one.
    std::string track = path + "/track-0";
    ASSERT_TRUE(frames_until([&] { return index_segments(track) > 0; }));
    frame(3);

    std::vector<std::string> printed;
    stop(r.get(), &printed);
    std::vector<std::string> order;
    for (const auto& l : printed)
        if (l == "### video end" || l == "### rec end" || l == "completion") order.push_back(l);
    EXPECT_EQ(order, (std::vector<std::string>{"### video end", "### rec end", "completion"}));
    EXPECT_EQ(starts.size(), 1u);

    // The folder's texts are JSON; the metadata carries the record.
    for (const char* f : {"info.json", "metadata.json"})
        EXPECT_EQ(media_test::run("python3 -m json.tool " + shell_quote(path + "/" + f) + " >/dev/null"), 0)
            << f;
    std::string out;
    ASSERT_EQ(media_test::run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                              "print(d[\"com.tovarine.media-id\"], d[\"com.tovarine.channel\"], "
                              "d[\"com.tovarine.source-name\"])' " +
                                  shell_quote(path + "/metadata.json"),
                              &out),
              0)
        << out;
    EXPECT_EQ(out, std::string(mid) + " 2 Cam A\n");

    // Every segment decodes, at the camera's size.
    std::vector<std::string> segs = segments_of(path + "/track-0");
    ASSERT_GE(segs.size(), 2u);
    for (const auto& seg : segs) {
        EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(seg) + " -f null -", &out), 0)
            << seg << out;
        EXPECT_EQ(out, "") << seg;
        ASSERT_EQ(media_test::run(
                      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                      "-of csv=p=0 " +
                          shell_quote(seg),
                      &out),
                  0);
        EXPECT_EQ(out, "h264,640,480\n") << seg;
    }
}

TEST_F(vx_qtf_recorder_test, stop_before_the_first_sample_drops_the_start_report) {
    auto r = recorder(dir / "early.tdvideo", nullptr);
    bool started = false;
    ASSERT_EQ(r->startWithCompletion([&](const std::string&, int64_t) { started = true; }), 0);
    std::vector<std::string> printed;
    stop(r.get(), &printed);
    EXPECT_EQ(printed.back(), "completion");
    frame(3); // frames after the stop reach no recorder
    dispatch_main_run_until([] { return false; }, 50 * NSEC_PER_MSEC);
    EXPECT_FALSE(started);
    EXPECT_FALSE(r->startTimeIsAvailable());
}

TEST_F(vx_qtf_recorder_test, existing_folder_is_refused_and_the_stop_still_completes) {
    std::string path = dir / "taken.tdvideo";
    std::filesystem::create_directory(path);
    std::filesystem::path marker = std::filesystem::path(path) / "keep";
    media_test::write_bytes(marker.string(), {1, 2, 3});
    auto r = recorder(path, nullptr);
    tdu_log_capture_start();
    int32_t rv =
        r->startWithCompletion([](const std::string&, int64_t) { ADD_FAILURE() << "no start report"; });
    std::string out = tdu_log_capture_take();
    EXPECT_LT(rv, 0);
    EXPECT_NE(out.find("VXQTFRecorder: WARNING: cannot open output file " + path), std::string::npos) << out;
    frame(2);
    std::vector<std::string> printed;
    stop(r.get(), &printed);
    EXPECT_EQ(printed.back(), "completion");
    EXPECT_EQ(media_test::read_bytes(marker.string()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(vx_qtf_recorder_test, full_disk_ends_the_recording_with_finished_segments_readable) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    std::string path = dir / "full.tdvideo";
    auto r = recorder(path, nullptr);
    std::vector<int32_t> failures;
    r->setFailureHandler([&](int32_t err) { failures.push_back(err); });
    ASSERT_EQ(r->startWithCompletion({}), 0);
    // The writer lags behind the pictures (its encoder and file queues run
    // on their own; the provider skips pictures while they are busy): the
    // first segment is finished once the writer's index names it.
    std::string track = path + "/track-0";
    bool stopped = false;
    // However this test ends, the recorder stops: a recorder left running
    // keeps its queues and objects alive past the test.
    struct stop_guard {
        std::function<void()> fn;
        ~stop_guard() { fn(); }
    } guard{[&] {
        if (!stopped) stop(r.get());
    }};
    ASSERT_TRUE(frames_until([&] { return index_segments(track) > 0; }));
    // The segment being written, when it has begun, may grow by 4 KiB more.
    std::error_code ec;
    uintmax_t written =
        std::filesystem::file_size(track + "/seg-" + std::to_string(index_segments(track)) + ".mov", ec);
    if (ec) written = 0;
    {
        file_size_limit limit(written + 4096);
        ASSERT_TRUE(limit.set);
        // How many pictures that takes depends on how many the busy encoder
        // skips: the pictures go on until the failure comes.
        ASSERT_TRUE(frames_until([&] { return !failures.empty(); }));
    }
    frame(3);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_LT(failures[0], 0);
    stopped = true;
    stop(r.get());
    // Every segment the index names stays readable.
    int finished = index_segments(track);
    ASSERT_GT(finished, 0);
    std::string out;
    for (int i = 0; i < finished; i++) {
        std::string seg = track + "/seg-" + std::to_string(i) + ".mov";
        EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(seg) + " -f null -", &out), 0)
            << seg << out;
    }
    EXPECT_EQ(media_test::run("python3 -m json.tool " + shell_quote(path + "/info.json") + " >/dev/null"), 0);
}

// A disk that fills while the recording runs, or that is full at the stop
// (the encoder's last pictures and the last segment's close are written
// then, and the stop writes the one or the other first): the failure is
// reported once, as an i/o error with the recorder's line, before the stop's
// completion hands the recording on.
TEST_F(vx_qtf_recorder_test, full_disk_is_reported_once_before_the_completion) {
    struct {
        const char* what;
        bool at_close;
        std::vector<std::string> lines; // the recorder's warning, one of these
    } cases[] = {
        {"while recording", false, {"write"}},
        {"at the stop", true, {"write", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / (std::string(c.at_close ? "closing" : "filling") + ".tdvideo");
        std::string first = path + "/track-0/seg-0.mov";
        auto r = recorder(path, nullptr);
        std::vector<std::string> events;
        r->setFailureHandler([&](int32_t err) { events.push_back("failure " + std::to_string(err)); });
        bool started = false;
        ASSERT_EQ(r->startWithCompletion([&](const std::string&, int64_t) { started = true; }), 0);
        ASSERT_TRUE(frames_until([&] { return started && std::filesystem::exists(first); }));
        frame(3);
        std::string out;
        {
            file_size_limit limit(std::filesystem::file_size(first));
            ASSERT_TRUE(limit.set);
            tdu_log_capture_start();
            if (!c.at_close) {
                EXPECT_TRUE(frames_until([&] { return !events.empty(); }));
            }
            EXPECT_TRUE(stop_and_wait(r.get(), [&] { events.push_back("completion"); }));
            out = tdu_log_capture_take();
        }
        EXPECT_EQ(events, (std::vector<std::string>{"failure " + std::to_string(TDU_ERR_IO), "completion"}));
        size_t warning = std::string::npos;
        for (const auto& l : c.lines)
            warning = std::min(
                warning, out.find("VXQTFRecorder: WARNING: cannot " + l + " output file " + path + "\n"));
        EXPECT_NE(warning, std::string::npos) << out;
        EXPECT_EQ(out.find("VXQTFRecorder: WARNING", warning + 1), std::string::npos) << out;
    }
}

// ---- the base ------------------------------------------------------------------------

struct bare_recorder : VXSourceRecorder {
    bare_recorder(const media_metadata* md, const vx_audio_params* ap)
        : VXSourceRecorder(nullptr, nullptr, nullptr, ap, "/nowhere", md, &conf_) {}
    static inline rec_conf conf_{REC_CONF_MAGIC, 3, 0, 0, false, 0, 0, 0, 0};
    int stops = 0;
    void _stopWithCompletion(std::function<void()> completion) override {
        stops++;
        completion();
    }
};

struct growing_reader : VXGrowingSourceDelegate {
    bool allow = true;
    std::vector<std::string> events;
    void sourceWillStopGrowingWhenAllowed(VXSourceRecorder*, std::function<void()> allowed) override {
        events.push_back("will stop");
        if (allow) allowed();
    }
    void sourceDidStopGrowing(VXSourceRecorder*) override { events.push_back("did stop"); }
};

TEST(vx_source_recorder, without_records_the_texts_are_absent_and_the_sound_is_silent_mono) {
    auto r = std::make_shared<bare_recorder>(nullptr, nullptr);
    EXPECT_EQ(r->sourceName(), nullptr);
    EXPECT_EQ(r->mid(), nullptr);
    EXPECT_EQ(r->gid(), nullptr);
    EXPECT_EQ(r->channel(), -1);
    EXPECT_EQ(r->metadata()->type, -1);
    EXPECT_EQ(r->audioParams().sampleRate, 0);
    EXPECT_FALSE(r->audioParams().stereo);
    EXPECT_EQ(r->videoParams().width, 0);
    EXPECT_EQ(r->conf()->format, 3);

    char name[] = "Cam", mid[] = "M", gid[] = "G";
    media_metadata md{name, mid, gid, 6, 4};
    vx_audio_params ap{48000, true};
    auto copy = std::make_shared<bare_recorder>(&md, &ap);
    name[0] = 'X'; // the recorder keeps its own copy
    EXPECT_STREQ(copy->sourceName(), "Cam");
    EXPECT_EQ(copy->channel(), 4);
    EXPECT_EQ(copy->audioParams().sampleRate, 48000);
}

TEST(vx_source_recorder, stop_follows_the_growing_source_delegate) {
    dispatch_main_init();
    struct {
        const char* what;
        bool has_reader, allow;
        std::vector<std::string> events;
        bool completed, stopping, stopped;
    } cases[] = {
        {"no reader", false, true, {}, true, false, true},
        {"reader allows", true, true, {"will stop", "did stop"}, true, false, true},
        {"reader never allows", true, false, {"will stop"}, false, true, false},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<bare_recorder>(nullptr, nullptr);
        auto reader = std::make_shared<growing_reader>();
        reader->allow = c.allow;
        if (c.has_reader) r->setGrowingSourceDelegate(reader);
        EXPECT_EQ(r->growingSourceDelegate() != nullptr, c.has_reader) << c.what;
        bool completed = false;
        r->stopWithCompletion([&] { completed = true; });
        EXPECT_EQ(reader->events, c.events) << c.what;
        EXPECT_EQ(completed, c.completed) << c.what;
        EXPECT_EQ(r->isGrowingSourceStopping(), c.stopping) << c.what;
        EXPECT_EQ(r->isGrowingSourceStopped(), c.stopped) << c.what;
        EXPECT_EQ(r->stops, c.completed ? 1 : 0) << c.what;
    }
}

TEST(vx_source_recorder_DeathTest, main_queue_entry_points_refuse_other_queues) {
    dispatch_main_init();
    vx_video_params vp{64, 48, 1.0f, 0, 0};
    const rec_conf* conf = &bare_recorder::conf_;
    auto bare = std::make_shared<bare_recorder>(nullptr, nullptr);
    auto qtf =
        VXQTFRecorder::initWithVideoProvider(nullptr, &vp, nullptr, nullptr, "/nowhere", nullptr, conf);
    auto mio =
        VXMIORecorder::initWithVideoProvider(nullptr, &vp, nullptr, nullptr, "/nowhere", nullptr, conf);
    queue_owner_test::expect_main_queue_owned({
        {"VXSourceRecorder::stopWithCompletion", [&] { bare->stopWithCompletion({}); }},
        {"VXQTFRecorder::initWithVideoProvider",
         [&] {
             VXQTFRecorder::initWithVideoProvider(nullptr, &vp, nullptr, nullptr, "/nowhere", nullptr, conf);
         }},
        {"VXQTFRecorder::startWithCompletion", [&] { qtf->startWithCompletion({}); }},
        {"VXQTFRecorder::stopWithCompletion", [&] { qtf->stopWithCompletion({}); }},
        {"VXMIORecorder::initWithVideoProvider",
         [&] {
             VXMIORecorder::initWithVideoProvider(nullptr, &vp, nullptr, nullptr, "/nowhere", nullptr, conf);
         }},
        {"VXMIORecorder::startWithCompletion", [&] { mio->startWithCompletion({}); }},
        {"VXMIORecorder::stopWithCompletion", [&] { mio->stopWithCompletion({}); }},
    });
}

} // namespace
