/*
 * Passes video calls on to an output, shrinking frames on the way when the plan made at creation
 * asks for it. Begin, end and the time base are forwarded as they are, directly or through the
 * output queue. Frames go through the scaling step and then a delivery step that limits how many
 * are outstanding on that queue. Queued blocks hold references to the scaler and the output, so
 * both outlive the work still waiting.
 */
#include "media/mflow/mflow_vscale.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

const c3_class mflow_vscale_class = {"mflow_vscale", nullptr};

namespace {

mflow_vscale* _me(mflow_vpushable* p) {
    return static_cast<mflow_vscale*>(p);
}

// Forwards one call to the output: on its queue, holding the scaler, or here.
template <typename F> void _forward(mflow_vscale* me, F&& fn) {
    // The local reference pins the output chosen now, so replacing it later does not redirect
    // calls already queued.
    c3_ref<mflow_vpushable> output = me->output;
    if (!output) return;
    if (!me->output_queue) {
        fn(output.get());
        return;
    }
    auto keep = c3_ref<mflow_vscale>::retain(me);
    dispatch_async(me->output_queue.get(), [keep, output, fn = std::forward<F>(fn)]() { fn(output.get()); });
}

void _begin(mflow_vpushable* p) {
    _forward(_me(p), [](mflow_vpushable* o) {
        if (o->begin) o->begin(o);
    });
}

void _end(mflow_vpushable* p) {
    _forward(_me(p), [](mflow_vpushable* o) {
        if (o->end) o->end(o);
    });
}

void _set_time_base(mflow_vpushable* p, int32_t value) {
    _forward(_me(p), [value](mflow_vpushable* o) {
        if (o->set_time_base) o->set_time_base(o, value);
    });
}

void _set_frame_info(mflow_vpushable*, int, float, float) {}

void _push_raw_frame(mflow_vpushable*, int64_t, int, int, uint8_t*, uint8_t*, uint8_t*) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "%s", "mflow_vscale: unsupported use of raw frame buffers");
}

// Runs at the first frame that needs scaling, so a scaler that only passes frames through never
// creates a pool or a transfer session.
void _downscale_init(mflow_vscale* me) {
    pixel_buffer_pool_attributes attributes{PIXEL_FORMAT_420V, me->width, me->height, {}};
    int32_t st = pixel_buffer_pool_create(&attributes, &me->pool);
    if (st != 0) {
        tdu_log("mflow_vscale", TDU_LOG_ERROR, "pixel_buffer_pool_create: error %d", st);
        TDU_FATAL(TDU_ERR_SYSTEM, "pixel_buffer_pool_create: error %d", st);
    }
    // The plan has already cleared the uniform flag when the axis ratios disagree. If the flag was
    // requested, 1920x1080 to 1280x720 keeps it and gets Lanczos, while 1440x1080 to 1280x720
    // loses it and gets bilinear.
    int32_t filter = (me->flags & MFLOW_VENC_H264_FLAG_UNIFORM) ? PIXEL_TRANSFER_FILTER_LANCZOS
                                                                : PIXEL_TRANSFER_FILTER_BILINEAR;
    st = pixel_transfer_session_create(filter, &me->transfer);
    TDU_ASSERT(st == 0);
}

// Hands a frame on: queued when fewer than two wait on the output queue,
// dropped otherwise.
void _deliver(mflow_vscale* me, int64_t pts_us, pixel_buffer* frame) {
    c3_ref<mflow_vpushable> output = me->output;
    if (!output || !output->push_native_frame) return;
    if (!me->output_queue) {
        output->push_native_frame(output.get(), pts_us, frame);
        return;
    }
    // The count includes the frame being delivered, as it drops only after the output's push
    // returns. With one frame in delivery and one waiting, a third is discarded.
    if (me->in_flight.load() >= 2) {
        TDU_LOG_LIMITED("mflow_vscale", TDU_LOG_WARNING,
                        "mflow_vscale: WARNING: destination busy, output frame discarded");
        return;
    }
    // Counted before the dispatch, so the block's decrement cannot come ahead of it.
    me->in_flight.fetch_add(1);
    auto keep = c3_ref<mflow_vscale>::retain(me);
    // The block may run after this push has returned, so it needs its own reference to the
    // picture.
    auto image = c3_ref<pixel_buffer>::retain(frame);
    dispatch_async(me->output_queue.get(), [keep, output, image, pts_us]() {
        output->push_native_frame(output.get(), pts_us, image.get());
        keep->in_flight.fetch_sub(1);
    });
}

void _downscale(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame) {
    mflow_vscale* me = _me(p);
    // Without scaling the frame goes on at its own size, whatever output size was configured.
    if (!me->plan.scaling) {
        _deliver(me, pts_us, frame);
        return;
    }
    if (!me->pool) _downscale_init(me);
    c3_ref<pixel_buffer> scaled;
    int32_t st = pixel_buffer_pool_create_pixel_buffer(me->pool.get(), &scaled);
    TDU_ASSERT(st == 0);
    pixel_buffer_propagate_attachments(frame, scaled.get());
    // A failed transfer costs only this frame, whose scaled buffer is released on return; a
    // failure to create the pool is fatal instead.
    if (pixel_transfer_session_transfer_image(me->transfer.get(), frame, scaled.get()) != 0) {
        TDU_LOG_LIMITED("mflow_vscale", TDU_LOG_WARNING,
                        "mflow_vscale: WARNING: cannot scale frame of format %08x, frame discarded",
                        frame->format);
        return;
    }
    _deliver(me, pts_us, scaled.get());
}

} // namespace

bool mflow_vscale_is_available() {
    return true;
}

c3_ref<mflow_vscale> mflow_vscale_create(const mflow_venc_h264_params* params) {
    auto* me = new (std::nothrow) mflow_vscale();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot allocate an mflow_vscale object");
    auto ref = c3_ref<mflow_vscale>::adopt(me);
    me->begin = _begin;
    me->set_frame_info = _set_frame_info;
    me->set_time_base = _set_time_base;
    me->push_raw_frame = _push_raw_frame;
    me->push_native_frame = _downscale;
    me->end = _end;

    me->plan = mflow_scale_plan_make(params);
    // Taken from the plan and not from params, because the plan may have cleared or added flags.
    me->flags = me->plan.flags;
    me->width = params->width;
    me->height = params->height;
    return ref;
}

void mflow_vscale_set_output(mflow_vscale* scaler, mflow_vpushable* output, dispatch_queue* queue) {
    // Output and queue are replaced one after the other without a lock, so this must not run
    // alongside a push or a forwarded call. A null queue makes later calls run directly on the
    // caller's thread.
    scaler->output = c3_ref<mflow_vpushable>::retain(output);
    scaler->output_queue = c3_ref<dispatch_queue>::retain(queue);
}
