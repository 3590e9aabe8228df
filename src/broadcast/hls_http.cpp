/*
 * Carries HTTP exchanges whose body is either JSON text or a ts_buf read as a stream. A send marks
 * the hls_http pending and passes the work to HLSHTTP, which builds the request and starts a
 * connection. The end comes back through HLSHTTP::_event to _hls_http_end and from there to the
 * owner's callback, where status, error and body can be read. One hls_http runs one exchange at a
 * time and can be used again after its end. HLSBufInputStream guards its state with a mutex.
 */
#include "broadcast/hls_http.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

const c3_class hls_http_class = {"hls_http", &c3_obj_class};

// ---- HLSBufInputStream ------------------------------------------------------------
HLSBufInputStream::HLSBufInputStream(ts_buf* buf) : buf_(c3_ref<ts_buf>::retain(buf)) {
    if (buf && buf->in_use > 0) {
        cur_seg_ = 0;
        cur_off_ = 0;
        // Moving by 0 skips empty leading segments. read would otherwise return 0 there, although
        // data follows.
        moveForwardBy(0);
    }
}

HLSBufInputStream::~HLSBufInputStream() = default;

// Takes no lock, like moveForwardBy: read calls both with lock_ held, and a std::mutex cannot be
// locked twice by one thread.
int64_t HLSBufInputStream::contiguousDataSize() const {
    if (cur_seg_ < 0 || !buf_) return 0;
    return int64_t(buf_->segs.items[cur_seg_].used) - cur_off_;
}

// Leaves the cursor on a segment with unread bytes, or at -1 after the last one. With segments of
// 5, 0 and 3 bytes, moving 3 from offset 2 uses up the first, skips the empty one and stops at
// offset 0 of the third.
void HLSBufInputStream::moveForwardBy(int64_t n) {
    while (cur_seg_ >= 0 && buf_) {
        int64_t left = int64_t(buf_->segs.items[cur_seg_].used) - cur_off_;
        if (n < left) {
            cur_off_ += int32_t(n);
            return;
        }
        n -= left;
        cur_seg_++;
        cur_off_ = 0;
        if (cur_seg_ >= buf_->in_use) cur_seg_ = -1;
    }
}

int32_t HLSBufInputStream::streamStatus() const {
    std::lock_guard<std::mutex> lock(lock_);
    return status_;
}

bool HLSBufInputStream::holdsBuffer() const {
    std::lock_guard<std::mutex> lock(lock_);
    return bool(buf_);
}

void HLSBufInputStream::open() {
    tdu_log("hls_http", TDU_LOG_DEBUG, "HLSBufInputStream: open");
    std::lock_guard<std::mutex> lock(lock_);
    // A stream opens once; after close it cannot be opened again. If the buffer is already gone,
    // opening ends in the error state and read answers -1.
    if (status_ != HLS_STREAM_NOT_OPEN || open_) return;
    open_ = bool(buf_);
    status_ = open_ ? HLS_STREAM_OPEN : HLS_STREAM_ERROR;
}

int64_t HLSBufInputStream::read(uint8_t* out, size_t size) {
    std::lock_guard<std::mutex> lock(lock_);
    if (status_ == HLS_STREAM_ERROR) return -1;
    if (status_ != HLS_STREAM_OPEN) return 0;
    status_ = HLS_STREAM_READING;
    int64_t n = contiguousDataSize();
    // One call copies from one segment at most, so a read shorter than size does not mean the end.
    if (uint64_t(n) > size) n = int64_t(size);
    if (n > 0) {
        memcpy(out, buf_->segs.items[cur_seg_].data + cur_off_, size_t(n));
        moveForwardBy(n);
    }
    status_ = HLS_STREAM_OPEN;
    return n;
}

void HLSBufInputStream::close() {
    tdu_log("hls_http", TDU_LOG_DEBUG, "HLSBufInputStream: close");
    std::function<void()> block;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!open_) return;
        status_ = HLS_STREAM_CLOSED;
        // Taken out under the lock but run after it is released, so the block may call methods of
        // this stream that lock.
        block = std::move(run_on_close_);
        run_on_close_ = nullptr;
        open_ = false;
    }
    if (block) block();
}

// While the stream is open the buffer must stay readable, so the block is kept for close to run,
// and only one can wait. Otherwise the buffer is let go first and the block runs at once.
void HLSBufInputStream::dispose(std::function<void()> block) {
    c3_ref<ts_buf> released;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (open_) {
            TDU_ASSERT(!run_on_close_);
            run_on_close_ = std::move(block);
            return;
        }
        released = std::move(buf_);
        cur_seg_ = -1;
    }
    released = nullptr;
    if (block) block();
}

// ---- HLSHTTP ------------------------------------------------------------------------
HLSHTTP::HLSHTTP(dispatch_queue* queue) : queue_(c3_ref<dispatch_queue>::retain(queue)) {}

std::shared_ptr<HLSHTTP> HLSHTTP::initWithQueue(dispatch_queue* queue) {
    // _start and cancel use shared_from_this, which needs an object owned by a shared_ptr.
    return std::shared_ptr<HLSHTTP>(new HLSHTTP(queue));
}

void HLSHTTP::enableAzureModeWithSignature(const std::string& signature) {
    azure_mode_ = true;
    azure_signature_ = signature;
}

void HLSHTTP::sendSegment(ts_buf* buf, const std::string& url, const std::string& method) {
    TDUHTTPRequest r;
    r.method = method;
    // The signature is appended as it stands, so it has to bring its own separator. sendMethod
    // does not add it.
    r.url = azure_signature_.empty() ? url : url + azure_signature_;
    // The bytes are not copied here: the stream reads buf while the request runs, so its contents
    // must not change until the exchange has ended.
    r.bodyStream = std::make_shared<HLSBufInputStream>(buf);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    int64_t size = ts_buf_get_size(buf);
    r.headers.emplace_back("Content-Length", std::to_string(size));
    // The limit grows with the size. Multiplying by 1000 before the integer division keeps the
    // fractions of a second.
    r.timeLimitMs = HLS_HTTP_TIME_LIMIT_MS + size * 1000 / HLS_HTTP_MIN_UPLOAD_RATE;
    if (azure_mode_) r.headers.emplace_back("x-ms-blob-type", "BlockBlob");
    _start(std::move(r));
}

void HLSHTTP::sendMethod(const std::string& method, const std::string* url) {
    TDUHTTPRequest r;
    r.method = method;
    r.url = url ? *url : url_;
    if (body_) r.body.assign(body_->begin(), body_->end());
    if (body_type_) r.headers.emplace_back("Content-Type", *body_type_);
    r.timeLimitMs = HLS_HTTP_TIME_LIMIT_MS;
    _start(std::move(r));
}

void HLSHTTP::_start(TDUHTTPRequest r) {
    r.mayHoldSecret = true;
    last_request_ = r;
    connection_ = TDUHTTPConnection::initWithRequest(r, queue_.get());
    // A strong pointer in the connection's own completion could keep the connection alive through
    // itself. self is held strongly, so this object lasts until the end is delivered.
    std::weak_ptr<TDUHTTPConnection> weak_connection = connection_;
    auto self = shared_from_this();
    connection_->startWithCompletion([self, weak_connection]() {
        auto c = weak_connection.lock();
        // Status and result are stored before _event, because the callbacks read them.
        self->status_code_ = c ? c->statusCode() : 0;
        self->result_ = c ? c->result() : std::nullopt;
        self->_event(HLS_HTTP_EVENT_ENDED);
    });
}

void HLSHTTP::cancel() {
    // Without a connection there is nothing to cancel, and no event follows.
    if (!connection_) return;
    auto self = shared_from_this();
    connection_->cancelWithCompletion([self]() { self->_event(HLS_HTTP_EVENT_CANCELLED); });
}

void HLSHTTP::_event(int32_t event) {
    if (event_callback_) event_callback_(event_callback_context_, event);
}

std::optional<std::vector<uint8_t>> HLSHTTP::responseBody() const {
    if (!connection_) return std::nullopt;
    return connection_->responseBody();
}

// ---- hls_http ------------------------------------------------------------------------
namespace {

void _hls_http_end(void* context, int32_t event) {
    auto* me = static_cast<hls_http*>(context);
    TDU_ASSERT(me->pending);
    // Cleared before the callback, which may send again on this same exchange, as the segment
    // upload does.
    me->pending = false;
    tdu_log("hls_http", TDU_LOG_DEBUG, "http: end: event=%d statusCode=%d result=%d url=%s", event,
            hls_http_get_status(me), hls_http_get_error(me),
            me->url ? tdu_http_url_for_log(*me->url).c_str() : "(null)");
    if (me->event_callback) me->event_callback(me->event_context, me, event);
    // Must stay last: this may be the final reference, and me may be gone afterwards.
    c3_release(static_cast<c3_obj*>(me)); // the reference taken at send time
}

} // namespace

c3_ref<hls_http> hls_http_create(dispatch_queue* queue) {
    auto me = c3_ref<hls_http>::adopt(new hls_http());
    me->queue = c3_ref<dispatch_queue>::retain(queue);
    me->http = HLSHTTP::initWithQueue(queue);
    me->http->setEventCallback(_hls_http_end, me.get());
    return me;
}

void hls_http_set_event_callback(hls_http* me, void* context, hls_http_event_fn fn) {
    me->event_context = context;
    me->event_callback = fn;
}

int32_t hls_http_send_json(hls_http* me, const char* method, const char* url, const char* json) {
    // One exchange at a time. The reference taken below keeps me alive until _hls_http_end, even
    // if the owner lets go of it earlier.
    if (me->pending) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "exchange already pending");
    me->pending = true;
    c3_retain(static_cast<c3_obj*>(me));
    me->body = json ? json : "";
    me->body_type = "application/json";
    me->http->setBody(me->body, me->body_type);
    std::string u = url ? url : "";
    me->http->sendMethod(method, url ? &u : nullptr);
    return 0;
}

// method and url become std::string, so neither may be null.
int32_t hls_http_send_segment(hls_http* me, const char* method, const char* url, ts_buf* buf) {
    if (me->pending) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "exchange already pending");
    me->pending = true;
    c3_retain(static_cast<c3_obj*>(me));
    me->http->sendSegment(buf, url, method);
    return 0;
}

int32_t hls_http_cancel(hls_http* me) {
    if (!me->pending) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no exchange to cancel");
    tdu_log("hls_http", TDU_LOG_DEBUG, "http: cancel: p=%p", static_cast<void*>(me));
    // pending is cleared by the cancelled event in _hls_http_end; until then a new send is
    // refused.
    me->http->cancel();
    return 0;
}

void hls_http_enable_azure(hls_http* me, const char* signature) {
    me->http->enableAzureModeWithSignature(signature ? signature : "");
}

int32_t hls_http_get_status(const hls_http* me) {
    return me->http->statusCode();
}

int32_t hls_http_get_error(const hls_http* me) {
    const std::optional<TDUHTTPError>& e = me->http->result();
    if (!e) return 0;
    // Logs on each call that finds an error; _failure_of reads result() directly and adds no line.
    tdu_log("hls_http", TDU_LOG_INFO, "error=%s code=%d", e->description.c_str(), e->code);
    return -1;
}

// The caller frees the copy. No body gives null, an empty one gives "". The added terminator lets
// the caller treat it as a C string.
char* hls_http_copy_response_body(const hls_http* me) {
    std::optional<std::vector<uint8_t>> body = me->http->responseBody();
    if (!body) return nullptr;
    auto* p = static_cast<char*>(malloc(body->size() + 1));
    if (!p) TDU_FATAL(TDU_ERR_SYSTEM, "malloc(%zu) failed", body->size() + 1);
    if (!body->empty()) memcpy(p, body->data(), body->size());
    p[body->size()] = 0;
    return p;
}

// This URL is used when hls_http_send_json gets a null url.
void hls_http_set_url(hls_http* me, const char* url) {
    me->url = url ? url : "";
    me->http->setUrl(*me->url);
}

// Replaced by the next hls_http_send_json, which sets its own body.
void hls_http_set_json_body(hls_http* me, const char* json) {
    me->body = json ? json : "";
    me->body_type = "application/json";
    me->http->setBody(me->body, me->body_type);
}
