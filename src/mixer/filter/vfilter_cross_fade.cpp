/*
 * Paints a crossfade and supplies the steps that transitions share: binding properties, handling
 * the two end levels and coping with a missing input. A paint first refreshes the level and
 * returns early at 0 or 1, then returns early if an input is absent, and only then draws input 0
 * with input 1 mixed over it. The level is therefore valid only after
 * vfilter_transition_paint_ends has run.
 */
#include "mixer/filter/vfilter_cross_fade.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstring>
#include <new>

const c3_class vfilter_cross_fade_class{"vfilter_cross_fade", &vfilter_composer_class};

namespace {

void _blend_constant_alpha(float alpha) {
    glEnable(GL_BLEND);
    // The result is source x alpha + target x (1 - alpha); at level 0.25 the target keeps 75% of
    // input 0 and gains 25% of input 1.
    glBlendFunc(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA);
    glBlendColor(0.0f, 0.0f, 0.0f, alpha);
}

void _paint(vfilter* me, const _TDU_GL_M4* m) {
    if (vfilter_transition_paint_ends(me, m)) return;
    const float level = me->_level;
    if (vfilter_cross_fade_paint_alone(me, m, level)) return;
    vfilter* b = me->inputs[1];
    vcontext_tex* tex = nullptr;
    const _TDU_GL_M3* tex_matrix = nullptr;
    b->get_texture(b, &tex, &tex_matrix);
    // Input 0 is the base layer, so blending is off until its paint has been issued.
    glDisable(GL_BLEND);
    vfilter* a = me->inputs[0];
    a->paint(a, m);
    vfilter_use_tex_program(me, m, tex_matrix, tex);
    _blend_constant_alpha(level);
    float quad[6];
    vfilter_frame_quad_map(me, quad);
    const bool exact = vfilter_sample_texels(me, m, tex_matrix, tex, quad);
    vfilter_draw_frame(me, true);
    // Exact sampling is context state, so it is switched back off after the draw if the call above
    // reported it.
    if (exact) vcontext_sample_texels_exactly(me->vout->context.get(), false);
    glDisable(GL_BLEND);
    VCONTEXT_GL_CHECK();
}

} // namespace

bool vfilter_transition_paint_ends(vfilter* me, const _TDU_GL_M4* m) {
    // Must come before the tests, which compare _level exactly: 0.999 still goes through the
    // effect.
    me->_update_level(me, me->vout->paint_timestamp);
    if (me->_level == 0.0f) {
        vfilter_paint_input(me, 0, m);
        return true;
    }
    if (me->_level == 1.0f) {
        vfilter_paint_input(me, 1, m);
        return true;
    }
    return false;
}

bool vfilter_cross_fade_paint_alone(vfilter* me, const _TDU_GL_M4* m, float level) {
    vfilter* a = me->inputs[0];
    vfilter* b = me->inputs[1];
    if (a != nullptr && b != nullptr) return false;
    if (a == nullptr && b == nullptr) return true;
    // With only input 0 at level 0.25, alpha is 0.75 and the rest is whatever the target already
    // holds.
    _blend_constant_alpha(b != nullptr ? level : 1.0f - level);
    vfilter* in = b != nullptr ? b : a;
    in->paint(in, m);
    glDisable(GL_BLEND);
    return true;
}

// `objects` and `storage` both need room for the whole definition list. The filter keeps the
// `storage` pointer, so the array has to live as long as the filter; the creators pass a member
// array.
void vfilter_transition_init_props(vfilter* me, const char* kind, vfilter_prop* const* objects,
                                   vfilter_prop** storage) {
    const vprop_def_lst* lst = vprop_defs_by_name(kind);
    TDU_ASSERT(lst != nullptr);
    for (int32_t i = 0; i < lst->count; ++i) {
        const vprop_def* def = lst->defs[i];
        vfilter_prop* p = objects[i];
        // Checks only that "duration" and &me->_duration meet at the same index. Other properties
        // given in the wrong order would pass unnoticed.
        TDU_ASSERT(p != nullptr && (p == &me->_duration) == (strcmp(def->name, "duration") == 0));
        p->def = def;
        p->modified = false;
        vprop_init(def, &p->value);
        storage[i] = p;
    }
    me->_prop_cnt = lst->count;
    me->_prop_lst = storage;
    me->_prop_def_lst = lst->defs;
}

c3_ref<vfilter_cross_fade> vfilter_cross_fade_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_cross_fade();
    if (me == nullptr) return {};
    c3_ref<vfilter_cross_fade> r = c3_ref<vfilter_cross_fade>::adopt(me);
    vfilter_composer_init(me, vout);
    vfilter_prop* const objects[] = {&me->_duration};
    vfilter_transition_init_props(me, "crossfade", objects, me->_props);
    me->paint = _paint;
    return r;
}
