// Agent: the bridge between one controller connection and one camera.
//
// The agent owns the camera-side peer server and the DNS-SD publication of
// its source. It admits a controller (through its hooks), connects the camera,
// sends the properties of the source in the order a controller expects,
// applies the controller's configuration switches, builds the encoder chain
// of a live stream (H.264, or VP8 with or without a scaler in front) and tears
// everything down again when the controller leaves or the source closes the
// connection.
//
// Order of sends for a controller that can switch configurations:
// [post-switch properties when the camera already knows its picture], NAME,
// SWITCH_CAP, [rotation], WELCOME; after its switch request and the camera's
// first frame: the camera's control capability and state, CAP, AC_CAP,
// PTZ_CAP, STORAGE_STATE, BATTERY_STATE, [rotation], [START_TIME], SWITCH_ACK.
// A controller that cannot switch gets the same first sends without WELCOME;
// the default configuration is applied and WELCOME takes the place of
// SWITCH_ACK.
//
// Every method runs on the main queue (checked at the entry points), except
// svrStreamControl (called on "rx_queue"; it only forwards to the camera,
// whose provider takes schedules from any thread) and svrPTZRealtimeData and
// svrPassiveXferProgress (called on "rx_queue"; they move their values to
// the main queue). The flags are fields of the main queue; the real-time
// values also read _active, which is atomic for that.
#pragma once

#include "media/mflow/mflow.hpp"
#include "peer/server/com_server.hpp"
#include "source/bonjour.hpp"
#include "source/camera/camera.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Agent;

// What owns an agent hears about its controller. The agent's own hooks
// forward here; without a delegate they answer 0 and ignore the rest.
class AgentDelegate {
  public:
    virtual ~AgentDelegate() = default;
    virtual int32_t clientWillConnect(Agent* agent) = 0;
    virtual int32_t clientDidConnect(Agent* agent) = 0;
    virtual void clientDidDissconnect(Agent* agent) = 0;
    virtual void clientHasName(Agent* agent, const std::string& name) = 0;
    virtual void clientWillSwitchConf(Agent* agent) = 0;
    virtual void clientDidSwitchConf(Agent* agent) = 0;
    virtual void clientDidAssignAngle(Agent* agent, int32_t angle) = 0;
    virtual void clientIsTransferingFile(Agent* agent, float progress) = 0;
};

// The product identifier a source announces in NAME.
inline constexpr const char* AGENT_PRODUCT_ID = "x-ynx-pld";

// ERROR codes: 1 a command during the active controller's configuration
// switch; 2 a recording that cannot start or that stopped on its own error.
inline constexpr int32_t AGENT_ERROR_SWITCHING = 1;
inline constexpr int32_t AGENT_ERROR_RECORDING = 2;

// REMOVE_STATE results: 1 done (the item matched and is deleted), 2 nothing
// deleted (no such item, its signature cannot be computed or differs, or
// the deletion failed), 3 a kind of request the source does not take.
inline constexpr int32_t AGENT_REMOVE_DONE = 1;
inline constexpr int32_t AGENT_REMOVE_NOTHING_DELETED = 2;
inline constexpr int32_t AGENT_REMOVE_UNSUPPORTED = 3;

// The configuration applied for a controller that cannot switch.
extern const src_conf agent_default_src_conf;

// The single schedule entry of every H.264 stream: 30 frames per second.
extern const stream_control agent_h264_stream_control;

// ---- stream size --------------------------------------------------------------------

enum agent_chain : int32_t {
    AGENT_CHAIN_H264 = 0,
    AGENT_CHAIN_VP8_SCALED = 1, // scaler on "vscale", then the VP8 encoder at factor 1
    AGENT_CHAIN_VP8_FACTOR = 2, // the VP8 encoder reduces by a whole factor itself
};

// What one stream request turns into, for a source picture of sw x sh (sides
// already swapped for a rotation of 90 or 270, as are the limits).
struct agent_stream_plan {
    agent_chain chain;
    int32_t tw, th;     // the target the scaler or the H.264 encoder is asked for
    int32_t factor;     // the whole factor the VP8 encoder uses (1 for the other chains)
    int32_t w, h;       // the size STREAM_BEGIN announces: the size really encoded
    bool factor_warned; // the requested factor did not divide the picture
};

// Chooses the chain and the sizes. The target fits the box of the limits
// (lw, lh; 0 when not given) or of the picture reduced by ds, keeping its
// aspect, with each side of the box at least 64 and at most 1920 x 1080
// (1080 x 1920 for a tall box). The announced size is always the size the
// chosen chain produces: H.264 sides are even, a VP8 factor is 1 to 4 and
// divides the picture, and a scaled VP8 target lies inside the scaler's
// window (else it is moved to the nearest size inside, or the whole-factor
// chain takes over). sw and sh must be positive.
agent_stream_plan agent_stream_plan_make(int32_t sw, int32_t sh, int32_t lw, int32_t lh, int32_t ds,
                                         int32_t codec, bool scaling_available);

// The average bit rate of an H.264 stream of tw x th pictures.
int32_t agent_h264_bitrate(int32_t tw, int32_t th, bool high_quality);

// ---- the agent -----------------------------------------------------------------------

class Agent : public ComServerDelegate,
              public CameraControlDelegate,
              public AudioControlDelegate,
              public PTZControlDelegate,
              public CameraConnectionDelegate,
              public CameraConfSwitchDelegate,
              public MediaPublishingDelegate,
              public CameraResourceDelegate,
              public CameraSystemRotationDelegate,
              public std::enable_shared_from_this<Agent> {
  public:
    // A new agent over camera; its server binds the first free UDP port from
    // first_port and its publication starts at once.
    static std::shared_ptr<Agent> initWithLocalCamera(std::shared_ptr<Camera> camera,
                                                      int32_t first_port = SVR_FIRST_PORT);
    // The agent must have been closed (no controller attached) before.
    ~Agent() override;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const std::shared_ptr<ComServer>& server() const { return _server; }
    const std::shared_ptr<Camera>& camera() const { return _camera; }
    std::string clientComID() const { return _server->clientComID(); }
    void setDelegate(std::weak_ptr<AgentDelegate> d) {
        dispatch_assert_main_queue();
        _delegate = std::move(d);
    }
    bool isActive() const { return _active; }
    bool isSwitchingConf() const { return _switchingConf; }
    bool isStreaming() const { return static_cast<bool>(_venc); }

    // ---- the connection ---------------------------------------------------------------
    // Closes from the source's side: stops a stream, says BYE with reason and
    // disconnects the camera.
    void closeConnection(int32_t reason);
    // Goes on with an admitted controller; called by clientWillConnect.
    void userAllows();
    void userRejects() { closeConnection(2); }
    void connectionValidated();
    void sendPreSwitchProperties();
    void sendPostSwitchProperties();

    // ---- hooks (subclasses override; the defaults forward to the delegate) ------------
    virtual int32_t clientWillConnect();
    virtual int32_t clientDidConnect();
    virtual void clientDidDissconnect();
    virtual void clientHasName(const std::string& name);
    virtual void clientWillSwitchConf();
    virtual void clientDidSwitchConf();
    virtual void clientDidAssignAngle(int32_t angle);
    virtual void clientIsTransferingFile(float progress);

    // ---- ComServerDelegate ------------------------------------------------------------
    void svrDidReceiveHello() override;
    void svrDidReceiveBye(int32_t reason) override;
    // Recording, tally, angle, controls and removal: agent_rec.cpp.
    void svrDidReceiveLiveOn() override;
    void svrDidReceiveLiveOff() override;
    void svrDidReceiveLivePrev() override;
    void svrDidReceiveStartRec(const std::optional<std::string>& name, const std::optional<std::string>& mid,
                               const std::optional<std::string>& gid, const rec_conf* conf) override;
    void svrDidReceiveStopRec() override;
    void svrDidReceiveAngle(int32_t angle) override;
    void svrDidReceiveName(const std::string& host_name) override { clientHasName(host_name); }
    void svrDidReceiveCCCmd(const cc_cmd* cmd) override;
    void svrDidReceiveACCmd(const ac_cmd* cmd) override;
    void svrDidReceiveStreamReq(_peer_stream_req_params* params, _rtp_sender* sender) override;
    void svrDidReceiveStreamStop() override;
    void svrStreamControl(stream_control* entries, int32_t count) override;
    void svrPassiveXferProgress(float progress) override;
    // On "rx_queue": at most one batch on its way to the main queue.
    void svrPTZRealtimeData(const ptz_rtv* values) override;
    void svrDidReceiveConfSwitch(src_conf* conf) override;
    void svrDidReceivePubAssing(const std::string&, const std::string&) override {}
    void svrDidReceivePubSetProperty(const std::string&, const std::string&, const std::string&) override {}
    void svrDidReceivePubStart(const std::string&) override {}
    void svrDidReceivePubStop(const std::string&) override {}
    void svrDidReceivePubStateRequest(const std::string&) override {}
    void svrDidReceiveRemoveMedia(const std::string& mid, int32_t type, int32_t signature) override;

    // ---- camera delegates ---------------------------------------------------------------
    void cameraConnectionEstablished(Camera*) override { connectionValidated(); }
    void cameraConnectionBroken(Camera*, int32_t) override {}
    void cameraWillSwitchConf(Camera*) override {}
    void cameraDidSwitchConf(Camera* camera) override;
    void cameraControlCap(const cc_cap* cap) override { _server->sendCCCap(cap); }
    void cameraControlCommand(const cc_cmd* cmd) override { _server->sendCCState(cmd); }
    void audioCtrlCap(const ac_cap* cap) override { _server->sendACCap(cap); }
    void audioCtrlCommand(const ac_cmd* cmd) override { _server->sendACState(cmd); }
    void ptzCtrlCap(const ptz_cap* cap) override { _server->sendPTZCap(cap); }
    // PTZ_STATE with at most one unacknowledged; the newest state follows
    // the acknowledgement.
    void ptzCtrlStateZoom(float zoom, float rate) override;
    void mediaPulishing(const std::string& pubId, int32_t state, int32_t result, float progress) override {
        _server->sendPublishingId(pubId, state, result, progress);
    }
    void storageSpaceDidChange(Camera* camera) override;
    void batteryStateDidChange(Camera* camera) override;
    void detectedDeviceRotationChanges(Camera* camera) override;

    // The publication follows the application's activity.
    void applicationWillResignActiveNotification() { _bonjour->stop(); }
    void applicationDidBecomeActiveNotification() { _bonjour->start(); }

  protected:
    explicit Agent(std::shared_ptr<Camera> camera);
    // Creation steps that need the agent's own shared pointer; subclasses
    // call it once right after construction.
    void _initWithLocalCamera(int32_t first_port);

  private:
    // Close steps 1 to 5 (flags, delegates, stream), shared by close and BYE.
    void _detach();
    void _sendRotationIfDetected();
    // Stops and releases the running chain; the caller checked the switch.
    // The chain's end completes later (see _stopsInFlight).
    void _stopStream();
    // Builds the chain of the waiting request, if any.
    void _startPendingStream();
    void _refuseStream(const char* why);
    // The camera's picture size once it knows it (a local camera from its
    // provider's first frame of the run); false before.
    bool _knownPictureSize(camera_frame_size* size) const;
    void _sendPTZState();
    void ptzCtrlStateResult(int32_t result);

    // ---- owned ----------------------------------------------------------------
    std::shared_ptr<ComServer> _server;
    std::shared_ptr<Camera> _camera;
    c3_ref<mflow_venc> _venc;       // the encoder of the running stream
    c3_ref<mflow_vumeter> _vumeter; // its level meter, when the controller reads one
    std::unique_ptr<Bonjour> _bonjour;

    // ---- main queue -------------------------------------------------------------
    // Also read on "rx_queue" (real-time values), without ordering.
    std::atomic<bool> _active{false};
    bool _switchingConf = false;
    ptz_state _ptzState{1.0f, 0.0f};
    bool _ptzStatePending = false;          // a PTZ_STATE waits for its acknowledgement
    bool _ptzStateChanged = false;          // the state changed meanwhile
    std::atomic<bool> _ptz_rtv_busy{false}; // "rx_queue" and main queue
    bool _connDelegateAttached = false;
    bool _ctrlDelegateAttached = false;
    std::weak_ptr<AgentDelegate> _delegate;
    // A stream request waiting for the previous chain to end, and the number
    // of chains whose end has not completed yet.
    std::optional<_peer_stream_req_params> _pendingStreamReq;
    _rtp_sender* _pendingStreamSender = nullptr; // the server's; lives as long as it
    int32_t _stopsInFlight = 0;
};
