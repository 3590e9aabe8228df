// The H.264 depacketiser (RFC 6184, packetization mode 1 without the
// aggregation packets): single NAL unit packets and FU-A fragments. The NAL
// unit header of an FU-A is rebuilt in place in the byte before the first
// fragment's data, so no byte is copied; each NAL unit becomes one unit of a
// frame of the decode FIFO. A NAL unit cut by a loss is handed on with its
// forbidden bit set, so the decoder knows it is damaged.
//
// Presentation times: the presentation-time word of the header extension (µs),
// unwrapped to 64 bits.
#pragma once

#include "peer/depac/depac.hpp"
#include "peer/depac/mflow_vdec_fifo.hpp"

#include <cstdint>

extern const c3_class depac_h264_class;

inline constexpr uint8_t DEPAC_H264_FU_A = 28;

// The system's own name for a consumed or discarded slot.
#define PKT_DISCARDED com_pkt_none

struct depac_h264 : _depac {
    int32_t scan = 0;
    int32_t nal_start = -1; // slot of the open NAL unit's first packet, -1 none
    int32_t nal_size = 0;
    bool frame_begin_pending = true;
    bool loss = false; // data was lost since the last NAL unit pushed
    bool first_pkt_pending = true;
    c3_ref<mflow_vdec_fifo> fifo;
    uint32_t recv_time = 0;
    uint32_t frame_pts_word = 0; // taken over from the base at the frame's first packet
    int64_t unwrapped_pts = 0;
    bool recv_present = false;
    bool frame_pts_present = false;
    bool frame_open = false;
    bool last_nal_marker = false;

    depac_h264() { clazz = &depac_h264_class; }

    void on_sync() override;
    void deliver(com_pkt** slots, int32_t count, bool complete) override;
    void start() override;
    void end() override;
    void finish(void* ctx, void (*completion)(void*)) override;
};

c3_ref<depac_h264> depac_h264_create(mflow_vdec_fifo* fifo);
