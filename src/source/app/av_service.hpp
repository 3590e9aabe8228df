// AVService: the source service of one display or capture device. It is
// what the window lists as one row and what decides whether a controller may
// take the source: one controller at a time, and only one that can follow
// several frame aspect ratios and the "r+" downscale. It keeps the service
// state, the name of the owning controller, the process activity held while
// a controller is connected, and tells its state delegate (the window) about
// state and owner changes.
//
// The protocol work (peer server, DNS-SD publication, camera wiring) belongs
// to the agent side: the service creates the peer server with itself as
// delegate and publishes the source; a controller's HELLO, NAME and BYE reach
// the hooks clientWillConnect, clientHasName and clientDidDissconnect, and
// the camera's first configuration reaches clientDidConnect.
//
// Main queue only.
#pragma once

#include "peer/server/com_server.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class AVProvider;
class Bonjour;
class Camera;
class LocalCamera;
struct process_activity;

class AVService;

class AVServiceStateDelegate {
  public:
    virtual ~AVServiceStateDelegate() = default;
    virtual void avServiceStateDidChange(AVService* service) = 0;
    virtual void avServiceOwnerDidChange(AVService* service) = 0;
};

inline constexpr int32_t AV_SERVICE_STATE_INACTIVE = 0;
inline constexpr int32_t AV_SERVICE_STATE_UNSUPPORTED = 1;
inline constexpr int32_t AV_SERVICE_STATE_READY = 2;
inline constexpr int32_t AV_SERVICE_STATE_OPENING = 3;
inline constexpr int32_t AV_SERVICE_STATE_SWITCHING = 4;
inline constexpr int32_t AV_SERVICE_STATE_RUNNING = 5;
inline constexpr int32_t AV_SERVICE_STATE_DISPOSED = 6;

// BYE reasons a source sends.
inline constexpr int32_t AV_SERVICE_BYE_DISPOSED = 1;
inline constexpr int32_t AV_SERVICE_BYE_NOT_READY = 3;
inline constexpr int32_t AV_SERVICE_BYE_MISSING_CAPABILITY = 4;

class AVService : public ComServerDelegate, public std::enable_shared_from_this<AVService> {
  public:
    // Creates the peer server (first free port from first_port) and starts
    // the DNS-SD publication; the service is "ready" and tells nobody.
    static std::shared_ptr<AVService> initWithLocalCamera(std::shared_ptr<LocalCamera> camera,
                                                          int32_t first_port = SVR_FIRST_PORT);
    ~AVService() override;
    AVService(const AVService&) = delete;
    AVService& operator=(const AVService&) = delete;

    // The state's name; NULL for a number that is no state.
    static const char* stringForState(int32_t state);

    // The provider's source name, with the source information in
    // parentheses when there is one ("Display 1 (1920x1080)").
    std::string sourceName() const;
    int32_t port() const;
    // Work still pending in the capture provider.
    bool doNotQuitNow() const;
    const std::string& controllerName() const { return _controllerName; }
    int32_t state() const { return _state; }
    // Any thread.
    std::string sourceInfo() const;
    void setSourceInfo(const std::string& info);
    std::weak_ptr<AVServiceStateDelegate> stateDelegate() const { return _stateDelegate; }
    void setStateDelegate(std::weak_ptr<AVServiceStateDelegate> d) { _stateDelegate = std::move(d); }

    // Says BYE with reason 1 to a controller (the server decides whether one
    // is there to hear it) and leaves the service "disposed".
    void dispose();

    ComServer* server() const { return _server.get(); }
    Camera* camera() const;
    const std::shared_ptr<AVProvider>& avProvider() const { return _avprovider; }
    // The activity held for the last controller; ended, not dropped, when the
    // controller leaves.
    process_activity* activity() const { return _activity.get(); }

    // ---- hooks called when the controller comes and goes ---------------------
    // HELLO: 0 admits, else the refusal reason.
    virtual int32_t clientWillConnect();
    // The controller's first configuration is in place; never refuses.
    virtual int32_t clientDidConnect();
    virtual void clientDidDissconnect();
    virtual void clientHasName(const std::string& name);

    // ---- ComServerDelegate ------------------------------------------------------
    void svrDidReceiveHello() override;
    void svrDidReceiveBye(int32_t reason) override;
    void svrDidReceiveLiveOn() override {}
    void svrDidReceiveLiveOff() override {}
    void svrDidReceiveLivePrev() override {}
    void svrDidReceiveStartRec(const std::optional<std::string>&, const std::optional<std::string>&,
                               const std::optional<std::string>&, const rec_conf*) override {}
    void svrDidReceiveStopRec() override {}
    void svrDidReceiveAngle(int32_t) override {}
    void svrDidReceiveName(const std::string& host_name) override;
    void svrDidReceiveCCCmd(const cc_cmd*) override {}
    void svrDidReceiveACCmd(const ac_cmd*) override {}
    void svrDidReceiveStreamReq(_peer_stream_req_params*, _rtp_sender*) override {}
    void svrDidReceiveStreamStop() override {}
    void svrStreamControl(stream_control*, int32_t) override {}
    void svrPassiveXferProgress(float) override {}
    void svrPTZRealtimeData(const ptz_rtv*) override {}
    void svrDidReceiveConfSwitch(src_conf*) override {}
    void svrDidReceivePubAssing(const std::string&, const std::string&) override {}
    void svrDidReceivePubSetProperty(const std::string&, const std::string&, const std::string&) override {}
    void svrDidReceivePubStart(const std::string&) override {}
    void svrDidReceivePubStop(const std::string&) override {}
    void svrDidReceivePubStateRequest(const std::string&) override {}
    void svrDidReceiveRemoveMedia(const std::string&, int32_t, int32_t) override {}

  protected:
    explicit AVService(std::shared_ptr<LocalCamera> camera);

    // Goes on with an admitted controller.
    void userAllows();
    // Ends the connection from the source side with a BYE of that reason.
    void closeConnection(int32_t reason);

  private:
    void _setState(int32_t state);

    // owned
    std::shared_ptr<LocalCamera> _localCamera;
    std::shared_ptr<ComServer> _server;
    std::shared_ptr<AVProvider> _avprovider;
    std::unique_ptr<Bonjour> _bonjour;
    int32_t _state = AV_SERVICE_STATE_INACTIVE;
    std::string _controllerName;
    std::shared_ptr<process_activity> _activity;
    mutable std::mutex _sourceInfoLock; // guards _sourceInfo
    std::string _sourceInfo;
    // not owned
    std::weak_ptr<AVServiceStateDelegate> _stateDelegate;
};
