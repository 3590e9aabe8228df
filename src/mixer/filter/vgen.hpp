// A source filter that generates its picture: a background colour, an
// image resource (fitted and filled like any source picture) or a test
// pattern over the colour: 1 the context's orientation overlay, 6 two red
// squares turning on a circle once every 2000 ms.
#pragma once

#include "mixer/context/vres.hpp"
#include "mixer/filter/vsource.hpp"

#include <cstdint>

extern const c3_class vgen_class;

struct vgen : vsource {
    vfilter_prop* _props[7] = {};
    vfilter_prop _bg_color;     // 0xRRGGBBAA
    vfilter_prop _test_pattern; // 0 none, 1 overlay, 6 moving squares
    vfilter_prop _test_angle;   // carried, read by no pattern
    vfilter_prop _image_res;    // a loaded image resource, or NULL
    // The image of "image_res" once loaded.
    c3_ref<vcontext_image> _image;
    vcontext_frame_params _gen_frame_params{9, 16, 1.0f};
    uint32_t _pattern_vao = 0;
    uint32_t _pattern_vbo = 0;

    vgen() { clazz = &vgen_class; }
};

c3_ref<vgen> vgen_create(voutput* vout);
void vgen_init(vgen* self, voutput* vout);
