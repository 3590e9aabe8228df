/*
 * Drives a movie reader in two ways: with an index filled in by hand, which checks the time
 * arithmetic without a file, and with movies that ffmpeg encodes on the spot, whose index,
 * pictures and timecodes are held against ffprobe and ffmpeg. A reader gets its path first, then a
 * frame type if one is wanted, and is opened once; after that an index is set and the current
 * frame fetched. The fixture makes a fresh movie and its NV12 decode for each of its tests. A test
 * that reads another movie through expect_frame has to replace that decode, and the width if it
 * differs, beforehand.
 */
#include "source/mio/mio_vreader.hpp"

#include "mio_test_tools.hpp"
#include "mixer/context/vcontext.hpp"
#include "support/av_recording.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// An index of frames at the given ticks (1 tick = 1 ms), no file behind it.
c3_ref<mio_vreader_avf> indexed(const std::vector<uint32_t>& ticks) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    // These three fields turn ticks into microseconds as tick x 1000 / 1, so tick 40 becomes
    // 40000.
    r->time_scale = 1000;
    r->us_per_tick_num = 1000;
    r->us_per_tick_den = 1;
    for (uint32_t t : ticks)
        r->samples.push_back(t);
    // The end lies one 40-tick frame after the last start: {0, 40, 80} ends at 120, which is the
    // time the index one past the last frame must give. An empty list ends at 0, since back() may
    // not be called on it.
    r->end_ticks = ticks.empty() ? 0 : int32_t(ticks.back() + 40);
    return r;
}

// The nearest start wins and a tie goes to the earlier frame: 20000 is as far from 0 as from 40000
// and gives 0, while 20001 gives 1. Times before the first frame or after the last are clamped to
// 0 and 4.
TEST(mio_vreader, nearest_frame) {
    c3_ref<mio_vreader_avf> r = indexed({0, 40, 80, 120, 160});
    mio_vreader* v = r.get();
    struct {
        int64_t t;
        int32_t want;
    } cases[] = {{-5000, 0}, {0, 0},      {19999, 0},  {20000, 0},  {20001, 1},
                 {60000, 1}, {100000, 2}, {159000, 4}, {500000, 4}, {140000, 3}};
    for (auto& c : cases)
        EXPECT_EQ(v->get_frame_index_for_time(v, c.t), c.want) << c.t;
    // Two frames and one frame bisect nothing.
    c3_ref<mio_vreader_avf> two = indexed({0, 40});
    EXPECT_EQ(two->get_frame_index_for_time(two.get(), 20000), 0);
    EXPECT_EQ(two->get_frame_index_for_time(two.get(), 20001), 1);
    // An empty index still answers 0, so the result alone does not prove that a frame exists.
    c3_ref<mio_vreader_avf> none = indexed({});
    EXPECT_EQ(none->get_frame_index_for_time(none.get(), 20000), 0);
}

TEST(mio_vreader, defaults_and_times) {
    c3_ref<mio_vreader_avf> r = indexed({0, 40, 80});
    mio_vreader* v = r.get();
    EXPECT_EQ(v->get_frame_time(v, 1), 40000);
    EXPECT_EQ(v->get_frame_time(v, 3), 120000); // the count gives the duration
    // The count itself (3) is the last index with a time; anything beyond it, or below 0, gives
    // the no-time value.
    EXPECT_EQ(v->get_frame_time(v, 4), MIO_VREADER_NO_TIME);
    EXPECT_EQ(v->get_frame_time(v, -1), MIO_VREADER_NO_TIME);
    EXPECT_FALSE(v->is_key_frame(v, 7));
    EXPECT_EQ(v->reserved(v), 0);
    EXPECT_EQ(v->get_start_timecode(v), 0);
    // The current frame is still 0, so nothing comes before it and the next one is frame 1 at
    // 40000.
    EXPECT_EQ(v->get_previous_frame_time(v), MIO_VREADER_NO_TIME);
    EXPECT_EQ(v->get_next_frame_time(v), 40000);
    // Not open: no moves.
    EXPECT_FALSE(v->move_to_time(v, 40000));
    EXPECT_FALSE(v->move_to_previous_frame(v));
    // The rate stays 0 although the frames are evenly spaced 40 ms apart: filling the index by
    // hand does not set it.
    EXPECT_EQ(v->get_frame_rate(v), 0.0f);
}

TEST(mio_vreader, open_errors) {
    media_test::temp_dir dir;
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    EXPECT_EQ(r->open(r.get()), TDU_ERR_ILLEGAL_STATE); // no path
    EXPECT_EQ(_mio_vreader_qt_read_metadata(r.get(), nullptr, false), TDU_ERR_ILLEGAL_ARGUMENT);
    // Not a movie, and a movie cut short.
    media_test::write_bytes(dir / "junk.mov", std::vector<uint8_t>(4000, 0x41));
    // From here only the sign of the result is checked, so the exact code for unreadable input is
    // left open.
    r->set_path(r.get(), (dir / "junk.mov").c_str());
    EXPECT_LT(r->open(r.get()), 0);
    c3_ref<mio_vreader_avf> again = mio_vreader_avf_create();
    again->set_path(again.get(), (dir / "missing.mov").c_str());
    EXPECT_LT(again->open(again.get()), 0);
}

// One frame as ffprobe reports it: its presentation time in microseconds and its key flag.
struct movie_frame {
    int64_t us;
    bool key;
};

// Asks ffprobe for the video frames in the order it outputs them, which is presentation order, so
// entry i can be compared with frame i of a reader even when the movie has B-frames.
std::vector<movie_frame> probe_frames(const std::string& path) {
    std::string out;
    media_test::run(
        "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time,key_frame "
        "-of csv=p=0 " +
            shell_quote(path),
        &out);
    std::vector<movie_frame> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int key = 0;
        char t[64] = {};
        // The key flag is read first although the command names the time first. A line such as
        // "1,0.040000" gives key 1 and 0.04 s; a line without both fields is passed over. The
        // width of 63 leaves room for the terminating zero in t.
        if (sscanf(line.c_str(), "%d,%63s", &key, t) != 2) continue;
        // Rounding matters: a decimal time times 1e6 can land just below the whole microsecond,
        // and truncation would then lose one.
        v.push_back({std::llround(std::strtod(t, nullptr) * 1e6), key != 0});
    }
    return v;
}

// Mean absolute difference of a 200 x 120 BGRA picture and packed BGRA
// bytes over the colour channels.
double bgra_diff(pixel_buffer* pb, const uint8_t* want) {
    EXPECT_EQ(pixel_buffer_get_pixel_format_type(pb), PIXEL_FORMAT_BGRA);
    const uint8_t* base = pixel_buffer_get_base_address(pb);
    // The buffer's rows may be padded, so they are stepped by its stride, while the wanted bytes
    // are packed at 200 x 4 = 800 a row.
    size_t stride = pixel_buffer_get_bytes_per_row(pb);
    double sum = 0;
    // x counts bytes, not pixels; every fourth byte is alpha and is left out, which leaves 200 x
    // 120 x 3 = 72000 values to divide by.
    for (int32_t y = 0; y < 120; y++)
        for (int32_t x = 0; x < 200 * 4; x++)
            if (x % 4 != 3)
                sum += std::abs(int(base[size_t(y) * stride + size_t(x)]) - int(want[y * 800 + x]));
    return sum / (200.0 * 120 * 3);
}

// Google Test builds a new object for each test, so the directory, the movie and the reference
// bytes are not shared between tests and may be overwritten freely. A skip in SetUp also keeps the
// test body from running.
class mio_vreader_movie : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mio_test::have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and judge movies";
        movie = dir / "m.mov";
        // B-frames (so an edit list), a size that is not a multiple of 16.
        std::string out;
        // 30 frames at 25 a second last 1.2 s, and -g 12 puts at most 12 frames between key
        // frames. The tests below count on these numbers for their times, indexes and decoder
        // restarts.
        int rc = media_test::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=200x120:rate=25 -frames:v 30 "
                                 "-c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p " +
                                     shell_quote(movie),
                                 &out);
        // An ffmpeg without the H.264 encoder is a matter of the machine, so it skips the tests
        // instead of failing them.
        if (rc != 0) GTEST_SKIP() << "ffmpeg cannot encode H.264 here: " << out;
        media_test::run("ffmpeg -v error -y -i " + shell_quote(movie) + " -f rawvideo -pix_fmt nv12 " +
                        shell_quote(dir / "ref.nv12"));
        ref = media_test::read_bytes(dir / "ref.nv12");
    }

    // Frame i of the reader against ffmpeg's decode (ref, w x h), byte for
    // byte.
    void expect_frame(mio_vreader* v, int32_t i) {
        // Setting the index and fetching the frame go together: the fetch returns the picture at
        // the index just set. The assertions below leave only this helper, so a caller's loop goes
        // on with its next frame.
        v->set_current_frame_index(v, i);
        pixel_buffer* pb = v->get_current_frame(v);
        ASSERT_NE(pb, nullptr) << i;
        ASSERT_EQ(pixel_buffer_get_pixel_format_type(pb), PIXEL_FORMAT_420V);
        // An NV12 frame takes 12 bits a pixel: 200 x 120 x 3 / 2 = 36000 bytes, so frame 2 starts
        // at byte 72000 of the reference.
        size_t fs = size_t(w * h * 3 / 2);
        ASSERT_GE(ref.size(), fs * size_t(i + 1));
        const uint8_t* want = ref.data() + fs * size_t(i);
        bool same = true;
        for (int plane = 0; plane < 2 && same; plane++) {
            const uint8_t* base = pixel_buffer_get_base_address_of_plane(pb, plane);
            size_t stride = pixel_buffer_get_bytes_per_row_of_plane(pb, plane);
            // The second plane has half the rows, but each is still w bytes long because its two
            // chroma values are interleaved. In the reference it follows the w x h luma bytes, at
            // 24000 for 200 x 120.
            int32_t rows = plane ? h / 2 : h;
            for (int32_t y = 0; y < rows && same; y++)
                same = memcmp(base + size_t(y) * stride, want + (plane ? w * h : 0) + size_t(y) * size_t(w),
                              size_t(w)) == 0;
            // A mismatch ends both loops, so a bad frame is reported once, with its first
            // differing plane.
            if (!same) ADD_FAILURE() << "frame " << i << " plane " << plane << " differs";
        }
    }

    // The width and height describe the frames in ref and must change together with it;
    // expect_frame works out its offsets from them.
    int32_t w = 200;
    int32_t h = 120;
    media_test::temp_dir dir;
    std::string movie;
    std::vector<uint8_t> ref;
};

TEST_F(mio_vreader_movie, index_matches_ffprobe) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, movie.c_str());
    ASSERT_EQ(v->open(v), 0);
    EXPECT_EQ(v->open(v), TDU_ERR_ILLEGAL_STATE); // opened twice
    EXPECT_EQ(v->get_codec(v), 1);
    // These locals hide the fixture's members of the same names and start at 0, so the checks
    // below see only what the reader filled in.
    int32_t w = 0, h = 0;
    v->get_frame_size(v, &w, &h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 120);
    std::vector<movie_frame> want = probe_frames(movie);
    ASSERT_EQ(v->get_frame_count(v), int32_t(want.size()));
    for (int32_t i = 0; i < int32_t(want.size()); i++) {
        // Both sides are rounded to microseconds from different forms of the time, hence the
        // tolerance of 1.
        EXPECT_NEAR(double(v->get_frame_time(v, i)), double(want[size_t(i)].us), 1.0) << i;
        EXPECT_EQ(v->is_key_frame(v, i), want[size_t(i)].key) << i;
    }
    EXPECT_EQ(v->get_frame_time(v, 0), 0);
    EXPECT_EQ(v->get_duration(v), 1200000);
    EXPECT_NEAR(v->get_frame_rate(v), 25.0f, 0.01f);
}

// A false result does not mean that the position is unchanged: a target outside the movie still
// moves the reader to the nearest end. Only frames 0 to 29 have pictures, but index 30 is a valid
// place to stand.
TEST_F(mio_vreader_movie, moves) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, movie.c_str());
    ASSERT_EQ(v->open(v), 0);
    EXPECT_FALSE(v->move_to_previous_frame(v)); // on 0
    EXPECT_TRUE(v->move_to_time(v, 100000));    // between 2 and 3: a tie goes to 2
    EXPECT_EQ(v->get_current_frame_index(v), 2);
    EXPECT_TRUE(v->move_to_previous_frame(v));
    EXPECT_EQ(v->get_current_frame_index(v), 1);
    EXPECT_FALSE(v->move_to_time(v, 5000000)); // past the end: the last, NO
    EXPECT_EQ(v->get_current_frame_index(v), 29);
    EXPECT_FALSE(v->move_to_next_frame(v)); // onto the count
    EXPECT_EQ(v->get_current_frame_index(v), 30);
    // At the count, the time is the movie's duration, 30 x 40000, and there is no picture to
    // fetch.
    EXPECT_EQ(v->get_current_frame_time(v), 1200000);
    EXPECT_EQ(v->get_current_frame(v), nullptr);
    EXPECT_FALSE(v->move_to_time(v, -1));
    EXPECT_EQ(v->get_current_frame_index(v), 0);
    v->close(v);
    EXPECT_EQ(v->open(v), TDU_ERR_ILLEGAL_STATE); // a closed reader stays closed
}

TEST_F(mio_vreader_movie, sequential_frames_match_ffmpeg) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, movie.c_str());
    ASSERT_EQ(v->open(v), 0);
    for (int32_t i = 0; i < 30; i++)
        expect_frame(v, i);
    // All 30 frames come from a single decoder start, so B-frames, stored out of display order,
    // must not look like jumps.
    EXPECT_EQ(r->native->readerStarts(), 1);
    EXPECT_EQ(r->inconsistent_frames, 0);
}

// The start count shows whether a jump went on with the running decoder or began again at a key
// frame. The pixel comparison after each jump shows that either way leads to the right picture.
TEST_F(mio_vreader_movie, jumps_keep_or_restart_the_decoder) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, movie.c_str());
    ASSERT_EQ(v->open(v), 0);
    expect_frame(v, 3);
    EXPECT_EQ(r->native->readerStarts(), 1);
    expect_frame(v, 5); // forward by at most 3: the decoder goes on
    EXPECT_EQ(r->native->readerStarts(), 1);
    expect_frame(v, 2); // backwards: restarted
    EXPECT_EQ(r->native->readerStarts(), 2);
    expect_frame(v, 20); // far ahead: restarted at the key frame before it
    EXPECT_EQ(r->native->readerStarts(), 3);
    expect_frame(v, 29);
    expect_frame(v, 13);
    // Relaxing the reader must not lose its place or its ability to decode: the following frame
    // still has to match byte for byte.
    EXPECT_TRUE(v->relax(v));
    EXPECT_TRUE(v->is_relaxed(v));
    expect_frame(v, 14);
    EXPECT_EQ(r->native->trackWalks(), 0); // a plain file is read by offsets
    EXPECT_EQ(r->inconsistent_frames, 0);
}

// A cut that starts inside a frame: the edit list moves the samples before
// it to times at or below 0, and only the last of them stays, at 0. The
// partly shown frame is kept (ffmpeg drops it and starts with the next one,
// which is therefore our frame 1, 20 ms later).
TEST_F(mio_vreader_movie, edit_list_collapses_early_samples_into_one) {
    std::string cut = dir / "cut.mov";
    ASSERT_EQ(media_test::run("ffmpeg -v error -y -ss 0.3 -i " + shell_quote(movie) + " -c copy " +
                              shell_quote(cut)),
              0);
    std::vector<movie_frame> want = probe_frames(cut);
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, cut.c_str());
    ASSERT_EQ(v->open(v), 0);
    // The extra frame is the partly shown one. 0.3 s falls 20 ms into frame 7, which runs from 280
    // to 320 ms, so that frame is kept at time 0.
    ASSERT_EQ(v->get_frame_count(v), int32_t(want.size()) + 1);
    EXPECT_EQ(v->get_frame_time(v, 0), 0);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(double(v->get_frame_time(v, int32_t(i + 1))), double(want[i].us + 20000), 1.0) << i;
    ref.clear();
    media_test::run("ffmpeg -v error -y -i " + shell_quote(cut) + " -f rawvideo -pix_fmt nv12 " +
                    shell_quote(dir / "cut.nv12"));
    std::vector<uint8_t> cut_ref = media_test::read_bytes(dir / "cut.nv12");
    // Our frame i + 1 is ffmpeg's frame i.
    ref.assign(size_t(200 * 120 * 3 / 2), 0);
    // A blank frame fills slot 0 of the reference, which shifts ffmpeg's frames up by one and lets
    // expect_frame use the reader's own index.
    ref.insert(ref.end(), cut_ref.begin(), cut_ref.end());
    // Frame 0 has no counterpart in ffmpeg's output, so only its presence can be checked.
    v->set_current_frame_index(v, 0);
    EXPECT_NE(v->get_current_frame(v), nullptr);
    for (int32_t i = 1; i < v->get_frame_count(v); i++)
        expect_frame(v, i);
    EXPECT_EQ(r->native->readerStarts(), 1);
    EXPECT_EQ(r->inconsistent_frames, 0);
}

// BGRA pictures against ffmpeg's BT.709 video-range conversion, within the
// rounding of two different converters.
TEST_F(mio_vreader_movie, bgra_frames) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, movie.c_str());
    // The type is chosen before the reader is opened; 1 asks for BGRA, which bgra_diff checks, in
    // place of the two-plane format that expect_frame wants.
    v->set_preferred_frame_type(v, 1);
    ASSERT_EQ(v->open(v), 0);
    media_test::run("ffmpeg -v error -y -i " + shell_quote(movie) +
                    " -vf scale=in_color_matrix=bt709:in_range=tv -f rawvideo -pix_fmt bgra " +
                    shell_quote(dir / "ref.bgra"));
    std::vector<uint8_t> bgra = media_test::read_bytes(dir / "ref.bgra");
    for (int32_t i : {0, 7, 20}) {
        v->set_current_frame_index(v, i);
        pixel_buffer* pb = v->get_current_frame(v);
        ASSERT_NE(pb, nullptr);
        size_t fs = 200 * 120 * 4;
        ASSERT_GE(bgra.size(), fs * size_t(i + 1));
        EXPECT_LT(bgra_diff(pb, bgra.data() + fs * size_t(i)), 3.0) << i;
    }
}

// HEVC: the index against ffprobe, and the frames, in order and in jumps,
// byte for byte against ffmpeg's decode.
TEST_F(mio_vreader_movie, hevc_index_and_frames) {
    // 20 frames with a key frame at least every 8, so the jumps further down have to cross key
    // frame boundaries.
    std::string hevc = dir / "h.mov";
    std::string out;
    if (media_test::run(
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=200x120:rate=25 -frames:v 20 -c:v libx265 "
            "-x265-params log-level=error:keyint=8:bframes=2 -tag:v hvc1 " +
                shell_quote(hevc),
            &out) != 0)
        GTEST_SKIP() << "ffmpeg cannot encode HEVC here: " << out;
    std::vector<movie_frame> want = probe_frames(hevc);
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, hevc.c_str());
    ASSERT_EQ(v->open(v), 0);
    EXPECT_EQ(v->get_codec(v), 2);
    ASSERT_EQ(v->get_frame_count(v), int32_t(want.size()));
    for (int32_t i = 0; i < int32_t(want.size()); i++) {
        EXPECT_NEAR(double(v->get_frame_time(v, i)), double(want[size_t(i)].us), 1.0) << i;
        EXPECT_EQ(v->is_key_frame(v, i), want[size_t(i)].key) << i;
    }
    media_test::run("ffmpeg -v error -y -i " + shell_quote(hevc) + " -f rawvideo -pix_fmt nv12 " +
                    shell_quote(dir / "h.nv12"));
    ref = media_test::read_bytes(dir / "h.nv12");
    for (int32_t i = 0; i < 20; i++)
        expect_frame(v, i);
    EXPECT_EQ(r->native->readerStarts(), 1);
    for (int32_t i : {13, 2, 19, 9})
        expect_frame(v, i);
    // One start for the run through all frames, then one for each jump: 19 to 13, 13 to 2 and 19
    // to 9 go backwards, and 2 to 19 is too far ahead to decode through.
    EXPECT_EQ(r->native->readerStarts(), 5);
    EXPECT_EQ(r->inconsistent_frames, 0);
}

// Samples past the movie's end (the movie header says 20 of the 30 frames)
// are left out of the index; the end is the header's duration, as ffprobe
// reads it.
TEST_F(mio_vreader_movie, samples_past_the_movie_end_are_dropped) {
    std::vector<uint8_t> bytes = media_test::read_bytes(movie);
    size_t at = 0;
    // The search starts at 4 because a box's type follows its 4-byte size, which also lets 0 mean
    // not found. The upper bound keeps the duration, 20 to 23 bytes after the type, inside the
    // file. Only version 0 is accepted, as version 1 has wider fields and other offsets.
    for (size_t k = 4; k + 24 < bytes.size() && !at; k++)
        if (memcmp(&bytes[k], "mvhd", 4) == 0 && bytes[k + 4] == 0) at = k;
    ASSERT_NE(at, 0u) << "no version-0 movie header";
    auto be32 = [&](size_t o) {
        return uint32_t(bytes[o]) << 24 | uint32_t(bytes[o + 1]) << 16 | uint32_t(bytes[o + 2]) << 8 |
               bytes[o + 3];
    };
    // Counted from the type, a version 0 header has version and flags at 4, two 32-bit dates at 8
    // and 12, the time scale at 16 and the duration at 20.
    uint32_t scale = be32(at + 16);
    ASSERT_GT(scale, 0u);
    uint32_t duration = scale * 4 / 5; // 0.8 s: 20 frames
    // Written back with the high byte first, as MP4 numbers are stored. With a scale of 1000 the
    // duration is 800, which gives the bytes 0, 0, 3, 32.
    for (int b = 0; b < 4; b++)
        bytes[at + 20 + size_t(b)] = uint8_t(duration >> (24 - 8 * b));
    std::string cut = dir / "short.mov";
    media_test::write_bytes(cut, bytes);
    std::string probed;
    media_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shell_quote(cut),
                    &probed);
    EXPECT_NEAR(std::strtod(probed.c_str(), nullptr), 0.8, 1e-6);

    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, cut.c_str());
    ASSERT_EQ(v->open(v), 0);
    EXPECT_EQ(v->get_frame_count(v), 20);
    EXPECT_EQ(v->get_duration(v), 800000);
    EXPECT_EQ(v->get_frame_time(v, 19), 760000);
    EXPECT_NEAR(v->get_frame_rate(v), 25.0f, 0.01f); // the track's own timing
    // 790001 is nearer to 800000, where the next frame would have started, but that one is not in
    // the index, so the last frame is chosen and the move still counts as inside the movie.
    EXPECT_TRUE(v->move_to_time(v, 790001));
    EXPECT_EQ(v->get_current_frame_index(v), 19);
    EXPECT_FALSE(v->move_to_time(v, 800000)); // the end: the last frame, NO
    EXPECT_EQ(v->get_current_frame_index(v), 19);
    expect_frame(v, 19);
    EXPECT_FALSE(v->move_to_next_frame(v));
    EXPECT_EQ(v->get_current_frame(v), nullptr);
}

// The start timecode of a 'tmcd' track: frame number x frame duration.
TEST_F(mio_vreader_movie, start_timecode) {
    // 10 s and 5 frames at 25 a second are frame 255, and 255 x 40000 = 10200000. The semicolon
    // marks drop-frame counting: 00:01:00;02 follows 00:00:59;29 directly, so it is frame 1800,
    // and 1800 x 1001 / 30000 s = 60.06 s. One hour in microseconds does not fit in 32 bits, hence
    // the 64-bit field.
    struct {
        const char* rate;
        const char* timecode;
        int64_t want;
    } cases[] = {{"25", "01:00:00:00", 3600000000},
                 {"25", "00:00:10:05", 10200000},
                 {"30000/1001", "00:01:00;02", 60060000}};
    for (const auto& c : cases) {
        std::string tc = dir / "tc.mov";
        ASSERT_EQ(
            media_test::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=" + std::string(c.rate) +
                            " -frames:v 5 -c:v libx264 -preset veryfast -timecode " +
                            shell_quote(c.timecode) + " " + shell_quote(tc)),
            0);
        c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
        mio_vreader* v = r.get();
        EXPECT_EQ(v->get_start_timecode(v), 0); // not open
        v->set_path(v, tc.c_str());
        ASSERT_EQ(v->open(v), 0);
        EXPECT_EQ(v->get_start_timecode(v), c.want) << c.timecode;
    }
    // No timecode track: 0.
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    r->set_path(r.get(), movie.c_str());
    ASSERT_EQ(r->open(r.get()), 0);
    EXPECT_EQ(r->get_start_timecode(r.get()), 0);
}

// A full-range stream converts to BGRA with the full-range equations.
TEST_F(mio_vreader_movie, bgra_follows_the_stream_range) {
    std::string full = dir / "full.mov";
    // The pixel format and the colour range both mark the stream as full range. The reference
    // conversion below names the same range, so a reader that stretched the values as video range
    // would drift away from it.
    ASSERT_EQ(media_test::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=200x120:rate=25 -frames:v 6 "
                              "-c:v libx264 -preset veryfast -pix_fmt yuvj420p -color_range pc " +
                              shell_quote(full)),
              0);
    media_test::run("ffmpeg -v error -y -i " + shell_quote(full) +
                    " -vf scale=in_color_matrix=bt709:in_range=pc -f rawvideo -pix_fmt bgra " +
                    shell_quote(dir / "full.bgra"));
    std::vector<uint8_t> bgra = media_test::read_bytes(dir / "full.bgra");
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, full.c_str());
    v->set_preferred_frame_type(v, 1);
    ASSERT_EQ(v->open(v), 0);
    v->set_current_frame_index(v, 3);
    pixel_buffer* pb = v->get_current_frame(v);
    ASSERT_NE(pb, nullptr);
    size_t fs = 200 * 120 * 4;
    // Frame 3 is the fourth frame, so four whole frames must be there before its bytes are
    // compared.
    ASSERT_GE(bgra.size(), fs * 4);
    EXPECT_LT(bgra_diff(pb, bgra.data() + fs * 3), 3.0);
}

// The current frame goes to a channel of the mixer's context with the
// track's display size (MP4 track headers carry the pixel aspect ratio);
// without a frame the channel shows black.
TEST_F(mio_vreader_movie, push_to_mixer) {
    std::string wide = dir / "wide.mp4";
    ASSERT_EQ(media_test::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=200x120:rate=25 -frames:v 4 "
                              "-vf setsar=2/1 -c:v libx264 -preset veryfast " +
                              shell_quote(wide)),
              0);
    c3_ref<vcontext> ctx = vcontext_create();
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, wide.c_str());
    vcontext_frame_params fp;
    v->push_current_frame_to_mixer(v, ctx.get(), 3); // not open: black
    vcontext_get_frame_params(ctx.get(), 3, &fp);
    // With no frame to show, the channel gets a 16 x 9 picture, a size that cannot be mistaken for
    // the movie's 200 x 120.
    EXPECT_EQ(fp.width, 16);
    EXPECT_EQ(fp.height, 9);
    ASSERT_EQ(v->open(v), 0);
    float dw = 0, dh = 0;
    v->get_display_size(v, &dw, &dh);
    // The display width is the coded width times the pixel aspect ratio, 200 x 2 = 400; the height
    // stays as it is. The mixer is given the coded size and the ratio separately.
    EXPECT_EQ(dw, 400.0f);
    EXPECT_EQ(dh, 120.0f);
    v->set_current_frame_index(v, 2);
    v->push_current_frame_to_mixer(v, ctx.get(), 3);
    vcontext_get_frame_params(ctx.get(), 3, &fp);
    EXPECT_EQ(fp.width, 200);
    EXPECT_EQ(fp.height, 120);
    EXPECT_FLOAT_EQ(fp.pixel_aspect_ratio, 2.0f);
    v->clear_mixer_input(v, ctx.get(), 3);
    v->set_current_frame_index(v, 4); // past the last frame: black again
    v->push_current_frame_to_mixer(v, ctx.get(), 3);
    vcontext_get_frame_params(ctx.get(), 3, &fp);
    EXPECT_EQ(fp.width, 16);
}

// A segmented recording of our writer: the index from its segments, the
// frames against ffmpeg's decode of the same stream; restarts ahead of the
// walk go on from where it stands.
TEST_F(mio_vreader_movie, segmented_recording) {
    av_test::av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 50));
    ASSERT_TRUE(rec.open());
    rec.finish();
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, rec.path.c_str());
    ASSERT_EQ(v->open(v), 0);
    ASSERT_EQ(v->get_frame_count(v), 50);
    media_test::run("ffmpeg -v error -y -i " + shell_quote(dir / "src.mp4") + " -f rawvideo -pix_fmt nv12 " +
                    shell_quote(dir / "rec.nv12"));
    ref = media_test::read_bytes(dir / "rec.nv12");
    // The recording's frames are 160 wide and keep the fixture's height of 120; without this the
    // offsets into the new reference would be wrong from frame 1 on.
    w = 160;
    // Key frames at 0 and 25: the jump to 27 restarts the decoder at 25,
    // ahead of where the walk stands.
    for (int32_t i : {0, 1, 2, 27, 28, 29})
        expect_frame(v, i);
    EXPECT_EQ(r->native->readerStarts(), 2);
    // Frame 27 lies ahead, so the walk through the segments carries on although the decoder was
    // restarted. Frame 10 lies behind it and needs a second walk.
    EXPECT_EQ(r->native->trackWalks(), 1);
    expect_frame(v, 10); // backwards: walked again
    EXPECT_EQ(r->native->trackWalks(), 2);
    expect_frame(v, 49);
    EXPECT_EQ(r->inconsistent_frames, 0);
}

// The test program: its lines, and the frames it writes against ffmpeg's.
TEST(vreader_dump, lines_and_frames) {
    if (!mio_test::have_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and judge movies";
    media_test::temp_dir dir;
    std::string movie = dir / "d.mov";
    ASSERT_EQ(
        media_test::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 6 -c:v libx264 "
                        "-preset veryfast -bf 0 -timecode 00:00:10:05 " +
                        shell_quote(movie)),
        0);
    media_test::run("ffmpeg -v error -y -i " + shell_quote(movie) + " -f rawvideo -pix_fmt nv12 " +
                    shell_quote(dir / "ref.nv12"));
    std::vector<uint8_t> ref = media_test::read_bytes(dir / "ref.nv12");
    // The parenthesis opened here is closed at the end of each command below, after the
    // redirection, so the tool's error output is dropped inside the subshell and its text output
    // can be compared exactly.
    std::string tool = "(MIREVO_LOG_LEVEL=error " +
                       shell_quote(std::string(MIREVO_BINARY_DIR) + "/tests/source/vreader_dump") + " ";
    std::string text;
    // The first seek is a tie between 40000 and 80000 and goes to frame 1; the second lies past
    // the 240000 end and gives ok=0 with the last frame. Reading 5 before 2 makes the tool go
    // backwards and shows that its output keeps the order asked for.
    ASSERT_EQ(media_test::run(tool + shell_quote(movie) + " --seek 60000,300000 --read 5,2 --out " +
                                  shell_quote(dir.path.string()) + " 2>/dev/null)",
                              &text),
              0)
        << text;
    EXPECT_EQ(text, "open codec=1 size=96x64 display=96x64 par=1 rotation=0 rate=25 count=6 duration=240000 "
                    "timecode=10200000\n"
                    "index i=0 time=0 key=1\n"
                    "index i=1 time=40000 key=0\n"
                    "index i=2 time=80000 key=0\n"
                    "index i=3 time=120000 key=0\n"
                    "index i=4 time=160000 key=0\n"
                    "index i=5 time=200000 key=0\n"
                    "seek t=60000 ok=1 index=1\n"
                    "seek t=300000 ok=0 index=5\n"
                    "frame i=5 time=200000 file=" +
                        (dir / "frame-5.nv12") +
                        "\n"
                        "frame i=2 time=80000 file=" +
                        (dir / "frame-2.nv12") + "\n");
    // 96 x 64 x 3 / 2 = 9216 bytes a frame; checking for exactly six frames first keeps the ranges
    // cut out of ref below within bounds.
    size_t fs = 96 * 64 * 3 / 2;
    ASSERT_EQ(ref.size(), fs * 6);
    for (int i : {5, 2})
        EXPECT_TRUE(media_test::read_bytes(dir / ("frame-" + std::to_string(i) + ".nv12")) ==
                    std::vector<uint8_t>(ref.begin() + long(fs) * i, ref.begin() + long(fs) * (i + 1)))
            << i;
    ASSERT_NE(media_test::run(tool + shell_quote(dir / "missing.mov") + " 2>/dev/null)", &text), 0);
    // A position of 0 means that the text begins with the error line, and the space after the code
    // keeps a longer number from matching.
    EXPECT_EQ(text.find("error -1033 "), 0u) << text;
}

} // namespace
