/*
 * Drives an H.264 decoder with streams from ffmpeg's libx264 and checks which frames decode, which
 * wait for an IDR frame and what becomes of the pictures. A test typically gets a cached stream,
 * configures a decoder from an avcC record, then pushes the NAL units of one frame and calls
 * decode with that frame's time. Decoded pictures land in a ring, from which they are taken by
 * time stamp or delivered to a context. Captured log text shows that warnings come once rather
 * than per frame.
 */
#include "media/mflow/mflow_vdec_h264.hpp"

#include "support/media_test_tools.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/vdec_input.hpp"

#include "foundation/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using media_test::bit_writer;
using vdec_input::h264_file;

// Streams made by ffmpeg's libx264 once per test program, kept in a folder
// that lives as long as the program.
struct streams {
    media_test::temp_dir dir;
    // stream() hands out pointers into this map, which stay valid while later streams are added
    // because std::map does not move its elements.
    std::map<std::string, h264_file> files;
    // Holds failures too, so a stream ffmpeg could not make is not tried again by the next test.
    std::map<std::string, bool> made;
};

streams& _streams() {
    static streams s;
    return s;
}

// name -> an Annex B stream of `frames` 64x48 pictures, read as a receiver
// would get it; false when ffmpeg with libx264 is missing or failed.
bool stream(const std::string& name, const std::string& options, int frames, h264_file** out) {
    auto& s = _streams();
    // The name alone is the key: a second call with the same name but other options or another
    // frame count gets the first stream.
    if (!s.made.count(name)) {
        std::string path = s.dir / (name + ".264");
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v " +
                          std::to_string(frames) + " " + options + " -c:v libx264 -f h264 " +
                          shell_quote(path);
        // The file is read only if ffmpeg ended with 0. On failure the lookup below still finds or
        // makes an entry, so out points to an object in either case and the result tells whether
        // it is usable.
        s.made[name] = media_test::run(cmd) == 0 && vdec_input::read_h264(path, &s.files[name]);
    }
    *out = &s.files[name];
    return s.made[name];
}

// Baseline, a key frame every 5 frames, 40 frames.
bool baseline(h264_file** out) {
    // Baseline has no B frames, so pictures come out in the order pushed. The fixed interval, with
    // scene-cut detection off, puts IDR frames at 0, 5, 10 and so on, which the tests below rely
    // on by index.
    return stream("baseline",
                  "-pix_fmt yuv420p -profile:v baseline -x264-params keyint=5:min-keyint=5:scenecut=0", 40,
                  out);
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body and before the stream pointer is read.
#define NEED_STREAM(call)                                                                                    \
    if (!media_test::have_tool("ffmpeg") || !(call))                                                         \
    GTEST_SKIP() << "ffmpeg with libx264 cannot make the stream"

void push(mflow_vdec_h264* d, const std::vector<std::vector<uint8_t>>& units) {
    for (const auto& u : units)
        mflow_vdec_h264_push_nalu(d, u.data(), int32_t(u.size()));
}

// The key frames hold IDR slices without parameter sets, so the SPS and PPS have to come from
// avcC. After the reset the decoder waits for such a frame.
c3_ref<mflow_vdec_h264> ready(const h264_file& f) {
    auto d = mflow_vdec_h264_create();
    mflow_vdec_h264_set_avcC(d.get(), f.avcC.data(), int32_t(f.avcC.size()));
    mflow_vdec_h264_reset(d.get());
    return d;
}

// Counts filled slots over the whole array rather than ring_in - ring_out, because taking a
// picture from the middle leaves an empty slot between the two: 1000 to 4000 without 3000 is 3
// pictures in a span of 4.
int64_t ring_count(const mflow_vdec_h264* d) {
    int64_t n = 0;
    for (const auto& slot : d->img_fifo)
        n += slot.cm_sample ? 1 : 0;
    return n;
}

// Counts occurrences of the text, not lines, so the text has to be one that a log line holds once.
int count_lines(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

// The low five bits of a NAL unit's first byte are its type and 5 is an IDR slice: 0x65 & 0x1F =
// 5, while 0x41 gives 1. An empty list counts as key; an empty unit must not be passed, since its
// first byte is read.
bool is_key(const std::vector<std::vector<uint8_t>>& units) {
    return std::all_of(units.begin(), units.end(), [](const auto& u) { return (u[0] & 0x1F) == 5; });
}

} // namespace

TEST(mflow_vdec_h264, waits_for_a_frame_of_idr_slices_after_reset) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    // The test's premise: without a P frame at index 1 the silent drop below would show nothing.
    ASSERT_TRUE(is_key(f->frames[0]));
    ASSERT_FALSE(is_key(f->frames[1]));
    auto d = ready(*f);
    tdu_log_capture_start();
    push(d.get(), f->frames[1]); // a P frame first: dropped without a word
    EXPECT_FALSE(mflow_vdec_h264_decode(d.get(), 1000));
    EXPECT_EQ(tdu_log_capture_take(), "");
    tdu_log_capture_start();
    push(d.get(), f->frames[0]);
    EXPECT_TRUE(mflow_vdec_h264_decode(d.get(), 2000));
    std::string log = tdu_log_capture_take();
    EXPECT_NE(log.find("mflow_vdec_h264: recover from key frame"), std::string::npos) << log;
    EXPECT_NE(log.find("mflow_vdec_h264: stream_size=64x48"), std::string::npos) << log;
    auto s = mflow_vdec_h264_take(d.get(), 2000, false);
    ASSERT_TRUE(s);
    pixel_buffer* img = sample_buffer_get_image_buffer(s.get());
    EXPECT_EQ(img->format, PIXEL_FORMAT_Y420);
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->height, 48);
    EXPECT_EQ(sample_buffer_get_presentation_time_stamp(s.get()).value, 2000);
    EXPECT_EQ(sample_buffer_get_presentation_time_stamp(s.get()).timescale, 1000000);
}

TEST(mflow_vdec_h264, a_cut_nal_unit_drops_the_frame_until_the_next_idr_frame) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    auto d = ready(*f);
    tdu_log_capture_start();
    std::vector<bool> decoded;
    for (size_t i = 0; i < 11; i++) {
        // A copy, because the cached stream is shared with the other tests.
        auto units = f->frames[i];
        // Sets the header's forbidden_zero_bit, the mark of a truncated unit here; the type bits
        // stay as they were, 0x41 becoming 0xC1.
        if (i == 2) units[0][0] |= 0x80; // the receiver cut it
        push(d.get(), units);
        decoded.push_back(mflow_vdec_h264_decode(d.get(), int64_t(i) * 1000));
    }
    std::string log = tdu_log_capture_take();
    // Frames 0 and 1 decode; 2 is cut; 3 and 4 wait; 5 is the next IDR frame.
    EXPECT_EQ(decoded,
              (std::vector<bool>{true, true, false, false, false, true, true, true, true, true, true}));
    EXPECT_EQ(count_lines(log, "mflow_vdec_h264: truncated nalu"), 1) << log;
    // Once at frame 0 and once at frame 5; frame 10 is an IDR frame too, but the decoder is no
    // longer waiting by then.
    EXPECT_EQ(count_lines(log, "mflow_vdec_h264: recover from key frame"), 2) << log;
    for (int64_t pts : {2000, 3000, 4000})
        EXPECT_FALSE(mflow_vdec_h264_take(d.get(), pts, false)) << pts;
    EXPECT_TRUE(mflow_vdec_h264_take(d.get(), 5000, false));
}

TEST(mflow_vdec_h264, discontinuities_drop_the_frame_or_wait_for_a_key_frame) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    auto d = ready(*f);
    push(d.get(), f->frames[0]);
    ASSERT_TRUE(mflow_vdec_h264_decode(d.get(), 0));
    tdu_log_capture_start();
    push(d.get(), f->frames[1]);
    // A lost unit costs the frame being gathered, so frame 1 fails although the units that did
    // arrive are whole.
    mflow_vdec_h264_nalu_discontinuity(d.get());
    EXPECT_FALSE(mflow_vdec_h264_decode(d.get(), 1000));
    mflow_vdec_h264_frame_discontinuity(d.get());
    std::string log = tdu_log_capture_take();
    EXPECT_NE(log.find("mflow_vdec_h264: nalu discontinuity"), std::string::npos);
    EXPECT_NE(log.find("mflow_vdec_h264: frame discontinuity"), std::string::npos);
    // After the frame discontinuity an intact P frame is refused as well; decoding resumes with
    // the IDR frame at index 5.
    push(d.get(), f->frames[2]);
    EXPECT_FALSE(mflow_vdec_h264_decode(d.get(), 2000));
    push(d.get(), f->frames[5]);
    EXPECT_TRUE(mflow_vdec_h264_decode(d.get(), 5000));
    tdu_log_capture_start();
    EXPECT_FALSE(mflow_vdec_h264_decode(d.get(), 6000)); // nothing pushed
    EXPECT_NE(tdu_log_capture_take().find("mflow_vdec_h264: empty frame"), std::string::npos);
}

TEST(mflow_vdec_h264, a_33rd_picture_is_lost_while_32_wait) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    auto d = ready(*f);
    tdu_log_capture_start();
    for (size_t i = 0; i < 33; i++) {
        push(d.get(), f->frames[i]);
        // Decode reports success for the 33rd as well: the picture is lost at the ring, where the
        // newcomer goes and the 32 waiting ones stay.
        EXPECT_TRUE(mflow_vdec_h264_decode(d.get(), int64_t(i + 1) * 1000)) << i;
    }
    std::string log = tdu_log_capture_take();
    EXPECT_EQ(count_lines(log, "mflow_vdec_h264: buffer full"), 1) << log;
    EXPECT_EQ(ring_count(d.get()), 32);
    EXPECT_FALSE(mflow_vdec_h264_take(d.get(), 33000, false));
    EXPECT_TRUE(mflow_vdec_h264_take(d.get(), 32000, false));
}

TEST(mflow_vdec_h264, take_with_drop_older_releases_the_older_pictures_only) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    struct take_case {
        int64_t pts;
        bool drop_older;
        bool found;
        std::vector<int64_t> left;
    };
    // Pictures 1000, 2000, 3000 and 4000 wait in each case. The time has to match exactly, and
    // drop_older releases what is older than the requested time even when nothing matches: 2500
    // finds nothing, yet 1000 and 2000 go.
    const take_case cases[] = {
        {3000, true, true, {4000}},
        {3000, false, true, {1000, 2000, 4000}},
        {2500, true, false, {3000, 4000}},
        {2500, false, false, {1000, 2000, 3000, 4000}},
        {4000, true, true, {}},
    };
    for (const auto& c : cases) {
        auto d = ready(*f);
        for (int64_t i = 0; i < 4; i++) {
            push(d.get(), f->frames[size_t(i)]);
            ASSERT_TRUE(mflow_vdec_h264_decode(d.get(), (i + 1) * 1000));
        }
        EXPECT_EQ(bool(mflow_vdec_h264_take(d.get(), c.pts, c.drop_older)), c.found) << c.pts;
        std::vector<int64_t> left;
        // ring_out and ring_in are running counts, not array indexes; the remainder by the ring
        // size gives the slot. Slots emptied out of order are passed over.
        for (int64_t i = d->ring_out; i < d->ring_in; i++) {
            const auto& slot = d->img_fifo[i % MFLOW_VDEC_H264_RING_SIZE];
            if (slot.cm_sample) left.push_back(slot.pts);
        }
        EXPECT_EQ(left, c.left) << c.pts << " " << c.drop_older;
        // Also catches a sample left in a slot outside the span just walked.
        EXPECT_EQ(ring_count(d.get()), int64_t(c.left.size()));
    }
}

// The mixer's side of the hand-over: records each picture it is given.
struct recording_context : vcontext {
    std::vector<std::string> calls;
};

TEST(mflow_vdec_h264, delivery_hands_the_picture_to_the_context_on_the_main_queue) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    dispatch_main_init();
    auto ctx = c3_ref<recording_context>::adopt(new recording_context());
    ctx->provide_cm_frame_slot = [](vcontext* me, int32_t channel, int32_t rotation, sample_buffer* s) {
        pixel_buffer* img = sample_buffer_get_image_buffer(s);
        static_cast<recording_context*>(me)->calls.push_back(
            std::to_string(channel) + " " + std::to_string(rotation) + " " + std::to_string(img->width) +
            "x" + std::to_string(img->height) + " " +
            std::to_string(sample_buffer_get_presentation_time_stamp(s).value));
    };
    auto info = mflow_vdec_info_create();
    auto d = ready(*f);
    mflow_vdec_set_info(d.get(), info.get());
    // Set before the first decode, because the description in info is checked after decoding and
    // before any delivery.
    d->rotation = 90;
    d->pixel_aspect_ratio = 1.5f;
    mflow_vdec_h264_set_output(d.get(), ctx.get(), 3);
    for (int64_t i = 0; i < 3; i++) {
        push(d.get(), f->frames[size_t(i)]);
        ASSERT_TRUE(mflow_vdec_h264_decode(d.get(), (i + 1) * 1000));
    }
    EXPECT_TRUE(info->updated.exchange(false));
    EXPECT_EQ(info->codec, MEDIA_CODEC_AVC);
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 48);
    EXPECT_EQ(info->rotation, 90);
    EXPECT_FLOAT_EQ(info->pixel_aspect_ratio, 1.5f);
    // The calls are read right after this, so on this thread the hand-over has to be complete when
    // deliver returns.
    mflow_vdec_h264_frame_deliver(d.get(), 2000, true);
    EXPECT_EQ(ctx->calls, (std::vector<std::string>{"3 90 64x48 2000"}));
    EXPECT_EQ(ring_count(d.get()), 1); // 1000 went with it, 3000 waits
    mflow_vdec_h264_set_output(d.get(), nullptr, 0);
    // Without an output the picture still leaves the ring; otherwise undelivered pictures would
    // fill its 32 slots.
    mflow_vdec_h264_frame_deliver(d.get(), 3000, true);
    EXPECT_EQ(ctx->calls.size(), 1u);
    EXPECT_EQ(ring_count(d.get()), 0);
}

TEST(mflow_vdec_h264, reordered_pictures_come_out_in_presentation_order_and_all_at_the_end) {
    h264_file* f;
    // Two B frames in a row at fixed places make the decoder hold pictures back, which the
    // baseline stream does not.
    NEED_STREAM(stream(
        "bframes", "-pix_fmt yuv420p -profile:v main -x264-params keyint=10:bframes=2:b-adapt=0", 20, &f));
    auto d = ready(*f);
    std::vector<int64_t> order;
    // Takes each waiting picture by its own time, without drop_older, so none is released on
    // behalf of another. The list is not cleared here; the caller clears it before the second use.
    auto take_all = [&] {
        for (int64_t i = d->ring_out; i < d->ring_in; i++) {
            auto& slot = d->img_fifo[i % MFLOW_VDEC_H264_RING_SIZE];
            if (slot.cm_sample) order.push_back(slot.pts);
        }
        for (int64_t pts : order)
            mflow_vdec_h264_take(d.get(), pts, false);
    };
    int without_picture = 0;
    for (size_t i = 0; i < f->frames.size(); i++) {
        push(d.get(), f->frames[i]);
        int64_t before = d->ring_in;
        // a decode that releases no picture yet is still a success
        EXPECT_TRUE(mflow_vdec_h264_decode(d.get(), int64_t(i) * 1000)) << i;
        // Counts the decodes that put nothing in the ring; with none of them the stream would not
        // exercise reordering.
        without_picture += d->ring_in == before ? 1 : 0;
    }
    EXPECT_GT(without_picture, 0);
    take_all();
    mflow_vdec_h264_finish_delayed_frames(d.get());
    order.clear();
    // Taking everything should have brought ring_out up to ring_in, so the difference below is the
    // number of pictures the flush released.
    int64_t taken_before = d->ring_out;
    take_all();
    EXPECT_EQ(d->ring_in, int64_t(f->frames.size()));
    EXPECT_EQ(int64_t(order.size()), d->ring_in - taken_before);
}

TEST(mflow_vdec_h264, pictures_that_are_not_8_bit_420_are_dropped_with_one_line) {
    h264_file* f;
    NEED_STREAM(stream("yuv422", "-pix_fmt yuv422p -profile:v high422", 6, &f));
    auto d = ready(*f);
    tdu_log_capture_start();
    for (size_t i = 0; i < f->frames.size(); i++) {
        push(d.get(), f->frames[i]);
        mflow_vdec_h264_decode(d.get(), int64_t(i) * 1000);
    }
    // Pictures the decoder may still hold back meet the format check here, so the log is taken
    // afterwards.
    mflow_vdec_h264_finish_delayed_frames(d.get());
    std::string log = tdu_log_capture_take();
    EXPECT_EQ(count_lines(log, "not 8-bit 4:2:0"), 1) << log;
    EXPECT_EQ(d->ring_in, 0);
    // The next stream says it once more.
    mflow_vdec_h264_reset(d.get());
    tdu_log_capture_start();
    for (size_t i = 0; i < f->frames.size(); i++) {
        push(d.get(), f->frames[i]);
        mflow_vdec_h264_decode(d.get(), int64_t(i) * 1000);
    }
    mflow_vdec_h264_finish_delayed_frames(d.get());
    EXPECT_EQ(count_lines(tdu_log_capture_take(), "not 8-bit 4:2:0"), 1);
    EXPECT_EQ(d->ring_in, 0);
}

namespace {

// An avcC record laid out field by field around the given units.
std::vector<uint8_t> avcC_of(uint8_t version, int length_size, const std::vector<std::vector<uint8_t>>& sps,
                             const std::vector<std::vector<uint8_t>>& pps) {
    // The length size is stored less one under six set bits and the SPS count under three: length
    // size 4 gives 0xFF, one SPS gives 0xE1. The header is these six bytes, so the first SPS
    // length sits at bytes 6 and 7, high byte first. Five bits hold the count, so at most 31 SPS
    // fit.
    std::vector<uint8_t> r = {
        version, 66, 0xC0, 30, uint8_t(0xFC | (length_size - 1)), uint8_t(0xE0 | sps.size())};
    for (const auto& s : sps) {
        r.push_back(uint8_t(s.size() >> 8));
        r.push_back(uint8_t(s.size()));
        r.insert(r.end(), s.begin(), s.end());
    }
    r.push_back(uint8_t(pps.size()));
    for (const auto& p : pps) {
        r.push_back(uint8_t(p.size() >> 8));
        r.push_back(uint8_t(p.size()));
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

// A baseline SPS far beyond every level: 16384 x 16384 macroblocks.
std::vector<uint8_t> huge_sps() {
    bit_writer w;
    w.u(8, 0x67).u(8, 66).u(8, 0xC0).u(8, 255); // header, profile, constraints, level 25.5
    w.ue(0).ue(0).ue(2).ue(1).u(1, 0);          // id, log2_max_frame_num - 4, poc type 2, refs, gaps
    // Width and height are written less one, in macroblocks of 16 pixels, so 16383 means 16384 x
    // 16 = 262,144 pixels a side. The flags after them are frame macroblocks only, 8x8 direct
    // inference, no cropping and no VUI.
    w.ue(16383).ue(16383).u(1, 1).u(1, 1).u(1, 0).u(1, 0).trailing();
    return w.bytes;
}

} // namespace

// Records a peer may send: none stops the process; a stream that cannot be
// decoded says so once, whatever number of frames follows.
TEST(mflow_vdec_h264, hostile_avcC_records_never_stop_the_process) {
    h264_file* f;
    NEED_STREAM(baseline(&f));
    const std::vector<uint8_t>& sps = f->sps;
    const std::vector<uint8_t>& pps = f->pps;
    std::vector<uint8_t> high_level = sps;
    // Byte 3 of an SPS is the level, after the header, profile and constraint bytes.
    high_level[3] = 255;
    std::vector<uint8_t> cut = avcC_of(1, 4, {sps}, {pps});
    // Takes two bytes from the PPS while its length field keeps the old value.
    cut.resize(cut.size() - 2);
    std::vector<uint8_t> long_length = avcC_of(1, 4, {sps}, {pps});
    // Byte 6 is the high byte of the first SPS length, so even a 20-byte SPS claims 0x7F14 =
    // 32,532 bytes.
    long_length[6] = 0x7F; // the SPS's length runs past the record

    struct avcC_case {
        const char* name;
        std::vector<uint8_t> record;
        bool decodes;        // the stream's frames decode
        const char* warning; // the one line the stream gets, or NULL
    };
    // The length size makes no difference because units are pushed without length prefixes. Unlike
    // the other failing rows, the oversized one names no warning and is judged by its empty ring
    // alone.
    const avcC_case cases[] = {
        {"empty", {}, false, "avcC decoding error -1"},
        {"six bytes", {1, 66, 0xC0, 30, 0xFF, 0xE1}, false, "avcC decoding error -1"},
        {"cut short", cut, false, "avcC decoding error -1"},
        {"length past the end", long_length, false, "avcC decoding error -1"},
        {"no sps", avcC_of(1, 4, {}, {pps}), false, "sps and pps missing"},
        {"no pps", avcC_of(1, 4, {sps}, {}), false, "sps and pps missing"},
        {"pps in the sps list", avcC_of(1, 4, {pps}, {pps}), false, "not usable"},
        {"wrong version", avcC_of(0, 4, {sps}, {pps}), true, nullptr},
        {"length size 1", avcC_of(1, 1, {sps}, {pps}), true, nullptr},
        {"length size 2", avcC_of(1, 2, {sps}, {pps}), true, nullptr},
        {"level beyond the table", avcC_of(1, 4, {high_level}, {pps}), true, nullptr},
        {"size beyond the levels", avcC_of(1, 4, {huge_sps()}, {pps}), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = mflow_vdec_h264_create();
        tdu_log_capture_start();
        // For the empty record data() may be null with size 0, so the decoder has to take that
        // pair.
        mflow_vdec_h264_set_avcC(d.get(), c.record.data(), int32_t(c.record.size()));
        mflow_vdec_h264_reset(d.get());
        int ok = 0;
        for (size_t i = 0; i < 4; i++) {
            push(d.get(), f->frames[i]);
            // Frames go in even after the record was refused, so that a warning repeated per frame
            // would show in the count below.
            ok += mflow_vdec_h264_decode(d.get(), int64_t(i) * 1000) ? 1 : 0;
        }
        std::string log = tdu_log_capture_take();
        if (c.decodes) {
            EXPECT_EQ(ok, 4) << log;
            EXPECT_EQ(d->ring_in, 4) << log;
        } else {
            EXPECT_EQ(d->ring_in, 0) << log;
        }
        if (c.warning) {
            EXPECT_EQ(count_lines(log, c.warning), 1) << log;
            EXPECT_EQ(count_lines(log, "the stream's frames are dropped"), 1) << log;
        }
    }
}
