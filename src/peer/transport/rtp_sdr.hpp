// RTP sending: packet headers, the header extension and the pump.
//
// Packet layout (RTP header fields big-endian):
//   byte 0      0x80, or 0x90 when a header extension follows (version 2)
//   byte 1      payload type, + 0x80 for the marker bit
//   byte 2-3    sequence number: one counter per payload type
//   byte 4-7    timestamp bytes of the sender
//   byte 8-11   source identifier 0x11 0x22 0x33 0x44
//   byte 12-13  RTP_EXT_PROFILE + flags (with an extension only)
//   byte 14-15  extension length in 32-bit words
//   byte 16..   extension words in flag order (little-endian): 0x20 pts,
//               0x10 time, 0x08 VU, 0x04 real-time value block; then ppcp
//               command bytes up to the announced length
// Payload types: 0 command-only packets, 96 video, 97..127 then 96 again for
// file-transfer data.
//
// The pump sends command-only packets while no stream runs: every 250 ms,
// every 80 ms while real-time values are pending, nothing when there is
// nothing to acknowledge, repeat or send. While a stream runs the commands
// ride in the media packets instead.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "peer/transport/com.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtv.hpp"

#include <cstdint>

inline constexpr uint16_t RTP_EXT_PROFILE = 0x9C40;
inline constexpr uint16_t RTP_EXT_PTS = 0x20;
inline constexpr uint16_t RTP_EXT_TIME = 0x10;
inline constexpr uint16_t RTP_EXT_VU = 0x08;
inline constexpr uint16_t RTP_EXT_RTV = 0x04;

inline constexpr int32_t RTP_PT_COMMAND = 0;
inline constexpr int32_t RTP_PT_VIDEO = 96;

inline constexpr int32_t RTP_HEADER_SIZE = 12;
inline constexpr int32_t RTP_MAX_DATAGRAM = 1472; // UDP payload of a 1500-byte IPv4 packet
// Extension payload room of a pump packet: 1472 - 16 header - 4 time word.
inline constexpr int32_t RTP_PUMP_EXT_ROOM = 1452;

inline constexpr int64_t RTP_PUMP_PERIOD_NS = 250 * NSEC_PER_MSEC;
inline constexpr int64_t RTP_PUMP_FAST_PERIOD_NS = 80 * NSEC_PER_MSEC;

// A transmission hook put between the media packetisers and the connector.
struct rtp_sdr_hook : c3_obj {
    com_ops ops{};        // the hook's own media path (contexts: the hook)
    com_ops downstream{}; // the connector's operations, copied by rtp_sdr_set_hook
    // On "rtp_tx_queue", when a stream begins and ends.
    virtual void stream_begin() {}
    virtual void stream_end() {}
};

// Embedded in the peer. The fields after `media` are touched on
// "rtp_tx_queue" only (the packetisers run there too).
struct _rtp_sender {
    _ppcp* ppcp;           // retained
    _CONNECTOR* connector; // retained
    dispatch_queue* queue; // "rtp_tx_queue"
    com_ops ops;           // the connector's: pump, stream begin and end
    com_ops media;         // the media packetisers' (a hook replaces it)
    uint16_t seq[256];     // by payload type
    uint8_t timestamp[4];  // network order, written by the current stream's packetiser
    uint8_t ssrc[4];       // source identifier
    dispatch_source* pump_timer;
    rtv* rtv_block;     // retained; only the controller side has one
    uint8_t fast;       // the pump runs at 80 ms
    rtp_sdr_hook* hook; // retained
};

// The process-wide sending queue, created on first use and released by the
// process runtime's stop.
dispatch_queue* rtp_sdr_tx_queue();

void rtp_sdr_init(_rtp_sender* me, _ppcp* ppcp, rtv* values, _CONNECTOR* connector);
// Stops the pump timer and releases what init retained. Call it after
// rtp_sdr_pump_disable's callback has run.
void rtp_sdr_deinit(_rtp_sender* me);

// Writes the 12-byte header without extension and advances the counter of
// the payload type.
void rtp_sdr_put_header(_rtp_sender* me, uint8_t* buf, int32_t payload_type, bool marker);
// The same with an extension header when ext_size (bytes, a multiple of 4)
// is not 0.
void rtp_sdr_put_header_with_ext(_rtp_sender* me, uint8_t* buf, int32_t payload_type, bool marker,
                                 uint16_t profile, int32_t ext_size);

// Asynchronously on "rtp_tx_queue". The sender must stay alive until the
// callback of rtp_sdr_pump_disable has run.
void rtp_sdr_pump_enable(_rtp_sender* me);
void rtp_sdr_pump_disable(_rtp_sender* me, void (*fn)(void* ctx), void* ctx);
void rtp_sdr_kick(_rtp_sender* me);
// One pump tick; on "rtp_tx_queue".
void rtp_sdr_pump(_rtp_sender* me);

// On "rtp_tx_queue", by the media packetisers.
void rtp_sdr_stream_begin(_rtp_sender* me);
void rtp_sdr_stream_end(_rtp_sender* me);

void rtp_sdr_set_hook(_rtp_sender* me, rtp_sdr_hook* hook);
// For the media packetisers, before each frame or unit ("rtp_tx_queue").
// With a hook set, the commands due (and the acknowledgement) leave at once
// in a command datagram of their own straight to the connector, as the pump
// sends them, and true is returned: the media datagrams then carry no
// commands, since the hook holds media back and drops bursts of it, and a
// peer whose commands went with them would be taken as gone. Without a
// hook: false, and the commands ride in the media datagrams.
bool rtp_sdr_send_commands_apart(_rtp_sender* me);
