/*
 * Runs H.264 streams through a decompression session and checks the pictures, times and statuses
 * its callback receives. Streams are encoded on the spot by ffmpeg, read back as parameter sets
 * and frames, wrapped into a format description and length-prefixed samples, then decoded one call
 * at a time. The callback writes into a log whose address is given to the session at creation, so
 * the log has to outlive the decoding. Tests that need a stream are skipped when it cannot be
 * made. The checks on HEVC configuration records and status texts work on fixed values instead.
 */
#include "platform/h264_decompression_session.hpp"

#include "support/media_test_tools.hpp"
#include "support/vdec_input.hpp"

#include "platform/block_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vdec_input::h264_file;

// Statuses and refcons grow with each callback, while times and images grow only on status 0. The
// same index therefore means the same picture in all four vectors only as long as no callback
// reported an error.
struct picture_log {
    std::vector<int64_t> pts;
    std::vector<int32_t> statuses;
    std::vector<c3_ref<pixel_buffer>> images;
    std::vector<void*> refcons;
};

void _record(void* refcon, void* frame_refcon, int32_t status, pixel_buffer* image, media_time pts,
             media_time) {
    auto* log = static_cast<picture_log*>(refcon);
    log->statuses.push_back(status);
    log->refcons.push_back(frame_refcon);
    if (status == 0) {
        log->pts.push_back(pts.value);
        // Takes a reference of its own, so the picture stays usable after the callback returns and
        // even after the session is gone.
        log->images.push_back(c3_ref<pixel_buffer>::retain(image));
    }
}

// Gives false when ffmpeg is absent, when it exits with an error (for example without libx264) or
// when its output cannot be read; callers turn that into a skip instead of a failure. The options
// stand after the input, so ffmpeg applies them to the output file.
bool make(const std::string& dir, const std::string& name, const std::string& options, int frames,
          h264_file* out) {
    if (!media_test::have_tool("ffmpeg")) return false;
    std::string path = dir + "/" + name + ".264";
    return media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v " +
                           std::to_string(frames) + " " + options + " -c:v libx264 " + shell_quote(path)) ==
               0 &&
           vdec_input::read_h264(path, out);
}

// Hands over the SPS first and the PPS second. The default NAL length of 4 has to agree with the
// 4-byte prefixes that sample_of writes, or the units would be cut at the wrong places.
c3_ref<format_description> format_of(const h264_file& f, int32_t nal_length = 4) {
    const uint8_t* sets[2] = {f.sps.data(), f.pps.data()};
    size_t sizes[2] = {f.sps.size(), f.pps.size()};
    c3_ref<format_description> fmt;
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_EQ(format_description_create_from_h264_parameter_sets(2, sets, sizes, nal_length, &fmt), 0);
    return fmt;
}

// Packs the NAL units of one frame into one sample, each behind its size as a 4-byte big-endian
// number: a unit of 300 bytes gets 00 00 01 2C in front. This replaces the start codes of a raw
// stream.
c3_ref<sample_buffer> sample_of(const std::vector<std::vector<uint8_t>>& units, format_description* fmt,
                                int64_t pts_us) {
    auto block = block_buffer_create_empty(8);
    for (const auto& u : units) {
        uint8_t be[4] = {uint8_t(u.size() >> 24), uint8_t(u.size() >> 16), uint8_t(u.size() >> 8),
                         uint8_t(u.size())};
        // Read before the append, because the old length is the offset at which the new prefix
        // begins.
        size_t at = block->length;
        // Room for the prefix is appended without any source memory, and the next call fills it
        // in.
        EXPECT_EQ(block_buffer_append_memory_block(block.get(), nullptr, 4, nullptr, 0, 4), 0);
        EXPECT_EQ(block_buffer_replace_data_bytes(block.get(), be, at, 4), 0);
        // Passes the vector's own storage; the callers keep their h264_file alive for as long as
        // the sample.
        EXPECT_EQ(block_buffer_append_memory_block(block.get(), const_cast<uint8_t*>(u.data()), u.size(),
                                                   nullptr, 0, u.size()),
                  0);
    }
    // The time is counted in microseconds, so the value the callback logs can be compared directly
    // with pts_us.
    sample_timing_info timing{media_time_make(1, 30), media_time_make(pts_us, 1000000), media_time_invalid};
    c3_ref<sample_buffer> s;
    EXPECT_EQ(sample_buffer_create(block.get(), fmt, 1, &timing, &s), 0);
    return s;
}

} // namespace

// Fixed B-frame placement (b-adapt=0) makes the decode order predictable, which the display table
// below depends on. With keyint=8 the 16 frames hold a second key frame at index 8, so reordering
// is also checked across that border.
TEST(h264_decompression_session, pictures_come_out_in_presentation_order_within_the_calls) {
    media_test::temp_dir dir;
    h264_file f;
    if (!make(dir.path.string(), "b", "-pix_fmt yuv420p -x264-params keyint=8:bframes=2:b-adapt=0", 16, &f))
        GTEST_SKIP() << "ffmpeg with libx264 cannot make the stream";
    // The session keeps this object's address. It is emptied later by assignment, which leaves it
    // in place and also drops the references to the earlier images.
    picture_log log;
    auto fmt = format_of(f);
    c3_ref<h264_decompression_session> s;
    ASSERT_EQ(h264_decompression_session_create(fmt.get(), _record, &log, &s), 0);
    // Decode order I P B B ...: pts as the encoder gave them (display index).
    const int64_t display[16] = {0, 3, 1, 2, 6, 4, 5, 7, 8, 11, 9, 10, 14, 12, 13, 15};
    // Overwritten after each decode call, so it ends as the number of pictures delivered before
    // the finishing call.
    size_t released_early = 0;
    for (size_t i = 0; i < f.frames.size(); i++) {
        // The second frame decoded has display index 3 and so gets time 3000, although the frames
        // shown at 1000 and 2000 arrive after it.
        auto sample = sample_of(f.frames[i], fmt.get(), display[i] * 1000);
        ASSERT_EQ(
            h264_decompression_session_decode_frame(s.get(), sample.get(), reinterpret_cast<void*>(i + 1)),
            0);
        released_early = log.pts.size();
    }
    EXPECT_LT(released_early, f.frames.size()); // held back behind the reorder depth
    // Flushes the pictures still held back. The count is checked right after it with no waiting,
    // so they must have been delivered by the time the call returns.
    ASSERT_EQ(h264_decompression_session_finish_delayed_frames(s.get()), 0);
    ASSERT_EQ(log.pts.size(), 16u);
    for (size_t i = 0; i < 16; i++) {
        EXPECT_EQ(log.pts[i], int64_t(i) * 1000);
        // The refcon of the sample the picture came from.
        EXPECT_EQ(display[reinterpret_cast<uintptr_t>(log.refcons[i]) - 1], int64_t(i));
    }
    pixel_buffer* img = log.images[0].get();
    EXPECT_EQ(img->format, PIXEL_FORMAT_Y420);
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->height, 48);
    EXPECT_EQ(img->plane_count, 3);
    // Chroma is halved both ways in 4:2:0: 64x48 luma gives 32x24 in planes 1 and 2.
    EXPECT_EQ(pixel_buffer_get_width_of_plane(img, 1), 32);
    EXPECT_EQ(pixel_buffer_get_height_of_plane(img, 2), 24);
    // The session takes a new stream after finishing, from its key frame.
    log = picture_log();
    auto first = sample_of(f.frames[0], fmt.get(), 100000);
    ASSERT_EQ(h264_decompression_session_decode_frame(s.get(), first.get(), nullptr), 0);
    ASSERT_EQ(h264_decompression_session_finish_delayed_frames(s.get()), 0);
    EXPECT_EQ(log.pts, std::vector<int64_t>{100000});
    // Pictures outlive their session.
    s.reset();
    EXPECT_NE(pixel_buffer_get_base_address_of_plane(log.images[0].get(), 0), nullptr);
    // Reads a luma and a chroma byte to touch the memory after the session's end. The bytes are
    // added as int, so the sum cannot wrap to 0.
    EXPECT_GT(pixel_buffer_get_base_address_of_plane(log.images[0].get(), 0)[0] +
                  pixel_buffer_get_base_address_of_plane(log.images[0].get(), 2)[0],
              0);
}

// A 4:4:4 stream decodes, but its pictures do not fit the supported layout. The decode call itself
// still returns 0; the refusal reaches the callback, once for each of the three pictures and
// without an image being logged.
TEST(h264_decompression_session, pictures_that_are_not_8_bit_420_come_out_as_a_status) {
    media_test::temp_dir dir;
    h264_file f;
    if (!make(dir.path.string(), "p444", "-pix_fmt yuv444p -profile:v high444 -x264-params bframes=0", 3, &f))
        GTEST_SKIP() << "ffmpeg with libx264 cannot make the stream";
    picture_log log;
    auto fmt = format_of(f);
    c3_ref<h264_decompression_session> s;
    ASSERT_EQ(h264_decompression_session_create(fmt.get(), _record, &log, &s), 0);
    for (size_t i = 0; i < f.frames.size(); i++) {
        auto sample = sample_of(f.frames[i], fmt.get(), int64_t(i));
        EXPECT_EQ(h264_decompression_session_decode_frame(s.get(), sample.get(), nullptr), 0);
    }
    h264_decompression_session_finish_delayed_frames(s.get());
    EXPECT_EQ(log.statuses, std::vector<int32_t>(3, H264_DECOMPRESSION_ERR_UNSUPPORTED_PICTURE));
    EXPECT_TRUE(log.images.empty());
}

TEST(h264_decompression_session, wrong_use_is_refused) {
    media_test::temp_dir dir;
    h264_file f;
    if (!make(dir.path.string(), "s", "-pix_fmt yuv420p", 1, &f))
        GTEST_SKIP() << "ffmpeg with libx264 cannot make the stream";
    picture_log log;
    auto fmt = format_of(f);
    c3_ref<h264_decompression_session> s;
    EXPECT_EQ(h264_decompression_session_create(nullptr, _record, &log, &s), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(h264_decompression_session_create(fmt.get(), nullptr, &log, &s), TDU_ERR_ILLEGAL_ARGUMENT);
    audio_stream_description asbd{48000, AUDIO_FORMAT_LINEAR_PCM, AUDIO_FORMAT_FLAG_IS_FLOAT, 4, 1, 4, 1, 32};
    c3_ref<format_description> audio;
    ASSERT_EQ(format_description_create_audio(&asbd, nullptr, 0, &audio), 0);
    // A well-formed description of the wrong media kind, which shows that more than null is
    // checked.
    EXPECT_EQ(h264_decompression_session_create(audio.get(), _record, &log, &s), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(s);

    ASSERT_EQ(h264_decompression_session_create(fmt.get(), _record, &log, &s), 0);
    auto sample = sample_of(f.frames[0], fmt.get(), 0);
    c3_ref<sample_buffer> untimed;
    // Shares the data of the good sample and leaves out the timing, so the missing time is the
    // sole reason for the refusal.
    ASSERT_EQ(sample_buffer_create(sample->data.get(), fmt.get(), 1, nullptr, &untimed), 0);
    EXPECT_EQ(h264_decompression_session_decode_frame(s.get(), untimed.get(), nullptr),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(h264_decompression_session_decode_frame(s.get(), nullptr, nullptr), TDU_ERR_ILLEGAL_ARGUMENT);
    h264_decompression_session_invalidate(s.get());
    // The sample is the valid one, so the error comes from the invalidated session and not from
    // the argument.
    EXPECT_EQ(h264_decompression_session_decode_frame(s.get(), sample.get(), nullptr), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(h264_decompression_session_finish_delayed_frames(s.get()), TDU_ERR_ILLEGAL_STATE);
    // Refused calls answer through their return value alone; the callback did not run for any of
    // them.
    EXPECT_TRUE(log.statuses.empty());
}

// Full-range streams mark their pictures; video-range ones do not.
TEST(h264_decompression_session, full_range_pictures_carry_the_mark) {
    media_test::temp_dir dir;
    for (bool full : {false, true}) {
        h264_file f;
        if (!make(dir.path.string(), full ? "full" : "video", full ? "-pix_fmt yuvj420p" : "-pix_fmt yuv420p",
                  1, &f))
            GTEST_SKIP() << "ffmpeg with libx264 cannot make the stream";
        picture_log log;
        auto fmt = format_of(f);
        c3_ref<h264_decompression_session> s;
        ASSERT_EQ(h264_decompression_session_create(fmt.get(), _record, &log, &s), 0);
        auto sample = sample_of(f.frames[0], fmt.get(), 0);
        ASSERT_EQ(h264_decompression_session_decode_frame(s.get(), sample.get(), nullptr), 0);
        // Even a single picture may be held back for reordering, so it is flushed before the log
        // is read.
        ASSERT_EQ(h264_decompression_session_finish_delayed_frames(s.get()), 0);
        ASSERT_EQ(log.images.size(), 1u);
        // Compares whether the attachment exists, not what it holds: a video-range picture must
        // lack it altogether.
        EXPECT_EQ(pixel_buffer_get_attachment(log.images[0].get(), PIXEL_BUFFER_ATTACHMENT_YCBCR_FULL_RANGE,
                                              nullptr) != nullptr,
                  full);
    }
}

// HEVC descriptions hold the configuration record; what cannot be one is
// refused before a decoder is made.
TEST(h264_decompression_session, hevc_configuration_records_are_checked) {
    // The fixed part of the record is 23 bytes long, so this is the shortest one accepted, with no
    // parameter set arrays behind it.
    std::vector<uint8_t> record(23, 0);
    record[0] = 1;
    record[21] = 3; // 4-byte NAL lengths
    c3_ref<format_description> fmt;
    ASSERT_EQ(format_description_create_from_hevc_configuration(record.data(), record.size(), &fmt), 0);
    EXPECT_EQ(fmt->media_subtype, VIDEO_CODEC_TYPE_HEVC);
    EXPECT_EQ(fmt->nal_unit_header_length, 4);
    // Each bad record differs from the good one in a single point: one byte too short, or version
    // 0 instead of 1.
    std::vector<uint8_t> short_record(record.begin(), record.begin() + 22), version0 = record;
    version0[0] = 0;
    for (const auto* bad : {&short_record, &version0}) {
        c3_ref<format_description> none;
        EXPECT_EQ(format_description_create_from_hevc_configuration(bad->data(), bad->size(), &none),
                  TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(format_description_create_from_hevc_configuration(nullptr, 0, &fmt), TDU_ERR_ILLEGAL_ARGUMENT);
}

// One function covers several kinds of code: negated errno values such as -22, ffmpeg's negated
// four-letter tags, and the TDU_ERR codes with the session's own status.
TEST(h264_decompression_session, status_texts_name_the_decoders_codes_and_the_rings) {
    EXPECT_EQ(h264_decompression_status_text(0), "ok");
    EXPECT_EQ(h264_decompression_status_text(-22), "Invalid argument");
    EXPECT_EQ(h264_decompression_status_text(-0x41444E49),
              "Invalid data found when processing input"); // 'INDA'
    EXPECT_EQ(h264_decompression_status_text(TDU_ERR_ILLEGAL_STATE), "illegal state");
    EXPECT_EQ(h264_decompression_status_text(H264_DECOMPRESSION_ERR_UNSUPPORTED_PICTURE),
              "operation not supported");
}
