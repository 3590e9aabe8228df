// ScreenCaptureProvider: the capture provider of one display (an XRandR
// monitor of the X server). It captures at up to 30 frames per second, scales
// the picture down by one whole-display factor chosen from the size a
// controller asks for, reports the asked-for size when the captured one is
// within 1 % of it, and keeps the screen saver off while capturing.
//
// A display has no camera controls: the provider's capture device for camera
// control stays empty, so commands only change the stored state.
#pragma once

#include "source/capture/avprovider.hpp"
#include "source/capture/x11_display_device.hpp"

#include <string>

class ScreenCaptureProvider : public AVProvider {
  public:
    // displayID: the monitor's identifier (x11_monitor::id) on the X server
    // named by xDisplay (NULL or "": $DISPLAY). A display that cannot be
    // found or captured leaves the provider without video input.
    static std::shared_ptr<ScreenCaptureProvider> initWithDisplayID(uint32_t displayID,
                                                                    const std::string& name,
                                                                    const char* xDisplay = nullptr,
                                                                    tdu_clock* clock = nullptr);

    // The display's size in pixels; 0 x 0 when no monitor has the identifier.
    static presentation_size displaySize(uint32_t displayID, const char* xDisplay = nullptr);
    // Pixels per point of the display: always 1 on X11; 0 when there is no
    // such monitor.
    static float displayBackingScale(uint32_t displayID, const char* xDisplay = nullptr);
    // The monitor with the identifier; false when there is none.
    static bool screenWithDisplayID(uint32_t displayID, const char* xDisplay, x11_monitor* out);

    bool hasVideo() const override { return true; }
    bool hasAudio() const override { return false; }
    std::string sourceName() const override { return _name; }
    std::string confSwitchCap() const override;
    presentation_size presentationDimensionHook(presentation_size s) override;

    uint32_t displayID() const { return _displayID; }
    float scale() const { return _scale; }
    bool caffeineEnabled() const { return _caffeineEnabled; }

  protected:
    ScreenCaptureProvider(uint32_t displayID, const std::string& name, const char* xDisplay,
                          tdu_clock* clock);

    void _initInputs() override;
    bool prepareSwitch(const src_conf* c) override;
    void sessionWillStartRunning() override;
    void sessionDidStopRunning() override;

  private:
    const uint32_t _displayID;
    const std::string _name;
    const std::string _xDisplay;
    presentation_size _size{0, 0};       // measured once, at creation
    presentation_size _reqSrcSize{0, 0}; // asked for by the last switch
    float _scale = 1.0f;                 // never below 1
    bool _caffeineEnabled = false;
    std::shared_ptr<X11DisplayDevice> _input;         // the input of the current configuration
    std::shared_ptr<X11DisplayDevice> _caffeineInput; // the input that holds off the screen saver
};
