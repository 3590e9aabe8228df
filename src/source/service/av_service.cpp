/*
 * Admits one controller at a time by moving _state from ready to opening on an accepted HELLO, to
 * running once the configuration is in place, and back to ready when the controller leaves. These
 * steps go through _setState, which tells the state delegate; creation and disposal write _state
 * directly and do not. Recording is left to the camera and the connection to the agent. The source
 * information has its own lock because it may be used from any thread.
 */
#include "source/service/av_service.hpp"

#include "platform/process_activity.hpp"
#include "source/camera/local_camera.hpp"
#include "source/capture/avprovider.hpp"

#include "foundation/tdu_err.hpp"

AVService::AVService(std::shared_ptr<LocalCamera> camera) : Agent(std::move(camera)) {}

AVService::~AVService() = default;

std::shared_ptr<AVService> AVService::initWithLocalCamera(std::shared_ptr<LocalCamera> camera,
                                                          int32_t first_port) {
    TDU_ASSERT(camera);
    // The constructor is protected, so make_shared cannot reach it.
    std::shared_ptr<AVService> s(new AVService(camera));
    s->_initWithLocalCamera(first_port);
    s->_avprovider = camera->avProvider();
    s->_camera = s->camera();
    s->_server = s->server();
    s->_state = AV_SERVICE_STATE_READY;
    return s;
}

const char* AVService::stringForState(int32_t state) {
    // Indexed by the AV_SERVICE_STATE_ values, so the order must match them: 5 gives "running",
    // while -1 and 7 give NULL.
    static const char* const names[] = {"inactive",  "unsupported", "ready",   "opening",
                                        "switching", "running",     "disposed"};
    if (state < 0 || state >= static_cast<int32_t>(sizeof names / sizeof names[0])) return nullptr;
    return names[state];
}

std::string AVService::sourceName() const {
    std::string name = _avprovider ? _avprovider->sourceName() : _camera->sourceName();
    // A copy taken under the lock, so the test for empty and the text appended agree even if
    // another thread changes the information in between.
    std::string info = sourceInfo();
    if (info.empty()) return name;
    return name + " (" + info + ")";
}

int32_t AVService::port() const {
    return _server->port();
}

bool AVService::doNotQuitNow() const {
    dispatch_assert_main_queue();
    // A stopped recording still being written out is pending work too: an
    // exit before its end would leave the file unfinished.
    return (_avprovider && _avprovider->doNotQuitNow()) || _camera->isFlushingToDisk();
}

std::string AVService::sourceInfo() const {
    std::lock_guard<std::mutex> lock(_sourceInfoLock);
    return _sourceInfo;
}

void AVService::setSourceInfo(const std::string& info) {
    std::lock_guard<std::mutex> lock(_sourceInfoLock);
    _sourceInfo = info;
}

void AVService::_setState(int32_t state) {
    // Stored before the delegate is called, so a delegate that reads state() sees the new value.
    _state = state;
    if (auto d = _stateDelegate.lock()) d->avServiceStateDidChange(this);
}

int32_t AVService::clientWillConnect() {
    dispatch_assert_main_queue();
    // A busy source refuses whatever the controller supports.
    if (_state != AV_SERVICE_STATE_READY) return AV_SERVICE_BYE_NOT_READY;
    if (!_server->clientSupportsMultiFAR() || !_server->clientSupportsDownscaleRPlus())
        return AV_SERVICE_BYE_MISSING_CAPABILITY;
    // Set ahead of the state change, so a delegate told of "opening" can already read the new
    // controller's name.
    _controllerName = _server->clientComID();
    // From here a second HELLO is refused as not ready, also while userAllows() is still at work.
    _setState(AV_SERVICE_STATE_OPENING);
    userAllows();
    return 0;
}

int32_t AVService::clientDidConnect() {
    dispatch_assert_main_queue();
    _setState(AV_SERVICE_STATE_RUNNING);
    if (auto a = process_activity_begin(PROCESS_ACTIVITY_USER_INITIATED, "streaming video to remote host"))
        _activity = std::move(a);
    return 0;
}

void AVService::clientDidDissconnect() {
    dispatch_assert_main_queue();
    // The stop is requested before the service turns ready again. The file may still be being
    // written after that, which doNotQuitNow() covers through isFlushingToDisk().
    if (_camera->isRecording()) _camera->stopRec();
    _setState(AV_SERVICE_STATE_READY);
    // The token stays until the next controller's activity replaces it.
    process_activity_end(_activity.get());
}

void AVService::clientHasName(const std::string& name) {
    dispatch_assert_main_queue();
    _controllerName = name;
    if (auto d = _stateDelegate.lock()) d->avServiceOwnerDidChange(this);
}

void AVService::dispose() {
    dispatch_assert_main_queue();
    closeConnection(AV_SERVICE_BYE_DISPOSED);
    if (_camera->isRecording()) _camera->stopRec();
    // Written last, so it replaces any state set while the connection closed; clientWillConnect()
    // then refuses every HELLO.
    _state = AV_SERVICE_STATE_DISPOSED;
}
