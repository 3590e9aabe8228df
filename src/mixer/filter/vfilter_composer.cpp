/*
 * Works out the frame size of a filter that combines several inputs, and reads elements of
 * float-list properties. vfilter_composer_init hooks the update function into the filter. Each run
 * takes the size either from the output's framebuffer or from a scan of the connected inputs, and
 * stores it in _frame_params, which frame_params makes visible from outside. The two new_input
 * masks decide whether a scan is needed.
 */
#include "mixer/filter/vfilter_composer.hpp"

#include "mixer/context/voutput.hpp"

const c3_class vfilter_composer_class{"vfilter_composer", &vfilter_class};

bool vfilter_composer_update_frame(vfilter* f, bool first) {
    auto* me = static_cast<vfilter_composer*>(f);
    vcontext_frame_params next;
    if (me->_follow_output) {
        const voutput_fb_ref& fb = voutput_get_out_fb(me->vout);
        next.height = fb.height;
        next.width = fb.width;
        // Keeps width x ratio / height equal to the output's aspect: 960x1080 at 16/9 gives 1080 x
        // 1.778 / 960 = 2. A zero width yields 0 instead of a division by zero.
        next.pixel_aspect_ratio =
            fb.width != 0 ? static_cast<float>(fb.height) * me->vout->frame_aspect_ratio / fb.width : 0.0f;
    } else {
        if (me->new_input_frame_params_mask == 0 && me->new_input_mask == 0 && !first) return false;
        me->new_input_frame_params_mask = 0;
        me->new_input_mask = 0;
        const vcontext_frame_params* best = nullptr;
        int32_t best_width = 0;
        float common_par = 0.0f;
        bool same_par = true;
        for (int32_t c = 0; c < me->input_count_max; ++c) {
            const vfilter* in = me->inputs[c];
            if (in == nullptr || in->frame_params == nullptr) continue;
            const vcontext_frame_params* p = in->frame_params;
            const auto display_width =
                static_cast<int32_t>(static_cast<float>(p->width) * p->pixel_aspect_ratio);
            if (best == nullptr) {
                common_par = p->pixel_aspect_ratio;
            } else if (p->pixel_aspect_ratio != common_par) {
                same_par = false;
            }
            if (best == nullptr || display_width > best_width) {
                best = p;
                best_width = display_width;
            }
        }
        if (best != nullptr) {
            next = *best;
            // 1440x1080 at 1.25 beside 1280x720 at 1 display 1800 and 1280 wide, so the frame
            // becomes 1800x1080 with square pixels. Had both been at 1.25, it would stay 1440x1080
            // at 1.25.
            if (!same_par) common_par = 1.0f;
            if (common_par == 1.0f) {
                next.width = best_width;
                next.pixel_aspect_ratio = 1.0f;
            }
        }
    }
    vcontext_frame_params& cur = me->_frame_params;
    // Following the output, the first call reports a change even if the values equal the stored
    // ones.
    const bool changed = (first && me->_follow_output) || next.height != cur.height ||
                         next.width != cur.width || next.pixel_aspect_ratio != cur.pixel_aspect_ratio;
    cur = next;
    return changed;
}

void vfilter_composer_init(vfilter_composer* me, voutput* vout) {
    vfilter_init(me, vout);
    // inputs and frame_params point into the object itself, so it must not be copied or moved once
    // initialised.
    me->inputs = me->_inputs;
    me->input_count_max = VFILTER_COMPOSER_INPUT_COUNT;
    me->frame_params = &me->_frame_params;
    me->update_frame = vfilter_composer_update_frame;
}

float vfilter_prop_float_list_get(const vfilter_prop* prop, int32_t index) {
    if (prop == nullptr || index < 0) return 0.0f;
    const c3_obj* obj = prop->value.obj;
    if (obj == nullptr && prop->def != nullptr) obj = vprop_default(prop->def).obj;
    // The cast is unchecked: the property has to hold an array of floats.
    const auto* lst = static_cast<const c3_array*>(obj);
    if (lst == nullptr || index >= lst->count) return 0.0f;
    return lst->items<float>()[index];
}
