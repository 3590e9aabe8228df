/*
 * Formats printf-style lines, filters them by module and level, and passes them to standard error
 * or to a hook. The filter, hook and prefix sit in one mutex-guarded record, filled from the
 * environment at the first filter check. tdu_log and tdu_log_limited both end in _emit, which
 * formats first, then filters and writes under one hold of the lock. The rate limiter works on
 * atomics of the call site and a clock kept outside that lock. tdu_log_fatal goes past the filter,
 * the hook and the lock.
 */
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_clock.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct _module_level {
    std::string module;
    int level;
};

struct _state {
    std::mutex m; // guards everything below
    bool configured = false;
    int level = TDU_LOG_INFO;
    std::vector<_module_level> modules;
    // Called with m held, so a hook must not log or call the setters: the mutex is not recursive.
    tdu_log_hook_fn hook = nullptr;
    void* hook_ctx = nullptr;
    bool prefix = false;
};

// Never destroyed: threads may log while the process exits.
_state& _s() {
    static _state* s = new _state();
    return *s;
}

std::atomic<tdu_clock*> _clock{nullptr};
// Counts tdu_log_set_clock calls: a rate-limit window belongs to one setting.
std::atomic<uint64_t> _clock_setting{0};

// t is a slice of the filter text without its own NUL, so the length is compared before the
// characters. Case is ignored but blanks are not trimmed: "Notice" gives 3 + 2 = 5, " notice"
// gives -1.
int _parse_level(const char* t, size_t n) {
    static const char* const names[] = {"error", "warning", "notice", "info", "debug"};
    for (int i = 0; i < 5; i++)
        if (strlen(names[i]) == n && strncasecmp(t, names[i], n) == 0) return TDU_LOG_ERROR + i;
    if (n == 1 && t[0] >= '0' && t[0] <= '7') return t[0] - '0';
    return -1;
}

// A short write is continued with the rest; a failure other than EINTR drops what is left, and the
// callers are not told.
void _write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Appends text, writing control characters as escapes (no line can be
// ended early or forged by what it carries).
void _append_safe(std::string& out, const char* text) {
    for (const char* p = text; *p; p++) {
        // The unsigned value keeps bytes from 0x80 up, such as UTF-8 text, out of the control
        // range. A backslash passes unchanged, so text already treated by tdu_log_escape is not
        // escaped twice.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            char e[5];
            snprintf(e, sizeof e, "\\x%02X", c);
            out += e;
        }
        }
    }
}

// Under the lock: the line goes to the hook or to standard error.
void _write_line_locked(_state& s, const char* module, int level, const char* text) {
    std::string line;
    if (s.prefix && !s.hook) line = "<" + std::to_string(level) + ">";
    size_t text_at = line.size();
    _append_safe(line, text);
    if (s.hook) {
        s.hook(module, level, line.c_str() + text_at, s.hook_ctx);
        return;
    }
    line += '\n';
    _write_all(line.data(), line.size());
}

// Under the lock. Items that name no level are left out, and one warning
// line (whatever the filter) lists them, so a mistyped level is not taken
// silently for the default.
void _configure(_state& s, const char* text) {
    s.level = TDU_LOG_INFO;
    s.modules.clear();
    std::string ignored;
    // Each pass takes one item of n characters. In "warning,udp_con=debug" the first has n = 7 and
    // no '=', so the general level becomes 4; the second has n = 13 with '=' at offset 7, so the 5
    // characters after it are parsed and {udp_con, 7} is stored.
    for (const char* p = text ? text : ""; *p;) {
        const char* end = strchr(p, ',');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        int l = -1;
        if (eq) {
            l = _parse_level(eq + 1, n - static_cast<size_t>(eq + 1 - p));
            if (l >= 0) s.modules.push_back({std::string(p, static_cast<size_t>(eq - p)), l});
        } else {
            l = _parse_level(p, n);
            if (l >= 0) s.level = l;
        }
        // An empty item, as between two commas, is skipped without a warning.
        if (l < 0 && n > 0) ignored += (ignored.empty() ? "\"" : ", \"") + std::string(p, n) + "\"";
        p += n;
        if (*p == ',') p++;
    }
    s.configured = true;
    if (!ignored.empty())
        _write_line_locked(s, "log", TDU_LOG_WARNING,
                           ("log: WARNING: MIREVO_LOG_LEVEL: ignored " + ignored +
                            " (levels: error, warning, notice, info, debug, 0-7)")
                               .c_str());
}

// Under the lock.
void _configure_once(_state& s) {
    if (s.configured) return;
    // journald hands a service's standard error over as a stream and names
    // it in JOURNAL_STREAM ("device:inode").
    if (const char* js = getenv("JOURNAL_STREAM")) {
        struct stat st;
        unsigned long long dev = 0, ino = 0;
        // The variable is inherited even by a process whose standard error was redirected, so the
        // device and inode must match before lines get a prefix.
        if (fstat(STDERR_FILENO, &st) == 0 && sscanf(js, "%llu:%llu", &dev, &ino) == 2 &&
            dev == static_cast<unsigned long long>(st.st_dev) &&
            ino == static_cast<unsigned long long>(st.st_ino))
            s.prefix = true;
    }
    _configure(s, getenv("MIREVO_LOG_LEVEL"));
}

// The last matching item replaces the general level, whether stricter or looser. With
// "warning,udp_con=debug" a udp_con line at 7 passes, while an info line (6) of another module
// exceeds 4 and is dropped.
bool _enabled_locked(_state& s, const char* module, int level) {
    _configure_once(s);
    int limit = s.level;
    if (module)
        for (const auto& m : s.modules)
            if (m.module == module) limit = m.level;
    return level <= limit;
}

void _emit(const char* module, int level, const char* fmt, va_list ap) {
    _state& s = _s();
    char buf[2048];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    // vsnprintf returns the uncut length, so 2048 or more means the text was cut; 2044 characters
    // of it stay, followed by "..." and the NUL.
    if (static_cast<size_t>(n) >= sizeof buf) memcpy(buf + sizeof buf - 4, "...", 4);
    std::lock_guard<std::mutex> l(s.m);
    if (!_enabled_locked(s, module, level)) return;
    _write_line_locked(s, module, level, buf);
}

void _emit_f(const char* module, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    _emit(module, level, fmt, ap);
    va_end(ap);
}

} // namespace

void tdu_log(const char* module, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    _emit(module, level, fmt, ap);
    va_end(ap);
}

void tdu_log_limited(tdu_log_limit* limit, const char* module, int level, const char* fmt, ...) {
    if (!tdu_log_enabled(module, level)) return;
    // Read before the clock, while tdu_log_set_clock stores the clock before it raises the
    // setting. So a time taken from the old clock is never recorded under the new setting.
    const uint64_t setting = _clock_setting.load();
    int64_t now = tdu_clock_now(_clock.load());
    int64_t start = limit->window_start.load();
    if (start == INT64_MIN || limit->window_clock.load() != setting || now - start >= TDU_LOG_WINDOW_NS) {
        // A new window; one thread opens it (the others count in it).
        if (limit->window_start.compare_exchange_strong(start, now)) {
            limit->window_clock.store(setting);
            limit->in_window.store(0);
            int64_t dropped = limit->suppressed.exchange(0);
            if (dropped > 0)
                _emit_f(module, level, "%s: %lld lines suppressed", module ? module : "log",
                        static_cast<long long>(dropped));
        }
    }
    // fetch_add returns the count before this line, so 0 to 9 pass. Of 25 lines in one window 10
    // are written and 15 counted, and the next window starts with "15 lines suppressed".
    if (limit->in_window.fetch_add(1) >= TDU_LOG_BURST) {
        limit->suppressed.fetch_add(1);
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    _emit(module, level, fmt, ap);
    va_end(ap);
}

void tdu_log_fatal(const char*, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof buf) memcpy(buf + sizeof buf - 4, "...", 4);
    std::string line;
    if (_s().prefix) line = "<2>";
    _append_safe(line, buf);
    line += '\n';
    _write_all(line.data(), line.size());
}

bool tdu_log_enabled(const char* module, int level) {
    _state& s = _s();
    std::lock_guard<std::mutex> l(s.m);
    return _enabled_locked(s, module, level);
}

std::string tdu_log_escape(const char* text, ptrdiff_t n) {
    std::string out;
    if (!text) return "(null)";
    size_t len = n < 0 ? strlen(text) : static_cast<size_t>(n);
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Doubling keeps the result unambiguous: a real line feed becomes \n, a typed backslash
        // followed by n becomes \\n.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char e[5];
            snprintf(e, sizeof e, "\\x%02X", c);
            out += e;
        }
    }
    return out;
}

void tdu_log_set_hook(tdu_log_hook_fn fn, void* ctx) {
    _state& s = _s();
    // Hooks run under this same lock, so once this returns the previous hook is no longer running
    // and its ctx can be released.
    std::lock_guard<std::mutex> l(s.m);
    s.hook = fn;
    s.hook_ctx = ctx;
}

void tdu_log_set_filter(const char* text) {
    _state& s = _s();
    std::lock_guard<std::mutex> l(s.m);
    _configure(s, text ? text : getenv("MIREVO_LOG_LEVEL"));
}

void tdu_log_set_clock(tdu_clock* clock) {
    _clock.store(clock);
    _clock_setting.fetch_add(1);
}

void tdu_log_set_priority_prefix(bool on) {
    _state& s = _s();
    std::lock_guard<std::mutex> l(s.m);
    // Must come before the assignment: otherwise the JOURNAL_STREAM check at the first line could
    // turn the prefix on again after it was switched off here.
    _configure_once(s);
    s.prefix = on;
}
