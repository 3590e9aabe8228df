/*
 * Checks two things: the pure calculations that pick a stream's chain, size and bitrate, and the
 * behaviour of a live Agent between a scripted controller and a fake camera. The calculations run
 * from tables of expected values. In the live tests the controller sends commands over the agent's
 * port, the agent calls the fake camera, and the test decides when a configuration switch
 * finishes. Assertions then read the camera's counters, the delegate's records and the ids the
 * controller received. Work posted to the main queue must be let run before these are read, so
 * most steps settle or wait first.
 */
#include "media/media_codec_id.hpp"
#include "source/agent/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct plan_row {
    // Printed as the row's name in each failure message and by PrintTo, so it should say which
    // rule the row pins down.
    const char* what;
    // Zero limits mean no box, and a zero factor means none was asked for: 1920x1080 with all
    // three at zero is expected to shrink by 4 to 480x270.
    int32_t sw, sh, lw, lh, ds, codec;
    bool scaling;
    agent_chain chain;
    // The expected factor is above 1 only in AGENT_CHAIN_VP8_FACTOR rows. Where a scaler makes the
    // size, the row expects 1 even if the picture shrinks, as with 1920x1080 to 480x270.
    int32_t w, h, factor;
};

// Source size, limits (already swapped for a rotation), factor and codec
// against the chain, the announced size and the VP8 factor.
const plan_row plan_rows[] = {
    {"no limits, no factor: factor 4", 1920, 1080, 0, 0, 0, MEDIA_CODEC_VP8, true, AGENT_CHAIN_VP8_SCALED,
     480, 270, 1},
    {"no limits, H.264 at factor 4", 1920, 1080, 0, 0, 0, MEDIA_CODEC_AVC, true, AGENT_CHAIN_H264, 480, 270,
     1},
    {"640x360 box on 1080p: factor 3 scaled", 1920, 1080, 640, 360, 0, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_SCALED, 640, 360, 1},
    {"640x360 box without scaler: whole factor 3", 1920, 1080, 640, 360, 0, MEDIA_CODEC_VP8, false,
     AGENT_CHAIN_VP8_FACTOR, 640, 360, 3},
    {"1080p box on 720p: enlarged", 1280, 720, 1920, 1080, 0, MEDIA_CODEC_VP8, true, AGENT_CHAIN_VP8_SCALED,
     1920, 1080, 1},
    {"1080p box on 720p, H.264", 1280, 720, 1920, 1080, 0, MEDIA_CODEC_AVC, true, AGENT_CHAIN_H264, 1920,
     1080, 1},
    {"portrait box: limits 1080 wide, 1920 high", 1920, 1080, 720, 1280, 0, MEDIA_CODEC_AVC, true,
     AGENT_CHAIN_H264, 720, 404, 1},
    {"factor 3 not dividing 1280: factor 4", 1280, 720, 0, 0, 3, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_SCALED, 320, 180, 1},
    {"factor above 4 without limits: 4", 1280, 720, 0, 0, 9, MEDIA_CODEC_AVC, true, AGENT_CHAIN_H264, 320,
     180, 1},
    {"H.264 keeps even sides", 1920, 1080, 641, 361, 0, MEDIA_CODEC_AVC, true, AGENT_CHAIN_H264, 640, 360, 1},
    {"H.264 1280x720 box", 1920, 1080, 1280, 720, 0, MEDIA_CODEC_AVC, true, AGENT_CHAIN_H264, 1280, 720, 1},
    {"same size: whole factor 1", 1280, 720, 1280, 720, 0, MEDIA_CODEC_VP8, true, AGENT_CHAIN_VP8_FACTOR,
     1280, 720, 1},
    // Mends: the announced size is the size the chain produces.
    {"factor 5 with limits: the encoder's 4", 1920, 1080, 1920, 1080, 5, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_FACTOR, 480, 270, 4},
    {"factor 3 not dividing, with limits: 4", 1280, 720, 1280, 720, 3, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_FACTOR, 320, 180, 4},
    {"factor 2 with limits: divides", 1280, 720, 1280, 720, 2, MEDIA_CODEC_VP8, true, AGENT_CHAIN_VP8_FACTOR,
     640, 360, 2},
    {"tiny box below the scaler window: moved inside", 1920, 1080, 10, 10, 0, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_SCALED, 87, 49, 1},
    {"tiny box, H.264 scales anything", 1920, 1080, 10, 10, 0, MEDIA_CODEC_AVC, true, AGENT_CHAIN_H264, 64,
     36, 1},
    {"same size portrait: whole factor 1", 1080, 1920, 1080, 1920, 1, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_FACTOR, 1080, 1920, 1},
    {"portrait source into a tall box", 720, 1280, 1080, 1920, 0, MEDIA_CODEC_VP8, true,
     AGENT_CHAIN_VP8_SCALED, 608, 1080, 1},
    {"negative factor with limits", 1920, 1080, 640, 360, -7, MEDIA_CODEC_VP8, true, AGENT_CHAIN_VP8_SCALED,
     640, 360, 1},
    {"unknown codec goes VP8", 1920, 1080, 960, 540, 0, MEDIA_CODEC_NONE, true, AGENT_CHAIN_VP8_SCALED, 960,
     540, 1},
};

// Test names and failure lines name the row, not its bytes.
void PrintTo(const plan_row& r, std::ostream* os) {
    *os << r.what;
}

// Turns each table row into a test of its own, so one wrong row does not hide the results of the
// others.
class agent_plan_test : public testing::TestWithParam<plan_row> {};

// The expectations are non-fatal, so a wrong row reports its chain, size and factor together. The
// checks after them compare the plan with itself and hold for any row, including new ones.
TEST_P(agent_plan_test, chain_and_announced_size) {
    const plan_row& r = GetParam();
    agent_stream_plan p = agent_stream_plan_make(r.sw, r.sh, r.lw, r.lh, r.ds, r.codec, r.scaling);
    EXPECT_EQ(p.chain, r.chain) << r.what;
    EXPECT_EQ(p.w, r.w) << r.what;
    EXPECT_EQ(p.h, r.h) << r.what;
    EXPECT_EQ(p.factor, r.factor) << r.what;
    // This chain can only divide by a whole number, so the announced size times the factor must
    // give back the source exactly. Multiplying exposes a lost remainder: 1280 / 3 is 426, but 426
    // * 3 is 1278, which is why that row expects factor 4 and 320x180.
    if (p.chain == AGENT_CHAIN_VP8_FACTOR) {
        EXPECT_EQ(p.w * p.factor, r.sw) << r.what;
        EXPECT_EQ(p.h * p.factor, r.sh) << r.what;
    } else {
        // With a scaler the announced size must equal the plan's target after rounding. A 720 wide
        // box on 1920x1080 gives a height of 720 * 1080 / 1920 = 405, which H.264 needs even, so
        // both must say 404.
        EXPECT_EQ(p.w, p.tw) << r.what;
        EXPECT_EQ(p.h, p.th) << r.what;
    }
}

// gtest numbers the generated tests by position in the array, so a row inserted in the middle
// shifts the numbers of those after it. The text in the row stays the reliable way to find it.
INSTANTIATE_TEST_SUITE_P(rows, agent_plan_test, testing::ValuesIn(plan_rows));

// Without hq the expected rate is two thirds of the hq rate, rounded down: 4000000 * 2 / 3 gives
// 2666666. The rate is also capped, since 1920x1920 expects the same 4000000 as 1920x1080.
TEST(agent_h264_bitrate, examples) {
    struct {
        int32_t w, h;
        bool hq;
        int32_t rate;
    } rows[] = {
        {1280, 720, true, 3000000},
        {1280, 720, false, 2000000},
        {1920, 1080, true, 4000000},
        {1920, 1080, false, 2666666},
        {640, 360, true, 1050000},
        {640, 360, false, 700000},
        // 64-bit area: no overflow for the largest box.
        {1920, 1920, true, 4000000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(agent_h264_bitrate(r.w, r.h, r.hq), r.rate) << r.w << "x" << r.h << " hq=" << r.hq;
}

} // namespace

// ---- the agent over a camera whose switches complete when the test says --------------

#include "support/queue_owner.hpp"
#include "support/server_test_util.hpp"

namespace {

using server_test::test_controller;
using server_test::wait_main;

// A camera that connects at once and completes a configuration switch only
// when told, so that tests can send while a switch runs.
class held_camera : public Camera {
  public:
    bool connected = false;
    // Answers isPostSwitchInfoAvailable(). It turns true in complete() and stays so, so a later
    // switch starts with a picture already there, unlike the first one.
    bool picture = false;
    bool rotation_detection = false;
    int32_t connects = 0, switches = 0, outputs = 0;
    // Handed to the agent by pointer, so a test changes what the camera offers by editing this
    // before the hello.
    src_conf_switch_cap cap{};

    bool isRemote() const override { return false; }
    bool isConnected() const override { return connected; }
    bool isPostSwitchInfoAvailable() const override { return picture; }
    std::string hostName() const override { return "host"; }
    std::string sourceName() const override { return "Held"; }
    bool isMultiSource() const override { return true; }
    bool hasVideo() const override { return true; }
    bool providesVideo() const override { return true; }
    std::string confSwitchCapString() const override { return "video(size=640x480)"; }
    const src_conf_switch_cap* confSwitchCap() const override { return &cap; }
    bool stereo() const override { return false; }
    float pixelAspectRatio() const override { return 1.0f; }
    float frameAspectRatio() const override { return 4.0f / 3.0f; }
    camera_frame_size frameSize() const override { return {640, 480}; }
    int32_t videoOutputEncodingRotation() const override { return 0; }
    int32_t detectedDeviceRotation() const override { return rotation; }
    // The starting value is what the first rotation state carries, as \"ddrot=90\".
    int32_t rotation = 90;
    // The device was turned.
    void turn(int32_t r) {
        // Stored before the delegate is told, because the callback passes only the camera and the
        // new angle has to be read back through detectedDeviceRotation().
        rotation = r;
        if (auto d = _systemRotationDelegate.lock()) d->detectedDeviceRotationChanges(this);
    }
    void connect() override {
        connects++;
        // Set before the callback, so a delegate that asks isConnected() from inside it already
        // gets true.
        connected = true;
        if (auto d = _connDelegate.lock()) d->cameraConnectionEstablished(this);
    }
    void disconnect() override { connected = false; }
    // Announces the start of the switch but not its end. The agent stays in the switching state
    // until the test calls complete(), which is what lets commands be sent in between.
    void confSwitch(const src_conf* c) override {
        Camera::confSwitch(c);
        switches++;
        _fireCameraWillSwitchConf();
    }
    // The first frame of the switch has arrived.
    void complete() {
        // Must come before the hook below, so that the agent finds the picture available while it
        // handles the end of the switch.
        picture = true;
        _fireCameraDidSwitchConf();
    }
    int32_t enableVideoOutput(mflow_vpushable*, mflow_venc*, dispatch_queue*) override {
        // Enabling adds one and disabling takes one away, so the value is the number of outputs
        // now open. Zero after a stream means that it was closed again.
        outputs++;
        return 0;
    }
    void disableVideoOutput(mflow_vpushable*, std::function<void()> completion) override {
        outputs--;
        // Posted instead of called here, so the completion runs as a separate main queue task and
        // a test has to let that queue run before it sees the effect.
        if (completion) dispatch_async(dispatch_get_main_queue(), std::move(completion));
    }
    void setStreamControl(const stream_control*, int32_t) override {}
    void enableVUMeterOutput(c3_obj*, dispatch_queue*) override {}
    void disableVUMeterOutput(c3_obj*, std::function<void()> completion) override {
        if (completion) completion();
    }
};

// Admits every controller; a nonzero answer of clientDidConnect when asked.
struct admitting_delegate : AgentDelegate {
    std::weak_ptr<Agent> agent;
    // Zero accepts the client. Another value makes the agent close after the first switch and is
    // sent as the reason, so 3 arrives as \"res=3\".
    int32_t did_connect_answer = 0;
    int32_t left = 0;
    int32_t clientWillConnect(Agent* a) override {
        // Allows the client from within the question itself, so no test has to play the user's
        // part before the handshake can go on.
        a->userAllows();
        return 0;
    }
    int32_t clientDidConnect(Agent*) override { return did_connect_answer; }
    void clientDidDissconnect(Agent*) override { left++; }
    void clientHasName(Agent*, const std::string&) override {}
    void clientWillSwitchConf(Agent*) override {}
    void clientDidSwitchConf(Agent*) override {}
    void clientDidAssignAngle(Agent*, int32_t) override {}
    void clientIsTransferingFile(Agent*, float progress) override {
        transfer.push_back(progress);
        // Stays false once a single report has come on another queue. It starts out true, so it
        // proves something only after a report has been recorded.
        transfer_on_main = transfer_on_main && dispatch_is_main_thread();
    }
    std::vector<float> transfer;
    bool transfer_on_main = true;
};

// Gives each test a fresh camera, agent and connected controller. No hello has been sent when a
// test body starts, so it can still set up the camera or delegate first.
class agent_test : public testing::Test {
  protected:
    void SetUp() override {
        dispatch_main_init();
        camera = std::make_shared<held_camera>();
        agent = Agent::initWithLocalCamera(camera, server_test::test_first_port());
        delegate = std::make_shared<admitting_delegate>();
        agent->setDelegate(delegate);
        // The port is read back from the running server instead of being assumed to equal the one
        // passed in above.
        ctl.connect(static_cast<uint16_t>(agent->server()->port()));
    }
    void TearDown() override {
        ctl.stop();
        // Closing comes after the controller has stopped and before the settle below, which runs
        // the work that the close has queued while the agent is still held here.
        if (agent) agent->closeConnection(1);
        server_test::settle();
        agent.reset();
        // The server's stop, which the agent's end starts, finishes before
        // the test does.
        EXPECT_TRUE(server_test::settle_until_servers_stopped());
    }

    // The ids received from index `from` on.
    std::vector<int32_t> ids(size_t from = 0) {
        std::vector<int32_t> out;
        // A copy of the list, so messages that arrive during the loop do not disturb it. A start
        // index at or past the end gives an empty result.
        auto all = ctl.all();
        for (size_t i = from; i < all.size(); i++)
            out.push_back(all[i].id);
        return out;
    }
    // Sends and waits until the source has acknowledged and handled it.
    void send(int32_t id, const std::string& text = "") {
        ctl.send(id, text);
        // A fatal assertion leaves only this helper, not the calling test, which goes on with its
        // next line after a failure.
        ASSERT_TRUE(ctl.wait_acked());
        server_test::settle();
    }
    // Waits until the source's commands have arrived and been acknowledged.
    void wait_for(int32_t id, size_t n = 0) { ASSERT_TRUE(ctl.wait_cmd(id, n)); }

    // Brings the agent to the active state: hello, welcome, switch request, first frame,
    // acknowledgement. The request alone is not enough, because the camera holds the switch until
    // complete() is called.
    void connect_and_switch() {
        ctl.hello(1, 9);
        wait_for(PPCP_CMD_WELCOME);
        send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
        ASSERT_EQ(camera->switches, 1);
        camera->complete();
        wait_for(PPCP_CMD_SWITCH_ACK);
        ASSERT_TRUE(agent->isActive());
    }

    std::shared_ptr<held_camera> camera;
    std::shared_ptr<Agent> agent;
    std::shared_ptr<admitting_delegate> delegate;
    test_controller ctl;
};

// Needs a finished first switch, since the refusal applies only to later ones. Each refused
// command gets its own error text, and the errors are read by index in the order the commands were
// sent.
TEST_F(agent_test, commands_during_a_later_switch_are_answered_with_error_1) {
    connect_and_switch();
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    EXPECT_EQ(camera->switches, 2);
    EXPECT_TRUE(agent->isSwitchingConf());
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    send(PPCP_CMD_STREAM_REQ, "enc=vp8");
    send(PPCP_CMD_STREAM_STOP);
    EXPECT_EQ(camera->switches, 2) << "the nested request reached the camera";
    EXPECT_EQ(camera->outputs, 0);
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_ERROR, 0), "code=1;msg=nested conf switch");
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_ERROR, 1), "code=1;msg=stream req while switching conf");
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_ERROR, 2), "code=1;msg=stream stop while switching conf");
    // Taken before the switch completes, so that ids(mark) holds only what the completion sends
    // and not the three errors.
    size_t mark = ctl.all().size();
    camera->complete();
    // The index counts from zero, so 1 means the second acknowledgement. Index 0 would match the
    // one from connect_and_switch() and return too early.
    wait_for(PPCP_CMD_SWITCH_ACK, 1);
    EXPECT_FALSE(agent->isSwitchingConf());
    std::vector<int32_t> after = ids(mark);
    EXPECT_EQ(after.front(), PPCP_CMD_CAP);
    EXPECT_EQ(after.back(), PPCP_CMD_SWITCH_ACK);
    // The source is usable again.
    send(PPCP_CMD_STREAM_REQ, "enc=vp8;maxsize=320x240");
    EXPECT_EQ(camera->outputs, 1);
    EXPECT_TRUE(agent->isStreaming());
}

// The counterpart of the nested case: until a first switch has completed, a further request is
// passed on without an error. Both requests reach the camera, and one completion is enough for the
// acknowledgement.
TEST_F(agent_test, a_second_request_during_the_first_switch_goes_to_the_camera) {
    ctl.hello(1, 9);
    wait_for(PPCP_CMD_WELCOME);
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    EXPECT_EQ(camera->switches, 2);
    EXPECT_EQ(ctl.count(PPCP_CMD_ERROR), 0u);
    camera->complete();
    wait_for(PPCP_CMD_SWITCH_ACK);
}

// The switch is deliberately left incomplete, so there is no picture yet. The answer here is
// STREAM_REFUSED, while a stream request during a later switch gets an ERROR.
TEST_F(agent_test, a_stream_request_before_the_first_frame_is_refused) {
    ctl.hello(1, 9);
    wait_for(PPCP_CMD_WELCOME);
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    send(PPCP_CMD_STREAM_REQ, "enc=avc;maxsize=640x360");
    wait_for(PPCP_CMD_STREAM_REFUSED);
    EXPECT_EQ(camera->outputs, 0);
    EXPECT_FALSE(agent->isStreaming());
}

TEST_F(agent_test, rotation_detection_adds_the_rotation_state_to_both_bundles) {
    // Has to be set before the handshake, because the first of the two bundles is sent before any
    // switch is requested.
    camera->cap.device_rotation_detection_available = true;
    connect_and_switch();
    std::vector<int32_t> got = ids();
    std::vector<int32_t> rotations;
    // Keeps the id sent just before each rotation state, so the test checks the place in the
    // bundle as well as the number of states.
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] == PPCP_CMD_SYSTEM_ROTATION) rotations.push_back(got[i - 1]);
    // After SWITCH_CAP, and after the post-switch properties' last state.
    ASSERT_EQ(rotations.size(), 2u);
    EXPECT_EQ(rotations[0], PPCP_CMD_SWITCH_CAP);
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_SYSTEM_ROTATION), "ddrot=90");
}

TEST_F(agent_test, a_turn_is_sent_at_once_except_during_a_switch) {
    camera->cap.device_rotation_detection_available = true;
    connect_and_switch();
    // The count so far doubles as the index of the next rotation state, because indexes start at
    // zero: after two states, index 2 is the third.
    size_t n = ctl.count(PPCP_CMD_SYSTEM_ROTATION);
    camera->turn(180);
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_SYSTEM_ROTATION, n), "ddrot=180");
    // During a switch the turn waits for the switch's own properties.
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    ASSERT_TRUE(agent->isSwitchingConf());
    camera->turn(270);
    // Gives a wrongly sent state the chance to go out, so that the unchanged count below means
    // something.
    server_test::settle();
    EXPECT_EQ(ctl.count(PPCP_CMD_SYSTEM_ROTATION), n + 1);
    size_t mark = ctl.all().size();
    camera->complete();
    wait_for(PPCP_CMD_SWITCH_ACK, 1);
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_SYSTEM_ROTATION, n + 1), "ddrot=270");
    std::vector<int32_t> after = ids(mark);
    // The turn made during the switch must not be sent a second time on its own: the completion
    // carries the new angle once.
    EXPECT_EQ(std::count(after.begin(), after.end(), PPCP_CMD_SYSTEM_ROTATION), 1);
}

TEST_F(agent_test, no_rotation_state_without_detection) {
    connect_and_switch();
    EXPECT_EQ(ctl.count(PPCP_CMD_SYSTEM_ROTATION), 0u);
}

TEST_F(agent_test, a_connected_camera_with_a_picture_sends_its_properties_before_name) {
    // Both flags are set by hand before the hello, which imitates a camera already running when
    // the controller arrives.
    camera->connected = true;
    camera->picture = true;
    ctl.hello(1, 9);
    wait_for(PPCP_CMD_WELCOME);
    EXPECT_EQ(camera->connects, 0) << "an already connected camera is not connected again";
    std::vector<int32_t> got = ids();
    std::vector<int32_t> want = {PPCP_CMD_CAP,  PPCP_CMD_AC_CAP,     PPCP_CMD_PTZ_CAP,
                                 PPCP_CMD_NAME, PPCP_CMD_SWITCH_CAP, PPCP_CMD_WELCOME};
    // Compares the whole list, so an extra, missing or reordered message fails. A new message in
    // the handshake has to be added here at its exact place.
    EXPECT_EQ(got, want);
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_NAME), "hname=host;sname=Held;msrc=1;prod=x-ynx-pld");
}

// The client gets its welcome first, as the delegate is asked for this answer only once the first
// switch completes. The refusal then has to undo the camera connection and replace the
// acknowledgement with a BYE.
TEST_F(agent_test, a_refusal_at_the_first_switch_closes_with_its_reason) {
    delegate->did_connect_answer = 3;
    ctl.hello(1, 9);
    wait_for(PPCP_CMD_WELCOME);
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    camera->complete();
    EXPECT_EQ(ctl.wait_cmd(PPCP_CMD_BYE), "res=3");
    EXPECT_FALSE(camera->connected);
    EXPECT_FALSE(agent->isActive());
    EXPECT_EQ(ctl.count(PPCP_CMD_SWITCH_ACK), 0u);
}

// Leaving must close the camera output as well as the connection, and the delegate must hear of
// the departure exactly once.
TEST_F(agent_test, bye_during_a_vp8_stream_ends_it_first) {
    connect_and_switch();
    send(PPCP_CMD_STREAM_REQ, "enc=vp8;maxsize=320x240");
    ASSERT_TRUE(agent->isStreaming());
    send(PPCP_CMD_BYE, "res=0");
    wait_for(PPCP_CMD_STREAM_END);
    EXPECT_FALSE(agent->isStreaming());
    EXPECT_EQ(camera->outputs, 0);
    EXPECT_FALSE(camera->connected);
    EXPECT_EQ(delegate->left, 1);
}

// The server reports a transfer's progress on "rx_queue"; the agent's flags
// and hooks belong to the main queue, where the delegate hears it.
TEST_F(agent_test, transfer_progress_reaches_the_delegate_on_the_main_queue) {
    connect_and_switch();
    // The lambda may capture by reference because dispatch_sync returns only after it has run. The
    // delegate's report comes later as main queue work, hence the wait that follows.
    dispatch_sync(udp_con_rx_queue(), [&] { agent->svrPassiveXferProgress(0.5f); });
    ASSERT_TRUE(wait_main([&] { return !delegate->transfer.empty(); }));
    // Comparing the whole vector also shows that one progress call makes one report. The exact
    // comparison is sound because 0.5 has an exact float form.
    EXPECT_EQ(delegate->transfer, std::vector<float>{0.5f});
    EXPECT_TRUE(delegate->transfer_on_main);
}

// A separate name for the same fixture, because gtest runs suites ending in \"DeathTest\" before
// the others.
class agent_DeathTest : public agent_test {};

// No hello is sent first, so the refusal has to come from the queue check and not from the state
// of a session. A new entry point bound to the main queue belongs in this list, with its label
// matching the call.
TEST_F(agent_DeathTest, main_queue_entry_points_refuse_other_queues) {
    queue_owner_test::expect_main_queue_owned({
        {"Agent::svrDidReceiveHello", [&] { agent->svrDidReceiveHello(); }},
        {"Agent::svrDidReceiveLiveOn", [&] { agent->svrDidReceiveLiveOn(); }},
        {"Agent::svrDidReceiveStreamStop", [&] { agent->svrDidReceiveStreamStop(); }},
        {"Agent::cameraDidSwitchConf", [&] { agent->cameraDidSwitchConf(camera.get()); }},
        {"Agent::storageSpaceDidChange", [&] { agent->storageSpaceDidChange(camera.get()); }},
        {"Agent::ptzCtrlStateZoom", [&] { agent->ptzCtrlStateZoom(2.0f, 0.0f); }},
        {"Agent::closeConnection", [&] { agent->closeConnection(1); }},
    });
}

} // namespace
