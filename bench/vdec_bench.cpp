// The receiver's decoders next to ffmpeg on the same files, both pinned to
// one core: a 1080p30 H.264 stream with B-frames (libx264, main profile) and
// a 720p VP8 stream (vpxenc, four token partitions), made at start into a
// temporary folder. Our side pushes each access unit (or each partition),
// decodes and takes every picture, as the decode FIFO would; ffmpeg runs as
// `ffmpeg -threads 1 -i F -f null -` (and, for VP8, once more through
// libvpx, the library our decoder uses). Both sides are compared in steady
// state: the cost of the whole file minus that of its first tenth (ffmpeg
// runs a second time with -frames:v), over the frames between, so that
// neither side's start-up counts. Prints milliseconds per frame, wall clock
// and CPU, and the ratio ours / ffmpeg; the H.264 pair runs several rounds in
// turn and ends with the ratio's least and median value.
//   bench_vdec [frames] [rounds]     (defaults 150 and 3)
#include "bench_util.hpp"
#include "media/mflow/mflow_vdec_h264.hpp"
#include "media/mflow/mflow_vdec_vp8.hpp"
#include "media/vp8/vp8_frame_header.hpp"
#include "support/shell_quote.hpp"
#include "support/vdec_input.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using bench_util::now_s;
using bench_util::timing;

int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    if (out) *out = s;
    return pclose(p);
}

// ffmpeg's own figures from -benchmark: "bench: utime=..s stime=..s rtime=..s".
bool ffmpeg_time(const std::string& cmd, timing* t) {
    std::string out;
    if (run(cmd, &out) != 0) {
        fprintf(stderr, "bench_vdec: %s failed:\n%s", cmd.c_str(), out.c_str());
        return false;
    }
    size_t at = out.find("bench: utime=");
    double u, s, r;
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &u, &s, &r) != 3)
        return false;
    *t = {r, u + s, ""};
    return true;
}

// Steady-state cost of ffmpeg: the run over every frame minus the run over
// the first `head` frames (start-up, probing, the first key frame), both on
// one core.
bool ffmpeg_steady(const std::string& cmd_head, const std::string& cmd_tail, int head, timing* t) {
    timing whole, part;
    if (!ffmpeg_time(cmd_head + cmd_tail, &whole) ||
        !ffmpeg_time(cmd_head + "-frames:v " + std::to_string(head) + " " + cmd_tail, &part))
        return false;
    *t = bench_util::difference(whole, part, true);
    return true;
}

void print(const char* what, int frames, const timing& t) {
    if (!t.measured()) {
        printf("%-44s not measurable: %s\n", what, t.why_not.c_str());
        return;
    }
    printf("%-44s %7.2f ms/frame wall, %7.2f ms/frame cpu\n", what, t.wall * 1000 / frames,
           t.cpu * 1000 / frames);
}

// CPU per frame, ours / theirs.
double cpu_ratio(const timing& ours, int ours_frames, const timing& theirs, int theirs_frames) {
    return (ours.cpu / ours_frames) / (theirs.cpu / theirs_frames);
}

void print_ratio(const char* what, const timing& ours, int ours_frames, const timing& theirs,
                 int theirs_frames) {
    printf("%-44s %s (cpu, ours / ffmpeg)\n", what,
           bench_util::shown("%7.2f", cpu_ratio(ours, ours_frames, theirs, theirs_frames), {&ours, &theirs})
               .c_str());
}

constexpr const char* USAGE =
    "usage: bench_vdec [FRAMES (10 or more)] [ROUNDS (1 or more)]   (defaults 150 and 3)\n"
    "The receiver's decoders next to ffmpeg on the same files, both pinned to one core: a 1080p30 H.264\n"
    "stream with B-frames and a 720p VP8 stream of FRAMES frames, made with ffmpeg and vpxenc in a folder\n"
    "of its own in TMPDIR, removed at the end. Both sides in steady state (the whole file less its first\n"
    "tenth). Prints milliseconds per frame, wall clock and CPU, and the ratio ours / ffmpeg of each; the\n"
    "H.264 pair runs ROUNDS times in turn and ends with the ratio's least and median value.\n";

struct null_context : vcontext {
    uint64_t sum = 0;
};

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    // Other arguments (scripts/bench passes its own to every benchmark) are
    // not ours.
    const int frames = argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9' ? atoi(argv[1]) : 150;
    const int rounds = argc > 2 && argv[2][0] >= '0' && argv[2][0] <= '9' ? atoi(argv[2]) : 3;
    if (frames < 10 || rounds < 1) {
        fputs(USAGE, stderr);
        return 2;
    }
    // One core: the first this process may use.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &set))
        core++;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) perror("sched_setaffinity");
    const std::string pin = "taskset -c " + std::to_string(core) + " ";

    const std::string dir = bench_util::work_folder("bench_vdec.");
    if (dir.empty()) return 1;
    const std::string h264 = dir + "/1080p.264", ivf = dir + "/720p.ivf", y4m = dir + "/720p.y4m";
    const std::string n = std::to_string(frames);
    if (run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + n +
            " -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v main -x264-params "
            "bframes=3:keyint=60 -b:v 6M " +
            shell_quote(h264)) != 0 ||
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " + n +
            " -pix_fmt yuv420p " + shell_quote(y4m)) != 0 ||
        run("vpxenc --quiet --codec=vp8 --ivf --rt --cpu-used=6 --token-parts=2 --kf-max-dist=60 "
            "--target-bitrate=2500 "
            "-o " +
            shell_quote(ivf) + " " + shell_quote(y4m)) != 0) {
        fprintf(stderr, "bench_vdec: ffmpeg with libx264, or vpxenc, cannot make the streams\n");
        return 1;
    }
    // Frames of the start-up run; the rest are the steady state.
    const int head = frames / 10;
    const int steady = frames - head;
    printf("bench_vdec: %d frames, pinned to core %d; steady state: frames %d-%d (whole run minus the "
           "first %d frames)\n",
           frames, core, head + 1, frames, head);

    // ---- H.264 -------------------------------------------------------------
    vdec_input::h264_file file;
    if (!vdec_input::read_h264(h264, &file)) return 1;
    // One decode of the whole file with a new decoder: steady-state wall and
    // CPU seconds and the pictures they cover.
    auto ours_h264 = [&](timing* t) {
        auto d = mflow_vdec_h264_create();
        mflow_vdec_h264_set_avcC(d.get(), file.avcC.data(), int32_t(file.avcC.size()));
        mflow_vdec_h264_reset(d.get());
        int pictures = 0;
        auto take_all = [&] {
            for (int64_t i = d->ring_out; i < d->ring_in; i++) {
                auto& slot = d->img_fifo[i % MFLOW_VDEC_H264_RING_SIZE];
                if (slot.cm_sample) {
                    mflow_vdec_h264_take(d.get(), slot.pts, false);
                    pictures++;
                }
            }
        };
        // Our steady state starts once `head` pictures came out, as ffmpeg's
        // short run ends after its first `head` pictures.
        double w0 = 0, c0 = 0;
        int at_mark = 0;
        for (size_t i = 0; i < file.frames.size(); i++) {
            for (const auto& u : file.frames[i])
                mflow_vdec_h264_push_nalu(d.get(), u.data(), int32_t(u.size()));
            mflow_vdec_h264_decode(d.get(), int64_t(i) * 33333);
            take_all();
            if (pictures >= head && w0 == 0) {
                at_mark = pictures;
                w0 = now_s(CLOCK_MONOTONIC);
                c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
            }
        }
        mflow_vdec_h264_finish_delayed_frames(d.get());
        take_all();
        *t = bench_util::checked(now_s(CLOCK_MONOTONIC) - w0, now_s(CLOCK_PROCESS_CPUTIME_ID) - c0, true);
        if (pictures != frames) fprintf(stderr, "bench_vdec: H.264: %d pictures of %d\n", pictures, frames);
        return frames - at_mark;
    };
    // Both sides in turn, `rounds` times: on a loaded machine a single pair
    // says more about the neighbours than about the decoders.
    std::vector<double> ratios;
    timing ours, theirs;
    for (int r = 0; r < rounds; r++) {
        int n_ours = ours_h264(&ours);
        print("H.264 1080p30 B-frames, mflow_vdec_h264", n_ours, ours);
        if (!ffmpeg_steady(pin + "ffmpeg -hide_banner -benchmark -threads 1 -i " + shell_quote(h264) + " ",
                           "-f null -", head, &theirs))
            break;
        print("H.264 1080p30 B-frames, ffmpeg -threads 1", steady, theirs);
        print_ratio("H.264 1080p30 B-frames", ours, n_ours, theirs, steady);
        if (ours.measured() && theirs.measured()) ratios.push_back(cpu_ratio(ours, n_ours, theirs, steady));
    }
    // The median is the figure to quote: each ffmpeg value is the difference
    // of two runs, so its spread is the wider one.
    if (ratios.size() > 1)
        printf("H.264 1080p30 B-frames over %zu rounds: ratio min %.2f, median %.2f (cpu, ours / ffmpeg)\n",
               ratios.size(), *std::min_element(ratios.begin(), ratios.end()), bench_util::median(ratios));

    // ---- VP8 ---------------------------------------------------------------
    std::vector<vdec_input::ivf_frame> vp8;
    if (!vdec_input::read_ivf(ivf, &vp8)) return 1;
    auto ctx = c3_ref<null_context>::adopt(new null_context());
    ctx->provide_frame_slot = [](vcontext* me, int32_t, const vcontext_frame_info*, const uint8_t* y,
                                 const uint8_t*,
                                 const uint8_t*) { static_cast<null_context*>(me)->sum += y[0]; };
    auto v = mflow_vdec_vp8_create();
    mflow_vdec_vp8_set_output(v.get(), ctx.get(), 0);
    mflow_vdec_vp8_clear(v.get());
    const int vp8_steady = int(vp8.size()) - head;
    double w0 = 0, c0 = 0;
    for (size_t i = 0; i < vp8.size(); i++) {
        if (int(i) == head) {
            w0 = now_s(CLOCK_MONOTONIC);
            c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        }
        const auto& f = vp8[i];
        int32_t offsets[9], sizes[9];
        int32_t parts = vp8_frame_partitions(f.data.data(), int32_t(f.data.size()), offsets, sizes);
        for (int32_t k = 0; k < parts; k++)
            mflow_vdec_vp8_add_partition(v.get(), k, f.data.data() + offsets[k], sizes[k], true);
        mflow_vdec_vp8_frame_decode(v.get());
        mflow_vdec_vp8_deliver(v.get());
    }
    const timing ours_vp8 =
        bench_util::checked(now_s(CLOCK_MONOTONIC) - w0, now_s(CLOCK_PROCESS_CPUTIME_ID) - c0, true);
    print("VP8 720p30, mflow_vdec_vp8 (libvpx)", vp8_steady, ours_vp8);
    if (ffmpeg_steady(pin + "ffmpeg -hide_banner -benchmark -threads 1 -i " + shell_quote(ivf) + " ",
                      "-f null -", head, &theirs)) {
        print("VP8 720p30, ffmpeg -threads 1", vp8_steady, theirs);
        print_ratio("VP8 720p30 (ffmpeg's own VP8 decoder)", ours_vp8, vp8_steady, theirs, vp8_steady);
    }
    if (ffmpeg_steady(pin + "ffmpeg -hide_banner -benchmark -threads 1 -c:v libvpx -i " + shell_quote(ivf) +
                          " ",
                      "-f null -", head, &theirs)) {
        print("VP8 720p30, ffmpeg -threads 1 -c:v libvpx", vp8_steady, theirs);
        print_ratio("VP8 720p30 (both libvpx)", ours_vp8, vp8_steady, theirs, vp8_steady);
    }
    return 0;
}
