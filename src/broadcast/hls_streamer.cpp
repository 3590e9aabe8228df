/*
 * Feeds a recording through a transport-stream multiplexer into an upload destination, one step at
 * a time. _cycle picks the step from state; the step either sets the next state and posts another
 * _cycle, or leaves a waiting state that a destination event, the timer or an owner's request ends
 * later. Samples pass from the reader's tracks through the mux's inputs to the destination's
 * emitter, which is attached again whenever the mux is replaced. Source and destination have to be
 * set before the start. After it, the steps share their fields without a lock because they run on
 * one queue. Failures go through _fail, a normal end through _finish.
 */
#include "broadcast/hls_streamer.hpp"

#include "broadcast/hls_dest_http.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "media/mpegts/ts_input.hpp"

#include <charconv>
#include <climits>
#include <cstring>

const c3_class hls_streamer_class = {"hls_streamer", &c3_obj_class};

namespace {

constexpr const char* MODULE = "hls_streamer";
constexpr const char* CHANNEL_KEY = "com.tovarine.channel";
// An input stopped at its window's limit with samples to follow.
constexpr int32_t STOPPED_AT_WINDOW_LIMIT = TS_INPUT_STATE_SEGMENT_END & ~TS_INPUT_STATE_FLAG_END;

// Indexed by the state number, so the order has to match the HLS_STREAMER_STATE constants: entry
// 10 is "EMIT", entry 18 "ERROR". A new state needs its name at the same position, and the upper
// bound in hls_streamer_state_name has to follow.
const char* const STATE_NAMES[] = {
    "NONE",
    "BEGIN",
    "BEGIN_WAIT",
    "BEGIN_BROADCAST",
    "BEGIN_BROADCAST_WAIT",
    "BEGIN_SEG",
    "BEGIN_SEG_WAIT",
    "WAIT_TO_EMIT_START",
    "EMIT_START",
    "WAIT_TO_EMIT",
    "EMIT",
    "END_SEG",
    "END_SEG_WAIT",
    "NEXT",
    "END_BROADCAST",
    "END_BROADCAST_WAIT",
    "CANCELLING",
    "END",
    "ERROR",
};

using step_fn = void (*)(hls_streamer*);

// Runs step on the queue; the posted item keeps the streamer alive until it
// has run.
void _post(hls_streamer* me, step_fn step) {
    c3_ref<hls_streamer> ref = c3_ref<hls_streamer>::retain(me);
    dispatch_async(me->queue.get(), [ref, step] { step(ref.get()); });
}

// Declared ahead because the steps that _cycle calls use _continue, which in turn posts _cycle.
void _cycle(hls_streamer* me);

// Posts the next step instead of calling it. The stack stays flat however long the recording is,
// and a cancel, a stop or a destination event already queued gets its turn between two steps.
void _continue(hls_streamer* me) {
    _post(me, _cycle);
}

// Inputs stand in the order _begin added them: video first if there is one, then audio. NULL past
// the last one lets _waits_for_data probe two places when there is only one track; callers that
// dereference input 0 directly rely on _begin having added at least one.
ts_input_pes* _input(const hls_streamer* me, int32_t i) {
    if (i >= me->mux->inputs->count) return nullptr;
    return static_cast<ts_input_pes*>(c3_obj_list_get(me->mux->inputs.get(), i));
}

// Without an event queue the event is only logged. Otherwise callback and context are taken now,
// so setting another callback later does not redirect an event already posted. The posted item
// keeps the streamer alive, but not what context points to.
void _fire(hls_streamer* me, int32_t event) {
    if (!me->event_queue) {
        tdu_log(MODULE, TDU_LOG_INFO, "hls_streamer: fire event %d", event);
        return;
    }
    c3_ref<hls_streamer> ref = c3_ref<hls_streamer>::retain(me);
    hls_streamer_event_fn fn = me->event_callback;
    void* context = me->event_context;
    dispatch_async(me->event_queue.get(), [ref, fn, context, event] {
        tdu_log(MODULE, TDU_LOG_INFO, "hls_streamer: fire event %d", event);
        if (fn) fn(context, event);
    });
}

// The timer's cancel handler gives back the streamer's reference it held.
void _end_timer(hls_streamer* me) {
    // A second call finds no timer and does nothing, so the reference is given back once per
    // timer.
    if (!me->timer) return;
    dispatch_source_cancel(me->timer.get());
    me->timer = nullptr;
}

// The log line comes first, while state still names the step that failed. ERROR and the code are
// set before the destination is cancelled, because _end_cancel tells a failure from a plain cancel
// by that state, and the owner reads error when event 3 arrives.
void _fail(hls_streamer* me, int32_t rc) {
    tdu_log(MODULE, TDU_LOG_WARNING, "hls_streamer: failed in %s, error %d",
            hls_streamer_state_name(me->state), rc);
    me->state = HLS_STREAMER_STATE_ERROR;
    me->error = rc;
    // 0 means the destination still has something to wind up and will report it; any other result
    // means no such event is awaited, so the failure is reported here.
    if (me->dest->cancel() != 0) {
        _fire(me, HLS_STREAMER_EVENT_FAILED);
        _end_timer(me);
    }
    // Otherwise the destination's event 7 completes the failure.
}

// Reached when the destination has nothing left in flight. ERROR stays ERROR and gives event 3, so
// a failure being wound up is not reported as a cancel.
void _end_cancel(hls_streamer* me) {
    if (me->state == HLS_STREAMER_STATE_ERROR) {
        _fire(me, HLS_STREAMER_EVENT_FAILED);
    } else {
        me->state = HLS_STREAMER_STATE_END;
        _fire(me, HLS_STREAMER_EVENT_CANCELLED);
    }
    _end_timer(me);
}

// While the recording grows, what is not there yet is tried again at the
// next tick of the timer.
void _retry_later(hls_streamer* me, int32_t rc) {
    // FEEDING_STOPPED waits just like GROWING, and rc is dropped. Only for a complete recording is
    // the same rc final, since no later look could find more.
    if (me->growing != HLS_STREAMER_COMPLETE) {
        me->state = HLS_STREAMER_STATE_BEGIN_WAIT;
    } else {
        _fail(me, rc);
    }
}

// 1 the track is open, 0 the streamer waits or failed.
int32_t _open_track(hls_streamer* me, qtf_track* t) {
    // Lets _begin run again from its top after a wait: a track opened in an earlier attempt is not
    // opened twice.
    if (t->opened) return 1;
    int32_t rv = qtf_track_open(t);
    if (rv == 2) {
        me->state = HLS_STREAMER_STATE_BEGIN_WAIT;
        return 0;
    }
    if (rv < 0) {
        _fail(me, rv);
        return 0;
    }
    return 1;
}

// 1 the tracks are known, 0 the streamer waits or failed.
int32_t _take_tracks(hls_streamer* me) {
    // Each attempt scans from the first track again, because a failed scan keeps none of its
    // finds.
    int32_t rv = me->reader->track_rewind();
    if (rv < 0) {
        _retry_later(me, rv);
        return 0;
    }
    for (;;) {
        c3_ref<qtf_track> t;
        rv = me->reader->track_get_next(&t);
        if (rv < 0) {
            // Both are dropped because _begin scans again only while neither is set. If an audio
            // track found before the failure stayed, the next attempt would take the scan as done
            // and stream without the video.
            me->audio_track = nullptr;
            me->video_track = nullptr;
            _retry_later(me, rv);
            return 0;
        }
        if (rv == 0) break;
        // The first track of each codec wins; further ones and other codecs are passed over.
        if (t->codec == QTF_TRACK_CODEC_AAC && !me->audio_track) {
            me->audio_track = t;
        } else if (t->codec == QTF_TRACK_CODEC_AVC && !me->video_track) {
            me->video_track = t;
        }
    }
    // The scan itself succeeded here, so this fails at once, even for a growing recording, instead
    // of going through _retry_later.
    if (!me->audio_track && !me->video_track) {
        _fail(me, TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "the recording has neither an AAC nor an H.264 track"));
        return 0;
    }
    return 1;
}

// The recording's channel, counted from 0, is the destination's angle
// counted from 1.
void _take_angle(hls_streamer* me) {
    const char* v = qtf_reader_get_metadata(me->reader.get(), CHANNEL_KEY);
    if (!v) return;
    int32_t channel = 0;
    const char* end = v + strlen(v);
    auto [p, ec] = std::from_chars(v, end, channel);
    // The whole text has to be one decimal number: "2" gives angle 3, while "2x", " 2" and an
    // empty text are ignored and leave the angle as it was. INT32_MAX is refused because adding 1
    // would overflow.
    if (ec != std::errc() || p != end || channel < 0 || channel == INT32_MAX) {
        tdu_log(MODULE, TDU_LOG_WARNING, "hls_streamer: ignoring the channel \"%s\" of the recording",
                tdu_log_escape(v).c_str());
        return;
    }
    me->dest->angle = channel + 1;
}

c3_ref<ts_input_pes> _make_input(qtf_track* t, bool avc) {
    c3_ref<ts_input_pes> in;
    if (avc) {
        in = ts_input_avc_create();
    } else {
        in = ts_input_aac_create();
    }
    ts_input_pes_set_track(in.get(), t);
    qtf_track_reset(t);
    return in;
}

// May run several times, once per tick while the recording lacks something. Each part that
// succeeded is remembered (reader_opened, the track fields, opened) and skipped next time. The
// inputs are added only after the last point that can wait, so a retry cannot add them twice.
void _begin(hls_streamer* me) {
    int32_t rv;
    if (!me->reader_opened) {
        rv = qtf_reader_file_open(me->reader.get(), me->source_path.c_str());
        if (rv < 0) {
            _retry_later(me, rv);
            return;
        }
        me->reader_opened = true;
    }
    if (!me->audio_track && !me->video_track && !_take_tracks(me)) return;
    if (me->audio_track && !_open_track(me, me->audio_track.get())) return;
    if (me->video_track) {
        if (!_open_track(me, me->video_track.get())) return;
        // The codec alone does not prove the object's class, so the cast is guarded; for another
        // class the destination's width and height stay untouched. They are set here, ahead of the
        // begin_broadcast step.
        if (c3_is_kind_of(me->video_track.get(), &qtf_track_video_class)) {
            auto* v = static_cast<qtf_track_video*>(me->video_track.get());
            me->dest->width = v->pic_width;
            me->dest->height = v->pic_height;
        }
    }
    _take_angle(me);
    // The order matters: input 0 sets the segment length, decides in _next whether another segment
    // follows and gives the reported duration. Video therefore leads whenever there is a video
    // track.
    if (me->video_track) ts_mux_add_input(me->mux.get(), _make_input(me->video_track.get(), true).get());
    if (me->audio_track) ts_mux_add_input(me->mux.get(), _make_input(me->audio_track.get(), false).get());
    // The first window is open at its start: a stream with B-frames decodes
    // its first key frame before time 0, and AAC its priming frame; a window
    // from 0 would drop them.
    for (int32_t i = 0; i < me->mux->inputs->count; i++) {
        ts_input_pes* in = _input(me, i);
        // Only the first input gets an end, in its own track's units: with a time scale of 600 it
        // is 9 * 600 = 5400. The product is formed in 64 bits, so a large time scale cannot
        // overflow it.
        int64_t end = i == 0 ? int64_t(HLS_STREAMER_SEGMENT_SECONDS) * in->_track->time_scale : INT64_MAX;
        ts_input_pes_set_limits(in, INT64_MIN, end);
    }
    rv = ts_mux_start_feeding(me->mux.get());
    // Fails outright rather than waiting: the inputs are in the mux by now, and another run of
    // _begin would add them again.
    if (rv < 0) {
        _fail(me, rv);
        return;
    }
    me->state = HLS_STREAMER_STATE_BEGIN_BROADCAST;
    _continue(me);
}

// Applies a pending "the recording is complete": plain movie files stop
// waiting for data and take an incomplete fragment as their end.
void _apply_source_complete(hls_streamer* me) {
    qtf_reader_file_set_growing(me->reader.get(), false);
    for (qtf_track* t : {me->audio_track.get(), me->video_track.get()}) {
        // Tests for exactly this class, so a source of a derived class is left alone.
        if (t && c3_is_class(t->source.get(), &qtf_source_file_class))
            qtf_source_file_set_growing(static_cast<qtf_source_file*>(t->source.get()), false);
    }
    // Cleared so that later pumps of the same recording skip this work.
    me->source_complete_pending = false;
}

// One pump per step. Its result decides the way on: negative fails, 2 parks until data or room in
// the sink turns up, 0 closes the segment, anything else pumps again.
void _emit(hls_streamer* me) {
    // Checked on each entry, because a tick or a sink-ready event can still lead back here after a
    // stop; the streamer then parks again without pumping.
    if (me->growing == HLS_STREAMER_FEEDING_STOPPED) {
        me->state = HLS_STREAMER_STATE_WAIT_TO_EMIT;
        return;
    }
    // Done right before the pump, so that this pump already sees the end of the data instead of
    // reporting another wait.
    if (me->source_complete_pending) _apply_source_complete(me);
    int32_t rv = ts_mux_pump(me->mux.get());
    if (rv < 0) {
        _fail(me, rv);
    } else if (rv == 2) {
        me->state = HLS_STREAMER_STATE_WAIT_TO_EMIT; // the timer looks again
    } else if (rv == 0) {
        me->state = HLS_STREAMER_STATE_END_SEG;
        _continue(me);
    } else {
        _continue(me);
    }
}

// The first input's window from its start (for the open first window: its
// first sample) to where it stopped, in seconds; 0 for a window that took no
// sample (the open one has no start then).
double _segment_duration(const hls_streamer* me) {
    const ts_input_pes* in = _input(me, 0);
    int32_t scale = in->_track->time_scale;
    if (scale <= 0 || !in->_taken) return 0;
    // Example with a time scale of 600: a second window starting at 5400 that stopped at 10860
    // lasts 5460 / 600 = 9.1 s. For the open first window, a first sample at -20 and a stop at
    // 5400 give 5420 / 600, about 9.03 s.
    int64_t start = in->window_start == INT64_MIN ? in->window_first_dts : in->window_start;
    return double(in->end_position - start) / scale;
}

// The source data of every segment before the one whose upload has just
// begun: that upload could begin only after the segment before it was
// uploaded without failure.
void _purge_one_behind(hls_streamer* me) {
    // Capped at 2, the size of purge_end.
    int32_t n = me->mux->inputs->count < 2 ? me->mux->inputs->count : 2;
    // Purging uses the ends noted one call earlier, and only then are they replaced. If input 0
    // ends its segments at 5400 and 10800, the first call purges nothing and notes 5400; the
    // second purges up to 5400 and notes 10800. Swapping the two loops would purge the segment
    // whose upload has just begun.
    for (int32_t i = 0; i < n && me->purge_end_known; i++) {
        qtf_source* s = _input(me, i)->_track->source.get();
        if (s && s->can_purge()) s->purge_sample_data(INT64_MIN, me->purge_end[i]);
    }
    for (int32_t i = 0; i < n; i++)
        me->purge_end[i] = _input(me, i)->end_position;
    me->purge_end_known = true;
}

// Runs once the destination has accepted the end of a segment. Input 0 alone decides: stopped at
// its window's limit it has samples left and another segment begins; otherwise its track is at the
// end and the broadcast is closed.
void _next(hls_streamer* me) {
    const ts_input_pes* first = _input(me, 0);
    if ((first->state & STOPPED_AT_WINDOW_LIMIT) != 0) {
        if (me->remove_source) _purge_one_behind(me);
        ts_mux_restart_segment(me->mux.get());
        me->segment_index++;
        me->state = HLS_STREAMER_STATE_BEGIN_SEG;
    } else {
        me->state = HLS_STREAMER_STATE_END_BROADCAST;
    }
    _continue(me);
}

// Drops what the inputs hold, so that they can be released at any point.
void _drop_inputs(hls_streamer* me) {
    for (int32_t i = 0; i < me->mux->inputs->count; i++)
        ts_input_buf_clear(_input(me, i));
}

void _finish(hls_streamer* me) {
    // Everything that can hold the recording's files is let go before the removal: inputs, tracks,
    // the old mux, then the reader. Without remove_source these stay until the next start or the
    // streamer's destruction.
    if (me->remove_source) {
        _drop_inputs(me);
        me->audio_track = nullptr;
        me->video_track = nullptr;
        me->mux = ts_mux_create(); // the inputs hold the tracks and their files
        // The fresh mux is never left NULL or without its emitter, because a later start and the
        // destructor go on using the field.
        if (me->dest) ts_mux_set_emitter(me->mux.get(), me->dest->get_emitter());
        qtf_reader_file_close(me->reader.get());
        // A recording may be a folder or a single file, and each needs its own removal call.
        int32_t rv = tdu_is_dir(me->source_path.c_str()) ? tdu_remove_dir(me->source_path.c_str(), true)
                                                         : tdu_remove_file(me->source_path.c_str());
        // Only logged: the upload is complete by now, so the streamer still ends with event 1.
        if (rv < 0)
            tdu_log(MODULE, TDU_LOG_WARNING, "hls_streamer: cannot remove the recording %s (error %d)",
                    tdu_log_escape(me->source_path.c_str()).c_str(), rv);
    }
    me->state = HLS_STREAMER_STATE_END;
    _fire(me, HLS_STREAMER_EVENT_FINISHED);
    _end_timer(me);
}

// An int operation of the destination: negative fails, 0 waits in wait_state,
// positive goes on in next_state.
void _dest_step(hls_streamer* me, int32_t rv, int32_t wait_state, int32_t next_state) {
    if (rv < 0) {
        _fail(me, rv);
    } else if (rv == 0) {
        me->state = wait_state;
    } else {
        me->state = next_state;
        _continue(me);
    }
}

// The recording gave nothing at all: the first segment ended with the first
// input at its track's end and no input took a sample.
bool _nothing_to_send(const hls_streamer* me) {
    // Applies to the first segment only. If segment 3 turns out empty, earlier ones were already
    // sent and the broadcast may end normally.
    if (me->segment_index != 0 || (_input(me, 0)->state & STOPPED_AT_WINDOW_LIMIT) != 0) return false;
    for (int32_t i = 0; i < me->mux->inputs->count; i++)
        if (_input(me, i)->_taken) return false;
    return true;
}

void _end_segment(hls_streamer* me) {
    // A streamer that has sent nothing of its recording never reports success.
    if (_nothing_to_send(me)) {
        _fail(me, TDU_ERR(TDU_ERR_NO_ELEMENT, "%s", "the recording holds no sample"));
        return;
    }
    // The duration is taken here, while input 0 still describes the window just finished; _next
    // restarts the mux for the following one.
    _dest_step(me, me->dest->end_segment(_segment_duration(me)), HLS_STREAMER_STATE_END_SEG_WAIT,
               HLS_STREAMER_STATE_NEXT);
}

// Runs exactly one step. Waiting, cancelling and ended states fall to the default, so a step
// posted before a failure or a cancel does nothing when its turn comes.
void _cycle(hls_streamer* me) {
    me->steps++;
    switch (me->state) {
    case HLS_STREAMER_STATE_BEGIN:
        _begin(me);
        break;
    case HLS_STREAMER_STATE_BEGIN_BROADCAST:
        _dest_step(me, me->dest->begin_broadcast(), HLS_STREAMER_STATE_BEGIN_BROADCAST_WAIT,
                   HLS_STREAMER_STATE_BEGIN_SEG);
        break;
    case HLS_STREAMER_STATE_BEGIN_SEG:
        _dest_step(me, me->dest->begin_segment(me->segment_index), HLS_STREAMER_STATE_BEGIN_SEG_WAIT,
                   HLS_STREAMER_STATE_EMIT_START);
        break;
    case HLS_STREAMER_STATE_EMIT_START: {
        int32_t rv = ts_mux_start_emitting(me->mux.get());
        if (rv < 0) {
            _fail(me, rv);
        } else if (rv == 1) {
            // Left only by the destination's sink-ready event, which leads back to EMIT_START; the
            // timer does not look at this state.
            me->state = HLS_STREAMER_STATE_WAIT_TO_EMIT_START;
        } else {
            me->state = HLS_STREAMER_STATE_EMIT;
            _continue(me);
        }
        break;
    }
    case HLS_STREAMER_STATE_EMIT:
        _emit(me);
        break;
    case HLS_STREAMER_STATE_END_SEG:
        _end_segment(me);
        break;
    case HLS_STREAMER_STATE_NEXT:
        _next(me);
        break;
    // Not done through _dest_step, because success leads straight into _finish and not to another
    // state.
    case HLS_STREAMER_STATE_END_BROADCAST: {
        int32_t rv = me->dest->end_broadcast();
        if (rv < 0) {
            _fail(me, rv);
        } else if (rv == 0) {
            me->state = HLS_STREAMER_STATE_END_BROADCAST_WAIT;
        } else {
            _finish(me);
        }
        break;
    }
    default:
        break;
    }
}

// Two places are enough, since _begin adds at most one video and one audio input.
bool _waits_for_data(const hls_streamer* me) {
    for (int32_t i = 0; i < 2; i++) {
        const ts_input_pes* in = _input(me, i);
        if (in && in->state == TS_INPUT_STATE_WAITING_FOR_DATA) return true;
    }
    return false;
}

// WAIT_TO_EMIT has two causes, and the timer serves only the lack of source data. If no input
// waits for data, the sink is what holds things up and its own event goes on. The state changes
// before the step is posted, so a second tick ahead of that step posts nothing more.
void _tick(hls_streamer* me) {
    if (me->state == HLS_STREAMER_STATE_WAIT_TO_EMIT && _waits_for_data(me)) {
        me->state = HLS_STREAMER_STATE_EMIT;
        _continue(me);
    } else if (me->state == HLS_STREAMER_STATE_BEGIN_WAIT) {
        me->state = HLS_STREAMER_STATE_BEGIN;
        _continue(me);
    }
}

// Each event counts only in the state that waits for it, so a late or repeated one changes
// nothing. context is the plain pointer given in hls_streamer_set_dest_url, where no reference is
// taken for it.
void _on_dest_event(void* context, int32_t event) {
    auto* me = static_cast<hls_streamer*>(context);
    int32_t s = me->state;
    switch (event) {
    case HLS_DEST_EVENT_SINK_READY:
        if (s == HLS_STREAMER_STATE_WAIT_TO_EMIT || s == HLS_STREAMER_STATE_WAIT_TO_EMIT_START) {
            // Goes back to the step that was interrupted, since emitting must have started before
            // the mux is pumped.
            me->state = s == HLS_STREAMER_STATE_WAIT_TO_EMIT ? HLS_STREAMER_STATE_EMIT
                                                             : HLS_STREAMER_STATE_EMIT_START;
            _continue(me);
        }
        break;
    case HLS_DEST_EVENT_BROADCAST_BEGUN:
        if (s == HLS_STREAMER_STATE_BEGIN_BROADCAST_WAIT) {
            me->state = HLS_STREAMER_STATE_BEGIN_SEG;
            _continue(me);
        }
        break;
    case HLS_DEST_EVENT_BROADCAST_ENDED:
        if (s == HLS_STREAMER_STATE_END_BROADCAST_WAIT) _finish(me);
        break;
    case HLS_DEST_EVENT_SEGMENT_BEGUN:
        if (s == HLS_STREAMER_STATE_BEGIN_SEG_WAIT) {
            me->state = HLS_STREAMER_STATE_EMIT_START;
            _continue(me);
        }
        break;
    case HLS_DEST_EVENT_SEGMENT_ENDED:
        if (s == HLS_STREAMER_STATE_END_SEG_WAIT) {
            me->state = HLS_STREAMER_STATE_NEXT;
            _continue(me);
        }
        break;
    case HLS_DEST_EVENT_FAILED:
        // These are the states that wait on the destination. During ERROR and CANCELLING a failure
        // is passed over, because the wind-up already under way ends with the cancelled event.
        if (s == HLS_STREAMER_STATE_BEGIN_BROADCAST_WAIT || s == HLS_STREAMER_STATE_BEGIN_SEG_WAIT ||
            s == HLS_STREAMER_STATE_WAIT_TO_EMIT_START || s == HLS_STREAMER_STATE_WAIT_TO_EMIT ||
            s == HLS_STREAMER_STATE_END_SEG_WAIT || s == HLS_STREAMER_STATE_END_BROADCAST_WAIT)
            _fail(me, me->dest->error);
        break;
    case HLS_DEST_EVENT_CANCELLED:
        if (s == HLS_STREAMER_STATE_CANCELLING || s == HLS_STREAMER_STATE_ERROR) _end_cancel(me);
        break;
    default:
        break;
    }
}

// A new start after an end begins with fresh inputs over fresh tracks.
void _reset_for_start(hls_streamer* me) {
    // The inputs are emptied before the assignment below releases the old mux and them with it.
    // The reader object is kept and only closed, since the source can be set just once.
    _drop_inputs(me);
    me->mux = ts_mux_create();
    if (me->dest) ts_mux_set_emitter(me->mux.get(), me->dest->get_emitter());
    me->audio_track = nullptr;
    me->video_track = nullptr;
    qtf_reader_file_close(me->reader.get());
    me->reader_opened = false;
    me->segment_index = 0;
    me->purge_end_known = false;
}

void _start(hls_streamer* me) {
    tdu_log(MODULE, TDU_LOG_INFO, "hls_streamer: start");
    // A start while a run is under way is ignored; it would set up a second timer and begin again
    // in the middle of a segment.
    if (me->state != HLS_STREAMER_STATE_NONE && me->state != HLS_STREAMER_STATE_END &&
        me->state != HLS_STREAMER_STATE_ERROR)
        return;
    if (me->state != HLS_STREAMER_STATE_NONE) _reset_for_start(me);
    me->error = 0;
    me->state = HLS_STREAMER_STATE_BEGIN;
    me->timer = dispatch_source_create_timer(me->queue.get(), me->clock);
    // The timer's handlers use a bare pointer, so this extra reference keeps the streamer alive
    // while the timer exists. The cancel handler returns it, which makes _end_timer necessary on
    // every way to an end.
    hls_streamer* held = c3_retain(me);
    dispatch_source_set_event_handler(me->timer.get(), [held] { _tick(held); });
    dispatch_source_set_cancel_handler(me->timer.get(), [held] { c3_release(held); });
    // First tick at once, then one per second, with 100 ms of leeway.
    dispatch_source_set_timer(me->timer.get(), 0, NSEC_PER_SEC, 100 * NSEC_PER_MSEC);
    // A dispatch source is created suspended, so the handlers and the schedule are in place before
    // the first tick can fire.
    dispatch_resume(me->timer.get());
    // Called directly, as this already runs on the queue.
    _cycle(me);
}

void _cancel(hls_streamer* me) {
    tdu_log(MODULE, TDU_LOG_INFO, "hls_streamer: cancel");
    if (me->state == HLS_STREAMER_STATE_END || me->state == HLS_STREAMER_STATE_ERROR) {
        // The owner cannot know that the end was already on its way.
        tdu_log(MODULE, TDU_LOG_INFO, "hls_streamer: nothing to cancel in %s",
                hls_streamer_state_name(me->state));
        return;
    }
    // Without a destination nothing can be in flight, which counts as 1: the streamer ends at once
    // with event 2. With one, 0 means its cancelled event is still to come, and CANCELLING waits
    // for it.
    int32_t rv = me->dest ? me->dest->cancel() : 1;
    if (rv < 0) {
        _fail(me, rv);
    } else if (rv > 0) {
        _end_cancel(me);
    } else {
        me->state = HLS_STREAMER_STATE_CANCELLING;
    }
}

void _source_complete(hls_streamer* me) {
    me->growing = HLS_STREAMER_COMPLETE;
    // Only noted here; the next _emit passes it on to the reader and the sources.
    me->source_complete_pending = true;
    // Saves waiting for the next tick. In other states the flag stays set until emitting is
    // reached.
    if (me->state == HLS_STREAMER_STATE_WAIT_TO_EMIT) {
        me->state = HLS_STREAMER_STATE_EMIT;
        _continue(me);
    }
}

// The owner has given up on a recording that stopped growing before it was
// complete: the streamer fails unless it has not begun or is ending anyway.
void _source_stalled(hls_streamer* me) {
    if (me->state == HLS_STREAMER_STATE_NONE || me->state == HLS_STREAMER_STATE_END ||
        me->state == HLS_STREAMER_STATE_ERROR || me->state == HLS_STREAMER_STATE_CANCELLING)
        return;
    tdu_log(MODULE, TDU_LOG_ERROR, "hls_streamer: the recording has stopped growing before it was complete");
    _fail(me, TDU_ERR(TDU_ERR_TIMEOUT, "%s", "the recording has stopped growing before it was complete"));
}

} // namespace

// Only the buffered contents are dropped here; the members release the objects themselves
// afterwards. The mux is tested because it is set by hls_streamer_create, not by the constructor.
hls_streamer::~hls_streamer() {
    if (mux) _drop_inputs(this);
}

c3_ref<hls_streamer> hls_streamer_create(tdu_clock* clock) {
    auto me = c3_ref<hls_streamer>::adopt(new hls_streamer());
    me->mux = ts_mux_create();
    me->queue = dispatch_queue_create("hls");
    me->clock = clock;
    return me;
}

int32_t hls_streamer_set_source_path(hls_streamer* me, const char* path) {
    // An existing reader marks the source as set. The file is not touched here: a missing or
    // unreadable one shows up only in _begin, after the start.
    if (me->reader) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "the source is set already");
    if (!path) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "no source path");
    me->source_path = path;
    me->reader = qtf_reader_file_create();
    if (me->growing != HLS_STREAMER_COMPLETE) qtf_reader_file_set_growing(me->reader.get(), true);
    return 0;
}

void hls_streamer_set_growing(hls_streamer* me, int32_t growing) {
    me->growing = growing;
    // Together with the check in hls_streamer_set_source_path this lets the owner set path and
    // growing in either order.
    if (me->reader) qtf_reader_file_set_growing(me->reader.get(), growing != HLS_STREAMER_COMPLETE);
}

void hls_streamer_set_remove_source(hls_streamer* me, bool remove) {
    me->remove_source = remove;
}

int32_t hls_streamer_set_dest_url(hls_streamer* me, const char* url) {
    if (me->dest) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "the destination is set already");
    if (!url) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "no destination URL");
    me->dest_url = url;
    c3_ref<hls_dest_http> d = hls_dest_http_create(me->queue.get());
    // The destination shares the streamer's queue, so its events and the streamer's steps cannot
    // overlap.
    hls_dest_http_set_url(d.get(), url);
    d->set_event_callback(me, _on_dest_event);
    ts_mux_set_emitter(me->mux.get(), d->get_emitter());
    me->dest = d;
    return 0;
}

int32_t hls_streamer_set_dest_path(hls_streamer*, const char*) {
    tdu_log(MODULE, TDU_LOG_WARNING, "hls_streamer: a destination in a local folder is not available");
    return TDU_ERR_NOT_IMPLEMENTED;
}

int32_t hls_streamer_set_dest_property(hls_streamer* me, const char* key, const char* value) {
    // The URL has to be set first, as that call creates the destination.
    if (!me->dest) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no destination");
    me->dest->set_property(key, value);
    return 0;
}

void hls_streamer_set_event_callback(hls_streamer* me, dispatch_queue* queue, void* context,
                                     hls_streamer_event_fn fn) {
    me->event_queue = c3_ref<dispatch_queue>::retain(queue);
    me->event_context = context;
    me->event_callback = fn;
}

int32_t hls_streamer_start(hls_streamer* me) {
    // Only these two omissions are reported to the caller. Whatever goes wrong later, such as a
    // recording that cannot be opened, arrives as event 3.
    if (!me->reader) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no source to stream");
    if (!me->dest) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no destination to stream to");
    _post(me, _start);
    return 0;
}

void hls_streamer_set_source_complete(hls_streamer* me) {
    _post(me, _source_complete);
}

void hls_streamer_set_source_stalled(hls_streamer* me) {
    _post(me, _source_stalled);
}

void hls_streamer_stop(hls_streamer* me, dispatch_queue* queue, void* context, void (*fn)(void* context)) {
    c3_ref<hls_streamer> ref = c3_ref<hls_streamer>::retain(me);
    c3_ref<dispatch_queue> q = c3_ref<dispatch_queue>::retain(queue);
    // The queue is serial, so once fn is posted no earlier step is still running, and a later
    // _emit finds the stop and parks. The state itself is not changed here: a streamer still
    // beginning or waiting on its destination goes on until it would pump.
    dispatch_async(me->queue.get(), [ref, q, context, fn] {
        ref->growing = HLS_STREAMER_FEEDING_STOPPED;
        if (q && fn) dispatch_async(q.get(), [context, fn] { fn(context); });
    });
}

void hls_streamer_cancel(hls_streamer* me) {
    _post(me, _cancel);
}

const char* hls_streamer_state_name(int32_t state) {
    if (state < 0 || state > HLS_STREAMER_STATE_ERROR) return "?";
    return STATE_NAMES[state];
}

void hls_streamer_print_state(const hls_streamer* me) {
    tdu_log(MODULE, TDU_LOG_INFO, "HLS_STREAMER: state=%s (dumped)", hls_streamer_state_name(me->state));
}
