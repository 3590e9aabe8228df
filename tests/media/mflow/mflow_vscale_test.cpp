/*
 * Drives the video scaler with solid red pictures and checks what arrives at a recording output.
 * Calls and frames go into the scaler, which passes them to the output either directly, when no
 * queue was given, or on a dispatch queue. The output writes each event into a shared, locked log
 * that it owns through its owner field. Tests with a queue must drain it with an empty
 * dispatch_sync before they read the log, because the calls return before the output has run.
 */
#include "media/mflow/mflow_vscale.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Outputs run on a dispatch queue while the test thread holds the log, so the callbacks append
// under m. The tests read without the lock, which is sound only once the queue is drained.
struct frame_log : c3_obj {
    std::mutex m;
    std::vector<std::string> events;
    std::vector<c3_ref<pixel_buffer>> frames;
};

// Valid only for an output from make_output, whose owner is a frame_log; the cast itself is
// unchecked.
frame_log* _log(mflow_vpushable* p) {
    return static_cast<frame_log*>(p->owner.get());
}

c3_ref<mflow_vpushable> make_output(frame_log* log) {
    auto p = mflow_vpushable_create();
    mflow_vpushable_set_owner(p.get(), log);
    auto add = [](mflow_vpushable* self, std::string e) {
        std::lock_guard<std::mutex> lock(_log(self)->m);
        _log(self)->events.push_back(std::move(e));
    };
    // The slots take plain function pointers, so their lambdas cannot capture. A static copy can
    // be named inside them without a capture.
    static decltype(add) s_add = add;
    p->begin = [](mflow_vpushable* self) { s_add(self, "begin"); };
    p->set_frame_info = [](mflow_vpushable* self, int, float, float) { s_add(self, "frame info"); };
    p->set_time_base = [](mflow_vpushable* self, int32_t v) {
        s_add(self, "time base " + std::to_string(v));
    };
    p->push_native_frame = [](mflow_vpushable* self, int64_t pts, pixel_buffer* pb) {
        {
            // The lock ends with this block because s_add takes the same non-recursive mutex;
            // holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(_log(self)->m);
            // Takes a reference of its own, so the pixels can be examined after the scaler has let
            // go of the buffer.
            _log(self)->frames.push_back(c3_ref<pixel_buffer>::retain(pb));
        }
        s_add(self, "frame " + std::to_string(pts) + " " + std::to_string(pb->width) + "x" +
                        std::to_string(pb->height));
    };
    p->end = [](mflow_vpushable* self) { s_add(self, "end"); };
    return p;
}

// A BGRA picture of one colour.
c3_ref<pixel_buffer> red(int w, int h) {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, w, h, &pb), 0);
    uint8_t* base = pixel_buffer_get_base_address(pb.get());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Rows are addressed by the buffer's own stride, which may exceed 4 * w bytes. The
            // order in memory is blue, green, red, alpha.
            uint8_t* px = base + y * pixel_buffer_get_bytes_per_row(pb.get()) + 4 * x;
            px[0] = 0, px[1] = 0, px[2] = 255, px[3] = 255;
        }
    return pb;
}

TEST(mflow_vscale, ScalesOrPassesFramesByTheParameters) {
    struct row {
        const char* name;
        mflow_venc_h264_params params;
        bool scaling;
        bool uniform; // flag bit 0 kept: Lanczos when scaling
        // The expected scale is the larger of the two axis ratios: 1920x1080 to 640x480 gives 1/3
        // across and 4/9 down, so 4/9. It is 0 when nothing is scaled.
        float scale;
    } rows[] = {
        {"uniform 1080p to 720p", {1920, 1080, 1280, 720, 1}, true, true, 2.0f / 3},
        {"uniform 1080p to 640x480: stretched", {1920, 1080, 640, 480, 1}, true, false, 4.0f / 9},
        {"stretch by default", {1920, 1080, 1280, 720, 0}, true, false, 2.0f / 3},
        {"output height 1200: unchanged", {1920, 1200, 1280, 1200, 1}, false, true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(mflow_vscale_is_available());
        auto scaler = mflow_vscale_create(&r.params);
        EXPECT_EQ(scaler->plan.scaling, r.scaling);
        // The scaler may clear the flag itself: 1/3 and 4/9 differ, so the 640x480 row asks for
        // uniform and ends up stretched, while 1280x720 has 2/3 on both axes and keeps it.
        EXPECT_EQ((scaler->flags & MFLOW_VENC_H264_FLAG_UNIFORM) != 0, r.uniform);
        EXPECT_FLOAT_EQ(scaler->plan.scale, r.scale);
        auto log = c3_ref<frame_log>::adopt(new frame_log());
        mflow_vscale_set_output(scaler.get(), make_output(log.get()).get(), nullptr);

        auto in = red(r.params.in_width, r.params.in_height);
        scaler->push_native_frame(scaler.get(), 4242, in.get());
        // With a null queue the output has already run when the push returns, so no draining is
        // needed here.
        ASSERT_EQ(log->frames.size(), 1u);
        pixel_buffer* out = log->frames[0].get();
        if (!r.scaling) {
            // An unscaled frame is the very same buffer, not a copy, so there are no converted
            // planes to look at.
            EXPECT_EQ(out, in.get());
            continue;
        }
        EXPECT_EQ(log->events, std::vector<std::string>{"frame 4242 " + std::to_string(r.params.width) + "x" +
                                                        std::to_string(r.params.height)});
        ASSERT_EQ(out->format, PIXEL_FORMAT_420V);
        // Pure red in video-range BT.709: Y 63, Cb 102, Cr 240.
        const uint8_t* y = out->planes[0].base + (out->height / 2) * out->planes[0].bytes_per_row;
        // The chroma plane has half the rows, so height / 4 is its middle row. Cb and Cr alternate
        // in it, and width / 2 is even for these sizes (640 and 320), which makes that byte a Cb
        // and the next one its Cr.
        const uint8_t* c = out->planes[1].base + (out->height / 4) * out->planes[1].bytes_per_row;
        EXPECT_NEAR(y[out->width / 2], 63, 2);
        EXPECT_NEAR(c[out->width / 2], 102, 2);
        EXPECT_NEAR(c[out->width / 2 + 1], 240, 2);
    }
}

// Begin, time base and end reach the output in order on its queue; the frame
// information does not.
TEST(mflow_vscale, StreamCallsAreForwardedInOrder) {
    mflow_venc_h264_params params{1920, 1080, 1280, 720, 1};
    auto scaler = mflow_vscale_create(&params);
    auto log = c3_ref<frame_log>::adopt(new frame_log());
    auto queue = dispatch_queue_create("vscale test output");
    mflow_vscale_set_output(scaler.get(), make_output(log.get()).get(), queue.get());
    auto in = red(1920, 1080);
    scaler->begin(scaler.get());
    scaler->set_frame_info(scaler.get(), 90, 1080, 1920);
    scaler->set_time_base(scaler.get(), 55);
    scaler->push_native_frame(scaler.get(), 1, in.get());
    scaler->end(scaler.get());
    // The queue is serial, so this empty block runs only after the calls queued above.
    dispatch_sync(queue.get(), [] {});
    EXPECT_EQ(log->events, (std::vector<std::string>{"begin", "time base 55", "frame 1 1280x720", "end"}));
    EXPECT_EQ(scaler->in_flight.load(), 0);
    // Queued work must have given back its references to the scaler, leaving the test's own as the
    // last.
    EXPECT_TRUE(c3_is_uniquely_referenced(scaler.get()));
}

// At most two frames wait for a busy output; the third is dropped with the
// warning.
TEST(mflow_vscale, ThirdFrameForABusyOutputIsDropped) {
    mflow_venc_h264_params params{640, 480, 320, 240, 0};
    auto scaler = mflow_vscale_create(&params);
    auto log = c3_ref<frame_log>::adopt(new frame_log());
    auto queue = dispatch_queue_create("vscale busy output");
    mflow_vscale_set_output(scaler.get(), make_output(log.get()).get(), queue.get());
    std::atomic<bool> release{false};
    // Occupies the serial queue until release is set. The block refers to a local variable, so the
    // test must not leave before the block has finished.
    dispatch_async(queue.get(), [&release] {
        while (!release.load())
            std::this_thread::yield();
    });
    auto in = red(640, 480);
    tdu_log_capture_start();
    for (int i = 1; i <= 3; i++)
        scaler->push_native_frame(scaler.get(), i, in.get());
    std::string printed = tdu_log_capture_take();
    EXPECT_EQ(printed, "mflow_vscale: WARNING: destination busy, output frame discarded\n");
    EXPECT_EQ(scaler->in_flight.load(), 2);
    // Must come before the dispatch_sync, which would otherwise wait forever behind the spinning
    // block.
    release = true;
    dispatch_sync(queue.get(), [] {});
    EXPECT_EQ(log->events, (std::vector<std::string>{"frame 1 320x240", "frame 2 320x240"}));
    EXPECT_EQ(scaler->in_flight.load(), 0);
}

TEST(mflow_vscaleDeathTest, RawFramesAreFatal) {
    // The threadsafe style starts the test program afresh for the dying statement instead of
    // continuing from a bare fork, which matters in a process that may already have dispatch
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mflow_venc_h264_params params{640, 480, 320, 240, 0};
    EXPECT_DEATH(
        {
            auto scaler = mflow_vscale_create(&params);
            scaler->push_raw_frame(scaler.get(), 0, 1, 640, nullptr, nullptr, nullptr);
        },
        "mflow_vscale: unsupported use of raw frame buffers");
}

} // namespace
