// The agent's recording, tally, removal and zoom-state commands over a real
// local camera on the synthetic device, driven by a controller on loopback:
// recordings judged by ffmpeg, ffprobe and json.tool, media removal checked
// against a signature Python's zlib.crc32 computes from the rule.
#include "library/media_library_apl.hpp"
#include "library/mlib.hpp"
#include "source/agent/agent.hpp"
#include "source/app/av_service.hpp"
#include "source/camera/local_camera.hpp"

#include "support/capture_test_tools.hpp"
#include "../rec/rec_test_tools.hpp"
#include "support/media_test_tools.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

using namespace capture_test;
using namespace rec_test;
using server_test::test_controller;

namespace {

struct admitting_delegate : AgentDelegate {
    int32_t clientWillConnect(Agent* a) override {
        a->userAllows();
        return 0;
    }
    int32_t clientDidConnect(Agent*) override { return 0; }
    void clientDidDissconnect(Agent*) override {}
    void clientHasName(Agent*, const std::string&) override {}
    void clientWillSwitchConf(Agent*) override {}
    void clientDidSwitchConf(Agent*) override {}
    void clientDidAssignAngle(Agent*, int32_t) override {}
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

    // Before the camera knows its picture.
    send(PPCP_CMD_REC_ON, rec_on("Early" + tag, "ME-" + tag));
    EXPECT_FALSE(camera->isRecording());
    std::string early = wait_cmd(PPCP_CMD_ERROR, 0);
    EXPECT_EQ(early.rfind("code=2;msg=rec start failed: ", 0), 0u) << early;
    EXPECT_EQ(early, "code=2;msg=rec start failed: illegal state");

    ASSERT_NO_FATAL_FAILURE(switch_after_hello(ctl));
    add_witness();

    // Name-less starts have no file name, whatever their format.
    send(PPCP_CMD_REC_ON, "mid=MM-" + tag + ";gid=G;fmt=mov");
    send(PPCP_CMD_REC_ON, "mid=MN-" + tag + ";gid=G;fmt=seg");
    EXPECT_FALSE(camera->isRecording());
    std::string e0 = wait_cmd(PPCP_CMD_ERROR, 1);
    std::string e1 = wait_cmd(PPCP_CMD_ERROR, 2);
    EXPECT_EQ(e0.rfind("code=2;msg=rec start failed: ", 0), 0u) << e0;
    EXPECT_EQ(e1.rfind("code=2;msg=rec start failed: ", 0), 0u) << e1;
    EXPECT_EQ(ctl.count(PPCP_CMD_START_TIME), 0u);
    for (const auto& e : std::filesystem::directory_iterator(media))
        EXPECT_EQ(e.path().string().find(tag), std::string::npos) << e.path();
}

TEST_F(agent_rec_test, angle_reaches_the_camera_before_and_after_the_switch) {
    hello();
    send(PPCP_CMD_ANGLE, std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(camera->angle(), 3);
    ASSERT_NO_FATAL_FAILURE(switch_after_hello(ctl));
    send(PPCP_CMD_ANGLE, std::string("\x00\x00\x00\x00", 4));
    EXPECT_EQ(camera->angle(), 0);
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
                              "-vf noise=alls=100:allf=t -c:v libx264 -qp 0 -preset ultrafast '" +
                                  movie + "'",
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
                              "print(c)' '" +
                                  movie + "'",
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
        EXPECT_EQ(media_test::run("ffmpeg -v error -i '" + rec + "/track-0/seg-0.mov' -f null -", &out), 0)
            << out;
    }
    second.stop();
}

} // namespace
