/*
 * Carries the outcome of an acknowledged command to a block on the main queue. send wraps the
 * block in a shared callback, arms the time-out and hands the channel a context that owns one
 * reference; ackHandler takes that reference back and posts the result. Acknowledgement and
 * time-out both check done_, so the first one wins.
 */
#include "peer/base/com_callback.hpp"

#include "foundation/tdu_err.hpp"

ComCallback::ComCallback(std::function<void(int32_t)> block) : block_(std::move(block)) {}

ComCallback::~ComCallback() {
    if (timer_) dispatch_source_cancel(timer_.get());
}

void ComCallback::setTimeout(int32_t ms) {
    timeout_ms_ = ms;
    if (ms <= 0) return;
    if (timer_) dispatch_source_cancel(timer_.get());
    timer_ = dispatch_source_create_timer(dispatch_get_main_queue());
    // Weak, so the timer does not keep the callback alive; the pending context does.
    std::weak_ptr<ComCallback> weak = weak_from_this();
    dispatch_source_set_event_handler(timer_.get(), [weak] {
        if (std::shared_ptr<ComCallback> me = weak.lock()) me->timeoutHandler();
    });
    dispatch_source_set_timer(timer_.get(), ms * NSEC_PER_MSEC, DISPATCH_TIME_FOREVER, 0);
    dispatch_resume(timer_.get());
}

void* ComCallback::context() {
    return new std::shared_ptr<ComCallback>(shared_from_this());
}

std::shared_ptr<ComCallback> ComCallback::takeContext(void* context) {
    auto* p = static_cast<std::shared_ptr<ComCallback>*>(context);
    std::shared_ptr<ComCallback> me = std::move(*p);
    delete p;
    return me;
}

void ComCallback::callbackHandlerWithResult(int32_t result) {
    if (done_) return;
    // Set before the block runs, so a nested or late outcome finds it done.
    done_ = true;
    if (timer_) dispatch_source_cancel(timer_.get());
    if (block_) block_(result);
}

void ComCallback::timeoutHandler() {
    if (done_) return;
    done_ = true;
    if (block_) block_(TDU_ERR_TIMEOUT);
}

void ComCallback::ackHandler(void* context, int32_t result) {
    std::shared_ptr<ComCallback> cb = takeContext(context);
    // A channel result of 1 arrives as 0, and 0 as -1.
    dispatch_async(dispatch_get_main_queue(), [cb, result] { cb->callbackHandlerWithResult(result - 1); });
}

int32_t ComCallback::send(std::function<void(int32_t)> block, int32_t timeout_ms,
                          const std::function<int32_t(void (*)(void*, int32_t), void*)>& send) {
    if (!block) return send(nullptr, nullptr);
    auto cb = std::make_shared<ComCallback>(std::move(block));
    cb->setTimeout(timeout_ms);
    void* ctx = cb->context();
    // A nonzero return must mean that ctx was not consumed, because it is taken back below.
    int32_t r = send(ackHandler, ctx);
    if (r != 0) {
        // Never queued: dropped, as on a reset. A caller that waits for the
        // outcome before it sends again would otherwise wait for good.
        takeContext(ctx);
        dispatch_async(dispatch_get_main_queue(), [cb] { cb->callbackHandlerWithResult(-1); });
    }
    return r;
}
