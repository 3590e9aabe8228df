/*
 * Extends the generic generator maker with an image definition that is loaded in the background of
 * a property change. Creation splits the "image" list into the generator's part and the maker's
 * own, then looks up the two indexes the load needs. A queued load ends in a callback that puts
 * the result into the holder's image resource, from where it reaches the filter as an ordinary
 * generator value.
 */
#include "mixer/maker/vmaker_image.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"

#include <new>

const c3_class vmaker_image_class{"vmaker_image", &vmaker_generic_class};

namespace {

// Stores the loaded image; ctx is the maker, retained by the queued load.
uint32_t _image_loaded(void* ctx, vprop_holder* holder, c3_obj* res, const float*) {
    auto* me = static_cast<vmaker_image*>(ctx);
    vprop_holder_begin_change(holder);
    vprop_holder_set_prop_val_image(holder, me->_image_prop_index, res);
    vprop_holder_end_change(holder);
    // Released last, because this may be the final reference and the index is read from the maker
    // above.
    c3_release(me);
    return holder->props->modified_mask;
}

} // namespace

vmaker_image::vmaker_image() {
    clazz = &vmaker_image_class;
}

c3_ref<vmaker> vmaker_image_create() {
    auto* m = new (std::nothrow) vmaker_image();
    if (m == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker_image");
    // The "image" list is the generator's followed by the maker's own.
    const vprop_def_lst* gen = vprop_defs_by_name("gen");
    const vprop_def_lst* all = vprop_defs_by_name("image");
    // With 5 generator definitions and 7 in the image list, this covers entries 5 and 6.
    const vprop_def_lst own{all->defs + gen->count, all->count - gen->count};
    _vmaker_generic_init(m, vfilter_def_lookup("gen"), &own);
    // Name and kind were just set from the "gen" definition, so they are replaced after the init
    // call.
    m->name = "image";
    m->kind = VMAKER_KIND_GENERATOR;
    m->has_loads = true;
    m->_image_prop_index = vmaker_prop_index(m, "image_res");
    m->_image_def_prop_index = vmaker_prop_index(m, "image");
    TDU_ASSERT(m->_image_prop_index >= 0);
    TDU_ASSERT(m->_image_def_prop_index >= 0);
    return c3_ref<vmaker>::adopt(m);
}

void vmaker_image::enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask) {
    vmaker_generic::enqueue_loads(queue, holder, mask);
    const int32_t i = _image_def_prop_index;
    c3_obj* def = holder->props->items[i].obj;
    if ((mask & (1u << i)) == 0 || def == nullptr) return;
    // The queued load may outlive the caller's reference; _image_loaded gives this one back.
    c3_retain(this);
    vmaker_load_queue_add_callback(queue, holder, def, nullptr, this, _image_loaded);
}
