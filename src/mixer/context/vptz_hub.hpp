// The shared state through which the local camera tells the mixer's source
// filters how to present its picture in a virtual pan-tilt-zoom view:
// whether the view is on, the size of the output the view fills and a zoom
// factor. One writer (the camera, on the main thread) and any number of
// readers (the outputs' painting threads) share no lock: every field is an
// atomic value of its own, written and read one at a time. The writer stores
// `enabled` last, so a reader that sees it set also sees the size and scale
// stored with it; readers re-read every field at each frame.
#pragma once

#include "foundation/c3_obj.hpp"

#include <atomic>
#include <cstdint>

extern const c3_class vptz_hub_class;

struct vptz_hub : c3_obj {
    std::atomic<bool> enabled{false};
    // 1: the picture is first scaled to cover the output's aspect ratio.
    std::atomic<int32_t> scale_basis{0};
    // Zoom factor on top of the cover scaling.
    std::atomic<float> scale{0.0f};
    std::atomic<int32_t> out_width{0};
    std::atomic<int32_t> out_height{0};

    vptz_hub() { clazz = &vptz_hub_class; }
};

// A hub with every field zero (off, basis 0, scale 0.0, size 0 x 0).
c3_ref<vptz_hub> vptz_hub_create();

// The stores of a configuration switch, in their order: with the view on,
// scale 1.0, basis 1 and the output size first; then `enabled`. With the
// view off only `enabled` is cleared. Any record with the five atomic fields
// takes it (the hub, or a recorder of the stores).
template <typename Hub>
void vptz_hub_store_conf(Hub* hub, bool enabled, int32_t out_width, int32_t out_height) {
    if (enabled) {
        hub->scale.store(1.0f);
        hub->scale_basis.store(1);
        hub->out_width.store(out_width);
        hub->out_height.store(out_height);
    }
    hub->enabled.store(enabled);
}

// What a reader takes at one frame: `enabled` first; the rest only when set
// (else left zero).
struct vptz_hub_view {
    bool enabled = false;
    int32_t scale_basis = 0;
    float scale = 0.0f;
    int32_t out_width = 0;
    int32_t out_height = 0;
};
vptz_hub_view vptz_hub_read(const vptz_hub* hub);

// The scale that makes a picture of display aspect ratio `picture_aspect`
// (width x pixel aspect ratio / height) cover the view's output: (out_width
// / out_height) / picture_aspect when the basis is 1 and that quotient is a
// number of at least 1; 1 otherwise.
float vptz_hub_cover_scale(int32_t scale_basis, int32_t out_width, int32_t out_height, float picture_aspect);
