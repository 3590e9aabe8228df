// mio_areader: the audio reader. It decodes the first audio track of a
// movie or a CAF file into 32-bit float non-interleaved PCM segments, taken
// from a pool of 64 buffers, at the file's rate or a rate the caller requires,
// and reads the file's user metadata: the movie's "mdta" items, or the CAF
// information chunk. The sample count comes from the file's duration; past
// the decoded data the reader answers silence up to that count.
//
// MIOAudioReader is the platform half over the platform's asset reader;
// mio_areader is the reference-counted object over it, whose operations are
// slots. A decoded buffer longer than one segment can describe is handed out
// as several segments. The file is outside input: what is wrong with it is a
// negative value, never an assertion.
//
// Single-threaded: one caller at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "platform/asset_reader.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>
#include <map>
#include <string>

extern const c3_class mio_areader_class;

// The longest run of one segment handed out of a longer decoded buffer.
inline constexpr int64_t MIO_AREADER_SLICE = 32768;
// The longest silence segment past the decoded data.
inline constexpr int32_t MIO_AREADER_SILENCE = 1024;

class MIOAudioReader {
  public:
    MIOAudioReader(); // -init: the pool
    ~MIOAudioReader();
    MIOAudioReader(const MIOAudioReader&) = delete;
    MIOAudioReader& operator=(const MIOAudioReader&) = delete;

    // 0, or a negative value: -1032 "no path", -1029 "open error: ...",
    // -1033 "audio track not found", "unsupported audio output format",
    // "inconsistent format".
    int32_t open();
    void close();
    // 0 and a segment (its buffers retained for the caller), 1 at the end, or
    // a negative value.
    int32_t readPCMSegment(mflow_pcm_seg* seg);

    bool hasPath = false;
    std::string path;
    int32_t requiredSampleRate = 0; // 0: the file's rate
    int32_t sampleRate() const { return _sampleRate; }
    int64_t sampleIndex() const { return _sampleIndex; }
    int64_t sampleCount() const { return _sampleCount; }
    bool stereo() const { return _stereo; }
    mflow_pcm_pushable* audioOutput() const { return _audioOutput; }
    const std::map<std::string, std::string>& userMetadata() const { return _userMetadata; }

  private:
    void readCAFUserMetadata(const std::string& p);
    void readMovieUserMetadata(const std::string& p);
    int32_t readFirstSample();

    c3_ref<asset_reader> _reader;
    bool _outputAdded = false;
    media_time _duration = media_time_invalid;
    c3_ref<sample_buffer> _firstSample;
    // A decoded buffer longer than one segment, and how much of it was handed out.
    c3_ref<sample_buffer> _pending;
    int64_t _pendingOffset = 0;
    c3_ref<mflow_pcm_buf_cm_pool> _pool;
    bool _stereo = false;
    int32_t _sampleRate = 0;
    int64_t _sampleIndex = 0;
    int64_t _sampleCount = 0;
    mflow_pcm_pushable* _audioOutput = nullptr; // never set by this reader
    std::map<std::string, std::string> _userMetadata;
};

struct mio_areader : c3_obj {
    void (*set_path)(mio_areader* r, const char* path) = nullptr; // NULL allowed
    void (*set_sample_rate)(mio_areader* r, uint32_t rate) = nullptr;
    int32_t (*open)(mio_areader* r) = nullptr;
    void (*close)(mio_areader* r) = nullptr;
    void (*reserved)(mio_areader* r) = nullptr;
    int32_t (*get_sample_rate)(mio_areader* r) = nullptr;
    int64_t (*get_sample_count)(mio_areader* r) = nullptr;
    int64_t (*get_sample_index)(mio_areader* r) = nullptr;
    // A new zero-terminated copy of the value (the caller frees it), or NULL
    // for a NULL key or a missing entry.
    char* (*get_user_metadata)(mio_areader* r, const char* key) = nullptr;
    int32_t (*read_pcm_segment)(mio_areader* r, mflow_pcm_seg* seg) = nullptr;
    bool opened = false;
    bool stereo = false;
    MIOAudioReader* native = nullptr; // owned

    mio_areader();
    ~mio_areader() override; // _z_dealloc
};

c3_ref<mio_areader> mio_areader_create();

// The checks of the first decoded buffer: float, 32 bits, non-interleaved,
// little-endian linear PCM at the required rate (when not 0), timed in units
// of its own rate. 0 and *rate set, or -1033 "inconsistent format".
int32_t mio_areader_check_first_buffer(const sample_buffer* sb, int32_t required_rate, int32_t* rate);
// The next segment of a decoded buffer from sample `from` on: at most
// MIO_AREADER_SLICE samples, sharing the buffer's memory. The samples handed
// out, or a negative value.
int64_t mio_areader_segment_from_buffer(mflow_pcm_buf_cm_pool* pool, sample_buffer* sb, int64_t from,
                                        mflow_pcm_seg* seg);
