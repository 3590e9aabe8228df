// The H.264 decode FIFO: frames decoded in arrival (decode) order, pictures
// handed on in presentation order. A picture is offered to the throttle only
// when more frames are decoded than the stream may reorder, so that the one
// with the lowest presentation time among them is the next to show; the
// reorder depth comes from the stream's SPS and grows (up to 6) when the
// stream shows that it reorders more than it said.
//
// A decoded frame whose due time is not later than that of the last one
// offered is dropped unshown: pictures never go out of order.
#pragma once

#include "media/mflow/mflow_vdec_h264.hpp"
#include "peer/depac/mflow_vdec_fifo.hpp"

#include <cstdint>

extern const c3_class mflow_vdec_fifo_h264_class;

// Reorder depth the FIFO raises itself to at most.
inline constexpr int32_t MFLOW_VDEC_FIFO_H264_MAX_REORDER = 6;

struct mflow_vdec_fifo_h264 : mflow_vdec_fifo {
    c3_ref<mflow_vdec_h264> decoder;
    // Throttle queue.
    bool _running = false;
    bool _deliver_enabled = false;
    bool _last_decode_ok = false;                   // decode queue, read on the throttle queue after the hop
    mflow_vdec_fifo_unit* frame_ll_first = nullptr; // decode order
    mflow_vdec_fifo_unit* frame_ll_last = nullptr;
    mflow_vdec_fifo_unit* frame_ll_first_undecoded = nullptr;
    mflow_vdec_fifo_unit* curr_frame = nullptr; // the two decoded frames with the lowest pts
    mflow_vdec_fifo_unit* next_frame = nullptr;
    mflow_vdec_fifo_unit* decoding_frame = nullptr;
    int64_t _prev_pts = INT64_MIN;
    int64_t _max_due = INT64_MIN;
    int32_t _num_reorder_frames = 0;
    int32_t _num_decoded_frames = 0;
    int32_t _sps_num_reorder_frames = 0; // from the last avcC
    bool _reorder_limit_warned = false;
    int32_t _stream = 0; // streams ended so far: tells a decode of an ended stream
    // Decode queue.
    uint8_t* buf = nullptr;
    int32_t buf_size = 0;

    mflow_vdec_fifo_h264();
    ~mflow_vdec_fifo_h264() override;

    mflow_vdec* get_decoder() override { return decoder.get(); }
    void begin() override;
    void push_frame(mflow_vdec_fifo_unit* frame) override;
    void end() override;
};

c3_ref<mflow_vdec_fifo_h264> mflow_vdec_fifo_h264_create();
// Before begin: the stream's avcC goes to the decoder, and the reorder depth
// is read from its SPS (VUI bitstream restrictions).
void mflow_vdec_fifo_h264_set_avcC(mflow_vdec_fifo_h264* fifo, const uint8_t* avcC, int32_t size);
