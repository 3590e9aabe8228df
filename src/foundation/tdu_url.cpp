/*
 * Escapes and unescapes URL text and takes apart query strings and "data:" URLs. Escaping and
 * unescaping walk the text twice, once to measure and once to write, so both walks must apply the
 * same test. The data URL decoder builds on the scheme test and on unescaping, then runs base64
 * over the unescaped payload if the header asks for it. Returned texts come from malloc and belong
 * to the caller.
 */
#include "foundation/tdu_url.hpp"

#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_sr.hpp"
#include "foundation/tdu_str.hpp"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char _HEX[] = "0123456789ABCDEF";
// The largest length whose decode buffer still fits an int32_t: 0xAAAAAA9F / 4 * 3 + 10 is exactly
// 0x7FFFFFFF, and one byte more would exceed it.
constexpr size_t _BASE64_MAX = 0xAAAAAA9Fu;

// Filled at compile time and indexed by unsigned byte; plain range tests keep it independent of
// the locale, and bytes from 128 up are never unreserved.
struct _unreserved_table {
    bool flags[256] = {};
    constexpr _unreserved_table() {
        for (int c = 0; c < 256; c++) {
            flags[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
        }
    }
};
constexpr _unreserved_table _unreserved;

char* _alloc(size_t n) {
    auto* r = static_cast<char*>(malloc(n));
    if (!r) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    return r;
}

bool _kept(const char* keep, unsigned char c) {
    // c is tested before strchr because strchr finds the terminator too and would report a NUL as
    // kept.
    return _unreserved.flags[c] || (keep && c && strchr(keep, c));
}

// Byte value of "%XY" at p, or -1 when p does not start such an escape.
int _escape_at(const char* p) {
    // Each character is looked at only after the one before it has passed, so a text ending in "%"
    // or "%4" is not read past its terminator. "%4A" gives 4 << 4 | 10 = 74.
    if (p[0] != '%') return -1;
    int hi = _tdu_hex_digit(static_cast<unsigned char>(p[1]));
    if (hi < 0) return -1;
    int lo = _tdu_hex_digit(static_cast<unsigned char>(p[2]));
    if (lo < 0) return -1;
    return hi << 4 | lo;
}

int32_t _bad_format(const char* message, char** media_type, char** data, int32_t* len) {
    if (media_type) *media_type = nullptr;
    if (data) *data = nullptr;
    if (len) *len = 0;
    return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", message);
}

} // namespace

char* tdu_url_escape(const char* text, const char* keep) {
    if (!text) text = "";
    size_t n = 0;
    // Measures first: "a b" needs 1 + 3 + 1 bytes and becomes "a%20b".
    for (const char* p = text; *p; p++)
        n += _kept(keep, static_cast<unsigned char>(*p)) ? 1 : 3;
    char* r = _alloc(n + 1);
    char* o = r;
    for (const char* p = text; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (_kept(keep, c)) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = _HEX[c >> 4];
            *o++ = _HEX[c & 15];
        }
    }
    *o = 0;
    return r;
}

char* tdu_url_unescape(const char* text) {
    if (!text) text = "";
    size_t n = 0;
    for (const char* p = text; *p; n++)
        p += _escape_at(p) >= 0 ? 3 : 1;
    char* r = _alloc(n + 1);
    char* o = r;
    // Bytes written are not examined again, so one call undoes one level of escaping: "%2541"
    // becomes "%41".
    for (const char* p = text; *p;) {
        int v = _escape_at(p);
        if (v >= 0) {
            *o++ = static_cast<char>(v);
            p += 3;
        } else {
            *o++ = *p++;
        }
    }
    *o = 0;
    return r;
}

bool tdu_url_has_scheme(const char* url, const char* scheme) {
    if (!url || !*url || !scheme) return false;
    size_t n = strlen(scheme);
    for (size_t i = 0; i < n; i++) {
        if (!url[i]) return false;
        char a = url[i];
        char b = scheme[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    // The colon must follow directly, so "https:" does not match the scheme "http". The loop has
    // shown that the first n bytes are not NUL, so url[n] can be read.
    return url[n] == ':';
}

int32_t tdu_url_query_get(const char* url, const char* key, char* buf, int32_t size) {
    if (!key || !*key) return TDU_ERR_ILLEGAL_ARGUMENT;
    const char* q = url ? strchr(url, '?') : nullptr;
    if (!q) return TDU_ERR_NO_ELEMENT;
    size_t key_len = strlen(key);
    tdu_sr query;
    tdu_sr pair;
    tdu_sr_init(&query, q + 1);
    while (tdu_sr_next_token(&query, '&', &pair)) {
        // The search is bounded because a pair is a slice of the url without a terminator of its
        // own; an unbounded one could find the '=' of a later pair.
        const char* eq =
            static_cast<const char*>(memchr(pair.begin, '=', static_cast<size_t>(pair.end - pair.begin)));
        const char* name_end = eq ? eq : pair.end;
        if (name_end == pair.begin) return TDU_ERR_ILLEGAL_ARGUMENT;
        if (static_cast<size_t>(name_end - pair.begin) != key_len || memcmp(pair.begin, key, key_len) != 0)
            continue;
        tdu_sr value;
        // A pair without '=' has an empty value: for "?flag" the key "flag" is found and the
        // length is 0.
        tdu_sr_init_n(&value, eq ? eq + 1 : pair.end,
                      static_cast<size_t>(pair.end - (eq ? eq + 1 : pair.end)));
        return tdu_sr_copy(&value, buf, size);
    }
    return TDU_ERR_NO_ELEMENT;
}

int32_t tdu_url_decode_data_scheme(const char* url, char** media_type, char** data, int32_t* len) {
    if (!tdu_url_has_scheme(url, "data")) return _bad_format("no data scheme", media_type, data, len);
    const char* header = url + 5;
    const char* comma = strchr(header, ',');
    if (!comma) return _bad_format("missing comma", media_type, data, len);

    static const char marker[] = ";base64";
    constexpr size_t marker_len = sizeof marker - 1;
    size_t header_len = static_cast<size_t>(comma - header);
    // The marker counts only at the very end of the header, in lower case. For "text/plain;base64"
    // the header length goes from 17 to 10. The length test comes first so that memcmp does not
    // start before the header.
    bool base64 = header_len >= marker_len && memcmp(comma - marker_len, marker, marker_len) == 0;
    if (base64) header_len -= marker_len;

    // Unescaped before base64 decoding, since '+', '/' and '=' may arrive as escapes.
    char* payload = tdu_url_unescape(comma + 1);
    int32_t decoded = 0;
    if (base64) {
        size_t n = strlen(payload);
        if (n > _BASE64_MAX) {
            free(payload);
            return _bad_format("data too big", media_type, data, len);
        }
        // At most 0x7FFFFFFF for the largest payload allowed above.
        auto size = static_cast<int32_t>(n / 4 * 3 + 10);
        char* bytes = _alloc(static_cast<size_t>(size));
        const char* stop = nullptr;
        decoded = tdu_base64_decode(payload, &stop, bytes, size);
        // Trailing white space (an encoded line end) is harmless; anything
        // else left over would be data silently lost.
        while (*stop && static_cast<unsigned char>(*stop) <= 0x20)
            stop++;
        bool complete = *stop == 0;
        free(payload);
        if (!complete) {
            free(bytes);
            return _bad_format("bad base64 data", media_type, data, len);
        }
        payload = bytes;
    }
    if (len) *len = decoded;
    if (media_type) {
        // Allocated once the payload has been accepted, so the failure paths above have no header
        // text to free.
        char* t = _alloc(header_len + 1);
        memcpy(t, header, header_len);
        t[header_len] = 0;
        *media_type = t;
    }
    if (data)
        *data = payload;
    else
        free(payload);
    return base64 ? 1 : 0;
}
