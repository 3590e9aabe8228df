/*
 * Maps a name to a new maker, trying the makers with their own class before the filter registry.
 */
#include "mixer/maker/vmaker_registry.hpp"

#include "mixer/filter/vfilter_def.hpp"
#include "mixer/maker/vmaker_generic.hpp"
#include "mixer/maker/vmaker_image.hpp"
#include "mixer/maker/vmaker_logo.hpp"
#include "mixer/shape/vmaker_shape_compo.hpp"

#include <cstring>

c3_ref<vmaker> vmaker_create_by_name(const char* name) {
    // The registry knows "input" too, so without this test it would yield a generic maker lacking
    // the channel check and hub.
    if (name == nullptr || strcmp(name, "input") == 0) return {};
    if (strcmp(name, "image") == 0) return vmaker_image_create();
    if (strcmp(name, "logo") == 0) return vmaker_logo_create();
    if (strcmp(name, "shape-composition") == 0) return vmaker_shape_compo_create();
    const vfilter_def* def = vfilter_def_lookup(name);
    if (def == nullptr) return {};
    return vmaker_generic_create(def);
}
