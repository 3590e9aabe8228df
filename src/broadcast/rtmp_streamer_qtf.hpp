// rtmp_streamer_qtf: publishes a QuickTime recording (a movie file or a
// segmented recording directory), also one still being written, to an RTMP
// server. Once the server has created the stream it polls the recording
// every 200 ms and right after each message has gone out, reads the first
// H.264 and the first AAC track and sends their configuration records at
// time 0, then their samples as FLV tag payloads, one media message in flight
// at a time. The first video sample is sent at time 0; video leaves no
// earlier than its timestamp after the server confirmed the publish; audio
// recorded before the first video sample and video whose timestamp does not
// advance are dropped.
//
// Events added to the streamer's: 5 the recording has been sent to its end,
// 6 the recording cannot be read (it cannot be opened, lacks its H.264 or
// AAC track, holds no sample at its end, its reading failed, or its owner
// said it stopped growing before it was complete; one log line names the
// error), 7 the first full second of both tracks has been sent. After an
// error event (1 to 4) nothing more of the recording is sent.
//
// With purge set, the sample data of a segmented recording is freed every
// 6 s of video as it goes out, and the recording directory is deleted at the
// close, only after event 5 and only when the reader opened it as a segmented
// recording.
//
// Threads: create, the setters and open from the owner's thread (open blocks
// for the handshake); set_complete, stop_feeding and close from any thread.
// Every step runs on the connection's queue.
#pragma once

#include "broadcast/rtmp_streamer.hpp"
#include "foundation/tdu_clock.hpp"
#include "media/qtr/qtf_reader.hpp"

#include <cstdint>
#include <memory>
#include <string>

extern const c3_class rtmp_streamer_qtf_class;

// growing
inline constexpr int32_t RTMP_QTF_COMPLETE = 0;
inline constexpr int32_t RTMP_QTF_GROWING = 1;
inline constexpr int32_t RTMP_QTF_FEEDING_STOPPED = 2;

inline constexpr int64_t RTMP_QTF_POLL_NS = 200000000;
inline constexpr int64_t RTMP_QTF_POLL_LEEWAY_NS = 50000000;
inline constexpr int32_t RTMP_QTF_PURGE_SECONDS = 6;

struct rtmp_streamer_qtf_rates {
    int32_t audio_data_rate; // bits per second
    int32_t video_data_rate; // bits per second
    float keyframe_frequency;
};

// A time scale: milliseconds = track units * num / den.
struct rtmp_qtf_scale {
    int32_t num;
    int32_t den;
};

struct rtmp_streamer_qtf : rtmp_streamer {
    c3_ref<qtf_reader_file> reader;
    std::string path;
    int32_t growing = RTMP_QTF_COMPLETE;
    bool complete_pending = false;
    bool purge = false;
    int64_t next_purge = 0;
    c3_ref<qtf_track> video, audio;
    bool reader_open = false;
    bool segmented = false; // the reader opened the path as a segmented recording
    bool published = false, aac_sent = false, avc_sent = false, publish_started = false, shift_set = false;
    bool video_pending = false, audio_pending = false, ended = false, failed = false,
         first_second_sent = false;
    bool video_done = false, audio_done = false; // the track has no more samples
    bool sent_to_end = false;                    // event 5 was raised
    std::unique_ptr<uint8_t[]> buf;
    int32_t capacity = 0;
    rtmp_msg msg = {};
    rtmp_qtf_scale video_scale = {1, 1}, audio_scale = {1, 1};
    int64_t video_ms = 0, audio_ms = 0;
    int64_t video_pos = 0, audio_pos = 0;
    int64_t last_video_ms = -1;
    int32_t d2p_shift = 0;
    int64_t video_shift = 0, audio_shift = 0;
    int64_t publish_start_us = 0;
    c3_ref<dispatch_source> timer;
    rtmp_streamer_qtf_rates rates = {};
    int64_t next_progress = 1000;
    void (*close_fn)(void* context) = nullptr;
    void* close_ctx = nullptr;
    tdu_clock* clock = nullptr;
    int64_t messages_sent = 0; // media and configuration messages posted
    int64_t samples_sent = 0;  // of them, samples of the recording

    rtmp_streamer_qtf();
    ~rtmp_streamer_qtf() override;
};

// clock: the poll timer and the pacing; session_clock: the connection's
// handshake limit and watch (NULL: the monotonic clock). Each outlives the
// feeder.
c3_ref<rtmp_streamer_qtf> rtmp_streamer_qtf_create(tdu_clock* clock = nullptr,
                                                   tdu_clock* session_clock = nullptr);
// Before open.
void rtmp_streamer_qtf_set_growing(rtmp_streamer_qtf* me, int32_t growing);
void rtmp_streamer_qtf_set_purge(rtmp_streamer_qtf* me, bool purge);
// Opens the streamer (rtmp_streamer_open) for the recording at path.
bool rtmp_streamer_qtf_open(rtmp_streamer_qtf* me, esocket* io, const char* path, const char* url,
                            const char* name, const rtmp_streamer_qtf_rates* rates);
// The recording is complete: the end of a track now ends the feeder.
void rtmp_streamer_qtf_set_complete(rtmp_streamer_qtf* me);
// The recording has stopped growing before it was complete (its owner
// judges that, from what is on disk): unless the feeder has ended already,
// it fails with event 6 and sends nothing more. Once opened.
void rtmp_streamer_qtf_set_stalled(rtmp_streamer_qtf* me);
// Sends nothing more; fn (context) is posted to queue once that holds.
void rtmp_streamer_qtf_stop_feeding(rtmp_streamer_qtf* me, dispatch_queue* queue, void* context,
                                    void (*fn)(void* context));
// Closes the streamer, then closes the recording (deleting it after event 5
// with purge) and runs fn (context) on the owner's queue.
void rtmp_streamer_qtf_close(rtmp_streamer_qtf* me, bool abort, void* context, void (*fn)(void* context));

// 1000 / time_scale reduced by their gcd (1/90 for 90,000).
rtmp_qtf_scale rtmp_qtf_scale_of(int32_t time_scale);
// v * num / den to the nearest integer, halves away from zero.
int64_t rtmp_qtf_scale_apply(int64_t v, rtmp_qtf_scale s);
// The 5 bytes before an AVC sample: frame type and codec (0x17 key frame,
// 0x27 other), 1 (NAL units), the composition time in ms (signed 24 bits,
// big-endian).
void rtmp_qtf_video_tag_header(uint8_t out[5], bool key_frame, int32_t cts_ms);
