/*
 * Drives one recording into one RTMP stream as a state machine that moves on one step per poll.
 * The stream-created hook starts a timer, and timer ticks, message completions and dropped samples
 * all lead to _poll, which opens the reader, takes the tracks, publishes, sends the two
 * configuration records and then interleaves samples. One rtmp_msg and one payload buffer serve
 * the whole feeder, so msg.busy is the gate between steps. State is changed on the connection's
 * queue once there is one; the setters that bypass it belong before open. Closing cancels the
 * timer first and lets go of the recording only when the base streamer reports that it is closed.
 */
#include "broadcast/rtmp_streamer_qtf.hpp"

#include "broadcast/rtmp_cmd.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_math.hpp"
#include "media/qtr/qtf_source.hpp"

#include <cmath>
#include <cstring>
#include <new>

const c3_class rtmp_streamer_qtf_class = {"rtmp_streamer_qtf", &rtmp_streamer_class};

namespace {

constexpr const char* LOG = "rtmp_streamer_qtf";
// Audio and video share this one chunk stream, so they leave in the order in which they were
// posted.
constexpr int32_t MEDIA_CS = 4;
constexpr int32_t T_AUDIO = 8;
constexpr int32_t T_VIDEO = 9;
constexpr int64_t DEBUG_UNTIL_MS = 1000; // the first second of each track is traced

// The clock counts nanoseconds; pacing works in microseconds, which is why _send_video multiplies
// its millisecond timestamps by 1000.
int64_t _now_us(const rtmp_streamer_qtf* me) {
    return tdu_clock_now(me->clock) / 1000;
}

// Where a track starts, in its own units (0 without a start time).
int64_t _start_position(const qtf_track* t) {
    const qtf_pts& p = t->start_pts;
    if (p.den == 0) return 0;
    if (p.den == t->time_scale) return p.num;
    // Converts between the two scales by a reduced fraction, which keeps the product small. A
    // start of 3003/30000 on a 90,000 track has gcd 30,000, giving 3/1 and position 9009.
    int64_t g = tdu_gcd_i64(t->time_scale, p.den);
    rtmp_qtf_scale s = {int32_t(t->time_scale / g), int32_t(p.den / g)};
    return rtmp_qtf_scale_apply(p.num, s);
}

void _poll(rtmp_streamer_qtf* me);

void _post_poll(rtmp_streamer_qtf* me) {
    dispatch_queue* q = rtmp_streamer_queue(me);
    if (!q || me->closing) return;
    // This reference keeps the streamer alive until the queued block has run; the block gives it
    // back after the poll.
    c3_retain(me);
    dispatch_async(q, [me] {
        _poll(me);
        c3_release(me);
    });
}

// Completion of the single media message. It queues a poll instead of calling _poll directly, so
// the next message is prepared in a queue item of its own and not inside the sender's callback.
void _msg_done(rtmp_msg*, void* ctx) {
    auto* me = static_cast<rtmp_streamer_qtf*>(ctx);
    if (!me->closing) _post_poll(me);
}

// The end of feeding with event 5 or 6.
void _end(rtmp_streamer_qtf* me, int32_t event) {
    me->ended = true;
    // Kept apart from ended, which event 6 sets too: _closed may delete the recording only after a
    // full send.
    if (event == RTMP_STREAMER_EVENT_END) me->sent_to_end = true;
    rtmp_streamer_raise_event(me, event);
}

// A reading failure ends the feeder with event 6 and one line naming it.
void _fail(rtmp_streamer_qtf* me, const char* what, int32_t rc) {
    tdu_log(LOG, TDU_LOG_ERROR, "rtmp_streamer_qtf: %s failed (%d): the recording cannot be sent", what, rc);
    me->failed = true;
    _end(me, RTMP_STREAMER_EVENT_NO_MEDIA);
}

// Drops the tracks before closing the reader they came from. With reader_open cleared, the next
// poll opens the path afresh and so sees what has been written since.
void _close_reader(rtmp_streamer_qtf* me) {
    me->video = nullptr;
    me->audio = nullptr;
    qtf_reader_file_close(me->reader.get());
    me->reader_open = false;
}

// Finds the first usable H.264 and AAC tracks. True when both are there;
// false when the poll must return (waiting, or ended).
bool _take_tracks(rtmp_streamer_qtf* me) {
    // While the recording is still being written, a read error or a missing track may only mean
    // "not on disk yet", so it leads to another try on a later poll instead of event 6.
    bool waiting = me->growing != RTMP_QTF_COMPLETE;
    int32_t rv = me->reader->track_rewind();
    if (rv < 0) {
        if (!waiting) _fail(me, "reading the track list", rv);
        return false;
    }
    c3_ref<qtf_track> video, audio;
    int32_t open_error = 0; // a track that cannot be opened is passed over
    for (;;) {
        c3_ref<qtf_track> t;
        rv = me->reader->track_get_next(&t);
        if (rv < 0) {
            if (!waiting) _fail(me, "reading the track list", rv);
            return false;
        }
        if (rv == 0) break;
        // The first usable track of each codec wins. One that fails to open leaves its slot empty,
        // so a later track of the same codec is still tried.
        bool want =
            (t->codec == QTF_TRACK_CODEC_AVC && !video) || (t->codec == QTF_TRACK_CODEC_AAC && !audio);
        if (!want) continue;
        rv = qtf_track_open(t.get());
        if (rv < 0) open_error = rv;
        if (rv != 1) continue;
        (t->codec == QTF_TRACK_CODEC_AVC ? video : audio) = t;
    }
    if (!video || !audio) {
        if (waiting) {
            _close_reader(me); // the whole search runs again on a later tick
        } else {
            tdu_log(LOG, TDU_LOG_ERROR,
                    "rtmp_streamer_qtf: the recording has no usable %s track (track open error %d)",
                    video ? "AAC" : "H.264", open_error);
            _end(me, RTMP_STREAMER_EVENT_NO_MEDIA);
        }
        return false;
    }
    me->video = video;
    me->audio = audio;
    me->video_scale = rtmp_qtf_scale_of(video->time_scale);
    me->d2p_shift = video->d2p_shift;
    me->video_pos = _start_position(video.get());
    me->video_pending = false;
    me->video_shift = 0;
    // One below zero, so that a first frame at 0 ms passes the "must advance" test in _send_video.
    me->last_video_ms = -1;
    // Counted in track units: with a start of 0 and a scale of 90,000 the first purge is due at
    // position 540,000.
    me->next_purge = me->video_pos + int64_t(RTMP_QTF_PURGE_SECONDS) * video->time_scale;
    me->audio_scale = rtmp_qtf_scale_of(audio->time_scale);
    me->audio_pos = _start_position(audio.get());
    me->audio_pending = false;
    me->audio_shift = 0;
    return true;
}

// Tells the reader and both file sources that no more data will come, so that running out of
// samples reads as the end and not as a reason to wait. It needs the tracks, so the request stays
// in complete_pending until _poll has them.
void _apply_complete(rtmp_streamer_qtf* me) {
    qtf_reader_file_set_growing(me->reader.get(), false);
    for (qtf_track* t : {me->video.get(), me->audio.get()})
        if (t && t->source && c3_is_class(t->source.get(), &qtf_source_file_class))
            qtf_source_file_set_growing(static_cast<qtf_source_file*>(t->source.get()), false);
    me->complete_pending = false;
}

void _publish_answered(void* ctx, bool started, const char* status_code) {
    auto* me = static_cast<rtmp_streamer_qtf*>(ctx);
    if (!started) {
        // Nothing can be sent: the feeder stops and the owner hears why.
        me->failed = true;
        rtmp_streamer_fail(me, RTMP_SESSION_REFUSED,
                           "the server refused the publish (" + tdu_log_escape(status_code) + ")");
        return;
    }
    // Opens the gate in _poll for configuration records and samples. The time taken here is the
    // zero point of video pacing.
    me->publish_started = true;
    me->publish_start_us = _now_us(me);
}

bool _publish(rtmp_streamer_qtf* me) {
    auto* v = static_cast<qtf_track_video*>(me->video.get());
    auto* a = static_cast<qtf_track_aac*>(me->audio.get());
    rtmp_meta meta = {};
    meta.video_kind = 1;
    meta.frame_rate = 30;
    meta.width = v->pic_width;
    meta.height = v->pic_height;
    const qtf_source* vs = v->source.get();
    // Bytes 1 and 3 of the AVC configuration record hold profile and level, so at least four bytes
    // must be present before they are read; otherwise fixed defaults are announced.
    bool have_avcc = vs && vs->codec_config && vs->codec_config_length >= 4;
    meta.avc_level = have_avcc ? vs->codec_config[3] : 31;
    meta.avc_profile = have_avcc ? vs->codec_config[1] : 77;
    meta.keyframe_frequency = me->rates.keyframe_frequency;
    meta.video_data_rate = me->rates.video_data_rate;
    meta.audio_kind = 1;
    meta.audio_sample_rate = a->sample_rate;
    meta.audio_channels = a->nb_of_channels;
    meta.audio_data_rate = me->rates.audio_data_rate;
    tdu_log(LOG, TDU_LOG_INFO, "*** start publishing");
    rtmp* c = me->conn.get();
    uint32_t sid = uint32_t(me->stream_id);
    // The metadata follows the publish command at once, without waiting for the answer; if the
    // publish cannot be sent, it is not tried.
    return rtmp_publish(c, sid, me->name.c_str(), &meta, _publish_answered, me) &&
           rtmp_send_metadata(c, sid, &meta);
}

// The payload buffer of the single media message, for size bytes.
uint8_t* _prepare(rtmp_streamer_qtf* me, int32_t size, int32_t type, int64_t timestamp) {
    // The message in flight still points into this buffer, so refilling or replacing it before
    // completion would corrupt what is being sent.
    TDU_ASSERT(!me->msg.busy && size >= 0);
    if (me->capacity < size) {
        // Rounds up to the next multiple of 4096 above size, so that slightly larger samples need
        // no new allocation: 5000 gives 8192, and 4096 also gives 8192. The old contents are not
        // carried over, as callers fill the buffer afterwards.
        int32_t cap = (size | 4095) + 1;
        me->buf.reset(new (std::nothrow) uint8_t[size_t(cap)]);
        if (!me->buf) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
        me->capacity = cap;
    }
    me->msg.data = me->buf.get();
    me->msg.length = size;
    me->msg.type = type;
    me->msg.timestamp = uint32_t(timestamp);
    me->msg.msg_stream_id = uint32_t(me->stream_id);
    me->msg.completion = _msg_done;
    me->msg.completion_ctx = me;
    return me->buf.get();
}

void _post(rtmp_streamer_qtf* me) {
    rtmp* c = me->conn.get();
    rtmp_tx_post_msg(c, rtmp_tx_get_cs(c, MEDIA_CS), &me->msg);
    me->messages_sent++;
    rtmp_tx_kick(c);
}

// Reads the current sample of t after head bytes of the payload; false
// (one line printed) when the sample cannot be read.
bool _read_sample(rtmp_streamer_qtf* me, const qtf_frag* f, int32_t head, const char* kind) {
    // _prepare must have run first, for head plus the sample size. On failure nothing is posted
    // and msg stays free, so _poll simply goes on to the next sample.
    if (tdu_fseek(f->file, f->offset, SEEK_SET) != 0) {
        tdu_log(LOG, TDU_LOG_WARNING, "rtmp_streamer_qtf: %s sample fseek error", kind);
        return false;
    }
    if (tdu_fread_fully_32(f->file, me->buf.get() + head, f->size) != f->size) {
        tdu_log(LOG, TDU_LOG_WARNING, "rtmp_streamer_qtf: %s sample read error", kind);
        return false;
    }
    return true;
}

// 1 a sample is pending, 0 none yet (wait), -1 the poll must return.
int32_t _next_sample(rtmp_streamer_qtf* me, bool video) {
    qtf_track* t = video ? me->video.get() : me->audio.get();
    int32_t rv = qtf_track_sample_next(t);
    if (rv < 0) {
        _fail(me, video ? "reading a video sample" : "reading an audio sample", rv);
        return -1;
    }
    // 2 means that the track may still grow: nothing is marked done and a later poll asks again. 0
    // is the real end of the track.
    if (rv == 2) return 0;
    if (rv == 0) {
        (video ? me->video_done : me->audio_done) = true;
        return 0;
    }
    if (video) {
        // The composition offset sent with a frame should not be negative, so the shift grows by
        // what is lacking and keeps that value for later samples. With a shift of 0 and an offset
        // of -3000 the shift becomes 3000 and the sum 0.
        int32_t sum = me->d2p_shift + t->frag->cts_offset;
        if (sum < 0) {
            tdu_log(LOG, TDU_LOG_WARNING, "rtmp_streamer_qtf: WARNING: negative d2p_qt=%d: adjust", sum);
            me->d2p_shift -= sum;
        }
        me->video_pending = true;
        // The decode time moves back by the same shift that _send_video adds to the composition
        // offset, so the presentation time stays position plus cts_offset. At scale 1/90, position
        // 9000 with shift 3000 gives 67 ms.
        me->video_ms = rtmp_qtf_scale_apply(me->video_pos - me->d2p_shift, me->video_scale);
    } else {
        me->audio_pending = true;
        me->audio_ms = rtmp_qtf_scale_apply(me->audio_pos, me->audio_scale);
    }
    return 1;
}

void _send_audio(rtmp_streamer_qtf* me) {
    const qtf_frag* f = me->audio->frag.get();
    int64_t before = me->audio_pos;
    // The sample counts as consumed before anything can go wrong, so one that is dropped or
    // unreadable is not met again and later timestamps stay right.
    me->audio_pos += f->duration;
    me->audio_pending = false;
    int64_t ts = me->audio_ms + me->audio_shift;
    if (ts <= DEBUG_UNTIL_MS)
        tdu_log(LOG, TDU_LOG_DEBUG, "rtmp: aac ts=%lld ts_ms=%lld skip=%d", (long long)before, (long long)ts,
                ts < 0 ? 1 : 0);
    // Negative after the shift means recorded before the first video frame, and there is no place
    // for it on the timeline.
    if (ts < 0) return;
    uint8_t* p = _prepare(me, f->size + 2, T_AUDIO, ts);
    if (!_read_sample(me, f, 2, "audio")) return;
    // FLV audio header: 0xAF marks AAC, and the second byte is 1 for a raw frame, where the
    // configuration record has 0. The real rate and channels come from that record.
    p[0] = 0xAF;
    p[1] = 0x01;
    me->samples_sent++;
    _post(me);
}

// False while the sample is not due yet.
bool _send_video(rtmp_streamer_qtf* me) {
    int64_t ts = me->video_ms + me->video_shift;
    // Returning before any state changes leaves the sample pending for a later timer tick. With
    // the publish confirmed at 5,000,000 us, a frame at 40 ms is due from 5,040,000 us. Audio has
    // no such test: it is held back only by having to precede the pending video sample.
    if (_now_us(me) < me->publish_start_us + ts * 1000) return false;
    const qtf_frag* f = me->video->frag.get();
    int32_t d2p_ms = int32_t(rtmp_qtf_scale_apply(int64_t(f->cts_offset) + me->d2p_shift, me->video_scale));
    if (d2p_ms < 0) tdu_log(LOG, TDU_LOG_WARNING, "rtmp_streamer_qtf: WARNING: negative d2p_ms=%d", d2p_ms);
    int64_t before = me->video_pos;
    me->video_pos += f->duration;
    me->video_pending = false;
    // Rounding to milliseconds, or a d2p_shift that has just grown, can give a timestamp no later
    // than the last one. Such a frame is consumed but not sent.
    bool skip = ts <= me->last_video_ms;
    if (ts <= DEBUG_UNTIL_MS)
        tdu_log(LOG, TDU_LOG_DEBUG, "rtmp: avc ts=%lld d2p=%d shift=%d ts_ms=%lld+%d skip=%d",
                (long long)before, f->cts_offset, me->d2p_shift, (long long)ts, d2p_ms, skip ? 1 : 0);
    if (skip) return true;
    me->last_video_ms = ts;
    uint8_t* p = _prepare(me, f->size + 5, T_VIDEO, ts);
    if (!_read_sample(me, f, 5, "video")) return true;
    // The sync flag, not the first NAL unit: an encoder's key frame may
    // start with an SEI.
    rtmp_qtf_video_tag_header(p, f->sync, d2p_ms);
    me->samples_sent++;
    _post(me);
    return true;
}

// One step of the feeder. A call posts at most one media message and then returns; the flags
// record how far it has come, so it can be called at any moment and resumes at the right stage.
void _poll(rtmp_streamer_qtf* me) {
    // After an error of the session (error_kind) nothing more is sent: the
    // owner closes.
    if (me->ended || me->failed || me->error_kind || me->msg.busy ||
        me->growing == RTMP_QTF_FEEDING_STOPPED || me->closing)
        return;
    if (!me->reader_open) {
        // Has to be set before the open, so that the reader accepts a recording that is still
        // incomplete.
        if (me->growing != RTMP_QTF_COMPLETE) qtf_reader_file_set_growing(me->reader.get(), true);
        int32_t rv = qtf_reader_file_open(me->reader.get(), me->path.c_str());
        // A growing recording may not be openable yet, so the failure is silent and the next tick
        // tries again.
        if (rv < 0) {
            if (me->growing == RTMP_QTF_COMPLETE) _fail(me, "opening the recording", rv);
            return;
        }
        me->reader_open = true;
        me->segmented = me->reader->mode == QTF_READER_MODE_SEGMENTED;
    }
    if (!me->video && !_take_tracks(me)) return;
    if (me->complete_pending) _apply_complete(me);
    // published means that the command has been sent, publish_started that the server has accepted
    // it. Polls between the two stop at the test below.
    if (!me->published) {
        if (!_publish(me)) {
            me->failed = true;
            rtmp_streamer_fail(me, RTMP_SESSION_NOT_SENT, "publish cannot be sent");
            return;
        }
        me->published = true;
    }
    if (!me->publish_started) return;
    // The decoder configurations go before any sample, audio first. Each takes a poll of its own,
    // because the message is busy until the first has gone out.
    if (!me->aac_sent) {
        auto* a = static_cast<qtf_track_aac*>(me->audio.get());
        uint8_t* p = _prepare(me, 2 + a->asc_length, T_AUDIO, 0);
        p[0] = 0xAF;
        p[1] = 0x00;
        memcpy(p + 2, a->asc, size_t(a->asc_length));
        me->aac_sent = true;
        _post(me);
        return;
    }
    if (!me->avc_sent) {
        const qtf_source* s = me->video->source.get();
        int32_t n = s && s->codec_config ? s->codec_config_length : 0;
        uint8_t* p = _prepare(me, 5 + n, T_VIDEO, 0);
        const uint8_t head[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
        memcpy(p, head, 5);
        if (n) memcpy(p + 5, s->codec_config, size_t(n));
        me->avc_sent = true;
        _post(me);
        return;
    }
    // The done flags keep a finished track from being asked again, while the other one runs on to
    // its end.
    if (!me->video_pending && !me->video_done && _next_sample(me, true) < 0) return;
    if (!me->audio_pending && !me->audio_done && _next_sample(me, false) < 0) return;
    if (me->video_done && me->audio_done) {
        // A feeder that has sent nothing of its recording never reports success.
        if (me->samples_sent == 0) {
            tdu_log(LOG, TDU_LOG_ERROR, "rtmp_streamer_qtf: the recording holds no sample: nothing was sent");
            me->failed = true;
            _end(me, RTMP_STREAMER_EVENT_NO_MEDIA);
            return;
        }
        _end(me, RTMP_STREAMER_EVENT_END);
        return;
    }
    // Runs only between messages, so no sample is being read meanwhile. Each upper bound is the
    // position of that track's next sample to send, in the track's own units.
    if (me->purge && me->video_pos >= me->next_purge) {
        me->next_purge = me->video_pos + int64_t(RTMP_QTF_PURGE_SECONDS) * me->video->time_scale;
        qtf_source* vs = me->video->source.get();
        qtf_source* as = me->audio->source.get();
        if (vs && vs->can_purge()) vs->purge_sample_data(INT64_MIN, me->video_pos);
        if (as && as->can_purge()) as->purge_sample_data(INT64_MIN, me->audio_pos);
    }
    // Both tracks go in time order; once one has ended the other is sent to
    // its end.
    bool video = me->video_pending || me->video_done;
    bool audio = me->audio_pending || me->audio_done;
    // A growing track without a sample yet could still deliver the earlier one, so the order
    // cannot be decided and the poll waits.
    if (!video || !audio) return;
    // Set once, from the first video sample, and equal for both tracks, which keeps them in sync.
    // With first video at 120 ms the shift is -120: audio at 100 ms becomes -20 and is dropped,
    // audio at 140 ms goes out at 20.
    if (!me->shift_set && me->video_pending) {
        me->video_shift = me->audio_shift = -me->video_ms;
        me->shift_set = true;
    }
    // A finished track counts as infinitely late, so it does not hold back the progress mark.
    int64_t v_ms = me->video_pending ? me->video_ms + me->video_shift : INT64_MAX;
    int64_t a_ms = me->audio_pending ? me->audio_ms + me->audio_shift : INT64_MAX;
    // Both next samples lie at or past the mark, so everything before it has been dealt with. The
    // mark moves on by one second, but the event is raised only the first time.
    if (v_ms >= me->next_progress && a_ms >= me->next_progress) {
        me->next_progress += 1000;
        if (!me->first_second_sent) {
            me->first_second_sent = true;
            rtmp_streamer_raise_event(me, RTMP_STREAMER_EVENT_FIRST_SECOND);
        }
    }
    // The unshifted times can be compared because both shifts are equal. On a tie video goes
    // first.
    if (me->audio_pending && (!me->video_pending || me->audio_ms < me->video_ms)) {
        _send_audio(me);
        if (!me->msg.busy) _post_poll(me); // dropped: the next audio sample on the next poll
        return;
    }
    // Three outcomes: not due yet, and the timer will look again; posted, and _msg_done brings the
    // next poll; dropped, and a poll is queued here, since no completion will come.
    if (_send_video(me) && !me->msg.busy) _post_poll(me);
}

void _on_stream_created(rtmp_streamer* base) {
    auto* me = static_cast<rtmp_streamer_qtf*>(base);
    if (me->stream_id == 0) return; // nothing can be published
    me->msg.msg_stream_id = uint32_t(me->stream_id);
    me->timer = dispatch_source_create_timer(rtmp_streamer_queue(me), me->clock);
    if (!me->timer) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot create the rtmp poll timer");
    // The timer's own reference. It is released in the cancel handler and not in _on_closing, so
    // the handlers have a live streamer until cancellation is through.
    c3_retain(me);
    dispatch_source_set_event_handler(me->timer.get(), [me] { _poll(me); });
    dispatch_source_set_cancel_handler(me->timer.get(), [me] { c3_release(me); });
    dispatch_source_set_timer(me->timer.get(), 0, RTMP_QTF_POLL_NS, RTMP_QTF_POLL_LEEWAY_NS);
    dispatch_resume(me->timer.get());
    _poll(me); // the first look at once, whatever the timer's clock
}

void _on_closing(rtmp_streamer* base) {
    auto* me = static_cast<rtmp_streamer_qtf*>(base);
    // There is no timer when the server never created a stream.
    if (!me->timer) return;
    dispatch_source_cancel(me->timer.get());
    me->timer = nullptr;
}

// Runs once the base streamer has closed. The order matters: tracks and reader let go of the
// files, then the directory may be deleted, then the owner is told, and last the reference taken
// by rtmp_streamer_qtf_close is dropped, after which me may be gone.
void _closed(void* ctx) {
    auto* me = static_cast<rtmp_streamer_qtf*>(ctx);
    bool was_segmented = me->segmented;
    me->video = nullptr;
    me->audio = nullptr;
    qtf_reader_file_close(me->reader.get());
    me->reader_open = false;
    if (me->purge && me->sent_to_end && was_segmented) {
        int32_t rv = tdu_remove_dir(me->path.c_str(), true);
        if (rv < 0)
            tdu_log(LOG, TDU_LOG_WARNING, "rtmp_streamer_qtf: cannot delete the recording %s (%d)",
                    tdu_log_escape(me->path.c_str()).c_str(), rv);
    }
    if (me->close_fn) me->close_fn(me->close_ctx);
    c3_release(me);
}

} // namespace

// Reducing keeps the product in rtmp_qtf_scale_apply small: 48,000 gives 1/48 and 44,100 gives
// 10/441. A scale of zero or less is treated as 1000, so den is never zero.
rtmp_qtf_scale rtmp_qtf_scale_of(int32_t time_scale) {
    rtmp_qtf_scale s = {1000, time_scale > 0 ? time_scale : 1000};
    int32_t g = tdu_gcd_i32(s.num, s.den);
    if (g >= 2) {
        s.num /= g;
        s.den /= g;
    }
    return s;
}

int64_t rtmp_qtf_scale_apply(int64_t v, rtmp_qtf_scale s) {
    int64_t n = v * s.num;
    // Division truncates towards zero, so the remainder has the sign of n and decides whether to
    // step one further away. 3003 at 1/90 gives 33 remainder 33 and stays 33; -45 gives 0
    // remainder -45 and becomes -1. The sign is taken from n because a quotient of 0 has none.
    int64_t q = n / s.den, r = n % s.den;
    if (2 * (r < 0 ? -r : r) >= s.den) q += n < 0 ? -1 : 1;
    return q;
}

void rtmp_qtf_video_tag_header(uint8_t out[5], bool key_frame, int32_t cts_ms) {
    out[0] = key_frame ? 0x17 : 0x27;
    out[1] = 1;
    // The mask keeps the low 24 bits in two's complement: 40 is written as 00 00 28, -1 as FF FF
    // FF.
    tdu_bw_be_at(out + 2, uint32_t(cts_ms) & 0xFFFFFF, 3);
}

rtmp_streamer_qtf::rtmp_streamer_qtf() {
    clazz = &rtmp_streamer_qtf_class;
}

rtmp_streamer_qtf::~rtmp_streamer_qtf() = default;

c3_ref<rtmp_streamer_qtf> rtmp_streamer_qtf_create(tdu_clock* clock, tdu_clock* session_clock) {
    auto* me = new (std::nothrow) rtmp_streamer_qtf();
    if (!me) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
    rtmp_streamer_init(me, session_clock);
    me->clock = clock;
    me->reader = qtf_reader_file_create();
    // The hooks connect the feeder to the base streamer: the first starts the polling, the second
    // ends it.
    me->stream_created_hook = _on_stream_created;
    me->closing_hook = _on_closing;
    me->msg.completion = _msg_done;
    me->msg.completion_ctx = me;
    return c3_ref<rtmp_streamer_qtf>::adopt(me);
}

void rtmp_streamer_qtf_set_growing(rtmp_streamer_qtf* me, int32_t growing) {
    // A plain write from the caller's thread, while _poll reads the field on the connection's
    // queue; hence only before open.
    me->growing = growing;
}

void rtmp_streamer_qtf_set_purge(rtmp_streamer_qtf* me, bool purge) {
    me->purge = purge;
}

bool rtmp_streamer_qtf_open(rtmp_streamer_qtf* me, esocket* io, const char* path, const char* url,
                            const char* name, const rtmp_streamer_qtf_rates* rates) {
    // All of this is stored before the streamer opens, because polling starts as soon as the
    // stream has been created. rates must not be null; a null path becomes an empty one.
    me->path = path ? path : "";
    me->rates = *rates;
    me->next_progress = 1000;
    return rtmp_streamer_open(me, io, url, name);
}

void rtmp_streamer_qtf_set_complete(rtmp_streamer_qtf* me) {
    dispatch_queue* q = rtmp_streamer_queue(me);
    // Both fields change in one queue item, so no poll sees the new state without the pending
    // request to tell the reader.
    auto apply = [me] {
        me->growing = RTMP_QTF_COMPLETE;
        me->complete_pending = true;
    };
    if (!q) {
        apply();
        return;
    }
    c3_ref<rtmp_streamer_qtf> ref = c3_ref<rtmp_streamer_qtf>::retain(me);
    dispatch_async(q, [ref, apply] { apply(); });
}

void rtmp_streamer_qtf_set_stalled(rtmp_streamer_qtf* me) {
    dispatch_queue* q = rtmp_streamer_queue(me);
    if (!q) return;
    c3_ref<rtmp_streamer_qtf> ref = c3_ref<rtmp_streamer_qtf>::retain(me);
    dispatch_async(q, [ref] {
        rtmp_streamer_qtf* f = ref.get();
        // Checked on the queue and not at the call, since the feeder may have ended or begun
        // closing in between; this way event 6 does not follow another ending.
        if (f->ended || f->failed || f->error_kind || f->closing) return;
        tdu_log(
            LOG, TDU_LOG_ERROR,
            "rtmp_streamer_qtf: the recording has stopped growing before it was complete: it cannot be sent");
        f->failed = true;
        _end(f, RTMP_STREAMER_EVENT_NO_MEDIA);
    });
}

void rtmp_streamer_qtf_stop_feeding(rtmp_streamer_qtf* me, dispatch_queue* queue, void* context,
                                    void (*fn)(void* context)) {
    c3_ref<rtmp_streamer_qtf> ref = c3_ref<rtmp_streamer_qtf>::retain(me);
    c3_ref<dispatch_queue> back = c3_ref<dispatch_queue>::retain(queue);
    // Polls run on the same queue, so none is halfway through when the flag is set, and fn is
    // posted only afterwards. A message posted earlier may still be in flight. Without a queue or
    // fn, feeding just stops unreported.
    auto step = [ref, back, context, fn] {
        ref->growing = RTMP_QTF_FEEDING_STOPPED;
        if (back && fn) dispatch_async(back.get(), [context, fn] { fn(context); });
    };
    dispatch_queue* q = rtmp_streamer_queue(me);
    if (q)
        dispatch_async(q, step);
    else
        step();
}

void rtmp_streamer_qtf_close(rtmp_streamer_qtf* me, bool abort, void* context, void (*fn)(void* context)) {
    // Stored before the close begins, because _closed reads both. The reference taken below keeps
    // the streamer alive until that callback has finished, even if the owner drops its own at
    // once.
    me->close_fn = fn;
    me->close_ctx = context;
    c3_retain(me);
    rtmp_streamer_close(me, abort, me, _closed);
}
