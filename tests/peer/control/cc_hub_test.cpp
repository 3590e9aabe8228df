/*
 * Checks the hub that stands between controllers and a camera device: it keeps the last known
 * state in stat and builds to_cam for the device and to_ui for the controllers. A command is
 * merged into stat or, if its sequence number is old, answered from it; device reports and tally
 * changes go through the same state. Each test builds a hub from a device state, makes calls, and
 * compares the flags and the text of the outgoing commands. Fields that are unset do not appear in
 * that text, so one string shows both what was sent and what was not.
 */
#include "peer/control/cc_hub.hpp"

#include "ctl_test_util.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

cc_cmd make_cmd(const std::function<void(cc_cmd&)>& setup) {
    cc_cmd c;
    // The reset must come before setup: it marks the fields setup does not touch as unset, while a
    // plain cc_cmd would hold indeterminate values.
    cc_cmd_reset(&c);
    setup(c);
    return c;
}

std::string text(const cc_cmd& c) {
    return encode_text([&](char* b, int32_t s) { return cc_n2_cmd_encode(&c, b, s); });
}

// A hub whose state came from the device: every float unknown, the given modes.
cc_hub hub_with(const std::function<void(cc_cmd&)>& state, bool explicit_cam_cmd = false, bool live = false) {
    cc_hub h;
    cc_hub_init(&h);
    cc_cmd s = make_cmd(state);
    // The true keeps the modes exactly as given. With false, an exposure or white balance mode
    // equal to the focus mode would be rewritten to 5 or 6, and the rows would not start from the
    // state they name.
    cc_hub_update_from_cam(&h, &s, true);
    cc_hub_set_explicit_cam_cmd(&h, explicit_cam_cmd);
    h.live = live;
    return h;
}

TEST(cc_hub, InitZeroesEverything) {
    cc_hub h;
    // Fills the hub with a non-zero pattern first, so a field that init skips cannot pass as zero
    // by luck.
    memset(&h, 0x77, sizeof h);
    cc_hub_init(&h);
    EXPECT_FALSE(h.live);
    EXPECT_FALSE(h.explicit_cam_cmd);
    EXPECT_EQ(h.cam_seq, 0);
    EXPECT_EQ(h.ui_seq, 0);
    // Init leaves floats at 0, not at NaN, the mark of an unknown value; a hub has unknown floats
    // only after a device state has been loaded.
    EXPECT_EQ(h.stat.expo_bias, 0.0f);
    EXPECT_EQ(h.to_cam.focus_mode, 0);
}

TEST(cc_hub, ControllerCommands) {
    struct row {
        const char* name;
        uint8_t ui_seq;
        cc_cmd cmd;
        int32_t flags;
        const char* to_ui; // second-generation text of to_ui after the call
        uint8_t ui_seq_after;
        bool prints_out_of_order;
    };
    // In the flags, 1 stands for the device, 2 for an answer to the sender and 4 for the other
    // controllers. An answer holds just the fields that were asked for: the third row asks for
    // focus mode and temperature, so the stored bias of -0.5 is not in it. An answer takes a new
    // number, 9 to 10, but when no asked value is known nothing is sent and ui_seq stays.
    const row rows[] = {
        {"in sequence: applied, to the device and the others", 4,
         make_cmd([](cc_cmd& c) { c.expo_bias = 1, c.seq = 4; }), 5, "ebias=1;seq=4", 4, false},
        {"old sequence: answered with the current value", 3,
         make_cmd([](cc_cmd& c) { c.expo_bias = 1, c.seq = 2; }), 2, "ebias=-0.5;seq=4", 4, true},
        {"old sequence, mode and float: current values of both", 9,
         make_cmd([](cc_cmd& c) { c.focus_mode = 2, c.wbal_temp = 5000, c.seq = 1; }), 2,
         "wbtemp=4000;fm1=a;fm2=n;seq=10", 10, true},
        {"old sequence for values the source does not know", 3,
         make_cmd([](cc_cmd& c) { c.focus_level = 0.5f, c.seq = 200; }), 0, "seq=0", 3, true},
        {"in sequence, only the sequence number", 6, make_cmd([](cc_cmd& c) { c.seq = 6; }), 0, "seq=6", 6,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cc_hub h = hub_with([](cc_cmd& s) { s.expo_bias = -0.5f, s.wbal_temp = 4000, s.focus_mode = 1 | 8; });
        h.ui_seq = r.ui_seq;
        cc_hub before = h;
        tdu_log_capture_start();
        int32_t flags = cc_hub_cmd(&h, &r.cmd, true);
        std::string out = tdu_log_capture_take();
        EXPECT_EQ(flags, r.flags);
        EXPECT_EQ(text(h.to_ui), r.to_ui);
        EXPECT_EQ(h.ui_seq, r.ui_seq_after);
        if (r.prints_out_of_order) {
            // The line is logged for each old number, even when there is no value to answer with.
            EXPECT_EQ(out, "cc_hub: out-of-order cmd: seq=" + std::to_string(r.cmd.seq) + "\n");
            EXPECT_EQ(text(h.stat), text(before.stat)) << "nothing applied";
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(cc_hub, MergeRules) {
    // Each part of a mode replaces only its own bits; floats replace when known.
    cc_hub h = hub_with([](cc_cmd& s) {
        s.focus_mode = 2 | 16, s.expo_mode = 1 | 8, s.wbal_mode = 3, s.stab_mode = 1 | 8, s.torch_mode = 2;
        s.focus_level = 0.3f, s.poi = {0.1f, 0.2f};
    });
    cc_cmd c = make_cmd([](cc_cmd& c) {
        // The seq of 0 matches the ui_seq of a fresh hub; any other number would make this an old
        // command, and nothing would be merged.
        c.focus_mode = 24, c.expo_mode = 4, c.stab_mode = 4, c.poi.x = 0.9f, c.focus_level = NAN, c.seq = 0;
    });
    EXPECT_EQ(cc_hub_cmd(&h, &c, true), 5);
    // 24 has none of the low three bits set, so mode 2 stays and the range goes from 16 to 24. The
    // exposure command 4 is the reverse case: the mode goes from 1 to 4 and bit 8 stays.
    EXPECT_EQ(h.stat.focus_mode, 2 | 24);
    EXPECT_EQ(h.stat.expo_mode, 4 | 8);
    EXPECT_EQ(h.stat.wbal_mode, 3);
    // In stab_mode the value 4 lies in the second part, not in the mode as it does for exposure:
    // it replaces the 8 and leaves mode 1 alone.
    EXPECT_EQ(h.stat.stab_mode, 1 | 4);
    EXPECT_EQ(h.stat.torch_mode, 2);
    EXPECT_EQ(h.stat.poi.x, 0.9f);
    // The coordinates merge one by one: the command left y unknown, so the old 0.2 stays beside
    // the new x.
    EXPECT_EQ(h.stat.poi.y, 0.2f);
    EXPECT_EQ(h.stat.focus_level, 0.3f);
    // The device gets the command itself with its own sequence number.
    EXPECT_EQ(text(h.to_cam), "fm2=lwl;em1=m;stabm2=ok;seq=0");
    // Compared directly, since the text above shows no point.
    EXPECT_EQ(h.to_cam.poi.x, 0.9f);
}

TEST(cc_hub, LocalCommandsTakeANewSequenceNumber) {
    cc_hub h = hub_with([](cc_cmd&) {});
    h.ui_seq = 255;
    h.cam_seq = 17;
    // The now flag alone makes a command worth sending. Its seq of 99 is not checked, because the
    // command is local.
    cc_cmd now = make_cmd([](cc_cmd& c) { c.now = true, c.seq = 99; });
    EXPECT_EQ(cc_hub_cmd(&h, &now, false), 5);
    EXPECT_EQ(h.ui_seq, 0); // wraps at 256
    EXPECT_EQ(h.to_ui.seq, 0);
    // The device number is copied from cam_seq as it is; sending a command does not raise it.
    EXPECT_EQ(h.to_cam.seq, 17);
    EXPECT_TRUE(h.to_cam.now);

    cc_cmd nothing = make_cmd([](cc_cmd& c) { c.seq = 3; });
    // A sequence number alone is no content, so no new ui_seq is used up.
    EXPECT_EQ(cc_hub_cmd(&h, &nothing, false), 0);
    EXPECT_EQ(h.ui_seq, 0);
}

TEST(cc_hub, ExplicitCameraCommandsFollowTheTally) {
    struct row {
        const char* name;
        uint8_t focus; // stat's focus mode
        uint8_t expo;  // stat's exposure mode
        uint8_t wbal;  // stat's white balance mode
        bool live;
        cc_cmd cmd;
        const char* to_cam;
    };
    const cc_cmd focus_auto = make_cmd([](cc_cmd& c) { c.focus_mode = 1; });
    // The command is merged first, then the device mode is worked out from stat. While live, a far
    // range (24) turns automatic or single focus into locked and a near range (16) into single;
    // off air, or without a range, the mode goes out as it is. Exposure 5 and white balance 6 mean
    // following the focus: they get the same value as the focus, or nothing when it is manual.
    // Tally torch is sent as off until the hub is live.
    const row rows[] = {
        {"far range, live: locked", 1 | 24, 0, 0, true, focus_auto, "fm1=l;seq=5"},
        {"far range, off air: automatic", 1 | 24, 0, 0, false, focus_auto, "fm1=a;seq=5"},
        {"far range, single, live: locked", 24, 0, 0, true, make_cmd([](cc_cmd& c) { c.focus_mode = 2; }),
         "fm1=l;seq=5"},
        {"near range, live: single", 1 | 16, 0, 0, true, focus_auto, "fm1=s;seq=5"},
        {"near range, single, live: single", 16, 0, 0, true, make_cmd([](cc_cmd& c) { c.focus_mode = 2; }),
         "fm1=s;seq=5"},
        {"no range", 8, 0, 0, true, focus_auto, "fm1=a;seq=5"},
        {"range alone keeps the mode", 1, 0, 0, true, make_cmd([](cc_cmd& c) { c.focus_mode = 24; }),
         "fm1=l;seq=5"},
        {"followers take the device's focus value", 1 | 24, 5 | 16, 6, true, focus_auto,
         "fm1=l;em1=l;wbm1=l;seq=5"},
        {"manual focus gives followers nothing", 4, 5, 6, true, make_cmd([](cc_cmd& c) { c.focus_mode = 4; }),
         "fm1=m;seq=5"},
        {"exposure asked to follow", 2 | 8, 0, 0, false, make_cmd([](cc_cmd& c) { c.expo_mode = 5 | 16; }),
         "em1=s;em2=bon;seq=5"},
        {"white balance asked to follow manual focus", 4, 0, 0, false,
         make_cmd([](cc_cmd& c) { c.wbal_mode = 6; }), "seq=5"},
        {"tally torch off air", 0, 0, 0, false, make_cmd([](cc_cmd& c) { c.torch_mode = 4; }),
         "torchm1=off;seq=5"},
        {"tally torch live", 0, 0, 0, true, make_cmd([](cc_cmd& c) { c.torch_mode = 4; }),
         "torchm1=tally;seq=5"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cc_hub h =
            hub_with([&](cc_cmd& s) { s.focus_mode = r.focus, s.expo_mode = r.expo, s.wbal_mode = r.wbal; },
                     true, r.live);
        h.cam_seq = 5;
        int32_t flags = cc_hub_cmd(&h, &r.cmd, false);
        EXPECT_EQ(text(h.to_cam), r.to_cam);
        // When nothing is left for the device, bit 1 is missing, but the other controllers still
        // hear of the change.
        EXPECT_EQ(flags, std::string(r.to_cam) == "seq=5" ? 4 : 5);
        // The command's text ends in a one-digit seq, and the first local command raises ui_seq
        // from 0 to 1, so replacing the last character gives the expected text.
        EXPECT_EQ(text(h.to_ui), text(r.cmd).replace(text(r.cmd).size() - 1, 1, "1"))
            << "to_ui is the command";
    }
}

TEST(cc_hub, WithoutExplicitCommandsTheDeviceGetsTheCommand) {
    cc_hub h = hub_with([](cc_cmd& s) { s.focus_mode = 1 | 24; }, false, true);
    cc_cmd c = make_cmd([](cc_cmd& c) { c.focus_mode = 1, c.torch_mode = 4; });
    EXPECT_EQ(cc_hub_cmd(&h, &c, false), 5);
    EXPECT_EQ(text(h.to_cam), "fm1=a;torchm1=tally;seq=0");
    // The tally matters only with explicit commands: without them the call changes nothing, and
    // live keeps its old value.
    EXPECT_EQ(cc_hub_set_tally(&h, false), 0);
    EXPECT_TRUE(h.live);
}

TEST(cc_hub, SetTally) {
    struct row {
        const char* name;
        uint8_t focus, expo, wbal, torch;
        bool live;
        int32_t flags;
        const char* to_cam; // nullptr: untouched
    };
    // The hub starts off air, so a row with live false is no change and to_cam is not touched. A
    // real change rebuilds to_cam even if nothing needs sending; it then holds seq=0 instead of
    // the 9 from cam_seq. Focus counts only if it has both a mode and a range of 16 or 24, and a
    // plain torch (2) is not sent again.
    const row rows[] = {
        {"tally torch going live", 0, 0, 0, 4, true, 1, "torchm1=tally;seq=9"},
        {"tally torch staying off air", 0, 0, 0, 4, false, 0, nullptr}, // the same value: nothing
        {"far range going live", 1 | 24, 5, 6, 0, true, 1, "fm1=l;em1=l;wbm1=l;seq=9"},
        {"near range going live", 1 | 16, 5 | 8, 0, 2, true, 1, "fm1=s;em1=s;seq=9"},
        {"manual focus in a range", 4 | 16, 5, 6, 0, true, 1, "fm1=m;seq=9"},
        {"no range, plain torch", 1 | 8, 5, 6, 2, true, 0, "seq=0"},
        {"no focus at all", 16, 0, 0, 0, true, 0, "seq=0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cc_hub h = hub_with(
            [&](cc_cmd& s) {
                s.focus_mode = r.focus, s.expo_mode = r.expo, s.wbal_mode = r.wbal, s.torch_mode = r.torch;
            },
            true);
        h.cam_seq = 9;
        // A marker that differs from both 9 and 0, so an untouched to_cam can be told from a
        // rebuilt one.
        h.to_cam.seq = 33;
        EXPECT_EQ(cc_hub_set_tally(&h, r.live), r.flags);
        EXPECT_EQ(h.live, r.live);
        if (r.to_cam) {
            EXPECT_EQ(text(h.to_cam), r.to_cam);
        } else {
            EXPECT_EQ(h.to_cam.seq, 33);
        }
    }
}

TEST(cc_hub, SetTallyChangesOnlyOnAChange) {
    cc_hub h = hub_with([](cc_cmd& s) { s.torch_mode = 4; }, true);
    EXPECT_EQ(cc_hub_set_tally(&h, true), 1);
    EXPECT_EQ(h.to_cam.torch_mode, 4);
    EXPECT_EQ(cc_hub_set_tally(&h, true), 0);
    EXPECT_EQ(cc_hub_set_tally(&h, false), 1);
    // Off air the torch is sent as 1, off, while stat still holds 4; that is why the next change
    // to live can turn it on again.
    EXPECT_EQ(h.to_cam.torch_mode, 1);

    cc_hub off = hub_with([](cc_cmd& s) { s.torch_mode = 4; }, false);
    EXPECT_EQ(cc_hub_set_tally(&off, true), 0);
    EXPECT_FALSE(off.live);
}

TEST(cc_hub, UpdateFromCam) {
    struct row {
        const char* name;
        uint8_t focus, expo, wbal;
        bool keep;
        uint8_t expo_after, wbal_after;
    };
    // Followers are sent the focus's own value, so a device reports equal modes for them. Without
    // keep, such a match is turned back into following: focus 3 with exposure 3 | 16 gives 5 | 16,
    // and white balance 3 gives 6. Two unset modes are not a match and stay 0.
    const row rows[] = {
        {"exposure in the focus's mode follows it", 1, 1, 0, false, 5, 0},
        {"bias bits stay", 3 | 8, 3 | 16, 3, false, 5 | 16, 6},
        {"other modes stay", 2, 1, 3, false, 1, 3},
        {"kept as reported", 1, 1, 1, true, 1, 1},
        {"no focus mode", 0, 0, 0, false, 0, 0},
        {"manual focus leaves unset modes unset", 4, 0, 0, false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cc_hub h;
        cc_hub_init(&h);
        cc_cmd s = make_cmd([&](cc_cmd& c) {
            c.focus_mode = r.focus, c.expo_mode = r.expo, c.wbal_mode = r.wbal, c.seq = 12,
            c.focus_level = 0.5f;
        });
        cc_hub_update_from_cam(&h, &s, r.keep);
        EXPECT_EQ(h.stat.focus_mode, r.focus);
        EXPECT_EQ(h.stat.expo_mode, r.expo_after);
        EXPECT_EQ(h.stat.wbal_mode, r.wbal_after);
        EXPECT_EQ(h.stat.seq, 12);
        EXPECT_EQ(h.stat.focus_level, 0.5f);
        // The report replaces the whole state, unknown values included: the 0 left by init becomes
        // NaN.
        EXPECT_TRUE(std::isnan(h.stat.expo_bias));
    }
}

TEST(cc_hub, DeviceReportsAndState) {
    cc_hub h = hub_with([](cc_cmd& s) { s.wbal_temp = 4000; });
    h.ui_seq = 7;
    cc_cmd report = make_cmd([](cc_cmd& c) { c.focus_level = 0.25f, c.seq = 40; });
    // The last argument decides whether the report's number is stored in cam_seq. The values are
    // merged and announced either way.
    EXPECT_EQ(cc_hub_cam_cmd(&h, &report, false), 6);
    EXPECT_EQ(h.cam_seq, 0);
    EXPECT_EQ(text(h.to_ui), "fl=0.25;seq=8");
    EXPECT_EQ(h.stat.focus_level, 0.25f);

    // The same value again is still announced under a new number, as reports are not compared with
    // the stored state.
    EXPECT_EQ(cc_hub_cam_cmd(&h, &report, true), 6);
    EXPECT_EQ(h.cam_seq, 40);
    EXPECT_EQ(h.ui_seq, 9);

    cc_cmd empty = make_cmd([](cc_cmd& c) { c.seq = 41; });
    // An empty report still moves cam_seq to 41, but it leaves ui_seq alone, so controllers do not
    // fall out of step for nothing.
    EXPECT_EQ(cc_hub_cam_cmd(&h, &empty, true), 0);
    EXPECT_EQ(h.cam_seq, 41);
    EXPECT_EQ(h.ui_seq, 9);

    EXPECT_EQ(cc_hub_send_state(&h), 6);
    // Here to_ui carries all that is known, the temperature from the first state included, and not
    // just the last report.
    EXPECT_EQ(text(h.to_ui), "fl=0.25;wbtemp=4000;seq=10");
}

TEST(cc_hub, AControllerInStepAfterAnAnnouncement) {
    // The device reports a change; a controller that still uses the old
    // number is answered, one that uses the announced number is obeyed.
    cc_hub h = hub_with([](cc_cmd& s) { s.expo_iso = 100; });
    cc_cmd report = make_cmd([](cc_cmd& c) { c.expo_iso = 200; });
    ASSERT_EQ(cc_hub_cam_cmd(&h, &report, false), 6);
    // The report raised ui_seq from 0 to 1, so 0 is now old. The answer raises it again to 2, and
    // that is the number the next command must carry.
    cc_cmd stale = make_cmd([](cc_cmd& c) { c.expo_iso = 400, c.seq = 0; });
    tdu_log_capture_start();
    EXPECT_EQ(cc_hub_cmd(&h, &stale, true), 2);
    // Ends the capture and drops the out-of-order line that the old command logs.
    tdu_log_capture_take();
    EXPECT_EQ(text(h.to_ui), "eiso=200;seq=2");
    cc_cmd fresh = make_cmd([](cc_cmd& c) { c.expo_iso = 400, c.seq = 2; });
    EXPECT_EQ(cc_hub_cmd(&h, &fresh, true), 5);
    EXPECT_EQ(h.stat.expo_iso, 400);
}

} // namespace
