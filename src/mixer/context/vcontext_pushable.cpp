/*
 * Fills the function table of a media-flow video sink with plain functions, each of which gets
 * from the base pointer back to the sink through a checked cast. The frame geometry is plain
 * state, written by `_set_frame_info` and read when a frame is pushed. A frame goes to the context
 * directly or, with a queue, in a block that keeps the sink and the buffer alive until it has run.
 * The end of the stream takes the same route, so on a serial queue it follows the frames already
 * waiting.
 */
#include "mixer/context/vcontext_pushable.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "platform/pixel_buffer.hpp"

#include <new>

const c3_class vcontext_pushable_class{"vcontext_pushable", &mflow_vpushable_class};

namespace {

constexpr const char* k_mod = "vcontext_pushable";
constexpr int32_t k_max_in_flight = 2;

vcontext_pushable* _self(mflow_vpushable* p) {
    TDU_ASSERT(c3_is_class(p, &vcontext_pushable_class));
    return static_cast<vcontext_pushable*>(p);
}

void _set_frame_info(mflow_vpushable* p, int rotation, float width, float height) {
    vcontext_pushable* me = _self(p);
    me->_size[0] = width;
    me->_size[1] = height;
    me->_rotation = rotation;
}

// The pushers below the mixer hand raw frames only to sinks that take
// them; one that reaches this sink loses the frame, the stream goes on.
void _push_raw_frame(mflow_vpushable* /*p*/, int64_t /*pts_us*/, int /*layout*/, int /*stride*/,
                     uint8_t* /*plane0*/, uint8_t* /*plane1*/, uint8_t* /*plane2*/) {
    TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING,
                    "vcontext_pushable: WARNING: unsupported use of raw frame buffers, frame dropped");
}

void _push_native_frame(mflow_vpushable* p, int64_t /*pts_us*/, pixel_buffer* frame) {
    vcontext_pushable* me = _self(p);
    if (frame == nullptr) return;
    // One side at 0 replaces both: (640, 0) with a 1280x720 buffer becomes (1280, 720). The size
    // then stays for later frames, even of another pixel size, until `_set_frame_info` changes it.
    if (me->_size[0] == 0.0f || me->_size[1] == 0.0f) {
        me->_size[0] = static_cast<float>(pixel_buffer_get_width(frame));
        me->_size[1] = static_cast<float>(pixel_buffer_get_height(frame));
    }
    if (!me->_queue) {
        vcontext_provide_cv_frame(me->_target.get(), me->_channel, me->_rotation, frame, me->_size[0],
                                  me->_size[1]);
        return;
    }
    // Test and add are separate steps, yet one producer cannot pass the limit: the count is raised
    // only here, and a block that runs in between can only lower it.
    if (me->_in_flight.load() >= k_max_in_flight) {
        TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING,
                        "vcontext_pushable: WARNING: destination busy, output frame discarded");
        return;
    }
    me->_in_flight.fetch_add(1);
    // The geometry the frame was pushed under goes with it: a later
    // set_frame_info is for later frames.
    const int32_t rotation = me->_rotation;
    const float w = me->_size[0], h = me->_size[1];
    dispatch_async(me->_queue.get(), [self = c3_ref<vcontext_pushable>::retain(me),
                                      buf = c3_ref<pixel_buffer>::retain(frame), rotation, w, h]() mutable {
        vcontext_provide_cv_frame(self->_target.get(), self->_channel, rotation, buf.get(), w, h);
        buf.reset();
        // Lowered last, after the buffer is let go, so a hand-over that is still running counts
        // towards the two.
        self->_in_flight.fetch_sub(1);
    });
}

void _end(mflow_vpushable* p) {
    vcontext_pushable* me = _self(p);
    if (!me->_queue) {
        vcontext_provide_black_frame(me->_target.get(), me->_channel);
        return;
    }
    // Not counted in `_in_flight`, so the black frame is queued even when two frames are waiting.
    dispatch_async(me->_queue.get(), [self = c3_ref<vcontext_pushable>::retain(me)] {
        vcontext_provide_black_frame(self->_target.get(), self->_channel);
    });
}

} // namespace

c3_ref<vcontext_pushable> vcontext_pushable_create(vcontext* ctx, int32_t channel, dispatch_queue* queue) {
    if (ctx == nullptr || channel < 0 || channel >= VCONTEXT_DUMMY_INPUT) {
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext_pushable: no context or bad channel %d", channel);
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "vcontext_pushable: no context or bad channel %d", channel);
        return nullptr;
    }
    auto* me = new (std::nothrow) vcontext_pushable();
    if (me == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate an vcontext_pushable object");
    // Nothing to do for these calls, but the entries are filled so that they can be called.
    me->begin = [](mflow_vpushable*) {};
    me->set_frame_info = _set_frame_info;
    me->set_time_base = [](mflow_vpushable*, int32_t) {};
    me->push_raw_frame = _push_raw_frame;
    me->push_native_frame = _push_native_frame;
    me->end = _end;
    me->_target = c3_ref<vcontext>::retain(ctx);
    me->_channel = channel;
    me->_queue = c3_ref<dispatch_queue>::retain(queue);
    return c3_ref<vcontext_pushable>::adopt(me);
}
