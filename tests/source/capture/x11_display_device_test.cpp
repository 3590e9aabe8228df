#include "source/capture/x11_display_device.hpp"

#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

#define NEED_XVFB(x)                                                                                         \
    if (!(x).available()) GTEST_SKIP() << "no private X server: " << (x).why_not()

// Collects what a device delivers, and lets a test wait for it.
struct sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int64_t> pts_us;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    int lost_calls = 0;
    int32_t lost_error = 0;

    capture_device_handlers handlers(dispatch_queue* q) {
        capture_device_handlers h;
        h.queue = q;
        h.frame = [this](const capture_frame& f) {
            std::lock_guard<std::mutex> g(m);
            pts_us.push_back(f.pts.value * 1000000 / f.pts.timescale);
            sizes.emplace_back(pixel_buffer_get_width(f.image), pixel_buffer_get_height(f.image));
            cv.notify_all();
        };
        h.lost = [this](int32_t err) {
            std::lock_guard<std::mutex> g(m);
            lost_calls++;
            lost_error = err;
            cv.notify_all();
        };
        return h;
    }
    template <typename P> bool wait(P pred) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), pred);
    }
    // For a condition that no handler signals. A deadline against hangs
    // only; nothing here measures time.
    template <typename P> static bool wait_without_lock(P pred) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

x11_monitor first_monitor(const xvfb_server& x) {
    std::vector<x11_monitor> ms;
    EXPECT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    return ms.empty() ? x11_monitor{} : ms[0];
}

TEST(x11_display_device, describes_the_monitor_and_its_one_format) {
    xvfb_server x("1280x720x24");
    NEED_XVFB(x);
    X11DisplayDevice dev(x.display().c_str(), first_monitor(x));
    auto fs = dev.formats();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].pixel_format, PIXEL_FORMAT_BGRA);
    EXPECT_EQ(fs[0].width, 1280);
    EXPECT_EQ(fs[0].height, 720);
    EXPECT_EQ(media_time_compare(dev.active_min_frame_duration(), media_time_make(1, 30)), 0);
    // Faster than 30 per second is refused; slower is taken.
    EXPECT_EQ(dev.set_active_frame_durations(media_time_make(1, 60), media_time_make(1, 60)),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(dev.set_active_frame_durations(media_time_make(1, 15), media_time_make(1, 15)), 0);
    EXPECT_FALSE(dev.is_mode_supported(capture_control::focus, CAPTURE_MODE_CONTINUOUS));
    EXPECT_EQ(dev.set_mode(capture_control::torch, CAPTURE_TORCH_ON), TDU_ERR_NOT_SUPPORTED);

    // Scale factors give even sizes.
    struct {
        double f;
        int32_t w, h;
    } cases[] = {{1.0, 1280, 720}, {0.5, 640, 360}, {1 / 1.5, 852, 480}, {0.001, 2, 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(dev.set_scale_factor(c.f), 0);
        int32_t w, h;
        dev.output_size(&w, &h);
        EXPECT_EQ(w, c.w) << c.f;
        EXPECT_EQ(h, c.h) << c.f;
    }
    EXPECT_EQ(dev.set_scale_factor(0), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(dev.set_scale_factor(1.5), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST(x11_display_device, frames_arrive_in_order_at_the_scaled_size_and_stop_stops_them) {
    xvfb_server x("1280x720x24");
    NEED_XVFB(x);
    X11DisplayDevice dev(x.display().c_str(), first_monitor(x));
    ASSERT_EQ(dev.open(), 0);
    ASSERT_EQ(dev.set_scale_factor(0.5), 0);
    auto q = dispatch_queue_create("x11 test frames");
    sink s;
    ASSERT_EQ(dev.start(s.handlers(q.get())), 0);
    EXPECT_EQ(dev.start(s.handlers(q.get())), TDU_ERR_ILLEGAL_STATE);
    EXPECT_TRUE(dev.is_running());
    ASSERT_TRUE(s.wait([&] { return s.pts_us.size() >= 10; }));
    dev.stop();
    EXPECT_FALSE(dev.is_running());
    dispatch_sync(q.get(), [] {});
    size_t n;
    {
        std::lock_guard<std::mutex> g(s.m);
        n = s.pts_us.size();
        for (size_t i = 1; i < n; i++)
            EXPECT_GT(s.pts_us[i], s.pts_us[i - 1]);
        for (auto sz : s.sizes)
            EXPECT_EQ(sz, std::make_pair(640, 360));
        EXPECT_EQ(s.lost_calls, 0);
    }
    // Nothing more after stop: the capture thread has ended, so no grab
    // follows and nothing is posted any more.
    int64_t grabs = dev.grab_count();
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(dev.grab_count(), grabs);
    std::lock_guard<std::mutex> g(s.m);
    EXPECT_EQ(s.pts_us.size(), n);
}

TEST(x11_display_device, a_busy_queue_skips_frames_instead_of_queueing_them) {
    xvfb_server x("640x480x24");
    NEED_XVFB(x);
    X11DisplayDevice dev(x.display().c_str(), first_monitor(x));
    ASSERT_EQ(dev.open(), 0);
    auto q = dispatch_queue_create("x11 test busy");
    sink s;
    // Hold the queue for a while: the device keeps grabbing meanwhile.
    std::atomic<bool> release{false};
    dispatch_async(q.get(), [&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_EQ(dev.start(s.handlers(q.get())), 0);
    ASSERT_TRUE(s.wait_without_lock([&] { return dev.grab_count() >= 12; }));
    dev.stop();
    release = true;
    dispatch_sync(q.get(), [] {});
    std::lock_guard<std::mutex> g(s.m);
    EXPECT_EQ(s.pts_us.size(), 1u); // only the one that was waiting
}

TEST(x11_display_device, a_server_that_goes_away_is_reported_once_as_lost) {
    auto x = std::make_unique<xvfb_server>("640x480x24");
    NEED_XVFB(*x);
    X11DisplayDevice dev(x->display().c_str(), first_monitor(*x));
    ASSERT_EQ(dev.open(), 0);
    ASSERT_EQ(dev.suspend_screensaver(true), 0);
    auto q = dispatch_queue_create("x11 test lost");
    sink s;
    ASSERT_EQ(dev.start(s.handlers(q.get())), 0);
    ASSERT_TRUE(s.wait([&] { return !s.pts_us.empty(); }));
    x->stop();
    ASSERT_TRUE(s.wait([&] { return s.lost_calls > 0; }));
    EXPECT_EQ(s.lost_error, TDU_ERR_NO_CONNECTION);
    EXPECT_FALSE(dev.is_running());
    dev.stop();                    // allowed after a loss
    dispatch_sync(q.get(), [] {}); // frames posted before the loss still run, into s
    std::lock_guard<std::mutex> g(s.m);
    EXPECT_EQ(s.lost_calls, 1);
}

} // namespace
