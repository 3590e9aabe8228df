// PCM conversions of the media-flow layer:
//  - the downmixer: a two-channel segment to one channel, 0.5 x left +
//    0.5 x right (a missing channel counts as silence), into buffers of its
//    own pool;
//  - segment to sample buffer: a segment wrapped as a platform sample buffer
//    of float non-interleaved PCM without copying a sample (silent channels
//    reference one shared block of zeros);
//  - captured audio to float PCM: interleaved PCM sample buffers of any
//    sample format converted to float segments of one or two channels.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/mflow/mflow_atime.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "platform/audio_converter.hpp"
#include "platform/media_time.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>
#include <vector>

extern const c3_class mflow_pcm_stereo_to_mono_class;
extern const c3_class mflow_push_ain_class;

// ---- downmixer ----------------------------------------------------------------
struct mflow_pcm_stereo_to_mono : c3_obj {
    int32_t _entry_slen = 0;
    int32_t _entry_count = 0;
    c3_ref<mflow_pcm_buf_pool> _pool; // made at creation, or on first need when lazy

    mflow_pcm_stereo_to_mono() { clazz = &mflow_pcm_stereo_to_mono_class; }
};

c3_ref<mflow_pcm_stereo_to_mono> mflow_pcm_stereo_to_mono_create(int32_t entry_slen, int32_t entry_count,
                                                                 bool lazy);
// out = the one-channel version of in; its buffer is retained for the caller.
// A mono segment passes through (same buffer and offset); a stereo segment
// without buffers, or one for which the pool has no free entry (a warning
// line), gives silence of the same length. Entries grow to the segment's
// length in steps of 512 samples.
void mflow_pcm_stereo_to_mono_convert(mflow_pcm_stereo_to_mono* c, const mflow_pcm_seg* in,
                                      mflow_pcm_seg* out);

// ---- segment to sample buffer ---------------------------------------------------
// A sample buffer of float non-interleaved PCM at the time base's rate whose
// blocks reference the segment's buffers (retained until the sample buffer's
// data goes); the presentation time is pos plus the base time in samples.
// NULL when the platform refuses a step.
c3_ref<sample_buffer> mflow_pcm_to_cm_convert(const mflow_atime_ref* ref, int64_t pos,
                                              const mflow_pcm_seg* seg);

// Bytes of the shared zero block.
inline constexpr size_t MFLOW_PCM_ZERO_BLOCK_SIZE = 49152;

// ---- captured audio -----------------------------------------------------------------
// Subclasses fill push_pcm, which receives each converted buffer: its
// presentation time in microseconds, the caller's tag, and a segment of one
// or two float channels (two when the input has more than one).
struct mflow_push_ain : c3_obj {
    void (*push_pcm)(mflow_push_ain* ain, int64_t pts_us, int32_t tag, const mflow_pcm_seg* seg) = nullptr;

    c3_ref<mflow_pcm_buf_pool> _pool;
    c3_ref<audio_converter> _converter;
    audio_stream_description _output{};
    std::vector<uint8_t> _conv_buf; // an audio_buffer_list, one buffer per output channel
    int32_t _conv_buf_frame_count = 0;
    bool _stereo = false;
    bool _failed = false; // the input cannot be converted: buffers are dropped
    tdu_media_cmtime_to_us_helper time_conv{};

    mflow_push_ain() { clazz = &mflow_push_ain_class; }
};

c3_ref<mflow_push_ain> mflow_push_ain_create();
// Converts one captured buffer of interleaved linear PCM and calls push_pcm.
// The first buffer fixes the input format. A buffer the converter cannot take
// is dropped with one line; an input format it cannot convert is reported
// once and every buffer of it is dropped. 0, or the error of the dropped
// buffer.
int32_t _mflow_push_ain_push_pcm_from_cm_buffer(mflow_push_ain* ain, int32_t tag, sample_buffer* sb);
