// The static property definitions of the mixer's filter kinds and makers,
// in constant data, each list in its bundle order: the index of a definition
// in its list is the index of its value in a bundle and of its bit in a
// modified mask.
#pragma once

#include "mixer/maker/vprop.hpp"

#include <cstdint>

struct vprop_def_lst {
    const vprop_def* const* defs;
    int32_t count;
};

// The list named "input", "gen", "image" (gen's seven followed by the image
// maker's own), "logo", "crossfade", "cube", "wipe", "twist", "cockpit",
// "split-view", "flap", "slot", "pinp" or "shape-composition"; NULL for any
// other name.
const vprop_def_lst* vprop_defs_by_name(const char* name);
// Every list of vprop_defs_by_name with its name, ending with a NULL name.
struct vprop_def_lst_entry {
    const char* name;
    vprop_def_lst lst;
};
extern const vprop_def_lst_entry VPROP_DEF_LSTS[];
