// The esocket: the plain one over socketpairs (a peer that takes one byte
// per call, a small send buffer for partial writes, a peer that went away);
// the PEM loader; TLS clients against `openssl s_server` with certificates
// of a CA the test makes (trusted, untrusted, another host name, expired, not
// yet valid, a bad signature); TLS between two esockets (a write retried
// after would-block, a peer that resets or closes without notification);
// the server role against `openssl s_client`; the esocket_probe program.
#include "broadcast/esocket.hpp"

#include "support/fd_wait.hpp"
#include "support/media_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using media_test::run;

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// What an operation that would block waits for on its descriptor.
short wanted(int32_t rv) {
    return rv == ESOCKET_WANT_WRITE ? POLLOUT : POLLIN;
}

// A loopback listener on a port the kernel picked.
int listen_any(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) abort();
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port that was free a moment ago, for a tool that binds it itself.
int free_port() {
    int port = 0;
    close(listen_any(&port));
    return port;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

// A child process with its standard input and output (and error) on pipes.
class child {
  public:
    explicit child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~child() {
        close_input();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(from_);
    }
    void write_input(const std::string& s) {
        if (::write(to_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) ADD_FAILURE() << "write";
    }
    void close_input() {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }
    // Reads until the output holds text (true) or ends, or seconds of wall
    // time have passed (false).
    bool read_until(const std::string& text) {
        const int64_t end = fd_wait::end_us();
        while (output_.find(text) == std::string::npos)
            if (!read_some(end)) return false;
        return true;
    }
    // Reads to the end and returns the exit status; -1 when the output has
    // not ended in seconds of wall time (the child is killed, the output
    // says so).
    int finish() {
        const int64_t end = fd_wait::end_us();
        while (read_some(end)) {
        }
        if (late_) {
            output_ += "\n[no end of the output in time: killed]";
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }

  private:
    // False at the end of the output, or when nothing came before end.
    bool read_some(int64_t end) {
        pollfd p{from_, POLLIN, 0};
        if (!fd_wait::poll_until(&p, 1, end)) {
            late_ = true;
            return false;
        }
        char b[4096];
        ssize_t n;
        while ((n = ::read(from_, b, sizeof b)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        output_.append(b, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool late_ = false; // nothing came before the end of a wait
    std::string output_;
};

// The certificates the TLS tests use, made once per process in a temporary
// folder: a CA, server certificates for "localhost" signed by it (valid,
// expired, not yet valid, one with a broken signature), the server key in
// PKCS #1 and PKCS #8 form.
struct tls_files {
    std::string dir;
    std::string error; // why they could not be made
    std::string at(const std::string& name) const { return dir + "/" + name; }

    tls_files() {
        if (!media_test::have_tool("openssl")) {
            error = "openssl is not installed (scripts/setup-deps)";
            return;
        }
        dir = make_temp_dir("mirevo_esocket.");
        if (dir.empty()) {
            error = "no temporary folder";
            return;
        }
        write_file(at("ca.cnf"), "[ca]\ndefault_ca=d\n[d]\ndir=" + dir + "\ndatabase=" + dir +
                                     "/index.txt\nnew_certs_dir=" + dir + "\nserial=" + dir +
                                     "/serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n"
                                     "unique_subject=no\n[p]\ncommonName=supplied\n");
        write_file(at("index.txt"), "");
        write_file(at("serial"), "1000\n");
        write_file(at("san.cnf"), "subjectAltName=DNS:localhost\n");
        const char* steps[] = {
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=esocket-test-ca -keyout {ca.key} "
            "-out {ca.pem}",
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost "
            "-keyout {srv.key} -out {srv.csr}",
            "openssl x509 -req -in {srv.csr} -CA {ca.pem} -CAkey {ca.key} -set_serial 1 -days 2 -extfile "
            "{san.cnf} -out {srv.pem}",
            "openssl ca -batch -notext -config {ca.cnf} -cert {ca.pem} -keyfile {ca.key} -in {srv.csr} "
            "-startdate 20200101000000Z -enddate 20200102000000Z -out {expired.pem}",
            "openssl ca -batch -notext -config {ca.cnf} -cert {ca.pem} -keyfile {ca.key} -in {srv.csr} "
            "-startdate 20990101000000Z -enddate 21000101000000Z -out {future.pem}",
            "openssl rsa -traditional -in {srv.key} -out {srv_rsa.key}",
            "openssl rsa -traditional -in {srv.key} -outform DER -out {srv_rsa.der}",
            "openssl x509 -in {srv.pem} -outform DER -out {srv.der}",
        };
        for (const char* step : steps) {
            std::string cmd = step;
            // {name}: the file of that name in the folder, as one word.
            for (size_t from = 0; (from = cmd.find('{', from)) != std::string::npos;) {
                const size_t to = cmd.find('}', from);
                const std::string word = shell_quote(at(cmd.substr(from + 1, to - from - 1)));
                cmd.replace(from, to + 1 - from, word);
                from += word.size();
            }
            std::string out;
            if (run(cmd, &out) != 0) {
                error = cmd + ": " + out;
                return;
            }
        }
        // The valid certificate with one bit of its signature flipped.
        std::string der = read_file(at("srv.der"));
        der[der.size() - 8] ^= 0x01;
        write_file(at("badsig.der"), der);
        std::string out;
        if (run("openssl x509 -inform DER -in " + shell_quote(at("badsig.der")) + " -out " +
                    shell_quote(at("badsig.pem")),
                &out) != 0)
            error = "badsig: " + out;
    }
    ~tls_files() { remove_tree(dir); }
};

const tls_files& files() {
    static tls_files f;
    return f;
}

#define NEED_TLS_FILES()                                                                                     \
    do {                                                                                                     \
        if (!files().error.empty()) GTEST_SKIP() << files().error;                                           \
    } while (0)

// Runs one operation of s until it gives something other than would-block,
// calling it again once its descriptor is ready. A descriptor that is not
// ready in seconds of wall time fails the test, and the would-block result
// is returned.
int32_t drive(esocket* s, const std::function<int32_t()>& op) {
    const int64_t end = fd_wait::end_us();
    for (;;) {
        int32_t rv = op();
        if (rv != ESOCKET_WANT_READ && rv != ESOCKET_WANT_WRITE) return rv;
        pollfd p{s->fd(s), wanted(rv), 0};
        if (!fd_wait::poll_until(&p, 1, end)) {
            ADD_FAILURE() << "the descriptor was not ready in time for the operation";
            return rv;
        }
    }
}

// Handshakes of a client and a server esocket driven from one thread: a
// side that would block goes on once its descriptor is ready for it. False
// on a failure, or when they have not ended in seconds of wall time.
bool handshake_pair(esocket* a, esocket* b) {
    const int64_t end = fd_wait::end_us();
    int32_t ra = 0, rb = 0;
    while (ra != ESOCKET_DONE || rb != ESOCKET_DONE) {
        if (ra != ESOCKET_DONE) ra = a->handshake(a);
        if (rb != ESOCKET_DONE) rb = b->handshake(b);
        if (ra < ESOCKET_WANT_WRITE || rb < ESOCKET_WANT_WRITE || ra == ESOCKET_CLOSED ||
            rb == ESOCKET_CLOSED)
            return false;
        pollfd p[2] = {{ra == ESOCKET_DONE ? -1 : a->fd(a), wanted(ra), 0},
                       {rb == ESOCKET_DONE ? -1 : b->fd(b), wanted(rb), 0}};
        if (!fd_wait::poll_until(p, 2, end)) return false;
    }
    return true;
}

// A TLS client and server esocket over a connected pair of descriptors.
struct tls_pair {
    int cfd = -1, sfd = -1;
    esocket_st* client = nullptr;
    esocket_st* server = nullptr;

    // tcp: a loopback TCP connection (for resets); else a socketpair.
    explicit tls_pair(bool tcp) {
        if (tcp) {
            int port = 0;
            int l = listen_any(&port);
            cfd = connect_loopback(port);
            sfd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            close(l);
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
            cfd = sv[0];
            sfd = sv[1];
        }
        client = esocket_st_create();
        server = esocket_st_create();
    }
    bool start() {
        EXPECT_EQ(esocket_st_load_certificate(server, files().at("srv.pem").c_str()), 0);
        EXPECT_EQ(esocket_st_load_key(server, files().at("srv_rsa.key").c_str()), 0);
        EXPECT_EQ(esocket_st_accept_socket(server, sfd), 0);
        EXPECT_EQ(esocket_st_set_trusted_certificates_file(client, files().at("ca.pem").c_str()), 0);
        EXPECT_EQ(esocket_st_connect_socket(client, cfd, "localhost"), 0);
        return handshake_pair(client, server);
    }
    ~tls_pair() {
        if (client) client->destroy(client);
        if (server) server->destroy(server);
        if (cfd >= 0) close(cfd);
        if (sfd >= 0) close(sfd);
    }
};

// ---- plain ------------------------------------------------------------------------------

// Over a socketpair whose peer takes one byte per call: results of every
// operation, partial writes into a small send buffer, the peer closing, a
// send to a peer that went away (EPIPE, not SIGPIPE), sticky errors, and a
// descriptor that stays open after destroy.
TEST(esocket_plain, operations) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    esocket_plain* p = esocket_plain_create();
    esocket* s = p;
    ASSERT_EQ(esocket_plain_connect_socket(p, sv[0]), 0);
    EXPECT_EQ(s->fd(s), sv[0]);
    s->nop(s);
    EXPECT_EQ(s->handshake(s), ESOCKET_DONE);
    EXPECT_EQ(s->tls_error(s), 0);
    EXPECT_EQ(s->tls_error_text(s), nullptr);

    char b[8];
    EXPECT_EQ(s->recv(s, b, sizeof b), ESOCKET_WANT_READ);
    EXPECT_EQ(s->send(s, "hello", 5), 5);
    std::string got;
    for (char c; ::read(sv[1], &c, 1) == 1;)
        got += c;
    EXPECT_EQ(got, "hello");
    ASSERT_EQ(::write(sv[1], "abc", 3), 3);
    for (char want : {'a', 'b', 'c'}) {
        EXPECT_EQ(s->recv(s, b, 1), 1);
        EXPECT_EQ(b[0], want);
    }
    EXPECT_EQ(s->recv(s, b, 1), ESOCKET_WANT_READ);

    // A small send buffer: a large send is taken in part, then would block.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(1 << 20, 'x');
    int32_t first = s->send(s, big.data(), static_cast<int32_t>(big.size()));
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int32_t>(big.size()));
    EXPECT_EQ(s->send(s, big.data(), static_cast<int32_t>(big.size())), ESOCKET_WANT_WRITE);

    EXPECT_EQ(s->shutdown(s), ESOCKET_DONE);
    EXPECT_EQ(s->shutdown(s), ESOCKET_DONE);
    ASSERT_EQ(::shutdown(sv[1], SHUT_WR), 0);
    EXPECT_EQ(s->recv(s, b, sizeof b), ESOCKET_CLOSED);

    // The peer went away: EPIPE, the process goes on; the error stays.
    auto old = signal(SIGPIPE, SIG_DFL);
    close(sv[1]);
    esocket_plain* q = esocket_plain_create();
    int pair2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair2), 0);
    esocket_plain_accept_socket(q, pair2[0]);
    close(pair2[1]);
    EXPECT_EQ(q->send(q, "x", 1), ESOCKET_SYS_ERROR);
    EXPECT_EQ(q->sys_error(q), EPIPE);
    EXPECT_STREQ(q->sys_error_text(q), strerror(EPIPE));
    EXPECT_EQ(q->recv(q, b, 1), ESOCKET_SYS_ERROR);
    EXPECT_EQ(q->shutdown(q), ESOCKET_SYS_ERROR);
    signal(SIGPIPE, old);

    s->destroy(s);
    q->destroy(q);
    EXPECT_NE(fcntl(sv[0], F_GETFD), -1) << "the esocket closed its descriptor";
    EXPECT_NE(fcntl(pair2[0], F_GETFD), -1);
    close(sv[0]);
    close(pair2[0]);
}

// ---- the status vocabulary and the PEM loader ------------------------------------------

TEST(esocket_st, status_table) {
    struct row {
        int32_t status, code;
        const char* text;
    } rows[] = {
        {-9800, ESOCKET_ST_ERR_OTHER, "SSL protocol error"},
        {-9803, ESOCKET_ST_ERR_OTHER, "I/O would block (not fatal)"},
        {-9807, ESOCKET_ST_ERR_BAD_CHAIN, "invalid certificate chain"},
        {-9812, ESOCKET_ST_ERR_BAD_CHAIN, "valid cert chain, untrusted root"},
        {-9813, ESOCKET_ST_ERR_NOT_VERIFIED, "cert chain not verified by root"},
        {-9814, ESOCKET_ST_ERR_EXPIRED, "chain had an expired cert"},
        {-9815, ESOCKET_ST_ERR_OTHER, "chain had a cert not yet valid"},
        {-9824, ESOCKET_ST_ERR_HANDSHAKE, "handshake failure"},
        {-9843, ESOCKET_ST_ERR_OTHER, "peer host name mismatch"},
        {-9852, ESOCKET_ST_ERR_OTHER, "transport (socket) shutdown, e.g., TCP RST or FIN."},
        {-9858, ESOCKET_ST_ERR_HANDSHAKE, "handshake failed"},
        {-9865, ESOCKET_ST_ERR_OTHER, "unknown or unrecognized name"},
        {-9866, ESOCKET_ST_ERR_OTHER, "internal error 2"},
        {-9799, ESOCKET_ST_ERR_OTHER, "internal error 2"},
        {0, ESOCKET_ST_ERR_OTHER, "internal error 2"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(esocket_st_status_code(r.status), r.code);
        EXPECT_STREQ(esocket_st_status_text(r.status), r.text);
    }
}

TEST(esocket_st, pem_loader) {
    NEED_TLS_FILES();
    const tls_files& f = files();
    // A PEM of the certificate with a missing end line.
    std::string pem = read_file(f.at("srv.pem"));
    write_file(f.at("no_end.pem"), pem.substr(0, pem.find("-----END")));
    std::string key = read_file(f.at("srv_rsa.key"));
    write_file(f.at("no_end.key"), key.substr(0, key.find("-----END")));
    // Begin and end markers inside other text do not count.
    write_file(f.at("inline.key"), "x-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");

    esocket_st* s = esocket_st_create();
    EXPECT_EQ(esocket_st_load_certificate(s, f.at("srv.pem").c_str()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->_cert), static_cast<size_t>(s->_cert_len)),
              read_file(f.at("srv.der")));
    EXPECT_EQ(esocket_st_load_key(s, f.at("srv_rsa.key").c_str()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->_key), static_cast<size_t>(s->_key_len)),
              read_file(f.at("srv_rsa.der")));

    struct row {
        const char* file;
        bool key;
        int32_t rv;
        const char* report;
    } rows[] = {
        {"srv.key", true, TDU_ERR_BAD_FORMAT, "missing data delimiters"}, // PKCS #8 "PRIVATE KEY"
        {"no_end.key", true, TDU_ERR_BAD_FORMAT, "missing data delimiters"},
        {"inline.key", true, TDU_ERR_BAD_FORMAT, "missing data delimiters"},
        {"no_end.pem", false, TDU_ERR_BAD_FORMAT, "missing data delimiters"},
        {"srv_rsa.key", false, TDU_ERR_BAD_FORMAT, "missing data delimiters"},
        {"none.pem", false, TDU_ERR_FILE_NOT_FOUND, "cannot load file "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        // Each failure also clears what an earlier load kept.
        ASSERT_EQ(esocket_st_load_certificate(s, f.at("srv.pem").c_str()), 0);
        ASSERT_EQ(esocket_st_load_key(s, f.at("srv_rsa.key").c_str()), 0);
        int32_t rv = r.key ? esocket_st_load_key(s, f.at(r.file).c_str())
                           : esocket_st_load_certificate(s, f.at(r.file).c_str());
        EXPECT_EQ(rv, r.rv);
        EXPECT_NE(err_trace().find(r.report), std::string::npos) << err_trace();
        if (r.rv == TDU_ERR_BAD_FORMAT) {
            EXPECT_EQ(r.key ? s->_key : s->_cert, nullptr);
            EXPECT_EQ(r.key ? s->_key_len : s->_cert_len, 0);
        }
    }
    s->destroy(s);

    // A server needs both, and they must match.
    struct serve_row {
        const char* cert;
        const char* key;
        int32_t rv;
    } serve[] = {
        {"srv.pem", "srv_rsa.key", 0},
        {"srv.pem", nullptr, -1},
        {nullptr, "srv_rsa.key", -1},
        {"ca.pem", "srv_rsa.key", -1},
    };
    for (const serve_row& r : serve) {
        SCOPED_TRACE(std::string(r.cert ? r.cert : "-") + " " + (r.key ? r.key : "-"));
        esocket_st* v = esocket_st_create();
        if (r.cert) {
            EXPECT_EQ(esocket_st_load_certificate(v, f.at(r.cert).c_str()), 0);
        }
        if (r.key) {
            EXPECT_EQ(esocket_st_load_key(v, f.at(r.key).c_str()), 0);
        }
        EXPECT_EQ(esocket_st_accept_socket(v, -1), r.rv);
        v->destroy(v);
    }
}

// ---- TLS clients against openssl s_server ---------------------------------------------

// openssl s_server on a free loopback port, serving one connection and
// answering every line reversed.
class s_server {
  public:
    s_server(const std::string& cert, const std::string& key) : port_(free_port()) {
        proc_ = std::make_unique<child>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", cert, "-key", key, "-naccept", "1", "-rev"});
        ready_ = proc_->read_until("ACCEPT\n");
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string output() const { return proc_->output(); }

  private:
    int port_;
    std::unique_ptr<child> proc_;
    bool ready_ = false;
};

TEST(esocket_st, client_against_s_server) {
    NEED_TLS_FILES();
    const tls_files& f = files();
    struct row {
        const char* name;
        const char* cert;
        const char* host;
        bool trust_ca; // else the system's certificates
        int32_t code;  // TLS error code; 0: the handshake succeeds
        const char* text;
    } rows[] = {
        {"trusted", "srv.pem", "localhost", true, 0, nullptr},
        {"untrusted", "srv.pem", "localhost", false, ESOCKET_ST_ERR_BAD_CHAIN,
         "valid cert chain, untrusted root"},
        {"other host name", "srv.pem", "other.example", true, ESOCKET_ST_ERR_OTHER,
         "peer host name mismatch"},
        {"an address", "srv.pem", "127.0.0.1", true, ESOCKET_ST_ERR_OTHER, "peer host name mismatch"},
        {"expired", "expired.pem", "localhost", true, ESOCKET_ST_ERR_EXPIRED, "chain had an expired cert"},
        {"not yet valid", "future.pem", "localhost", true, ESOCKET_ST_ERR_OTHER,
         "chain had a cert not yet valid"},
        {"bad signature", "badsig.pem", "localhost", true, ESOCKET_ST_ERR_NOT_VERIFIED,
         "cert chain not verified by root"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        s_server server(f.at(r.cert), f.at("srv.key"));
        ASSERT_TRUE(server.ready()) << server.output();
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        esocket_st* s = esocket_st_create();
        if (r.trust_ca) {
            EXPECT_EQ(esocket_st_set_trusted_certificates_file(s, f.at("ca.pem").c_str()), 0);
        }
        ASSERT_EQ(esocket_st_connect_socket(s, fd, r.host), 0);
        int32_t rv = drive(s, [&] { return s->handshake(s); });
        if (r.code == 0) {
            ASSERT_EQ(rv, ESOCKET_DONE);
            EXPECT_EQ(drive(s, [&] { return s->send(s, "hello\n", 6); }), 6);
            std::string got;
            char b[64];
            while (got.size() < 6) {
                int32_t n = drive(s, [&] { return s->recv(s, b, sizeof b); });
                ASSERT_GT(n, 0) << s->tls_error_text(s);
                got.append(b, static_cast<size_t>(n));
            }
            EXPECT_EQ(got, "olleh\n");
            EXPECT_EQ(drive(s, [&] { return s->shutdown(s); }), ESOCKET_DONE);
        } else {
            EXPECT_EQ(rv, ESOCKET_TLS_ERROR);
            EXPECT_EQ(s->tls_error(s), r.code);
            EXPECT_STREQ(s->tls_error_text(s), r.text);
            // Sticky: no application byte leaves after a refused peer.
            EXPECT_EQ(s->send(s, "secret", 6), ESOCKET_TLS_ERROR);
            EXPECT_EQ(s->recv(s, &rv, 1), ESOCKET_TLS_ERROR);
            EXPECT_EQ(s->tls_error(s), r.code);
        }
        s->destroy(s);
        close(fd);
    }
}

// ---- TLS between two esockets -----------------------------------------------------------

// A write that would block after the library took part of it, offered
// again with the same data, returns its whole length; nothing is lost or
// doubled.
TEST(esocket_st, write_retried_after_would_block) {
    NEED_TLS_FILES();
    tls_pair p(false);
    int small = 4096;
    setsockopt(p.cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.sfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(p.start());
    esocket* c = p.client;
    esocket* s = p.server;
    std::string expected;
    std::string block(4000, 0);
    int32_t rv;
    int blocks = 0;
    for (;;) {
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>('a' + (blocks + i) % 26);
        rv = c->send(c, block.data(), 4000);
        if (rv != 4000) break;
        expected += block;
        blocks++;
        ASSERT_LT(blocks, 1000);
    }
    ASSERT_EQ(rv, ESOCKET_WANT_WRITE);
    std::string received;
    char b[16384];
    // The server reads while the client offers the same block again.
    const int64_t end = fd_wait::end_us();
    for (;;) {
        int32_t n = s->recv(s, b, sizeof b);
        if (n > 0) received.append(b, static_cast<size_t>(n));
        rv = c->send(c, block.data(), 4000);
        if (rv != ESOCKET_WANT_WRITE && rv != ESOCKET_WANT_READ) break;
        if (n < 0) {
            pollfd fds[2] = {{p.sfd, POLLIN, 0}, {p.cfd, POLLOUT, 0}};
            ASSERT_TRUE(fd_wait::poll_until(fds, 2, end)) << "neither end was ready in time";
        }
    }
    EXPECT_EQ(rv, 4000);
    expected += block;
    while (received.size() < expected.size()) {
        int32_t n = drive(s, [&] { return s->recv(s, b, sizeof b); });
        ASSERT_GT(n, 0);
        received.append(b, static_cast<size_t>(n));
    }
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    // The descriptors outlive their esockets.
    p.client->destroy(p.client);
    p.server->destroy(p.server);
    p.client = p.server = nullptr;
    EXPECT_NE(fcntl(p.cfd, F_GETFD), -1);
    EXPECT_NE(fcntl(p.sfd, F_GETFD), -1);
}

// A client that refuses the server's certificate: the client reports the
// untrusted root, the server the alert it received as a handshake failure;
// a recv or send before the handshake drives it and fails the same way.
TEST(esocket_st, handshake_alert) {
    NEED_TLS_FILES();
    for (bool by_recv : {false, true}) {
        SCOPED_TRACE(by_recv ? "recv" : "handshake");
        tls_pair p(false);
        ASSERT_EQ(esocket_st_load_certificate(p.server, files().at("srv.pem").c_str()), 0);
        ASSERT_EQ(esocket_st_load_key(p.server, files().at("srv_rsa.key").c_str()), 0);
        ASSERT_EQ(esocket_st_accept_socket(p.server, p.sfd), 0);
        ASSERT_EQ(esocket_st_connect_socket(p.client, p.cfd, "localhost"), 0); // system trust only
        esocket* c = p.client;
        esocket* s = p.server;
        int32_t rc = 0, rs = 0;
        char b[8];
        // A side that would block goes on once its descriptor is ready; the
        // bound is seconds of wall time.
        const int64_t end = fd_wait::end_us();
        while (rc > ESOCKET_SYS_ERROR || rs > ESOCKET_SYS_ERROR) {
            if (rc > ESOCKET_SYS_ERROR) rc = by_recv ? c->recv(c, b, sizeof b) : c->handshake(c);
            if (rs > ESOCKET_SYS_ERROR) rs = by_recv ? s->send(s, "x", 1) : s->handshake(s);
            if (rc == ESOCKET_DONE || rs == ESOCKET_DONE || rc == ESOCKET_CLOSED || rs == ESOCKET_CLOSED)
                break;
            pollfd fds[2] = {{rc > ESOCKET_SYS_ERROR ? p.cfd : -1, wanted(rc), 0},
                             {rs > ESOCKET_SYS_ERROR ? p.sfd : -1, wanted(rs), 0}};
            ASSERT_TRUE(fd_wait::poll_until(fds, 2, end)) << "the handshakes have not ended in time";
        }
        EXPECT_EQ(rc, ESOCKET_TLS_ERROR);
        EXPECT_EQ(c->tls_error(c), ESOCKET_ST_ERR_BAD_CHAIN);
        EXPECT_STREQ(c->tls_error_text(c), "valid cert chain, untrusted root");
        EXPECT_EQ(rs, ESOCKET_TLS_ERROR);
        EXPECT_EQ(s->tls_error(s), ESOCKET_ST_ERR_HANDSHAKE);
        EXPECT_STREQ(s->tls_error_text(s), "handshake failure");
    }
}

// How the peer's end shows: close notify is ESOCKET_CLOSED; a reset, or a
// close without notification, is ESOCKET_TLS_ERROR "connection unexpectedly
// closed"; a send to a peer that went away likewise (EPIPE, without
// SIGPIPE); then the error stays.
TEST(esocket_st, peer_closing) {
    NEED_TLS_FILES();
    enum how { notify, fin, rst, send_after_close };
    auto old = signal(SIGPIPE, SIG_DFL);
    for (how h : {notify, fin, rst, send_after_close}) {
        SCOPED_TRACE(h);
        tls_pair p(true);
        ASSERT_TRUE(p.start());
        esocket* c = p.client;
        esocket* s = p.server;
        ASSERT_EQ(drive(s, [&] { return s->send(s, "bye", 3); }), 3);
        if (h == notify) {
            ASSERT_EQ(drive(s, [&] { return s->shutdown(s); }), ESOCKET_DONE);
        } else if (h == rst) {
            linger l{1, 0};
            setsockopt(p.sfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (h != notify) {
            close(p.sfd);
            p.sfd = -1;
        }
        char b[16];
        if (h == send_after_close) {
            // The peer's kernel answers the first record with a reset; a
            // send once it has come fails.
            int32_t rv = drive(c, [&] { return c->send(c, "x", 1); });
            if (rv >= 0) {
                EXPECT_TRUE(fd_wait::wait_hangup(p.cfd)) << "no reset came";
                rv = drive(c, [&] { return c->send(c, "x", 1); });
            }
            EXPECT_EQ(rv, ESOCKET_TLS_ERROR);
        } else {
            int32_t rv = drive(c, [&] { return c->recv(c, b, sizeof b); });
            // Whether the reset discards the record already sent depends on
            // when it meets the receiver's socket (a slow run reads it first).
            if (h != rst || rv == 3) {
                ASSERT_EQ(rv, 3);
                EXPECT_EQ(std::string(b, 3), "bye");
                rv = drive(c, [&] { return c->recv(c, b, sizeof b); });
            }
            if (h == notify) {
                EXPECT_EQ(rv, ESOCKET_CLOSED);
                // The side that closed writes no more.
                EXPECT_EQ(s->send(s, "x", 1), ESOCKET_TLS_ERROR);
                EXPECT_EQ(s->tls_error(s), ESOCKET_ST_ERR_WRITE_CLOSED);
                EXPECT_STREQ(s->tls_error_text(s), "writing to a closed esocket");
                continue;
            }
            EXPECT_EQ(rv, ESOCKET_TLS_ERROR);
        }
        EXPECT_EQ(c->tls_error(c), ESOCKET_ST_ERR_UNEXPECTEDLY_CLOSED);
        EXPECT_STREQ(c->tls_error_text(c), "connection unexpectedly closed");
        EXPECT_EQ(c->sys_error(c), 0);
        EXPECT_EQ(c->recv(c, b, sizeof b), ESOCKET_TLS_ERROR);
        EXPECT_EQ(c->send(c, "x", 1), ESOCKET_TLS_ERROR);
    }
    signal(SIGPIPE, old);
}

// Misuse stops the process.
TEST(esocket_st, contract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            esocket_st* s = esocket_st_create();
            esocket_st_accept_socket(s, -1);
            esocket_st_connect_socket(s, -1, "localhost");
        },
        "!me->_client && !me->_server");
    if (files().error.empty()) {
        EXPECT_DEATH(
            {
                tls_pair p(false);
                p.start();
                char b[1];
                p.client->recv(p.client, b, 0);
            },
            "esocket: reading zero data has no sense");
    }
    // A client without a host name is refused.
    esocket_st* s = esocket_st_create();
    EXPECT_EQ(esocket_st_connect_socket(s, -1, nullptr), -1);
    s->destroy(s);
    s = esocket_st_create();
    EXPECT_EQ(esocket_st_connect_socket(s, -1, ""), -1);
    s->destroy(s);
}

// ---- the server role against openssl s_client --------------------------------------------

TEST(esocket_st, server_against_s_client) {
    NEED_TLS_FILES();
    const tls_files& f = files();
    int port = 0;
    int l = listen_any(&port);
    child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                  f.at("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-servername",
                  "localhost", "-quiet"});
    client.write_input("ping\n");
    int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(l);
    ASSERT_GE(fd, 0);
    esocket_st* s = esocket_st_create();
    ASSERT_EQ(esocket_st_load_certificate(s, f.at("srv.pem").c_str()), 0);
    ASSERT_EQ(esocket_st_load_key(s, f.at("srv_rsa.key").c_str()), 0);
    ASSERT_EQ(esocket_st_accept_socket(s, fd), 0);
    ASSERT_EQ(drive(s, [&] { return s->handshake(s); }), ESOCKET_DONE) << s->tls_error_text(s);
    std::string got;
    char b[64];
    while (got.find('\n') == std::string::npos) {
        int32_t n = drive(s, [&] { return s->recv(s, b, sizeof b); });
        ASSERT_GT(n, 0);
        got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ping\n");
    EXPECT_EQ(drive(s, [&] { return s->send(s, "pong\n", 5); }), 5);
    EXPECT_EQ(drive(s, [&] { return s->shutdown(s); }), ESOCKET_DONE);
    s->destroy(s);
    close(fd);
    EXPECT_EQ(client.finish(), 0) << client.output();
    EXPECT_NE(client.output().find("pong\n"), std::string::npos) << client.output();
}

// ---- the esocket_probe program ----------------------------------------------------------

std::string probe() {
    return std::string(MIREVO_BINARY_DIR) + "/tests/broadcast/esocket_probe";
}

TEST(esocket_probe, against_s_server) {
    NEED_TLS_FILES();
    const tls_files& f = files();
    struct row {
        const char* name;
        const char* cert;
        const char* host;
        bool ca;
        int exit;
        std::string out;
    } rows[] = {
        {"echo", "srv.pem", "localhost", true, 0, "olleh\ndlrow\n"},
        {"host name", "srv.pem", "127.0.0.1", true, 1,
         "error step=handshake result=-4 code=-1 text=peer host name mismatch\n"},
        {"untrusted", "srv.pem", "localhost", false, 1,
         "error step=handshake result=-4 code=-2 text=valid cert chain, untrusted root\n"},
        {"expired", "expired.pem", "localhost", true, 1,
         "error step=handshake result=-4 code=-4 text=chain had an expired cert\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        s_server server(f.at(r.cert), f.at("srv.key"));
        ASSERT_TRUE(server.ready()) << server.output();
        std::string out;
        std::string cmd = "printf 'hello\\nworld\\n' | " + shell_quote(probe()) + " " + r.host + " " +
                          std::to_string(server.port()) + " --tls" +
                          (r.ca ? " --ca-file " + shell_quote(f.at("ca.pem")) : "") + " 2>/dev/null";
        FILE* pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char b[256];
        for (size_t n; (n = fread(b, 1, sizeof b, pipe)) > 0;)
            out.append(b, n);
        int status = pclose(pipe);
        EXPECT_EQ(WEXITSTATUS(status), r.exit);
        EXPECT_EQ(out, r.out);
    }
}

// Plain: every byte of standard input reaches the peer, every byte of the
// peer reaches standard output; a refused connection is one error line.
TEST(esocket_probe, plain) {
    int port = 0;
    int l = listen_any(&port);
    std::string received;
    std::thread peer([&] {
        pollfd p{l, POLLIN, 0};
        if (!fd_wait::poll_until(&p, 1, fd_wait::end_us())) return; // no connection in time
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        char b[4096];
        for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;)
            received.append(b, static_cast<size_t>(n));
        std::string answer = "got " + std::to_string(received.size()) + " bytes\n";
        (void)!::write(fd, answer.data(), answer.size());
        close(fd);
    });
    std::string out;
    std::string input(100000, 'z');
    temp_folder dir("esocket_probe.");
    write_file(dir / "in", input);
    int rc = run(
        shell_quote(probe()) + " 127.0.0.1 " + std::to_string(port) + " < " + shell_quote(dir / "in"), &out);
    peer.join();
    close(l);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "got 100000 bytes\n");
    EXPECT_TRUE(received == input);

    EXPECT_NE(run(shell_quote(probe()) + " 127.0.0.1 " + std::to_string(free_port()) + " </dev/null", &out),
              0);
    EXPECT_EQ(out, "error step=handshake result=-3 code=" + std::to_string(ECONNREFUSED) +
                       " text=" + strerror(ECONNREFUSED) + "\n");
    EXPECT_EQ(WEXITSTATUS(run(shell_quote(probe()) + " 127.0.0.1", &out)), 2);
}

} // namespace
