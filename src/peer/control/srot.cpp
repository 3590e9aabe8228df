#include "peer/control/srot.hpp"

#include "peer/control/ctl_text.hpp"

int32_t srot_state_encode(char* buf, int32_t size, int32_t rotation) {
    if (ctl_bad_out(&rotation, buf, size)) return ctl_illegal("srot_state_encode: no buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, "ddrot=");
    ctl_item_d(&item, rotation);
    ctl_out_item(&out, ';', &item);
    return out.written;
}

int32_t srot_state_decode(const char* text, int32_t len) {
    if (len < -1) {
        ctl_illegal("srot_state_decode: bad length");
        return 0;
    }
    int32_t rotation = 0;
    tdu_sr sr, key, value;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_kv(&sr, &key, &value)) {
        tdu_sr_trim(&key);
        if (ctl_sr_is(&key, "ddrot")) ctl_parse_i32(&value, 10, &rotation);
    }
    return rotation;
}
