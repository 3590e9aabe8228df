#include "source/rec/vx_mio_recorder.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "library/metadata/media_metadata.hpp"
#include "source/mio/mio_mwriter_factory.hpp"

#include <cmath>
#include <cstdio>

namespace {

// Between the video provider and the writer's picture sink, on the
// file-write queue: forwards every call and, after each picture, looks
// whether the writer can still write; the first failure goes to the
// recorder on the main queue.
struct _failure_watch : mflow_vpushable {
    c3_ref<mflow_vpushable> inner;
    c3_ref<mio_mwriter> writer;
    std::function<void()> report; // posts the failure to the recorder
    bool reported = false;

    static _failure_watch* me(mflow_vpushable* p) { return static_cast<_failure_watch*>(p); }

    _failure_watch(c3_ref<mflow_vpushable> sink, c3_ref<mio_mwriter> w, std::function<void()> r)
        : inner(std::move(sink)), writer(std::move(w)), report(std::move(r)) {
        begin = [](mflow_vpushable* p) { me(p)->inner->begin(me(p)->inner.get()); };
        set_frame_info = [](mflow_vpushable* p, int rotation, float width, float height) {
            me(p)->inner->set_frame_info(me(p)->inner.get(), rotation, width, height);
        };
        push_native_frame = [](mflow_vpushable* p, int64_t t, pixel_buffer* frame) {
            _failure_watch* w = me(p);
            w->inner->push_native_frame(w->inner.get(), t, frame);
            mio_mwriter* m = w->writer.get();
            if (!w->reported && (m->get_busy_flags(m) & MIO_MWRITER_FAILED)) {
                w->reported = true;
                w->report();
            }
        };
        end = [](mflow_vpushable* p) { me(p)->inner->end(me(p)->inner.get()); };
    }
};

} // namespace

double rec_quality_encoding_factor(int32_t encoder) {
    return encoder == 1 ? 0.5 : 1.0;
}

double rec_quality_scale(int32_t width, int32_t height, int32_t encoder, float frame_rate) {
    double p = width != 0 && height != 0 ? (double)width * height / 2073600.0 : 1.0;
    double r = frame_rate == 0 || std::isnan(frame_rate) ? 30.0 : frame_rate;
    return p * r / 30.0 * rec_quality_encoding_factor(encoder);
}

std::shared_ptr<VXMIORecorder> VXMIORecorder::initWithVideoProvider(
    std::shared_ptr<VideoFlowProvider> videoProvider, const vx_video_params* videoParams,
    std::shared_ptr<AudioFlowProvider> audioProvider, const vx_audio_params* audioParams, std::string url,
    const media_metadata* metadata, const rec_conf* conf) {
    dispatch_assert_main_queue();
    std::shared_ptr<VXMIORecorder> me(new VXMIORecorder(std::move(videoProvider), videoParams,
                                                        std::move(audioProvider), audioParams, std::move(url),
                                                        metadata, conf));
    me->_rec_queue = dispatch_queue_create("AVRecorder file write");
    return me;
}

VXMIORecorder::~VXMIORecorder() = default;

int32_t VXMIORecorder::startWithCompletion(StartCompletion completion) {
    dispatch_assert_main_queue();
    tdu_log("VXMIORecorder", TDU_LOG_INFO, "VXMIORecorder: starting");
    _startCompletion = std::move(completion);
    _startTimeIsAvailable = false;
    bool v = videoProvider() != nullptr;
    bool a = audioProvider() != nullptr;

    tdu_remove_file(url().c_str());
    _mio_writer = mio_mwriter_create(url().c_str());
    mio_mwriter* w = _mio_writer.get();
    w->set_realtime(w, true);
    w->set_video_enabled(w, v);
    w->set_audio_enabled(w, a);
    w->set_start_listener(w, static_cast<VXSourceRecorder*>(this), _postStartTime);
    if (v) {
        const vx_video_params& vp = videoParams();
        w->set_size(w, vp.width, vp.height);
        int32_t encoder = 0;
        if ((vp.width > 3839 || vp.height >= 2160) &&
            w->is_video_encoder_supported(w, 1, vp.width, vp.height, true)) {
            w->set_video_encoder(w, 1);
            encoder = 1;
        }
        w->set_pixel_aspect_ratio(w, vp.pixelAspectRatio);
        w->set_video_orientation(w, vp.rotation);
        w->set_fragment_interval(w, 5.0f);
        w->set_video_gop_duration(w, 2.0f);
        if (conf()->v_bit_rate != 0) {
            int32_t rate = conf()->v_bit_rate;
            if (conf()->v_bit_rate_scale_with_encoding)
                rate = (int32_t)std::lround(rec_quality_encoding_factor(encoder) * rate);
            w->set_video_bitrate(w, rate);
        }
        if (vp.nominalFrameRate != 0) w->set_video_frame_rate(w, false, vp.nominalFrameRate);
    }
    if (a) {
        w->set_audio_encoder(w, 0);
        w->set_audio_sample_rate(w, audioParams().sampleRate);
        w->set_audio_stereo(w, audioParams().stereo);
    }
    media_metadata_write_to_mwriter(metadata(), w);
    w->set_auto_start_time(w, a && !v, v);
    if (!w->start(w)) {
        // The writer has said why; the caller hears that nothing is recorded.
        _startCompletion = nullptr;
        return TDU_ERR(TDU_ERR_IO, "VXMIORecorder: cannot start writing %s", url().c_str());
    }
    _writing = true;
    if (a) {
        _apushable = w->new_audio_pushable(w);
        audioProvider()->enableAudioOutput(_apushable.get(), _rec_queue.get());
    }
    if (v) {
        std::weak_ptr<VXSourceRecorder> weak = weak_from_this();
        auto report = [weak] {
            dispatch_async(dispatch_get_main_queue(), [weak] {
                if (auto r = weak.lock()) static_cast<VXMIORecorder*>(r.get())->_writeFailed();
            });
        };
        _vpushable =
            c3_ref<mflow_vpushable>::adopt(new _failure_watch(w->new_video_pushable(w), _mio_writer, report));
        videoProvider()->enableVideoOutput(_vpushable.get(), nullptr, _rec_queue.get());
    }
    return 0;
}

void VXMIORecorder::stopWithCompletion(std::function<void()> completion) {
    dispatch_assert_main_queue();
    TDU_ASSERT(!_self); // one stop
    _startCompletion = nullptr;
    _stopCompletion = std::move(completion);
    _end_count.store((_vpushable ? 1 : 0) + (_apushable ? 1 : 0));
    // _self keeps the recorder alive until the stop's completion: the steps
    // below hold nothing of it, so that the completion is the last thing
    // that holds it.
    _self = shared_from_this();
    if (!_vpushable && !_apushable) {
        dispatch_async(_rec_queue.get(), [this] { stopStep2(); });
        return;
    }
    if (_vpushable) {
        c3_ref<mflow_vpushable> p = std::move(_vpushable);
        videoProvider()->disableVideoOutput(p.get(), [this] {
            dispatch_async(_rec_queue.get(), [this] {
                tdu_log("VXMIORecorder", TDU_LOG_INFO, "VXMIORecorder: video stopped");
                flowEnded();
            });
        });
    }
    if (_apushable) {
        c3_ref<mflow_pcm_pushable> p = std::move(_apushable);
        audioProvider()->disableAudioOutput(p.get(), [this] {
            dispatch_async(_rec_queue.get(), [this] {
                tdu_log("VXMIORecorder", TDU_LOG_INFO, "VXMIORecorder: audio stopped");
                flowEnded();
            });
        });
    }
}

void VXMIORecorder::_writeFailed() {
    dispatch_assert_main_queue();
    // A writer that failed while recording is still failed at the close.
    if (_failureWasReported()) return;
    tdu_log("VXMIORecorder", TDU_LOG_WARNING, "VXMIORecorder: WARNING: cannot write output file %s",
            url().c_str());
    _reportFailure(TDU_ERR_IO);
}

void VXMIORecorder::flowEnded() {
    if (_end_count.fetch_sub(1) == 1) stopStep2();
}

void VXMIORecorder::stopStep2() {
    mio_mwriter* w = _mio_writer.get();
    w->close_async(w, dispatch_get_main_queue(), this,
                   [](void* ctx) { static_cast<VXMIORecorder*>(ctx)->stopStep3(); });
}

void VXMIORecorder::stopStep3() {
    dispatch_assert_main_queue();
    // The final write-out can fail as well (the disk fills as the movie is
    // finished): that is told before the completion hands the file on as
    // complete, the same way as a failure while recording.
    mio_mwriter* w = _mio_writer.get();
    if (_writing && (w->get_busy_flags(w) & MIO_MWRITER_FAILED)) _writeFailed();
    tdu_log("VXMIORecorder", TDU_LOG_INFO, "VXMIORecorder: stopped");
    _mio_writer = nullptr;
    std::function<void()> s = std::move(_stopCompletion);
    _stopCompletion = nullptr;
    // The completion is the recording's end for the caller, who may count or
    // free what it made there: the recorder lets go of itself first.
    _self = nullptr; // may destroy the recorder: nothing of it is used after
    if (s) s();
}
