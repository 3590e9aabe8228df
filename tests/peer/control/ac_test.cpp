/*
 * Checks how a gain command and a list of channel capabilities are written as text and read back,
 * and how a hub passes gain between controllers and a source. Most tests are tables: a row is
 * encoded, decoded or given to a fresh hub, then the result flags, the stored state and the
 * outgoing commands are compared. NaN marks an absent gain, so comparisons that may meet it go
 * through same_float. The hub numbers its two sides separately, with ui_seq and src_seq.
 */
#include "peer/control/ac.hpp"

#include "ctl_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

const float NaN = std::nanf("");

std::string text(const ac_cmd& c, int32_t size = 128) {
    return encode_text([&](char* b, int32_t s) { return ac_cmd_encode(&c, b, s); }, size);
}

std::string text(const ac_cap& c, int32_t size = 128) {
    return encode_text([&](char* b, int32_t s) { return ac_cap_encode(&c, b, s); }, size);
}

TEST(ac, CommandTexts) {
    struct row {
        ac_cmd cmd;
        const char* text;
    };
    const row rows[] = {
        {{NaN, 3}, "seq=3"},
        {{0.5f, 3}, "igain=0.5;seq=3"},
        {{-12.25f, -128}, "igain=-12.25;seq=-128"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(text(r.cmd), r.text);
        // Starts from values that no row expects, so a field the decoder leaves unwritten shows
        // up: the first row must turn igain from 1 into NaN.
        ac_cmd back{1, 1};
        EXPECT_EQ(ac_cmd_decode(&back, r.text, -1), 0);
        EXPECT_TRUE(same_float(back.igain, r.cmd.igain)) << r.text;
        EXPECT_EQ(back.seq, r.cmd.seq) << r.text;
    }
}

TEST(ac, CommandDecode) {
    struct row {
        const char* text;
        float igain;
        int8_t seq;
    };
    // A malformed number counts as absent but does not undo an earlier good one, so seq=7;seq=x
    // gives 7. A missing seq reads as 0, and unknown keys are skipped.
    const row rows[] = {
        {"", NaN, 0},
        {"igain=0.5x;seq=0x7f", NaN, 127},
        {"igain=;seq=7;seq=x", NaN, 7},
        {"seq=1;igain=2;other=3", 2, 1},
        {"igain=1,5", NaN, 0}, // a comma is no decimal point, whatever the locale
    };
    for (const row& r : rows) {
        ac_cmd c{7, 7};
        ac_cmd_decode(&c, r.text, -1);
        EXPECT_TRUE(same_float(c.igain, r.igain)) << r.text;
        EXPECT_EQ(c.seq, r.seq) << r.text;
    }
}

TEST(ac, CommandItemThatDoesNotFitIsLeftOut) {
    ac_cmd c{0.5f, 3};
    int32_t r = 0;
    // igain=0.5 takes 9 characters and ;seq=3 would add 6, so 12 bytes hold the first item alone.
    // The result is the length of the whole items written.
    EXPECT_EQ(encode_text([&](char* b, int32_t s) { return ac_cmd_encode(&c, b, s); }, 12, &r), "igain=0.5");
    EXPECT_EQ(r, 9);
    EXPECT_EQ(encode_text([&](char* b, int32_t s) { return ac_cmd_encode(&c, b, s); }, 5, &r), "");
    EXPECT_EQ(r, 0);
}

TEST(ac, CapabilityTexts) {
    struct row {
        const char* text;
        uint8_t count;
        uint8_t flags[3];
        const char* encoded;
    };
    // A g marks the ch before it, and channels past the third are dropped together with their g:
    // in ch,ch,g,ch,ch,g the last g belongs to the fourth channel and sets no flag.
    const row rows[] = {
        {"ch,g,ch", 2, {1, 0, 0}, "ch,g,ch"},
        {"ch,ch,ch,ch", 3, {0, 0, 0}, "ch,ch,ch"},
        {"ch,ch,g,ch,ch,g", 3, {0, 1, 0}, "ch,ch,g,ch"},
        {"g,ch,ch", 2, {1, 1, 0}, "ch,g,ch,g"}, // a leading g: every channel
        {"g,x", 0, {0, 0, 0}, ""},
        {"", 0, {0, 0, 0}, ""},
    };
    for (const row& r : rows) {
        ac_cap c;
        memset(&c, 0xEE, sizeof c);
        ac_cap_decode(&c, r.text, -1);
        EXPECT_EQ(c.channel_count, r.count) << r.text;
        for (int i = 0; i < r.count; i++)
            EXPECT_EQ(c.channel_flags[i], r.flags[i]) << r.text << " " << i;
        EXPECT_EQ(text(c), r.encoded) << r.text;
    }
    ac_cap one{1, {1, 0, 0}};
    EXPECT_EQ(text(one), "ch,g");
    // The encoder limits the count itself, so 200 still gives three channels. In 8 bytes the 7
    // characters of ch,g,ch fit and the next item does not.
    ac_cap too_many{200, {1, 1, 1}};
    EXPECT_EQ(text(too_many), "ch,g,ch,g,ch,g");
    EXPECT_EQ(text(too_many, 8), "ch,g,ch");
}

ac_hub hub(float stat_gain, int8_t ui_seq) {
    ac_hub h;
    ac_hub_init(&h);
    h.stat.igain = stat_gain;
    h.ui_seq = ui_seq;
    h.src_seq = 40;
    return h;
}

TEST(ac, HubCommands) {
    struct row {
        const char* name;
        float stat_gain;
        ac_cmd cmd;
        bool from_controller;
        int32_t flags;
        float stat_after, to_ui_gain;
        int8_t to_ui_seq, ui_seq_after;
    };
    // A controller's gain is applied only when its seq equals ui_seq, here 5; with an old seq the
    // stored gain goes back under the new number 6. Local commands skip that check, so their 99
    // does not matter. Bit 1 of the flags means to_src is filled, and bit 4 goes with a raised
    // ui_seq.
    const row rows[] = {
        {"controller, old seq: current gain back", 0.25f, {0.5f, 1}, true, 4, 0.25f, 0.25f, 6, 6},
        {"controller, old seq, source has no gain", NaN, {0.5f, 1}, true, 0, NaN, NaN, 0, 5},
        {"controller, old seq, no gain asked", 0.25f, {NaN, 1}, true, 0, 0.25f, NaN, 0, 5},
        {"controller in step", 0.25f, {0.5f, 5}, true, 3, 0.5f, 0.5f, 5, 5},
        {"controller in step without gain", 0.25f, {NaN, 5}, true, 0, 0.25f, NaN, 5, 5},
        {"local", 0.25f, {0.5f, 99}, false, 5, 0.5f, 0.5f, 6, 6},
        {"local without gain", 0.25f, {NaN, 99}, false, 0, 0.25f, NaN, 99, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ac_hub h = hub(r.stat_gain, 5);
        EXPECT_EQ(ac_hub_cmd(&h, &r.cmd, r.from_controller), r.flags);
        EXPECT_TRUE(same_float(h.stat.igain, r.stat_after));
        EXPECT_TRUE(same_float(h.to_ui.igain, r.to_ui_gain));
        EXPECT_EQ(h.to_ui.seq, r.to_ui_seq);
        EXPECT_EQ(h.ui_seq, r.ui_seq_after);
        if (r.flags & 1) {
            EXPECT_EQ(h.to_src.igain, r.cmd.igain);
            // The source sees its own numbering: 40 comes from src_seq, whatever number the
            // controller used.
            EXPECT_EQ(h.to_src.seq, 40);
        }
    }
}

TEST(ac, HubSourceReportsAndState) {
    ac_hub h = hub(0.25f, 127);
    ac_cmd report{0.75f, 12};
    EXPECT_EQ(ac_hub_src_cmd(&h, &report, true), 6);
    EXPECT_EQ(h.src_seq, 12);
    EXPECT_EQ(h.stat.igain, 0.75f);
    EXPECT_EQ(h.ui_seq, -128); // wraps
    EXPECT_EQ(h.to_ui.seq, -128);

    // Without a gain there is nothing to announce, so ui_seq stays too.
    ac_cmd empty{NaN, 13};
    EXPECT_EQ(ac_hub_src_cmd(&h, &empty, false), 0);
    EXPECT_EQ(h.src_seq, 12);
    EXPECT_EQ(h.stat.igain, 0.75f);

    // With false the state goes out under the current number; with true it takes a new one.
    EXPECT_EQ(ac_hub_send_state(&h, false), 2);
    EXPECT_EQ(h.to_ui.igain, 0.75f);
    EXPECT_EQ(h.ui_seq, -128);
    EXPECT_EQ(ac_hub_send_state(&h, true), 4);
    EXPECT_EQ(h.ui_seq, -127);
    EXPECT_EQ(h.to_ui.seq, -127);
}

TEST(ac, CopyValid) {
    float f = 1;
    ac_copy_valid(&f, NaN);
    EXPECT_EQ(f, 1);
    ac_copy_valid(&f, 2);
    EXPECT_EQ(f, 2);
}

} // namespace
