/*
 * Drives capture cameras and a movie writer from the main thread, turning asynchronous main-queue
 * work into blocking calls by running that queue until a condition holds or a time limit ends.
 * Each added camera goes from synthetic device through provider to LocalCamera, whose video output
 * is pushed into one context channel, paced by one shared clock. The expected order is add,
 * wait_first_frames, start_clock, run_until_ms as often as needed, then detach_all. The movie is
 * separate: it is configured and started in open, fed by pull and finished by close.
 */
#include "mix_render_host.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_clock.hpp"
#include "media/mflow/vclock_timer.hpp"
#include "platform/media_time.hpp"
#include "platform/pixel_buffer.hpp"
#include "source/camera/local_camera.hpp"
#include "source/mio/mio_mwriter_avf.hpp"
#include "source/mio/mio_mwriter_factory.hpp"
#include "support/synthetic_capture_device.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace mix_render_host {

namespace {

// Generous: a loaded machine starts a capture run within it.
constexpr int64_t k_limit_ns = 20 * NSEC_PER_SEC;

bool run_main_until(const std::function<bool()>& done) {
    return dispatch_main_run_until(done, k_limit_ns);
}

} // namespace

struct cameras::impl {
    struct camera {
        int32_t channel = 0, width = 0, height = 0;
        std::shared_ptr<synthetic_capture_device> device;
        std::shared_ptr<AVProvider> provider;
        std::shared_ptr<LocalCamera> cam;
    };
    c3_ref<vcontext> ctx;
    c3_ref<vclock_timer> clock;
    // Set by the first add that gets a picture, so later cameras join a running clock and
    // detach_all stops only a clock that was started.
    bool clock_started = false;
    std::vector<camera> list;
    int64_t t0_ns = 0;
};

cameras::cameras(vcontext* ctx, double hz) : _p(std::make_unique<impl>()) {
    dispatch_main_init();
    _p->ctx = c3_ref<vcontext>::retain(ctx);
    _p->clock = vclock_main_create(hz);
}

// After an explicit detach_all the list is empty and this second call returns at once.
cameras::~cameras() {
    detach_all();
}

bool cameras::add(int32_t channel, int32_t width, int32_t height) {
    synthetic_capture_device_config config;
    config.unique_id = "synthetic:" + std::to_string(channel);
    // The two times are frame durations, 1/30 s and 1/5 s, so the format spans 30 down to 5 frames
    // per second.
    config.formats = {
        {PIXEL_FORMAT_420V, width, height, {1, 1}, {{media_time_make(1, 30), media_time_make(1, 5)}}}};
    config.default_format = 0;
    impl::camera c;
    c.channel = channel;
    c.width = width;
    c.height = height;
    c.device = synthetic_capture_device::create(config);
    c.provider = AVProvider::initWithVideoDevice(c.device);
    c.cam = LocalCamera::initWithAVProvider(c.provider);
    // Connected, the camera hears the first frame of each capture run; the
    // host keeps the capture on.
    c.cam->connect();
    c.cam->enableSource();
    // Taken before the move below empties c.cam; the list entry then keeps the object alive, even
    // if the vector reallocates.
    LocalCamera* cam = c.cam.get();
    // Listed before the waits that can fail, so a camera whose add returns false is still detached
    // and disconnected by detach_all.
    _p->list.push_back(std::move(c));
    // The provider takes outputs once the picture is known.
    if (!run_main_until([cam] { return cam->isPostSwitchInfoAvailable(); })) {
        fprintf(stderr, "mix_render: the camera of channel %d made no picture\n", channel);
        return false;
    }
    if (!_p->clock_started) {
        vclock_timer_start(_p->clock.get());
        _p->clock_started = true;
    }
    cam->pushVideoOutput(_p->ctx.get(), channel, nullptr, _p->clock.get(), dispatch_get_main_queue());
    cam->attachOutputs(nullptr);
    if (cam->toMixerPushable() == nullptr) {
        fprintf(stderr, "mix_render: the camera of channel %d was not attached\n", channel);
        return false;
    }
    return true;
}

bool cameras::wait_first_frames() {
    for (const impl::camera& c : _p->list) {
        vcontext* ctx = _p->ctx.get();
        // A frame counts as arrived when the channel reports the camera's own size. Cameras are
        // waited for in turn, each with its own full limit, while the queue also serves the later
        // ones.
        const bool arrived = run_main_until([&] {
            vcontext_frame_params fp;
            vcontext_get_frame_params(ctx, c.channel, &fp);
            return fp.width == c.width && fp.height == c.height;
        });
        if (!arrived) {
            fprintf(stderr, "mix_render: no frame of the camera reached channel %d\n", c.channel);
            return false;
        }
    }
    return true;
}

void cameras::start_clock() {
    _p->t0_ns = tdu_clock_now(nullptr);
}

void cameras::run_until_ms(int64_t ms) {
    // The target is absolute, so delays do not add up: for ms = 500 called 480 ms after
    // start_clock, wait is 20 ms.
    const int64_t wait = _p->t0_ns + ms * NSEC_PER_MSEC - tdu_clock_now(nullptr);
    // Shared with the queued block, which may still run after this function has returned at its
    // limit.
    auto due = std::make_shared<bool>(false);
    if (wait <= 0) // late: what waits on the main queue still runs first
        dispatch_async(dispatch_get_main_queue(), [due] { *due = true; });
    else
        dispatch_after(dispatch_get_main_queue(), wait, [due] { *due = true; });
    dispatch_main_run_until([due] { return *due; }, std::max<int64_t>(wait, 0) + k_limit_ns);
}

bool cameras::detach_all() {
    if (_p->list.empty()) return true;
    size_t done = 0;
    for (impl::camera& c : _p->list)
        c.cam->detachOutputs([&done] { ++done; });
    // With three cameras the wait ends at the third completion; on a timeout the teardown below
    // still runs and only the result changes.
    const size_t want = _p->list.size();
    const bool ok = run_main_until([&] { return done == want; });
    if (_p->clock_started) {
        vclock_timer_stop(_p->clock.get());
        _p->clock_started = false;
    }
    for (impl::camera& c : _p->list) {
        c.cam->disconnect();
        // A removal that matches nothing passes the provider's queues: three
        // rounds let a stop that is under way end.
        for (int round = 0; round < 3; round++) {
            bool passed = false;
            c.provider->disableVideoOutput(nullptr, [&passed] { passed = true; });
            run_main_until([&passed] { return passed; });
        }
    }
    // Emptying the list makes a further call return true, even if this one reports false.
    _p->list.clear();
    if (!ok) fprintf(stderr, "mix_render: a camera's detachment did not complete\n");
    return ok;
}

struct movie::impl {
    c3_ref<mio_mwriter> w;
};

movie::movie() : _p(std::make_unique<impl>()) {}
movie::~movie() = default;

std::unique_ptr<movie> movie::open(const std::string& path, int32_t width, int32_t height, double fps,
                                   const movie_settings& settings) {
    std::unique_ptr<movie> m(new movie());
    m->_p->w = mio_mwriter_create(path.c_str());
    mio_mwriter* w = m->_p->w.get();
    if (w == nullptr) {
        fprintf(stderr, "mix_render: no movie writer for '%s'\n", path.c_str());
        return nullptr;
    }
    // Everything is configured before start; a bitrate or GOP length of zero or less is not passed
    // on, which leaves the writer's own value in place.
    w->set_size(w, width, height);
    w->set_video_enabled(w, true);
    w->set_video_frame_rate(w, true, static_cast<float>(fps));
    w->set_realtime(w, settings.realtime);
    if (settings.bitrate > 0) w->set_video_bitrate(w, settings.bitrate);
    if (settings.gop_length > 0) w->set_video_gop_length(w, settings.gop_length);
    w->set_frame_reordering(w, settings.frame_reordering);
    if (!w->start(w)) {
        fprintf(stderr, "mix_render: cannot start the movie '%s'\n", path.c_str());
        return nullptr;
    }
    return m;
}

int32_t movie::pull(voutput_cv* output, int32_t ts) {
    // Widened before multiplying: ts = 40 gives 40000 us, and a 32-bit product would overflow past
    // 2147483 ms, about 36 minutes.
    return mio_mwriter_avf_pull_frame_from_mixer(_p->w.get(), output, ts, static_cast<int64_t>(ts) * 1000);
}

bool movie::close() {
    mio_mwriter* w = _p->w.get();
    w->close(w);
    // Read after close, so that a failure while finishing the file counts too.
    return (w->get_busy_flags(w) & MIO_MWRITER_FAILED) == 0;
}

} // namespace mix_render_host
