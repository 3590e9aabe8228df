// Display capture figures: one 1920x1080 monitor of a private Xvfb, grabbed
// directly (milliseconds per grab, plain and scaled to 1280x720), then
// captured at 30 frames per second through the capture device: its start-up
// (first frame, periods missed while the pool of shared-memory images grows)
// apart, then the steady state over a few seconds of capture time (frames
// delivered, CPU per frame, late frames), next to ffmpeg's x11grab capturing
// the same display into a null sink for the same capture time (its start-up,
// measured on a one-frame run, taken out), and the ratio.
//   bench_display_capture [seconds]     (default 5)
#include "bench_util.hpp"
#include "platform/x11_screen.hpp"
#include "source/capture/x11_display_device.hpp"
#include "support/xvfb_server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <tuple>

namespace {

constexpr const char* USAGE =
    "usage: bench_display_capture [SECONDS]   (default 5)\n"
    "Display capture on one 1920x1080 monitor of a private Xvfb: direct grabs (milliseconds per grab,\n"
    "plain and scaled to 1280x720), then the capture device at 30 frames per second (its start-up apart,\n"
    "then SECONDS of capture: frames, CPU per frame, late frames), next to ffmpeg's x11grab for the same\n"
    "capture time, its start-up taken out. Prints those figures and the ratio ours / ffmpeg of CPU per\n"
    "frame.\n";

double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    xvfb_server x("1920x1080x24");
    if (!x.available()) {
        printf("display capture: skipped: %s\n", x.why_not().c_str());
        return 0;
    }
    x.run("xsetroot -mod 16 16 -fg '#ff8000' -bg '#204080'");
    std::vector<x11_monitor> ms;
    if (x11_list_monitors(x.display().c_str(), &ms) < 0 || ms.empty()) return 1;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    printf("cores online: %u, usable by this process: %d\n", std::thread::hardware_concurrency(), usable);

    c3_ref<x11_grabber> g;
    if (x11_grabber_create(x.display().c_str(), ms[0], &g) < 0) return 1;
    for (auto [w, h] : {std::pair{0, 0}, std::pair{1280, 720}}) {
        const int n = 300;
        c3_ref<pixel_buffer> pb;
        x11_grabber_grab(g.get(), w, h, &pb); // warm the pool
        double t0 = now_s(), c0 = cpu_seconds(RUSAGE_SELF);
        for (int i = 0; i < n; i++)
            x11_grabber_grab(g.get(), w, h, &pb);
        double t1 = now_s(), c1 = cpu_seconds(RUSAGE_SELF);
        printf("grab 1920x1080 -> %dx%d: %.2f ms per grab, %.2f ms CPU per grab, %lld buffers made in all\n",
               w ? w : 1920, h ? h : 1080, (t1 - t0) * 1000 / n, (c1 - c0) * 1000 / n,
               static_cast<long long>(x11_grabber_buffers_made(g.get())));
    }
    g.reset();

    double ours_ms_per_frame = 0;
    {
        // Steady state, as ffmpeg's figures below: the first frames (start-up,
        // the pool of shared-memory images growing) are counted apart, and
        // the frames delivered are counted by their capture times over a
        // window of `seconds`, as ffmpeg's -t counts its frames.
        const int warm = 15;
        const int64_t window_us = static_cast<int64_t>(seconds * 1000000);
        X11DisplayDevice dev(x.display().c_str(), ms[0]);
        dev.open();
        auto q = dispatch_queue_create("bench frames");
        // Touched on the frame queue only, read once `done` is set.
        int frames = 0, in_window = 0, late = 0, missed = 0, warm_missed = 0;
        int64_t prev_us = 0, first_us = 0, window_from = 0, delay_us = 0;
        double c0 = 0, c1 = 0, first_at = 0;
        std::atomic<bool> done{false};
        capture_device_handlers h;
        h.queue = q.get();
        h.frame = [&](const capture_frame& f) {
            if (done.load()) return;
            int64_t us = f.pts.value * 1000000 / f.pts.timescale;
            if (frames == 0) {
                first_at = now_s();
                first_us = us;
            }
            int gap = prev_us ? static_cast<int>((us - prev_us + 1000000 / 60) * 30 / 1000000) - 1 : 0;
            prev_us = us;
            if (frames++ < warm) {
                warm_missed += gap;
                return;
            }
            if (!window_from) {
                window_from = us;
                c0 = cpu_seconds(RUSAGE_SELF);
            }
            // The window holds seconds * 30 slots of the grid (the last one
            // half a period before its end).
            if (us - window_from >= window_us - 1000000 / 60) {
                c1 = cpu_seconds(RUSAGE_SELF);
                done = true;
                return;
            }
            in_window++;
            // The time stamp is taken as the grab begins: the delay covers
            // the grab, the scaling and the hop to the frame queue.
            delay_us += tdu_clock_monotonic()->now_ns() / 1000 - us;
            if (gap > 0) {
                late++;
                missed += gap;
            }
        };
        double t0 = now_s();
        dev.start(h);
        while (!done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dev.stop();
        dispatch_sync(q.get(), [] {});
        int n = std::max(1, in_window);
        ours_ms_per_frame = (c1 - c0) * 1000 / n;
        printf(
            "capture device at 30 fps: first frame after %.0f ms; %d periods missed over the first %d frames "
            "(%.0f ms of capture)\n",
            (first_at - t0) * 1000, warm_missed, warm, (window_from - first_us) / 1000.0);
        printf(
            "capture device at 30 fps, steady state over %.1f s of capture: %d frames (%.2f fps), %lld grabs "
            "in all, %.2f ms from grab to delivery per frame, %.2f ms CPU per frame, %d late (%d periods "
            "missed)\n",
            window_us / 1e6, in_window, in_window / (window_us / 1e6),
            static_cast<long long>(dev.grab_count()), delay_us / 1000.0 / n, ours_ms_per_frame, late, missed);
    }

    if (system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        // ffmpeg's start-up (loading, probing, the first grab) is measured
        // on its own with a one-frame run and taken out of its figure.
        auto run = [&](const char* limit) {
            char cmd[512];
            snprintf(cmd, sizeof cmd,
                     "ffmpeg -hide_banner -nostdin -loglevel error -nostats -progress pipe:1 -f x11grab "
                     "-framerate 30 "
                     "-video_size 1920x1080 -i %s %s -f null - 2>&1",
                     x.display().c_str(), limit);
            double c0 = cpu_seconds(RUSAGE_CHILDREN), t0 = now_s();
            // The frame count is ffmpeg's own, from its last progress report.
            int n = 0;
            FILE* p = popen(cmd, "r");
            char line[256];
            while (p && fgets(line, sizeof line, p))
                sscanf(line, "frame=%d", &n);
            int st = p ? pclose(p) : -1;
            return std::tuple{cpu_seconds(RUSAGE_CHILDREN) - c0, now_s() - t0, n, WEXITSTATUS(st)};
        };
        auto [c_start, t_start, n_start, st_start] = run("-frames:v 1");
        char limit[32];
        snprintf(limit, sizeof limit, "-t %.1f", seconds);
        auto [c_all, t_all, n_all, st_all] = run(limit);
        int n = std::max(1, n_all - n_start);
        // The capture after the start-up: the whole run less the one-frame run.
        const bench_util::timing after =
            bench_util::difference({t_all, c_all, ""}, {t_start, c_start, ""}, false);
        const double theirs = after.cpu * 1000 / n;
        // -t counts capture time: ffmpeg's frames per second of capture. It
        // never skips a slot: a late grab is followed by the missed ones,
        // back to back.
        printf(
            "ffmpeg x11grab at 30 fps for %.1f s of capture (%.1f s run): exit %d/%d, %d frames (%.2f fps), "
            "start-up %.0f ms CPU, %s ms CPU per frame after it\n",
            seconds, t_all, st_start, st_all, n_all, n_all / seconds, c_start * 1000,
            bench_util::shown("%.2f", theirs, {&after}).c_str());
        if (ours_ms_per_frame > 0 && after.measured())
            printf("ratio (ours / ffmpeg): %.2f x CPU per frame\n", ours_ms_per_frame / theirs);
    } else {
        printf("ffmpeg x11grab: skipped: ffmpeg is not installed\n");
    }
    return 0;
}
