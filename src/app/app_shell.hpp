// The application shell: the Qt application object, its event loop as the
// main queue of the dispatch layer, and the terminate handshake.
//
// Every way out (SIGINT, SIGTERM, SIGHUP, closing the window, Quit) asks
// app_terminate. The application delegate answers later or now; "later"
// keeps the loop running until app_reply_to_terminate(true) ends it with
// exit status 0. Requests that come while one is pending are ignored, so a
// second Ctrl-C does not start a second exit sequence.
//
// Main thread only, except where a function says otherwise.
#pragma once

#include <functional>
#include <memory>

inline constexpr int APP_TERMINATE_CANCEL = 0;
inline constexpr int APP_TERMINATE_NOW = 1;
inline constexpr int APP_TERMINATE_LATER = 2;

class AppShellDelegate {
  public:
    virtual ~AppShellDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    // APP_TERMINATE_NOW, _LATER or _CANCEL.
    virtual int applicationShouldTerminate() = 0;
};

// Creates the Qt application (Qt reads a copy of argc and argv, with
// "-platform xcb" ahead where neither they nor QT_QPA_PLATFORM ask for a
// platform, also in a Wayland session), installs its loop as the dispatch
// main queue with the calling thread as the main thread, sets LC_NUMERIC
// back to "C" (Qt sets the locale from the environment), and routes SIGINT,
// SIGTERM and SIGHUP into app_terminate (SIGHUP only where it was not
// ignored at start, as under nohup), unblocking them where the parent left
// them blocked. Once per process.
//
// Where no platform that Qt would try can start (Qt would abort), it logs
// one line that says what was asked for, why it cannot start and what to do
// (naming XWayland where WAYLAND_DISPLAY is set), creates nothing and
// answers false: the caller exits with status 1. The platform is picked as
// Qt picks it: "-platform NAMES" over QT_QPA_PLATFORM over the shell's xcb,
// NAMES a ';'-separated list tried in order, each NAME[:ARGUMENTS] in any
// case. A NAME needs its plugin in Qt's plugin folders; xcb also an X
// server that answers at -display or else DISPLAY (a Wayland display is no
// X server). Whatever the platform, an X server named there that cannot
// serve the display sources ends the start with such a line: one that
// refuses the client (named with its reason and XAUTHORITY), has no such
// screen, or takes the connection and does not set it up within seconds
// (stopped, hung; the program's own check, and Qt's connection after it,
// each have that bound), since the display sources would wait for it for
// ever. A signal that ends the program meanwhile leaves nothing of the
// check behind. A platform that begins to start and then cannot (its
// plugin finds no device, or no screen to show the window on, or the X
// server went away) ends the process with one such line carrying what Qt
// said, and status 1. What Qt says while a platform that can start starts
// is passed on as Qt gives it.
//
// When the X server goes away while the program runs, Qt's platform would
// end the process at once. The shell then logs one line that says so, asks
// to terminate as a signal does, runs the main queue on a loop of its own
// until the delegate's reply (the controllers hear BYE, the recordings are
// written out), and exits with status 1.
bool app_shell_start(int argc, char** argv);
// Runs the loop: tells the delegate that launching has finished, then runs
// until the terminate handshake ends. Returns the exit status.
int app_shell_run(std::shared_ptr<AppShellDelegate> delegate);
// The terminate request (the "Quit" action, a signal, a window close).
void app_terminate();
// The delegate's later answer: true ends the loop, false keeps running.
void app_reply_to_terminate(bool should_terminate);
// The X display that -display names (Qt's xcb platform connects to it
// instead of DISPLAY's), or nullptr. After app_shell_start.
const char* app_shell_x_display();
// A terminate request is waiting for the delegate's reply.
bool app_terminate_pending();
