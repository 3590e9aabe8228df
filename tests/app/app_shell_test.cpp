#include "app/app_shell.hpp"
#include "app/service_list_window_controller.hpp"

#include "foundation/dispatch.hpp"
#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

#define CHECK_OR_FAIL(cond)                                                                                  \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "failed: %s\n", #cond);                                                          \
            return 1;                                                                                        \
        }                                                                                                    \
    } while (0)

// Answers later and counts the requests.
struct recording_delegate : AppShellDelegate {
    int launched = 0;
    int asked = 0;
    void applicationDidFinishLaunching() override { launched++; }
    int applicationShouldTerminate() override {
        asked++;
        return APP_TERMINATE_LATER;
    }
};

// Travels with a posted item and notes on which thread the item's last
// copy goes (a moved-from copy notes nothing).
struct thread_witness {
    std::atomic<int>* off_main;
    bool armed = true;
    explicit thread_witness(std::atomic<int>* counter) : off_main(counter) {}
    thread_witness(const thread_witness&) = default;
    thread_witness(thread_witness&& o) noexcept : off_main(o.off_main) { o.armed = false; }
    ~thread_witness() {
        if (armed && !dispatch_is_main_thread()) (*off_main)++;
    }
};

// The shell in a process of its own: installing a main loop is once per
// process.
int run_shell() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setlocale(LC_ALL, "");
    int argc = 1;
    char name[] = "app_shell";
    char* argv[] = {name, nullptr};
    app_shell_start(argc, argv);
    CHECK_OR_FAIL(strcmp(setlocale(LC_NUMERIC, nullptr), "C") == 0);
    char num[32];
    snprintf(num, sizeof num, "%.1f", 1.5);
    CHECK_OR_FAIL(strcmp(num, "1.5") == 0);

    auto delegate = std::make_shared<recording_delegate>();
    std::atomic<int> async_runs{0};
    std::atomic<bool> sync_done{false}, after_done{false};
    // Many posts while the main thread runs them: each one is also destroyed
    // on the main thread, never on the thread that posted it.
    constexpr int witnessed = 2000;
    std::atomic<int> witnessed_runs{0}, destroyed_off_main{0};
    c3_ref<dispatch_queue> q = dispatch_queue_create("shell test");
    dispatch_async(q.get(), [&] {
        // From another queue: posts run on the main thread, in order; a
        // synchronous post waits for it.
        for (int i = 0; i < 3; i++)
            dispatch_async(dispatch_get_main_queue(), [&, i] {
                if (dispatch_is_main_thread() && async_runs.load() == i) async_runs++;
            });
        for (int i = 0; i < witnessed; i++)
            dispatch_async(dispatch_get_main_queue(),
                           [&, w = thread_witness(&destroyed_off_main)] { witnessed_runs++; });
        dispatch_sync(dispatch_get_main_queue(), [&] { sync_done = dispatch_is_main_thread(); });
        dispatch_after(dispatch_get_main_queue(), 20 * NSEC_PER_MSEC, [&] {
            after_done = dispatch_is_main_thread();
            // Three signals: one exit sequence.
            raise(SIGTERM);
            raise(SIGINT);
            raise(SIGHUP);
            dispatch_after(dispatch_get_main_queue(), 50 * NSEC_PER_MSEC,
                           [] { app_reply_to_terminate(true); });
        });
    });
    int status = app_shell_run(delegate);
    CHECK_OR_FAIL(status == 0);
    CHECK_OR_FAIL(delegate->launched == 1);
    CHECK_OR_FAIL(async_runs.load() == 3);
    CHECK_OR_FAIL(witnessed_runs.load() == witnessed);
    CHECK_OR_FAIL(destroyed_off_main.load() == 0);
    CHECK_OR_FAIL(sync_done.load());
    CHECK_OR_FAIL(after_done.load());
    CHECK_OR_FAIL(delegate->asked == 1);
    CHECK_OR_FAIL(!app_terminate_pending());
    return 0;
}

// Closing the window asks to terminate and keeps the window; a refusal
// keeps the program running, a later yes ends it.
int run_window_close() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "app_shell";
    char* argv[] = {name, nullptr};
    app_shell_start(argc, argv);
    auto delegate = std::make_shared<recording_delegate>();
    std::vector<NetInterface> none;
    auto swc = ServiceListWindowController::initWithServiceList({}, nullptr, &none);
    swc->windowDidLoad();
    swc->showWindow();
    bool still_shown = false;
    dispatch_async(dispatch_get_main_queue(), [&] {
        swc->performClose();
        still_shown = swc->isWindowVisible() && app_terminate_pending();
        app_reply_to_terminate(false);
        // Asked again after the refusal: a new request, answered yes.
        swc->performClose();
        dispatch_async(dispatch_get_main_queue(), [] { app_reply_to_terminate(true); });
    });
    int status = app_shell_run(delegate);
    CHECK_OR_FAIL(status == 0);
    CHECK_OR_FAIL(still_shown);
    CHECK_OR_FAIL(delegate->asked == 2);
    return 0;
}

// Without an X server the shell says so in one line, with what to do, and
// creates nothing; the program then exits with status 1.
int run_without_x(const char* display) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    if (display)
        setenv("DISPLAY", display, 1);
    else
        unsetenv("DISPLAY");
    int argc = 1;
    char name[] = "app_shell";
    char* argv[] = {name, nullptr};
    CHECK_OR_FAIL(!app_shell_start(argc, argv));
    CHECK_OR_FAIL(!QCoreApplication::instance());
    return 1;
}

TEST(app_shell, without_an_x_server_one_line_says_what_to_do_and_the_status_is_1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string what =
        "start an X server and set DISPLAY to it \\(Xvfb :5 & DISPLAY=:5, Xvfb from the "
        "package xvfb\\), or run without one with QT_QPA_PLATFORM=offscreen \\(no display "
        "sources then\\)\n$";
    EXPECT_EXIT(_exit(run_without_x(nullptr)), ::testing::ExitedWithCode(1),
                "^app: no X display found \\(DISPLAY is not set\\): " + what);
    // A display whose server refuses the connection: a TCP port of ours
    // that is bound and not listening (display N is port 6000 + N).
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);
    ASSERT_GT(port, 6000);
    const std::string display = "127.0.0.1:" + std::to_string(port - 6000);
    // (The death test's child runs the test anew, with a port of its own.)
    EXPECT_EXIT(_exit(run_without_x(display.c_str())), ::testing::ExitedWithCode(1),
                "^app: no X display found \\(cannot connect to DISPLAY=127\\.0\\.0\\.1:[0-9]+\\): " + what);
    close(sock);
}

// Waits, 20 s at most, for a flag that another thread sets without ordering
// anything before it (relaxed), so that the sanitizer sees no
// synchronisation through it.
bool wait_unordered(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Terminates through work on the main queue that the display's end must
// not stop: a timer, then an item posted from another queue. Meanwhile a
// thread of its own has Qt warn while the shell runs without the display:
// the shell's message handler runs on that thread and must leave alone
// what only the main thread uses (the thread sanitizer checks this).
constexpr char k_other_thread_warning[] = "a warning from another thread";
struct slow_exit_delegate : AppShellDelegate {
    xvfb_server* x = nullptr;
    c3_ref<dispatch_queue> q = dispatch_queue_create("slow exit");
    std::atomic<bool> asked{false};
    std::thread warner;
    void applicationDidFinishLaunching() override {
        fprintf(stderr, "launched\n");
        warner = std::thread([this] {
            if (wait_unordered(asked))
                qWarning("%s", k_other_thread_warning);
            else
                fprintf(stderr, "never asked to terminate\n");
        });
        x->stop();
    }
    int applicationShouldTerminate() override {
        asked.store(true, std::memory_order_relaxed);
        dispatch_after(dispatch_get_main_queue(), 200 * NSEC_PER_MSEC, [this] {
            dispatch_async(q.get(), [this] {
                dispatch_async(dispatch_get_main_queue(), [this] {
                    warner.join();
                    fprintf(stderr, "orderly end\n");
                    app_reply_to_terminate(true);
                });
            });
        });
        return APP_TERMINATE_LATER;
    }
};

// Keeps the other thread's warning out of the output the test matches.
QtMessageHandler g_default_handler = nullptr;
void drop_other_thread_warning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message != QLatin1String(k_other_thread_warning)) g_default_handler(type, context, message);
}

int run_display_gone(xvfb_server* x) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", x->display().c_str(), 1);
    int argc = 1;
    char name[] = "app_shell";
    char* argv[] = {name, nullptr};
    g_default_handler = qInstallMessageHandler(drop_other_thread_warning);
    CHECK_OR_FAIL(app_shell_start(argc, argv));
    auto delegate = std::make_shared<slow_exit_delegate>();
    delegate->x = x;
    app_shell_run(delegate);
    fprintf(stderr, "the loop returned\n");
    return 0;
}

TEST(app_shell, an_x_server_that_goes_away_ends_through_the_terminate_handshake_with_status_1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    xvfb_server x;
    if (!x.available()) GTEST_SKIP() << x.why_not();
    // One line names the cause; the delegate's exit runs to its end; Qt's
    // own exit does not come first.
    EXPECT_EXIT(_exit(run_display_gone(&x)), ::testing::ExitedWithCode(1),
                "launched\napp: the X server of DISPLAY=:[0-9]+ went away; saying BYE, writing out the "
                "recordings and exiting with status 1\norderly end\n$");
}

TEST(app_shell, closing_the_window_asks_to_terminate_and_keeps_the_window) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(run_window_close()), ::testing::ExitedWithCode(0), "");
}

TEST(app_shell, qt_loop_is_the_main_queue_and_signals_end_in_one_terminate_request) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(run_shell()), ::testing::ExitedWithCode(0), "");
}

} // namespace
