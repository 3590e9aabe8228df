// ctl_fetch: a controller that fetches media files by transfer, for
// whole-protocol checks from outside the process.
//
//   ctl_fetch --host ADDR --port N [--timeout S] MID [MID...]
//
// Connects to the source at ADDR:N through ComClient and waits for WELCOME
// (S seconds, 120 by default; the command channel repeats HELLO meanwhile),
// asks for every MID at once through that one client and receives them into
// the media folder that the media library finds for this user (HOME,
// XDG_VIDEOS_DIR). Standard output holds, for each transfer:
//   begin name=<sender's name> size=<bytes> pt=<payload type>
//   progress fraction=<0.000..0.999>      (each progress report while running)
//   end res=<result> path=<final path or -> bytes=<size of the final file or 0>[ refused=<result>]
// refused= is there when the source refused the request (XFER_REFUSED): its
// result, which res repeats; standard error then says what it means.
// With one MID the lines are exactly these. With several, the lines of the
// transfers interleave and each begins with "mid=<MID> " (the MID written as
// names are), e.g. "mid=a end res=1 path=/.../#a.bin bytes=4194304".
// The name writes bytes outside 0x21-0x7E and '%' as %XX. After the last end
// it says BYE with reason 1 (and waits for its acknowledgement, 2 s at the
// most). SIGTERM, SIGINT or SIGHUP cancels the transfers (result 5), which
// keeps what was received for a later request of the same MID.
//
// A source that falls silent ends the fetch as well: a transfer that hears
// nothing of its source for 10 s in which the source may send (a source
// waiting for its turn among several sources is not silent) ends with
// result 4, and a source that leaves even a probe unacknowledged is taken as
// gone (20 to 22 s after its last datagram) and ends them all so; either
// way one line on standard error says why, and what was received stays for
// a later request.
//
// Exit status: 0 every transfer ended with result 1 (success), 1 any other
// result or a signal, 2 a bad command line (also a MID given twice), 3 no
// WELCOME (time-out or BYE from the source). Log lines go to standard error.
#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/client/com_client.hpp"

#include "ctl_escape.hpp"
#include "ctl_session.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/xfer/xfer_dst.hpp"
#include "peer/xfer/xfer_wire.hpp"
#include "support/tool_help.hpp"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
};

// One MID's transfer.
struct job {
    std::string mid;
    std::string prefix; // before each of its lines: "" with one MID, else "mid=<MID> "
    c3_ref<xfer_dst> dst;
    bool begun = false;
    bool ended = false;
    bool reported = false; // its end line is out
    int32_t result = 0;
};

// The end of one transfer: what standard error says of it, then its end line.
void report_end(const job& j) {
    const std::string who = j.prefix.empty() ? "" : j.prefix.substr(0, j.prefix.size() - 1) + ": ";
    if (const int64_t silent_ms = j.dst->silent_ms.load())
        fprintf(stderr, "ctl_fetch: %sthe source sent nothing of the transfer for %lld ms\n", who.c_str(),
                static_cast<long long>(silent_ms));
    std::string path = j.result == 1 && j.dst->final_path[0] ? j.dst->final_path : "";
    struct stat sb;
    long long bytes = !path.empty() && stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : 0;
    std::string end = j.prefix + "end res=" + std::to_string(j.result) +
                      " path=" + (path.empty() ? "-" : path) + " bytes=" + std::to_string(bytes);
    if (j.dst->refused) {
        fprintf(stderr, "ctl_fetch: the source refused %s: res=%d (%s)\n", ctl_escape(j.mid).c_str(),
                j.dst->refused, xfer_wire_result_text(j.dst->refused));
        end += " refused=" + std::to_string(j.dst->refused);
    }
    line(end);
}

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
    void clientDidMissAnswer(int32_t answer, int64_t after_ms) override {
        fprintf(stderr, "ctl_fetch: no %s from the source within %lld ms\n", ppcp_cmd_name(answer),
                static_cast<long long>(after_ms));
        st->bye = true;
    }
};

int usage() {
    fprintf(stderr, "usage: ctl_fetch --host ADDR --port N [--timeout S] MID [MID...]\n");
    return 2;
}

constexpr int EXIT_NO_WELCOME = 3;

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::vector<std::string> mids;
    ctl_target target;
    target.timeout_s = 120;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            if (a.empty()) return usage();
            if (std::find(mids.begin(), mids.end(), a) != mids.end()) {
                fprintf(stderr, "ctl_fetch: %s is given twice\n", ctl_escape(a).c_str());
                return usage();
            }
            mids.push_back(a);
            continue;
        }
        if (i + 1 >= argc || ctl_target_option(&target, a, argv[++i]) != 1) return usage();
    }
    if (target.host.empty() || target.port < 0 || mids.empty()) return usage();

    // Our lines alone on standard output; the library's log to standard error.
    out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setlocale(LC_NUMERIC, "C");
    ctl_signals signals;
    if (!signals.block()) return 1;
    dispatch_main_init();

    state st;
    signals.watch(&st.signalled);
    auto delegate = std::make_shared<fetch_delegate>(&st);
    std::shared_ptr<ComClient> cc = ctl_connect("ctl_fetch", target, delegate);
    if (!cc) return 1;
    const double timeout_s = target.timeout_s;

    int status = 1;
    const int64_t welcome_ns = static_cast<int64_t>(timeout_s * 1e9);
    dispatch_main_run_until([&] { return st.welcome || st.bye || st.gone || st.signalled; }, welcome_ns);
    if (!st.welcome) {
        if (!st.signalled) {
            fprintf(stderr, "ctl_fetch: no WELCOME\n");
            status = EXIT_NO_WELCOME;
        }
    } else {
        std::vector<std::unique_ptr<job>> jobs;
        for (const std::string& mid : mids) {
            auto j = std::make_unique<job>();
            j->mid = mid;
            if (mids.size() > 1) j->prefix = "mid=" + ctl_escape(mid) + " ";
            jobs.push_back(std::move(j));
        }
        for (const std::unique_ptr<job>& owned : jobs) {
            job* j = owned.get();
            // Progress reports arrive on the main queue, after xferReq returned.
            j->dst = cc->xferReq(j->mid, [j](uint32_t s, float progress) {
                if (s == 0) {
                    if (!j->begun) {
                        j->begun = true;
                        line(j->prefix + "begin name=" + ctl_escape(j->dst->name) +
                             " size=" + std::to_string(j->dst->size) + " pt=" + std::to_string(j->dst->pt));
                    }
                    char text[64];
                    snprintf(text, sizeof text, "progress fraction=%.3f", static_cast<double>(progress));
                    line(j->prefix + text);
                } else {
                    j->ended = true;
                    j->result = static_cast<int32_t>(s);
                }
                return false;
            });
        }
        auto unreported = [&] {
            for (const std::unique_ptr<job>& j : jobs)
                if (j->ended && !j->reported) return true;
            return false;
        };
        auto all_ended = [&] {
            for (const std::unique_ptr<job>& j : jobs)
                if (!j->ended) return false;
            return true;
        };
        bool cancelled = false, closed = false;
        for (;;) {
            dispatch_main_run_until(
                [&] { return unreported() || (st.signalled && !cancelled) || (st.bye && !closed); },
                3600 * NSEC_PER_SEC);
            for (const std::unique_ptr<job>& j : jobs) {
                if (!j->ended || j->reported) continue;
                j->reported = true;
                report_end(*j);
            }
            if (all_ended()) break;
            if (st.signalled && !cancelled) {
                cancelled = true;
                for (const std::unique_ptr<job>& j : jobs)
                    if (!j->ended) xfer_dst_cancel(j->dst.get(), XFER_RES_CANCELLED);
            }
            if (st.bye && !closed) {
                // The source has gone: what was received stays for later.
                closed = true;
                for (const std::unique_ptr<job>& j : jobs)
                    if (!j->ended) xfer_dst_end(j->dst.get(), XFER_RES_CANCELLED);
            }
        }
        status = st.signalled ? 1 : 0;
        for (const std::unique_ptr<job>& j : jobs)
            if (j->result != 1) status = 1;
    }

    ctl_close(std::move(cc), !st.bye && !st.gone);
    return status;
}
