// Typed properties of the mixer: the definition record of one adjustable
// parameter, its value cell, the operations on one value (initialise, copy,
// clear, compare, default test, reset), the XML form of one value and the
// reader of property definitions written in XML.
//
// Static definitions live in constant data and are never freed; definitions
// read from XML are heap records freed with vprop_def_free.
//
// Numbers in XML are written and read the same way whatever the process
// locale ("%g" in the C locale, from_chars).
//
// Not synchronised: definitions are constant once made; a value belongs to
// its bundle.
#pragma once

#include "foundation/c3_obj.hpp"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <cstdio>
#include <string>

// An 8-byte value cell. Scalars of 4 bytes occupy its first 4 bytes; 8-byte
// scalars fill it; object types hold one reference to a c3_obj, or NULL.
union vprop_value {
    int32_t i32;
    float f32;
    int64_t i64;
    double f64;
    c3_obj* obj;
    uint8_t bytes[8];
};
static_assert(sizeof(vprop_value) == 8);

using vprop_type_id = int32_t;
inline constexpr vprop_type_id VPROP_TYPE_BOOL = 1;           // int32 0 or 1
inline constexpr vprop_type_id VPROP_TYPE_STRING = 2;         // c3_string or NULL
inline constexpr vprop_type_id VPROP_TYPE_OBJ = 3;            // any object or NULL
inline constexpr vprop_type_id VPROP_TYPE_INT32 = 10;         // also packed colours
inline constexpr vprop_type_id VPROP_TYPE_FLOAT32 = 11;       //
inline constexpr vprop_type_id VPROP_TYPE_IMAGE_DEF = 14;     // vres_image_def or NULL
inline constexpr vprop_type_id VPROP_TYPE_IMAGE = 15;         // loaded vres or NULL
inline constexpr vprop_type_id VPROP_TYPE_SHADER = 17;        // loaded vres or NULL
inline constexpr vprop_type_id VPROP_TYPE_FLOAT32_LIST = 267; // c3_array_f32 or NULL
// Types 12 and 13 are 8-byte scalars, 16 and 18 resource definitions; they
// have no name and no XML or blob form.

using vprop_fmt_id = int32_t;
inline constexpr vprop_fmt_id VPROP_FMT_NONE = 0;
inline constexpr vprop_fmt_id VPROP_FMT_DURATION = 1;
inline constexpr vprop_fmt_id VPROP_FMT_COLOR = 2;
inline constexpr vprop_fmt_id VPROP_FMT_DIRECTION = 3;
inline constexpr vprop_fmt_id VPROP_FMT_TEST_PATTERN = 4;
inline constexpr vprop_fmt_id VPROP_FMT_LINEAR_RANGE = 5;
inline constexpr vprop_fmt_id VPROP_FMT_CENTER = 6;
inline constexpr vprop_fmt_id VPROP_FMT_REFRAMING_MODE = 7;
inline constexpr vprop_fmt_id VPROP_FMT_OUTER_FILL_MODE = 9;
inline constexpr vprop_fmt_id VPROP_FMT_LIST = 10;
inline constexpr vprop_fmt_id VPROP_FMT_FRAME_FORMAT = 11;

inline constexpr uint32_t VPROP_FLAG_BLOB = 0x01;         // persisted in the bundle's hex blob
inline constexpr uint32_t VPROP_FLAG_XML = 0x02;          // persisted as an XML key and value
inline constexpr uint32_t VPROP_FLAG_EDITOR = 0x04;       // gets editor entries
inline constexpr uint32_t VPROP_FLAG_NOT_COMPARED = 0x08; // left out of bundle equality
inline constexpr uint32_t VPROP_FLAG_RESET_TO_PREFERRED = 0x10;
inline constexpr uint32_t VPROP_FLAG_EDITOR_FLAG = 0x20; // copied into the editor entries' flag
inline constexpr uint32_t VPROP_FLAG_TRAN = 0x40;        // a transition property

// A 32-bit word of a format record: float for float properties, integer for
// integer ones.
union vprop_word {
    int32_t i;
    float f;
    uint32_t u;
};

// Parameters of a format. A record carries only the fields its format reads.
struct vprop_fmt_arg {
    const char* title_ns = nullptr; // title namespace, or NULL
    vprop_word min = {0};           // linear range
    vprop_word max = {0};
    float elem_min = 0.0f; // list elements
    float elem_max = 0.0f;
    int32_t elem_count = 0;
    const char* const* elem_keys = nullptr;
    int32_t key_count = 0;
};

// A value computed on demand (a borrowed value: the caller copies it).
typedef vprop_value (*vprop_value_provider)();
// The resource definition a maker loads into an empty property (a new
// reference).
typedef c3_ref<c3_obj> (*vprop_autoinit)();

struct vprop_def {
    int32_t prop_id = -1;       // the id in the hex blob, -1: never in a blob
    int32_t display_order = 0;  // sort key of the editor entries
    vprop_type_id type_id = 0;  //
    vprop_fmt_id fmt_id = 0;    //
    uint32_t flags = 0;         // VPROP_FLAG_*
    const char* name = nullptr; // the key in XML and the base of the editor title
    const vprop_fmt_arg* fmt_arg = nullptr;
    vprop_value default_value = {.i64 = 0};
    vprop_value preferred_value = {.i64 = 0};
    vprop_value_provider default_value_provider = nullptr;
    vprop_value_provider preferred_value_provider = nullptr;
    vprop_autoinit autoinit = nullptr;
};

// Bytes of a value of the type: 4, 8 or the pointer size. Any other type id
// is a programming error.
int32_t vprop_type_size(vprop_type_id type_id);
// True for the types whose cell holds an object.
bool vprop_type_is_obj(vprop_type_id type_id);

// The default (the provider's result, else default_value), borrowed.
vprop_value vprop_default(const vprop_def* def);
// Clears the cell and stores a copy of the default.
void vprop_init(const vprop_def* def, vprop_value* cell);
// Scalars are copied by size; objects: the new one retained, the old one
// released, the pointer stored.
void vprop_copy(const vprop_def* def, const vprop_value* src, vprop_value* dst);
// Objects: released and NULL; scalars are left as they are.
void vprop_clear(const vprop_def* def, vprop_value* cell);
bool vprop_is_default(const vprop_def* def, const vprop_value* cell);
// Stores a copy of the preferred value with VPROP_FLAG_RESET_TO_PREFERRED,
// else of the default.
void vprop_reset_value(const vprop_def* def, vprop_value* cell);
// Scalars compare byte-wise (0.0 differs from -0.0, equal NaN bits are
// equal); float lists compare as floats (a NaN element never matches);
// strings by text; resources by their definitions.
bool vprop_equals(const vprop_def* def, const vprop_value* a, const vprop_value* b);

// One value as an XML element: indent before, "\n" after; a NULL indent
// writes neither. Only the types with an XML form (bool, string, int32,
// float32, image definition) may be written.
void vprop_xml_write_value(FILE* file, const char* indent, const vprop_def* def, const vprop_value* cell);

// Readers of one value element; the reader stands on the element. 2: a
// value was read (the reader stands on the element's end, or on an empty
// element); 1: the element is not of the reader's kind, it was skipped and
// the value left alone; 0 or negative: reader error.
int vprop_xml_read_bool(xmlTextReaderPtr reader, int32_t* value);             // "true", "false"
int vprop_xml_read_string(xmlTextReaderPtr reader, c3_ref<c3_string>* value); // "null", "string"
int vprop_xml_read_integer(xmlTextReaderPtr reader, int32_t* value);          // "integer", "int32"
int vprop_xml_read_real(xmlTextReaderPtr reader, float* value);               // "real", "float32"

// The number in an "integer" text: "0x" and hexadecimal digits as unsigned
// 32 bits, else signed decimal. Leading white space and a '+' are allowed;
// text without digits is 0; values out of range saturate.
int32_t vprop_parse_integer(const char* text);
// The number in a "real" text (decimal or hexadecimal float, "inf", "nan"),
// always with '.' as the decimal point; text without a number is 0.
float vprop_parse_real(const char* text);
// "%g" of the value, always with '.' as the decimal point.
std::string vprop_format_real(float value);

// The reader stands on a "propdef" element. 1 with *out a new definition
// (free with vprop_def_free), 1 with *out NULL when the element described no
// usable property (skipped), or the reader's error (nothing made).
int vprop_def_xml_read(xmlTextReaderPtr reader, vprop_def** out);
// The reader stands on a "format" element of a definition of type_id. 1 (the
// element read), or the reader's error with *fmt_id 0 and *fmt_arg NULL.
int vprop_def_xml_read_format(xmlTextReaderPtr reader, vprop_type_id type_id, vprop_fmt_id* fmt_id,
                              vprop_fmt_arg** fmt_arg);
// Frees a definition read from XML: name, format record, object default.
void vprop_def_free(vprop_def* def);

// Editor title key: "$$NAME", or "$$NAME.NS" with the format record's title
// namespace. For element j of a list: "$$NAME.KEY" with key j while keys
// remain, else "$$NAME" (element < 0: the property's own title).
std::string vprop_def_editor_title(const vprop_def* def, int32_t element = -1);
