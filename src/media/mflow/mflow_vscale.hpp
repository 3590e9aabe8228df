// The video scaler: a video pushable between a source and a consumer that
// reduces each pixel buffer to the output size (NV12 from a pool) before
// passing it on, on the consumer's queue. With the uniform flag and axis
// ratios that agree within 1 % it scales with a Lanczos filter; otherwise it
// stretches each axis by its own ratio. At most two scaled frames wait for
// the consumer; further frames are dropped with a warning line.
//
// Scaling runs on the queue on which the source delivers; begin, end and the
// time base are forwarded in order on the output queue.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_venc_h264.hpp"
#include "platform/pixel_buffer_pool.hpp"
#include "platform/pixel_transfer_session.hpp"

#include <atomic>
#include <cstdint>

extern const c3_class mflow_vscale_class;

struct mflow_vscale : mflow_vpushable {
    // Owned.
    c3_ref<mflow_vpushable> output;
    c3_ref<dispatch_queue> output_queue; // NULL: the output is called directly
    std::atomic<int32_t> in_flight{0};   // frames queued to the output and not yet delivered
    int32_t flags = 0;                   // bit 0: Lanczos with the uniform factor
    mflow_scale_plan plan{};             // scaling flag, uniform factor and axis ratios
    int32_t width = 0, height = 0;       // output size
    // Made at the first scaled frame; used on the source's queue.
    c3_ref<pixel_buffer_pool> pool;
    c3_ref<pixel_transfer_session> transfer;

    mflow_vscale() { clazz = &mflow_vscale_class; }
};

// True: the platform's scaling is always there.
bool mflow_vscale_is_available();
// Uses the input and output sizes and the flags of the parameters;
// allocation failure is fatal.
c3_ref<mflow_vscale> mflow_vscale_create(const mflow_venc_h264_params* params);
// Replaces the output and the queue on which it is called. Set before begin.
void mflow_vscale_set_output(mflow_vscale* scaler, mflow_vpushable* output, dispatch_queue* queue);
