// AppDelegate: start-up, About panel, the media folder command and the first
// half of the terminate handshake. At launch it turns every display of the X
// server (at most four, in the server's order) into a source service listed
// in the source list window; capture starts only when a controller
// configures a source. A terminate request is answered "later" and handed
// to the window controller's graceful exit.
//
// Main thread only.
#pragma once

#include "app/app_shell.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

class AVService;
class ServiceListWindowController;
struct tdu_clock;

inline constexpr int APP_MAX_DISPLAYS = 4;

// A display's source information: "%dx%d" of its pixel size (each truncated)
// and the scale suffix: none at 1.0, " Retina" at 2.0, else " %gx".
std::string app_display_source_info(double width, double height, float scale);

class AppDelegate : public AppShellDelegate, public std::enable_shared_from_this<AppDelegate> {
  public:
    // xDisplay: the X server to take the displays from (NULL: $DISPLAY).
    explicit AppDelegate(const char* xDisplay = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    int applicationShouldTerminate() override;
    void showAbout();
    void showMediaLibrary();
    // Has no effect: quitting goes through the terminate request.
    void quit() {}
    // Registers the defaults of three keys that nothing reads.
    static void register_app_defaults();
    static std::map<std::string, bool>& registeredDefaults();

    // The services of the displays, at most four, in the server's order;
    // none without an X server (one log line says so). On XWayland one
    // warning line says that they show X clients' windows only.
    std::vector<std::shared_ptr<AVService>> displayServices();
    // The services of the capture devices that deliver video (the cameras),
    // in the system's order; each device is logged first.
    std::vector<std::shared_ptr<AVService>> captureDeviceServices();
    // The credits text of the About panel.
    static std::string aboutCredits();

  private:
    std::string _xDisplay;
    bool _hasXDisplay;
    // owned
    std::shared_ptr<ServiceListWindowController> _swc;
};
