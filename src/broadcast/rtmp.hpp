// rtmp: the RTMP client connection over a connected TCP socket, plain or
// TLS, given as an esocket.
//
// rtmp_open runs the handshake (blocking, with a 20 s limit) and then starts
// the connection's serial queue "rtmp" with three sources: socket readable,
// socket writable and an "asap" data-add source that the connection triggers
// itself to go on without blocking. On that queue it cuts queued messages
// into 128-byte chunks (one chunk per run, the control stream 2 first),
// reassembles received chunks into messages, dumps every complete message
// (to the log at debug level unless another sink is set) and answers what a
// publisher must answer: Ping Request, Window Acknowledgement Size and the
// Acknowledgements of the received bytes; command messages resolve the
// pending answers of connect, createStream and publish.
//
// The server is outside input: a Set Chunk Size of 0 or above 2^31 - 1, or
// a message on more than 64 chunk streams (ids 0 to 15 and 48 others), is a
// protocol error (kind 2, EPROTO, one log line); messages above 262,144
// bytes are read and dropped; a new header in the middle of a message drops
// the partial one. Timestamps of 0xFFFFFF or more ride in the 4-byte
// extended field, on the continuation chunks of a message too, both ways.
//
// Errors (raised once, then the connection does nothing more and the owner
// closes it): kind 1 closed by the peer (end of stream, ECONNRESET, EPIPE),
// 2 system error (errno), 3 TLS error (the esocket's code and text),
// 4 the server does not take its part in the session: code 1 the handshake
// took more than 20 s, 2 peer version not 3 (both from rtmp_open), 3 the
// server has taken no byte of the queued data for 20 s, 4 a command (connect,
// createStream, publish) has had no answer for 20 s; the text says which.
// (Codes 5 to 7 are the publish session's: a refused command, a connect
// that cannot be sent, an error status from the server on a running
// stream.) Every error has a text: kind 1 says the server closed the
// connection (or the system's text of the reset). The two 20 s bounds are counted in ticks of 1 s on
// the connection's clock, so that a clock moved far at once counts one.
//
// Threads: rtmp_create, the setters and rtmp_open from any thread but the
// main queue (rtmp_open blocks); every other operation and every callback
// on the connection's queue (rtmp_queue). The connection never closes the
// socket: its owner destroys the esocket and closes the descriptor once the
// close has completed.
#pragma once

#include "broadcast/esocket.hpp"
#include "broadcast/rtmp_dump.hpp"
#include "broadcast/rtmp_rx_cs.hpp"
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern const c3_class rtmp_class;

struct rtmp_meta;

// Error kinds.
inline constexpr int32_t RTMP_ERR_CLOSED = 1;
inline constexpr int32_t RTMP_ERR_SYSTEM = 2;
inline constexpr int32_t RTMP_ERR_TLS = 3;
inline constexpr int32_t RTMP_ERR_SESSION = 4;
// Codes of kind 4.
inline constexpr int32_t RTMP_SESSION_HANDSHAKE_TIMEOUT = 1;
inline constexpr int32_t RTMP_SESSION_BAD_VERSION = 2;
inline constexpr int32_t RTMP_SESSION_SEND_STALLED = 3;
inline constexpr int32_t RTMP_SESSION_NO_ANSWER = 4;
inline constexpr int32_t RTMP_SESSION_REFUSED = 5;
inline constexpr int32_t RTMP_SESSION_NOT_SENT = 6;
inline constexpr int32_t RTMP_SESSION_STATUS_ERROR = 7;

// The text of kind 1 when the server ended the connection in order.
inline constexpr const char* RTMP_TEXT_CLOSED = "the server closed the connection";

inline constexpr int32_t RTMP_CHUNK_SIZE = 128;
inline constexpr int32_t RTMP_RX_MAX_MSG = 262144;
inline constexpr int32_t RTMP_RX_MAX_STREAMS = 64;
inline constexpr int64_t RTMP_HANDSHAKE_LIMIT_MS = 20000;
// The watch of a running connection: one tick a second; a send that has not
// moved, or an answer that has not come, for this many ticks is an error.
inline constexpr int64_t RTMP_WATCH_PERIOD_NS = 1000000000;
inline constexpr int32_t RTMP_WATCH_LIMIT_TICKS = 20;

// One message to send.
struct rtmp_msg {
    rtmp_msg* next;
    uint32_t msg_stream_id;
    int32_t type;
    uint32_t timestamp; // milliseconds
    uint8_t* data;
    int32_t length;
    int32_t sent;
    bool busy; // queued and not yet fully sent
    // Called when the last byte has been sent or when the message is dropped.
    void (*completion)(rtmp_msg* msg, void* ctx);
    void* completion_ctx;
};

// One allocation holding the record and length bytes (data points to them);
// the completion frees it. Allocation failure is fatal.
rtmp_msg* rtmp_msg_create(int32_t length);
// The completion of rtmp_msg_create: frees the message.
void rtmp_msg_free(rtmp_msg* msg, void* ctx);

// One sending chunk stream.
struct rtmp_tx_cs {
    int32_t cs_id;
    uint32_t last_msg_stream_id;
    int32_t last_type;
    uint32_t last_timestamp;
    uint32_t last_delta;
    int32_t last_length;
    rtmp_msg* first;
    rtmp_msg* last;
    // The last message's first header carried an extended timestamp, which
    // its continuation chunks repeat.
    bool ext_ts;
};

struct rtmp : c3_obj {
    rtmp();
    ~rtmp() override;

    int32_t error_kind = 0;
    int32_t error_code = 0;
    int32_t error_direction = 0; // 1 receiving, 2 sending, 0 during the open
    const char* error_text = nullptr;
    esocket* io = nullptr;
    c3_ref<dispatch_queue> queue;
    c3_ref<dispatch_source> tx_source, rx_source, asap_source, watch_source;
    bool tx_source_cancelled = false;
    bool rx_armed = false, tx_armed = false;
    uint8_t role = 0;
    bool error_raised = false;
    int32_t cancel_countdown = 0;
    int32_t rx_wants = 0, tx_wants = 0; // 2 readable, 4 writable, 8 at once
    uint8_t rx_hdr[20] = {};
    int32_t rx_held = 0;
    int32_t basic_hdr_len = 0, msg_hdr_len = 0;
    int32_t rx_chunk_size = RTMP_CHUNK_SIZE;
    int32_t tx_chunk_size = RTMP_CHUNK_SIZE;
    rtmp_rx_cs* rx_cur = nullptr;
    std::vector<rtmp_rx_cs> rx_streams; // never reallocated: room for the cap
    std::vector<std::unique_ptr<rtmp_tx_cs>> tx_streams;
    uint8_t tx_hdr[18] = {};
    int32_t tx_cur_index = 0;
    int32_t tx_hdr_sent = 0, tx_hdr_len = 0;
    int32_t tx_chunk_sent = 0, tx_chunk_len = 0;
    rtmp_tx_cs* control = nullptr;
    void (*error_cb)(void* ctx, int32_t kind) = nullptr;
    void* error_ctx = nullptr;
    void (*flushed_cb)(void* ctx) = nullptr;
    void* flushed_ctx = nullptr;
    // The pending answers of the server, one of each kind.
    void (*connect_cb)(void* ctx, bool ok) = nullptr;
    void* connect_ctx = nullptr;
    void (*create_stream_cb)(void* ctx, bool ok, int32_t stream_id) = nullptr;
    void* create_stream_ctx = nullptr;
    void (*publish_cb)(void* ctx, bool started, const char* status_code) = nullptr;
    void* publish_ctx = nullptr;
    // An error status that no waiting publish takes, once the publish has
    // started (publish_started: the publish callback reported the start).
    void (*status_error_cb)(void* ctx, const char* status_code) = nullptr;
    void* status_error_ctx = nullptr;
    bool publish_started = false;
    // The watch: ticks each pending answer has waited (connect, createStream,
    // publish), ticks the sender has waited without moving a byte.
    int32_t answer_ticks[3] = {};
    bool tx_blocked = false; // the last send would have blocked
    bool tx_moved = false;   // a byte went out since the last tick
    int32_t stall_ticks = 0;
    int32_t ack_window = 0;
    int32_t own_window_sent = 0;
    uint32_t bytes_received = 0; // wraps like the RTMP sequence number
    uint32_t bytes_acked = 0;
    std::string flash_version = "FMLE/3.0 (compatible; FMSc/1.0)";
    c3_ref<dispatch_queue> close_queue;
    void (*close_cb)(void* ctx) = nullptr;
    void* close_ctx = nullptr;
    bool closing = false;
    tdu_clock* clock = nullptr;
    rtmp_dump_sink dump_sink{rtmp_dump_to_log, nullptr};
};

// A new connection (count 1). clock: the handshake's time limit and the
// watch (NULL: the monotonic clock).
c3_ref<rtmp> rtmp_create(tdu_clock* clock = nullptr);
// fn (ctx, kind) is called once, on the queue, for the first error.
void rtmp_set_error_callback(rtmp* me, void (*fn)(void* ctx, int32_t kind), void* ctx);
// fn (ctx, code), on the queue, for every onStatus of level "error" that
// comes after the publish has started and does not answer a waiting publish
// (a server that ends a running stream); code as for the publish callback.
// One that comes before (an answer to FCPublish, say) passes unnoticed but
// for the dump. The connection goes on.
void rtmp_set_status_error_callback(rtmp* me, void (*fn)(void* ctx, const char* status_code), void* ctx);
void rtmp_set_flash_version(rtmp* me, const char* text);
// Where the dump of received messages goes (copied; before rtmp_open).
void rtmp_set_dump_sink(rtmp* me, const rtmp_dump_sink* sink);
// The blocking handshake, then the queue and the sources; true on success.
// On false the error fields tell why (no callback). Not on the main queue.
bool rtmp_open(rtmp* me, esocket* io, int32_t role);
bool rtmp_is_opened(const rtmp* me);
// The connection's queue (from a successful open until the close completed).
dispatch_queue* rtmp_queue(const rtmp* me);
// Copies the error fields; any output may be NULL.
void rtmp_get_error(const rtmp* me, int32_t* kind, int32_t* code, int32_t* direction, const char** text);
// The sending chunk stream id (2 to 65599), created empty when missing.
rtmp_tx_cs* rtmp_tx_get_cs(rtmp* me, int32_t id);
// Appends a message that is not busy; it becomes busy with 0 bytes sent.
void rtmp_tx_post_msg(rtmp* me, rtmp_tx_cs* cs, rtmp_msg* msg);
// Runs the send pump when the sender is idle.
void rtmp_tx_kick(rtmp* me);
// fn (ctx) once everything queued has been sent, or at once after an error
// (the queued messages are dropped then). One flush at a time.
void rtmp_tx_flush(rtmp* me, void (*fn)(void* ctx), void* ctx);
// Stops the sources; fn (ctx) runs on q once the connection is quiet. May be
// called once; from the queue after an open, from anywhere without one.
void rtmp_close(rtmp* me, void (*fn)(void* ctx), void* ctx, dispatch_queue* q);

// The commands of a publisher, built by rtmp_cmd. Each runs on the queue,
// posts its messages, kicks the sender and returns true when queued; false
// (nothing queued) when a message does not fit, the URL has no "://" or the
// callback's slot is taken already. The answers of the server run the
// callbacks on the queue, each once: connect fn (ctx, ok) on "_result" or
// "_error"; createStream fn (ctx, ok, stream id); publish fn (ctx, true,
// code) on the status "NetStream.Publish.Start", fn (ctx, false, code) on a
// status of level "error" while publish waits (code: the status code as the
// server sent it, cut to 63 bytes; for the call).
bool rtmp_connect(rtmp* me, const char* url, void (*fn)(void* ctx, bool ok), void* ctx);
bool rtmp_release_and_fcpublish(rtmp* me, const char* name);
bool rtmp_create_stream(rtmp* me, void (*fn)(void* ctx, bool ok, int32_t stream_id), void* ctx);
bool rtmp_publish(rtmp* me, uint32_t stream_id, const char* name, const rtmp_meta* meta,
                  void (*fn)(void* ctx, bool started, const char* status_code), void* ctx);
bool rtmp_send_metadata(rtmp* me, uint32_t stream_id, const rtmp_meta* meta);
bool rtmp_fcunpublish(rtmp* me, const char* name);
bool rtmp_close_stream(rtmp* me, uint32_t stream_id);
bool rtmp_delete_stream(rtmp* me, uint32_t stream_id);
