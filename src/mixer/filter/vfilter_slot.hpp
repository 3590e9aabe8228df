// The slot multiview: the frame divided into vertical slices, one per
// input, which the inputs other than the outgoing one enter one after
// another (farthest first, alternating sides) as the level rises; a border
// band in "border_color" separates the slices, and with "center" every
// slice shows the middle of its picture.
#pragma once

#include "mixer/filter/vfilter_flat_compo.hpp"

struct vfilter_slot_entry {
    int32_t element = 0;
    float start = 0.0f;
    float end = 0.0f;
};

// Carries the flat composition's class.
struct vfilter_slot : vfilter_flat_compo {
    vfilter_slot_entry _schedule[VFILTER_COMPOSER_INPUT_COUNT];
    int32_t _schedule_count = 0;
    vfilter_prop _border_color;
    vfilter_prop _border_thickness;
    vfilter_prop _center;
    vfilter_prop* _props[4] = {nullptr, nullptr, nullptr, nullptr};
    float _built_thickness = 0.0f; // NaN: shapes must be built
    vgeom_shape _quad;
    vgeom_shape _border;
    bool _clipped = false; // the element being drawn is scissored
    void (*_parent_free_gl_rscs)(vfilter* self) = nullptr;
};

// Allocation failure is fatal.
c3_ref<vfilter_slot> vfilter_slot_create(voutput* vout);

// The order in which the elements other than `outside` of `count` enter,
// with their spans of the level; returns the number of entries
// (count - 1, or 0).
int32_t vfilter_slot_make_schedule(int32_t count, int32_t outside,
                                   vfilter_slot_entry out[VFILTER_COMPOSER_INPUT_COUNT]);
