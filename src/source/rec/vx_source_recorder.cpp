/*
 * Carries the part of a recording's life that does not depend on the file format. A first-sample
 * time arriving on a writer's queue is passed to the main queue, stored there and handed to the
 * start completion. A stop waits for the growing-source delegate's permission if there is one,
 * runs the subclass's _stopWithCompletion, and then reports the end. The base versions of the
 * operations a recorder must supply end the process.
 */
#include "source/rec/vx_source_recorder.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"

namespace {

[[noreturn]] void _abstract(const char* op) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "VXSourceRecorder: %s must be supplied by the recorder", op);
}

} // namespace

// conf is dereferenced unconditionally and must not be NULL; metadata and both parameter records
// may be.
VXSourceRecorder::VXSourceRecorder(std::shared_ptr<VideoFlowProvider> videoProvider,
                                   const vx_video_params* videoParams,
                                   std::shared_ptr<AudioFlowProvider> audioProvider,
                                   const vx_audio_params* audioParams, std::string url,
                                   const media_metadata* metadata, const rec_conf* conf)
    : _conf(*conf), _metadata(metadata ? media_metadata_copy(metadata) : media_metadata_create()),
      _videoProvider(std::move(videoProvider)), _audioProvider(std::move(audioProvider)),
      _url(std::move(url)) {
    if (!_metadata) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "VXSourceRecorder: cannot allocate the metadata record");
    if (videoParams) _videoParams = *videoParams;
    if (audioParams) _audioParams = *audioParams;
}

VXSourceRecorder::~VXSourceRecorder() {
    media_metadata_free(_metadata);
}

int32_t VXSourceRecorder::startWithCompletion(StartCompletion) {
    _abstract("startWithCompletion");
}

bool VXSourceRecorder::startTimeIsAvailable() const {
    _abstract("startTimeIsAvailable");
}

int64_t VXSourceRecorder::startTime() const {
    _abstract("startTime");
}

void VXSourceRecorder::_stopWithCompletion(std::function<void()>) {
    _abstract("_stopWithCompletion");
}

void VXSourceRecorder::stopWithCompletion(std::function<void()> completion) {
    dispatch_assert_main_queue();
    _stopping = true;
    // The closures hold the recorder and this delegate strongly, since permission may come much
    // later. The delegate that was asked is also the one told of the end, even if another is
    // installed meanwhile.
    std::shared_ptr<VXGrowingSourceDelegate> d = _delegate.lock();
    auto self = shared_from_this();
    auto stop = [self, d, completion = std::move(completion)] {
        self->_stopWithCompletion([self, d, completion] {
            // Both flags change before anyone is called, so the delegate and the completion
            // already see a stopped source.
            self->_stopping = false;
            self->_stopped = true;
            if (d) d->sourceDidStopGrowing(self.get());
            if (completion) completion();
        });
    };
    if (d)
        d->sourceWillStopGrowingWhenAllowed(this, std::move(stop));
    else
        stop();
}

void VXSourceRecorder::_reportFailure(int32_t error) {
    dispatch_assert_main_queue();
    if (_failureReported) return;
    // Set before the call, so a handler that leads back here cannot be run twice. A failure with
    // no handler installed also uses up the one report.
    _failureReported = true;
    if (_failureHandler) _failureHandler(error);
}

void VXSourceRecorder::_postStartTime(void* ctx, int64_t t) {
    // The writer calls from its own queue while the recorder is alive: the
    // stop holds the recorder until that queue has drained.
    auto self = static_cast<VXSourceRecorder*>(ctx)->shared_from_this();
    dispatch_async(dispatch_get_main_queue(), [self, t] { self->_didStartWithTime(t); });
}

void VXSourceRecorder::_didStartWithTime(int64_t t) {
    dispatch_assert_main_queue();
    _startTime = t;
    _startTimeIsAvailable = true;
    if (!_startCompletion) return;
    // Moved out and cleared before the call, so a later time finds no completion to run. The
    // explicit nullptr is needed because a moved-from std::function has an unspecified state.
    StartCompletion k = std::move(_startCompletion);
    _startCompletion = nullptr;
    // An absent mid becomes "", as a std::string cannot be built from NULL.
    k(mid() ? mid() : "", t);
}
