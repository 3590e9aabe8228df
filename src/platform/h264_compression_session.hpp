// H.264 compression sessions: pictures in, encoded samples out.
//
// A session encodes pictures at its own size. Pictures of another size or of
// a format other than video-range NV12 or I420 are converted and stretched to
// the session's size first. Encoding is asynchronous: encode_frame queues the
// picture (retaining it) and returns; the session's own thread encodes it and
// calls the output callback once per frame, in decode order, with a sample
// buffer of one access unit: NAL units each preceded by a 4-byte big-endian
// length, presentation and decode times in microseconds (time scale
// 1,000,000), and a format description holding the sequence and picture
// parameter sets (which the samples do not repeat). A frame that could not be
// encoded after it was accepted comes out as a failure status with
// H264_ENCODE_INFO_FRAME_DROPPED and no sample. A frame that encode_frame
// refuses (negative result) never reaches the callback.
//
// Properties are set before the first frame of a run; complete_frames ends a
// run: it waits until every queued frame has come out, and the next frame
// starts a new run with a key frame and the current properties.
//
// Defaults: CABAC, not real time, Main profile with automatic level, quality-
// driven rate (no average bit rate), temporal compression with a key frame at
// least every H264_DEFAULT_MAX_KEY_FRAME_INTERVAL frames, no frame reordering,
// H264_DEFAULT_EXPECTED_FRAME_RATE frames per second. In real time and
// without reordering a frame comes out of the encoder before the next one
// goes in.
// Key frames come exactly at the interval (no early key frames on scene
// changes), so that recorded groups of pictures have a known length. Sizes
// must be even for 4:2:0: an odd size is rounded down to even, with a
// warning line.
//
// The session's functions may be called from any thread, one call at a time.
// The callback must not call the session's complete_frames.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/media_time.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>

// The frame was encoded on another thread.
inline constexpr uint32_t H264_ENCODE_INFO_ASYNCHRONOUS = 1u << 0;
// The frame was accepted but produced no sample.
inline constexpr uint32_t H264_ENCODE_INFO_FRAME_DROPPED = 1u << 1;

// Two seconds at the capture rate of 30 frames per second: short groups of
// pictures keep recording segments short and let a receiver start quickly.
inline constexpr int32_t H264_DEFAULT_MAX_KEY_FRAME_INTERVAL = 60;
// Jobs (frames and flushes) that may wait for the encoder's thread before
// encode_frame holds its caller back.
inline constexpr size_t H264_MAX_WAITING_JOBS = 2;

enum h264_session_property : int32_t {
    // H264_ENTROPY_MODE_CAVLC or H264_ENTROPY_MODE_CABAC.
    H264_PROPERTY_ENTROPY_MODE,
    // 0 or 1: favour encoding speed and the least delay.
    H264_PROPERTY_REAL_TIME,
    // H264_PROFILE_*_AUTO_LEVEL.
    H264_PROPERTY_PROFILE_LEVEL,
    // Bits per second, at least 1000.
    H264_PROPERTY_AVERAGE_BIT_RATE,
    // 0: key frames only; 1: temporal compression.
    H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION,
    // Frames, at least 1.
    H264_PROPERTY_MAX_KEY_FRAME_INTERVAL,
    // Seconds, 0 (none) or more; a key frame is forced once this much
    // presentation time has passed since the last one.
    H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION,
    // 0 or 1: B-frames.
    H264_PROPERTY_ALLOW_FRAME_REORDERING,
    // Frames, 1 to 16: with reordering, how many frames the encoder may hold
    // back before it must output one.
    H264_PROPERTY_MAX_FRAME_DELAY_COUNT,
    // Frames per second, above 0 and at most 1000: the rate at which pictures
    // will come. In real time the average bit rate is spread over this many
    // frames a second (the encoder does not wait for the next picture to
    // learn how long the current one lasts); otherwise the presentation
    // times give the rate. The one property that may change while a run is
    // open: it applies from the next frame queued.
    H264_PROPERTY_EXPECTED_FRAME_RATE,
};

inline constexpr double H264_DEFAULT_EXPECTED_FRAME_RATE = 30;

inline constexpr int32_t H264_ENTROPY_MODE_CAVLC = 0;
inline constexpr int32_t H264_ENTROPY_MODE_CABAC = 1;
inline constexpr int32_t H264_PROFILE_BASELINE_AUTO_LEVEL = 66;
inline constexpr int32_t H264_PROFILE_MAIN_AUTO_LEVEL = 77;
inline constexpr int32_t H264_PROFILE_HIGH_AUTO_LEVEL = 100;

// Called on the session's thread. sample is NULL when status is negative; it
// is borrowed for the call (retain it to keep it).
using h264_compression_output_callback = void (*)(void* output_refcon, void* source_frame_refcon,
                                                  int32_t status, uint32_t info_flags, sample_buffer* sample);

extern const c3_class h264_compression_session_class;

// The session interface; h264_compression_session_create makes the platform's
// encoder. Other implementations (test doubles) derive from it.
struct h264_compression_session : c3_obj {
    int32_t width = 0; // encoded size (even)
    int32_t height = 0;
    h264_compression_output_callback output_callback = nullptr;
    void* output_refcon = nullptr;

    h264_compression_session() { clazz = &h264_compression_session_class; }

    virtual int32_t set_property(h264_session_property key, double value) = 0;
    virtual int32_t encode_frame(pixel_buffer* image, media_time pts, media_time duration,
                                 void* source_frame_refcon, uint32_t* info_flags) = 0;
    virtual int32_t complete_frames() = 0;
    virtual void invalidate() = 0;
};

// A session of width x height (each 2 to 16384; odd values rounded down)
// whose samples go to callback. "illegal argument" for another size or no
// callback.
int32_t h264_compression_session_create(int32_t width, int32_t height,
                                        h264_compression_output_callback callback, void* output_refcon,
                                        c3_ref<h264_compression_session>* out);

// 0; "illegal argument" for an unknown key or a value out of its range;
// "illegal state" while a run is open (except for the expected frame rate)
// or after invalidate.
int32_t h264_compression_session_set_property(h264_compression_session* s, h264_session_property key,
                                              double value);
// Queues one picture with its presentation time (numeric, above the previous
// frame's in the run) and duration (may be invalid), waiting first while
// H264_MAX_WAITING_JOBS jobs already wait for the encoder (so a caller that
// is faster than the encoder is held back instead of queueing without bound).
// *info_flags (may be NULL) receives H264_ENCODE_INFO_ASYNCHRONOUS. A refused frame ("illegal
// argument": no picture, a time that is not numeric or does not increase;
// "illegal state": after invalidate) never reaches the callback.
int32_t h264_compression_session_encode_frame(h264_compression_session* s, pixel_buffer* image,
                                              media_time pts, media_time duration, void* source_frame_refcon,
                                              uint32_t* info_flags);
// Ends the run: returns once every queued frame has reached the callback.
int32_t h264_compression_session_complete_frames(h264_compression_session* s);
// Drops the queued frames without output and stops the session; later calls
// fail with "illegal state". Releasing the session invalidates it.
void h264_compression_session_invalidate(h264_compression_session* s);
