// The peer base: what the camera-side server and the controller-side client
// share.
//
// A peer owns the command channel, the UDP connector (created by the
// subclass), the receive demultiplexer, the RTP sender with its pump and the
// real-time value object. It knows the other side's protocol version and
// product, keeps the file-transfer lists and the publishing delegate, and
// provides the commands both sides send (stream begin and end, BYE, ERROR,
// START_TIME, media removal, publishing) and the handlers of ERROR (logged,
// and handed to the owner's error handler when one is set) and of the
// publishing commands.
//
// Queues: command handlers run on "rx_queue"; whatever they hand to an owner
// goes to the peer queue (the main queue). Senders may be called from any
// queue: they only queue into the channel.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/dispatch.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "peer/transport/rtph.hpp"
#include "peer/transport/rtv.hpp"
#include "peer/transport/udp_con.hpp"

#include <atomic>
#include <cstdint>

// Peer states, driven by the subclasses.
inline constexpr int32_t PEER_STATE_WAIT_HELLO = 1;
inline constexpr int32_t PEER_STATE_HELLO_TAKEN = 2;
inline constexpr int32_t PEER_STATE_CONNECTED = 3;

// Width, height, rotation (degrees) and pixel aspect ratio of a stream.
struct _peer_stream_params {
    int32_t w;
    int32_t h;
    int32_t rot;
    float par;
};

// The publishing delegate; an empty slot is not called. Texts are valid for
// the call. Called on the peer queue.
struct _peer_pub_delegate {
    void* ctx;
    void (*assign)(void* ctx, const char* pub, const char* mid);
    void (*set_property)(void* ctx, const char* pub, const char* key, const char* value);
    void (*start)(void* ctx, const char* pub);
    void (*stop)(void* ctx, const char* pub);
    void (*state_request)(void* ctx, const char* pub);
    void (*state_notification)(void* ctx, const char* pub, int32_t state, int32_t result, float progress);
};

struct _peer;

extern const c3_class peer_class;

struct _peer : c3_obj {
    // Owned.
    c3_ref<_ppcp> ppcp;
    c3_ref<_UDP_CONNECTOR> connector; // created by the subclass
    _rtph rtph{};                     // initialised by the subclass
    _rtp_sender sender{};             // initialised by the subclass
    c3_ref<dispatch_queue> queue;     // the peer queue: the main queue
    c3_ref<c3_obj_list> xfer_srcs;    // transfer sources
    c3_ref<c3_obj_list> xfer_waiting; // requested sources waiting for a turn, in order ("rx_queue")
    c3_ref<c3_obj_list> xfer_dsts;    // transfer destinations
    c3_ref<rtv> rtv_values;
    // "rx_queue": the payload type of the last transfer; the epoch that
    // peer_end_transfers advances, so that a transfer still resolving when
    // its controller left never begins.
    int32_t last_xfer_pt = 96;
    uint32_t xfer_epoch = 0;
    // "rx_queue": transfers holding a turn (resolving, opening or sending);
    // the sending threads whose schedule lets them send now, which share
    // the allowed rate (each thread counts itself).
    int32_t xfer_turns = 0;
    std::atomic<int32_t> xfer_sending{0};
    // Written on the peer queue, read on "rx_queue": the transfer rate
    // scheduler's last grant to the other side's transfers: the payload type
    // it let send and when its rate runs out (ns of the scheduler's clock).
    // A grant to another transfer begins no sooner, so that the schedules
    // sent never grant one source two rates at once.
    std::atomic<int32_t> xfer_grant_pt{-1};
    std::atomic<int64_t> xfer_grant_end_ns{0};
    // Written on "rx_queue" (and by the subclass' own steps), read anywhere.
    std::atomic<int32_t> state{0};
    // The end-of-transfers notification ("rx_queue").
    uint8_t end_xfer_pending = 0;
    void (*end_xfer_fn)(void* ctx) = nullptr;
    void* end_xfer_ctx = nullptr;
    // The other side's version (0 until known) and product; "rx_queue".
    std::atomic<int32_t> peer_major{0};
    std::atomic<int32_t> peer_minor{0};
    char* peer_product = nullptr; // heap text
    // Called with the product of the progress of the transfers that report
    // to the peer, on the peer queue.
    void (*xfer_progress_fn)(void* ctx, float progress) = nullptr;
    void* xfer_progress_ctx = nullptr;
    // Feature flags of the other side, set by the subclass.
    std::atomic<uint8_t> vumeter_rt_data{0};
    std::atomic<uint8_t> multi_far{0};
    std::atomic<uint8_t> conf_switch{0};
    std::atomic<uint8_t> downscale_rplus{0};
    std::atomic<uint8_t> old_cc_format{0};
    // Peer queue.
    _peer_pub_delegate pub_delegate{};
    // Peer queue: called with the code and text of each ERROR the other
    // side sends once it has said HELLO.
    void (*error_fn)(void* ctx, int32_t code, const char* message) = nullptr;
    void* error_ctx = nullptr;

    // Creates the channel, the transfer lists and the real-time values,
    // takes the main queue as peer queue and installs the handlers of the
    // transfer, ERROR and publishing commands.
    _peer();
    ~_peer() override;
};

void peer_set_queue(_peer* peer, dispatch_queue* queue);
// Copies the record; NULL clears every slot. On the peer queue.
void peer_set_pub_delegate(_peer* peer, const _peer_pub_delegate* delegate);
void peer_set_xfer_progress(_peer* peer, void (*fn)(void* ctx, float progress), void* ctx);
// The error handler (NULL: none); the message is valid for the call. On the
// peer queue.
void peer_set_error_handler(_peer* peer, void (*fn)(void* ctx, int32_t code, const char* message), void* ctx);
// Ends every transfer (their controller is gone: no XFER_END follows);
// fn(ctx) runs on the peer queue when no transfer source is left. Any queue.
void peer_end_transfers(_peer* peer, void (*fn)(void* ctx), void* ctx);

// 1 when the other side's version is above major.minor, -1 below, 0 equal.
int32_t peer_compare_version(const _peer* peer, int32_t major, int32_t minor);
// The reason BYE carries to the other side's version: reasons it does not
// know become 4.
int32_t peer_bye_reason_for_version(int32_t major, int32_t minor, int32_t reason);

// Senders: each queues one command (BYE and ERROR also kick the sender).
// A payload that does not fit is not sent.
// BYE: 0, or the channel's error, in which case ack_fn is never called.
int32_t peer_send_bye(_peer* peer, int32_t reason, ppcp_ack_fn ack_fn, void* ack_ctx);
void peer_send_error(_peer* peer, int32_t code, const char* message);
void peer_send_start_time(_peer* peer, const char* mid, int64_t start_time);
void peer_send_stream_refused(_peer* peer);
void peer_send_stream_begin(_peer* peer, const _peer_stream_params* params);
void peer_send_stream_begin_avc(_peer* peer, const _peer_stream_params* params, const uint8_t* avcc,
                                int32_t length);
void peer_send_stream_end(_peer* peer);
// REMOVE_REQ: 0, or an error (a media id that does not fit, or the
// channel's), in which case ack_fn is never called.
int32_t peer_send_remove_req(_peer* peer, const char* mid, uint32_t signature, ppcp_ack_fn ack_fn = nullptr,
                             void* ack_ctx = nullptr);
void peer_send_remove_state(_peer* peer, const char* mid, int32_t result, float progress);
void peer_send_pub_assign(_peer* peer, const char* pub, const char* mid);
void peer_send_pub_prop(_peer* peer, const char* pub, const char* key, const char* value);
void peer_send_pub_start(_peer* peer, const char* pub);
void peer_send_pub_stop(_peer* peer, const char* pub);
void peer_send_pub_refresh(_peer* peer, const char* pub);
void peer_send_pub_state(_peer* peer, const char* pub, int32_t state, int32_t result, float progress);
