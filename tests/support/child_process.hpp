// A program of the build run as a child process: its standard output read
// line by line on a thread of its own, waited for on the main queue.
#pragma once

#include "foundation/dispatch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct child_process {
    std::string command; // the path and arguments it was started with, for messages
    pid_t pid = -1;
    int out_fd = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<std::string> lines;
    bool eof = false;

    // The bounds of all_lines and wait_exit: well within the per-test limit
    // of ctest, so that a program that never ends fails its test with a line
    // that names it.
    static constexpr int kEndLimitS = 60;

    // Runs the main queue until done() holds (the limit only keeps a broken
    // build from hanging). Built on the dispatch layer alone, so that tests
    // of any library can run a child.
    static bool wait_main(const std::function<bool()>& done, int seconds = 30) {
        dispatch_main_init();
        return dispatch_main_run_until(done, seconds * NSEC_PER_SEC);
    }

    child_process(const std::string& path, const std::vector<std::string>& args) : command(path) {
        // Everything the child needs is made before the fork: a child of a
        // threaded process may only exec.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
            command += " " + a;
        }
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_fd = fds[0];
        reader = std::thread([this] {
            std::string partial;
            char buf[4096];
            for (;;) {
                ssize_t n = read(out_fd, buf, sizeof buf);
                if (n <= 0) break;
                partial.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = partial.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> g(lock);
                    lines.push_back(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
            std::lock_guard<std::mutex> g(lock);
            eof = true;
        });
    }
    ~child_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        close(out_fd);
    }
    std::optional<std::string> line(size_t i) {
        std::optional<std::string> out;
        wait_main([&] {
            std::lock_guard<std::mutex> g(lock);
            if (i < lines.size()) out = lines[i];
            return out.has_value() || eof;
        });
        return out;
    }
    bool wait_line(const std::string& text) {
        return wait_main([&] {
                   std::lock_guard<std::mutex> g(lock);
                   for (const auto& l : lines)
                       if (l == text) return true;
                   return eof;
               }) &&
               has(text);
    }
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    // Every line, once the program has closed its standard output; the
    // lines so far and a failure naming the program when it has not closed
    // it within `seconds`.
    std::vector<std::string> all_lines(int seconds = kEndLimitS) {
        bool closed = wait_main(
            [&] {
                std::lock_guard<std::mutex> g(lock);
                return eof;
            },
            seconds);
        EXPECT_TRUE(closed) << command << " did not close its output within " << seconds << " s";
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    // The exit status (as waitpid gives it), the main queue running
    // meanwhile. A program that has not exited within `seconds` fails the
    // test with a line that names it, and is killed.
    int wait_exit(int seconds = kEndLimitS) {
        int status = 0;
        pid_t got = 0;
        bool exited = wait_main(
            [&] {
                got = waitpid(pid, &status, WNOHANG);
                if (got < 0 && errno == EINTR) got = 0;
                return got != 0;
            },
            seconds);
        if (!exited) {
            ADD_FAILURE() << command << " did not exit within " << seconds << " s: killed";
            kill(pid, SIGKILL);
            while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        EXPECT_EQ(got, pid);
        pid = -1;
        return status;
    }
};
