#include "app/app_shell.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"

#include "foundation/tdu_log.hpp"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QMetaObject>
#include <QPluginLoader>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Posts into the Qt event loop of the main thread. The work waits in a list
// of our own, and Qt carries only a call that takes the next item: what Qt
// carries it may destroy on the posting thread (after the main thread ran it,
// when the post has not yet returned), and its hand-over between threads goes
// through locks that the thread sanitizer does not see. The list's mutex is
// seen, and every item runs and is destroyed on the main thread, in posting
// order (one call per item, so a nested event loop still takes them in turn).
//
// Once the X server has gone, Qt's loop cannot run any more (the next pass
// ends the process): from then on the main thread runs the list itself
// (_run_without_display).
struct qt_main_loop : dispatch_main_loop {
    QObject* receiver = nullptr;
    std::mutex m; // guards own, items
    std::condition_variable cv;
    bool own = false;
    std::deque<std::function<void()>> items;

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

// Which platform Qt will try to start, read as Qt reads it: the last
// "-platform NAMES" of the command line, else QT_QPA_PLATFORM, else xcb (the
// shell asks for it then). Qt takes an option's value from the next argument
// whatever it looks like, in two rounds: its own options first (the
// platform, its plugin folder, the window's), then the xcb platform's from
// what is left (-display, -name, -visual). The xcb platform connects to the
// last -display's value, where an empty one stands for DISPLAY.
struct platform_choice {
    std::string names;             // ';'-separated, each NAME[:ARGUMENTS], tried in order
    std::string asked_by;          // "-platform", "QT_QPA_PLATFORM", or "" for the shell's xcb
    std::string plugin_path;       // -platformpluginpath or QT_QPA_PLATFORM_PLUGIN_PATH
    const char* display = nullptr; // the last -display's value, nullptr for DISPLAY
};

// A message that Qt gave while its platform started, held back with what
// its context names, copied: the plugin that gave it may be unloaded by the
// time it is passed on (xcb's, when it cannot connect).
struct held_message {
    QtMsgType type;
    std::string category, file, function;
    int line;
    QString text;

    held_message(QtMsgType t, const QMessageLogContext& context, const QString& message)
        : type(t), category(context.category ? context.category : ""), file(context.file ? context.file : ""),
          function(context.function ? context.function : ""), line(context.line), text(message) {}
    QMessageLogContext context() const {
        auto named = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        return QMessageLogContext(named(file), line, named(function), named(category));
    }
    // What it says on one line, its category first as Qt prints it (none for
    // the default category), without the hint to reinstall that Qt adds
    // when no platform could start: the program is installed, its platform
    // cannot start here.
    QString said() const {
        QString s = text;
        s.remove(QLatin1String("Reinstalling the application may fix this problem."));
        s = s.simplified();
        if (!category.empty() && category != "default") s = QString::fromStdString(category) + ": " + s;
        return s;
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
    QtMessageHandler next_handler = nullptr;
    // The X server went away: the main queue runs on the shell's own loop
    // until the terminate handshake ends. Main thread only, as is ended.
    bool display_lost = false;
    bool ended = false; // the handshake ended (display lost)
    // The command line that Qt reads and keeps for the application's life.
    int qt_argc = 0;
    std::vector<char*> qt_argv;
    // The X display that -display names, or nullptr for DISPLAY's.
    const char* x_display = nullptr;
    // While Qt's application object starts the platform on the main thread,
    // what Qt says there is held back: a platform that cannot start after
    // all (a plugin that finds no device, no screen) ends the program with
    // one line that carries it; one that starts gets it said in turn. Qt's
    // own threads may say something meanwhile, so the flag is atomic.
    std::atomic<bool> starting{false};
    std::thread::id main_thread;
    std::vector<held_message> start_messages;
    std::string asked; // "-platform NAMES: ", "QT_QPA_PLATFORM=NAMES: " or ""
    std::string ask;   // "-platform " or "QT_QPA_PLATFORM="
};

shell* _shell = nullptr;

void qt_main_loop::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(m);
    items.push_back(std::move(fn));
    if (own) {
        cv.notify_one();
        return;
    }
    // Posted under the mutex, so that the call object this thread builds is
    // published to the main thread by the mutex as well, and so that no call
    // goes to Qt once the shell runs the list itself. The call holds nothing
    // (the main thread reads nothing of it): it finds the loop through the
    // shell, which the main thread set up before any post.
    QMetaObject::invokeMethod(
        receiver, [] { _shell->loop.run_next(); }, Qt::QueuedConnection);
}

// Ends the loop that runs: Qt's, or the shell's own after the display went.
void _quit(int status) {
    if (_shell->display_lost)
        _shell->ended = true;
    else
        QApplication::exit(status);
}

// The X server went away under us. Qt's xcb platform notices it on the main
// thread, says "The X11 connection broke (error N). Did the X11 server
// die?" and calls exit(1) right after: nothing would tell the controllers
// or write out the recordings. Here, inside that message and before the
// exit, the shell asks to terminate as every other way out does and runs
// the main queue itself (Qt's loop would come back to the broken connection)
// until the handshake has ended; then the process exits with status 1.
[[noreturn]] void _run_without_display() {
    const char* display = _shell->x_display ? _shell->x_display : getenv("DISPLAY");
    tdu_log("app", TDU_LOG_ERROR,
            "app: the X server of DISPLAY=%s went away; saying BYE, writing out the recordings and exiting "
            "with status 1",
            display ? display : "(unset)");
    qt_main_loop& loop = _shell->loop;
    {
        std::lock_guard<std::mutex> l(loop.m);
        loop.own = true;
    }
    _shell->display_lost = true;
    // What was posted to Qt's loop before runs first, in its order.
    QCoreApplication::sendPostedEvents(_shell->receiver, QEvent::MetaCall);
    if (!_shell->pending) app_terminate();
    while (!_shell->ended) {
        {
            std::unique_lock<std::mutex> l(loop.m);
            loop.cv.wait_for(l, std::chrono::milliseconds(100), [&] { return !loop.items.empty(); });
        }
        loop.run_next();
    }
    fflush(nullptr);
    exit(1);
}

// How the platform was asked for, as the line that says it cannot start
// begins: "-platform NAMES: ", "QT_QPA_PLATFORM=NAMES: ", or "" (the
// shell's xcb); and how to ask for another.
std::string _asked(const platform_choice& c) {
    return c.asked_by.empty()
               ? ""
               : (c.asked_by == "-platform" ? "-platform " : "QT_QPA_PLATFORM=") + c.names + ": ";
}
std::string _ask(const platform_choice& c) {
    return c.asked_by == "-platform" ? "-platform " : "QT_QPA_PLATFORM=";
}
std::string _ask_for_another(const std::string& ask) {
    return "ask for one that is there (" + ask + "xcb with an X server, or " + ask +
           "offscreen: no display sources then)";
}

// The platform that Qt started, or began to start, cannot serve: one line
// with what Qt said, and status 1 (Qt itself would abort). Nothing else has
// started yet.
[[noreturn]] void _platform_cannot_start(const QString& last) {
    QStringList said;
    for (const auto& m : _shell->start_messages)
        if (!m.text.simplified().isEmpty()) said << m.said();
    said << last;
    tdu_log("app", TDU_LOG_ERROR, "app: %sQt's platform cannot start (%s): %s", _shell->asked.c_str(),
            said.join(QLatin1String("; ")).toLocal8Bit().constData(), _ask_for_another(_shell->ask).c_str());
    fflush(nullptr);
    _exit(1);
}

// Qt's threads warn through here too: display_lost belongs to the main
// thread, so the thread is checked before it is read.
void _on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (_shell->starting && std::this_thread::get_id() == _shell->main_thread) {
        if (type == QtFatalMsg) _platform_cannot_start(held_message(type, context, message).said());
        _shell->start_messages.emplace_back(type, context, message);
        return;
    }
    if (type == QtWarningMsg && _shell && dispatch_is_main_thread() && !_shell->display_lost &&
        message.startsWith(QLatin1String("The X11 connection broke")))
        _run_without_display();
    _shell->next_handler(type, context, message);
}

// Xlib's part of Qt's connection: an I/O error there must not end the
// process either (the library's default exit does); Qt's own check of the
// connection comes to _on_qt_message.
void _on_qt_display_io_exit(Display*, void*) {}

platform_choice _platform_choice(int argc, char** argv) {
    platform_choice c;
    const char* env = getenv("QT_QPA_PLATFORM");
    if (env && *env) {
        c.names = env;
        c.asked_by = "QT_QPA_PLATFORM";
    } else {
        c.names = "xcb";
    }
    if (const char* path = getenv("QT_QPA_PLATFORM_PLUGIN_PATH")) c.plugin_path = path;
    std::vector<const char*> rest;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') {
            rest.push_back(argv[i]);
            continue;
        }
        // Qt's -geometry, -title and -icon belong to the window only while
        // the platform so far is xcb.
        const bool xcb = c.names.rfind("xcb", 0) == 0;
        const std::string_view a = argv[i] + (argv[i][1] == '-' ? 1 : 0);
        if (a == "-platform") {
            if (++i < argc) {
                c.names = argv[i];
                c.asked_by = "-platform";
            }
        } else if (a == "-platformpluginpath") {
            if (++i < argc) c.plugin_path = argv[i];
        } else if (a == "-platformtheme" || a == "-qwindowgeometry" || a == "-qwindowtitle" ||
                   a == "-qwindowicon" || (xcb && (a == "-geometry" || a == "-title" || a == "-icon"))) {
            i++;
        } else {
            rest.push_back(argv[i]);
        }
    }
    for (size_t i = 0; i + 1 < rest.size(); i++) {
        const std::string_view a = rest[i] + (rest[i][0] == '-' && rest[i][1] == '-' ? 1 : 0);
        if (a == "-display" || a == "-name" || a == "-visual") {
            if (a == "-display") c.display = *rest[i + 1] ? rest[i + 1] : nullptr;
            i++;
        }
    }
    return c;
}

// The names of the platform plugins that Qt finds (its plugin folders, as
// QT_PLUGIN_PATH and the plugin path extend them), lower case.
std::vector<std::string> _platform_plugins(const std::string& plugin_path) {
    QStringList folders;
    if (!plugin_path.empty()) {
        const QString path = QString::fromLocal8Bit(plugin_path.c_str());
        folders << path << path + "/platforms";
    }
    for (const QString& folder : QCoreApplication::libraryPaths())
        folders << folder + "/platforms";
    std::vector<std::string> names;
    for (const QString& folder : folders)
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
            if (!QLibrary::isLibrary(file.fileName())) continue;
            // Read from the file, without loading it.
            const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
            if (!meta.value("IID").toString().startsWith("org.qt-project.Qt.QPA.QPlatformIntegrationFactory"))
                continue;
            for (const QJsonValue& key : meta.value("MetaData").toObject().value("Keys").toArray())
                names.push_back(key.toString().toLower().toStdString());
        }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// How the X server at a display answered a client.
enum class x_answer {
    connected,
    no_server, // nothing takes the connection (or it broke)
    refused,   // the server refused the client: reason says why
    no_screen, // the display names a screen that the server does not have
    silent,    // the connection was taken and nothing answered within the bound
    slow,      // the server answered, but the connection was not set up within the bound
};
struct x_check {
    x_answer answer = x_answer::connected;
    std::string reason; // refused: what the server said
    int screen = 0;     // no_screen: the one named
};

// How long the X server at a display has to set up a client's connection at
// start: the program's check and Qt's each.
constexpr int X_ANSWER_BOUND_S = 10;

// The check's child while the check waits for it; ended before the program
// when a signal ends the program meanwhile.
volatile sig_atomic_t _x_check_pid = 0;

void _on_signal_during_check(int sig) {
    const pid_t pid = _x_check_pid;
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Ends the program as the signal would have: it is delivered with its
    // default action once this handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Connects to the X server at display as Qt's xcb platform and the display
// sources will (Xlib sets its connection up through xcb_connect), and tells
// how it answered. Connection set-up has no time bound: a stopped or hung
// server, or any listener that never reads, would hold the program for
// ever, silent. So the connection is made in a child process, which is
// ended when it has not finished within X_ANSWER_BOUND_S. A server that
// refuses the client gives a reason, which the library writes to standard
// error: the child's goes into the answer, so that the one line that the
// program writes carries it. The child never outlives the program: a signal
// that ends the program ends it first, and the kernel ends it with the
// program in any case (it would hold the program's standard output open for
// as long as the server stays silent).
x_check _x_server_answer(const char* display) {
    x_check check;
    int out[2];
    // Without a pipe or a process (resources exhausted) Qt connects alone.
    if (pipe2(out, O_CLOEXEC) != 0) return check;
    struct sigaction during = {}, before[3];
    const int ending[3] = {SIGINT, SIGTERM, SIGHUP};
    during.sa_handler = _on_signal_during_check;
    sigemptyset(&during.sa_mask);
    // Held from the fork until the handler knows the child.
    sigset_t held, mask;
    sigemptyset(&held);
    for (int i = 0; i < 3; i++) {
        sigaddset(&held, ending[i]);
        sigaction(ending[i], nullptr, &before[i]);
        // An ignored hang-up (nohup) stays ignored.
        if (ending[i] != SIGHUP || before[i].sa_handler != SIG_IGN) sigaction(ending[i], &during, nullptr);
    }
    const pid_t parent = getpid();
    sigprocmask(SIG_BLOCK, &held, &mask);
    const pid_t pid = fork();
    if (pid == 0) {
        // Ended with the program; it may have ended already.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        dup2(out[1], STDERR_FILENO);
        // After whatever the library said, marks that begin with a zero
        // byte say how far the connection came.
        auto mark = [](std::string_view m) {
            ssize_t n = write(STDERR_FILENO, m.data(), m.size());
            (void)n;
        };
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display, &screen);
        // The server answered the connection's set-up, but has no such
        // screen.
        if (xcb_connection_has_error(c) == XCB_CONN_CLOSED_INVALID_SCREEN) {
            mark(std::string_view("\0s", 2));
            _exit(0);
        }
        if (xcb_connection_has_error(c)) {
            mark(std::string_view("\0n", 2));
            _exit(0);
        }
        // The server answered the connection's set-up.
        mark(std::string_view("\0a", 2));
        // And it answers a request.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        mark(std::string_view(xcb_connection_has_error(c) ? "\0n" : "\0y", 2));
        _exit(0);
    }
    if (pid > 0) _x_check_pid = pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close(out[1]);
    std::string said;
    bool ended = pid < 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(X_ANSWER_BOUND_S);
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p = {out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        ended = n <= 0;
        if (n > 0) said.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (pid > 0) {
        if (!ended) kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    _x_check_pid = 0;
    for (int i = 0; i < 3; i++)
        sigaction(ending[i], &before[i], nullptr);
    if (pid < 0) return check;
    std::string text;
    bool answered = false;
    char outcome = 0;
    for (size_t i = 0; i < said.size(); i++) {
        if (said[i] != '\0') {
            text += said[i];
        } else if (i + 1 < said.size()) {
            outcome = said[++i];
            answered = answered || outcome == 'a';
        }
    }
    if (!ended) {
        check.answer = answered ? x_answer::slow : x_answer::silent;
    } else if (outcome == 'y') {
        check.answer = x_answer::connected;
    } else if (outcome == 's') {
        check.answer = x_answer::no_screen;
        // The screen that the name asks for (the child connected with it).
        char* host = nullptr;
        int number = 0;
        if (xcb_parse_display(display, &host, &number, &check.screen)) free(host);
    } else {
        check.reason = QString::fromLocal8Bit(text.c_str()).simplified().toStdString();
        // Only a server that answered gives a reason.
        check.answer = check.reason.empty() ? x_answer::no_server : x_answer::refused;
    }
    return check;
}

// The X display that the platform connects to (null or empty for none).
const char* _x_display(const platform_choice& c) {
    return c.display ? c.display : getenv("DISPLAY");
}

// The X display that the platform connects to, as the line names it.
std::string _x_named(const platform_choice& c) {
    const char* display = getenv("DISPLAY");
    return c.display ? std::string("-display ") + c.display
                     : std::string("DISPLAY=") + (display ? display : "");
}

// Why the X server named at start cannot serve, where it answered the check
// otherwise than connected, or did not finish Qt's connection.
std::string _x_why_not(const std::string& named, const x_check& check) {
    const std::string server = "the X server of " + named;
    switch (check.answer) {
    case x_answer::refused:
        return server + " refused the connection (" + check.reason + ")";
    case x_answer::no_screen:
        return server + " has no screen " + std::to_string(check.screen);
    case x_answer::silent:
        return server + " does not answer (nothing within " + std::to_string(X_ANSWER_BOUND_S) + " s)";
    case x_answer::slow:
        return server + " did not finish connecting within " + std::to_string(X_ANSWER_BOUND_S) + " s";
    default:
        return "";
    }
}

// What kept the X server from serving, which the line's advice follows.
enum class x_trouble { none, missing, refused, no_screen, silent };

// What the one line advises for the trouble: what would serve, and how to
// run without an X server.
std::string _advice(const platform_choice& c, x_trouble trouble) {
    const std::string ask = _ask(c);
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const char* xauthority = getenv("XAUTHORITY");
    const std::string display_is = c.display ? "give -display " : "set DISPLAY to ";
    const std::string without_x = "run without an X server with " + ask + "offscreen and " +
                                  (c.display ? "no -display" : "DISPLAY unset") +
                                  " (no display sources then)";
    switch (trouble) {
    case x_trouble::missing: {
        std::string what;
        if (wayland && *wayland) what = display_is + "the Wayland desktop's XWayland, ";
        what += c.display ? "start an X server and give its name to -display (Xvfb :5 & mirevo -display :5"
                          : "start an X server and set DISPLAY to it (Xvfb :5 & DISPLAY=:5";
        return what + ", Xvfb from the package xvfb), or run without one with " + ask +
               "offscreen (no display sources then)";
    }
    case x_trouble::refused:
        return "set XAUTHORITY to the file that holds the server's cookie (" +
               (xauthority && *xauthority ? std::string("now XAUTHORITY=") + xauthority
                                          : std::string("XAUTHORITY is not set: ~/.Xauthority is read")) +
               "), or " + without_x;
    case x_trouble::no_screen: {
        // Its first screen, which every server has: HOST:N.0.
        const char* display = _x_display(c);
        std::string first = display ? display : "";
        first = first.substr(0, first.find('.', first.rfind(':'))) + ".0";
        return display_is + "a screen that it has (" + first + " is its first), or " + without_x;
    }
    case x_trouble::silent:
        return "restart it or " + display_is + "one that answers, or " + without_x;
    case x_trouble::none:
        break;
    }
    return _ask_for_another(ask);
}

x_trouble _trouble_of(x_answer answer) {
    switch (answer) {
    case x_answer::refused:
        return x_trouble::refused;
    case x_answer::no_screen:
        return x_trouble::no_screen;
    case x_answer::silent:
    case x_answer::slow:
        return x_trouble::silent;
    default:
        return x_trouble::missing;
    }
}

// Why no platform that Qt would try can start, or "" when one can (Qt would
// abort with a hint to reinstall). Each name needs its plugin; xcb also an X
// server that answers. Whatever the platform, the display sources connect
// to the X server that -display or DISPLAY names: one that is there but
// cannot serve them (refuses the client, has no such screen, does not
// answer) would leave the program serving nothing or hold it at start, so
// no platform can start then. *trouble tells what kept the X server from
// serving; *on_x is set where the start goes on with an X server that
// answered the check.
std::string _no_platform_reason(const platform_choice& c, x_trouble* trouble, bool* on_x) {
    const std::vector<std::string> plugins = _platform_plugins(c.plugin_path);
    const char* display = _x_display(c);
    const std::string named = _x_named(c);
    // The X server is asked once, when a name needs it.
    std::optional<x_check> check;
    auto answered = [&] {
        if (!check) check = _x_server_answer(display);
        return check->answer;
    };
    std::string why;
    size_t from = 0;
    do {
        size_t end = c.names.find(';', from);
        std::string name = c.names.substr(from, std::min(end, c.names.find(':', from)) - from);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return tolower(ch); });
        from = end == std::string::npos ? end : end + 1;
        std::string why_not;
        if (!std::binary_search(plugins.begin(), plugins.end(), name)) {
            std::string there;
            for (const std::string& p : plugins)
                there += (there.empty() ? "" : ", ") + p;
            why_not = "Qt has no platform plugin \"" + name + "\" (it has " +
                      (there.empty() ? "none" : there) + ")";
        } else if (name == "xcb") {
            // A Wayland display is no X server: displays are captured from X
            // only (on a Wayland desktop, from its XWayland).
            const char* wayland = getenv("WAYLAND_DISPLAY");
            std::string on_wayland;
            if (wayland && *wayland)
                on_wayland = std::string(", and WAYLAND_DISPLAY=") + wayland +
                             " is a Wayland display, which is not captured";
            *trouble = x_trouble::missing;
            if (!display || !*display) {
                why_not = "no X display found (DISPLAY is not set" + on_wayland + ")";
            } else if (answered() == x_answer::connected) {
                *on_x = true;
                return "";
            } else if (check->answer == x_answer::no_server) {
                why_not = "no X display found (cannot connect to " + named + on_wayland + ")";
            } else {
                why_not = _x_why_not(named, *check);
                *trouble = _trouble_of(check->answer);
            }
        } else if (display && *display && answered() != x_answer::connected &&
                   check->answer != x_answer::no_server) {
            why_not = _x_why_not(named, *check);
            *trouble = _trouble_of(check->answer);
        } else {
            // The monitors of an X server that answered are served on any
            // platform: its start is bounded as on xcb.
            *on_x = check && check->answer == x_answer::connected;
            return "";
        }
        why += (why.empty() ? "" : "; ") + why_not;
    } while (from != std::string::npos);
    return why;
}

// Whether the X server at display answers a new client within
// X_ANSWER_BOUND_S: it sets the connection up and answers a round trip. The
// bound is the server's: a program stopped (Ctrl-Z) or starved across it
// had no time to read the answer, and the server gets the bound again.
bool _x_server_answers(const std::string& display) {
    struct probe {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, answered = false;
    };
    auto p = std::make_shared<probe>();
    // Set-up has no time bound of its own: a silent server holds the
    // thread, which the process ends with.
    std::thread([p, display] {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        bool answered = !xcb_connection_has_error(c);
        if (answered) {
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            answered = !xcb_connection_has_error(c);
        }
        xcb_disconnect(c);
        std::lock_guard<std::mutex> l(p->m);
        p->done = true;
        p->answered = answered;
        p->cv.notify_one();
    }).detach();
    std::unique_lock<std::mutex> l(p->m);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(X_ANSWER_BOUND_S);;) {
        if (p->cv.wait_until(l, until, [&] { return p->done; })) return p->answered;
        const auto now = std::chrono::steady_clock::now();
        if (now - until < std::chrono::seconds(1)) return false;
        until = now + std::chrono::seconds(X_ANSWER_BOUND_S);
    }
}

// Bounds the start on an X server that answered the check, from Qt's
// connection to the window shown and answered for. The server may stall at
// any point after the check (stopped right after it, a proxy that passes
// one connection on, a server stopped while the window is made), and Xlib
// and Qt wait for it without a bound, the signals that would end the
// program unread. The start itself may take any time (a cold plugin load
// from a slow disk, a loaded machine, the program stopped and continued):
// whenever it is not done within X_ANSWER_BOUND_S the server is asked
// again on a new connection, and only where that gets no answer is `line`
// said and the process ended with status 1.
class start_watchdog {
  public:
    start_watchdog(std::string display, std::string line)
        : thread_([this, display = std::move(display), line = std::move(line)] {
              std::unique_lock<std::mutex> l(m_);
              while (!cv_.wait_for(l, std::chrono::seconds(X_ANSWER_BOUND_S), [this] { return up_; })) {
                  l.unlock();
                  const bool answers = _x_server_answers(display);
                  l.lock();
                  if (up_) return;
                  if (answers) continue;
                  tdu_log("app", TDU_LOG_ERROR, "%s", line.c_str());
                  fflush(nullptr);
                  _exit(1);
              }
          }) {}
    // The start is done.
    ~start_watchdog() {
        {
            std::lock_guard<std::mutex> l(m_);
            up_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    start_watchdog(const start_watchdog&) = delete;
    start_watchdog& operator=(const start_watchdog&) = delete;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool up_ = false;
    std::thread thread_; // last: it uses the above
};

// Armed while the program starts on an X server that answered the check.
std::optional<start_watchdog> _start_watchdog;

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
    for (int s : {SIGINT, SIGTERM})
        sigaction(s, &sa, nullptr);
    // Under nohup SIGHUP arrives ignored: a hang-up of the terminal must not
    // end the program then.
    struct sigaction hup = {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
}

} // namespace

bool app_shell_start(int argc, char** argv) {
    TDU_ASSERT(!_shell);
    const platform_choice platform = _platform_choice(argc, argv);
    // A parent may start the program with the signals that end it blocked
    // (a thread that reads them through a signalfd, a process supervisor):
    // they would stay pending, and only SIGKILL would end it. Unblocked
    // before the X server is checked, so that they end the program while
    // the check waits, and before Qt and the queues start their threads,
    // which inherit the mask: the handler only writes the pipe, so any
    // thread may take a signal. An ignored SIGHUP (nohup) stays ignored and
    // is dropped.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, s);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    x_trouble trouble = x_trouble::none;
    bool on_x = false;
    if (std::string why = _no_platform_reason(platform, &trouble, &on_x); !why.empty()) {
        // What was asked for, why it cannot start, and what would.
        tdu_log("app", TDU_LOG_ERROR, "app: %s%s: %s", _asked(platform).c_str(), why.c_str(),
                _advice(platform, trouble).c_str());
        return false;
    }
    // The X server answered the check; for the rest of the start, Qt's own
    // connection and the window, it is asked again whenever the start takes
    // long.
    if (on_x)
        _start_watchdog.emplace(_x_display(platform),
                                "app: " + _asked(platform) + "the X server of " + _x_named(platform) +
                                    " stopped answering while the program started (no answer to a new "
                                    "connection within " +
                                    std::to_string(X_ANSWER_BOUND_S) +
                                    " s): " + _advice(platform, x_trouble::silent));
    _shell = new shell();
    _shell->next_handler = qInstallMessageHandler(_on_qt_message);
    // Unless a platform is asked for, Qt gets xcb: in a Wayland session
    // (WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland) it would first look for
    // its Wayland platform, which is not installed, and warn that it found
    // none.
    static char platform_option[] = "-platform", xcb[] = "xcb";
    _shell->qt_argv.push_back(argv[0]);
    if (platform.asked_by.empty()) {
        _shell->qt_argv.push_back(platform_option);
        _shell->qt_argv.push_back(xcb);
    }
    _shell->x_display = platform.display;
    _shell->qt_argv.insert(_shell->qt_argv.end(), argv + 1, argv + argc);
    _shell->qt_argc = static_cast<int>(_shell->qt_argv.size());
    _shell->qt_argv.push_back(nullptr);
    _shell->asked = _asked(platform);
    _shell->ask = _ask(platform);
    _shell->main_thread = std::this_thread::get_id();
    _shell->starting = true;
    _shell->app = new QApplication(_shell->qt_argc, _shell->qt_argv.data());
    // A platform without a screen (linuxfb without a framebuffer) starts,
    // and Qt aborts at the first window.
    if (QGuiApplication::screens().isEmpty())
        _platform_cannot_start(QStringLiteral("no screen to show the window on"));
    _shell->starting = false;
    // Passed on as Qt would have given them: with their category, which
    // its message pattern prints.
    for (const held_message& m : _shell->start_messages)
        _shell->next_handler(m.type, m.context(), m.text);
    _shell->start_messages.clear();
    // Numbers on the wire and in files never follow the user's locale.
    setlocale(LC_NUMERIC, "C");
    if (auto* x11 = _shell->app->nativeInterface<QNativeInterface::QX11Application>())
        if (Display* dpy = x11->display()) XSetIOErrorExitHandler(dpy, _on_qt_display_io_exit, nullptr);
    _shell->receiver = new QObject();
    _shell->loop.receiver = _shell->receiver;
    dispatch_main_set_loop(&_shell->loop);
    // Qt ends the loop itself when the last window closes; here only the
    // terminate handshake does.
    QApplication::setQuitOnLastWindowClosed(false);
    _watch_signals();
    return true;
}

int app_shell_run(std::shared_ptr<AppShellDelegate> delegate) {
    TDU_ASSERT(_shell);
    _shell->delegate = std::move(delegate);
    dispatch_async(dispatch_get_main_queue(), [] {
        if (_shell->delegate) _shell->delegate->applicationDidFinishLaunching();
        // The window is made and shown: the start is done once the X server
        // has answered a round trip after it.
        if (!_start_watchdog) return;
        if (auto* x11 = _shell->app->nativeInterface<QNativeInterface::QX11Application>())
            if (Display* dpy = x11->display()) XSync(dpy, False);
        _start_watchdog.reset();
    });
    return QApplication::exec();
}

void app_terminate() {
    TDU_ASSERT(_shell && dispatch_is_main_thread());
    if (_shell->pending) return;
    int answer = _shell->delegate ? _shell->delegate->applicationShouldTerminate() : APP_TERMINATE_NOW;
    if (answer == APP_TERMINATE_NOW) {
        _quit(0);
    } else if (answer == APP_TERMINATE_LATER) {
        _shell->pending = true;
    }
}

void app_reply_to_terminate(bool should_terminate) {
    TDU_ASSERT(_shell && dispatch_is_main_thread());
    _shell->pending = false;
    if (should_terminate) _quit(0);
}

const char* app_shell_x_display() {
    return _shell ? _shell->x_display : nullptr;
}

bool app_terminate_pending() {
    return _shell && _shell->pending;
}
