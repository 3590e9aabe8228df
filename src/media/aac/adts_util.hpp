// The 7-byte ADTS frame header (protection absent) read and written.
//
// Plain reentrant functions. Frames are untrusted bytes: readers never look
// past the bytes available and fail with a negative error value.
#pragma once

#include <cstdint>

// aac_frame_length of the frame, 0 when fewer than 7 bytes are available, or
// an error.
int32_t adts_decode_frame_size(const uint8_t* frame, int32_t available);
// aac_frame_length, 0 when fewer than 7 bytes are available, or an error.
// payload_size and raw_data_blocks may be null.
int32_t adts_decode_frame_header(const uint8_t* frame, int32_t available, int full_decode,
                                 int32_t* payload_size, int32_t* raw_data_blocks);
// Writes the header of a frame holding one raw data block of payload_size
// bytes into out[0..6]. Returns 0, or TDU_ERR_ILLEGAL_ARGUMENT when a value
// does not fit its field.
int32_t adts_encode_frame_header(uint8_t* out, int32_t audio_object_type, int32_t sampling_frequency_index,
                                 int32_t channel_configuration, int32_t payload_size);
