/*
 * Runs a display-backed capture source against private X servers of known size, so that sizes,
 * scale factors and pixels can be checked exactly. A test starts a server, skips itself when there
 * is none, takes the id of the first monitor and builds the provider from that id and the server's
 * display string, after the main queue is set up. The first three tests ask only for sizes,
 * capability text and switch decisions and never start capture. The last two start it and wait for
 * each state change, because starting, switching and stopping all finish later than the call that
 * asks for them.
 */
#include "source/capture/screen_capture_provider.hpp"

#include "media/mflow/mflow_vscale.hpp"
#include "peer/control/src_conf.hpp"
#include "support/capture_test_tools.hpp"
#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace capture_test;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, before anything talks to the server.
#define NEED_XVFB(x)                                                                                         \
    if (!(x).available()) GTEST_SKIP() << "no private X server: " << (x).why_not()

// The rate is not a number, which stands for a rate that was not given, so requests built here
// differ only in their size.
src_conf conf_of_size(int32_t w, int32_t h) {
    src_conf c{};
    c.v_enabled = true;
    c.v_frame_size = {w, h};
    c.v_frame_rate = NAN;
    return c;
}

// Exposes the switch and presentation hooks, which the base class calls.
class screen_provider : public ScreenCaptureProvider {
  public:
    using ScreenCaptureProvider::prepareSwitch;
};

// The EXPECT does not end the function, so an empty list has to be handled here: it gives id 0
// instead of reading a first element that does not exist.
uint32_t first_display(const xvfb_server& x) {
    std::vector<x11_monitor> ms;
    EXPECT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    return ms.empty() ? 0 : ms[0].id;
}

TEST(screen_capture_provider, display_size_capability_and_unknown_display) {
    xvfb_server x("1920x1080x24");
    NEED_XVFB(x);
    uint32_t id = first_display(x);
    presentation_size s = ScreenCaptureProvider::displaySize(id, x.display().c_str());
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_EQ(ScreenCaptureProvider::displayBackingScale(id, x.display().c_str()), 1.0f);
    // With an id that no monitor has, the queries report it by a width of 0 and a scale of 0,
    // values a real display does not give.
    EXPECT_EQ(ScreenCaptureProvider::displaySize(id + 12345, x.display().c_str()).width, 0);
    EXPECT_EQ(ScreenCaptureProvider::displayBackingScale(id + 12345, x.display().c_str()), 0.0f);

    dispatch_main_init();
    auto p = ScreenCaptureProvider::initWithDisplayID(id, "Display 1", x.display().c_str());
    EXPECT_TRUE(p->providesVideo());
    EXPECT_TRUE(p->hasVideo());
    EXPECT_FALSE(p->hasAudio());
    EXPECT_EQ(p->sourceName(), "Display 1");
    // The expected text depends on the machine: both stream items carry "r" where the scaler is
    // available and "i1-4" where it is not. The display's own item says "r+" in either case.
    const char* ds = mflow_vscale_is_available() ? "r" : "i1-4";
    EXPECT_EQ(p->confSwitchCap(),
              std::string("video(size=1920x1080;ds=r+),vstream(size=1920x1080;qmode=hq;vfr=30;ds=") + ds +
                  ";enc=vp8,avc),vstream(size=1280x720;qmode=hq;vfr=30;ds=" + ds + ";enc=vp8,avc)");
    // Displays have no camera controls.
    const cc_cap* cc = p->ccCap();
    // The four capabilities are joined with OR, so a result of 0 proves that each of them is 0.
    EXPECT_EQ(cc->focus | cc->expo | cc->wbal | cc->torch, 0);

    // A display that is not there leaves the source without video input.
    auto gone = ScreenCaptureProvider::initWithDisplayID(id + 12345, "Nowhere", x.display().c_str());
    EXPECT_FALSE(gone->providesVideo());
}

TEST(screen_capture_provider, switch_scale_factor_rule) {
    // The scale rule depends only on the display size and the request; a
    // provider made for a display of the wanted size is enough.
    xvfb_server x("2880x1800x24");
    NEED_XVFB(x);
    dispatch_main_init();
    uint32_t id = first_display(x);
    // One provider goes through the rows in order, so whether a restart is expected depends on the
    // factor the row before left behind. 1440x900 gives 2880/1440 = 2 and 1800/900 = 2, a change
    // from 1 and so a restart; 5760x3600 would give 0.5, which is held at 1, the factor already in
    // use.
    struct {
        int32_t w, h;
        bool restart;
        float scale;
    } cases[] = {
        {1920, 1080, true, 1.5f},                          // sx 1.5, sy 1.667: the width factor wins
        {1920, 1080, false, 1.5f},                         // the same factor again: no restart
        {2880, 1800, true, 1.0f},                          // the display's own size
        {5760, 3600, false, 1.0f},                         // larger than the display: factor 1, unchanged
        {1440, 900, true, 2.0f},   {0, 1080, false, 2.0f}, // an empty size is no switch
    };
    auto p = ScreenCaptureProvider::initWithDisplayID(id, "Display", x.display().c_str());
    auto* sp = static_cast<screen_provider*>(p.get());
    for (const auto& c : cases) {
        src_conf conf = conf_of_size(c.w, c.h);
        EXPECT_EQ(sp->prepareSwitch(&conf), c.restart) << c.w << "x" << c.h;
        // Read after rows without a restart too: the last row, with a width of 0, must leave the
        // factor at 2.
        EXPECT_EQ(p->scale(), c.scale) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(sp->prepareSwitch(nullptr));
}

TEST(screen_capture_provider, presentation_size_snaps_to_the_request_within_one_percent) {
    xvfb_server x("1920x1080x24");
    NEED_XVFB(x);
    dispatch_main_init();
    auto p = ScreenCaptureProvider::initWithDisplayID(first_display(x), "Display", x.display().c_str());
    auto* sp = static_cast<screen_provider*>(p.get());
    src_conf conf = conf_of_size(1920, 1080);
    // The request has to be known before the hook is asked, since sizes snap to it. The answer of
    // this call does not matter here.
    sp->prepareSwitch(&conf);
    // A width of 1919 is 1 off 1920, about 0.05 percent, and becomes 1920. A width of 1900 is 20
    // off, about 1.04 percent, and stays. In the third row the width already matches, and the
    // height stays 1081 although it is only 1 off.
    struct {
        double w, h, want_w, want_h;
    } cases[] = {
        {1919, 1080, 1920, 1080},
        {1900, 1080, 1900, 1080},
        {1920, 1081, 1920, 1081},
        {1920, 1080, 1920, 1080},
    };
    for (const auto& c : cases) {
        presentation_size s = p->presentationDimensionHook({c.w, c.h});
        EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(screen_capture_provider, captures_the_display_and_holds_the_screen_saver_while_running) {
    xvfb_server x("1280x720x24");
    NEED_XVFB(x);
    // The whole root window gets one known colour, so a single pixel of a captured frame is enough
    // to check.
    ASSERT_EQ(x.run("xsetroot -solid '#ff0000'"), 0);
    dispatch_main_init();
    auto p = ScreenCaptureProvider::initWithDisplayID(first_display(x), "Display", x.display().c_str());
    auto states = std::make_shared<state_recorder>();
    states->provider = p.get();
    p->setStateDelegate(states);

    // The second run shows that a stopped provider can be started again and that the hold on the
    // screen saver is taken anew.
    for (int run = 0; run < 2; run++) {
        p->startCapture();
        ASSERT_TRUE(run_until([&] { return p->infoAvailable(); }));
        EXPECT_TRUE(p->caffeineEnabled());
        EXPECT_EQ(p->width(), 1280);
        EXPECT_EQ(p->height(), 720);
        // adopt takes over the reference that new created, so the sink is freed once the last
        // holder lets go.
        c3_ref<sink> s = c3_ref<sink>::adopt(new sink());
        s->keep = true;
        auto pusher = make_pusher(s.get());
        auto q = dispatch_queue_create("screen test out");
        ASSERT_EQ(p->enableVideoOutput(pusher.get(), q.get()), 0);
        ASSERT_TRUE(run_until([&] { return s->frames() >= 3; }));
        {
            // The output is still enabled and frames may go on arriving, so the kept images are
            // read under the sink's lock. The block ends the lock before the wait for the removal
            // below.
            std::lock_guard<std::mutex> g(s->m);
            pixel_buffer* pb = s->kept.back().get();
            EXPECT_EQ(pixel_buffer_get_width(pb), 1280);
            const uint8_t* px = pixel_buffer_get_base_address(pb);
            // The bytes of a pixel lie in the order blue, green, red, so red is at index 2.
            EXPECT_EQ(px[2], 0xff); // red
            EXPECT_EQ(px[1], 0x00);
            EXPECT_EQ(px[0], 0x00);
        }
        bool removed = false;
        // The completion writes to a local variable by reference, so the loop must not leave this
        // round before it has run.
        p->disableVideoOutput(pusher.get(), [&] { removed = true; });
        ASSERT_TRUE(run_until([&] { return removed; }));
        p->stopCapture();
        ASSERT_TRUE(run_until([&] { return !p->caffeineEnabled(); }));
    }
}

TEST(screen_capture_provider, a_switch_to_a_smaller_size_captures_scaled) {
    xvfb_server x("1920x1080x24");
    NEED_XVFB(x);
    dispatch_main_init();
    auto p = ScreenCaptureProvider::initWithDisplayID(first_display(x), "Display", x.display().c_str());
    auto states = std::make_shared<state_recorder>();
    states->provider = p.get();
    p->setStateDelegate(states);
    p->startCapture();
    ASSERT_TRUE(run_until([&] { return p->infoAvailable(); }));
    // 1920/1280 and 1080/720 are both 1.5, so the scaled picture is exactly the requested size.
    src_conf conf = conf_of_size(1280, 720);
    ASSERT_TRUE(p->confSwitch(&conf));
    // The old picture's information has to go first. Without this wait the next one could pass at
    // once on the 1920x1080 picture.
    ASSERT_TRUE(run_until([&] { return !p->infoAvailable(); }));
    ASSERT_TRUE(run_until([&] { return p->infoAvailable(); }));
    EXPECT_EQ(p->width(), 1280);
    EXPECT_EQ(p->height(), 720);
    // Each size is announced exactly once, so the switch neither repeats the old picture nor
    // reports the new one twice.
    EXPECT_EQ(states->count("available 1920x1080"), 1u);
    EXPECT_EQ(states->count("available 1280x720"), 1u);
    p->stopCapture();
    ASSERT_TRUE(run_until([&] { return !p->isRunning() && !p->caffeineEnabled(); }));
}

} // namespace
