/*
 * Draws a picture-in-picture on top of the flat composition by filling in its hooks. The setup
 * hook gives element 0 a full-frame rectangle. At each composed paint the update hook works out
 * the inset's pose from level and properties, rebuilds its shape if the size changed, and sets its
 * matrix. The before hook then rebuilds the border when it is marked dirty and draws it ahead of
 * element 1, so that the inset lies over it. The _built values link these steps by recording what
 * the buffers were made for.
 */
#include "mixer/filter/vfilter_pinp.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

const c3_class vfilter_pinp_class{"vfilter_pinp", &vfilter_flat_compo_class};

namespace {

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_pi = static_cast<float>(M_PI);
// How far the border's band reaches under the inset, in parts of the inset's
// smaller half size.
constexpr float k_ring_inset = 0.05f;

enum : int32_t {
    // These values index _props, where slot 0 holds the duration, so they start at 1 and have to
    // keep the order of the properties.
    k_border_color = 1,
    k_border_thickness,
    k_corner_radius,
    k_pos_x,
    k_pos_y,
    k_scale,
    k_yaw,
    k_pitch,
    k_roll,
    k_crop_h,
    k_crop_v,
    k_frame_format,
};

float _f(const vfilter_pinp* me, int32_t index) {
    return me->_props[index]->value.f32;
}

// Zero counts as positive, so an inset centred on the chosen axis still gets a side to slide in
// from.
float _sign(float v) {
    return v < 0.0f ? -1.0f : 1.0f;
}

_TDU_GL_M4 _mul(const _TDU_GL_M4& a, const _TDU_GL_M4& b) {
    return vfilter_m4_mul(a, b);
}

// Right-handed turns: about y (+z towards +x), x (+y towards +z) and z
// (+x towards +y).
_TDU_GL_M4 _rot_y(float t) {
    const float c = std::cos(t), s = std::sin(t);
    return {{c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1}};
}
_TDU_GL_M4 _rot_x(float t) {
    const float c = std::cos(t), s = std::sin(t);
    return {{1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1}};
}
_TDU_GL_M4 _rot_z(float t) {
    const float c = std::cos(t), s = std::sin(t);
    return {{c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

void _setup(vfilter_flat_compo* self) {
    auto* me = static_cast<vfilter_pinp*>(self);
    if (me->_element_count < 1) return;
    vgeom_make_rect(&me->_elements[0].shape, me->_aspect, 1.0f);
    // NaN equals nothing, so the next update is bound to rebuild the inset, and that marks the
    // border dirty as well.
    me->_built_hw = me->_built_hh = me->_built_r = k_nan;
}

void _update(vfilter_flat_compo* self) {
    auto* me = static_cast<vfilter_pinp*>(self);
    if (me->_element_count < 2) return;
    const vfilter_pinp_pose p = vfilter_pinp_pose_at(me, me->_level, me->_aspect, me->_outside_element == 0);
    vfilter_flat_compo_element& inset = me->_elements[1];
    // While the inset slides, its size stays the same and only the matrix changes. While it grows
    // out of the full frame, half sizes and radius follow the level, so the shape is rebuilt as
    // the level moves.
    if (!(p.hw == me->_built_hw && p.hh == me->_built_hh && p.r == me->_built_r)) {
        vgeom_make_rounded_rect(&inset.shape, p.hw, p.hh, p.r);
        me->_built_hw = p.hw;
        me->_built_hh = p.hh;
        me->_built_r = p.r;
        me->_border_dirty = true;
    }
    // A new thickness affects just the border, so the inset's buffer is kept.
    if (!(p.bt == me->_built_bt)) {
        me->_built_bt = p.bt;
        me->_border_dirty = true;
    }
    // This multiplies onto the matrix that paint has just reset.
    inset.matrix = vfilter_pinp_matrix(inset.matrix, p);
}

void _before_element(vfilter_flat_compo* self, int32_t k) {
    auto* me = static_cast<vfilter_pinp*>(self);
    if (k != 1) return;
    if (me->_border_dirty) {
        const float bt = me->_built_bt;
        const float hw = me->_built_hw, hh = me->_built_hh, r = me->_built_r;
        if (bt > 0.0f) {
            vgeom_make_rounded_rect(&me->_border, hw + 2.0f * bt, hh + 2.0f * bt, r + bt);
            // The inner outline: the inset's, moved inwards by a small part
            // of its size (its corners' centres kept), so that every pixel
            // the band leaves out lies inside the inset, whatever rounding
            // decides on the inset's own edge.
            const float d = k_ring_inset * std::min(hw, hh);
            // For hw = 0.5, hh = 0.4, r = 0.1 and bt = 0.02, d is 0.02: the outer outline is 0.54
            // x 0.44 with radius 0.12, the inner one 0.48 x 0.38 with radius 0.08. A radius
            // smaller than d ends at 0 instead of going negative.
            vgeom_make_rounded_ring(&me->_border_ring, hw + 2.0f * bt, hh + 2.0f * bt, r + bt, hw - d, hh - d,
                                    std::max(r - d, 0.0f));
        } else {
            vgeom_release(&me->_border);
            vgeom_release(&me->_border_ring);
        }
        me->_border_dirty = false;
    }
    if (_f(me, k_border_thickness) > 0.0f) {
        // Filling the whole border under the inset costs a software GL as
        // much as the inset itself; the band gives the same pixels when the
        // inset is drawn over it without blending.
        const vfilter_flat_compo_element& inset = me->_elements[1];
        // If the inset is not going to be drawn, or is blended, the middle of the border remains
        // visible, and the whole shape is needed instead of the band.
        const bool covered = inset.tex != nullptr && inset.shape.buffer != 0 && inset.shape.count > 0 &&
                             me->_border_ring.buffer != 0 && !glIsEnabled(GL_BLEND);
        vfilter_flat_compo_draw_color(me, covered ? &me->_border_ring : &me->_border, &inset.matrix,
                                      static_cast<uint32_t>(me->_props[k_border_color]->value.i32));
    }
}

// The parent's function deletes the inset's buffer too, so the recorded sizes are reset along with
// the border; otherwise the next update could take the missing shapes for current ones.
void _free_gl_rscs(vfilter* self) {
    auto* me = static_cast<vfilter_pinp*>(self);
    vgeom_release(&me->_border);
    vgeom_release(&me->_border_ring);
    me->_built_hw = me->_built_hh = me->_built_r = me->_built_bt = k_nan;
    me->_border_dirty = true;
    me->_parent_free_gl_rscs(me);
}

} // namespace

// Computes the resting pose from the properties first and returns it unchanged from level 1 on.
// Below that, it is either moved in from outside the frame or interpolated from a full-frame pose.
vfilter_pinp_pose vfilter_pinp_pose_at(const vfilter_pinp* me, float level, float a, bool slide) {
    vfilter_pinp_pose p;
    const float pos_x = _f(me, k_pos_x), pos_y = _f(me, k_pos_y);
    p.px = a * pos_x;
    p.py = pos_y;
    const float format = _f(me, k_frame_format);
    // A format of 0 means the frame's own aspect, and wider formats are limited to it. With a =
    // 16/9, format 4/3 and a horizontal crop of 0.25, hw is 1.0.
    const float ff = format != 0.0f ? std::min(format, a) : a;
    p.hw = ff * (1.0f - _f(me, k_crop_h));
    p.hh = 1.0f - _f(me, k_crop_v);
    p.r = std::min(1.0f, std::min(p.hw, p.hh)) * _f(me, k_corner_radius);
    p.s = _f(me, k_scale);
    const float deg = k_pi / 180.0f;
    p.yaw = _f(me, k_yaw) * deg;
    p.pitch = _f(me, k_pitch) * deg;
    p.roll = _f(me, k_roll) * deg;
    p.bt = _f(me, k_border_thickness);
    if (level >= 1.0f) return p;
    if (slide) {
        const float q = std::sin(level * k_pi / 2.0f);
        const float dx = p.s * (p.bt + p.hw);
        const float dy = p.s * (p.bt + p.hh);
        // The start position is beyond the frame's edge by 1.2 times the scaled half diagonal,
        // which leaves room for a rolled inset.
        const float d = 1.2f * std::sqrt(dx * dx + dy * dy);
        float sx = p.px, sy = p.py;
        // The inset enters across the edge it rests closest to, ties going to the horizontal side.
        // With a = 16/9, position (0.5, 0.5), scale 0.3, no border and no crop, the gaps are 0.356
        // across and 0.2 up. So it moves vertically, from y = 1.734 to 0.5, and is at about 0.861
        // at level 0.5.
        if (a - (std::fabs(p.px) + dx) <= 1.0f - (std::fabs(p.py) + dy))
            sx = (a + d) * _sign(pos_x);
        else
            sy = (1.0f + d) * _sign(pos_y);
        p.px = sx * (1.0f - q) + p.px * q;
        p.py = sy * (1.0f - q) + p.py * q;
        return p;
    }
    // The weight e eases from 0 to 1. At 0 the inset is centred, unturned, unscaled and as large
    // as the frame, which matches the outgoing picture; at 1 it has its resting pose.
    const float e = 0.5f - 0.5f * std::cos(k_pi * level);
    p.px *= e;
    p.py *= e;
    p.yaw *= e;
    p.pitch *= e;
    p.roll *= e;
    p.r *= e;
    p.hh = p.hh * e + (1.0f - e);
    p.hw = a * (1.0f - e) + p.hw * e;
    // This needs the resting scale, so it must come before p.s is overwritten. At e = 0 the
    // thickness is bt * s under a scale of 1, which looks as wide as bt under scale s at the end.
    p.bt = p.bt * ((1.0f - e) * p.s + e);
    p.s = p.s * e + (1.0f - e);
    return p;
}

// Each step multiplies on the right, so a vertex is rolled first, then pitched, yawed, scaled and
// moved. The turns therefore happen about the inset's own centre. The perspective step modifies
// the finished matrix in place.
_TDU_GL_M4 vfilter_pinp_matrix(const _TDU_GL_M4& m, const vfilter_pinp_pose& p) {
    _TDU_GL_M4 r = vfilter_m4_translated(m, p.px, p.py, 0.0f);
    const _TDU_GL_M4 scale = {{p.s, 0, 0, 0, 0, p.s, 0, 0, 0, 0, p.s, 0, 0, 0, 0, 1}};
    r = _mul(r, scale);
    r = _mul(r, _rot_y(p.yaw));
    r = _mul(r, _rot_x(p.pitch));
    r = _mul(r, _rot_z(p.roll));
    vcontext_perspective(r.m, 8.0f, 0.0f);
    return r;
}

c3_ref<vfilter_pinp> vfilter_pinp_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_pinp();
    if (me == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vfilter_pinp object");
    c3_ref<vfilter_pinp> r = c3_ref<vfilter_pinp>::adopt(me);
    vfilter_flat_compo_init(me, vout);
    vfilter_prop* objects[VFILTER_PINP_PROP_COUNT] = {&me->_duration};
    for (int32_t i = 1; i < VFILTER_PINP_PROP_COUNT; ++i)
        objects[i] = &me->_objects[i - 1];
    vfilter_transition_init_props(me, "pinp", objects, me->_props);
    me->_built_hw = me->_built_hh = me->_built_r = me->_built_bt = k_nan;
    me->setup = _setup;
    me->update = _update;
    me->before_element = _before_element;
    // The inherited function has to be saved before it is replaced; the other way round,
    // _free_gl_rscs would call itself without end.
    me->_parent_free_gl_rscs = me->free_gl_rscs;
    me->free_gl_rscs = _free_gl_rscs;
    return r;
}
