// One HTTP exchange of the HLS uploader: a JSON POST (start, progress, stop)
// or the PUT of a transport-stream segment, run by a TDUHTTPConnection on
// the uploader's queue. The end of every exchange, completed or cancelled,
// is reported exactly once on that queue.
//
// A segment body is streamed straight out of its ts_buf (HLSBufInputStream),
// never copied into one block; its length goes out up front.
//
// Every exchange is bounded as a whole: a JSON request must have ended
// within HLS_HTTP_TIME_LIMIT_MS, a segment upload within that plus the time
// its body takes at HLS_HTTP_MIN_UPLOAD_RATE; past its bound the exchange
// ends as a transport failure. A service that answers in time answers small
// JSON at once; an upload slower than that rate cannot keep up with a live
// recording anyway.
//
// Every request of an exchange may carry the upload signature (in the URL
// query) or an answer that holds it, so the connection only counts their
// bodies and the log shows URLs without their query.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_http_connection.hpp"
#include "media/mpegts/ts_mux.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern const c3_class hls_http_class;

inline constexpr int64_t HLS_HTTP_TIME_LIMIT_MS = 60000;
inline constexpr int64_t HLS_HTTP_MIN_UPLOAD_RATE = 32768; // bytes per second

// Events of an exchange.
inline constexpr int32_t HLS_HTTP_EVENT_ENDED = 1;     // any HTTP status, or a transport failure
inline constexpr int32_t HLS_HTTP_EVENT_CANCELLED = 2; // the request was cancelled

// Stream states.
inline constexpr int32_t HLS_STREAM_NOT_OPEN = 0;
inline constexpr int32_t HLS_STREAM_OPEN = 1;
inline constexpr int32_t HLS_STREAM_READING = 2;
inline constexpr int32_t HLS_STREAM_CLOSED = 3;
inline constexpr int32_t HLS_STREAM_ERROR = 4;

// The body of a segment upload: the used bytes of a ts_buf's segments in
// order, empty segments skipped. open, read and close come from the
// transfer's thread; dispose from any thread.
class HLSBufInputStream : public TDUHTTPBodyStream {
  public:
    explicit HLSBufInputStream(ts_buf* buf);
    ~HLSBufInputStream() override;
    HLSBufInputStream(const HLSBufInputStream&) = delete;
    HLSBufInputStream& operator=(const HLSBufInputStream&) = delete;

    const char* className() const override { return "HLSBufInputStream"; }
    void open() override;
    // The next bytes of the current segment: their count, 0 at the end (or
    // while not open), -1 after a failed open.
    int64_t read(uint8_t* buf, size_t size) override;
    void close() override;
    bool respondsToDispose() const override { return true; }
    // While open the block is kept and runs at close (one at a time);
    // otherwise the buffer is released and the block runs at once.
    void dispose(std::function<void()> block) override;

    int32_t streamStatus() const;
    // Bytes left in the current segment, 0 at the end.
    int64_t contiguousDataSize() const;
    // Advances the cursor n bytes across segments, skipping empty ones.
    void moveForwardBy(int64_t n);
    bool holdsBuffer() const;

  private:
    mutable std::mutex lock_; // guards the buffer, open and the close block
    c3_ref<ts_buf> buf_;
    int32_t cur_seg_ = -1; // index into the buffer's segments, -1 at the end
    int32_t cur_off_ = 0;  // offset of the next byte in the current segment
    int32_t status_ = HLS_STREAM_NOT_OPEN;
    bool open_ = false;
    std::function<void()> run_on_close_;
};

// Builds the request of an exchange and runs it through a TDUHTTPConnection.
// Used from its queue only.
class HLSHTTP : public std::enable_shared_from_this<HLSHTTP> {
  public:
    using EventCallback = void (*)(void* context, int32_t event);

    static std::shared_ptr<HLSHTTP> initWithQueue(dispatch_queue* queue);
    HLSHTTP(const HLSHTTP&) = delete;
    HLSHTTP& operator=(const HLSHTTP&) = delete;

    // Segment uploads carry "x-ms-blob-type: BlockBlob" and get signature
    // appended directly to their URL.
    void enableAzureModeWithSignature(const std::string& signature);
    void sendSegment(ts_buf* buf, const std::string& url, const std::string& method);
    // url NULL: the URL set with setUrl. The body and its type set before.
    void sendMethod(const std::string& method, const std::string* url);
    // The pending request ends with event 2 only.
    void cancel();

    std::optional<std::vector<uint8_t>> responseBody() const;
    int32_t statusCode() const { return status_code_; }
    const std::optional<TDUHTTPError>& result() const { return result_; }
    void setUrl(const std::string& url) { url_ = url; }
    void setBody(const std::string& body, const std::string& type) {
        body_ = body;
        body_type_ = type;
    }
    void setEventCallback(EventCallback fn, void* context) {
        event_callback_ = fn;
        event_callback_context_ = context;
    }
    // The request of the last send, with its body stream.
    const TDUHTTPRequest& lastRequest() const { return last_request_; }

  private:
    explicit HLSHTTP(dispatch_queue* queue);
    void _start(TDUHTTPRequest request);
    void _event(int32_t event);

    std::shared_ptr<TDUHTTPConnection> connection_;
    c3_ref<dispatch_queue> queue_;
    bool azure_mode_ = false;
    std::string azure_signature_;
    int32_t status_code_ = 0;
    std::string url_;
    EventCallback event_callback_ = nullptr;
    void* event_callback_context_ = nullptr;
    std::optional<TDUHTTPError> result_;
    std::optional<std::string> body_;
    std::optional<std::string> body_type_;
    TDUHTTPRequest last_request_;
};

struct hls_http;
using hls_http_event_fn = void (*)(void* context, hls_http* exchange, int32_t event);

struct hls_http : c3_obj {
    std::optional<std::string> url; // set with hls_http_set_url
    std::string body;
    std::string body_type;
    bool pending = false;
    c3_ref<dispatch_queue> queue;
    hls_http_event_fn event_callback = nullptr;
    void* event_context = nullptr;
    std::shared_ptr<HLSHTTP> http;

    hls_http() { clazz = &hls_http_class; }
};

c3_ref<hls_http> hls_http_create(dispatch_queue* queue);
void hls_http_set_event_callback(hls_http* me, void* context, hls_http_event_fn fn);
// Not while pending (illegal state). url NULL: the one set with
// hls_http_set_url. The exchange holds itself until its end event.
int32_t hls_http_send_json(hls_http* me, const char* method, const char* url, const char* json);
int32_t hls_http_send_segment(hls_http* me, const char* method, const char* url, ts_buf* buf);
// Only while pending (illegal state otherwise).
int32_t hls_http_cancel(hls_http* me);
void hls_http_enable_azure(hls_http* me, const char* signature);
int32_t hls_http_get_status(const hls_http* me);
// -1 when the last request failed in transport (one log line), else 0.
int32_t hls_http_get_error(const hls_http* me);
// The response body with a terminating NUL on the heap (the caller frees
// it), NULL without a body.
char* hls_http_copy_response_body(const hls_http* me);
void hls_http_set_url(hls_http* me, const char* url);
void hls_http_set_json_body(hls_http* me, const char* json);
