/*
 * Paints one input and blends a list of images over it, with the filter's level as their opacity.
 * Paint updates the level, paints the input, then walks the layers in index order, so a higher
 * index lies on top. Layers whose image is not usable yet are passed over and looked up again at
 * the next paint. The setters change layers under the output's lock, and each layer owns one
 * reference to its object.
 */
#include "mixer/filter/vfilter_overlay.hpp"

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"
#include "mixer/context/vres.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

const c3_class vfilter_overlay_class{"vfilter_overlay", &vfilter_class};

namespace {

// The loaded image of a layer's object, or NULL.
const vcontext_image* _loaded_image(const c3_obj* o) {
    // Empty layers come through here as well, so the kind test has to stay ahead of the cast.
    if (!c3_is_kind_of(o, &vres_class)) return nullptr;
    // The pointer is loaded once, so that the kind test and the cast below see the same object
    // even if the resource changes meanwhile.
    const vcontext_res* e = static_cast<const vres*>(o)->_res_obj.load();
    if (!c3_is_kind_of(e, &vcontext_image_class)) return nullptr;
    auto* img = static_cast<const vcontext_image*>(e);
    // The height must be positive because _draw_layer divides by it.
    if (img->tex.name[0] == 0 || img->height <= 0.0f) return nullptr;
    return img;
}

bool _update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vfilter_overlay*>(f);
    // The output's aspect and frame parameters are read only at the first update; later calls just
    // report whether the input or its parameters changed.
    if (first) {
        me->_helper_w = 1.0f;
        me->_helper_h = 1.0f;
        me->_helper_ok = false;
        me->_frame_aspect_ratio = me->vout->frame_aspect_ratio;
        voutput_get_base_frame_params(me->vout, &me->_frame_params);
    }
    if (me->new_input_mask == 0 && me->new_input_frame_params_mask == 0 && !first) return false;
    me->new_input_mask = 0;
    me->new_input_frame_params_mask = 0;
    return true;
}

void _draw_layer(vfilter_overlay* me, vcontext_shader* s, const _TDU_GL_M4* m, const vfilter_overlay_layer& l,
                 const vcontext_image* img) {
    // Both low flag bits must be set for the image to count as premultiplied. Its colour is then
    // added as it is, since multiplying by alpha again would darken soft edges.
    const bool premultiplied = (img->alpha_flags & 3) == 3;
    const GLenum src = premultiplied ? GL_ONE : GL_SRC_ALPHA;
    glEnable(GL_BLEND);
    // The colour blends over the input; the destination's alpha stays.
    glBlendFuncSeparate(src, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_ALPHA_MODE), premultiplied ? 2 : 1);
    glUniform1f(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MODULATION), me->_level);
    // M x translate(x * A, y, 0) x scale(sx, h, 1): the unit quad becomes
    // the image at its own aspect, h being its half height.
    const float sx = l.h * img->width * img->pixel_aspect_ratio / img->height;
    const float tx = l.x * me->_frame_aspect_ratio;
    _TDU_GL_M4 mvp = *m;
    for (int r = 0; r < 4; ++r) {
        // The columns are read from m and not from mvp, so the translation is not affected by the
        // scaling written in the same loop. With A = 16/9, x = 0.5 moves the centre by 0.889.
        mvp.m[12 + r] = m->m[r] * tx + m->m[4 + r] * l.y + m->m[12 + r];
        mvp.m[r] = m->m[r] * sx;
        mvp.m[4 + r] = m->m[4 + r] * l.h;
    }
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp.m);
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, img->tex_matrix.m);
    vcontext_shader_bind_tex(s, &img->tex);
    vfilter_draw_frame(me, true);
    // Blending is switched off again because other filters look at it: the flat composition does
    // not report a covered frame while it is enabled.
    glDisable(GL_BLEND);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_overlay*>(f);
    me->_update_level(me, me->vout->paint_timestamp);
    if (me->_level == 0.0f) {
        vfilter_paint_input(me, 0, m);
        return;
    }
    if (me->_input != nullptr) me->_input->paint(me->_input, m);
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->image_shader;
    // Without a usable image shader the input has still been painted; just the layers are left
    // out.
    if (s == nullptr || s->program == 0) return;
    bool used = false;
    for (int32_t i = 0; i < me->_layers.count; ++i) {
        const vfilter_overlay_layer& l = me->_layers.items[i];
        const vcontext_image* img = _loaded_image(l.object);
        if (img == nullptr) continue;
        // The program is selected at the first drawable layer, after the input's paint, which may
        // have used programs of its own.
        if (!used) {
            glUseProgram(s->program);
            used = true;
        }
        _draw_layer(me, s, m, l, img);
    }
    if (used) glUseProgram(0);
    VCONTEXT_GL_CHECK();
}

void _handle_frame(vfilter*, int32_t, int32_t, bool) {}

// Under the output's lock: the layer at index, the list grown when needed.
vfilter_overlay_layer* _layer(vfilter_overlay* me, int32_t index) {
    return _tdu_list_pre_extend_and_put(&me->_layers, index);
}

} // namespace

vfilter_overlay::~vfilter_overlay() {
    // The objects are released first, while the list still holds their pointers.
    for (int32_t i = 0; i < _layers.count; ++i)
        c3_release(_layers.items[i].object);
    _tdu_list_resize(&_layers, 0);
}

c3_ref<vfilter_overlay> vfilter_overlay_create(voutput* vout) {
    c3_ref<vfilter_overlay> me = c3_ref<vfilter_overlay>::adopt(new vfilter_overlay());
    vfilter_init(me.get(), vout);
    // The single input member serves as an input array of length one.
    me->inputs = &me->_input;
    me->input_count_max = 1;
    me->frame_params = &me->_frame_params;
    me->update_frame = _update_frame;
    me->paint = _paint;
    me->handle_frame = _handle_frame;
    return me;
}

int32_t vfilter_overlay_set_layer_image(vfilter_overlay* me, int32_t index, c3_obj* object) {
    if (index < 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "index >= 0");
    me->lock(me);
    vfilter_overlay_layer* l = _layer(me, index);
    c3_obj* old = l->object;
    // Storing the same object again is the reason for this order: releasing first could drop its
    // last reference before it is retained.
    l->object = c3_retain(object);
    c3_release(old);
    me->unlock(me);
    return 0;
}

int32_t vfilter_overlay_set_layer_rect(vfilter_overlay* me, int32_t index, float x, float y, float w,
                                       float h) {
    if (index < 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "index >= 0");
    me->lock(me);
    vfilter_overlay_layer* l = _layer(me, index);
    // Fields are set one by one to leave the layer's object alone, and under the lock so that a
    // paint cannot see half a rectangle.
    l->x = x;
    l->y = y;
    l->w = w;
    l->h = h;
    me->unlock(me);
    return 0;
}
