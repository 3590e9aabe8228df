// The V4L2 layer against the fake device (tests/platform/v4l2_fake): the
// unchanged system-call path, answered by the fake instead of a kernel.
#include "platform/v4l2_camera.hpp"

#include "foundation/tdu_thread.hpp"
#include "support/media_test_tools.hpp"
#include "v4l2_fake_preload.hpp"
#include "v4l2_fake_test.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// A deadline against hangs only; nothing here measures time.
constexpr auto WAIT = std::chrono::seconds(20);

struct fake_devices : v4l2_fake_test {
    // The open result is checked with EXPECT because gtest's ASSERT macros need a function that
    // returns void. On a failure the test goes on with whatever cam holds, so a test that reads
    // through the reference straight away checks it first.
    static c3_ref<v4l2_camera> open_node(int number) {
        c3_ref<v4l2_camera> cam;
        std::string path = "/dev/video" + std::to_string(number);
        EXPECT_EQ(v4l2_camera_open(path.c_str(), &cam), 0) << path;
        return cam;
    }
};

// Frames as the capture thread hands them over.
struct frame_sink {
    struct frame {
        c3_ref<pixel_buffer> pb;
        int64_t time_us;
        uint32_t sequence;
        int64_t received_us;
    };
    // Guards frames and errors, which the callbacks append to from the capture thread while the
    // test thread waits. Several tests read the vectors without it after v4l2_camera_stop; they
    // rely on no callback running once the stop has returned.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<frame> frames;
    std::vector<int32_t> errors;

    // The returned callable captures this, so the sink must stay at its address until the capture
    // it was given to has stopped. on_error binds in the same way.
    v4l2_camera_frame_fn on_frame() {
        return [this](pixel_buffer* pb, int64_t t, uint32_t seq) {
            std::lock_guard<std::mutex> g(mutex);
            // Retaining the buffer keeps the picture readable after the callback has returned,
            // when the test inspects it. The last field is the time of receipt, against which the
            // streaming test holds the device's own time stamp.
            frames.push_back({c3_ref<pixel_buffer>::retain(pb), t, seq, tdu_mtime_us()});
            cv.notify_all();
        };
    }
    v4l2_camera_error_fn on_error() {
        return [this](int32_t e) {
            std::lock_guard<std::mutex> g(mutex);
            errors.push_back(e);
            cv.notify_all();
        };
    }
    // The predicate is checked before the first sleep, so frames that came before the call count
    // as well. True means at least n frames: more may arrive before the test stops the camera.
    // False means that WAIT ran out.
    bool wait_frames(size_t n) {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, WAIT, [&] { return frames.size() >= n; });
    }
    bool wait_error() {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, WAIT, [&] { return !errors.empty(); });
    }
};

// A V4L2 pixel format code keeps its first character in the lowest byte, so on a little-endian
// machine the four bytes in memory read as text, for example "YUYV". Failure messages then show
// names instead of integers.
std::string fourcc(uint32_t f) {
    return std::string(reinterpret_cast<const char*>(&f), 4);
}

TEST_F(fake_devices, ListHoldsCaptureNodesOnlyInNumberOrder) {
    add("hd", 0);
    add("meta", 1); // the webcam's metadata node is no camera
    add("vga", 3);
    // Number 12 next to 3 tells numeric order from text order: sorted as text, "/dev/video12"
    // would come before "/dev/video3".
    add("torch", 12);
    auto list = v4l2_camera_list();
    struct row {
        const char* path;
        const char* name;
        const char* unique_id;
    } want[] = {
        {"/dev/video0", "FHD Camera: FHD Camera", "usb-0000:00:14.0-2"},
        {"/dev/video3", "VGA Camera", "usb-0000:00:1d.0-1.3"},
        {"/dev/video12", "Sensor Camera", "platform:sensor-camera"},
    };
    // Fatal on a mismatch, because the loop below indexes want by the length of list.
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(list[i].path, want[i].path);
        EXPECT_EQ(list[i].name, want[i].name);
        EXPECT_EQ(list[i].unique_id, want[i].unique_id);
        EXPECT_TRUE(list[i].device_caps & V4L2_CAP_VIDEO_CAPTURE);
    }
    // Unplugging takes the node out of the fake's table, so a new listing must drop it. Of nodes
    // 0, 3 and 12, the first and the last remain, and index 1 becomes /dev/video12.
    v4l2_fake_unplug(3);
    list = v4l2_camera_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].path, "/dev/video12");
}

TEST_F(fake_devices, OpenRefusesMissingAndNonCaptureNodes) {
    add("meta", 1);
    // One reference serves both refusals. It has to be null after them, which shows that a failed
    // open hands out no half-built camera.
    c3_ref<v4l2_camera> cam;
    EXPECT_EQ(v4l2_camera_open("/dev/video7", &cam), TDU_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(v4l2_camera_open("/dev/video1", &cam), TDU_ERR_NOT_SUPPORTED);
    EXPECT_EQ(cam.get(), nullptr);
}

// Formats, sizes and intervals come back as the device lists them.
TEST_F(fake_devices, FormatsSizesAndIntervalsAsListed) {
    for (const char* name : {"yuyv", "hd", "vga", "torch"}) {
        SCOPED_TRACE(name);
        // Clears the node table so that each model is tested alone. The camera of the previous
        // pass has already gone out of scope here.
        v4l2_fake_remove_all();
        const v4l2_fake_model& model = *v4l2_fake_model_by_name(name);
        auto cam = open_node(add(name));
        ASSERT_TRUE(cam);
        ASSERT_EQ(cam->formats.size(), model.formats.size());
        for (size_t f = 0; f < model.formats.size(); f++) {
            const auto& got = cam->formats[f];
            const auto& want = model.formats[f];
            EXPECT_EQ(fourcc(got.pixelformat), fourcc(want.pixelformat));
            EXPECT_EQ(got.description, want.description);
            EXPECT_EQ(got.compressed, (want.flags & V4L2_FMT_FLAG_COMPRESSED) != 0);
            // The counts are asserted at each level before the loop that indexes both lists, so a
            // missing entry ends the test instead of reading past the end.
            ASSERT_EQ(got.sizes.size(), want.sizes.size());
            for (size_t s = 0; s < want.sizes.size(); s++) {
                EXPECT_EQ(got.sizes[s].width, static_cast<int32_t>(want.sizes[s].width));
                EXPECT_EQ(got.sizes[s].height, static_cast<int32_t>(want.sizes[s].height));
                ASSERT_EQ(got.sizes[s].intervals.size(), want.sizes[s].intervals.size());
                for (size_t i = 0; i < want.sizes[s].intervals.size(); i++) {
                    // The model keeps an interval as numerator and denominator in seconds, {1, 30}
                    // for 30 frames a second. The fake reports discrete intervals, so the shortest
                    // and the longest of an entry must both equal it.
                    v4l2_camera_interval w = {want.sizes[s].intervals[i].first,
                                              want.sizes[s].intervals[i].second};
                    EXPECT_EQ(got.sizes[s].intervals[i].min_interval, w);
                    EXPECT_EQ(got.sizes[s].intervals[i].max_interval, w);
                }
            }
        }
    }
}

TEST_F(fake_devices, FormatAndIntervalSelection) {
    // A row with a non-zero status expects the format to be refused, and its intervals are not
    // used. For the others, want is the interval asked for and applied is the one the device
    // settles on. The yuyv row asks for 1/30 s at 1280x720 and gets 1/10 s, as the fake picks the
    // listed interval with the smallest difference in seconds.
    struct row {
        const char* model;
        uint32_t pixelformat;
        int32_t width, height;
        int32_t status;
        v4l2_camera_interval want, applied; // applied {0,0}: not asked
    } rows[] = {
        {"hd", V4L2_PIX_FMT_MJPEG, 1280, 720, 0, {1, 30}, {1, 30}},
        {"hd", V4L2_PIX_FMT_MJPEG, 1920, 1080, 0, {1, 15}, {1, 15}},
        // The device takes the nearest interval it lists.
        {"yuyv", V4L2_PIX_FMT_YUYV, 1280, 720, 0, {1, 30}, {1, 10}},
        {"torch", V4L2_PIX_FMT_NV12, 1280, 720, 0, {1, 60}, {1, 60}},
        // Not listed: refused before the device is asked.
        {"hd", V4L2_PIX_FMT_YUYV, 800, 600, TDU_ERR_ILLEGAL_ARGUMENT, {}, {}},
        {"vga", V4L2_PIX_FMT_MJPEG, 640, 480, TDU_ERR_ILLEGAL_ARGUMENT, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + fourcc(r.pixelformat) + " " + std::to_string(r.width));
        v4l2_fake_remove_all();
        int n = add(r.model);
        auto cam = open_node(n);
        // The state before the call is what a refused format is measured against: width and pixel
        // format on the device must be the same afterwards.
        v4l2_fake_state before;
        ASSERT_TRUE(v4l2_fake_get_state(n, &before));
        EXPECT_EQ(v4l2_camera_set_format(cam.get(), r.pixelformat, r.width, r.height), r.status);
        v4l2_fake_state after;
        ASSERT_TRUE(v4l2_fake_get_state(n, &after));
        if (r.status) {
            EXPECT_EQ(after.width, before.width);
            EXPECT_EQ(after.pixelformat, before.pixelformat);
            continue;
        }
        EXPECT_EQ(fourcc(after.pixelformat), fourcc(r.pixelformat));
        EXPECT_EQ(after.width, static_cast<uint32_t>(r.width));
        EXPECT_EQ(after.height, static_cast<uint32_t>(r.height));
        uint32_t pf;
        int32_t w, h;
        // The layer's own answer is compared as well as the fake's state, so a layer that set the
        // device but reports something else would fail here.
        ASSERT_EQ(v4l2_camera_get_format(cam.get(), &pf, &w, &h), 0);
        EXPECT_EQ(pf, r.pixelformat);
        EXPECT_EQ(w, r.width);
        v4l2_camera_interval applied;
        ASSERT_EQ(v4l2_camera_set_frame_interval(cam.get(), r.want, &applied), 0);
        EXPECT_EQ(applied, r.applied);
        // The interval is read back through a separate call, because the value returned by the
        // setter alone would not show that the device kept it.
        v4l2_camera_interval now;
        ASSERT_EQ(v4l2_camera_get_frame_interval(cam.get(), &now), 0);
        EXPECT_EQ(now, r.applied);
    }
}

TEST_F(fake_devices, ControlsQueryGetSet) {
    int n = add("hd");
    auto cam = open_node(n);
    // The rows run in order on one open camera, so stored is the value after this row and those
    // before it. The two refused exposure rows expect 1 because the manual row ahead of them
    // stored 1. V4L2_EXPOSURE_AUTO is 0: it lies inside the menu's range but has no item, hence
    // EINVAL, while 7 lies outside the range, hence ERANGE.
    struct row {
        uint32_t id;
        int32_t value;
        int32_t status;
        int32_t stored; // INT32_MIN: the device keeps no value
    } rows[] = {
        {V4L2_CID_ZOOM_ABSOLUTE, 300, 0, 300},
        {V4L2_CID_ZOOM_ABSOLUTE, 9999, 0, 500}, // clamped by the device
        {V4L2_CID_FOCUS_ABSOLUTE, 13, 0, 15},   // rounded to the step of 5
        {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, 0, 1},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO, tdu_err_from_sys(EINVAL), 1}, // item not offered
        {V4L2_CID_EXPOSURE_AUTO, 7, tdu_err_from_sys(ERANGE), 1},
        {V4L2_CID_FLASH_LED_MODE, 2, TDU_ERR_NOT_SUPPORTED, INT32_MIN}, // no such control
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + "=" + std::to_string(r.value));
        EXPECT_EQ(v4l2_camera_set_control(cam.get(), r.id, r.value), r.status);
        // Reads the value straight from the fake, so clamping and rounding are seen on the device
        // and not just in what the layer returns. INT32_MIN is the fake's answer for a control
        // without a value.
        EXPECT_EQ(v4l2_fake_control_value(n, r.id), r.stored);
        int32_t v = 0;
        if (r.stored != INT32_MIN) {
            ASSERT_EQ(v4l2_camera_get_control(cam.get(), r.id, &v), 0);
            EXPECT_EQ(v, r.stored);
        }
    }
    v4l2_camera_control c;
    ASSERT_EQ(v4l2_camera_query_control(cam.get(), V4L2_CID_EXPOSURE_AUTO, &c), 0);
    EXPECT_EQ(c.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_MENU));
    EXPECT_EQ(c.name, "Auto Exposure");
    ASSERT_EQ(c.menu.size(), 2u); // the items the device skips are left out
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument. The indices 1 and 3 are kept as the device numbers them, since they are
    // the values that a later set must pass.
    EXPECT_EQ(c.menu[0], (std::pair<int64_t, std::string>(1, "Manual Mode")));
    EXPECT_EQ(c.menu[1], (std::pair<int64_t, std::string>(3, "Aperture Priority Mode")));
    ASSERT_EQ(v4l2_camera_query_control(cam.get(), V4L2_CID_ZOOM_ABSOLUTE, &c), 0);
    EXPECT_EQ(c.minimum, 100);
    EXPECT_EQ(c.maximum, 500);
    EXPECT_EQ(v4l2_camera_query_control(cam.get(), V4L2_CID_AUTO_FOCUS_STATUS, &c), TDU_ERR_NOT_SUPPORTED);
}

// Which focus, exposure and white-balance modes each camera offers, and the
// control values that setting each mode leaves on the device.
TEST_F(fake_devices, ModesMapOntoTheControlsThatExist) {
    using F = v4l2_camera_feature;
    constexpr int32_t L = V4L2_CAMERA_MODE_LOCKED, O = V4L2_CAMERA_MODE_AUTO_ONCE,
                      C = V4L2_CAMERA_MODE_CONTINUOUS;
    // A zero in control or button means that the row has nothing to look up there. The continuous
    // value differs by camera: for exposure, hd goes to 3 (aperture priority) because its menu has
    // no item 0, while torch goes to 0 (fully automatic).
    struct row {
        const char* model;
        F feature;
        bool locked, once, continuous; // supported
        uint32_t control;              // the control a mode change sets
        int32_t locked_value, continuous_value;
        uint32_t button; // pressed by a one-shot pass
    } rows[] = {
        {"hd", F::focus, true, false, true, V4L2_CID_FOCUS_AUTO, 0, 1, 0},
        {"hd", F::exposure, true, false, true, V4L2_CID_EXPOSURE_AUTO, 1, 3, 0},
        {"hd", F::white_balance, true, false, true, V4L2_CID_AUTO_WHITE_BALANCE, 0, 1, 0},
        {"yuyv", F::focus, false, false, false, 0, 0, 0, 0},
        {"vga", F::exposure, false, false, false, 0, 0, 0, 0},
        {"vga", F::white_balance, false, false, false, 0, 0, 0, 0},
        {"torch", F::focus, false, true, false, 0, 0, 0, V4L2_CID_AUTO_FOCUS_START},
        {"torch", F::exposure, true, false, true, V4L2_CID_EXPOSURE_AUTO, 1, 0, 0},
        {"torch", F::white_balance, true, true, true, V4L2_CID_AUTO_WHITE_BALANCE, 0, 1,
         V4L2_CID_DO_WHITE_BALANCE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " feature " + std::to_string(static_cast<int>(r.feature)));
        v4l2_fake_remove_all();
        int n = add(r.model);
        auto cam = open_node(n);
        EXPECT_EQ(v4l2_camera_is_mode_supported(cam.get(), r.feature, L), r.locked);
        EXPECT_EQ(v4l2_camera_is_mode_supported(cam.get(), r.feature, O), r.once);
        EXPECT_EQ(v4l2_camera_is_mode_supported(cam.get(), r.feature, C), r.continuous);
        // Locked and continuous are states that can be set and read back. The one-shot mode is a
        // press of a button, so it is left to the block below, which counts presses instead.
        // Continuous comes last here, and that block depends on it.
        for (int32_t mode : {L, C}) {
            bool supported = mode == L ? r.locked : r.continuous;
            int32_t st = v4l2_camera_set_mode(cam.get(), r.feature, mode);
            if (!supported) {
                EXPECT_EQ(st, TDU_ERR_NOT_SUPPORTED);
                continue;
            }
            ASSERT_EQ(st, 0);
            EXPECT_EQ(v4l2_fake_control_value(n, r.control), mode == L ? r.locked_value : r.continuous_value);
            int32_t now = -1;
            ASSERT_EQ(v4l2_camera_get_mode(cam.get(), r.feature, &now), 0);
            EXPECT_EQ(now, mode);
        }
        if (r.once) {
            ASSERT_EQ(v4l2_camera_set_mode(cam.get(), r.feature, O), 0);
            // Exactly one press is expected, because the row plugged in a new device whose press
            // counts start empty.
            EXPECT_EQ(v4l2_fake_button_presses(n, r.button), 1);
            if (r.control) { // the pass starts from a fixed setting
                // The loop above left this control at its continuous value, 1 for the torch
                // model's white balance. Finding 0 now shows that the one-shot request itself
                // turned the automatic off.
                EXPECT_EQ(v4l2_fake_control_value(n, r.control), r.locked_value);
            }
        } else {
            EXPECT_EQ(v4l2_camera_set_mode(cam.get(), r.feature, O), TDU_ERR_NOT_SUPPORTED);
        }
    }
}

TEST_F(fake_devices, TorchThroughTheFlashLed) {
    for (const char* model : {"torch", "hd", "vga"}) {
        SCOPED_TRACE(model);
        v4l2_fake_remove_all();
        int n = add(model);
        auto cam = open_node(n);
        bool has = std::string(model) == "torch";
        EXPECT_EQ(v4l2_camera_has_torch(cam.get()), has);
        if (!has) {
            EXPECT_EQ(v4l2_camera_set_torch(cam.get(), true), TDU_ERR_NOT_SUPPORTED);
            continue;
        }
        // On, off and on again covers the change in both directions, including a second switch-on
        // after an off.
        for (bool on : {true, false, true}) {
            ASSERT_EQ(v4l2_camera_set_torch(cam.get(), on), 0);
            EXPECT_EQ(v4l2_fake_control_value(n, V4L2_CID_FLASH_LED_MODE),
                      on ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE);
            // Starts as the opposite of the expected answer, so a getter that succeeds without
            // writing its result is caught.
            bool now = !on;
            ASSERT_EQ(v4l2_camera_get_torch(cam.get(), &now), 0);
            EXPECT_EQ(now, on);
        }
    }
}

// The NV12 picture that frame n of the test picture converts to.
void expected_nv12(uint32_t w, uint32_t h, uint32_t n, std::vector<uint8_t>* y, std::vector<uint8_t>* uv) {
    // YUYV holds two bytes per pixel: luma first, then U for an even pixel and V for an odd one.
    // Copying the second byte of each pixel in order therefore gives the interleaved UV row of
    // NV12, w bytes long. NV12 has one chroma row for two picture rows, and the even one is used,
    // as the fake does when it renders NV12 itself.
    std::vector<uint8_t> yuyv(static_cast<size_t>(w) * h * 2);
    v4l2_fake_draw_yuyv(yuyv.data(), w * 2, w, h, n);
    y->assign(static_cast<size_t>(w) * h, 0);
    uv->assign(static_cast<size_t>(w) * h / 2, 0);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t x = 0; x < w; x++) {
            (*y)[r * w + x] = yuyv[(r * w + x) * 2];
            if (r % 2 == 0) (*uv)[(r / 2) * w + x] = yuyv[(r * w + x) * 2 + 1];
        }
}

struct plane_diff {
    double mean = 0;
    int max = 0;
};

// Compares a plane that may have padding at the end of its rows (stride) with a tightly packed one
// (row_bytes). For chroma the caller passes the full picture width as row_bytes, since w / 2 pairs
// of U and V take w bytes, and half the height as rows.
plane_diff compare(const uint8_t* got, size_t stride, const std::vector<uint8_t>& want, uint32_t row_bytes,
                   uint32_t rows) {
    plane_diff d;
    double sum = 0;
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t x = 0; x < row_bytes; x++) {
            int diff = std::abs(int(got[r * stride + x]) - int(want[r * row_bytes + x]));
            sum += diff;
            d.max = std::max(d.max, diff);
        }
    d.mean = sum / (double(row_bytes) * rows);
    return d;
}

// Each streamed format reaches the caller as NV12 with the picture the
// device sent, the frame counter in order and monotonic times.
TEST_F(fake_devices, StreamsConvertToNv12) {
    struct row {
        const char* model;
        uint32_t pixelformat;
        int32_t width, height;
        // Raw formats come out labelled video range and Motion-JPEG full range. Both are compared
        // with the same drawn sample values, so the test also shows that no range scaling is done
        // to the samples.
        uint32_t out_format;
        double max_mean_diff; // Motion-JPEG is lossy
        // The limit for one sample is wide where the picture has hard edges. At height 360 the
        // counter band is 45 rows high, so chroma rows 44 and 45 pair a grey row with a row of
        // bars, while the expected picture takes row 44 alone.
        int max_diff;
    } rows[] = {
        {"yuyv", V4L2_PIX_FMT_YUYV, 640, 480, PIXEL_FORMAT_420V, 0, 0},
        {"hd", V4L2_PIX_FMT_YUYV, 320, 240, PIXEL_FORMAT_420V, 0, 0},
        {"torch", V4L2_PIX_FMT_NV12, 1280, 720, PIXEL_FORMAT_420V, 0, 0},
        {"hd", V4L2_PIX_FMT_MJPEG, 1280, 720, PIXEL_FORMAT_420F, 1.5, 96},
        {"hd", V4L2_PIX_FMT_MJPEG, 640, 360, PIXEL_FORMAT_420F, 1.5, 96},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + fourcc(r.pixelformat) + " " + std::to_string(r.width));
        v4l2_fake_remove_all();
        int n = add(r.model);
        auto cam = open_node(n);
        ASSERT_EQ(v4l2_camera_set_format(cam.get(), r.pixelformat, r.width, r.height), 0);
        frame_sink sink;
        // Taken before the start, so no frame may carry an earlier time stamp.
        int64_t started = tdu_mtime_us();
        ASSERT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), 0);
        // While the camera streams, a second start and a change of format must both be refused,
        // and the capture already running must go on undisturbed: the wait below still needs its
        // six frames.
        EXPECT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), TDU_ERR_ILLEGAL_STATE);
        EXPECT_EQ(v4l2_camera_set_format(cam.get(), r.pixelformat, r.width, r.height), TDU_ERR_ILLEGAL_STATE);
        ASSERT_TRUE(sink.wait_frames(6));
        v4l2_camera_stop(cam.get());
        std::lock_guard<std::mutex> g(sink.mutex);
        EXPECT_TRUE(sink.errors.empty());
        uint32_t w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
        // One less than the start time, so that the strict comparison accepts a first frame
        // stamped in the same microsecond. From then on the times must rise from frame to frame.
        int64_t prev_time = started - 1;
        for (size_t i = 0; i < sink.frames.size(); i++) {
            SCOPED_TRACE("frame " + std::to_string(i));
            pixel_buffer* pb = sink.frames[i].pb.get();
            ASSERT_EQ(pixel_buffer_get_pixel_format_type(pb), r.out_format);
            ASSERT_EQ(pixel_buffer_get_width(pb), r.width);
            ASSERT_EQ(pixel_buffer_get_height(pb), r.height);
            // The device's monotonic time stamp, on the process's clock.
            EXPECT_GT(sink.frames[i].time_us, prev_time);
            EXPECT_LE(sink.frames[i].time_us, sink.frames[i].received_us);
            prev_time = sink.frames[i].time_us;
            const uint8_t* yp = pixel_buffer_get_base_address_of_plane(pb, 0);
            size_t ys = pixel_buffer_get_bytes_per_row_of_plane(pb, 0);
            // The number is read out of the picture itself. The fake draws its count of delivered
            // frames, which starts at 0 for a new device and does not move when a frame time
            // passes without a queued buffer. Equality with i thus shows that no delivered frame
            // was dropped, repeated or reordered on the way, even if the test machine was slow.
            uint32_t counter = v4l2_fake_read_counter(yp, ys, w, h);
            EXPECT_EQ(counter, i); // every frame, in order
            std::vector<uint8_t> want_y, want_uv;
            expected_nv12(w, h, counter, &want_y, &want_uv);
            plane_diff dy = compare(yp, ys, want_y, w, h);
            plane_diff duv = compare(pixel_buffer_get_base_address_of_plane(pb, 1),
                                     pixel_buffer_get_bytes_per_row_of_plane(pb, 1), want_uv, w, h / 2);
            EXPECT_LE(dy.mean, r.max_mean_diff);
            EXPECT_LE(dy.max, r.max_diff);
            EXPECT_LE(duv.mean, r.max_mean_diff);
            EXPECT_LE(duv.max, r.max_diff);
        }
        v4l2_fake_state st;
        ASSERT_TRUE(v4l2_fake_get_state(n, &st));
        EXPECT_FALSE(st.streaming);
        EXPECT_EQ(st.buffers, 0); // freed at stop
    }
}

// The Motion-JPEG decoder judged by ffmpeg: the first frame of the device,
// taken by v4l2-ctl through the preloaded fake, decoded by ffmpeg without
// any conversion (4:2:2 planes), against the same frame through our layer.
TEST_F(fake_devices, MotionJpegDecodesLikeFfmpeg) {
    using namespace media_test;
    if (!have_tool("v4l2-ctl") || !have_tool("ffmpeg")) GTEST_SKIP() << "v4l2-ctl and ffmpeg are needed";
    constexpr uint32_t W = 640, H = 480;
    temp_dir dir;
    // Gives v4l2-ctl a fake hd camera of its own in a separate process. The devices plugged in
    // this test process are not the ones that tool sees.
    v4l2_fake_preload fake;
    std::string out;
    ASSERT_EQ(
        run(fake.command("hd", "v4l2-ctl -d /dev/video0 --set-fmt-video=width=640,height=480,pixelformat=MJPG"
                               " --stream-mmap --stream-count=1 --stream-to=" +
                                   shell_quote(dir / "frame.jpg")),
            &out),
        0)
        << out;
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -f mjpeg -i " + shell_quote(dir / "frame.jpg") +
                      " -f rawvideo -pix_fmt yuvj422p -y " + shell_quote(dir / "frame.yuv"),
                  &out),
              0)
        << out;
    auto ref = read_bytes(dir / "frame.yuv");
    // The 4:2:2 planar picture has W * H luma bytes and two chroma planes of W / 2 * H bytes,
    // together W * H * 2, which is 614400 for 640x480. The plane pointers below rely on this exact
    // size.
    ASSERT_EQ(ref.size(), size_t(W) * H * 2);
    const uint8_t* ref_y = ref.data();
    const uint8_t* ref_u = ref_y + W * H;
    const uint8_t* ref_v = ref_u + W / 2 * H;

    auto cam = open_node(add("hd"));
    ASSERT_EQ(v4l2_camera_set_format(cam.get(), V4L2_PIX_FMT_MJPEG, W, H), 0);
    frame_sink sink;
    ASSERT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), 0);
    ASSERT_TRUE(sink.wait_frames(1));
    v4l2_camera_stop(cam.get());
    pixel_buffer* pb = sink.frames[0].pb.get();
    const uint8_t* y = pixel_buffer_get_base_address_of_plane(pb, 0);
    size_t ys = pixel_buffer_get_bytes_per_row_of_plane(pb, 0);
    // Both sides must hold the same picture for the comparison to mean anything. The drawing
    // depends on the size and the frame number alone, so counter 0 here matches the first frame
    // that v4l2-ctl saved.
    ASSERT_EQ(v4l2_fake_read_counter(y, ys, W, H), 0u);
    const uint8_t* uv = pixel_buffer_get_base_address_of_plane(pb, 1);
    size_t uvs = pixel_buffer_get_bytes_per_row_of_plane(pb, 1);
    double sum = 0;
    int worst = 0;
    auto diff = [&](int a, int b) {
        sum += std::abs(a - b);
        worst = std::max(worst, std::abs(a - b));
    };
    for (uint32_t r = 0; r < H; r++)
        for (uint32_t x = 0; x < W; x++)
            diff(y[r * ys + x], ref_y[r * W + x]);
    // 4:2:0 chroma against the mean of the two 4:2:2 rows it stands for.
    for (uint32_t r = 0; r < H / 2; r++)
        for (uint32_t x = 0; x < W / 2; x++) {
            // Finds the two reference rows behind one chroma row. For r = 1 and x = 0, a is 2 *
            // 320 = 640 and b is 960, the starts of rows 2 and 3 in a plane 320 bytes wide. The +
            // 1 below rounds the mean to nearest instead of down.
            size_t a = 2 * r * (W / 2) + x, b = a + W / 2;
            diff(uv[r * uvs + 2 * x], (ref_u[a] + ref_u[b] + 1) / 2);
            diff(uv[r * uvs + 2 * x + 1], (ref_v[a] + ref_v[b] + 1) / 2);
        }
    // An NV12 picture has 1.5 samples per pixel, one luma and half a chroma, so the sum is divided
    // by 460800 samples.
    EXPECT_LE(sum / (W * H * 1.5), 0.5);
    EXPECT_LE(worst, 4);
}

TEST_F(fake_devices, StopStartAgainAndStopTwice) {
    int n = add("vga");
    auto cam = open_node(n);
    for (int run = 0; run < 3; run++) {
        // A new sink for each round keeps the rounds apart: two frames must arrive from this
        // start, not be left over from the last one.
        frame_sink sink;
        ASSERT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), 0);
        EXPECT_TRUE(v4l2_camera_is_streaming(cam.get()));
        ASSERT_TRUE(sink.wait_frames(2));
        v4l2_camera_stop(cam.get());
        // The second stop finds nothing running and must return without harm, leaving the camera
        // ready for the next round.
        v4l2_camera_stop(cam.get());
        EXPECT_FALSE(v4l2_camera_is_streaming(cam.get()));
        size_t seen = sink.frames.size();
        EXPECT_TRUE(sink.errors.empty());
        // Nothing arrives after the stop returned, while the device goes on.
        v4l2_fake_state st;
        ASSERT_TRUE(v4l2_fake_get_state(n, &st));
        EXPECT_FALSE(st.streaming);
        EXPECT_EQ(sink.frames.size(), seen);
    }
}

// A frame callback may stop the capture; no callback follows, and the
// camera streams again afterwards.
TEST_F(fake_devices, StopFromTheFrameCallback) {
    int n = add("vga");
    auto cam = open_node(n);
    frame_sink sink;
    v4l2_camera* c = cam.get();
    auto record = sink.on_frame();
    auto stop_after_first = [c, record](pixel_buffer* pb, int64_t t, uint32_t seq) {
        // The stop comes before the record. The test thread wakes on the recorded frame and at
        // once checks that the device no longer streams and holds no buffers; with the order
        // reversed it could look while the stop is still under way.
        v4l2_camera_stop(c);
        record(pb, t, seq); // the test goes on from here
    };
    ASSERT_EQ(v4l2_camera_start(c, stop_after_first, sink.on_error()), 0);
    ASSERT_TRUE(sink.wait_frames(1));
    v4l2_fake_state st;
    ASSERT_TRUE(v4l2_fake_get_state(n, &st));
    EXPECT_FALSE(st.streaming);
    EXPECT_EQ(st.buffers, 0);
    EXPECT_FALSE(v4l2_camera_is_streaming(c));
    // The second capture gets its own sink, so the single frame counted in the first one at the
    // end shows that the stopped capture delivered nothing more.
    frame_sink again;
    ASSERT_EQ(v4l2_camera_start(c, again.on_frame(), again.on_error()), 0);
    ASSERT_TRUE(again.wait_frames(2));
    v4l2_camera_stop(c);
    std::lock_guard<std::mutex> g(sink.mutex);
    EXPECT_EQ(sink.frames.size(), 1u);
    EXPECT_TRUE(sink.errors.empty());
}

// Autofocus status: busy while the fake's pass runs (five frames), then done.
TEST_F(fake_devices, FocusAdjustingFollowsTheStatusControl) {
    int n = add("torch");
    auto cam = open_node(n);
    // Starts as true, so the first check fails if the call succeeds without writing its answer.
    bool adjusting = true;
    ASSERT_EQ(v4l2_camera_is_adjusting_focus(cam.get(), &adjusting), 0);
    EXPECT_FALSE(adjusting);
    // The one-shot focus mode presses the fake's autofocus start, which turns the status control
    // to busy. The fake counts the pass down by delivered frames and nothing streams yet, so the
    // busy state cannot run out before the check below.
    ASSERT_EQ(v4l2_camera_set_mode(cam.get(), v4l2_camera_feature::focus, V4L2_CAMERA_MODE_AUTO_ONCE), 0);
    ASSERT_EQ(v4l2_camera_is_adjusting_focus(cam.get(), &adjusting), 0);
    EXPECT_TRUE(adjusting);
    frame_sink sink;
    ASSERT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), 0);
    // Six frames are one more than the pass lasts, so the status has reached its end when the wait
    // returns.
    ASSERT_TRUE(sink.wait_frames(6));
    v4l2_camera_stop(cam.get());
    ASSERT_EQ(v4l2_camera_is_adjusting_focus(cam.get(), &adjusting), 0);
    EXPECT_FALSE(adjusting);

    auto hd = open_node(add("hd"));
    EXPECT_EQ(v4l2_camera_is_adjusting_focus(hd.get(), &adjusting), TDU_ERR_NOT_SUPPORTED);
}

// A camera unplugged while streaming: one "device lost", no frame after it,
// a clean stop, and every later call answers the same error.
TEST_F(fake_devices, UnplugWhileStreamingReportsDeviceLost) {
    int n = add("hd");
    auto cam = open_node(n);
    ASSERT_EQ(v4l2_camera_set_format(cam.get(), V4L2_PIX_FMT_MJPEG, 640, 480), 0);
    frame_sink sink;
    ASSERT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), 0);
    ASSERT_TRUE(sink.wait_frames(3));
    v4l2_fake_unplug(n);
    ASSERT_TRUE(sink.wait_error());
    // The frame count is taken after the error has arrived. Comparing it again after the stop
    // shows that no frame followed the loss.
    size_t frames_at_loss;
    {
        std::lock_guard<std::mutex> g(sink.mutex);
        frames_at_loss = sink.frames.size();
        ASSERT_EQ(sink.errors.size(), 1u);
        EXPECT_EQ(sink.errors[0], V4L2_CAMERA_ERR_DEVICE_LOST);
    }
    v4l2_camera_stop(cam.get());
    EXPECT_EQ(sink.frames.size(), frames_at_loss);
    EXPECT_EQ(sink.errors.size(), 1u);
    int32_t v;
    EXPECT_EQ(v4l2_camera_get_control(cam.get(), V4L2_CID_ZOOM_ABSOLUTE, &v), V4L2_CAMERA_ERR_DEVICE_LOST);
    // The handle stays lost: a new start on it must fail rather than wait for frames, and must
    // leave the camera not streaming.
    EXPECT_EQ(v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error()), V4L2_CAMERA_ERR_DEVICE_LOST);
    EXPECT_FALSE(v4l2_camera_is_streaming(cam.get()));
    c3_ref<v4l2_camera> again;
    // The node is gone from the table, so opening the path is a missing file. The device-lost
    // error belongs to handles opened before the unplugging.
    EXPECT_EQ(v4l2_camera_open("/dev/video0", &again), TDU_ERR_FILE_NOT_FOUND);
}

// A real camera, where the machine has one: the first capture node streams
// NV12 frames of its current format.
TEST(v4l2_camera, RealCameraStreams) {
    // With no fake device plugged in, the calls pass through to the C library and the list can
    // hold real cameras alone.
    v4l2_fake_remove_all();
    auto list = v4l2_camera_list();
    if (list.empty()) GTEST_SKIP() << "no camera on this machine (no video-capture node under /dev)";
    c3_ref<v4l2_camera> cam;
    ASSERT_EQ(v4l2_camera_open(list[0].path.c_str(), &cam), 0);
    EXPECT_FALSE(cam->formats.empty());
    frame_sink sink;
    // No format is set first, so the camera streams whatever it is currently set to. A format that
    // the layer cannot convert is a property of the machine and skips the test instead of failing
    // it.
    int32_t st = v4l2_camera_start(cam.get(), sink.on_frame(), sink.on_error());
    if (st == TDU_ERR_NOT_SUPPORTED) GTEST_SKIP() << list[0].path << " streams a format we do not convert";
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(sink.wait_frames(3));
    v4l2_camera_stop(cam.get());
    uint32_t format = pixel_buffer_get_pixel_format_type(sink.frames[0].pb.get());
    EXPECT_TRUE(format == PIXEL_FORMAT_420V || format == PIXEL_FORMAT_420F);
}

} // namespace
