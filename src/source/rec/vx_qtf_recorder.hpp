// VXQTFRecorder: records the pictures of a video flow provider as H.264 into
// the QuickTime writer: a segmented recording (a directory that stays
// readable while it grows) for the "seg" format, else one plain movie. The
// pictures reach the encoder on "AVRecorder video enc"; the encoder's output
// and every write happen on "AVRecorder file write" ("AVRecorder audio enc"
// exists for the audio path and gets no work: the recorder takes pictures
// only).
//
// The start time is reported once, when the writer knows the first sample's
// time. The stop goes in three steps so that every encoded frame reaches the
// file before the writer closes: the provider removes the encoder, the
// encoder delivers its last output, then the writes already queued drain and
// the writer closes on the main queue.
//
// A recording that stops on a write failure (the disk filled up) keeps every
// finished segment readable; the failure handler hears of it on the main
// queue, once, as an i/o error, also when it comes at the close, and then
// before the stop's completion.
//
// Main queue only, like the base.
#pragma once

#include "foundation/dispatch.hpp"
#include "media/mflow/mflow_venc_h264.hpp"
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "source/rec/vx_source_recorder.hpp"

#include <atomic>
#include <memory>

class VXQTFRecorder : public VXSourceRecorder {
  public:
    // audioProvider must be NULL: the recorder takes pictures only.
    static std::shared_ptr<VXQTFRecorder> initWithVideoProvider(
        std::shared_ptr<VideoFlowProvider> videoProvider, const vx_video_params* videoParams,
        std::shared_ptr<AudioFlowProvider> audioProvider, const vx_audio_params* audioParams, std::string url,
        const media_metadata* metadata, const rec_conf* conf);
    ~VXQTFRecorder() override;

    // 0, or the error of a writer that cannot be opened (the directory exists,
    // no room) or of a provider that refuses the output.
    int32_t startWithCompletion(StartCompletion completion) override;
    bool startTimeIsAvailable() const override { return _startTimeIsAvailable; }
    int64_t startTime() const override { return _startTime; }
    void stopWithCompletion(std::function<void()> completion) override;

  private:
    using VXSourceRecorder::VXSourceRecorder;

    void flushRecQueue();
    void didStop();
    static void _videoEnd(void* ctx);
    // Main queue: the writer can no longer write ("write") or finish the
    // recording ("close"); the failure handler hears it, once.
    void _writeFailed(const char* what);

    // Owned.
    c3_ref<qtf_writer> _writer;
    c3_ref<qtf_input_avc> _qtf_input_avc;
    c3_ref<qtf_input_aac> _qtf_input_aac;
    c3_ref<mflow_venc_h264> _venc;
    std::function<void()> _stopCompletion;
    c3_ref<dispatch_queue> _video_enc_queue;
    c3_ref<dispatch_queue> _audio_enc_queue;
    c3_ref<dispatch_queue> _rec_queue;
    std::atomic<int32_t> _end_count{0};
    bool _started = false;
    // Main queue: the writer started (a failure is this recording's to
    // report).
    bool _writing = false;
    // Holds the recorder from the stop until the writer is closed.
    std::shared_ptr<VXSourceRecorder> _self;
};
