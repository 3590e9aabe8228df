/*
 * Replays short scripts of clock ticks, frames, attaches, detaches and events against a frame
 * throttle and compares the calls its source receives with a fixed list. A throttle_script takes
 * one text line at a time, drives the throttle and appends the resulting calls to its out list, so
 * their order counts as much as their content. Most rules sit in one table run by a parameterised
 * test. The separate tests look between two script lines, at the clock's client list and at
 * assertions that end the process.
 */
#include "media/mflow/mflow_throttle.hpp"

#include "throttle_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table: the script lines to feed and the calls they must produce, in order. With
// fake set, the script drives the throttle that delivers at once, and correction is not looked at.
struct script_case {
    const char* name;
    bool fake;
    std::vector<std::string> in;
    std::vector<std::string> out;
    // Rows that leave this out expect 0, which also holds when the last delivery has had no later
    // tick to judge it, however late it was.
    int32_t correction = 0; // after the script (clocked throttle)
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// script_case; without it a failing row would be printed as raw bytes.
void PrintTo(const script_case& c, std::ostream* os) {
    *os << c.name;
}

class throttle_scripts : public testing::TestWithParam<script_case> {};

TEST_P(throttle_scripts, the_throttle_calls_the_source_as_expected) {
    const script_case& c = GetParam();
    throttle_script s(c.fake);
    std::string error;
    for (const std::string& line : c.in) {
        // A rejected line ends the row here; going on would compare the calls of a shortened
        // script and hide the cause.
        ASSERT_TRUE(s.line(line, &error)) << line << ": " << error;
    }
    EXPECT_EQ(s.out, c.out);
    if (!c.fake) {
        EXPECT_EQ(s.throttle->_correction, c.correction);
    }
}

// Lateness is the tick's time plus the correction, minus the due time: with tick 1,033,000 and
// correction 3,300, a frame due 1,038,000 gives 1,036,300 - 1,038,000 = -1,700. A delivery moves
// the correction when the next tick comes, so rows that end at the delivering tick keep the old
// value. The discard's 43,000 is the distance from the next tick, 1,033,000, to the third frame at
// 990,000; the second, at 950,000, would be 83,000 away.
const script_case cases[] = {
    // Period 33,333 gives g = 3,333: a judged frame late by 4,000 pulls the
    // reference back, one early by 3,400 pushes it on, ±3,332 leaves it.
    {"late_4000_sets_minus_g",
     false,
     {"attach", "tick 0 33333", "frame -4000", "tick 33333 33333"},
     {"enable ts=0 period=33333", "deliver due=-4000 lateness=4000"},
     -3333},
    {"early_3400_sets_plus_g",
     false,
     {"attach", "tick 0 33333", "frame 3400", "tick 33333 33333"},
     {"enable ts=0 period=33333", "deliver due=3400 lateness=-3400"},
     3333},
    {"late_3332_leaves_it",
     false,
     {"attach", "tick 0 33333", "frame -3332", "tick 33333 33333"},
     {"enable ts=0 period=33333", "deliver due=-3332 lateness=3332"},
     0},
    {"early_3332_leaves_it",
     false,
     {"attach", "tick 0 33333", "frame 3332", "tick 33333 33333"},
     {"enable ts=0 period=33333", "deliver due=3332 lateness=-3332"},
     0},
    // With the correction at -3,333 the tick's reference is 30,000: a frame
    // 3,332 early of the corrected tick leaves it, one 6,666 early flips it.
    {"within_3332_of_the_correction_leaves_it",
     false,
     {"attach", "tick 0 33333", "frame -4000", "tick 33333 33333", "frame 33332", "tick 66666 33333"},
     {"enable ts=0 period=33333", "deliver due=-4000 lateness=4000", "deliver due=33332 lateness=-3332"},
     -3333},
    {"g_away_from_the_correction_flips_it",
     false,
     {"attach", "tick 0 33333", "frame -4000", "tick 33333 33333", "frame 36666", "tick 66666 33333"},
     {"enable ts=0 period=33333", "deliver due=-4000 lateness=4000", "deliver due=36666 lateness=-6666"},
     3333},
    // Period 33,000: a frame due 10,000 after the tick goes at that tick, one
    // due 20,000 after waits for the next.
    {"due_10000_after_the_tick_is_delivered_at_it",
     false,
     {"attach", "frame 1010000", "tick 1000000 33000"},
     {"enable ts=1000000 period=33000", "deliver due=1010000 lateness=-10000"}},
    {"due_20000_after_the_tick_waits_for_the_next",
     false,
     {"attach", "frame 1020000", "tick 1000000 33000", "tick 1033000 33000"},
     {"enable ts=1000000 period=33000", "deliver due=1020000 lateness=13000"}},
    // Frames due 5,000 and 38,000 after a tick: the first goes, the second
    // waits; the early delivery then moves the reference on by g = 3,300.
    {"frames_due_5000_and_38000",
     false,
     {"attach", "frame 1005000", "frame 1038000", "tick 1000000 33000", "tick 1033000 33000"},
     {"enable ts=1000000 period=33000", "deliver due=1005000 lateness=-5000",
      "deliver due=1038000 lateness=-1700"},
     3300},
    {"two_overdue_frames_both_go_the_older_first",
     false,
     {"attach", "frame 900000", "frame 950000", "tick 1000000 33000"},
     {"enable ts=1000000 period=33000", "deliver due=900000 lateness=100000",
      "deliver due=950000 lateness=50000"}},
    {"with_a_third_frame_the_second_is_discarded_when_the_third_fits_the_next_tick_better",
     false,
     {"attach", "frame 900000", "frame 950000", "frame 990000", "tick 1000000 33000"},
     {"enable ts=1000000 period=33000", "deliver due=900000 lateness=100000",
      "discard due=950000 value=43000", "deliver due=990000 lateness=10000"}},
    {"with_a_third_frame_the_second_is_kept_when_it_fits_the_next_tick_better",
     false,
     {"attach", "frame 900000", "frame 1030000", "frame 1060000", "tick 1000000 33000", "tick 1033000 33000"},
     {"enable ts=1000000 period=33000", "deliver due=900000 lateness=100000",
      "deliver due=1030000 lateness=-300"},
     -3300},
    {"event_4_disables_once_and_the_next_tick_enables_before_any_delivery",
     false,
     {"attach", "tick 1000000 33000", "frame 1050000", "event 3", "event 4", "frame 1060000",
      "tick 1066000 33000"},
     {"enable ts=1000000 period=33000", "disable", "enable ts=1066000 period=33000",
      "deliver due=1060000 lateness=6000"}},
    {"a_detached_source_is_not_called_and_is_enabled_again_after_attach",
     false,
     {"attach", "tick 1000000 33000", "detach", "frame 1000000", "tick 1033000 33000", "attach",
      "tick 1066000 33000"},
     {"enable ts=1000000 period=33000", "enable ts=1066000 period=33000",
      "deliver due=1000000 lateness=66000"}},
    // Time stamps compared on their low 32 bits: across the wrap of the low
    // half, and a distance of exactly -2^31.
    {"across_the_wrap_of_the_low_32_bits",
     false,
     {"attach", "frame 4294990000", "tick 4294960000 33000", "tick 4294993000 33000"},
     {"enable ts=4294960000 period=33000", "deliver due=4294990000 lateness=3000"}},
    {"a_frame_2_pow_31_ahead_waits",
     false,
     {"attach", "frame 2147483648", "tick 0 33000"},
     {"enable ts=0 period=33000"}},
    // The fake throttle: enable at attach with the time, every frame at once.
    {"fake_delivers_at_once",
     true,
     {"tick 2000 33000", "frame 7", "attach", "frame 8", "frame 9", "event 4", "detach", "frame 10"},
     {"enable ts=2000 period=0", "deliver due=7 lateness=0", "deliver due=8 lateness=0",
      "deliver due=9 lateness=0"}},
};

INSTANTIATE_TEST_SUITE_P(mflow_throttle, throttle_scripts, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<script_case>& i) {
                             // Row names become part of the test names, where gtest takes letters,
                             // digits and underscores and refuses duplicates, so a new row needs a
                             // unique name of that form.
                             return std::string(i.param.name);
                         });

} // namespace

TEST(mflow_throttle, a_late_frame_between_ticks_goes_at_once_and_an_early_one_at_its_tick) {
    throttle_script s(false);
    std::string error;
    for (const char* line : {"attach", "tick 1000000 33000", "frame 1020000"})
        ASSERT_TRUE(s.line(line, &error));
    // The single entry is the enable call of the first tick. The frame is held because it is
    // 20,000 from that tick but 13,000 from the one expected at 1,033,000.
    EXPECT_EQ(s.out.size(), 1u); // 20,000 early: the next tick fits better
    ASSERT_TRUE(s.line("tick 1033000 33000", &error));
    EXPECT_EQ(s.out.back(), "deliver due=1020000 lateness=13000");
    // The delivery 13,000 late has not been judged by a further tick, so the reference is still
    // 1,033,000; had the correction already moved to -3,300, the lateness would read -300.
    ASSERT_TRUE(s.line("frame 1030000", &error)); // 3,000 late of the last tick
    EXPECT_EQ(s.out.back(), "deliver due=1030000 lateness=3000");
}

TEST(mflow_throttle, the_clock_registration_follows_attach_and_detach) {
    tdu_manual_clock time;
    auto clock = vclock_manual_create(&time, 33333);
    auto t = mflow_throttle_create();
    mflow_throttle_set_clock(t.get(), clock.get());
    mflow_throttle_source src;
    src.deliver_frame = [](mflow_throttle_source*, int32_t) {};
    src.discard_frame = [](mflow_throttle_source*, int32_t) {};
    mflow_throttle_attach_source(t.get(), &src);
    ASSERT_EQ(clock->list.clients.size(), 1u);
    EXPECT_EQ(clock->list.clients[0].key, t.get());
    EXPECT_EQ(clock->list.clients[0].prepare_frame, nullptr);
    EXPECT_EQ(clock->list.clients[0].commit_frame, nullptr);
    vclock_manual_tick(clock.get()); // no enable slot: allowed for the clocked throttle
    // The first tick clears _restart and detaching sets it again, which matches the table's row
    // where a source attached anew is enabled once more before it gets a frame.
    EXPECT_FALSE(t->_restart);
    mflow_throttle_detach_source(t.get(), &src);
    EXPECT_TRUE(clock->list.clients.empty());
    EXPECT_TRUE(t->_restart);
    // Destroyed while attached: it leaves the clock first.
    mflow_throttle_attach_source(t.get(), &src);
    // Releases the throttle while the clock and src are still alive, so the client list can be
    // read afterwards and a key left behind would show.
    t = nullptr;
    EXPECT_TRUE(clock->list.clients.empty());
}

TEST(mflow_throttle_death, contract_violations_are_assertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Frame 0 meets tick 0 with lateness 0 and is delivered inside the call that feeds it, so the
    // source calls back into the throttle while that call is still running. The last argument is a
    // pattern looked for in the child's error output.
    EXPECT_DEATH(
        {
            throttle_script s(false);
            s.src.deliver_frame = [](mflow_throttle_source* src, int32_t) {
                // a source feeding its throttle from inside a call
                mflow_throttle_source_did_update_data(
                    static_cast<throttle_script::source*>(src)->owner->throttle.get());
            };
            std::string e;
            s.line("attach", &e);
            s.line("tick 0 33000", &e);
            s.line("frame 0", &e);
        },
        "callback_in_progress");
    // The script has attached s.src already, so the second attach breaks the rule that a throttle
    // has one source at a time.
    EXPECT_DEATH(
        {
            throttle_script s(false);
            std::string e;
            s.line("attach", &e);
            mflow_throttle_attach_source(s.throttle.get(), &s.src);
        },
        "source");
    // Changing the clock is refused while a source is attached, even when the new clock is null.
    EXPECT_DEATH(
        {
            throttle_script s(false);
            std::string e;
            s.line("attach", &e);
            mflow_throttle_set_clock(s.throttle.get(), nullptr);
        },
        "source");
}
