// VXSourceRecorder: the common base of the recorders a camera records with.
// It keeps what a recorder is given at creation (the flow providers with
// their parameters, the destination, the metadata record and the recording
// configuration), defines the start and stop that the camera calls, and
// implements the growing-source protocol through which a reader following a
// recording that is still written learns that it stops growing.
//
// Main queue only: creation, start, stop and every completion.
#pragma once

#include "library/metadata/media_metadata.hpp"
#include "peer/control/rec_conf.hpp"
#include "source/flow_provider.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The pictures as the encoder receives them: size and pixel aspect ratio;
// the rotation to apply when the recording is shown; the nominal frame rate
// (0: not given).
struct vx_video_params {
    int32_t width;
    int32_t height;
    float pixelAspectRatio;
    int32_t rotation;
    float nominalFrameRate;
};

struct vx_audio_params {
    int32_t sampleRate;
    bool stereo;
};

class VXSourceRecorder;

// The reader of a growing recording.
class VXGrowingSourceDelegate {
  public:
    virtual ~VXGrowingSourceDelegate() = default;
    // The reader calls allowed (once) when the recorder may stop.
    virtual void sourceWillStopGrowingWhenAllowed(VXSourceRecorder* source,
                                                  std::function<void()> allowed) = 0;
    virtual void sourceDidStopGrowing(VXSourceRecorder* source) = 0;
};

class VXGrowingSource {
  public:
    virtual ~VXGrowingSource() = default;
    virtual bool isGrowingSourceStopping() const = 0;
    virtual bool isGrowingSourceStopped() const = 0;
    virtual std::shared_ptr<VXGrowingSourceDelegate> growingSourceDelegate() const = 0;
    virtual void setGrowingSourceDelegate(std::weak_ptr<VXGrowingSourceDelegate> d) = 0;
};

class VXSourceRecorder : public VXGrowingSource, public std::enable_shared_from_this<VXSourceRecorder> {
  public:
    using StartCompletion = std::function<void(const std::string& mid, int64_t startTimeUs)>;

    ~VXSourceRecorder() override;
    VXSourceRecorder(const VXSourceRecorder&) = delete;
    VXSourceRecorder& operator=(const VXSourceRecorder&) = delete;

    // ---- what the recorder was given ----------------------------------------------
    const std::shared_ptr<VideoFlowProvider>& videoProvider() const { return _videoProvider; }
    const std::shared_ptr<AudioFlowProvider>& audioProvider() const { return _audioProvider; }
    const vx_video_params& videoParams() const { return _videoParams; }
    const vx_audio_params& audioParams() const { return _audioParams; }
    // The destination's file-system path.
    const std::string& url() const { return _url; }
    const media_metadata* metadata() const { return _metadata; }
    // The metadata's texts, NULL when absent.
    const char* sourceName() const { return _metadata->source_name; }
    const char* mid() const { return _metadata->mid; }
    const char* gid() const { return _metadata->group_id; }
    int32_t channel() const { return _metadata->channel; }
    const rec_conf* conf() const { return &_conf; }

    // ---- what every recorder supplies (a programming error on the base) --------------
    // 0, or the error that keeps the recording from starting; the recorder
    // must then still be stopped. The completion is called at most once, when
    // the time of the first sample is known.
    virtual int32_t startWithCompletion(StartCompletion completion);
    virtual bool startTimeIsAvailable() const;
    virtual int64_t startTime() const;
    // Tells the growing-source delegate, if any, and stops through
    // _stopWithCompletion; completion runs once the file is complete.
    virtual void stopWithCompletion(std::function<void()> completion);

    // Called on the main queue when the recording stopped on its own error
    // (the disk filled up, say): what was written in full stays readable, and
    // the recorder still has to be stopped.
    void setFailureHandler(std::function<void(int32_t error)> handler) {
        _failureHandler = std::move(handler);
    }

    // ---- VXGrowingSource ----------------------------------------------------------------
    bool isGrowingSourceStopping() const override { return _stopping; }
    bool isGrowingSourceStopped() const override { return _stopped; }
    std::shared_ptr<VXGrowingSourceDelegate> growingSourceDelegate() const override {
        return _delegate.lock();
    }
    void setGrowingSourceDelegate(std::weak_ptr<VXGrowingSourceDelegate> d) override {
        _delegate = std::move(d);
    }

  protected:
    // Keeps both providers and the destination; copies the records given
    // (absent ones stay zero), the metadata (an empty record when none) and
    // the configuration.
    VXSourceRecorder(std::shared_ptr<VideoFlowProvider> videoProvider, const vx_video_params* videoParams,
                     std::shared_ptr<AudioFlowProvider> audioProvider, const vx_audio_params* audioParams,
                     std::string url, const media_metadata* metadata, const rec_conf* conf);

    virtual void _stopWithCompletion(std::function<void()> completion);
    // Main queue: hands a recording failure to the failure handler, once.
    void _reportFailure(int32_t error);
    // Main queue: whether a failure has been handed on.
    bool _failureWasReported() const { return _failureReported; }

    // The start report every recorder gives: a writer tells the time of its
    // first sample through _postStartTime (any queue, ctx the recorder), and
    // the main queue stores it and calls the start completion once.
    static void _postStartTime(void* ctx, int64_t t);
    void _didStartWithTime(int64_t t);
    StartCompletion _startCompletion;
    bool _startTimeIsAvailable = false;
    int64_t _startTime = 0;

  private:
    rec_conf _conf;
    bool _stopping = false;
    bool _stopped = false;
    bool _failureReported = false;
    std::weak_ptr<VXGrowingSourceDelegate> _delegate;
    media_metadata* _metadata; // owned
    std::shared_ptr<VideoFlowProvider> _videoProvider;
    std::shared_ptr<AudioFlowProvider> _audioProvider;
    vx_audio_params _audioParams{};
    std::string _url;
    vx_video_params _videoParams{};
    std::function<void(int32_t)> _failureHandler;
};
