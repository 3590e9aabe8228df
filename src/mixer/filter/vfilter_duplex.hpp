// The two-input geometry of the wipe (and of the split view): input 1 shows
// through a window that slides over input 0 along a direction, with a band
// of a border colour at its leading edge. The picture of input 1 stays in
// place while its window moves.
//
// Points are in frame units (x in [-a, a], y in [-1, 1]).
#pragma once

#include "mixer/filter/vfilter_composer.hpp"

struct vfilter_duplex : vfilter_composer {
    float _a = 16.0f / 9.0f; // frame aspect
    float _b = 0.0f;         // band thickness
    float _theta = 0.0f;     // direction, radians
    float _sin = 0.0f;
    float _cos = 1.0f;
    float _w = 0.0f; // half extent along the direction
    float _h = 0.0f; // half extent across it
    float _offset0[2] = {0.0f, 0.0f};
    float _offset1_tex[2] = {0.0f, 0.0f};
    float _p[6][2] = {};
    // The stream buffer of the window and band points.
    uint32_t _vbo = 0;
};

// A bare duplex (no paint); an allocation failure is fatal.
c3_ref<vfilter_duplex> vfilter_duplex_create(voutput* vout);
void vfilter_duplex_init(vfilter_duplex* self, voutput* vout);

// Computes W, H and the six corners for frame aspect a, direction theta
// (radians) and band thickness b: P0 to P3 cover the frame, P2 to P5 are
// the band ahead of it.
void vfilter_duplex_set_geometry(vfilter_duplex* self, float a, float theta, float b);

// How far the window has moved at level t: (d.x, d.y) = -(1 - t) (2W + b)
// (cos, sin), t clamped to [0, 1].
void vfilter_duplex_offset(const vfilter_duplex* self, float level, float out[2]);

// Paints input 0, then input 1 through the window and the band in `rgba`
// (0xRRGGBBAA). Both inputs must be present.
void vfilter_duplex_paint(vfilter_duplex* self, const _TDU_GL_M4* matrix, uint32_t rgba, float level);

// Deletes the stream buffer (free_gl_rscs of the duplex filters).
void vfilter_duplex_free_gl_rscs(vfilter* self);
