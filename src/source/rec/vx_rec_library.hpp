// Where a camera announces the recordings it writes: the file is known but
// not loaded while it grows (start), and loaded as a media entry once it is
// complete (finish). The process has one announcement target; until one is
// installed, recordings are written without announcements.
//
// Main queue only.
#pragma once

#include <memory>
#include <string>

class VXRecordingLibrary {
  public:
    virtual ~VXRecordingLibrary() = default;
    virtual void startAddingFile(const std::string& path) = 0;
    virtual void finishAddingFile(const std::string& path) = 0;
};

// The process-wide target, or none.
std::shared_ptr<VXRecordingLibrary> vx_recording_library();
// Replaces the target (NULL: none).
void vx_set_recording_library(std::shared_ptr<VXRecordingLibrary> library);
