// The RTMP connection's sending side: SECONDS (default 60) of 2.5 Mbit/s
// video, 30 messages a second paced in real time, chunked at 128 bytes into
// a socket that a thread drains. Prints the CPU time of the connection's
// queue per second of media, the whole process's, and chunks per second.
// bench/rtmp_tx_vs_ffmpeg.sh runs it next to ffmpeg publishing a movie of
// the same rate to nginx, both pinned to one core.
//   bench_rtmp_tx [SECONDS]
#include "bench_util.hpp"
#include "broadcast/esocket.hpp"
#include "broadcast/rtmp.hpp"
#include "broadcast/rtmp_handshake.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* USAGE =
    "usage: bench_rtmp_tx [SECONDS]   (default 60)\n"
    "The RTMP connection's sending side: SECONDS of 2.5 Mbit/s video, 30 messages a second paced in real\n"
    "time, chunked at 128 bytes into a socket that a thread drains. Prints the CPU milliseconds of the\n"
    "connection's queue and of the whole process per second of media, and the chunks per second.\n";

double _cpu_s(int who) {
    rusage u = {};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds <= 0) {
        fputs(USAGE, stderr);
        return 2;
    }
    constexpr int fps = 30;
    constexpr int bitrate = 2500000;
    constexpr int frame_bytes = bitrate / 8 / fps;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    // The server: a handshake, then everything read and dropped.
    std::atomic<uint64_t> drained{0};
    std::thread server([&] {
        esocket_plain* io = esocket_plain_create();
        esocket_plain_accept_socket(io, sv[1]);
        rtmp_handshake* hs = rtmp_handshake_create(io, 1);
        int32_t r = rtmp_handshake_switch_state(hs); // blocking socket: runs to the end
        rtmp_handshake_destroy(hs);
        io->destroy(io);
        if (r != 1) return;
        static char scratch[65536];
        for (ssize_t n; (n = recv(sv[1], scratch, sizeof scratch, 0)) > 0;)
            drained += uint64_t(n);
    });
    esocket_plain* io = esocket_plain_create();
    esocket_plain_connect_socket(io, sv[0]);
    c3_ref<rtmp> conn = rtmp_create();
    if (!rtmp_open(conn.get(), io, 0)) {
        fprintf(stderr, "bench_rtmp_tx: handshake failed\n");
        return 1;
    }
    dispatch_queue* q = rtmp_queue(conn.get());
    double queue_cpu0 = 0;
    dispatch_sync(q, [&] { queue_cpu0 = _cpu_s(RUSAGE_THREAD); });
    double proc_cpu0 = _cpu_s(RUSAGE_SELF);

    int64_t start_us = tdu_mtime_us();
    int frames = seconds * fps;
    uint64_t chunks = 0;
    for (int i = 0; i < frames; i++) {
        int64_t due = start_us + int64_t(i) * 1000000 / fps;
        int64_t now = tdu_mtime_us();
        if (due > now) usleep(useconds_t(due - now));
        // Key frames every 2 s are four times larger, as an encoder makes them.
        int32_t len = i % (2 * fps) == 0 ? 4 * frame_bytes : frame_bytes * (2 * fps - 4) / (2 * fps - 1);
        chunks += uint64_t((len + RTMP_CHUNK_SIZE - 1) / RTMP_CHUNK_SIZE);
        uint32_t ts = uint32_t(i * 1000 / fps);
        dispatch_async(q, [c = conn.get(), len, ts] {
            rtmp_msg* m = rtmp_msg_create(len);
            m->msg_stream_id = 1;
            m->type = 9;
            m->timestamp = ts;
            rtmp_tx_post_msg(c, rtmp_tx_get_cs(c, 4), m);
            rtmp_tx_kick(c);
        });
    }
    std::atomic<bool> flushed{false};
    dispatch_async(q, [&] {
        rtmp_tx_flush(
            conn.get(), [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &flushed);
    });
    while (!flushed.load())
        usleep(1000);
    double wall = double(tdu_mtime_us() - start_us) / 1e6;
    double queue_cpu = 0;
    dispatch_sync(q, [&] { queue_cpu = _cpu_s(RUSAGE_THREAD) - queue_cpu0; });
    double proc_cpu = _cpu_s(RUSAGE_SELF) - proc_cpu0;

    std::atomic<bool> closed{false};
    dispatch_async(q, [&] {
        rtmp_close(
            conn.get(), [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &closed,
            dispatch_get_global_queue());
    });
    while (!closed.load())
        usleep(1000);
    shutdown(sv[0], SHUT_RDWR);
    server.join();
    io->destroy(io);
    close(sv[0]);
    close(sv[1]);

    printf("rtmp_tx: %d s of %d kbit/s video at %d fps, chunks of %d bytes, %.1f s wall\n", seconds,
           bitrate / 1000, fps, RTMP_CHUNK_SIZE, wall);
    printf("  connection queue CPU: %.2f ms per second of media\n", queue_cpu * 1000 / seconds);
    printf("  process CPU (with the pacing and draining threads): %.2f ms per second of media\n",
           proc_cpu * 1000 / seconds);
    printf("  chunks: %.0f per second (%llu in all), %.1f MB drained\n", double(chunks) / seconds,
           (unsigned long long)chunks, double(drained.load()) / 1e6);
    return 0;
}
