// The RTMP client connection over any server bytes: the input is what the
// server sends after a valid S0/S1/S2, played over a socketpair to a real
// connection until the connection raises its error (the end of the input at
// the latest), then the connection is closed. Every dump line must be one
// line without control characters other than tabs.
#include "broadcast/esocket.hpp"
#include "broadcast/rtmp.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_log.hpp"
#include "support/rtmp_test_tools.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void _wait(std::atomic<bool>* flag) {
    while (!flag->load())
        usleep(50);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tdu_log_set_hook([](const char*, int, const char*, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (size > 1000000) return 0;
    rtmp_test::bytes stream(1 + 2 * 1536, 0);
    stream[0] = 3;
    stream.insert(stream.end(), data, data + size);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    rtmp_test::played_server server(sv[1], stream);

    esocket_plain* io = esocket_plain_create();
    esocket_plain_connect_socket(io, sv[0]);
    c3_ref<rtmp> conn = rtmp_create();
    rtmp_dump_sink sink = {rtmp_test::check_line, nullptr};
    rtmp_set_dump_sink(conn.get(), &sink);
    std::atomic<bool> failed{false}, closed{false};
    rtmp_set_error_callback(
        conn.get(), [](void* ctx, int32_t) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &failed);
    if (rtmp_open(conn.get(), io, 0)) {
        _wait(&failed);
        dispatch_async(rtmp_queue(conn.get()), [&] {
            rtmp_close(
                conn.get(), [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &closed,
                dispatch_get_global_queue());
        });
        _wait(&closed);
    }
    shutdown(sv[0], SHUT_RDWR);
    server.join();
    conn.reset();
    io->destroy(io);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
