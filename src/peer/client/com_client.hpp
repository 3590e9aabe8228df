// ComClient: the class through which a controller drives one controller-side
// client, and ComClientDelegate: what the controller implements to receive
// the server's events.
//
// Every delegate method is called on the main queue with a copy of its
// arguments (pointer arguments are valid for the call only); the delegate is
// held weakly and a delegate that has gone makes every event a no-op. The
// server's names are stored at once on "rx_queue" and read through
// peerHostName and peerSrcName. Acknowledged commands complete once through
// a ComCallback: 0 acknowledged, -1 the channel was reset first or could not
// take the command, TDU_ERR_TIMEOUT when a timeout above 0 expired first.
//
// The methods of ComClient are called on the main queue.
#pragma once

#include "peer/base/com_callback.hpp"
#include "peer/client/cli.hpp"
#include "peer/xfer/xfer_dst.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ComClientDelegate {
  public:
    virtual ~ComClientDelegate() = default;
    virtual void clientDidReceiveWelcome() {}
    virtual void clientDidReceiveBye(int32_t) {}
    // The source was taken as gone: nothing came from it for silent_ms
    // while the client waited for it (see CLI_PROBE_TIME_US); its transfers
    // have ended with 4. A delegate that does not tell the two apart takes
    // it as a BYE without a reason.
    virtual void clientDidLoseSource(int64_t silent_ms) {
        (void)silent_ms;
        clientDidReceiveBye(0);
    }
    // The source took a request and did not answer it within
    // CLI_ANSWER_TIME_US: answer is the command id that did not come
    // (PPCP_CMD_WELCOME, PPCP_CMD_SWITCH_ACK, PPCP_CMD_STREAM_BEGIN or
    // PPCP_CMD_REMOVE_STATE), after_ms how long the source had held the
    // request. A delegate that does not tell it apart takes it as a BYE
    // without a reason.
    virtual void clientDidMissAnswer(int32_t answer, int64_t after_ms) {
        (void)answer;
        (void)after_ms;
        clientDidReceiveBye(0);
    }
    virtual void clientDidReceiveRecStartTime(int64_t, const std::string&) {}
    // The source reported that something asked of it failed (ERROR: a
    // recording that could not start or that stopped on its own error, a
    // request that came while it switched configurations): its code and
    // text. The connection stays.
    virtual void clientDidReceiveError(int32_t code, const std::string& message) {
        (void)code;
        (void)message;
    }
    virtual void clientDidReceiveCCCap(const cc_cap*) {}
    virtual void clientDidReceiveCCState(const cc_cmd*) {}
    virtual void clientDidReceiveACCap(const ac_cap*) {}
    virtual void clientDidReceiveACState(const ac_cmd*) {}
    virtual void clientDidReceivePTZCap(const ptz_cap*) {}
    virtual void clientDidReceivePTZState(const ptz_state*) {}
    virtual void clientDidReceiveStorageState(const rmon_storage_state*) {}
    virtual void clientDidReceiveBatteryState(const rmon_battery_state*) {}
    virtual void clientDidReceiveSystemRotationState(const int32_t*) {}
    virtual void clientDidReceiveConfSwitchAck() {}
    virtual void clientDidReceiveRemoveMedia(const std::string&, int32_t, float) {}
    // state: the first state value OR the second shifted left by 8. Called
    // on the peer queue (the main queue) without a further hop.
    virtual void clientDidRefreshMediaPulishing(const std::string&, int32_t, float, const std::string*) {}
};

struct _com_client_link;

class ComClient : public std::enable_shared_from_this<ComClient> {
    struct token {};

  public:
    static std::shared_ptr<ComClient> init();
    explicit ComClient(token);
    ~ComClient();
    ComClient(const ComClient&) = delete;
    ComClient& operator=(const ComClient&) = delete;

    _client* client() const { return client_.get(); }
    std::shared_ptr<ComClientDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<ComClientDelegate>& delegate);

    // Connects once: TDU_ERR_ILLEGAL_STATE while connected or after a close.
    // The object keeps itself alive while connected.
    int32_t connectTo(const tdu_saddr* address);
    // Ends the connection (BYE reason 1 unless one was sent); the self
    // reference goes when the close has completed. TDU_ERR_ILLEGAL_STATE
    // when not connected.
    int32_t disconnect();
    bool isConnected() const { return self_retained_ != nullptr; }

    bool autoStreamControl() const { return auto_stream_control_; }
    void setAutoStreamControl(bool on);

    std::string peerHostName() const;
    std::string peerSrcName() const;
    bool hasAudio() const { return client_->has_audio.load(); }
    bool hasVideo() const { return client_->has_video.load(); }
    bool isMultiSource() const { return client_->multi_source.load(); }
    bool providesAudio() const { return client_->provides_audio.load(); }
    bool providesVideo() const { return client_->provides_video.load(); }
    bool stereo() const { return client_->stereo.load(); }
    int32_t frameWidth() const { return client_->frame_width.load(); }
    int32_t frameHeight() const { return client_->frame_height.load(); }
    float frameAspectRatio() const { return client_->frame_aspect_ratio.load(); }
    float pixelAspectRatio() const { return client_->pixel_aspect_ratio.load(); }
    int32_t cameraPosition() const { return client_->camera_position.load(); }
    float fieldOfView() const { return client_->field_of_view.load(); }
    int32_t systemRotation() const { return client_->system_rotation.load(); }
    bool isPostSwitchInfoAvailable() const { return client_->post_switch_info_available.load(); }
    bool serverSupportsVUMeterRTData() const { return client_->vumeter_rt_data.load(); }
    bool serverSupportsMultiFAR() const { return client_->multi_far.load(); }
    bool serverSupportsConfSwitch() const { return client_->conf_switch.load(); }
    bool serverSupportsRemove() const { return client_->remove_supported.load(); }
    src_conf_switch_cap confSwitchCap() const { return cli_conf_switch_cap(client_.get()); }
    std::string confSwitchCapString() const { return cli_conf_switch_cap_text(client_.get()); }
    // Empty optional-like: hasPeerProdId says whether the server named one.
    bool hasPeerProdId() const { return cli_has_peer_product(client_.get()); }
    std::string peerProdId() const { return cli_peer_product(client_.get()); }
    int32_t comparePeerVersionToMajor(int32_t major, int32_t minor) const {
        return peer_compare_version(client_.get(), major, minor);
    }

    using done_fn = std::function<void(int32_t)>;
    int32_t sendStreamReq(const _peer_stream_req_params* params);
    int32_t sendStreamStop();
    int32_t sendLiveOn(done_fn done, int32_t timeout_ms);
    int32_t sendLiveOff(done_fn done, int32_t timeout_ms);
    int32_t sendLivePrev(done_fn done, int32_t timeout_ms);
    int32_t sendRecStop(done_fn done, int32_t timeout_ms);
    int32_t sendRecStart(done_fn done, int32_t timeout_ms, const std::string& name, const std::string& mid,
                         const std::string& gid, const rec_conf* conf);
    int32_t sendAngle(done_fn done, int32_t timeout_ms, int32_t angle);
    // product: nullptr for none.
    int32_t sendName(done_fn done, int32_t timeout_ms, const std::string& name, const char* product);
    int32_t sendBye(done_fn done, int32_t timeout_ms, int32_t reason);
    int32_t sendCCCmd(const cc_cmd* cmd);
    int32_t sendACCmd(const ac_cmd* cmd);
    void sendPTZRealtimeData(const ptz_rtv* values);
    int32_t sendStreamControl(const stream_control* entries, int32_t count);
    int32_t sendConfSwitch(const src_conf* conf);
    // VU-meter outputs: levels reach meter on queue. The first enabled
    // sends VUMETER_REQ, the last disabled VUMETER_STOP; the completion
    // (may be empty) runs on the main queue after the removal.
    void enableVUMeterOutput(mflow_vumeter* meter, dispatch_queue* queue);
    void disableVUMeterOutput(mflow_vumeter* meter, std::function<void()> completion);
    // The stream's pictures go to channel of the mixer context (see
    // cli_enable_video_to_mixer); the completion of the disable (may be
    // empty) runs on the main queue after the teardown.
    void enableVideoToMixer(vcontext* context, int32_t channel, dispatch_queue* mixer_queue, vclock* clock,
                            dispatch_queue* clock_queue);
    void disableVideoToMixer(std::function<void()> completion);
    void setResyncDelay(int32_t delay, int32_t max) { cli_set_resync_delay(client_.get(), delay, max); }
    bool m2os(int32_t* offset) const { return cli_m2os(client_.get(), offset); }
    mflow_vdec_info* videoDecoderInfo() const { return cli_video_decoder_info(client_.get()); }
    int32_t vumeterCount() const { return vumeter_count_; }
    void assignMediaPublishing(const std::string& pub, const std::string& mid);
    void setMediaPublishing(const std::string& pub, const std::string& name, const std::string& value);
    void startMediaPublishing(const std::string& pub);
    void stopMediaPublishing(const std::string& pub);
    void refreshMediaPublishingState(const std::string& pub);
    void sendRemoveMedia(const std::string& mid, uint32_t lite_signature);
    // Asks the camera for one media file and receives it into the media
    // folder. progression(state, progress) runs on the main queue: state 0
    // while running (true asks to cancel: the transfer ends with 5), then
    // the result with 1.0, once. The receiver is returned for its fields
    // (name, size, final path); holding it is not needed.
    c3_ref<xfer_dst> xferReq(const std::string& mid,
                             std::function<bool(uint32_t state, float progress)> progression);
    // LIVE_ON without acknowledgement handler, kicked: true when queued.
    bool _sendFakeCommand();

  private:
    friend struct _com_client_link;
    mutable std::mutex lock_; // guards the names and delegate_
    std::weak_ptr<ComClientDelegate> delegate_;
    std::string peer_host_name_;
    std::string peer_src_name_;
    bool auto_stream_control_ = true;
    c3_ref<_client> client_;
    std::shared_ptr<ComClient> self_retained_; // while connected
    c3_ref<_com_client_link> link_;
    int32_t vumeter_count_ = 0;
};
