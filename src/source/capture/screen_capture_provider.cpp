/*
 * Finds an X11 monitor by its identifier and captures it through an X11DisplayDevice.
 * prepareSwitch turns a requested frame size into one shrink factor, _scale, measured against
 * _size, and _initInputs gives its reciprocal to a newly made input. That input is kept in _input,
 * where the session hooks find it to hold off the screen saver and later release it.
 */
#include "source/capture/screen_capture_provider.hpp"
#include "foundation/tdu_log.hpp"

#include "media/mflow/mflow_vscale.hpp"

#include <cmath>
#include <cstdio>

namespace {

// The result points into s, so the string must outlive its use. An empty name becomes null, which
// selects the default X display.
const char* _x_name(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

// out is written only on a match. A failed listing and an unknown identifier both answer false, so
// a caller cannot tell them apart.
bool ScreenCaptureProvider::screenWithDisplayID(uint32_t displayID, const char* xDisplay, x11_monitor* out) {
    std::vector<x11_monitor> ms;
    if (x11_list_monitors(xDisplay, &ms) < 0) return false;
    for (const auto& m : ms) {
        if (m.id == displayID) {
            *out = m;
            return true;
        }
    }
    return false;
}

presentation_size ScreenCaptureProvider::displaySize(uint32_t displayID, const char* xDisplay) {
    x11_monitor m;
    if (!screenWithDisplayID(displayID, xDisplay, &m)) return {0, 0};
    float scale = 1.0f; // X11 has no backing scale: monitor sizes are pixels
    return {m.width * static_cast<double>(scale), m.height * static_cast<double>(scale)};
}

float ScreenCaptureProvider::displayBackingScale(uint32_t displayID, const char* xDisplay) {
    x11_monitor m;
    return screenWithDisplayID(displayID, xDisplay, &m) ? 1.0f : 0.0f;
}

ScreenCaptureProvider::ScreenCaptureProvider(uint32_t displayID, const std::string& name,
                                             const char* xDisplay, tdu_clock* clock)
    : AVProvider(clock), _displayID(displayID), _name(name), _xDisplay(xDisplay ? xDisplay : "") {}

std::shared_ptr<ScreenCaptureProvider> ScreenCaptureProvider::initWithDisplayID(uint32_t displayID,
                                                                                const std::string& name,
                                                                                const char* xDisplay,
                                                                                tdu_clock* clock) {
    std::shared_ptr<ScreenCaptureProvider> p(new ScreenCaptureProvider(displayID, name, xDisplay, clock));
    // The size is measured before _initAll because the shrink factor and the capability text are
    // both derived from it.
    p->_size = displaySize(displayID, xDisplay);
    p->_scale = 1.0f;
    p->_initAll();
    return p;
}

void ScreenCaptureProvider::_initInputs() {
    _beginConf();
    _setPreset(AVCaptureSessionPresetHigh);
    std::shared_ptr<X11DisplayDevice> input;
    x11_monitor m;
    // The monitor is looked up again for every configuration, so a new input starts from its
    // current geometry. If the lookup or open fails, input stays empty and the configuration is
    // still committed, without video.
    if (screenWithDisplayID(_displayID, _x_name(_xDisplay), &m)) {
        auto dev = std::make_shared<X11DisplayDevice>(_x_name(_xDisplay), m, clock());
        if (dev->open() == 0) input = dev;
    }
    if (input) {
        input->set_active_frame_durations(media_time_make(1, 30), media_time_make(1, 30));
        // _scale says how many times smaller the picture gets, and the device takes the inverse: a
        // _scale of 2 becomes 0.5, so 2560x1440 is captured as 1280x720. _scale is at least 1, so
        // the division is defined.
        input->set_scale_factor(1.0 / static_cast<double>(_scale));
        _setVideoInput(input);
    } else {
        tdu_log("screen_capture_provider", TDU_LOG_WARNING, "screen cannot be used as video input");
    }
    // Also stored when empty, so that sessionWillStartRunning does not reach for the input of an
    // earlier configuration.
    _input = input;
    _commitConf();
}

std::string ScreenCaptureProvider::confSwitchCap() const {
    const char* enc = "vp8,avc";
    const char* ds = mflow_vscale_is_available() ? "r" : "i1-4";
    char buf[512];
    snprintf(buf, sizeof buf,
             "video(size=%dx%d;ds=r+),vstream(size=1920x1080;qmode=hq;vfr=30;ds=%s;enc=%s),"
             "vstream(size=1280x720;qmode=hq;vfr=30;ds=%s;enc=%s)",
             static_cast<int>(_size.width), static_cast<int>(_size.height), ds, enc, ds, enc);
    return buf;
}

bool ScreenCaptureProvider::prepareSwitch(const src_conf* c) {
    if (!c || c->v_frame_size.width == 0 || c->v_frame_size.height == 0) return false;
    // Recorded even when the factor stays the same and the answer is false, because
    // presentationDimensionHook compares against the latest request.
    _reqSrcSize = {static_cast<double>(c->v_frame_size.width), static_cast<double>(c->v_frame_size.height)};
    // On a 1920x1080 display a request for 1280x1024 gives sx = 1.5 and sy = 1.05. As 0.05 * 1.05
    // is below 1.5, the factor is 1.5 and the picture becomes 1280x720.
    auto sx = static_cast<float>(_size.width / _reqSrcSize.width);
    auto sy = static_cast<float>(_size.height / _reqSrcSize.height);
    // The comparison is with a twentieth of sy on purpose: the width factor
    // wins unless it is tiny, so the captured width meets the request.
    float f = 0.05f * sy < sx ? sx : sy;
    // The picture is never enlarged: asking a 1920x1080 display for 3840x2160 gives 0.5, which is
    // raised to 1.
    f = std::max(f, 1.0f);
    if (f == _scale) return false;
    _scale = f;
    return true;
}

presentation_size ScreenCaptureProvider::presentationDimensionHook(presentation_size s) {
    double rw = _reqSrcSize.width, rh = _reqSrcSize.height;
    // With 1280x720 requested, 1278x720 is off by 0.16 % and is reported as 1280x720, while
    // 1264x720 is off by 1.25 % and stays. The test rw > 0 skips the case of no request and keeps
    // the division defined.
    if (rw > 0 && s.height == rh && s.width != rw && std::fabs(s.width - rw) / rw <= 0.01) return {rw, rh};
    return s;
}

void ScreenCaptureProvider::sessionWillStartRunning() {
    // The base may apply a pending switch, which makes a new input: the
    // screen saver is held through the input that will run.
    AVProvider::sessionWillStartRunning();
    // Holding off the screen saver also wakes a blanked display.
    if (_input && _input->suspend_screensaver(true) == 0) {
        _caffeineEnabled = true;
        _caffeineInput = _input;
    }
}

void ScreenCaptureProvider::sessionDidStopRunning() {
    AVProvider::sessionDidStopRunning();
    // Set only after a successful suspend, so a refused one is not released here.
    if (_caffeineEnabled) {
        if (_caffeineInput) _caffeineInput->suspend_screensaver(false);
        _caffeineInput.reset();
        _caffeineEnabled = false;
    }
}
