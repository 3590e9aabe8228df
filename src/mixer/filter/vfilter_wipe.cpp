/*
 * Paints a transition frame in three stages: the shared transition ends, then the fade for a lone
 * input, then the duplex painter with this wipe's window. Either of the first two can finish the
 * frame and return early, so the geometry is brought up to date only when neither has handled it.
 */
#include "mixer/filter/vfilter_wipe.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

#include <new>

namespace {

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_wipe*>(f);
    if (vfilter_transition_paint_ends(me, m)) return;
    // One input alone fades as in the crossfade: nothing to wipe across.
    if (vfilter_cross_fade_paint_alone(me, m, me->_level)) return;
    if (!me->_geometry_ok || me->_direction_prop.modified || me->_border_thickness.modified) {
        me->_direction_prop.modified = false;
        me->_border_thickness.modified = false;
        // The angle is passed in radians: 180 degrees times 0.0174532924 gives about 3.14159.
        // Colour and level go in with each full paint instead, so changing them needs no new
        // geometry.
        vfilter_duplex_set_geometry(me, me->vout->frame_aspect_ratio,
                                    me->_direction_prop.value.f32 * 0.0174532924f,
                                    me->_border_thickness.value.f32);
        me->_geometry_ok = true;
    }
    vfilter_duplex_paint(me, m, static_cast<uint32_t>(me->_border_color.value.i32), me->_level);
}

} // namespace

c3_ref<vfilter_wipe> vfilter_wipe_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_wipe();
    if (me == nullptr) TDU_FATAL(tdu_err_from_errno(), "cannot alloc vfilter_wipe object");
    c3_ref<vfilter_wipe> r = c3_ref<vfilter_wipe>::adopt(me);
    vfilter_duplex_init(me, vout);
    vfilter_prop* const objects[] = {&me->_duration, &me->_direction_prop, &me->_border_color,
                                     &me->_border_thickness};
    vfilter_transition_init_props(me, "wipe", objects, me->_props);
    me->paint = _paint;
    return r;
}
