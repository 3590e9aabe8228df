// The maker record: the factory and updater of one kind of mixer filter
// owns the ordered list of property definitions of that kind. Bundles of
// property values follow this list (the index of a definition is the index
// of its value in a bundle and of its bit in a modified mask).
//
// This module holds the record and what bundles and editors need of it: the
// base equality, the list of definitions, lookup by name, kind names and the
// editor definition. Concrete makers derive from it and override the
// operations they provide.
//
// Used from the thread that owns the mixer objects (the main queue).
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/vprop.hpp"
#include "mixer/vprop_defs.hpp"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <cstdio>

extern const c3_class vmaker_class;

struct vprop_bundle_editor_def;

inline constexpr int32_t VMAKER_KIND_NONE = 0;
inline constexpr int32_t VMAKER_KIND_TRANSITION = 2;
inline constexpr int32_t VMAKER_KIND_MULTIVIEW = 3;
inline constexpr int32_t VMAKER_KIND_INPUT = 4;
inline constexpr int32_t VMAKER_KIND_GENERATOR = 5;
inline constexpr int32_t VMAKER_KIND_OVERLAY = 6;

struct vmaker : c3_obj {
    int32_t kind = VMAKER_KIND_NONE;
    const char* name = nullptr; // static, not owned
    bool needs_a_template = false;
    bool has_loads = false;
    bool is_overlay = false;
    char* template_id = nullptr; // owned, or NULL
    int32_t prop_count = 0;
    const vprop_def** prop_defs = nullptr;      // owned array of borrowed definitions
    c3_ref<vprop_bundle_editor_def> editor_def; // built on the first request

    vmaker();
    ~vmaker() override;

    // True when other is present, of the same kind and name, and the template
    // ids are both absent or equal texts.
    virtual bool equals(const vmaker* other) const;
    virtual bool has_template() const { return false; }
    virtual void write_template(FILE* file, const char* indent) const;
    // Base: skips the element; the reader's result.
    virtual int read_template_from_xml(xmlTextReaderPtr reader);
    virtual void use_default_template() {}
    // Base: builds editor_def once from the definitions.
    virtual vprop_bundle_editor_def* get_editor_def();
};

// A bare maker: kind 0, no definitions, base operations.
c3_ref<vmaker> vmaker_create();
bool vmaker_equals(const vmaker* me, const vmaker* other);
vprop_bundle_editor_def* vmaker_get_editor_def(vmaker* me);

// Concatenates the lists into prop_defs (replacing any list before); sets
// has_loads when a definition has an autoinit.
void _vmaker_init_prop_lst(vmaker* me, const vprop_def_lst* lsts, int32_t n);
void _vmaker_free_prop_lst(vmaker* me);
// The index of the first definition named name, or -1.
int32_t vmaker_prop_index(const vmaker* me, const char* name);

// "transition", "multiview", "input", "generator", "overlay"; "none" for any
// other kind.
const char* vmaker_kind_name(int32_t kind);
// The kind of one of those words (case-sensitive), 0 for any other.
int32_t vmaker_kind_from_name(const char* name);
