/*
 * Puts a C++ object in front of one controller-side client: requests go down as cli_ and peer_
 * calls, and events come back through the callback records of the link. A slot turns its context
 * back into the owner, and most events then hop to the main queue, where the weakly held delegate
 * is looked up and called; names are stored at once under lock_. init wires the records before the
 * object is handed out, and connectTo takes a self reference that disconnect passes on to the
 * close.
 */
#include "peer/client/com_client.hpp"

#include "foundation/tdu_err.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include <new>

// The delegate records of one ComClient and the way back to it. The client
// retains it (it may call a slot until its close has ended), and a slot that
// finds the ComClient gone does nothing.
const c3_class _com_client_link_class = {"com_client_link", &c3_obj_class};

struct _com_client_link : c3_obj {
    _cli_delegate del{};
    _peer_pub_delegate pub{};
    // Weak because the ComClient owns this record through link_; a strong pointer would make a
    // cycle and neither object would be freed.
    std::weak_ptr<ComClient> owner;

    _com_client_link() { clazz = &_com_client_link_class; }

    // ctx is the link itself, registered for the slots by fill and init. The result is null once
    // the last strong reference has gone, and otherwise keeps the ComClient alive while the slot
    // runs.
    static std::shared_ptr<ComClient> owner_of(void* ctx) {
        return static_cast<_com_client_link*>(ctx)->owner.lock();
    }

    // Runs f(delegate) on the main queue when the object and its delegate
    // are still there then. f holds its own copies of the event's records.
    template <typename F> static void post(void* ctx, F f) {
        std::shared_ptr<ComClient> cc = owner_of(ctx);
        if (!cc) return;
        // The block holds cc, so the ComClient lives until the event has run. The delegate is
        // looked up inside the block, so a setDelegate made in the meantime decides who gets the
        // event.
        dispatch_async(dispatch_get_main_queue(), [cc, f] {
            if (std::shared_ptr<ComClientDelegate> d = cc->delegate()) f(*d);
        });
    }

    // Records copied into the event; the delegate gets a pointer to its own
    // copy.
    template <typename T, void (ComClientDelegate::*M)(const T*)> static void forward(void* c, const T* rec) {
        // Copied before the hop, since the block may run after this call has returned. rec is
        // dereferenced untested, so it must not be null.
        T copy = *rec;
        post(c, [copy](ComClientDelegate& d) { (d.*M)(&copy); });
    }

    void fill() {
        del.context = this;
        del.peer_says_welcome = [](void* c) {
            post(c, [](ComClientDelegate& d) { d.clientDidReceiveWelcome(); });
        };
        // Reason 0 is split three ways: a lost source is asked about first, then a missed answer,
        // and what remains is a plain BYE. Another reason, such as 1, skips both questions and
        // reaches clientDidReceiveBye(1). The questions are put here, not in the block, so the
        // block carries the values found when the BYE came in.
        del.peer_says_bye = [](void* c, int32_t reason) {
            std::shared_ptr<ComClient> cc = owner_of(c);
            int64_t silent_ms = 0;
            if (cc && reason == 0 && cli_source_gone(cc->client(), &silent_ms)) {
                post(c, [silent_ms](ComClientDelegate& d) { d.clientDidLoseSource(silent_ms); });
                return;
            }
            int64_t after_ms = 0;
            const int32_t answer = cc && reason == 0 ? cli_answer_missing(cc->client(), &after_ms) : 0;
            if (answer) {
                post(c,
                     [answer, after_ms](ComClientDelegate& d) { d.clientDidMissAnswer(answer, after_ms); });
                return;
            }
            post(c, [reason](ComClientDelegate& d) { d.clientDidReceiveBye(reason); });
        };
        del.rec_start_time = [](void* c, const char* mid, int64_t time) {
            // The block owns a string made from mid and does not rely on the pointer later. Null
            // becomes an empty string, because a std::string cannot be built from a null pointer.
            post(c, [m = std::string(mid ? mid : ""), time](ComClientDelegate& d) {
                d.clientDidReceiveRecStartTime(time, m);
            });
        };
        del.name = [](void* c, const char* host, const char* source) {
            std::shared_ptr<ComClient> cc = owner_of(c);
            if (!cc) return;
            // Both names change under one lock, as the getters may read them from another thread;
            // null clears a name.
            std::lock_guard<std::mutex> g(cc->lock_);
            cc->peer_host_name_ = host ? host : "";
            cc->peer_src_name_ = source ? source : "";
        };
        del.cc_cap = forward<cc_cap, &ComClientDelegate::clientDidReceiveCCCap>;
        del.cc_state = forward<cc_cmd, &ComClientDelegate::clientDidReceiveCCState>;
        del.ac_cap = forward<ac_cap, &ComClientDelegate::clientDidReceiveACCap>;
        del.ac_state = forward<ac_cmd, &ComClientDelegate::clientDidReceiveACState>;
        del.ptz_cap = forward<ptz_cap, &ComClientDelegate::clientDidReceivePTZCap>;
        del.ptz_state = forward<ptz_state, &ComClientDelegate::clientDidReceivePTZState>;
        del.conf_switch_ack = [](void* c, int32_t, const uint8_t*, int32_t) {
            post(c, [](ComClientDelegate& d) { d.clientDidReceiveConfSwitchAck(); });
        };
        del.storage_state = forward<rmon_storage_state, &ComClientDelegate::clientDidReceiveStorageState>;
        del.battery_state = forward<rmon_battery_state, &ComClientDelegate::clientDidReceiveBatteryState>;
        del.srot_state = forward<int32_t, &ComClientDelegate::clientDidReceiveSystemRotationState>;
        del.remove_state = [](void* c, const char* mid, int32_t result, float progress) {
            post(c, [m = std::string(mid ? mid : ""), result, progress](ComClientDelegate& d) {
                d.clientDidReceiveRemoveMedia(m, result, progress);
            });
        };

        // Publishing: the peer calls this on the peer queue (the main queue).
        pub.ctx = this;
        pub.state_notification = [](void* c, const char* p, int32_t state, int32_t result, float progress) {
            std::shared_ptr<ComClient> cc = owner_of(c);
            if (!cc) return;
            // The shift binds tighter than the OR: state 3 with result 2 gives 3 | 512 = 515. The
            // two can be told apart only while state stays within 0 to 255.
            if (std::shared_ptr<ComClientDelegate> d = cc->delegate())
                d->clientDidRefreshMediaPulishing(p ? p : "", state | result << 8, progress, nullptr);
        };
    }

    // The source's ERROR: the peer calls this on the peer queue (the main
    // queue).
    static void error(void* c, int32_t code, const char* message) {
        std::shared_ptr<ComClient> cc = owner_of(c);
        if (!cc) return;
        if (std::shared_ptr<ComClientDelegate> d = cc->delegate()) d->clientDidReceiveError(code, message);
    }
};

// The private token steers callers to init, while the constructor stays public because
// std::make_shared has to call it.
ComClient::ComClient(token) {}

// The wiring is done here and not in the constructor, because the link's weak owner can only be
// set from an existing shared_ptr.
std::shared_ptr<ComClient> ComClient::init() {
    auto cc = std::make_shared<ComClient>(token{});
    _com_client_link* link = new (std::nothrow) _com_client_link();
    if (!link) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a ComClient");
    cc->link_ = c3_ref<_com_client_link>::adopt(link);
    link->owner = cc;
    // The slots are set before the record addresses go to the client below, so a half-filled
    // record is never registered.
    link->fill();
    cc->client_ = cli_create();
    cli_set_delegate(cc->client_.get(), &link->del, link);
    peer_set_pub_delegate(cc->client_.get(), &link->pub);
    peer_set_error_handler(cc->client_.get(), _com_client_link::error, link);
    return cc;
}

// Not reached while connected, since self_retained_, or the reference travelling with a close,
// keeps the object alive. The publishing and error registrations are taken back here; the record
// given to cli_set_delegate is not, and its slots do nothing because owner_of already returns
// null.
ComClient::~ComClient() {
    peer_set_pub_delegate(client_.get(), nullptr);
    peer_set_error_handler(client_.get(), nullptr, nullptr);
}

// The strong pointer is made under the lock but used after its release, so a delegate method may
// call setDelegate or the name getters without locking the mutex twice.
std::shared_ptr<ComClientDelegate> ComClient::delegate() const {
    std::lock_guard<std::mutex> g(lock_);
    return delegate_.lock();
}

// An empty pointer detaches the delegate; events already queued by post then find none and are
// dropped.
void ComClient::setDelegate(const std::weak_ptr<ComClientDelegate>& delegate) {
    std::lock_guard<std::mutex> g(lock_);
    delegate_ = delegate;
}

int32_t ComClient::connectTo(const tdu_saddr* address) {
    if (isConnected()) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ComClient: !self.isConnected");
    int32_t r = cli_connect_udp(client_.get(), address);
    // The self reference is also the connected flag. Taking it only after success leaves a failed
    // call with isConnected false and no cycle holding the object.
    if (r == 0) self_retained_ = shared_from_this();
    return r;
}

// Moving the self reference out makes isConnected false at once, so a second call fails even while
// the close is still running. After a successful cli_close, keep belongs to the completion and
// must not be touched here; if it holds the last reference, deleting it destroys the ComClient.
int32_t ComClient::disconnect() {
    if (!isConnected()) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ComClient: self.isConnected");
    // The self reference travels with the close and goes when it completes.
    auto* keep = new std::shared_ptr<ComClient>(std::move(self_retained_));
    int32_t r = cli_close(
        client_.get(), [](void* ctx) { delete static_cast<std::shared_ptr<ComClient>*>(ctx); }, keep);
    // A failed close is taken to run no completion, so the reference goes back, the object counts
    // as connected again and disconnect can be repeated.
    if (r != 0) {
        self_retained_ = std::move(*keep);
        delete keep;
    }
    return r;
}

void ComClient::setAutoStreamControl(bool on) {
    // The flag starts as true, so a first call with true is not passed to the client.
    if (on == auto_stream_control_) return;
    auto_stream_control_ = on;
    cli_set_auto_stream_control(client_.get(), on);
}

std::string ComClient::peerHostName() const {
    std::lock_guard<std::mutex> g(lock_);
    return peer_host_name_;
}

std::string ComClient::peerSrcName() const {
    std::lock_guard<std::mutex> g(lock_);
    return peer_src_name_;
}

int32_t ComClient::sendStreamReq(const _peer_stream_req_params* params) {
    return cli_send_stream_req(client_.get(), params);
}

int32_t ComClient::sendStreamStop() {
    return cli_send_stream_stop(client_.get());
}

// ComCallback::send gets done and a lambda, and supplies the fn and ctx that go down with the
// command in place of done. The other acknowledged commands take the same path and differ in their
// cli_ call.
int32_t ComClient::sendLiveOn(done_fn done, int32_t timeout_ms) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms,
                             [c](ppcp_ack_fn fn, void* ctx) { return cli_send_live_on(c, fn, ctx); });
}

int32_t ComClient::sendLiveOff(done_fn done, int32_t timeout_ms) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms,
                             [c](ppcp_ack_fn fn, void* ctx) { return cli_send_live_off(c, fn, ctx); });
}

int32_t ComClient::sendLivePrev(done_fn done, int32_t timeout_ms) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms,
                             [c](ppcp_ack_fn fn, void* ctx) { return cli_send_live_prev(c, fn, ctx); });
}

int32_t ComClient::sendRecStop(done_fn done, int32_t timeout_ms) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms,
                             [c](ppcp_ack_fn fn, void* ctx) { return cli_send_rec_stop(c, fn, ctx); });
}

int32_t ComClient::sendRecStart(done_fn done, int32_t timeout_ms, const std::string& name,
                                const std::string& mid, const std::string& gid, const rec_conf* conf) {
    _client* c = client_.get();
    // Captures by reference, which holds only as long as ComCallback::send runs the lambda before
    // it returns; a lambda kept for later would read strings that may be gone.
    return ComCallback::send(std::move(done), timeout_ms, [&](ppcp_ack_fn fn, void* ctx) {
        return cli_send_rec_start(c, name.c_str(), mid.c_str(), gid.c_str(), conf, fn, ctx);
    });
}

int32_t ComClient::sendAngle(done_fn done, int32_t timeout_ms, int32_t angle) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms, [c, angle](ppcp_ack_fn fn, void* ctx) {
        return cli_send_angle(c, angle, fn, ctx);
    });
}

int32_t ComClient::sendName(done_fn done, int32_t timeout_ms, const std::string& name, const char* product) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms, [&](ppcp_ack_fn fn, void* ctx) {
        return cli_send_name(c, name.c_str(), product, fn, ctx);
    });
}

// Leaves the self reference alone: isConnected stays true after a BYE, and disconnect is still
// needed to release the object.
int32_t ComClient::sendBye(done_fn done, int32_t timeout_ms, int32_t reason) {
    _client* c = client_.get();
    return ComCallback::send(std::move(done), timeout_ms, [c, reason](ppcp_ack_fn fn, void* ctx) {
        return cli_send_bye(c, reason, fn, ctx);
    });
}

int32_t ComClient::sendCCCmd(const cc_cmd* cmd) {
    return cli_send_cc_cmd(client_.get(), cmd);
}

int32_t ComClient::sendACCmd(const ac_cmd* cmd) {
    return cli_send_ac_cmd(client_.get(), cmd);
}

void ComClient::sendPTZRealtimeData(const ptz_rtv* values) {
    cli_send_ptz_rtv(client_.get(), values);
}

int32_t ComClient::sendStreamControl(const stream_control* entries, int32_t count) {
    return cli_send_stream_control(client_.get(), entries, count);
}

int32_t ComClient::sendConfSwitch(const src_conf* conf) {
    return cli_send_conf_switch(client_.get(), conf);
}

namespace {

// A completion that goes on to the main queue.
void _complete_on_main(void* ctx) {
    // ctx is a heap function that this call takes over. It has to be called exactly once per
    // function: a second call would use freed memory, and a missing one would leak it.
    auto* fn = static_cast<std::function<void()>*>(ctx);
    dispatch_async(dispatch_get_main_queue(), [fn] {
        (*fn)();
        delete fn;
    });
}

} // namespace

void ComClient::enableVUMeterOutput(mflow_vumeter* meter, dispatch_queue* queue) {
    // Calls are counted, not distinct meters: enabling one meter twice gives 2 and needs two
    // disables before the stop is sent.
    if (vumeter_count_ == 0) cli_send_vumeter_req(client_.get());
    vumeter_count_++;
    cli_enable_vumeter_output(client_.get(), meter, queue);
}

void ComClient::disableVUMeterOutput(mflow_vumeter* meter, std::function<void()> completion) {
    if (completion)
        cli_disable_vumeter_output(client_.get(), meter, _complete_on_main,
                                   new std::function<void()>(std::move(completion)));
    else
        cli_disable_vumeter_output(client_.get(), meter, nullptr, nullptr);
    // A disable without a matching enable still asks for the removal above, but must not push the
    // count below zero, or a later first enable would not send its request.
    if (vumeter_count_ <= 0) return;
    if (--vumeter_count_ == 0) cli_send_vumeter_stop(client_.get());
}

void ComClient::enableVideoToMixer(vcontext* context, int32_t channel, dispatch_queue* mixer_queue,
                                   vclock* clock, dispatch_queue* clock_queue) {
    cli_enable_video_to_mixer(client_.get(), context, channel, mixer_queue, clock, clock_queue);
}

void ComClient::disableVideoToMixer(std::function<void()> completion) {
    // An empty std::function throws when called, so it is passed as a null pair and not wrapped
    // for _complete_on_main.
    if (completion)
        cli_disable_video_to_mixer(client_.get(), _complete_on_main,
                                   new std::function<void()>(std::move(completion)));
    else
        cli_disable_video_to_mixer(client_.get(), nullptr, nullptr);
}

// The publishing calls return nothing; state reports arrive through the state_notification slot
// and clientDidRefreshMediaPulishing.
void ComClient::assignMediaPublishing(const std::string& pub, const std::string& mid) {
    peer_send_pub_assign(client_.get(), pub.c_str(), mid.c_str());
}

void ComClient::setMediaPublishing(const std::string& pub, const std::string& name,
                                   const std::string& value) {
    peer_send_pub_prop(client_.get(), pub.c_str(), name.c_str(), value.c_str());
}

void ComClient::startMediaPublishing(const std::string& pub) {
    peer_send_pub_start(client_.get(), pub.c_str());
}

void ComClient::stopMediaPublishing(const std::string& pub) {
    peer_send_pub_stop(client_.get(), pub.c_str());
}

void ComClient::refreshMediaPublishingState(const std::string& pub) {
    peer_send_pub_refresh(client_.get(), pub.c_str());
}

void ComClient::sendRemoveMedia(const std::string& mid, uint32_t lite_signature) {
    cli_send_remove_req(client_.get(), mid.c_str(), lite_signature);
}

namespace {

// Calls the caller's function and reads its answer only while state is 0. A nonzero state is the
// last report: the function has then run for the last time and is freed here.
void _xfer_progress(xfer_dst* dst, uint32_t state, float progress) {
    auto* block = static_cast<std::function<bool(uint32_t, float)>*>(dst->progress_ctx);
    if (!block) return;
    bool cancel = (*block)(state, progress);
    if (state != 0) {
        // Cleared before the delete, so a further report finds null and returns at the top.
        dst->progress_ctx = nullptr;
        delete block;
    } else if (cancel) {
        // The function is not freed on a cancel; that waits for the closing report with a nonzero
        // state.
        xfer_dst_cancel(dst, XFER_RES_CANCELLED);
    }
}

} // namespace

c3_ref<xfer_dst> ComClient::xferReq(const std::string& mid,
                                    std::function<bool(uint32_t, float)> progression) {
    c3_ref<xfer_dst> dst = xfer_dst_create(client_.get());
    // The handler is set before the request goes out, so early reports are not missed. dst holds
    // the heap copy until _xfer_progress frees it.
    if (progression)
        xfer_dst_set_progress(dst.get(), _xfer_progress,
                              new std::function<bool(uint32_t, float)>(progression));
    xfer_dst_req_media(dst.get(), mid.c_str());
    return dst;
}

bool ComClient::_sendFakeCommand() {
    return cli_send_live_on(client_.get(), nullptr, nullptr) == 0;
}
