// The crossfade transition: input 1 blended over input 0 with a constant
// alpha equal to the level. With one input missing, the present one is
// painted with its share of the blend (the helper the other transitions use
// for that case too).
#pragma once

#include "mixer/filter/vfilter_composer.hpp"
#include "mixer/maker/vprop_defs.hpp"

extern const c3_class vfilter_cross_fade_class;

struct vfilter_cross_fade : vfilter_composer {
    vfilter_prop* _props[1] = {nullptr};

    vfilter_cross_fade() { clazz = &vfilter_cross_fade_class; }
};

// NULL when the allocation fails.
c3_ref<vfilter_cross_fade> vfilter_cross_fade_create(voutput* vout);

// Common start of every transition's paint: updates the level from the
// output's paint time and paints input 0 at level exactly 0 and input 1 at
// exactly 1 (where auto-detach happens). True when that was done and the
// effect must not be painted.
bool vfilter_transition_paint_ends(vfilter* self, const _TDU_GL_M4* matrix);

// When input 0 or input 1 is missing: paints the other one blended with
// alpha `level` (input 1) or 1 - level (input 0), or nothing when both are
// missing, and returns true. False (nothing done) when both are present.
bool vfilter_cross_fade_paint_alone(vfilter* self, const _TDU_GL_M4* matrix, float level);

// Gives a transition the static property definitions of its kind
// (vprop_defs_by_name): `objects` are its property objects in the list's
// order (&self->_duration for "duration"), `storage` the list the filter
// keeps; each value starts at its default.
void vfilter_transition_init_props(vfilter* self, const char* kind, vfilter_prop* const* objects,
                                   vfilter_prop** storage);
