// capture_device: the narrow interface between a capture provider and the
// thing that makes its pictures (a camera, a display, the synthetic test
// picture). The provider owns one device through std::shared_ptr; the device
// calls back through the handlers the provider gives it at start and never
// keeps the provider alive.
//
// Threads. The provider configures, starts and stops the device on the main
// thread, and reads and sets controls both there and on the device's own
// thread (from its adjusting handler), so members may be called from any
// thread at the same time and implementations guard their own state. Frames
// arrive on the queue named at start; adjusting and lost reports arrive on a
// thread of the device's own choosing and must not block. Handlers are called
// without any lock of the device held: they may call the device's members.
//
// Errors are negative values of foundation/tdu_err.hpp: TDU_ERR_NOT_SUPPORTED
// for what the device cannot do, TDU_ERR_ILLEGAL_ARGUMENT for an index or
// value out of range, TDU_ERR_ILLEGAL_STATE for a call in the wrong state
// (start while started), and the errno-derived code of a failing system call
// (ENODEV for a device that has gone).
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "platform/format_description.hpp"
#include "platform/media_time.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The frame durations a format can be captured at: every duration from
// min_frame_duration (the fastest rate) to max_frame_duration (the slowest).
// A fixed rate has both equal.
struct capture_frame_rate_range {
    media_time min_frame_duration;
    media_time max_frame_duration;
};

// One capture format: pixel format ('420v', 'BGRA', '2vuy', ...), size in
// pixels, pixel aspect ratio ({1, 1}: square pixels), and its rate ranges in
// the order the device lists them.
struct capture_format {
    uint32_t pixel_format;
    int32_t width;
    int32_t height;
    pixel_aspect_ratio pixel_aspect;
    std::vector<capture_frame_rate_range> frame_rate_ranges;
};

// The display size of a format: its width scaled by the pixel aspect ratio,
// its height unchanged.
presentation_size capture_format_presentation_dimensions(const capture_format* f);

// One captured picture. pts is its capture time on the monotonic clock (the
// scale of tdu_mach_absolute_time, or of the clock the device was created
// with), in any time scale; it never goes backwards within one run. image is
// never NULL; it is borrowed for the call (retain it to keep it) and must not
// be written to by anyone once delivered.
struct capture_frame {
    media_time pts;
    pixel_buffer* image;
};

// What can be switched between modes.
enum class capture_control {
    focus,         // modes CAPTURE_MODE_*
    exposure,      // modes CAPTURE_MODE_*
    white_balance, // modes CAPTURE_MODE_*
    torch,         // modes CAPTURE_TORCH_*
};

inline constexpr int32_t CAPTURE_MODE_LOCKED = 0;
inline constexpr int32_t CAPTURE_MODE_AUTO_ONCE = 1; // adjust once, then hold
inline constexpr int32_t CAPTURE_MODE_CONTINUOUS = 2;
inline constexpr int32_t CAPTURE_TORCH_OFF = 0;
inline constexpr int32_t CAPTURE_TORCH_ON = 1;

// Where a point of interest steers the device.
enum class capture_poi {
    focus,
    exposure,
};

// A point of interest in the picture: (0, 0) top left, (1, 1) bottom right.
struct capture_point {
    float x;
    float y;
};

// Handed to start. The device keeps copies of the functions and one
// reference to queue until it has stopped and its last call has returned.
struct capture_device_handlers {
    // Frames are delivered here, one at a time, in capture order. Required.
    dispatch_queue* queue = nullptr;
    // Called on queue for every frame. Required.
    std::function<void(const capture_frame& frame)> frame;
    // The device started (true) or ended (false) adjusting focus, exposure or
    // white balance by itself or because a mode asked for it; never torch.
    // Any thread of the device's; may be empty.
    std::function<void(capture_control what, bool adjusting)> adjusting;
    // The device went away while started (unplugged, a read failed with
    // ENODEV): called at most once per start with the error, after the device
    // has stopped producing frames; the device then behaves as stopped
    // (stop is still allowed). Any thread of the device's; may be empty.
    std::function<void(int32_t error)> lost;
};

class capture_device {
  public:
    virtual ~capture_device() = default;
    capture_device() = default;
    capture_device(const capture_device&) = delete;
    capture_device& operator=(const capture_device&) = delete;

    // ---- identity (any thread; constant for the device's life) ----------
    // Stable across runs (a device path, a display identifier).
    virtual std::string unique_id() const = 0;
    // The name shown to the user and sent to the controller.
    virtual std::string localized_name() const = 0;

    // ---- opening ----------------------------------------------------------
    // Makes the device usable for capture (opens the node, connects to the
    // display). Calling it again when open does nothing and returns 0. The
    // device closes itself when destroyed.
    virtual int32_t open() = 0;

    // ---- configuration lock ---------------------------------------------
    // Brackets a sequence of configuration changes against other users of the
    // device. A device that cannot be configured now (gone, busy) answers an
    // error and is not locked; on 0 the caller calls unlock once. The
    // configuration setters work with or without the lock.
    virtual int32_t lock_for_configuration() = 0;
    virtual void unlock_for_configuration() = 0;

    // ---- formats (constant list; the active one survives stop and start) --
    virtual std::vector<capture_format> formats() const = 0;
    // Index into formats() of the format captured at the next start; a
    // device starts in a format of its choosing (its default).
    virtual int32_t active_format_index() const = 0;
    // Takes effect at the next start when started. Resets the active frame
    // durations to the format's default.
    virtual int32_t set_active_format(int32_t index) = 0;

    // ---- frame rate -----------------------------------------------------------
    // Delivers frames no faster than min (shortest duration) and no slower than
    // max; min == max asks for a fixed rate. The values must lie within one
    // range of the active format (TDU_ERR_ILLEGAL_ARGUMENT otherwise; nothing
    // changes). A device that can hold only one rate uses min.
    virtual int32_t set_active_frame_durations(media_time min_frame_duration,
                                               media_time max_frame_duration) = 0;
    virtual media_time active_min_frame_duration() const = 0;
    virtual media_time active_max_frame_duration() const = 0;

    // ---- scale (displays) -----------------------------------------------------
    // Captures at factor (0 < factor <= 1) of the full size from the next
    // start. Devices without scaling answer TDU_ERR_NOT_SUPPORTED.
    virtual int32_t set_scale_factor(double factor) {
        (void)factor;
        return TDU_ERR_NOT_SUPPORTED;
    }

    // ---- running ----------------------------------------------------------
    // Starts producing frames into handlers (see capture_device_handlers).
    // TDU_ERR_ILLEGAL_STATE when started; the errno-derived code when the
    // device cannot start (nothing is then called).
    virtual int32_t start(const capture_device_handlers& handlers) = 0;
    // Stops producing frames. When it returns, no handler of the run is
    // running on a thread of the device's or will be called again, except
    // frames already handed to the queue, which still run there. Stopping a
    // stopped device (also one that was lost) does nothing. Called from one
    // of the device's own handlers (adjusting, lost), it returns without
    // waiting for that handler.
    virtual void stop() = 0;
    virtual bool is_running() const = 0;

    // ---- controls ---------------------------------------------------------
    // Whether mode (CAPTURE_MODE_* or CAPTURE_TORCH_*) can be set for what.
    // Devices without the control answer false for every mode.
    virtual bool is_mode_supported(capture_control what, int32_t mode) const = 0;
    // The current mode; CAPTURE_MODE_LOCKED (CAPTURE_TORCH_OFF) for a
    // control the device lacks.
    virtual int32_t mode(capture_control what) const = 0;
    // TDU_ERR_NOT_SUPPORTED for an unsupported mode (nothing changes).
    virtual int32_t set_mode(capture_control what, int32_t mode) = 0;
    virtual bool has_torch() const = 0;
    virtual bool is_point_of_interest_supported(capture_poi what) const = 0;
    // {0.5, 0.5} when the device has no point of interest for what.
    virtual capture_point point_of_interest(capture_poi what) const = 0;
    // TDU_ERR_NOT_SUPPORTED when unsupported, TDU_ERR_ILLEGAL_ARGUMENT outside
    // 0..1 or NaN (nothing changes).
    virtual int32_t set_point_of_interest(capture_poi what, capture_point p) = 0;
};
