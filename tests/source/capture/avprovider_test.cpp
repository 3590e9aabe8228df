/*
 * Tests the running side of AVProvider on a synthetic device: starting, stopping and switching the
 * session, detecting the picture size, choosing a frame rate, and handing frames to outputs at a
 * scheduled pace. Time comes from a manual clock, so a frame exists once a test advances it by a
 * period; settle() and run_until() then let the queued work happen. The state delegate and the
 * sinks log events as strings, and tests compare the whole log, so an extra or misplaced event
 * fails too. Several tests stall a queue to force one particular order between the capture queue
 * and the main thread.
 */
#include "source/capture/avprovider.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_math.hpp"
#include "foundation/tdu_media.hpp"
#include "support/capture_test_tools.hpp"
#include "support/queue_owner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

using namespace capture_test;

namespace {

using strings = std::vector<std::string>;

// Everything else stays zero, so a switch with this configuration asks for a picture size and
// leaves the rest open.
src_conf _conf_of_size(int32_t w, int32_t h) {
    src_conf c{};
    c.v_enabled = true;
    c.v_frame_size = {w, h};
    return c;
}

// ---- session -------------------------------------------------------------------

class AVProviderSession : public provider_fixture {};

// The steps run in sequence on one provider, each starting from the state the previous one left.
// Starting twice or stopping twice must not reach the device a second time, and a restart of a
// stopped session is just a start.
TEST_F(AVProviderSession, StartStopRestartRunTheDeviceOncePerTransition) {
    make();
    struct step {
        const char* what;
        void (AVProvider::*op)();
        bool running;
        strings device;
    } steps[] = {
        {"start", &AVProvider::startCapture, true, {"start"}},
        {"start again", &AVProvider::startCapture, true, {}},
        {"restart while running", &AVProvider::restartCapture, true, {"stop", "start"}},
        {"stop", &AVProvider::stopCapture, false, {"stop"}},
        {"stop again", &AVProvider::stopCapture, false, {}},
        {"restart while stopped", &AVProvider::restartCapture, true, {"start"}},
    };
    device->take_changes();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        (provider.get()->*s.op)();
        // Start and stop finish asynchronously, so the states agree once the queues have run.
        settle();
        EXPECT_EQ(provider->isRunning(), s.running);
        EXPECT_EQ(device->is_running(), s.running);
        strings changes = device->take_changes();
        // The journal can also hold configuration changes, so just the session transitions are
        // compared.
        strings session;
        for (const auto& c : changes)
            if (c == "start" || c == "stop") session.push_back(c);
        EXPECT_EQ(session, s.device);
    }
    EXPECT_FALSE(provider->doNotQuitNow());
}

TEST_F(AVProviderSession, FirstFrameGivesTheGeometryOnceAcrossPlainRestarts) {
    make();
    int32_t w = -1, h = -1;
    // The size is unknown until a first frame has been measured; the error tells this apart from a
    // real size.
    EXPECT_EQ(provider->pictureSize(&w, &h), TDU_ERR_ILLEGAL_STATE); // not known yet
    start_and_detect();
    EXPECT_EQ(provider->pictureSize(&w, &h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // With square pixels the frame ratio is simply width over height, 640 / 480 = 1.33.
    EXPECT_FLOAT_EQ(provider->frameAspectRatio(), 640.0f / 480.0f);
    EXPECT_FLOAT_EQ(provider->pixelAspectRatio(), 1.0f);
    EXPECT_TRUE(provider->infoAvailable());

    provider->stopCapture();
    settle();
    provider->startCapture();
    settle();
    add_witness(); // the geometry stays known across a plain restart
    frame(2);
    // The second run delivered frames too, but the delegate heard of the geometry once, from the
    // first run.
    EXPECT_EQ(states->events, (strings{"available 640x480"}));
}

// A switch always ends with the session running, even if it was stopped before. The old size is
// forgotten at once, and the delegate sees "unavailable" and then the new size.
TEST_F(AVProviderSession, SwitchEndsRunningWithTheNewPictureDetected) {
    struct row {
        const char* name;
        bool running_before;
    } rows[] = {{"while running", true}, {"while stopped", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make();
        start_and_detect();
        if (!r.running_before) {
            provider->stopCapture();
            settle();
        }
        states->events.clear();
        device->take_changes();
        src_conf c = _conf_of_size(1280, 720);
        // Returns true because the request changes the configuration. The same request further
        // down returns false and starts nothing.
        ASSERT_TRUE(provider->confSwitch(&c));
        settle();
        EXPECT_TRUE(provider->isRunning());
        EXPECT_TRUE(device->is_running());
        int32_t w = 0, h = 0;
        // Forgotten although the device already runs the new format: the size comes from a
        // measured frame, not from the request.
        EXPECT_EQ(provider->pictureSize(&w, &h), TDU_ERR_ILLEGAL_STATE); // detected again
        tdu_manual_clock_advance(clock.get(), kPeriod30);
        ASSERT_TRUE(run_until([&] { return states->count("available") == 1; }));
        EXPECT_EQ(states->events, (strings{"unavailable", "available 1280x720"}));
        strings changes = device->take_changes();
        // A running session is stopped before its format changes. A stopped one has nothing to
        // stop, so the format comes first in the journal; either way the start comes last.
        EXPECT_EQ(changes.front(), r.running_before ? "stop" : "format=2");
        EXPECT_EQ(changes.back(), "start");

        // The same request again needs nothing new.
        EXPECT_FALSE(provider->confSwitch(&c));
        provider->stopCapture();
        settle();
        provider.reset();
    }
}

TEST_F(AVProviderSession, NotificationOfAnOldGeometryIsDroppedBySwitch) {
    make();
    provider->startCapture();
    ASSERT_TRUE(run_until([&] { return device->is_running(); }));
    settle();
    // A frame of the old configuration waits on the capture queue while the
    // switch stops the session.
    auto release = device->stall_frame_queue();
    // Counting before the clock moves lets the wait below prove that the device has produced the
    // old frame, now held by the stalled queue.
    int64_t made = device->frame_count();
    tdu_manual_clock_advance(clock.get(), kPeriod30);
    ASSERT_TRUE(run_until([&] { return device->frame_count() > made; }));
    src_conf c = _conf_of_size(1920, 1080);
    ASSERT_TRUE(provider->confSwitch(&c));
    // The old frame may go on only after the session has stopped; otherwise it would be an
    // ordinary frame of a running session.
    ASSERT_TRUE(run_until([&] { return !device->is_running(); }));
    release();
    // Its detection posts a notification, which the start of the switch
    // cancels whichever of the two reaches the main thread first. Wait for
    // it without running the main queue.
    int32_t w = 0, h = 0;
    // The deadline uses real time in microseconds, since the manual clock stands still while this
    // loop waits for the capture queue.
    int64_t limit = tdu_mtime_us() + kLimitNs / 1000;
    while (provider->pictureSize(&w, &h) != 0 && tdu_mtime_us() < limit)
        tdu_sleep_ms(1);
    // Proves that the old 640-wide frame really was measured, so a notification for it was on its
    // way.
    ASSERT_EQ(w, 640);
    settle();
    ASSERT_TRUE(device->is_running());
    tdu_manual_clock_advance(clock.get(), kPeriod30);
    ASSERT_TRUE(run_until([&] { return states->count("available") >= 1; }));
    settle();
    // There is no "unavailable" either: the delegate never heard of the old size, so there is
    // nothing to take back.
    EXPECT_EQ(states->events, (strings{"available 1920x1080"}));
}

TEST_F(AVProviderSession, NotificationOfARunThatEndedIsDroppedByAPlainStart) {
    make();
    provider->startCapture();
    ASSERT_TRUE(run_until([&] { return device->is_running(); }));
    settle();
    // A first frame waits on the capture queue while the session stops.
    auto release = device->stall_frame_queue();
    int64_t made = device->frame_count();
    tdu_manual_clock_advance(clock.get(), kPeriod30);
    ASSERT_TRUE(run_until([&] { return device->frame_count() > made; }));
    provider->stopCapture();
    // Waits for the stop itself, so that the frame released next belongs to a run that has ended.
    ASSERT_TRUE(run_until([&] { return provider->stops.load() == 1; }));
    release();
    // Its detection posts a notification; before the main thread runs it,
    // a plain start forgets the geometry of the run that ended.
    int32_t w = 0, h = 0;
    int64_t limit = tdu_mtime_us() + kLimitNs / 1000;
    while (provider->pictureSize(&w, &h) != 0 && tdu_mtime_us() < limit)
        tdu_sleep_ms(1);
    ASSERT_EQ(w, 640);
    // Called before the main queue runs again, so the notification is still pending. A geometry
    // that was already announced survives a plain restart, as
    // FirstFrameGivesTheGeometryOnceAcrossPlainRestarts shows; this one was not, and is forgotten
    // within the call.
    provider->startCapture();
    EXPECT_EQ(provider->pictureSize(&w, &h), TDU_ERR_ILLEGAL_STATE);
    // The stale notification is dropped (it would read a geometry that is
    // not known); the new run's first frame tells the delegate once.
    settle();
    EXPECT_TRUE(states->events.empty());
    ASSERT_TRUE(device->is_running());
    tdu_manual_clock_advance(clock.get(), kPeriod30);
    ASSERT_TRUE(run_until([&] { return states->count("available") >= 1; }));
    settle();
    EXPECT_EQ(states->events, (strings{"available 640x480"}));
}

// A frame of the configuration before a switch still waits on the capture
// queue, or is being measured there, when the run of the new configuration
// has started: its size must not pass for the new run's, which would then
// never be measured.
TEST_F(AVProviderSession, FrameOfTheRunBeforeASwitchNeverGivesTheNewGeometry) {
    struct row {
        const char* name;
        bool known_before; // the old geometry was detected before the switch
        bool measuring;    // the old frame is in the middle of its detection, not yet on the queue
    } rows[] = {
        {"first frame waits on the queue", false, false},
        {"a later frame waits on the queue", true, false},
        {"first frame is being measured", false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make();
        // Holds a detection in the middle until release() sets the value. The hook below refers to
        // the gate through a shared future, which can be copied along with the hook, and to
        // holding by reference, so it must not run after this row's scope ends.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::atomic<bool> holding{false};
        if (r.measuring)
            provider->while_detecting = [&, opened] {
                // The exchange lets just the first detection wait; the detection of the new run
                // passes through.
                if (!holding.exchange(true)) opened.wait();
            };
        if (r.known_before)
            start_and_detect();
        else
            provider->startCapture();
        ASSERT_TRUE(run_until([&] { return device->is_running(); }));
        settle();
        states->events.clear();
        // Both kinds of row continue through the same call: it opens the gate for a frame being
        // measured, or is replaced by the function that frees the stalled queue.
        std::function<void()> release = [&] { gate.set_value(); };
        if (!r.measuring) release = device->stall_frame_queue();
        int64_t made = device->frame_count();
        tdu_manual_clock_advance(clock.get(), kPeriod30);
        // For a frame being measured its mere existence is not enough: detection must have reached
        // the hook before the switch begins.
        ASSERT_TRUE(run_until([&] { return device->frame_count() > made && (!r.measuring || holding); }));
        src_conf c = _conf_of_size(1920, 1080);
        ASSERT_TRUE(provider->confSwitch(&c));
        // The new run has started (and forgotten the old geometry) before the
        // old frame goes on.
        ASSERT_TRUE(run_until([&] { return provider->stops.load() == 1; }));
        // Checked after the stop count, because the device is also running before the switch stops
        // it; on its own this condition could be met too early.
        ASSERT_TRUE(run_until([&] { return device->is_running(); }));
        release();
        settle();
        // The old frame must not count as the first of the new run, so a fresh one is needed to
        // measure 1920x1080.
        tdu_manual_clock_advance(clock.get(), kPeriod30);
        ASSERT_TRUE(run_until([&] { return states->count("available") >= 1; }));
        settle();
        strings want{"available 1920x1080"};
        // The delegate is told that a size has gone only if it had been told of that size.
        if (r.known_before) want.insert(want.begin(), "unavailable");
        EXPECT_EQ(states->events, want);
        finish();
    }
}

// Losing the device is reported as a single "suspend". The provider stops by itself, and later
// start and stop calls have to cope with the missing device.
TEST_F(AVProviderSession, DeviceVanishingMidCaptureStopsTheSessionAndTellsTheDelegate) {
    make();
    start_and_detect();
    add_witness();
    frame(2);
    states->events.clear();
    device->vanish(tdu_err_from_sys(ENODEV));
    ASSERT_TRUE(run_until([&] { return states->count("suspend") == 1; }));
    settle();
    EXPECT_FALSE(provider->isRunning());
    EXPECT_EQ(states->events, (strings{"suspend"}));
    // No frame comes any more, and a new start fails without harm.
    size_t frames = witness->frames();
    // Three periods would have given three frames from a working device; the witness count must
    // not move.
    tdu_manual_clock_advance(clock.get(), kPeriod30 * 3);
    provider->startCapture();
    settle();
    EXPECT_FALSE(device->is_running());
    EXPECT_EQ(witness->frames(), frames);
    provider->stopCapture();
    settle();
}

TEST_F(AVProviderSession, FrameRateSelectionOverDeviceRanges) {
    // A duration of v/s seconds. Each range holds its shortest duration first, so {1/30, 1/5}
    // means 5 to 30 frames per second.
    auto d = [](int64_t v, int32_t s) { return media_time_make(v, s); };
    struct row {
        const char* name;
        std::vector<capture_frame_rate_range> ranges;
        // 0 asks for a variable rate of 25 to 30. A fixed rate sets both durations to the same
        // value. One that falls between ranges goes to the fastest rate below it: 45 fits neither
        // 50-60 nor 25-30 and becomes 30.
        float rate;
        std::string applied; // "" for nothing
    } rows[] = {
        {"variable 25-30 where allowed", {{d(1, 30), d(1, 5)}}, 0, "durations=1/30,1/25"},
        {"variable on a 15 fps device", {{d(1, 15), d(1, 15)}}, 0, "durations=1/15,1/15"},
        {"variable falls back to 30", {{d(1, 60), d(1, 60)}, {d(1, 30), d(1, 30)}}, 0, "durations=1/30,1/30"},
        {"within the first range", {{d(1, 30), d(1, 5)}}, 24, "durations=1/24,1/24"},
        {"second range holds it", {{d(1, 60), d(1, 60)}, {d(1, 30), d(1, 30)}}, 30, "durations=1/30,1/30"},
        {"above every range: fastest", {{d(1, 30), d(1, 5)}}, 60, "durations=1/30,1/30"},
        {"below every range: slowest", {{d(1, 30), d(1, 5)}}, 1, "durations=1/5,1/5"},
        {"between ranges", {{d(1, 60), d(1, 50)}, {d(1, 30), d(1, 25)}}, 45, "durations=1/30,1/30"},
        {"NTSC rate", {{d(1, 30), d(1, 5)}}, TDU_MEDIA_NTSC30, "durations=1001/30000,1001/30000"},
        {"no ranges", {}, 30, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        synthetic_capture_device_config cfg;
        cfg.formats = {{PIXEL_FORMAT_420V, 640, 480, {1, 1}, r.ranges}};
        // The wanted format is already active, so the journal holds the frame durations and
        // nothing about a format.
        cfg.default_format = 0;
        make(cfg, NSEC_PER_SEC, r.rate);
        strings changes = device->take_changes();
        strings expect;
        if (!r.applied.empty()) expect.push_back(r.applied);
        EXPECT_EQ(changes, expect);
        provider.reset();
    }
}

// ---- outputs and pacing ----------------------------------------------------------

class AVProviderOutputs : public provider_fixture {};

TEST_F(AVProviderOutputs, OutputSeesBeginInfoFramesAndEnd) {
    make();
    auto s = c3_ref<sink>::adopt(new sink());
    auto p = make_pusher(s.get());
    auto q = dispatch_queue_create("test out");
    // An output is told the picture size before its first frame, so it cannot be registered while
    // the size is unknown.
    EXPECT_EQ(provider->enableVideoOutput(p.get(), q.get()), TDU_ERR_ILLEGAL_STATE); // no geometry yet
    start_and_detect();
    ASSERT_EQ(provider->enableVideoOutput(p.get(), q.get()), 0);
    add_witness();
    drain = {q.get()};
    frame(2);
    bool done = false;
    // The completion writes to a local variable, so the test has to wait for it before leaving the
    // scope.
    provider->disableVideoOutput(p.get(), [&] { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
    // "begin" comes with the registration, the picture info just before the first frame, and "end"
    // after the last one.
    EXPECT_EQ(s->take_events(), (strings{"begin", "info 0 640x480", "frame", "frame", "end"}));
}

TEST_F(AVProviderOutputs, SecondEncoderIsRefusedAndRemovalByEncoderFreesTheSlot) {
    make();
    start_and_detect();
    auto s1 = c3_ref<sink>::adopt(new sink());
    auto s2 = c3_ref<sink>::adopt(new sink());
    auto e1 = make_encoder(s1.get());
    auto e2 = make_encoder(s2.get());
    auto q = dispatch_queue_create("test enc");
    ASSERT_EQ(provider->enableVideoOutput(e1.get(), e1.get(), q.get()), 0);
    // The limit is on encoders, not on outputs: the same object is accepted below when no encoder
    // is named.
    EXPECT_EQ(provider->enableVideoOutput(e2.get(), e2.get(), q.get()), TDU_ERR_ILLEGAL_STATE);
    // An output without encoder is still welcome.
    ASSERT_EQ(provider->enableVideoOutput(e2.get(), nullptr, q.get()), 0);
    bool done = false;
    provider->disableVideoOutput(e1.get(), [&] { done = true; }); // found by its encoder
    ASSERT_TRUE(run_until([&] { return done; }));
    // No frame was produced in between, so there is no info event, but "begin" still has its
    // matching "end".
    EXPECT_EQ(s1->take_events(), (strings{"begin", "end"}));
    auto s3 = c3_ref<sink>::adopt(new sink());
    auto e3 = make_encoder(s3.get());
    // Works because the slot became free when the first encoder was removed; e2 is registered
    // without an encoder and does not occupy it.
    EXPECT_EQ(provider->enableVideoOutput(e3.get(), e3.get(), q.get()), 0);
    settle();
    EXPECT_EQ(s3->take_events(), (strings{"begin"}));
    provider->disableVideoOutput(e2.get(), nullptr);
    provider->disableVideoOutput(e3.get(), nullptr);
    settle();
}

// The witness sees every frame and the encoder the paced ones. Finding each taken timestamp among
// the witness's gives its frame number, and the distance between neighbours is the pace: 10 fps
// from 30 takes every third frame.
TEST_F(AVProviderOutputs, PacingTakesFramesByTheScheduleRate) {
    struct row {
        const char* name;
        uint16_t rate; // hundredths of a frame per second
        int gap;       // frames between taken frames once settled
    } rows[] = {{"10 fps from 30", 1000, 3}, {"30 fps from 30", 3000, 1}, {"15 fps from 30", 1500, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make();
        start_and_detect();
        add_witness();
        auto [s, e, q] = add_encoder();
        stream_control sc[] = {{0, 0, 9, r.rate}};
        provider->setStreamControl(sc, 1);
        settle();
        frame(30);
        std::vector<int64_t> all = witness->frame_times(), taken = s->frame_times();
        std::vector<size_t> index;
        for (int64_t t : taken)
            index.push_back(static_cast<size_t>(std::find(all.begin(), all.end(), t) - all.begin()));
        ASSERT_GE(index.size(), 5u);
        // The first distances are skipped because the pace needs a few frames to settle.
        for (size_t i = 3; i < index.size(); i++)
            EXPECT_EQ(index[i] - index[i - 1], static_cast<size_t>(r.gap)) << "taken frame " << i;
        strings ev = s->take_events();
        // The entry's value is announced once, not with each frame. The rate event is in
        // thousandths of a frame per second, so 1000 hundredths (10 fps) appear as "rate 10000".
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "value 9"), 1);
        // The encoder learns the rate its frames now come at, once.
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "rate " + std::to_string(r.rate * 10)), 1);
        finish();
    }
}

TEST_F(AVProviderOutputs, DefaultScheduleStepsDownEveryTwoSeconds) {
    make();
    start_and_detect();
    add_witness();
    auto [s, e, q] = add_encoder();
    // The schedule counts from its installation, so this is the zero point for the due times
    // below.
    int64_t installed_ms = tdu_asym_div_i64(now_us(), 1000);
    provider->setStreamControl(svr_default_stream_control, 4);
    settle();
    struct seen {
        int value;
        int64_t at_ms;
    };
    std::vector<seen> values;
    // Seven seconds of frames: the fourth entry is due after six, and the last second shows that
    // nothing follows it.
    for (int i = 0; i < 7 * 30; i++) {
        frame();
        // Events are collected after each single frame, so the witness's last time is the time of
        // the frame that brought the value.
        for (const auto& ev : s->take_events())
            if (ev.rfind("value ", 0) == 0)
                values.push_back({std::stoi(ev.substr(6)), tdu_asym_div_i64(witness->last_time(), 1000)});
    }
    ASSERT_EQ(values.size(), 4u);
    int expect_value[] = {32, 24, 16, 8};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(values[i].value, expect_value[i]);
        int64_t due = installed_ms + 2000 * static_cast<int64_t>(i);
        EXPECT_GE(values[i].at_ms, due);
        EXPECT_LE(values[i].at_ms, due + 34); // the first frame at or after the due time (one period)
    }
    provider->disableVideoOutput(e.get(), nullptr);
}

TEST_F(AVProviderOutputs, FramesWhileTheOutputIsBusyAreDropped) {
    make();
    start_and_detect();
    add_witness();
    auto [s, e, q] = add_encoder();
    // At 30 fps the schedule would take each frame, so a missing one can only be due to the busy
    // output.
    stream_control sc[] = {{0, 0, 1, 3000}};
    provider->setStreamControl(sc, 1);
    settle();
    frame(2);
    // The queue is about to be stalled, and waiting for it to run empty would never end.
    drain.clear();
    {
        stalled_queue stall(q.get());
        frame(4); // the first waits behind the stall, the next three find it busy
        stall.open();
        // Waits until the held frame has been processed, so that the next one finds the output
        // free.
        dispatch_sync(q.get(), [] {});
    }
    drain = {q.get()};
    frame(2);
    std::vector<int64_t> all = witness->frame_times(), taken = s->frame_times();
    ASSERT_EQ(all.size(), 8u);
    // Two frames before the stall, one that waited behind it and two after it. Frames 3 to 5 are
    // dropped rather than queued, so a slow output does not pile up old pictures.
    EXPECT_EQ(taken, (std::vector<int64_t>{all[0], all[1], all[2], all[6], all[7]}));
    provider->disableVideoOutput(e.get(), nullptr);
}

TEST_F(AVProviderOutputs, FirstFrameAfterRegisteringAnEncoderIsTakenAtOnce) {
    make();
    start_and_detect();
    add_witness();
    stream_control sc[] = {{0, 0, 5, 100}}; // one frame per second
    // Installed before any encoder exists; its value and rate go to the first one registered.
    provider->setStreamControl(sc, 1);
    auto q = dispatch_queue_create("test enc");
    drain = {q.get()};
    // A first encoder moves the next due time a second ahead...
    auto s1 = c3_ref<sink>::adopt(new sink());
    auto e1 = make_encoder(s1.get());
    ASSERT_EQ(provider->enableVideoOutput(e1.get(), e1.get(), q.get()), 0);
    settle();
    frame(3);
    // Two of the three frames are taken before the pace of one per second holds back the third.
    EXPECT_EQ(s1->take_events(),
              (strings{"begin", "value 5", "rate 1000", "info 0 640x480", "frame", "frame"}));
    provider->disableVideoOutput(e1.get(), nullptr);
    // ...which does not hold back the next encoder.
    auto s2 = c3_ref<sink>::adopt(new sink());
    auto e2 = make_encoder(s2.get());
    ASSERT_EQ(provider->enableVideoOutput(e2.get(), e2.get(), q.get()), 0);
    settle();
    frame();
    // The first frame comes without waiting for the due time set by the first encoder. The
    // schedule entry was already announced, so its value is not repeated.
    EXPECT_EQ(s2->take_events(), (strings{"begin", "info 0 640x480", "frame"}));
    frame();
    // The pace applies again from the second frame on.
    EXPECT_EQ(s2->take_events(), strings{});
    provider->disableVideoOutput(e2.get(), nullptr);
}

TEST_F(AVProviderOutputs, ScheduleEdgeCases) {
    // One schedule at the limit of 63 entries and one just above it. Every entry is due at once
    // and has its own value, i + 1, which shows the order in which they are taken.
    std::vector<stream_control> s63(63), s64(64);
    for (size_t i = 0; i < 64; i++) {
        stream_control c{0, 0, static_cast<uint16_t>(i + 1), 3000};
        if (i < 63) s63[i] = c;
        s64[i] = c;
    }
    // The middle entry has no rate. If it were taken as a pace of zero, frames would stop after
    // "value 8".
    std::vector<stream_control> zero_rate = {{0, 0, 7, 3000}, {0, 0, 8, 0}, {0, 0, 9, 3000}};
    struct row {
        const char* name;
        const std::vector<stream_control>* entries;
        int frames;
        strings values;
        size_t taken; // of the frames
    } rows[] = {
        {"63 entries fall due one per frame", &s63, 3, {"value 1", "value 2", "value 3"}, 3},
        {"64 entries are no schedule", &s64, 3, {}, 3},
        // An entry without a rate still gives its value and keeps the period.
        {"rate 0 keeps the period", &zero_rate, 6, {"value 7", "value 8", "value 9"}, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make();
        start_and_detect();
        stream_control rate30[] = {{0, 0, 0, 3000}};
        // Sets a known pace of 30 fps first, so that the rows start from a state in which each
        // frame is taken.
        provider->setStreamControl(rate30, 1);
        add_witness();
        auto [s, e, q] = add_encoder();
        frame(2);
        // Throws away the events of the registration and the first schedule, so that the values
        // below come from the row's own entries.
        s->take_events();
        size_t before = s->frames();
        provider->setStreamControl(r.entries->data(), static_cast<int32_t>(r.entries->size()));
        settle();
        frame(r.frames);
        strings values;
        for (const auto& ev : s->take_events())
            if (ev.rfind("value", 0) == 0) values.push_back(ev);
        EXPECT_EQ(values, r.values);
        EXPECT_EQ(s->frames() - before, r.taken);
        finish();
    }
}

TEST_F(AVProviderOutputs, TimesThatWrapIn32BitsKeepPacingAndSchedule) {
    // The process time at which both the microsecond counter (modulo 2^32)
    // and the millisecond counter (as a signed 32-bit value) are 50 ms
    // before wrapping.
    int64_t wrap_us = 1000 * ((int64_t{1} << 31) - 50);
    // The process time at clock value 0 is subtracted, so that the clock starts exactly at the
    // wanted process time.
    make({}, (wrap_us - tdu_apl_mach_abs_time_to_us(0)) * NSEC_PER_USEC);
    start_and_detect();
    add_witness();
    auto [s, e, q] = add_encoder();
    int64_t installed_ms = tdu_asym_div_i64(now_us(), 1000);
    // The second entry is due 100 ms after an installation that is at most 50 ms before the wrap,
    // so it falls due after the counters have wrapped.
    stream_control sc[] = {{0, 0, 1, 3000}, {100, 0, 2, 3000}};
    provider->setStreamControl(sc, 2);
    settle();
    int64_t second_at = 0;
    for (int i = 0; i < 8; i++) {
        frame();
        for (const auto& ev : s->take_events())
            if (ev == "value 2") second_at = tdu_asym_div_i64(witness->last_time(), 1000);
    }
    EXPECT_EQ(s->frames(), 8u); // every frame taken across the wrap
    EXPECT_GE(second_at, installed_ms + 100);
    EXPECT_LE(second_at, installed_ms + 100 + 34);
    provider->disableVideoOutput(e.get(), nullptr);
}

TEST_F(AVProviderOutputs, DuplicationCopiesFramesUntilTurnedOff) {
    make();
    start_and_detect();
    // The sink holds on to its images, so they can still be examined after delivery.
    witness->keep = true;
    add_witness();
    struct step {
        const char* name;
        bool duplicate;
    } steps[] = {{"off", false}, {"on", true}, {"off again", false}};
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        provider->setDuplicateAllFrames(st.duplicate);
        EXPECT_EQ(provider->duplicateAllFrames(), st.duplicate);
        frame(2);
        const pixel_buffer* got = witness->last_image();
        // Without duplication the output gets the device's own buffer; with it, a different one.
        // Comparing the addresses tells the two apart.
        EXPECT_EQ(got != device->last_image(), st.duplicate);
        std::lock_guard<std::mutex> g(witness->m);
        pixel_buffer* pb = witness->kept.back().get();
        // Holds in every step: a copy must have the same size and format as the original.
        EXPECT_EQ(pb->width, 640);
        EXPECT_EQ(pb->format, PIXEL_FORMAT_420V);
    }
}

class AVProviderDeathTest : public provider_fixture {};

TEST_F(AVProviderDeathTest, MainThreadEntryPointsRefuseOtherQueues) {
    make();
    cc_cmd cmd;
    cc_cmd_reset(&cmd);
    src_conf conf{};
    // Each entry pairs the name of a method with a call to it, and each call is expected to be
    // refused away from the main queue. A new method bound to the main thread belongs in this
    // list. GoogleTest runs suites whose names end in DeathTest before the others.
    queue_owner_test::expect_main_queue_owned({
        {"AVProvider::startCapture", [&] { provider->startCapture(); }},
        {"AVProvider::stopCapture", [&] { provider->stopCapture(); }},
        {"AVProvider::confSwitch", [&] { provider->confSwitch(&conf); }},
        {"AVProvider::ccCmd", [&] { provider->ccCmd(&cmd); }},
        {"AVProvider::setDuplicateAllFrames", [&] { provider->setDuplicateAllFrames(true); }},
        {"AVProvider::setStateDelegate", [&] { provider->setStateDelegate({}); }},
        {"AVProvider::enableVideoOutput",
         [&] { provider->enableVideoOutput(witness_pusher.get(), nullptr, witness_queue.get()); }},
    });
}

} // namespace
