/*
 * Runs a capture device and fans its frames out to registered outputs, each on its own queue.
 * Start, stop and restart set a target state on the main thread; transitions then pass one at a
 * time through the switch queue, which calls back to the main thread for the session work. Frames
 * arrive on the capture queue, where the first one of a run may have to establish the picture
 * geometry before any output is served. Output registration, removal and the control schedule also
 * go through the switch queue and change their data on the capture queue, so they never interleave
 * with a frame.
 */
#include "source/capture/avprovider.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_math.hpp"
#include "foundation/tdu_media.hpp"
#include "foundation/tdu_thread.hpp"
#include "platform/format_description.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

struct AVProvider::_session {
    std::string preset = AVCaptureSessionPresetHigh;
    std::shared_ptr<capture_device> input;
    bool configuring = false;
    // Also true for a session without input, which has no device to stop later.
    bool running = false;
};

namespace {

// Runs fn on q and waits for it (at once when already on q).
void _sync_on(dispatch_queue* q, const std::function<void()>& fn) {
    // A synchronous dispatch to the queue already running this code would wait for itself forever.
    if (dispatch_queue_is_current(q))
        fn();
    else
        dispatch_sync(q, fn);
}

// Gives the length of one frame, so 25 frames per second becomes 40 ms and a higher rate compares
// as a smaller value.
media_time _rate_duration(float rate) {
    tdu_media_cmtime t = tdu_media_frame_rate_to_cmtime(rate);
    if (!(t.flags & TDU_MEDIA_CMTIME_VALID)) return media_time_invalid;
    return media_time_make(t.value, t.timescale);
}

bool _le(media_time a, media_time b) {
    return media_time_compare(a, b) <= 0;
}

std::string _error_text(int32_t error) {
    // The message is owned here and must be freed; when there is none, the number stands in for
    // it.
    char* m = tdu_err_message(error);
    std::string s = m ? m : std::to_string(error);
    free(m);
    return s;
}

// A single pixel aspect ratio of 4:3 under the key "k" gives "{ k = 4:3; }"; an empty list gives
// "{ }".
std::string _attachments_text(const std::vector<pixel_buffer_attachment>& list) {
    std::string s = "{";
    for (const auto& a : list) {
        s += " " + a.key + " = ";
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The choice is made at compile time because std::to_string does not accept a
                // string or an aspect ratio.
                if constexpr (std::is_same_v<T, std::string>)
                    s += v;
                else if constexpr (std::is_same_v<T, pixel_aspect_ratio>)
                    s += std::to_string(v.horizontal_spacing) + ":" + std::to_string(v.vertical_spacing);
                else
                    s += std::to_string(v);
            },
            a.value);
        s += ";";
    }
    return s + " }";
}

} // namespace

// ---- outputs ----------------------------------------------------------------

AVProviderVideoOutput::AVProviderVideoOutput(mflow_vpushable* pusher, mflow_venc* encoder, dispatch_queue* q)
    : vpusher(c3_ref<mflow_vpushable>::retain(pusher)), queue(c3_ref<dispatch_queue>::retain(q)),
      enc(c3_ref<mflow_venc>::retain(encoder)) {}

// Whoever retires an output must drop its references first, as _removeOutput and ~AVProvider do.
AVProviderVideoOutput::~AVProviderVideoOutput() {
    TDU_ASSERT(!vpusher);
    TDU_ASSERT(!queue);
}

// ---- creation ---------------------------------------------------------------

AVProvider::AVProvider(tdu_clock* clock) : _clock(clock ? clock : tdu_clock_monotonic()) {}

std::shared_ptr<AVProvider> AVProvider::initWithVideoDevice(std::shared_ptr<capture_device> device,
                                                            tdu_clock* clock) {
    std::shared_ptr<AVProvider> p(new AVProvider(clock));
    // The device must be stored before _initAll, which opens it. Setup runs only once the
    // shared_ptr exists, since shared_from_this does not work inside a constructor.
    p->_fixedVideoCapDev = std::move(device);
    p->_initAll();
    return p;
}

AVProvider::~AVProvider() {
    // The device's handlers hold weak references only, so a provider can be destroyed while its
    // device is still running. Queued transitions hold strong ones, so none is pending here.
    if (capSession && capSession->running && capSession->input) capSession->input->stop();
    // Outputs still registered die with the provider: nothing reaches them any more.
    for (auto& out : _voutputs) {
        // Needed for the asserts in ~AVProviderVideoOutput. Frame blocks already queued carry
        // their own references to the pusher and the encoder.
        out->vpusher.reset();
        out->enc.reset();
        out->queue.reset();
    }
}

void AVProvider::_initAll() {
    dispatch_assert_main_queue();
    _duplicator = mflow_nat_vframe_duplicator_create();
    cc_cap_reset(&_ccCap);
    _voutputs.clear();
    _mts_offset = tdu_apl_mach_abs_time_to_us(0);
    _switch_queue = dispatch_queue_create("avprovider switch");
    _cap_queue = dispatch_queue_create("avprovider cap");
    dispatch_queue_set_wait_rank(_cap_queue.get(), DISPATCH_WAIT_RANK_CAPTURE);
    // In microseconds: a ceiling of about 100 frames per second until a schedule entry sets
    // another period. A 30 frames per second camera passes unthinned.
    _enc_theo_frame_period = 10000;
    resetInfo();
    // Comes before the control features, which are set up only if an input was accepted and
    // _providesVideo is set.
    _initAVSession();
    _initControlFeatures();
}

void AVProvider::_initAVSession() {
    capSession = std::make_unique<_session>();
    _initInputs();
    if (!hasVideo()) return;
    // The frame output: every frame of the input goes to "avprovider cap",
    // none is discarded for being late.
    _videoCapOut = true;
}

void AVProvider::_initControlFeatures() {
    if (_providesVideo) {
        initCameraControl();
        initZoom();
    }
}

void AVProvider::_initInputs() {
    _beginConf();
    _setPreset(AVCaptureSessionPresetHigh);
    if (_fixedVideoCapDev) _setVideoDevice(_fixedVideoCapDev);
    _commitConf();
}

bool AVProvider::prepareSwitch(const src_conf*) {
    // With false, confSwitch gives up before it queues anything and a running capture goes on
    // undisturbed. A source that can switch overrides this.
    return false;
}

void AVProvider::applySwitch() {
    // Drops the current input without stopping it, so this may run only while the session is
    // stopped, as in sessionWillStartRunning.
    _initInputs();
    _initControlFeatures();
}

// ---- configuration ----------------------------------------------------------

void AVProvider::_beginConf() {
    capSession->configuring = true;
    // _setVideoInput refuses a second input, so the old one has to go before another can be set.
    capSession->input.reset();
    _providesVideo = false;
    _videoIn.reset();
    // Zero asks setActiveDeviceVideoFrameRate for a variable rate.
    _frameRate = 0;
}

bool AVProvider::_setPreset(const std::string& preset) {
    if (preset != AVCaptureSessionPresetHigh) {
        tdu_log("avprovider", TDU_LOG_WARNING, "capture session do not support this preset");
        return false;
    }
    capSession->preset = preset;
    return true;
}

bool AVProvider::_setVideoDevice(const std::shared_ptr<capture_device>& device) {
    TDU_ASSERT(capSession);
    // A missing device is turned into an error code so that it shares the failure path of a device
    // that does not open.
    int32_t err = device ? device->open() : TDU_ERR_ILLEGAL_ARGUMENT;
    if (err < 0) {
        tdu_log("avprovider", TDU_LOG_WARNING, "no video capture device found: %s", _error_text(err).c_str());
        return false;
    }
    if (!_setVideoInput(device)) return false;
    // Remembered only after the device has been accepted as input, so a failure leaves the member
    // as it was.
    _videoCapDev = device;
    return true;
}

bool AVProvider::_setVideoInput(const std::shared_ptr<capture_device>& input) {
    if (!input || capSession->input) {
        tdu_log("avprovider", TDU_LOG_WARNING, "cannot use the video capture device as input");
        return false;
    }
    capSession->input = input;
    _videoIn = input;
    _providesVideo = true;
    return true;
}

void AVProvider::_commitConf() {
    capSession->configuring = false;
    // The frame rate is changed only while the device's configuration lock is held; if the lock is
    // refused, the device keeps its rate.
    if (_videoCapDev && _videoCapDev->lock_for_configuration() == 0) {
        setActiveDeviceVideoFrameRate(_frameRate);
        _videoCapDev->unlock_for_configuration();
    }
}

// Works on frame durations, the inverse of rates: the minimum duration of a range is its fastest
// rate. Without a device, a valid active format or any range, the device is left unchanged.
void AVProvider::setActiveDeviceVideoFrameRate(float rate) {
    capture_device* dev = _videoCapDev.get();
    if (!dev) return;
    std::vector<capture_format> formats = dev->formats();
    int32_t active = dev->active_format_index();
    if (active < 0 || active >= static_cast<int32_t>(formats.size())) return;
    const std::vector<capture_frame_rate_range>& ranges =
        formats[static_cast<size_t>(active)].frame_rate_ranges;
    if (ranges.empty()) return;
    auto apply = [&](media_time min_d, media_time max_d) {
        if (int32_t err = dev->set_active_frame_durations(min_d, max_d); err < 0)
            TDU_LOG_LIMITED("AVProvider", TDU_LOG_WARNING, "AVProvider: cannot set the frame rate: %s",
                            _error_text(err).c_str());
    };
    if (rate == 0) {
        // A variable rate between 25 and 30 frames per second where a range allows it.
        media_time d30 = _rate_duration(30), d25 = _rate_duration(25);
        // The range must span 33.3 ms to 40 ms completely. One of 15 to 30 frames per second
        // qualifies; one fixed at 30 does not and falls through to the constant rate below.
        for (const auto& r : ranges)
            if (_le(r.min_frame_duration, d30) && _le(d25, r.max_frame_duration)) return apply(d30, d25);
        rate = 30;
    }
    media_time d = _rate_duration(rate);
    for (const auto& r : ranges)
        if (_le(r.min_frame_duration, d) && _le(d, r.max_frame_duration)) return apply(d, d);
    // Outside every range: the fastest rate when asked for more, the slowest
    // when asked for less.
    media_time best = ranges.front().max_frame_duration;
    // Begins with the longest duration of all ranges, the answer when the wanted rate is slower
    // than everything on offer.
    for (const auto& r : ranges)
        if (media_time_compare(r.max_frame_duration, best) > 0) best = r.max_frame_duration;
    // Prefers the shortest duration that is still no faster than asked. With a range of 5 to 30,
    // asking for 60 gives 30, while asking for 2 keeps the 5 found above. Between two ranges the
    // nearest slower rate wins.
    for (const auto& r : ranges)
        if (_le(d, r.min_frame_duration) && media_time_compare(r.min_frame_duration, best) < 0)
            best = r.min_frame_duration;
    apply(best, best);
}

// ---- the state machine (main thread) -----------------------------------------

void AVProvider::startCapture() {
    dispatch_assert_main_queue();
    tdu_log("AVProvider", TDU_LOG_INFO, "AVProvider: startCapture");
    // A pending restart (2) already ends in a running session, so a start adds nothing to it.
    if (_targetState != 0) return;
    _targetState = 1;
    _applyTargetState();
}

void AVProvider::stopCapture() {
    dispatch_assert_main_queue();
    tdu_log("AVProvider", TDU_LOG_INFO, "AVProvider: stopCapture");
    if (_targetState == 0) return;
    _targetState = 0;
    _applyTargetState();
}

void AVProvider::restartCapture() {
    dispatch_assert_main_queue();
    tdu_log("AVProvider", TDU_LOG_INFO, "AVProvider: restartCapture");
    if (_targetState == 2) return;
    _targetState = 2;
    _applyTargetState();
}

// _state is 0 stopped, 1 starting, 2 running, 3 stopping; _targetState is 0 stop, 1 run, 2
// restart. A restart of a running session therefore stops it first and starts it when this is
// called again in state 0.
void AVProvider::_applyTargetState() {
    if (_state == 2 && _targetState != 1) {
        _stopSession();
    } else if (_state == 0) {
        // Once stopped, a restart is just a start. If the target stayed 2, reaching the running
        // state would stop the session again, without end.
        if (_targetState == 2) _targetState = 1;
        if (_targetState == 1) _startSession();
    }
    // States 1 and 3: the end of the transition applies the target again.
}

void AVProvider::_startSession() {
    _state = 1;
    // Must precede the queued start: it may replace the input, and it raises the detection number
    // that _startRunning hands to the frame handler.
    sessionWillStartRunning();
    if (_videoCapDev) _observingAdjustments = true;
    _queueTransition(true);
}

void AVProvider::_stopSession() {
    _state = 3;
    _observingAdjustments = false;
    sessionWillStopRunning();
    _queueTransition(false);
}

// The session call and then the new state, each on the main thread, from
// "avprovider switch": a transition asked for later waits for this one.
void AVProvider::_queueTransition(bool start) {
    auto self = shared_from_this();
    dispatch_async(_switch_queue.get(), [self, start] {
        // Marks the change as the provider's own, so that the session callbacks do not report it
        // to the delegate.
        self->_sessionSwitching = true;
        // The switch queue blocks here until the main thread has done the work, so the main thread
        // must never wait synchronously for the switch queue: each would wait for the other.
        dispatch_sync_main([&] { start ? self->_startRunning() : self->_stopRunning(); });
        self->_sessionSwitching = false;
        dispatch_sync_main([&] {
            // The state follows the transition, not its success. If the device refused to start,
            // the state is still 2, and a later stop finds nothing running and simply returns to
            // 0.
            self->_state = start ? 2 : 0;
            if (start)
                self->sessionDidStartRunning();
            else
                self->sessionDidStopRunning();
            // Picks up a target that changed meanwhile: a stop asked for while starting is carried
            // out now.
            self->_applyTargetState();
        });
    });
}

void AVProvider::sessionWillStartRunning() {
    if (_applySwitchOnStart) {
        // Geometry notifications of the previous configuration not yet
        // delivered are dropped.
        _pendingStateNotification2 = _pendingStateNotification1.load();
        if (_infoAvailable) {
            resetInfo();
            std::shared_ptr<AVProviderStateDelegate> d;
            {
                // The lock covers only the copying of the pointer. The delegate is called after it
                // is released, so it may set delegates from its callback without deadlock.
                std::lock_guard<std::mutex> g(_delegate_lock);
                d = _stateDelegate.lock();
            }
            if (d) d->avProviderInfoDidBecomeUnavailable();
        }
        applySwitch();
        _applySwitchOnStart = false;
    }
    std::lock_guard<std::mutex> g(_detection_lock);
    // Frames of an earlier run carry the old number and can no longer set the geometry. The lock
    // makes this atomic with the final check in _detect.
    _detection++;
    // A geometry already announced is kept across a restart. One that was measured but not yet
    // announced is measured again, which also posts a new announcement.
    _detectionDone = _infoAvailable;
    // A run whose geometry is detected afresh drops the notifications of the
    // run before that have not reached the main thread: they would tell of a
    // geometry that is no longer known.
    if (!_detectionDone) _pendingStateNotification2 = _pendingStateNotification1.load();
}

void AVProvider::sessionDidStopRunning() {
    auto self = shared_from_this();
    // The duplicator is used on the capture queue, so it is reset there, behind the frames already
    // queued.
    dispatch_async(_cap_queue.get(), [self] { mflow_nat_vframe_duplicator_reset(self->_duplicator.get()); });
}

bool AVProvider::confSwitch(const src_conf* c) {
    dispatch_assert_main_queue();
    if (!prepareSwitch(c)) return false;
    auto self = shared_from_this();
    // Behind any start or stop already asked for.
    dispatch_async(_switch_queue.get(), [self] {
        dispatch_sync_main([&] {
            // Set immediately before the restart, since the next start consumes it. The restart
            // also starts a capture that was stopped, and if one is already pending, that one
            // applies the switch.
            self->_applySwitchOnStart = true;
            self->restartCapture();
        });
    });
    return true;
}

// ---- the session (main thread) ------------------------------------------------

void AVProvider::_startRunning() {
    _session& s = *capSession;
    if (s.running) return;
    if (!s.input || !_videoCapOut) {
        // A session without input runs and delivers nothing.
        s.running = true;
        _sessionDidStartRunning();
        return;
    }
    // Identifies this start, so that a loss reported late for an earlier one can be told apart in
    // _deviceLost.
    uint64_t run = ++_run;
    uint64_t detection = _detection.load();
    // The handlers stay with the device, which the provider itself holds; strong references could
    // keep both alive in a cycle.
    std::weak_ptr<AVProvider> weak = weak_from_this();
    capture_device_handlers h;
    h.queue = _cap_queue.get();
    h.frame = [weak, detection](const capture_frame& f) {
        if (auto p = weak.lock()) p->_captureOutput(f, detection);
    };
    h.adjusting = [weak](capture_control what, bool adjusting) {
        if (auto p = weak.lock()) p->_deviceAdjusting(what, adjusting);
    };
    h.lost = [weak, run](int32_t error) {
        // Session state belongs to the main thread, so the loss is handled there. By then the
        // session may have been stopped or started again, hence the run number.
        dispatch_async(dispatch_get_main_queue(), [weak, run, error] {
            if (auto p = weak.lock()) p->_deviceLost(run, error);
        });
    };
    if (int32_t err = s.input->start(h); err < 0) {
        _sessionErrorNotification(err);
        return;
    }
    s.running = true;
    _sessionDidStartRunning();
}

void AVProvider::_stopRunning() {
    _session& s = *capSession;
    if (!s.running) return;
    if (s.input) s.input->stop();
    s.running = false;
    _sessionDidStopRunning();
}

// The session started or stopped: news for the delegate only when the
// provider did not do it itself.
void AVProvider::_sessionDidStartRunning() {
    if (!_sessionSwitching) _sessionChangedByItself(true);
}

void AVProvider::_sessionDidStopRunning() {
    if (!_sessionSwitching) _sessionChangedByItself(false);
}

void AVProvider::_sessionChangedByItself(bool running) {
    if (!dispatch_is_main_thread())
        tdu_log("AVProvider", TDU_LOG_WARNING, "AVProvider: bad notification thread in %s",
                running ? "_sessionDidStartRunning:" : "_sessionDidStopRunning:");
    std::shared_ptr<AVProviderCaptureSessionStateDelegate> d;
    {
        std::lock_guard<std::mutex> g(_delegate_lock);
        d = _captureSessionStateDelegate.lock();
    }
    if (!d) return;
    if (running)
        d->captureSessionDidResume();
    else
        d->captureSessionDidSuspend();
}

void AVProvider::_sessionErrorNotification(int32_t error) {
    tdu_log("AVProvider", TDU_LOG_WARNING, "AVProvider session error: %s", _error_text(error).c_str());
}

// The device went away while the session ran: the session has stopped by
// itself; say so and bring the state machine to "stopped" so that a later
// start begins from a clean state.
void AVProvider::_deviceLost(uint64_t run, int32_t error) {
    // Ignores a loss from an earlier start or one that arrives after the session was stopped.
    if (run != _run || !capSession->running) return;
    _sessionErrorNotification(error);
    if (capSession->input) capSession->input->stop();
    capSession->running = false;
    _sessionChangedByItself(false); // also while a transition of the provider's own is under way
    // In state 2 this queues an ordinary stop, which finds the session no longer running and only
    // brings the state to 0. During a transition it takes effect when that ends.
    _targetState = 0;
    _applyTargetState();
}

// ---- frames ("avprovider cap") ------------------------------------------------

int64_t AVProvider::_nowUs() const {
    // The same offset is added here and in _frameTime, and the schedule's due times are derived
    // from this clock.
    return _clock->now_ns() / NSEC_PER_USEC + _mts_offset;
}

int64_t AVProvider::_frameTime(media_time pts) {
    // A frame without a usable timestamp is given the current time. Otherwise 3003 at a timescale
    // of 30000 becomes 100100 microseconds plus the offset.
    if (!media_time_is_numeric(pts) || pts.timescale <= 0) return _nowUs();
    return tdu_media_cmtime_to_us(&_cmtime_helper, pts) + _mts_offset;
}

// Measures the picture from one frame and then commits the result under the lock. On false the
// caller drops the frame, and the next one tries again.
bool AVProvider::_detect(pixel_buffer* image, int64_t t, uint64_t detection) {
    if (!image || detection != _detection.load()) return false;
    _width = image->width;
    _height = image->height;
    // The remainder of a negative number is negative in C++, hence the second step: -90 becomes
    // 270.
    _rotation = ((_systemRotation + _imageRotation) % 360 + 360) % 360;
    c3_ref<format_description> fd;
    presentation_size s{static_cast<double>(image->width), static_cast<double>(image->height)};
    // Without a format description the plain pixel size serves as the presentation size.
    if (format_description_create_for_image_buffer(image, &fd) == 0)
        s = format_description_get_presentation_dimensions(fd.get(), true);
    s = presentationDimensionHook(s);
    float far = static_cast<float>(s.width / s.height);
    _far = far;
    // For 720x576 pixels shown as 768x576, far is 1.333 and the pixel aspect ratio 576 * 1.333 /
    // 720, about 1.067.
    _par = static_cast<float>(image->height) * far / static_cast<float>(image->width);
    _isomorphic_width = static_cast<float>(s.width);
    _isomorphic_height = static_cast<float>(s.height);
    char fourcc[8];
    TDU_LOG_LIMITED("avprovider", TDU_LOG_INFO, "avprovider: frame=%dx%d par=%g rot=%d type=%s", image->width,
                    image->height, static_cast<double>(_par.load()), _rotation,
                    tdu_media_fourcc_to_str(fourcc, sizeof fourcc, image->format));
    auto non_propagated = pixel_buffer_get_attachments(image, PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE);
    if (!non_propagated.empty())
        tdu_log("avprovider", TDU_LOG_INFO, "avprovider: nonPropagatedVideoAttachments=%s",
                _attachments_text(non_propagated).c_str());
    auto propagated = pixel_buffer_get_attachments(image, PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    if (!propagated.empty())
        tdu_log("avprovider", TDU_LOG_INFO, "avprovider: propagatedVideoAttachments=%s",
                _attachments_text(propagated).c_str());
    // A start since the check above wants the geometry of its own frames:
    // what this frame left above is measured again from the next one.
    std::lock_guard<std::mutex> g(_detection_lock);
    if (detection != _detection.load()) return false;
    // Makes each output receive the new geometry ahead of its next picture.
    for (auto& out : _voutputs)
        out->frame_params_sent = false;
    _prev_video_mts = t;
    // Due exactly at this frame's time, so the frame that settled the geometry also passes the
    // pacing.
    _enc_theo_mts = static_cast<uint32_t>(t);
    _detectionDone = true;
    bool has_delegate;
    {
        // Taken while _detection_lock is held. Code that needs both must keep this order;
        // sessionWillStartRunning releases this one before it takes the other.
        std::lock_guard<std::mutex> g(_delegate_lock);
        has_delegate = !_stateDelegate.expired();
    }
    if (has_delegate) {
        // The first counter counts announcements posted, the second those delivered or dropped.
        // Setting them equal cancels whatever is still on its way to the main thread.
        _pendingStateNotification1++;
        std::weak_ptr<AVProvider> weak = weak_from_this();
        dispatch_async(dispatch_get_main_queue(), [weak] {
            if (auto p = weak.lock()) p->_postInfoAvailable();
        });
    }
    return true;
}

void AVProvider::_postInfoAvailable() {
    // Equal counters mean this announcement was cancelled. If one was cancelled and another posted
    // since (2 against 1), whichever message arrives first announces and the other finds them
    // equal.
    if (_pendingStateNotification2.load() == _pendingStateNotification1.load()) return;
    _pendingStateNotification2++;
    // Superseded by a switch, or by a start that forgot the geometry.
    if (_applySwitchOnStart || !_detectionDone) return;
    _infoAvailable = true;
    std::shared_ptr<AVProviderStateDelegate> d;
    {
        std::lock_guard<std::mutex> g(_delegate_lock);
        d = _stateDelegate.lock();
    }
    if (d) d->avProviderInfoDidBecomeAvailable();
}

void AVProvider::_captureOutput(const capture_frame& frame, uint64_t detection) {
    int64_t t = _frameTime(frame.pts);
    if (!_detectionDone && !_detect(frame.image, t, detection)) return;
    if (!frame.image) return;
    // A change of setting takes effect between two frames, and the duplicator starts afresh each
    // time.
    if (_is_duplicator_enabled_ack != _is_duplicator_enabled) {
        _is_duplicator_enabled_ack = _is_duplicator_enabled;
        mflow_nat_vframe_duplicator_reset(_duplicator.get());
    }
    c3_ref<pixel_buffer> image;
    if (_is_duplicator_enabled_ack)
        image = mflow_nat_vframe_duplicator_duplicate(_duplicator.get(), frame.image);
    // Also the fallback when duplication yields nothing. The reference keeps the picture alive for
    // the outputs, which use it after this call has returned.
    if (!image) image = c3_ref<pixel_buffer>::retain(frame.image);

    for (const auto& out : _voutputs) {
        // Skipping comes before anything is recorded, so unsent frame parameters, pacing and
        // schedule simply wait for the next frame.
        if (out->busy.load()) continue; // the previous frame still waits on the output's queue
        bool params = !out->frame_params_sent;
        out->frame_params_sent = true;
        int32_t rotation = _rotation;
        // Outputs without an encoder are not paced. Even when this turns false the block is
        // queued, as it may carry parameters or a control value.
        bool take = true;
        int32_t value = -1, frame_rate = 0;
        if (out->enc) {
            // Pacing, in 32-bit microseconds that wrap: differences are taken
            // modulo 2^32 and read as signed.
            int32_t period = _enc_theo_frame_period, half = period >> 1;
            uint32_t t32 = static_cast<uint32_t>(t);
            // With a due time of 4294967290 and a frame at 10, just past the wrap, the difference
            // is 16, not a huge negative number.
            int32_t dt = static_cast<int32_t>(t32 - _enc_theo_mts);
            // A frame may be up to half a period early. With a period of 33333 and a first due
            // time of 0, frames 16667 apart are taken at 0, 16667, 50000 and 83333, thus every
            // second one after the start.
            if (dt > -half) {
                // A late frame restarts the rhythm from its own time, so a gap is not made up by a
                // burst. An early one advances from the due time, which holds the average rate.
                _enc_theo_mts = (dt > 0 ? t32 : _enc_theo_mts) + static_cast<uint32_t>(period) - 1000u;
            } else {
                take = false;
                // The due time lies more than one and a half periods ahead, as after timestamps
                // jump back or the period was shortened. Without moving it closer, frames could be
                // refused for a long time.
                if (dt < -(period + half)) {
                    tdu_log("AVProvider", TDU_LOG_WARNING, "AVProvider: WARNING: enc_dt=%d", dt);
                    _enc_theo_mts = t32 + static_cast<uint32_t>(period + half);
                }
            }
            // The schedule: at most one entry falls due per frame.
            if (_controlCount != 0) {
                int64_t now_ms = tdu_asym_div_i64(_nowUs(), 1000);
                const _avprovider_control& e = _controlList[_controlItem];
                // Due times are kept in 32 bits, so they too are compared through a signed
                // difference that survives the wrap.
                if (static_cast<int32_t>(static_cast<uint32_t>(now_ms) - static_cast<uint32_t>(e.due_ms)) >=
                    0) {
                    // An entry without a rate keeps the current period.
                    if (e.rate > 0) {
                        // The stored rate is in thousandths of a frame per second: 30000 gives
                        // 33333 microseconds. Periods below 10000 are raised to it. Pacing for
                        // this frame is already decided, so the new period counts from the next.
                        int32_t p = 1000000000 / e.rate;
                        _enc_theo_frame_period = p < 10000 ? 10000 : p;
                        frame_rate = 1000000000 / _enc_theo_frame_period;
                    }
                    value = e.value;
                    _controlItem++;
                    _controlCount--;
                }
            }
        }
        out->busy.exchange(true);
        float w = _isomorphic_width, h = _isomorphic_height;
        dispatch_async(out->queue.get(), [out, pusher = out->vpusher, enc = out->enc, value, frame_rate,
                                          params, rotation, take, image, t, w, h] {
            // Cleared before the push, so one more frame can queue up while this one is being
            // processed, but not a growing backlog.
            out->busy.exchange(false);
            // Control value and frame rate go in ahead of the picture, so they are set before it
            // is pushed. They are applied even if this frame is not taken.
            if (value >= 0 && enc && enc->set_control_value) enc->set_control_value(enc.get(), value);
            // The encoder's rate control spreads its bit rate over the frames
            // the pacing now lets through.
            if (frame_rate > 0 && enc && enc->set_frame_rate) enc->set_frame_rate(enc.get(), frame_rate);
            if (params && pusher->set_frame_info) pusher->set_frame_info(pusher.get(), rotation, w, h);
            if (take && pusher->push_native_frame) pusher->push_native_frame(pusher.get(), t, image.get());
        });
    }
    _prev_video_mts = t;
}

void AVProvider::setDuplicateAllFrames(bool on) {
    dispatch_assert_main_queue();
    _duplicateAllFrames = on;
    auto self = shared_from_this();
    // The flag is changed on the capture queue, where _captureOutput reads it.
    dispatch_async(_cap_queue.get(), [self, on] { self->_is_duplicator_enabled = on; });
}

// ---- outputs ------------------------------------------------------------------

int32_t AVProvider::enableVideoOutput(mflow_vpushable* vpusher, mflow_venc* enc, dispatch_queue* queue) {
    dispatch_assert_main_queue();
    TDU_ASSERT(vpusher);
    TDU_ASSERT(queue);
    // Succeeds only once a frame has established the geometry, so callers wait for the delegate's
    // announcement or check pictureSize.
    if (!_detectionDone) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "AVProvider: the picture is not known yet");
    std::lock_guard<std::mutex> g(_outputs_asked_lock);
    // Due time, period and schedule exist once per provider, so two encoders would disturb each
    // other's pacing. The check uses the requests, because registration happens later on other
    // queues.
    if (enc)
        for (const auto& a : _outputs_asked)
            if (a.second)
                return TDU_ERR(TDU_ERR_ILLEGAL_STATE,
                               "AVProvider: an output with an encoder is already enabled");
    _outputs_asked.emplace_back(vpusher, enc);
    auto out = std::make_shared<AVProviderVideoOutput>(vpusher, enc, queue);
    auto self = shared_from_this();
    dispatch_async(_switch_queue.get(), [self, out] { self->_registerOutput(out); });
    return 0;
}

void AVProvider::_registerOutput(std::shared_ptr<AVProviderVideoOutput> out) {
    // Finishes on the output's own queue before the output joins the list, so no picture can reach
    // the pusher ahead of begin.
    _sync_on(out->queue.get(), [&] {
        if (out->vpusher->begin) out->vpusher->begin(out->vpusher.get());
    });
    _sync_on(_cap_queue.get(), [&] {
        if (out->enc) _enc_theo_mts = static_cast<uint32_t>(_prev_video_mts); // the next frame is due at once
        _voutputs.push_back(out);
        int enc_count = 0;
        for (const auto& o : _voutputs)
            enc_count += o->enc ? 1 : 0;
        TDU_ASSERT(enc_count <= 1);
    });
}

void AVProvider::disableVideoOutput(c3_obj* consumer, std::function<void()> completion) {
    std::lock_guard<std::mutex> g(_outputs_asked_lock);
    for (auto it = _outputs_asked.begin(); it != _outputs_asked.end(); ++it)
        if (consumer && (it->first == consumer || it->second == consumer)) {
            // Forgotten at once, so a new encoder output may be enabled right away; its
            // registration queues behind this removal.
            _outputs_asked.erase(it);
            break;
        }
    auto self = shared_from_this();
    // Holding the consumer keeps its address from being reused by another object before
    // _removeOutput compares it. A null consumer matches nothing, but the completion still runs.
    auto keep = c3_ref<c3_obj>::retain(consumer);
    dispatch_async(_switch_queue.get(), [self, keep, completion = std::move(completion)] {
        self->_removeOutput(keep.get(), completion);
    });
}

void AVProvider::_removeOutput(c3_obj* consumer, std::function<void()> completion) {
    std::shared_ptr<AVProviderVideoOutput> found;
    // Leaving the list first ensures that no further frame is queued. The end call then runs
    // behind the frames already on the output's queue, and only after it are the references
    // dropped.
    _sync_on(_cap_queue.get(), [&] {
        for (auto it = _voutputs.begin(); it != _voutputs.end(); ++it)
            if (consumer && ((*it)->vpusher.get() == consumer || (*it)->enc.get() == consumer)) {
                found = *it;
                _voutputs.erase(it);
                break;
            }
    });
    if (found) {
        _sync_on(found->queue.get(), [&] {
            if (found->vpusher->end) found->vpusher->end(found->vpusher.get());
        });
        found->vpusher.reset();
        found->enc.reset();
        found->queue.reset();
    }
    if (completion) dispatch_async(dispatch_get_main_queue(), std::move(completion));
}

// ---- the schedule -----------------------------------------------------------------

void AVProvider::setStreamControl(const stream_control* entries, int32_t count) {
    std::vector<_avprovider_control> list;
    // A count outside 1 to 63, or no entries, leaves the list empty, which cancels the current
    // schedule.
    if (count >= 1 && count <= 63 && entries) {
        list.resize(static_cast<size_t>(count));
        int64_t due = tdu_asym_div_i64(_nowUs(), 1000);
        for (int32_t i = 0; i < count; i++) {
            // Each delay counts from the entry before it: from 1000 ms, delays of 100 and 50 fall
            // due at 1100 and 1150.
            due += entries[i].delay;
            // An entry's rate is in hundredths of a frame per second and is stored in thousandths,
            // so 3000 becomes 30000.
            list[static_cast<size_t>(i)] = {static_cast<int32_t>(static_cast<uint32_t>(due)),
                                            entries[i].value, static_cast<int32_t>(entries[i].rate) * 10};
        }
    }
    auto self = shared_from_this();
    dispatch_async(_switch_queue.get(), [self, list = std::move(list)]() mutable {
        _sync_on(self->_cap_queue.get(), [&] {
            // List, position and count change together on the capture queue, so no frame sees a
            // new list with an old position.
            self->_controlList = std::move(list);
            self->_controlItem = 0;
            self->_controlCount = static_cast<int32_t>(self->_controlList.size());
        });
    });
}

// ---- properties -----------------------------------------------------------------

int32_t AVProvider::width() const {
    // Callers must know that the geometry is established; pictureSize reports an error instead.
    TDU_ASSERT(_detectionDone);
    return _width;
}

int32_t AVProvider::height() const {
    TDU_ASSERT(_detectionDone);
    return _height;
}

int32_t AVProvider::pictureSize(int32_t* width, int32_t* height) const {
    if (!_detectionDone) return TDU_ERR_ILLEGAL_STATE;
    if (width) *width = _width;
    if (height) *height = _height;
    return 0;
}

std::string AVProvider::hostName() const {
    char* name = tdu_apl_host_localized_name();
    // The name may be null and is freed here, so the caller gets its own copy or an empty string.
    std::string s = name ? name : "";
    free(name);
    return s;
}

std::string AVProvider::sourceName() const {
    return _videoCapDev ? _videoCapDev->localized_name() : "?";
}

void AVProvider::setStateDelegate(const std::weak_ptr<AVProviderStateDelegate>& d) {
    dispatch_assert_main_queue();
    // Delegates are set on the main thread, but _detect looks at the state delegate from the
    // capture queue.
    std::lock_guard<std::mutex> g(_delegate_lock);
    _stateDelegate = d;
}

void AVProvider::setCaptureSessionStateDelegate(
    const std::weak_ptr<AVProviderCaptureSessionStateDelegate>& d) {
    dispatch_assert_main_queue();
    std::lock_guard<std::mutex> g(_delegate_lock);
    _captureSessionStateDelegate = d;
}

void AVProvider::setCameraControlDelegate(const std::weak_ptr<AVProviderCameraControlDelegate>& d) {
    dispatch_assert_main_queue();
    std::lock_guard<std::mutex> g(_delegate_lock);
    _ccDelegate = d;
}

void AVProvider::setZoomControlDelegate(const std::weak_ptr<AVProviderZoomControlDelegate>& d) {
    dispatch_assert_main_queue();
    std::lock_guard<std::mutex> g(_delegate_lock);
    _zoomControlDelegate = d;
}

std::shared_ptr<AVProviderZoomControlDelegate> AVProvider::zoomControlDelegate() const {
    std::lock_guard<std::mutex> g(_delegate_lock);
    // The result keeps the delegate alive while the caller uses it; it is null if none is set or
    // it is already gone.
    return _zoomControlDelegate.lock();
}
