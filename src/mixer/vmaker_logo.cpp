/*
 * Provides the maker of the logo overlay and the loading of its picture. When the image property
 * changes, enqueue_loads queues its definition, and the completion callback stores the loaded
 * object in a second property of the same holder.
 */
#include "mixer/vmaker_logo.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/vfilter.hpp"
#include "mixer/vprop_bundle.hpp"
#include "mixer/vprop_defs.hpp"

#include <new>

const c3_class vmaker_logo_class{"vmaker_logo", &vmaker_class};

namespace {

uint32_t _image_loaded(void*, vprop_holder* holder, c3_obj* res, const float*) {
    // The store is bracketed as one change, and the mask is read only after the change has ended.
    vprop_holder_begin_change(holder);
    vprop_holder_set_prop_val_image(holder, VMAKER_LOGO_IMAGE_RES, res);
    vprop_holder_end_change(holder);
    return holder->props->modified_mask;
}

} // namespace

vmaker_logo::vmaker_logo() {
    clazz = &vmaker_logo_class;
}

c3_ref<vmaker> vmaker_logo_create() {
    auto* m = new (std::nothrow) vmaker_logo();
    if (m == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker_logo");
    m->name = "logo";
    // Set by hand, so it holds whether or not a definition has an autoinit.
    m->has_loads = true;
    m->is_overlay = true;
    m->kind = VMAKER_KIND_OVERLAY;
    _vmaker_init_prop_lst(m, vprop_defs_by_name("logo"), 1);
    return c3_ref<vmaker>::adopt(m);
}

c3_ref<vfilter> vmaker_logo::create_filter(voutput*, vprop_bundle*) {
    return {};
}

void vmaker_logo::update_filter(vfilter*, vprop_bundle*, uint32_t) {}

void vmaker_logo::enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask) {
    vmaker::enqueue_loads(queue, holder, mask);
    c3_obj* def = holder->props->items[VMAKER_LOGO_IMAGE].obj;
    // Nothing is queued unless the image's bit is in the mask and the property holds an object.
    if ((mask & (1u << VMAKER_LOGO_IMAGE)) == 0 || def == nullptr) return;
    vmaker_load_queue_add_callback(queue, holder, def, nullptr, nullptr, _image_loaded);
}
