#include "source/camera/local_camera.hpp"

#include "mixer/context/vcontext_pushable.hpp"
#include "mixer/maker/vmaker_input.hpp"

#include "support/capture_test_tools.hpp"
#include "support/queue_owner.hpp"
#include "support/vclock_manual.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace capture_test;

namespace {

// Every party of a camera writing into one log, so that the order of what
// the parties hear across kinds can be checked.
struct party_log : CameraControlDelegate,
                   PTZControlDelegate,
                   CameraConfSwitchDelegate,
                   CameraConnectionDelegate {
    explicit party_log(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    void cameraControlCap(const cc_cap*) override { put("cc_cap"); }
    void cameraControlCommand(const cc_cmd* c) override {
        last_cmd = *c;
        put("cc_cmd");
    }
    void ptzCtrlCap(const ptz_cap*) override { put("ptz_cap"); }
    void ptzCtrlStateZoom(float, float) override { put("zoom"); }
    void cameraWillSwitchConf(Camera*) override { put("will"); }
    void cameraDidSwitchConf(Camera*) override { put("did"); }
    void cameraConnectionBroken(Camera*, int32_t) override { put("broken"); }
    void cameraConnectionEstablished(Camera*) override { put("established"); }
    void put(const std::string& s) { log_->push_back(name_ + " " + s); }
    std::vector<std::string>* log_;
    std::string name_;
    cc_cmd last_cmd{};
};

// A resource observer that never measures.
struct quiet_observer : VXResourceObserver {};

src_conf conf(int32_t w, int32_t h, int32_t rotation = 0) {
    src_conf c{};
    c.v_enabled = true;
    c.v_frame_size = {w, h};
    c.v_frame_rate = NAN;
    c.system_rotation = rotation;
    c.sptz.scale = NAN;
    return c;
}

class local_camera_test : public provider_fixture {
  protected:
    void SetUp() override {
        provider_fixture::SetUp();
        make();
        // The provider's own state recorder is replaced by the camera at connect.
        camera = LocalCamera::initWithAVProvider(provider, std::make_shared<quiet_observer>());
        local = std::make_unique<party_log>(&log, "local");
        remote = std::make_shared<party_log>(&log, "remote");
        camera->addLocalCameraControlDelegate(local.get());
        camera->addLocalPTZControlDelegate(local.get());
        camera->addConfSwitchDelegate(local.get());
        camera->setRemoteCameraCtrlDelegate(remote);
        camera->setRemotePTZCtrlDelegate(remote);
        camera->setConnDelegate(remote);
        camera->setKeepAVProviderOnWhileConnected(true);
    }
    void TearDown() override {
        if (camera && camera->isConnected()) camera->disconnect();
        settle();
        camera.reset();
        provider_fixture::TearDown();
    }

    // Switches and lets the first frame of the new configuration arrive.
    void switch_to(const src_conf& c) {
        camera->confSwitch(&c);
        for (int i = 0; i < 20 && camera->isSwitching(); i++) {
            ASSERT_TRUE(run_until([&] { return device->is_running(); }));
            settle();
            tdu_manual_clock_advance(clock.get(), kPeriod30);
            run_until([&] { return !camera->isSwitching(); });
        }
        ASSERT_FALSE(camera->isSwitching());
    }

    std::vector<std::string> log;
    std::shared_ptr<LocalCamera> camera;
    std::unique_ptr<party_log> local;
    std::shared_ptr<party_log> remote;
};

TEST_F(local_camera_test, connect_and_switch_report_in_order) {
    camera->connect();
    EXPECT_TRUE(camera->isConnected());
    EXPECT_EQ(log, (std::vector<std::string>{"remote established"}));
    EXPECT_EQ(camera->confSwitchCap()->max_hq_stream_size.width, 1920);
    EXPECT_EQ(camera->frameAspectRatio(), 1.7777778f);
    EXPECT_EQ(camera->pixelAspectRatio(), 1.0f);
    camera_frame_size sz;
    EXPECT_EQ(camera->pictureSize(&sz), TDU_ERR_ILLEGAL_STATE); // not known yet, no assertion

    log.clear();
    provider->req_width = 640; // the synthetic device's default format
    provider->req_height = 480;
    switch_to(conf(640, 480));
    EXPECT_EQ(log, (std::vector<std::string>{"local will", "local cc_cap", "remote cc_cap", "local cc_cmd",
                                             "remote cc_cmd", "local ptz_cap", "remote ptz_cap", "local zoom",
                                             "remote zoom", "local did"}));
    EXPECT_TRUE(camera->isPostSwitchInfoAvailable());
    EXPECT_TRUE(provider->isRunning());
    ASSERT_EQ(camera->pictureSize(&sz), 0);
    EXPECT_EQ(sz.width, 640);
    EXPECT_EQ(sz.height, 480);

    // The same configuration again, geometry known: over inside confSwitch.
    log.clear();
    src_conf same = conf(640, 480);
    camera->confSwitch(&same);
    EXPECT_FALSE(camera->isSwitching());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "local will");
    EXPECT_EQ(log.back(), "local did");

    // A switch to another size ends at the new picture's first frame.
    log.clear();
    switch_to(conf(1280, 720));
    EXPECT_EQ(camera->frameSize().width, 1280);
    EXPECT_EQ(log.back(), "local did");

    // Capture stops when the controller leaves.
    camera->disconnect();
    settle();
    EXPECT_FALSE(provider->isRunning());
}

TEST_F(local_camera_test, geometry_follows_the_system_rotation) {
    camera->connect();
    provider->req_width = 640;
    provider->req_height = 480;
    struct {
        int32_t rot;
        int32_t w, h;
        bool inverted;
    } cases[] = {{0, 640, 480, false}, {90, 480, 640, true}, {180, 640, 480, false}, {270, 480, 640, true}};
    for (const auto& c : cases) {
        switch_to(conf(640, 480, c.rot));
        camera_frame_size s = camera->frameSize();
        EXPECT_EQ(s.width, c.w) << c.rot;
        EXPECT_EQ(s.height, c.h) << c.rot;
        float par = provider->pixelAspectRatio();
        EXPECT_FLOAT_EQ(camera->pixelAspectRatio(), c.inverted ? 1 / par : par) << c.rot;
        EXPECT_FLOAT_EQ(camera->frameAspectRatio(),
                        static_cast<float>(c.w) * camera->pixelAspectRatio() / c.h);
        EXPECT_EQ(camera->videoOutputEncodingRotation(), c.rot);
    }
}

TEST_F(local_camera_test, keep_on_leaves_capture_running_after_disconnect) {
    camera->connect();
    provider->req_width = 640;
    provider->req_height = 480;
    switch_to(conf(640, 480));
    camera->setKeepAVProviderOn(true);
    camera->disconnect();
    settle();
    EXPECT_TRUE(provider->isRunning());
    camera->setKeepAVProviderOn(false);
    settle();
    EXPECT_FALSE(provider->isRunning());
}

// Capture follows who uses the camera: a controller (with keep-while-
// connected), a mixer host (enableSource) or keep-on; it stops when the last
// of them is gone.
TEST_F(local_camera_test, capture_runs_while_someone_uses_the_camera) {
    provider->req_width = 640;
    provider->req_height = 480;
    struct {
        const char* what;
        bool keep_while_connected;
        bool after_switch, after_enable, after_disable, after_disconnect;
    } cases[] = {
        {"controller keeps it on", true, true, true, true, false},
        {"only the mixer host keeps it on", false, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        camera->setKeepAVProviderOnWhileConnected(c.keep_while_connected);
        camera->connect();
        switch_to(conf(640, 480));
        settle();
        EXPECT_EQ(provider->isRunning(), c.after_switch);
        camera->enableSource();
        settle();
        EXPECT_EQ(provider->isRunning(), c.after_enable);
        camera->disableSource();
        settle();
        EXPECT_EQ(provider->isRunning(), c.after_disable);
        camera->enableSource(); // a host still attached when the controller leaves
        camera->disconnect();
        settle();
        EXPECT_EQ(provider->isRunning(), c.after_disconnect);
    }
}

// Outputs and schedules given to the camera reach the provider unchanged.
TEST_F(local_camera_test, outputs_and_schedules_reach_the_provider) {
    camera->connect();
    provider->req_width = 640;
    provider->req_height = 480;
    switch_to(conf(640, 480));
    add_witness();
    auto s = c3_ref<sink>::adopt(new sink());
    c3_ref<mflow_venc> e = make_encoder(s.get());
    c3_ref<dispatch_queue> q = dispatch_queue_create("camera test enc");
    ASSERT_EQ(camera->enableVideoOutput(e.get(), e.get(), q.get()), 0);
    drain.push_back(q.get());
    stream_control half_rate = {0, 0, 9, 1500}; // 15 frames per second, quality 9
    camera->setStreamControl(&half_rate, 1);
    settle();
    frame(12);
    std::vector<int64_t> all = witness->frame_times(), taken = s->frame_times();
    ASSERT_GE(taken.size(), 4u);
    // After the first frames, every second frame is taken.
    size_t last = static_cast<size_t>(std::find(all.begin(), all.end(), taken[2]) - all.begin());
    for (size_t i = 3; i < taken.size(); i++) {
        size_t at = static_cast<size_t>(std::find(all.begin(), all.end(), taken[i]) - all.begin());
        EXPECT_EQ(at - last, 2u) << "taken frame " << i;
        last = at;
    }
    std::vector<std::string> ev = s->take_events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "value 9"), 1);

    bool removed = false;
    camera->disableVideoOutput(e.get(), [&] { removed = true; });
    ASSERT_TRUE(run_until([&] { return removed; }));
    drain.clear();
    size_t before = s->frame_times().size();
    frame(3);
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(s->frame_times().size(), before);

    // The camera has no level meter: its removal completes at once.
    bool vu_done = false;
    camera->disableVUMeterOutput(nullptr, [&] { vu_done = true; });
    EXPECT_TRUE(vu_done);
}

TEST_F(local_camera_test, resync_delay_switches_frame_duplication) {
    camera->setResyncDelay(0.4f);
    EXPECT_TRUE(provider->duplicateAllFrames());
    camera->setResyncDelay(0.39f);
    EXPECT_FALSE(provider->duplicateAllFrames());
}

TEST_F(local_camera_test, capability_text_gains_srot_only_when_allowed) {
    std::string base = camera->confSwitchCapString();
    EXPECT_EQ(base.find("srot"), std::string::npos);
    camera->setIsDeviceRotationDetectionAllowed(true);
    EXPECT_EQ(camera->confSwitchCapString(), base);
    camera->setIsSystemRotationAllowed(true);
    EXPECT_EQ(camera->confSwitchCapString(), base + ",srot(m.front=-1;det=1)");
}

TEST_F(local_camera_test, point_of_interest_mapping) {
    camera->connect();
    provider->req_width = 640;
    provider->req_height = 480; // a 4:3 picture
    struct {
        int32_t rot;
        bool sptz;
        cc_poi in, dev;
    } cases[] = {
        {90, false, {0.25f, 0.5f}, {0.5f, 0.75f}},  {270, false, {0.25f, 0.5f}, {0.5f, 0.25f}},
        {180, false, {0.25f, 0.5f}, {0.75f, 0.5f}}, {0, false, {0.25f, 0.5f}, {0.25f, 0.5f}},
        {0, true, {0.5f, 0.0f}, {0.5f, 0.125f}},    {0, true, {0.0f, 0.5f}, {0.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        src_conf cf = conf(640, 480, c.rot);
        cf.sptz.enabled = c.sptz;
        cf.sptz.output_size = {1920, 1080};
        switch_to(cf);
        cc_poi d = camera->poiToDevice(c.in);
        EXPECT_NEAR(d.x, c.dev.x, 1e-6) << c.rot << " " << c.sptz;
        EXPECT_NEAR(d.y, c.dev.y, 1e-6) << c.rot << " " << c.sptz;
        // And back again.
        cc_poi back = camera->poiFromDevice(d);
        EXPECT_NEAR(back.x, c.in.x, 1e-6);
        EXPECT_NEAR(back.y, c.in.y, 1e-6);
    }
}

TEST_F(local_camera_test, commands_reach_the_device_and_reports_come_back) {
    camera->connect();
    provider->req_width = 640;
    provider->req_height = 480;
    switch_to(conf(640, 480));

    // The controller turns continuous focus off (locked): the device follows.
    cc_cmd c;
    cc_cmd_reset(&c);
    c.focus_mode = 3; // "l"
    c.seq = remote->last_cmd.seq;
    camera->remoteCameraCtrlCommand(&c);
    EXPECT_EQ(device->mode(capture_control::focus), CAPTURE_MODE_LOCKED);
    c.focus_mode = 1; // "a"
    c.seq = remote->last_cmd.seq;
    camera->remoteCameraCtrlCommand(&c);
    EXPECT_EQ(device->mode(capture_control::focus), CAPTURE_MODE_CONTINUOUS);

    // A report of the device, on a thread of its own, reaches every party on
    // the main queue.
    log.clear();
    cc_cmd r;
    cc_cmd_reset(&r);
    r.now = true;
    r.poi = {0.25f, 0.75f};
    std::thread([&] { camera->avProviderCCCmd(provider.get(), &r); }).join();
    EXPECT_TRUE(log.empty()); // not yet: it waits for the main queue
    ASSERT_TRUE(run_until([&] { return log.size() >= 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"local cc_cmd", "remote cc_cmd"}));
    EXPECT_FLOAT_EQ(remote->last_cmd.poi.x, 0.25f);
    EXPECT_FLOAT_EQ(remote->last_cmd.poi.y, 0.75f);

    // The tally goes only to the device; off and preview act alike on the hub.
    log.clear();
    camera->liveOn();
    camera->liveOff();
    camera->livePrev();
    EXPECT_TRUE(log.empty());
}

// ---- the camera as a mixer source ----------------------------------------------------------

// The hub follows each configuration: on, it takes scale 1, basis 1 and the
// output size; off, only `enabled` changes. The configuration's own scale
// and rotation never reach it.
TEST_F(local_camera_test, virtual_ptz_hub_follows_each_configuration) {
    ASSERT_NE(camera->vmaker(), nullptr);
    ASSERT_NE(camera->vprop_holder(), nullptr);
    vptz_hub* hub = camera->sptz();
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(vmaker_input_get_index(static_cast<vmaker*>(camera->vmaker())), 0);
    EXPECT_EQ(static_cast<vmaker_input*>(camera->vmaker())->hub.get(), hub) << "the maker keeps the hub";
    camera->connect();
    provider->req_width = 640;
    provider->req_height = 480;
    struct row {
        bool enabled;
        int32_t w, h;
        // the hub after the switch
        bool on;
        float scale;
        int32_t basis, out_w, out_h;
    } rows[] = {
        {false, 0, 0, false, 0.0f, 0, 0, 0}, // a fresh hub stays as it was made
        {true, 1280, 720, true, 1.0f, 1, 1280, 720},
        {false, 320, 240, false, 1.0f, 1, 1280, 720}, // off keeps scale and size
        {true, 800, 600, true, 1.0f, 1, 800, 600},
    };
    for (const row& r : rows) {
        src_conf c = conf(640, 480);
        c.sptz.enabled = r.enabled;
        c.sptz.scale = 3.0f;
        c.sptz.rotation = 90.0f;
        c.sptz.output_size = {r.w, r.h};
        switch_to(c);
        EXPECT_EQ(hub->enabled.load(), r.on) << r.w;
        EXPECT_EQ(hub->scale.load(), r.scale) << r.w;
        EXPECT_EQ(hub->scale_basis.load(), r.basis) << r.w;
        EXPECT_EQ(hub->out_width.load(), r.out_w) << r.w;
        EXPECT_EQ(hub->out_height.load(), r.out_h) << r.w;
    }
}

TEST_F(local_camera_test, frame_buffer_length_follows_rate_and_delay) {
    struct row {
        float rate, delay;
        int32_t frames;
    } rows[] = {
        {0, 0, 5}, {25, 0, 5}, {30, 0, 5}, {60, 0, 9}, {60, 0.5f, 39}, {NAN, 0, 5}, {30, 0.5f, 20},
    };
    for (const row& r : rows) {
        camera.reset();
        make({}, NSEC_PER_SEC, r.rate);
        camera = LocalCamera::initWithAVProvider(provider, std::make_shared<quiet_observer>());
        camera->setResyncDelay(r.delay);
        EXPECT_EQ(camera->_frameBufferLength(), r.frames) << r.rate << " fps, " << r.delay << " s";
    }
}

// A mixer host's view: outputs pushed, then attach; the resynchroniser
// feeding the channel gets its depth and delay at attachment and from every
// resync delay change; detaches complete once each, in order.
class local_camera_mixer_test : public local_camera_test {
  protected:
    void SetUp() override {
        local_camera_test::SetUp();
        ctx = vcontext_create();
        if (!ctx) GTEST_SKIP() << "no GL context can be made here";
        vclk = vclock_manual_create(clock.get(), 33333);
        // The provider takes outputs once the picture is known.
        camera->connect();
        switch_to(conf(640, 480));
    }
    void TearDown() override {
        vclk.reset();
        ctx.reset();
        local_camera_test::TearDown();
    }
    mflow_vresync* sink() const { return static_cast<mflow_vresync*>(camera->toMixerPushable()); }
    void attach() {
        camera->pushVideoOutput(ctx.get(), 3, nullptr, vclk.get(), dispatch_get_main_queue());
        bool attached = false;
        camera->attachOutputs([&] { attached = true; });
        EXPECT_TRUE(attached);
        ASSERT_EQ(camera->videoState(), LocalCamera::_AttachStateAttached);
        ASSERT_NE(camera->toMixerPushable(), nullptr);
        ASSERT_TRUE(c3_is_kind_of(camera->toMixerPushable(), &mflow_vresync_class));
    }
    c3_ref<vcontext> ctx;
    c3_ref<vclock_manual> vclk;
};

TEST_F(local_camera_mixer_test, attachment_sets_the_resync_depth_and_delay) {
    attach();
    ASSERT_TRUE(run_until([&] { return sink()->_max_pending == 5; }));
    EXPECT_TRUE(sink()->_auto) << "no delay: the automatic one";
    EXPECT_EQ(sink()->_auto_base_us, 130000);
    camera->setResyncDelay(0.5f);
    ASSERT_TRUE(run_until([&] { return sink()->_max_pending == 20; }));
    EXPECT_FALSE(sink()->_auto);
    EXPECT_EQ(sink()->_delay_us, 500000);
    camera->setResyncDelay(NAN); // not 0: a fixed delay (of 0)
    ASSERT_TRUE(run_until([&] { return sink()->_delay_us == 0 && !sink()->_auto; }));
    bool done = false;
    camera->detachOutputs([&] { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
}

// Captured frames reach the host's channel through the resynchroniser, with
// the automatic delay and with a fixed one: the capture's time stamps fall
// due on the host's frame clock.
TEST_F(local_camera_mixer_test, frames_reach_the_mixer_channel) {
    auto arrived = [&] {
        vcontext_frame_params fp;
        vcontext_get_frame_params(ctx.get(), 3, &fp);
        return fp.width == 640 && fp.height == 480;
    };
    for (float delay : {0.0f, 0.1f}) {
        camera->setResyncDelay(delay);
        attach();
        for (int i = 0; i < 100 && !arrived(); i++) {
            vclock_manual_tick(vclk.get()); // one frame period of the capture's clock too
            // The frame of this period reaches the resynchroniser before the
            // next tick, however late the device's queue runs.
            device->sync();
            settle();
        }
        EXPECT_TRUE(arrived()) << "delay " << delay;
        bool done = false;
        camera->detachOutputs([&] { done = true; });
        ASSERT_TRUE(run_until([&] { return done; }));
        EXPECT_FALSE(arrived()) << "the end of the stream shows the black frame";
    }
}

// The first frame of a capture run whose picture is detected afresh (the
// run a configuration switch starts) gives the sink the camera's delay
// again; a plain restart keeps the known picture and reports nothing.
TEST_F(local_camera_mixer_test, a_switched_capture_run_reapplies_the_resync_delay) {
    attach();
    ASSERT_TRUE(run_until([&] { return sink()->_max_pending == 5 && sink()->_auto; }));
    mflow_vresync_set_delay(sink(), 1, 0.9f); // not the camera's
    src_conf c = conf(1280, 720);
    camera->confSwitch(&c);
    EXPECT_EQ(sink()->_max_pending, 1) << "not before the run's first frame";
    for (int i = 0; i < 20 && camera->isSwitching(); i++) {
        ASSERT_TRUE(run_until([&] { return device->is_running(); }));
        settle();
        tdu_manual_clock_advance(clock.get(), kPeriod30);
        run_until([&] { return !camera->isSwitching(); });
    }
    ASSERT_EQ(camera->frameSize().width, 1280);
    ASSERT_TRUE(run_until([&] { return sink()->_max_pending == 5 && sink()->_auto; }));
    bool done = false;
    camera->detachOutputs([&] { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(local_camera_mixer_test, detaches_complete_once_each_in_order) {
    // Never attached: at once.
    std::vector<int> order;
    camera->detachOutputs([&] { order.push_back(0); });
    EXPECT_EQ(order, std::vector<int>{0});

    attach();
    camera->detachOutputs([&] { order.push_back(1); });
    EXPECT_EQ(camera->videoState(), LocalCamera::_AttachStateDetaching);
    EXPECT_EQ(camera->toMixerPushable(), nullptr);
    camera->detachOutputs([&] { order.push_back(2); });
    camera->detachOutputs(nullptr);
    EXPECT_EQ(order, std::vector<int>{0}) << "the provider has not answered yet";
    ASSERT_TRUE(run_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(camera->videoState(), LocalCamera::_AttachStateDetached);
    settle();
    EXPECT_EQ(order.size(), 3u) << "each completion once";

    // Attached without a video output: the detach completes at once.
    bool attached = false;
    camera->attachOutputs([&] { attached = true; });
    EXPECT_TRUE(attached);
    EXPECT_EQ(camera->toMixerPushable(), nullptr);
    camera->detachOutputs([&] { order.push_back(3); });
    EXPECT_EQ(order.back(), 3);
    EXPECT_EQ(camera->videoState(), LocalCamera::_AttachStateDetached);
}

TEST_F(local_camera_mixer_test, hundred_rounds_leave_no_sink_alive) {
    const int64_t resyncs = c3_obj_live_count(&mflow_vresync_class);
    const int64_t pushables = c3_obj_live_count(&vcontext_pushable_class);
    const int32_t ctx_refs = ctx->ref_count.load();
    for (int i = 0; i < 100; i++) {
        attach();
        bool done = false;
        camera->detachOutputs([&] { done = true; });
        ASSERT_TRUE(run_until([&] { return done; })) << i;
    }
    settle();
    ASSERT_TRUE(run_until([&] {
        return c3_obj_live_count(&mflow_vresync_class) == resyncs &&
               c3_obj_live_count(&vcontext_pushable_class) == pushables && ctx->ref_count.load() == ctx_refs;
    }));
}

class local_camera_DeathTest : public local_camera_test {};

TEST_F(local_camera_DeathTest, main_queue_entry_points_refuse_other_queues) {
    src_conf c = conf(640, 480);
    queue_owner_test::expect_main_queue_owned({
        {"LocalCamera::connect", [&] { camera->connect(); }},
        {"LocalCamera::confSwitch", [&] { camera->confSwitch(&c); }},
        {"LocalCamera::enableSource", [&] { camera->enableSource(); }},
        {"LocalCamera::setKeepAVProviderOn", [&] { camera->setKeepAVProviderOn(true); }},
        {"LocalCamera::liveOn", [&] { camera->liveOn(); }},
        {"LocalCamera::setAngle", [&] { camera->setAngle(2); }},
        {"LocalCamera::stopRec", [&] { camera->stopRec(); }},
    });
}

} // namespace
