// The filter that draws a shape composition: rectangles, images, texts and
// up to six video inputs, placed, rotated, scaled, anchored, cropped and
// faded as the composition's dimension values say, and animated while the
// filter's level moves (the "in" animations while it rises, the "out"
// animations while it falls).
//
// Each shape is the filter's frame quad, set to the unit square, transformed
// by the shape's model matrix. Lengths: "vw" is half the frame's width
// (frame_aspect_ratio), "vh" half its height (1.0), "px" one pixel of the
// output's frame (2 / its height in pixels).
//
// Called under the output's lock, with the output's context current while
// painting; no lock or thread of its own.
#pragma once

#include "mixer/filter/vfilter.hpp"
#include "mixer/shape/vshape_compo.hpp"

#include <cstdint>
#include <vector>

extern const c3_class vfilter_shape_compo_class;

inline constexpr int32_t VFILTER_SHAPE_COMPO_INPUTS = 6;

// Evaluation states.
inline constexpr int32_t VFILTER_SHAPE_COMPO_NONE = 0;      // no composition
inline constexpr int32_t VFILTER_SHAPE_COMPO_EVALUATE = 1;  // values to resolve
inline constexpr int32_t VFILTER_SHAPE_COMPO_ANIMATING = 2; // a level run in progress
inline constexpr int32_t VFILTER_SHAPE_COMPO_CURRENT = 3;   // values current

struct vfilter_shape_compo : vfilter {
    bool _painted_once = false;
    int32_t _eval_state = VFILTER_SHAPE_COMPO_NONE;
    c3_ref<vshape_compo> compo;
    c3_ref<vshape_resources> resources;
    std::vector<float> _values; // one per dimension entry of compo
    vfilter* _inputs[VFILTER_SHAPE_COMPO_INPUTS] = {};
    vcontext_frame_params _frame_params;

    vfilter_shape_compo();
    ~vfilter_shape_compo() override;
};

// A filter of the output with no composition.
c3_ref<vfilter_shape_compo> vfilter_shape_compo_create(voutput* vout);
// Hands the filter a composition and the loaded resources of its raster
// shapes (either may be NULL); nothing happens when both are the current
// ones.
void vfilter_shape_compo_set_compo(vfilter_shape_compo* me, vshape_compo* compo, vshape_resources* resources);
