#include "media/qtf/qtf_input.hpp"

#include "media/qtf/qtf_writer.hpp"
#include "support/qtf_test_tools.hpp"

#include <gtest/gtest.h>

using namespace qtf_test;

namespace {

const std::string kStbl = "moov/trak/mdia/minf/stbl/";

// A plain movie of one H.264 input, open.
struct plain_movie : avc_recording {
    explicit plain_movie(const sps_fields& sps = k320x240)
        : avc_recording(QTF_WRITER_MODE_PLAIN, "movie.mov") {
        EXPECT_EQ(open(sps), 0);
    }
    bytes finish() {
        EXPECT_EQ(close(), 0);
        return media_test::read_bytes(path);
    }
};

} // namespace

TEST(qtf_input_avc, durations_from_decode_times) {
    plain_movie m;
    m.push("IPP");
    bytes movie = m.finish();
    // 0, 40,000 and 80,000 us at 600: decode times 0, 24, 48; the last frame
    // repeats the last duration.
    EXPECT_EQ(runs(body_at(movie, kStbl + "stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 24}}));
    EXPECT_EQ(runs(body_at(movie, kStbl + "ctts")), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));
    EXPECT_EQ(be32(body_at(movie, "moov/trak/mdia/mdhd"), 16), 72u);
}

TEST(qtf_input_avc, composition_offset) {
    plain_movie m;
    m.push("IPPP", 40000);
    bytes movie = m.finish();
    EXPECT_EQ(runs(body_at(movie, kStbl + "ctts")), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 24}}));
    EXPECT_EQ(runs(body_at(movie, kStbl + "stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 24}}));
}

// Every key frame starts a chunk; so does the first frame, whatever its type.
TEST(qtf_input_avc, chunks_follow_key_frames) {
    struct {
        const char* pattern;
        std::vector<uint32_t> first_samples;
    } cases[] = {{"IPPIP", {1, 4}}, {"PPIP", {1, 3}}, {"IIII", {1, 2, 3, 4}}, {"I", {1}}};
    for (const auto& c : cases) {
        plain_movie m;
        m.push(c.pattern);
        bytes movie = m.finish();
        EXPECT_EQ(table32(body_at(movie, kStbl + "stss")), c.first_samples) << c.pattern;
        // Chunk offsets: the file position before the chunk's first frame,
        // after ftyp (20), wide (8) and the mdat header (8).
        std::vector<uint32_t> offsets;
        uint32_t pos = 36;
        for (size_t i = 0, k = 0; i < m.frames.size(); i++) {
            if (k < c.first_samples.size() && c.first_samples[k] == i + 1) {
                offsets.push_back(pos);
                k++;
            }
            pos += uint32_t(m.frames[i].size());
        }
        EXPECT_EQ(table32(body_at(movie, kStbl + "stco")), offsets) << c.pattern;
        std::vector<uint32_t> sizes;
        for (const bytes& f : m.frames)
            sizes.push_back(uint32_t(f.size()));
        EXPECT_EQ(table32(body_at(movie, kStbl + "stsz"), 12), sizes);
        // The samples are the frames' bytes, in order.
        ASSERT_GE(movie.size(), pos);
        size_t at = 36;
        for (const bytes& f : m.frames) {
            EXPECT_TRUE(std::equal(f.begin(), f.end(), movie.begin() + long(at)));
            at += f.size();
        }
    }
}

TEST(qtf_input_avc, picture_size_from_sps) {
    struct {
        sps_fields sps;
        int width, height;
    } cases[] = {
        {{79, 44, true, 0}, 1280, 720},
        {{119, 67, true, 4}, 1920, 1080},  // 1088 lines cropped by 4 x 2
        {{119, 33, false, 2}, 1920, 1080}, // interlaced: 34 map-unit rows of two fields, cropped by 2 x 4
    };
    for (const auto& c : cases) {
        plain_movie m(c.sps);
        EXPECT_EQ(m.input->width, c.width);
        EXPECT_EQ(m.input->height, c.height);
        m.push("IP");
        bytes movie = m.finish();
        bytes tkhd = body_at(movie, "moov/trak/tkhd");
        EXPECT_EQ(be32(tkhd, 76), uint32_t(c.width) << 16);
        EXPECT_EQ(be32(tkhd, 80), uint32_t(c.height) << 16);
    }
}

// Picture sizes beyond the H.264 levels, or cropped to nothing, stop the
// recording with an error; the largest sizes the levels allow are taken.
TEST(qtf_input_avc, sizes_beyond_the_levels_stop_the_recording) {
    struct {
        sps_fields sps;
        bool usable;
    } cases[] = {
        {{2147483646, 44, true, 0}, false},  // a width that overflows 16 x mbs
        {{79, 2147483646, true, 0}, false},  //
        {{79, 1054, false, 0}, false},       // two fields: 2110 macroblock rows
        {{79, 44, true, 2147483646}, false}, // a crop that overflows
        {{79, 44, true, 360}, false},        // a crop of the whole height
        {{1055, 0, true, 0}, false},         // 1056 macroblocks a row
        {{1054, 131, true, 0}, true},        // 1055 x 132 = 139260 macroblocks
        {{1054, 132, true, 0}, false},       // 139315: above 139264
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sps.width_mbs_minus1) + "x" +
                     std::to_string(c.sps.height_map_units_minus1));
        plain_movie m(c.sps);
        if (c.usable) {
            EXPECT_EQ(qtf_writer_get_error(m.writer.get()), 0);
            EXPECT_EQ(m.input->width, 16 * (c.sps.width_mbs_minus1 + 1));
        } else {
            EXPECT_LT(qtf_writer_get_error(m.writer.get()), 0);
        }
        m.push("IP");
        m.pushable->end(m.pushable.get());
        EXPECT_EQ(qtf_writer_close(m.writer.get()) < 0, !c.usable);
    }
}

// A frame without a slice unit is dropped with a warning; the recording goes on.
TEST(qtf_input_avc, frame_without_slice_is_dropped) {
    plain_movie m;
    m.push("IP");
    bytes sei = make_frame(false, 9);
    sei[4] = 0x06;
    push_frame(m.pushable.get(), sei, m.first_pts + 80000);
    bytes cut = make_frame(false, 9);
    cut[3] = 0xFF; // a length running past the end
    push_frame(m.pushable.get(), cut, m.first_pts + 80000);
    m.push("P");
    EXPECT_EQ(qtf_writer_get_error(m.writer.get()), 0);
    bytes movie = m.finish();
    EXPECT_EQ(table32(body_at(movie, kStbl + "stsz"), 12).size(), 3u);
}

// A configuration whose SPS cannot be read stops the recording with an error
// instead of the program.
TEST(qtf_input_avc, unusable_configuration_stops_the_recording) {
    plain_movie m;
    const uint8_t bad[] = {1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 2, 0x67, 0xFF, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80};
    m.pushable->begin(m.pushable.get(), bad, sizeof bad);
    EXPECT_LT(qtf_writer_get_error(m.writer.get()), 0);
    m.push("IP");
    m.pushable->end(m.pushable.get());
    EXPECT_LT(qtf_writer_close(m.writer.get()), 0);
}

TEST(qtf_input, time_conversion_rounds_half_away_from_zero) {
    c3_ref<qtf_input> input = qtf_input_create();
    struct {
        int32_t scale;
        int64_t us, units;
    } cases[] = {{600, 40000, 24}, {600, -40000, -24}, {600, 833, 0},
                 {600, 834, 1},    {600, -834, -1},    {90000, 1, 0},
                 {90000, 6, 1},    {90000, -6, -1},    {44100, 1000000, 44100}};
    for (const auto& c : cases) {
        qtf_input_set_time_scale(input.get(), c.scale);
        EXPECT_EQ(qtf_input_us_to_units(input.get(), c.us), c.units) << c.scale << " " << c.us;
    }
}

TEST(qtf_input_aac, chunks_of_32_access_units) {
    media_test::temp_dir dir;
    std::string path = dir / "audio.mov";
    c3_ref<qtf_input_aac> input = qtf_input_aac_create();
    c3_ref<qtf_writer> writer = make_writer(QTF_WRITER_MODE_PLAIN, {input.get()});
    ASSERT_EQ(qtf_writer_open(writer.get(), path.c_str()), 0);
    c3_ref<mflow_aac_pushable> p = qtf_input_aac_create_pushable(input.get());
    bytes esd = make_es_descriptor();
    p->begin(p.get(), esd.data(), int(esd.size()), 2112);
    EXPECT_EQ(input->sample_rate, 44100);
    EXPECT_EQ(input->channel_count, 2);
    EXPECT_EQ(input->time_scale, 44100);
    p->start(p.get(), 1000);
    for (int i = 0; i < 33; i++)
        push_access_unit(p.get(), i);
    p->end(p.get());
    ASSERT_EQ(qtf_writer_close(writer.get()), 0);
    bytes movie = media_test::read_bytes(path);
    EXPECT_EQ(runs(body_at(movie, kStbl + "stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{33, 1024}}));
    EXPECT_EQ(table32(body_at(movie, kStbl + "stco")), (std::vector<uint32_t>{36, 36 + 32 * 20}));
    bytes stsc = body_at(movie, kStbl + "stsc");
    ASSERT_EQ(be32(stsc, 4), 2u);
    EXPECT_EQ(be32(stsc, 12), 32u);
    EXPECT_EQ(be32(stsc, 24), 1u);
    bytes esds = body_at(movie, kStbl + "stsd/mp4a/wave/esds");
    EXPECT_EQ(bytes(esds.begin() + 4, esds.end()), esd);
}

// In a plain movie with H.264 leading, the audio that arrived during a
// group of pictures is written as one chunk right after it.
TEST(qtf_input_aac, buffered_units_follow_each_leading_chunk) {
    media_test::temp_dir dir;
    std::string path = dir / "av.mov";
    c3_ref<qtf_input_avc> video = qtf_input_avc_create();
    c3_ref<qtf_input_aac> audio = qtf_input_aac_create();
    c3_ref<qtf_writer> writer = make_writer(QTF_WRITER_MODE_PLAIN, {video.get(), audio.get()});
    ASSERT_EQ(qtf_writer_open(writer.get(), path.c_str()), 0);
    EXPECT_TRUE(video->leading);
    EXPECT_TRUE(video->start_time_input);
    EXPECT_FALSE(audio->start_time_input);
    c3_ref<mflow_nalu_pushable> vp = qtf_input_avc_create_pushable(video.get());
    c3_ref<mflow_aac_pushable> ap = qtf_input_aac_create_pushable(audio.get());
    bytes avcC = make_avcC(k320x240);
    vp->begin(vp.get(), avcC.data(), int(avcC.size()));
    bytes esd = make_es_descriptor();
    ap->begin(ap.get(), esd.data(), int(esd.size()), 0);
    std::vector<bytes> frames;
    const char* pattern = "IPPIP";
    for (int n = 0; n < 5; n++)
        frames.push_back(make_frame(pattern[n] == 'I', n, 100));
    push_frame(vp.get(), frames[0], 500000);
    ap->start(ap.get(), 500000 + 100000);
    for (int n = 1; n < 5; n++) {
        push_access_unit(ap.get(), n);
        push_access_unit(ap.get(), n + 10);
        push_frame(vp.get(), frames[size_t(n)], 500000 + 40000 * n);
    }
    vp->end(vp.get());
    ap->end(ap.get());
    ASSERT_EQ(qtf_writer_close(writer.get()), 0);
    bytes movie = media_test::read_bytes(path);
    // Video chunk of frames 0-2 at 36, audio chunk of the 6 units that came
    // before the second key frame at 336, video chunk of frames 3-4 at 456,
    // the last 2 units after it at 656.
    EXPECT_EQ(table32(body_at(movie, kStbl + "stco", 0)), (std::vector<uint32_t>{36, 456}));
    EXPECT_EQ(table32(body_at(movie, kStbl + "stco", 1)), (std::vector<uint32_t>{336, 656}));
    EXPECT_EQ(table32(body_at(movie, kStbl + "stsz", 1), 12).size(), 8u);
    // The audio starts 100 ms after the video: an empty edit of 60 first.
    bytes elst = body_at(movie, "moov/trak/edts/elst", 1);
    ASSERT_EQ(be32(elst, 4), 2u);
    EXPECT_EQ(be32(elst, 8), 60u);
    EXPECT_EQ(be32(elst, 12), 0xFFFFFFFFu);
}
