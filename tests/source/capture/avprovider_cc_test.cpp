/*
 * Sends camera-control commands to an AVProvider built on a synthetic capture device and checks
 * three results: what the device was told to do, what the provider stores as state, and what it
 * reports to its delegate. The device keeps a journal of its changes. take_changes() empties it,
 * so a test drains the journal after setup and then reads the effect of one command at a time.
 * Commands start from cc_cmd_reset(), after which a field left alone means "no change". Focus and
 * exposure adjustments are played by hand through report_adjusting().
 */
#include "source/capture/avprovider.hpp"

#include "foundation/tdu_err.hpp"
#include "support/capture_test_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace capture_test;

namespace {

using strings = std::vector<std::string>;

// Copies each reported command under the mutex, because the pointer belongs to the caller and
// reports may arrive while the test thread is counting.
struct cc_recorder : AVProviderCameraControlDelegate {
    std::mutex m;
    std::vector<cc_cmd> reports;
    void avProviderCCCmd(AVProvider*, const cc_cmd* cmd) override {
        std::lock_guard<std::mutex> g(m);
        reports.push_back(*cmd);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return reports.size();
    }
};

// A camera with everything the provider can drive: all focus modes, points
// of interest for focus and exposure, a torch.
synthetic_capture_device_config _full_camera() {
    // White balance and the remaining focus and exposure modes keep the defaults of the config;
    // this adds the one-shot modes, both points of interest and the torch.
    synthetic_capture_device_config c;
    c.focus_modes[CAPTURE_MODE_AUTO_ONCE] = true;
    c.exposure_modes[CAPTURE_MODE_AUTO_ONCE] = true;
    c.focus_poi = c.exposure_poi = c.torch = true;
    return c;
}

class AVProviderCameraControl : public provider_fixture {};

TEST_F(AVProviderCameraControl, CapabilityBitsAndInitialStateFollowTheDevice) {
    // Builds the flags in the order of the device's mode indices (0 locked, 1 one-shot, 2
    // continuous), so the copy loop below can use its counter as the mode.
    auto only = [](bool l, bool o, bool c) { return std::vector<bool>{l, o, c}; };
    struct row {
        const char* name;
        std::vector<bool> focus, expo, wbal; // locked, once, continuous
        bool focus_poi, expo_poi, torch;
        // Expected capability bytes. Two rows with the same modes show what a point of interest
        // adds: locked plus continuous focus gives 0x85 without it and 0x95 with it, and the same
        // pair for exposure goes from 0x17 to 0xD7. Exposure one-shot support adds nothing
        // further: "everything" also expects 0xD7.
        uint8_t cap_focus, cap_expo, cap_wbal, cap_torch;
        // Expected initial modes, 0 where there is nothing to drive. The focus mode can be set
        // even when the focus capability is 0: the two exposure-only rows expect 1 with continuous
        // exposure and 2 with locked exposure.
        uint8_t focus_mode, expo_mode, wbal_mode, torch_mode;
    } rows[] = {
        {"webcam", only(1, 0, 1), only(1, 0, 1), only(1, 1, 1), false, false, false, 0x85, 0x17, 0x27, 0, 1,
         1, 1, 0},
        {"everything", only(1, 1, 1), only(1, 1, 1), only(1, 1, 1), true, true, true, 0xF7, 0xD7, 0x27, 7, 1,
         1, 1, 1},
        {"points without one-shot", only(1, 0, 1), only(1, 0, 1), only(0, 0, 0), true, true, false, 0x95,
         0xD7, 0, 0, 1, 1, 0, 0},
        {"fixed-focus one-shot", only(1, 1, 0), only(0, 0, 0), only(0, 0, 0), false, false, false, 0x06, 0, 0,
         0, 2, 0, 0, 0},
        {"exposure only, continuous", only(0, 0, 0), only(0, 0, 1), only(0, 0, 0), false, false, false, 0,
         0x11, 0, 0, 1, 1, 0, 0},
        {"exposure only, locked", only(0, 0, 0), only(1, 0, 0), only(0, 0, 0), false, false, false, 0, 0x14,
         0, 0, 2, 3, 0, 0},
        {"nothing at all", only(0, 0, 0), only(0, 0, 0), only(0, 0, 0), false, false, false, 0, 0, 0, 0, 0, 0,
         0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        synthetic_capture_device_config c;
        for (int i = 0; i < 3; i++) {
            c.focus_modes[i] = r.focus[i];
            c.exposure_modes[i] = r.expo[i];
            c.white_balance_modes[i] = r.wbal[i];
        }
        c.focus_poi = r.focus_poi;
        c.exposure_poi = r.expo_poi;
        c.torch = r.torch;
        make(c);
        const cc_cap* cap = provider->ccCap();
        EXPECT_EQ(cap->focus, r.cap_focus);
        EXPECT_EQ(cap->expo, r.cap_expo);
        EXPECT_EQ(cap->wbal, r.cap_wbal);
        EXPECT_EQ(cap->torch, r.cap_torch);
        EXPECT_EQ(cap->general, 0);
        // NaN rather than 0 marks a value that is not available, since 0 would be a legal exposure
        // bias.
        EXPECT_TRUE(std::isnan(cap->expo_bias_min));
        cc_cmd st = provider->ccStat();
        EXPECT_EQ(st.focus_mode, r.focus_mode);
        EXPECT_EQ(st.expo_mode, r.expo_mode);
        EXPECT_EQ(st.wbal_mode, r.wbal_mode);
        EXPECT_EQ(st.torch_mode, r.torch_mode);
        // The state holds a point as soon as either focus or exposure can use one; x is NaN when
        // neither can.
        EXPECT_EQ(std::isnan(st.poi.x), !(r.focus_poi || r.expo_poi));
    }
}

TEST_F(AVProviderCameraControl, ProviderWithoutDeviceOffersNothingAndKeepsCommandsAsState) {
    // The clock is created by hand because make() is not called here. The provider gets a bare
    // pointer to it, and as a local object its handle goes before the fixture's clock does.
    clock = std::make_unique<tdu_manual_clock>();
    auto display = AVProvider::initWithVideoDevice(nullptr, clock.get());
    const cc_cap* cap = display->ccCap();
    EXPECT_EQ(cap->focus | cap->expo | cap->wbal | cap->torch | cap->general, 0);
    cc_cmd c;
    cc_cmd_reset(&c);
    c.focus_mode = 3;
    c.torch_mode = 2;
    c.now = true;
    // With no device there is nothing to configure, yet the command must still be stored, so that
    // ccStat() returns 3 and 2 although the capabilities are 0.
    display->ccCmd(&c);
    cc_cmd st = display->ccStat();
    EXPECT_EQ(st.focus_mode, 3);
    EXPECT_EQ(st.torch_mode, 2);
    EXPECT_EQ(display->sourceName(), "?");
    EXPECT_FALSE(display->providesVideo());
}

TEST_F(AVProviderCameraControl, CommandsReachTheDeviceOnlyWhereSupported) {
    // The steps share one provider and build on each other, so their order matters. The repeated
    // torch level needs mode 3 from the step before, and "x alone" needs the stored y of 0.75.
    struct step {
        const char* name;
        std::function<void(cc_cmd&)> set;
        // The exact journal of the step, in order, and empty if the command is merely stored. The
        // numbers are device modes, not command modes: command 3 locks (0), 1 runs continuously
        // (2), and 2 locks until the trigger runs the one-shot (1).
        strings changes;
    } steps[] = {
        {"torch dimmed to a half is on",
         [](cc_cmd& c) { c.torch_mode = 3, c.torch_level = 0.5f; },
         {"torch=1"}},
        {"the same level again changes nothing", [](cc_cmd& c) { c.torch_level = 0.5f; }, {}},
        {"dimmed to nothing is off", [](cc_cmd& c) { c.torch_level = 0; }, {"torch=0"}},
        {"tally is on", [](cc_cmd& c) { c.torch_mode = 4; }, {"torch=1"}},
        {"torch off", [](cc_cmd& c) { c.torch_mode = 1; }, {"torch=0"}},
        {"focus locked", [](cc_cmd& c) { c.focus_mode = 3; }, {"focus=0"}},
        {"focus automatic", [](cc_cmd& c) { c.focus_mode = 1; }, {"focus=2"}},
        {"exposure mode 5 is only stored", [](cc_cmd& c) { c.expo_mode = 5; }, {}},
        {"exposure one-shot locks", [](cc_cmd& c) { c.expo_mode = 2; }, {"exposure=0"}},
        {"white balance green-cast is only stored", [](cc_cmd& c) { c.wbal_mode = 4; }, {}},
        {"white balance automatic", [](cc_cmd& c) { c.wbal_mode = 1; }, {"white_balance=2"}},
        {"point of interest to both",
         [](cc_cmd& c) {
             c.poi = {0.25f, 0.75f};
         },
         {"poi.focus=0.25,0.75", "poi.exposure=0.25,0.75"}},
        {"x alone keeps the stored y",
         [](cc_cmd& c) { c.poi.x = 0.5f; },
         {"poi.focus=0.5,0.75", "poi.exposure=0.5,0.75"}},
        {"trigger runs the one-shots",
         [](cc_cmd& c) { c.now = true; },
         {"focus=1", "exposure=1", "white_balance=2"}},
    };
    make(_full_camera());
    device->take_changes();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        cc_cmd c;
        cc_cmd_reset(&c);
        s.set(c);
        provider->ccCmd(&c);
        EXPECT_EQ(device->take_changes(), s.changes);
    }
    cc_cmd st = provider->ccStat();
    // Mode 5 was stored earlier without reaching the device, and the later one-shot command
    // replaced it.
    EXPECT_EQ(st.expo_mode, 2);
    EXPECT_EQ(st.wbal_mode, 1);
    EXPECT_EQ(st.torch_mode, 1);
    EXPECT_FLOAT_EQ(st.poi.x, 0.5f);
    EXPECT_FLOAT_EQ(st.poi.y, 0.75f);
}

TEST_F(AVProviderCameraControl, RefusedLockIgnoresTheWholeCommand) {
    make(_full_camera());
    device->take_changes();
    cc_cmd before = provider->ccStat();
    // Makes the device refuse its configuration lock. Unlike an unsupported mode, which is stored
    // without being applied, a refused lock must leave both the device and the stored state as
    // they were.
    device->set_lock_error(TDU_ERR_IO);
    cc_cmd c;
    cc_cmd_reset(&c);
    c.focus_mode = 3;
    c.torch_mode = 2;
    c.poi = {0.1f, 0.1f};
    provider->ccCmd(&c);
    EXPECT_EQ(device->take_changes(), strings{});
    cc_cmd after = provider->ccStat();
    EXPECT_EQ(after.focus_mode, before.focus_mode);
    EXPECT_EQ(after.torch_mode, before.torch_mode);
    // This comparison would fail on NaN, so it relies on the full camera starting with a real
    // point of interest.
    EXPECT_FLOAT_EQ(after.poi.x, before.poi.x);
}

TEST_F(AVProviderCameraControl, OneShotWithoutDeviceSupportRunsContinuousAndLocksWhenDone) {
    make(); // focus locked or continuous only
    auto rec = std::make_shared<cc_recorder>();
    provider->setCameraControlDelegate(rec);
    // The session has to run, otherwise the zero reports expected at the end would prove nothing
    // about mode 2.
    provider->startCapture();
    settle();
    device->take_changes();
    cc_cmd c;
    cc_cmd_reset(&c);
    // Mode 2 first locks the focus (focus=0). The trigger then starts continuous focus (focus=2)
    // in place of the missing one-shot.
    c.focus_mode = 2;
    c.now = true;
    provider->ccCmd(&c);
    // The trigger also re-runs the automatic exposure and white balance.
    EXPECT_EQ(device->take_changes(), (strings{"focus=0", "focus=2", "exposure=2", "white_balance=2"}));
    device->report_adjusting(capture_control::focus, true);
    // The end of the adjustment is the signal to lock again, which completes the imitated
    // one-shot.
    device->report_adjusting(capture_control::focus, false);
    EXPECT_EQ(device->take_changes(), (strings{"focus=0"}));
    EXPECT_EQ(rec->count(), 0u); // mode 2 is not an autonomous refocus
}

TEST_F(AVProviderCameraControl, AutonomousRefocusIsReportedOncePerAdjustment) {
    make(_full_camera());
    auto rec = std::make_shared<cc_recorder>();
    provider->setCameraControlDelegate(rec);
    // Not while the session is stopped.
    device->report_adjusting(capture_control::focus, true);
    provider->startCapture();
    settle();
    struct step {
        const char* name;
        bool command_first; // a command with the trigger starts the adjustment
        size_t reports;
    } steps[] = {
        {"by itself", false, 1},
        {"started by a command", true, 0},
        {"by itself again", false, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Reports add up over the steps, so each step compares the difference.
        size_t before = rec->count();
        if (s.command_first) {
            cc_cmd c;
            cc_cmd_reset(&c);
            // A triggered command claims the adjustment that follows it, so that one goes
            // unreported. The claim is used up with it: the third step reports again.
            c.focus_mode = 1;
            c.now = true;
            provider->ccCmd(&c);
        }
        device->report_adjusting(capture_control::focus, true);
        // Exposure adjusting at the same time must not add a second report.
        device->report_adjusting(capture_control::exposure, true);
        device->report_adjusting(capture_control::focus, false);
        EXPECT_EQ(rec->count() - before, s.reports);
    }
    // Held while r refers into the vector. count() takes the same mutex, so it must not be called
    // from here on.
    std::lock_guard<std::mutex> g(rec->m);
    ASSERT_FALSE(rec->reports.empty());
    // A report has the form of a command with the trigger set and the current point filled in;
    // focus mode 0 and a NaN level show that it asks for no mode change.
    const cc_cmd& r = rec->reports.front();
    EXPECT_TRUE(r.now);
    EXPECT_EQ(r.focus_mode, 0);
    EXPECT_EQ(r.seq, 0);
    EXPECT_FLOAT_EQ(r.poi.x, 0.5f);
    EXPECT_TRUE(std::isnan(r.focus_level));
}

TEST_F(AVProviderCameraControl, ZoomIsAcceptedAndChangesNothing) {
    make();
    // The setters must be harmless to call, but the getters keep answering 1.0 for zoom and 0 for
    // the rest.
    provider->setZoom(3);
    provider->setZoomRate(1);
    EXPECT_EQ(provider->zoom(), 1.0f);
    EXPECT_EQ(provider->zoomRate(), 0.0f);
    EXPECT_EQ(provider->fieldOfView(), 0.0f);
    EXPECT_EQ(provider->realZoomMax(), 0.0f);
    EXPECT_EQ(device->take_changes().size(), 1u); // only the frame rate of the first configuration
}

} // namespace
