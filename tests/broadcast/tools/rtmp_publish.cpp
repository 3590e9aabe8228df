// rtmp_publish RECORDING URL [--follow] [--purge] [--ca-file PEM] [--dump]
//
// Publishes a recording (a movie file or a segmented recording directory)
// to an RTMP server through the feeder. URL is rtmp://HOST[:PORT]/APP.../NAME
// or rtmps://... (port 1935 or 443 by default); its last path component is
// the stream name (the key), the rest is the URL given to connect. Rates are
// fixed: audio 128,000 and video 2,500,000 bits per second, a key frame
// every 1.5 s.
//
// --follow: the recording may still be written; it is declared complete
// once it stops changing (a movie file whose size has not changed for 2 s
// and that no process has open for writing, a segmented recording whose
// rec-locks are free). A recording that is not there, or has not changed,
// for 60 s without being complete is given up: event 6, status 1.
// --purge: the sent data is freed while publishing and a segmented
// recording is deleted once it has been sent whole.
// --ca-file: the certificates of PEM are trusted in place of the system's.
// --dump: the dump of every received message goes to standard output.
//
// Standard output, in the order things happen: "event N" as each event
// reaches the owner; "error kind=K code=C text=T" after a failed open or
// events 1 to 4 (4: the server stopped taking data or answering for 20 s,
// or refused createStream or the publish; T says which; a TLS handshake
// that the server leaves waiting for 20 s is kind 2, ETIMEDOUT); "closed"
// once the close has completed. Exits 0 after event 5 or on SIGTERM, SIGINT or
// SIGHUP (a normal close), 1 after a failed open or events 1, 2, 3, 4 or 6, 2 on a
// usage error. Log lines go to standard error;
// neither the key nor the URL is ever printed.
#include "broadcast/esocket.hpp"
#include "broadcast/rtmp_streamer_qtf.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"
#include "recording_follower.hpp"
#include "support/termination_signals.hpp"
#include "support/tool_help.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int usage(const char* why) {
    fprintf(stderr, "rtmp_publish: %s\n", why);
    fprintf(stderr, "usage: rtmp_publish RECORDING URL [--follow] [--purge] [--ca-file PEM] [--dump]\n"
                    "  URL: rtmp://HOST[:PORT]/APP.../NAME or rtmps://...\n"
                    "  --follow: the recording may still be written; one that is missing or has not\n"
                    "    grown for 60 s before it is complete ends the run (event 6, status 1)\n");
    return 2;
}

struct options {
    std::string recording, url;
    bool follow = false, purge = false, dump = false;
    std::string ca_file;
};

struct target {
    bool tls = false;
    std::string host, port;
    std::string connect_url; // the URL without the stream name
    std::string name;
};

// Empty on success, else what is wrong (never the URL itself: it may hold a
// password).
std::string parse_url(const std::string& url, target* t) {
    std::string rest;
    if (url.rfind("rtmp://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("rtmps://", 0) == 0) {
        t->tls = true;
        rest = url.substr(8);
    } else {
        return "the URL must start with rtmp:// or rtmps://";
    }
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    size_t at = authority.rfind('@');
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return "the URL's host is not valid";
        t->host = hostport.substr(1, close - 1);
        std::string after = hostport.substr(close + 1);
        if (!after.empty() && after[0] != ':') return "the URL's host is not valid";
        t->port = after.empty() ? "" : after.substr(1);
    } else {
        size_t colon = hostport.find(':');
        t->host = hostport.substr(0, colon);
        t->port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
    }
    if (t->host.empty()) return "the URL has no host";
    if (t->port.empty()) t->port = t->tls ? "443" : "1935";
    if (t->port.find_first_not_of("0123456789") != std::string::npos || t->port.size() > 5 ||
        std::stoi(t->port) < 1 || std::stoi(t->port) > 65535)
        return "the URL's port is not valid";
    size_t last = url.rfind('/');
    if (slash == std::string::npos || last <= url.find("://") + 3 + slash || last + 1 >= url.size())
        return "the URL needs an application and a stream name (rtmp://HOST/APP/NAME)";
    t->name = url.substr(last + 1);
    t->connect_url = url.substr(0, last);
    return "";
}

std::string parse(int argc, char** argv, options* o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--follow") {
            o->follow = true;
        } else if (a == "--purge") {
            o->purge = true;
        } else if (a == "--dump") {
            o->dump = true;
        } else if (a == "--ca-file") {
            if (i + 1 >= argc) return "--ca-file needs a file";
            o->ca_file = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return "unknown option " + a;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return "RECORDING and URL are needed";
    o->recording = positional[0];
    o->url = positional[1];
    if (o->recording.empty()) return "RECORDING must not be empty";
    return "";
}

void print_line(const std::string& s) {
    printf("%s\n", s.c_str());
    fflush(stdout);
}

void print_error(int32_t kind, int32_t code, const char* text) {
    printf("error kind=%d code=%d text=%s\n", kind, code, text ? text : "");
    fflush(stdout);
}

// A connected non-blocking socket, or -1 (errno in *err).
int connect_to(const target& t, int* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list) != 0) {
        *err = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            *err = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            *err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The TLS handshake of the esocket (blocking); 1, the failing result, or
// ESOCKET_WANT_READ or ESOCKET_WANT_WRITE when the server has left it
// waiting for 20 s (the bound of the RTMP handshake that follows).
int32_t tls_handshake(esocket* s, int fd) {
    int32_t rv;
    while ((rv = s->handshake(s)) == ESOCKET_WANT_READ || rv == ESOCKET_WANT_WRITE) {
        pollfd p{fd, static_cast<short>(rv == ESOCKET_WANT_WRITE ? POLLOUT : POLLIN), 0};
        int ready;
        while ((ready = poll(&p, 1, 20000)) < 0 && errno == EINTR) {
        }
        if (ready == 0) break;
    }
    return rv;
}

struct run_state {
    std::mutex m;
    std::condition_variable cv;
    bool closing = false;
    bool closed = false;
    int status = 0;
    rtmp_streamer_qtf* feeder = nullptr;
};

void on_closed(void* ctx) {
    auto* st = static_cast<run_state*>(ctx);
    print_line("closed");
    std::lock_guard<std::mutex> l(st->m);
    st->closed = true;
    st->cv.notify_all();
}

// On the owner's queue.
void start_close(run_state* st, int status) {
    if (st->closing) return;
    st->closing = true;
    st->status = status;
    rtmp_streamer_qtf_close(st->feeder, false, st, on_closed);
}

void on_event(void* ctx, int32_t event) {
    auto* st = static_cast<run_state*>(ctx);
    print_line("event " + std::to_string(event));
    if (event >= RTMP_STREAMER_EVENT_CLOSED && event <= RTMP_STREAMER_EVENT_SESSION) {
        int32_t kind = 0, code = 0;
        const char* text = nullptr;
        rtmp_streamer_get_error(st->feeder, &kind, &code, nullptr, &text);
        print_error(kind, code, text);
    }
    if (event == RTMP_STREAMER_EVENT_END) start_close(st, 0);
    if (event == RTMP_STREAMER_EVENT_NO_MEDIA || event <= RTMP_STREAMER_EVENT_SESSION) start_close(st, 1);
}

void dump_line(void*, const char* text, size_t len) {
    fwrite(text, 1, len, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv))
        return tool_help([] { usage("publishes a recording to an RTMP server"); });
    options o;
    std::string why = parse(argc, argv, &o);
    if (!why.empty()) return usage(why.c_str());
    target t;
    why = parse_url(o.url, &t);
    if (!why.empty()) return usage(why.c_str());
    if (!o.ca_file.empty() && !t.tls) return usage("--ca-file needs an rtmps:// URL");
    int sfd = termination_signals_block();
    if (sfd < 0) return 1;

    int err = 0;
    int fd = connect_to(t, &err);
    if (fd < 0) {
        print_error(RTMP_ERR_SYSTEM, err, strerror(err));
        return 1;
    }
    esocket* io = nullptr;
    if (t.tls) {
        esocket_st* st = esocket_st_create();
        io = st;
        if ((!o.ca_file.empty() && esocket_st_set_trusted_certificates_file(st, o.ca_file.c_str()) != 0) ||
            esocket_st_connect_socket(st, fd, t.host.c_str()) != 0) {
            print_error(RTMP_ERR_TLS, 0, "cannot set up TLS");
            io->destroy(io);
            close(fd);
            return 1;
        }
        int32_t rv = tls_handshake(io, fd);
        if (rv != ESOCKET_DONE) {
            if (rv == ESOCKET_TLS_ERROR)
                print_error(RTMP_ERR_TLS, io->tls_error(io), io->tls_error_text(io));
            else if (rv == ESOCKET_SYS_ERROR)
                print_error(RTMP_ERR_SYSTEM, io->sys_error(io), io->sys_error_text(io));
            else if (rv == ESOCKET_WANT_READ || rv == ESOCKET_WANT_WRITE)
                print_error(RTMP_ERR_SYSTEM, ETIMEDOUT, strerror(ETIMEDOUT));
            else
                print_error(RTMP_ERR_CLOSED, 0, "connection closed");
            io->destroy(io);
            close(fd);
            return 1;
        }
    } else {
        esocket_plain* plain = esocket_plain_create();
        esocket_plain_connect_socket(plain, fd);
        io = plain;
    }

    run_state st;
    int status = 0;
    {
        c3_ref<dispatch_queue> owner = dispatch_queue_create("rtmp_publish");
        c3_ref<rtmp_streamer_qtf> feeder = rtmp_streamer_qtf_create();
        st.feeder = feeder.get();
        rtmp_streamer_set_main_queue(feeder.get(), owner.get());
        rtmp_streamer_set_event_callback(feeder.get(), &st, on_event);
        if (o.dump) {
            rtmp_dump_sink sink = {dump_line, nullptr};
            rtmp_streamer_set_dump_sink(feeder.get(), &sink);
        }
        rtmp_streamer_qtf_set_growing(feeder.get(), o.follow ? RTMP_QTF_GROWING : RTMP_QTF_COMPLETE);
        rtmp_streamer_qtf_set_purge(feeder.get(), o.purge);
        const rtmp_streamer_qtf_rates rates = {128000, 2500000, 1.5f};
        if (!rtmp_streamer_qtf_open(feeder.get(), io, o.recording.c_str(), t.connect_url.c_str(),
                                    t.name.c_str(), &rates)) {
            int32_t kind = 0, code = 0;
            const char* text = nullptr;
            rtmp_streamer_get_error(feeder.get(), &kind, &code, nullptr, &text);
            print_error(kind, code, text);
            io->destroy(io);
            close(fd);
            close(sfd);
            return 1;
        }

        c3_ref<dispatch_source> sig = dispatch_source_create_read(sfd, owner.get());
        dispatch_source_set_event_handler(sig.get(), [&] {
            signalfd_siginfo info;
            while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            start_close(&st, 0);
        });
        dispatch_resume(sig.get());

        recording_follower f{o.recording};
        c3_ref<dispatch_source> watch;
        if (o.follow) {
            watch = recording_follow(&f, owner.get(), nullptr, [&](recording_follower::verdict v) {
                if (v == recording_follower::COMPLETE) {
                    fprintf(stderr, "rtmp_publish: the recording is complete\n");
                    rtmp_streamer_qtf_set_complete(feeder.get());
                } else {
                    fprintf(
                        stderr,
                        "rtmp_publish: the recording has been missing or unchanged for %lld s: given up\n",
                        static_cast<long long>(f.stall_ms / 1000));
                    rtmp_streamer_qtf_set_stalled(feeder.get());
                }
            });
        }
        {
            std::unique_lock<std::mutex> l(st.m);
            st.cv.wait(l, [&] { return st.closed; });
        }
        dispatch_sync(owner.get(), [&] {
            if (watch) dispatch_source_cancel(watch.get());
            dispatch_source_cancel(sig.get());
            status = st.status;
        });
    }
    io->destroy(io);
    close(fd);
    close(sfd);
    return status;
}
