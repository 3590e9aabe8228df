/*
 * Keeps a target's state and settings behind mutexes and tells an observer when the state moves.
 * Concrete targets drive it through _setState, which compares, logs and stores under the lock and
 * then calls the delegate outside it. The streamer classes guard their own fields with separate
 * mutexes, so reading those never waits on a state change.
 */
#include "source/prod/prod_target.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "source/rec/vx_source_recorder.hpp"

#include <cstdio>

// Takes no lock and returns string literals, so _setState can call it while holding lock_; 1 gives
// "Running", 7 gives "?".
const char* ProdTarget::stateName(int64_t state) {
    switch (state) {
    case ProdTargetStateIdle:
        return "Idle";
    case ProdTargetStateRunning:
        return "Running";
    case ProdTargetStateFinishing:
        return "Finishing";
    case ProdTargetStateRequestingAction:
        return "RequestingAction";
    case ProdTargetStateProcessingAction:
        return "ProcessingAction";
    default:
        return "?";
    }
}

std::shared_ptr<ProdTargetDelegate> ProdTarget::delegate() const {
    std::lock_guard<std::mutex> l(lock_);
    return delegate_.lock();
}

// Held weakly, so the target does not keep its delegate alive. A replaced delegate can still get
// one last call if _setState had already picked it up.
void ProdTarget::setDelegate(std::weak_ptr<ProdTargetDelegate> delegate) {
    std::lock_guard<std::mutex> l(lock_);
    delegate_ = std::move(delegate);
}

int64_t ProdTarget::state() const {
    std::lock_guard<std::mutex> l(lock_);
    return state_;
}

int64_t ProdTarget::actionRequest() const {
    std::lock_guard<std::mutex> l(lock_);
    return actionRequest_;
}

int64_t ProdTarget::actionChoice() const {
    std::lock_guard<std::mutex> l(lock_);
    return actionChoice_;
}

std::shared_ptr<ProdError> ProdTarget::actionError() const {
    std::lock_guard<std::mutex> l(lock_);
    return actionError_;
}

void ProdTarget::start() {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "%s: start is not provided", className());
}

void ProdTarget::stop() {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "%s: stop is not provided", className());
}

void ProdTarget::performAction(int64_t) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "%s: performAction is not provided", className());
}

void ProdTarget::_setState(int64_t state) {
    std::shared_ptr<ProdTargetDelegate> d;
    {
        // className() is virtual and runs under this non-recursive mutex, so an override must not
        // call state() or the other locking getters.
        std::lock_guard<std::mutex> l(lock_);
        if (state == state_) return;
        tdu_log("ProdTarget", TDU_LOG_INFO, "ProdTarget: %s: state: %s => %s", className(), stateName(state_),
                stateName(state));
        state_ = state;
        d = delegate_.lock();
    }
    // With the lock released, the delegate may call state() or even _setState() from here without
    // deadlock; d keeps it alive during the call.
    if (d) d->prodTargetStateDidChange(this);
}

bool ProdStreamer::consumeSource() const {
    std::lock_guard<std::mutex> l(lock_);
    return consumeSource_;
}

void ProdStreamer::setConsumeSource(bool consume) {
    std::lock_guard<std::mutex> l(lock_);
    consumeSource_ = consume;
}

std::shared_ptr<VXGrowingSource> ProdLocalStreamer::recorder() const {
    std::lock_guard<std::mutex> l(lock_);
    return recorder_;
}

void ProdLocalStreamer::setRecorder(std::shared_ptr<VXGrowingSource> recorder) {
    std::lock_guard<std::mutex> l(lock_);
    // The previous recorder's reference is dropped while lock_ is held.
    recorder_ = std::move(recorder);
}

std::string ProdLocalStreamer::filePath() const {
    TDU_ASSERT(!"ProdLocalStreamer: filePath is not provided");
    return {};
}

void ProdLocalStreamer::setFilePath(const std::string&) {
    TDU_ASSERT(!"ProdLocalStreamer: setFilePath is not provided");
}
