/*
 * Runs an HTTP request with libcurl on a thread of its own and reports the outcome on a dispatch
 * queue. Starting a connection hands its transfer record to a new thread, whose curl callbacks
 * copy response data into blocks posted to the queue; there the connection stores them under its
 * lock and finally runs the completion. A cancel takes the transfer away from the connection,
 * raises a flag the thread polls, and completes the request itself. The transfer holds a reference
 * to its connection from the start, so both the request and the queue it borrows stay valid.
 * Threads are listed process-wide and joined by later starts or the runtime's stop.
 */
#include "foundation/tdu_http_connection.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

void _log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void _log(const char* fmt, ...) {
    // Text beyond 2047 bytes is cut by vsnprintf, which matters for logged bodies.
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished text goes on as a "%s" argument, so a '%' inside a URL or body is not read as a
    // format directive.
    tdu_log("tdu_http_connection", TDU_LOG_INFO, "%s", line);
}

// Expects a bare media type: "application/json; charset=utf-8" would not match, so callers pass
// the value through _mime_of first. The "text/" test compares five characters and so covers its
// subtypes.
bool _textual(const std::string& mime) {
    return !strcasecmp(mime.c_str(), "application/json") ||
           !strcasecmp(mime.c_str(), "application/x-www-form-urlencoded") ||
           !strncasecmp(mime.c_str(), "text/", 5);
}

// The media type of a Content-Type value: no parameters, lower case.
std::string _mime_of(const char* content_type) {
    // "Text/HTML; charset=utf-8" gives "text/html": copying stops at the first ';', and blanks
    // before it are dropped. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    std::string m;
    for (const char* p = content_type; *p && *p != ';'; p++) {
        if (*p != ' ' && *p != '\t') m += char(tolower(static_cast<unsigned char>(*p)));
    }
    return m;
}

// The first match in request order wins, and case is ignored. A missing header and one with an
// empty value both give "", so _has_header is there to tell them apart.
std::string _header(const TDUHTTPRequest& r, const char* name) {
    for (const auto& h : r.headers) {
        if (!strcasecmp(h.first.c_str(), name)) return h.second;
    }
    return {};
}

bool _has_header(const TDUHTTPRequest& r, const char* name) {
    for (const auto& h : r.headers) {
        if (!strcasecmp(h.first.c_str(), name)) return true;
    }
    return false;
}

// The length a streamed body announces in its Content-Length header, or -1
// (chunked) without a valid one.
curl_off_t _stream_length(const TDUHTTPRequest& r) {
    if (!_has_header(r, "Content-Length")) return -1;
    std::string v = _header(r, "Content-Length");
    // At most 18 digits are accepted: 999999999999999999 still fits in a signed 64-bit value, so
    // the loop below cannot overflow. Signs, blanks and other non-digits make the length invalid
    // as well.
    if (v.empty() || v.size() > 18) return -1;
    curl_off_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Maps a curl result to the error values of this library. A code without a case of its own stays
// TDU_ERR_IO, and the text is curl's general message followed by the detail when there is one.
TDUHTTPError _error_of(CURLcode code, const char* detail) {
    int32_t e = TDU_ERR_IO;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        e = TDU_ERR_BAD_URL_SCHEME;
        break;
    case CURLE_URL_MALFORMAT:
        e = TDU_ERR_BAD_URL_FORMAT;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        e = TDU_ERR_NO_HOST;
        break;
    // TLS set-up and certificate failures count as no connection, since no request could be sent
    // over it.
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        e = TDU_ERR_NO_CONNECTION;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        e = TDU_ERR_TIMEOUT;
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        e = TDU_ERR_CLOSED_BY_PEER;
        break;
    case CURLE_WEIRD_SERVER_REPLY:
        e = TDU_ERR_BAD_RESPONSE;
        break;
    default:
        break;
    }
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) text += std::string(": ") + detail;
    return {e, text};
}

} // namespace

// The request in flight: libcurl's handles on the transfer thread, and the
// flags the connection and the body stream use to steer it.
struct _tdu_http_transfer {
    // Set by a cancel under stream_lock, but read without the lock by the curl callbacks and the
    // transfer loop, hence atomic.
    std::atomic<bool> cancel{false};
    std::mutex stream_lock; // orders the stream's open against a cancel
    // Records that the body stream was opened, so that the end of the transfer closes it exactly
    // when needed; a cancel before the open leaves it false.
    bool stream_open = false;
    std::mutex multi_lock; // guards multi against wake-ups from other threads
    CURLM* multi = nullptr;
    // Set by _on_read when the body stream has no data yet; the transfer loop clears it and
    // resumes the upload.
    std::atomic<bool> paused{false};
    // Body bytes of the final response so far (transfer thread only).
    size_t body_received = 0;
    // Lets _run_transfer report the size limit instead of the plain write error that curl returns
    // for a refused chunk.
    bool body_too_big = false;
    // Connection events are posted with this owner reference (the transfer
    // keeps its connection alive until its last event has been posted).
    std::shared_ptr<TDUHTTPConnection> owner;
    // Borrowed from the connection, like request below; both are valid as long as an owner
    // reference exists.
    dispatch_queue* queue = nullptr;
    const TDUHTTPRequest* request = nullptr;
    size_t body_sent = 0;
    char error[CURL_ERROR_SIZE] = {};

    // May be called from any thread. The lock keeps the multi handle from being freed between the
    // test and the wake-up, because _run_transfer clears the pointer under the same lock before
    // its cleanup.
    void wake() {
        std::lock_guard<std::mutex> lock(multi_lock);
        if (multi) curl_multi_wakeup(multi);
    }
};

namespace {

// Returning anything but the byte count makes curl end the transfer, which is how both a cancel
// and an oversized body stop it.
size_t _on_body_data(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<_tdu_http_transfer*>(user);
    size_t bytes = size * n;
    if (t->cancel.load()) return CURL_WRITEFUNC_ERROR;
    t->body_received += bytes;
    // The chunk that passes the limit still goes to the connection, which
    // drops it with its log line; the transfer ends there.
    if (t->body_received > TDU_HTTP_MAX_RESPONSE_BODY) t->body_too_big = true;
    // The bytes are copied because curl's buffer is valid only during this call, while the block
    // runs later on the queue.
    std::vector<uint8_t> chunk(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + bytes);
    auto owner = t->owner;
    dispatch_async(t->queue, [owner, chunk = std::move(chunk)]() {
        owner->_didReceiveData(chunk.data(), chunk.size());
    });
    return t->body_too_big ? CURL_WRITEFUNC_ERROR : bytes;
}

// Supplies upload data from the stream or from the body in memory. A return of 0 tells curl that
// the body is complete.
size_t _on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<_tdu_http_transfer*>(user);
    size_t room = size * n;
    if (t->cancel.load()) return CURL_READFUNC_ABORT;
    const TDUHTTPRequest* r = t->request;
    if (r->bodyStream) {
        int64_t got = r->bodyStream->read(reinterpret_cast<uint8_t*>(buf), room);
        // The wait value is tested before the sign and the count, so that it is taken neither for
        // an error nor for a length.
        if (got == TDU_HTTP_BODY_STREAM_WAIT) {
            t->paused.store(true);
            return CURL_READFUNC_PAUSE;
        }
        if (got < 0) return CURL_READFUNC_ABORT;
        return size_t(got);
    }
    // A body of 100000 bytes read with room for 65536 gives 65536 bytes, then 34464, then 0 if
    // curl asks again.
    size_t left = r->body.size() - t->body_sent;
    size_t k = left < room ? left : room;
    memcpy(buf, r->body.data() + t->body_sent, k);
    t->body_sent += k;
    return k;
}

} // namespace

// ---- the transfer thread ------------------------------------------------------
namespace {

// At the blank line after a final response's header block: the response
// event. Interim (1xx) responses and redirects that are followed are skipped.
struct _header_ctx {
    _tdu_http_transfer* t;
    // The callback queries this handle for status, type and length instead of parsing header lines
    // itself.
    CURL* easy;
};

size_t _on_header_block(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<_header_ctx*>(user);
    size_t bytes = size * n;
    // Curl passes one header line per call with its line end, so the closing line is "\r\n" (2
    // bytes) or "\n" (1 byte). Longer lines are accepted without being looked at.
    bool blank = bytes == 0 || (bytes <= 2 && (data[0] == '\r' || data[0] == '\n'));
    if (!blank || c->t->cancel.load()) return bytes;
    long status = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return bytes; // interim response
    char* redirect = nullptr;
    curl_easy_getinfo(c->easy, CURLINFO_REDIRECT_URL, &redirect);
    if (status >= 300 && status < 400 && redirect) return bytes; // followed
    char* type = nullptr;
    curl_easy_getinfo(c->easy, CURLINFO_CONTENT_TYPE, &type);
    // Stays -1 when the response announces no length.
    curl_off_t expected = -1;
    curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    std::string mime = type ? _mime_of(type) : std::string();
    // The size limit applies to this response alone, so bytes counted for an earlier one are
    // forgotten.
    c->t->body_received = 0;
    auto owner = c->t->owner;
    dispatch_async(c->t->queue, [owner, status, mime, expected]() {
        owner->_didReceiveResponse(int(status), mime, int64_t(expected));
    });
    return bytes;
}

// Body of a transfer thread: sets up the handles, opens the body stream unless a cancel came
// first, drives curl until the end or a cancel, then tears everything down and posts the last
// event.
void _run_transfer(std::shared_ptr<_tdu_http_transfer> t, std::string ca_file) {
    const TDUHTTPRequest* r = t->request;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    {
        // Publishes the handle so that wake() can reach it from other threads.
        std::lock_guard<std::mutex> lock(t->multi_lock);
        t->multi = multi;
    }
    // Curl keeps a pointer to this list and does not copy it, so it must live until the easy
    // handle is done.
    struct curl_slist* headers = nullptr;
    _header_ctx hctx{t.get(), easy};
    bool has_body = r->bodyStream || !r->body.empty();
    if (easy && multi) {
        curl_easy_setopt(easy, CURLOPT_URL, r->url.c_str());
        // Both the first URL and redirect targets are held to HTTP and HTTPS, so a redirect cannot
        // lead to another protocol such as file.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
        // Keeps curl from using signals for its time-outs, which would not work reliably with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
        // No byte for 60 s ends the request, as a default request time-out does.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
        // Limits the whole transfer, unlike the stall limit above; zero or less sets no overall
        // limit.
        if (r->timeLimitMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(r->timeLimitMs));
        // Without a file, curl's default certificate store applies.
        if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, _on_body_data);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, _on_header_block);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hctx);
        // A body in memory is measured, whatever its Content-Length header says; a stream depends
        // on that header, and -1 leads to a chunked upload.
        curl_off_t size = r->bodyStream ? _stream_length(*r) : curl_off_t(r->body.size());
        const std::string& m = r->method;
        // The method picks curl's mode. A GET with a body goes to the upload branch with "GET" as
        // custom method, a PUT with a body needs no custom name because an upload is a PUT by
        // default, and a DELETE without a body just changes the request's method name.
        if (m == "GET" && !has_body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (m == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (m == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // A POST without a body gets size 0 here, which makes curl send an empty body.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else if (has_body) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
            if (m != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
        }
        if (has_body) {
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, _on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
        }
        for (const auto& h : r->headers) {
            // libcurl writes the length it was given itself.
            if (size >= 0 && !strcasecmp(h.first.c_str(), "Content-Length")) continue;
            headers = curl_slist_append(headers, (h.first + ": " + h.second).c_str());
        }
        // The body goes at once, without waiting for an interim answer.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_multi_add_handle(multi, easy);
    }

    // This value stands when no completion message arrives, as after a failed handle creation or a
    // failing multi call; _error_of turns it into TDU_ERR_IO.
    CURLcode result = CURLE_OUT_OF_MEMORY;
    bool started = false;
    {
        // Testing the flag and opening the stream happen under one lock, the one a cancel holds
        // while setting the flag. Either the cancel comes first and the stream is never opened, or
        // the stream is already open when the cancel goes on to dispose of it.
        std::lock_guard<std::mutex> lock(t->stream_lock);
        if (!t->cancel.load() && easy && multi) {
            if (r->bodyStream) {
                // The stream gets a weak reference, so its handler does not keep the transfer
                // alive, and a late call does nothing.
                std::weak_ptr<_tdu_http_transfer> weak = t;
                // Installed before open(), so that a notice given during the open is not lost.
                // wake() takes multi_lock and not stream_lock, so such a call does not block on
                // the lock held here.
                r->bodyStream->setReadyHandler([weak]() {
                    if (auto s = weak.lock()) s->wake();
                });
                r->bodyStream->open();
                t->stream_open = true;
            }
            started = true;
        }
    }
    if (started) {
        int running = 1;
        while (running && !t->cancel.load()) {
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) break;
            if (!running) break;
            // Returns on socket activity, on a wake-up or after 200 ms, so a cancel is noticed
            // soon even if its wake-up came before the handle was published.
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
            // A paused upload asks its stream again after a wake-up or a while.
            if (t->paused.exchange(false)) curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        int left = 0;
        // The multi handle carries a single request, so there is at most one completion message;
        // after a cancel there may be none.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
    }
    {
        std::lock_guard<std::mutex> lock(t->stream_lock);
        if (t->stream_open) {
            // The handler is removed before the close, so that closing does not lead to another
            // wake-up through it.
            r->bodyStream->setReadyHandler(nullptr);
            r->bodyStream->close();
            t->stream_open = false;
        }
    }
    // The easy handle leaves the multi handle before either is freed, and the header list goes
    // only after curl has stopped using it.
    if (easy && multi) curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    {
        std::lock_guard<std::mutex> lock(t->multi_lock);
        // Cleared before the cleanup below, so that a wake-up from another thread finds null and
        // not a handle being freed.
        t->multi = nullptr;
    }
    curl_multi_cleanup(multi);

    // Moving the reference out breaks the cycle in which the connection holds the transfer and the
    // transfer holds the connection.
    auto owner = std::move(t->owner);
    // A cancel that arrives after this test still lets the final event be posted; the connection's
    // handlers then see cancelling_ and do not complete a second time.
    if (t->cancel.load()) {
        // The cancel completes the request; the owner reference goes on the
        // queue so that the connection is never destroyed on this thread.
        dispatch_async(t->queue, [owner]() {});
        return;
    }
    // A status such as 404 also ends here, because curl is not told to fail on HTTP errors; the
    // caller has to look at the status code.
    if (result == CURLE_OK) {
        dispatch_async(t->queue, [owner]() { owner->_didFinishLoading(); });
    } else {
        TDUHTTPError e = t->body_too_big ? TDUHTTPError{TDU_ERR_BAD_RESPONSE, "response body too big"}
                                         : _error_of(result, t->error);
        dispatch_async(t->queue, [owner, e]() { owner->_didFailWithError(e); });
    }
}

// ---- the transfer threads and libcurl's process-wide set-up -------------------
struct _transfer_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended; // the transfer's last step is done
};

std::mutex _threads_lock; // guards the two below
// Kept beyond the static destructors: a program that ends without the
// runtime's stop leaves its transfer threads as they are.
std::vector<_transfer_thread>& _threads = *new std::vector<_transfer_thread>();
bool _curl_ready = false; // curl_global_init has run and no cleanup since

// A stop waits this long for transfers that are just ending (a cancelled
// one notices within a poll of its thread).
constexpr int64_t _STOP_WAIT_MS = 5000;

// Starts a thread for one transfer. The lock covers the whole function, so that the global set-up,
// the list and a concurrent stop cannot interleave.
void _start_transfer_thread(std::shared_ptr<_tdu_http_transfer> t, std::string ca_file) {
    std::lock_guard<std::mutex> lock(_threads_lock);
    tdu_runtime_assert_may_start("HTTP transfers");
    if (!_curl_ready) {
        // Done on the first transfer, and again on the first one after a stop that ran the
        // cleanup.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        _curl_ready = true;
    }
    // The threads of ended transfers are joined as new ones start, so that
    // a long run keeps only the running ones.
    for (auto it = _threads.begin(); it != _threads.end();) {
        if (it->ended->load()) {
            // The flag is the thread's last step, so this join hardly waits even though the lock
            // is held.
            it->thread.join();
            it = _threads.erase(it);
        } else {
            ++it;
        }
    }
    // Shared by the thread and the list entry, since entries move when the vector grows or a stop
    // takes them out.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([t = std::move(t), ca_file = std::move(ca_file), ended]() mutable {
        _run_transfer(std::move(t), std::move(ca_file));
        ended->store(true);
    });
    _threads.push_back({std::move(thread), ended});
}

// The runtime's stop: joins every transfer thread and releases libcurl's
// set-up. A transfer still running after the wait keeps both (in use).
bool _transfers_stop() {
    // The list is taken out first, so that the lock is not held during the wait.
    std::vector<_transfer_thread> threads;
    {
        std::lock_guard<std::mutex> lock(_threads_lock);
        threads.swap(_threads);
    }
    // One deadline for all threads together: three stuck transfers delay the stop by about 5
    // seconds, not 15.
    int64_t until = tdu_mtime_ms() + _STOP_WAIT_MS;
    std::vector<_transfer_thread> running;
    for (_transfer_thread& th : threads) {
        // The flag is polled because std::thread has no join with a time limit; joining a stuck
        // transfer would block the stop.
        while (!th.ended->load() && tdu_mtime_ms() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (th.ended->load()) {
            th.thread.join();
        } else {
            running.push_back(std::move(th));
        }
    }
    std::lock_guard<std::mutex> lock(_threads_lock);
    // Threads still running go back on the list, both for a later stop to join and because
    // destroying a joinable std::thread ends the program.
    for (_transfer_thread& th : running)
        _threads.push_back(std::move(th));
    // Transfers started during the wait count here too. The cleanup must not run while any thread
    // may still be using curl.
    if (!_threads.empty()) return false;
    if (_curl_ready) curl_global_cleanup();
    _curl_ready = false;
    return true;
}

tdu_runtime_service _transfers_service = {"HTTP transfers", TDU_RUNTIME_RANK_FOUNDATION + 50, nullptr,
                                          _transfers_stop};
tdu_runtime_registration _transfers_registration(&_transfers_service);

} // namespace

// "/a/b?x=1#y" becomes "/a/b". When neither mark occurs, find_first_of gives npos and substr
// returns the whole text.
std::string tdu_http_url_for_log(const std::string& url) {
    return url.substr(0, url.find_first_of("?#"));
}

// ---- the connection --------------------------------------------------------------
TDUHTTPConnection::TDUHTTPConnection(const TDUHTTPRequest& request, dispatch_queue* queue)
    : request_(request), queue_(c3_ref<dispatch_queue>::retain(queue ? queue : dispatch_get_main_queue())) {}

// The level is read without the lock: no reference is left through which another thread could
// change it.
TDUHTTPConnection::~TDUHTTPConnection() {
    if (log_level_ > 2) _log("TDUHTTPConnection: dealloc p=%p", static_cast<void*>(this));
}

std::shared_ptr<TDUHTTPConnection> TDUHTTPConnection::initWithRequest(const TDUHTTPRequest& request,
                                                                      dispatch_queue* queue) {
    // A null queue selects the main queue; passing the main queue explicitly is what the assertion
    // forbids.
    TDU_ASSERT(queue != dispatch_get_main_queue());
    auto c = std::shared_ptr<TDUHTTPConnection>(new TDUHTTPConnection(request, queue));
    auto t = std::make_shared<_tdu_http_transfer>();
    // The transfer borrows the queue and the request from the connection. The owner reference set
    // at the start is what keeps them valid on the transfer thread.
    t->queue = c->queue_.get();
    t->request = &c->request_;
    c->connection_ = t;
    return c;
}

std::shared_ptr<TDUHTTPConnection> TDUHTTPConnection::connectionWithRequest(
    const TDUHTTPRequest& request,
    std::function<void(const std::shared_ptr<TDUHTTPConnection>&)> completion) {
    // The connection stores a completion that refers back to it. That cycle ends when the
    // completion is moved out and run, or when a cancel replaces it.
    auto c = initWithRequest(request, nullptr);
    // The completion holds the connection until it has run.
    c->startWithCompletion([c, completion]() {
        if (completion) completion(c);
    });
    return c;
}

std::shared_ptr<TDUHTTPConnection> TDUHTTPConnection::connectionWithRequest(
    const TDUHTTPRequest& request,
    std::function<void(const std::shared_ptr<TDUHTTPConnection>&, int, const std::vector<uint8_t>&)> success,
    std::function<void(const std::shared_ptr<TDUHTTPConnection>&, const TDUHTTPError&)> failure) {
    return connectionWithRequest(request, [success, failure](const std::shared_ptr<TDUHTTPConnection>& c) {
        // An error is stored for a failed transfer only, so a response with status 500 goes to the
        // success handler.
        std::optional<TDUHTTPError> error = c->result();
        if (error) {
            if (failure) failure(c, *error);
        } else if (success) {
            std::optional<std::vector<uint8_t>> body = c->responseBody();
            success(c, c->statusCode(), body ? *body : std::vector<uint8_t>());
        }
    });
}

// The path is copied by startWithCompletion, so a change after the start does not affect the
// running request.
void TDUHTTPConnection::setTrustedCertificatesFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(lock_);
    ca_file_ = path;
}

bool TDUHTTPConnection::_mayHoldSecret() const {
    return request_.mayHoldSecret || _has_header(request_, "Authorization") ||
           _mime_of(_header(request_, "Content-Type").c_str()) == "application/x-www-form-urlencoded";
}

// The caller must hold lock_, since log_level_ is read directly. Text is shown for a textual type
// at level 2 or higher when the request holds no secret, and that applies to response bodies too;
// otherwise the result looks like "... (512 bytes)".
std::string TDUHTTPConnection::_describeBody(const std::string& mime, const std::vector<uint8_t>* body,
                                             bool has_body) const {
    if (!has_body || !body) return "";
    if (_textual(mime) && log_level_ > 1 && !_mayHoldSecret())
        return std::string(reinterpret_cast<const char*>(body->data()), body->size());
    char text[64];
    snprintf(text, sizeof text, "... (%lld bytes)", static_cast<long long>(body->size()));
    return text;
}

void TDUHTTPConnection::startWithCompletion(Completion completion) {
    std::shared_ptr<_tdu_http_transfer> t;
    std::string ca_file;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A connection runs once; a new request needs a new object.
        TDU_ASSERT(!started_);
        started_ = true;
        completion_ = std::move(completion);
        t = connection_;
        ca_file = ca_file_;
        if (log_level_ > 0) {
            std::string type = _header(request_, "Content-Type");
            std::string body;
            if (request_.bodyStream) {
                body = std::string("<") + request_.bodyStream->className() + ">";
            } else {
                body = _describeBody(_mime_of(type.c_str()), &request_.body, !request_.body.empty());
            }
            _log("TDUHTTPConnection: start %s %s p=%p mime=%s body=%s", request_.method.c_str(),
                 tdu_http_url_for_log(request_.url).c_str(), static_cast<const void*>(this),
                 type.empty() ? "(null)" : type.c_str(), body.c_str());
        }
    }
    // A cancel before the start has already taken the transfer, so there is nothing to run.
    if (!t) return;
    // Must be set before the thread exists, because the thread reads it without a lock. From here
    // the connection lives on even if the caller drops it.
    t->owner = shared_from_this();
    _start_transfer_thread(std::move(t), std::move(ca_file));
}

void TDUHTTPConnection::cancel() {
    cancelWithCompletion(nullptr);
}

// Has three outcomes: a running request whose stream supports dispose completes after the
// disposal, another running request completes at once, and one that is not in flight just gets its
// completion posted.
void TDUHTTPConnection::cancelWithCompletion(Completion completion) {
    std::unique_lock<std::mutex> lock(lock_);
    int level = log_level_;
    if (level > 0) _log("TDUHTTPConnection: cancel: p=%p", static_cast<void*>(this));
    // Taking the transfer out means that a second cancel, or one after the end, finds none and
    // goes to the last case.
    std::shared_ptr<_tdu_http_transfer> t = std::move(connection_);
    if (t && started_) {
        // Replaces the completion given at the start, which is dropped without being run.
        completion_ = std::move(completion);
        cancelling_ = true;
        // Released before stream_lock is taken, so the two locks are never nested here and the
        // stream's code does not run under lock_.
        lock.unlock();
        auto self = shared_from_this();
        {
            std::lock_guard<std::mutex> stream_lock(t->stream_lock);
            // The flag is set before the wake-up, so that the loop sees it as soon as the poll
            // returns.
            t->cancel.store(true);
            t->wake();
        }
        if (request_.bodyStream && request_.bodyStream->respondsToDispose()) {
            // The block holds self, which keeps the connection alive until the stream has
            // answered, whenever that is.
            request_.bodyStream->dispose([self, level]() {
                dispatch_async(self->queue_.get(), [self, level]() {
                    if (level > 2)
                        _log("TDUHTTPConnection: cancelled (1): p=%p", static_cast<void*>(self.get()));
                    Completion done;
                    {
                        std::lock_guard<std::mutex> l(self->lock_);
                        // Moved out under the lock but run after it is released, so that the
                        // completion may call methods that take lock_.
                        done = std::move(self->completion_);
                        self->completion_ = nullptr;
                    }
                    if (done) done();
                });
            });
            return;
        }
        if (level > 2) _log("TDUHTTPConnection: cancelled (2): p=%p", static_cast<void*>(this));
        Completion done;
        {
            std::lock_guard<std::mutex> l(lock_);
            done = std::move(completion_);
            completion_ = nullptr;
        }
        // Does not wait for the transfer thread, which may still be closing the stream when the
        // completion runs.
        if (done) dispatch_async(queue_.get(), [done]() { done(); });
        return;
    }
    if (t && !started_) {
        // Never started: nothing is in flight; the request is dropped.
        connection_ = nullptr;
    }
    lock.unlock();
    if (level > 2) _log("TDUHTTPConnection: cancelled (3): p=%p", static_cast<void*>(this));
    if (completion) dispatch_async(queue_.get(), [completion]() { completion(); });
}

int TDUHTTPConnection::logLevel() const {
    std::lock_guard<std::mutex> lock(lock_);
    return log_level_;
}

void TDUHTTPConnection::setLogLevel(int level) {
    std::lock_guard<std::mutex> lock(lock_);
    log_level_ = level;
}

int TDUHTTPConnection::statusCode() const {
    std::lock_guard<std::mutex> lock(lock_);
    return status_code_;
}

// Empty while the request runs, after a success and after a cancel; an empty value alone does not
// prove that the request has finished.
std::optional<TDUHTTPError> TDUHTTPConnection::result() const {
    std::lock_guard<std::mutex> lock(lock_);
    return result_;
}

// Returns a copy, so the caller may keep it while later chunks arrive.
std::optional<std::vector<uint8_t>> TDUHTTPConnection::responseBody() const {
    std::lock_guard<std::mutex> lock(lock_);
    return response_body_;
}

std::string TDUHTTPConnection::responseMIMEType() const {
    std::lock_guard<std::mutex> lock(lock_);
    return response_mime_type_;
}

void TDUHTTPConnection::_didReceiveResponse(int status, const std::string& mime, int64_t expected_length) {
    std::lock_guard<std::mutex> lock(lock_);
    status_code_ = status;
    response_mime_type_ = mime;
    // A later response replaces what an earlier one left behind, including its body and the limit
    // flag.
    response_body_.reset();
    body_too_big_ = false;
    // Room is reserved just for a plausible length, so a huge announced value cannot force a huge
    // allocation. With -1 or 0 the body stays unset until a chunk arrives.
    if (expected_length >= 1 && expected_length <= int64_t(TDU_HTTP_MAX_RESPONSE_BODY)) {
        response_body_.emplace();
        response_body_->reserve(size_t(expected_length));
    }
}

void TDUHTTPConnection::_didReceiveData(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(lock_);
    // Chunks queued before a cancel may still arrive after it and are dropped.
    if (cancelling_) return;
    if (!response_body_) response_body_.emplace();
    if (body_too_big_) return;
    // With 10 bytes left below the limit, a chunk of 10 is kept and a chunk of 11 is dropped
    // whole; the bytes stored before it remain.
    if (response_body_->size() + size <= TDU_HTTP_MAX_RESPONSE_BODY) {
        response_body_->insert(response_body_->end(), data, data + size);
        return;
    }
    // The request fails here (the transfer stops reading): one line, and
    // no later chunk is kept.
    if (log_level_ > 0) _log("TDUHTTPConnection: response body too big");
    body_too_big_ = true;
}

// Ends a request that was not cancelled. Clearing completion_ and connection_ frees what they
// hold, and the completion runs outside the lock so that it can query the connection.
void TDUHTTPConnection::_completeAndRelease() {
    Completion done;
    int level;
    {
        std::lock_guard<std::mutex> lock(lock_);
        done = std::move(completion_);
        completion_ = nullptr;
        connection_ = nullptr;
        level = log_level_;
    }
    // Logs 1 for a failure and 2 for a success. result() takes lock_ itself, so it must be called
    // after the block above.
    if (level > 2) _log("TDUHTTPConnection: request completion (%d)", result() ? 1 : 2);
    if (done) done();
}

void TDUHTTPConnection::_didFailWithError(const TDUHTTPError& error) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (log_level_ > 0)
            _log("TDUHTTPConnection: failed: error=%s p=%p", error.description.c_str(),
                 static_cast<void*>(this));
        // After a cancel no result is stored, and the completion is left to the cancel's own path.
        if (cancelling_) return;
        result_ = error;
    }
    _completeAndRelease();
}

void TDUHTTPConnection::_didFinishLoading() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (log_level_ > 0) {
            std::string body = _describeBody(response_mime_type_, response_body_ ? &*response_body_ : nullptr,
                                             response_body_.has_value());
            _log("TDUHTTPConnection: finished: statusCode=%d p=%p mime=%s body=%s", status_code_,
                 static_cast<void*>(this),
                 response_mime_type_.empty() ? "(null)" : response_mime_type_.c_str(), body.c_str());
        }
        // The transfer may have finished just before a cancel set its flag; the cancel then
        // completes the request, not this event.
        if (cancelling_) return;
    }
    _completeAndRelease();
}
