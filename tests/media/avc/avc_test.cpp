/*
 * Exercises the H.264 parsing and packing functions from the bottom up: fixed-width and Exp-Golomb
 * bit reads, SPS decoding, SEI messages, access unit delimiters, the avcC record and emulation
 * prevention bytes. Most tests are tables of input, expected return value and expected output,
 * walked by one loop that names the row when it fails. The bit-level readers return the number of
 * bits consumed or a negative error code, and many failing rows also look for the reason in
 * err_trace(). SPS and HRD input is not typed in by hand: put_sps() and put_hrd() serialize a
 * filled struct, and the decoder has to give the same struct back. The avcC tests build records
 * with the library's own creator, then read them back and cut them short.
 */
#include "media/avc/avc.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

using media_test::bit_writer;
using media_test::expect_cuts_fail;

namespace {

using bytes = std::vector<uint8_t>;

// ---- bit reader ---------------------------------------------------------------

TEST(avc_bitbuf, FixedWidthReadsStopAtTheLastBit) {
    // Positions count from the most significant bit of the first byte. Reading 8 bits at position
    // 4 spans both bytes, 0101 from 0xA5 and 0011 from 0x3C, giving 0x53. Reading 5 bits at
    // position 3 takes 0 0101, giving 0x05.
    const bytes d = {0xA5, 0x3C}; // 1010 0101 0011 1100
    struct row {
        // The length is in bits, so it may end inside a byte. With 15 or 12 bits the array still
        // holds more data, but the reader must treat the rest as absent.
        int64_t len, pos;
        int n; // 0: u_b
        int32_t result;
        uint32_t value;
    };
    const row rows[] = {
        {16, 0, 0, 1, 1},
        {16, 15, 0, 1, 0},
        {15, 14, 0, 1, 0}, // last bit of a 15-bit buffer
        {16, 16, 0, TDU_ERR_BAD_FORMAT, 0},
        {16, 4, 8, 8, 0x53},
        {16, 8, 8, 8, 0x3C},
        {16, 9, 8, TDU_ERR_BAD_FORMAT, 0},
        {12, 4, 8, 8, 0x53}, // ends exactly at len
        {16, 0, 16, 16, 0xA53C},
        {16, 1, 16, TDU_ERR_BAD_FORMAT, 0},
        {16, 3, 5, 5, 0x05},
    };
    for (const row& r : rows) {
        // The rows have no names, so the trace is built from the inputs, which is enough to find
        // the failing one.
        SCOPED_TRACE("len=" + std::to_string(r.len) + " pos=" + std::to_string(r.pos) +
                     " n=" + std::to_string(r.n));
        // Single-bit rows use their own reader and leave the loop early, so the trace text below
        // is looked for only on the multi-bit rows.
        if (r.n == 0) {
            uint8_t v = 0xEE;
            EXPECT_EQ(avc_bitbuf_u_b(d.data(), r.len, r.pos, &v), r.result);
            if (r.result > 0) {
                EXPECT_EQ(v, r.value);
            }
            continue;
        }
        // Widths up to 8 run through the byte reader and then also through the 32-bit one. The
        // same expected row serves both, which keeps the two functions in agreement on bounds and
        // values.
        if (r.n <= 8) {
            uint8_t v = 0xEE;
            EXPECT_EQ(avc_bitbuf_u_u8(d.data(), r.len, r.pos, r.n, &v), r.result);
            if (r.result > 0) {
                EXPECT_EQ(v, r.value);
            }
        }
        uint32_t w = 0xEEEEEEEE;
        EXPECT_EQ(avc_bitbuf_u_i32(d.data(), r.len, r.pos, r.n, &w), r.result);
        if (r.result > 0) {
            EXPECT_EQ(w, r.value);
        }
        if (r.result < 0) {
            // Running past the end, as with 9 + 8 = 17 bits out of 16, has to leave this reason in
            // the trace as well as return the code.
            EXPECT_NE(err_trace().find("truncated buffer"), std::string::npos);
        }
    }
    uint8_t v;
    uint32_t w;
    // Nine bits would fit in the 16-bit buffer, so this error can only come from the width being
    // too large for a uint8_t. The 33-bit request below also overruns the buffer, so there the
    // width check has to win over the truncation check.
    EXPECT_EQ(avc_bitbuf_u_u8(d.data(), 16, 0, 9, &v), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(avc_bitbuf_u_i32(d.data(), 16, 0, 33, &w), TDU_ERR_ILLEGAL_ARGUMENT);
    const uint8_t all[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // 32 is the widest read allowed and fills the whole result. The top bit is set, so a signed
    // intermediate or a shift by the full word width would be likely to show here.
    EXPECT_EQ(avc_bitbuf_u_i32(all, 32, 0, 32, &w), 32);
    EXPECT_EQ(w, 0xDEADBEEFu);
}

// An Exp-Golomb code is z zero bits, a 1, then z suffix bits, and its value is 2^z - 1 + suffix.
// For 00111, z is 2 and the suffix is 3, so the value is 3 + 3 = 6 in 5 bits. The rows near 31
// zeros pin down where the value stops fitting in an int32_t.
TEST(avc_bitbuf, ExpGolombCodes) {
    struct row {
        const char* name;
        bit_writer bits;
        int64_t pos;
        int32_t result; // bits consumed or error
        int32_t ue;
        const char* text;
    };
    // Builds a code from its parts rather than from its value, since the out-of-range rows need
    // codes whose values an int32_t cannot hold.
    auto zeros_one = [](int zeros, uint64_t suffix, int suffix_bits) {
        bit_writer w;
        w.u(zeros, 0).u(1, 1).u(suffix_bits, suffix);
        return w;
    };
    // With 31 zeros only the zero suffix fits: 2^31 - 1 + 0 is INT32_MAX in 31 + 1 + 31 = 63 bits,
    // and a suffix of 1 is already out of range. With 30 zeros the largest suffix gives 2 * (2^30
    // - 1) = INT32_MAX - 1 in 61 bits. The 32-zero row is refused for its zero count, whatever the
    // suffix says.
    const row rows[] = {
        {"one bit as the buffer's last bit", bit_writer().u(7, 0x7F).u(1, 1), 7, 1, 0, nullptr},
        {"010", bit_writer().u(3, 2), 0, 3, 1, nullptr},
        {"011", bit_writer().u(3, 3), 0, 3, 2, nullptr},
        {"00111", bit_writer().u(5, 7), 0, 5, 6, nullptr},
        {"suffix past the end", bit_writer().u(3, 1), 0, TDU_ERR_BAD_FORMAT, 0, "truncated buffer"},
        {"no 1 bit", bit_writer().u(16, 0), 0, TDU_ERR_BAD_FORMAT, 0, "truncated buffer"},
        {"31 zeros, zero suffix", zeros_one(31, 0, 31), 0, 63, INT32_MAX, nullptr},
        {"31 zeros, nonzero suffix", zeros_one(31, 1, 31), 0, TDU_ERR_BAD_FORMAT, 0,
         "exp golomb value out of range"},
        {"32 zeros", zeros_one(32, 0, 32), 0, TDU_ERR_BAD_FORMAT, 0, "exp golomb value out of range"},
        {"30 zeros, largest suffix", zeros_one(30, (1u << 30) - 1, 30), 0, 61, INT32_MAX - 1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts at a value that no row expects, so a reader that reports success without storing
        // a result is caught.
        int32_t v = -7;
        EXPECT_EQ(avc_decode_exp_golomb_i32(r.bits.bytes.data(), r.bits.bits, r.pos, &v), r.result);
        if (r.result > 0) {
            EXPECT_EQ(v, r.ue);
        }
        // Distinguishes the two failures that share TDU_ERR_BAD_FORMAT: data that ends too soon
        // and a value that is too large.
        if (r.text) {
            EXPECT_NE(err_trace().find(r.text), std::string::npos) << err_trace();
        }
        // The second entry point must match the first in its return value and in what it leaves in
        // the output. Both start from -7, so the comparison below is meaningful on failing rows
        // too.
        int32_t a = -7;
        EXPECT_EQ(avc_bitbuf_ue_i32(r.bits.bytes.data(), r.bits.bits, r.pos, &a), r.result);
        EXPECT_EQ(a, v);
    }
}

// The signed form reads an unsigned code k and maps odd k to (k + 1) / 2 and even k to -k / 2, so
// 3 becomes 2 and 4 becomes -2. The last two rows are the ends of the range: INT32_MAX is odd and
// gives 2^30, while INT32_MAX - 1 gives -(2^30 - 1).
TEST(avc_bitbuf, SignedExpGolombMapsOddToPositive) {
    const std::pair<uint64_t, int32_t> rows[] = {
        {0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, -2}, {INT32_MAX, 1 << 30}, {INT32_MAX - 1, -((1 << 30) - 1)},
    };
    for (auto [k, want] : rows) {
        bit_writer w;
        w.ue(k);
        int32_t v = 99;
        // The writer holds exactly one code, so the bits consumed must equal everything written.
        EXPECT_EQ(avc_bitbuf_se_i32(w.bytes.data(), w.bits, 0, &v), int32_t(w.bits)) << k;
        EXPECT_EQ(v, want) << k;
    }
}

// ---- sequence parameter sets ----------------------------------------------------

void put_hrd(bit_writer& w, const avc_hrd& h, const std::vector<avc_hrd_cpb_entry>& cpbs) {
    // The count comes from `h` but the entries come from `cpbs`, and nothing here compares them. A
    // caller must pass h.cpb_cnt_minus1 + 1 entries, or a decoder will read the delay lengths as
    // CPB entries or the reverse. The single rate, size and cbr values inside `h` are not written.
    w.ue(uint64_t(h.cpb_cnt_minus1)).u(4, h.bit_rate_scale).u(4, h.cpb_size_scale);
    for (const auto& e : cpbs)
        w.ue(uint64_t(e.bit_rate_value_minus1)).ue(uint64_t(e.cpb_size_value_minus1)).u(1, e.cbr_flag);
    w.u(5, h.initial_cpb_removal_delay_length_minus1).u(5, h.cpb_removal_delay_length_minus1);
    w.u(5, h.dpb_output_delay_length_minus1).u(5, h.time_offset_length);
}

// Writes seq_parameter_set_data() from the fields of `s`, in the standard's
// order, followed by the trailing bits.
bit_writer put_sps(const avc_sps& s, const std::vector<int32_t>& cycle = {},
                   const std::vector<avc_hrd_cpb_entry>& cpbs = {}) {
    // Three things in `s` do not reach the stream: the derived chroma and crop fields, the cycle
    // count, which is taken from cycle.size(), and the per-CPB values, which come from `cpbs`. A
    // test that compares structs must set those fields itself to match what it passes here.
    bit_writer w;
    w.u(8, uint64_t(s.profile_idc));
    w.u(1, s.constraint_set0_flag).u(1, s.constraint_set1_flag).u(1, s.constraint_set2_flag);
    // The two zero bits complete a byte with the six flags, so profile, constraints and level take
    // exactly the first three bytes and the variable-length codes start at bit 24.
    w.u(1, s.constraint_set3_flag).u(1, s.constraint_set4_flag).u(1, s.constraint_set5_flag).u(2, 0);
    w.u(8, uint64_t(s.level_idc)).ue(uint64_t(s.seq_parameter_set_id));
    // The profiles that carry chroma format and bit depths.
    const std::set<int32_t> high = {44, 83, 86, 100, 110, 118, 122, 128, 244};
    // For other profiles these fields are dropped without notice, even when set in `s`. The
    // decoder then has to fill in the defaults, which is why baseline_sps() carries a
    // chroma_format_idc of 1 that is not written for profile 66.
    if (high.count(s.profile_idc)) {
        w.ue(uint64_t(s.chroma_format_idc));
        if (s.chroma_format_idc == 3) w.u(1, s.separate_colour_plane_flag);
        w.ue(uint64_t(s.bit_depth_luma_minus8)).ue(uint64_t(s.bit_depth_chroma_minus8));
        // Only the scaling matrix flag is written, with no lists after it. That suffices for the
        // test that expects the decoder to refuse the set as soon as it sees the flag.
        w.u(1, s.qpprime_y_zero_transform_bypass_flag).u(1, s.seq_scaling_matrix_present_flag);
    }
    w.ue(uint64_t(s.log2_max_frame_num_minus4)).ue(uint64_t(s.pic_order_cnt_type));
    // Picture order count type 2 matches neither this branch nor the next, so it adds nothing to
    // the stream after the type itself.
    if (s.pic_order_cnt_type == 0) w.ue(uint64_t(s.log2_max_pic_order_cnt_lsb_minus4));
    if (s.pic_order_cnt_type == 1) {
        w.u(1, s.delta_pic_order_always_zero_flag)
            .se(s.offset_for_non_ref_pic)
            .se(s.offset_for_top_to_bottom_field);
        w.ue(cycle.size());
        for (int32_t c : cycle)
            w.se(c);
    }
    w.ue(uint64_t(s.max_num_ref_frames)).u(1, s.gaps_in_frame_num_value_allowed_flag);
    w.ue(uint64_t(s.pic_width_in_mbs_minus1)).ue(uint64_t(s.pic_height_in_map_units_minus1));
    w.u(1, s.frame_mbs_only_flag);
    // Present only when field coding is possible. Writing it for a progressive set would shift
    // each later bit by one.
    if (!s.frame_mbs_only_flag) w.u(1, s.mb_adaptive_frame_field_flag);
    w.u(1, s.direct_8x8_inference_flag).u(1, s.frame_cropping_flag);
    if (s.frame_cropping_flag) {
        w.ue(uint64_t(s.frame_crop_left_offset)).ue(uint64_t(s.frame_crop_right_offset));
        w.ue(uint64_t(s.frame_crop_top_offset)).ue(uint64_t(s.frame_crop_bottom_offset));
    }
    w.u(1, s.vui_parameters_present_flag);
    if (s.vui_parameters_present_flag) {
        const avc_vui& v = s.vui;
        w.u(1, v.aspect_ratio_info_present_flag);
        if (v.aspect_ratio_info_present_flag) {
            w.u(8, uint64_t(v.aspect_ratio_idc));
            // 255 is the value that says an explicit sample aspect ratio follows. With other
            // values sar_width and sar_height are not written, so a struct meant for comparison
            // must leave them at 0.
            if (v.aspect_ratio_idc == 255) w.u(16, uint64_t(v.sar_width)).u(16, uint64_t(v.sar_height));
        }
        w.u(1, v.overscan_info_present_flag);
        if (v.overscan_info_present_flag) w.u(1, v.overscan_appropriate_flag);
        w.u(1, v.video_signal_type_present_flag);
        if (v.video_signal_type_present_flag) {
            w.u(3, uint64_t(v.video_format))
                .u(1, v.video_full_range_flag)
                .u(1, v.colour_description_present_flag);
            if (v.colour_description_present_flag)
                w.u(8, uint64_t(v.colour_primaries))
                    .u(8, uint64_t(v.transfer_characteristics))
                    .u(8, uint64_t(v.matrix_coefficients));
        }
        w.u(1, v.chroma_loc_info_present_flag);
        if (v.chroma_loc_info_present_flag)
            w.ue(uint64_t(v.chroma_sample_loc_type_top_field))
                .ue(uint64_t(v.chroma_sample_loc_type_bottom_field));
        w.u(1, v.timing_info_present_flag);
        if (v.timing_info_present_flag)
            w.u(32, v.num_units_in_tick).u(32, v.time_scale).u(1, v.fixed_frame_rate_flag);
        w.u(1, v.nal_hrd_parameters_present_flag);
        // The same `cpbs` list is used for both HRD blocks, so a set with both present must give
        // nal_hrd and vcl_hrd the same count.
        if (v.nal_hrd_parameters_present_flag) put_hrd(w, v.nal_hrd, cpbs);
        w.u(1, v.vcl_hrd_parameters_present_flag);
        if (v.vcl_hrd_parameters_present_flag) put_hrd(w, v.vcl_hrd, cpbs);
        // One flag covers both HRD blocks. It comes after the second of them and is left out when
        // neither is present.
        if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
            w.u(1, v.low_delay_hrd_flag);
        w.u(1, v.pic_struct_present_flag).u(1, v.bitstream_restriction_flag);
        if (v.bitstream_restriction_flag) {
            w.u(1, v.motion_vectors_over_pic_boundaries_flag);
            w.ue(uint64_t(v.max_bytes_per_pic_denom)).ue(uint64_t(v.max_bits_per_mb_denom));
            w.ue(uint64_t(v.log2_max_mv_length_horizontal)).ue(uint64_t(v.log2_max_mv_length_vertical));
            w.ue(uint64_t(v.max_num_reorder_frames)).ue(uint64_t(v.max_dec_frame_buffering));
        }
    }
    w.trailing();
    return w;
}

// The starting point for the SPS tests: a progressive picture of 20 by 15 macroblocks, which is
// 320 by 240 pixels. The rest is zeroed by the initializer, and that matters because the decoder
// is expected to report 0 for syntax elements the stream lacks. SubWidthC and the other derived
// fields also stay 0, so a test that compares them must fill them in first.
avc_sps baseline_sps() {
    avc_sps s{};
    s.profile_idc = 66;
    s.constraint_set0_flag = 1;
    s.constraint_set1_flag = 1;
    s.level_idc = 30;
    s.chroma_format_idc = 1;
    s.pic_order_cnt_type = 2;
    s.max_num_ref_frames = 1;
    s.pic_width_in_mbs_minus1 = 19;
    s.pic_height_in_map_units_minus1 = 14;
    s.frame_mbs_only_flag = 1;
    s.direct_8x8_inference_flag = 1;
    return s;
}

// Compares the plain values only. The cpb_entries pointer and its capacity belong to the caller's
// storage and are left to the individual tests.
void expect_hrd_eq(const avc_hrd& a, const avc_hrd& b) {
    EXPECT_EQ(a.cpb_cnt_minus1, b.cpb_cnt_minus1);
    EXPECT_EQ(a.bit_rate_scale, b.bit_rate_scale);
    EXPECT_EQ(a.cpb_size_scale, b.cpb_size_scale);
    EXPECT_EQ(a.initial_cpb_removal_delay_length_minus1, b.initial_cpb_removal_delay_length_minus1);
    EXPECT_EQ(a.cpb_removal_delay_length_minus1, b.cpb_removal_delay_length_minus1);
    EXPECT_EQ(a.dpb_output_delay_length_minus1, b.dpb_output_delay_length_minus1);
    EXPECT_EQ(a.time_offset_length, b.time_offset_length);
    EXPECT_EQ(a.bit_rate_value_minus1, b.bit_rate_value_minus1);
    EXPECT_EQ(a.cpb_size_value_minus1, b.cpb_size_value_minus1);
    EXPECT_EQ(a.cbr_flag, b.cbr_flag);
}

// Compares field by field rather than with memcmp, so that a mismatch names the field and padding
// bytes or the HRD array pointers cannot cause a false failure. A field added to the decoder goes
// unchecked until it is listed here.
void expect_sps_eq(const avc_sps& a, const avc_sps& b) {
// The stringized argument puts the field's name in the failure message. The macro relies on the
// parameters being called `a` and `b`.
#define F(x) EXPECT_EQ(a.x, b.x) << #x
    F(profile_idc);
    F(constraint_set0_flag);
    F(constraint_set1_flag);
    F(constraint_set2_flag);
    F(constraint_set3_flag);
    F(constraint_set4_flag);
    F(constraint_set5_flag);
    F(level_idc);
    F(seq_parameter_set_id);
    F(chroma_format_idc);
    F(separate_colour_plane_flag);
    F(bit_depth_luma_minus8);
    F(bit_depth_chroma_minus8);
    F(qpprime_y_zero_transform_bypass_flag);
    F(seq_scaling_matrix_present_flag);
    F(log2_max_frame_num_minus4);
    F(pic_order_cnt_type);
    F(log2_max_pic_order_cnt_lsb_minus4);
    F(delta_pic_order_always_zero_flag);
    F(offset_for_non_ref_pic);
    F(offset_for_top_to_bottom_field);
    F(num_ref_frames_in_pic_order_cnt_cycle);
    F(max_num_ref_frames);
    F(gaps_in_frame_num_value_allowed_flag);
    F(pic_width_in_mbs_minus1);
    F(pic_height_in_map_units_minus1);
    F(frame_mbs_only_flag);
    F(mb_adaptive_frame_field_flag);
    F(direct_8x8_inference_flag);
    F(frame_cropping_flag);
    F(frame_crop_left_offset);
    F(frame_crop_right_offset);
    F(frame_crop_top_offset);
    F(frame_crop_bottom_offset);
    F(vui_parameters_present_flag);
    // These five are not in the bitstream. The decoder computes them from chroma_format_idc,
    // separate_colour_plane_flag and frame_mbs_only_flag, so the expected struct has to state them
    // by hand.
    F(SubWidthC);
    F(SubHeightC);
    F(ChromaArrayType);
    F(CropUnitX);
    F(CropUnitY);
    F(vui.aspect_ratio_info_present_flag);
    F(vui.aspect_ratio_idc);
    F(vui.sar_width);
    F(vui.sar_height);
    F(vui.overscan_info_present_flag);
    F(vui.overscan_appropriate_flag);
    F(vui.video_signal_type_present_flag);
    F(vui.video_format);
    F(vui.video_full_range_flag);
    F(vui.colour_description_present_flag);
    F(vui.colour_primaries);
    F(vui.transfer_characteristics);
    F(vui.matrix_coefficients);
    F(vui.chroma_loc_info_present_flag);
    F(vui.chroma_sample_loc_type_top_field);
    F(vui.chroma_sample_loc_type_bottom_field);
    F(vui.timing_info_present_flag);
    F(vui.num_units_in_tick);
    F(vui.time_scale);
    F(vui.fixed_frame_rate_flag);
    F(vui.nal_hrd_parameters_present_flag);
    F(vui.vcl_hrd_parameters_present_flag);
    F(vui.low_delay_hrd_flag);
    F(vui.pic_struct_present_flag);
    F(vui.bitstream_restriction_flag);
    F(vui.motion_vectors_over_pic_boundaries_flag);
    F(vui.max_bytes_per_pic_denom);
    F(vui.max_bits_per_mb_denom);
    F(vui.log2_max_mv_length_horizontal);
    F(vui.log2_max_mv_length_vertical);
    F(vui.max_num_reorder_frames);
    F(vui.max_dec_frame_buffering);
#undef F
    expect_hrd_eq(a.vui.nal_hrd, b.vui.nal_hrd);
    expect_hrd_eq(a.vui.vcl_hrd, b.vui.vcl_hrd);
}

TEST(avc_sps, DecodesProfilesAndDerivesChromaFields) {
    struct row {
        const char* name;
        // Plays two parts: put_sps() writes the input from it, and the decoded result is compared
        // with it. Any field that the writer skips must therefore already hold the value the
        // decoder reports for an absent element.
        avc_sps want;
        std::vector<int32_t> cycle;
    };
    std::vector<row> rows;
    {
        avc_sps s = baseline_sps();
        // 4:2:0 halves chroma in both directions. The vertical crop unit is SubHeightC * (2 -
        // frame_mbs_only_flag), here 2 * (2 - 1) = 2.
        s.SubWidthC = 2, s.SubHeightC = 2, s.ChromaArrayType = 1, s.CropUnitX = 2, s.CropUnitY = 2;
        rows.push_back({"baseline, poc type 2, progressive", s, {}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 77, s.pic_order_cnt_type = 0, s.log2_max_pic_order_cnt_lsb_minus4 = 5;
        s.frame_mbs_only_flag = 0, s.mb_adaptive_frame_field_flag = 1;
        s.frame_cropping_flag = 1, s.frame_crop_left_offset = 1, s.frame_crop_right_offset = 2;
        s.frame_crop_top_offset = 3, s.frame_crop_bottom_offset = 4;
        // Same chroma layout as the progressive row, but with frame_mbs_only_flag at 0 the
        // vertical crop unit doubles to 2 * (2 - 0) = 4. The crop offsets stay as coded and are
        // not scaled by these units.
        s.SubWidthC = 2, s.SubHeightC = 2, s.ChromaArrayType = 1, s.CropUnitX = 2, s.CropUnitY = 4;
        rows.push_back({"main, poc type 0, interlaced, cropped", s, {}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 88, s.pic_order_cnt_type = 1, s.delta_pic_order_always_zero_flag = 1;
        s.offset_for_non_ref_pic = -5, s.offset_for_top_to_bottom_field = 7;
        // The 3 must equal the length of the cycle {1, -2, 3} pushed below, because the writer
        // takes the count from the vector and not from this field.
        s.num_ref_frames_in_pic_order_cnt_cycle = 3, s.seq_parameter_set_id = 31;
        s.SubWidthC = 2, s.SubHeightC = 2, s.ChromaArrayType = 1, s.CropUnitX = 2, s.CropUnitY = 2;
        rows.push_back({"extended, poc type 1 with a cycle", s, {1, -2, 3}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 244, s.chroma_format_idc = 3, s.bit_depth_luma_minus8 = 2,
        s.bit_depth_chroma_minus8 = 4;
        s.qpprime_y_zero_transform_bypass_flag = 1;
        s.SubWidthC = 1, s.SubHeightC = 1, s.ChromaArrayType = 3, s.CropUnitX = 1, s.CropUnitY = 1;
        rows.push_back({"high 4:4:4, depths", s, {}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 244, s.chroma_format_idc = 3, s.separate_colour_plane_flag = 1,
        s.frame_mbs_only_flag = 0;
        // Separately coded planes are treated like monochrome: ChromaArrayType becomes 0 although
        // chroma_format_idc stays 3. Crop units then count luma samples, 1 across and 2 - 0 = 2
        // down for field coding.
        s.SubWidthC = 0, s.SubHeightC = 0, s.ChromaArrayType = 0, s.CropUnitX = 1, s.CropUnitY = 2;
        rows.push_back({"4:4:4 with separate planes, fields", s, {}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 128, s.chroma_format_idc = 2, s.bit_depth_luma_minus8 = 1,
        s.bit_depth_chroma_minus8 = 1;
        // 4:2:2 halves chroma only horizontally, so the vertical crop unit is 1 * (2 - 1) = 1.
        s.SubWidthC = 2, s.SubHeightC = 1, s.ChromaArrayType = 2, s.CropUnitX = 2, s.CropUnitY = 1;
        rows.push_back({"profile 128, 4:2:2", s, {}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 100, s.chroma_format_idc = 0, s.frame_mbs_only_flag = 0;
        // Monochrome ends in the same derived values as the separate-plane row, this time because
        // chroma_format_idc itself is 0.
        s.SubWidthC = 0, s.SubHeightC = 0, s.ChromaArrayType = 0, s.CropUnitX = 1, s.CropUnitY = 2;
        rows.push_back({"high, monochrome, fields", s, {}});
    }
    {
        avc_sps s = baseline_sps();
        s.profile_idc = 100, s.vui_parameters_present_flag = 1;
        avc_vui& v = s.vui;
        v.aspect_ratio_info_present_flag = 1, v.aspect_ratio_idc = 255, v.sar_width = 4, v.sar_height = 3;
        v.overscan_info_present_flag = 1, v.overscan_appropriate_flag = 1;
        v.video_signal_type_present_flag = 1, v.video_format = 5, v.video_full_range_flag = 1;
        v.colour_description_present_flag = 1, v.colour_primaries = 1, v.transfer_characteristics = 13;
        v.matrix_coefficients = 6, v.chroma_loc_info_present_flag = 1, v.chroma_sample_loc_type_top_field = 2;
        v.chroma_sample_loc_type_bottom_field = 3, v.timing_info_present_flag = 1, v.num_units_in_tick = 1001;
        // A time_scale above INT32_MAX shows that the 32-bit fields are read and kept as unsigned.
        v.time_scale = 0xFFFFFFF0u, v.fixed_frame_rate_flag = 1;
        v.nal_hrd_parameters_present_flag = 1, v.vcl_hrd_parameters_present_flag = 1;
        // Both blocks get identical values because put_sps() writes one CPB list to both. The
        // 1000, 2000 and 1 repeat the first entry of `cpbs` below, which is the entry that the
        // decoder keeps in the struct.
        for (avc_hrd* h : {&v.nal_hrd, &v.vcl_hrd}) {
            h->cpb_cnt_minus1 = 1, h->bit_rate_scale = 4, h->cpb_size_scale = 3;
            h->bit_rate_value_minus1 = 1000, h->cpb_size_value_minus1 = 2000, h->cbr_flag = 1;
            // The four lengths 23, 22, 21 and 24 all differ, so two fields read in the wrong order
            // cannot pass unnoticed.
            h->initial_cpb_removal_delay_length_minus1 = 23, h->cpb_removal_delay_length_minus1 = 22;
            h->dpb_output_delay_length_minus1 = 21, h->time_offset_length = 24;
        }
        v.low_delay_hrd_flag = 1, v.pic_struct_present_flag = 1, v.bitstream_restriction_flag = 1;
        v.motion_vectors_over_pic_boundaries_flag = 1, v.max_bytes_per_pic_denom = 2,
        v.max_bits_per_mb_denom = 1;
        v.log2_max_mv_length_horizontal = 16, v.log2_max_mv_length_vertical = 15;
        v.max_num_reorder_frames = 2, v.max_dec_frame_buffering = 4;
        s.SubWidthC = 2, s.SubHeightC = 2, s.ChromaArrayType = 1, s.CropUnitX = 2, s.CropUnitY = 2;
        rows.push_back({"high with every VUI part", s, {}});
    }
    // Two entries match the cpb_cnt_minus1 of 1 in the VUI row. The other rows have no HRD, so for
    // them the list is never written.
    const std::vector<avc_hrd_cpb_entry> cpbs = {{1000, 2000, 1}, {3000, 4000, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bit_writer w = put_sps(r.want, r.cycle, cpbs);
        avc_sps got;
        // Filling the output with junk proves that the decoder sets each compared field itself,
        // including those absent from the stream. It also means the HRD pointers start as garbage
        // and must be reset before anything tries to store through them.
        memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(avc_decode_sps_rbsp(w.bytes.data(), int32_t(w.bytes.size()), &got), 0) << err_trace();
        expect_sps_eq(r.want, got);
        // Only the first CPB is kept by an SPS decode; the array stays unset.
        EXPECT_EQ(got.vui.nal_hrd.cpb_entries, nullptr);
    }
}

TEST(avc_sps, HrdStoresEveryCpbTheCallerMadeRoomFor) {
    avc_hrd h{};
    // Three CPBs are coded but the caller offers room for two. The decoder must still parse the
    // third to reach the delay lengths that follow it, which the expected return value of w.bits
    // confirms.
    h.cpb_cnt_minus1 = 2, h.bit_rate_scale = 1, h.cpb_size_scale = 2;
    h.initial_cpb_removal_delay_length_minus1 = 3, h.cpb_removal_delay_length_minus1 = 4;
    h.dpb_output_delay_length_minus1 = 5, h.time_offset_length = 6;
    const std::vector<avc_hrd_cpb_entry> cpbs = {{10, 20, 1}, {30, 40, 0}, {50, 60, 1}};
    bit_writer w;
    put_hrd(w, h, cpbs);
    avc_hrd_cpb_entry room[2] = {};
    avc_hrd got{};
    // Called directly, the HRD reader takes cpb_capacity and cpb_entries as input, so both must be
    // set before the call. An SPS decode, by contrast, ends with cpb_entries null.
    got.cpb_capacity = 2;
    got.cpb_entries = room;
    ASSERT_EQ(avc_bitbuf_hrd_parameters(w.bytes.data(), w.bits, 0, &got), int32_t(w.bits));
    // The first CPB's values are added to the expected struct only now, since put_hrd() does not
    // read them. They must agree with the first entry of `cpbs`.
    h.bit_rate_value_minus1 = 10, h.cpb_size_value_minus1 = 20, h.cbr_flag = 1;
    expect_hrd_eq(h, got);
    EXPECT_EQ(room[1].bit_rate_value_minus1, 30);
    EXPECT_EQ(room[1].cpb_size_value_minus1, 40);
    EXPECT_EQ(room[1].cbr_flag, 0);
    // Dropping one bit cuts the final 5-bit time_offset_length, so the failure comes at the very
    // last field, after all CPB entries have been read.
    EXPECT_EQ(avc_bitbuf_hrd_parameters(w.bytes.data(), w.bits - 1, 0, &got), TDU_ERR_BAD_FORMAT);
    EXPECT_NE(err_trace().find("hrd params format error"), std::string::npos);
}

TEST(avc_sps, MalformedSetsFailWithTheirReason) {
    // Fewer than the minimum number of bytes counts as a wrong argument, while a set that starts
    // well and then breaks is bad format. Several texts in one row check that each layer, from the
    // bit reader up to the SPS entry point, added its own line to the trace.
    struct row {
        const char* name;
        bytes rbsp;
        int32_t code;
        std::vector<const char*> texts; // every one must be in the trace
    };
    avc_sps s = baseline_sps();
    bytes ok = put_sps(s).bytes;
    bytes extra = ok;
    extra.push_back(0x00);
    bytes stop_zero = ok;
    stop_zero.back() = 0x00; // baseline_sps() ends in a byte of its own trailing bits
    avc_sps scaling = baseline_sps();
    scaling.profile_idc = 100, scaling.seq_scaling_matrix_present_flag = 1;
    avc_sps chroma4 = baseline_sps();
    chroma4.profile_idc = 100, chroma4.chroma_format_idc = 4;
    avc_sps vui = baseline_sps();
    vui.vui_parameters_present_flag = 1, vui.vui.timing_info_present_flag = 1;
    bytes vui_cut = put_sps(vui).bytes;
    vui_cut.resize(vui_cut.size() - 5); // inside the 32-bit time_scale
    // The stream announces INT32_MAX cycle entries and ends right after the count. The decoder has
    // to stop at the first missing entry with a truncation error and cannot rely on the announced
    // number for its loop or its storage.
    bytes huge_cycle =
        bit_writer().u(8, 88).u(16, 0).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(INT32_MAX).bytes;
    const row rows[] = {
        {"two bytes only",
         {0x42, 0xC0},
         TDU_ERR_ILLEGAL_ARGUMENT,
         {"rbsp too small", "bad seq_parameter_set"}},
        {"empty", {}, TDU_ERR_ILLEGAL_ARGUMENT, {"rbsp too small"}},
        {"extra byte after the trailing bits",
         extra,
         TDU_ERR_BAD_FORMAT,
         {"unexpected trailing data in sps"}},
        {"stop bit 0",
         stop_zero,
         TDU_ERR_BAD_FORMAT,
         {"trailing bit format error", "bad rbsp_trailing_bits"}},
        {"scaling matrix",
         put_sps(scaling).bytes,
         TDU_ERR_NOT_IMPLEMENTED,
         {"decoding seq_scaling_matrix not implemented", "bad seq_parameter_set"}},
        {"chroma_format_idc 4",
         put_sps(chroma4).bytes,
         TDU_ERR_BAD_FORMAT,
         {"unexpected chroma_format_idc value in sps"}},
        {"cut inside the VUI",
         vui_cut,
         TDU_ERR_BAD_FORMAT,
         {"truncated buffer", "vui params format error", "rbsp format error", "bad seq_parameter_set"}},
        {"cycle longer than the data",
         huge_cycle,
         TDU_ERR_BAD_FORMAT,
         {"truncated buffer", "rbsp format error"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avc_sps got;
        EXPECT_EQ(avc_decode_sps_rbsp(r.rbsp.data(), int32_t(r.rbsp.size()), &got), r.code);
        // The trace is copied once, so all texts of a row are searched in the same string and the
        // failure message prints that same string.
        std::string t = err_trace();
        for (const char* text : r.texts)
            EXPECT_NE(t.find(text), std::string::npos) << text << "\n" << t;
    }
}

TEST(avc_sps, EveryCutOfAFullSetFailsCleanly) {
    avc_sps s = baseline_sps();
    s.profile_idc = 100, s.vui_parameters_present_flag = 1;
    // The flags chosen here put optional fields in several places up to the end of the set, so
    // cuts fall inside many different syntax elements and not only in the fixed header.
    s.vui.aspect_ratio_info_present_flag = 1, s.vui.aspect_ratio_idc = 255;
    s.vui.timing_info_present_flag = 1, s.vui.nal_hrd_parameters_present_flag = 1;
    s.vui.bitstream_restriction_flag = 1;
    // One CPB entry goes with the cpb_cnt_minus1 of 0 left by baseline_sps().
    bytes full = put_sps(s, {}, {{5, 6, 0}}).bytes;
    avc_sps got;
    expect_cuts_fail(full, [&](const uint8_t* d, int32_t n) { return avc_decode_sps_rbsp(d, n, &got); });
}

// Success returns the number of bits from `pos` to the end of the buffer, stop bit included: 8
// from position 0 and 4 from position 4. The stop bit must be 1 and everything after it 0.
TEST(avc_sps, TrailingBits) {
    struct row {
        bit_writer bits;
        int64_t pos;
        int32_t result;
    };
    const row rows[] = {
        {bit_writer().u(8, 0x80), 0, 8},
        {bit_writer().u(8, 0x01), 7, 1},
        {bit_writer().u(8, 0x58), 4, 4}, // 0101 1000: stop bit at 4
        {bit_writer().u(8, 0x00), 4, TDU_ERR_BAD_FORMAT},
        {bit_writer().u(8, 0x0C), 4, TDU_ERR_BAD_FORMAT}, // a 1 among the alignment bits
        {bit_writer().u(8, 0xFF), 8, TDU_ERR_BAD_FORMAT}, // nothing left
    };
    for (const row& r : rows) {
        EXPECT_EQ(avc_bitbuf_rbsp_trailing_bits(r.bits.bytes.data(), r.bits.bits, r.pos), r.result)
            << int(r.bits.bytes[0]) << " at " << r.pos;
        if (r.result < 0) {
            EXPECT_NE(err_trace().find("trailing bit format error"), std::string::npos);
        }
    }
}

// ---- SEI and access unit delimiters ---------------------------------------------

TEST(avc_sei, MessagesAndFailures) {
    // An SEI message is a type, a size and a payload. Type and size are each a sum of bytes, where
    // 0xFF adds 255 and continues and any other byte ends the number, so FF 01 means 256. The list
    // ends with 0x80, and the function returns how many messages it found.
    struct row {
        const char* name;
        bytes rbsp;
        // Limits how many messages are stored, not how many are counted. With room for one and two
        // messages present, the result is still 2, so a caller can tell that its array was too
        // small.
        int32_t capacity;
        int32_t result;
        // Each entry is type, payload offset and payload size, with the offset counted from the
        // start of the RBSP. In 05 02 AA BB 06 01 CC the payloads start at 2 and 6, just after
        // their own size bytes.
        std::vector<avc_sei_message> want;
        const char* text;
    };
    const row rows[] = {
        {"types 5 and 6",
         {0x05, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0xCC, 0x80},
         4,
         2,
         {{5, 2, 2}, {6, 6, 1}},
         nullptr},
        {"more than the capacity",
         {0x05, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0xCC, 0x80},
         1,
         2,
         {{5, 2, 2}},
         nullptr},
        {"0xFF extends the type", {0xFF, 0x01, 0x00, 0x80}, 1, 1, {{256, 3, 0}}, nullptr},
        {"0xFF extends the size",
         [] {
             // The size bytes FF 01 add up to 256, and the payload begins at offset 3 after one
             // type byte and two size bytes. The terminating 0x80 follows right behind it.
             bytes b = {0x05, 0xFF, 0x01};
             b.resize(3 + 256, 0xAB);
             b.push_back(0x80);
             return b;
         }(),
         1,
         1,
         {{5, 3, 256}},
         nullptr},
        {"empty payload", {0x06, 0x00, 0x80}, 2, 1, {{6, 2, 0}}, nullptr},
        {"no 0x80 at the end", {0x05, 0x02, 0xAA, 0xBB}, 4, TDU_ERR_BAD_FORMAT, {}, "truncated sei rbsp"},
        {"payload past the end", {0x05, 0x09, 0xAA, 0x80}, 4, TDU_ERR_BAD_FORMAT, {}, "truncated sei rbsp"},
        {"size missing", {0x05}, 4, TDU_ERR_BAD_FORMAT, {}, "truncated sei rbsp"},
        {"type runs out", {0xFF, 0xFF}, 4, TDU_ERR_BAD_FORMAT, {}, "truncated sei rbsp"},
        {"empty", {}, 4, TDU_ERR_BAD_FORMAT, {}, "truncated sei rbsp"},
        {"bytes after 0x80",
         {0x06, 0x00, 0x80, 0x00},
         4,
         TDU_ERR_BAD_FORMAT,
         {},
         "sei rbsp contains extra data"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Five slots leave one beyond the largest capacity in the table, which is 4. A row with a
        // larger capacity needs a longer vector, because the check below indexes got[capacity].
        std::vector<avc_sei_message> got(5, avc_sei_message{-1, -1, -1});
        EXPECT_EQ(avc_decode_sei_rbsp(r.rbsp.data(), int32_t(r.rbsp.size()), got.data(), r.capacity),
                  r.result);
        // Runs over the expected entries and not the returned count, since the count may exceed
        // what was stored.
        for (size_t i = 0; i < r.want.size(); i++) {
            EXPECT_EQ(got[i].payload_type, r.want[i].payload_type);
            EXPECT_EQ(got[i].payload_offset, r.want[i].payload_offset);
            EXPECT_EQ(got[i].payload_size, r.want[i].payload_size);
        }
        if (r.result >= 0) {
            EXPECT_EQ(got[size_t(r.capacity)].payload_type, -1) << "written past the capacity";
        }
        if (r.text) {
            EXPECT_NE(err_trace().find(r.text), std::string::npos);
        }
    }
}

// The second byte holds a 3-bit primary_pic_type, a stop bit and four zero bits. 0xF0 is 111 1
// 0000 and gives 7, while 0x50 is 010 1 0000 and gives 2. The unit type is the low five bits of
// the first byte, so both 0x09 and 0x29 are type 9.
TEST(avc_aud, DelimiterUnits) {
    struct row {
        bytes nal;
        int32_t result;
        int32_t primary_pic_type;
        const char* text;
    };
    const row rows[] = {
        {{0x09, 0xF0}, 0, 7, nullptr},
        {{0x09, 0x10}, 0, 0, nullptr},
        {{0x29, 0x50}, 0, 2, nullptr}, // nal_ref_idc bits are not looked at
        {{0x01, 0xF0}, TDU_ERR_ILLEGAL_ARGUMENT, -1, "this is not a access unit delimiter nalu"},
        {{0x09}, TDU_ERR_BAD_FORMAT, -1, "access unit delimiter nalu too small"},
        {{}, TDU_ERR_BAD_FORMAT, -1, "access unit delimiter nalu too small"},
        {{0x09, 0xF0, 0x00}, TDU_ERR_BAD_FORMAT, 7, "access unit delimiter contains extra data"},
        {{0x09, 0xF1}, TDU_ERR_BAD_FORMAT, 7, "access unit delimiter contains extra data"},
    };
    for (const row& r : rows) {
        // The -1 shows which failures leave the output alone. A wrong type or a short unit does,
        // but the extra-data rows expect 7, because the picture type is stored before the tail is
        // checked.
        int32_t ppt = -1;
        EXPECT_EQ(avc_decode_access_unit_delimiter_nalu(r.nal.data(), int32_t(r.nal.size()), &ppt), r.result);
        EXPECT_EQ(ppt, r.primary_pic_type);
        if (r.text) {
            EXPECT_NE(err_trace().find(r.text), std::string::npos);
        }
    }
}

// ---- avcC -----------------------------------------------------------------------

const bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
// Has the SPS type 7 in its low five bits like kSps, but a different length and different profile,
// compatibility and level bytes. A record that took its header from the wrong SPS would differ
// visibly.
const bytes kSps2 = {0x27, 0x4D, 0x40, 0x28, 0x95};
const bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

TEST(avc_avcC, BuildsTheRecordByteForByte) {
    uint8_t* rec = nullptr;
    int32_t size = 0;
    // The creator allocates the record and hands it over, and the caller releases it with free().
    ASSERT_EQ(avc_avcC_create_single(kSps.data(), int32_t(kSps.size()), kPps.data(), int32_t(kPps.size()), 4,
                                     &rec, &size),
              0);
    const bytes want = {
        0x01,             // configuration version
        0x42, 0xC0, 0x1E, // profile, compatibility, level of the first SPS
        0xFF,             // 0xFC | (4 - 1)
        0xE1,             // 0xE0 | one SPS
        0x00, 0x07, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, // SPS
        0x01,                                                 // one PPS
        0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80,                   // PPS
    };
    EXPECT_EQ(bytes(rec, rec + size), want);
    free(rec);

    const uint8_t* spss[] = {kSps.data(), kSps2.data()};
    const int32_t sps_sizes[] = {int32_t(kSps.size()), int32_t(kSps2.size())};
    const uint8_t* ppss[] = {kPps.data(), kPps.data(), kPps.data()};
    // One PPS buffer passed with sizes 4, 3 and 1 yields three distinguishable units, and the
    // shortest is just a NAL header byte.
    const int32_t pps_sizes[] = {4, 3, 1};
    ASSERT_EQ(avc_avcC_create(spss, sps_sizes, 2, ppss, pps_sizes, 3, 2, &rec, &size), 0);
    // The fixed part is 7 bytes: version, three profile bytes, length size, SPS count and PPS
    // count. Each unit adds a 2-byte length, so the total is 7 + 9 + 7 + 6 + 5 + 3 = 37.
    EXPECT_EQ(size, 7 + (2 + 7) + (2 + 5) + (2 + 4) + (2 + 3) + (2 + 1));
    avc_avcC_header h;
    ASSERT_EQ(avc_avcC_decode(rec, size, &h), 0);
    EXPECT_EQ(h.configuration_version, 1);
    EXPECT_EQ(h.profile_indication, 0x42);
    // The record stores the length size minus one in the low two bits of its byte, and the decoded
    // header gives the real size again.
    EXPECT_EQ(h.nal_length_size, 2);
    EXPECT_EQ(h.sps_nalu_count, 2);
    EXPECT_EQ(h.pps_nalu_count, 3);
    EXPECT_EQ(h.bad_reserved_bits, 0);
    EXPECT_EQ(h.has_extension, 0);
    EXPECT_EQ(h.trailing_size, 0);
    struct unit {
        bool pps;
        int32_t index;
        bytes want;
    };
    const unit units[] = {{false, 0, kSps},
                          {false, 1, kSps2},
                          {true, 0, kPps},
                          {true, 1, {0x68, 0xCE, 0x3C}},
                          {true, 2, {0x68}}};
    for (const unit& u : units) {
        // The getters return a position inside the record instead of a pointer. It lies past the
        // 2-byte length field, so the bytes from `off` on begin with the NAL header.
        int32_t off = -1, n = -1;
        auto get = u.pps ? avc_avcC_get_pps : avc_avcC_get_sps;
        ASSERT_EQ(get(rec, size, u.index, &off, &n), 0);
        EXPECT_EQ(bytes(rec + off, rec + off + n), u.want) << u.pps << u.index;
    }
    int32_t off, n;
    // Indexes equal to the count are refused, as is a negative one. The valid ranges here are 0 to
    // 1 for SPS and 0 to 2 for PPS.
    EXPECT_EQ(avc_avcC_get_sps(rec, size, 2, &off, &n), -1);
    EXPECT_EQ(avc_avcC_get_pps(rec, size, 3, &off, &n), -1);
    EXPECT_EQ(avc_avcC_get_pps(rec, size, -1, &off, &n), -1);
    free(rec);
}

// Each row breaks one rule and keeps the other arguments valid, so the message found in the trace
// belongs to that rule. The limits follow from field widths in the record: 5 bits for the SPS
// count, 8 for the PPS count and 16 for each unit length.
TEST(avc_avcC, CreationRefusesWhatTheRecordCannotHold) {
    const bytes bad_sps = {0x68, 0x42, 0xC0, 0x1E};
    // 0x10000 bytes is one more than a 16-bit length can express. Every byte is 0x67, so the
    // header check passes and the size is what gets refused.
    const bytes big(0x10000, 0x67);
    // 32 is one more than the 5-bit count can hold. The first 31 entries are used again below as
    // the largest accepted set, and the 256 PPS entries serve the same way with 255.
    const uint8_t* many[32];
    int32_t many_sizes[32];
    for (int i = 0; i < 32; i++)
        many[i] = kSps.data(), many_sizes[i] = int32_t(kSps.size());
    const uint8_t* many_pps[256];
    int32_t many_pps_sizes[256];
    for (int i = 0; i < 256; i++)
        many_pps[i] = kPps.data(), many_pps_sizes[i] = int32_t(kPps.size());
    struct row {
        const char* text;
        const uint8_t* const* sps;
        const int32_t* sps_sizes;
        int32_t sps_count;
        const uint8_t* const* pps;
        const int32_t* pps_sizes;
        int32_t pps_count;
        int32_t nal_length_size;
    };
    const uint8_t* sps1[] = {kSps.data()};
    const int32_t sps1_size[] = {int32_t(kSps.size())};
    // Three bytes stop short of the level byte, and the record has to copy bytes 1 to 3 of the
    // first SPS into its own header.
    const int32_t short_size[] = {3};
    const uint8_t* bad1[] = {bad_sps.data()};
    const int32_t bad1_size[] = {4};
    const uint8_t* pps1[] = {kPps.data()};
    const int32_t pps1_size[] = {int32_t(kPps.size())};
    const int32_t zero_size[] = {0};
    const uint8_t* not_pps[] = {kSps.data()};
    const uint8_t* big1[] = {big.data()};
    const int32_t big1_size[] = {int32_t(big.size())};
    const row rows[] = {
        {"you have to provide at least one sps", sps1, sps1_size, 0, pps1, pps1_size, 1, 4},
        {"you have to provide at least one pps", sps1, sps1_size, 1, pps1, pps1_size, 0, 4},
        {"sps size too small", sps1, short_size, 1, pps1, pps1_size, 1, 4},
        {"bad sps header", bad1, bad1_size, 1, pps1, pps1_size, 1, 4},
        {"pps size too small", sps1, sps1_size, 1, pps1, zero_size, 1, 4},
        {"bad pps header", sps1, sps1_size, 1, not_pps, sps1_size, 1, 4},
        {"too many sps", many, many_sizes, 32, pps1, pps1_size, 1, 4},
        {"too many pps", sps1, sps1_size, 1, many_pps, many_pps_sizes, 256, 4},
        {"bad nal length size", sps1, sps1_size, 1, pps1, pps1_size, 1, 5},
        {"bad nal length size", sps1, sps1_size, 1, pps1, pps1_size, 1, 0},
        {"sps too large", big1, big1_size, 1, pps1, pps1_size, 1, 4},
    };
    for (const row& r : rows) {
        uint8_t* rec = nullptr;
        int32_t size = -1;
        EXPECT_EQ(avc_avcC_create(r.sps, r.sps_sizes, r.sps_count, r.pps, r.pps_sizes, r.pps_count,
                                  r.nal_length_size, &rec, &size),
                  TDU_ERR_ILLEGAL_ARGUMENT)
            << r.text;
        // A refused call must leave the output pointer as it was, so the caller has nothing to
        // free.
        EXPECT_EQ(rec, nullptr);
        EXPECT_NE(err_trace().find(r.text), std::string::npos) << r.text;
    }
    uint8_t* rec = nullptr;
    int32_t size = 0;
    // The largest counts that fit, 31 and 255, must still be accepted and survive a decode, which
    // guards the limits above against being one too strict.
    ASSERT_EQ(avc_avcC_create(many, many_sizes, 31, many_pps, many_pps_sizes, 255, 1, &rec, &size), 0);
    avc_avcC_header h;
    ASSERT_EQ(avc_avcC_decode(rec, size, &h), 0);
    EXPECT_EQ(h.sps_nalu_count, 31);
    EXPECT_EQ(h.pps_nalu_count, 255);
    EXPECT_EQ(h.nal_length_size, 1);
    free(rec);
}

TEST(avc_avcC, ReadsShortOddAndExtendedRecords) {
    struct row {
        const char* name;
        bytes rec;
        int32_t result;
        // Initialized by position, in the same order as the comparisons at the end of this test,
        // from the version down to trailing_size. Inserting a field in the middle of the struct
        // would shift the values in these rows.
        avc_avcC_header want;
    };
    // Wrong reserved bits are reported and tolerated: 0x01 as the length byte still gives 1 + 1 =
    // 2 and sets bad_reserved_bits. Three bytes after the PPS count are too few for the
    // extension's three fields and its count, so they are trailing data. In the extension row FD
    // F9 FA give 1, 1 and 2 from their low bits, and the last byte, 0x77, is left over as
    // trailing.
    const row rows[] = {
        {"6 bytes: no PPS count", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0}, -1, {}},
        {"5 bytes", {0x01, 0x42, 0xC0, 0x1E, 0xFF}, -1, {}},
        {"7 bytes, no units",
         {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00},
         0,
         {1, 0x42, 0xC0, 0x1E, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"SPS length past the end",
         {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42, 0x00},
         -1,
         {}},
        {"SPS length cut", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00}, -1, {}},
        {"PPS past the end", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x01, 0x00, 0x02, 0x68}, -1, {}},
        {"reserved bits clear, 3 trailing bytes",
         {0x01, 0x64, 0x00, 0x28, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC},
         0,
         {1, 0x64, 0x00, 0x28, 2, 0, 0, 1, 0, 0, 0, 0, 0, 3}},
        {"high profile extension with one SPS extension",
         {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE0, 0x00, 0xFD, 0xF9, 0xFA, 0x01, 0x00, 0x02, 0x6D, 0x00, 0x77},
         0,
         {1, 0x64, 0x00, 0x28, 4, 0, 0, 0, 1, 1, 1, 2, 1, 1}},
        {"extension with low reserved bits",
         {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE0, 0x00, 0x01, 0xF8, 0xF8, 0x00},
         0,
         {1, 0x64, 0x00, 0x28, 4, 0, 0, 1, 1, 1, 0, 0, 0, 0}},
        {"extension unit past the end",
         {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE0, 0x00, 0xFD, 0xF8, 0xF8, 0x01, 0x00},
         -1,
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avc_avcC_header h;
        // Junk in the header beforehand shows that the decoder writes the zero fields too, such as
        // the extension values when no extension exists.
        memset(&h, 0x5A, sizeof h);
        bytes heap = r.rec;
        ASSERT_EQ(avc_avcC_decode(heap.data(), int32_t(heap.size()), &h), r.result);
        // After a refusal the header's content is not part of what is tested, so it is not
        // compared.
        if (r.result < 0) continue;
        const avc_avcC_header& w = r.want;
#define F(x) EXPECT_EQ(h.x, w.x) << #x
        F(configuration_version);
        F(profile_indication);
        F(profile_compatibility);
        F(level_indication);
        F(nal_length_size);
        F(sps_nalu_count);
        F(pps_nalu_count);
        F(bad_reserved_bits);
        F(has_extension);
        F(chroma_format);
        F(bit_depth_luma_minus8);
        F(bit_depth_chroma_minus8);
        F(sps_ext_count);
        F(trailing_size);
#undef F
    }
}

// This record has no extension or trailing bytes, so its last byte is also the last byte of the
// PPS, and any shorter prefix lacks something required. The SPS getter needs less, so its prefixes
// are cut from the first 6 + 2 + 7 = 15 bytes only.
TEST(avc_avcC, EveryCutOfARecordIsRefused) {
    uint8_t* rec = nullptr;
    int32_t size = 0;
    ASSERT_EQ(avc_avcC_create_single(kSps.data(), int32_t(kSps.size()), kPps.data(), int32_t(kPps.size()), 4,
                                     &rec, &size),
              0);
    // The copy lets the allocated record be freed at once, before any check that could fail.
    const bytes full(rec, rec + size);
    free(rec);
    avc_avcC_header h;
    int32_t off, len;
    expect_cuts_fail(full, [&](const uint8_t* d, int32_t n) { return avc_avcC_decode(d, n, &h); });
    expect_cuts_fail(full,
                     [&](const uint8_t* d, int32_t n) { return avc_avcC_get_pps(d, n, 0, &off, &len); });
    // The SPS is there as soon as its last byte is.
    expect_cuts_fail(bytes(full.begin(), full.begin() + 6 + 2 + long(kSps.size())),
                     [&](const uint8_t* d, int32_t n) { return avc_avcC_get_sps(d, n, 0, &off, &len); });
}

// ---- emulation prevention -------------------------------------------------------

TEST(avc_emulation, InsertionTable) {
    // A 03 is inserted before any byte of 3 or less that follows two zeros. The inserted byte
    // resets the run, so four zeros become 00 00 03 00 00 and end with a run of 2. Bytes above 3,
    // such as 04, need no escape.
    struct row {
        std::vector<bytes> pieces; // escaped one after the other with one state
        bytes want;
        // The number of zeros at the end of the output since the last escape or nonzero byte,
        // which the next piece continues from.
        int32_t final_run;
    };
    const row rows[] = {
        {{{0x00, 0x00, 0x00, 0x00}}, {0x00, 0x00, 0x03, 0x00, 0x00}, 2},
        {{{0x00, 0x00, 0x04}}, {0x00, 0x00, 0x04}, 0},
        {{{0x00, 0x00, 0x01}}, {0x00, 0x00, 0x03, 0x01}, 0},
        {{{0x00, 0x00, 0x02, 0x00, 0x00, 0x03}}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03}, 0},
        {{{0x00, 0x00}, {0x01}}, {0x00, 0x00, 0x03, 0x01}, 0},
        {{{0x00}, {0x00}, {0x00}}, {0x00, 0x00, 0x03, 0x00}, 1},
        {{{0x00, 0x00}, {0x00, 0x00, 0x00}}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, 1},
        {{{}}, {}, 0},
        {{{0x12, 0x00, 0x34}}, {0x12, 0x00, 0x34}, 0},
    };
    for (const row& r : rows) {
        bytes out;
        // Declared outside the piece loop so that zeros at the end of one piece count for the
        // next. In the row with 00 00 followed by 00 00 00, the second piece starts with an escape
        // and needs two in all.
        int32_t run = 0;
        for (const bytes& piece : r.pieces) {
            // Room for the worst case, and a guard byte that must stay.
            int32_t len = int32_t(piece.size());
            bytes buf(piece);
            // Growth is at most one byte per two input bytes, rounded up because a run may be
            // carried in. Three zeros after a run of 2 need two escapes, and (3 + 1) / 2 is 2. The
            // final extra byte is the guard.
            buf.resize(piece.size() + (piece.size() + 1) / 2 + 1, 0xEE);
            buf.back() = 0x5C;
            // Works in place: `len` goes in as the piece size and comes out as the escaped size,
            // so the buffer must already have room for the growth.
            avc_insert_emulation_prevention_three_byte(buf.data(), &len, &run);
            EXPECT_EQ(buf.back(), 0x5C);
            out.insert(out.end(), buf.begin(), buf.begin() + len);
        }
        EXPECT_EQ(out, r.want);
        EXPECT_EQ(run, r.final_run);
    }
    // Without a state a piece starts a fresh run.
    bytes buf = {0x00, 0x00, 0x00, 0xEE};
    int32_t len = 2;
    avc_insert_emulation_prevention_three_byte(buf.data(), &len, nullptr);
    EXPECT_EQ(len, 2);
}

// A 03 after two zeros is dropped and resets the run, while a 03 after a single zero is data and
// stays. Consumed counts source bytes including the dropped ones, so it can exceed the output
// size. When capacity stops the copy at 00 00, the run of 2 is handed back, and the next call can
// still drop the 03 waiting there.
TEST(avc_emulation, RemovalTable) {
    struct row {
        bytes src;
        int32_t run_in;
        int32_t capacity;
        bytes want;
        int32_t consumed;
        int32_t run_out;
    };
    const row rows[] = {
        {{0x00, 0x00, 0x03, 0x03}, 0, 16, {0x00, 0x00, 0x03}, 4, 0},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, 0, 16, {0x00, 0x00, 0x00, 0x00, 0x01}, 7, 0},
        {{0x03, 0x01}, 2, 16, {0x01}, 2, 0},                         // run carried in
        {{0x00, 0x00, 0x00, 0x03}, 0, 16, {0x00, 0x00, 0x00}, 4, 0}, // count saturates at 2
        {{0x00, 0x03, 0x00}, 0, 16, {0x00, 0x03, 0x00}, 3, 1},
        {{0x11, 0x22, 0x33, 0x44}, 0, 2, {0x11, 0x22}, 2, 0}, // stops at the capacity
        {{0x00, 0x00, 0x03, 0x05}, 0, 2, {0x00, 0x00}, 2, 2},
        {{}, 1, 16, {}, 0, 1},
    };
    for (const row& r : rows) {
        // Removal only shortens the data, so writing never overtakes reading and the source may
        // double as the destination. Both ways must give the same bytes and the same end
        // positions.
        for (bool in_place : {false, true}) {
            bytes src = r.src;
            bytes dst(16, 0xEE);
            uint8_t* d = in_place ? src.data() : dst.data();
            const uint8_t* stop = nullptr;
            uint8_t* end = nullptr;
            int32_t run = r.run_in;
            // Reports two places besides the count: `stop` is where reading ended in the source,
            // and `end` is where writing ended in the destination. A caller resuming after a full
            // buffer needs the first one and the run.
            int32_t n = avc_remove_emulation_prevention_three_byte(src.data(), int32_t(src.size()), &stop, d,
                                                                   r.capacity, &end, &run);
            EXPECT_EQ(bytes(d, d + n), r.want) << in_place;
            EXPECT_EQ(end, d + n);
            EXPECT_EQ(stop - src.data(), r.consumed);
            EXPECT_EQ(run, r.run_out);
        }
    }
}

TEST(avc_emulation, RoundTripOfZeroHeavyData) {
    // The fixed seed makes every run use the same data, so a round number in a failure message can
    // be reproduced.
    std::mt19937 rng(12);
    for (int round = 0; round < 200; round++) {
        bytes data(size_t(rng() % 300));
        // Roughly two bytes in three are zero and the others lie between 0 and 3, so runs of zeros
        // and bytes that need escaping are frequent. Uniform random bytes would hardly ever
        // trigger an escape.
        for (auto& b : data)
            b = (rng() % 3 == 0) ? uint8_t(rng() % 4) : 0;
        // Escaped in random pieces with the state carried over.
        bytes escaped;
        int32_t run = 0;
        for (size_t at = 0; at < data.size();) {
            // Pieces hold 0 to 16 bytes. An empty one adds nothing and leaves the run as it is,
            // and the loop simply draws again.
            size_t n = std::min(data.size() - at, size_t(rng() % 17));
            bytes buf(data.begin() + long(at), data.begin() + long(at + n));
            // The same worst-case room as in the table test, without a guard byte.
            buf.resize(n + (n + 1) / 2);
            int32_t len = int32_t(n);
            avc_insert_emulation_prevention_three_byte(buf.data(), &len, &run);
            escaped.insert(escaped.end(), buf.begin(), buf.begin() + len);
            at += n;
        }
        // No start-code prefix is left, and every 00 00 03 is an escape.
        for (size_t i = 2; i < escaped.size(); i++)
            ASSERT_FALSE(escaped[i - 2] == 0 && escaped[i - 1] == 0 && escaped[i] < 3) << round;
        // A 03 after two zeros must be followed by 0 to 3 or by the end of the data. Anything
        // larger would mean that an escape was inserted where none was needed.
        for (size_t i = 3; i < escaped.size(); i++)
            ASSERT_FALSE(escaped[i - 3] == 0 && escaped[i - 2] == 0 && escaped[i - 1] == 3 && escaped[i] > 3);
        int32_t rm_run = 0;
        // Undoes the whole stream in one in-place call although it was escaped in pieces, which
        // shows that piece boundaries leave no mark in the output. The two position outputs are
        // optional and passed as null here.
        int32_t n = avc_remove_emulation_prevention_three_byte(escaped.data(), int32_t(escaped.size()),
                                                               nullptr, escaped.data(),
                                                               int32_t(escaped.size()), nullptr, &rm_run);
        ASSERT_EQ(bytes(escaped.begin(), escaped.begin() + n), data) << round;
    }
}

} // namespace
