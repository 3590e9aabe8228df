// mix_render scenes built by makers: every <flt> through its maker, the
// image and logo makers, <switch> between trees, unknown makers.
#include "mixer_program.hpp"
#include "mixer_render.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mixer_program::run_result;

class mix_render_makers_test : public temp_dir_test {
  protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        // Two white 16 x 8 I420 frames, and a red 16 x 16 PNG.
        std::string white;
        for (int k = 0; k < 2; ++k) {
            white.append(16 * 8, static_cast<char>(235));
            white.append(2 * 8 * 4, static_cast<char>(128));
        }
        write_file(dir_ + "/white.i420", white);
        std::vector<uint8_t> red(16 * 16 * 3, 0);
        for (size_t i = 0; i < red.size(); i += 3)
            red[i] = 255;
        ASSERT_TRUE(mixer_render::write_png(dir_ + "/red.png", 16, 16, red));
    }
    run_result run(const std::string& body, int frames) {
        write_file(dir_ + "/s.xml", body);
        return mixer_program::run({MIX_RENDER_PATH, "--scene", dir_ + "/s.xml", "--frames",
                                   std::to_string(frames), "--out", dir_ + "/out"},
                                  dir_ + "/stderr.txt");
    }
    // The pixel (x, y) of frame k of a 64 x 32 render.
    std::vector<int> px(int k, int x, int y) {
        char name[32];
        snprintf(name, sizeof name, "/out/frame-%04d.png", k);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> rgb;
        EXPECT_TRUE(mixer_render::read_png(dir_ + name, &w, &h, &rgb));
        const size_t i = static_cast<size_t>((y * w + x) * 3);
        if (i + 2 >= rgb.size()) return {};
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    std::string red_url() const { return "file://" + dir_ + "/red.png"; }
    static std::vector<std::string> lines(const std::string& out) {
        std::vector<std::string> v;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos) nl = out.size();
            v.push_back(out.substr(at, nl - at));
            at = nl + 1;
        }
        return v;
    }
    static bool near(const std::vector<int>& a, std::vector<int> b) {
        if (a.size() != 3) return false;
        for (int i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > 8) return false;
        }
        return true;
    }

    const std::string channel =
        R"(<channel index="0" file="white.i420" format="i420" width="16" height="8"/>)";
};

TEST_F(mix_render_makers_test, LogoOverAnInput) {
    // Half height 0.5 around the centre of a 64 x 32 frame (A = 2): rows 8
    // to 24, a square image, columns 24 to 40.
    run_result r = run(R"(<scene width="64" height="32">)" + channel + R"(
  <video><flt name="logo"><props><key>height</key><real>0.5</real><key>image</key><image src=")" +
                           red_url() + R"("/></props>
    <inputs><flt name="input" channel="0"/></inputs></flt></video></scene>)",
                       1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph=vfilter_overlay(vinput:0)"), std::string::npos) << r.out;
    EXPECT_TRUE(near(px(0, 32, 16), {255, 0, 0})) << "the logo";
    EXPECT_TRUE(near(px(0, 26, 10), {255, 0, 0})) << "the logo";
    EXPECT_TRUE(near(px(0, 20, 16), {255, 255, 255})) << "the input beside it";
    EXPECT_TRUE(near(px(0, 32, 4), {255, 255, 255})) << "the input above it";
}

TEST_F(mix_render_makers_test, ImageMakerShowsItsImage) {
    run_result r = run(R"(<scene width="64" height="32">
  <video><flt name="image"><props><key>image</key><image src=")" +
                           red_url() + R"("/></props></flt></video></scene>)",
                       1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph=vgen"), std::string::npos) << r.out;
    EXPECT_TRUE(near(px(0, 32, 16), {255, 0, 0})) << "fitted in the middle";
}

TEST_F(mix_render_makers_test, SwitchSendsAnOverlayInAndOut) {
    const std::string logo =
        R"(<flt name="logo"><props><key>height</key><real>0.5</real><key>image</key><image src=")" +
        red_url() + R"("/></props><inputs><flt name="input" channel="0"/></inputs></flt>)";
    run_result r = run(R"(<scene width="64" height="32">)" + channel + R"(
  <video><flt name="input" channel="0"/></video>
  <switch frame="1">)" + logo +
                           R"(</switch>
  <switch frame="3"><flt name="input" channel="0"/><transition><flt name="cut"/></transition></switch>
  <frame ts="0"/><frame ts="10000"/><frame ts="20000"/><frame ts="30000"/><frame ts="40000"/></scene>)",
                       5);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 7u) << r.out;
    EXPECT_NE(l[0].find("graph=vinput:0"), std::string::npos) << l[0];
    // The logo comes in over its duration (1 s): hidden at first, then shown.
    EXPECT_EQ(l[1], "switch 1 0") << "the base is kept: nothing of it animates";
    EXPECT_NE(l[2].find("graph=vfilter_overlay(vinput:0)"), std::string::npos) << l[2];
    EXPECT_TRUE(near(px(1, 32, 16), {255, 255, 255}));
    EXPECT_TRUE(near(px(2, 32, 16), {255, 0, 0}));
    // Back to the bare input ("cut" has no filter): the logo goes out and
    // removes itself once it has gone.
    EXPECT_EQ(l[4], "switch 3 0");
    EXPECT_NE(l[5].find("graph=vfilter_overlay(vinput:0)"), std::string::npos) << l[5];
    EXPECT_TRUE(near(px(3, 32, 16), {255, 0, 0}));
    EXPECT_NE(l[6].find("graph=vinput:0"), std::string::npos) << l[6];
    EXPECT_TRUE(near(px(4, 32, 16), {255, 255, 255}));
}

// The slot and pinp multiviews with their properties: the white input and
// the red image (a square fitted in the middle of the 64 x 32 frame).
TEST_F(mix_render_makers_test, SlotAndPinpWithTheirProperties) {
    const std::string inputs =
        R"(<inputs><flt name="input" channel="0"/><flt name="image"><props><key>image</key>
      <image src=")" +
        red_url() + R"("/></props></flt><none/><none/></inputs>)";
    run_result r = run(R"(<scene width="64" height="32">)" + channel + R"(<video><flt name="pinp"><props>
      <key>pos_x</key><real>0</real><key>pos_y</key><real>0</real><key>border_thickness</key><real>0</real>
      </props>)" + inputs + "</flt></video></scene>",
                       1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph=vfilter_pinp(vinput:0"), std::string::npos) << r.out;
    EXPECT_TRUE(near(px(0, 32, 16), {255, 0, 0})) << "the inset's middle";
    EXPECT_TRUE(near(px(0, 5, 5), {255, 255, 255})) << "the background";

    r = run(R"(<scene width="64" height="32">)" + channel +
                R"(<video><flt name="slot"><props><key>border_thickness</key><real>0</real></props>)" +
                inputs + "</flt></video></scene>",
            1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(near(px(0, 10, 16), {255, 255, 255})) << "slice 0";
    EXPECT_TRUE(near(px(0, 40, 16), {255, 0, 0})) << "slice 1, the picture where it is";
    EXPECT_TRUE(near(px(0, 60, 16), {0, 0, 0})) << "slice 1 beside the square";
}

// Split view, cockpit and flap with their properties (the flap's and the
// cockpit's through blob records, float lists among them): the white input 0
// and a red picture as input 1 on a 64 x 32 frame (A = 2, 16 pixels a unit).
TEST_F(mix_render_makers_test, SplitViewCockpitAndFlapWithTheirProperties) {
    const std::string two =
        R"(<inputs><flt name="input" channel="0"/><flt name="gen"><props><key>bg_color</key>
      <integer>0xFF0000FF</integer></props></flt><none/><none/></inputs>)";
    auto scene = [&](const std::string& kind, const std::string& props, const std::string& host = "") {
        return R"(<scene width="64" height="32">)" + channel + "<video><flt name=\"" + kind + "\"" + host +
               "><props>" + props + "</props>" + two + "</flt></video></scene>";
    };
    const std::vector<int> white = {255, 255, 255}, red = {255, 0, 0}, black = {0, 0, 0}, green = {0, 255, 0};
    struct pixel {
        int x, y;
        std::vector<int> rgb;
    };
    struct picture_case {
        const char* what;
        std::string kind, props, host, graph;
        std::vector<pixel> pixels;
    } cases[] = {
        // Separator at 75 degrees through the middle: input 0 on the left.
        {"split view, default",
         "split-view",
         "",
         "",
         "graph=vfilter_composer(vinput:0,vgen,-,-)",
         {{8, 16, white}, {56, 16, red}, {28, 16, white}, {36, 16, red}}},
        // Direction 270: input 1 on the left, a green band 0.25 wide in the middle.
        {"split view, direction and separator",
         "split-view",
         "<key>separator_direction</key><real>270</real><key>separator_thickness</key><real>0.25</real>"
         "<key>separator_color</key><integer>0x00FF00FF</integer>",
         "",
         "",
         {{8, 16, red}, {56, 16, white}, {32, 16, green}, {32, 2, green}}},
        {"split view at level 0 shows the outside channel",
         "split-view",
         "",
         R"( level="0" outside="1")",
         "",
         {{8, 16, red}, {56, 16, red}}},
        // Two pictures side by side on the bent band, pushed back (w = 1.97
        // at x = 1.03); the reflection below fades from 0.3 of the picture at
        // its top: at (48, 26) the band's y = 0.41, alpha 0.3 (1 + 0.41) / 2.
        // None with "reflection" 0 (id 20); "reflection_gap" 0.5 (id 21)
        // moves it down: at (48, 29) y = 0.67, alpha 0.25.
        {"cockpit",
         "cockpit",
         "",
         "",
         "graph=vfilter_cockpit(vinput:0,vgen,-,-)",
         {{16, 16, white}, {48, 16, red}, {16, 2, black}, {48, 26, {54, 0, 0}}}},
        {"cockpit without reflection",
         "cockpit",
         "<pblob>1400000004000000"
         "00000000</pblob>",
         "",
         "",
         {{16, 16, white}, {48, 26, black}}},
        {"cockpit with a reflection gap",
         "cockpit",
         "<pblob>15000000040000000000003f</pblob>",
         "",
         "",
         {{48, 26, black}, {48, 29, {64, 0, 0}}}},
        // At rest: input 0 turned about the left edge, input 1 as the inset
        // at the right (half height 0.5, from x = 0.68 to 1.97).
        {"flap with the default lists",
         "flap",
         "",
         "",
         "graph=vfilter_flap(vinput:0,vgen,-,-)",
         {{2, 16, white}, {20, 16, white}, {54, 16, red}, {54, 5, black}, {40, 2, black}}},
        // "scale_lst" (1.0, 0.8) and "margin_lst" (0.2, 0.03) as blob
        // records (ids 28, 29): the inset grows to half height 0.8, the
        // flap's edge leaves the frame's edge.
        {"flap with its lists",
         "flap",
         "<pblob>1c000000080000000000803fcdcc4c3f1d00000008000000cdcc4c3e8fc2f53c</pblob>",
         "",
         "",
         {{1, 16, black}, {6, 16, white}, {54, 16, red}, {54, 5, red}}},
    };
    for (const picture_case& c : cases) {
        run_result r = run(scene(c.kind, c.props, c.host), 1);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        if (!c.graph.empty()) {
            EXPECT_NE(r.out.find(c.graph), std::string::npos) << c.what << ": " << r.out;
        }
        for (const pixel& p : c.pixels) {
            std::vector<int> got = px(0, p.x, p.y);
            got.resize(3);
            EXPECT_TRUE(near(got, p.rgb)) << c.what << " at (" << p.x << ", " << p.y << "): " << got[0] << " "
                                          << got[1] << " " << got[2];
        }
    }

    // Properties that do not fit: nothing is rendered.
    struct bad_case {
        const char* what;
        std::string kind, props, message;
    } bad[] = {
        {"a float list as a number", "flap", "<key>scale_lst</key><real>0.5</real>",
         "<real> does not fit property 'scale_lst'"},
        {"a float list record cut inside an element", "flap", "<pblob>1c000000060000000000803f0000</pblob>",
         "bad <pblob> record of id 28"},
        {"a number record of the wrong size", "cockpit", "<pblob>14000000020000000000</pblob>",
         "bad <pblob> record of id 20"},
        // The split view's properties are stored as XML only (id -1).
        {"a blob record for the split view", "split-view", "<pblob>ffffffff040000000000803f</pblob>",
         "no property of id -1"},
        {"an unknown name", "cockpit", "<key>gap</key><real>0.1</real>", "no property 'gap'"},
    };
    for (const bad_case& c : bad) {
        run_result r = run(scene(c.kind, c.props), 1);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.what;
    }
}

TEST_F(mix_render_makers_test, NoFilterLeavesItsPlaceEmpty) {
    // An input channel the context lacks, a kind that has no filter: the
    // maker makes none, one log line says why for the channel.
    run_result r = run(R"(<scene width="64" height="32">)" + channel + R"(
  <video><flt name="logo"><inputs><flt name="input" channel="11"/></inputs></flt></video></scene>)",
                       1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph=vfilter_overlay(-)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("input channel 11 out of range"), std::string::npos) << r.err;
    r = run(R"(<scene width="64" height="32"><video><flt name="cut"/></video></scene>)", 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph=-"), std::string::npos) << r.out;
}

TEST_F(mix_render_makers_test, BadMakerScenes) {
    struct bad_case {
        const char* what;
        std::string tree;
        const char* message;
    } cases[] = {
        {"unknown maker", R"(<flt name="nothing"/>)", "unknown maker 'nothing'"},
        {"case matters", R"(<flt name="Logo"/>)", "unknown maker 'Logo'"},
        {"no such property", R"(<flt name="logo"><props><key>width</key><real>1</real></props></flt>)",
         "no property 'width'"},
    };
    for (const bad_case& c : cases) {
        run_result r =
            run("<scene width=\"64\" height=\"32\">" + channel + "<video>" + c.tree + "</video></scene>", 1);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.what;
    }
    run_result r = run("<scene width=\"64\" height=\"32\">" + channel +
                           "<view channel=\"0\"/><switch frame=\"0\"><flt name=\"gen\"/></switch></scene>",
                       1);
    EXPECT_EQ(r.status, 2) << "a switch needs a video tree";
}

} // namespace
