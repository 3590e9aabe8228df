// ctl_record: a controller that has a source make one recording, for
// whole-protocol checks from outside the process and for trying the
// recording by hand.
//
//   ctl_record --host ADDR --port N --seconds S [--name NAME] [--mid MID] [--timeout T]
//
// Connects to the source at ADDR:N through ComClient and waits for WELCOME
// (T seconds, 60 by default), asks a server that switches configurations for
// "v=1" and waits for SWITCH_ACK (an older server: for its CAP), then starts
// a recording (REC_ON with NAME, MID, MID as the group id and "fmt=mov;
// venc=avc": one movie file with H.264). NAME is "rec-<local date>-<time>"
// and MID a fresh UUID unless given. Once the source reports the start
// (START_TIME with MID) it records S seconds, then stops (REC_OFF) and waits
// until the movie is written out: the source answers a transfer request for
// MID only once the file is complete (before that it refuses it as not
// found), so ctl_record asks every 0.5 s and cancels the transfer at its
// first block. The blocks received go to a temporary folder of its own
// ($TMPDIR, else /tmp), removed at the end; `ctl_fetch --host ADDR --port N MID` fetches the
// recording afterwards. Standard output holds:
//   recording mid=<MID> name=<NAME>     (at START_TIME)
//   recorded mid=<MID> name=<NAME>      (when the movie is written out)
// with bytes outside 0x21-0x7E and '%' written as %XX. Then it says BYE with
// reason 1 (and waits for its acknowledgement, 2 s at the most).
//
// SIGTERM, SIGINT or SIGHUP (the terminal hung up) stops the recording
// early, whenever it comes: before REC_ON nothing is asked of the source;
// once REC_ON is sent (acknowledged or not), REC_OFF follows and the movie is
// still waited for and reported.
// One line on standard error says "stopped early by a signal" (followed by
// what kept the recording from being stopped, if something did), and the
// exit status is 1.
//
// An ERROR from the source (a recording that could not start, or that
// stopped on its own error such as a full media folder) ends ctl_record at
// once: "recorded" is not printed, and the line on standard error ends with
// the source's text.
//
// Exit status: 0 recorded, 1 a failure (one line on standard error says
// which: no WELCOME, BYE from the source, the source gone, an ERROR from the
// source, no START_TIME or no complete movie within T seconds, a refused
// transfer) or a signal, 2 a bad command line (--help prints the usage on
// standard output, status 0). Log lines go to standard error.
#include "foundation/dispatch.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"
#include "library/mlib.hpp"
#include "peer/client/com_client.hpp"
#include "peer/control/rec_conf.hpp"
#include "peer/control/src_conf.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include "ctl_escape.hpp"
#include "peer/transport/ppcp.hpp"
#include "ctl_session.hpp"
#include "support/tool_help.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

FILE* out = nullptr;

void line(const std::string& text) {
    fprintf(out, "%s\n", text.c_str());
    fflush(out);
}

const char* const USAGE =
    "usage: ctl_record --host ADDR --port N --seconds S [--name NAME] [--mid MID] [--timeout T]\n";

int usage() {
    fputs(USAGE, stderr);
    return 2;
}

struct state {
    bool welcome = false;
    bool switch_ack = false;
    bool bye = false;
    int32_t bye_reason = 0;
    std::string missed; // the answer that did not come in time, when one did not
    bool gone = false;
    int64_t silent_ms = 0;
    bool signalled = false;
    std::string start_mid; // MID of the last START_TIME
    bool started = false;
    bool error = false; // the source sent ERROR: its first code and text
    int32_t error_code = 0;
    std::string error_text;
};

struct record_delegate : ComClientDelegate {
    state* st;
    explicit record_delegate(state* s) : st(s) {}
    void clientDidReceiveWelcome() override { st->welcome = true; }
    void clientDidReceiveBye(int32_t reason) override {
        st->bye = true;
        st->bye_reason = reason;
    }
    void clientDidLoseSource(int64_t silent_ms) override {
        st->gone = true;
        st->silent_ms = silent_ms;
    }
    void clientDidMissAnswer(int32_t answer, int64_t after_ms) override {
        st->missed = std::string("no ") + ppcp_cmd_name(answer) + " from the source within " +
                     std::to_string(after_ms) + " ms";
        st->bye = true;
    }
    void clientDidReceiveConfSwitchAck() override { st->switch_ack = true; }
    void clientDidReceiveRecStartTime(int64_t, const std::string& mid) override {
        st->start_mid = mid;
        st->started = true;
    }
    void clientDidReceiveError(int32_t code, const std::string& message) override {
        if (st->error) return;
        st->error = true;
        st->error_code = code;
        st->error_text = message;
    }
};

std::string default_name() {
    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    char text[64];
    strftime(text, sizeof text, "rec-%Y%m%d-%H%M%S", &tm);
    return text;
}

// The completion of an acknowledged command.
struct ack {
    bool done = false;
    int32_t result = 1;
    ComClient::done_fn fn() {
        return [this](int32_t r) {
            result = r;
            done = true;
        };
    }
};

// The answer to one transfer request for the recording.
enum class probe { waiting, written, absent, refused };

// The shared libraries' initialisers take a good part of the start (a tenth
// of a second and more on a loaded machine): the signals are blocked before
// they run, so that one that comes that early waits to be read as data like
// any later one instead of ending the program by its default action.
[[gnu::used, gnu::section(".preinit_array")]] void (*early_mask)() = termination_signals_mask;

} // namespace

int main(int argc, char** argv) {
    // Before anything a signal has to undo (the temporary folder); the
    // signals are already blocked, and what came since waits on its descriptor.
    ctl_signals signals;
    if (!signals.block()) return 1;
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::string name, mid;
    ctl_target target;
    target.timeout_s = 60;
    double seconds = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (int taken = ctl_target_option(&target, a, v); taken != 0) {
            if (taken < 0) return usage();
        } else if (a == "--seconds") {
            char* end = nullptr;
            seconds = strtod(v, &end);
            if (!*v || *end || !(seconds > 0) || seconds > 86400) return usage();
        } else if (a == "--name") {
            name = v;
            if (name.empty()) return usage();
        } else if (a == "--mid") {
            mid = v;
            // A MID travels in texts of key=value pairs and names files.
            if (mid.empty() || mid.size() > 127 || mid.find_first_of(";=/ ") != std::string::npos)
                return usage();
        } else {
            return usage();
        }
    }
    if (target.host.empty() || target.port < 0 || seconds < 0) return usage();
    const double timeout_s = target.timeout_s;

    // Our lines alone on standard output; the library's log to standard error.
    out = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setlocale(LC_NUMERIC, "C");

    // The blocks of the transfer requests go to a folder of our own, made
    // before anything asks for the media folder and removed at the end.
    // Absolute even where TMPDIR is relative: a relative XDG_VIDEOS_DIR is
    // passed over, and the user's own videos folder taken instead.
    const char* tmp = getenv("TMPDIR");
    std::string scratch_path =
        std::filesystem::absolute(tmp && *tmp ? tmp : "/tmp").string() + "/ctl_record.XXXXXX";
    char* scratch = scratch_path.data();
    if (!mkdtemp(scratch)) {
        fprintf(stderr, "ctl_record: cannot make a temporary folder: %s\n", strerror(errno));
        return 1;
    }
    setenv("XDG_VIDEOS_DIR", scratch, 1);
    struct scratch_remover {
        const char* path;
        ~scratch_remover() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remover{scratch};

    if (name.empty()) name = default_name();
    if (mid.empty()) {
        char buf[128];
        if (mlib_new_mid(buf, sizeof buf) < 0) {
            fprintf(stderr, "ctl_record: cannot make a media id\n");
            return 1;
        }
        mid = buf;
    }

    dispatch_main_init();

    state st;
    signals.watch(&st.signalled);
    auto delegate = std::make_shared<record_delegate>(&st);
    std::shared_ptr<ComClient> cc = ctl_connect("ctl_record", target, delegate);
    if (!cc) return 1;

    const int64_t limit_ns = static_cast<int64_t>(timeout_s * 1e9);
    // Runs the main queue until done holds, the session ends or limit_ns
    // pass; true when done holds. An interruptible wait also ends at a
    // signal or an ERROR from the source.
    auto run_until = [&](const std::function<bool()>& done, int64_t ns, bool interruptible = true) {
        dispatch_main_run_until(
            [&] { return done() || st.bye || st.gone || (interruptible && (st.signalled || st.error)); }, ns);
        return done();
    };
    std::string failure;
    bool recording = false, recorded = false;
    // One wait before REC_ON: true to go on; false on a signal (nothing to
    // undo on the source yet) or, with what as the failure, when done never
    // held.
    auto opening = [&](const std::function<bool()>& done, const char* what) {
        bool held = run_until(done, limit_ns);
        if (st.signalled) return false;
        if (!held) failure = what;
        return held;
    };
    do {
        if (!opening([&] { return st.welcome; }, "no WELCOME")) break;
        if (cc->serverSupportsConfSwitch()) {
            src_conf conf;
            src_conf_decode(&conf, "v=1", -1);
            if (cc->sendConfSwitch(&conf) != 0) {
                failure = "no SWITCH_ACK";
                break;
            }
            if (!opening([&] { return st.switch_ack; }, "no SWITCH_ACK")) break;
        } else if (!opening([&] { return cc->isPostSwitchInfoAvailable(); }, "no CAP")) {
            break;
        }

        rec_conf conf = {};
        conf.magic = REC_CONF_MAGIC;
        conf.format = 1;
        conf.v_enc = MEDIA_CODEC_AVC;
        const int32_t ack_ms = static_cast<int32_t>(timeout_s * 1000);
        ack on;
        if (cc->sendRecStart(on.fn(), ack_ms, name, mid, mid, &conf) != 0) {
            failure = "cannot send REC_ON";
            break;
        }
        recording = true;
        // From here a signal ends the waits for the start and the seconds
        // asked for alike, and the recording is stopped as at its planned
        // end. The command channel is ordered: the source takes REC_OFF
        // after REC_ON even when REC_ON is not acknowledged yet.
        run_until([&] { return on.done; }, limit_ns);
        if (on.done ? on.result != 0 : !st.signalled) {
            failure = "REC_ON not acknowledged";
            break;
        }
        const bool started =
            !st.signalled && run_until([&] { return st.started && st.start_mid == mid; }, limit_ns);
        if (!started && !st.signalled) {
            failure = "no START_TIME: the source did not start recording";
            break;
        }
        if (started) {
            line("recording mid=" + ctl_escape(mid) + " name=" + ctl_escape(name));
            run_until([] { return false; }, static_cast<int64_t>(seconds * 1e9));
        }
        if (st.bye || st.gone || st.error) break;

        ack off;
        if (cc->sendRecStop(off.fn(), ack_ms) == 0) run_until([&] { return off.done; }, limit_ns, false);
        if (st.bye || st.gone) break; // said below: what left the recording running
        if (!off.done || off.result != 0) {
            failure = "REC_OFF not acknowledged";
            break;
        }
        recording = false;

        // Until the movie is written out, the source refuses a transfer of
        // it as not found; once it is, the transfer begins, and is cancelled.
        const int64_t give_up = tdu_mtime_us() + static_cast<int64_t>(timeout_s * 1e6);
        int32_t refusal = 0;
        for (;;) {
            probe answer = probe::waiting;
            bool ended = false;
            c3_ref<xfer_dst> dst;
            dst = cc->xferReq(mid, [&](uint32_t s, float) {
                if (s == 0) {
                    answer = probe::written;
                    return true; // cancel: the beginning is the answer
                }
                // The end, once; after a cancel it follows the beginning.
                ended = true;
                if (answer != probe::waiting) return false;
                if (s == XFER_RES_DONE) {
                    answer = probe::written;
                } else if (dst->refused == XFER_RES_NOT_FOUND ||
                           (!dst->refused && s == XFER_RES_FILE_ERROR)) {
                    // Not written yet, or the source still looks at its
                    // media folder (a request unanswered for 10 s).
                    answer = probe::absent;
                } else {
                    refusal = dst->refused ? dst->refused : static_cast<int32_t>(s);
                    answer = probe::refused;
                }
                return false;
            });
            // Not interruptible: the progression refers to this iteration.
            run_until([&] { return ended; }, limit_ns, false);
            // What the source reported wins over a movie it may have
            // written in part.
            if (st.error) break;
            if (answer == probe::written) {
                recorded = true;
                break;
            }
            if (answer == probe::refused) {
                failure = "the source refused the recording's transfer: res=" + std::to_string(refusal) +
                          " (" + xfer_wire_result_text(refusal) + ")";
                break;
            }
            if (st.bye || st.gone) break;
            if (answer == probe::waiting || tdu_mtime_us() >= give_up) {
                char text[96];
                snprintf(text, sizeof text, "the recording was not written out within %g s", timeout_s);
                failure = text;
                break;
            }
            run_until([] { return false; }, 500 * NSEC_PER_MSEC, false);
        }
        if (recorded) line("recorded mid=" + ctl_escape(mid) + " name=" + ctl_escape(name));
    } while (false);

    if (st.error) {
        // The waits it interrupted would otherwise name what did not come.
        failure = "the source reported error " + std::to_string(st.error_code);
    } else if (failure.empty() && !recorded) {
        if (st.gone)
            failure = "the source is gone: nothing came from it for " + std::to_string(st.silent_ms) + " ms";
        else if (!st.missed.empty())
            failure = st.missed;
        else if (st.bye)
            failure = "the source said BYE (reason " + std::to_string(st.bye_reason) + ")";
    }
    if (!failure.empty()) {
        if (recording) failure += " while recording";
        // The source's text last, on the one line.
        if (st.error) failure += ": " + tdu_log_escape(st.error_text.c_str());
        // After a signal, the failure is what kept the recording from
        // being stopped.
        fprintf(stderr, "ctl_record: %s%s\n", st.signalled ? "stopped early by a signal; " : "",
                failure.c_str());
    } else if (st.signalled) {
        fprintf(stderr, "ctl_record: stopped early by a signal\n");
    }
    int status = recorded && !st.signalled ? 0 : 1;

    ctl_close(std::move(cc), !st.bye && !st.gone);
    return status;
}
