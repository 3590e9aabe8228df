/*
 * Builds control texts in a caller's buffer and reads typed values back out of string ranges.
 * Writers compose a piece in a ctl_item on the stack and pass it to ctl_out_item, which places it
 * whole or shuts the output, while ctl_out_raw cuts at the last byte that fits. Both keep counting
 * needed past the end of the buffer, so one ctl_out, set up by ctl_out_init, has to serve the
 * whole text. The number readers work on a copy of the caller's range and store a result only once
 * the whole range has parsed.
 */
#include "peer/control/ctl_text.hpp"

#include "foundation/tdu_err.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace {

void _item_put(ctl_item* item, const char* s, size_t n) {
    // Strictly less, so that the terminator still fits: an item holds at most 127 characters.
    TDU_ASSERT(static_cast<size_t>(item->len) + n < ctl_item::CAPACITY);
    memcpy(item->text + item->len, s, n);
    item->len += static_cast<int32_t>(n);
    item->text[item->len] = '\0';
}

template <typename... A> void _item_to_chars(ctl_item* item, A... args) {
    char tmp[ctl_item::CAPACITY];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, args...);
    TDU_ASSERT(r.ec == std::errc());
    _item_put(item, tmp, static_cast<size_t>(r.ptr - tmp));
}

// Every byte from begin to end must be consumed, and at least one.
template <typename F> bool _whole(const tdu_sr* value, F parse) {
    // Parsing moves the cursor, so it runs on a copy rewound to the start; the caller's range
    // stays as it was.
    tdu_sr sr = *value;
    sr.cursor = sr.begin;
    if (sr.begin >= sr.end) return false;
    parse(&sr);
    // For "1.5x" a parser that stops at the x leaves the cursor short of the end, and the value is
    // refused.
    return sr.cursor == sr.end;
}

// An item that starts with key.
ctl_item _key_item(const char* key) {
    ctl_item item;
    ctl_item_clear(&item);
    ctl_item_str(&item, key);
    return item;
}

} // namespace

void ctl_item_clear(ctl_item* item) {
    item->len = 0;
    item->text[0] = '\0';
}

void ctl_item_str(ctl_item* item, const char* s) {
    _item_put(item, s, strlen(s));
}

void ctl_item_g(ctl_item* item, double v, int precision) {
    _item_to_chars(item, v, std::chars_format::general, precision);
}

void ctl_item_d(ctl_item* item, int64_t v) {
    _item_to_chars(item, v);
}

void ctl_out_init(ctl_out* out, char* buf, int32_t size) {
    out->buf = buf;
    out->size = size;
    out->needed = 0;
    out->written = 0;
    out->full = false;
    if (size > 0) buf[0] = '\0';
}

void ctl_out_raw(ctl_out* out, const char* s, int32_t n) {
    // One byte is kept for the terminator: with size 8 and 5 written, 2 more fit. With size 0
    // there is no room and buf, which may then be NULL, is not touched.
    int32_t room = out->size > 0 ? out->size - 1 - out->written : 0;
    int32_t take = n < room ? n : room;
    if (take > 0) {
        memcpy(out->buf + out->written, s, static_cast<size_t>(take));
        out->written += take;
        out->buf[out->written] = '\0';
    }
    out->needed += n;
}

void ctl_out_str(ctl_out* out, const char* s) {
    ctl_out_raw(out, s, static_cast<int32_t>(strlen(s)));
}

void ctl_out_append_item(ctl_out* out, const ctl_item* item) {
    ctl_out_raw(out, item->text, item->len);
}

void ctl_out_item(ctl_out* out, char separator, const ctl_item* item) {
    // Looks at needed, not written, because the separator belongs to the whole text whether or not
    // the buffer could hold it.
    int32_t sep = out->needed > 0 ? 1 : 0;
    int32_t n = sep + item->len;
    out->needed += n;
    // Once an item was left out, a shorter one later might still fit and would leave a gap in the
    // text. With size 8, "z=1.25" fits, ";zr=0.5" would make 13 characters against 7 and sets
    // full; needed still becomes 13.
    if (out->full) return;
    if (out->size <= 0 || out->written + n > out->size - 1) {
        out->full = true;
        return;
    }
    if (sep) out->buf[out->written++] = separator;
    memcpy(out->buf + out->written, item->text, static_cast<size_t>(item->len));
    out->written += item->len;
    out->buf[out->written] = '\0';
}

void ctl_out_word(ctl_out* out, char separator, const char* word) {
    ctl_item item = _key_item(word);
    ctl_out_item(out, separator, &item);
}

void ctl_out_kv_str(ctl_out* out, char separator, const char* key, const char* value) {
    ctl_item item = _key_item(key);
    ctl_item_str(&item, value);
    ctl_out_item(out, separator, &item);
}

void ctl_out_kv_g(ctl_out* out, char separator, const char* key, double value, int precision) {
    ctl_item item = _key_item(key);
    ctl_item_g(&item, value, precision);
    ctl_out_item(out, separator, &item);
}

void ctl_out_kv_d(ctl_out* out, char separator, const char* key, int64_t value) {
    ctl_item item = _key_item(key);
    ctl_item_d(&item, value);
    ctl_out_item(out, separator, &item);
}

int32_t ctl_illegal(const char* what) {
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", what);
}

bool ctl_bad_out(const void* record, const char* buf, int32_t size) {
    // A NULL buf with size 0 is accepted, since nothing is then written.
    return !record || size < 0 || (!buf && size > 0);
}

bool ctl_bad_in(const void* record, int32_t len) {
    return !record || len < -1;
}

void ctl_sr_init(tdu_sr* sr, const char* text, int32_t len) {
    if (!text) text = "";
    // Any negative length counts as NUL-terminated here; callers that refuse lengths below -1
    // check before calling.
    if (len < 0) {
        tdu_sr_init(sr, text);
    } else {
        tdu_sr_init_n(sr, text, static_cast<size_t>(len));
    }
}

bool ctl_sr_is(const tdu_sr* sr, const char* word) {
    return tdu_sr_cmp(sr, word) == 0;
}

const char* ctl_code_name(int32_t code, const char* const* names, int32_t count) {
    return code >= 1 && code <= count ? names[code - 1] : "-";
}

int32_t ctl_code_from_text(const char* text, int32_t len, const char* const* names, int32_t count) {
    if (!text || len < -1) return 0;
    tdu_sr sr;
    ctl_sr_init(&sr, text, len);
    for (int32_t i = 0; i < count; i++) {
        if (ctl_sr_is(&sr, names[i])) return i + 1;
    }
    return 0;
}

bool ctl_parse_f32(const tdu_sr* value, float* out) {
    float v = 0;
    if (!_whole(value, [&](tdu_sr* sr) { v = tdu_sr_parse_f32(sr); })) return false;
    *out = v;
    return true;
}

bool ctl_parse_i32(const tdu_sr* value, int base, int32_t* out) {
    int64_t v = 0;
    if (!_whole(value, [&](tdu_sr* sr) { v = tdu_sr_parse_i64(sr, base); })) return false;
    // The value is parsed as 64 bits so that 3000000000 is seen as too large here instead of
    // changing in the cast.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool ctl_parse_f32_pair(const tdu_sr* value, float* a, float* b) {
    tdu_sr sr = *value;
    sr.cursor = sr.begin;
    tdu_sr first, second;
    if (!tdu_sr_next_token(&sr, ',', &first) || !tdu_sr_next_token(&sr, ',', &second)) return false;
    // A third token means something follows the second number.
    if (sr.cursor <= sr.end) return false;
    // Both numbers go into locals first, so a bad second one, as in "1,x", leaves *a untouched
    // too.
    float x, y;
    if (!ctl_parse_f32(&first, &x) || !ctl_parse_f32(&second, &y)) return false;
    *a = x;
    *b = y;
    return true;
}

bool ctl_parse_size(const tdu_sr* value, int32_t* w, int32_t* h) {
    int32_t x = 0, y = 0;
    bool ok = false;
    // Two conditions must hold: _whole checks only that the range was used up, and ok carries the
    // size parser's own verdict.
    if (!_whole(value, [&](tdu_sr* sr) { ok = tdu_sr_parse_size(sr, &x, &y); }) || !ok) return false;
    *w = x;
    *h = y;
    return true;
}
