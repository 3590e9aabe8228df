// The H.264 encoder of the media layer: a video encoder that takes pixel
// buffers, encodes them with a compression session and delivers to a NAL-unit
// pushable a begin with the avcC record of the session's parameter sets (when
// the first frame comes out), then per frame a frame start and its NAL units
// (or the whole access unit when the output takes frames), and an end.
//
// Teardown is coordinated by an atomic state and a pending count (1 between
// begin and end, plus one per frame inside the session), so that a
// termination requested while frames are in the session completes only after
// the last output. A frame the session refuses is taken off the pending count
// at once, so that end and termination still complete.
//
// Pushes and begin/end come from the capture side's queue; outputs come on
// the session's thread and are forwarded to the output queue when one is set.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"
#include "platform/h264_compression_session.hpp"

#include <atomic>
#include <cstdint>

// The creation parameters of the H.264 encoder and of the scaler.
struct mflow_venc_h264_params {
    int32_t in_width; // size of the pictures that will be pushed
    int32_t in_height;
    int32_t width; // size to encode
    int32_t height;
    int32_t flags;                     // MFLOW_VENC_H264_FLAG_*
    int32_t bitrate;                   // average bits per second; 0: the session's default
    int32_t key_frame_interval;        // 0: default; 1: key frames only; else the maximum interval
    float key_frame_interval_duration; // seconds; 0: default
    int32_t max_frame_delay;           // 0: no frame reordering; else the maximum frame delay
};

// The scaling may keep the aspect ratio by one factor for both axes.
inline constexpr int32_t MFLOW_VENC_H264_FLAG_UNIFORM = 1 << 0;
// Set at creation when the two axis ratios agree within 1 %.
inline constexpr int32_t MFLOW_VENC_H264_FLAG_UNIFORM_AGREED = 1 << 1;

// Whether a scaler or encoder made with params reduces the pictures, and how:
// scaling only when both sides differ and the output lies within 65..1920 by
// 49..1080; ratio of each axis, the larger one as the uniform factor; with
// MFLOW_VENC_H264_FLAG_UNIFORM, MFLOW_VENC_H264_FLAG_UNIFORM_AGREED is added
// when the ratios agree within 1 %, else the uniform flag is cleared.
struct mflow_scale_plan {
    bool scaling;
    int32_t flags;
    float scale, rx, ry;
};
mflow_scale_plan mflow_scale_plan_make(const mflow_venc_h264_params* params);

// Encoder states.
inline constexpr int32_t MFLOW_VENC_H264_IDLE = 0;
inline constexpr int32_t MFLOW_VENC_H264_ENCODING = 1;    // begin delivered
inline constexpr int32_t MFLOW_VENC_H264_TERMINATING = 2; // termination requested
inline constexpr int32_t MFLOW_VENC_H264_TERMINATED = 3;  // further output is dropped

extern const c3_class mflow_venc_h264_class;

// Makes an encoder's compression session (the platform's by default).
using mflow_venc_h264_session_maker = int32_t (*)(int32_t width, int32_t height,
                                                  h264_compression_output_callback callback, void* refcon,
                                                  c3_ref<h264_compression_session>* out);

struct mflow_venc_h264 : mflow_venc {
    // Owned.
    c3_ref<mflow_nalu_pushable> output;
    c3_ref<dispatch_queue> output_queue; // NULL: outputs on the session's thread
    c3_ref<h264_compression_session> session;

    std::atomic<int32_t> state{MFLOW_VENC_H264_IDLE};
    std::atomic<int32_t> _pending_count{0};
    int32_t _nalu_header_size = 0;     // session thread
    std::atomic<int32_t> time_base{0}; // set on the capture side, read on the session thread
    int32_t width = 0, height = 0, flags = 0;
    mflow_scale_plan plan{}; // scaling flag, uniform factor and axis ratios
    void* termination_user_data = nullptr;
    void (*_termination_fct)(void* user_data) = nullptr;

    mflow_venc_h264() { clazz = &mflow_venc_h264_class; }
};

// Creates the encoder and its session; allocation failure is fatal.
c3_ref<mflow_venc_h264> mflow_venc_h264_create(const mflow_venc_h264_params* params);
// The same over a session made by maker (tests give a stand-in).
c3_ref<mflow_venc_h264> _mflow_venc_h264_create_with(const mflow_venc_h264_params* params,
                                                     mflow_venc_h264_session_maker maker);
// Replaces the output and the queue on which it is called (NULL: the
// session's thread). Set before begin.
void mflow_venc_h264_set_output(mflow_venc_h264* enc, mflow_nalu_pushable* output, dispatch_queue* queue);
// Asks for termination: 1 when it waits until the session has delivered
// everything (fct is then called after the end reached the output), 0 when
// it is complete and fct has been called (or queued on the output queue). A
// second request, or one after termination, is a contract violation.
int32_t mflow_venc_h264_terminate(mflow_venc_h264* enc, void* user_data, void (*fct)(void* user_data));
