// agent_harness: one source (agent, local camera, capture provider) over the
// synthetic capture device, for whole-protocol tests driven from outside the
// process without a display or a camera.
//
//   agent_harness --port N [--size WxH] [--tx-hook SEED]
//
// Listens on the first free UDP port from N and prints that port, the number
// alone, as the first line of standard output; everything else (the
// library's log lines) goes to standard error. The picture is WxH (1280x720
// by default) at 30 frames per second; the media folder is that of the user
// running it (HOME). The source admits one controller at a time (BYE with
// reason 3 to anyone else) and, on SIGTERM, SIGINT or SIGHUP, says BYE with
// reason 1 to a connected controller and exits with status 0.
//
// --tx-hook puts the RTP transmission test hook, seeded with SEED, between
// the server's media packetisers and its socket: media datagrams are held
// back at least 100 ms, dropped in bursts and stalled now and then, and each
// one let through is printed as "send seq=<n>" on standard output after the
// port line.
#include "foundation/dispatch.hpp"
#include "peer/transport/rtp_tx_hook.hpp"
#include "source/agent/agent.hpp"
#include "source/camera/local_camera.hpp"
#include "source/capture/avprovider.hpp"
#include "support/synthetic_capture_device.hpp"
#include "support/termination_signals.hpp"
#include "support/tool_help.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The admission of a source service: one controller at a time.
class harness_agent : public Agent {
  public:
    static std::shared_ptr<harness_agent> create(std::shared_ptr<Camera> camera, int32_t first_port) {
        std::shared_ptr<harness_agent> a(new harness_agent(std::move(camera)));
        a->_initWithLocalCamera(first_port);
        return a;
    }
    int32_t clientWillConnect() override {
        if (busy_) return SVR_BYE_NOT_READY;
        busy_ = true;
        fprintf(stderr, "agent_harness: controller %s admitted\n", clientComID().c_str());
        userAllows();
        return 0;
    }
    int32_t clientDidConnect() override {
        fprintf(stderr, "agent_harness: running\n");
        return 0;
    }
    void clientDidDissconnect() override {
        // As the application does: a recording does not outlive the
        // controller that asked for it.
        if (camera()->isRecording()) camera()->stopRec();
        fprintf(stderr, "agent_harness: controller left\n");
        busy_ = false;
    }
    bool busy() const { return busy_; }

  private:
    explicit harness_agent(std::shared_ptr<Camera> camera) : Agent(std::move(camera)) {}
    bool busy_ = false;
};

int usage() {
    fprintf(stderr, "usage: agent_harness --port N [--size WxH] [--tx-hook SEED]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    int32_t port = -1, width = 1280, height = 720;
    bool tx_hook = false;
    uint32_t tx_hook_seed = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > SVR_LAST_PORT) return usage();
            port = static_cast<int32_t>(v);
        } else if (a == "--size" && i + 1 < argc) {
            int w = 0, h = 0;
            char tail = 0;
            if (sscanf(argv[++i], "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 3840 ||
                h > 2160 || w % 2 || h % 2)
                return usage();
            width = w;
            height = h;
        } else if (a == "--tx-hook" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long long v = strtoull(argv[++i], &end, 10);
            if (!end || *end || argv[i][0] == '-' || v > UINT32_MAX) return usage();
            tx_hook = true;
            tx_hook_seed = static_cast<uint32_t>(v);
        } else {
            return usage();
        }
    }
    if (port < 0) return usage();

    // The port alone on standard output; the library's log to standard error.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setlocale(LC_NUMERIC, "C");

    // Termination requests arrive as readable data on the main queue.
    int sfd = termination_signals_block();
    if (sfd < 0) return 1;
    dispatch_main_init();

    synthetic_capture_device_config config;
    config.formats = {
        {PIXEL_FORMAT_420V, width, height, {1, 1}, {{media_time_make(1, 30), media_time_make(1, 5)}}}};
    config.default_format = 0;
    std::shared_ptr<AVProvider> provider =
        AVProvider::initWithVideoDevice(synthetic_capture_device::create(config));
    std::shared_ptr<LocalCamera> camera = LocalCamera::initWithAVProvider(provider);
    camera->setKeepAVProviderOnWhileConnected(true);
    std::shared_ptr<harness_agent> agent = harness_agent::create(camera, port);
    fprintf(out, "%d\n", agent->server()->port());
    fflush(out);
    if (tx_hook) {
        c3_ref<rtp_tx_hook> hook = rtp_tx_hook_create(tx_hook_seed, out);
        _svr* server = agent->server()->server();
        dispatch_sync(rtp_sdr_tx_queue(), [&] { svr_set_rtp_tx_hook(server, hook.get()); });
    }

    termination_signals_wait(sfd);

    // BYE 1 to a connected controller, given a moment to be acknowledged.
    _svr* svr = agent->server()->server();
    int32_t state = svr->state.load();
    bool had_controller = state == PEER_STATE_HELLO_TAKEN || state == PEER_STATE_CONNECTED;
    agent->closeConnection(SVR_BYE_CLOSING);
    if (had_controller) {
        // Until the controller acknowledged everything queued, BYE included.
        _ppcp* ppcp = svr->ppcp.get();
        dispatch_main_run_until(
            [ppcp] { return (ppcp->ack_seq.load() & 0xFF) == (ppcp->tx_seq.load() & 0xFF); },
            2 * NSEC_PER_SEC);
    }
    c3_ref<_svr> keep = c3_ref<_svr>::retain(svr);
    agent.reset();
    camera.reset();
    provider->stopCapture();
    dispatch_main_run_until([&] { return c3_is_uniquely_referenced(keep.get()); }, 5 * NSEC_PER_SEC);
    fprintf(stderr, "agent_harness: exit\n");
    close(sfd);
    fclose(out);
    return 0;
}
