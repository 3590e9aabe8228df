// Error values, error domains and the process-wide error ring.
//
// Every failure in the system is a negative 32-bit value:
//   0xFFE00000 | (domain << 16) | (code & 0xFFFF)
// Domain 31 ("main") holds the plain negative numbers -1025..-1057.
// Reporting records into a lock-free ring of 64 records and prints nothing;
// only the fatal path and an explicit dump print.
#pragma once

#include <cstdint>
#include <cstdio>

// The plain errors of the "main" domain, each with its value and its text:
// X(name, value, text). Values between them that the table leaves out read
// "unknown", as every value outside it does.
#define TDU_ERR_MAIN_TABLE(X)                                                                                \
    X(TDU_ERR_DOMAIN_SPECIFIC, -1025, "domain specific")                                                     \
    X(TDU_ERR_SYSTEM, -1026, "system error")                                                                 \
    X(TDU_ERR_TIMEOUT, -1027, "timeout error")                                                               \
    X(TDU_ERR_FILE_NOT_FOUND, -1028, "file not found error")                                                 \
    X(TDU_ERR_IO, -1029, "i/o error")                                                                        \
    X(TDU_ERR_ILLEGAL_ARGUMENT, -1030, "illegal argument")                                                   \
    X(TDU_ERR_NO_ELEMENT, -1031, "no element")                                                               \
    X(TDU_ERR_ILLEGAL_STATE, -1032, "illegal state")                                                         \
    X(TDU_ERR_BAD_FORMAT, -1033, "bad format")                                                               \
    X(TDU_ERR_NOT_IMPLEMENTED, -1034, "not implemented")                                                     \
    X(TDU_ERR_NOT_SUPPORTED, -1035, "operation not supported")                                               \
    X(TDU_ERR_FILE_EXISTS, -1036, "file exists")                                                             \
    X(TDU_ERR_OVERFLOW, -1037, "overflow")                                                                   \
    X(TDU_ERR_NO_SPACE, -1038, "no space")                                                                   \
    X(TDU_ERR_ASSERTION, -1039, "assertion")                                                                 \
    X(TDU_ERR_BAD_URL_SCHEME, -1050, "bad url scheme")                                                       \
    X(TDU_ERR_BAD_URL_FORMAT, -1051, "bad url format")                                                       \
    X(TDU_ERR_NO_HOST, -1052, "no host")                                                                     \
    X(TDU_ERR_NO_SOCKET, -1053, "no socket")                                                                 \
    X(TDU_ERR_NO_CONNECTION, -1054, "no connection")                                                         \
    X(TDU_ERR_BAD_RESPONSE, -1055, "bad response")                                                           \
    X(TDU_ERR_CLOSED_BY_PEER, -1056, "closed by peer")                                                       \
    X(TDU_ERR_ADDR_IN_USE, -1057, "addr in use")

#define TDU_ERR_MAIN_CONSTANT(name, value, text) inline constexpr int32_t name = value;
TDU_ERR_MAIN_TABLE(TDU_ERR_MAIN_CONSTANT)
#undef TDU_ERR_MAIN_CONSTANT

inline constexpr uint32_t TDU_ERR_BASE = 0xFFE00000u;
inline constexpr int TDU_ERR_DOMAIN_ERRNO = 1;
inline constexpr int TDU_ERR_DOMAIN_HTTP_STATUS = 2;
inline constexpr int TDU_ERR_DOMAIN_MAIN = 31;
inline constexpr int TDU_ERR_RING_SIZE = 64;

// Builds an error value of a domain from its code.
constexpr int32_t tdu_err_make(int domain, int code) {
    return static_cast<int32_t>(TDU_ERR_BASE | (static_cast<uint32_t>(domain & 31) << 16) |
                                (static_cast<uint32_t>(code) & 0xFFFFu));
}
constexpr int tdu_err_domain_of(int32_t code) {
    return (static_cast<uint32_t>(code) >> 16) & 31;
}
constexpr int16_t tdu_err_code_of(int32_t code) {
    return static_cast<int16_t>(code & 0xFFFF);
}
// The code of an HTTP status in the "http-status" domain.
constexpr int32_t tdu_err_http(int status) {
    return tdu_err_make(TDU_ERR_DOMAIN_HTTP_STATUS, status);
}

struct tdu_err_domain {
    const char* name;
    // error value -> newly allocated text (malloc), or NULL
    char* (*message)(int32_t code);
};

int32_t tdu_err_report(int32_t code, const char* function, const char* file, int line, int origin,
                       const char* fmt, ...) __attribute__((format(printf, 6, 7)));
[[noreturn]] void tdu_err_fatal(int32_t code, const char* function, const char* file, int line,
                                const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void tdu_err_dump_trace(FILE* stream);
// Newly allocated (malloc) text of the code; the caller frees it.
char* tdu_err_message(int32_t code);
int tdu_err_register_domain(const tdu_err_domain* domain);
int32_t tdu_err_from_errno();
int32_t tdu_err_from_sys(int number);

// Name of the code's domain, or NULL when the domain is not registered.
const char* tdu_err_domain_name(int32_t code);

// Reporting with the caller's own name, source path and line.
#define TDU_HERE __func__, __FILE__, __LINE__
#define TDU_ERR(code, ...) tdu_err_report((code), TDU_HERE, 1, __VA_ARGS__)
#define TDU_ERR_PASS(code, ...) tdu_err_report((code), TDU_HERE, 0, __VA_ARGS__)
// Report with origin and stop.
#define TDU_FATAL(code, ...)                                                                                 \
    do {                                                                                                     \
        int32_t _tdu_fc = (code);                                                                            \
        tdu_err_report(_tdu_fc, TDU_HERE, 1, __VA_ARGS__);                                                   \
        tdu_err_fatal(_tdu_fc, TDU_HERE, __VA_ARGS__);                                                       \
    } while (0)

// Contract assertions stay on in every build type.
#define TDU_ASSERT(expr)                                                                                     \
    do {                                                                                                     \
        if (__builtin_expect(!(expr), 0)) tdu_assert_failed(#expr, TDU_HERE);                                \
    } while (0)
[[noreturn]] void tdu_assert_failed(const char* expr, const char* function, const char* file, int line);
