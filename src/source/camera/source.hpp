// Source: the base of everything that can feed the video mixer as a source.
// It answers what the source is and offers, collects the mixer outputs a
// mixer host pushes before it attaches the source, and receives the host's
// tally and enable calls. The application itself never acts as a mixer host;
// the pushing operations are there for hosts that do.
//
// Main queue only.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a mixer host pushes into a source, of any kind.
class SourceOutput {
  public:
    SourceOutput() = default;
    virtual ~SourceOutput() = default;
    SourceOutput(const SourceOutput&) = delete;
    SourceOutput& operator=(const SourceOutput&) = delete;
};

// One video output into a channel of a mixer context, paced by the host's
// frame clock. The context and the clock are the mixer's objects; the output
// holds one reference on each and on both queues.
class SourceVideoOutput : public SourceOutput {
  public:
    SourceVideoOutput(c3_obj* vcontext, int32_t mixerChannel, dispatch_queue* mixerQueue, c3_obj* clock,
                      dispatch_queue* clockQueue);

    c3_obj* vcontext() const { return _vcontext.get(); }
    int32_t mixerChannel() const { return _mixerChannel; }
    dispatch_queue* mixerQueue() const { return _mixerQueue.get(); }
    c3_obj* clock() const { return _clock.get(); }
    dispatch_queue* clockQueue() const { return _clockQueue.get(); }

  private:
    const c3_ref<c3_obj> _vcontext;
    const int32_t _mixerChannel;
    const c3_ref<dispatch_queue> _mixerQueue;
    const c3_ref<c3_obj> _clock;
    const c3_ref<dispatch_queue> _clockQueue;
};

using SourceOutputList = std::vector<std::shared_ptr<SourceOutput>>;

class Source {
  public:
    Source() = default;
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // ---- what the source is and offers (subclasses answer) --------------------
    virtual std::string uri() const { return ""; }
    virtual std::string sourceName() const { return ""; }
    virtual std::string mid() const { return ""; }
    virtual bool hasAudio() const { return false; }
    virtual bool hasVideo() const { return false; }
    virtual bool providesAudio() const { return false; }
    virtual bool providesVideo() const { return false; }
    virtual bool canProvideAudioData() const { return false; }
    virtual bool canProvideVideoData() const { return false; }
    virtual bool hidden() const { return false; }
    virtual int64_t channelType() const { return 0; }
    // The mixer maker and property holder of the source's input; none until a
    // mixer is built around the source.
    virtual c3_obj* vmaker() const { return nullptr; }
    virtual c3_obj* vprop_holder() const { return nullptr; }

    // ---- what a mixer host tells the source --------------------------------
    virtual void enableSource() {}
    virtual void disableSource() {}
    virtual void liveOn() {}
    virtual void liveOff() {}
    virtual void livePrev() {}
    virtual void startVideo() {}
    virtual void stopVideo() {}
    virtual void save() {}

    bool applyOnProgram() const { return _applyOnProgram; }
    void setApplyOnProgram(bool b) { _applyOnProgram = b; }
    bool topmost() const { return _topmost; }
    void setTopmost(bool b) { _topmost = b; }
    const std::string& rank() const { return _rank; }
    void setRank(const std::string& r) { _rank = r; }

    // ---- mixer outputs ---------------------------------------------------------
    void pushVideoOutput(c3_obj* vcontext, int32_t mixerChannel, dispatch_queue* mixerQueue, c3_obj* clock,
                         dispatch_queue* clockQueue);
    // Attaching is the business of the sources that can feed a mixer; the
    // base cannot, and calling it there is a programming error.
    virtual void attachOutputs(std::function<void()> completion);
    virtual void detachOutputs(std::function<void()> completion);

  protected:
    // The outputs pushed so far, in push order, or none; the source is left
    // without a list, so the next push starts a new one.
    std::unique_ptr<SourceOutputList> _popOutputs();

  private:
    std::unique_ptr<SourceOutputList> _pushedOutputs;
    bool _applyOnProgram = false;
    bool _topmost = false;
    std::string _rank;
};
