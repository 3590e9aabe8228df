#include "foundation/tdu_err.hpp"

#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

char* _dup(const char* s) {
    char* r = strdup(s);
    if (!r) abort();
    return r;
}

char* _errno_message(int32_t code) {
    int n = tdu_err_code_of(code);
    char buf[256];
    // GNU strerror_r returns the text it chose, which is not always buf.
    const char* t = strerror_r(n, buf, sizeof buf);
    if (!t || !*t) return _dup("unknown");
    return _dup(t);
}

char* _http_message(int32_t) {
    return _dup("unknown");
}

struct _main_error {
    int32_t code;
    const char* text;
};

#define TDU_ERR_MAIN_ROW(name, value, text) {name, text},
constexpr _main_error _main_errors[] = {TDU_ERR_MAIN_TABLE(TDU_ERR_MAIN_ROW)};
#undef TDU_ERR_MAIN_ROW

char* _main_message(int32_t code) {
    for (const _main_error& e : _main_errors) {
        if (e.code == code) return _dup(e.text);
    }
    return _dup("unknown");
}

const tdu_err_domain _errno_domain = {"errno", _errno_message};
const tdu_err_domain _http_domain = {"http-status", _http_message};
const tdu_err_domain _main_domain = {"main", _main_message};

std::atomic<const tdu_err_domain*> _domains[32] = {
    nullptr, &_errno_domain, &_http_domain, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,        nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,        nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,        nullptr,       nullptr, nullptr, nullptr, nullptr, &_main_domain,
};
std::atomic<int> _domain_count{3};

// A record is written and read under its own `busy` flag. Without it two
// reporters 64 numbers apart could write one slot at the same time and leave
// a mix of both reports under the newer number, and a dump could copy a
// record while it changes.
struct tdu_err_record {
    std::atomic<bool> busy;
    pthread_t thread;
    uint32_t flags;
    // 64-bit so that the numbering never wraps; -1 in a record never written.
    std::atomic<int64_t> seq;
    int32_t code;
    const char* function;
    const char* file;
    int line;
    char message[256];
};

tdu_once _ring_once;
tdu_err_record* _ring = nullptr;
std::atomic<int64_t> _ring_seq{0};

tdu_err_record* _ring_get() {
    tdu_once_run(_ring_once, [] {
        auto* r = static_cast<tdu_err_record*>(calloc(TDU_ERR_RING_SIZE, sizeof(tdu_err_record)));
        if (r) {
            for (int i = 0; i < TDU_ERR_RING_SIZE; i++)
                r[i].seq.exchange(-1);
        }
        _ring = r;
    });
    return _ring;
}

// The ring goes with the runtime's stop; the next report builds a new one.
bool _ring_stop() {
    if (!_ring_once.done.load()) return true;
    free(_ring);
    _ring = nullptr;
    _ring_seq.store(0);
    tdu_once_reset(_ring_once);
    return true;
}

tdu_runtime_service _ring_service = {"error ring", TDU_RUNTIME_RANK_FOUNDATION, [] { _ring_get(); },
                                     _ring_stop};
tdu_runtime_registration _ring_registration(&_ring_service);

} // namespace

const char* tdu_err_domain_name(int32_t code) {
    const tdu_err_domain* d = _domains[tdu_err_domain_of(code)].load();
    return d ? d->name : nullptr;
}

char* tdu_err_message(int32_t code) {
    const tdu_err_domain* d = _domains[tdu_err_domain_of(code)].load();
    if (d && d->message) {
        char* m = d->message(code);
        if (m) return m;
    }
    return _dup("unknown");
}

int tdu_err_register_domain(const tdu_err_domain* domain) {
    int n = _domain_count.fetch_add(1);
    if (n >= 31) {
        TDU_FATAL(TDU_ERR_SYSTEM, "%s", "too many error domains");
    }
    _domains[n].store(domain);
    tdu_log("tdu_err", TDU_LOG_INFO, "tdu_err: error domain \"%s\" assigned to domain number %d",
            domain->name, n);
    return n;
}

int32_t tdu_err_from_sys(int number) {
    switch (number) {
    case EIO:
        return TDU_ERR_IO;
    case ENOMEM:
        return TDU_ERR_SYSTEM;
    case EEXIST:
        return TDU_ERR_FILE_EXISTS;
    case EADDRINUSE:
        return TDU_ERR_ADDR_IN_USE;
    default:
        return tdu_err_make(TDU_ERR_DOMAIN_ERRNO, number);
    }
}

int32_t tdu_err_from_errno() {
    return tdu_err_from_sys(errno);
}

int32_t tdu_err_report(int32_t code, const char* function, const char* file, int line, int origin,
                       const char* fmt, ...) {
    if (code == 0) return 0;
    tdu_err_record* ring = _ring_get();
    if (!ring) return code;
    int64_t n = _ring_seq.fetch_add(1);
    tdu_err_record& r = ring[n % TDU_ERR_RING_SIZE];
    // Formatted before the slot is taken, so that the slot is held only for
    // the copy.
    char message[sizeof r.message];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    // Another writer of this slot (64 reports away) or a dump holds it for a
    // few stores at most.
    while (r.busy.exchange(true, std::memory_order_acquire))
        tdu_thread_yield();
    // A newer report that took the slot first stays.
    if (r.seq.load(std::memory_order_relaxed) < n) {
        r.thread = pthread_self();
        r.flags = origin ? 1u : 0u;
        r.code = code;
        r.function = function;
        r.file = file;
        r.line = line;
        memcpy(r.message, message, sizeof r.message);
        r.seq.store(n, std::memory_order_relaxed);
    }
    r.busy.store(false, std::memory_order_release);
    return code;
}

namespace {

// Hands every line of the calling thread's trace (without its newline) to
// line(); the public dump writes them to a stream, the fatal path logs them.
template <typename F> void _trace_lines(F line) {
    if (!_ring_once.done.load()) return;
    tdu_err_record* ring = _ring;
    if (!ring) return;
    pthread_t self = pthread_self();
    int64_t newest = _ring_seq.load() - 1;
    // Never look below the first report: with fewer than 64 reports the
    // older slots were never written.
    int looked = 0;
    for (int64_t i = newest; i >= 0 && looked < TDU_ERR_RING_SIZE; i--, looked++) {
        tdu_err_record& r = ring[i % TDU_ERR_RING_SIZE];
        // A slot being written is being given to a newer report: no longer
        // record i. Never waiting here keeps the fatal path from hanging on
        // a slot whose writer will not come back (a forked child).
        if (r.busy.exchange(true, std::memory_order_acquire)) continue;
        bool mine = r.seq.load(std::memory_order_relaxed) == i && pthread_equal(r.thread, self);
        struct {
            uint32_t flags;
            int32_t code;
            const char* function;
            const char* file;
            int line;
            char message[256];
        } rec;
        if (mine) {
            rec.flags = r.flags;
            rec.code = r.code;
            rec.function = r.function;
            rec.file = r.file;
            rec.line = r.line;
            memcpy(rec.message, r.message, 255);
            rec.message[255] = 0;
        }
        r.busy.store(false, std::memory_order_release);
        if (!mine) continue;
        const char* dn = tdu_err_domain_name(rec.code);
        char* text = tdu_err_message(rec.code);
        char out[768];
        snprintf(out, sizeof out, "    %s:%d %s() %s error %d: %s [%s]", rec.file, rec.line, rec.function,
                 dn ? dn : "?", (int)tdu_err_code_of(rec.code), text, rec.message);
        free(text);
        line(out);
        if (rec.flags & 1u) return;
    }
    if (looked == TDU_ERR_RING_SIZE) line("    ...");
}

} // namespace

void tdu_err_dump_trace(FILE* stream) {
    _trace_lines([stream](const char* l) { fprintf(stream, "%s\n", l); });
}

void tdu_err_fatal(int32_t code, const char* function, const char* file, int line, const char* fmt, ...) {
    (void)function;
    (void)file;
    (void)line;
    const char* dn = tdu_err_domain_name(code);
    char* text = tdu_err_message(code);
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    tdu_log_fatal("tdu_err", "FATAL ERROR: %s error %d: %s [%s]", dn ? dn : "?", (int)tdu_err_code_of(code),
                  text, msg);
    free(text);
    _trace_lines([](const char* l) { tdu_log_fatal("tdu_err", "%s", l); });
    abort();
}

void tdu_assert_failed(const char* expr, const char* function, const char* file, int line) {
    tdu_log_fatal("tdu_err", "ASSERTION FAILED: %s in %s() at %s:%d", expr, function, file, line);
    tdu_err_report(TDU_ERR_ASSERTION, function, file, line, 1, "%s", expr);
    tdu_err_fatal(TDU_ERR_ASSERTION, function, file, line, "%s", expr);
}
