// Arrangements for monitoring outputs that paint their inputs into parts of
// the output's own framebuffer through viewports:
// - vfilter_layout paints up to six inputs, each into the rectangle given
//   for its channel in user-interface units (times the output's
//   ui2vp_scale); an input without a rectangle is not painted.
// - vfilter_preview (vfilter_preview.hpp) paints input 0 over the whole
//   output and up to four thumbnails.
//
// Viewports exist only in the output's own framebuffer, in pixels. Where
// that is not what is being painted (a texture buffer, as under a
// transition) or the output has no ui2vp_scale yet (0), both paint input 0
// over the frame instead and log one line, once until painting works again.
//
// Painting and rectangle changes run under the output's lock (the set
// function takes it itself).
#pragma once

#include "foundation/tdu_list.hpp"
#include "mixer/filter/vfilter.hpp"

#include <cstdint>

extern const c3_class vfilter_layout_class;

inline constexpr int32_t VFILTER_LAYOUT_INPUTS = 6;

// A rectangle in user-interface units; the viewport's origin is its bottom
// left corner.
struct vfilter_layout_rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct vfilter_layout : vfilter {
    tdu_list<vfilter_layout_rect> _rects; // by channel
    vfilter* _inputs[VFILTER_LAYOUT_INPUTS] = {};
    vcontext_frame_params _frame_params;
    bool _fallback_logged = false;

    vfilter_layout() { clazz = &vfilter_layout_class; }
    ~vfilter_layout() override;
};

c3_ref<vfilter_layout> vfilter_layout_create(voutput* vout);
// Stores the rectangle of channel `index`, growing the list with zero
// rectangles as needed. 0, or "illegal argument" (nothing changed) for a
// negative index.
int32_t vfilter_layout_set_rect(vfilter_layout* self, int32_t index, const vfilter_layout_rect* rect);

// ---- shared with vfilter_preview --------------------------------------------------
// The output's ui2vp_scale when viewports can be set now; otherwise paints
// input 0 of `self` with `matrix`, logs one line (once, through *logged,
// which is cleared again as soon as viewports work) and returns 0.
float _vfilter_viewport_scale(vfilter* self, const _TDU_GL_M4* matrix, bool* logged);
// The update_frame of both: the output's base framebuffer as frame
// parameters (so that a texture buffer of the filter has the output's
// size); true at the first update and when they change.
bool _vfilter_base_frame_update(vfilter* self, vcontext_frame_params* params, bool first);
