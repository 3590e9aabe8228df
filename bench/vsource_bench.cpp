// A 1440x1080 channel through a vinput into a 1080p voutput_image, fitted
// with red bars and filled (cropped), each frame rendered and read back as
// RGBA: milliseconds of render and read-back per frame (wall clock; the
// upload of the frame into the channel is not counted), min and median of
// the runs.
//   bench_vsource [FRAMES.rgb [RUNS]]
// FRAMES holds whole 1440x1080 rgb24 frames (made up in memory without it);
// bench/vsource_vs_ffmpeg.sh runs it next to ffmpeg's scale,pad and
// scale,crop of the same file.
#include "bench_util.hpp"
#include "foundation/tdu_runtime.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int32_t SW = 1440, SH = 1080, W = 1920, H = 1080;
constexpr size_t k_frame = static_cast<size_t>(SW) * SH * 3;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

using bench_util::median;

constexpr const char* USAGE =
    "usage: bench_vsource [FRAMES.rgb [RUNS]]   (RUNS default 3)\n"
    "A 1440x1080 channel into a 1080p image output, fitted with bars and filled (cropped), each frame\n"
    "rendered and read back as RGBA. FRAMES holds whole 1440x1080 rgb24 frames (made up without it).\n"
    "Prints the wall milliseconds of render and read-back per frame of each mode, min and median of the\n"
    "runs.\n";

void set_int(vfilter* f, const char* name, int32_t v) {
    for (int32_t i = 0; i < vfilter_get_prop_count(f); ++i) {
        if (strcmp(vfilter_get_prop_def(f, i)->name, name) == 0) {
            const vprop_value val = {.i32 = v};
            vfilter_set_prop(f, i, &val);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    // Options meant for the Google Benchmark programs are not ours.
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--", 2) != 0) args.push_back(argv[i]);
    std::vector<uint8_t> frames;
    if (!args.empty()) {
        std::ifstream in(args[0], std::ios::binary);
        frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        frames.resize(frames.size() / k_frame * k_frame);
        if (frames.empty()) {
            fprintf(stderr, "bench_vsource: '%s' holds no whole 1440x1080 rgb24 frame\n", args[0]);
            return 2;
        }
    } else {
        frames.resize(k_frame * 30);
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i] = static_cast<uint8_t>((i / 3 + i / (SW * 3)) % 251);
    }
    const int runs = args.size() > 1 ? std::max(1, atoi(args[1])) : 3;
    const int n = static_cast<int>(frames.size() / k_frame);

    c3_ref<vcontext> ctx = vcontext_create();
    const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, SW, SW, SH, 0};
    std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4);
    for (int mode = 0; mode < 2; ++mode) {
        c3_ref<voutput_image> out = voutput_image_create(ctx.get());
        voutput_image_set_dimension(out.get(), W, H);
        c3_ref<vinput> v = vinput_create(out.get(), 0);
        set_int(v.get(), "reframing_mode", mode);
        set_int(v.get(), "outer_fill_color", static_cast<int32_t>(0xff0000ffu));
        out->set_input(out.get(), v.get());
        std::vector<double> ms;
        for (int run = 0; run < runs; ++run) {
            double total = 0.0;
            for (int k = 0; k < n; ++k) {
                vcontext_provide_raw_frame(ctx.get(), 0, k == 0 && run == 0 ? &info : nullptr,
                                           &frames[k_frame * static_cast<size_t>(k)], nullptr, nullptr);
                const double t0 = now_ms();
                out->lock_op(out.get());
                voutput_image_render(out.get(), k * 40);
                out->unlock_op(out.get());
                voutput_image_read_pixels(out.get(), rgba.data());
                total += now_ms() - t0;
            }
            ms.push_back(total / n);
        }
        printf(
            "bench_vsource %s 1440x1080->1920x1080 frames=%d runs=%d: render_readback_ms_per_frame min=%.2f "
            "median=%.2f\n",
            mode == 0 ? "fit-bars" : "fill", n, runs, *std::min_element(ms.begin(), ms.end()), median(ms));
        fflush(stdout);
        out->set_input(out.get(), nullptr);
    }
    ctx.reset();
    return tdu_runtime_stop() ? 0 : 1;
}
