// The agent's recording, tally, removal and zoom-state commands over a real
// local camera on the synthetic device, driven by a controller on loopback:
// recordings judged by ffmpeg, ffprobe and json.tool, media removal checked
// against a signature Python's zlib.crc32 computes from the rule.
#include "library/media_library_apl.hpp"
#include "library/mlib.hpp"
#include "source/agent/agent.hpp"
#include "source/camera/local_camera.hpp"
#include "source/service/av_service.hpp"

#include "support/capture_test_tools.hpp"
#include "../rec/rec_test_tools.hpp"
#include "support/media_test_tools.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

using namespace capture_test;
using namespace rec_test;
using server_test::test_controller;

namespace {

// Admits every controller and writes down the hooks about it.
struct admitting_delegate : AgentDelegate {
    std::vector<std::string> hooks;
    int32_t clientWillConnect(Agent* a) override {
        a->userAllows();
        return 0;
    }
    int32_t clientDidConnect(Agent*) override { return 0; }
    void clientDidDissconnect(Agent*) override {}
    void clientHasName(Agent*, const std::string& name) override { hooks.push_back("name " + name); }
    void clientWillSwitchConf(Agent*) override {}
    void clientDidSwitchConf(Agent*) override {}
    void clientDidAssignAngle(Agent*, int32_t angle) override {
        hooks.push_back("angle " + std::to_string(angle));
    }
    void clientIsTransferingFile(Agent*, float) override {}
};

struct tally_log : CameraUIDelegate {
    std::vector<std::string> events;
    void camRecDidStart() override { events.push_back("rec start"); }
    void camRecDidStop() override { events.push_back("rec stop"); }
    void camLiveIsOn() override { events.push_back("live on"); }
    void camLiveIsOff() override { events.push_back("live off"); }
    void camLiveIsPrev() override { events.push_back("live prev"); }
};

std::string ptz_text(float z, float r) {
    ptz_state s{z, r};
    char buf[128];
    ptz_state_encode(&s, buf, sizeof buf);
    return buf;
}

class agent_rec_test : public rec_test::camera_fixture {
  protected:
    void SetUp() override {
        camera_fixture::SetUp();
        if (IsSkipped()) return;
        camera->setUiDelegate(ui);
        make_agent();
        ctl.connect(static_cast<uint16_t>(agent->server()->port()));
    }
    void TearDown() override {
        if (agent) {
            ctl.pump_on();
            ctl.stop();
            if (camera->isRecording()) camera->stopRec();
            run_until([&] { return !camera->isFlushingToDisk(); });
            agent->closeConnection(1);
            server_test::settle();
            settle();
            agent.reset();
            // The server's stop, which the agent's end starts, finishes
            // before the test does.
            EXPECT_TRUE(server_test::settle_until_servers_stopped());
        }
        camera_fixture::TearDown();
    }

    virtual void make_agent() {
        agent = Agent::initWithLocalCamera(camera, server_test::test_first_port());
        agent->setDelegate(delegate);
    }
    void send(int32_t id, const std::string& text = "") {
        ctl.send(id, text);
        ASSERT_TRUE(ctl.wait_acked());
        server_test::settle();
    }
    std::string wait_cmd(int32_t id, size_t n = 0) {
        auto t = ctl.wait_cmd(id, n);
        EXPECT_TRUE(t.has_value()) << "no command " << id << " #" << n;
        return t.value_or("");
    }

    void hello() {
        ctl.hello(1, 9);
        wait_cmd(PPCP_CMD_WELCOME);
    }
    // The controller's switch to 640x480, completed by the first frame.
    void connect_and_switch() {
        hello();
        ASSERT_NO_FATAL_FAILURE(switch_after_hello(ctl));
        add_witness();
    }
    // The switch of controller c to 640x480, completed by the first frame.
    void switch_after_hello(test_controller& c) {
        provider->req_width = 0; // the switch restarts capture at the requested size
        c.send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
        ASSERT_TRUE(c.wait_acked());
        for (int i = 0; i < 20 && !agent->isActive(); i++) {
            ASSERT_TRUE(run_until([&] { return device->is_running(); }));
            settle();
            tdu_manual_clock_advance(clock.get(), kPeriod30);
            run_until([&] { return agent->isActive(); });
        }
        ASSERT_TRUE(agent->isActive());
        ASSERT_TRUE(c.wait_cmd(PPCP_CMD_SWITCH_ACK).has_value());
    }
    std::string rec_on(const std::string& name, const std::string& mid, const char* fmt = "seg") {
        return "name=" + name + ";mid=" + mid + ";gid=G" + tag + ";fmt=" + fmt;
    }
    // START_TIME n: the time and the media id.
    std::pair<int64_t, std::string> start_time(size_t n) {
        std::string p = wait_cmd(PPCP_CMD_START_TIME, n);
        int64_t t = 0;
        if (p.size() >= 8) memcpy(&t, p.data(), 8);
        return {t, p.size() >= 8 ? p.substr(8) : ""};
    }

    std::shared_ptr<Agent> agent;
    std::shared_ptr<admitting_delegate> delegate = std::make_shared<admitting_delegate>();
    std::shared_ptr<tally_log> ui = std::make_shared<tally_log>();
    test_controller ctl;
};

TEST_F(agent_rec_test, rec_on_records_and_a_second_rec_on_keeps_both) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    connect_and_switch();
    send(PPCP_CMD_REC_ON, rec_on("Show" + tag, "M1-" + tag));
    ASSERT_TRUE(camera->isRecording());
    std::string first = camera->recordingPath();
    made.push_back(first);
    EXPECT_EQ(first, media + "/Show" + tag + ".tdvideo");
    frame(20);
    auto [t1, mid1] = start_time(0);
    EXPECT_EQ(mid1, "M1-" + tag);
    EXPECT_EQ(t1, camera->recordingStartTime());

    // The same name again: the first recording ends, the second gets a
    // free name, START_TIME follows for the new one only.
    send(PPCP_CMD_REC_ON, rec_on("Show" + tag, "M2-" + tag));
    std::string second = camera->recordingPath();
    made.push_back(second);
    EXPECT_EQ(second, media + "/Show" + tag + " (1).tdvideo");
    frame(20);
    auto [t2, mid2] = start_time(1);
    EXPECT_EQ(mid2, "M2-" + tag);
    EXPECT_GT(t2, t1);
    send(PPCP_CMD_REC_OFF);
    EXPECT_FALSE(camera->isRecording());
    ASSERT_TRUE(run_until([&] { return !camera->isFlushingToDisk(); }));
    EXPECT_EQ(ctl.count(PPCP_CMD_START_TIME), 2u);
    EXPECT_EQ(ctl.count(PPCP_CMD_ERROR), 0u);

    EXPECT_EQ(judge(first), "640,480\n");
    EXPECT_EQ(judge(second), "640,480\n");
    // Both are in the media library under their MIDs.
    for (const auto& [mid, rec] : {std::pair{"M1-" + tag, first}, std::pair{"M2-" + tag, second}}) {
        ASSERT_TRUE(
            run_until([&, mid = mid] { return mlib_lookup_media_by_mid(mlib_get_shared(), mid.c_str()); }));
        EXPECT_EQ(std::string(mlib_lookup_media_by_mid(mlib_get_shared(), mid.c_str())->path), rec);
    }
}

TEST_F(agent_rec_test, recording_refusals_reach_the_controller) {
    hello();
    // Tally commands reach the camera before the first switch.
    send(PPCP_CMD_LIVE_ON);
    send(PPCP_CMD_LIVE_PREV);
    send(PPCP_CMD_LIVE_OFF);
    EXPECT_EQ(ui->events, (std::vector<std::string>{"live on", "live prev", "live off"}));

    // Before the camera knows its picture, and then without a name (which
    // gives no file name, whatever the format): refused, saying why.
    struct {
        bool switched;
        std::string text, answer;
    } cases[] = {
        {false, rec_on("Early" + tag, "ME-" + tag), "code=2;msg=rec start failed: picture not known yet"},
        {true, "mid=MM-" + tag + ";gid=G;fmt=mov", "code=2;msg=rec start failed: no recording name"},
        {true, "name=;mid=MN-" + tag + ";gid=G;fmt=seg", "code=2;msg=rec start failed: no recording name"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        if (c.switched && !agent->isActive()) {
            ASSERT_NO_FATAL_FAILURE(switch_after_hello(ctl));
            add_witness();
        }
        send(PPCP_CMD_REC_ON, c.text);
        EXPECT_FALSE(camera->isRecording()) << c.text;
        EXPECT_EQ(wait_cmd(PPCP_CMD_ERROR, n++), c.answer) << c.text;
    }
    EXPECT_EQ(ctl.count(PPCP_CMD_START_TIME), 0u);
    for (const auto& e : std::filesystem::directory_iterator(media))
        EXPECT_EQ(e.path().string().find(tag), std::string::npos) << e.path();
}

TEST_F(agent_rec_test, angle_and_name_reach_the_camera_and_the_hooks_before_and_after_the_switch) {
    hello();
    struct {
        bool switched;
        int32_t id;
        std::string payload;
        int32_t angle;
        std::string hook;
    } cases[] = {
        {false, PPCP_CMD_ANGLE, std::string("\x03\x00\x00\x00", 4), 3, "angle 3"},
        {false, PPCP_CMD_NAME, "hname=Studio A", 3, "name Studio A"},
        {true, PPCP_CMD_ANGLE, std::string("\x00\x00\x00\x00", 4), 0, "angle 0"},
        {true, PPCP_CMD_NAME, "hname=Gallery;prod=x", 0, "name Gallery"},
    };
    for (const auto& c : cases) {
        if (c.switched && !agent->isActive()) {
            ASSERT_NO_FATAL_FAILURE(switch_after_hello(ctl));
        }
        delegate->hooks.clear();
        send(c.id, c.payload);
        EXPECT_EQ(camera->angle(), c.angle) << c.hook;
        EXPECT_EQ(provider->angle(), c.angle) << c.hook;
        EXPECT_EQ(delegate->hooks, std::vector<std::string>{c.hook});
    }
}

TEST_F(agent_rec_test, rec_on_during_a_switch_is_answered_with_error_1) {
    connect_and_switch();
    provider->req_width = 0;
    send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480");
    ASSERT_TRUE(agent->isSwitchingConf());
    send(PPCP_CMD_REC_ON, rec_on("During" + tag, "MD-" + tag));
    send(PPCP_CMD_REC_OFF);
    EXPECT_FALSE(camera->isRecording());
    EXPECT_EQ(wait_cmd(PPCP_CMD_ERROR, 0), "code=1;msg=rec start while switching conf");
    EXPECT_EQ(wait_cmd(PPCP_CMD_ERROR, 1), "code=1;msg=rec stop while switching conf");
}

TEST_F(agent_rec_test, remove_req_deletes_only_on_a_matching_lite_signature) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    connect_and_switch();
    // A movie of more than 1 MiB plus the tail, named by its MID.
    std::string mid = "RM-" + tag;
    char* name = mlib_filename_from_mid(mid.c_str(), "mov");
    std::string movie = media + "/" + name;
    free(name);
    made.push_back(movie);
    std::string out;
    ASSERT_EQ(media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 25 "
                              "-vf noise=alls=100:allf=t -c:v libx264 -qp 0 -preset ultrafast " +
                                  shell_quote(movie),
                              &out),
              0)
        << out;
    ASSERT_GT(std::filesystem::file_size(movie), (1u << 20) + 126976u);
    // The rule, computed apart from our code.
    ASSERT_EQ(media_test::run("python3 -c 'import os,sys,zlib\n"
                              "p=sys.argv[1]; n=os.path.getsize(p); d=open(p,\"rb\").read()\n"
                              "c=zlib.crc32(n.to_bytes(8,\"little\"))\n"
                              "c=zlib.crc32(d[:min(n,1<<20)],c)\n"
                              "c=zlib.crc32(d[max(1<<20,n-126976):],c)\n"
                              "print(c)' " +
                                  shell_quote(movie),
                              &out),
              0)
        << out;
    uint32_t sig = static_cast<uint32_t>(std::stoul(out));
    std::shared_ptr<MediaLibraryW> library = MediaLibraryW::sharedInstance();
    library->rescan();
    ASSERT_TRUE(run_until([&] { return library->mediaWithMID(mid) != nullptr; }));

    struct {
        const char* what;
        std::string text;
        std::string answer;
        bool gone;
    } cases[] = {
        {"another kind", "mid=" + mid + ";type=full;sig=" + std::to_string(sig), "mid=" + mid + ";res=3",
         false},
        {"wrong signature", "mid=" + mid + ";type=lite;sig=" + std::to_string(sig ^ 1u),
         "mid=" + mid + ";res=2", false},
        {"unknown media", "mid=NO-" + tag + ";type=lite;sig=" + std::to_string(sig),
         "mid=NO-" + tag + ";res=2", false},
        // Without a media id the request still reaches the agent, which says
        // that nothing was deleted.
        {"no media id", "type=lite;sig=" + std::to_string(sig), "mid=;res=2", false},
        {"matching signature", "mid=" + mid + ";type=lite;sig=" + std::to_string(static_cast<int32_t>(sig)),
         "mid=" + mid + ";res=1", true},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        send(PPCP_CMD_REMOVE_REQ, c.text);
        EXPECT_EQ(wait_cmd(PPCP_CMD_REMOVE_STATE, n++), c.answer) << c.what;
        EXPECT_EQ(!std::filesystem::exists(movie), c.gone) << c.what;
    }
    EXPECT_EQ(library->mediaWithMID(mid), nullptr);
}

TEST_F(agent_rec_test, zoom_states_coalesce_behind_the_unacknowledged_one) {
    connect_and_switch();
    // The switch's own zoom report acknowledged first.
    _ppcp* sp = agent->server()->server()->ppcp.get();
    ASSERT_TRUE(server_test::wait_main([&] { return sp->ack_seq.load() == (sp->tx_seq.load() & 0xFF); }));
    size_t before = ctl.count(PPCP_CMD_PTZ_STATE);
    ctl.pump_off(); // nothing is acknowledged from now on
    camera->avProviderZoom(provider.get(), 1.5f, 0.25f);
    server_test::settle();
    EXPECT_EQ(wait_cmd(PPCP_CMD_PTZ_STATE, before), ptz_text(1.5f, 0.25f));
    camera->avProviderZoom(provider.get(), 2.0f, 0.5f);
    camera->avProviderZoom(provider.get(), 2.5f, 0.0f);
    camera->avProviderZoom(provider.get(), 3.0f, 1.0f);
    server_test::settle();
    EXPECT_EQ(ctl.count(PPCP_CMD_PTZ_STATE), before + 1);
    ctl.pump_on(); // the acknowledgement lets the newest state out, once
    EXPECT_EQ(wait_cmd(PPCP_CMD_PTZ_STATE, before + 1), ptz_text(3.0f, 1.0f));
    ASSERT_TRUE(ctl.wait_acked());
    server_test::settle();
    dispatch_main_run_until([] { return false; }, 100 * NSEC_PER_MSEC);
    EXPECT_EQ(ctl.count(PPCP_CMD_PTZ_STATE), before + 2);
}

TEST_F(agent_rec_test, a_zoom_state_the_channel_cannot_take_does_not_hold_back_later_ones) {
    connect_and_switch();
    _ppcp* sp = agent->server()->server()->ppcp.get();
    ASSERT_TRUE(server_test::wait_main([&] { return sp->ack_seq.load() == (sp->tx_seq.load() & 0xFF); }));
    // A controller that stops answering lets the source's commands pile up
    // until its channel takes no more.
    ctl.pump_off();
    ac_cmd gain{0.5f, 0};
    while (ppcp_put_room(sp) > 0)
        agent->server()->sendACState(&gain);
    size_t before = ctl.count(PPCP_CMD_PTZ_STATE);
    camera->avProviderZoom(provider.get(), 1.5f, 0.25f); // never queued
    server_test::settle();
    ctl.pump_on();
    ASSERT_TRUE(server_test::wait_main([&] { return sp->ack_seq.load() == (sp->tx_seq.load() & 0xFF); }));
    // The next zoom state goes out at once.
    camera->avProviderZoom(provider.get(), 2.0f, 0.5f);
    EXPECT_EQ(wait_cmd(PPCP_CMD_PTZ_STATE, before), ptz_text(2.0f, 0.5f));
}

// ---- camera control, audio control and pan-tilt-zoom values -------------------------

// A pan-tilt head that writes down the speeds it is given.
struct ptz_head : PTZDevice {
    std::vector<std::string> speeds; // main queue
    int32_t cap() const override { return PTZ_CAP_PAN_SPEED | PTZ_CAP_TILT_SPEED; }
    void ctrlRealtimePanSpeed(float pan, float tilt) override {
        speeds.push_back(server_test::fmt_float(pan) + " " + server_test::fmt_float(tilt));
    }
};

struct gain_log : AudioControlDelegate {
    std::vector<std::string> heard;
    void audioCtrlCap(const ac_cap*) override {}
    void audioCtrlCommand(const ac_cmd* c) override { heard.push_back(server_test::fmt_float(c->igain)); }
};

// A device with every control the provider drives: modes, points of
// interest and a torch.
class agent_ctl_test : public agent_rec_test {
  protected:
    synthetic_capture_device_config device_config() const override {
        synthetic_capture_device_config c;
        c.torch = true;
        c.focus_poi = true;
        c.exposure_poi = true;
        return c;
    }
    void SetUp() override {
        agent_rec_test::SetUp();
        if (IsSkipped()) return;
        camera->setLocalAudioCtrlDelegate(gains);
    }
    // What the provider did to the device's controls since the last call.
    std::vector<std::string> controls() {
        std::vector<std::string> out;
        for (auto& c : device->take_changes())
            for (const char* k : {"focus=", "exposure=", "white_balance=", "torch=", "poi."})
                if (c.rfind(k, 0) == 0) out.push_back(c);
        return out;
    }
    // The sequence number of the last CC_STATE: a controller's commands
    // carry it.
    std::string cc_seq() {
        std::string last;
        for (const auto& c : ctl.all())
            if (c.id == PPCP_CMD_CC_STATE) last = server_test::str(c.payload);
        size_t at = last.rfind("seq=");
        return at == std::string::npos ? "" : last.substr(at + 4);
    }
    void deliver_rtv(const std::vector<ptz_rtv>& batches) {
        dispatch_sync(udp_con_rx_queue(), [&] {
            for (const auto& v : batches)
                agent->svrPTZRealtimeData(&v);
        });
    }

    std::shared_ptr<gain_log> gains = std::make_shared<gain_log>();
};

TEST_F(agent_ctl_test, controller_commands_and_tally_reach_the_device_through_the_hub) {
    connect_and_switch();
    std::string seq = cc_seq();
    ASSERT_FALSE(seq.empty()) << "no CC_STATE after the switch";
    controls();
    size_t states = ctl.count(PPCP_CMD_CC_STATE);
    // In order, each on the state the rows before left. The device starts
    // with every mode continuous, exposure and white balance following the
    // focus, and the torch off.
    struct {
        const char* what;
        int32_t id;
        std::string text;
        std::vector<std::string> device;
    } rows[] = {
        {"locked focus takes the following modes along",
         PPCP_CMD_CC_CMD,
         "fm1=l",
         {"focus=0", "exposure=0", "white_balance=0"}},
        {"continuous focus again", PPCP_CMD_CC_CMD, "fm1=a", {"focus=2", "exposure=2", "white_balance=2"}},
        {"exposure alone", PPCP_CMD_CC_CMD, "em1=l", {"exposure=0"}},
        {"point of interest",
         PPCP_CMD_CC_CMD,
         "poi=0.25,0.75",
         {"poi.focus=0.25,0.75", "poi.exposure=0.25,0.75"}},
        {"a manual level is not applied", PPCP_CMD_CC_CMD, "fl=0.5", {}},
        {"torch on", PPCP_CMD_CC_CMD, "torchm1=on", {"torch=1"}},
        {"tally torch while off air: off", PPCP_CMD_CC_CMD, "torchm1=tally", {"torch=0"}},
        {"on air lights it", PPCP_CMD_LIVE_ON, "", {"torch=1"}},
        {"preview puts it out", PPCP_CMD_LIVE_PREV, "", {"torch=0"}},
        {"on air again", PPCP_CMD_LIVE_ON, "", {"torch=1"}},
        {"off air", PPCP_CMD_LIVE_OFF, "", {"torch=0"}},
        {"a repeated tally changes nothing", PPCP_CMD_LIVE_OFF, "", {}},
    };
    for (const auto& r : rows) {
        send(r.id, r.id == PPCP_CMD_CC_CMD ? r.text + ";seq=" + seq : r.text);
        EXPECT_EQ(controls(), r.device) << r.what;
    }
    // The controller is not told its own commands back.
    EXPECT_EQ(ctl.count(PPCP_CMD_CC_STATE), states);
    EXPECT_EQ(ui->events,
              (std::vector<std::string>{"live on", "live prev", "live on", "live off", "live off"}));

    // A command on an old state is not applied: the controller gets the
    // current value of what it tried to change, under a new number.
    int32_t next = std::stoi(seq) + 1;
    send(PPCP_CMD_CC_CMD, "fm1=l;seq=" + std::to_string(next + 7));
    EXPECT_EQ(controls(), std::vector<std::string>{});
    EXPECT_EQ(wait_cmd(PPCP_CMD_CC_STATE, states), "fm1=a;seq=" + std::to_string(next));

    // The camera refocusing by itself reaches the controller with the point
    // it focused on.
    device->report_adjusting(capture_control::focus, true);
    EXPECT_EQ(wait_cmd(PPCP_CMD_CC_STATE, states + 1), "poi=0.25,0.75;now;seq=" + std::to_string(next + 1));
}

TEST_F(agent_ctl_test, points_of_interest_follow_the_system_rotation_both_ways) {
    hello();
    provider->req_width = 0;
    ctl.send(PPCP_CMD_SWITCH_REQ, "v=1;size=640x480;srot=90");
    ASSERT_TRUE(ctl.wait_acked());
    for (int i = 0; i < 20 && !agent->isActive(); i++) {
        ASSERT_TRUE(run_until([&] { return device->is_running(); }));
        settle();
        tdu_manual_clock_advance(clock.get(), kPeriod30);
        run_until([&] { return agent->isActive(); });
    }
    ASSERT_TRUE(agent->isActive());
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_SWITCH_ACK).has_value());
    ASSERT_EQ(camera->systemRotation(), 90);
    std::string seq = cc_seq();
    controls();
    size_t states = ctl.count(PPCP_CMD_CC_STATE);
    send(PPCP_CMD_CC_CMD, "poi=0.25,0.5;seq=" + seq);
    EXPECT_EQ(controls(), (std::vector<std::string>{"poi.focus=0.5,0.75", "poi.exposure=0.5,0.75"}));
    // The device's report comes back in the controller's picture.
    device->report_adjusting(capture_control::focus, true);
    std::string report = wait_cmd(PPCP_CMD_CC_STATE, states);
    EXPECT_EQ(report.rfind("poi=0.25,0.5;now;seq=", 0), 0u) << report;
}

TEST_F(agent_ctl_test, audio_control_merges_in_the_camera_and_answers_an_old_state) {
    connect_and_switch();
    struct {
        const char* what;
        std::string text;
        float gain;         // the camera's merged gain afterwards
        const char* heard;  // what the local side heard, "" nothing
        const char* answer; // AC_STATE to the controller, "" none
    } rows[] = {
        {"a gain on the current state", "igain=0.5;seq=0", 0.5f, "0.5", ""},
        {"a gain on an old state", "igain=0.75;seq=9", 0.5f, "", "igain=0.5;seq=1"},
        {"no gain at all", "seq=1", 0.5f, "", ""},
        {"a gain on the newer state", "igain=0.25;seq=1", 0.25f, "0.25", ""},
    };
    size_t answers = 0;
    for (const auto& r : rows) {
        gains->heard.clear();
        send(PPCP_CMD_AC_CMD, r.text);
        EXPECT_FLOAT_EQ(camera->audioCtrlState()->igain, r.gain) << r.what;
        EXPECT_EQ(gains->heard, *r.heard ? std::vector<std::string>{r.heard} : std::vector<std::string>{})
            << r.what;
        if (*r.answer) {
            EXPECT_EQ(wait_cmd(PPCP_CMD_AC_STATE, answers++), r.answer) << r.what;
        }
        EXPECT_EQ(ctl.count(PPCP_CMD_AC_STATE), answers) << r.what;
    }
}

TEST_F(agent_ctl_test, controls_before_the_first_switch_are_dropped_without_an_answer) {
    auto head = std::make_shared<ptz_head>();
    camera->setPtz(head);
    hello();
    controls();
    constexpr float NaN = __builtin_nanf("");
    // Each kind of control, sent before the switch and again after it.
    struct {
        const char* what;
        std::function<void()> send;
        std::function<bool()> arrived;
    } kinds[] = {
        {"camera control", [&] { send(PPCP_CMD_CC_CMD, "fm1=l;seq=" + cc_seq()); },
         [&] { return !controls().empty(); }},
        {"audio control", [&] { send(PPCP_CMD_AC_CMD, "igain=0.5;seq=0"); },
         [&] { return camera->audioCtrlState()->igain == 0.5f; }},
        {"real-time values",
         [&] {
             deliver_rtv({{0.5f, 0.25f, NaN, NaN}});
         },
         [&] { return !head->speeds.empty(); }},
    };
    for (const auto& k : kinds) {
        k.send();
        server_test::settle();
        EXPECT_FALSE(k.arrived()) << k.what;
    }
    EXPECT_EQ(ctl.count(PPCP_CMD_CC_STATE), 0u);
    EXPECT_EQ(ctl.count(PPCP_CMD_AC_STATE), 0u);
    ASSERT_NO_FATAL_FAILURE(switch_after_hello(ctl));
    controls();
    for (const auto& k : kinds) {
        k.send();
        server_test::settle();
        EXPECT_TRUE(k.arrived()) << k.what;
    }
}

TEST_F(agent_ctl_test, real_time_values_reach_the_head_one_batch_at_a_time) {
    auto head = std::make_shared<ptz_head>();
    connect_and_switch();
    size_t caps = ctl.count(PPCP_CMD_PTZ_CAP);
    camera->setPtz(head);
    EXPECT_EQ(wait_cmd(PPCP_CMD_PTZ_CAP, caps), "cap=ps,ts");

    // Over the wire: the controller's values reach the head on the main queue.
    constexpr float NaN = __builtin_nanf("");
    ctl.send_rtv({0.5f, -0.25f, NaN, NaN});
    ASSERT_TRUE(run_until([&] { return !head->speeds.empty(); }));
    EXPECT_EQ(head->speeds, std::vector<std::string>{"0.5 -0.25"});
    server_test::settle();

    // Batches that arrive while one is on its way to the main queue are
    // dropped; the controller repeats its values anyway.
    struct {
        const char* what;
        std::vector<ptz_rtv> batches;
        std::vector<std::string> speeds;
    } rows[] = {
        {"three at once: the first only",
         {{0.1f, 0.1f, NaN, NaN}, {0.2f, 0.2f, NaN, NaN}, {0.3f, 0.3f, NaN, NaN}},
         {"0.1 0.1"}},
        {"the next after it arrived", {{0.4f, NaN, NaN, NaN}}, {"0.4 nan"}},
        {"zoom alone moves no head", {{NaN, NaN, 0.5f, 2.0f}}, {}},
        {"and takes no turn from the next", {{NaN, -1.0f, NaN, NaN}}, {"nan -1"}},
    };
    for (const auto& r : rows) {
        head->speeds.clear();
        deliver_rtv(r.batches);
        server_test::settle();
        EXPECT_EQ(head->speeds, r.speeds) << r.what;
    }
}

// The source service over the same camera: a controller that leaves, or a
// service disposed at quit, ends the recording with its file complete.
class service_rec_test : public agent_rec_test {
  protected:
    void make_agent() override {
        if (!getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirevo-test-bus", 1);
        service = AVService::initWithLocalCamera(camera, server_test::test_first_port());
        agent = service;
    }
    void TearDown() override {
        // The agent's reference is the last one: the server stops within the
        // base's end.
        service.reset();
        agent_rec_test::TearDown();
    }
    std::shared_ptr<AVService> service;
};

TEST_F(service_rec_test, bye_and_dispose_end_the_recording_complete) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    // The controller leaves with BYE, then a second one is connected when the
    // service is disposed.
    test_controller second;
    for (test_controller* c : {&ctl, &second}) {
        if (c == &second) ctl.stop();
        test_controller& now = *c;
        if (c == &second) now.connect(static_cast<uint16_t>(agent->server()->port()));
        now.hello(1, 9);
        ASSERT_TRUE(now.wait_cmd(PPCP_CMD_WELCOME).has_value());
        ASSERT_NO_FATAL_FAILURE(switch_after_hello(now));
        std::string mid = std::string(c == &ctl ? "MBYE-" : "MDISP-") + tag;
        now.send(PPCP_CMD_REC_ON, rec_on("Left" + tag, mid));
        ASSERT_TRUE(now.wait_acked());
        server_test::settle();
        ASSERT_TRUE(camera->isRecording());
        std::string rec = camera->recordingPath();
        made.push_back(rec);
        if (c == &ctl) add_witness(); // stays registered for the second run
        frame(10);
        if (c == &ctl) {
            now.send(PPCP_CMD_BYE, "res=1");
            ASSERT_TRUE(now.wait_acked());
            server_test::settle();
        } else {
            service->dispose();
            // The quit sequence waits while the recording is written out.
            EXPECT_TRUE(camera->isFlushingToDisk());
            EXPECT_TRUE(service->doNotQuitNow());
        }
        EXPECT_FALSE(camera->isRecording()) << mid;
        ASSERT_TRUE(run_until([&] { return !camera->isFlushingToDisk(); }));
        EXPECT_FALSE(service->doNotQuitNow());
        ASSERT_TRUE(run_until([&] { return mlib_lookup_media_by_mid(mlib_get_shared(), mid.c_str()); }))
            << mid;
        std::string out;
        EXPECT_EQ(media_test::run(
                      "ffmpeg -v error -i " + shell_quote(rec + "/track-0/seg-0.mov") + " -f null -", &out),
                  0)
            << out;
    }
    second.stop();
}

} // namespace
