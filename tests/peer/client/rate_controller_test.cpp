// The live-stream rate controller: its frame-rate table, the loss threshold,
// the schedules of the probing search, registration and the 1 s timer on a
// manual clock.
#include "peer/client/rate_controller.hpp"
#include "peer/client/cli.hpp"
#include "support/client_test_util.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using entry = std::array<int, 3>; // delay, value, frame rate

std::vector<entry> entries_of(const stream_control* e, int32_t n) {
    std::vector<entry> v;
    for (int32_t i = 0; i < n; i++) {
        EXPECT_EQ(e[i].reserved, 0);
        v.push_back({e[i].delay, e[i].value, e[i].rate});
    }
    return v;
}

// Drives the tick by hand: each call brings one new time-word sample.
struct stepper {
    rate_controller rc;
    rate_controller_counters k{0, 0, 0, 0};

    stepper() { rc.restart = true; }
    std::vector<entry> tick(int32_t missing, int32_t expected, int32_t behind = 0) {
        // The running totals wrap, as the receiver's do.
        k.missing = static_cast<int32_t>(static_cast<uint32_t>(k.missing) + static_cast<uint32_t>(missing));
        k.expected =
            static_cast<int32_t>(static_cast<uint32_t>(k.expected) + static_cast<uint32_t>(expected));
        k.samples++;
        k.behind = behind;
        stream_control out[RATE_CONTROLLER_MAX_ENTRIES];
        int32_t n = rate_controller_step(&rc, &k, out);
        EXPECT_GT(n, 0);
        return entries_of(out, n);
    }
};

const std::vector<entry> kRestart = {{0, 28, 1531}, {1500, 20, 781}, {1500, 12, 281}};
const std::vector<entry> kLossAfterRestart = {{0, 24, 1531}, {1500, 16, 781}, {1500, 8, 281}};

TEST(rate_controller, FrameRateTable) {
    const std::array<std::array<int, 2>, 10> rows = {{{0, 100},
                                                      {6, 100},
                                                      {8, 125},
                                                      {16, 500},
                                                      {28, 1531},
                                                      {32, 2000},
                                                      {34, 2258},
                                                      {39, 2971},
                                                      {40, 3000},
                                                      {63, 3000}}};
    for (const auto& r : rows)
        EXPECT_EQ(rate_controller_frame_rate(r[0]), r[1]) << "step " << r[0];
    // Outside the table: its ends.
    EXPECT_EQ(rate_controller_frame_rate(-5), 100);
    EXPECT_EQ(rate_controller_frame_rate(64), 3000);
}

TEST(rate_controller, RestartScheduleThenLossEndsSearchAtOnce) {
    stepper s;
    EXPECT_EQ(s.tick(0, 1000), kRestart);
    EXPECT_FALSE(s.rc.restart);
    EXPECT_EQ(s.tick(50, 1000), kLossAfterRestart);
    EXPECT_EQ(s.rc.b1, 24);
    EXPECT_EQ(s.rc.searching, 0);
    EXPECT_EQ(s.rc.action, 0);
    EXPECT_EQ(s.rc.stable, 1);
    EXPECT_EQ(s.rc.c1, 30);
    EXPECT_EQ(s.rc.c2, 30);
}

// The loss threshold is expected / 512, but never below 10.
TEST(rate_controller, LossThreshold) {
    struct row {
        int32_t expected, missing;
        bool loss;
    };
    const row rows[] = {{6000, 11, false}, {6000, 12, true}, {3000, 10, false},
                        {3000, 11, true},  {0, 10, false},   {0, 11, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.expected << " expected, " << r.missing << " missing");
        stepper s;
        s.tick(0, 0);
        EXPECT_EQ(s.tick(r.missing, r.expected), r.loss ? kLossAfterRestart : kRestart);
    }
}

TEST(rate_controller, CongestionLowersTheFrameRate) {
    stepper s;
    s.tick(0, 1000);
    s.tick(0, 1000, 1);
    EXPECT_EQ(s.rc.b1, 28);
    EXPECT_EQ(s.rc.b2, 24);
    // Both: both lower bounds fall.
    stepper t;
    t.tick(0, 1000);
    t.tick(100, 1000, 2);
    EXPECT_EQ(t.rc.b1, 24);
    EXPECT_EQ(t.rc.b2, 24);
}

// Without loss, every fifth tick probes both levels upward: the probe first,
// the committed level a second later.
TEST(rate_controller, QuietTicksProbeUpward) {
    stepper s;
    s.tick(0, 1000);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s.tick(0, 1000), kRestart) << "tick " << i;
    EXPECT_EQ(s.tick(0, 1000),
              (std::vector<entry>{{0, 34, 2258}, {1000, 28, 1531}, {1500, 20, 781}, {1500, 12, 281}}));
    EXPECT_EQ(s.rc.action, 3);
    // The probe held: both levels step up and the bounds follow.
    EXPECT_EQ(s.tick(0, 1000), (std::vector<entry>{{0, 30, 1758}, {1500, 22, 945}, {1500, 14, 383}}));
    EXPECT_EQ(s.rc.a1, 33);
    EXPECT_EQ(s.rc.a2, 33);
    EXPECT_EQ(s.rc.c1, 35);
}

// A search that does not end at once alternates: a probing tick, then a quiet one.
TEST(rate_controller, SearchNarrowsAfterRepeatedLoss) {
    stepper s;
    s.tick(0, 1000);
    for (int i = 0; i < 4; i++)
        s.tick(0, 1000);
    ASSERT_EQ(s.rc.action, 3);
    // Loss on the probe: the levels fall back, the bounds drop and the search starts.
    s.tick(100, 1000);
    EXPECT_EQ(s.rc.a1, 32);
    EXPECT_EQ(s.rc.b1, 28);
    EXPECT_EQ(s.rc.c1, 30);
    // Bounds and levels never leave their ranges, whatever the loss.
    for (int i = 0; i < 40; i++) {
        auto e = s.tick(1000, 1000, 1);
        ASSERT_FALSE(e.empty());
        EXPECT_LE(e.size(), 5u);
        EXPECT_GE(s.rc.b1, 0);
        EXPECT_LE(s.rc.b1, 48);
        EXPECT_GE(s.rc.b2, 6);
        EXPECT_LE(s.rc.b2, 40);
        for (const entry& x : e) {
            EXPECT_GE(x[2], 100);
            EXPECT_LE(x[2], 3000);
        }
    }
}

// No new time-word sample: no stream is arriving, nothing changes.
TEST(rate_controller, NoSamplesNoTick) {
    stepper s;
    s.tick(0, 1000);
    rate_controller before = s.rc;
    stream_control out[RATE_CONTROLLER_MAX_ENTRIES];
    s.k.missing += 500;
    EXPECT_EQ(rate_controller_step(&s.rc, &s.k, out), 0);
    EXPECT_EQ(s.rc.missing_seen, before.missing_seen);
    EXPECT_EQ(s.rc.b1, before.b1);
    EXPECT_EQ(s.rc.stable, before.stable);
}

// Running totals that wrap still give the right difference.
TEST(rate_controller, CountersWrap) {
    stepper s;
    s.k.missing = INT32_MAX - 5;
    s.k.expected = INT32_MAX - 5;
    s.tick(0, 0);
    EXPECT_EQ(s.tick(50, 1000), kLossAfterRestart);
}

struct sent {
    _client* cli;
    std::vector<entry> entries;
};

struct rate_controller_timer : testing::Test {
    tdu_manual_clock clock;
    rate_controller rc;
    std::vector<sent> log;

    void SetUp() override {
        dispatch_main_init();
        rc.clock = &clock;
        rc.send = [this](_client* c, const stream_control* e, int32_t n) {
            log.push_back({c, entries_of(e, n)});
        };
    }
    void TearDown() override {
        while (rc.count > 0)
            rate_controller_remove(&rc, rc.clients[0]);
    }
    // Runs the main queue up to a marker posted now: whatever the clock
    // handed to it before has run.
    static void settle() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        dispatch_async(dispatch_get_main_queue(), [done] { done->store(true); });
        ASSERT_TRUE(dispatch_main_run_until([done] { return done->load(); }, 30 * NSEC_PER_SEC));
    }
};

TEST_F(rate_controller_timer, AddRemoveKeepOrderAndRefuseTheSeventeenth) {
    std::vector<c3_ref<_client>> clients;
    for (int i = 0; i < 17; i++)
        clients.push_back(cli_create());
    for (int i = 0; i < 16; i++)
        rate_controller_add(&rc, clients[i].get());
    rate_controller_add(&rc, clients[3].get()); // already registered
    EXPECT_EQ(rc.count, 16);
    tdu_log_capture_start();
    rate_controller_add(&rc, clients[16].get());
    std::string out = tdu_log_capture_take();
    EXPECT_NE(out.find("rate_controller: WARNING: too many clients"), std::string::npos) << out;
    EXPECT_EQ(rc.count, 16);

    rate_controller_remove(&rc, clients[0].get());
    rate_controller_remove(&rc, clients[16].get()); // never registered
    EXPECT_EQ(rc.count, 15);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(rc.clients[i], clients[i + 1].get());
    EXPECT_TRUE(rc.timer);
    for (int i = 1; i < 16; i++)
        rate_controller_remove(&rc, clients[i].get());
    EXPECT_EQ(rc.count, 0);
    EXPECT_FALSE(rc.timer);
}

// The first registration ticks at once (a restart) and then once a second;
// after the last removal no tick comes, whatever the clock does.
TEST_F(rate_controller_timer, TimerTicksEverySecondAndStopsAtTheLastRemoval) {
    c3_ref<_client> a = cli_create();
    c3_ref<_client> b = cli_create();
    cli_time_sample_count.fetch_add(1);
    rate_controller_add(&rc, a.get());
    rate_controller_add(&rc, b.get());
    EXPECT_TRUE(rc.restart);
    dispatch_main_run_until([&] { return log.size() >= 2; }, 30 * NSEC_PER_SEC);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cli, a.get());
    EXPECT_EQ(log[1].cli, b.get());
    EXPECT_EQ(log[0].entries, kRestart);

    // A second without new samples: the tick changes nothing and sends nothing.
    tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
    settle();
    EXPECT_EQ(log.size(), 2u);

    cli_time_sample_count.fetch_add(1);
    tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
    dispatch_main_run_until([&] { return log.size() >= 4; }, 30 * NSEC_PER_SEC);
    ASSERT_EQ(log.size(), 4u);

    rate_controller_remove(&rc, a.get());
    rate_controller_remove(&rc, b.get());
    cli_time_sample_count.fetch_add(1);
    tdu_manual_clock_advance(&clock, 5 * NSEC_PER_SEC);
    settle();
    EXPECT_EQ(log.size(), 4u);

    // A new first registration restarts the levels.
    rate_controller_add(&rc, a.get());
    dispatch_main_run_until([&] { return log.size() >= 5; }, 30 * NSEC_PER_SEC);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4].entries, kRestart);
}

// Without a send hook the schedule goes out as the client's stream-control
// command, each field little-endian, and reaches the server's delegate.
TEST(rate_controller, ServerReceivesTheSchedule) {
    client_test::welcomed_client w;
    ASSERT_FALSE(::testing::Test::HasFailure());
    _client* cli = w.cli.get();

    tdu_manual_clock clock;
    rate_controller rc;
    rc.clock = &clock;
    cli_time_sample_count.fetch_add(1);
    rate_controller_add(&rc, cli);
    EXPECT_TRUE(w.srv.log.wait("stream_control 3 0/0/28/1531 1500/0/20/781 1500/0/12/281"));
    rate_controller_remove(&rc, cli);
    EXPECT_TRUE(client_test::close_client(cli));
}

TEST(rate_controller, OnePerProcess) {
    EXPECT_EQ(rate_controller_get(), rate_controller_get());
}

} // namespace
