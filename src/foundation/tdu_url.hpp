// Percent-encoding of URL components (RFC 3986), query parameters, scheme
// tests and "data:" URLs.
#pragma once

#include <cstdint>

// Copies unreserved bytes (A-Z a-z 0-9 - . _ ~) and bytes in keep (may be
// NULL); every other byte becomes '%' and two upper-case hex digits. A new
// heap text; the caller frees it.
char* tdu_url_escape(const char* text, const char* keep);
// '%' and two hex digits (either case) become that byte; a '%' without two
// digits stays. A new heap text (an escaped NUL ends it early).
char* tdu_url_unescape(const char* text);

// url begins with scheme (ASCII case-insensitive) directly followed by ':'.
bool tdu_url_has_scheme(const char* url, const char* scheme);

// Copies the value of the first query pair named key (not unescaped) into
// buf, cut to size - 1 and terminated, and returns its full length. -1030
// for an empty key or when a pair with an empty name is met first, -1031
// when the url has no '?' or no pair matches. Nothing is reported.
int32_t tdu_url_query_get(const char* url, const char* key, char* buf, int32_t size);

// Decodes "data:[header],payload". Returns 1 for a base64 payload (decoded
// bytes, *len their count), 0 for a text payload (percent-decoded, *len 0),
// or -1033 (reported) for a url that is not a data URL, has no ',', holds too
// much data or whose base64 payload is not valid to its end. The header
// (without ";base64") and the payload are handed over as heap texts through
// media_type and data; a NULL pointer frees that one instead. On failure
// *media_type and *data are NULL and *len is 0.
int32_t tdu_url_decode_data_scheme(const char* url, char** media_type, char** data, int32_t* len);
