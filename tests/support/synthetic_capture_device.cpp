/*
 * Paints numbered frames on a timer and hands them to the client's queue, while keeping the
 * settings a client makes and a log of them. Format, frame duration and scale are only stored when
 * set; start reads them to build the pixel buffer pool and the timer, so a change made while
 * running waits for the next start. Each tick takes a buffer from the pool, paints it on the
 * device's queue and posts it to the frame queue. State shared between threads sits under one
 * mutex, which is released before painting, waiting on a queue or calling a handler.
 */
#include "support/synthetic_capture_device.hpp"

#include "foundation/tdu_err.hpp"
#include "platform/pixel_buffer_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

namespace {

// Square pixels and a single rate range. Durations are the inverse of rates, so the shortest, 1/30
// s, comes first and the slowest rate gives the longest.
capture_format _format(uint32_t pf, int32_t w, int32_t h, int32_t slowest_fps) {
    return {pf, w, h, {1, 1}, {{media_time_make(1, 30), media_time_make(1, slowest_fps)}}};
}

// 3x5 digits, one row per 3 bits (bit 2 = left column).
constexpr uint8_t DIGITS[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Luma of the test picture at (x, y) for frame n: a horizontal gradient, a
// bar that crosses the width once every 30 frames, the frame number at the
// top left in blocks of `cell` pixels.
struct _painter {
    int32_t w, h, cell, bar_x, bar_w;
    char number[24];
    int32_t digits;

    // For frame 29 at 640x480, cell is 8, bar_w 40 and bar_x 29 * 600 / 29 = 600, so the bar
    // touches the right edge; frame 30 puts it back at 0. The lower limits keep tiny pictures from
    // getting a cell of 0, by which luma divides.
    _painter(int32_t width, int32_t height, int64_t n) : w(width), h(height) {
        cell = std::max(1, height / 60);
        bar_w = std::max(2, width / 16);
        bar_x = static_cast<int32_t>((n % 30) * (width - bar_w) / 29);
        // snprintf returns the digit count. n must not be negative: luma indexes DIGITS with each
        // character minus '0', and a minus sign would fall outside the table.
        digits = snprintf(number, sizeof number, "%lld", static_cast<long long>(n));
    }
    uint8_t luma(int32_t x, int32_t y) const {
        // Subtracting 1 leaves a margin of one cell. For x below cell the quotient is 0 and cx
        // becomes -1, which the test below rejects.
        int32_t cx = x / cell - 1, cy = y / cell - 1;
        if (cy >= 0 && cy < 5 && cx >= 0 && cx < digits * 4) {
            // Each digit takes four columns, three of glyph and one blank. With cell 8, x = 16
            // gives cx = 1, so digit 0, column 1; the top row of a '1' is 2 (binary 010), and 2 >>
            // 1 has its low bit set, so the pixel is bright.
            int32_t d = cx / 4, col = cx % 4;
            if (col < 3) return (DIGITS[number[d] - '0'][cy] >> (2 - col)) & 1 ? 235 : 16;
            return 16;
        }
        // Tested after the digits, so the number stays readable when the bar passes behind it.
        if (x >= bar_x && x < bar_x + bar_w) return 235;
        // The gradient runs from 32 at the left to 192 at the right edge, so it stays apart from
        // the 235 of the bar and digits and the 16 behind the digits.
        return static_cast<uint8_t>(32 + x * 160 / std::max(1, w - 1));
    }
};

// Writes the luma straight into the locked buffer: as equal blue, green and red for BGRA, or as
// plane 0 of a two-plane picture. Rows are stepped by bytes per row, not by width, because rows
// may be padded.
void _paint(pixel_buffer* pb, int64_t n) {
    _painter p(pb->width, pb->height, n);
    pixel_buffer_lock_base_address(pb, 0);
    if (pb->format == PIXEL_FORMAT_BGRA) {
        uint8_t* base = pixel_buffer_get_base_address(pb);
        size_t bpr = pixel_buffer_get_bytes_per_row(pb);
        for (int32_t y = 0; y < pb->height; y++)
            for (int32_t x = 0; x < pb->width; x++) {
                uint8_t* px = base + static_cast<size_t>(y) * bpr + 4 * static_cast<size_t>(x);
                px[0] = px[1] = px[2] = p.luma(x, y);
                px[3] = 255;
            }
    } else {
        uint8_t* y0 = pixel_buffer_get_base_address_of_plane(pb, 0);
        size_t ybpr = pixel_buffer_get_bytes_per_row_of_plane(pb, 0);
        for (int32_t y = 0; y < pb->height; y++)
            for (int32_t x = 0; x < pb->width; x++)
                y0[static_cast<size_t>(y) * ybpr + static_cast<size_t>(x)] = p.luma(x, y);
        // Plane 1 holds interleaved chroma pairs, hence two bytes per unit of width. 128 is the
        // neutral value, so the picture is grey.
        uint8_t* c = pixel_buffer_get_base_address_of_plane(pb, 1);
        size_t cbpr = pixel_buffer_get_bytes_per_row_of_plane(pb, 1);
        for (int32_t y = 0; y < pixel_buffer_get_height_of_plane(pb, 1); y++)
            memset(c + static_cast<size_t>(y) * cbpr, 128,
                   2 * static_cast<size_t>(pixel_buffer_get_width_of_plane(pb, 1)));
    }
    pixel_buffer_unlock_base_address(pb, 0);
}

// Both durations must lie in the same range and be in order, ends included. For a range of 1/30 to
// 1/5 s, the pair 1/15 and 1/10 passes, while 1/60 and 1/10 fails on its minimum.
bool _within(media_time min_d, media_time max_d, const capture_frame_rate_range& r) {
    return media_time_compare(min_d, max_d) <= 0 && media_time_compare(r.min_frame_duration, min_d) <= 0 &&
           media_time_compare(max_d, r.max_frame_duration) <= 0;
}

// %g drops trailing zeros, so 0.5 is recorded as "0.5", where std::to_string would give
// "0.500000".
std::string _f(float v) {
    char b[32];
    snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}

// Indexed by _mode_index, so the order must follow the values of capture_control, as must that of
// modes_.
const char* const CONTROL_NAMES[4] = {"focus", "exposure", "white_balance", "torch"};

} // namespace

std::vector<capture_format> synthetic_capture_device_default_formats() {
    return {
        _format(PIXEL_FORMAT_420V, 320, 240, 5),  _format(PIXEL_FORMAT_420V, 640, 480, 5),
        _format(PIXEL_FORMAT_420V, 1280, 720, 5), _format(PIXEL_FORMAT_420V, 1920, 1080, 15),
        _format(PIXEL_FORMAT_BGRA, 640, 480, 5),
    };
}

std::shared_ptr<synthetic_capture_device>
synthetic_capture_device::create(const synthetic_capture_device_config& config) {
    // The device has to be owned by a shared_ptr: start takes weak_from_this for the timer, and
    // without an owner that pointer is empty and no tick would reach the device.
    return std::make_shared<synthetic_capture_device>(token{}, config);
}

synthetic_capture_device::synthetic_capture_device(token, const synthetic_capture_device_config& config)
    : config_(config), queue_(dispatch_queue_create("synthetic capture")) {
    dispatch_queue_set_wait_rank(queue_.get(), DISPATCH_WAIT_RANK_CAPTURE);
    // Filled in before the clamp below, whose upper bound would be -1 for an empty list. With the
    // five default formats, a default_format of 9 becomes 4.
    if (config_.formats.empty()) config_.formats = synthetic_capture_device_default_formats();
    format_index_ =
        std::clamp<int32_t>(config_.default_format, 0, static_cast<int32_t>(config_.formats.size()) - 1);
    const auto& r = config_.formats[static_cast<size_t>(format_index_)].frame_rate_ranges;
    // Both durations start at the shortest of the first range, a fixed fastest rate. A format
    // without ranges leaves them invalid, and start then falls back to one frame per second.
    if (!r.empty()) min_duration_ = max_duration_ = r.front().min_frame_duration;
    for (int i = 0; i < 3; i++) {
        // Start in the most automatic mode the device has.
        const bool* m = i == 0   ? config_.focus_modes
                        : i == 1 ? config_.exposure_modes
                                 : config_.white_balance_modes;
        // A control that supports neither automatic mode starts locked, even if its table does not
        // list locked as supported.
        modes_[i] = m[CAPTURE_MODE_CONTINUOUS]  ? CAPTURE_MODE_CONTINUOUS
                    : m[CAPTURE_MODE_AUTO_ONCE] ? CAPTURE_MODE_AUTO_ONCE
                                                : CAPTURE_MODE_LOCKED;
    }
}

synthetic_capture_device::~synthetic_capture_device() {
    // timer_ is empty here if stop or vanish has already moved it out and cancelled it.
    if (timer_) dispatch_source_cancel(timer_.get());
}

void synthetic_capture_device::_record(std::string change) {
    changes_.push_back(std::move(change));
}

int32_t synthetic_capture_device::open() {
    std::lock_guard<std::mutex> g(lock_);
    if (lost_error_) return lost_error_;
    opened_ = true;
    return 0;
}

// Only reports whether configuring would work; no lock is held afterwards, and so
// unlock_for_configuration has nothing to do. Loss of the device takes precedence over the error
// set by set_lock_error.
int32_t synthetic_capture_device::lock_for_configuration() {
    std::lock_guard<std::mutex> g(lock_);
    if (lost_error_) return lost_error_;
    return lock_error_;
}

void synthetic_capture_device::unlock_for_configuration() {}

int32_t synthetic_capture_device::active_format_index() const {
    std::lock_guard<std::mutex> g(lock_);
    return format_index_;
}

int32_t synthetic_capture_device::set_active_format(int32_t index) {
    std::lock_guard<std::mutex> g(lock_);
    if (index < 0 || index >= static_cast<int32_t>(config_.formats.size()))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "synthetic capture: no format %d", index);
    format_index_ = index;
    const auto& r = config_.formats[static_cast<size_t>(index)].frame_rate_ranges;
    // Durations belong to the format, so choosing one discards those set before. Call
    // set_active_frame_durations after this, not ahead of it.
    min_duration_ = max_duration_ = r.empty() ? media_time_invalid : r.front().min_frame_duration;
    _record("format=" + std::to_string(index));
    return 0;
}

int32_t synthetic_capture_device::set_active_frame_durations(media_time min_d, media_time max_d) {
    std::lock_guard<std::mutex> g(lock_);
    const auto& ranges = config_.formats[static_cast<size_t>(format_index_)].frame_rate_ranges;
    // The value must be positive because start turns the minimum into the timer period.
    bool ok =
        media_time_is_numeric(min_d) && media_time_is_numeric(max_d) && min_d.value > 0 &&
        std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return _within(min_d, max_d, r); });
    if (!ok) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "synthetic capture: durations outside every range");
    min_duration_ = min_d;
    max_duration_ = max_d;
    _record("durations=" + std::to_string(min_d.value) + "/" + std::to_string(min_d.timescale) + "," +
            std::to_string(max_d.value) + "/" + std::to_string(max_d.timescale));
    return 0;
}

media_time synthetic_capture_device::active_min_frame_duration() const {
    std::lock_guard<std::mutex> g(lock_);
    return min_duration_;
}

media_time synthetic_capture_device::active_max_frame_duration() const {
    std::lock_guard<std::mutex> g(lock_);
    return max_duration_;
}

int32_t synthetic_capture_device::set_scale_factor(double factor) {
    std::lock_guard<std::mutex> g(lock_);
    // Written as a negated test so that NaN, which fails every comparison, is rejected too.
    if (!(factor > 0 && factor <= 1))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "synthetic capture: scale %g", factor);
    scale_ = factor;
    char b[32];
    snprintf(b, sizeof b, "scale=%g", factor);
    _record(b);
    return 0;
}

// The frame handler and its queue are required; the adjusting and lost handlers may be empty and
// are tested before use. A second start without a stop between is refused, and a lost device
// returns the error given to vanish.
int32_t synthetic_capture_device::start(const capture_device_handlers& handlers) {
    TDU_ASSERT(handlers.queue && handlers.frame);
    std::lock_guard<std::mutex> g(lock_);
    if (lost_error_) return lost_error_;
    if (running_) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "synthetic capture: already started");
    const capture_format& f = config_.formats[static_cast<size_t>(format_index_)];
    // Rounds, then clears the low bit to get even sizes of at least 2, since 4:2:0 chroma covers
    // two pixels each way. 320x240 at scale 0.33 gives 105.6 and 79.2, rounded to 106 and 79, then
    // 106x78.
    int32_t w = std::max(2, static_cast<int32_t>(std::lround(f.width * scale_)) & ~1);
    int32_t h = std::max(2, static_cast<int32_t>(std::lround(f.height * scale_)) & ~1);
    pixel_buffer_pool_attributes attr{f.pixel_format, w, h, {}};
    // Square pixels need no attachment; only another aspect ratio is put on the buffers.
    if (f.pixel_aspect.horizontal_spacing != f.pixel_aspect.vertical_spacing)
        attr.propagated_attachments.push_back({PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, f.pixel_aspect,
                                               PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE});
    pool_.reset();
    // Comes before running_ is set, so that a failure leaves the device stopped and start can be
    // tried again.
    if (int32_t err = pixel_buffer_pool_create(&attr, &pool_); err < 0) return err;
    handlers_ = handlers;
    frame_queue_ = c3_ref<dispatch_queue>::retain(handlers.queue);
    running_ = true;
    int64_t period = NSEC_PER_SEC;
    // The shortest duration sets the pace: 1/30 s gives 1 * 1000000000 / 30 = 33333333 ns. The
    // maximum plays no part in the timing.
    if (media_time_is_numeric(min_duration_) && min_duration_.value > 0)
        period = min_duration_.value * NSEC_PER_SEC / min_duration_.timescale;
    timer_ = dispatch_source_create_timer(queue_.get(), config_.clock);
    // A strong reference here would form a cycle, device to timer to handler to device, and the
    // destructor would never run.
    std::weak_ptr<synthetic_capture_device> weak = weak_from_this();
    dispatch_source_set_event_handler(timer_.get(), [weak] {
        if (auto self = weak.lock()) self->_tick();
    });
    dispatch_source_set_timer(timer_.get(), period, period, 0);
    dispatch_resume(timer_.get());
    _record("start");
    return 0;
}

// Runs on the device's queue. The handler, queue and buffer are copied to locals under the lock,
// so that stop or vanish can clear the members without affecting the rest of the tick.
void synthetic_capture_device::_tick() {
    std::function<void(const capture_frame&)> frame;
    c3_ref<dispatch_queue> q;
    c3_ref<pixel_buffer> pb;
    int64_t n;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_) return;
        // When the pool gives no buffer the tick is skipped before frames_ is raised, so the
        // numbers burnt into delivered pictures have no gap.
        if (pixel_buffer_pool_create_pixel_buffer(pool_.get(), &pb) < 0) return;
        // Numbering starts at 0 and carries on over stop and start, as nothing resets frames_.
        n = frames_++;
        last_image_ = pb.get();
        frame = handlers_.frame;
        q = frame_queue_;
    }
    _paint(pb.get(), n);
    tdu_clock* clock = config_.clock ? config_.clock : tdu_clock_monotonic();
    media_time pts = media_time_make(clock->now_ns(), static_cast<int32_t>(NSEC_PER_SEC));
    // The block owns its copy of the handler and a reference to the buffer, so both last until it
    // has run. A frame posted before stop can therefore still arrive after stop has returned.
    dispatch_async(q.get(), [frame, pb, pts] { frame({pts, pb.get()}); });
}

void synthetic_capture_device::stop() {
    c3_ref<dispatch_source> timer;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_) return;
        // Cleared first, so that a tick which gets the lock later returns without making a frame.
        running_ = false;
        timer = std::move(timer_);
        _record("stop");
    }
    if (timer) dispatch_source_cancel(timer.get());
    // Wait for a tick or report that may be running with the old handlers.
    if (!dispatch_queue_is_current(queue_.get())) dispatch_sync(queue_.get(), [] {});
    std::lock_guard<std::mutex> g(lock_);
    handlers_ = {};
    frame_queue_.reset();
}

bool synthetic_capture_device::is_running() const {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

int32_t synthetic_capture_device::_mode_index(capture_control what) const {
    return static_cast<int32_t>(what);
}

// Reads only config_, which does not change after construction, so it needs no lock and set_mode
// can call it before taking one. A device without a torch refuses every torch mode, off included.
bool synthetic_capture_device::is_mode_supported(capture_control what, int32_t mode) const {
    if (mode < 0 || mode > 2) return false;
    switch (what) {
    case capture_control::focus:
        return config_.focus_modes[mode];
    case capture_control::exposure:
        return config_.exposure_modes[mode];
    case capture_control::white_balance:
        return config_.white_balance_modes[mode];
    case capture_control::torch:
        return config_.torch && mode <= CAPTURE_TORCH_ON;
    }
    return false;
}

int32_t synthetic_capture_device::mode(capture_control what) const {
    std::lock_guard<std::mutex> g(lock_);
    return modes_[_mode_index(what)];
}

int32_t synthetic_capture_device::set_mode(capture_control what, int32_t mode) {
    if (!is_mode_supported(what, mode))
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "synthetic capture: %s mode %d",
                       CONTROL_NAMES[_mode_index(what)], mode);
    std::lock_guard<std::mutex> g(lock_);
    modes_[_mode_index(what)] = mode;
    _record(std::string(CONTROL_NAMES[_mode_index(what)]) + "=" + std::to_string(mode));
    return 0;
}

bool synthetic_capture_device::is_point_of_interest_supported(capture_poi what) const {
    return what == capture_poi::focus ? config_.focus_poi : config_.exposure_poi;
}

capture_point synthetic_capture_device::point_of_interest(capture_poi what) const {
    std::lock_guard<std::mutex> g(lock_);
    return poi_[what == capture_poi::focus ? 0 : 1];
}

int32_t synthetic_capture_device::set_point_of_interest(capture_poi what, capture_point p) {
    if (!is_point_of_interest_supported(what))
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "synthetic capture: no poi");
    // Coordinates are fractions of the picture, 0 to 1 with both ends allowed; the negated form
    // also rejects NaN.
    if (!(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "synthetic capture: poi outside the picture");
    std::lock_guard<std::mutex> g(lock_);
    poi_[what == capture_poi::focus ? 0 : 1] = p;
    _record(std::string(what == capture_poi::focus ? "poi.focus=" : "poi.exposure=") + _f(p.x) + "," +
            _f(p.y));
    return 0;
}

std::vector<std::string> synthetic_capture_device::take_changes() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(changes_, {});
}

void synthetic_capture_device::set_lock_error(int32_t error) {
    std::lock_guard<std::mutex> g(lock_);
    lock_error_ = error;
}

// Must not be called on the device's queue, for instance from a handler, as dispatch_sync would
// wait for itself. The handler is called with lock_ released, so it may query or change the
// device.
void synthetic_capture_device::report_adjusting(capture_control what, bool adjusting) {
    dispatch_sync(queue_.get(), [this, what, adjusting] {
        std::function<void(capture_control, bool)> fn;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!running_) return;
            fn = handlers_.adjusting;
        }
        if (fn) fn(what, adjusting);
    });
}

// Must not be called on the device's queue either. error has to be nonzero, because 0 in
// lost_error_ means the device is present.
void synthetic_capture_device::vanish(int32_t error) {
    dispatch_sync(queue_.get(), [this, error] {
        std::function<void(int32_t)> fn;
        c3_ref<dispatch_source> timer;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Stored even when the device is stopped, so that open, start and
            // lock_for_configuration fail from now on; the handler call and the "lost" record need
            // a running device.
            lost_error_ = error;
            if (!running_) return;
            running_ = false;
            timer = std::move(timer_);
            // Moved out before the handlers are cleared and called after the lock is released, so
            // the handler may call stop, which returns at once because running_ is already false.
            fn = std::move(handlers_.lost);
            handlers_ = {};
            frame_queue_.reset();
            _record("lost");
        }
        if (timer) dispatch_source_cancel(timer.get());
        if (fn) fn(error);
    });
}

int64_t synthetic_capture_device::frame_count() const {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
}

void synthetic_capture_device::sync() {
    dispatch_sync(queue_.get(), [] {});
}

const pixel_buffer* synthetic_capture_device::last_image() const {
    std::lock_guard<std::mutex> g(lock_);
    return last_image_;
}

std::function<void()> synthetic_capture_device::stall_frame_queue() {
    c3_ref<dispatch_queue> q;
    {
        std::lock_guard<std::mutex> g(lock_);
        q = frame_queue_;
    }
    TDU_ASSERT(q);
    // The promise is shared because the returned std::function must be copyable. Calling that
    // function twice would throw from set_value; destroying it uncalled also frees the queue,
    // since an abandoned promise makes its future ready.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    dispatch_async(q.get(), [opened] { opened.wait(); });
    return [gate] { gate->set_value(); };
}
