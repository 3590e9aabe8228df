#include "peer/control/rec_conf.hpp"

#include "foundation/tdu_err.hpp"
#include "peer/control/ctl_text.hpp"
#include "peer/control/media_codec.hpp"

namespace {

const char* const FMT_NAMES[] = {"mov", "caf", "seg"};

void _item(ctl_out* out, const char* key, const char* value) {
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, key);
    ctl_item_str(&item, value);
    ctl_out_item(out, ';', &item);
}

void _int_item(ctl_out* out, const char* key, int32_t value) {
    if (!value) return;
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, key);
    ctl_item_d(&item, value);
    ctl_out_item(out, ';', &item);
}

// 0 is "not set"; a NaN counts as set and is written as nan.
void _float_item(ctl_out* out, const char* key, float value) {
    if (value == 0) return;
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, key);
    ctl_item_g(&item, value);
    ctl_out_item(out, ';', &item);
}

} // namespace

const char* rec_conf_fmt_name(int32_t format) {
    return format >= 1 && format <= 3 ? FMT_NAMES[format - 1] : "-";
}

int32_t rec_conf_fmt_decode(const char* text, int32_t len) {
    if (!text || len < -1) return 0;
    tdu_sr sr;
    ctl_sr_init(&sr, text, len);
    for (int32_t i = 0; i < 3; i++) {
        if (ctl_sr_is(&sr, FMT_NAMES[i])) return i + 1;
    }
    return 0;
}

int32_t rec_conf_encode(const rec_conf* conf, char* buf, int32_t size) {
    if (ctl_bad_out(conf, buf, size)) return ctl_illegal("rec_conf_encode: no record or buffer");
    TDU_ASSERT(conf->magic == REC_CONF_MAGIC);
    ctl_out out;
    ctl_out_init(&out, buf, size);
    if (conf->format) _item(&out, "fmt=", rec_conf_fmt_name(conf->format));
    if (conf->v_enc) _item(&out, "venc=", media_codec_name(conf->v_enc));
    _int_item(&out, "vbr=", conf->v_bit_rate);
    if (conf->v_bit_rate_scale_with_encoding) _item(&out, "vbrsm=", "e");
    _float_item(&out, "vfi=", conf->v_fragment_interval);
    _float_item(&out, "vgd=", conf->v_gop_duration);
    if (conf->a_enc) _item(&out, "aenc=", media_codec_name(conf->a_enc));
    _int_item(&out, "abr=", conf->a_bit_rate);
    return out.needed;
}

int32_t rec_conf_decode(rec_conf* conf, const char* text, int32_t len) {
    if (ctl_bad_in(conf, len)) return ctl_illegal("rec_conf_decode: no record or bad length");
    TDU_ASSERT(conf->magic == REC_CONF_MAGIC);
    tdu_sr sr, key, value;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_kv(&sr, &key, &value)) {
        tdu_sr_trim(&key);
        int32_t n = static_cast<int32_t>(value.end - value.begin);
        if (ctl_sr_is(&key, "fmt")) {
            conf->format = rec_conf_fmt_decode(value.begin, n);
        } else if (ctl_sr_is(&key, "venc")) {
            conf->v_enc = media_codec_from_name(value.begin, n);
        } else if (ctl_sr_is(&key, "aenc")) {
            conf->a_enc = media_codec_from_name(value.begin, n);
        } else if (ctl_sr_is(&key, "vbr")) {
            ctl_parse_i32(&value, 10, &conf->v_bit_rate);
        } else if (ctl_sr_is(&key, "abr")) {
            ctl_parse_i32(&value, 10, &conf->a_bit_rate);
        } else if (ctl_sr_is(&key, "vbrsm")) {
            conf->v_bit_rate_scale_with_encoding = ctl_sr_is(&value, "e");
        } else if (ctl_sr_is(&key, "vfi")) {
            ctl_parse_f32(&value, &conf->v_fragment_interval);
        } else if (ctl_sr_is(&key, "vgd")) {
            ctl_parse_f32(&value, &conf->v_gop_duration);
        }
    }
    return 0;
}
