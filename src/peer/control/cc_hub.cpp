#include "peer/control/cc_hub.hpp"

#include "foundation/tdu_log.hpp"
#include "peer/control/ctl_text.hpp"

#include <cmath>
#include <cstdio>

namespace {

// Calls f with the same float field of every record, for the ten floats.
template <typename F, typename... R> void _each_float(F f, R*... r) {
    f(r->poi.x...);
    f(r->poi.y...);
    f(r->focus_level...);
    f(r->expo_aperture...);
    f(r->expo_iso...);
    f(r->expo_time...);
    f(r->expo_bias...);
    f(r->wbal_temp...);
    f(r->wbal_tint...);
    f(r->torch_level...);
}

// Calls f with the same mode byte of every record, for the five modes.
template <typename F, typename... R> void _each_mode(F f, R*... r) {
    f(r->focus_mode...);
    f(r->expo_mode...);
    f(r->wbal_mode...);
    f(r->stab_mode...);
    f(r->torch_mode...);
}

// A record holds something when a mode or now is set or a float is known.
bool _holds(const cc_cmd* c) {
    bool any = c->now;
    _each_mode([&](uint8_t m) { any = any || m != 0; }, c);
    _each_float([&](float v) { any = any || !std::isnan(v); }, c);
    return any;
}

// Focus value of a focus mode: its low bits when they are 1, 2 or 3.
uint8_t _v(uint8_t focus_mode) {
    uint8_t d = focus_mode & CC_MODE_MASK;
    return d >= CC_FOCUS_AUTO && d <= CC_FOCUS_LOCKED ? d : 0;
}

// Replaces the bits of dst selected by mask with src's when src has any.
void _merge_bits(uint8_t* dst, uint8_t src, uint8_t mask) {
    if (src & mask) *dst = static_cast<uint8_t>((*dst & ~mask) | (src & mask));
}

void cc_hub_merge_cmd(cc_cmd* stat, const cc_cmd* cmd) {
    _merge_bits(&stat->focus_mode, cmd->focus_mode, CC_MODE_MASK);
    _merge_bits(&stat->focus_mode, cmd->focus_mode, CC_RANGE_MASK);
    _merge_bits(&stat->expo_mode, cmd->expo_mode, CC_MODE_MASK);
    _merge_bits(&stat->expo_mode, cmd->expo_mode, CC_RANGE_MASK);
    if (cmd->wbal_mode) stat->wbal_mode = cmd->wbal_mode;
    _merge_bits(&stat->stab_mode, cmd->stab_mode, 0x03);
    _merge_bits(&stat->stab_mode, cmd->stab_mode, 0x0C);
    if (cmd->torch_mode) stat->torch_mode = cmd->torch_mode;
    _each_float(
        [](float& s, float c) {
            if (!std::isnan(c)) s = c;
        },
        stat, cmd);
}

// Sets the low bits of a mode byte, keeping its upper bits.
void _set_low(uint8_t* mode, uint8_t low) {
    *mode = static_cast<uint8_t>((*mode & ~CC_MODE_MASK) | low);
}

// Exposure and white balance that follow the focus get the device focus
// mode m's value.
void _follow_focus(cc_hub* hub, uint8_t m) {
    if ((hub->stat.expo_mode & CC_MODE_MASK) == CC_EXPO_FOLLOWS_FOCUS)
        _set_low(&hub->to_cam.expo_mode, _v(m));
    if (hub->stat.wbal_mode == CC_WBAL_FOLLOWS_FOCUS) hub->to_cam.wbal_mode = _v(m);
}

} // namespace

void cc_hub_init(cc_hub* hub) {
    if (!hub) {
        ctl_illegal("cc_hub_init: no hub");
        return;
    }
    *hub = cc_hub{};
}

void cc_hub_set_explicit_cam_cmd(cc_hub* hub, bool on) {
    if (!hub) {
        ctl_illegal("cc_hub_set_explicit_cam_cmd: no hub");
        return;
    }
    hub->explicit_cam_cmd = on;
}

int32_t cc_hub_set_tally(cc_hub* hub, bool live) {
    if (!hub) return ctl_illegal("cc_hub_set_tally: no hub");
    if (!hub->explicit_cam_cmd || live == hub->live) return 0;
    hub->live = live;
    cc_cmd_reset(&hub->to_cam);
    bool changed = false;

    uint8_t f = hub->stat.focus_mode;
    uint8_t d = f & CC_MODE_MASK;
    uint8_t range = f & CC_RANGE_MASK;
    if (range == CC_FOCUS_RANGE_LWL || range == CC_FOCUS_RANGE_SWL) {
        uint8_t m = d;
        if (range == CC_FOCUS_RANGE_LWL && live && (d == CC_FOCUS_AUTO || d == CC_FOCUS_SINGLE))
            m = CC_FOCUS_LOCKED;
        if (range == CC_FOCUS_RANGE_SWL && live && d == CC_FOCUS_AUTO) m = CC_FOCUS_SINGLE;
        if (m) {
            hub->to_cam.focus_mode = m;
            _follow_focus(hub, m);
            changed = true;
        }
    }
    if (hub->stat.torch_mode == CC_TORCH_TALLY) {
        hub->to_cam.torch_mode = live ? CC_TORCH_TALLY : CC_TORCH_OFF;
        changed = true;
    }
    if (!changed) return 0;
    hub->to_cam.seq = hub->cam_seq;
    return CC_HUB_TO_CAM;
}

void cc_hub_update_from_cam(cc_hub* hub, const cc_cmd* state, bool keep_modes) {
    if (!hub || !state) {
        ctl_illegal("cc_hub_update_from_cam: no hub or state");
        return;
    }
    hub->stat = *state;
    if (keep_modes || !(hub->stat.focus_mode & CC_MODE_MASK)) return;
    // A focus that is not automatic, single or locked has no value that the
    // other modes could share; an unset mode must not turn into "follows".
    uint8_t w = _v(hub->stat.focus_mode);
    if (!w) return;
    if ((hub->stat.expo_mode & CC_MODE_MASK) == w) _set_low(&hub->stat.expo_mode, CC_EXPO_FOLLOWS_FOCUS);
    if (hub->stat.wbal_mode == w) hub->stat.wbal_mode = CC_WBAL_FOLLOWS_FOCUS;
}

int32_t cc_hub_cmd(cc_hub* hub, const cc_cmd* cmd, bool from_controller) {
    if (!hub || !cmd) return ctl_illegal("cc_hub_cmd: no hub or command");

    if (from_controller && cmd->seq != hub->ui_seq) {
        TDU_LOG_LIMITED("cc_hub", TDU_LOG_WARNING, "cc_hub: out-of-order cmd: seq=%d", cmd->seq);
        cc_cmd_reset(&hub->to_ui);
        // The controller gets the current values of what it tried to change.
        _each_mode(
            [](uint8_t& ui, uint8_t c, uint8_t s) {
                if (c) ui = s;
            },
            &hub->to_ui, cmd, &hub->stat);
        _each_float(
            [](float& ui, float c, float s) {
                if (!std::isnan(c)) ui = s;
            },
            &hub->to_ui, cmd, &hub->stat);
        if (!_holds(&hub->to_ui)) return 0;
        hub->to_ui.seq = ++hub->ui_seq;
        return CC_HUB_TO_SELF;
    }

    cc_hub_merge_cmd(&hub->stat, cmd);
    hub->to_cam = *cmd;
    hub->to_cam.seq = hub->cam_seq;

    if (hub->explicit_cam_cmd) {
        uint8_t f = hub->stat.focus_mode;
        uint8_t d = f & CC_MODE_MASK;
        uint8_t range = f & CC_RANGE_MASK;
        if (cmd->focus_mode) {
            uint8_t m = d;
            if (range == CC_FOCUS_RANGE_SWL && d == CC_FOCUS_AUTO && hub->live) m = CC_FOCUS_SINGLE;
            if (range == CC_FOCUS_RANGE_LWL && (d == CC_FOCUS_AUTO || d == CC_FOCUS_SINGLE) && hub->live)
                m = CC_FOCUS_LOCKED;
            hub->to_cam.focus_mode = m;
            if (m) _follow_focus(hub, m);
        }
        // The bias switch (bits 3-4) that came with the command stays.
        if ((cmd->expo_mode & CC_MODE_MASK) == CC_EXPO_FOLLOWS_FOCUS) _set_low(&hub->to_cam.expo_mode, _v(f));
        if (cmd->wbal_mode == CC_WBAL_FOLLOWS_FOCUS) hub->to_cam.wbal_mode = _v(f);
        if (hub->to_cam.torch_mode == CC_TORCH_TALLY && !hub->live) hub->to_cam.torch_mode = CC_TORCH_OFF;
    }

    hub->to_ui = *cmd;
    int32_t r = _holds(&hub->to_cam) ? CC_HUB_TO_CAM : 0;
    if (!_holds(&hub->to_ui)) return r;
    if (!from_controller) hub->to_ui.seq = ++hub->ui_seq;
    return r + CC_HUB_TO_OTHERS;
}

int32_t cc_hub_cam_cmd(cc_hub* hub, const cc_cmd* report, bool take_seq) {
    if (!hub || !report) return ctl_illegal("cc_hub_cam_cmd: no hub or report");
    cc_hub_merge_cmd(&hub->stat, report);
    if (take_seq) hub->cam_seq = report->seq;
    hub->to_ui = *report;
    if (!_holds(&hub->to_ui)) return 0;
    hub->to_ui.seq = ++hub->ui_seq;
    return CC_HUB_TO_SELF | CC_HUB_TO_OTHERS;
}

int32_t cc_hub_send_state(cc_hub* hub) {
    if (!hub) return ctl_illegal("cc_hub_send_state: no hub");
    hub->to_ui = hub->stat;
    hub->to_ui.seq = ++hub->ui_seq;
    return CC_HUB_TO_SELF | CC_HUB_TO_OTHERS;
}
