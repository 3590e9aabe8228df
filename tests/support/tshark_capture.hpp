// tshark capturing on the loopback interface for a test: started, waited for
// until it says that its capture has started, and told apart from a tshark
// that cannot capture here.
//
// A loaded machine takes a minute or more to start it (about 65 s at a load
// of 60-75): it is waited for, up to kStartLimitS, well within ctest's bound
// of a test. A tshark that cannot capture here says so and ends: no
// permission, no loopback interface (or one that is down, as in a network
// namespace of its own), no dumpcap to run. Only that skips a test. Anything
// else it says before it ends (a filter or a file it refuses), and a tshark
// that has not started within the bound, fail the test with its own words.
#pragma once

#include "support/fd_wait.hpp"

#include <csignal>
#include <ostream>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

enum class tshark_start { capturing, cannot_capture_here, failed };

inline void PrintTo(tshark_start s, std::ostream* os) {
    *os << (s == tshark_start::capturing             ? "capturing"
            : s == tshark_start::cannot_capture_here ? "cannot capture here"
                                                     : "failed");
}

struct tshark_capture {
    static constexpr int kStartLimitS = 300;

    pid_t pid = -1;
    int err_fd = -1;
    int status = -1;  // as waitpid gives it, once it has ended
    std::string said; // its error output
    std::string why;  // what wait_started found, for a skip or a failure

    // tshark -i lo ARGS, its standard output going nowhere. Ended with the
    // test's process too.
    explicit tshark_capture(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"tshark", "-i", "lo"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(fds[1], STDERR_FILENO);
            dup2(devnull, STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        close(devnull);
        if (pid < 0) {
            close(fds[0]);
            return;
        }
        err_fd = fds[0];
    }
    ~tshark_capture() {
        // SIGTERM, not SIGKILL: tshark then ends the capture process it
        // started too.
        if (!ended()) {
            kill(pid, SIGTERM);
            reap();
        }
        if (err_fd >= 0) close(err_fd);
    }
    tshark_capture(const tshark_capture&) = delete;
    tshark_capture& operator=(const tshark_capture&) = delete;

    // Waits until tshark says that its capture has started, or has ended,
    // or kStartLimitS have passed.
    tshark_start wait_started() {
        const int64_t end = fd_wait::end_us(int64_t{kStartLimitS} * NSEC_PER_SEC);
        while (said.find("Capture started") == std::string::npos) {
            pollfd p = {err_fd, POLLIN, 0};
            if (err_fd >= 0 && !fd_wait::poll_until(&p, 1, end)) {
                why = "tshark did not start its capture on the loopback interface within " +
                      std::to_string(kStartLimitS) + " s; " +
                      (said.empty() ? "it said nothing" : "it said: " + said);
                return tshark_start::failed;
            }
            char buf[4096];
            const ssize_t n = err_fd < 0 ? 0 : read(err_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // It closed its error output: it has ended.
                if (pid > 0) reap();
                return ended_before_capturing();
            }
            said.append(buf, static_cast<size_t>(n));
        }
        return tshark_start::capturing;
    }

    // Whether it has ended by itself (with -c, once it has its packets).
    bool ended() {
        if (pid <= 0) return true;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        pid = -1;
        return true;
    }

    // Ends the capture (SIGINT: the file is written whole) and waits for it.
    void stop() {
        if (ended()) return;
        kill(pid, SIGINT);
        reap();
    }

  private:
    void reap() {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }

    tshark_start ended_before_capturing() {
        static const char* const cannot[] = {
            "You do not have permission to capture", // neither root nor the capture capabilities
            "There is no device named",              // no loopback interface
            "There are no interfaces on which a capture can be done",
            "is not up",    // a loopback interface that is down
            "Couldn't run", // no dumpcap that this user may run
        };
        for (const char* c : cannot) {
            if (said.find(c) == std::string::npos) continue;
            why = "tshark cannot capture on the loopback interface here: " + said;
            return tshark_start::cannot_capture_here;
        }
        why = "tshark ended before its capture started (" +
              (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              "): " + said;
        return tshark_start::failed;
    }
};
