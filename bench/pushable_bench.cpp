// 1080p NV12 pixel buffers through the pushed-frame input, a view of the
// channel drawn as the filters paint it (from the picture's RGBA copy) into
// a 1080p framebuffer and read back as RGBA: frames per second and the process's CPU time per frame
// (llvmpipe draws on threads of its own), min and median of the runs.
//   bench_pushable [FRAMES.nv12 [RUNS]]
// FRAMES holds whole 1920x1080 NV12 frames (made up in memory without it);
// bench/pushable_vs_ffmpeg.sh runs it next to ffmpeg's conversion of the
// same file.
#include "bench_util.hpp"
#include "foundation/tdu_runtime.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_pushable.hpp"
#include "mixer/context/vgl_context.hpp"
#include "mixer/filter/vinput.hpp"
#include "platform/pixel_buffer.hpp"

#include "../tests/mixer/mixer_render.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr size_t k_frame = static_cast<size_t>(W) * H * 3 / 2;

using bench_util::now_s;

constexpr const char* USAGE =
    "usage: bench_pushable [FRAMES.nv12 [RUNS]]   (RUNS default 3)\n"
    "1080p NV12 pixel buffers through the pushed-frame input, a view of the channel drawn into a 1080p\n"
    "framebuffer and read back as RGBA. FRAMES holds whole 1920x1080 NV12 frames (made up without it).\n"
    "Prints frames per second and the process's CPU milliseconds per frame, min and median of the runs.\n";

std::vector<uint8_t> made_up_frames(int n) {
    return bench_util::made_up_frames(n, W, H);
}

using bench_util::median;

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    // Options meant for the Google Benchmark programs (scripts/bench passes
    // them to every benchmark) are not ours: only plain arguments count.
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--", 2) != 0) args.push_back(argv[i]);
    std::vector<uint8_t> frames;
    if (!args.empty()) {
        std::ifstream in(args[0], std::ios::binary);
        frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        frames.resize(frames.size() / k_frame * k_frame);
        if (frames.empty()) {
            fprintf(stderr, "bench_pushable: '%s' holds no whole 1920x1080 NV12 frame\n", args[0]);
            return 2;
        }
    } else {
        frames = made_up_frames(30);
    }
    const int runs = args.size() > 1 ? std::max(1, atoi(args[1])) : 3;
    const int n = static_cast<int>(frames.size() / k_frame);

    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    vgl_context render = vgl_context_create(me->gl_context_factory, me->native_context);
    vgl_context_make_current(render);
    auto view = c3_ref<vinput>::adopt(new vinput());
    me->connect(ctx.get(), view.get());
    c3_ref<vcontext_pushable> sink = vcontext_pushable_create(ctx.get(), 0, nullptr);
    sink->set_frame_info(sink.get(), 0, W, H);
    std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4);
    std::vector<double> fps, cpu_ms;
    {
        mixer_render::fbo target(W, H);
        for (int run = 0; run < runs; ++run) {
            const double t0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
            for (int k = 0; k < n; ++k) {
                uint8_t* y = &frames[k_frame * static_cast<size_t>(k)];
                void* planes[2] = {y, y + W * H};
                const size_t rows[2] = {W, W};
                c3_ref<pixel_buffer> pb;
                pixel_buffer_create_with_planar_bytes(PIXEL_FORMAT_420V, W, H, 2, planes, rows, nullptr,
                                                      nullptr, &pb);
                sink->push_native_frame(sink.get(), k * 33333, pb.get());
                mixer_render::draw_tex_as_filters(me, target, view->input_tex, view->input_tex_matrix, W, H);
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            }
            const double t = now_s(CLOCK_MONOTONIC) - t0, c = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
            fps.push_back(n / t);
            cpu_ms.push_back(1000.0 * c / n);
        }
    }
    printf("bench_pushable nv12 %dx%d frames=%d runs=%d: fps min=%.2f median=%.2f cpu_ms_per_frame "
           "min=%.2f median=%.2f\n",
           W, H, n, runs, *std::min_element(fps.begin(), fps.end()), median(fps),
           *std::min_element(cpu_ms.begin(), cpu_ms.end()), median(cpu_ms));
    sink.reset();
    me->disconnect(ctx.get(), view.get());
    view.reset();
    vgl_context_clear_current();
    vgl_context_release(render);
    ctx.reset();
    // The context's loading queue ends its thread at the release: it must be
    // gone before the exit handlers tear the libraries down under it.
    return tdu_runtime_stop() ? 0 : 1;
}
