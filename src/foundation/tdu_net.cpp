/*
 * Wraps socket and descriptor calls: binding, revoking, mode changes, and text lines ending in CR
 * LF. The setup functions return 0 or an error built from errno, while tdu_net_read_line has small
 * negative codes of its own. No connection state is kept between calls, so the caller owns each
 * descriptor and serialises its readers and writers.
 */
#include "foundation/tdu_net.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void _ignore_signal(int) {}

// Sends all n bytes; false on failure.
bool _send_all(int sock, const char* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. On a
        // non-blocking socket a full send buffer also counts as failure, when part of the data may
        // already be sent.
        ssize_t r = send(sock, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

int32_t tdu_net_bind(int sock, const tdu_saddr* sa) {
    if (bind(sock, &sa->sa, static_cast<socklen_t>(tdu_saddr_len(sa))) != 0)
        return TDU_ERR(tdu_err_from_errno(), "%s", "tdu_net_bind() error");
    return 0;
}

// The number stays open on the null device, so a thread still using it cannot hit an unrelated
// descriptor that was given the same number. The caller frees it later with tdu_net_close.
void tdu_net_revoke(int fd) {
    // Replacing the descriptor alone does not wake a thread blocked on it on
    // Linux; the shutdown does (it fails harmlessly on what is no socket).
    shutdown(fd, SHUT_RDWR);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot open null device");
    while (dup2(null_fd, fd) < 0 && errno == EINTR) {
    }
    close(null_fd);
}

void tdu_net_close(int fd) {
    // Not repeated on EINTR: Linux has already released the number, and a second close could hit
    // another thread's new descriptor.
    close(fd);
}

int32_t tdu_net_set_nosigpipe_mode(int sock, bool on) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return TDU_ERR(tdu_err_from_errno(), "%s", "cannot change non-blocking mode");
    if (!on) return 0;
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) != 0)
        return TDU_ERR(tdu_err_from_errno(), "%s", "cannot change non-blocking mode");
    // Only the default action is replaced; a handler or SIG_IGN set by the program stays. The
    // change covers the whole process, not just sock.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
        // A handler that does nothing rather than SIG_IGN: programs this
        // process starts get the default disposition back.
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = _ignore_signal;
        act.sa_flags = SA_RESTART;
        sigemptyset(&act.sa_mask);
        if (sigaction(SIGPIPE, &act, nullptr) != 0)
            return TDU_ERR(tdu_err_from_errno(), "%s", "cannot change non-blocking mode");
    }
    return 0;
}

int32_t tdu_net_set_nonblocking_mode(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return TDU_ERR(tdu_err_from_errno(), "%s", "cannot get socket flags");
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) != 0)
        return TDU_ERR(tdu_err_from_errno(), "%s", "cannot change non-blocking mode");
    return 0;
}

int32_t tdu_net_read_line(int sock, char* buf, int32_t size) {
    if (size <= 0) return -3;
    int32_t n = 0;
    buf[0] = 0;
    // Reading byte by byte leaves whatever follows the line in the socket. The '\r' waits in buf
    // until '\n' arrives, so a line of 2 characters needs a size of 5. A full buffer returns 0
    // with the part read; on -1 or -2 buf also keeps what had arrived.
    while (n < size - 1) {
        char c;
        ssize_t r = recv(sock, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            buf[n] = 0;
            return r == 0 ? -2 : -1;
        }
        if (c == '\n' && n > 0 && buf[n - 1] == '\r') {
            buf[n - 1] = 0;
            return 0;
        }
        buf[n++] = c;
    }
    buf[n] = 0;
    return 0;
}

int32_t tdu_net_write_line(int sock, const char* text) {
    if (!_send_all(sock, text, strlen(text)) || !_send_all(sock, "\r\n", 2)) return TDU_ERR_IO;
    return 0;
}

void tdu_net_debug_dump(int sock) {
    // One line per received line; control bytes shown as [XX].
    std::string line;
    for (;;) {
        unsigned char c;
        ssize_t r = recv(sock, &c, 1, 0);
        if (r != 1) {
            TDU_LOG_LIMITED("tdu_net", TDU_LOG_INFO, "%serror", tdu_log_escape(line.c_str()).c_str());
            line.clear();
        } else if (c >= 0x20 && c != 0x7f) {
            line += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "[%02X]", c);
            line += hex;
            // The line feed is shown before it ends the line: "OK" with CR LF is logged as
            // OK[0D][0A].
            if (c == '\n') {
                tdu_log("tdu_net", TDU_LOG_INFO, "%s", tdu_log_escape(line.c_str()).c_str());
                line.clear();
            }
        }
    }
}
