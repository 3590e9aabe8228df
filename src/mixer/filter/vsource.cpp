/*
 * Places a picture in a frame of the output's aspect ratio, working in units where the frame is A
 * wide and 1 high. The geometry step derives the frame size, the picture's size, the borders and
 * the visible share of the texture; painting and get_texture rely on these results, so it must run
 * before them and again after a change of input size, mode or hub state. Activation and
 * deactivation wrap the inherited hooks with connecting to and disconnecting from the context.
 */
#include "mixer/filter/vsource.hpp"

#include "foundation/tdu_log.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cmath>

const c3_class vsource_class{"vsource", &vfilter_class};

namespace {

void _output_lock(void* ctx) {
    auto* out = static_cast<voutput*>(ctx);
    out->lock_op(out);
}
void _output_unlock(void* ctx) {
    auto* out = static_cast<voutput*>(ctx);
    out->unlock_op(out);
}

void _activate(vfilter* f) {
    auto* me = static_cast<vsource*>(f);
    // The inherited hook runs before connecting and, in _deactivate, after disconnecting, so the
    // two operations undo each other in reverse order.
    if (me->_z_activate != nullptr) me->_z_activate(me);
    vcontext* ctx = me->vout->context.get();
    const int32_t rc = vcontext_mixer_of(ctx)->connect(ctx, me);
    if (rc < 0) TDU_FATAL(rc, "vsource: cannot connect to vcontext");
}

void _deactivate(vfilter* f) {
    auto* me = static_cast<vsource*>(f);
    vcontext* ctx = me->vout->context.get();
    vcontext_mixer_of(ctx)->disconnect(ctx, me);
    if (me->_z_deactivate != nullptr) me->_z_deactivate(me);
}

constexpr float k_fit_epsilon = 1e-5f;

float _or_one(float v) {
    return std::isnan(v) ? 1.0f : v;
}

void _set_color(vcontext_shader* s, uint32_t rgba) {
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), static_cast<float>(rgba >> 24) / 255.0f,
                static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
                static_cast<float>((rgba >> 8) & 0xff) / 255.0f, static_cast<float>(rgba & 0xff) / 255.0f);
}

} // namespace

void _vsource_frame_arrived(vcontext_input_client* client, int32_t time, bool changed) {
    auto* me = static_cast<vsource*>(client);
    if (me->vout != nullptr && me->vout->_sync_mode) return;
    if (me->handle_frame != nullptr) me->handle_frame(me, -1, time, changed);
}

void vsource_init(vsource* me, voutput* vout, const vprop_def* reframing_mode,
                  const vprop_def* outer_fill_mode, const vprop_def* outer_fill_color) {
    if (vout == nullptr || !vout->context) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "missing video context");
    vfilter_init(me, vout);
    // The hooks set by vfilter_init must be saved before they are replaced: saved afterwards,
    // _activate would call itself without end.
    me->_z_activate = me->activate;
    me->_z_deactivate = me->deactivate;
    me->activate = _activate;
    me->deactivate = _deactivate;
    me->paint = _vsource_paint;
    me->get_texture = _vsource_get_texture;
    me->frame_params = &me->_frame_params_storage;
    me->natural_frame_params = &me->_frame_params_storage;
    me->_reframing_mode.def = reframing_mode;
    me->_outer_fill_mode.def = outer_fill_mode;
    me->_outer_fill_color.def = outer_fill_color;
    vprop_init(reframing_mode, &me->_reframing_mode.value);
    vprop_init(outer_fill_mode, &me->_outer_fill_mode.value);
    vprop_init(outer_fill_color, &me->_outer_fill_color.value);
    // These point into the object itself, so they follow property changes without a copy.
    me->reframing_mode = &me->_reframing_mode.value.i32;
    me->outer_fill_mode = &me->_outer_fill_mode.value.i32;
    me->outer_fill_color = &me->_outer_fill_color.value.i32;
    me->lock_proxy = {_output_lock, vout};
    me->unlock_proxy = {_output_unlock, vout};
    me->_tex_h_scale = me->_tex_v_scale = 1.0f;
    me->_vptz_root_scale = 1.0f;
}

void vsource_set_vptz_hub(vsource* me, vptz_hub* hub) {
    // c3_ref retains the new hub before it releases the old one.
    me->_vptz = c3_ref<vptz_hub>::retain(hub);
}

bool _vsource_read_hub(vsource* me) {
    if (!me->_vptz) return false;
    const vptz_hub_view v = vptz_hub_read(me->_vptz.get());
    bool changed = false;
    if (v.enabled != me->_vptz_enabled) {
        me->_vptz_enabled = v.enabled;
        changed = true;
    }
    // While the hub is off, size changes are neither copied nor reported; the comparison below
    // finds them once it is on again.
    if (!v.enabled) return changed;
    if (v.scale_basis != me->_vptz_scale_basis || v.out_width != me->_vptz_out_width ||
        v.out_height != me->_vptz_out_height) {
        me->_vptz_scale_basis = v.scale_basis;
        me->_vptz_out_width = v.out_width;
        me->_vptz_out_height = v.out_height;
        changed = true;
    }
    return changed;
}

void _vsource_update_geometry(vsource* me) {
    const float A = me->vout->frame_aspect_ratio;
    const vcontext_frame_params* lf = me->local_frame_params;
    float sw = 0.0f, sh = 0.0f;
    if (me->_vptz_enabled) {
        sw = static_cast<float>(me->_vptz_out_width);
        sh = static_cast<float>(me->_vptz_out_height);
    } else if (lf != nullptr) {
        sw = static_cast<float>(lf->width) * lf->pixel_aspect_ratio;
        sh = static_cast<float>(lf->height);
    }
    // Without a picture size both sides are 0, so s and q are NaN; r then stays 1 and the frame
    // becomes 0 x 0.
    const float s = sw / sh;
    const float q = A / s;
    float r = 1.0f;
    // r is the picture's height relative to the frame's. For A = 16/9 and a 1440 x 1080 picture
    // with square pixels, q is 1.333: fitting gives r = 1, filling gives r = 1.333 and lets the
    // height overflow.
    if (!std::isnan(q)) r = *me->reframing_mode == 1 ? std::fmax(1.0f, q) : std::fmin(1.0f, q);

    // The frame height is chosen so that the picture keeps its own pixel size: filling with the
    // 1440 x 1080 picture gives H = 810 and W = 1440.
    float H = sh / r, W = 0.0f;
    // The longer side is cut to the limit and the other follows from A, so 7680 x 4320 becomes
    // 3840 x 2160.
    if (H > VSOURCE_MAX_FRAME_SIDE || A * H > VSOURCE_MAX_FRAME_SIDE) {
        if (A > 1.0f) {
            W = VSOURCE_MAX_FRAME_SIDE;
            H = VSOURCE_MAX_FRAME_SIDE / A;
        } else {
            H = VSOURCE_MAX_FRAME_SIDE;
            W = VSOURCE_MAX_FRAME_SIDE * A;
        }
    } else {
        W = A * H;
    }
    vcontext_frame_params* fp = &me->_frame_params_storage;
    // std::lround rounds halves away from zero.
    fp->width = static_cast<int32_t>(std::lround(std::isfinite(W) ? W : 0.0f));
    fp->height = static_cast<int32_t>(std::lround(std::isfinite(H) ? H : 0.0f));
    // Rounding moves the sides off the ratio A; the pixel aspect ratio makes up for it, so width
    // times it over height is A again.
    fp->pixel_aspect_ratio = static_cast<float>(fp->height) * A / static_cast<float>(fp->width);

    if (me->_vptz_enabled) {
        const float i = lf != nullptr ? static_cast<float>(lf->width) * lf->pixel_aspect_ratio /
                                            static_cast<float>(lf->height)
                                      : NAN;
        me->_vptz_root_scale =
            vptz_hub_cover_scale(me->_vptz_scale_basis, me->_vptz_out_width, me->_vptz_out_height, i);
        // With the hub on, the picture keeps its own aspect ratio at height 1 and the root scale
        // sizes it at paint time, so border and crop are off.
        me->_helper_w = i;
        me->_helper_h = 1.0f;
        me->_helper_bw = me->_helper_bh = 0.0f;
        me->_paint_border = false;
        me->_scale_tex = false;
    } else {
        me->_helper_w = s * r;
        me->_helper_h = r;
        // Positive gaps are borders, negative ones overhang. The 1440 x 1080 picture, when fitted,
        // has gx = 0.444 and so borders; when filling, it has gy = -0.333 and a vertical texture
        // scale of 0.75.
        float gx = A - s * r, gy = 1.0f - r;
        // A picture that exactly fits one side leaves no border and needs no
        // crop there, whatever the float rounding of s x r.
        if (std::fabs(gx) < k_fit_epsilon * A) gx = 0.0f;
        if (std::fabs(gy) < k_fit_epsilon) gy = 0.0f;
        me->_paint_border = gx > 0.0f || gy > 0.0f;
        me->_scale_tex = gx < 0.0f || gy < 0.0f;
        me->_helper_bw = std::fmax(0.0f, gx);
        me->_helper_bh = std::fmax(0.0f, gy);
        me->_tex_h_scale = _or_one(std::fmin(1.0f, A / (s * r)));
        me->_tex_v_scale = _or_one(std::fmin(1.0f, 1.0f / r));
    }
    me->_helper_ok = false;
}

void _vsource_paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vsource*>(f);
    vcontext_mixer* ctx = vcontext_mixer_of(me->vout->context.get());
    _TDU_GL_M4 mvp = *m;
    if (me->_vptz_enabled) {
        // A zoom about the frame centre.
        const float z = me->_vptz->scale.load() * me->_vptz_root_scale;
        // The first two columns hold the x and y axes, so scaling these eight numbers zooms and
        // leaves the translation in place. The hub's scale is read at paint time, so a zoom needs
        // no geometry update.
        for (int i = 0; i < 8; ++i)
            mvp.m[i] *= z;
    }
    float quad[6];
    vfilter_frame_quad_map(me, quad);
    static constexpr float k_unit_box[4] = {0, 0, 1, 1};
    // A false result falls back to drawing the frame with the texture program below.
    const bool copied = vfilter_copy_texels(me, &mvp, me->local_tex_matrix, me->local_tex, quad, k_unit_box);
    // The stretched edges are drawn with the picture's program.
    if (!copied || (me->_paint_border && *me->outer_fill_mode == 0)) {
        vcontext_shader* s = vcontext_use_tex_program(ctx, me->local_tex);
        glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE,
                           me->local_tex_matrix->m);
        glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp.m);
    }
    if (!copied) {
        const bool exact = vfilter_sample_texels(me, &mvp, me->local_tex_matrix, me->local_tex, quad);
        vfilter_draw_frame(me, true);
        // Exact sampling is meant for this one draw, so it is switched off again before the border
        // is drawn.
        if (exact) vcontext_sample_texels_exactly(ctx, false);
    }
    if (me->_paint_border) {
        const int32_t mode = *me->outer_fill_mode;
        if (mode == 0) {
            vfilter_draw_border(me, true);
        } else if (mode == 1) {
            vcontext_shader* c = ctx->color_shader;
            glUseProgram(c->program);
            _set_color(c, static_cast<uint32_t>(*me->outer_fill_color));
            glUniform1i(vcontext_shader_uniform(c, VRES_SHADER_U_MODE), 0);
            glUniformMatrix4fv(vcontext_shader_uniform(c, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m->m);
            vfilter_draw_border(me, false);
        }
    }
    glUseProgram(0);
    VCONTEXT_GL_CHECK();
}

void _vsource_get_texture(vfilter* f, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix) {
    auto* me = static_cast<vsource*>(f);
    // A zoom or a border cannot be expressed by the crop matrix below, so the picture is first
    // painted into the texture buffer.
    if (me->_vptz_enabled || me->_paint_border) {
        vfilter_texbuf_get_texture(me, tex, tex_matrix);
        return;
    }
    *tex = me->local_tex;
    if (!me->_scale_tex) {
        *tex_matrix = me->local_tex_matrix;
        return;
    }
    // local_tex_matrix x C, C taking (u, v) to the centred visible part.
    const float hs = me->_tex_h_scale, vs = me->_tex_v_scale;
    // C is stored by columns and centres the visible part: hs = 0.75 takes u from 0..1 to
    // 0.125..0.875.
    const float C[9] = {hs, 0, 0, 0, vs, 0, (1.0f - hs) / 2.0f, (1.0f - vs) / 2.0f, 1};
    const float* L = me->local_tex_matrix->m;
    float* R = me->_scaled_tex_matrix.m;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            if (c == 2 && r == 2) continue;
            R[c * 3 + r] = L[r] * C[c * 3] + L[3 + r] * C[c * 3 + 1] + L[6 + r] * C[c * 3 + 2];
        }
    }
    // The corner is copied, which is exact as long as L[2] and L[5] are 0, as in an affine matrix.
    R[8] = L[8];
    *tex_matrix = &me->_scaled_tex_matrix;
}
