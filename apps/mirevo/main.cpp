#include "app/app_delegate.hpp"
#include "app/app_shell.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <clocale>
#include <memory>

int main(int argc, char** argv) {
    // Numbers in wire texts and files never follow the user's locale; the
    // shell sets LC_NUMERIC back once more after Qt has started.
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    tdu_process_start_mach_time();
    // Without a display the one line that says so is all there is.
    if (!app_shell_start(argc, argv)) return 1;
    tdu_log("app", TDU_LOG_NOTICE, "mirevo %s", MIREVO_VERSION);
    return app_shell_run(std::make_shared<AppDelegate>());
}
