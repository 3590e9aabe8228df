// The fake V4L2 device judged by real clients: v4l2-ctl and ffmpeg see it
// through the preload build (v4l2_fake_preload.hpp) as they would see a
// camera.
#include "support/media_test_tools.hpp"
#include "v4l2_fake.hpp"
#include "v4l2_fake_preload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace media_test;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; inside
// a helper it would leave only the helper.
#define REQUIRE_TOOL(name)                                                                                   \
    if (!have_tool(name)) GTEST_SKIP() << name << " is not installed"

// Each row starts a new v4l2-ctl process with its own preloaded devices, so control values begin
// at their defaults and do not carry over. That is why a row that sets a control also reads it
// back in the same command.
TEST(v4l2_fake_clients, V4l2CtlSeesIdentityFormatsAndControls) {
    REQUIRE_TOOL("v4l2-ctl");
    v4l2_fake_preload fake;
    // Expected strings are matched as substrings. The newline after "value=0" in the third row
    // matters: it proves that no "flags=inactive" follows once automatic focus is off. In
    // "hd,meta" the second name becomes /dev/video1.
    struct row {
        const char* models;
        const char* args;
        std::vector<std::string> expect;
    } rows[] = {
        {"hd",
         "-d /dev/video0 --info --list-formats-ext",
         {"Card type        : FHD Camera: FHD Camera", "Bus info         : usb-0000:00:14.0-2",
          "[0]: 'MJPG' (Motion-JPEG, compressed)", "[1]: 'YUYV' (YUYV 4:2:2)", "Size: Discrete 1920x1080",
          "Interval: Discrete 0.033s (30.000 fps)", "Interval: Discrete 0.200s (5.000 fps)"}},
        {"hd",
         "-d /dev/video0 --list-ctrls-menus",
         {"focus_automatic_continuous 0x009a090c (bool)   : default=1 value=1",
          "focus_absolute 0x009a090a (int)    : min=0 max=250 step=5 default=0 value=0 flags=inactive",
          "auto_exposure 0x009a0901 (menu)   : min=0 max=3 default=3 value=3 (Aperture Priority Mode)",
          "1: Manual Mode", "zoom_absolute 0x009a090d (int)    : min=100 max=500"}},
        // Setting a control changes the value and what depends on it.
        {"hd",
         "-d /dev/video0 --set-ctrl=focus_automatic_continuous=0,zoom_absolute=250 --list-ctrls",
         {"focus_absolute 0x009a090a (int)    : min=0 max=250 step=5 default=0 value=0\n",
          "zoom_absolute 0x009a090d (int)    : min=100 max=500 step=1 default=100 value=250"}},
        {"hd,meta", "-d /dev/video1 --info", {"Metadata Capture"}},
        {"torch",
         "-d /dev/video0 --set-ctrl=led_mode=2 --get-ctrl=led_mode,auto_focus_status",
         {"led_mode: 2 (Torch)", "auto_focus_status: 0"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args);
        std::string out;
        EXPECT_EQ(run(fake.command(r.models, std::string("v4l2-ctl ") + r.args), &out), 0) << out;
        // Each string is searched from the start of the output, so their order is not checked.
        for (const auto& e : r.expect)
            EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e << "\n" << out;
    }
}

TEST(v4l2_fake_clients, V4l2CtlStreamsMmapFrames) {
    REQUIRE_TOOL("v4l2-ctl");
    REQUIRE_TOOL("ffprobe");
    v4l2_fake_preload fake;
    temp_dir dir;
    // YUYV takes 2 bytes a pixel, 614,400 for 640x480; NV12 takes one and a half, 1,382,400 for
    // 1280x720.
    struct row {
        const char* models;
        const char* format;
        int width, height;
        size_t frame_bytes; // 0: compressed
    } rows[] = {
        {"yuyv", "YUYV", 640, 480, 640 * 480 * 2},
        {"torch", "NV12", 1280, 720, 1280 * 720 * 3 / 2},
        {"hd", "MJPG", 1280, 720, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        std::string file = dir / (std::string(r.format) + ".raw");
        std::string cmd = "v4l2-ctl -d /dev/video0 --set-fmt-video=width=" + std::to_string(r.width) +
                          ",height=" + std::to_string(r.height) + ",pixelformat=" + r.format +
                          " --stream-mmap --stream-count=5 --stream-to=" + shell_quote(file);
        std::string out;
        // Fatal, unlike the checks in the previous test, because without a successful capture
        // there is no file worth examining.
        ASSERT_EQ(run(fake.command(r.models, cmd), &out), 0) << out;
        auto bytes = read_bytes(file);
        // Raw frames have a fixed size, so five YUYV frames must give exactly 3,072,000 bytes.
        // Compressed frames vary in length, so those are decoded and counted by ffprobe instead.
        if (r.frame_bytes) {
            EXPECT_EQ(bytes.size(), 5 * r.frame_bytes);
            continue;
        }
        // Five whole Motion-JPEG pictures of the size asked for.
        ASSERT_EQ(
            run("ffprobe -v error -f mjpeg -count_frames -show_entries stream=width,height,nb_read_frames "
                "-of default=noprint_wrappers=1 " +
                    shell_quote(file),
                &out),
            0)
            << out;
        // The size is written out here and fits the one compressed row; a further row of another
        // size needs these checks to use r.width and r.height.
        EXPECT_NE(out.find("width=1280"), std::string::npos) << out;
        EXPECT_NE(out.find("height=720"), std::string::npos) << out;
        EXPECT_NE(out.find("nb_read_frames=5"), std::string::npos) << out;
    }
}

// ffmpeg captures both formats of the HD camera; the frame counter burnt into
// the pictures it wrote counts up from 0 without a gap.
TEST(v4l2_fake_clients, FfmpegCapturesTheMovingPicture) {
    REQUIRE_TOOL("ffmpeg");
    v4l2_fake_preload fake;
    temp_dir dir;
    // Each format runs in its own ffmpeg process with a fresh device, so the counter starts at 0
    // both times.
    for (const char* input_format : {"yuyv422", "mjpeg"}) {
        SCOPED_TRACE(input_format);
        std::string file = dir / (std::string(input_format) + ".gray");
        // Passthrough keeps ffmpeg from duplicating or dropping pictures to hold a constant rate,
        // which would break the count. The gray output is one byte a pixel without row padding, so
        // the file is a plain run of luma planes.
        std::string cmd =
            std::string("ffmpeg -hide_banner -loglevel error -f v4l2 -input_format ") + input_format +
            " -video_size 640x480 -framerate 30 -i /dev/video0 -frames:v 6 -fps_mode passthrough"
            " -f rawvideo -pix_fmt gray -y " +
            shell_quote(file);
        std::string out;
        ASSERT_EQ(run(fake.command("hd", cmd), &out), 0) << out;
        auto bytes = read_bytes(file);
        const size_t frame = 640 * 480;
        // Must be fatal: the loop below indexes up to the sixth frame and would read past the end
        // of a shorter file. The full size is 6 * 307,200 = 1,843,200 bytes.
        ASSERT_EQ(bytes.size(), 6 * frame);
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(v4l2_fake_read_counter(&bytes[i * frame], 640, 640, 480), i);
    }
}

} // namespace
