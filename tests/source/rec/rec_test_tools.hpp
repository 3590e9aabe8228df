// Tools of the recording tests: the media folder of a test process (below a
// temporary folder removed at exit, unless the environment already points
// elsewhere), the outside judges of a recording, a file-size limit that
// makes writes fail as on a full disk, a stop waited for, and a fixture
// with a local camera over the synthetic device.
#pragma once

#include "support/capture_test_tools.hpp"
#include "library/mlib.hpp"
#include "library/mlib_dir.hpp"
#include "support/media_test_tools.hpp"
#include "source/camera/local_camera.hpp"
#include "source/rec/vx_source_recorder.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace rec_test {

// The media folder, or "" when it was made outside the test folder (a test
// then skips rather than write into the user's folder).
inline std::string test_media_dir() {
    static const bool own = [] {
        if (getenv("XDG_VIDEOS_DIR")) return false;
        std::string videos = make_temp_dir("mirevo_rec.");
        if (videos.empty()) return false;
        setenv("XDG_VIDEOS_DIR", videos.c_str(), 1);
        atexit([] {
            if (const char* v = getenv("XDG_VIDEOS_DIR")) remove_tree(v);
        });
        return true;
    }();
    (void)own;
    std::string media = mlib_media_dir();
    const char* videos = getenv("XDG_VIDEOS_DIR");
    return videos && media == std::string(videos) + "/Tandrel" ? media : "";
}

inline bool have_tools() {
    return media_test::have_tool("ffprobe") && media_test::have_tool("ffmpeg") &&
           media_test::have_tool("python3");
}

// Decodes every segment of a segmented recording with ffmpeg and reads
// their size with ffprobe; checks its two texts with json.tool. The size
// ("W,H\n"), or what failed.
inline std::string judge(const std::string& rec) {
    std::string track = rec + "/track-0", size, out;
    if (!std::filesystem::is_directory(track)) return "no track in " + rec;
    int segments = 0;
    for (const auto& e : std::filesystem::directory_iterator(track)) {
        if (e.path().extension() != ".mov") continue;
        segments++;
        std::string seg = e.path().string();
        if (media_test::run("ffmpeg -v error -i " + shell_quote(seg) + " -f null -", &out) != 0 ||
            !out.empty())
            return "ffmpeg: " + seg + ": " + out;
        media_test::run(
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                shell_quote(seg),
            &out);
        if (!size.empty() && out != size) return "sizes differ: " + size + " " + out;
        size = out;
    }
    if (!segments) return "no segment in " + rec;
    for (const char* f : {"info.json", "metadata.json"})
        if (media_test::run("python3 -m json.tool " + shell_quote(rec + "/" + f) + " >/dev/null", &out) != 0)
            return std::string(f) + ": " + out;
    return size;
}

// RLIMIT_FSIZE for this process while alive; writes beyond it fail (EFBIG)
// as on a full disk.
struct file_size_limit {
    rlimit old{};
    bool set = false;
    explicit file_size_limit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit r = old;
        r.rlim_cur = bytes;
        set = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~file_size_limit() {
        if (set) setrlimit(RLIMIT_FSIZE, &old);
    }
};

// Stops r and runs the main queue until its completion has run (calling
// then() first, when given); whether it ran in time.
inline bool stop_and_wait(VXSourceRecorder* r, const std::function<void()>& then = {}) {
    bool done = false;
    r->stopWithCompletion([&] {
        if (then) then();
        done = true;
    });
    return capture_test::run_until([&] { return done; });
}

// A resource observer that never measures.
struct quiet_observer : VXResourceObserver {};

// A local camera over the synthetic device, kept capturing while connected
// (as the source service keeps it), recording into the test media folder;
// `tag` makes this run's names unique and `made` lists what it recorded.
class camera_fixture : public capture_test::provider_fixture {
  protected:
    void SetUp() override {
        provider_fixture::SetUp();
        media = test_media_dir();
        if (media.empty()) GTEST_SKIP() << "the media folder was made outside the test folder";
        tag = std::to_string(std::random_device{}());
        make(device_config());
        camera = LocalCamera::initWithAVProvider(provider, std::make_shared<quiet_observer>());
        camera->setKeepAVProviderOnWhileConnected(true);
    }
    void TearDown() override {
        camera.reset();
        for (const auto& p : made) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
        // The media library still checks the recordings announced last: the
        // test ends once it has delivered them, not with its work in flight.
        EXPECT_TRUE(capture_test::run_until([] { return !mlib_is_processing(mlib_get_shared()); }));
        provider_fixture::TearDown();
    }

    // The synthetic device's controls; a webcam's by default.
    virtual synthetic_capture_device_config device_config() const { return {}; }

    std::string media, tag;
    std::vector<std::string> made;
    std::shared_ptr<LocalCamera> camera;
};

} // namespace rec_test
