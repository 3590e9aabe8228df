// AVProvider: the capture provider of one source. It owns a capture session
// over one capture device (capture_device.hpp), detects the picture geometry
// from the first frame of a run, hands every frame to the registered video
// outputs on their own queues, paces the one output that carries an encoder
// by the stream-control schedule, and applies camera control to the device.
// Subclasses choose the device and its format (cameras, displays).
//
// Queues and threads:
//   - main thread: creation, configuration, the start/stop state machine,
//     the configuration switch, camera-control commands, delegate calls
//     (except the camera-control report, see below).
//   - "avprovider switch": session starts and stops, configuration switches,
//     output registration and removal and schedule installation, in the
//     order asked for; it waits for the main thread for every session call.
//   - "avprovider cap": frames, geometry detection, the output list, the
//     schedule and the frame timing.
//   - each output's own queue: begin, frame information, frames and end.
//   - the device's thread: adjusting reports, which call the camera-control
//     delegate synchronously there.
// The main thread never waits for "avprovider switch" or "avprovider cap";
// "avprovider switch" waits for the main thread, "avprovider cap" and the
// outputs' queues; "avprovider cap" waits for nobody.
//
// Times: frame times and the schedule run on the clock given at creation
// (the monotonic clock by default), in microseconds of the process time base
// (tdu_mtime_us for the monotonic clock).
#pragma once

#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_nat_vframe_duplicator.hpp"
#include "peer/control/cc.hpp"
#include "peer/control/src_conf.hpp"
#include "peer/server/svr.hpp"
#include "source/capture/capture_device.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AVProvider;

// Told on the main queue when the geometry of the frames becomes unknown (a
// switch is being applied) or known (the first frame after a start).
class AVProviderStateDelegate {
  public:
    virtual ~AVProviderStateDelegate() = default;
    virtual void avProviderInfoDidBecomeUnavailable() = 0;
    virtual void avProviderInfoDidBecomeAvailable() = 0;
};

// Told on the main queue when the session stopped or resumed by itself (the
// device went away).
class AVProviderCaptureSessionStateDelegate {
  public:
    virtual ~AVProviderCaptureSessionStateDelegate() = default;
    virtual void captureSessionDidResume() = 0;
    virtual void captureSessionDidSuspend() = 0;
};

// Told, synchronously on the device's thread, that the camera refocused by
// itself; cmd is valid for the call only.
class AVProviderCameraControlDelegate {
  public:
    virtual ~AVProviderCameraControlDelegate() = default;
    virtual void avProviderCCCmd(AVProvider* provider, const cc_cmd* cmd) = 0;
};

// Stored for the owner; the provider sends it nothing.
class AVProviderZoomControlDelegate {
  public:
    virtual ~AVProviderZoomControlDelegate() = default;
    virtual void avProviderZoom(AVProvider* provider, float zoom, float rate) = 0;
};

// One registered consumer of frames.
class AVProviderVideoOutput {
  public:
    AVProviderVideoOutput(mflow_vpushable* pusher, mflow_venc* encoder, dispatch_queue* q);
    // A removal clears vpusher and queue before the last reference goes.
    ~AVProviderVideoOutput();

    c3_ref<mflow_vpushable> vpusher; // written on "avprovider switch" at removal
    c3_ref<dispatch_queue> queue;
    c3_ref<mflow_venc> enc;         // may be NULL
    std::atomic<bool> busy{false};  // set on "avprovider cap", cleared on queue
    bool frame_params_sent = false; // "avprovider cap"
};

// One entry of the installed schedule.
struct _avprovider_control {
    int32_t due_ms; // on the provider's millisecond clock, modulo 2^32
    int32_t value;  // for the encoder
    int32_t rate;   // thousandths of a frame per second
};

// The preset every provider family uses: the device's own choice of format.
inline constexpr const char* AVCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";

class AVProvider : public std::enable_shared_from_this<AVProvider> {
  public:
    // A provider over a fixed device (NULL: no input). clock NULL: monotonic.
    static std::shared_ptr<AVProvider> initWithVideoDevice(std::shared_ptr<capture_device> device,
                                                           tdu_clock* clock = nullptr);
    virtual ~AVProvider();
    AVProvider(const AVProvider&) = delete;
    AVProvider& operator=(const AVProvider&) = delete;

    // ---- capture control (main thread) ------------------------------------
    void startCapture();
    void stopCapture();
    void restartCapture();
    bool isRunning() const { return _targetState != 0; }
    // True when the configuration needs new inputs: the session then restarts
    // with them (also when capture was off).
    bool confSwitch(const src_conf* c);

    // ---- outputs and schedule (VideoFlowProvider) ------------------------
    // Main thread, once the geometry is known. vpusher and queue are
    // required. TDU_ERR_ILLEGAL_STATE, with nothing registered, before the
    // geometry is known or for a second output with an encoder.
    int32_t enableVideoOutput(mflow_vpushable* vpusher, mflow_venc* enc, dispatch_queue* queue);
    int32_t enableVideoOutput(mflow_vpushable* vpusher, dispatch_queue* queue) {
        return enableVideoOutput(vpusher, nullptr, queue);
    }
    // Removes the first output whose pusher or encoder is consumer; the
    // completion (may be empty) runs on the main queue afterwards, also when
    // none matched. Any thread.
    void disableVideoOutput(c3_obj* consumer, std::function<void()> completion);
    // Any thread. 1 to 63 entries replace the schedule; any other count
    // empties it.
    void setStreamControl(const stream_control* entries, int32_t count);
    // Main thread.
    void setDuplicateAllFrames(bool on);
    bool duplicateAllFrames() const { return _duplicateAllFrames; }

    // ---- camera control (main thread) ---------------------------------------
    const cc_cap* ccCap() const { return &_ccCap; }
    // A copy of the state the device was last set to or seen in.
    cc_cmd ccStat() const;
    void ccCmd(const cc_cmd* c);
    void subjectDidChange();
    virtual capture_point poiUserToCamera(capture_point p) { return p; }
    virtual capture_point poiCameraToUser(capture_point p) { return p; }
    void initCameraControl();
    void initZoom() { _fieldOfView = 0; }
    void setZoom(float) {}
    void setZoomRate(float) {}
    float zoom() const { return 1.0f; }
    float zoomRate() const { return 0.0f; }
    float realZoomMax() const { return _realZoomMax; }
    float fakeZoomMax() const { return _fakeZoomMax; }
    float fieldOfView() const { return _fieldOfView; }

    // ---- properties (main thread) -----------------------------------------
    // The pixel size of the current run: a broken contract before it is known.
    int32_t width() const;
    int32_t height() const;
    // The same for callers that answer a controller: TDU_ERR_ILLEGAL_STATE
    // ("not known yet") before the first frame of the run was seen.
    int32_t pictureSize(int32_t* width, int32_t* height) const;
    float pixelAspectRatio() const { return _par; }
    float frameAspectRatio() const { return _far; }
    bool infoAvailable() const { return _infoAvailable; }
    float frameRate() const { return _frameRate; }
    int32_t imageRotation() const { return _imageRotation; }
    int32_t systemRotation() const { return _systemRotation; }
    bool providesVideo() const { return _providesVideo; }
    int32_t angle() const { return _angle; }
    void setAngle(int32_t a) { _angle = a; }
    std::string hostName() const;
    virtual std::string sourceName() const;
    std::string cameraName() const { return isMultiSource() ? sourceName() : hostName(); }
    bool isMultiSource() const { return true; }
    int32_t cameraPosition() const { return 0; }
    bool previewInverted() const { return false; }
    bool doNotQuitNow() const { return _doNotQuitNowCount.load() > 0; }
    virtual bool hasVideo() const { return _fixedVideoCapDev != nullptr; }
    virtual bool hasAudio() const { return false; }
    virtual std::string confSwitchCap() const { return _fixedVideoCapDev ? "video" : ""; }

    // ---- delegates (held weakly; main thread) ------------------------------
    void setStateDelegate(const std::weak_ptr<AVProviderStateDelegate>& d);
    void setCaptureSessionStateDelegate(const std::weak_ptr<AVProviderCaptureSessionStateDelegate>& d);
    void setCameraControlDelegate(const std::weak_ptr<AVProviderCameraControlDelegate>& d);
    void setZoomControlDelegate(const std::weak_ptr<AVProviderZoomControlDelegate>& d);
    std::shared_ptr<AVProviderZoomControlDelegate> zoomControlDelegate() const;

    // The clock the provider times frames by.
    tdu_clock* clock() const { return _clock; }

  protected:
    explicit AVProvider(tdu_clock* clock);

    // Subclass initialisers call this once, after construction.
    void _initAll();

    // ---- hooks ---------------------------------------------------------------
    virtual void _initInputs();
    virtual bool prepareSwitch(const src_conf* c);
    virtual void applySwitch();
    virtual presentation_size presentationDimensionHook(presentation_size s) { return s; }
    virtual void sessionWillStartRunning();
    virtual void sessionDidStartRunning() {}
    virtual void sessionWillStopRunning() {}
    virtual void sessionDidStopRunning();

    // ---- configuration helpers for the hooks (main thread) -----------------
    void _beginConf();
    bool _setPreset(const std::string& preset);
    bool _setVideoDevice(const std::shared_ptr<capture_device>& device);
    bool _setVideoInput(const std::shared_ptr<capture_device>& input);
    void _commitConf();
    void _setFrameRate(float rate) { _frameRate = rate; }
    void _setImageRotation(int32_t r) { _imageRotation = r; }
    void _setSystemRotation(int32_t r) { _systemRotation = r; }
    // The caller holds the device's configuration lock.
    void setActiveDeviceVideoFrameRate(float rate);
    void resetInfo() { _infoAvailable = false; }

  private:
    struct _session; // the capture session over the input

    void _initAVSession();
    void _initControlFeatures();
    void _applyTargetState();
    void _startSession();
    void _stopSession();
    void _queueTransition(bool start);
    void _startRunning();
    void _stopRunning();
    void _sessionDidStartRunning();
    void _sessionDidStopRunning();
    void _sessionChangedByItself(bool running);
    void _sessionErrorNotification(int32_t error);
    void _deviceLost(uint64_t run, int32_t error);
    void _captureOutput(const capture_frame& frame, uint64_t detection);
    bool _detect(pixel_buffer* image, int64_t t, uint64_t detection);
    void _postInfoAvailable();
    int64_t _frameTime(media_time pts);
    int64_t _nowUs() const;
    void _deviceAdjusting(capture_control what, bool adjusting);
    void _registerOutput(std::shared_ptr<AVProviderVideoOutput> out);
    void _removeOutput(c3_obj* consumer, std::function<void()> completion);

    // ---- owned ----------------------------------------------------------------
    std::unique_ptr<_session> capSession;
    std::shared_ptr<capture_device> _videoIn;          // main thread
    bool _videoCapOut = false;                         // the frame output exists
    std::shared_ptr<capture_device> _fixedVideoCapDev; // set by initWithVideoDevice only
    std::shared_ptr<capture_device> _videoCapDev;      // device of the current input
    c3_ref<dispatch_queue> _switch_queue;              // "avprovider switch"
    c3_ref<dispatch_queue> _cap_queue;                 // "avprovider cap"
    c3_ref<mflow_nat_vframe_duplicator> _duplicator;   // "avprovider cap"
    tdu_clock* _clock;                                 // not owned; outlives the provider

    // ---- main thread ------------------------------------------------------
    int32_t _angle = 0;
    bool _providesVideo = false;
    int64_t _state = 0;       // 0 stopped, 1 starting, 2 running, 3 stopping
    int64_t _targetState = 0; // 0 off, 1 on, 2 restart
    bool _applySwitchOnStart = false;
    bool _infoAvailable = false;
    float _frameRate = 0;
    int32_t _imageRotation = 0;
    int32_t _systemRotation = 0;
    bool _duplicateAllFrames = false;
    float _realZoomMax = 0, _fakeZoomMax = 0, _fieldOfView = 0;
    cc_cap _ccCap{};
    uint64_t _run = 0; // counts session starts, so that a late loss report of an old run is ignored
    // Outputs as the main side asked for them, in order: which one carries
    // the encoder is known before "avprovider cap" sees the registration.
    std::mutex _outputs_asked_lock;
    std::vector<std::pair<c3_obj*, c3_obj*>> _outputs_asked; // pusher, encoder

    // ---- shared between threads -------------------------------------------
    std::atomic<bool> _sessionSwitching{false};         // written on "avprovider switch", read on main
    std::atomic<bool> _detectionDone{false};            // written on "avprovider cap" and main (at start)
    std::atomic<int32_t> _pendingStateNotification1{0}; // "avprovider cap"
    std::atomic<int32_t> _pendingStateNotification2{0}; // main
    std::atomic<int32_t> _doNotQuitNowCount{0};
    std::atomic<bool> _observingAdjustments{false}; // while the session runs
    // Counts the starts of the session. A run's frames carry the count of
    // their start, and only they may give the geometry: a frame of a run
    // before still waits on "avprovider cap" (or is being measured there)
    // when the next run starts. A detection is taken, and a start forgets
    // the geometry, under _detection_lock, so neither can come between the
    // other's check and its write.
    std::mutex _detection_lock;
    std::atomic<uint64_t> _detection{0};
    // Written on "avprovider cap" at detection, read on main once known.
    std::atomic<int32_t> _width{0}, _height{0};
    std::atomic<float> _par{0}, _far{0};

    // Camera-control state: main thread (commands) and the device's thread
    // (adjusting reports).
    mutable std::mutex _cc_lock;
    cc_cmd _ccStat{};
    bool _userFocus = false;
    float _torchLevel = 0;

    // Delegates: set on main, read on any thread.
    mutable std::mutex _delegate_lock;
    std::weak_ptr<AVProviderStateDelegate> _stateDelegate;
    std::weak_ptr<AVProviderCaptureSessionStateDelegate> _captureSessionStateDelegate;
    std::weak_ptr<AVProviderCameraControlDelegate> _ccDelegate;
    std::weak_ptr<AVProviderZoomControlDelegate> _zoomControlDelegate;

    // ---- "avprovider cap" ---------------------------------------------------
    std::vector<std::shared_ptr<AVProviderVideoOutput>> _voutputs;
    std::vector<_avprovider_control> _controlList;
    size_t _controlItem = 0;   // index of the next entry
    int32_t _controlCount = 0; // entries left
    int32_t _enc_theo_frame_period = 10000;
    uint32_t _enc_theo_mts = 0;
    int64_t _prev_video_mts = 0;
    int64_t _mts_offset = 0; // set once at creation
    tdu_media_cmtime_to_us_helper _cmtime_helper{};
    bool _is_duplicator_enabled = false;
    bool _is_duplicator_enabled_ack = false;
    int32_t _rotation = 0;
    float _isomorphic_width = 0, _isomorphic_height = 0;
};
