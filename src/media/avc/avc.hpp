// H.264 bitstream helpers: a bit reader with exp-Golomb codes, the sequence
// parameter set decoder (with VUI and HRD), SEI and access-unit-delimiter
// decoders, the AVC decoder configuration record ("avcC") built and read,
// emulation-prevention bytes inserted and removed, NAL unit readers over
// files and a tool that splits a byte stream into one file per NAL unit.
//
// Everything is a plain function over caller-owned memory; all functions are
// reentrant and may be called on any thread. Input bytes are untrusted: every
// reader is bounds-checked and malformed input gives a negative error value
// (TDU_ERR_BAD_FORMAT unless stated), reported into the error ring.
//
// Bit buffers are (data, length in bits, position); position i is bit
// (7 - i % 8) of byte i / 8. Bit readers return the number of bits consumed.
#pragma once

#include <cstdint>
#include <cstdio>

struct avc_hrd_cpb_entry {
    int32_t bit_rate_value_minus1;
    int32_t cpb_size_value_minus1;
    uint8_t cbr_flag;
};

struct avc_hrd {
    int32_t cpb_cnt_minus1;
    uint8_t bit_rate_scale;
    uint8_t cpb_size_scale;
    uint8_t initial_cpb_removal_delay_length_minus1;
    uint8_t cpb_removal_delay_length_minus1;
    uint8_t dpb_output_delay_length_minus1;
    uint8_t time_offset_length;
    // Set by the caller: number of entries cpb_entries can take.
    int32_t cpb_capacity;
    // Caller-owned array receiving every CPB's values, or null.
    avc_hrd_cpb_entry* cpb_entries;
    // The first CPB's values.
    int32_t bit_rate_value_minus1;
    int32_t cpb_size_value_minus1;
    uint8_t cbr_flag;
};

struct avc_vui {
    uint8_t aspect_ratio_info_present_flag;
    int32_t aspect_ratio_idc;
    int32_t sar_width;
    int32_t sar_height;
    uint8_t overscan_info_present_flag;
    uint8_t overscan_appropriate_flag;
    uint8_t video_signal_type_present_flag;
    int32_t video_format;
    uint8_t video_full_range_flag;
    uint8_t colour_description_present_flag;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    uint8_t chroma_loc_info_present_flag;
    int32_t chroma_sample_loc_type_top_field;
    int32_t chroma_sample_loc_type_bottom_field;
    uint8_t timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint8_t fixed_frame_rate_flag;
    uint8_t nal_hrd_parameters_present_flag;
    avc_hrd nal_hrd;
    uint8_t vcl_hrd_parameters_present_flag;
    avc_hrd vcl_hrd;
    uint8_t low_delay_hrd_flag;
    uint8_t pic_struct_present_flag;
    uint8_t bitstream_restriction_flag;
    uint8_t motion_vectors_over_pic_boundaries_flag;
    int32_t max_bytes_per_pic_denom;
    int32_t max_bits_per_mb_denom;
    int32_t log2_max_mv_length_horizontal;
    int32_t log2_max_mv_length_vertical;
    int32_t max_num_reorder_frames;
    int32_t max_dec_frame_buffering;
};

// A decoded sequence parameter set (zeroed before decoding).
struct avc_sps {
    int32_t profile_idc;
    uint8_t constraint_set0_flag;
    uint8_t constraint_set1_flag;
    uint8_t constraint_set2_flag;
    uint8_t constraint_set3_flag;
    uint8_t constraint_set4_flag;
    uint8_t constraint_set5_flag;
    int32_t level_idc;
    int32_t seq_parameter_set_id;
    int32_t chroma_format_idc; // 1 when the profile does not carry it
    uint8_t separate_colour_plane_flag;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    uint8_t qpprime_y_zero_transform_bypass_flag;
    uint8_t seq_scaling_matrix_present_flag;
    int32_t log2_max_frame_num_minus4;
    int32_t pic_order_cnt_type;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    // The per-frame offsets of the cycle are read and dropped.
    int32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t max_num_ref_frames;
    uint8_t gaps_in_frame_num_value_allowed_flag;
    int32_t pic_width_in_mbs_minus1;
    int32_t pic_height_in_map_units_minus1;
    uint8_t frame_mbs_only_flag;
    uint8_t mb_adaptive_frame_field_flag;
    uint8_t direct_8x8_inference_flag;
    uint8_t frame_cropping_flag;
    int32_t frame_crop_left_offset;
    int32_t frame_crop_right_offset;
    int32_t frame_crop_top_offset;
    int32_t frame_crop_bottom_offset;
    uint8_t vui_parameters_present_flag;
    avc_vui vui;
    // Derived after decoding from chroma_format_idc, separate_colour_plane_flag
    // and frame_mbs_only_flag.
    uint8_t SubWidthC;
    uint8_t SubHeightC;
    uint8_t ChromaArrayType;
    uint8_t CropUnitX;
    uint8_t CropUnitY;
};

struct avc_sei_message {
    int32_t payload_type;
    int32_t payload_offset; // from the start of the RBSP
    int32_t payload_size;
};

struct avc_avcC_header {
    // The record's first four bytes as they stand.
    uint8_t configuration_version;
    uint8_t profile_indication;
    uint8_t profile_compatibility;
    uint8_t level_indication;
    int32_t nal_length_size; // 1 to 4
    int32_t sps_nalu_count;
    int32_t pps_nalu_count;
    uint8_t bad_reserved_bits; // some reserved bit that should be 1 is 0
    uint8_t has_extension;
    uint8_t chroma_format;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t sps_ext_count;
    int32_t trailing_size; // bytes left after everything parsed
};

// ---- bit reader -------------------------------------------------------------
// One bit; returns 1.
int32_t avc_bitbuf_u_b(const uint8_t* data, int64_t len, int64_t pos, uint8_t* out);
// n bits (n at most 8, resp. 32), most significant first; return n.
int32_t avc_bitbuf_u_u8(const uint8_t* data, int64_t len, int64_t pos, int n, uint8_t* out);
int32_t avc_bitbuf_u_i32(const uint8_t* data, int64_t len, int64_t pos, int n, uint32_t* out);
// Unsigned exp-Golomb value (0 to 2,147,483,647).
int32_t avc_decode_exp_golomb_i32(const uint8_t* data, int64_t len, int64_t pos, int32_t* out);
int32_t avc_bitbuf_ue_i32(const uint8_t* data, int64_t len, int64_t pos, int32_t* out);
// Signed exp-Golomb value: 0, 1, -1, 2, -2, ...
int32_t avc_bitbuf_se_i32(const uint8_t* data, int64_t len, int64_t pos, int32_t* out);

// ---- parameter sets and other units ---------------------------------------
// The RBSP starts at profile_idc: the caller has removed the NAL header byte
// and the emulation-prevention bytes. Returns 0 or an error.
int32_t avc_decode_sps_rbsp(const uint8_t* rbsp, int32_t size, avc_sps* sps);
// The pieces of the SPS decode; each returns the bits consumed. The SPS
// starts at bit 0 (pos must be 0).
int32_t avc_bitbuf_seq_parameter_set(const uint8_t* data, int64_t len, int64_t pos, avc_sps* sps);
int32_t avc_bitbuf_vui_parameters(const uint8_t* data, int64_t len, int64_t pos, avc_vui* vui);
// hrd->cpb_capacity and hrd->cpb_entries are read; the rest is written.
int32_t avc_bitbuf_hrd_parameters(const uint8_t* data, int64_t len, int64_t pos, avc_hrd* hrd);
int32_t avc_bitbuf_rbsp_trailing_bits(const uint8_t* data, int64_t len, int64_t pos);
// Number of messages (which may exceed capacity; the first `capacity` are
// stored) or an error.
int32_t avc_decode_sei_rbsp(const uint8_t* rbsp, int32_t size, avc_sei_message* messages, int32_t capacity);
// nal includes its header byte.
int32_t avc_decode_access_unit_delimiter_nalu(const uint8_t* nal, int32_t size, int32_t* primary_pic_type);

// ---- avcC ---------------------------------------------------------------------
// Builds a record from SPS and PPS units (NAL header included). *out is a
// newly allocated (malloc) buffer that the caller frees. At most 31 SPS,
// 255 PPS, units shorter than 65,536 bytes, nal_length_size 1 to 4.
int32_t avc_avcC_create(const uint8_t* const* sps, const int32_t* sps_sizes, int32_t sps_count,
                        const uint8_t* const* pps, const int32_t* pps_sizes, int32_t pps_count,
                        int32_t nal_length_size, uint8_t** out, int32_t* out_size);
int32_t avc_avcC_create_single(const uint8_t* sps, int32_t sps_size, const uint8_t* pps, int32_t pps_size,
                               int32_t nal_length_size, uint8_t** out, int32_t* out_size);
// 0, or a plain -1 (nothing reported) when the record is cut short.
int32_t avc_avcC_decode(const uint8_t* data, int32_t size, avc_avcC_header* header);
// Offset (from the start of the record) and size of the index-th parameter
// set, NAL header included: 0, or -1 when there is no such entry or a length
// runs past the end.
int32_t avc_avcC_get_sps(const uint8_t* data, int32_t size, int32_t index, int32_t* offset,
                         int32_t* nal_size);
int32_t avc_avcC_get_pps(const uint8_t* data, int32_t size, int32_t index, int32_t* offset,
                         int32_t* nal_size);

// ---- emulation prevention -----------------------------------------------
// Escapes buf in place. The buffer must hold len + (len + 1) / 2 bytes (the
// worst case when a zero run is carried in). The zero-run state (or null)
// carries over between pieces, so a payload escaped in pieces comes out as if
// escaped at once.
void avc_insert_emulation_prevention_three_byte(uint8_t* buf, int32_t* len, int32_t* zero_run);
// Unescapes src into dst (which may be the same buffer) until src is consumed
// or dst_capacity bytes are produced. Returns the bytes produced; *src_stop
// and *dst_end (when given) receive where the source stopped and where the
// output ends.
int32_t avc_remove_emulation_prevention_three_byte(const uint8_t* src, int32_t src_len,
                                                   const uint8_t** src_stop, uint8_t* dst,
                                                   int32_t dst_capacity, uint8_t** dst_end,
                                                   int32_t* zero_run);

// ---- files --------------------------------------------------------------------
// The next unit of an Annex B byte stream, without its start code. The first
// call returns the bytes before the first start code (normally 0). *buffer
// grows by realloc and stays the caller's; a null *buffer resets *capacity.
// Returns the unit's length or an error; *at_end is set when nothing was left.
int32_t avc_nal_read(FILE* file, uint8_t** buffer, int32_t* capacity, int* at_end);
// One unit of a stream of 4-byte big-endian length prefixes.
int32_t avc_nal_read_avc1(FILE* file, uint8_t** buffer, int32_t* capacity, int* at_end);
// The rest of the file from its current position as one unit.
int32_t avc_nal_read_full_file(FILE* file, uint8_t** buffer, int32_t* capacity, int* at_end);
// Writes every unit of the byte-stream file input_path into its own file
// named after output_prefix, the unit's number and type.
int32_t avc_split(const char* input_path, const char* output_prefix);
