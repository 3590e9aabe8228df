// For the runs of the test programs that give up on a stalled recording: a
// recording whose writer has stopped.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace tool_test {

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
