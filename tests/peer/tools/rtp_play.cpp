// rtp_play --codec h264|vp8 [--pt N] [--avcc BASE64] [--resync D,M] [--out DIR] CAPTURE
//
// Replays a capture of RTP datagrams through the receiving side of a
// controller: each datagram at its time (on a clock of the replay's own, so
// that frames are due as they arrived in the capture, however fast the
// replay runs) into a receive demultiplexer on
// "rx_queue" with a depacketiser on the payload type (96 unless --pt), a
// decode FIFO behind the pass-through throttle, and a sink that prints one
// line per picture:
//   frame n=<i> pts=<us or -> w=<W> h=<H> md5=<md5 of the Y, U and V planes>
// (VP8 pictures reach the sink without a time: "-"), then
//   end frames=<n> expected=<n> missing=<n>
// with the datagrams the closed frames spanned and those that never came.
// CAPTURE holds datagrams, each as a 4-byte big-endian arrival time in µs
// since the first, a 2-byte big-endian length and the bytes. --avcc gives
// the H.264 stream's decoder configuration record; --resync the
// depacketiser's resync delay and maximum (µs); --out writes each picture as
// DIR/frame-<i, 5 digits>.yuv. The presentation-time word of the header
// extension (profile 40000 to 40063, flag 0x20) reaches the depacketiser as
// a controller's receive path hands it on.
// Exit status: 0, 1 when the capture cannot be read, 2 for a usage error.
#include "foundation/dispatch.hpp"
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/depac/depac_h264.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "peer/depac/mflow_vdec_fifo_h264.hpp"
#include "peer/depac/mflow_vdec_fifo_vp8.hpp"
#include "peer/transport/rtph.hpp"
#include "peer/transport/udp_con.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"
#include "support/picture_out.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/tool_help.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    fprintf(stderr,
            "usage: rtp_play --codec h264|vp8 [--pt N] [--avcc BASE64] [--resync D,M] [--out DIR] CAPTURE\n");
    return 2;
}

struct datagram {
    uint32_t time_us;
    std::vector<uint8_t> bytes;
};

bool read_capture(const std::string& path, std::vector<datagram>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = true;
    for (;;) {
        uint8_t head[6];
        size_t n = fread(head, 1, sizeof head, f);
        if (n == 0) break;
        if (n != sizeof head) {
            ok = false;
            break;
        }
        datagram d;
        d.time_us = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        d.bytes.resize(size_t(head[4] << 8 | head[5]));
        if (fread(d.bytes.data(), 1, d.bytes.size(), f) != d.bytes.size()) {
            ok = false;
            break;
        }
        out->push_back(std::move(d));
    }
    fclose(f);
    return ok;
}

bool parse_int(const std::string& s, int64_t lo, int64_t hi, int32_t* out) {
    if (s.empty() || s.size() > 11) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return false;
    int64_t v = std::stoll(s);
    if (v < lo || v > hi) return false;
    *out = int32_t(v);
    return true;
}

// The sink: a mixer context whose pictures become lines.
struct sink_context : vcontext {
    picture_out* out = nullptr;
    vcontext_frame_info info{};
};

struct player {
    _rtph demux{};
    c3_ref<_depac> depac;
    uint32_t stamp_next = 1; // the connector stamps the first datagram after a marked one
};

// What a controller's receive path does with the header extension: the
// presentation-time word goes to the depacketiser.
void on_extension(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t) {
    auto* p = static_cast<player*>(ctx);
    if (profile < 40000 || profile > 40063) return;
    if ((profile & 0x20) && len >= 4) {
        p->depac->pts_word =
            uint32_t(ext[0]) | uint32_t(ext[1]) << 8 | uint32_t(ext[2]) << 16 | uint32_t(ext[3]) << 24;
        p->depac->pts_present = true;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::string codec, input, dir, avcc_text;
    int32_t pt = 96, resync_delay = 0, resync_max = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--codec" && i + 1 < argc) {
            codec = argv[++i];
        } else if (a == "--pt" && i + 1 < argc) {
            if (!parse_int(argv[++i], 0, 127, &pt)) return usage();
        } else if (a == "--avcc" && i + 1 < argc) {
            avcc_text = argv[++i];
        } else if (a == "--resync" && i + 1 < argc) {
            std::string v = argv[++i];
            size_t comma = v.find(',');
            if (comma == std::string::npos ||
                !parse_int(v.substr(0, comma), INT32_MIN, INT32_MAX, &resync_delay) ||
                !parse_int(v.substr(comma + 1), INT32_MIN, INT32_MAX, &resync_max))
                return usage();
        } else if (a == "--out" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else if (input.empty()) {
            input = a;
        } else {
            return usage();
        }
    }
    if (input.empty() || (codec != "h264" && codec != "vp8")) return usage();
    if (codec == "vp8" && !avcc_text.empty()) return usage();
    std::vector<uint8_t> avcC(avcc_text.size());
    if (!avcc_text.empty()) {
        const char* end = nullptr;
        int32_t n = tdu_base64_decode(avcc_text.c_str(), &end, avcC.data(), int32_t(avcC.size()));
        if (*end != '\0' || n <= 0) return usage();
        avcC.resize(size_t(n));
    } else {
        avcC.clear();
    }
    std::vector<datagram> capture;
    if (!read_capture(input, &capture)) {
        fprintf(stderr, "rtp_play: cannot read a capture from %s\n", input.c_str());
        return 1;
    }

    dispatch_main_init();
    picture_out out;
    out.dir = dir;
    out.program = "rtp_play";
    auto sink = c3_ref<sink_context>::adopt(new sink_context());
    sink->out = &out;
    sink->provide_frame_slot = [](vcontext* me, int32_t, const vcontext_frame_info* info, const uint8_t* y,
                                  const uint8_t* u, const uint8_t* v) {
        auto* c = static_cast<sink_context*>(me);
        if (info) c->info = *info;
        const uint8_t* planes[3] = {y, u, v};
        const size_t stride = size_t(c->info.buffer_width);
        const size_t strides[3] = {stride, stride / 2, stride / 2};
        c->out->put(false, 0, c->info.width, c->info.height, planes, strides);
    };
    sink->provide_cm_frame_slot = [](vcontext* me, int32_t, int32_t, sample_buffer* sbuf) {
        auto* c = static_cast<sink_context*>(me);
        pixel_buffer* img = sample_buffer_get_image_buffer(sbuf);
        if (!img) return;
        const uint8_t* planes[3];
        size_t strides[3];
        for (int p = 0; p < 3; p++) {
            planes[p] = pixel_buffer_get_base_address_of_plane(img, p);
            strides[p] = pixel_buffer_get_bytes_per_row_of_plane(img, p);
        }
        media_time t = sample_buffer_get_presentation_time_stamp(sbuf);
        c->out->put(true, t.value, img->width, img->height, planes, strides);
    };

    c3_ref<mflow_vdec_fifo> fifo;
    c3_ref<mflow_vdec_fifo_h264> fifo_h264;
    c3_ref<mflow_vdec_fifo_vp8> fifo_vp8;
    if (codec == "h264") {
        fifo_h264 = mflow_vdec_fifo_h264_create();
        fifo = fifo_h264;
    } else {
        fifo_vp8 = mflow_vdec_fifo_vp8_create();
        fifo = fifo_vp8;
    }
    c3_ref<mflow_throttle_fake> throttle = mflow_throttle_fake_create();
    mflow_vdec_fifo_set_output_to_vmixer(fifo.get(), sink.get(), 0, dispatch_get_main_queue(), throttle.get(),
                                         nullptr);
    if (fifo_h264) mflow_vdec_fifo_h264_set_avcC(fifo_h264.get(), avcC.data(), int32_t(avcC.size()));

    player p;
    tdu_manual_clock clock(tdu_clock_now(nullptr));
    dispatch_queue* rx = udp_con_rx_queue();
    const int32_t expected0 = depac_expected_count.load(), missing0 = depac_missing_count.load();
    dispatch_sync(rx, [&] {
        rtph_init(&p.demux);
        rtph_set_ext_handler(&p.demux, on_extension, &p);
        if (fifo_h264)
            p.depac = depac_h264_create(fifo.get());
        else
            p.depac = depac_vp8_create(fifo.get());
        p.depac->clock = &clock;
        p.depac->start();
        p.depac->resync_delay = resync_delay;
        p.depac->resync_max = resync_max;
        rtph_set_handler(&p.demux, pt, p.depac.get());
    });

    // The datagrams at their times, from a thread of their own, while the
    // main queue takes the pictures.
    // The capture's times are the depacketiser's clock: frames are due
    // when they arrived in the capture, however fast the replay runs.
    std::atomic<bool> sent{false};
    std::thread feeder([&] {
        const int64_t start_ns = clock.now.load();
        for (const datagram& d : capture) {
            dispatch_async(rx, [&p, &d, &clock, start_ns] {
                clock.now.store(start_ns + int64_t(d.time_us) * 1000);
                com_pkt* pkt = _com_pkt_take();
                if (!pkt) return; // the pool is empty: the datagram is lost, as on a socket
                pkt->length = int32_t(std::min<size_t>(d.bytes.size(), COM_PKT_DATA_SIZE));
                memcpy(pkt->data, d.bytes.data(), size_t(pkt->length));
                pkt->receive_time = p.stamp_next ? _depac_receive_time(clock.now.load() / 1000) : 0;
                p.stamp_next = rtph_receive(&p.demux, pkt) ? 1 : 0;
            });
        }
        dispatch_sync(rx, [] {});
        sent = true;
    });
    dispatch_main_run_until([&] { return sent.load(); }, INT64_MAX);
    feeder.join();

    // Every frame handed over is decoded and shown before the stream ends.
    auto idle = [&] {
        bool r = false;
        dispatch_sync(fifo->throttle_queue.get(), [&] {
            if (fifo_h264)
                r = !fifo_h264->decoding_frame && !fifo_h264->frame_ll_first_undecoded;
            else
                r = fifo_vp8->dec_state == 0 && !fifo_vp8->pending_first;
        });
        return r;
    };
    std::atomic<bool> settled{false};
    for (;;) {
        dispatch_main_run_until([&] { return idle(); }, INT64_MAX);
        settled = false;
        fifo->run_after([](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &settled);
        dispatch_main_run_until([&] { return settled.load(); }, INT64_MAX);
        if (idle()) break;
    }

    std::atomic<bool> done{false};
    dispatch_sync(rx, [&] {
        rtph_remove_handler(&p.demux, pt);
        depac_flush(p.depac.get());
        p.depac->finish(&done, [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); });
        p.depac.reset();
        rtph_deinit(&p.demux);
    });
    dispatch_main_run_until([&] { return done.load(); }, INT64_MAX);
    printf("end frames=%d expected=%d missing=%d\n", out.count, depac_expected_count.load() - expected0,
           depac_missing_count.load() - missing0);
    fflush(stdout);
    fifo_h264.reset();
    fifo_vp8.reset();
    fifo.reset();
    return 0;
}
