/*
 * Turns audio gain commands and channel lists into short texts and back, and settles gain changes
 * between the controller, the local side and the audio source. The hub calls leave their outgoing
 * records in the hub and return flags naming who gets them, so the owner has to deliver before the
 * next call overwrites them. A sequence number ties a controller command to the state it was based
 * on: a command with another number is not applied, and the current state may go back instead.
 */
#include "peer/control/ac.hpp"

#include "peer/control/ctl_text.hpp"

#include <cmath>
#include <limits>

namespace {} // namespace

int32_t ac_cmd_decode(ac_cmd* cmd, const char* text, int32_t len) {
    if (ctl_bad_in(cmd, len)) return ctl_illegal("ac_cmd_decode: no record or bad length");
    cmd->igain = std::numeric_limits<float>::quiet_NaN();
    cmd->seq = 0;
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        int32_t seq;
        if (ctl_sr_is(key, "igain")) {
            ctl_parse_f32(value, &cmd->igain);
        } else if (ctl_sr_is(key, "seq") && ctl_parse_i32(value, 0, &seq)) {
            // Keeps the low eight bits, so 200 is stored as -56.
            cmd->seq = static_cast<int8_t>(seq);
        }
    });
    return 0;
}

int32_t ac_cmd_encode(const ac_cmd* cmd, char* buf, int32_t size) {
    if (ctl_bad_out(cmd, buf, size)) return ctl_illegal("ac_cmd_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    if (!std::isnan(cmd->igain)) ctl_out_kv_g(&out, ';', "igain=", cmd->igain);
    ctl_out_kv_d(&out, ';', "seq=", cmd->seq);
    return out.written;
}

int32_t ac_cap_decode(ac_cap* cap, const char* text, int32_t len) {
    if (ctl_bad_in(cap, len)) return ctl_illegal("ac_cap_decode: no record or bad length");
    *cap = ac_cap{};
    // A "g" before the first "ch" gives every channel gain control.
    uint8_t first_flags = 0;
    tdu_sr sr, word;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_token(&sr, ',', &word)) {
        tdu_sr_trim(&word);
        if (ctl_sr_is(&word, "ch")) {
            // Stopping here, rather than skipping the word, keeps a "g" after a fourth "ch" from
            // landing on the third channel.
            if (cap->channel_count == AC_CAP_MAX_CHANNELS) break;
            cap->channel_flags[cap->channel_count++] = first_flags;
        } else if (ctl_sr_is(&word, "g")) {
            if (cap->channel_count) {
                cap->channel_flags[cap->channel_count - 1] |= 1;
            } else {
                first_flags = 1;
            }
        }
    }
    return 0;
}

int32_t ac_cap_encode(const ac_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("ac_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    // The count is a byte the caller filled in; the clamp keeps the loop inside channel_flags.
    int32_t count = cap->channel_count < AC_CAP_MAX_CHANNELS ? cap->channel_count : AC_CAP_MAX_CHANNELS;
    for (int32_t i = 0; i < count; i++) {
        ctl_out_word(&out, ',', "ch");
        if (cap->channel_flags[i] & 1) ctl_out_word(&out, ',', "g");
    }
    return out.written;
}

void ac_hub_init(ac_hub* hub) {
    if (!hub) {
        ctl_illegal("ac_hub_init: no hub");
        return;
    }
    *hub = ac_hub{};
}

int32_t ac_hub_cmd(ac_hub* hub, const ac_cmd* cmd, bool from_controller) {
    if (!hub || !cmd) return ctl_illegal("ac_hub_cmd: no hub or command");
    bool has_gain = !std::isnan(cmd->igain);
    // With ui_seq 5, a controller command numbered 4 leaves stat alone. If it carries a gain and
    // stat's gain is known, the controller gets stat's gain under number 6.
    if (from_controller && cmd->seq != hub->ui_seq) {
        hub->to_ui.igain = std::numeric_limits<float>::quiet_NaN();
        hub->to_ui.seq = 0;
        if (!has_gain || std::isnan(hub->stat.igain)) return 0;
        hub->to_ui.igain = hub->stat.igain;
        hub->to_ui.seq = ++hub->ui_seq;
        return AC_HUB_TO_CTL;
    }
    if (has_gain) hub->stat.igain = cmd->igain;
    hub->to_src = *cmd;
    hub->to_src.seq = hub->src_seq;
    hub->to_ui = *cmd;
    if (!has_gain) return 0;
    if (from_controller) return AC_HUB_TO_SRC | AC_HUB_TO_UI;
    // The new number makes controller commands based on the previous state stale. An accepted
    // controller command keeps the number, so the controller can send several in a row.
    hub->to_ui.seq = ++hub->ui_seq;
    return AC_HUB_TO_SRC | AC_HUB_TO_CTL;
}

int32_t ac_hub_src_cmd(ac_hub* hub, const ac_cmd* report, bool take_seq) {
    if (!hub || !report) return ctl_illegal("ac_hub_src_cmd: no hub or report");
    if (!std::isnan(report->igain)) hub->stat.igain = report->igain;
    // Taken even when the report has no gain and nothing is delivered.
    if (take_seq) hub->src_seq = report->seq;
    hub->to_ui = *report;
    if (std::isnan(report->igain)) return 0;
    hub->to_ui.seq = ++hub->ui_seq;
    return AC_HUB_TO_UI | AC_HUB_TO_CTL;
}

int32_t ac_hub_send_state(ac_hub* hub, bool to_controller) {
    if (!hub) return ctl_illegal("ac_hub_send_state: no hub");
    hub->to_ui = hub->stat;
    if (!to_controller) return AC_HUB_TO_UI;
    hub->to_ui.seq = ++hub->ui_seq;
    return AC_HUB_TO_CTL;
}

void ac_copy_valid(float* dst, float src) {
    if (!dst) {
        ctl_illegal("ac_copy_valid: no destination");
        return;
    }
    if (!std::isnan(src)) *dst = src;
}
