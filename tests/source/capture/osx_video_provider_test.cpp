// The camera provider's format choice, capability text and switch
// preparation, over fake V4L2 cameras.
#include "source/capture/osx_video_provider.hpp"

#include "source/capture/v4l2_capture_device.hpp"
#include "support/capture_test_tools.hpp"
#include "v4l2_test_camera.hpp"

#include <linux/videodev2.h>

#include <cmath>
#include <limits>

namespace {

using capture_test::run_until;
using capture_test::state_recorder;

std::shared_ptr<OSXVideoProvider> provider_of(int number) {
    for (auto& d : v4l2_capture_device_devices())
        if (std::static_pointer_cast<v4l2_capture_device>(d)->path() == "/dev/video" + std::to_string(number))
            return OSXVideoProvider::initWithVideoDevice(d);
    return nullptr;
}

src_conf conf(int32_t w, int32_t h) {
    src_conf c = {};
    c.v_frame_size = {w, h};
    c.v_frame_rate = std::numeric_limits<float>::quiet_NaN(); // as decoded when not given
    return c;
}

std::string vstream(const char* size, const char* ds) {
    return std::string("vstream(size=") + size + ";qmode=hq;vfr=30;ds=" + ds + ";enc=vp8,avc)";
}

TEST_F(fake_cameras, CapabilityTextFromTheListedSizes) {
    dispatch_main_init();
    struct row {
        const char* model;
        std::string text; // with the platform's scaler
    } rows[] = {
        {"hd", "video(size=1280x720),video(size=1920x1080)," + vstream("1920x1080", "r") + "," +
                   vstream("1280x720", "r")},
        {"torch", "video(size=1280x720),video(size=1920x1080)," + vstream("1920x1080", "r") + "," +
                      vstream("1280x720", "r")},
        {"yuyv", "video(size=1280x720)," + vstream("1280x720", "r")},
        {"vga", "video(size=640x480)," + vstream("1280x720", "r")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.model);
        v4l2_fake_remove_all();
        auto p = provider_of(add(r.model));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->confSwitchCap(), r.text);
        EXPECT_TRUE(p->hasVideo());
        EXPECT_FALSE(p->hasAudio());
    }
}

capture_format fmt(int32_t w, int32_t h, pixel_aspect_ratio par = {1, 1}) {
    return {PIXEL_FORMAT_420V, w, h, par, {}};
}

// The largest size grows only when both width and height are at least as
// large; display sizes apply the pixel aspect; without the platform's
// scaler every stream item carries "i1-4".
TEST(OSXVideoProvider, CapabilityTextRules) {
    struct row {
        std::vector<capture_format> formats;
        bool scaling;
        std::string text;
    } rows[] = {
        {{fmt(800, 600), fmt(1024, 576)}, true, "video(size=800x600)," + vstream("1280x720", "r")},
        {{fmt(640, 480), fmt(320, 240), fmt(800, 600)},
         false,
         "video(size=800x600)," + vstream("1280x720", "i1-4")},
        {{fmt(1920, 1080), fmt(1280, 720)},
         false,
         "video(size=1280x720),video(size=1920x1080)," + vstream("1920x1080", "i1-4") + "," +
             vstream("1280x720", "i1-4")},
        {{fmt(1920, 1080)},
         true,
         "video(size=1920x1080)," + vstream("1920x1080", "r") + "," + vstream("1280x720", "r")},
        // 960 pixels twice as wide display as 1920.
        {{fmt(960, 1080, {2, 1})},
         true,
         "video(size=1920x1080)," + vstream("1920x1080", "r") + "," + vstream("1280x720", "r")},
        {{}, true, "video(size=0x0)," + vstream("1280x720", "r")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(OSXVideoProvider::_confSwitchCap(r.formats, r.scaling), r.text);
}

// Providers over fake cameras, driven on the main queue like the
// application drives them.
struct camera_providers : fake_cameras {
    std::shared_ptr<OSXVideoProvider> provider;
    std::shared_ptr<state_recorder> states = std::make_shared<state_recorder>();

    void SetUp() override {
        fake_cameras::SetUp();
        dispatch_main_init();
    }
    void TearDown() override {
        if (provider) {
            provider->stopCapture();
            EXPECT_TRUE(run_until([&] { return !provider->device()->is_running(); }));
            // The stop ends on the main queue: let every step that still
            // holds the provider run before it goes.
            for (int round = 0; round < 3; round++) {
                bool done = false;
                provider->disableVideoOutput(nullptr, [&] { done = true; });
                EXPECT_TRUE(run_until([&] { return done; }));
            }
            provider.reset();
        }
        fake_cameras::TearDown();
    }
    void make(const char* model) {
        provider = provider_of(add(model));
        ASSERT_TRUE(provider);
        states->provider = provider.get();
        provider->setStateDelegate(states);
    }
    // The node streams w x h in the V4L2 format at 1/den s per frame, and the
    // provider has seen that picture.
    bool streams(uint32_t v4l2_format, uint32_t w, uint32_t h, uint32_t den) {
        return run_until([&] {
            v4l2_fake_state st;
            return v4l2_fake_get_state(0, &st) && st.streaming && st.pixelformat == v4l2_format &&
                   st.width == w && st.height == h && st.interval_numerator == 1 &&
                   st.interval_denominator == den && provider->infoAvailable() &&
                   provider->width() == int32_t(w) && provider->height() == int32_t(h);
        });
    }
};

TEST_F(camera_providers, SwitchAnswersBySize) {
    make("hd");
    src_conf rotation_only = conf(0, 0);
    rotation_only.system_rotation = 90;
    src_conf front = conf(0, 0);
    front.position = SRC_CONF_POS_FRONT;
    src_conf variable_rate = conf(0, 0);
    variable_rate.v_frame_rate = 0;
    src_conf c720 = conf(1280, 720), c1080 = conf(1920, 1080);
    struct row {
        const char* what;
        const src_conf* c;
        bool answer;
        int32_t req_w, req_h; // afterwards
    } rows[] = {
        {"no configuration", nullptr, false, 0, 0},
        {"only a rotation", &rotation_only, false, 0, 0},
        {"empty with a variable rate", &variable_rate, false, 0, 0},
        {"1280x720", &c720, true, 1280, 720},
        {"1280x720 again", &c720, false, 1280, 720},
        {"1920x1080", &c1080, true, 1920, 1080},
        {"a position without size", &front, true, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(provider->confSwitch(r.c), r.answer);
        EXPECT_EQ(provider->reqWidth(), r.req_w);
        EXPECT_EQ(provider->reqHeight(), r.req_h);
    }
    // A switch always ends with a running session; 0x0 keeps 1920x1080.
    EXPECT_TRUE(streams(V4L2_PIX_FMT_MJPEG, 1920, 1080, 30));
}

// A switch makes the last format of the requested size active at 30 frames
// per second where the camera can (else its nearest rate) and restarts
// capture with it; a size the camera does not list leaves the format.
TEST_F(camera_providers, SwitchSelectsFormatAndRate) {
    struct row {
        const char* model;
        int32_t w, h;
        uint32_t v4l2_format; // what the node then streams
        uint32_t w_now, h_now, den;
    } rows[] = {
        {"hd", 1280, 720, V4L2_PIX_FMT_MJPEG, 1280, 720, 30},
        {"hd", 640, 480, V4L2_PIX_FMT_YUYV, 640, 480, 30},
        {"yuyv", 1280, 720, V4L2_PIX_FMT_YUYV, 1280, 720, 10},
        {"vga", 1600, 900, V4L2_PIX_FMT_YUYV, 640, 480, 30},
        {"torch", 1280, 720, V4L2_PIX_FMT_NV12, 1280, 720, 30},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
        TearDown();
        SetUp();
        make(r.model);
        EXPECT_EQ(provider->sourceName(), v4l2_fake_model_by_name(r.model)->card);
        src_conf c = conf(r.w, r.h);
        ASSERT_TRUE(provider->confSwitch(&c));
        EXPECT_TRUE(streams(r.v4l2_format, r.w_now, r.h_now, r.den));
        EXPECT_FALSE(provider->confSwitch(&c)); // the same switch again does nothing
    }
}

// A camera unplugged while capturing: the provider tells its session
// delegate and ends up stopped; a later start fails at the device, which is
// only logged.
TEST_F(camera_providers, UnplugWhileCapturingStopsTheProvider) {
    make("vga");
    provider->setCaptureSessionStateDelegate(states);
    provider->startCapture();
    ASSERT_TRUE(streams(V4L2_PIX_FMT_YUYV, 640, 480, 30));
    v4l2_fake_unplug(0);
    ASSERT_TRUE(run_until([&] { return states->count("suspend") == 1 && !provider->isRunning(); }));
    EXPECT_FALSE(provider->device()->is_running());
    provider->startCapture();
    bool passed = false; // the start has gone through "avprovider switch" and the main queue
    provider->disableVideoOutput(nullptr, [&] { passed = true; });
    ASSERT_TRUE(run_until([&] { return passed; }));
    EXPECT_FALSE(provider->device()->is_running());
    EXPECT_EQ(states->count("suspend"), 1u);
}

// A camera that cannot be opened still gets a provider, without video input.
TEST_F(camera_providers, DeviceThatCannotBeOpened) {
    int n = add("vga");
    auto devices = v4l2_capture_device_devices();
    ASSERT_EQ(devices.size(), 1u);
    v4l2_fake_unplug(n);
    auto p = OSXVideoProvider::initWithVideoDevice(devices[0]);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->providesVideo());
    EXPECT_EQ(OSXVideoProvider::initWithVideoDevice(nullptr), nullptr);
}

} // namespace
