/*
 * Presents a V4L2 camera node as a capture_device. open turns the node's formats into the sorted
 * table entries_, and the setters choose an entry and its frame durations. _apply_locked sends
 * that choice to the node, at once when there is no run, otherwise at the next start. start
 * creates a run_state shared with the capture callbacks, which pass frames on to the handler's
 * queue, and stop ends that run. mutex_ guards the table, the choice and run_.
 */
#include "source/capture/v4l2_capture_device.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>

// The state of one capture run. run_, both camera callbacks and each queued frame block share it,
// so the handlers and the queue stay alive until the last queued frame has been handled, even
// after stop.
struct v4l2_capture_device::run_state {
    capture_device_handlers handlers;
    c3_ref<dispatch_queue> queue; // kept until the run has ended
    // Set by on_error without taking mutex_ and read by is_running, hence atomic. A lost run stays
    // in run_ until stop clears it.
    std::atomic<bool> lost{false};
    // Focus status, read on the capture thread only.
    bool has_focus_status = false;
    // The status last seen. start fills it in before capture begins, so the adjusting handler
    // hears of changes only.
    bool focus_busy = false;
};

namespace {

media_time _duration(v4l2_camera_interval i) {
    return media_time_make(i.numerator, static_cast<int32_t>(i.denominator));
}

// Reduces the fraction first: 20/600 has the common divisor 20 and becomes 1/30.
v4l2_camera_interval _interval(media_time d) {
    int64_t num = d.value, den = d.timescale;
    int64_t g = std::gcd(num, den);
    if (g > 1) num /= g, den /= g;
    // Halving both parts roughly keeps the ratio, and rounding up keeps a part of 1 from falling
    // to 0. For example 5000000001/1000000000 becomes 2500000001/500000000, which fits 32 bits.
    while (num > UINT32_MAX || den > UINT32_MAX)
        num = (num + 1) / 2, den = (den + 1) / 2;
    return {static_cast<uint32_t>(num), static_cast<uint32_t>(den)};
}

// The shortest frame duration gives the highest rate. A format without usable ranges yields 0 and
// so sorts as the slowest of its size.
double _fastest_rate(const capture_format& f) {
    double best = 0;
    for (const auto& r : f.frame_rate_ranges) {
        double s = media_time_get_seconds(r.min_frame_duration);
        if (s > 0) best = std::max(best, 1.0 / s);
    }
    return best;
}

// Answers 0 for a format that open must leave out. YUYV and NV12 are delivered alike, which is why
// an entry keeps the node's own pixel format beside the delivered one.
uint32_t _delivered_format(uint32_t v4l2_format) {
    switch (v4l2_format) {
    case V4L2_PIX_FMT_MJPEG:
        return PIXEL_FORMAT_420F;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_NV12:
        return PIXEL_FORMAT_420V;
    default:
        return 0;
    }
}

// Both ends are included, so a range whose ends are equal admits exactly that one duration.
bool _within(media_time lo, media_time t, media_time hi) {
    return media_time_compare(lo, t) <= 0 && media_time_compare(t, hi) <= 0;
}

// Torch has no case of its own and would end up as white balance, so callers must deal with torch
// before calling this.
v4l2_camera_feature _feature(capture_control what) {
    switch (what) {
    case capture_control::focus:
        return v4l2_camera_feature::focus;
    case capture_control::exposure:
        return v4l2_camera_feature::exposure;
    default:
        return v4l2_camera_feature::white_balance;
    }
}

} // namespace

v4l2_capture_device::v4l2_capture_device(v4l2_camera_info info) : info_(std::move(info)) {}

// on_frame holds a bare camera pointer, so the run has to end before cam_ is released.
v4l2_capture_device::~v4l2_capture_device() {
    stop();
}

std::string v4l2_capture_device::unique_id() const {
    return info_.unique_id;
}

std::string v4l2_capture_device::localized_name() const {
    return info_.name;
}

int32_t v4l2_capture_device::open() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // A second open keeps the table, the chosen entry and the durations as they are.
    if (cam_) return 0;
    // The camera and its table are built in locals and stored only at the end, so a failed open
    // leaves the device closed and can be tried again.
    c3_ref<v4l2_camera> cam;
    int32_t st = v4l2_camera_open(info_.path.c_str(), &cam);
    if (st) return TDU_ERR_PASS(st, "cannot open %s", info_.path.c_str());

    // One entry per size of each format we can deliver, sizes in the order
    // the node first lists them.
    std::vector<std::pair<int32_t, int32_t>> size_order;
    std::vector<entry> entries;
    for (const auto& f : cam->formats) {
        uint32_t delivered = _delivered_format(f.pixelformat);
        if (!delivered) continue;
        for (const auto& s : f.sizes) {
            entry e;
            e.pixelformat = f.pixelformat;
            e.format.pixel_format = delivered;
            e.format.width = s.width;
            e.format.height = s.height;
            e.format.pixel_aspect = {1, 1};
            for (const auto& r : s.intervals)
                e.format.frame_rate_ranges.push_back({_duration(r.min_interval), _duration(r.max_interval)});
            entries.push_back(std::move(e));
            std::pair<int32_t, int32_t> wh(s.width, s.height);
            if (std::find(size_order.begin(), size_order.end(), wh) == size_order.end())
                size_order.push_back(wh);
        }
    }
    // The position at which the size was first listed. Each entry's size was added to size_order
    // above, so the search always finds it.
    auto rank = [&](const entry& e) {
        return std::find(size_order.begin(), size_order.end(),
                         std::make_pair(e.format.width, e.format.height)) -
               size_order.begin();
    };
    // Within one size, slower entries come first, and at equal rates Motion-JPEG precedes the
    // others. With YUYV at 10 and Motion-JPEG at 30 frames per second, Motion-JPEG is last; with
    // both at 30, YUYV is last. Code that takes the last entry of a size relies on this order.
    std::stable_sort(entries.begin(), entries.end(), [&](const entry& a, const entry& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        double ra = _fastest_rate(a.format), rb = _fastest_rate(b.format);
        if (ra != rb) return ra < rb;
        return a.pixelformat == V4L2_PIX_FMT_MJPEG && b.pixelformat != V4L2_PIX_FMT_MJPEG;
    });
    if (entries.empty())
        tdu_log("v4l2_capture_device", TDU_LOG_WARNING,
                "v4l2_capture_device: %s offers no YUYV, Motion-JPEG or NV12 format", info_.path.c_str());

    // Start from what the node is set to.
    active_ = 0;
    uint32_t pf = 0;
    int32_t w = 0, h = 0;
    // Searched from the back, so the last of several equal entries is taken. Without a match entry
    // 0 stays chosen, and the node keeps its own format until _apply_locked next runs.
    if (v4l2_camera_get_format(cam.get(), &pf, &w, &h) == 0)
        for (size_t i = entries.size(); i-- > 0;)
            if (entries[i].pixelformat == pf && entries[i].format.width == w &&
                entries[i].format.height == h) {
                active_ = static_cast<int32_t>(i);
                break;
            }
    cam_ = std::move(cam);
    entries_ = std::move(entries);
    min_duration_ = max_duration_ = media_time_invalid;
    if (!entries_.empty() && !entries_[active_].format.frame_rate_ranges.empty()) {
        const auto& ranges = entries_[active_].format.frame_rate_ranges;
        // The shortest duration of the first range is the fallback. The node's present interval
        // replaces it when a range contains it: with a range from 1/30 to 1/5 s and a node set to
        // 1/15 s, both durations become 1/15 s.
        min_duration_ = max_duration_ = ranges.front().min_frame_duration;
        v4l2_camera_interval now;
        if (v4l2_camera_get_frame_interval(cam_.get(), &now) == 0 && now.numerator && now.denominator)
            for (const auto& r : ranges)
                if (_within(r.min_frame_duration, _duration(now), r.max_frame_duration)) {
                    min_duration_ = max_duration_ = _duration(now);
                    break;
                }
    }
    return 0;
}

// Takes no lasting lock. It opens the device if needed and reads the node's format only to learn
// whether the node still answers; the values read are dropped.
int32_t v4l2_capture_device::lock_for_configuration() {
    int32_t st = open();
    if (st) return st;
    uint32_t pf;
    int32_t w, h;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        st = v4l2_camera_get_format(cam_.get(), &pf, &w, &h); // a node that went away answers ENODEV
    }
    if (st) return TDU_ERR_PASS(st, "%s cannot be configured", info_.path.c_str());
    return 0;
}

// Nothing to undo, since lock_for_configuration holds nothing after it returns.
void v4l2_capture_device::unlock_for_configuration() {}

// A position in the result is the index set_active_format takes. The list is a copy, so it can be
// read without mutex_, and it is empty before the first successful open.
std::vector<capture_format> v4l2_capture_device::formats() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<capture_format> out;
    for (const auto& e : entries_)
        out.push_back(e.format);
    return out;
}

int32_t v4l2_capture_device::active_format_index() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return active_;
}

// Sends the active format and frame interval to the node. A refusal is
// logged and capture goes on with what the node keeps.
int32_t v4l2_capture_device::_apply_locked() {
    // The caller holds mutex_. With no camera or no entries there is nothing to send, which counts
    // as success.
    if (!cam_ || entries_.empty()) return 0;
    const entry& e = entries_[active_];
    // The format goes first because the durations were chosen from this format's ranges; if it is
    // refused, the interval is not sent.
    int32_t st = v4l2_camera_set_format(cam_.get(), e.pixelformat, e.format.width, e.format.height);
    if (st) {
        tdu_log("v4l2_capture_device", TDU_LOG_WARNING,
                "v4l2_capture_device: %s refused the format %dx%d (error %d)", info_.path.c_str(),
                e.format.width, e.format.height, st);
        return st;
    }
    // The durations are invalid when the format lists no intervals, and the node then keeps its
    // own rate.
    if (!media_time_is_numeric(min_duration_)) return 0;
    v4l2_camera_interval applied;
    // Only the minimum duration is sent, so the highest permitted rate is requested. The interval
    // the node settles on is not copied back to the members.
    st = v4l2_camera_set_frame_interval(cam_.get(), _interval(min_duration_), &applied);
    if (st)
        TDU_LOG_LIMITED("v4l2_capture_device", TDU_LOG_WARNING,
                        "v4l2_capture_device: %s refused the frame interval (error %d)", info_.path.c_str(),
                        st);
    return st;
}

int32_t v4l2_capture_device::set_active_format(int32_t index) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (index < 0 || index >= static_cast<int32_t>(entries_.size()))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "format index %d of %zu", index, entries_.size());
    active_ = index;
    const auto& ranges = entries_[active_].format.frame_rate_ranges;
    // Durations set for the previous format may lie outside the new one's ranges, so they start
    // over from the first range.
    min_duration_ = max_duration_ = ranges.empty() ? media_time_invalid : ranges.front().min_frame_duration;
    // While a run exists the choice is only stored and 0 is returned; the next start applies it. A
    // lost run counts as existing until stop.
    return run_ ? 0 : _apply_locked();
}

int32_t v4l2_capture_device::set_active_frame_durations(media_time min_frame_duration,
                                                        media_time max_frame_duration) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (entries_.empty() || !media_time_is_numeric(min_frame_duration) ||
        !media_time_is_numeric(max_frame_duration) ||
        media_time_compare(min_frame_duration, max_frame_duration) > 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad frame durations");
    bool inside = false;
    // One single range must hold both durations. With two fixed ranges of 1/30 s and 1/15 s, a
    // minimum of 1/30 and a maximum of 1/15 is refused, although each value is listed.
    for (const auto& r : entries_[active_].format.frame_rate_ranges)
        inside |= _within(r.min_frame_duration, min_frame_duration, r.max_frame_duration) &&
                  _within(r.min_frame_duration, max_frame_duration, r.max_frame_duration);
    if (!inside)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "frame durations outside the ranges of the active format");
    min_duration_ = min_frame_duration;
    max_duration_ = max_frame_duration;
    return run_ ? 0 : _apply_locked();
}

media_time v4l2_capture_device::active_min_frame_duration() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return min_duration_;
}

media_time v4l2_capture_device::active_max_frame_duration() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return max_duration_;
}

int32_t v4l2_capture_device::start(const capture_device_handlers& handlers) {
    if (!handlers.queue || !handlers.frame)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "start needs a queue and a frame handler");
    int32_t st = open();
    if (st) return st;
    if (is_running()) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s is capturing already", info_.path.c_str());
    stop(); // the end of a lost run, outside the lock like every stop
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Checked again because mutex_ was free after is_running, and another thread may have started
    // a run meanwhile.
    if (run_) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s is capturing already", info_.path.c_str());
    _apply_locked(); // logged; capture goes on with what the node keeps

    auto run = std::make_shared<run_state>();
    run->handlers = handlers;
    run->queue = c3_ref<dispatch_queue>::retain(handlers.queue);
    bool busy = false;
    // A camera that cannot report its focus status fails this query, and on_frame then skips the
    // query for the whole run.
    run->has_focus_status = v4l2_camera_is_adjusting_focus(cam_.get(), &busy) == 0;
    run->focus_busy = busy;
    v4l2_camera* cam = cam_.get();
    const int64_t base_ns = static_cast<int64_t>(tdu_process_start_mach_time());
    // cam is not retained here: cam_, or the local reference in stop, outlives the run. Frame
    // times arrive in microseconds since process start, so 2000000 with a base of 5000000000 ns
    // gives 7000000000 ns.
    auto on_frame = [run, cam, base_ns](pixel_buffer* pb, int64_t time_us, uint32_t) {
        // The time on the monotonic clock itself, in nanoseconds.
        media_time pts = media_time_make(time_us * 1000 + base_ns, 1000000000);
        // The block runs after this callback has returned, so it needs its own reference to the
        // buffer.
        auto image = c3_ref<pixel_buffer>::retain(pb);
        dispatch_async(run->queue.get(), [run, image, pts] { run->handlers.frame({pts, image.get()}); });
        if (run->has_focus_status) {
            bool busy = false;
            // Unlike frames, a focus change is reported directly on the capture thread, so its
            // handler may call into this device while another thread is in stop.
            if (v4l2_camera_is_adjusting_focus(cam, &busy) == 0 && busy != run->focus_busy) {
                run->focus_busy = busy;
                if (run->handlers.adjusting) run->handlers.adjusting(capture_control::focus, busy);
            }
        }
    };
    auto on_error = [run](int32_t error) {
        // Marked before the handler is called, so a handler that asks is_running gets false. run_
        // is left for stop to clear.
        run->lost = true;
        if (run->handlers.lost) run->handlers.lost(error);
    };
    // If this fails, run_ stays empty and a later start can try again. An error that arrives
    // before run_ is stored is not missed, because the flag lives in the shared run_state.
    st = v4l2_camera_start(cam, on_frame, on_error);
    if (st) return TDU_ERR_PASS(st, "%s cannot start", info_.path.c_str());
    run_ = std::move(run);
    return 0;
}

void v4l2_capture_device::stop() {
    // The capture thread is waited for without the lock: its adjusting
    // handler may be asking the device for a mode at this moment.
    std::shared_ptr<run_state> run;
    c3_ref<v4l2_camera> cam;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (!run_) return;
        // Moving run_ out under the lock leaves the stopping to one caller; a second stop finds it
        // empty and returns without waiting.
        run = std::move(run_);
        cam = cam_;
    }
    v4l2_camera_stop(cam.get());
}

bool v4l2_capture_device::is_running() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return run_ && !run_->lost;
}

bool v4l2_capture_device::is_mode_supported(capture_control what, int32_t mode) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (!cam_) return false;
    if (what == capture_control::torch)
        return (mode == CAPTURE_TORCH_OFF || mode == CAPTURE_TORCH_ON) && v4l2_camera_has_torch(cam_.get());
    return v4l2_camera_is_mode_supported(cam_.get(), _feature(what), mode);
}

int32_t v4l2_capture_device::mode(capture_control what) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (!cam_) return CAPTURE_MODE_LOCKED;
    if (what == capture_control::torch) {
        bool on = false;
        // A failed read counts as off: && binds before the conditional, so ON needs both a
        // successful read and on being true.
        return v4l2_camera_get_torch(cam_.get(), &on) == 0 && on ? CAPTURE_TORCH_ON : CAPTURE_TORCH_OFF;
    }
    int32_t m = CAPTURE_MODE_LOCKED;
    return v4l2_camera_get_mode(cam_.get(), _feature(what), &m) == 0 ? m : CAPTURE_MODE_LOCKED;
}

int32_t v4l2_capture_device::set_mode(capture_control what, int32_t mode) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // is_mode_supported locks mutex_ again, which a recursive mutex permits. It also answers false
    // while the device is closed, so cam_ is set in the calls below.
    if (!is_mode_supported(what, mode)) return TDU_ERR_NOT_SUPPORTED;
    if (what == capture_control::torch) return v4l2_camera_set_torch(cam_.get(), mode == CAPTURE_TORCH_ON);
    return v4l2_camera_set_mode(cam_.get(), _feature(what), mode);
}

bool v4l2_capture_device::has_torch() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return cam_ && v4l2_camera_has_torch(cam_.get());
}

bool v4l2_capture_device::is_point_of_interest_supported(capture_poi) const {
    return false;
}

// A fixed answer, since set_point_of_interest refuses every point.
capture_point v4l2_capture_device::point_of_interest(capture_poi) const {
    return {0.5f, 0.5f};
}

int32_t v4l2_capture_device::set_point_of_interest(capture_poi, capture_point) {
    return TDU_ERR_NOT_SUPPORTED;
}

// The devices are made from the listing alone and are not opened, so formats() is empty until open
// succeeds.
std::vector<std::shared_ptr<capture_device>> v4l2_capture_device_devices() {
    std::vector<std::shared_ptr<capture_device>> out;
    for (auto& info : v4l2_camera_list())
        out.push_back(std::make_shared<v4l2_capture_device>(std::move(info)));
    return out;
}
