// The movie writer as the movie recorder sets it up (real time, 1080p, key
// frames every two seconds, fragments of five seconds, a configured 8 Mbit/s)
// next to the ffmpeg program's libx264 with the same encoder settings
// (veryfast, zerolatency, Main profile, a key frame every 60 pictures and no
// scene-cut key frames, no B-frames, 8 Mbit/s) on the same pictures: CPU per frame and
// real-time factor (seconds of 30 fps video written per second of wall time).
// The writer is fed as fast as it takes pictures (it waits while busy instead
// of dropping), so both sides run flat out.
#include "bench_util.hpp"
#include "source/mio/mio_mwriter_factory.hpp"

#include "media/mflow/mflow.hpp"
#include "platform/pixel_buffer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 150, kDistinct = 30;

constexpr const char* USAGE =
    "usage: bench_mwriter\n"
    "The movie writer as the movie recorder sets it up (real time, 1080p, a key frame every two seconds,\n"
    "fragments of five seconds, 8 Mbit/s) next to ffmpeg's libx264 with the same encoder settings, on the\n"
    "same 150 pictures, both as fast as they take them; the movies go to a folder of their own in TMPDIR,\n"
    "removed at the end. Prints for each the CPU milliseconds per frame, the real-time factor, kbit/s and\n"
    "wall seconds. Takes no arguments.\n";

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A moving bar over a gradient, with some noise so the encoder has work.
c3_ref<pixel_buffer> picture(int n) {
    c3_ref<pixel_buffer> pb;
    pixel_buffer_create(PIXEL_FORMAT_Y420, kW, kH, &pb);
    uint32_t seed = 12345u + (uint32_t)n;
    for (int plane = 0; plane < 3; plane++) {
        uint8_t* base = pixel_buffer_get_base_address_of_plane(pb.get(), plane);
        size_t stride = pixel_buffer_get_bytes_per_row_of_plane(pb.get(), plane);
        int pw = pixel_buffer_get_width_of_plane(pb.get(), plane);
        int ph = pixel_buffer_get_height_of_plane(pb.get(), plane);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                seed = seed * 1664525u + 1013904223u;
                int v = plane ? 128 + ((x + y) % 32) - 16
                              : ((x + 16 * n) % pw < pw / 10 ? 230 : (x + y) / 12 % 200);
                base[y * stride + x] = (uint8_t)(v + (seed >> 29));
            }
    }
    return pb;
}

void print(const char* who, double cpu, double wall, const std::string& path) {
    double kbps = (double)std::filesystem::file_size(path) * 8 / 1000 / (kFrames / 30.0);
    printf(
        "%-36s CPU %6.2f ms/frame   real-time factor %5.2f   %6.0f kbit/s   (%d frames 1080p, %.2f s wall)\n",
        who, cpu * 1000 / kFrames, (kFrames / 30.0) / wall, kbps, kFrames, wall);
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    std::vector<c3_ref<pixel_buffer>> pics;
    for (int i = 0; i < kDistinct; i++)
        pics.push_back(picture(i));
    std::string dir = bench_util::work_folder("mirevo-mwriter-bench-");
    if (dir.empty()) return 1;

    {
        std::string path = dir + "/ours.mov";
        double c0 = cpu_seconds(RUSAGE_SELF), w0 = wall_seconds();
        c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
        mio_mwriter* m = w.get();
        m->set_realtime(m, true);
        m->set_video_enabled(m, true);
        m->set_size(m, kW, kH);
        m->set_fragment_interval(m, 5.0f);
        m->set_video_gop_duration(m, 2.0f);
        m->set_video_frame_rate(m, false, 30);
        m->set_video_bitrate(m, 8000000); // a configured recording bit rate
        if (!m->start(m)) return 1;
        c3_ref<mflow_vpushable> vp = m->new_video_pushable(m);
        vp->begin(vp.get());
        for (int i = 0; i < kFrames; i++) {
            m->wait_ready(m, false, true, -1);
            vp->push_native_frame(vp.get(), (int64_t)i * 1000000 / 30, pics[i % kDistinct].get());
        }
        vp->end(vp.get());
        m->close(m);
        print("movie writer (recorder settings)", cpu_seconds(RUSAGE_SELF) - c0, wall_seconds() - w0, path);
    }
    {
        std::string path = dir + "/ffmpeg.mov";
        std::string cmd =
            "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30 -i - -c:v libx264 "
            "-preset veryfast -tune zerolatency -profile:v main -g 60 -sc_threshold 0 -bf 0 -b:v 8M '" +
            path + "'";
        double c0 = cpu_seconds(RUSAGE_CHILDREN), w0 = wall_seconds();
        FILE* p = popen(cmd.c_str(), "w");
        if (!p) return 1;
        for (int i = 0; i < kFrames; i++) {
            pixel_buffer* pb = pics[i % kDistinct].get();
            for (int plane = 0; plane < 3; plane++) {
                uint8_t* base = pixel_buffer_get_base_address_of_plane(pb, plane);
                size_t stride = pixel_buffer_get_bytes_per_row_of_plane(pb, plane);
                int pw = pixel_buffer_get_width_of_plane(pb, plane);
                int ph = pixel_buffer_get_height_of_plane(pb, plane);
                for (int y = 0; y < ph; y++)
                    fwrite(base + y * stride, 1, (size_t)pw, p);
            }
        }
        if (pclose(p) != 0) return 1;
        print("ffmpeg -c:v libx264 (same settings)", cpu_seconds(RUSAGE_CHILDREN) - c0, wall_seconds() - w0,
              path);
    }
    return 0;
}
