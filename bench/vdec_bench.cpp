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
// and CPU, and the ratio ours / ffmpeg.
//   bench_vdec [frames]     (default 150)
#include "bench_util.hpp"
#include "media/mflow/mflow_vdec_h264.hpp"
#include "media/mflow/mflow_vdec_vp8.hpp"
#include "media/vp8/vp8_frame_header.hpp"
#include "support/vdec_input.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using bench_util::now_s;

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
bool ffmpeg_time(const std::string& cmd, double* wall, double* cpu) {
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
    *wall = r;
    *cpu = u + s;
    return true;
}

// Steady-state cost of ffmpeg: the run over every frame minus the run over
// the first `head` frames (start-up, probing, the first key frame).
bool ffmpeg_steady(const std::string& cmd_head, const std::string& cmd_tail, int head, double* wall,
                   double* cpu) {
    double w1, c1, w0, c0;
    if (!ffmpeg_time(cmd_head + cmd_tail, &w1, &c1) ||
        !ffmpeg_time(cmd_head + "-frames:v " + std::to_string(head) + " " + cmd_tail, &w0, &c0))
        return false;
    *wall = w1 - w0;
    *cpu = c1 - c0;
    return true;
}

void print(const char* what, int frames, double wall, double cpu) {
    printf("%-44s %7.2f ms/frame wall, %7.2f ms/frame cpu\n", what, wall * 1000 / frames,
           cpu * 1000 / frames);
}

// ours and theirs: CPU per frame.
void print_ratio(const char* what, double ours, double theirs) {
    printf("%-44s %7.2f (cpu, ours / ffmpeg)\n", what, theirs > 0 ? ours / theirs : 0.0);
}

struct null_context : vcontext {
    uint64_t sum = 0;
};

} // namespace

int main(int argc, char** argv) {
    // Other arguments (scripts/bench passes its own to every benchmark) are
    // not ours.
    const int frames = argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9' ? atoi(argv[1]) : 150;
    if (frames < 10) {
        fprintf(stderr, "usage: bench_vdec [frames (10 or more)]\n");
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

    char tmpl[] = "/tmp/bench_vdec.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string h264 = dir + "/1080p.264", ivf = dir + "/720p.ivf", y4m = dir + "/720p.y4m";
    const std::string n = std::to_string(frames);
    if (run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + n +
            " -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v main -x264-params "
            "bframes=3:keyint=60 -b:v 6M '" +
            h264 + "'") != 0 ||
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " + n +
            " -pix_fmt yuv420p '" + y4m + "'") != 0 ||
        run("vpxenc --quiet --codec=vp8 --ivf --rt --cpu-used=6 --token-parts=2 --kf-max-dist=60 "
            "--target-bitrate=2500 "
            "-o '" +
            ivf + "' '" + y4m + "'") != 0) {
        fprintf(stderr, "bench_vdec: ffmpeg with libx264, or vpxenc, cannot make the streams\n");
        run("rm -rf '" + dir + "'");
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
    auto mark = [&] {
        if (pictures >= head && w0 == 0) {
            at_mark = pictures;
            w0 = now_s(CLOCK_MONOTONIC);
            c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        }
    };
    for (size_t i = 0; i < file.frames.size(); i++) {
        for (const auto& u : file.frames[i])
            mflow_vdec_h264_push_nalu(d.get(), u.data(), int32_t(u.size()));
        mflow_vdec_h264_decode(d.get(), int64_t(i) * 33333);
        take_all();
        mark();
    }
    mflow_vdec_h264_finish_delayed_frames(d.get());
    take_all();
    double wall = now_s(CLOCK_MONOTONIC) - w0, cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
    if (pictures != frames) fprintf(stderr, "bench_vdec: H.264: %d pictures of %d\n", pictures, frames);
    print("H.264 1080p30 B-frames, mflow_vdec_h264", frames - at_mark, wall, cpu);
    const double ours_h264 = cpu * 1000 / (frames - at_mark);
    if (ffmpeg_steady(pin + "ffmpeg -hide_banner -benchmark -threads 1 -i '" + h264 + "' ", "-f null -", head,
                      &wall, &cpu)) {
        print("H.264 1080p30 B-frames, ffmpeg -threads 1", steady, wall, cpu);
        print_ratio("H.264 1080p30 B-frames", ours_h264, cpu * 1000 / steady);
    }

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
    wall = now_s(CLOCK_MONOTONIC) - w0;
    cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
    print("VP8 720p30, mflow_vdec_vp8 (libvpx)", vp8_steady, wall, cpu);
    const double ours_vp8 = cpu;
    if (ffmpeg_steady(pin + "ffmpeg -hide_banner -benchmark -threads 1 -i '" + ivf + "' ", "-f null -", head,
                      &wall, &cpu)) {
        print("VP8 720p30, ffmpeg -threads 1", vp8_steady, wall, cpu);
        print_ratio("VP8 720p30 (ffmpeg's own VP8 decoder)", ours_vp8, cpu);
    }
    if (ffmpeg_steady(pin + "ffmpeg -hide_banner -benchmark -threads 1 -c:v libvpx -i '" + ivf + "' ",
                      "-f null -", head, &wall, &cpu)) {
        print("VP8 720p30, ffmpeg -threads 1 -c:v libvpx", vp8_steady, wall, cpu);
        print_ratio("VP8 720p30 (both libvpx)", ours_vp8, cpu);
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
