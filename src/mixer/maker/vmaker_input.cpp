/*
 * Builds input filters for one channel and gives each the maker's current hub. The channel is
 * checked when a filter is created, not when it is set, so a bad one shows up as a missing filter.
 * Properties go in before the hub.
 */
#include "mixer/maker/vmaker_input.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/filter/vinput.hpp"

#include <new>

const c3_class vmaker_input_class{"vmaker_input", &vmaker_generic_class};

namespace {
constexpr const char* k_mod = "vmaker";
} // namespace

vmaker_input::vmaker_input() {
    clazz = &vmaker_input_class;
}

c3_ref<vmaker> vmaker_input_create() {
    auto* m = new (std::nothrow) vmaker_input();
    if (m == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker_input");
    _vmaker_generic_init(m, vfilter_def_lookup("input"), nullptr);
    return c3_ref<vmaker>::adopt(m);
}

void vmaker_input_set_vptz_hub(vmaker* me, vptz_hub* hub) {
    // The exact class is required, because the cast below checks nothing itself.
    TDU_ASSERT(me->clazz == &vmaker_input_class);
    // Replacing the reference drops the former hub; the new one reaches filters created from now
    // on.
    static_cast<vmaker_input*>(me)->hub = c3_ref<vptz_hub>::retain(hub);
}

int32_t vmaker_input_get_index(const vmaker* me) {
    TDU_ASSERT(me->clazz == &vmaker_input_class);
    return static_cast<const vmaker_input*>(me)->index;
}

c3_ref<vfilter> vmaker_input::create_filter(voutput* output, vprop_bundle* bundle) {
    // The channel comes from a journal or a scene: one outside the context's
    // makes no filter rather than a broken one.
    if (index < -1 || index > 10) {
        tdu_log(k_mod, TDU_LOG_WARNING, "vmaker: input channel %d out of range: no filter", index);
        return {};
    }
    c3_ref<vinput> f = vinput_create(output, index);
    TDU_ASSERT(f->clazz == &vinput_class);
    _vmaker_generic_set_props(this, f.get(), bundle);
    vsource_set_vptz_hub(f.get(), hub.get());
    return f;
}
