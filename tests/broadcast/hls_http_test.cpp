#include "broadcast/hls_http.hpp"

#include "hls_service.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace hls_test;

namespace {

// A buffer of segments with the given sizes (0 = empty), filled with a
// pattern; its bytes in order.
c3_ref<ts_buf> _buffer(const std::vector<int32_t>& sizes, std::string* bytes) {
    c3_ref<ts_buf> b = ts_buf_create();
    int k = 0;
    for (int32_t n : sizes) {
        ts_buf_seg* s = ts_buf_add_seg(b.get(), n > 0 ? n : 16);
        for (int32_t i = 0; i < n; i++) {
            s->data[i] = uint8_t((k * 7 + 3) & 0xFF);
            bytes->push_back(char(s->data[i]));
            k++;
        }
        s->used = n;
    }
    return b;
}

std::string _read_all(HLSBufInputStream* s, size_t chunk) {
    std::string out;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        int64_t n = s->read(buf.data(), chunk);
        if (n <= 0) return out;
        out.append(reinterpret_cast<char*>(buf.data()), size_t(n));
    }
}

struct exchange_events {
    events ev;
    int32_t stream_status_at_end = -1;
};

void _on_event(void* context, hls_http* x, int32_t event) {
    auto* e = static_cast<exchange_events*>(context);
    auto stream = std::dynamic_pointer_cast<HLSBufInputStream>(x->http->lastRequest().bodyStream);
    if (stream) e->stream_status_at_end = stream->streamStatus();
    e->ev.add(event);
}

} // namespace

// The stream delivers the used bytes of every segment in order, whatever
// segments are empty and whatever the reader's chunk size.
TEST(HLSBufInputStream, streams_the_segments_and_skips_empty_ones) {
    struct row {
        const char* name;
        std::vector<int32_t> sizes;
    } rows[] = {
        {"one segment", {1000}},
        {"empty middle segment", {500, 0, 700}},
        {"empty first and last", {0, 300, 0, 0, 200, 0}},
        {"all empty", {0, 0}},
        {"no segment", {}},
    };
    for (const row& r : rows) {
        for (size_t chunk : {size_t(1), size_t(188), size_t(65536)}) {
            SCOPED_TRACE(std::string(r.name) + ", chunk " + std::to_string(chunk));
            std::string expected;
            c3_ref<ts_buf> b = _buffer(r.sizes, &expected);
            HLSBufInputStream s(b.get());
            uint8_t one;
            EXPECT_EQ(s.read(&one, 1), 0); // not open yet
            s.open();
            EXPECT_EQ(s.streamStatus(), HLS_STREAM_OPEN);
            EXPECT_EQ(_read_all(&s, chunk), expected);
            EXPECT_EQ(s.contiguousDataSize(), 0);
            s.close();
            EXPECT_EQ(s.streamStatus(), HLS_STREAM_CLOSED);
        }
    }
}

// dispose: an open stream keeps the block until it is closed; a stream that
// is not open releases its buffer and runs the block at once; a stream
// disposed before it opened fails its open.
TEST(HLSBufInputStream, dispose_waits_for_close_only_while_open) {
    std::string bytes;
    c3_ref<ts_buf> b = _buffer({100}, &bytes);
    {
        HLSBufInputStream s(b.get());
        s.open();
        int runs = 0;
        s.dispose([&] { runs++; });
        EXPECT_EQ(runs, 0);
        s.close();
        EXPECT_EQ(runs, 1);
        s.close();
        EXPECT_EQ(runs, 1);
    }
    {
        HLSBufInputStream s(b.get());
        int runs = 0;
        s.dispose([&] { runs++; });
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(s.holdsBuffer());
        s.open();
        EXPECT_EQ(s.streamStatus(), HLS_STREAM_ERROR);
        uint8_t one;
        EXPECT_LT(s.read(&one, 1), 0);
    }
    EXPECT_TRUE(c3_is_uniquely_referenced(b.get()));
}

// A segment upload in Azure mode: the signature follows the URL directly,
// the headers are the blob type, the octet-stream type and the exact length,
// and the bytes are those of the buffer (its empty segment skipped). A JSON
// request without a URL goes to the one set before.
TEST(hls_http, segment_upload_and_json_request) {
    service svc({"plain"});
    c3_ref<dispatch_queue> q = dispatch_queue_create("hls");
    c3_ref<hls_http> x = hls_http_create(q.get());
    exchange_events e;
    hls_http_set_event_callback(x.get(), &e, _on_event);
    std::string expected;
    c3_ref<ts_buf> b = _buffer({188 * 3, 0, 188 * 2}, &expected);

    tdu_log_capture_start();
    hls_http_enable_azure(x.get(), "?sv=1&sig=SECRETSIG");
    dispatch_sync(q.get(), [&] {
        EXPECT_EQ(hls_http_send_segment(x.get(), "PUT", svc.url("/blob/c/abc-0.ts").c_str(), b.get()), 0);
        EXPECT_LT(hls_http_send_segment(x.get(), "PUT", svc.url("/again").c_str(), b.get()), 0);
    });
    request r;
    ASSERT_TRUE(svc.next(&r));
    ASSERT_TRUE(e.ev.wait(HLS_HTTP_EVENT_ENDED));
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/blob/c/abc-0.ts?sv=1&sig=SECRETSIG");
    EXPECT_EQ(r.headers["x-ms-blob-type"], "BlockBlob");
    EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(r.headers["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(r.body, expected);
    dispatch_sync(q.get(), [&] {
        EXPECT_EQ(hls_http_get_status(x.get()), 201);
        EXPECT_EQ(hls_http_get_error(x.get()), 0);
        EXPECT_LT(hls_http_cancel(x.get()), 0); // idle
    });

    dispatch_sync(q.get(), [&] {
        hls_http_set_url(x.get(), svc.url("/progress?key=SECRETSIG").c_str());
        EXPECT_EQ(hls_http_send_json(x.get(), "POST", nullptr, "{\"a\":1}"), 0);
    });
    ASSERT_TRUE(svc.next(&r));
    ASSERT_TRUE(e.ev.wait(HLS_HTTP_EVENT_ENDED, 2));
    dispatch_sync(q.get(), [] {});
    std::string log = tdu_log_capture_take();
    EXPECT_EQ(r.path, "/progress?key=SECRETSIG");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, "{\"a\":1}");
    dispatch_sync(q.get(), [&] {
        char* body = hls_http_copy_response_body(x.get());
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body, "{}");
        free(body);
    });
    EXPECT_EQ(e.ev.count(HLS_HTTP_EVENT_CANCELLED), 0);
    EXPECT_EQ(log.find("SECRETSIG"), std::string::npos) << log;
}

// A cancelled upload whose body stream is open ends with event 2 only, once
// the connection has closed the stream; a transport failure is -1.
TEST(hls_http, cancel_of_an_open_upload_and_transport_failure) {
    service svc({"plain", "hold_put"});
    c3_ref<dispatch_queue> q = dispatch_queue_create("hls");
    c3_ref<hls_http> x = hls_http_create(q.get());
    exchange_events e;
    hls_http_set_event_callback(x.get(), &e, _on_event);
    std::string expected;
    c3_ref<ts_buf> b = _buffer({188 * 10}, &expected);
    dispatch_sync(q.get(), [&] { hls_http_send_segment(x.get(), "PUT", svc.url("/s.ts").c_str(), b.get()); });
    ASSERT_TRUE(svc.wait_held("/s.ts"));
    dispatch_sync(q.get(), [&] { EXPECT_EQ(hls_http_cancel(x.get()), 0); });
    ASSERT_TRUE(e.ev.wait(HLS_HTTP_EVENT_CANCELLED));
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(e.stream_status_at_end, HLS_STREAM_CLOSED);
    EXPECT_EQ(e.ev.count(HLS_HTTP_EVENT_ENDED), 0);
    svc.release("/s.ts");

    // Nothing listens on a port the service no longer owns: a refused
    // connection; the exchange reports it as -1.
    int dead_port;
    {
        service gone({"plain"});
        dead_port = gone.port;
    }
    std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/start";
    dispatch_sync(q.get(), [&] { hls_http_send_json(x.get(), "POST", dead.c_str(), "{}"); });
    ASSERT_TRUE(e.ev.wait(HLS_HTTP_EVENT_ENDED));
    dispatch_sync(q.get(), [&] { EXPECT_EQ(hls_http_get_error(x.get()), -1); });
}
