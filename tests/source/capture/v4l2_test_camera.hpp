// Fake V4L2 cameras for the capture tests, and a sink for the frames a
// capture device delivers on its queue.
#pragma once

#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"
#include "source/capture/capture_device.hpp"
#include "v4l2_fake_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using fake_cameras = v4l2_fake_test;

struct capture_sink {
    struct frame {
        media_time pts;
        c3_ref<pixel_buffer> image;
        uint64_t received_ns; // monotonic clock
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<frame> frames;
    std::vector<std::pair<capture_control, bool>> adjusting;
    std::vector<int32_t> lost;
    c3_ref<dispatch_queue> queue = dispatch_queue_create("capture sink");

    // A device's stop leaves the frames it already posted to run on the
    // queue, and they write into this sink: it may not go before they ran.
    // Tests stop the device before the sink goes.
    ~capture_sink() { drain(); }

    capture_device_handlers handlers() {
        capture_device_handlers h;
        h.queue = queue.get();
        h.frame = [this](const capture_frame& f) {
            std::lock_guard<std::mutex> g(mutex);
            frames.push_back({f.pts, c3_ref<pixel_buffer>::retain(f.image), tdu_mach_absolute_time()});
            cv.notify_all();
        };
        h.adjusting = [this](capture_control what, bool on) {
            std::lock_guard<std::mutex> g(mutex);
            adjusting.emplace_back(what, on);
            cv.notify_all();
        };
        h.lost = [this](int32_t e) {
            std::lock_guard<std::mutex> g(mutex);
            lost.push_back(e);
            cv.notify_all();
        };
        return h;
    }
    // A deadline against hangs only; nothing here measures time.
    template <typename P> bool wait(P done) {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, std::chrono::seconds(20), done);
    }
    bool wait_frames(size_t n) {
        return wait([&] { return frames.size() >= n; });
    }
    // Lets every frame already posted to the queue run.
    void drain() {
        dispatch_sync(queue.get(), [] {});
    }
};
