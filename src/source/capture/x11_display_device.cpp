/*
 * Captures one monitor by polling: the thread begun by start() grabs the picture on a fixed time
 * grid and passes it through a short shared list to tasks on the caller's dispatch queue. open()
 * has to succeed before start(), which fixes the frame period and output size for the whole run,
 * so later changes wait for the next one. One mutex guards the device's state but is released
 * during a grab. A run ends through stop(), or by itself when the grabber reports one of two fatal
 * errors.
 */
#include "source/capture/x11_display_device.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <utility>

struct _x11_waiting_frames {
    std::mutex lock; // guards frames
    // Oldest first; one task is posted to the frame queue for each.
    std::deque<std::pair<media_time, c3_ref<pixel_buffer>>> frames;
};

namespace {

constexpr int32_t X11_MAX_RATE = 30;

// Clearing the lowest bit takes an odd size down by one: 1366 x 0.5 = 683 becomes 682. The floor
// of 2 keeps a tiny scale factor from giving an empty picture.
int32_t _even_at_least_2(double v) {
    auto n = static_cast<int32_t>(std::lround(v));
    n &= ~1;
    return n < 2 ? 2 : n;
}

// Hands a grabbed frame to the frame queue. Every task posted takes the
// oldest waiting frame, so the frames arrive in grab order; when the list is
// full the newest frame takes the place of the oldest and no task is added.
void _hand_over(const std::shared_ptr<_x11_waiting_frames>& waiting, dispatch_queue* queue,
                const std::function<void(const capture_frame&)>& frame_fn, media_time pts,
                c3_ref<pixel_buffer> image) {
    c3_ref<pixel_buffer> dropped; // let go of outside the lock
    {
        // Waiting frames and outstanding tasks stay equal in number, as a full list swaps a frame
        // and posts nothing. The task below relies on this when it takes front() without testing
        // for an empty list.
        std::lock_guard<std::mutex> g(waiting->lock);
        if (waiting->frames.size() >= static_cast<size_t>(X11_DISPLAY_FRAMES_WAITING_MAX)) {
            dropped = std::move(waiting->frames.front().second);
            waiting->frames.pop_front();
            waiting->frames.emplace_back(pts, std::move(image));
            return;
        }
        waiting->frames.emplace_back(pts, std::move(image));
    }
    dispatch_async(queue, [waiting, frame_fn] {
        std::pair<media_time, c3_ref<pixel_buffer>> f;
        {
            std::lock_guard<std::mutex> g(waiting->lock);
            f = std::move(waiting->frames.front());
            waiting->frames.pop_front();
        }
        // Called without the lock, so a slow handler does not hold up the grabbing thread.
        frame_fn(capture_frame{f.first, f.second.get()});
    });
}

} // namespace

X11DisplayDevice::X11DisplayDevice(const char* display_name, const x11_monitor& monitor, tdu_clock* clock)
    : display_name_(display_name ? display_name : ""), monitor_(monitor),
      clock_(clock ? clock : tdu_clock_monotonic()), min_duration_(media_time_make(1, X11_MAX_RATE)) {}

// The thread has to end before the members it uses go away. Only then is a screen-saver suspension
// still in force lifted.
X11DisplayDevice::~X11DisplayDevice() {
    stop();
    std::lock_guard<std::mutex> g(lock_);
    if (grabber_) x11_grabber_suspend_screensaver(grabber_.get(), false);
}

std::string X11DisplayDevice::unique_id() const {
    return "x11-display:" + monitor_.name;
}

std::string X11DisplayDevice::localized_name() const {
    return monitor_.name;
}

int32_t X11DisplayDevice::open() {
    std::lock_guard<std::mutex> g(lock_);
    if (grabber_) return 0;
    return x11_grabber_create(display_name_.empty() ? nullptr : display_name_.c_str(), monitor_, &grabber_);
}

int32_t X11DisplayDevice::lock_for_configuration() {
    std::lock_guard<std::mutex> g(lock_);
    return grabber_ ? 0 : TDU_ERR_ILLEGAL_STATE;
}

void X11DisplayDevice::unlock_for_configuration() {}

std::vector<capture_format> X11DisplayDevice::formats() const {
    capture_format f{PIXEL_FORMAT_BGRA, monitor_.width, monitor_.height, {1, 1}, {}};
    f.frame_rate_ranges.push_back({media_time_make(1, X11_MAX_RATE), media_time_make(1, 1)});
    return {f};
}

int32_t X11DisplayDevice::set_active_format(int32_t index) {
    if (index != 0) return TDU_ERR_ILLEGAL_ARGUMENT;
    std::lock_guard<std::mutex> g(lock_);
    min_duration_ = media_time_make(1, X11_MAX_RATE);
    return 0;
}

// The maximum is checked but not kept, as the grid has a single period. Asking for 1/15 s to 1/5 s
// gives 15 frames per second, and both getters then answer 1/15 s; a minimum of 1/60 s is refused.
int32_t X11DisplayDevice::set_active_frame_durations(media_time min_d, media_time max_d) {
    media_time fastest = media_time_make(1, X11_MAX_RATE), slowest = media_time_make(1, 1);
    if (!media_time_is_numeric(min_d) || !media_time_is_numeric(max_d) ||
        media_time_compare(min_d, fastest) < 0 || media_time_compare(max_d, slowest) > 0 ||
        media_time_compare(min_d, max_d) > 0)
        return TDU_ERR_ILLEGAL_ARGUMENT;
    std::lock_guard<std::mutex> g(lock_);
    min_duration_ = min_d;
    return 0;
}

media_time X11DisplayDevice::active_min_frame_duration() const {
    std::lock_guard<std::mutex> g(lock_);
    return min_duration_;
}

media_time X11DisplayDevice::active_max_frame_duration() const {
    std::lock_guard<std::mutex> g(lock_);
    return min_duration_;
}

int32_t X11DisplayDevice::set_scale_factor(double factor) {
    // The negated form also refuses NaN, for which both comparisons are false.
    if (!(factor > 0 && factor <= 1)) return TDU_ERR_ILLEGAL_ARGUMENT;
    std::lock_guard<std::mutex> g(lock_);
    scale_ = factor;
    return 0;
}

void X11DisplayDevice::output_size(int32_t* width, int32_t* height) const {
    std::lock_guard<std::mutex> g(lock_);
    *width = _even_at_least_2(monitor_.width * scale_);
    *height = _even_at_least_2(monitor_.height * scale_);
}

int32_t X11DisplayDevice::start(const capture_device_handlers& handlers) {
    if (!handlers.queue || !handlers.frame) return TDU_ERR_ILLEGAL_ARGUMENT;
    int32_t w, h;
    // output_size() takes lock_ itself and the mutex is not recursive, so this call has to come
    // before the guard below.
    output_size(&w, &h);
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return TDU_ERR_ILLEGAL_STATE;
    if (!grabber_) return TDU_ERR_ILLEGAL_STATE;
    if (thread_.joinable()) thread_.join(); // a run that ended by itself (lost)
    int64_t period = min_duration_.value * NSEC_PER_SEC / min_duration_.timescale;
    running_ = true;
    stop_requested_ = false;
    // Each run gets its own list: tasks still queued from an earlier run keep theirs and cannot
    // take this run's frames.
    waiting_ = std::make_shared<_x11_waiting_frames>();
    thread_ = std::thread([this, handlers, period, w, h] { run(handlers, period, w, h); });
    return 0;
}

void X11DisplayDevice::run(capture_device_handlers handlers, int64_t period_ns, int32_t out_w,
                           int32_t out_h) {
    pthread_setname_np(pthread_self(), "x11 capture");
    // The queue stays alive until the run's last post.
    auto queue = c3_ref<dispatch_queue>::retain(handlers.queue);
    int64_t next = clock_->now_ns(); // the slot of the next grab
    int32_t lost_error = 0;
    // The lock is held at the loop's test and on leaving the loop, whichever way it ends, and
    // released around the grab so that other methods need not wait for it.
    std::unique_lock<std::mutex> lk(lock_);
    std::shared_ptr<_x11_waiting_frames> waiting = waiting_;
    while (!stop_requested_) {
        c3_ref<x11_grabber> grabber = grabber_;
        lk.unlock();
        c3_ref<pixel_buffer> pb;
        // Read before the grab, this time is both the frame's timestamp and the measure of
        // lateness. With a period of 100, next at 1000 and the time at 1250, next moves by 200 to
        // 1200, and after the grab to 1300.
        int64_t t_ns = clock_->now_ns();
        // A whole period or more behind: the missed slots are skipped, so no
        // burst of stale pictures follows a hold-up.
        if (t_ns - next >= period_ns) next += (t_ns - next) / period_ns * period_ns;
        int32_t st = x11_grabber_grab(grabber.get(), out_w, out_h, &pb);
        // Only these two errors end the run; after another error the slot just goes without a
        // frame. Failed grabs are counted in grabs_ too.
        if (st == TDU_ERR_NO_CONNECTION || st == TDU_ERR_ILLEGAL_STATE) {
            grabs_++;
            lost_error = st;
            lk.lock();
            break;
        }
        if (st == 0)
            _hand_over(waiting, queue.get(), handlers.frame, media_time_make(t_ns / NSEC_PER_USEC, 1000000),
                       std::move(pb));
        grabs_++;
        // The next slot on the grid; one already due is grabbed at once.
        next += period_ns;
        lk.lock();
        // The time left is worked out anew after each wake-up, because wait_for can return early
        // and does not measure with clock_.
        while (!stop_requested_) {
            int64_t left = next - clock_->now_ns();
            if (left <= 0) break;
            wake_.wait_for(lk, std::chrono::nanoseconds(left));
        }
    }
    running_ = false;
    lk.unlock();
    if (lost_error && handlers.lost) handlers.lost(lost_error);
}

// The thread is moved out under the lock but joined outside it, since run() needs lock_ to finish.
// Tasks already posted are not withdrawn, so the frame handler can still run after this returns.
void X11DisplayDevice::stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_requested_ = true;
        t = std::move(thread_);
    }
    wake_.notify_all();
    // A call from the capture thread itself, as from the lost handler, must not join, because a
    // thread cannot wait for its own end.
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
        t.join();
    else if (t.joinable())
        t.detach();
}

bool X11DisplayDevice::is_running() const {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

bool X11DisplayDevice::is_mode_supported(capture_control, int32_t) const {
    return false;
}

int32_t X11DisplayDevice::mode(capture_control what) const {
    return what == capture_control::torch ? CAPTURE_TORCH_OFF : CAPTURE_MODE_LOCKED;
}

int32_t X11DisplayDevice::set_mode(capture_control, int32_t) {
    return TDU_ERR_NOT_SUPPORTED;
}

int32_t X11DisplayDevice::suspend_screensaver(bool suspend) {
    std::lock_guard<std::mutex> g(lock_);
    if (!grabber_) return TDU_ERR_ILLEGAL_STATE;
    return x11_grabber_suspend_screensaver(grabber_.get(), suspend);
}
