// The logo maker: one image at a position and height laid over its input
// (an overlay filter with one layer). The image definition (`image`) is
// loaded into `image_res`, which the next update hands to the layer.
//
// Used from the thread that owns the mixer objects.
#pragma once

#include "mixer/maker/vmaker.hpp"

extern const c3_class vmaker_logo_class;

inline constexpr int32_t VMAKER_LOGO_X = 0;
inline constexpr int32_t VMAKER_LOGO_Y = 1;
inline constexpr int32_t VMAKER_LOGO_HEIGHT = 2;
inline constexpr int32_t VMAKER_LOGO_IMAGE = 3;
inline constexpr int32_t VMAKER_LOGO_IMAGE_RES = 4;

struct vmaker_logo : vmaker {
    vmaker_logo();

    c3_ref<vfilter> create_filter(voutput* output, vprop_bundle* bundle) override;
    // Places layer 0 again for bits 0 to 2, sets its image for bit 4; under
    // the output's lock, since the painter walks the layers.
    void update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t mask) override;
    // The base loads, then, when the image definition is in mask and set, its
    // load into image_res.
    void enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask) override;
};

c3_ref<vmaker> vmaker_logo_create();
