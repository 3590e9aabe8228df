// Production targets: something a production is sent to (a recording, a
// live stream, or a local stream read from a growing recording). ProdTarget
// is a small state machine with an observer, an action request and choice,
// and an error; ProdRecorder, ProdStreamer and ProdLocalStreamer refine it.
// Every state change is logged and reported to the delegate.
//
// start, stop and performAction are supplied by the concrete targets;
// calling them on a target that does not supply them is a contract violation.
#pragma once

#include "source/prod/prod_error.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

inline constexpr int64_t ProdTargetStateIdle = 0;
inline constexpr int64_t ProdTargetStateRunning = 1;
inline constexpr int64_t ProdTargetStateFinishing = 2;
inline constexpr int64_t ProdTargetStateRequestingAction = 3;
inline constexpr int64_t ProdTargetStateProcessingAction = 4;

class ProdTarget;
class VXGrowingSource; // a recording that can be read while it grows

class ProdTargetDelegate {
  public:
    virtual ~ProdTargetDelegate() = default;
    virtual void prodTargetStateDidChange(ProdTarget* target) = 0;
};

class ProdTarget {
  public:
    ProdTarget() = default;
    virtual ~ProdTarget() = default;
    ProdTarget(const ProdTarget&) = delete;
    ProdTarget& operator=(const ProdTarget&) = delete;

    // The class name in the log lines.
    virtual const char* className() const { return "ProdTarget"; }
    // "Idle", "Running", "Finishing", "RequestingAction", "ProcessingAction",
    // or "?" for any other value.
    static const char* stateName(int64_t state);

    std::shared_ptr<ProdTargetDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ProdTargetDelegate> delegate);
    int64_t state() const;
    int64_t actionRequest() const;
    int64_t actionChoice() const;
    std::shared_ptr<ProdError> actionError() const;

    virtual void start();
    virtual void stop();
    virtual void performAction(int64_t action);
    virtual void dumpState() {}

    // A new state: logged and reported to the delegate; the current state
    // again does nothing.
    void _setState(int64_t state);

  private:
    mutable std::mutex lock_;
    std::weak_ptr<ProdTargetDelegate> delegate_;
    int64_t state_ = ProdTargetStateIdle;
    int64_t actionRequest_ = 0;
    int64_t actionChoice_ = 0;
    std::shared_ptr<ProdError> actionError_;
};

class ProdRecorder : public ProdTarget {
  public:
    const char* className() const override { return "ProdRecorder"; }
    virtual bool isStartTimeAvailable() const { return false; }
    virtual int64_t startTime() const { return 0; }
};

class ProdStreamer : public ProdTarget {
  public:
    const char* className() const override { return "ProdStreamer"; }
    virtual int32_t progressTime() const { return -1; }
    // The streamer consumes its source as it reads it.
    bool consumeSource() const;
    void setConsumeSource(bool consume);

  private:
    mutable std::mutex lock_;
    bool consumeSource_ = false;
};

// A stream read from a recording while it grows.
class ProdLocalStreamer : public ProdStreamer {
  public:
    const char* className() const override { return "ProdLocalStreamer"; }
    std::shared_ptr<VXGrowingSource> recorder() const;
    void setRecorder(std::shared_ptr<VXGrowingSource> recorder);
    // The file the stream is read from: supplied by the concrete streamers;
    // calling them on a streamer that does not supply them is a contract
    // violation.
    virtual std::string filePath() const;
    virtual void setFilePath(const std::string& path);

  private:
    mutable std::mutex lock_;
    std::shared_ptr<VXGrowingSource> recorder_;
};
