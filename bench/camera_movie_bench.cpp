// A camera in a 1080p picture-in-picture over a still picture, rendered at
// 30 frames per second of wall-clock time and pulled into the movie writer,
// as a mixer host recording its programme does. The camera is the synthetic
// capture device (1920x1080 NV12 at 30 fps) attached as a mixer source on
// channel 1; the still picture (channel 0) is DIR/still.yuv (1080p I420)
// with MIREVO_CAMERA_MOVIE_BENCH_DIR set, else a gradient. Two runs of
// FRAMES frames each: the graph rendered into a pixel buffer alone, then
// with every frame pulled into a real-time movie (H.264, 8 Mbit/s, a key
// frame every 60 frames, no reordering). Prints per run: frames rendered and
// dropped (a tick missed by more than a period, or a pull that failed), CPU
// milliseconds per rendered frame of the whole process (capture, GL,
// encoder), the busy wall time per rendered frame and the real-time factor
// (frame period over busy time: below 1, ticks are dropped). With --dump FILE, renders DUMP more frames
// afterwards and writes them as raw BGRA to FILE (bench/camera_movie_vs_ffmpeg.sh encodes them with ffmpeg's
// libx264 at the writer's settings).
//   bench_camera_movie [FRAMES] [--dump FILE [DUMP]]
#include "bench_util.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_clock.hpp"
#include "foundation/tdu_runtime.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/filter/vfilter_pinp.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"
#include "platform/pixel_buffer.hpp"

#include "mix_render_host.hpp"

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr int32_t k_still = 0, k_camera = 1;
constexpr double k_period_ms = 1000.0 / 30.0;

constexpr const char* USAGE =
    "usage: bench_camera_movie [FRAMES] [--dump FILE [DUMP]]   (defaults 300 and 60)\n"
    "A synthetic 1080p30 camera in a picture-in-picture over a still 1080p picture (DIR/still.yuv with\n"
    "MIREVO_CAMERA_MOVIE_BENCH_DIR=DIR, else a gradient), rendered at 30 frames per second of wall-clock\n"
    "time: FRAMES ticks into a pixel buffer alone, then FRAMES more pulled into a real-time H.264 movie\n"
    "(8 Mbit/s, a key frame every 60 frames, no reordering) in a folder of its own in TMPDIR, removed at\n"
    "the end.\n"
    "Prints per run the frames rendered and dropped, CPU and busy milliseconds per rendered frame and the\n"
    "real-time factor. With --dump, renders DUMP more frames and writes them to FILE as raw BGRA.\n";

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> still_picture() {
    const size_t n = static_cast<size_t>(W) * H * 3 / 2;
    if (const char* dir = getenv("MIREVO_CAMERA_MOVIE_BENCH_DIR")) {
        std::ifstream in(std::string(dir) + "/still.yuv", std::ios::binary);
        std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (v.size() >= n) {
            v.resize(n);
            return v;
        }
    }
    std::vector<uint8_t> v(n, 128);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            v[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(x / 8);
    return v;
}

struct run_result {
    int64_t rendered = 0, dropped = 0;
    double cpu_ms = 0, busy_ms = 0;
};

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    setlocale(LC_NUMERIC, "C");
    int64_t frames = 300, dump_frames = 60;
    std::string dump;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dump" && i + 1 < argc) {
            dump = argv[++i];
            if (i + 1 < argc && argv[i + 1][0] != '-') dump_frames = atoll(argv[++i]);
        } else {
            frames = atoll(argv[i]);
        }
    }
    if (frames < 30) frames = 30;

    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    c3_ref<voutput_cv> out = voutput_cv_create(ctx.get());
    c3_ref<pixel_buffer> buffer;
    if (pixel_buffer_create(PIXEL_FORMAT_BGRA, W, H, &buffer) < 0) return 1;

    const std::vector<uint8_t> still = still_picture();
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, W, W, H, 0};
    const uint8_t* y = still.data();
    vcontext_provide_raw_frame(ctx.get(), k_still, &info, y, y + W * H, y + W * H * 5 / 4);

    auto cams = std::make_unique<mix_render_host::cameras>(ctx.get(), 30.0);
    if (!cams->add(k_camera, W, H) || !cams->wait_first_frames()) return 1;

    c3_ref<vfilter_pinp> pinp = vfilter_pinp_create(out.get());
    c3_ref<vinput> inputs[2] = {vinput_create(out.get(), k_still), vinput_create(out.get(), k_camera)};
    pinp->put_input(pinp.get(), 0, inputs[0].get());
    pinp->put_input(pinp.get(), 1, inputs[1].get());
    pinp->set_level(pinp.get(), 1.0f);
    out->lock_op(out.get());
    out->set_input(out.get(), pinp.get());
    out->unlock_op(out.get());

    int32_t ts = 0;
    auto render = [&](mix_render_host::movie* mov) {
        out->lock_op(out.get());
        // The movie's pull renders into a buffer of the writer's.
        const int32_t rv = mov ? mov->pull(out.get(), ts) : voutput_cv_render(out.get(), buffer.get(), ts);
        out->unlock_op(out.get());
        return rv;
    };
    // FRAMES ticks of 30 fps: a tick missed by more than a period is skipped.
    auto run = [&](mix_render_host::movie* mov) {
        run_result r;
        cams->start_clock();
        const double cpu0 = cpu_s();
        for (int64_t k = 0; k < frames; ++k) {
            const double due = static_cast<double>(k) * k_period_ms;
            cams->run_until_ms(static_cast<int64_t>(due));
            const int64_t t0 = tdu_clock_now(nullptr);
            ts = static_cast<int32_t>(due);
            if (render(mov) < 0) {
                r.dropped++;
            } else {
                r.rendered++;
            }
            const int64_t t1 = tdu_clock_now(nullptr);
            r.busy_ms += static_cast<double>(t1 - t0) / 1e6;
            // Ticks that passed while this frame was made are not rendered.
            const int64_t missed = static_cast<int64_t>(static_cast<double>(t1 - t0) / 1e6 / k_period_ms);
            r.dropped += std::min(missed, frames - 1 - k);
            k += std::min(missed, frames - 1 - k);
        }
        r.cpu_ms = (cpu_s() - cpu0) * 1000;
        return r;
    };
    auto print = [&](const char* label, const run_result& r) {
        const double n = static_cast<double>(std::max<int64_t>(r.rendered, 1));
        printf("%-34s frames=%lld dropped=%lld cpu_ms_per_frame=%.2f busy_ms_per_frame=%.2f "
               "real_time_factor=%.2f\n",
               label, static_cast<long long>(r.rendered), static_cast<long long>(r.dropped), r.cpu_ms / n,
               r.busy_ms / n, k_period_ms / (r.busy_ms / n));
        fflush(stdout);
    };

    printf("camera: synthetic 1920x1080 NV12 at 30 fps in a pinp over a still 1080p picture, %lld ticks at "
           "30 fps\n",
           static_cast<long long>(frames));
    print("render (pinp, voutput_cv)", run(nullptr));

    const std::string dir = bench_util::work_folder("bench_camera_movie-");
    if (dir.empty()) return 1;
    const std::string path = dir + "/movie";
    mix_render_host::movie_settings settings;
    settings.realtime = true;
    settings.bitrate = 8000000;
    settings.gop_length = 60;
    settings.frame_reordering = false;
    std::unique_ptr<mix_render_host::movie> mov = mix_render_host::movie::open(path, W, H, 30.0, settings);
    if (!mov) return 1;
    run_result with_movie = run(mov.get());
    const bool closed = mov->close();
    print("render + pull into the movie", with_movie);
    mov.reset();
    if (!closed) return 1;

    if (!dump.empty()) {
        FILE* f = fopen(dump.c_str(), "wb");
        if (f == nullptr) return 1;
        cams->start_clock();
        for (int64_t k = 0; k < dump_frames; ++k) {
            cams->run_until_ms(static_cast<int64_t>(static_cast<double>(k) * k_period_ms));
            ts += 33;
            render(nullptr);
            const uint8_t* base = pixel_buffer_get_base_address(buffer.get());
            const size_t row = pixel_buffer_get_bytes_per_row(buffer.get());
            for (int32_t r = 0; r < H; ++r)
                fwrite(base + static_cast<size_t>(r) * row, 4, W, f);
        }
        fclose(f);
        printf("dumped %lld rendered BGRA frames to %s\n", static_cast<long long>(dump_frames), dump.c_str());
    }

    cams->detach_all();
    cams.reset();
    out->lock_op(out.get());
    out->set_input(out.get(), nullptr);
    out->unlock_op(out.get());
    pinp.reset();
    for (c3_ref<vinput>& i : inputs)
        i.reset();
    out.reset();
    dispatch_sync(me->_res_queue.get(), [] {});
    ctx.reset();
    return tdu_runtime_stop() ? 0 : 1;
}
