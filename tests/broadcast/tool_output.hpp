// For the runs of the test programs that take longer than one wait for a
// line allows (their own bounds of 20 or 60 s): their output, and a
// recording whose writer has stopped.
#pragma once

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tool_test {

// Every line, once the program has closed its standard output within
// seconds (a failure names the bound otherwise).
inline std::vector<std::string> all_lines_within(child_process& p, int seconds) {
    bool closed = child_process::wait_main(
        [&] {
            std::lock_guard<std::mutex> g(p.lock);
            return p.eof;
        },
        seconds);
    EXPECT_TRUE(closed) << "standard output still open after " << seconds << " s";
    return p.all_lines();
}

// A file of a few bytes held open for writing, as a writer that has stopped
// without closing leaves it.
struct held_file {
    std::string path;
    int fd = -1;
    explicit held_file(std::string at) : path(std::move(at)) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(write(fd, "abc", 3), 3);
    }
    ~held_file() {
        if (fd >= 0) close(fd);
    }
};

} // namespace tool_test
