// ctl_fetch: a controller that fetches one media file by transfer, for
// whole-protocol checks from outside the process.
//
//   ctl_fetch --host ADDR --port N [--timeout S] MID
//
// Connects to the source at ADDR:N through ComClient and waits for WELCOME
// (S seconds, 120 by default; the command channel repeats HELLO meanwhile),
// asks for MID and receives it into the media folder that the media library
// finds for this user (HOME, XDG_VIDEOS_DIR). Standard output holds:
//   begin name=<sender's name> size=<bytes> pt=<payload type>
//   progress fraction=<0.000..0.999>      (each progress report while running)
//   end res=<result> path=<final path or -> bytes=<size of the final file or 0>[ refused=<result>]
// refused= is there when the source refused the request (XFER_REFUSED): its
// result, which res repeats; standard error then says what it means.
// The name writes bytes outside 0x21-0x7E and '%' as %XX. After the end it
// says BYE with reason 1 (and waits for its acknowledgement, 2 s at the
// most). SIGTERM or SIGINT cancels the transfer (result 5), which keeps what
// was received for a later request of the same MID.
//
// A source that falls silent ends the fetch as well: a transfer that hears
// nothing of its source for 10 s ends with result 4, and a source that
// leaves even a probe unacknowledged is taken as gone (20 to 22 s after its
// last datagram) and ends it so; either way one line on standard error says
// why, and what was received stays for a later request.
//
// Exit status: 0 result 1 (success), 1 any other result or a signal, 2 a bad
// command line, 3 no WELCOME (time-out or BYE from the source). Log lines go
// to standard error.
#include "foundation/dispatch.hpp"
#include "foundation/tdu_saddr.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/client/com_client.hpp"

#include "ctl_escape.hpp"
#include "peer/xfer/xfer_dst.hpp"
#include "peer/xfer/xfer_wire.hpp"
#include "support/termination_signals.hpp"
#include "support/tool_help.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FILE* out = nullptr;

void line(const std::string& text) {
    fprintf(out, "%s\n", text.c_str());
    fflush(out);
}

struct state {
    bool welcome = false;
    bool bye = false;
    bool gone = false;
    bool signalled = false;
    bool begun = false;
    bool ended = false;
    int32_t result = 0;
};

struct fetch_delegate : ComClientDelegate {
    state* st;
    explicit fetch_delegate(state* s) : st(s) {}
    void clientDidReceiveWelcome() override { st->welcome = true; }
    void clientDidReceiveBye(int32_t reason) override {
        fprintf(stderr, "ctl_fetch: the source said BYE (reason %d)\n", reason);
        st->bye = true;
    }
    void clientDidLoseSource(int64_t silent_ms) override {
        fprintf(stderr, "ctl_fetch: the source is gone: nothing came from it for %lld ms\n",
                static_cast<long long>(silent_ms));
        st->gone = true;
    }
};

int usage() {
    fprintf(stderr, "usage: ctl_fetch --host ADDR --port N [--timeout S] MID\n");
    return 2;
}

constexpr int EXIT_NO_WELCOME = 3;

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::string host, mid;
    long port = -1;
    double timeout_s = 120;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            if (!mid.empty() || a.empty()) return usage();
            mid = a;
            continue;
        }
        if (i + 1 >= argc) return usage();
        char* end = nullptr;
        const char* v = argv[++i];
        if (a == "--host") {
            host = v;
        } else if (a == "--port") {
            port = strtol(v, &end, 10);
            if (!*v || *end || port < 1 || port > 65535) return usage();
        } else if (a == "--timeout") {
            timeout_s = strtod(v, &end);
            if (!*v || *end || !(timeout_s > 0) || timeout_s > 86400) return usage();
        } else {
            return usage();
        }
    }
    if (host.empty() || port < 0 || mid.empty()) return usage();

    // Our lines alone on standard output; the library's log to standard error.
    out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setlocale(LC_NUMERIC, "C");
    // Before any thread exists, so that every thread inherits the mask.
    int sfd = termination_signals_block();
    if (sfd < 0) return 1;
    dispatch_main_init();

    tdu_saddr address;
    if (tdu_saddr_init_by_name(&address, host.c_str(), static_cast<uint16_t>(port), 0) != 0) {
        fprintf(stderr, "ctl_fetch: cannot resolve %s\n", host.c_str());
        return 1;
    }
    state st;
    c3_ref<dispatch_source> sig = dispatch_source_create_read(sfd, dispatch_get_main_queue());
    dispatch_source_set_event_handler(sig.get(), [&] {
        signalfd_siginfo info;
        while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            st.signalled = true;
    });
    dispatch_resume(sig.get());

    auto delegate = std::make_shared<fetch_delegate>(&st);
    std::shared_ptr<ComClient> cc = ComClient::init();
    cc->setDelegate(delegate);
    if (cc->connectTo(&address) != 0) {
        fprintf(stderr, "ctl_fetch: cannot connect\n");
        return 1;
    }

    int status = 1;
    const int64_t welcome_ns = static_cast<int64_t>(timeout_s * 1e9);
    dispatch_main_run_until([&] { return st.welcome || st.bye || st.gone || st.signalled; }, welcome_ns);
    if (!st.welcome) {
        if (!st.signalled) {
            fprintf(stderr, "ctl_fetch: no WELCOME\n");
            status = EXIT_NO_WELCOME;
        }
    } else {
        c3_ref<xfer_dst> dst;
        // Progress reports arrive on the main queue, after xferReq returned.
        dst = cc->xferReq(mid, [&](uint32_t s, float progress) {
            if (s == 0) {
                if (!st.begun) {
                    st.begun = true;
                    line("begin name=" + ctl_escape(dst->name) + " size=" + std::to_string(dst->size) +
                         " pt=" + std::to_string(dst->pt));
                }
                char text[64];
                snprintf(text, sizeof text, "progress fraction=%.3f", static_cast<double>(progress));
                line(text);
            } else {
                st.ended = true;
                st.result = static_cast<int32_t>(s);
            }
            return false;
        });
        bool cancelled = false, closed = false;
        while (!st.ended) {
            dispatch_main_run_until(
                [&] { return st.ended || (st.signalled && !cancelled) || (st.bye && !closed); },
                3600 * NSEC_PER_SEC);
            if (st.ended) break;
            if (st.signalled && !cancelled) {
                cancelled = true;
                xfer_dst_cancel(dst.get(), XFER_RES_CANCELLED);
            }
            if (st.bye && !closed) {
                // The source has gone: what was received stays for later.
                closed = true;
                xfer_dst_end(dst.get(), XFER_RES_CANCELLED);
            }
        }
        if (const int64_t silent_ms = dst->silent_ms.load())
            fprintf(stderr, "ctl_fetch: the source sent nothing of the transfer for %lld ms\n",
                    static_cast<long long>(silent_ms));
        std::string path = st.result == 1 && dst->final_path[0] ? dst->final_path : "";
        struct stat sb;
        long long bytes =
            !path.empty() && stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : 0;
        std::string end = "end res=" + std::to_string(st.result) + " path=" + (path.empty() ? "-" : path) +
                          " bytes=" + std::to_string(bytes);
        if (dst->refused) {
            fprintf(stderr, "ctl_fetch: the source refused %s: res=%d (%s)\n", ctl_escape(mid).c_str(),
                    dst->refused, xfer_wire_result_text(dst->refused));
            end += " refused=" + std::to_string(dst->refused);
        }
        line(end);
        status = st.result == 1 && !st.signalled ? 0 : 1;
    }

    if (cc->isConnected() && !st.bye && !st.gone) {
        bool acked = false;
        if (cc->sendBye([&acked](int32_t) { acked = true; }, 2000, 1) == 0)
            dispatch_main_run_until([&] { return acked; }, 3 * NSEC_PER_SEC);
    }
    std::weak_ptr<ComClient> weak = cc;
    if (cc->isConnected()) cc->disconnect();
    cc.reset();
    dispatch_main_run_until([&] { return weak.expired(); }, 5 * NSEC_PER_SEC);
    dispatch_source_cancel(sig.get());
    close(sfd);
    return status;
}
