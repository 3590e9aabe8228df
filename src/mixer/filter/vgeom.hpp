// Small shape builders for filters that draw their inputs as textured
// shapes: a rectangle and a rectangle with rounded corners, each kept in a
// GL vertex buffer of 2-float vertices.
//
// GL calls need the output's context current; the vertex computations are
// pure and usable from any thread.
#pragma once

#include <cstdint>

// A GL vertex buffer and how to draw it.
struct vgeom_shape {
    uint32_t buffer = 0;
    int32_t count = 0;
    int32_t mode = 0; // GL primitive
    // Made by vgeom_make_box (or _rect): the rectangle (x0, y0, x1, y1).
    bool is_box = false;
    float box[4] = {0, 0, 0, 0};
};

inline constexpr int32_t VGEOM_ROUNDED_RECT_VERTICES = 134;

// sin(i * pi / 256) in single precision, i in [0, 128].
float vgeom_quarter_sine(int32_t i);

// The triangle fan of a w x h half-size rectangle whose corners are
// quarter circles of radius r: the centre, 33 points per corner arc (top
// right, top left, bottom left, bottom right) and the first arc point again.
void vgeom_rounded_rect_vertices(float w, float h, float r, float out[2 * VGEOM_ROUNDED_RECT_VERTICES]);

// Replace the shape's buffer (the new one is made before the old one is
// deleted) with the strip (-w,-h), (w,-h), (-w,h), (w,h).
void vgeom_make_rect(vgeom_shape* shape, float w, float h);
// The same with the rectangle from (x0, y0) to (x1, y1).
void vgeom_make_box(vgeom_shape* shape, float x0, float y0, float x1, float y1);
// The outline of vgeom_rounded_rect_vertices as a triangle strip of
// VGEOM_ROUNDED_RECT_STRIP_VERTICES: each point of the upper arcs, left to
// right, then the point of the lower arcs below it (they share their x),
// counter-clockwise like the fan. It covers the same pixels as the fan; a
// software GL draws it much faster, as the fan's long thin triangles from
// the centre each cross many tiles.
inline constexpr int32_t VGEOM_ROUNDED_RECT_STRIP_VERTICES = 132;
void vgeom_rounded_rect_strip(float w, float h, float r, float out[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES]);
// Replaces the shape's buffer with the strip above.
void vgeom_make_rounded_rect(vgeom_shape* shape, float w, float h, float r);
// The band between the outline (w, h, r) and the outline (iw, ih, ir) inside
// it, as a counter-clockwise triangle strip of
// VGEOM_ROUNDED_RING_VERTICES joining each of the fans' outline points
// (inner, then outer) and closing where it starts.
inline constexpr int32_t VGEOM_ROUNDED_RING_VERTICES = 2 * (VGEOM_ROUNDED_RECT_VERTICES - 1);
void vgeom_rounded_ring_strip(float w, float h, float r, float iw, float ih, float ir,
                              float out[2 * VGEOM_ROUNDED_RING_VERTICES]);
void vgeom_make_rounded_ring(vgeom_shape* shape, float w, float h, float r, float iw, float ih, float ir);
// Deletes the buffer, if any, and clears buffer and count.
void vgeom_release(vgeom_shape* shape);
