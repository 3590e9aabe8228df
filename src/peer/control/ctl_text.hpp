// Shared pieces of the control-record texts (camera control, audio control,
// pan-tilt-zoom, storage, battery, rotation, source and recording
// configuration): writing into a caller's fixed buffer and reading values
// out of the key/value and item grammar of string ranges.
//
// Numbers go through std::to_chars and the range parsers, never through the
// process locale: a comma-decimal locale must not change a single byte.
#pragma once

#include "foundation/tdu_sr.hpp"

#include <cstddef>
#include <cstdint>

// One piece of text composed before it goes into the caller's buffer.
// Longer pieces than the capacity are a programming error (asserted).
struct ctl_item {
    static constexpr int32_t CAPACITY = 128;
    char text[CAPACITY];
    int32_t len;
};

void ctl_item_clear(ctl_item* item);
void ctl_item_str(ctl_item* item, const char* s);
// printf "%.<precision>g" (precision 6 is "%g"), C locale.
void ctl_item_g(ctl_item* item, double v, int precision = 6);
void ctl_item_d(ctl_item* item, int64_t v);

// The caller's buffer. `needed` is the length of the whole text, `written`
// what the buffer holds; the buffer is terminated after every call.
struct ctl_out {
    char* buf;
    int32_t size;
    int32_t needed;
    int32_t written;
    bool full;
};

void ctl_out_init(ctl_out* out, char* buf, int32_t size);
// Appends bytes, cut wherever the buffer ends.
void ctl_out_raw(ctl_out* out, const char* s, int32_t n);
void ctl_out_str(ctl_out* out, const char* s);
void ctl_out_append_item(ctl_out* out, const ctl_item* item);
// Appends separator (when the text is not empty) and item as one whole:
// an item that does not fit is left out, and so is everything after it, so
// that the buffer always holds a prefix of the whole text that ends at an
// item boundary.
void ctl_out_item(ctl_out* out, char separator, const ctl_item* item);

// An item of constant text.
void ctl_out_word(ctl_out* out, char separator, const char* word);
// Items made of a key (with its '=') and a value; see ctl_out_item.
void ctl_out_kv_str(ctl_out* out, char separator, const char* key, const char* value);
void ctl_out_kv_g(ctl_out* out, char separator, const char* key, double value, int precision = 6);
void ctl_out_kv_d(ctl_out* out, char separator, const char* key, int64_t value);

// Reports caller misuse and returns TDU_ERR_ILLEGAL_ARGUMENT.
int32_t ctl_illegal(const char* what);
// True when an encoder's arguments are misused: no record, a negative size,
// or no buffer with a size.
bool ctl_bad_out(const void* record, const char* buf, int32_t size);

// True when a decoder's arguments are misused: no record or a length below -1.
bool ctl_bad_in(const void* record, int32_t len);

// A range over text[0, len); len -1 means NUL-terminated; NULL text is empty.
void ctl_sr_init(tdu_sr* sr, const char* text, int32_t len);
bool ctl_sr_is(const tdu_sr* sr, const char* word);
// Name tables of codes 1 to count: names[code - 1], "-" for any other code;
// and the code of the name that text[0, len) equals exactly (len -1:
// NUL-terminated), 0 for none or a NULL text.
const char* ctl_code_name(int32_t code, const char* const* names, int32_t count);
int32_t ctl_code_from_text(const char* text, int32_t len, const char* const* names, int32_t count);

// Calls f(key, value) for every "key=value" pair of a ';' list, the key
// trimmed. nested: values may hold parenthesised lists with ';' inside.
template <typename F> void ctl_each_kv(const tdu_sr* list, bool nested, F f) {
    tdu_sr sr = *list;
    sr.cursor = sr.begin;
    tdu_sr key, value;
    while (nested ? tdu_sr_next_nested_kv(&sr, &key, &value) : tdu_sr_next_kv(&sr, &key, &value)) {
        tdu_sr_trim(&key);
        f(&key, &value);
    }
}

// The same over text[0, len) (len -1: NUL-terminated; NULL text: empty).
template <typename F> void ctl_each_kv(const char* text, int32_t len, bool nested, F f) {
    tdu_sr sr;
    ctl_sr_init(&sr, text, len);
    ctl_each_kv(&sr, nested, f);
}

// Calls f(name, args) for every item of a ',' list, the name trimmed.
template <typename F> void ctl_each_item(const tdu_sr* list, F f) {
    tdu_sr sr = *list;
    sr.cursor = sr.begin;
    tdu_sr name, args;
    while (tdu_sr_next_item(&sr, &name, &args)) {
        tdu_sr_trim(&name);
        f(&name, &args);
    }
}

// The same over text[0, len) (len -1: NUL-terminated; NULL text: empty).
template <typename F> void ctl_each_item(const char* text, int32_t len, F f) {
    tdu_sr sr;
    ctl_sr_init(&sr, text, len);
    ctl_each_item(&sr, f);
}

// Calls f(word) for every element of a ',' list, trimmed.
template <typename F> void ctl_each_token(const tdu_sr* list, F f) {
    tdu_sr sr = *list;
    sr.cursor = sr.begin;
    tdu_sr token;
    while (tdu_sr_next_token(&sr, ',', &token)) {
        tdu_sr_trim(&token);
        f(&token);
    }
}

// Each reads the whole range as one value and stores it only when every
// byte of the range was consumed; on failure the output is not touched.
bool ctl_parse_f32(const tdu_sr* value, float* out);
// Base 10 or 0 (base detection); a value outside int32 is not stored.
bool ctl_parse_i32(const tdu_sr* value, int base, int32_t* out);
// Two floats joined by ',': both are stored, or neither.
bool ctl_parse_f32_pair(const tdu_sr* value, float* a, float* b);
// WxH of two decimal integers.
bool ctl_parse_size(const tdu_sr* value, int32_t* w, int32_t* h);

// The same over text[0, len) (len -1: NUL-terminated; NULL text: empty).
template <typename F> void ctl_each_token(const char* text, int32_t len, F f) {
    tdu_sr sr;
    ctl_sr_init(&sr, text, len);
    ctl_each_token(&sr, f);
}
