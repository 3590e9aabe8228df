/*
 * Converts bytes to base64 or hexadecimal and back and escapes text for XML, in whole units: a
 * group, digit pair or entity that does not fit is left out entirely. The encoders and tdu_xml_enc
 * check the room for a unit together with the NUL and return the input consumed, so a caller with
 * a small buffer can go on from there. The decoders write bytes without a NUL and report where
 * they stopped through end.
 */
#include "foundation/tdu_enc.hpp"

#include "foundation/tdu_str.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// A digit's index is its value; _b64_value is the inverse and must change with it.
const char _b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char _hex[] = "0123456789abcdef";

// Value of a base64 digit, -1 for any other byte.
int _b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

const char* _skip_space(const char* p) {
    // NUL is tested first because it is itself <= 0x20 and would be skipped as space.
    while (*p && static_cast<unsigned char>(*p) <= 0x20)
        p++;
    return p;
}

bool _wanted(const char* chars, char c) {
    // c is tested because strchr also finds the terminating NUL. With null chars nothing is
    // escaped.
    return chars && c && strchr(chars, c);
}

} // namespace

int32_t tdu_base64_encode(const void* bytes, int32_t n, char* dst, int32_t size) {
    if (size > 0) dst[0] = 0;
    if (size < 5 || n <= 0) return 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    int32_t i = 0;
    int32_t o = 0;
    // Five bytes are four digits and the NUL, so size 9 holds two groups. Stopping for lack of
    // room leaves i a multiple of 3, so the rest can be encoded separately and appended.
    while (i < n && o + 5 <= size) {
        int32_t k = n - i < 3 ? n - i : 3;
        // Missing bytes stay zero: the single byte 0x4D gives v = 0x4D0000 and "TQ==".
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (k > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (k > 2) v |= in[i + 2];
        dst[o] = _b64[(v >> 18) & 63];
        dst[o + 1] = _b64[(v >> 12) & 63];
        dst[o + 2] = k > 1 ? _b64[(v >> 6) & 63] : '=';
        dst[o + 3] = k > 2 ? _b64[v & 63] : '=';
        o += 4;
        i += k;
    }
    dst[o] = 0;
    return i;
}

int32_t tdu_base64_decode(const char* text, const char** end, void* dst, int32_t size) {
    auto* out = static_cast<unsigned char*>(dst);
    const char* p = _skip_space(text);
    int32_t o = 0;
    for (;;) {
        int v[4];
        int pads = 0;
        bool ok = true;
        // Stops at the first bad byte, so nothing past a terminator is read.
        for (int j = 0; j < 4 && ok; j++) {
            auto c = static_cast<unsigned char>(p[j]);
            if (c == '=' && j >= 2) {
                v[j] = 0;
                pads++;
            } else {
                v[j] = _b64_value(c);
                ok = pads == 0 && v[j] >= 0; // a digit after '=' is as bad as any other byte
            }
        }
        // Each '=' takes one byte off the three: "TQ==" has two, so just 0x4D is written. Decoding
        // goes on after a padded group.
        int k = 3 - pads;
        if (!ok || o + k > size) break;
        uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out[o] = static_cast<unsigned char>(bits >> 16);
        if (k > 1) out[o + 1] = static_cast<unsigned char>(bits >> 8);
        if (k > 2) out[o + 2] = static_cast<unsigned char>(bits);
        o += k;
        p += 4;
    }
    if (end) *end = p;
    return o;
}

int32_t tdu_hex_encode(const void* bytes, int32_t n, char* dst, int32_t size) {
    if (size > 0) dst[0] = 0;
    if (size < 3 || n <= 0) return 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    int32_t i = 0;
    int32_t o = 0;
    while (i < n && o + 3 <= size) {
        dst[o++] = _hex[in[i] >> 4];
        dst[o++] = _hex[in[i] & 15];
        i++;
    }
    dst[o] = 0;
    return i;
}

int32_t tdu_hex_decode(const char* text, const char** end, void* dst, int32_t size) {
    auto* out = static_cast<unsigned char*>(dst);
    const char* p = _skip_space(text);
    int32_t o = 0;
    while (o < size) {
        int hi = _tdu_hex_digit(static_cast<unsigned char>(p[0]));
        // The first digit is tested before p[1] is read, so a text that ends here is not read past
        // its NUL.
        if (hi < 0) break;
        int lo = _tdu_hex_digit(static_cast<unsigned char>(p[1]));
        if (lo < 0) break;
        out[o++] = static_cast<unsigned char>(hi << 4 | lo);
        p += 2;
    }
    if (end) *end = p;
    return o;
}

const char* tdu_xml_entity(char c) {
    switch (c) {
    case '\n':
        // XML parsers turn raw line breaks in attribute values into spaces; character references
        // keep them.
        return "&#10;";
    case '\r':
        return "&#13;";
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '\'':
        return "&apos;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return nullptr;
    }
}

int32_t tdu_xml_enc(const char* text, const char* chars, char* dst, int32_t size) {
    int32_t i = 0;
    int32_t o = 0;
    if (size <= 0) return 0;
    if (!text) text = "";
    for (; text[i]; i++) {
        const char* e = _wanted(chars, text[i]) ? tdu_xml_entity(text[i]) : nullptr;
        if (e) {
            auto n = static_cast<int32_t>(strlen(e));
            // The extra byte is for the NUL: with "a&", '&' in chars and size 6, 5 bytes are left
            // after 'a' but "&amp;" needs 6, so 1 is returned.
            if (size - o < n + 1) break;
            memcpy(dst + o, e, static_cast<size_t>(n));
            o += n;
        } else {
            if (size - o < 2) break;
            dst[o++] = text[i];
        }
    }
    dst[o] = 0;
    return i;
}

char* tdu_xml_enc_a(const char* text, const char* chars) {
    if (!text) text = "";
    int32_t in_len = tdu_str_len(text);
    // Counts with the same tests as tdu_xml_enc, so the sizes agree: "a<b" with '<' in chars takes
    // 1 + 1 + 4 + 1 = 7 bytes. 64 bits let the sum pass INT32_MAX without overflow.
    int64_t size = 1;
    for (int32_t i = 0; i < in_len; i++) {
        const char* e = _wanted(chars, text[i]) ? tdu_xml_entity(text[i]) : nullptr;
        size += e ? static_cast<int64_t>(strlen(e)) : 1;
    }
    // An entity is at most 6 bytes, so only texts near 2^31 / 6 reach this.
    if (size > INT32_MAX) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "escaped text too long");
    // Callers expect a text: running out of memory is fatal here.
    auto* dst = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!dst) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    int32_t rv = tdu_xml_enc(text, chars, dst, static_cast<int32_t>(size));
    TDU_ASSERT(rv == in_len);
    return dst;
}
