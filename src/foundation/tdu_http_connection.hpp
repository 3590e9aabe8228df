// TDUHTTPConnection: one HTTP request (http and https only) and its end,
// reported once: the status code, the MIME type, the response body (up to
// 1,048,576 bytes) and, for a failed request, the error. An HTTP error
// status is not a failure: the request finishes with that status. A body
// that goes past 1,048,576 bytes ends the request as failed
// (TDU_ERR_BAD_RESPONSE, "response body too big"): the bytes beyond are never
// read.
//
// Bounds: the connection must be made within 60 s; a request during which
// no byte moves for 60 s fails (TDU_ERR_TIMEOUT), as does one that has not
// ended within its request's timeLimitMs.
//
// The transfer runs on a thread of its own; the response events and the
// completion run on the connection's queue (the main queue when none is
// given). Certificates and host names of https servers are always verified
// against the system's trusted certificates, or against a file of trusted
// certificates given with setTrustedCertificatesFile.
//
// A request may stream its body from a TDUHTTPBodyStream. Cancelling such a
// request lets the stream release its resources first when it answers
// dispose: the cancel completes when the stream calls the block it was given.
//
// Log lines (standard error) follow the log level: above 0 the start,
// cancel, failure and finish lines; above 1 also bodies of textual MIME
// types in full, except bodies that may hold a secret (a request with an
// Authorization header, a form body or marked mayHoldSecret, and the
// response to it), which are only counted; above 2 also the dealloc, cancel
// and completion traces. The start line shows the URL without its query,
// which may carry a credential.
//
// A streamed body is sent with chunked transfer coding, or with the length
// of the request's Content-Length header when it has one.
//
// Each request runs on a thread of its own, made with libcurl's process-wide
// set-up; the process runtime's stop (tdu_runtime_stop) waits for the
// threads of ended requests and releases that set-up.
#pragma once

#include "foundation/dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr size_t TDU_HTTP_MAX_RESPONSE_BODY = 1048576;
// TDUHTTPBodyStream::read: no byte is ready yet.
inline constexpr int64_t TDU_HTTP_BODY_STREAM_WAIT = -1;

// The body of a request, read while the request is sent. open, read and close
// are called on the transfer's thread; close comes once after the last read,
// also when the request fails or is cancelled.
class TDUHTTPBodyStream {
  public:
    virtual ~TDUHTTPBodyStream() = default;
    // The class name shown in the start line ("<name>").
    virtual const char* className() const = 0;
    virtual void open() = 0;
    // Up to size bytes into buf: their count, 0 at the end of the body, or
    // TDU_HTTP_BODY_STREAM_WAIT when none is ready (the transfer asks again
    // after the ready handler ran, or after a while).
    virtual int64_t read(uint8_t* buf, size_t size) = 0;
    virtual void close() = 0;
    // The transfer's wake-up for TDU_HTTP_BODY_STREAM_WAIT; any thread.
    virtual void setReadyHandler(std::function<void()> handler) { (void)handler; }
    // A stream that answers dispose releases its resources and then calls
    // block once, from any thread: at once when it is not open, else when it
    // is closed.
    virtual bool respondsToDispose() const { return false; }
    virtual void dispose(std::function<void()> block) { (void)block; }
};

struct TDUHTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // name, value
    std::vector<uint8_t> body;                                // when there is no body stream
    std::shared_ptr<TDUHTTPBodyStream> bodyStream;
    // The request or its response may carry a credential in its body: the
    // log only counts their bytes.
    bool mayHoldSecret = false;
    // The whole exchange, from the start to the last byte of the answer,
    // fails with TDU_ERR_TIMEOUT when it has not ended within this many
    // milliseconds; 0: no such bound (the 60 s of silence still end it).
    int64_t timeLimitMs = 0;
};

// url without its query and fragment, for log lines.
std::string tdu_http_url_for_log(const std::string& url);

// The error of a failed request: a negative library error value
// (TDU_ERR_NO_CONNECTION, TDU_ERR_NO_HOST, TDU_ERR_TIMEOUT,
// TDU_ERR_BAD_URL_SCHEME, TDU_ERR_BAD_URL_FORMAT, TDU_ERR_IO, ...) and a text.
struct TDUHTTPError {
    int32_t code;
    std::string description;
};

struct _tdu_http_transfer;

class TDUHTTPConnection : public std::enable_shared_from_this<TDUHTTPConnection> {
  public:
    using Completion = std::function<void()>;

    // Creates a connection on the main queue, starts it and returns it; at
    // the end completion receives it. The completion keeps the connection
    // alive until then.
    static std::shared_ptr<TDUHTTPConnection>
    connectionWithRequest(const TDUHTTPRequest& request,
                          std::function<void(const std::shared_ptr<TDUHTTPConnection>&)> completion);
    // The same; at the end failure(connection, error) when the request
    // failed, else success(connection, statusCode, responseBody).
    static std::shared_ptr<TDUHTTPConnection> connectionWithRequest(
        const TDUHTTPRequest& request,
        std::function<void(const std::shared_ptr<TDUHTTPConnection>&, int, const std::vector<uint8_t>&)>
            success,
        std::function<void(const std::shared_ptr<TDUHTTPConnection>&, const TDUHTTPError&)> failure);

    // Not started. queue NULL: the main queue; the main queue itself must not
    // be given (an assertion).
    static std::shared_ptr<TDUHTTPConnection> initWithRequest(const TDUHTTPRequest& request,
                                                              dispatch_queue* queue = nullptr);
    ~TDUHTTPConnection();
    TDUHTTPConnection(const TDUHTTPConnection&) = delete;
    TDUHTTPConnection& operator=(const TDUHTTPConnection&) = delete;

    // Trusted certificates (a PEM file) for https in the place of the
    // system's; set before the start.
    void setTrustedCertificatesFile(const std::string& path);
    // Stores the completion, logs the start and starts the transfer. Once.
    void startWithCompletion(Completion completion);
    void cancel();
    // Replaces the pending completion by completion (may be empty) and stops
    // the request; without a request in flight, completion is queued at once.
    void cancelWithCompletion(Completion completion);

    int logLevel() const;
    void setLogLevel(int level);
    int statusCode() const;
    std::optional<TDUHTTPError> result() const;
    // No value while no body buffer exists.
    std::optional<std::vector<uint8_t>> responseBody() const;
    std::string responseMIMEType() const;

    // The response events, on the connection's queue (the transfer posts
    // them; tests call them to check the body rules directly).
    void _didReceiveResponse(int status, const std::string& mime, int64_t expected_length);
    void _didReceiveData(const uint8_t* data, size_t size);
    void _didFailWithError(const TDUHTTPError& error);
    void _didFinishLoading();

  private:
    TDUHTTPConnection(const TDUHTTPRequest& request, dispatch_queue* queue);
    bool _mayHoldSecret() const;
    std::string _describeBody(const std::string& mime, const std::vector<uint8_t>* body, bool has_body) const;
    void _completeAndRelease();

    const TDUHTTPRequest request_;
    c3_ref<dispatch_queue> queue_;
    std::string ca_file_;

    mutable std::mutex lock_;                        // guards the fields below
    std::shared_ptr<_tdu_http_transfer> connection_; // the request in flight
    Completion completion_;
    bool cancelling_ = false;
    bool started_ = false;
    int log_level_ = 2;
    int status_code_ = 0;
    std::optional<TDUHTTPError> result_;
    std::optional<std::vector<uint8_t>> response_body_;
    bool body_too_big_ = false; // the body went past the limit: nothing more is kept
    std::string response_mime_type_;
};
