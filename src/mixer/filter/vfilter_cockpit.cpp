/*
 * Draws the input pictures as textured triangle strips on one curved band, then draws the same
 * strips again, squashed and mirrored, as reflections. Painting first updates the level; at level
 * 0 it hands over to the outside input alone. Otherwise it collects the textures of the inputs
 * present and refills one shared vertex buffer when their number, the level, the gap or the
 * reflection strength has changed. The buffer, its CPU copy and the built values describe one
 * state together, so releasing the GL objects resets them all.
 */
#include "mixer/filter/vfilter_cockpit.hpp"

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

// Must precede the GL header, which declares the function prototypes only when this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cmath>
#include <cstdlib>
#include <new>

const c3_class vfilter_cockpit_class{"vfilter_cockpit", &vfilter_composer_class};

namespace {

constexpr float k_bend = 0.2f;
// vfilter_cockpit_build has this distance as a literal 6.0 in dz, so the two must change together.
constexpr float k_eye = 6.0f;

// The point at distance x along an arc bent by `angle` (flat at 0).
void _bend(vfilter_cockpit* me, double x, float angle, double* px, double* pz) {
    // A flat band needs its own case, since 1 / tan(0) gives no usable radius.
    if (angle == 0.0f) {
        *px = x;
        *pz = 0.0;
        return;
    }
    // The radius is kept per angle, so the many vertices of one build share a single tan. For 0.2
    // it is about 4.93.
    if (me->_bend_angle != static_cast<double>(angle) || me->_bend_radius == 0.0) {
        me->_bend_angle = angle;
        me->_bend_radius = 1.0 / std::tan(static_cast<double>(angle));
    }
    const double r = me->_bend_radius;
    const double t = x / r;
    *px = r * std::sin(t);
    *pz = r * (1.0 - std::cos(t));
}

void _free_data(vfilter_cockpit* me) {
    std::free(me->_data);
    me->_data = nullptr;
    me->_data_size = 0;
}

// Needs the painting context current. Clearing the count makes the next paint allocate the data
// and set the attribute pointers again for the new objects.
void _free_gl_rscs(vfilter* f) {
    auto* me = static_cast<vfilter_cockpit*>(f);
    if (me->_vao != 0) glDeleteVertexArrays(1, &me->_vao);
    if (me->_vbo != 0) glDeleteBuffers(1, &me->_vbo);
    me->_vao = me->_vbo = 0;
    me->_count = 0;
    me->_built_level = -1.0f;
    _free_data(me);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_cockpit*>(f);
    me->_update_level(me, me->vout->paint_timestamp);
    if (me->_level == 0.0f) {
        vfilter_paint_input(me, me->_outside_channel, m);
        return;
    }
    vcontext_tex* tex[VFILTER_COMPOSER_INPUT_COUNT];
    const _TDU_GL_M3* tex_matrix[VFILTER_COMPOSER_INPUT_COUNT];
    int32_t n = 0, o = 0;
    // Empty channels are skipped, so n numbers the pictures without holes and o is the outside
    // input's place among them. Textures are fetched before any binding here because get_texture
    // may itself paint.
    for (int32_t c = 0; c < VFILTER_COMPOSER_INPUT_COUNT; ++c) {
        vfilter* in = me->inputs[c];
        if (in == nullptr) continue;
        if (c == me->_outside_channel) o = n;
        in->get_texture(in, &tex[n], &tex_matrix[n]);
        ++n;
    }
    if (n == 0) return;

    if (me->_vbo == 0) {
        glGenVertexArrays(1, &me->_vao);
        glGenBuffers(1, &me->_vbo);
        glBindVertexArray(me->_vao);
        glBindBuffer(GL_ARRAY_BUFFER, me->_vbo);
        me->_count = 0;
    }
    glBindVertexArray(me->_vao);
    glBindBuffer(GL_ARRAY_BUFFER, me->_vbo);
    if (n != me->_count) {
        _free_data(me);
        me->_data = static_cast<float*>(std::malloc(static_cast<size_t>(n) * VFILTER_COCKPIT_BYTES));
        // With the count left at 0, the next paint tries the allocation again; this frame draws
        // nothing.
        if (me->_data == nullptr) {
            me->_count = 0;
            glBindVertexArray(0);
            glBindBuffer(GL_ARRAY_BUFFER, 0);
            return;
        }
        me->_data_size = n * VFILTER_COCKPIT_BYTES;
        me->_count = n;
        me->_built_level = -1.0f;
        // The three blocks lie one after another, so their offsets grow with n: per input 22 x 12
        // = 264 bytes of positions, then 22 x 8 = 176 of texture coordinates, which puts
        // modulation at 440.
        const auto stride = static_cast<uintptr_t>(n);
        glVertexAttribPointer(VRES_SHADER_A_VERTEX, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glVertexAttribPointer(VRES_SHADER_A_TEX_COORD, 2, GL_FLOAT, GL_FALSE, 0,
                              reinterpret_cast<const void*>(stride * 264));
        glVertexAttribPointer(VRES_SHADER_A_TEX_MODULATION, 1, GL_FLOAT, GL_FALSE, 0,
                              reinterpret_cast<const void*>(stride * 440));
        glEnableVertexAttribArray(VRES_SHADER_A_VERTEX);
        glEnableVertexAttribArray(VRES_SHADER_A_TEX_COORD);
    }
    const float g = me->_gap_h.value.f32;
    const float refl = me->_reflection.value.f32;
    if (me->_built_level != me->_level || me->_built_reflection != refl || me->_built_gap != g) {
        vfilter_cockpit_build(me, me->_data, n, o, me->vout->frame_aspect_ratio, g, refl, me->_level);
        glBufferData(GL_ARRAY_BUFFER, me->_data_size, me->_data, GL_DYNAMIC_DRAW);
        ++me->_uploads;
        me->_built_level = me->_level;
        me->_built_reflection = refl;
        me->_built_gap = g;
    }

    _TDU_GL_M4 m1 = *m;
    vcontext_perspective(m1.m, k_eye, 0.0f);
    // The enable state is stored in the vertex array, and the reflection pass of the previous
    // paint left it on.
    glDisableVertexAttribArray(VRES_SHADER_A_TEX_MODULATION);
    for (int32_t k = 0; k < n; ++k) {
        vfilter_use_tex_program(me, &m1, tex_matrix[k], tex[k]);
        glDrawArrays(GL_TRIANGLE_STRIP, k * VFILTER_COCKPIT_VERTICES, VFILTER_COCKPIT_VERTICES);
    }

    // The reflections: the lower half of each picture mirrored below it,
    // fading from "reflection" at its top to nothing.
    _TDU_GL_M4 m2 = vfilter_m4_translated(m1, 0.0f, -1.5f - me->_reflection_gap.value.f32, 0.0f);
    // Scaling the y column after the translation maps y to 0.5y - 1.5 - gap, so the mirror image
    // runs from -1 - gap, just below the picture, down to -2 - gap.
    for (int r = 0; r < 4; ++r)
        m2.m[4 + r] *= 0.5f;
    // Maps v to 0.5 - 0.5v: the top edge (v = 1) samples the picture's bottom row, the bottom edge
    // (v = 0) its middle.
    const _TDU_GL_M3 mirror = {{1.0f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f, 0.5f, 1.0f}};
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->tex_color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m2.m);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 2);
    glEnableVertexAttribArray(VRES_SHADER_A_TEX_MODULATION);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    for (int32_t k = 0; k < n; ++k) {
        const _TDU_GL_M3 t = vfilter_m3_mul(*tex_matrix[k], mirror);
        glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, t.m);
        vcontext_shader_bind_tex(s, tex[k]);
        glDrawArrays(GL_TRIANGLE_STRIP, k * VFILTER_COCKPIT_VERTICES, VFILTER_COCKPIT_VERTICES);
    }
    glDisable(GL_BLEND);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    VCONTEXT_GL_CHECK();
}

} // namespace

double vfilter_cockpit_half_width(int32_t n, float g, float a) {
    return (static_cast<double>(n + 1) * g + static_cast<double>(n) * 2.0 * a) / 2.0;
}

void vfilter_cockpit_build(vfilter_cockpit* me, float* data, int32_t n, int32_t o, float a, float g,
                           float reflection, float level) {
    // Eases the level with zero speed at both ends: 0.25 gives about 0.15, 0.5 gives 0.5.
    const double e = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(level));
    const double T = vfilter_cockpit_half_width(n, g, a);
    double bx = 0.0, bz = 0.0;
    _bend(me, T, k_bend, &bx, &bz);
    // At e = 1 the band's end lies at z = 6 - 6bx/a, so 6bx/a from the eye; perspective scales it
    // by a/bx, which puts it at x = a, the frame's edge.
    const double dz = e * (6.0 - 6.0 * bx / a - bz);
    // Slides from element o centred to the whole band centred. With a = 1.5, g = 0.1 and o = 0 it
    // starts at -1.6, so element 0 spans -1.5 to 1.5.
    const double offset = -((o + 1) * static_cast<double>(g) + (2.0 * o + 1) * a) * (1.0 - e) - T * e;
    const auto bend_angle = static_cast<float>(k_bend * e);
    float* pos = data;
    // Float offsets matching the byte offsets in _paint: 66 x 4 = 264 and 110 x 4 = 440.
    float* tc = data + n * 66;
    float* mod = data + n * 110;
    for (int32_t k = 0; k < n; ++k) {
        for (int32_t j = 0; j <= 10; ++j) {
            const double x = (k + j / 10.0) * 2.0 * a + (k + 1) * static_cast<double>(g) + offset;
            double px = 0.0, pz = 0.0;
            _bend(me, x, bend_angle, &px, &pz);
            pz += dz;
            const float u = static_cast<float>(j) / 10.0f;
            const float top[3] = {static_cast<float>(px), 1.0f, static_cast<float>(pz)};
            const float bottom[3] = {static_cast<float>(px), -1.0f, static_cast<float>(pz)};
            for (int i = 0; i < 3; ++i) {
                pos[i] = top[i];
                pos[3 + i] = bottom[i];
            }
            pos += 6;
            tc[0] = u;
            tc[1] = 1.0f;
            tc[2] = u;
            tc[3] = 0.0f;
            tc += 4;
            // Only the reflection pass reads this: full strength along the top edge, zero along
            // the bottom.
            mod[0] = reflection;
            mod[1] = 0.0f;
            mod += 2;
        }
    }
}

// Frees only CPU memory; the GL objects go through free_gl_rscs.
vfilter_cockpit::~vfilter_cockpit() {
    std::free(_data);
}

c3_ref<vfilter_cockpit> vfilter_cockpit_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_cockpit();
    if (me == nullptr) return {};
    c3_ref<vfilter_cockpit> r = c3_ref<vfilter_cockpit>::adopt(me);
    // The base setup comes first, so that the operations assigned below replace its own.
    vfilter_composer_init(me, vout);
    vfilter_prop* const objects[] = {&me->_duration, &me->_gap_h, &me->_reflection, &me->_reflection_gap};
    vfilter_transition_init_props(me, "cockpit", objects, me->_props);
    me->paint = _paint;
    me->free_gl_rscs = _free_gl_rscs;
    return r;
}
