// The split-view multiview: two inputs side by side, separated by a straight
// band of "separator_color" at "separator_direction" degrees, placed at
// "separator_position" across the frame. At level 0 only the outside input
// shows; moving in, the separator slides in from the frame's edge. With
// "center" each picture is shifted so that its middle sits in the middle of
// its own side.
#pragma once

#include "mixer/filter/vfilter_duplex.hpp"

struct vfilter_split_view : vfilter_duplex {
    bool _geometry_ok = false;
    float _target0[2] = {0.0f, 0.0f};     // offset of input 0
    float _target1_tex[2] = {0.0f, 0.0f}; // offset of input 1's texture
    float _k = 0.0f;                      // centring ratio
    vfilter_prop _direction_prop;
    vfilter_prop _position;
    vfilter_prop _thickness;
    vfilter_prop _color;
    vfilter_prop _center;
    vfilter_prop* _props[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

// An allocation failure is fatal.
c3_ref<vfilter_split_view> vfilter_split_view_create(voutput* vout);

// Computes the duplex geometry for frame aspect a from the separator
// properties, and the centring targets and ratio (all 0 without "center").
// Returns the quadrant q the direction falls in (0 without "center").
int32_t vfilter_split_view_set_geometry(vfilter_split_view* self, float a);
