// The input maker: the generic maker of the built-in "input" kind. Its
// channel (the `index` field) is set by its host; it hands its virtual
// pan-tilt-zoom hub to each input filter it creates, so the hub lives as
// long as the last filter that reads it.
//
// Used from the thread that owns the mixer objects.
#pragma once

#include "mixer/maker/vmaker_generic.hpp"
#include "mixer/context/vptz_hub.hpp"

extern const c3_class vmaker_input_class;

struct vmaker_input : vmaker_generic {
    c3_ref<vptz_hub> hub; // may be NULL

    vmaker_input();

    // An input filter of channel `index` (-1 to 10) with the hub; NULL with
    // one log line for any other channel.
    c3_ref<vfilter> create_filter(voutput* output, vprop_bundle* bundle) override;
};

// name "input", kind 4, channel 0, no hub.
c3_ref<vmaker> vmaker_input_create();
// Holds hub (NULL allowed) in place of the one before.
void vmaker_input_set_vptz_hub(vmaker* me, vptz_hub* hub);
// The input channel; me must be an input maker.
int32_t vmaker_input_get_index(const vmaker* me);
