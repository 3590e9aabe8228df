// hls_stream RECORDING BASE_URL [--follow] [--remove-source] [--property KEY=VALUE]...
//
// Streams a recording (a movie file or a segmented recording directory) as
// HLS segments to the broadcast service at BASE_URL through an HLS streamer,
// with the destination properties in the order given (keys "name",
// "broadcastId", "streamId", "target", "target.signature", "startDelay").
//
// --follow: the recording may not exist yet and may still be written; it is
// declared complete once it stops changing: a segmented recording when its
// "info.json" is there and no track holds its "rec-lock", a movie file when
// its size has not changed for 2 s and no process has it open for writing.
// A recording that is not there, or has not changed, for 60 s without being
// complete is given up: the streamer fails (event 3, error -1027, timeout).
// --remove-source: the recording's data is removed as it is uploaded, and the
// recording at the end.
//
// Standard output: one line per event of the streamer, "event 1" (finished),
// "event 2" (cancelled), "event 3 error=<code in decimal>" (failed). Exits 0
// after event 1 or 2, 1 after event 3, 2 on a usage error. SIGTERM, SIGINT or
// SIGHUP cancel the streamer. Log lines go to standard error. At the end the
// process runtime stops (what is left is named on standard error).
#include "broadcast/hls_streamer.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"
#include "recording_follower.hpp"
#include "support/termination_signals.hpp"
#include "support/tool_help.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char* const KEYS[] = {"name", "broadcastId", "streamId", "target", "target.signature", "startDelay"};

int usage(const char* why) {
    fprintf(stderr, "hls_stream: %s\n", why);
    fprintf(stderr, "usage: hls_stream RECORDING BASE_URL [--follow] [--remove-source] "
                    "[--property KEY=VALUE]...\n"
                    "  KEY: name, broadcastId, streamId, target, target.signature, startDelay\n"
                    "  --follow: the recording may still be written; one that is missing or has not\n"
                    "    grown for 60 s before it is complete ends the run (event 3, status 1)\n");
    return 2;
}

struct options {
    std::string recording, base_url;
    bool follow = false;
    bool remove_source = false;
    std::vector<std::pair<std::string, std::string>> properties;
};

bool known_key(const std::string& key) {
    for (const char* k : KEYS)
        if (key == k) return true;
    return false;
}

// Empty on success, else what is wrong.
std::string parse(int argc, char** argv, options* o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--follow") {
            o->follow = true;
        } else if (a == "--remove-source") {
            o->remove_source = true;
        } else if (a == "--property") {
            if (i + 1 >= argc) return "--property needs KEY=VALUE";
            std::string kv = argv[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos) return "--property needs KEY=VALUE, got \"" + kv + "\"";
            std::string key = kv.substr(0, eq);
            if (!known_key(key)) return "unknown property \"" + key + "\"";
            o->properties.emplace_back(key, kv.substr(eq + 1));
        } else if (a.rfind("--", 0) == 0) {
            return "unknown option " + a;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return "RECORDING and BASE_URL are needed";
    o->recording = positional[0];
    o->base_url = positional[1];
    if (o->recording.empty() || o->base_url.empty()) return "RECORDING and BASE_URL must not be empty";
    return "";
}

// The owner's side runs on a queue of its own; the main thread only waits,
// so that a streamer waiting for its recording costs no time here either.
struct run_state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    hls_streamer* streamer = nullptr;
};

void on_event(void* context, int32_t event) {
    auto* st = static_cast<run_state*>(context);
    if (event == HLS_STREAMER_EVENT_FAILED) {
        printf("event %d error=%d\n", event, st->streamer->error);
        st->status = 1;
    } else {
        printf("event %d\n", event);
    }
    fflush(stdout);
    std::lock_guard<std::mutex> l(st->m);
    st->done = true;
    st->cv.notify_all();
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage("uploads a recording as an HLS stream"); });
    options o;
    std::string why = parse(argc, argv, &o);
    if (!why.empty()) return usage(why.c_str());
    int sfd = termination_signals_block();
    if (sfd < 0) return 1;
    run_state st;
    {
        c3_ref<dispatch_queue> owner = dispatch_queue_create("hls_stream");
        c3_ref<hls_streamer> s = hls_streamer_create();
        st.streamer = s.get();
        hls_streamer_set_growing(s.get(), o.follow ? HLS_STREAMER_GROWING : HLS_STREAMER_COMPLETE);
        hls_streamer_set_source_path(s.get(), o.recording.c_str());
        hls_streamer_set_remove_source(s.get(), o.remove_source);
        hls_streamer_set_dest_url(s.get(), o.base_url.c_str());
        for (const auto& p : o.properties)
            hls_streamer_set_dest_property(s.get(), p.first.c_str(), p.second.c_str());
        hls_streamer_set_event_callback(s.get(), owner.get(), &st, on_event);

        bool cancelled = false;
        c3_ref<dispatch_source> sig = dispatch_source_create_read(sfd, owner.get());
        dispatch_source_set_event_handler(sig.get(), [&] {
            signalfd_siginfo info;
            while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            if (!cancelled) hls_streamer_cancel(s.get());
            cancelled = true;
        });
        dispatch_resume(sig.get());

        recording_follower f{o.recording};
        c3_ref<dispatch_source> watch;
        if (o.follow) {
            watch = recording_follow(&f, owner.get(), nullptr, [&](recording_follower::verdict v) {
                if (v == recording_follower::COMPLETE) {
                    fprintf(stderr, "hls_stream: the recording is complete\n");
                    hls_streamer_set_source_complete(s.get());
                } else {
                    fprintf(stderr,
                            "hls_stream: the recording has been missing or unchanged for %lld s: given up\n",
                            static_cast<long long>(f.stall_ms / 1000));
                    hls_streamer_set_source_stalled(s.get());
                }
            });
        }
        hls_streamer_start(s.get());
        {
            std::unique_lock<std::mutex> l(st.m);
            st.cv.wait(l, [&] { return st.done; });
        }
        dispatch_sync(owner.get(), [&] {
            if (watch) dispatch_source_cancel(watch.get());
            dispatch_source_cancel(sig.get());
        });
    }
    close(sfd);
    // The HTTP transfers' threads and libcurl's set-up among the rest.
    tdu_runtime_stop();
    return st.status;
}
