#include "peer/server/svr.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sr.hpp"
#include "foundation/tdu_str.hpp"
#include "peer/control/media_codec.hpp"
#include "peer/control/srot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

const c3_class svr_class = {"svr", &peer_class};

const stream_control svr_default_stream_control[4] = {
    {0, 0, 32, 2000},
    {2000, 0, 24, 1000},
    {2000, 0, 16, 500},
    {2000, 0, 8, 100},
};

namespace {

constexpr float NaN = __builtin_nanf("");

const char* _text(const uint8_t* payload) {
    return reinterpret_cast<const char*>(payload);
}

// A decimal (base 10) or base-detected (base 0) number of a bounded copy of
// the value, clamped to int32; def when the key is absent.
int32_t _par_int(const uint8_t* payload, int32_t len, const char* key, int base, int32_t def) {
    char buf[128];
    if (!ppcp_par_get(buf, sizeof buf, _text(payload), len, key)) return def;
    long long v = strtoll(buf, nullptr, base);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The raw text of a value (no escape processing), absent when the key is.
std::optional<std::string> _par_raw(const uint8_t* payload, int32_t len, const char* key) {
    const char* b;
    const char* e;
    if (!ppcp_par_find(_text(payload), len, key, &b, &e)) return std::nullopt;
    return std::string(b, e);
}

// The unescaped value cut to size - 1 bytes.
std::optional<std::string> _par_str(const uint8_t* payload, int32_t len, const char* key, int32_t size) {
    std::string buf(static_cast<size_t>(size), '\0');
    if (!ppcp_par_get(buf.data(), size, _text(payload), len, key)) return std::nullopt;
    buf.resize(strlen(buf.c_str()));
    return buf;
}

void _put(_svr* svr, int32_t id, const char* text) {
    ppcp_put_cmd(svr->ppcp.get(), id, text, tdu_str_len(text), nullptr, nullptr);
}

void _warn(const char* what) {
    tdu_log("svr", TDU_LOG_WARNING, "WARNING: %s buf overflow", what);
}

// The value escaped into dst (max bytes with the NUL); a value that does not
// fit is cut, and never inside a UTF-8 character. Returns the bytes written.
int32_t _enc_cut(char* dst, int32_t max, const char* value) {
    if (!value) value = "";
    int32_t n = ppcp_par_enc_val(dst, max, value);
    int32_t whole = 0;
    for (const char* p = value; *p; p++)
        whole += (*p == ';' || *p == '\\') ? 2 : 1;
    if (n == whole || n == 0) return n;
    // Cut: drop a last character whose bytes did not all fit. Escaped bytes
    // are ASCII and never part of a multi-byte character.
    int32_t lead = n - 1;
    while (lead > 0 && (static_cast<uint8_t>(dst[lead]) & 0xC0) == 0x80)
        lead--;
    uint8_t b = static_cast<uint8_t>(dst[lead]);
    int32_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (lead + len > n) n = lead;
    dst[n] = 0;
    return n;
}

// Calls f(delegate) at once, or with the copies f holds on the delegate's
// queue unless the owner has ended the call's session by then.
template <typename F> void _call(_svr* svr, F f) {
    const _svr_delegate* d = svr->delegate;
    if (!d) return;
    const uint64_t session = svr->session.load();
    if (!d->queue) {
        svr->owner_session.store(session);
        f(d);
        return;
    }
    c3_ref<_svr> keep = c3_ref<_svr>::retain(svr);
    dispatch_async(d->queue, [keep, f, session] {
        if (session <= keep->dropped_session.load()) return;
        keep->owner_session.store(session);
        f(keep->delegate);
    });
}

// A slot without arguments.
void _call_plain(_svr* svr, void (*_svr_delegate::*slot)(void*)) {
    _call(svr, [slot](const _svr_delegate* d) {
        if (d->*slot) (d->*slot)(d->context);
    });
}

template <typename F> void _on_rx_queue(_svr* svr, F f) {
    c3_ref<_svr> keep = c3_ref<_svr>::retain(svr);
    dispatch_async(udp_con_rx_queue(), [keep, f] { f(keep.get()); });
}

// Runs step on "rx_queue" before returning. HELLO, adoption and disconnects
// change the session and the state there, so a check of them and what
// follows it are one step.
template <typename F> void _on_rx_queue_now(F step) {
    if (dispatch_queue_is_current(udp_con_rx_queue()))
        step();
    else
        dispatch_sync(udp_con_rx_queue(), step);
}

uint64_t _owner_session(_svr* svr, uint64_t session) {
    return session == SVR_SESSION_LAST_CALL ? svr->owner_session.load() : session;
}

template <typename F> void _on_peer_queue(_svr* svr, F f) {
    c3_ref<_svr> keep = c3_ref<_svr>::retain(svr);
    dispatch_async(svr->queue.get(), [keep, f] { f(keep.get()); });
}

bool _in_state(_svr* svr, int32_t a, int32_t b = 0) {
    int32_t s = svr->state.load();
    return s == a || (b && s == b);
}

// ---- command handlers ("rx_queue") -----------------------------------------

int64_t _now_us(_svr* svr) {
    return tdu_clock_now(svr->clock) / NSEC_PER_USEC;
}

// A new controller session (an adopted address, an accepted HELLO): what
// the owner asks for an earlier session no longer reaches this one, and
// nothing of the previous controller's liveness carries over, so neither a
// probe that could not be queued for it nor its being taken as gone can drop
// or lock out the next.
void _session_begin(_svr* svr) {
    svr->session.fetch_add(1);
    svr->probing = 0;
    svr->probe_queued = 0;
    svr->probe_answered = 0;
    svr->peer_gone = 0;
    svr->stream_asked = 0;
    svr->rec_asked = 0;
    svr->last_ack_us = _now_us(svr);
}

void _cmd_hello(_svr* svr, const uint8_t* p, int32_t len) {
    if (!_in_state(svr, PEER_STATE_WAIT_HELLO, PEER_STATE_CONNECTED)) return;
    // The controller held says HELLO again: it restarted, and the transfers
    // it asked for before have nobody to receive them.
    if (_in_state(svr, PEER_STATE_CONNECTED)) peer_end_transfers(svr, nullptr, nullptr);
    int32_t major = _par_int(p, len, "maj", 10, 0);
    int32_t minor = _par_int(p, len, "min", 10, 0);
    svr->peer_major.store(major);
    svr->peer_minor.store(minor);
    svr->vumeter_rt_data.store(major > 1 || minor > 1);
    if (major >= 2) {
        svr->multi_far.store(1);
        svr->conf_switch.store(1);
        svr->downscale_rplus.store(1);
        svr->old_cc_format.store(0);
    } else {
        svr->multi_far.store(minor > 1);
        svr->conf_switch.store(minor > 2);
        svr->downscale_rplus.store(minor > 5);
        svr->old_cc_format.store(minor < 8);
    }
    if (major == 1) {
        _session_begin(svr);
        svr->state.store(PEER_STATE_HELLO_TAKEN);
        svr->storage_send_state.store(0);
        svr->battery_send_state.store(0);
        _call(svr, [](const _svr_delegate* d) {
            if (d->peer_says_hello) d->peer_says_hello(d->context);
        });
        return;
    }
    svr->state.store(PEER_STATE_WAIT_HELLO);
    TDU_LOG_LIMITED("svr", TDU_LOG_NOTICE, "svr: refused controller of protocol version %d.%d", major, minor);
    _on_peer_queue(svr, [](_svr* s) { peer_send_bye(s, SVR_BYE_REFUSED, nullptr, nullptr); });
}

void _cmd_stream_req(_svr* svr, const uint8_t* p, int32_t len) {
    _peer_stream_req_params params{0, 0, 0, 0, 0};
    if (auto ds = _par_raw(p, len, "ds"))
        params.downscale = static_cast<int32_t>(strtol(ds->substr(0, 63).c_str(), nullptr, 10));
    if (auto q = _par_str(p, len, "qmode", 64); q && *q == "hq") params.quality_mode = 2;
    if (auto size = _par_str(p, len, "maxsize", 64)) {
        tdu_sr sr;
        tdu_sr_init_n(&sr, size->data(), size->size());
        int32_t w, h;
        if (tdu_sr_parse_size(&sr, &w, &h)) {
            params.max_width = w;
            params.max_height = h;
        }
    }
    if (auto enc = _par_str(p, len, "enc", 64)) params.codec = media_codec_from_name(enc->c_str(), -1);

    const _svr_delegate* d = svr->delegate;
    if (d && d->stream_control) {
        stream_control first[4];
        memcpy(first, svr_default_stream_control, sizeof first);
        d->stream_control(d->context, first, 4);
    }
    _rtp_sender* sender = &svr->sender;
    _call(svr, [params, sender](const _svr_delegate* dd) {
        stream_control again[4];
        memcpy(again, svr_default_stream_control, sizeof again);
        if (dd->stream_control) dd->stream_control(dd->context, again, 4);
        _peer_stream_req_params copy = params;
        if (dd->stream_req) dd->stream_req(dd->context, &copy, sender);
    });
}

void _cmd_stream_control(_svr* svr, const uint8_t* p, int32_t len) {
    if (len <= 0 || len % 8 != 0) return;
    std::vector<stream_control> entries(static_cast<size_t>(len / 8));
    for (size_t i = 0; i < entries.size(); i++) {
        const uint8_t* e = p + 8 * i;
        entries[i].delay = tdu_br_u16le_at(e);
        entries[i].reserved = tdu_br_u16le_at(e + 2);
        entries[i].value = tdu_br_u16le_at(e + 4);
        entries[i].rate = tdu_br_u16le_at(e + 6);
    }
    _call(svr, [entries](const _svr_delegate* d) {
        std::vector<stream_control> copy = entries;
        if (d->stream_control) d->stream_control(d->context, copy.data(), static_cast<int32_t>(copy.size()));
    });
}

void _cmd_rec_on(_svr* svr, const uint8_t* p, int32_t len) {
    std::optional<std::string> name = _par_raw(p, len, "name");
    std::optional<std::string> mid = _par_raw(p, len, "mid");
    std::optional<std::string> gid = _par_raw(p, len, "gid");
    rec_conf conf{};
    conf.magic = REC_CONF_MAGIC;
    conf.v_fragment_interval = NaN;
    conf.v_gop_duration = NaN;
    rec_conf_decode(&conf, _text(p), len);
    _call(svr, [name, mid, gid, conf](const _svr_delegate* d) {
        if (d->start_rec)
            d->start_rec(d->context, name ? name->c_str() : nullptr, mid ? mid->c_str() : nullptr,
                         gid ? gid->c_str() : nullptr, &conf);
    });
}

void _cmd_name(_svr* svr, const uint8_t* p, int32_t len) {
    if (auto prod = _par_str(p, len, "prod", 256)) {
        free(svr->peer_product);
        svr->peer_product = strdup(prod->c_str());
    } else if (!svr->peer_product && svr->peer_major.load() == 1 && svr->peer_minor.load() <= 4) {
        svr->peer_product = strdup(svr->has_audio ? "i-vel" : "x-ynx");
    }
    auto host = _par_str(p, len, "hname", 256);
    if (!host) return;
    _call(svr, [host](const _svr_delegate* d) {
        if (d->name) d->name(d->context, host->c_str());
    });
}

void _cmd_remove_req(_svr* svr, const uint8_t* p, int32_t len) {
    // Without a media id the request is passed on all the same: the source
    // finds no such item and answers with a failure, so the controller
    // always gets its REMOVE_STATE.
    std::string mid = _par_str(p, len, "mid", 256).value_or("");
    auto type = _par_str(p, len, "type", 128);
    int32_t is_lite = type && *type == "lite" ? 1 : 0;
    uint32_t sig = 0;
    if (auto s = _par_str(p, len, "sig", 128)) sig = static_cast<uint32_t>(strtoull(s->c_str(), nullptr, 0));
    int32_t signature = static_cast<int32_t>(sig);
    _call(svr, [mid, is_lite, signature](const _svr_delegate* d) {
        if (d->remove_req) d->remove_req(d->context, mid.c_str(), is_lite, signature);
    });
}

void _on_cmd(void* ctx, int32_t id, const uint8_t* p, int32_t len) {
    _svr* svr = static_cast<_svr*>(ctx);
    bool connected = _in_state(svr, PEER_STATE_CONNECTED);
    switch (id) {
    case PPCP_CMD_HELLO:
        _cmd_hello(svr, p, len);
        break;
    case PPCP_CMD_BYE: {
        int32_t reason = 0;
        if (auto r = _par_raw(p, len, "res"))
            reason = static_cast<int32_t>(strtol(r->substr(0, 127).c_str(), nullptr, 10));
        _call(svr, [reason](const _svr_delegate* d) {
            if (d->peer_says_bye) d->peer_says_bye(d->context, reason);
        });
        break;
    }
    case PPCP_CMD_STREAM_REQ:
        if (connected) {
            svr->stream_asked = 1;
            _cmd_stream_req(svr, p, len);
        }
        break;
    case PPCP_CMD_STREAM_STOP:
        if (connected) {
            svr->stream_asked = 0;
            _call_plain(svr, &_svr_delegate::stream_stop);
        }
        break;
    case PPCP_CMD_STREAM_STAT:
        break;
    case PPCP_CMD_STREAM_CONTROL:
        if (connected) _cmd_stream_control(svr, p, len);
        break;
    case PPCP_CMD_LIVE_ON:
        if (connected) _call_plain(svr, &_svr_delegate::live_on);
        break;
    case PPCP_CMD_LIVE_OFF:
        if (connected) _call_plain(svr, &_svr_delegate::live_off);
        break;
    case PPCP_CMD_LIVE_PREV:
        if (connected) _call_plain(svr, &_svr_delegate::live_prev);
        break;
    case PPCP_CMD_REC_ON:
        if (connected) {
            svr->rec_asked = 1;
            _cmd_rec_on(svr, p, len);
        }
        break;
    case PPCP_CMD_REC_OFF:
        if (connected) {
            svr->rec_asked = 0;
            _call_plain(svr, &_svr_delegate::stop_rec);
        }
        break;
    case PPCP_CMD_ANGLE:
        if (connected && len == 4) {
            int32_t angle = static_cast<int32_t>(tdu_br_u32le_at(p));
            _call(svr, [angle](const _svr_delegate* d) {
                if (d->angle) d->angle(d->context, angle);
            });
        }
        break;
    case PPCP_CMD_NAME:
        if (_in_state(svr, PEER_STATE_HELLO_TAKEN, PEER_STATE_CONNECTED)) _cmd_name(svr, p, len);
        break;
    case PPCP_CMD_CC_CMD:
        if (connected) {
            cc_cmd cmd;
            cc_cmd_reset(&cmd);
            if (svr->old_cc_format.load())
                cc_n1_cmd_decode(&cmd, _text(p), len);
            else
                cc_n2_cmd_decode(&cmd, _text(p), len);
            _call(svr, [cmd](const _svr_delegate* d) {
                if (d->cc_cmd) d->cc_cmd(d->context, &cmd);
            });
        }
        break;
    case PPCP_CMD_AC_CMD:
        if (connected) {
            ac_cmd cmd{NaN, 0};
            ac_cmd_decode(&cmd, _text(p), len);
            _call(svr, [cmd](const _svr_delegate* d) {
                if (d->ac_cmd) d->ac_cmd(d->context, &cmd);
            });
        }
        break;
    case PPCP_CMD_SWITCH_REQ:
        if (connected) {
            src_conf conf;
            memset(&conf, 0, sizeof conf);
            src_conf_decode(&conf, _text(p), len);
            _call(svr, [conf](const _svr_delegate* d) {
                src_conf copy = conf;
                if (d->conf_switch) d->conf_switch(d->context, &copy);
            });
        }
        break;
    case PPCP_CMD_REMOVE_REQ:
        if (connected) _cmd_remove_req(svr, p, len);
        break;
    default:
        break;
    }
}

// Header extension of every received packet ("rx_queue").
void _svr_rx_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t) {
    _svr* svr = static_cast<_svr*>(ctx);
    if (svr->closing) return;
    if (profile < RTP_EXT_PROFILE || profile > RTP_EXT_PROFILE + 63) return;
    if (profile & RTP_EXT_TIME) {
        if (len < 4) return;
        ext += 4;
        len -= 4;
    }
    if (profile & RTP_EXT_RTV) {
        ptz_rtv changed;
        int32_t count = 0;
        int32_t n = rtv_parse_block(ext, len, &svr->last_ptz, &changed, &count);
        if (n < 0) {
            TDU_LOG_LIMITED("svr", TDU_LOG_WARNING,
                            "svr: WARNING: malformed real-time value block; extension ignored");
            return;
        }
        const _svr_delegate* d = svr->delegate;
        if (count > 0 && d && d->ptz_rtv) d->ptz_rtv(d->context, &changed);
        ext += n;
        len -= n;
    }
    if (len > 0) {
        uint32_t acked = svr->ppcp->ack_seq.load();
        uint8_t taken = svr->ppcp->rx_seq.load();
        ppcp_rx_handle_data(svr->ppcp.get(), ext, len);
        if (svr->ppcp->ack_seq.load() != acked) svr->last_ack_us = _now_us(svr);
        if (svr->ppcp->rx_seq.load() != taken) svr->last_take_us = _now_us(svr);
    }
}

// ---- liveness ("rx_queue") ---------------------------------------------------

// The probe's acknowledgement: 1 answered, 0 the channel was reset (a new
// controller was taken, or the server stops). A probe of an earlier session
// (its controller said HELLO again before answering) is no answer in this
// one: the probe state started afresh with the HELLO.
void _probe_ack(void* ctx, int32_t result) {
    _svr* svr = static_cast<_svr*>(ctx);
    if (svr->probe_session != svr->session.load()) return;
    svr->probing = 0;
    svr->probe_queued = 0;
    if (result == 1) {
        svr->probe_answered = 1;
        svr->probe_answer_us = _now_us(svr);
    }
}

void _probe_put(_svr* svr) {
    std::string name;
    {
        std::lock_guard<std::mutex> g(svr->probe_lock);
        name = svr->last_name;
    }
    int32_t r = name.empty() ? ppcp_put_cmd(svr->ppcp.get(), PPCP_CMD_RTV_FLUSH, nullptr, 0, _probe_ack, svr)
                             : ppcp_put_cmd(svr->ppcp.get(), PPCP_CMD_NAME, name.data(),
                                            static_cast<int32_t>(name.size()), _probe_ack, svr);
    // A full channel is tried again at the next knock.
    svr->probe_queued = r == 0;
    if (r == 0) svr->probe_session = svr->session.load();
}

// Goes on with the probe that is out: queued again when the channel had no
// room, and after the probe time without an answer the controller is gone.
void _probe_follow(_svr* svr, int64_t now) {
    if (!svr->probe_queued) _probe_put(svr);
    if (now - svr->probe_start_us < SVR_PROBE_TIME_US) return;
    svr->peer_gone = 1;
    tdu_log("svr", TDU_LOG_NOTICE, "svr: controller %s acknowledged nothing for %lld ms: taken as gone",
            svr->controller_address, static_cast<long long>((now - svr->probe_start_us) / 1000));
    _call(svr, [](const _svr_delegate* d) {
        if (d->peer_says_bye) d->peer_says_bye(d->context, 0);
    });
}

void _probe_begin(_svr* svr, int64_t now) {
    svr->probing = 1;
    svr->probe_start_us = now;
    _probe_put(svr);
}

// Someone other than the controller sent a datagram while the server is held.
void _probe_knock(_svr* svr) {
    if (svr->peer_gone) return;
    int64_t now = _now_us(svr);
    if (!svr->probing) {
        if (svr->probe_answered && now - svr->probe_answer_us < SVR_PROBE_TIME_US) return;
        _probe_begin(svr, now);
        return;
    }
    _probe_follow(svr, now);
}

// Whether the source is busy for the controller: commands wait for its
// acknowledgement, a stream or recording it asked for runs, or transfers do.
bool _source_busy(_svr* svr) {
    _ppcp* c = svr->ppcp.get();
    bool in_flight = (c->tx_seq.load() & 0xFF) != (c->ack_seq.load() & 0xFF);
    return in_flight || svr->stream_asked || svr->rec_asked || svr->xfer_srcs->count > 0 ||
           svr->xfer_waiting->count > 0;
}

// The liveness timer: a controller that vanished while the source is busy
// for it is probed without waiting for a knock.
void _liveness_tick(_svr* svr) {
    if (svr->closing || svr->peer_gone || svr->state.load() == PEER_STATE_WAIT_HELLO) return;
    int64_t now = _now_us(svr);
    if (svr->probing) {
        _probe_follow(svr, now);
        return;
    }
    if (!_source_busy(svr) || now - svr->last_ack_us < SVR_PROBE_TIME_US) return;
    _probe_begin(svr, now);
}

// A HELLO out of order while no controller is held comes from the held
// address, whose last session is over. Soon after that address's last
// command it is a repeat (the controller had not yet seen its commands
// acknowledged); after a quiet time the controller there restarted on the
// same port and numbers from 1 again, and its HELLO begins a new session as
// one from another address would. A controller that goes on with its
// numbering sends its HELLO in order and never comes here.
int32_t _svr_restart_peer(void* ctx, int32_t id) {
    _svr* svr = static_cast<_svr*>(ctx);
    if (id != PPCP_CMD_HELLO || svr->closing || svr->state.load() != PEER_STATE_WAIT_HELLO)
        return PPCP_RX_DROP;
    if (_now_us(svr) - svr->last_take_us < SVR_RESTART_QUIET_US) return PPCP_RX_IGNORE;
    TDU_LOG_LIMITED("svr", TDU_LOG_INFO, "svr: controller %s starts over", svr->controller_address);
    _session_begin(svr);
    return PPCP_RX_RESTART;
}

bool _svr_accept_peer(const tdu_saddr* address, void* ctx) {
    _svr* svr = static_cast<_svr*>(ctx);
    if (svr->closing || !tdu_saddr_is_inet(address)) return false;
    if (svr->state.load() != PEER_STATE_WAIT_HELLO) {
        _probe_knock(svr);
        return false;
    }
    tdu_saddr_to_host_addr(address, svr->controller_address, sizeof svr->controller_address, 0);
    // A new controller session: the previous controller's unacknowledged
    // commands are dropped here, before the sender can send any of them to
    // the new address. Had some reached it, it would take their numbers as
    // the start of its session and then wait forever for the ones dropped.
    ppcp_reset(svr->ppcp.get());
    _session_begin(svr);
    return true;
}

void _svr_xfer_progress(void* ctx, float progress) {
    _svr* svr = static_cast<_svr*>(ctx);
    _call(svr, [progress](const _svr_delegate* d) {
        if (d->passive_xfer_progress) d->passive_xfer_progress(d->context, progress);
    });
}

// ---- stopping ---------------------------------------------------------------

void _stop_step(void* ctx) {
    _svr* svr = static_cast<_svr*>(ctx);
    if (svr->stop_steps.fetch_sub(1) != 1) return;
    // Both the sockets and the pump have stopped: fail what waits for an
    // acknowledgement, then give up the listening reference.
    dispatch_async(udp_con_rx_queue(), [svr] {
        ppcp_reset(svr->ppcp.get());
        if (svr->stop_fn) {
            void (*fn)(void*) = svr->stop_fn;
            void* fn_ctx = svr->stop_ctx;
            dispatch_async(svr->queue.get(), [fn, fn_ctx] { fn(fn_ctx); });
        }
        c3_release(svr);
    });
}

// ---- storage and battery states (main queue) ------------------------------
// Both follow one rule: one command in flight, the newest state waiting.

template <typename S> struct _rmon_kind;

template <> struct _rmon_kind<rmon_storage_state> {
    static constexpr int32_t id = PPCP_CMD_STORAGE_STATE;
    static constexpr const char* what = "svr_send_storage_state()";
    static std::atomic<int32_t>& send_state(_svr* s) { return s->storage_send_state; }
    static rmon_storage_state& waiting(_svr* s) { return s->waiting_storage; }
    static int32_t encode(const rmon_storage_state* st, char* buf, int32_t size) {
        return rmon_storage_state_encode(st, buf, size);
    }
    static bool empty(const rmon_storage_state* st) { return st->free_size == -1 || st->used_size == -1; }
};

template <> struct _rmon_kind<rmon_battery_state> {
    static constexpr int32_t id = PPCP_CMD_BATTERY_STATE;
    static constexpr const char* what = "svr_send_battery_state()";
    static std::atomic<int32_t>& send_state(_svr* s) { return s->battery_send_state; }
    static rmon_battery_state& waiting(_svr* s) { return s->waiting_battery; }
    static int32_t encode(const rmon_battery_state* st, char* buf, int32_t size) {
        return rmon_battery_state_encode(st, buf, size);
    }
    static bool empty(const rmon_battery_state* st) { return st->state == 0 && std::isnan(st->level); }
};

template <typename S> void _rmon_ack(void* ctx, int32_t);

template <typename S> void _rmon_put(_svr* svr, const S* state) {
    using K = _rmon_kind<S>;
    K::send_state(svr).store(1);
    char text[1024];
    int32_t n = K::encode(state, text, sizeof text);
    if (n < 0 || n >= 512) {
        _warn(K::what);
        K::send_state(svr).store(0);
        return;
    }
    if (ppcp_put_cmd(svr->ppcp.get(), K::id, text, n, _rmon_ack<S>, svr) != 0) K::send_state(svr).store(0);
}

// Acknowledged or reset alike ("rx_queue"): the next step runs on the peer
// queue. A server that is stopping has nothing more to send.
template <typename S> void _rmon_ack(void* ctx, int32_t) {
    using K = _rmon_kind<S>;
    _svr* svr = static_cast<_svr*>(ctx);
    if (svr->closing) return;
    _on_peer_queue(svr, [](_svr* s) {
        if (K::send_state(s).load() == 2 && _in_state(s, PEER_STATE_HELLO_TAKEN, PEER_STATE_CONNECTED))
            _rmon_put(s, &K::waiting(s));
        else
            K::send_state(s).store(0);
    });
}

template <typename S> void _rmon_send(_svr* svr, const S* state) {
    using K = _rmon_kind<S>;
    if (!_in_state(svr, PEER_STATE_HELLO_TAKEN, PEER_STATE_CONNECTED) || K::empty(state)) return;
    if (K::send_state(svr).load() != 0) {
        K::waiting(svr) = *state;
        K::send_state(svr).store(2);
        return;
    }
    _rmon_put(svr, state);
}

// "%g" in the C locale.
std::string _g(float v) {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

// The send operations and the CAP fields belong to the main queue.
void _assert_main() {
    dispatch_assert_queue(dispatch_get_main_queue());
}

std::string _cap_text(const _svr* svr) {
    std::string t;
    if (svr->provides_audio) t += svr->stereo ? "audio(layout=ch,st)" : "audio(layout=ch)";
    if (svr->provides_video) {
        if (!t.empty()) t += ",";
        t += "video";
        std::vector<std::string> params;
        if (svr->frame_width) params.push_back("w=" + std::to_string(svr->frame_width));
        if (svr->frame_height) params.push_back("h=" + std::to_string(svr->frame_height));
        float far = svr->frame_aspect_ratio;
        if (far != 0) {
            if (far == 16.0f / 9.0f)
                params.push_back("far=16:9");
            else if (far == 4.0f / 3.0f)
                params.push_back("far=4:3");
            else if (far == 1.6f)
                params.push_back("far=8:5");
            else
                params.push_back("far=" + _g(far));
        }
        float par = svr->pixel_aspect_ratio;
        if (par != 0 && par != 1) {
            if (par == 59.0f / 54.0f)
                params.push_back("par=59:54");
            else if (par == 12.0f / 11.0f)
                params.push_back("par=12:11");
            else
                params.push_back("par=" + _g(par));
        }
        if (svr->camera_position != SVR_CAMERA_POSITION_NONE)
            params.push_back(svr->camera_position == SVR_CAMERA_POSITION_FRONT  ? "pos=front"
                             : svr->camera_position == SVR_CAMERA_POSITION_BACK ? "pos=back"
                                                                                : "pos=unknown");
        if (svr->field_of_view > 0) params.push_back("fov=" + std::to_string(lroundf(svr->field_of_view)));
        for (size_t i = 0; i < params.size(); i++)
            t += (i == 0 ? "(" : ";") + params[i];
        if (!params.empty()) t += ")";
    }
    if (svr->is_multi_src) {
        if (!t.empty()) t += ",";
        t += "msrc";
    }
    if (svr->system_rotation) {
        if (!t.empty()) t += ",";
        t += "srot(ang=" + std::to_string(svr->system_rotation) + ")";
    }
    return t;
}

} // namespace

_svr::_svr() {
    clazz = &svr_class;
}

_svr::~_svr() {
    // A server that never listened may still hold commands waiting for an
    // acknowledgement; fail them (the storage and battery steps see closing).
    closing = 1;
    ppcp_reset(ppcp.get());
    rtp_sdr_deinit(&sender);
    rtph_deinit(&rtph);
}

c3_ref<_svr> svr_create(const _svr_delegate* delegate, c3_obj* delegate_owner, tdu_clock* clock) {
    _svr* svr = new (std::nothrow) _svr();
    if (!svr) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a server");
    svr->state.store(PEER_STATE_WAIT_HELLO);
    svr->delegate = delegate;
    svr->delegate_owner = c3_ref<c3_obj>::retain(delegate_owner);
    svr->clock = clock ? clock : tdu_clock_monotonic();
    peer_set_xfer_progress(svr, _svr_xfer_progress, svr);
    for (int32_t id : {PPCP_CMD_HELLO, PPCP_CMD_BYE, PPCP_CMD_STREAM_REQ, PPCP_CMD_STREAM_STOP,
                       PPCP_CMD_STREAM_STAT, PPCP_CMD_STREAM_CONTROL, PPCP_CMD_LIVE_ON, PPCP_CMD_LIVE_OFF,
                       PPCP_CMD_LIVE_PREV, PPCP_CMD_REC_ON, PPCP_CMD_REC_OFF, PPCP_CMD_ANGLE, PPCP_CMD_NAME,
                       PPCP_CMD_CC_CMD, PPCP_CMD_AC_CMD, PPCP_CMD_SWITCH_REQ, PPCP_CMD_REMOVE_REQ})
        ppcp_set_handler(svr->ppcp.get(), id, _on_cmd, svr);
    ppcp_set_restart_filter(svr->ppcp.get(), _svr_restart_peer, svr);
    rtph_init(&svr->rtph);
    rtph_set_ext_handler(&svr->rtph, _svr_rx_ext, svr);
    svr->connector = udp_con_create(&svr->rtph);
    rtp_sdr_init(&svr->sender, svr->ppcp.get(), nullptr, svr->connector.get());
    return c3_ref<_svr>::adopt(svr);
}

int32_t svr_start(_svr* svr, int32_t first_port) {
    if (svr->started.exchange(1)) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "svr_start: already started");
    udp_con_set_peer_filter(svr->connector.get(), _svr_accept_peer, svr);
    int32_t port = first_port < 1 ? 1 : first_port;
    for (; port <= SVR_LAST_PORT; port++) {
        if (udp_con_listen(svr->connector.get(), static_cast<uint16_t>(port))) break;
    }
    if (port > SVR_LAST_PORT) {
        tdu_err_report(TDU_ERR_SYSTEM, "svr_start", __FILE__, __LINE__, 1, "%s",
                       "cannot find a port to listen to");
        tdu_err_fatal(TDU_ERR_SYSTEM, "svr_start", __FILE__, __LINE__, "%s",
                      "cannot find a port to listen to");
    }
    svr->port.store(port);
    c3_retain(svr); // the listening reference, given up by svr_stop
    // The timer runs on "rx_queue" until svr_stop cancels it there, before
    // the listening reference goes.
    svr->liveness_timer = dispatch_source_create_timer(udp_con_rx_queue(), svr->clock);
    dispatch_source_set_event_handler(svr->liveness_timer.get(), [svr] { _liveness_tick(svr); });
    dispatch_source_set_timer(svr->liveness_timer.get(), SVR_LIVENESS_TICK_NS, SVR_LIVENESS_TICK_NS, 0);
    dispatch_resume(svr->liveness_timer.get());
    rtp_sdr_pump_enable(&svr->sender);
    return port;
}

void svr_stop(_svr* svr, void (*fn)(void* ctx), void* ctx) {
    if (!svr->started.load() || svr->stopping.exchange(1)) return;
    svr->stop_fn = fn;
    svr->stop_ctx = ctx;
    svr->stop_steps.store(2);
    // Nothing received is handled from here on.
    auto close_step = [svr] {
        svr->closing = 1;
        dispatch_source_cancel(svr->liveness_timer.get());
    };
    _on_rx_queue_now(close_step);
    // A transfer's thread holds the server; it ends with the server.
    peer_end_transfers(svr, nullptr, nullptr);
    udp_con_close(svr->connector.get(), _stop_step, svr);
    rtp_sdr_pump_disable(&svr->sender, _stop_step, svr);
}

uint64_t svr_call_session(const _svr* svr) {
    return svr->session.load();
}

void svr_disconnect(_svr* svr, uint64_t session) {
    _assert_main();
    session = _owner_session(svr, session);
    // The calls still queued for the session ended are dropped; those of a
    // later session go through.
    if (session > svr->dropped_session.load()) svr->dropped_session.store(session);
    _on_rx_queue(svr, [session](_svr* s) {
        if (s->session.load() != session) return;
        s->state.store(PEER_STATE_WAIT_HELLO);
        peer_end_transfers(s, nullptr, nullptr);
    });
}

void svr_reject(_svr* svr, int32_t reason, uint64_t session) {
    _assert_main();
    session = _owner_session(svr, session);
    _on_rx_queue_now([svr, reason, session] {
        if (svr->session.load() == session) peer_send_bye(svr, reason, nullptr, nullptr);
    });
    svr_disconnect(svr, session);
}

void svr_welcome(_svr* svr, uint64_t session) {
    // WELCOME is queued before the caller's next command (NAME, CAP,
    // SWITCH_CAP): a controller learns the version and the switching mode
    // from it. Only a controller whose HELLO is waiting is let in: a welcome
    // that comes after it left or was refused changes and sends nothing.
    session = _owner_session(svr, session);
    auto step = [svr, session] {
        if (svr->session.load() != session) return;
        int32_t expected = PEER_STATE_HELLO_TAKEN;
        if (!svr->state.compare_exchange_strong(expected, PEER_STATE_CONNECTED)) return;
        char text[128];
        snprintf(text, sizeof text, "maj=%d;min=%d", SVR_PROTOCOL_MAJOR, SVR_PROTOCOL_MINOR);
        _put(svr, PPCP_CMD_WELCOME, text);
    };
    _on_rx_queue_now(step);
}

void svr_send_name(_svr* svr, const char* host_name, const char* source_name, const char* product,
                   bool multi_source) {
    // The names are cut to what the command holds; the items after them
    // keep their room.
    std::string tail;
    if (multi_source) tail += ";msrc=1";
    if (product) tail += std::string(";prod=") + product;
    constexpr int32_t size = 512;
    const int32_t fixed = 6 + 7 + static_cast<int32_t>(tail.size()); // "hname=", ";sname="
    if (fixed >= size) {
        _warn("svr_send_name()");
        return;
    }
    // Both names share the room left; the host name leaves the source name
    // what it needs, or half the room when both are long.
    const int32_t room = size - 1 - fixed;
    int32_t source_need = 0;
    for (const char* p = source_name ? source_name : ""; *p; p++)
        source_need += (*p == ';' || *p == '\\') ? 2 : 1;
    const int32_t host_room = room - std::min(source_need, room / 2);
    char text[size];
    memcpy(text, "hname=", 6);
    int32_t n = 6;
    n += _enc_cut(text + n, host_room + 1, host_name);
    memcpy(text + n, ";sname=", 7);
    n += 7;
    n += _enc_cut(text + n, size - n - static_cast<int32_t>(tail.size()), source_name);
    memcpy(text + n, tail.c_str(), tail.size() + 1);
    _put(svr, PPCP_CMD_NAME, text);
    std::lock_guard<std::mutex> g(svr->probe_lock);
    svr->last_name = text;
}

void svr_send_cap(_svr* svr) {
    _assert_main();
    std::string cap = _cap_text(svr);
    char text[1024];
    memcpy(text, "cap=", 4);
    _enc_cut(text + 4, 1020, cap.c_str());
    _put(svr, PPCP_CMD_CAP, text);
}

void svr_send_cc_cap(_svr* svr, const cc_cap* cap) {
    _assert_main();
    char text[1024];
    if (svr->old_cc_format.load()) {
        memcpy(text, "cap=", 4);
        int32_t n = cc_n1_cap_encode(cap, text + 4, 1020);
        if (n < 0 || 4 + n >= 1024) {
            _warn("svr_send_cc_cap()");
            return;
        }
    } else {
        char n2[1024];
        int32_t n = cc_n2_cap_encode(cap, n2, sizeof n2);
        if (n < 0 || n >= 1024) {
            _warn("svr_send_cc_cap()");
            return;
        }
        strcpy(text, "class=n2");
        if (!ppcp_par_add_enc(text, sizeof text, "cap", n2)) {
            _warn("svr_send_cc_cap()");
            return;
        }
    }
    _put(svr, PPCP_CMD_CC_CAP, text);
}

void svr_send_cc_state(_svr* svr, const cc_cmd* cmd) {
    _assert_main();
    char text[1024];
    int32_t n = svr->old_cc_format.load() ? cc_n1_cmd_encode(cmd, text, sizeof text)
                                          : cc_n2_cmd_encode(cmd, text, sizeof text);
    if (n < 0 || n > 1023) {
        _warn("svr_send_cc_state()");
        return;
    }
    if (n == 0) return;
    _put(svr, PPCP_CMD_CC_STATE, text);
}

void svr_send_ac_cap(_svr* svr, const ac_cap* cap) {
    _assert_main();
    char text[512];
    memcpy(text, "cap=", 4);
    int32_t n = ac_cap_encode(cap, text + 4, sizeof text - 4);
    if (n < 0 || 4 + n >= 128) {
        _warn("svr_send_ac_cap()");
        return;
    }
    _put(svr, PPCP_CMD_AC_CAP, text);
}

void svr_send_ac_state(_svr* svr, const ac_cmd* cmd) {
    _assert_main();
    char text[512];
    int32_t n = ac_cmd_encode(cmd, text, sizeof text);
    if (n < 0 || n >= 128) {
        _warn("svr_send_ac_state()");
        return;
    }
    _put(svr, PPCP_CMD_AC_STATE, text);
}

void svr_send_ptz_cap(_svr* svr, const ptz_cap* cap) {
    _assert_main();
    char val[512];
    int32_t n = ptz_cap_encode(cap, val, sizeof val);
    if (n < 0 || n >= 128) {
        tdu_log("svr", TDU_LOG_WARNING, "WARNING: svr_send_ptz_cap() val buf overflow");
        return;
    }
    char text[128];
    text[0] = 0;
    if (!ppcp_par_add_enc(text, sizeof text, "cap", val)) {
        tdu_log("svr", TDU_LOG_WARNING, "WARNING: svr_send_ptz_cap() cmd buf overflow");
        return;
    }
    _put(svr, PPCP_CMD_PTZ_CAP, text);
}

int32_t svr_send_ptz_state(_svr* svr, const ptz_state* state, ppcp_ack_fn ack_fn, void* ack_ctx) {
    _assert_main();
    char text[512];
    int32_t n = ptz_state_encode(state, text, sizeof text);
    if (n < 0 || n >= 128) {
        _warn("svr_send_ptz_state()");
        return TDU_ERR_OVERFLOW;
    }
    return ppcp_put_cmd(svr->ppcp.get(), PPCP_CMD_PTZ_STATE, text, n, ack_fn, ack_ctx);
}

void svr_send_swtch_cap(_svr* svr, const char* cap) {
    _assert_main();
    char text[1024];
    text[0] = 0;
    if (!ppcp_par_add_enc(text, sizeof text, "cap", cap ? cap : "")) {
        _warn("svr_send_swtch_cap()");
        return;
    }
    _put(svr, PPCP_CMD_SWITCH_CAP, text);
}

void svr_send_conf_switch_ack(_svr* svr) {
    _assert_main();
    // The last values live on "rx_queue"; the next block after the switch is
    // passed on whole.
    _on_rx_queue(svr, [](_svr* s) { s->last_ptz = ptz_rtv{NaN, NaN, NaN, NaN}; });
    ppcp_put_cmd(svr->ppcp.get(), PPCP_CMD_SWITCH_ACK, nullptr, 0, nullptr, nullptr);
}

void svr_send_storage_state(_svr* svr, const rmon_storage_state* state) {
    _assert_main();
    _rmon_send(svr, state);
}

void svr_send_battery_state(_svr* svr, const rmon_battery_state* state) {
    _assert_main();
    _rmon_send(svr, state);
}

void svr_send_srot_state(_svr* svr, int32_t rotation) {
    _assert_main();
    if (!_in_state(svr, PEER_STATE_HELLO_TAKEN, PEER_STATE_CONNECTED)) return;
    char text[64];
    if (srot_state_encode(text, sizeof text, rotation) <= 0) return;
    _put(svr, PPCP_CMD_SYSTEM_ROTATION, text);
}

void svr_set_rtp_tx_hook(_svr* svr, rtp_sdr_hook* hook) {
    rtp_sdr_set_hook(&svr->sender, hook);
}
