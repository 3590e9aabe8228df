#include "broadcast/hls_dest_http.hpp"

#include "hls_service.hpp"
#include "foundation/tdu_log.hpp"
#include "support/dispatch_wait.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

using namespace hls_test;

namespace {

// A destination on its own "hls" queue, its events recorded.
struct dest_run {
    c3_ref<dispatch_queue> q = dispatch_queue_create("hls");
    c3_ref<hls_dest_http> d;
    events ev;

    explicit dest_run(const service& svc) {
        d = hls_dest_http_create(q.get());
        hls_dest_http_set_url(d.get(), svc.url().c_str());
        d->set_event_callback(&ev, [](void* c, int32_t e) { static_cast<events*>(c)->add(e); });
    }
    ~dest_run() {
        dispatch_sync(q.get(), [this] { d = nullptr; });
    }
    int32_t on_queue(const std::function<int32_t()>& fn) {
        int32_t rv = 0;
        dispatch_sync(q.get(), [&] { rv = fn(); });
        return rv;
    }
    // Begins segment index and fills it with packets of one byte value.
    int32_t fill(int32_t index, int32_t packets) {
        return on_queue([&] {
            int32_t rv = d->begin_segment(index);
            if (rv < 0) return rv;
            uint8_t pkt[188];
            memset(pkt, index & 0xFF, sizeof pkt);
            for (int32_t i = 0; i < packets; i++)
                d->get_emitter()->write(pkt, sizeof pkt);
            return rv;
        });
    }
    int32_t end_segment(double duration) {
        return on_queue([&] { return d->end_segment(duration); });
    }
    std::string variant_id() {
        std::string id;
        dispatch_sync(q.get(), [&] { id = d->variant_id.value_or(""); });
        return id;
    }
    std::string segment_url(int32_t index) {
        std::string url;
        dispatch_sync(q.get(), [&] { hls_dest_http_segment_url(d.get(), index, &url); });
        return url;
    }
};

// Starts the broadcast and waits for event 2; the start request is returned.
request _begin(service& svc, dest_run& run) {
    EXPECT_EQ(run.on_queue([&] { return run.d->begin_broadcast(); }), 0);
    request r;
    EXPECT_TRUE(svc.next_to("/start", &r));
    EXPECT_TRUE(run.ev.wait(HLS_DEST_EVENT_BROADCAST_BEGUN));
    return r;
}

} // namespace

// The start body: keys in their order, each only when known, texts escaped,
// a start delay only when it is a finite number other than 0.
TEST(hls_dest_http, start_body) {
    service svc({"plain"});
    struct row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> props;
        int32_t video, width, height, audio, channels, angle;
        const char* body;
    } rows[] = {
        {"show",
         {{"name", "Show"}, {"broadcastId", "b1"}},
         0,
         1280,
         720,
         0,
         0,
         2,
         "{\"broadcast\":\"b1\",\"name\":\"Show\",\"width\":1280,\"height\":720,\"angle\":2,"
         "\"targetDuration\":12.3}"},
        {"all facts, a start delay",
         {{"name", "A \"quoted\" \\ name"}, {"startDelay", "2.5"}},
         4000000,
         0,
         0,
         128000,
         2,
         0,
         "{\"name\":\"A \\\"quoted\\\" \\\\ name\",\"videoBitrate\":4000000,\"audioBitrate\":128000,"
         "\"channels\":2,\"startDelay\":2.5,\"targetDuration\":12.3}"},
        {"NaN start delay", {{"startDelay", "nan"}}, 0, 0, 0, 0, 0, 0, "{\"targetDuration\":12.3}"},
        {"infinite start delay", {{"startDelay", "inf"}}, 0, 0, 0, 0, 0, 0, "{\"targetDuration\":12.3}"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dest_run run(svc);
        dispatch_sync(run.q.get(), [&] {
            for (const auto& p : r.props)
                run.d->set_property(p.first, p.second);
            run.d->set_property("unknown", "x");
            run.d->video_bit_rate = r.video;
            run.d->width = r.width;
            run.d->height = r.height;
            run.d->audio_bit_rate = r.audio;
            run.d->channels = r.channels;
            run.d->angle = r.angle;
        });
        request start = _begin(svc, run);
        EXPECT_EQ(start.method, "POST");
        EXPECT_EQ(start.headers["content-type"], "application/json");
        EXPECT_EQ(start.body, r.body);
        EXPECT_TRUE(start.json_object);
    }
}

// The start answer decides the variant id and where segments go; the
// segment PUT carries the buffer's bytes, the progress report the id, the
// segment's facts and its URL; the stop carries the id. The signature of
// the Azure answer never reaches the log.
TEST(hls_dest_http, start_answers_segments_progress_and_stop) {
    struct row {
        const char* mode;
        const char* segment_path; // of segment 3; "ID" stands for the variant id
        const char* blob_type;
    } rows[] = {
        {"plain", "/segment-3", ""},
        {"query", "/up/abc-3.ts?token=T1", ""},
        {"azure", "/blob/c/abc-3.ts?sv=1&sig=SECRETSIG", "BlockBlob"},
        {"nonjson", "/segment-3", ""},
    };
    tdu_log_set_filter("debug");
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        service svc({r.mode});
        dest_run run(svc);
        tdu_log_capture_start();
        _begin(svc, run);
        std::string id = run.variant_id();
        if (std::string(r.mode) == "nonjson") {
            EXPECT_EQ(id.size(), 36u) << id;
            EXPECT_EQ(id[8], '-');
            dispatch_sync(run.q.get(), [&] {
                EXPECT_EQ(run.d->target.value_or(""), "HTTP");
                EXPECT_EQ(run.d->segment_url_template, svc.url("/segment-$(SEG)"));
            });
        } else {
            EXPECT_EQ(id, "abc");
        }

        EXPECT_EQ(run.fill(3, 5), 1);
        EXPECT_EQ(run.end_segment(4.5), 1);
        request put, progress;
        ASSERT_TRUE(svc.next(&put));
        ASSERT_TRUE(svc.next_to("/progress", &progress));
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.path, r.segment_path);
        EXPECT_EQ(put.body, std::string(188 * 5, char(3)));
        EXPECT_EQ(put.headers["content-length"], std::to_string(188 * 5));
        EXPECT_EQ(put.headers["content-type"], "application/octet-stream");
        EXPECT_EQ(put.headers["x-ms-blob-type"], r.blob_type);
        std::string uri = run.segment_url(3);
        EXPECT_TRUE(progress.json_object) << progress.body;
        std::string head = "{\"id\":\"" + id + "\",\"sequence\":3,\"duration\":4.5,\"uri\":\"" + uri +
                           "\",\"size\":940,\"uploadTime\":";
        EXPECT_EQ(progress.body.substr(0, head.size()), head) << progress.body;

        EXPECT_EQ(run.on_queue([&] { return run.d->end_broadcast(); }), 0);
        request stop;
        ASSERT_TRUE(svc.next_to("/stop", &stop));
        EXPECT_EQ(stop.body, "{\"id\":\"" + id + "\"}");
        ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_BROADCAST_ENDED));
        dispatch_sync(run.q.get(), [] {});
        std::string log = tdu_log_capture_take();
        EXPECT_EQ(log.find("SECRETSIG"), std::string::npos) << log;
        EXPECT_EQ(log.find("sig="), std::string::npos) << log;
        EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_FAILED), 0);
    }
    tdu_log_set_filter(nullptr);
}

// A 403 to a segment upload is kept and returned by the next begin segment
// (and by an end segment likewise); no progress is reported for it.
TEST(hls_dest_http, refused_segment_fails_the_next_operation) {
    for (bool at_begin : {true, false}) {
        SCOPED_TRACE(at_begin ? "begin segment" : "end segment");
        service svc({"plain", "put403"});
        dest_run run(svc);
        _begin(svc, run);
        EXPECT_EQ(run.fill(0, 2), 1);
        EXPECT_EQ(run.end_segment(2.0), 1);
        request put;
        ASSERT_TRUE(svc.next(&put));
        // The answer has been handled once the exchange is idle again.
        ASSERT_TRUE(dispatch_test::wait_for([&] {
            bool idle = false;
            dispatch_sync(run.q.get(), [&] { idle = run.d->uploading < 0; });
            return idle;
        }));
        int32_t rv = at_begin ? run.fill(1, 1) : run.end_segment(1.0);
        EXPECT_EQ(uint32_t(rv), 0xFFE20193u);
        EXPECT_EQ(run.fill(1, 1), 1); // reported once
        dispatch_sync(run.q.get(), [&] { EXPECT_FALSE(run.d->progress_exchanges[0]); });
    }
}

// End segment while the other buffer uploads waits (0) and uploads once the
// previous upload completed, with event 5; end broadcast waits for the data
// and then for the progress reports before it sends the stop.
TEST(hls_dest_http, delayed_segment_and_broadcast_ends) {
    service svc({"plain", "hold_put", "hold_progress"});
    dest_run run(svc);
    _begin(svc, run);
    EXPECT_EQ(run.fill(0, 1), 1);
    EXPECT_EQ(run.end_segment(2.0), 1);
    ASSERT_TRUE(svc.wait_held("/segment-0"));
    EXPECT_EQ(run.fill(1, 2), 1);
    EXPECT_EQ(run.end_segment(2.0), 0); // segment 0 still uploads
    EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_SEGMENT_ENDED), 0);
    svc.release("/segment-0"); // segment 0 answered; its progress report is held
    ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_SEGMENT_ENDED));
    ASSERT_TRUE(svc.wait_held("/segment-1"));

    // The end waits for segment 1's data, then for both progress reports.
    EXPECT_EQ(run.on_queue([&] { return run.d->end_broadcast(); }), 0);
    svc.release("/segment-1"); // segment 1
    ASSERT_TRUE(svc.wait_held("/progress"));
    ASSERT_TRUE(svc.wait_held("/progress"));
    dispatch_sync(run.q.get(), [&] {
        EXPECT_TRUE(run.d->broadcast_end_pending);
        EXPECT_TRUE(run.d->waiting_for_progress);
    });
    svc.release("/progress");
    svc.release("/progress");
    request stop;
    ASSERT_TRUE(svc.next_to("/stop", &stop));
    ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_BROADCAST_ENDED));
    EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_FAILED), 0);
}

// Progress reports slower than the uploads: the third segment reuses the
// first one's buffer while that segment's report is still out. Its upload
// waits until a report slot is free and then goes on; nothing is lost.
TEST(hls_dest_http, slow_progress_reports_hold_back_the_next_upload) {
    service svc({"plain", "hold_progress"});
    dest_run run(svc);
    _begin(svc, run);
    EXPECT_EQ(run.fill(0, 1), 1);
    EXPECT_EQ(run.end_segment(2.0), 1);
    ASSERT_TRUE(svc.wait_held("/progress")); // segment 0's report
    EXPECT_EQ(run.fill(1, 1), 1);
    EXPECT_EQ(run.end_segment(2.0), 1);
    ASSERT_TRUE(svc.wait_held("/progress")); // segment 1's report
    EXPECT_EQ(run.fill(2, 1), 1);
    EXPECT_EQ(run.end_segment(2.0), 0); // both report slots taken
    svc.release("/progress");
    ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_SEGMENT_ENDED));
    ASSERT_TRUE(svc.wait_held("/progress")); // segment 2's report
    svc.release("/progress");
    svc.release("/progress");
    EXPECT_EQ(run.on_queue([&] { return run.d->end_broadcast(); }), 0);
    request r;
    int puts = 0;
    while (svc.next(&r) && r.path != "/stop")
        puts += r.path.rfind("/segment-", 0) == 0;
    EXPECT_EQ(r.path, "/stop");
    EXPECT_EQ(puts, 3);
    ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_BROADCAST_ENDED));
    EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_FAILED), 0);
}

// Cancel: nothing in flight answers 1 at once; with one or two exchanges in
// flight it answers 0 and event 7 follows once, after every exchange ended.
TEST(hls_dest_http, cancel_counts_every_exchange) {
    {
        service svc({"plain"});
        dest_run run(svc);
        EXPECT_EQ(run.on_queue([&] { return run.d->cancel(); }), 1);
        EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_CANCELLED), 0);
    }
    for (int in_flight : {1, 2}) {
        SCOPED_TRACE(in_flight);
        service svc({"plain", "hold_put", "hold_progress"});
        dest_run run(svc);
        _begin(svc, run);
        EXPECT_EQ(run.fill(0, 1), 1);
        EXPECT_EQ(run.end_segment(2.0), 1);
        ASSERT_TRUE(svc.wait_held("/segment-0")); // the upload's body stream is open
        if (in_flight == 2) {
            svc.release("/segment-0");
            ASSERT_TRUE(svc.wait_held("/progress"));
            EXPECT_EQ(run.fill(1, 1), 1);
            EXPECT_EQ(run.end_segment(2.0), 1);
            ASSERT_TRUE(svc.wait_held("/segment-1"));
        }
        EXPECT_EQ(run.on_queue([&] { return run.d->cancel(); }), 0);
        ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_CANCELLED));
        dispatch_sync(run.q.get(), [&] {
            EXPECT_EQ(run.d->cancel_count, 0);
            EXPECT_EQ(run.d->uploading, -1);
            EXPECT_FALSE(run.d->progress_exchanges[0]);
        });
        EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_CANCELLED), 1);
        EXPECT_EQ(run.ev.count(HLS_DEST_EVENT_SEGMENT_ENDED), 0);
    }
}

// A server id holding a quotation mark and a backslash still makes valid
// JSON in the progress and stop bodies.
TEST(hls_dest_http, server_id_is_escaped_in_json_bodies) {
    service svc({"quote"});
    dest_run run(svc);
    _begin(svc, run);
    EXPECT_EQ(run.variant_id(), "a\"b\\c");
    EXPECT_EQ(run.fill(0, 1), 1);
    EXPECT_EQ(run.end_segment(1.0), 1);
    request progress, stop;
    ASSERT_TRUE(svc.next_to("/progress", &progress));
    EXPECT_TRUE(progress.json_object) << progress.body;
    EXPECT_EQ(progress.body.rfind("{\"id\":\"a\\\"b\\\\c\",", 0), 0u) << progress.body;
    ASSERT_TRUE(dispatch_test::wait_for([&] {
        bool idle = false;
        dispatch_sync(run.q.get(), [&] { idle = !run.d->progress_exchanges[0]; });
        return idle;
    }));
    EXPECT_EQ(run.on_queue([&] { return run.d->end_broadcast(); }), 0);
    ASSERT_TRUE(svc.next_to("/stop", &stop));
    EXPECT_TRUE(stop.json_object) << stop.body;
    ASSERT_TRUE(run.ev.wait(HLS_DEST_EVENT_BROADCAST_ENDED));
}

// A segment URL over 1,023 characters fails its upload with -1030; an
// upload location that is not http or https fails the upload in transport
// (-1) and writes no local file.
TEST(hls_dest_http, unusable_segment_urls_fail_the_upload) {
    {
        service svc({"plain"});
        dest_run run(svc);
        dispatch_sync(run.q.get(), [&] {
            hls_dest_http_set_url(run.d.get(), (svc.url("/") + std::string(1100, 'x')).c_str());
        });
        EXPECT_EQ(run.fill(0, 1), 1);
        tdu_log_capture_start();
        EXPECT_EQ(run.end_segment(1.0), -1030);
        std::string log = tdu_log_capture_take();
        EXPECT_NE(log.find("segment URL too long"), std::string::npos) << log;
        dispatch_sync(run.q.get(), [&] { EXPECT_EQ(run.d->uploading, -1); });
    }
    {
        temp_folder folder("hls_scheme_");
        ASSERT_FALSE(folder.path.empty());
        std::filesystem::path dir = folder.path;
        service svc({"scheme", "dir=" + dir.string()});
        dest_run run(svc);
        _begin(svc, run);
        EXPECT_EQ(run.fill(0, 1), 1);
        EXPECT_EQ(run.end_segment(1.0), 1);
        ASSERT_TRUE(dispatch_test::wait_for([&] {
            bool idle = false;
            dispatch_sync(run.q.get(), [&] { idle = run.d->uploading < 0; });
            return idle;
        }));
        EXPECT_EQ(run.fill(1, 1), -1);
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
}
