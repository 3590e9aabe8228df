/*
 * Computes the vertices of boxes, rounded rectangles and rings on the CPU and stores them in GL
 * buffers. The corner points come from one sine table and one outline routine, whose result the
 * strip and ring builders rearrange; the make functions then pass the vertices to a common upload
 * that swaps the shape's buffer. The box flag is kept by the make functions, not by that upload.
 */
#include "mixer/filter/vgeom.hpp"

#include "mixer/context/vcontext.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <array>
#include <cmath>

namespace {

std::array<float, 129> _make_table() {
    // The 129 entries span a quarter turn, so a cosine is read from the same table backwards:
    // entry 32 is sin(pi/8), about 0.383, and entry 96 is its cosine, about 0.924.
    std::array<float, 129> t{};
    for (int32_t i = 0; i <= 128; ++i)
        t[static_cast<size_t>(i)] = static_cast<float>(std::sin(static_cast<double>(i) * M_PI / 256.0));
    t[0] = 0.0f;
    t[128] = 1.0f;
    return t;
}

const std::array<float, 129> k_quarter_sine = _make_table();

void _replace(vgeom_shape* shape, const float* v, int32_t count, int32_t mode) {
    uint32_t buf = 0;
    glGenBuffers(1, &buf);
    glBindBuffer(GL_ARRAY_BUFFER, buf);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sizeof(float) * 2 * static_cast<size_t>(count)), v,
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (shape->buffer != 0) glDeleteBuffers(1, &shape->buffer);
    shape->buffer = buf;
    shape->count = count;
    shape->mode = static_cast<int32_t>(mode);
    VCONTEXT_GL_CHECK();
}

} // namespace

float vgeom_quarter_sine(int32_t i) {
    return i >= 0 && i <= 128 ? k_quarter_sine[static_cast<size_t>(i)] : 0.0f;
}

void vgeom_rounded_rect_vertices(float w, float h, float r, float out[2 * VGEOM_ROUNDED_RECT_VERTICES]) {
    out[0] = 0.0f;
    out[1] = 0.0f;
    float* tr = out + 2;
    float* tl = tr + 66;
    float* bl = tl + 66;
    float* br = bl + 66;
    // Every fourth table entry gives 33 points per corner. At k = 0 the top right arc starts at
    // (w, h - r) and at k = 32 it ends at (w - r, h); the other corners swap s and c or their
    // signs to continue counter-clockwise.
    for (int32_t k = 0; k <= 32; ++k) {
        const float s = k_quarter_sine[static_cast<size_t>(4 * k)] * r;
        const float c = k_quarter_sine[static_cast<size_t>(128 - 4 * k)] * r;
        tr[2 * k] = w - r + c;
        tr[2 * k + 1] = h - r + s;
        tl[2 * k] = r - w - s;
        tl[2 * k + 1] = h - r + c;
        bl[2 * k] = r - w - c;
        bl[2 * k + 1] = r - h - s;
        br[2 * k] = w - r + s;
        br[2 * k + 1] = r - h - c;
    }
    out[2 * 133] = w;
    out[2 * 133 + 1] = h - r;
}

void vgeom_make_rect(vgeom_shape* shape, float w, float h) {
    vgeom_make_box(shape, -w, -h, w, h);
}

void vgeom_make_box(vgeom_shape* shape, float x0, float y0, float x1, float y1) {
    const float v[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    _replace(shape, v, 4, GL_TRIANGLE_STRIP);
    shape->is_box = true;
    shape->box[0] = x0;
    shape->box[1] = y0;
    shape->box[2] = x1;
    shape->box[3] = y1;
}

void vgeom_rounded_rect_strip(float w, float h, float r, float out[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES]) {
    float fan[2 * VGEOM_ROUNDED_RECT_VERTICES];
    vgeom_rounded_rect_vertices(w, h, r, fan);
    // The fan's arcs, 33 points each after the centre: top right and top
    // left run right to left, bottom left and bottom right left to right.
    const float* tr = fan + 2;
    const float* tl = tr + 66;
    const float* bl = tl + 66;
    const float* br = bl + 66;
    // The first 33 columns lie on the left arcs and the rest on the right ones. The upper arcs are
    // read backwards: i = 0 pairs (-w, h - r) with (-w, r - h), and i = 33 pairs (w - r, h) with
    // (w - r, -h).
    for (int32_t i = 0; i < 66; ++i) {
        const float* up = i < 33 ? tl + 2 * (32 - i) : tr + 2 * (65 - i);
        const float* down = i < 33 ? bl + 2 * i : br + 2 * (i - 33);
        float* o = out + 4 * i;
        o[0] = up[0];
        o[1] = up[1];
        o[2] = down[0];
        o[3] = down[1];
    }
}

void vgeom_rounded_ring_strip(float w, float h, float r, float iw, float ih, float ir,
                              float out[2 * VGEOM_ROUNDED_RING_VERTICES]) {
    float outer[2 * VGEOM_ROUNDED_RECT_VERTICES], inner[2 * VGEOM_ROUNDED_RECT_VERTICES];
    vgeom_rounded_rect_vertices(w, h, r, outer);
    vgeom_rounded_rect_vertices(iw, ih, ir, inner);
    // The fans' outline points after their centres, the last one the first
    // again.
    for (int32_t i = 1; i < VGEOM_ROUNDED_RECT_VERTICES; ++i) {
        // Point 0 is the centre and is left out, which leaves 133 pairs or 266 vertices; the last
        // pair repeats the first and closes the band.
        float* o = out + 4 * (i - 1);
        o[0] = inner[2 * i];
        o[1] = inner[2 * i + 1];
        o[2] = outer[2 * i];
        o[3] = outer[2 * i + 1];
    }
}

void vgeom_make_rounded_ring(vgeom_shape* shape, float w, float h, float r, float iw, float ih, float ir) {
    float v[2 * VGEOM_ROUNDED_RING_VERTICES];
    vgeom_rounded_ring_strip(w, h, r, iw, ih, ir, v);
    _replace(shape, v, VGEOM_ROUNDED_RING_VERTICES, GL_TRIANGLE_STRIP);
    // A shape that was a box before must lose the flag here, as _replace leaves it alone.
    shape->is_box = false;
}

void vgeom_make_rounded_rect(vgeom_shape* shape, float w, float h, float r) {
    float v[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES];
    vgeom_rounded_rect_strip(w, h, r, v);
    _replace(shape, v, VGEOM_ROUNDED_RECT_STRIP_VERTICES, GL_TRIANGLE_STRIP);
    shape->is_box = false;
}

void vgeom_release(vgeom_shape* shape) {
    if (shape->buffer != 0) {
        glDeleteBuffers(1, &shape->buffer);
        VCONTEXT_GL_CHECK();
    }
    shape->buffer = 0;
    shape->count = 0;
    shape->is_box = false;
}
