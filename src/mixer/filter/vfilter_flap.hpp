// The flap multiview: input 0 turned about its left edge like an opened
// door, input 1 as an inset at the right. At level 0 only the outside input
// shows over the whole frame: with outside channel 0 the flap turns open,
// otherwise the inset shrinks out of the full frame while the flap stays
// turned.
#pragma once

#include "mixer/filter/vfilter_composer.hpp"

extern const c3_class vfilter_flap_class;

struct vfilter_flap : vfilter_composer {
    vfilter_prop _angle; // degrees
    vfilter_prop _scale_lst;
    vfilter_prop _margin_lst;
    vfilter_prop _frame_format;
    vfilter_prop* _props[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

    vfilter_flap() { clazz = &vfilter_flap_class; }
};

// NULL when the allocation fails.
c3_ref<vfilter_flap> vfilter_flap_create(voutput* vout);

// Where the two pictures go at a level, for frame aspect a, in frame units
// before the perspective: the flap's angle (radians), scale, half width and
// pivot x; the inset's scale, half width and centre x.
struct vfilter_flap_layout {
    float ff = 0.0f;        // the flap's frame format
    float theta = 0.0f;     // "angle" in radians
    float s0 = 0.0f;        // the flap's scale with its margin taken off
    float m1 = 0.0f;        // the inset's margin
    float s1 = 0.0f;        // the inset's scale
    float x1 = 0.0f;        // where the turned flap's right edge is seen
    float wi = 0.0f;        // half width of the inset
    double inset_scale = 0; // gi
    float inset_half_w = 0.0f;
    float inset_x = 0.0f;
    float flap_angle = 0.0f; // theta'
    float flap_scale = 0.0f;
    float flap_half_w = 0.0f;
    float flap_pivot = 0.0f;
};
vfilter_flap_layout vfilter_flap_layout_at(const vfilter_flap* self, float a, float level);
