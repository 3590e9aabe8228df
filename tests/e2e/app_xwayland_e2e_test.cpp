// The program on the X server of a Wayland compositor (weston's headless
// compositor with XWayland) beside the same program on Xvfb.
#include "support/dbus_address.hpp"
#include "support/dispatch_wait.hpp"
#include "support/netns_avahi.hpp"
#include "support/test_support.hpp"
#include "support/xvfb_server.hpp"
#include "support/xwayland_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// XWayland's root window holds the X clients' windows only, so its display
// sources show black where Wayland windows are: the program still publishes
// them and says so once at launch, at warning level. Xvfb is a whole X
// server: not a word there. On a Wayland desktop WAYLAND_DISPLAY is set
// beside DISPLAY (or left set after one): the program still runs on the X
// server, and nothing else mentions Wayland (Qt has no Wayland platform
// here, and would say so).
TEST(app_xwayland_e2e, on_xwayland_one_warning_says_display_sources_show_x_clients_only_and_none_on_xvfb) {
    const std::string warning = "app: the X server is XWayland: display sources show X clients' windows only "
                                "(Wayland windows are black)";
    struct {
        const char* server;
        size_t warnings;
        bool wayland_display;
    } cases[] = {{"Xvfb", 0, false},
                 {"Xvfb, WAYLAND_DISPLAY left set", 0, true},
                 {"weston's XWayland", 1, false},
                 {"weston's XWayland and its WAYLAND_DISPLAY", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        std::unique_ptr<xvfb_server> xvfb;
        std::unique_ptr<xwayland_server> xwayland;
        std::string display, wayland_display;
        if (c.warnings) {
            xwayland = std::make_unique<xwayland_server>();
            if (!xwayland->available()) GTEST_SKIP() << xwayland->why_not();
            display = xwayland->display();
            if (c.wayland_display) wayland_display = xwayland->wayland_display();
        } else {
            xvfb = std::make_unique<xvfb_server>("1280x720x24");
            if (!xvfb->available()) GTEST_SKIP() << xvfb->why_not();
            display = xvfb->display();
            if (c.wayland_display) wayland_display = "wayland-0";
        }
        temp_folder folder("mirevo_xkind.");
        ASSERT_FALSE(folder.path.empty());
        const std::string home = folder / "home", log = folder / "mirevo.log";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        // The window on the same X server (xcb), everything the program keeps
        // (the UI toolkit's runtime folder too) below home, never the
        // machine's bus. Made before the fork: a child of a threaded process
        // had better only exec.
        std::vector<std::string> words = {"env",
                                          "-u",
                                          "QT_QPA_PLATFORM",
                                          "-u",
                                          "WAYLAND_DISPLAY",
                                          "-u",
                                          "XDG_VIDEOS_DIR",
                                          "MIREVO_LOG_LEVEL=info",
                                          "HOME=" + home,
                                          "XDG_CONFIG_HOME=" + home + "/.config",
                                          "XDG_DATA_HOME=" + home + "/.local/share",
                                          "XDG_CACHE_HOME=" + home + "/.cache",
                                          "XDG_RUNTIME_DIR=" + home + "/runtime",
                                          "DBUS_SYSTEM_BUS_ADDRESS=" + dbus_unix_address(folder / "no-bus"),
                                          "DISPLAY=" + display};
        if (!wayland_display.empty()) words.push_back("WAYLAND_DISPLAY=" + wayland_display);
        words.push_back(MIREVO_PROGRAM);
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execvp("env", argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Past the warning's place: the first display is listed (or the
        // program ended, which the check below reports).
        std::string text;
        int status = -1;
        bool ended = false;
        dispatch_test::wait_for([&] {
            text = read_file(log);
            ended = waitpid(pid, &status, WNOHANG) == pid;
            return ended || text.find("Display index=0") != std::string::npos;
        });
        EXPECT_NE(text.find("Display index=0"), std::string::npos)
            << text << (xwayland ? xwayland->log() : "");
        size_t warnings = 0;
        for (const std::string& l : netns_test::output_lines(text)) {
            if (l.find("ayland") == std::string::npos) continue; // Wayland, wayland, XWayland
            EXPECT_EQ(l, warning);
            warnings++;
        }
        EXPECT_EQ(warnings, c.warnings) << text;
        // It runs on, and ends in order on SIGTERM.
        if (!ended) {
            kill(pid, SIGTERM);
            ended = dispatch_test::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                            30 * NSEC_PER_SEC);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
    }
}

} // namespace
