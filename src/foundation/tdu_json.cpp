/*
 * Tokenizes JSON in place: tdu_json_next skips blanks at the cursor, picks a rule from the first
 * byte and records the kind, the text range and the new cursor through _set. The value readers
 * work later from that range, so the caller's buffer must stay alive and unchanged, and a value
 * must be taken before the next step replaces the range. Commas and colons are consumed together
 * with the element before them. Escapes and digits are only delimited while scanning; they are
 * converted when a value is asked for.
 */
#include "foundation/tdu_json.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

using uchar = unsigned char;

// JSON white space and every other control byte; compared unsigned so that
// UTF-8 lead bytes are never taken for white space.
const char* _skip_blank(const char* p, const char* end) {
    while (p < end && static_cast<uchar>(*p) <= 0x20)
        ++p;
    return p;
}

// Blanks and one ',' after a value.
const char* _skip_separator(const char* p, const char* end) {
    // Only one comma goes with a value: in "1,,2" the second one is left for tdu_json_next, where
    // no rule accepts it.
    p = _skip_blank(p, end);
    if (p < end && *p == ',') ++p;
    return p;
}

bool _is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -1 marks a byte that is not a hex digit; callers test for >= 0.
int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* _skip_digits(const char* p, const char* end) {
    while (p < end && _is_digit(*p))
        ++p;
    return p;
}

// Kind, range and cursor change together here, so a returned element always matches the range the
// value readers use.
int32_t _set(tdu_json* json, int32_t elem, const char* beg, const char* end, const char* cursor) {
    json->elem = elem;
    json->e_beg = beg;
    json->e_end = end;
    json->cursor = cursor;
    return elem;
}

// The cursor stays where it was, so the next call meets the same byte again. The range is not
// updated either and still belongs to an earlier element.
int32_t _undefined(tdu_json* json) {
    json->elem = TDU_JSON_ELEM_UNDEFINED;
    return TDU_JSON_ELEM_UNDEFINED;
}

// Finds the closing quote without decoding. The recorded range leaves out both quotes and keeps
// the escapes for tdu_json_str.
int32_t _next_string(tdu_json* json, const char* p, const char* end) {
    const char* q = p + 1;
    while (q < end && *q != '"') {
        if (*q != '\\') {
            ++q;
            continue;
        }
        // The byte after a backslash is stepped over unseen, so an escaped quote does not end the
        // string.
        ++q;
        if (q >= end) break;
        if (*q++ == 'u') {
            // Stops at the first byte that is not a hex digit, so a short escape right before the
            // closing quote does not swallow that quote.
            for (int i = 0; i < 4 && q < end && _hex_value(*q) >= 0; ++i)
                ++q;
        }
    }
    if (q >= end) return _undefined(json); // no closing quote
    const char* r = _skip_blank(q + 1, end);
    // Only the colon tells a key from a string value. The cursor goes past it, so the next call
    // starts at the key's value.
    if (r < end && *r == ':') return _set(json, TDU_JSON_ELEM_KEY, p + 1, q, r + 1);
    if (r < end && *r == ',') ++r;
    return _set(json, TDU_JSON_ELEM_STR, p + 1, q, r);
}

// Accepts more than strict JSON: "1." and "1e" are REAL. Text such as "12ab" gives INT 12, and the
// next call then fails at the "a".
int32_t _next_number(tdu_json* json, const char* p, const char* end) {
    const char* r = p;
    if (*r == '-') ++r;
    const char* digits = r;
    r = _skip_digits(r, end);
    if (r == digits) return _undefined(json);
    int32_t elem = TDU_JSON_ELEM_INT;
    if (r < end && *r == '.') {
        elem = TDU_JSON_ELEM_REAL;
        r = _skip_digits(r + 1, end);
    }
    if (r < end && (*r == 'e' || *r == 'E')) {
        elem = TDU_JSON_ELEM_REAL;
        ++r;
        if (r < end && (*r == '+' || *r == '-')) ++r;
        r = _skip_digits(r, end);
    }
    // The longest accepted number has 1023 characters, which leaves one byte for the terminator in
    // _number_text. A refused number does not move the cursor.
    if (r - p >= TDU_JSON_NUMBER_MAX) {
        char msg[96];
        snprintf(msg, sizeof msg, "json number of %ld characters (limit %d)", static_cast<long>(r - p),
                 TDU_JSON_NUMBER_MAX - 1);
        TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", msg);
        return _undefined(json);
    }
    return _set(json, elem, p, r, _skip_separator(r, end));
}

// The length is compared first so that memcmp stays inside the text. The byte after the word is
// not looked at.
bool _has_word(const char* p, const char* end, const char* word, size_t n) {
    return static_cast<size_t>(end - p) >= n && memcmp(p, word, n) == 0;
}

void _check_range(const tdu_json* json) {
    TDU_ASSERT(json->e_beg);
    long len = static_cast<long>(json->e_end - json->e_beg);
    TDU_ASSERT(len < TDU_JSON_NUMBER_MAX);
}

// Copies the number into a terminated buffer.
void _number_text(const tdu_json* json, char (&text)[TDU_JSON_NUMBER_MAX]) {
    // strtoll and strtod_l need a terminated string, while a number may end at the very last byte
    // of the text; hence the copy.
    _check_range(json);
    size_t len = static_cast<size_t>(json->e_end - json->e_beg);
    memcpy(text, json->e_beg, len);
    text[len] = 0;
}

locale_t _c_locale() {
    // Created on first use and shared by later calls; it is not freed.
    static tdu_once once;
    static locale_t loc;
    tdu_once_run(once, [] {
        loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (!loc) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot create the C locale");
    });
    return loc;
}

// Appends the UTF-8 form of a code point.
char* _put_utf8(char* q, uint32_t c) {
    // Example: 0x20AC takes the three-byte branch and gives E2 82 AC. _decode_u passes no
    // surrogates and nothing above 0x10FFFF.
    if (c < 0x80) {
        *q++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *q++ = static_cast<char>(0xC0 | (c >> 6));
        *q++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *q++ = static_cast<char>(0xE0 | (c >> 12));
        *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *q++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *q++ = static_cast<char>(0xF0 | (c >> 18));
        *q++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *q++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return q;
}

// Reads up to four hex digits at p; *count receives how many.
uint32_t _read_hex4(const char*& p, const char* end, int* count) {
    // Advances the caller's p past the digits it takes; the first other byte stays there as
    // ordinary text.
    uint32_t v = 0;
    int n = 0;
    for (; n < 4 && p < end && _hex_value(*p) >= 0; ++n, ++p)
        v = v << 4 | static_cast<uint32_t>(_hex_value(*p));
    *count = n;
    return v;
}

// Decodes the text after "\u" at p; returns the output position.
char* _decode_u(const char*& p, const char* end, char* q) {
    int n;
    uint32_t c = _read_hex4(p, end, &n);
    // A NUL byte would end the returned C string early, so U+0000 writes nothing.
    if (c == 0) return q;
    if (n < 4) {
        *q++ = '?';
        return q;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
        const char* s = p;
        if (end - s >= 2 && s[0] == '\\' && s[1] == 'u') {
            s += 2;
            uint32_t lo = _read_hex4(s, end, &n);
            if (n == 4 && lo >= 0xDC00 && lo <= 0xDFFF) {
                p = s;
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                return _put_utf8(q, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
            }
        }
        *q++ = '?';
        return q;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        *q++ = '?';
        return q;
    }
    return _put_utf8(q, c);
}

} // namespace

void tdu_json_init_with_buf(tdu_json* json, const char* buf, size_t size) {
    TDU_ASSERT(size < 0x7fffffff);
    // Kind 0 is END, so the first tdu_json_next does not raise the level.
    json->elem = 0;
    json->level = 0;
    json->buf = buf;
    json->size = static_cast<int32_t>(size);
    json->cursor = buf;
    json->e_beg = nullptr;
    json->e_end = nullptr;
}

void tdu_json_rewind(tdu_json* json) {
    json->cursor = json->buf;
}

int32_t tdu_json_next(tdu_json* json) {
    // The level rises one call after the opening bracket and falls before the closing one is
    // reported, so both carry the same level. {"a":[1]} gives OBJ 0, KEY 1, ARRAY 1, INT 2,
    // ARRAY_END 1, OBJ_END 0.
    if (json->elem == TDU_JSON_ELEM_OBJ || json->elem == TDU_JSON_ELEM_ARRAY) json->level++;
    const char* end = json->buf + json->size;
    const char* p = _skip_blank(json->cursor, end);
    // The cursor stays at the end, so further calls return END again.
    if (p >= end) return _set(json, TDU_JSON_ELEM_END, p, p, p);
    switch (*p) {
    case '"':
        return _next_string(json, p, end);
    case '{':
        return _set(json, TDU_JSON_ELEM_OBJ, p, p + 1, p + 1);
    case '[':
        return _set(json, TDU_JSON_ELEM_ARRAY, p, p + 1, p + 1);
    case '}':
    case ']':
        // Nothing checks for a matching opening bracket, so a surplus closing one can take the
        // level below zero.
        json->level--;
        return _set(json, *p == '}' ? TDU_JSON_ELEM_OBJ_END : TDU_JSON_ELEM_ARRAY_END, p, p + 1,
                    _skip_separator(p + 1, end));
    case 't':
        // A break from this switch leads to the UNDEFINED return below it.
        if (!_has_word(p, end, "true", 4)) break;
        return _set(json, TDU_JSON_ELEM_TRUE, p, p + 4, _skip_separator(p + 4, end));
    case 'f':
        if (!_has_word(p, end, "false", 5)) break;
        return _set(json, TDU_JSON_ELEM_FALSE, p, p + 5, _skip_separator(p + 5, end));
    case 'n':
        if (!_has_word(p, end, "null", 4)) break;
        return _set(json, TDU_JSON_ELEM_NULL, p, p + 4, _skip_separator(p + 4, end));
    default:
        if (*p == '-' || _is_digit(*p)) return _next_number(json, p, end);
        break;
    }
    return _undefined(json);
}

char* tdu_json_str(const tdu_json* json) {
    TDU_ASSERT(json->elem == TDU_JSON_ELEM_KEY || json->elem == TDU_JSON_ELEM_STR);
    const char* p = json->e_beg;
    const char* end = json->e_end;
    // No escape grows: "\uXXXX" (6 bytes) gives at most 3, a pair (12) 4.
    size_t len = static_cast<size_t>(end - p) + 1;
    char* str = static_cast<char*>(malloc(len));
    if (!str) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    char* q = str;
    while (p < end) {
        char c = *p++;
        if (c != '\\') {
            *q++ = c;
            continue;
        }
        // _next_string pairs every backslash with a following byte, so its ranges do not end in a
        // lone one; the check keeps the read below inside the range.
        if (p >= end) break;
        c = *p++;
        switch (c) {
        case 'b':
            *q++ = '\b';
            break;
        case 'f':
            *q++ = '\f';
            break;
        case 'n':
            *q++ = '\n';
            break;
        case 'r':
            *q++ = '\r';
            break;
        case 't':
            *q++ = '\t';
            break;
        case 'u':
            q = _decode_u(p, end, q);
            break;
        default:
            *q++ = c;
            break;
        }
    }
    *q = 0;
    TDU_ASSERT(static_cast<size_t>(q - str + 1) <= len);
    return str;
}

bool tdu_json_str_equals(const tdu_json* json, const char* text) {
    if (json->elem != TDU_JSON_ELEM_KEY && json->elem != TDU_JSON_ELEM_STR) return false;
    char* s = tdu_json_str(json);
    bool eq = strcmp(s, text) == 0;
    free(s);
    return eq;
}

int64_t tdu_json_i64(const tdu_json* json) {
    TDU_ASSERT(json->elem == TDU_JSON_ELEM_INT);
    char text[TDU_JSON_NUMBER_MAX];
    _number_text(json, text);
    // Base 0 reads 010 as 8. A 0x prefix cannot arrive here, since _next_number ends the number at
    // the x.
    return strtoll(text, nullptr, 0);
}

double tdu_json_f64(const tdu_json* json) {
    TDU_ASSERT(json->elem == TDU_JSON_ELEM_INT || json->elem == TDU_JSON_ELEM_REAL);
    char text[TDU_JSON_NUMBER_MAX];
    _number_text(json, text);
    return strtod_l(text, nullptr, _c_locale());
}

const char* tdu_json_elem_name(int32_t elem) {
    static const char* const names[] = {"UNDEFINED", "END",     "KEY",       "STR",  "INT",   "REAL", "OBJ",
                                        "ARRAY",     "OBJ_END", "ARRAY_END", "TRUE", "FALSE", "NULL"};
    if (elem < -1 || elem > TDU_JSON_ELEM_NULL) return "?";
    // Kinds start at -1, hence the shift by one; the table must keep the order of the
    // TDU_JSON_ELEM constants.
    return names[elem + 1];
}

// Starts at the current cursor and uses up the state. It must stop at UNDEFINED, which would
// otherwise repeat forever.
void tdu_json_dump(tdu_json* json) {
    for (;;) {
        int32_t e = tdu_json_next(json);
        if (e == TDU_JSON_ELEM_END || e == TDU_JSON_ELEM_UNDEFINED) break;
        const char* name = tdu_json_elem_name(e);
        if (e == TDU_JSON_ELEM_KEY || e == TDU_JSON_ELEM_STR) {
            char* s = tdu_json_str(json);
            tdu_log("tdu_json", TDU_LOG_INFO, "level=%d e=%s val=%s", json->level, name,
                    tdu_log_escape(s).c_str());
            free(s);
        } else if (e == TDU_JSON_ELEM_INT) {
            tdu_log("tdu_json", TDU_LOG_INFO, "level=%d e=%s val=%lld", json->level, name,
                    static_cast<long long>(tdu_json_i64(json)));
        } else if (e == TDU_JSON_ELEM_REAL) {
            // "%g" in the C locale, whatever the process locale is.
            char val[32];
            // to_chars writes no terminator, so one byte of val is held back for it.
            auto r =
                std::to_chars(val, val + sizeof val - 1, tdu_json_f64(json), std::chars_format::general, 6);
            *r.ptr = 0;
            tdu_log("tdu_json", TDU_LOG_INFO, "level=%d e=%s val=%s", json->level, name, val);
        } else {
            tdu_log("tdu_json", TDU_LOG_INFO, "level=%d e=%s", json->level, name);
        }
    }
    // Non-zero only after UNDEFINED, because END leaves the cursor at the end of the text.
    long unread = static_cast<long>(json->buf + json->size - json->cursor);
    if (unread > 0) tdu_log("tdu_json", TDU_LOG_INFO, "%ld bytes unread", unread);
}
