// Sample buffers: one or more media samples with their format description,
// their timing and either their data (a block buffer: encoded frames, audio)
// or a picture (a pixel buffer). Times that are not known are
// media_time_invalid. Sample buffers are immutable once created.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/block_buffer.hpp"
#include "platform/format_description.hpp"
#include "platform/media_time.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstddef>
#include <cstdint>

struct sample_timing_info {
    media_time duration;
    media_time presentation_time_stamp;
    media_time decode_time_stamp;
};

extern const c3_class sample_buffer_class;

struct sample_buffer : c3_obj {
    c3_ref<format_description> format;
    c3_ref<block_buffer> data; // or
    c3_ref<pixel_buffer> image;
    int64_t num_samples = 0;
    sample_timing_info timing{media_time_invalid, media_time_invalid, media_time_invalid};

    sample_buffer() { clazz = &sample_buffer_class; }
};

// Samples in a block buffer (retained; may be NULL for samples without data).
// For linear PCM the block must hold num_samples frames (every channel's, for
// non-interleaved audio). timing may be NULL (every time invalid). "illegal
// argument" for a missing format, a negative count or too little PCM data.
int32_t sample_buffer_create(block_buffer* data, format_description* format, int64_t num_samples,
                             const sample_timing_info* timing, c3_ref<sample_buffer>* out);
// One picture; the format must be a video description of the buffer's pixel
// format and size ("illegal argument" otherwise).
int32_t sample_buffer_create_for_image_buffer(pixel_buffer* image, format_description* format,
                                              const sample_timing_info* timing, c3_ref<sample_buffer>* out);

inline format_description* sample_buffer_get_format_description(const sample_buffer* sb) {
    return sb->format.get();
}
inline block_buffer* sample_buffer_get_data_buffer(const sample_buffer* sb) {
    return sb->data.get();
}
inline pixel_buffer* sample_buffer_get_image_buffer(const sample_buffer* sb) {
    return sb->image.get();
}
inline int64_t sample_buffer_get_num_samples(const sample_buffer* sb) {
    return sb->num_samples;
}
inline media_time sample_buffer_get_presentation_time_stamp(const sample_buffer* sb) {
    return sb->timing.presentation_time_stamp;
}
inline media_time sample_buffer_get_decode_time_stamp(const sample_buffer* sb) {
    return sb->timing.decode_time_stamp;
}
inline media_time sample_buffer_get_duration(const sample_buffer* sb) {
    return sb->timing.duration;
}

// ---- planar audio view ------------------------------------------------------
struct audio_buffer {
    uint32_t number_channels;
    uint32_t data_byte_size;
    void* data;
};

// number_buffers entries follow the header; the size of a list of n buffers
// is audio_buffer_list_size(n) = 8 + 16 n.
struct audio_buffer_list {
    uint32_t number_buffers;
    audio_buffer buffers[1];
};

constexpr size_t audio_buffer_list_size(uint32_t n) {
    return offsetof(audio_buffer_list, buffers) + sizeof(audio_buffer) * n;
}

inline constexpr uint32_t SAMPLE_BUFFER_FLAG_AUDIO_BUFFER_LIST_ASSURE_16_BYTE_ALIGNMENT = 1u << 0;

// Fills list with one buffer per channel (non-interleaved PCM) or one buffer
// of all channels (interleaved), each pointing at contiguous samples, and
// gives the block buffer that keeps them alive (*block_out, retained). Data
// that is not contiguous, or not 16-byte aligned when the flag asks for it,
// is first copied into a new block. *needed_size (may be NULL) receives the
// list size the format needs; a list that is NULL or smaller is
// "illegal argument", as is a buffer that is not PCM or has no data.
int32_t sample_buffer_get_audio_buffer_list_with_retained_block_buffer(const sample_buffer* sb,
                                                                       size_t* needed_size,
                                                                       audio_buffer_list* list,
                                                                       size_t list_size, uint32_t flags,
                                                                       c3_ref<block_buffer>* block_out);
