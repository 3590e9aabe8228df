// OSXVideoProvider: the capture provider of one camera. It chooses the
// camera's format by the frame size a controller asks for in a configuration
// switch, captures at 30 frames per second, and writes the capability text
// that tells the controller which sizes the camera can capture and stream.
//
// Cameras come from v4l2_capture_device_devices(); the provider works on any
// capture_device. All members run on the main thread.
#pragma once

#include "peer/control/src_conf.hpp"
#include "source/capture/capture_device.hpp"

#include <memory>
#include <string>

class OSXVideoProvider {
  public:
    // The provider of the device, or NULL when the device cannot be opened
    // (the caller then skips it).
    static std::shared_ptr<OSXVideoProvider> initWithVideoDevice(std::shared_ptr<capture_device> device);

    bool hasVideo() const { return true; }
    bool hasAudio() const { return false; }
    std::string sourceName() const;

    // The "video" and "vstream" items for the formats the device offers, with
    // the down-scaling word of the platform's scaler ("r" when the scaler is
    // available, else "i1-4"); built on every call.
    std::string confSwitchCap() const;
    // Whether the switch to c needs new inputs: true when it asks for a frame
    // size other than the last accepted one (which it then records); false
    // for no configuration, an empty one, or the size already requested.
    bool prepareSwitch(const src_conf* c);

    // Makes the last format of the device whose size equals the requested
    // one the active format (the device keeps its format when none matches
    // or nothing was requested). Run by the inputs setup at creation and at
    // every applied switch.
    void _selectRequestedFormat();

    int32_t reqWidth() const { return _req_width; }
    int32_t reqHeight() const { return _req_height; }
    const std::shared_ptr<capture_device>& device() const { return _device; }

    // The capability text for a scaler that is or is not available.
    static std::string _confSwitchCap(const std::vector<capture_format>& formats, bool scaling_available);

  private:
    std::shared_ptr<capture_device> _device;
    int32_t _req_width = 0, _req_height = 0; // size of the last accepted switch
};
