// Outside judges of the writer: an x264 stream goes through the writer in
// both modes, and ffmpeg/ffprobe read what comes out.
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "support/h264_stream.hpp"
#include "support/py_child.hpp"
#include "support/qtf_test_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

using namespace qtf_test;

namespace {

struct stream_case {
    const char* name;
    int frames, keyint, bframes;
    size_t piece_size; // block buffer pieces (0: one)
};

class qtf_oracle : public testing::TestWithParam<stream_case> {
  protected:
    media_test::temp_dir dir;
    h264_stream stream;

    void SetUp() override {
        if (!have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264, or ffprobe, is missing";
        const stream_case& c = GetParam();
        ASSERT_TRUE(make_test_stream(dir.path.string(), 320, 240, c.frames, c.keyint, c.bframes, &stream));
        ASSERT_EQ(int(stream.frames.size()), c.frames);
    }

    // Records the stream with a writer in the given mode; 0 or the close error.
    int32_t record(int32_t mode, const std::string& path) {
        c3_ref<qtf_input_avc> v = qtf_input_avc_create();
        c3_ref<qtf_writer> w = make_writer(mode, {v.get()});
        qtf_writer_set_metadata(w.get(), "com.example.source", "Cam \"1\"");
        qtf_writer_set_metadata(w.get(), "com.example.angle", "2");
        int32_t rv = qtf_writer_open(w.get(), path.c_str());
        if (rv < 0) return rv;
        // The encoder's times, moved so that the stream starts at 5 s.
        feed_stream(qtf_input_avc_create_pushable(v.get()).get(), stream, 5000000, GetParam().piece_size);
        return qtf_writer_close(w.get());
    }
};

// ffmpeg decodes the whole file without a word.
void expect_decodes_cleanly(const std::string& input) {
    std::string out;
    EXPECT_EQ(media_test::run("ffmpeg -v error " + input + " -f null -", &out), 0) << input;
    EXPECT_EQ(out, "") << input;
}

std::string probe(const std::string& input, const std::string& entries) {
    std::string out;
    media_test::run(
        "ffprobe -v error -count_frames -select_streams v:0 " + entries + " -of default=nw=1 " + input, &out);
    return out;
}

// Presentation times of every video packet, sorted.
std::vector<double> presentation_times(const std::string& input) {
    std::string out;
    media_test::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " + input,
                    &out);
    std::vector<double> times;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) times.push_back(std::strtod(line.c_str(), nullptr));
    std::sort(times.begin(), times.end());
    return times;
}

// One frame every 40 ms, no gap and no repeat.
void expect_continuous(const std::vector<double>& times, size_t count) {
    ASSERT_EQ(times.size(), count);
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.0015) << "at frame " << i;
}

} // namespace

TEST_P(qtf_oracle, plain_movie) {
    std::string path = dir / "movie.mov";
    ASSERT_EQ(record(QTF_WRITER_MODE_PLAIN, path), 0);
    expect_decodes_cleanly("-i " + shell_quote(path));
    int frames = GetParam().frames;
    EXPECT_EQ(probe(shell_quote(path), "-show_entries stream=codec_name,width,height,nb_read_frames"),
              "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=" + std::to_string(frames) + "\n");
    // The movie lasts as long as its frames.
    std::string duration = probe(shell_quote(path), "-show_entries format=duration");
    EXPECT_NEAR(std::strtod(duration.c_str() + 9, nullptr), frames * 0.04, 0.002) << duration;
    expect_continuous(presentation_times(shell_quote(path)), size_t(frames));
}

TEST_P(qtf_oracle, segmented_recording) {
    std::string path = dir / "rec.tdvideo";
    ASSERT_EQ(record(QTF_WRITER_MODE_SEGMENTED, path), 0);
    const stream_case& c = GetParam();
    int gops = (c.frames + c.keyint - 1) / c.keyint;
    int segments = (gops + 1) / 2;
    // The index: header, then one line per segment of two groups of pictures.
    std::string index = text_of(path + "/track-0/seg-index");
    std::string expected = "timescale=600;pts=0;d2p=" + std::to_string(c.bframes ? 48 : 0) + "\n";
    std::string list;
    for (int s = 0; s < segments; s++) {
        int n = std::min(2 * c.keyint, c.frames - s * 2 * c.keyint);
        expected += "seg=seg-" + std::to_string(s) + ".mov;d=" + std::to_string(24 * n) + "\n";
        std::string seg = path + "/track-0/seg-" + std::to_string(s) + ".mov";
        expect_decodes_cleanly("-i " + shell_quote(seg));
        EXPECT_EQ(probe(shell_quote(seg), "-show_entries stream=codec_name,width,height,nb_read_frames"),
                  "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=" + std::to_string(n) + "\n");
        // The concat list's words are quoted as the shell's are.
        list += "file " + shell_quote(seg) + "\n";
    }
    EXPECT_EQ(index, expected);
    EXPECT_FALSE(tdu_file_exists((path + "/track-0/seg-" + std::to_string(segments) + ".mov").c_str()));
    media_test::write_bytes(dir / "list.txt", bytes(list.begin(), list.end()));
    // The segments one after the other give every frame with continuous times.
    std::string concat = "-f concat -safe 0 -i " + shell_quote(dir / "list.txt");
    expect_decodes_cleanly(concat);
    EXPECT_EQ(probe(concat, "-show_entries stream=nb_read_frames"),
              "nb_read_frames=" + std::to_string(c.frames) + "\n");
    expect_continuous(presentation_times(concat), size_t(c.frames));
    // metadata.json is JSON that an outside reader takes as it was set.
    EXPECT_EQ(run_python("import json,sys; d=json.load(open(sys.argv[1])); "
                         "print(d['com.example.source'], d['com.example.angle'], len(d))",
                         {path + "/metadata.json"}),
              "Cam \"1\" 2 2\n");
}

INSTANTIATE_TEST_SUITE_P(x264, qtf_oracle,
                         testing::Values(stream_case{"plain_gops", 100, 10, 0, 0},
                                         stream_case{"bframes_pieces", 60, 12, 2, 700}),
                         [](const testing::TestParamInfo<stream_case>& i) {
                             return std::string(i.param.name);
                         });
