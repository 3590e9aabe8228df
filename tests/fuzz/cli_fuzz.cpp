// What a server sends to the controller-side client: every command handler
// and the header-extension parser fed with arbitrary payloads, with a
// delegate record whose slots are all filled and with one whose slots are
// all empty. No socket: the handlers run on "rx_queue" as the channel would
// run them. The input is a series of records: one byte selecting the
// handler (0xFF: the extension parser, then two bytes of profile), two bytes
// of length, the payload.
#include "foundation/dispatch.hpp"
#include "peer/client/cli.hpp"
#include "peer/transport/udp_con.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t ids[] = {PPCP_CMD_WELCOME,       PPCP_CMD_BYE,           PPCP_CMD_NAME,
                           PPCP_CMD_CAP,           PPCP_CMD_START_TIME,    PPCP_CMD_STREAM_BEGIN,
                           PPCP_CMD_STREAM_END,    PPCP_CMD_CC_CAP,        PPCP_CMD_CC_STATE,
                           PPCP_CMD_AC_CAP,        PPCP_CMD_AC_STATE,      PPCP_CMD_PTZ_CAP,
                           PPCP_CMD_PTZ_STATE,     PPCP_CMD_SWITCH_CAP,    PPCP_CMD_SWITCH_ACK,
                           PPCP_CMD_STORAGE_STATE, PPCP_CMD_BATTERY_STATE, PPCP_CMD_SYSTEM_ROTATION,
                           PPCP_CMD_REMOVE_STATE,  PPCP_CMD_ERROR,         PPCP_CMD_PUB_STATE};

_cli_delegate full_delegate() {
    _cli_delegate d{};
    d.peer_says_welcome = [](void*) {};
    d.peer_says_bye = [](void*, int32_t) {};
    d.rec_start_time = [](void*, const char* mid, int64_t) { (void)strlen(mid); };
    d.name = [](void*, const char* h, const char* s) { (void)(strlen(h) + strlen(s)); };
    d.cc_cap = [](void*, const cc_cap*) {};
    d.cc_state = [](void*, const cc_cmd*) {};
    d.ac_cap = [](void*, const ac_cap*) {};
    d.ac_state = [](void*, const ac_cmd*) {};
    d.ptz_cap = [](void*, const ptz_cap*) {};
    d.ptz_state = [](void*, const ptz_state*) {};
    d.conf_switch_ack = [](void*, int32_t, const uint8_t*, int32_t) {};
    d.storage_state = [](void*, const rmon_storage_state*) {};
    d.battery_state = [](void*, const rmon_battery_state*) {};
    d.srot_state = [](void*, const int32_t*) {};
    d.remove_state = [](void*, const char* mid, int32_t, float) { (void)strlen(mid); };
    return d;
}

const _cli_delegate full = full_delegate();
const _cli_delegate empty{};

void drain_main() {
    bool done = false;
    dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
    dispatch_main_run_until([&done] { return done; }, 5 * NSEC_PER_SEC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        dispatch_main_init();
        return true;
    }();
    (void)init;
    for (const _cli_delegate* d : {&full, &empty}) {
        c3_ref<_client> cli = cli_create();
        cli_set_delegate(cli.get(), d);
        dispatch_sync(udp_con_rx_queue(), [&] {
            size_t at = 0;
            while (at + 3 <= size) {
                uint8_t sel = data[at];
                size_t len = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
                at += 3;
                uint16_t profile = 0;
                if (sel == 0xFF) {
                    if (at + 2 > size) break;
                    profile = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
                    at += 2;
                }
                if (len > size - at) len = size - at;
                if (len > PPCP_CMD_MAX_SIZE) len = PPCP_CMD_MAX_SIZE;
                // A buffer of the exact size, so that reading past it is seen.
                std::vector<uint8_t> payload;
                payload.reserve(1);
                payload.assign(data + at, data + at + len);
                const uint8_t* p = payload.data();
                if (sel == 0xFF)
                    cli_rx_ext(cli.get(), profile, p, static_cast<int32_t>(len), 0);
                else
                    cli_handle_cmd(cli.get(), ids[sel % (sizeof ids / sizeof ids[0])], p,
                                   static_cast<int32_t>(len));
                at += len;
            }
        });
        // What the handlers posted to the main queue (the capability text).
        drain_main();
        dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(cli->ppcp.get()); });
    }
    return 0;
}
