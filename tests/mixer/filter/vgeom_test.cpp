// The shape builders: the quarter-sine table, the rounded rectangle's fan
// and strip, and the GL buffers that hold them.
#include "mixer/filter/vgeom.hpp"

#include "../mixer_gl_fixture.hpp"
#include "../mixer_render.hpp"
#include "mixer/context/vcontext_shader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_EQ(s.count, VGEOM_ROUNDED_RECT_STRIP_VERTICES);
    EXPECT_EQ(s.mode, static_cast<int32_t>(GL_TRIANGLE_STRIP));
    float want[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES];
    vgeom_rounded_rect_strip(1.0f, 1.0f, 0.25f, want);
    EXPECT_EQ(_buffer_of(s), std::vector<float>(want, want + 2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES));
    const uint32_t second = s.buffer;
    vgeom_release(&s);
    EXPECT_EQ(s.buffer, 0u);
    EXPECT_EQ(s.count, 0);
    EXPECT_FALSE(glIsBuffer(second));
    vgeom_release(&s); // nothing left: no GL call with a stale name
}

// Draws 2-float vertices with the colour program into the target.
class shape_painter {
  public:
    explicit shape_painter(vcontext_mixer* me) : s_(me->color_shader) {
        glUseProgram(s_->program);
        glUniform1i(vcontext_shader_uniform(s_, VRES_SHADER_U_MODE), 0);
        glGenVertexArrays(1, &vao_);
        glBindVertexArray(vao_);
        glGenBuffers(1, &buf_);
        glBindBuffer(GL_ARRAY_BUFFER, buf_);
    }
    ~shape_painter() {
        glBindVertexArray(0);
        glDeleteBuffers(1, &buf_);
        glDeleteVertexArrays(1, &vao_);
    }
    void draw(const float (&mvp)[16], const float* v, int32_t n, GLenum mode, float grey) {
        glUniform4f(vcontext_shader_uniform(s_, VRES_SHADER_U_COLOR), grey, grey, grey, 1.0f);
        glUniformMatrix4fv(vcontext_shader_uniform(s_, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sizeof(float) * 2 * static_cast<size_t>(n)), v,
                     GL_STREAM_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glDrawArrays(mode, 0, n);
    }

  private:
    vcontext_shader* s_;
    GLuint vao_ = 0, buf_ = 0;
};

// A framed inset draws its border as a band that reaches only a little way
// under the inset: with the inset drawn opaquely over it, every pixel is as
// with the whole border under the inset, the inset turned and seen in
// perspective too.
TEST_F(vgeom_gl, border_band_under_an_opaque_inset_gives_the_whole_border) {
    constexpr int32_t W = 160, H = 90;
    mixer_render::fbo target(W, H);
    shape_painter painter(me);
    const float w = 1.2f, h = 1.0f, r = 0.1f, bt = 0.04f, d = 0.05f;
    float border[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES], inset[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES];
    float ring[2 * VGEOM_ROUNDED_RING_VERTICES];
    vgeom_rounded_rect_strip(w + 2 * bt, h + 2 * bt, r + bt, border);
    vgeom_rounded_rect_strip(w, h, r, inset);
    vgeom_rounded_ring_strip(w + 2 * bt, h + 2 * bt, r + bt, w - d, h - d, std::max(r - d, 0.0f), ring);
    struct pose_case {
        const char* what;
        float m[16];
    };
    const pose_case poses[] = {
        {"scaled, off centre", {0.33f, 0, 0, 0, 0, 0.33f, 0, 0, 0, 0, 0.33f, 0, 0.4f, -0.5f, 0, 1}},
        {"turned about z", {0.3f, 0.12f, 0, 0, -0.12f, 0.3f, 0, 0, 0, 0, 0.33f, 0, -0.2f, 0.1f, 0, 1}},
        {"turned about y, perspective",
         {0.25f, 0, 0.2f, -0.025f, 0, 0.33f, 0, 0, -0.2f, 0, 0.25f, 0, 0, 0, 0, 1}},
        {"small", {0.031f, 0, 0, 0, 0, 0.029f, 0, 0, 0, 0, 0.03f, 0, 0.013f, 0.021f, 0, 1}},
    };
    for (const pose_case& p : poses) {
        SCOPED_TRACE(p.what);
        glClear(GL_COLOR_BUFFER_BIT);
        painter.draw(p.m, border, VGEOM_ROUNDED_RECT_STRIP_VERTICES, GL_TRIANGLE_STRIP, 1.0f);
        painter.draw(p.m, inset, VGEOM_ROUNDED_RECT_STRIP_VERTICES, GL_TRIANGLE_STRIP, 0.5f);
        const std::vector<uint8_t> whole = target.read_rgb();
        glClear(GL_COLOR_BUFFER_BIT);
        painter.draw(p.m, ring, VGEOM_ROUNDED_RING_VERTICES, GL_TRIANGLE_STRIP, 1.0f);
        painter.draw(p.m, inset, VGEOM_ROUNDED_RECT_STRIP_VERTICES, GL_TRIANGLE_STRIP, 0.5f);
        const std::vector<uint8_t> band = target.read_rgb();
        EXPECT_GT(std::count(whole.begin(), whole.end(), 128), 0);
        EXPECT_EQ(band, whole);
    }
}

// The strip the filters draw covers exactly the pixels of the fan it stands
// for, with the same orientation (a filter that culls back faces keeps
// it): rectangles with and without rounded corners, off centre and at
// sizes whose edges fall between pixel centres.
TEST_F(vgeom_gl, rounded_rect_strip_covers_the_pixels_of_the_fan) {
    constexpr int32_t W = 97, H = 61;
    struct shape_case {
        float w, h, r, dx, dy;
    };
    const shape_case cases[] = {
        {0.8f, 0.6f, 0.0f, 0.0f, 0.0f},
        {0.8f, 0.6f, 0.1f, 0.013f, -0.021f},
        {0.5f, 0.9f, 0.45f, -0.2f, 0.05f},
        {0.33f, 0.2f, 0.2f, 0.31f, 0.4f},
    };
    mixer_render::fbo target(W, H);
    shape_painter painter(me);
    glEnable(GL_CULL_FACE);
    auto draw = [&](const shape_case& c, const float* v, int32_t n, GLenum mode) {
        glClear(GL_COLOR_BUFFER_BIT);
        const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, c.dx, c.dy, 0, 1};
        painter.draw(m, v, n, mode, 1.0f);
        return target.read_rgb();
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " r " << c.r);
        float fan[2 * VGEOM_ROUNDED_RECT_VERTICES], strip[2 * VGEOM_ROUNDED_RECT_STRIP_VERTICES];
        vgeom_rounded_rect_vertices(c.w, c.h, c.r, fan);
        vgeom_rounded_rect_strip(c.w, c.h, c.r, strip);
        const std::vector<uint8_t> by_fan = draw(c, fan, VGEOM_ROUNDED_RECT_VERTICES, GL_TRIANGLE_FAN);
        const std::vector<uint8_t> by_strip =
            draw(c, strip, VGEOM_ROUNDED_RECT_STRIP_VERTICES, GL_TRIANGLE_STRIP);
        EXPECT_GT(std::count(by_fan.begin(), by_fan.end(), 255), 0);
        EXPECT_EQ(by_strip, by_fan);
    }
    glDisable(GL_CULL_FACE);
}

} // namespace
