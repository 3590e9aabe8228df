// mio_mwriter: the common interface of the media-file writers. A writer is a
// reference-counted object whose operations are slots filled by the concrete
// writer (an empty slot is one the writer does not provide: callers must not
// call it), plus the text metadata entries that the writer stores into its
// file when it starts. The movie writer and the audio-file (CAF) writer of the
// recording layer derive from it; the audio-file writer has the class
// mio_mwriter_eaf, which tells the metadata writer to use audio-file keys.
//
// The factory (mio_mwriter_create) lives with the writers in the source
// library. Slots are called on the user's serial queue; every setter before
// `start`.
#pragma once

#include "foundation/c3_obj.hpp"

#include <cstdint>
#include <string>
#include <vector>

extern const c3_class mio_mwriter_class;
extern const c3_class mio_mwriter_eaf_class;

struct dispatch_queue;
struct mflow_pcm_pushable;
struct mflow_vpushable;

inline constexpr int32_t MIO_MWRITER_METADATA_TEXT = 1;

// Busy flags of get_busy_flags and wait_ready.
inline constexpr uint32_t MIO_MWRITER_BUSY_AUDIO = 1u << 0;
inline constexpr uint32_t MIO_MWRITER_BUSY_VIDEO = 1u << 8;
// With the busy flags of get_busy_flags: the file can no longer be written
// (it could not be created, or a write failed, as on a full disk).
inline constexpr uint32_t MIO_MWRITER_FAILED = 1u << 16;

struct _mio_mwriter_metadata_entry {
    std::string key;
    int32_t type; // MIO_MWRITER_METADATA_TEXT, the only type made
    std::string value;
};

using mio_mwriter_start_listener = void (*)(void* ctx, int64_t start_us);

struct mio_mwriter : c3_obj {
    // Stores copies of key and value as one text item, replacing an earlier
    // item with the same key at its position; the items are written into the
    // writer's file at `start`.
    void (*set_metadata)(mio_mwriter* w, const char* key, const char* value) = nullptr;
    void (*set_size)(mio_mwriter* w, int32_t width, int32_t height) = nullptr;
    void (*set_realtime)(mio_mwriter* w, bool realtime) = nullptr;
    void (*set_fragment_interval)(mio_mwriter* w, float seconds) = nullptr;
    void (*set_audio_enabled)(mio_mwriter* w, bool enabled) = nullptr;
    // 0 linear PCM, 1 AAC.
    void (*set_audio_encoder)(mio_mwriter* w, int32_t encoder) = nullptr;
    void (*set_audio_bitrate)(mio_mwriter* w, int32_t bitrate) = nullptr;
    void (*set_audio_sample_rate)(mio_mwriter* w, int32_t hz) = nullptr;
    void (*set_audio_stereo)(mio_mwriter* w, bool stereo) = nullptr;
    // 1: 32-bit float samples, else 16-bit integer.
    void (*set_audio_sample_format)(mio_mwriter* w, int32_t format) = nullptr;
    void (*set_video_enabled)(mio_mwriter* w, bool enabled) = nullptr;
    // codec 0 H.264, 1 HEVC.
    bool (*is_video_encoder_supported)(mio_mwriter* w, int32_t codec, int32_t width, int32_t height,
                                       bool hardware_only) = nullptr;
    void (*set_video_encoder)(mio_mwriter* w, int32_t encoder) = nullptr;
    void (*set_video_bitrate)(mio_mwriter* w, int32_t bitrate) = nullptr;
    void (*set_video_gop_length)(mio_mwriter* w, int32_t frames) = nullptr;
    void (*set_video_gop_duration)(mio_mwriter* w, float seconds) = nullptr;
    void (*set_video_orientation)(mio_mwriter* w, int32_t degrees) = nullptr;
    void (*set_pixel_aspect_ratio)(mio_mwriter* w, float ratio) = nullptr;
    void (*set_frame_reordering)(mio_mwriter* w, bool allow) = nullptr;
    void (*set_video_profile)(mio_mwriter* w, int32_t profile) = nullptr;
    void (*set_video_frame_rate)(mio_mwriter* w, bool constant, float rate) = nullptr;
    void (*set_start_time)(mio_mwriter* w, int64_t start_us) = nullptr;
    void (*set_auto_start_time)(mio_mwriter* w, bool on_audio, bool on_video) = nullptr;
    void (*set_end_time)(mio_mwriter* w, int64_t end_us) = nullptr;
    void (*set_start_listener)(mio_mwriter* w, void* ctx, mio_mwriter_start_listener fn) = nullptr;
    // Pushables that retain the writer as their owner.
    c3_ref<mflow_pcm_pushable> (*new_audio_pushable)(mio_mwriter* w) = nullptr;
    c3_ref<mflow_vpushable> (*new_video_pushable)(mio_mwriter* w) = nullptr;
    bool (*start)(mio_mwriter* w) = nullptr;
    uint32_t (*get_busy_flags)(mio_mwriter* w) = nullptr;
    // Waits until an asked input is ready or timeout_ms (-1: none) passed;
    // returns the last busy flags.
    uint32_t (*wait_ready)(mio_mwriter* w, bool audio, bool video, int32_t timeout_ms) = nullptr;
    // Returns when the file is complete.
    void (*close)(mio_mwriter* w) = nullptr;
    // Finishes the file, then posts fn(ctx) on queue when both are given.
    void (*close_async)(mio_mwriter* w, dispatch_queue* queue, void* ctx, void (*fn)(void* ctx)) = nullptr;

    // Entries in insertion order; a key appears once.
    std::vector<_mio_mwriter_metadata_entry> metadata;

    // The base initialisation: every slot empty except set_metadata.
    mio_mwriter();
};

// The base behaviour of set_metadata.
void mio_mwriter_set_metadata(mio_mwriter* w, const char* key, const char* value);
