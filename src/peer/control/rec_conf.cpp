/*
 * Converts a recording configuration to and from a text of key=value items joined by ';'. The
 * encoder appends the fields that are set, in a fixed order, to one bounded output; the decoder
 * walks the pairs and writes known keys straight into the caller's record, so decoding is an
 * update and not a reset. Both assert the record's magic once the arguments pass, so it has to be
 * set before either call.
 */
#include "peer/control/rec_conf.hpp"

#include "foundation/tdu_err.hpp"
#include "peer/control/ctl_text.hpp"
#include "peer/control/media_codec.hpp"

namespace {

// The place in this table is the code minus one: "mov" at index 0 is code 1. Reordering it changes
// what the texts mean, and both calls below pass its length as 3.
const char* const FMT_NAMES[] = {"mov", "caf", "seg"};

} // namespace

const char* rec_conf_fmt_name(int32_t format) {
    return ctl_code_name(format, FMT_NAMES, 3);
}

int32_t rec_conf_fmt_decode(const char* text, int32_t len) {
    return ctl_code_from_text(text, len, FMT_NAMES, 3);
}

int32_t rec_conf_encode(const rec_conf* conf, char* buf, int32_t size) {
    if (ctl_bad_out(conf, buf, size)) return ctl_illegal("rec_conf_encode: no record or buffer");
    TDU_ASSERT(conf->magic == REC_CONF_MAGIC);
    ctl_out out;
    ctl_out_init(&out, buf, size);
    // A nonzero format outside 1 to 3 still produces an item, "fmt=-", which decodes back to 0.
    if (conf->format) ctl_out_kv_str(&out, ';', "fmt=", rec_conf_fmt_name(conf->format));
    if (conf->v_enc) ctl_out_kv_str(&out, ';', "venc=", media_codec_name(conf->v_enc));
    if (conf->v_bit_rate) ctl_out_kv_d(&out, ';', "vbr=", conf->v_bit_rate);
    if (conf->v_bit_rate_scale_with_encoding) ctl_out_word(&out, ';', "vbrsm=e");
    // 0 is "not set"; a NaN counts as set and is written as nan.
    if (conf->v_fragment_interval != 0) ctl_out_kv_g(&out, ';', "vfi=", conf->v_fragment_interval);
    if (conf->v_gop_duration != 0) ctl_out_kv_g(&out, ';', "vgd=", conf->v_gop_duration);
    if (conf->a_enc) ctl_out_kv_str(&out, ';', "aenc=", media_codec_name(conf->a_enc));
    if (conf->a_bit_rate) ctl_out_kv_d(&out, ';', "abr=", conf->a_bit_rate);
    return out.needed;
}

int32_t rec_conf_decode(rec_conf* conf, const char* text, int32_t len) {
    if (ctl_bad_in(conf, len)) return ctl_illegal("rec_conf_decode: no record or bad length");
    TDU_ASSERT(conf->magic == REC_CONF_MAGIC);
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        // The value is a range inside the text without its own terminator, so its length goes
        // along with it.
        int32_t n = static_cast<int32_t>(value->end - value->begin);
        if (ctl_sr_is(key, "fmt")) {
            conf->format = rec_conf_fmt_decode(value->begin, n);
        } else if (ctl_sr_is(key, "venc")) {
            conf->v_enc = media_codec_from_name(value->begin, n);
        } else if (ctl_sr_is(key, "aenc")) {
            conf->a_enc = media_codec_from_name(value->begin, n);
        } else if (ctl_sr_is(key, "vbr")) {
            ctl_parse_i32(value, 10, &conf->v_bit_rate);
        } else if (ctl_sr_is(key, "abr")) {
            ctl_parse_i32(value, 10, &conf->a_bit_rate);
        } else if (ctl_sr_is(key, "vbrsm")) {
            // Any value other than "e" clears the flag.
            conf->v_bit_rate_scale_with_encoding = ctl_sr_is(value, "e");
        } else if (ctl_sr_is(key, "vfi")) {
            ctl_parse_f32(value, &conf->v_fragment_interval);
        } else if (ctl_sr_is(key, "vgd")) {
            ctl_parse_f32(value, &conf->v_gop_duration);
        }
    });
    return 0;
}
