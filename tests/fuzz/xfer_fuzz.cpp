// The transfer commands a receiver sends, as the sender takes them: the
// first byte picks the command (XFER_ACK, XFER_CONTROL, XFER_STAT, or the
// texts of XFER_REQ and XFER_CANCEL), the rest is its payload. An
// acknowledgement is applied to the bitmap of a sender with a file of 100
// blocks; a schedule is turned into its steps.
#include "peer/xfer/xfer_src.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include <cstddef>
#include <cstdint>

namespace {

xfer_src* sender() {
    static xfer_src* src = [] {
        c3_ref<_peer> peer = c3_ref<_peer>::adopt(new _peer());
        c3_ref<xfer_src> s = xfer_src_create(peer.get());
        s->bitmap_size = static_cast<int32_t>((xfer_wire_block_count(100 * XFER_BLOCK_SIZE) + 7) / 8);
        s->bitmap.reset(new std::atomic<uint8_t>[static_cast<size_t>(s->bitmap_size)]());
        return s.detach();
    }();
    return src;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    const uint8_t* payload = data + 1;
    int32_t length = static_cast<int32_t>(size - 1);
    switch (data[0] % 4) {
    case 0: {
        xfer_wire_ack ack;
        if (xfer_wire_ack_parse(payload, length, &ack) == XFER_WIRE_ACK_OK)
            _xfer_src_apply_ack(sender(), ack.first_byte, ack.bits, ack.count);
        break;
    }
    case 1: {
        xfer_wire_control control;
        if (xfer_wire_control_parse(payload, length, &control)) {
            _xfer_src_schedule(&control, INT64_MAX / 2);
            uint8_t out[4 + 8 * XFER_MAX_CONTROL_ITEMS];
            xfer_wire_control_build(out, sizeof out, &control);
        }
        break;
    }
    case 2: {
        xfer_wire_stat stat;
        int64_t count, rate;
        if (xfer_wire_stat_parse(payload, length, &stat))
            for (int32_t sources : {0, 1, 3})
                xfer_wire_stat_figures(&stat, sources, &count, &rate);
        break;
    }
    default: {
        const char* text = reinterpret_cast<const char*>(payload);
        char value[128];
        ppcp_par_get(value, sizeof value, text, length, "mid");
        ppcp_par_get(value, 16, text, length, "pt");
        break;
    }
    }
    return 0;
}
