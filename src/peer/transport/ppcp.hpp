// ppcp: the reliable, ordered channel of short commands between two peers.
//
// Commands have no packets of their own: each direction's commands ride in
// the RTP header extensions of the packets that go that way, and every packet
// carries the acknowledgement that is due and every command not yet
// acknowledged, so a lost packet is repaired by the next one.
//
// Command on the wire, inside the extension data:
//   byte 0    sequence number (8 bits, per direction)
//   byte 1    command id (0 = ACK, carrying the last number received in order)
//   byte 2-3  payload length, 10 bits: low 2 bits of byte 2 are bits 8-9
//   byte 4..  payload, then zeros up to a multiple of 4
//
// Queues: reception, command and acknowledgement handlers and ppcp_reset run
// on "rx_queue"; a transmission (tx_begin ... tx_end) runs on the sending
// queue, one at a time; ppcp_put_cmd may be called from any queue.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_thread.hpp"

#include <atomic>
#include <cstdint>

inline constexpr int32_t PPCP_CMD_MAX_SIZE = 1024; // head included
inline constexpr int32_t PPCP_TX_FIFO_SIZE = 4096;
inline constexpr int32_t PPCP_MAX_PENDING = 127;

// The command vocabulary: X(name, id, trace name) per command, the name
// that traces print beside it (nullptr where the command has none, which
// reads "???" as an unknown id does).
#define PPCP_COMMANDS(X)                                                                                     \
    X(ACK, 0, "ACK")                                                                                         \
    X(HELLO, 1, "HELLO")                                                                                     \
    X(WELCOME, 2, "WELCOME")                                                                                 \
    X(BYE, 3, "BYE")                                                                                         \
    X(NAME, 4, "NAME")                                                                                       \
    X(CAP, 5, "CAP")                                                                                         \
    X(ANGLE, 6, "ANGLE")                                                                                     \
    X(SWITCH_CAP, 7, "SWITCH_CAP")                                                                           \
    X(SWITCH_REQ, 8, "SWITCH_REQ")                                                                           \
    X(SWITCH_ACK, 9, "SWITCH_ACK")                                                                           \
    X(CC_CAP, 10, "CC_CAP")                                                                                  \
    X(CC_CMD, 11, "CC_CMD")                                                                                  \
    X(CC_STATE, 12, "CC_STATE")                                                                              \
    X(AC_CAP, 14, "AC_CAP")                                                                                  \
    X(AC_CMD, 15, "AC_CMD")                                                                                  \
    X(AC_STATE, 16, "AC_STATE")                                                                              \
    X(STORAGE_STATE, 18, "STORAGE_STATE")                                                                    \
    X(BATTERY_STATE, 19, "BATTERY_STATE")                                                                    \
    X(LIVE_ON, 20, "LIVE_ON")                                                                                \
    X(LIVE_OFF, 21, "LIVE_OFF")                                                                              \
    X(LIVE_PREV, 22, "LIVE_PREV")                                                                            \
    X(REC_ON, 23, "REC_ON")                                                                                  \
    X(REC_OFF, 24, "REC_OFF")                                                                                \
    X(START_TIME, 25, "START_TIME")                                                                          \
    X(XFER_REQ, 40, "XFER_REQ")                                                                              \
    X(XFER_CANCEL, 41, "XFER_CANCEL")                                                                        \
    X(XFER_REFUSED, 42, "XFER_REFUSED")                                                                      \
    X(XFER_BEGIN, 43, "XFER_BEGIN")                                                                          \
    X(XFER_END, 44, "XFER_END")                                                                              \
    X(XFER_ACK, 45, "XFER_ACK")                                                                              \
    X(XFER_STAT, 46, "XFER_STAT")                                                                            \
    X(XFER_CONTROL, 47, "XFER_CONTROL")                                                                      \
    X(STREAM_REQ, 60, "STREAM_REQ")                                                                          \
    X(STREAM_STOP, 61, "STREAM_STOP")                                                                        \
    X(STREAM_REFUSED, 62, "STREAM_REFUSED")                                                                  \
    X(STREAM_BEGIN, 63, "STREAM_BEGIN")                                                                      \
    X(STREAM_END, 64, "STREAM_END")                                                                          \
    X(STREAM_STAT, 65, "STREAM_STAT")                                                                        \
    X(STREAM_CONTROL, 66, "STREAM_CONTRO")                                                                   \
    X(VUMETER_REQ, 70, "VUMETER_REQ")                                                                        \
    X(VUMETER_STOP, 71, "VUMETER_STOP")                                                                      \
    X(SYSTEM_ROTATION, 79, nullptr)                                                                          \
    X(PTZ_CAP, 80, "PTZ_CAP")                                                                                \
    X(PTZ_STATE, 82, "PTZ_STATE")                                                                            \
    X(RTV_FLUSH, 90, "RTV_FLUSH")                                                                            \
    X(ERROR, 100, "ERROR")                                                                                   \
    X(REMOVE_REQ, 108, "REMOVE_REQ")                                                                         \
    X(REMOVE_STATE, 109, "REMOVE_STATE")                                                                     \
    X(PUB_ASSIGN, 110, "PUB_ASSIGN")                                                                         \
    X(PUB_PROP, 112, "PUB_PROP")                                                                             \
    X(PUB_START, 113, "PUB_START")                                                                           \
    X(PUB_STOP, 114, "PUB_STOP")                                                                             \
    X(PUB_REFRESH, 115, "PUB_REFRESH")                                                                       \
    X(PUB_STATE, 116, "PUB_STATE")

// Command ids: PPCP_CMD_<name>.
enum : int32_t {
#define PPCP_CMD_ID(name, id, trace_name) PPCP_CMD_##name = id,
    PPCP_COMMANDS(PPCP_CMD_ID)
#undef PPCP_CMD_ID
};

// fn(ctx, id, payload, length): one command received in order.
typedef void (*ppcp_cmd_fn)(void* ctx, int32_t id, const uint8_t* payload, int32_t length);
// func(ctx, result): 1 when the command was acknowledged, 0 when the channel
// was reset before that.
typedef void (*ppcp_ack_fn)(void* ctx, int32_t result);

// What becomes of a command received out of order (a repeat, or one after a
// gap): dropped and acknowledged again with the last number received in
// order (the rule); taken as the first of the other side's numbering
// started over; or ignored, not even counted, so that no acknowledgement
// answers it.
inline constexpr int32_t PPCP_RX_DROP = 0;
inline constexpr int32_t PPCP_RX_RESTART = 1;
inline constexpr int32_t PPCP_RX_IGNORE = 2;
// fn(ctx, id): one of PPCP_RX_* for a command received out of order.
typedef int32_t (*ppcp_restart_fn)(void* ctx, int32_t id);

struct _ppcp_handler {
    ppcp_cmd_fn fn;
    void* ctx;
    uint8_t enabled;
};

struct _ppcp_ack_handler {
    ppcp_ack_fn func;
    void* ctx;
};

struct _ppcp : c3_obj {
    _ppcp_handler handlers[256];         // by command id; set before reception starts
    _ppcp_ack_handler ack_handlers[256]; // by sequence number; slot written by the queuing side
                                         // before the number is published, cleared on "rx_queue"
    std::atomic<uint8_t> rx_seq;         // last number received in order ("rx_queue" writes)
    std::atomic<uint32_t> tx_seq;        // last number queued (low 8 bits count)
    std::atomic<uint32_t> ack_seq;       // last number acknowledged by the other side
    std::atomic<int32_t> rx_count;       // commands received ("rx_queue" writes)
    int32_t rx_count_acked;              // rx_count when the last ACK was sent (sending queue)
    uint8_t fifo[PPCP_TX_FIFO_SIZE];     // queued commands in order
    std::atomic<int32_t> wr;             // write position: published after the bytes
    std::atomic<int32_t> rd;             // read position: moved by the sending queue
    uint8_t resync;                      // "rx_queue": take the next number as in order
    uint8_t cap;                         // sending queue: a transmission is open
    uint8_t ack_due;                     // sending queue
    int32_t tx_end;                      // sending queue: wr when the transmission opened
    int32_t tx_scan;                     // sending queue: first command not yet acknowledged
    tdu_cs* put_lock;                    // serialises the queuing sides among themselves
    ppcp_restart_fn restart_fn;          // set before reception starts; may be null
    void* restart_ctx;

    _ppcp();
    // Contract: no acknowledgement handler may still be set (reset first).
    ~_ppcp() override;
};

extern const c3_class ppcp_class;

c3_ref<_ppcp> ppcp_create();

void ppcp_set_handler(_ppcp* me, int32_t id, ppcp_cmd_fn fn, void* ctx);

// Lets fn decide, on "rx_queue", what becomes of a command received out of
// order: whether it starts the other side's numbering over (a peer that
// restarted and numbers from 1 again; the channel is then reset with
// ppcp_reset and the command taken as the first in order). Commands in
// order never reach fn. Set before reception starts.
void ppcp_set_restart_filter(_ppcp* me, ppcp_restart_fn fn, void* ctx);

// Queues one command; 0 or an error reported into the error ring:
// TDU_ERR_ILLEGAL_ARGUMENT when it would exceed PPCP_CMD_MAX_SIZE,
// TDU_ERR_OVERFLOW with 127 commands unacknowledged or no room in the ring.
// On failure the acknowledgement handler is never called.
int32_t ppcp_put_cmd(_ppcp* me, int32_t id, const void* payload, int32_t length, ppcp_ack_fn ack_fn,
                     void* ack_ctx);
// The largest payload the ring takes now (0 with 127 unacknowledged).
int32_t ppcp_put_room(_ppcp* me);

// Transmission, in this order on the sending queue: begin (false: nothing to
// send, stop here), get_size (bytes to reserve, max >= PPCP_CMD_MAX_SIZE),
// get_data (writes them), end.
bool ppcp_tx_begin(_ppcp* me);
int32_t ppcp_tx_get_size(_ppcp* me, int32_t max_size);
void ppcp_tx_get_data(_ppcp* me, int32_t size, uint8_t* dst);
void ppcp_tx_end(_ppcp* me);

// Handles the command bytes of one received extension: 0, or
// TDU_ERR_BAD_FORMAT (reported) when a command does not fit in the data;
// commands before it stay handled.
int32_t ppcp_rx_handle_data(_ppcp* me, const uint8_t* data, int32_t length);

// Fails every command not yet acknowledged (handlers called with 0) and takes
// the next received command as in order, whatever its number.
void ppcp_reset(_ppcp* me);

const char* ppcp_cmd_name(int32_t id);

// ---- parameter texts: items "key=value" separated by ';' ---------------------
// In escaped values ';' and '\' are preceded by '\'. Items are separated by a
// ';' that is not escaped.

// The raw span of the first item with this key; backslashes are not
// interpreted, so every ';' ends an item (for values written unescaped). An
// item without '=' has an empty value. Not found: false, both ends NULL.
bool ppcp_par_find(const char* text, int32_t length, const char* key, const char** value_begin,
                   const char** value_end);
// Copies the unescaped value of the first item with this key, cut at
// out_size - 1 bytes, terminated when out_size > 0.
bool ppcp_par_get(char* out, int32_t out_size, const char* text, int32_t length, const char* key);
// Writes value escaped and terminated; stops before a character (or escaped
// pair) that would leave no room for the NUL. Returns the bytes written
// without the NUL.
int32_t ppcp_par_enc_val(char* dst, int32_t max, const char* value);
// Append "key=value" (after ';' when text is not empty) to the terminated
// text when all of it and its NUL fit in capacity; else text is unchanged and
// the result false.
bool ppcp_par_add_str(char* text, int32_t capacity, const char* key, const char* value);
bool ppcp_par_add_enc(char* text, int32_t capacity, const char* key, const char* value);
bool ppcp_par_add_int(char* text, int32_t capacity, const char* key, int32_t value);
bool ppcp_par_add_float(char* text, int32_t capacity, const char* key, float value);
