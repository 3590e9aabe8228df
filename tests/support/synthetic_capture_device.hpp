// The synthetic capture device: a moving test picture (a bright bar that
// crosses the picture once a second on a gradient, with the frame number
// burnt in at the top left) in NV12 ('420v') or BGRA, in sizes and rates like
// a webcam's. Frames are paced by a timer on the clock the device was given,
// so that a test drives capture by moving its clock. Controls are kept as
// set and every change is recorded, so that tests read what a provider did
// to the device. It stands in for a camera where none exists, in the tests,
// the harnesses and the benchmarks (never in the program).
//
// The device runs on a serial queue of its own ("synthetic capture"): frame
// timer, adjusting reports and loss are handled there.
#pragma once

#include "source/capture/capture_device.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct synthetic_capture_device_config {
    std::string unique_id = "synthetic:0";
    std::string name = "Test Picture";
    // Empty: the webcam-like list of synthetic_capture_device_default_formats.
    std::vector<capture_format> formats;
    int32_t default_format = 1;
    // Supported modes per control, indexed by CAPTURE_MODE_* (torch: by
    // CAPTURE_TORCH_*). The defaults are a typical webcam's: focus and
    // exposure locked or continuous, white balance all three, no torch.
    bool focus_modes[3] = {true, false, true};
    bool exposure_modes[3] = {true, false, true};
    bool white_balance_modes[3] = {true, true, true};
    bool torch = false;
    bool focus_poi = false;
    bool exposure_poi = false;
    tdu_clock* clock = nullptr; // NULL: the monotonic clock
};

// 320x240, 640x480, 1280x720 and 1920x1080 in '420v' and 640x480 in 'BGRA',
// 5 to 30 frames per second each (1920x1080: 15 to 30).
std::vector<capture_format> synthetic_capture_device_default_formats();

class synthetic_capture_device final : public capture_device,
                                       public std::enable_shared_from_this<synthetic_capture_device> {
  public:
    static std::shared_ptr<synthetic_capture_device> create(const synthetic_capture_device_config& config);
    ~synthetic_capture_device() override;

    std::string unique_id() const override { return config_.unique_id; }
    std::string localized_name() const override { return config_.name; }
    int32_t open() override;
    int32_t lock_for_configuration() override;
    void unlock_for_configuration() override;
    std::vector<capture_format> formats() const override { return config_.formats; }
    int32_t active_format_index() const override;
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
    bool has_torch() const override { return config_.torch; }
    bool is_point_of_interest_supported(capture_poi what) const override;
    capture_point point_of_interest(capture_poi what) const override;
    int32_t set_point_of_interest(capture_poi what, capture_point p) override;

    // ---- for tests ----------------------------------------------------------
    // Every change made to the device, in order: "format=<index>",
    // "durations=<min value>/<timescale>,<max value>/<timescale>",
    // "scale=<factor>", "focus=<mode>", "exposure=<mode>",
    // "white_balance=<mode>", "torch=<mode>", "poi.focus=<x>,<y>",
    // "poi.exposure=<x>,<y>", "start", "stop", "lost". Returns the record
    // and empties it.
    std::vector<std::string> take_changes();
    // Makes lock_for_configuration fail with the given error (0: succeed).
    void set_lock_error(int32_t error);
    // Reports an adjustment through the running handlers, on the device's
    // queue; returns when the handler has returned. Nothing when stopped.
    void report_adjusting(capture_control what, bool adjusting);
    // The device disappears: frames end, the lost handler is called once with
    // error on the device's queue; returns when it has returned. Later starts
    // fail with that error.
    void vanish(int32_t error);
    // Frames produced since creation.
    int64_t frame_count() const;
    // Returns once everything handed to the device's queue before has run:
    // after a manual clock's advance, every frame that fell due has been made
    // and handed to the frame queue.
    void sync();
    // The picture of the last frame made, for identity checks (not retained).
    const pixel_buffer* last_image() const;
    // Holds the frame queue given at start until the returned function is
    // called (once): frames made meanwhile wait there. Only while started.
    std::function<void()> stall_frame_queue();

    struct token {};
    synthetic_capture_device(token, const synthetic_capture_device_config& config);

  private:
    void _tick();
    int32_t _mode_index(capture_control what) const;
    void _record(std::string change); // under lock_

    synthetic_capture_device_config config_;
    c3_ref<dispatch_queue> queue_; // "synthetic capture"

    mutable std::mutex lock_; // guards everything below
    bool opened_ = false;
    int32_t lock_error_ = 0;
    int32_t lost_error_ = 0;
    int32_t format_index_ = 0;
    media_time min_duration_ = media_time_invalid;
    media_time max_duration_ = media_time_invalid;
    double scale_ = 1.0;
    int32_t modes_[4] = {CAPTURE_MODE_CONTINUOUS, CAPTURE_MODE_CONTINUOUS, CAPTURE_MODE_CONTINUOUS,
                         CAPTURE_TORCH_OFF};
    capture_point poi_[2] = {{0.5f, 0.5f}, {0.5f, 0.5f}};
    std::vector<std::string> changes_;
    int64_t frames_ = 0;
    const pixel_buffer* last_image_ = nullptr;
    bool running_ = false;
    capture_device_handlers handlers_; // queue not used: frame_queue_ holds it
    c3_ref<dispatch_queue> frame_queue_;
    c3_ref<dispatch_source> timer_;
    c3_ref<pixel_buffer_pool> pool_;
};
