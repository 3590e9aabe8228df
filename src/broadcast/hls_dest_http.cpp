/*
 * Turns the streamer's begin and end calls into HTTP exchanges and their answers into events.
 * begin_segment points the sink at a buffer, end_segment uploads that buffer or puts the end off,
 * and _on_exchange_end hands an answer to its handler. Ends that were put off are kept as flags,
 * and _resume_pending completes them once an upload or report has ended. A segment's upload must
 * be answered before the next one starts, and the stop waits for uploads and reports. None of this
 * state is locked, so calls and answers must share one queue.
 */
#include "broadcast/hls_dest_http.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_json.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sb.hpp"
#include "foundation/tdu_str.hpp"
#include "foundation/tdu_thread.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cstdio>

const c3_class hls_dest_http_class = {"hls_dest_http", &hls_dest_class};

namespace {

// The top bit makes the value negative as an int32_t, so a bad status counts as an operation's
// error, and the low 16 bits keep the status. A 404 (0x194) becomes 0xFFE20194, which is -1965676.
constexpr int32_t HTTP_STATUS_DOMAIN = int32_t(0xFFE20000u);

// Text built in the "C" locale.
struct text_builder {
    tdu_sb* sb = tdu_sb_create();
    ~text_builder() { tdu_sb_destroy(sb); }
    std::string str() const { return tdu_sb_cstr(sb); }
};

// The failure of an answered exchange, 0 without one.
int32_t _failure_of(hls_http* x) {
    if (x->http->result()) return -1; // logged by the exchange's end
    // A status of 0 fails this test too, so an exchange that ended with neither a result nor a
    // status still counts as failed.
    int32_t status = hls_http_get_status(x);
    if (status < 200 || status > 299) return HTTP_STATUS_DOMAIN | status;
    return 0;
}

void _keep_failure(hls_dest_http* me, int32_t failure) {
    // A later failure does not replace the first; it is dropped unless the first has been taken or
    // reported by then.
    if (failure && !me->sticky_error) me->sticky_error = failure;
}

void _raise(hls_dest_http* me, int32_t event) {
    if (me->event_callback) me->event_callback(me->event_context, event);
}

// Reports the kept failure with event 6; false without one.
bool _report_sticky(hls_dest_http* me) {
    if (!me->sticky_error) return false;
    me->error = me->sticky_error;
    // Cleared before the callback runs, so an operation called from the event handler does not get
    // the same failure again.
    me->sticky_error = 0;
    _raise(me, HLS_DEST_EVENT_FAILED);
    return true;
}

// Takes the kept failure for an operation's result.
int32_t _take_sticky(hls_dest_http* me) {
    // Taking clears it, so one failure ends one operation and the next call goes ahead.
    int32_t e = me->sticky_error;
    me->sticky_error = 0;
    return e;
}

void _count_cancel_down(hls_dest_http* me) {
    // cancel sets the count. With an upload and two reports in flight it goes 3, 2, 1, 0, and the
    // last step raises the event. The test for > 0 keeps an end that was not counted from raising
    // it.
    if (me->cancel_count > 0 && --me->cancel_count == 0) _raise(me, HLS_DEST_EVENT_CANCELLED);
}

// $, ( and ) are in the set, so the $(SEG) marker in a segment name survives the encoding and can
// still be replaced later. A slash is not, so it becomes %2F.
bool _pchar(unsigned char c) {
    return isalnum(c) || strchr("-._~!$&'()*+,;=:@", c);
}

// url with the path component appended (percent-encoded) before any query
// or fragment.
std::string _append_path_component(const std::string& url, const std::string& component) {
    // For /up?k=v and the component v1-$(SEG).ts, head is /up and tail is ?k=v, which gives
    // /up/v1-$(SEG).ts?k=v.
    size_t end = url.find_first_of("?#");
    std::string head = url.substr(0, end);
    std::string tail = end == std::string::npos ? "" : url.substr(end);
    if (head.empty() || head.back() != '/') head += '/';
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : component) {
        if (_pchar(c)) {
            head += char(c);
        } else {
            head += '%';
            head += hex[c >> 4];
            head += hex[c & 15];
        }
    }
    return head + tail;
}

void _on_exchange_end(void* context, hls_http* x, int32_t event);
void _resume_pending(hls_dest_http* me);

// The exchange gets me as a bare pointer without a reference, so the destination must stay alive
// until its exchanges have ended.
c3_ref<hls_http> _new_exchange(hls_dest_http* me) {
    c3_ref<hls_http> x = hls_http_create(me->queue.get());
    hls_http_set_event_callback(x.get(), me, _on_exchange_end);
    return x;
}

// Needs both the target and the signature. They may arrive in either order, as properties or in
// the start answer, so both places call this after storing them.
void _apply_azure(hls_dest_http* me) {
    if (me->target && *me->target == "Azure" && me->target_signature)
        hls_http_enable_azure(me->data_exchange.get(), me->target_signature->c_str());
}

// Starts the upload of buffer b; 1, or the error of its URL (kept nowhere).
int32_t _upload(hls_dest_http* me, int32_t b) {
    std::string url;
    int32_t rv = hls_dest_http_segment_url(me, me->segment_index[b], &url);
    if (rv < 0) return rv;
    rv = hls_http_send_segment(me->data_exchange.get(), "PUT", url.c_str(), me->buffers[b].get());
    if (rv < 0) return rv;
    // Marks buffer b as being read. Until the answer sets this back to -1, end_segment and
    // end_broadcast put their work off.
    me->uploading = b;
    return 1;
}

void _send_stop(hls_dest_http* me) {
    text_builder t;
    tdu_sb_append(t.sb, "{");
    if (me->variant_id) tdu_sb_append_f(t.sb, "\"id\":%s", hls_json_string(*me->variant_id).c_str());
    tdu_sb_append(t.sb, "}");
    me->stop_exchange = _new_exchange(me);
    hls_http_send_json(me->stop_exchange.get(), "POST", me->stop_url.c_str(), t.str().c_str());
}

// uploadTime runs from the end_segment call, so a wait for the previous upload is included: 2500
// ms gives 2.5. Buffer b still holds its segment here, because the streamer cannot begin another
// one in it before the segment in the other buffer has ended.
void _send_progress(hls_dest_http* me, int32_t b) {
    std::string url;
    hls_dest_http_segment_url(me, me->segment_index[b], &url); // checked at upload
    text_builder t;
    tdu_sb_append_f(
        t.sb, "{\"id\":%s,\"sequence\":%d,\"duration\":%g,\"uri\":%s,\"size\":%lld,\"uploadTime\":%g}",
        hls_json_string(me->variant_id ? *me->variant_id : "").c_str(), me->segment_index[b], me->duration[b],
        hls_json_string(url).c_str(), static_cast<long long>(ts_buf_get_size(me->buffers[b].get())),
        double(tdu_mtime_ms() - me->upload_start[b]) / 1000.0);
    // A slow report of the segment that last used this buffer may still be
    // out; any free slot will do, and an upload starts only while one is free.
    int32_t slot = me->progress_exchanges[b] ? 1 - b : b;
    // Holds because end_segment and _resume_pending start no upload while both slots are taken,
    // and reports are sent only when an upload ends.
    TDU_ASSERT(!me->progress_exchanges[slot]);
    me->progress_exchanges[slot] = _new_exchange(me);
    hls_http_send_json(me->progress_exchanges[slot].get(), "POST", me->progress_url.c_str(), t.str().c_str());
}

void _on_start_answer(hls_dest_http* me, hls_http* x) {
    _keep_failure(me, _failure_of(x));
    if (_report_sticky(me)) return;
    char* body = hls_http_copy_response_body(x);
    std::optional<std::string> id, upload_uri, target, signature;
    if (body) {
        tdu_json j;
        tdu_json_init_with_buf(&j, body, strlen(body));
        int32_t e = tdu_json_next(&j);
        if (e == TDU_JSON_ELEM_OBJ) {
            // Keys at level 1 of the object, and "signature" in "options".
            std::string key, outer;
            // Keys and values arrive as separate elements, so key carries the name over to the
            // next turn. In {"id":"a","options":{"signature":"s"}} the id is taken at level 1 and
            // the signature at level 2 inside options; the same names at other levels are passed
            // over.
            while ((e = tdu_json_next(&j)) != TDU_JSON_ELEM_END && e != TDU_JSON_ELEM_UNDEFINED) {
                if (e == TDU_JSON_ELEM_KEY) {
                    char* k = tdu_json_str(&j);
                    key = k;
                    free(k);
                    continue;
                }
                bool top = j.level == 1;
                if (e == TDU_JSON_ELEM_OBJ && top && key == "options") outer = "options";
                if (e == TDU_JSON_ELEM_OBJ_END && j.level <= 1) outer.clear();
                // Only strings count: a numeric id is skipped and so treated as missing.
                if (e != TDU_JSON_ELEM_STR) continue;
                char* v = tdu_json_str(&j);
                if (top && outer.empty()) {
                    if (key == "id") id = v;
                    if (key == "uploadUri") upload_uri = v;
                    if (key == "target") target = v;
                } else if (outer == "options" && j.level == 2 && key == "signature") {
                    signature = v;
                }
                free(v);
            }
        }
        free(body);
    }
    if (id) {
        me->variant_id = *id;
    } else {
        char* uuid = tdu_apl_uuid_string();
        me->variant_id = uuid;
        free(uuid);
    }
    tdu_log("hls_dest_http", TDU_LOG_INFO, "VXHLSStreamer: variantId=%s", me->variant_id->c_str());
    // Without an uploadUri the template made by hls_dest_http_set_url stays in use.
    if (upload_uri && !upload_uri->empty())
        me->segment_url_template = _append_path_component(*upload_uri, *me->variant_id + "-$(SEG).ts");
    me->target = target ? *target : "HTTP";
    if (signature) me->target_signature = *signature;
    // Has to come before the event, whose handler may go on to segments that need the signature.
    _apply_azure(me);
    _raise(me, HLS_DEST_EVENT_BROADCAST_BEGUN);
}

void _on_upload_answer(hls_dest_http* me, hls_http* x, int32_t event) {
    int32_t b = me->uploading;
    if (event == HLS_HTTP_EVENT_CANCELLED) {
        me->uploading = -1;
        _count_cancel_down(me);
        return;
    }
    _keep_failure(me, _failure_of(x));
    // The report goes out before _resume_pending runs, so a pending broadcast end finds it in
    // flight and holds the stop back until it is answered. uploading is reset in between, because
    // _resume_pending may set it again for the next buffer.
    if (!me->sticky_error && b >= 0) _send_progress(me, b);
    me->uploading = -1;
    _resume_pending(me);
}

void _on_progress_answer(hls_dest_http* me, int32_t slot, hls_http* x, int32_t event) {
    // Moving the reference out frees the slot first, so _resume_pending can count it as free.
    c3_ref<hls_http> keep = std::move(me->progress_exchanges[slot]);
    if (event == HLS_HTTP_EVENT_CANCELLED) {
        _count_cancel_down(me);
        return;
    }
    _keep_failure(me, _failure_of(x));
    if (me->waiting_for_progress) {
        me->waiting_for_progress = false;
        _resume_pending(me);
    }
}

void _on_stop_answer(hls_dest_http* me, hls_http* x, int32_t event) {
    c3_ref<hls_http> keep = std::move(me->stop_exchange);
    if (event == HLS_HTTP_EVENT_CANCELLED) {
        _count_cancel_down(me);
        return;
    }
    me->broadcast_end_pending = false;
    _keep_failure(me, _failure_of(x));
    // A failure kept from an earlier upload or report also turns the end of the broadcast into
    // event 6.
    if (!_report_sticky(me)) _raise(me, HLS_DEST_EVENT_BROADCAST_ENDED);
}

void _on_exchange_end(void* context, hls_http* x, int32_t event) {
    auto* me = static_cast<hls_dest_http*>(context);
    // The pointer alone tells the exchanges apart. Start, stop and report exchanges are dropped
    // when they end, while data_exchange stays and is used again for the next upload.
    if (x == me->start_exchange.get()) {
        c3_ref<hls_http> keep = std::move(me->start_exchange);
        if (event == HLS_HTTP_EVENT_CANCELLED) {
            _count_cancel_down(me);
        } else {
            _on_start_answer(me, x);
        }
    } else if (x == me->data_exchange.get()) {
        _on_upload_answer(me, x, event);
    } else if (x == me->progress_exchanges[0].get()) {
        _on_progress_answer(me, 0, x, event);
    } else if (x == me->progress_exchanges[1].get()) {
        _on_progress_answer(me, 1, x, event);
    } else if (x == me->stop_exchange.get()) {
        _on_stop_answer(me, x, event);
    }
}

bool _progress_in_flight(const hls_dest_http* me) {
    return me->progress_exchanges[0] || me->progress_exchanges[1];
}

// Runs after an upload, or after a report that something waits for. If the work still cannot go
// on, waiting_for_progress makes the next report's answer call it again.
void _resume_pending(hls_dest_http* me) {
    if (me->broadcast_end_pending) {
        if (_progress_in_flight(me)) {
            me->waiting_for_progress = true;
            return;
        }
        if (me->sticky_error) {
            me->broadcast_end_pending = false;
            _report_sticky(me);
            return;
        }
        // broadcast_end_pending stays set until _on_stop_answer clears it.
        _send_stop(me);
        return;
    }
    if (me->segment_end_pending) {
        if (me->progress_exchanges[0] && me->progress_exchanges[1]) {
            me->waiting_for_progress = true;
            return;
        }
        me->segment_end_pending = false;
        if (_report_sticky(me)) return;
        // 1 - fill_index is still the segment whose end was put off, because begin_segment refuses
        // to run while that end is pending.
        int32_t rv = _upload(me, 1 - me->fill_index);
        if (rv < 0) {
            me->error = rv;
            _raise(me, HLS_DEST_EVENT_FAILED);
            return;
        }
        _raise(me, HLS_DEST_EVENT_SEGMENT_ENDED);
    }
}

} // namespace

std::string hls_json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

c3_ref<hls_dest_http> hls_dest_http_create(dispatch_queue* queue) {
    auto me = c3_ref<hls_dest_http>::adopt(new hls_dest_http());
    me->queue = c3_ref<dispatch_queue>::retain(queue);
    me->sink = ts_emitter_buf_create();
    me->buffers[0] = ts_buf_create();
    me->buffers[1] = ts_buf_create();
    // Comes after queue is set, since _new_exchange reads it.
    me->data_exchange = _new_exchange(me.get());
    return me;
}

hls_dest_http::~hls_dest_http() {
    tdu_log("hls_dest_http", TDU_LOG_DEBUG, "hls_dest_http: dealloc()");
}

// A null url counts as an empty base. Call this before the broadcast begins, as a later call would
// overwrite a template taken from the start answer.
void hls_dest_http_set_url(hls_dest_http* me, const char* url) {
    me->base_url = url ? url : "";
    me->start_url = me->base_url + "/start";
    me->stop_url = me->base_url + "/stop";
    me->progress_url = me->base_url + "/progress";
    me->segment_url_template = me->base_url + "/segment-$(SEG)";
}

int32_t hls_dest_http_segment_url(const hls_dest_http* me, int32_t index, std::string* url) {
    std::string u = me->segment_url_template;
    size_t at = u.find("$(SEG)");
    // 6 is the length of $(SEG): index 12 turns /segment-$(SEG) into /segment-12. On refusal
    // below, *url is left untouched.
    if (at != std::string::npos) u.replace(at, 6, std::to_string(index));
    if (u.size() > HLS_DEST_HTTP_URL_MAX) {
        tdu_log("hls_dest_http", TDU_LOG_WARNING, "segment URL too long (%zu characters), upload refused",
                u.size());
        return TDU_ERR_ILLEGAL_ARGUMENT;
    }
    *url = std::move(u);
    return 0;
}

// A null value clears the property, or sets startDelay to 0. The delay is parsed in the "C"
// locale, so "1.5" reads the same whatever the process locale is.
void hls_dest_http::set_property(const char* key, const char* value) {
    if (!key) return;
    std::optional<std::string> v;
    if (value) v = value;
    if (!strcmp(key, "broadcastId"))
        broadcast_id = v;
    else if (!strcmp(key, "streamId"))
        variant_id = v;
    else if (!strcmp(key, "name"))
        name = v;
    else if (!strcmp(key, "target"))
        target = v;
    else if (!strcmp(key, "target.signature"))
        target_signature = v;
    else if (!strcmp(key, "startDelay"))
        start_delay = value ? strtod_l(value, nullptr, tdu_c_locale()) : 0;
    _apply_azure(this);
}

int32_t hls_dest_http::begin_broadcast() {
    text_builder t;
    tdu_sb_append(t.sb, "{");
    if (broadcast_id) tdu_sb_append_f(t.sb, "\"broadcast\":%s,", hls_json_string(*broadcast_id).c_str());
    if (name) tdu_sb_append_f(t.sb, "\"name\":%s,", hls_json_string(*name).c_str());
    if (video_bit_rate) tdu_sb_append_f(t.sb, "\"videoBitrate\":%d,", video_bit_rate);
    if (width) tdu_sb_append_f(t.sb, "\"width\":%d,", width);
    if (height) tdu_sb_append_f(t.sb, "\"height\":%d,", height);
    if (audio_bit_rate) tdu_sb_append_f(t.sb, "\"audioBitrate\":%d,", audio_bit_rate);
    if (channels) tdu_sb_append_f(t.sb, "\"channels\":%d,", channels);
    if (angle) tdu_sb_append_f(t.sb, "\"angle\":%d,", angle);
    // NaN and infinities are not JSON numbers: left out.
    if (start_delay != 0 && std::isfinite(start_delay))
        tdu_sb_append_f(t.sb, "\"startDelay\":%g,", start_delay);
    // Always written and always last, so the comma after each optional field is valid. With only
    // width and height set the text is {"width":1280,"height":720,"targetDuration":12.3}.
    tdu_sb_append(t.sb, "\"targetDuration\":12.3}");
    if (start_exchange) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "broadcast start already in flight");
    start_exchange = _new_exchange(this);
    hls_http_send_json(start_exchange.get(), "POST", start_url.c_str(), t.str().c_str());
    return 0;
}

int32_t hls_dest_http::begin_segment(int32_t index) {
    tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: begin segment, index=%d", index);
    if (sticky_error) return _take_sticky(this);
    // Going on would flip fill_index, from which the pending end finds its buffer, and could clear
    // the buffer that is still uploading.
    if (segment_end_pending) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "segment end still pending");
    ts_buf_clear(buffers[fill_index].get());
    ts_emitter_buf_set_output(sink.get(), buffers[fill_index].get());
    segment_index[fill_index] = index;
    // From here to the next begin_segment the buffer being filled is 1 - fill_index. The first
    // segment fills buffer 0 and leaves 1 here; the second fills buffer 1 and leaves 0.
    fill_index = 1 - fill_index;
    return 1;
}

// 1 means that the upload has started, not that it is finished; its failure shows up in a later
// operation or event. 0 means that the start itself waits, and HLS_DEST_EVENT_SEGMENT_ENDED
// follows once it has happened.
int32_t hls_dest_http::end_segment(double d) {
    tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: end segment, duration=%g", d);
    if (sticky_error) return _take_sticky(this);
    int32_t b = 1 - fill_index;
    duration[b] = d;
    upload_start[b] = tdu_mtime_ms();
    if (uploading >= 0) {
        segment_end_pending = true;
        tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: end segment delayed");
        return 0;
    }
    if (progress_exchanges[0] && progress_exchanges[1]) {
        // Its report would have no slot: wait for one, as after an upload.
        segment_end_pending = true;
        waiting_for_progress = true;
        tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: end segment delayed by progress reports");
        return 0;
    }
    return _upload(this, b);
}

int32_t hls_dest_http::end_broadcast() {
    tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: end broadcast");
    if (sticky_error) return _take_sticky(this);
    // The upload is tested first because its answer sends one more report, which the stop then has
    // to wait for as well.
    if (uploading >= 0) {
        broadcast_end_pending = true;
        tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: end broadcast delayed (waiting data)");
        return 0;
    }
    if (_progress_in_flight(this)) {
        broadcast_end_pending = true;
        waiting_for_progress = true;
        tdu_log("hls_dest_http", TDU_LOG_DEBUG, "dest: end broadcast delayed (waiting metadata)");
        return 0;
    }
    _send_stop(this);
    return 0;
}

int32_t hls_dest_http::cancel() {
    // The put-off work is dropped first, so that no exchange ending from now on starts an upload
    // or a stop.
    segment_end_pending = false;
    broadcast_end_pending = false;
    waiting_for_progress = false;
    cancel_count = 0;
    hls_http* in_flight[5] = {start_exchange.get(), stop_exchange.get(),
                              uploading >= 0 ? data_exchange.get() : nullptr, progress_exchanges[0].get(),
                              progress_exchanges[1].get()};
    // Counted in full before the first cancel, so an exchange that ends at once cannot bring the
    // count to 0 while others are still to be cancelled.
    for (hls_http* x : in_flight) {
        if (x && x->pending) cancel_count++;
    }
    int32_t n = cancel_count;
    for (hls_http* x : in_flight) {
        if (x && x->pending) hls_http_cancel(x);
    }
    return n == 0 ? 1 : 0;
}

void hls_dest_http::set_event_callback(void* context, hls_dest_event_fn fn) {
    event_context = context;
    event_callback = fn;
}
