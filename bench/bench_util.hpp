// What the benchmarks share: the start of a program of their own (its
// --help, its work folders), their clocks and medians, and the I420
// pictures they feed, read from a file a comparison script left (so that
// ffmpeg works on the same pixels) or made here.
#pragma once

#include "support/test_support.hpp"
#include "support/tool_help.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace bench_util {

// ---- the start and the work folders of a program of its own ------------------
// (Google Benchmark's programs answer --help themselves and make no folder.)

namespace detail {

// What a run that SIGINT or SIGTERM ends still does, run by the shell in
// place of the program: exec ends every thread of the program at once, so
// none writes into a folder while it goes, and the process the program's
// runner waits for ends only once the folders are gone. The processes the
// program started (ffmpeg, under a shell of system() or popen(), an X
// server) are stopped first, so that none makes a file meanwhile, and asked
// to end after. The shell then ends by the same signal, as the program would
// have. $1: the signal's name; then the folders.
inline constexpr const char* END_SCRIPT = R"(trap '' INT TERM
sig=$1
shift
started=
freeze() {
    local f line c
    for f in /proc/$1/task/*/children; do
        [ -r "$f" ] || continue
        line=
        read -r line <"$f"
        for c in $line; do
            kill -s STOP "$c" 2>/dev/null
            started="$started $c"
            freeze "$c"
        done
    done
}
freeze $$
rm -rf -- "$@"
if [ -n "$started" ]; then
    kill -s TERM $started
    kill -s CONT $started
fi 2>/dev/null
trap - INT TERM
kill -s "$sig" $$
)";

inline const char* program = "benchmark";
// The process whose folders they are: a child forked and not yet started
// (by exec) inherits the handler and the notes, but not the folders.
inline pid_t owner = 0;
// Set by the first signal: another one (in another thread, or while the
// shell is being started) finds the clean-up under way.
inline std::atomic<bool> ending{false};

// Ends the process by the signal, as it would have without the handler
// (once the handler returns, where the signal is blocked).
inline void die_of(int sig) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Only async-signal-safe calls: the folders are those that make_temp_dir
// noted (support/test_support.hpp), in fixed slots.
inline void end_by_signal(int sig) {
    if (getpid() != owner) return die_of(sig);
    if (ending.exchange(true)) return;
    using namespace test_temp_notes;
    const char* argv[5 + SLOTS + 1] = {"sh", "-c", END_SCRIPT, program, sig == SIGINT ? "INT" : "TERM"};
    int n = 5;
    for (int i = 0; i < SLOTS; i++)
        if (states[i].load() == NOTED) argv[n++] = paths[i];
    argv[n] = nullptr;
    // The shell must be able to end by the signal, which is blocked while
    // this runs; one that comes meanwhile finds `ending` set.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
    execv("/bin/sh", const_cast<char* const*>(argv));
    die_of(sig); // no shell
}

inline void remove_work_folders() {
    using namespace test_temp_notes;
    for (int i = 0; i < SLOTS; i++)
        if (states[i].load() == NOTED) remove_tree(paths[i]);
}

} // namespace detail

// The first call of main. With --help or -h among the arguments, prints
// usage (what the program measures, its arguments, what it prints) on
// standard output and ends the program with status 0, having run nothing.
// Otherwise a run that SIGINT or SIGTERM ends removes the program's work
// folders and ends the processes it started (where the signal would have
// ended the program: one that it inherited ignored stays ignored).
inline void start(int argc, char** argv, const char* usage) {
    if (tool_help_asked(argc, argv)) {
        fputs(usage, stdout);
        exit(0);
    }
    if (argc > 0) detail::program = argv[0];
    detail::owner = getpid();
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa = {};
        sa.sa_handler = detail::end_by_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(sig, &sa, nullptr);
    }
    atexit(detail::remove_work_folders);
}

// After start: a new folder for the run's files in the temporary folder
// (TMPDIR, else /tmp), prefix and six characters more, so that runs side by
// side never share one. Removed, with what it holds, when the program ends,
// by exit or by SIGINT or SIGTERM. "" when none could be made.
inline std::string work_folder(const char* prefix) {
    return make_temp_dir(prefix);
}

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
