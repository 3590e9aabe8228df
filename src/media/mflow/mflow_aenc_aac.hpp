// The AAC encoder of the media layer: takes a PCM stream through its
// mflow_pcm_pushable slots and delivers AAC-LC access units of 1,024 samples
// to an mflow_aac_pushable, every output call on the output queue.
//
// Input positions are kept continuous: a gap before a segment is filled with
// silence (in pieces of at most 1,024 samples), samples before the position
// already encoded are dropped, and channels are down-mixed or duplicated to
// the encoder's channel count.
//
// Timing: the output's begin carries the ES descriptor and the priming, the
// encoder's delay in samples (the decoded stream leads with that many samples
// that precede the first input sample); start carries the time of the start
// position given to begin, which is the time of the first input sample, so
// the first access unit's decoded output reaches that time after the priming
// samples have been skipped.
//
// begin, push_pcm and end run on the producer's queue; output calls and the
// termination state run on the output queue, the encoder retained across
// each hop. An encode that fails drops what it was encoding with a warning
// line; the stream goes on.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "media/mflow/mflow_pcm_conv.hpp"
#include "platform/audio_converter.hpp"

#include <cstdint>
#include <vector>

struct mflow_aenc_aac_params {
    int32_t bitrate;     // bits per second; 0 leaves the converter's default
    int32_t sample_rate; // Hz, input and output
    bool stereo;         // two channels in the encoded stream, else one
};

// The segment being consumed (buffers borrowed from the caller of push_pcm).
struct mflow_aenc_aac_seg {
    int64_t pos;
    int32_t offset;
    int32_t slen;
    mflow_pcm_buf* left;
    mflow_pcm_buf* right;
};

// Termination states.
inline constexpr int32_t MFLOW_AENC_AAC_IDLE = 0;
inline constexpr int32_t MFLOW_AENC_AAC_STREAMING = 1;
inline constexpr int32_t MFLOW_AENC_AAC_TERMINATING = 2;
inline constexpr int32_t MFLOW_AENC_AAC_TERMINATED = 3;

// The input function's status when it has nothing to give now.
inline constexpr int32_t MFLOW_AENC_AAC_NO_DATA_NOW = int32_t(pixel_fourcc("mpty"));

extern const c3_class mflow_aenc_aac_class;

struct mflow_aenc_aac : mflow_aenc {
    mflow_aenc_aac_params _params{};
    mflow_atime_ref time_ref{};
    int64_t start_pos = 0;
    int32_t _max_out_packet_size = 0;
    c3_ref<mflow_aac_buf_pool> out_pool;
    audio_converter_prime_info priming{};
    mflow_aenc_aac_seg pending{};
    bool _in_present = false;
    bool _eof = false;
    bool _streamed = false; // a stream ended: the converter starts afresh at the next begin
    int64_t _next_pos = 0;
    mflow_pcm_buf* _proc_left = nullptr; // retained until the next input call
    mflow_pcm_buf* _proc_right = nullptr;
    c3_ref<audio_converter> converter;
    uint8_t* _elementary_stream_descriptor_data = nullptr;
    int32_t _elementary_stream_descriptor_size = 0;
    c3_ref<mflow_aac_pushable> output;
    c3_ref<dispatch_queue> output_queue;
    c3_ref<mflow_pcm_stereo_to_mono> downmixer;
    std::vector<float> silence;
    int32_t _term_state = MFLOW_AENC_AAC_IDLE; // output queue
    void* termination_ctx = nullptr;
    void (*termination_fct)(void* ctx) = nullptr;

    mflow_aenc_aac() { clazz = &mflow_aenc_aac_class; }
    // The stream must be closed.
    ~mflow_aenc_aac() override;
};

// Configures the converter; its set-up errors are printed and tolerated (the
// encoder then produces nothing).
c3_ref<mflow_aenc_aac> mflow_aenc_aac_create(const mflow_aenc_aac_params* params);
// Replaces the output and its queue (required).
void mflow_aenc_aac_set_output(mflow_aenc_aac* enc, mflow_aac_pushable* output, dispatch_queue* queue);
// Two-step termination: while a stream is open fct runs right after the
// output's end, else at once on the output queue. At most once.
void mflow_aenc_aac_terminate(mflow_aenc_aac* enc, void* ctx, void (*fct)(void* ctx));
