/*
 * Turns a mesh of vertical columns about the horizontal axis and draws it twice, once per input,
 * with the front face reversed for the second pass. Each paint handles the simple cases first,
 * then recomputes the mesh from the level and uploads it, while the index table is built once and
 * shared by all instances. The count of facing columns returned by the mesh function limits how
 * many column pairs each pass draws. Depth state is changed for the drawing and has to be put back
 * at the end.
 */
#include "mixer/filter/vfilter_twist.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

constexpr int32_t k_cols = VFILTER_TWIST_COLUMNS;
constexpr int32_t k_rows = VFILTER_TWIST_ROWS;
// Two rows of 11 vertices plus two joining indices make 24, and 24 pairs give the 576 entries of
// the table.
constexpr int32_t k_pair = 2 * k_rows + 2; // indices per column pair
// An edge-on column (cos of about pi/2) still counts as facing the viewer.
constexpr double k_edge_margin = 1e-6;

tdu_once g_indices_once;
uint16_t g_indices[VFILTER_TWIST_INDEX_COUNT];

// The program the maker loaded into the "shader" property, once it is
// there and built.
vcontext_shader* _program(vfilter_twist* me) {
    // A changed property drops the remembered program. If the new object is not ready, null is
    // returned and the lookup is repeated at the next paint, although the flag is already cleared.
    if (me->_shader.modified) {
        me->_shader.modified = false;
        me->_program = nullptr;
    }
    if (me->_program != nullptr) return me->_program;
    c3_obj* o = me->_shader.value.obj;
    if (!c3_is_class(o, &vcontext_shader_class)) return nullptr;
    auto* s = static_cast<vcontext_shader*>(o);
    if (s->program == 0) return nullptr;
    me->_program = s;
    return s;
}

// The uniform goes to the program in use, so glUseProgram must have run for s before.
void _set_tex(vcontext_shader* s, const _TDU_GL_M3& tex_matrix, const vcontext_tex* tex) {
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, tex_matrix.m);
    vcontext_shader_bind_tex(s, tex);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_twist*>(f);
    // This check and the next must stay ahead of the texture calls, which use both inputs without
    // a null test.
    if (vfilter_transition_paint_ends(me, m)) return;
    // One input alone fades as in the crossfade: it has no other side.
    if (vfilter_cross_fade_paint_alone(me, m, me->_level)) return;
    vfilter* in0 = me->inputs[0];
    vfilter* in1 = me->inputs[1];
    vcontext_tex* tex[2] = {nullptr, nullptr};
    const _TDU_GL_M3* tm[2] = {nullptr, nullptr};
    in0->get_texture(in0, &tex[0], &tm[0]);
    in1->get_texture(in1, &tex[1], &tm[1]);
    // Input 1 is seen from behind: upside down.
    const _TDU_GL_M3 flip = {{1, 0, 0, 0, -1, 0, 0, 1, 1}};
    const _TDU_GL_M3 tm1 = vfilter_m3_mul(*tm[1], flip);

    vcontext_shader* s = _program(me);
    // Leaves before any GL state is touched, so nothing has to be restored; this paint draws
    // nothing.
    if (s == nullptr) return;
    _TDU_GL_M4 m1 = *m;
    vcontext_perspective(m1.m, 10.0f, 0.9f);
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m1.m);
    voutput_use_depth(me->vout, true);
    glEnable(GL_DEPTH_TEST);
    // Depth runs the other way round here: the buffer is cleared to 0 and the larger value wins.
    // The clear obeys the depth mask, so writing is enabled first.
    glDepthFunc(GL_GREATER);
    glDepthMask(GL_TRUE);
    glClearDepth(0.0);
    glClear(GL_DEPTH_BUFFER_BIT);

    vfilter_twist_vertex mesh[k_cols * k_rows];
    double angles[k_cols];
    const int32_t n = vfilter_twist_mesh(me->_level, me->vout->frame_aspect_ratio, me->_reverse,
                                         me->_positive, mesh, angles);
    if (me->_vbo == 0) glGenBuffers(1, &me->_vbo);
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, me->_vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof mesh, mesh, GL_STREAM_DRAW);
    if (me->_ibo == 0) {
        glGenBuffers(1, &me->_ibo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, me->_ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof g_indices, vfilter_twist_indices(), GL_STATIC_DRAW);
    }
    // The index buffer binding belongs to the vertex array object, which is new in each paint, so
    // it is bound again even when the buffer already exists.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, me->_ibo);
    const auto stride = static_cast<GLsizei>(sizeof(vfilter_twist_vertex));
    glVertexAttribPointer(VRES_SHADER_A_VERTEX, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    glVertexAttribPointer(VRES_SHADER_A_TEX_COORD, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offsetof(vfilter_twist_vertex, u)));
    glVertexAttribPointer(VRES_SHADER_A_TEX_MODULATION, 1, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offsetof(vfilter_twist_vertex, m)));
    glEnableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glEnableVertexAttribArray(VRES_SHADER_A_TEX_COORD);
    glEnableVertexAttribArray(VRES_SHADER_A_TEX_MODULATION);

    // Only the column pairs that can show a side, plus an overlap; the
    // depth test resolves what both passes cover.
    const int32_t pairs = k_cols - 1;
    // n is between 0 and 25, so both counts are at least 4. With n = 13 the front pass takes 17
    // pairs and the back pass 16, overlapping in the middle.
    const int32_t m0 = std::min(n + 4, pairs);
    const int32_t m1c = std::min(29 - n, pairs);
    auto draw_pairs = [&](int32_t count, bool from_start) {
        // With _reverse the right-hand columns turn first, so the front pass counts from the left
        // and the back pass from the right; otherwise they swap ends.
        const int32_t first = from_start ? 0 : (pairs - count) * k_pair;
        glDrawElements(GL_TRIANGLE_STRIP, count * k_pair, GL_UNSIGNED_SHORT,
                       reinterpret_cast<const void*>(static_cast<uintptr_t>(first) * sizeof(uint16_t)));
    };
    voutput_front_face(me->vout);
    _set_tex(s, *tm[0], tex[0]);
    if (m0 > 0) draw_pairs(m0, me->_reverse);
    voutput_front_face_reversed(me->vout);
    _set_tex(s, tm1, tex[1]);
    if (m1c > 0) draw_pairs(m1c, !me->_reverse);

    glDisableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glDisableVertexAttribArray(VRES_SHADER_A_TEX_COORD);
    glDisableVertexAttribArray(VRES_SHADER_A_TEX_MODULATION);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Returns depth test, comparison and clear value to the GL defaults and the front face to the
    // output's normal one, for whatever is drawn next.
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glClearDepth(1.0);
    voutput_use_depth(me->vout, false);
    voutput_front_face(me->vout);
    VCONTEXT_GL_CHECK();
}

void _free_gl_rscs(vfilter* f) {
    auto* me = static_cast<vfilter_twist*>(f);
    // The program belongs to the context's cache: only forgotten here.
    me->_program = nullptr;
    if (me->_vbo != 0) glDeleteBuffers(1, &me->_vbo);
    if (me->_ibo != 0) glDeleteBuffers(1, &me->_ibo);
    // Zero names make the next paint generate and fill both buffers again.
    me->_vbo = me->_ibo = 0;
}

} // namespace

int32_t vfilter_twist_mesh(float level, float a, bool reverse, bool positive, vfilter_twist_vertex* out,
                           double* angles) {
    int32_t n = 0;
    for (int32_t i = 0; i < k_cols; ++i) {
        // f is the column's delay, 0 for the first to turn and 1 for the last.
        double f = i / 24.0;
        if (reverse) f = 1.0 - f;
        // Each column turns from 0 to pi, the last one starting 2 pi / 3 later in angle. At level
        // 0.5 the angles run from 150 degrees at f = 0 to 30 at f = 1; the column at f = 0.5 is
        // edge-on, and n is 13.
        double alpha =
            std::clamp(static_cast<double>(level) * 5.0 * M_PI / 3.0 - f * 2.0 * M_PI / 3.0, 0.0, M_PI);
        if (!positive) alpha = -alpha;
        angles[i] = alpha;
        const double c = std::cos(alpha), s = std::sin(alpha);
        if (c >= -k_edge_margin) ++n;
        const auto x = static_cast<float>((i / 12.0 - 1.0) * a);
        const double ac = std::fabs(c);
        for (int32_t j = 0; j < k_rows; ++j) {
            const double y0 = 0.2 * j - 1.0;
            // Weight across the height, mirrored for negative angles so that the shading follows
            // the direction of the turn.
            const double w = alpha < 0.0 ? (10 - j) / 10.0 : j / 10.0;
            vfilter_twist_vertex& v = out[k_rows * i + j];
            v.x = x;
            // Rotation about the x axis: the column keeps its x while its height y0 is split
            // between y and z.
            v.y = static_cast<float>(y0 * c);
            v.z = static_cast<float>(y0 * s);
            v.u = static_cast<float>(i / 24.0);
            v.v = static_cast<float>(j / 10.0);
            // A column seen flat has factor 1 everywhere. Edge-on it falls to 0.1 where w is 0 and
            // 0.5 where w is 1; at 60 degrees the two ends are 0.55 and 0.75.
            v.m = static_cast<float>((1.0 - w) * (0.9 * ac + 0.1) + w * (0.5 * ac + 0.5));
        }
    }
    return n;
}

const uint16_t* vfilter_twist_indices() {
    // One table serves every instance, so the fill runs under a once guard. The largest index is
    // 274 and fits 16 bits.
    tdu_once_run(g_indices_once, [] {
        int32_t at = 0;
        for (int32_t k = 0; k + 1 < k_cols; ++k) {
            for (int32_t j = 0; j < k_rows; ++j) {
                g_indices[at++] = static_cast<uint16_t>(k_rows * k + j);
                g_indices[at++] = static_cast<uint16_t>(k_rows * (k + 1) + j);
            }
            // Repeats the last vertex of this pair and the first of the next, which makes only
            // triangles without area. The even number of indices per pair keeps the winding the
            // same in all pairs, and the passes depend on that.
            g_indices[at++] = static_cast<uint16_t>(k_rows * (k + 1) + 10);
            g_indices[at++] = static_cast<uint16_t>(k_rows * (k + 1));
        }
        TDU_ASSERT(at == VFILTER_TWIST_INDEX_COUNT);
    });
    return g_indices;
}

c3_ref<vfilter_twist> vfilter_twist_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_twist();
    if (me == nullptr) TDU_FATAL(tdu_err_from_errno(), "cannot alloc vfilter_twist object");
    c3_ref<vfilter_twist> r = c3_ref<vfilter_twist>::adopt(me);
    // The base is initialised before its paint and release callbacks are replaced below.
    vfilter_composer_init(me, vout);
    vfilter_prop* const objects[] = {&me->_shader, &me->_duration};
    vfilter_transition_init_props(me, "twist", objects, me->_props);
    me->paint = _paint;
    me->free_gl_rscs = _free_gl_rscs;
    return r;
}
