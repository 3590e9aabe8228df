// H.264 encoding speed at the live settings: 1080p NV12 pictures through the
// media layer's encoder, and the same pictures through ffmpeg's libx264 at
// matched settings, side by side. ffmpeg reads the pictures from a raw file;
// a second run that only reads them is taken out of its figures. Prints
// frames per second, CPU time per frame and the ratio of the two.
#include "bench_util.hpp"
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow_venc_h264.hpp"
#include "platform/pixel_buffer.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int WIDTH = 1920, HEIGHT = 1080;
constexpr int DISTINCT = 60; // pictures made; the run loops over them
constexpr int FRAMES = 300;  // ten seconds at 30 frames per second
// The live stream of a 1080p request without "hq": 2.67 Mbit/s, a key frame
// every 5 frames, no reordering.
constexpr int BIT_RATE = 2666666;
constexpr int KEY_INTERVAL = 5;

constexpr const char* USAGE =
    "usage: bench_h264\n"
    "H.264 encoding at the live settings of a 1080p stream: 300 moving 1920x1080 NV12 pictures through\n"
    "the media layer's encoder, and the same pictures (from a raw file in a folder of its own in TMPDIR,\n"
    "removed at the end) through ffmpeg's libx264 at matched settings, with a run of ffmpeg that only\n"
    "reads them taken out of its figures. Prints frames per second, CPU milliseconds per frame and kbit/s\n"
    "of each, and the ratio of the two. Takes no arguments.\n";

// A moving picture: a drifting gradient and a square crossing it.
void draw(uint8_t* y_plane, uint8_t* uv_plane, int frame) {
    const int sq = HEIGHT / 6, sx = (frame * 7) % (WIDTH - sq), sy = (frame * 3) % (HEIGHT - sq);
    for (int y = 0; y < HEIGHT; y++) {
        uint8_t* row = y_plane + y * WIDTH;
        for (int x = 0; x < WIDTH; x++)
            row[x] = uint8_t(16 + ((x + y + frame * 4) >> 3) % 200);
        if (y >= sy && y < sy + sq) memset(row + sx, 235, sq);
    }
    for (int y = 0; y < HEIGHT / 2; y++)
        for (int x = 0; x < WIDTH / 2; x++) {
            uv_plane[y * WIDTH + 2 * x] = uint8_t(64 + x * 256 / WIDTH);
            uv_plane[y * WIDTH + 2 * x + 1] = uint8_t(64 + y * 256 / HEIGHT);
        }
}

double cpu_seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct figures {
    double seconds, cpu;
    long bytes;
};

struct counter : c3_obj {
    std::atomic<long> bytes{0};
};

figures run_ours(std::vector<c3_ref<pixel_buffer>>& pictures) {
    mflow_venc_h264_params params{WIDTH, HEIGHT, WIDTH, HEIGHT, 0, BIT_RATE, KEY_INTERVAL, 0.0f, 0};
    auto enc = mflow_venc_h264_create(&params);
    auto sink = c3_ref<counter>::adopt(new counter());
    auto out = mflow_nalu_pushable_create();
    mflow_nalu_pushable_set_owner(out.get(), sink.get());
    out->push_nalu = [](mflow_nalu_pushable* p, const uint8_t*, int size, int) {
        static_cast<counter*>(p->owner.get())->bytes += size;
    };
    auto queue = dispatch_queue_create("bench output");
    mflow_venc_h264_set_output(enc.get(), out.get(), queue.get());

    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double t0 = now();
    enc->begin(enc.get());
    for (int i = 0; i < FRAMES; i++)
        enc->push_native_frame(enc.get(), int64_t(i) * 33333, pictures[size_t(i % DISTINCT)].get());
    enc->end(enc.get());
    dispatch_sync(queue.get(), [] {});
    double t1 = now();
    getrusage(RUSAGE_SELF, &after);
    return {t1 - t0, cpu_seconds(after) - cpu_seconds(before), sink->bytes.load()};
}

// ffmpeg reading the raw file: with encode, through libx264 into out; without,
// into a null sink (what reading and demuxing alone cost). Large blocks are
// kept on the heap instead of being mapped afresh for every frame, so that
// the reading side does not pay a page fault per 4 KiB of every picture.
figures run_ffmpeg(const std::string& raw, const std::string& out, bool encode) {
    std::string size = std::to_string(WIDTH) + "x" + std::to_string(HEIGHT);
    std::string rate = std::to_string(BIT_RATE / 1000) + "k";
    std::string loops = std::to_string(FRAMES / DISTINCT - 1);
    std::string keys = std::to_string(KEY_INTERVAL);
    // The encoder's live mapping: fastest good preset, no look-ahead, CABAC,
    // Main, average bit rate, fixed key-frame interval, no B-frames.
    const char* argv[] = {
        "ffmpeg",      "-v",         "error",         "-y",      "-stream_loop", loops.c_str(), "-f",
        "rawvideo",    "-pix_fmt",   "nv12",          "-s",      size.c_str(),   "-r",          "30",
        "-i",          raw.c_str(),  "-c:v",          "libx264", "-preset",      "veryfast",    "-tune",
        "zerolatency", "-profile:v", "main",          "-coder",  "cabac",        "-b:v",        rate.c_str(),
        "-g",          keys.c_str(), "-sc_threshold", "0",       "-bf",          "0",           "-f",
        "h264",        out.c_str(),  nullptr};
    const char* read_only[] = {"ffmpeg", "-v",       "error",    "-y",        "-stream_loop", loops.c_str(),
                               "-f",     "rawvideo", "-pix_fmt", "nv12",      "-s",           size.c_str(),
                               "-r",     "30",       "-i",       raw.c_str(), "-c:v",         "copy",
                               "-f",     "null",     "-",        nullptr};
    rusage r{};
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456",
               1);
        execvp("ffmpeg", const_cast<char* const*>(encode ? argv : read_only));
        _exit(127);
    }
    int status = 0;
    wait4(pid, &status, 0, &r);
    double t1 = now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "ffmpeg failed (status %d)\n", status);
        return {0, 0, 0};
    }
    return {t1 - t0, cpu_seconds(r), encode ? long(std::filesystem::file_size(out)) : 0};
}

void print(const char* name, const figures& f) {
    printf("%-28s %8.1f frames/s %8.2f ms CPU/frame %8.0f kbit/s\n", name, FRAMES / f.seconds,
           1000 * f.cpu / FRAMES, f.bytes * 8.0 / (FRAMES / 30.0) / 1000);
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    std::string dir = bench_util::work_folder("mirevo-h264-bench-");
    if (dir.empty()) return 1;
    std::string raw = dir + "/frames.nv12", out = dir + "/ffmpeg.h264";

    // The same pictures for both: in pixel buffers and in a raw file.
    std::vector<c3_ref<pixel_buffer>> pictures;
    FILE* f = fopen(raw.c_str(), "wb");
    std::vector<uint8_t> y(size_t(WIDTH) * HEIGHT), uv(size_t(WIDTH) * HEIGHT / 2);
    for (int i = 0; i < DISTINCT; i++) {
        draw(y.data(), uv.data(), i);
        fwrite(y.data(), 1, y.size(), f);
        fwrite(uv.data(), 1, uv.size(), f);
        c3_ref<pixel_buffer> pb;
        pixel_buffer_create(PIXEL_FORMAT_420V, WIDTH, HEIGHT, &pb);
        for (int r = 0; r < HEIGHT; r++)
            memcpy(pb->planes[0].base + r * pb->planes[0].bytes_per_row, &y[size_t(r) * WIDTH], WIDTH);
        for (int r = 0; r < HEIGHT / 2; r++)
            memcpy(pb->planes[1].base + r * pb->planes[1].bytes_per_row, &uv[size_t(r) * WIDTH], WIDTH);
        pictures.push_back(pb);
    }
    fclose(f);

    // The cores this process may run on (taskset, cgroups), not the machine's.
    cpu_set_t usable;
    int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    printf("%d frames of %dx%d NV12, %d bit/s, key frame every %d frames, %d cores usable of %ld online\n",
           FRAMES, WIDTH, HEIGHT, BIT_RATE, KEY_INTERVAL, cores, sysconf(_SC_NPROCESSORS_ONLN));
    figures ours = run_ours(pictures);
    figures theirs = run_ffmpeg(raw, out, true);
    figures reading = run_ffmpeg(raw, out, false);
    // ffmpeg's encoding alone: its run less what reading the frames took.
    const bench_util::timing less_reading =
        bench_util::difference({theirs.seconds, theirs.cpu, ""}, {reading.seconds, reading.cpu, ""}, false);
    print("mflow_venc_h264", ours);
    print("ffmpeg -c:v libx264", theirs);
    print("ffmpeg reading only", reading);
    if (less_reading.measured()) {
        print("ffmpeg libx264 less reading", {less_reading.wall, less_reading.cpu, theirs.bytes});
        printf("ratio (ours / ffmpeg less reading): %.2f x frames/s, %.2f x CPU/frame\n",
               less_reading.wall / ours.seconds, ours.cpu / less_reading.cpu);
    } else {
        printf("%-28s not measurable: %s\n", "ffmpeg libx264 less reading", less_reading.why_not.c_str());
    }
    return 0;
}
