// Decode FIFOs: received video frames in, decoded pictures out at the pace a
// throttle sets.
//
// A frame is a chain of units, one per NAL unit (H.264) or partition (VP8),
// each holding the received-packet pool entries of its bytes in order; the
// depacketiser builds it with push_frame_begin / push_unit / push_frame_end
// and hands it over with the pool entries. The FIFO decodes one frame at a
// time on its own serial decode queue and lets the throttle decide when each
// decoded picture goes to the mixer context.
//
// Three queues per FIFO:
//   - the throttle queue (given by the owner, or one of the FIFO's own when
//     the owner names none): every list, counter and the throttle's source
//     record; the throttle calls the source there;
//   - the decode queue ("h264 dec" / "vp8 dec"): the decoder and the freeing
//     of frames;
//   - the delivery queue (given by the owner): where pictures reach the
//     context, waited on synchronously from the decode queue so that the
//     decoder's picture store is never used by two threads at once.
// A decode queue waits on the other two and nothing waits on it: it stands
// leftmost in the dispatch wait order.
//
// The frame-assembly operations run on the depacketiser's queue ("rx_queue");
// begin, end and run_after may be called from any queue and move their work
// to the FIFO's queues. The FIFO is retained from begin until its end has
// completed, and across run_after.
#pragma once

#include "foundation/c3_dq.hpp"
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_throttle.hpp"
#include "media/mflow/mflow_vcontext.hpp"
#include "peer/transport/com.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

extern const c3_class mflow_vdec_fifo_class;

struct mflow_vdec_fifo;

// One unit of a frame; the first unit also describes the frame. Allocated as
// one block with room for its packet pointers.
struct mflow_vdec_fifo_unit {
    mflow_vdec_fifo* owner;
    mflow_vdec_fifo_unit* next_unit;  // next unit of the same frame
    mflow_vdec_fifo_unit* next_frame; // next frame in a FIFO list (first units only)
    int32_t packet_count;
    int32_t unit_size;  // payload bytes of all its packets
    int32_t partition;  // VP8 partition index; 0 for H.264
    bool discontinuity; // data was lost just before this unit (H.264)
    bool complete;      // the marker bit of the unit's last packet
    // First unit only.
    int32_t frame_number;
    int32_t frame_size;
    bool frame_discontinuity; // a frame was lost or cut before this one
    int64_t pts;              // µs, as the depacketiser gives it
    int64_t due;              // µs of the monotonic clock, for the throttle
    com_pkt** packets;        // packet_count entries, in the same block
};

// The throttle's view of a FIFO: the record it polls, and the way back.
struct mflow_vdec_fifo_source : mflow_throttle_source {
    mflow_vdec_fifo* fifo = nullptr;
};

struct mflow_vdec_fifo : c3_obj {
    bool output_present = false;
    bool throttle_attached = false;
    bool _output_changed = false; // the delivery step hands context and channel to the decoder once
    c3_ref<vcontext> context;     // mixer context
    int32_t channel = 0;
    c3_ref<dispatch_queue> delivery_queue;
    mflow_vdec_fifo_source source;
    c3_ref<mflow_throttle> throttle;
    c3_ref<dispatch_queue> throttle_queue;
    c3_ref<c3_dq_queue> decode_queue;

    // The frame being assembled (depacketiser's queue).
    mflow_vdec_fifo_unit* frame_unit_ll_first = nullptr;
    mflow_vdec_fifo_unit* frame_unit_ll_tail = nullptr;
    bool first = false; // begun, no unit yet
    bool loss = false;  // the next frame follows a loss
    int32_t frame_number = 0;
    int32_t total = 0;
    int64_t pts = 0;
    int64_t due = 0;

    mflow_vdec_fifo();
    ~mflow_vdec_fifo() override;

    virtual mflow_vdec* get_decoder() = 0;
    // Stream operations; see the subclasses.
    virtual void begin() = 0;
    // Throttle queue: takes the frame (its first unit) and its packets.
    virtual void push_frame(mflow_vdec_fifo_unit* frame) = 0;
    virtual void end() = 0;
    // Calls fn(ctx) on the decode queue after everything queued before it on
    // the throttle and the decode queue.
    virtual void run_after(void (*fn)(void*), void* ctx);
};

// The process-wide count of VP8 FIFOs whose deliveries run behind.
extern std::atomic<int32_t> mflow_vdec_vp8_behind_count;
// Process-wide: decoded pictures the FIFOs dropped unshown (the H.264 FIFO
// those whose due time is not later than the last one offered; both those
// the throttle discards). Each is also logged at debug level.
extern std::atomic<int32_t> mflow_vdec_fifo_discarded_count;

// Once only: binds the output, the throttle and the throttle queue (NULL: the
// FIFO makes a serial queue of its own, for a throttle that has no queue, the
// pass-through one). Retains all of them.
void mflow_vdec_fifo_set_output_to_vmixer(mflow_vdec_fifo* fifo, vcontext* context, int32_t channel,
                                          dispatch_queue* delivery_queue, mflow_throttle* throttle,
                                          dispatch_queue* throttle_queue);

// ---- frame assembly (depacketiser's queue) ----------------------------------
void mflow_vdec_fifo_push_frame_begin(mflow_vdec_fifo* fifo, bool loss, int32_t frame_number, int64_t pts,
                                      int64_t due);
// The unit takes over the count packets; its complete flag is the marker bit
// of its last packet.
void mflow_vdec_fifo_push_unit(mflow_vdec_fifo* fifo, com_pkt* const* packets, int32_t count,
                               int32_t unit_size, int32_t partition, bool discontinuity);
void mflow_vdec_fifo_push_frame_end(mflow_vdec_fifo* fifo);
// Drops the frame being assembled, if any: its packets go back to the pool,
// and the next frame is marked as following a loss. For a depacketiser that
// gives up a frame after it has pushed some of its units.
void mflow_vdec_fifo_push_frame_abandon(mflow_vdec_fifo* fifo);

// Throttle queue: attach / detach the source record (requires an output).
void _mflow_vdec_fifo_enable(mflow_vdec_fifo* fifo);
void _mflow_vdec_fifo_disable(mflow_vdec_fifo* fifo);

// Every packet of every unit back to the pool; then the units after the
// first are freed (release_packets) or all of them (free_frame).
void mflow_vdec_fifo_release_packets(mflow_vdec_fifo_unit* frame);
void mflow_vdec_fifo_free_frame(mflow_vdec_fifo_unit* frame);
// The formatted message, then one line per unit (debugging aid).
void mflow_vdec_fifo_dump(const mflow_vdec_fifo_unit* frame, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- helpers of the subclasses ------------------------------------------------
// The decode queue of a FIFO: a c3_dq_queue over a serial dispatch queue of
// that name, placed in the wait order.
c3_ref<c3_dq_queue> _mflow_vdec_fifo_decode_queue(const char* name);
// Hands each unit's bytes to fn: a one-packet unit in place, a longer one
// copied into the growing work buffer (*buf, *buf_size). Fatal when the
// buffer cannot grow (message names the FIFO).
void _mflow_vdec_fifo_each_unit(mflow_vdec_fifo_unit* frame, uint8_t** buf, int32_t* buf_size,
                                const char* fifo_name, void* ctx,
                                void (*fn)(void* ctx, const mflow_vdec_fifo_unit* unit,
                                           const uint8_t* bytes));
// Runs fn on the throttle queue / the decode queue later; fn captures what
// it keeps alive.
void _mflow_vdec_fifo_on_throttle_queue(mflow_vdec_fifo* fifo, std::function<void()> fn);
void _mflow_vdec_fifo_on_decode_queue(mflow_vdec_fifo* fifo, std::function<void()> fn);
// Decode queue: runs fn on the delivery queue and waits for it; the first
// delivery after the output was bound calls set_output first.
void _mflow_vdec_fifo_deliver_sync(mflow_vdec_fifo* fifo, const std::function<void()>& set_output,
                                   const std::function<void()>& fn);
