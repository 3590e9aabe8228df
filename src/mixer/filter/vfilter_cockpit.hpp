// The cockpit multiview: the present inputs side by side on a band bent
// away from the viewer, each with a faded mirror image below it. At level 0
// only the outside input shows, flat and filling the frame; moving in, the
// band bends and moves back until its ends meet the frame's edges.
#pragma once

#include "mixer/filter/vfilter_composer.hpp"

extern const c3_class vfilter_cockpit_class;

// Per input: 22 vertices (11 columns, top and bottom), each with a position
// (3 floats), a texture coordinate (2) and a modulation (1).
inline constexpr int32_t VFILTER_COCKPIT_VERTICES = 22;
inline constexpr int32_t VFILTER_COCKPIT_BYTES = VFILTER_COCKPIT_VERTICES * 6 * 4; // 528

struct vfilter_cockpit : vfilter_composer {
    double _bend_radius = 0.0;
    double _bend_angle = 0.0;
    uint32_t _vbo = 0;
    uint32_t _vao = 0;
    float* _data = nullptr; // CPU copy of the vertex data
    int32_t _data_size = 0; // bytes
    int32_t _count = 0;     // elements the data was built for
    float _built_level = -1.0f;
    float _built_reflection = 0.0f;
    float _built_gap = 0.0f;
    int32_t _uploads = 0; // how often the data went to the buffer
    vfilter_prop _gap_h;
    vfilter_prop _reflection;
    vfilter_prop _reflection_gap;
    vfilter_prop* _props[4] = {nullptr, nullptr, nullptr, nullptr};

    vfilter_cockpit() { clazz = &vfilter_cockpit_class; }
    ~vfilter_cockpit() override;
};

// NULL when the allocation fails.
c3_ref<vfilter_cockpit> vfilter_cockpit_create(voutput* vout);

// Half the width of the band laid flat: n inputs of width 2a with gaps g
// between and at both ends.
double vfilter_cockpit_half_width(int32_t n, float g, float a);

// Fills `data` (n x 528 bytes: n x 66 position floats, then n x 44 texture
// coordinates, then n x 22 modulations) for n elements, element o centred
// at level 0, at `level`. `self` keeps the bend radius for its angle.
void vfilter_cockpit_build(vfilter_cockpit* self, float* data, int32_t n, int32_t o, float a, float g,
                           float reflection, float level);
