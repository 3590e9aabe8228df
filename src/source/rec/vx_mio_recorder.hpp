// VXMIORecorder: records the pictures (and, when given, the sound) of its
// flow providers into a QuickTime movie through the media writer. The encoder
// settings come from the video parameters and the recording configuration;
// the movie is written in fragments while it grows, so that it stays readable
// up to its last fragment when the process dies. The start time is reported
// once; the stop detaches the flows, lets the writer finish the file and then
// calls the completion. A movie that cannot be created refuses the start;
// a write that fails during the recording or in the final write-out at the
// stop (a full disk) goes to the failure handler once, the latter before the
// stop's completion.
//
// Main queue only, like the base; the providers deliver to the writer on
// "AVRecorder file write".
#pragma once

#include "foundation/dispatch.hpp"
#include "library/metadata/mio_mwriter.hpp"
#include "media/mflow/mflow.hpp"
#include "source/rec/vx_source_recorder.hpp"

#include <atomic>
#include <memory>

// 1.0 for H.264 (0), 0.5 for HEVC (1), 1.0 for any other encoder.
double rec_quality_encoding_factor(int32_t encoder);
// Pixels over 1920 x 1080 (1.0 when a side is 0) x frame rate over 30 (30
// when 0 or not a number) x the encoder's factor.
double rec_quality_scale(int32_t width, int32_t height, int32_t encoder, float frame_rate);

class VXMIORecorder : public VXSourceRecorder {
  public:
    static std::shared_ptr<VXMIORecorder> initWithVideoProvider(
        std::shared_ptr<VideoFlowProvider> videoProvider, const vx_video_params* videoParams,
        std::shared_ptr<AudioFlowProvider> audioProvider, const vx_audio_params* audioParams, std::string url,
        const media_metadata* metadata, const rec_conf* conf);
    ~VXMIORecorder() override;

    // 0, or TDU_ERR_IO when the writer cannot start (it logs why); the
    // recorder must then still be stopped.
    int32_t startWithCompletion(StartCompletion completion) override;
    bool startTimeIsAvailable() const override { return _startTimeIsAvailable; }
    int64_t startTime() const override { return _startTime; }
    void stopWithCompletion(std::function<void()> completion) override;

  private:
    using VXSourceRecorder::VXSourceRecorder;

    void stopStep2();
    void stopStep3();
    void flowEnded();
    // Main queue: the writer can no longer write; the failure handler hears
    // it, once.
    void _writeFailed();

    std::function<void()> _stopCompletion;
    // Main queue: the writer started (a failure is this recording's to
    // report).
    bool _writing = false;
    c3_ref<dispatch_queue> _rec_queue;
    std::atomic<int32_t> _end_count{0};
    c3_ref<mio_mwriter> _mio_writer;
    c3_ref<mflow_pcm_pushable> _apushable;
    c3_ref<mflow_vpushable> _vpushable;
    // Holds the recorder from the stop until the completion has run.
    std::shared_ptr<VXSourceRecorder> _self;
};
