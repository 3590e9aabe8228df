// Tools of the application tests: source services over synthetic cameras,
// and the Qt application the window tests draw with (offscreen).
#pragma once

#include "foundation/dispatch.hpp"
#include "source/camera/local_camera.hpp"
#include "source/service/av_service.hpp"
#include "support/capture_test_tools.hpp"

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace app_test {

// A resource observer that never measures.
struct quiet_observer : VXResourceObserver {};

// The Qt application of the process, offscreen; the dispatch main queue
// stays the built-in loop, run by the tests, and the calling thread (Qt's)
// is its main thread, where the window and the services check they run.
inline void qt_app() {
    dispatch_main_init();
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

// A service over a synthetic camera on a manual clock.
struct test_source {
    std::unique_ptr<tdu_manual_clock> clock = std::make_unique<tdu_manual_clock>();
    std::shared_ptr<synthetic_capture_device> device;
    std::shared_ptr<capture_test::test_provider> provider;
    std::shared_ptr<LocalCamera> camera;
    std::shared_ptr<AVService> service;

    explicit test_source(int32_t port) {
        // The machine's own bus is never used.
        if (!getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirevo-test-bus", 1);
        dispatch_main_init();
        synthetic_capture_device_config cfg;
        cfg.clock = clock.get();
        device = synthetic_capture_device::create(cfg);
        provider = capture_test::test_provider::create(device, clock.get(), 0);
        camera = LocalCamera::initWithAVProvider(provider, std::make_shared<quiet_observer>());
        service = AVService::initWithLocalCamera(camera, port);
    }
    ~test_source() {
        service->dispose();
        service.reset();
        camera.reset();
        provider->stopCapture();
        provider.reset();
    }
};

} // namespace app_test
