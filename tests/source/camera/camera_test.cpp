/*
 * Checks what the Camera base does by itself, without a real device: whom it tells about control
 * commands, when it monitors resources, which values it reports by default and how it hands over
 * queued video outputs. Small delegates write or count what they are told, and a thin subclass
 * exposes protected steps and counts the monitoring hooks. The tests read these records right
 * after each call. Death tests cover an operation the base does not provide and calls made from
 * the wrong queue.
 */
#include "source/camera/camera.hpp"
#include "support/queue_owner.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Records what the parties of a camera are told, in one shared log.
struct log_t {
    // One list for all parties keeps the order between them, so a test can compare who was told
    // first.
    std::vector<std::string> lines;
};

// Writes its name and the kind of call into the shared log. The log is not owned and must outlive
// the party; it may be null only where the party is never told anything.
struct cc_party : CameraControlDelegate {
    cc_party(log_t* log, std::string name) : log_(log), name_(std::move(name)) {}
    void cameraControlCap(const cc_cap*) override { log_->lines.push_back(name_ + " cap"); }
    void cameraControlCommand(const cc_cmd*) override { log_->lines.push_back(name_ + " cmd"); }
    log_t* log_;
    std::string name_;
};

struct res_party : CameraResourceDelegate {
    void storageSpaceDidChange(Camera*) override { storage++; }
    void batteryStateDidChange(Camera*) override { battery++; }
    int storage = 0, battery = 0;
};

// The base with resource monitoring counted.
struct test_camera : Camera {
    // The overrides replace the base hooks and do not call them, so a test sees just the number of
    // requests to start and stop.
    int starts = 0, stops = 0;
    void _startResourceMonitoring() override { starts++; }
    void _stopResourceMonitoring() override { stops++; }
    using Camera::_dispatchCameraCtrlCommand;
    using Camera::_popOutputs;
};

// The command is declared without an initializer, so the reset must come before a caller sets the
// one field it wants to change.
cc_cmd empty_cmd() {
    cc_cmd c;
    cc_cmd_reset(&c);
    return c;
}

TEST(camera, delivery_flags_reach_the_parties_they_name) {
    dispatch_main_init();
    log_t log;
    test_camera cam;
    cc_party a(&log, "a"), b(&log, "b");
    auto ctl = std::make_shared<cc_party>(&log, "ctl");
    cam.addLocalCameraControlDelegate(&a);
    cam.addLocalCameraControlDelegate(&b);
    cam.setRemoteCameraCtrlDelegate(ctl);

    // Flag 2 reaches the source of the command, flag 4 everyone but the source, and 6 both. With a
    // as the source, 2 gives "a cmd" and 4 gives "b cmd" and "ctl cmd". The local parties come
    // first in the order they were added, then the remote one. Flag 1 alone reaches nobody.
    struct {
        int32_t flags;
        const void* source;
        std::vector<std::string> want;
    } cases[] = {
        {2, CAMERA_CONTROLLER_SOURCE, {"ctl cmd"}},
        {4, CAMERA_CONTROLLER_SOURCE, {"a cmd", "b cmd"}},
        {6, &a, {"a cmd", "b cmd", "ctl cmd"}},
        {2, &a, {"a cmd"}},
        {4, &a, {"b cmd", "ctl cmd"}},
        {6, nullptr, {"a cmd", "b cmd", "ctl cmd"}},
        {1, nullptr, {}},
    };
    for (const auto& c : cases) {
        log.lines.clear();
        cam._dispatchCameraCtrlCommand(c.flags, c.source);
        EXPECT_EQ(log.lines, c.want) << c.flags;
    }
    log.lines.clear();
    // Sending the state has no source to leave out, so it reaches the same parties as flag 6.
    cam.cameraCtrlSendState();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a cmd", "b cmd", "ctl cmd"}));

    // A party that left hears nothing more.
    cam.removeLocalCameraControlDelegate(&a);
    log.lines.clear();
    cam.cameraCtrlSendState();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"b cmd", "ctl cmd"}));
}

TEST(camera, a_local_command_goes_through_the_hub_to_its_parties) {
    dispatch_main_init();
    log_t log;
    test_camera cam;
    cc_party a(&log, "a"), b(&log, "b");
    auto ctl = std::make_shared<cc_party>(&log, "ctl");
    cam.addLocalCameraControlDelegate(&a);
    cam.addLocalCameraControlDelegate(&b);
    cam.setRemoteCameraCtrlDelegate(ctl);
    cc_cmd c = empty_cmd();
    c.focus_mode = 1; // auto
    // The second argument names the sender, which lets the hub tell a apart from the parties that
    // must hear of its change.
    cam.localCameraCtrlCommand(&c, &a);
    // The others always hear of a change; the hub decides about a itself.
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "b cmd"), log.lines.end());
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "ctl cmd"), log.lines.end());
}

TEST(camera, resource_monitoring_starts_with_the_first_party_and_stops_with_the_last) {
    dispatch_main_init();
    test_camera cam;
    res_party p, q;
    cam.addResourceDelegate(&p);
    cam.addResourceDelegate(&q);
    // Two parties were added, yet monitoring started once; the second joins what already runs.
    EXPECT_EQ(cam.starts, 1);
    cam.removeResourceDelegate(&p);
    EXPECT_EQ(cam.stops, 0);
    cam.removeResourceDelegate(&q);
    EXPECT_EQ(cam.stops, 1);
}

TEST(camera, base_values) {
    dispatch_main_init();
    test_camera cam;
    EXPECT_EQ(cam.conf(), nullptr);
    EXPECT_EQ(cam.channelType(), 1);
    // NaN stands for a value that is not known. It equals nothing, itself included, so it needs
    // isnan and not a comparison.
    EXPECT_TRUE(std::isnan(cam.frameRate()));
    EXPECT_EQ(cam.storageState().free_size, -1);
    EXPECT_TRUE(std::isnan(cam.batteryState().level));
    EXPECT_EQ(cam.ptzCtrlCap()->real_zoom_max, 1.0f);
    EXPECT_TRUE(std::isnan(cam.cameraCtrlCap()->expo_bias_min));
    // The base answers a transfer request with -1 before xferReq returns, as no queue runs between
    // the call and the checks. The counter would catch a second answer.
    int calls = 0;
    int32_t got = 0;
    cam.xferReq("m1", [&](int32_t r, float) {
        calls++;
        got = r;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, -1);

    src_conf c{};
    c.system_rotation = 90;
    cam.confSwitch(&c);
    ASSERT_NE(cam.conf(), nullptr);
    EXPECT_EQ(cam.conf()->system_rotation, 90);
}

TEST(camera, pushed_outputs_are_popped_in_order_once) {
    dispatch_main_init();
    test_camera cam;
    // With nothing waiting the result is null, not an empty list, so a caller must test it before
    // use.
    EXPECT_EQ(cam._popOutputs(), nullptr);
    auto q = dispatch_queue_create("mixer test");
    auto ctx = c3_ref<c3_obj>::adopt(new c3_obj());
    cam.pushVideoOutput(ctx.get(), 1, q.get(), ctx.get(), q.get());
    cam.pushVideoOutput(ctx.get(), 2, q.get(), ctx.get(), q.get());
    auto outs = cam._popOutputs();
    ASSERT_NE(outs, nullptr);
    ASSERT_EQ(outs->size(), 2u);
    // The cast is unchecked. It holds because pushVideoOutput alone filled this list; the channel
    // numbers 1 and 2 show that the order was kept.
    EXPECT_EQ(static_cast<SourceVideoOutput*>((*outs)[0].get())->mixerChannel(), 1);
    EXPECT_EQ(static_cast<SourceVideoOutput*>((*outs)[1].get())->mixerChannel(), 2);
    EXPECT_EQ(cam._popOutputs(), nullptr);
}

TEST(camera_death, abstract_operations_are_programming_errors) {
    // This subclass does not provide connect either, so the call lands in the base, which ends the
    // process with the message.
    test_camera cam;
    EXPECT_DEATH(cam.connect(), "connect is not provided");
}

TEST(camera_death, main_queue_entry_points_refuse_other_queues) {
    dispatch_main_init();
    test_camera cam;
    // The null log would crash the party if it were told anything, so no call below may get that
    // far.
    cc_party party(nullptr, "p");
    res_party res;
    cc_cmd cmd = empty_cmd();
    src_conf conf{};
    auto ctx = c3_ref<c3_obj>::adopt(new c3_obj());
    queue_owner_test::expect_main_queue_owned({
        {"Camera::addLocalCameraControlDelegate", [&] { cam.addLocalCameraControlDelegate(&party); }},
        {"Camera::addResourceDelegate", [&] { cam.addResourceDelegate(&res); }},
        {"Camera::confSwitch", [&] { cam.confSwitch(&conf); }},
        {"Camera::setConnDelegate", [&] { cam.setConnDelegate({}); }},
        {"Camera::setAngle", [&] { cam.setAngle(3); }},
        {"Camera::remoteCameraCtrlCommand", [&] { cam.remoteCameraCtrlCommand(&cmd); }},
        {"Source::pushVideoOutput",
         [&] {
             cam.pushVideoOutput(ctx.get(), 1, dispatch_get_main_queue(), ctx.get(),
                                 dispatch_get_main_queue());
         }},
    });
}

} // namespace
