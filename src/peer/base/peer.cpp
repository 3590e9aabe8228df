/*
 * Connects a peer's command channel to the peer's owner in both directions. The constructor
 * registers handlers for transfer, error and publishing commands. Error and publishing payloads
 * are parsed into owned values and handed to the owner's callbacks on the peer queue, while
 * transfer commands go on directly within the handler. The peer_send functions work the other way:
 * they build a bounded parameter text or a small binary payload and put it on the same channel.
 */
#include "peer/base/peer.hpp"

#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_str.hpp"
#include "peer/xfer/xfer_dst.hpp"
#include "peer/xfer/xfer_src.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const c3_class peer_class = {"peer", &c3_obj_class};

namespace {

// A number read from a bounded copy of the value of key (strtoll in base
// `base`, 0 detecting "0x" and leading-zero octal), clamped to int32; def
// when the key is absent.
int32_t _par_int(const char* text, int32_t len, const char* key, int base, int32_t size, int32_t def) {
    char buf[128];
    // Callers may ask for less than the buffer, but never get more than its 128 bytes.
    if (size > static_cast<int32_t>(sizeof buf)) size = sizeof buf;
    if (!ppcp_par_get(buf, size, text, len, key)) return def;
    // A value that is present but has no digits gives 0, not def. In base 0, "0x10" gives 16 and
    // "010" gives 8.
    long long v = strtoll(buf, nullptr, base);
    // Clamped rather than cast, so "4294967295" becomes 2147483647 and not -1.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

float _par_float(const char* text, int32_t len, const char* key, float def) {
    char buf[128];
    if (!ppcp_par_get(buf, sizeof buf, text, len, key)) return def;
    // Parsed in the C locale, so "0.5" keeps its meaning in a process whose decimal sign is a
    // comma.
    return strtof_l(buf, nullptr, tdu_c_locale());
}

// The value of key unescaped into a string of at most size - 1 bytes.
bool _par_string(const char* text, int32_t len, const char* key, int32_t size, std::string* out) {
    std::string buf(static_cast<size_t>(size), '\0');
    if (!ppcp_par_get(buf.data(), size, text, len, key)) return false;
    // Cuts the zero padding, so the string's length matches its text. On failure above, out stays
    // untouched.
    buf.resize(strlen(buf.c_str()));
    *out = std::move(buf);
    return true;
}

void _put(_peer* peer, int32_t id, const char* text) {
    ppcp_put_cmd(peer->ppcp.get(), id, text, tdu_str_len(text), nullptr, nullptr);
}

// Runs fn on the peer queue with the peer kept alive.
template <typename F> void _on_peer_queue(_peer* peer, F fn) {
    // The block holds its own reference, so the peer outlives a release that happens while the
    // block is waiting. fn may run after the handler has returned, so it must capture owned copies
    // and not pointers into the payload.
    c3_ref<_peer> keep = c3_ref<_peer>::retain(peer);
    dispatch_async(peer->queue.get(), [keep, fn] { fn(keep.get()); });
}

void _cmd_error(void* ctx, int32_t, const uint8_t* payload, int32_t length) {
    _peer* peer = static_cast<_peer*>(ctx);
    // From a peer that has not said HELLO, ERROR is counted and acknowledged
    // like the other commands of that state, and not acted on.
    if (peer->state.load() == PEER_STATE_WAIT_HELLO) return;
    const char* text = reinterpret_cast<const char*>(payload);
    int32_t code = _par_int(text, length, "code", 0, 128, 0);
    char msg[512];
    // A missing message becomes an empty string; the error is still logged and passed on with its
    // code.
    if (!ppcp_par_get(msg, sizeof msg, text, length, "msg")) msg[0] = 0;
    // The controller's text may hold anything, line ends included.
    TDU_LOG_LIMITED("peer", TDU_LOG_WARNING, "peer: REMOTE ERROR %d: %s", code, tdu_log_escape(msg).c_str());
    // An owner that acts on what failed on the other side (a recording that
    // stopped) hears of it.
    _on_peer_queue(peer, [code, message = std::string(msg)](_peer* p) {
        if (p->error_fn) p->error_fn(p->error_ctx, code, message.c_str());
    });
}

void _cmd_pub(void* ctx, int32_t id, const uint8_t* payload, int32_t length) {
    _peer* peer = static_cast<_peer*>(ctx);
    const char* text = reinterpret_cast<const char*>(payload);
    std::string pub;
    // Each publishing command names its publication; without "pub" it is dropped here. The cases
    // below copy their values into the block and look up the delegate only when the block runs, so
    // a delegate replaced in between receives the commands already waiting.
    if (!_par_string(text, length, "pub", 128, &pub)) return;
    switch (id) {
    case PPCP_CMD_PUB_ASSIGN: {
        std::string mid;
        if (!_par_string(text, length, "mid", 128, &mid)) return;
        _on_peer_queue(peer, [pub, mid](_peer* p) {
            if (p->pub_delegate.assign) p->pub_delegate.assign(p->pub_delegate.ctx, pub.c_str(), mid.c_str());
        });
        break;
    }
    case PPCP_CMD_PUB_PROP: {
        std::string key, value;
        // Both key and value are required: a property command lacking either one is dropped as a
        // whole.
        if (!_par_string(text, length, "pkey", 128, &key)) return;
        if (!_par_string(text, length, "pval", 1024, &value)) return;
        _on_peer_queue(peer, [pub, key, value](_peer* p) {
            if (p->pub_delegate.set_property)
                p->pub_delegate.set_property(p->pub_delegate.ctx, pub.c_str(), key.c_str(), value.c_str());
        });
        break;
    }
    case PPCP_CMD_PUB_START:
        _on_peer_queue(peer, [pub](_peer* p) {
            if (p->pub_delegate.start) p->pub_delegate.start(p->pub_delegate.ctx, pub.c_str());
        });
        break;
    case PPCP_CMD_PUB_STOP:
        _on_peer_queue(peer, [pub](_peer* p) {
            if (p->pub_delegate.stop) p->pub_delegate.stop(p->pub_delegate.ctx, pub.c_str());
        });
        break;
    case PPCP_CMD_PUB_REFRESH:
        _on_peer_queue(peer, [pub](_peer* p) {
            if (p->pub_delegate.state_request)
                p->pub_delegate.state_request(p->pub_delegate.ctx, pub.c_str());
        });
        break;
    case PPCP_CMD_PUB_STATE: {
        int32_t state = _par_int(text, length, "state", 0, 128, 0);
        int32_t result = _par_int(text, length, "res", 0, 128, 0);
        // NaN marks an absent progress, which the delegate can tell apart from a real 0. State and
        // result have no such mark and default to 0.
        float progress = _par_float(text, length, "p", __builtin_nanf(""));
        _on_peer_queue(peer, [pub, state, result, progress](_peer* p) {
            if (p->pub_delegate.state_notification)
                p->pub_delegate.state_notification(p->pub_delegate.ctx, pub.c_str(), state, result, progress);
        });
        break;
    }
    default:
        break;
    }
}

void _cmd_xfer(void* ctx, int32_t id, const uint8_t* payload, int32_t length) {
    _peer* peer = static_cast<_peer*>(ctx);
    // Transfer commands count only in the connected state; in every other state they are ignored.
    if (peer->state.load() != PEER_STATE_CONNECTED) return;
    // These three are offered to the receiving side first. If it does not take the command, the
    // command falls through to the general transfer handler, so the order of the two calls decides
    // who sees it.
    if ((id == PPCP_CMD_XFER_BEGIN || id == PPCP_CMD_XFER_END || id == PPCP_CMD_XFER_REFUSED) &&
        _xfer_dst_command(peer, id, payload, length))
        return;
    _peer_xfer_command(peer, id, payload, length);
}

} // namespace

_peer::_peer() {
    clazz = &peer_class;
    // Created first, because rtv_create and the handler registrations below need the channel.
    ppcp = ppcp_create();
    xfer_srcs = c3_obj_list_create();
    xfer_waiting = c3_obj_list_create();
    xfer_dsts = c3_obj_list_create();
    rtv_values = rtv_create(ppcp.get());
    // The main queue is the default until peer_set_queue replaces it; the value store is given the
    // same queue.
    queue = c3_ref<dispatch_queue>::retain(dispatch_get_main_queue());
    rtv_set_queue(rtv_values.get(), queue.get());
    // One handler serves all eight ids and tells them apart by the id it receives. The context is
    // the bare peer pointer, without a reference.
    for (int32_t id : {PPCP_CMD_XFER_REQ, PPCP_CMD_XFER_CANCEL, PPCP_CMD_XFER_ACK, PPCP_CMD_XFER_STAT,
                       PPCP_CMD_XFER_CONTROL, PPCP_CMD_XFER_REFUSED, PPCP_CMD_XFER_BEGIN, PPCP_CMD_XFER_END})
        ppcp_set_handler(ppcp.get(), id, _cmd_xfer, this);
    ppcp_set_handler(ppcp.get(), PPCP_CMD_ERROR, _cmd_error, this);
    for (int32_t id : {PPCP_CMD_PUB_ASSIGN, PPCP_CMD_PUB_PROP, PPCP_CMD_PUB_START, PPCP_CMD_PUB_STOP,
                       PPCP_CMD_PUB_REFRESH, PPCP_CMD_PUB_STATE})
        ppcp_set_handler(ppcp.get(), id, _cmd_pub, this);
}

_peer::~_peer() {
    // Released with free, so peer_product has to come from the malloc family.
    free(peer_product);
}

// Switches the peer and its value store together, so callbacks from both arrive on one queue.
// Blocks dispatched earlier still run on the previous queue.
void peer_set_queue(_peer* peer, dispatch_queue* queue) {
    peer->queue = c3_ref<dispatch_queue>::retain(queue);
    rtv_set_queue(peer->rtv_values.get(), queue);
}

// The struct is copied, so the caller's own may go away afterwards, but what its ctx points to
// must stay valid while calls can arrive. NULL resets the delegate to an empty one.
void peer_set_pub_delegate(_peer* peer, const _peer_pub_delegate* delegate) {
    if (delegate)
        peer->pub_delegate = *delegate;
    else
        peer->pub_delegate = _peer_pub_delegate{};
}

void peer_set_xfer_progress(_peer* peer, void (*fn)(void* ctx, float progress), void* ctx) {
    peer->xfer_progress_fn = fn;
    peer->xfer_progress_ctx = ctx;
}

// fn runs on the peer queue, and its message is valid only during the call. The pair is read when
// the block runs, so errors already waiting go to the handler set last.
void peer_set_error_handler(_peer* peer, void (*fn)(void* ctx, int32_t code, const char* message),
                            void* ctx) {
    peer->error_fn = fn;
    peer->error_ctx = ctx;
}

// Gives 1 when the peer's version is above the one asked about, -1 when below, 0 when equal. The
// major number decides first: a peer at 2.0 compared with 1.9 gives 1, although its minor number
// is lower.
int32_t peer_compare_version(const _peer* peer, int32_t major, int32_t minor) {
    int32_t pmaj = peer->peer_major.load();
    int32_t pmin = peer->peer_minor.load();
    if (pmaj != major) return pmaj > major ? 1 : -1;
    if (pmin != minor) return pmin > minor ? 1 : -1;
    return 0;
}

// Maps a reason to one the peer's version is sent. Below 1.3, everything above 4 becomes 4; for
// 1.3 and 1.4, 5 still passes but anything higher becomes 4; from 1.5 on nothing changes. So
// reason 5 goes to 1.2 as 4 and to 1.4 as 5, while reason 6 goes to 1.4 as 4 and to 1.5 as 6.
int32_t peer_bye_reason_for_version(int32_t major, int32_t minor, int32_t reason) {
    if (major == 0 || (major == 1 && minor < 3)) return reason > 4 ? 4 : reason;
    if (major == 1 && minor < 5) return reason > 5 ? 4 : reason;
    return reason;
}

int32_t peer_send_bye(_peer* peer, int32_t reason, ppcp_ack_fn ack_fn, void* ack_ctx) {
    int32_t r = peer_bye_reason_for_version(peer->peer_major.load(), peer->peer_minor.load(), reason);
    char text[32];
    text[0] = 0;
    ppcp_par_add_int(text, sizeof text, "res", r);
    int32_t result = ppcp_put_cmd(peer->ppcp.get(), PPCP_CMD_BYE, text, tdu_str_len(text), ack_fn, ack_ctx);
    // The kick follows the put, so the command is already queued when the sender is kicked. Of the
    // commands sent here, only BYE and ERROR do this.
    rtp_sdr_kick(&peer->sender);
    return result;
}

void peer_send_error(_peer* peer, int32_t code, const char* message) {
    char text[512];
    text[0] = 0;
    ppcp_par_add_int(text, sizeof text, "code", code);
    if (message) {
        int32_t n = tdu_str_len(text);
        // The separator needs five characters and its terminator, which memcpy brings along as the
        // sixth byte. After "code=7", n is 6, the message starts at offset 11 and has 501 bytes
        // left. Without room the error goes out with its code alone.
        if (n + 5 < static_cast<int32_t>(sizeof text)) {
            memcpy(text + n, ";msg=", 6);
            n += 5;
            ppcp_par_enc_val(text + n, static_cast<int32_t>(sizeof text) - n, message);
        }
    }
    _put(peer, PPCP_CMD_ERROR, text);
    rtp_sdr_kick(&peer->sender);
}

void peer_send_start_time(_peer* peer, const char* mid, int64_t start_time) {
    uint8_t payload[127];
    // The payload is the time's 8 bytes in host order followed by the id without a terminator, so
    // only the length shows where the id ends: "abc" gives 11 bytes. The cut at 119 keeps the sum
    // within the 127-byte buffer.
    memcpy(payload, &start_time, 8);
    int32_t n = tdu_str_len(mid);
    if (n > 119) n = 119;
    if (n > 0) memcpy(payload + 8, mid, static_cast<size_t>(n));
    ppcp_put_cmd(peer->ppcp.get(), PPCP_CMD_START_TIME, payload, 8 + n, nullptr, nullptr);
}

void peer_send_stream_refused(_peer* peer) {
    ppcp_put_cmd(peer->ppcp.get(), PPCP_CMD_STREAM_REFUSED, nullptr, 0, nullptr, nullptr);
}

namespace {

int32_t _stream_begin_text(const _peer_stream_params* p, char* text, int32_t size) {
    // Keeps the decimal sign of %f a dot whatever the process locale. A 1920 by 1080 stream with
    // ratio 1 gives "pt=96;w=1920;h=1080;par=1.000000;rot=0".
    tdu_c_locale_scope c_locale;
    return snprintf(text, static_cast<size_t>(size), "pt=96;w=%d;h=%d;par=%f;rot=%d", p->w, p->h,
                    static_cast<double>(p->par), p->rot);
}

} // namespace

void peer_send_stream_begin(_peer* peer, const _peer_stream_params* params) {
    char text[256];
    int32_t n = _stream_begin_text(params, text, sizeof text);
    // snprintf returns the length it wanted, so a result of size or more means a cut text; that is
    // dropped rather than sent with a damaged last value.
    if (n < 0 || n >= static_cast<int32_t>(sizeof text)) return;
    _put(peer, PPCP_CMD_STREAM_BEGIN, text);
}

void peer_send_stream_begin_avc(_peer* peer, const _peer_stream_params* params, const uint8_t* avcc,
                                int32_t length) {
    // At most 511 characters of base64: the record is encoded whole and the
    // text cut there (a controller reads the value into 512 bytes and
    // decodes whole groups).
    char b64[1024];
    b64[0] = 0;
    // 765 bytes encode to 1020 characters, which fit the buffer with their terminator. A missing
    // record leaves the text empty, and the command still goes out with an empty avcC.
    if (avcc && length > 0) tdu_base64_encode(avcc, length > 765 ? 765 : length, b64, sizeof b64);
    // A record of up to 381 bytes (508 characters) stays whole; 382 bytes would need 512
    // characters and lose the last one. For shorter texts this write lies behind the terminator
    // and changes nothing.
    b64[511] = 0;
    char text[1024];
    int32_t n = _stream_begin_text(params, text, sizeof text);
    if (n < 0) return;
    size_t total = tdu_str_catf(text, sizeof text, ";enc=avc;avcC=%s", b64);
    // A total of the buffer size or more means the text was cut, so nothing is sent.
    if (total >= sizeof text) return;
    _put(peer, PPCP_CMD_STREAM_BEGIN, text);
}

void peer_send_stream_end(_peer* peer) {
    ppcp_put_cmd(peer->ppcp.get(), PPCP_CMD_STREAM_END, nullptr, 0, nullptr, nullptr);
}

// The appends stop at the first one that does not fit, and then nothing is queued: ack_fn has not
// been handed over, and ack_ctx stays the caller's to release. A signature of 4294967295 is
// written as -1.
int32_t peer_send_remove_req(_peer* peer, const char* mid, uint32_t signature, ppcp_ack_fn ack_fn,
                             void* ack_ctx) {
    char text[1024];
    text[0] = 0;
    // The signature goes as a signed decimal ("%d"); the server reads both
    // that and the unsigned form.
    if (!ppcp_par_add_str(text, sizeof text, "mid", mid ? mid : "") ||
        !ppcp_par_add_str(text, sizeof text, "type", "lite") ||
        !ppcp_par_add_int(text, sizeof text, "sig", static_cast<int32_t>(signature)))
        return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "peer_send_remove_req: media id too long");
    return ppcp_put_cmd(peer->ppcp.get(), PPCP_CMD_REMOVE_REQ, text, tdu_str_len(text), ack_fn, ack_ctx);
}

void peer_send_remove_state(_peer* peer, const char* mid, int32_t result, float progress) {
    char text[1024];
    text[0] = 0;
    if (!ppcp_par_add_str(text, sizeof text, "mid", mid ? mid : "")) return;
    // Carries either the result or the progress: a nonzero result replaces the progress, and 0
    // means the removal is reported by its progress.
    bool ok = result != 0 ? ppcp_par_add_int(text, sizeof text, "res", result)
                          : ppcp_par_add_float(text, sizeof text, "p", progress);
    if (!ok) return;
    _put(peer, PPCP_CMD_REMOVE_STATE, text);
}

void peer_send_pub_assign(_peer* peer, const char* pub, const char* mid) {
    char text[512];
    text[0] = 0;
    if (!ppcp_par_add_str(text, sizeof text, "pub", pub ? pub : "") ||
        !ppcp_par_add_str(text, sizeof text, "mid", mid ? mid : ""))
        return;
    _put(peer, PPCP_CMD_PUB_ASSIGN, text);
}

void peer_send_pub_prop(_peer* peer, const char* pub, const char* key, const char* value) {
    char text[1024];
    text[0] = 0;
    // All three values share the 1024 bytes, so a long value can make the command fail even with a
    // short key. In that case it is dropped without a log line.
    if (!ppcp_par_add_str(text, sizeof text, "pub", pub ? pub : "") ||
        !ppcp_par_add_str(text, sizeof text, "pkey", key ? key : "") ||
        !ppcp_par_add_enc(text, sizeof text, "pval", value ? value : ""))
        return;
    _put(peer, PPCP_CMD_PUB_PROP, text);
}

namespace {

void _send_pub_id(_peer* peer, int32_t id, const char* pub) {
    // "pub=" and the terminator take 5 of the 128 bytes, leaving 123 for the id; a longer one is
    // not sent.
    char text[128];
    text[0] = 0;
    if (!ppcp_par_add_str(text, sizeof text, "pub", pub ? pub : "")) return;
    _put(peer, id, text);
}

} // namespace

void peer_send_pub_start(_peer* peer, const char* pub) {
    _send_pub_id(peer, PPCP_CMD_PUB_START, pub);
}

void peer_send_pub_stop(_peer* peer, const char* pub) {
    _send_pub_id(peer, PPCP_CMD_PUB_STOP, pub);
}

void peer_send_pub_refresh(_peer* peer, const char* pub) {
    _send_pub_id(peer, PPCP_CMD_PUB_REFRESH, pub);
}

void peer_send_pub_state(_peer* peer, const char* pub, int32_t state, int32_t result, float progress) {
    char text[1024];
    text[0] = 0;
    if (!ppcp_par_add_str(text, sizeof text, "pub", pub ? pub : "") ||
        !ppcp_par_add_int(text, sizeof text, "state", state))
        return;
    // The result is left out when 0, which _cmd_pub on the receiving side restores as its default.
    // Unlike in peer_send_remove_state, the progress goes along in both cases.
    if (result != 0 && !ppcp_par_add_int(text, sizeof text, "res", result)) return;
    if (!ppcp_par_add_float(text, sizeof text, "p", progress)) return;
    _put(peer, PPCP_CMD_PUB_STATE, text);
}
