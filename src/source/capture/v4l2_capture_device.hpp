// v4l2_capture_device: a camera (a V4L2 video-capture node) as a capture
// device.
//
// Formats: every listed size of the node's YUYV, Motion-JPEG and NV12
// formats, delivered as NV12 ('420f' for Motion-JPEG, '420v' otherwise;
// other pixel formats are not offered). Each listed frame interval is a
// rate range of its own (V4L2 lists fixed rates). The formats of one size
// come together, ordered from the slowest to the fastest rate and, at equal
// rates, compressed before uncompressed: whoever takes the last format of a
// size gets its fastest and least lossy one.
//
// Frame durations: V4L2 holds one frame interval; the minimum duration asked
// for is the one applied. Controls: focus, exposure, white balance and torch
// as far as the node has the V4L2 controls (platform/v4l2_camera.hpp); V4L2
// has no points of interest, so none is supported. Focus adjustment is
// reported when the node has a focus status, read once per frame; exposure
// and white-balance adjustments are never reported (V4L2 has no report).
//
// The configuration lock only checks that the node is there: every member
// is already safe to call from any thread, and a lock held across threads
// could hold up a handler that a stop waits for.
//
// A node that disappears while capturing is reported through the lost
// handler with V4L2_CAMERA_ERR_DEVICE_LOST ("device lost").
#pragma once

#include "platform/v4l2_camera.hpp"
#include "source/capture/capture_device.hpp"

#include <memory>
#include <mutex>

class v4l2_capture_device : public capture_device {
  public:
    explicit v4l2_capture_device(v4l2_camera_info info);
    ~v4l2_capture_device() override;

    std::string unique_id() const override;
    std::string localized_name() const override;
    int32_t open() override;
    int32_t lock_for_configuration() override;
    void unlock_for_configuration() override;
    std::vector<capture_format> formats() const override;
    int32_t active_format_index() const override;
    int32_t set_active_format(int32_t index) override;
    int32_t set_active_frame_durations(media_time min_frame_duration, media_time max_frame_duration) override;
    media_time active_min_frame_duration() const override;
    media_time active_max_frame_duration() const override;
    int32_t start(const capture_device_handlers& handlers) override;
    void stop() override;
    bool is_running() const override;
    bool is_mode_supported(capture_control what, int32_t mode) const override;
    int32_t mode(capture_control what) const override;
    int32_t set_mode(capture_control what, int32_t mode) override;
    bool has_torch() const override;
    bool is_point_of_interest_supported(capture_poi what) const override;
    capture_point point_of_interest(capture_poi what) const override;
    int32_t set_point_of_interest(capture_poi what, capture_point p) override;

    // The path of the node ("/dev/video0").
    const std::string& path() const { return info_.path; }

  private:
    struct entry {
        capture_format format;
        uint32_t pixelformat; // the node's V4L2 format
    };
    struct run_state; // shared with the capture thread's callbacks

    int32_t _apply_locked();

    const v4l2_camera_info info_;
    mutable std::recursive_mutex mutex_; // guards everything below
    c3_ref<v4l2_camera> cam_;            // NULL until opened
    std::vector<entry> entries_;
    int32_t active_ = 0;
    media_time min_duration_ = media_time_invalid, max_duration_ = media_time_invalid;
    std::shared_ptr<run_state> run_; // NULL when stopped
};

// The video-capture nodes of the system as capture devices, in node order
// (not opened yet).
std::vector<std::shared_ptr<capture_device>> v4l2_capture_device_devices();
