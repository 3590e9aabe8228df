// The slot and picture-in-picture multiviews at 1080p on this machine's GL
// (llvmpipe without a GPU): 1080p I420 pictures handed to their channels
// every frame, the multiview painted at level 1 through an image output
// and read back as RGBA. BM_pinp_1080p (two inputs, the default inset) and
// BM_slot4_1080p (four inputs), BM_cockpit4_1080p (four inputs, default
// reflection), BM_split_view_1080p (two inputs, default separator) and, for
// comparison in the same run, BM_crossfade_1080p (two inputs at level 0.5).
// Real time and the process's CPU time per frame, without multisampling
// (MIREVO_BENCH_MSAA=4 paints with level 4; MIREVO_BENCH_ITERATIONS fixes
// the frames of a run). With MIREVO_MULTIVIEW_BENCH_DIR set, the pictures are
// DIR/a.yuv and DIR/b.yuv (bench/multiview_vs_ffmpeg.sh runs ffmpeg on the
// same files); otherwise both are made here.
#include "bench_util.hpp"
#include "foundation/dispatch.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/filter/vfilter_cockpit.hpp"
#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/filter/vfilter_pinp.hpp"
#include "mixer/filter/vfilter_slot.hpp"
#include "mixer/filter/vfilter_split_view.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr int32_t k_channels = 4;

// A 1080p I420 picture: the file's, or a gradient.
std::vector<uint8_t> picture(const char* name, int seed) {
    std::vector<uint8_t> v = bench_util::from_file("MIREVO_MULTIVIEW_BENCH_DIR", name, W, H);
    return !v.empty() ? v : bench_util::gradient(W, H, seed);
}

struct setup {
    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    c3_ref<voutput_image> out = voutput_image_create(ctx.get());
    std::vector<uint8_t> frames[2] = {picture("a.yuv", 0), picture("b.yuv", 1)};
    std::vector<uint8_t> rgba = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    c3_ref<vinput> channels[k_channels];
    setup() {
        voutput_image_set_multisampling(out.get(), bench_util::msaa_from_env());
        voutput_image_set_dimension(out.get(), W, H);
        for (int32_t c = 0; c < k_channels; ++c) {
            provide(c, true);
            channels[c] = vinput_create(out.get(), c);
        }
    }
    ~setup() {
        out->set_input(out.get(), nullptr);
        for (c3_ref<vinput>& c : channels)
            c.reset();
        dispatch_sync(me->_res_queue.get(), [] {});
    }
    void provide(int32_t c, bool first = false) {
        const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, W, W, H, 0};
        const uint8_t* y = frames[c % 2].data();
        vcontext_provide_raw_frame(ctx.get(), c, first ? &info : nullptr, y, y + W * H, y + W * H * 5 / 4);
    }
    void run(benchmark::State& state, vfilter* f, int32_t inputs, float level = 1.0f) {
        for (int32_t c = 0; c < inputs; ++c)
            f->put_input(f, c, channels[c].get());
        f->set_level(f, level);
        out->set_input(out.get(), f);
        int32_t ts = 0;
        for (auto _ : state) {
            for (int32_t c = 0; c < inputs; ++c)
                provide(c);
            out->lock_op(out.get());
            voutput_image_render(out.get(), ts += 33);
            out->unlock_op(out.get());
            voutput_image_read_pixels(out.get(), rgba.data());
            benchmark::DoNotOptimize(rgba.data());
        }
        out->set_input(out.get(), nullptr);
    }
};

void BM_pinp_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_pinp_create(s.out.get()).get(), 2);
}

void BM_slot4_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_slot_create(s.out.get()).get(), 4);
}

void BM_cockpit4_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_cockpit_create(s.out.get()).get(), 4);
}

void BM_split_view_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_split_view_create(s.out.get()).get(), 2);
}

void BM_crossfade_1080p(benchmark::State& state) {
    setup s;
    s.run(state, vfilter_cross_fade_create(s.out.get()).get(), 2, 0.5f);
}

BENCHMARK(BM_pinp_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_slot4_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_cockpit4_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_split_view_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_crossfade_1080p)->Apply(bench_util::steady_frame_times);

} // namespace

BENCHMARK_MAIN();
