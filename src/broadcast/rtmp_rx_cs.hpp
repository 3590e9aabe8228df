// rtmp_rx_cs: one chunk stream that the RTMP connection receives, with the
// message being reassembled on it. The connection owns the records and
// their buffers and touches them on its queue only; the message dump reads
// a record whose message is complete.
#pragma once

#include <cstdint>

struct rtmp_rx_cs {
    int32_t cs_id;
    // The 4 bytes exactly as received (little-endian on the wire).
    uint32_t msg_stream_id;
    int32_t type;
    // Absolute, in milliseconds.
    uint32_t timestamp;
    uint32_t ts_delta;
    int32_t length;
    // The message bytes (length of them); NULL while a message is skipped.
    uint8_t* msg;
    int32_t offset;
    // Bytes of the current chunk still to be read.
    int32_t chunk_left;
    uint8_t* alloc;
    int32_t alloc_size;
};
