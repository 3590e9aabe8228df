// mio_mwriter_eaf: the CAF audio writer. Linear PCM (16-bit integer or
// 32-bit float, packed little-endian, as the format's flags say) in a Core Audio Format
// file, with the writer's text metadata as the file's information chunk.
// Every file write happens on a queue with a thread of its own
// ("mio_mwriter_eaf"), so that the pusher never waits for the disk. Audio
// stays contiguous: overlapping heads are cut, gaps up to ten seconds are
// filled with silence, larger gaps are reported and skipped. Video is not
// supported.
//
// Slots and the pushable are called on the user's serial queue. The writer
// holds a reference to itself from a successful start until its file is
// closed.
#pragma once

#include "foundation/c3_dq.hpp"
#include "library/metadata/mio_mwriter.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm_conv.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct mio_mwriter_eaf : mio_mwriter {
    int32_t status = 0; // -1 after the first file error
    std::string path;
    mflow_pcm_pushable* _active_audio_pushable = nullptr; // not retained
    mflow_pcm_def audio_def{};
    mflow_atime_ref audio_ref{};
    int64_t begin_pos = 0;
    std::vector<float> silence; // zeros, at least 8192 bytes
    c3_ref<c3_dq_queue> _queue; // from a successful start until closing
    FILE* file = nullptr;       // written on _queue only
    int64_t data_size_offset = 0;
    int64_t data_bytes = 0;
    bool _audio = false;
    bool start_on_audio = true;
    bool realtime = false;
    float fragment_interval = 0;
    int32_t audio_encoder = 0;
    int32_t audio_bitrate = 128000;
    int32_t sample_rate = 44100;
    bool stereo = true;
    int32_t sample_format = 0; // 1: 32-bit float, else 16-bit integer
    bool _startMTSDefined = false;
    int64_t start_time = 0;
    int64_t start_pos = 0;
    int64_t next_pos = 0;
    void* start_listener_ctx = nullptr;
    mio_mwriter_start_listener start_listener = nullptr;
    c3_ref<mflow_pcm_stereo_to_mono> stereo_to_mono;

    mio_mwriter_eaf();
    // Asserts that no pushable is active and the file is closed.
    ~mio_mwriter_eaf() override;
};

c3_ref<mio_mwriter> mio_mwriter_eaf_create(const char* path);

// The body of a CAF information chunk: the number of pairs (32 bits, most
// significant byte first), then each key and value as UTF-8 with a closing
// zero byte, in the order the pairs were set.
class MIOCAFInformationChunk {
  public:
    void setValueForKey(const std::string& value, const std::string& key);
    void setValuesForKeysWithDictionary(const std::vector<std::pair<std::string, std::string>>& pairs);
    std::vector<uint8_t> encode() const;

  private:
    std::vector<std::pair<std::string, std::string>> _pairs;
};
