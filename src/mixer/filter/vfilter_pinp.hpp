// The picture-in-picture multiview: the first input over the whole frame
// and the second as a framed inset with rounded corners, placed, scaled and
// turned by the properties. While the level rises the inset slides in over
// an outgoing background, or grows out of the full frame when the inset's
// input is the outgoing picture.
#pragma once

#include "mixer/filter/vfilter_flat_compo.hpp"

extern const c3_class vfilter_pinp_class;

inline constexpr int32_t VFILTER_PINP_PROP_COUNT = 13;

struct vfilter_pinp : vfilter_flat_compo {
    vfilter_prop _objects[VFILTER_PINP_PROP_COUNT - 1]; // all but "duration"
    vfilter_prop* _props[VFILTER_PINP_PROP_COUNT] = {};
    vgeom_shape _border;
    // The border without what the inset covers of it: a band from the
    // border's outline to an outline a little inside the inset's, drawn in
    // place of the whole border where the inset is drawn opaquely over it.
    vgeom_shape _border_ring;
    void (*_parent_free_gl_rscs)(vfilter* self) = nullptr;
    // What the inset and the border were built for (NaN: build again).
    float _built_hw = 0.0f;
    float _built_hh = 0.0f;
    float _built_r = 0.0f;
    float _built_bt = 0.0f;
    bool _border_dirty = true;

    vfilter_pinp() { clazz = &vfilter_pinp_class; }
};

// Allocation failure is fatal.
c3_ref<vfilter_pinp> vfilter_pinp_create(voutput* vout);

// The inset's placement: centre, half size, corner radius, scale, border
// thickness and turns (radians).
struct vfilter_pinp_pose {
    float px = 0.0f, py = 0.0f;
    float hw = 0.0f, hh = 0.0f, r = 0.0f;
    float s = 1.0f, bt = 0.0f;
    float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
};
// The pose for the filter's properties at `level` in a frame of aspect `a`;
// `slide` when the background is the outgoing picture.
vfilter_pinp_pose vfilter_pinp_pose_at(const vfilter_pinp* self, float level, float a, bool slide);
// The inset's painting matrix under m (perspective step included).
_TDU_GL_M4 vfilter_pinp_matrix(const _TDU_GL_M4& m, const vfilter_pinp_pose& pose);
