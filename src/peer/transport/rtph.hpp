// The RTP receive demultiplexer of a peer.
//
// Every datagram the peer's connector accepts comes here on "rx_queue": the
// header extension goes to the peer's extension parser first (so that the
// commands a media packet carries are handled before its payload), then the
// datagram goes to the handler of its payload type, or back to the pool.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "peer/transport/com.hpp"

#include <cstdint>

inline constexpr int32_t RTPH_MAX_PAYLOAD_TYPE = 127;

// A payload handler (a depacketiser or a transfer receiver).
struct rtph_handler : c3_obj {
    // On "rx_queue". Takes ownership of pkt and returns it with com_pkt_free.
    virtual void packet(com_pkt* pkt) = 0;
};

// ext(ctx, profile, extension data, its length in bytes, receive time).
typedef void (*rtph_ext_fn)(void* ctx, uint16_t profile, const uint8_t* ext, int32_t ext_len,
                            uint32_t receive_time);
// fn(ctx, pkt): owns pkt.
typedef void (*rtph_pkt_fn)(void* ctx, com_pkt* pkt);

// Embedded in the peer; used on "rx_queue" only.
struct _rtph {
    c3_obj_list* handlers; // by payload type 0..127; owned; an empty slot means no handler
    rtph_ext_fn ext_fn;
    void* ext_ctx;
    int32_t reserved;
    // Datagrams received so far, whatever they held: the peer's sign of life.
    uint32_t datagrams;
};

void rtph_init(_rtph* me);
void rtph_deinit(_rtph* me);
void rtph_set_ext_handler(_rtph* me, rtph_ext_fn fn, void* ctx);
// Payload types above 127 are ignored by these three.
void rtph_set_handler(_rtph* me, int32_t payload_type, rtph_handler* handler);
void rtph_set_handler_fn(_rtph* me, int32_t payload_type, rtph_pkt_fn fn, void* ctx);
void rtph_remove_handler(_rtph* me, int32_t payload_type);
// True when a handler receives payload_type.
bool rtph_has_handler(const _rtph* me, int32_t payload_type);

// Parses and dispatches one datagram (owned by the call). Returns its marker
// bit; false for a datagram shorter than its header.
bool rtph_receive(_rtph* me, com_pkt* pkt);
