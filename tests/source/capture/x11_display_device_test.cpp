#include "source/capture/x11_display_device.hpp"

#include "support/tdu_manual_clock.hpp"
#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Grabs follow the device's clock: each step sets the manual clock and waits
// for the grabs that must have been made by then; the frames' times tell
// which grabs were made (P: the period, times from the start).
TEST(x11_display_device, grabs_keep_to_the_grid_and_skip_only_whole_missed_periods) {
    xvfb_server x("640x480x24");
    NEED_XVFB(x);
    tdu_manual_clock clock;
    const int64_t t0 = clock.now_ns(), p = NSEC_PER_SEC / 30;
    X11DisplayDevice dev(x.display().c_str(), first_monitor(x), &clock);
    ASSERT_EQ(dev.open(), 0);
    auto q = dispatch_queue_create("x11 test grid");
    sink s;
    ASSERT_EQ(dev.start(s.handlers(q.get())), 0);
    struct {
        int64_t at;    // the clock is set to t0 + at
        int64_t grabs; // grabs made by then
        const char* why;
    } steps[] = {
        {0, 1, "the first grab at the start"},
        {p / 2, 1, "nothing before the next slot"},
        {p + p / 2, 2, "half a period late: grabbed at once"},
        {2 * p, 3, "the next slot stays on the grid"},
        {4 * p + p / 2, 4, "more than a period late: one grab, the missed slots skipped"},
        {5 * p, 5, "and the grid keeps its phase"},
    };
    for (const auto& st : steps) {
        tdu_manual_clock_set(&clock, t0 + st.at);
        ASSERT_TRUE(s.wait_without_lock([&] { return dev.grab_count() >= st.grabs; })) << st.why;
    }
    ASSERT_TRUE(s.wait([&] { return s.pts_us.size() >= 5; }));
    dev.stop();
    dispatch_sync(q.get(), [] {});
    std::vector<int64_t> want;
    for (int64_t at : {int64_t{0}, p + p / 2, 2 * p, 4 * p + p / 2, 5 * p})
        want.push_back((t0 + at) / NSEC_PER_USEC);
    std::lock_guard<std::mutex> g(s.m);
    EXPECT_EQ(s.pts_us, want);
    EXPECT_EQ(dev.grab_count(), 5);
}

// While the frame queue is held, finished grabs wait for it, in order; beyond
// the bound the newest replace the oldest. Nothing is grabbed twice for a
// slot and no grab is thrown away before the bound is reached.
TEST(x11_display_device, a_busy_queue_gets_the_frames_that_wait_newest_kept) {
    xvfb_server x("640x480x24");
    NEED_XVFB(x);
    const int64_t p = NSEC_PER_SEC / 30;
    const int64_t max = X11_DISPLAY_FRAMES_WAITING_MAX;
    for (int64_t held : {int64_t{2}, max, max + 3}) {
        SCOPED_TRACE(held);
        tdu_manual_clock clock;
        const int64_t t0 = clock.now_ns();
        X11DisplayDevice dev(x.display().c_str(), first_monitor(x), &clock);
        ASSERT_EQ(dev.open(), 0);
        auto q = dispatch_queue_create("x11 test busy");
        sink s;
        ASSERT_EQ(dev.start(s.handlers(q.get())), 0);
        ASSERT_TRUE(s.wait([&] { return s.pts_us.size() == 1; }));
        // Hold the queue, then let the device grab `held` more frames.
        std::mutex m;
        std::condition_variable cv;
        bool holding = false, release = false;
        dispatch_async(q.get(), [&] {
            std::unique_lock<std::mutex> lk(m);
            holding = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return holding; });
        }
        for (int64_t i = 1; i <= held; i++) {
            tdu_manual_clock_set(&clock, t0 + i * p);
            ASSERT_TRUE(s.wait_without_lock([&] { return dev.grab_count() >= 1 + i; }));
        }
        dev.stop();
        {
            std::lock_guard<std::mutex> g(m);
            release = true;
        }
        cv.notify_all();
        dispatch_sync(q.get(), [] {});
        std::vector<int64_t> want{t0 / NSEC_PER_USEC};
        for (int64_t i = std::max<int64_t>(1, held - max + 1); i <= held; i++)
            want.push_back((t0 + i * p) / NSEC_PER_USEC);
        std::lock_guard<std::mutex> g(s.m);
        EXPECT_EQ(s.pts_us, want);
        EXPECT_EQ(dev.grab_count(), 1 + held);
    }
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
