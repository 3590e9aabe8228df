// The agent's recording, tally, angle, control and removal commands, and
// the camera's zoom state back to the controller.
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "library/media_library_apl.hpp"
#include "source/agent/agent.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

std::string _error_text(const char* what, int32_t err) {
    char* text = tdu_err_message(err);
    std::string s = std::string(what) + ": " + (text ? text : std::to_string(err));
    free(text);
    return s;
}

} // namespace

// ---- recording -------------------------------------------------------------------------------

void Agent::svrDidReceiveStartRec(const std::optional<std::string>& name,
                                  const std::optional<std::string>& mid,
                                  const std::optional<std::string>& gid, const rec_conf* conf) {
    dispatch_assert_main_queue();
    if (_switchingConf) {
        _server->sendError(AGENT_ERROR_SWITCHING, "rec start while switching conf");
        return;
    }
    // A new recording ends the running one; both files stay complete.
    if (_camera->isRecording()) _camera->stopRec();
    TDU_LOG_LIMITED("svr", TDU_LOG_INFO, "svr: start rec from client");
    // The refusals a controller can act on say why in words: the camera's
    // own error value would only read "illegal state" or "illegal argument".
    if (_camera->supportsRecording()) {
        camera_frame_size size;
        const char* why = !_knownPictureSize(&size) ? "picture not known yet"
                          : !name || name->empty()  ? "no recording name"
                                                    : nullptr;
        if (why) {
            _server->sendError(AGENT_ERROR_RECORDING, std::string("rec start failed: ") + why);
            return;
        }
    }
    std::weak_ptr<Agent> weak = weak_from_this();
    int32_t rv = _camera->startRecWithName(
        name.value_or(""), mid.value_or(""), gid.value_or(""), conf,
        [weak](const std::string& m, int64_t t) {
            if (auto self = weak.lock()) self->_server->sendRecStartTime(t, m);
        },
        [weak](int32_t err) {
            if (auto self = weak.lock())
                self->_server->sendError(AGENT_ERROR_RECORDING, _error_text("rec stopped", err));
        });
    if (rv < 0) _server->sendError(AGENT_ERROR_RECORDING, _error_text("rec start failed", rv));
}

void Agent::svrDidReceiveStopRec() {
    dispatch_assert_main_queue();
    if (_switchingConf) {
        _server->sendError(AGENT_ERROR_SWITCHING, "rec stop while switching conf");
        return;
    }
    TDU_LOG_LIMITED("svr", TDU_LOG_INFO, "svr: stop rec from client");
    if (_camera->isRecording()) _camera->stopRec();
}

// ---- tally, angle, controls ----------------------------------------------------------------------

void Agent::svrDidReceiveLiveOn() {
    dispatch_assert_main_queue();
    _camera->liveOn();
}

void Agent::svrDidReceiveLiveOff() {
    dispatch_assert_main_queue();
    _camera->liveOff();
}

void Agent::svrDidReceiveLivePrev() {
    dispatch_assert_main_queue();
    _camera->livePrev();
}

void Agent::svrDidReceiveAngle(int32_t angle) {
    dispatch_assert_main_queue();
    _camera->setAngle(angle);
    clientDidAssignAngle(angle);
}

void Agent::svrDidReceiveCCCmd(const cc_cmd* cmd) {
    dispatch_assert_main_queue();
    if (_active) _camera->remoteCameraCtrlCommand(cmd);
}

void Agent::svrDidReceiveACCmd(const ac_cmd* cmd) {
    dispatch_assert_main_queue();
    if (_active) _camera->remoteAudioCtrlCommand(cmd);
}

void Agent::svrPassiveXferProgress(float progress) {
    // Called on the queue that reports the transfer ("rx_queue"): the flags
    // and the hooks belong to the main queue.
    std::weak_ptr<Agent> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak, progress] {
        auto self = weak.lock();
        if (self && self->_active) self->clientIsTransferingFile(progress);
    });
}

void Agent::svrPTZRealtimeData(const ptz_rtv* values) {
    // A stale _active only drops or lets through one batch; the controller
    // repeats its values.
    if (!_active || _ptz_rtv_busy.load()) return;
    if (_ptz_rtv_busy.exchange(true)) return;
    ptz_rtv copy = *values;
    std::weak_ptr<Agent> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak, copy] {
        auto self = weak.lock();
        if (!self) return;
        self->_camera->ptzCtrlRealtimeData(&copy);
        self->_ptz_rtv_busy.exchange(false);
    });
}

// ---- zoom state to the controller ------------------------------------------------------------------

void Agent::ptzCtrlStateZoom(float zoom, float rate) {
    dispatch_assert_main_queue();
    _ptzState = {zoom, rate};
    if (_ptzStatePending) {
        _ptzStateChanged = true;
        return;
    }
    _ptzStatePending = true;
    _ptzStateChanged = false;
    _sendPTZState();
}

void Agent::_sendPTZState() {
    std::weak_ptr<Agent> weak = weak_from_this();
    _server->sendPTZState(
        &_ptzState,
        [weak](int32_t result) {
            if (auto self = weak.lock()) self->ptzCtrlStateResult(result);
        },
        0);
}

void Agent::ptzCtrlStateResult(int32_t result) {
    if (result != 0) {
        // Dropped (channel reset): the last state is not sent again.
        _ptzStatePending = false;
        _ptzStateChanged = false;
        return;
    }
    if (_ptzStateChanged) {
        _ptzStateChanged = false;
        _sendPTZState();
    } else {
        _ptzStatePending = false;
    }
}

// ---- media removal -----------------------------------------------------------------------------------

void Agent::svrDidReceiveRemoveMedia(const std::string& mid, int32_t type, int32_t signature) {
    dispatch_assert_main_queue();
    if (type != 1) {
        _server->sendRemoveMedia(mid, AGENT_REMOVE_UNSUPPORTED, 0.0f);
        return;
    }
    // Only a matching signature deletes, and the answer says whether the
    // item is gone.
    int32_t result = AGENT_REMOVE_NOTHING_DELETED;
    std::shared_ptr<MediaLibraryW> library = MediaLibraryW::sharedInstance();
    const _mlib_media* media = library->mediaWithMID(mid);
    uint32_t sig = 0;
    if (!media) {
        TDU_LOG_LIMITED("svr", TDU_LOG_WARNING, "svr: remove %s: no such media", mid.c_str());
    } else if (mlib_file_signature_lite(media->path, &sig) < 0) {
        TDU_LOG_LIMITED("svr", TDU_LOG_WARNING, "svr: remove %s: no signature for %s", mid.c_str(),
                        media->path);
    } else if (sig != static_cast<uint32_t>(signature)) {
        TDU_LOG_LIMITED("svr", TDU_LOG_WARNING, "svr: remove %s: signature differs", mid.c_str());
    } else if (library->deleteMedia(media) == 0) {
        result = AGENT_REMOVE_DONE;
    }
    _server->sendRemoveMedia(mid, result, result == AGENT_REMOVE_DONE ? 1.0f : 0.0f);
}
