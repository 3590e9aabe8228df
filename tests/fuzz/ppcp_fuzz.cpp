// The command channel as a peer feeds it: the command bytes of a received
// header extension (framing, sequence numbers, acknowledgements) with every
// command's payload read as a parameter text, raw and unescaped.
#include "peer/transport/ppcp.hpp"

#include <cstddef>
#include <cstdint>

namespace {

void on_cmd(void*, int32_t, const uint8_t* payload, int32_t length) {
    const char* text = reinterpret_cast<const char*>(payload);
    static const char* const keys[] = {"maj", "min", "res", "mid", "sig", "cap", "name", "hname", ""};
    for (const char* key : keys) {
        const char *b, *e;
        ppcp_par_find(text, length, key, &b, &e);
        char out[64];
        ppcp_par_get(out, sizeof out, text, length, key);
        ppcp_par_get(out, 1, text, length, key);
    }
}

void on_ack(void*, int32_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    c3_ref<_ppcp> ppcp = ppcp_create();
    for (int32_t id = 1; id < 256; id++)
        ppcp_set_handler(ppcp.get(), id, on_cmd, nullptr);
    // A few commands of our own waiting for acknowledgements.
    for (int i = 0; i < 3; i++)
        ppcp_put_cmd(ppcp.get(), 4, "hname=a", 7, on_ack, nullptr);
    // The input as the extensions of consecutive packets, cut at 0xFF bytes.
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0xFF) {
            ppcp_rx_handle_data(ppcp.get(), data + start, static_cast<int32_t>(i - start));
            start = i + 1;
        }
    }
    if (ppcp_tx_begin(ppcp.get())) {
        uint8_t out[PPCP_TX_FIFO_SIZE + 8];
        int32_t n = ppcp_tx_get_size(ppcp.get(), PPCP_CMD_MAX_SIZE);
        ppcp_tx_get_data(ppcp.get(), n, out);
        ppcp_tx_end(ppcp.get());
    }
    ppcp_reset(ppcp.get());
    return 0;
}
