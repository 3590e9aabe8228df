#include "foundation/tdu_net.hpp"

#include "foundation/tdu_err.hpp"
#include "support/fd_wait.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

tdu_saddr loopback(int family, uint16_t port = 0) {
    tdu_saddr sa;
    EXPECT_EQ(tdu_saddr_init_by_name(&sa, family == AF_INET ? "127.0.0.1" : "::1", port, 0), 0);
    return sa;
}

uint16_t bound_port(int fd) {
    tdu_saddr sa;
    socklen_t len = sizeof sa;
    getsockname(fd, &sa.sa, &len);
    return tdu_saddr_port(&sa);
}

// A connected TCP pair on the loopback interface.
struct tcp_pair {
    int client = -1, server = -1;
    tcp_pair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        tdu_saddr sa = loopback(AF_INET);
        EXPECT_EQ(tdu_net_bind(listener, &sa), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        tdu_saddr_set_port(&sa, bound_port(listener));
        client = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(client, &sa.sa, tdu_saddr_len(&sa)), 0);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~tcp_pair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    // Closes the server side at once (reset), so that writes fail.
    void reset_server() {
        linger l{1, 0};
        setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(server);
        server = -1;
    }
};

TEST(tdu_net, BindOnLoopback) {
    for (int family : {AF_INET, AF_INET6}) {
        int a = socket(family, SOCK_DGRAM, 0);
        tdu_saddr sa = loopback(family);
        ASSERT_EQ(tdu_net_bind(a, &sa), 0);
        uint16_t port = bound_port(a);
        EXPECT_NE(port, 0);
        int b = socket(family, SOCK_DGRAM, 0);
        tdu_saddr_set_port(&sa, port);
        EXPECT_EQ(tdu_net_bind(b, &sa), TDU_ERR_ADDR_IN_USE);
        tdu_net_close(a);
        tdu_net_close(b);
    }
    tdu_saddr sa = loopback(AF_INET);
    EXPECT_EQ(tdu_net_bind(-1, &sa), tdu_err_from_sys(EBADF));
}

TEST(tdu_net, NonBlockingMode) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    tdu_saddr sa = loopback(AF_INET);
    ASSERT_EQ(tdu_net_bind(fd, &sa), 0);
    ASSERT_EQ(tdu_net_set_nonblocking_mode(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(tdu_net_set_nonblocking_mode(fd, false), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    tdu_net_close(fd);
    EXPECT_EQ(tdu_net_set_nonblocking_mode(fd, true), tdu_err_from_sys(EBADF));
}

TEST(tdu_net, RevokeWakesABlockedReceiver) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    tdu_saddr sa = loopback(AF_INET);
    ASSERT_EQ(tdu_net_bind(fd, &sa), 0);
    // Only a safety net against a hang: the receiver must return long before.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> entered{false};
    ssize_t result = 1;
    int error = 0;
    std::thread receiver([&] {
        char buf[16];
        entered = true;
        result = recv(fd, buf, sizeof buf, 0);
        error = errno;
    });
    while (!entered)
        std::this_thread::yield();
    // The receiver may not be inside recv yet; the revoke must work either way.
    tdu_net_revoke(fd);
    receiver.join();
    EXPECT_TRUE(result == 0 || (result < 0 && error != EAGAIN)) << result << " " << error;
    // The number stays valid and now reads as an empty file.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    tdu_net_close(fd);
}

TEST(tdu_net, ReadLine) {
    struct row {
        std::string sent;
        bool close_after;
        int32_t size;
        int32_t result;
        std::string text;
    };
    const row rows[] = {
        {"abcdef", false, 4, 0, "abc"},
        {"hello\r\nworld\r\n", false, 64, 0, "hello"},
        {"a\nb\rc\r\n", false, 64, 0, "a\nb\rc"},
        {"\r\n", false, 64, 0, ""},
        {"xy", true, 64, -2, "xy"},
        {"", true, 64, -2, ""},
        {"abc", false, 1, 0, ""},
        {"abc", false, 0, -3, "unchanged"},
    };
    for (const row& r : rows) {
        tcp_pair p;
        ASSERT_EQ(send(p.server, r.sent.data(), r.sent.size(), 0), static_cast<ssize_t>(r.sent.size()));
        if (r.close_after) {
            close(p.server);
            p.server = -1;
        }
        char buf[64] = "unchanged";
        EXPECT_EQ(tdu_net_read_line(p.client, buf, r.size), r.result) << r.sent;
        EXPECT_EQ(std::string(buf), r.text) << r.sent;
    }
    // A receive error gives -1 with the text so far.
    char buf[8] = "x";
    EXPECT_EQ(tdu_net_read_line(-1, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

TEST(tdu_net, WriteLineRoundTrip) {
    tcp_pair p;
    EXPECT_EQ(tdu_net_write_line(p.server, "first line"), 0);
    EXPECT_EQ(tdu_net_write_line(p.server, ""), 0);
    char buf[64];
    EXPECT_EQ(tdu_net_read_line(p.client, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "first line");
    EXPECT_EQ(tdu_net_read_line(p.client, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tdu_net_write_line(-1, "x"), TDU_ERR_IO);
}

// Writing to a peer that has gone: EPIPE (or a reset) comes back and the
// process lives on. Each case runs in a child with the default SIGPIPE
// disposition and writes once the reset has reached its socket.
TEST(tdu_net, BrokenPipeNeverEndsTheProcess) {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            tcp_pair p;
            p.reset_server();
            if (!fd_wait::wait_hangup(p.client)) _exit(5);
            _exit(tdu_net_write_line(p.client, "data") == TDU_ERR_IO ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            tcp_pair p;
            if (tdu_net_set_nosigpipe_mode(p.client, true) != 0) _exit(3);
            p.reset_server();
            if (!fd_wait::wait_hangup(p.client)) _exit(5);
            int err = write(p.client, "data", 4) < 0 ? errno : 0;
            // Once the reset has been reported, further writes see the pipe broken.
            while (err == ECONNRESET)
                err = write(p.client, "data", 4) < 0 ? errno : 0;
            _exit(err == EPIPE ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");

    // A disposition chosen by the program stays as it is.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            tcp_pair p;
            if (tdu_net_set_nosigpipe_mode(p.client, true) != 0) _exit(3);
            struct sigaction now;
            sigaction(SIGPIPE, nullptr, &now);
            _exit(now.sa_handler == SIG_IGN ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(tdu_net_set_nosigpipe_mode(p[1], true), tdu_err_from_sys(ENOTSOCK));
    close(p[0]);
    close(p[1]);
}

} // namespace
