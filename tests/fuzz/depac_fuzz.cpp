// Datagram sequences as they reach a controller's video depacketisers: each
// sequence goes through a receive demultiplexer to the VP8 and the H.264
// depacketiser, whose frames land in a FIFO that checks each frame's sizes
// and lets it go. Afterwards every datagram must be back in the pool. The
// input is a series of datagrams, each preceded by its 2-byte length.
#include "foundation/dispatch.hpp"
#include "peer/depac/depac_h264.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "peer/transport/rtph.hpp"
#include "peer/transport/udp_con.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Checks what a depacketiser hands over and frees it.
struct checking_fifo : mflow_vdec_fifo {
    mflow_vdec* get_decoder() override { return nullptr; }
    void begin() override {}
    void end() override {}
    void push_frame(mflow_vdec_fifo_unit* f) override {
        int32_t total = 0;
        for (mflow_vdec_fifo_unit* u = f; u; u = u->next_unit) {
            int32_t bytes = 0;
            for (int32_t i = 0; i < u->packet_count; i++) {
                const com_pkt* p = u->packets[i];
                if (p->payload < p->data || p->payload_length < 0 ||
                    p->payload + p->payload_length > p->data + p->length)
                    abort();
                bytes += p->payload_length;
            }
            if (bytes != u->unit_size || u->packet_count < 1) abort();
            total += bytes;
        }
        if (total != f->frame_size) abort();
        mflow_vdec_fifo_free_frame(f);
    }
};

void feed(_depac* d, const uint8_t* data, size_t size) {
    _rtph demux;
    rtph_init(&demux);
    rtph_set_handler(&demux, 96, d);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len > size - at) len = size - at;
        const size_t take = len > COM_PKT_DATA_SIZE ? COM_PKT_DATA_SIZE : len;
        com_pkt* pkt = _com_pkt_take();
        if (!pkt) abort(); // a datagram was never returned
        memcpy(pkt->data, data + at, take);
        pkt->length = static_cast<int32_t>(take);
        pkt->receive_time = 0;
        rtph_receive(&demux, pkt);
        at += len;
    }
    depac_flush(d);
    rtph_deinit(&demux);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dispatch_sync(udp_con_rx_queue(), [&] {
        const int32_t before = com_pkt_in_use_count();
        auto fifo = c3_ref<checking_fifo>::adopt(new checking_fifo());
        {
            c3_ref<depac_vp8> vp8 = depac_vp8_create(fifo.get());
            vp8->start();
            feed(vp8.get(), data, size);
        }
        {
            c3_ref<depac_h264> h264 = depac_h264_create(fifo.get());
            h264->start();
            feed(h264.get(), data, size);
        }
        fifo.reset();
        if (com_pkt_in_use_count() != before) abort();
    });
    return 0;
}
