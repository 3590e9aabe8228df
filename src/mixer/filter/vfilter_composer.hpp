// The base of the filters that arrange several inputs on one frame (the
// transitions and the multiviews): four input channels and a frame size that
// follows the largest input.
//
// Runs under the output's lock like every filter.
#pragma once

#include "mixer/filter/vfilter.hpp"

extern const c3_class vfilter_composer_class;

inline constexpr int32_t VFILTER_COMPOSER_INPUT_COUNT = 4;

struct vfilter_composer : vfilter {
    // Makes the frame follow the output's own framebuffer instead of the
    // inputs.
    bool _follow_output = false;
    vfilter* _inputs[VFILTER_COMPOSER_INPUT_COUNT] = {nullptr, nullptr, nullptr, nullptr};
    vcontext_frame_params _frame_params;

    vfilter_composer() { clazz = &vfilter_composer_class; }
};

// Initialises the base and the composer's part in place: the four channels,
// the frame parameters and update_frame.
void vfilter_composer_init(vfilter_composer* self, voutput* vout);

// update_frame of a composer: the frame parameters of the input with the
// largest display width (width x pixel aspect; the first one on ties); when
// the inputs' pixel aspects differ, that display width with square pixels.
// No input: all zeros. Looked at only when an input or its parameters
// changed, or `first`. True when the stored parameters changed.
bool vfilter_composer_update_frame(vfilter* self, bool first);

// Element `index` of a float-list property: of its value when set, else of
// its definition's default. 0 when `index` is negative or not below the
// list's count, or when there is no list.
float vfilter_prop_float_list_get(const vfilter_prop* prop, int32_t index);
