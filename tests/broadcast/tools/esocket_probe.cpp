// esocket_probe HOST PORT [--tls] [--ca-file PEM]
//
// Connects to HOST:PORT through an esocket (TLS with HOST as the peer's name
// when --tls is given, trusting the certificates of PEM in place of the
// system's when --ca-file is given), writes its standard input, shuts down
// its sending side and copies every received byte to standard output until
// the peer closes; exits 0. A failure prints one line
//   error step=<handshake|send|recv> result=<n> code=<tls code or errno> text=<text>
// on standard output and exits 1 (a failed connect is a handshake failure
// with result -3; a peer that leaves the probe waiting 30 s, in the handshake
// or for data either way, is a failure with result -3 and code ETIMEDOUT). A
// usage error exits 2.
#include "broadcast/esocket.hpp"
#include "support/tool_help.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool g_out_at_line_start = true;

int usage() {
    fprintf(stderr, "usage: esocket_probe HOST PORT [--tls] [--ca-file PEM]\n");
    return 2;
}

int fail(const char* step, int32_t result, int32_t code, const char* text) {
    printf("%serror step=%s result=%d code=%d text=%s\n", g_out_at_line_start ? "" : "\n", step, result, code,
           text ? text : "");
    fflush(stdout);
    return 1;
}

int fail(esocket* s, const char* step, int32_t result) {
    if (result == ESOCKET_TLS_ERROR) return fail(step, result, s->tls_error(s), s->tls_error_text(s));
    if (result == ESOCKET_SYS_ERROR) return fail(step, result, s->sys_error(s), s->sys_error_text(s));
    return fail(step, result, 0, result == ESOCKET_CLOSED ? "connection closed" : "unexpected result");
}

int connect_to(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rv = getaddrinfo(host, port, &hints, &list); rv != 0) {
        fail("handshake", ESOCKET_SYS_ERROR, 0, gai_strerror(rv));
        return -1;
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        fail("handshake", ESOCKET_SYS_ERROR, err, strerror(err));
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// How long the peer may leave the probe waiting: a bound against a peer that
// hangs, not a measure of a slow one.
constexpr int kPeerLimitMs = 30000;

// Waits until p's descriptor is ready for its events; false when the peer
// left it waiting for kPeerLimitMs.
bool wait_ready(pollfd* p) {
    int r;
    while ((r = poll(p, 1, kPeerLimitMs)) < 0 && errno == EINTR) {
    }
    return r != 0;
}

int fail_waiting(const char* step) {
    return fail(step, ESOCKET_SYS_ERROR, ETIMEDOUT, "the peer left the probe waiting for 30 s");
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc < 3) return usage();
    const char* host = argv[1];
    const char* port = argv[2];
    bool tls = false;
    const char* ca_file = nullptr;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--tls") == 0)
            tls = true;
        else if (strcmp(argv[i], "--ca-file") == 0 && i + 1 < argc)
            ca_file = argv[++i];
        else
            return usage();
    }

    std::string input;
    char buf[16384];
    for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;)
        input.append(buf, n);

    int fd = connect_to(host, port);
    if (fd < 0) return 1;
    esocket* s = nullptr;
    if (tls) {
        esocket_st* st = esocket_st_create();
        if (ca_file) esocket_st_set_trusted_certificates_file(st, ca_file);
        s = st;
        // Its own failure (-1) is printed as it is: not an esocket result.
        if (int32_t rv = esocket_st_connect_socket(st, fd, host); rv != 0)
            return fail("handshake", rv, 0, "cannot start TLS");
    } else {
        esocket_plain* plain = esocket_plain_create();
        esocket_plain_connect_socket(plain, fd);
        s = plain;
    }

    int32_t rv;
    while ((rv = s->handshake(s)) != ESOCKET_DONE) {
        if (rv != ESOCKET_WANT_READ && rv != ESOCKET_WANT_WRITE) return fail(s, "handshake", rv);
        pollfd p{fd, static_cast<short>(rv == ESOCKET_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if (!wait_ready(&p)) return fail_waiting("handshake");
    }

    // Sends while receiving, so that a peer that answers as it reads never
    // waits on us; then shuts down the sending side and reads to the end.
    size_t sent = 0;
    bool shut = false;
    bool peer_closed = false;
    for (;;) {
        int32_t want = 0; // the direction a blocked call waits for
        if (sent < input.size()) {
            int32_t len = static_cast<int32_t>(std::min<size_t>(input.size() - sent, 1 << 20));
            rv = s->send(s, input.data() + sent, len);
            if (rv > 0)
                sent += static_cast<size_t>(rv);
            else if (rv == ESOCKET_WANT_READ || rv == ESOCKET_WANT_WRITE)
                want = rv;
            else
                return fail(s, "send", rv);
        } else if (!shut) {
            rv = s->shutdown(s);
            if (rv == ESOCKET_DONE)
                shut = true;
            else if (rv == ESOCKET_WANT_READ || rv == ESOCKET_WANT_WRITE)
                want = rv;
            else
                return fail(s, "send", rv);
        }
        if (!peer_closed) {
            rv = s->recv(s, buf, sizeof buf);
            if (rv > 0) {
                fwrite(buf, 1, static_cast<size_t>(rv), stdout);
                g_out_at_line_start = buf[rv - 1] == '\n';
                continue;
            }
            if (rv == ESOCKET_CLOSED)
                peer_closed = true;
            else if (rv != ESOCKET_WANT_READ && rv != ESOCKET_WANT_WRITE)
                return fail(s, "recv", rv);
            else if (!want)
                want = rv;
        }
        if (peer_closed && shut) break;
        if (!want) continue;
        pollfd p{fd, static_cast<short>(want == ESOCKET_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if (!peer_closed) p.events |= POLLIN;
        if (sent < input.size() || !shut) p.events |= POLLOUT;
        if (!wait_ready(&p)) return fail_waiting(sent < input.size() || !shut ? "send" : "recv");
    }
    fflush(stdout);
    s->destroy(s);
    close(fd);
    return 0;
}
