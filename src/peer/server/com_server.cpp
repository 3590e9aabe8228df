/*
 * Connects a server that reports through C function records to a ComServerDelegate, and passes the
 * wrapper's send calls on to that server. Incoming calls reach a link object, which finds the
 * ComServer through a weak pointer and either posts the event to the main queue or calls the
 * delegate at once. A posted event carries the number of its controller session and makes it the
 * current one, which welcomeClient, rejectClient and disconnectClient then act on. Dropping a
 * session raises a mark that discards events still queued for it.
 */
#include "peer/server/com_server.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

// The delegate records of one ComServer and the way back to it. The server
// keeps it alive (it may call a slot until it has stopped), and a slot that
// finds the ComServer gone does nothing.
const c3_class _com_server_link_class = {"com_server_link", &c3_obj_class};

struct _com_server_link : c3_obj {
    // The server and peer are given the addresses of these two records, so the records live inside
    // the link, not on a stack.
    _svr_delegate del{};
    _peer_pub_delegate pub{};
    // Weak because the ComServer holds the link: a strong pointer back would form a cycle, and the
    // destructor that stops the server would not run.
    std::weak_ptr<ComServer> owner; // set before the server starts

    _com_server_link() { clazz = &_com_server_link_class; }

    // ctx must be the link itself, as fill stores it. The result is null once the last owner has
    // let go of the ComServer, and otherwise keeps it alive for the caller's scope.
    static std::shared_ptr<ComServer> owner_of(void* ctx) {
        return static_cast<_com_server_link*>(ctx)->owner.lock();
    }

    // Runs f(delegate) on the main queue unless the wrapper is not enabled
    // or the call's controller session was ended by then. Called on
    // "rx_queue", where the server's session is the call's.
    template <typename F> static void post(void* ctx, F f) {
        std::shared_ptr<ComServer> cs = owner_of(ctx);
        if (!cs) return;
        // Read here rather than in the block, because a new session may have started by the time
        // the block runs.
        const uint64_t session = svr_call_session(cs->server_.get());
        dispatch_async(dispatch_get_main_queue(), [cs, f, session] {
            // Checked when the block runs, so a drop made after queueing still counts. With
            // dropped_session_ at 5, waiting events of sessions 4 and 5 are discarded and one of
            // session 6 passes.
            if (!cs->enabled_ || session <= cs->dropped_session_) return;
            // Set before the delegate is called, so that a handler calling welcomeClient or
            // rejectClient acts on the session its event came from.
            cs->session_ = session;
            if (std::shared_ptr<ComServerDelegate> d = cs->delegate()) f(*d);
        });
    }
    // Runs f(delegate) at once on the calling queue.
    template <typename F> static void direct(void* ctx, F f) {
        // There is no enabled or session check on this path. Since f finishes before the slot
        // returns, it may use the caller's pointers without copying them.
        std::shared_ptr<ComServer> cs = owner_of(ctx);
        if (!cs) return;
        if (std::shared_ptr<ComServerDelegate> d = cs->delegate()) f(*d);
    }

    static void hello(void* ctx) {
        std::shared_ptr<ComServer> cs = owner_of(ctx);
        if (!cs) return;
        {
            // The id is stored before the hello is posted, so clientComID already gives the new
            // controller when svrDidReceiveHello runs. The lock is needed because that handler
            // reads it on another queue.
            std::lock_guard<std::mutex> g(cs->lock_);
            cs->client_com_id_ = cs->server_->controller_address;
        }
        post(ctx, [](ComServerDelegate& d) { d.svrDidReceiveHello(); });
    }
    // Keeps a null text apart from an empty one: null gives nullopt, "" gives an empty string.
    static std::optional<std::string> opt(const char* text) {
        return text ? std::optional<std::string>(text) : std::nullopt;
    }
    // Each slot is a lambda without captures, as a plain function pointer requires, so it gets its
    // state through the context set here.
    void fill(ComServer*) {
        del.context = this;
        del.queue = nullptr;
        del.peer_says_hello = hello;
        del.peer_says_bye = [](void* c, int32_t reason) {
            post(c, [reason](ComServerDelegate& d) { d.svrDidReceiveBye(reason); });
        };
        del.live_on = [](void* c) { post(c, [](ComServerDelegate& d) { d.svrDidReceiveLiveOn(); }); };
        del.live_off = [](void* c) { post(c, [](ComServerDelegate& d) { d.svrDidReceiveLiveOff(); }); };
        del.live_prev = [](void* c) { post(c, [](ComServerDelegate& d) { d.svrDidReceiveLivePrev(); }); };
        del.start_rec = [](void* c, const char* name, const char* mid, const char* gid,
                           const rec_conf* conf) {
            // The posted block runs after this slot has returned, so the configuration and the
            // three texts are copied first.
            rec_conf copy = *conf;
            post(c, [n = opt(name), m = opt(mid), g = opt(gid), copy](ComServerDelegate& d) {
                d.svrDidReceiveStartRec(n, m, g, &copy);
            });
        };
        del.stop_rec = [](void* c) { post(c, [](ComServerDelegate& d) { d.svrDidReceiveStopRec(); }); };
        del.angle = [](void* c, int32_t angle) {
            post(c, [angle](ComServerDelegate& d) { d.svrDidReceiveAngle(angle); });
        };
        del.name = [](void* c, const char* host) {
            // Here a null host becomes an empty string, since the delegate takes a plain string
            // and cannot tell the two apart.
            post(c, [h = std::string(host ? host : "")](ComServerDelegate& d) { d.svrDidReceiveName(h); });
        };
        del.stream_req = [](void* c, _peer_stream_req_params* params, _rtp_sender* sender) {
            // The parameters are copied, but sender travels as a plain pointer; the posted block
            // holds the ComServer, and with it the server, until it has run.
            _peer_stream_req_params copy = *params;
            post(c, [copy, sender](ComServerDelegate& d) {
                // The captured copy is const inside the lambda and the delegate wants a writable
                // pointer, hence a second copy. What the delegate writes there does not reach the
                // server.
                _peer_stream_req_params p = copy;
                d.svrDidReceiveStreamReq(&p, sender);
            });
        };
        del.stream_stop = [](void* c) { post(c, [](ComServerDelegate& d) { d.svrDidReceiveStreamStop(); }); };
        // The two rate slots accept the call and do nothing, so no rate request reaches the
        // delegate.
        del.stream_set_theo_rate = [](void*) {};
        del.stream_get_real_rate = [](void*) {};
        // Hands over the caller's own array, so the delegate must finish with entries before it
        // returns, and what it changes there is seen by the caller.
        del.stream_control = [](void* c, stream_control* entries, int32_t count) {
            direct(c, [entries, count](ComServerDelegate& d) { d.svrStreamControl(entries, count); });
        };
        del.passive_xfer_progress = [](void* c, float progress) {
            direct(c, [progress](ComServerDelegate& d) { d.svrPassiveXferProgress(progress); });
        };
        del.cc_cmd = [](void* c, const cc_cmd* cmd) {
            cc_cmd copy = *cmd;
            post(c, [copy](ComServerDelegate& d) { d.svrDidReceiveCCCmd(&copy); });
        };
        del.ac_cmd = [](void* c, const ac_cmd* cmd) {
            ac_cmd copy = *cmd;
            post(c, [copy](ComServerDelegate& d) { d.svrDidReceiveACCmd(&copy); });
        };
        // values is borrowed for the length of the call; a delegate that needs it later must copy
        // it.
        del.ptz_rtv = [](void* c, const ptz_rtv* values) {
            direct(c, [values](ComServerDelegate& d) { d.svrPTZRealtimeData(values); });
        };
        // Copied twice for the same reason as in stream_req: once to outlive the slot, once to be
        // writable.
        del.conf_switch = [](void* c, src_conf* conf) {
            src_conf copy = *conf;
            post(c, [copy](ComServerDelegate& d) {
                src_conf p = copy;
                d.svrDidReceiveConfSwitch(&p);
            });
        };
        del.remove_req = [](void* c, const char* mid, int32_t is_lite, int32_t signature) {
            post(c, [m = std::string(mid ? mid : ""), is_lite, signature](ComServerDelegate& d) {
                d.svrDidReceiveRemoveMedia(m, is_lite, signature);
            });
        };

        // Publishing: the peer calls these on the peer queue (the main queue).
        pub.ctx = this;
        // The texts of the publishing slots are borrowed and not checked for null; the delegate
        // receives the pointers as they came.
        pub.assign = [](void* c, const char* p, const char* mid) {
            direct(c, [p, mid](ComServerDelegate& d) { d.svrDidReceivePubAssing(p, mid); });
        };
        pub.set_property = [](void* c, const char* p, const char* key, const char* value) {
            direct(c,
                   [p, key, value](ComServerDelegate& d) { d.svrDidReceivePubSetProperty(p, key, value); });
        };
        pub.start = [](void* c, const char* p) {
            direct(c, [p](ComServerDelegate& d) { d.svrDidReceivePubStart(p); });
        };
        pub.stop = [](void* c, const char* p) {
            direct(c, [p](ComServerDelegate& d) { d.svrDidReceivePubStop(p); });
        };
        pub.state_request = [](void* c, const char* p) {
            direct(c, [p](ComServerDelegate& d) { d.svrDidReceivePubStateRequest(p); });
        };
        pub.state_notification = nullptr;
    }
};

// ---- ComServer -----------------------------------------------------------------

ComServer::ComServer(token, const std::weak_ptr<ComServerDelegate>& delegate)
    : enabled_(true), delegate_(delegate) {}

std::shared_ptr<ComServer> ComServer::initWithDelegate(const std::weak_ptr<ComServerDelegate>& delegate,
                                                       int32_t first_port) {
    // Built as a shared object first, because the link needs a weak pointer to it. The owner and
    // the slots must be in place before svr_start, after which calls may arrive.
    auto cs = std::make_shared<ComServer>(token{}, delegate);
    _com_server_link* link = new (std::nothrow) _com_server_link();
    if (!link) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a ComServer");
    cs->link_ = c3_ref<_com_server_link>::adopt(link);
    link->owner = cs;
    link->fill(cs.get());
    // The link is passed twice in effect: its record for the calls, and the object itself so that
    // the server can hold on to it.
    cs->server_ = svr_create(&link->del, link);
    svr_start(cs->server_.get(), first_port);
    peer_set_pub_delegate(cs->server_.get(), &link->pub);
    return cs;
}

// By now the link's weak pointer has expired, so a slot called while the server is stopping finds
// no owner and returns. The publishing record is detached before the stop.
ComServer::~ComServer() {
    peer_set_pub_delegate(server_.get(), nullptr);
    svr_stop(server_.get(), nullptr, nullptr);
}

// Returns a strong pointer, which keeps the delegate alive through the call made on it. The lock
// is released on return, so a delegate may call setDelegate from inside a handler.
std::shared_ptr<ComServerDelegate> ComServer::delegate() const {
    std::lock_guard<std::mutex> g(lock_);
    return delegate_.lock();
}

// Posted events look the delegate up when they run, so those already queued go to the new one.
void ComServer::setDelegate(const std::weak_ptr<ComServerDelegate>& delegate) {
    std::lock_guard<std::mutex> g(lock_);
    delegate_ = delegate;
}

// Returns a copy made under the lock, since hello writes the id on the server's receiving queue.
std::string ComServer::clientComID() const {
    std::lock_guard<std::mutex> g(lock_);
    return client_com_id_;
}

// Call on the main queue: session_ and dropped_session_ are used there by posted events and lock_
// does not cover them. The mark only rises, so dropping session 3 twice leaves it at 3 and the
// events of session 4 still pass.
void ComServer::disconnectClient() {
    dropped_session_ = std::max(dropped_session_, session_);
    svr_disconnect(server_.get(), session_);
}

// Moves the same mark as disconnectClient, so events of the rejected session that are still
// waiting do not reach the delegate.
void ComServer::rejectClient(int32_t reason) {
    dropped_session_ = std::max(dropped_session_, session_);
    svr_reject(server_.get(), reason, session_);
}

// Names the session of the last event delivered, so the answer is tied to the hello being handled
// even if the server has since moved on.
void ComServer::welcomeClient() {
    svr_welcome(server_.get(), session_);
}

// Does not move the dropped mark: events of the session that are already queued still reach the
// delegate.
void ComServer::sendBye(int32_t reason) {
    peer_send_bye(server_.get(), reason, nullptr, nullptr);
}

void ComServer::sendError(int32_t code, const std::string& message) {
    tdu_log("svr", TDU_LOG_ERROR, "svr: ERROR %d: %s", code, message.c_str());
    peer_send_error(server_.get(), code, message.c_str());
}

void ComServer::sendRecStartTime(int64_t start_time, const std::string& mid) {
    peer_send_start_time(server_.get(), mid.c_str(), start_time);
}

void ComServer::sendStreamRefused() {
    peer_send_stream_refused(server_.get());
}

void ComServer::sendStreamBegin(const _peer_stream_params* params) {
    peer_send_stream_begin(server_.get(), params);
}

// This overload also carries the avcC record, length bytes at avcc; the other one announces a
// stream from its parameters alone.
void ComServer::sendStreamBegin(const _peer_stream_params* params, const uint8_t* avcc, int32_t length) {
    peer_send_stream_begin_avc(server_.get(), params, avcc, length);
}

void ComServer::sendStreamEnd() {
    peer_send_stream_end(server_.get());
}

void ComServer::sendCap() {
    svr_send_cap(server_.get());
}

void ComServer::sendHostName(const std::string& host_name, const std::string& source_name,
                             const char* product_id, bool multi_source) {
    svr_send_name(server_.get(), host_name.c_str(), source_name.c_str(), product_id, multi_source);
}

void ComServer::sendCCCap(const cc_cap* cap) {
    svr_send_cc_cap(server_.get(), cap);
}

void ComServer::sendCCState(const cc_cmd* cmd) {
    svr_send_cc_state(server_.get(), cmd);
}

void ComServer::sendACCap(const ac_cap* cap) {
    svr_send_ac_cap(server_.get(), cap);
}

void ComServer::sendACState(const ac_cmd* cmd) {
    svr_send_ac_state(server_.get(), cmd);
}

void ComServer::sendPTZCap(const ptz_cap* cap) {
    svr_send_ptz_cap(server_.get(), cap);
}

// The lambda starts the send with the acknowledgement function and context that ComCallback
// supplies. It captures svr and state as plain pointers, so both must stay valid until it has run.
void ComServer::sendPTZState(const ptz_state* state, std::function<void(int32_t)> done, int32_t timeout_ms) {
    _svr* svr = server_.get();
    ComCallback::send(std::move(done), timeout_ms, [svr, state](ppcp_ack_fn fn, void* ctx) {
        return svr_send_ptz_state(svr, state, fn, ctx);
    });
}

void ComServer::sendConfSwitchCap(const std::string& cap) {
    svr_send_swtch_cap(server_.get(), cap.c_str());
}

void ComServer::sendConfSwitchAck() {
    svr_send_conf_switch_ack(server_.get());
}

void ComServer::sendPublishingId(const std::string& pub, int32_t state, int32_t result, float progress) {
    peer_send_pub_state(server_.get(), pub.c_str(), state, result, progress);
}

void ComServer::sendStorageState(const rmon_storage_state* state) {
    svr_send_storage_state(server_.get(), state);
}

void ComServer::sendBatteryState(const rmon_battery_state* state) {
    svr_send_battery_state(server_.get(), state);
}

void ComServer::sendRemoveMedia(const std::string& mid, int32_t result, float progress) {
    peer_send_remove_state(server_.get(), mid.c_str(), result, progress);
}

// Sends the value behind the pointer, so rotation must not be null.
void ComServer::sendSystemRotationState(const int32_t* rotation) {
    svr_send_srot_state(server_.get(), *rotation);
}
