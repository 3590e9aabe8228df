// LocalCamera: the camera of one source service, over exactly one capture
// provider. The agent connects it when it admits a controller, switches it
// to the controller's configuration and disconnects it when the controller
// leaves; in between it hands video outputs and stream-control schedules to
// the provider, turns camera-control commands into device commands (the
// point of interest mapped through the virtual pan-tilt-zoom crop and the
// system rotation) and device reports back into hub state, and reports the
// picture geometry.
//
// Main queue only, with one exception: the provider reports device changes
// (avProviderCCCmd) on the device's thread; the report is copied and moved to
// the main queue before it touches the hub or the parties.
//
// The camera is also a source of the video mixer: it owns the input maker,
// the holder of the maker's property bundle and the virtual pan-tilt-zoom hub
// that the mixer's input filter reads, and writes the hub at every
// configuration switch. While a mixer host has attached it, its frames reach
// the host's input channel through a resynchroniser paced by the host's
// frame clock. The application itself never attaches it.
#pragma once

#include "media/mflow/mflow_vresync.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/context/vptz_hub.hpp"
#include "source/camera/camera.hpp"
#include "source/capture/avprovider.hpp"
#include "source/rec/vx_source_recorder.hpp"
#include "source/vx_resource_observer.hpp"

#include <memory>

// A pan-tilt device attached to a camera.
class PTZDevice {
  public:
    virtual ~PTZDevice() = default;
    virtual int32_t cap() const = 0; // PTZ_CAP_* flags
    virtual void ctrlRealtimePanSpeed(float pan, float tilt) = 0;
};

class LocalCamera : public Camera,
                    public AVProviderStateDelegate,
                    public AVProviderCameraControlDelegate,
                    public AVProviderZoomControlDelegate,
                    public VXResourceObserverDelegate,
                    public std::enable_shared_from_this<LocalCamera> {
  public:
    // observer NULL: the process-wide resource observer.
    static std::shared_ptr<LocalCamera>
    initWithAVProvider(std::shared_ptr<AVProvider> provider,
                       std::shared_ptr<VXResourceObserver> observer = nullptr);
    ~LocalCamera() override;

    // ---- identity -------------------------------------------------------------------
    std::string uri() const override;
    bool isRemote() const override { return false; }
    std::string hostName() const override { return _avProvider->hostName(); }
    std::string sourceName() const override { return _avProvider->sourceName(); }
    bool isMultiSource() const override { return _avProvider->isMultiSource(); }
    bool hasVideo() const override { return _avProvider->hasVideo(); }
    bool providesVideo() const override { return _avProvider->providesVideo(); }
    bool hasAudio() const override { return false; }
    bool providesAudio() const override { return false; }
    bool stereo() const override { return false; }
    bool canProvideAudioData() const override { return false; }
    bool canProvideVideoData() const override { return providesVideo(); }
    int32_t cameraPosition() const override { return _avProvider->cameraPosition(); }
    float frameRate() const override { return _avProvider->frameRate(); }
    std::shared_ptr<AVProvider> avProvider() const override { return _avProvider; }

    // ---- connection ---------------------------------------------------------------
    void connect() override;
    void disconnect() override;
    bool isConnected() const override { return _connected; }
    std::string confSwitchCapString() const override;
    const src_conf_switch_cap* confSwitchCap() const override { return &_confSwitchCap; }

    // ---- configuration switch ---------------------------------------------------------
    void confSwitch(const src_conf* c) override;
    void terminateConfSwitch();
    bool isPostSwitchInfoAvailable() const override { return _postSwitchInfoAvailable; }
    void avProviderInfoDidBecomeAvailable() override;
    void avProviderInfoDidBecomeUnavailable() override;
    bool isSwitching() const { return _switching; }

    // ---- capture on and off ---------------------------------------------------------
    void enableSource() override;
    void disableSource() override;
    void startVideo() override {}
    void stopVideo() override {}
    void setKeepAVProviderOn(bool b);
    bool keepAVProviderOn() const { return _keepAVProviderOn; }
    void setKeepAVProviderOnWhileConnected(bool b) { _keepAVProviderOnWhileConnected = b; }
    bool keepAVProviderOnWhileConnected() const { return _keepAVProviderOnWhileConnected; }

    // ---- geometry ---------------------------------------------------------------------
    camera_frame_size frameSize() const override;
    float pixelAspectRatio() const override;
    float frameAspectRatio() const override;
    float fieldOfView() const override;
    int32_t videoOutputEncodingRotation() const override;
    int32_t systemRotation() const override { return _systemRotation; }
    camera_frame_size realStreamFrameSize() const override { return frameSize(); }
    int32_t realStreamEncoding() const override { return 0; }
    // For callers that answer a controller: TDU_ERR_ILLEGAL_STATE ("picture
    // not known yet") before the first frame of the run, never an assertion.
    int32_t pictureSize(camera_frame_size* out) const;

    // ---- rotation and angle -------------------------------------------------------------
    void setIsSystemRotationAllowed(bool b) { _isSystemRotationAllowed = b; }
    bool isSystemRotationAllowed() const { return _isSystemRotationAllowed; }
    void setIsDeviceRotationDetectionAllowed(bool b) { _isDeviceRotationDetectionAllowed = b; }
    bool isDeviceRotationDetectionAllowed() const { return _isDeviceRotationDetectionAllowed; }
    void setDetectedDeviceRotation(int32_t d);
    int32_t detectedDeviceRotation() const override { return _detectedDeviceRotation; }
    void setAngle(int32_t a) override;
    void setResyncDelay(float d) override;

    // ---- resources ------------------------------------------------------------------------
    rmon_storage_state storageState() const override { return _resourceObserver->storageState(); }
    rmon_battery_state batteryState() const override { return _resourceObserver->batteryState(); }
    void storageSpaceDidChange(VXResourceObserver*) override { _fireStorageStateDidChange(); }
    void batteryStateDidChange(VXResourceObserver*) override { _fireBatteryStateDidChange(); }

    // ---- outputs and stream control ---------------------------------------------------------
    int32_t enableVideoOutput(mflow_vpushable* vpusher, mflow_venc* enc, dispatch_queue* queue) override;
    void disableVideoOutput(mflow_vpushable* vpusher, std::function<void()> completion) override;
    void setStreamControl(const stream_control* entries, int32_t count) override;
    void enableVUMeterOutput(c3_obj*, dispatch_queue*) override {}
    void disableVUMeterOutput(c3_obj*, std::function<void()> completion) override;

    // ---- camera control -----------------------------------------------------------------------
    const cc_cap* cameraCtrlCap() const override { return _avProvider->ccCap(); }
    void avProviderCCCmd(AVProvider* provider, const cc_cmd* cmd) override;
    void liveOn() override;
    void liveOff() override;
    void livePrev() override;
    // The point of interest from picture to device coordinates and back.
    cc_poi poiToDevice(cc_poi p) const;
    cc_poi poiFromDevice(cc_poi p) const;

    // ---- pan-tilt-zoom -----------------------------------------------------------------------
    void setPtz(std::shared_ptr<PTZDevice> ptz);
    std::shared_ptr<PTZDevice> ptz() const { return _ptz; }
    const ptz_cap* ptzCtrlCap() override;
    void ptzCtrlRealtimeData(const ptz_rtv* values) override;
    float ptzCtrlStateZoom() const override { return _avProvider->zoom(); }
    float ptzCtrlStateZoomRate() const override { return _avProvider->zoomRate(); }
    void avProviderZoom(AVProvider* provider, float zoom, float rate) override;

    // ---- audio control ------------------------------------------------------------------------
    const ac_cap* audioCtrlCap() const override { return &_audioCtrlCap; }

    bool m2os(int32_t* out) override;

    // ---- mixer input ----------------------------------------------------------------------------
    c3_obj* vmaker() const override { return _vmaker.get(); }
    c3_obj* vprop_holder() const override { return _vprop_holder.get(); }
    vptz_hub* sptz() const { return _sptz; }
    // Attaching feeds the first pushed SourceVideoOutput (its clock queue
    // must be the main queue); a second attach without a detach, and a
    // detach while attached or detaching, follow the states below. Every
    // detach completion runs once, on the main queue, in the order given.
    void attachOutputs(std::function<void()> completion) override;
    void detachOutputs(std::function<void()> completion) override;
    enum : int64_t { _AttachStateDetached = 0, _AttachStateAttached = 1, _AttachStateDetaching = 2 };
    int64_t videoState() const { return _videoState; }
    // The mixer sink while attached, or none.
    mflow_vpushable* toMixerPushable() const { return _to_vmixer_pushable.get(); }
    // Frames the resynchroniser may hold: ceil(F x (resync delay + 0.15)),
    // F the larger of the provider's frame rate and 30.
    int32_t _frameBufferLength() const;
    // Gives the mixer sink the current resync delay (fixed, or automatic
    // when the delay is 0), on the sink's queue.
    void _applyResyncDelay();

    // ---- recording ------------------------------------------------------------------------------
    // Records the camera's pictures into the media folder under a safe form
    // of name (see vx_rec_name.hpp), announced to the media library while it
    // is written. Refused with an error: a second start while recording,
    // a picture not known yet, a format other than the segmented recording,
    // a name that gives no path, a recording that cannot be opened.
    bool supportsRecording() const override { return true; }
    int32_t startRecWithName(const std::string& name, const std::string& mid, const std::string& gid,
                             const rec_conf* conf, RecStartCompletion completion,
                             std::function<void(int32_t)> failure = {}) override;
    void stopRec() override;
    bool isRecording() const override { return _recorder != nullptr; }
    bool isFlushingToDisk() const override { return _recFlushing; }
    bool isRecordingStartTimeAvailable() const override {
        return _recorder && _recorder->startTimeIsAvailable();
    }
    int64_t recordingStartTime() const override { return _recorder ? _recorder->startTime() : 0; }
    std::string recordingMID() const override { return _recMID; }
    // The path of the last recording started.
    const std::string& recordingPath() const { return _recPath; }

  protected:
    explicit LocalCamera(std::shared_ptr<AVProvider> provider, std::shared_ptr<VXResourceObserver> observer);

    void _dispatchCameraCtrlCommand(int32_t flags, const void* source) override;
    void _startResourceMonitoring() override;
    void _stopResourceMonitoring() override;

  private:
    void _deviceReport(const cc_cmd& report);
    // The crop of the virtual pan-tilt-zoom: false when it is off.
    bool _sptzCrop(float* A, float* m, float* k) const;

    bool _switching = false;
    bool _running = false;
    bool _postSwitchInfoAvailable = false;
    bool _connected = false;
    ac_cap _audioCtrlCap{};
    src_conf_switch_cap _confSwitchCap{};
    ptz_cap _ptz_cap{0, 1.0f, 1.0f};
    bool _isDeviceRotationDetectionAllowed = false;
    bool _isSystemRotationAllowed = false;
    bool _keepAVProviderOn = false;
    bool _keepAVProviderOnWhileConnected = false;
    int32_t _systemRotation = 0;
    int32_t _detectedDeviceRotation = 0;
    std::shared_ptr<AVProvider> _avProvider;
    std::shared_ptr<VXResourceObserver> _resourceObserver;
    std::shared_ptr<PTZDevice> _ptz;

    // Mixer input: the maker keeps the hub alive.
    c3_ref<::vmaker> _vmaker;
    c3_ref<::vprop_holder> _vprop_holder;
    vptz_hub* _sptz = nullptr;
    int64_t _videoState = _AttachStateDetached;
    std::vector<std::function<void()>> _detachCompletions;
    c3_ref<mflow_vpushable> _to_vmixer_pushable;
    c3_ref<dispatch_queue> _to_vmixer_queue;

    // Recording: the texts of the last recording started stay after its stop.
    std::string _recName, _recExt, _recMID, _recGID, _recPath;
    std::shared_ptr<VXSourceRecorder> _recorder;
    bool _recFlushing = false;
    uint32_t _recStops = 0; // the flushing flag follows the last stop
};
