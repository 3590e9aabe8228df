// The wipe transition: input 1 revealed by a window sliding in along
// "direction" (degrees; 180 enters from the right edge moving left), with a
// band of "border_color" "border_thickness" frame units thick on its leading
// edge.
#pragma once

#include "mixer/filter/vfilter_duplex.hpp"

struct vfilter_wipe : vfilter_duplex {
    bool _geometry_ok = false;
    vfilter_prop _direction_prop;
    vfilter_prop _border_color;
    vfilter_prop _border_thickness;
    vfilter_prop* _props[4] = {nullptr, nullptr, nullptr, nullptr};
};

// An allocation failure is fatal.
c3_ref<vfilter_wipe> vfilter_wipe_create(voutput* vout);
