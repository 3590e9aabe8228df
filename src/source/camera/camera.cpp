/*
 * Holds the behaviour shared by cameras: the party lists, the last configuration and the two
 * control hubs. A command enters through a local or remote function, the hub merges it and returns
 * flags, and a dispatcher hands the hub's to_ui message to the parties those flags name. The
 * dispatchers pass a pointer into the hub, so camera-control commands must not nest. Device
 * queries end in a fatal error here, while media and recording requests report their failure to
 * the caller.
 */
#include "source/camera/camera.hpp"

#include <algorithm>

namespace {

// The controller's marker: an address no party can have.
const char _controller_marker = 0;

// Control never comes back from here, so the value-returning functions below need no return
// statement.
[[noreturn]] void _abstract(const char* op) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "Camera: %s is not provided by this camera", op);
}

// Erases the first match and keeps the order of the rest. An item that is not in the list is
// ignored.
template <typename T> void _remove_one(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}

} // namespace

// The dispatcher compares this pointer with the command's source; the byte behind it is not read.
const void* const CAMERA_CONTROLLER_SOURCE = &_controller_marker;

// The hubs must be initialised before a command or a state query reaches them. The empty PTZ
// capability has no flags and both maxima at 1, which means no zoom.
Camera::Camera() {
    cc_cap_reset(&empty_cc_cap);
    cc_hub_init(&_cc_hub);
    ac_hub_init(&_ac_hub);
    empty_ptz_cap = {0, 1.0f, 1.0f};
}

// ---- what only a real camera answers -------------------------------------------

bool Camera::isRemote() const {
    _abstract("isRemote");
}
bool Camera::isConnected() const {
    _abstract("isConnected");
}
bool Camera::isPostSwitchInfoAvailable() const {
    _abstract("isPostSwitchInfoAvailable");
}
std::string Camera::hostName() const {
    _abstract("hostName");
}
bool Camera::isMultiSource() const {
    _abstract("isMultiSource");
}
std::string Camera::confSwitchCapString() const {
    _abstract("confSwitchCapString");
}
const src_conf_switch_cap* Camera::confSwitchCap() const {
    _abstract("confSwitchCap");
}
bool Camera::stereo() const {
    _abstract("stereo");
}
float Camera::pixelAspectRatio() const {
    _abstract("pixelAspectRatio");
}
float Camera::frameAspectRatio() const {
    _abstract("frameAspectRatio");
}
camera_frame_size Camera::frameSize() const {
    _abstract("frameSize");
}
int32_t Camera::videoOutputEncodingRotation() const {
    _abstract("videoOutputEncodingRotation");
}
camera_frame_size Camera::realStreamFrameSize() const {
    _abstract("realStreamFrameSize");
}
int32_t Camera::realStreamEncoding() const {
    _abstract("realStreamEncoding");
}
void Camera::connect() {
    _abstract("connect");
}
void Camera::disconnect() {
    _abstract("disconnect");
}
int32_t Camera::enableVideoOutput(mflow_vpushable*, mflow_venc*, dispatch_queue*) {
    _abstract("enableVideoOutput");
}
void Camera::disableVideoOutput(mflow_vpushable*, std::function<void()>) {
    _abstract("disableVideoOutput");
}
int32_t Camera::enableAudioOutput(mflow_pcm_pushable*, dispatch_queue*) {
    _abstract("enableAudioOutput");
}
void Camera::disableAudioOutput(mflow_pcm_pushable*, std::function<void()>) {
    _abstract("disableAudioOutput");
}
void Camera::enableVUMeterOutput(c3_obj*, dispatch_queue*) {
    _abstract("enableVUMeterOutput");
}
void Camera::disableVUMeterOutput(c3_obj*, std::function<void()>) {
    _abstract("disableVUMeterOutput");
}
void Camera::setStreamControl(const stream_control*, int32_t) {
    _abstract("setStreamControl");
}
bool Camera::m2os(int32_t*) {
    _abstract("m2os");
}
void Camera::ptzCtrlRealtimeData(const ptz_rtv*) {
    _abstract("ptzCtrlRealtimeData");
}

// The callback runs inside this call, so the caller must be ready for it before the request
// returns. An empty callback is accepted.
void Camera::xferReq(const std::string&, std::function<void(int32_t, float)> progression) {
    if (progression) progression(-1, 0.0f);
}

void Camera::removeMedia(const std::string&, int32_t, std::function<void(int32_t, float)> progression) {
    if (progression) progression(-1, 0.0f);
}

// ---- lists ----------------------------------------------------------------------

void Camera::addConfSwitchDelegate(CameraConfSwitchDelegate* d) {
    // Duplicates are not filtered: a party added twice is told twice and has to be removed twice.
    dispatch_assert_main_queue();
    _confSwitchDelegates.push_back(d);
}
void Camera::removeConfSwitchDelegate(CameraConfSwitchDelegate* d) {
    dispatch_assert_main_queue();
    _remove_one(_confSwitchDelegates, d);
}
void Camera::addLocalCameraControlDelegate(CameraControlDelegate* d) {
    dispatch_assert_main_queue();
    _localCameraControlDelegates.push_back(d);
}
void Camera::removeLocalCameraControlDelegate(CameraControlDelegate* d) {
    dispatch_assert_main_queue();
    _remove_one(_localCameraControlDelegates, d);
}
void Camera::addLocalPTZControlDelegate(PTZControlDelegate* d) {
    dispatch_assert_main_queue();
    _localPTZControlDelegates.push_back(d);
}
void Camera::removeLocalPTZControlDelegate(PTZControlDelegate* d) {
    dispatch_assert_main_queue();
    _remove_one(_localPTZControlDelegates, d);
}

void Camera::addResourceDelegate(CameraResourceDelegate* d) {
    dispatch_assert_main_queue();
    // Tested before the insertion, so the first party alone triggers the start.
    if (_resourceDelegateList.empty()) _startResourceMonitoring();
    _resourceDelegateList.push_back(d);
}

void Camera::removeResourceDelegate(CameraResourceDelegate* d) {
    dispatch_assert_main_queue();
    _remove_one(_resourceDelegateList, d);
    // Also reached when d was not in an already empty list, so _stopResourceMonitoring has to
    // tolerate a call without a matching start.
    if (_resourceDelegateList.empty()) _stopResourceMonitoring();
}

// ---- configuration ----------------------------------------------------------------

void Camera::confSwitch(const src_conf* c) {
    dispatch_assert_main_queue();
    TDU_ASSERT(c);
    // conf() hands out the address of this member, so a pointer obtained earlier shows the new
    // values after the next switch.
    _conf = *c;
    _conf_valid = true;
}

// ---- camera control ----------------------------------------------------------------

void Camera::localCameraCtrlCommand(const cc_cmd* cmd, const void* source) {
    dispatch_assert_main_queue();
    // NULL means "no origin" to the dispatcher, so a local party has to identify itself.
    TDU_ASSERT(source);
    // Checked before the hub is touched, because the parties being told hold a pointer into it.
    TDU_ASSERT(!_dispatchingCameraCtrlCommands);
    int32_t flags = cc_hub_cmd(&_cc_hub, cmd, false);
    _dispatchCameraCtrlCommand(flags, source);
}

// Follows the path of localCameraCtrlCommand, but with the controller as origin, so CC_HUB_TO_SELF
// addresses the remote delegate and CC_HUB_TO_OTHERS the local parties.
void Camera::remoteCameraCtrlCommand(const cc_cmd* cmd) {
    dispatch_assert_main_queue();
    TDU_ASSERT(!_dispatchingCameraCtrlCommands);
    int32_t flags = cc_hub_cmd(&_cc_hub, cmd, true);
    _dispatchCameraCtrlCommand(flags, CAMERA_CONTROLLER_SOURCE);
}

// With no origin every party counts as "other", so CC_HUB_TO_OTHERS reaches them all and
// CC_HUB_TO_SELF reaches nobody.
void Camera::cameraCtrlSendState() {
    dispatch_assert_main_queue();
    int32_t flags = cc_hub_send_state(&_cc_hub);
    _dispatchCameraCtrlCommand(flags, nullptr);
}

// If local party A sends a command and the flags hold just CC_HUB_TO_OTHERS, the other local
// parties and the controller are told and A is not. With CC_HUB_TO_SELF set as well, A hears the
// merged result too.
void Camera::_dispatchCameraCtrlCommand(int32_t flags, const void* source) {
    TDU_ASSERT(!_dispatchingCameraCtrlCommands);
    _dispatchingCameraCtrlCommands = true;
    const cc_cmd* to_ui = &_cc_hub.to_ui;
    // This walks the live list, so a party must not add or remove local camera-control delegates
    // from within the callback.
    for (CameraControlDelegate* p : _localCameraControlDelegates) {
        bool self = static_cast<const void*>(p) == source;
        if ((self && (flags & CC_HUB_TO_SELF)) || (!self && (flags & CC_HUB_TO_OTHERS)))
            p->cameraControlCommand(to_ui);
    }
    bool from_controller = source == CAMERA_CONTROLLER_SOURCE;
    if ((from_controller && (flags & CC_HUB_TO_SELF)) || (!from_controller && (flags & CC_HUB_TO_OTHERS))) {
        // The lock keeps the delegate alive during the call; one that has gone away is skipped.
        if (auto d = _remoteCameraCtrlDelegate.lock()) d->cameraControlCommand(to_ui);
    }
    _dispatchingCameraCtrlCommands = false;
}

// ---- audio control --------------------------------------------------------------------

void Camera::localAudioCtrlCommand(const ac_cmd* cmd) {
    dispatch_assert_main_queue();
    _dispatchAudioCtrlCommand(ac_hub_cmd(&_ac_hub, cmd, false));
}

void Camera::remoteAudioCtrlCommand(const ac_cmd* cmd) {
    dispatch_assert_main_queue();
    _dispatchAudioCtrlCommand(ac_hub_cmd(&_ac_hub, cmd, true));
}

// The last argument tells the hub which side asks: false for the local side here, true for the
// controller in remoteAudioCtrlSendState.
void Camera::localAudioCtrlSendState() {
    dispatch_assert_main_queue();
    _dispatchAudioCtrlCommand(ac_hub_send_state(&_ac_hub, false));
}

void Camera::remoteAudioCtrlSendState() {
    dispatch_assert_main_queue();
    _dispatchAudioCtrlCommand(ac_hub_send_state(&_ac_hub, true));
}

// Audio has no origin to compare: the flags name the user interface and the controller directly.
// Both may be set, and both sides then get the same message.
void Camera::_dispatchAudioCtrlCommand(int32_t flags) {
    if (flags & AC_HUB_TO_UI)
        if (auto d = _localAudioCtrlDelegate.lock()) d->audioCtrlCommand(&_ac_hub.to_ui);
    if (flags & AC_HUB_TO_CTL)
        if (auto d = _remoteAudioCtrlDelegate.lock()) d->audioCtrlCommand(&_ac_hub.to_ui);
}

// ---- notifications ------------------------------------------------------------------

void Camera::_fireStorageStateDidChange() {
    // No copy is made here, so a resource delegate must not join or leave the list while it is
    // told.
    for (CameraResourceDelegate* d : _resourceDelegateList)
        d->storageSpaceDidChange(this);
}

void Camera::_fireBatteryStateDidChange() {
    for (CameraResourceDelegate* d : _resourceDelegateList)
        d->batteryStateDidChange(this);
}

void Camera::_fireCameraWillSwitchConf() {
    // A copy: a party may leave the list while it is told.
    std::vector<CameraConfSwitchDelegate*> parties = _confSwitchDelegates;
    for (CameraConfSwitchDelegate* d : parties)
        d->cameraWillSwitchConf(this);
}

// Works on a copy as _fireCameraWillSwitchConf does. A party taken off the list during the loop is
// still in the copy and still told, so it must live until the loop ends.
void Camera::_fireCameraDidSwitchConf() {
    std::vector<CameraConfSwitchDelegate*> parties = _confSwitchDelegates;
    for (CameraConfSwitchDelegate* d : parties)
        d->cameraDidSwitchConf(this);
}

// f runs before this returns, so callers may pass lambdas that capture their locals by reference.
void Camera::_forEachPTZDelegate(const std::function<void(PTZControlDelegate*)>& f) {
    for (PTZControlDelegate* d : _localPTZControlDelegates)
        f(d);
    if (auto d = _remotePTZCtrlDelegate.lock()) f(d.get());
}

// Neither callback is called; the returned error is the whole answer.
int32_t Camera::startRecWithName(const std::string&, const std::string&, const std::string&, const rec_conf*,
                                 RecStartCompletion, std::function<void(int32_t)>) {
    return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "Camera: this camera does not record");
}
