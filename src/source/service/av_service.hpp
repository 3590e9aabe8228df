// AVService: the source service of one display or capture device. It is
// what the window lists as one row and what decides whether a controller may
// take the source: one controller at a time, and only one that can follow
// several frame aspect ratios and the "r+" downscale. It keeps the service
// state, the name of the owning controller, the process activity held while
// a controller is connected, and tells its state delegate (the window) about
// state and owner changes.
//
// The protocol work (peer server, DNS-SD publication, camera wiring,
// streams) is the agent's; the service overrides the agent's hooks for a
// controller's HELLO (clientWillConnect), its first configuration in place
// (clientDidConnect), its BYE (clientDidDissconnect) and its NAME
// (clientHasName).
//
// Main queue only.
#pragma once

#include "source/agent/agent.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class AVProvider;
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

class AVService : public Agent {
  public:
    // Creates the agent over the camera (its peer server binds the first free
    // port from first_port; its publication starts); the service is "ready"
    // and tells nobody.
    static std::shared_ptr<AVService> initWithLocalCamera(std::shared_ptr<LocalCamera> camera,
                                                          int32_t first_port = SVR_FIRST_PORT);
    ~AVService() override;

    // The state's name; NULL for a number that is no state.
    static const char* stringForState(int32_t state);

    // The provider's source name, with the source information in
    // parentheses when there is one ("Display 1 (1920x1080)").
    std::string sourceName() const;
    int32_t port() const;
    // Work still pending: in the capture provider, or a stopped recording
    // that is still being written out.
    bool doNotQuitNow() const;
    const std::string& controllerName() const { return _controllerName; }
    int32_t state() const { return _state; }
    // Any thread.
    std::string sourceInfo() const;
    void setSourceInfo(const std::string& info);
    std::weak_ptr<AVServiceStateDelegate> stateDelegate() const { return _stateDelegate; }
    void setStateDelegate(std::weak_ptr<AVServiceStateDelegate> d) {
        dispatch_assert_main_queue();
        _stateDelegate = std::move(d);
    }

    // Says BYE with reason 1 to a controller (the server decides whether one
    // is there to hear it) and leaves the service "disposed".
    void dispose();

    const std::shared_ptr<AVProvider>& avProvider() const { return _avprovider; }
    // The activity held for the last controller; ended, not dropped, when the
    // controller leaves.
    process_activity* activity() const { return _activity.get(); }

    // ---- the agent's hooks ----------------------------------------------------------
    // HELLO: 0 admits, else the refusal reason.
    int32_t clientWillConnect() override;
    // The controller's first configuration is in place; never refuses.
    int32_t clientDidConnect() override;
    void clientDidDissconnect() override;
    void clientHasName(const std::string& name) override;

  protected:
    explicit AVService(std::shared_ptr<LocalCamera> camera);

  private:
    void _setState(int32_t state);

    // owned (the agent's server and camera, and the camera's provider)
    std::shared_ptr<ComServer> _server;
    std::shared_ptr<AVProvider> _avprovider;
    std::shared_ptr<Camera> _camera;
    int32_t _state = AV_SERVICE_STATE_INACTIVE;
    std::string _controllerName;
    std::shared_ptr<process_activity> _activity;
    mutable std::mutex _sourceInfoLock; // guards _sourceInfo
    std::string _sourceInfo;
    // not owned
    std::weak_ptr<AVServiceStateDelegate> _stateDelegate;
};
