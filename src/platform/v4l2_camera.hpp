// Cameras through V4L2: the list of video-capture nodes, a node's formats
// (pixel format, frame sizes, frame intervals), its controls, and streaming
// with mmap buffers on a capture thread of its own.
//
// Frames reach the caller as NV12 pixel buffers from a pool: YUYV and
// Motion-JPEG are converted (libyuv), NV12 is copied as it comes. Motion-JPEG
// frames are full range ('420f'), the others video range ('420v') unless the
// device says full. Times are microseconds of the process's monotonic clock
// (tdu_mtime_us): the driver's time stamp when it is monotonic, else the
// time the frame was taken from the driver.
//
// A device that disappears (ENODEV, a poll error) ends the capture thread;
// the error callback then receives V4L2_CAMERA_ERR_DEVICE_LOST, once, on the
// capture thread, and a line "v4l2_camera: <path>: device lost" is logged.
//
// Format, interval and control calls may come from any thread; they are
// serialised by the camera's lock. v4l2_camera_stop may also be called from
// the frame or error callback (the camera may even be released there).
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_err.hpp"
#include "platform/pixel_buffer.hpp"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr int32_t V4L2_CAMERA_ERR_DEVICE_LOST = tdu_err_make(TDU_ERR_DOMAIN_ERRNO, ENODEV);

// One video-capture node.
struct v4l2_camera_info {
    std::string path;      // "/dev/video0"
    std::string name;      // the card name
    std::string unique_id; // the bus info
    std::string driver;
    uint32_t device_caps = 0; // V4L2_CAP_* of the node
};

// A frame interval in seconds per frame.
struct v4l2_camera_interval {
    uint32_t numerator = 0, denominator = 0;
    bool operator==(const v4l2_camera_interval&) const = default;
};

// The frame intervals a size offers: discrete ones are ranges whose minimum
// equals their maximum; a stepwise or continuous range keeps its ends.
struct v4l2_camera_interval_range {
    v4l2_camera_interval min_interval, max_interval;
};

struct v4l2_camera_frame_size {
    int32_t width = 0, height = 0;
    std::vector<v4l2_camera_interval_range> intervals; // in the order the device lists them
};

struct v4l2_camera_format {
    uint32_t pixelformat = 0; // V4L2 fourcc
    std::string description;
    bool compressed = false;
    // Discrete sizes in the device's order; of a stepwise or continuous range
    // the largest and the smallest size.
    std::vector<v4l2_camera_frame_size> sizes;
};

struct v4l2_camera_control {
    uint32_t id = 0;
    uint32_t type = 0; // V4L2_CTRL_TYPE_*
    std::string name;
    int64_t minimum = 0, maximum = 0, step = 0, default_value = 0;
    uint32_t flags = 0;                                // V4L2_CTRL_FLAG_*
    std::vector<std::pair<int64_t, std::string>> menu; // items the device offers (menu controls)
};

// The modes of focus, exposure and white balance, numbered as the capture
// devices' modes: 0 locked, 1 automatic once, 2 continuous.
inline constexpr int32_t V4L2_CAMERA_MODE_LOCKED = 0;
inline constexpr int32_t V4L2_CAMERA_MODE_AUTO_ONCE = 1;
inline constexpr int32_t V4L2_CAMERA_MODE_CONTINUOUS = 2;

enum class v4l2_camera_feature { focus, exposure, white_balance };

// Called on the capture thread with each frame (NV12, borrowed for the call:
// retain it to keep it), its time and the driver's sequence number.
using v4l2_camera_frame_fn = std::function<void(pixel_buffer* frame, int64_t time_us, uint32_t sequence)>;
// Called once on the capture thread when capture ends by itself.
using v4l2_camera_error_fn = std::function<void(int32_t error)>;

struct tdu_cs;
extern const c3_class v4l2_camera_class;

struct v4l2_camera : c3_obj {
    int fd = -1;
    v4l2_camera_info info;
    std::vector<v4l2_camera_format> formats; // read at open
    tdu_cs* lock = nullptr;                  // guards the descriptor's format, control and stream calls

    // Streaming (started and stopped by the owner's thread).
    struct stream;
    stream* streaming = nullptr; // owned; NULL when stopped

    v4l2_camera() { clazz = &v4l2_camera_class; }
    ~v4l2_camera() override;
};

// The video-capture nodes among /dev/video0 .. /dev/video255, in number order;
// nodes without video capture (metadata nodes) and nodes that cannot be
// opened are left out.
std::vector<v4l2_camera_info> v4l2_camera_list();

// Opens the node and reads its formats. 0; "file not found" for a missing
// node; "not supported" for a node without video capture and streaming; an
// errno-derived code when the node cannot be opened.
int32_t v4l2_camera_open(const char* path, c3_ref<v4l2_camera>* out);

// Selects the format and size (the device's pixel format, one of its
// listed sizes). "illegal argument" for a format or size the device does
// not list, "illegal state" while streaming, an errno-derived code when the
// device refuses it or answers with another format.
int32_t v4l2_camera_set_format(v4l2_camera* cam, uint32_t pixelformat, int32_t width, int32_t height);
int32_t v4l2_camera_get_format(v4l2_camera* cam, uint32_t* pixelformat, int32_t* width, int32_t* height);
// Asks for the frame interval; *applied receives the one the device took
// (it picks the nearest it can do). "not supported" for a device without
// frame-interval control.
int32_t v4l2_camera_set_frame_interval(v4l2_camera* cam, v4l2_camera_interval want,
                                       v4l2_camera_interval* applied);
int32_t v4l2_camera_get_frame_interval(v4l2_camera* cam, v4l2_camera_interval* out);

// Controls by V4L2 id. "not supported" for a control the device lacks or has
// disabled; an errno-derived code for a refused value (EACCES read-only or
// write-only, ERANGE, EINVAL for a menu item the device does not offer).
int32_t v4l2_camera_query_control(v4l2_camera* cam, uint32_t id, v4l2_camera_control* out);
int32_t v4l2_camera_get_control(v4l2_camera* cam, uint32_t id, int32_t* value);
int32_t v4l2_camera_set_control(v4l2_camera* cam, uint32_t id, int32_t value);

// Focus, exposure and white-balance modes mapped onto the controls that
// exist: focus continuous/locked = "Focus, Automatic Continuous" on/off,
// focus once = "Auto Focus, Start"; exposure continuous = "Auto Exposure" in
// its automatic or aperture-priority item, locked = its manual item (V4L2 has
// no one-shot exposure); white balance continuous/locked = "White Balance,
// Automatic" on/off, once = "Do White Balance". A mode without its control is
// not supported.
bool v4l2_camera_is_mode_supported(v4l2_camera* cam, v4l2_camera_feature feature, int32_t mode);
// The mode the device is in: continuous or locked ("not supported" without
// the feature's automatic control).
int32_t v4l2_camera_get_mode(v4l2_camera* cam, v4l2_camera_feature feature, int32_t* mode);
// Sets continuous or locked, or triggers one automatic pass (which first
// leaves continuous mode). "not supported" for a mode the device lacks.
int32_t v4l2_camera_set_mode(v4l2_camera* cam, v4l2_camera_feature feature, int32_t mode);
// Whether an automatic focus pass runs ("Auto Focus, Status" busy); "not
// supported" without that control. V4L2 reports no exposure or white-balance
// adjustment.
int32_t v4l2_camera_is_adjusting_focus(v4l2_camera* cam, bool* adjusting);
// The torch: the flash LED's torch mode. Supported when "LED Mode" offers
// both its off and its torch item.
bool v4l2_camera_has_torch(v4l2_camera* cam);
int32_t v4l2_camera_set_torch(v4l2_camera* cam, bool on);
int32_t v4l2_camera_get_torch(v4l2_camera* cam, bool* on);

// Starts streaming the current format with mmap buffers. "illegal state"
// when already streaming, "not supported" for a pixel format that cannot be
// converted to NV12 (YUYV, Motion-JPEG and NV12 can), an errno-derived code
// when the device refuses buffers or streaming.
int32_t v4l2_camera_start(v4l2_camera* cam, v4l2_camera_frame_fn on_frame, v4l2_camera_error_fn on_error);
// Stops streaming, waits for the capture thread and frees the buffers; no
// callback runs after it returns. From a callback it does not wait: the
// capture thread ends when the callback returns, and no other callback
// follows. Harmless when not streaming, also after the device was lost.
void v4l2_camera_stop(v4l2_camera* cam);
bool v4l2_camera_is_streaming(v4l2_camera* cam);
