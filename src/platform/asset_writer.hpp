// asset_writer: a QuickTime movie writer in the manner of the platform's
// asset writer. One optional video input (pixel buffers, H.264 through the
// platform's compression session) and one optional audio input (float PCM
// sample buffers, stored as AAC, 16-bit PCM or as pushed), text metadata in
// the QuickTime "mdta" key space, an optional movie fragment interval, a
// session start time before which media is dropped, and an asynchronous
// finish.
//
// With a fragment interval the movie is written as an empty header followed
// by self-contained fragments, each flushed to disk as soon as it is full, so
// that a writer that dies leaves a movie readable up to its last complete
// fragment; the finished movie keeps that fragmented layout. Without one, the
// header is written at the end.
//
// Inputs are added and settings made before start_writing. Appends may come
// from any one thread at a time per input; encoded video reaches the file from
// the encoder's thread, under the writer's lock. Errors are negative values.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

extern const c3_class asset_writer_class;

inline constexpr int32_t ASSET_WRITER_STATUS_UNKNOWN = 0;
inline constexpr int32_t ASSET_WRITER_STATUS_WRITING = 1;
inline constexpr int32_t ASSET_WRITER_STATUS_COMPLETED = 2;
inline constexpr int32_t ASSET_WRITER_STATUS_FAILED = 3;

struct asset_writer_video_settings {
    int32_t width;
    int32_t height;
    int32_t average_bit_rate;              // 0: the encoder's quality-driven rate
    int32_t max_key_frame_interval;        // frames; 0: the encoder's default
    float max_key_frame_interval_duration; // seconds; 0 or less: none
    bool allow_frame_reordering;
    int32_t profile;      // 66, 77, 100; other values: the encoder's default
    int32_t par_h, par_v; // pixel aspect ratio; 0: none written
    bool has_transform;   // the display matrix below is written
    double transform[6];  // a, b, c, d, tx, ty
};

inline constexpr int32_t ASSET_WRITER_AUDIO_AS_PUSHED = 0; // 32-bit float PCM
inline constexpr int32_t ASSET_WRITER_AUDIO_AAC = 1;
inline constexpr int32_t ASSET_WRITER_AUDIO_LPCM16 = 2;

struct asset_writer_audio_settings {
    int32_t format; // ASSET_WRITER_AUDIO_*
    int32_t channels;
    int32_t sample_rate;
    int32_t bit_rate; // AAC only
};

struct _asset_writer_impl;

struct asset_writer : c3_obj {
    std::shared_ptr<_asset_writer_impl> impl;
    asset_writer();
    ~asset_writer() override;
};

int32_t asset_writer_create(const char* path, c3_ref<asset_writer>* out);
// Items in the order added; written as "mdta" keys.
void asset_writer_add_metadata_item(asset_writer* w, const char* key, const char* value);
void asset_writer_set_movie_fragment_interval(asset_writer* w, double seconds);
// A real-time input reports itself busy instead of queuing without bound.
int32_t asset_writer_add_video_input(asset_writer* w, const asset_writer_video_settings* s, bool realtime);
int32_t asset_writer_add_audio_input(asset_writer* w, const asset_writer_audio_settings* s, bool realtime);
// Creates the file. On failure *error (may be NULL) gets a description.
int32_t asset_writer_start_writing(asset_writer* w, std::string* error);
// Media before t_us is dropped; times in the movie count from t_us.
void asset_writer_start_session(asset_writer* w, int64_t t_us);
// Media at or after t_us is dropped.
void asset_writer_end_session(asset_writer* w, int64_t t_us);
int32_t asset_writer_get_status(asset_writer* w);
std::string asset_writer_get_error(asset_writer* w);
bool asset_writer_video_ready(asset_writer* w);
// Waits at most timeout_ms, without polling, until the video input is ready
// or the writer can no longer take video; whether it is ready.
bool asset_writer_wait_video_ready(asset_writer* w, int32_t timeout_ms);
bool asset_writer_audio_ready(asset_writer* w);
int32_t asset_writer_append_pixel_buffer(asset_writer* w, pixel_buffer* pb, int64_t t_us);
// Float non-interleaved PCM at the input's rate; the presentation time is
// taken from the first buffer after the session start, later buffers follow
// on contiguously.
int32_t asset_writer_append_audio(asset_writer* w, sample_buffer* sb);
// Finishes the file on a thread of its own, then calls handler (may be
// empty) on that thread. The writer is kept alive until then, and let go
// before handler runs: a caller that uses the writer there or after keeps a
// reference of its own; one that did not finds the writer gone.
void asset_writer_finish_writing(asset_writer* w, std::function<void()> handler);
