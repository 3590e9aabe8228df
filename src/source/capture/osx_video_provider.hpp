// OSXVideoProvider: the capture provider of one camera. It chooses the
// camera's format by the frame size a controller asks for in a configuration
// switch, captures at 30 frames per second where the camera can, and writes
// the capability text that tells the controller which sizes the camera can
// capture and stream. Everything else is the provider's base behaviour.
//
// Cameras come from v4l2_capture_device_devices(); the provider works on any
// capture_device. All members run on the main thread.
#pragma once

#include "peer/control/src_conf.hpp"
#include "source/capture/avprovider.hpp"
#include "source/capture/capture_device.hpp"

#include <memory>
#include <string>
#include <vector>

class OSXVideoProvider : public AVProvider {
  public:
    // The provider of the device (NULL for no device). A device that cannot
    // be opened is logged by the base and leaves the provider without video
    // input. clock NULL: the monotonic clock.
    static std::shared_ptr<OSXVideoProvider> initWithVideoDevice(std::shared_ptr<capture_device> device,
                                                                 tdu_clock* clock = nullptr);

    bool hasVideo() const override { return true; }
    bool hasAudio() const override { return false; }
    std::string sourceName() const override;
    // The "video" and "vstream" items for the formats the device offers, with
    // the down-scaling word of the platform's scaler; built on every call.
    std::string confSwitchCap() const override;

    int32_t reqWidth() const { return _req_width; }
    int32_t reqHeight() const { return _req_height; }
    const std::shared_ptr<capture_device>& device() const { return _device; }

    // The capability text for a scaler that is ("r") or is not ("i1-4")
    // available.
    static std::string _confSwitchCap(const std::vector<capture_format>& formats, bool scaling_available);

  protected:
    OSXVideoProvider(std::shared_ptr<capture_device> device, tdu_clock* clock);

    // At creation and at every applied switch: the last format of the device
    // whose size equals the requested one becomes active (none matching, or
    // nothing requested: the device keeps its format), then 30 frames per
    // second and the device as input.
    void _initInputs() override;
    // True when the switch asks for a frame size other than the last accepted
    // one (which it then records); false for no configuration, an empty one,
    // or the size already requested.
    bool prepareSwitch(const src_conf* c) override;

  private:
    std::shared_ptr<capture_device> _device;
    int32_t _req_width = 0, _req_height = 0; // size of the last accepted switch
};
