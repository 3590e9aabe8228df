#include "peer/control/cc.hpp"

#include "foundation/tdu_err.hpp"
#include "peer/control/ctl_text.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

bool _known(float v) {
    return !std::isnan(v);
}

// Words joined by ',' inside an item (cut-anywhere output).
struct _word_list {
    ctl_out* out;
    bool first = true;
    void word(const char* w) {
        if (!first) ctl_out_raw(out, ",", 1);
        first = false;
        ctl_out_str(out, w);
    }
};

// "key=min,max" into item when both ends are known.
bool _range(ctl_item* item, const char* key, float lo, float hi) {
    if (!_known(lo) || !_known(hi)) return false;
    ctl_item_clear(item);
    ctl_item_str(item, key);
    ctl_item_str(item, "=");
    ctl_item_g(item, lo);
    ctl_item_str(item, ",");
    ctl_item_g(item, hi);
    return true;
}

// Parameters of a parenthesised mode word joined by ';'.
struct _param_list {
    ctl_out* out;
    bool first = true;
    void add(const ctl_item* item) {
        if (!first) ctl_out_raw(out, ";", 1);
        first = false;
        ctl_out_append_item(out, item);
    }
};

// Items of a command text joined by ';' (cut-anywhere output).
struct _cmd_items {
    ctl_out* out;
    ctl_item item;
    bool first = true;
    // Starts an item with its key and '='.
    ctl_item* begin(const char* key) {
        ctl_item_clear(&item);
        ctl_item_str(&item, key);
        if (*key) ctl_item_str(&item, "=");
        return &item;
    }
    void end() {
        if (!first) ctl_out_raw(out, ";", 1);
        first = false;
        ctl_out_append_item(out, &item);
    }
    void str(const char* key, const char* value) {
        ctl_item_str(begin(key), value);
        end();
    }
    void g(const char* key, float value) {
        if (!_known(value)) return;
        ctl_item_g(begin(key), value);
        end();
    }
};

void _poi_item(_cmd_items* items, const cc_poi& poi) {
    if (!_known(poi.x) || !_known(poi.y)) return;
    ctl_item* it = items->begin("poi");
    ctl_item_g(it, poi.x);
    ctl_item_str(it, ",");
    ctl_item_g(it, poi.y);
    items->end();
}

void _seq_item(_cmd_items* items, uint8_t seq) {
    ctl_item_d(items->begin("seq"), seq);
    items->end();
}

// Value of a "poi" key: two floats joined by ',' and nothing after them.
void _read_poi(cc_cmd* cmd, const tdu_sr* value) {
    ctl_parse_f32_pair(value, &cmd->poi.x, &cmd->poi.y);
}

void _read_seq(cc_cmd* cmd, const tdu_sr* value) {
    int32_t seq;
    if (ctl_parse_i32(value, 0, &seq)) cmd->seq = static_cast<uint8_t>(seq);
}

struct _code {
    const char* word;
    uint8_t code;
};

// Code of the word in the table, 0 when it is not there.
template <size_t N> uint8_t _lookup(const tdu_sr* word, const _code (&table)[N]) {
    for (const _code& c : table) {
        if (ctl_sr_is(word, c.word)) return c.code;
    }
    return 0;
}

// Word of the code in the table, "?" when it is not there.
template <size_t N> const char* _name(uint8_t code, const _code (&table)[N]) {
    for (const _code& c : table) {
        if (c.code == code) return c.word;
    }
    return "?";
}

// Reads the mode words of a second-generation capability item: the words of
// "m", some with parenthesised parameters that fill ranges.
template <typename F>
void _read_mode_words(const tdu_sr* args, const char* extra_key, float* extra, F on_word) {
    tdu_sr list = *args;
    list.cursor = list.begin;
    tdu_sr key, value;
    while (tdu_sr_next_nested_kv(&list, &key, &value)) {
        tdu_sr_trim(&key);
        if (ctl_sr_is(&key, "m")) {
            tdu_sr words = value;
            tdu_sr word, params;
            while (tdu_sr_next_item(&words, &word, &params)) {
                tdu_sr_trim(&word);
                on_word(&word, &params);
            }
        } else if (extra_key && ctl_sr_is(&key, extra_key)) {
            ctl_parse_f32(&value, extra);
        }
    }
}

// Reads "key=min,max" parameters of a mode word.
struct _range_key {
    const char* key;
    float* lo;
    float* hi;
};

template <size_t N> void _read_ranges(const tdu_sr* params, const _range_key (&keys)[N]) {
    tdu_sr list = *params;
    list.cursor = list.begin;
    tdu_sr key, value;
    while (tdu_sr_next_kv(&list, &key, &value)) {
        tdu_sr_trim(&key);
        for (const _range_key& k : keys) {
            if (ctl_sr_is(&key, k.key)) ctl_parse_f32_pair(&value, k.lo, k.hi);
        }
    }
}

const _code FOCUS_CAP_WORDS[] = {{"a", 1},    {"s", 2},    {"l", 4},    {"m", 8},
                                 {"poi", 48}, {"swl", 64}, {"lwl", 128}};
const _code EXPO_CAP_WORDS[] = {{"a", 1},  {"s", 2},     {"l", 4},    {"m", 8},
                                {"f", 16}, {"bias", 32}, {"poi", 192}};
const _code WBAL_CAP_WORDS[] = {{"a", 1}, {"s", 2}, {"l", 4}, {"tt", 8}, {"gc", 16}, {"f", 32}};
const _code TORCH_CAP_WORDS[] = {{"onoff", 1}, {"dim", 2}, {"tally", 4}};

const _code N1_EXPO_MODES[] = {{"a", 1}, {"m", 2}, {"l", 3}, {"f", 5}};
const _code N1_WBAL_MODES[] = {{"a", 1}, {"m", 2}, {"l", 3}, {"f", 6}};
const _code N1_STAB_MODES[] = {{"y", 1}, {"n", 2}};

const _code N2_FOCUS_MODES[] = {{"a", 1}, {"s", 2}, {"l", 3}, {"m", 4}};
const _code N2_FOCUS_RANGES[] = {{"n", 8}, {"swl", 16}, {"lwl", 24}};
const _code N2_EXPO_MODES[] = {{"a", 1}, {"s", 2}, {"l", 3}, {"m", 4}, {"f", 5}};
const _code N2_EXPO_BIAS[] = {{"boff", 8}, {"bon", 16}};
const _code N2_WBAL_MODES[] = {{"a", 1}, {"s", 2}, {"l", 3}, {"gc", 4}, {"tt", 5}, {"f", 6}};
const _code N2_STAB_SETTINGS[] = {{"std", 1}, {"off", 2}};
const _code N2_STAB_STATUS[] = {{"ok", 4}, {"bad", 8}};
const _code N2_TORCH_MODES[] = {{"off", 1}, {"on", 2}, {"dim", 3}, {"tally", 4}};

} // namespace

void cc_cap_reset(cc_cap* cap) {
    *cap = cc_cap{};
    for (float* f : {&cap->expo_bias_min, &cap->expo_bias_max, &cap->expo_aperture_min,
                     &cap->expo_aperture_max, &cap->expo_time_min, &cap->expo_time_max, &cap->expo_iso_min,
                     &cap->expo_iso_max, &cap->wbal_temp_min, &cap->wbal_temp_max, &cap->wbal_tint_min,
                     &cap->wbal_tint_max, &cap->extra_latency_for_stab}) {
        *f = NaN;
    }
}

void cc_cmd_reset(cc_cmd* cmd) {
    *cmd = cc_cmd{};
    for (float* f : {&cmd->poi.x, &cmd->poi.y, &cmd->focus_level, &cmd->expo_aperture, &cmd->expo_iso,
                     &cmd->expo_time, &cmd->expo_bias, &cmd->wbal_temp, &cmd->wbal_tint, &cmd->torch_level}) {
        *f = NaN;
    }
}

int32_t cc_n1_cap_encode(const cc_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("cc_n1_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _word_list words{&out};
    if (cap->focus || cap->expo || cap->wbal) words.word("f");
    if (cap->expo) words.word("e");
    if (cap->wbal) words.word("wb");
    if (cap->focus & 16) words.word("poi");
    if (cap->torch) words.word("torch");
    if (cap->general & 1) words.word("stab");
    return out.needed;
}

int32_t cc_n1_cap_decode(cc_cap* cap, const char* text, int32_t len) {
    if (ctl_bad_in(cap, len)) return ctl_illegal("cc_n1_cap_decode: no record or bad length");
    cc_cap_reset(cap);
    tdu_sr sr, word;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_token(&sr, ',', &word)) {
        tdu_sr_trim(&word);
        if (ctl_sr_is(&word, "f")) {
            cap->focus |= 1 | 2;
        } else if (ctl_sr_is(&word, "e")) {
            cap->expo |= 1 | 2 | 4 | 16;
        } else if (ctl_sr_is(&word, "wb")) {
            cap->wbal |= 1 | 2 | 4 | 32;
        } else if (ctl_sr_is(&word, "poi")) {
            cap->focus |= 16 | 32;
            cap->expo |= 64 | 128;
        } else if (ctl_sr_is(&word, "stab")) {
            cap->general |= 1;
            cap->extra_latency_for_stab = 0.2f;
        } else if (ctl_sr_is(&word, "torch")) {
            cap->torch |= 1 | 2 | 4;
        }
    }
    return 0;
}

int32_t cc_n2_cap_encode(const cc_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("cc_n2_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    bool first_item = true;
    auto open_item = [&](const char* head) {
        if (!first_item) ctl_out_raw(&out, ",", 1);
        first_item = false;
        ctl_out_str(&out, head);
    };
    ctl_item range;

    if (cap->focus) {
        open_item("f(m=");
        _word_list w{&out};
        uint8_t f = cap->focus;
        if (f & 1) w.word("a");
        if (f & 2) w.word("s");
        if (f & 4) w.word("l");
        if (f & 8) w.word("m");
        if (f & (16 | 32)) w.word("poi");
        if (f & 64) w.word("swl");
        if (f & 128) w.word("lwl");
        ctl_out_raw(&out, ")", 1);
    }
    if (cap->expo) {
        open_item("e(m=");
        _word_list w{&out};
        uint8_t e = cap->expo;
        if (e & 1) w.word("a");
        if (e & 2) w.word("s");
        if (e & 4) w.word("l");
        if (e & 8) {
            w.word("m(");
            _param_list p{&out};
            if (_range(&range, "ap", cap->expo_aperture_min, cap->expo_aperture_max)) p.add(&range);
            if (_range(&range, "iso", cap->expo_iso_min, cap->expo_iso_max)) p.add(&range);
            if (_range(&range, "time", cap->expo_time_min, cap->expo_time_max)) p.add(&range);
            ctl_out_raw(&out, ")", 1);
        }
        if (e & 16) w.word("f");
        if (e & 32) {
            w.word("bias(");
            _param_list p{&out};
            if (_range(&range, "bias", cap->expo_bias_min, cap->expo_bias_max)) p.add(&range);
            ctl_out_raw(&out, ")", 1);
        }
        if (e & (64 | 128)) w.word("poi");
        ctl_out_raw(&out, ")", 1);
    }
    if (cap->wbal) {
        open_item("wb(m=");
        _word_list w{&out};
        uint8_t b = cap->wbal;
        if (b & 1) w.word("a");
        if (b & 2) w.word("s");
        if (b & 4) w.word("l");
        if (b & 8) {
            w.word("tt(");
            _param_list p{&out};
            if (_range(&range, "temp", cap->wbal_temp_min, cap->wbal_temp_max)) p.add(&range);
            if (_range(&range, "tint", cap->wbal_tint_min, cap->wbal_tint_max)) p.add(&range);
            ctl_out_raw(&out, ")", 1);
        }
        if (b & 16) w.word("gc");
        if (b & 32) w.word("f");
        ctl_out_raw(&out, ")", 1);
    }
    if (cap->torch) {
        open_item("torch(m=");
        _word_list w{&out};
        if (cap->torch & 1) w.word("onoff");
        if (cap->torch & 2) w.word("dim");
        if (cap->torch & 4) w.word("tally");
        ctl_out_raw(&out, ")", 1);
    }
    if (cap->general & 1) {
        open_item("stab(m=off,std");
        if (_known(cap->extra_latency_for_stab)) {
            ctl_item_clear(&range);
            ctl_item_str(&range, ";lat=");
            ctl_item_g(&range, cap->extra_latency_for_stab);
            ctl_out_append_item(&out, &range);
        }
        ctl_out_raw(&out, ")", 1);
    }
    return out.needed;
}

int32_t cc_n2_cap_decode(cc_cap* cap, const char* text, int32_t len) {
    if (ctl_bad_in(cap, len)) return ctl_illegal("cc_n2_cap_decode: no record or bad length");
    cc_cap_reset(cap);
    tdu_sr sr, name, args;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_item(&sr, &name, &args)) {
        tdu_sr_trim(&name);
        if (ctl_sr_is(&name, "f")) {
            _read_mode_words(&args, nullptr, nullptr, [&](const tdu_sr* w, const tdu_sr*) {
                cap->focus |= _lookup(w, FOCUS_CAP_WORDS);
            });
        } else if (ctl_sr_is(&name, "e")) {
            _read_mode_words(&args, nullptr, nullptr, [&](const tdu_sr* w, const tdu_sr* params) {
                uint8_t code = _lookup(w, EXPO_CAP_WORDS);
                cap->expo |= code;
                if (code == 8) {
                    _read_ranges(params, {_range_key{"ap", &cap->expo_aperture_min, &cap->expo_aperture_max},
                                          _range_key{"iso", &cap->expo_iso_min, &cap->expo_iso_max},
                                          _range_key{"time", &cap->expo_time_min, &cap->expo_time_max}});
                } else if (code == 32) {
                    _read_ranges(params, {_range_key{"bias", &cap->expo_bias_min, &cap->expo_bias_max}});
                }
            });
        } else if (ctl_sr_is(&name, "wb")) {
            _read_mode_words(&args, nullptr, nullptr, [&](const tdu_sr* w, const tdu_sr* params) {
                uint8_t code = _lookup(w, WBAL_CAP_WORDS);
                cap->wbal |= code;
                if (code == 8) {
                    _read_ranges(params, {_range_key{"temp", &cap->wbal_temp_min, &cap->wbal_temp_max},
                                          _range_key{"tint", &cap->wbal_tint_min, &cap->wbal_tint_max}});
                }
            });
        } else if (ctl_sr_is(&name, "torch")) {
            _read_mode_words(&args, nullptr, nullptr, [&](const tdu_sr* w, const tdu_sr*) {
                cap->torch |= _lookup(w, TORCH_CAP_WORDS);
            });
        } else if (ctl_sr_is(&name, "stab")) {
            _read_mode_words(&args, "lat", &cap->extra_latency_for_stab, [&](const tdu_sr* w, const tdu_sr*) {
                if (ctl_sr_is(w, "std")) cap->general |= 1;
                if (ctl_sr_is(w, "std+")) cap->general |= 1 | 2;
            });
            if (!_known(cap->extra_latency_for_stab)) cap->extra_latency_for_stab = 0.2f;
        }
    }
    return 0;
}

int32_t cc_n1_cmd_encode(const cc_cmd* cmd, char* buf, int32_t size) {
    if (ctl_bad_out(cmd, buf, size)) return ctl_illegal("cc_n1_cmd_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _cmd_items items{&out};
    _poi_item(&items, cmd->poi);
    switch (cmd->torch_mode) {
    case 1:
        items.str("torch", "0");
        break;
    case 2:
        items.str("torch", "1");
        break;
    case 4:
        items.str("torch", "0.01t");
        break;
    default:
        items.g("torch", cmd->torch_level);
        break;
    }
    if (cmd->focus_mode) {
        bool swl = cmd->focus_mode & 16;
        switch (cmd->focus_mode & 7) {
        case 1:
            items.str("fm", swl ? "at" : "a");
            break;
        case 2:
            items.str("fm", swl ? "mt" : "m");
            break;
        default:
            items.str("fm", "?");
            break;
        }
    }
    if (cmd->expo_mode) items.str("em", _name(cmd->expo_mode & 7, N1_EXPO_MODES));
    if (cmd->wbal_mode) items.str("wbm", _name(cmd->wbal_mode, N1_WBAL_MODES));
    if (cmd->stab_mode & 3) items.str("stab", _name(cmd->stab_mode & 3, N1_STAB_MODES));
    if (cmd->now) items.str("", "now");
    _seq_item(&items, cmd->seq);
    return out.needed;
}

int32_t cc_n1_cmd_decode(cc_cmd* cmd, const char* text, int32_t len) {
    if (ctl_bad_in(cmd, len)) return ctl_illegal("cc_n1_cmd_decode: no record or bad length");
    cc_cmd_reset(cmd);
    tdu_sr sr, key, value;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_kv(&sr, &key, &value)) {
        tdu_sr_trim(&key);
        if (ctl_sr_is(&key, "now")) {
            cmd->now = true;
        } else if (ctl_sr_is(&key, "fm")) {
            const _code modes[] = {{"a", 9}, {"m", 10}, {"at", 17}, {"mt", 18}};
            cmd->focus_mode = _lookup(&value, modes);
        } else if (ctl_sr_is(&key, "em")) {
            cmd->expo_mode = _lookup(&value, N1_EXPO_MODES);
        } else if (ctl_sr_is(&key, "wbm")) {
            cmd->wbal_mode = _lookup(&value, N1_WBAL_MODES);
        } else if (ctl_sr_is(&key, "poi")) {
            _read_poi(cmd, &value);
        } else if (ctl_sr_is(&key, "torch")) {
            float level;
            if (ctl_parse_f32(&value, &level)) {
                cmd->torch_level = level;
                cmd->torch_mode = level == 1.0f ? 2 : level == 0.0f ? 1 : 3;
            } else if (value.end > value.begin && value.end[-1] == 't') {
                tdu_sr number = value;
                number.end--;
                if (ctl_parse_f32(&number, &level)) cmd->torch_mode = 4;
            }
        } else if (ctl_sr_is(&key, "stab")) {
            cmd->stab_mode = _lookup(&value, N1_STAB_MODES);
        } else if (ctl_sr_is(&key, "seq")) {
            _read_seq(cmd, &value);
        }
    }
    return 0;
}

int32_t cc_n2_cmd_encode(const cc_cmd* cmd, char* buf, int32_t size) {
    if (ctl_bad_out(cmd, buf, size)) return ctl_illegal("cc_n2_cmd_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _cmd_items items{&out};
    _poi_item(&items, cmd->poi);
    items.g("fl", cmd->focus_level);
    items.g("eap", cmd->expo_aperture);
    items.g("eiso", cmd->expo_iso);
    items.g("etime", cmd->expo_time);
    items.g("ebias", cmd->expo_bias);
    items.g("wbtemp", cmd->wbal_temp);
    items.g("wbtint", cmd->wbal_tint);
    items.g("torchl", cmd->torch_level);
    if (cmd->focus_mode & 7) items.str("fm1", _name(cmd->focus_mode & 7, N2_FOCUS_MODES));
    if (cmd->focus_mode & 24) items.str("fm2", _name(cmd->focus_mode & 24, N2_FOCUS_RANGES));
    if (cmd->expo_mode & 7) items.str("em1", _name(cmd->expo_mode & 7, N2_EXPO_MODES));
    if (cmd->expo_mode & 24) items.str("em2", _name(cmd->expo_mode & 24, N2_EXPO_BIAS));
    if (cmd->wbal_mode) items.str("wbm1", _name(cmd->wbal_mode, N2_WBAL_MODES));
    if (cmd->stab_mode & 3) items.str("stabm1", _name(cmd->stab_mode & 3, N2_STAB_SETTINGS));
    if (cmd->stab_mode & 12) items.str("stabm2", _name(cmd->stab_mode & 12, N2_STAB_STATUS));
    if (cmd->torch_mode) items.str("torchm1", _name(cmd->torch_mode, N2_TORCH_MODES));
    if (cmd->now) items.str("", "now");
    _seq_item(&items, cmd->seq);
    return out.needed;
}

int32_t cc_n2_cmd_decode(cc_cmd* cmd, const char* text, int32_t len) {
    if (ctl_bad_in(cmd, len)) return ctl_illegal("cc_n2_cmd_decode: no record or bad length");
    cc_cmd_reset(cmd);
    struct float_key {
        const char* key;
        float* field;
    };
    const float_key floats[] = {{"fl", &cmd->focus_level},   {"eap", &cmd->expo_aperture},
                                {"eiso", &cmd->expo_iso},    {"etime", &cmd->expo_time},
                                {"ebias", &cmd->expo_bias},  {"wbtemp", &cmd->wbal_temp},
                                {"wbtint", &cmd->wbal_tint}, {"torchl", &cmd->torch_level}};
    tdu_sr sr, key, value;
    ctl_sr_init(&sr, text, len);
    while (tdu_sr_next_kv(&sr, &key, &value)) {
        tdu_sr_trim(&key);
        if (ctl_sr_is(&key, "fm1")) {
            // Only the first letter counts.
            tdu_sr letter = value;
            if (letter.end > letter.begin) letter.end = letter.begin + 1;
            cmd->focus_mode |= _lookup(&letter, N2_FOCUS_MODES);
        } else if (ctl_sr_is(&key, "fm2")) {
            cmd->focus_mode |= _lookup(&value, N2_FOCUS_RANGES);
        } else if (ctl_sr_is(&key, "em1")) {
            cmd->expo_mode |= _lookup(&value, N2_EXPO_MODES);
        } else if (ctl_sr_is(&key, "em2")) {
            cmd->expo_mode |= _lookup(&value, N2_EXPO_BIAS);
        } else if (ctl_sr_is(&key, "wbm1")) {
            cmd->wbal_mode |= _lookup(&value, N2_WBAL_MODES);
        } else if (ctl_sr_is(&key, "stabm1")) {
            cmd->stab_mode |= _lookup(&value, N2_STAB_SETTINGS);
        } else if (ctl_sr_is(&key, "stabm2")) {
            cmd->stab_mode |= _lookup(&value, N2_STAB_STATUS);
        } else if (ctl_sr_is(&key, "torchm1")) {
            cmd->torch_mode |= _lookup(&value, N2_TORCH_MODES);
        } else if (ctl_sr_is(&key, "poi")) {
            _read_poi(cmd, &value);
        } else if (ctl_sr_is(&key, "seq")) {
            _read_seq(cmd, &value);
        } else if (ctl_sr_is(&key, "now")) {
            cmd->now = true;
        } else {
            for (const float_key& f : floats) {
                if (ctl_sr_is(&key, f.key)) ctl_parse_f32(&value, f.field);
            }
        }
    }
    return 0;
}
