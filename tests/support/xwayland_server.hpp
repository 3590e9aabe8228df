// XWayland for tests: weston's headless compositor with its X server, run in
// a private runtime folder (mode 700). Weston takes a free X display number
// at start and names it in its log ("xserver listening on display :N");
// Xwayland itself starts when the first X client connects. Weston and
// whatever it started are ended (and reaped) and the folder is removed when
// the object dies. available() is false when weston or Xwayland is not
// installed or weston does not come up; tests then skip and say so.
#pragma once

#include "support/dispatch_wait.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

class xwayland_server {
  public:
    xwayland_server() {
        if (system("command -v weston >/dev/null 2>&1") != 0) {
            why_ = "weston is not installed (package weston)";
            return;
        }
        if (system("command -v Xwayland >/dev/null 2>&1") != 0) {
            why_ = "Xwayland is not installed (package xwayland)";
            return;
        }
        // Weston binds its X socket in the X servers' shared folder and gives
        // up when that is missing; every X server makes it so and leaves it.
        if (mkdir("/tmp/.X11-unix", 01777) == 0)
            chmod("/tmp/.X11-unix", 01777);
        else if (errno != EEXIST) {
            why_ = "cannot make /tmp/.X11-unix for the X socket";
            return;
        }
        dir_ = make_temp_dir("mirevo_weston."); // mode 700, as a runtime folder must be
        if (dir_.empty()) {
            why_ = "mkdtemp failed";
            return;
        }
        const std::string log = dir_ + "/weston.log", out = dir_ + "/weston.out";
        // Everything the child needs is made before the fork: a child of a
        // threaded process may only exec.
        std::vector<std::string> args = {"weston",        "--backend=headless-backend.so",
                                         "--xwayland",    "--socket=wayland-test",
                                         "--idle-time=0", "--log=" + log};
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_};
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("XDG_RUNTIME_DIR=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
                v.rfind("DISPLAY=", 0) != 0)
                env.push_back(v);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        for (auto& e : env)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own, so that what weston starts ends with it.
            setpgid(0, 0);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execvpe("weston", argv.data(), envp.data());
            _exit(127);
        }
        if (pid_ < 0) {
            why_ = "fork failed";
            return;
        }
        setpgid(pid_, pid_);
        // Weston names the display once its X socket listens, or it ends.
        const std::string mark = "xserver listening on display :";
        bool ended = false;
        dispatch_test::wait_for(
            [&] {
                std::string text = read_file(log);
                size_t at = text.find(mark);
                if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                    display_ = ":" + std::to_string(atoi(text.c_str() + at + mark.size()));
                    return true;
                }
                ended = _exited();
                return ended;
            },
            30 * NSEC_PER_SEC);
        if (display_.empty()) {
            why_ = "weston did not start its X server: " + read_file(out) + read_file(log);
            stop();
        }
    }
    ~xwayland_server() { stop(); }
    xwayland_server(const xwayland_server&) = delete;
    xwayland_server& operator=(const xwayland_server&) = delete;

    bool available() const { return !display_.empty(); }
    const std::string& why_not() const { return why_; }
    const std::string& display() const { return display_; }
    // The compositor's Wayland socket, as WAYLAND_DISPLAY names it.
    std::string wayland_display() const { return dir_ + "/wayland-test"; }
    // Weston's log, for messages.
    std::string log() const { return read_file(dir_ + "/weston.log"); }

    void stop() {
        if (pid_ > 0) {
            // Weston ends Xwayland and its clients on SIGTERM; what is left of
            // its group after a bounded wait is killed.
            // Weston stays unreaped until then, so that its group's number
            // names no other process.
            kill(pid_, SIGTERM);
            if (!dispatch_test::wait_for([&] { return _exited(); }, 10 * NSEC_PER_SEC)) kill(pid_, SIGKILL);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) {
            remove_tree(dir_);
            dir_.clear();
        }
    }

  private:
    // Whether weston has ended, leaving it to be reaped.
    bool _exited() const {
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    pid_t pid_ = -1;
    std::string dir_;
    std::string display_;
    std::string why_;
};
