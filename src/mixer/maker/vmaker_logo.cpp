/*
 * Turns a logo's bundle into an overlay filter with a single layer, and keeps that layer up to
 * date. Position, height and loaded image are applied at creation and again when their mask bits
 * are set. The image definition itself never goes to the filter: it is queued for loading, and the
 * callback stores the result as another property, whose own bit then drives the update.
 */
#include "mixer/maker/vmaker_logo.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/filter/vfilter_overlay.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"

#include <new>

const c3_class vmaker_logo_class{"vmaker_logo", &vmaker_class};

namespace {

// No context is needed, since the image's index is a constant here; the maker therefore needs no
// extra reference while the load waits.
uint32_t _image_loaded(void*, vprop_holder* holder, c3_obj* res, const float*) {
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
    m->has_loads = true;
    m->is_overlay = true;
    m->kind = VMAKER_KIND_OVERLAY;
    // The order of the "logo" list must match the VMAKER_LOGO constants, which index the bundle
    // directly.
    _vmaker_init_prop_lst(m, vprop_defs_by_name("logo"), 1);
    return c3_ref<vmaker>::adopt(m);
}

namespace {

void _place(vfilter_overlay* f, const vprop_bundle* b) {
    // The width is passed as 0, as the bundle holds just a height.
    vfilter_overlay_set_layer_rect(f, 0, b->items[VMAKER_LOGO_X].f32, b->items[VMAKER_LOGO_Y].f32, 0.0f,
                                   b->items[VMAKER_LOGO_HEIGHT].f32);
}

} // namespace

c3_ref<vfilter> vmaker_logo::create_filter(voutput* output, vprop_bundle* bundle) {
    c3_ref<vfilter_overlay> f = vfilter_overlay_create(output);
    f->set_level(f.get(), 1.0f);
    _place(f.get(), bundle);
    vfilter_overlay_set_layer_image(f.get(), 0, bundle->items[VMAKER_LOGO_IMAGE_RES].obj);
    return f;
}

void vmaker_logo::update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t mask) {
    if (filter == nullptr) return;
    TDU_ASSERT(filter->clazz == &vfilter_overlay_class);
    auto* f = static_cast<vfilter_overlay*>(filter);
    // The painter walks the layers under the output's lock, and placing a
    // layer may reallocate them: the whole update happens under it.
    f->lock(f);
    // 0x7 covers x, y and height, bits 0 to 2. A change to one of them places the layer again from
    // all three, so mask 0x12 (bits 1 and 4) renews both place and image.
    if ((mask & 0x7u) != 0) _place(f, bundle);
    if ((mask & (1u << VMAKER_LOGO_IMAGE_RES)) != 0)
        vfilter_overlay_set_layer_image(f, 0, bundle->items[VMAKER_LOGO_IMAGE_RES].obj);
    f->unlock(f);
}

void vmaker_logo::enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask) {
    vmaker::enqueue_loads(queue, holder, mask);
    c3_obj* def = holder->props->items[VMAKER_LOGO_IMAGE].obj;
    // A change to other properties, or a definition that was cleared, queues no image load.
    if ((mask & (1u << VMAKER_LOGO_IMAGE)) == 0 || def == nullptr) return;
    vmaker_load_queue_add_callback(queue, holder, def, nullptr, nullptr, _image_loaded);
}
