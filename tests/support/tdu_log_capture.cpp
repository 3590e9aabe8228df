/*
 * Collects log lines through a hook into one mutex-guarded vector that the whole program shares,
 * so a new start discards whatever an earlier capture still held.
 */
#include "support/tdu_log_capture.hpp"

#include "foundation/tdu_log.hpp"

#include <mutex>

namespace {

std::mutex _m;
std::vector<std::string> _lines; // guarded by _m

void _hook(const char*, int, const char* line, void*) {
    std::lock_guard<std::mutex> l(_m);
    _lines.emplace_back(line);
}

} // namespace

void tdu_log_capture_start() {
    {
        std::lock_guard<std::mutex> l(_m);
        _lines.clear();
    }
    tdu_log_set_hook(_hook, nullptr);
}

std::string tdu_log_capture_take() {
    // Called before _m is taken, as in tdu_log_capture_start, because _hook locks _m itself.
    tdu_log_set_hook(nullptr, nullptr);
    std::lock_guard<std::mutex> l(_m);
    std::string text;
    for (const auto& line : _lines)
        text += line + "\n";
    _lines.clear();
    return text;
}

std::vector<std::string> tdu_log_capture_lines() {
    std::lock_guard<std::mutex> l(_m);
    return _lines;
}
