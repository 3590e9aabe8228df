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
        return mixer_program::run(MIX_RENDER_PATH,
                                  "--scene " + dir_ + "/s.xml --frames " + std::to_string(frames) +
                                      " --out " + dir_ + "/out",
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
