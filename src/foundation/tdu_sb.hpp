// The growable string buffer.
//
// `buf` is NULL until the first growth and NUL-terminated from then on;
// `len` <= `max` whenever `buf` is set. Every growth allocates new storage
// of a rounded size (64, 128, multiples of 128 up to 4096, then multiples of
// 4096), copies and frees the old one. The text may hold any bytes; the
// largest allowed size is 0x7FFFEFFF characters, and going beyond it (or
// running out of memory) is fatal. Bytes handed in may point into the
// buffer's own text.
//
// A buffer is not thread-safe; its owner guards it.
#pragma once

#include "foundation/tdu_str.hpp"

#include <cstdint>

struct tdu_sb {
    char* buf;   // NULL until the first growth; otherwise NUL-terminated
    int32_t len; // length of the text in buf
    int32_t max; // characters that fit without reallocation (allocation - 1)
};

inline constexpr int32_t TDU_SB_SIZE_LIMIT = 0x7FFFF000;

// A new empty buffer (no storage). Freed with tdu_sb_destroy.
tdu_sb* tdu_sb_create();
// Frees the storage and the record; NULL is ignored.
void tdu_sb_destroy(tdu_sb* sb);

// Reallocates to hold size characters, keeping the text (cut when longer).
// 0 frees the storage.
void tdu_sb_resize(tdu_sb* sb, int32_t size);
void tdu_sb_compact(tdu_sb* sb);

// NULL or "" changes nothing.
void tdu_sb_append(tdu_sb* sb, const char* text);
// n bytes (any values); NULL or n <= 0 changes nothing.
void tdu_sb_append_r(tdu_sb* sb, const void* bytes, int32_t n);
// At most n bytes of text, stopping at its terminator.
void tdu_sb_append_n(tdu_sb* sb, const char* text, int32_t n);
// printf-style, formatted in the "C" locale.
void tdu_sb_append_f(tdu_sb* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends the whole file; 0 or a reported error (the text is then unchanged).
int32_t tdu_sb_append_content_of_file(tdu_sb* sb, const char* path);

// Empties the text and keeps the storage.
void tdu_sb_clear(tdu_sb* sb);
// Removes [from, to); -1030 (not reported) for a bad range.
int32_t tdu_sb_remove(tdu_sb* sb, int32_t from, int32_t to);
// Inserts n bytes at pos; -1030 (not reported) for a bad position, NULL bytes
// or a negative n.
int32_t tdu_sb_insert_r(tdu_sb* sb, int32_t pos, const void* bytes, int32_t n);
int32_t tdu_sb_insert(tdu_sb* sb, int32_t pos, const char* text);
// First index >= from where needle occurs, -1 when none, 0 for an empty
// needle; -1030 for a NULL needle or a from outside [0, len].
int32_t tdu_sb_find(const tdu_sb* sb, int32_t from, const char* needle);

// The text, "" when there is no storage.
const char* tdu_sb_cstr(const tdu_sb* sb);
int32_t tdu_sb_len(const tdu_sb* sb);
int64_t tdu_sb_size(const tdu_sb* sb);
// strlen of the text (stops at an embedded NUL); 0 without storage.
int32_t tdu_sb_strlen(const tdu_sb* sb);
// Hands the storage to the caller (free it; NULL when there was none); the
// buffer becomes empty.
char* tdu_sb_detach(tdu_sb* sb);
