/*
 * Matches a camera's formats by exact pixel size and hands the camera to the base provider as
 * video input. prepareSwitch records the requested size in _req_width and _req_height, and
 * _initInputs reads that pair when it sets up the device again. The capability text comes from the
 * device's own format list, so it depends on _initInputs having opened the device first.
 */
#include "source/capture/osx_video_provider.hpp"

#include "media/mflow/mflow_vscale.hpp"

#include <cmath>

namespace {

// A format's display size, rounded to whole pixels.
void _rounded_size(const capture_format& f, int32_t* w, int32_t* h) {
    presentation_size s = capture_format_presentation_dimensions(&f);
    *w = static_cast<int32_t>(std::lround(s.width));
    *h = static_cast<int32_t>(std::lround(s.height));
}

} // namespace

OSXVideoProvider::OSXVideoProvider(std::shared_ptr<capture_device> device, tdu_clock* clock)
    : AVProvider(clock), _device(std::move(device)) {}

std::shared_ptr<OSXVideoProvider>
OSXVideoProvider::initWithVideoDevice(std::shared_ptr<capture_device> device, tdu_clock* clock) {
    if (!device) return nullptr;
    // The constructor is protected, so std::make_shared cannot reach it. Setup waits for _initAll
    // because a virtual call from the base constructor would not arrive at this class's
    // _initInputs.
    std::shared_ptr<OSXVideoProvider> p(new OSXVideoProvider(std::move(device), clock));
    p->_initAll();
    return p;
}

std::string OSXVideoProvider::sourceName() const {
    return _device->localized_name();
}

void OSXVideoProvider::_initInputs() {
    _beginConf();
    _setPreset(AVCaptureSessionPresetHigh);
    // A camera lists its formats once open; a failure shows in _setVideoDevice.
    _device->open();
    auto formats = _device->formats();
    int32_t match = -1;
    for (size_t i = 0; i < formats.size(); i++) {
        int32_t w, h;
        _rounded_size(formats[i], &w, &h);
        // v4l2_capture_device lists the entries of one size from slowest to fastest, so the last
        // match has the highest frame rate.
        if (w == _req_width && h == _req_height) match = static_cast<int32_t>(i); // the last one wins
    }
    if (match >= 0) {
        // The format is set whatever the lock answers.
        bool locked = _device->lock_for_configuration() == 0;
        _device->set_active_format(match);
        if (locked) _device->unlock_for_configuration();
    }
    // The rate follows the format because v4l2_capture_device::set_active_format resets the frame
    // durations to the new format's first range.
    _setFrameRate(30);
    _setVideoDevice(_device);
    _commitConf();
}

std::string OSXVideoProvider::_confSwitchCap(const std::vector<capture_format>& formats,
                                             bool scaling_available) {
    bool has_1080 = false, has_720 = false;
    int32_t max_w = 0, max_h = 0;
    for (const auto& f : formats) {
        int32_t w, h;
        _rounded_size(f, &w, &h);
        has_1080 |= w == 1920 && h == 1080;
        has_720 |= w == 1280 && h == 720;
        // Both sides must be at least as large to replace the maximum: after 1600x1200, a
        // 1920x1080 format is passed over because 1080 is below 1200.
        if (w >= max_w && h >= max_h) max_w = w, max_h = h;
    }
    const std::string enc = "vp8,avc";
    const std::string ds = scaling_available ? "r" : "i1-4";
    auto vstream = [&](const char* size) {
        return std::string("vstream(size=") + size + ";qmode=hq;vfr=30;ds=" + ds + ";enc=" + enc + ")";
    };
    std::string text;
    if (has_720) text += "video(size=1280x720),";
    if (has_1080)
        text += "video(size=1920x1080)," + vstream("1920x1080") + ",";
    else if (!has_720)
        text += "video(size=" + std::to_string(max_w) + "x" + std::to_string(max_h) + "),";
    // The 1280x720 stream is offered whatever the camera lists. A camera with only 640x480 gives
    // "video(size=640x480)," followed by this one vstream item.
    return text + vstream("1280x720");
}

std::string OSXVideoProvider::confSwitchCap() const {
    return _confSwitchCap(_device->formats(), mflow_vscale_is_available());
}

bool OSXVideoProvider::prepareSwitch(const src_conf* c) {
    if (!c) return false;
    // A frame rate that is not given (NaN) counts as 0: a switch that only
    // turns the picture is not a request for new inputs.
    const bool no_rate = c->v_frame_rate == 0 || std::isnan(c->v_frame_rate);
    if (c->position == 0 && c->v_frame_size.width == 0 && c->v_frame_size.height == 0 && no_rate &&
        c->a_sample_rate == 0)
        return false;
    // After an accepted 1280x720, a second 1280x720 answers false and 1920x1080 answers true.
    if (c->v_frame_size.width == _req_width && c->v_frame_size.height == _req_height) return false;
    _req_width = c->v_frame_size.width;
    _req_height = c->v_frame_size.height;
    return true;
}
