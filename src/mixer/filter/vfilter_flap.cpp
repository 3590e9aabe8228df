/*
 * Lays out and paints two pictures, one turned about its left edge and one inset at the right. The
 * paint updates the level, handles level 0 by painting the outside input alone, and otherwise
 * takes every position from vfilter_flap_layout_at. From that it builds a matrix and a texture
 * crop for each picture and draws the outside one last. The layout reads the property values but
 * changes nothing in the filter.
 */
#include "mixer/filter/vfilter_flap.hpp"

#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/filter/vfilter_cube.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <new>

const c3_class vfilter_flap_class{"vfilter_flap", &vfilter_composer_class};

namespace {

// Eye distance of the perspective step. The layout writes the same 4 into its formula for x1, so
// both must change together.
constexpr float k_eye = 4.0f;

_TDU_GL_M4 _scaled(const _TDU_GL_M4& m, float s) {
    _TDU_GL_M4 r = m;
    // Scales the x and y columns and clears the z column. The translation column is untouched, so
    // the picture shrinks about its own origin.
    for (int i = 0; i < 8; ++i)
        r.m[i] *= s;
    for (int i = 8; i < 12; ++i)
        r.m[i] = 0.0f;
    return r;
}

// The centred horizontal crop u -> c u + (1 - c) / 2 after `tex_matrix`.
_TDU_GL_M3 _crop(const _TDU_GL_M3& tex_matrix, float c) {
    // With c = 0.5, u from 0 to 1 reads 0.25 to 0.75, the middle half of the picture.
    const _TDU_GL_M3 crop = {{c, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, (1.0f - c) / 2.0f, 0.0f, 1.0f}};
    return vfilter_m3_mul(tex_matrix, crop);
}

void _draw(vfilter* me, const _TDU_GL_M4& mvp, const _TDU_GL_M3& tex_matrix, const vcontext_tex* tex,
           float half_w) {
    vfilter_use_tex_program(me, &mvp, &tex_matrix, tex);
    me->_helper_w = half_w;
    me->_helper_h = 1.0f;
    // Both pictures of a paint go through the same helper fields with different widths, so the
    // flag is cleared before each draw.
    me->_helper_ok = false;
    vfilter_draw_frame(me, true);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_flap*>(f);
    me->_update_level(me, me->vout->paint_timestamp);
    // Only level 0 has a shortcut; level 1 is the finished layout and is drawn in full.
    if (me->_level == 0.0f) {
        vfilter_paint_input(me, me->_outside_channel, m);
        return;
    }
    vfilter* in0 = me->inputs[0];
    vfilter* in1 = me->inputs[1];
    if (in0 == nullptr || in1 == nullptr) return;
    vcontext_tex* tex[2] = {nullptr, nullptr};
    const _TDU_GL_M3* tex_matrix[2] = {nullptr, nullptr};
    in0->get_texture(in0, &tex[0], &tex_matrix[0]);
    in1->get_texture(in1, &tex[1], &tex_matrix[1]);
    const float a = me->vout->frame_aspect_ratio;
    const vfilter_flap_layout l = vfilter_flap_layout_at(me, a, me->_level);

    _TDU_GL_M4 inset =
        _scaled(vfilter_m4_translated(*m, l.inset_x, 0.0f, 0.0f), static_cast<float>(l.inset_scale));
    vcontext_perspective(inset.m, k_eye, 0.0f);
    // The crop ratio equals the quad's width relative to the frame, which keeps the picture from
    // being squeezed when the inset is narrower.
    const _TDU_GL_M3 inset_tex = _crop(*tex_matrix[1], l.inset_half_w / a);

    _TDU_GL_M4 flap = vfilter_m4_translated(*m, l.flap_pivot, 0.0f, 0.0f);
    flap = vfilter_m4_mul(flap, vfilter_m4_rot_y(l.flap_angle));
    // The shift by half the width comes after the turn and scale, so the quad's left edge stays on
    // the pivot.
    flap = vfilter_m4_translated(_scaled(flap, l.flap_scale), l.flap_half_w, 0.0f, 0.0f);
    vcontext_perspective(flap.m, k_eye, 0.0f);
    const _TDU_GL_M3 flap_tex = _crop(*tex_matrix[0], l.flap_half_w / a);

    // The outside input is drawn last, over the other.
    if (me->_outside_channel == 0) {
        _draw(me, inset, inset_tex, tex[1], l.inset_half_w);
        _draw(me, flap, flap_tex, tex[0], l.flap_half_w);
    } else {
        _draw(me, flap, flap_tex, tex[0], l.flap_half_w);
        _draw(me, inset, inset_tex, tex[1], l.inset_half_w);
    }
    VCONTEXT_GL_CHECK();
}

} // namespace

vfilter_flap_layout vfilter_flap_layout_at(const vfilter_flap* me, float a, float level) {
    vfilter_flap_layout l;
    const float format = me->_frame_format.value.f32;
    // A format of 0 means the whole frame aspect; a larger one is limited to it.
    l.ff = format != 0.0f ? std::min(format, a) : a;
    l.theta = me->_angle.value.f32 / 180.0f * static_cast<float>(M_PI);
    const float m0 = vfilter_prop_float_list_get(&me->_margin_lst, 0);
    l.m1 = vfilter_prop_float_list_get(&me->_margin_lst, 1);
    const float s0 = vfilter_prop_float_list_get(&me->_scale_lst, 0);
    l.s1 = vfilter_prop_float_list_get(&me->_scale_lst, 1);
    const float mm = std::max(m0, l.m1);
    l.s0 = s0 * (1.0f - m0);
    const float wf = 2.0f * l.ff * l.s0;
    // Perspective projection of the flap's far edge: x times 4 / (4 + depth). With a = 2, wf = 2,
    // no margins and 90 degrees, it is 4 x -2 / 6 = -1.333.
    l.x1 = 4.0f * (wf * std::cos(l.theta) - a + m0) / (wf * std::sin(l.theta) + 4.0f);
    // Half the room right of the flap, limited by the inset's scale and never negative. Continuing
    // with s1 = 0.5: min(1, 1.667) = 1, so the inset is centred at x = 1 and ends at the frame
    // edge.
    l.wi = std::max(0.0f, std::min(a * l.s1, (a - l.x1 - mm - l.m1) / 2.0f));

    const auto e = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(level)));
    const bool outside = me->_outside_channel != 0;
    // One of the two factors stays at 1, so that picture rests in its final place while the other
    // moves. A factor of 0 gives scale 1, half width a and the full frame.
    const float E = outside ? e : 1.0f;
    const float E2 = outside ? 1.0f : e;

    l.inset_scale = static_cast<double>(l.s1) * E + (1.0 - static_cast<double>(E));
    // A zero inset scale would divide by zero; the inset is then not shown.
    l.inset_half_w = (1.0f - E) * a + (l.s1 != 0.0f ? E * l.wi / l.s1 : 0.0f);
    l.inset_x = (a - l.wi - l.m1) * E;

    l.flap_angle = l.theta * E2;
    l.flap_scale = l.s0 * E2 + (1.0f - E2);
    l.flap_half_w = (1.0f - E2) * a + l.ff * E2;
    l.flap_pivot = m0 * E2 - a;
    return l;
}

c3_ref<vfilter_flap> vfilter_flap_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_flap();
    if (me == nullptr) return {};
    c3_ref<vfilter_flap> r = c3_ref<vfilter_flap>::adopt(me);
    vfilter_composer_init(me, vout);
    // Must follow the order of the "flap" definitions; only the place of the duration is asserted.
    vfilter_prop* const objects[] = {&me->_duration, &me->_angle, &me->_scale_lst, &me->_margin_lst,
                                     &me->_frame_format};
    vfilter_transition_init_props(me, "flap", objects, me->_props);
    me->paint = _paint;
    return r;
}
