// The RTMP handshake and the client connection against a fake server over a
// socketpair: the test thread plays the server with byte arrays.
#include "broadcast/rtmp.hpp"

#include "broadcast/esocket.hpp"
#include "broadcast/rtmp_cmd.hpp"
#include "broadcast/rtmp_handshake.hpp"
#include "support/dispatch_wait.hpp"
#include "support/fd_wait.hpp"
#include "support/rtmp_test_tools.hpp"
#include "support/shell_quote.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The parts are joined in argument order into one buffer, so a whole server script can go out in a
// single write and the chunk parser sees messages back to back. Empty parts add nothing.
bytes _cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The value of byte i is seed + 7i modulo 256. As 7 is odd, the pattern repeats only after 256
// bytes, so a lost, repeated or swapped 128-byte chunk changes the result. With seed 1 the first
// bytes are 1, 8, 15, and byte 37 is 260 - 256 = 4.
bytes _fill(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

using rtmp_test::chunked;
// Arguments in order: chunk stream, timestamp, payload length, message type, message stream. The
// result is a form-0 header: 12 bytes for a chunk stream below 64, 13 for stream 70, 14 for stream
// 400.
const auto _h0 = rtmp_test::header0;

// The blocking server end of a socketpair.
struct server_end {
    // Borrowed: nothing in this struct closes it. In the fixture it is sv[1], which the destructor
    // or the test itself closes.
    int fd = -1;

    // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test program. On an error the
    // rest is dropped silently and the test notices through its own expectations.
    void write_all(const bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (r <= 0) return;
            off += size_t(r);
        }
    }
    // n bytes, or fewer when the peer closed or nothing came for a long time.
    bytes read_n(size_t n) {
        bytes b(n);
        size_t off = 0;
        while (off < n) {
            pollfd p = {fd, POLLIN, 0};
            // The limit applies to each wait, not to the whole read, so a slow but moving sender
            // starts it anew with each piece.
            if (poll(&p, 1, int(dispatch_test::kLimitNs / NSEC_PER_MSEC)) <= 0) break;
            ssize_t r = ::recv(fd, b.data() + off, n - off, 0);
            if (r <= 0) break;
            off += size_t(r);
        }
        // A short read shows as a shorter vector, so a comparison with the expected bytes fails
        // without reading filler.
        b.resize(off);
        return b;
    }
    // The server side of a handshake; returns C1.
    bytes handshake(uint8_t version = 3, bool echo = true) {
        // C0 is the version byte and C1 the 1536-byte block after it; the two are read together
        // and split at index 1.
        bytes c01 = read_n(1 + 1536);
        bytes s1 = _fill(1536, 0x51);
        s1[4] = s1[5] = s1[6] = s1[7] = 0;
        // S2 has to repeat C1, which is why the client's bytes are read before anything is
        // written.
        bytes s2(c01.begin() + 1, c01.end());
        // One changed byte is enough to break the echo. Index 100 lies in the random part, past
        // the first 8 bytes.
        if (!echo) s2[100] ^= 0xFF;
        write_all(_cat({{version}, s1, s2}));
        // C2 must be taken off the socket here, or it would stand in front of the first bytes a
        // test reads. A client that has refused the version sends none, and waiting for it would
        // only run into the time limit.
        if (version == 3) read_n(1536); // C2
        return bytes(c01.begin() + 1, c01.end());
    }
};

// A client connection over a socketpair with the dump lines collected.
struct fixture {
    // sv[0] is the client's end, wrapped by io; sv[1] is the server's end, used through srv.
    int sv[2] = {-1, -1};
    esocket_plain* io = nullptr;
    c3_ref<rtmp> r;
    server_end srv;
    // Guards lines, which the dump callback fills while the test thread searches it.
    std::mutex lock;
    std::vector<std::string> lines;
    // 0 means that no error has been reported yet; wait_error relies on that.
    std::atomic<int32_t> error_kind{0};
    std::atomic<int32_t> errors{0};

    // A null clock is passed on to rtmp_create as it is; the timeout tests pass a manual clock,
    // which must outlive the fixture. Both callbacks are set before any open, so nothing from the
    // handshake on is missed.
    explicit fixture(tdu_clock* clock = nullptr) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv.fd = sv[1];
        io = esocket_plain_create();
        esocket_plain_connect_socket(io, sv[0]);
        r = rtmp_create(clock);
        rtmp_dump_sink sink = {_line, this};
        rtmp_set_dump_sink(r.get(), &sink);
        rtmp_set_error_callback(r.get(), _error, this);
    }
    ~fixture() {
        // The connection is closed first because it still uses io, and io still uses sv[0]. After
        // a failed open there is nothing to close.
        if (rtmp_is_opened(r.get())) close();
        io->destroy(io);
        ::close(sv[0]);
        // A test that closes the server's end itself sets sv[1] to -1, so that a descriptor number
        // reused meanwhile is not closed here.
        if (sv[1] >= 0) ::close(sv[1]);
    }
    static void _line(void* ctx, const char* text, size_t len) {
        auto* f = static_cast<fixture*>(ctx);
        std::lock_guard<std::mutex> g(f->lock);
        // The length decides where the line ends; the text need not be terminated.
        f->lines.emplace_back(text, len);
    }
    static void _error(void* ctx, int32_t kind) {
        auto* f = static_cast<fixture*>(ctx);
        // The kind is stored before the count goes up, so whoever sees the count also sees the
        // kind.
        f->error_kind.store(kind);
        f->errors.fetch_add(1);
    }
    // Opens with the server's handshake played by a thread.
    bool open(uint8_t version = 3) {
        // rtmp_open does not return until the handshake has ended, so the server's half needs its
        // own thread. It is joined before returning, which leaves srv to the test thread alone.
        std::thread t([&] { srv.handshake(version); });
        bool ok = rtmp_open(r.get(), io, 0);
        t.join();
        return ok;
    }
    // Runs fn on the connection's queue and waits for it, so fn may capture locals by reference
    // and look at the connection's fields without a race. Calling it from that same queue would
    // deadlock.
    void on_queue(const std::function<void()>& fn) { dispatch_sync(rtmp_queue(r.get()), fn); }
    bool has_line(const std::string& l) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& x : lines)
            if (x == l) return true;
        return false;
    }
    // The lines come from another thread some time after the bytes were written, so a test waits
    // for the line that comes last and can then check earlier ones with has_line.
    bool wait_line(const std::string& l) {
        return dispatch_test::wait_for([&] { return has_line(l); });
    }
    bool wait_error() {
        return dispatch_test::wait_for([&] { return error_kind.load() != 0; });
    }
    void close() {
        std::atomic<bool> done{false};
        // rtmp_close is called on the connection's queue, but its completion is sent to a global
        // queue. The test thread blocks in wait_for meanwhile, which keeps done alive for the
        // completion.
        dispatch_async(rtmp_queue(r.get()), [&] {
            rtmp_close(
                r.get(), [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &done,
                dispatch_get_global_queue());
        });
        EXPECT_TRUE(dispatch_test::wait_for([&] { return done.load(); }));
        EXPECT_FALSE(rtmp_is_opened(r.get()));
        // The descriptor stays open: its owner closes it.
        EXPECT_NE(fcntl(sv[0], F_GETFD), -1);
    }
    // Posts a message with a copy of data.
    void post(int32_t cs, uint32_t msid, int32_t type, uint32_t ts, const bytes& data) {
        // The whole post runs as one block on the queue: the message is filled, put on its chunk
        // stream and kicked with no other queue work in between. When this returns, data is no
        // longer needed.
        on_queue([&] {
            rtmp_msg* m = rtmp_msg_create(int32_t(data.size()));
            m->msg_stream_id = msid;
            m->type = type;
            m->timestamp = ts;
            // memcpy must not be given the null pointer an empty vector may return, hence the
            // test.
            if (!data.empty()) memcpy(m->data, data.data(), data.size());
            rtmp_tx_post_msg(r.get(), rtmp_tx_get_cs(r.get(), cs), m);
            rtmp_tx_kick(r.get());
        });
    }
    // Returns a snapshot taken on the queue, all zero when the chunk stream does not exist yet.
    // Its alloc pointer still belongs to the connection, so payload bytes are read through rx_last
    // instead.
    rtmp_rx_cs rx_cs(int32_t id) {
        rtmp_rx_cs out = {};
        on_queue([&] {
            for (const auto& cs : r->rx_streams)
                if (cs.cs_id == id) out = cs;
        });
        return out;
    }
    // Copies the payload while on the queue, so the receiver cannot reuse the buffer meanwhile. It
    // works after a message has ended because the chunk stream keeps its buffer and length until
    // the next one.
    bytes rx_last(int32_t id) {
        bytes out;
        on_queue([&] {
            for (const auto& cs : r->rx_streams)
                if (cs.cs_id == id && cs.alloc) out.assign(cs.alloc, cs.alloc + cs.length);
        });
        return out;
    }
};

// ---- handshake ---------------------------------------------------------------------

// An esocket over another that moves at most one byte per call and says
// "would block" every other call.
struct trickle : esocket {
    esocket* inner;
    // Shared by recv and send. It starts false and is inverted before the test, so calls 1, 3, 5
    // and so on would block, and calls 2, 4, 6 reach the inner socket.
    bool flip = false;
    int32_t sent = 0, received = 0;
};

trickle _trickle(esocket* inner) {
    trickle t;
    // Clears only the esocket part, so operations not set below are null. The memset stops at the
    // base and leaves the fields of trickle alone.
    memset(static_cast<esocket*>(&t), 0, sizeof(esocket));
    t.inner = inner;
    t.recv = [](esocket* me, void* buf, int32_t len) -> int32_t {
        // The object is found through me and not captured, so the callbacks still work after the
        // struct has been returned by value.
        auto* t = static_cast<trickle*>(me);
        if ((t->flip = !t->flip)) return ESOCKET_WANT_READ;
        // Results of 0 or less, such as the inner socket's own would-block, pass through unchanged
        // and are not counted.
        int32_t r = t->inner->recv(t->inner, buf, std::min(len, 1));
        if (r > 0) t->received += r;
        return r;
    };
    t.send = [](esocket* me, const void* data, int32_t len) -> int32_t {
        auto* t = static_cast<trickle*>(me);
        if ((t->flip = !t->flip)) return ESOCKET_WANT_WRITE;
        int32_t r = t->inner->send(t->inner, data, std::min(len, 1));
        if (r > 0) t->sent += r;
        return r;
    };
    return t;
}

// What a step that would block waits for on its socket.
short _wanted(int32_t r) {
    // Every result but ESOCKET_WANT_READ gives POLLOUT, ESOCKET_DONE included. The callers that
    // may pass a finished side set its descriptor to -1, which poll skips.
    return r == ESOCKET_WANT_READ ? POLLIN : POLLOUT;
}

// A connected loopback TCP pair, non-blocking (one-byte writes coalesce,
// where a socketpair's buffer fills with a few hundred of them).
void _tcp_pair(int sv[2]) {
    // The ASSERT macros return from the function they stand in, so this one is void and gives the
    // pair back through sv.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    // The port was left 0, so the kernel chose one at bind; this reads it back into the address
    // that connect uses next.
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    sv[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect is still blocking and completes against the listen backlog, so one thread can do
    // it before calling accept4. Only afterwards are both ends made non-blocking.
    ASSERT_EQ(connect(sv[0], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sv[1] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sv[1], 0);
    close(l);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
}

// Runs both ends of the handshake in one thread against each other, through sockets that interrupt
// it at each byte. A state machine that loses its place after a partial read or write would send
// wrong totals or fail the echo check.
TEST(rtmp_handshake, both_roles_one_byte_per_call) {
    int sv[2] = {-1, -1};
    _tcp_pair(sv);
    esocket_plain* a = esocket_plain_create();
    esocket_plain* b = esocket_plain_create();
    esocket_plain_connect_socket(a, sv[0]);
    esocket_plain_accept_socket(b, sv[1]);
    trickle ta = _trickle(a), tb = _trickle(b);
    // The last argument chooses the role: 0 for the client, 1 for the server.
    rtmp_handshake* client = rtmp_handshake_create(&ta, 0);
    rtmp_handshake* server = rtmp_handshake_create(&tb, 1);
    // A side that would block is called again once its socket is ready for
    // it: one-byte writes on loopback TCP wait on the kernel's timers (Nagle,
    // delayed acknowledgements), so the bound is time, not a number of calls.
    const int64_t end = fd_wait::end_us();
    int32_t rc = 0, rs = 0, calls = 0;
    bool in_time = true;
    while ((rc != ESOCKET_DONE || rs != ESOCKET_DONE) && in_time) {
        // A side that is done is not stepped again, since the other may still need many rounds for
        // its last bytes.
        if (rc != ESOCKET_DONE) rc = rtmp_handshake_switch_state(client);
        if (rs != ESOCKET_DONE) rs = rtmp_handshake_switch_state(server);
        ASSERT_TRUE(rc == ESOCKET_DONE || rc == ESOCKET_WANT_READ || rc == ESOCKET_WANT_WRITE) << rc;
        ASSERT_TRUE(rs == ESOCKET_DONE || rs == ESOCKET_WANT_READ || rs == ESOCKET_WANT_WRITE) << rs;
        calls++;
        // Each side waits only for the direction it asked for; waiting for POLLOUT on a side that
        // wants to read would return at once and spin. The -1 takes a finished side out of the
        // poll.
        pollfd p[2] = {{rc == ESOCKET_DONE ? -1 : sv[0], _wanted(rc), 0},
                       {rs == ESOCKET_DONE ? -1 : sv[1], _wanted(rs), 0}};
        in_time = fd_wait::poll_until(p, 2, end);
    }
    EXPECT_TRUE(in_time) << "the handshakes have not ended in time";
    // Each side sends 1 + 1536 + 1536 = 3073 bytes, one per successful call. Fewer rounds than
    // that would mean the steps did not stop where the socket would block.
    EXPECT_GT(calls, 3073);
    bool v = false, e = false;
    rtmp_handshake_get_result(client, &v, &e);
    EXPECT_TRUE(v && e);
    // Either result can be asked for alone, with null for the other.
    rtmp_handshake_get_result(server, &v, nullptr);
    rtmp_handshake_get_result(server, nullptr, &e);
    EXPECT_TRUE(v && e);
    EXPECT_EQ(ta.sent, 3073);
    EXPECT_EQ(ta.received, 3073);
    EXPECT_EQ(tb.sent, 3073);
    EXPECT_EQ(tb.received, 3073);
    // C2 is S1 but for bytes 4 to 7 (the server sees it as the echo); the blocks are random.
    EXPECT_EQ(0, memcmp(server->peer + 8, server->own + 8, 1528));
    // The first 8 bytes are left out because they hold the time and the zero bytes, which may be
    // equal on both sides; the other 1528 are random.
    EXPECT_NE(0, memcmp(client->own + 8, server->own + 8, 1528));
    rtmp_handshake_destroy(client);
    rtmp_handshake_destroy(server);
    a->destroy(a);
    b->destroy(b);
    close(sv[0]);
    close(sv[1]);
}

TEST(rtmp_handshake, client_against_scripted_servers) {
    struct tcase {
        const char* name;
        uint8_t version;
        bool echo;
        bool version_ok, echo_ok;
    };
    for (const tcase& c : {tcase{"good", 3, true, true, true}, tcase{"echo differs", 3, false, true, false},
                           tcase{"version 6", 6, true, false, false}}) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The step function only reports would-block if the client's end is non-blocking; the
        // server's end stays blocking for read_n and write_all.
        ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
        esocket_plain* a = esocket_plain_create();
        esocket_plain_connect_socket(a, sv[0]);
        server_end srv{sv[1]};
        bytes c1, c2, s1 = _fill(1536, 9);
        // The thread writes c1 and c2, and the test looks at them only after the join.
        std::thread t([&] {
            bytes c01 = srv.read_n(1537);
            c1.assign(c01.begin() + 1, c01.end());
            EXPECT_EQ(c01[0], 3);
            bytes s2 = c1;
            // Byte 8 is the first one after the time and the four bytes behind it, so this also
            // catches a comparison that starts too late.
            if (!c.echo) s2[8] ^= 1;
            srv.write_all(_cat({{c.version}, s1, s2}));
            if (c.version == 3) c2 = srv.read_n(1536);
            // Ends the server's stream, so a client that wanted more bytes would see the end
            // instead of waiting.
            shutdown(sv[1], SHUT_WR);
        });
        rtmp_handshake* hs = rtmp_handshake_create(a, 0);
        int32_t r = 0;
        // Called again once the socket is ready; the bound is seconds of wall time.
        const int64_t end = fd_wait::end_us();
        bool in_time = true;
        // would-block results are negative and end the loop only through the time limit; in_time
        // is tested first so that no further step is made after it.
        while (in_time && (r = rtmp_handshake_switch_state(hs)) < 0) {
            ASSERT_TRUE(r == ESOCKET_WANT_READ || r == ESOCKET_WANT_WRITE);
            pollfd p = {sv[0], _wanted(r), 0};
            in_time = fd_wait::poll_until(&p, 1, end);
        }
        EXPECT_TRUE(in_time) << "the handshake has not ended in time";
        if (!in_time) shutdown(sv[0], SHUT_RDWR); // the server's end stops waiting too
        EXPECT_EQ(r, ESOCKET_DONE);
        t.join();
        // Both start as true, so the false results expected below must have been written by the
        // call.
        bool v = true, e = true;
        rtmp_handshake_get_result(hs, &v, &e);
        EXPECT_EQ(v, c.version_ok);
        EXPECT_EQ(e, c.echo_ok);
        if (c.version == 3) {
            ASSERT_EQ(c2.size(), 1536u);
            // Bytes 4 to 7 of C2 are not compared, as the client may put its own value there.
            // Bytes 0 to 3, checked next, must be the time from S1.
            EXPECT_TRUE(std::equal(c2.begin() + 8, c2.end(), s1.begin() + 8));
            EXPECT_TRUE(std::equal(c2.begin(), c2.begin() + 4, s1.begin()));
            // Bytes 8 on of C1 are random, bytes 4 to 7 zero.
            EXPECT_EQ(c1[4] | c1[5] | c1[6] | c1[7], 0);
        } else {
            // S1 is never read: all of it is still waiting.
            uint8_t buf[4000];
            // After the join all 3073 bytes were written and the client took only the version
            // byte, so 3072 remain. The buffer is larger than that, so extra bytes would show.
            EXPECT_EQ(recv(sv[0], buf, sizeof buf, 0), 1536 * 2);
        }
        rtmp_handshake_destroy(hs);
        a->destroy(a);
        close(sv[0]);
        close(sv[1]);
    }
}

// ---- open ------------------------------------------------------------------------

TEST(rtmp_open, failures) {
    {
        SCOPED_TRACE("server version 6");
        fixture f;
        EXPECT_FALSE(f.open(6));
        int32_t kind, code, dir;
        rtmp_get_error(f.r.get(), &kind, &code, &dir, nullptr);
        EXPECT_EQ(kind, RTMP_ERR_SESSION);
        EXPECT_EQ(code, RTMP_SESSION_BAD_VERSION);
        // Direction 0 means neither reading nor sending; the later tests expect 1 for reading and
        // 2 for sending.
        EXPECT_EQ(dir, 0);
        EXPECT_EQ(f.errors.load(), 0); // no callback for a failed open
    }
    {
        SCOPED_TRACE("server closes");
        fixture f;
        std::thread t([&] {
            // The server takes C0 and C1 before it shuts down, so the client fails while waiting
            // for the answer and not while sending.
            f.srv.read_n(1537);
            shutdown(f.sv[1], SHUT_RDWR);
        });
        EXPECT_FALSE(rtmp_open(f.r.get(), f.io, 0));
        t.join();
        int32_t kind;
        rtmp_get_error(f.r.get(), &kind, nullptr, nullptr, nullptr);
        EXPECT_EQ(kind, RTMP_ERR_CLOSED);
    }
    {
        SCOPED_TRACE("silent server, 20 s on the test clock");
        tdu_manual_clock clock;
        fixture f(&clock);
        std::atomic<bool> done{false};
        std::thread t([&] {
            // Time moves only while the open is under way; it fails once 20 s passed.
            while (!done.load()) {
                // Each real millisecond counts as one second of the test clock, so the 20 s pass
                // in a few dozen milliseconds.
                tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
                tdu_sleep_ms(1);
            }
        });
        // Read before the open starts, so the difference checked below covers at least the open's
        // own waiting time even though the clock is already moving.
        int64_t start = clock.now_ns();
        bool ok = rtmp_open(f.r.get(), f.io, 0);
        done.store(true);
        t.join();
        EXPECT_FALSE(ok);
        EXPECT_GE(clock.now_ns() - start, 20 * NSEC_PER_SEC);
        int32_t kind, code;
        rtmp_get_error(f.r.get(), &kind, &code, nullptr, nullptr);
        EXPECT_EQ(kind, RTMP_ERR_SESSION);
        EXPECT_EQ(code, RTMP_SESSION_HANDSHAKE_TIMEOUT);
    }
}

// ---- receiving -------------------------------------------------------------------

TEST(rtmp_rx, chunk_forms_and_streams) {
    fixture f;
    ASSERT_TRUE(f.open());
    bytes p300 = _fill(300, 1);
    bytes in = _cat({
        // chunk stream 400 in a 3-byte basic header
        _h0(400, 1000, 3, 22, 7),
        {1, 2, 3},
        // chunk stream 70 in a 2-byte one
        _h0(70, 5, 1, 22, 1),
        {9},
        // 300 bytes in 128 + 128 + 44
        chunked(4, 100, 22, 1, p300),
        // form 1: delta 40, 2 bytes; form 2: delta 33; form 3: delta 33 again
        {0x44, 0, 0, 40, 0, 0, 2, 22, 0xAA, 0xBB},
        {0x84, 0, 0, 33, 0xCC, 0xDD},
        {0xC4, 0xEE, 0xFF},
    });
    f.srv.write_all(in);
    // Chunk stream 400 is coded as 64 + 0x50 + 256 x 1, and 70 as 64 + 6. The dump line shows the
    // chunk stream and, after the dot, the message stream.
    ASSERT_TRUE(f.wait_line("  cs-400.7: Unknown Message (22)"));
    EXPECT_EQ(f.rx_cs(400).timestamp, 1000u);
    EXPECT_EQ(f.rx_last(400), (bytes{1, 2, 3}));
    EXPECT_TRUE(f.wait_line("  cs-70.1: Unknown Message (22)"));
    // The timestamps add up as 100 + 40 + 33 + 33 = 206: form 3 at the start of a new message
    // applies the last delta again. As this is the last message of the script, its arrival shows
    // that the rest was parsed.
    ASSERT_TRUE(dispatch_test::wait_for([&] { return f.rx_cs(4).timestamp == 206; }));
    rtmp_rx_cs cs = f.rx_cs(4);
    EXPECT_EQ(cs.ts_delta, 33u);
    EXPECT_EQ(cs.length, 2);
    EXPECT_EQ(f.rx_last(4), (bytes{0xEE, 0xFF}));
    {
        std::lock_guard<std::mutex> g(f.lock);
        // The four are the 300-byte message and one for each shorter header form. Three chunks
        // that print one line show that the message is reported when complete, not per chunk.
        EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "  cs-04.1: Unknown Message (22)"), 4);
    }
    // The 300-byte message went into a buffer of its own size, kept for the next ones.
    EXPECT_EQ(cs.alloc_size, 300);
}

TEST(rtmp_rx, control_messages_answered) {
    fixture f;
    ASSERT_TRUE(f.open());
    // Ping Request 01 02 03 04: Ping Response on chunk stream 2.
    f.srv.write_all(_cat({_h0(2, 0, 6, 4, 0), {0x00, 0x06, 0x01, 0x02, 0x03, 0x04}}));
    // Event type 6 is answered by type 7 with the same four bytes; 18 is the 12-byte header plus
    // the 6-byte payload.
    EXPECT_EQ(f.srv.read_n(18), _cat({_h0(2, 0, 6, 4, 0), {0x00, 0x07, 0x01, 0x02, 0x03, 0x04}}));
    // Stream Begin is not answered; Window Acknowledgement Size is, once.
    bytes was = _cat({_h0(2, 0, 4, 5, 0), {0x00, 0x26, 0x25, 0xA0}});
    f.srv.write_all(_cat({_h0(2, 0, 6, 4, 0), {0, 0, 0, 0, 0, 1}, was, was}));
    // The client answers with its own size, 0x000F4240 = 1,000,000. The window size was sent
    // twice; a second answer would turn up in the next read, where the Acknowledgement is
    // expected.
    EXPECT_EQ(f.srv.read_n(16), _cat({_h0(2, 0, 4, 5, 0), {0x00, 0x0F, 0x42, 0x40}}));
    ASSERT_TRUE(f.wait_line("  cs-02.0: Window Acknowledgement Size (5)"));
    int32_t window = 0;
    f.on_queue([&] { window = f.r->ack_window; });
    EXPECT_EQ(window, 2500000);
    // The first Acknowledgement when 2,500,000 bytes came, handshake included.
    bytes sent_so_far = _cat({_h0(2, 0, 6, 4, 0),
                              {0, 6, 1, 2, 3, 4},
                              _h0(2, 0, 6, 4, 0),
                              {0, 0, 0, 0, 0, 1},
                              was,
                              was,
                              _h0(2, 0, 4, 1, 0),
                              {0x00, 0x01, 0x00, 0x00}});
    f.srv.write_all(bytes(sent_so_far.end() - 16, sent_so_far.end())); // Set Chunk Size 65536
    // The list is 84 bytes long, so 2,500,000 - 3,073 - 84 = 2,496,843 bytes are left to feed.
    int64_t left = 2500000 - 3073 - int64_t(sent_so_far.size());
    // The feeder has its own thread, so the test thread can wait for the Acknowledgement while 2.5
    // MB pass through the socket.
    std::thread feeder([&] {
        while (left > 0) {
            int64_t len = std::min<int64_t>(65536, left - 12);
            // A remainder of 1 to 12 bytes could not hold a 12-byte header and a payload byte, so
            // this message gives up 20 bytes to the next. With 2,496,843 bytes, 38 messages of
            // 65,548 leave 6,019, which becomes a last message of 6,007 + 12, and the total is met
            // exactly.
            if (left - (len + 12) > 0 && left - (len + 12) < 13) len -= 20;
            f.srv.write_all(_cat({_h0(6, 0, uint32_t(len), 9, 1), bytes(size_t(len), 0x17)}));
            left -= len + 12;
        }
    });
    bytes ack = f.srv.read_n(16);
    feeder.join();
    // The value is the count of bytes received, 0x002625A0 = 2,500,000. It matches only if the
    // 3,073 handshake bytes are counted too.
    EXPECT_EQ(ack, _cat({_h0(2, 0, 4, 3, 0), {0x00, 0x26, 0x25, 0xA0}}));
    int32_t chunk_size = 0;
    f.on_queue([&] { chunk_size = f.r->rx_chunk_size; });
    EXPECT_EQ(chunk_size, 65536);
    EXPECT_EQ(f.errors.load(), 0);
}

TEST(rtmp_rx, received_count_wraps_like_the_sequence_number) {
    fixture f;
    ASSERT_TRUE(f.open());
    f.on_queue([&] {
        f.r->ack_window = 132;
        // Both counters start 64 bytes before the 32-bit wrap. The message below has 12 + 120 =
        // 132 bytes, exactly the window, so the count goes on to 132 - 64 = 68 = 0x44, and the
        // unsigned difference between the two is still 132.
        f.r->bytes_received = f.r->bytes_acked = 0xFFFFFFC0u;
    });
    f.srv.write_all(_cat({_h0(3, 0, 120, 22, 1), bytes(120, 1)}));
    EXPECT_EQ(f.srv.read_n(16), _cat({_h0(2, 0, 4, 3, 0), {0x00, 0x00, 0x00, 0x44}}));
}

TEST(rtmp_rx, extended_timestamps_and_big_messages) {
    fixture f;
    ASSERT_TRUE(f.open());
    bytes p = _fill(300, 3);
    // One byte over the largest message the receiver keeps. Its chunks have to be skipped without
    // losing the chunk boundaries, which the small message on chunk stream 3 behind it proves.
    bytes big(RTMP_RX_MAX_MSG + 1, 0x42);
    f.srv.write_all(
        _cat({chunked(4, 0x01000000, 22, 1, p), chunked(5, 0, 22, 1, big, 128), _h0(3, 0, 1, 23, 1), {7}}));
    ASSERT_TRUE(f.wait_line("  cs-04.1: Unknown Message (22)"));
    // 0x01000000 does not fit the 24-bit field of the header and travels in the 4-byte extended
    // one, which the continuation chunks repeat. Taking those four bytes for payload would spoil
    // the comparison of p.
    EXPECT_EQ(f.rx_cs(4).timestamp, 0x01000000u);
    EXPECT_EQ(f.rx_last(4), p);
    EXPECT_TRUE(f.wait_line("  cs-03.1: Unknown Message (23)"));
    // No wait is needed: the line for chunk stream 3, sent later, has already arrived.
    EXPECT_TRUE(f.has_line("  cs-05: Message 22: unsupported data size 262145"));
    EXPECT_TRUE(f.has_line("  cs-05.1: Unknown Message (22)"));
    EXPECT_EQ(f.errors.load(), 0);
}

TEST(rtmp_rx, new_header_in_the_middle_of_a_message_starts_a_new_one) {
    fixture f;
    ASSERT_TRUE(f.open());
    bytes first = chunked(4, 0, 22, 1, _fill(300, 1));
    first.resize(12 + 128); // the first chunk of 300 bytes only
    // A form-1 header with a longer length: a new message of 600 bytes.
    bytes p600 = _fill(600, 4);
    // Form 1 on chunk stream 4: delta 5, length 0x000258 = 600, type 22. The message stream is not
    // in the header and is taken over from the header before.
    bytes second = {0x44, 0, 0, 5, 0, 0x02, 0x58, 22};
    for (size_t off = 0; off < 600; off += 128) {
        // The first 128 bytes follow the form-1 header directly; each later piece needs the
        // one-byte form-3 header. 600 bytes make four full chunks and one of 88.
        if (off) second.push_back(0xC4);
        second.insert(second.end(), p600.begin() + long(off),
                      p600.begin() + long(std::min<size_t>(off + 128, 600)));
    }
    f.srv.write_all(_cat({first, second}));
    ASSERT_TRUE(f.wait_line("  cs-04.1: Unknown Message (22)"));
    // The buffer must hold the 600 new bytes from its start, with nothing of the 128 left by the
    // abandoned message.
    EXPECT_EQ(f.rx_last(4), p600);
    EXPECT_EQ(f.rx_cs(4).timestamp, 5u);
    // A form-0 header in the middle of the next one: the partial one is dropped.
    f.srv.write_all(_cat({_h0(4, 10, 600, 22, 1), bytes(128, 5), _h0(4, 20, 10, 22, 1), bytes(10, 8)}));
    // Two conditions, because the timestamp belongs to the new header while the offset tells how
    // far a message has come; it is back at 0 when none is under way.
    ASSERT_TRUE(
        dispatch_test::wait_for([&] { return f.rx_cs(4).timestamp == 20 && f.rx_cs(4).offset == 0; }));
    EXPECT_EQ(f.rx_last(4), bytes(10, 8));
    {
        std::lock_guard<std::mutex> g(f.lock);
        // Four messages were begun on the stream and two completed. The abandoned ones leave no
        // line.
        EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "  cs-04.1: Unknown Message (22)"), 2);
    }
    EXPECT_EQ(f.errors.load(), 0);
}

TEST(rtmp_rx, hostile_streams) {
    struct tcase {
        const char* name;
        bytes in;
        int32_t kind, code;
    };
    // 49 new chunk streams of one message each; the row expects the last to be refused. The 48 in
    // fine must all be accepted, so that the only error there is the end of the stream.
    bytes many;
    for (int32_t i = 0; i < 49; i++)
        many = _cat({many, _h0(100 + i, 0, 1, 22, 1), {1}});
    bytes fine;
    for (int32_t i = 0; i < 48; i++)
        fine = _cat({fine, _h0(100 + i, 0, 1, 22, 1), {1}});
    const tcase cases[] = {
        {"chunk size 0", _cat({_h0(2, 0, 4, 1, 0), {0, 0, 0, 0}}), RTMP_ERR_SYSTEM, EPROTO},
        {"chunk size top bit", _cat({_h0(2, 0, 4, 1, 0), {0x80, 0, 0, 0}}), RTMP_ERR_SYSTEM, EPROTO},
        {"65 chunk streams", many, RTMP_ERR_SYSTEM, EPROTO},
        {"64 chunk streams, then the end", fine, RTMP_ERR_CLOSED, 0},
        {"end in a header", {0x03, 0x00}, RTMP_ERR_CLOSED, 0},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        ASSERT_TRUE(f.open());
        f.srv.write_all(c.in);
        // Closes only the sending half, after the script. The rows that are valid so far therefore
        // end with a plain end of stream, while the client can still write.
        shutdown(f.sv[1], SHUT_WR);
        ASSERT_TRUE(f.wait_error());
        int32_t kind, code, dir;
        // The error is read on the connection's queue, so whatever was running there when the
        // callback fired has finished.
        f.on_queue([&] { rtmp_get_error(f.r.get(), &kind, &code, &dir, nullptr); });
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(dir, 1);
        // Raised once, even though more follows.
        f.post(2, 0, 22, 0, {1});
        // The post above goes to a connection that has already failed; it must neither crash nor
        // report a second error.
        EXPECT_EQ(f.errors.load(), 1);
    }
}

TEST(rtmp_rx, peer_reset_and_broken_pipe_are_closed) {
    {
        SCOPED_TRACE("reset: the server closes with the client's bytes unread");
        fixture f;
        ASSERT_TRUE(f.open());
        f.post(3, 0, 20, 0, {1, 2, 3});
        ASSERT_TRUE(dispatch_test::wait_for([&] {
            int n = 0;
            // 15 is the 12-byte header plus 3 payload bytes. The close must come only when all of
            // it lies unread in the server's buffer, since unread data is what makes the client
            // see a reset instead of a plain end.
            return ioctl(f.sv[1], FIONREAD, &n) == 0 && n == 15;
        }));
        ::close(f.sv[1]);
        f.sv[1] = -1;
        ASSERT_TRUE(f.wait_error());
        EXPECT_EQ(f.error_kind.load(), RTMP_ERR_CLOSED);
        int32_t code = 0;
        f.on_queue([&] { rtmp_get_error(f.r.get(), nullptr, &code, nullptr, nullptr); });
        EXPECT_EQ(code, ECONNRESET);
    }
    {
        SCOPED_TRACE("broken pipe on send");
        fixture f;
        ASSERT_TRUE(f.open());
        // With the server's reading half shut, the client's next send fails with EPIPE, while its
        // reader sees no end of stream. So the error has to come from the sending side.
        shutdown(f.sv[1], SHUT_RD);
        f.post(3, 0, 20, 0, {1, 2, 3});
        ASSERT_TRUE(f.wait_error());
        EXPECT_EQ(f.error_kind.load(), RTMP_ERR_CLOSED);
        int32_t code = 0, dir = 0;
        f.on_queue([&] { rtmp_get_error(f.r.get(), nullptr, &code, &dir, nullptr); });
        EXPECT_EQ(code, EPIPE);
        EXPECT_EQ(dir, 2);
    }
}

// ---- sending --------------------------------------------------------------------

TEST(rtmp_tx, header_forms) {
    fixture f;
    ASSERT_TRUE(f.open());
    bytes cmd = _fill(20, 1);
    // Commands on a fresh stream 3 with message stream 0: form 0, twice.
    f.post(3, 0, 20, 0, cmd);
    // Message stream 0 with the same length, type and timestamp would also allow a shorter header;
    // the test fixes that form 0 is sent again.
    f.post(3, 0, 20, 0, cmd);
    EXPECT_EQ(f.srv.read_n(64), _cat({_h0(3, 0, 20, 20, 0), cmd, _h0(3, 0, 20, 20, 0), cmd}));
    // Video on stream 4, message stream 1: form 0, form 1 (other length),
    // form 2 (same length, new delta), form 3 (same delta).
    f.post(4, 1, 9, 1000, bytes(5, 1));
    f.post(4, 1, 9, 1040, bytes(6, 2));
    f.post(4, 1, 9, 1070, bytes(6, 3));
    f.post(4, 1, 9, 1100, bytes(6, 4));
    // The sizes are header plus payload of each message: 12 + 5, 8 + 6, 4 + 6 and 1 + 6. The
    // deltas are 40, 30 and 30, and only the repeated one may be left out.
    EXPECT_EQ(f.srv.read_n(12 + 5 + 8 + 6 + 4 + 6 + 1 + 6), _cat({_h0(4, 1000, 5, 9, 1),
                                                                  bytes(5, 1),
                                                                  {0x44, 0, 0, 40, 0, 0, 6, 9},
                                                                  bytes(6, 2),
                                                                  {0x84, 0, 0, 30},
                                                                  bytes(6, 3),
                                                                  {0xC4},
                                                                  bytes(6, 4)}));
    // A backwards timestamp takes form 0.
    f.post(4, 1, 9, 500, bytes(6, 5));
    // From 1100 to 500 the delta would be negative, which the shorter forms cannot carry, so the
    // absolute time is sent.
    EXPECT_EQ(f.srv.read_n(18), _cat({_h0(4, 500, 6, 9, 1), bytes(6, 5)}));
    // 300 bytes: 128 + 128 + 44; chunk stream 400 as 01 50 01.
    bytes p = _fill(300, 7);
    // The id is 64 + 0x50 + 256 x 1 = 400. Continuation chunks need the same 3-byte basic header,
    // with the form bits set: 0xC1 instead of 0x01.
    f.post(400, 1, 9, 0, p);
    bytes want = _cat({_h0(400, 0, 300, 9, 1),
                       bytes(p.begin(), p.begin() + 128),
                       {0xC1, 0x50, 0x01},
                       bytes(p.begin() + 128, p.begin() + 256),
                       {0xC1, 0x50, 0x01},
                       bytes(p.begin() + 256, p.end())});
    // Checks the test helper itself, as the bytes wanted for the first chunk come from it.
    EXPECT_EQ(bytes(want.begin(), want.begin() + 3), (bytes{0x01, 0x50, 0x01}));
    EXPECT_EQ(f.srv.read_n(want.size()), want);
    // An extended timestamp rides on the continuation chunks too.
    f.post(5, 1, 9, 0x01000000, p);
    // 16 is the 12-byte header with the 4-byte extended timestamp; each of the two continuations
    // costs 1 + 4 bytes.
    EXPECT_EQ(f.srv.read_n(16 + 300 + 2 * 5), chunked(5, 0x01000000, 9, 1, p));
    EXPECT_EQ(f.errors.load(), 0);
}

TEST(rtmp_tx, control_stream_preempts_and_flush) {
    fixture f;
    ASSERT_TRUE(f.open());
    bytes video = _fill(400, 2);
    std::atomic<int32_t> flushed{0};
    // Both messages and the flush are posted in one block, so the order on the queue is fixed: the
    // video has been started when the control message arrives.
    f.on_queue([&] {
        rtmp_msg* m = rtmp_msg_create(400);
        m->msg_stream_id = 1;
        m->type = 9;
        memcpy(m->data, video.data(), 400);
        rtmp_tx_post_msg(f.r.get(), rtmp_tx_get_cs(f.r.get(), 4), m);
        rtmp_tx_kick(f.r.get()); // the first chunk goes now
        rtmp_msg* c = rtmp_msg_create(4);
        c->type = 5;
        // The length is given explicitly because the data contains zero bytes, at which string
        // functions would stop.
        memcpy(c->data, "\x00\x00\x10\x00", 4);
        rtmp_tx_post_msg(f.r.get(), f.r->control, c);
        rtmp_tx_kick(f.r.get());
        rtmp_tx_flush(
            f.r.get(), [](void* ctx) { static_cast<std::atomic<int32_t>*>(ctx)->fetch_add(1); }, &flushed);
    });
    // The control message goes between two chunks, never inside one. The video then goes on with
    // form-3 headers as if nothing had happened: 400 bytes are 3 x 128 + 16.
    bytes want = _cat({_h0(4, 0, 400, 9, 1),
                       bytes(video.begin(), video.begin() + 128),
                       _h0(2, 0, 4, 5, 0),
                       {0x00, 0x00, 0x10, 0x00},
                       {0xC4},
                       bytes(video.begin() + 128, video.begin() + 256),
                       {0xC4},
                       bytes(video.begin() + 256, video.begin() + 384),
                       {0xC4},
                       bytes(video.begin() + 384, video.end())});
    EXPECT_EQ(f.srv.read_n(want.size()), want);
    EXPECT_TRUE(dispatch_test::wait_for([&] { return flushed.load() == 1; }));
}

TEST(rtmp_tx, error_drops_queued_messages) {
    fixture f;
    ASSERT_TRUE(f.open());
    std::atomic<int32_t> completions{0}, flushed{0};
    shutdown(f.sv[1], SHUT_WR); // the reader sees the end: kind 1
    ASSERT_TRUE(f.wait_error());
    f.on_queue([&] {
        rtmp_msg* m = rtmp_msg_create(10);
        // The completion takes over the message and must free it. It is called for a dropped
        // message too, and busy has to be cleared by then.
        m->completion = [](rtmp_msg* msg, void* ctx) {
            EXPECT_FALSE(msg->busy);
            static_cast<std::atomic<int32_t>*>(ctx)->fetch_add(1);
            rtmp_msg_free(msg, nullptr);
        };
        m->completion_ctx = &completions;
        rtmp_tx_post_msg(f.r.get(), f.r->control, m);
        rtmp_tx_kick(f.r.get());
        rtmp_tx_flush(
            f.r.get(), [](void* ctx) { static_cast<std::atomic<int32_t>*>(ctx)->fetch_add(1); }, &flushed);
    });
    // Checked without waiting: both callbacks must have run by the time the block on the queue has
    // returned. A caller that waits for a completion or a flush is thus released on a failed
    // connection as well.
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(flushed.load(), 1);
}

// ---- the watch ------------------------------------------------------------------------

// On the manual clock, one tick of the watch at a time: a sender that does
// not move a byte, or an answer that does not come, for 20 whole periods
// (the 21st tick after the last byte or the command) ends the connection
// with kind 4; bytes taken each period, or the answer, keep it.
TEST(rtmp_watch, twenty_ticks_without_progress_end_the_connection) {
    enum { STALLED_SEND, SLOW_READER, UNANSWERED_CONNECT, ANSWER_TOO_BIG, ANSWERED_CONNECT };
    struct row {
        const char* name;
        int what;
        int32_t code; // 0: no error after 40 ticks
        int32_t direction;
        const char* text;
    } rows[] = {
        {"a server that reads nothing", STALLED_SEND, RTMP_SESSION_SEND_STALLED, 2,
         "the server has taken no data for 20 s"},
        {"a server that reads a little each tick", SLOW_READER, 0, 0, nullptr},
        {"connect never answered", UNANSWERED_CONNECT, RTMP_SESSION_NO_ANSWER, 1,
         "the server has not answered connect for 20 s"},
        {"connect answered by a message too big to read", ANSWER_TOO_BIG, RTMP_SESSION_NO_ANSWER, 1,
         "the server has not answered connect for 20 s"},
        {"connect answered at tick 10", ANSWERED_CONNECT, 0, 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tdu_manual_clock clock;
        fixture f(&clock);
        // Small kernel buffers, so that the 1 MiB message posted below cannot disappear into them
        // and the sender really stops.
        int small = 4096;
        setsockopt(f.sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(f.sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(f.open());
        std::atomic<bool> connected{false};
        if (r.what == STALLED_SEND || r.what == SLOW_READER) {
            f.post(3, 0, 8, 0, _fill(1 << 20, 3));
            // The ticks may only start once the sender is blocked; otherwise bytes still moving
            // would count as progress and shift the tick at which the error is due.
            bool blocked = false;
            ASSERT_TRUE(dispatch_test::wait_for([&] {
                f.on_queue([&] { blocked = f.r->tx_blocked; });
                return blocked;
            }));
        } else {
            f.on_queue([&] {
                ASSERT_TRUE(rtmp_connect(
                    f.r.get(), "rtmp://h/live",
                    [](void* ctx, bool) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &connected));
            });
            f.srv.read_n(12); // the first chunk of connect
            if (r.what == ANSWER_TOO_BIG) {
                // The payload begins like a real "_result", a string marker, length 7 and the
                // name, but its 262,144 + 1000 bytes exceed the receive limit. It is dropped, so
                // connect must still count as unanswered.
                bytes big = _cat({{0x02, 0x00, 0x07}, bytes{'_', 'r', 'e', 's', 'u', 'l', 't'}});
                big.resize(RTMP_RX_MAX_MSG + 1000, 0);
                f.srv.write_all(chunked(3, 0, 20, 0, big));
                ASSERT_TRUE(f.wait_line("  cs-03: Message 20: unsupported data size 263144"));
            }
        }
        for (int tick = 1; tick <= 40; tick++) {
            if (r.what == SLOW_READER) {
                f.srv.read_n(4096);
                bool moved = false;
                // Making room is not enough: the sender has to have used it before the clock
                // moves, or the tick would find no progress.
                ASSERT_TRUE(dispatch_test::wait_for([&] {
                    f.on_queue([&] { moved = f.r->tx_moved; });
                    return moved;
                }));
            }
            if (r.what == ANSWERED_CONNECT && tick == 10) {
                // A string "_result" followed by a number: marker 0x00 and the eight bytes of 1.0,
                // the transaction the answer belongs to.
                bytes ok = {0x02, 0x00, 0x07, '_', 'r', 'e', 's', 'u', 'l', 't',
                            0x00, 0x3F, 0xF0, 0,   0,   0,   0,   0,   0};
                f.srv.write_all(_h0(3, 0, uint32_t(ok.size()), 20, 0));
                f.srv.write_all(ok);
                // The answer must have been handled before the tick, so that the wait is over well
                // within the limit.
                ASSERT_TRUE(dispatch_test::wait_for([&] { return connected.load(); }));
            }
            tdu_manual_clock_advance(&clock, RTMP_WATCH_PERIOD_NS);
            f.on_queue([] {}); // the tick has run
            // The limit is 20 ticks, so ticks 1 to 20 must pass quietly and the error is due at
            // tick 21. Checking after each tick catches an early error as well as a late one.
            bool want_error = r.code != 0 && tick > RTMP_WATCH_LIMIT_TICKS;
            ASSERT_EQ(f.errors.load(), want_error ? 1 : 0) << "tick " << tick;
            if (want_error) break;
        }
        if (r.code == 0) continue;
        int32_t kind, code, dir;
        const char* text = nullptr;
        rtmp_get_error(f.r.get(), &kind, &code, &dir, &text);
        EXPECT_EQ(kind, RTMP_ERR_SESSION);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(dir, r.direction);
        EXPECT_STREQ(text, r.text);
        // The callback of connect has not reported success in the rows that end with an error.
        EXPECT_FALSE(connected.load());
    }
}

// An onStatus of level "error" answers a waiting publish: refused, with the
// status code; the connection goes on.
TEST(rtmp_cmd_answers, publish_refused_by_the_server) {
    fixture f;
    ASSERT_TRUE(f.open());
    struct outcome {
        std::atomic<int> calls{0};
        bool started = true;
        std::string code;
    } got;
    rtmp_meta meta = {};
    f.on_queue([&] {
        // The publish is left waiting on message stream 1; the server's status below is sent on
        // the same message stream.
        ASSERT_TRUE(rtmp_publish(
            f.r.get(), 1, "k", &meta,
            [](void* ctx, bool started, const char* code) {
                auto* o = static_cast<outcome*>(ctx);
                o->started = started;
                o->code = code;
                // Counted last, so that started and code are complete when the test thread sees
                // the call. The code is kept as a string of its own.
                o->calls.fetch_add(1);
            },
            &got));
    });
    // AMF0 values in order: the string "onStatus", the number 0, null, then an object with level
    // "error" and code. The last length, 0x19 = 25, is that of the status code appended below.
    bytes status = {0x02, 0x00, 0x08, 'o', 'n', 'S',  't',  'a',  't',  'u',  's',  0x00,
                    0,    0,    0,    0,   0,   0,    0,    0,    0x05, 0x03, 0x00, 0x05,
                    'l',  'e',  'v',  'e', 'l', 0x02, 0x00, 0x05, 'e',  'r',  'r',  'o',
                    'r',  0x00, 0x04, 'c', 'o', 'd',  'e',  0x02, 0x00, 0x19};
    const char* bad = "NetStream.Publish.BadName";
    status.insert(status.end(), bad, bad + strlen(bad));
    // An empty key followed by the marker 9 ends the object.
    status.insert(status.end(), {0x00, 0x00, 0x09});
    f.srv.write_all(chunked(5, 0, 20, 1, status));
    ASSERT_TRUE(dispatch_test::wait_for([&] { return got.calls.load() == 1; }));
    EXPECT_FALSE(got.started);
    EXPECT_EQ(got.code, "NetStream.Publish.BadName");
    EXPECT_EQ(f.errors.load(), 0);
}

} // namespace

namespace {

// ---- the rtmp_dump program -----------------------------------------------------

struct run_result {
    // The program's exit status, or -1 when it could not be started or did not exit normally.
    int exit;
    std::string out;
};

// args: words for sh (paths through shell_quote).
run_result _run_dump(const std::string& args) {
    // Standard error is thrown away, so the expected texts below are compared with standard output
    // only. The program's path is quoted for the shell; args must already be.
    std::string cmd =
        shell_quote(MIREVO_BINARY_DIR "/tests/broadcast/rtmp_dump") + " " + args + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    run_result r{-1, ""};
    if (!pipe) return r;
    char b[4096];
    // Reads to the end before pclose, so the program cannot block on a full pipe while it is being
    // waited for.
    for (size_t n; (n = fread(b, 1, sizeof b, pipe)) > 0;)
        r.out.append(b, n);
    int status = pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Leaves the file closed and on disk; the caller removes it by the returned path.
std::string _write_temp(const bytes& content) {
    std::string path;
    int fd = make_temp_file("rtmp_dump_", &path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    return path;
}

TEST(rtmp_dump_program, recorded_servers) {
    // The server's half as it would be recorded: the version byte and two 1536-byte blocks. The
    // second block echoes nothing, and the rows that use it still expect the messages behind it to
    // be dumped.
    bytes handshake = _cat({{3}, _fill(1536, 1), _fill(1536, 2)});
    struct row {
        const char* name;
        bytes file;
        int exit;
        std::string out;
    } rows[] = {
        {"session",
         _cat({handshake,
               _h0(2, 0, 4, 5, 0),
               {0x00, 0x26, 0x25, 0xA0},
               _h0(2, 0, 5, 6, 0),
               {0x00, 0x26, 0x25, 0xA0, 2},
               _h0(2, 0, 4, 1, 0),
               {0x00, 0x00, 0x10, 0x00},
               _h0(2, 0, 6, 4, 0),
               {0, 0, 0, 0, 0, 1},
               chunked(5, 0, 22, 1, bytes(RTMP_RX_MAX_MSG + 1, 0), 4096),
               // a string with a line break: escaped
               _h0(3, 0, 17, 20, 0),
               {0x02, 0x00, 0x04, 'a', '\n', 'b', 'c', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x05}}),
         0,
         "  cs-02.0: Window Acknowledgement Size (5)\n"
         "  cs-02.0: Set Peer Bandwidth (6)\n"
         "  cs-02.0: Set Chunk Size (1) c_len=4096\n"
         "  cs-02.0: User Control Message (4)\n"
         "    stream begin (id=1)\n"
         "  cs-05: Message 22: unsupported data size 262145\n"
         "  cs-05.1: Unknown Message (22)\n"},
        {"version 6", _cat({{6}, _fill(3072, 1)}), 1,
         "error kind=4 code=2 text=the server's RTMP version is not 3\n"},
        {"cut in the handshake", _cat({{3}, _fill(100, 1)}), 1,
         "error kind=1 code=0 text=the server closed the connection during the handshake\n"},
        {"chunk size 0", _cat({handshake, _h0(2, 0, 4, 1, 0), {0, 0, 0, 0}}), 1,
         "  cs-02.0: Set Chunk Size (1) c_len=0\nerror kind=2 code=71 text=Protocol error\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = _write_temp(r.file);
        run_result got = _run_dump(shell_quote(path));
        unlink(path.c_str());
        // The command message's lines come from the dump's own table.
        if (std::string(r.name) == "session") {
            // The last four characters must be "end\n", the sign that the program reached the end
            // of the recording without an error.
            ASSERT_EQ(got.out.rfind("end\n"), got.out.size() - 4) << got.out;
            EXPECT_EQ(got.out.substr(0, r.out.size()), r.out);
            // The break inside the string must appear as a backslash and an n; a real one would
            // split the dump line.
            EXPECT_NE(got.out.find("a\\nbc"), std::string::npos) << got.out;
            EXPECT_EQ(got.out.find("a\nbc"), std::string::npos);
        } else {
            EXPECT_EQ(got.out, r.out);
        }
        EXPECT_EQ(got.exit, r.exit);
    }
    // Status 2 stands for a call without a file or with one that cannot be opened, apart from the
    // 1 that the rows above expect for a bad stream.
    EXPECT_EQ(_run_dump("").exit, 2);
    EXPECT_EQ(_run_dump("/nonexistent/file").exit, 2);
}

} // namespace
