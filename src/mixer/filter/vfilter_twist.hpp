// The twist transition: the picture is cut into 25 vertical columns that
// turn about the horizontal axis one after another, showing input 0 on
// their front and input 1 on their back. Drawn with the "twist" program
// from the "shader" property, with a depth test against a depth buffer the
// filter clears itself.
#pragma once

#include "mixer/filter/vfilter_composer.hpp"

#include <cstdint>

inline constexpr int32_t VFILTER_TWIST_COLUMNS = 25;
inline constexpr int32_t VFILTER_TWIST_ROWS = 11;
inline constexpr int32_t VFILTER_TWIST_INDEX_COUNT = 576;

struct vcontext_shader;

struct vfilter_twist : vfilter_composer {
    vfilter_prop* _props[2] = {nullptr, nullptr};
    vcontext_shader* _program = nullptr; // taken from the "shader" property once loaded
    vfilter_prop _shader;
    bool _reverse = true;   // the right-hand columns turn first
    bool _positive = false; // columns turn with a negative angle
    uint32_t _vbo = 0;      // stream buffer of the mesh
    uint32_t _ibo = 0;      // the index table
};

// An allocation failure is fatal.
c3_ref<vfilter_twist> vfilter_twist_create(voutput* vout);

// One vertex of the mesh: position, texture coordinate, shading factor.
struct vfilter_twist_vertex {
    float x, y, z;
    float u, v;
    float m;
};

// The mesh at level l for frame aspect a: 25 columns of 11 vertices each
// (column i at vertices 11 i to 11 i + 10) and the columns' angles (radians).
// Answers n, the number of columns that face the viewer (cos >= 0, with a
// margin of float rounding around an edge-on column).
int32_t vfilter_twist_mesh(float level, float a, bool reverse, bool positive,
                           vfilter_twist_vertex out[VFILTER_TWIST_COLUMNS * VFILTER_TWIST_ROWS],
                           double angles[VFILTER_TWIST_COLUMNS]);

// The shared triangle strip over all column pairs, built once per process.
const uint16_t* vfilter_twist_indices();
