// The HLS streamer: turns a QuickTime recording, also one still being
// written, into transport-stream segments of 9 seconds of its first track and
// hands them to an HLS destination that uploads them (begin broadcast, begin
// and end segment for every segment, end broadcast).
//
// One state machine on its own serial queue "hls", woken by the
// destination's events and by a 1-second timer while it waits for the
// recording: a wait for data costs one look per second and nothing in
// between. Every step of the streamer and of its destination runs on that
// queue; the owner configures it before the start and then only posts
// (start, stop, cancel, source complete). Events reach the owner on the
// owner's queue: 1 finished, 2 cancelled, 3 failed (see error).
//
// With remove source set, the recording's data is purged while streaming,
// always one segment behind the upload in flight: a segment's source data
// goes only once the upload of the segment after it has begun, which the
// destination allows only after the segment itself was uploaded without
// failure. The recording itself is deleted only at a normal finish.
#pragma once

#include "broadcast/hls_dest.hpp"
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_clock.hpp"
#include "media/mpegts/ts_mux.hpp"
#include "media/qtr/qtf_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>

extern const c3_class hls_streamer_class;

inline constexpr int32_t HLS_STREAMER_STATE_NONE = 0;
inline constexpr int32_t HLS_STREAMER_STATE_BEGIN = 1;
inline constexpr int32_t HLS_STREAMER_STATE_BEGIN_WAIT = 2;
inline constexpr int32_t HLS_STREAMER_STATE_BEGIN_BROADCAST = 3;
inline constexpr int32_t HLS_STREAMER_STATE_BEGIN_BROADCAST_WAIT = 4;
inline constexpr int32_t HLS_STREAMER_STATE_BEGIN_SEG = 5;
inline constexpr int32_t HLS_STREAMER_STATE_BEGIN_SEG_WAIT = 6;
inline constexpr int32_t HLS_STREAMER_STATE_WAIT_TO_EMIT_START = 7;
inline constexpr int32_t HLS_STREAMER_STATE_EMIT_START = 8;
inline constexpr int32_t HLS_STREAMER_STATE_WAIT_TO_EMIT = 9;
inline constexpr int32_t HLS_STREAMER_STATE_EMIT = 10;
inline constexpr int32_t HLS_STREAMER_STATE_END_SEG = 11;
inline constexpr int32_t HLS_STREAMER_STATE_END_SEG_WAIT = 12;
inline constexpr int32_t HLS_STREAMER_STATE_NEXT = 13;
inline constexpr int32_t HLS_STREAMER_STATE_END_BROADCAST = 14;
inline constexpr int32_t HLS_STREAMER_STATE_END_BROADCAST_WAIT = 15;
inline constexpr int32_t HLS_STREAMER_STATE_CANCELLING = 16;
inline constexpr int32_t HLS_STREAMER_STATE_END = 17;
inline constexpr int32_t HLS_STREAMER_STATE_ERROR = 18;

// Events to the owner.
inline constexpr int32_t HLS_STREAMER_EVENT_FINISHED = 1;
inline constexpr int32_t HLS_STREAMER_EVENT_CANCELLED = 2;
inline constexpr int32_t HLS_STREAMER_EVENT_FAILED = 3; // see error

// growing
inline constexpr int32_t HLS_STREAMER_COMPLETE = 0;
inline constexpr int32_t HLS_STREAMER_GROWING = 1;
inline constexpr int32_t HLS_STREAMER_FEEDING_STOPPED = 2;

// A segment holds this many seconds of the first track (cut on the next key
// frame for H.264).
inline constexpr int32_t HLS_STREAMER_SEGMENT_SECONDS = 9;

using hls_streamer_event_fn = void (*)(void* context, int32_t event);

// Fields below the queue are used on it only, unless said otherwise.
struct hls_streamer : c3_obj {
    int32_t error = 0; // set before event 3 is posted; the owner reads it in its handler
    int32_t state = HLS_STREAMER_STATE_NONE;
    std::optional<std::string> dest_url;
    c3_ref<ts_mux> mux;
    c3_ref<qtf_reader_file> reader;
    c3_ref<qtf_track> audio_track; // the first AAC track
    c3_ref<qtf_track> video_track; // the first H.264 track
    c3_ref<hls_dest> dest;
    c3_ref<dispatch_queue> queue; // "hls"
    c3_ref<dispatch_source> timer;
    hls_streamer_event_fn event_callback = nullptr;
    void* event_context = nullptr;
    c3_ref<dispatch_queue> event_queue;
    std::string source_path;
    int32_t growing = HLS_STREAMER_COMPLETE;
    bool source_complete_pending = false;
    bool remove_source = false;
    int32_t segment_index = 0;

    tdu_clock* clock = nullptr; // of the timer; NULL: the monotonic clock
    bool reader_opened = false; // a segmented recording has no open file to test
    // Per input: where the segment before the one uploading last ended
    // (track units), what may be purged once the next upload has begun.
    int64_t purge_end[2] = {0, 0};
    bool purge_end_known = false;
    int64_t steps = 0; // runs of the state machine, to show that a wait does not spin

    hls_streamer() { clazz = &hls_streamer_class; }
    ~hls_streamer() override;
};

// A new streamer in NONE with its multiplexer and its queue "hls". Its timer
// follows clock (NULL: the monotonic clock), which outlives the streamer.
c3_ref<hls_streamer> hls_streamer_create(tdu_clock* clock = nullptr);

// Before the start, from the owner's thread:
// Only once: -1032 (illegal state) when a reader exists already.
int32_t hls_streamer_set_source_path(hls_streamer* me, const char* path);
void hls_streamer_set_growing(hls_streamer* me, int32_t growing);
void hls_streamer_set_remove_source(hls_streamer* me, bool remove);
// Only once: the HTTP destination at url on the streamer's queue, its packet
// sink feeding the multiplexer's output. -1032 when one exists already.
int32_t hls_streamer_set_dest_url(hls_streamer* me, const char* url);
// A destination in a local folder does not exist: -1034 (not implemented)
// and one log line; no destination is set.
int32_t hls_streamer_set_dest_path(hls_streamer* me, const char* path);
// Forwarded to the destination; -1032 without one.
int32_t hls_streamer_set_dest_property(hls_streamer* me, const char* key, const char* value);
// queue is retained (the previous one released); fn (context, event) runs on it.
void hls_streamer_set_event_callback(hls_streamer* me, dispatch_queue* queue, void* context,
                                     hls_streamer_event_fn fn);

// From any thread, each posted to the queue:
// Posts the start; -1032 (nothing posted) without a source or a destination.
// The start acts only in NONE, END and ERROR.
int32_t hls_streamer_start(hls_streamer* me);
// The recording is complete: a streamer waiting for data goes on at once and
// reads to the end.
void hls_streamer_set_source_complete(hls_streamer* me);
// The recording has stopped growing before it was complete (its owner judges
// that, from what is on disk): the streamer fails with TDU_ERR_TIMEOUT
// (event 3) after cancelling what is in flight. Ignored before the start,
// after the end and during a cancel.
void hls_streamer_set_source_stalled(hls_streamer* me);
// No more feeding: the streamer parks in WAIT_TO_EMIT until it is cancelled;
// fn (context) is posted to queue afterwards.
void hls_streamer_stop(hls_streamer* me, dispatch_queue* queue, void* context, void (*fn)(void* context));
// Cancels what is in flight and ends with event 2 (event 3 after a failure
// that was being wound up). A streamer that has ended already ignores it.
void hls_streamer_cancel(hls_streamer* me);

// "HLS_STREAMER: state=<name> (dumped)" as one log line; on the queue.
void hls_streamer_print_state(const hls_streamer* me);
// The printed name of a state, "?" for one out of range.
const char* hls_streamer_state_name(int32_t state);
