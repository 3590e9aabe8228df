// The registry of the filter kinds that the generic maker builds by name:
// the two built-in sources, the five transitions and the five multiviews,
// each with its maker kind, the number of inputs a multiview shows and the
// property definitions of its filter.
//
// A row without a creator builds no filter: "input" (the input maker builds
// it), "cut" (the host switches inputs directly) and every kind whose filter
// this build does not have yet.
//
// Constant data; used from any thread.
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/maker/vprop.hpp"

#include <cstdint>

struct vfilter;
struct voutput;

typedef c3_ref<vfilter> (*vfilter_def_create_fn)(voutput* vout);

struct vfilter_def {
    int32_t kind;                 // VMAKER_KIND_*
    const char* name;             // exact, case-sensitive
    vfilter_def_create_fn create; // NULL: no filter
    const void* reserved;         // NULL
    int32_t input_count;          // inputs a multiview shows; 0 otherwise
    const vprop_def* const* prop_defs;
    int32_t prop_count;
};

inline constexpr int32_t VFILTER_DEF_TRANSITION_COUNT = 5;
inline constexpr int32_t VFILTER_DEF_MULTIVIEW_COUNT = 5;

// The row named name: the built-ins first, then the transitions, then the
// multiviews; NULL when none matches.
const vfilter_def* vfilter_def_lookup(const char* name);
// Row index of the transitions or multiviews; NULL outside [0, 5).
const vfilter_def* vfilter_def_transition_at(int32_t index);
const vfilter_def* vfilter_def_multiview_at(int32_t index);
// "input" and "gen".
const vfilter_def* vfilter_def_builtin_at(int32_t index);
