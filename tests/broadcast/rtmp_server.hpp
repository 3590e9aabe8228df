// The small RTMP server of the publishing tests that misbehaves on request
// (tools/rtmp_server.py), and a movie bigger than the socket buffers.
#pragma once

#include "hls_service.hpp"
#include "support/dispatch_wait.hpp"
#include "support/media_test_tools.hpp"
#include "support/py_child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtmp_test {

// tools/rtmp_server.py with its report lines collected by a thread.
class rtmp_server {
  public:
    explicit rtmp_server(const std::vector<std::string>& flags)
        : child_(
              hls_test::_read_text(std::string(MIREVO_SOURCE_DIR) + "/tests/broadcast/tools/rtmp_server.py"),
              flags) {
        std::string line;
        if (child_.read_line(&line)) port = atoi(line.c_str());
        reader_ = std::thread([this] {
            std::string l;
            while (child_.read_line(&l)) {
                std::lock_guard<std::mutex> g(lock_);
                lines_.push_back(l);
            }
        });
    }
    ~rtmp_server() { stop(); }
    // Ends the server: its connections close.
    void stop() {
        child_.close_input();
        if (reader_.joinable()) reader_.join();
        child_.wait();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : lines())
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool wait_line(const std::string& prefix) {
        return dispatch_test::wait_for([&] { return count(prefix) > 0; });
    }
    // The commands the server saw after the first one named after.
    std::vector<std::string> commands_after(const std::string& after) {
        std::vector<std::string> out;
        bool seen = false;
        for (const auto& l : lines()) {
            if (l.rfind("CMD ", 0) != 0) continue;
            if (seen) out.push_back(l.substr(4));
            seen = seen || l == "CMD " + after;
        }
        return out;
    }
    int port = 0;

  private:
    py_child child_;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A movie of about 6 MB in 2 s (lossless noise), more than the socket
// buffers between the feeder and a server that stops reading hold.
inline std::string make_big_movie(const std::string& path) {
    std::string out;
    if (media_test::run(
            "ffmpeg -v error -y -f lavfi -i 'nullsrc=size=320x240:rate=25,geq=random(1)*255:128:128' "
            "-f lavfi -i sine=f=440:r=44100 -t 2 -c:v libx264 -qp 0 -preset ultrafast -g 25 -bf 0 "
            "-pix_fmt yuv420p -c:a aac " +
                shell_quote(path),
            &out) != 0) {
        ADD_FAILURE() << "ffmpeg: " << out;
        return "";
    }
    return path;
}

} // namespace rtmp_test
