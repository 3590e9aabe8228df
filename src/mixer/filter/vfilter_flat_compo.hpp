// A composer that draws each present input as a textured shape with its own
// painting matrix: the base of the slot and picture-in-picture multiviews.
// The shape's vertices, in frame units, also pick the picture: a vertex at
// frame point (x, y) samples the input where its own frame has that point,
// so a shape smaller than the frame cuts the centre out of its input.
//
// The elements are given to the inputs present at the first paint after an
// activation; inputs added later show after the next activation. Runs under
// the output's lock like every filter.
#pragma once

#include "mixer/filter/vfilter_composer.hpp"
#include "mixer/filter/vgeom.hpp"

extern const c3_class vfilter_flat_compo_class;

struct vfilter_flat_compo_element {
    vgeom_shape shape;
    int32_t channel = -1;
    _TDU_GL_M3 tex_matrix = {};
    _TDU_GL_M4 matrix = {};
    vcontext_tex* tex = nullptr; // this paint's texture of the input
};

struct vfilter_flat_compo : vfilter_composer {
    float _aspect = 16.0f / 9.0f;
    int32_t _outside_element = 0;
    vfilter_flat_compo_element _elements[VFILTER_COMPOSER_INPUT_COUNT];
    int32_t _element_count = 0;
    bool _setup_done = false;
    uint32_t _vao = 0;
    // Once per activation before the first paint, every paint after the
    // element matrices were reset, and around the drawing of element k.
    void (*setup)(vfilter_flat_compo* self) = nullptr;
    void (*update)(vfilter_flat_compo* self) = nullptr;
    void (*before_element)(vfilter_flat_compo* self, int32_t k) = nullptr;
    void (*after_element)(vfilter_flat_compo* self, int32_t k) = nullptr;

    vfilter_flat_compo() { clazz = &vfilter_flat_compo_class; }
};

// A bare flat composition (no hooks); allocation failure is fatal.
c3_ref<vfilter_flat_compo> vfilter_flat_compo_create(voutput* vout);
// Initialises the composer and the flat composition's part in place; a
// subclass calls it, then sets its hooks.
void vfilter_flat_compo_init(vfilter_flat_compo* self, voutput* vout);
// The flat composition's free_gl_rscs: deletes the element buffers and
// makes setup run again. A subclass that replaces free_gl_rscs calls it.
void vfilter_flat_compo_free_gl_rscs(vfilter* self);

// Draws `shape` with the context's colour program in `rgba` (0xRRGGBBAA).
void vfilter_flat_compo_draw_color(vfilter_flat_compo* self, const vgeom_shape* shape,
                                   const _TDU_GL_M4* matrix, uint32_t rgba);

// Texture matrix followed by a shift of the picture by d frame units along x.
void vfilter_flat_compo_shift_tex(_TDU_GL_M3* tex_matrix, float d);
