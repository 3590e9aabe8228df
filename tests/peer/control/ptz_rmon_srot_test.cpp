/*
 * Checks the texts of the ptz, rmon and srot states in both directions, comparing encoder output
 * with fixed strings and decoder output with expected fields. Encoders run through encode_text,
 * with a lambda that binds the state and passes on the buffer and its size. Decoders mostly start
 * from structs filled with odd values such as 99 or 9, so a field that is reset can be told from
 * one that is left alone. A length of -1 goes with NUL-terminated text; a non-negative one limits
 * what is read.
 */
#include "peer/control/ptz.hpp"
#include "peer/control/rmon.hpp"
#include "peer/control/srot.hpp"

#include "ctl_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// NaN marks a float that is not known; the encoders leave its key out, so {1, NaN} gives just
// "state=u".
const float NaN = std::nanf("");

TEST(ptz, CapabilityTexts) {
    struct row {
        ptz_cap cap;
        const char* text;
    };
    const row rows[] = {
        {{15, 2, 6}, "ps,ts,z(fmax=6;rmax=2),zr"},
        {{4, 1.5f, 1}, "z(fmax=1;rmax=1.5)"},
        {{8 | 2, 0, 0}, "ts,zr"},
        {{0, 3, 3}, ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(encode_text([&](char* b, int32_t s) { return ptz_cap_encode(&r.cap, b, s); }), r.text);
        ptz_cap back{99, 99, 99};
        ptz_cap_decode(&back, r.text, -1);
        EXPECT_EQ(back.flags, r.cap.flags) << r.text;
        // The limits are part of the z item, so without bit 4 they are not in the text: {0, 3, 3}
        // encodes to "" and its 3s cannot come back.
        if (r.cap.flags & 4) {
            EXPECT_EQ(back.real_zoom_max, r.cap.real_zoom_max) << r.text;
            EXPECT_EQ(back.fake_zoom_max, r.cap.fake_zoom_max) << r.text;
        }
    }
}

TEST(ptz, CapabilityDecode) {
    struct row {
        const char* text;
        int32_t flags;
        float real_max, fake_max;
    };
    // A number with trailing characters is refused as a whole, so "rmax=2x" falls back to 1 rather
    // than 2. Unknown items such as pan are skipped, and names must match in full: "zoom" does not
    // count as z.
    const row rows[] = {
        {"z", 4, 1, 1},
        {"z(rmax=2x;fmax=)", 4, 1, 1},
        {"z(rmax=4),pan,ps", 5, 4, 1},
        {"zoom(fmax=3)", 0, 1, 1},
    };
    for (const row& r : rows) {
        ptz_cap c{99, 99, 99};
        ptz_cap_decode(&c, r.text, -1);
        EXPECT_EQ(c.flags, r.flags) << r.text;
        EXPECT_EQ(c.real_zoom_max, r.real_max) << r.text;
        EXPECT_EQ(c.fake_zoom_max, r.fake_max) << r.text;
    }
}

TEST(ptz, StateTexts) {
    ptz_state s{NaN, 0.5f};
    EXPECT_EQ(encode_text([&](char* b, int32_t n) { return ptz_state_encode(&s, b, n); }), "zr=0.5");
    ptz_state both{2.5f, -1};
    EXPECT_EQ(encode_text([&](char* b, int32_t n) { return ptz_state_encode(&both, b, n); }), "z=2.5;zr=-1");
    // An item is dropped whole, not cut: "z=2.5" takes 6 bytes with its terminator, but adding
    // ";zr=-1" would take 12, more than the 8 given.
    EXPECT_EQ(encode_text([&](char* b, int32_t n) { return ptz_state_encode(&both, b, n); }, 8), "z=2.5");

    // Decoding keeps what the text does not name.
    ptz_state back{1, 0};
    ptz_state_decode(&back, "zr=0.5", -1);
    EXPECT_EQ(back.z, 1);
    EXPECT_EQ(back.z_rate, 0.5f);
    // An unreadable value counts as a missing key, so z_rate keeps the 0.5 of the previous call
    // while z still changes.
    ptz_state_decode(&back, "z=3;zr=fast", -1);
    EXPECT_EQ(back.z, 3);
    EXPECT_EQ(back.z_rate, 0.5f);
}

TEST(rmon, StorageTexts) {
    const int64_t GiB = int64_t(1) << 30;
    struct row {
        rmon_storage_state state;
        const char* text;
    };
    // -1 means unknown and is left out, while 0 is written. From 1048576 up the size is given in
    // MiB with four significant digits, so large sizes do not survive a round trip exactly;
    // 1048575 is still written in full as bytes.
    const row rows[] = {
        {{500, 3 * GiB}, "free=500B;used=3072MiB"},
        {{-1, 1048575}, "used=1048575B"},
        {{1048576, -1}, "free=1MiB"},
        {{1234567890123, 0}, "free=1.177e+06MiB;used=0B"},
        {{-1, -1}, ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(encode_text([&](char* b, int32_t s) { return rmon_storage_state_encode(&r.state, b, s); }),
                  r.text);
    }
    rmon_storage_state s{1, 2};
    rmon_storage_state_decode(&s, "free=500B;used=3072MiB", -1);
    EXPECT_EQ(s.free_size, 500);
    EXPECT_EQ(s.used_size, 3 * GiB);
}

TEST(rmon, StorageDecode) {
    struct row {
        const char* text;
        int64_t free_size;
    };
    const row rows[] = {
        {"free=1.5GiB", 1610612736},
        {"free=12", -1},
        {"free=12kB", -1},
        {"free=12 B", -1},
        {"free=2KiB", 2048},
        {"free=0.5B", 1}, // rounded to the nearest
        {"free=1TiB", int64_t(1) << 40},
        {"free=8191PiB", int64_t(8191) << 50},
        {"free=8192PiB", -1}, // 2^63 does not fit
        {"free=1e300PiB", -1},
        {"free=nanB", -1},
        {"free=B", -1},
        {"", -1},
    };
    for (const row& r : rows) {
        // Both fields start at 5 to show that this decoder, unlike the one for ptz_state, resets
        // what the text lacks to -1.
        rmon_storage_state s{5, 5};
        rmon_storage_state_decode(&s, r.text, -1);
        EXPECT_EQ(s.free_size, r.free_size) << r.text;
        EXPECT_EQ(s.used_size, -1) << r.text;
    }
    EXPECT_EQ(rmon_size_unit("MiB", -1), 1048576);
    EXPECT_EQ(rmon_size_unit("MiBs", 3), 1048576);
    EXPECT_EQ(rmon_size_unit("mib", -1), 0);
    EXPECT_EQ(rmon_size_unit(nullptr, -1), 0);
}

TEST(rmon, BatteryTexts) {
    struct row {
        rmon_battery_state state;
        const char* text;
        int32_t state_back; // what the text decodes to
    };
    const row rows[] = {
        {{1, NaN}, "state=u", 1},
        {{2, 0.83f}, "level=0.83;state=p", 2},
        {{7, 0.123456f}, "level=0.1235;state=-", 0},
        {{0, NaN}, "", 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(encode_text([&](char* b, int32_t s) { return rmon_battery_state_encode(&r.state, b, s); }),
                  r.text);
        rmon_battery_state back{9, 9};
        rmon_battery_state_decode(&back, r.text, -1);
        EXPECT_EQ(back.state, r.state_back) << r.text;
        // Only the presence of a level is compared, because the text rounds it: 0.123456 comes
        // back as 0.1235.
        EXPECT_EQ(std::isnan(back.level), std::isnan(r.state.level)) << r.text;
    }
    rmon_battery_state b{9, 9};
    rmon_battery_state_decode(&b, "state=up;level=0.5;level=x", -1);
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(b.level, 0.5f);
}

TEST(srot, RotationTexts) {
    EXPECT_EQ(encode_text([](char* b, int32_t s) { return srot_state_encode(b, s, 270); }), "ddrot=270");
    EXPECT_EQ(encode_text([](char* b, int32_t s) { return srot_state_encode(b, s, -90); }), "ddrot=-90");
    int32_t r = 0;
    // "ddrot=270" has 9 characters and needs a tenth byte for the terminator. When it does not fit
    // the result is 0, not the length required.
    EXPECT_EQ(encode_text([](char* b, int32_t s) { return srot_state_encode(b, s, 270); }, 9, &r), "");
    EXPECT_EQ(r, 0);

    struct row {
        const char* text;
        int32_t rotation;
    };
    // The last readable value wins, and an unreadable one does not undo an earlier one: 18x leaves
    // 90 standing.
    const row rows[] = {
        {"", 0},
        {"ddrot=90", 90},
        {"ddrot=90;ddrot=180", 180},
        {"ddrot=90;ddrot=18x", 90},
        {"x=1;ddrot=0x10", 0},
    };
    for (const row& row : rows)
        EXPECT_EQ(srot_state_decode(row.text, -1), row.rotation) << row.text;
    EXPECT_EQ(srot_state_decode("ddrot=90;ddrot=180", 8), 90);
    EXPECT_EQ(srot_state_decode(nullptr, -1), 0);
    // An empty payload is empty, whatever follows it in memory.
    EXPECT_EQ(srot_state_decode("ddrot=90", 0), 0);
}

} // namespace
