// ComCallback: the outcome of one acknowledged command, delivered once on the
// main queue, or its time-out. Shared by the camera-side and the
// controller-side wrappers.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>

// Delivers the outcome of one command at most once on the main queue: the
// result given to callbackHandlerWithResult, or TDU_ERR_TIMEOUT from
// timeoutHandler, whichever comes first.
class ComCallback : public std::enable_shared_from_this<ComCallback> {
  public:
    explicit ComCallback(std::function<void(int32_t)> block);
    ~ComCallback();
    ComCallback(const ComCallback&) = delete;
    ComCallback& operator=(const ComCallback&) = delete;

    // Main queue: above 0 schedules timeoutHandler after ms milliseconds.
    void setTimeout(int32_t ms);
    int32_t timeout() const { return timeout_ms_; }
    // An opaque pointer carrying one reference to this callback; whoever
    // receives it balances it with takeContext.
    void* context();
    static std::shared_ptr<ComCallback> takeContext(void* context);
    void callbackHandlerWithResult(int32_t result);
    void timeoutHandler();

    // An acknowledgement handler of the command channel for a context made
    // by context(): posts result - 1 (0 acknowledged, -1 reset) to the main
    // queue.
    static void ackHandler(void* context, int32_t result);
    // Sends one acknowledged command: send(ack_fn, ack_ctx) returns 0 when
    // the command was queued. Without a block the command goes without
    // handler. A command that was not queued completes with -1 (on the main
    // queue, after this returns). Returns what send returned.
    static int32_t send(std::function<void(int32_t)> block, int32_t timeout_ms,
                        const std::function<int32_t(void (*)(void*, int32_t), void*)>& send);

  private:
    std::function<void(int32_t)> block_;
    bool done_ = false; // main queue
    int32_t timeout_ms_ = 0;
    c3_ref<dispatch_source> timer_;
};
