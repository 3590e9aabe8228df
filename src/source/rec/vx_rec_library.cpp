/*
 * The target lives in one function-local static, built empty on first use. Callers get their own
 * reference, which outlives a replacement.
 */
#include "source/rec/vx_rec_library.hpp"

namespace {

std::shared_ptr<VXRecordingLibrary>& _library() {
    static std::shared_ptr<VXRecordingLibrary> library;
    return library;
}

} // namespace

std::shared_ptr<VXRecordingLibrary> vx_recording_library() {
    return _library();
}

void vx_set_recording_library(std::shared_ptr<VXRecordingLibrary> library) {
    _library() = std::move(library);
}
