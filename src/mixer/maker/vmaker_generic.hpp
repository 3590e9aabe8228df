// The maker over one kind of the filter registry: every transition and
// multiview and the built-in kinds. Its definitions are the kind's, then
// any of the maker's own (the image maker adds its image definition); only
// the kind's reach the filter.
//
// Used from the thread that owns the mixer objects.
#pragma once

#include "mixer/filter/vfilter_def.hpp"
#include "mixer/maker/vmaker.hpp"

extern const c3_class vmaker_generic_class;

struct vmaker_generic : vmaker {
    const vfilter_def* filter_def = nullptr; // static, not owned
    vprop_def_lst extra = {nullptr, 0};      // the maker's own definitions
    // The input channel for the input maker; 0 for the others.
    int32_t index = 0;

    vmaker_generic();

    c3_ref<vfilter> create_filter(voutput* output, vprop_bundle* bundle) override;
    // Sets the values in mask that belong to the kind between the filter's
    // lock and unlock.
    void update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t mask) override;
};

// name = the kind's name; kind = the kind's when it is 1 to 5, else 0.
c3_ref<vmaker> vmaker_generic_create(const vfilter_def* def);
// Sets every value of the kind from the bundle into a new filter of it.
void _vmaker_generic_set_props(vmaker_generic* me, vfilter* filter, vprop_bundle* bundle);
// Sets the kind and its definitions followed by `extra` (may be NULL).
void _vmaker_generic_init(vmaker_generic* me, const vfilter_def* def, const vprop_def_lst* extra);
