/*
 * Paints input 0 across the whole output and lays the other inputs over it as a grid of small
 * pictures. vfilter_preview_create points the filter base at this filter's own input array, frame
 * parameters and callbacks. A paint with a non-zero scale records the output size and margin, and
 * vfilter_preview_get_rect works from those records. Painting and querying share one placement
 * function, so both must hand out the places in the same descending order.
 */
#include "mixer/filter/vfilter_preview.hpp"

#include "mixer/context/voutput.hpp"

#include <cmath>

namespace {

constexpr int32_t k_thumbnails = 4;

bool _update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vfilter_preview*>(f);
    return _vfilter_base_frame_update(me, &me->_frame_params, first);
}

// The place of thumbnail k (3 bottom right, 2 bottom left, 1 top right, 0
// top left) in pixels.
vfilter_layout_rect _thumbnail(const vfilter_preview* me, int32_t k) {
    const int32_t m = me->_margin;
    vfilter_layout_rect r;
    // Three margins come off before halving: 1920 x 1080 with margin 40 gives 900 x 480, and place
    // 3 starts at x 980, y 40, with y counted upwards from the bottom.
    r.width = (me->_width - 3 * m) / 2;
    r.height = (me->_height - 3 * m) / 2;
    r.x = (k & 1) == 0 ? m : me->_width - m - r.width;
    r.y = (k & 2) != 0 ? m : me->_height - m - r.height;
    return r;
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_preview*>(f);
    const float scale = _vfilter_viewport_scale(me, m, &me->_fallback_logged);
    if (scale == 0.0f) return;
    const voutput_fb_ref& fb = voutput_get_out_fb(me->vout);
    // Stored before the level test, so the rectangle query has current sizes even while no
    // thumbnail shows.
    me->_width = fb.width;
    me->_height = fb.height;
    me->_margin = static_cast<int32_t>(std::roundf(static_cast<float>(me->_width) / 48.0f / scale) * scale);
    if (me->_inputs[0] != nullptr) me->_inputs[0]->paint(me->_inputs[0], m);
    if (me->_level <= 0.0f) return;
    int32_t k = k_thumbnails - 1;
    for (int32_t c = k_thumbnails; c >= 1; --c) {
        vfilter* in = me->_inputs[c];
        if (in == nullptr) continue;
        const vfilter_layout_rect r = _thumbnail(me, k--);
        voutput_set_viewport(me->vout, r.x, r.y, r.width, r.height);
        in->paint(in, m);
    }
}

void _handle_frame(vfilter*, int32_t, int32_t, bool) {}

} // namespace

c3_ref<vfilter_preview> vfilter_preview_create(voutput* vout) {
    c3_ref<vfilter_preview> me = c3_ref<vfilter_preview>::adopt(new vfilter_preview());
    vfilter_init(me.get(), vout);
    me->inputs = me->_inputs;
    me->input_count_max = VFILTER_LAYOUT_INPUTS;
    me->frame_params = &me->_frame_params;
    me->update_frame = _update_frame;
    me->paint = _paint;
    me->handle_frame = _handle_frame;
    return me;
}

int32_t vfilter_preview_get_rect(vfilter_preview* me, int32_t index, vfilter_layout_rect* rect) {
    *rect = {};
    if (index < 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "index >= 0");
    const float scale = me->vout->ui2vp_scale;
    if (scale == 0.0f) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "scale != 0");
    vfilter_layout_rect r;
    if (index == 0) {
        r = {0, 0, me->_width, me->_height};
    } else {
        // Repeats the countdown of _paint: one place is used up per present channel above index.
        // With channel 4 present and 3 absent, channel 2 gets k = 2, bottom left.
        int32_t k = k_thumbnails - 1;
        for (int32_t c = index + 1; c <= k_thumbnails; ++c) {
            if (me->_inputs[c] != nullptr) --k;
        }
        r = _thumbnail(me, k);
    }
    rect->x = static_cast<int32_t>(static_cast<float>(r.x) / scale);
    rect->y = static_cast<int32_t>(static_cast<float>(r.y) / scale);
    rect->width = static_cast<int32_t>(static_cast<float>(r.width) / scale);
    rect->height = static_cast<int32_t>(static_cast<float>(r.height) / scale);
    return 0;
}
