// Bindings: short operator programs that turn property values of a shape
// composition maker into one attribute of one shape.
//
// A binding is read once from its "binding" element and then only run: the
// program works on a stack of at most four typed values (fetching property
// values, quoting, colour and dimension texts, value tables, a new alpha)
// and the top value left at the end becomes the attribute's text, written
// into the holder's own copy of the composition.
//
// Not synchronised: bindings belong to their maker and run where its
// property processing runs.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <vector>

extern const c3_class vshape_binding_class;
extern const c3_class vshape_op_class;
extern const c3_class vshape_op_getprop_class;
extern const c3_class vshape_op_quote_class;
extern const c3_class vshape_op_setalpha_class;
extern const c3_class vshape_op_tocolor_class;
extern const c3_class vshape_op_todim_class;
extern const c3_class vshape_op_toenum_class;
extern const c3_class vshape_op_mustache_class;

struct vmaker;
struct vprop_bundle;
struct vprop_holder;

// Stack value types (those of the property types).
inline constexpr int32_t VSHAPE_OP_BOOL = 1;
inline constexpr int32_t VSHAPE_OP_OBJ = 2; // a c3_string or NULL
inline constexpr int32_t VSHAPE_OP_INT32 = 10;
inline constexpr int32_t VSHAPE_OP_FLOAT32 = 11;

struct vshape_op_value {
    int32_t type = 0;
    union {
        bool b;
        c3_obj* obj; // retained by the stack or the table that holds it
        int32_t i32;
        float f32;
        uint8_t bytes[8];
    };
    vshape_op_value() : bytes{0, 0, 0, 0, 0, 0, 0, 0} {}
};

struct vshape_op_stack {
    vshape_op_value items[4];
    int32_t index = 0; // values held
};

// Pushes v (an object is retained); dropped when four values are held.
void vshape_op_stack_push(vshape_op_stack* stack, const vshape_op_value& v);
// Removes and returns the top value; the caller owns a popped object.
vshape_op_value vshape_op_stack_pop(vshape_op_stack* stack);

struct vshape_op : c3_obj {
    uint32_t prop_mask = 0; // bit (i mod 32) for every property i read

    vshape_op();
    // The reader stands on the operator's element: 2 keep the operator, 1
    // drop it, below 1 the reader failed. Base: skips the element, 2.
    virtual int load(vmaker* maker, xmlTextReaderPtr reader);
    // False (the stack unchanged) when the input is missing or of another
    // type. Base: false.
    virtual bool exec(const vprop_bundle* bundle, vshape_op_stack* stack);
};

struct vshape_op_getprop : vshape_op {
    int32_t index = -1;
    vshape_op_getprop();
    int load(vmaker* maker, xmlTextReaderPtr reader) override;
    bool exec(const vprop_bundle* bundle, vshape_op_stack* stack) override;
};

struct vshape_op_quote : vshape_op {
    vshape_op_quote();
    bool exec(const vprop_bundle* bundle, vshape_op_stack* stack) override;
};

struct vshape_op_setalpha : vshape_op {
    vshape_op_setalpha();
    bool exec(const vprop_bundle* bundle, vshape_op_stack* stack) override;
};

struct vshape_op_tocolor : vshape_op {
    bool alpha = false; // "rgba(...)" instead of "#RRGGBB"
    vshape_op_tocolor();
    int load(vmaker* maker, xmlTextReaderPtr reader) override;
    bool exec(const vprop_bundle* bundle, vshape_op_stack* stack) override;
};

// The multiplier and the constant are read and kept; the conversion writes
// the value as it comes with the unit appended.
struct vshape_op_todim : vshape_op {
    float multiplier = 1.0f;
    float constant = 0.0f;
    char* unit = nullptr; // owned, or NULL
    vshape_op_todim();
    ~vshape_op_todim() override;
    int load(vmaker* maker, xmlTextReaderPtr reader) override;
    bool exec(const vprop_bundle* bundle, vshape_op_stack* stack) override;
};

struct vshape_op_toenum : vshape_op {
    std::vector<vshape_op_value> table; // types 2, 10 and 11; objects retained
    vshape_op_toenum();
    ~vshape_op_toenum() override;
    int load(vmaker* maker, xmlTextReaderPtr reader) override;
    bool exec(const vprop_bundle* bundle, vshape_op_stack* stack) override;
    void clear_table();
};

// Neither loads nor runs; never made by the binding reader.
struct vshape_op_mustache : vshape_op {
    vshape_op_mustache();
};

c3_ref<vshape_op_getprop> vshape_op_getprop_create();
c3_ref<vshape_op_quote> vshape_op_quote_create();
c3_ref<vshape_op_setalpha> vshape_op_setalpha_create();
c3_ref<vshape_op_tocolor> vshape_op_tocolor_create();
c3_ref<vshape_op_todim> vshape_op_todim_create();
c3_ref<vshape_op_toenum> vshape_op_toenum_create();
c3_ref<vshape_op_mustache> vshape_op_mustache_create();

struct vshape_binding : c3_obj {
    uint32_t prop_mask = 0;
    char* shape = nullptr; // owned: the target shape id
    char* attr = nullptr;  // owned: the target attribute
    vshape_op_stack _stack;
    c3_ref<c3_obj_list> ops; // of vshape_op, or NULL

    vshape_binding();
    ~vshape_binding() override;
};

c3_ref<vshape_binding> vshape_binding_create();
// The reader stands on a "binding" element. 2: a complete binding; 1:
// "shape" or "attr" missing (the element is skipped, the binding unusable);
// below 1: the reader failed.
int vshape_binding_load(vshape_binding* me, vmaker* maker, xmlTextReaderPtr reader);
// Runs the program on the holder's bundle; when every operator succeeds
// and a non-bool value is left, writes it into the shape's attribute
// through the maker (a vmaker_shape_compo).
void vshape_binding_exec(vshape_binding* me, vmaker* maker, vprop_holder* holder);
