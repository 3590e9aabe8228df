// VP8 encoding of camera-like pictures with the stream's encoder settings
// (real-time deadline, fixed speed, one thread, a key frame at most every 7
// frames, error-resilient partitions), at 640x360 and 1280x720, normal and
// high-quality streams. Packets go through a sender to a connector that only
// counts bytes.
//
// BM_Vp8Encode encodes as fast as it can: frames per second (wall clock) and
// CPU time per frame of the whole process. BM_Vp8Paced feeds 30 frames per
// second as a camera does and counts the late frames (an encode that ends
// after the next frame is due, which a live source would drop); both print
// the bit rate at 30 frames per second against the target.
//
// Setting MIREVO_VP8_BENCH_DUMP to a folder writes the frames as raw NV12
// files (frames_<w>x<h>.nv12, 30 frames per second) so that other encoders
// can be timed on the very same pictures (bench/vp8_vs_ffmpeg.sh).
#include "peer/vp8/venc_vp8.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int FRAME_COUNT = 60; // two seconds, cycled

// A connector that only counts the bytes handed to it.
struct counting_connector : _CONNECTOR {
    int64_t bytes = 0;
    counting_connector() {
        ops.send = [](void* ctx, const void*, int32_t length) {
            static_cast<counting_connector*>(ctx)->bytes += length;
        };
        ops.send_iov = [](void* ctx, const struct iovec* iov, int32_t count) {
            for (int32_t i = 0; i < count; ++i)
                static_cast<counting_connector*>(ctx)->bytes += static_cast<int64_t>(iov[i].iov_len);
        };
        ops.tx_update = [](void*) {};
        ops.send_ctx = ops.send_iov_ctx = ops.tx_update_ctx = this;
    }
};

// A panning textured scene with a moving object and light sensor noise, the
// kind of picture a camera delivers.
std::vector<c3_ref<pixel_buffer>> make_frames(int w, int h) {
    std::vector<c3_ref<pixel_buffer>> frames;
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 24) % 7) - 3;
    };
    for (int t = 0; t < FRAME_COUNT; ++t) {
        c3_ref<pixel_buffer> pb;
        if (pixel_buffer_create(PIXEL_FORMAT_420V, w, h, &pb) != 0) abort();
        const double pan = 2.0 * t, ox = w * (0.2 + 0.6 * t / FRAME_COUNT), oy = h / 2.0, r = h / 6.0;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = pb->planes[0].base + y * pb->planes[0].bytes_per_row;
            for (int x = 0; x < w; ++x) {
                double sx = (x + pan) * 640.0 / w, sy = y * 360.0 / h;
                double v = 110 + 40 * std::sin(sx * 0.05) * std::cos(sy * 0.07) +
                           25 * std::sin(sx * 0.31 + sy * 0.17);
                if ((x - ox) * (x - ox) + (y - oy) * (y - oy) < r * r) v = 200 + 20 * std::sin(x * 0.5);
                int iv = static_cast<int>(v) + noise();
                row[x] = static_cast<uint8_t>(iv < 16 ? 16 : iv > 235 ? 235 : iv);
            }
        }
        for (int cy = 0; cy < h / 2; ++cy) {
            uint8_t* row = pb->planes[1].base + cy * pb->planes[1].bytes_per_row;
            for (int cx = 0; cx < w / 2; ++cx) {
                double sx = (2 * cx + pan) * 640.0 / w;
                row[2 * cx] = static_cast<uint8_t>(128 + 30 * std::sin(sx * 0.02));
                row[2 * cx + 1] = static_cast<uint8_t>(128 + 30 * std::cos(cy * 0.03));
            }
        }
        frames.push_back(std::move(pb));
    }
    return frames;
}

void dump(const std::vector<c3_ref<pixel_buffer>>& frames, int w, int h) {
    const char* dir = getenv("MIREVO_VP8_BENCH_DUMP");
    if (!dir) return;
    std::string path = std::string(dir) + "/frames_" + std::to_string(w) + "x" + std::to_string(h) + ".nv12";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    for (const auto& pb : frames) {
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < pb->planes[p].height; ++y)
                fwrite(pb->planes[p].base + y * pb->planes[p].bytes_per_row, 1, static_cast<size_t>(w), f);
    }
    fclose(f);
}

double process_cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// One encoder over a byte-counting sender, fed the frames in turn.
struct bench_stream {
    std::vector<c3_ref<pixel_buffer>> frames;
    c3_ref<_ppcp> ppcp = ppcp_create();
    c3_ref<counting_connector> con = c3_ref<counting_connector>::adopt(new counting_connector);
    _rtp_sender sender{};
    c3_ref<venc_vp8> enc;
    int64_t n = 0;

    bench_stream(int w, int h, bool hq) : frames(make_frames(w, h)) {
        dump(frames, w, h);
        rtp_sdr_init(&sender, ppcp.get(), nullptr, con.get());
        venc_vp8_stream_params params{w, h, 1, static_cast<uint8_t>(hq)};
        enc = venc_vp8_create(&params, &sender);
        enc->begin(enc.get());
        enc->set_control_value(enc.get(), 32); // the first value of the default schedule
    }
    void push() {
        pixel_buffer* pb = frames[static_cast<size_t>(n % FRAME_COUNT)].get();
        enc->push_native_frame(enc.get(), n * 33333, pb);
        ++n;
    }
    void report(benchmark::State& state, bool hq) {
        int32_t target = venc_vp8_get_target_bitrate(enc.get());
        double kbps = static_cast<double>(con->bytes) * 8 * 30 / static_cast<double>(n) / 1000;
        state.counters["kbps_at_30fps"] = kbps;
        state.counters["x_target"] = kbps / target;
        state.SetLabel(std::string(hq ? "high quality" : "normal") + ", target " + std::to_string(target) +
                       " kbit/s");
    }
    ~bench_stream() {
        enc->end(enc.get());
        enc.reset();
        // The end of the stream started the pump; it stops before the sender goes.
        rtp_sdr_pump_disable(&sender, nullptr, nullptr);
        dispatch_sync(sender.queue, [] {});
        rtp_sdr_deinit(&sender);
    }
};

// args: width, height, high quality
void BM_Vp8Encode(benchmark::State& state) {
    const bool hq = state.range(2) != 0;
    bench_stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), hq);
    double cpu0 = process_cpu_s();
    for (auto _ : state)
        s.push();
    double cpu = process_cpu_s() - cpu0;
    state.counters["fps"] = benchmark::Counter(static_cast<double>(s.n), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(s.n);
    s.report(state, hq);
}

// args: width, height, high quality. Ten seconds at 30 frames per second.
void BM_Vp8Paced(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const bool hq = state.range(2) != 0;
    bench_stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), hq);
    const auto period = std::chrono::microseconds(33333);
    int64_t late = 0;
    double cpu0 = process_cpu_s();
    auto start = clock::now();
    for (auto _ : state) {
        auto due = start + period * s.n;
        std::this_thread::sleep_until(due);
        s.push();
        if (clock::now() > due + period) ++late;
    }
    double cpu = process_cpu_s() - cpu0;
    state.counters["late_frames"] = static_cast<double>(late);
    state.counters["frames"] = static_cast<double>(s.n);
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(s.n);
    s.report(state, hq);
}

// Both sizes in both modes.
benchmark::internal::Benchmark* streams(benchmark::internal::Benchmark* b) {
    return b->ArgNames({"w", "h", "hq"})
        ->Args({640, 360, 0})
        ->Args({1280, 720, 0})
        ->Args({640, 360, 1})
        ->Args({1280, 720, 1})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Vp8Encode)->Apply([](benchmark::internal::Benchmark* b) {
    streams(b)->Iterations(4 * FRAME_COUNT);
});
BENCHMARK(BM_Vp8Paced)->Apply([](benchmark::internal::Benchmark* b) { streams(b)->Iterations(300); });

} // namespace

BENCHMARK_MAIN();
