// mio_mwriter_avf: the movie writer. It fills the mio_mwriter slots over the
// platform's asset writer: H.264 video from pixel buffers, AAC or 16-bit
// linear PCM audio (or the float samples as pushed) from PCM segments, the
// writer's text metadata as QuickTime "mdta" items with the software item
// first, a fragmented movie while recording when a fragment interval is set,
// and the orientation as the track's display matrix.
//
// The audio it writes stays contiguous: a segment that overlaps what was
// written loses its head, a gap is filled with silence a bounded piece per
// push, and mono and stereo are adapted to the track. A real-time writer
// drops media while its input is busy; a writer that is not real-time reports
// a contract violation by its caller (non-contiguous audio, a push while busy)
// as an error line and an error in the error ring and drops the media.
//
// No lock: every slot and both pushables are called on one serial queue of
// the user's. The start listener runs there, inside the push that fixed the
// start.
#pragma once

#include "library/metadata/mio_mwriter.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm_conv.hpp"
#include "mixer/context/voutput.hpp"
#include "platform/asset_writer.hpp"
#include "platform/pixel_buffer_pool.hpp"

#include <cstdint>
#include <string>

extern const c3_class mio_mwriter_avf_class;

class MIOMediaWriter;

struct mio_mwriter_avf : mio_mwriter {
    mflow_pcm_pushable* _active_audio_pushable = nullptr; // not retained
    mflow_vpushable* _active_video_pushable = nullptr;    // not retained
    mflow_pcm_def audio_def{};
    mflow_atime_ref audio_ref{};
    bool first_audio_push = false;
    int64_t next_audio_pos = 0;
    bool first_frame_log = false;
    c3_ref<mflow_pcm_stereo_to_mono> stereo_to_mono; // owned
    MIOMediaWriter* writer = nullptr;                // owned
    // Errors that a caller's contract violation caused (non-real-time only);
    // the last one, 0 when none.
    int32_t last_error = 0;

    mio_mwriter_avf();
    // Asserts that no pushable is active.
    ~mio_mwriter_avf() override;
};

// The movie writer for path; NULL when memory is short.
c3_ref<mio_mwriter> mio_mwriter_avf_create(const char* path);

// The platform half: the settings and the asset writer.
class MIOMediaWriter {
  public:
    explicit MIOMediaWriter(const char* path); // -initWithPath:
    bool start();
    // Returns when the file is complete, on any thread.
    void closeSync();
    void closeWithCompletionHandler(std::function<void()> handler);
    // Renders one frame of a mixer output (at the mixer's time stamp) into a
    // buffer of the writer's video size and appends it at mediaTimestamp
    // (microseconds); the first pull fixes the start time without telling
    // the start listener. Called on the writer's queue with the output's
    // graph lock held. Returns at once when the writer has failed. 0, or a
    // negative code (also in last_error) with one log line when the frame is
    // dropped: no buffer, the render refused, the input stayed busy past a
    // bounded wait, or the append failed.
    int32_t pullFrameFromMixer(voutput_cv* output, int32_t mixerTimestamp, int64_t mediaTimestamp);

    mio_mwriter_avf* _me = nullptr; // not retained
    std::string _path;
    int32_t _width = 0, _height = 0;
    c3_ref<asset_writer> _writer;
    bool _ain = false, _vin = false; // the inputs were added
    bool _error = false;
    bool _audio = false, _video = false;
    bool _startOnAudio = true, _startOnVideo = true;
    bool _realtime = false;
    float _fragmentInterval = 0;
    int32_t _audio_enc = 0;
    int32_t _audio_bitrate = 128000;
    int32_t _audio_sample_rate = 44100;
    bool _audio_stereo = true;
    int32_t _video_enc = 0;
    int32_t _video_bitrate = 0;
    int32_t _video_gop_length = 0;
    float _video_gop_duration = 0;
    int32_t _video_orientation = 0;
    float _pixel_aspect_ratio = 1.0f;
    bool _frame_reordering = true;
    int32_t _video_profile = 0;
    float _video_frame_rate = 0;
    bool _video_constant_frame_rate = false;
    bool _startTimeDefined = false;
    int64_t _startTime = 0;
    // An end time set before start is applied when the file is created.
    bool _endTimeDefined = false;
    int64_t _endTime = 0;
    void* _startListenerContext = nullptr;
    mio_mwriter_start_listener _startListenerFunction = nullptr;
    // Buffers for the mixer pull, of the video size; made at the first pull.
    c3_ref<pixel_buffer_pool> _pullPool;
    bool _waitNoted = false;
    // How long a mixer pull waits for a busy video input.
    int32_t _pullWaitMs = 2000;
};

// The mixer pull (MIOMediaWriter::pullFrameFromMixer) of a writer that
// mio_mwriter_avf_create made, for users that hold it as a mio_mwriter:
// "illegal argument" for any other writer. Whether the movie was written is
// MIO_MWRITER_FAILED of get_busy_flags, before and after the close.
int32_t mio_mwriter_avf_pull_frame_from_mixer(mio_mwriter* w, voutput_cv* output, int32_t mixer_timestamp,
                                              int64_t media_timestamp);

// The display matrix (a, b, c, d, tx, ty) for an orientation of 90, 180 or
// 270 degrees; false for any other value.
bool mio_mwriter_avf_orientation_transform(int32_t degrees, double width, double height, double out[6]);
