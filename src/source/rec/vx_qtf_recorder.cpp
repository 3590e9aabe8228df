#include "source/rec/vx_qtf_recorder.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"

#include <cstdio>

namespace {

const c3_class _failure_watch_class = {"vx_qtf_failure_watch", &c3_obj_class};

// Between the encoder and the writer's H.264 input, on the file-write queue:
// forwards everything and, after each step, looks whether the writer has
// stopped on a failure; the first failure goes to the recorder on the main
// queue.
struct _failure_watch : c3_obj {
    c3_ref<mflow_nalu_pushable> inner;
    c3_ref<qtf_writer> writer;
    std::weak_ptr<VXSourceRecorder> recorder;
    std::function<void(VXSourceRecorder*, int32_t)> report;
    bool reported = false;

    _failure_watch() { clazz = &_failure_watch_class; }

    void check() {
        int32_t err = qtf_writer_get_error(writer.get());
        if (!err || reported) return;
        reported = true;
        auto weak = recorder;
        auto fn = report;
        dispatch_async(dispatch_get_main_queue(), [weak, fn, err] {
            if (auto r = weak.lock()) fn(r.get(), err);
        });
    }
};

_failure_watch* _watch(mflow_nalu_pushable* p) {
    return static_cast<_failure_watch*>(p->owner.get());
}

c3_ref<mflow_nalu_pushable> _watch_create(_failure_watch* w) {
    auto p = mflow_nalu_pushable_create();
    mflow_nalu_pushable_set_owner(p.get(), w);
    p->begin = [](mflow_nalu_pushable* self, const uint8_t* avcC, int size) {
        _failure_watch* w = _watch(self);
        if (w->inner->begin) w->inner->begin(w->inner.get(), avcC, size);
        w->check();
    };
    p->frame_start = [](mflow_nalu_pushable* self, int64_t pts, int32_t offset, int32_t base) -> int32_t {
        _failure_watch* w = _watch(self);
        int32_t rv = w->inner->frame_start ? w->inner->frame_start(w->inner.get(), pts, offset, base) : 0;
        w->check();
        return rv;
    };
    if (w->inner->push_nalu)
        p->push_nalu = [](mflow_nalu_pushable* self, const uint8_t* data, int size, int flags) {
            _failure_watch* w = _watch(self);
            w->inner->push_nalu(w->inner.get(), data, size, flags);
            w->check();
        };
    if (w->inner->push_frame)
        p->push_frame = [](mflow_nalu_pushable* self, block_buffer* frame) {
            _failure_watch* w = _watch(self);
            w->inner->push_frame(w->inner.get(), frame);
            w->check();
        };
    p->end = [](mflow_nalu_pushable* self) {
        _failure_watch* w = _watch(self);
        if (w->inner->end) w->inner->end(w->inner.get());
        w->check();
    };
    return p;
}

} // namespace

std::shared_ptr<VXQTFRecorder> VXQTFRecorder::initWithVideoProvider(
    std::shared_ptr<VideoFlowProvider> videoProvider, const vx_video_params* videoParams,
    std::shared_ptr<AudioFlowProvider> audioProvider, const vx_audio_params* audioParams, std::string url,
    const media_metadata* metadata, const rec_conf* conf) {
    dispatch_assert_main_queue();
    std::shared_ptr<VXQTFRecorder> me(new VXQTFRecorder(std::move(videoProvider), videoParams,
                                                        std::move(audioProvider), audioParams, std::move(url),
                                                        metadata, conf));
    me->_video_enc_queue = dispatch_queue_create("AVRecorder video enc");
    me->_audio_enc_queue = dispatch_queue_create("AVRecorder audio enc");
    dispatch_queue_set_wait_rank(me->_video_enc_queue.get(), DISPATCH_WAIT_RANK_ENCODER);
    dispatch_queue_set_wait_rank(me->_audio_enc_queue.get(), DISPATCH_WAIT_RANK_ENCODER);
    me->_rec_queue = dispatch_queue_create("AVRecorder file write");
    return me;
}

VXQTFRecorder::~VXQTFRecorder() = default;

int32_t VXQTFRecorder::startWithCompletion(StartCompletion completion) {
    dispatch_assert_main_queue();
    TDU_ASSERT(!audioProvider());
    TDU_ASSERT(!_started);
    _started = true;
    _startCompletion = std::move(completion);
    _startTimeIsAvailable = false;

    _writer = qtf_writer_create();
    qtf_writer_set_mode(_writer.get(),
                        conf()->format == 3 ? QTF_WRITER_MODE_SEGMENTED : QTF_WRITER_MODE_PLAIN);
    qtf_writer_set_start_time_callback(_writer.get(), static_cast<VXSourceRecorder*>(this), _postStartTime);

    if (videoProvider()) {
        // The pictures as they come: no scaling, the encoder's own bit rate
        // and key frames, no reordering.
        mflow_venc_h264_params p{};
        p.in_width = p.width = videoParams().width;
        p.in_height = p.height = videoParams().height;
        _venc = mflow_venc_h264_create(&p);
        _qtf_input_avc = qtf_input_avc_create();
        qtf_input_set_time_scale(_qtf_input_avc.get(), 600);
        c3_ref<mflow_nalu_pushable> sink = qtf_input_avc_create_pushable(_qtf_input_avc.get());
        auto watch = c3_ref<_failure_watch>::adopt(new _failure_watch());
        watch->inner = sink;
        watch->writer = _writer;
        watch->recorder = weak_from_this();
        // The writer's own error says which system call failed; the failure
        // handler hears an i/o error, as from the movie recorder.
        watch->report = [](VXSourceRecorder* r, int32_t) {
            static_cast<VXQTFRecorder*>(r)->_writeFailed("write");
        };
        c3_ref<mflow_nalu_pushable> watched = _watch_create(watch.get());
        mflow_venc_h264_set_output(_venc.get(), watched.get(), _rec_queue.get());
        qtf_writer_add_input(_writer.get(), _qtf_input_avc.get());
    }

    media_metadata_write_to_qtf(metadata(), _writer.get());

    int32_t rv = qtf_writer_open(_writer.get(), url().c_str());
    if (rv < 0) {
        tdu_log("VXQTFRecorder", TDU_LOG_WARNING, "VXQTFRecorder: WARNING: cannot open output file %s",
                url().c_str());
        _startCompletion = nullptr;
        return rv;
    }
    if (videoProvider()) {
        // No encoder argument: stream-control values are not for a recording.
        rv = videoProvider()->enableVideoOutput(_venc.get(), nullptr, _video_enc_queue.get());
        if (rv < 0) {
            tdu_log("VXQTFRecorder", TDU_LOG_WARNING,
                    "VXQTFRecorder: WARNING: the pictures cannot be had for %s", url().c_str());
            _startCompletion = nullptr;
            return rv;
        }
    }
    _writing = true;
    return 0;
}

void VXQTFRecorder::stopWithCompletion(std::function<void()> completion) {
    dispatch_assert_main_queue();
    TDU_ASSERT(!audioProvider());
    TDU_ASSERT(!_self);
    _startCompletion = nullptr;
    _stopCompletion = std::move(completion);
    _end_count.store(_venc ? 1 : 0);
    _self = shared_from_this();
    if (!_venc) {
        flushRecQueue();
        return;
    }
    c3_ref<mflow_venc_h264> venc = _venc;
    videoProvider()->disableVideoOutput(venc.get(), [this, venc] {
        // _self keeps the recorder alive until the writer is closed.
        mflow_venc_h264_terminate(venc.get(), this, _videoEnd);
        _venc = nullptr;
    });
}

void VXQTFRecorder::_videoEnd(void* ctx) {
    auto* me = static_cast<VXQTFRecorder*>(ctx);
    tdu_log("vx_qtf_recorder", TDU_LOG_INFO, "### video end");
    if (me->_end_count.fetch_sub(1) == 1) me->flushRecQueue();
}

void VXQTFRecorder::flushRecQueue() {
    // _self keeps the recorder alive until didStop, which lets go of it
    // before the stop's completion: these blocks hold nothing of it.
    dispatch_async(_rec_queue.get(),
                   [this] { dispatch_async(dispatch_get_main_queue(), [this] { didStop(); }); });
}

void VXQTFRecorder::_writeFailed(const char* what) {
    dispatch_assert_main_queue();
    // A writer that failed while recording is still failed at the close.
    if (_failureWasReported()) return;
    tdu_log("VXQTFRecorder", TDU_LOG_WARNING, "VXQTFRecorder: WARNING: cannot %s output file %s", what,
            url().c_str());
    _reportFailure(TDU_ERR_IO);
}

void VXQTFRecorder::didStop() {
    dispatch_assert_main_queue();
    tdu_log("vx_qtf_recorder", TDU_LOG_INFO, "### rec end");
    // A writer that never opened has said so at the start. The close can
    // fail as well (the disk fills as the last segment is finished): that is
    // told before the completion hands the recording on as complete, the
    // same way as a failure while recording; a start that was refused has
    // been answered already.
    if (qtf_writer_is_open(_writer.get()) && qtf_writer_close(_writer.get()) < 0 && _writing)
        _writeFailed("close");
    _writer = nullptr;
    _qtf_input_avc = nullptr;
    _qtf_input_aac = nullptr;
    std::function<void()> s = std::move(_stopCompletion);
    _stopCompletion = nullptr;
    // The completion is the recording's end for the caller, who may count or
    // free what it made there: the recorder lets go of itself first.
    _self.reset(); // may be the last reference: nothing of the recorder is used after
    if (s) s();
}
