#include "platform/h264_compression_session.hpp"

#include "support/dispatch_wait.hpp"
#include "support/h264_test_tools.hpp"

#include "foundation/tdu_err.hpp"
#include "platform/pixel_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What came out of a session: one entry per callback.
struct collector {
    std::mutex m;
    std::vector<c3_ref<sample_buffer>> samples;
    std::vector<intptr_t> refcons;
    int dropped = 0;

    static void callback(void* ctx, void* refcon, int32_t status, uint32_t flags, sample_buffer* sample) {
        auto* c = static_cast<collector*>(ctx);
        std::lock_guard<std::mutex> lock(c->m);
        EXPECT_TRUE(flags & H264_ENCODE_INFO_ASYNCHRONOUS);
        c->refcons.push_back(reinterpret_cast<intptr_t>(refcon));
        if (status < 0) {
            EXPECT_EQ(sample, nullptr);
            EXPECT_TRUE(flags & H264_ENCODE_INFO_FRAME_DROPPED);
            c->dropped++;
            return;
        }
        c->samples.push_back(c3_ref<sample_buffer>::retain(sample));
    }
};

struct session_settings {
    int32_t bit_rate = 0;
    int32_t key_frame_interval = 0; // 0: not set
    double key_frame_duration = 0;
    int32_t max_frame_delay = 0; // 0: no reordering
    bool real_time = true;
};

c3_ref<h264_compression_session> make_session(int w, int h, collector* out, const session_settings& s) {
    c3_ref<h264_compression_session> session;
    EXPECT_EQ(h264_compression_session_create(w, h, collector::callback, out, &session), 0);
    auto set = [&](h264_session_property key, double v) {
        EXPECT_EQ(h264_compression_session_set_property(session.get(), key, v), 0) << key;
    };
    set(H264_PROPERTY_ENTROPY_MODE, H264_ENTROPY_MODE_CABAC);
    set(H264_PROPERTY_REAL_TIME, s.real_time);
    set(H264_PROPERTY_PROFILE_LEVEL, H264_PROFILE_MAIN_AUTO_LEVEL);
    if (s.bit_rate) set(H264_PROPERTY_AVERAGE_BIT_RATE, s.bit_rate);
    if (s.key_frame_interval == 1) set(H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, 0);
    if (s.key_frame_interval > 1) set(H264_PROPERTY_MAX_KEY_FRAME_INTERVAL, s.key_frame_interval);
    if (s.key_frame_duration > 0) set(H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION, s.key_frame_duration);
    set(H264_PROPERTY_ALLOW_FRAME_REORDERING, s.max_frame_delay > 0);
    if (s.max_frame_delay > 0) set(H264_PROPERTY_MAX_FRAME_DELAY_COUNT, s.max_frame_delay);
    return session;
}

constexpr int64_t FRAME_US = 33333; // 30 frames per second

// Pushes `count` moving frames of the format and size, 30 per second from
// first_pts, and completes them.
void encode(h264_compression_session* s, uint32_t format, int w, int h, int count, int64_t first_pts = 0) {
    pixel_buffer_pool_attributes attributes{format, w, h, {}};
    c3_ref<pixel_buffer_pool> pool;
    ASSERT_EQ(pixel_buffer_pool_create(&attributes, &pool), 0);
    for (int i = 0; i < count; i++) {
        c3_ref<pixel_buffer> pb;
        ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb), 0);
        h264_test::draw_frame(pb.get(), i);
        uint32_t flags = 0;
        ASSERT_EQ(h264_compression_session_encode_frame(
                      s, pb.get(), media_time_make(first_pts + i * FRAME_US, 1000000), media_time_invalid,
                      reinterpret_cast<void*>(intptr_t(i + 1)), &flags),
                  0);
        EXPECT_EQ(flags, H264_ENCODE_INFO_ASYNCHRONOUS);
    }
    ASSERT_EQ(h264_compression_session_complete_frames(s), 0);
}

// NAL unit types of each sample, in output order.
std::vector<std::vector<int>> nal_types(const std::vector<c3_ref<sample_buffer>>& samples) {
    std::vector<std::vector<int>> types;
    for (const auto& s : samples) {
        types.emplace_back();
        for (const auto& nal : h264_test::sample_nal_units(s.get()))
            types.back().push_back(nal[0] & 0x1F);
    }
    return types;
}

bool is_idr(const std::vector<int>& types) {
    for (int t : types)
        if (t == 5) return true;
    return false;
}

// The live chain's settings on 1080p pictures of each capture format, encoded
// at 720p: one sample per frame in order, parameter sets only in the
// description, and a stream that ffprobe and ffmpeg accept.
TEST(h264_compression_session, LiveSettingsGiveMainCabacAndAKeyFrameEveryFifthFrame) {
    for (uint32_t format : {PIXEL_FORMAT_420V, PIXEL_FORMAT_BGRA, PIXEL_FORMAT_2VUY}) {
        SCOPED_TRACE(format);
        collector out;
        auto s = make_session(1280, 720, &out, {3000000, 5, 0, 0, true});
        encode(s.get(), format, 1920, 1080, 30);
        ASSERT_EQ(out.samples.size(), 30u);
        EXPECT_EQ(out.dropped, 0);

        // In order, one sample per frame, each with its refcon and times.
        auto types = nal_types(out.samples);
        for (size_t i = 0; i < out.samples.size(); i++) {
            const sample_buffer* sb = out.samples[i].get();
            EXPECT_EQ(out.refcons[i], intptr_t(i + 1));
            media_time pts = sample_buffer_get_presentation_time_stamp(sb);
            EXPECT_EQ(pts.value, int64_t(i) * FRAME_US);
            EXPECT_EQ(pts.timescale, 1000000);
            EXPECT_EQ(media_time_compare(sample_buffer_get_decode_time_stamp(sb), pts), 0);
            EXPECT_EQ(is_idr(types[i]), i % 5 == 0) << "frame " << i;
            for (int t : types[i])
                EXPECT_TRUE(t != 7 && t != 8) << "parameter sets belong in the description";
        }
        const format_description* fd = sample_buffer_get_format_description(out.samples[0].get());
        ASSERT_EQ(fd->parameter_sets.size(), 2u);
        EXPECT_EQ(fd->parameter_sets[0][0] & 0x1F, 7);
        EXPECT_EQ(fd->parameter_sets[1][0] & 0x1F, 8);
        EXPECT_EQ(fd->nal_unit_header_length, 4);

        h264_test::expect_main_cabac_stream(h264_test::byte_stream(out.samples), 30, 1280, 720, 5);
    }
}

// Key-frame rules: the interval in frames, key frames only, the default
// interval, and the duration limit on 30 frames per second.
TEST(h264_compression_session, KeyFramesFollowIntervalAndDuration) {
    struct row {
        const char* name;
        session_settings settings;
        int frames;
        int expected_period;
    } rows[] = {
        {"interval 7", {0, 7, 0, 0, true}, 22, 7},
        {"key frames only", {0, 1, 0, 0, true}, 6, 1},
        {"default interval", {0, 0, 0, 0, false}, 130, H264_DEFAULT_MAX_KEY_FRAME_INTERVAL},
        {"0.09 s duration", {0, 0, 0.09, 0, true}, 13, 3},
        {"duration below the interval", {0, 10, 0.19, 0, true}, 20, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        collector out;
        auto s = make_session(160, 96, &out, r.settings);
        encode(s.get(), PIXEL_FORMAT_420V, 160, 96, r.frames);
        ASSERT_EQ(out.samples.size(), size_t(r.frames));
        auto types = nal_types(out.samples);
        for (int i = 0; i < r.frames; i++)
            EXPECT_EQ(is_idr(types[i]), i % r.expected_period == 0) << "frame " << i;
    }
}

// Reordering allowed with a delay of 2: B-frames, decode times ahead of
// presentation, a stream ffmpeg decodes.
TEST(h264_compression_session, ReorderingGivesBFrames) {
    collector out;
    auto s = make_session(320, 240, &out, {500000, 30, 0, 2, true});
    encode(s.get(), PIXEL_FORMAT_Y420, 320, 240, 40);
    ASSERT_EQ(out.samples.size(), 40u);
    bool reordered = false;
    for (const auto& sb : out.samples) {
        media_time pts = sample_buffer_get_presentation_time_stamp(sb.get());
        media_time dts = sample_buffer_get_decode_time_stamp(sb.get());
        EXPECT_LE(media_time_compare(dts, pts), 0);
        reordered |= media_time_compare(dts, pts) < 0;
    }
    EXPECT_TRUE(reordered);
    media_test::temp_dir dir;
    media_test::write_bytes(dir / "stream.h264", h264_test::byte_stream(out.samples));
    h264_test::probe p = h264_test::probe_file(dir / "stream.h264");
    EXPECT_EQ(p.frames, 40);
    EXPECT_NE(std::find(p.pict_types.begin(), p.pict_types.end(), 'B'), p.pict_types.end());
    EXPECT_TRUE(p.decodes) << p.decode_errors;
}

// Capture clocks may give negative times: they come back unchanged, and the
// encoder does not take the first one for a time that goes backwards.
TEST(h264_compression_session, NegativeTimesComeBackUnchanged) {
    for (int32_t delay : {0, 2}) {
        collector out;
        auto s = make_session(160, 120, &out, {300000, 30, 0, delay, true});
        const int64_t first = -9824611838;
        testing::internal::CaptureStderr();
        encode(s.get(), PIXEL_FORMAT_Y420, 160, 120, 12, first);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("non-strictly-monotonic"), std::string::npos) << log;
        ASSERT_EQ(out.samples.size(), 12u) << delay;
        std::vector<int64_t> pts;
        for (const auto& sb : out.samples) {
            media_time p = sample_buffer_get_presentation_time_stamp(sb.get());
            media_time d = sample_buffer_get_decode_time_stamp(sb.get());
            EXPECT_LE(media_time_compare(d, p), 0);
            pts.push_back(p.value);
        }
        std::sort(pts.begin(), pts.end());
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(pts[i], first + i * FRAME_US) << delay << " " << i;
    }
}

// An odd size is rounded down to even; the pictures are scaled to it.
TEST(h264_compression_session, OddSizeIsRoundedDown) {
    collector out;
    auto s = make_session(641, 361, &out, {});
    EXPECT_EQ(s->width, 640);
    EXPECT_EQ(s->height, 360);
    encode(s.get(), PIXEL_FORMAT_BGRA, 641, 361, 3);
    ASSERT_EQ(out.samples.size(), 3u);
    media_test::temp_dir dir;
    media_test::write_bytes(dir / "stream.h264", h264_test::byte_stream(out.samples));
    h264_test::probe p = h264_test::probe_file(dir / "stream.h264");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_TRUE(p.decodes) << p.decode_errors;
}

// A completed run lets properties change; the next run starts with a key
// frame and its own parameter sets.
TEST(h264_compression_session, CompletedRunStartsAgainWithAKeyFrame) {
    collector out;
    auto s = make_session(160, 96, &out, {0, 30, 0, 0, true});
    encode(s.get(), PIXEL_FORMAT_420V, 160, 96, 4);
    EXPECT_EQ(
        h264_compression_session_set_property(s.get(), H264_PROPERTY_ENTROPY_MODE, H264_ENTROPY_MODE_CAVLC),
        0);
    encode(s.get(), PIXEL_FORMAT_420V, 160, 96, 4, 0); // times may start over in a new run
    ASSERT_EQ(out.samples.size(), 8u);
    auto types = nal_types(out.samples);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(is_idr(types[i]), i % 4 == 0) << "frame " << i;
    EXPECT_NE(sample_buffer_get_format_description(out.samples[0].get())->parameter_sets[1],
              sample_buffer_get_format_description(out.samples[4].get())->parameter_sets[1]);
}

// A caller that pushes faster than the encoder works is held back: frames
// never pile up beyond the few that wait for the encoder's thread, so a live
// source's queue stays busy and its own drop rule takes over.
TEST(h264_compression_session, FastCallerIsHeldBackInsteadOfQueueing) {
    collector out;
    auto s = make_session(1280, 720, &out, {3000000, 5, 0, 0, true});
    auto pb = h264_test::make_frame(PIXEL_FORMAT_BGRA, 1920, 1080, 0);
    size_t most_outstanding = 0;
    const int frames = 40;
    for (int i = 0; i < frames; i++) {
        ASSERT_EQ(h264_compression_session_encode_frame(s.get(), pb.get(),
                                                        media_time_make(i * FRAME_US, 1000000),
                                                        media_time_invalid, nullptr, nullptr),
                  0);
        std::lock_guard<std::mutex> lock(out.m);
        size_t done = out.samples.size() + static_cast<size_t>(out.dropped);
        most_outstanding = std::max(most_outstanding, static_cast<size_t>(i + 1) - done);
    }
    ASSERT_EQ(h264_compression_session_complete_frames(s.get()), 0);
    EXPECT_EQ(out.samples.size(), static_cast<size_t>(frames));
    // Waiting jobs, the one being encoded and one the encoder may keep back.
    EXPECT_LE(most_outstanding, H264_MAX_WAITING_JOBS + 2);
}

// Refused frames never reach the callback; accepted ones all do.
TEST(h264_compression_session, RefusedFramesDoNotReachTheCallback) {
    collector out;
    auto s = make_session(160, 96, &out, {});
    auto pb = h264_test::make_frame(PIXEL_FORMAT_420V, 160, 96, 0);
    auto push = [&](pixel_buffer* image, media_time t, intptr_t id) {
        return h264_compression_session_encode_frame(s.get(), image, t, media_time_invalid,
                                                     reinterpret_cast<void*>(id), nullptr);
    };
    EXPECT_EQ(push(pb.get(), media_time_make(1000, 1000000), 1), 0);
    EXPECT_EQ(push(pb.get(), media_time_make(1000, 1000000), 2), TDU_ERR_ILLEGAL_ARGUMENT); // same time
    EXPECT_EQ(push(pb.get(), media_time_make(500, 1000000), 3), TDU_ERR_ILLEGAL_ARGUMENT);  // earlier
    EXPECT_EQ(push(pb.get(), media_time_invalid, 4), TDU_ERR_ILLEGAL_ARGUMENT);             // no time
    EXPECT_EQ(push(pb.get(), media_time_positive_infinity, 5), TDU_ERR_ILLEGAL_ARGUMENT);   // not numeric
    EXPECT_EQ(push(nullptr, media_time_make(3000, 1000000), 6), TDU_ERR_ILLEGAL_ARGUMENT);  // no picture
    EXPECT_EQ(h264_compression_session_set_property(s.get(), H264_PROPERTY_REAL_TIME, 1),
              TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(push(pb.get(), media_time_make(2000, 1000000), 7), 0);
    ASSERT_EQ(h264_compression_session_complete_frames(s.get()), 0);
    EXPECT_EQ(out.refcons, (std::vector<intptr_t>{1, 7}));

    h264_compression_session_invalidate(s.get());
    EXPECT_EQ(push(pb.get(), media_time_make(3000, 1000000), 8), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(h264_compression_session_complete_frames(s.get()), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(h264_compression_session_set_property(s.get(), H264_PROPERTY_REAL_TIME, 1),
              TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(out.refcons.size(), 2u);
}

// A picture that is hard to compress: a drifting gradient under grain that
// changes every frame, so that the bit rate, not the picture, limits the size.
void draw_grain(pixel_buffer* pb, int frame) {
    pixel_buffer_lock_base_address(pb, 0);
    uint32_t seed = 0x9E3779B9u * uint32_t(frame + 1);
    for (int32_t p = 0; p < pb->plane_count; p++) {
        const pixel_buffer_plane& pl = pb->planes[p];
        int32_t bytes = p == 0 ? pl.width : 2 * pl.width;
        for (int32_t y = 0; y < pl.height; y++) {
            uint8_t* row = pl.base + y * pl.bytes_per_row;
            for (int32_t x = 0; x < bytes; x++) {
                seed = seed * 1664525u + 1013904223u;
                int base = p == 0 ? 40 + ((x + y + frame * 5) & 127) : 128;
                row[x] = uint8_t(base + int(seed >> 28) * 3);
            }
        }
    }
    pixel_buffer_unlock_base_address(pb, 0);
}

// Bits per second of the samples from index `from` on, taken as frames of
// 1 / fps seconds each.
double bit_rate_of(const std::vector<c3_ref<sample_buffer>>& samples, size_t from, double fps) {
    size_t bytes = 0;
    for (size_t i = from; i < samples.size(); i++)
        bytes += block_buffer_get_data_length(sample_buffer_get_data_buffer(samples[i].get()));
    return double(bytes) * 8 * fps / double(samples.size() - from);
}

// The encoder spreads the average bit rate over the frames that really come:
// at the rate it expects from the start, and after the rate changes in the
// middle of a run. Measured in bytes over the frames of five seconds.
TEST(h264_compression_session, AchievedBitRateFollowsTheExpectedFrameRate) {
    constexpr int32_t TARGET = 400000;
    struct row {
        double first_fps, fps; // expected for the first two seconds, then
    } rows[] = {{30, 30}, {15, 15}, {5, 5}, {30, 5}, {5, 30}, {30, 15}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.first_fps << " then " << r.fps << " fps");
        collector out;
        auto s = make_session(640, 360, &out, {TARGET, 0, 0, 0, true});
        ASSERT_EQ(
            h264_compression_session_set_property(s.get(), H264_PROPERTY_EXPECTED_FRAME_RATE, r.first_fps),
            0);
        pixel_buffer_pool_attributes attributes{PIXEL_FORMAT_420V, 640, 360, {}};
        c3_ref<pixel_buffer_pool> pool;
        ASSERT_EQ(pixel_buffer_pool_create(&attributes, &pool), 0);
        int64_t pts = 0;
        int frame = 0;
        auto push = [&](double fps, int count) {
            for (int i = 0; i < count; i++, frame++) {
                c3_ref<pixel_buffer> pb;
                ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb), 0);
                draw_grain(pb.get(), frame);
                ASSERT_EQ(h264_compression_session_encode_frame(s.get(), pb.get(),
                                                                media_time_make(pts, 1000000),
                                                                media_time_invalid, nullptr, nullptr),
                          0);
                pts += int64_t(1e6 / fps);
            }
        };
        push(r.first_fps, int(r.first_fps * 2));
        ASSERT_EQ(h264_compression_session_set_property(s.get(), H264_PROPERTY_EXPECTED_FRAME_RATE, r.fps),
                  0);
        // The rate control settles on a new rate within a second when it
        // starts at it, within about three when the rate changes (its
        // history is in bits per frame).
        int settle = r.first_fps == r.fps ? 1 : 3;
        size_t measured_from = size_t(r.first_fps * 2 + r.fps * settle);
        push(r.fps, int(r.fps * (settle + 5)));
        ASSERT_EQ(h264_compression_session_complete_frames(s.get()), 0);
        ASSERT_EQ(out.samples.size(), size_t(frame));
        double rate = bit_rate_of(out.samples, measured_from, r.fps);
        EXPECT_NEAR(rate, TARGET, TARGET * 0.1) << "achieved " << rate << " bit/s";
    }
}

// Without reordering, a frame comes out before the next one goes in: the
// encoder holds nothing back waiting for a later picture.
TEST(h264_compression_session, EachFrameComesOutWithoutWaitingForTheNext) {
    collector out;
    auto s = make_session(320, 240, &out, {500000, 0, 0, 0, true});
    for (int i = 0; i < 3; i++) {
        auto pb = h264_test::make_frame(PIXEL_FORMAT_420V, 320, 240, i);
        ASSERT_EQ(h264_compression_session_encode_frame(
                      s.get(), pb.get(), media_time_make(i * FRAME_US, 1000000), media_time_invalid,
                      reinterpret_cast<void*>(intptr_t(i + 1)), nullptr),
                  0);
        bool came = dispatch_test::wait_for([&] {
            std::lock_guard<std::mutex> lock(out.m);
            return out.refcons.size() == size_t(i + 1);
        });
        ASSERT_TRUE(came) << "frame " << i << " is still inside the encoder";
        std::lock_guard<std::mutex> lock(out.m);
        EXPECT_EQ(out.refcons.back(), intptr_t(i + 1));
    }
    ASSERT_EQ(h264_compression_session_complete_frames(s.get()), 0);
    EXPECT_EQ(out.samples.size(), 3u);
}

TEST(h264_compression_session, BadSizesAndPropertyValuesAreRefused) {
    collector out;
    c3_ref<h264_compression_session> s;
    EXPECT_EQ(h264_compression_session_create(1, 100, collector::callback, &out, &s),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(h264_compression_session_create(100, 20000, collector::callback, &out, &s),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(h264_compression_session_create(100, 100, nullptr, &out, &s), TDU_ERR_ILLEGAL_ARGUMENT);
    ASSERT_EQ(h264_compression_session_create(100, 100, collector::callback, &out, &s), 0);
    struct row {
        h264_session_property key;
        double value;
    } bad[] = {
        {H264_PROPERTY_ENTROPY_MODE, 2},
        {H264_PROPERTY_REAL_TIME, 0.5},
        {H264_PROPERTY_PROFILE_LEVEL, 88},
        {H264_PROPERTY_AVERAGE_BIT_RATE, 999},
        {H264_PROPERTY_AVERAGE_BIT_RATE, 1e6 + 0.5},
        {H264_PROPERTY_MAX_KEY_FRAME_INTERVAL, 0},
        {H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION, -1},
        {H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION, NAN},
        {H264_PROPERTY_MAX_FRAME_DELAY_COUNT, 17},
        {H264_PROPERTY_EXPECTED_FRAME_RATE, 0},
        {H264_PROPERTY_EXPECTED_FRAME_RATE, 1001},
        {H264_PROPERTY_EXPECTED_FRAME_RATE, INFINITY},
        {static_cast<h264_session_property>(99), 1},
    };
    for (const auto& r : bad)
        EXPECT_EQ(h264_compression_session_set_property(s.get(), r.key, r.value), TDU_ERR_ILLEGAL_ARGUMENT)
            << r.key << " " << r.value;
}

} // namespace
