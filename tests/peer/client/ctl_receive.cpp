// ctl_receive: a controller for whole-protocol checks from outside the
// process.
//
//   ctl_receive --host ADDR --port N --frames 0 [--timeout S]
//   ctl_receive --host ADDR --port N --codec h264|vp8 [--size WxH] [--hq] [--frames K]
//               [--out DIR] [--clock HZ] [--resync D,M] [--timeout S]
//
// Connects to the source at ADDR:N through ComClient. After WELCOME it asks
// a server that switches configurations for "v=1" and waits for SWITCH_ACK
// (an older server: for its CAP). With --codec it then binds the stream's
// pictures to a sink of its own (with --clock, through a frame clock of HZ
// on the main queue and a resync delay and maximum of D,M ms, 100,250 by
// default), asks for the stream (STREAM_REQ with maxsize=WxH, qmode=hq and
// enc=avc|vp8) and, after K pictures (60 by default), sends STREAM_STOP and
// waits for STREAM_END (2 s at the most). Then it says BYE with reason 1
// (and waits for its acknowledgement, 2 s at the most), disconnects and
// exits with status 0. Status 1: the source said BYE or refused the stream,
// the source was taken as gone (nothing came from it while the client
// waited for it: 20 to 22 s after its last datagram), a picture could not be
// written to DIR (which is created when missing), or nothing came to an end
// within S seconds (60 by default); status 2: a bad command line.
//
// Standard output holds the events, one line each:
//   event welcome maj=<n> min=<n>
//   event name hname=<t> sname=<t>
//   event cap video=<0|1> audio=<0|1> stereo=<0|1> w=<n> h=<n> far=<g> par=<g> pos=<n> fov=<g> srot=<n>
//   event switch_ack
//   event bye res=<n>
//   event gone silent_ms=<how long nothing came from the source>
//   event stream_refused
// and the others as "event <name> [key=value ...]". Texts write bytes
// outside 0x21-0x7E and '%' as %XX. With --codec, beside the events:
//   stream codec=<h264|vp8> w=<W> h=<H> pt=<PT>
// at the first picture, then per picture
//   frame n=<i> pts=<us or -> t=<us since the first picture> w=<W> h=<H> md5=<32 hex of Y, U, V> file=<name
//   or ->
// (the md5 of the planes' rows without padding; H.264 pictures carry the
// sample buffer's presentation time, VP8 pictures none; with --out each
// picture is written as DIR/frame-<i, 5 digits>.yuv), and last
//   end frames=<K> lost=<missing> expected=<expected> discarded=<pictures>
// with the datagrams the depacketisers found missing and expected, and the
// decoded pictures the decode FIFO dropped unshown (the H.264 FIFO drops a
// picture whose due time is not later than the last one's: pacing, not
// loss; each is logged at debug level, MIREVO_LOG_LEVEL=debug). Log lines
// go to standard error.
#include "foundation/dispatch.hpp"
#include "foundation/tdu_saddr.hpp"
#include "foundation/tdu_thread.hpp"
#include "media/mflow/vclock_timer.hpp"
#include "peer/client/com_client.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"
#include "support/picture_out.hpp"

#include "ctl_escape.hpp"
#include "support/tool_help.hpp"

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

FILE* out = nullptr;

void line(const std::string& text) {
    fprintf(out, "event %s\n", text.c_str());
    fflush(out);
}

std::string g(double v) {
    char buf[48];
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string d(int64_t v) {
    return std::to_string(v);
}

struct state {
    bool welcome = false;
    bool switch_ack = false;
    bool bye = false;  // the session is over: BYE, or the source is gone
    bool gone = false; // the source was taken as gone
    std::atomic<bool> refused{false};
};

// The stream's pictures as lines (main queue).
struct receiver {
    std::string codec; // "h264" or "vp8"
    int32_t frames = 60;
    picture_out pictures;
    _client* cli = nullptr;
    int64_t first_us = -1;

    void picture(bool has_pts, int64_t pts_us, int32_t w, int32_t h, const uint8_t* const planes[3],
                 const size_t strides[3]) {
        if (pictures.count >= frames || pictures.failed) return;
        const int64_t now = tdu_mtime_us();
        if (first_us < 0) {
            first_us = now;
            fprintf(out, "stream codec=%s w=%d h=%d pt=%d\n", codec.c_str(), w, h, cli->payload_type.load());
        }
        std::string file;
        const std::string md5 = pictures.digest(w, h, planes, strides, &file);
        const std::string pts = has_pts ? d(pts_us) : "-";
        fprintf(out, "frame n=%d pts=%s t=%lld w=%d h=%d md5=%s file=%s\n", pictures.count, pts.c_str(),
                static_cast<long long>(now - first_us), w, h, md5.c_str(), file.empty() ? "-" : file.c_str());
        fflush(out);
        pictures.count++;
    }
};

struct sink_context : vcontext {
    receiver* r = nullptr;
    vcontext_frame_info info{};
};

c3_ref<sink_context> make_sink(receiver* r) {
    auto sink = c3_ref<sink_context>::adopt(new sink_context());
    sink->r = r;
    sink->provide_frame_slot = [](vcontext* me, int32_t, const vcontext_frame_info* info, const uint8_t* y,
                                  const uint8_t* u, const uint8_t* v) {
        auto* c = static_cast<sink_context*>(me);
        if (info) c->info = *info;
        const uint8_t* planes[3] = {y, u, v};
        const size_t stride = size_t(c->info.buffer_width);
        const size_t strides[3] = {stride, stride / 2, stride / 2};
        c->r->picture(false, 0, c->info.width, c->info.height, planes, strides);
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
        const bool has_pts = (t.flags & MEDIA_TIME_FLAG_VALID) && t.timescale > 0;
        const int64_t us = has_pts ? t.value * 1000000 / t.timescale : 0;
        c->r->picture(has_pts, us, img->width, img->height, planes, strides);
    };
    return sink;
}

struct printing_delegate : ComClientDelegate {
    state* st;
    std::weak_ptr<ComClient> client;
    explicit printing_delegate(state* s) : st(s) {}

    void clientDidReceiveWelcome() override {
        auto cc = client.lock();
        line("welcome maj=" + d(cc ? cc->client()->peer_major.load() : 0) +
             " min=" + d(cc ? cc->client()->peer_minor.load() : 0));
        st->welcome = true;
    }
    void clientDidReceiveBye(int32_t reason) override {
        line("bye res=" + d(reason));
        st->bye = true;
    }
    void clientDidLoseSource(int64_t silent_ms) override {
        line("gone silent_ms=" + d(silent_ms));
        st->gone = true;
        st->bye = true;
    }
    void clientDidReceiveRecStartTime(int64_t time, const std::string& mid) override {
        line("rec_start_time time=" + d(time) + " mid=" + ctl_escape(mid));
    }
    void clientDidReceiveCCCap(const cc_cap* c) override {
        line("cc_cap general=" + d(c->general) + " focus=" + d(c->focus) + " expo=" + d(c->expo) +
             " wbal=" + d(c->wbal) + " torch=" + d(c->torch));
    }
    void clientDidReceiveCCState(const cc_cmd* c) override {
        char text[512];
        cc_n2_cmd_encode(c, text, sizeof text);
        line("cc_state seq=" + d(c->seq) + " text=" + ctl_escape(text));
    }
    void clientDidReceiveACCap(const ac_cap* c) override { line("ac_cap channels=" + d(c->channel_count)); }
    void clientDidReceiveACState(const ac_cmd* c) override {
        line("ac_state igain=" + g(c->igain) + " seq=" + d(c->seq));
    }
    void clientDidReceivePTZCap(const ptz_cap* c) override {
        line("ptz_cap flags=" + d(c->flags) + " real_zoom_max=" + g(c->real_zoom_max) +
             " fake_zoom_max=" + g(c->fake_zoom_max));
    }
    void clientDidReceivePTZState(const ptz_state* s) override {
        line("ptz_state z=" + g(s->z) + " z_rate=" + g(s->z_rate));
    }
    void clientDidReceiveStorageState(const rmon_storage_state* s) override {
        line("storage_state free=" + d(s->free_size) + " used=" + d(s->used_size));
    }
    void clientDidReceiveBatteryState(const rmon_battery_state* s) override {
        line("battery_state state=" + d(s->state) + " level=" + g(s->level));
    }
    void clientDidReceiveSystemRotationState(const int32_t* r) override { line("srot_state ang=" + d(*r)); }
    void clientDidReceiveConfSwitchAck() override {
        line("switch_ack");
        st->switch_ack = true;
    }
    void clientDidReceiveRemoveMedia(const std::string& mid, int32_t result, float progress) override {
        line("remove_media mid=" + ctl_escape(mid) + " res=" + d(result) + " p=" + g(progress));
    }
    void clientDidRefreshMediaPulishing(const std::string& pub, int32_t st_value, float progress,
                                        const std::string*) override {
        line("media_publishing pub=" + ctl_escape(pub) + " state=" + d(st_value) + " p=" + g(progress));
    }
};

// What the client stores without an event of its own: the names and the
// capability, written out when they change after the welcome.
struct watcher {
    const state* st;
    std::string host, source;
    bool names = false;
    bool cap = false;

    void check(ComClient* cc) {
        if (!st->welcome) return;
        std::string h = cc->peerHostName(), s = cc->peerSrcName();
        if (!names || h != host || s != source) {
            if (!h.empty() || !s.empty()) {
                line("name hname=" + ctl_escape(h) + " sname=" + ctl_escape(s));
                names = true;
            }
            host = h;
            source = s;
        }
        bool now = cc->isPostSwitchInfoAvailable();
        if (now && !cap)
            line("cap video=" + d(cc->providesVideo()) + " audio=" + d(cc->providesAudio()) +
                 " stereo=" + d(cc->stereo()) + " w=" + d(cc->frameWidth()) + " h=" + d(cc->frameHeight()) +
                 " far=" + g(cc->frameAspectRatio()) + " par=" + g(cc->pixelAspectRatio()) +
                 " pos=" + d(cc->cameraPosition()) + " fov=" + g(cc->fieldOfView()) +
                 " srot=" + d(cc->systemRotation()));
        cap = now;
    }
};

int usage() {
    fprintf(stderr,
            "usage: ctl_receive --host ADDR --port N --frames 0 [--timeout S]\n"
            "       ctl_receive --host ADDR --port N --codec h264|vp8 [--size WxH] [--hq] [--frames K]\n"
            "                   [--out DIR] [--clock HZ] [--resync D,M] [--timeout S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::string host, codec, dir;
    long port = -1, frames = -1;
    double timeout_s = 60, clock_hz = 0;
    int width = 0, height = 0, resync_d = -1, resync_m = -1;
    bool hq = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--hq") {
            hq = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        char* end = nullptr;
        const char* v = argv[++i];
        if (a == "--host") {
            host = v;
        } else if (a == "--port") {
            port = strtol(v, &end, 10);
            if (!*v || *end || port < 1 || port > 65535) return usage();
        } else if (a == "--frames") {
            frames = strtol(v, &end, 10);
            if (!*v || *end || frames < 0 || frames > 1000000) return usage();
        } else if (a == "--timeout") {
            timeout_s = strtod(v, &end);
            if (!*v || *end || !(timeout_s > 0) || timeout_s > 86400) return usage();
        } else if (a == "--codec") {
            codec = v;
            if (codec != "h264" && codec != "vp8") return usage();
        } else if (a == "--size") {
            char tail = 0;
            if (sscanf(v, "%dx%d%c", &width, &height, &tail) != 2 || width < 16 || height < 16 ||
                width > 7680 || height > 4320)
                return usage();
        } else if (a == "--out") {
            dir = v;
        } else if (a == "--clock") {
            clock_hz = strtod(v, &end);
            if (!*v || *end || !(clock_hz >= 0.5) || clock_hz > 1000) return usage();
        } else if (a == "--resync") {
            char tail = 0;
            if (sscanf(v, "%d,%d%c", &resync_d, &resync_m, &tail) != 2 || resync_d < 0 || resync_m < 0 ||
                resync_d > 10000 || resync_m > 10000)
                return usage();
        } else {
            return usage();
        }
    }
    // Without a codec only the control session: --frames 0.
    if (codec.empty() && frames != 0) return usage();
    if (!codec.empty() && frames < 0) frames = 60;
    if (host.empty() || port < 0) return usage();
    if (!codec.empty() && clock_hz > 0 && resync_d < 0) {
        resync_d = 100;
        resync_m = 250;
    }

    // A folder for the pictures that is not there yet is made; one that
    // cannot be made ends the run before it begins.
    if (!dir.empty()) {
        std::error_code ec, is_ec;
        std::filesystem::create_directories(dir, ec);
        if (!std::filesystem::is_directory(dir, is_ec)) {
            fprintf(stderr, "ctl_receive: cannot create %s: %s\n", dir.c_str(),
                    ec ? ec.message().c_str() : "not a folder");
            return 1;
        }
    }

    // Our lines alone on standard output; the library's log to standard error.
    out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setlocale(LC_NUMERIC, "C");
    dispatch_main_init();

    tdu_saddr address;
    if (tdu_saddr_init_by_name(&address, host.c_str(), static_cast<uint16_t>(port), 0) != 0) {
        fprintf(stderr, "ctl_receive: cannot resolve %s\n", host.c_str());
        return 1;
    }
    state st;
    auto delegate = std::make_shared<printing_delegate>(&st);
    std::shared_ptr<ComClient> cc = ComClient::init();
    delegate->client = cc;
    cc->setDelegate(delegate);
    if (cc->connectTo(&address) != 0) {
        fprintf(stderr, "ctl_receive: cannot connect\n");
        return 1;
    }
    const int64_t limit_ns = static_cast<int64_t>(timeout_s * 1e9);
    const int64_t start = tdu_mtime_us();
    auto left = [&] {
        int64_t spent = (tdu_mtime_us() - start) * 1000;
        return spent < limit_ns ? limit_ns - spent : 0;
    };
    watcher w{&st};
    auto run_until = [&](const std::function<bool()>& done) {
        return dispatch_main_run_until(
            [&] {
                w.check(cc.get());
                return st.bye || done();
            },
            left());
    };

    // The stream: pictures to the sink, the request, K pictures, the stop.
    receiver rx;
    rx.codec = codec;
    rx.frames = static_cast<int32_t>(frames);
    rx.pictures.dir = dir;
    rx.pictures.program = "ctl_receive";
    rx.cli = cc->client();
    c3_ref<sink_context> sink = make_sink(&rx);
    c3_ref<vclock_timer> clock;
    // The client leaves this slot to its owner.
    ppcp_set_handler(
        cc->client()->ppcp.get(), PPCP_CMD_STREAM_REFUSED,
        [](void* ctx, int32_t, const uint8_t*, int32_t) { static_cast<state*>(ctx)->refused.store(true); },
        &st);
    auto stream = [&](ComClient* c, state* s, receiver* r, const auto& run) {
        if (clock_hz > 0) {
            clock = vclock_main_create(clock_hz);
            vclock_timer_start(clock.get());
        }
        if (resync_d >= 0) c->setResyncDelay(resync_d * 1000, resync_m * 1000);
        dispatch_queue* main_queue = dispatch_get_main_queue();
        c->enableVideoToMixer(sink.get(), 0, main_queue, clock.get(), clock ? main_queue : nullptr);
        _peer_stream_req_params params{};
        params.max_width = width;
        params.max_height = height;
        params.quality_mode = hq ? 2 : 0;
        params.codec = r->codec == "h264" ? MEDIA_CODEC_AVC : MEDIA_CODEC_VP8;
        if (c->sendStreamReq(&params) != 0) return false;
        bool got =
            run([&] { return s->refused.load() || r->pictures.failed || r->pictures.count >= r->frames; });
        if (s->refused.load()) line("stream_refused");
        if (!got || s->bye || s->refused.load() || r->pictures.failed) return false;
        if (c->sendStreamStop() != 0) return false;
        _client* cli = c->client();
        dispatch_main_run_until([&] { return s->bye || cli->codec.load() == MEDIA_CODEC_NONE; },
                                2 * NSEC_PER_SEC);
        return !s->bye;
    };
    std::string stream_end_line;

    int status = 1;
    do {
        if (!run_until([&] { return st.welcome; }) || st.bye) break;
        w.check(cc.get());
        if (cc->serverSupportsConfSwitch()) {
            src_conf conf;
            src_conf_decode(&conf, "v=1", -1);
            if (cc->sendConfSwitch(&conf) != 0) break;
            w.cap = false;
            if (!run_until([&] { return st.switch_ack; }) || st.bye) break;
        } else if (!run_until([&] { return w.cap; }) || st.bye) {
            break;
        }
        if (!codec.empty()) {
            const int32_t missing0 = depac_missing_count.load(), expected0 = depac_expected_count.load();
            const int32_t discarded0 = mflow_vdec_fifo_discarded_count.load();
            if (!stream(cc.get(), &st, &rx, run_until)) break;
            stream_end_line = "end frames=" + d(rx.pictures.count) +
                              " lost=" + d(depac_missing_count.load() - missing0) +
                              " expected=" + d(depac_expected_count.load() - expected0) +
                              " discarded=" + d(mflow_vdec_fifo_discarded_count.load() - discarded0);
        }
        bool acked = false;
        cc->sendBye([&acked](int32_t) { acked = true; }, 2000, 1);
        if (!run_until([&] { return acked; }) || st.bye) break;
        status = 0;
    } while (false);
    if (!st.bye && !st.refused && !rx.pictures.failed && status != 0)
        fprintf(stderr, "ctl_receive: timed out\n");
    if (!stream_end_line.empty()) {
        fprintf(out, "%s\n", stream_end_line.c_str());
        fflush(out);
    }
    if (!codec.empty()) {
        bool torn_down = false;
        cc->disableVideoToMixer([&torn_down] { torn_down = true; });
        dispatch_main_run_until([&] { return torn_down; }, 5 * NSEC_PER_SEC);
        if (clock) vclock_timer_stop(clock.get());
    }

    std::weak_ptr<ComClient> weak = cc;
    if (cc->isConnected()) cc->disconnect();
    cc.reset();
    dispatch_main_run_until([&] { return weak.expired(); }, 5 * NSEC_PER_SEC);
    return status;
}
