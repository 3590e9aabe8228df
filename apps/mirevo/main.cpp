#include "app/app_delegate.hpp"
#include "app/app_shell.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char _usage[] =
    "usage: mirevo [QT OPTIONS]\n"
    "Serves each monitor of the X server that DISPLAY names (at most four) and each V4L2\n"
    "camera as a source that controllers on the local network find by DNS-SD (avahi-daemon)\n"
    "and connect to over UDP (ports from 1977 up); runs until the window is closed, Quit,\n"
    "SIGINT, SIGTERM or SIGHUP (status 0; 1 when the X server went away); started under nohup,\n"
    "a hang-up does not end it.\n"
    "Without an X server: QT_QPA_PLATFORM=offscreen mirevo (no display sources then).\n"
    "MIREVO_LOG_LEVEL filters the log on standard error: a level (error, warning, notice,\n"
    "info, debug; default info) and module=level items, comma-separated.\n";

} // namespace

int main(int argc, char** argv) {
    // Numbers in wire texts and files never follow the user's locale; the
    // shell sets LC_NUMERIC back once more after Qt has started.
    // Asking for the usage starts nothing; any other argument is Qt's.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(_usage, stdout);
            return 0;
        }
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    tdu_process_start_mach_time();
    // Without a display the one line that says so is all there is.
    if (!app_shell_start(argc, argv)) return 1;
    tdu_log("app", TDU_LOG_NOTICE, "mirevo %s", MIREVO_VERSION);
    return app_shell_run(std::make_shared<AppDelegate>());
}
