/*
 * Builds the program's list of video sources at launch and ties it to the main window and its
 * menus. Displays come first and V4L2 devices after them; each is wrapped as provider, then
 * camera, then service, and the finished list is handed to the window controller. That controller,
 * kept in _swc, is also what termination works through: quitting is answered with "later" while
 * the controller closes down, or with "now" if it does not exist yet. The methods that touch
 * services or windows assert that they run on the main queue.
 */
#include "app/app_delegate.hpp"
#include "foundation/tdu_log.hpp"

#include "app/service_list_window_controller.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "library/mlib_dir.hpp"
#include "media/mflow/mflow_vscale.hpp"
#include "platform/x11_screen.hpp"
#include "source/camera/local_camera.hpp"
#include "source/capture/osx_video_provider.hpp"
#include "source/capture/screen_capture_provider.hpp"
#include "source/capture/v4l2_capture_device.hpp"
#include "source/service/av_service.hpp"

#include <QMessageBox>
#include <QProcess>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// The returned text is owned by this function and freed after copying. A null result falls back to
// the key itself, so a missing translation shows up as its key and not as an empty label.
std::string _localized(const char* key) {
    char* text = tdu_apl_localized_string(key);
    std::string out = text ? text : key;
    free(text);
    return out;
}

} // namespace

std::string app_display_source_info(double width, double height, float scale) {
    char size[64];
    snprintf(size, sizeof size, "%dx%d", static_cast<int>(width), static_cast<int>(height));
    std::string suffix;
    if (scale == 1.0f) {
        suffix = "";
    } else if (scale == 2.0f) {
        suffix = " Retina";
    } else {
        char s[32];
        snprintf(s, sizeof s, " %gx", static_cast<double>(scale));
        suffix = s;
    }
    return std::string(size) + suffix;
}

// A std::string cannot hold null, so _hasXDisplay remembers whether a name was given. Without the
// flag, "no name" and an empty name would look the same later.
AppDelegate::AppDelegate(const char* xDisplay)
    : _xDisplay(xDisplay ? xDisplay : ""), _hasXDisplay(xDisplay) {}

AppDelegate::~AppDelegate() = default;

std::vector<std::shared_ptr<AVService>> AppDelegate::displayServices() {
    dispatch_assert_main_queue();
    std::vector<std::shared_ptr<AVService>> list;
    // Null here means no display was named at construction; the log message below then reports the
    // DISPLAY variable in its place.
    const char* xd = _hasXDisplay ? _xDisplay.c_str() : nullptr;
    std::vector<x11_monitor> monitors;
    int32_t err = x11_list_monitors(xd, &monitors);
    // No connection is told apart from other errors only for the message. Either way the list
    // comes back empty and the launch goes on with the capture devices.
    if (err == TDU_ERR_NO_CONNECTION) {
        const char* name = xd ? xd : getenv("DISPLAY");
        // Said at warning level: without cameras the program then serves nothing.
        tdu_log("Displays", TDU_LOG_WARNING, "Displays: no X server at DISPLAY=%s; no display sources",
                name ? name : "(unset)");
        return list;
    }
    if (err < 0) {
        tdu_log("AppDelegate", TDU_LOG_WARNING, "CGGetActiveDisplayList error %d", err);
        return list;
    }
    // XWayland's root window holds the X clients' windows only: its display
    // sources show black where Wayland windows are. Said once, at launch.
    if (x11_server_is_xwayland(xd) == 1)
        tdu_log("app", TDU_LOG_WARNING,
                "app: the X server is XWayland: display sources show X clients' windows only "
                "(Wayland windows are black)");
    // Monitors beyond APP_MAX_DISPLAYS are left out without a message.
    for (size_t i = 0; i < monitors.size() && i < APP_MAX_DISPLAYS; i++) {
        uint32_t id = monitors[i].id;
        tdu_log("AppDelegate", TDU_LOG_INFO, "Display index=%d id=%d", static_cast<int>(i),
                static_cast<int>(id));
        presentation_size size = ScreenCaptureProvider::displaySize(id, xd);
        float scale = ScreenCaptureProvider::displayBackingScale(id, xd);
        std::string info = app_display_source_info(size.width, size.height, scale);
        // The visible name counts positions from 1, while the provider is opened by the monitor's
        // id. The same monitor can thus get another number when the order of the list changes.
        std::string name = "Display " + std::to_string(i + 1);
        auto provider = ScreenCaptureProvider::initWithDisplayID(id, name, xd);
        auto camera = LocalCamera::initWithAVProvider(provider);
        camera->setKeepAVProviderOnWhileConnected(true);
        auto service = AVService::initWithLocalCamera(camera);
        service->setSourceInfo(info);
        list.push_back(service);
    }
    return list;
}

std::vector<std::shared_ptr<AVService>> AppDelegate::captureDeviceServices() {
    dispatch_assert_main_queue();
    std::vector<std::shared_ptr<AVService>> list;
    for (auto& device : v4l2_capture_device_devices()) {
        // Every listed node captures video; V4L2 nodes carry no audio or muxed media.
        const bool video = true, audio = false, muxed = false;
        tdu_log("AppDelegate", TDU_LOG_INFO, "Device name=%s pos=%d video=%d audio=%d muxed=%d uid=%s",
                device->localized_name().c_str(), 0, video, audio, muxed, device->unique_id().c_str());
        if (!video && !muxed) continue;
        auto provider = OSXVideoProvider::initWithVideoDevice(device);
        // A device that yields no provider is skipped, and the remaining ones are still listed.
        if (!provider) continue;
        auto camera = LocalCamera::initWithAVProvider(provider);
        camera->setKeepAVProviderOnWhileConnected(true);
        list.push_back(AVService::initWithLocalCamera(camera));
    }
    return list;
}

// The order matters for the result on screen: the sources are gathered before the controller is
// made from them, and the menus are filled before the window is shown.
void AppDelegate::applicationDidFinishLaunching() {
    dispatch_assert_main_queue();
    std::vector<std::shared_ptr<AVService>> services = displayServices();
    for (auto& s : captureDeviceServices())
        services.push_back(std::move(s));
    _swc = ServiceListWindowController::initWithServiceList(std::move(services));
    _swc->windowDidLoad();
    // The delegate owns the controller and the controller's menu actions hold these callbacks, so
    // a strong pointer would form a cycle that keeps both alive. weak_from_this works only when a
    // shared_ptr owns the delegate; otherwise lock() yields null and the menu entries do nothing.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    _swc->addMenuAction(_localized("MainMenu.file"), _localized("MainMenu.open-media-folder"), [weak] {
        if (auto d = weak.lock()) d->showMediaLibrary();
    });
    _swc->addMenuAction(_localized("MainMenu.file"), _localized("MainMenu.quit"), [] { app_terminate(); });
    _swc->addMenuAction(_localized("MainMenu.help"), _localized("MainMenu.about"), [weak] {
        if (auto d = weak.lock()) d->showAbout();
    });
    _swc->showWindow();
    // The table and a picture of the window for whoever watches the program
    // from outside (the whole-program test).
    if (const char* dump = getenv("MIREVO_WINDOW_DUMP"); dump && *dump) _swc->dumpWindowOnChange(dump);
}

int AppDelegate::applicationShouldTerminate() {
    dispatch_assert_main_queue();
    std::shared_ptr<ServiceListWindowController> swc = _swc;
    if (!swc) {
        // Asked before launching finished: there is nothing to close yet.
        return APP_TERMINATE_NOW;
    }
    // Queued and not called directly, so that APP_TERMINATE_LATER is returned before the closing
    // starts: this code occupies the main queue until it returns. The block holds its own
    // reference, which keeps the controller alive until it has run.
    dispatch_async(dispatch_get_main_queue(), [swc] { swc->gracefullyExit(); });
    return APP_TERMINATE_LATER;
}

std::string AppDelegate::aboutCredits() {
    return _localized(mflow_vscale_is_available() ? "About.video-scaling.available.msg"
                                                  : "About.video-scaling.not-available.msg");
}

void AppDelegate::showAbout() {
    dispatch_assert_main_queue();
    // Allocated on the heap because show() returns at once and the box outlives this method;
    // WA_DeleteOnClose makes Qt free it when the user closes it.
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QString::fromStdString(_localized("About.title")));
    box->setText(QStringLiteral("<b>mirevo</b>"));
    // The credits are put inside HTML, so they are escaped first; a "<" or "&" in a translation
    // then appears as written.
    box->setInformativeText(QStringLiteral("<p align=\"center\" style=\"font-size:10pt\">%1</p>")
                                .arg(QString::fromStdString(aboutCredits()).toHtmlEscaped()));
    box->setStandardButtons(QMessageBox::Ok);
    box->show();
}

void AppDelegate::showMediaLibrary() {
    dispatch_assert_main_queue();
    char path[1024];
    mlib_get_media_dir(path, sizeof path);
    // Without xdg-open (no desktop) there is nothing to open the folder with;
    // that is not an error.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromUtf8(path)}))
        tdu_log("AppDelegate", TDU_LOG_WARNING, "AppDelegate: cannot open the media folder %s (no xdg-open)",
                path);
}

// One map for the whole process, created on first use and handed out by reference, so writes
// through it are seen by later callers. There is no lock around the map itself.
std::map<std::string, bool>& AppDelegate::registeredDefaults() {
    static std::map<std::string, bool> defaults;
    return defaults;
}

// Assigns by key, so calling it again sets the same three entries to true and adds no duplicates,
// but it also overwrites a different value stored under them in between.
void AppDelegate::register_app_defaults() {
    // Registered values are fallbacks held in memory, never written to the
    // user's settings.
    for (const char* key : {"avc-enabled", "diffserv-enabled", "audio-clock-drift-compensation"})
        registeredDefaults()[key] = true;
}
