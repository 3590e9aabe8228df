// The pushed-frame input: pixel buffers handed to a channel on the pushing
// thread or on a queue of the sink's own, at most two waiting there, the
// black frame at the end, raw frames refused.
#include "mixer/context/vcontext_pushable.hpp"
#include "mixer/filter/vinput.hpp"
#include "platform/pixel_buffer.hpp"

#include "../mixer_gl_fixture.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

// A vinput that notes, at each frame, which texture the channel shows:
// "black" or "picture".
struct shown_vinput : vinput {
    uint32_t black = 0;
    std::vector<std::string> shown; // written on the handing-over thread, read after a sync

    shown_vinput(int32_t index, uint32_t black_name) : black(black_name) {
        input_index = index;
        handle_frame = [](vfilter* self, int32_t, int32_t, bool) {
            auto* me = static_cast<shown_vinput*>(self);
            me->shown.push_back(me->input_tex->name[0] == me->black ? "black" : "picture");
        };
    }
};

int lines_with(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines)
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class pushable : public mixer_gl::fixture {
  protected:
    void SetUp() override {
        fixture::SetUp();
        ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, 32, 16, &frame), 0);
        view = c3_ref<shown_vinput>::adopt(new shown_vinput(5, me->_black_frame_tex.name[0]));
        ASSERT_EQ(me->connect(ctx.get(), view.get()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(me->disconnect(ctx.get(), view.get()), 0);
        view.reset();
        frame.reset();
        fixture::TearDown();
    }
    // Holds the queue until the returned promise is set.
    std::promise<void> block(dispatch_queue* q) {
        std::promise<void> gate;
        dispatch_async(q, [f = gate.get_future().share()] { f.wait(); });
        return gate;
    }
    vcontext_frame_params params() {
        vcontext_frame_params p;
        vcontext_get_frame_params(ctx.get(), 5, &p);
        return p;
    }

    c3_ref<pixel_buffer> frame;
    c3_ref<shown_vinput> view;
};

// With two hand-overs waiting, the third frame is discarded with one line;
// the two waiting ones reach the channel once the queue moves.
TEST_F(pushable, SlowQueueDropsTheThirdFrameWithOneLine) {
    auto q = dispatch_queue_create("pushable-test");
    auto p = vcontext_pushable_create(ctx.get(), 5, q.get());
    ASSERT_TRUE(p);
    std::promise<void> gate = block(q.get());
    tdu_log_capture_start();
    for (int i = 0; i < 3; ++i)
        p->push_native_frame(p.get(), i * 40000, frame.get());
    EXPECT_EQ(p->_in_flight.load(), 2);
    const std::vector<std::string> lines = tdu_log_capture_lines();
    tdu_log_capture_take();
    EXPECT_EQ(lines_with(lines, "vcontext_pushable: WARNING: destination busy, output frame discarded"), 1);
    EXPECT_EQ(lines.size(), 1u);
    gate.set_value();
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(view->shown, (std::vector<std::string>{"picture", "picture"}));
    EXPECT_EQ(p->_in_flight.load(), 0);
    // room again: the next frame goes through
    p->push_native_frame(p.get(), 120000, frame.get());
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(view->shown.size(), 3u);
}

// The end goes on the queue behind the frames already there: the channel
// shows the black frame last.
TEST_F(pushable, EndComesAfterTheQueuedFrames) {
    auto q = dispatch_queue_create("pushable-test");
    auto p = vcontext_pushable_create(ctx.get(), 5, q.get());
    ASSERT_TRUE(p);
    p->begin(p.get());
    std::promise<void> gate = block(q.get());
    p->push_native_frame(p.get(), 0, frame.get());
    p->push_native_frame(p.get(), 40000, frame.get());
    p->end(p.get());
    EXPECT_TRUE(view->shown.empty());
    gate.set_value();
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(view->shown, (std::vector<std::string>{"picture", "picture", "black"}));
    EXPECT_EQ(params().width, 16);
    EXPECT_EQ(params().height, 9);
}

// Without a queue the frame is on the channel when the push returns, with
// the geometry of the frame info; a size of (0, 0) takes the buffer's.
TEST_F(pushable, WithoutQueueFramesGoUpAtOnceWithTheFrameInfo) {
    auto p = vcontext_pushable_create(ctx.get(), 5, nullptr);
    ASSERT_TRUE(p);
    p->push_native_frame(p.get(), 0, frame.get()); // no info yet: the buffer's size
    EXPECT_EQ(view->shown, std::vector<std::string>{"picture"});
    EXPECT_EQ(params().width, 32);
    EXPECT_FLOAT_EQ(params().pixel_aspect_ratio, 1.0f);
    p->set_frame_info(p.get(), 90, 64, 16);
    p->push_native_frame(p.get(), 40000, frame.get());
    EXPECT_EQ(params().width, 16);
    EXPECT_EQ(params().height, 32);
    EXPECT_FLOAT_EQ(params().pixel_aspect_ratio, 0.5f);
    p->set_frame_info(p.get(), 0, 0, 0);
    p->push_native_frame(p.get(), 80000, frame.get());
    EXPECT_EQ(params().width, 32);
    EXPECT_EQ(params().height, 16);
    EXPECT_FLOAT_EQ(params().pixel_aspect_ratio, 1.0f);
    p->end(p.get());
    EXPECT_EQ(view->shown.back(), "black");
}

// A raw frame is dropped with one line and the stream goes on.
TEST_F(pushable, RawFramesAreDroppedWithOneLine) {
    auto p = vcontext_pushable_create(ctx.get(), 5, nullptr);
    ASSERT_TRUE(p);
    uint8_t plane[64] = {};
    tdu_log_capture_start();
    p->push_raw_frame(p.get(), 0, MFLOW_VFRAME_LAYOUT_422_2VUY, 16, plane + 1, plane, plane + 2);
    const std::vector<std::string> lines = tdu_log_capture_lines();
    tdu_log_capture_take();
    EXPECT_EQ(lines_with(lines, "vcontext_pushable: WARNING: unsupported use of raw frame buffers"), 1);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(view->shown.empty());
    p->push_native_frame(p.get(), 0, frame.get());
    EXPECT_EQ(view->shown, std::vector<std::string>{"picture"});
}

TEST_F(pushable, OnlyChannelsThatTakeFramesAreAccepted) {
    for (int32_t channel : {-1, 11, 12}) {
        EXPECT_FALSE(vcontext_pushable_create(ctx.get(), channel, nullptr)) << channel;
    }
    EXPECT_FALSE(vcontext_pushable_create(nullptr, 0, nullptr));
    EXPECT_TRUE(vcontext_pushable_create(ctx.get(), 10, nullptr));
}

} // namespace
