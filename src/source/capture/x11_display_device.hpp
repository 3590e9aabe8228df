// One monitor of the X server as a capture device: a thread of its own grabs
// the monitor's rectangle at the active frame rate (at most 30 per second)
// into pooled BGRA buffers, scaled by the scale factor to even sizes, and
// hands each frame to the start queue.
//
// Pacing: grabs fall on a fixed grid of the frame period on the device's
// clock. A grab that comes late is followed at once by the next one due, so
// a short hold-up costs no frame; when the thread is a whole period or more
// behind, the slots it missed are skipped (keeping the grid's phase) instead
// of being made up by a burst of stale pictures. Every finished grab is handed
// on: frames that the queue has not taken yet wait in a short list, the
// newest replacing the oldest when it is full, so a slow consumer never makes
// frames pile up and receives the latest pictures when it catches up.
#pragma once

#include "platform/x11_screen.hpp"
#include "source/capture/capture_device.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Frames handed to the queue that it has not taken yet, at the most.
inline constexpr int32_t X11_DISPLAY_FRAMES_WAITING_MAX = 3;

struct _x11_waiting_frames;

class X11DisplayDevice final : public capture_device {
  public:
    // display_name: the X server (NULL or "": $DISPLAY); clock: the time base
    // of the grab schedule and of the frames' timestamps (NULL: the monotonic
    // clock).
    X11DisplayDevice(const char* display_name, const x11_monitor& monitor, tdu_clock* clock = nullptr);
    ~X11DisplayDevice() override;

    const x11_monitor& monitor() const { return monitor_; }

    std::string unique_id() const override;
    std::string localized_name() const override;
    int32_t open() override;
    int32_t lock_for_configuration() override;
    void unlock_for_configuration() override;
    std::vector<capture_format> formats() const override;
    int32_t active_format_index() const override { return 0; }
    int32_t set_active_format(int32_t index) override;
    int32_t set_active_frame_durations(media_time min_frame_duration, media_time max_frame_duration) override;
    media_time active_min_frame_duration() const override;
    media_time active_max_frame_duration() const override;
    int32_t set_scale_factor(double factor) override;
    int32_t start(const capture_device_handlers& handlers) override;
    void stop() override;
    bool is_running() const override;
    bool is_mode_supported(capture_control what, int32_t mode) const override;
    int32_t mode(capture_control what) const override;
    int32_t set_mode(capture_control what, int32_t mode) override;
    bool has_torch() const override { return false; }
    bool is_point_of_interest_supported(capture_poi) const override { return false; }
    capture_point point_of_interest(capture_poi) const override { return {0.5f, 0.5f}; }
    int32_t set_point_of_interest(capture_poi, capture_point) override { return TDU_ERR_NOT_SUPPORTED; }

    // Holds off the screen saver and display power saving (true) or lets them
    // work again (false). A switch: repeating a state does nothing. 0, or the
    // error of a device that is not open or a server without the extension.
    int32_t suspend_screensaver(bool suspend);

    // Grabs made since creation. A grab is counted once its frame has been
    // handed on (queued, or waiting for the queue).
    int64_t grab_count() const { return grabs_.load(); }

    // The size frames are captured at from the next start: the monitor's size
    // times the scale factor, rounded to even numbers (the encoders need them).
    void output_size(int32_t* width, int32_t* height) const;

  private:
    void run(capture_device_handlers handlers, int64_t period_ns, int32_t out_w, int32_t out_h);

    const std::string display_name_;
    const x11_monitor monitor_;
    tdu_clock* const clock_; // not owned

    mutable std::mutex lock_; // guards everything below
    c3_ref<x11_grabber> grabber_;
    double scale_ = 1.0;
    media_time min_duration_;
    std::thread thread_;
    bool running_ = false;
    bool stop_requested_ = false;
    std::condition_variable wake_;
    std::shared_ptr<_x11_waiting_frames> waiting_; // shared with the tasks of the queue
    std::atomic<int64_t> grabs_{0};
};
