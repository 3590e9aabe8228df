#include "source/service/av_service.hpp"

#include "platform/process_activity.hpp"
#include "source/camera/local_camera.hpp"
#include "support/capture_test_tools.hpp"
#include "support/queue_owner.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A resource observer that never measures.
struct quiet_observer : VXResourceObserver {};

struct state_log : AVServiceStateDelegate {
    std::vector<std::string> events;
    void avServiceStateDidChange(AVService* s) override {
        events.push_back(std::string("state ") + AVService::stringForState(s->state()));
    }
    void avServiceOwnerDidChange(AVService* s) override { events.push_back("owner " + s->controllerName()); }
};

// One service over a synthetic camera, reached by controllers on loopback.
class av_service_test : public capture_test::provider_fixture {
  protected:
    void SetUp() override {
        // The machine's own bus is never used: without a bus of the test's,
        // publication and activities find none.
        if (!getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirevo-test-bus", 1);
        provider_fixture::SetUp();
        make();
        camera = LocalCamera::initWithAVProvider(provider, std::make_shared<quiet_observer>());
        service = AVService::initWithLocalCamera(camera, server_test::test_first_port());
        log = std::make_shared<state_log>();
        service->setStateDelegate(log);
    }
    void TearDown() override {
        service->dispose();
        server_test::settle();
        service.reset();
        camera.reset();
        // The server's stop, which the service's end starts, finishes
        // before the test does.
        EXPECT_TRUE(server_test::settle_until_servers_stopped());
        provider_fixture::TearDown();
    }
    void hello(server_test::test_controller& ctl, int32_t major, int32_t minor) {
        ctl.connect(static_cast<uint16_t>(service->port()));
        ctl.hello(major, minor);
    }
    std::shared_ptr<LocalCamera> camera;
    std::shared_ptr<AVService> service;
    std::shared_ptr<state_log> log;
};

TEST(av_service_states, names) {
    const char* names[] = {"inactive", "unsupported", "ready", "opening", "switching", "running", "disposed"};
    for (int32_t i = 0; i < 7; i++)
        EXPECT_STREQ(AVService::stringForState(i), names[i]);
    EXPECT_EQ(AVService::stringForState(-1), nullptr);
    EXPECT_EQ(AVService::stringForState(7), nullptr);
}

TEST_F(av_service_test, starts_ready_silently_with_the_provider_name_and_source_info) {
    EXPECT_EQ(service->state(), AV_SERVICE_STATE_READY);
    EXPECT_TRUE(log->events.empty());
    EXPECT_GE(service->port(), 2000);
    EXPECT_EQ(service->sourceName(), provider->sourceName());
    service->setSourceInfo("1920x1080");
    EXPECT_EQ(service->sourceName(), provider->sourceName() + " (1920x1080)");
    EXPECT_FALSE(service->doNotQuitNow());
}

TEST_F(av_service_test, a_controller_without_the_required_capabilities_is_refused_with_4) {
    // 1.5 knows several frame aspect ratios but not the "r+" downscale.
    server_test::test_controller ctl;
    hello(ctl, 1, 5);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE), "res=4");
    EXPECT_EQ(service->state(), AV_SERVICE_STATE_READY);
    EXPECT_TRUE(service->controllerName().empty());
    EXPECT_TRUE(log->events.empty());
}

TEST_F(av_service_test, one_controller_at_a_time_and_its_name_replaces_its_address) {
    server_test::test_controller ctl;
    hello(ctl, 1, 9);
    ASSERT_TRUE(server_test::wait_main([&] { return service->state() == AV_SERVICE_STATE_OPENING; }));
    EXPECT_EQ(service->controllerName(), "127.0.0.1");
    EXPECT_EQ(log->events, std::vector<std::string>{"state opening"});

    // The owner follows NAME even before the first configuration is in place.
    ctl.send(PPCP_CMD_NAME, "hname=studio-desk");
    ASSERT_TRUE(server_test::wait_main([&] { return service->controllerName() == "studio-desk"; }));
    EXPECT_EQ(log->events.back(), "owner studio-desk");

    // The hook that a second controller's HELLO reaches: busy answers 3,
    // whatever that controller supports, and changes nothing.
    EXPECT_EQ(service->clientWillConnect(), AV_SERVICE_BYE_NOT_READY);
    EXPECT_EQ(service->state(), AV_SERVICE_STATE_OPENING);
    EXPECT_EQ(service->controllerName(), "studio-desk");

    // The controller's first switch: the first frame after it puts the
    // configuration in place, and the agent tells the service.
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_WELCOME).has_value());
    ctl.send(PPCP_CMD_SWITCH_REQ, "v=1;size=1280x720;vfr=30;a=0");
    ASSERT_TRUE(server_test::wait_main([&] {
        tdu_manual_clock_advance(clock.get(), capture_test::kPeriod30);
        return service->state() == AV_SERVICE_STATE_RUNNING;
    }));
    EXPECT_TRUE(ctl.wait_cmd(PPCP_CMD_SWITCH_ACK).has_value());
    // No logind on the test's bus: the service runs without an activity and
    // the log says so once.
    EXPECT_EQ(service->activity(), nullptr);
    EXPECT_TRUE(process_activity_unavailable_logged());

    ctl.send(PPCP_CMD_BYE, "res=1");
    ASSERT_TRUE(server_test::wait_main([&] { return service->state() == AV_SERVICE_STATE_READY; }));
    EXPECT_EQ(log->events, (std::vector<std::string>{"state opening", "owner studio-desk", "state running",
                                                     "state ready"}));
}

TEST_F(av_service_test, dispose_says_bye_1_to_the_controller_and_refuses_later_controllers_with_3) {
    server_test::test_controller ctl;
    hello(ctl, 1, 9);
    ASSERT_TRUE(server_test::wait_main([&] { return service->state() == AV_SERVICE_STATE_OPENING; }));
    service->dispose();
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE), "res=1");
    EXPECT_EQ(service->state(), AV_SERVICE_STATE_DISPOSED);
    EXPECT_EQ(log->events, std::vector<std::string>{"state opening"}); // disposal tells nobody

    server_test::test_controller late;
    hello(late, 1, 9);
    EXPECT_EQ(*late.wait_cmd(PPCP_CMD_BYE), "res=3");
    EXPECT_EQ(service->state(), AV_SERVICE_STATE_DISPOSED);
}

TEST_F(av_service_test, dispose_without_a_controller_leaves_the_service_disposed) {
    service->dispose();
    EXPECT_EQ(service->state(), AV_SERVICE_STATE_DISPOSED);
    EXPECT_TRUE(log->events.empty());
}

class av_service_DeathTest : public av_service_test {};

TEST_F(av_service_DeathTest, main_queue_entry_points_refuse_other_queues) {
    queue_owner_test::expect_main_queue_owned({
        {"AVService::dispose", [&] { service->dispose(); }},
        {"AVService::clientWillConnect", [&] { service->clientWillConnect(); }},
        {"AVService::clientHasName", [&] { service->clientHasName("studio"); }},
        {"AVService::doNotQuitNow", [&] { service->doNotQuitNow(); }},
    });
}

} // namespace
