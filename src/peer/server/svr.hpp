// The camera-side server: the camera's end of the peer protocol.
//
// A server listens on one UDP port, admits one controller at a time,
// negotiates the protocol version and the controller's feature flags (HELLO,
// WELCOME, BYE), turns every command it receives into one call of its
// delegate record and formats the commands and states the camera sends.
//
// Queues: everything received is handled on "rx_queue" (header extension,
// commands, the state changes of HELLO, welcome and disconnect) and, unless
// the delegate record names a queue, the delegate is called there. The send
// operations are called on the main queue (the peer queue); they only queue
// into the channel, the pump carries the commands.
//
// Lifetime: a started server keeps itself alive while it listens; svr_stop
// closes its sockets and stops its pump, after which the last c3_release
// destroys it.
#pragma once

#include "peer/base/peer.hpp"
#include "peer/control/ac.hpp"
#include "peer/control/cc.hpp"
#include "peer/control/ptz.hpp"
#include "peer/control/rec_conf.hpp"
#include "peer/control/rmon.hpp"
#include "peer/control/src_conf.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

inline constexpr int32_t SVR_FIRST_PORT = 1977;
inline constexpr int32_t SVR_LAST_PORT = 9999;
// The protocol version the server speaks (WELCOME).
inline constexpr int32_t SVR_PROTOCOL_MAJOR = 1;
inline constexpr int32_t SVR_PROTOCOL_MINOR = 9;

// How long a probed controller may leave its commands unacknowledged before
// it is taken as gone (see svr_create).
inline constexpr int64_t SVR_PROBE_TIME_US = 10 * 1000 * 1000;
// How long after the last command taken from the held address a HELLO
// that is out of order is still taken as a repeat (see svr_create).
inline constexpr int64_t SVR_RESTART_QUIET_US = 1000 * 1000;
// How often the server looks whether a busy source's controller went silent.
inline constexpr int64_t SVR_LIVENESS_TICK_NS = 1000 * 1000 * 1000;

// BYE reasons the camera side sends.
inline constexpr int32_t SVR_BYE_CLOSING = 1;
inline constexpr int32_t SVR_BYE_NOT_READY = 3;
inline constexpr int32_t SVR_BYE_REFUSED = 4;

// Camera positions the CAP announces ("pos"); any other value is "unknown".
inline constexpr int32_t SVR_CAMERA_POSITION_NONE = 0; // not announced
inline constexpr int32_t SVR_CAMERA_POSITION_BACK = 1;
inline constexpr int32_t SVR_CAMERA_POSITION_FRONT = 2;

// The parameters of a stream request; 0 when absent.
struct _peer_stream_req_params {
    int32_t quality_mode; // 2 for "hq"
    int32_t max_width;
    int32_t max_height;
    int32_t downscale;
    int32_t codec; // MEDIA_CODEC_*
};

// One entry of a stream-control schedule (8 bytes, little-endian on the wire).
struct stream_control {
    uint16_t delay; // milliseconds after the previous entry (the first: after receipt)
    uint16_t reserved;
    uint16_t value; // for the encoder
    uint16_t rate;  // frame rate in hundredths of a frame per second
};

// The schedule handed over before every stream request.
extern const stream_control svr_default_stream_control[4];

// The delegate record. Pointer arguments are valid for the call only.
struct _svr_delegate {
    void* context;
    dispatch_queue* queue; // NULL: slots are called on "rx_queue"
    void (*peer_says_hello)(void* ctx);
    void (*peer_says_bye)(void* ctx, int32_t reason);
    void (*live_on)(void* ctx);
    void (*live_off)(void* ctx);
    void (*live_prev)(void* ctx);
    void (*start_rec)(void* ctx, const char* name, const char* mid, const char* gid, const ::rec_conf* conf);
    void (*stop_rec)(void* ctx);
    void (*angle)(void* ctx, int32_t angle);
    void (*name)(void* ctx, const char* host_name);
    void (*stream_req)(void* ctx, ::_peer_stream_req_params* params, ::_rtp_sender* sender);
    void (*stream_stop)(void* ctx);
    void (*stream_set_theo_rate)(void* ctx);
    void (*stream_get_real_rate)(void* ctx);
    void (*stream_control)(void* ctx, ::stream_control* entries, int32_t count);
    void (*passive_xfer_progress)(void* ctx, float progress);
    void (*cc_cmd)(void* ctx, const ::cc_cmd* cmd);
    void (*ac_cmd)(void* ctx, const ::ac_cmd* cmd);
    void (*ptz_rtv)(void* ctx, const ::ptz_rtv* values);
    void (*conf_switch)(void* ctx, ::src_conf* conf);
    void (*remove_req)(void* ctx, const char* mid, int32_t is_lite, int32_t signature);
};

extern const c3_class svr_class;

struct _svr : _peer {
    // Not owned: the record must outlive the server; delegate_owner (when
    // given) is retained to keep it so.
    const _svr_delegate* delegate = nullptr;
    c3_ref<c3_obj> delegate_owner;
    // Controller sessions: every adopted address and every accepted HELLO
    // begins the next one ("rx_queue" counts them). Each delegate call belongs
    // to the session it was made in. owner_session is the session of the last
    // call passed to the delegate; calls queued for sessions up to
    // dropped_session (main queue writes) are not passed on: their owner
    // ended them.
    std::atomic<uint64_t> session{1};
    std::atomic<uint64_t> owner_session{0};
    std::atomic<uint64_t> dropped_session{0};
    // CAP fields: written on the main queue, read there (CAP) and on
    // "rx_queue" (an old controller's NAME reads has_audio), hence atomic.
    std::atomic<bool> has_audio{false};
    std::atomic<bool> has_video{false};
    std::atomic<bool> is_multi_src{false};
    std::atomic<bool> provides_audio{false};
    std::atomic<bool> provides_video{false};
    std::atomic<bool> stereo{false};
    std::atomic<int32_t> frame_width{0};
    std::atomic<int32_t> frame_height{0};
    std::atomic<float> frame_aspect_ratio{0};
    std::atomic<float> pixel_aspect_ratio{0};
    std::atomic<int32_t> camera_position{SVR_CAMERA_POSITION_NONE}; // 1 back, 2 front
    std::atomic<float> field_of_view{0};
    std::atomic<int32_t> system_rotation{0};
    // "rx_queue": the adopted controller's numeric host address.
    char controller_address[64] = {0};
    std::atomic<int32_t> port{0};
    ptz_rtv last_ptz{0, 0, 0, 0}; // "rx_queue"
    // Main queue.
    rmon_storage_state waiting_storage{-1, -1};
    rmon_battery_state waiting_battery{0, 0};
    std::atomic<int32_t> storage_send_state{0};
    std::atomic<int32_t> battery_send_state{0};
    // Liveness. The NAME last sent (the probe repeats it), written on the
    // main queue under probe_lock.
    std::mutex probe_lock;
    std::string last_name;
    tdu_clock* clock = nullptr; // not owned; outlives the server
    // "rx_queue": a probe is out (queued when probe_queued), since when; the
    // last answer; the controller was taken as gone. All of it belongs to one
    // controller's session and starts afresh with the next.
    uint8_t probing = 0;
    uint8_t probe_queued = 0;
    uint8_t probe_answered = 0;
    uint8_t peer_gone = 0;
    uint64_t probe_session = 0; // the session the last probe was queued in
    int64_t probe_start_us = 0;
    int64_t probe_answer_us = 0;
    // "rx_queue": when the controller last acknowledged a command, and
    // whether it asked for a stream or a recording it has not stopped: what
    // keeps the source busy for it.
    int64_t last_ack_us = 0;
    // "rx_queue": when a command from the controller was last taken in order.
    int64_t last_take_us = 0;
    uint8_t stream_asked = 0;
    uint8_t rec_asked = 0;
    c3_ref<dispatch_source> liveness_timer; // on "rx_queue", the server's clock
    // Lifetime.
    std::atomic<uint8_t> started{0};
    std::atomic<uint8_t> stopping{0};
    uint8_t closing = 0; // "rx_queue": stop has begun, nothing more is handled
    std::atomic<int32_t> stop_steps{0};
    void (*stop_fn)(void* ctx) = nullptr;
    void* stop_ctx = nullptr;

    _svr();
    ~_svr() override;
};

// A new server over the delegate record; nothing is bound yet. The probe of
// the controller's liveness (below) follows clock (NULL: the monotonic
// clock), which must outlive the server.
c3_ref<_svr> svr_create(const _svr_delegate* delegate, c3_obj* delegate_owner = nullptr,
                        tdu_clock* clock = nullptr);
// Listens on the first free port from first_port up to SVR_LAST_PORT and
// starts the pump; returns the port. No free port is fatal ("cannot find a
// port to listen to"). Once per server.
int32_t svr_start(_svr* svr, int32_t first_port = SVR_FIRST_PORT);
// Stops receiving and the pump; fn(ctx) (when given) runs on the peer queue
// once both have stopped. Delegate slots may still be called until then.
// Idempotent; a server never started needs no stop.
void svr_stop(_svr* svr, void (*fn)(void* ctx), void* ctx);

// Liveness: the protocol has no keep-alive and an idle pump sends nothing,
// so a controller that vanished without BYE would hold the server for good.
// When another address (another host, or the same host on another port, as a
// restarted controller is) sends while a controller holds the server, the
// server probes the controller: it queues its last NAME again (RTV_FLUSH
// before any NAME), a command the controller must acknowledge. A controller
// that leaves it unacknowledged for SVR_PROBE_TIME_US while the pump repeats
// it is gone: the delegate's peer_says_bye is called with reason 0, as for a
// BYE without a reason, and the owner disconnects as it does for BYE; the
// newcomer's repeated HELLO is then taken. A controller that answered is not
// probed again within the probe time. Without a knock, a controller that has
// acknowledged nothing for SVR_PROBE_TIME_US is probed the same way while
// the source is busy for it: commands wait for its acknowledgement, or it
// asked for a stream or a recording it has not stopped, or transfers run.
//
// A controller whose session is over (it said BYE, was refused or taken as
// gone) and that restarts on the same address and port numbers its commands
// from 1 again: its HELLO, out of order for the old numbering, begins a new
// session as one from another address would (the channel starts over and
// the old session's unacknowledged commands are dropped). Within
// SVR_RESTART_QUIET_US of the last command taken from that address an
// out-of-order HELLO is the old controller repeating one it has not yet
// seen acknowledged: it is ignored without an acknowledgement (which a
// restarted controller could take for one of its own HELLO); the restarted
// controller repeats its HELLO until it is taken.
//
// Disconnect, reject and welcome act on one controller session: by default
// the session of the last call passed to the delegate (the controller its
// owner last heard from); an owner that passes the calls on itself (a
// delegate without a queue) names the session it last passed on
// (svr_call_session). When that session is over by the time the server acts
// (a BYE that reached the owner only after the next controller's HELLO was
// taken), nothing of the newer session changes: no state, no transfer, no
// BYE. Session 0 is none.
inline constexpr uint64_t SVR_SESSION_LAST_CALL = UINT64_MAX;
void svr_disconnect(_svr* svr, uint64_t session = SVR_SESSION_LAST_CALL);
void svr_reject(_svr* svr, int32_t reason, uint64_t session = SVR_SESSION_LAST_CALL);
void svr_welcome(_svr* svr, uint64_t session = SVR_SESSION_LAST_CALL);
// In a delegate slot called on "rx_queue": the session the call belongs to.
uint64_t svr_call_session(const _svr* svr);
void svr_send_name(_svr* svr, const char* host_name, const char* source_name, const char* product,
                   bool multi_source);
void svr_send_cap(_svr* svr);
void svr_send_cc_cap(_svr* svr, const cc_cap* cap);
void svr_send_cc_state(_svr* svr, const cc_cmd* cmd);
void svr_send_ac_cap(_svr* svr, const ac_cap* cap);
void svr_send_ac_state(_svr* svr, const ac_cmd* cmd);
void svr_send_ptz_cap(_svr* svr, const ptz_cap* cap);
// 0, or an error when the command was not queued (ack_fn is then never called).
int32_t svr_send_ptz_state(_svr* svr, const ptz_state* state, ppcp_ack_fn ack_fn, void* ack_ctx);
void svr_send_swtch_cap(_svr* svr, const char* cap);
void svr_send_conf_switch_ack(_svr* svr);
void svr_send_storage_state(_svr* svr, const rmon_storage_state* state);
void svr_send_battery_state(_svr* svr, const rmon_battery_state* state);
void svr_send_srot_state(_svr* svr, int32_t rotation);
void svr_set_rtp_tx_hook(_svr* svr, rtp_sdr_hook* hook);
