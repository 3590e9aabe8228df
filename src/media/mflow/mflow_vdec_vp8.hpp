// The VP8 decoder behind the VP8 decode FIFO: libvpx in input-fragment mode.
// The FIFO hands it the partitions of a frame; it checks that the frame is
// complete, feeds one decode call per partition (an empty fragment for a
// missing one) and ends the frame with a decode call without data; then it
// hands each decoded picture as three planes to the mixer context. Decoding
// starts at the first key frame of a stream; the libvpx context is made from
// that key frame and lives until the decoder is destroyed.
//
// libvpx refuses an empty fragment (a zero-length fragment with a data
// pointer is an invalid parameter to it), and this build of it has no error
// concealment: a frame that lacks a DCT partition decodes from what it has,
// and its damage lasts until the next key frame.
//
// Partition indexes and bytes come from the network: an index outside 0..8
// is ignored with one line. No lock: add_partition and frame_decode run on
// the FIFO's decode queue; set_output and deliver on the delivery queue
// while the decode queue waits.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_vcontext.hpp"

#include <cstdint>

inline constexpr int32_t MFLOW_VDEC_VP8_MAX_PARTITIONS = 9;

struct mflow_vdec_vp8 : mflow_vdec {
    bool _initialized = false; // the libvpx context exists
    struct _codec;
    _codec* codec = nullptr;
    c3_ref<vcontext> context; // mixer context, or NULL
    int32_t channel = 0;
    vcontext_frame_info frame_info{}; // last geometry sent to the mixer
    int32_t _part_cnt = 0;            // decode calls made for the current frame
    int32_t frame_number = 0;         // for messages
    bool _frame_has_key = false;
    bool _key_seen = false;
    bool _size_reported = false;
    struct {
        int32_t part_id = 0;
        int32_t length = 0;
        const uint8_t* bytes = nullptr;
        bool complete = false;
    } partitions[MFLOW_VDEC_VP8_MAX_PARTITIONS];
    int32_t par_idx = 0; // stored partitions

    mflow_vdec_vp8() { pixel_aspect_ratio = 1.0f; }
    ~mflow_vdec_vp8() override;
};

c3_ref<mflow_vdec_vp8> mflow_vdec_vp8_create();
// Replaces the retained context and the channel; the next picture sends its
// geometry.
void mflow_vdec_vp8_set_output(mflow_vdec_vp8* d, vcontext* context, int32_t channel);
// Per-stream reset: wait for a key frame, report the size again.
void mflow_vdec_vp8_clear(mflow_vdec_vp8* d);
// Stores one partition of the current frame (the bytes stay valid until the
// frame is decoded).
void mflow_vdec_vp8_add_partition(mflow_vdec_vp8* d, int32_t part_id, const uint8_t* bytes, int32_t length,
                                  bool complete);
// Decodes the stored partitions when the frame is complete, else drops it.
void mflow_vdec_vp8_frame_decode(mflow_vdec_vp8* d);
// Hands every picture libvpx has ready to the context.
void mflow_vdec_vp8_deliver(mflow_vdec_vp8* d);
// Feeds bytes as partition 0 of the current frame (ignored before the
// stream's first key frame); frame_decode then ends the frame.
void mflow_vdec_vp8_push_data(mflow_vdec_vp8* d, const uint8_t* bytes, int32_t length);
