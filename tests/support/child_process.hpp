// A program of the build run as a child process: its standard output read
// line by line on a thread of its own, waited for on the main queue.
#pragma once

#include "foundation/dispatch.hpp"

#include <gtest/gtest.h>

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
    pid_t pid = -1;
    int out_fd = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<std::string> lines;
    bool eof = false;

    // Runs the main queue until done() holds (the limit only keeps a broken
    // build from hanging). Built on the dispatch layer alone, so that tests
    // of any library can run a child.
    static bool wait_main(const std::function<bool()>& done, int seconds = 30) {
        dispatch_main_init();
        return dispatch_main_run_until(done, seconds * NSEC_PER_SEC);
    }

    child_process(const std::string& path, const std::vector<std::string>& args) {
        // Everything the child needs is made before the fork: a child of a
        // threaded process may only exec.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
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
    // Every line, once the program has closed its standard output.
    std::vector<std::string> all_lines() {
        wait_main([&] {
            std::lock_guard<std::mutex> g(lock);
            return eof;
        });
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    int wait_exit() {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        pid = -1;
        return status;
    }
};
