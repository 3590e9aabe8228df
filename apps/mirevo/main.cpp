#include "app/app_delegate.hpp"
#include "app/app_shell.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

const char _usage[] =
    "usage: mirevo [QT OPTIONS]\n"
    "Serves each monitor of the X server that -display or else DISPLAY names (at most four)\n"
    "and each V4L2 camera as a source that controllers on the local network find by DNS-SD\n"
    "(avahi-daemon) and connect to over UDP (ports from 1977 up); runs until the window is\n"
    "closed, Quit, SIGINT, SIGTERM or SIGHUP (status 0; 1 when Qt's platform cannot start,\n"
    "the X server named refuses it, lacks the screen, leaves a new connection unanswered for\n"
    "10 s (asked at start, and again each 10 s that the start takes), or it went away);\n"
    "started under nohup, a hang-up does not end it.\n"
    "Without an X server: QT_QPA_PLATFORM=offscreen mirevo (no display sources then).\n"
    "QT OPTIONS are those that Qt's application object takes (-platform NAME, -display DISPLAY,\n"
    "-style STYLE, -reverse, ...); any other argument is a usage error (status 2).\n"
    "MIREVO_LOG_LEVEL filters the log on standard error: a level (error, warning, notice,\n"
    "info, debug; default info) and module=level items, comma-separated.\n";

// The options that Qt 6's application object (QGuiApplication, QApplication
// and the xcb platform) takes out of the command line, as "-name" or "--name".
// These take the next argument as their value:
const std::string_view _qt_value_options[] = {
    // QGuiApplication and QApplication
    "platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "session", "style", "stylesheet",
    // the xcb platform
    "display", "geometry", "title", "icon", "name", "visual"};
// These also take it after "=" in the same argument:
const std::string_view _qt_joined_options[] = {"qmljsdebugger", "style", "stylesheet"};
// These take none:
const std::string_view _qt_flags[] = {"reverse", "widgetcount", "testability", "nograb",
                                      "dograb",  "qdevel",      "qdebug"};

// What is wrong with the arguments, or "" when Qt takes every one of them.
std::string _bad_argument(int argc, char** argv) {
    auto in = [](const auto& list, std::string_view name) {
        return std::find(std::begin(list), std::end(list), name) != std::end(list);
    };
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg[0] != '-') return "unexpected argument " + arg;
        std::string_view name(arg);
        name.remove_prefix(arg.rfind("--", 0) == 0 ? 2 : 1);
        if (in(_qt_flags, name)) continue;
        if (in(_qt_value_options, name)) {
            if (++i == argc) return arg + " needs a value";
            continue;
        }
        size_t eq = name.find('=');
        if (eq != std::string_view::npos && in(_qt_joined_options, name.substr(0, eq))) continue;
        return "unknown option " + arg;
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    // Numbers in wire texts and files never follow the user's locale; the
    // shell sets LC_NUMERIC back once more after Qt has started.
    // Asking for the usage starts nothing; any other argument is Qt's or a
    // usage error, which is said before the display is looked at, so that
    // it is said without one too.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(_usage, stdout);
            return 0;
        }
    if (std::string why = _bad_argument(argc, argv); !why.empty()) {
        fprintf(stderr, "mirevo: %s\n%s", why.c_str(), _usage);
        return 2;
    }
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    tdu_process_start_mach_time();
    // Where Qt's platform cannot start, the one line that says so is all
    // there is.
    if (!app_shell_start(argc, argv)) return 1;
    tdu_log("app", TDU_LOG_NOTICE, "mirevo %s", MIREVO_VERSION);
    return app_shell_run(std::make_shared<AppDelegate>(app_shell_x_display()));
}
