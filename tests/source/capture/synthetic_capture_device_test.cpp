/*
 * Checks a capture device that makes its own frames at the pace of a clock the test can move by
 * hand. The tests create it from a configuration, start it with handlers that write into a shared
 * record, advance the clock and compare what arrived. Frames come through a dispatch queue, so a
 * test either waits for the expected count or flushes the queue before it concludes that nothing
 * more came. The last test needs neither clock nor frames: it checks which settings are accepted
 * and that only those are recorded.
 */
#include "support/synthetic_capture_device.hpp"

#include "foundation/tdu_err.hpp"
#include "support/capture_test_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

using namespace capture_test;

namespace {

// Filled by the handlers and read by the test. The mutex guards the times and images; the loss
// count is atomic so that it can be read without the mutex.
struct received {
    std::mutex m;
    std::vector<media_time> pts;
    std::vector<c3_ref<pixel_buffer>> images;
    std::atomic<int> lost{0};
    int32_t lost_error = 0;
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return pts.size();
    }
};

// The handlers hold plain pointers to the record and the queue, so both have to outlive the run.
capture_device_handlers _handlers(received* r, dispatch_queue* q) {
    capture_device_handlers h;
    h.queue = q;
    h.frame = [r](const capture_frame& f) {
        std::lock_guard<std::mutex> g(r->m);
        r->pts.push_back(f.pts);
        // The record takes its own reference, which keeps the image valid for comparison after the
        // handler has returned.
        r->images.push_back(c3_ref<pixel_buffer>::retain(f.image));
    };
    h.lost = [r](int32_t error) {
        // The error is stored before the count goes up, so a reader that sees the new count also
        // sees its error.
        r->lost_error = error;
        r->lost++;
    };
    return h;
}

// The top-left block where the frame number is drawn, as bytes of luma (or
// of blue for BGRA).
std::vector<uint8_t> _counter_area(pixel_buffer* pb) {
    // The block scales with the picture. At a height of 480 a cell is 8 pixels, so rows 8 to 47
    // and columns 8 to 71 are read, 40 x 64 = 2560 bytes.
    std::vector<uint8_t> v;
    int32_t cell = pb->height / 60;
    bool packed = pb->format == PIXEL_FORMAT_BGRA;
    uint8_t* base =
        packed ? pixel_buffer_get_base_address(pb) : pixel_buffer_get_base_address_of_plane(pb, 0);
    size_t bpr = packed ? pixel_buffer_get_bytes_per_row(pb) : pixel_buffer_get_bytes_per_row_of_plane(pb, 0);
    for (int32_t y = cell; y < 6 * cell; y++)
        for (int32_t x = cell; x < 9 * cell; x++)
            v.push_back(base[static_cast<size_t>(y) * bpr + static_cast<size_t>(x) * (packed ? 4 : 1)]);
    return v;
}

TEST(synthetic_capture_device, FramesFollowTheClockWithTheCounterBurntIn) {
    dispatch_main_init();
    struct row {
        const char* name;
        int32_t format;
        uint32_t pixel_format;
        int32_t w, h;
    } rows[] = {{"NV12", 1, PIXEL_FORMAT_420V, 640, 480}, {"BGRA", 4, PIXEL_FORMAT_BGRA, 640, 480}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Starting at 5 seconds instead of 0 shows that the frame times are taken from the clock
        // and not counted from the start.
        tdu_manual_clock clock(5 * NSEC_PER_SEC);
        synthetic_capture_device_config cfg;
        cfg.clock = &clock;
        auto dev = synthetic_capture_device::create(cfg);
        ASSERT_EQ(dev->open(), 0);
        ASSERT_EQ(dev->set_active_format(r.format), 0);
        received got;
        auto q = dispatch_queue_create("test frames");
        ASSERT_EQ(dev->start(_handlers(&got, q.get())), 0);
        // A second start is refused and must not disturb the run, which still has to deliver its
        // three frames below.
        EXPECT_EQ(dev->start(_handlers(&got, q.get())), TDU_ERR_ILLEGAL_STATE);
        for (int i = 1; i <= 3; i++) {
            // One period at a time, each followed by a wait for its frame, so the count has to
            // match the periods passed exactly.
            tdu_manual_clock_advance(&clock, kPeriod30);
            ASSERT_TRUE(run_until([&] { return got.count() == static_cast<size_t>(i); }));
        }
        dev->stop();
        // Time for three more frames passes after the stop. The empty block then runs behind
        // whatever was queued, so a late frame would show up in the count.
        tdu_manual_clock_advance(&clock, kPeriod30 * 3);
        dispatch_sync(q.get(), [] {});
        ASSERT_EQ(got.count(), 3u);
        for (int i = 0; i < 3; i++) {
            // The first frame comes one period after the start, so frame i is stamped 5 seconds
            // plus i + 1 periods.
            EXPECT_EQ(media_time_compare(got.pts[i], media_time_make(5 * NSEC_PER_SEC + (i + 1) * kPeriod30,
                                                                     static_cast<int32_t>(NSEC_PER_SEC))),
                      0);
            EXPECT_EQ(got.images[i]->format, r.pixel_format);
            EXPECT_EQ(got.images[i]->width, r.w);
        }
        // Frames 0 and 1 differ where their numbers are drawn.
        EXPECT_NE(_counter_area(got.images[0].get()), _counter_area(got.images[1].get()));
    }
}

TEST(synthetic_capture_device, VanishingEndsFramesOnceAndLaterStartsFail) {
    dispatch_main_init();
    tdu_manual_clock clock;
    synthetic_capture_device_config cfg;
    cfg.clock = &clock;
    auto dev = synthetic_capture_device::create(cfg);
    received got;
    auto q = dispatch_queue_create("test frames");
    ASSERT_EQ(dev->start(_handlers(&got, q.get())), 0);
    int32_t gone = tdu_err_from_sys(ENODEV);
    dev->vanish(gone);
    // The second call must not report again. The checks below do not wait, so the one report has
    // to be made before vanish returns.
    dev->vanish(gone);
    EXPECT_EQ(got.lost.load(), 1);
    EXPECT_EQ(got.lost_error, gone);
    EXPECT_FALSE(dev->is_running());
    tdu_manual_clock_advance(&clock, kPeriod30 * 2);
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(got.count(), 0u);
    dev->stop();
    // The stop does not clear the loss: start, open and locking all keep answering with the error
    // that was given to vanish.
    EXPECT_EQ(dev->start(_handlers(&got, q.get())), gone);
    EXPECT_EQ(dev->open(), gone);
    EXPECT_EQ(dev->lock_for_configuration(), gone);
}

TEST(synthetic_capture_device, ConfigurationIsCheckedAgainstTheFormat) {
    auto dev = synthetic_capture_device::create({});
    // Durations are the inverse of rates, so the minimum is the fastest: 1/30 to 1/10 second means
    // 10 to 30 frames per second, and 1/60 is too fast for the active format.
    struct row {
        const char* name;
        media_time min_d, max_d;
        int32_t result;
    } rows[] = {
        {"within", media_time_make(1, 30), media_time_make(1, 10), 0},
        {"faster than the format", media_time_make(1, 60), media_time_make(1, 60), TDU_ERR_ILLEGAL_ARGUMENT},
        {"min above max", media_time_make(1, 10), media_time_make(1, 30), TDU_ERR_ILLEGAL_ARGUMENT},
        {"invalid", media_time_invalid, media_time_make(1, 30), TDU_ERR_ILLEGAL_ARGUMENT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(dev->set_active_frame_durations(r.min_d, r.max_d), r.result);
    }
    EXPECT_EQ(dev->set_active_format(99), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(dev->set_mode(capture_control::focus, CAPTURE_MODE_AUTO_ONCE), TDU_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dev->set_point_of_interest(capture_poi::focus, {0.5f, 0.5f}), TDU_ERR_NOT_SUPPORTED);
    // Only the accepted row left a trace; none of the refused calls may be recorded as a change.
    EXPECT_EQ(dev->take_changes(), (std::vector<std::string>{"durations=1/30,1/10"}));
}

} // namespace
