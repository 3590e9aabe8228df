// This suite also runs under a decimal-comma locale (the "locale." tests),
// like every control-text suite of this library.
#include "support/test_locale.hpp"

#include "peer/control/cc.hpp"

#include "ctl_test_util.hpp"
#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Checks the text forms of cc_cap and cc_cmd, which both have a first-generation (n1) and a
// second-generation (n2) encoder and decoder. The table tests build records with make_cap and
// make_cmd and pass them to expect_encodes, which compares texts, or to expect_decodes, which
// compares fields through expect_same_cap and expect_same_cmd. The round-trip tests chain text_of
// with cap_from or cmd_from. The tests at the end cover number format, short buffers, bounded
// reads and argument errors. The expected values depend on how bits are packed in the flag and
// mode fields, so a new packing affects both directions and both generations.
const float NaN = std::nanf("");

// The reset runs before setup, so a case names just the fields it cares about and the others keep
// their reset values. Without it they would be indeterminate.
cc_cap make_cap(const std::function<void(cc_cap&)>& setup) {
    cc_cap c;
    cc_cap_reset(&c);
    setup(c);
    return c;
}

// Same order as make_cap. A setup that does nothing yields the plain reset record, which the
// decode tables expect wherever a text has to be ignored.
cc_cmd make_cmd(const std::function<void(cc_cmd&)>& setup) {
    cc_cmd c;
    cc_cmd_reset(&c);
    setup(c);
    return c;
}

using cap_encoder = int32_t (*)(const cc_cap*, char*, int32_t);
using cap_decoder = int32_t (*)(cc_cap*, const char*, int32_t);
using cmd_encoder = int32_t (*)(const cc_cmd*, char*, int32_t);
using cmd_decoder = int32_t (*)(cc_cmd*, const char*, int32_t);

// The type of the encoder pointer selects between the two overloads. encode_text uses its default
// buffer of 1024 bytes here, so a text of more than 1023 characters would come back cut.
std::string text_of(cap_encoder enc, const cc_cap& c) {
    return encode_text([&](char* b, int32_t s) { return enc(&c, b, s); });
}

std::string text_of(cmd_encoder enc, const cc_cmd& c) {
    return encode_text([&](char* b, int32_t s) { return enc(&c, b, s); });
}

// The length -1 makes the decoder read up to the terminating zero. A failed EXPECT_EQ is recorded
// but does not stop the test, so the record is returned and compared in any case.
cc_cap cap_from(cap_decoder dec, const std::string& text) {
    cc_cap c;
    // Four bytes of 0x5A read as a float give about 1.5e16, which is neither NaN nor a value used
    // in these tests, so a float that was not reset shows up as a difference.
    memset(&c, 0x5A, sizeof c); // decoders must reset what they do not set
    EXPECT_EQ(dec(&c, text.c_str(), -1), 0);
    return c;
}

cc_cmd cmd_from(cmd_decoder dec, const std::string& text) {
    cc_cmd c;
    memset(&c, 0x5A, sizeof c);
    EXPECT_EQ(dec(&c, text.c_str(), -1), 0);
    return c;
}

// The trace adds ctx, usually the text being decoded, to each failure below, since the line number
// alone would not tell which table row failed.
void expect_same_cap(const cc_cap& a, const cc_cap& b, const std::string& ctx) {
    SCOPED_TRACE(ctx);
    EXPECT_EQ(a.general, b.general);
    EXPECT_EQ(a.focus, b.focus);
    EXPECT_EQ(a.expo, b.expo);
    EXPECT_EQ(a.wbal, b.wbal);
    EXPECT_EQ(a.torch, b.torch);
    // Walks the floats as an array starting at expo_bias_min. This relies on 13 floats lying next
    // to each other in cc_cap, as many as full_cap sets: six min/max pairs and the stabilisation
    // latency. Adding or moving a float means adjusting the start or the count. same_float is
    // needed because NaN compares unequal to itself.
    const float* fa = &a.expo_bias_min;
    const float* fb = &b.expo_bias_min;
    for (int i = 0; i < 13; i++)
        EXPECT_TRUE(same_float(fa[i], fb[i])) << "float " << i << ": " << fa[i] << " " << fb[i];
}

void expect_same_cmd(const cc_cmd& a, const cc_cmd& b, const std::string& ctx) {
    SCOPED_TRACE(ctx);
    // The same walk over cc_cmd from poi.x: two coordinates and the eight further floats that
    // full_cmd sets, ten in all. They have to stay adjacent for the index to reach them.
    const float* fa = &a.poi.x;
    const float* fb = &b.poi.x;
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(same_float(fa[i], fb[i])) << "float " << i << ": " << fa[i] << " " << fb[i];
    EXPECT_EQ(a.focus_mode, b.focus_mode);
    EXPECT_EQ(a.expo_mode, b.expo_mode);
    EXPECT_EQ(a.wbal_mode, b.wbal_mode);
    EXPECT_EQ(a.stab_mode, b.stab_mode);
    EXPECT_EQ(a.torch_mode, b.torch_mode);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.now, b.now);
}

// A capability with every flag and every range.
cc_cap full_cap() {
    return make_cap([](cc_cap& c) {
        c.general = 1;
        // Bit 32 is left out on purpose, as is bit 128 of expo below. The decoders set 16 and 32
        // together for poi, and 64 and 128 together for exposure poi, so this record comes back
        // with extra bits that CapabilityRoundTrips masks off.
        c.focus = 1 | 2 | 4 | 8 | 16 | 64 | 128;
        c.expo = 1 | 2 | 4 | 8 | 16 | 32 | 64;
        c.wbal = 1 | 2 | 4 | 8 | 16 | 32;
        c.torch = 1 | 2 | 4;
        c.expo_bias_min = -2, c.expo_bias_max = 2;
        c.expo_aperture_min = 1.8f, c.expo_aperture_max = 16;
        c.expo_time_min = 0.0001f, c.expo_time_max = 1;
        c.expo_iso_min = 50, c.expo_iso_max = 3200;
        c.wbal_temp_min = 2000, c.wbal_temp_max = 8000;
        c.wbal_tint_min = -150, c.wbal_tint_max = 150;
        c.extra_latency_for_stab = 0.1f;
    });
}

// A command with every field set.
cc_cmd full_cmd() {
    return make_cmd([](cc_cmd& c) {
        c.poi = {0.25f, 0.75f};
        c.focus_level = 0.5f;
        c.expo_aperture = 2.8f;
        c.expo_iso = 400;
        c.expo_time = 0.01f;
        c.expo_bias = -1.5f;
        c.wbal_temp = 5600;
        c.wbal_tint = 10;
        c.torch_level = 0.7f;
        // The low three bits hold the mode and bits 8 and 16 the range. Here that is mode 2 with
        // range 24, which n2 writes as fm1=s;fm2=lwl and n1 as fm=mt: the same mode 2 has a
        // different letter in each generation.
        c.focus_mode = 2 | 24;
        // Mode 5 in the low three bits and bias switch 16 above them. n2 writes em1=f;em2=bon,
        // while n1 has no word for the bias switch and writes just em=f.
        c.expo_mode = 5 | 16;
        c.wbal_mode = 5;
        // The low two bits are the requested mode (1 is std) and the next two the status (4 is
        // ok). n1 writes stab=y and drops the status.
        c.stab_mode = 1 | 4;
        c.torch_mode = 3;
        c.seq = 200;
        c.now = true;
    });
}

// The words come out in a fixed order whatever the bits are. Exposure or white balance alone also
// brings f, so expo = 1 gives "f,e". Only bit 16 of focus yields poi; bit 32 alone gives "f". Bit
// 2 of general does not yield stab without bit 1.
TEST(cc, FirstGenerationCapabilityText) {
    expect_encodes<cc_cap>(
        cc_n1_cap_encode,
        {
            {"empty", make_cap([](cc_cap&) {}), ""},
            {"exposure only stands for f too", make_cap([](cc_cap& c) { c.expo = 1; }), "f,e"},
            {"white balance only", make_cap([](cc_cap& c) { c.wbal = 4; }), "f,wb"},
            {"focus poi", make_cap([](cc_cap& c) { c.focus = 16; }), "f,poi"},
            {"focus poi bit 32 is not poi", make_cap([](cc_cap& c) { c.focus = 32; }), "f"},
            {"enhanced stabilisation alone", make_cap([](cc_cap& c) { c.general = 2; }), ""},
            {"everything", full_cap(), "f,e,wb,poi,torch,stab"},
        });
}

// One word switches on a whole set of bits: e becomes 1 | 2 | 4 | 16 = 23, and poi sets 48 in
// focus and 192 in expo. The text has no room for a latency, so stab fills in 0.2. Unknown words
// and empty items are skipped and spaces around a word are ignored, which is why "zoom, f ,,x"
// still yields focus = 3.
TEST(cc, FirstGenerationCapabilityDecode) {
    expect_decodes<cc_cap>(
        cc_n1_cap_decode, expect_same_cap,
        {
            {"", make_cap([](cc_cap&) {})},
            {"f,e", make_cap([](cc_cap& c) { c.focus = 3, c.expo = 1 | 2 | 4 | 16; })},
            {"wb", make_cap([](cc_cap& c) { c.wbal = 1 | 2 | 4 | 32; })},
            {"poi", make_cap([](cc_cap& c) { c.focus = 48, c.expo = 192; })},
            {"stab", make_cap([](cc_cap& c) { c.general = 1, c.extra_latency_for_stab = 0.2f; })},
            {"torch", make_cap([](cc_cap& c) { c.torch = 7; })},
            {"zoom, f ,,x", make_cap([](cc_cap& c) { c.focus = 3; })},
            {"f,e,wb,poi,torch,stab", make_cap([](cc_cap& c) {
                 c.general = 1, c.focus = 3 | 48, c.expo = 1 | 2 | 4 | 16 | 192, c.wbal = 1 | 2 | 4 | 32,
                 c.torch = 7;
                 c.extra_latency_for_stab = 0.2f;
             })},
        });
}

// Either of the two poi bits is enough for the word, and both together write it once, as focus =
// 0xFF shows. A mode that can carry ranges keeps its parentheses even when none is known, hence
// "bias()". general = 3 is written like general = 1, so bit 2 does not survive encoding.
TEST(cc, SecondGenerationCapabilityText) {
    expect_encodes<cc_cap>(
        cc_n2_cap_encode,
        {
            {"empty", make_cap([](cc_cap&) {}), ""},
            {"all focus modes", make_cap([](cc_cap& c) { c.focus = 0xFF; }), "f(m=a,s,l,m,poi,swl,lwl)"},
            {"focus poi bit 32", make_cap([](cc_cap& c) { c.focus = 32; }), "f(m=poi)"},
            {"manual exposure with known ranges only", make_cap([](cc_cap& c) {
                 // A range is written only when both ends are known. Aperture and iso are complete
                 // and appear; time has just its lower end and is left out altogether.
                 c.expo = 8;
                 c.expo_aperture_min = c.expo_aperture_max = 1.8f;
                 c.expo_iso_min = 50, c.expo_iso_max = 3200;
                 c.expo_time_min = 0.001f; // the other end is unknown
             }),
             "e(m=m(ap=1.8,1.8;iso=50,3200))"},
            {"bias without range", make_cap([](cc_cap& c) { c.expo = 32; }), "e(m=bias())"},
            {"exposure poi bit 128", make_cap([](cc_cap& c) { c.expo = 128; }), "e(m=poi)"},
            {"stabilisation without latency", make_cap([](cc_cap& c) { c.general = 3; }), "stab(m=off,std)"},
            {"everything", full_cap(),
             "f(m=a,s,l,m,poi,swl,lwl),e(m=a,s,l,m(ap=1.8,16;iso=50,3200;time=0.0001,1),f,bias(bias=-2,2),"
             "poi),"
             "wb(m=a,s,l,tt(temp=2000,8000;tint=-150,150),gc,f),torch(m=onoff,dim,tally),stab(m=off,std;lat="
             "0."
             "1)"},
        });
}

// The stab group sets the latency to 0.2 unless lat holds a valid number, even when no mode bit
// results: "stab(m=off;lat=x)" leaves general at 0. Unknown keys such as x and unknown words such
// as laser are skipped without failing the decode, so newer peers can send more than this side
// knows.
TEST(cc, SecondGenerationCapabilityDecode) {
    expect_decodes<cc_cap>(
        cc_n2_cap_decode, expect_same_cap,
        {
            {"stab(m=off,std)", make_cap([](cc_cap& c) { c.general = 1, c.extra_latency_for_stab = 0.2f; })},
            {"stab(m=off,std;lat=0.1)",
             make_cap([](cc_cap& c) { c.general = 1, c.extra_latency_for_stab = 0.1f; })},
            {"stab(m=std+)", make_cap([](cc_cap& c) { c.general = 3, c.extra_latency_for_stab = 0.2f; })},
            {"stab(m=off;lat=x)", make_cap([](cc_cap& c) { c.extra_latency_for_stab = 0.2f; })},
            {"f(m=a,poi,lwl)", make_cap([](cc_cap& c) { c.focus = 1 | 48 | 128; })},
            {"f(x=a)", make_cap([](cc_cap&) {})},
            {"e(m=m(ap=1.8,1.8;iso=50,3200))", make_cap([](cc_cap& c) {
                 c.expo = 8;
                 c.expo_aperture_min = c.expo_aperture_max = 1.8f;
                 c.expo_iso_min = 50, c.expo_iso_max = 3200;
             })},
            // A pair is stored only when both ends parse completely.
            {"e(m=m(ap=1.8;iso=50,3200x;time=1,2,3))", make_cap([](cc_cap& c) { c.expo = 8; })},
            // Ranges belong to their own mode word.
            {"e(m=a(ap=1,2),bias(bias=-2,2),poi)", make_cap([](cc_cap& c) {
                 // The aperture range hangs on mode a, which takes none, so it is dropped while
                 // bit 1 is still set. The bias range is kept because it sits under bias.
                 c.expo = 1 | 32 | 192;
                 c.expo_bias_min = -2, c.expo_bias_max = 2;
             })},
            {"wb(m=tt(temp=2000,8000;tint=-150,150),gc)", make_cap([](cc_cap& c) {
                 c.wbal = 8 | 16;
                 c.wbal_temp_min = 2000, c.wbal_temp_max = 8000;
                 c.wbal_tint_min = -150, c.wbal_tint_max = 150;
             })},
            {"zoom(m=a),torch(m=onoff,tally,laser)", make_cap([](cc_cap& c) { c.torch = 5; })},
        });
}

// Compares texts first and then fields. Field equality works here because the numbers used have at
// most six significant digits and so read back as the same floats.
TEST(cc, CapabilityRoundTrips) {
    const cc_cap caps[] = {
        full_cap(), make_cap([](cc_cap& c) { c.expo = 8 | 32, c.expo_iso_min = 100, c.expo_iso_max = 200; }),
        make_cap([](cc_cap& c) { c.focus = 3, c.torch = 1; })};
    for (const cc_cap& c : caps) {
        std::string text = text_of(cc_n2_cap_encode, c);
        cc_cap back = cap_from(cc_n2_cap_decode, text);
        EXPECT_EQ(text_of(cc_n2_cap_encode, back), text);
        // Bit 32 of focus and bit 128 of exposure come back with their twins.
        back.focus &= static_cast<uint8_t>(c.focus | ~48);
        // Clears a twin bit only where the original lacked it. For full_cap, expo is 127 and comes
        // back as 255; the mask is 127 | ~192, which is 127 in eight bits, so the result is 127
        // again.
        back.expo &= static_cast<uint8_t>(c.expo | ~192);
        expect_same_cap(back, c, text);
    }
    // The first generation carries flags only: decoding and encoding again is stable.
    std::string n1 = text_of(cc_n1_cap_encode, full_cap());
    // Fields are not compared with full_cap, because n1 loses the ranges and decodes e to a fixed
    // set of modes.
    EXPECT_EQ(text_of(cc_n1_cap_encode, cap_from(cc_n1_cap_decode, n1)), n1);
}

// seq is written last and always, even when 0. Torch mode and level share one key: off is 0
// whatever the level, on is 1, tally is 0.01t, and dim writes its level or nothing if there is
// none. The t after a focus letter follows from bit 16, so 17 and 1 | 24 both give at. A mode
// without an n1 name becomes "?", and a zero mode is omitted.
TEST(cc, FirstGenerationCommandText) {
    expect_encodes<cc_cmd>(
        cc_n1_cmd_encode,
        {
            {"sequence only", make_cmd([](cc_cmd& c) { c.seq = 7; }), "seq=7"},
            {"poi", make_cmd([](cc_cmd& c) {
                 c.poi = {0.5f, 0.25f};
             }),
             "poi=0.5,0.25;seq=0"},
            {"poi with one coordinate", make_cmd([](cc_cmd& c) { c.poi.x = 0.5f; }), "seq=0"},
            {"torch off", make_cmd([](cc_cmd& c) { c.torch_mode = 1, c.torch_level = 0.3f; }),
             "torch=0;seq=0"},
            {"torch on", make_cmd([](cc_cmd& c) { c.torch_mode = 2; }), "torch=1;seq=0"},
            {"torch tally", make_cmd([](cc_cmd& c) { c.torch_mode = 4; }), "torch=0.01t;seq=0"},
            {"torch dim", make_cmd([](cc_cmd& c) { c.torch_mode = 3, c.torch_level = 0.5f; }),
             "torch=0.5;seq=0"},
            {"torch dim without level", make_cmd([](cc_cmd& c) { c.torch_mode = 3; }), "seq=0"},
            {"torch level without mode", make_cmd([](cc_cmd& c) { c.torch_level = 0.3f; }),
             "torch=0.3;seq=0"},
            {"focus auto", make_cmd([](cc_cmd& c) { c.focus_mode = 9; }), "fm=a;seq=0"},
            {"focus auto near", make_cmd([](cc_cmd& c) { c.focus_mode = 17; }), "fm=at;seq=0"},
            {"focus manual", make_cmd([](cc_cmd& c) { c.focus_mode = 10; }), "fm=m;seq=0"},
            {"focus manual near", make_cmd([](cc_cmd& c) { c.focus_mode = 18; }), "fm=mt;seq=0"},
            {"focus with the far range", make_cmd([](cc_cmd& c) { c.focus_mode = 1 | 24; }), "fm=at;seq=0"},
            {"focus mode 4 has no name", make_cmd([](cc_cmd& c) { c.focus_mode = 4; }), "fm=?;seq=0"},
            {"exposure follows focus", make_cmd([](cc_cmd& c) { c.expo_mode = 5 | 16; }), "em=f;seq=0"},
            {"exposure 4", make_cmd([](cc_cmd& c) { c.expo_mode = 4; }), "em=?;seq=0"},
            {"white balance", make_cmd([](cc_cmd& c) { c.wbal_mode = 3; }), "wbm=l;seq=0"},
            {"white balance gc", make_cmd([](cc_cmd& c) { c.wbal_mode = 4; }), "wbm=?;seq=0"},
            {"stabilisation off", make_cmd([](cc_cmd& c) { c.stab_mode = 2 | 8; }), "stab=n;seq=0"},
            {"stabilisation status only", make_cmd([](cc_cmd& c) { c.stab_mode = 4; }), "seq=0"},
            {"stabilisation 3", make_cmd([](cc_cmd& c) { c.stab_mode = 3; }), "stab=?;seq=0"},
            {"now", make_cmd([](cc_cmd& c) { c.now = true, c.seq = 255; }), "now;seq=255"},
            {"everything", full_cmd(), "poi=0.25,0.75;torch=0.7;fm=mt;em=f;wbm=?;stab=y;now;seq=200"},
        });
}

// A value counts only if it parses completely; otherwise the field keeps its reset value and the
// decode still returns 0. A focus letter without t adds range 8, so fm=m gives 2 | 8 = 10. The
// torch number chooses the mode: 0 is off, 1 is on, a value such as 0.5 is dim. now counts by its
// presence, so now=0 sets it too. seq accepts base prefixes: 0x10 is 16 and 010 is 8.
TEST(cc, FirstGenerationCommandDecode) {
    expect_decodes<cc_cmd>(
        cc_n1_cmd_decode, expect_same_cmd,
        {
            {"", make_cmd([](cc_cmd&) {})},
            {"fm=m", make_cmd([](cc_cmd& c) { c.focus_mode = 10; })},
            {"fm=a", make_cmd([](cc_cmd& c) { c.focus_mode = 9; })},
            {"fm=at", make_cmd([](cc_cmd& c) { c.focus_mode = 17; })},
            {"fm=mt", make_cmd([](cc_cmd& c) { c.focus_mode = 18; })},
            {"fm=?", make_cmd([](cc_cmd&) {})},
            {"em=f;wbm=f", make_cmd([](cc_cmd& c) { c.expo_mode = 5, c.wbal_mode = 6; })},
            {"em=m;wbm=m", make_cmd([](cc_cmd& c) { c.expo_mode = 2, c.wbal_mode = 2; })},
            {"em=mm;wbm=", make_cmd([](cc_cmd&) {})},
            {"torch=0.5", make_cmd([](cc_cmd& c) { c.torch_mode = 3, c.torch_level = 0.5f; })},
            {"torch=1", make_cmd([](cc_cmd& c) { c.torch_mode = 2, c.torch_level = 1; })},
            {"torch=0", make_cmd([](cc_cmd& c) { c.torch_mode = 1, c.torch_level = 0; })},
            {"torch=0.01t", make_cmd([](cc_cmd& c) { c.torch_mode = 4; })},
            {"torch=0.01tt", make_cmd([](cc_cmd&) {})},
            {"torch=t", make_cmd([](cc_cmd&) {})},
            {"poi=0.5,0.25", make_cmd([](cc_cmd& c) {
                 c.poi = {0.5f, 0.25f};
             })},
            {"poi=0.5", make_cmd([](cc_cmd&) {})},
            {"poi=0.5,0.25x", make_cmd([](cc_cmd&) {})},
            {"poi=0.5,0.25,1", make_cmd([](cc_cmd&) {})},
            {"stab=y", make_cmd([](cc_cmd& c) { c.stab_mode = 1; })},
            {"stab=n", make_cmd([](cc_cmd& c) { c.stab_mode = 2; })},
            {"stab=yes", make_cmd([](cc_cmd&) {})},
            {"now=0", make_cmd([](cc_cmd& c) { c.now = true; })},
            {"seq=0x10", make_cmd([](cc_cmd& c) { c.seq = 16; })},
            {"seq=010", make_cmd([](cc_cmd& c) { c.seq = 8; })},
            {"seq=7x", make_cmd([](cc_cmd&) {})},
            {"seq=", make_cmd([](cc_cmd&) {})},
            {"fl=0.5;wbtemp=3000", make_cmd([](cc_cmd&) {})}, // second-generation keys
        });
}

// Packed fields are split into two keys, and a part that is zero is omitted. expo_mode 21 is 5 +
// 16 and gives em1=f;em2=bon; stab_mode 15 is 3 + 12, and neither part has a name, so both keys
// show "?". Floats are written only when set.
TEST(cc, SecondGenerationCommandText) {
    expect_encodes<cc_cmd>(
        cc_n2_cmd_encode,
        {
            {"sequence only", make_cmd([](cc_cmd& c) { c.seq = 7; }), "seq=7"},
            {"focus auto, short range", make_cmd([](cc_cmd& c) { c.focus_mode = 17; }),
             "fm1=a;fm2=swl;seq=0"},
            {"focus range only", make_cmd([](cc_cmd& c) { c.focus_mode = 8; }), "fm2=n;seq=0"},
            {"focus mode 5", make_cmd([](cc_cmd& c) { c.focus_mode = 5 | 24; }), "fm1=?;fm2=lwl;seq=0"},
            {"exposure follows, bias on", make_cmd([](cc_cmd& c) { c.expo_mode = 21; }),
             "em1=f;em2=bon;seq=0"},
            {"bias bits 24", make_cmd([](cc_cmd& c) { c.expo_mode = 24 | 6; }), "em1=?;em2=?;seq=0"},
            {"white balance gc", make_cmd([](cc_cmd& c) { c.wbal_mode = 4; }), "wbm1=gc;seq=0"},
            {"white balance 7", make_cmd([](cc_cmd& c) { c.wbal_mode = 7; }), "wbm1=?;seq=0"},
            {"stabilisation 15", make_cmd([](cc_cmd& c) { c.stab_mode = 15; }), "stabm1=?;stabm2=?;seq=0"},
            {"stabilisation bad", make_cmd([](cc_cmd& c) { c.stab_mode = 8; }), "stabm2=bad;seq=0"},
            {"torch tally", make_cmd([](cc_cmd& c) { c.torch_mode = 4; }), "torchm1=tally;seq=0"},
            {"torch 5", make_cmd([](cc_cmd& c) { c.torch_mode = 5; }), "torchm1=?;seq=0"},
            {"everything", full_cmd(),
             "poi=0.25,0.75;fl=0.5;eap=2.8;eiso=400;etime=0.01;ebias=-1.5;wbtemp=5600;wbtint=10;torchl=0.7;"
             "fm1=s;fm2=lwl;em1=f;em2=bon;wbm1=tt;stabm1=std;stabm2=ok;torchm1=dim;now;seq=200"},
        });
}

// The two keys of a packed field are combined with or, so fm1=a;fm2=swl gives 1 | 16 = 17, and
// either key may come alone. Matching differs by key: fm1 goes by the first letter, em1 wants
// exactly one. seq=256 is dropped rather than wrapped or clamped, and seq stays 0.
TEST(cc, SecondGenerationCommandDecode) {
    expect_decodes<cc_cmd>(
        cc_n2_cmd_decode, expect_same_cmd,
        {
            {"fm1=a;fm2=swl", make_cmd([](cc_cmd& c) { c.focus_mode = 17; })},
            {"em1=f;em2=bon", make_cmd([](cc_cmd& c) { c.expo_mode = 21; })},
            {"fm1=auto", make_cmd([](cc_cmd& c) { c.focus_mode = 1; })}, // by the first letter
            {"em1=auto;em2=bias", make_cmd([](cc_cmd&) {})},             // one letter exactly
            {"em2=boff", make_cmd([](cc_cmd& c) { c.expo_mode = 8; })},
            {"wbm1=gc", make_cmd([](cc_cmd& c) { c.wbal_mode = 4; })},
            {"wbm1=tt", make_cmd([](cc_cmd& c) { c.wbal_mode = 5; })},
            {"wbm1=f", make_cmd([](cc_cmd& c) { c.wbal_mode = 6; })},
            {"stabm1=std;stabm2=bad", make_cmd([](cc_cmd& c) { c.stab_mode = 9; })},
            {"stabm1=off;stabm2=ok", make_cmd([](cc_cmd& c) { c.stab_mode = 6; })},
            {"torchm1=off", make_cmd([](cc_cmd& c) { c.torch_mode = 1; })},
            {"torchm1=on", make_cmd([](cc_cmd& c) { c.torch_mode = 2; })},
            {"fl=0.5;eap=x;eiso=1e2;etime=;ebias=-1.5y",
             make_cmd([](cc_cmd& c) { c.focus_level = 0.5f, c.expo_iso = 100; })},
            {"seq=255", make_cmd([](cc_cmd& c) { c.seq = 255; })},
            {"seq=256", make_cmd([](cc_cmd&) {})}, // 8 bits
            {"poi=1,2;now", make_cmd([](cc_cmd& c) {
                 c.poi = {1, 2}, c.now = true;
             })},
            {"fm=m;torch=1", make_cmd([](cc_cmd&) {})}, // first-generation keys
        });
}

TEST(cc, CommandRoundTrips) {
    const cc_cmd cmds[] = {
        full_cmd(),
        make_cmd([](cc_cmd& c) { c.seq = 7; }),
        make_cmd([](cc_cmd& c) {
            // These floats do not survive exactly: 12345678 is written as 1.23457e+07 and reads
            // back as 12345700. The loop therefore compares the second text with the first and not
            // the fields.
            c.focus_mode = 8, c.stab_mode = 2 | 8, c.expo_bias = 1e-7f, c.wbal_temp = 12345678;
        }),
    };
    for (const cc_cmd& c : cmds) {
        std::string text = text_of(cc_n2_cmd_encode, c);
        cc_cmd back = cmd_from(cc_n2_cmd_decode, text);
        EXPECT_EQ(text_of(cc_n2_cmd_encode, back), text);
    }
    // Everything the first generation can say survives its round trip.
    const cc_cmd n1 = make_cmd([](cc_cmd& c) {
        // Chosen so that n1 can carry each value. The fractions are exact in binary and short in
        // decimal, and focus_mode is 10 because fm=m decodes with range bit 8; a plain 2 would
        // come back as 10 and fail.
        c.poi = {0.125f, 0.5f}, c.focus_mode = 10, c.expo_mode = 3, c.wbal_mode = 6, c.stab_mode = 2,
        c.seq = 9;
        c.torch_mode = 3, c.torch_level = 0.25f, c.now = true;
    });
    std::string text = text_of(cc_n1_cmd_encode, n1);
    expect_same_cmd(cmd_from(cc_n1_cmd_decode, text), n1, text);
}

TEST(cc, SixSignificantDigitsLikePrintf) {
    // %g: six significant digits, exponent form outside 1e-4 .. 1e6.
    cc_cmd c = make_cmd([](cc_cmd& c) {
        // 100000 lies below the limit and stays plain, while 1234567 is rounded to 1.23457e+06.
        // The keys appear in the order of the encoder, not of these assignments.
        c.focus_level = 1.0f / 3, c.expo_time = 0.00001f, c.wbal_temp = 1234567, c.expo_iso = 100000;
    });
    EXPECT_EQ(text_of(cc_n2_cmd_encode, c), "fl=0.333333;eiso=100000;etime=1e-05;wbtemp=1.23457e+06;seq=0");
}

// Like snprintf, an encoder returns the length of the whole text without the terminating zero,
// however little fits, so a caller can size a buffer as result plus one.
TEST(cc, CutTextsReportTheirWholeLength) {
    const std::string whole = text_of(cc_n2_cmd_encode, full_cmd());
    const cc_cmd cmd = full_cmd();
    // Runs to the length plus one, the first size that holds the text and its zero. Size 0 passes
    // a null buffer, and size 1 has room for the zero alone.
    for (int32_t size = 0; size <= static_cast<int32_t>(whole.size()) + 1; size++) {
        int32_t r = 0;
        std::string got =
            encode_text([&](char* b, int32_t s) { return cc_n2_cmd_encode(&cmd, b, s); }, size, &r);
        EXPECT_EQ(r, static_cast<int32_t>(whole.size()));
        EXPECT_EQ(got, whole.substr(0, size > 0 ? size - 1 : 0)) << size;
    }
    const cc_cap cap = full_cap();
    const std::string cap_text = text_of(cc_n2_cap_encode, cap);
    int32_t r = 0;
    std::string got = encode_text([&](char* b, int32_t s) { return cc_n2_cap_encode(&cap, b, s); }, 20, &r);
    EXPECT_EQ(r, static_cast<int32_t>(cap_text.size()));
    // A buffer of 20 bytes holds 19 characters and the zero.
    EXPECT_EQ(got, cap_text.substr(0, 19));
}

TEST(cc, DecodersReadOnlyTheGivenLength) {
    const char text[] = "seq=12;now";
    cc_cmd c;
    // Five characters of the text are "seq=1", so the value is 1 and not 12, and now lies beyond
    // the limit.
    cc_n2_cmd_decode(&c, text, 5);
    EXPECT_EQ(c.seq, 1);
    EXPECT_FALSE(c.now);
    // A null text with length -1 is decoded like an empty one. Reusing c shows the reset, as seq
    // goes from 1 back to 0.
    cc_n1_cmd_decode(&c, nullptr, -1);
    EXPECT_EQ(c.seq, 0);
}

// Each call has one bad argument and is otherwise valid, so the error can be traced to it. Among
// negative text lengths -1 has a meaning of its own, and -2 is refused.
TEST(cc, MisuseIsAnIllegalArgument) {
    char buf[8];
    cc_cap cap;
    cc_cmd cmd;
    cc_cap_reset(&cap);
    cc_cmd_reset(&cmd);
    EXPECT_EQ(cc_n1_cap_encode(nullptr, buf, 8), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(cc_n2_cap_encode(&cap, nullptr, 8), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(cc_n1_cmd_encode(&cmd, buf, -1), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(cc_n2_cmd_decode(nullptr, "seq=1", -1), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(cc_n1_cap_decode(&cap, "f", -2), TDU_ERR_ILLEGAL_ARGUMENT);
    // Asking for the length only is fine.
    EXPECT_EQ(cc_n2_cmd_encode(&cmd, nullptr, 0), 5);
}

} // namespace
