/*
 * Creates the hub and takes a reader's plain copy of it for one frame; the cover scale is then
 * worked out from plain arguments, with no shared state touched.
 */
#include "mixer/context/vptz_hub.hpp"

#include "foundation/tdu_err.hpp"

#include <cmath>
#include <new>

const c3_class vptz_hub_class{"vptz_hub", &c3_obj_class};

c3_ref<vptz_hub> vptz_hub_create() {
    auto* me = new (std::nothrow) vptz_hub();
    if (me == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vptz_hub object");
    return c3_ref<vptz_hub>::adopt(me);
}

vptz_hub_view vptz_hub_read(const vptz_hub* hub) {
    vptz_hub_view v;
    v.enabled = hub->enabled.load();
    if (!v.enabled) return v;
    v.scale_basis = hub->scale_basis.load();
    v.scale = hub->scale.load();
    v.out_width = hub->out_width.load();
    v.out_height = hub->out_height.load();
    return v;
}

float vptz_hub_cover_scale(int32_t scale_basis, int32_t out_width, int32_t out_height, float picture_aspect) {
    // A 1920 x 1080 output and a 4:3 picture give 1.778 / 1.333 = 1.333; the negated comparison
    // also turns away a NaN aspect.
    if (scale_basis != 1 || out_height == 0 || !(picture_aspect > 0.0f)) return 1.0f;
    const double q = (static_cast<double>(out_width) / out_height) / picture_aspect;
    return std::isfinite(q) && q >= 1.0 ? static_cast<float>(q) : 1.0f;
}
