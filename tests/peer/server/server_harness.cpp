// server_harness: a camera-side server for whole-protocol tests driven from
// outside the process.
//
//   server_harness --port N [--name TEXT] [--media-dir DIR]
//
// Listens on the first free UDP port from N and prints it as the first line
// of standard output; then one line per delegate call (the method name and
// its arguments). It behaves as a source with a synthetic 1280x720 picture
// would towards a controller, without an encoder: it welcomes every
// controller of a version it speaks, announces its names and capability,
// acknowledges configuration switches and answers a stream request with
// STREAM_BEGIN of the size it would send. SIGTERM (or SIGINT, SIGHUP) sends
// BYE with reason 1 to a connected controller and ends the program with
// status 0.
//
// With --media-dir, the media library serves DIR as the media folder: a
// controller's transfer requests fetch the files found there (a file named
// "#" + MID + "." + extension carries that media id). The folder is reached
// through a private videos folder whose media folder component is a link to
// DIR, so the program sees DIR as it would see its own media folder.
//
// Standard output carries only these lines: the library's own log lines go
// to standard error.
#include "foundation/dispatch.hpp"
#include "peer/server/com_server.hpp"
#include "support/termination_signals.hpp"
#include "support/test_support.hpp"
#include "support/tool_help.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

FILE* out = nullptr;

void line(const std::string& text) {
    fprintf(out, "%s\n", text.c_str());
    fflush(out);
}

std::string f2s(float v) {
    if (std::isnan(v)) return "nan";
    char buf[32];
    snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

constexpr int32_t PICTURE_W = 1280;
constexpr int32_t PICTURE_H = 720;

struct harness_delegate : ComServerDelegate {
    std::weak_ptr<ComServer> server;
    std::string name;

    std::shared_ptr<ComServer> cs() { return server.lock(); }

    void svrDidReceiveHello() override {
        auto s = cs();
        line("svrDidReceiveHello");
        if (!s) return;
        s->welcomeClient();
        char host[256] = "localhost";
        gethostname(host, sizeof host - 1);
        s->sendHostName(host, name, nullptr, false);
        s->sendCap();
        if (s->clientSupportsConfSwitch())
            s->sendConfSwitchCap("video(size=1280x720),vstream(size=1280x720;qmode=hq;vfr=30;ds=r+;enc=avc)");
    }
    void svrDidReceiveBye(int32_t reason) override {
        line("svrDidReceiveBye: " + std::to_string(reason));
        if (auto s = cs()) s->disconnectClient();
    }
    void svrDidReceiveLiveOn() override { line("svrDidReceiveLiveOn"); }
    void svrDidReceiveLiveOff() override { line("svrDidReceiveLiveOff"); }
    void svrDidReceiveLivePrev() override { line("svrDidReceiveLivePrev"); }
    void svrDidReceiveStartRec(const std::optional<std::string>& n, const std::optional<std::string>& mid,
                               const std::optional<std::string>& gid, const rec_conf* conf) override {
        char text[256];
        rec_conf_encode(conf, text, sizeof text);
        line("svrDidReceiveStartRecWithName:mid:gid:conf: " + n.value_or("nil") + " " + mid.value_or("nil") +
             " " + gid.value_or("nil") + " " + text);
    }
    void svrDidReceiveStopRec() override { line("svrDidReceiveStopRec"); }
    void svrDidReceiveAngle(int32_t angle) override { line("svrDidReceiveAngle: " + std::to_string(angle)); }
    void svrDidReceiveName(const std::string& host) override { line("svrDidReceiveName: " + host); }
    void svrDidReceiveCCCmd(const cc_cmd* cmd) override {
        char text[512];
        cc_n2_cmd_encode(cmd, text, sizeof text);
        line(std::string("svrDidReceiveCCCmd: ") + text);
    }
    void svrDidReceiveACCmd(const ac_cmd* cmd) override {
        line("svrDidReceiveACCmd: igain=" + f2s(cmd->igain) + " seq=" + std::to_string(cmd->seq));
    }
    void svrDidReceiveStreamReq(_peer_stream_req_params* p, _rtp_sender*) override {
        line("svrDidReceiveStreamReq:sender: qmode=" + std::to_string(p->quality_mode) +
             " maxw=" + std::to_string(p->max_width) + " maxh=" + std::to_string(p->max_height) +
             " ds=" + std::to_string(p->downscale) + " enc=" + std::to_string(p->codec));
        auto s = cs();
        if (!s) return;
        // The picture, made smaller (even sizes, same shape) to fit the
        // requested maximum and downscale factor.
        double scale = 1;
        if (p->max_width > 0 && p->max_height > 0)
            scale = std::min({1.0, static_cast<double>(p->max_width) / PICTURE_W,
                              static_cast<double>(p->max_height) / PICTURE_H});
        if (p->downscale > 1 && p->downscale <= 4) scale = std::min(scale, 1.0 / p->downscale);
        _peer_stream_params sp{static_cast<int32_t>(PICTURE_W * scale) & ~1,
                               static_cast<int32_t>(PICTURE_H * scale) & ~1, 0, 1.0f};
        s->sendStreamBegin(&sp);
    }
    void svrDidReceiveStreamStop() override {
        line("svrDidReceiveStreamStop");
        if (auto s = cs()) s->sendStreamEnd();
    }
    void svrStreamControl(stream_control* e, int32_t count) override {
        std::string t = "svrStreamControl:count: " + std::to_string(count);
        for (int32_t i = 0; i < count; i++)
            t += " " + std::to_string(e[i].delay) + "/" + std::to_string(e[i].reserved) + "/" +
                 std::to_string(e[i].value) + "/" + std::to_string(e[i].rate);
        line(t);
    }
    void svrPassiveXferProgress(float progress) override { line("svrPassiveXferProgress: " + f2s(progress)); }
    void svrPTZRealtimeData(const ptz_rtv* v) override {
        line("svrPTZRealtimeData: pan=" + f2s(v->pan_speed) + " tilt=" + f2s(v->tilt_speed) +
             " zrate=" + f2s(v->zoom_rate) + " zoom=" + f2s(v->zoom));
    }
    void svrDidReceiveConfSwitch(src_conf* conf) override {
        char text[256];
        src_conf_encode(conf, text, sizeof text);
        line(std::string("svrDidReceiveConfSwitch: ") + text);
        if (auto s = cs()) {
            s->sendConfSwitchAck();
            s->sendCap();
        }
    }
    void svrDidReceivePubAssing(const std::string& pub, const std::string& mid) override {
        line("svrDidReceivePubAssing:mid: " + pub + " " + mid);
    }
    void svrDidReceivePubSetProperty(const std::string& pub, const std::string& key,
                                     const std::string& value) override {
        line("svrDidReceivePubSetProperty:name:value: " + pub + " " + key + " " + value);
    }
    void svrDidReceivePubStart(const std::string& pub) override { line("svrDidReceivePubStart: " + pub); }
    void svrDidReceivePubStop(const std::string& pub) override { line("svrDidReceivePubStop: " + pub); }
    void svrDidReceivePubStateRequest(const std::string& pub) override {
        line("svrDidReceivePubStateRequest: " + pub);
    }
    void svrDidReceiveRemoveMedia(const std::string& mid, int32_t type, int32_t sig) override {
        line("svrDidReceiveRemoveMedia:typeId:liteSignature: " + mid + " " + std::to_string(type) + " " +
             std::to_string(sig));
    }
};

int usage() {
    fprintf(stderr, "usage: server_harness --port N [--name TEXT] [--media-dir DIR]\n");
    return 2;
}

// The private videos folder that leads to the media folder (removed at exit).
std::string videos_dir;
std::string media_link;

bool serve_media_dir(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) {
        perror(dir.c_str());
        return false;
    }
    videos_dir = make_temp_dir("mirevo-harness-");
    if (videos_dir.empty()) {
        free(real);
        perror("mkdtemp");
        return false;
    }
    media_link = videos_dir + "/Tandrel"; // the media folder inside the videos folder
    bool ok = symlink(real, media_link.c_str()) == 0;
    free(real);
    if (!ok) {
        perror("symlink");
        return false;
    }
    setenv("XDG_VIDEOS_DIR", videos_dir.c_str(), 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    int32_t port = -1;
    std::string name = "Harness";
    std::string media_dir;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > SVR_LAST_PORT) return usage();
            port = static_cast<int32_t>(v);
        } else if (a == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (a == "--media-dir" && i + 1 < argc) {
            media_dir = argv[++i];
        } else {
            return usage();
        }
    }
    if (port < 0) return usage();
    if (!media_dir.empty() && !serve_media_dir(media_dir)) return 1;

    // Our lines alone on standard output; the library's log to standard error.
    out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // Whole lines as they are written, also into a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setlocale(LC_NUMERIC, "C");

    // Termination requests arrive as readable data on the main queue.
    int sfd = termination_signals_block();
    if (sfd < 0) return 1;
    dispatch_main_init();

    auto delegate = std::make_shared<harness_delegate>();
    delegate->name = name;
    std::shared_ptr<ComServer> cs = ComServer::initWithDelegate(delegate, port);
    delegate->server = cs;
    cs->setProvidesVideo(true);
    cs->setHasVideo(true);
    cs->setFrameWidth(PICTURE_W);
    cs->setFrameHeight(PICTURE_H);
    cs->setFrameAspectRatio(16.0f / 9.0f);
    fprintf(out, "%d\n", cs->port());
    fflush(out);

    termination_signals_wait(sfd);

    // BYE 1 to a connected controller, given a moment to be acknowledged.
    _svr* svr = cs->server();
    int32_t state = svr->state.load();
    if (state == PEER_STATE_HELLO_TAKEN || state == PEER_STATE_CONNECTED) {
        static std::atomic<int> acked{0};
        if (peer_send_bye(
                svr, SVR_BYE_CLOSING, [](void*, int32_t) { acked = 1; }, nullptr) == 0)
            dispatch_main_run_until([] { return acked.load() != 0; }, 2 * NSEC_PER_SEC);
    }
    c3_ref<_svr> keep = c3_ref<_svr>::retain(svr);
    cs.reset();
    dispatch_main_run_until([&] { return c3_is_uniquely_referenced(keep.get()); }, 5 * NSEC_PER_SEC);
    line("exit");
    close(sfd);
    if (!media_link.empty()) {
        unlink(media_link.c_str());
        rmdir(videos_dir.c_str());
    }
    return 0;
}
