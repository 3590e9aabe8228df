/*
 * Converts storage and battery states to and from short key=value texts, using sentinels for what
 * is not known: -1 for a size, NaN for the level, 0 for the state. Encoders skip a field that
 * holds its sentinel, and decoders put the sentinels in before reading, so a missing key comes out
 * as not known. Sizes carry a unit that is looked up in one table of binary multiples.
 */
#include "peer/control/rmon.hpp"

#include "peer/control/ctl_text.hpp"

#include <cmath>
#include <limits>

namespace {

constexpr int64_t MIB = 1048576;

// Writes one size item, choosing the unit by magnitude: 1048575 is written in full as "1048575B",
// while 1572864 is divided by 1048576 and becomes the number 1.5 with "MiB".
void _size_item(ctl_out* out, const char* key, int64_t count) {
    if (count == -1) return;
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, key);
    if (count >= MIB) {
        ctl_item_g(&item, static_cast<double>(count) / MIB, 4);
        ctl_item_str(&item, "MiB");
    } else {
        ctl_item_d(&item, count);
        ctl_item_str(&item, "B");
    }
    ctl_out_item(out, ';', &item);
}

// A decimal number directly followed by a unit; the count is the number
// times the unit, rounded. A count that int64 cannot hold is not stored.
void _read_size(const tdu_sr* value, int64_t* count) {
    // Parsing moves the cursor, so it works on a copy; afterwards the cursor marks where the unit
    // begins.
    tdu_sr sr = *value;
    sr.cursor = sr.begin;
    double number = tdu_sr_parse_f64(&sr);
    // No number was read, or nothing follows it. A plain "1024" without a unit therefore leaves
    // the count as it was.
    if (sr.cursor == sr.begin || sr.cursor >= sr.end) return;
    int64_t unit = rmon_size_unit(sr.cursor, static_cast<int32_t>(sr.end - sr.cursor));
    if (!unit) return;
    // For "1.5MiB" this is 1.5 * 1048576 = 1572864. The range test that follows is written negated
    // so that a NaN fails it too.
    double bytes = std::round(number * static_cast<double>(unit));
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!(bytes >= -9223372036854775808.0 && bytes < 9223372036854775808.0)) return;
    *count = static_cast<int64_t>(bytes);
}

} // namespace

int32_t rmon_storage_state_encode(const rmon_storage_state* state, char* buf, int32_t size) {
    if (ctl_bad_out(state, buf, size)) return ctl_illegal("rmon_storage_state_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    _size_item(&out, "free=", state->free_size);
    _size_item(&out, "used=", state->used_size);
    return out.written;
}

int32_t rmon_storage_state_decode(rmon_storage_state* state, const char* text, int32_t len) {
    if (ctl_bad_in(state, len)) return ctl_illegal("rmon_storage_state_decode: no record or bad length");
    state->free_size = -1;
    state->used_size = -1;
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "free")) _read_size(value, &state->free_size);
        if (ctl_sr_is(key, "used")) _read_size(value, &state->used_size);
    });
    return 0;
}

int64_t rmon_size_unit(const char* word, int32_t len) {
    if (len < -1) return ctl_illegal("rmon_size_unit: bad length");
    tdu_sr sr;
    ctl_sr_init(&sr, word, len);
    struct unit {
        const char* name;
        int64_t factor;
    };
    // MIB * MIB is 2^40, and the largest factor, 2^50, still fits int64.
    static const unit UNITS[] = {{"B", 1},           {"KiB", 1024},
                                 {"MiB", MIB},       {"GiB", MIB * 1024},
                                 {"TiB", MIB * MIB}, {"PiB", MIB * MIB * 1024}};
    for (const unit& u : UNITS) {
        if (ctl_sr_is(&sr, u.name)) return u.factor;
    }
    return 0;
}

int32_t rmon_battery_state_encode(const rmon_battery_state* state, char* buf, int32_t size) {
    if (ctl_bad_out(state, buf, size)) return ctl_illegal("rmon_battery_state_encode: no record or buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    if (!std::isnan(state->level)) ctl_out_kv_g(&out, ';', "level=", state->level, 4);
    // A nonzero state other than 1 or 2 is written as "-", which the decoder reads as 0.
    if (state->state) {
        ctl_out_kv_str(&out, ';', "state=", state->state == 1 ? "u" : state->state == 2 ? "p" : "-");
    }
    return out.written;
}

int32_t rmon_battery_state_decode(rmon_battery_state* state, const char* text, int32_t len) {
    if (ctl_bad_in(state, len)) return ctl_illegal("rmon_battery_state_decode: no record or bad length");
    state->state = 0;
    state->level = std::numeric_limits<float>::quiet_NaN();
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "level")) {
            ctl_parse_f32(value, &state->level);
        } else if (ctl_sr_is(key, "state")) {
            state->state = ctl_sr_is(value, "u") ? 1 : ctl_sr_is(value, "p") ? 2 : 0;
        }
    });
    return 0;
}
