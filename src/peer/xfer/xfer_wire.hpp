// The media file transfer on the wire: the data packet that carries one
// 1024-byte block of a file, the payload types a peer gives its transfers,
// and the binary commands a receiver sends (XFER_ACK, XFER_CONTROL,
// XFER_STAT). Binary payloads are little-endian unless a field says
// otherwise.
//
// Everything here is pure: parsers of outside bytes that never trust a
// length, and writers into the caller's buffers. Any thread.
#pragma once

#include <cstdint>

inline constexpr int32_t XFER_BLOCK_SIZE = 1024;
// version, payload type, sequence number, timestamp, source identifier, tag,
// block number.
inline constexpr int32_t XFER_HEADER_SIZE = 20;
inline constexpr int32_t XFER_PACKET_MAX = XFER_HEADER_SIZE + XFER_BLOCK_SIZE;
inline constexpr uint32_t XFER_SSRC = 0x22222222;
// The payload type the first transfer of a peer counts from; it is also the
// video payload type, which a transfer never takes.
inline constexpr int32_t XFER_FIRST_LAST_PT = 96;
inline constexpr int32_t XFER_MAX_CONTROL_ITEMS = 64;

// Results of a transfer, in XFER_REFUSED, XFER_END and the result callbacks.
inline constexpr int32_t XFER_RES_PROGRESS = 0;
inline constexpr int32_t XFER_RES_DONE = 1;
inline constexpr int32_t XFER_RES_NOT_FOUND = 3;
inline constexpr int32_t XFER_RES_FILE_ERROR = 4;
inline constexpr int32_t XFER_RES_CANCELLED = 5;

// What a result of the sender's means, for log lines ("unknown result" for
// a value the protocol does not give).
const char* xfer_wire_result_text(int32_t result);

// The payload type after last: the next of 97..127 in turn, wrapping to 97.
// 96 is skipped: a transfer on it would be taken for video, and a receiver
// learns the type from XFER_BEGIN anyway.
int32_t xfer_wire_next_pt(int32_t last);
// Blocks of a file of size bytes (0 for an empty or negative size).
int64_t xfer_wire_block_count(int64_t size);
// Writes the 20 header bytes of the packet of block.
void xfer_wire_put_header(uint8_t* out, int32_t pt, uint16_t seq, uint32_t block);

// XFER_ACK: byte 0 is 1, byte 1 the payload type, bytes 2-3 zero, bytes 4-7
// the first block (big-endian, a multiple of 8), then bitmap bytes, bit 7 of
// byte k for block first + 8k.
struct xfer_wire_ack {
    int32_t pt;
    uint32_t first_byte; // index into the sender's bitmap: first block / 8
    const uint8_t* bits; // into the payload
    int32_t count;
};
enum : int32_t {
    XFER_WIRE_ACK_OK = 0,
    XFER_WIRE_ACK_IGNORED = 1,   // not an acknowledgement of this kind
    XFER_WIRE_ACK_MALFORMED = 2, // too short: the caller warns
};
int32_t xfer_wire_ack_parse(const uint8_t* payload, int32_t length, xfer_wire_ack* out);
// Writes an acknowledgement (for tests and receivers); returns its length, or
// 0 when it does not fit in size bytes.
int32_t xfer_wire_ack_build(uint8_t* out, int32_t size, int32_t pt, uint32_t first_block, const uint8_t* bits,
                            int32_t count);

// XFER_CONTROL: byte 0 the payload type, bytes 1-3 zero, then 1 to 64 items
// of 8 bytes: 16-bit delay in milliseconds after the previous item, two
// unused bytes, signed 32-bit rate in bytes per second.
struct xfer_wire_control {
    int32_t pt;
    int32_t count;
    uint16_t delay_ms[XFER_MAX_CONTROL_ITEMS];
    int32_t rate[XFER_MAX_CONTROL_ITEMS];
};
// False for a payload to ignore (a length that is not 4 + 8n with n >= 1, or
// more than 64 items).
bool xfer_wire_control_parse(const uint8_t* payload, int32_t length, xfer_wire_control* out);
int32_t xfer_wire_control_build(uint8_t* out, int32_t size, const xfer_wire_control* control);

// XFER_STAT: exactly 12 bytes, three signed 32-bit values.
struct xfer_wire_stat {
    int32_t d;
    int32_t n;
    int32_t delay;
};
bool xfer_wire_stat_parse(const uint8_t* payload, int32_t length, xfer_wire_stat* out);
// What the statistics line prints: count = n / d * 1000 (integer), rate =
// max(count - 2 * delay, 10000) / sources. False, with nothing written, when
// d or sources is 0: there is nothing to divide by.
bool xfer_wire_stat_figures(const xfer_wire_stat* stat, int32_t sources, int64_t* count, int64_t* rate);
