// rtmp_dump FILE: the dump of what a recorded RTMP server sent to a client.
//
// FILE holds S0, S1, S2 and then chunks. The real client connection runs
// over a socketpair; a thread plays the server: it writes FILE, shuts down
// its sending side, and reads and discards what the client sends until the
// client closes. Standard output gets one line per text of every complete
// received message (server text escaped), then "end" when the server closed
// after the open, else "error kind=K code=C text=T".
// Exit: 0 after "end", 1 after "error", 2 for a usage error.
#include "broadcast/esocket.hpp"
#include "broadcast/rtmp.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_log.hpp"
#include "support/rtmp_test_tools.hpp"
#include "support/tool_help.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
bool g_error = false;
bool g_closed = false;

void _line(void*, const char* text, size_t len) {
    fwrite(text, 1, len, stdout);
    fputc('\n', stdout);
}

void _on_error(void*, int32_t) {
    std::lock_guard<std::mutex> g(g_lock);
    g_error = true;
    g_cv.notify_all();
}

void _on_closed(void*) {
    std::lock_guard<std::mutex> g(g_lock);
    g_closed = true;
    g_cv.notify_all();
}

int usage() {
    fprintf(stderr, "usage: rtmp_dump FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc != 2) return usage();
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "rtmp_dump: cannot read %s: %s\n", tdu_log_escape(argv[1]).c_str(), strerror(errno));
        return 2;
    }
    rtmp_test::bytes recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        fprintf(stderr, "rtmp_dump: socketpair: %s\n", strerror(errno));
        return 1;
    }
    rtmp_test::played_server server(sv[1], recorded);

    esocket_plain* io = esocket_plain_create();
    esocket_plain_connect_socket(io, sv[0]);
    c3_ref<rtmp> conn = rtmp_create();
    rtmp_dump_sink sink = {_line, nullptr};
    rtmp_set_dump_sink(conn.get(), &sink);
    rtmp_set_error_callback(conn.get(), _on_error, nullptr);
    if (rtmp_open(conn.get(), io, 0)) {
        {
            std::unique_lock<std::mutex> g(g_lock);
            g_cv.wait(g, [] { return g_error; });
        }
        dispatch_async(rtmp_queue(conn.get()),
                       [&] { rtmp_close(conn.get(), _on_closed, nullptr, dispatch_get_global_queue()); });
        std::unique_lock<std::mutex> g(g_lock);
        g_cv.wait(g, [] { return g_closed; });
    }
    // The client closes: the server's reader sees the end.
    shutdown(sv[0], SHUT_RDWR);
    server.join();

    int32_t kind = 0, code = 0;
    const char* text = nullptr;
    rtmp_get_error(conn.get(), &kind, &code, nullptr, &text);
    bool opened_then_closed = kind == RTMP_ERR_CLOSED && g_closed;
    if (opened_then_closed)
        printf("end\n");
    else
        printf("error kind=%d code=%d text=%s\n", kind, code, text ? tdu_log_escape(text).c_str() : "");
    fflush(stdout);
    conn.reset();
    io->destroy(io);
    close(sv[0]);
    close(sv[1]);
    return opened_then_closed ? 0 : 1;
}
