// Format descriptions: what the samples of a stream are. Video descriptions
// come from H.264 parameter sets (codec 'avc1', with the size of the NAL
// length fields of the samples) or from a pixel buffer (codec = its pixel
// format, its size and pixel aspect ratio). Audio descriptions hold a stream
// description and, for AAC, the codec's magic cookie (the elementary-stream
// descriptor). Descriptions are immutable once created.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t MEDIA_TYPE_VIDEO = pixel_fourcc("vide");
inline constexpr uint32_t MEDIA_TYPE_AUDIO = pixel_fourcc("soun");
inline constexpr uint32_t VIDEO_CODEC_TYPE_H264 = pixel_fourcc("avc1");
inline constexpr uint32_t VIDEO_CODEC_TYPE_HEVC = pixel_fourcc("hvc1");

inline constexpr uint32_t AUDIO_FORMAT_LINEAR_PCM = pixel_fourcc("lpcm");
inline constexpr uint32_t AUDIO_FORMAT_MPEG4_AAC = pixel_fourcc("aac ");
inline constexpr uint32_t AUDIO_FORMAT_FLAG_IS_FLOAT = 1u << 0;
inline constexpr uint32_t AUDIO_FORMAT_FLAG_IS_BIG_ENDIAN = 1u << 1;
inline constexpr uint32_t AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER = 1u << 2;
inline constexpr uint32_t AUDIO_FORMAT_FLAG_IS_PACKED = 1u << 3;
inline constexpr uint32_t AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED = 1u << 5;

// One audio stream's layout. For non-interleaved PCM the per-frame and
// per-packet sizes are those of one channel.
struct audio_stream_description {
    double sample_rate;
    uint32_t format_id;
    uint32_t format_flags;
    uint32_t bytes_per_packet;
    uint32_t frames_per_packet;
    uint32_t bytes_per_frame;
    uint32_t channels_per_frame;
    uint32_t bits_per_channel;
};

struct video_dimensions {
    int32_t width;
    int32_t height;
};

struct presentation_size {
    double width;
    double height;
};

extern const c3_class format_description_class;

struct format_description : c3_obj {
    uint32_t media_type = 0;    // MEDIA_TYPE_VIDEO or MEDIA_TYPE_AUDIO
    uint32_t media_subtype = 0; // codec type, pixel format or audio format id
    // video
    video_dimensions dimensions{}; // 0x0 when built from parameter sets
    pixel_aspect_ratio pixel_aspect{1, 1};
    std::vector<std::vector<uint8_t>> parameter_sets; // in the order given
    int32_t nal_unit_header_length = 0;
    // audio
    audio_stream_description asbd{};
    std::vector<uint8_t> magic_cookie;

    format_description() { clazz = &format_description_class; }
};

// From H.264 parameter sets (copied): at least one sequence and one picture
// parameter set (NAL types 7 and 8, checked on the first byte), each
// non-empty; the NAL length size of the samples is 1, 2 or 4. Anything else
// is "illegal argument".
int32_t format_description_create_from_h264_parameter_sets(int32_t count, const uint8_t* const* sets,
                                                           const size_t* sizes,
                                                           int32_t nal_unit_header_length,
                                                           c3_ref<format_description>* out);
// HEVC: the decoder configuration record ('hvcC' body, copied) kept as the
// magic cookie. An empty record or one whose version byte is not 1 is
// "illegal argument".
int32_t format_description_create_from_hevc_configuration(const uint8_t* record, size_t size,
                                                          c3_ref<format_description>* out);
// For a pixel buffer: codec type = its pixel format, its size, and its pixel
// aspect ratio attachment when it has one.
int32_t format_description_create_for_image_buffer(const pixel_buffer* pb, c3_ref<format_description>* out);
// Audio: the stream description (copied; a sample rate not above 0 or no
// channel is "illegal argument") and an optional magic cookie (copied).
int32_t format_description_create_audio(const audio_stream_description* asbd, const uint8_t* cookie,
                                        size_t cookie_size, c3_ref<format_description>* out);

inline uint32_t format_description_get_media_type(const format_description* fd) {
    return fd->media_type;
}
inline uint32_t format_description_get_media_subtype(const format_description* fd) {
    return fd->media_subtype;
}
inline video_dimensions format_description_get_dimensions(const format_description* fd) {
    return fd->dimensions;
}
// The display size: the width scaled by the pixel aspect ratio when
// use_pixel_aspect_ratio is set (no clean aperture is kept).
presentation_size format_description_get_presentation_dimensions(const format_description* fd,
                                                                 bool use_pixel_aspect_ratio);
// Parameter set `index` (any output may be NULL); *count and *nal_length are
// set even when index is out of range, which is then "illegal argument".
int32_t format_description_get_h264_parameter_set_at_index(const format_description* fd, size_t index,
                                                           const uint8_t** set, size_t* size, size_t* count,
                                                           int32_t* nal_unit_header_length);
// The H.264 decoder configuration record ('avcC') of the description: its
// sequence and picture parameter sets and its NAL length size. False when it
// has no sequence or picture parameter set, or one that does not fit.
bool format_description_make_h264_avcC(const format_description* fd, std::vector<uint8_t>* out);
// The stream description of an audio description, else NULL.
const audio_stream_description* format_description_get_stream_basic_description(const format_description* fd);
// The magic cookie and its size, or NULL and 0.
const uint8_t* format_description_get_magic_cookie(const format_description* fd, size_t* size);
