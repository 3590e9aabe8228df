// asset_reader: reads the first audio track of a movie or audio file in the
// manner of the platform's asset reader. The file is opened and its tracks
// and duration are known at creation; an audio output decodes the track to
// 32-bit float non-interleaved linear PCM (mono for one channel, stereo for
// two or more, down-mixed), resampled to the output's rate when one is given.
// Reading hands out one sample buffer per decoded piece, timed in units of
// the output rate from 0.
//
// A packet that the decoder refuses is skipped with a log line (the samples
// around it still come); the end of the file ends the reading, and any other
// read failure is an error. The file is outside input: no content of it
// reaches an assertion. One thread at a time. Errors are negative values.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/media_time.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>
#include <memory>
#include <string>

extern const c3_class asset_reader_class;

struct asset_reader_audio_settings {
    int32_t sample_rate; // 0: the track's own rate
};

struct _asset_reader_impl;

struct asset_reader : c3_obj {
    std::shared_ptr<_asset_reader_impl> impl;
    asset_reader();
    ~asset_reader() override;
};

// Opens path and reads its stream layout. On failure *error (may be NULL)
// gets a description.
int32_t asset_reader_create(const char* path, c3_ref<asset_reader>* out, std::string* error);
bool asset_reader_has_audio_track(asset_reader* r);
// The first audio track's duration (the container's when the track has none),
// or the invalid time when the file does not tell it.
media_time asset_reader_get_duration(asset_reader* r);
// The duration was read from the file rather than estimated.
bool asset_reader_provides_precise_duration(asset_reader* r);
// Prepares the decoder of the first audio track: negative when there is no
// audio track, the codec cannot be decoded, or the rate is not above 0 (a
// given one) or an output was already added.
int32_t asset_reader_add_audio_output(asset_reader* r, const asset_reader_audio_settings* s);
// After the output was added ("illegal state" otherwise).
int32_t asset_reader_start_reading(asset_reader* r);
// 1 and the next sample buffer, 0 at the end of the track, or an error.
int32_t asset_reader_copy_next_sample_buffer(asset_reader* r, c3_ref<sample_buffer>* out);
// Ends reading; later reads answer the end.
void asset_reader_cancel_reading(asset_reader* r);
