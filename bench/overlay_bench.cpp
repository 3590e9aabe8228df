// The overlay and preview filters at 1080p on this machine's GL (llvmpipe
// without a GPU), each frame a 1080p I420 picture handed to the channels,
// painted through an image output and read back as RGBA:
// - BM_logo_overlay_1080p: a 400 x 200 logo with alpha over channel 0;
// - BM_preview_four_thumbnails_1080p: channel 0 under channels 1 to 4 as
//   thumbnails (1920 x 1080 at scale 1: margin 40, thumbnails 900 x 480).
// Real time and the process's CPU time per frame. With
// MIREVO_OVERLAY_BENCH_DIR set, the picture is DIR/frame.yuv and the logo
// DIR/logo.png (bench/overlay_vs_ffmpeg.sh runs ffmpeg on the same files);
// otherwise both are made here.
#include "bench_util.hpp"
#include "foundation/dispatch.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/filter/vfilter_overlay.hpp"
#include "mixer/filter/vfilter_preview.hpp"
#include "mixer/context/vgl_context.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;

std::string bench_dir() {
    const char* d = getenv("MIREVO_OVERLAY_BENCH_DIR");
    return d != nullptr ? d : "";
}

// The 1080p I420 picture: the file's, or a gradient.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> v = bench_util::from_file("MIREVO_OVERLAY_BENCH_DIR", "frame.yuv", W, H);
    if (!v.empty()) return v;
    v.assign(static_cast<size_t>(W) * H * 3 / 2, 128);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            v[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>((x + y) / 12);
    return v;
}

struct setup {
    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    c3_ref<voutput_image> out = voutput_image_create(ctx.get());
    std::vector<uint8_t> frame = picture();
    std::vector<uint8_t> rgba = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    std::vector<c3_ref<vinput>> channels;
    setup(int32_t n) {
        voutput_image_set_dimension(out.get(), W, H);
        for (int32_t c = 0; c < n; ++c) {
            provide(c, true);
            channels.push_back(vinput_create(out.get(), c));
        }
    }
    ~setup() {
        out->set_input(out.get(), nullptr);
        channels.clear();
        dispatch_sync(me->_res_queue.get(), [] {});
    }
    void provide(int32_t c, bool first = false) {
        const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, W, W, H, 0};
        const uint8_t* y = frame.data();
        vcontext_provide_raw_frame(ctx.get(), c, first ? &info : nullptr, y, y + W * H, y + W * H * 5 / 4);
    }
    void frame_out(int32_t ts) {
        for (size_t c = 0; c < channels.size(); ++c)
            provide(static_cast<int32_t>(c));
        out->lock_op(out.get());
        voutput_image_render(out.get(), ts);
        out->unlock_op(out.get());
        voutput_image_read_pixels(out.get(), rgba.data());
        benchmark::DoNotOptimize(rgba.data());
    }
};

void BM_logo_overlay_1080p(benchmark::State& state) {
    setup s(1);
    c3_ref<vfilter_overlay> ov = vfilter_overlay_create(s.out.get());
    ov->put_input(ov.get(), 0, s.channels[0].get());
    // The logo: the PNG, or a half-transparent white picture.
    std::vector<uint8_t> px(400 * 200 * 4, 0xff);
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 0x80;
    const vres_native_image native{400, 200, 1600, 1, px.data()};
    c3_ref<vres_image_def> def = vres_image_def_create();
    const std::string dir = bench_dir();
    if (!dir.empty()) {
        vres_image_def_set_src(def.get(), ("file://" + dir + "/logo.png").c_str());
    } else {
        vres_image_def_set_src(def.get(), "bench:logo");
        def->native_image = &native;
    }
    c3_ref<vres> logo = vcontext_acquire_res(s.ctx.get(), def.get(), nullptr, nullptr);
    def->native_image = nullptr;
    // 200 pixels high (h = 100 / 540) at the top right, 40 pixels in.
    const float h = 100.0f / 540.0f;
    const float a = 16.0f / 9.0f;
    vfilter_overlay_set_layer_rect(ov.get(), 0, (a - (40.0f + 200.0f) / 540.0f) / a,
                                   1.0f - (40.0f + 100.0f) / 540.0f, 0.0f, h);
    vfilter_overlay_set_layer_image(ov.get(), 0, logo.get());
    ov->set_level(ov.get(), 1.0f);
    s.out->set_input(s.out.get(), ov.get());
    int32_t ts = 0;
    for (auto _ : state)
        s.frame_out(ts += 33);
    s.out->set_input(s.out.get(), nullptr);
}

void BM_preview_four_thumbnails_1080p(benchmark::State& state) {
    setup s(5);
    c3_ref<vfilter_preview> p = vfilter_preview_create(s.out.get());
    for (int32_t c = 0; c < 5; ++c)
        p->put_input(p.get(), c, s.channels[static_cast<size_t>(c)].get());
    p->set_level(p.get(), 1.0f);
    s.out->ui2vp_scale = 1.0f;
    s.out->set_input(s.out.get(), p.get());
    int32_t ts = 0;
    for (auto _ : state)
        s.frame_out(ts += 33);
    s.out->set_input(s.out.get(), nullptr);
}

BENCHMARK(BM_logo_overlay_1080p)->Apply(bench_util::steady_frame_times);
BENCHMARK(BM_preview_four_thumbnails_1080p)->Apply(bench_util::steady_frame_times);

} // namespace

BENCHMARK_MAIN();
