// Cameras as capture devices, over the fake V4L2 device.
#include "source/capture/v4l2_capture_device.hpp"

#include "platform/pixel_buffer_pool.hpp"
#include "support/dispatch_wait.hpp"

#include "v4l2_test_camera.hpp"

#include <linux/videodev2.h>

#include <atomic>
#include <cmath>

#include <unistd.h>

namespace {

// Finds the listed device of a node by its whole path, so number 1 does not match /dev/video10.
// Gives null when the node is not listed. The cast relies on this listing holding only V4L2
// devices.
std::shared_ptr<v4l2_capture_device> device_of(int number) {
    for (auto& d : v4l2_capture_device_devices()) {
        auto v = std::static_pointer_cast<v4l2_capture_device>(d);
        if (v->path() == "/dev/video" + std::to_string(number)) return v;
    }
    return nullptr;
}

// A frame duration is in seconds per frame, so the rate is its inverse: 1/30 second gives 30.
double fps(media_time d) {
    return 1.0 / media_time_get_seconds(d);
}

TEST_F(fake_cameras, DevicesAreTheCaptureNodesWithNamesAndIds) {
    // Four nodes are added but three devices are expected: the "meta" node must not be listed, and
    // the others keep their order.
    add("yuyv", 0);
    add("hd", 1);
    add("meta", 2);
    add("vga", 4);
    auto devices = v4l2_capture_device_devices();
    struct row {
        const char* name;
        const char* id;
    } want[] = {
        {"HD Webcam: HD Webcam", "usb-0000:00:14.0-1"},
        {"FHD Camera: FHD Camera", "usb-0000:00:14.0-2"},
        {"VGA Camera", "usb-0000:00:1d.0-1.3"},
    };
    // The loop below indexes the expected rows by device, so a different count has to end the test
    // here.
    ASSERT_EQ(devices.size(), std::size(want));
    for (size_t i = 0; i < devices.size(); i++) {
        EXPECT_EQ(devices[i]->localized_name(), want[i].name);
        EXPECT_EQ(devices[i]->unique_id(), want[i].id);
        EXPECT_TRUE(devices[i]->formats().empty()); // not opened yet
    }
}

// Formats of one size come together, slowest first, compressed before
// uncompressed at equal rates; every listed interval is a fixed-rate range.
TEST_F(fake_cameras, FormatsPerSizeBestLast) {
    auto dev = device_of(add("hd"));
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->open(), 0);
    // Opening an open device succeeds and does no harm.
    EXPECT_EQ(dev->open(), 0);
    // The order lets a caller take the last format of a size as its best. 1920x1080 goes from 5 to
    // 30 frames per second; 640x480 reaches 30 in both formats, so there the uncompressed one
    // comes last.
    struct row {
        int32_t w, h;
        uint32_t pixel_format;
        size_t ranges;
        double fastest;
    } want[] = {
        {1920, 1080, PIXEL_FORMAT_420V, 1, 5}, {1920, 1080, PIXEL_FORMAT_420F, 6, 30},
        {1280, 720, PIXEL_FORMAT_420V, 2, 10}, {1280, 720, PIXEL_FORMAT_420F, 6, 30},
        {1024, 576, PIXEL_FORMAT_420F, 6, 30}, {800, 600, PIXEL_FORMAT_420F, 6, 30},
        {640, 480, PIXEL_FORMAT_420F, 6, 30},  {640, 480, PIXEL_FORMAT_420V, 6, 30},
        {640, 360, PIXEL_FORMAT_420F, 6, 30},  {640, 360, PIXEL_FORMAT_420V, 6, 30},
        {320, 240, PIXEL_FORMAT_420F, 6, 30},  {320, 240, PIXEL_FORMAT_420V, 6, 30},
    };
    auto formats = dev->formats();
    ASSERT_EQ(formats.size(), std::size(want));
    for (size_t i = 0; i < formats.size(); i++) {
        SCOPED_TRACE(i);
        const auto& f = formats[i];
        EXPECT_EQ(f.width, want[i].w);
        EXPECT_EQ(f.height, want[i].h);
        EXPECT_EQ(f.pixel_format, want[i].pixel_format);
        EXPECT_EQ(f.pixel_aspect, (pixel_aspect_ratio{1, 1}));
        ASSERT_EQ(f.frame_rate_ranges.size(), want[i].ranges);
        // The first range is the fastest, which other code can use as the format's top rate.
        EXPECT_DOUBLE_EQ(fps(f.frame_rate_ranges[0].min_frame_duration), want[i].fastest);
        for (const auto& r : f.frame_rate_ranges)
            EXPECT_EQ(media_time_compare(r.min_frame_duration, r.max_frame_duration), 0);
    }
}

TEST_F(fake_cameras, ActiveFormatAndFrameDurationsReachTheNode) {
    int n = add("hd");
    auto dev = device_of(n);
    ASSERT_EQ(dev->open(), 0);
    auto formats = dev->formats();
    struct row {
        int32_t w, h;
        uint32_t pixel_format;
        media_time min, max;
        int32_t status;
        uint32_t v4l2_format, den; // what the node then holds (interval 1/den)
    } rows[] = {
        {1280, 720, PIXEL_FORMAT_420F, media_time_make(1, 30), media_time_make(1, 30), 0, V4L2_PIX_FMT_MJPEG,
         30},
        {1280, 720, PIXEL_FORMAT_420F, media_time_make(1, 15), media_time_make(1, 15), 0, V4L2_PIX_FMT_MJPEG,
         15},
        {640, 480, PIXEL_FORMAT_420V, media_time_make(1, 20), media_time_make(1, 20), 0, V4L2_PIX_FMT_YUYV,
         20},
        // Discrete rates: a 25-30 range lies within no single range.
        {640, 480, PIXEL_FORMAT_420V, media_time_make(1, 30), media_time_make(1, 25),
         TDU_ERR_ILLEGAL_ARGUMENT, V4L2_PIX_FMT_YUYV, 30},
        {1920, 1080, PIXEL_FORMAT_420V, media_time_make(1, 30), media_time_make(1, 30),
         TDU_ERR_ILLEGAL_ARGUMENT, V4L2_PIX_FMT_YUYV, 5},
    };
    // All rows use the same open device. Each one sets its format first, so a refused duration in
    // one row does not carry over into the next.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        // Stays at -1 when no format matches, and the check after the loop then ends the test
        // before the index is used.
        int32_t index = -1;
        for (size_t i = 0; i < formats.size(); i++)
            if (formats[i].width == r.w && formats[i].height == r.h &&
                formats[i].pixel_format == r.pixel_format)
                index = static_cast<int32_t>(i);
        ASSERT_GE(index, 0);
        ASSERT_EQ(dev->set_active_format(index), 0);
        EXPECT_EQ(dev->active_format_index(), index);
        // A new format starts at its fastest rate.
        EXPECT_EQ(media_time_compare(dev->active_min_frame_duration(),
                                     formats[index].frame_rate_ranges[0].min_frame_duration),
                  0);
        // A refused range must change nothing. The node then still holds the fastest rate set
        // along with the format: 30 for 640x480 and 5 for uncompressed 1920x1080.
        EXPECT_EQ(dev->set_active_frame_durations(r.min, r.max), r.status);
        // The state is read from the fake node and not from the device object, so it shows what
        // really reached the driver.
        v4l2_fake_state st;
        ASSERT_TRUE(v4l2_fake_get_state(n, &st));
        EXPECT_EQ(st.pixelformat, r.v4l2_format);
        EXPECT_EQ(st.width, static_cast<uint32_t>(r.w));
        EXPECT_EQ(st.interval_numerator, 1u);
        EXPECT_EQ(st.interval_denominator, r.den);
    }
    // The number of formats is the first index past the end.
    EXPECT_EQ(dev->set_active_format(static_cast<int32_t>(formats.size())), TDU_ERR_ILLEGAL_ARGUMENT);
}

// Frames arrive on the handlers' queue, in order, stamped on the monotonic
// clock, in the active format; nothing arrives after stop.
TEST_F(fake_cameras, StartDeliversFramesOnTheQueueAndStopEndsThem) {
    int n = add("hd");
    auto dev = device_of(n);
    ASSERT_EQ(dev->open(), 0);
    auto formats = dev->formats();
    for (int32_t index : {3, 7}) { // MJPEG 1280x720, YUYV 640x480
        SCOPED_TRACE(index);
        ASSERT_EQ(dev->set_active_format(index), 0);
        // A new sink for each run, so the frames examined below all belong to the format just set.
        capture_sink sink;
        ASSERT_EQ(dev->start(sink.handlers()), 0);
        EXPECT_TRUE(dev->is_running());
        // A start during a run is refused, and the run goes on: the four frames are waited for
        // after it.
        EXPECT_EQ(dev->start(sink.handlers()), TDU_ERR_ILLEGAL_STATE);
        ASSERT_TRUE(sink.wait_frames(4));
        dev->stop();
        EXPECT_FALSE(dev->is_running());
        // Frames handed over before the stop may still be in the queue. Draining it makes the list
        // final before it is compared with the node's own count.
        sink.drain();
        std::lock_guard<std::mutex> g(sink.mutex);
        size_t seen = sink.frames.size();
        media_time prev = media_time_invalid;
        for (size_t i = 0; i < seen; i++) {
            const auto& f = sink.frames[i];
            EXPECT_EQ(pixel_buffer_get_pixel_format_type(f.image.get()), formats[index].pixel_format);
            EXPECT_EQ(pixel_buffer_get_width(f.image.get()), formats[index].width);
            EXPECT_EQ(pixel_buffer_get_height(f.image.get()), formats[index].height);
            // The numbers drawn in the pictures must be the last ones the node delivered, without
            // a gap. If the node has delivered 9 frames in total and 5 were seen, frame i carries
            // number 4 + i, so the last one is 8. A lost, repeated or swapped frame would break
            // this.
            EXPECT_EQ(v4l2_fake_read_counter(pixel_buffer_get_base_address_of_plane(f.image.get(), 0),
                                             pixel_buffer_get_bytes_per_row_of_plane(f.image.get(), 0),
                                             formats[index].width, formats[index].height),
                      v4l2_fake_frames_delivered(n) - seen + i);
            // On the monotonic clock itself, before it was received.
            double t = media_time_get_seconds(f.pts);
            // The time stamp may not lie after the moment of receipt, nor 60 seconds or more
            // before it. The wide margin allows for a slow machine but still tells a stamp from an
            // unrelated clock.
            EXPECT_LE(t, f.received_ns / 1e9);
            EXPECT_GT(t, f.received_ns / 1e9 - 60);
            // The first frame has no predecessor, and the invalid time that prev starts with is
            // not to be compared.
            if (i) {
                EXPECT_LT(media_time_compare(prev, f.pts), 0);
            }
            prev = f.pts;
        }
        // An ordinary stop is not a loss and must not be reported as one.
        EXPECT_TRUE(sink.lost.empty());
    }
    dev->stop(); // stopping a stopped device does nothing
}

TEST_F(fake_cameras, ControlsModesAndTorch) {
    using C = capture_control;
    constexpr int32_t L = CAPTURE_MODE_LOCKED, O = CAPTURE_MODE_AUTO_ONCE, K = CAPTURE_MODE_CONTINUOUS;
    // The models differ on purpose: "hd" can focus continuously but not in a single pass, "torch"
    // the other way round, and "vga" has no continuous exposure or white balance.
    struct row {
        const char* model;
        C what;
        int32_t mode;
        bool supported;
    } rows[] = {
        {"hd", C::focus, K, true},
        {"hd", C::focus, L, true},
        {"hd", C::focus, O, false},
        {"hd", C::exposure, K, true},
        {"hd", C::exposure, O, false},
        {"hd", C::white_balance, L, true},
        {"hd", C::torch, CAPTURE_TORCH_ON, false},
        {"vga", C::exposure, K, false},
        {"vga", C::white_balance, K, false},
        {"torch", C::focus, O, true},
        {"torch", C::focus, K, false},
        {"torch", C::white_balance, O, true},
        {"torch", C::torch, CAPTURE_TORCH_ON, true},
        {"torch", C::torch, CAPTURE_TORCH_OFF, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + std::to_string(int(r.what)) + " " + std::to_string(r.mode));
        // The cameras of earlier rows are removed, so each row works on a newly added camera with
        // no settings left over.
        v4l2_fake_remove_all();
        auto dev = device_of(add(r.model));
        ASSERT_EQ(dev->open(), 0);
        EXPECT_EQ(dev->is_mode_supported(r.what, r.mode), r.supported);
        // The mode is also set when it is not supported, to check that the query and the setter
        // agree.
        int32_t st = dev->set_mode(r.what, r.mode);
        EXPECT_EQ(st, r.supported ? 0 : TDU_ERR_NOT_SUPPORTED);
        // A one-shot pass ends by itself, so the mode read back afterwards is not fixed. Only
        // lasting modes are compared.
        if (r.supported && r.mode != O) {
            EXPECT_EQ(dev->mode(r.what), r.mode);
        }
        EXPECT_EQ(dev->has_torch(), std::string(r.model) == "torch");
        // Points of interest are refused on every model used here, whatever its other controls can
        // do.
        EXPECT_FALSE(dev->is_point_of_interest_supported(capture_poi::focus));
        EXPECT_EQ(dev->set_point_of_interest(capture_poi::exposure, {0.2f, 0.2f}), TDU_ERR_NOT_SUPPORTED);
    }
}

// A one-shot focus pass reports its start and its end through adjusting.
TEST_F(fake_cameras, FocusPassReportsAdjusting) {
    auto dev = device_of(add("torch"));
    ASSERT_EQ(dev->open(), 0);
    capture_sink sink;
    ASSERT_EQ(dev->start(sink.handlers()), 0);
    // A first frame proves that capture is really under way before the focus pass begins.
    ASSERT_TRUE(sink.wait_frames(1));
    ASSERT_EQ(dev->set_mode(capture_control::focus, CAPTURE_MODE_AUTO_ONCE), 0);
    // Waits for both reports before stopping, since a stop in the middle of the pass could cut off
    // the second. The exact count is checked afterwards, so an extra report is noticed too.
    ASSERT_TRUE(sink.wait([&] { return sink.adjusting.size() >= 2; }));
    dev->stop();
    std::lock_guard<std::mutex> g(sink.mutex);
    ASSERT_EQ(sink.adjusting.size(), 2u);
    EXPECT_EQ(sink.adjusting[0], std::make_pair(capture_control::focus, true));
    EXPECT_EQ(sink.adjusting[1], std::make_pair(capture_control::focus, false));
}

// A stop while the adjusting handler asks the device for its mode: the stop
// waits for the handler, which must not wait for the stop in turn.
TEST_F(fake_cameras, StopWhileTheAdjustingHandlerUsesTheDevice) {
    auto dev = device_of(add("torch"));
    ASSERT_EQ(dev->open(), 0);
    capture_sink sink;
    auto h = sink.handlers();
    // Both flags are set in the handler and read by the test's thread, hence atomic.
    std::atomic<bool> entered{false}, answered{false};
    v4l2_capture_device* d = dev.get();
    h.adjusting = [&, d](capture_control, bool adjusting) {
        // Only the first report that a pass has begun goes on. The end of the pass and any later
        // report return at once, so the loop below is entered a single time.
        if (!adjusting || entered.exchange(true)) return;
        while (d->is_running()) // until the stop below has begun
            tdu_thread_yield();
        // This is the call under test. If it needed something that the stop holds while waiting
        // for this handler, neither would ever finish.
        d->mode(capture_control::focus);
        answered = true;
    };
    ASSERT_EQ(dev->start(h), 0);
    ASSERT_TRUE(sink.wait_frames(1));
    ASSERT_EQ(dev->set_mode(capture_control::focus, CAPTURE_MODE_AUTO_ONCE), 0);
    // The stop must not begin before the handler is inside, or the two would not overlap and the
    // test would prove nothing.
    while (!entered)
        tdu_thread_yield();
    dev->stop();
    // No wait is needed here: the stop returns only after the handler has, so the answer must
    // already be there.
    EXPECT_TRUE(answered);
}

// Unplugged while capturing: one lost report with "device lost", the device
// behaves as stopped, stop is still allowed, a new start fails.
TEST_F(fake_cameras, UnplugWhileCapturingIsReportedOnce) {
    int n = add("vga");
    auto dev = device_of(n);
    ASSERT_EQ(dev->open(), 0);
    capture_sink sink;
    ASSERT_EQ(dev->start(sink.handlers()), 0);
    ASSERT_TRUE(sink.wait_frames(2));
    v4l2_fake_unplug(n);
    ASSERT_TRUE(sink.wait([&] { return !sink.lost.empty(); }));
    // Checked before the stop below, so it is the loss itself that ended the run.
    EXPECT_FALSE(dev->is_running());
    dev->stop();
    // Lets a second report that might still be queued arrive before the reports are counted.
    sink.drain();
    {
        std::lock_guard<std::mutex> g(sink.mutex);
        ASSERT_EQ(sink.lost.size(), 1u);
        EXPECT_EQ(sink.lost[0], V4L2_CAMERA_ERR_DEVICE_LOST);
    }
    // The loss is final for this object: a new start and a configuration lock both fail with the
    // same error as the report.
    EXPECT_EQ(dev->start(sink.handlers()), V4L2_CAMERA_ERR_DEVICE_LOST);
    EXPECT_EQ(dev->lock_for_configuration(), V4L2_CAMERA_ERR_DEVICE_LOST);
}

// The handlers of a run may stop the device, and even let it go, from the
// device's own thread. That thread then ends by itself after the handler and
// lets the run's buffers go last: the test waits for that before it ends.
TEST_F(fake_cameras, LostHandlerMayStopAndReleaseTheDevice) {
    // The number of live pools before any device runs. Coming back to it at the end shows that
    // each run's buffers were let go.
    const int64_t pools = c3_obj_live_count(&pixel_buffer_pool_class);
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        v4l2_fake_remove_all();
        int n = add("vga");
        auto dev = device_of(n);
        ASSERT_EQ(dev->open(), 0);
        capture_sink sink;
        auto h = sink.handlers();
        // A second reference to the device, which the lost handler uses and may drop.
        std::shared_ptr<v4l2_capture_device> held = dev;
        // Keeps the sink's own handler, so that the replacement below can still record the loss
        // after it has dealt with the device.
        auto report = h.lost;
        // The handler takes held by reference. A copy would make the handlers own the device they
        // are stored in, and dropping held would then not release it.
        h.lost = [&, report](int32_t e) {
            EXPECT_FALSE(held->is_running());
            held->stop();
            // The test has already dropped dev in this round, so this gives up the test's last
            // reference while the device is still calling the handler.
            if (release) held.reset();
            // Reported last, because the test's thread goes on as soon as it sees the loss, and by
            // then the handler must be done with held.
            report(e);
        };
        ASSERT_EQ(dev->start(h), 0);
        if (release) dev.reset();
        ASSERT_TRUE(sink.wait_frames(2));
        v4l2_fake_unplug(n);
        ASSERT_TRUE(sink.wait([&] { return !sink.lost.empty(); }));
        sink.drain();
        EXPECT_EQ(sink.lost.size(), 1u);
        // In the released round dev is empty and there is no device left to ask.
        if (!release) {
            EXPECT_FALSE(dev->is_running());
            dev->stop();
        }
    }
    // A deadline against hangs only.
    dispatch_test::wait_for([&] { return c3_obj_live_count(&pixel_buffer_pool_class) == pools; },
                            60 * NSEC_PER_SEC);
    // The wait above also ends at its deadline, so the count is compared once more; a pool that is
    // still alive fails the test here with both numbers shown.
    EXPECT_EQ(c3_obj_live_count(&pixel_buffer_pool_class), pools);
}

} // namespace
