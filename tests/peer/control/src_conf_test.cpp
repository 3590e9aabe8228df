/*
 * Checks the source configuration text in both directions, the comparison of two configurations,
 * and the parsing of the capability text that lists what a sender can capture and stream. The
 * decoders are given structs filled with 0x5A, so a field they fail to set shows up as garbage
 * instead of passing as zero. Capability tests look at how several video and vstream items merge
 * into per-position entries and overall maxima. The last test compares the complete log dump of
 * one parsed capability text.
 */
#include "peer/control/src_conf.hpp"

#include "ctl_test_util.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// As a frame rate, NaN means not given; 0 is a different value, written as "vfr=var".
const float NaN = std::nanf("");

src_conf decode(const char* text) {
    src_conf c;
    // src_conf_decode must write each field that the tests look at, even for "", since nothing is
    // carried over from the struct passed in. This differs from rec_conf_decode, which keeps old
    // values.
    memset(&c, 0x5A, sizeof c);
    EXPECT_EQ(src_conf_decode(&c, text, -1), 0);
    return c;
}

std::string encode(const src_conf* c, int32_t size = 256, int32_t* result = nullptr) {
    return encode_text([&](char* b, int32_t s) { return src_conf_encode(c, b, s); }, size, result);
}

src_conf conf(bool v, bool a, int32_t pos = 0, int32_t srot = 0, int32_t w = 0, int32_t h = 0,
              float vfr = NaN, int32_t asr = 0) {
    // Value initialisation clears priority and sptz, which have no parameter here.
    src_conf c{};
    c.v_enabled = v, c.a_enabled = a, c.position = pos, c.system_rotation = srot;
    c.v_frame_size = {w, h}, c.v_frame_rate = vfr, c.a_sample_rate = asr;
    return c;
}

TEST(src_conf, Decode) {
    struct row {
        const char* text;
        src_conf conf;
    };
    // With neither v nor a in the text both are on, but naming one of them leaves the other off:
    // "v=1" disables audio and "a=0" disables both. Unreadable values give the defaults, so
    // 1920X1080 with a capital X yields 0x0 and "12,5" yields NaN. An ntsc rate is the number
    // times 1000 / 1001, so ntsc30 is about 29.97.
    const row rows[] = {
        {"", conf(true, true)},
        {"a=0", conf(false, false)},
        {"v=1", conf(true, false)},
        {"v=yes;a=on", conf(true, true)},
        {"v=1;pos=front;size=1920x1080;vfr=30", conf(true, false, 2, 0, 1920, 1080, 30)},
        {"pos=back;srot=90;asr=48000", conf(true, true, 1, 90, 0, 0, NaN, 48000)},
        {"pos=side;srot=9x;size=1920X1080;asr=", conf(true, true)},
        {"size=1920x1080x;vfr=12,5", conf(true, true)},
        {"vfr=var", conf(true, true, 0, 0, 0, 0, 0)},
        {"vfr=", conf(true, true)},
        {"vfr=12.5", conf(true, true, 0, 0, 0, 0, 12.5f)},
        {"vfr=ntsc30", conf(true, true, 0, 0, 0, 0, 30000.0f / 1001)},
        {"vfr=ntsc48", conf(true, true, 0, 0, 0, 0, 48.0f * 1000 / 1001)},
        {"vfr=ntsc;vfr=fast", conf(true, true)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        src_conf c = decode(r.text);
        EXPECT_EQ(c.v_enabled, r.conf.v_enabled);
        EXPECT_EQ(c.a_enabled, r.conf.a_enabled);
        EXPECT_EQ(c.position, r.conf.position);
        EXPECT_EQ(c.system_rotation, r.conf.system_rotation);
        EXPECT_EQ(c.v_frame_size.width, r.conf.v_frame_size.width);
        EXPECT_EQ(c.v_frame_size.height, r.conf.v_frame_size.height);
        if (std::isnan(r.conf.v_frame_rate)) {
            EXPECT_TRUE(std::isnan(c.v_frame_rate)) << c.v_frame_rate;
        } else {
            // The tolerance allows for rounding in the ntsc division: near 48, adjacent floats are
            // about 4e-6 apart.
            EXPECT_NEAR(c.v_frame_rate, r.conf.v_frame_rate, 1e-5);
        }
        EXPECT_EQ(c.a_sample_rate, r.conf.a_sample_rate);
        // Not carried by the text: cleared.
        EXPECT_EQ(c.priority.size_plus, 0);
        EXPECT_FALSE(c.sptz.enabled);
        EXPECT_EQ(c.sptz.output_size.width, 0);
    }
}

TEST(src_conf, Encode) {
    // "v=0;a=0" has to be spelled out because an empty text decodes to both on. With just one
    // enabled, its own key is enough to imply that the other is off. Details of a disabled stream
    // are left out, as is a size with a zero side. A rate close to 30000 / 1001 is recognised and
    // written by name.
    expect_encodes<src_conf>(
        src_conf_encode,
        {
            {"front camera", conf(true, false, 2, 0, 1920, 1080, 30), "v=1;pos=front;size=1920x1080;vfr=30"},
            {"everything", conf(true, true, 1, 270, 1280, 720, 0, 48000),
             "v=1;pos=back;srot=270;size=1280x720;vfr=var;a=1;asr=48000"},
            {"neither", conf(false, false, 2, 90, 640, 480, 25, 44100), "v=0;a=0"},
            {"audio only", conf(false, true, 2, 90, 640, 480, 25, 44100), "a=1;asr=44100"},
            {"unknown position, half a size", conf(true, false, 5, 0, 640, 0), "v=1;pos=-"},
            {"ntsc rate", conf(true, false, 0, 0, 0, 0, 30000.0f / 1001), "v=1;vfr=ntsc30"},
            {"fractional rate", conf(true, false, 0, 0, 0, 0, 12.5f), "v=1;vfr=12.500000"},
        });
    EXPECT_EQ(encode(nullptr), "");
}

TEST(src_conf, RoundTrips) {
    const src_conf confs[] = {
        conf(true, false, 2, 0, 1920, 1080, 30),
        conf(true, true, 1, 270, 1280, 720, 0, 48000),
        conf(false, false),
        conf(false, true, 0, 0, 0, 0, NaN, 8000),
        conf(true, true, 0, 0, 0, 0, 12.5f),
        conf(true, false, 0, -90, 3840, 2160, 60000.0f / 1001),
    };
    for (const src_conf& c : confs) {
        std::string text = encode(&c);
        src_conf back = decode(text.c_str());
        EXPECT_EQ(encode(&back), text);
        EXPECT_EQ(back.v_enabled, c.v_enabled) << text;
        EXPECT_EQ(back.a_enabled, c.a_enabled) << text;
        // The full comparison makes sense only here: with video off the text drops the video
        // fields, and a NaN rate makes src_conf_equal false even for identical structs.
        if (c.v_enabled && !std::isnan(c.v_frame_rate)) {
            EXPECT_TRUE(src_conf_equal(&back, &c)) << text;
        }
    }
}

TEST(src_conf, ItemsThatDoNotFitAreLeftOut) {
    src_conf c = conf(true, true, 1, 270, 1280, 720, 0, 48000);
    const std::string whole = encode(&c);
    // The loop covers each buffer size from 1 byte to the exact fit. At whole.size() the last item
    // must still be missing, since the terminator takes one byte; at one more the text is
    // complete. The result is the full length each time.
    for (int32_t size = 1; size <= static_cast<int32_t>(whole.size()) + 1; size++) {
        int32_t r = 0;
        std::string got = encode(&c, size, &r);
        EXPECT_EQ(r, static_cast<int32_t>(whole.size()));
        // A prefix that ends at an item boundary.
        EXPECT_EQ(whole.compare(0, got.size(), got), 0) << got;
        EXPECT_TRUE(got.empty() || got.size() == whole.size() || whole[got.size()] == ';') << got;
        EXPECT_LT(static_cast<int32_t>(got.size()), size);
    }
}

TEST(src_conf, Equal) {
    src_conf a = conf(true, false, 2, 90, 1920, 1080, 30, 48000);
    src_conf b = a;
    // Enabled flags, priority and sptz are not part of the comparison, so configurations that
    // differ in just these still count as equal.
    b.v_enabled = false, b.a_enabled = true, b.priority.match_far = 1, b.sptz.enabled = true;
    EXPECT_TRUE(src_conf_equal(&a, &b));
    // Each change is applied to a fresh copy of a, so a failure points to one field and changes
    // cannot mask each other.
    const auto differs = [&](void (*change)(src_conf&)) {
        src_conf c = a;
        change(c);
        return !src_conf_equal(&a, &c);
    };
    EXPECT_TRUE(differs([](src_conf& c) { c.position = 1; }));
    EXPECT_TRUE(differs([](src_conf& c) { c.system_rotation = 0; }));
    EXPECT_TRUE(differs([](src_conf& c) { c.v_frame_size.height = 720; }));
    EXPECT_TRUE(differs([](src_conf& c) { c.v_frame_rate = 25; }));
    EXPECT_TRUE(differs([](src_conf& c) { c.a_sample_rate = 44100; }));
    src_conf n = conf(true, true);
    EXPECT_FALSE(src_conf_equal(&n, &n)); // a NaN rate is never equal
}

src_conf_switch_cap switch_cap(const char* text) {
    src_conf_switch_cap c;
    memset(&c, 0x5A, sizeof c);
    EXPECT_EQ(src_conf_switch_cap_decode(&c, text), 0);
    return c;
}

void expect_size(const src_conf_size& s, int32_t w, int32_t h, const char* what) {
    EXPECT_EQ(s.width, w) << what;
    EXPECT_EQ(s.height, h) << what;
}

TEST(src_conf, SwitchCapEmpty) {
    src_conf_switch_cap c = switch_cap("");
    EXPECT_FALSE(c.has_video || c.has_audio || c.is_multi_src || c.camera_rotation_available);
    // Clearing the struct would not be enough for these entries: m has to be 1 when the text has
    // no srot item.
    for (const srot_d2s_logic& l : c.srot_logic) {
        EXPECT_EQ(l.m, 1);
        EXPECT_EQ(l.c, 0);
    }
    for (const src_conf_cam_props& p : c.cam_props)
        EXPECT_EQ(p.mode_count, 0);
    expect_size(c.max_hq_stream_size, 0, 0, "hq");
}

TEST(src_conf, SwitchCapVideoItem) {
    src_conf_switch_cap c =
        switch_cap("video(size=640x480,1280x720,1920x1080,3840x2160;pos=front),audio,msrc");
    EXPECT_TRUE(c.has_video);
    EXPECT_TRUE(c.has_audio);
    EXPECT_TRUE(c.is_multi_src);
    // An item with pos=front counts for the front entry and also for the ANY entry, which gathers
    // the items of whatever position. The back entry must stay empty, as checked below.
    for (int32_t i : {SRC_CONF_POS_ANY, SRC_CONF_POS_FRONT}) {
        SCOPED_TRACE(i);
        const src_conf_cam_props& p = c.cam_props[i];
        EXPECT_TRUE(p.hd720_available && p.hd1080_available && p.hd2160_available);
        expect_size(p.max_size_hd1080, 1920, 1080, "hd");
        expect_size(p.max_size_hd2160, 3840, 2160, "uhd");
        expect_size(p.max_size, 3840, 2160, "largest");
        ASSERT_EQ(p.mode_count, 4);
        expect_size(p.modes[0].size, 640, 480, "first mode");
        expect_size(p.modes[3].size, 3840, 2160, "last mode");
        // Without rec and reclat in the item, its modes can record and add no latency.
        EXPECT_TRUE(p.modes[0].rec);
        EXPECT_EQ(p.modes[0].extra_latency_when_rec, 0);
    }
    const src_conf_cam_props& back = c.cam_props[SRC_CONF_POS_BACK];
    EXPECT_FALSE(back.hd720_available || back.hd1080_available || back.hd2160_available);
    EXPECT_EQ(back.mode_count, 0);
    expect_size(back.max_size, 0, 0, "back");
}

TEST(src_conf, SwitchCapModesAndSizes) {
    // Eleven sizes: only the first ten become modes; the eleventh still counts
    // for the largest size.
    std::string sizes;
    for (int i = 1; i <= 10; i++)
        sizes += std::to_string(100 * i) + "x" + std::to_string(50 * i) + ",";
    sizes += "4096x2160";
    src_conf_switch_cap c =
        switch_cap(("video(size=" + sizes + ";rec=0;reclat=0.25;pos=back,front)").c_str());
    for (const src_conf_cam_props& p : c.cam_props) {
        EXPECT_EQ(p.mode_count, 10);
        expect_size(p.modes[9].size, 1000, 500, "tenth");
        EXPECT_FALSE(p.modes[9].rec);
        EXPECT_EQ(p.modes[9].extra_latency_when_rec, 0.25f);
        expect_size(p.max_size, 4096, 2160, "largest");
        // The HD limits bound the width as well as the height. 4096x2160 has the height of UHD but
        // exceeds 3840, so the largest size within the limit is the tenth one, 1000x500.
        expect_size(p.max_size_hd2160, 1000, 500, "4096 is wider than UHD");
    }

    // Later items add modes while there is room and replace sizes only when taller.
    c = switch_cap("video(size=1920x1080;pos=back),video(size=1920x1080,2000x1080,1280x720;rec=no;pos=back),"
                   "video(size=bad,x,640x480)");
    const src_conf_cam_props& any = c.cam_props[SRC_CONF_POS_ANY];
    const src_conf_cam_props& back = c.cam_props[SRC_CONF_POS_BACK];
    // ANY collects 1 + 3 + 1 modes from the three items, and back only the 1 + 3 that name it. The
    // repeated 1920x1080 is added again rather than merged, and "bad" and "x" add nothing.
    EXPECT_EQ(any.mode_count, 5);
    EXPECT_EQ(back.mode_count, 4);
    expect_size(back.max_size, 1920, 1080, "equal heights across items keep the first");
    expect_size(any.modes[4].size, 640, 480, "malformed sizes are skipped");
    // The rec setting belongs to the item that brought the mode: the first item leaves it on,
    // while the second, with rec=no, turns it off for its own three.
    EXPECT_TRUE(back.modes[0].rec);
    EXPECT_FALSE(back.modes[1].rec);

    // Within one item the wider of two equal heights is the largest.
    c = switch_cap("video(size=1920x1080,2000x1080)");
    expect_size(c.cam_props[0].max_size, 2000, 1080, "widest");
    expect_size(c.cam_props[0].max_size_hd1080, 1920, 1080, "hd");
}

TEST(src_conf, SwitchCapDownscale) {
    // r+ includes r, so one entry sets two flags. The ds lists of video and vstream are kept
    // apart: i1-4 on the video item must not show up in the vstream flags.
    src_conf_switch_cap c = switch_cap("video(size=1280x720;ds=r+,i1-4),vstream(ds=r;enc=vp8,avc)");
    EXPECT_TRUE(c.downscale_r_available && c.downscale_rplus_available && c.downscale_i1_4_available);
    EXPECT_TRUE(c.vstream_downscale_r_available);
    EXPECT_FALSE(c.vstream_downscale_rplus_available || c.vstream_downscale_i1_4_available);
    EXPECT_TRUE(c.vstream_avc_available);
    c = switch_cap("video(ds=r),vstream(enc=vp8)");
    EXPECT_TRUE(c.downscale_r_available);
    EXPECT_FALSE(c.downscale_rplus_available);
    EXPECT_FALSE(c.vstream_avc_available);
}

TEST(src_conf, SwitchCapStreamItems) {
    struct row {
        const char* text;
        src_conf_size hq, hq30;
    };
    // A size counts as hq only if its item lists qmode=hq, and for hq30 some vfr of that item must
    // also be 30 or more. In the last row 1920x1080 at 24 wins hq, while 1280x720 at 60 is the
    // only candidate for hq30. Between 1920x1080 and 1920x800 the taller one is taken.
    const row rows[] = {
        {"vstream(size=1280x720,1920x1080;vfr=25,30;qmode=hq)", {1920, 1080}, {1920, 1080}},
        {"vstream(size=1280x720,1920x1080;vfr=25,30)", {0, 0}, {0, 0}},
        {"vstream(size=1280x720,1920x1080;vfr=25;qmode=lq,hq)", {1920, 1080}, {0, 0}},
        {"vstream(size=1920x1080,1920x800;qmode=hq)", {1920, 1080}, {0, 0}},
        {"vstream(size=1920x1080;qmode=hq;vfr=30),vstream(size=1280x720;qmode=hq;vfr=60)",
         {1920, 1080},
         {1920, 1080}},
        {"vstream(size=1280x720;qmode=hq;vfr=60),vstream(size=1920x1080;qmode=hq;vfr=24)",
         {1920, 1080},
         {1280, 720}},
    };
    for (const row& r : rows) {
        src_conf_switch_cap c = switch_cap(r.text);
        expect_size(c.max_hq_stream_size, r.hq.width, r.hq.height, r.text);
        expect_size(c.max_hq_30fps_stream_size, r.hq30.width, r.hq30.height, r.text);
        // Stream items alone do not make a source with video; that takes a video item.
        EXPECT_FALSE(c.has_video) << r.text;
    }
}

TEST(src_conf, SwitchCapRotation) {
    src_conf_switch_cap c = switch_cap("srot(m.front=-1;det=1)");
    EXPECT_TRUE(c.camera_rotation_available);
    EXPECT_TRUE(c.device_rotation_detection_available);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_FRONT].m, -1);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_BACK].m, 1);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_ANY].m, 1);

    // The plain keys m and c set only the ANY entry. The unreadable m.back=x therefore leaves back
    // at the default 1, not at the 2 given by m.
    c = switch_cap("srot(m=2;c=90;m.back=x;c.back=180;c.front=270;det=no)");
    EXPECT_FALSE(c.device_rotation_detection_available);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_ANY].m, 2);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_ANY].c, 90);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_BACK].m, 1);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_BACK].c, 180);
    EXPECT_EQ(c.srot_logic[SRC_CONF_POS_FRONT].c, 270);
}

TEST(src_conf, SwitchCapOfTheCaptureProviders) {
    // What a camera with both HD sizes announces.
    src_conf_switch_cap c = switch_cap(
        "video(size=1280x720),video(size=1920x1080),vstream(size=1920x1080;qmode=hq;vfr=30;ds=r;enc=vp8,avc),"
        "vstream(size=1280x720;qmode=hq;vfr=30;ds=r;enc=vp8,avc)");
    EXPECT_TRUE(c.has_video);
    EXPECT_EQ(c.cam_props[0].mode_count, 2);
    EXPECT_TRUE(c.cam_props[0].hd720_available && c.cam_props[0].hd1080_available);
    expect_size(c.max_hq_stream_size, 1920, 1080, "hq");
    expect_size(c.max_hq_30fps_stream_size, 1920, 1080, "hq30");
    EXPECT_TRUE(c.vstream_downscale_r_available);
    EXPECT_TRUE(c.vstream_avc_available);
}

TEST(src_conf, SwitchCapDump) {
    src_conf_switch_cap c = switch_cap(
        "video(size=1920x1080;pos=front;reclat=0.5),vstream(size=1280x720;qmode=hq;vfr=30;ds=i1-4)");
    // Capture has to start before the dump, or its lines would not be in the text taken
    // afterwards.
    tdu_log_capture_start();
    src_conf_switch_cap_dump(&c, "> ");
    const std::string out = tdu_log_capture_take();
    // pos=none is the ANY entry, so the single front mode is listed twice. max_size_hd2160 shows
    // 1920x1080 although hd2160_available is 0: the maximum is the largest size within the limit,
    // while the flag needs the UHD size itself.
    EXPECT_EQ(out, "> source:\n"
                   ">   has_video=1\n"
                   ">   has_audio=0\n"
                   ">   is_multi_src=0\n"
                   ">   downscale_r_available=0\n"
                   ">   downscale_rplus_available=0\n"
                   ">   downscale_i1_4_available=0\n"
                   ">   hd720_available=0 front=0 back=0\n"
                   ">   hd1080_available=1 front=1 back=0\n"
                   ">   hd2160_available=0 front=0 back=0\n"
                   ">   camera_rotation_available=0\n"
                   ">   max_size=1920x1080 max_front_size=1920x1080 max_back_size=0x0\n"
                   ">   max_size_hd1080=1920x1080 max_front_size_hd1080=1920x1080 max_back_size_hd1080=0x0\n"
                   ">   max_size_hd2160=1920x1080 max_front_size_hd2160=1920x1080 max_back_size_hd2160=0x0\n"
                   ">   modes:\n"
                   ">     pos=none size=1920x1080 rec=1 extra_latency_when_rec=0.5\n"
                   ">     pos=front size=1920x1080 rec=1 extra_latency_when_rec=0.5\n"
                   "> stream:\n"
                   ">   max_hq_stream_size=1280x720\n"
                   ">   max_hq_30fps_stream_size=1280x720\n"
                   ">   vstream_downscale_r_available=0\n"
                   ">   vstream_downscale_rplus_available=0\n"
                   ">   vstream_downscale_i1_4_available=1\n");
}

} // namespace
