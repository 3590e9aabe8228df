// Property bundles, holders and editor definitions.
//
// A bundle holds one value for every property definition of its maker: the
// settings of one filter instance. A bundle that has been shared is only
// read; a change is made on a uniquely referenced bundle between a begin and
// an end, which collect the bits of the values that changed, and a holder
// does the copy-on-write for its owner. Bundles compare with each other,
// persist as a "props" XML element with an optional hex blob, and describe
// themselves to an editor through an editor definition.
//
// Not locked: the begin, set and end calls of one change run on one thread;
// a reader of a shared bundle on another queue never sees a change.
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vprop.hpp"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <cstdio>

extern const c3_class vprop_bundle_class;
extern const c3_class vprop_holder_class;
extern const c3_class vprop_bundle_editor_def_class;

// A c3_array of 8-byte elements whose data are the values.
struct vprop_bundle : c3_array {
    c3_ref<::vmaker> vmaker; // the maker whose definitions the values follow
    bool _change_in_progress = false;
    uint32_t modified_mask = 0;   // bit i: value i changed in the current change
    vprop_value* items = nullptr; // prop_count values, owned

    explicit vprop_bundle(::vmaker* maker);
    ~vprop_bundle() override;
};

// A new bundle with every value at its default. A maker that needs a
// template must have its template id.
c3_ref<vprop_bundle> vprop_bundle_create(::vmaker* maker);
// A new bundle of the same maker with copies of all values, no change in
// progress, an empty mask.
c3_ref<vprop_bundle> vprop_bundle_copy(const vprop_bundle* me);

// The bundle must be uniquely referenced and not in a change; clears the mask.
void vprop_bundle_begin_change(vprop_bundle* me);
// During a change: stores obj (retained) when it differs from the value;
// sets bit index in the mask either way.
void vprop_bundle_set_prop_val_res(vprop_bundle* me, int32_t index, c3_obj* obj);
void vprop_bundle_set_prop_val_image(vprop_bundle* me, int32_t index, c3_obj* obj);
void vprop_bundle_set_prop_val_obj(vprop_bundle* me, int32_t index, c3_obj* obj);
// Ends the change; the mask stays readable until the next begin.
void vprop_bundle_end_change(vprop_bundle* me);

// False when b is NULL or the makers differ; else true when every compared
// value is equal.
bool vprop_bundle_equals(const vprop_bundle* a, const vprop_bundle* b);
// 0 different, 1 equal apart from transition properties, 2 equal.
int32_t vprop_bundle_compare(const vprop_bundle* a, const vprop_bundle* b);
// True when some value stored as XML or as a blob differs from its default.
bool vprop_bundle_has_non_default_values(const vprop_bundle* me);

// One complete "props" element at indent: the values that differ from their
// defaults as key and value elements one tab deeper (cut to 127
// characters), and a "pblob" element when blob-stored values differ; every
// line ends with '\n'.
void vprop_bundle_write_props_to_xml(const vprop_bundle* me, FILE* file, const char* indent);
// The blob-stored values that differ from their defaults as records
// {id, size, value} (32-bit little-endian words) in lower-case hex.
void vprop_bundle_write_props_to_blob(const vprop_bundle* me, FILE* file);
// The reader stands on a "props" element. 1 on success; -1 when the node is
// not a "props" element or the structure is broken; else the reader's
// result. Values set before a failure stay set with their bits. Needs a
// change in progress.
int vprop_bundle_read_props_from_xml(vprop_bundle* me, xmlTextReaderPtr reader);
// The reader stands on an element whose text is a blob: the result of
// reading the text. Needs a change in progress.
int vprop_bundle_read_props_from_blob(vprop_bundle* me, xmlTextReaderPtr reader);

// ---- holders ----------------------------------------------------------------

struct vprop_holder : c3_obj {
    c3_ref<vprop_bundle> props;
    bool _change_in_progress = false;

    vprop_holder() { clazz = &vprop_holder_class; }
};

c3_ref<vprop_holder> vprop_holder_create(vprop_bundle* props);
// Replaces a shared bundle by a copy, then begins the change on it.
void vprop_holder_begin_change(vprop_holder* me);
void vprop_holder_set_prop_val_res(vprop_holder* me, int32_t index, c3_obj* obj);
void vprop_holder_set_prop_val_image(vprop_holder* me, int32_t index, c3_obj* obj);
void vprop_holder_set_prop_val_obj(vprop_holder* me, int32_t index, c3_obj* obj);
// Ends the change on the holder and its bundle; the bundle's mask tells
// what changed.
void vprop_holder_end_change(vprop_holder* me);

// ---- editor definitions ---------------------------------------------------------

// Editor entry kinds.
inline constexpr int32_t VPROP_EDITOR_BOOL = 1;
inline constexpr int32_t VPROP_EDITOR_LINEAR_RANGE = 2;
inline constexpr int32_t VPROP_EDITOR_LIST_ELEMENT = 3;
inline constexpr int32_t VPROP_EDITOR_STRING = 4;
inline constexpr int32_t VPROP_EDITOR_COLOR = 6;
inline constexpr int32_t VPROP_EDITOR_DIRECTION = 7;
inline constexpr int32_t VPROP_EDITOR_DURATION = 8;
inline constexpr int32_t VPROP_EDITOR_REFRAMING_MODE = 9;
inline constexpr int32_t VPROP_EDITOR_OUTER_FILL_MODE = 10;
inline constexpr int32_t VPROP_EDITOR_FRAME_FORMAT = 11;

struct vprop_editor_entry {
    int32_t kind = 0;
    int32_t section = 0;    // editor section of a template item; 0 for the static definitions
    int32_t flag = 0;       // VPROP_FLAG_EDITOR_FLAG of the definition, as 0 or 1
    char* text = nullptr;   // owned, or NULL; a template item: its header
    char* title = nullptr;  // owned: the title key; a template item: its title, or NULL
    int32_t prop_index = 0; // the definition's index in the maker
    // Linear range: minimum, maximum (the record's raw words), 0; list
    // element: element index, element minimum and maximum (float bits);
    // other kinds: 0, 0, 0.
    uint32_t params[3] = {0, 0, 0};
};

struct vprop_bundle_editor_def : c3_obj {
    char* name = nullptr; // owned: the maker's name
    int32_t entry_count = 0;
    vprop_editor_entry* entries = nullptr; // owned

    vprop_bundle_editor_def() { clazz = &vprop_bundle_editor_def_class; }
    ~vprop_bundle_editor_def() override;
};

c3_ref<vprop_bundle_editor_def> vprop_bundle_editor_def_create();
// Frees the entries there were and copies entries[0..count) with their texts.
void vprop_bundle_editor_def_set_entries(vprop_bundle_editor_def* me, const vprop_editor_entry* entries,
                                         int32_t count);
// The entries of the maker's definitions with VPROP_FLAG_EDITOR, by display
// order (ties keep definition order), list properties one entry per element.
c3_ref<vprop_bundle_editor_def> vprop_bundle_editor_def_create_for(const ::vmaker* maker);
