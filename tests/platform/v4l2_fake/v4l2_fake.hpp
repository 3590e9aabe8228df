// A user-space stand-in for V4L2 capture devices, for machines without a
// camera or a kernel that could host a virtual one.
//
// The library interposes the C library's open, close, ioctl, mmap, poll,
// stat and fstat (and the /sys uevent file that tools read) for the paths
// "/dev/videoN" of the devices added here; every other path and descriptor
// goes to the C library unchanged. A device's descriptor is a timerfd that
// becomes readable at the frame rate while streaming; its buffers live in a
// memfd. Each frame is the moving test picture with the frame counter burnt
// in (v4l2_fake_draw_yuyv), encoded as the streaming format asks (YUYV,
// NV12 or Motion-JPEG).
//
// Linked into a test executable it serves the test; built as a shared
// library and preloaded (LD_PRELOAD) it serves outside programs, which then
// see the devices named in MIREVO_V4L2_FAKE: a comma-separated list of model
// names (v4l2_fake_model_by_name), numbered /dev/video0 upwards.
//
// All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct v4l2_fake_size {
    uint32_t width, height;
    // Discrete frame intervals in seconds per frame {numerator, denominator},
    // fastest first, as the device lists them.
    std::vector<std::pair<uint32_t, uint32_t>> intervals;
};

struct v4l2_fake_format {
    uint32_t pixelformat; // V4L2_PIX_FMT_*
    std::string description;
    uint32_t flags; // V4L2_FMT_FLAG_*
    std::vector<v4l2_fake_size> sizes;
};

struct v4l2_fake_control {
    uint32_t id;
    uint32_t type; // V4L2_CTRL_TYPE_*
    std::string name;
    int32_t minimum, maximum, step, default_value;
    uint32_t flags;                                    // V4L2_CTRL_FLAG_*
    std::vector<std::pair<int32_t, std::string>> menu; // the menu items the device offers
};

// What one video node reports: its identity, its formats and its controls.
struct v4l2_fake_model {
    std::string name; // the model's short name (MIREVO_V4L2_FAKE)
    std::string driver, card, bus_info;
    uint32_t device_caps; // V4L2_CAP_* of the node
    std::vector<v4l2_fake_format> formats;
    std::vector<v4l2_fake_control> controls;
};

// Models written from the listings of real cameras:
//   "yuyv"  a 720p webcam with YUYV only,
//   "hd"    a 1080p webcam with Motion-JPEG and YUYV and autofocus,
//   "vga"   a camera with one 640x480 YUYV format,
//   "meta"  the metadata node that webcams create beside their capture node,
//   "torch" a sensor camera with NV12, a flash LED, one-shot focus and
//           white balance and a focus status.
const v4l2_fake_model* v4l2_fake_model_by_name(const std::string& name);

// Adds the device /dev/video<number> (number -1: the lowest free one) and
// returns its number.
int v4l2_fake_add(const v4l2_fake_model& model, int number = -1);
// Removes every device; descriptors still open behave like those of an
// unplugged device.
void v4l2_fake_remove_all();
// Unplugs the device: its node disappears, calls on open descriptors fail
// with ENODEV and poll reports POLLERR | POLLHUP, as the kernel does.
void v4l2_fake_unplug(int number);

// The value the device holds for a control (INT32_MIN when it has none), and
// a change made by the device itself (a focus status, an automatic value).
int32_t v4l2_fake_control_value(int number, uint32_t id);
void v4l2_fake_set_control_value(int number, uint32_t id, int32_t value);
// How many times a button control (one-shot trigger) was pressed.
int v4l2_fake_button_presses(int number, uint32_t id);
// The format the device streams: V4L2 fourcc, size, frame interval.
struct v4l2_fake_state {
    uint32_t pixelformat, width, height;
    uint32_t interval_numerator, interval_denominator;
    bool streaming;
    int buffers; // buffers allocated by REQBUFS
};
bool v4l2_fake_get_state(int number, v4l2_fake_state* out);
// Frames handed out by DQBUF so far.
uint32_t v4l2_fake_frames_delivered(int number);

// The test picture of frame n in YUYV (width even): colour bars that move two
// pixels a frame over a vertical luma ramp, with n in 32 blocks across the
// top eighth (high bit first, luma 235 for 1 and 16 for 0, neutral chroma).
// Chroma is constant over each two-pixel pair and every column of the
// picture, so a 4:2:0 conversion of it is exact.
void v4l2_fake_draw_yuyv(uint8_t* dst, size_t bytes_per_row, uint32_t width, uint32_t height, uint32_t n);
// Reads the frame counter back from a luma plane of the test picture.
uint32_t v4l2_fake_read_counter(const uint8_t* luma, size_t bytes_per_row, uint32_t width, uint32_t height);
