// The VP8 depacketiser (RFC 7741): each datagram's payload descriptor is
// read and stepped over in place; datagrams are collected into partitions by
// the descriptor's start bit and partition index, and each partition becomes
// one unit of a frame of the decode FIFO. A lost datagram drops its
// partition; a frame whose partition 0 (tag, first partition and the DCT
// partitions' size table) is incomplete is dropped whole.
//
// Presentation times: the RTP timestamp in microseconds (this system's VP8
// senders), unwrapped to 64 bits.
#pragma once

#include "peer/depac/depac.hpp"
#include "peer/depac/mflow_vdec_fifo.hpp"

#include <cstdint>

extern const c3_class depac_vp8_class;

struct depac_vp8 : _depac {
    int32_t scan = 0;    // next slot to look at
    int32_t par_id = -1; // partition being collected, -1 none
    int32_t par_start = 0;
    int32_t par_size = 0;
    c3_ref<mflow_vdec_fifo> fifo;
    bool first_pkt_pending = true;
    bool frame_begin_pending = true;
    bool recv_present = false;
    uint32_t recv_time = 0;
    uint32_t rtp_ts = 0; // host order
    int64_t unwrapped_ts = 0;
    bool frame_open = false;
    bool last_par_marker = false;

    depac_vp8() { clazz = &depac_vp8_class; }

    void on_sync() override;
    void deliver(com_pkt** slots, int32_t count, bool complete) override;
    void start() override;
    void end() override;
    void finish(void* ctx, void (*completion)(void*)) override;
};

c3_ref<depac_vp8> depac_vp8_create(mflow_vdec_fifo* fifo);

// The length of the VP8 payload descriptor at the start of payload (RFC
// 7741: the X byte's I, L, T and K bits add their fields), or -1 when the
// payload is too short for it; *start and *partition receive the S bit and
// the 3-bit partition index.
int32_t depac_vp8_descriptor_length(const uint8_t* payload, int32_t length, bool* start, int32_t* partition);
