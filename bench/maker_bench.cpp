// The input and logo graph built by makers (a logo maker's overlay over an
// input maker's filter of channel 0) at 1920x1080: NV12 pixel buffers
// pushed into channel 0, painted through an image output and read back as
// RGBA. Prints frames per second and the process's CPU time per frame
// (llvmpipe draws on threads of its own), min and median of the runs.
//   bench_maker [FRAMES.nv12 LOGO.png [RUNS]]
// FRAMES holds whole 1920x1080 NV12 frames, LOGO a 400x200 picture placed
// with its top left corner at (1312, 702); without them both are made up in
// memory. bench/maker_vs_ffmpeg.sh runs it next to ffmpeg's overlay of the
// same files.
#include "bench_util.hpp"
#include "foundation/tdu_runtime.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_pushable.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/maker/vmaker_def.hpp"
#include "mixer/maker/vmaker_input.hpp"
#include "mixer/maker/vmaker_logo.hpp"
#include "mixer/context/voutput.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "platform/pixel_buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr int32_t k_logo_w = 400, k_logo_h = 200, k_logo_x = 1312, k_logo_y = 702;
constexpr size_t k_frame = static_cast<size_t>(W) * H * 3 / 2;

using bench_util::now_s;

constexpr const char* USAGE =
    "usage: bench_maker [FRAMES.nv12 LOGO.png [RUNS]]   (RUNS default 3)\n"
    "The input and logo graph built by makers at 1920x1080: NV12 pixel buffers pushed into channel 0, a\n"
    "logo over them, painted through an image output and read back as RGBA. FRAMES holds whole 1920x1080\n"
    "NV12 frames and LOGO a 400x200 picture; without them both are made up. Prints frames per second and\n"
    "the process's CPU milliseconds per frame, min and median of the runs.\n";

std::vector<uint8_t> made_up_frames(int n) {
    return bench_util::made_up_frames(n, W, H);
}

using bench_util::median;

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    // Options meant for the Google Benchmark programs are not ours.
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--", 2) != 0) args.push_back(argv[i]);
    std::vector<uint8_t> frames;
    if (args.size() >= 2) {
        std::ifstream in(args[0], std::ios::binary);
        frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        frames.resize(frames.size() / k_frame * k_frame);
        if (frames.empty()) {
            fprintf(stderr, "bench_maker: '%s' holds no whole 1920x1080 NV12 frame\n", args[0]);
            return 2;
        }
    } else {
        frames = made_up_frames(30);
    }
    const int runs = args.size() > 2 ? std::max(1, atoi(args[2])) : 3;
    const int n = static_cast<int>(frames.size() / k_frame);

    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    c3_ref<voutput_image> out = voutput_image_create(ctx.get());
    voutput_image_set_dimension(out.get(), W, H);
    c3_ref<vcontext_pushable> sink = vcontext_pushable_create(ctx.get(), 0, nullptr);
    sink->begin(sink.get());
    sink->set_frame_info(sink.get(), 0, W, H);

    // The logo: the file, or a half-transparent white picture.
    std::vector<uint8_t> px(static_cast<size_t>(k_logo_w) * k_logo_h * 4, 0xff);
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 0x80;
    const vres_native_image native{k_logo_w, k_logo_h, k_logo_w * 4, 1, px.data()};
    c3_ref<vres_image_def> def = vres_image_def_create();
    if (args.size() >= 2) {
        vres_image_def_set_src(def.get(), (std::string("file://") + args[1]).c_str());
    } else {
        vres_image_def_set_src(def.get(), "bench:logo");
        def->native_image = &native;
    }

    // The tree: logo over input 0, the logo's centre and half height in frame
    // units (x in units of the aspect ratio, y upwards).
    c3_ref<vmaker> input = vmaker_input_create();
    c3_ref<vmaker> logo = vmaker_logo_create();
    vmaker_def* tree = vmaker_def_create(1);
    tree->vmaker = logo.get();
    tree->children[0] = vmaker_def_create(0);
    tree->children[0]->vmaker = input.get();
    tree->children[0]->bundle = vprop_bundle_create(input.get()).detach();
    {
        c3_ref<vprop_holder> h = vprop_holder_create(vprop_bundle_create(logo.get()).get());
        vprop_holder_begin_change(h.get());
        vprop_holder_set_prop_val_obj(h.get(), VMAKER_LOGO_IMAGE, def.get());
        const float half = H / 2.0f, aspect = static_cast<float>(W) / H;
        h->props->items[VMAKER_LOGO_X].f32 = (k_logo_x + k_logo_w / 2.0f - W / 2.0f) / half / aspect;
        h->props->items[VMAKER_LOGO_Y].f32 = (half - (k_logo_y + k_logo_h / 2.0f)) / half;
        h->props->items[VMAKER_LOGO_HEIGHT].f32 = k_logo_h / 2.0f / half;
        vprop_holder_end_change(h.get());
        logo->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS);
        tree->bundle = c3_retain(h->props.get());
    }
    def->native_image = nullptr;
    vmaker_def_switch(out.get(), 0, nullptr, tree, nullptr, false);

    std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4);
    std::vector<double> fps, cpu_ms;
    int32_t ts = 0;
    for (int run = 0; run < runs; ++run) {
        const double t0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        for (int k = 0; k < n; ++k) {
            uint8_t* y = &frames[k_frame * static_cast<size_t>(k)];
            void* planes[2] = {y, y + W * H};
            const size_t rows[2] = {W, W};
            c3_ref<pixel_buffer> pb;
            pixel_buffer_create_with_planar_bytes(PIXEL_FORMAT_420V, W, H, 2, planes, rows, nullptr, nullptr,
                                                  &pb);
            sink->push_native_frame(sink.get(), k * 33333, pb.get());
            out->lock_op(out.get());
            voutput_image_render(out.get(), ts += 33);
            out->unlock_op(out.get());
            voutput_image_read_pixels(out.get(), rgba.data());
        }
        const double t = now_s(CLOCK_MONOTONIC) - t0, c = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
        fps.push_back(n / t);
        cpu_ms.push_back(1000.0 * c / n);
    }
    printf("bench_maker input+logo nv12 %dx%d frames=%d runs=%d: fps min=%.2f median=%.2f cpu_ms_per_frame "
           "min=%.2f median=%.2f\n",
           W, H, n, runs, *std::min_element(fps.begin(), fps.end()), median(fps),
           *std::min_element(cpu_ms.begin(), cpu_ms.end()), median(cpu_ms));
    out->lock_op(out.get());
    out->set_input(out.get(), nullptr);
    out->unlock_op(out.get());
    vmaker_def_destroy(tree);
    sink->end(sink.get());
    sink.reset();
    out.reset();
    dispatch_sync(me->_res_queue.get(), [] {});
    ctx.reset();
    // The context's loading queue ends its thread at the release: it must be
    // gone before the exit handlers tear the libraries down under it.
    return tdu_runtime_stop() ? 0 : 1;
}
