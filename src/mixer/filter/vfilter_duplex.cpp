/*
 * Computes and draws a sliding window with a coloured band at its edge.
 * vfilter_duplex_set_geometry stores six corner points and the extents; vfilter_duplex_offset
 * turns a level into a shift of those points; vfilter_duplex_paint draws input 0, the window and
 * the band with them. The geometry must be set before painting, and again when aspect, direction
 * or thickness changes, because the points start at zero and would cover no area.
 */
#include "mixer/filter/vfilter_duplex.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <new>

void vfilter_duplex_set_geometry(vfilter_duplex* me, float a, float theta, float b) {
    const float s = std::sin(theta), c = std::cos(theta);
    me->_a = a;
    me->_theta = theta;
    me->_b = b;
    me->_sin = s;
    me->_cos = c;
    // Half the frame's extent projected on the direction: a at 0 degrees, 1 at 90 degrees. The
    // rectangle built from w and h thus covers the frame at any angle.
    const float w = a * std::fabs(c) + std::fabs(s);
    const float h = a * std::fabs(s) + std::fabs(c);
    me->_w = w;
    me->_h = h;
    // (u, v) along and across the direction.
    const float uv[6][2] = {{-w, h}, {-w, -h}, {w, h}, {w, -h}, {w + b, h}, {w + b, -h}};
    // Rotates each (u, v) by theta. With a = 1.778, theta = 0 and b = 0.1, the window spans x from
    // -1.778 to 1.778 and the band ends at 1.878.
    for (int i = 0; i < 6; ++i) {
        me->_p[i][0] = uv[i][0] * c - uv[i][1] * s;
        me->_p[i][1] = uv[i][0] * s + uv[i][1] * c;
    }
}

void vfilter_duplex_offset(const vfilter_duplex* me, float level, float out[2]) {
    const float t = std::clamp(level, 0.0f, 1.0f);
    // At level 0 the band's outer edge, w + b, lands on -w, so window and band are both outside.
    // With the numbers above the travel is 3.656; at level 0.5 the band runs from -0.05 to 0.05.
    const float travel = 2.0f * me->_w + me->_b;
    out[0] = -(1.0f - t) * travel * me->_cos;
    out[1] = -(1.0f - t) * travel * me->_sin;
}

void vfilter_duplex_paint(vfilter_duplex* me, const _TDU_GL_M4* m, uint32_t rgba, float level) {
    vfilter* in0 = me->inputs[0];
    vfilter* in1 = me->inputs[1];
    TDU_ASSERT(in0 != nullptr && in1 != nullptr);
    vcontext_tex* tex = nullptr;
    const _TDU_GL_M3* tex_matrix = nullptr;
    in1->get_texture(in1, &tex, &tex_matrix);
    float d[2];
    vfilter_duplex_offset(me, level, d);

    const _TDU_GL_M4 m0 = vfilter_m4_translated(*m, me->_offset0[0], me->_offset0[1], 0.0f);
    in0->paint(in0, &m0);

    const float a = me->_a;
    // The points move by d and the texture mapping adds the same d, so a texel depends on where a
    // point lands in the frame and the picture stands still. Point x = 1.778 shifted by -1.828
    // lands at -0.05 and reads u = 0.486.
    const _TDU_GL_M4 moved = vfilter_m4_translated(*m, d[0], d[1], 0.0f);
    // Frame point (x, y) of the moved window -> input 1's frame coordinates.
    const _TDU_GL_M3 s = {{1.0f / (2.0f * a), 0.0f, 0.0f, 0.0f, 0.5f, 0.0f,
                           (d[0] - me->_offset1_tex[0] + a) / (2.0f * a),
                           (d[1] - me->_offset1_tex[1] + 1.0f) / 2.0f, 1.0f}};
    const _TDU_GL_M3 t = vfilter_m3_mul(*tex_matrix, s);

    // Stream the six points; the window uses them as positions and texture
    // coordinates alike.
    if (me->_vbo == 0) glGenBuffers(1, &me->_vbo);
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    // Has to be bound before the attribute pointers are set, since they record the buffer bound at
    // that moment.
    glBindBuffer(GL_ARRAY_BUFFER, me->_vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof me->_p, me->_p, GL_STREAM_DRAW);
    glVertexAttribPointer(VRES_SHADER_A_VERTEX, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribPointer(VRES_SHADER_A_TEX_COORD, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glEnableVertexAttribArray(VRES_SHADER_A_TEX_COORD);

    vfilter_use_tex_program(me, &moved, &t, tex);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // The band needs positions only.
    glDisableVertexAttribArray(VRES_SHADER_A_TEX_COORD);
    vcontext_shader* cs = vcontext_mixer_of(me->vout->context.get())->color_shader;
    glUseProgram(cs->program);
    glUniformMatrix4fv(vcontext_shader_uniform(cs, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, moved.m);
    glUniform1i(vcontext_shader_uniform(cs, VRES_SHADER_U_MODE), 0);
    // 0xff800040 becomes 1.0, 0.502, 0 and 0.251.
    glUniform4f(vcontext_shader_uniform(cs, VRES_SHADER_U_COLOR), static_cast<float>(rgba >> 24) / 255.0f,
                static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
                static_cast<float>((rgba >> 8) & 0xff) / 255.0f, static_cast<float>(rgba & 0xff) / 255.0f);
    // Starts at point 2, so the band shares the window's leading edge without a gap. With b = 0 it
    // has no area.
    glDrawArrays(GL_TRIANGLE_STRIP, 2, 4);

    glBindVertexArray(0);
    // The vertex array serves this one paint; _vbo is kept for the next.
    glDeleteVertexArrays(1, &vao);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    VCONTEXT_GL_CHECK();
}

void vfilter_duplex_free_gl_rscs(vfilter* f) {
    auto* me = static_cast<vfilter_duplex*>(f);
    if (me->_vbo != 0) glDeleteBuffers(1, &me->_vbo);
    // Zero makes a second call do nothing and lets the next paint create a new buffer.
    me->_vbo = 0;
}

void vfilter_duplex_init(vfilter_duplex* me, voutput* vout) {
    vfilter_composer_init(me, vout);
    // Set after the base initialisation, so that this function is the one left in place.
    me->free_gl_rscs = vfilter_duplex_free_gl_rscs;
}

c3_ref<vfilter_duplex> vfilter_duplex_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_duplex();
    if (me == nullptr) TDU_FATAL(tdu_err_from_errno(), "cannot alloc vfilter_duplex object");
    c3_ref<vfilter_duplex> r = c3_ref<vfilter_duplex>::adopt(me);
    vfilter_duplex_init(me, vout);
    return r;
}
