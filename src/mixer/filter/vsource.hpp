// The leaves of the filter graph: filters without inputs that paint a
// picture coming from outside the graph. vsource is their common base. It
// fits a source picture of any aspect ratio into the output's frame
// (reframing: the whole picture visible, or the frame covered and the
// picture cropped), fills what the picture leaves uncovered (outer fill:
// the picture's edge texels stretched, a solid colour, or nothing), and can
// show a zoomed view driven by a virtual pan-tilt-zoom hub.
//
// A source registers with the context's channel `input_index` while it is
// active; the context points input_tex, input_tex_matrix and
// input_frame_params at the channel's current frame under the output's lock
// (lock_proxy and unlock_proxy).
//
// Painting runs on the output's painting thread under the output's lock.
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/context/vptz_hub.hpp"

#include <cstdint>

extern const c3_class vsource_class;

// The largest frame side a source gives itself (bounds its texture buffer).
inline constexpr float VSOURCE_MAX_FRAME_SIDE = 3840.0f;

// Tells the filter of a frame that arrived on its channel: its handle_frame,
// unless its output is in sync mode (which paints on its own schedule).
void _vsource_frame_arrived(vcontext_input_client* client, int32_t time, bool changed);

// The channel side (input_index, input_tex, ... lock_proxy) comes from
// vcontext_input_client.
struct vsource : vfilter, vcontext_input_client {
    // The picture this filter paints and its size.
    vcontext_tex* local_tex = nullptr;
    const _TDU_GL_M3* local_tex_matrix = nullptr;
    vcontext_frame_params* local_frame_params = nullptr;
    // This filter's own frame size; frame_params points here.
    vcontext_frame_params _frame_params_storage;
    _TDU_GL_M3 _scaled_tex_matrix = {};
    // 0 fit, 1 fill; any other value fits.
    vfilter_prop _reframing_mode;
    // 0 stretched edges, 1 solid colour; any other value paints nothing.
    vfilter_prop _outer_fill_mode;
    vfilter_prop _outer_fill_color; // 0xRRGGBBAA
    bool _paint_border = false;
    bool _scale_tex = false;
    float _tex_h_scale = 1.0f;
    float _tex_v_scale = 1.0f;
    c3_ref<vptz_hub> _vptz;
    bool _vptz_enabled = false;
    int32_t _vptz_out_width = 0;
    int32_t _vptz_out_height = 0;
    int32_t _vptz_scale_basis = 0;
    float _vptz_root_scale = 1.0f;
    void (*_z_activate)(vfilter* self) = nullptr;
    void (*_z_deactivate)(vfilter* self) = nullptr;

    vsource() {
        clazz = &vsource_class;
        input_owner = this;
        frame_arrived = _vsource_frame_arrived;
    }
};

// Initialises the base in place (after vfilter_init): the reframing
// properties from the three definitions (reframing mode, outer fill mode,
// outer fill colour), activation, painting and get_texture. `vout` must
// have a context.
void vsource_init(vsource* self, voutput* vout, const vprop_def* reframing_mode,
                  const vprop_def* outer_fill_mode, const vprop_def* outer_fill_color);
// Stores the hub (NULL allowed); the new one is retained before the old one
// is released.
void vsource_set_vptz_hub(vsource* self, vptz_hub* hub);

// Computes the frame size and the helper geometry from local_frame_params
// (or the hub's output size when the virtual PTZ is on), the reframing mode
// and the output's frame aspect ratio.
void _vsource_update_geometry(vsource* self);
// The paint and get_texture operations of a source.
void _vsource_paint(vfilter* self, const _TDU_GL_M4* matrix);
void _vsource_get_texture(vfilter* self, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix);
// Reads the hub into the copies; true when one of them changed.
bool _vsource_read_hub(vsource* self);
