// The decode FIFOs over the real decoders: frames built from received-packet
// pool entries as the depacketisers build them, a throttle the test drives by
// hand (or the pass-through one), and a mixer context that records what it
// is given.
#include "peer/depac/mflow_vdec_fifo_h264.hpp"
#include "peer/depac/mflow_vdec_fifo_vp8.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_log.hpp"
#include "peer/transport/udp_con.hpp"
#include "platform/sample_buffer.hpp"
#include "support/dispatch_wait.hpp"
#include "support/h264_stream.hpp"
#include "support/media_test_tools.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/vp8_test_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using dispatch_test::wait_for;

// A throttle that only records: the test plays its part.
struct hand_throttle : mflow_throttle {
    mflow_throttle_source* src = nullptr;
    std::atomic<int> updates{0};
    hand_throttle() {
        attach_source = [](mflow_throttle* t, mflow_throttle_source* s) {
            static_cast<hand_throttle*>(t)->src = s;
            s->enable(s, 0, 0);
        };
        detach_source = [](mflow_throttle* t, mflow_throttle_source*) {
            static_cast<hand_throttle*>(t)->src = nullptr;
        };
        source_did_update_data = [](mflow_throttle* t) { static_cast<hand_throttle*>(t)->updates++; };
    }
};

// The mixer context: presentation times of the H.264 pictures, a count of
// the VP8 ones.
struct sink : vcontext {
    std::mutex lock;
    std::vector<int64_t> pts;
    std::atomic<int> planar{0};
    sink() {
        provide_cm_frame_slot = [](vcontext* me, int32_t, int32_t, sample_buffer* s) {
            auto* k = static_cast<sink*>(me);
            std::lock_guard<std::mutex> g(k->lock);
            k->pts.push_back(sample_buffer_get_presentation_time_stamp(s).value);
        };
        provide_frame_slot = [](vcontext* me, int32_t, const vcontext_frame_info*, const uint8_t*,
                                const uint8_t*, const uint8_t*) { static_cast<sink*>(me)->planar++; };
    }
    std::vector<int64_t> shown() {
        std::lock_guard<std::mutex> g(lock);
        return pts;
    }
};

// Waits for a condition while the main queue (the H.264 delivery queue) runs.
bool run_until(const std::function<bool()>& done) {
    return dispatch_main_run_until(done, 20 * NSEC_PER_SEC);
}

// One unit of a frame: the bytes in pool entries of at most 1000 bytes each,
// the last one with the marker when `marker`; *count grows by the entries.
void push_unit(mflow_vdec_fifo* fifo, const uint8_t* data, size_t n, int partition, bool marker, int* count) {
    std::vector<com_pkt*> pkts;
    for (size_t at = 0; at < n || pkts.empty(); at += 1000) {
        com_pkt* p = _com_pkt_take();
        ASSERT_NE(p, nullptr);
        size_t len = std::min<size_t>(1000, n - at);
        memset(p->data, 0, 12);
        memcpy(p->data + 12, data + at, len);
        p->length = int32_t(12 + len);
        p->payload = p->data + 12;
        p->payload_length = int32_t(len);
        pkts.push_back(p);
    }
    if (marker) pkts.back()->data[1] |= 0x80;
    *count += int(pkts.size());
    mflow_vdec_fifo_push_unit(fifo, pkts.data(), int32_t(pkts.size()), int32_t(n), partition, false);
}

// An H.264 frame (length-prefixed NAL units), one unit per NAL unit; the
// pool entries it takes.
int push_h264(mflow_vdec_fifo* fifo, const bytes& frame, int64_t pts, int64_t due) {
    int count = 0;
    dispatch_sync(udp_con_rx_queue(), [&] {
        mflow_vdec_fifo_push_frame_begin(fifo, false, 0, pts, due);
        for (size_t at = 0; at + 4 <= frame.size();) {
            size_t n = size_t(frame[at]) << 24 | size_t(frame[at + 1]) << 16 | size_t(frame[at + 2]) << 8 |
                       frame[at + 3];
            push_unit(fifo, frame.data() + at + 4, n, 0, at + 4 + n >= frame.size(), &count);
            at += 4 + n;
        }
        mflow_vdec_fifo_push_frame_end(fifo);
    });
    return count;
}

void push_vp8(mflow_vdec_fifo* fifo, const vp8_test::frame& f, int64_t due) {
    int count = 0;
    dispatch_sync(udp_con_rx_queue(), [&] {
        mflow_vdec_fifo_push_frame_begin(fifo, false, 0, due, due);
        for (size_t k = 0; k < f.partitions.size(); k++)
            push_unit(fifo, f.partitions[k].data(), f.partitions[k].size(), int(k),
                      k + 1 == f.partitions.size(), &count);
        mflow_vdec_fifo_push_frame_end(fifo);
    });
}

int in_use() {
    int n = 0;
    dispatch_sync(udp_con_rx_queue(), [&] { n = com_pkt_in_use_count(); });
    return n;
}

// Everything handed to the FIFO so far has been decoded and its result
// handled on the throttle queue.
void settle(mflow_vdec_fifo* fifo, const std::function<bool()>& idle) {
    for (int round = 0;; round++) {
        ASSERT_LT(round, 1000) << "the FIFO never came to the state waited for";
        std::atomic<bool> hop{false};
        fifo->run_after([](void* c) { static_cast<std::atomic<bool>*>(c)->store(true); }, &hop);
        ASSERT_TRUE(run_until([&] { return hop.load(); }));
        bool done = false;
        dispatch_sync(fifo->throttle_queue.get(), [&] { done = idle(); });
        if (done) return;
    }
}

void end_and_wait(mflow_vdec_fifo* fifo) {
    fifo->end();
    std::atomic<bool> ended{false};
    fifo->run_after([](void* c) { static_cast<std::atomic<bool>*>(c)->store(true); }, &ended);
    ASSERT_TRUE(run_until([&] { return ended.load(); }));
}

struct vdec_fifo_h264 : testing::Test {
    media_test::temp_dir dir;
    qtf_test::h264_stream stream;
    c3_ref<sink> out = c3_ref<sink>::adopt(new sink());
    c3_ref<dispatch_queue> tq = dispatch_queue_create("test throttle");
    int pool = 0;

    void SetUp() override {
        dispatch_main_init();
        pool = in_use();
    }
    bool make(int bframes) {
        return qtf_test::have_stream_tools() &&
               qtf_test::make_h264_files(dir.path, "s", 160, 120, 24, 12, bframes, "veryfast") &&
               qtf_test::load_h264_file(dir / "s.264", &stream) &&
               qtf_test::load_h264_times(dir / "s.mp4", &stream);
    }
    c3_ref<mflow_vdec_fifo_h264> fifo(mflow_throttle* throttle) {
        auto f = mflow_vdec_fifo_h264_create();
        mflow_vdec_fifo_set_output_to_vmixer(f.get(), out.get(), 3, dispatch_get_main_queue(), throttle,
                                             tq.get());
        mflow_vdec_fifo_h264_set_avcC(f.get(), stream.avcC.data(), int32_t(stream.avcC.size()));
        return f;
    }
    static bool idle(mflow_vdec_fifo_h264* f) { return !f->decoding_frame && !f->frame_ll_first_undecoded; }
};

// With a reorder depth of 2 from the SPS, a picture is offered only when 3
// frames are decoded; then pictures go out in presentation order.
TEST_F(vdec_fifo_h264, ReorderDepthFromTheSpsHoldsPicturesBack) {
    if (!make(2)) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are missing";
    auto th = c3_ref<hand_throttle>::adopt(new hand_throttle());
    auto f = fifo(th.get());
    EXPECT_EQ(f->_sps_num_reorder_frames, 2);
    f->begin();
    // Frames are due in presentation order, as a stream's times make them.
    for (size_t i = 0; i < 2; i++)
        push_h264(f.get(), stream.frames[i], stream.pts_us[i], stream.pts_us[i] + 1);
    settle(f.get(), [&] { return idle(f.get()); });
    bool offered = true;
    dispatch_sync(tq.get(), [&] { offered = th->src->first_available; });
    EXPECT_FALSE(offered) << "two decoded frames are not enough";
    for (size_t i = 2; i < stream.frames.size(); i++) {
        push_h264(f.get(), stream.frames[i], stream.pts_us[i], stream.pts_us[i] + 1);
        settle(f.get(), [&] { return idle(f.get()) && th->src && th->src->first_available; });
        if (HasFatalFailure()) return;
        dispatch_sync(tq.get(), [&] { th->src->deliver_frame(th->src, 0); });
    }
    const size_t shown = stream.frames.size() - 2;
    ASSERT_TRUE(run_until([&] { return out->shown().size() == shown; }));
    std::vector<int64_t> want = stream.pts_us;
    std::sort(want.begin(), want.end());
    want.resize(shown);
    EXPECT_EQ(out->shown(), want);
    end_and_wait(f.get());
    EXPECT_EQ(in_use(), pool);
}

// A picture older than the one shown before raises the depth by one, up to
// 6; a step back of 2.5 s is also reported as abnormal, one of 40 ms not.
TEST_F(vdec_fifo_h264, OutOfOrderPicturesRaiseTheDepthUpToSix) {
    if (!make(0)) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are missing";
    auto th = mflow_throttle_fake_create();
    auto f = fifo(th.get());
    f->begin();
    tdu_log_capture_start();
    // Each picture 40 ms older than the one before, but the second: 2.5 s.
    int64_t pts = 10000000;
    for (size_t i = 0; i < 16; i++) {
        push_h264(f.get(), stream.frames[i], pts, int64_t(i) + 1);
        pts -= i == 0 ? 2500000 : 40000;
        settle(f.get(), [&] { return idle(f.get()); });
    }
    std::string log = tdu_log_capture_take();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("abnormal pts order: curr=7500000 prev=10000000"), 1u) << log;
    EXPECT_EQ(count("abnormal pts order"), 1u) << log;
    EXPECT_EQ(count("auto adjust _num_reorder_frames="), 6u) << log;
    EXPECT_EQ(count("auto adjust _num_reorder_frames=6"), 1u) << log;
    EXPECT_EQ(count("WARNING: limiting _num_reorder_frames adjustment"), 1u) << log;
    EXPECT_EQ(f->_num_reorder_frames, 6);
    end_and_wait(f.get());
    EXPECT_EQ(in_use(), pool);
}

// A decoded frame not due later than the last one offered is dropped, and
// counted and logged (at debug level) as such, so that pacing can be told
// from loss.
TEST_F(vdec_fifo_h264, FramesNotDueLaterAreDroppedUnshown) {
    if (!make(0)) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are missing";
    tdu_log_set_filter("info,mflow_vdec_fifo_h264=debug");
    tdu_log_capture_start();
    const int32_t discarded0 = mflow_vdec_fifo_discarded_count.load();
    auto th = mflow_throttle_fake_create();
    auto f = fifo(th.get());
    f->begin();
    const int64_t dues[] = {100, 200, 200, 150, 300};
    for (size_t i = 0; i < 5; i++) {
        push_h264(f.get(), stream.frames[i], stream.pts_us[i], dues[i]);
        settle(f.get(), [&] { return idle(f.get()); });
    }
    ASSERT_TRUE(run_until([&] { return out->shown().size() == 3; }));
    EXPECT_EQ(out->shown(), (std::vector<int64_t>{stream.pts_us[0], stream.pts_us[1], stream.pts_us[4]}));
    end_and_wait(f.get());
    EXPECT_EQ(in_use(), pool);
    EXPECT_EQ(mflow_vdec_fifo_discarded_count.load() - discarded0, 2);
    std::vector<std::string> dropped;
    for (const std::string& l : tdu_log_capture_lines())
        if (l.find("discarded") != std::string::npos) dropped.push_back(l);
    tdu_log_capture_take();
    tdu_log_set_filter(nullptr);
    ASSERT_EQ(dropped.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(dropped[i], "mflow_vdec_h264_fifo: picture pts=" + std::to_string(stream.pts_us[i + 2]) +
                                  " due=" + std::to_string(dues[i + 2]) +
                                  " discarded: its due time is not after the last one offered");
}

// Blocks a FIFO's decode queue until released.
struct decode_block {
    std::atomic<bool> go{false};
    explicit decode_block(mflow_vdec_fifo* fifo) {
        c3_dq_async_f(fifo->decode_queue.get(), this, [](void* c) {
            auto* b = static_cast<decode_block*>(c);
            wait_for([&] { return b->go.load(); });
        });
    }
    void release() { go = true; }
};

// end while a frame is decoded frees every other frame at once, and completes
// once that decode has finished; every packet goes back to the pool.
TEST_F(vdec_fifo_h264, EndDuringADecodeCompletesAfterIt) {
    if (!make(0)) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are missing";
    auto th = mflow_throttle_fake_create();
    auto f = fifo(th.get());
    f->begin();
    decode_block block(f.get());
    const int first = push_h264(f.get(), stream.frames[0], stream.pts_us[0], 1);
    for (size_t i = 1; i < 4; i++)
        push_h264(f.get(), stream.frames[i], stream.pts_us[i], int64_t(i) + 1);
    bool decoding = false;
    wait_for([&] {
        dispatch_sync(tq.get(), [&] { decoding = f->decoding_frame != nullptr; });
        return decoding;
    });
    ASSERT_TRUE(decoding);
    f->end();
    std::atomic<bool> ended{false};
    f->run_after([](void* c) { static_cast<std::atomic<bool>*>(c)->store(true); }, &ended);
    // The three frames behind the one in the decoder are gone already.
    EXPECT_TRUE(wait_for([&] { return in_use() == pool + first; }));
    EXPECT_FALSE(ended.load());
    block.release();
    ASSERT_TRUE(run_until([&] { return ended.load(); }));
    EXPECT_EQ(in_use(), pool);
    EXPECT_TRUE(out->shown().empty());
    EXPECT_FALSE(f->throttle_attached);
}

struct vdec_fifo_vp8 : testing::Test {
    std::vector<vp8_test::frame> frames;
    c3_ref<sink> out = c3_ref<sink>::adopt(new sink());
    c3_ref<dispatch_queue> tq = dispatch_queue_create("test throttle");
    int pool = 0;

    void SetUp() override {
        dispatch_main_init();
        pool = in_use();
        vp8_test::options o;
        o.frames = 8;
        frames = vp8_test::encode(o);
        ASSERT_EQ(frames.size(), 8u);
    }
    c3_ref<mflow_vdec_fifo_vp8> fifo(mflow_throttle* throttle) {
        auto f = mflow_vdec_fifo_vp8_create();
        mflow_vdec_fifo_set_output_to_vmixer(f.get(), out.get(), 1, dispatch_get_main_queue(), throttle,
                                             tq.get());
        return f;
    }
};

// Two frames pending and a delivery 30 ms late: the FIFO runs behind; a
// delivery at most 25 ms late counts it back.
TEST_F(vdec_fifo_vp8, LateDeliveriesWithFramesPendingRunBehind) {
    auto th = c3_ref<hand_throttle>::adopt(new hand_throttle());
    auto f = fifo(th.get());
    f->begin();
    const int32_t before = mflow_vdec_vp8_behind_count.load();
    auto decoded = [&] { return f->dec_state == 2; };
    push_vp8(f.get(), frames[0], 1);
    settle(f.get(), decoded);
    push_vp8(f.get(), frames[1], 2);
    push_vp8(f.get(), frames[2], 3);
    dispatch_sync(tq.get(), [&] {
        EXPECT_EQ(f->pending_count, 2);
        EXPECT_TRUE(th->src->second_available);
        th->src->deliver_frame(th->src, 30000);
    });
    EXPECT_EQ(mflow_vdec_vp8_behind_count.load(), before + 1);
    settle(f.get(), decoded);
    push_vp8(f.get(), frames[3], 4);
    dispatch_sync(tq.get(), [&] { th->src->deliver_frame(th->src, 25000); });
    EXPECT_EQ(mflow_vdec_vp8_behind_count.load(), before);
    settle(f.get(), decoded);
    dispatch_sync(tq.get(), [&] { th->src->deliver_frame(th->src, 40000); }); // one pending
    EXPECT_EQ(mflow_vdec_vp8_behind_count.load(), before);
    ASSERT_TRUE(run_until([&] { return out->planar.load() == 3; }));
    end_and_wait(f.get());
    EXPECT_EQ(mflow_vdec_vp8_behind_count.load(), before);
    EXPECT_EQ(in_use(), pool);
}

// A decode that finishes after end leaves the FIFO decoding; the next begin
// starts from idle, so the stream that follows is decoded and shown.
TEST_F(vdec_fifo_vp8, BeginAfterAnEndDuringADecodeStartsIdle) {
    auto th = mflow_throttle_fake_create();
    auto f = fifo(th.get());
    f->begin();
    decode_block block(f.get());
    push_vp8(f.get(), frames[0], 1);
    bool decoding = false;
    wait_for([&] {
        dispatch_sync(tq.get(), [&] { decoding = f->dec_state == 1; });
        return decoding;
    });
    f->end();
    f->begin();
    block.release();
    for (size_t i = 0; i < frames.size(); i++) {
        push_vp8(f.get(), frames[i], int64_t(i) + 10);
        settle(f.get(), [&] { return f->dec_state == 0 && !f->pending_first; });
    }
    ASSERT_TRUE(run_until([&] { return out->planar.load() == int(frames.size()); }));
    end_and_wait(f.get());
    EXPECT_EQ(in_use(), pool);
}

} // namespace

namespace {

// The dump of a frame goes through the log sink, one complete line each: the
// caller's message (its newline is the sink's), then per unit its partition,
// packets, size and first and last RTP sequence numbers (read big-endian).
TEST(vdec_fifo_dump, OneSinkLinePerUnit) {
    // The dump only reads the datagrams: entries of the test's own.
    auto held = std::make_unique<com_pkt[]>(2);
    com_pkt* p[2] = {&held[0], &held[1]};
    const uint8_t seq[2][2] = {{0x12, 0x34}, {0xFF, 0xFE}};
    for (int i = 0; i < 2; i++) {
        memset(p[i]->data, 0, 12);
        memcpy(p[i]->data + 2, seq[i], 2);
    }
    mflow_vdec_fifo_unit first{}, second{};
    first.next_unit = &second;
    first.packet_count = 2;
    first.unit_size = 40;
    first.packets = p;
    second.partition = 1;
    second.unit_size = 0;
    tdu_log_capture_start();
    mflow_vdec_fifo_dump(&first, "frame %d\n", 7);
    std::vector<std::string> lines = tdu_log_capture_lines();
    tdu_log_capture_take();
    char pkt0[32];
    snprintf(pkt0, sizeof pkt0, "%p", static_cast<void*>(p[0]));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "frame 7", std::string("  par=0 pc=2 sz=40 seq=4660..65534 pkt[0]=") + pkt0,
                         "  par=1 pc=0 sz=0 seq=-1..-1 pkt[0]=(nil)"}));
}

} // namespace
