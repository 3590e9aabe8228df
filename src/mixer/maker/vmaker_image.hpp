// The image maker: the generator kind extended by an image definition. It
// loads the image the definition names into the generator's image resource
// (`image_res`), which is what reaches the generator filter.
//
// Used from the thread that owns the mixer objects.
#pragma once

#include "mixer/maker/vmaker_generic.hpp"

extern const c3_class vmaker_image_class;

struct vmaker_image : vmaker_generic {
    int32_t _image_prop_index = -1;     // image_res
    int32_t _image_def_prop_index = -1; // image

    vmaker_image();

    // The generic loads, then, when the image definition is in mask and set,
    // its load into image_res.
    void enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask) override;
};

c3_ref<vmaker> vmaker_image_create();
