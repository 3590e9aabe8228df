/*
 * Paints several inputs side by side by pointing the output's viewport at one scaled rectangle
 * after another. Each paint first asks _vfilter_viewport_scale whether viewports can be used; that
 * helper either returns the scale or paints input 0 itself and returns 0. Rectangles are stored
 * under the output's lock, which painting expects to be held already.
 */
#include "mixer/filter/vfilter_layout.hpp"

#include "foundation/tdu_log.hpp"
#include "mixer/context/voutput.hpp"

const c3_class vfilter_layout_class{"vfilter_layout", &vfilter_class};

namespace {

constexpr const char* k_mod = "vfilter";

bool _update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vfilter_layout*>(f);
    return _vfilter_base_frame_update(me, &me->_frame_params, first);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_layout*>(f);
    const float scale = _vfilter_viewport_scale(me, m, &me->_fallback_logged);
    // Zero means that the helper has already done this paint's work, so going on would paint input
    // 0 a second time.
    if (scale == 0.0f) return;
    // Both limits are needed: the setter accepts indexes beyond the six inputs, and the list may
    // be shorter than the inputs.
    for (int32_t c = 0; c < VFILTER_LAYOUT_INPUTS && c < me->_rects.count; ++c) {
        vfilter* in = me->_inputs[c];
        if (in == nullptr) continue;
        const vfilter_layout_rect& r = me->_rects.items[c];
        // Origin and size are each truncated towards zero on their own: at scale 1.5, x = 101
        // becomes 151 and width = 15 becomes 22.
        voutput_set_viewport(me->vout, static_cast<int32_t>(static_cast<float>(r.x) * scale),
                             static_cast<int32_t>(static_cast<float>(r.y) * scale),
                             static_cast<int32_t>(static_cast<float>(r.width) * scale),
                             static_cast<int32_t>(static_cast<float>(r.height) * scale));
        in->paint(in, m);
    }
}

void _handle_frame(vfilter*, int32_t, int32_t, bool) {}

} // namespace

float _vfilter_viewport_scale(vfilter* me, const _TDU_GL_M4* m, bool* logged) {
    const float scale = me->vout->ui2vp_scale;
    // A depth of 1 stands for the output's own framebuffer; at other depths the fallback is used.
    const bool own_fb = voutput_get_fb_depth(me->vout) == 1;
    if (scale != 0.0f && own_fb) {
        *logged = false;
        return scale;
    }
    if (!*logged) {
        *logged = true;
        tdu_log(k_mod, TDU_LOG_WARNING, "%s: %s, painting input 0 over the frame", me->clazz->name,
                scale == 0.0f ? "the output has no ui2vp_scale" : "painted into a texture buffer");
    }
    // The count is tested first because filters with other input arrays share this helper.
    vfilter* in0 = me->input_count_max > 0 ? me->inputs[0] : nullptr;
    if (in0 != nullptr) in0->paint(in0, m);
    return 0.0f;
}

bool _vfilter_base_frame_update(vfilter* me, vcontext_frame_params* params, bool first) {
    vcontext_frame_params p;
    voutput_get_base_frame_params(me->vout, &p);
    // The comparison has to come before params is overwritten. Only height, width and pixel aspect
    // ratio count as a change; other fields are stored without being reported.
    const bool changed = first || p.height != params->height || p.width != params->width ||
                         p.pixel_aspect_ratio != params->pixel_aspect_ratio;
    *params = p;
    me->new_input_mask = 0;
    me->new_input_frame_params_mask = 0;
    return changed;
}

vfilter_layout::~vfilter_layout() {
    _tdu_list_resize(&_rects, 0);
}

c3_ref<vfilter_layout> vfilter_layout_create(voutput* vout) {
    c3_ref<vfilter_layout> me = c3_ref<vfilter_layout>::adopt(new vfilter_layout());
    vfilter_init(me.get(), vout);
    // The base reaches the inputs and frame parameters through pointers into this same object, so
    // it must not be copied or moved.
    me->inputs = me->_inputs;
    me->input_count_max = VFILTER_LAYOUT_INPUTS;
    me->frame_params = &me->_frame_params;
    me->update_frame = _update_frame;
    me->paint = _paint;
    me->handle_frame = _handle_frame;
    return me;
}

int32_t vfilter_layout_set_rect(vfilter_layout* me, int32_t index, const vfilter_layout_rect* rect) {
    if (index < 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "index >= 0");
    // The list may grow here, so the lock keeps _paint from reading its items and count halfway
    // through.
    me->lock(me);
    *_tdu_list_pre_extend_and_put(&me->_rects, index) = *rect;
    me->unlock(me);
    return 0;
}
