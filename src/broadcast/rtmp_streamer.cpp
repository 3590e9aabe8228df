/*
 * Drives one publishing session over an RTMP connection. rtmp_streamer_open posts connect to the
 * connection's queue; the answer reaches _connect_result, which asks for a stream, and the next
 * answer reaches _stream_created, which runs the subclass hook. Failures of the connection and of
 * the session meet in the error fields, where the first one stays, and are announced through
 * rtmp_streamer_raise_event. rtmp_streamer_close leads through the states of _close_sm to _finish
 * on the owner's queue.
 */
#include "broadcast/rtmp_streamer.hpp"

#include "broadcast/rtmp_cmd.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <new>

const c3_class rtmp_streamer_class = {"rtmp_streamer", &c3_obj_class};

namespace {

constexpr const char* LOG = "rtmp_streamer";
constexpr const char* KEY_SHOWN = "<key>";

// One close sequence, re-entered by the flush and close callbacks of the
// connection.
struct close_record {
    rtmp_streamer* me;
    // The step to run on the next entry: 0 to 6 in _close_sm, 7 once only _finish is left.
    int32_t state;
    void (*fn)(void* context);
    void* context;
    bool abort;
};

void _redacted_line(void* ctx, const char* text, size_t len) {
    auto* me = static_cast<rtmp_streamer*>(ctx);
    std::string line = rtmp_streamer_redact(std::string(text, len), me->name);
    me->dump_sink.line(me->dump_sink.ctx, line.c_str(), line.size());
}

// Copies the connection's error fields, the text with the key replaced.
void _take_conn_error(rtmp_streamer* me) {
    const char* text = nullptr;
    rtmp_get_error(me->conn.get(), &me->error_kind, &me->error_code, &me->error_direction, &text);
    // The redacted copy is stored first because error_text points into it; without a text from the
    // connection error_text becomes null.
    me->error_text_kept = text ? rtmp_streamer_redact(text, me->name) : "";
    me->error_text = text ? me->error_text_kept.c_str() : nullptr;
}

// The first error of the session is the one the owner hears of (the owner
// reads the fields on its queue meanwhile).
void _on_conn_error(void* ctx, int32_t kind) {
    auto* me = static_cast<rtmp_streamer*>(ctx);
    if (me->error_kind) return;
    _take_conn_error(me);
    rtmp_streamer_raise_event(me, kind);
}

void _stream_created(void* ctx, bool ok, int32_t stream_id) {
    auto* me = static_cast<rtmp_streamer*>(ctx);
    if (ok)
        tdu_log(LOG, TDU_LOG_INFO, "*** stream %d created successfully", stream_id);
    else
        tdu_log(LOG, TDU_LOG_WARNING, "*** stream creation failed");
    // Zero stands for no stream and makes the close sequence skip closeStream and deleteStream.
    me->stream_id = ok ? stream_id : 0;
    // Without a stream nothing can be published: the owner hears of it.
    if (!ok) rtmp_streamer_fail(me, RTMP_SESSION_REFUSED, "the server refused createStream");
    // The hook also runs after a refusal, so it has to look at stream_id before it publishes.
    if (me->stream_created_hook && !me->closing) me->stream_created_hook(me);
}

// The sequence goes on after a refused connect, but the owner hears of the
// refusal at once: a server that refused connect seldom answers what follows.
void _connect_result(void* ctx, bool ok) {
    auto* me = static_cast<rtmp_streamer*>(ctx);
    if (ok)
        tdu_log(LOG, TDU_LOG_INFO, "*** connection done successfully");
    else
        tdu_log(LOG, TDU_LOG_WARNING, "*** connection failed");
    tdu_log(LOG, TDU_LOG_INFO,
            "*** creating stream... (rtmp releaseStream, FCPublish and createStream commands)");
    if (!rtmp_release_and_fcpublish(me->conn.get(), me->name.c_str()))
        tdu_log(LOG, TDU_LOG_WARNING, "rtmp_streamer: the stream name does not fit in releaseStream");
    rtmp_create_stream(me->conn.get(), _stream_created, me);
    if (!ok) rtmp_streamer_fail(me, RTMP_SESSION_REFUSED, "the server refused connect");
}

// An error status after the publish started, while no publish waits: the
// server has ended the stream.
void _status_error(void* ctx, const char* status_code) {
    auto* me = static_cast<rtmp_streamer*>(ctx);
    std::string code = *status_code ? tdu_log_escape(status_code) : "without a status code";
    rtmp_streamer_fail(me, RTMP_SESSION_STATUS_ERROR, "the server ended the publish (" + code + ")");
}

// Runs on the owner's queue. started stays true during fn, so a new open has to wait until fn has
// returned. The release comes last because it may destroy me.
void _finish(close_record* r) {
    rtmp_streamer* me = r->me;
    if (r->fn) r->fn(r->context);
    me->started = false;
    delete r;
    c3_release(me);
}

// Each state stores its successor before it starts an asynchronous call, because the callback
// enters here again with the same record. A step with nothing to send calls the function directly
// instead. With a name and a stream the path is 0, 1, 2, 3, 4, 5, 6; with abort it is 0, 5, 6.
void _close_sm(void* ctx) {
    auto* r = static_cast<close_record*>(ctx);
    rtmp_streamer* me = r->me;
    rtmp* c = me->conn.get();
    switch (r->state) {
    case 0:
        // Set before the hook runs: from here on rtmp_streamer_raise_event posts nothing, and a
        // late createStream answer no longer starts the subclass.
        me->closing = true;
        if (me->closing_hook) me->closing_hook(me);
        r->state = r->abort ? 5 : 1;
        _close_sm(r);
        return;
    case 1:
        r->state = 2;
        rtmp_tx_flush(c, _close_sm, r);
        return;
    case 2:
        r->state = 3;
        if (!me->name.empty()) {
            rtmp_fcunpublish(c, me->name.c_str());
            rtmp_tx_flush(c, _close_sm, r);
        } else {
            _close_sm(r);
        }
        return;
    case 3:
        r->state = 4;
        if (me->stream_id) {
            rtmp_close_stream(c, uint32_t(me->stream_id));
            rtmp_tx_flush(c, _close_sm, r);
        } else {
            _close_sm(r);
        }
        return;
    case 4:
        r->state = 5;
        if (me->stream_id) {
            rtmp_delete_stream(c, uint32_t(me->stream_id));
            rtmp_tx_flush(c, _close_sm, r);
        } else {
            _close_sm(r);
        }
        return;
    case 5:
        r->state = 6;
        rtmp_close(c, _close_sm, r, rtmp_queue(c));
        return;
    case 6:
        r->state = 7;
        me->closing = false;
        // _finish deletes r, so nothing here may touch the record after this post.
        dispatch_async(me->main_queue.get(), [r] { _finish(r); });
        return;
    default:
        TDU_ASSERT(false);
    }
}

} // namespace

rtmp_streamer::rtmp_streamer() {
    clazz = &rtmp_streamer_class;
}

rtmp_streamer::~rtmp_streamer() = default;

void rtmp_streamer_init(rtmp_streamer* me, tdu_clock* clock) {
    me->conn = rtmp_create(clock);
    rtmp_set_error_callback(me->conn.get(), _on_conn_error, me);
    rtmp_set_status_error_callback(me->conn.get(), _status_error, me);
    me->main_queue = c3_ref<dispatch_queue>::retain(dispatch_get_main_queue());
}

c3_ref<rtmp_streamer> rtmp_streamer_create(tdu_clock* clock) {
    auto* me = new (std::nothrow) rtmp_streamer();
    if (!me) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
    rtmp_streamer_init(me, clock);
    return c3_ref<rtmp_streamer>::adopt(me);
}

void rtmp_streamer_set_main_queue(rtmp_streamer* me, dispatch_queue* queue) {
    // The connection's queue reads main_queue without a lock, so it may change only while no
    // session runs.
    TDU_ASSERT(!me->started && queue);
    me->main_queue = c3_ref<dispatch_queue>::retain(queue);
}

void rtmp_streamer_set_event_callback(rtmp_streamer* me, void* context, rtmp_streamer_event_fn fn) {
    TDU_ASSERT(!me->started);
    me->event_fn = fn;
    me->event_ctx = context;
}

void rtmp_streamer_set_dump_sink(rtmp_streamer* me, const rtmp_dump_sink* sink) {
    TDU_ASSERT(!me->started);
    me->dump_sink = *sink;
}

bool rtmp_streamer_open(rtmp_streamer* me, esocket* io, const char* url, const char* name) {
    TDU_ASSERT(!me->started);
    me->started = true;
    me->stop_requested = false;
    // A kind left from an earlier session would make a new error look like a second one and keep
    // it from the owner.
    me->error_kind = me->error_code = me->error_direction = 0;
    me->error_text = nullptr;
    // Copied because connect runs later on another queue; name must also be in place before the
    // first dump line needs redacting.
    me->url = url ? url : "";
    me->name = name ? name : "";
    rtmp_dump_sink redacting = {_redacted_line, me};
    rtmp_set_dump_sink(me->conn.get(), &redacting);
    if (!rtmp_open(me->conn.get(), io, 0)) {
        _take_conn_error(me);
        me->started = false;
        return false;
    }
    dispatch_async(rtmp_queue(me->conn.get()), [me] {
        if (!rtmp_connect(me->conn.get(), me->url.c_str(), _connect_result, me))
            rtmp_streamer_fail(me, RTMP_SESSION_NOT_SENT, "connect cannot be sent (no \"://\" in the URL?)");
    });
    return true;
}

void rtmp_streamer_get_error(const rtmp_streamer* me, int32_t* kind, int32_t* code, int32_t* direction,
                             const char** text) {
    if (kind) *kind = me->error_kind;
    if (code) *code = me->error_code;
    if (direction) *direction = me->error_direction;
    if (text) *text = me->error_text;
}

void rtmp_streamer_close(rtmp_streamer* me, bool abort, void* context, void (*fn)(void* context)) {
    // Set at once on the caller's thread, so events already waiting on the owner's queue are
    // dropped when their turn comes.
    me->stop_requested = true;
    auto* r = new (std::nothrow) close_record{me, 0, fn, context, abort};
    if (!r) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
    // Held until _finish, so the owner may drop its own reference as soon as this call returns.
    c3_retain(me);
    dispatch_queue* q = rtmp_queue(me->conn.get());
    if (!q) {
        // Never opened: nothing to send or to stop.
        r->state = 7;
        dispatch_async(me->main_queue.get(), [r] { _finish(r); });
        return;
    }
    dispatch_async_f(q, r, _close_sm);
}

dispatch_queue* rtmp_streamer_queue(const rtmp_streamer* me) {
    return rtmp_queue(me->conn.get());
}

void rtmp_streamer_raise_event(rtmp_streamer* me, int32_t event) {
    if (me->closing || !me->event_fn) return;
    c3_retain(me);
    dispatch_async(me->main_queue.get(), [me, event] {
        // Checked at delivery as well as closing at posting: a close requested in between still
        // silences the event.
        if (!me->stop_requested) me->event_fn(me->event_ctx, event);
        c3_release(me);
    });
}

void rtmp_streamer_fail(rtmp_streamer* me, int32_t code, const std::string& text) {
    std::string shown = rtmp_streamer_redact(text, me->name);
    tdu_log(LOG, TDU_LOG_ERROR, "rtmp_streamer: %s", shown.c_str());
    // A later error still gets its log line above, but the fields and the event belong to the
    // first.
    if (me->error_kind) return;
    me->error_kind = RTMP_ERR_SESSION;
    me->error_code = code;
    me->error_direction = 0;
    me->error_text_kept = std::move(shown);
    me->error_text = me->error_text_kept.c_str();
    rtmp_streamer_raise_event(me, RTMP_STREAMER_EVENT_SESSION);
}

std::string rtmp_streamer_redact(const std::string& text, const std::string& name) {
    // An empty name would match without moving from forward, and the loop would not end.
    if (name.empty()) return text;
    std::string out;
    size_t from = 0;
    // Matches are taken from left to right without overlap. With the name "abc", the text
    // "x/abc?abc" matches at 2, goes on from 5, matches at 6 and becomes "x/<key>?<key>".
    for (size_t at; (at = text.find(name, from)) != std::string::npos; from = at + name.size()) {
        out.append(text, from, at - from);
        out += KEY_SHOWN;
    }
    out.append(text, from, std::string::npos);
    return out;
}
