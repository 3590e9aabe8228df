// The frame clock of the video mixer as its clients see it. The host of the
// mixer supplies the clock: it derives from `vclock`, fills the two slots
// when it creates it and calls every registered client on the clock's queue.
// Clients (the throttles, the mixer's frame producers) register and leave
// through the slots and never touch the client entries themselves.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"

#include <cstdint>

// Control event: the clock restarted; clients drop what they hold and start
// again at the next frame.
inline constexpr int32_t VCLOCK_EVENT_RESTART = 4;

// Called on the clock's queue: `control` on clock events, `provide_frame`
// once per output frame with its time stamp (microseconds of the monotonic
// clock) and the output frame period (microseconds).
using vclock_control_fn = void (*)(void* ctx, int32_t event);
using vclock_prepare_frame_fn = void (*)(void* ctx, int64_t ts, int32_t period);
using vclock_commit_frame_fn = void (*)(void* ctx, int64_t ts, int32_t period);
using vclock_provide_frame_fn = void (*)(void* ctx, int64_t ts, int32_t period);

// One registered client, kept by the host.
struct _vclock_client {
    int32_t level = 0;
    const void* key = nullptr;
    void* ctx = nullptr;
    bool to_be_removed = false; // left while the clock was calling its clients
    vclock_control_fn control = nullptr;
    vclock_prepare_frame_fn prepare_frame = nullptr;
    vclock_commit_frame_fn commit_frame = nullptr;
    vclock_provide_frame_fn provide_frame = nullptr;
};

struct vclock : c3_obj {
    // Registers a client identified by key; any callback may be NULL. The
    // result belongs to the host and callers do not use it.
    int32_t (*_add_client)(vclock* clock, const void* key, void* ctx, vclock_control_fn control,
                           vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
                           vclock_provide_frame_fn provide_frame) = nullptr;
    // Unregisters the client registered with key: once it returns, the clock
    // makes no further call with that client's ctx.
    void (*_remove_client)(vclock* clock, const void* key) = nullptr;
    // The queue on which the clock calls its clients and on which they must
    // call the clock and feed their sources; NULL when the clock calls them
    // on whatever thread drives it (a test's manual clock).
    c3_ref<dispatch_queue> queue;
};

// Clients check at their entry points that they run on the clock's queue.
inline void vclock_assert_queue(const vclock* clock,
                                dispatch_call_site where = dispatch_call_site::current()) {
    if (clock != nullptr && clock->queue) dispatch_assert_queue(clock->queue.get(), where);
}

// The calls through the slots; an empty slot (or no clock) does nothing.
inline int32_t vclock_add_client(vclock* clock, const void* key, void* ctx, vclock_control_fn control,
                                 vclock_prepare_frame_fn prepare_frame, vclock_commit_frame_fn commit_frame,
                                 vclock_provide_frame_fn provide_frame) {
    if (clock == nullptr || clock->_add_client == nullptr) return 0;
    return clock->_add_client(clock, key, ctx, control, prepare_frame, commit_frame, provide_frame);
}

inline void vclock_remove_client(vclock* clock, const void* key) {
    if (clock != nullptr && clock->_remove_client != nullptr) clock->_remove_client(clock, key);
}
