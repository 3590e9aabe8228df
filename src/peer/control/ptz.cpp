/*
 * Writes and reads the pan-tilt-zoom texts: capabilities as a ',' list of words, state as a ';'
 * list of key=value pairs. The encoders check their arguments, then add items through one ctl_out.
 * The decoders pass each name or key to a lambda that fills the record, skipping names they don't
 * know. Decoding a capability starts from defaults, while decoding a state updates the record it
 * is given.
 */
#include "peer/control/ptz.hpp"

#include "peer/control/ctl_text.hpp"

#include <cmath>

int32_t ptz_cap_encode(const ptz_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("ptz_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    if (cap->flags & PTZ_CAP_PAN_SPEED) ctl_out_word(&out, ',', "ps");
    if (cap->flags & PTZ_CAP_TILT_SPEED) ctl_out_word(&out, ',', "ts");
    if (cap->flags & PTZ_CAP_ZOOM) {
        // Composed as one item so that a short buffer never ends inside the parentheses. Maxima of
        // 4 and 2.5 give "z(fmax=4;rmax=2.5)".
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
    // These defaults remain for whatever the text omits: "z(fmax=4)" sets the zoom flag and
    // fake_zoom_max 4, and real_zoom_max stays 1.
    cap->flags = 0;
    cap->real_zoom_max = 1.0f;
    cap->fake_zoom_max = 1.0f;
    ctl_each_item(text, len, [&](const tdu_sr* name, const tdu_sr* args) {
        if (ctl_sr_is(name, "ps")) {
            cap->flags |= PTZ_CAP_PAN_SPEED;
        } else if (ctl_sr_is(name, "ts")) {
            cap->flags |= PTZ_CAP_TILT_SPEED;
        } else if (ctl_sr_is(name, "zr")) {
            cap->flags |= PTZ_CAP_ZOOM_RATE;
        } else if (ctl_sr_is(name, "z")) {
            cap->flags |= PTZ_CAP_ZOOM;
            ctl_each_kv(args, false, [&](const tdu_sr* key, const tdu_sr* value) {
                if (ctl_sr_is(key, "fmax")) ctl_parse_f32(value, &cap->fake_zoom_max);
                if (ctl_sr_is(key, "rmax")) ctl_parse_f32(value, &cap->real_zoom_max);
            });
        }
    });
    return 0;
}

int32_t ptz_state_encode(const ptz_state* state, char* buf, int32_t size) {
    if (ctl_bad_out(state, buf, size)) return ctl_illegal("ptz_state_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    // An unknown value is left out, so the decoding side keeps the one it has.
    if (!std::isnan(state->z)) ctl_out_kv_g(&out, ';', "z=", state->z);
    if (!std::isnan(state->z_rate)) ctl_out_kv_g(&out, ';', "zr=", state->z_rate);
    return out.written;
}

int32_t ptz_state_decode(ptz_state* state, const char* text, int32_t len) {
    if (ctl_bad_in(state, len)) return ctl_illegal("ptz_state_decode: no record or bad length");
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        // A value that does not parse completely, such as "2x", also leaves the field unchanged.
        if (ctl_sr_is(key, "z")) ctl_parse_f32(value, &state->z);
        if (ctl_sr_is(key, "zr")) ctl_parse_f32(value, &state->z_rate);
    });
    return 0;
}
