// vdec_dump against ffmpeg: streams made at test time by ffmpeg's libx264 and
// by vpxenc, every picture's md5 compared with what `ffmpeg -f framemd5`
// gives for the same file.
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using media_test::run;

// The three vectors run in parallel: entry i of each comes from the i-th frame line. end_frames
// stays -1 when no end line was seen, so a dump that broke off cannot equal an expected count.
struct dumped {
    std::vector<std::string> md5;
    std::vector<int64_t> pts;
    std::vector<std::string> sizes;
    int end_frames = -1;
};

dumped parse_dump(const std::string& text) {
    dumped d;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int n, w, h;
        long long pts;
        // Room for the 32 characters that %32s may store and the closing zero; the two widths must
        // change together.
        char md5[33];
        // Only a line that yields all five fields counts as a picture. A partly matching one is
        // tried as the end line and otherwise ignored.
        if (sscanf(line.c_str(), "frame n=%d pts=%lld w=%d h=%d md5=%32s", &n, &pts, &w, &h, md5) == 5) {
            // Frame numbers must count up from 0 without gaps. EXPECT, since gtest's ASSERT macros
            // need a function returning void.
            EXPECT_EQ(n, int(d.md5.size())) << line;
            d.md5.push_back(md5);
            d.pts.push_back(pts);
            d.sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
        } else if (sscanf(line.c_str(), "end frames=%d", &n) == 1) {
            d.end_frames = n;
        }
    }
    return d;
}

// The md5 of every picture ffmpeg decodes from path, in its output order.
std::vector<std::string> ffmpeg_md5(const std::string& path, const std::string& decoder = "") {
    std::string out;
    // The decoder option stands before -i because there it applies to the input. A failed run is
    // only noted here; the callers stop on the picture count they assert.
    EXPECT_EQ(run("ffmpeg -v error " + decoder + " -i " + shell_quote(path) + " -f framemd5 -", &out), 0)
        << out;
    std::vector<std::string> md5;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last field of a framemd5 line, so everything after the last space is
        // taken.
        md5.push_back(line.substr(line.rfind(' ') + 1));
    }
    return md5;
}

std::string dump(const std::string& args, int* status = nullptr) {
    std::string out;
    int rc = run(shell_quote(VDEC_DUMP) + " " + args + " 2>/dev/null", &out);
    // run gives a wait status, not an exit code. A run that did not exit normally becomes -1,
    // which no test expects.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Takes a copy, so the caller's order is still there for a later ordered comparison. Duplicates
// stay, so a picture given twice still shows up as a difference.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool have_h264_tools() {
    // The pipeline's status is that of grep: 0 only when the encoder list names libx264.
    return media_test::have_tool("ffmpeg") &&
           system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") == 0;
}

} // namespace

TEST(vdec_dump, h264_pictures_match_ffmpeg) {
    if (!have_h264_tools()) GTEST_SKIP() << "ffmpeg with libx264 is missing";
    struct h264_case {
        const char* name;
        const char* size;
        const char* options;
        // True where the options let x264 use B-frames; the exact output order is then not
        // compared.
        bool reordered;
    };
    const h264_case cases[] = {
        {"baseline", "320x240", "-profile:v baseline -preset veryfast -x264-params keyint=7", false},
        {"main_bframes", "320x240",
         "-profile:v main -preset veryfast -x264-params keyint=12:bframes=2:b-adapt=0", true},
        {"high", "320x240", "-profile:v high -preset medium -x264-params keyint=12", true},
        {"cropped_1080p", "1920x1080", "-profile:v high -preset ultrafast -x264-params keyint=6", false},
        {"s640x360", "640x360", "-profile:v main -preset veryfast -x264-params bframes=3", true},
    };
    media_test::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / (std::string(c.name) + ".264");
        std::string out;
        ASSERT_EQ(run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + c.size +
                          ":rate=30 -frames:v 24 -pix_fmt yuv420p -c:v libx264 " + c.options + " " +
                          shell_quote(file),
                      &out),
                  0)
            << out;
        dumped d = parse_dump(dump("--codec h264 " + shell_quote(file)));
        std::vector<std::string> want = ffmpeg_md5(file);
        ASSERT_EQ(want.size(), 24u);
        EXPECT_EQ(d.end_frames, 24);
        // H.264 codes whole 16x16 macroblocks, so 1080 lines are coded as 1088 and 360 as 368. The
        // sizes must be those after cropping.
        EXPECT_EQ(d.sizes, std::vector<std::string>(24, c.size));
        // Every picture once; pictures come out in presentation order, except
        // that those held for reordering at the end of the file follow in
        // the order of their (decode-order) time stamps.
        EXPECT_EQ(sorted(d.md5), sorted(want));
        std::vector<int64_t> pts = d.pts;
        std::sort(pts.begin(), pts.end());
        // Each step is 1/30 s cut to whole microseconds before multiplying, so the last picture,
        // 23, is at 766659 and not 766666.
        for (size_t i = 0; i < pts.size(); i++)
            EXPECT_EQ(pts[i], int64_t(i) * 33333);
        if (!c.reordered) {
            EXPECT_EQ(d.md5, want);
        }
    }
}

TEST(vdec_dump, vp8_pictures_match_ffmpeg) {
    if (!media_test::have_tool("ffmpeg") || !media_test::have_tool("vpxenc"))
        GTEST_SKIP() << "ffmpeg or vpxenc is missing";
    media_test::temp_dir dir;
    const std::string y4m = dir / "in.y4m";
    std::string out;
    ASSERT_EQ(
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 20 -pix_fmt yuv420p " +
                shell_quote(y4m),
            &out),
        0)
        << out;
    // parts is a base-2 logarithm: 0 to 3 give 1, 2, 4 and 8 DCT partitions.
    for (int parts = 0; parts <= 3; parts++) {
        SCOPED_TRACE(parts);
        const std::string file = dir / ("parts" + std::to_string(parts) + ".ivf");
        // Equal minimum and maximum distances pin the key frames to 0, 7 and 14, which the drop
        // check below relies on.
        ASSERT_EQ(run("vpxenc --quiet --codec=vp8 --ivf --good --cpu-used=4 --token-parts=" +
                          std::to_string(parts) +
                          " --kf-max-dist=7 --kf-min-dist=7 --target-bitrate=500 -o " + shell_quote(file) +
                          " " + shell_quote(y4m),
                      &out),
                  0)
            << out;
        dumped d = parse_dump(dump("--codec vp8 " + shell_quote(file)));
        // Has ffmpeg decode with libvpx instead of its built-in VP8 decoder.
        std::vector<std::string> want = ffmpeg_md5(file, "-c:v libvpx");
        ASSERT_EQ(want.size(), 20u);
        EXPECT_EQ(d.end_frames, 20);
        EXPECT_EQ(d.md5, want);
        EXPECT_EQ(d.sizes, std::vector<std::string>(20, "320x240"));
        // Here the product is divided, so rounding does not add up: picture 3 is at 100000, where
        // the H.264 test would expect 99999.
        for (size_t i = 0; i < d.pts.size(); i++)
            EXPECT_EQ(d.pts[i], int64_t(i) * 1000000 / 30);

        // Without its last partition key frame 7 still decodes, wrongly (no
        // concealment); what it spoils may show in the frames that follow
        // it, up to the next key frame (14), which puts everything right.
        dumped dropped = parse_dump(dump("--codec vp8 " + shell_quote(file) + " --drop 7"));
        ASSERT_EQ(dropped.md5.size(), 20u);
        for (size_t i = 0; i < 20; i++) {
            // Pictures 8 to 13 go unchecked, as the damage may or may not reach them.
            if (i < 7 || i >= 14) {
                EXPECT_EQ(dropped.md5[i], want[i]) << i;
            } else if (i == 7) {
                // Shows that the drop took effect at all.
                EXPECT_NE(dropped.md5[i], want[i]);
            }
        }
    }
}

TEST(vdec_dump, dropped_h264_frames_wait_for_the_next_key_frame_and_pictures_go_to_files) {
    if (!have_h264_tools()) GTEST_SKIP() << "ffmpeg with libx264 is missing";
    media_test::temp_dir dir;
    const std::string file = dir / "in.264";
    std::string out;
    ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 15 -pix_fmt yuv420p "
                  "-c:v libx264 -profile:v baseline -x264-params keyint=5:min-keyint=5:scenecut=0 " +
                      shell_quote(file),
                  &out),
              0)
        << out;
    // Baseline has no B-frames, so index i here is also the i-th coded frame, the number --drop
    // uses.
    std::vector<std::string> want = ffmpeg_md5(file);
    ASSERT_EQ(want.size(), 15u);
    const std::string pics = dir / "pics";
    ASSERT_EQ(run("mkdir " + shell_quote(pics)), 0);
    dumped d =
        parse_dump(dump("--codec h264 " + shell_quote(file) + " --drop 1,11 --out " + shell_quote(pics)));
    std::vector<std::string> kept;
    // Key frames are 0, 5 and 10. Losing 1 also holds back 2 to 4; losing 11 holds back 12 to 14,
    // with no key frame after them. That leaves 0 and 5 to 10, seven pictures.
    for (size_t i = 0; i < want.size(); i++)
        if (i < 1 || (i >= 5 && i < 11)) kept.push_back(want[i]);
    EXPECT_EQ(d.md5, kept);
    EXPECT_EQ(d.end_frames, int(kept.size()));
    for (size_t i = 0; i < kept.size(); i++) {
        char name[32];
        // Files are numbered by output position, not input frame: input frame 5 is the second
        // picture kept and lands in frame-00001.yuv.
        snprintf(name, sizeof name, "/frame-%05zu.yuv", i);
        std::string sum;
        ASSERT_EQ(run("md5sum " + shell_quote(pics + name), &sum), 0) << sum;
        // md5sum prints the digest first, then the file name. The sums agree only if the file
        // holds exactly the bytes ffmpeg hashes for that picture.
        EXPECT_EQ(sum.substr(0, 32), kept[i]) << name;
    }
}

TEST(vdec_dump, exit_status_tells_usage_errors_from_unreadable_input) {
    media_test::temp_dir dir;
    const std::string junk = dir / "junk";
    media_test::write_bytes(junk, {1, 2, 3});
    struct status_case {
        std::string args;
        int status;
    };
    // 2 stands for a bad command line, 1 for input that cannot be read. The bad options come with
    // the junk file, which alone gives 1, so a usage error must win over bad input.
    const status_case cases[] = {
        {"", 2},
        {"--codec h263 " + shell_quote(junk), 2},
        {"--codec h264", 2},
        {"--codec vp8 " + shell_quote(junk) + " --drop x", 2},
        {"--codec vp8 " + shell_quote(junk) + " --drop 1,", 2},
        {"--codec vp8 " + shell_quote(junk) + " --bogus", 2},
        {"--codec h264 " + shell_quote(junk), 1},
        {"--codec vp8 " + shell_quote(junk), 1},
        {"--codec vp8 " + shell_quote(dir / "missing.ivf"), 1},
    };
    for (const auto& c : cases) {
        int status = -1;
        dump(c.args, &status);
        EXPECT_EQ(status, c.status) << c.args;
    }
}
