/*
 * Writes pushed audio segments and video frames, or frames pulled from a mixer, into a movie file
 * through the platform's asset writer. The format setters store values that start() turns into a
 * writer with at most one video and one audio input; closing finishes the file. Pushable callbacks
 * find the writer through their owner, and pushed media is dropped until a start time is fixed, by
 * the caller or by the first media allowed to do so. In real-time mode a push to a busy input
 * loses its media, while otherwise the caller has to wait for readiness before pushing.
 */
#include "source/mio/mio_mwriter_avf.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_media.hpp"
#include "media/qtr/qtf_scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>

const c3_class mio_mwriter_avf_class = {"mio_mwriter_avf", &mio_mwriter_class};

namespace {

// start() writes this item ahead of the caller's own metadata.
constexpr const char* kSoftwareKey = "com.apple.quicktime.software";
constexpr const char* kSoftwareName = "Tovarine";

// The cast does not check the class, so w must already be known to be this writer; the exported
// mixer entry point tests it before coming here.
mio_mwriter_avf* _me(mio_mwriter* w) {
    return static_cast<mio_mwriter_avf*>(w);
}
MIOMediaWriter* _w(mio_mwriter* w) {
    return _me(w)->writer;
}

// A contract violation by a caller that is not real time: reported, never
// fatal; the media is dropped.
void _contract_error(mio_mwriter_avf* me, const char* text) {
    tdu_log("mio_mwriter_avf", TDU_LOG_INFO, "%s", text);
    me->last_error = TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", text);
}

// Fixes the start once; a second call trips the assertion. With a writer present the session
// starts at once, otherwise start() opens it from the stored time. The listener hears of times
// taken from pushed media, not of one the caller set or one taken from a mixer pull.
void _fix_start(MIOMediaWriter* w, int64_t t, bool notify) {
    TDU_ASSERT(!w->_startTimeDefined);
    w->_startTimeDefined = true;
    w->_startTime = t;
    if (w->_writer) asset_writer_start_session(w->_writer.get(), t);
    if (notify && w->_startListenerFunction) w->_startListenerFunction(w->_startListenerContext, t);
}

// One line for a media item the asset writer refused: its error once it has
// failed, else its status.
void _report_append_failure(MIOMediaWriter* w, const char* media) {
    if (asset_writer_get_status(w->_writer.get()) == ASSET_WRITER_STATUS_FAILED)
        TDU_LOG_LIMITED("mio_mwriter_avf", TDU_LOG_WARNING, "mio_mwriter_avf: %s push error: %s", media,
                        asset_writer_get_error(w->_writer.get()).c_str());
    else
        TDU_LOG_LIMITED("mio_mwriter_avf", TDU_LOG_WARNING, "mio_mwriter_avf: %s push failed: status=%d",
                        media, asset_writer_get_status(w->_writer.get()));
}

// _ain is set only after start() has created the writer and the input was accepted, so testing it
// first also keeps a missing writer from being asked.
bool _audio_ready(MIOMediaWriter* w) {
    return w->_ain && asset_writer_audio_ready(w->_writer.get());
}
bool _video_ready(MIOMediaWriter* w) {
    return w->_vin && asset_writer_video_ready(w->_writer.get());
}

// An input that does not exist counts as busy: before start(), or in a file without audio, the
// audio flag stays set. Callers should therefore wait only for tracks they enabled.
uint32_t _get_busy_flags(mio_mwriter* mw) {
    uint32_t flags = 0;
    if (!_audio_ready(_w(mw))) flags |= MIO_MWRITER_BUSY_AUDIO;
    if (!_video_ready(_w(mw))) flags |= MIO_MWRITER_BUSY_VIDEO;
    MIOMediaWriter* w = _w(mw);
    // _error covers a start that failed, the status covers a writer that failed later on.
    if (w->_error || (w->_writer && asset_writer_get_status(w->_writer.get()) == ASSET_WRITER_STATUS_FAILED))
        flags |= MIO_MWRITER_FAILED;
    return flags;
}

// Polls every 2 ms and returns as soon as one of the requested inputs is ready, not both. The
// caller has to look at the returned flags to learn which one it may push to.
uint32_t _wait_ready(mio_mwriter* mw, bool audio, bool video, int32_t timeout_ms) {
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        uint32_t flags = _get_busy_flags(mw);
        if ((audio && !(flags & MIO_MWRITER_BUSY_AUDIO)) || (video && !(flags & MIO_MWRITER_BUSY_VIDEO)))
            return flags;
        // A timeout of -1 waits without limit. With 0 the flags are read once and returned, since
        // this test comes before the sleep.
        if (timeout_ms != -1 &&
            std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(timeout_ms))
            return flags;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Appends one segment at pos; true when it was written (or lost by an append
// failure of a writer that is not real time).
bool _append_audio(mio_mwriter_avf* me, int64_t pos, const mflow_pcm_seg* seg) {
    MIOMediaWriter* w = me->writer;
    mflow_pcm_seg s = *seg;
    mflow_pcm_seg mono{};
    bool seg_stereo = (seg->flags & MFLOW_PCM_BUF_FLAG_STEREO) != 0;
    // The segment is matched to the channel count the input was created with. Mono is widened by
    // pointing both channels at the same buffer, which copies nothing and takes no extra
    // reference.
    if (!seg_stereo && w->_audio_stereo) {
        s.right = s.left;
        s.flags |= MFLOW_PCM_BUF_FLAG_STEREO;
    } else if (seg_stereo && !w->_audio_stereo) {
        // The converted segment owns its buffer, which is released at the end of the function;
        // without a conversion mono.left stays null.
        mflow_pcm_stereo_to_mono_convert(me->stereo_to_mono.get(), seg, &mono);
        s = mono;
    }
    bool done = false;
    if (_audio_ready(w)) {
        c3_ref<sample_buffer> sb = mflow_pcm_to_cm_convert(&me->audio_ref, pos, &s);
        int32_t rv = sb ? asset_writer_append_audio(w->_writer.get(), sb.get()) : TDU_ERR_ILLEGAL_STATE;
        if (rv >= 0) {
            me->first_audio_push = false;
            // The position moves on only with audio that was written, so in real-time mode a lost
            // segment shows up as a gap at the next push and is filled with silence there.
            me->next_audio_pos = pos + s.slen;
            done = true;
        } else {
            _report_append_failure(w, "audio");
            // Without real time the position moves past the refused segment too. Otherwise the
            // next contiguous push would be taken for a jump and be rejected as a contract
            // violation.
            if (!w->_realtime) {
                me->first_audio_push = false;
                me->next_audio_pos = pos + s.slen;
            }
        }
    } else if (!w->_realtime) {
        _contract_error(me,
                        "mio_mwriter_avf: ERROR: cannot push audio to non-realtime writer when not ready");
    } else {
        tdu_log("mio_mwriter_avf", TDU_LOG_WARNING, "mio_mwriter_avf: WARNING: audio busy");
    }
    c3_release(mono.left);
    return done;
}

void _audio_begin(mflow_pcm_pushable* p, const mflow_pcm_def* def, const mflow_atime_ref* ref,
                  int64_t start_pos) {
    mio_mwriter_avf* me = _me((mio_mwriter*)p->owner.get());
    // One audio run at a time: several pushables may exist, but a begin must be matched by an end
    // before another begins.
    TDU_ASSERT(!me->_active_audio_pushable);
    me->_active_audio_pushable = p;
    me->audio_def = *def;
    me->audio_ref = *ref;
    MIOMediaWriter* w = me->writer;
    // The run's first position, converted to microseconds, becomes the start of the movie, before
    // any of its samples arrive.
    if (!w->_startTimeDefined && w->_startOnAudio) _fix_start(w, mflow_atime_to_us(ref, start_pos), true);
}

void _audio_push(mflow_pcm_pushable* p, int64_t pos, const mflow_pcm_seg* seg) {
    mio_mwriter_avf* me = _me((mio_mwriter*)p->owner.get());
    MIOMediaWriter* w = me->writer;
    // Audio that comes before a start time is known is dropped, for instance while the writer
    // waits for the first video frame to set it.
    if (!w->_startTimeDefined) return;
    mflow_pcm_seg s = *seg;
    // The first segment written is free to start anywhere; from then on e is the position where
    // the next one is expected.
    if (!me->first_audio_push) {
        int64_t e = me->next_audio_pos;
        int64_t n = s.slen;
        if (pos != e && !w->_realtime) {
            _contract_error(
                me, "mio_mwriter_avf: ERROR: non-contiguous audio not supported in non-realtime mode");
            return;
        }
        // The whole segment lies in what was already written. With e = 5000 and n = 1024 that is a
        // pos of 3976 or less.
        if (pos != e && pos <= e - n) {
            tdu_log("mio_mwriter_avf", TDU_LOG_INFO, "mio_mwriter_avf: skip redundant segment of %d samples",
                    (int)n);
            return;
        }
        // A partial overlap loses its head. With e = 5000, pos = 4800 and n = 1024, cut is 200 and
        // the remaining 824 samples go in at 5000.
        if (pos < e) {
            int64_t cut = e - pos;
            s.offset = (uint16_t)(s.offset + cut);
            s.slen = (uint16_t)(s.slen - cut);
            tdu_log("mio_mwriter_avf", TDU_LOG_INFO, "mio_mwriter_avf: skip %d redundant samples", (int)cut);
            pos = e;
        } else if (pos > e) {
            // A gap is filled by at most four times the length of the pushed segment, and by no
            // more than the 16-bit slen can hold, so one push never writes a long silence at once.
            // With n = 1024 and a gap of 10000, the first two pushes write 4096 samples of silence
            // each and drop their own audio; the third finds a gap of 3856, fills it and is
            // written itself.
            int64_t g = pos - e;
            mflow_pcm_seg silence{};
            silence.slen = (uint16_t)std::min<int64_t>({g, 4 * n, 65535});
            silence.flags = w->_audio_stereo ? MFLOW_PCM_BUF_FLAG_STEREO : 0;
            // If the silence was not written, the segment must not go in either, as it would land
            // past the hole; the next push tries the gap again.
            if (!_append_audio(me, e, &silence)) return;
            tdu_log("mio_mwriter_avf", TDU_LOG_INFO, "mio_mwriter_avf: fill audio gap of %lld samples",
                    (long long)silence.slen);
            if (me->next_audio_pos != pos) return; // the next segments go on filling
        }
    }
    _append_audio(me, pos, &s);
}

void _audio_end(mflow_pcm_pushable* p) {
    mio_mwriter_avf* me = _me((mio_mwriter*)p->owner.get());
    TDU_ASSERT(me->_active_audio_pushable);
    me->_active_audio_pushable = nullptr;
}

void _video_begin(mflow_vpushable* p) {
    mio_mwriter_avf* me = _me((mio_mwriter*)p->owner.get());
    // As with audio, one video run at a time; the destructor asserts that both runs have ended.
    TDU_ASSERT(!me->_active_video_pushable);
    me->_active_video_pushable = p;
}

void _video_end(mflow_vpushable* p) {
    mio_mwriter_avf* me = _me((mio_mwriter*)p->owner.get());
    TDU_ASSERT(me->_active_video_pushable);
    me->_active_video_pushable = nullptr;
}

void _video_set_frame_info(mflow_vpushable*, int, float, float) {}
void _video_set_time_base(mflow_vpushable*, int32_t) {}

void _video_push_raw_frame(mflow_vpushable*, int64_t, int, int, uint8_t*, uint8_t*, uint8_t*) {
    TDU_ASSERT(false); // the writer takes pixel buffers only
}

void _log_attachments(const pixel_buffer* pb, int32_t mode, const char* name) {
    auto list = pixel_buffer_get_attachments(pb, mode);
    if (list.empty()) return;
    // One line for the whole list: the sink writes whole lines only.
    std::string keys;
    for (auto& a : list)
        keys += " " + a.key;
    tdu_log("mio_mwriter_avf", TDU_LOG_INFO, "mio_mwriter_avf: %s={%s }", name, keys.c_str());
}

void _video_push_native_frame(mflow_vpushable* p, int64_t t, pixel_buffer* pb) {
    mio_mwriter_avf* me = _me((mio_mwriter*)p->owner.get());
    MIOMediaWriter* w = me->writer;
    // Logged for the first frame after each start(), even if that frame is then dropped for want
    // of a start time.
    if (me->first_frame_log) {
        me->first_frame_log = false;
        char type[5];
        TDU_LOG_LIMITED("mio_mwriter_avf", TDU_LOG_INFO, "mio_mwriter_avf: frame_size=%dx%d type=%s",
                        pixel_buffer_get_width(pb), pixel_buffer_get_height(pb),
                        qtf_fourcc_to_str(int32_t(pixel_buffer_get_pixel_format_type(pb)), type, true));
        _log_attachments(pb, PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE, "nonPropagatedVideoAttachments");
        _log_attachments(pb, PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE, "propagatedVideoAttachments");
    }
    // Frames are dropped until the start is known, unless video may define it; then this frame's
    // own time becomes the start and the frame is written at it.
    if (!w->_startTimeDefined) {
        if (!w->_startOnVideo) return;
        _fix_start(w, t, true);
    }
    if (_video_ready(w)) {
        if (asset_writer_append_pixel_buffer(w->_writer.get(), pb, t) < 0) {
            _report_append_failure(w, "video");
        }
    } else if (!w->_realtime) {
        _contract_error(me,
                        "mio_mwriter_avf: ERROR: cannot push video to non-realtime writer when not ready");
    } else {
        TDU_LOG_LIMITED("mio_mwriter_avf", TDU_LOG_WARNING,
                        "mio_mwriter_avf: WARNING: push_native_frame() busy");
    }
}

// A frame of the mixer pull that cannot be written: one line, kept as the
// last error, and the frame is gone.
int32_t _pull_drop(MIOMediaWriter* w, int32_t code, const char* text, int32_t rv) {
    TDU_LOG_LIMITED("mio_mwriter_avf", TDU_LOG_WARNING, "mio_mwriter_avf: %s (rv=%d)", text, rv);
    w->_me->last_error = TDU_ERR(code, "%s (rv=%d)", text, rv);
    return w->_me->last_error;
}

// The owner set here is what the callbacks cast back to the writer, so it must be set before the
// pushable is used. An empty reference means that it could not be created.
c3_ref<mflow_pcm_pushable> _new_audio_pushable(mio_mwriter* mw) {
    c3_ref<mflow_pcm_pushable> p = mflow_pcm_pushable_create();
    if (!p) return p;
    p->begin = _audio_begin;
    p->push_pcm = _audio_push;
    p->end = _audio_end;
    mflow_pcm_pushable_set_owner(p.get(), mw);
    return p;
}

c3_ref<mflow_vpushable> _new_video_pushable(mio_mwriter* mw) {
    c3_ref<mflow_vpushable> p = mflow_vpushable_create();
    if (!p) return p;
    p->begin = _video_begin;
    p->set_frame_info = _video_set_frame_info;
    p->set_time_base = _video_set_time_base;
    p->push_raw_frame = _video_push_raw_frame;
    p->push_native_frame = _video_push_native_frame;
    p->end = _video_end;
    mflow_vpushable_set_owner(p.get(), mw);
    return p;
}

bool _is_video_encoder_supported(mio_mwriter*, int32_t codec, int32_t, int32_t, bool) {
    // H.264 only: this platform has no HEVC encoder.
    return codec == 0;
}

struct _close_async_ctx {
    c3_ref<dispatch_queue> queue;
    void* ctx;
    void (*fn)(void*);
};

// The completion runs on the caller's queue, not on the thread that finishes the file. With no
// queue or no function the file is still finished, but nobody is told.
void _close_async(mio_mwriter* mw, dispatch_queue* queue, void* ctx, void (*fn)(void*)) {
    auto c =
        std::make_shared<_close_async_ctx>(_close_async_ctx{c3_ref<dispatch_queue>::retain(queue), ctx, fn});
    // The handler is destroyed on the finishing thread after it returns,
    // maybe after the completion has run: the reference to the caller's
    // queue goes with the completion instead.
    _w(mw)->closeWithCompletionHandler([c = std::move(c)]() mutable {
        if (!c->queue || !c->fn) return;
        // The raw pointer is taken before c is moved into the block, since c is empty afterwards.
        // The block then holds the queue until the completion has run.
        dispatch_queue* target = c->queue.get();
        dispatch_async(target, [c = std::move(c)] { c->fn(c->ctx); });
    });
}

} // namespace

bool mio_mwriter_avf_orientation_transform(int32_t degrees, double width, double height, double out[6]) {
    // The rotation or scale, then the translation applied in its space.
    double a, b, c, d, tx, ty;
    // Angles other than these three, 0 included, return false and leave out untouched, so start()
    // then sets no transform.
    switch (degrees) {
    case 90:
        a = 0, b = 1, c = -1, d = 0, tx = 0, ty = -height;
        break;
    case 180:
        a = -1, b = 0, c = 0, d = -1, tx = -width, ty = -height;
        break;
    case 270:
        a = 0, b = -1, c = 1, d = 0, tx = -width, ty = 0;
        break;
    default:
        return false;
    }
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
    // The offset is carried through the rotation, which brings the turned picture back to the
    // positive quadrant. For 90 degrees and 1920x1080, ty = -1080 and c = -1 give out[4] = 1080
    // and out[5] = 0: corner (0,0) goes to (1080,0) and (1920,1080) to (0,1920), a 1080x1920
    // picture.
    out[4] = a * tx + c * ty;
    out[5] = b * tx + d * ty;
    return true;
}

MIOMediaWriter::MIOMediaWriter(const char* path) : _path(path) {}

// Builds the writer from the stored settings, so the format setters have to be called before this.
// Returns false when a video input was asked for and cannot be made, when no track is left, or
// when writing cannot start.
bool MIOMediaWriter::start() {
    TDU_ASSERT(_video || _audio);
    _me->first_audio_push = true;
    _me->first_frame_log = true;
    // A file already at this path is removed, so its content is gone even if the start fails
    // further on.
    tdu_remove_file(_path.c_str());
    asset_writer_create(_path.c_str(), &_writer);
    // Times fixed before the file existed.
    if (_startTimeDefined) asset_writer_start_session(_writer.get(), _startTime);
    if (_endTimeDefined) asset_writer_end_session(_writer.get(), _endTime);
    asset_writer_add_metadata_item(_writer.get(), kSoftwareKey, kSoftwareName);
    for (const auto& e : _me->metadata)
        if (e.type == MIO_MWRITER_METADATA_TEXT)
            asset_writer_add_metadata_item(_writer.get(), e.key.c_str(), e.value.c_str());
    // Rounded to whole milliseconds: 1.23456 becomes 1.235. An interval of 0 or less leaves the
    // writer's own setting alone.
    if (_fragmentInterval > 0)
        asset_writer_set_movie_fragment_interval(_writer.get(), std::round(_fragmentInterval * 1000) / 1000);
    std::string error;
    if (_video) {
        if (_video_enc != 0) {
            error = _video_enc == 1 ? "HEVC encoder not supported"
                                    : "encoder " + std::to_string(_video_enc) + " not supported";
            TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", error.c_str());
        } else {
            asset_writer_video_settings vs{};
            vs.width = _width;
            vs.height = _height;
            vs.average_bit_rate = _video_bitrate;
            vs.max_key_frame_interval = _video_gop_length;
            vs.max_key_frame_interval_duration = _video_gop_duration;
            vs.allow_frame_reordering = _frame_reordering;
            vs.profile = _video_profile;
            // Square pixels leave par_h and par_v at zero, as the settings were initialized.
            if (_pixel_aspect_ratio != 1.0f)
                tdu_media_aspect_to_ratio(_pixel_aspect_ratio, &vs.par_h, &vs.par_v);
            vs.has_transform =
                mio_mwriter_avf_orientation_transform(_video_orientation, _width, _height, vs.transform);
            if (asset_writer_add_video_input(_writer.get(), &vs, _realtime) == 0)
                _vin = true;
            else
                error = "the video settings are refused";
        }
    }
    // Audio is not tried once video has failed, because the start is lost anyway.
    if (_audio && error.empty()) {
        asset_writer_audio_settings as{};
        as.format = _audio_enc == 1   ? ASSET_WRITER_AUDIO_AAC
                    : _audio_enc == 0 ? ASSET_WRITER_AUDIO_LPCM16
                                      : ASSET_WRITER_AUDIO_AS_PUSHED;
        as.channels = _audio_stereo ? 2 : 1;
        as.sample_rate = _audio_sample_rate;
        as.bit_rate = _audio_bitrate;
        // A refused audio input is not fatal while there is video: _ain stays false, and audio
        // pushes then find the input busy. With audio alone, the check for tracks below fails the
        // start.
        if (asset_writer_add_audio_input(_writer.get(), &as, _realtime) == 0)
            _ain = true;
        else
            tdu_log("mio_mwriter_avf", TDU_LOG_WARNING,
                    "mio_mwriter_avf: the audio input is refused (%d Hz, %d channels); writing without audio",
                    _audio_sample_rate, as.channels);
    }
    if (error.empty() && !_vin && !_ain) error = "no track can be written";
    if (error.empty() && asset_writer_start_writing(_writer.get(), &error) == 0) return true;
    tdu_log("media_write", TDU_LOG_WARNING, "media_write: cannot start writing: %s", error.c_str());
    // The flag makes the busy flags report a failure and turns mixer pulls away. Clearing both
    // inputs keeps later pushes from reaching a writer that is not running.
    _error = true;
    _vin = _ain = false;
    return false;
}

void MIOMediaWriter::closeSync() {
    // Waits for the finished file on any thread: a caller that is told the
    // file is closed may hand it on at once.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The handler may run inside this call when there is nothing to finish, so m must not be held
    // here. In that case done is already true and the wait below returns at once.
    closeWithCompletionHandler([&]() {
        std::lock_guard<std::mutex> g(m);
        done = true;
        // Notified under the lock, so the waiter cannot return and destroy cv while it is still
        // being used.
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

void MIOMediaWriter::closeWithCompletionHandler(std::function<void()> handler) {
    // Never started, failed or already finished: there is nothing to wait for, and the handler
    // runs at once on the calling thread. This makes a repeated close harmless to callers that
    // wait for the handler.
    if (!_writer || asset_writer_get_status(_writer.get()) != ASSET_WRITER_STATUS_WRITING) {
        if (handler) handler();
        return;
    }
    // No media and no caller fixed a start time, so the session is opened at 0 to have one before
    // finishing.
    if (_startTimeDefined == false) asset_writer_start_session(_writer.get(), 0);
    asset_writer_finish_writing(_writer.get(), std::move(handler));
}

mio_mwriter_avf::mio_mwriter_avf() {
    clazz = &mio_mwriter_avf_class;
}

mio_mwriter_avf::~mio_mwriter_avf() {
    TDU_ASSERT(!_active_audio_pushable);
    TDU_ASSERT(!_active_video_pushable);
    delete writer;
}

c3_ref<mio_mwriter> mio_mwriter_avf_create(const char* path) {
    auto me = c3_ref<mio_mwriter_avf>::adopt(new (std::nothrow) mio_mwriter_avf());
    if (!me) return {};
    me->writer = new (std::nothrow) MIOMediaWriter(path);
    if (!me->writer) return {};
    // A plain back pointer: the writer is deleted by the object it points to, so it cannot outlive
    // it.
    me->writer->_me = me.get();
    me->set_size = [](mio_mwriter* w, int32_t width, int32_t height) {
        _w(w)->_width = width, _w(w)->_height = height;
    };
    me->set_realtime = [](mio_mwriter* w, bool v) { _w(w)->_realtime = v; };
    me->set_fragment_interval = [](mio_mwriter* w, float v) { _w(w)->_fragmentInterval = v; };
    me->set_audio_enabled = [](mio_mwriter* w, bool v) { _w(w)->_audio = v; };
    me->set_audio_encoder = [](mio_mwriter* w, int32_t v) { _w(w)->_audio_enc = v; };
    me->set_audio_bitrate = [](mio_mwriter* w, int32_t v) { _w(w)->_audio_bitrate = v; };
    me->set_audio_sample_rate = [](mio_mwriter* w, int32_t v) { _w(w)->_audio_sample_rate = v; };
    me->set_audio_stereo = [](mio_mwriter* w, bool v) { _w(w)->_audio_stereo = v; };
    me->set_video_enabled = [](mio_mwriter* w, bool v) { _w(w)->_video = v; };
    me->is_video_encoder_supported = _is_video_encoder_supported;
    me->set_video_encoder = [](mio_mwriter* w, int32_t v) { _w(w)->_video_enc = v; };
    me->set_video_bitrate = [](mio_mwriter* w, int32_t v) { _w(w)->_video_bitrate = v; };
    me->set_video_gop_length = [](mio_mwriter* w, int32_t v) { _w(w)->_video_gop_length = v; };
    me->set_video_gop_duration = [](mio_mwriter* w, float v) { _w(w)->_video_gop_duration = v; };
    me->set_video_orientation = [](mio_mwriter* w, int32_t v) { _w(w)->_video_orientation = v; };
    me->set_pixel_aspect_ratio = [](mio_mwriter* w, float v) { _w(w)->_pixel_aspect_ratio = v; };
    me->set_frame_reordering = [](mio_mwriter* w, bool v) { _w(w)->_frame_reordering = v; };
    me->set_video_profile = [](mio_mwriter* w, int32_t v) { _w(w)->_video_profile = v; };
    me->set_video_frame_rate = [](mio_mwriter* w, bool constant, float rate) {
        // NaN is tested by itself because it compares false with everything and would pass the
        // test for negative rates. Both cases are stored as 0.
        _w(w)->_video_frame_rate = (std::isnan(rate) || rate < 0) ? 0 : rate;
        _w(w)->_video_constant_frame_rate = constant;
    };
    me->set_start_time = [](mio_mwriter* w, int64_t t) { _fix_start(_w(w), t, false); };
    me->set_auto_start_time = [](mio_mwriter* w, bool on_audio, bool on_video) {
        // The choice of automatic start has to come before the start is fixed, as it would have no
        // effect later.
        TDU_ASSERT(!_w(w)->_startTimeDefined);
        _w(w)->_startOnAudio = on_audio;
        _w(w)->_startOnVideo = on_video;
    };
    me->set_end_time = [](mio_mwriter* w, int64_t t) {
        // Stored for start() when there is no writer yet, and passed on at once when there is one.
        _w(w)->_endTimeDefined = true;
        _w(w)->_endTime = t;
        if (_w(w)->_writer) asset_writer_end_session(_w(w)->_writer.get(), t);
    };
    me->set_start_listener = [](mio_mwriter* w, void* ctx, mio_mwriter_start_listener fn) {
        _w(w)->_startListenerContext = ctx;
        _w(w)->_startListenerFunction = fn;
    };
    me->new_audio_pushable = _new_audio_pushable;
    me->new_video_pushable = _new_video_pushable;
    me->start = [](mio_mwriter* w) { return _w(w)->start(); };
    me->get_busy_flags = _get_busy_flags;
    me->wait_ready = _wait_ready;
    me->close = [](mio_mwriter* w) { _w(w)->closeSync(); };
    me->close_async = _close_async;
    // Used by _append_audio when stereo segments meet a mono input.
    me->stereo_to_mono = mflow_pcm_stereo_to_mono_create(1536, 16, true);
    return me;
}

int32_t mio_mwriter_avf_pull_frame_from_mixer(mio_mwriter* w, voutput_cv* output, int32_t mixer_timestamp,
                                              int64_t media_timestamp) {
    // The caller passes a generic writer, and the cast in _w is valid only for this class, so a
    // null or foreign object is answered with an error here.
    if (!w || !c3_is_class(w, &mio_mwriter_avf_class))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "mio_mwriter_avf: not a movie writer");
    return _w(w)->pullFrameFromMixer(output, mixer_timestamp, media_timestamp);
}

int32_t MIOMediaWriter::pullFrameFromMixer(voutput_cv* output, int32_t mixerTimestamp,
                                           int64_t mediaTimestamp) {
    // After a failed start each pull returns quietly, without a log line or a change of
    // last_error.
    if (_error) return TDU_ERR_ILLEGAL_STATE;
    if (!_writer || !_vin) return _pull_drop(this, TDU_ERR_ILLEGAL_STATE, "no video input to pull into", 0);
    // The first pull fixes the start if nothing else has, before the frame is rendered; if that
    // frame is then lost, the start time stays.
    if (!_startTimeDefined) _fix_start(this, mediaTimestamp, false);
    int32_t rv = 0;
    // Created on the first pull and then kept, so the frame size is the one set at that moment.
    if (!_pullPool) {
        pixel_buffer_pool_attributes a{PIXEL_FORMAT_BGRA, _width, _height, {}};
        rv = pixel_buffer_pool_create(&a, &_pullPool);
        if (rv < 0) return _pull_drop(this, TDU_ERR_SYSTEM, "cannot create cv pixel buffer", rv);
    }
    c3_ref<pixel_buffer> pb;
    rv = pixel_buffer_pool_create_pixel_buffer(_pullPool.get(), &pb);
    if (rv < 0 || !pb) return _pull_drop(this, TDU_ERR_SYSTEM, "cannot create cv pixel buffer", rv);
    rv = voutput_cv_render(output, pb.get(), mixerTimestamp);
    if (rv < 0) return _pull_drop(this, rv, "cannot render the mixer frame", rv);
    // The frame is already rendered at this point. Unlike a push, a pull waits up to _pullWaitMs
    // for a busy input, in real-time mode too, and drops the frame only after that.
    if (!_video_ready(this)) {
        // The wait is logged once per writer, not for each late frame.
        if (!_waitNoted) {
            _waitNoted = true;
            tdu_log("mio_mwriter_avf", TDU_LOG_INFO, "mio_mwriter_avf: wait a bit");
        }
        if (!asset_writer_wait_video_ready(_writer.get(), _pullWaitMs))
            return _pull_drop(this, TDU_ERR_ILLEGAL_STATE, "video input stays busy, frame dropped", 0);
    }
    rv = asset_writer_append_pixel_buffer(_writer.get(), pb.get(), mediaTimestamp);
    if (rv < 0) {
        _report_append_failure(this, "video");
        // The caller gets the asset writer's own code, which is also kept as last_error, so both
        // ways of asking agree.
        _me->last_error = rv;
    }
    return rv;
}
