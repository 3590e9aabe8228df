// Display capture figures: one 1920x1080 monitor of a private Xvfb, grabbed
// directly (milliseconds per grab, plain and scaled to 1280x720), then
// captured at 30 frames per second through the capture device for a few
// seconds (frames delivered, CPU per frame, late frames), next to ffmpeg's
// x11grab capturing the same display into a null sink for the same time
// (its start-up, measured on a one-frame run, taken out), and the ratio.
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
        X11DisplayDevice dev(x.display().c_str(), ms[0]);
        dev.open();
        auto q = dispatch_queue_create("bench frames");
        std::atomic<int> frames{0}, late{0};
        std::atomic<int64_t> prev_us{0}, delay_us{0};
        capture_device_handlers h;
        h.queue = q.get();
        h.frame = [&](const capture_frame& f) {
            int64_t us = f.pts.value * 1000000 / f.pts.timescale;
            // The time stamp is taken as the grab begins: the delay covers
            // the grab, the scaling and the hop to the frame queue.
            delay_us += tdu_clock_monotonic()->now_ns() / 1000 - us;
            int64_t p = prev_us.exchange(us);
            if (p && us - p > 1000000 / 30 * 3 / 2) late++;
            frames++;
        };
        double c0 = cpu_seconds(RUSAGE_SELF), t0 = now_s();
        dev.start(h);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        dev.stop();
        dispatch_sync(q.get(), [] {});
        double c1 = cpu_seconds(RUSAGE_SELF), t1 = now_s();
        int n = std::max(1, frames.load());
        ours_ms_per_frame = (c1 - c0) * 1000 / n;
        printf("capture device at 30 fps for %.1f s: %d frames (%.1f fps), %.2f ms from grab to delivery per "
               "frame, %.2f ms CPU per frame, %d late\n",
               t1 - t0, frames.load(), frames / (t1 - t0), delay_us.load() / 1000.0 / n, (c1 - c0) * 1000 / n,
               late.load());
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
        double theirs = std::max(0.0, c_all - c_start) * 1000 / n;
        printf("ffmpeg x11grab at 30 fps for %.1f s: exit %d/%d, %d frames (%.1f fps), start-up %.0f ms CPU, "
               "%.2f ms CPU per frame after it\n",
               t_all, st_start, st_all, n_all, n_all / std::max(0.001, t_all - t_start), c_start * 1000,
               theirs);
        if (ours_ms_per_frame > 0 && theirs > 0)
            printf("ratio (ours / ffmpeg): %.2f x CPU per frame\n", ours_ms_per_frame / theirs);
    } else {
        printf("ffmpeg x11grab: skipped: ffmpeg is not installed\n");
    }
    return 0;
}
