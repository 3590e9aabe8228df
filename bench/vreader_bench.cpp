// The video reader on a 10-second 1080p30 H.264 movie (x264 with B-frames,
// a key frame every 2 seconds, made by ffmpeg at the start): every frame
// decoded in order to '420v' and to 'BGRA' (frames per second, CPU per
// frame), next to the ffmpeg program decoding the same movie to nothing;
// then 30 reads of frames picked at random (fixed seed), each restarting the
// decoder at the key frame before it: median and worst milliseconds.
#include "bench_util.hpp"
#include "source/mio/mio_vreader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// The same constant sets the length of the movie ffmpeg makes, the count decode_all must reach and
// the upper bound of the random picks. USAGE spells out the 10 seconds (300 frames at 30 per
// second) in text, so it has to follow any change here.
constexpr int kFrames = 300;

constexpr const char* USAGE =
    "usage: bench_vreader\n"
    "The video reader on a 10-second 1080p30 H.264 movie (made with ffmpeg in a folder of its own in\n"
    "TMPDIR, removed at the end): every frame decoded in order to '420v' and to 'BGRA', next to ffmpeg\n"
    "decoding the same movie to nothing; then 30 reads of frames picked at random. Prints frames per\n"
    "second, CPU per frame and wall seconds of each (best of three runs), and the median and worst\n"
    "milliseconds of the random reads. Takes no arguments.\n";

// User plus system time in seconds. With RUSAGE_CHILDREN the kernel counts only children that have
// ended and been waited for; system() waits, so ffmpeg's time is in the total once that call
// returns.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes totals for the whole pass and divides them here: 300 frames with 3 s of CPU and 1.5 s of
// wall time print as 200.0 frames/s and 10.00 ms/frame. CPU per frame can exceed wall time per
// frame when several threads decode.
void print(const char* what, int frames, double cpu, double wall) {
    printf("%-36s %7.1f frames/s   cpu %6.2f ms/frame   wall %6.2f s\n", what, frames / wall,
           cpu * 1000 / frames, wall);
}

c3_ref<mio_vreader_avf> open_reader(const std::string& path, int32_t type) {
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    r->set_path(r.get(), path.c_str());
    r->set_preferred_frame_type(r.get(), type);
    if (r->open(r.get()) < 0) return nullptr;
    return r;
}

// Every frame in order; the number decoded, or -1.
int decode_all(const std::string& path, int32_t type) {
    // A new reader for each pass, so the caller's timing includes opening the movie as well as
    // decoding it.
    c3_ref<mio_vreader_avf> r = open_reader(path, type);
    if (!r) return -1;
    int n = r->get_frame_count(r.get()), got = 0;
    for (int i = 0; i < n; i++) {
        r->set_current_frame_index(r.get(), i);
        // A frame that fails does not stop the loop; it leaves the count short, which the caller
        // sees as a total other than kFrames.
        if (r->get_current_frame(r.get())) got++;
    }
    return got;
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        printf("vreader: ffmpeg is missing, nothing measured\n");
        return 0;
    }
    std::string dir = bench_util::work_folder("mirevo-vreader-bench-");
    if (dir.empty()) return 1;
    std::string movie = dir + "/movie.mov";
    // The shell parses this command, so the path is in single quotes to survive spaces in TMPDIR.
    // At 30 frames per second, -g 60 gives the key frame at least every 2 seconds.
    std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                       std::to_string(kFrames) +
                       " -c:v libx264 -preset veryfast -bf 2 -g 60 -pix_fmt yuv420p '" + movie + "'";
    if (system(make.c_str()) != 0) {
        printf("vreader: the movie could not be made\n");
        return 1;
    }
    printf("vreader: %d frames of 1920x1080 H.264 at 30 fps (%u cores)\n", kFrames,
           std::max(1u, std::thread::hardware_concurrency()));
    // Rows are '420v', 'BGRA' and ffmpeg; columns are CPU and wall seconds. 1e9 is a start value
    // that the first run replaces. Each column keeps its own minimum, so the two numbers of a row
    // may come from different runs.
    double best[3][2] = {{1e9, 1e9}, {1e9, 1e9}, {1e9, 1e9}};
    for (int run = 0; run < 3; run++) {
        // The loop index is both the frame type handed to the reader and the row in best.
        for (int type = 0; type < 2; type++) {
            double c0 = cpu_seconds(RUSAGE_SELF), w0 = wall_seconds();
            if (decode_all(movie, type) != kFrames) {
                printf("vreader: the movie could not be decoded\n");
                return 1;
            }
            best[type][0] = std::min(best[type][0], cpu_seconds(RUSAGE_SELF) - c0);
            best[type][1] = std::min(best[type][1], wall_seconds() - w0);
        }
        // The children's total already holds the CPU time spent making the movie and the earlier
        // runs, so only the difference belongs to this run.
        double c0 = cpu_seconds(RUSAGE_CHILDREN), w0 = wall_seconds();
        std::string cmd = "ffmpeg -v error -i '" + movie + "' -f null -";
        if (system(cmd.c_str()) != 0) return 1;
        best[2][0] = std::min(best[2][0], cpu_seconds(RUSAGE_CHILDREN) - c0);
        best[2][1] = std::min(best[2][1], wall_seconds() - w0);
    }
    print("mio_vreader_avf, '420v', in order", kFrames, best[0][0], best[0][1]);
    print("mio_vreader_avf, 'BGRA', in order", kFrames, best[1][0], best[1][1]);
    print("ffmpeg -i movie -f null -", kFrames, best[2][0], best[2][1]);

    // One reader serves all the random reads and is opened before the clock starts, so opening is
    // not in the milliseconds.
    c3_ref<mio_vreader_avf> r = open_reader(movie, 0);
    if (!r) return 1;
    std::mt19937 rng(64);
    std::uniform_int_distribution<int> pick(0, kFrames - 1);
    std::vector<double> ms;
    for (int k = 0; k < 30; k++) {
        int i = pick(rng);
        double w0 = wall_seconds();
        r->set_current_frame_index(r.get(), i);
        if (!r->get_current_frame(r.get())) return 1;
        ms.push_back((wall_seconds() - w0) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    // With 30 sorted samples the median is the mean of the 15th and 16th, at indexes 14 and 15.
    // These indexes are tied to the loop count above.
    printf("30 random reads: median %.1f ms, worst %.1f ms (%d decoder starts)\n", (ms[14] + ms[15]) / 2,
           ms.back(), r->native->readerStarts());
    return 0;
}
