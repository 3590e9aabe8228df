// Sequence parameter sets of streams made by x264 (through ffmpeg and on its
// own) decoded here and compared, field by field, with what ffmpeg's
// trace_headers filter prints for the same stream; avcC records written by
// ffmpeg's MP4 muxer read here and compared with the records built here.
#include "media/avc/avc.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using media_test::have_tool;
using media_test::read_bytes;
using media_test::run;
using media_test::temp_dir;

namespace {

using bytes = std::vector<uint8_t>;

// The first "Sequence Parameter Set" block of a trace_headers log as
// name -> value. HRD fields get the prefix "nal." or "vcl.".
std::map<std::string, int64_t> trace_sps(const std::string& log) {
    // Reads the log line by line. A line of interest holds a log tag ending in ']', a bit
    // position, the field name, the raw bits and, after the last " = ", the value.
    std::map<std::string, int64_t> fields;
    std::istringstream in(log);
    std::string line;
    bool inside = false;
    std::string prefix;
    while (std::getline(in, line)) {
        if (line.find("] Sequence Parameter Set") != std::string::npos) {
            // A second SPS header ends the block, so a repeated set cannot overwrite the first
            // one's values.
            if (inside) break;
            inside = true;
            continue;
        }
        if (!inside) continue;
        size_t eq = line.rfind(" = ");
        if (eq == std::string::npos) break; // the next header
        // Skipping past the ']' removes the log tag, which leaves the position and the name as the
        // first two words.
        std::istringstream words(line.substr(line.find(']') + 1));
        std::string position, name;
        words >> position >> name;
        // The NAL and VCL HRD blocks use the same field names. The present flag that precedes each
        // block selects the prefix, and the first field after both blocks clears it; without this
        // the VCL values would replace the NAL ones in the map.
        if (name == "nal_hrd_parameters_present_flag") prefix = "nal.";
        if (name == "vcl_hrd_parameters_present_flag") prefix = "vcl.";
        if (name == "low_delay_hrd_flag" || name == "pic_struct_present_flag") prefix.clear();
        // Recognises HRD fields by parts of their names. Names outside the HRD blocks can match
        // too, such as an array entry with [0], but they get no prefix while it is empty.
        bool hrd = name.rfind("cpb_", 0) == 0 || name.find("_scale") != std::string::npos ||
                   name.find("[0]") != std::string::npos || name.find("delay_length") != std::string::npos ||
                   name == "time_offset_length";
        // This name contains "_scale" but belongs to the timing info, not to an HRD block.
        if (name == "time_scale") hrd = false;
        fields[(hrd ? prefix : "") + name] = std::stoll(line.substr(eq + 3));
    }
    return fields;
}

// Ties one key of the trace map to the matching member of the decoded set. The name must be
// spelled as trace_sps stores it, prefix included.
struct field {
    const char* name;
    std::function<int64_t(const avc_sps&)> get;
    int64_t absent; // the value when the stream does not carry the field
};

// Builds an entry whose absent value is 0. The second argument is pasted after "s.", so a nested
// path such as vui.nal_hrd.cbr_flag works as well as a plain member.
#define FLD(name, expr)                                                                                      \
    {                                                                                                        \
        name, [](const avc_sps& s) { return int64_t(s.expr); }, 0                                            \
    }
// The table that drives the comparison, built on first use and kept for the whole run.
// chroma_format_idc is written out without the macro because the standard infers 1 (4:2:0), not 0,
// when a profile does not code it. Keys follow ffmpeg's spelling, which can differ from the
// member: gaps_in_frame_num_allowed_flag reads gaps_in_frame_num_value_allowed_flag. A misspelled
// key is not found in the trace and is then checked against the absent value only.
const std::vector<field>& fields() {
    static const std::vector<field> f = {
        FLD("profile_idc", profile_idc),
        FLD("constraint_set0_flag", constraint_set0_flag),
        FLD("constraint_set1_flag", constraint_set1_flag),
        FLD("constraint_set2_flag", constraint_set2_flag),
        FLD("constraint_set3_flag", constraint_set3_flag),
        FLD("constraint_set4_flag", constraint_set4_flag),
        FLD("constraint_set5_flag", constraint_set5_flag),
        FLD("level_idc", level_idc),
        FLD("seq_parameter_set_id", seq_parameter_set_id),
        {"chroma_format_idc", [](const avc_sps& s) { return int64_t(s.chroma_format_idc); }, 1},
        FLD("separate_colour_plane_flag", separate_colour_plane_flag),
        FLD("bit_depth_luma_minus8", bit_depth_luma_minus8),
        FLD("bit_depth_chroma_minus8", bit_depth_chroma_minus8),
        FLD("qpprime_y_zero_transform_bypass_flag", qpprime_y_zero_transform_bypass_flag),
        FLD("seq_scaling_matrix_present_flag", seq_scaling_matrix_present_flag),
        FLD("log2_max_frame_num_minus4", log2_max_frame_num_minus4),
        FLD("pic_order_cnt_type", pic_order_cnt_type),
        FLD("log2_max_pic_order_cnt_lsb_minus4", log2_max_pic_order_cnt_lsb_minus4),
        FLD("delta_pic_order_always_zero_flag", delta_pic_order_always_zero_flag),
        FLD("offset_for_non_ref_pic", offset_for_non_ref_pic),
        FLD("offset_for_top_to_bottom_field", offset_for_top_to_bottom_field),
        FLD("num_ref_frames_in_pic_order_cnt_cycle", num_ref_frames_in_pic_order_cnt_cycle),
        FLD("max_num_ref_frames", max_num_ref_frames),
        FLD("gaps_in_frame_num_allowed_flag", gaps_in_frame_num_value_allowed_flag),
        FLD("pic_width_in_mbs_minus1", pic_width_in_mbs_minus1),
        FLD("pic_height_in_map_units_minus1", pic_height_in_map_units_minus1),
        FLD("frame_mbs_only_flag", frame_mbs_only_flag),
        FLD("mb_adaptive_frame_field_flag", mb_adaptive_frame_field_flag),
        FLD("direct_8x8_inference_flag", direct_8x8_inference_flag),
        FLD("frame_cropping_flag", frame_cropping_flag),
        FLD("frame_crop_left_offset", frame_crop_left_offset),
        FLD("frame_crop_right_offset", frame_crop_right_offset),
        FLD("frame_crop_top_offset", frame_crop_top_offset),
        FLD("frame_crop_bottom_offset", frame_crop_bottom_offset),
        FLD("vui_parameters_present_flag", vui_parameters_present_flag),
        FLD("aspect_ratio_info_present_flag", vui.aspect_ratio_info_present_flag),
        FLD("aspect_ratio_idc", vui.aspect_ratio_idc),
        FLD("sar_width", vui.sar_width),
        FLD("sar_height", vui.sar_height),
        FLD("overscan_info_present_flag", vui.overscan_info_present_flag),
        FLD("overscan_appropriate_flag", vui.overscan_appropriate_flag),
        FLD("video_signal_type_present_flag", vui.video_signal_type_present_flag),
        FLD("video_format", vui.video_format),
        FLD("video_full_range_flag", vui.video_full_range_flag),
        FLD("colour_description_present_flag", vui.colour_description_present_flag),
        FLD("colour_primaries", vui.colour_primaries),
        FLD("transfer_characteristics", vui.transfer_characteristics),
        FLD("matrix_coefficients", vui.matrix_coefficients),
        FLD("chroma_loc_info_present_flag", vui.chroma_loc_info_present_flag),
        FLD("chroma_sample_loc_type_top_field", vui.chroma_sample_loc_type_top_field),
        FLD("chroma_sample_loc_type_bottom_field", vui.chroma_sample_loc_type_bottom_field),
        FLD("timing_info_present_flag", vui.timing_info_present_flag),
        FLD("num_units_in_tick", vui.num_units_in_tick),
        FLD("time_scale", vui.time_scale),
        FLD("fixed_frame_rate_flag", vui.fixed_frame_rate_flag),
        FLD("nal_hrd_parameters_present_flag", vui.nal_hrd_parameters_present_flag),
        FLD("nal.cpb_cnt_minus1", vui.nal_hrd.cpb_cnt_minus1),
        FLD("nal.bit_rate_scale", vui.nal_hrd.bit_rate_scale),
        FLD("nal.cpb_size_scale", vui.nal_hrd.cpb_size_scale),
        FLD("nal.bit_rate_value_minus1[0]", vui.nal_hrd.bit_rate_value_minus1),
        FLD("nal.cpb_size_value_minus1[0]", vui.nal_hrd.cpb_size_value_minus1),
        FLD("nal.cbr_flag[0]", vui.nal_hrd.cbr_flag),
        FLD("nal.initial_cpb_removal_delay_length_minus1",
            vui.nal_hrd.initial_cpb_removal_delay_length_minus1),
        FLD("nal.cpb_removal_delay_length_minus1", vui.nal_hrd.cpb_removal_delay_length_minus1),
        FLD("nal.dpb_output_delay_length_minus1", vui.nal_hrd.dpb_output_delay_length_minus1),
        FLD("nal.time_offset_length", vui.nal_hrd.time_offset_length),
        FLD("vcl_hrd_parameters_present_flag", vui.vcl_hrd_parameters_present_flag),
        FLD("vcl.cpb_cnt_minus1", vui.vcl_hrd.cpb_cnt_minus1),
        FLD("vcl.bit_rate_value_minus1[0]", vui.vcl_hrd.bit_rate_value_minus1),
        FLD("vcl.cpb_size_value_minus1[0]", vui.vcl_hrd.cpb_size_value_minus1),
        FLD("low_delay_hrd_flag", vui.low_delay_hrd_flag),
        FLD("pic_struct_present_flag", vui.pic_struct_present_flag),
        FLD("bitstream_restriction_flag", vui.bitstream_restriction_flag),
        FLD("motion_vectors_over_pic_boundaries_flag", vui.motion_vectors_over_pic_boundaries_flag),
        FLD("max_bytes_per_pic_denom", vui.max_bytes_per_pic_denom),
        FLD("max_bits_per_mb_denom", vui.max_bits_per_mb_denom),
        FLD("log2_max_mv_length_horizontal", vui.log2_max_mv_length_horizontal),
        FLD("log2_max_mv_length_vertical", vui.log2_max_mv_length_vertical),
        FLD("max_num_reorder_frames", vui.max_num_reorder_frames),
        FLD("max_dec_frame_buffering", vui.max_dec_frame_buffering),
    };
    return f;
}
#undef FLD

// The first SPS and PPS units (NAL header included) of a byte-stream file,
// read with the library's own Annex B reader.
void first_parameter_sets(const std::string& path, bytes* sps, bytes* pps) {
    FILE* f = fopen(path.c_str(), "rb");
    // A failed ASSERT leaves only this function, which must return void for that; the caller has
    // to wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NE(f, nullptr);
    uint8_t* buf = nullptr;
    int32_t cap = 0;
    int at_end = 0;
    // Stops as soon as both sets are found, so the slices after them are not read.
    while (sps->empty() || pps->empty()) {
        int32_t n = avc_nal_read(f, &buf, &cap, &at_end);
        ASSERT_GE(n, 0) << err_trace();
        if (at_end) break;
        // The stretch before the first start code comes back as an empty unit, and then buf[0]
        // holds nothing to look at.
        if (n == 0) continue;
        // The low five bits of the header byte are the unit type: 7 is an SPS, 8 a PPS. For
        // example 0x67 & 0x1F = 7.
        int type = buf[0] & 0x1F;
        if (type == 7 && sps->empty()) sps->assign(buf, buf + n);
        if (type == 8 && pps->empty()) pps->assign(buf, buf + n);
    }
    free(buf);
    fclose(f);
    ASSERT_FALSE(sps->empty());
    ASSERT_FALSE(pps->empty());
}

// Turns a whole NAL unit into a decoded set in two steps: strip the emulation prevention bytes (00
// 00 03 becomes 00 00), then parse the rest. The header byte is skipped, so the unit must hold at
// least that byte; an empty one would pass a length of -1. Removing bytes can only shrink the
// data, so a buffer of the unit's size is large enough.
int32_t decode_sps_unit(const bytes& unit, avc_sps* sps) {
    bytes rbsp(unit.size());
    int32_t n =
        avc_remove_emulation_prevention_three_byte(unit.data() + 1, int32_t(unit.size() - 1), nullptr,
                                                   rbsp.data(), int32_t(rbsp.size()), nullptr, nullptr);
    rbsp.resize(size_t(n));
    return avc_decode_sps_rbsp(rbsp.data(), n, sps);
}

// One encoder run and what is expected of it. The width and height feed the generated source
// picture and are later compared with the size computed from the decoded set.
struct stream_case {
    const char* name;
    // The text "SRC " in the command stands for the ffmpeg source arguments and is replaced before
    // the run.
    const char* make; // shell command writing the byte stream "out.264" in the current folder
    int width, height;
    std::function<void(const avc_sps&)> check; // what the case is about
};

// A printf format taking width and height. It ends in a space because the replaced text "SRC "
// includes one; without it the next option would stick to the rate.
const char* const kTestSrc = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=%dx%d:rate=25 ";

// Holds no state: each case makes its own temporary folder and stream, so the cases can run in any
// order.
class avc_oracle : public testing::TestWithParam<stream_case> {};

// Makes a stream, traces it with ffmpeg, decodes the same SPS here and compares the two field by
// field. The decoded set then serves as the reference for the picture size, for the case's own
// check and for the avcC record that ffmpeg writes.
TEST_P(avc_oracle, DecodesWhatFfmpegTraces) {
    const stream_case& c = GetParam();
    // Both tools are required for each case, including those whose command runs ffmpeg alone.
    for (const char* tool : {"ffmpeg", "x264"}) {
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps/media.txt)";
    }
    temp_dir dir;
    char src[256];
    snprintf(src, sizeof src, kTestSrc, c.width, c.height);
    // The commands name out.264 without a folder, so the shell has to change into the temporary
    // one first.
    std::string cmd = "cd " + shell_quote(dir.path.string()) + " && " + std::string(c.make);
    // Only the first "SRC " is replaced. For the baseline case it becomes an ffmpeg call whose
    // input is testsrc=size=176x144:rate=25.
    size_t at = cmd.find("SRC ");
    if (at != std::string::npos) cmd.replace(at, 4, src);
    std::string log;
    ASSERT_EQ(run(cmd, &log), 0) << cmd << "\n" << log;
    std::string stream = dir / "out.264";

    // Runs without "-loglevel error", unlike the other ffmpeg calls, because the trace is itself
    // log output. Copying the stream leaves its parameter sets unencoded anew.
    ASSERT_EQ(run("ffmpeg -hide_banner -i " + shell_quote(stream) + " -c copy -bsf:v trace_headers -f null -",
                  &log),
              0)
        << log;
    std::map<std::string, int64_t> traced = trace_sps(log);
    // Guards against a log that was not understood: with an empty map the loop below would compare
    // nothing with ffmpeg.
    ASSERT_GT(traced.size(), 20u) << log;

    bytes sps_unit, pps_unit;
    ASSERT_NO_FATAL_FAILURE(first_parameter_sets(stream, &sps_unit, &pps_unit));
    avc_sps sps;
    ASSERT_EQ(decode_sps_unit(sps_unit, &sps), 0) << err_trace();
    size_t compared = 0;
    for (const field& f : fields()) {
        auto it = traced.find(f.name);
        if (it == traced.end()) {
            // A field that the stream does not carry must hold its inferred value, which also
            // shows that the decoder does not leave it unset.
            EXPECT_EQ(f.get(sps), f.absent) << f.name << " is not in the stream";
            continue;
        }
        EXPECT_EQ(f.get(sps), it->second) << f.name;
        compared++;
    }
    // Makes sure enough keys really met a traced value; if ffmpeg renamed its fields, they would
    // drop to the absent check and lower this count.
    EXPECT_GT(compared, 25u);
    // The derived crop units give back the picture size.
    int w = (sps.pic_width_in_mbs_minus1 + 1) * 16 -
            sps.CropUnitX * (sps.frame_crop_left_offset + sps.frame_crop_right_offset);
    // With frame_mbs_only_flag 0 a map unit covers two macroblock rows, hence the factor 2.
    // Progressive 1080 lines: 68 * 16 - 2 * 4 = 1080. Interlaced: 2 * 34 * 16 - 4 * 2 = 1080.
    int h = (2 - sps.frame_mbs_only_flag) * (sps.pic_height_in_map_units_minus1 + 1) * 16 -
            sps.CropUnitY * (sps.frame_crop_top_offset + sps.frame_crop_bottom_offset);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    // Runs after the general comparison, so a case only needs to assert the features it was made
    // for.
    c.check(sps);

    // Every cut of the real set fails cleanly.
    media_test::expect_cuts_fail(
        sps_unit,
        [](const uint8_t* d, int32_t n) {
            avc_sps s;
            return decode_sps_unit(bytes(d, d + n), &s);
        },
        1);

    // ffmpeg's MP4 muxer writes an avcC from the same units.
    std::string mp4 = dir / "out.mp4";
    // Copying keeps the x264 parameter sets unchanged, which is what allows the byte-for-byte
    // comparisons below.
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -y -r 25 -i " + shell_quote(stream) + " -c copy " +
                      shell_quote(mp4),
                  &log),
              0)
        << log;
    bytes theirs = media_test::find_atom(read_bytes(mp4), "avcC");
    ASSERT_FALSE(theirs.empty());
    avc_avcC_header hdr;
    ASSERT_EQ(avc_avcC_decode(theirs.data(), int32_t(theirs.size()), &hdr), 0);
    EXPECT_EQ(hdr.configuration_version, 1);
    EXPECT_EQ(hdr.profile_indication, sps.profile_idc);
    EXPECT_EQ(hdr.level_indication, sps.level_idc);
    // The record stores this size minus one in two bits, so the decoder has to add the one back.
    EXPECT_EQ(hdr.nal_length_size, 4);
    EXPECT_EQ(hdr.sps_nalu_count, 1);
    EXPECT_EQ(hdr.pps_nalu_count, 1);
    EXPECT_EQ(hdr.bad_reserved_bits, 0);
    EXPECT_EQ(hdr.trailing_size, 0);
    // The extension is optional in the record, so its fields are compared only when the decoder
    // found them.
    if (hdr.has_extension) {
        EXPECT_EQ(hdr.chroma_format, sps.chroma_format_idc);
        EXPECT_EQ(hdr.bit_depth_luma_minus8, sps.bit_depth_luma_minus8);
        EXPECT_EQ(hdr.bit_depth_chroma_minus8, sps.bit_depth_chroma_minus8);
    }
    int32_t off, len;
    // The call returns an offset and a length into the record rather than a copy. The unit found
    // there includes its NAL header byte, as does sps_unit.
    ASSERT_EQ(avc_avcC_get_sps(theirs.data(), int32_t(theirs.size()), 0, &off, &len), 0);
    EXPECT_EQ(bytes(theirs.begin() + off, theirs.begin() + off + len), sps_unit);
    ASSERT_EQ(avc_avcC_get_pps(theirs.data(), int32_t(theirs.size()), 0, &off, &len), 0);
    EXPECT_EQ(bytes(theirs.begin() + off, theirs.begin() + off + len), pps_unit);
    // Ours is theirs without the optional extension.
    uint8_t* ours = nullptr;
    int32_t size = 0;
    // The 4 is the NAL length size and must match ffmpeg's record, or the fifth byte would differ.
    // The function allocates the record and the caller releases it with free.
    ASSERT_EQ(avc_avcC_create_single(sps_unit.data(), int32_t(sps_unit.size()), pps_unit.data(),
                                     int32_t(pps_unit.size()), 4, &ours, &size),
              0);
    // Must hold before the next line, which reads that many bytes from ffmpeg's record.
    ASSERT_LE(size_t(size), theirs.size());
    EXPECT_EQ(bytes(ours, ours + size), bytes(theirs.begin(), theirs.begin() + size));
    // The extension takes 4 bytes: chroma format, luma depth, chroma depth and a zero count of SPS
    // extension units.
    EXPECT_EQ(theirs.size() - size_t(size), hdr.has_extension ? 4u : 0u);
    free(ours);
}

// Each case aims at one part of the SPS syntax. The names become test name suffixes, so they must
// be unique and use only letters, digits and underscores.
const stream_case kCases[] = {
    {"baseline", "SRC -frames:v 3 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -f h264 out.264", 176,
     144,
     [](const avc_sps& s) {
         EXPECT_EQ(s.profile_idc, 66);
         // Type 2 means output order equals decoding order, which fits a profile without B frames.
         EXPECT_EQ(s.pic_order_cnt_type, 2);
         // For progressive 4:2:0 the vertical unit is SubHeightC * (2 - frame_mbs_only_flag) = 2 *
         // 1 = 2.
         EXPECT_EQ(s.CropUnitY, 2);
     }},
    {"main_with_b_frames",
     "SRC -frames:v 8 -pix_fmt yuv420p -c:v libx264 -profile:v main -bf 2 -f h264 out.264", 320, 240,
     [](const avc_sps& s) {
         EXPECT_EQ(s.profile_idc, 77);
         EXPECT_EQ(s.pic_order_cnt_type, 0);
         // B frames are decoded after a later picture they refer to, so the decoder has to hold
         // back at least one frame.
         EXPECT_GT(s.vui.max_num_reorder_frames, 0);
     }},
    {"high", "SRC -frames:v 3 -pix_fmt yuv420p -c:v libx264 -preset medium -profile:v high -f h264 out.264",
     352, 288,
     [](const avc_sps& s) {
         EXPECT_EQ(s.profile_idc, 100);
         EXPECT_EQ(s.chroma_format_idc, 1);
     }},
    {"cropped_1080",
     "SRC -frames:v 1 -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v high -f h264 out.264", 1920,
     1080,
     [](const avc_sps& s) {
         EXPECT_EQ(s.frame_cropping_flag, 1);
         // 1080 is not a multiple of 16: 68 rows make 1088 lines, and the 8 extra ones are 4 units
         // of 2.
         EXPECT_EQ(s.frame_crop_bottom_offset, 4);
         EXPECT_EQ(s.CropUnitY, 2);
     }},
    {"interlaced_1080_with_hrd",
     "SRC -frames:v 2 -pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params interlaced=1:nal-hrd=vbr "
     "-maxrate 2M -bufsize 2M -f h264 out.264",
     1920, 1080,
     [](const avc_sps& s) {
         EXPECT_EQ(s.frame_mbs_only_flag, 0);
         EXPECT_EQ(s.mb_adaptive_frame_field_flag, 1);
         // Field coding doubles the unit to 2 * 2 = 4 lines, so the same 8 extra lines are now an
         // offset of 2.
         EXPECT_EQ(s.CropUnitY, 4);
         EXPECT_EQ(s.frame_crop_bottom_offset, 2);
         // The nal-hrd option together with maxrate and bufsize makes x264 write the HRD block,
         // which exercises the "nal." keys of the table.
         EXPECT_EQ(s.vui.nal_hrd_parameters_present_flag, 1);
         EXPECT_EQ(s.vui.pic_struct_present_flag, 1);
     }},
    {"high_422_10bit", "SRC -frames:v 1 -pix_fmt yuv422p10le -c:v libx264 -f h264 out.264", 64, 48,
     [](const avc_sps& s) {
         EXPECT_EQ(s.profile_idc, 122);
         EXPECT_EQ(s.chroma_format_idc, 2);
         // 10 bits are stored as 10 - 8 = 2.
         EXPECT_EQ(s.bit_depth_luma_minus8, 2);
         // 4:2:2 halves chroma in width only, so the vertical subsampling is 1.
         EXPECT_EQ(s.SubHeightC, 1);
     }},
    {"high_444_cropped", "SRC -frames:v 1 -pix_fmt yuv444p -c:v libx264 -f h264 out.264", 100, 58,
     [](const avc_sps& s) {
         EXPECT_EQ(s.profile_idc, 244);
         EXPECT_EQ(s.chroma_format_idc, 3);
         // Equals chroma_format_idc because the colour planes are not coded separately; it would
         // be 0 otherwise.
         EXPECT_EQ(s.ChromaArrayType, 3);
         // Without chroma subsampling the crop step is one sample: 100 is 7 * 16 = 112 less 12
         // units.
         EXPECT_EQ(s.CropUnitX, 1);
     }},
    {"x264_cli_colour_and_sar",
     "SRC -frames:v 2 -pix_fmt yuv420p -f yuv4mpegpipe in.y4m && x264 --quiet --sar 7:5 --colorprim bt709 "
     "--transfer bt709 --colormatrix bt709 --range pc --chromaloc 2 --overscan show -o out.264 in.y4m",
     160, 90,
     [](const avc_sps& s) {
         // 7:5 is not among the predefined ratios, so idc 255 announces an explicit width and
         // height.
         EXPECT_EQ(s.vui.aspect_ratio_idc, 255);
         EXPECT_EQ(s.vui.sar_width, 7);
         EXPECT_EQ(s.vui.sar_height, 5);
         EXPECT_EQ(s.vui.colour_primaries, 1);
         EXPECT_EQ(s.vui.video_full_range_flag, 1);
         EXPECT_EQ(s.vui.chroma_sample_loc_type_top_field, 2);
         EXPECT_EQ(s.vui.overscan_info_present_flag, 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(streams, avc_oracle, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<stream_case>& i) {
                             // Uses the case name instead of an index, so a failing or filtered
                             // test can be recognised by its name.
                             return std::string(i.param.name);
                         });

} // namespace
