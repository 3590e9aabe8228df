#include "app/app_delegate.hpp"

#include "app/service_list_window_controller.hpp"
#include "app_test_tools.hpp"
#include "support/server_test_util.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/xvfb_server.hpp"
#include "v4l2_fake_test.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(app_display_source_info, size_and_scale_suffix) {
    struct {
        double w, h;
        float scale;
        const char* text;
    } cases[] = {
        {1920, 1080, 1.0f, "1920x1080"},      {2880, 1800, 2.0f, "2880x1800 Retina"},
        {2880, 1800, 1.5f, "2880x1800 1.5x"}, {1919.9, 1080.7, 1.0f, "1919x1080"},
        {960, 1080, 0.0f, "960x1080 0x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app_display_source_info(c.w, c.h, c.scale), c.text) << c.text;
}

TEST(app_delegate, about_credits_and_registered_defaults) {
    // The platform's scaler is always there on Linux.
    EXPECT_EQ(AppDelegate::aboutCredits(),
              "Video scaling is available: streams are scaled to the size the controller asks for.");
    AppDelegate::register_app_defaults();
    auto& d = AppDelegate::registeredDefaults();
    EXPECT_EQ(d.size(), 3u);
    EXPECT_TRUE(d.at("avc-enabled") && d.at("diffserv-enabled") && d.at("audio-clock-drift-compensation"));
}

TEST(app_delegate, without_xdg_open_the_media_folder_command_only_says_so) {
    app_test::qt_app();
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // A search path where no xdg-open can be found.
    setenv("PATH", "/nonexistent", 1);
    tdu_log_capture_start();
    AppDelegate().showMediaLibrary();
    std::vector<std::string> lines = tdu_log_capture_lines();
    tdu_log_capture_take();
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot open the media folder"), std::string::npos) << lines[0];
}

TEST(app_delegate, no_x_server_means_no_display_sources) {
    dispatch_main_init();
    AppDelegate delegate(":4097"); // no server listens there
    EXPECT_TRUE(delegate.displayServices().empty());
}

TEST(app_delegate, at_most_four_displays_in_the_servers_order) {
    xvfb_server x("2500x1080x24");
    if (!x.available()) GTEST_SKIP() << x.why_not();
    // Five monitors side by side, 400 to 600 pixels wide, so that each
    // source's information tells which monitor it took.
    for (int i = 0, left = 0; i < 5; left += 400 + 50 * i, i++) {
        int w = 400 + 50 * i;
        std::string cmd = "xrandr --setmonitor M" + std::to_string(i) + " " + std::to_string(w) +
                          "/132x1080/286+" + std::to_string(left) + "+0 " + (i == 0 ? "screen" : "none");
        ASSERT_EQ(x.run(cmd), 0) << cmd;
    }
    if (!getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirevo-test-bus", 1);
    dispatch_main_init();
    auto delegate = std::make_unique<AppDelegate>(x.display().c_str());
    auto services = delegate->displayServices();
    ASSERT_EQ(services.size(), 4u);
    for (size_t i = 0; i < services.size(); i++) {
        EXPECT_EQ(services[i]->sourceName(),
                  "Display " + std::to_string(i + 1) + " (" + std::to_string(400 + 50 * i) + "x1080)");
        EXPECT_EQ(services[i]->state(), AV_SERVICE_STATE_READY);
        services[i]->dispose();
    }
    // Each has a server port of its own.
    EXPECT_NE(services[0]->port(), services[1]->port());
    services.clear();
    server_test::settle();
    // The servers' stops, which the services' ends start, finish before the
    // test does.
    delegate.reset();
    EXPECT_TRUE(server_test::settle_until_servers_stopped());
}

// Cameras become sources after the displays: the capture nodes only, in
// node order.
TEST_F(v4l2_fake_test, cameras_become_sources) {
    add("hd", 0);
    add("meta", 1); // a webcam's metadata node is no camera
    add("vga", 2);
    if (!getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirevo-test-bus", 1);
    dispatch_main_init();
    auto delegate = std::make_unique<AppDelegate>(":4097");
    auto services = delegate->captureDeviceServices();
    ASSERT_EQ(services.size(), 2u);
    const char* names[] = {"FHD Camera: FHD Camera", "VGA Camera"};
    for (size_t i = 0; i < services.size(); i++) {
        EXPECT_NE(services[i]->sourceName().find(names[i]), std::string::npos) << services[i]->sourceName();
        EXPECT_EQ(services[i]->state(), AV_SERVICE_STATE_READY);
        services[i]->dispose();
    }
    services.clear();
    server_test::settle();
    // The servers' stops, which the services' ends start, finish before the
    // test does.
    delegate.reset();
    EXPECT_TRUE(server_test::settle_until_servers_stopped());
}

} // namespace
