// The shape builders: the quarter-sine table, the rounded rectangle's fan
// and the GL buffers that hold them.
#include "mixer/filter/vgeom.hpp"

#include "../mixer_gl_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(vgeom, quarter_sine_table_is_single_precision_sine) {
    for (int32_t i = 0; i <= 128; ++i)
        EXPECT_EQ(vgeom_quarter_sine(i), static_cast<float>(std::sin(i * M_PI / 256.0))) << i;
    EXPECT_EQ(vgeom_quarter_sine(0), 0.0f);
    EXPECT_EQ(vgeom_quarter_sine(128), 1.0f);
}

TEST(vgeom, rounded_rect_without_radius_collapses_onto_the_corners) {
    float v[2 * VGEOM_ROUNDED_RECT_VERTICES];
    vgeom_rounded_rect_vertices(1.0f, 1.0f, 0.0f, v);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    // Top right, top left, bottom left, bottom right, 33 points each.
    const float corner[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    for (int32_t arc = 0; arc < 4; ++arc) {
        for (int32_t k = 0; k < 33; ++k) {
            const int32_t at = 1 + arc * 33 + k;
            EXPECT_EQ(v[2 * at], corner[arc][0]) << at;
            EXPECT_EQ(v[2 * at + 1], corner[arc][1]) << at;
        }
    }
    EXPECT_EQ(v[2 * 133], 1.0f);
    EXPECT_EQ(v[2 * 133 + 1], 1.0f);
}

TEST(vgeom, rounded_rect_arcs_lie_on_their_corner_circles) {
    const float w = 2.0f, h = 1.0f, r = 0.5f;
    float v[2 * VGEOM_ROUNDED_RECT_VERTICES];
    vgeom_rounded_rect_vertices(w, h, r, v);
    const float centre[4][2] = {{w - r, h - r}, {r - w, h - r}, {r - w, r - h}, {w - r, r - h}};
    for (int32_t arc = 0; arc < 4; ++arc) {
        for (int32_t k = 0; k < 33; ++k) {
            const int32_t at = 1 + arc * 33 + k;
            const float dx = v[2 * at] - centre[arc][0], dy = v[2 * at + 1] - centre[arc][1];
            EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), r, 1e-6f) << at;
        }
    }
    // Each arc runs counter-clockwise from the side it starts on: the fan
    // goes round once and closes where it started.
    EXPECT_EQ(v[2], w);
    EXPECT_EQ(v[3], h - r);
    EXPECT_EQ(v[2 * 33], w - r);
    EXPECT_EQ(v[2 * 33 + 1], h);
    EXPECT_EQ(v[2 * 133], w);
    EXPECT_EQ(v[2 * 133 + 1], h - r);
}

using vgeom_gl = mixer_gl::fixture;

std::vector<float> _buffer_of(const vgeom_shape& s) {
    std::vector<float> v(static_cast<size_t>(2 * s.count));
    glBindBuffer(GL_ARRAY_BUFFER, s.buffer);
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(v.size() * sizeof(float)), v.data());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return v;
}

TEST_F(vgeom_gl, shapes_replace_their_buffer_and_release_it) {
    vgeom_shape s;
    vgeom_make_rect(&s, 2.0f, 1.0f);
    ASSERT_NE(s.buffer, 0u);
    EXPECT_EQ(s.count, 4);
    EXPECT_EQ(s.mode, static_cast<int32_t>(GL_TRIANGLE_STRIP));
    EXPECT_EQ(_buffer_of(s), (std::vector<float>{-2, -1, 2, -1, -2, 1, 2, 1}));
    const uint32_t first = s.buffer;
    vgeom_make_rounded_rect(&s, 1.0f, 1.0f, 0.25f);
    EXPECT_NE(s.buffer, first); // made before the old one went
    EXPECT_FALSE(glIsBuffer(first));
    EXPECT_EQ(s.count, VGEOM_ROUNDED_RECT_VERTICES);
    EXPECT_EQ(s.mode, static_cast<int32_t>(GL_TRIANGLE_FAN));
    float want[2 * VGEOM_ROUNDED_RECT_VERTICES];
    vgeom_rounded_rect_vertices(1.0f, 1.0f, 0.25f, want);
    EXPECT_EQ(_buffer_of(s), std::vector<float>(want, want + 2 * VGEOM_ROUNDED_RECT_VERTICES));
    const uint32_t second = s.buffer;
    vgeom_release(&s);
    EXPECT_EQ(s.buffer, 0u);
    EXPECT_EQ(s.count, 0);
    EXPECT_FALSE(glIsBuffer(second));
    vgeom_release(&s); // nothing left: no GL call with a stale name
}

} // namespace
