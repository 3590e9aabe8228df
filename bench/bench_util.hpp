// What the benchmarks share: their clocks and medians, and the I420
// pictures they feed, read from a file a comparison script left (so that
// ffmpeg works on the same pixels) or made here.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <time.h>
#include <vector>

namespace bench_util {

// A Google Benchmark case registered with ->Apply(bench_util::iterations_from_env)
// runs MIREVO_BENCH_ITERATIONS iterations when that is set: the comparison
// scripts time a long and a short run and count the difference.
inline void iterations_from_env(benchmark::internal::Benchmark* b) {
    const char* s = getenv("MIREVO_BENCH_ITERATIONS");
    if (s != nullptr && atoi(s) > 0) b->Iterations(atoi(s));
}

// A per-frame case of the GL benchmarks: milliseconds, the process's CPU
// time (llvmpipe paints in threads of its own) beside the wall clock.
inline void frame_times(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

// frame_times, for the cases the comparison scripts time as long run minus
// short run (iterations_from_env).
inline void steady_frame_times(benchmark::internal::Benchmark* b) {
    frame_times(b);
    iterations_from_env(b);
}

// The multisampling level an image output of a mixer benchmark paints
// with: MIREVO_BENCH_MSAA (0 or 4), 0 when unset.
inline int32_t msaa_from_env() {
    const char* s = getenv("MIREVO_BENCH_MSAA");
    return s != nullptr ? atoi(s) : 0;
}

// Seconds on the clock id (CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, ...).
inline double now_s(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of a run, or of the difference of two runs (a long
// run minus a short one, a whole run minus its start): the steady state,
// without the start-up. Such a difference that is not positive, or a wall
// time below the CPU time of work pinned to one core, is not a measurement
// (the machine's load changed between the runs, or they measured different
// work): it is printed as "not measurable: <why>", never as a figure, and
// takes no part in a ratio.
struct timing {
    double wall = 0, cpu = 0;
    std::string why_not; // empty: a measurement

    bool measured() const { return why_not.empty(); }
};

// wall and cpu seconds, checked; one_core: the work ran pinned to one core.
inline timing checked(double wall, double cpu, bool one_core) {
    timing t{wall, cpu, ""};
    if (!(wall > 0) || !(cpu > 0))
        t.why_not = "the difference of the two runs is not positive";
    else if (one_core && wall < cpu)
        t.why_not = "wall time below CPU time on one core";
    return t;
}

// The steady state: whole minus part, checked.
inline timing difference(const timing& whole, const timing& part, bool one_core) {
    if (!whole.measured()) return whole;
    if (!part.measured()) return part;
    return checked(whole.wall - part.wall, whole.cpu - part.cpu, one_core);
}

// A figure to print: value in format, or "not measurable: <why>" when a
// timing it came from is not a measurement.
inline std::string shown(const char* format, double value, std::initializer_list<const timing*> from) {
    for (const timing* t : from)
        if (!t->measured()) return "not measurable: " + t->why_not;
    char buf[64];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// n w x h I420 frames of a diagonal luma ramp moving 8 steps a frame over
// grey chroma.
inline std::vector<uint8_t> made_up_frames(int n, int32_t w, int32_t h) {
    const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<uint8_t> f(frame * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        uint8_t* y = &f[frame * static_cast<size_t>(k)];
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(16 + (c + r + 8 * k) % 220);
        std::fill(y + static_cast<size_t>(w) * h, y + frame, static_cast<uint8_t>(128));
    }
    return f;
}

// The first w x h I420 picture of DIR/name, DIR being the value of the
// environment variable env; empty when it is unset or the file is short.
inline std::vector<uint8_t> from_file(const char* env, const char* name, int32_t w, int32_t h) {
    const size_t n = static_cast<size_t>(w) * h * 3 / 2;
    const char* dir = getenv(env);
    if (dir == nullptr) return {};
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (v.size() < n) return {};
    v.resize(n);
    return v;
}

// A grey-chroma gradient: seed 0 runs down, any other across; the chroma
// level moves with the seed so that two pictures differ everywhere.
inline std::vector<uint8_t> gradient(int32_t w, int32_t h, int seed) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 3 / 2, static_cast<uint8_t>(64 + 64 * seed));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((seed != 0 ? x : y) / 8);
    return v;
}

} // namespace bench_util
