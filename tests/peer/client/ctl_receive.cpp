// ctl_receive: a controller for whole-protocol checks from outside the
// process.
//
//   ctl_receive --host ADDR --port N --frames 0 [--timeout S]
//
// Connects to the source at ADDR:N through ComClient. After WELCOME it asks
// a server that switches configurations for "v=1" and waits for SWITCH_ACK
// (an older server: for its CAP), then says BYE with reason 1 (and waits for
// its acknowledgement, 2 s at the most), disconnects and exits with status 0.
// Status 1: the source said BYE, or nothing came to an end within S seconds
// (30 by default); status 2: a bad command line.
//
// Standard output holds the events, one line each:
//   event welcome maj=<n> min=<n>
//   event name hname=<t> sname=<t>
//   event cap video=<0|1> audio=<0|1> stereo=<0|1> w=<n> h=<n> far=<g> par=<g> pos=<n> fov=<g> srot=<n>
//   event switch_ack
//   event bye res=<n>
// and the others as "event <name> [key=value ...]". Texts write bytes
// outside 0x21-0x7E and '%' as %XX. Log lines go to standard error.
#include "foundation/dispatch.hpp"
#include "foundation/tdu_saddr.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/client/com_client.hpp"

#include "ctl_escape.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    bool bye = false;
};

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
    fprintf(stderr, "usage: ctl_receive --host ADDR --port N --frames 0 [--timeout S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string host;
    long port = -1, frames = -1;
    double timeout_s = 30;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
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
            // Receiving frames is not built yet: only a control session.
            if (!*v || *end || frames != 0) return usage();
        } else if (a == "--timeout") {
            timeout_s = strtod(v, &end);
            if (!*v || *end || !(timeout_s > 0) || timeout_s > 86400) return usage();
        } else {
            return usage();
        }
    }
    if (host.empty() || port < 0 || frames < 0) return usage();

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
        bool acked = false;
        cc->sendBye([&acked](int32_t) { acked = true; }, 2000, 1);
        if (!run_until([&] { return acked; }) || st.bye) break;
        status = 0;
    } while (false);
    if (!st.bye && status != 0) fprintf(stderr, "ctl_receive: timed out\n");

    std::weak_ptr<ComClient> weak = cc;
    if (cc->isConnected()) cc->disconnect();
    cc.reset();
    dispatch_main_run_until([&] { return weak.expired(); }, 5 * NSEC_PER_SEC);
    return status;
}
