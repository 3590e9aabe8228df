/*
 * Parses and writes H.264 data at several levels: bit fields, parameter sets, SEI and delimiter
 * units, the avcC record, emulation prevention and whole units in files. The bit readers return
 * the bits consumed or a negative error; the parameter-set parsers chain them by advancing a
 * position, and the SPS parser calls the VUI parser, which calls the HRD parser. The file readers
 * share one calling pattern: a caller-owned buffer that grows across calls, the unit's size as the
 * result, and at_end to tell an empty unit from the end of input. The splitter drives the
 * start-code reader in a loop.
 */
#include "media/avc/avc.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "media/bitbuf.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Range check of the composite parsers, whose results (bit counts) are 32-bit.
bool _bad_range(int64_t len, int64_t pos) {
    // With len capped at INT32_MAX, the difference p - pos fits the int32_t result. A pos equal to
    // len passes, and the first read then reports the truncation.
    return len < 0 || len > INT32_MAX || pos < 0 || pos > len;
}

bool _is_high_profile(int32_t profile_idc) {
    // An SPS with one of these profiles carries extra chroma, bit depth and scaling fields. A
    // profile wrongly left out or added would make the parser read every later field from the
    // wrong bit.
    switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
        return true;
    default:
        return false;
    }
}

// Walks count length-prefixed units from *p; false when a length or a unit
// runs past size.
bool _avcC_walk(const uint8_t* data, int64_t size, int64_t* p, int32_t count) {
    // On success *p is just past the last unit; on failure it may have moved part of the way. A
    // count of 0 succeeds without moving, and units of length 0 are accepted.
    for (int32_t i = 0; i < count; i++) {
        // The length field is checked before it is read, and the unit before it is skipped. The
        // 64-bit position keeps these sums from overflowing when size is near INT32_MAX.
        if (*p + 2 > size) return false;
        int64_t n = tdu_br_u16be_at(data + *p);
        *p += 2;
        if (*p + n > size) return false;
        *p += n;
    }
    return true;
}

// Locates the index-th unit of the SPS list (pps false) or the PPS list.
int32_t _avcC_locate(const uint8_t* data, int32_t size, bool pps, int32_t index, int32_t* offset,
                     int32_t* nal_size) {
    // Byte 5 holds the SPS count, so six bytes are the minimum. Failures return a plain -1 without
    // TDU_ERR, so asking for an index past the end reports nothing.
    if (!data || size <= 5 || index < 0) return -1;
    int64_t p = 6;
    int32_t count = data[5] & 0x1F;
    // The PPS list has no fixed offset: the whole SPS list must be walked to find its count byte.
    // With one 10-byte SPS at offset 8, the PPS count is at 18 and the first PPS at 21.
    if (pps) {
        if (!_avcC_walk(data, size, &p, count)) return -1;
        if (p >= size) return -1;
        count = data[p++];
    }
    if (index >= count) return -1;
    // Skips the units before the wanted one; the checks below then apply to the unit itself.
    if (!_avcC_walk(data, size, &p, index)) return -1;
    if (p + 2 > size) return -1;
    int64_t n = tdu_br_u16be_at(data + p);
    if (p + 2 + n > size) return -1;
    // The offset points past the two length bytes, at the unit's first byte. Either output may be
    // null.
    if (offset) *offset = int32_t(p + 2);
    if (nal_size) *nal_size = int32_t(n);
    return 0;
}

// Makes room for n bytes in the caller's growing buffer.
int32_t _grow(uint8_t** buffer, int32_t* capacity, int32_t n) {
    // Without a buffer the old capacity means nothing, and keeping it could skip the allocation.
    if (!*buffer) *capacity = 0;
    if (n <= *capacity) return 0;
    // When realloc fails, the old block stays valid in *buffer and still belongs to the caller.
    auto* b = static_cast<uint8_t*>(realloc(*buffer, size_t(n)));
    if (!b) return TDU_ERR(TDU_ERR_SYSTEM, "%s", "cannot reallocate nal buffer");
    *buffer = b;
    *capacity = n;
    return 0;
}

} // namespace

// ---- bit reader -------------------------------------------------------------

int32_t avc_bitbuf_u_b(const uint8_t* data, int64_t len, int64_t pos, uint8_t* out) {
    // On error *out keeps its value, as in the other readers of this group.
    if (!bitbuf_fits(len, pos, 1)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    *out = uint8_t(bitbuf_bit(data, pos));
    return 1;
}

int32_t avc_bitbuf_u_u8(const uint8_t* data, int64_t len, int64_t pos, int n, uint8_t* out) {
    // A width that does not fit the output is the caller's mistake and gets a different error from
    // a short buffer.
    if (n < 0 || n > 8) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bit count out of range");
    if (!bitbuf_fits(len, pos, n)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    *out = uint8_t(bitbuf_peek(data, pos, n));
    return n;
}

int32_t avc_bitbuf_u_i32(const uint8_t* data, int64_t len, int64_t pos, int n, uint32_t* out) {
    // A full 32 bits is allowed, which is why the output is unsigned.
    if (n < 0 || n > 32) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bit count out of range");
    if (!bitbuf_fits(len, pos, n)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    *out = bitbuf_peek(data, pos, n);
    return n;
}

int32_t avc_decode_exp_golomb_i32(const uint8_t* data, int64_t len, int64_t pos, int32_t* out) {
    // Checks pos before the loop uses it to index data.
    if (!bitbuf_fits(len, pos, 0)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    // Counts the zeros before the first 1 bit; as many bits follow it. For 00101, j is 2 and the
    // following bits are 01, so the value is 2^2 - 1 + 1 = 4 and 5 bits are consumed.
    int64_t j = 0;
    for (;;) {
        if (pos + j >= len) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
        if (bitbuf_bit(data, pos + j)) break;
        j++;
    }
    // Tested before the shift and the peek below, which could not handle 32 or more bits.
    if (j >= 32) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "exp golomb value out of range");
    // The whole code is 2j + 1 bits long, so the j bits after the 1 must also be present.
    if (2 * j + 1 > len - pos) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    uint32_t b = bitbuf_peek(data, pos + j + 1, int(j));
    // With 31 zeros the base is 2^31 - 1, already the largest int32_t, so any nonzero remainder
    // would overflow.
    if (j == 31 && b != 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "exp golomb value out of range");
    *out = int32_t((uint64_t(1) << j) - 1 + b);
    return int32_t(2 * j + 1);
}

int32_t avc_bitbuf_ue_i32(const uint8_t* data, int64_t len, int64_t pos, int32_t* out) {
    return avc_decode_exp_golomb_i32(data, len, pos, out);
}

int32_t avc_bitbuf_se_i32(const uint8_t* data, int64_t len, int64_t pos, int32_t* out) {
    int32_t k;
    int32_t n = avc_decode_exp_golomb_i32(data, len, pos, &k);
    if (n < 0) return n;
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2. The
    // 64-bit sum keeps k + 1 from overflowing when k is INT32_MAX.
    int64_t m = (int64_t(k) + 1) / 2;
    *out = int32_t((k & 1) ? m : -m);
    return n;
}

// ---- parameter sets -------------------------------------------------------------

int32_t avc_bitbuf_hrd_parameters(const uint8_t* data, int64_t len, int64_t pos, avc_hrd* hrd) {
    // cpb_entries and cpb_capacity are inputs, so the caller must set or clear them before this
    // call.
    if (_bad_range(len, pos)) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad bit range");
    const char* text = "hrd params format error";
    int64_t p = pos;
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &hrd->cpb_cnt_minus1), text);
    BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 4, &hrd->bit_rate_scale), text);
    BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 4, &hrd->cpb_size_scale), text);
    // Every entry takes at least three bits, so a huge count ends in a
    // truncated read rather than a long loop past the data.
    for (int64_t i = 0; i <= hrd->cpb_cnt_minus1; i++) {
        // Each entry is decoded into a local first, because it has to be read whether or not there
        // is room to keep it.
        avc_hrd_cpb_entry e = {};
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &e.bit_rate_value_minus1), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &e.cpb_size_value_minus1), text);
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &e.cbr_flag), text);
        // The first entry is also kept in the structure itself, so its values are available
        // without an entry array.
        if (i == 0) {
            hrd->bit_rate_value_minus1 = e.bit_rate_value_minus1;
            hrd->cpb_size_value_minus1 = e.cpb_size_value_minus1;
            hrd->cbr_flag = e.cbr_flag;
        }
        // Entries beyond the capacity are parsed and dropped without an error; cpb_cnt_minus1 + 1
        // still tells how many the stream has.
        if (hrd->cpb_entries && i < hrd->cpb_capacity) hrd->cpb_entries[i] = e;
    }
    BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 5, &hrd->initial_cpb_removal_delay_length_minus1), text);
    BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 5, &hrd->cpb_removal_delay_length_minus1), text);
    BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 5, &hrd->dpb_output_delay_length_minus1), text);
    BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 5, &hrd->time_offset_length), text);
    return int32_t(p - pos);
}

int32_t avc_bitbuf_vui_parameters(const uint8_t* data, int64_t len, int64_t pos, avc_vui* v) {
    if (_bad_range(len, pos)) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad bit range");
    const char* text = "vui params format error";
    int64_t p = pos;
    // The readers write through uint8_t and uint32_t pointers, so values bound for fields of other
    // types pass through these two.
    uint8_t u8;
    uint32_t u32;
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->aspect_ratio_info_present_flag), text);
    // Values behind a flag are read only when it is 1, here and below. Otherwise the field is left
    // as the caller had it, so v should be cleared beforehand.
    if (v->aspect_ratio_info_present_flag) {
        BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 8, &u8), text);
        v->aspect_ratio_idc = u8;
        // 255 means that the ratio is given as an explicit width and height instead of by number.
        if (v->aspect_ratio_idc == 255) {
            BITBUF_READ(avc_bitbuf_u_i32(data, len, p, 16, &u32), text);
            v->sar_width = int32_t(u32);
            BITBUF_READ(avc_bitbuf_u_i32(data, len, p, 16, &u32), text);
            v->sar_height = int32_t(u32);
        }
    }
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->overscan_info_present_flag), text);
    if (v->overscan_info_present_flag)
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->overscan_appropriate_flag), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->video_signal_type_present_flag), text);
    if (v->video_signal_type_present_flag) {
        BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 3, &u8), text);
        v->video_format = u8;
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->video_full_range_flag), text);
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->colour_description_present_flag), text);
        if (v->colour_description_present_flag) {
            BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 8, &u8), text);
            v->colour_primaries = u8;
            BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 8, &u8), text);
            v->transfer_characteristics = u8;
            BITBUF_READ(avc_bitbuf_u_u8(data, len, p, 8, &u8), text);
            v->matrix_coefficients = u8;
        }
    }
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->chroma_loc_info_present_flag), text);
    if (v->chroma_loc_info_present_flag) {
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->chroma_sample_loc_type_top_field), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->chroma_sample_loc_type_bottom_field), text);
    }
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->timing_info_present_flag), text);
    if (v->timing_info_present_flag) {
        BITBUF_READ(avc_bitbuf_u_i32(data, len, p, 32, &v->num_units_in_tick), text);
        BITBUF_READ(avc_bitbuf_u_i32(data, len, p, 32, &v->time_scale), text);
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->fixed_frame_rate_flag), text);
    }
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->nal_hrd_parameters_present_flag), text);
    // The nested parser returns its own bit count, which moves p past the entire HRD structure.
    if (v->nal_hrd_parameters_present_flag)
        BITBUF_READ(avc_bitbuf_hrd_parameters(data, len, p, &v->nal_hrd), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->vcl_hrd_parameters_present_flag), text);
    if (v->vcl_hrd_parameters_present_flag)
        BITBUF_READ(avc_bitbuf_hrd_parameters(data, len, p, &v->vcl_hrd), text);
    // This flag occurs once, even when both HRD structures are present.
    if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->low_delay_hrd_flag), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->pic_struct_present_flag), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->bitstream_restriction_flag), text);
    if (v->bitstream_restriction_flag) {
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &v->motion_vectors_over_pic_boundaries_flag), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->max_bytes_per_pic_denom), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->max_bits_per_mb_denom), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->log2_max_mv_length_horizontal), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->log2_max_mv_length_vertical), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->max_num_reorder_frames), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &v->max_dec_frame_buffering), text);
    }
    return int32_t(p - pos);
}

int32_t avc_bitbuf_seq_parameter_set(const uint8_t* data, int64_t len, int64_t bit_index, avc_sps* s) {
    // The first three bytes are read directly from data and the final p is returned as the length;
    // both hold only for a start at bit 0.
    TDU_ASSERT(bit_index == 0);
    // Must come before the direct reads of data[0] to data[2], which need 24 bits.
    if (len <= 23) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "rbsp too small");
    if (_bad_range(len, bit_index)) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad bit range");
    const char* text = "rbsp format error";
    s->profile_idc = data[0];
    s->constraint_set0_flag = (data[1] >> 7) & 1;
    s->constraint_set1_flag = (data[1] >> 6) & 1;
    s->constraint_set2_flag = (data[1] >> 5) & 1;
    s->constraint_set3_flag = (data[1] >> 4) & 1;
    s->constraint_set4_flag = (data[1] >> 3) & 1;
    s->constraint_set5_flag = (data[1] >> 2) & 1;
    s->level_idc = data[2];
    // Continues after the three bytes taken above.
    int64_t p = 24;
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->seq_parameter_set_id), text);
    if (_is_high_profile(s->profile_idc)) {
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->chroma_format_idc), text);
        if (s->chroma_format_idc == 3)
            BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->separate_colour_plane_flag), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->bit_depth_luma_minus8), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->bit_depth_chroma_minus8), text);
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->qpprime_y_zero_transform_bypass_flag), text);
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->seq_scaling_matrix_present_flag), text);
        // The matrices are coded with variable length, so the fields after them cannot be found
        // without decoding them.
        if (s->seq_scaling_matrix_present_flag)
            return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "decoding seq_scaling_matrix not implemented");
    } else {
        // Profiles without the field use 4:2:0. Leaving 0 here would make avc_decode_sps_rbsp
        // choose the monochrome crop units.
        s->chroma_format_idc = 1;
    }
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->log2_max_frame_num_minus4), text);
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->pic_order_cnt_type), text);
    // A type other than 0 or 1 adds no fields here and is not rejected.
    if (s->pic_order_cnt_type == 0) {
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->log2_max_pic_order_cnt_lsb_minus4), text);
    } else if (s->pic_order_cnt_type == 1) {
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->delta_pic_order_always_zero_flag), text);
        BITBUF_READ(avc_bitbuf_se_i32(data, len, p, &s->offset_for_non_ref_pic), text);
        BITBUF_READ(avc_bitbuf_se_i32(data, len, p, &s->offset_for_top_to_bottom_field), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->num_ref_frames_in_pic_order_cnt_cycle), text);
        // Each offset takes at least one bit: a huge count ends at the data's end.
        for (int64_t i = 0; i < s->num_ref_frames_in_pic_order_cnt_cycle; i++) {
            // The offsets are not kept, but their lengths vary, so each one must be decoded to
            // find the next.
            int32_t dropped;
            BITBUF_READ(avc_bitbuf_se_i32(data, len, p, &dropped), text);
        }
    }
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->max_num_ref_frames), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->gaps_in_frame_num_value_allowed_flag), text);
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->pic_width_in_mbs_minus1), text);
    BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->pic_height_in_map_units_minus1), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->frame_mbs_only_flag), text);
    // The adaptive flag is in the stream only when frame_mbs_only_flag is 0.
    if (!s->frame_mbs_only_flag)
        BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->mb_adaptive_frame_field_flag), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->direct_8x8_inference_flag), text);
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->frame_cropping_flag), text);
    if (s->frame_cropping_flag) {
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->frame_crop_left_offset), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->frame_crop_right_offset), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->frame_crop_top_offset), text);
        BITBUF_READ(avc_bitbuf_ue_i32(data, len, p, &s->frame_crop_bottom_offset), text);
    }
    BITBUF_READ(avc_bitbuf_u_b(data, len, p, &s->vui_parameters_present_flag), text);
    if (s->vui_parameters_present_flag) BITBUF_READ(avc_bitbuf_vui_parameters(data, len, p, &s->vui), text);
    return int32_t(p);
}

int32_t avc_bitbuf_rbsp_trailing_bits(const uint8_t* data, int64_t len, int64_t pos) {
    const char* text = "trailing bit format error";
    uint8_t bit;
    // Expects a 1 bit and then zeros up to the next byte boundary. From bit 29 it takes bits 29 to
    // 31 and returns 3; from an aligned position it takes a full byte and returns 8.
    int32_t n = avc_bitbuf_u_b(data, len, pos, &bit);
    if (n < 0) return TDU_ERR_PASS(n, "%s", text);
    if (bit != 1) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", text);
    int64_t p = pos + 1;
    // Alignment is counted from the start of data, so pos must be relative to that as well.
    while (p & 7) {
        n = avc_bitbuf_u_b(data, len, p, &bit);
        if (n < 0) return TDU_ERR_PASS(n, "%s", text);
        if (bit != 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", text);
        p++;
    }
    return int32_t(p - pos);
}

int32_t avc_decode_sps_rbsp(const uint8_t* rbsp, int32_t size, avc_sps* sps) {
    // Also sets the cpb_entries pointers to null, so an SPS decoded through here keeps only the
    // first entry of each HRD list.
    memset(sps, 0, sizeof *sps);
    // rbsp starts at profile_idc: the NAL header byte and the emulation prevention bytes must
    // already be gone.
    if (size < 0 || (size > 0 && !rbsp)) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad rbsp");
    int64_t len = int64_t(size) * 8;
    if (len > INT32_MAX) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "rbsp too large");
    int32_t n = avc_bitbuf_seq_parameter_set(rbsp, len, 0, sps);
    if (n < 0) return TDU_ERR_PASS(n, "%s", "bad seq_parameter_set");
    int32_t t = avc_bitbuf_rbsp_trailing_bits(rbsp, len, n);
    if (t < 0) return TDU_ERR_PASS(t, "%s", "bad rbsp_trailing_bits");
    // The SPS and its trailing bits must fill the buffer exactly, so even one extra zero byte
    // after them is an error.
    if (int64_t(n) + t != len) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected trailing data in sps");

    // The crop units turn the frame_crop offsets into luma samples. When fields are possible (f is
    // 0), vertical units double because a map unit then covers two macroblock rows.
    int f = sps->frame_mbs_only_flag ? 1 : 0;
    switch (sps->chroma_format_idc) {
    case 0:
        sps->SubWidthC = 0, sps->SubHeightC = 0, sps->ChromaArrayType = 0;
        sps->CropUnitX = 1, sps->CropUnitY = uint8_t(2 - f);
        break;
    // For a progressive 4:2:0 stream CropUnitY is 2. With 68 macroblock rows, 1088 lines, a bottom
    // offset of 4 removes 8 lines and leaves 1080.
    case 1:
        sps->SubWidthC = 2, sps->SubHeightC = 2, sps->ChromaArrayType = 1;
        sps->CropUnitX = 2, sps->CropUnitY = uint8_t(2 * (2 - f));
        break;
    case 2:
        sps->SubWidthC = 2, sps->SubHeightC = 1, sps->ChromaArrayType = 2;
        sps->CropUnitX = 2, sps->CropUnitY = uint8_t(2 - f);
        break;
    case 3:
        // Separately coded planes are each handled like monochrome, so ChromaArrayType is 0
        // although chroma_format_idc is 3.
        if (sps->separate_colour_plane_flag) {
            sps->SubWidthC = 0, sps->SubHeightC = 0, sps->ChromaArrayType = 0;
        } else {
            sps->SubWidthC = 1, sps->SubHeightC = 1, sps->ChromaArrayType = 3;
        }
        sps->CropUnitX = 1, sps->CropUnitY = uint8_t(2 - f);
        break;
    default:
        // The parser accepts any value for this field, so the range is enforced here. The other
        // fields of sps are already filled by then.
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected chroma_format_idc value in sps");
    }
    return 0;
}

// ---- SEI and access unit delimiter ------------------------------------------

int32_t avc_decode_sei_rbsp(const uint8_t* rbsp, int32_t size, avc_sei_message* messages, int32_t capacity) {
    // messages may be null when capacity is 0, which makes the call a pure count.
    if (size < 0 || capacity < 0 || (capacity > 0 && !messages) || (size > 0 && !rbsp))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad sei arguments");
    const char* truncated = "truncated sei rbsp";
    int64_t p = 0;
    int32_t count = 0;
    for (;;) {
        // Type and size: the sum of the bytes while each is 0xFF, plus the
        // first byte below 0xFF.
        int64_t v[2] = {0, 0};
        // The first pass reads the type and the second the size. The bytes FF 05 give 255 + 5 =
        // 260, and a byte of 0 ends the number at once.
        for (int64_t& x : v) {
            for (;;) {
                if (p >= size) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", truncated);
                uint8_t b = rbsp[p++];
                x += b;
                if (b != 0xFF) break;
            }
        }
        // The sums are 64-bit because a long run of FF bytes can exceed int32_t.
        if (v[0] > INT32_MAX) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "sei payload type out of range");
        // The payload must end before the last byte, which ends the list.
        if (v[1] >= size - p) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", truncated);
        // Messages beyond the capacity are still counted, so a result above capacity tells the
        // caller how large the array must be. Offsets are relative to rbsp, and no payload is
        // copied.
        if (count < capacity) messages[count] = {int32_t(v[0]), int32_t(p), int32_t(v[1])};
        count++;
        p += v[1];
        // The size check above left at least one byte, so this read is in range. For 05 02 AA BB
        // 80 the message is type 5, offset 2, size 2, and the 80 at index 4 ends the list.
        if (rbsp[p] == 0x80) break;
    }
    if (p + 1 != size) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "sei rbsp contains extra data");
    return count;
}

int32_t avc_decode_access_unit_delimiter_nalu(const uint8_t* nal, int32_t size, int32_t* primary_pic_type) {
    // An empty unit has no header byte to look at.
    if (size < 1 || !nal) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "access unit delimiter nalu too small");
    // The low five bits of the first byte are the unit type; 9 is the access unit delimiter.
    if ((nal[0] & 0x1F) != 9)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "this is not a access unit delimiter nalu");
    if (size <= 1) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "access unit delimiter nalu too small");
    *primary_pic_type = nal[1] >> 5;
    // After the 3-bit type, the second byte must hold a stop bit and four zeros: in 09 F0 the type
    // is 7 and the rest is 0x10. *primary_pic_type is already written when this check fails.
    if (size != 2 || (nal[1] & 0x1F) != 0x10)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "access unit delimiter contains extra data");
    return 0;
}

// ---- avcC ---------------------------------------------------------------------

int32_t avc_avcC_create(const uint8_t* const* sps, const int32_t* sps_sizes, int32_t sps_count,
                        const uint8_t* const* pps, const int32_t* pps_sizes, int32_t pps_count,
                        int32_t nal_length_size, uint8_t** out, int32_t* out_size) {
    if (sps_count <= 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "you have to provide at least one sps");
    if (pps_count <= 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "you have to provide at least one pps");
    // Four bytes are needed because bytes 1 to 3 of the first SPS are copied into the record. The
    // size is tested before the header byte is read.
    for (int32_t i = 0; i < sps_count; i++) {
        if (sps_sizes[i] < 4) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "sps size too small");
        if ((sps[i][0] & 0x1F) != 7) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad sps header");
    }
    for (int32_t i = 0; i < pps_count; i++) {
        if (pps_sizes[i] <= 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "pps size too small");
        if ((pps[i][0] & 0x1F) != 8) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad pps header");
    }
    // What the record's fields cannot hold would come out as a corrupt record.
    if (sps_count > 31) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "too many sps");
    if (pps_count > 255) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "too many pps");
    if (nal_length_size < 1 || nal_length_size > 4)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad nal length size");
    // Six leading bytes and the PPS count make 7; each unit adds its size and a 2-byte length. A
    // 10-byte SPS and a 4-byte PPS give 7 + 12 + 6 = 25.
    int64_t size = 7;
    for (int32_t i = 0; i < sps_count; i++) {
        // A unit's length is stored in 16 bits. Together with the count limits this also keeps the
        // total well inside int32_t.
        if (sps_sizes[i] > 0xFFFF) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "sps too large");
        size += 2 + sps_sizes[i];
    }
    for (int32_t i = 0; i < pps_count; i++) {
        if (pps_sizes[i] > 0xFFFF) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "pps too large");
        size += 2 + pps_sizes[i];
    }
    auto* b = static_cast<uint8_t*>(calloc(size_t(size), 1));
    if (!b) return TDU_ERR(TDU_ERR_SYSTEM, "%s", "cannot allocate avcC record");
    b[0] = 1;
    // Profile, compatibility and level bytes come from the first SPS only; the others are not
    // compared with it.
    memcpy(b + 1, sps[0] + 1, 3);
    // The reserved high bits are ones: a length size of 4 gives FF, and one SPS gives E1 in the
    // next byte.
    b[4] = uint8_t(0xFC | (nal_length_size - 1));
    b[5] = uint8_t(0xE0 | sps_count);
    int64_t p = 6;
    // Writes the 16-bit length and then the unit at p. There is no bounds check, so the size
    // computed above must match what is written.
    auto put = [&](const uint8_t* unit, int32_t n) {
        tdu_bw_u16be_at(b + p, uint32_t(n));
        memcpy(b + p + 2, unit, size_t(n));
        p += 2 + n;
    };
    for (int32_t i = 0; i < sps_count; i++)
        put(sps[i], sps_sizes[i]);
    b[p++] = uint8_t(pps_count);
    for (int32_t i = 0; i < pps_count; i++)
        put(pps[i], pps_sizes[i]);
    // Confirms that both passes agree. The block then goes to the caller, who releases it with
    // free.
    TDU_ASSERT(p == size);
    *out = b;
    *out_size = int32_t(size);
    return 0;
}

int32_t avc_avcC_create_single(const uint8_t* sps, int32_t sps_size, const uint8_t* pps, int32_t pps_size,
                               int32_t nal_length_size, uint8_t** out, int32_t* out_size) {
    // The addresses of the parameters serve as arrays of one element.
    return avc_avcC_create(&sps, &sps_size, 1, &pps, &pps_size, 1, nal_length_size, out, out_size);
}

int32_t avc_avcC_decode(const uint8_t* data, int32_t size, avc_avcC_header* h) {
    // Cleared even if the record is then refused. After a failure in one of the walks, the fields
    // read before it remain set.
    memset(h, 0, sizeof *h);
    if (!data || size <= 5) return -1;
    h->configuration_version = data[0];
    h->profile_indication = data[1];
    h->profile_compatibility = data[2];
    h->level_indication = data[3];
    // Stored as size minus one, so the result is 1 to 4. A value of 3 is not refused.
    h->nal_length_size = (data[4] & 3) + 1;
    h->sps_nalu_count = data[5] & 0x1F;
    // True when any reserved high bit is 0. This is only noted, and decoding goes on.
    h->bad_reserved_bits = data[4] < 0xFC || data[5] < 0xE0;
    int64_t p = 6;
    if (!_avcC_walk(data, size, &p, h->sps_nalu_count)) return -1;
    if (p >= size) return -1;
    h->pps_nalu_count = data[p++];
    if (!_avcC_walk(data, size, &p, h->pps_nalu_count)) return -1;
    // The extension is recognised by at least four bytes being left, not by the profile. One to
    // three leftover bytes are reported as trailing_size.
    if (size - p > 3) {
        h->has_extension = 1;
        h->chroma_format = data[p] & 3;
        h->bit_depth_luma_minus8 = data[p + 1] & 7;
        h->bit_depth_chroma_minus8 = data[p + 2] & 7;
        h->sps_ext_count = data[p + 3];
        if (data[p] < 0xFC || data[p + 1] < 0xF8 || data[p + 2] < 0xF8) h->bad_reserved_bits = 1;
        p += 4;
        if (!_avcC_walk(data, size, &p, h->sps_ext_count)) return -1;
    }
    // Bytes after the last list are counted, not treated as an error.
    h->trailing_size = int32_t(size - p);
    return 0;
}

int32_t avc_avcC_get_sps(const uint8_t* data, int32_t size, int32_t index, int32_t* offset,
                         int32_t* nal_size) {
    return _avcC_locate(data, size, false, index, offset, nal_size);
}

int32_t avc_avcC_get_pps(const uint8_t* data, int32_t size, int32_t index, int32_t* offset,
                         int32_t* nal_size) {
    return _avcC_locate(data, size, true, index, offset, nal_size);
}

// ---- emulation prevention -----------------------------------------------------

void avc_insert_emulation_prevention_three_byte(uint8_t* buf, int32_t* len, int32_t* zero_run) {
    // buf needs room for the inserted bytes beyond *len, and the function cannot check this.
    // zero_run carries the zeros that ended the previous piece, so a pattern split between two
    // calls is still found.
    const int32_t n = *len;
    const int32_t run_in = zero_run ? *zero_run : 0;
    // First pass: how many bytes go in, so that the data can move once and
    // the escaped form be written front to back in place.
    int32_t k = 0;
    int32_t z = run_in;
    for (int32_t i = 0; i < n; i++) {
        uint8_t b = buf[i];
        // After two zeros, a byte of 0 to 3 gets a 03 in front: 00 00 01 becomes 00 00 03 01. The
        // run restarts at the insertion, so four zeros become 00 00 03 00 00.
        if (z >= 2 && b <= 3) k++, z = 0;
        z = b == 0 ? z + 1 : 0;
    }
    // Two input bytes at least lie between insertions; one more may come at
    // the very start when a zero run is carried in.
    TDU_ASSERT(k <= (n + 1) / 2);
    // Nothing to insert, so the data stays in place, but the zero run must still be handed on.
    if (k == 0) {
        if (zero_run) *zero_run = z;
        return;
    }
    // Moves the input up by k so that the output can be written from the front without overwriting
    // unread bytes.
    memmove(buf + k, buf, size_t(n));
    // The write position never passes the read position (w <= i + k).
    int32_t w = 0;
    z = run_in;
    for (int32_t i = 0; i < n; i++) {
        uint8_t b = buf[k + i];
        // Must make the same decision as the counting pass, or w would not end at n + k.
        if (z >= 2 && b <= 3) buf[w++] = 3, z = 0;
        buf[w++] = b;
        z = b == 0 ? z + 1 : 0;
    }
    TDU_ASSERT(w == n + k);
    *len = w;
    if (zero_run) *zero_run = z;
}

int32_t avc_remove_emulation_prevention_three_byte(const uint8_t* src, int32_t src_len,
                                                   const uint8_t** src_stop, uint8_t* dst,
                                                   int32_t dst_capacity, uint8_t** dst_end,
                                                   int32_t* zero_run) {
    // Only "two or more zeros" matters, so the run is kept between 0 and 2; a null pointer means
    // starting with none.
    int32_t z = zero_run ? *zero_run : 0;
    if (z > 2) z = 2;
    if (z < 0) z = 0;
    int64_t r = 0;   // source position
    int64_t run = 0; // start of the source bytes not yet moved
    int64_t w = 0;   // output position of that start
    // Kept bytes move in whole runs between removed ones. memmove and the equality test let dst be
    // the same buffer as src.
    auto flush = [&] {
        if (r > run && dst + w != src + run) memmove(dst + w, src + run, size_t(r - run));
        w += r - run;
        run = r;
    };
    // Pending bytes count towards the capacity. If dst fills just before a 03 to be removed, that
    // byte stays unread, and the next call drops it thanks to the carried run.
    while (r < src_len && w + (r - run) < dst_capacity) {
        uint8_t b = src[r];
        // Any 03 after two zeros is dropped, whatever follows it. The run restarts, so in 00 00 03
        // 03 only the first 03 goes.
        if (z == 2 && b == 3) {
            flush();
            r++;
            run = r;
            z = 0;
            continue;
        }
        z = b ? 0 : (z < 2 ? z + 1 : 2);
        r++;
    }
    flush();
    // Tells the caller where to resume, which is before src + src_len when the output filled up
    // first.
    if (src_stop) *src_stop = src + r;
    if (dst_end) *dst_end = dst + w;
    if (zero_run) *zero_run = z;
    return int32_t(w);
}

// ---- files --------------------------------------------------------------------

int32_t avc_nal_read(FILE* file, uint8_t** buffer, int32_t* capacity, int* at_end) {
    if (!file || !buffer || !capacity)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad nal read arguments");
    if (!*buffer) *capacity = 0;
    // Remembered because the file is read in blocks past the end of the unit and must be moved
    // back afterwards.
    int64_t start = tdu_ftell(file);
    if (start < 0) return TDU_ERR_PASS(int32_t(start), "%s", "cannot read the file position");
    const int32_t step = 8192;
    int32_t held = 0;
    // Lives outside the block loop so that a start code split between two blocks is still
    // recognised.
    int32_t zeros = 0;
    for (;;) {
        // The size limit is tested only when the buffer has to grow, so a larger buffer passed in
        // by the caller lets larger units through.
        if (held + step > *capacity) {
            if (held + step >= 1000001) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "nal too big");
            auto* b = static_cast<uint8_t*>(realloc(*buffer, size_t(*capacity) + step));
            if (!b) return TDU_ERR(tdu_err_from_errno(), "%s", "cannot reallocate nal buffer");
            *buffer = b;
            *capacity += step;
        }
        size_t got = fread(*buffer + held, 1, step, file);
        // A short read just leads to another round; only a read of nothing counts as the end. The
        // last unit is returned with at_end 0, and the next call reports the end with length 0.
        if (got == 0) {
            if (ferror(file)) return TDU_ERR(tdu_err_from_errno(), "%s", "cannot read nal from file");
            if (at_end) *at_end = held == 0;
            return held;
        }
        const uint8_t* b = *buffer;
        for (int32_t i = held; i < held + int32_t(got); i++) {
            // Any run of two or more zeros before a 01 is cut off: for 67 42 00 00 00 01, i is 5
            // and zeros is 3, so the length is 2. A start code right at the beginning gives length
            // 0 with at_end 0.
            if (b[i] == 1 && zeros >= 2) {
                // Places the file just after the start code, where the next call begins its unit.
                int32_t err = tdu_fseek(file, start + i + 1, SEEK_SET);
                if (err < 0) return TDU_ERR_PASS(err, "%s", "cannot move past the start code");
                if (at_end) *at_end = 0;
                return i - zeros;
            }
            zeros = b[i] == 0 ? zeros + 1 : 0;
        }
        held += int32_t(got);
    }
}

int32_t avc_nal_read_avc1(FILE* file, uint8_t** buffer, int32_t* capacity, int* at_end) {
    if (!file || !buffer || !capacity)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad nal read arguments");
    uint8_t h[4];
    // The unit is preceded by a 4-byte big-endian length; other length sizes are not handled here.
    size_t got = fread(h, 1, 4, file);
    if (got < 4) {
        if (ferror(file)) return TDU_ERR(tdu_err_from_errno(), "%s", "cannot read data from avc1 file");
        if (got == 0) {
            if (at_end) *at_end = 1;
            return 0;
        }
        // A length cut short is a damaged file, not its regular end.
        return TDU_ERR(TDU_ERR_IO, "%s", "unexpected end of file");
    }
    uint32_t n = tdu_br_u32be_at(h);
    // The result is an int32_t in which negative values are errors, so longer units cannot be
    // represented.
    if (n > uint32_t(INT32_MAX)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "nal length out of range");
    // The buffer grows with what is really read (at most doubling), so a
    // length that the file does not hold costs no more than the file does.
    const int32_t len = int32_t(n);
    int32_t held = 0;
    // Each round reads at most 1 MiB or as much as is already held: a 5 MiB unit grows through 1,
    // 2 and 4 to 5 MiB. A length of 0 skips the loop and returns an empty unit with at_end 0.
    while (held < len) {
        int32_t want = len - held;
        int32_t step = held < (1 << 20) ? (1 << 20) : held;
        if (want > step) want = step;
        int32_t err = _grow(buffer, capacity, held + want);
        if (err) return err;
        int32_t r = tdu_fread_fully_32(file, *buffer + held, want);
        if (r < 0) return TDU_ERR_PASS(r, "%s", "read file error");
        held += r;
        // Fewer bytes than asked for means the file ended inside the unit.
        if (r < want) return TDU_ERR(TDU_ERR_IO, "%s", "unexpected end of file");
    }
    if (at_end) *at_end = 0;
    return len;
}

int32_t avc_nal_read_full_file(FILE* file, uint8_t** buffer, int32_t* capacity, int* at_end) {
    if (!file || !buffer || !capacity)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad nal read arguments");
    int64_t pos = tdu_ftell(file);
    if (pos < 0) return TDU_ERR_PASS(int32_t(pos), "%s", "cannot read the file position");
    int64_t size = tdu_fsize(file);
    if (size < 0) return TDU_ERR_PASS(int32_t(size), "%s", "cannot read file size");
    // What is left from the current position is the unit.
    int64_t n = size - pos;
    // After a successful call the position is at the end, so a second call arrives here and the
    // usual read loop stops.
    if (n <= 0) {
        if (at_end) *at_end = 1;
        return 0;
    }
    if (n > INT32_MAX) {
        char msg[64];
        snprintf(msg, sizeof msg, "unsupported buffer size %lld", (long long)n);
        return TDU_ERR(TDU_ERR_SYSTEM, "%s", msg);
    }
    int32_t err = _grow(buffer, capacity, int32_t(n));
    if (err) return err;
    int32_t r = tdu_fread_fully_32(file, *buffer, int32_t(n));
    if (r < 0) return TDU_ERR_PASS(r, "%s", "read file error");
    // Nothing could be read although the size promised data; this is treated as the end, whereas a
    // partial read is an error.
    if (r == 0) {
        if (at_end) *at_end = 1;
        return 0;
    }
    if (r < n) return TDU_ERR(TDU_ERR_IO, "%s", "unexpected end of file");
    if (at_end) *at_end = 0;
    return int32_t(n);
}

int32_t avc_split(const char* input_path, const char* output_prefix) {
    if (!input_path || !output_prefix) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad split arguments");
    char msg[1200];
    FILE* in = fopen(input_path, "rb");
    if (!in) {
        // Taken before snprintf, which may change errno.
        int32_t e = tdu_err_from_errno();
        snprintf(msg, sizeof msg, "cannot open input file '%s'", input_path);
        return TDU_ERR(e, "%s", msg);
    }
    uint8_t* buf = nullptr;
    int32_t cap = 0;
    int at_end = 0;
    int32_t result = 0;
    // Reads up to the first start code. A result of 0 means that the file began with one, or was
    // empty, in which case the loop ends on its first read.
    int32_t n = avc_nal_read(in, &buf, &cap, &at_end);
    if (n < 0) {
        result = TDU_ERR_PASS(n, "%s", "cannot find the first start code");
    } else if (n > 0) {
        tdu_log("avc", TDU_LOG_WARNING, "%s", "WARNING: missing avc start code at the file begin");
        // Goes back so that the bytes before the first start code are written out as a unit of
        // their own.
        rewind(in);
    }
    for (int32_t counter = 0; result == 0;) {
        // Position of the unit's first byte, after its start code; used only in the log.
        int64_t offset = tdu_ftell(in);
        n = avc_nal_read(in, &buf, &cap, &at_end);
        if (n < 0) {
            result = TDU_ERR_PASS(n, "%s", "cannot read nal");
            break;
        }
        if (at_end) break;
        // Two start codes in a row give an empty unit, which has no header byte to read. It is
        // skipped without using up a number.
        if (n == 0) continue;
        int type = buf[0] & 0x1F;
        int32_t mb_index = -1;
        // For type 5 the first value after the 8-bit header is the slice's first macroblock. If it
        // cannot be decoded, the unit is still written, under the name without that part.
        if (type == 5 && avc_bitbuf_ue_i32(buf, int64_t(n) * 8, 8, &mb_index) < 0) mb_index = -1;
        char name[1024];
        int len;
        if (mb_index >= 0) {
            tdu_log("avc", TDU_LOG_INFO, "generating chunk %d (type=%d pos=%lld size=%d mb_index=%d)...",
                    counter, type, (long long)offset, n, mb_index);
            // The fourth unit, of type 5 and starting at macroblock 0, gets the prefix followed by
            // 00000003-t05-mb0000.nal.
            len = snprintf(name, sizeof name, "%s%08d-t%02d-mb%04d.nal", output_prefix, counter, type,
                           mb_index);
        } else {
            tdu_log("avc", TDU_LOG_INFO, "generating chunk %d (type=%d pos=%lld size=%d)...", counter, type,
                    (long long)offset, n);
            len = snprintf(name, sizeof name, "%s%08d-t%02d.nal", output_prefix, counter, type);
        }
        // A cut name would send every later unit into the same file.
        if (len < 0 || size_t(len) >= sizeof name) {
            result = TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "output prefix too long");
            break;
        }
        FILE* out = fopen(name, "wb");
        if (!out) {
            int32_t e = tdu_err_from_errno();
            snprintf(msg, sizeof msg, "cannot create temp file '%s'", name);
            result = TDU_ERR(e, "%s", msg);
            break;
        }
        bool ok = fwrite(buf, 1, size_t(n), out) == size_t(n);
        int32_t e = ok ? 0 : tdu_err_from_errno();
        // Buffered data may be written only at close, so a failure there counts as well. The test
        // of ok keeps the error of an earlier failed write.
        if (fclose(out) != 0 && ok) ok = false, e = tdu_err_from_errno();
        if (!ok) {
            snprintf(msg, sizeof msg, "cannot write to temp file '%s'", name);
            result = TDU_ERR(e, "%s", msg);
            break;
        }
        counter++;
    }
    // Every way out of the loop comes through here, so the input and the buffer are released on
    // errors too. Units already written stay on disk.
    fclose(in);
    free(buf);
    return result;
}
