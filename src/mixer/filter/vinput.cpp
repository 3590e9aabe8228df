/*
 * Feeds the vsource machinery from a context channel. An update takes over the channel's current
 * texture, and recomputes the geometry only if a reframing mode, the input or the hub state
 * changed or on the first call; painting stays with vsource. Initialisation settles which channel
 * is read and lists the three reframing properties.
 */
#include "mixer/filter/vinput.hpp"

#include "foundation/tdu_log.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "mixer/context/voutput.hpp"

#include <cerrno>
#include <new>

const c3_class vinput_class{"vinput", &vsource_class};

namespace {

constexpr const char* k_mod = "vinput";

bool _update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vinput*>(f);
    me->local_tex = me->input_tex;
    me->local_tex_matrix = me->input_tex_matrix;
    bool changed = first || me->_reframing_mode.modified || me->_outer_fill_mode.modified ||
                   me->new_input_mask != 0 || me->new_input_frame_params;
    // The hub is read even when something else has already changed, so that the geometry below
    // works with current copies.
    if (_vsource_read_hub(me)) changed = true;
    if (!changed) return false;
    // The colour is read at paint time and needs no new geometry.
    me->_reframing_mode.modified = false;
    me->_outer_fill_mode.modified = false;
    me->new_input_mask = 0;
    me->new_input_frame_params = false;
    // The frame parameters must be in place before the geometry is computed, since it reads them
    // through local_frame_params.
    me->local_frame_params = me->input_frame_params;
    _vsource_update_geometry(me);
    return true;
}

} // namespace

void vinput_init(vinput* me, voutput* vout, int32_t channel) {
    const vprop_def_lst* defs = vprop_defs_by_name("input");
    TDU_ASSERT(defs != nullptr && defs->count == 3);
    vsource_init(me, vout, defs->defs[0], defs->defs[1], defs->defs[2]);
    if (channel < -1 || channel > 10) {
        // Graphs come from journals and templates: an unknown channel shows
        // black rather than stopping the mixer.
        tdu_log(k_mod, TDU_LOG_WARNING, "vinput: channel %d out of range, showing black", channel);
        channel = -1;
    }
    me->input_index = channel;
    me->_props[0] = &me->_reframing_mode;
    me->_props[1] = &me->_outer_fill_mode;
    me->_props[2] = &me->_outer_fill_color;
    me->_prop_lst = me->_props;
    me->_prop_def_lst = defs->defs;
    me->_prop_cnt = 3;
    // Only the update step is replaced; the paint and get_texture set by vsource_init remain.
    me->update_frame = _update_frame;
}

c3_ref<vinput> vinput_create(voutput* vout, int32_t channel) {
    auto* me = new (std::nothrow) vinput();
    if (me == nullptr) TDU_FATAL(tdu_err_from_sys(ENOMEM), "cannot create object vinput");
    c3_ref<vinput> ref = c3_ref<vinput>::adopt(me);
    vinput_init(me, vout, channel);
    return ref;
}
