// Where the HLS streamer's transport-stream packets go, segment by segment.
// hls_dest is the base: its operations and the stream facts the streamer
// fills in; hls_dest_http uploads to a broadcast service.
//
// Results of the int operations: negative = error (the streamer fails with
// it); 0 = wait for the destination's event; positive = done.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/mpegts/ts_mux.hpp"

#include <cstdint>

extern const c3_class hls_dest_class;

inline constexpr int32_t HLS_DEST_EVENT_SINK_READY = 1;
inline constexpr int32_t HLS_DEST_EVENT_BROADCAST_BEGUN = 2;
inline constexpr int32_t HLS_DEST_EVENT_BROADCAST_ENDED = 3;
inline constexpr int32_t HLS_DEST_EVENT_SEGMENT_BEGUN = 4;
inline constexpr int32_t HLS_DEST_EVENT_SEGMENT_ENDED = 5;
inline constexpr int32_t HLS_DEST_EVENT_FAILED = 6; // see error
inline constexpr int32_t HLS_DEST_EVENT_CANCELLED = 7;

using hls_dest_event_fn = void (*)(void* context, int32_t event);

// The base destination: every operation does nothing (int operations
// answer 1, done).
struct hls_dest : c3_obj {
    int32_t error = 0; // reported with event 6
    int32_t video_bit_rate = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t audio_bit_rate = 0;
    int32_t channels = 0;
    int32_t angle = 0;

    hls_dest() { clazz = &hls_dest_class; }
    virtual void set_property(const char* /*key*/, const char* /*value*/) {}
    virtual ts_emitter* get_emitter() { return nullptr; }
    virtual int32_t begin_broadcast() { return 1; }
    virtual int32_t end_broadcast() { return 1; }
    virtual int32_t begin_segment(int32_t /*index*/) { return 1; }
    virtual int32_t end_segment(double /*duration*/) { return 1; }
    virtual int32_t cancel() { return 1; }
    virtual void set_event_callback(void* /*context*/, hls_dest_event_fn /*fn*/) {}
};

c3_ref<hls_dest> hls_dest_create();
