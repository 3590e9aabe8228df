// Capture to wire: one source (agent, local camera, capture provider over the
// synthetic 1920x1080 camera at 30 frames per second) streaming to a
// controller on loopback, H.264 at 1280x720 and VP8 at 640x360 (through the
// scaler), both at 30 frames per second.
//
// For every frame, the time from its capture (the frame's presentation time,
// taken on the monotonic clock when the picture was made) to the moment its
// first RTP packet is handed to the connector, read from the packet's RTP
// timestamp by a hook between the packetisers and the connector. Prints the
// median, the 99th percentile and the largest of these, the frames sent
// against the frames captured, and the CPU time of the whole process (capture
// drawing included) per frame sent.
//
//   bench_agent [seconds per stream, default 10]
#include "bench_util.hpp"
#include "peer/h264/pac_h264.hpp"
#include "source/agent/agent.hpp"
#include "source/camera/local_camera.hpp"
#include "source/capture/avprovider.hpp"
#include "support/server_test_util.hpp"
#include "support/synthetic_capture_device.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace {

constexpr const char* USAGE =
    "usage: bench_agent [SECONDS]   (per stream, default 10, at least 2)\n"
    "Capture to wire: a source on the synthetic 1920x1080 camera at 30 fps streaming to a controller on\n"
    "loopback, H.264 at 1280x720 (plain and hq) and VP8 at 640x360, each for SECONDS. Prints per stream the\n"
    "frames sent against those captured, the median, 99th percentile and largest time from a frame's\n"
    "capture to its first RTP packet, and the CPU milliseconds of the whole process per frame sent.\n";

// The cores this process may run on (taskset narrows them).
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Microseconds on the providers' time base.
int64_t now_us() {
    return tdu_clock_monotonic()->now_ns() / NSEC_PER_USEC + tdu_apl_mach_abs_time_to_us(0);
}

// Sees every media packet on its way to the connector.
struct latency_hook : rtp_sdr_hook {
    std::mutex lock;
    bool h264 = true;
    std::set<uint32_t> seen; // RTP timestamps whose first packet went out
    std::vector<double> latencies_ms;

    latency_hook() {
        ops.send = [](void* ctx, const void* data, int32_t length) {
            auto* me = static_cast<latency_hook*>(ctx);
            me->packet(static_cast<const uint8_t*>(data), length);
            com_ops_send(me->downstream, data, length);
        };
        ops.send_iov = [](void* ctx, const struct iovec* iov, int32_t count) {
            auto* me = static_cast<latency_hook*>(ctx);
            if (count > 0)
                me->packet(static_cast<const uint8_t*>(iov[0].iov_base),
                           static_cast<int32_t>(iov[0].iov_len));
            com_ops_send_iov(me->downstream, iov, count);
        };
        ops.tx_update = [](void* ctx) { com_ops_tx_update(static_cast<latency_hook*>(ctx)->downstream); };
        ops.send_ctx = ops.send_iov_ctx = ops.tx_update_ctx = this;
    }
    void packet(const uint8_t* p, int32_t n) {
        if (n < 12 || (p[1] & 0x7F) != RTP_PT_VIDEO) return;
        uint32_t ts = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                      static_cast<uint32_t>(p[6]) << 8 | p[7];
        int64_t now = now_us();
        // VP8 stamps microseconds, H.264 90 kHz ticks; both wrap at 32 bits.
        double ms = h264 ? static_cast<double>(pac_h264_rtp_timestamp(now) - ts) / 90.0
                         : static_cast<double>(static_cast<uint32_t>(now) - ts) / 1000.0;
        std::lock_guard<std::mutex> g(lock);
        if (!seen.insert(ts).second) return;
        latencies_ms.push_back(ms);
    }
    void reset(bool is_h264) {
        std::lock_guard<std::mutex> g(lock);
        h264 = is_h264;
        seen.clear();
        latencies_ms.clear();
    }
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void run(server_test::test_controller& ctl, latency_hook* hook, const char* label, const std::string& req,
         bool h264, double seconds) {
    size_t mark = ctl.all().size();
    ctl.send(PPCP_CMD_STREAM_REQ, req);
    // 30 frames per second for the whole run, as the H.264 stream has by itself.
    server_test::bytes entry = {
        0, 0, 0, 0, 32, 0, static_cast<uint8_t>(3000 & 0xFF), static_cast<uint8_t>(3000 >> 8)};
    ctl.send(PPCP_CMD_STREAM_CONTROL, entry);
    server_test::wait_main([&] {
        auto all = ctl.all();
        for (size_t i = mark; i < all.size(); i++)
            if (all[i].id == PPCP_CMD_STREAM_BEGIN) return true;
        return false;
    });
    // Past the encoder's start.
    server_test::wait_main([] { return false; }, 1);
    hook->reset(h264);
    double cpu0 = process_cpu_s();
    server_test::wait_main([] { return false; }, static_cast<int>(seconds));
    double cpu = process_cpu_s() - cpu0;
    std::vector<double> lat;
    {
        std::lock_guard<std::mutex> g(hook->lock);
        lat = hook->latencies_ms;
    }
    ctl.send(PPCP_CMD_STREAM_STOP);
    server_test::wait_main([] { return false; }, 1);
    double frames = static_cast<double>(lat.size());
    printf(
        "%-22s frames sent %4.0f of %4.0f captured; capture->first RTP packet: median %.2f ms, p99 %.2f ms, "
        "max %.2f ms; CPU %.2f ms per frame sent (whole process)\n",
        label, frames, seconds * 30, percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0),
        frames > 0 ? cpu * 1000 / frames : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    bench_util::start(argc, argv, USAGE);
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    if (seconds < 2) seconds = 2;
    setlocale(LC_NUMERIC, "C");
    dispatch_main_init();

    synthetic_capture_device_config config;
    config.formats = {
        {PIXEL_FORMAT_420V, 1920, 1080, {1, 1}, {{media_time_make(1, 30), media_time_make(1, 5)}}}};
    config.default_format = 0;
    auto provider = AVProvider::initWithVideoDevice(synthetic_capture_device::create(config));
    auto camera = LocalCamera::initWithAVProvider(provider);
    camera->setKeepAVProviderOnWhileConnected(true);

    struct admit : AgentDelegate {
        int32_t clientWillConnect(Agent* a) override {
            a->userAllows();
            return 0;
        }
        int32_t clientDidConnect(Agent*) override { return 0; }
        void clientDidDissconnect(Agent*) override {}
        void clientHasName(Agent*, const std::string&) override {}
        void clientWillSwitchConf(Agent*) override {}
        void clientDidSwitchConf(Agent*) override {}
        void clientDidAssignAngle(Agent*, int32_t) override {}
        void clientIsTransferingFile(Agent*, float) override {}
    };
    auto delegate = std::make_shared<admit>();
    auto agent = Agent::initWithLocalCamera(camera, server_test::test_first_port());
    agent->setDelegate(delegate);
    c3_ref<latency_hook> hook = c3_ref<latency_hook>::adopt(new latency_hook());
    svr_set_rtp_tx_hook(agent->server()->server(), hook.get());

    {
        server_test::test_controller ctl;
        ctl.connect(static_cast<uint16_t>(agent->server()->port()));
        ctl.hello(1, 9);
        if (!ctl.wait_cmd(PPCP_CMD_WELCOME)) return 1;
        ctl.send(PPCP_CMD_SWITCH_REQ, "v=1;size=1920x1080;vfr=30;a=0");
        if (!ctl.wait_cmd(PPCP_CMD_SWITCH_ACK)) return 1;
        printf("source: synthetic 1920x1080 at 30 fps; %d usable cores of %u\n", usable_cores(),
               std::thread::hardware_concurrency());
        run(ctl, hook.get(), "H.264 1280x720", "enc=avc;maxsize=1280x720", true, seconds);
        run(ctl, hook.get(), "H.264 1280x720 hq", "enc=avc;maxsize=1280x720;qmode=hq", true, seconds);
        run(ctl, hook.get(), "VP8 640x360 (scaled)", "enc=vp8;maxsize=640x360", false, seconds);
        ctl.send(PPCP_CMD_BYE, "res=0");
        ctl.wait_acked();
        server_test::settle();
        ctl.stop();
    }
    agent->closeConnection(1);
    server_test::settle();
    agent.reset();
    camera.reset();
    provider->stopCapture();
    server_test::wait_main([] { return false; }, 1);
    return 0;
}
