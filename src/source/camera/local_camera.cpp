/*
 * Implements a camera on top of an AVProvider, passing configuration, capture, control and outputs
 * down to it and its reports back up to the parties. A switch begins in confSwitch and ends in
 * terminateConfSwitch, either at once or when the provider first knows its picture. Camera-control
 * traffic goes through the inherited hub in both directions, with points of interest converted
 * between the parties' picture and the device's. connect and disconnect must alternate, and
 * attachOutputs needs a completed detachOutputs before it can run again. Recording and the mixer
 * feed have their own state beside this.
 */
#include "source/camera/local_camera.hpp"
#include "foundation/tdu_log.hpp"

#include "library/mlib.hpp"
#include "mixer/context/vcontext_pushable.hpp"
#include "mixer/maker/vmaker_input.hpp"
#include "source/rec/vx_mio_recorder.hpp"
#include "source/rec/vx_qtf_recorder.hpp"
#include "source/rec/vx_rec_name.hpp"

#include <cmath>
#include <cstdio>

LocalCamera::LocalCamera(std::shared_ptr<AVProvider> provider, std::shared_ptr<VXResourceObserver> observer)
    : _avProvider(std::move(provider)), _resourceObserver(std::move(observer)) {
    _vmaker = vmaker_input_create();
    TDU_ASSERT(_vmaker);
    c3_ref<vprop_bundle> bundle = vprop_bundle_create(_vmaker.get());
    TDU_ASSERT(bundle);
    _vprop_holder = vprop_holder_create(bundle.get());
    TDU_ASSERT(_vprop_holder);
    c3_ref<vptz_hub> hub = vptz_hub_create();
    vmaker_input_set_vptz_hub(_vmaker.get(), hub.get());
    // A borrowed pointer: the local reference ends with the constructor, so _sptz relies on
    // _vmaker holding the hub.
    _sptz = hub.get();
}

// The camera calls shared_from_this in connect, detachOutputs and elsewhere, so it has to be owned
// by a shared_ptr, which this factory provides. A null observer selects the shared one; a null
// provider is a programming error.
std::shared_ptr<LocalCamera> LocalCamera::initWithAVProvider(std::shared_ptr<AVProvider> provider,
                                                             std::shared_ptr<VXResourceObserver> observer) {
    TDU_ASSERT(provider);
    if (!observer) observer = VXResourceObserver::sharedInstance();
    return std::shared_ptr<LocalCamera>(new LocalCamera(std::move(provider), std::move(observer)));
}

LocalCamera::~LocalCamera() {
    // A list that is not empty means monitoring was started and not stopped. The observer is given
    // the plain pointer because shared_from_this no longer works in a destructor.
    if (!_resourceDelegateList.empty()) _resourceObserver->removeDelegate(this);
}

// The name is the object's address, so it tells apart the cameras alive in this process but does
// not last beyond the object.
std::string LocalCamera::uri() const {
    char buf[32];
    snprintf(buf, sizeof buf, "ptr:%p", static_cast<const void*>(this));
    return buf;
}

// ---- connection ---------------------------------------------------------------------

void LocalCamera::connect() {
    dispatch_assert_main_queue();
    TDU_ASSERT(!_connected);
    _connected = true;
    // Decodes the string once, with the rotation flags as they are at this moment. The two sizes
    // set next must follow it, or the decoded values would replace them.
    src_conf_switch_cap_decode(&_confSwitchCap, confSwitchCapString().c_str());
    // Whatever the capture items say, a controller may ask for full HD.
    _confSwitchCap.max_hq_30fps_stream_size = {1920, 1080};
    _confSwitchCap.max_hq_stream_size = {1920, 1080};
    cc_hub_set_explicit_cam_cmd(&_cc_hub, true);
    // The hub takes over the device's present state before the provider gets its delegates. No
    // party is told here; terminateConfSwitch sends the state later.
    cc_cmd stat = _avProvider->ccStat();
    cc_hub_update_from_cam(&_cc_hub, &stat, false);
    auto self = shared_from_this();
    _avProvider->setStateDelegate(self);
    _avProvider->setCameraControlDelegate(self);
    _avProvider->setZoomControlDelegate(self);
    // The provider may already know its picture. confSwitch can then finish at once instead of
    // waiting for the callback.
    _postSwitchInfoAvailable = _avProvider->infoAvailable();
    _ptz_cap = {0, 1.0f, 1.0f};
    // Comes last, so the delegate finds a camera that is fully set up.
    if (auto d = _connDelegate.lock()) d->cameraConnectionEstablished(this);
}

void LocalCamera::disconnect() {
    dispatch_assert_main_queue();
    TDU_ASSERT(_connected);
    // _keepAVProviderOnWhileConnected is not consulted, because the connection it refers to ends
    // here.
    if (!_keepAVProviderOn) _avProvider->stopCapture();
    _running = false;
    _connected = false;
    _avProvider->setStateDelegate({});
    _avProvider->setCameraControlDelegate({});
    _avProvider->setZoomControlDelegate({});
}

// Appends the rotation capability to the provider's string. With rotation and detection both
// allowed the suffix is ",srot(m.front=-1;det=1)"; with rotation alone it ends in "det=0)".
std::string LocalCamera::confSwitchCapString() const {
    std::string s = _avProvider->confSwitchCap();
    if (_isSystemRotationAllowed)
        s += std::string(",srot(m.front=-1;det=") + (_isDeviceRotationDetectionAllowed ? "1" : "0") + ")";
    return s;
}

// ---- configuration switch ------------------------------------------------------------

void LocalCamera::confSwitch(const src_conf* c) {
    dispatch_assert_main_queue();
    // Stored first, so conf() already returns the new configuration when the parties hear that a
    // switch is coming.
    Camera::confSwitch(c);
    _fireCameraWillSwitchConf();
    // Set before the provider is called: avProviderInfoDidBecomeAvailable completes the switch
    // only if it finds this flag, and enableSource and disableSource leave the provider alone
    // meanwhile.
    _switching = true;
    _systemRotation = c->system_rotation;
    // The mixer reads the hub on its own thread; scale and rotation of the
    // configuration are not the hub's business.
    vptz_hub_store_conf(_sptz, c->sptz.enabled, c->sptz.output_size.width, c->sptz.output_size.height);
    if (_avProvider->confSwitch(c))
        return; // the provider reports the new geometry when its first frame arrives
    // The provider has nothing to report anew. If the picture is already known, the switch ends
    // here; otherwise capture is started so that the first frame can end it.
    if (_postSwitchInfoAvailable) {
        // Cleared first, so that a party told by terminateConfSwitch can turn capture on or off
        // directly.
        _switching = false;
        terminateConfSwitch();
    } else {
        _avProvider->startCapture();
    }
}

void LocalCamera::avProviderInfoDidBecomeAvailable() {
    dispatch_assert_main_queue();
    TDU_LOG_LIMITED("LocalCamera", TDU_LOG_INFO, "LocalCamera: frameSize=%dx%d frameRate=%g",
                    _avProvider->width(), _avProvider->height(),
                    static_cast<double>(_avProvider->frameRate()));
    _postSwitchInfoAvailable = true;
    // The first frame of a capture run: its rate decides the sink's depth.
    _applyResyncDelay();
    // Capture may also start without a switch pending; then just the flag and the sink's depth are
    // updated.
    if (_switching) {
        _switching = false;
        terminateConfSwitch();
    }
}

void LocalCamera::avProviderInfoDidBecomeUnavailable() {
    dispatch_assert_main_queue();
    // A later confSwitch will therefore start capture and wait for fresh information if the
    // provider does not announce new geometry itself.
    _postSwitchInfoAvailable = false;
}

// Ends a switch in a fixed order: capabilities, then control state, then pan-tilt-zoom, then the
// notice that the switch is done. Parties thus know what the device can do before they receive
// values for it.
void LocalCamera::terminateConfSwitch() {
    dispatch_assert_main_queue();
    const cc_cap* cap = _avProvider->ccCap();
    for (CameraControlDelegate* d : _localCameraControlDelegates)
        d->cameraControlCap(cap);
    if (auto d = _remoteCameraCtrlDelegate.lock()) d->cameraControlCap(cap);

    // Read again after the switch, so that the merged state sent next starts from what the device
    // reports under the new configuration.
    cc_cmd stat = _avProvider->ccStat();
    cc_hub_update_from_cam(&_cc_hub, &stat, false);
    cameraCtrlSendState();

    const ptz_cap* pcap = ptzCtrlCap();
    _forEachPTZDelegate([&](PTZControlDelegate* d) { d->ptzCtrlCap(pcap); });
    float z = ptzCtrlStateZoom(), r = ptzCtrlStateZoomRate();
    _forEachPTZDelegate([&](PTZControlDelegate* d) { d->ptzCtrlStateZoom(z, r); });

    _fireCameraDidSwitchConf();

    // confSwitch may have started capture just to learn the picture's geometry. It goes on only if
    // something needs it, including an enableSource or disableSource made during the switch, which
    // left its wish in _running.
    if (_keepAVProviderOn || _keepAVProviderOnWhileConnected || _running)
        _avProvider->startCapture();
    else
        _avProvider->stopCapture();
}

// ---- capture on and off -------------------------------------------------------------------

void LocalCamera::enableSource() {
    dispatch_assert_main_queue();
    // During a switch only _running is recorded, and terminateConfSwitch acts on it.
    if (!_switching) _avProvider->startCapture();
    _running = true;
}

void LocalCamera::disableSource() {
    dispatch_assert_main_queue();
    // Capture goes on if either keep-on flag is set, or until the switch in progress decides.
    if (!_keepAVProviderOn && !_keepAVProviderOnWhileConnected && !_switching) _avProvider->stopCapture();
    _running = false;
}

void LocalCamera::setKeepAVProviderOn(bool b) {
    dispatch_assert_main_queue();
    _keepAVProviderOn = b;
    // A running source is left as it is; disableSource looks at the flag later.
    if (_running) return;
    if (b)
        _avProvider->startCapture();
    else
        _avProvider->stopCapture();
}

// ---- geometry ---------------------------------------------------------------------------------

namespace {

// True for 90 and 270 degrees, negative angles included: -90 % 180 is -90, adding 180 gives 90.
// For 180 the result is 0, so false.
bool _quarter_turn(int32_t r) {
    return ((r % 180) + 180) % 180 == 90;
}

} // namespace

camera_frame_size LocalCamera::frameSize() const {
    int32_t w = 0, h = 0;
    // Before the first frame the provider knows no size: 0 x 0, never an
    // assertion, since the answer may go to a controller.
    if (_avProvider->infoAvailable()) {
        w = _avProvider->width();
        h = _avProvider->height();
    }
    // The provider's size is that of the unrotated picture: 1920x1080 under a system rotation of
    // 90 becomes 1080x1920.
    if (_quarter_turn(_systemRotation)) return {h, w};
    return {w, h};
}

int32_t LocalCamera::pictureSize(camera_frame_size* out) const {
    // Unlike frameSize, this reports an unknown size as an error and leaves out untouched.
    if (!_avProvider->infoAvailable()) return TDU_ERR_ILLEGAL_STATE;
    *out = frameSize();
    return 0;
}

// A quarter turn swaps a pixel's width and height, so the ratio is inverted: 4/3 becomes 3/4.
// Pixels count as square until the provider knows better.
float LocalCamera::pixelAspectRatio() const {
    float par = _avProvider->infoAvailable() ? _avProvider->pixelAspectRatio() : 1.0f;
    return _quarter_turn(_systemRotation) ? 1.0f / par : par;
}

float LocalCamera::frameAspectRatio() const {
    // 16:9 stands in until the first frame, when frameSize would give a height of 0 to divide by.
    // Afterwards 1920x1080 with square pixels gives 1.78, and 0.5625 after a quarter turn.
    if (!_avProvider->infoAvailable()) return 1.7777778f;
    camera_frame_size s = frameSize();
    return static_cast<float>(s.width) * pixelAspectRatio() / static_cast<float>(s.height);
}

float LocalCamera::fieldOfView() const {
    float f = _avProvider->fieldOfView();
    if (!_quarter_turn(_systemRotation)) return f;
    // Picture extent grows with the tangent of half the angle, so the ratio is applied to the
    // tangent and not to the angle. For 60 degrees and a turned ratio of 0.5625: tan 30 is 0.577,
    // times 0.5625 is 0.325, whose arctangent is 18, giving about 36 degrees.
    return 2.0f * std::atan(std::tan(f * 0.017453292f * 0.5f) * frameAspectRatio()) * 57.295776f;
}

int32_t LocalCamera::videoOutputEncodingRotation() const {
    // The two rotations add up and wrap: 270 + 180 = 450 gives 90.
    return (_avProvider->imageRotation() + _systemRotation) % 360;
}

// Ignored unless both rotation and its detection are allowed. An unchanged value is dropped, so
// the delegate hears of real changes only.
void LocalCamera::setDetectedDeviceRotation(int32_t d) {
    dispatch_assert_main_queue();
    if (!_isSystemRotationAllowed || !_isDeviceRotationDetectionAllowed) return;
    if (d == _detectedDeviceRotation) return;
    _detectedDeviceRotation = d;
    if (auto del = _systemRotationDelegate.lock()) del->detectedDeviceRotationChanges(this);
}

void LocalCamera::setAngle(int32_t a) {
    dispatch_assert_main_queue();
    Camera::setAngle(a);
    _avProvider->setAngle(a);
}

void LocalCamera::setResyncDelay(float d) {
    dispatch_assert_main_queue();
    // Stored before _applyResyncDelay, which reads the value back through resyncDelay().
    Camera::setResyncDelay(d);
    // Slow controllers resynchronise better on a steady frame stream.
    _avProvider->setDuplicateAllFrames(d >= 0.4f);
    _applyResyncDelay();
}

// ---- resources ------------------------------------------------------------------------------

void LocalCamera::_startResourceMonitoring() {
    // Reached from addResourceDelegate when the first party joins. The camera must be owned by a
    // shared_ptr by then.
    _resourceObserver->addDelegate(shared_from_this());
}

void LocalCamera::_stopResourceMonitoring() {
    _resourceObserver->removeDelegate(this);
}

// ---- outputs and stream control ---------------------------------------------------------------

int32_t LocalCamera::enableVideoOutput(mflow_vpushable* vpusher, mflow_venc* enc, dispatch_queue* queue) {
    dispatch_assert_main_queue();
    return _avProvider->enableVideoOutput(vpusher, enc, queue);
}

void LocalCamera::disableVideoOutput(mflow_vpushable* vpusher, std::function<void()> completion) {
    dispatch_assert_main_queue();
    _avProvider->disableVideoOutput(vpusher, std::move(completion));
}

void LocalCamera::setStreamControl(const stream_control* entries, int32_t count) {
    _avProvider->setStreamControl(entries, count);
}

void LocalCamera::disableVUMeterOutput(c3_obj*, std::function<void()> completion) {
    // Runs within the call, so a caller waiting for the completion can go on.
    if (completion) completion();
}

bool LocalCamera::m2os(int32_t* out) {
    *out = 0;
    return true;
}

// ---- camera control ---------------------------------------------------------------------------

bool LocalCamera::_sptzCrop(float* A, float* m, float* k) const {
    const src_conf* c = conf();
    // Without an active crop the outputs stay unset and callers must not read them. The
    // zero-height test also guards the division below. A scale of NaN means the crop spans the
    // full picture width: with A = 16/9 and m = 1, k becomes 1.78, so m * k / A in poiToDevice is
    // 1.
    if (!c || !c->sptz.enabled || c->sptz.output_size.height == 0) return false;
    *A = frameAspectRatio();
    *m = static_cast<float>(c->sptz.output_size.width) / static_cast<float>(c->sptz.output_size.height);
    *k = std::isnan(c->sptz.scale) ? *A / *m : c->sptz.scale;
    return true;
}

// Undoes the crop first, scaling around the centre, and then the rotation. For a 16:9 picture, a
// square output and scale 1, the right edge (1, 0.5) maps to x = 0.5 * 1 / 1.78 + 0.5 = 0.78,
// since the square covers just the middle of the picture.
cc_poi LocalCamera::poiToDevice(cc_poi p) const {
    float x1 = p.x, y1 = p.y;
    float A, m, k;
    if (_sptzCrop(&A, &m, &k)) {
        x1 = (p.x - 0.5f) * m * k / A + 0.5f;
        y1 = 0.5f - (0.5f - p.y) * k;
    }
    // The inverse of the system rotation, brought into 0 to 359. A rotation of 90 gives 270, so an
    // uncropped (0.2, 0.3) goes to the device as (0.3, 0.8).
    int32_t h = ((360 - _systemRotation) % 360 + 360) % 360;
    switch (h) {
    case 270:
        return {y1, 1 - x1};
    case 180:
        return {1 - x1, 1 - y1};
    case 90:
        return {1 - y1, x1};
    default:
        return {x1, y1};
    }
}

// The exact reverse of poiToDevice, so the rotation comes first and the crop second. With a
// rotation of 90 and no crop, (0.3, 0.8) comes back as (0.2, 0.3). The two functions must be
// changed together.
cc_poi LocalCamera::poiFromDevice(cc_poi p) const {
    float x1 = p.x, y1 = p.y;
    switch (((_systemRotation % 360) + 360) % 360) {
    case 270:
        x1 = p.y, y1 = 1 - p.x;
        break;
    case 180:
        x1 = 1 - p.x, y1 = 1 - p.y;
        break;
    case 90:
        x1 = 1 - p.y, y1 = p.x;
        break;
    default:
        break;
    }
    float A, m, k;
    // A point outside the crop yields coordinates below 0 or above 1; they are not clamped.
    if (_sptzCrop(&A, &m, &k)) return {(x1 - 0.5f) * A * (1 / k) / m + 0.5f, 0.5f - (1 / k) * (0.5f - y1)};
    return {x1, y1};
}

// Adds the device to the base's delivery: the parties are told first, then the provider if the hub
// asks for it.
void LocalCamera::_dispatchCameraCtrlCommand(int32_t flags, const void* source) {
    Camera::_dispatchCameraCtrlCommand(flags, source);
    if (!(flags & CC_HUB_TO_CAM)) return;
    // A copy, so that the hub keeps the point in the parties' coordinates while the provider gets
    // the converted one. A NaN coordinate means the command carries no point.
    cc_cmd c = _cc_hub.to_cam;
    if (!std::isnan(c.poi.x) && !std::isnan(c.poi.y)) c.poi = poiToDevice(c.poi);
    _avProvider->ccCmd(&c);
}

void LocalCamera::avProviderCCCmd(AVProvider*, const cc_cmd* cmd) {
    // Called on the device's thread: the hub and the parties live on the
    // main queue.
    cc_cmd report = *cmd;
    // A weak reference, so a queued report does not keep the camera alive and is dropped once the
    // camera is gone. The command itself is captured by value because the block runs after this
    // call.
    std::weak_ptr<LocalCamera> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak, report] {
        if (auto self = weak.lock()) self->_deviceReport(report);
    });
}

// The way back from the device: the point is converted before the hub merges it, so the hub holds
// one coordinate system. The source is null because no party caused the report.
void LocalCamera::_deviceReport(const cc_cmd& report) {
    cc_cmd r = report;
    if (!std::isnan(r.poi.x) && !std::isnan(r.poi.y)) r.poi = poiFromDevice(r.poi);
    int32_t flags = cc_hub_cam_cmd(&_cc_hub, &r, false);
    _dispatchCameraCtrlCommand(flags, nullptr);
}

void LocalCamera::liveOn() {
    dispatch_assert_main_queue();
    if (auto d = _uiDelegate.lock()) d->camLiveIsOn();
    _dispatchCameraCtrlCommand(cc_hub_set_tally(&_cc_hub, true), nullptr);
}

void LocalCamera::liveOff() {
    dispatch_assert_main_queue();
    if (auto d = _uiDelegate.lock()) d->camLiveIsOff();
    _dispatchCameraCtrlCommand(cc_hub_set_tally(&_cc_hub, false), nullptr);
}

void LocalCamera::livePrev() {
    dispatch_assert_main_queue();
    if (auto d = _uiDelegate.lock()) d->camLiveIsPrev();
    // The hub gets the same tally as in liveOff; the difference between preview and off reaches
    // the UI delegate alone.
    _dispatchCameraCtrlCommand(cc_hub_set_tally(&_cc_hub, false), nullptr);
}

// ---- pan-tilt-zoom -------------------------------------------------------------------------------

const ptz_cap* LocalCamera::ptzCtrlCap() {
    // Rebuilt at each call in one member, so the returned pointer stays valid with the camera but
    // its contents follow the latest call.
    dispatch_assert_main_queue();
    _ptz_cap.flags = _ptz ? _ptz->cap() : 0;
    // A maximum above 1 from either kind of zoom is enough to announce zoom, even without a PTZ
    // device.
    if (_avProvider->fakeZoomMax() > 1 || _avProvider->realZoomMax() > 1) {
        _ptz_cap.flags |= PTZ_CAP_ZOOM | PTZ_CAP_ZOOM_RATE;
        _ptz_cap.real_zoom_max = _avProvider->realZoomMax();
        _ptz_cap.fake_zoom_max = _avProvider->fakeZoomMax();
    }
    return &_ptz_cap;
}

// A null device is allowed: its flags disappear from the capability, while the provider's zoom
// remains. The parties are told at once, without waiting for a configuration switch.
void LocalCamera::setPtz(std::shared_ptr<PTZDevice> ptz) {
    dispatch_assert_main_queue();
    _ptz = std::move(ptz);
    const ptz_cap* cap = ptzCtrlCap();
    _forEachPTZDelegate([&](PTZControlDelegate* d) { d->ptzCtrlCap(cap); });
}

void LocalCamera::ptzCtrlRealtimeData(const ptz_rtv* v) {
    dispatch_assert_main_queue();
    // NaN marks a value that is not being commanded. One given speed is enough, so the device may
    // receive NaN for the other axis.
    if ((!std::isnan(v->pan_speed) || !std::isnan(v->tilt_speed)) && _ptz)
        _ptz->ctrlRealtimePanSpeed(v->pan_speed, v->tilt_speed);
    if (!std::isnan(v->zoom)) _avProvider->setZoom(v->zoom);
    if (!std::isnan(v->zoom_rate)) _avProvider->setZoomRate(v->zoom_rate);
}

// Forwards without the queue hop of avProviderCCCmd, so it belongs on the main queue, where the
// PTZ parties live.
void LocalCamera::avProviderZoom(AVProvider*, float zoom, float rate) {
    _forEachPTZDelegate([&](PTZControlDelegate* d) { d->ptzCtrlStateZoom(zoom, rate); });
}

// ---- recording ----------------------------------------------------------------------------------

int32_t LocalCamera::startRecWithName(const std::string& name, const std::string& mid, const std::string& gid,
                                      const rec_conf* conf, RecStartCompletion completion,
                                      std::function<void(int32_t)> failure) {
    dispatch_assert_main_queue();
    // stopRec empties _recorder at once, so a new recording may begin while the previous one is
    // still being written out.
    if (_recorder) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "LocalCamera: already recording");
    camera_frame_size size;
    if (pictureSize(&size) < 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "LocalCamera: cannot record before the picture is known");
    // Segmented recordings for "seg"; every other format is a movie.
    bool segmented = conf->format == 3;
    std::string ext = segmented ? "tdvideo" : "mov";
    std::string path;
    int32_t rv = vx_rec_path_make(name, ext, &path);
    // Up to this point a failure leaves the recording fields and the library untouched.
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "LocalCamera: no path for the recording");

    _recName = name;
    _recMID = mid;
    _recGID = gid;
    _recExt = ext;
    _recPath = path;
    tdu_log("local_camera", TDU_LOG_INFO, "save path: %s", path.c_str());
    // The library knows the file from now on and loads it once complete.
    mlib_start_adding_file(mlib_get_shared(), path.c_str());

    // The pictures as the encoder receives them: frameSize has the system
    // rotation applied, the captured buffers do not.
    vx_video_params vp{size.width, size.height, pixelAspectRatio(), videoOutputEncodingRotation(), 0};
    // Brings the size back to that of the captured buffers. A 1920x1080 capture under a system
    // rotation of 90 arrives from frameSize as 1080x1920 and is swapped back here, with the
    // rotation passed on separately.
    if (_quarter_turn(vp.rotation)) {
        std::swap(vp.width, vp.height);
        vp.pixelAspectRatio = 1.0f / vp.pixelAspectRatio;
    }
    // A named local because md stores pointers to the characters, which must stay valid through
    // the recorder's creation. The last field is one below angle(): angle 1 is passed as 0, the
    // default 0 as -1.
    std::string source = sourceName();
    media_metadata md{source.data(), _recMID.data(), _recGID.data(), MLIB_TYPE_SOURCE_VIDEO, angle() - 1};

    std::shared_ptr<VXSourceRecorder> recorder;
    if (segmented)
        recorder =
            VXQTFRecorder::initWithVideoProvider(shared_from_this(), &vp, nullptr, nullptr, path, &md, conf);
    else
        recorder =
            VXMIORecorder::initWithVideoProvider(shared_from_this(), &vp, nullptr, nullptr, path, &md, conf);
    std::weak_ptr<LocalCamera> weak = weak_from_this();
    // The recorder owns this handler, so a strong reference to itself would keep it alive for
    // good.
    std::weak_ptr<VXSourceRecorder> weakRecorder = recorder;
    recorder->setFailureHandler([weak, weakRecorder, failure](int32_t err) {
        auto self = weak.lock();
        // Stops only if the failed recorder is still the current one, so a late error from an
        // earlier recording cannot end a newer one. The caller's failure handler runs even when
        // the camera is gone.
        if (self && self->_recorder && self->_recorder == weakRecorder.lock()) self->stopRec();
        if (failure) failure(err);
    });
    rv = recorder->startWithCompletion(std::move(completion));
    if (rv < 0) {
        // The library was already told of the file, so the failed attempt still has to finish that
        // entry. The lambda holds the recorder until the stop completes.
        recorder->stopWithCompletion(
            [recorder] { mlib_finish_adding_file(mlib_get_shared(), recorder->url().c_str()); });
        return TDU_ERR_PASS(rv, "LocalCamera: cannot record into '%s'", path.c_str());
    }
    // Set only after a successful start, so a failed attempt leaves the camera free for another
    // and no party hears of a recording.
    _recorder = recorder;
    if (auto d = _uiDelegate.lock()) d->camRecDidStart();
    for (CameraControlDelegate* d : _localCameraControlDelegates)
        d->cameraControlRecording(true);
    return 0;
}

void LocalCamera::stopRec() {
    dispatch_assert_main_queue();
    if (!_recorder) return;
    _recFlushing = true;
    // Numbers the stops so that overlapping ones do not mix. If recording 2 is stopped while
    // recording 1 is still flushing, the first completion sees 1 against a count of 2 and leaves
    // _recFlushing set; the second clears it.
    uint32_t stop = ++_recStops;
    // Moved out before stopping, so a repeated stopRec returns early.
    std::shared_ptr<VXSourceRecorder> recorder = std::move(_recorder);
    std::weak_ptr<LocalCamera> weak = weak_from_this();
    // Holds the recorder until its file is complete but the camera only weakly: the library entry
    // is finished even if the camera has gone.
    recorder->stopWithCompletion([recorder, weak, stop] {
        mlib_finish_adding_file(mlib_get_shared(), recorder->url().c_str());
        auto self = weak.lock();
        if (self && self->_recStops == stop) self->_recFlushing = false;
    });
    // The parties are told right away; the file may still be being written.
    if (auto d = _uiDelegate.lock()) d->camRecDidStop();
    for (CameraControlDelegate* d : _localCameraControlDelegates)
        d->cameraControlRecording(false);
}

// ---- mixer input ------------------------------------------------------------------------------------

int32_t LocalCamera::_frameBufferLength() const {
    // Enough frames for the delay plus 0.15 s, with an unknown or lower rate counted as 30. A
    // delay of 0 gives 30 * 0.15 = 4.5, rounded up to 5; a delay of 0.5 gives 19.5, so 20.
    float f = _avProvider->frameRate();
    if (std::isnan(f) || f < 30.0f) f = 30.0f;
    return static_cast<int32_t>(std::ceil(f * (resyncDelay() + 0.15f)));
}

void LocalCamera::_applyResyncDelay() {
    // Does nothing while no mixer sink is attached; attachOutputs applies the stored delay later.
    if (!_to_vmixer_pushable || !c3_is_kind_of(_to_vmixer_pushable.get(), &mflow_vresync_class)) return;
    c3_ref<mflow_vresync> sink =
        c3_ref<mflow_vresync>::retain(static_cast<mflow_vresync*>(_to_vmixer_pushable.get()));
    // Depth and delay are read here and captured by value together with a reference to the sink,
    // so the block stays valid if the outputs are detached before it runs.
    const int32_t n = _frameBufferLength();
    const float d = resyncDelay();
    auto apply = [sink, n, d] {
        if (d != 0.0f) // NaN as well
            mflow_vresync_set_delay(sink.get(), n, d);
        else
            mflow_vresync_set_auto_delay(sink.get(), n, 0.13f);
    };
    if (_to_vmixer_queue)
        dispatch_async(_to_vmixer_queue.get(), apply);
    else
        apply();
}

void LocalCamera::attachOutputs(std::function<void()> completion) {
    dispatch_assert_main_queue();
    // A detach still in progress also fails this check; the caller has to wait for its completion.
    TDU_ASSERT(_videoState == _AttachStateDetached);
    _videoState = _AttachStateAttached;
    std::unique_ptr<SourceOutputList> outputs = _popOutputs();
    if (outputs) {
        for (const std::shared_ptr<SourceOutput>& o : *outputs) {
            auto* vo = dynamic_cast<SourceVideoOutput*>(o.get());
            // Other kinds of output are passed over, and the first video output is the one that
            // gets connected.
            if (!vo) continue;
            TDU_ASSERT(vo->clockQueue() == dispatch_get_main_queue());
            c3_ref<vcontext_pushable> pushable = vcontext_pushable_create(
                static_cast<vcontext*>(vo->vcontext()), vo->mixerChannel(), vo->mixerQueue());
            if (!pushable) {
                tdu_log("LocalCamera", TDU_LOG_WARNING, "LocalCamera: no mixer input for channel %d",
                        vo->mixerChannel());
                break;
            }
            c3_ref<mflow_vresync> resync =
                mflow_vresync_create(pushable.get(), static_cast<vclock*>(vo->clock()));
            // Both members must be set before _applyResyncDelay, which finds the sink and its
            // queue through them. The delay is thus requested before the provider is asked to feed
            // the sink.
            _to_vmixer_pushable = resync;
            _to_vmixer_queue = c3_ref<dispatch_queue>::retain(vo->clockQueue());
            _applyResyncDelay();
            int32_t rv = _avProvider->enableVideoOutput(resync.get(), nullptr, _to_vmixer_queue.get());
            if (rv < 0) {
                tdu_log("LocalCamera", TDU_LOG_WARNING,
                        "LocalCamera: the provider refused the mixer sink (%d)", rv);
                // The camera stays attached without a sink; a later detachOutputs then completes
                // without asking the provider.
                _to_vmixer_pushable.reset();
                _to_vmixer_queue.reset();
            }
            break; // further outputs are dropped
        }
    }
    // Runs whether or not a sink was connected, so it is no sign of success.
    if (completion) completion();
}

void LocalCamera::detachOutputs(std::function<void()> completion) {
    dispatch_assert_main_queue();
    switch (_videoState) {
    case _AttachStateDetached:
        if (completion) completion();
        return;
    case _AttachStateDetaching:
        // A detach is already under way, so this caller joins the waiting list and is answered
        // with the others.
        _detachCompletions.push_back(std::move(completion));
        return;
    default:
        break;
    }
    _detachCompletions.push_back(std::move(completion));
    _videoState = _AttachStateDetaching;
    // Taken out of the member, so _applyResyncDelay finds no sink from now on, while the local
    // reference keeps it alive through the provider call.
    c3_ref<mflow_vpushable> sink = std::move(_to_vmixer_pushable);
    _to_vmixer_queue.reset();
    // A strong reference: the camera must outlive the provider's asynchronous answer, which writes
    // its state.
    auto self = shared_from_this();
    auto done = [self] {
        dispatch_assert_main_queue();
        self->_videoState = _AttachStateDetached;
        // The state is already detached and the list moved to a local, so a completion may attach
        // or detach again without disturbing this loop.
        std::vector<std::function<void()>> waiting = std::move(self->_detachCompletions);
        self->_detachCompletions.clear();
        for (auto& k : waiting)
            if (k) k();
    };
    if (sink)
        _avProvider->disableVideoOutput(sink.get(), done);
    else
        done();
}
