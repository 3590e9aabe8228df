/*
 * Defines the base destination's class record and creates such destinations.
 */
#include "broadcast/hls_dest.hpp"

const c3_class hls_dest_class = {"hls_dest", &c3_obj_class};

c3_ref<hls_dest> hls_dest_create() {
    return c3_ref<hls_dest>::adopt(new hls_dest());
}
