// Helpers on plain NUL-terminated texts, the locale used for numbers in
// texts, and a sort with a context argument.
//
// All text is bytes; case folding is ASCII only (A to Z). Numbers written
// into or read from texts never follow the process locale: the formatting
// helpers here and in the string buffer run in the "C" locale, so a user
// locale with a decimal comma changes neither files nor wire texts.
#pragma once

#include "foundation/tdu_err.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale.h>

// strlen that accepts NULL (0) and refuses texts of 2^31 bytes or more.
inline int32_t tdu_str_len(const char* text) {
    if (!text) return 0;
    size_t n = strlen(text);
    if (n >= 0x80000000u) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "tdu_str_len overflow");
    return static_cast<int32_t>(n);
}

// The process-wide "C" locale object, for the *_l conversions.
locale_t tdu_c_locale();

// Switches the calling thread to the "C" locale for the scope's lifetime
// (uselocale is per thread, so other threads are not affected).
class tdu_c_locale_scope {
  public:
    tdu_c_locale_scope() : prev_(uselocale(tdu_c_locale())) {}
    ~tdu_c_locale_scope() { uselocale(prev_); }
    tdu_c_locale_scope(const tdu_c_locale_scope&) = delete;
    tdu_c_locale_scope& operator=(const tdu_c_locale_scope&) = delete;

  private:
    locale_t prev_;
};

// Appends formatted text to the NUL-terminated text in a buffer of max bytes,
// cut to fit. Returns the former length plus the full formatted length (more
// than max - 1 when cut). max 0 only measures (the buffer is not touched).
size_t tdu_str_catf(char* text, size_t max, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Moves *begin forward and *end back over bytes <= 0x20 of [*begin, *end);
// they stop at each other.
void tdu_str_trim(const char** begin, const char** end);
void tdu_str_trim(char** begin, char** end);

bool tdu_str_starts_with(const char* text, const char* prefix);
bool tdu_str_ends_with(const char* text, const char* suffix);

// ASCII case-insensitive comparison; NULL sorts first. The result is the
// difference of the first differing folded bytes taken as signed characters.
int tdu_str_casecmp(const char* a, const char* b);

// Heap copy with A to Z lowered; NULL gives NULL. The caller frees it.
char* tdu_str_dup_lower(const char* text);

// Reads a boolean word at the start of text, case-insensitively and by
// prefix: "true", '1', "yes", "on" are true; "false", '0', "no", "off" and
// anything else false. *end (when asked) is set after the matched word, or to
// text when nothing matched.
bool tdu_str_parse_bool(const char* text, const char** end);

// BSD strlcpy/strlcat: result is the length of the text they tried to make.
size_t tdu_strlcpy(char* dst, const char* src, size_t size);
size_t tdu_strlcat(char* dst, const char* src, size_t size);

// Sorts n items of size bytes in place; compare(ctx, a, b) receives the
// context first. Not stable. Any comparator, even an inconsistent one, keeps
// every access inside the array.
void tdu_qsort_r(void* base, size_t n, size_t size, void* ctx,
                 int (*compare)(void* ctx, const void* a, const void* b));
