/*
 * Checks how a rec_conf is turned into "key=value" text and back, and the name tables that the
 * texts draw on. The helpers make and encode build a configuration and its text in one call each,
 * so most cases are a single row. Decoding works on top of an existing rec_conf: absent keys and
 * unreadable numbers keep the old value, whereas unknown names reset the field to 0. Tests
 * therefore choose starting values that differ from the expected result wherever that distinction
 * matters.
 */
#include "media/media_codec_id.hpp"
#include "peer/control/media_codec.hpp"
#include "peer/control/rec_conf.hpp"

#include "ctl_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The defaults are the values the encoder leaves out, so make() encodes to "". The magic must be
// set here because both rec_conf_encode and rec_conf_decode abort without it.
rec_conf make(int32_t format = 0, int32_t v_enc = 0, int32_t vbr = 0, bool vbrsm = false, float vfi = 0,
              float vgd = 0, int32_t a_enc = 0, int32_t abr = 0) {
    return rec_conf{REC_CONF_MAGIC, format, v_enc, vbr, vbrsm, vfi, vgd, a_enc, abr};
}

std::string encode(const rec_conf& c, int32_t size = 256, int32_t* result = nullptr) {
    return encode_text([&](char* b, int32_t s) { return rec_conf_encode(&c, b, s); }, size, result);
}

TEST(rec_conf, Encode) {
    // Code 0 is omitted, but a non-zero code without a name is written as "-". A NaN interval is
    // written as "nan" rather than left out, since here 0 is the value that means absent.
    expect_encodes<rec_conf>(
        rec_conf_encode, {
                             {"", make(3, MEDIA_CODEC_AVC, 4000000), "fmt=seg;venc=avc;vbr=4000000"},
                             {"", make(0, 7), "venc=-"},
                             {"", make(9), "fmt=-"},
                             {"", make(1, MEDIA_CODEC_VP8, 800000, true, 0.5f, 2, MEDIA_CODEC_AAC, 128000),
                              "fmt=mov;venc=vp8;vbr=800000;vbrsm=e;vfi=0.5;vgd=2;aenc=aac;abr=128000"},
                             {"", make(0, 0, 0, false, NAN, NAN), "vfi=nan;vgd=nan"},
                             {"", make(), ""},
                         });
}

TEST(rec_conf, RoundTrips) {
    const rec_conf confs[] = {make(3, MEDIA_CODEC_AVC, 4000000),
                              make(1, MEDIA_CODEC_VP8, 800000, true, 0.5f, 2, MEDIA_CODEC_AAC, 128000),
                              make(2, 0, 0, false, 0, 0, MEDIA_CODEC_AAC), make(0, 0, 0, false, NAN, 1e-6f)};
    for (const rec_conf& c : confs) {
        const std::string text = encode(c);
        rec_conf back = make();
        EXPECT_EQ(rec_conf_decode(&back, text.c_str(), -1), 0);
        EXPECT_EQ(encode(back), text);
        EXPECT_EQ(back.format, c.format);
        EXPECT_EQ(back.v_bit_rate_scale_with_encoding, c.v_bit_rate_scale_with_encoding);
        // A NaN interval is among the cases and would fail a plain ==, hence same_float.
        EXPECT_TRUE(same_float(back.v_fragment_interval, c.v_fragment_interval)) << text;
    }
    rec_conf unknown = make(0, 7);
    // Starting from AVC shows that "venc=-" actively clears the codec; an ignored key would leave
    // AVC in place.
    rec_conf back = make(0, MEDIA_CODEC_AVC);
    rec_conf_decode(&back, encode(unknown).c_str(), -1);
    EXPECT_EQ(back.v_enc, MEDIA_CODEC_NONE);
}

TEST(rec_conf, DecodeSharesThePayload) {
    rec_conf c = make(0, MEDIA_CODEC_AVC, 100, true, 1, 1, 0, 64000);
    // Keys that belong to others, here name, mid and gid, are skipped. The escaped semicolon in
    // the name must not end its item, or the rest would be read as a new one.
    const char* payload = "name=take\\;1;mid=ABC;gid=G;fmt=mov;aenc=aac";
    EXPECT_EQ(rec_conf_decode(&c, payload, -1), 0);
    EXPECT_EQ(c.format, 1);
    EXPECT_EQ(c.a_enc, MEDIA_CODEC_AAC);
    // Absent keys keep their values.
    EXPECT_EQ(c.v_enc, MEDIA_CODEC_AVC);
    EXPECT_EQ(c.v_bit_rate, 100);
    EXPECT_TRUE(c.v_bit_rate_scale_with_encoding);
    EXPECT_EQ(c.a_bit_rate, 64000);

    struct row {
        const char* text;
        rec_conf conf;
    };
    // Numbers and names fail differently. 12x, an empty vgd and 99999999999, which exceeds 32
    // bits, leave the old numbers, but avc1 turns AVC into no codec, and a vbrsm other than e
    // switches the flag off.
    const row rows[] = {
        {"vbrsm=x", make(0, MEDIA_CODEC_AVC, 100, false, 1, 1, 0, 64000)},
        {"vbrsm=e;vbr=12x;abr=99999999999;vfi=0.25;vgd=",
         make(0, MEDIA_CODEC_AVC, 100, true, 0.25f, 1, 0, 64000)},
        {"fmt=movie;venc=avc1;aenc=", make(0, 0, 100, true, 1, 1, 0, 64000)},
        {"fmt=caf;venc=vp8", make(2, MEDIA_CODEC_VP8, 100, true, 1, 1, 0, 64000)},
    };
    for (const row& r : rows) {
        rec_conf d = make(0, MEDIA_CODEC_AVC, 100, true, 1, 1, 0, 64000);
        rec_conf_decode(&d, r.text, -1);
        EXPECT_EQ(encode(d), encode(r.conf)) << r.text;
    }
}

TEST(rec_conf, ItemsThatDoNotFitAreLeftOut) {
    rec_conf c = make(3, MEDIA_CODEC_AVC, 4000000);
    int32_t r = 0;
    // "fmt=seg;venc=avc;vbr=4000000" is 28 characters; the last item needs 12.
    EXPECT_EQ(encode(c, 28, &r), "fmt=seg;venc=avc");
    EXPECT_EQ(r, 28);
    EXPECT_EQ(encode(c, 29, &r), "fmt=seg;venc=avc;vbr=4000000");
    // Seven bytes cannot hold "fmt=seg" plus its terminator. The result is still 28, the length of
    // the whole text, so a buffer of result + 1 bytes would take everything.
    EXPECT_EQ(encode(c, 7, &r), "");
    EXPECT_EQ(r, 28);
}

TEST(rec_conf, MagicIsAContract) {
    rec_conf c = make(1);
    c.magic = 0;
    char buf[32];
    // EXPECT_DEATH runs the statement in a child process and matches its error output against
    // "magic", so the test itself goes on to the second call.
    EXPECT_DEATH(rec_conf_encode(&c, buf, sizeof buf), "magic");
    EXPECT_DEATH(rec_conf_decode(&c, "fmt=mov", -1), "magic");
}

TEST(rec_conf, NameTables) {
    struct fmt_row {
        int32_t code;
        const char* name;
    };
    for (const fmt_row& r : {fmt_row{0, "-"}, {1, "mov"}, {2, "caf"}, {3, "seg"}, {4, "-"}, {-1, "-"}}) {
        EXPECT_STREQ(rec_conf_fmt_name(r.code), r.name);
    }
    EXPECT_EQ(rec_conf_fmt_decode("seg", -1), 3);
    EXPECT_EQ(rec_conf_fmt_decode("segm", 3), 3);
    EXPECT_EQ(rec_conf_fmt_decode("segm", -1), 0);
    EXPECT_EQ(rec_conf_fmt_decode("se", -1), 0);
    EXPECT_EQ(rec_conf_fmt_decode(nullptr, -1), 0);

    for (const fmt_row& r : {fmt_row{MEDIA_CODEC_NONE, "-"},
                             {MEDIA_CODEC_VP8, "vp8"},
                             {MEDIA_CODEC_AVC, "avc"},
                             {MEDIA_CODEC_AAC, "aac"},
                             {4, "-"}}) {
        EXPECT_STREQ(media_codec_name(r.code), r.name);
    }
    EXPECT_EQ(media_codec_from_name("avc", -1), MEDIA_CODEC_AVC);
    EXPECT_EQ(media_codec_from_name("vp80", -1), MEDIA_CODEC_NONE);
    EXPECT_EQ(media_codec_from_name("vp80", 3), MEDIA_CODEC_VP8);
    EXPECT_EQ(media_codec_from_name("AAC", -1), MEDIA_CODEC_NONE);
    EXPECT_EQ(media_codec_from_name(nullptr, 3), MEDIA_CODEC_NONE);

    const char* kinds[] = {nullptr,  nullptr,  nullptr, nullptr,       nullptr, "source",
                           "source", "source", nullptr, "composition", "live",  nullptr};
    // Null names are turned into "null" on both sides, because neither building a std::string from
    // a null pointer nor comparing one with it is allowed.
    for (int32_t i = 0; i < 12; i++)
        EXPECT_EQ(media_kind_name(i) ? std::string(media_kind_name(i)) : "null", kinds[i] ? kinds[i] : "null")
            << i;
}

} // namespace
