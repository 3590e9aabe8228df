/*
 * Lays the inputs out as vertical slices by sliding full-width quads over one another, later
 * elements covering earlier ones. Setup turns the element count and the outside element into a
 * schedule of level spans; each update eases the level within those spans into translations and
 * texture shifts. Around the drawing of an element, one hook may set a scissor to save shading and
 * the other paints the separating band and restores the scissor. A NaN in _built_thickness marks
 * the shapes as not built, which setup, creation and the release of GL resources all rely on.
 */
#include "mixer/filter/vfilter_slot.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace {

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();

float _ease(float p) {
    return 0.5f - 0.5f * std::cos(static_cast<float>(M_PI) * p);
}

void _setup(vfilter_flat_compo* self) {
    auto* me = static_cast<vfilter_slot*>(self);
    me->_schedule_count = vfilter_slot_make_schedule(me->_element_count, me->_outside_element, me->_schedule);
    me->_built_thickness = k_nan;
}

// The quad spans the picture from -a to a plus a band of width b on its left, and the border box
// covers just that band. The elements receive copies of the one quad, so they share its buffer.
void _build_shapes(vfilter_slot* me, float a, float b) {
    me->_built_thickness = b;
    vgeom_make_box(&me->_quad, -a - b, -1.0f, a, 1.0f);
    for (vfilter_flat_compo_element& e : me->_elements)
        e.shape = me->_quad;
    if (b > 0.0f)
        vgeom_make_box(&me->_border, -a - b, -1.0f, -a, 1.0f);
    else
        vgeom_release(&me->_border);
}

void _translate(vfilter_flat_compo_element& e, float x, float tex_shift) {
    e.matrix = vfilter_m4_translated(e.matrix, x, 0.0f, 0.0f);
    vfilter_flat_compo_shift_tex(&e.tex_matrix, tex_shift);
}

void _update(vfilter_flat_compo* self) {
    auto* me = static_cast<vfilter_slot*>(self);
    const int32_t n = me->_element_count;
    if (n == 0) return;
    const float a = me->_aspect;
    // The frame runs from -a to a. With a = 2, n = 4 and b = 0.1, w is 1 and element 2 rests at x
    // = 2.05, so its band covers -0.05 to 0.05, centred on the slice boundary at 0.
    const float w = 2.0f * a / static_cast<float>(n);
    const float b = me->_border_thickness.value.f32;
    const float hb = b / 2.0f;
    const bool center = me->_center.value.i32 != 0;
    const float level = me->_level;
    const int32_t o = me->_outside_element;
    const int32_t t_last = n - 1;
    // Written as a negated equality because NaN equals nothing: a NaN marker therefore forces a
    // build.
    if (!(b == me->_built_thickness)) _build_shapes(me, a, b);
    // Middle of slice i relative to the middle of the frame: for n = 4 and i = 0 it is -3a/4.
    // Without centring it is 0 and the picture stays still while its slice moves across it.
    auto c = [&](int32_t i) {
        return center ? static_cast<float>(2 * i + 1 - n) * a / static_cast<float>(n) : 0.0f;
    };
    float l = 0.0f, r = 0.0f, lb = 0.0f;
    for (int32_t s = 0; s < me->_schedule_count; ++s) {
        const vfilter_slot_entry& en = me->_schedule[s];
        const int32_t i = en.element;
        vfilter_flat_compo_element& e = me->_elements[i];
        const float p = std::clamp((level - en.start) / (en.end - en.start), 0.0f, 1.0f);
        const float q = _ease(p);
        const float fi = static_cast<float>(i);
        if (i < o) {
            if (i == 0) {
                // Element 0 never moves; it is uncovered as the outside element slides right. l is
                // that element's translation and is left alone while q is 0, so an entry that has
                // not begun cannot undo the progress of an earlier one.
                if (q > 0.0f) l = q * (hb + w);
                vfilter_flat_compo_shift_tex(&e.tex_matrix, -c(0));
            } else {
                // Already at its final place, hidden beneath the outside element until that moves
                // one slice further right.
                const float x = fi * w + hb;
                _translate(e, x, x - c(i));
                if (q > 0.0f) l = x + q * ((fi + 1.0f) * w + hb - x);
            }
            lb = l - b > 0.0f ? l - b : 0.0f; // NaN gives 0
        } else {
            float x;
            if (i == t_last) {
                // The last element slides in from x = 2a + b, where its band just touches the
                // frame's right edge from outside.
                x = (2.0f * a + b) + q * (hb + fi * w - (2.0f * a + b));
            } else if (q == 0.0f) {
                x = 2.0f * a + b;
            } else {
                // Starts at the resting place of element i + 1, which entered earlier and is drawn
                // on top, so the jump from the parking place is not seen.
                x = ((fi + 1.0f) * w + hb) + q * (fi * w + hb - ((fi + 1.0f) * w + hb));
            }
            _translate(e, x, x - c(i));
            if (!std::isnan(x)) r = std::min(r, x - 2.0f * a);
        }
    }
    if (center) {
        const float k = me->_schedule_count > 0
                            ? (me->_schedule[0].end - me->_schedule[0].start) / static_cast<float>(M_PI)
                            : 0.0f;
        // Inverts _ease: this is the level at which the first entry's eased progress reaches b /
        // (hb + w), a travel of b for element 0. Centring of the outside picture begins there and
        // ends at level 1; with b = 0 it begins at 0.
        const float start = std::acos(2.0f * (0.5f - b / (hb + w))) * k;
        float t = (level - start) / (1.0f - start);
        t = t > 0.0f ? t : 0.0f; // NaN gives 0
        const float g = _ease(t);
        // The centring offset is held between r and lb, the room opened on the right and left so
        // far.
        lb = std::min(lb, std::max(r, static_cast<float>(2 * o + 1 - n) * a * g / static_cast<float>(n)));
    } else {
        lb = 0.0f;
    }
    _translate(me->_elements[o], l, l - lb);
}

bool _drawn(const vfilter_flat_compo_element& e) {
    return e.tex != nullptr && e.shape.buffer != 0 && e.shape.count > 0;
}

// The painting matrix maps the frame's x to clip x alone, at scale m[0].
bool _upright(const _TDU_GL_M4& m) {
    return m.m[0] > 0.0f && m.m[4] == 0.0f && m.m[3] == 0.0f && m.m[7] == 0.0f && m.m[15] == 1.0f;
}

// Every element's quad reaches past the frame's right edge and the later
// elements cover the right part of the earlier ones: element k is drawn
// only up to the left edge of the later element that covers the rest of
// it, so that a frame shades each pixel about once instead of up to N
// times. Only where the painting matrices keep the slices upright and
// nothing blends (a covered part would show through a blended one).
void _before_element(vfilter_flat_compo* self, int32_t k) {
    auto* me = static_cast<vfilter_slot*>(self);
    me->_clipped = false;
    const vfilter_flat_compo_element& e = me->_elements[k];
    if (!_drawn(e) || !_upright(e.matrix) || glIsEnabled(GL_BLEND)) return;
    const float a = me->_aspect, b = std::max(0.0f, me->_built_thickness);
    const float right = e.matrix.m[0] * a + e.matrix.m[12];
    float cover = NAN;
    for (int32_t j = k + 1; j < me->_element_count; ++j) {
        const vfilter_flat_compo_element& l = me->_elements[j];
        if (!_drawn(l) || !_upright(l.matrix) || l.matrix.m[0] != e.matrix.m[0]) continue;
        // The quad begins at -a - b, so the later element's band counts as cover too. The smallest
        // such edge wins, and the negated test lets the first candidate replace the NaN.
        const float left = l.matrix.m[0] * (-a - b) + l.matrix.m[12];
        if (l.matrix.m[0] * a + l.matrix.m[12] >= right && !(left >= cover)) cover = left;
    }
    if (std::isnan(cover)) return;
    const voutput_fb_ref* top = voutput_get_top_fb(me->vout);
    if (!top) return;
    const voutput_fb_ref& t = *top;
    // Window x of the covering edge; the pixel whose centre lies on it is
    // drawn here as well (the later element paints it again).
    const double win = t.x + (static_cast<double>(cover) + 1.0) * 0.5 * t.width;
    // For a 1920 pixel wide target at x 0 and an edge at clip x 0, win is 960 and limit 961, so
    // pixels 0 to 960 are kept.
    const double limit = std::ceil(win - 0.5) + 1.0;
    if (!(limit < t.x + t.width)) return;
    glEnable(GL_SCISSOR_TEST);
    // An edge left of the target gives width 0; a negative width would be a GL error and leave the
    // old scissor box in force.
    glScissor(t.x, t.y, static_cast<GLsizei>(std::max(0.0, limit - t.x)), t.height);
    me->_clipped = true;
}

void _after_element(vfilter_flat_compo* self, int32_t k) {
    auto* me = static_cast<vfilter_slot*>(self);
    // Element 0 has no slice to its left. The band is drawn while the scissor still applies, so it
    // is cut like its element.
    if (k != 0 && me->_built_thickness > 0.0f) {
        vfilter_flat_compo_draw_color(me, &me->_border, &me->_elements[k].matrix,
                                      static_cast<uint32_t>(me->_border_color.value.i32));
    }
    if (!me->_clipped) return;
    me->_clipped = false;
    const voutput_fb_ref& t = *voutput_get_top_fb(me->vout);
    // A target with its own clip needs the scissor test kept on with its full rectangle, not
    // switched off.
    if (t.clip) {
        glScissor(t.x, t.y, t.width, t.height);
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
}

void _free_gl_rscs(vfilter* self) {
    auto* me = static_cast<vfilter_slot*>(self);
    vgeom_release(&me->_border);
    // The elements hold copies of the quad; the parent deletes it once.
    me->_quad = vgeom_shape{};
    me->_built_thickness = k_nan;
    me->_parent_free_gl_rscs(me);
}

} // namespace

int32_t vfilter_slot_make_schedule(int32_t count, int32_t o,
                                   vfilter_slot_entry out[VFILTER_COMPOSER_INPUT_COUNT]) {
    const int32_t t = count - 1;
    if (t <= 0) return 0;
    TDU_ASSERT(t < VFILTER_COMPOSER_INPUT_COUNT + 1);
    int32_t lo = 0, hi = t;
    // Begins on the side with more elements. For count 5 and o = 2 the order is 4, 0, 3, 1; the
    // side changes only while the other one still has elements left.
    bool from_lo = t - o < o;
    float total = 0.0f;
    for (int32_t s = 0; s < t; ++s) {
        int32_t i;
        if (!from_lo) {
            i = hi--;
            if (lo != o) from_lo = true;
        } else {
            i = lo++;
            if (hi != o) from_lo = false;
        }
        TDU_ASSERT(i != o);
        // The outermost elements get a longer span. In the example the weights 1.2, 1.2, 1, 1 add
        // up to 4.4, so element 4 enters from level 0 to about 0.27.
        const float weight = i == 0 || i == t ? 1.2f : 1.0f;
        out[s] = {i, total, total + weight};
        total += weight;
    }
    for (int32_t s = 0; s < t; ++s) {
        out[s].start /= total;
        out[s].end /= total;
    }
    return t;
}

c3_ref<vfilter_slot> vfilter_slot_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_slot();
    if (me == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vfilter_slot object");
    c3_ref<vfilter_slot> r = c3_ref<vfilter_slot>::adopt(me);
    vfilter_flat_compo_init(me, vout);
    vfilter_prop* const objects[] = {&me->_duration, &me->_border_color, &me->_border_thickness,
                                     &me->_center};
    vfilter_transition_init_props(me, "slot", objects, me->_props);
    me->_built_thickness = k_nan;
    me->setup = _setup;
    me->update = _update;
    me->before_element = _before_element;
    me->after_element = _after_element;
    // Saved after the base has set its handler and before it is replaced; otherwise _free_gl_rscs
    // would call itself or nothing.
    me->_parent_free_gl_rscs = me->free_gl_rscs;
    me->free_gl_rscs = _free_gl_rscs;
    return r;
}
