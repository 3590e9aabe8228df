/*
 * Takes each received datagram apart and hands its pieces on: the extension to one parser
 * function, then the payload to the handler registered for its type. Handlers sit in a list
 * indexed by payload type, and plain functions are wrapped in a small handler object so that
 * dispatch has one path. A packet is either given to a handler, which then owns it, or freed here.
 * There is no lock; rtph_receive asserts the receive queue.
 */
#include "peer/transport/rtph.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_log.hpp"
#include "peer/transport/udp_con.hpp"

#include <cstdio>
#include <new>

namespace {

// Passes every datagram to a plain function.
struct _rtph_fn_handler : rtph_handler {
    rtph_pkt_fn fn;
    void* ctx;
    _rtph_fn_handler(rtph_pkt_fn f, void* c) : fn(f), ctx(c) {}
    void packet(com_pkt* pkt) override { fn(ctx, pkt); }
};

// Guards the list index, so negative types are ignored as well as those above 127.
bool _valid_type(int32_t payload_type) {
    return payload_type >= 0 && payload_type <= RTPH_MAX_PAYLOAD_TYPE;
}

} // namespace

void rtph_init(_rtph* me) {
    me->handlers = c3_obj_list_create().detach();
    me->ext_fn = nullptr;
    me->ext_ctx = nullptr;
    me->reserved = 0;
    me->datagrams = 0;
}

void rtph_deinit(_rtph* me) {
    c3_release(me->handlers);
    me->handlers = nullptr;
}

void rtph_set_ext_handler(_rtph* me, rtph_ext_fn fn, void* ctx) {
    me->ext_fn = fn;
    me->ext_ctx = ctx;
}

void rtph_set_handler(_rtph* me, int32_t payload_type, rtph_handler* handler) {
    if (!_valid_type(payload_type)) return;
    c3_obj_list_put(me->handlers, payload_type, handler);
}

void rtph_set_handler_fn(_rtph* me, int32_t payload_type, rtph_pkt_fn fn, void* ctx) {
    if (!_valid_type(payload_type)) return;
    _rtph_fn_handler* h = new (std::nothrow) _rtph_fn_handler(fn, ctx);
    if (!h) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a payload handler");
    c3_obj_list_put(me->handlers, payload_type, h);
    // Gives up the creation reference; from here the list's own reference keeps the wrapper alive.
    c3_release(h);
}

void rtph_remove_handler(_rtph* me, int32_t payload_type) {
    if (!_valid_type(payload_type)) return;
    c3_obj_list_release_at(me->handlers, payload_type);
}

bool rtph_has_handler(const _rtph* me, int32_t payload_type) {
    return _valid_type(payload_type) && c3_obj_list_get(me->handlers, payload_type) != nullptr;
}

bool rtph_receive(_rtph* me, com_pkt* pkt) {
    dispatch_assert_queue(udp_con_rx_queue());
    me->datagrams++;
    int32_t n = pkt->length;
    int32_t words = 0;
    int32_t head = 12;
    // The length test comes first so that an empty datagram is not read; it then fails the 12-byte
    // check.
    if (n >= 1 && (pkt->data[0] & 0x10)) {
        // The extension length sits in bytes 14-15; a datagram too short to
        // hold them is too short for its header in any case.
        words = n >= 16 ? tdu_br_u16be_at(pkt->data + 14) : 0;
        // With a length word of 5 the header is 36 bytes, so a 100-byte datagram leaves 64 of
        // payload. Below 16 bytes, words is 0 and the head of 16 exceeds n, which rejects it.
        head = 16 + 4 * words;
    }
    if (n < head) {
        TDU_LOG_LIMITED("rtph", TDU_LOG_WARNING,
                        "WARNING: unconsistent rtp header size: pkt_size=%d head_size=%d", n, head);
        com_pkt_free(pkt);
        return false;
    }
    // An extension of zero words is not reported. The parser gets a pointer into the packet, so it
    // must copy whatever it wants to keep.
    if (words > 0 && me->ext_fn) {
        uint16_t profile = tdu_br_u16be_at(pkt->data + 12);
        me->ext_fn(me->ext_ctx, profile, pkt->data + 16, 4 * words, pkt->receive_time);
    }
    pkt->payload = pkt->data + head;
    pkt->payload_length = n - head;
    // Read before dispatch, because the handler may already have freed the packet when it returns.
    bool marker = (pkt->data[1] & 0x80) != 0;
    rtph_handler* h = static_cast<rtph_handler*>(c3_obj_list_get(me->handlers, pkt->data[1] & 0x7F));
    if (h) {
        // The handler may remove itself while it runs.
        c3_retain(h);
        h->packet(pkt);
        c3_release(h);
    } else {
        com_pkt_free(pkt);
    }
    return marker;
}
