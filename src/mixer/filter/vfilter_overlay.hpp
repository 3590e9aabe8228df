// A filter that paints its single input and, over it, a list of images
// (logos, still pictures) whose opacity follows the level machine: raising
// the level fades them in, lowering it fades them out. At level 0 only the
// input is painted.
//
// A layer places its image by the centre {x, y} in frame units (x scaled by
// the output's frame_aspect_ratio A) and the half height h; the width
// follows from the image's aspect. The layer's w is kept for its owner but
// not used for painting.
//
// Layers change under the output's lock (the set functions take it
// themselves; it is recursive, so callers that already hold it may call
// them). A layer without an image, or whose image is not loaded yet, is
// skipped when painting and drawn once the image is there.
#pragma once

#include "foundation/tdu_list.hpp"
#include "mixer/filter/vfilter.hpp"

#include <cstdint>

extern const c3_class vfilter_overlay_class;

struct vfilter_overlay_layer {
    float x = 0.0f;
    float y = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
    c3_obj* object = nullptr; // retained; an image resource, or NULL
};

struct vfilter_overlay : vfilter {
    vfilter* _input = nullptr;
    vcontext_frame_params _frame_params;
    tdu_list<vfilter_overlay_layer> _layers;
    float _frame_aspect_ratio = 16.0f / 9.0f; // the output's, from the first update

    vfilter_overlay() { clazz = &vfilter_overlay_class; }
    // Releases every layer's object and frees the list.
    ~vfilter_overlay() override;
};

c3_ref<vfilter_overlay> vfilter_overlay_create(voutput* vout);
// Stores `object` (retained, NULL allowed) as layer `index`, retaining the
// new object before releasing the previous one. An index at or beyond the
// list's end grows it to index + 1 layers, the new ones empty. 0, or
// "illegal argument" (nothing changed) for a negative index.
int32_t vfilter_overlay_set_layer_image(vfilter_overlay* self, int32_t index, c3_obj* object);
// Stores the rectangle {x, y, w, h} of layer `index` and keeps its object;
// grows the list like vfilter_overlay_set_layer_image.
int32_t vfilter_overlay_set_layer_rect(vfilter_overlay* self, int32_t index, float x, float y, float w,
                                       float h);
