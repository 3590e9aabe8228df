/*
 * Collects the outputs a host pushes on the main queue, in a list created by the first push and
 * handed over whole to the subclass that attaches them. Attaching and detaching end in a fatal
 * error unless a subclass overrides them.
 */
#include "source/camera/source.hpp"

SourceVideoOutput::SourceVideoOutput(c3_obj* vcontext, int32_t mixerChannel, dispatch_queue* mixerQueue,
                                     c3_obj* clock, dispatch_queue* clockQueue)
    : _vcontext(c3_ref<c3_obj>::retain(vcontext)), _mixerChannel(mixerChannel),
      _mixerQueue(c3_ref<dispatch_queue>::retain(mixerQueue)), _clock(c3_ref<c3_obj>::retain(clock)),
      _clockQueue(c3_ref<dispatch_queue>::retain(clockQueue)) {}

void Source::pushVideoOutput(c3_obj* vcontext, int32_t mixerChannel, dispatch_queue* mixerQueue,
                             c3_obj* clock, dispatch_queue* clockQueue) {
    dispatch_assert_main_queue();
    if (!_pushedOutputs) _pushedOutputs = std::make_unique<SourceOutputList>();
    _pushedOutputs->push_back(
        std::make_shared<SourceVideoOutput>(vcontext, mixerChannel, mixerQueue, clock, clockQueue));
}

std::unique_ptr<SourceOutputList> Source::_popOutputs() {
    // Moving out leaves the member null, which pushVideoOutput tests. With nothing pushed the
    // caller gets a null pointer, not an empty list.
    return std::move(_pushedOutputs);
}

void Source::attachOutputs(std::function<void()>) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "Source: attachOutputs is not provided by this source");
}

void Source::detachOutputs(std::function<void()>) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "Source: detachOutputs is not provided by this source");
}
