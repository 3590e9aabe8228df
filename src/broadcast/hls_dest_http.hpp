// The HLS destination of a broadcast service over HTTP(S): announces the
// broadcast (POST <base>/start), uploads every segment by PUT, reports each
// uploaded segment (POST <base>/progress) and announces the end (POST
// <base>/stop). Segments are double-buffered: one fills while the previous
// one uploads. Runs entirely on the streamer's queue; its exchanges answer
// there.
//
// The first failure of any exchange is kept (a transport failure as -1, an
// HTTP status outside 200..299 as 0xFFE20000 | status) and returned by the
// next operation, or reported with event 6 from an answer.
#pragma once

#include "broadcast/hls_dest.hpp"
#include "broadcast/hls_http.hpp"
#include "foundation/dispatch.hpp"

#include <optional>
#include <string>

extern const c3_class hls_dest_http_class;

// A segment URL longer than this is refused.
inline constexpr size_t HLS_DEST_HTTP_URL_MAX = 1023;

struct hls_dest_http : hls_dest {
    std::string base_url;
    std::string start_url, stop_url, progress_url;
    std::string segment_url_template;
    std::optional<std::string> name, broadcast_id, variant_id, target, target_signature;
    double start_delay = 0;
    int32_t fill_index = 0;
    c3_ref<ts_emitter_buf> sink;
    c3_ref<ts_buf> buffers[2];
    int32_t segment_index[2] = {0, 0};
    double duration[2] = {0, 0};
    int64_t upload_start[2] = {0, 0};
    c3_ref<hls_http> data_exchange;
    c3_ref<hls_http> progress_exchanges[2];
    c3_ref<hls_http> start_exchange, stop_exchange;
    int32_t uploading = -1;
    bool segment_end_pending = false;
    bool broadcast_end_pending = false;
    bool waiting_for_progress = false;
    int32_t cancel_count = 0;
    int32_t sticky_error = 0;
    c3_ref<dispatch_queue> queue;
    hls_dest_event_fn event_callback = nullptr;
    void* event_context = nullptr;

    hls_dest_http() { clazz = &hls_dest_http_class; }
    ~hls_dest_http() override;
    void set_property(const char* key, const char* value) override;
    ts_emitter* get_emitter() override { return sink.get(); }
    int32_t begin_broadcast() override;
    int32_t end_broadcast() override;
    int32_t begin_segment(int32_t index) override;
    int32_t end_segment(double duration) override;
    int32_t cancel() override;
    void set_event_callback(void* context, hls_dest_event_fn fn) override;
};

c3_ref<hls_dest_http> hls_dest_http_create(dispatch_queue* queue);
void hls_dest_http_set_url(hls_dest_http* me, const char* url);
// The segment URL of index: the template with its first "$(SEG)" replaced.
// -1030 (one log line) when it would be longer than HLS_DEST_HTTP_URL_MAX.
int32_t hls_dest_http_segment_url(const hls_dest_http* me, int32_t index, std::string* url);
// A JSON string literal of text: quotation marks, backslashes and control
// characters escaped.
std::string hls_json_string(const std::string& text);
