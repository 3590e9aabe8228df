// Write throughput of the QuickTime writer: a long x264 stream (720p, 25 fps,
// a key frame every 50 frames, about 8 Mbit/s) recorded from memory into a
// segmented recording and into a plain movie, next to `ffmpeg -c copy`
// muxing the same stream into a .mov in the same run. Files go to the
// temporary folder; nothing is synced to the disk, so the figures are those
// of the page cache.
#include "bench_util.hpp"
#include "foundation/tdu_file.hpp"
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "support/h264_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* USAGE =
    "usage: bench_qtf_writer [FRAMES]   (default 3000)\n"
    "Write throughput of the QuickTime writer: FRAMES of a 720p25 x264 stream at about 8 Mbit/s (made\n"
    "with ffmpeg) recorded from memory into a segmented recording and into a plain movie, next to ffmpeg\n"
    "-c copy muxing the same stream into a .mov; the files go to a folder of their own in TMPDIR, removed\n"
    "at the end, never synced to the disk. Prints MB/s, frames per second and milliseconds of each, best\n"
    "of five runs.\n";

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// One recording of the whole stream; the seconds it took, or -1.
double record(qtf_test::h264_stream& s, int32_t mode, const std::string& path) {
    // The clock starts before the objects are made and stops after the close, so setup, opening
    // and finishing the movie all count in the figure.
    auto t0 = clock_type::now();
    c3_ref<qtf_input_avc> v = qtf_input_avc_create();
    c3_ref<qtf_writer> w = qtf_writer_create();
    qtf_writer_set_mode(w.get(), mode);
    // 600 units a second make one frame at 25 fps last 600 / 25 = 24 units, with no rounding.
    qtf_input_set_time_scale(v.get(), 600);
    qtf_writer_add_input(w.get(), v.get());
    if (qtf_writer_open(w.get(), path.c_str()) < 0) return -1;
    qtf_test::feed_stream(qtf_input_avc_create_pushable(v.get()).get(), s);
    // A failed close gives -1 like a failed open, so an unfinished movie never yields a time.
    if (qtf_writer_close(w.get()) < 0) return -1;
    return seconds_since(t0);
}

// Seconds the command took, or -1 on a non-zero status. The time includes starting the shell and
// the program, which the in-process recordings don't pay.
double run_command(const std::string& cmd) {
    auto t0 = clock_type::now();
    if (system(cmd.c_str()) != 0) return -1;
    return seconds_since(t0);
}

void print_row(const char* what, double best, const qtf_test::h264_stream& s) {
    if (best < 0) {
        printf("%-40s failed\n", what);
        return;
    }
    // The rate is taken from the stream's bytes, not the size of the file written, with 1 MB as
    // 1e6 bytes: 3000 frames in 0.5 s print as 6000 frames/s and 500.0 ms.
    printf("%-40s %9.1f MB/s %10.0f frames/s %8.1f ms\n", what, double(s.bytes) / best / 1e6,
           double(s.frames.size()) / best, best * 1e3);
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    int frames = argc > 1 ? atoi(argv[1]) : 3000;
    const int runs = 5;
    std::string dir = bench_util::work_folder("qtf-bench-");
    if (dir.empty()) return 1;
    // Missing tools end the program with status 0, while a failed encoding below returns 1.
    if (!qtf_test::have_stream_tools()) {
        printf("qtf_writer bench: ffmpeg with libx264 or ffprobe is missing; nothing measured\n");
        return 0;
    }
    printf("encoding %d frames of 1280x720 with x264...\n", frames);
    qtf_test::h264_stream s;
    if (!qtf_test::make_test_stream(dir, 1280, 720, frames, 50, 0, &s, "ultrafast",
                                    "-vf noise=alls=12:allf=t -b:v 8M -maxrate 8M -bufsize 8M")) {
        printf("cannot encode or read the stream\n");
        return 1;
    }
    printf("stream: %zu frames, %.1f MB, best of %d runs each\n", s.frames.size(), double(s.bytes) / 1e6,
           runs);

    // Start values far above a real run's time, so the first success replaces them.
    double seg = 1e9, plain = 1e9, ff_raw = 1e9, ff_mp4 = 1e9;
    for (int r = 0; r < runs; r++) {
        std::string rec = dir + "/rec" + std::to_string(r) + ".tdvideo";
        std::string mov = dir + "/plain" + std::to_string(r) + ".mov";
        double t = record(s, QTF_WRITER_MODE_SEGMENTED, rec);
        // One failure sticks: after 0.30 and -1, a later 0.25 gives min(-1, 0.25) = -1, and the
        // row prints as failed.
        seg = t < 0 ? -1 : std::min(seg, t);
        t = record(s, QTF_WRITER_MODE_PLAIN, mov);
        plain = t < 0 ? -1 : std::min(plain, t);
        // A raw .264 file has no container timestamps, so the rate is given here. -y lets each
        // round overwrite the last one's output.
        t = run_command("ffmpeg -v error -y -f h264 -framerate 25 -i '" + dir + "/src.264' -c copy '" + dir +
                        "/ff_raw.mov'");
        ff_raw = t < 0 ? -1 : std::min(ff_raw, t);
        // The .mp4 already holds packets with their times, so this run shows ffmpeg's muxing
        // without the raw stream's parsing.
        t = run_command("ffmpeg -v error -y -i '" + dir + "/src.mp4' -c copy '" + dir + "/ff_mp4.mov'");
        ff_mp4 = t < 0 ? -1 : std::min(ff_mp4, t);
        // The segmented recording is a folder, the plain movie a single file. Both go after the
        // timed parts, so removal costs no figure and recordings don't pile up over the rounds.
        tdu_remove_dir(rec.c_str(), true);
        tdu_remove_file(mov.c_str());
    }
    print_row("qtf_writer segmented (memory -> .tdvideo)", seg, s);
    print_row("qtf_writer plain (memory -> .mov)", plain, s);
    print_row("ffmpeg -c copy (.264 -> .mov)", ff_raw, s);
    print_row("ffmpeg -c copy (.mp4 -> .mov)", ff_mp4, s);
    return 0;
}
