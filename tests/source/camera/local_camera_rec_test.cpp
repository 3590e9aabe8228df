// Recording on the local camera over the synthetic device: the recording in
// the media folder judged by the outside tools, its announcements, the
// parties told, the refusals, hostile names, back-to-back recordings under
// one name and a disk that fills up.
#include "library/mlib.hpp"
#include "source/camera/local_camera.hpp"

#include "support/tdu_log_capture.hpp"
#include "support/capture_test_tools.hpp"
#include "../rec/rec_test_tools.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/resource.h>

using namespace capture_test;
using namespace rec_test;

namespace {

// Every party call, in order.
struct rec_log : CameraUIDelegate, CameraControlDelegate {
    // Both interfaces write into this one list, so comparing it whole also checks that the UI
    // party hears of a start or stop before the control party does.
    std::vector<std::string> events;
    void camRecDidStart() override { events.push_back("ui start"); }
    void camRecDidStop() override { events.push_back("ui stop"); }
    void camLiveIsOn() override {}
    void camLiveIsOff() override {}
    void camLiveIsPrev() override {}
    void cameraControlCap(const cc_cap*) override {}
    void cameraControlCommand(const cc_cmd*) override {}
    void cameraControlRecording(bool on) override {
        events.push_back(on ? "cc recording" : "cc not recording");
    }
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

// Everything but the magic and the format stays zero. In these tests format 3 yields a ".tdvideo"
// folder, while 1 and 2 yield a ".mov" file.
rec_conf conf_of(int32_t format) {
    rec_conf c{};
    c.magic = REC_CONF_MAGIC;
    c.format = format;
    return c;
}

// The requested picture is 640x480 whatever the rotation, so a test that turns the system changes
// nothing else.
src_conf switch_conf(int32_t rotation) {
    src_conf c{};
    c.v_enabled = true;
    c.v_frame_size = {640, 480};
    c.v_frame_rate = NAN;
    c.system_rotation = rotation;
    c.sptz.scale = NAN;
    return c;
}

// Whole UTF-8 sequences only (a cut name must not end inside one).
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length. For 0xC3, 0xC3 >> 5 is 6, so n is 2;
        // a continuation byte such as 0xA9 matches no case and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Rejects a byte that can't begin a sequence and a sequence running past the end, which is
        // what a careless cut leaves. It also keeps the loop below within the string.
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The shared media library holds the path as announced and not yet complete.
bool announced(const std::string& path) {
    // The first entry with this path decides. False means either complete or not listed at all, so
    // a caller that wants to see completion must first have seen true.
    for (const _flib_proc_entry* e : mlib_get_shared()->_proc_entry_list)
        if (path == e->path) return e->state == FLIB_PROC_LOCKED;
    return false;
}

class local_camera_rec_test : public rec_test::camera_fixture {
  protected:
    void SetUp() override {
        camera_fixture::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it touches the camera.
        if (IsSkipped()) return;
        log = std::make_shared<rec_log>();
        camera->setUiDelegate(log);
        // The control party is registered by raw pointer, so TearDown has to take it off again
        // before the log goes away.
        camera->addLocalCameraControlDelegate(log.get());
        camera->connect();
        provider->req_width = 640;
        provider->req_height = 480;
    }
    void TearDown() override {
        // The camera can be null here, because TearDown also runs after a skipped or failed SetUp.
        if (camera) {
            camera->removeLocalCameraControlDelegate(log.get());
            // A test that left early on a failed assertion may still be recording. The recording
            // is ended while the camera is still connected.
            if (camera->isRecording()) finish_stop();
            if (camera->isConnected()) camera->disconnect();
            settle();
        }
        camera_fixture::TearDown();
    }

    // A switch ends only when a frame of the new configuration arrives, and the clock is manual.
    // Each round therefore waits for the device to run and then advances one frame period, for at
    // most 20 rounds.
    void switch_to(const src_conf& c) {
        camera->confSwitch(&c);
        for (int i = 0; i < 20 && camera->isSwitching(); i++) {
            ASSERT_TRUE(run_until([&] { return device->is_running(); }));
            settle();
            tdu_manual_clock_advance(clock.get(), kPeriod30);
            run_until([&] { return !camera->isSwitching(); });
        }
        ASSERT_FALSE(camera->isSwitching());
        add_witness();
    }

    // The callbacks keep times and failures as plain pointers, so the caller's vectors must
    // outlive the recording. The MID and GID depend only on the tag, so two starts in one test
    // share them.
    int32_t start(const std::string& name, int32_t format = 3, std::vector<int64_t>* times = nullptr,
                  std::vector<int32_t>* failures = nullptr) {
        rec_conf c = conf_of(format);
        int32_t rv = camera->startRecWithName(
            name, "MID-" + tag, "GID-" + tag, &c,
            [this, times](const std::string& mid, int64_t t) {
                EXPECT_EQ(mid, "MID-" + tag);
                if (times) times->push_back(t);
            },
            [failures](int32_t err) {
                if (failures) failures->push_back(err);
            });
        // Only a successful start is noted: after a refusal, recordingPath() can still name the
        // recording that was already running.
        if (rv == 0) made.push_back(camera->recordingPath());
        return rv;
    }

    // Stops and waits until the recording is announced complete.
    void finish_stop() {
        // Read before the stop, because the checks below need this path whatever the camera
        // reports afterwards.
        std::string path = camera->recordingPath();
        camera->stopRec();
        EXPECT_TRUE(camera->isFlushingToDisk());
        EXPECT_TRUE(announced(path));
        // stopRec() returns while the files are still being written, so the entry must stay locked
        // until flushing is over.
        ASSERT_TRUE(run_until([&] { return !camera->isFlushingToDisk(); }));
        EXPECT_FALSE(announced(path));
    }

    std::shared_ptr<rec_log> log;
};

TEST_F(local_camera_rec_test, recording_lands_in_the_media_folder_announced_and_stamped) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    switch_to(switch_conf(0));
    // Set before the start; the same 3 is expected in the library entry and in the metadata file
    // below.
    camera->setAngle(3);
    std::vector<int64_t> times;
    tdu_log_capture_start();
    ASSERT_EQ(start("Take/" + tag, 3, &times), 0);
    std::string out = tdu_log_capture_take();
    // The slash in the name becomes an underscore, so "Take/" makes no subfolder.
    std::string path = media + "/Take_" + tag + ".tdvideo";
    EXPECT_EQ(camera->recordingPath(), path);
    EXPECT_NE(out.find("save path: " + path + "\n"), std::string::npos) << out;
    EXPECT_EQ(log->events, (std::vector<std::string>{"ui start", "cc recording"}));
    EXPECT_TRUE(announced(path));
    EXPECT_TRUE(camera->isRecording());
    EXPECT_EQ(camera->recordingMID(), "MID-" + tag);

    frame(40);
    // The start time is reported only after pictures have come in, and the callback may need the
    // queues to run first.
    ASSERT_TRUE(run_until([&] { return !times.empty(); }));
    EXPECT_TRUE(camera->isRecordingStartTimeAvailable());
    EXPECT_EQ(camera->recordingStartTime(), times[0]);

    log->events.clear();
    finish_stop();
    EXPECT_EQ(log->events, (std::vector<std::string>{"ui stop", "cc not recording"}));
    // Once complete, the library loads the recording with its MID.
    _mlib* library = mlib_get_shared();
    // The library loads the finished recording on its own schedule, so the lookup is repeated
    // until it finds the MID.
    ASSERT_TRUE(run_until([&] { return mlib_lookup_media_by_mid(library, ("MID-" + tag).c_str()); }));
    _mlib_media* entry = mlib_lookup_media_by_mid(library, ("MID-" + tag).c_str());
    EXPECT_EQ(std::string(entry->path), path);
    EXPECT_EQ(std::string(entry->group_id), "GID-" + tag);
    EXPECT_EQ(entry->type, MLIB_TYPE_SOURCE_VIDEO);
    EXPECT_EQ(entry->angle, 3);
    EXPECT_FALSE(camera->isRecording());
    EXPECT_EQ(camera->recordingStartTime(), 0);
    // Checked after the stop, so a second start report at any time during the recording would show
    // up.
    EXPECT_EQ(times.size(), 1u);
    EXPECT_EQ(judge(path), "640,480\n");
    ASSERT_EQ(media_test::run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                              "print(d[\"com.tovarine.media-type\"], d[\"com.tovarine.channel\"], "
                              "d[\"com.tovarine.angle\"], d[\"com.tovarine.group-id\"])' " +
                                  shell_quote(path + "/metadata.json"),
                              &out),
              0)
        << out;
    // The 3 is the angle set above, and the group id is the one handed to the start.
    EXPECT_EQ(out, "source 2 3 GID-" + tag + "\n");

    // Without a recording, a stop does nothing and tells nobody.
    log->events.clear();
    camera->stopRec();
    EXPECT_TRUE(log->events.empty());
    EXPECT_FALSE(camera->isFlushingToDisk());
}

TEST_F(local_camera_rec_test, refusals_leave_nothing_behind) {
    struct {
        const char* what;
        bool picture_known;
        int32_t format;
        const char* name;
        int32_t error;
    } cases[] = {
        {"picture not known yet", false, 3, "early", TDU_ERR_ILLEGAL_STATE},
        {"no name", true, 3, "", TDU_ERR_ILLEGAL_ARGUMENT},
    };
    // The order of the rows matters: the first needs a camera that has not switched yet, and once
    // a later row has switched, the picture stays known.
    for (const auto& c : cases) {
        if (c.picture_known && !camera->isPostSwitchInfoAvailable()) switch_to(switch_conf(0));
        std::vector<std::string> before;
        for (const auto& e : std::filesystem::directory_iterator(media))
            before.push_back(e.path().string());
        // The tag is added only to a name that has text; otherwise the empty name would no longer
        // be empty.
        EXPECT_EQ(start(*c.name ? c.name + tag : "", c.format), c.error) << c.what;
        EXPECT_FALSE(camera->isRecording()) << c.what;
        EXPECT_TRUE(log->events.empty()) << c.what;
        size_t after = 0;
        // Counts only entries carrying this test's tag, so other files in the folder don't disturb
        // the result.
        for (const auto& e : std::filesystem::directory_iterator(media))
            after += e.path().string().find(tag) != std::string::npos;
        EXPECT_EQ(after, 0u) << c.what;
    }
}

// "mov" and "caf" record a movie (extension "mov") through the movie
// recorder; ffmpeg decodes it and ffprobe sees the camera's picture.
TEST_F(local_camera_rec_test, movie_formats_record_a_movie) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    switch_to(switch_conf(0));
    struct {
        int32_t format;
        const char* name;
    } cases[] = {{1, "movie"}, {2, "sound"}};
    for (const auto& c : cases) {
        std::vector<int64_t> times;
        ASSERT_EQ(start(c.name + tag, c.format, &times), 0) << c.name;
        std::string path = media + "/" + c.name + tag + ".mov";
        EXPECT_EQ(camera->recordingPath(), path);
        frame(40);
        ASSERT_TRUE(run_until([&] { return !times.empty(); })) << c.name;
        finish_stop();
        std::string out;
        // Decodes the whole movie and throws the pictures away. With "-v error" any output is a
        // complaint, hence the check for empty text as well as for the exit code.
        ASSERT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0) << out;
        EXPECT_EQ(out, "") << c.name;
        media_test::run(
            "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of "
            "csv=p=0 " +
                shell_quote(path),
            &out);
        EXPECT_EQ(out, "h264,640,480\n") << c.name;
    }
}

TEST_F(local_camera_rec_test, second_start_leaves_the_running_recording_alone) {
    switch_to(switch_conf(0));
    ASSERT_EQ(start("first" + tag), 0);
    std::string first = camera->recordingPath();
    frame(3);
    // Given to the refused start only, to show that its callback isn't called by the recording
    // that goes on running.
    std::vector<int64_t> second_times;
    EXPECT_EQ(start("second" + tag, 3, &second_times), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(camera->recordingPath(), first);
    frame(3);
    finish_stop();
    EXPECT_TRUE(second_times.empty());
    // The refused start must not even create its folder.
    EXPECT_FALSE(std::filesystem::exists(media + "/second" + tag + ".tdvideo"));
}

TEST_F(local_camera_rec_test, same_name_twice_in_a_row_keeps_both_recordings) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    // At system rotation 90 the frameSize is turned; the encoder still gets
    // the captured pictures.
    switch_to(switch_conf(90));
    ASSERT_EQ(start("again" + tag), 0);
    std::string first = camera->recordingPath();
    frame(10);
    camera->stopRec(); // what the agent does before a new start
    EXPECT_TRUE(camera->isFlushingToDisk());
    // The first recording is still flushing here, so its name is taken and the new one gets " (1)"
    // before the extension.
    ASSERT_EQ(start("again" + tag), 0);
    std::string second = camera->recordingPath();
    EXPECT_EQ(second, media + "/again" + tag + " (1).tdvideo");
    frame(10);
    finish_stop();
    // finish_stop() checked only the second path; the first recording completes separately and
    // must be waited for before it is judged.
    ASSERT_TRUE(run_until([&] { return !announced(first); }));
    // Still 640 by 480, not 480 by 640, despite the rotation of 90.
    EXPECT_EQ(judge(first), "640,480\n");
    EXPECT_EQ(judge(second), "640,480\n");
}

TEST_F(local_camera_rec_test, hostile_names_stay_inside_the_media_folder) {
    switch_to(switch_conf(0));
    std::string long_name;
    // Each step adds two bytes, so the loop ends at 300, past the 255 allowed below. The name must
    // be cut, and a cut at an odd byte could split a character.
    while (long_name.size() < 300)
        long_name += "\xC3\xA9"; // é
    for (std::string name : {"../x" + tag, "/etc/passwd" + tag, ".hidden" + tag, long_name + tag}) {
        ASSERT_EQ(start(name), 0) << name;
        std::filesystem::path p = camera->recordingPath();
        frame(2);
        finish_stop();
        EXPECT_EQ(p.parent_path().string(), media) << name;
        std::string file = p.filename().string();
        // A leading dot would make the recording a hidden file.
        EXPECT_NE(file[0], '.') << name;
        EXPECT_LE(file.size(), 255u) << name;
        EXPECT_TRUE(valid_utf8(file)) << name;
        EXPECT_EQ(p.extension(), ".tdvideo") << name;
        EXPECT_TRUE(std::filesystem::is_directory(p)) << name;
        // The absolute name must not have been used as a path of its own.
        EXPECT_FALSE(std::filesystem::exists("/etc/passwd" + tag));
    }
}

TEST_F(local_camera_rec_test, full_disk_ends_the_recording_and_says_so) {
    switch_to(switch_conf(0));
    std::vector<int32_t> failures;
    ASSERT_EQ(start("full" + tag, 3, nullptr, &failures), 0);
    std::string path = camera->recordingPath();
    // The writer makes the first segment's file with the first encoded
    // picture, on its own queue and after the encoder's delay.
    std::string first = path + "/track-0/seg-0.mov";
    ASSERT_TRUE(frames_until([&] { return std::filesystem::exists(first); }));
    {
        // Allows the first segment 4096 bytes beyond its present size, so a write soon fails as on
        // a full disk. The inner scope lifts the limit before the flush is awaited.
        file_size_limit limit(std::filesystem::file_size(first) + 4096);
        ASSERT_TRUE(limit.set);
        // How many pictures that takes depends on how many the busy encoder
        // skips: the pictures go on until the failure comes.
        ASSERT_TRUE(frames_until([&] { return !failures.empty(); }));
    }
    // Nobody called stopRec(): the failure alone ends the recording and tells the UI party.
    EXPECT_FALSE(camera->isRecording());
    EXPECT_TRUE(log->has("ui stop"));
    ASSERT_TRUE(run_until([&] { return !camera->isFlushingToDisk(); }));
    // Even a failed recording must not stay locked in the library.
    EXPECT_FALSE(announced(path));
    // Counted once flushing is over, so that further failed writes would have had time to report a
    // second time.
    EXPECT_EQ(failures.size(), 1u);
}

} // namespace
