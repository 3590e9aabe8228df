// mix_render from outside: scene files in, frame lines and PNG files out,
// exit 2 and nothing written for a bad scene.
#include "mixer_program.hpp"
#include "mixer_render.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using mixer_program::run_result;

// Drives the mix_render program as a child process and judges it by what it leaves behind. A test
// writes its input files and a scene into dir_, calls run with the command line, then checks the
// exit status, the text on standard output and standard error, and single pixels of the PNG files
// read back. The order matters: the scene names its files, so they have to exist before run is
// called. The helpers share dir_ alone, so a loop that uses one scene name or output folder again
// replaces what its earlier turn wrote.
class mix_render_test : public temp_dir_test {
  protected:
    // With a bound in seconds: the program is ended past it.
    run_result run(std::vector<std::string> args, int bound_s = 0) {
        // The program path goes in first and the timeout prefix second, both at the front, so the
        // final command reads "timeout -s KILL 120 <program> --scene ...". Swapping the two
        // inserts would hand the timeout words to mix_render as arguments.
        args.insert(args.begin(), MIX_RENDER_PATH);
        // KILL cannot be caught, so a program stuck in a blocking open or an endless read still
        // ends. With the default bound of 0 no timeout is put in front.
        if (bound_s > 0) args.insert(args.begin(), {"timeout", "-s", "KILL", std::to_string(bound_s)});
        return mixer_program::run(args, dir_ + "/stderr.txt");
    }
    // Returns the path so that it can go straight after --scene. The folder matters: the tests
    // name files such as cam.i420 without a path, and those lie in dir_ next to the scene.
    std::string scene(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        write_file(path, body);
        return path;
    }
    // Reads a PNG as RGB rows and checks its size against what the test expects. The checks are
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void; after a mismatch the
    // pixels are still returned, and the caller goes on with them.
    std::vector<uint8_t> png(const std::string& path, int32_t w, int32_t h) {
        int32_t pw = 0, ph = 0;
        std::vector<uint8_t> rgb;
        EXPECT_TRUE(mixer_render::read_png(path, &pw, &ph, &rgb)) << path;
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        return rgb;
    }
    // One pixel as three ints, which print as plain numbers when a comparison fails. w is the
    // width the caller expects, not one read from the file. A position past the end gives an empty
    // vector, which equals no three-part colour, so a picture that could not be read fails the
    // comparison instead of being read out of bounds.
    static std::vector<int> px(const std::vector<uint8_t>& rgb, int32_t w, int32_t x, int32_t y) {
        // Three bytes a pixel, rows top first and without padding: x 16, y 8 at w 32 is (8 * 32 +
        // 16) * 3 = 816.
        const size_t i = static_cast<size_t>((y * w + x) * 3);
        if (i + 2 >= rgb.size()) return {};
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Two I420 frames of 16 x 8: luma 16 (black) and 235 (white).
std::string i420_frames() {
    // Each frame is 128 luma bytes followed by two chroma planes of 8 x 4, 64 bytes in all at the
    // neutral value 128. That makes 192 bytes a frame and 384 for the file, which is how a reader
    // finds two whole frames in it.
    std::string s;
    for (uint8_t y : {16, 235}) {
        s.append(16 * 8, static_cast<char>(y));
        s.append(2 * 8 * 4, static_cast<char>(128));
    }
    return s;
}

// Covers the plain path from a raw file to the view: the file's frames wrap around, black_from
// ends them, and each frame line carries its time, size, path and graph. Channel 0 is declared but
// not viewed, so its test picture must not show.
TEST_F(mix_render_test, RendersFramesInTurnWithTheirTimesAndLines) {
    write_file(dir_ + "/cam.i420", i420_frames());
    const std::string sc = scene("s.xml", R"(<scene width="32" height="16">
  <!-- a comment is fine -->
  <channel index="3" file="cam.i420" format="i420" width="16" height="8" black_from="3"/>
  <channel index="0" test="1"/>
  <view channel="3"/>
</scene>)");
    const std::string out = dir_ + "/out";
    // Frame n is due at 100 + n * 40, which gives the times 100, 140, 180 and 220 in the lines
    // below.
    run_result r =
        run({"--scene", sc, "--frames", "4", "--out", out, "--start-ms", "100", "--period-ms", "40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0 100 32x16 " + out + "/frame-0000.png graph=view\n" + "frame 1 140 32x16 " +
                         out + "/frame-0001.png graph=view\n" + "frame 2 180 32x16 " + out +
                         "/frame-0002.png graph=view\n" + "frame 3 220 32x16 " + out +
                         "/frame-0003.png graph=view\n");
    // file frame k mod 2, the black frame from frame 3 on
    const int want[] = {0, 255, 0, 0};
    // Frame 2 is black because the two file frames start over (2 mod 2 = 0). Frame 3 would be the
    // white one (3 mod 2 = 1), so it is the frame that shows black_from="3" at work.
    for (int k = 0; k < 4; ++k) {
        char name[32];
        snprintf(name, sizeof name, "/frame-%04d.png", k);
        // The 16 x 8 picture and the 32 x 16 output have the same shape, so the picture covers the
        // output and its middle pixel is enough for a flat frame.
        auto img = png(out + name, 32, 16);
        EXPECT_EQ(px(img, 32, 16, 8), (std::vector<int>{want[k], want[k], want[k]})) << "frame " << k;
    }
}

// Times written in the scene take the place of the start and period options, and they need not
// rise or be positive: 5 is followed by -7. There are two frame elements because the run asks for
// two frames; a differing count is one of the bad scenes further down.
TEST_F(mix_render_test, FrameElementsGiveTheTimes) {
    const std::string sc = scene("s.xml", R"(<scene width="320" height="180">
  <channel index="1" test="1"/><view channel="1"/>
  <frame ts="5"/><frame ts="-7"/>
</scene>)");
    run_result r = run({"--scene", sc, "--frames", "2", "--out", dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0 5 320x180 " + dir_ + "/frame-0000.png graph=view\nframe 1 -7 320x180 " + dir_ +
                         "/frame-0001.png graph=view\n");
    // The second frame is the one looked at, so the test picture has to be drawn at the negative
    // time as well. It is white at the top left corner and near the bottom left one, and black in
    // the middle.
    auto img = png(dir_ + "/frame-0001.png", 320, 180);
    EXPECT_EQ(px(img, 320, 0, 0), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 320, 5, 175), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 320, 160, 90), (std::vector<int>{0, 0, 0}));
}

// A packed RGB frame turned upright: rotation 90 puts the bottom-left
// quadrant at the top left.
TEST_F(mix_render_test, RotationTurnsThePicture) {
    // The file is 8 x 8 pixels of three bytes, each quadrant 4 x 4 in its own colour, so any turn
    // or mirroring of the picture moves at least one colour to a place where it is not expected.
    std::string f;
    const uint8_t q[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}; // TL TR BL BR
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Picks the quadrant as row half times two plus column half: x 5, y 6 gives 2 + 1 = 3,
            // the bottom right one, white.
            const uint8_t* c = q[(y < 4 ? 0 : 2) + (x < 4 ? 0 : 1)];
            f.append(reinterpret_cast<const char*>(c), 3);
        }
    }
    write_file(dir_ + "/q.rgb", f);
    // The picture is named by its full path here, unlike the scenes that give a bare file name.
    // Picture and output are both square and par is 1.0, so nothing is left uncovered after the
    // turn.
    const std::string sc =
        scene("s.xml", "<scene width=\"64\" height=\"64\"><channel index=\"0\" file=\"" + dir_ +
                           "/q.rgb\" format=\"rgb24\" width=\"8\" height=\"8\" rotation=\"90\" "
                           "par=\"1.0\"/><view channel=\"0\"/></scene>");
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto img = png(dir_ + "/frame-0000.png", 64, 64);
    // The turn is clockwise: bottom left (blue) goes to the top left, top left (red) to the top
    // right, bottom right (white) to the bottom left and top right (green) to the bottom right.
    // One picture pixel covers 8 x 8 here, so 10 and 50 lie well away from the seams at 32.
    EXPECT_EQ(px(img, 64, 10, 10), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 64, 50, 10), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(img, 64, 10, 50), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 64, 50, 50), (std::vector<int>{0, 255, 0}));
}

// Channel 10 is the highest index a scene may use, as the bad scene with index 11 shows. No via is
// given, so this is the way of a raw frame and not that of a pixel buffer.
TEST_F(mix_render_test, PackedYcbcrFramesAreShown) {
    std::string f;
    // Four bytes hold two pixels (Cb, Y, Cr, Y), so 8 x 8 pixels take 32 groups, 128 bytes. Luma
    // 0xeb is 235 and chroma 0x80 is 128, which is neutral.
    for (int i = 0; i < 8 * 4; ++i)
        f += std::string("\x80\xeb\x80\xeb", 4); // white in video range
    write_file(dir_ + "/w.uyvy", f);
    const std::string sc = scene("s.xml", R"(<scene width="16" height="8">
  <channel index="10" file="w.uyvy" format="uyvy" width="8" height="8"/><view channel="10"/>
</scene>)");
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto img = png(dir_ + "/frame-0000.png", 16, 8);
    // The picture is square and the output twice as wide as high, so the middle is the place
    // looked at; the sides say nothing about the colour conversion.
    EXPECT_EQ(px(img, 16, 8, 4), (std::vector<int>{255, 255, 255}));
}

// One frame of a picture 16 pixels wide in rows of 20 (the 4 hidden columns
// grey or green), the top half one colour and the bottom half another, in
// each format: (Y, Cb, Cr) per half; BGRA red over blue.
std::string halves_frame(const std::string& format, const uint8_t top[3], const uint8_t bottom[3]) {
    // bw is the row length in the buffer and w the part that may be seen. cw and ch are the chroma
    // size of the whole buffer, hidden columns included: 20 / 2 = 10 and 8 / 2 = 4.
    const int bw = 20, w = 16, h = 8, cw = 10, ch = 4;
    std::string f;
    // This branch returns before top and bottom are read, so callers may pass null for them with
    // bgra. Its colours are fixed: red above, blue below, and green in the hidden columns, where
    // it would stand out against both.
    if (format == "bgra") {
        // The bytes are in the order blue, green, red, alpha, so 00 00 ff ff is opaque red. The
        // strings are built with their length of 4 because they hold zero bytes, at which a plain
        // literal would end.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < bw; ++x)
                f += x >= w      ? std::string("\x00\xff\x00\xff", 4)
                     : y < h / 2 ? std::string("\x00\x00\xff\xff", 4)
                                 : std::string("\xff\x00\x00\xff", 4);
        return f;
    }
    // Packed 4:2:2 has chroma in every row, so this loop runs over all 8 rows and writes 10 groups
    // of two pixels in each: 40 bytes a row, 320 in all.
    if (format == "uyvy") {
        for (int y = 0; y < h; ++y) {
            const uint8_t* v = y < h / 2 ? top : bottom;
            for (int x = 0; x < cw; ++x) {
                // x counts pairs, so 2 * x is the pair's first column: x 8 is column 16, the first
                // hidden one. Only the luma turns grey there; the chroma stays that of the half.
                const char luma = static_cast<char>(2 * x >= w ? 128 : v[0]);
                f += {static_cast<char>(v[1]), luma, static_cast<char>(v[2]), luma};
            }
        }
        return f;
    }
    // What is left are the planar formats, which begin with the same luma plane of 20 x 8 = 160
    // bytes. A name other than bgra, uyvy and i420 is laid out as nv12, which is how nv12f gets
    // its bytes.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < bw; ++x)
            f += static_cast<char>(x >= w ? 128 : (y < h / 2 ? top : bottom)[0]);
    // For i420 this writes the Cb plane alone, 40 bytes; for nv12 it writes Cb and Cr in turn, 80
    // bytes.
    for (int y = 0; y < ch; ++y) {
        const uint8_t* v = y < ch / 2 ? top : bottom;
        // The braces around the two chars matter: they make a string of two characters, where
        // parentheses would mean a count and a fill character.
        for (int x = 0; x < cw; ++x)
            f += format == "i420" ? std::string(1, static_cast<char>(v[1]))
                                  : std::string{static_cast<char>(v[1]), static_cast<char>(v[2])};
    }
    // The Cr plane has to follow the whole Cb plane. With it an i420 frame has 160 + 40 + 40 = 240
    // bytes, as many as an nv12 frame.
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
    // dark has the same three bytes as black above. Read as full range they stay grey 16 instead
    // of becoming 0, which is how the nv12f case tells the two ranges apart.
    const uint8_t dark[3] = {16, 128, 128}, full_white[3] = {255, 128, 128};
    // One row of the table: a format, the way it takes to the context, the colours put into the
    // file and the colours expected on screen. top and bottom are null for bgra, whose colours are
    // fixed in halves_frame.
    struct via_case {
        const char* format;
        const char* via;
        const uint8_t* top;
        const uint8_t* bottom;
        std::vector<int> want_top, want_bottom;
    };
    // The halves differ in every row, so a picture drawn upside down swaps want_top and
    // want_bottom and fails both checks.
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
        // The file holds a single frame, so both rendered frames show it. It is written anew on
        // each turn, before the scene that names it is run.
        write_file(dir_ + "/f.raw", halves_frame(c.format, c.top, c.bottom));
        const std::string sc =
            scene("s.xml", std::string("<scene width=\"32\" height=\"16\"><channel index=\"2\" "
                                       "file=\"f.raw\" format=\"") +
                               c.format + "\" width=\"16\" height=\"8\" buffer_width=\"20\" via=\"" + c.via +
                               "\"/><view channel=\"2\"/></scene>");
        run_result r = run({"--scene", sc, "--frames", "2", "--out", dir_ + "/o"});
        ASSERT_EQ(r.status, 0) << r.err;
        // No time options are given, so this also fixes the defaults: the first frame is at 0 ms
        // and the next one 40 ms later.
        EXPECT_EQ(r.out, "frame 0 0 32x16 " + dir_ + "/o/frame-0000.png graph=view\nframe 1 40 32x16 " +
                             dir_ + "/o/frame-0001.png graph=view\n");
        // The second frame is read, so the picture has to be there still once the first draw is
        // over.
        auto img = png(dir_ + "/o/frame-0001.png", 32, 16);
        // Lets each part be off by up to 3 for rounding in the conversion. The size check comes
        // first, so an empty pixel counts as a mismatch and its parts are not read.
        auto near = [](const std::vector<int>& got, const std::vector<int>& want) {
            bool ok = got.size() == 3;
            for (size_t i = 0; ok && i < 3; ++i)
                ok = std::abs(got[i] - want[i]) <= 3;
            return ok;
        };
        // The output is twice the visible picture, so x 30 samples column 30.5 / 2 = 15.25, inside
        // the last visible one. Were the whole row of 20 stretched over the output, the same x
        // would fall at about column 19, which is hidden and grey or green. Rows 2 and 13 lie on
        // either side of the seam at row 8.
        for (int x : {1, 16, 30}) {
            EXPECT_TRUE(near(px(img, 32, x, 2), c.want_top))
                << "x " << x << ": " << testing::PrintToString(px(img, 32, x, 2));
            EXPECT_TRUE(near(px(img, 32, x, 13), c.want_bottom))
                << "x " << x << ": " << testing::PrintToString(px(img, 32, x, 13));
        }
    }
}

// A pushed 4:2:0 picture turned and stretched (rotation 270 or 90 with a
// pixel aspect ratio of 2 or 1/2: one axis of the picture drawn at twice
// its texels) against every pixel computed here as the GL draws the
// planes: each plane sampled linearly at the pixel's centre (edges
// clamped), the colour through the BT.709 video-range matrix. The picture
// is blocks of 40 x 30 pixels, flat or a luma ramp, in colours inside the
// RGB cube; pixels whose samples reach into another block are left out
// (where colours meet, an RGBA copy filtered after conversion differs from
// the planes converted after filtering). 3 levels of tolerance.
TEST_F(mix_render_test, PushedPictureTurnedAndStretchedMatchesItsPlanes) {
    // One way to turn and stretch the picture, with the output size that just holds it, so the
    // picture fills the output without bars and the mapping from pixel to picture further down
    // stays a plain ratio.
    struct turn_case {
        const char* format;
        int32_t rotation;
        const char* par;
        int32_t out_w, out_h;
    };
    // With par 2 the 320 columns count as 640, and after the turn they run down the output: 180 x
    // 640. With par 0.5 they count as 160, so the turned picture is 180 by 160, doubled here to
    // 360 x 320. In each case one axis is drawn at twice its texels and the other one to one.
    const turn_case cases[] = {
        {"nv12", 270, "2", 180, 640},
        {"i420", 270, "2", 180, 640},
        {"nv12", 90, "0.5", 360, 320},
    };
    constexpr int32_t W = 320, H = 180, CW = W / 2, CH = H / 2;
    // Y, Cb, Cr of a block, and whether its luma ramps left to right.
    auto block = [](int32_t x, int32_t y) {
        // Built once and static, because block returns a pointer into this table and the
        // comparison below uses that pointer to tell blocks apart.
        static const int32_t colours[6][3] = {{60, 110, 140}, {180, 128, 128}, {120, 150, 100},
                                              {90, 100, 160}, {150, 140, 120}, {100, 128, 128}};
        // The picture has 8 blocks across and 6 down. A step sideways changes the number by 1 and
        // a step down by 3, modulo 6, so blocks that touch, also at a corner, never share a
        // colour. For x 130, y 40 it is (3 + 3) % 6 = 0, and column 3 is odd, so its luma ramps.
        const int32_t b = (x / 40 + 3 * (y / 30)) % 6;
        return std::pair<const int32_t*, bool>(colours[b], (x / 40) % 2 == 1);
    };
    std::vector<uint8_t> Y(W * H), Cb(CW * CH), Cr(CW * CH);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            auto [c, ramp] = block(x, y);
            // The ramp runs from -20 to +19 around the block's luma. The lowest table value is 60
            // and the highest 180, so the result stays within 40 to 199 and does not wrap in the
            // byte.
            Y[y * W + x] = static_cast<uint8_t>(c[0] + (ramp ? (x % 40) - 20 : 0));
        }
    }
    for (int32_t y = 0; y < CH; ++y) {
        for (int32_t x = 0; x < CW; ++x) {
            // A chroma sample takes the colour at twice its position. Blocks are 40 x 30, both
            // even, so the 2 x 2 luma pixels of a sample lie in one block and no sample has to mix
            // two colours.
            Cb[y * CW + x] = static_cast<uint8_t>(block(2 * x, 2 * y).first[1]);
            Cr[y * CW + x] = static_cast<uint8_t>(block(2 * x, 2 * y).first[2]);
        }
    }
    // Linear texture sampling at (x, y), given in texels of the plane p. It needs no GL, so the
    // expected picture does not come from the code under test.
    auto linear = [](const std::vector<uint8_t>& p, int32_t w, int32_t h, double x, double y) {
        // Texel centres lie at half positions, hence the shift: x 2.0 becomes 1.5, which is texels
        // 1 and 2 in equal parts.
        x -= 0.5;
        y -= 0.5;
        // floor and not a cast, because positions left of the first centre are negative: -0.5 has
        // to give -1 with a weight of 0.5, where a cast would give 0.
        const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
        // Indices beyond the plane take its nearest edge texel, so texel -1 reads texel 0 and the
        // lookup stays inside the vector.
        auto at = [&](double xx, double yy) {
            const int32_t cx = std::clamp(static_cast<int32_t>(xx), 0, w - 1);
            const int32_t cy = std::clamp(static_cast<int32_t>(yy), 0, h - 1);
            return static_cast<double>(p[static_cast<size_t>(cy * w + cx)]);
        };
        // The four weights add up to 1, so a flat area keeps its value exactly as far as rounding
        // allows.
        return at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) +
               at(x0, y0 + 1) * (1 - fx) * fy + at(x0 + 1, y0 + 1) * fx * fy;
    };
    for (const turn_case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " rotation " + std::to_string(c.rotation));
        // Both layouts start with the same luma plane and differ in the chroma alone: nv12 has the
        // pairs side by side, i420 one plane after the other. Either way the file is 320 * 180 * 3
        // / 2 = 86400 bytes.
        std::string f(Y.begin(), Y.end());
        if (std::string(c.format) == "nv12") {
            for (int32_t i = 0; i < CW * CH; ++i)
                f += {static_cast<char>(Cb[static_cast<size_t>(i)]),
                      static_cast<char>(Cr[static_cast<size_t>(i)])};
        } else {
            f.append(Cb.begin(), Cb.end());
            f.append(Cr.begin(), Cr.end());
        }
        write_file(dir_ + "/t.yuv", f);
        const std::string sc = scene(
            "s.xml", "<scene width=\"" + std::to_string(c.out_w) + "\" height=\"" + std::to_string(c.out_h) +
                         "\"><channel index=\"1\" file=\"t.yuv\" format=\"" + c.format +
                         "\" width=\"320\" height=\"180\" rotation=\"" + std::to_string(c.rotation) +
                         "\" par=\"" + c.par + "\" via=\"push\"/><view channel=\"1\"/></scene>");
        run_result r = run({"--scene", sc, "--frames", "2", "--out", dir_ + "/t"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto img = png(dir_ + "/t/frame-0001.png", c.out_w, c.out_h);
        // ASSERT, because the loop below reads three parts of each pixel without asking whether px
        // returned any.
        ASSERT_EQ(img.size(), static_cast<size_t>(c.out_w * c.out_h * 3));
        // compared counts the pixels that were judged, off those beyond the tolerance, and worst
        // keeps the largest difference seen, so one failure message sums up the whole picture.
        int32_t compared = 0, off = 0, worst = 0;
        std::string first;
        for (int32_t oy = 0; oy < c.out_h; ++oy) {
            for (int32_t ox = 0; ox < c.out_w; ++ox) {
                // The quad's (u, v), v up, to the picture's (s, t), t down.
                const double u = (ox + 0.5) / c.out_w, v = 1.0 - (oy + 0.5) / c.out_h;
                // For 270 the output's top left pixel has u near 0 and v near 1, so s is near 1
                // and t near 0: the picture's top right corner, a quarter turn against the clock.
                // For 90 both are mirrored and the same pixel shows the bottom left corner, as in
                // RotationTurnsThePicture.
                const double s = c.rotation == 270 ? v : 1.0 - v, t = c.rotation == 270 ? u : 1.0 - u;
                const double xs = s * W, ys = t * H;
                const auto b = block(static_cast<int32_t>(xs), static_cast<int32_t>(ys)).first;
                // The reach is 3 luma pixels because a linear chroma sample uses two texels per
                // axis, each two luma pixels wide, which together lie within 3 of the sampling
                // point. Testing the four corners is enough, since a block is wider and higher
                // than the 6 pixels between them. The bounds are tested before block is called, so
                // it gets no negative position.
                bool inside = true;
                for (double dx : {-3.0, 3.0})
                    for (double dy : {-3.0, 3.0})
                        inside =
                            inside && xs + dx >= 0 && xs + dx < W && ys + dy >= 0 && ys + dy < H &&
                            block(static_cast<int32_t>(xs + dx), static_cast<int32_t>(ys + dy)).first == b;
                if (!inside) continue;
                // Takes luma from 16..235 to 0..1: the factor is 255 / 219 and the offset 16 /
                // 255. A flat luma of 180 gives (180 - 16) / 219 = 0.7489, which is 191 in all
                // three parts when the chroma is 128.
                const double yn = 1.1643835 * (linear(Y, W, H, xs, ys) / 255.0 - 0.0627451);
                // Chroma is centred on 128 / 255 and scaled by 255 / 224. The position is halved
                // because the chroma planes have half the luma size along both axes.
                const double cb = 1.1383928 * (linear(Cb, CW, CH, xs / 2, ys / 2) / 255.0 - 0.5019608);
                const double cr = 1.1383928 * (linear(Cr, CW, CH, xs / 2, ys / 2) / 255.0 - 0.5019608);
                const double want[3] = {yn + 1.57481 * cr, yn - 0.18732 * cb - 0.46813 * cr,
                                        yn + 1.8556 * cb};
                const std::vector<int> got = px(img, c.out_w, ox, oy);
                int32_t d = 0;
                for (int i = 0; i < 3; ++i) {
                    // The result is clamped and rounded to a byte value before it is compared, as
                    // the PNG holds bytes.
                    const int32_t w8 =
                        static_cast<int32_t>(std::lround(std::clamp(want[i], 0.0, 1.0) * 255.0));
                    d = std::max(d, std::abs(got[static_cast<size_t>(i)] - w8));
                }
                ++compared;
                worst = std::max(worst, d);
                // off is counted up only when the difference is above 3, because && stops before
                // it otherwise. Its old value is 0 just once, so first keeps the position and
                // colour of the first pixel that is off.
                if (d > 3 && off++ == 0) {
                    first = "(" + std::to_string(ox) + ", " + std::to_string(oy) + ") " +
                            testing::PrintToString(got);
                }
            }
        }
        // Guards against a test that passes because nearly everything was left out. Of each 40 x
        // 30 block the inner 34 x 24 are judged, about 68 percent, so more than half is a bound
        // with some room.
        EXPECT_GT(compared, c.out_w * c.out_h / 2);
        EXPECT_EQ(off, 0) << off << " of " << compared << " pixels more than 3 levels off, worst " << worst
                          << ", first at " << first;
    }
}

// The pushable's end is the black frame after the frames already queued;
// frames before it show the picture.
TEST_F(mix_render_test, BlackFromIsThePushablesEnd) {
    // The black frame can be told from the file's picture only if that is not black, so both
    // halves are white here.
    const uint8_t white[3] = {235, 128, 128};
    std::string f = halves_frame("nv12", white, white);
    write_file(dir_ + "/w.nv12", f);
    // Runs both ways of pushing, since the end has to arrive behind the frames already handed over
    // in either of them.
    for (const char* via : {"push", "push-queue"}) {
        SCOPED_TRACE(via);
        const std::string sc = scene(
            "s.xml", std::string(R"(<scene width="16" height="8"><channel index="9" file="w.nv12" )") +
                         R"(format="nv12" width="16" height="8" buffer_width="20" black_from="2" via=")" +
                         via + R"("/><view channel="9"/></scene>)");
        run_result r = run({"--scene", sc, "--frames", "4", "--out", dir_ + "/b"});
        ASSERT_EQ(r.status, 0) << r.err;
        // black_from="2" counts from 0: frames 0 and 1 show the file's one white frame, frames 2
        // and 3 are black. The last one shows that the black stays.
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
    // Nobody writes to this FIFO, and a plain open for reading would wait for a writer. It stands
    // for the inputs that must be turned down by their kind before any reading begins.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    // A channel that is valid by itself. The bodies built around it are wrong in some other place,
    // so the refusal is not down to the channel.
    const std::string ch = R"(<channel index="0" file="cam.i420" format="i420" width="16" height="8"/>)";
    // args holds options for cases in which the command line is wrong and the scene is not. Left
    // empty it means the scene is at fault, and the loop then asks for two frames itself.
    struct bad_case {
        const char* what;
        std::string body;
        std::vector<std::string> args;
    };
    // The cases go from the XML itself over unknown names, absent or bad values and combinations
    // that do not go together to files that cannot serve. "no whole frame" asks for 640 x 480
    // i420, 460800 bytes, from a file of 384. "frame count" has one frame element for the two
    // frames the loop asks for.
    const bad_case cases[] = {
        {"not XML", "<scene", {}},
        {"other root", "<stage width=\"8\" height=\"8\"/>", {}},
        {"unknown element",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/><video/></scene>",
         {}},
        {"unknown attribute",
         "<scene width=\"8\" height=\"8\" colour=\"1\">" + ch + "<view channel=\"0\"/></scene>",
         {}},
        {"missing width",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "height=\"8\"/>"
         "<view channel=\"0\"/></scene>",
         {}},
        {"bad number", "<scene width=\"8\" height=\"8x\">" + ch + "<view channel=\"0\"/></scene>", {}},
        {"index 11",
         "<scene width=\"8\" height=\"8\"><channel index=\"11\" test=\"1\"/><view channel=\"0\"/></scene>",
         {}},
        {"rotation 45",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "width=\"16\" "
         "height=\"8\" rotation=\"45\"/><view channel=\"0\"/></scene>",
         {}},
        {"nv12 has no raw frame",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"nv12\" "
         "width=\"16\" "
         "height=\"8\"/><view channel=\"0\"/></scene>",
         {}},
        {"rgb24 has no pixel buffer",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"rgb24\" "
         "width=\"16\" height=\"8\" via=\"push\"/><view channel=\"0\"/></scene>",
         {}},
        {"unknown via",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "width=\"16\" height=\"8\" via=\"pull\"/><view channel=\"0\"/></scene>",
         {}},
        {"two views",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/><view channel=\"0\"/></scene>",
         {}},
        {"no view", "<scene width=\"8\" height=\"8\">" + ch + "</scene>", {}},
        {"DTD and entity",
         "<!DOCTYPE scene [<!ENTITY w \"8\">]><scene width=\"&w;\" height=\"8\">" + ch +
             "<view channel=\"0\"/></scene>",
         {}},
        {"frame count",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/><frame ts=\"1\"/></scene>",
         {}},
        {"no whole frame",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"cam.i420\" format=\"i420\" "
         "width=\"640\" "
         "height=\"480\"/><view channel=\"0\"/></scene>",
         {}},
        {"a device",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"/dev/zero\" format=\"i420\" "
         "width=\"16\" height=\"8\"/><view channel=\"0\"/></scene>",
         {}},
        {"a FIFO",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"fifo\" format=\"i420\" "
         "width=\"16\" height=\"8\"/><view channel=\"0\"/></scene>",
         {}},
        {"missing file",
         "<scene width=\"8\" height=\"8\"><channel index=\"0\" file=\"none.i420\" format=\"i420\" "
         "width=\"16\" "
         "height=\"8\"/><view channel=\"0\"/></scene>",
         {}},
        {"bad --frames",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/></scene>",
         {"--frames", "x"}},
        {"unknown option",
         "<scene width=\"8\" height=\"8\">" + ch + "<view channel=\"0\"/></scene>",
         {"--loop", "1"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string sc = scene("bad.xml", tc.body);
        const std::string out = dir_ + "/out";
        std::vector<std::string> args = {"--scene", sc, "--out", out};
        // Extra options go behind the common ones. A case that brings its own gets no --frames
        // from the loop, so "bad --frames" is not hidden by a good second value.
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        if (tc.args.empty()) args.insert(args.end(), {"--frames", "2"});
        // Bounded: a channel that is read for ever fails instead of hanging.
        run_result r = run(args, 120);
        EXPECT_EQ(r.status, 2);
        // Standard output stays empty: the refusal has to come before the first frame line is
        // printed.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        // The message has to begin with the program's name, at position 0 and not just somewhere
        // in the text.
        EXPECT_EQ(r.err.find("mix_render: "), 0u) << r.err;
        // the usage text follows a bad command line; a bad scene is one line
        if (tc.args.empty()) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        // opendir doubles as the test for existence: null means the output folder was not even
        // made. All cases share the folder, so once one of them makes it the cases after it report
        // it too.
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
    // The background is written as red, green, blue and alpha bytes, so 0x0000ffff is opaque blue.
    const std::string sc = scene("s.xml", "<scene width=\"31\" height=\"21\"><view image=\"file://" + dir_ +
                                              "/i.png\" bg=\"0x0000ffff\"/></scene>");
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/o"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A view of an image or a text prints a line about the loaded resource before the first frame
    // line.
    EXPECT_EQ(r.out, "res image 10x6 alpha=0\nframe 0 0 31x21 " + dir_ + "/o/frame-0000.png graph=view\n");
    auto img = png(dir_ + "/o/frame-0000.png", 31, 21);
    // Each of these pixels sits right at an edge of the image, so a shift by one pixel or any
    // scaling changes at least one of them: columns 9 and 20 and row 13 are just outside, columns
    // 10 and 19 just inside.
    EXPECT_EQ(px(img, 31, 9, 7), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 31, 10, 7), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(img, 31, 19, 12), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(img, 31, 20, 12), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(img, 31, 15, 13), (std::vector<int>{0, 0, 255}));
}

TEST_F(mix_render_test, TextAndMissingImageViews) {
    // A view element and the resource line it should print. The empty text gives a size of 0 x 0
    // and still renders without an error; the box with rounded corners reports another alpha value
    // than the square one in an opaque colour.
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
        run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/t"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares the first output line alone; the frame line behind it is not of interest here.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), w.res) << w.view;
    }
    // The text box is white over the default black background.
    auto img = png(dir_ + "/t/frame-0000.png", 160, 90);
    EXPECT_EQ(px(img, 160, 56, 31), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 160, 54, 31), (std::vector<int>{0, 0, 0}));

    // The image address holds no data, so there is nothing to decode. That is not a bad scene: the
    // program exits with 0 and draws something in the image's place.
    const std::string sc =
        scene("m.xml", R"(<scene width="320" height="180"><view image="data:,"/></scene>)");
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/m"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tests that the output starts with this text. The size is left open, as
    // it is that of the placeholder.
    EXPECT_EQ(r.out.rfind("res image ", 0), 0u);
    auto m = png(dir_ + "/m/frame-0000.png", 320, 180);
    bool red = false;
    // Looks for a clearly red pixel anywhere, so the test does not depend on where or how large
    // the placeholder is drawn.
    for (size_t i = 0; i + 2 < m.size(); i += 3)
        red = red || (m[i] > 200 && m[i + 1] < 60 && m[i + 2] < 60);
    EXPECT_TRUE(red); // the "Missing" placeholder
}

TEST_F(mix_render_test, BadResourceViewsAreBadScenes) {
    // Attributes that do not go with the kind of view, colours and targets that cannot be read or
    // have no width, a view of nothing, and an unknown attribute. Unlike a resource that fails to
    // load, these are errors in the scene itself and end with status 2.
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
        run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/b"});
        EXPECT_EQ(r.status, 2) << v;
        EXPECT_EQ(r.out, "") << v;
    }
}

// ---- logo, layout and preview against ffmpeg -----------------------------------------

// Smooth rgb24 pictures of w x h, one colour scheme per seed (0 to 4).
std::string gradient_rgb(int32_t w, int32_t h, int seed) {
    // Red rises from left to right, green from top to bottom or the other way for odd seeds, blue
    // along the diagonal. For seeds 0 to 4 nothing wraps in a byte: red reaches at most 154 + 80 =
    // 234 and blue at most 126 + 120 = 246. A larger seed could wrap and put hard edges into the
    // smooth picture.
    std::string s;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            s += static_cast<char>(x * 155 / w + seed * 20);
            s += static_cast<char>((seed & 1) != 0 ? 255 - y * 200 / h : y * 200 / h);
            s += static_cast<char>((x + y) * 127 / (w + h) + seed * 30);
        }
    }
    return s;
}

// The share of samples within `tol` and the PSNR of two RGB pictures.
struct picture_diff {
    // The zeros are what compare returns when the pictures cannot be compared, and they fail the
    // lower bounds the tests set.
    double within = 0.0;
    double psnr = 0.0;
};
// Counts single colour samples, not pixels: a pixel with one part off still adds two good samples.
// The two results complement each other: within ignores how far the bad samples are off, psnr does
// not.
picture_diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tol) {
    picture_diff d;
    // Pictures of different sizes or without any samples keep the zeros. This also keeps the
    // divisions by a.size() away from 0.
    if (a.size() != b.size() || a.empty()) return d;
    size_t ok = 0;
    double se = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int e = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        ok += std::abs(e) <= tol;
        se += static_cast<double>(e) * e;
    }
    d.within = static_cast<double>(ok) / static_cast<double>(a.size());
    const double mse = se / static_cast<double>(a.size());
    // Identical pictures have a mean square error of 0, for which the formula has no finite value,
    // so 99 is used. An error of 1 level in every sample gives 10 * log10(65025), about 48 dB,
    // which puts the tests' bound of 45 in proportion.
    d.psnr = mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    return d;
}

// Adds ffmpeg as an independent second renderer: a test builds the same picture with it and
// compares the two. Everything else is inherited, including dir_ and run.
class mix_render_ffmpeg_test : public mix_render_test {
  protected:
    // The base class is set up first, also when the test is then skipped. GTEST_SKIP in SetUp
    // keeps the test body from running, so machines without ffmpeg report a skip and not a
    // failure.
    void SetUp() override {
        mix_render_test::SetUp();
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup-deps installs it)";
    }
    static bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }
    // ffmpeg's picture of `inputs` (its input arguments) through `filter`,
    // as RGB rows top first.
    std::vector<uint8_t> ffmpeg_picture(std::vector<std::string> inputs, const std::string& filter, int32_t w,
                                        int32_t h) {
        // One file name for all calls, hence the -y below, which lets ffmpeg overwrite it without
        // asking. The pixels are read back before the function returns, so a later call does not
        // disturb an earlier result.
        const std::string out = dir_ + "/ffmpeg.png";
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        // One frame in rgb24 is what png reads back. The filter's last output has no label, so
        // ffmpeg maps it to the file by itself.
        args.insert(args.end(), {"-filter_complex", filter, "-frames:v", "1", "-pix_fmt", "rgb24", out});
        // Runs without the timeout prefix and with its own error file, so the message of the
        // mix_render run stays in stderr.txt.
        const run_result r = mixer_program::run(args, dir_ + "/ffmpeg.err");
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
        return png(out, w, h);
    }
    // Appends to args the input arguments of a raw RGB file.
    static void add_raw_rgb(std::vector<std::string>& args, const std::string& path, int32_t w, int32_t h) {
        // A raw file has no header, so format and size have to be told. ffmpeg applies options to
        // the input that follows them, so they must stand before -i; options for the same input
        // may be put in args before this call.
        args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                 std::to_string(w) + "x" + std::to_string(h), "-i", path});
    }
};

// A 80 x 36 logo with alpha at (x, y) = (0.5, 0.5), half height 0.2, over
// a 320 x 180 picture: 80 x 36 pixels whose top left is (200, 27), as
// ffmpeg's overlay puts it there.
TEST_F(mix_render_ffmpeg_test, LogoMatchesFfmpegOverlay) {
    // The top left follows from coordinates that run from -1 to 1 with y upwards. The centre is at
    // x (1 + 0.5) / 2 * 320 = 240 and y (1 - 0.5) / 2 * 180 = 45; the height is 0.2 * 180 = 36 and
    // the width 80 by the logo's shape. Half of each taken off gives (200, 27).
    write_file(dir_ + "/bg.rgb", gradient_rgb(320, 180, 0));
    const std::string logo = dir_ + "/logo.png";
    // ffmpeg also makes the logo. It has two alpha values, 0.6 around and 0.9 in the box, so
    // blending is tested at more than one strength. The logo has the size at which it is drawn, so
    // no scaling gets into the comparison.
    const run_result made = mixer_program::run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white@0.6:s=80x36,format=rgba", "-vf",
         "drawbox=x=10:y=6:w=40:h=20:color=red@0.9:t=fill", "-frames:v", "1", logo},
        dir_ + "/ffmpeg.err");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string sc = scene("s.xml", R"(<scene width="320" height="180">
  <channel index="0" file="bg.rgb" format="rgb24" width="320" height="180"/>
  <video><flt name="logo"><inputs><flt name="input" channel="0"/></inputs>
    <props><key>x</key><real>0.5</real><key>y</key><real>0.5</real><key>height</key><real>0.2</real>
      <key>image</key><image src="file://)" + logo +
                                              R"("/></props></flt></video>
</scene>)");
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" graph=vfilter_overlay(vinput:0)\n"), std::string::npos) << r.out;
    const std::vector<uint8_t> ours = png(dir_ + "/out/frame-0000.png", 320, 180);
    // The order decides the labels in the filter: the background is [0] and the logo [1].
    std::vector<std::string> inputs;
    add_raw_rgb(inputs, dir_ + "/bg.rgb", 320, 180);
    inputs.insert(inputs.end(), {"-i", logo});
    const std::vector<uint8_t> theirs =
        ffmpeg_picture(inputs, "[0][1]overlay=x=200:y=27:format=rgb", 320, 180);
    // Measured: identical.
    const picture_diff d = compare(ours, theirs, 1);
    EXPECT_GE(d.within, 0.999) << "psnr " << d.psnr;
    EXPECT_GE(d.psnr, 45.0);
    // The logo is there: white over the picture inside, the picture outside.
    EXPECT_EQ(px(ours, 320, 100, 100), px(theirs, 320, 100, 100));
}

// A preview of 640 x 360 at scale 1 (margin 13, thumbnails 300 x 160) and
// a layout with the same places for channels 1 and 4 only: ffmpeg scales
// each input to 300 x 160 and overlays it.
TEST_F(mix_render_ffmpeg_test, PreviewAndLayoutMatchFfmpegScaleAndOverlay) {
    std::string channels;
    std::vector<std::string> inputs;
    // Every channel has its own colour scheme, so a thumbnail taken from the wrong channel or put
    // into the wrong place shows up as a large difference. The channel number is also the number
    // of the ffmpeg input.
    for (int c = 0; c < 5; ++c) {
        const std::string f = dir_ + "/in" + std::to_string(c) + ".rgb";
        write_file(f, gradient_rgb(640, 360, c));
        channels += "<channel index=\"" + std::to_string(c) + "\" file=\"" + f +
                    "\" format=\"rgb24\" width=\"640\" height=\"360\"/>";
        add_raw_rgb(inputs, f, 640, 360);
    }
    // The filter has six input slots. The last one is left empty and appears as "-" at the end of
    // the graph text.
    const std::string in5 = R"(<inputs><flt name="input" channel="0"/><flt name="input" channel="1"/>
      <flt name="input" channel="2"/><flt name="input" channel="3"/><flt name="input" channel="4"/><none/></inputs>)";
    // The places follow from the margin: 640 - 13 - 300 = 327 and 360 - 13 - 160 = 187. The y of a
    // layout rectangle counts from the bottom and ffmpeg's from the top, so channel 1 at y 187 is
    // overlaid at 360 - 187 - 160 = 13. Channels 2 and 3 have no rectangle in the layout and so
    // are not drawn, though they are inputs.
    struct {
        const char* name;
        std::string tree;
        std::string filter;
        const char* graph;
    } const rows[] = {
        {"preview", "<flt name=\"preview\" level=\"1\">" + in5 + "</flt>",
         "[1]scale=300:160[a];[2]scale=300:160[b];[3]scale=300:160[c];[4]scale=300:160[d];"
         "[0][a]overlay=13:13:format=rgb[p];[p][b]overlay=327:13:format=rgb[q];"
         "[q][c]overlay=13:187:format=rgb[r];[r][d]overlay=327:187:format=rgb",
         " graph=vfilter(vinput:0,vinput:1,vinput:2,vinput:3,vinput:4,-)\n"},
        {"layout",
         "<flt name=\"layout\">" + in5 +
             "<rect channel=\"0\" x=\"0\" y=\"0\" width=\"640\" height=\"360\"/>"
             "<rect channel=\"1\" x=\"13\" y=\"187\" width=\"300\" height=\"160\"/>"
             "<rect channel=\"4\" x=\"327\" y=\"13\" width=\"300\" height=\"160\"/></flt>",
         "[1]scale=300:160[a];[4]scale=300:160[d];[0][a]overlay=13:13:format=rgb[p];[p][d]overlay=327:187:"
         "format=rgb",
         " graph=vfilter_layout(vinput:0,vinput:1,vinput:2,vinput:3,vinput:4,-)\n"},
    };
    for (const auto& row : rows) {
        const std::string sc =
            scene(std::string(row.name) + ".xml", "<scene width=\"640\" height=\"360\" ui2vp_scale=\"1\">" +
                                                      channels + "<video>" + row.tree + "</video></scene>");
        const std::string out = dir_ + "/" + row.name;
        run_result r = run({"--scene", sc, "--frames", "1", "--out", out});
        ASSERT_EQ(r.status, 0) << row.name << ": " << r.err;
        EXPECT_NE(r.out.find(row.graph), std::string::npos) << r.out;
        const std::vector<uint8_t> ours = png(out + "/frame-0000.png", 640, 360);
        // Both rows get all five inputs; the layout's filter refers to 0, 1 and 4 only. A
        // tolerance of 2 leaves room for the two programs scaling the pictures slightly
        // differently.
        const std::vector<uint8_t> theirs = ffmpeg_picture(inputs, row.filter, 640, 360);
        // Measured: at most 1 apart, about 60 dB.
        const picture_diff d = compare(ours, theirs, 2);
        EXPECT_GE(d.within, 0.999) << row.name << " psnr " << d.psnr;
        EXPECT_GE(d.psnr, 45.0) << row.name;
    }
}

// Without a scale the preview shows input 0 alone and says so once.
TEST_F(mix_render_test, PreviewWithoutScaleShowsInputZero) {
    write_file(dir_ + "/a.rgb", gradient_rgb(64, 36, 0));
    write_file(dir_ + "/b.rgb", gradient_rgb(64, 36, 2));
    const std::string sc = scene("s.xml", R"(<scene width="64" height="36" ui2vp_scale="0">
  <channel index="0" file="a.rgb" format="rgb24" width="64" height="36"/>
  <channel index="1" file="b.rgb" format="rgb24" width="64" height="36"/>
  <video><flt name="preview" level="1"><inputs><flt name="input" channel="0"/><flt name="input" channel="1"/>
    <none/><none/><none/><none/></inputs></flt></video>
</scene>)");
    run_result r = run({"--scene", sc, "--frames", "2", "--out", dir_ + "/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ui2vp_scale"), std::string::npos) << r.err;
    // The first and the last place of the word are the same, so it appears once although two
    // frames are rendered: the message is not repeated per frame.
    EXPECT_EQ(r.err.find("ui2vp_scale"), r.err.rfind("ui2vp_scale")) << r.err;
    const std::vector<uint8_t> img = png(dir_ + "/out/frame-0001.png", 64, 36);
    const std::string a = gradient_rgb(64, 36, 0);
    // The output has the size of the input, so input 0 is not scaled and every sample has to be
    // within 1. The second channel has another colour scheme and would not pass.
    EXPECT_EQ(compare(img, std::vector<uint8_t>(a.begin(), a.end()), 1).within, 1.0);
}

TEST_F(mix_render_test, BadLogoLayoutAndPreviewScenesExitWithTwo) {
    // A single input, as a logo takes; the case "two inputs for a logo" brings its own list
    // instead.
    const std::string in = R"(<inputs><flt name="input" channel="0"/></inputs>)";
    // Each case puts one error into the scene element or the tree. Channel 6 is out of range
    // because the slots are numbered 0 to 5. In "logo image on x" the key exists but the kind of
    // value does not fit it.
    const struct {
        const char* what;
        std::string scene_attrs, tree;
    } cases[] = {
        {"negative scale", " ui2vp_scale=\"-1\"", "<flt name=\"preview\"/>"},
        {"scale not a number", " ui2vp_scale=\"x\"", "<flt name=\"preview\"/>"},
        {"rect outside a layout", "",
         "<flt name=\"preview\"><rect channel=\"0\" x=\"0\" y=\"0\" width=\"1\" height=\"1\"/></flt>"},
        {"rect channel 6", "",
         "<flt name=\"layout\"><rect channel=\"6\" x=\"0\" y=\"0\" width=\"1\" height=\"1\"/></flt>"},
        {"rect without height", "",
         "<flt name=\"layout\"><rect channel=\"0\" x=\"0\" y=\"0\" width=\"1\"/></flt>"},
        {"logo key it lacks", "",
         "<flt name=\"logo\">" + in + "<props><key>width</key><real>1</real></props></flt>"},
        {"logo image on x", "",
         "<flt name=\"logo\">" + in + "<props><key>x</key><image src=\"file:///none.png\"/></props></flt>"},
        {"two inputs for a logo", "", "<flt name=\"logo\"><inputs><none/><none/></inputs></flt>"},
    };
    for (const auto& c : cases) {
        const std::string sc = scene("s.xml", "<scene width=\"8\" height=\"8\"" + c.scene_attrs + "><video>" +
                                                  c.tree + "</video></scene>");
        const std::string out = dir_ + "/out";
        run_result r = run({"--scene", sc, "--frames", "1", "--out", out});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find("bad scene"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        // stat has to fail, which shows that the output folder was not made. As the folder is
        // shared, a case that makes it also fails the cases after it.
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << c.what;
    }
}

// ---- transitions ------------------------------------------------------------------------

// Two 320 x 180 pictures through a transition at a fixed level, next to
// ffmpeg's xfade at the same progress (frame n of a 1 s xfade at 4 frames
// per second is progress n / 4).
TEST_F(mix_render_ffmpeg_test, TransitionsMatchFfmpegXfade) {
    write_file(dir_ + "/a.rgb", gradient_rgb(320, 180, 0));
    write_file(dir_ + "/b.rgb", gradient_rgb(320, 180, 3));
    const std::string channels = R"(<channel index="0" file="a.rgb" format="rgb24" width="320" height="180"/>
  <channel index="1" file="b.rgb" format="rgb24" width="320" height="180"/>)";
    const std::string in2 =
        R"(<inputs><flt name="input" channel="0"/><flt name="input" channel="1"/><none/><none/></inputs>)";
    std::vector<std::string> looped;
    for (const char* f : {"/a.rgb", "/b.rgb"}) {
        // The raw files hold one frame, and xfade needs streams that last through the whole
        // transition. Eight repeats give 9 frames, 2.25 s at 4 frames per second, more than the 1
        // s it takes. These options stand before the ones add_raw_rgb appends, so they belong to
        // the same input.
        looped.insert(looped.end(), {"-stream_loop", "8", "-r", "4"});
        add_raw_rgb(looped, dir_ + f, 320, 180);
    }
    // Directions are angles in degrees and each is paired with the ffmpeg wipe that moves the same
    // way. The wipes have lower bounds than the crossfade, because a hard edge that is one column
    // away puts a few samples far off.
    struct {
        const char* kind;
        const char* direction; // wipe only
        int quarter;           // level and progress in quarters
        const char* xfade;
        double within, psnr; // measured: see below
    } const rows[] = {
        // The crossfade: at most 1 apart (53 to 55 dB measured).
        {"crossfade", nullptr, 1, "fade", 0.999, 45},
        {"crossfade", nullptr, 2, "fade", 0.999, 45},
        {"crossfade", nullptr, 3, "fade", 0.999, 45},
        // The wipes: the same pictures, the moving edge one column or row
        // away from ffmpeg's (99.4 to 99.7 % within, 33 to 34 dB measured).
        {"wipe", "180", 1, "wipeleft", 0.99, 30},
        {"wipe", "0", 2, "wiperight", 0.99, 30},
        {"wipe", "90", 1, "wipeup", 0.99, 30},
        {"wipe", "270", 3, "wipedown", 0.99, 30},
    };
    for (const auto& row : rows) {
        // The quarter is used twice, so both programs stand at the same point: here as the level,
        // 1 becoming "0.250000", and below as the number of the ffmpeg frame to pick.
        const std::string level = std::to_string(row.quarter / 4.0);
        std::string props;
        // A crossfade has no direction, so props stays empty for it.
        if (row.direction != nullptr)
            props = std::string("<props><key>direction</key><real>") + row.direction + "</real></props>";
        const std::string sc = scene("t.xml", "<scene width=\"320\" height=\"180\">" + channels +
                                                  "<video><flt name=\"" + row.kind + "\" level=\"" + level +
                                                  "\">" + in2 + props + "</flt></video></scene>");
        const std::string what =
            std::string(row.kind) + " " + (row.direction ? row.direction : "") + " at " + level;
        // The folder name is made of the quarter and the direction, which together differ in every
        // row.
        const std::string out =
            dir_ + "/out" + std::to_string(row.quarter) + (row.direction ? row.direction : "");
        run_result r = run({"--scene", sc, "--frames", "1", "--out", out});
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        // A wipe shows up in the graph as vfilter_composer and a crossfade as vfilter_cross_fade.
        // The std::string around "wipe" makes this a comparison of text and not of two pointers.
        EXPECT_NE(r.out.find(" graph=" +
                             std::string(row.kind == std::string("wipe") ? "vfilter_composer"
                                                                         : "vfilter_cross_fade") +
                             "(vinput:0,vinput:1,-,-)\n"),
                  std::string::npos)
            << r.out;
        const std::vector<uint8_t> ours = png(out + "/frame-0000.png", 320, 180);
        // select passes just the frame with the wanted number. The comma in it is escaped, because
        // a bare one would end the filter in ffmpeg's syntax.
        const std::vector<uint8_t> theirs =
            ffmpeg_picture(looped,
                           std::string("[0][1]xfade=transition=") + row.xfade +
                               ":duration=1:offset=0,select=eq(n\\," + std::to_string(row.quarter) + ")",
                           320, 180);
        const picture_diff d = compare(ours, theirs, 2);
        EXPECT_GE(d.within, row.within) << what << " psnr " << d.psnr;
        EXPECT_GE(d.psnr, row.psnr) << what;
    }
}

// A transition started with auto-detach gives its place to input 1 once it
// has ended: the frame line after the end shows the input alone.
TEST_F(mix_render_test, AFinishedTransitionLeavesInput1InItsPlace) {
    write_file(dir_ + "/cam.i420", i420_frames());
    // The four kinds share one ending, so the same scene is used and just the name of the filter
    // changes. Inputs 0 and 3 are different channels, which lets the graph tell which of them
    // stayed.
    for (const char* kind : {"crossfade", "wipe", "cube", "twist"}) {
        const std::string sc = scene("s.xml", std::string(R"(<scene width="32" height="18">
  <channel index="0" test="1"/>
  <channel index="3" file="cam.i420" format="i420" width="16" height="8"/>
  <video><flt name=")") + kind + R"(" autodetach="1" start="move_in">
    <inputs><flt name="input" channel="0"/><flt name="input" channel="3"/><none/><none/></inputs>
    <props><key>duration</key><real>0.1</real></props></flt></video>
</scene>)");
        const std::string out = dir_ + "/" + kind;
        // The duration is 0.1 s, that is 100 ms, and frames come every 40 ms. Frames 0 to 2 are
        // due before the end and frames 3 and 4, at 120 and 160 ms, after it.
        run_result r = run({"--scene", sc, "--frames", "5", "--out", out, "--period-ms", "40"});
        ASSERT_EQ(r.status, 0) << kind << ": " << r.err;
        // 0, 40 and 80 ms run the transition; at 120 ms it has ended.
        std::vector<std::string> lines;
        // Cuts the output into lines without their line ends; a last piece without one would be
        // dropped.
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(r.out.substr(at, nl - at));
        ASSERT_EQ(lines.size(), 5u) << kind << "\n" << r.out;
        for (int k = 0; k < 3; ++k) {
            // Only the end of the line is compared, because the filter name before the brackets
            // differs from kind to kind. Both inputs still stand in the graph while the transition
            // runs.
            const std::string& l = lines[static_cast<size_t>(k)];
            const std::string tail = "(vinput:0,vinput:3,-,-)";
            EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << kind << ": " << l;
        }
        EXPECT_NE(r.out.find("frame-0003.png graph=vinput:3\nframe 4 160 32x18 " + out +
                             "/frame-0004.png graph=vinput:3\n"),
                  std::string::npos)
            << kind << "\n"
            << r.out;
    }
}

// ---- trees of source filters ------------------------------------------------------------

// A 4:3 RGB frame of 48 x 36: the left half green, the right half blue.
std::string halves_rgb() {
    std::string s;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 48; ++x) {
            // Appends one zero byte for red. Adding a char works here, where an empty literal
            // would add nothing.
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
    // A filter tree, the graph it should print and two pixels, named after their places: (1, 18)
    // at the left edge, halfway down, and (48, 1) near the top in the right half.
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
        {"a channel the context lacks makes no filter: black",
         R"(<flt name="input" channel="12"/>)",
         "-",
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
    // The 48 x 36 picture fitted into 64 x 36 leaves bars of (64 - 48) / 2 = 8 columns on each
    // side, so x 1 is in the left bar: red with the fill colour, green when the edge is stretched.
    // When the picture covers the output it is 64 x 48 with rows cut off, and x 1 is green
    // picture. The seam is at x 32 in either case, so x 48 is blue.
    for (const tc& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sc = scene("t.xml", "<scene width=\"64\" height=\"36\">" + ch + "<video>" + c.tree +
                                                  "</video></scene>");
        run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/t"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole output is compared, so the tree must not print a resource line or anything
        // else beside the frame line.
        EXPECT_EQ(r.out, "frame 0 0 64x36 " + dir_ + "/t/frame-0000.png graph=" + c.graph + "\n");
        auto img = png(dir_ + "/t/frame-0000.png", 64, 36);
        EXPECT_EQ(px(img, 64, 1, 18), c.at_1_18);
        EXPECT_EQ(px(img, 64, 48, 1), c.at_48_1);
    }
}

// The generator's image resource is fitted like a channel's picture, its
// bars in the outer fill colour.
TEST_F(mix_render_test, GeneratorShowsItsImageFitted) {
    // The image is 4:3 like the channel picture of the test before: 40 x 30 grows to 48 x 36 and
    // covers columns 8 to 55. So x 2 and x 61 are blue bars, x 12 is in the red half and x 50 in
    // the green one.
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(x < 20 ? 255 : 0), static_cast<uint8_t>(x < 20 ? 0 : 255), 0});
    // Written before the run, since the generator reads the file while the program is running, and
    // under ASSERT, as the scene is of no use without it.
    ASSERT_TRUE(mixer_render::write_png(dir_ + "/i.png", 40, 30, rgb));
    const std::string sc = scene("g.xml", R"(<scene width="64" height="36"><video><flt name="gen"><props>)"
                                          R"(<key>outer_fill_color</key><integer>0x0000FFFF</integer>)"
                                          R"(<key>image_res</key><image src="file://)" +
                                              dir_ + R"(/i.png"/></props></flt></video></scene>)");
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/g"});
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
    run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/a"});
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
    // One scene text for both turns with just the output attribute changed, and a folder for each,
    // so a difference between the frames can only come from the way the frame leaves the program.
    for (const char* output : {"image", "cv"}) {
        SCOPED_TRACE(output);
        const std::string sc = scene(
            "c.xml", std::string(R"(<scene width="1920" height="1080" output=")") + output + R"(">)" +
                         R"(<channel index="0" file="h.rgb" format="rgb24" width="48" height="36"/>)" +
                         R"(<channel index="1" test="1"/>)" +
                         R"(<video><flt name="gen"><props><key>test_pattern</key><integer>6</integer>)" +
                         R"(</props></flt></video></scene>)");
        const std::string out = dir_ + "/" + output;
        run_result r = run({"--scene", sc, "--frames", "1", "--start-ms", "300", "--out", out});
        ASSERT_EQ(r.status, 0) << r.err;
        frames.push_back(png(out + "/frame-0000.png", 1920, 1080));
    }
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(frames.size(), 2u);
    // Compares with == inside EXPECT_TRUE, so a mismatch does not try to print two vectors of
    // 6220800 values.
    EXPECT_TRUE(frames[0] == frames[1]);
    // a square of the pattern is in the upper half at 300 ms
    const double th = 2 * M_PI * 300 / 2000;
    const int x = static_cast<int>(960 + 0.8 * std::cos(th) * 540),
              y = static_cast<int>(540 - 0.8 * std::sin(th) * 540);
    EXPECT_EQ(px(frames[1], 1920, x, y), (std::vector<int>{255, 0, 0}));
}

TEST_F(mix_render_test, BadTreesAreBadScenes) {
    write_file(dir_ + "/h.rgb", halves_rgb());
    // Unknown filters and elements, attributes and properties a filter does not take, values of
    // the wrong type or cut short, doubled parts, and more than one root. Each must be found while
    // the scene is read, before any output.
    const char* trees[] = {
        R"(<flt name="fade"/>)",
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
        run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/b"});
        EXPECT_EQ(r.status, 2) << t << "\n" << r.err;
        EXPECT_EQ(r.out, "") << t;
        // One line break means one message: reading stops at the first error instead of listing
        // what follows from it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        DIR* d = opendir((dir_ + "/b").c_str());
        EXPECT_EQ(d, nullptr) << t << ": nothing written";
        if (d != nullptr) closedir(d);
    }
    // The scene is valid apart from the output kind, which may be "image" or "cv" as the 1080p
    // test uses them.
    const std::string sc =
        scene("s.xml", R"(<scene width="16" height="16" output="gl"><view channel="1"/></scene>)");
    EXPECT_EQ(run({"--scene", sc, "--frames", "1", "--out", dir_ + "/b"}).status, 2);
}

} // namespace

// ---- shape compositions ---------------------------------------------------------------

class mix_render_shapes : public mix_render_test {
  protected:
    // Renders one frame of a scene holding only a shape composition of the
    // template text; the frame's PNG path.
    // scene_attrs: more attributes of the scene.
    std::string render_template(const std::string& tpl, int32_t w, int32_t h, const std::string& inputs = "",
                                const std::string& scene_attrs = "") {
        // The template is a file of its own, named by the scene through its full path, so both are
        // written before the run. The text in inputs goes inside the filter element and may hold
        // props as well as inputs.
        write_file(dir_ + "/t.xml", tpl);
        const std::string sc =
            scene("s.xml", "<scene width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
                               "\" " + scene_attrs + "><video><flt name=\"shape-composition\" template=\"" +
                               dir_ + "/t.xml\">" + inputs + "</flt></video></scene>");
        // The result is kept in last, so a test can look at the output and messages after getting
        // the path. The status check is an EXPECT, as the function has to return a value; the path
        // is returned even if nothing was written there.
        last = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/o"});
        EXPECT_EQ(last.status, 0) << last.err;
        return dir_ + "/o/frame-0000.png";
    }
    // The result of the latest render_template call; each call replaces it, so read it before
    // rendering again.
    run_result last;
};

TEST_F(mix_render_shapes, RectanglesMatchThePythonReference) {
    // Mixes the units and attributes a rectangle can have: vw, vh, px, percent, plain fractions,
    // degrees and turns, anchors, crops, scale and alpha. The last rectangle is cropped by 60 and
    // 50 percent, more than its width, so nothing of it is left. The animation names a shape that
    // no rectangle has as its id, and the template still has to render.
    const char* tpl = R"(<template><shapes>
  <rect width="2vw" height="2vh" color="#203040"/>
  <rect x="-0.5vw" y="0.25vh" width="40px" height="20px" color="#ff0000" rotation="30deg"/>
  <rect x="20px" y="-10px" width="0.5vw" height="0.5vh" color="#00ff0080" alpha="0.5" anchor-x="-1"
        anchor-y="10px"/>
  <rect x="0.5vw" y="0.5vh" width="30px" height="30px" color="#ffff00" crop-left="25%" crop-top="5px"
        scale="150%"/>
  <rect x="-0.75vw" y="-0.5vh" width="24px" height="24px" color="white" rotation="-0.125turn" alpha="80%"
        crop-bottom="0.2" crop-right="3px"/>
  <rect x="0px" y="0px" width="10px" height="10px" color="#ff00ff" crop-left="60%" crop-right="50%"/>
</shapes><animations>
  <animation shape="x" attr="alpha" phase="in" from="0"/>
</animations></template>)";
    // Asked before rendering, so without Python the whole test is skipped.
    if (system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    const std::string png = render_template(tpl, 160, 90);
    EXPECT_EQ(last.out, "frame 0 0 160x90 " + png + " graph=vfilter_shape_compo(-,-,-,-,-,-)\n");
    // The script gets the same template and the finished PNG and reports through its exit status.
    run_result r = mixer_program::run(
        {"python3", MIREVO_SOURCE_DIR "/tests/mixer/shape_compo_reference.py", dir_ + "/t.xml", png},
        dir_ + "/py-stderr.txt");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The status alone is not enough: this text shows that the script got as far as comparing
    // something.
    EXPECT_NE(r.out.find("compared "), std::string::npos) << r.out;
}

TEST_F(mix_render_shapes, VideoShapesShowTheirInputsAndImagesTheirPictures) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 4 * 4; ++i)
        rgb.insert(rgb.end(), {255, 255, 255});
    ASSERT_TRUE(mixer_render::write_png(dir_ + "/w.png", 4, 4, rgb));
    const std::string tpl = R"(<template><shapes>
  <video channel="1" x="-0.5vw" width="1vw" height="1vh"/>
  <image src="file://)" + dir_ +
                            R"(/w.png" x="0.5vw" width="20px" height="20px"/>
</shapes></template>)";
    // The second slot is number 1, the one the video shape names. The colour 16711935 is
    // 0x00FF00FF, opaque green, written in decimal here.
    const std::string inputs = "<inputs><none/><flt name=\"gen\"><props><key>bg_color</key><integer>16711935"
                               "</integer></props></flt><none/><none/><none/><none/></inputs>";
    const std::string png = render_template(tpl, 160, 90, inputs);
    EXPECT_EQ(last.out, "frame 0 0 160x90 " + png + " graph=vfilter_shape_compo(-,vgen,-,-,-,-)\n");
    // Called through this, because the local string png hides the method of the same name.
    auto img = this->png(png, 160, 90);
    // A vw is 80 pixels here and a vh 45. The video is centred at 80 - 40 = 40 and is 80 x 45, so
    // it covers columns 0 to 79 around the middle row. The image is 20 x 20 around x 120. The
    // black pixels lie above the video, between the two shapes and above the image.
    EXPECT_EQ(px(img, 160, 40, 45), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(img, 160, 10, 45), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(img, 160, 40, 10), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(px(img, 160, 90, 45), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(px(img, 160, 120, 45), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px(img, 160, 120, 30), (std::vector<int>{0, 0, 0}));
}

TEST_F(mix_render_shapes, PicturesPastTheImageBudgetAreRefusedAndTheFrameDrawn) {
    // Four pictures of 512 x 512 (1 MiB each when decoded) side by side,
    // under a budget of 3 MiB: the first three are shown, the fourth is
    // refused with one line and its place shows the placeholder.
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    std::string shapes;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> row(colours[i], colours[i] + 3);
        std::vector<uint8_t> rgb;
        for (int p = 0; p < 512; ++p)
            rgb.insert(rgb.end(), row.begin(), row.end());
        const std::string path = dir_ + "/p" + std::to_string(i) + ".png";
        // The callback is asked for each row and gives the same one every time, so a picture of
        // 512 rows needs the memory of a single row.
        ASSERT_TRUE(mixer_render::write_png_rows(path, 512, 512, [&](int32_t) { return rgb.data(); }));
        // Centres at -0.75, -0.25, 0.25 and 0.75 vw are x 20, 60, 100 and 140. Each picture is 0.5
        // vw = 40 pixels wide, so they stand side by side without a gap.
        shapes += "<image src=\"file://" + path + "\" x=\"" + std::to_string(-0.75 + 0.5 * i) +
                  "vw\" width=\"0.5vw\" height=\"1vh\"/>";
    }
    write_file(dir_ + "/t.xml", "<template><shapes>" + shapes + "</shapes></template>");
    // The budget of 3145728 bytes is exactly three pictures of 512 * 512 * 4 = 1048576 bytes. The
    // third still fits, so a budget that is used up to the last byte is not yet exceeded.
    const std::string sc =
        scene("s.xml", "<scene width=\"160\" height=\"90\" image_budget=\"3145728\"><video>"
                       "<flt name=\"shape-composition\" template=\"" +
                           dir_ + "/t.xml\"/></video></scene>");
    // Running out of budget is not an error of the scene: the status stays 0 and the frame is
    // written.
    last = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/o"});
    ASSERT_EQ(last.status, 0) << last.err;
    const std::string png = dir_ + "/o/frame-0000.png";
    EXPECT_EQ(last.out, "frame 0 0 160x90 " + png + " graph=vfilter_shape_compo(-,-,-,-,-,-)\n");
    const std::string line = "vcontext: image '" + dir_ +
                             "/p3.png' of 512x512 refused: past the image budget of 3 MiB (3 MiB in use)\n";
    EXPECT_NE(last.err.find(line), std::string::npos) << last.err;
    size_t refused = 0;
    // Counts the word over the whole error text, so a second refusal, or the same one reported
    // again, is noticed.
    for (size_t at = last.err.find("refused"); at != std::string::npos; at = last.err.find("refused", at + 1))
        ++refused;
    EXPECT_EQ(refused, 1u) << last.err;
    auto img = this->png(png, 160, 90);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(px(img, 160, 20 + 40 * i, 45),
                  (std::vector<int>{colours[i][0], colours[i][1], colours[i][2]}))
            << "picture " << i;
    // Says no more than that the white picture is not there; what the placeholder looks like in
    // this spot is left open.
    EXPECT_NE(px(img, 160, 140, 45), (std::vector<int>{255, 255, 255})) << "the refused picture";
}

TEST_F(mix_render_shapes, TextsPastTheImageBudgetAreRefusedAndTheFrameDrawn) {
    using rgb = std::vector<int>;
    // Texts load at the maker's default size (a frame 1080 pixels high): a
    // box of 512 x 512 pixels (1 MiB at 4 bytes a pixel) is 85 pixels wide
    // in a 320 x 180 frame.
    auto box = [](int i, const char* colour, const char* content) {
        // The centres are -0.75 + 0.5 * i in vw of 160 pixels: x 40, 120, 200 and 280. The width
        // of 85 comes from 512 * 180 / 1080.
        return "<text x=\"" + std::to_string(-0.75 + 0.5 * i) +
               "vw\" style=\"width:512px; height:512px; font-size:20px; background-color:" + colour + "\">" +
               content + "</text>";
    };
    // Texts of 8000 x 4000 pixels (122 MiB each), of which 32 took 4.24 GB.
    std::string huge;
    // The huge texts come first in the template. Each alone is larger than the budget, so all
    // eight are refused while nothing is in use, and they must not use up room that the boxes
    // after them need.
    for (int i = 0; i < 8; ++i)
        huge += "<text style=\"width:8000px; height:4000px; font-size:20px; color:white; "
                "background-color:#ff000080\">Huge " +
                std::to_string(i) + "</text>";
    auto refused = [](const std::string& text, const char* size, int in_use) {
        // Builds the expected line in full, size and use included, so the test also fixes the
        // wording of the message.
        return "vcontext: text '" + text + "' of " + size + " refused: past the image budget of 3 MiB (" +
               std::to_string(in_use) + " MiB in use)\n";
    };
    std::string huge_lines;
    for (int i = 0; i < 8; ++i)
        huge_lines += refused("Huge " + std::to_string(i), "8000x4000", 0);
    // want and not_want pair a place with a colour it must or must not have. lines is compared as
    // one text, so the order of the refusals counts as well: the huge texts, then the fourth box.
    const struct {
        const char* name;
        std::string shapes, scene_attrs;
        std::string lines; // the lines that say a text was refused
        std::vector<std::pair<std::pair<int, int>, rgb>> want, not_want; // (x, y) -> colour
        bool letters; // white letters in the middle of the frame
    } cases[] = {
        // Blue corners of a 100 x 50 box around the middle, white letters.
        {"an ordinary text",
         "<text style=\"width:600px; height:300px; font-size:100px; color:white; "
         "background-color:#0000ff\">Hello</text>",
         "",
         "",
         {{{113, 112}, {0, 0, 255}}, {{206, 112}, {0, 0, 255}}},
         {},
         true},
        // Past a budget of 3 MiB: the huge texts and the fourth box are
        // refused, each with one line; the first three boxes are drawn.
        {"texts past the budget",
         huge + box(0, "#ff0000", "One") + box(1, "#00ff00", "Two") + box(2, "#0000ff", "Three") +
             box(3, "#ffffff", "Four"),
         "image_budget=\"3145728\"",
         huge_lines + refused("Four", "512x512", 3),
         {{{40, 110}, {255, 0, 0}}, {{120, 110}, {0, 255, 0}}, {{200, 110}, {0, 0, 255}}},
         {{{280, 110}, {255, 255, 255}}},
         false},
    };
    for (const auto& c : cases) {
        const std::string png = render_template("<template><shapes>" + c.shapes + "</shapes></template>", 320,
                                                180, "", c.scene_attrs);
        EXPECT_EQ(last.out, "frame 0 0 320x180 " + png + " graph=vfilter_shape_compo(-,-,-,-,-,-)\n")
            << c.name;
        std::string lines;
        // Keeps the lines that speak of a refusal and leaves out other messages, which a GL driver
        // might add. Line ends are kept, to match the expected text.
        for (size_t at = 0, end; (end = last.err.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string l = last.err.substr(at, end - at + 1);
            if (l.find("refused") != std::string::npos) lines += l;
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        auto img = this->png(png, 320, 180);
        // Row 110 is inside the boxes but below their middle, away from the letters, so the plain
        // background colour is found there.
        for (const auto& [at, colour] : c.want)
            EXPECT_EQ(px(img, 320, at.first, at.second), colour)
                << c.name << " at " << at.first << "," << at.second;
        for (const auto& [at, colour] : c.not_want)
            EXPECT_NE(px(img, 320, at.first, at.second), colour)
                << c.name << " at " << at.first << "," << at.second;
        // The search area is the inside of the ordinary text's box: 600 x 300 shrinks by 180 /
        // 1080 to 100 x 50, columns 110 to 209 and rows 65 to 114. In the other case the same area
        // lies over coloured boxes and must hold no white.
        bool white = false;
        for (int y = 66; y < 114 && !white; ++y)
            for (int x = 111; x < 209 && !white; ++x)
                white = px(img, 320, x, y) == rgb{255, 255, 255};
        EXPECT_EQ(white, c.letters) << c.name;
    }
}

// A box whose colour, width and side come from the template's properties
// through bindings, and a strip along the top coloured by a string property.
const char* const k_bound_template = R"(<template id="bound">
  <shapes>
    <rect id="box" x="-0.5vw" width="0.5vw" height="1vh" color="#000000"/>
    <rect id="strip" y="0.9vh" width="2vw" height="0.2vh" color="#000000"/>
  </shapes>
  <propdefs>
    <propdef name="fill" type="int32"><key>default</key><integer>0xFF0000FF</integer></propdef>
    <propdef name="size" type="float32"><key>default</key><real>0.5</real></propdef>
    <propdef name="right" type="bool"/>
    <propdef name="tag" type="string"><key>default</key><string>#0000FF</string></propdef>
  </propdefs>
  <bindings>
    <binding shape="box" attr="color"><getprop name="fill"/><tocolor/></binding>
    <binding shape="box" attr="width"><getprop name="size"/><todim unit="vw"/></binding>
    <binding shape="box" attr="x">
      <getprop name="right"/><toenum><string>-0.5vw</string><string>0.5vw</string></toenum>
    </binding>
    <binding shape="strip" attr="color"><getprop name="tag"/></binding>
  </bindings>
</template>)";

// The shapes are black in the template itself, so any colour seen has come through a binding.
// Three sets of properties are tried: none, all four, and just two, where the others have to keep
// their defaults.
TEST_F(mix_render_shapes, PropertiesSetByNameChangeThePictureThroughBindings) {
    using rgb = std::vector<int>;
    const rgb black{0, 0, 0}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, yellow{255, 255, 0};
    // 160 x 90: a vw is 80 pixels, a vh 45; the box is 45 pixels high
    // around the middle row.
    const struct {
        const char* props;
        std::vector<std::pair<std::pair<int, int>, rgb>> want; // (x, y) -> colour
    } cases[] = {
        // The template's defaults: red, 40 pixels wide around x 40, blue strip.
        {"", {{{40, 45}, red}, {{25, 45}, red}, {{15, 45}, black}, {{120, 45}, black}, {{80, 3}, blue}}},
        {"<props><key>fill</key><integer>0x00FF00FF</integer><key>size</key><real>1</real>"
         "<key>right</key><true/><key>tag</key><string>#FFFF00</string></props>",
         {{{120, 45}, green}, {{85, 45}, green}, {{40, 45}, black}, {{80, 3}, yellow}}},
        {"<props><key>size</key><real>0.25</real><key>right</key><false/></props>",
         {{{40, 45}, red}, {{25, 45}, black}, {{55, 45}, black}, {{120, 45}, black}, {{80, 3}, blue}}},
    };
    for (const auto& c : cases) {
        // The properties travel in the parameter called inputs, which is put inside the filter
        // element as it is.
        const std::string png = render_template(k_bound_template, 160, 90, c.props);
        EXPECT_EQ(last.out, "frame 0 0 160x90 " + png + " graph=vfilter_shape_compo(-,-,-,-,-,-)\n")
            << c.props;
        auto img = this->png(png, 160, 90);
        for (const auto& [at, colour] : c.want)
            EXPECT_EQ(px(img, 160, at.first, at.second), colour)
                << c.props << " at " << at.first << "," << at.second;
    }
}

// The template's own text is eight letters W and the property's default a single i. If the text
// were loaded before the bindings ran, both renders would show the eight letters and have the same
// width.
TEST_F(mix_render_shapes, ABoundTextIsLoadedAfterTheBindingsRan) {
    // Texts load at the maker's default size (a frame 1080 pixels high).
    const char* tpl = R"(<template id="caption">
  <shapes><text id="label" style="font-size:200px; color:white">WWWWWWWW</text></shapes>
  <propdefs>
    <propdef name="caption" type="string"><key>default</key><string>i</string></propdef>
  </propdefs>
  <bindings><binding shape="label" attr="content"><getprop name="caption"/></binding></bindings>
</template>)";
    // The columns holding a lit pixel, from the first to the last.
    auto lit_span = [this](const std::string& png) {
        auto img = this->png(png, 320, 180);
        int first = -1, last_x = -1;
        for (int x = 0; x < 320; ++x) {
            for (int y = 0; y < 180; ++y) {
                // Above 128 in red is taken as lit, which leaves out the faint pixels at the edges
                // of the letters. One lit pixel settles a column, hence the break.
                if (px(img, 320, x, y)[0] > 128) {
                    if (first < 0) first = x;
                    last_x = x;
                    break;
                }
            }
        }
        // Both end columns count, so a single lit column gives 1; a frame without any gives 0,
        // which the first check below catches.
        return first < 0 ? 0 : last_x - first + 1;
    };
    const int shown = lit_span(render_template(tpl, 320, 180));
    const int bound = lit_span(
        render_template(tpl, 320, 180, "<props><key>caption</key><string>WWWWWWWW</string></props>"));
    EXPECT_GT(shown, 0) << "the property's default";
    // Eight narrow letters would be about eight times as wide as one. Being wider than that means
    // the wide letters are drawn and not just more of the narrow one.
    EXPECT_GT(bound, 8 * shown) << "the caption set by name, not the template's text";
}

TEST_F(mix_render_shapes, TemplatePropertiesAreCheckedByNameTypeAndValue) {
    write_file(dir_ + "/t.xml", k_bound_template);
    // Values at the edge of what a type takes: 4294967296 and 0x1FFFFFFFF are past 32 bits, while
    // 0xFF0000FF is a valid default in the template. Numbers must be read to their end, so "1,5",
    // "0x" and an empty text are refused, and nan is not a number to draw with. An element of
    // another type is refused even where its value could be converted, such as an integer for a
    // float.
    const struct {
        std::string props, error;
    } cases[] = {
        {"<key>nothing</key><integer>1</integer>", "no property 'nothing'"},
        {"<key>fill</key><integer>red</integer>", "bad value 'red' for property 'fill'"},
        {"<key>fill</key><integer>4294967296</integer>", "bad value '4294967296'"},
        {"<key>fill</key><integer>0x1FFFFFFFF</integer>", "bad value '0x1FFFFFFFF'"},
        {"<key>fill</key><integer>0x</integer>", "bad value '0x'"},
        {"<key>size</key><real>1,5</real>", "bad value '1,5' for property 'size'"},
        {"<key>size</key><real>nan</real>", "bad value 'nan'"},
        {"<key>size</key><real></real>", "bad value ''"},
        {"<key>size</key><integer>1</integer>", "<integer> does not fit property 'size'"},
        {"<key>right</key><string>yes</string>", "<string> does not fit property 'right'"},
        {"<key>tag</key><true/>", "<true> does not fit property 'tag'"},
        {"<key>__compo</key><string>x</string>", "<string> does not fit property '__compo'"},
    };
    for (const auto& c : cases) {
        const std::string sc =
            scene("bad.xml", "<scene width=\"16\" height=\"9\"><video><flt "
                             "name=\"shape-composition\" template=\"" +
                                 dir_ + "/t.xml\"><props>" + c.props + "</props></flt></video></scene>");
        run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/bad-out"});
        EXPECT_EQ(r.status, 2) << c.props;
        // Looks for the reason inside the message, as the text around it is not of interest. The
        // property's name is part of it, which helps whoever wrote the scene.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.props << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "") << c.props;
        EXPECT_NE(access((dir_ + "/bad-out/frame-0000.png").c_str(), F_OK), 0) << c.props;
    }
}

TEST_F(mix_render_shapes, BadTemplatesAreBadScenes) {
    write_file(dir_ + "/ok.xml", "<template><shapes/></template>");
    write_file(dir_ + "/broken.xml", "<template><shapes><rect></shapes></template>");
    write_file(dir_ + "/cut.xml", "<template><shapes><rect/>");
    write_file(dir_ + "/empty.xml", "");
    write_file(dir_ + "/dtd.xml", "<!DOCTYPE t [<!ENTITY e \"x\">]><template><shapes/></template>");
    // What a template may not ask for: a FIFO nobody writes (never waited
    // on), more bytes, shapes, pictures or text than a template may hold.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    // Spaces keep this file well-formed, so the size is the one thing to object to: a mebibyte of
    // them plus the tags is just past the limit of 1048576.
    write_file(dir_ + "/big.xml", "<template><shapes/>" + std::string(1024 * 1024, ' ') + "</template>");
    // texts takes a copy of the opening tags before the rectangles are added, so each file is past
    // one limit only. The counts are one above what is allowed: 4097 for 4096, 257 for 256 and,
    // for the long text, 65537 for 65536.
    std::string shapes = "<template><shapes>", texts = shapes;
    for (int i = 0; i < 4097; ++i)
        shapes += "<rect/>";
    for (int i = 0; i < 257; ++i)
        texts += "<text>" + std::to_string(i) + "</text>";
    write_file(dir_ + "/shapes.xml", shapes + "</shapes></template>");
    write_file(dir_ + "/texts.xml", texts + "</shapes></template>");
    write_file(dir_ + "/long.xml",
               "<template><shapes><text>" + std::string(65537, 'x') + "</text></shapes></template>");
    // The error text differs for each kind of problem, so a template refused for another reason
    // than the one meant fails the test. A folder, a FIFO and a device get the same answer, as
    // none of them is a regular file.
    const struct {
        std::string flt, error;
    } cases[] = {
        {R"(<flt name="shape-composition"/>)", "needs the attribute 'template'"},
        {R"(<flt name="gen" template=")" + dir_ + R"(/ok.xml"/>)", "takes no 'template'"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/missing.xml"/>)", "cannot open"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/broken.xml"/>)", "not well-formed"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/cut.xml"/>)", "not well-formed"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/empty.xml"/>)", "not well-formed"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/dtd.xml"/>)",
         "document type declaration is refused"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/"/>)", "not a regular file"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/fifo"/>)", "not a regular file"},
        {R"(<flt name="shape-composition" template="/dev/zero"/>)", "not a regular file"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/big.xml"/>)",
         "more than 1048576 bytes is refused"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/shapes.xml"/>)",
         "more than 4096 shapes is refused"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/texts.xml"/>)",
         "more than 256 image and text shapes is refused"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/long.xml"/>)",
         "text shape of more than 65536 bytes is refused"},
        {R"(<flt name="shape-composition" template=")" + dir_ + R"(/ok.xml"><inputs><none/></inputs></flt>)",
         "has 6 inputs"},
        {R"(<flt name="shape-composition" template=")" + dir_ +
             R"(/ok.xml"><props><key>duration</key><real>1</real></props></flt>)",
         "no property 'duration'"},
    };
    for (const auto& c : cases) {
        const std::string sc =
            scene("bad.xml", "<scene width=\"16\" height=\"9\"><video>" + c.flt + "</video></scene>");
        // Bounded: a program that waits on the FIFO fails instead of hanging.
        run_result r = run({"--scene", sc, "--frames", "1", "--out", dir_ + "/bad-out"}, 120);
        EXPECT_EQ(r.status, 2) << c.flt;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.flt << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.flt;
        // Tests for the frame file itself; a program that had begun to render would have left it
        // there.
        EXPECT_NE(access((dir_ + "/bad-out/frame-0000.png").c_str(), F_OK), 0) << c.flt;
    }
    // A template without shapes is a composition that draws nothing.
    const std::string png = render_template("<template/>", 16, 9);
    EXPECT_EQ(px(this->png(png, 16, 9), 16, 8, 4), (std::vector<int>{0, 0, 0}));
}

// The example scenes of docs/mixer-scenes, which the README and
// docs/MIXER-SCENES.md show, stay valid scenes.
TEST_F(mix_render_test, DocumentedScenesRender) {
    const std::string docs = std::string(MIREVO_SOURCE_DIR) + "/docs/mixer-scenes";
    DIR* d = opendir(docs.c_str());
    ASSERT_NE(d, nullptr) << docs;
    int scenes = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Takes names with at least one character before ".xml". The entries "." and ".." are too
        // short and drop out as well.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
        scenes++;
        const std::string out = dir_ + "/" + name + ".out";
        // The scene is read from the docs folder itself, so files it names by a relative path have
        // to be found from there. The output goes to dir_, in a folder per scene, so nothing is
        // written next to the documents.
        run_result r = run({"--scene", docs + "/" + name, "--frames", "2", "--out", out});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        // The output has to begin with the frame line at 0 ms and go on with one at 40 ms. A
        // documented scene that prints a resource line first, or sets its own frame times, would
        // not pass here.
        EXPECT_EQ(r.out.rfind("frame 0 0 ", 0), 0u) << name << ": " << r.out;
        EXPECT_NE(r.out.find("\nframe 1 40 "), std::string::npos) << name << ": " << r.out;
        EXPECT_EQ(access((out + "/frame-0001.png").c_str(), F_OK), 0) << name;
    }
    closedir(d);
    // Without this a folder that holds no scenes would let the loop do nothing and the test pass.
    EXPECT_GT(scenes, 0);
}

// The GL driver keeps the shaders it compiled in a cache, by default below
// the home folder (XDG_CACHE_HOME). A program that a test starts keeps it in
// the test program's own temporary folder instead: the home of whoever runs
// the tests stays as it was.
TEST_F(mix_render_test, TheShaderCacheStaysOutOfTheHome) {
    // A new, empty folder plays the home, so whatever is found in it afterwards was put there by
    // the program.
    const std::string home = dir_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string sc = scene("s.xml", R"(<scene width="32" height="16">
  <channel index="0" test="1"/><view channel="0"/>
</scene>)");
    // Does not go through the fixture's run, because env and its settings have to stand before the
    // program path, which run puts first. XDG_CACHE_HOME is set as well: one inherited from the
    // caller would lead a cache away from this home, and the test would miss it.
    run_result r = mixer_program::run({"env", "HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache",
                                       MIX_RENDER_PATH, "--scene", sc, "--frames", "1", "--out", dir_ + "/o"},
                                      dir_ + "/stderr.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> made;
    DIR* d = opendir(home.c_str());
    ASSERT_NE(d, nullptr) << home;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") made.push_back(name);
    }
    closedir(d);
    // Comparing the names instead of a count makes a failure print what was left behind.
    EXPECT_EQ(made, std::vector<std::string>{});
}
