// The frame hand-over of the video mixer as the decoders, the throttles and
// the controller-side client see it. The mixer lies to the right of this
// library, so it is declared here as slot interfaces that its host fills: the
// mixer's own context derives from `vcontext` and fills the slots when it is
// created; test programs fill them with their own recorders. An empty slot
// means "not provided" and the call does nothing.
#pragma once

#include "foundation/c3_obj.hpp"

#include <cstdint>

struct sample_buffer;

// The picture description handed with a planar frame when its geometry
// changed since the previous call on that channel.
struct vcontext_frame_info {
    int32_t buffer_type = 0; // 4 = planar YUV 4:2:0
    float pixel_aspect_ratio = 1.0f;
    int32_t buffer_width = 0; // bytes per luma row
    int32_t width = 0;
    int32_t height = 0;
    int32_t rotation = 0; // degrees: 0, 90, 180 or 270
};

struct vcontext : c3_obj {
    // One planar 4:2:0 picture for input channel `channel`; the planes are
    // valid only during the call, `info` is NULL unless the geometry changed.
    void (*provide_frame_slot)(vcontext* me, int32_t channel, const vcontext_frame_info* info,
                               const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2) = nullptr;
    // One decoded picture as a sample buffer; the caller releases it after the
    // call, so the host retains what it keeps. Called on the main queue.
    void (*provide_cm_frame_slot)(vcontext* me, int32_t channel, int32_t rotation,
                                  sample_buffer* sbuf) = nullptr;
};

inline void vcontext_provide_frame(vcontext* me, int32_t channel, const vcontext_frame_info* info,
                                   const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2) {
    if (me != nullptr && me->provide_frame_slot != nullptr) {
        me->provide_frame_slot(me, channel, info, plane0, plane1, plane2);
    }
}

inline void vcontext_provide_cm_frame(vcontext* me, int32_t channel, int32_t rotation, sample_buffer* sbuf) {
    if (me != nullptr && me->provide_cm_frame_slot != nullptr) {
        me->provide_cm_frame_slot(me, channel, rotation, sbuf);
    }
}
