// The local broadcast service of the HLS upload tests (tools/hls_service.py)
// and a recorder of the events of exchanges and destinations.
#pragma once

#include "support/py_child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hls_test {

struct request {
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
    bool json_object = false;
};

inline std::string _read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class service {
  public:
    explicit service(const std::vector<std::string>& args)
        : child_(_read_text(std::string(MIREVO_SOURCE_DIR) + "/tests/broadcast/tools/hls_service.py"), args) {
        std::string line;
        if (child_.read_line(&line)) port = atoi(line.c_str());
    }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // The next request the service reports (HELD lines are noted).
    bool next(request* r) {
        *r = request();
        std::string line;
        while (_line(&line)) {
            if (line.rfind("HELD ", 0) == 0) {
                held_.push_back(line.substr(5));
            } else if (line.rfind("REQ ", 0) == 0) {
                size_t sp = line.find(' ', 4);
                r->method = line.substr(4, sp - 4);
                r->path = line.substr(sp + 1);
            } else if (line.rfind("H ", 0) == 0) {
                size_t colon = line.find(": ");
                r->headers[line.substr(2, colon - 2)] = line.substr(colon + 2);
            } else if (line.rfind("B ", 0) == 0) {
                for (size_t i = 2; i + 1 < line.size(); i += 2)
                    r->body += char(strtol(line.substr(i, 2).c_str(), nullptr, 16));
            } else if (line.rfind("V ", 0) == 0) {
                r->json_object = line == "V 1";
            } else if (line == "END") {
                return true;
            }
        }
        return false;
    }
    // Requests up to and including the first one to path.
    bool next_to(const std::string& path, request* r) {
        while (next(r)) {
            if (r->path == path) return true;
        }
        return false;
    }
    // Waits for the service to hold a request to path.
    bool wait_held(const std::string& path) {
        std::string line;
        for (;;) {
            for (size_t i = 0; i < held_.size(); i++) {
                if (held_[i] == path) {
                    held_.erase(held_.begin() + long(i));
                    return true;
                }
            }
            if (!child_.read_line(&line)) return false;
            if (line.rfind("HELD ", 0) == 0) {
                held_.push_back(line.substr(5));
            } else {
                pending_.push_back(line);
            }
        }
    }
    // Lets the held request to path be answered.
    void release(const std::string& path) { child_.write_line("release " + path); }
    int port = 0;

  private:
    bool _line(std::string* line) {
        if (pending_.empty()) return child_.read_line(line);
        *line = pending_.front();
        pending_.pop_front();
        return true;
    }
    py_child child_;
    std::deque<std::string> pending_;
    std::vector<std::string> held_;
};

// Events in the order they came; waits for a state, the limit only keeps a
// broken run from hanging.
struct events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int32_t> seen;
    void add(int32_t e) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(e);
        cv.notify_all();
    }
    int count(int32_t e) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (int32_t s : seen)
            n += s == e;
        return n;
    }
    bool wait(int32_t e, int n = 1) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] {
            int k = 0;
            for (int32_t s : seen)
                k += s == e;
            return k >= n;
        });
    }
};

} // namespace hls_test
