// mix_render from outside: scene files in, frame lines and PNG files out,
// exit 2 and nothing written for a bad scene.
#include "mixer_program.hpp"
#include "mixer_render.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdlib>
#include <algorithm>
#include <sys/wait.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using mixer_program::run_result;

class mix_render_test : public temp_dir_test {
  protected:
    run_result run(const std::string& args) {
        return mixer_program::run(MIX_RENDER_PATH, args, dir_ + "/stderr.txt");
    }
    std::string scene(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        write_file(path, body);
        return path;
    }
    std::vector<uint8_t> png(const std::string& path, int32_t w, int32_t h) {
        int32_t pw = 0, ph = 0;
        std::vector<uint8_t> rgb;
        EXPECT_TRUE(mixer_render::read_png(path, &pw, &ph, &rgb)) << path;
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        return rgb;
    }
    static std::vector<int> px(const std::vector<uint8_t>& rgb, int32_t w, int32_t x, int32_t y) {
        const size_t i = static_cast<size_t>((y * w + x) * 3);
        if (i + 2 >= rgb.size()) return {};
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Two I420 frames of 16 x 8: luma 16 (black) and 235 (white).
std::string i420_frames() {
    std::string s;
    for (uint8_t y : {16, 235}) {
        s.append(16 * 8, static_cast<char>(y));
        s.append(2 * 8 * 4, static_cast<char>(128));
    }
    return s;
}

TEST_F(mix_render_test, RendersFramesInTurnWithTheirTimesAndLines) {
    write_file(dir_ + "/cam.i420", i420_frames());
    const std::string sc = scene("s.xml", R"(<scene width="32" height="16">
  <!-- a comment is fine -->
  <channel index="3" file="cam.i420" format="i420" width="16" height="8" black_from="3"/>
  <channel index="0" test="1"/>
  <view channel="3"/>
</scene>)");
    const std::string out = dir_ + "/out";
    run_result r = run("--scene " + sc + " --frames 4 --out " + out + " --start-ms 100 --period-ms 40");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0 100 32x16 " + out + "/frame-0000.png graph=view\n" + "frame 1 140 32x16 " +
                         out + "/frame-0001.png graph=view\n" + "frame 2 180 32x16 " + out +
                         "/frame-0002.png graph=view\n" + "frame 3 220 32x16 " + out +
                         "/frame-0003.png graph=view\n");
    // file frame k mod 2, the black frame from frame 3 on
    const int want[] = {0, 255, 0, 0};
    for (int k = 0; k < 4; ++k) {
        char name[32];
        snprintf(name, sizeof name, "/frame-%04d.png", k);
        auto img = png(out + name, 32, 16);
        EXPECT_EQ(px(img, 32, 16, 8), (std::vector<int>{want[k], want[k], want[k]})) << "frame " << k;
    }
}

TEST_F(mix_render_test, FrameElementsGiveTheTimes) {
    const std::string sc = scene("s.xml", R"(<scene width="320" height="180">
  <channel index="1" test="1"/><view channel="1"/>
  <frame ts="5"/><frame ts="-7"/>
</scene>)");
    run_result r = run("--scene " + sc + " --frames 2 --out " + dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0 5 320x180 " + dir_ + "/frame-0000.png graph=view\nframe 1 -7 320x180 " + dir_ +
                         "/frame-0001.png graph=view\n");
    auto img = png(dir_ + "/frame-0001.png", 320, 180);
    EXPECT_EQ(px(img, 320, 0, 0), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 320, 5, 175), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 320, 160, 90), (std::vector<int>{0, 0, 0}));
}

// A packed RGB frame turned upright: rotation 90 puts the bottom-left
// quadrant at the top left.
TEST_F(mix_render_test, RotationTurnsThePicture) {
    std::string f;
    const uint8_t q[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}; // TL TR BL BR
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const uint8_t* c = q[(y < 4 ? 0 : 2) + (x < 4 ? 0 : 1)];
            f.append(reinterpret_cast<const char*>(c), 3);
        }
    }
    write_file(dir_ + "/q.rgb", f);
    const std::string sc =
        scene("s.xml", "<scene width=\"64\" height=\"64\"><channel index=\"0\" file=\"" + dir_ +
                           "/q.rgb\" format=\"rgb24\" width=\"8\" height=\"8\" rotation=\"90\" "
                           "par=\"1.0\"/><view channel=\"0\"/></scene>");
    run_result r = run("--scene " + sc + " --frames 1 --out " + dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    auto img = png(dir_ + "/frame-0000.png", 64, 64);
    EXPECT_EQ(px(img, 64, 10, 10), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 64, 50, 10), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(img, 64, 10, 50), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 64, 50, 50), (std::vector<int>{0, 255, 0}));
}

TEST_F(mix_render_test, PackedYcbcrFramesAreShown) {
    std::string f;
    for (int i = 0; i < 8 * 4; ++i)
        f += std::string("\x80\xeb\x80\xeb", 4); // white in video range
    write_file(dir_ + "/w.uyvy", f);
    const std::string sc = scene("s.xml", R"(<scene width="16" height="8">
  <channel index="10" file="w.uyvy" format="uyvy" width="8" height="8"/><view channel="10"/>
</scene>)");
    run_result r = run("--scene " + sc + " --frames 1 --out " + dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    auto img = png(dir_ + "/frame-0000.png", 16, 8);
    EXPECT_EQ(px(img, 16, 8, 4), (std::vector<int>{255, 255, 255}));
}

// One frame of a picture 16 pixels wide in rows of 20 (the 4 hidden columns
// grey or green), the top half one colour and the bottom half another, in
// each format: (Y, Cb, Cr) per half; BGRA red over blue.
std::string halves_frame(const std::string& format, const uint8_t top[3], const uint8_t bottom[3]) {
    const int bw = 20, w = 16, h = 8, cw = 10, ch = 4;
    std::string f;
    if (format == "bgra") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < bw; ++x)
                f += x >= w      ? std::string("\x00\xff\x00\xff", 4)
                     : y < h / 2 ? std::string("\x00\x00\xff\xff", 4)
                                 : std::string("\xff\x00\x00\xff", 4);
        return f;
    }
    if (format == "uyvy") {
        for (int y = 0; y < h; ++y) {
            const uint8_t* v = y < h / 2 ? top : bottom;
            for (int x = 0; x < cw; ++x) {
                const char luma = static_cast<char>(2 * x >= w ? 128 : v[0]);
                f += {static_cast<char>(v[1]), luma, static_cast<char>(v[2]), luma};
            }
        }
        return f;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < bw; ++x)
            f += static_cast<char>(x >= w ? 128 : (y < h / 2 ? top : bottom)[0]);
    for (int y = 0; y < ch; ++y) {
        const uint8_t* v = y < ch / 2 ? top : bottom;
        for (int x = 0; x < cw; ++x)
            f += format == "i420" ? std::string(1, static_cast<char>(v[1]))
                                  : std::string{static_cast<char>(v[1]), static_cast<char>(v[2])};
    }
    if (format == "i420") {
        for (int y = 0; y < ch; ++y)
            f.append(cw, static_cast<char>((y < ch / 2 ? top : bottom)[2]));
    }
    return f;
}

// Every pixel-buffer format through every way a pixel buffer reaches the
// context, rows longer than the picture: upright, in its range, only the
// visible columns.
TEST_F(mix_render_test, PixelBufferFormatsReachTheChannelEveryWay) {
    const uint8_t white[3] = {235, 128, 128}, black[3] = {16, 128, 128};
    const uint8_t dark[3] = {16, 128, 128}, full_white[3] = {255, 128, 128};
    struct via_case {
        const char* format;
        const char* via;
        const uint8_t* top;
        const uint8_t* bottom;
        std::vector<int> want_top, want_bottom;
    };
    const via_case cases[] = {
        {"nv12", "cv", white, black, {255, 255, 255}, {0, 0, 0}},
        {"nv12", "push", white, black, {255, 255, 255}, {0, 0, 0}},
        {"nv12", "push-queue", white, black, {255, 255, 255}, {0, 0, 0}},
        {"nv12f", "cv", dark, full_white, {16, 16, 16}, {255, 255, 255}}, // full range
        {"bgra", "cv", nullptr, nullptr, {255, 0, 0}, {0, 0, 255}},
        {"bgra", "push-queue", nullptr, nullptr, {255, 0, 0}, {0, 0, 255}},
        {"i420", "cv", white, black, {255, 255, 255}, {0, 0, 0}},
        {"uyvy", "push", white, black, {255, 255, 255}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " via " + c.via);
        write_file(dir_ + "/f.raw", halves_frame(c.format, c.top, c.bottom));
        const std::string sc =
            scene("s.xml", std::string("<scene width=\"32\" height=\"16\"><channel index=\"2\" "
                                       "file=\"f.raw\" format=\"") +
                               c.format + "\" width=\"16\" height=\"8\" buffer_width=\"20\" via=\"" + c.via +
                               "\"/><view channel=\"2\"/></scene>");
        run_result r = run("--scene " + sc + " --frames 2 --out " + dir_ + "/o");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "frame 0 0 32x16 " + dir_ + "/o/frame-0000.png graph=view\nframe 1 40 32x16 " +
                             dir_ + "/o/frame-0001.png graph=view\n");
        auto img = png(dir_ + "/o/frame-0001.png", 32, 16);
        auto near = [](const std::vector<int>& got, const std::vector<int>& want) {
            bool ok = got.size() == 3;
            for (size_t i = 0; ok && i < 3; ++i)
                ok = std::abs(got[i] - want[i]) <= 3;
            return ok;
        };
        for (int x : {1, 16, 30}) {
            EXPECT_TRUE(near(px(img, 32, x, 2), c.want_top))
                << "x " << x << ": " << testing::PrintToString(px(img, 32, x, 2));
            EXPECT_TRUE(near(px(img, 32, x, 13), c.want_bottom))
                << "x " << x << ": " << testing::PrintToString(px(img, 32, x, 13));
        }
    }
}

// The pushable's end is the black frame after the frames already queued;
// frames before it show the picture.
TEST_F(mix_render_test, BlackFromIsThePushablesEnd) {
    const uint8_t white[3] = {235, 128, 128};
    std::string f = halves_frame("nv12", white, white);
    write_file(dir_ + "/w.nv12", f);
    for (const char* via : {"push", "push-queue"}) {
        SCOPED_TRACE(via);
        const std::string sc = scene(
            "s.xml", std::string(R"(<scene width="16" height="8"><channel index="9" file="w.nv12" )") +
                         R"(format="nv12" width="16" height="8" buffer_width="20" black_from="2" via=")" +
                         via + R"("/><view channel="9"/></scene>)");
        run_result r = run("--scene " + sc + " --frames 4 --out " + dir_ + "/b");
        ASSERT_EQ(r.status, 0) << r.err;
        const int want[] = {255, 255, 0, 0};
        for (int k = 0; k < 4; ++k) {
            char name[32];
            snprintf(name, sizeof name, "/b/frame-%04d.png", k);
            auto img = png(dir_ + name, 16, 8);
            EXPECT_EQ(px(img, 16, 8, 4), (std::vector<int>{want[k], want[k], want[k]})) << "frame " << k;
        }
    }
}

TEST_F(mix_render_test, BadScenesExitWithTwoAndWriteNothing) {
    write_file(dir_ + "/cam.i420", i420_frames());
    const std::string ch = R"(<channel index="0" file="cam.i420" format="i420" width="16" height="8"/>)";
    struct bad_case {
        const char* what;
        std::string body;
        std::string args;
    };
    const bad_case cases[] = {
        {"not XML", "<scene", ""},
        {"other root", "<stage width=\"8\" height=\"8\"/>", ""},
        {"unknown element", "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/><video/></scene>",
         ""},
        {"unknown attribute",
         "<scene width=\"8\" height=\"8\" colour=\"1\">" + ch + "<view channel=\"0\"/></scene>", ""},
        {"missing width",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "height=\"8\"/>"
         "<view channel=\"0\"/></scene>",
         ""},
        {"bad number", "<scene width=\"8\" height=\"8x\">" + ch + "<view channel=\"0\"/></scene>", ""},
        {"index 11",
         "<scene width=\"8\" height=\"8\"><channel index=\"11\" test=\"1\"/><view channel=\"0\"/></scene>",
         ""},
        {"rotation 45",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "width=\"16\" "
         "height=\"8\" rotation=\"45\"/><view channel=\"0\"/></scene>",
         ""},
        {"nv12 has no raw frame",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"nv12\" "
         "width=\"16\" "
         "height=\"8\"/><view channel=\"0\"/></scene>",
         ""},
        {"rgb24 has no pixel buffer",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"rgb24\" "
         "width=\"16\" height=\"8\" via=\"push\"/><view channel=\"0\"/></scene>",
         ""},
        {"unknown via",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "width=\"16\" height=\"8\" via=\"pull\"/><view channel=\"0\"/></scene>",
         ""},
        {"two views",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/><view channel=\"0\"/></scene>", ""},
        {"no view", "<scene width=\"8\" height=\"8\">" + ch + "</scene>", ""},
        {"DTD and entity",
         "<!DOCTYPE scene [<!ENTITY w \"8\">]><scene width=\"&w;\" height=\"8\">" + ch +
             "<view channel=\"0\"/></scene>",
         ""},
        {"frame count",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/><frame ts=\"1\"/></scene>", ""},
        {"no whole frame",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "width=\"640\" "
         "height=\"480\"/><view channel=\"0\"/></scene>",
         ""},
        {"missing file",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"none.i420\" format=\"i420\" "
         "width=\"16\" "
         "height=\"8\"/><view channel=\"0\"/></scene>",
         ""},
        {"bad --frames", "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/></scene>",
         "--frames x"},
        {"unknown option", "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/></scene>",
         "--loop 1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string sc = scene("bad.xml", tc.body);
        const std::string out = dir_ + "/out";
        const std::string args = tc.args.empty() ? "--scene " + sc + " --frames 2 --out " + out
                                                 : "--scene " + sc + " --out " + out + " " + tc.args;
        run_result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find("mix_render: "), 0u) << r.err;
        // the usage text follows a bad command line; a bad scene is one line
        if (tc.args.empty()) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        DIR* d = opendir(out.c_str());
        EXPECT_EQ(d, nullptr) << "nothing written";
        if (d != nullptr) closedir(d);
    }
}

} // namespace

namespace {

// A 10 x 6 image whose left half is red and right half green, drawn at its
// pixel size in the middle of a 31 x 21 blue picture: top-left (10, 7).
TEST_F(mix_render_test, ImageViewIsCentredAtItsPixelSize) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(x < 5 ? 255 : 0), static_cast<uint8_t>(x < 5 ? 0 : 255), 0});
    ASSERT_TRUE(mixer_render::write_png(dir_ + "/i.png", 10, 6, rgb));
    const std::string sc = scene("s.xml", "<scene width=\"31\" height=\"21\"><view image=\"file://" + dir_ +
                                              "/i.png\" bg=\"0x0000ffff\"/></scene>");
    run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/o");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "res image 10x6 alpha=0\nframe 0 0 31x21 " + dir_ + "/o/frame-0000.png graph=view\n");
    auto img = png(dir_ + "/o/frame-0000.png", 31, 21);
    EXPECT_EQ(px(img, 31, 9, 7), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 31, 10, 7), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(img, 31, 19, 12), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(img, 31, 20, 12), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 31, 15, 13), (std::vector<int>{0, 0, 255}));
}

TEST_F(mix_render_test, TextAndMissingImageViews) {
    struct row {
        std::string view;
        std::string res;
    } rows[] = {
        {R"(<view text="" target="640x360"/>)", "res text 0x0 alpha=0"},
        {R"(<view text="x" style="width:100px; height:40px; border-radius:8px; background-color:#ffffff"/>)",
         "res text 100x40 alpha=3"},
        {R"(<view text="x" style="width:50px; height:30px; background-color:#ffffff"/>)",
         "res text 50x30 alpha=0"},
    };
    for (const row& w : rows) {
        const std::string sc = scene("s.xml", "<scene width=\"160\" height=\"90\">" + w.view + "</scene>");
        run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/t");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), w.res) << w.view;
    }
    // The text box is white over the default black background.
    auto img = png(dir_ + "/t/frame-0000.png", 160, 90);
    EXPECT_EQ(px(img, 160, 56, 31), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 160, 54, 31), (std::vector<int>{0, 0, 0}));

    const std::string sc =
        scene("m.xml", R"(<scene width="320" height="180"><view image="data:,"/></scene>)");
    run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/m");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("res image ", 0), 0u);
    auto m = png(dir_ + "/m/frame-0000.png", 320, 180);
    bool red = false;
    for (size_t i = 0; i + 2 < m.size(); i += 3)
        red = red || (m[i] > 200 && m[i + 1] < 60 && m[i + 2] < 60);
    EXPECT_TRUE(red); // the "Missing" placeholder
}

TEST_F(mix_render_test, BadResourceViewsAreBadScenes) {
    const char* views[] = {
        R"(<view image="data:," channel="1"/>)",
        R"(<view image="data:," style="x"/>)",
        R"(<view text="a" bg="red"/>)",
        R"(<view text="a" bg="0x1234567"/>)",
        R"(<view text="a" target="10"/>)",
        R"(<view text="a" target="0x10"/>)",
        R"(<view channel="1" bg="0x000000ff"/>)",
        R"(<view/>)",
        R"(<view text="a" target="10x10" other="1"/>)",
    };
    for (const char* v : views) {
        const std::string sc =
            scene("s.xml", std::string("<scene width=\"16\" height=\"16\">") + v + "</scene>");
        run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/b");
        EXPECT_EQ(r.status, 2) << v;
        EXPECT_EQ(r.out, "") << v;
    }
}

// ---- trees of source filters ------------------------------------------------------------

// A 4:3 RGB frame of 48 x 36: the left half green, the right half blue.
std::string halves_rgb() {
    std::string s;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 48; ++x) {
            s += '\0';
            s += static_cast<char>(x < 24 ? 200 : 0);
            s += static_cast<char>(x < 24 ? 0 : 200);
        }
    }
    return s;
}

TEST_F(mix_render_test, TreesOfSourceFiltersWithTheirPropsAndGraph) {
    write_file(dir_ + "/h.rgb", halves_rgb());
    const std::string ch = R"(<channel index="4" file="h.rgb" format="rgb24" width="48" height="36"/>)";
    struct tc {
        const char* what;
        std::string tree;
        const char* graph;
        std::vector<int> at_1_18, at_48_1;
    } cases[] = {
        {"fit, red bars",
         R"(<flt name="input" channel="4"><props><key>outer_fill_color</key>)"
         R"(<integer>0xFF0000FF</integer></props></flt>)",
         "vinput:4",
         {255, 0, 0},
         {0, 0, 200}},
        {"fill through a pblob record (id 22 = 1)",
         R"(<flt name="input" channel="4"><props><pblob>160000000400000001000000</pblob></props></flt>)",
         "vinput:4",
         {0, 200, 0},
         {0, 0, 200}},
        {"stretched edges",
         R"(<flt name="input" channel="4" level="0.5" outside="1" autodetach="0" start="start">)"
         R"(<props><key>outer_fill_mode</key><integer>0</integer></props></flt>)",
         "vinput:4",
         {0, 200, 0},
         {0, 0, 200}},
        {"a channel the context lacks shows black",
         R"(<flt name="input" channel="12"/>)",
         "vinput:-1",
         {0, 0, 0},
         {0, 0, 0}},
        {"zoom x2 over the covering picture",
         R"(<flt name="input" channel="4"><vptz width="64" height="36" scale="2" basis="1"/></flt>)",
         "vinput:4",
         {0, 200, 0},
         {0, 0, 200}},
        {"generator colour",
         R"(<flt name="gen"><props><key>bg_color</key><integer>0x0000FFFF</integer>)"
         R"(</props><inputs/></flt>)",
         "vgen",
         {0, 0, 255},
         {0, 0, 255}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sc = scene("t.xml", "<scene width=\"64\" height=\"36\">" + ch + "<video>" + c.tree +
                                                  "</video></scene>");
        run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/t");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "frame 0 0 64x36 " + dir_ + "/t/frame-0000.png graph=" + c.graph + "\n");
        auto img = png(dir_ + "/t/frame-0000.png", 64, 36);
        EXPECT_EQ(px(img, 64, 1, 18), c.at_1_18);
        EXPECT_EQ(px(img, 64, 48, 1), c.at_48_1);
    }
}

// The generator's image resource is fitted like a channel's picture, its
// bars in the outer fill colour.
TEST_F(mix_render_test, GeneratorShowsItsImageFitted) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(x < 20 ? 255 : 0), static_cast<uint8_t>(x < 20 ? 0 : 255), 0});
    ASSERT_TRUE(mixer_render::write_png(dir_ + "/i.png", 40, 30, rgb));
    const std::string sc = scene("g.xml", R"(<scene width="64" height="36"><video><flt name="gen"><props>)"
                                          R"(<key>outer_fill_color</key><integer>0x0000FFFF</integer>)"
                                          R"(<key>image_res</key><image src="file://)" +
                                              dir_ + R"(/i.png"/></props></flt></video></scene>)");
    run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/g");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0 0 64x36 " + dir_ + "/g/frame-0000.png graph=vgen\n");
    auto img = png(dir_ + "/g/frame-0000.png", 64, 36);
    EXPECT_EQ(px(img, 64, 2, 18), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 64, 12, 18), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(img, 64, 50, 18), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(img, 64, 61, 30), (std::vector<int>{0, 0, 255}));
}

// The frame aspect ratio of the output is the scene's aspect: a 4:3
// picture fits a frame of aspect 4:3 whatever the pixel size.
TEST_F(mix_render_test, SceneAspectSetsTheOutputsFrameAspect) {
    write_file(dir_ + "/h.rgb", halves_rgb());
    const std::string sc =
        scene("a.xml", R"(<scene width="64" height="36" aspect="1.3333333">)"
                       R"(<channel index="0" file="h.rgb" format="rgb24" width="48" height="36"/>)"
                       R"(<video><flt name="input" channel="0"><props><key>outer_fill_color</key>)"
                       R"(<integer>0xFF0000FF</integer></props></flt></video></scene>)");
    run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/a");
    ASSERT_EQ(r.status, 0) << r.err;
    auto img = png(dir_ + "/a/frame-0000.png", 64, 36);
    // no bars: the picture is stretched over the whole output
    EXPECT_EQ(px(img, 64, 1, 18), (std::vector<int>{0, 200, 0}));
    EXPECT_EQ(px(img, 64, 62, 18), (std::vector<int>{0, 0, 200}));
}

// The same 1920 x 1080 frame through voutput_image and voutput_cv (first
// row of the pixel buffer at the top).
TEST_F(mix_render_test, ImageAndCvOutputsGiveTheSame1080pFrame) {
    write_file(dir_ + "/h.rgb", halves_rgb());
    std::vector<std::vector<uint8_t>> frames;
    for (const char* output : {"image", "cv"}) {
        SCOPED_TRACE(output);
        const std::string sc = scene(
            "c.xml", std::string(R"(<scene width="1920" height="1080" output=")") + output + R"(">)" +
                         R"(<channel index="0" file="h.rgb" format="rgb24" width="48" height="36"/>)" +
                         R"(<channel index="1" test="1"/>)" +
                         R"(<video><flt name="gen"><props><key>test_pattern</key><integer>6</integer>)" +
                         R"(</props></flt></video></scene>)");
        const std::string out = dir_ + "/" + output;
        run_result r = run("--scene " + sc + " --frames 1 --start-ms 300 --out " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        frames.push_back(png(out + "/frame-0000.png", 1920, 1080));
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0] == frames[1]);
    // a square of the pattern is in the upper half at 300 ms
    const double th = 2 * M_PI * 300 / 2000;
    const int x = static_cast<int>(960 + 0.8 * std::cos(th) * 540),
              y = static_cast<int>(540 - 0.8 * std::sin(th) * 540);
    EXPECT_EQ(px(frames[1], 1920, x, y), (std::vector<int>{255, 0, 0}));
}

TEST_F(mix_render_test, BadTreesAreBadScenes) {
    write_file(dir_ + "/h.rgb", halves_rgb());
    const char* trees[] = {
        R"(<flt name="crossfade"/>)",
        R"(<flt name="input"/>)",
        R"(<flt name="gen" channel="1"/>)",
        R"(<flt name="input" channel="x1"/>)",
        R"(<flt name="input" channel="1"><inputs><none/></inputs></flt>)",
        R"(<flt name="input" channel="1"><props><key>bg_color</key><integer>1</integer></props></flt>)",
        R"(<flt name="input" channel="1"><props><key>reframing_mode</key><real>1</real></props></flt>)",
        R"(<flt name="input" channel="1"><props><key>reframing_mode</key></props></flt>)",
        R"(<flt name="input" channel="1"><props><pblob>1600000004000000</pblob></props></flt>)",
        R"(<flt name="input" channel="1"><props><pblob>010000000400000001000000</pblob></props></flt>)",
        R"(<flt name="input" channel="1"><props><pblob>zz</pblob></props></flt>)",
        R"(<flt name="gen"><vptz width="1" height="1" scale="1" basis="0"/></flt>)",
        R"(<flt name="input" channel="1"><vptz width="1" height="1" scale="1" basis="2"/></flt>)",
        R"(<flt name="input" channel="1" start="later"/>)",
        R"(<flt name="input" channel="1" autodetach="yes"/>)",
        R"(<flt name="input" channel="1" level="x"/>)",
        R"(<flt name="input" channel="1"><props/><props/></flt>)",
        R"(<flt name="input" channel="1"/><flt name="gen"/>)",
        R"(<filter name="gen"/>)",
    };
    for (const char* t : trees) {
        const std::string sc =
            scene("s.xml", std::string("<scene width=\"16\" height=\"16\"><video>") + t + "</video></scene>");
        run_result r = run("--scene " + sc + " --frames 1 --out " + dir_ + "/b");
        EXPECT_EQ(r.status, 2) << t << "\n" << r.err;
        EXPECT_EQ(r.out, "") << t;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        DIR* d = opendir((dir_ + "/b").c_str());
        EXPECT_EQ(d, nullptr) << t << ": nothing written";
        if (d != nullptr) closedir(d);
    }
    const std::string sc =
        scene("s.xml", R"(<scene width="16" height="16" output="gl"><view channel="1"/></scene>)");
    EXPECT_EQ(run("--scene " + sc + " --frames 1 --out " + dir_ + "/b").status, 2);
}

} // namespace
