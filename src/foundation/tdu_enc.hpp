// Base64, hexadecimal and XML-escaping codecs.
//
// Each writes into a caller buffer of size bytes, always NUL-terminated when
// size > 0, and returns how far it got. They never fail: they stop where the
// output is full or the input is not valid.
#pragma once

#include <cstdint>

// Value of a hexadecimal digit of either case, -1 for any other byte
// (shared with the URL escaping).
inline int _tdu_hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Standard alphabet with '=' padding, no line breaks. A group of 4
// characters is written only when it fits with the terminator. Returns the
// input bytes encoded.
int32_t tdu_base64_encode(const void* bytes, int32_t n, char* dst, int32_t size);
// Skips leading bytes <= 0x20, then decodes groups of 4 characters ('=' only
// as the last one or two of a group). Stops at the first group holding any
// other byte or whose output does not fit; *end (when asked) is set to the
// start of that group. Returns the bytes written.
int32_t tdu_base64_decode(const char* text, const char** end, void* dst, int32_t size);

// Two lower-case digits per byte. Returns the input bytes encoded.
int32_t tdu_hex_encode(const void* bytes, int32_t n, char* dst, int32_t size);
// Skips leading bytes <= 0x20, then reads pairs of digits of either case
// until a non-digit or until size bytes are written. *end (when asked)
// follows the last pair read, or stands on a lone digit. Returns the bytes
// written.
int32_t tdu_hex_decode(const char* text, const char** end, void* dst, int32_t size);

// The entity of a character ("&#10;", "&#13;", "&quot;", "&amp;", "&apos;",
// "&lt;", "&gt;"), NULL for any other.
const char* tdu_xml_entity(char c);
// Copies text, replacing each character that occurs in chars and has an
// entity by its entity; stops at the first character that does not fit.
// Returns the input bytes consumed.
int32_t tdu_xml_enc(const char* text, const char* chars, char* dst, int32_t size);
// The whole text escaped into a new heap text (the caller frees it).
char* tdu_xml_enc_a(const char* text, const char* chars);
