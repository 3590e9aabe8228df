// The audio reader on a 10-minute stereo AAC movie (48 kHz, made by ffmpeg
// at the start): every sample pulled through the pull source in runs of
// 1,024, next to the ffmpeg program decoding the same movie to 32-bit float
// PCM on a pipe. Real-time factor (seconds of audio per second of wall time)
// and CPU seconds of each, best of three runs.
#include "bench_util.hpp"
#include "source/mio/mio_areader.hpp"
#include "source/mio/mio_areader_pullable.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

// kSeconds is both the length asked of ffmpeg's generators and the numerator of each real-time
// factor. kRate only feeds the heading; the ffmpeg command spells out 48000 itself, so the two
// must change together.
constexpr int kSeconds = 600, kRate = 48000;

constexpr const char* USAGE =
    "usage: bench_areader\n"
    "The audio reader on a 10-minute stereo AAC movie at 48 kHz (made with ffmpeg in a folder of its own\n"
    "in TMPDIR, removed at the end): every sample pulled in runs of 1,024, next to ffmpeg decoding the same\n"
    "movie to 32-bit float PCM. Prints for each the real-time factor, CPU and wall seconds, best of three\n"
    "runs. Takes no arguments.\n";

// User plus system time. With RUSAGE_CHILDREN a process counts only once it has ended and been
// waited for, which system() does before it returns.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The factor is audio length over wall time: 600 s decoded in 2 s prints x300.0.
void print(const char* what, double cpu, double wall) {
    printf("%-44s real-time x%7.1f   cpu %6.2f s   wall %6.2f s\n", what, kSeconds / wall, cpu, wall);
}

// Pulls the whole movie; false when it cannot be read.
bool read_all(const std::string& path, int64_t* frames) {
    c3_ref<mio_areader> r = mio_areader_create();
    r->set_path(r.get(), path.c_str());
    if (r->open(r.get()) < 0) return false;
    c3_ref<mio_areader_pullable> p = mio_areader_pullable_create(r.get());
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, r->get_sample_rate(r.get()));
    p->begin(p.get(), &ref);
    int64_t count = r->get_sample_count(r.get()), pos = 0;
    // Volatile, so that the compiler must keep the read of a decoded sample in each run.
    volatile float sink = 0;
    while (pos < count) {
        mflow_pcm_seg s{};
        // The last run is cut to what remains: with a count of 2,500 and full runs, the requests
        // are 1,024, 1,024 and 452.
        p->pull(p.get(), pos, int32_t(std::min<int64_t>(1024, count - pos)), &s);
        if (s.left && s.slen) sink = sink + s.left->samples[s.offset];
        // Advances by what was delivered, not by what was asked, so a short run is continued where
        // it stopped.
        pos += s.slen;
        // Released on each pass and ahead of the empty-run return, so that path drops its segments
        // too.
        c3_release(s.left);
        c3_release(s.right);
        // An empty run would leave pos where it is and the loop would never end, so it counts as a
        // failed read.
        if (!s.slen) return false;
    }
    p->end(p.get());
    *frames = pos;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        printf("areader: ffmpeg is missing, nothing measured\n");
        return 0;
    }
    // Removed by the exit handler that start registered, so the early returns below need no
    // clean-up.
    std::string dir = bench_util::work_folder("mirevo-areader-bench-");
    if (dir.empty()) return 1;
    std::string movie = dir + "/movie.mov";
    std::string make =
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" +
        std::to_string(kSeconds) +
        "' -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=" + std::to_string(kSeconds) +
        "' -filter_complex '[0][1]amerge=inputs=2' -c:a aac -b:a 192k '" + movie + "'";
    if (system(make.c_str()) != 0) {
        printf("areader: the movie could not be made\n");
        return 1;
    }
    printf("areader: %d s stereo AAC at %d Hz, decoded to float PCM (%u cores)\n", kSeconds, kRate,
           std::max(1u, std::thread::hardware_concurrency()));
    // CPU and wall minima are kept separately, so the two figures printed for a decoder may come
    // from different runs.
    double best_ours_cpu = 1e9, best_ours_wall = 1e9, best_ff_cpu = 1e9, best_ff_wall = 1e9;
    for (int run = 0; run < 3; run++) {
        int64_t frames = 0;
        // Taken before the reader is opened, so its set-up is timed, as ffmpeg's start-up is
        // below.
        double c0 = cpu_seconds(RUSAGE_SELF), w0 = wall_seconds();
        if (!read_all(movie, &frames)) {
            printf("areader: the movie could not be read\n");
            return 1;
        }
        best_ours_cpu = std::min(best_ours_cpu, cpu_seconds(RUSAGE_SELF) - c0);
        best_ours_wall = std::min(best_ours_wall, wall_seconds() - w0);
        // The children's total is cumulative and already holds the making of the movie and earlier
        // runs, hence a new baseline each time.
        c0 = cpu_seconds(RUSAGE_CHILDREN);
        w0 = wall_seconds();
        std::string cmd = "ffmpeg -v error -i '" + movie + "' -f f32le - >/dev/null";
        if (system(cmd.c_str()) != 0) return 1;
        best_ff_cpu = std::min(best_ff_cpu, cpu_seconds(RUSAGE_CHILDREN) - c0);
        best_ff_wall = std::min(best_ff_wall, wall_seconds() - w0);
    }
    print("mio_areader_pullable (runs of 1024)", best_ours_cpu, best_ours_wall);
    print("ffmpeg -i movie -f f32le -", best_ff_cpu, best_ff_wall);
    return 0;
}
