#include "app/app_shell.hpp"
#include "app/service_list_window_controller.hpp"

#include "foundation/dispatch.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

TEST(app_shell, closing_the_window_asks_to_terminate_and_keeps_the_window) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(run_window_close()), ::testing::ExitedWithCode(0), "");
}

TEST(app_shell, qt_loop_is_the_main_queue_and_signals_end_in_one_terminate_request) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(run_shell()), ::testing::ExitedWithCode(0), "");
}

} // namespace
