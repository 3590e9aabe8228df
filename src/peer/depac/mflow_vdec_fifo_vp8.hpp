// The VP8 decode FIFO: one frame decoded ahead of the throttle. States: 0
// idle, 1 decoding, 2 decoded and waiting for the throttle; frames that come
// meanwhile wait in the pending list. A delivery more than 25 ms late with at
// least two frames pending marks the FIFO as behind, counted process-wide in
// mflow_vdec_vp8_behind_count for the rate controller.
#pragma once

#include "media/mflow/mflow_vdec_vp8.hpp"
#include "peer/depac/mflow_vdec_fifo.hpp"

#include <cstdint>

extern const c3_class mflow_vdec_fifo_vp8_class;

// A delivery later than this (µs) with two frames pending runs behind.
inline constexpr int32_t MFLOW_VDEC_FIFO_VP8_BEHIND_US = 25000;

struct mflow_vdec_fifo_vp8 : mflow_vdec_fifo {
    c3_ref<mflow_vdec_vp8> decoder;
    // Throttle queue.
    mflow_vdec_fifo_unit* pending_first = nullptr;
    mflow_vdec_fifo_unit* pending_last = nullptr;
    int32_t pending_count = 0;
    int32_t dec_state = 0; // 0 idle, 1 decoding, 2 decoded and waiting for the throttle
    bool _behind = false;
    bool _deliver_enabled = false;
    int32_t _stream = 0; // streams ended so far: tells a decode of an ended stream
    // Decode queue.
    uint8_t* buf = nullptr;
    int32_t buf_size = 0;

    mflow_vdec_fifo_vp8();
    ~mflow_vdec_fifo_vp8() override;

    mflow_vdec* get_decoder() override { return decoder.get(); }
    void begin() override;
    void push_frame(mflow_vdec_fifo_unit* frame) override;
    void end() override;
};

c3_ref<mflow_vdec_fifo_vp8> mflow_vdec_fifo_vp8_create();
