// Camera control of the capture provider: what the device offers as a
// camera-control capability, commands from the camera applied to the device,
// and the device's own adjustments reported back.
//
// Only modes, the point of interest, the one-shot trigger and the torch reach
// the device; manual values are neither offered nor applied. Every change is
// guarded by the device's answer to the matching support question; a device
// without the control (a display has none at all) changes only the stored
// state.
#include "source/capture/avprovider.hpp"
#include "foundation/tdu_log.hpp"

#include <cmath>
#include <cstdio>

namespace {

// The platform's modes (locked, automatic once, continuous) as the control
// codes (3 locked, 2 one-shot, 1 continuous).
uint8_t _cc_mode_of(int32_t device_mode) {
    switch (device_mode) {
    case CAPTURE_MODE_CONTINUOUS:
        return 1;
    case CAPTURE_MODE_AUTO_ONCE:
        return 2;
    // Takes CAPTURE_MODE_LOCKED and unknown values alike, so a mode this table lacks is reported
    // as locked.
    default:
        return 3;
    }
}

// A null device answers false, which lets the two setters below and ccCmd run without an input and
// change only the stored state.
bool _supports(capture_device* dev, capture_control what, int32_t mode) {
    return dev && dev->is_mode_supported(what, mode);
}

// Sets mode when the device supports it.
void _set_if(capture_device* dev, capture_control what, int32_t mode) {
    if (_supports(dev, what, mode)) dev->set_mode(what, mode);
}

// First choice when supported, else the second when supported.
void _set_either(capture_device* dev, capture_control what, int32_t first, int32_t second) {
    if (_supports(dev, what, first))
        dev->set_mode(what, first);
    else
        _set_if(dev, what, second);
}

} // namespace

// Rebuilds the capability and the stored state from the current input device. Without a device
// every support test fails and both keep their reset values.
void AVProvider::initCameraControl() {
    capture_device* dev = _videoCapDev.get();
    cc_cap cap;
    cc_cap_reset(&cap);
    cc_cmd st;
    cc_cmd_reset(&st);

    auto mode_bits = [&](capture_control what, uint8_t f_bit) {
        uint8_t b = 0;
        if (_supports(dev, what, CAPTURE_MODE_LOCKED)) b |= 4;
        if (_supports(dev, what, CAPTURE_MODE_CONTINUOUS)) b |= 1;
        // One-shot is derived, not asked for: a device with both locked and continuous can imitate
        // it, see _deviceAdjusting. For exposure that makes 4 | 1 | 2 = 7, and 0x17 with the flag
        // bit.
        if ((b & 5) == 5) b |= 2;
        if (b) b |= f_bit;
        return b;
    };
    cap.expo = mode_bits(capture_control::exposure, 0x10);
    cap.wbal = mode_bits(capture_control::white_balance, 0x20);
    if (_supports(dev, capture_control::focus, CAPTURE_MODE_LOCKED)) cap.focus |= 4;
    if (_supports(dev, capture_control::focus, CAPTURE_MODE_AUTO_ONCE)) cap.focus |= 2;
    if (_supports(dev, capture_control::focus, CAPTURE_MODE_CONTINUOUS)) cap.focus |= 1;
    // These tests read the mode bits gathered above, so they must follow them. A device with all
    // three modes goes from 7 to 0x47, then to 0xC7, and a focus point of interest makes it 0xF7.
    if ((cap.focus & 3) == 3) cap.focus |= 0x40;
    if ((cap.focus & 5) == 5) cap.focus |= 0x80;
    bool focus_poi = dev && dev->is_point_of_interest_supported(capture_poi::focus);
    bool expo_poi = dev && dev->is_point_of_interest_supported(capture_poi::exposure);
    if (focus_poi) cap.focus |= (cap.focus & 2) ? 0x30 : 0x10;
    if (expo_poi) cap.expo |= (cap.expo & 2) ? 0xC0 : 0x40;
    if (dev && dev->has_torch() && _supports(dev, capture_control::torch, CAPTURE_TORCH_ON)) cap.torch = 7;

    // A non-zero capability also proves that dev is not null, because bits are added only by
    // checks that begin with it. This relies on the reset leaving the fields at zero.
    if (cap.expo) st.expo_mode = _cc_mode_of(dev->mode(capture_control::exposure));
    if (cap.wbal) st.wbal_mode = _cc_mode_of(dev->mode(capture_control::white_balance));
    if (cap.focus)
        st.focus_mode = _cc_mode_of(dev->mode(capture_control::focus));
    else if (cap.expo || cap.wbal)
        st.focus_mode = ((st.expo_mode & 7) == 1 || st.wbal_mode == 1) ? 1 : 2;
    // The focus point wins when both exist. It is stored in user coordinates, so ccCmd converts it
    // back with poiUserToCamera before setting it.
    if (focus_poi || expo_poi) {
        capture_point p =
            poiCameraToUser(dev->point_of_interest(focus_poi ? capture_poi::focus : capture_poi::exposure));
        st.poi = {p.x, p.y};
    }
    {
        // Capability and state are replaced under one lock, so the device's thread cannot combine
        // the new one with the old.
        std::lock_guard<std::mutex> g(_cc_lock);
        _ccCap = cap;
        _ccStat = st;
        // Mode 1 with level 0 matches _torchLevel, so a first command for "off" changes nothing on
        // the device.
        if (cap.torch) {
            _ccStat.torch_level = 0;
            _ccStat.torch_mode = 1;
            _torchLevel = 0;
        }
    }
    char text[1024];
    int32_t n = cc_n2_cap_encode(&cap, text, sizeof text);
    // Longer results would not fit the buffer with their terminator, and are not logged.
    if (n >= 1 && n <= 1023) tdu_log("avprovider_cc", TDU_LOG_INFO, "CameraControlCap=%s", text);
}

cc_cmd AVProvider::ccStat() const {
    std::lock_guard<std::mutex> g(_cc_lock);
    return _ccStat;
}

void AVProvider::ccCmd(const cc_cmd* c) {
    dispatch_assert_main_queue();
    if (!c) return;
    capture_device* dev = _videoCapDev.get();
    // A device that refuses the configuration lock ignores the whole command.
    if (dev && dev->lock_for_configuration() < 0) return;
    // Held to the end, across the device calls: an adjusting report caused by set_mode below waits
    // here and then finds _userFocus already set. The device's configuration lock is taken first,
    // and this order must stay.
    std::lock_guard<std::mutex> g(_cc_lock);
    cc_cmd& st = _ccStat;

    // Torch: the device has no brightness control, "dim" and "tally" mean on.
    float level = _torchLevel;
    if (c->torch_mode != 0) {
        st.torch_mode = c->torch_mode;
        switch (c->torch_mode) {
        case 1:
            level = 0;
            break;
        case 2:
            level = 1;
            break;
        case 3:
            // The level is remembered even while another mode is active. After a level of 0.6 sent
            // in mode 1, a later command with only mode 3 yields 0.6 and turns the torch on.
            level = st.torch_level;
            break;
        case 4:
            level = 0.01f;
            break;
        default:
            break;
        }
    }
    if (!std::isnan(c->torch_level)) {
        st.torch_level = c->torch_level;
        if (st.torch_mode == 3) level = c->torch_level;
    }
    if (level != _torchLevel || std::isnan(level) || std::isnan(_torchLevel)) {
        _set_if(dev, capture_control::torch, level != 0 ? CAPTURE_TORCH_ON : CAPTURE_TORCH_OFF);
        _torchLevel = level;
    }

    // Zero means "not given". One-shot only locks the device here; the adjustment itself waits for
    // the trigger in now.
    if (uint8_t m = c->focus_mode & 7) {
        st.focus_mode = m;
        if (m == 2 || m == 3)
            _set_if(dev, capture_control::focus, CAPTURE_MODE_LOCKED);
        else if (m == 1)
            _set_if(dev, capture_control::focus, CAPTURE_MODE_CONTINUOUS);
    }
    if (uint8_t m = c->expo_mode & 7) {
        // Only the low three bits are replaced: a stored 0x09 with m = 3 becomes 0x0B.
        st.expo_mode = static_cast<uint8_t>((st.expo_mode & ~7) | m);
        if (m == 1)
            _set_if(dev, capture_control::exposure, CAPTURE_MODE_CONTINUOUS);
        else if (m == 2 || m == 3)
            _set_if(dev, capture_control::exposure, CAPTURE_MODE_LOCKED);
    }
    if (uint8_t m = c->wbal_mode) {
        st.wbal_mode = m;
        if (m == 2 || m == 3)
            _set_if(dev, capture_control::white_balance, CAPTURE_MODE_LOCKED);
        else if (m == 1)
            _set_if(dev, capture_control::white_balance, CAPTURE_MODE_CONTINUOUS);
    }

    bool poi_given = false;
    if (!std::isnan(c->poi.x)) {
        st.poi.x = c->poi.x;
        poi_given = true;
    }
    if (!std::isnan(c->poi.y)) {
        st.poi.y = c->poi.y;
        poi_given = true;
    }
    // A command may carry one coordinate, and the stored one completes it: x = 0.2 over (0.5, 0.5)
    // gives (0.2, 0.5). While either is still unknown, nothing is sent.
    if (poi_given && !std::isnan(st.poi.x) && !std::isnan(st.poi.y) && dev) {
        capture_point p = poiUserToCamera({st.poi.x, st.poi.y});
        if (dev->is_point_of_interest_supported(capture_poi::focus))
            dev->set_point_of_interest(capture_poi::focus, p);
        if (dev->is_point_of_interest_supported(capture_poi::exposure))
            dev->set_point_of_interest(capture_poi::exposure, p);
    }

    // Comes last so that the trigger acts on the modes and the point set by this same command.
    // Locked controls ignore it.
    if (c->now) {
        uint8_t fm = st.focus_mode & 7;
        if (fm == 1 || fm == 2) {
            if (_supports(dev, capture_control::focus, CAPTURE_MODE_AUTO_ONCE)) {
                dev->set_mode(capture_control::focus, CAPTURE_MODE_AUTO_ONCE);
                // Tells _deviceAdjusting that the next focus start was asked for, so it is not
                // reported back.
                _userFocus = true;
            } else {
                _set_if(dev, capture_control::focus, CAPTURE_MODE_CONTINUOUS);
            }
        }
        uint8_t em = st.expo_mode & 7;
        // The stored mode picks the preferred device mode, and the other serves as fallback.
        // One-shot without automatic-once runs continuously until _deviceAdjusting locks it.
        if (em == 2)
            _set_either(dev, capture_control::exposure, CAPTURE_MODE_AUTO_ONCE, CAPTURE_MODE_CONTINUOUS);
        else if (em == 1)
            _set_either(dev, capture_control::exposure, CAPTURE_MODE_CONTINUOUS, CAPTURE_MODE_AUTO_ONCE);
        if (st.wbal_mode == 2)
            _set_either(dev, capture_control::white_balance, CAPTURE_MODE_AUTO_ONCE, CAPTURE_MODE_CONTINUOUS);
        else if (st.wbal_mode == 1)
            _set_either(dev, capture_control::white_balance, CAPTURE_MODE_CONTINUOUS, CAPTURE_MODE_AUTO_ONCE);
    }
    if (dev) dev->unlock_for_configuration();
}

void AVProvider::subjectDidChange() {
    dispatch_assert_main_queue();
    capture_device* dev = _videoCapDev.get();
    if (!dev || dev->lock_for_configuration() < 0) return;
    uint8_t fm;
    {
        std::lock_guard<std::mutex> g(_cc_lock);
        fm = _ccStat.focus_mode;
    }
    // A trigger in continuous mode leaves the device in automatic-once, which then holds; a
    // changed subject returns it to continuous.
    if (fm == 1) _set_if(dev, capture_control::focus, CAPTURE_MODE_CONTINUOUS);
    dev->unlock_for_configuration();
}

// On the device's thread, while the session runs.
void AVProvider::_deviceAdjusting(capture_control what, bool adjusting) {
    if (!_observingAdjustments) return;
    std::shared_ptr<capture_device> dev = _videoCapDev;
    if (!dev) return;
    if (what == capture_control::focus && adjusting) {
        // The camera refocuses by itself: tell the controller, unless a
        // command of its own started it.
        bool report = false;
        cc_cmd cmd;
        cc_cmd_reset(&cmd);
        {
            std::lock_guard<std::mutex> g(_cc_lock);
            if ((_ccStat.focus_mode & 7) == 1 && !_userFocus) {
                report = true;
                cmd.now = true;
                if (_ccCap.focus & 0x10) {
                    capture_poi src = dev->is_point_of_interest_supported(capture_poi::focus)
                                          ? capture_poi::focus
                                          : capture_poi::exposure;
                    capture_point p = poiCameraToUser(dev->point_of_interest(src));
                    cmd.poi = {p.x, p.y};
                }
            }
            // Cleared by every focus start, reported or not, so one command silences a single
            // report.
            _userFocus = false;
        }
        if (report) {
            std::shared_ptr<AVProviderCameraControlDelegate> d;
            {
                std::lock_guard<std::mutex> g(_delegate_lock);
                d = _ccDelegate.lock();
            }
            // Called with no lock held: a delegate that asks for ccStat would otherwise block on
            // _cc_lock.
            if (d) d->avProviderCCCmd(this, &cmd);
        }
        return;
    }
    if (adjusting) return; // exposure and white balance starting: nothing to do
    // A one-shot that fell back to the continuous mode ends locked.
    bool one_shot;
    {
        std::lock_guard<std::mutex> g(_cc_lock);
        one_shot = what == capture_control::white_balance ? _ccStat.wbal_mode == 2
                   : what == capture_control::focus       ? (_ccStat.focus_mode & 7) == 2
                                                          : (_ccStat.expo_mode & 7) == 2;
    }
    // A device that really ran automatic-once is no longer continuous and needs nothing.
    if (!one_shot || dev->mode(what) != CAPTURE_MODE_CONTINUOUS) return;
    // _cc_lock is already released here. Keeping it would reverse the lock order of ccCmd and
    // could deadlock.
    if (dev->lock_for_configuration() < 0) return;
    _set_if(dev.get(), what, CAPTURE_MODE_LOCKED);
    dev->unlock_for_configuration();
}
