#include "media/mflow/mflow_vresync.hpp"

#include "foundation/tdu_thread.hpp"
#include "support/vclock_manual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The downstream pushable: records what reaches it.
struct recorder : mflow_vpushable {
    std::vector<std::string> calls;
    std::vector<int64_t> pushed; // pts of the frames pushed, in order
};

recorder* _rec(mflow_vpushable* p) {
    return static_cast<recorder*>(p);
}

c3_ref<recorder> recorder_create() {
    auto r = c3_ref<recorder>::adopt(new recorder());
    r->begin = [](mflow_vpushable* p) { _rec(p)->calls.push_back("begin"); };
    r->end = [](mflow_vpushable* p) { _rec(p)->calls.push_back("end"); };
    r->set_frame_info = [](mflow_vpushable* p, int rotation, float w, float h) {
        _rec(p)->calls.push_back("info " + std::to_string(rotation) + " " + std::to_string(int(w)) + "x" +
                                 std::to_string(int(h)));
    };
    r->push_native_frame = [](mflow_vpushable* p, int64_t pts, pixel_buffer*) {
        _rec(p)->calls.push_back("frame " + std::to_string(pts));
        _rec(p)->pushed.push_back(pts);
    };
    return r;
}

c3_ref<pixel_buffer> picture() {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 16, 16, &pb), 0);
    return pb;
}

// A resynchroniser on a manual frame clock of the given period, begun and
// enabled by a first tick.
struct fixture {
    explicit fixture(int32_t period_us = 33333) {
        clock = vclock_manual_create(&time, period_us);
        down = recorder_create();
        v = mflow_vresync_create(down.get(), clock.get(), &time);
        mflow_vresync_set_delay(v.get(), 64, 0);
        v->begin(v.get());
        vclock_manual_tick(clock.get());
    }
    ~fixture() {
        if (v) v->end(v.get());
    }
    // Frames' time stamps count from the process start, as capture stamps
    // them; the clock's ticks do not.
    int64_t now_us() const { return time.now_ns() / 1000 + tdu_apl_mach_abs_time_to_us(0); }
    void push(int64_t pts) { v->push_native_frame(v.get(), pts, pb.get()); }

    tdu_manual_clock time;
    c3_ref<vclock_manual> clock;
    c3_ref<recorder> down;
    c3_ref<mflow_vresync> v;
    c3_ref<pixel_buffer> pb = picture();
};

} // namespace

TEST(mflow_vresync, the_delay_setters_clamp_the_frame_limit_and_round_to_the_microsecond) {
    fixture f;
    mflow_vresync_set_delay(f.v.get(), 100, 0.05f);
    EXPECT_EQ(f.v->_max_pending, 64);
    EXPECT_EQ(f.v->_delay_us, 50000);
    EXPECT_FALSE(f.v->_auto);
    mflow_vresync_set_delay(f.v.get(), -3, NAN);
    EXPECT_EQ(f.v->_max_pending, 0);
    EXPECT_EQ(f.v->_delay_us, 0);
    mflow_vresync_set_auto_delay(f.v.get(), 5, 0.13f);
    EXPECT_EQ(f.v->_max_pending, 5);
    EXPECT_EQ(f.v->_auto_base_us, 130000);
    EXPECT_TRUE(f.v->_auto);
}

TEST(mflow_vresync, a_frame_goes_downstream_once_at_the_tick_its_due_time_fits) {
    fixture f;
    mflow_vresync_set_delay(f.v.get(), 64, 0.05f);
    const int64_t pts = f.now_us();
    f.push(pts); // due 50,000 later: 16,667 early at the next tick, nearer the one after
    vclock_manual_tick(f.clock.get());
    EXPECT_EQ(f.down->calls, std::vector<std::string>{"begin"});
    for (int i = 0; i < 3; i++)
        vclock_manual_tick(f.clock.get());
    EXPECT_EQ(f.down->calls, (std::vector<std::string>{"begin", "frame " + std::to_string(pts)}));
    EXPECT_EQ(f.v->_fifo_in, 1u);
    EXPECT_EQ(f.v->_fifo_out, 1u);
}

TEST(mflow_vresync, frames_beyond_the_limit_or_before_enable_are_dropped) {
    fixture f;
    mflow_vresync_set_delay(f.v.get(), 0, 0.05f);
    for (int i = 0; i < 5; i++) {
        f.push(f.now_us());
        vclock_manual_tick(f.clock.get());
    }
    EXPECT_EQ(f.down->calls, std::vector<std::string>{"begin"});
    EXPECT_EQ(f.v->_fifo_in, 0u);

    mflow_vresync_set_delay(f.v.get(), 2, 1.0f); // one second: nothing is due during the test
    for (int i = 0; i < 5; i++)
        f.push(f.now_us() + i);
    EXPECT_EQ(f.v->_fifo_in - f.v->_fifo_out, 2u);

    // Restarted clock: disabled until the next tick.
    vclock_manual_event(f.clock.get(), VCLOCK_EVENT_RESTART);
    EXPECT_EQ(f.v->_fifo_in, f.v->_fifo_out);
    f.push(f.now_us());
    EXPECT_EQ(f.v->_fifo_in, f.v->_fifo_out);
    EXPECT_EQ(f.pb->ref_count.load(), 1); // the queued frames were released
}

TEST(mflow_vresync, the_information_of_a_discarded_frame_reaches_the_downstream_before_the_next_frame) {
    fixture f;
    const int64_t t = f.now_us();
    f.v->set_frame_info(f.v.get(), 90, 1280, 720);
    f.push(t + 20000); // early: kept for the next tick
    f.push(t + 25000); // fits the next tick better: the first is discarded
    EXPECT_EQ(f.down->calls, (std::vector<std::string>{"begin", "info 90 1280x720"}));
    vclock_manual_tick(f.clock.get());
    EXPECT_EQ(f.down->calls,
              (std::vector<std::string>{"begin", "info 90 1280x720", "frame " + std::to_string(t + 25000)}));
}

TEST(mflow_vresync, after_disable_the_last_information_rides_on_the_next_frame) {
    fixture f;
    const int64_t t = f.now_us();
    f.v->set_frame_info(f.v.get(), 180, 640, 360);
    f.push(t + 30000);
    vclock_manual_event(f.clock.get(), VCLOCK_EVENT_RESTART);
    EXPECT_TRUE(f.v->info_pending);
    vclock_manual_tick(f.clock.get());
    const int64_t t2 = f.now_us();
    f.push(t2 - 1000); // late: at once
    EXPECT_EQ(f.down->calls,
              (std::vector<std::string>{"begin", "info 180 640x360", "frame " + std::to_string(t2 - 1000)}));
}

TEST(mflow_vresync, automatic_mode_warms_up_on_10_frames_then_follows_the_lowest_lag) {
    fixture f;
    mflow_vresync_set_delay(f.v.get(), 64, 0.02f);
    mflow_vresync_set_auto_delay(f.v.get(), 64, 0.13f);
    f.v->end(f.v.get());
    f.v->begin(f.v.get()); // the tracker warms up after begin
    const int64_t now = f.now_us();
    for (int i = 1; i <= 9; i++) {
        f.push(now - (10000 + 100 * i));
        EXPECT_EQ(f.v->_delay_us, 20000) << "frame " << i;
    }
    f.push(now - 11000);
    EXPECT_EQ(f.v->_delay_us, 130000 + 11000);
    f.push(now - (11000 - 6400)); // a lag 6,400 lower: 1/64 of it at once
    EXPECT_EQ(f.v->_delay_us, 130000 + 11000 - 100);
    f.push(now - 11000); // higher again: the floor keeps pulling
    EXPECT_EQ(f.v->_delay_us, 130000 + 11000 - 100 - 98);
}

TEST(mflow_vresync, end_releases_the_queued_frames) {
    fixture f;
    mflow_vresync_set_delay(f.v.get(), 64, 1.0f);
    f.push(f.now_us());
    f.push(f.now_us() + 1);
    EXPECT_EQ(f.pb->ref_count.load(), 3);
    f.v->end(f.v.get());
    EXPECT_EQ(f.pb->ref_count.load(), 1);
    EXPECT_EQ(f.down->calls, (std::vector<std::string>{"begin", "end"}));
    EXPECT_TRUE(f.clock->list.clients.empty());
    f.v = nullptr; // no frame left: destruction is fine
}

// 30 frames a second whose time stamps jitter by up to ±8 ms, against 60 Hz
// and 50 Hz output clocks: every frame reaches the downstream once, in order.
class mflow_vresync_jitter : public testing::TestWithParam<int32_t> {};

TEST_P(mflow_vresync_jitter, every_frame_is_delivered_once_in_order) {
    fixture f(GetParam());
    mflow_vresync_set_delay(f.v.get(), 64, 0.05f);
    const int64_t t0 = f.now_us();
    uint32_t seed = 12345;
    std::vector<int64_t> pts;
    for (int i = 0; i < 600; i++) {
        seed = seed * 1103515245u + 12345u;
        pts.push_back(t0 + 10000 + int64_t(i) * 33333 + int64_t((seed >> 8) % 16001) - 8000);
    }
    size_t next = 0;
    while (f.down->pushed.size() < pts.size() && f.now_us() < t0 + 30000000) {
        const int64_t tick = f.now_us() + GetParam();
        // Frames reach the resynchroniser 5 ms after their time stamp.
        while (next < pts.size() && pts[next] + 5000 < tick)
            f.push(pts[next++]);
        vclock_manual_tick(f.clock.get());
    }
    EXPECT_EQ(f.down->pushed, pts);
}

INSTANTIATE_TEST_SUITE_P(mflow_vresync, mflow_vresync_jitter, testing::Values(16667, 20000),
                         [](const testing::TestParamInfo<int32_t>& i) {
                             return i.param == 16667 ? std::string("hz60") : std::string("hz50");
                         });
