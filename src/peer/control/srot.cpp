/*
 * Writes and reads the single item "ddrot=". The decoder returns the rotation itself and not a
 * status, so a bad length, an empty text and a real 0 look the same to the caller.
 */
#include "peer/control/srot.hpp"

#include "peer/control/ctl_text.hpp"

int32_t srot_state_encode(char* buf, int32_t size, int32_t rotation) {
    // The address of the parameter is never NULL, so only buf and size can fail this check.
    if (ctl_bad_out(&rotation, buf, size)) return ctl_illegal("srot_state_encode: no buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    ctl_out_kv_d(&out, ';', "ddrot=", rotation);
    return out.written;
}

int32_t srot_state_decode(const char* text, int32_t len) {
    if (len < -1) {
        ctl_illegal("srot_state_decode: bad length");
        return 0;
    }
    int32_t rotation = 0;
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "ddrot")) ctl_parse_i32(value, 10, &rotation);
    });
    return rotation;
}
