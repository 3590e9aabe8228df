// A video sink of the media-flow layer that feeds one input channel of a
// mixer context: every pixel buffer pushed into it is handed to the channel
// with vcontext_provide_cv_frame, on the pushing thread or on a queue of its
// own, and the end of the stream shows the black frame on the channel.
//
// With a queue, at most two hand-overs wait on it: a frame pushed while two
// wait is discarded with a (rate-limited) warning, the producer keeps its
// buffer. Frames are pushed from one producer thread at a time; the rotation
// and display size given by set_frame_info apply to the frames pushed after
// it. Raw frames are not taken: each one is dropped with a warning.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"
#include "mixer/context/vcontext.hpp"

#include <atomic>
#include <cstdint>

extern const c3_class vcontext_pushable_class;

struct vcontext_pushable : mflow_vpushable {
    // Display width and height of the next frames; (0, 0) until set, and then
    // the first frame's pixel size.
    float _size[2] = {0.0f, 0.0f};
    int32_t _rotation = 0;
    c3_ref<vcontext> _target;
    int32_t _channel = 0;
    c3_ref<dispatch_queue> _queue; // NULL: hand over on the pushing thread
    // Hand-overs queued on _queue and not yet run.
    std::atomic<int32_t> _in_flight{0};

    vcontext_pushable() { clazz = &vcontext_pushable_class; }
};

// A sink for channel 0 to 10 of ctx (retained), handing over on queue
// (retained) or, with NULL, on the pushing thread. Another channel or no
// context is "illegal argument" and gives NULL.
c3_ref<vcontext_pushable> vcontext_pushable_create(vcontext* ctx, int32_t channel, dispatch_queue* queue);
