// String ranges: a view on a run of bytes with a reading position.
//
// The range functions carry the one text grammar of the control payloads and
// capability texts: comma-separated items name(args), semicolon-separated
// key=value pairs whose values may hold parenthesised lists, words, tokens,
// lines, numbers, ratios a:b and sizes WxH. They never copy or change the
// text; a backslash that escapes a separator stays in the element and is
// removed, where needed, by the caller. Nothing at or beyond `end` is read,
// so a range may lie inside a text that is not terminated there.
//
// Numbers are read in the "C" locale whatever the process locale is.
#pragma once

#include <cstddef>
#include <cstdint>

struct tdu_sr {
    const char* begin;  // first byte
    const char* end;    // one past the last byte
    const char* cursor; // reading position; one past `end` once the last element is taken
};

void tdu_sr_init(tdu_sr* sr, const char* text);
void tdu_sr_init_n(tdu_sr* sr, const char* bytes, size_t n);

// Moves end back and begin forward over bytes <= 0x20, sets the cursor to
// begin and returns it.
const char* tdu_sr_trim(tdu_sr* sr);
// Compares the whole range (from begin) with text as signed bytes: -1, 0, 1.
int tdu_sr_cmp(const tdu_sr* sr, const char* text);
bool tdu_sr_starts_with(const tdu_sr* sr, const char* text);
// Heap copy of [begin, end) (an embedded NUL ends it); the caller frees it.
char* tdu_sr_dup(const tdu_sr* sr);
// Copies [cursor, end) into dst, cut to size - 1 and terminated; returns the
// length of [cursor, end).
int32_t tdu_sr_copy(const tdu_sr* sr, char* dst, int32_t size);
// Writes [cursor, end) to standard output.
void tdu_sr_print(const tdu_sr* sr);

// Splitting: each returns true and fills its output ranges (cursor = begin)
// while an element remains, false when none is left. An element ends at its
// separator and the cursor moves past it; a separator that is the last byte
// yields one more, empty element at `end`.
bool tdu_sr_next_item(tdu_sr* sr, tdu_sr* name, tdu_sr* args);
bool tdu_sr_next_kv(tdu_sr* sr, tdu_sr* key, tdu_sr* value);
bool tdu_sr_next_nested_kv(tdu_sr* sr, tdu_sr* key, tdu_sr* value);
bool tdu_sr_next_word(tdu_sr* sr, tdu_sr* word);
bool tdu_sr_next_token(tdu_sr* sr, char separator, tdu_sr* token);
bool tdu_sr_next_line(tdu_sr* sr, tdu_sr* line);

// Values at the cursor, as strtof/strtod/strtol/strtoll read them in the "C"
// locale; the cursor moves over what was consumed (not at all when nothing
// was: callers compare the cursor before and after).
bool tdu_sr_parse_bool(tdu_sr* sr);
float tdu_sr_parse_f32(tdu_sr* sr);
double tdu_sr_parse_f64(tdu_sr* sr);
int32_t tdu_sr_parse_int(tdu_sr* sr, int base);
int64_t tdu_sr_parse_i64(tdu_sr* sr, int base);
// a or a:b; 0 with the cursor unmoved when a, or b after ':', is missing.
float tdu_sr_parse_ratio(tdu_sr* sr);
// WxH with a lower-case 'x'; on failure the cursor is restored and nothing
// is stored.
bool tdu_sr_parse_size(tdu_sr* sr, int32_t* w, int32_t* h);

// Move the cursor over bytes <= 0x20, over repetitions of c, or over bytes of
// set (a NUL byte counts as a member); at most limit bytes when limit > 0,
// nothing for a negative limit. Return the count.
int32_t tdu_sr_skip_spaces(tdu_sr* sr, int32_t limit);
int32_t tdu_sr_skip_char(tdu_sr* sr, char c, int32_t limit);
int32_t tdu_sr_skip_chars(tdu_sr* sr, const char* set, int32_t limit);

// Walks a sample capability text and prints what it finds.
void tdu_sr_self_test();
