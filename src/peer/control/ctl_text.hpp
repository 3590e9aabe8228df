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
// printf "%f", C locale.
void ctl_item_f(ctl_item* item, double v);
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

// Each reads the whole range as one value and stores it only when every
// byte of the range was consumed; on failure the output is not touched.
bool ctl_parse_f32(const tdu_sr* value, float* out);
bool ctl_parse_f64(const tdu_sr* value, double* out);
// Base 10 or 0 (base detection); a value outside int32 is not stored.
bool ctl_parse_i32(const tdu_sr* value, int base, int32_t* out);
// Two floats joined by ',': both are stored, or neither.
bool ctl_parse_f32_pair(const tdu_sr* value, float* a, float* b);
// WxH of two decimal integers.
bool ctl_parse_size(const tdu_sr* value, int32_t* w, int32_t* h);
