/*
 * Produces a picture without an input channel, from a solid colour, a loaded image or a pattern
 * drawn over the colour. The update step turns property changes into a frame size, a held image
 * and texture buffer flags; painting then reads that state and draws either the image through the
 * vsource painter or the colour and pattern. The GL names for the moving pattern live in the
 * object from their upload until the free operation zeroes them.
 */
#include "mixer/filter/vgen.hpp"

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cerrno>
#include <cmath>
#include <new>

const c3_class vgen_class{"vgen", &vsource_class};

namespace {

constexpr int32_t k_moving_pattern = 6;

// The image of a resource value once its cache entry is loaded, else NULL.
vcontext_image* _loaded_image(const vfilter_prop& p) {
    auto* res = static_cast<vres*>(p.value.obj);
    if (res == nullptr) return nullptr;
    auto* e = static_cast<vcontext_image*>(res->_res_obj.load());
    // An entry whose texture name is still 0 counts as not loaded, since GL does not hand out 0 as
    // a texture name.
    if (e == nullptr || e->tex.name[0] == 0) return nullptr;
    return e;
}

void _take_image(vgen* me, vcontext_image* e, int32_t* w, int32_t* h) {
    // Holding a reference keeps the entry alive while local_tex and local_tex_matrix point into
    // it.
    me->_image = c3_ref<vcontext_image>::retain(e);
    me->local_tex = &e->tex;
    me->local_tex_matrix = &e->tex_matrix;
    *w = static_cast<int32_t>(e->width);
    *h = static_cast<int32_t>(e->height);
}

void _upload_pattern(vgen* me) {
    static const float square[8] = {-0.1f, -0.1f, 0.1f, -0.1f, -0.1f, 0.1f, 0.1f, 0.1f};
    if (me->_pattern_vao == 0) glGenVertexArrays(1, &me->_pattern_vao);
    if (me->_pattern_vbo == 0) glGenBuffers(1, &me->_pattern_vbo);
    glBindVertexArray(me->_pattern_vao);
    glBindBuffer(GL_ARRAY_BUFFER, me->_pattern_vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof square, square, GL_STATIC_DRAW);
    // The attribute pointer takes the buffer bound to GL_ARRAY_BUFFER at this moment, so the bind
    // above must come first; the vertex array remembers that buffer after the unbinding below.
    glVertexAttribPointer(VRES_SHADER_A_VERTEX, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    VCONTEXT_GL_CHECK();
}

bool _update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vgen*>(f);
    // Without a geometry the filter has no frame size at all.
    bool changed = first;
    if (me->_test_pattern.modified || first) {
        const bool moving = me->_test_pattern.value.i32 == k_moving_pattern;
        if (moving) {
            me->_gen_frame_params.width = 1280;
            me->_gen_frame_params.height = 720;
            _upload_pattern(me);
        }
        // The moving pattern is painted again at every frame.
        me->_texbuf_static = !moving;
        me->_test_pattern.modified = false;
    }
    // A new colour is read at paint time; a buffered picture is painted anew.
    if (me->_bg_color.modified || me->_outer_fill_color.modified) {
        me->_bg_color.modified = me->_outer_fill_color.modified = false;
        me->_texbuf_force_repaint = true;
    }
    int32_t w = 0, h = 0;
    if (me->_image_res.modified) {
        me->_image_res.modified = false;
        me->_image.reset();
        // A changed resource without a loaded image gets a 16 x 9 frame; _take_image overwrites
        // both numbers when there is an image.
        w = 16;
        h = 9;
        if (vcontext_image* e = _loaded_image(me->_image_res)) _take_image(me, e, &w, &h);
    } else if (!me->_image) {
        // A resource that finished loading after it was set.
        if (vcontext_image* e = _loaded_image(me->_image_res)) _take_image(me, e, &w, &h);
    }
    if (w != 0) {
        // For example, a 1920 x 1080 image replacing another of that size keeps the geometry and
        // only asks for a repaint, while a 1280 x 720 one needs the geometry computed again.
        if (w != me->_gen_frame_params.width || h != me->_gen_frame_params.height) {
            me->_gen_frame_params.width = w;
            me->_gen_frame_params.height = h;
            changed = true;
        } else {
            me->_texbuf_force_repaint = true; // same size, new picture
        }
    }
    if (me->_reframing_mode.modified || me->_outer_fill_mode.modified) {
        me->_reframing_mode.modified = me->_outer_fill_mode.modified = false;
        changed = true;
    }
    // False speaks of the geometry alone: the repaint flag may still have been set on this path.
    if (!changed) return false;
    _vsource_update_geometry(me);
    return true;
}

// The red byte is the highest: 0xFF000080 becomes 1, 0, 0 and about 0.502. The colour program must
// be in use, since glUniform4f writes to the current program.
void _set_color(vcontext_shader* s, uint32_t rgba) {
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), static_cast<float>(rgba >> 24) / 255.0f,
                static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
                static_cast<float>((rgba >> 8) & 0xff) / 255.0f, static_cast<float>(rgba & 0xff) / 255.0f);
}

void _paint_moving_pattern(vgen* me, vcontext_shader* s, const _TDU_GL_M4* m) {
    // The angle depends only on the timestamp, so a late paint does not change the speed. At 500
    // ms theta is a quarter turn, and the square at x = 0.8 stands at (0, 0.8) before the caller's
    // matrix.
    int32_t t = me->vout->paint_timestamp % 2000;
    // In C++ the remainder takes the sign of the dividend: -500 stays -500 and becomes 1500 here.
    if (t < 0) t += 2000; // floor modulo
    const double theta = 2.0 * M_PI * t / 2000.0;
    const float c = static_cast<float>(std::cos(theta)), sn = static_cast<float>(std::sin(theta));
    const _TDU_GL_M4 rot = {{c, sn, 0, 0, -sn, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    const _TDU_GL_M4 mr = vfilter_m4_mul(*m, rot);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), 1.0f, 0.0f, 0.0f, 1.0f);
    glBindVertexArray(me->_pattern_vao);
    for (float x : {0.8f, -0.8f}) {
        const _TDU_GL_M4 tr = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, 0, 1}};
        // The shift applies before the turn, so a square both travels round the centre and turns
        // with it.
        const _TDU_GL_M4 mvp = vfilter_m4_mul(mr, tr);
        glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp.m);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glBindVertexArray(0);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vgen*>(f);
    if (me->_image) {
        _vsource_paint(me, m);
        return;
    }
    vcontext_mixer* ctx = vcontext_mixer_of(me->vout->context.get());
    vcontext_shader* s = ctx->color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m->m);
    _set_color(s, static_cast<uint32_t>(me->_bg_color.value.i32));
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    vfilter_draw_frame(me, false);
    const int32_t pattern = me->_test_pattern.value.i32;
    // The moving pattern also needs its vertex array, whose name is 0 after the GL resources were
    // freed until _upload_pattern runs again.
    if (pattern == 1) {
        vcontext_draw_test_overlay(me->vout->context.get(), m->m, me->vout->frame_aspect_ratio);
    } else if (pattern == k_moving_pattern && me->_pattern_vao != 0) {
        _paint_moving_pattern(me, s, m);
    }
    glUseProgram(0);
    VCONTEXT_GL_CHECK();
}

void _get_texture(vfilter* f, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix) {
    auto* me = static_cast<vgen*>(f);
    if (me->_image && me->_test_pattern.value.i32 == 0) {
        _vsource_get_texture(me, tex, tex_matrix);
    } else {
        vfilter_texbuf_get_texture(me, tex, tex_matrix);
    }
}

void _free_gl_rscs(vfilter* f) {
    auto* me = static_cast<vgen*>(f);
    // Looked up again at the next update.
    me->_image.reset();
    if (me->_pattern_vao != 0) glDeleteVertexArrays(1, &me->_pattern_vao);
    if (me->_pattern_vbo != 0) glDeleteBuffers(1, &me->_pattern_vbo);
    // With the names at 0 a second call deletes nothing, and _upload_pattern creates new ones.
    me->_pattern_vao = me->_pattern_vbo = 0;
}

} // namespace

void vgen_init(vgen* me, voutput* vout) {
    const vprop_def_lst* defs = vprop_defs_by_name("gen");
    TDU_ASSERT(defs != nullptr && defs->count == 7);
    const vprop_def* const* d = defs->defs;
    vsource_init(me, vout, d[3], d[4], d[5]);
    me->input_index = -1; // no channel: the dummy one
    vfilter_prop* own[4] = {&me->_bg_color, &me->_test_pattern, &me->_test_angle, &me->_image_res};
    // The first three definitions belong to this filter, 3 to 5 went to vsource_init above, and
    // the image resource takes the last one, 6.
    for (int i = 0; i < 3; ++i) {
        own[i]->def = d[i];
        vprop_init(d[i], &own[i]->value);
    }
    me->_image_res.def = d[6];
    vprop_init(d[6], &me->_image_res.value);
    vfilter_prop* lst[7] = {
        own[0], own[1], own[2], &me->_reframing_mode, &me->_outer_fill_mode, &me->_outer_fill_color, own[3]};
    for (int i = 0; i < 7; ++i) {
        me->_props[i] = lst[i];
        // Ids must rise strictly along the list; index 0 has no predecessor to compare with.
        TDU_ASSERT(i == 0 || d[i]->prop_id > d[i - 1]->prop_id);
    }
    me->_prop_lst = me->_props;
    me->_prop_def_lst = d;
    me->_prop_cnt = 7;
    me->local_frame_params = &me->_gen_frame_params;
    // The paint and get_texture set here replace those that vsource_init installed, so this must
    // come after that call.
    me->update_frame = _update_frame;
    me->paint = _paint;
    me->get_texture = _get_texture;
    me->free_gl_rscs = _free_gl_rscs;
    // A colour or the overlay is painted once per texture buffer.
    me->_texbuf_static = true;
}

c3_ref<vgen> vgen_create(voutput* vout) {
    auto* me = new (std::nothrow) vgen();
    if (me == nullptr) TDU_FATAL(tdu_err_from_sys(ENOMEM), "cannot create object vgen");
    c3_ref<vgen> ref = c3_ref<vgen>::adopt(me);
    vgen_init(me, vout);
    return ref;
}
