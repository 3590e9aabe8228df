// The fake's camera models, written in the shape of what
// `v4l2-ctl --info --list-formats-ext --list-ctrls` lists for such cameras.
#include "v4l2_fake.hpp"

#include <linux/videodev2.h>

#include <map>

namespace {

using intervals = std::vector<std::pair<uint32_t, uint32_t>>;

// Functions rather than globals: the models may be built by a preloaded
// library's constructor before this file's globals are.
intervals fps_30_to_5() {
    // Each pair is a fraction of a second: {1, 30} is 1/30 s, which v4l2-ctl prints as 0.033s
    // (30.000 fps), and {1, 5} is 0.200s. Rising frame intervals keep the fastest one first.
    return {{1, 30}, {1, 25}, {1, 20}, {1, 15}, {1, 10}, {1, 5}};
}
intervals fps_30_15() {
    return {{1, 30}, {1, 15}};
}
intervals fps_10_5() {
    return {{1, 10}, {1, 5}};
}

// V4L2_CAP_READWRITE is absent, so clients get frames through streaming buffers and not through
// read().
constexpr uint32_t UVC_CAPS = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
// Differs from UVC_CAPS in the capture bit alone. A client that looks for V4L2_CAP_VIDEO_CAPTURE
// passes such a node over.
constexpr uint32_t META_CAPS = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

// Builds the heading entry under which listing tools group the controls of a class. It has no
// value, so the range is zero and both flags are set: it can be neither read nor written.
v4l2_fake_control ctrl_class(uint32_t id, const char* name) {
    return {
        id, V4L2_CTRL_TYPE_CTRL_CLASS, name, 0, 0, 0, 0, V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY,
        {}};
}

std::vector<v4l2_fake_control> uvc_user_controls(bool with_auto_white_balance) {
    // After the name, the numbers are minimum, maximum, step, default and flags, then the menu.
    // Power Line Frequency, for example, has items 0 to 2 and defaults to 1, "50 Hz".
    std::vector<v4l2_fake_control> c = {
        ctrl_class(V4L2_CID_USER_CLASS, "User Controls"),
        {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0, {}},
        {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 64, 1, 32, 0, {}},
        {V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, "Saturation", 0, 128, 1, 64, 0, {}},
        {V4L2_CID_HUE, V4L2_CTRL_TYPE_INTEGER, "Hue", -40, 40, 1, 0, 0, {}},
        {V4L2_CID_GAMMA, V4L2_CTRL_TYPE_INTEGER, "Gamma", 72, 500, 1, 100, 0, {}},
        {V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 100, 1, 0, 0, {}},
        {V4L2_CID_POWER_LINE_FREQUENCY,
         V4L2_CTRL_TYPE_MENU,
         "Power Line Frequency",
         0,
         2,
         1,
         1,
         0,
         {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}},
        {V4L2_CID_SHARPNESS, V4L2_CTRL_TYPE_INTEGER, "Sharpness", 0, 6, 1, 3, 0, {}},
        {V4L2_CID_BACKLIGHT_COMPENSATION,
         V4L2_CTRL_TYPE_INTEGER,
         "Backlight Compensation",
         0,
         2,
         1,
         1,
         0,
         {}},
    };
    if (with_auto_white_balance) {
        c.push_back({V4L2_CID_AUTO_WHITE_BALANCE,
                     V4L2_CTRL_TYPE_BOOLEAN,
                     "White Balance, Automatic",
                     0,
                     1,
                     1,
                     1,
                     0,
                     {}});
        // Inactive because the automatic control above defaults to 1, which leaves the manual
        // temperature without effect. If one of the two defaults changes, the other has to follow.
        c.push_back({V4L2_CID_WHITE_BALANCE_TEMPERATURE,
                     V4L2_CTRL_TYPE_INTEGER,
                     "White Balance Temperature",
                     2800,
                     6500,
                     1,
                     4600,
                     V4L2_CTRL_FLAG_INACTIVE,
                     {}});
    }
    return c;
}

// The exposure menu has holes: its range is 0 to 3, but only items 1 and 3 exist, so a client has
// to query the items and not count through the range. The default 3 is an automatic mode, hence
// the inactive exposure time. V4L2 counts that time in units of 100 µs, so 157 is 15.7 ms.
std::vector<v4l2_fake_control> uvc_exposure_controls() {
    return {
        ctrl_class(V4L2_CID_CAMERA_CLASS, "Camera Controls"),
        {V4L2_CID_EXPOSURE_AUTO,
         V4L2_CTRL_TYPE_MENU,
         "Auto Exposure",
         0,
         3,
         1,
         3,
         0,
         {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}},
        {V4L2_CID_EXPOSURE_ABSOLUTE,
         V4L2_CTRL_TYPE_INTEGER,
         "Exposure Time, Absolute",
         1,
         5000,
         1,
         157,
         V4L2_CTRL_FLAG_INACTIVE,
         {}},
        {V4L2_CID_EXPOSURE_AUTO_PRIORITY,
         V4L2_CTRL_TYPE_BOOLEAN,
         "Exposure, Dynamic Framerate",
         0,
         1,
         1,
         0,
         0,
         {}},
    };
}

v4l2_fake_model make_yuyv() {
    // device_caps has no initialiser and is indeterminate until assigned below, so each function
    // that builds a model from scratch must set it.
    v4l2_fake_model m;
    m.name = "yuyv";
    m.driver = "uvcvideo";
    m.card = "HD Webcam: HD Webcam";
    m.bus_info = "usb-0000:00:14.0-1";
    m.device_caps = UVC_CAPS;
    // The sizes are deliberately unsorted, so a client cannot take the first for the smallest or
    // the last for the default. Rates drop as pictures grow: 640x480 at 30 fps and 1280x720 at 10
    // fps both come to 18,432,000 bytes a second at two bytes a pixel.
    m.formats = {{V4L2_PIX_FMT_YUYV,
                  "YUYV 4:2:2",
                  0,
                  {{640, 480, fps_30_15()},
                   {160, 120, fps_30_15()},
                   {320, 240, fps_30_15()},
                   {352, 288, fps_30_15()},
                   {640, 360, fps_30_15()},
                   {800, 600, {{1, 20}, {1, 15}, {1, 10}}},
                   {960, 540, {{1, 15}, {1, 10}}},
                   {1280, 720, fps_10_5()}}}};
    m.controls = uvc_user_controls(true);
    // Appended after the user controls so that the "Camera Controls" heading comes directly before
    // the controls of its class.
    for (auto& c : uvc_exposure_controls())
        m.controls.push_back(c);
    return m;
}

v4l2_fake_model make_hd() {
    v4l2_fake_model m;
    m.name = "hd";
    m.driver = "uvcvideo";
    m.card = "FHD Camera: FHD Camera";
    m.bus_info = "usb-0000:00:14.0-2";
    m.device_caps = UVC_CAPS;
    // The order of the formats is their enumeration index: the client test expects MJPG at [0] and
    // YUYV at [1]. 1920x1080 reaches 30 fps only as Motion-JPEG; in YUYV it is offered at 5 fps
    // alone.
    m.formats = {{V4L2_PIX_FMT_MJPEG,
                  "Motion-JPEG",
                  V4L2_FMT_FLAG_COMPRESSED,
                  {{1920, 1080, fps_30_to_5()},
                   {1280, 720, fps_30_to_5()},
                   {1024, 576, fps_30_to_5()},
                   {800, 600, fps_30_to_5()},
                   {640, 480, fps_30_to_5()},
                   {640, 360, fps_30_to_5()},
                   {320, 240, fps_30_to_5()}}},
                 {V4L2_PIX_FMT_YUYV,
                  "YUYV 4:2:2",
                  0,
                  {{640, 480, fps_30_to_5()},
                   {640, 360, fps_30_to_5()},
                   {320, 240, fps_30_to_5()},
                   {1280, 720, fps_10_5()},
                   {1920, 1080, {{1, 5}}}}}};
    m.controls = uvc_user_controls(true);
    for (auto& c : uvc_exposure_controls())
        m.controls.push_back(c);
    // The step of 5 allows 0, 5, 10 and so on up to 250. It starts inactive because continuous
    // focus, added next, defaults to 1; the client test turns that off and expects the flag to be
    // gone.
    m.controls.push_back({V4L2_CID_FOCUS_ABSOLUTE,
                          V4L2_CTRL_TYPE_INTEGER,
                          "Focus, Absolute",
                          0,
                          250,
                          5,
                          0,
                          V4L2_CTRL_FLAG_INACTIVE,
                          {}});
    m.controls.push_back(
        {V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, "Focus, Automatic Continuous", 0, 1, 1, 1, 0, {}});
    m.controls.push_back(
        {V4L2_CID_ZOOM_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Zoom, Absolute", 100, 500, 1, 100, 0, {}});
    return m;
}

v4l2_fake_model make_vga() {
    v4l2_fake_model m;
    m.name = "vga";
    m.driver = "uvcvideo";
    m.card = "VGA Camera";
    m.bus_info = "usb-0000:00:1d.0-1.3";
    m.device_caps = UVC_CAPS;
    m.formats = {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, {{640, 480, fps_30_to_5()}}}};
    // Without white balance, and with no exposure, focus or zoom added, this model has user-class
    // controls only.
    m.controls = uvc_user_controls(false);
    return m;
}

v4l2_fake_model make_meta() {
    // Starting from the HD model gives this node the same driver, card and bus_info, as two nodes
    // of one camera share them. A change to the HD identity therefore carries over; name,
    // capabilities, formats and controls must be reset here.
    v4l2_fake_model m = make_hd();
    m.name = "meta";
    m.device_caps = META_CAPS;
    m.formats.clear();
    m.controls.clear();
    return m;
}

v4l2_fake_model make_torch() {
    v4l2_fake_model m;
    m.name = "torch";
    m.driver = "sensorcam";
    m.card = "Sensor Camera";
    m.bus_info = "platform:sensor-camera";
    m.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Rates depend on the size and not in one direction: 60 fps exists at 1280x720 only, while
    // 640x480 has the single interval 1/30.
    m.formats = {
        {V4L2_PIX_FMT_NV12,
         "Y/UV 4:2:0",
         0,
         {{1920, 1080, {{1, 30}, {1, 15}}}, {1280, 720, {{1, 60}, {1, 30}}}, {640, 480, {{1, 30}}}}}};
    // Exposure is numbered differently from the webcams: 0 is automatic and 1 manual, where theirs
    // has 1 for manual and 3 for automatic. The buttons carry no value, so their range is zero and
    // they are write-only. The focus status is a mask with maximum 7, bits 0 to 2; being read-only
    // to clients, it changes through v4l2_fake_set_control_value.
    m.controls = {
        ctrl_class(V4L2_CID_USER_CLASS, "User Controls"),
        {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 1, 0, {}},
        {V4L2_CID_DO_WHITE_BALANCE,
         V4L2_CTRL_TYPE_BUTTON,
         "Do White Balance",
         0,
         0,
         0,
         0,
         V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE,
         {}},
        ctrl_class(V4L2_CID_CAMERA_CLASS, "Camera Controls"),
        {V4L2_CID_EXPOSURE_AUTO,
         V4L2_CTRL_TYPE_MENU,
         "Auto Exposure",
         0,
         1,
         1,
         0,
         0,
         {{0, "Auto Mode"}, {1, "Manual Mode"}}},
        {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Focus, Absolute", 0, 1023, 1, 512, 0, {}},
        {V4L2_CID_AUTO_FOCUS_START,
         V4L2_CTRL_TYPE_BUTTON,
         "Auto Focus, Start",
         0,
         0,
         0,
         0,
         V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE,
         {}},
        {V4L2_CID_AUTO_FOCUS_STATUS,
         V4L2_CTRL_TYPE_BITMASK,
         "Auto Focus, Status",
         0,
         7,
         0,
         0,
         V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_VOLATILE,
         {}},
        ctrl_class(V4L2_CID_FLASH_CLASS, "Flash Controls"),
        {V4L2_CID_FLASH_LED_MODE,
         V4L2_CTRL_TYPE_MENU,
         "LED Mode",
         0,
         2,
         1,
         0,
         0,
         {{0, "Off"}, {1, "Flash"}, {2, "Torch"}}},
    };
    return m;
}

} // namespace

// The lookup is exact and case-sensitive, and an unknown name gives nullptr. The table is a local
// static, built once on the first call even when threads race for it, so it also works from a
// library constructor. It is not modified afterwards, so returned pointers stay valid until static
// destruction at exit.
const v4l2_fake_model* v4l2_fake_model_by_name(const std::string& name) {
    // Each key repeats the name its function sets; keep the two equal when adding a model.
    static const std::map<std::string, v4l2_fake_model> models = {
        {"yuyv", make_yuyv()}, {"hd", make_hd()},       {"vga", make_vga()},
        {"meta", make_meta()}, {"torch", make_torch()},
    };
    auto it = models.find(name);
    return it == models.end() ? nullptr : &it->second;
}
