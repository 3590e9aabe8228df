// H.264 decompression sessions: access units in, pictures out. The same
// session decodes HEVC streams described by their configuration record.
//
// A session is made for one stream from a format description holding its
// sequence and picture parameter sets (or, for HEVC, its configuration
// record); the samples handed to it are access
// units of NAL units, each preceded by a big-endian length of the size the
// description names. Decoding is synchronous: every picture that the decoder
// releases during a decode call reaches the output callback within that
// call, on the calling thread, with the presentation time and duration of
// the sample it came from. The decoder releases pictures in presentation
// order behind the stream's reorder depth, so a decode may release no picture
// (which is still a success) or, with finish_delayed_frames at the end of a
// stream, several.
//
// Pictures are 8-bit 4:2:0 'y420' pixel buffers that wrap the decoder's own
// frame (no copy); the frame stays the buffer's until its last release.
// Full-range pictures carry PIXEL_BUFFER_ATTACHMENT_YCBCR_FULL_RANGE. A
// picture of another layout (4:2:2, 4:4:4, more than 8 bits: the stream's
// parameter sets decide) is not converted: it reaches the callback as the
// status H264_DECOMPRESSION_ERR_UNSUPPORTED_PICTURE without a buffer.
//
// Statuses are 0 or negative: the decoder's own codes, or the codes of the
// error ring for wrong use; h264_decompression_status_text names both.
// A session is used by one thread at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/format_description.hpp"
#include "platform/media_time.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>
#include <string>

// The decoder gave a picture that is not 8-bit 4:2:0.
inline constexpr int32_t H264_DECOMPRESSION_ERR_UNSUPPORTED_PICTURE = TDU_ERR_NOT_SUPPORTED;

// Called within a decode (or finish) call. image is NULL when status is
// negative; it is borrowed for the call (retain it to keep it).
using h264_decompression_output_callback = void (*)(void* output_refcon, void* source_frame_refcon,
                                                    int32_t status, pixel_buffer* image, media_time pts,
                                                    media_time duration);

extern const c3_class h264_decompression_session_class;

struct h264_decompression_session : c3_obj {
    h264_decompression_output_callback output_callback = nullptr;
    void* output_refcon = nullptr;

    h264_decompression_session() { clazz = &h264_decompression_session_class; }
    ~h264_decompression_session() override;

    struct _impl;
    _impl* impl = nullptr;
};

// A session for the stream that format describes (an 'avc1' description made
// from parameter sets or an 'hvc1' one made from a configuration record). 0 and *out; "illegal argument" for
// another description or no callback; the decoder's status when it refuses the parameter sets.
int32_t h264_decompression_session_create(format_description* format,
                                          h264_decompression_output_callback callback, void* output_refcon,
                                          c3_ref<h264_decompression_session>* out);
// Decodes one access unit (a sample with a data buffer); its presentation
// time and duration go with the picture made from it. 0 when the decoder took
// it (whether or not a picture came out), else the decoder's status ("illegal
// argument" for a sample without data or with a time that is not numeric).
int32_t h264_decompression_session_decode_frame(h264_decompression_session* s, sample_buffer* sample,
                                                void* source_frame_refcon);
// Ends the stream: every picture still held for reordering reaches the
// callback; the session then takes a new stream (starting at a key frame).
int32_t h264_decompression_session_finish_delayed_frames(h264_decompression_session* s);
// Drops what the decoder holds without output; later calls are "illegal
// state". Releasing the session invalidates it.
void h264_decompression_session_invalidate(h264_decompression_session* s);

// The text of a status: the decoder's own words for its codes, the error
// ring's for the others.
std::string h264_decompression_status_text(int32_t status);
