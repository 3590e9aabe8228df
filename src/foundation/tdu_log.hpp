// The one log sink of the process.
//
// Every line goes through tdu_log (or TDU_LOG_LIMITED) with the module that
// writes it and a level; the text is the system's own message, unchanged.
// Destination: standard error, each line complete and written with one
// write(2) (no stdio buffering: a crash or kill -9 loses no finished line).
// When standard error is the journal (JOURNAL_STREAM names it), every line
// starts with its syslog priority ("<4>svr: WARNING: ..."), which journald
// takes as the entry's priority and strips; elsewhere lines are plain.
//
// Level filter: MIREVO_LOG_LEVEL, read at the first line: a level name
// (error, warning, notice, info, debug) for every module, and "module=level"
// items for single modules, comma-separated ("warning,udp_con=debug").
// Default: info. An item that names no level is ignored, and one warning
// line, written whatever the filter, lists what was ignored.
//
// Text from outside (a peer's message, a file's name) is escaped with
// tdu_log_escape before it is logged; the sink also writes any control
// character left in a line as an escape, so no text can end a line early or
// forge another one. Lines that outside input can trigger are rate-limited
// per call site (TDU_LOG_LIMITED): at most TDU_LOG_BURST lines a second,
// then one "<module>: N lines suppressed" before the next line that passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct tdu_clock;

// syslog priorities.
inline constexpr int TDU_LOG_CRIT = 2; // the fatal path only
inline constexpr int TDU_LOG_ERROR = 3;
inline constexpr int TDU_LOG_WARNING = 4;
inline constexpr int TDU_LOG_NOTICE = 5;
inline constexpr int TDU_LOG_INFO = 6;
inline constexpr int TDU_LOG_DEBUG = 7;

inline constexpr int32_t TDU_LOG_BURST = 10;
inline constexpr int64_t TDU_LOG_WINDOW_NS = 1000000000;

void tdu_log(const char* module, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The fatal path's lines ("FATAL ERROR: ...", "ASSERTION FAILED: ..." and
// the error trace): written at once at TDU_LOG_CRIT, never filtered, never
// captured, without taking the sink's lock (the thread that fails may hold it).
void tdu_log_fatal(const char* module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The state of one rate-limited call site. A window is a time of the clock
// it was opened on: once tdu_log_set_clock has set another clock, the next
// line opens a new one.
struct tdu_log_limit {
    std::atomic<int64_t> window_start{INT64_MIN};
    std::atomic<uint64_t> window_clock{0}; // the clock setting the window was opened under
    std::atomic<int32_t> in_window{0};
    std::atomic<int64_t> suppressed{0};
};

void tdu_log_limited(tdu_log_limit* limit, const char* module, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define TDU_LOG_LIMITED(module, level, ...)                                                                  \
    do {                                                                                                     \
        static tdu_log_limit _tdu_log_site;                                                                  \
        tdu_log_limited(&_tdu_log_site, (module), (level), __VA_ARGS__);                                     \
    } while (0)

// True when a line of module at level passes the filter.
bool tdu_log_enabled(const char* module, int level);

// text[0..n) (n < 0: up to the NUL) with every control character and DEL
// written as an escape (\n, \r, \t, \xNN) and the backslash doubled.
std::string tdu_log_escape(const char* text, ptrdiff_t n = -1);

// ---- for tests ---------------------------------------------------------------
// While a hook is set, lines that pass the filter go to it (text without a
// priority prefix or newline) instead of standard error. NULL removes it.
typedef void (*tdu_log_hook_fn)(const char* module, int level, const char* line, void* ctx);
void tdu_log_set_hook(tdu_log_hook_fn fn, void* ctx);
// Re-reads the filter from text (the syntax of MIREVO_LOG_LEVEL; NULL: the
// variable again).
void tdu_log_set_filter(const char* text);
// The clock of the rate limits (NULL: the monotonic clock).
void tdu_log_set_clock(tdu_clock* clock);
// Whether lines carry the syslog priority prefix (normally decided by
// JOURNAL_STREAM).
void tdu_log_set_priority_prefix(bool on);
