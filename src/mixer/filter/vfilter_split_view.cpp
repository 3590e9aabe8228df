/*
 * Shows two inputs on either side of a straight band and moves that band with the transition
 * level. Painting refreshes the level, rebuilds the geometry if it is missing or a property has
 * changed, derives the band position and the centring offsets, then hands over to the duplex
 * painter. The geometry step stores centring targets and the ratio _k, which painting scales by
 * gains between 0 and 1.
 */
#include "mixer/filter/vfilter_split_view.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_split_view*>(f);
    me->_update_level(me, me->vout->paint_timestamp);
    const float level = me->_level;
    if (level == 0.0f) {
        vfilter_paint_input(me, me->_outside_channel, m);
        return;
    }
    vfilter* in0 = me->inputs[0];
    vfilter* in1 = me->inputs[1];
    // One picture alone has nothing to be split from: it fills the frame.
    if (in0 == nullptr || in1 == nullptr) {
        vfilter* in = in0 != nullptr ? in0 : in1;
        if (in != nullptr) in->paint(in, m);
        return;
    }
    if (!me->_geometry_ok || me->_direction_prop.modified || me->_position.modified ||
        me->_thickness.modified || me->_center.modified) {
        vfilter_split_view_set_geometry(me, me->vout->frame_aspect_ratio);
    }
    const float pos = me->_position.value.f32;
    const bool outside = me->_outside_channel != 0;
    // While running, a sine eases the movement so that it slows towards the end; a level at rest
    // is used as it is.
    const float lp = me->_is_running ? std::sin(level * static_cast<float>(M_PI) / 2.0f) : level;
    // Runs from the outside input's end, 0 or 1, to 1 - pos. With outside channel 1, pos 0.25 and
    // lp 0.5 it is 0.875.
    const float t = (outside ? 1.0f : 0.0f) * (1.0f - lp) + (1.0f - pos) * lp;

    float g0 = 0.0f, g1 = 0.0f;
    if (me->_center.value.i32 != 0) {
        if (!me->_is_running) {
            g0 = g1 = 1.0f;
        } else {
            const float d = outside ? pos : 1.0f - pos;
            // The level at which the separator has covered the distance _k out of its whole travel
            // d. For _k = 0.25 and d = 0.5 it is 1/3, so level 2/3 gives x = 0.5 and g = 0.5. If
            // _k exceeds d, asin yields NaN and the gain stays 0.
            const float a = 2.0f / static_cast<float>(M_PI) * std::asin(me->_k / d);
            const float x = (level - a) / (1.0f - a);
            const float g = std::isnan(a) || !(x > 0.0f)
                                ? 0.0f
                                : 0.5f * std::sin(x * static_cast<float>(M_PI) - M_PI_2) + 0.5f;
            // The entering picture is centred from the start; only the outgoing one eases from its
            // full-frame position.
            g0 = outside ? 1.0f : g;
            g1 = outside ? g : 1.0f;
        }
    }
    for (int i = 0; i < 2; ++i) {
        me->_offset0[i] = me->_target0[i] * g0;
        me->_offset1_tex[i] = me->_target1_tex[i] * g1;
    }
    vfilter_duplex_paint(me, m, static_cast<uint32_t>(me->_color.value.i32), t);
}

} // namespace

int32_t vfilter_split_view_set_geometry(vfilter_split_view* me, float a) {
    me->_direction_prop.modified = false;
    me->_position.modified = false;
    me->_thickness.modified = false;
    me->_center.modified = false;
    const float theta = (me->_direction_prop.value.f32 + 90.0f) * 0.017453292f;
    const float thickness = me->_thickness.value.f32;
    // Has to run before the centring code below, which reads _w from the duplex base.
    vfilter_duplex_set_geometry(me, a, theta, thickness);
    me->_geometry_ok = true;
    for (int i = 0; i < 2; ++i)
        me->_target0[i] = me->_target1_tex[i] = 0.0f;
    me->_k = 0.0f;
    if (me->_center.value.i32 == 0) return 0;

    const double pi = M_PI;
    const double phi0 = std::atan2(static_cast<double>(a), 1.0);
    double psi = std::fmod(static_cast<double>(theta), 2.0 * pi);
    // fmod keeps the sign of its first argument, so a negative angle needs one more turn to land
    // in 0 to 2 pi.
    if (psi < 0.0) psi += 2.0 * pi;
    // The limits follow the frame's diagonals, not 45 degrees. Angles from 2 pi - phi0 upwards
    // match no branch and stay in quadrant 0.
    int32_t q = 0;
    if (psi < phi0) {
        q = 0;
    } else if (psi < pi - phi0) {
        q = 1;
    } else if (psi < pi + phi0) {
        q = 2;
    } else if (psi < 2.0 * pi - phi0) {
        q = 3;
    }
    // P is the half extent of the frame along the quadrant's axis and Q the one across it.
    const float P = q % 2 == 0 ? a : 1.0f;
    const float Q = q % 2 == 0 ? 1.0f : a;
    const float t = std::fabs(std::tan(theta - static_cast<float>(q) * static_cast<float>(pi / 2.0))) * Q;
    const float s = 1.0f - 2.0f * me->_position.value.f32;
    const float hb = thickness / 2.0f;
    const float w = me->_w;
    const float U = (hb + w) * s * (P + t) / w;
    const float V = hb * (P + t) / w;
    // With theta at 90 degrees, position 0.5 and no thickness, P is 1 and t, U and V are 0: d0 is
    // 0.5 and d1 is -0.5, moving each picture by a quarter of the frame height.
    const float d0 = std::max(0.0f, std::min((P + U + V) / 2.0f, U + V + P - t));
    const float d1 = std::min(0.0f, std::max(U - V - P + t, (U - P - V) / 2.0f));
    me->_k = (t + V) / (V + P + t);
    // Along +x, +y, -x, -y for the quadrants 0 to 3.
    const float dir[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int i = 0; i < 2; ++i) {
        me->_target0[i] = dir[q][i] * d0;
        me->_target1_tex[i] = dir[q][i] * d1;
    }
    return q;
}

c3_ref<vfilter_split_view> vfilter_split_view_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_split_view();
    if (me == nullptr) TDU_FATAL(tdu_err_from_errno(), "cannot alloc vfilter_split_view object");
    c3_ref<vfilter_split_view> r = c3_ref<vfilter_split_view>::adopt(me);
    vfilter_duplex_init(me, vout);
    // As many entries as _props has room for; a further property needs both to grow.
    vfilter_prop* const objects[] = {&me->_duration,  &me->_direction_prop, &me->_position,
                                     &me->_thickness, &me->_color,          &me->_center};
    vfilter_transition_init_props(me, "split-view", objects, me->_props);
    me->paint = _paint;
    return r;
}
