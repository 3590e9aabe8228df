#include "media/mflow/mflow_venc_h264.hpp"

#include "support/h264_test_tools.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"
#include "platform/pixel_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- what reaches the output ----------------------------------------------------
struct output_log : c3_obj {
    std::mutex m;
    std::vector<std::string> events;
    std::vector<uint8_t> avcC;
    std::vector<std::vector<uint8_t>> nal_units;

    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(events, {});
    }
};

output_log* _log(mflow_nalu_pushable* p) {
    return static_cast<output_log*>(p->owner.get());
}

// A NAL-unit output that records every call; with_frames adds push_frame.
c3_ref<mflow_nalu_pushable> make_output(output_log* log, bool with_frames = false) {
    auto p = mflow_nalu_pushable_create();
    mflow_nalu_pushable_set_owner(p.get(), log);
    p->begin = [](mflow_nalu_pushable* self, const uint8_t* avcC, int size) {
        if (avcC) _log(self)->avcC.assign(avcC, avcC + size);
        _log(self)->add("begin " + std::to_string(size));
    };
    p->frame_start = [](mflow_nalu_pushable* self, int64_t pts, int32_t d, int32_t tb) {
        _log(self)->add("frame " + std::to_string(pts) + " " + std::to_string(d) + " " + std::to_string(tb));
        return 0;
    };
    p->push_nalu = [](mflow_nalu_pushable* self, const uint8_t* data, int size, int flags) {
        _log(self)->nal_units.emplace_back(data, data + size);
        _log(self)->add("nalu " + std::to_string(data[0] & 0x1F) + " " + std::to_string(size) + " " +
                        std::to_string(flags));
    };
    if (with_frames)
        p->push_frame = [](mflow_nalu_pushable* self, block_buffer* frame) {
            _log(self)->add("access unit " + std::to_string(block_buffer_get_data_length(frame)));
        };
    p->end = [](mflow_nalu_pushable* self) { _log(self)->add("end"); };
    return p;
}

// ---- a stand-in for the compression session ----------------------------------------
const uint8_t SPS[] = {0x67, 0x4D, 0x40, 0x1F, 0xAB, 0xCD};
const uint8_t PPS[] = {0x68, 0xEE, 0x3C, 0x80};

struct fake_session : h264_compression_session {
    std::vector<std::pair<h264_session_property, double>> properties;
    std::vector<int64_t> held; // accepted frames not yet output
    bool refuse = false;       // refuse the frames pushed from now on
    bool hold = false;         // keep frames until complete_frames or emit
    std::vector<uint8_t> access_unit = {0, 0, 0, 3, 0x65, 0x88, 0x80}; // one IDR slice
    int completes = 0;

    int32_t set_property(h264_session_property key, double value) override {
        properties.emplace_back(key, value);
        return 0;
    }
    int32_t encode_frame(pixel_buffer*, media_time pts, media_time, void*, uint32_t* flags) override {
        if (flags) *flags = H264_ENCODE_INFO_ASYNCHRONOUS;
        if (refuse) return TDU_ERR_ILLEGAL_ARGUMENT;
        held.push_back(pts.value);
        if (!hold) emit();
        return 0;
    }
    int32_t complete_frames() override {
        completes++;
        emit();
        return 0;
    }
    void invalidate() override {}

    // Outputs the held frames, the first one dropped when asked.
    void emit(bool drop_first = false, int64_t pts_minus_dts = 0) {
        auto frames = std::exchange(held, {});
        for (int64_t pts : frames) {
            if (drop_first) {
                drop_first = false;
                output_callback(output_refcon, nullptr, 0,
                                H264_ENCODE_INFO_ASYNCHRONOUS | H264_ENCODE_INFO_FRAME_DROPPED, nullptr);
                continue;
            }
            output_callback(output_refcon, nullptr, 0, H264_ENCODE_INFO_ASYNCHRONOUS,
                            sample(pts, pts_minus_dts).get());
        }
    }
    c3_ref<sample_buffer> sample(int64_t pts, int64_t pts_minus_dts) const {
        const uint8_t* sets[2] = {SPS, PPS};
        size_t sizes[2] = {sizeof SPS, sizeof PPS};
        c3_ref<format_description> fd;
        EXPECT_EQ(format_description_create_from_h264_parameter_sets(2, sets, sizes, 4, &fd), 0);
        c3_ref<block_buffer> data;
        block_buffer_create_with_memory_block(nullptr, access_unit.size(), nullptr, 0, access_unit.size(),
                                              &data);
        block_buffer_replace_data_bytes(data.get(), access_unit.data(), 0, access_unit.size());
        sample_timing_info timing{media_time_invalid, media_time_make(pts, 1000000),
                                  media_time_make(pts - pts_minus_dts, 1000000)};
        c3_ref<sample_buffer> sb;
        EXPECT_EQ(sample_buffer_create(data.get(), fd.get(), 1, &timing, &sb), 0);
        return sb;
    }
};

fake_session* g_fake = nullptr;
int32_t g_fake_width = 0, g_fake_height = 0;

int32_t make_fake(int32_t w, int32_t h, h264_compression_output_callback cb, void* refcon,
                  c3_ref<h264_compression_session>* out) {
    auto* s = new fake_session();
    s->width = g_fake_width = w;
    s->height = g_fake_height = h;
    s->output_callback = cb;
    s->output_refcon = refcon;
    g_fake = s;
    *out = c3_ref<h264_compression_session>::adopt(s);
    return 0;
}

const mflow_venc_h264_params LIVE = {1920, 1080, 1280, 720, 0, 3000000, 5, 0.0f, 0};

struct fixture {
    c3_ref<mflow_venc_h264> enc;
    c3_ref<output_log> log = c3_ref<output_log>::adopt(new output_log());
    c3_ref<dispatch_queue> queue;
    c3_ref<pixel_buffer> frame;

    explicit fixture(bool with_queue, const mflow_venc_h264_params& params = LIVE, bool with_frames = false) {
        enc = _mflow_venc_h264_create_with(&params, make_fake);
        if (with_queue) queue = dispatch_queue_create("venc test output");
        mflow_venc_h264_set_output(enc.get(), make_output(log.get(), with_frames).get(), queue.get());
        EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 16, 16, &frame), 0);
    }
    fake_session* session() const { return static_cast<fake_session*>(enc->session.get()); }
    void push(int64_t pts) { enc->push_native_frame(enc.get(), pts, frame.get()); }
    // Waits until everything queued to the output has run.
    std::vector<std::string> events() {
        if (queue) dispatch_sync(queue.get(), [] {});
        return log->take();
    }
};

std::vector<std::string> g_terminated;
// An encoder whose references the termination function looks at: whoever
// waits on the termination may take it as the encoder's end, so only the
// caller's own reference may be left then.
const mflow_venc_h264* g_watched = nullptr;
bool g_watched_alone = false;
void on_terminated(void* user_data) {
    g_terminated.push_back(static_cast<const char*>(user_data));
    if (g_watched) g_watched_alone = c3_is_uniquely_referenced(g_watched);
}

// ---- creation ------------------------------------------------------------------------
TEST(mflow_venc_h264, ParametersBecomeSessionProperties) {
    using P = std::vector<std::pair<h264_session_property, double>>;
    const P base = {{H264_PROPERTY_ENTROPY_MODE, H264_ENTROPY_MODE_CABAC},
                    {H264_PROPERTY_REAL_TIME, 1},
                    {H264_PROPERTY_PROFILE_LEVEL, H264_PROFILE_MAIN_AUTO_LEVEL}};
    auto with = [&](P more) {
        P all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct row {
        const char* name;
        mflow_venc_h264_params params;
        P expected;
    } rows[] = {
        {"live stream", LIVE,
         with({{H264_PROPERTY_AVERAGE_BIT_RATE, 3000000},
               {H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, 1},
               {H264_PROPERTY_MAX_KEY_FRAME_INTERVAL, 5},
               {H264_PROPERTY_ALLOW_FRAME_REORDERING, 0}})},
        {"high-quality live stream",
         {1920, 1080, 1920, 1080, 0, 4000000, 5, 0.0f, 2},
         with({{H264_PROPERTY_AVERAGE_BIT_RATE, 4000000},
               {H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, 1},
               {H264_PROPERTY_MAX_KEY_FRAME_INTERVAL, 5},
               {H264_PROPERTY_ALLOW_FRAME_REORDERING, 1},
               {H264_PROPERTY_MAX_FRAME_DELAY_COUNT, 2}})},
        {"recorder: defaults",
         {1280, 720, 1280, 720, 0, 0, 0, 0.0f, 0},
         with({{H264_PROPERTY_ALLOW_FRAME_REORDERING, 0}})},
        {"key frames only",
         {640, 480, 640, 480, 0, 0, 1, 0.0f, 0},
         with({{H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, 0}, {H264_PROPERTY_ALLOW_FRAME_REORDERING, 0}})},
        {"duration limit",
         {640, 480, 640, 480, 0, 0, 0, 2.5f, 0},
         with({{H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION, 2.5},
               {H264_PROPERTY_ALLOW_FRAME_REORDERING, 0}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto enc = _mflow_venc_h264_create_with(&r.params, make_fake);
        EXPECT_EQ(static_cast<fake_session*>(enc->session.get())->properties, r.expected);
    }
}

// A frame rate from the stream-control schedule becomes the session's
// expected frame rate (in frames per second); a rate of 0 is no rate.
TEST(mflow_venc_h264, ScheduleFrameRateBecomesTheExpectedFrameRate) {
    auto enc = _mflow_venc_h264_create_with(&LIVE, make_fake);
    auto* fake = static_cast<fake_session*>(enc->session.get());
    fake->properties.clear();
    ASSERT_NE(enc->set_frame_rate, nullptr);
    enc->set_frame_rate(enc.get(), 15000);
    enc->set_frame_rate(enc.get(), 0);
    enc->set_frame_rate(enc.get(), 29970);
    using P = std::vector<std::pair<h264_session_property, double>>;
    EXPECT_EQ(fake->properties,
              (P{{H264_PROPERTY_EXPECTED_FRAME_RATE, 15.0}, {H264_PROPERTY_EXPECTED_FRAME_RATE, 29.97}}));
}

// The scaling decision and the session size it leads to.
TEST(mflow_venc_h264, ScalingDecisionAndSessionSize) {
    struct row {
        const char* name;
        mflow_venc_h264_params params;
        bool scaling;
        int32_t flags;
        float scale;
        int32_t session_w, session_h;
    } rows[] = {
        {"1080p to 720p", {1920, 1080, 1280, 720, 0}, true, 0, 2.0f / 3, 1280, 720},
        {"uniform, ratios agree", {1920, 1080, 1280, 720, 1}, true, 3, 2.0f / 3, 1920, 1080},
        {"uniform, ratios differ", {1920, 1080, 640, 480, 1}, true, 0, 4.0f / 9, 640, 480},
        {"output too tall", {1920, 1200, 1280, 1200, 0}, false, 0, 0, 1280, 1200},
        {"same width", {1280, 1080, 1280, 720, 0}, false, 0, 0, 1280, 720},
        {"output too small", {1920, 1080, 64, 48, 0}, false, 0, 0, 64, 48},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto enc = _mflow_venc_h264_create_with(&r.params, make_fake);
        EXPECT_EQ(enc->plan.scaling, r.scaling);
        EXPECT_EQ(enc->flags, r.flags);
        EXPECT_FLOAT_EQ(enc->plan.scale, r.scale);
        EXPECT_EQ(g_fake_width, r.session_w);
        EXPECT_EQ(g_fake_height, r.session_h);
    }
}

// ---- output -------------------------------------------------------------------------
// Begin is announced with the first output; each frame gives its start and
// NAL units; end follows the last frame. Once on a queue, once directly.
TEST(mflow_venc_h264, StreamReachesTheOutputInOrder) {
    for (bool with_queue : {true, false}) {
        SCOPED_TRACE(with_queue ? "output queue" : "direct");
        fixture f(with_queue);
        f.enc->begin(f.enc.get());
        f.enc->set_time_base(f.enc.get(), 777);
        EXPECT_EQ(f.events(), std::vector<std::string>{}); // begin waits for the first output
        f.push(1000000);
        f.push(1033333);
        f.enc->end(f.enc.get());
        EXPECT_EQ(f.events(), (std::vector<std::string>{"begin 21", "frame 1000000 0 777", "nalu 5 3 3",
                                                        "frame 1033333 0 777", "nalu 5 3 3", "end"}));
        // version 1, profile/compatibility/level of the SPS, 4-byte lengths,
        // one SPS and one PPS with 16-bit sizes
        EXPECT_EQ(f.log->avcC,
                  (std::vector<uint8_t>{1,    0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0,    6,    0x67, 0x4D, 0x40,
                                        0x1F, 0xAB, 0xCD, 1,    0,    4,    0x68, 0xEE, 0x3C, 0x80}));
        EXPECT_EQ(f.enc->_pending_count.load(), 0);
        EXPECT_EQ(f.enc->state.load(), MFLOW_VENC_H264_IDLE);
        EXPECT_EQ(f.session()->completes, 1);
        EXPECT_TRUE(c3_is_uniquely_referenced(f.enc.get())); // begin's reference is gone

        // A second stream announces itself again.
        f.enc->begin(f.enc.get());
        f.push(2000000);
        f.enc->end(f.enc.get());
        EXPECT_EQ(f.events(),
                  (std::vector<std::string>{"begin 21", "frame 2000000 0 777", "nalu 5 3 3", "end"}));
    }
}

// How the NAL units of one access unit are pushed: parameter sets and SEI
// left out, first and last flags, broken lengths stop the frame.
TEST(mflow_venc_h264, NalUnitsOfAnAccessUnit) {
    struct row {
        const char* name;
        std::vector<uint8_t> access_unit;
        std::vector<std::string> pushed;
    } rows[] = {
        {"SEI, IDR, slice",
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 2, 0x41, 9},
         {"nalu 5 3 1", "nalu 1 2 2"}},
        {"last unit an SEI: no last flag", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 2, 0x06, 1}, {"nalu 5 2 1"}},
        {"parameter sets in the sample",
         {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 1, 0, 0, 0, 2, 0x25, 7},
         {"nalu 5 2 3"}},
        {"length past the end", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 9, 0x41, 1}, {"nalu 5 2 1"}},
        {"zero length", {0, 0, 0, 0, 0x65}, {}},
        {"cut length field", {0, 0, 0, 1, 0x65, 0, 0}, {"nalu 5 1 1"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fixture f(false);
        f.session()->access_unit = r.access_unit;
        f.enc->begin(f.enc.get());
        f.push(40);
        auto events = f.events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()), r.pushed);
        f.enc->end(f.enc.get());
    }
}

// An output that takes whole access units gets them instead of NAL units;
// the frame start carries presentation minus decoding time.
TEST(mflow_venc_h264, WholeAccessUnitsWhenTheOutputTakesThem) {
    fixture f(true, LIVE, true);
    f.session()->hold = true;
    f.enc->begin(f.enc.get());
    f.push(100000);
    f.session()->emit(false, 66666);
    f.enc->end(f.enc.get());
    EXPECT_EQ(f.events(),
              (std::vector<std::string>{"begin 21", "frame 100000 66666 0", "access unit 7", "end"}));
}

// A frame the session drops gives no output but leaves the count.
TEST(mflow_venc_h264, DroppedFrameLeavesTheCount) {
    fixture f(true);
    f.session()->hold = true;
    f.enc->begin(f.enc.get());
    f.push(1);
    f.push(2);
    EXPECT_EQ(f.enc->_pending_count.load(), 3);
    f.session()->emit(true);
    EXPECT_EQ(f.enc->_pending_count.load(), 1);
    f.enc->end(f.enc.get());
    EXPECT_EQ(f.events(), (std::vector<std::string>{"begin 21", "frame 2 0 0", "nalu 5 3 3", "end"}));
}

// The mended fault: a frame that the session refuses never comes out; it
// must not keep the pending count raised, or end and termination would never
// complete.
TEST(mflow_venc_h264, RefusedFrameDoesNotBlockEndOrTermination) {
    g_terminated.clear();
    fixture f(true);
    f.enc->begin(f.enc.get());
    f.push(1);
    f.session()->refuse = true;
    f.push(2);
    EXPECT_EQ(f.enc->_pending_count.load(), 1);
    EXPECT_EQ(mflow_venc_h264_terminate(f.enc.get(), const_cast<char*>("rec"), on_terminated), 1);
    f.enc->end(f.enc.get());
    EXPECT_EQ(f.events(), (std::vector<std::string>{"begin 21", "frame 1 0 0", "nalu 5 3 3", "end"}));
    EXPECT_EQ(g_terminated, std::vector<std::string>{"rec"});
    EXPECT_EQ(f.enc->_pending_count.load(), 0);
    EXPECT_EQ(f.enc->state.load(), MFLOW_VENC_H264_TERMINATED);
    EXPECT_TRUE(c3_is_uniquely_referenced(f.enc.get()));

    // Every frame refused: nothing announced, and the stream still closes.
    fixture g(false);
    g.session()->refuse = true;
    g.enc->begin(g.enc.get());
    g.push(1);
    g.push(2);
    g.enc->end(g.enc.get());
    EXPECT_EQ(g.events(), std::vector<std::string>{});
    EXPECT_EQ(g.enc->_pending_count.load(), 0);
    EXPECT_TRUE(c3_is_uniquely_referenced(g.enc.get()));
}

// Termination requested while frames are in the session: end and then the
// termination function, after the last frame, when the encoder no longer
// holds itself.
TEST(mflow_venc_h264, TerminationWhileEncodingWaitsForTheLastFrame) {
    g_terminated.clear();
    fixture f(true);
    f.session()->hold = true;
    f.enc->begin(f.enc.get());
    f.push(1);
    f.session()->emit(); // begin delivered: encoding
    f.push(2);
    f.push(3);
    EXPECT_EQ(mflow_venc_h264_terminate(f.enc.get(), const_cast<char*>("t"), on_terminated), 1);
    EXPECT_EQ(f.enc->state.load(), MFLOW_VENC_H264_TERMINATING);
    f.events();
    EXPECT_TRUE(g_terminated.empty());
    g_watched = f.enc.get();
    f.enc->end(f.enc.get()); // completes frames 2 and 3, then finishes
    EXPECT_EQ(f.events(),
              (std::vector<std::string>{"frame 2 0 0", "nalu 5 3 3", "frame 3 0 0", "nalu 5 3 3", "end"}));
    EXPECT_EQ(g_terminated, std::vector<std::string>{"t"});
    EXPECT_TRUE(g_watched_alone) << "the encoder still held itself when its termination was told";
    g_watched = nullptr;
}

// Termination before any output completes at once; later output vanishes,
// and no end is delivered for a stream that never began.
TEST(mflow_venc_h264, TerminationBeforeOutputCompletesAtOnce) {
    g_terminated.clear();
    fixture f(true);
    f.session()->hold = true;
    f.enc->begin(f.enc.get());
    f.push(1);
    EXPECT_EQ(mflow_venc_h264_terminate(f.enc.get(), const_cast<char*>("now"), on_terminated), 0);
    f.events();
    EXPECT_EQ(g_terminated, std::vector<std::string>{"now"});
    f.session()->emit();
    f.enc->end(f.enc.get());
    EXPECT_EQ(f.events(), std::vector<std::string>{});
    EXPECT_EQ(f.enc->_pending_count.load(), 0);
    EXPECT_TRUE(c3_is_uniquely_referenced(f.enc.get()));
}

TEST(mflow_venc_h264DeathTest, ContractViolations) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            fixture f(false);
            f.enc->push_raw_frame(f.enc.get(), 0, 1, 16, nullptr, nullptr, nullptr);
        },
        "mflow_venc_h264: unsupported use of raw frame buffers");
    EXPECT_DEATH(
        {
            fixture f(false);
            mflow_venc_h264_terminate(f.enc.get(), const_cast<char*>("1"), on_terminated);
            mflow_venc_h264_terminate(f.enc.get(), const_cast<char*>("2"), on_terminated);
        },
        "!me->_termination_fct");
    EXPECT_DEATH(
        {
            fixture f(false);
            f.enc->begin(f.enc.get());
            f.enc->begin(f.enc.get());
        },
        "!me->_pending_count");
}

// ---- with the platform's encoder ---------------------------------------------------------
// 300 moving 1080p pictures of each capture format through the encoder at
// the live settings, the NAL units rebuilt into a byte stream and judged by
// ffprobe and ffmpeg.
TEST(mflow_venc_h264, LiveStreamJudgedByOutsideTools) {
    for (uint32_t format : {PIXEL_FORMAT_420V, PIXEL_FORMAT_BGRA, PIXEL_FORMAT_2VUY}) {
        SCOPED_TRACE(format);
        auto enc = mflow_venc_h264_create(&LIVE);
        auto log = c3_ref<output_log>::adopt(new output_log());
        auto queue = dispatch_queue_create("venc test output");
        mflow_venc_h264_set_output(enc.get(), make_output(log.get()).get(), queue.get());
        pixel_buffer_pool_attributes attributes{format, 1920, 1080, {}};
        c3_ref<pixel_buffer_pool> pool;
        ASSERT_EQ(pixel_buffer_pool_create(&attributes, &pool), 0);

        enc->begin(enc.get());
        for (int i = 0; i < 300; i++) {
            c3_ref<pixel_buffer> pb;
            ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb), 0);
            h264_test::draw_frame(pb.get(), i);
            enc->push_native_frame(enc.get(), 5000000 + i * 33333, pb.get());
        }
        enc->end(enc.get());
        dispatch_sync(queue.get(), [] {});

        // begin with the avcC, then per frame a start and its units, then end
        auto events = log->take();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().rfind("begin ", 0), 0u);
        EXPECT_EQ(events.back(), "end");
        int frames = 0;
        for (const auto& e : events)
            frames += e.rfind("frame ", 0) == 0;
        EXPECT_EQ(frames, 300);

        std::vector<uint8_t> stream;
        const std::vector<uint8_t>& avcC = log->avcC;
        ASSERT_GT(avcC.size(), 8u);
        EXPECT_EQ(avcC[1], 77); // Main
        size_t at = 6;
        size_t sps = (size_t(avcC[at]) << 8) | avcC[at + 1];
        h264_test::append_start_code(stream, &avcC[at + 2], sps);
        at += 2 + sps + 1;
        size_t pps = (size_t(avcC[at]) << 8) | avcC[at + 1];
        h264_test::append_start_code(stream, &avcC[at + 2], pps);
        for (const auto& nal : log->nal_units)
            h264_test::append_start_code(stream, nal.data(), nal.size());

        h264_test::expect_main_cabac_stream(stream, 300, 1280, 720, 5);
        EXPECT_TRUE(c3_is_uniquely_referenced(enc.get()));
    }
}

} // namespace
