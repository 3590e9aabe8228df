#include "mixer/shape/vfilter_shape_compo.hpp"

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <new>

const c3_class vfilter_shape_compo_class{"vfilter_shape_compo", &vfilter_class};

namespace {

using m4 = _TDU_GL_M4;
using m3 = _TDU_GL_M3;

m4 mul(const m4& a, const m4& b) {
    m4 r{};
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k)
                s += a.m[k * 4 + row] * b.m[c * 4 + k];
            r.m[c * 4 + row] = s;
        }
    }
    return r;
}

m3 mul3(const m3& a, const m3& b) {
    m3 r{};
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            float s = 0.0f;
            for (int k = 0; k < 3; ++k)
                s += a.m[k * 3 + row] * b.m[c * 3 + k];
            r.m[c * 3 + row] = s;
        }
    }
    return r;
}

m4 identity() {
    return m4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

m4 translate(float x, float y) {
    m4 r = identity();
    r.m[12] = x;
    r.m[13] = y;
    return r;
}

m4 scale(float x, float y) {
    m4 r = identity();
    r.m[0] = x;
    r.m[5] = y;
    return r;
}

// Counter-clockwise about the z axis.
m4 rotate(float a) {
    m4 r = identity();
    const float c = std::cos(a), s = std::sin(a);
    r.m[0] = c;
    r.m[1] = s;
    r.m[4] = -s;
    r.m[5] = c;
    return r;
}

float clamp01(float v) {
    if (std::isnan(v)) return 0.0f;
    return std::min(1.0f, std::max(0.0f, v));
}

struct crop {
    bool on = false;
    float left = 0.0f, right = 0.0f, bottom = 0.0f, top = 0.0f;
};

void blend_on(uint32_t src) {
    glEnable(GL_BLEND);
    glBlendFuncSeparate(src, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
}

void set_m4(vcontext_shader* s, int32_t slot, const m4& m) {
    glUniformMatrix4fv(vcontext_shader_uniform(s, slot), 1, GL_FALSE, m.m);
}

void set_m3(vcontext_shader* s, int32_t slot, const m3& m) {
    glUniformMatrix3fv(vcontext_shader_uniform(s, slot), 1, GL_FALSE, m.m);
}

// The texture matrix that samples only the part of the texture a crop
// leaves visible.
m3 cropped(const m3& t, const crop& c) {
    if (!c.on) return t;
    m3 k{{1 - c.left - c.right, 0, 0, 0, 1 - c.bottom - c.top, 0, c.left, c.bottom, 1}};
    return mul3(t, k);
}

class painter {
  public:
    painter(vfilter_shape_compo* me, const m4& matrix) : me_(me), M_(matrix) {
        ctx_ = vcontext_mixer_of(me->vout->context.get());
    }

    void shape(vshape* s) {
        const float* V = me_->_values.data();
        const float x = V[s->x], y = V[s->y], r = V[s->rotation];
        float w = V[s->width], h = V[s->height];
        const float sc = s->scale != 0 ? V[s->scale] : 1.0f;
        const float a = s->alpha != 0 ? V[s->alpha] : 1.0f;

        const vshape_resource_item* item = nullptr;
        const bool raster = s->clazz == &vshape_image_class || s->clazz == &vshape_text_class;
        if (raster) {
            const int32_t ri = static_cast<vshape_raster*>(s)->res_index;
            const vshape_resources* res = me_->resources.get();
            if (ri < 0 || res == nullptr || ri >= res->items.count) return;
            item = &res->items.items[ri];
            if (s->width == 0) w = item->width;
            if (s->height == 0) h = item->height;
        }

        const float ax = anchor(s->anchor_x, w);
        const float ay = anchor(s->anchor_y, h);

        crop c;
        if (s->crop_left != 0 || s->crop_right != 0 || s->crop_bottom != 0 || s->crop_top != 0) {
            c.left = clamp01(fraction(s->crop_left, w));
            c.right = clamp01(fraction(s->crop_right, w));
            c.top = clamp01(fraction(s->crop_top, h));
            c.bottom = clamp01(fraction(s->crop_bottom, h));
            c.right = std::min(c.right, 1.0f - c.left);
            c.top = std::min(c.top, 1.0f - c.bottom);
            if (c.left + c.right >= 1.0f || c.bottom + c.top >= 1.0f) return;
            c.on = c.left != 0.0f || c.right != 0.0f || c.bottom != 0.0f || c.top != 0.0f;
        }

        m4 P = mul(M_, translate(x, y));
        if (r != 0.0f) P = mul(P, rotate(r));
        P = mul(P, scale(w * sc, h * sc));
        P = mul(P, translate(-ax, -ay));
        if (c.on) {
            P = mul(P, translate((c.left - c.right) / 2, (c.bottom - c.top) / 2));
            P = mul(P, scale(1 - c.left - c.right, 1 - c.bottom - c.top));
        }

        if (s->clazz == &vshape_rect_class) {
            rect(static_cast<vshape_rect*>(s), P, a);
        } else if (raster) {
            picture(item, P, c, a);
        } else if (s->clazz == &vshape_video_class) {
            video(static_cast<vshape_video*>(s), P, c, a);
        }
    }

  private:
    const vshape_dim& dim(int32_t index) const { return me_->compo->dimensions.items[index]; }

    // A fraction of the size: lengths are divided by it, plain numbers
    // are fractions already.
    float fraction(int32_t index, float size) const {
        const float v = me_->_values[index];
        if (dim(index).unit == VSHAPE_UNIT_NUMBER) return v;
        return size != 0.0f ? v / size : 0.0f;
    }

    // Anchors run from -1 to 1 across the shape in plain numbers.
    float anchor(int32_t index, float size) const {
        if (index == 0) return 0.0f;
        const float v = me_->_values[index];
        if (dim(index).unit == VSHAPE_UNIT_NUMBER) return v * 0.5f;
        return size != 0.0f ? v / size : 0.0f;
    }

    void rect(const vshape_rect* s, const m4& P, float a) {
        vcontext_shader* sh = ctx_->color_shader;
        if (sh == nullptr) return;
        glUseProgram(sh->program);
        set_m4(sh, VRES_SHADER_U_MVP_MATRIX, P);
        const uint32_t col = s->color;
        glUniform4f(vcontext_shader_uniform(sh, VRES_SHADER_U_COLOR), (col >> 24) / 255.0f,
                    ((col >> 16) & 0xff) / 255.0f, ((col >> 8) & 0xff) / 255.0f, (col & 0xff) / 255.0f * a);
        glUniform1i(vcontext_shader_uniform(sh, VRES_SHADER_U_MODE), 0);
        blend_on(GL_SRC_ALPHA);
        vfilter_draw_frame(me_, false);
        glDisable(GL_BLEND);
        VCONTEXT_GL_CHECK();
    }

    void picture(const vshape_resource_item* item, const m4& P, const crop& c, float a) {
        if (item->res == nullptr) return;
        if (!(item->res->clazz == &vres_image_class))
            tdu_assert_failed("vres_image->z.z.clazz == &vres_image_class", TDU_HERE);
        auto* e = static_cast<vcontext_image*>(item->res->_res_obj.load());
        vcontext_shader* sh = ctx_->tex_color_shader;
        if (e == nullptr || sh == nullptr) return;
        glUseProgram(sh->program);
        glUniform1f(vcontext_shader_uniform(sh, VRES_SHADER_U_TEX_MODULATION), a);
        const bool premultiplied = (e->alpha_flags & 2) != 0;
        blend_on(premultiplied ? GL_ONE : GL_SRC_ALPHA);
        glUniform1i(vcontext_shader_uniform(sh, VRES_SHADER_U_MODE), premultiplied ? 3 : 1);
        set_m4(sh, VRES_SHADER_U_MVP_MATRIX, P);
        set_m3(sh, VRES_SHADER_U_TEX_MATRIX, cropped(e->tex_matrix, c));
        vcontext_shader_bind_tex(sh, &e->tex);
        vfilter_draw_frame(me_, true);
        glDisable(GL_BLEND);
        VCONTEXT_GL_CHECK();
    }

    void video(const vshape_video* s, const m4& P, const crop& c, float a) {
        if (s->channel < 0 || s->channel >= VFILTER_SHAPE_COMPO_INPUTS) return;
        vfilter* in = me_->inputs[s->channel];
        if (in == nullptr) return;
        if (s->width == 0 || s->height == 0) {
            in->paint(in, &M_);
            return;
        }
        // Alpha fades the picture over what lies below with a constant
        // alpha, as a crossfade does: the input's texture is opaque, so its
        // own alpha would change nothing.
        if (a <= 0.0f) return;
        vcontext_tex* tex = nullptr;
        const m3* tm = nullptr;
        in->get_texture(in, &tex, &tm);
        if (tex == nullptr || tm == nullptr || ctx_->tex_shader == nullptr) return;
        vcontext_shader* sh = vcontext_use_tex_program(ctx_, tex);
        set_m4(sh, VRES_SHADER_U_MVP_MATRIX, P);
        set_m3(sh, VRES_SHADER_U_TEX_MATRIX, cropped(*tm, c));
        const bool blend = a < 1.0f;
        if (blend) {
            glEnable(GL_BLEND);
            glBlendColor(0.0f, 0.0f, 0.0f, a);
            glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA, GL_ZERO, GL_ONE);
        }
        vfilter_draw_frame(me_, true);
        if (blend) glDisable(GL_BLEND);
        VCONTEXT_GL_CHECK();
    }

    vfilter_shape_compo* me_;
    m4 M_;
    vcontext_mixer* ctx_ = nullptr;
};

void _handle_frame(vfilter*, int32_t, int32_t, bool) {}

bool _update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vfilter_shape_compo*>(f);
    const vshape* lead = nullptr;
    if (me->compo && me->compo->shapes->count > 0)
        lead = static_cast<const vshape*>(c3_obj_list_get(me->compo->shapes.get(), 0));
    if (lead != nullptr && lead->clazz == &vshape_video_class &&
        static_cast<const vshape_video*>(lead)->channel != 0 && (me->input_mask & 1) != 0) {
        if ((me->new_input_frame_params_mask & 1) == 0 && !first) return false;
        const vcontext_frame_params* p = me->inputs[0]->frame_params;
        if (p != nullptr) me->_frame_params = *p;
        me->new_input_frame_params_mask = 0;
        return true;
    }
    me->new_input_frame_params_mask = 1;
    auto* out = static_cast<voutput*>(me->vout);
    vcontext_frame_params p;
    const voutput_fb_ref& fb = voutput_get_out_fb(out);
    p.height = fb.height;
    p.width = fb.width;
    p.pixel_aspect_ratio = p.width != 0 ? p.height * out->frame_aspect_ratio / p.width : 0.0f;
    const vcontext_frame_params& c = me->_frame_params;
    if (p.height == c.height && p.width == c.width && p.pixel_aspect_ratio == c.pixel_aspect_ratio && !first)
        return false;
    me->_frame_params = p;
    return true;
}

void _evaluate(vfilter_shape_compo* me) {
    if (me->_eval_state == VFILTER_SHAPE_COMPO_NONE) return;
    auto* out = static_cast<voutput*>(me->vout);
    if (me->_eval_state == VFILTER_SHAPE_COMPO_EVALUATE) {
        // One pixel of the output's frame: the frame is 2 units high.
        const int32_t height = voutput_get_out_fb(out).height;
        const float px = height > 0 ? 2.0f / static_cast<float>(height) : 0.0f;
        vshape_compo_eval_dimensions(me->compo.get(), out->frame_aspect_ratio, 1.0f, px, me->_values.data());
        me->_eval_state = VFILTER_SHAPE_COMPO_CURRENT;
    }
    if (me->_eval_state == VFILTER_SHAPE_COMPO_CURRENT && me->_is_running)
        me->_eval_state = VFILTER_SHAPE_COMPO_ANIMATING;
    if (me->_eval_state == VFILTER_SHAPE_COMPO_ANIMATING) {
        if (me->_direction) {
            vshape_compo_eval_animations(me->compo->in_animations.get(), me->_values.data(), me->_level);
        } else {
            vshape_compo_eval_animations(me->compo->out_animations.get(), me->_values.data(),
                                         1.0f - me->_level);
        }
        if (!me->_is_running) me->_eval_state = VFILTER_SHAPE_COMPO_CURRENT;
    }
}

void _paint(vfilter* f, const _TDU_GL_M4* matrix) {
    auto* me = static_cast<vfilter_shape_compo*>(f);
    if (!me->_painted_once) {
        me->_painted_once = true;
        me->_helper_w = 0.5f;
        me->_helper_h = 0.5f;
        me->_helper_ok = false;
    }
    me->_update_level(me, static_cast<voutput*>(me->vout)->paint_timestamp);
    if (me->_level == 0.0f && (me->input_mask & 1) != 0) {
        vfilter_paint_input(me, 0, matrix);
        return;
    }
    _evaluate(me);
    if (!me->compo) return;
    painter p(me, *matrix);
    const c3_obj_list* shapes = me->compo->shapes.get();
    for (int32_t i = 0; i < shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(shapes, i));
        if (s != nullptr) p.shape(s);
    }
}

} // namespace

vfilter_shape_compo::vfilter_shape_compo() {
    clazz = &vfilter_shape_compo_class;
}

vfilter_shape_compo::~vfilter_shape_compo() = default;

c3_ref<vfilter_shape_compo> vfilter_shape_compo_create(voutput* vout) {
    auto* f = new (std::nothrow) vfilter_shape_compo();
    if (f == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vfilter_shape_compo object");
    c3_ref<vfilter_shape_compo> me = c3_ref<vfilter_shape_compo>::adopt(f);
    vfilter_init(me.get(), vout);
    me->inputs = me->_inputs;
    me->input_count_max = VFILTER_SHAPE_COMPO_INPUTS;
    me->frame_params = &me->_frame_params;
    me->handle_frame = _handle_frame;
    me->update_frame = _update_frame;
    me->paint = _paint;
    return me;
}

void vfilter_shape_compo_set_compo(vfilter_shape_compo* me, vshape_compo* compo,
                                   vshape_resources* resources) {
    if (me->compo.get() == compo && me->resources.get() == resources) return;
    me->compo = c3_ref<vshape_compo>::retain(compo);
    me->resources = c3_ref<vshape_resources>::retain(resources);
    me->_values.assign(compo != nullptr ? static_cast<size_t>(compo->dimensions.count) : 0, 0.0f);
    me->_eval_state = compo != nullptr ? VFILTER_SHAPE_COMPO_EVALUATE : VFILTER_SHAPE_COMPO_NONE;
}
