// MPEG-4 audio configuration of an AAC stream: the ES descriptor of an "esds"
// atom down to its AudioSpecificConfig, and the sampling-frequency table.
//
// Plain reentrant functions over caller-owned memory. Input bytes are
// untrusted: every read is bounds-checked and malformed input gives a
// negative error value (TDU_ERR_BAD_FORMAT unless stated), reported into the
// error ring.
#pragma once

#include <cstdint>

// Cleared before decoding. The element lists of the program config element
// and its comment are skipped, not kept.
struct aac_audio_specific_config {
    int32_t audioObjectType;
    int32_t samplingFrequencyIndex;
    int32_t samplingFrequency; // only with index 15
    int32_t channelConfiguration;
    uint8_t frameLengthFlag;
    uint8_t dependsOnCoreCoder;
    uint8_t extensionFlag;
    uint8_t extensionFlag3;
    int32_t coreCoderDelay;
    // program_config_element(), present when channelConfiguration is 0
    uint8_t element_instance_tag;
    uint8_t object_type;
    uint8_t sampling_frequency_index;
    uint8_t num_front_channel_elements;
    uint8_t num_side_channel_elements;
    uint8_t num_back_channel_elements;
    uint8_t num_lfe_channel_elements;
    uint8_t num_assoc_data_elements;
    uint8_t num_valid_cc_elements;
    uint8_t mono_mixdown_present;
    uint8_t mono_mixdown_element_number;
    uint8_t stereo_mixdown_present;
    uint8_t stereo_mixdown_element_number;
    uint8_t matrix_mixdown_idx_present;
    uint8_t matrix_mixdown_idx;
    uint8_t pseudo_surround_enable;
    uint8_t comment_field_bytes;
};

// Cleared before decoding.
struct aac_esd_info {
    int32_t dec_specific_info_offset; // from the start of the descriptor
    int32_t dec_specific_info_length;
    aac_audio_specific_config config;
};

int32_t aac_decode_audio_specific_config(const uint8_t* data, int32_t size,
                                         aac_audio_specific_config* config);
// data starts at the ES_Descriptor tag (the body of an "esds" atom after its
// version/flags word). A descriptor chain that stops before the
// DecoderSpecificInfo decodes with success and an empty record.
int32_t aac_decode_elementary_stream_descriptor(const uint8_t* data, int32_t size, aac_esd_info* info);
// Rate in Hz, or an error for a reserved index.
int32_t aac_get_sample_rate(const aac_audio_specific_config* config);

// The ES descriptor of an MPEG-4 AAC stream around its AudioSpecificConfig
// (what aac_decode_elementary_stream_descriptor reads back): ES_ID 0, a
// DecoderConfigDescriptor for MPEG-4 audio with the decoder buffer size in
// bytes and the maximum and average bit rates, the config as its
// DecoderSpecificInfo, and the predefined SLConfigDescriptor. *out is
// allocated (malloc) for the caller. TDU_ERR_ILLEGAL_ARGUMENT when the config
// is empty or does not decode, or a value does not fit its field.
int32_t aac_elementary_stream_descriptor_create(const uint8_t* asc, int32_t asc_size, int32_t buffer_size,
                                                uint32_t max_bitrate, uint32_t avg_bitrate, uint8_t** out,
                                                int32_t* out_size);
