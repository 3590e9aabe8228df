// The mixer's frame hand-over and drawing at 1080p on this machine's GL
// (llvmpipe without a GPU): a planar 4:2:0, a packed 4:2:2 and a packed RGB
// frame into a channel, and a channel drawn with the "tex" program into a
// 1080p framebuffer and read back. Real time and the process's CPU time
// (llvmpipe draws on threads of its own) per frame.
#include "bench_util.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vgl_context.hpp"
#include "mixer/filter/vinput.hpp"

#include "../tests/mixer/mixer_render.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;

struct mixer_setup {
    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    vgl_context render = vgl_context_create(me->gl_context_factory, me->native_context);
    mixer_setup() { vgl_context_make_current(render); }
    ~mixer_setup() {
        vgl_context_clear_current();
        vgl_context_release(render);
    }
};

void provide(benchmark::State& state, int32_t type) {
    mixer_setup s;
    const size_t luma = static_cast<size_t>(W) * H;
    std::vector<uint8_t> buf(type == VCONTEXT_BUFFER_RGB      ? luma * 3
                             : type == VCONTEXT_BUFFER_YUV422 ? luma * 2
                                                              : luma * 3 / 2,
                             100);
    const vcontext_frame_info info{type, 1.0f, W, W, H, 0};
    const uint8_t* p0 = buf.data();
    const uint8_t* p1 = type == VCONTEXT_BUFFER_YUV420P ? p0 + luma : nullptr;
    const uint8_t* p2 = type == VCONTEXT_BUFFER_YUV420P ? p1 + luma / 4 : nullptr;
    vcontext_provide_raw_frame(s.ctx.get(), 0, &info, p0, p1, p2);
    for (auto _ : state)
        vcontext_provide_raw_frame(s.ctx.get(), 0, nullptr, p0, p1, p2);
}

void BM_provide_i420_1080p(benchmark::State& state) {
    provide(state, VCONTEXT_BUFFER_YUV420P);
}
void BM_provide_uyvy_1080p(benchmark::State& state) {
    provide(state, VCONTEXT_BUFFER_YUV422);
}
void BM_provide_rgb_1080p(benchmark::State& state) {
    provide(state, VCONTEXT_BUFFER_RGB);
}

void BM_draw_i420_and_read_back_1080p(benchmark::State& state) {
    mixer_setup s;
    std::vector<uint8_t> buf(static_cast<size_t>(W) * H * 3 / 2, 100);
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, W, W, H, 0};
    const uint8_t* y = buf.data();
    vcontext_provide_raw_frame(s.ctx.get(), 0, &info, y, y + W * H, y + W * H * 5 / 4);
    auto v = c3_ref<vinput>::adopt(new vinput());
    s.me->connect(s.ctx.get(), v.get());
    mixer_render::fbo target(W, H);
    for (auto _ : state) {
        mixer_render::draw_tex(s.me, target, v->input_tex, v->input_tex_matrix);
        benchmark::DoNotOptimize(target.read_rgb());
    }
    s.me->disconnect(s.ctx.get(), v.get());
}

BENCHMARK(BM_provide_i420_1080p)->Apply(bench_util::frame_times);
BENCHMARK(BM_provide_uyvy_1080p)->Apply(bench_util::frame_times);
BENCHMARK(BM_provide_rgb_1080p)->Apply(bench_util::frame_times);
BENCHMARK(BM_draw_i420_and_read_back_1080p)->Apply(bench_util::frame_times);

} // namespace

BENCHMARK_MAIN();
