/*
 * Carries one controller's session on a camera, from its HELLO to its leaving, and sets up the
 * chain that encodes video for it. A HELLO goes to the delegate, userAllows attaches to the
 * camera, connectionValidated sends what is known so far, and the first finished configuration
 * switch in cameraDidSwitchConf makes the session active. Only then does a stream request lead to
 * an encoder, whose size and kind agent_stream_plan_make works out. Stopping a chain is
 * asynchronous, so a request waits in _pendingStreamReq until _stopsInFlight is back at zero.
 * Session state is changed on the main queue.
 */
#include "source/agent/agent.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"
#include "media/mflow/mflow_venc_h264.hpp"
#include "media/mflow/mflow_vscale.hpp"
#include "peer/h264/ostm_h264.hpp"
#include "peer/vp8/venc_vp8.hpp"
#include "source/camera/local_camera.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <functional>

// Applied by connectionValidated for a controller that cannot switch configurations itself.
const src_conf agent_default_src_conf = {
    true, // video
    true, // audio
    1,    // back
    0,    // system rotation
    {1920, 1080},
    0.0f, // variable frame rate
    44100,
    {0, 0, 0},
    {false, 0.0f, 0.0f, {0, 0}},
};

// Handed to the camera each time an H.264 chain is set up, before its encoder is created; the VP8
// chains leave the camera's stream control as it is.
const stream_control agent_h264_stream_control = {0, 0, 32, 3000};

namespace {

// The window inside which the scaler really scales (mflow_scale_plan_make).
constexpr int32_t SCALER_MIN_W = 65, SCALER_MAX_W = 1920;
constexpr int32_t SCALER_MIN_H = 49, SCALER_MAX_H = 1080;

// Both ends are inside. The limits do not turn with the picture, so an upright 1080x1920 target is
// outside because of its height.
bool _in_scaler_window(int32_t w, int32_t h) {
    return w >= SCALER_MIN_W && w <= SCALER_MAX_W && h >= SCALER_MIN_H && h <= SCALER_MAX_H;
}

// The factor the VP8 encoder really applies for f on a sw x sh picture.
int32_t _vp8_factor(int32_t f, int32_t sw, int32_t sh, bool* warned) {
    // Out-of-range factors are clamped first, then tested against both sides. *warned is only ever
    // raised here, so a warning the caller has already noted stays.
    f = std::clamp(f, 1, 4);
    if (sw % f != 0 || sh % f != 0) {
        TDU_LOG_LIMITED("Agent", TDU_LOG_WARNING,
                        "WARNING: computed downscale of %d is not applicable to frame of %dx%d", f, sw, sh);
        *warned = true;
        // 4 is taken without a test of its own, and the caller's integer division drops the
        // remainder: 1366x768 with factor 3 falls back to 4 and gives 341x192.
        f = 4;
    }
    return f;
}

// Halves go away from zero: 607.5 becomes 608.
int32_t _round(double v) {
    return static_cast<int32_t>(std::lround(v));
}

} // namespace

// Works in three steps: a bounding box from the limits or the factor, the largest size of the
// picture's shape that fits the box, then the chain that can deliver it. tw and th are the scaling
// target, w and h the size announced to the controller; they differ when VP8 has to reduce by a
// whole factor. sw, sh, lw and lh must already be turned to the encoded orientation.
agent_stream_plan agent_stream_plan_make(int32_t sw, int32_t sh, int32_t lw, int32_t lh, int32_t ds,
                                         int32_t codec, bool scaling_available) {
    TDU_ASSERT(sw > 0 && sh > 0);
    agent_stream_plan plan{AGENT_CHAIN_H264, 0, 0, 1, 0, 0, false};
    int32_t f = ds;
    int32_t bw, bh;
    // One missing limit is enough to ignore both. The box is then the reduced picture itself:
    // 1280x720 with ds 2 gives 640x360.
    if (lw <= 0 || lh <= 0) {
        // No usable maximum size: the picture reduced by the factor.
        if (f < 1 || f > 4) f = 4;
        if (sw % f != 0 || sh % f != 0) {
            TDU_LOG_LIMITED("Agent", TDU_LOG_WARNING,
                            "WARNING: computed downscale of %d is not applicable to frame of %dx%d", f, sw,
                            sh);
            plan.factor_warned = true;
            f = 4;
        }
        bw = sw / f;
        bh = sh / f;
    } else {
        // With usable limits the factor matters only if the plan ends in the VP8 factor chain. 0
        // asks for the smallest whole factor that fits both sides: 1920x1080 into 1280x720 needs
        // 1.5, so 2.
        if (f == 0)
            f = static_cast<int32_t>(
                std::ceil(std::max(static_cast<double>(sw) / lw, static_cast<double>(sh) / lh)));
        if (f < 1) f = 1;
        bw = lw;
        bh = lh;
    }
    // Sides are raised to 64 before the upper bounds are applied. A square box counts as upright:
    // 1920x1920 becomes 1080x1920, and a 1920x1080 picture then fits it as 1080x608.
    bw = std::max(bw, 64);
    bh = std::max(bh, 64);
    if (bh < bw) {
        bw = std::min(bw, 1920);
        bh = std::min(bh, 1080);
    } else {
        bw = std::min(bw, 1080);
        bh = std::min(bh, 1920);
    }
    // The tighter side decides, so the shape is kept: 1920x1080 in a 1280x960 box gives 0.667 and
    // 1280x720. Nothing holds s to 1, so a 320x240 picture in a 640x480 box is enlarged to fill
    // it.
    double s = std::min(static_cast<double>(bw) / sw, static_cast<double>(bh) / sh);
    plan.tw = std::max(1, _round(sw * s));
    plan.th = std::max(1, _round(sh * s));

    if (codec == MEDIA_CODEC_AVC) {
        // The compression session takes even sides only.
        plan.chain = AGENT_CHAIN_H264;
        // Clearing the lowest bit rounds down, 853 to 852; the lower bound of 2 catches a side of
        // 1, which would become 0.
        plan.tw = std::max(2, plan.tw & ~1);
        plan.th = std::max(2, plan.th & ~1);
        plan.w = plan.tw;
        plan.h = plan.th;
        return plan;
    }
    // The scaler is considered only when both sides change. If either already equals the source,
    // the plan goes to the factor chain below.
    if (plan.th != sh && plan.tw != sw && scaling_available) {
        // Outside its window the scaler passes pictures on unscaled: move the
        // target to the nearest size inside, keeping its shape.
        if (!_in_scaler_window(plan.tw, plan.th)) {
            // One ratio for both sides. Too large shrinks by the tighter limit: 1080x1920 gets
            // 0.5625 and becomes 608x1080. Too small grows until both minimums are met: 64x64 gets
            // 65/64 and becomes 65x65.
            double k = 1;
            if (plan.tw > SCALER_MAX_W || plan.th > SCALER_MAX_H)
                k = std::min(static_cast<double>(SCALER_MAX_W) / plan.tw,
                             static_cast<double>(SCALER_MAX_H) / plan.th);
            else
                k = std::max(static_cast<double>(SCALER_MIN_W) / plan.tw,
                             static_cast<double>(SCALER_MIN_H) / plan.th);
            int32_t w = _round(plan.tw * k), h = _round(plan.th * k);
            // Rounding may leave a side one pixel outside.
            w = std::clamp(w, SCALER_MIN_W, SCALER_MAX_W);
            h = std::clamp(h, SCALER_MIN_H, SCALER_MAX_H);
            plan.tw = w;
            plan.th = h;
        }
        // Tested again because moving the target may have made a side equal to the source's.
        if (plan.th != sh && plan.tw != sw && _in_scaler_window(plan.tw, plan.th)) {
            plan.chain = AGENT_CHAIN_VP8_SCALED;
            plan.w = plan.tw;
            plan.h = plan.th;
            return plan;
        }
    }
    plan.chain = AGENT_CHAIN_VP8_FACTOR;
    // The announced size comes from the factor, not from tw and th: 1920x1080 limited to 1280x720
    // without a scaler goes out as 960x540.
    plan.factor = _vp8_factor(f, sw, sh, &plan.factor_warned);
    plan.w = sw / plan.factor;
    plan.h = sh / plan.factor;
    return plan;
}

// The rate grows with the picture's area on top of a fixed 400000 and is capped at 4000000 before
// the cut to two thirds. 1280x720 gives 3000000 in high quality and 2000000 otherwise; 1920x1080
// would give 6250000, so it gets 4000000 or 2666666. The area is multiplied in 64 bits.
int32_t agent_h264_bitrate(int32_t tw, int32_t th, bool high_quality) {
    int64_t area_rate =
        std::llround(static_cast<double>(static_cast<int64_t>(tw) * th) * 2600000.0 / 921600.0);
    int64_t b = std::min<int64_t>(area_rate + 400000, 4000000);
    if (!high_quality) b = (2 * b) / 3;
    return static_cast<int32_t>(b);
}

// ---- creation ----------------------------------------------------------------------------

Agent::Agent(std::shared_ptr<Camera> camera) : _camera(std::move(camera)) {}

// Two steps, because shared_from_this works only once a shared_ptr owns the agent, which is not
// yet so in the constructor.
std::shared_ptr<Agent> Agent::initWithLocalCamera(std::shared_ptr<Camera> camera, int32_t first_port) {
    std::shared_ptr<Agent> agent(new Agent(std::move(camera)));
    agent->_initWithLocalCamera(first_port);
    return agent;
}

// To be called once. The server comes first because Bonjour announces the port read back from it,
// not first_port.
void Agent::_initWithLocalCamera(int32_t first_port) {
    dispatch_assert_main_queue();
    TDU_ASSERT(_camera && !_server);
    _server = ComServer::initWithDelegate(std::weak_ptr<ComServerDelegate>(shared_from_this()), first_port);
    _server->setHasAudio(_camera->hasAudio());
    _server->setHasVideo(_camera->hasVideo());
    _server->setIsMultiSrc(_camera->isMultiSource());

    _bonjour = std::make_unique<Bonjour>();
    _bonjour->setAudio(_camera->hasAudio());
    _bonjour->setVideo(_camera->hasVideo());
    _bonjour->setPort(_server->port());
    _bonjour->setMultiSrc(_camera->isMultiSource());
    _bonjour->setSrcName(_camera->sourceName());
    _bonjour->start();
}

// The session must have been ended by svrDidReceiveBye or closeConnection before the last
// reference goes: the camera's configuration and resource delegates are registered with a plain
// this pointer, which only _detach takes back.
Agent::~Agent() {
    TDU_ASSERT(!_ctrlDelegateAttached);
    TDU_ASSERT(!_connDelegateAttached);
    // Nothing may reach a half-destroyed agent.
    if (_server) _server->setDelegate({});
}

// ---- hooks ---------------------------------------------------------------------------------

int32_t Agent::clientWillConnect() {
    // 0 lets the handshake go on, also when there is no delegate; another value is the reason sent
    // with the refusal. After 0 nothing more happens until userAllows is called.
    auto d = _delegate.lock();
    return d ? d->clientWillConnect(this) : 0;
}

// The last chance to refuse: a value other than 0 makes cameraDidSwitchConf close the connection
// before the session becomes active.
int32_t Agent::clientDidConnect() {
    auto d = _delegate.lock();
    return d ? d->clientDidConnect(this) : 0;
}

void Agent::clientDidDissconnect() {
    if (auto d = _delegate.lock()) d->clientDidDissconnect(this);
}

void Agent::clientHasName(const std::string& name) {
    if (auto d = _delegate.lock()) d->clientHasName(this, name);
}

void Agent::clientWillSwitchConf() {
    // While this is set, further switches and stream requests or stops are answered with an error.
    // It is raised only for an active session, so a first configuration passes without it.
    _switchingConf = true;
    if (auto d = _delegate.lock()) d->clientWillSwitchConf(this);
}

void Agent::clientDidSwitchConf() {
    _switchingConf = false;
    if (auto d = _delegate.lock()) d->clientDidSwitchConf(this);
}

void Agent::clientDidAssignAngle(int32_t angle) {
    if (auto d = _delegate.lock()) d->clientDidAssignAngle(this, angle);
}

void Agent::clientIsTransferingFile(float progress) {
    dispatch_assert_main_queue();
    if (auto d = _delegate.lock()) d->clientIsTransferingFile(this, progress);
}

// ---- connection ----------------------------------------------------------------------------

void Agent::svrDidReceiveHello() {
    dispatch_assert_main_queue();
    // The server passes on a HELLO from anyone else only once the controller
    // it held is gone (BYE or the liveness probe), so a HELLO that finds a
    // controller attached comes from that controller, restarting: it is
    // treated as its leaving and a new admission, so that it is not refused
    // by its own busy source.
    if (_connDelegateAttached || _ctrlDelegateAttached) {
        TDU_LOG_LIMITED("Agent", TDU_LOG_INFO, "Agent: controller %s said HELLO again; renegotiating",
                        clientComID().c_str());
        // Detaching comes before the disconnect, so nothing the camera reports while disconnecting
        // reaches this agent as part of the new admission.
        _detach();
        clientDidDissconnect();
        if (_camera->isConnected()) _camera->disconnect();
        _switchingConf = false;
    }
    int32_t reason = clientWillConnect();
    if (reason != 0) _server->rejectClient(reason);
}

void Agent::userAllows() {
    dispatch_assert_main_queue();
    // The flag keeps a repeated call from registering the agent for configuration switches twice,
    // and tells _detach that there is something to take back.
    if (!_connDelegateAttached) {
        _connDelegateAttached = true;
        _camera->addConfSwitchDelegate(this);
    }
    auto self = shared_from_this();
    _camera->setConnDelegate(std::weak_ptr<CameraConnectionDelegate>(self));
    _camera->setResyncDelay(0.0f);
    // A camera that is already connected will not report it again, so the next step is taken here;
    // otherwise it comes through the connection delegate set above.
    if (_camera->isConnected())
        connectionValidated();
    else
        _camera->connect();
}

void Agent::connectionValidated() {
    dispatch_assert_main_queue();
    auto self = shared_from_this();
    _ctrlDelegateAttached = true;
    _camera->setRemoteCameraCtrlDelegate(std::weak_ptr<CameraControlDelegate>(self));
    _camera->setRemoteAudioCtrlDelegate(std::weak_ptr<AudioControlDelegate>(self));
    _camera->setRemotePTZCtrlDelegate(std::weak_ptr<PTZControlDelegate>(self));
    _camera->setMediaPublishingDelegate(std::weak_ptr<MediaPublishingDelegate>(self));
    _camera->addResourceDelegate(this);
    if (_camera->isPostSwitchInfoAvailable()) sendPostSwitchProperties();
    sendPreSwitchProperties();
    // A controller that can switch is welcomed now and sends its own configuration. Any other gets
    // the default one and is welcomed only when that has been applied, in cameraDidSwitchConf. The
    // session is inactive until then in both cases.
    if (_server->clientSupportsConfSwitch())
        _server->welcomeClient();
    else
        _camera->confSwitch(&agent_default_src_conf);
}

void Agent::_sendRotationIfDetected() {
    const src_conf_switch_cap* cap = _camera->confSwitchCap();
    if (cap && cap->device_rotation_detection_available) {
        int32_t rotation = _camera->detectedDeviceRotation();
        _server->sendSystemRotationState(&rotation);
    }
}

// Needs no applied configuration, unlike sendPostSwitchProperties, so connectionValidated can send
// it in every case.
void Agent::sendPreSwitchProperties() {
    dispatch_assert_main_queue();
    _server->sendHostName(_camera->hostName(), _camera->sourceName(), AGENT_PRODUCT_ID,
                          _camera->isMultiSource());
    _server->sendConfSwitchCap(_camera->confSwitchCapString());
    _sendRotationIfDetected();
}

// Reads values that depend on the applied configuration, so it has to run again after each switch
// and before the acknowledgement. The setters stand ahead of sendCap, which takes no values of its
// own.
void Agent::sendPostSwitchProperties() {
    dispatch_assert_main_queue();
    _server->setProvidesAudio(_camera->providesAudio());
    _server->setProvidesVideo(_camera->providesVideo());
    _server->setStereo(_camera->stereo());
    camera_frame_size size = _camera->frameSize();
    _server->setFrameWidth(size.width);
    _server->setFrameHeight(size.height);
    _server->setPixelAspectRatio(_camera->pixelAspectRatio());
    _server->setFrameAspectRatio(_camera->frameAspectRatio());
    _server->setCameraPosition(_camera->cameraPosition());
    _server->setFieldOfView(_camera->fieldOfView());
    _server->setSystemRotation(_camera->systemRotation());
    _server->sendCap();
    _server->sendACCap(_camera->audioCtrlCap());
    _server->sendPTZCap(_camera->ptzCtrlCap());
    rmon_storage_state storage = _camera->storageState();
    _server->sendStorageState(&storage);
    rmon_battery_state battery = _camera->batteryState();
    _server->sendBatteryState(&battery);
    _sendRotationIfDetected();
    if (_camera->isRecording() && _camera->isRecordingStartTimeAvailable())
        _server->sendRecStartTime(_camera->recordingStartTime(), _camera->recordingMID());
}

void Agent::svrDidReceiveConfSwitch(src_conf* conf) {
    dispatch_assert_main_queue();
    if (_switchingConf) {
        _server->sendError(1, "nested conf switch");
        return;
    }
    // The first configuration of a session is not announced as a switch; cameraDidSwitchConf
    // treats its completion as the admission instead.
    if (_active) clientWillSwitchConf();
    _camera->confSwitch(conf);
}

void Agent::cameraDidSwitchConf(Camera*) {
    dispatch_assert_main_queue();
    // An active session has merely changed configuration. Otherwise this is the first one, and the
    // steps below complete the admission.
    if (_active) {
        sendPostSwitchProperties();
        _server->sendConfSwitchAck();
        clientDidSwitchConf();
        return;
    }
    int32_t reason = clientDidConnect();
    if (reason != 0) {
        closeConnection(reason);
        return;
    }
    // The properties go out before the acknowledgement or welcome, so the controller knows the new
    // picture when it is told to go on.
    sendPostSwitchProperties();
    if (_server->clientSupportsConfSwitch())
        _server->sendConfSwitchAck();
    else
        _server->welcomeClient();
    _camera->setSystemRotationDelegate(std::weak_ptr<CameraSystemRotationDelegate>(shared_from_this()));
    // Set last: from here on stream requests are accepted and detected rotations are passed on.
    _active = true;
}

// Takes back what userAllows, connectionValidated and cameraDidSwitchConf attached. Each flag
// guards its own group, so it also serves a handshake that stopped halfway, and a second call
// finds nothing left to remove.
void Agent::_detach() {
    _active = false;
    if (_ctrlDelegateAttached) {
        _ctrlDelegateAttached = false;
        _camera->setRemoteCameraCtrlDelegate({});
        _camera->setRemoteAudioCtrlDelegate({});
        _camera->setRemotePTZCtrlDelegate({});
        _camera->setMediaPublishingDelegate({});
        _camera->removeResourceDelegate(this);
    }
    if (_connDelegateAttached) {
        _connDelegateAttached = false;
        _camera->setConnDelegate({});
        _camera->removeConfSwitchDelegate(this);
    }
    _camera->setSystemRotationDelegate({});
    // Dropped before the chain is stopped; otherwise the end of the old chain would start a stream
    // for a controller that has left.
    _pendingStreamReq.reset();
    if (_venc) _stopStream();
}

// Ends the session from this side, with a reason for the controller. Unlike svrDidReceiveBye it
// does not call clientDidDissconnect.
void Agent::closeConnection(int32_t reason) {
    dispatch_assert_main_queue();
    _detach();
    _server->rejectClient(reason);
    if (_camera->isConnected()) _camera->disconnect();
    // A switch cut off here gets no completion for this session; left set, the flag would have the
    // next controller's requests refused as nested.
    _switchingConf = false;
}

void Agent::svrDidReceiveBye(int32_t) {
    dispatch_assert_main_queue();
    _detach();
    _server->disconnectClient();
    clientDidDissconnect();
    if (_camera->isConnected()) _camera->disconnect();
    _switchingConf = false;
}

// ---- resources and rotation -------------------------------------------------------------------

void Agent::storageSpaceDidChange(Camera* camera) {
    dispatch_assert_main_queue();
    rmon_storage_state s = camera->storageState();
    _server->sendStorageState(&s);
}

void Agent::batteryStateDidChange(Camera* camera) {
    dispatch_assert_main_queue();
    rmon_battery_state s = camera->batteryState();
    _server->sendBatteryState(&s);
}

void Agent::detectedDeviceRotationChanges(Camera*) {
    dispatch_assert_main_queue();
    // During a switch the rotation goes out with the switch's own properties.
    if (!_active || _switchingConf) return;
    _sendRotationIfDetected();
}

// ---- streams ----------------------------------------------------------------------------------

void Agent::svrStreamControl(stream_control* entries, int32_t count) {
    _camera->setStreamControl(entries, count);
}

// The text goes to the log only; the controller learns just that it was refused.
void Agent::_refuseStream(const char* why) {
    TDU_LOG_LIMITED("Agent", TDU_LOG_WARNING, "Agent: stream refused: %s", why);
    _server->sendStreamRefused();
}

// A local camera is asked for its actual picture size; any other counts as known only once its
// post-switch information is available. *size is written only on success.
bool Agent::_knownPictureSize(camera_frame_size* size) const {
    camera_frame_size s{0, 0};
    if (auto* local = dynamic_cast<LocalCamera*>(_camera.get())) {
        if (local->pictureSize(&s) != 0) return false;
    } else if (_camera->isPostSwitchInfoAvailable()) {
        s = _camera->frameSize();
    }
    if (s.width <= 0 || s.height <= 0) return false;
    *size = s;
    return true;
}

void Agent::svrDidReceiveStreamReq(_peer_stream_req_params* params, _rtp_sender* sender) {
    dispatch_assert_main_queue();
    if (_switchingConf) {
        _server->sendError(1, "stream req while switching conf");
        return;
    }
    // A new request replaces the running stream, whose chain would otherwise
    // keep encoding for nobody. The new one starts once the old one has ended
    // (its STREAM_END queued, its last packet sent), so that a controller
    // never takes the old stream's end or packets for the new one's.
    _pendingStreamReq = *params;
    // Only the latest request is kept: one that arrives while the old chain is still ending
    // replaces the one waiting. The sender is held as a plain pointer and must live until the
    // stream starts.
    _pendingStreamSender = sender;
    if (_venc) _stopStream();
    // If _stopStream has just been called, the count is above zero and the end of the old chain
    // starts this request instead.
    if (_stopsInFlight == 0) _startPendingStream();
}

void Agent::_startPendingStream() {
    if (!_pendingStreamReq) return;
    _peer_stream_req_params req = *_pendingStreamReq;
    _rtp_sender* sender = _pendingStreamSender;
    // Used up before the checks, so a refused request is not tried again; the controller has to
    // ask anew.
    _pendingStreamReq.reset();
    _peer_stream_req_params* params = &req;

    // Before this controller's first configuration has produced a frame the
    // camera's picture is unknown, or left over from an earlier controller
    // while capture is off: there is no size to scale from and no frame
    // would come.
    camera_frame_size size{0, 0};
    if (!_active || !_camera->isConnected()) {
        _refuseStream("no configuration applied yet");
        return;
    }
    auto* local = dynamic_cast<LocalCamera*>(_camera.get());
    if ((local && local->isSwitching()) || !_knownPictureSize(&size)) {
        _refuseStream("picture not known yet");
        return;
    }

    int32_t r = _camera->videoOutputEncodingRotation();
    float p = _camera->pixelAspectRatio();
    int32_t sw = size.width, sh = size.height, lw = params->max_width, lh = params->max_height;
    float par = p;
    // A quarter turn swaps the sides of the picture and of the limits together, so the plan
    // compares like with like. 1920x1080 limited to 1280x720 becomes 1080x1920 limited to
    // 720x1280, and a pixel aspect of 4/3 becomes 3/4; 0 stays 0.
    if (r == 90 || r == 270) {
        std::swap(sw, sh);
        std::swap(lw, lh);
        par = p != 0 ? 1.0f / p : p;
    }
    agent_stream_plan plan =
        agent_stream_plan_make(sw, sh, lw, lh, params->downscale, params->codec, mflow_vscale_is_available());
    bool hq = params->quality_mode == 2;
    dispatch_queue* tx = sender->queue;
    _peer_stream_params announced{plan.w, plan.h, r, par};
    c3_ref<mflow_vumeter> vumeter;
    int32_t st = 0;

    if (plan.chain == AGENT_CHAIN_H264) {
        _camera->setStreamControl(&agent_h264_stream_control, 1);
        mflow_venc_h264_params ep{sw, sh,   plan.tw,   plan.th, 0, agent_h264_bitrate(plan.tw, plan.th, hq),
                                  5,  0.0f, hq ? 2 : 0};
        c3_ref<mflow_venc_h264> enc = mflow_venc_h264_create(&ep);
        c3_ref<ostm_h264> stream = ostm_h264_create(_server->server(), &announced);
        mflow_venc_h264_set_output(enc.get(), stream.get(), tx);
        // Encoding gets a queue of its own, and only the finished output goes to the sender's
        // queue.
        c3_ref<dispatch_queue> q = dispatch_queue_create("enc_h264");
        dispatch_queue_set_wait_rank(q.get(), DISPATCH_WAIT_RANK_ENCODER);
        st = _camera->enableVideoOutput(enc.get(), enc.get(), q.get());
        if (st == 0 && _server->clientSupportsVUMeterRTData())
            vumeter = ostm_h264_create_vumeter(stream.get());
        if (st == 0) _venc = enc;
    } else {
        venc_vp8_stream_params vp{sw, sh, plan.factor, static_cast<uint8_t>(hq)};
        // Behind the scaler the encoder sees pictures of the target size and reduces no further;
        // in the factor chain it takes the full picture and divides it itself.
        if (plan.chain == AGENT_CHAIN_VP8_SCALED) vp = {plan.tw, plan.th, 1, static_cast<uint8_t>(hq)};
        c3_ref<venc_vp8> enc = venc_vp8_create(&vp, sender);
        if (!enc) {
            _refuseStream("no VP8 encoder");
            return;
        }
        if (plan.chain == AGENT_CHAIN_VP8_SCALED) {
            TDU_LOG_LIMITED("Agent", TDU_LOG_INFO, "Agent: use vscale");
            mflow_venc_h264_params sp{sw, sh, plan.tw, plan.th, 0, 0, 0, 0.0f, 0};
            c3_ref<mflow_vscale> scaler = mflow_vscale_create(&sp);
            mflow_vscale_set_output(scaler.get(), enc.get(), tx);
            // Sent before the camera output is enabled, so that the begin precedes the first
            // frame. The failure branch below balances it with an end.
            _server->sendStreamBegin(&announced);
            c3_ref<dispatch_queue> q = dispatch_queue_create("vscale");
            dispatch_queue_set_wait_rank(q.get(), DISPATCH_WAIT_RANK_ENCODER);
            // The scaler takes the frames, but the output is registered under the encoder, the
            // object _stopStream later passes to disableVideoOutput.
            st = _camera->enableVideoOutput(scaler.get(), enc.get(), q.get());
        } else {
            _server->sendStreamBegin(&announced);
            st = _camera->enableVideoOutput(enc.get(), enc.get(), tx);
        }
        if (st == 0 && _server->clientSupportsVUMeterRTData()) vumeter = venc_vp8_create_vumeter(enc.get());
        if (st == 0) {
            _venc = enc;
        } else {
            _server->sendStreamEnd();
        }
    }
    // _venc is set only on success, so after a refusal there is no chain for a later stop to end.
    if (st != 0) {
        _refuseStream("the camera took no video output");
        return;
    }
    if (vumeter) {
        _vumeter = vumeter;
        _camera->enableVUMeterOutput(_vumeter.get(), tx);
    }
    _camera->startVideo();
}

void Agent::svrDidReceiveStreamStop() {
    dispatch_assert_main_queue();
    if (_switchingConf) {
        _server->sendError(1, "stream stop while switching conf");
        return;
    }
    // A request still waiting for an earlier chain to end is cancelled too, or it would start
    // after the stop.
    _pendingStreamReq.reset();
    _stopStream();
}

namespace {

// Counts down the events a chain's end waits for and then runs the
// continuation on the main queue.
struct _stream_end_wait {
    // Must equal the number of arrive calls: with fewer the continuation never runs, with more a
    // deleted object is touched.
    std::atomic<int32_t> left;
    std::function<void()> then;
    static void arrive(void* ctx) {
        auto* me = static_cast<_stream_end_wait*>(ctx);
        // fetch_sub returns the value before the subtraction, so the last arrival sees 1: from 2,
        // the first sees 2 and leaves, the second sees 1 and finishes. This holds whichever
        // threads they come from.
        if (me->left.fetch_sub(1) != 1) return;
        dispatch_async(dispatch_get_main_queue(), std::move(me->then));
        delete me;
    }
};

} // namespace

// Returns before the chain has ended. _venc is cleared at once, while _stopsInFlight stays raised
// until the end has been reported on the main queue.
void Agent::_stopStream() {
    _camera->stopVideo();
    if (_venc) {
        // The chain has ended for good when the camera's output is gone and,
        // for H.264, the encoder's end has reached the output stream (which
        // queues STREAM_END first).
        bool h264 = c3_is_class(_venc.get(), &mflow_venc_h264_class);
        // The wait may outlast the agent; a weak reference neither keeps it alive nor touches it
        // afterwards.
        std::weak_ptr<Agent> weak = weak_from_this();
        auto* wait = new _stream_end_wait{{h264 ? 2 : 1}, [weak] {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              // Starts the request that replaced this stream, if
                                              // one is still waiting; after a plain stop or a
                                              // detach there is none.
                                              if (--self->_stopsInFlight == 0) self->_startPendingStream();
                                          }};
        _stopsInFlight++;
        if (h264)
            mflow_venc_h264_terminate(static_cast<mflow_venc_h264*>(_venc.get()), wait,
                                      &_stream_end_wait::arrive);
        _camera->disableVideoOutput(_venc.get(), [wait] { _stream_end_wait::arrive(wait); });
    }
    if (_vumeter) _camera->disableVUMeterOutput(_vumeter.get(), nullptr);
    // The agent sent the begin of a VP8 stream itself, so it sends the end as well; for H.264 the
    // output stream does that.
    if (_venc && c3_is_class(_venc.get(), &venc_vp8_class)) _server->sendStreamEnd();
    _venc.reset();
    _vumeter.reset();
}
