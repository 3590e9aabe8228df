// VideoFlowProvider and AudioFlowProvider: anything that hands pictures or
// sound to a sink on a queue of the sink's choosing (the capture provider's
// camera, for the agent's streams and the recorders).
//
// Main queue only; completions run on the main queue once the sink will
// receive nothing more.
#pragma once

#include "foundation/dispatch.hpp"
#include "media/mflow/mflow.hpp"

#include <cstdint>
#include <functional>

class VideoFlowProvider {
  public:
    virtual ~VideoFlowProvider() = default;
    // enc, when given, also receives the stream-control values. 0 or an error
    // (nothing registered).
    virtual int32_t enableVideoOutput(mflow_vpushable* vpusher, mflow_venc* enc, dispatch_queue* queue) = 0;
    virtual void disableVideoOutput(mflow_vpushable* vpusher, std::function<void()> completion) = 0;
};

class AudioFlowProvider {
  public:
    virtual ~AudioFlowProvider() = default;
    virtual int32_t enableAudioOutput(mflow_pcm_pushable* pusher, dispatch_queue* queue) = 0;
    virtual void disableAudioOutput(mflow_pcm_pushable* pusher, std::function<void()> completion) = 0;
};
