// A small pull tokenizer over a JSON text held in memory.
//
// Each tdu_json_next() returns the kind of the next element and leaves its
// text range in the state; the caller takes a string, an integer or a double
// from it. No tree is built and nesting is not checked: callers follow the
// structure with the kinds and the nesting level. Brackets that do not match,
// keys outside objects and missing commas are accepted; a byte that no rule
// accepts yields TDU_JSON_ELEM_UNDEFINED, and keeps yielding it.
//
// The tokenizer never reads outside [buf, buf + size); the text needs no
// terminator. Not synchronised: one state, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t TDU_JSON_ELEM_UNDEFINED = -1;
inline constexpr int32_t TDU_JSON_ELEM_END = 0;
inline constexpr int32_t TDU_JSON_ELEM_KEY = 1;
inline constexpr int32_t TDU_JSON_ELEM_STR = 2;
inline constexpr int32_t TDU_JSON_ELEM_INT = 3;
inline constexpr int32_t TDU_JSON_ELEM_REAL = 4;
inline constexpr int32_t TDU_JSON_ELEM_OBJ = 5;
inline constexpr int32_t TDU_JSON_ELEM_ARRAY = 6;
inline constexpr int32_t TDU_JSON_ELEM_OBJ_END = 7;
inline constexpr int32_t TDU_JSON_ELEM_ARRAY_END = 8;
inline constexpr int32_t TDU_JSON_ELEM_TRUE = 9;
inline constexpr int32_t TDU_JSON_ELEM_FALSE = 10;
inline constexpr int32_t TDU_JSON_ELEM_NULL = 11;

// Numbers of this many characters or more are refused (UNDEFINED, with a
// "bad format" report): nobody writes them, and the value readers convert
// from a bounded copy.
inline constexpr int32_t TDU_JSON_NUMBER_MAX = 1024;

struct tdu_json {
    int32_t elem = 0;  // kind of the current element
    int32_t level = 0; // nesting level of the current element
    const char* buf = nullptr;
    int32_t size = 0;
    const char* cursor = nullptr;
    const char* e_beg = nullptr; // first byte of the current element's text
    const char* e_end = nullptr; // one past its last byte
};

// size must be below 0x7fffffff (assertion).
void tdu_json_init_with_buf(tdu_json* json, const char* buf, size_t size);
// Moves the cursor back to the start of the text; kind and level stay.
void tdu_json_rewind(tdu_json* json);
int32_t tdu_json_next(tdu_json* json);

// The decoded text of a KEY or STR element (assertion otherwise), on the heap
// for the caller (free). Escapes \b \f \n \r \t become control characters,
// \uXXXX becomes the character in UTF-8 (a surrogate pair one character, a
// lone surrogate or a short escape '?', U+0000 nothing), a backslash before
// any other byte yields that byte. Other bytes are copied unchanged.
char* tdu_json_str(const tdu_json* json);
// False unless the element is KEY or STR; otherwise the decoded text equals text.
bool tdu_json_str_equals(const tdu_json* json, const char* text);
// The value of an INT element (assertion otherwise), read as a C integer
// literal: a leading 0 means octal. Out-of-range values saturate.
int64_t tdu_json_i64(const tdu_json* json);
// The value of an INT or REAL element (assertion otherwise), independent of
// the process locale.
double tdu_json_f64(const tdu_json* json);

const char* tdu_json_elem_name(int32_t elem);
// Prints the rest of the elements, one line each, to standard output.
void tdu_json_dump(tdu_json* json);
