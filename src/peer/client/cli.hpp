// The controller-side client: the controller's end of the peer protocol.
//
// A client connects to one camera-side server over one UDP socket, says
// HELLO, keeps what the server announces (version, product, names,
// capability, configuration-switch capability) and sends every controller
// command. What the server sends reaches the delegate record.
//
// Queues: command handlers run on "rx_queue" and call the delegate there; the
// send operations, cli_connect_udp and cli_close are called on the main queue
// (the peer queue). The pump runs on "rtp_tx_queue".
//
// Lifetime: a client connects once; cli_close ends the connection and keeps
// the client alive until its completion has run on the main queue.
#pragma once

#include "foundation/tdu_clock.hpp"
#include "foundation/tdu_saddr.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/vclock.hpp"
#include "media/mflow/mflow_vcontext.hpp"
#include "peer/base/peer.hpp"
#include "peer/depac/depac.hpp"
#include "peer/depac/mflow_vdec_fifo.hpp"
#include "peer/control/ac.hpp"
#include "peer/control/cc.hpp"
#include "peer/control/ptz.hpp"
#include "peer/control/rec_conf.hpp"
#include "peer/control/rmon.hpp"
#include "peer/control/src_conf.hpp"
#include "peer/server/svr.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The protocol version the client announces in HELLO.
inline constexpr int32_t CLI_PROTOCOL_MAJOR = 1;
inline constexpr int32_t CLI_PROTOCOL_MINOR = 9;

// Connection states.
inline constexpr int32_t CLI_STATE_IDLE = 0;
inline constexpr int32_t CLI_STATE_CONNECTED = 3;

// Liveness: a source that vanished without BYE sends nothing more, and
// whatever waits for it (a stream, a transfer, a command's acknowledgement,
// a recording made for the client) would wait for good. While the client waits for its source and has heard
// nothing from it (not one datagram) for CLI_PROBE_TIME_US, it probes the
// source with a command the source must acknowledge (RTV_FLUSH, which a
// source only acknowledges). A source that leaves the probe unacknowledged
// for CLI_PROBE_TIME_US more while the pump repeats it is gone: its transfers
// end with 4 (keeping what they received for a later request) and the
// delegate's peer_says_bye is called with reason 0, as for a BYE without a
// reason (cli_source_gone tells the two apart). The same bound as the camera
// side gives a silent controller: a live source answers a probe within a
// few pump periods, and a source that loses datagrams for seconds on end
// is not cut off. A gone source is known 20 to 22 s after its last datagram.
inline constexpr int64_t CLI_PROBE_TIME_US = 10 * 1000 * 1000;
// How often the client looks whether its source fell silent.
inline constexpr int64_t CLI_LIVENESS_TICK_NS = 1000 * 1000 * 1000;

// BYE reasons the client sends.
inline constexpr int32_t CLI_BYE_CLOSING = 1;
inline constexpr int32_t CLI_BYE_VERSION = 4;

// Camera-control text generations, from CC_CAP.
inline constexpr int32_t CLI_CC_CLASS_NONE = 0;
inline constexpr int32_t CLI_CC_CLASS_N1 = 1;
inline constexpr int32_t CLI_CC_CLASS_N2 = 2;

// The delegate record. Every slot may be empty (not called). Pointer
// arguments are valid for the call only. Called on "rx_queue".
struct _cli_delegate {
    void* context;
    void (*peer_says_welcome)(void* ctx);
    void (*peer_says_bye)(void* ctx, int32_t reason);
    void (*rec_start_time)(void* ctx, const char* mid, int64_t time);
    void (*name)(void* ctx, const char* host_name, const char* source_name);
    void (*cc_cap)(void* ctx, const ::cc_cap* cap);
    void (*cc_state)(void* ctx, const ::cc_cmd* state);
    void (*ac_cap)(void* ctx, const ::ac_cap* cap);
    void (*ac_state)(void* ctx, const ::ac_cmd* state);
    void (*ptz_cap)(void* ctx, const ::ptz_cap* cap);
    void (*ptz_state)(void* ctx, const ::ptz_state* state);
    void (*conf_switch_ack)(void* ctx, int32_t id, const uint8_t* payload, int32_t length);
    void (*storage_state)(void* ctx, const ::rmon_storage_state* state);
    void (*battery_state)(void* ctx, const ::rmon_battery_state* state);
    void (*srot_state)(void* ctx, const int32_t* rotation);
    void (*remove_state)(void* ctx, const char* mid, int32_t result, float progress);
};

extern const c3_class client_class;

// One VU-meter output: levels go to the meter on its queue.
struct _client_vumeter_output {
    c3_ref<mflow_vumeter> meter;
    c3_ref<dispatch_queue> queue;
};

struct _client : _peer {
    // Media receive path (stream set-up and rate control).
    std::atomic<int32_t> codec{0}; // MEDIA_CODEC_* of the current stream, 0 none
    std::atomic<int32_t> payload_type{96};
    std::atomic<bool> _rate_control_enabled{false};
    std::atomic<int32_t> angle{0}; // the last ANGLE sent
    std::atomic<int32_t> warm_up{10};
    std::atomic<bool> auto_stream_control{true};
    int32_t resync_delay = 0;
    int32_t resync_max = 0;

    // "rx_queue": the decode path of the current stream and the frame output
    // it is bound to. depac_pt: the payload type the depacketiser is
    // registered under.
    c3_ref<_depac> depac;
    c3_ref<mflow_vdec_fifo> _dec_fifo;
    int32_t _depac_pt = -1;
    float stream_par = 1.0f;
    int32_t stream_rot = 0;
    std::vector<uint8_t> avcC; // decoded, at most 384 bytes
    c3_ref<vcontext> mixer_context;
    int32_t mixer_channel = 0;
    c3_ref<dispatch_queue> mixer_queue;
    c3_ref<vclock> mixer_clock;
    c3_ref<dispatch_queue> clock_queue;
    c3_ref<mflow_vdec_info> dec_info;
    // "rx_queue", or the caller's thread while the client has no connector.
    std::vector<_client_vumeter_output> _vumeter_output_list;

    // Clock-offset estimator ("rx_queue"): sender and receiver time
    // (unwrapped), offset, window count, window minimum, best deviation.
    // warm_up counts the samples still to take before the offset is used.
    int64_t est_sender_time = 0;
    int64_t est_receiver_time = 0;
    int64_t est_offset = 0;
    int32_t est_window_count = 0;
    int32_t est_window_min = 0;
    int32_t est_best_dev = 0;
    std::atomic<int32_t> m2os_offset{0}; // low 32 bits of est_offset once warmed up

    // Close (main queue): the completion of a pending close.
    void (*close_callback)(void* ctx) = nullptr;
    void* close_ctx = nullptr;
    std::atomic<int32_t> close_steps{0};
    // Set once by cli_set_delegate, before connecting; delegate_owner (when
    // given) is retained to keep the record alive.
    const _cli_delegate* delegate = nullptr;
    c3_ref<c3_obj> delegate_owner;

    // Liveness ("rx_queue", the timer on the client's clock): the datagrams
    // counted when the source was last heard and when that was; a probe is
    // out (queued when probe_queued) since probe_start_us. source_gone and
    // gone_silent_ms are read anywhere once the owner was told.
    tdu_clock* clock = nullptr; // not owned; outlives the client
    c3_ref<dispatch_source> liveness_timer;
    uint32_t heard_datagrams = 0;
    int64_t heard_us = 0;
    uint8_t probing = 0;
    uint8_t probe_queued = 0;
    int64_t probe_start_us = 0;
    std::atomic<bool> stream_asked{false}; // STREAM_REQ sent, no STREAM_STOP since
    std::atomic<bool> rec_asked{false};    // REC_ON sent, no REC_OFF since
    std::atomic<bool> source_gone{false};
    std::atomic<int64_t> gone_silent_ms{0};

    std::atomic<int32_t> connection_state{CLI_STATE_IDLE};
    std::atomic<bool> connected_once{false};
    std::atomic<bool> bye_sent{false}; // a BYE was queued on this connection

    // What the server announced: written on "rx_queue", read anywhere.
    std::atomic<bool> multi_source{false};
    std::atomic<bool> has_audio{false};
    std::atomic<bool> has_video{false};
    std::atomic<bool> post_switch_info_available{false};
    std::atomic<bool> provides_audio{false};
    std::atomic<bool> stereo{false};
    std::atomic<bool> provides_video{false};
    std::atomic<int32_t> frame_width{0};
    std::atomic<int32_t> frame_height{0};
    std::atomic<float> frame_aspect_ratio{16.0f / 9.0f};
    std::atomic<float> pixel_aspect_ratio{1.0f};
    std::atomic<int32_t> camera_position{0}; // 0 unknown, 1 back, 2 front
    std::atomic<float> field_of_view{0};
    std::atomic<int32_t> system_rotation{0};
    std::atomic<int32_t> cc_class{CLI_CC_CLASS_NONE};
    std::atomic<uint8_t> remove_supported{0};

    // Guarded by info_lock: the switch capability (decoded on "rx_queue"),
    // its text (replaced on the main queue) and the peer's product (written
    // on "rx_queue", read on the main queue).
    mutable std::mutex info_lock;
    src_conf_switch_cap switch_cap{};
    std::string switch_cap_text;
    bool switch_cap_text_set = false;

    _client();
    ~_client() override;
};

// A new client (peer state 3, not connected). Its liveness watch follows
// clock (NULL: the monotonic clock), which must outlive the client.
// Allocation failure is fatal.
c3_ref<_client> cli_create(tdu_clock* clock = nullptr);
// Sets the delegate record (kept by pointer; owner, when given, is retained
// while the client lives). Before connecting.
void cli_set_delegate(_client* cli, const _cli_delegate* delegate, c3_obj* owner = nullptr);
// Connects to the server at address and sends HELLO. Once per client:
// TDU_ERR_ILLEGAL_STATE for a second call, even after a close; a socket
// error when no socket could be made (the client then stays unconnected).
int32_t cli_connect_udp(_client* cli, const tdu_saddr* address);
// Ends the connection: BYE reason 1 when none was sent yet, then the pump,
// the socket, the transfers and the channel stop; fn(ctx) runs once on the
// main queue when all is done. TDU_ERR_ILLEGAL_STATE when not connected or a
// close is pending.
int32_t cli_close(_client* cli, void (*fn)(void* ctx), void* ctx);
void cli_set_auto_stream_control(_client* cli, bool on);
// True once the source was taken as gone (see CLI_PROBE_TIME_US), with how
// long nothing had come from it then (ms). Any queue.
bool cli_source_gone(const _client* cli, int64_t* silent_ms = nullptr);

// The decoded switch capability and its text, copied under the lock.
src_conf_switch_cap cli_conf_switch_cap(const _client* cli);
std::string cli_conf_switch_cap_text(const _client* cli);
// The peer's product ("" when none).
std::string cli_peer_product(const _client* cli);
bool cli_has_peer_product(const _client* cli);

// Senders (main queue). Each returns 0 when the command was queued, or a
// negative error (reported) when it was not; an acknowledgement handler is
// called only for a queued command.
int32_t cli_send_stream_req(_client* cli, const _peer_stream_req_params* params);
int32_t cli_send_stream_stop(_client* cli);
int32_t cli_send_vumeter_req(_client* cli);
int32_t cli_send_vumeter_stop(_client* cli);
int32_t cli_send_live_on(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx);
int32_t cli_send_live_off(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx);
int32_t cli_send_live_prev(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx);
// The server reads name, MID and group id raw: a value holding ';', '\' or
// a control character is refused (TDU_ERR_ILLEGAL_ARGUMENT, one log line).
int32_t cli_send_rec_start(_client* cli, const char* name, const char* mid, const char* gid,
                           const rec_conf* conf, ppcp_ack_fn ack_fn, void* ack_ctx);
int32_t cli_send_rec_stop(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx);
int32_t cli_send_angle(_client* cli, int32_t angle, ppcp_ack_fn ack_fn, void* ack_ctx);
int32_t cli_send_name(_client* cli, const char* name, const char* product, ppcp_ack_fn ack_fn, void* ack_ctx);
int32_t cli_send_cc_cmd(_client* cli, const cc_cmd* cmd);
int32_t cli_send_ac_cmd(_client* cli, const ac_cmd* cmd);
int32_t cli_send_stream_control(_client* cli, const stream_control* entries, int32_t count);
int32_t cli_send_conf_switch(_client* cli, const src_conf* conf);
// Merges the values into the real-time block; kicks the pump when the block
// had nothing pending.
void cli_send_ptz_rtv(_client* cli, const ptz_rtv* values);
// BYE through the client, so that the close knows one was sent.
int32_t cli_send_bye(_client* cli, int32_t reason, ppcp_ack_fn ack_fn, void* ack_ctx);

// ---- media receive path ----------------------------------------------------
// Binds the stream's pictures to channel of context (retained, as are the
// clock and both queues; clock and clock_queue may be NULL) and rebuilds the
// decode path for the running stream. A clock with a resync maximum other
// than 0 paces the pictures by a throttle on that clock; otherwise they go
// on as they are decoded. Any queue.
void cli_enable_video_to_mixer(_client* cli, vcontext* context, int32_t channel, dispatch_queue* mixer_queue,
                               vclock* clock, dispatch_queue* clock_queue);
// Drops the frame output and tears the decode path down; then fn(ctx), on
// "rx_queue" (fn may be NULL). Any queue.
void cli_disable_video_to_mixer(_client* cli, void (*fn)(void* ctx), void* ctx);
// Levels of the stream's VU word go to meter on queue (both required and
// retained). Any queue.
void cli_enable_vumeter_output(_client* cli, mflow_vumeter* meter, dispatch_queue* queue);
// Removes the first output of meter, then fn(ctx) (may be NULL): on
// "rx_queue" while connected, else at once.
void cli_disable_vumeter_output(_client* cli, mflow_vumeter* meter, void (*fn)(void* ctx), void* ctx);
// The depacketisers' resync delay and maximum (µs), for the current and
// every later decode path. Any queue.
void cli_set_resync_delay(_client* cli, int32_t delay, int32_t max);
// The decoders write what they decode here (not retained for the caller).
mflow_vdec_info* cli_video_decoder_info(_client* cli);
// The estimated offset of the local clock from the server's time word (µs,
// low 32 bits): false until ten usable time words have come since the
// client was created or closed.
bool cli_m2os(_client* cli, int32_t* offset);
// One time word (and its packet's receive time, both non-zero) into the
// clock-offset estimator ("rx_queue"; exposed for the tests).
void cli_clock_sample(_client* cli, uint32_t time_word, uint32_t receive_time);

// True when a value the server reads without unescaping (it ends at the next
// ';') is safe to send: no ';', no '\' and no control character.
bool cli_raw_value_ok(const char* value);

// The command handlers and the header-extension parser, as "rx_queue" runs
// them (exposed for the tests and the fuzz target).
void cli_handle_cmd(void* ctx, int32_t id, const uint8_t* payload, int32_t length);
void cli_rx_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t receive_time);
