#include "peer/control/ptz.hpp"

#include "foundation/tdu_err.hpp"
#include "peer/control/ctl_text.hpp"

#include <cmath>

namespace {

void _float_item(ctl_out* out, const char* key, float v) {
    if (std::isnan(v)) return;
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, key);
    ctl_item_g(&item, v);
    ctl_out_item(out, ';', &item);
}

} // namespace

int32_t ptz_cap_encode(const ptz_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("ptz_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    if (cap->flags & PTZ_CAP_PAN_SPEED) ctl_out_word(&out, ',', "ps");
    if (cap->flags & PTZ_CAP_TILT_SPEED) ctl_out_word(&out, ',', "ts");
    if (cap->flags & PTZ_CAP_ZOOM) {
        ctl_item item;
        ctl_item_clear(&item);
        ctl_item_str(&item, "z(fmax=");
        ctl_item_g(&item, cap->fake_zoom_max);
        ctl_item_str(&item, ";rmax=");
        ctl_item_g(&item, cap->real_zoom_max);
        ctl_item_str(&item, ")");
        ctl_out_item(&out, ',', &item);
    }
    if (cap->flags & PTZ_CAP_ZOOM_RATE) ctl_out_word(&out, ',', "zr");
    return out.written;
}

int32_t ptz_cap_decode(ptz_cap* cap, const char* text, int32_t len) {
    if (ctl_bad_in(cap, len)) return ctl_illegal("ptz_cap_decode: no record or bad length");
    cap->flags = 0;
    cap->real_zoom_max = 1.0f;
    cap->fake_zoom_max = 1.0f;
    tdu_sr sr, name, args;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_item(&sr, &name, &args)) {
        tdu_sr_trim(&name);
        if (ctl_sr_is(&name, "ps")) {
            cap->flags |= PTZ_CAP_PAN_SPEED;
        } else if (ctl_sr_is(&name, "ts")) {
            cap->flags |= PTZ_CAP_TILT_SPEED;
        } else if (ctl_sr_is(&name, "zr")) {
            cap->flags |= PTZ_CAP_ZOOM_RATE;
        } else if (ctl_sr_is(&name, "z")) {
            cap->flags |= PTZ_CAP_ZOOM;
            tdu_sr key, value;
            while (tdu_sr_next_kv(&args, &key, &value)) {
                tdu_sr_trim(&key);
                if (ctl_sr_is(&key, "fmax")) ctl_parse_f32(&value, &cap->fake_zoom_max);
                if (ctl_sr_is(&key, "rmax")) ctl_parse_f32(&value, &cap->real_zoom_max);
            }
        }
    }
    return 0;
}

int32_t ptz_state_encode(const ptz_state* state, char* buf, int32_t size) {
    if (ctl_bad_out(state, buf, size)) return ctl_illegal("ptz_state_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _float_item(&out, "z=", state->z);
    _float_item(&out, "zr=", state->z_rate);
    return out.written;
}

int32_t ptz_state_decode(ptz_state* state, const char* text, int32_t len) {
    if (ctl_bad_in(state, len)) return ctl_illegal("ptz_state_decode: no record or bad length");
    tdu_sr sr, key, value;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_kv(&sr, &key, &value)) {
        tdu_sr_trim(&key);
        if (ctl_sr_is(&key, "z")) ctl_parse_f32(&value, &state->z);
        if (ctl_sr_is(&key, "zr")) ctl_parse_f32(&value, &state->z_rate);
    }
    return 0;
}
