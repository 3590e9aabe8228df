// A private X server for tests: Xvfb on a display number it picks itself,
// with helpers that run the X utilities against it. Stopped (and its process
// reaped) when the object dies. available() is false when Xvfb is not
// installed or does not come up; tests then skip and say so. Given an
// authority file, the server takes only the clients that bring a cookie of
// that file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class xvfb_server {
  public:
    // geometry like "1920x1080x24"
    explicit xvfb_server(const std::string& geometry = "1920x1080x24", const std::string& auth_file = {}) {
        if (system("command -v Xvfb >/dev/null 2>&1") != 0) {
            why_ = "Xvfb is not installed";
            return;
        }
        // -noreset: without it the server resets when its last client
        // leaves, and the monitors a test set up vanish.
        std::vector<const char*> args = {"Xvfb",           "-displayfd", "3",   "-screen", "0",
                                         geometry.c_str(), "-nolisten",  "tcp", "-noreset"};
        if (!auth_file.empty()) args.insert(args.end(), {"-auth", auth_file.c_str()});
        args.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp("Xvfb", const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(fds[1]);
        // The number ends with a newline; the pipe stays open until it has
        // come, since Xvfb gives up when it cannot write the whole line.
        char buf[32] = {};
        ssize_t n = 0;
        while (n < static_cast<ssize_t>(sizeof buf) - 1 && (n == 0 || buf[n - 1] != '\n')) {
            ssize_t r = read(fds[0], buf + n, sizeof buf - 1 - static_cast<size_t>(n));
            if (r <= 0) break;
            n += r;
        }
        close(fds[0]);
        if (n <= 0 || buf[n - 1] != '\n') {
            why_ = "Xvfb did not start";
            stop();
            return;
        }
        display_ = ":" + std::to_string(atoi(buf));
    }
    ~xvfb_server() { stop(); }
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;

    bool available() const { return !display_.empty(); }
    const std::string& why_not() const { return why_; }
    const std::string& display() const { return display_; }

    // Runs an X utility command line against this server; its exit status.
    int run(const std::string& cmd) const {
        return system(("DISPLAY=" + display_ + " " + cmd + " >/dev/null 2>&1").c_str());
    }
    // The standard output of a command run against this server.
    std::string output(const std::string& cmd) const {
        std::string out;
        FILE* p = popen(("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null").c_str(), "r");
        if (!p) return out;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
        return out;
    }

    // Stops the server's process (SIGSTOP): connections are still taken,
    // into the kernel's queue, and never answered, until stop().
    void pause() const {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // A paused server takes the SIGTERM once it goes on.
            kill(pid_, SIGCONT);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
};
