// Camera: the camera a source service's agent talks to. It holds the parties
// that want to hear about the camera (the user interface, the connection,
// the controller's delegates and lists of local parties), the camera-control
// and audio-control hubs that merge state from the controller, local
// parties and the device, and the last configuration applied; it delivers
// control state to the right parties after each command. LocalCamera
// supplies the device; the operations only a real camera can answer are
// programming errors on the base.
//
// Main queue only (checked where the parties, the hubs and the settings
// change): the lists and hubs are not locked. The local party lists
// hold plain pointers: a party removes itself before it goes away.
#pragma once

#include "media/mflow/mflow.hpp"
#include "peer/control/ac.hpp"
#include "peer/control/cc.hpp"
#include "peer/control/cc_hub.hpp"
#include "peer/control/ptz.hpp"
#include "peer/control/rmon.hpp"
#include "peer/control/src_conf.hpp"
#include "peer/server/svr.hpp"
#include "peer/transport/rtv.hpp"
#include "source/camera/source.hpp"
#include "source/flow_provider.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Camera;

class CameraUIDelegate {
  public:
    virtual ~CameraUIDelegate() = default;
    virtual void camRecDidStart() = 0;
    virtual void camRecDidStop() = 0;
    virtual void camLiveIsOn() = 0;
    virtual void camLiveIsOff() = 0;
    virtual void camLiveIsPrev() = 0;
};

class CameraConnectionDelegate {
  public:
    virtual ~CameraConnectionDelegate() = default;
    virtual void cameraConnectionBroken(Camera* camera, int32_t reason) = 0;
    virtual void cameraConnectionEstablished(Camera* camera) = 0;
};

class CameraConfSwitchDelegate {
  public:
    virtual ~CameraConfSwitchDelegate() = default;
    virtual void cameraWillSwitchConf(Camera* camera) = 0;
    virtual void cameraDidSwitchConf(Camera* camera) = 0;
};

class CameraControlDelegate {
  public:
    virtual ~CameraControlDelegate() = default;
    virtual void cameraControlCap(const cc_cap* cap) = 0;
    virtual void cameraControlCommand(const cc_cmd* cmd) = 0;
    // A recording started (true) or stopped; told to local parties only.
    virtual void cameraControlRecording(bool) {}
};

class AudioControlDelegate {
  public:
    virtual ~AudioControlDelegate() = default;
    virtual void audioCtrlCap(const ac_cap* cap) = 0;
    virtual void audioCtrlCommand(const ac_cmd* cmd) = 0;
};

class PTZControlDelegate {
  public:
    virtual ~PTZControlDelegate() = default;
    virtual void ptzCtrlCap(const ptz_cap* cap) = 0;
    virtual void ptzCtrlStateZoom(float zoom, float rate) = 0;
};

class MediaPublishingDelegate {
  public:
    virtual ~MediaPublishingDelegate() = default;
    virtual void mediaPulishing(const std::string& pubId, int32_t state, int32_t result, float progress) = 0;
};

class CameraSystemRotationDelegate {
  public:
    virtual ~CameraSystemRotationDelegate() = default;
    virtual void detectedDeviceRotationChanges(Camera* camera) = 0;
};

class CameraResourceDelegate {
  public:
    virtual ~CameraResourceDelegate() = default;
    virtual void storageSpaceDidChange(Camera* camera) = 0;
    virtual void batteryStateDidChange(Camera* camera) = 0;
};

struct camera_frame_size {
    int32_t width;
    int32_t height;
};

// The controller as the source of a camera-control command; every other
// source is a local party (its CameraControlDelegate).
extern const void* const CAMERA_CONTROLLER_SOURCE;

class Camera : public Source, public VideoFlowProvider, public AudioFlowProvider {
  public:
    Camera();
    ~Camera() override = default;

    int64_t channelType() const override { return 1; }

    // ---- what only a real camera answers ---------------------------------------
    virtual bool isRemote() const;
    virtual bool isConnected() const;
    virtual bool isPostSwitchInfoAvailable() const;
    virtual std::string hostName() const;
    virtual bool isMultiSource() const;
    virtual std::string confSwitchCapString() const;
    virtual const src_conf_switch_cap* confSwitchCap() const;
    virtual bool stereo() const;
    virtual float pixelAspectRatio() const;
    virtual float frameAspectRatio() const;
    virtual camera_frame_size frameSize() const;
    virtual int32_t videoOutputEncodingRotation() const;
    virtual camera_frame_size realStreamFrameSize() const;
    virtual int32_t realStreamEncoding() const;
    virtual void connect();
    virtual void disconnect();
    // VideoFlowProvider and AudioFlowProvider.
    int32_t enableVideoOutput(mflow_vpushable* vpusher, mflow_venc* enc, dispatch_queue* queue) override;
    void disableVideoOutput(mflow_vpushable* vpusher, std::function<void()> completion) override;
    int32_t enableAudioOutput(mflow_pcm_pushable* pusher, dispatch_queue* queue) override;
    void disableAudioOutput(mflow_pcm_pushable* pusher, std::function<void()> completion) override;
    virtual void enableVUMeterOutput(c3_obj* vumeter, dispatch_queue* queue);
    virtual void disableVUMeterOutput(c3_obj* vumeter, std::function<void()> completion);
    virtual void setStreamControl(const stream_control* entries, int32_t count);
    virtual bool m2os(int32_t* out);
    virtual void ptzCtrlRealtimeData(const ptz_rtv* values);

    // ---- values of the base -------------------------------------------------------
    virtual std::shared_ptr<class AVProvider> avProvider() const { return nullptr; }
    virtual float frameRate() const { return NAN; }
    virtual int32_t cameraPosition() const { return 0; }
    virtual int32_t systemRotation() const { return 0; }
    virtual int32_t detectedDeviceRotation() const { return 0; }
    virtual float fieldOfView() const { return 0.0f; }
    virtual bool isFlushingToDisk() const { return false; }
    virtual bool supportsRecording() const { return false; }
    virtual float ptzCtrlStateZoom() const { return 1.0f; }
    virtual float ptzCtrlStateZoomRate() const { return 0.0f; }
    virtual rmon_storage_state storageState() const { return {-1, -1}; }
    virtual rmon_battery_state batteryState() const { return {0, NAN}; }
    virtual const cc_cap* cameraCtrlCap() const { return &empty_cc_cap; }
    virtual const ac_cap* audioCtrlCap() const { return &empty_ac_cap; }
    virtual const ptz_cap* ptzCtrlCap() { return &empty_ptz_cap; }
    const cc_cmd* cameraCtrlState() const { return &_cc_hub.stat; }
    const ac_cmd* audioCtrlState() const { return &_ac_hub.stat; }
    // The last configuration given to confSwitch, or none before the first.
    const src_conf* conf() const { return _conf_valid ? &_conf : nullptr; }
    // The base has no media: the callback is told -1 at once.
    virtual void xferReq(const std::string& mid, std::function<void(int32_t, float)> progression);
    virtual void removeMedia(const std::string& mid, int32_t liteSignature,
                             std::function<void(int32_t, float)> progression);

    // ---- recording (the base cannot record) ---------------------------------------
    // completion: the media id and the start time in microseconds, once, on
    // the main queue. failure: the error that ended the recording on its own
    // (the camera has stopped it). 0, or why the recording did not start.
    using RecStartCompletion = std::function<void(const std::string& mid, int64_t startTimeUs)>;
    virtual int32_t startRecWithName(const std::string& name, const std::string& mid, const std::string& gid,
                                     const rec_conf* conf, RecStartCompletion completion,
                                     std::function<void(int32_t)> failure = {});
    virtual void stopRec() {}
    virtual bool isRecording() const { return false; }
    virtual bool isRecordingStartTimeAvailable() const { return false; }
    virtual int64_t recordingStartTime() const { return 0; }
    virtual std::string recordingMID() const { return ""; }

    // ---- settings -----------------------------------------------------------------
    int32_t angle() const { return _angle; }
    virtual void setAngle(int32_t a) {
        dispatch_assert_main_queue();
        _angle = a;
    }
    int32_t streamQualityMode() const { return _streamQualityMode; }
    void setStreamQualityMode(int32_t m) { _streamQualityMode = m; }
    camera_frame_size streamFrameSize() const { return _streamFrameSize; }
    void setStreamFrameSize(camera_frame_size s) { _streamFrameSize = s; }
    float resyncDelay() const { return _resyncDelay; }
    virtual void setResyncDelay(float d) {
        dispatch_assert_main_queue();
        _resyncDelay = d;
    }

    // ---- delegates (held weakly) -----------------------------------------------
    void setUiDelegate(std::weak_ptr<CameraUIDelegate> d) {
        dispatch_assert_main_queue();
        _uiDelegate = std::move(d);
    }
    void setConnDelegate(std::weak_ptr<CameraConnectionDelegate> d) {
        dispatch_assert_main_queue();
        _connDelegate = std::move(d);
    }
    void setRemoteCameraCtrlDelegate(std::weak_ptr<CameraControlDelegate> d) {
        dispatch_assert_main_queue();
        _remoteCameraCtrlDelegate = std::move(d);
    }
    void setLocalAudioCtrlDelegate(std::weak_ptr<AudioControlDelegate> d) {
        dispatch_assert_main_queue();
        _localAudioCtrlDelegate = std::move(d);
    }
    void setRemoteAudioCtrlDelegate(std::weak_ptr<AudioControlDelegate> d) {
        dispatch_assert_main_queue();
        _remoteAudioCtrlDelegate = std::move(d);
    }
    void setRemotePTZCtrlDelegate(std::weak_ptr<PTZControlDelegate> d) {
        dispatch_assert_main_queue();
        _remotePTZCtrlDelegate = std::move(d);
    }
    void setSystemRotationDelegate(std::weak_ptr<CameraSystemRotationDelegate> d) {
        dispatch_assert_main_queue();
        _systemRotationDelegate = std::move(d);
    }
    void setMediaPublishingDelegate(std::weak_ptr<MediaPublishingDelegate> d) {
        dispatch_assert_main_queue();
        _mediaPublishingDelegate = std::move(d);
    }

    // ---- lists of local parties ------------------------------------------------
    void addConfSwitchDelegate(CameraConfSwitchDelegate* d);
    void removeConfSwitchDelegate(CameraConfSwitchDelegate* d);
    void addLocalCameraControlDelegate(CameraControlDelegate* d);
    void removeLocalCameraControlDelegate(CameraControlDelegate* d);
    void addLocalPTZControlDelegate(PTZControlDelegate* d);
    void removeLocalPTZControlDelegate(PTZControlDelegate* d);
    // The first party starts resource monitoring; removing the last stops it.
    void addResourceDelegate(CameraResourceDelegate* d);
    void removeResourceDelegate(CameraResourceDelegate* d);

    // ---- configuration ------------------------------------------------------------
    // Keeps a copy of c; subclasses call this first and then switch.
    virtual void confSwitch(const src_conf* c);

    // ---- camera control ------------------------------------------------------------
    // A command of the local party source (its CameraControlDelegate).
    void localCameraCtrlCommand(const cc_cmd* cmd, const void* source);
    void remoteCameraCtrlCommand(const cc_cmd* cmd);
    // The merged state to every party.
    void cameraCtrlSendState();

    // ---- audio control -------------------------------------------------------------
    void localAudioCtrlCommand(const ac_cmd* cmd);
    void remoteAudioCtrlCommand(const ac_cmd* cmd);
    void localAudioCtrlSendState();
    void remoteAudioCtrlSendState();

  protected:
    // Sends the hub's to_ui to the parties the flags name, relative to source
    // (a local party, CAMERA_CONTROLLER_SOURCE, or NULL for none). A party
    // must not send a command while being told one.
    virtual void _dispatchCameraCtrlCommand(int32_t flags, const void* source);
    void _dispatchAudioCtrlCommand(int32_t flags);

    virtual void _startResourceMonitoring() {}
    virtual void _stopResourceMonitoring() {}
    void _fireStorageStateDidChange();
    void _fireBatteryStateDidChange();
    void _fireCameraWillSwitchConf();
    void _fireCameraDidSwitchConf();

    // Calls f with every local PTZ party, then with the controller's.
    void _forEachPTZDelegate(const std::function<void(PTZControlDelegate*)>& f);

    std::weak_ptr<CameraUIDelegate> _uiDelegate;
    std::weak_ptr<CameraConnectionDelegate> _connDelegate;
    std::weak_ptr<CameraControlDelegate> _remoteCameraCtrlDelegate;
    std::weak_ptr<AudioControlDelegate> _localAudioCtrlDelegate;
    std::weak_ptr<AudioControlDelegate> _remoteAudioCtrlDelegate;
    std::weak_ptr<PTZControlDelegate> _remotePTZCtrlDelegate;
    std::weak_ptr<MediaPublishingDelegate> _mediaPublishingDelegate;
    std::weak_ptr<CameraSystemRotationDelegate> _systemRotationDelegate;
    std::vector<CameraConfSwitchDelegate*> _confSwitchDelegates;
    std::vector<CameraControlDelegate*> _localCameraControlDelegates;
    std::vector<PTZControlDelegate*> _localPTZControlDelegates;
    int32_t _angle = 0;
    cc_hub _cc_hub;
    ac_hub _ac_hub;
    int32_t _streamQualityMode = 0;
    camera_frame_size _streamFrameSize{0, 0};
    float _resyncDelay = 0;
    src_conf _conf{};
    bool _conf_valid = false;
    cc_cap empty_cc_cap;
    ac_cap empty_ac_cap{};
    ptz_cap empty_ptz_cap{};
    std::vector<CameraResourceDelegate*> _resourceDelegateList;
    bool _dispatchingCameraCtrlCommands = false;
};
