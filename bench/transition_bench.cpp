// The transitions at 1080p on this machine's GL (llvmpipe without a GPU):
// two 1080p I420 pictures handed to channels 0 and 1 every frame, the
// transition painted at level 0.5 through an image output and read back as
// RGBA. BM_crossfade_1080p, BM_wipe_1080p (direction 180, no band),
// BM_cube_1080p and BM_twist_1080p. Real time and the process's CPU time
// per frame, without multisampling (MIREVO_BENCH_MSAA=4 paints with level
// 4; MIREVO_BENCH_ITERATIONS fixes the frames of a run). With MIREVO_TRANSITION_BENCH_DIR set, the pictures
// are DIR/a.yuv and DIR/b.yuv (bench/transition_vs_ffmpeg.sh runs ffmpeg's xfade on the same files);
// otherwise both are made here.
#include "bench_util.hpp"
#include "foundation/dispatch.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/filter/vfilter_cube.hpp"
#include "mixer/filter/vfilter_twist.hpp"
#include "mixer/filter/vfilter_wipe.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;

// A 1080p I420 picture: the file's, or a gradient.
std::vector<uint8_t> picture(const char* name, int seed) {
    std::vector<uint8_t> v = bench_util::from_file("MIREVO_TRANSITION_BENCH_DIR", name, W, H);
    return !v.empty() ? v : bench_util::gradient(W, H, seed);
}

struct setup {
    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    c3_ref<voutput_image> out = voutput_image_create(ctx.get());
    std::vector<uint8_t> frames[2] = {picture("a.yuv", 0), picture("b.yuv", 1)};
    std::vector<uint8_t> rgba = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    c3_ref<vinput> channels[2];
    setup() {
        voutput_image_set_multisampling(out.get(), bench_util::msaa_from_env());
        voutput_image_set_dimension(out.get(), W, H);
        for (int32_t c = 0; c < 2; ++c) {
            provide(c, true);
            channels[c] = vinput_create(out.get(), c);
        }
    }
    ~setup() {
        out->set_input(out.get(), nullptr);
        channels[0].reset();
        channels[1].reset();
        dispatch_sync(me->_res_queue.get(), [] {});
    }
    void provide(int32_t c, bool first = false) {
        const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, W, W, H, 0};
        const uint8_t* y = frames[c].data();
        vcontext_provide_raw_frame(ctx.get(), c, first ? &info : nullptr, y, y + W * H, y + W * H * 5 / 4);
    }
    void run(benchmark::State& state, vfilter* t) {
        t->put_input(t, 0, channels[0].get());
        t->put_input(t, 1, channels[1].get());
        t->set_level(t, 0.5f);
        out->set_input(out.get(), t);
        int32_t ts = 0;
        for (auto _ : state) {
            provide(0);
            provide(1);
            out->lock_op(out.get());
            voutput_image_render(out.get(), ts += 33);
            out->unlock_op(out.get());
            voutput_image_read_pixels(out.get(), rgba.data());
            benchmark::DoNotOptimize(rgba.data());
        }
        out->set_input(out.get(), nullptr);
    }
};

void BM_crossfade_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_cross_fade_create(s.out.get()).get());
}

void BM_wipe_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_wipe_create(s.out.get()).get());
}

void BM_cube_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_cube_create(s.out.get()).get());
}

void BM_twist_1080p(benchmark::State& state) {
    setup s;
    c3_ref<vfilter_twist> t = vfilter_twist_create(s.out.get());
    // The program the maker would load into the "shader" property.
    c3_ref<c3_obj> def = vfilter_get_prop_def(t.get(), 0)->autoinit();
    const vprop_value v = {.obj =
                               vcontext_load_shader(s.ctx.get(), static_cast<vres_shader_def*>(def.get()))};
    vfilter_set_prop(t.get(), 0, &v);
    s.run(state, t.get());
}

BENCHMARK(BM_crossfade_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_wipe_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_cube_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_twist_1080p)->Apply(bench_util::steady_frame_times);

} // namespace

BENCHMARK_MAIN();
