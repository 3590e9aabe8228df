// amf: the AMF0 values of the RTMP commands and stream metadata.
//
// A bounded writer that appends values and named object properties to a
// caller's buffer, and a reader that walks a received buffer and reports
// every value and property to a table of visitor functions. Both work on one
// cursor over the buffer; the bytes are written and read with the byte
// writer and reader of the foundation.
//
// Values (one marker byte ahead of each body; multi-byte fields big-endian):
//   0x00 number      8-byte IEEE 754 double
//   0x01 boolean     1 byte, nonzero is true
//   0x02 string      16-bit length, then the bytes (no terminator)
//   0x03 object      properties, closed by 0x00 0x00 0x09
//   0x05 null, 0x06 undefined (no body)
//   0x08 ECMA array  4-byte count (skipped, never compared), then properties
// A property is a 16-bit name length, the name, then one value. The other
// markers (strict arrays, dates, long strings, typed objects...) are neither
// read nor written.
//
// Strings found in a buffer are handed over as string references: a pointer
// to the 2-byte length, followed by the bytes, without a terminator; the
// reference lives as long as the buffer.
//
// Reading never touches a byte outside [cur, end). Malformed input makes the
// read return false with one (rate-limited) log line of module "amf" where
// the cause is not a plain lack of bytes; the slots already called stay
// called, so a visitor that collects values must take a partial object.
// Objects nest at most AMF_MAX_DEPTH levels deep: a deeper one is malformed.
//
// Plain functions on the caller's buffer: no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t AMF_NUMBER = 0x00;
inline constexpr uint8_t AMF_BOOLEAN = 0x01;
inline constexpr uint8_t AMF_STRING = 0x02;
inline constexpr uint8_t AMF_OBJECT = 0x03;
inline constexpr uint8_t AMF_NULL = 0x05;
inline constexpr uint8_t AMF_UNDEFINED = 0x06;
inline constexpr uint8_t AMF_ECMA_ARRAY = 0x08;
inline constexpr uint8_t AMF_OBJECT_END = 0x09;

// Levels of objects inside objects, the outermost one counting as 1.
inline constexpr int32_t AMF_MAX_DEPTH = 32;

// One buffer: `end` is one past the last byte that may be read or written,
// `cur` the position of the next value; `cur - start` bytes written so far.
struct amf_cursor {
    uint8_t* start;
    uint8_t* end;
    uint8_t* cur;
};

void amf_init(amf_cursor* cursor, void* buf, size_t len);
// A cursor for reading received bytes: the readers never write through it.
void amf_init(amf_cursor* cursor, const void* buf, size_t len);

// ---- string references ---------------------------------------------------------------

// The big-endian 16-bit value at p (a string's length).
uint16_t amf_rd_u16(const uint8_t* p);
// The bytes of string reference s (s + 2).
const char* amf_str_chars(const uint8_t* s);
// A heap copy of s with a terminating NUL (free it); NULL when memory is short.
char* amf_str_dup(const uint8_t* s);
// Compares the first min(length of s, length of text) bytes; when equal,
// the length of s minus the length of text. 0 means equal.
int amf_str_cmp(const uint8_t* s, const char* text);

// ---- reader --------------------------------------------------------------------------

// Properties of objects; `name` is a string reference. Every slot may be
// empty (then it is skipped).
struct amf_prop_visitor {
    void (*obj_begin)(void* ctx);
    void (*obj_end)(void* ctx);
    void (*num)(void* ctx, const uint8_t* name, double value);
    void (*boolean)(void* ctx, const uint8_t* name, bool value);
    void (*str)(void* ctx, const uint8_t* name, const uint8_t* value);
    void (*null)(void* ctx, const uint8_t* name);
    void (*undef)(void* ctx, const uint8_t* name);
    void (*nested_begin)(void* ctx, const uint8_t* name);
    void (*nested_end)(void* ctx);
};

// Top-level values, then the table for the properties of every object met
// at top level.
struct amf_visitor {
    void (*num)(void* ctx, double value);
    void (*boolean)(void* ctx, bool value);
    void (*str)(void* ctx, const uint8_t* value);
    void (*null)(void* ctx);
    void (*undef)(void* ctx);
    void (*obj_begin)(void* ctx);
    void (*obj_end)(void* ctx);
    amf_prop_visitor props;
};

// Each reader returns true (or a reference) on success and leaves the cursor
// where it was on failure. A NULL visitor table only checks and skips.

// The string value at cur (marker 0x02, the whole string inside the buffer),
// advancing past it; NULL otherwise.
const uint8_t* amf_rd_str(amf_cursor* cursor);
// The number value at cur (marker 0x00, 9 bytes), advancing past it.
bool amf_rd_num(amf_cursor* cursor, double* out);
// The object or ECMA array whose marker is at cur, reported to the property
// visitor; cur is then after its end marker.
bool amf_rd_obj(amf_cursor* cursor, void* ctx, const amf_prop_visitor* visitor);
// One value of any supported type.
bool amf_rd_val(amf_cursor* cursor, void* ctx, const amf_visitor* visitor);
// Values until cur equals end.
bool amf_rd_all(amf_cursor* cursor, void* ctx, const amf_visitor* visitor);

// ---- writer --------------------------------------------------------------------------

// Each writer first checks the room it needs (end - cur); when it is short,
// or a text is longer than 65,535 bytes, it writes nothing and returns false.
// The room of an object and of a property also holds the object's 3-byte end
// marker, so that a sequence of successful writes can always be closed.
// Texts are NUL-terminated UTF-8.

bool amf_wr_num(amf_cursor* cursor, double d);
bool amf_wr_bool(amf_cursor* cursor, bool b);
bool amf_wr_str(amf_cursor* cursor, const char* s);
bool amf_wr_null(amf_cursor* cursor);
bool amf_wr_undef(amf_cursor* cursor);
// Writes 0x03; needs 4 bytes.
bool amf_wr_obj_begin(amf_cursor* cursor);
bool amf_wr_obj_end(amf_cursor* cursor);
bool amf_wr_prop_num(amf_cursor* cursor, const char* name, double d);
bool amf_wr_prop_bool(amf_cursor* cursor, const char* name, bool b);
bool amf_wr_prop_str(amf_cursor* cursor, const char* name, const char* s);
bool amf_wr_prop_null(amf_cursor* cursor, const char* name);
bool amf_wr_prop_undef(amf_cursor* cursor, const char* name);
