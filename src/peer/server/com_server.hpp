// ComServer: the class through which a source service drives one camera-side
// server, and ComServerDelegate: what the source service implements to
// receive the controller's requests.
//
// Every delegate method is called on the main queue with copies of its
// arguments, except svrStreamControl:count: and svrPTZRealtimeData:, which
// are called on "rx_queue" and must return quickly, and
// svrPassiveXferProgress:, called on the queue that reports the progress.
// Pointer arguments are valid for the call only. After rejectClient or
// disconnectClient the main-queue calls still queued for that controller are
// dropped; those that follow its next HELLO, or another controller's, are
// passed on. welcomeClient, rejectClient and disconnectClient act on the
// controller the delegate last heard from: one that has left by then (its
// BYE reached the delegate only after the next controller's HELLO was taken)
// changes nothing of the next.
//
// The methods of ComServer are called on the main queue.
#pragma once

#include "peer/base/com_callback.hpp"
#include "peer/server/svr.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ComServerDelegate {
  public:
    virtual ~ComServerDelegate() = default;
    virtual void svrDidReceiveHello() = 0;
    virtual void svrDidReceiveBye(int32_t reason) = 0;
    virtual void svrDidReceiveLiveOn() = 0;
    virtual void svrDidReceiveLiveOff() = 0;
    virtual void svrDidReceiveLivePrev() = 0;
    // Absent texts are empty optionals.
    virtual void svrDidReceiveStartRec(const std::optional<std::string>& name,
                                       const std::optional<std::string>& mid,
                                       const std::optional<std::string>& gid, const rec_conf* conf) = 0;
    virtual void svrDidReceiveStopRec() = 0;
    virtual void svrDidReceiveAngle(int32_t angle) = 0;
    virtual void svrDidReceiveName(const std::string& host_name) = 0;
    virtual void svrDidReceiveCCCmd(const cc_cmd* cmd) = 0;
    virtual void svrDidReceiveACCmd(const ac_cmd* cmd) = 0;
    virtual void svrDidReceiveStreamReq(_peer_stream_req_params* params, _rtp_sender* sender) = 0;
    virtual void svrDidReceiveStreamStop() = 0;
    virtual void svrStreamControl(stream_control* entries, int32_t count) = 0;
    virtual void svrPassiveXferProgress(float progress) = 0;
    virtual void svrPTZRealtimeData(const ptz_rtv* values) = 0;
    virtual void svrDidReceiveConfSwitch(src_conf* conf) = 0;
    virtual void svrDidReceivePubAssing(const std::string& pub, const std::string& mid) = 0;
    virtual void svrDidReceivePubSetProperty(const std::string& pub, const std::string& name,
                                             const std::string& value) = 0;
    virtual void svrDidReceivePubStart(const std::string& pub) = 0;
    virtual void svrDidReceivePubStop(const std::string& pub) = 0;
    virtual void svrDidReceivePubStateRequest(const std::string& pub) = 0;
    // type: 1 for the "lite" signature, 0 for any other.
    virtual void svrDidReceiveRemoveMedia(const std::string& mid, int32_t type, int32_t signature) = 0;
};

struct _com_server_link;

class ComServer : public std::enable_shared_from_this<ComServer> {
  public:
    // Creates and starts the server on the first free port from first_port
    // (no free port is fatal). The delegate is held weakly.
    static std::shared_ptr<ComServer> initWithDelegate(const std::weak_ptr<ComServerDelegate>& delegate,
                                                       int32_t first_port = SVR_FIRST_PORT);
    ~ComServer();
    ComServer(const ComServer&) = delete;
    ComServer& operator=(const ComServer&) = delete;

    _svr* server() const { return server_.get(); }
    std::shared_ptr<ComServerDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<ComServerDelegate>& delegate);

    // CAP and configuration fields, read and written in the server (on the
    // main queue, checked).
    bool isMultiSrc() const { return server_->is_multi_src; }
    void setIsMultiSrc(bool v) { _set(server_->is_multi_src, v); }
    bool hasAudio() const { return server_->has_audio; }
    void setHasAudio(bool v) { _set(server_->has_audio, v); }
    bool hasVideo() const { return server_->has_video; }
    void setHasVideo(bool v) { _set(server_->has_video, v); }
    bool providesAudio() const { return server_->provides_audio; }
    void setProvidesAudio(bool v) { _set(server_->provides_audio, v); }
    bool providesVideo() const { return server_->provides_video; }
    void setProvidesVideo(bool v) { _set(server_->provides_video, v); }
    bool stereo() const { return server_->stereo; }
    void setStereo(bool v) { _set(server_->stereo, v); }
    int32_t frameWidth() const { return server_->frame_width; }
    void setFrameWidth(int32_t v) { _set(server_->frame_width, v); }
    int32_t frameHeight() const { return server_->frame_height; }
    void setFrameHeight(int32_t v) { _set(server_->frame_height, v); }
    int32_t cameraPosition() const { return server_->camera_position; }
    void setCameraPosition(int32_t v) { _set(server_->camera_position, v); }
    int32_t systemRotation() const { return server_->system_rotation; }
    void setSystemRotation(int32_t v) { _set(server_->system_rotation, v); }
    float frameAspectRatio() const { return server_->frame_aspect_ratio; }
    void setFrameAspectRatio(float v) { _set(server_->frame_aspect_ratio, v); }
    float pixelAspectRatio() const { return server_->pixel_aspect_ratio; }
    void setPixelAspectRatio(float v) { _set(server_->pixel_aspect_ratio, v); }
    float fieldOfView() const { return server_->field_of_view; }
    void setFieldOfView(float v) { _set(server_->field_of_view, v); }
    // The controller's numeric host address, taken when its HELLO is accepted.
    std::string clientComID() const;
    int32_t port() const { return server_->port.load(); }
    bool clientSupportsVUMeterRTData() const { return server_->vumeter_rt_data.load(); }
    bool clientSupportsMultiFAR() const { return server_->multi_far.load(); }
    bool clientSupportsConfSwitch() const { return server_->conf_switch.load(); }
    bool clientSupportsDownscaleRPlus() const { return server_->downscale_rplus.load(); }

    void disconnectClient();
    void rejectClient(int32_t reason);
    void welcomeClient();
    void sendBye(int32_t reason);
    void sendError(int32_t code, const std::string& message);
    void sendRecStartTime(int64_t start_time, const std::string& mid);
    void sendStreamRefused();
    void sendStreamBegin(const _peer_stream_params* params);
    void sendStreamBegin(const _peer_stream_params* params, const uint8_t* avcc, int32_t length);
    void sendStreamEnd();
    void sendCap();
    void sendHostName(const std::string& host_name, const std::string& source_name, const char* product_id,
                      bool multi_source);
    void sendCCCap(const cc_cap* cap);
    void sendCCState(const cc_cmd* cmd);
    void sendACCap(const ac_cap* cap);
    void sendACState(const ac_cmd* cmd);
    void sendPTZCap(const ptz_cap* cap);
    // done (when given) receives 0 when the controller acknowledged, -1 when
    // the channel was reset first or could not take the command,
    // TDU_ERR_TIMEOUT when a timeout above 0 expired first; once, on the
    // main queue.
    void sendPTZState(const ptz_state* state, std::function<void(int32_t)> done, int32_t timeout_ms);
    void sendConfSwitchCap(const std::string& cap);
    void sendConfSwitchAck();
    void sendPublishingId(const std::string& pub, int32_t state, int32_t result, float progress);
    void sendStorageState(const rmon_storage_state* state);
    void sendBatteryState(const rmon_battery_state* state);
    void sendRemoveMedia(const std::string& mid, int32_t result, float progress);
    void sendSystemRotationState(const int32_t* rotation);

  private:
    template <typename T> static void _set(std::atomic<T>& field, T v) {
        dispatch_assert_queue(dispatch_get_main_queue());
        field.store(v);
    }

    struct token {};

  public:
    ComServer(token, const std::weak_ptr<ComServerDelegate>& delegate);

  private:
    friend struct _com_server_link;
    // Main queue: the server's controller session of the last call passed
    // to the delegate, and the last one ended (its calls are dropped).
    uint64_t session_ = 0;
    uint64_t dropped_session_ = 0;
    bool enabled_ = false;
    mutable std::mutex lock_; // guards client_com_id_ and delegate_
    std::string client_com_id_;
    std::weak_ptr<ComServerDelegate> delegate_;
    c3_ref<_com_server_link> link_; // the delegate records and the way back to this object
    c3_ref<_svr> server_;
};
