/*
 * Holds three constant tables that map filter names to creators, input counts and property
 * definitions, with lookup by name or by index. The rows are filled by calls to _row during static
 * initialisation, which fetches the definitions of each kind, so lookups must not run before that.
 * The pointers returned refer to the tables themselves and stay valid while the program runs; a
 * caller has to check `create` before using it.
 */
#include "mixer/filter/vfilter_def.hpp"

#include "mixer/filter/vfilter.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/filter/vfilter_cockpit.hpp"
#include "mixer/filter/vfilter_cube.hpp"
#include "mixer/filter/vfilter_flap.hpp"
#include "mixer/filter/vfilter_split_view.hpp"
#include "mixer/filter/vfilter_pinp.hpp"
#include "mixer/filter/vfilter_slot.hpp"
#include "mixer/filter/vfilter_twist.hpp"
#include "mixer/filter/vfilter_wipe.hpp"
#include "mixer/filter/vgen.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vprop_defs.hpp"

#include <cstring>

namespace {

// The definitions and their count of a static list.
struct lst_ref {
    // Null together with a count of 0 when the name has no list, so a loop over the count never
    // touches it.
    const vprop_def* const* defs;
    int32_t count;
};

lst_ref _defs(const char* name) {
    const vprop_def_lst* l = vprop_defs_by_name(name);
    return l != nullptr ? lst_ref{l->defs, l->count} : lst_ref{nullptr, 0};
}

// One row; its creator is set where the filter is built.
c3_ref<vfilter> _gen(voutput* vout) {
    return vgen_create(vout);
}

vfilter_def _row(int32_t kind, const char* name, vfilter_def_create_fn create, int32_t inputs) {
    // "cut" skips the lookup and carries no property definitions.
    const lst_ref l = strcmp(name, "cut") == 0 ? lst_ref{nullptr, 0} : _defs(name);
    // Filled by position, so the values must follow the field order of vfilter_def; the nullptr is
    // `reserved`.
    return {kind, name, create, nullptr, inputs, l.defs, l.count};
}

// These wrappers exist for the type: the table needs a function returning c3_ref<vfilter>, and the
// return statement converts the reference to the concrete filter. An empty reference from a failed
// creation is passed on as empty.
c3_ref<vfilter> _create_cross_fade(voutput* vout) {
    return vfilter_cross_fade_create(vout);
}
c3_ref<vfilter> _create_wipe(voutput* vout) {
    return vfilter_wipe_create(vout);
}
c3_ref<vfilter> _create_cube(voutput* vout) {
    return vfilter_cube_create(vout);
}
c3_ref<vfilter> _create_twist(voutput* vout) {
    return vfilter_twist_create(vout);
}
c3_ref<vfilter> _create_cockpit(voutput* vout) {
    return vfilter_cockpit_create(vout);
}
c3_ref<vfilter> _create_split_view(voutput* vout) {
    return vfilter_split_view_create(vout);
}
c3_ref<vfilter> _create_flap(voutput* vout) {
    return vfilter_flap_create(vout);
}
c3_ref<vfilter> _create_slot(voutput* vout) {
    return vfilter_slot_create(vout);
}
c3_ref<vfilter> _create_pinp(voutput* vout) {
    return vfilter_pinp_create(vout);
}

// The order is what vfilter_def_builtin_at exposes: 0 is "input", 1 is "gen".
const vfilter_def k_builtins[] = {
    _row(VMAKER_KIND_INPUT, "input", nullptr, 0),
    _row(VMAKER_KIND_GENERATOR, "gen", _gen, 0),
};

// The row count must match the constant. Too many rows do not compile; too few leave zeroed rows
// whose null name would reach strcmp in the lookup.
const vfilter_def k_transitions[VFILTER_DEF_TRANSITION_COUNT] = {
    _row(VMAKER_KIND_TRANSITION, "cut", nullptr, 0),
    _row(VMAKER_KIND_TRANSITION, "crossfade", _create_cross_fade, 0),
    _row(VMAKER_KIND_TRANSITION, "wipe", _create_wipe, 0),
    _row(VMAKER_KIND_TRANSITION, "cube", _create_cube, 0),
    _row(VMAKER_KIND_TRANSITION, "twist", _create_twist, 0),
};

// The last number is the inputs shown; none exceeds the four channels of a composer.
const vfilter_def k_multiviews[VFILTER_DEF_MULTIVIEW_COUNT] = {
    _row(VMAKER_KIND_MULTIVIEW, "cockpit", _create_cockpit, 4),
    _row(VMAKER_KIND_MULTIVIEW, "split-view", _create_split_view, 2),
    _row(VMAKER_KIND_MULTIVIEW, "flap", _create_flap, 2),
    _row(VMAKER_KIND_MULTIVIEW, "slot", _create_slot, 4),
    _row(VMAKER_KIND_MULTIVIEW, "pinp", _create_pinp, 2),
};

} // namespace

// Names share one space across the tables, so a name used twice would hide the later row. "slot"
// is found as the fourth multiview after the other two tables have been searched.
const vfilter_def* vfilter_def_lookup(const char* name) {
    if (name == nullptr) return nullptr;
    for (const vfilter_def& d : k_builtins) {
        if (strcmp(d.name, name) == 0) return &d;
    }
    for (const vfilter_def& d : k_transitions) {
        if (strcmp(d.name, name) == 0) return &d;
    }
    for (const vfilter_def& d : k_multiviews) {
        if (strcmp(d.name, name) == 0) return &d;
    }
    return nullptr;
}

const vfilter_def* vfilter_def_transition_at(int32_t index) {
    // Index 2 gives "cube"; -1 and 5 give null.
    return index >= 0 && index < VFILTER_DEF_TRANSITION_COUNT ? &k_transitions[index] : nullptr;
}

const vfilter_def* vfilter_def_multiview_at(int32_t index) {
    return index >= 0 && index < VFILTER_DEF_MULTIVIEW_COUNT ? &k_multiviews[index] : nullptr;
}

const vfilter_def* vfilter_def_builtin_at(int32_t index) {
    // The 2 is the length of k_builtins and has to follow it when a row is added.
    return index >= 0 && index < 2 ? &k_builtins[index] : nullptr;
}
