// Datagrams as they reach the camera-side server from its controller: the
// RTP header, the header extension (time word, real-time value block) and
// the commands in it, handled by the server's command handlers. No socket:
// the server's receive path is fed directly, as "rx_queue" would feed it.
// The input is a series of datagrams, each preceded by its 2-byte length.
#include "foundation/dispatch.hpp"
#include "peer/server/svr.hpp"
#include "peer/transport/udp_con.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Every slot empty: the server parses and decides, nothing acts on it.
const _svr_delegate delegate{};

// Runs what the handlers posted to the main queue (refusal BYEs).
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
    c3_ref<_svr> svr = svr_create(&delegate);
    // The pool and the demultiplexer belong to "rx_queue".
    dispatch_sync(udp_con_rx_queue(), [&] {
        ppcp_reset(svr->ppcp.get()); // as on adopting this controller
        size_t at = 0;
        while (at + 2 <= size) {
            size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
            at += 2;
            if (len > size - at) len = size - at;
            if (len > COM_PKT_DATA_SIZE) len = COM_PKT_DATA_SIZE;
            com_pkt* pkt = _com_pkt_take();
            if (!pkt) break;
            memcpy(pkt->data, data + at, len);
            pkt->length = static_cast<int32_t>(len);
            pkt->receive_time = 0;
            rtph_receive(&svr->rtph, pkt);
            at += len;
        }
    });
    drain_main();
    // A refusal BYE kicks the sender on "rtp_tx_queue"; a started server
    // waits for its pump there before it goes, and so does this one.
    dispatch_sync(rtp_sdr_tx_queue(), [] {});
    return 0;
}
