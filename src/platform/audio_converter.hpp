// Audio converters: linear PCM of one layout to another (sample format,
// interleaving, channel count; same rate), and float PCM to AAC low
// complexity, 1,024 frames per packet.
//
// The caller pulls converted packets with audio_converter_fill_complex_buffer;
// the converter asks an input function for the data it needs. The input
// function reports how many frames it gives (it may give more than asked when
// the converter encodes: the surplus waits inside the converter) and a
// status: 0 with no frame means the end of the data, which makes an encoder
// flush what it holds; any other status with no frame stops the call, which
// returns that status with the packets produced so far.
//
// The encoder's magic cookie is the stream's AudioSpecificConfig; its prime
// information gives the frames of encoder delay that lead the decoded output.
//
// A converter is used from one thread at a time. Errors are negative values.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/format_description.hpp"
#include "platform/sample_buffer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

struct audio_stream_packet_description {
    int64_t start_offset;               // of the packet in the output buffer
    uint32_t variable_frames_in_packet; // 0: the format's frames per packet
    uint32_t data_byte_size;
};

struct audio_class_description {
    uint32_t type; // AUDIO_ENCODER_TYPE
    uint32_t subtype;
    uint32_t manufacturer;
};

inline constexpr uint32_t AUDIO_ENCODER_TYPE = pixel_fourcc("aenc");
inline constexpr uint32_t AUDIO_FORMAT_FLAG_AAC_LC = 2; // format flags of an AAC description: the object type

struct audio_converter_prime_info {
    uint32_t leading_frames;
    uint32_t trailing_frames;
};

struct audio_converter;

// Called by the converter for more input: *io_number_packets holds the frames
// wanted on entry and the frames given on return; io_data's buffers are
// pointed at the data (one per channel for non-interleaved input), which
// stays the caller's. packet_descriptions (may be NULL) is set to NULL.
using audio_converter_input_proc = int32_t (*)(audio_converter* converter, uint32_t* io_number_packets,
                                               audio_buffer_list* io_data,
                                               audio_stream_packet_description** packet_descriptions,
                                               void* user_data);

extern const c3_class audio_converter_class;

struct _audio_converter_impl;

struct audio_converter : c3_obj {
    audio_stream_description in{};
    audio_stream_description out{};
    std::unique_ptr<_audio_converter_impl> impl;

    audio_converter();
    ~audio_converter() override;
};

// The installed encoders of a format (AUDIO_FORMAT_MPEG4_AAC has one); other
// formats give an empty list. 0 or an error.
int32_t audio_format_get_encoders(uint32_t format_id, std::vector<audio_class_description>* out);

// PCM to PCM at the same rate, or float PCM to AAC-LC of the same rate and
// channel count. TDU_ERR_NOT_SUPPORTED for any other pair, with the reason in
// the error ring.
int32_t audio_converter_new(const audio_stream_description* in, const audio_stream_description* out,
                            c3_ref<audio_converter>* converter);
// The same with the encoder chosen from classes (count 0: the default); a
// class that is not installed is TDU_ERR_NOT_SUPPORTED.
int32_t audio_converter_new_specific(const audio_stream_description* in, const audio_stream_description* out,
                                     uint32_t count, const audio_class_description* classes,
                                     c3_ref<audio_converter>* converter);

// Fills out_data with at most *io_output_packets packets (frames for PCM; the
// output list has one buffer per output channel for non-interleaved PCM, one
// buffer for AAC) and sets *io_output_packets to the count produced. For AAC,
// packet_descriptions (one per packet) gives each packet's place and size and
// out_data's byte size becomes the bytes used; a packet larger than the space
// left is TDU_ERR_OVERFLOW. Returns 0, the input function's status, or an
// error.
int32_t audio_converter_fill_complex_buffer(audio_converter* converter, audio_converter_input_proc input,
                                            void* user_data, uint32_t* io_output_packets,
                                            audio_buffer_list* out_data,
                                            audio_stream_packet_description* packet_descriptions);
// Drops what the converter holds; an encoder starts a new stream (with its
// delay again).
int32_t audio_converter_reset(audio_converter* converter);

// Encoder properties. The bit rate (bits per second) applies from the next
// stream on and is clamped by the encoder to what the format allows.
int32_t audio_converter_set_encode_bit_rate(audio_converter* converter, uint32_t bits_per_second);
int32_t audio_converter_get_encode_bit_rate(audio_converter* converter, uint32_t* bits_per_second);
// The largest packet the converter produces, in bytes.
int32_t audio_converter_get_maximum_output_packet_size(audio_converter* converter, uint32_t* size);
int32_t audio_converter_get_prime_info(audio_converter* converter, audio_converter_prime_info* info);
int32_t audio_converter_get_magic_cookie_size(audio_converter* converter, uint32_t* size);
// Copies at most *io_size bytes of the cookie and sets *io_size to the count.
int32_t audio_converter_get_magic_cookie(audio_converter* converter, void* data, uint32_t* io_size);
