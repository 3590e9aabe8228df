// The receiving path of a controller next to its decoder alone: a 720p30
// capture of each codec (H.264 from libx264 without B-frames, cut into
// single NAL unit and FU-A packets as our packetiser cuts it; VP8 from vpxenc
// with two token partitions, one partition after the other with RFC 7741
// descriptors), replayed at full speed through the receive demultiplexer on
// "rx_queue", the depacketiser, the decode FIFO (pass-through throttle) and
// the decoder into a mixer context that only looks at each picture; then the
// same frames pushed straight into the decoder. Prints CPU (all threads of
// the process) and wall time per picture each delivered, how many of the
// frames sent the path delivered, and why the others were dropped (the
// decode FIFO's and the receive path's own log lines, tallied by reason).
//   bench_depac [frames]     (default 150)
#include "bench_util.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_log.hpp"
#include "media/mflow/mflow_vdec_h264.hpp"
#include "media/mflow/mflow_vdec_vp8.hpp"
#include "media/vp8/vp8_frame_header.hpp"
#include "peer/depac/depac_h264.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "peer/depac/mflow_vdec_fifo_h264.hpp"
#include "peer/depac/mflow_vdec_fifo_vp8.hpp"
#include "peer/h264/pac_h264.hpp"
#include "peer/transport/rtph.hpp"
#include "peer/transport/udp_con.hpp"
#include "platform/sample_buffer.hpp"
#include "support/shell_quote.hpp"
#include "support/vdec_input.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

using bench_util::now_s;

constexpr const char* USAGE =
    "usage: bench_depac [FRAMES (10 or more)]   (default 150)\n"
    "The receiving path of a controller next to its decoder alone: FRAMES of a 720p30 capture of each codec\n"
    "(H.264 from libx264 and VP8 from vpxenc, made in a folder of its own in TMPDIR, removed once read),\n"
    "packetised and replayed at full speed through the receive demultiplexer, the depacketiser, the decode\n"
    "FIFO and the decoder; then the same frames pushed straight into the decoder. Prints CPU and wall\n"
    "milliseconds per picture of each, how many of the frames sent the path delivered, and why the others\n"
    "were dropped.\n";

int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

void print(const char* what, int pictures, double wall, double cpu) {
    if (pictures <= 0) {
        printf("%-52s no picture delivered\n", what);
        return;
    }
    printf("%-52s %7.2f ms/picture cpu, %7.2f ms/picture wall\n", what, cpu * 1000 / pictures,
           wall * 1000 / pictures);
}

// Why pictures went missing: the decode FIFO logs each picture it drops
// with its reason (at debug level), the rest of the receive path warns of
// what it throws away. Lines are tallied with their numbers blanked out.
struct drop_tally {
    std::mutex m;
    std::map<std::string, int> lines;
    std::atomic<int> no_packet{0}; // datagrams the packet pool had no room for
};

drop_tally tally;

void on_log(const char* module, int, const char* line, void*) {
    std::string key = line;
    const size_t why = key.find(" discarded: ");
    if (why != std::string::npos) {
        key = "decode FIFO dropped: " + key.substr(why + 12);
    } else {
        key = std::string(module) + ": " + key;
        for (char& c : key)
            if (isdigit(static_cast<unsigned char>(c))) c = 'N';
    }
    std::lock_guard<std::mutex> l(tally.m);
    tally.lines[key]++;
}

// Prints what the path delivered of what was sent and why the rest is gone;
// empties the tally.
void report_drops(const char* codec, size_t datagrams, int sent, int shown) {
    printf("%s: %zu datagrams, %d frames sent, %d pictures delivered, %d dropped\n", codec, datagrams, sent,
           shown, sent - shown);
    if (tally.no_packet.load())
        printf("  %d datagrams lost: the packet pool was empty\n", tally.no_packet.load());
    std::lock_guard<std::mutex> l(tally.m);
    for (const auto& [why, n] : tally.lines)
        printf("  %dx %s\n", n, why.c_str());
    if (sent != shown && tally.lines.empty() && !tally.no_packet.load()) printf("  (no reason was logged)\n");
    tally.lines.clear();
    tally.no_packet = 0;
}

struct looking_context : vcontext {
    std::atomic<uint64_t> sum{0};
    std::atomic<int> pictures{0};
    looking_context() {
        provide_frame_slot = [](vcontext* me, int32_t, const vcontext_frame_info*, const uint8_t* y,
                                const uint8_t*, const uint8_t*) {
            auto* c = static_cast<looking_context*>(me);
            c->sum += y[0];
            c->pictures++;
        };
        provide_cm_frame_slot = [](vcontext* me, int32_t, int32_t, sample_buffer*) {
            static_cast<looking_context*>(me)->pictures++;
        };
    }
};

bytes rtp_header(bool marker, uint16_t seq, uint32_t ts, const uint32_t* pts_word) {
    bytes d = {0x80,
               uint8_t((marker ? 0x80 : 0) | 96),
               uint8_t(seq >> 8),
               uint8_t(seq),
               uint8_t(ts >> 24),
               uint8_t(ts >> 16),
               uint8_t(ts >> 8),
               uint8_t(ts),
               0x11,
               0x22,
               0x33,
               0x44};
    if (pts_word) {
        d[0] |= 0x10;
        const uint8_t ext[8] = {0x9C,
                                0x60,
                                0,
                                1,
                                uint8_t(*pts_word),
                                uint8_t(*pts_word >> 8),
                                uint8_t(*pts_word >> 16),
                                uint8_t(*pts_word >> 24)};
        for (uint8_t b : ext)
            d.push_back(b);
    }
    return d;
}

// Datagrams per frame.
using capture = std::vector<std::vector<bytes>>;

// Each capture starts with a marked datagram of a frame before the stream,
// so that the ordering is in step when the first key frame comes.
capture packetise_h264(const vdec_input::h264_file& f) {
    capture c = {{rtp_header(true, 0, 0xFFFFFFF0u, nullptr)}};
    c[0][0].push_back(0x09);
    uint16_t seq = 1;
    for (size_t i = 0; i < f.frames.size(); i++) {
        const int64_t pts = int64_t(i) * 33333;
        const uint32_t word = uint32_t(pts);
        std::vector<bytes> frame;
        for (size_t u = 0; u < f.frames[i].size(); u++) {
            const bytes& nal = f.frames[i][u];
            const bool last = u + 1 == f.frames[i].size();
            const int32_t first_header = u == 0 ? 20 : 12;
            const int32_t n = pac_h264_packet_count(int32_t(nal.size()), first_header);
            for (int32_t k = 0; k < n; k++) {
                pac_h264_packet p;
                pac_h264_packet_at(nal.data(), int32_t(nal.size()), first_header, last, k, &p);
                bytes d = rtp_header(p.marker, seq++, pac_h264_rtp_timestamp(pts),
                                     u == 0 && k == 0 ? &word : nullptr);
                for (int32_t b = 0; b < p.fu_length; b++)
                    d.push_back(p.fu[b]);
                d.insert(d.end(), nal.begin() + p.offset, nal.begin() + p.offset + p.length);
                frame.push_back(std::move(d));
            }
        }
        c.push_back(std::move(frame));
    }
    return c;
}

capture packetise_vp8(const std::vector<vdec_input::ivf_frame>& frames) {
    capture c = {{rtp_header(true, 0, 0xFFFFFFF0u, nullptr)}};
    c[0][0].push_back(0x10);
    uint16_t seq = 1;
    for (const auto& f : frames) {
        int32_t offsets[9], sizes[9];
        int32_t parts = vp8_frame_partitions(f.data.data(), int32_t(f.data.size()), offsets, sizes);
        std::vector<bytes> frame;
        for (int32_t k = 0; k < parts; k++) {
            for (int32_t at = 0; at < sizes[k]; at += 1400) {
                const int32_t n = std::min<int32_t>(1400, sizes[k] - at);
                const bool marker = k + 1 == parts && at + n == sizes[k];
                bytes d = rtp_header(marker, seq++, uint32_t(f.pts_us), nullptr);
                d.push_back(uint8_t((at == 0 ? 0x10 : 0) | k));
                d.insert(d.end(), f.data.begin() + offsets[k] + at, f.data.begin() + offsets[k] + at + n);
                frame.push_back(std::move(d));
            }
        }
        c.push_back(std::move(frame));
    }
    return c;
}

struct rx_path {
    _rtph demux{};
    c3_ref<_depac> depac;
    bool stamp = true;
};

void on_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t) {
    auto* p = static_cast<rx_path*>(ctx);
    if ((profile & 0x20) && len >= 4) {
        p->depac->pts_word =
            uint32_t(ext[0]) | uint32_t(ext[1]) << 8 | uint32_t(ext[2]) << 16 | uint32_t(ext[3]) << 24;
        p->depac->pts_present = true;
    }
}

// Replays the capture; returns the pictures shown.
int replay(const capture& c, mflow_vdec_fifo* fifo, bool h264, looking_context* ctx, double* wall,
           double* cpu) {
    rx_path p;
    dispatch_queue* rx = udp_con_rx_queue();
    dispatch_sync(rx, [&] {
        rtph_init(&p.demux);
        rtph_set_ext_handler(&p.demux, on_ext, &p);
        if (h264)
            p.depac = depac_h264_create(fifo);
        else
            p.depac = depac_vp8_create(fifo);
        p.depac->start();
        rtph_set_handler(&p.demux, 96, p.depac.get());
    });
    const int before = ctx->pictures.load();
    const double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
    // Frames handed to the receive queue and not yet read into packets.
    std::atomic<int> queued{0};
    for (const auto& frame : c) {
        // The pool holds COM_PKT_POOL_SIZE datagrams, shared with the FIFO
        // that holds a frame's until it is decoded: the replay waits until
        // the frames before are read into packets and the pool has room for
        // this one, as a socket would wait in the kernel's buffer; otherwise
        // the replay itself loses datagrams (and their frames).
        const int need = int(frame.size());
        dispatch_main_run_until(
            [&] { return queued.load() == 0 && com_pkt_in_use_count() + need <= COM_PKT_POOL_SIZE / 2; },
            10 * NSEC_PER_SEC);
        queued++;
        dispatch_async(rx, [&p, &frame, &queued] {
            for (const bytes& d : frame) {
                com_pkt* pkt = _com_pkt_take();
                if (!pkt) {
                    tally.no_packet++;
                    continue;
                }
                memcpy(pkt->data, d.data(), d.size());
                pkt->length = int32_t(d.size());
                pkt->receive_time = p.stamp ? uint32_t(tdu_mtime_us()) : 0;
                p.stamp = rtph_receive(&p.demux, pkt);
            }
            queued--;
        });
    }
    // Everything handed to the FIFO is decoded and shown before the end.
    dispatch_sync(rx, [] {});
    for (;;) {
        std::atomic<bool> hop{false};
        fifo->run_after([](void* h) { static_cast<std::atomic<bool>*>(h)->store(true); }, &hop);
        dispatch_main_run_until([&] { return hop.load(); }, 60 * NSEC_PER_SEC);
        bool idle = false;
        dispatch_sync(fifo->throttle_queue.get(), [&] {
            if (h264) {
                auto* f = static_cast<mflow_vdec_fifo_h264*>(fifo);
                idle = !f->decoding_frame && !f->frame_ll_first_undecoded;
            } else {
                auto* f = static_cast<mflow_vdec_fifo_vp8*>(fifo);
                idle = f->dec_state == 0 && !f->pending_first;
            }
        });
        if (idle) break;
    }
    std::atomic<bool> done{false};
    dispatch_sync(rx, [&] {
        depac_flush(p.depac.get());
        p.depac->finish(&done, [](void* d) { static_cast<std::atomic<bool>*>(d)->store(true); });
        rtph_deinit(&p.demux);
        p.depac.reset();
    });
    dispatch_main_run_until([&] { return done.load(); }, 60 * NSEC_PER_SEC);
    *wall = now_s(CLOCK_MONOTONIC) - w0;
    *cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
    return ctx->pictures.load() - before;
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    const int frames = argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9' ? atoi(argv[1]) : 150;
    if (frames < 10) {
        fputs(USAGE, stderr);
        return 2;
    }
    dispatch_main_init();
    tdu_log_set_filter("warning,mflow_vdec_fifo_h264=debug,mflow_vdec_fifo_vp8=debug");
    tdu_log_set_hook(on_log, nullptr);
    const std::string dir = bench_util::work_folder("bench_depac.");
    if (dir.empty()) return 1;
    const std::string h264 = dir + "/720p.264", ivf = dir + "/720p.ivf", y4m = dir + "/720p.y4m";
    const std::string n = std::to_string(frames);
    if (run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " + n +
            " -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v main -x264-params "
            "bframes=0:keyint=60 -b:v 4M " +
            shell_quote(h264)) != 0 ||
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " + n +
            " -pix_fmt yuv420p " + shell_quote(y4m)) != 0 ||
        run("vpxenc --quiet --codec=vp8 --ivf --rt --cpu-used=6 --token-parts=1 --kf-max-dist=60 "
            "--target-bitrate=2500 -o " +
            shell_quote(ivf) + " " + shell_quote(y4m)) != 0) {
        fprintf(stderr, "bench_depac: ffmpeg with libx264, or vpxenc, cannot make the streams\n");
        return 1;
    }
    vdec_input::h264_file hf;
    std::vector<vdec_input::ivf_frame> vf;
    if (!vdec_input::read_h264(h264, &hf) || !vdec_input::read_ivf(ivf, &vf)) return 1;
    remove_tree(dir);
    printf("bench_depac: %d frames of 1280x720\n", frames);
    auto ctx = c3_ref<looking_context>::adopt(new looking_context());
    auto throttle = mflow_throttle_fake_create();
    double wall, cpu;

    // ---- H.264 -------------------------------------------------------------
    {
        const capture c = packetise_h264(hf);
        size_t datagrams = 0;
        for (const auto& f : c)
            datagrams += f.size();
        auto fifo = mflow_vdec_fifo_h264_create();
        mflow_vdec_fifo_set_output_to_vmixer(fifo.get(), ctx.get(), 0, dispatch_get_main_queue(),
                                             throttle.get(), nullptr);
        mflow_vdec_fifo_h264_set_avcC(fifo.get(), hf.avcC.data(), int32_t(hf.avcC.size()));
        const int shown = replay(c, fifo.get(), true, ctx.get(), &wall, &cpu);
        report_drops("H.264", datagrams, int(hf.frames.size()), shown);
        print("H.264 720p30, depacketiser + FIFO + decoder", shown, wall, cpu);

        auto d = mflow_vdec_h264_create();
        mflow_vdec_h264_set_avcC(d.get(), hf.avcC.data(), int32_t(hf.avcC.size()));
        mflow_vdec_h264_reset(d.get());
        double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        for (size_t i = 0; i < hf.frames.size(); i++) {
            for (const auto& u : hf.frames[i])
                mflow_vdec_h264_push_nalu(d.get(), u.data(), int32_t(u.size()));
            mflow_vdec_h264_decode(d.get(), int64_t(i) * 33333);
            mflow_vdec_h264_take(d.get(), int64_t(i) * 33333, true);
        }
        print("H.264 720p30, decoder alone", int(hf.frames.size()), now_s(CLOCK_MONOTONIC) - w0,
              now_s(CLOCK_PROCESS_CPUTIME_ID) - c0);
    }

    // ---- VP8 ---------------------------------------------------------------
    {
        const capture c = packetise_vp8(vf);
        size_t datagrams = 0;
        for (const auto& f : c)
            datagrams += f.size();
        auto fifo = mflow_vdec_fifo_vp8_create();
        mflow_vdec_fifo_set_output_to_vmixer(fifo.get(), ctx.get(), 0, dispatch_get_main_queue(),
                                             throttle.get(), nullptr);
        const int shown = replay(c, fifo.get(), false, ctx.get(), &wall, &cpu);
        report_drops("VP8", datagrams, int(vf.size()), shown);
        print("VP8 720p30, depacketiser + FIFO + decoder", shown, wall, cpu);

        auto v = mflow_vdec_vp8_create();
        mflow_vdec_vp8_set_output(v.get(), ctx.get(), 0);
        mflow_vdec_vp8_clear(v.get());
        double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        for (const auto& f : vf) {
            int32_t offsets[9], sizes[9];
            int32_t parts = vp8_frame_partitions(f.data.data(), int32_t(f.data.size()), offsets, sizes);
            for (int32_t k = 0; k < parts; k++)
                mflow_vdec_vp8_add_partition(v.get(), k, f.data.data() + offsets[k], sizes[k], true);
            mflow_vdec_vp8_frame_decode(v.get());
            mflow_vdec_vp8_deliver(v.get());
        }
        print("VP8 720p30, decoder alone", int(vf.size()), now_s(CLOCK_MONOTONIC) - w0,
              now_s(CLOCK_PROCESS_CPUTIME_ID) - c0);
    }
    return 0;
}
