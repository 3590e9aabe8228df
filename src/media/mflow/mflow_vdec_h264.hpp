// The H.264 decoder behind the H.264 decode FIFO: it turns the stream's avcC
// into a format description, collects the NAL units of one access unit into a
// block buffer (the NAL bytes referenced, not copied, behind 4-byte lengths),
// decodes it synchronously through a decompression session, keeps the
// pictures in a ring of 32 keyed by presentation time and hands the one the
// FIFO selects to the mixer context on the main queue. Lost data makes it
// wait for a frame made of IDR slices only.
//
// The session releases pictures in presentation order behind the stream's
// reorder depth, so a decode may store no picture (still a success) and the
// ring absorbs the order; the last pictures of a stream come out with
// mflow_vdec_h264_finish_delayed_frames.
//
// Everything a peer sends is untrusted: an avcC that gives no format or no
// session, and failures on the stream's data, make that stream's frames fail
// with one log line; they never stop the process.
//
// Queues: set_avcC before the stream; reset, push, the discontinuities,
// decode, take, drop and flush on the FIFO's decode queue; frame_deliver on
// the main queue, reached synchronously from the decode queue, so the ring is
// never used by two threads at once.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_vcontext.hpp"
#include "platform/block_buffer.hpp"
#include "platform/format_description.hpp"
#include "platform/h264_decompression_session.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>

inline constexpr int32_t MFLOW_VDEC_H264_RING_SIZE = 32;

struct mflow_vdec_h264 : mflow_vdec {
    c3_ref<vcontext> context; // mixer context, or NULL
    int32_t channel = 0;
    bool _new_session = false; // recreate the session before the next decode
    bool _report_size = false; // the next picture reports its size
    bool _decode_ok = false;   // result of the last decode
    bool _wait_key_frame = false;
    bool _frame_ok = true;              // nothing of the current frame was lost
    bool _only_idr = true;              // no non-IDR slice in the current frame so far
    bool _stream_failed_logged = false; // the line for a stream that cannot be decoded was printed
    bool _format_logged = false;        // the line for pictures that are not 8-bit 4:2:0 was printed
    c3_ref<format_description> format;  // from the last avcC, or NULL
    c3_ref<block_buffer> block;         // the access unit being collected
    c3_ref<h264_decompression_session> session;
    struct {
        c3_ref<sample_buffer> cm_sample;
        int64_t pts = 0;
    } img_fifo[MFLOW_VDEC_H264_RING_SIZE];
    int64_t ring_in = 0;  // pictures ever stored
    int64_t ring_out = 0; // first index not yet taken

    mflow_vdec_h264() { pixel_aspect_ratio = 1.0f; }
    ~mflow_vdec_h264() override;
};

c3_ref<mflow_vdec_h264> mflow_vdec_h264_create();
// Replaces the retained context and the channel.
void mflow_vdec_h264_set_output(mflow_vdec_h264* d, vcontext* context, int32_t channel);
// Builds the format description from the stream's avcC; it takes effect at
// the next reset. A record that cannot be read, or that lacks an SPS or a
// PPS, leaves no format (one line): the stream's frames then fail.
void mflow_vdec_h264_set_avcC(mflow_vdec_h264* d, const uint8_t* avcC, int32_t size);
// Per-stream reset: a new session, the size reported again, wait for an
// IDR-only frame.
void mflow_vdec_h264_reset(mflow_vdec_h264* d);
void mflow_vdec_h264_nalu_discontinuity(mflow_vdec_h264* d);
void mflow_vdec_h264_frame_discontinuity(mflow_vdec_h264* d);
// Adds one NAL unit (without start code or length) to the access unit; the
// bytes must stay valid until the decode. A unit whose forbidden bit is set
// (the receiver cut it) spoils the frame instead.
void mflow_vdec_h264_push_nalu(mflow_vdec_h264* d, const uint8_t* bytes, int32_t length);
// Decodes the collected access unit with the frame's time stamp
// (microseconds). True when the decoder took it.
bool mflow_vdec_h264_decode(mflow_vdec_h264* d, int64_t pts);
// Ends the stream's decoding: the pictures the session still holds for
// reordering go into the ring.
void mflow_vdec_h264_finish_delayed_frames(mflow_vdec_h264* d);
// Removes the picture with that pts from the ring (the caller owns it), or
// NULL; with drop_older every other picture with pts <= the given one goes.
c3_ref<sample_buffer> mflow_vdec_h264_take(mflow_vdec_h264* d, int64_t pts, bool drop_older);
// Main queue: takes the picture (dropping older ones) and hands it to the
// context.
void mflow_vdec_h264_frame_deliver(mflow_vdec_h264* d, int64_t pts, bool drop_older);
// Takes the picture and releases it.
void mflow_vdec_h264_drop(mflow_vdec_h264* d, int64_t pts, bool drop_older);
// Releases every picture in the ring and the session.
void mflow_vdec_h264_flush(mflow_vdec_h264* d);
