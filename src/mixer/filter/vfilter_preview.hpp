// A preview for monitoring: input 0 over the whole output and, while the
// level is above 0, the inputs of channels 1 to 4 as thumbnails in a 2 x 2
// grid with a margin of about 1/48 of the width, rounded to whole
// user-interface units. The highest present channel takes the bottom right
// place, the next ones bottom left, top right and top left.
//
// What vfilter_layout.hpp says about viewports, texture buffers and a zero
// ui2vp_scale holds here too.
#pragma once

#include "mixer/filter/vfilter.hpp"
#include "mixer/filter/vfilter_layout.hpp"

#include <cstdint>

struct vfilter_preview : vfilter {
    vfilter* _inputs[VFILTER_LAYOUT_INPUTS] = {};
    vcontext_frame_params _frame_params;
    // Of the last paint, in pixels.
    int32_t _width = 0;
    int32_t _height = 0;
    int32_t _margin = 0;
    bool _fallback_logged = false;

    // It keeps the class of the filter base.
};

c3_ref<vfilter_preview> vfilter_preview_create(voutput* vout);
// The rectangle, in user-interface units, where channel `index` is painted,
// from the sizes of the last paint. 0; "illegal argument" for a negative
// index and "illegal state" while the output's ui2vp_scale is 0 (rect
// zeroed).
int32_t vfilter_preview_get_rect(vfilter_preview* self, int32_t index, vfilter_layout_rect* rect);
