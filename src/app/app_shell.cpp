#include "app/app_shell.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Posts into the Qt event loop of the main thread. The work waits in a list
// of our own, and Qt carries only a call that takes the next item: what Qt
// carries it may destroy on the posting thread (after the main thread ran it,
// when the post has not yet returned), and its hand-over between threads goes
// through locks that the thread sanitizer does not see. The list's mutex is
// seen, and every item runs and is destroyed on the main thread, in posting
// order (one call per item, so a nested event loop still takes them in turn).
struct qt_main_loop : dispatch_main_loop {
    QObject* receiver = nullptr;
    std::mutex m;
    std::deque<std::function<void()>> items; // guarded by m

    void post(std::function<void()> fn) override;
    void run_next() {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> l(m);
            if (items.empty()) return;
            fn = std::move(items.front());
            items.pop_front();
        }
        fn();
    }
};

struct shell {
    QApplication* app = nullptr;
    QObject* receiver = nullptr;
    qt_main_loop loop;
    std::shared_ptr<AppShellDelegate> delegate;
    bool pending = false;
    int signal_pipe[2] = {-1, -1};
    QSocketNotifier* signal_notifier = nullptr;
};

shell* _shell = nullptr;

void qt_main_loop::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(m);
    items.push_back(std::move(fn));
    // Posted under the mutex, so that the call object this thread builds is
    // published to the main thread by the mutex as well. The call holds
    // nothing (the main thread reads nothing of it): it finds the loop
    // through the shell, which the main thread set up before any post.
    QMetaObject::invokeMethod(
        receiver, [] { _shell->loop.run_next(); }, Qt::QueuedConnection);
}

void _on_signal(int) {
    int saved = errno;
    char b = 1;
    // The pipe is non-blocking: a full pipe already carries a request.
    ssize_t n = write(_shell->signal_pipe[1], &b, 1);
    (void)n;
    errno = saved;
}

void _watch_signals() {
    TDU_ASSERT(pipe2(_shell->signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0);
    _shell->signal_notifier =
        new QSocketNotifier(_shell->signal_pipe[0], QSocketNotifier::Read, _shell->receiver);
    QObject::connect(_shell->signal_notifier, &QSocketNotifier::activated, [] {
        char buf[64];
        while (read(_shell->signal_pipe[0], buf, sizeof buf) > 0) {
        }
        app_terminate();
    });
    struct sigaction sa = {};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);
}

} // namespace

void app_shell_start(int& argc, char** argv) {
    TDU_ASSERT(!_shell);
    _shell = new shell();
    _shell->app = new QApplication(argc, argv);
    // Numbers on the wire and in files never follow the user's locale.
    setlocale(LC_NUMERIC, "C");
    _shell->receiver = new QObject();
    _shell->loop.receiver = _shell->receiver;
    dispatch_main_set_loop(&_shell->loop);
    // Qt ends the loop itself when the last window closes; here only the
    // terminate handshake does.
    QApplication::setQuitOnLastWindowClosed(false);
    _watch_signals();
}

int app_shell_run(std::shared_ptr<AppShellDelegate> delegate) {
    TDU_ASSERT(_shell);
    _shell->delegate = std::move(delegate);
    dispatch_async(dispatch_get_main_queue(), [] {
        if (_shell->delegate) _shell->delegate->applicationDidFinishLaunching();
    });
    return QApplication::exec();
}

void app_terminate() {
    TDU_ASSERT(_shell && dispatch_is_main_thread());
    if (_shell->pending) return;
    int answer = _shell->delegate ? _shell->delegate->applicationShouldTerminate() : APP_TERMINATE_NOW;
    if (answer == APP_TERMINATE_NOW) {
        QApplication::exit(0);
    } else if (answer == APP_TERMINATE_LATER) {
        _shell->pending = true;
    }
}

void app_reply_to_terminate(bool should_terminate) {
    TDU_ASSERT(_shell && dispatch_is_main_thread());
    _shell->pending = false;
    if (should_terminate) QApplication::exit(0);
}

bool app_terminate_pending() {
    return _shell && _shell->pending;
}
