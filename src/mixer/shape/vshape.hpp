// Shapes: the drawable elements of a shape composition (a coloured
// rectangle, an image, a text or a video input of the composition filter).
//
// A shape holds no geometric values itself: each of its thirteen geometric
// attributes is an index into the dimension list of the composition that
// holds it (0: unset, which reads entry 0, {0, 0.0}), so that animations can
// interpolate between entries of the same list and the filter resolves every
// value in one pass. Image and text shapes describe their picture by a
// resource definition; a definition shared with another copy of the
// composition is copied before it is changed.
//
// Not synchronised: a shape is changed only while one composition owns it
// alone (copy on write, see vshape_compo).
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/context/vres.hpp"

#include <cstdint>

extern const c3_class vshape_class;
extern const c3_class vshape_raster_class;
extern const c3_class vshape_image_class;
extern const c3_class vshape_text_class;
extern const c3_class vshape_rect_class;
extern const c3_class vshape_video_class;

struct vshape_compo;

// Units of a dimension value.
inline constexpr uint8_t VSHAPE_UNIT_NUMBER = 0;
inline constexpr uint8_t VSHAPE_UNIT_VW = 1;
inline constexpr uint8_t VSHAPE_UNIT_VH = 2;
inline constexpr uint8_t VSHAPE_UNIT_PX = 3;

struct vshape_dim {
    uint8_t unit = VSHAPE_UNIT_NUMBER;
    uint8_t _pad[3] = {0, 0, 0};
    float value = 0.0f;
};
static_assert(sizeof(vshape_dim) == 8);

// Value kinds of the geometric attributes.
inline constexpr int32_t VSHAPE_KIND_LENGTH = 1;   // px, vw, vh
inline constexpr int32_t VSHAPE_KIND_ANGLE = 2;    // radians, deg, turn
inline constexpr int32_t VSHAPE_KIND_SCALAR = 3;   // number, %
inline constexpr int32_t VSHAPE_KIND_FRACTION = 4; // number, %, px, vw, vh

// Reframing modes of a video shape.
inline constexpr int32_t VSHAPE_REFRAMING_FIT = 0;
inline constexpr int32_t VSHAPE_REFRAMING_FILL = 1;
inline constexpr int32_t VSHAPE_REFRAMING_STRETCH = 2;

// Reads a value text of the given kind; false (out untouched) when the text
// holds no number or a unit the kind does not accept.
bool vshape_dim_parse(const char* text, int32_t kind, vshape_dim* out);
// The value an attribute of that kind takes when its text does not parse.
vshape_dim vshape_dim_default(int32_t kind);

struct vshape : c3_obj {
    char* id = nullptr; // owned copy; NULL when none
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t rotation = 0;
    int32_t scale = 0;
    int32_t alpha = 0;
    int32_t anchor_x = 0;
    int32_t anchor_y = 0;
    int32_t crop_left = 0;
    int32_t crop_right = 0;
    int32_t crop_bottom = 0;
    int32_t crop_top = 0;

    vshape();
    ~vshape() override;

    // A new shape of the same class and values; the indexes refer to the
    // dimension list of the composition copy made at the same time.
    virtual c3_ref<vshape> clone() const;
    // The index field and value kind of a geometric attribute; false for
    // other names.
    virtual bool get_attr_ref(const char* name, int32_t** index, int32_t* kind);
    // The name of the first geometric attribute whose index is `index`;
    // NULL for 0 or no match.
    const char* get_attr_name(int32_t index) const;
    // Sets an attribute from text; false for names no class handles.
    virtual bool set_attr(vshape_compo* compo, const char* name, const char* text);
    // The same with a string object; NULL changes nothing for geometric
    // attributes, "id", "color", "reframing" and "channel" (false).
    virtual bool set_attr_obj(vshape_compo* compo, const char* name, c3_string* value);

  protected:
    void _copy_to(vshape* other) const;
};

struct vshape_raster : vshape {
    c3_ref<vres_def> def;   // NULL until first needed
    int32_t res_index = -1; // index in the composition's resources; -1 without a definition

    vshape_raster();
    c3_ref<vshape> clone() const override;
    // The definition ready to be changed: created on first use (taking the
    // composition's next resource index), copied when shared.
    vres_def* _mutate_def(vshape_compo* compo, const c3_class* def_class);

  protected:
    bool _set_raster(vshape_compo* compo, const char* name, const char* text, bool null_value, bool* handled);
    virtual c3_ref<vshape_raster> _new_same() const;
};

struct vshape_image : vshape_raster {
    vshape_image();
    bool set_attr(vshape_compo* compo, const char* name, const char* text) override;
    bool set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) override;

  protected:
    c3_ref<vshape_raster> _new_same() const override;
};

struct vshape_text : vshape_raster {
    vshape_text();
    bool set_attr(vshape_compo* compo, const char* name, const char* text) override;
    bool set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) override;

  protected:
    c3_ref<vshape_raster> _new_same() const override;
};

struct vshape_rect : vshape {
    uint32_t color = 0; // 0xRRGGBBAA

    vshape_rect();
    c3_ref<vshape> clone() const override;
    bool set_attr(vshape_compo* compo, const char* name, const char* text) override;
    bool set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) override;
};

struct vshape_video : vshape {
    int32_t reframing = VSHAPE_REFRAMING_FIT;
    int32_t channel = 0; // input channel of the composition filter

    vshape_video();
    c3_ref<vshape> clone() const override;
    bool set_attr(vshape_compo* compo, const char* name, const char* text) override;
    bool set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) override;
};

c3_ref<vshape_raster> vshape_raster_create();
c3_ref<vshape_image> vshape_image_create();
c3_ref<vshape_text> vshape_text_create();
c3_ref<vshape_rect> vshape_rect_create();
c3_ref<vshape_video> vshape_video_create();

// The shape's image or text definition ready to be changed (see
// vshape_raster): the definition's class must match the shape's.
vres_image_def* vshape_image_mutate_def(vshape_image* shape, vshape_compo* compo);
vres_text_def* vshape_text_mutate_def(vshape_text* shape, vshape_compo* compo);
