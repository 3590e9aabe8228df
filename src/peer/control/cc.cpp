/*
 * Translates camera capability and command records to and from two generations of text. The first
 * generation is mostly spelled out in branches and maps its few words onto the richer flags of the
 * record; the second is driven by tables that encoder and decoder both walk, so a row added there
 * changes both directions. Decoders reset the record before reading, and a NaN float means "not
 * set" throughout, which is how encoders know what to leave out. Encoders build their lists
 * through _joiner and return the writer's needed count.
 */
#include "peer/control/cc.hpp"

#include "peer/control/ctl_text.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// NaN compares unequal even to itself, so the test for an unset value has to use isnan.
bool _known(float v) {
    return !std::isnan(v);
}

// Writes a separator before every piece but the first (cut-anywhere output).
struct _joiner {
    ctl_out* out;
    char separator;
    // Kept per joiner, not per output: nested lists write to the same ctl_out, yet each starts
    // without a separator of its own.
    bool first = true;
    void next() {
        if (!first) ctl_out_raw(out, &separator, 1);
        first = false;
    }
    void word(const char* w) {
        next();
        ctl_out_str(out, w);
    }
    void item(const ctl_item* item) {
        next();
        ctl_out_append_item(out, item);
    }
};

// A word and its code in a mode field.
struct _code {
    const char* word;
    uint8_t code;
};

// Code of the word in the table, 0 when it is not there.
uint8_t _lookup(const tdu_sr* word, std::span<const _code> table) {
    for (const _code& c : table) {
        if (ctl_sr_is(word, c.word)) return c.code;
    }
    // Callers store or OR this 0 as "no mode", so a table entry with code 0 could not be told from
    // an unknown word.
    return 0;
}

// Word of the code in the table, "?" when it is not there.
const char* _name(uint8_t code, std::span<const _code> table) {
    for (const _code& c : table) {
        if (c.code == code) return c.word;
    }
    // No table contains "?", so the decoders here read it as an unknown word and get code 0.
    return "?";
}

// Capability texts of the second generation: items "name(m=words)" whose
// words stand for bits of one flag set; some words carry ranges
// "key=min,max" in parentheses.
struct _cap_range {
    const char* key;
    // Pointers to members let one constant table serve both the writer, which reads through them,
    // and the reader, which fills them.
    float cc_cap::*min;
    float cc_cap::*max;
};

struct _cap_word {
    const char* word;
    uint8_t bits; // written when any is set; reading the word sets all
    // Rows that give only a word and bits leave this span empty, and the writer then adds no
    // parentheses after the word.
    std::span<const _cap_range> ranges;
};

struct _cap_item {
    const char* name;
    uint8_t cc_cap::*flags;
    std::span<const _cap_word> words;
};

const _cap_range EXPO_MANUAL_RANGES[] = {{"ap", &cc_cap::expo_aperture_min, &cc_cap::expo_aperture_max},
                                         {"iso", &cc_cap::expo_iso_min, &cc_cap::expo_iso_max},
                                         {"time", &cc_cap::expo_time_min, &cc_cap::expo_time_max}};
const _cap_range EXPO_BIAS_RANGES[] = {{"bias", &cc_cap::expo_bias_min, &cc_cap::expo_bias_max}};
const _cap_range WBAL_TT_RANGES[] = {{"temp", &cc_cap::wbal_temp_min, &cc_cap::wbal_temp_max},
                                     {"tint", &cc_cap::wbal_tint_min, &cc_cap::wbal_tint_max}};

// "poi" covers two bits, 16 and 32. Focus flags 17 (1 + 16) are written as "f(m=a,poi)" and read
// back as 49 (1 + 48).
const _cap_word FOCUS_WORDS[] = {{"a", 1},    {"s", 2},    {"l", 4},    {"m", 8},
                                 {"poi", 48}, {"swl", 64}, {"lwl", 128}};
const _cap_word EXPO_WORDS[] = {
    {"a", 1},    {"s", 2}, {"l", 4}, {"m", 8, EXPO_MANUAL_RANGES}, {"f", 16}, {"bias", 32, EXPO_BIAS_RANGES},
    {"poi", 192}};
const _cap_word WBAL_WORDS[] = {{"a", 1},   {"s", 2}, {"l", 4}, {"tt", 8, WBAL_TT_RANGES},
                                {"gc", 16}, {"f", 32}};
const _cap_word TORCH_WORDS[] = {{"onoff", 1}, {"dim", 2}, {"tally", 4}};

// The row order is the order of the items in the text. "stab" has no row because its latency
// stands beside the "m" key, not inside a word's parentheses.
const _cap_item CAP_ITEMS[] = {{"f", &cc_cap::focus, FOCUS_WORDS},
                               {"e", &cc_cap::expo, EXPO_WORDS},
                               {"wb", &cc_cap::wbal, WBAL_WORDS},
                               {"torch", &cc_cap::torch, TORCH_WORDS}};

// Stands in when a peer offers stabilisation without giving a latency, which first-generation
// texts have no way to do.
constexpr float DEFAULT_STAB_LATENCY = 0.2f;

// Writes one table row as "name(m=words)", or nothing when no flag is set. Torch flags 5 match the
// bits 1 and 4 but not 2, which gives "torch(m=onoff,tally)".
void _write_cap_item(ctl_out* out, _joiner* items, const cc_cap* cap, const _cap_item& item) {
    uint8_t flags = cap->*item.flags;
    if (!flags) return;
    items->word(item.name);
    ctl_out_str(out, "(m=");
    // A fresh joiner, so that the commas between words are counted apart from those between items.
    _joiner words{out, ','};
    for (const _cap_word& w : item.words) {
        if (!(flags & w.bits)) continue;
        words.word(w.word);
        if (w.ranges.empty()) continue;
        ctl_out_str(out, "(");
        _joiner params{out, ';'};
        for (const _cap_range& r : w.ranges) {
            float lo = cap->*r.min, hi = cap->*r.max;
            // The reader parses both limits as a pair, so a range with one limit unknown is left
            // out whole.
            if (!_known(lo) || !_known(hi)) continue;
            ctl_item range;
            ctl_item_clear(&range);
            ctl_item_str(&range, r.key);
            ctl_item_str(&range, "=");
            ctl_item_g(&range, lo);
            ctl_item_str(&range, ",");
            ctl_item_g(&range, hi);
            params.item(&range);
        }
        ctl_out_str(out, ")");
    }
    ctl_out_str(out, ")");
}

// Calls f(word, params) for each word of the "m" key of a capability item.
template <typename F> void _each_mode_word(const tdu_sr* args, F f) {
    ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "m")) ctl_each_item(value, f);
    });
}

// Reverses _write_cap_item with the same row. "wb(m=a,tt(temp=2500,8000))" sets wbal to 1 | 8 = 9
// and the temperature limits to 2500 and 8000; an unknown word changes nothing.
void _read_cap_item(cc_cap* cap, const _cap_item& item, const tdu_sr* args) {
    _each_mode_word(args, [&](const tdu_sr* word, const tdu_sr* params) {
        for (const _cap_word& w : item.words) {
            if (!ctl_sr_is(word, w.word)) continue;
            cap->*item.flags |= w.bits;
            ctl_each_kv(params, false, [&](const tdu_sr* key, const tdu_sr* value) {
                for (const _cap_range& r : w.ranges) {
                    if (ctl_sr_is(key, r.key)) ctl_parse_f32_pair(value, &(cap->*r.min), &(cap->*r.max));
                }
            });
        }
    });
}

// Command texts: items joined by ';' (cut-anywhere output).
struct _cmd_items {
    _joiner joiner;
    // One scratch item reused for every entry: each begin() must be finished by end() before the
    // next begin() clears it.
    ctl_item item;
    // Starts an item with its key and '=' (no '=' for an empty key).
    ctl_item* begin(const char* key) {
        ctl_item_clear(&item);
        ctl_item_str(&item, key);
        if (*key) ctl_item_str(&item, "=");
        return &item;
    }
    void end() { joiner.item(&item); }
    void str(const char* key, const char* value) {
        ctl_item_str(begin(key), value);
        end();
    }
    void g(const char* key, float value) {
        // Leaving the key out is enough to say "not set", because the decoder's reset has already
        // put NaN there.
        if (!_known(value)) return;
        ctl_item_g(begin(key), value);
        end();
    }
};

// A point needs both coordinates; with either one unknown no "poi" is written.
void _write_poi(_cmd_items* items, const cc_poi& poi) {
    if (!_known(poi.x) || !_known(poi.y)) return;
    ctl_item* it = items->begin("poi");
    ctl_item_g(it, poi.x);
    ctl_item_str(it, ",");
    ctl_item_g(it, poi.y);
    items->end();
}

// "now" is a bare word without '='. The sequence number is written even when it is 0.
void _write_now_and_seq(_cmd_items* items, const cc_cmd* cmd) {
    if (cmd->now) items->str("", "now");
    ctl_item_d(items->begin("seq"), cmd->seq);
    items->end();
}

// Keys that both generations read alike; false for any other key.
bool _read_common(cc_cmd* cmd, const tdu_sr* key, const tdu_sr* value) {
    if (ctl_sr_is(key, "poi")) {
        ctl_parse_f32_pair(value, &cmd->poi.x, &cmd->poi.y);
    } else if (ctl_sr_is(key, "seq")) {
        int32_t seq;
        // Keeps the low eight bits, so 256 becomes 0 and -1 becomes 255.
        if (ctl_parse_i32(value, 0, &seq)) cmd->seq = static_cast<uint8_t>(seq);
    } else if (ctl_sr_is(key, "now")) {
        // The presence of the key is what counts; its value is not looked at.
        cmd->now = true;
    } else {
        return false;
    }
    // True also when the value did not parse: the key was recognised, so the caller need not try
    // its own keys.
    return true;
}

// Used for reading only; cc_n1_cmd_encode picks its words in a switch. The codes 17 and 18 carry
// bit 16, which that encoder tests to choose "at" and "mt" over "a" and "m".
const _code N1_FOCUS_MODES[] = {{"a", 9}, {"m", 10}, {"at", 17}, {"mt", 18}};
const _code N1_EXPO_MODES[] = {{"a", 1}, {"m", 2}, {"l", 3}, {"f", 5}};
// Codes share the record field with the second generation but not its words: "wbm=m" stores 2,
// which the second generation writes as "wbm1=s". Its "gc", code 4, has no entry here and goes out
// as "wbm=?".
const _code N1_WBAL_MODES[] = {{"a", 1}, {"m", 2}, {"l", 3}, {"f", 6}};
const _code N1_STAB_MODES[] = {{"y", 1}, {"n", 2}};

// Second-generation command texts: float keys, and mode keys each of which
// carries some bits of one mode field.
struct _float_key {
    const char* key;
    float cc_cmd::*field;
};

const _float_key N2_FLOATS[] = {{"fl", &cc_cmd::focus_level},   {"eap", &cc_cmd::expo_aperture},
                                {"eiso", &cc_cmd::expo_iso},    {"etime", &cc_cmd::expo_time},
                                {"ebias", &cc_cmd::expo_bias},  {"wbtemp", &cc_cmd::wbal_temp},
                                {"wbtint", &cc_cmd::wbal_tint}, {"torchl", &cc_cmd::torch_level}};

const _code N2_FOCUS_MODES[] = {
    {"a", CC_FOCUS_AUTO}, {"s", CC_FOCUS_SINGLE}, {"l", CC_FOCUS_LOCKED}, {"m", CC_FOCUS_MANUAL}};
const _code N2_FOCUS_RANGES[] = {
    {"n", CC_FOCUS_RANGE_NONE}, {"swl", CC_FOCUS_RANGE_SWL}, {"lwl", CC_FOCUS_RANGE_LWL}};
const _code N2_EXPO_MODES[] = {{"a", 1}, {"s", 2}, {"l", 3}, {"m", 4}, {"f", 5}};
// These bits lie above the mode codes 1 to 5, so "em1=a" and "em2=bon" combine to 1 | 16 = 17
// without clashing.
const _code N2_EXPO_BIAS[] = {{"boff", 8}, {"bon", 16}};
const _code N2_WBAL_MODES[] = {{"a", 1}, {"s", 2}, {"l", 3}, {"gc", 4}, {"tt", 5}, {"f", 6}};
const _code N2_STAB_SETTINGS[] = {{"std", 1}, {"off", 2}};
const _code N2_STAB_STATUS[] = {{"ok", 4}, {"bad", 8}};
const _code N2_TORCH_MODES[] = {
    {"off", CC_TORCH_OFF}, {"on", CC_TORCH_ON}, {"dim", CC_TORCH_DIM}, {"tally", CC_TORCH_TALLY}};

struct _mode_key {
    const char* key;
    uint8_t cc_cmd::*field;
    // The part of the field this key owns. Rows sharing a field need masks that do not overlap, or
    // a key would pick up the other's bits and find no word for them.
    uint8_t mask;
    std::span<const _code> codes;
};

const _mode_key N2_MODES[] = {
    {"fm1", &cc_cmd::focus_mode, CC_MODE_MASK, N2_FOCUS_MODES},
    {"fm2", &cc_cmd::focus_mode, CC_RANGE_MASK, N2_FOCUS_RANGES},
    {"em1", &cc_cmd::expo_mode, CC_MODE_MASK, N2_EXPO_MODES},
    {"em2", &cc_cmd::expo_mode, CC_RANGE_MASK, N2_EXPO_BIAS},
    {"wbm1", &cc_cmd::wbal_mode, 0xFF, N2_WBAL_MODES},
    {"stabm1", &cc_cmd::stab_mode, 0x03, N2_STAB_SETTINGS},
    {"stabm2", &cc_cmd::stab_mode, 0x0C, N2_STAB_STATUS},
    {"torchm1", &cc_cmd::torch_mode, 0xFF, N2_TORCH_MODES},
};

} // namespace

void cc_cap_reset(cc_cap* cap) {
    *cap = cc_cap{};
    // Zero is a valid value for these fields, so they need NaN after the clearing above. A float
    // added to cc_cap belongs in this list too, or an encoder would take its 0 as known.
    for (float* f : {&cap->expo_bias_min, &cap->expo_bias_max, &cap->expo_aperture_min,
                     &cap->expo_aperture_max, &cap->expo_time_min, &cap->expo_time_max, &cap->expo_iso_min,
                     &cap->expo_iso_max, &cap->wbal_temp_min, &cap->wbal_temp_max, &cap->wbal_tint_min,
                     &cap->wbal_tint_max, &cap->extra_latency_for_stab}) {
        *f = NaN;
    }
}

void cc_cmd_reset(cc_cmd* cmd) {
    *cmd = cc_cmd{};
    // The same rule as in cc_cap_reset: a float missing from this list would start at 0 and be
    // sent as if it had been set.
    for (float* f : {&cmd->poi.x, &cmd->poi.y, &cmd->focus_level, &cmd->expo_aperture, &cmd->expo_iso,
                     &cmd->expo_time, &cmd->expo_bias, &cmd->wbal_temp, &cmd->wbal_tint, &cmd->torch_level}) {
        *f = NaN;
    }
}

// The text keeps less than the record holds. Exposure flags 1 alone give "f,e", which
// cc_n1_cap_decode reads back as focus 3 and exposure 23.
int32_t cc_n1_cap_encode(const cc_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("cc_n1_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _joiner words{&out, ','};
    // "f" stands for any of focus, exposure and white balance.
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
    ctl_each_token(text, len, [&](const tdu_sr* word) {
        if (ctl_sr_is(word, "f")) {
            cap->focus |= 1 | 2;
        } else if (ctl_sr_is(word, "e")) {
            // In the words of EXPO_WORDS these are a, s, l and f. Manual and bias stay off, since
            // this text carries no ranges for them.
            cap->expo |= 1 | 2 | 4 | 16;
        } else if (ctl_sr_is(word, "wb")) {
            cap->wbal |= 1 | 2 | 4 | 32;
        } else if (ctl_sr_is(word, "poi")) {
            // Sets both bits of "poi" for focus and for exposure, the same sets that FOCUS_WORDS
            // and EXPO_WORDS use (48 and 192).
            cap->focus |= 16 | 32;
            cap->expo |= 64 | 128;
        } else if (ctl_sr_is(word, "stab")) {
            cap->general |= 1;
            cap->extra_latency_for_stab = DEFAULT_STAB_LATENCY;
        } else if (ctl_sr_is(word, "torch")) {
            cap->torch |= 1 | 2 | 4;
        }
    });
    return 0;
}

int32_t cc_n2_cap_encode(const cc_cap* cap, char* buf, int32_t size) {
    if (ctl_bad_out(cap, buf, size)) return ctl_illegal("cc_n2_cap_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _joiner items{&out, ','};
    for (const _cap_item& item : CAP_ITEMS)
        _write_cap_item(&out, &items, cap, item);
    // Written by hand after the table items; with a latency of 0.2 the item reads
    // "stab(m=off,std;lat=0.2)".
    if (cap->general & 1) {
        items.word("stab(m=off,std");
        if (_known(cap->extra_latency_for_stab)) {
            ctl_item lat;
            ctl_item_clear(&lat);
            ctl_item_str(&lat, ";lat=");
            ctl_item_g(&lat, cap->extra_latency_for_stab);
            ctl_out_append_item(&out, &lat);
        }
        ctl_out_str(&out, ")");
    }
    return out.needed;
}

int32_t cc_n2_cap_decode(cc_cap* cap, const char* text, int32_t len) {
    if (ctl_bad_in(cap, len)) return ctl_illegal("cc_n2_cap_decode: no record or bad length");
    cc_cap_reset(cap);
    ctl_each_item(text, len, [&](const tdu_sr* name, const tdu_sr* args) {
        for (const _cap_item& item : CAP_ITEMS) {
            if (ctl_sr_is(name, item.name)) _read_cap_item(cap, item, args);
        }
        // The rest handles "stab" only, reading its arguments twice: once for the latency and once
        // for the mode words. The word "off" sets no flag.
        if (!ctl_sr_is(name, "stab")) return;
        ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
            if (ctl_sr_is(key, "lat")) ctl_parse_f32(value, &cap->extra_latency_for_stab);
        });
        _each_mode_word(args, [&](const tdu_sr* word, const tdu_sr*) {
            if (ctl_sr_is(word, "std")) cap->general |= 1;
            if (ctl_sr_is(word, "std+")) cap->general |= 1 | 2;
        });
        // Has to follow the "lat" pass so that a given latency wins. It sits inside the item
        // handler, so a text without "stab" keeps NaN.
        if (!_known(cap->extra_latency_for_stab)) cap->extra_latency_for_stab = DEFAULT_STAB_LATENCY;
    });
    return 0;
}

int32_t cc_n1_cmd_encode(const cc_cmd* cmd, char* buf, int32_t size) {
    if (ctl_bad_out(cmd, buf, size)) return ctl_illegal("cc_n1_cmd_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _cmd_items items{{&out, ';'}};
    _write_poi(&items, cmd->poi);
    switch (cmd->torch_mode) {
    case CC_TORCH_OFF:
        items.str("torch", "0");
        break;
    case CC_TORCH_ON:
        items.str("torch", "1");
        break;
    case CC_TORCH_TALLY:
        items.str("torch", "0.01t");
        break;
    default:
        // Dimmed and unset modes both end here: a known level is written as a number, and an
        // unknown one writes nothing.
        items.g("torch", cmd->torch_level);
        break;
    }
    if (cmd->focus_mode) {
        bool near = cmd->focus_mode & 16; // bit 4: "swl" or "lwl"
        switch (cmd->focus_mode & CC_MODE_MASK) {
        case CC_FOCUS_AUTO:
            items.str("fm", near ? "at" : "a");
            break;
        case CC_FOCUS_SINGLE:
            items.str("fm", near ? "mt" : "m");
            break;
        // Other focus modes have no word in this generation, and the decoder turns "?" into mode
        // 0.
        default:
            items.str("fm", "?");
            break;
        }
    }
    // The mask drops the bias bits, which this generation cannot express: 17 & 7 = 1 is written as
    // "em=a".
    if (cmd->expo_mode) items.str("em", _name(cmd->expo_mode & 7, N1_EXPO_MODES));
    if (cmd->wbal_mode) items.str("wbm", _name(cmd->wbal_mode, N1_WBAL_MODES));
    // Only the setting bits are tested, so a record holding just a status bit, such as 4, writes
    // no "stab".
    if (cmd->stab_mode & 3) items.str("stab", _name(cmd->stab_mode & 3, N1_STAB_MODES));
    _write_now_and_seq(&items, cmd);
    return out.needed;
}

int32_t cc_n1_cmd_decode(cc_cmd* cmd, const char* text, int32_t len) {
    if (ctl_bad_in(cmd, len)) return ctl_illegal("cc_n1_cmd_decode: no record or bad length");
    cc_cmd_reset(cmd);
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        if (_read_common(cmd, key, value)) return;
        if (ctl_sr_is(key, "fm")) {
            // Modes are assigned here, not ORed, so a repeated key replaces the earlier one and an
            // unknown word clears the mode.
            cmd->focus_mode = _lookup(value, N1_FOCUS_MODES);
        } else if (ctl_sr_is(key, "em")) {
            cmd->expo_mode = _lookup(value, N1_EXPO_MODES);
        } else if (ctl_sr_is(key, "wbm")) {
            cmd->wbal_mode = _lookup(value, N1_WBAL_MODES);
        } else if (ctl_sr_is(key, "stab")) {
            cmd->stab_mode = _lookup(value, N1_STAB_MODES);
        } else if (ctl_sr_is(key, "torch")) {
            // A level (1 on, 0 off, else dim), or a number and "t": tally.
            float level;
            // A copy, because the tally branch shortens it by the trailing 't' and the value
            // itself must stay as it is.
            tdu_sr number = *value;
            if (ctl_parse_f32(value, &level)) {
                cmd->torch_level = level;
                // The comparisons are exact: 1 is on, 0 is off, and 0.99 counts as dimmed.
                cmd->torch_mode = level == 1.0f ? CC_TORCH_ON : level == 0.0f ? CC_TORCH_OFF : CC_TORCH_DIM;
            } else if (number.end > number.begin && *--number.end == 't' && ctl_parse_f32(&number, &level)) {
                // The number before the 't' only has to parse; it is not stored, and torch_level
                // stays as it was.
                cmd->torch_mode = CC_TORCH_TALLY;
            }
        }
    });
    return 0;
}

int32_t cc_n2_cmd_encode(const cc_cmd* cmd, char* buf, int32_t size) {
    if (ctl_bad_out(cmd, buf, size)) return ctl_illegal("cc_n2_cmd_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _cmd_items items{{&out, ';'}};
    _write_poi(&items, cmd->poi);
    for (const _float_key& f : N2_FLOATS)
        items.g(f.key, cmd->*f.field);
    for (const _mode_key& m : N2_MODES) {
        // Each row sees only its own bits. A stab_mode of 5 gives 5 & 0x03 = 1, "stabm1=std", and
        // 5 & 0x0C = 4, "stabm2=ok".
        uint8_t bits = cmd->*m.field & m.mask;
        if (bits) items.str(m.key, _name(bits, m.codes));
    }
    _write_now_and_seq(&items, cmd);
    return out.needed;
}

int32_t cc_n2_cmd_decode(cc_cmd* cmd, const char* text, int32_t len) {
    if (ctl_bad_in(cmd, len)) return ctl_illegal("cc_n2_cmd_decode: no record or bad length");
    // The mode fields must start at 0, since the loop below only ORs bits into them.
    cc_cmd_reset(cmd);
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        if (_read_common(cmd, key, value)) return;
        for (const _float_key& f : N2_FLOATS) {
            if (ctl_sr_is(key, f.key)) ctl_parse_f32(value, &(cmd->*f.field));
        }
        // Mode keys add their code, so that the two keys of one field combine.
        for (const _mode_key& m : N2_MODES) {
            if (!ctl_sr_is(key, m.key)) continue;
            // Copied so that cutting the word to one letter does not touch the caller's value.
            // "fm1=auto" is thus looked up as "a".
            tdu_sr word = *value;
            // The focus mode is known by its first letter.
            if (m.codes.data() == N2_FOCUS_MODES && word.end > word.begin) word.end = word.begin + 1;
            // Relies on each key coming once: "wbm1=a" followed by "wbm1=s" would give 1 | 2 = 3,
            // the code of "l". An unknown word ORs 0 and changes nothing.
            cmd->*m.field |= _lookup(&word, m.codes);
        }
    });
    return 0;
}
