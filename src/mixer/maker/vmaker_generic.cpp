/*
 * Makes and updates filters of one registry kind from a property bundle. The kind's definitions
 * open the maker's list, so one index serves bundle, maker and filter alike, and the copying of
 * values rests on that. Creation copies all of the kind's values into the new filter; an update
 * copies those named by the mask, under the filter's lock. Definitions appended by a derived maker
 * lie past the kind's count and stay in the bundle.
 */
#include "mixer/maker/vmaker_generic.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/maker/vprop_bundle.hpp"

#include <new>

const c3_class vmaker_generic_class{"vmaker_generic", &vmaker_class};

namespace {

// Value i of the bundle into the filter; the filter, the maker and the kind
// share the definition.
void _set(vmaker_generic* me, vfilter* f, vprop_bundle* b, int32_t i) {
    // The three must be the very same definition object, not merely equal ones; otherwise index i
    // would set a different property.
    const vprop_def* def1 = vfilter_get_prop_def(f, i);
    const vprop_def* def2 = me->prop_defs[i];
    const vprop_def* def3 = me->filter_def->prop_defs[i];
    TDU_ASSERT(def1 == def2);
    TDU_ASSERT(def1 == def3);
    vfilter_set_prop(f, i, &b->items[i]);
}

} // namespace

vmaker_generic::vmaker_generic() {
    clazz = &vmaker_generic_class;
}

void _vmaker_generic_init(vmaker_generic* me, const vfilter_def* def, const vprop_def_lst* extra) {
    me->filter_def = def;
    me->name = def->name;
    me->kind = def->kind >= 1 && def->kind <= 5 ? def->kind : VMAKER_KIND_NONE;
    // The kind's list goes first to keep the filter's indexes: after 5 kind definitions, the first
    // extra one is number 5.
    const vprop_def_lst lsts[2] = {{def->prop_defs, def->prop_count},
                                   extra != nullptr ? *extra : vprop_def_lst{nullptr, 0}};
    if (extra != nullptr) me->extra = *extra;
    _vmaker_init_prop_lst(me, lsts, 2);
}

c3_ref<vmaker> vmaker_generic_create(const vfilter_def* def) {
    auto* m = new (std::nothrow) vmaker_generic();
    if (m == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker_generic");
    _vmaker_generic_init(m, def, nullptr);
    return c3_ref<vmaker>::adopt(m);
}

void _vmaker_generic_set_props(vmaker_generic* me, vfilter* filter, vprop_bundle* bundle) {
    for (int32_t i = 0; i < me->filter_def->prop_count; ++i)
        _set(me, filter, bundle, i);
}

c3_ref<vfilter> vmaker_generic::create_filter(voutput* output, vprop_bundle* bundle) {
    if (filter_def->create == nullptr) return {};
    c3_ref<vfilter> f = filter_def->create(output);
    if (!f) return f;
    _vmaker_generic_set_props(this, f.get(), bundle);
    if (kind == VMAKER_KIND_MULTIVIEW) f->set_level(f.get(), 1.0f);
    return f;
}

void vmaker_generic::update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t mask) {
    if (filter == nullptr || mask == 0) return;
    filter->lock(filter);
    // Bit i stands for value i, so mask 0x5 sets values 0 and 2; stopping at 32 keeps the shift
    // defined.
    for (int32_t i = 0; i < filter_def->prop_count && i < 32; ++i) {
        if ((mask & (1u << i)) != 0) _set(this, filter, bundle, i);
    }
    filter->unlock(filter);
}
