/*
 * The controller's end of the camera link: it connects once to a server over UDP, says HELLO, and
 * turns what the server sends into atomics, lock-guarded records and delegate calls. Received
 * packets pass through cli_rx_ext, which takes the timing and level words from the header
 * extension and hands the remaining bytes to the command channel, whose handlers end up in
 * cli_handle_cmd. The stream commands and the mixer calls meet in _setup_dec, which rebuilds the
 * video decode path on "rx_queue". The senders run the other way: they encode a command, queue it
 * into the channel and, for most commands, kick the RTP sender. A client is created, given its
 * delegate, connected and then closed; the close runs in steps across three queues and must have
 * ended before the last reference goes.
 */
#include "peer/client/cli.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sr.hpp"
#include "foundation/tdu_str.hpp"
#include "peer/control/ctl_text.hpp"
#include "peer/control/media_codec.hpp"
#include "foundation/tdu_enc.hpp"
#include "peer/client/rate_controller.hpp"
#include "peer/control/srot.hpp"
#include "peer/depac/depac_h264.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "peer/depac/mflow_vdec_fifo_h264.hpp"
#include "peer/depac/mflow_vdec_fifo_vp8.hpp"
#include "peer/xfer/xfer_dst.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

const c3_class client_class = {"client", &peer_class};

namespace {

// Prefilled into records before decoding. NaN compares unequal to everything, itself included, so
// a receiver has to test for it with isnan.
constexpr float NaN = __builtin_nanf("");

const char* _text(const uint8_t* payload) {
    return reinterpret_cast<const char*>(payload);
}

// The value of key copied into a buffer of size bytes (at most size - 1
// characters); false when the key is absent.
bool _par_copy(std::vector<char>* buf, int32_t size, const uint8_t* p, int32_t len, const char* key) {
    // The buffer is replaced and zero-filled first, so its earlier content is lost even when the
    // key is absent.
    buf->assign(static_cast<size_t>(size), '\0');
    return ppcp_par_get(buf->data(), size, _text(p), len, key);
}

// A number of a value copied to 128 bytes (strtol in base `base`, clamped to
// int32); def when the key is absent.
int32_t _par_int(const uint8_t* p, int32_t len, const char* key, int base, int32_t def) {
    // Text without leading digits gives 0 and not def, since def stands for a missing key alone.
    // Base 0 also accepts "0x" and octal prefixes.
    char buf[128];
    if (!ppcp_par_get(buf, sizeof buf, _text(p), len, key)) return def;
    long long v = strtoll(buf, nullptr, base);
    // Clamped before the cast, which would otherwise wrap: "3000000000" gives 2147483647, not a
    // negative number.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

const _cli_delegate* _del(const _client* cli) {
    return cli->delegate;
}

// Calls a slot of the delegate when the record and the slot are there.
#define CLI_CALL(cli, slot, ...)                                                                             \
    do {                                                                                                     \
        const _cli_delegate* _d = _del(cli);                                                                 \
        if (_d && _d->slot) _d->slot(_d->context, ##__VA_ARGS__);                                            \
    } while (0)

void _warn(const char* what) {
    tdu_log("cli", TDU_LOG_WARNING, "WARNING: %s buf overflow", what);
}

void _kick(_client* cli) {
    // No sender before the connection and after the close.
    if (cli->sender.queue && cli->connection_state.load() == CLI_STATE_CONNECTED) rtp_sdr_kick(&cli->sender);
}

// Returns the channel's own result and kicks only after a successful put. Without the kick the
// command simply stays queued for a later send.
int32_t _put(_client* cli, int32_t id, const void* payload, int32_t length, ppcp_ack_fn ack_fn, void* ack_ctx,
             bool kick) {
    int32_t r = ppcp_put_cmd(cli->ppcp.get(), id, payload, length, ack_fn, ack_ctx);
    if (r == 0 && kick) _kick(cli);
    return r;
}

int32_t _put_text(_client* cli, int32_t id, const char* text, ppcp_ack_fn ack_fn, void* ack_ctx, bool kick) {
    return _put(cli, id, text, tdu_str_len(text), ack_fn, ack_ctx, kick);
}

// The block holds its own reference, so the client outlives the hop even if its owner lets go
// meanwhile. f is copied into the block: it must capture by value whatever it needs, because the
// caller's buffers are gone when it runs.
template <typename F> void _on_main(_client* cli, F f) {
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    dispatch_async(cli->queue.get(), [keep, f] { f(keep.get()); });
}

// ---- liveness ("rx_queue") ---------------------------------------------------

int64_t _now_us(const _client* cli) {
    return tdu_clock_now(cli->clock) / NSEC_PER_USEC;
}

// The probe's acknowledgement: 1 answered, 0 the channel was reset (the
// client closes).
void _probe_ack(void* ctx, int32_t result) {
    _client* cli = static_cast<_client*>(ctx);
    cli->probe_queued = 0;
    // A reset is no sign of life, so it leaves probing and heard_us as they are; an
    // acknowledgement alone closes the probe.
    if (result != 1) return;
    cli->probing = 0;
    cli->heard_us = _now_us(cli);
}

void _probe_put(_client* cli) {
    // A full channel is tried again at the next tick.
    int32_t r = ppcp_put_cmd(cli->ppcp.get(), PPCP_CMD_RTV_FLUSH, nullptr, 0, _probe_ack, cli);
    // Remembers that an acknowledgement is outstanding, which keeps _liveness_tick from queuing a
    // second probe behind the first.
    cli->probe_queued = r == 0;
    if (r == 0) _kick(cli);
}

// Whether the client waits for its source: commands wait for their
// acknowledgement, a stream was asked for or runs, a recording was asked for
// and not stopped, or transfers run.
bool _waiting_for_source(_client* cli) {
    _ppcp* c = cli->ppcp.get();
    // Both counters are compared in their low 8 bits, where equal means nothing is outstanding:
    // 0x103 sent and 0x03 acknowledged both give 0x03.
    bool in_flight = (c->tx_seq.load() & 0xFF) != (c->ack_seq.load() & 0xFF);
    return in_flight || cli->stream_asked.load() || cli->codec.load() != MEDIA_CODEC_NONE ||
           cli->rec_asked.load() || cli->xfer_dsts->count > 0;
}

// Reports the loss to the owner but does not close: the connection state stays as it is, and the
// owner still has to call cli_close. Once source_gone is set, later ticks return at once, so this
// runs a single time.
void _source_gone(_client* cli, int64_t now) {
    const int64_t silent_ms = (now - cli->heard_us) / 1000;
    // The duration is stored before the flag, because cli_source_gone tests the flag first and
    // then reads the duration.
    cli->gone_silent_ms.store(silent_ms);
    cli->source_gone.store(true);
    char address[64] = "?";
    tdu_saddr_to_host_addr(&cli->connector->peer, address, sizeof address, 0);
    tdu_log("cli", TDU_LOG_NOTICE, "cli: source %s acknowledged nothing for %lld ms: taken as gone", address,
            static_cast<long long>(silent_ms));
    // What the transfers received stays for a later request.
    xfer_dst_end_all(cli, XFER_RES_FILE_ERROR);
    // The owner sees this as a BYE with reason 0, the same value _cmd_bye reports for a BYE that
    // carries no reason; cli_source_gone tells the two apart.
    CLI_CALL(cli, peer_says_bye, 0);
}

// The liveness timer. Until the source has said a first word, the owner's
// own wait for WELCOME rules.
void _liveness_tick(_client* cli) {
    // Runs on "rx_queue", so the plain fields used here need no lock. With no datagram received
    // yet there is no silence to measure.
    if (cli->connection_state.load() != CLI_STATE_CONNECTED || cli->source_gone.load() ||
        cli->rtph.datagrams == 0)
        return;
    const int64_t now = _now_us(cli);
    // A changed datagram count since the last tick counts as hearing the source now, so heard_us
    // is only as fine as the tick.
    if (cli->heard_us == 0 || cli->rtph.datagrams != cli->heard_datagrams) {
        cli->heard_datagrams = cli->rtph.datagrams;
        cli->heard_us = now;
    }
    xfer_dst_end_silent(cli, now);
    // A probe ends by its acknowledgement or by its deadline. Datagrams arriving meanwhile move
    // heard_us but not probe_start_us, and a probe that found the channel full is put again
    // without extending the deadline.
    if (cli->probing) {
        if (!cli->probe_queued) _probe_put(cli);
        if (now - cli->probe_start_us >= CLI_PROBE_TIME_US) _source_gone(cli, now);
        return;
    }
    // Silence matters only while something is expected from the source. It must last
    // CLI_PROBE_TIME_US before the probe starts, and the probe then gets the same time again, so a
    // dead source is reported after about twice that time, plus the tick's granularity.
    if (!_waiting_for_source(cli) || now - cli->heard_us < CLI_PROBE_TIME_US) return;
    cli->probing = 1;
    cli->probe_start_us = now;
    _probe_put(cli);
}

// ---- command handlers ("rx_queue") -----------------------------------------

void _cmd_welcome(_client* cli, const uint8_t* p, int32_t len) {
    // Missing numbers become 0, so a WELCOME without "maj" ends in the refusal below.
    int32_t major = _par_int(p, len, "maj", 10, 0);
    int32_t minor = _par_int(p, len, "min", 10, 0);
    cli->peer_major.store(major);
    cli->peer_minor.store(minor);
    // Version 1.4 and later take every real-time value, 1.2 and 1.3 pan and tilt, and 1.0 and 1.1
    // leave the mode unchanged.
    if (minor > 3 || major > 1)
        rtv_set_mode(cli->rtv_values.get(), RTV_MODE_ALL);
    else if (minor >= 2)
        rtv_set_mode(cli->rtv_values.get(), RTV_MODE_PAN_TILT);
    // From 1.3 on the server describes its sources through SWITCH_CAP, which makes _cmd_cap leave
    // has_audio and has_video alone; from 1.7 on it accepts media removal.
    cli->conf_switch.store(major > 1 || minor > 2);
    cli->remove_supported.store(major > 1 || minor > 6);
    if (minor <= 4 && major == 1) {
        std::lock_guard<std::mutex> g(cli->info_lock);
        // A default product for versions up to 1.4, set only while none is known, so a name
        // already received by NAME stays. The text is on the heap because _cmd_name frees it when
        // a real one arrives.
        if (!cli->peer_product) cli->peer_product = strdup(cli->has_audio.load() ? "i-vel" : "x-ynx");
    }
    if (major != 1) {
        TDU_LOG_LIMITED("cli", TDU_LOG_NOTICE, "cli: server of protocol version %d.%d refused", major, minor);
        // The BYE goes through the main queue, and the state is looked at again there: a close
        // begun in the meantime has seen to the BYE itself.
        _on_main(cli, [](_client* c) {
            if (c->connection_state.load() == CLI_STATE_CONNECTED)
                cli_send_bye(c, CLI_BYE_VERSION, nullptr, nullptr);
        });
        // The delegate hears of the refusal right away on "rx_queue", without waiting for the BYE
        // to leave, and gets no welcome call.
        CLI_CALL(cli, peer_says_bye, CLI_BYE_VERSION);
        return;
    }
    if (minor == 8) {
        // Servers of this version announce modes above 1920x1080 that they
        // cannot deliver.
        std::lock_guard<std::mutex> g(cli->info_lock);
        for (src_conf_cam_props& props : cli->switch_cap.cam_props) {
            // The announced count is capped at the array's size, so that a larger number cannot
            // run the loop past modes.
            int32_t n = props.mode_count < SRC_CONF_MAX_MODES ? props.mode_count : SRC_CONF_MAX_MODES;
            for (int32_t i = 0; i < n; i++) {
                src_conf_camera_mode& m = props.modes[i];
                // Only the recording flag is cleared; the mode stays in the list and keeps its
                // index. 3840x2160 loses the flag, 1920x1080 keeps it.
                if (m.size.width > 1920 || m.size.height > 1080) m.rec = false;
            }
        }
    }
    CLI_CALL(cli, peer_says_welcome);
}

// A BYE without "res" is passed on as reason 0. Nothing is closed here; that is left to the
// delegate.
void _cmd_bye(_client* cli, const uint8_t* p, int32_t len) {
    CLI_CALL(cli, peer_says_bye, _par_int(p, len, "res", 10, 0));
}

void _cmd_name(_client* cli, const uint8_t* p, int32_t len) {
    // cli_create sets the state to CONNECTED, so this check, written in terms of the peer states,
    // lets a client's commands through from the start.
    int32_t state = cli->state.load();
    if (state != PEER_STATE_HELLO_TAKEN && state != PEER_STATE_CONNECTED) return;
    std::vector<char> buf;
    if (_par_copy(&buf, 256, p, len, "prod")) {
        // The old text is freed under info_lock because cli_peer_product may be copying it on
        // another thread.
        std::lock_guard<std::mutex> g(cli->info_lock);
        free(cli->peer_product);
        cli->peer_product = strdup(buf.data());
    }
    if (_par_copy(&buf, 32, p, len, "msrc")) cli->multi_source.store(tdu_str_parse_bool(buf.data(), nullptr));
    std::vector<char> host, source;
    // A missing name is reported as an empty text, not as NULL. Both texts are locals, so the
    // delegate must copy what it wants to keep.
    if (!_par_copy(&host, 256, p, len, "hname")) host.assign(1, '\0');
    if (!_par_copy(&source, 256, p, len, "sname")) source.assign(1, '\0');
    CLI_CALL(cli, name, host.data(), source.data());
}

// A number (or a:b ratio) that consumes the whole non-empty value.
bool _cap_ratio(const tdu_sr* value, float* out) {
    // Works on a copy, which leaves the caller's range and cursor untouched.
    tdu_sr v = *value;
    tdu_sr_trim(&v);
    if (v.begin == v.end) return false;
    v.cursor = v.begin;
    float f = tdu_sr_parse_ratio(&v);
    // Leftover characters reject the whole value and leave *out alone, so the caller's default
    // stands: "16:9" gives about 1.78, "16:9x" changes nothing.
    if (v.cursor != v.end) return false;
    *out = f;
    return true;
}

bool _cap_int(const tdu_sr* value, int32_t* out) {
    tdu_sr v = *value;
    tdu_sr_trim(&v);
    // An empty value is refused before parsing, which keeps the default of the caller.
    if (v.begin == v.end) return false;
    return ctl_parse_i32(&v, 10, out);
}

// Parses into locals first and publishes at the end, so other threads do not see fields changing
// while the list is still being walked. Unknown items and keys are skipped.
void _cmd_cap(_client* cli, const uint8_t* p, int32_t len) {
    int32_t state = cli->state.load();
    if (state != PEER_STATE_HELLO_TAKEN && state != PEER_STATE_CONNECTED) return;
    bool audio = false, stereo = false, video = false;
    int32_t width = 0, height = 0, position = 0, rotation = 0;
    // What holds when the text names no ratio: a 16:9 frame with square pixels. Width, height,
    // position and rotation stay 0 when not announced.
    float far = 16.0f / 9.0f, par = 1.0f, fov = 0;
    std::vector<char> cap;
    bool have = _par_copy(&cap, 128, p, len, "cap");
    if (have) {
        ctl_each_item(cap.data(), -1, [&](const tdu_sr* name, const tdu_sr* args) {
            if (ctl_sr_is(name, "audio")) {
                audio = true;
                ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
                    if (!ctl_sr_is(key, "layout")) return;
                    int32_t ch = 0;
                    tdu_sr list = *value;
                    list.cursor = list.begin;
                    tdu_sr item, item_args;
                    while (tdu_sr_next_item(&list, &item, &item_args)) {
                        tdu_sr_trim(&item);
                        if (ctl_sr_is(&item, "st")) stereo = true;
                        if (ctl_sr_is(&item, "ch") && ++ch == 2) break;
                    }
                });
            } else if (ctl_sr_is(name, "video")) {
                video = true;
                ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
                    if (ctl_sr_is(key, "w"))
                        _cap_int(value, &width);
                    else if (ctl_sr_is(key, "h"))
                        _cap_int(value, &height);
                    else if (ctl_sr_is(key, "far"))
                        _cap_ratio(value, &far);
                    else if (ctl_sr_is(key, "par"))
                        _cap_ratio(value, &par);
                    else if (ctl_sr_is(key, "fov"))
                        _cap_ratio(value, &fov);
                    else if (ctl_sr_is(key, "pos")) {
                        // Position becomes 1 for the back camera and 2 for the front one; another
                        // word leaves the 0 that means not stated.
                        tdu_sr v = *value;
                        tdu_sr_trim(&v);
                        if (ctl_sr_is(&v, "back"))
                            position = 1;
                        else if (ctl_sr_is(&v, "front"))
                            position = 2;
                    }
                });
            } else if (ctl_sr_is(name, "msrc")) {
                // This item can only switch the flag on; its absence does not clear what a NAME or
                // SWITCH_CAP has set.
                cli->multi_source.store(true);
            } else if (ctl_sr_is(name, "srot")) {
                ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
                    if (ctl_sr_is(key, "ang")) _cap_int(value, &rotation);
                });
            }
        });
    }
    // Stored even when the "cap" key is missing, so such a CAP puts the fields back to the
    // defaults above instead of keeping those of the previous source.
    cli->provides_audio.store(audio);
    cli->stereo.store(stereo);
    cli->provides_video.store(video);
    cli->frame_width.store(width);
    cli->frame_height.store(height);
    cli->frame_aspect_ratio.store(far);
    cli->pixel_aspect_ratio.store(par);
    cli->camera_position.store(position);
    cli->field_of_view.store(fov);
    cli->system_rotation.store(rotation);
    if (have && !cli->conf_switch.load()) {
        // A newer server announces what it has through SWITCH_CAP.
        cli->has_audio.store(audio);
        cli->has_video.store(video);
    }
    // Announced last: whoever sees it set also sees the fields above.
    cli->post_switch_info_available.store(true);
}

void _cmd_start_time(_client* cli, const uint8_t* p, int32_t len) {
    // The payload is an 8-byte little-endian time followed by the media id without a length.
    // Shorter payloads hold no time and are dropped.
    if (len < 8) return;
    uint64_t u = tdu_br_le_at(p, 8);
    // The id is capped at 127 characters. A payload of 14 bytes carries 6 of them, one of 8 bytes
    // an empty id.
    int32_t n = len - 8 > 127 ? 127 : len - 8;
    std::string mid(_text(p) + 8, static_cast<size_t>(n));
    // Cuts the id at the first NUL, if the sender included one, so that the string's length
    // matches its C text.
    mid.resize(strlen(mid.c_str()));
    CLI_CALL(cli, rec_start_time, mid.c_str(), static_cast<int64_t>(u));
}

void _cmd_cc_cap(_client* cli, const uint8_t* p, int32_t len) {
    std::vector<char> buf;
    // A server that names no class is taken as N1. An unknown class returns early and leaves
    // cc_class as it was.
    int32_t cls = CLI_CC_CLASS_N1;
    if (_par_copy(&buf, 1024, p, len, "class")) {
        if (strcmp(buf.data(), "n2") != 0) return;
        cls = CLI_CC_CLASS_N2;
    }
    // Stored before the capability is looked at, since _cmd_cc_state and cli_send_cc_cmd choose
    // their encoding by it even when no "cap" follows.
    cli->cc_class.store(cls);
    if (!_par_copy(&buf, 1024, p, len, "cap")) return;
    cc_cap cap;
    if (cls == CLI_CC_CLASS_N2)
        cc_n2_cap_decode(&cap, buf.data(), -1);
    else
        cc_n1_cap_decode(&cap, buf.data(), -1);
    // For servers of version 1.8 only the low six bits of focus get through: 0xFF becomes 0x3F.
    if (cli->peer_major.load() == 1 && cli->peer_minor.load() == 8) cap.focus &= 0x3F;
    CLI_CALL(cli, cc_cap, &cap);
}

void _cmd_cc_state(_client* cli, const uint8_t* p, int32_t len) {
    cc_cmd cmd;
    cc_cmd_reset(&cmd);
    switch (cli->cc_class.load()) {
    case CLI_CC_CLASS_N1:
        cc_n1_cmd_decode(&cmd, _text(p), len);
        break;
    case CLI_CC_CLASS_N2:
        cc_n2_cmd_decode(&cmd, _text(p), len);
        break;
    // Until a CC_CAP has set the class there is no telling how to read the text, so the state is
    // dropped.
    default:
        return;
    }
    CLI_CALL(cli, cc_state, &cmd);
}

void _cmd_ac_cap(_client* cli, const uint8_t* p, int32_t len) {
    std::vector<char> buf;
    if (!_par_copy(&buf, 1024, p, len, "cap")) return;
    ac_cap cap{};
    ac_cap_decode(&cap, buf.data(), -1);
    // Audio without a channel description is presented as one channel with no flags, so that the
    // delegate does not get an empty list for a source that has sound.
    if (cap.channel_count == 0 && cli->has_audio.load()) {
        cap.channel_count = 1;
        cap.channel_flags[0] = 0;
    }
    CLI_CALL(cli, ac_cap, &cap);
}

void _cmd_switch_cap(_client* cli, const uint8_t* p, int32_t len) {
    std::vector<char> buf;
    // Sized from the payload, not fixed: the value cannot be longer than the payload it lies in,
    // so len + 1 bytes hold it with its terminator.
    if (!_par_copy(&buf, len + 1, p, len, "cap")) return;
    src_conf_switch_cap cap{};
    src_conf_switch_cap_decode(&cap, buf.data());
    {
        // Decoding is done outside the lock, which is held just for the copy that
        // cli_conf_switch_cap may be reading.
        std::lock_guard<std::mutex> g(cli->info_lock);
        cli->switch_cap = cap;
    }
    cli->has_video.store(cap.has_video);
    cli->has_audio.store(cap.has_audio);
    // Only raises the flag; a source that said so earlier through NAME or CAP keeps it.
    if (cap.is_multi_src) cli->multi_source.store(true);
    std::string text(buf.data());
    // The text is stored on the main queue, later than the record above, so for a moment
    // cli_conf_switch_cap can already be new while cli_conf_switch_cap_text is still the old one.
    _on_main(cli, [text](_client* c) {
        std::lock_guard<std::mutex> g(c->info_lock);
        c->switch_cap_text = text;
        c->switch_cap_text_set = true;
    });
}

void _cmd_remove_state(_client* cli, const uint8_t* p, int32_t len) {
    std::vector<char> mid;
    // Without a media id the state belongs to nothing and is dropped. Missing progress and result
    // both read as 0.
    if (!_par_copy(&mid, 128, p, len, "mid")) return;
    float progress = 0;
    char buf[128];
    // Parsed in the C locale, so that "0.5" is read with its point even where the user's locale
    // writes a comma.
    if (ppcp_par_get(buf, sizeof buf, _text(p), len, "p")) progress = strtof_l(buf, nullptr, tdu_c_locale());
    // Base 0 lets the result come as decimal or as hexadecimal with "0x".
    int32_t result = _par_int(p, len, "res", 0, 0);
    CLI_CALL(cli, remove_state, mid.data(), result, progress);
}

// ---- media receive path ("rx_queue") ----------------------------------------

// The rate controller is changed on the main queue, holding the client
// across the hop. A registration finds the client still streaming VP8,
// connected and under automatic stream control, or does nothing.
void _post_rate_control(_client* cli, bool add) {
    _on_main(cli, [add](_client* c) {
        if (!add) {
            // Removal needs no conditions. Both kinds of change go through the same queue, so they
            // take effect in the order in which _setup_dec tore down and rebuilt the path.
            rate_controller_remove(rate_controller_get(), c);
            return;
        }
        if (c->_rate_control_enabled.load() && c->connection_state.load() == CLI_STATE_CONNECTED &&
            c->auto_stream_control.load())
            rate_controller_add(rate_controller_get(), c);
    });
}

// Carries the settings kept in the client over to a freshly built path. Without this call a
// rebuild would lose the angle, resync limits and rotation set before it.
void _apply_stream_settings(_client* cli) {
    _depac* depac = cli->depac.get();
    if (!depac) return;
    depac->angle = cli->angle.load();
    depac->resync_delay = cli->resync_delay;
    depac->resync_max = cli->resync_max;
    mflow_vdec* decoder = cli->_dec_fifo->get_decoder();
    if (!decoder) return;
    // A ratio of 0, as text that is no number gives, leaves the decoder's own value in place.
    if (cli->stream_par > 0) decoder->pixel_aspect_ratio = cli->stream_par;
    decoder->rotation = cli->stream_rot;
    mflow_vdec_set_info(decoder, cli->dec_info.get());
}

// Rebuilds the decode path for the current stream and frame output.
void _setup_dec(_client* cli) {
    // Called for stream begin and end, for attaching and detaching the mixer, and at the close.
    // Without a mixer the codec counts as none, so the old path goes and no new one is built;
    // codec itself is kept, and attaching a mixer later starts decoding the running stream.
    const int32_t codec = cli->mixer_context ? cli->codec.load() : MEDIA_CODEC_NONE;
    if (cli->depac) {
        TDU_ASSERT(cli->_dec_fifo);
        // The type it was registered under: a later STREAM_BEGIN may have
        // changed the stream's.
        rtph_remove_handler(&cli->rtph, cli->_depac_pt);
        // The handler is already removed, so no packet reaches the depacketizer while it is
        // flushed and finished. The references are dropped after that.
        depac_flush(cli->depac.get());
        cli->depac->finish(nullptr, [](void*) {});
        cli->depac.reset();
        cli->_dec_fifo.reset();
        cli->_depac_pt = -1;
        // The exchange pairs one removal with one registration: a path that was not VP8 posts
        // nothing.
        if (cli->_rate_control_enabled.exchange(false)) _post_rate_control(cli, false);
    }
    // The exit for a stream that ended, was refused or has no mixer, once the old path is gone.
    if (codec != MEDIA_CODEC_AVC && codec != MEDIA_CODEC_VP8) return;
    c3_ref<mflow_throttle> throttle;
    if (cli->mixer_clock && cli->resync_max != 0) {
        throttle = mflow_throttle_create();
        mflow_throttle_set_clock(throttle.get(), cli->mixer_clock.get());
    } else {
        throttle = mflow_throttle_fake_create();
    }
    c3_ref<mflow_vdec_fifo> fifo;
    c3_ref<_depac> depac;
    if (codec == MEDIA_CODEC_AVC) {
        c3_ref<mflow_vdec_fifo_h264> f = mflow_vdec_fifo_h264_create();
        // The H.264 output is given the main queue, while the VP8 branch uses the queue the mixer
        // was attached with.
        mflow_vdec_fifo_set_output_to_vmixer(f.get(), cli->mixer_context.get(), cli->mixer_channel,
                                             dispatch_get_main_queue(), throttle.get(),
                                             cli->clock_queue.get());
        // avcC may be empty, when STREAM_BEGIN carried none or it did not decode; the size passed
        // is then 0.
        mflow_vdec_fifo_h264_set_avcC(f.get(), cli->avcC.data(), static_cast<int32_t>(cli->avcC.size()));
        depac = depac_h264_create(f.get());
        fifo = f;
    } else {
        c3_ref<mflow_vdec_fifo_vp8> f = mflow_vdec_fifo_vp8_create();
        mflow_vdec_fifo_set_output_to_vmixer(f.get(), cli->mixer_context.get(), cli->mixer_channel,
                                             cli->mixer_queue.get(), throttle.get(), cli->clock_queue.get());
        depac = depac_vp8_create(f.get());
        fifo = f;
    }
    cli->depac = depac;
    cli->_dec_fifo = fifo;
    // Kept apart from payload_type, which the next STREAM_BEGIN overwrites before this handler is
    // removed.
    cli->_depac_pt = cli->payload_type;
    // Started and configured before the handler is registered, so the first packet finds a path
    // that is ready.
    depac->start();
    _apply_stream_settings(cli);
    rtph_set_handler(&cli->rtph, cli->payload_type, depac.get());
    if (codec == MEDIA_CODEC_VP8) {
        // Set before posting, because the block on the main queue checks this flag before it
        // registers the client.
        cli->_rate_control_enabled.store(true);
        _post_rate_control(cli, true);
    }
}

void _cmd_stream_begin(_client* cli, const uint8_t* p, int32_t len) {
    std::vector<char> buf;
    // The defaults for keys the server leaves out: VP8, square pixels, no rotation and payload
    // type 96.
    int32_t codec = MEDIA_CODEC_VP8;
    if (_par_copy(&buf, 64, p, len, "enc")) codec = media_codec_from_name(buf.data(), -1);
    float par = 1.0f;
    if (_par_copy(&buf, 64, p, len, "par")) par = strtof_l(buf.data(), nullptr, tdu_c_locale());
    const int32_t rot = _par_int(p, len, "rot", 10, 0);
    const int32_t pt = _par_int(p, len, "pt", 10, 96);
    // Cleared first, so that a stream without its own configuration does not inherit that of the
    // previous one.
    cli->avcC.clear();
    if (_par_copy(&buf, 512, p, len, "avcC")) {
        // Base64 turns 4 characters into 3 bytes, so the at most 511 characters copied above fit
        // into 384 bytes.
        cli->avcC.resize(384);
        int32_t n = tdu_base64_decode(buf.data(), nullptr, cli->avcC.data(), 384);
        // A failed or empty decode leaves an empty vector, not 384 zero bytes.
        cli->avcC.resize(static_cast<size_t>(n > 0 ? n : 0));
    }
    // Transfers take the types from 97 on: a stream on a running transfer's
    // type, or outside the dynamic range, would replace or be replaced by
    // another handler.
    if (pt < 96 || pt > RTPH_MAX_PAYLOAD_TYPE || xfer_dst_pt_running(cli, pt)) {
        TDU_LOG_LIMITED("cli", TDU_LOG_WARNING, "cli: WARNING: stream on payload type %d not received", pt);
        // With no codec, _setup_dec still takes down the previous stream's path but registers
        // nothing. Type 95 is refused this way, as is 97 while a transfer is running on it.
        codec = MEDIA_CODEC_NONE;
    }
    // The fields are set before _setup_dec, which reads them while it builds the new path.
    cli->stream_par = par;
    cli->stream_rot = rot;
    cli->payload_type = pt;
    cli->codec.store(codec);
    _setup_dec(cli);
    cli->dec_info->updated.store(false);
}

// Only the codec is cleared; _setup_dec then removes the handler under the type it was registered
// with.
void _cmd_stream_end(_client* cli) {
    cli->codec.store(MEDIA_CODEC_NONE);
    _setup_dec(cli);
    cli->dec_info->updated.store(false);
}

} // namespace

// The channel calls this on "rx_queue" for the ids registered in cli_create. The delegate is
// called from here on the same queue, so a slot that takes long holds up reception. A new command
// needs both a case here and its id in that list.
void cli_handle_cmd(void* ctx, int32_t id, const uint8_t* p, int32_t len) {
    _client* cli = static_cast<_client*>(ctx);
    switch (id) {
    case PPCP_CMD_WELCOME:
        _cmd_welcome(cli, p, len);
        break;
    case PPCP_CMD_BYE:
        _cmd_bye(cli, p, len);
        break;
    case PPCP_CMD_NAME:
        _cmd_name(cli, p, len);
        break;
    case PPCP_CMD_CAP:
        _cmd_cap(cli, p, len);
        break;
    case PPCP_CMD_START_TIME:
        _cmd_start_time(cli, p, len);
        break;
    case PPCP_CMD_STREAM_BEGIN:
        _cmd_stream_begin(cli, p, len);
        break;
    case PPCP_CMD_STREAM_END:
        _cmd_stream_end(cli);
        break;
    case PPCP_CMD_CC_CAP:
        _cmd_cc_cap(cli, p, len);
        break;
    case PPCP_CMD_CC_STATE:
        _cmd_cc_state(cli, p, len);
        break;
    case PPCP_CMD_AC_CAP:
        _cmd_ac_cap(cli, p, len);
        break;
    case PPCP_CMD_AC_STATE: {
        // The record is prefilled, so a field the decoder leaves untouched reads as NaN or 0
        // instead of garbage; the cases below do the same with their own starting values.
        ac_cmd cmd{NaN, 0};
        ac_cmd_decode(&cmd, _text(p), len);
        CLI_CALL(cli, ac_state, &cmd);
        break;
    }
    case PPCP_CMD_PTZ_CAP: {
        std::vector<char> buf;
        // Without "cap" there is nothing to decode, and the delegate is not called.
        if (!_par_copy(&buf, 1024, p, len, "cap")) break;
        ptz_cap cap{};
        ptz_cap_decode(&cap, buf.data(), -1);
        CLI_CALL(cli, ptz_cap, &cap);
        break;
    }
    case PPCP_CMD_PTZ_STATE: {
        ptz_state st{1.0f, 0.0f};
        ptz_state_decode(&st, _text(p), len);
        CLI_CALL(cli, ptz_state, &st);
        break;
    }
    case PPCP_CMD_SWITCH_CAP:
        _cmd_switch_cap(cli, p, len);
        break;
    case PPCP_CMD_SWITCH_ACK:
        // Handed on undecoded, id and payload as received; reading it is up to the delegate.
        CLI_CALL(cli, conf_switch_ack, id, p, len);
        break;
    case PPCP_CMD_STORAGE_STATE: {
        rmon_storage_state st{-1, -1};
        rmon_storage_state_decode(&st, _text(p), len);
        CLI_CALL(cli, storage_state, &st);
        break;
    }
    case PPCP_CMD_BATTERY_STATE: {
        rmon_battery_state st{0, NaN};
        rmon_battery_state_decode(&st, _text(p), len);
        CLI_CALL(cli, battery_state, &st);
        break;
    }
    case PPCP_CMD_SYSTEM_ROTATION: {
        int32_t rotation = srot_state_decode(_text(p), len);
        CLI_CALL(cli, srot_state, &rotation);
        break;
    }
    case PPCP_CMD_REMOVE_STATE:
        _cmd_remove_state(cli, p, len);
        break;
    default:
        break;
    }
}

// The header extension of every received packet: the words the profile
// announces (presentation time, the server's time word, the VU level), a
// real-time value block (servers send none; it is skipped), then the
// commands.
void cli_rx_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t receive_time) {
    _client* cli = static_cast<_client*>(ctx);
    // The low six bits of the profile are flags, the upper ten must match. An extension with
    // another profile is ignored entirely.
    if ((profile & ~0x3F) != RTP_EXT_PROFILE) return;
    // Each announced word takes 4 bytes: a profile with the time stamp and level bits but no time
    // bit needs 8. Checking the sum once here is what lets the reads below go without checks of
    // their own.
    int32_t words = ((profile & RTP_EXT_PTS) ? 4 : 0) + ((profile & RTP_EXT_TIME) ? 4 : 0) +
                    ((profile & RTP_EXT_VU) ? 4 : 0);
    if (words > len) {
        TDU_LOG_LIMITED("cli", TDU_LOG_WARNING, "cli: header extension shorter than its words; ignored");
        return;
    }
    // The words come in a fixed order, so a word has to be stepped over even when nobody uses it,
    // as here without a depacketizer.
    if (profile & RTP_EXT_PTS) {
        if (cli->depac) {
            cli->depac->pts_word = tdu_br_u32le_at(ext);
            cli->depac->pts_present = true;
        }
        ext += 4;
        len -= 4;
    }
    if (profile & RTP_EXT_TIME) {
        const uint32_t w = tdu_br_u32le_at(ext);
        // A zero on either side means there is no time to compare, and such a pair would throw the
        // estimate off.
        if (w != 0 && receive_time != 0) cli_clock_sample(cli, w, receive_time);
        ext += 4;
        len -= 4;
    }
    if (profile & RTP_EXT_VU) {
        const int level = static_cast<int32_t>(tdu_br_u32le_at(ext));
        for (const _client_vumeter_output& out : cli->_vumeter_output_list) {
            // Copied into the block so that the meter lives until its queue has run it, even if
            // the output is disabled in between.
            c3_ref<mflow_vumeter> meter = out.meter;
            dispatch_async(out.queue.get(), [meter, level] {
                if (meter->set_level) meter->set_level(meter.get(), level);
            });
        }
        ext += 4;
        len -= 4;
    }
    if (profile & RTP_EXT_RTV) {
        ptz_rtv last{NaN, NaN, NaN, NaN}, changed;
        int32_t count = 0;
        // Parsed only to learn its length n; the values are dropped. The commands begin right
        // after it.
        int32_t n = rtv_parse_block(ext, len, &last, &changed, &count);
        if (n < 0) {
            // Without a valid length the start of the commands is unknown, so they are dropped
            // with the block.
            TDU_LOG_LIMITED("cli", TDU_LOG_WARNING,
                            "cli: malformed real-time value block; extension ignored");
            return;
        }
        ext += n;
        len -= n;
    }
    if (len > 0) ppcp_rx_handle_data(cli->ppcp.get(), ext, len);
}

// Estimates receiver time minus sender time from pairs of 32-bit words. Network delay can only
// make that difference larger, so the smallest one seen is nearest to the truth. D is the
// estimate, b the best deviation from it now in use, c the lowest deviation in the current window
// and n that window's sample count. Runs on "rx_queue".
void cli_clock_sample(_client* cli, uint32_t w, uint32_t r) {
    int32_t warm_up = cli->warm_up.load();
    int64_t& S = cli->est_sender_time;
    int64_t& R = cli->est_receiver_time;
    int64_t& D = cli->est_offset;
    int32_t& n = cli->est_window_count;
    int32_t& c = cli->est_window_min;
    int32_t& b = cli->est_best_dev;
    if (warm_up != 0) {
        // During warm-up both clocks restart from the raw words, so nothing of an earlier
        // connection remains.
        S = static_cast<int32_t>(w);
        R = static_cast<int32_t>(r);
    }
    // Extends the 32-bit word to 64 bits by adding the signed difference, so a wrap does not show
    // as a jump: with S at -16 (word 0xFFFFFFF0) and w at 0x10 the difference is 32 and S becomes
    // 16. The line below does the same for R.
    S += static_cast<int32_t>(w - static_cast<uint32_t>(S));
    R += static_cast<int32_t>(r - static_cast<uint32_t>(R));
    const int64_t d = R - S;
    // Each warm-up sample replaces the estimate, so the last one decides where the filter starts.
    // That sample brings warm_up to 0 and is already published below.
    if (warm_up > 0) {
        warm_up--;
        D = d;
        b = 0;
        c = 0;
        n = 1;
    } else {
        const int32_t m = static_cast<int32_t>(static_cast<uint32_t>(d) - static_cast<uint32_t>(D));
        bool lowered = false;
        // The first sample of a window sets its minimum whatever its value; later ones can only
        // lower it.
        if (n == 0 || m < c) {
            c = m;
            lowered = true;
        }
        // A sample better than the one in use is taken at once and opens a new window.
        if (lowered && m < b) {
            b = m;
            n = 0;
        } else {
            // A window opened at n = 0 closes with its 32nd sample, when n is 31 on entry. The
            // window's minimum then replaces b even if it is higher, which lets the estimate
            // follow clocks that drift apart.
            const bool full = n > 30;
            n++;
            if (full) {
                b = c;
                n = 0;
            }
        }
        // The estimate moves by 1/64 of the deviation per sample, not in one jump. With b at -640
        // the step is -10, so D falls by 10 and b becomes -630; b and c shift along because they
        // are measured from D. Below 64 the division gives 0 and D rests.
        const int32_t step = b / 64;
        D += step;
        b -= step;
        c -= step;
    }
    cli_time_sample_count.fetch_add(1);
    if (warm_up == 0) {
        // The low 32 bits are enough, since users add the offset to 32-bit time words that wrap
        // the same way.
        const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(D));
        cli->m2os_offset.store(offset);
        if (cli->depac) {
            cli->depac->clock_offset = offset;
            cli->depac->clock_offset_present = true;
        }
    }
    // Stored after the offset, because cli_m2os takes a zero here as the sign that the offset is
    // there.
    cli->warm_up.store(warm_up);
}

void cli_enable_video_to_mixer(_client* cli, vcontext* context, int32_t channel, dispatch_queue* mixer_queue,
                               vclock* clock, dispatch_queue* clock_queue) {
    // Everything passed in is retained for the hop. The mixer fields belong to "rx_queue", where
    // _setup_dec reads them, and are set together so that it does not see half of them changed.
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    c3_ref<vcontext> ctx_ref = c3_ref<vcontext>::retain(context);
    c3_ref<vclock> clock_ref = c3_ref<vclock>::retain(clock);
    c3_ref<dispatch_queue> mq = c3_ref<dispatch_queue>::retain(mixer_queue);
    c3_ref<dispatch_queue> cq = c3_ref<dispatch_queue>::retain(clock_queue);
    dispatch_async(udp_con_rx_queue(), [keep, ctx_ref, clock_ref, mq, cq, channel] {
        _client* c = keep.get();
        c->mixer_context = ctx_ref;
        c->mixer_channel = channel;
        c->mixer_queue = mq;
        c->mixer_clock = clock_ref;
        c->clock_queue = cq;
        // A stream already running is connected to the mixer here, without waiting for another
        // STREAM_BEGIN.
        _setup_dec(c);
    });
}

void cli_disable_video_to_mixer(_client* cli, void (*fn)(void* ctx), void* ctx) {
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    dispatch_async(udp_con_rx_queue(), [keep, fn, ctx] {
        _client* c = keep.get();
        // With the context gone, _setup_dec only tears down. fn follows on "rx_queue", after the
        // client has dropped its references to the mixer and the decode path.
        c->mixer_context.reset();
        c->mixer_channel = 0;
        c->mixer_queue.reset();
        c->mixer_clock.reset();
        c->clock_queue.reset();
        _setup_dec(c);
        if (fn) fn(ctx);
    });
}

void cli_enable_vumeter_output(_client* cli, mflow_vumeter* meter, dispatch_queue* queue) {
    TDU_ASSERT(meter);
    TDU_ASSERT(queue);
    _client_vumeter_output out{c3_ref<mflow_vumeter>::retain(meter), c3_ref<dispatch_queue>::retain(queue)};
    // Before there is a connector nothing is received, so the list can be changed directly;
    // afterwards it belongs to "rx_queue", where cli_rx_ext walks it.
    if (!cli->connector) {
        cli->_vumeter_output_list.push_back(out);
        return;
    }
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    dispatch_async(udp_con_rx_queue(), [keep, out] { keep->_vumeter_output_list.push_back(out); });
}

void cli_disable_vumeter_output(_client* cli, mflow_vumeter* meter, void (*fn)(void* ctx), void* ctx) {
    auto remove = [meter, fn, ctx](_client* c) {
        auto& list = c->_vumeter_output_list;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Removes one entry, so a meter enabled twice has to be disabled twice. fn runs
            // whether or not the meter was found.
            if (it->meter.get() == meter) {
                list.erase(it);
                break;
            }
        }
        if (fn) fn(ctx);
    };
    if (!cli->connector) {
        remove(cli);
        return;
    }
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    // Keeps the meter alive until the removal has run, so that its address cannot pass to a new
    // meter and match the wrong entry.
    c3_ref<mflow_vumeter> meter_ref = c3_ref<mflow_vumeter>::retain(meter);
    dispatch_async(udp_con_rx_queue(), [keep, meter_ref, remove] { remove(keep.get()); });
}

void cli_set_resync_delay(_client* cli, int32_t delay, int32_t max) {
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    dispatch_async(udp_con_rx_queue(), [keep, delay, max] {
        keep->resync_delay = delay;
        keep->resync_max = max;
        // A running depacketizer takes the new limits at once. The throttle is chosen in
        // _setup_dec, so a change of max between 0 and another value affects it from the next
        // rebuild.
        if (keep->depac) {
            keep->depac->resync_delay = delay;
            keep->depac->resync_max = max;
        }
    });
}

// A borrowed pointer, valid as long as the client. The same object is given to each new decoder,
// so it stays the same across streams.
mflow_vdec_info* cli_video_decoder_info(_client* cli) {
    return cli->dec_info.get();
}

// False during warm-up, with *offset untouched. The offset is receiver minus sender: adding it to
// a server time gives the local time, modulo 2^32.
bool cli_m2os(_client* cli, int32_t* offset) {
    if (cli->warm_up.load() != 0) return false;
    if (offset) *offset = cli->m2os_offset.load();
    return true;
}

_client::_client() {
    clazz = &client_class;
    dec_info = mflow_vdec_info_create();
    if (!dec_info) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a CLIENT object");
}

_client::~_client() {
    // A client connected and never closed still has its socket reading into
    // this object: a caller error.
    TDU_ASSERT(!connected_once.load() || connection_state.load() == CLI_STATE_IDLE);
    // A set callback means a close has not reached _close_done, which clears it.
    TDU_ASSERT(close_callback == nullptr);
    if (liveness_timer) dispatch_source_cancel(liveness_timer.get());
    // Commands still waiting get their result here, while the client that the probe's
    // acknowledgement points to still exists.
    ppcp_reset(ppcp.get());
    rtp_sdr_deinit(&sender);
    rtph_deinit(&rtph);
}

c3_ref<_client> cli_create(tdu_clock* clock) {
    _client* cli = new (std::nothrow) _client();
    if (!cli) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a CLIENT object");
    // A NULL clock means the monotonic one. Another clock drives both the silence measurement and
    // the liveness timer.
    cli->clock = clock ? clock : tdu_clock_monotonic();
    // The client never receives HELLO: the base's handlers that need a
    // connected peer work from the start.
    cli->state.store(PEER_STATE_CONNECTED);
    // The handlers get the bare pointer without a reference, which works because the client owns
    // the channel.
    for (int32_t id :
         {PPCP_CMD_WELCOME, PPCP_CMD_BYE, PPCP_CMD_NAME, PPCP_CMD_CAP, PPCP_CMD_START_TIME,
          PPCP_CMD_STREAM_BEGIN, PPCP_CMD_STREAM_END, PPCP_CMD_CC_CAP, PPCP_CMD_CC_STATE, PPCP_CMD_AC_CAP,
          PPCP_CMD_AC_STATE, PPCP_CMD_PTZ_CAP, PPCP_CMD_PTZ_STATE, PPCP_CMD_SWITCH_CAP, PPCP_CMD_SWITCH_ACK,
          PPCP_CMD_STORAGE_STATE, PPCP_CMD_BATTERY_STATE, PPCP_CMD_SYSTEM_ROTATION, PPCP_CMD_REMOVE_STATE})
        ppcp_set_handler(cli->ppcp.get(), id, cli_handle_cmd, cli);
    rtph_init(&cli->rtph);
    rtph_set_ext_handler(&cli->rtph, cli_rx_ext, cli);
    return c3_ref<_client>::adopt(cli);
}

// The record is not copied: the owner's reference is what keeps it there. The handlers read the
// pointer on "rx_queue" without a lock, so set it before cli_connect_udp.
void cli_set_delegate(_client* cli, const _cli_delegate* delegate, c3_obj* owner) {
    cli->delegate = delegate;
    cli->delegate_owner = c3_ref<c3_obj>::retain(owner);
}

// Must not be called on "rx_queue": it waits for a block on that queue and would deadlock.
int32_t cli_connect_udp(_client* cli, const tdu_saddr* address) {
    if (!address) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "cli_connect_udp: no address");
    // Set even when the connection then fails, so another attempt needs a new client.
    if (cli->connected_once.exchange(true))
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "cli_connect_udp: a client connects once");
    // Set before the socket opens, since packets may arrive before this function returns.
    cli->connection_state.store(CLI_STATE_CONNECTED);
    cli->bye_sent.store(false);
    // The server's first command starts the numbering, whatever its number.
    dispatch_sync(udp_con_rx_queue(), [cli] { ppcp_reset(cli->ppcp.get()); });
    cli->connector = udp_con_create(&cli->rtph);
    int32_t r = udp_con_connect(cli->connector.get(), address);
    // Back to idle without a connector; the sender and the timer have not been set up yet, so
    // there is nothing else to undo.
    if (r != 0) {
        cli->connection_state.store(CLI_STATE_IDLE);
        cli->connector.reset();
        return r;
    }
    // From here on sender.queue is set, which is what _kick and cli_send_bye test to know that
    // there is something to send with.
    rtp_sdr_init(&cli->sender, cli->ppcp.get(), cli->rtv_values.get(), cli->connector.get());
    rtp_sdr_pump_enable(&cli->sender);
    // The timer runs on "rx_queue" until the close cancels it there, before
    // the close gives up its reference.
    cli->liveness_timer = dispatch_source_create_timer(udp_con_rx_queue(), cli->clock);
    // Captures the bare pointer on purpose: a reference would let the client keep itself alive
    // through its own timer.
    dispatch_source_set_event_handler(cli->liveness_timer.get(), [cli] { _liveness_tick(cli); });
    dispatch_source_set_timer(cli->liveness_timer.get(), CLI_LIVENESS_TICK_NS, CLI_LIVENESS_TICK_NS, 0);
    dispatch_resume(cli->liveness_timer.get());
    cli->post_switch_info_available.store(false);
    char text[64];
    snprintf(text, sizeof text, "maj=%d;min=%d", CLI_PROTOCOL_MAJOR, CLI_PROTOCOL_MINOR);
    // If HELLO cannot be queued the error is returned, but the client is connected by then and
    // still has to be closed.
    return _put_text(cli, PPCP_CMD_HELLO, text, nullptr, nullptr, true);
}

namespace {

// The last step of a close, on the main queue.
void _close_done(void* ctx) {
    // The pump has stopped and the socket is closed at this point, so nothing uses the sender any
    // more.
    _client* cli = static_cast<_client*>(ctx);
    rtp_sdr_deinit(&cli->sender);
    // Cleared before the call, because fn may drop the owner's reference and the destructor
    // asserts that no callback is left.
    void (*fn)(void*) = std::exchange(cli->close_callback, nullptr);
    void* fn_ctx = std::exchange(cli->close_ctx, nullptr);
    if (fn) fn(fn_ctx);
    // Gives back the reference taken in cli_close. It may be the last one, so cli must not be
    // touched after this line.
    c3_release(cli);
}

// The socket is closed ("rx_queue"): nothing more is received.
void _close_connector_closed(void* ctx) {
    _client* cli = static_cast<_client*>(ctx);
    cli->connection_state.store(CLI_STATE_IDLE);
    // Cancelled on the queue the timer ticks on, so no tick can be running at the same time.
    dispatch_source_cancel(cli->liveness_timer.get());
    // The decode path goes with the stream; the estimator starts over.
    cli->codec.store(0);
    // With the codec cleared this only takes the path down, and has to happen here because the
    // path belongs to "rx_queue".
    _setup_dec(cli);
    cli->warm_up.store(10);
    // What still waits for an acknowledgement fails now.
    ppcp_reset(cli->ppcp.get());
    // Receivers end as cancelled, keeping what they received; once their
    // files are let go and no transfer is left, the close ends on the main
    // queue.
    xfer_dst_end_all(
        cli, XFER_RES_CANCELLED,
        [](void* c) { peer_end_transfers(static_cast<_client*>(c), _close_done, c); }, cli);
}

// The pump has stopped ("rtp_tx_queue"): whatever it had to send is out.
void _close_pump_stopped(void* ctx) {
    _client* cli = static_cast<_client*>(ctx);
    udp_con_close(cli->connector.get(), _close_connector_closed, cli);
}

} // namespace

// Call it on the main queue, where the rate controller is changed and _close_done reads the
// callback. On 0, fn runs once there after the pump, the socket, the receivers and the transfers
// have ended, in that order; on an error it is not called.
int32_t cli_close(_client* cli, void (*fn)(void* ctx), void* ctx) {
    // close_steps is tested too because fn may be NULL, which would leave no trace of a pending
    // close in close_callback.
    if (cli->close_callback || cli->close_steps.load())
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "cli_close: a close is pending");
    if (cli->connection_state.load() != CLI_STATE_CONNECTED)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "cli_close: not connected");
    // Holds the client through the steps on the other queues; _close_done releases it.
    c3_retain(cli);
    // The server would otherwise hold this controller until it finds it gone.
    if (!cli->bye_sent.load()) cli_send_bye(cli, CLI_BYE_CLOSING, nullptr, nullptr);
    cli->close_steps.store(1);
    cli->close_callback = fn;
    cli->close_ctx = ctx;
    cli->warm_up.store(10);
    // From now on _kick does nothing, and both the liveness tick and a posted rate-control
    // registration find the client not connected.
    cli->connection_state.store(CLI_STATE_IDLE);
    // No tick may reach a closed client.
    cli->_rate_control_enabled.store(false);
    rate_controller_remove(rate_controller_get(), cli);
    // The BYE's kick is queued before the pump stops, and the socket closes
    // after that.
    rtp_sdr_pump_disable(&cli->sender, _close_pump_stopped, cli);
    return 0;
}

// Only stores the flag, which _post_rate_control checks when it registers a VP8 stream; the call
// itself neither adds nor removes the client.
void cli_set_auto_stream_control(_client* cli, bool on) {
    cli->auto_stream_control.store(on);
}

bool cli_source_gone(const _client* cli, int64_t* silent_ms) {
    // *silent_ms is left untouched when the source is not gone.
    if (!cli->source_gone.load()) return false;
    if (silent_ms) *silent_ms = cli->gone_silent_ms.load();
    return true;
}

// Returns a copy made under the lock, so the caller can read it while a new SWITCH_CAP arrives.
src_conf_switch_cap cli_conf_switch_cap(const _client* cli) {
    std::lock_guard<std::mutex> g(cli->info_lock);
    return cli->switch_cap;
}

std::string cli_conf_switch_cap_text(const _client* cli) {
    std::lock_guard<std::mutex> g(cli->info_lock);
    return cli->switch_cap_text;
}

std::string cli_peer_product(const _client* cli) {
    std::lock_guard<std::mutex> g(cli->info_lock);
    // Copied while the lock is held, since _cmd_name may free the text right after. No product and
    // an empty one look alike here; cli_has_peer_product tells them apart.
    return cli->peer_product ? cli->peer_product : "";
}

bool cli_has_peer_product(const _client* cli) {
    std::lock_guard<std::mutex> g(cli->info_lock);
    return cli->peer_product != nullptr;
}

// ---- senders -----------------------------------------------------------------

int32_t cli_send_stream_req(_client* cli, const _peer_stream_req_params* params) {
    // Without params the payload is empty and the server gets no wishes at all.
    char text[512];
    text[0] = 0;
    if (params) {
        std::string t;
        // Puts ';' between items but not in front: a downscale of 2 with quality_mode 2 gives
        // "ds=2;qmode=hq".
        auto add = [&t](const std::string& item) { t += (t.empty() ? "" : ";") + item; };
        if (params->downscale != 0) add("ds=" + std::to_string(params->downscale));
        if (params->quality_mode == 2) add("qmode=hq");
        // A size limit needs both sides; one of them at 0 leaves the item out.
        if (params->max_width != 0 && params->max_height != 0)
            add("maxsize=" + std::to_string(params->max_width) + "x" + std::to_string(params->max_height));
        if (params->codec != 0) add(std::string("enc=") + media_codec_name(params->codec));
        snprintf(text, sizeof text, "%s", t.c_str());
    }
    int32_t r = _put_text(cli, PPCP_CMD_STREAM_REQ, text, nullptr, nullptr, true);
    // Noted only when the request was queued. It makes _waiting_for_source watch for silence even
    // before the stream begins.
    if (r == 0) cli->stream_asked.store(true);
    return r;
}

int32_t cli_send_stream_stop(_client* cli) {
    int32_t r = _put(cli, PPCP_CMD_STREAM_STOP, nullptr, 0, nullptr, nullptr, true);
    // The silence watch goes on while codec still names a stream, that is until STREAM_END
    // arrives.
    if (r == 0) cli->stream_asked.store(false);
    return r;
}

int32_t cli_send_vumeter_req(_client* cli) {
    return _put(cli, PPCP_CMD_VUMETER_REQ, nullptr, 0, nullptr, nullptr, true);
}

int32_t cli_send_vumeter_stop(_client* cli) {
    return _put(cli, PPCP_CMD_VUMETER_STOP, nullptr, 0, nullptr, nullptr, true);
}

int32_t cli_send_live_on(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx) {
    return _put(cli, PPCP_CMD_LIVE_ON, nullptr, 0, ack_fn, ack_ctx, true);
}

int32_t cli_send_live_off(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx) {
    return _put(cli, PPCP_CMD_LIVE_OFF, nullptr, 0, ack_fn, ack_ctx, true);
}

int32_t cli_send_live_prev(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx) {
    return _put(cli, PPCP_CMD_LIVE_PREV, nullptr, 0, ack_fn, ack_ctx, true);
}

bool cli_raw_value_ok(const char* value) {
    // NULL passes because cli_send_rec_start sends it as an empty value.
    if (!value) return true;
    // Read as unsigned bytes, so that UTF-8 characters pass: as a signed char 0xC3 would be
    // negative and count as a control character.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++)
        if (*p == ';' || *p == '\\' || *p < 0x20 || *p == 0x7F) return false;
    return true;
}

int32_t cli_send_rec_start(_client* cli, const char* name, const char* mid, const char* gid,
                           const rec_conf* conf, ppcp_ack_fn ack_fn, void* ack_ctx) {
    // The server reads these three up to the next ';' without unescaping:
    // such a value would be cut and its rest read as other keys.
    const char* bad = !cli_raw_value_ok(name)  ? "name"
                      : !cli_raw_value_ok(mid) ? "mid"
                      : !cli_raw_value_ok(gid) ? "gid"
                                               : nullptr;
    if (bad) {
        tdu_log("cli", TDU_LOG_WARNING, "cli: REC_ON not sent: its %s holds ';', '\\' or a control character",
                bad);
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "cli_send_rec_start: unsendable %s", bad);
    }
    // What the channel takes: the whole text within the largest payload.
    char text[PPCP_CMD_MAX_SIZE - 4 + 1];
    int n = snprintf(text, sizeof text, "name=%s;mid=%s;gid=%s;", name ? name : "", mid ? mid : "",
                     gid ? gid : "");
    // snprintf returns the length the whole text needs, so a result at or above the size means it
    // was cut. Nothing is sent then, because a shortened id would name another recording.
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        _warn("cli_send_rec_start()");
        return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "cli_send_rec_start: texts too long");
    }
    // Appended right behind the last ';', over the terminator, with the room that is left.
    if (conf) rec_conf_encode(conf, text + n, static_cast<int32_t>(sizeof text) - n);
    int32_t r = _put_text(cli, PPCP_CMD_REC_ON, text, ack_fn, ack_ctx, true);
    // Keeps the silence watch on for the length of the recording, until REC_OFF has been queued.
    if (r == 0) cli->rec_asked.store(true);
    return r;
}

int32_t cli_send_rec_stop(_client* cli, ppcp_ack_fn ack_fn, void* ack_ctx) {
    int32_t r = _put(cli, PPCP_CMD_REC_OFF, nullptr, 0, ack_fn, ack_ctx, true);
    if (r == 0) cli->rec_asked.store(false);
    return r;
}

int32_t cli_send_angle(_client* cli, int32_t angle, ppcp_ack_fn ack_fn, void* ack_ctx) {
    // Little-endian, as the server reads it.
    uint8_t payload[4];
    // A negative angle travels as two's complement: -90 becomes the bytes A6 FF FF FF.
    tdu_bw_u32le_at(payload, static_cast<uint32_t>(angle));
    // Kept for the next decode path, which takes it in _apply_stream_settings; a running
    // depacketizer is not touched. It is stored whether or not the command can be queued.
    cli->angle.store(angle);
    return _put(cli, PPCP_CMD_ANGLE, payload, 4, ack_fn, ack_ctx, false);
}

int32_t cli_send_name(_client* cli, const char* name, const char* product, ppcp_ack_fn ack_fn,
                      void* ack_ctx) {
    char text[512];
    // Seven bytes take the terminator along; the encoded name then starts on it at index 6 and has
    // 500 bytes of room. The name is escaped, the product is appended as it is.
    memcpy(text, "hname=", 7);
    ppcp_par_enc_val(text + 6, 506 - 6, name ? name : "");
    if (product) tdu_str_catf(text, sizeof text, ";prod=%s", product);
    return _put_text(cli, PPCP_CMD_NAME, text, ack_fn, ack_ctx, false);
}

int32_t cli_send_cc_cmd(_client* cli, const cc_cmd* cmd) {
    char text[1024];
    int32_t n;
    // The encoding follows the class the server announced in CC_CAP, so a command before that is
    // an error.
    switch (cli->cc_class.load()) {
    case CLI_CC_CLASS_N2:
        n = cc_n2_cmd_encode(cmd, text, sizeof text);
        break;
    case CLI_CC_CLASS_N1:
        n = cc_n1_cmd_encode(cmd, text, sizeof text);
        break;
    default:
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s",
                       "cli_send_cc_cmd: the server announced no camera control");
    }
    if (n < 0) return n;
    // 1023 characters and the terminator fill the buffer; a larger n tells that the text did not
    // fit.
    if (n > 1023) {
        _warn("cli_send_cc_cmd()");
        return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "cli_send_cc_cmd: text too long");
    }
    // A command that sets nothing encodes to no text; it counts as done and costs no packet.
    if (n == 0) return 0;
    return _put(cli, PPCP_CMD_CC_CMD, text, n, nullptr, nullptr, true);
}

int32_t cli_send_ac_cmd(_client* cli, const ac_cmd* cmd) {
    char text[128];
    int32_t n = ac_cmd_encode(cmd, text, sizeof text);
    // An encoder error is returned as it is, before the length is judged.
    if (n < 0) return n;
    if (n >= 128) {
        _warn("cli_send_ac_cmd()");
        return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "cli_send_ac_cmd: text too long");
    }
    return _put(cli, PPCP_CMD_AC_CMD, text, n, nullptr, nullptr, true);
}

int32_t cli_send_stream_control(_client* cli, const stream_control* entries, int32_t count) {
    if (count == 0) return 0;
    // An entry takes 8 bytes and the list must fit into one command. A count of 0 has already
    // returned as done, so entries may be NULL in that case.
    if (count < 0 || !entries || count * 8 > PPCP_CMD_MAX_SIZE - 4)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "cli_send_stream_control: bad count %d", count);
    // Each field little-endian, as the server reads them.
    std::vector<uint8_t> payload(static_cast<size_t>(count) * 8);
    for (int32_t i = 0; i < count; i++) {
        // The wire order is delay, reserved, value, rate, two bytes each: the rate of entry 1 lies
        // at 8 + 6 = 14.
        const uint16_t f[4] = {entries[i].delay, entries[i].reserved, entries[i].value, entries[i].rate};
        for (int k = 0; k < 4; k++)
            tdu_bw_u16le_at(&payload[static_cast<size_t>(i * 8 + k * 2)], f[k]);
    }
    return _put(cli, PPCP_CMD_STREAM_CONTROL, payload.data(), static_cast<int32_t>(payload.size()), nullptr,
                nullptr, true);
}

int32_t cli_send_conf_switch(_client* cli, const src_conf* conf) {
    char text[1024];
    int32_t n = src_conf_encode(conf, text, sizeof text);
    if (n < 0) return n;
    if (n >= 1024) {
        _warn("cli_send_conf_switch()");
        return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "cli_send_conf_switch: text too long");
    }
    // Cleared before the request goes out: clearing it afterwards could wipe out the mark of a CAP
    // that answers quickly. Once it reads true again, a CAP has come in since.
    cli->post_switch_info_available.store(false);
    return _put(cli, PPCP_CMD_SWITCH_REQ, text, n, nullptr, nullptr, true);
}

void cli_send_ptz_rtv(_client* cli, const ptz_rtv* values) {
    // These values bypass the command channel: the sender was given rtv_values at the connect. The
    // kick follows only when rtv_update returns true.
    if (rtv_update(cli->rtv_values.get(), values)) _kick(cli);
}

int32_t cli_send_bye(_client* cli, int32_t reason, ppcp_ack_fn ack_fn, void* ack_ctx) {
    // sender.queue is set by a successful connect, so this also refuses a client whose connect
    // failed.
    if (!cli->sender.queue) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "cli_send_bye: never connected");
    int32_t r = peer_send_bye(cli, reason, ack_fn, ack_ctx);
    // Keeps cli_close from sending a second BYE. After an error the flag stays clear, and the
    // close tries once more.
    if (r == 0) cli->bye_sent.store(true);
    return r;
}
