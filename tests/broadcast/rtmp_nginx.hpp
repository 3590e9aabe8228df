// A private nginx with the RTMP module for the RTMP tests: its own config in
// a temporary folder, a free port, application "live" recording every stream
// into that folder, ended by its pid (never reloaded: a SIGHUP without a
// master process breaks its RTMP listener). With a certificate and key, the
// stream module also listens with TLS on a second free port and passes the
// bytes to the RTMP port. Everything it writes (its logs, the RTMP access
// log, its pid) stays in that folder, so that it runs as any user: nginx's
// built-in paths belong to root. With no http block it makes no temporary
// folders of its own.
#pragma once

#include "support/dispatch_wait.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace rtmp_test {

// Debian's nginx and its modules, unpacked by scripts/setup-deps into the
// checkout (not installed, so that no web server is set up on the machine),
// looked for when a test runs, so that a build configured before the unpack
// finds them too.
#define MIREVO_TEST_NGINX MIREVO_SOURCE_DIR "/.cache/nginx"
// Where the servers' nginx is: the unpacked one, or a copy of it that a test
// made for another user, who may not reach into the checkout.
inline std::string nginx_root = MIREVO_TEST_NGINX;
inline std::string nginx_binary() {
    return nginx_root + "/usr/sbin/nginx";
}
inline std::string rtmp_module() {
    return nginx_root + "/usr/lib/nginx/modules/ngx_rtmp_module.so";
}
inline std::string stream_module() {
    return nginx_root + "/usr/lib/nginx/modules/ngx_stream_module.so";
}

inline bool have_nginx() {
    return access(nginx_binary().c_str(), X_OK) == 0 && access(rtmp_module().c_str(), R_OK) == 0;
}

inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int connect_local(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// s as one quoted string of nginx's configuration, so that a path holding
// spaces, ';', quotes or backslashes stays one argument: inside the quotes
// nginx takes \" and \\ for the characters themselves.
inline std::string nginx_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct nginx {
    std::string dir;
    int port = 0;
    int tls_port = 0;
    pid_t pid = -1;

    // app, srv: more directives of application "live" and of its server;
    // cert and key: the TLS listener in front (both or neither).
    explicit nginx(const std::string& app = "", const std::string& srv = "", const std::string& cert = "",
                   const std::string& key = "") {
        dir = make_temp_dir("rtmp_nginx_");
        port = free_port();
        // nginx takes the relative paths of its command line and its
        // configuration from its prefix, not from the folder it starts in:
        // it gets them absolute, whether TMPDIR or the checkout is relative.
        const std::filesystem::path at = std::filesystem::absolute(dir);
        const auto abs = [](const std::string& p) { return std::filesystem::absolute(p).string(); };
        std::ofstream conf(dir + "/nginx.conf");
        conf << "load_module " << nginx_quote(abs(rtmp_module())) << ";\n";
        if (!cert.empty()) conf << "load_module " << nginx_quote(abs(stream_module())) << ";\n";
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << nginx_quote(at / "error.log") << " info;\npid "
             << nginx_quote(at / "nginx.pid") << ";\n"
             << "events { worker_connections 64; }\n"
             << "rtmp { access_log " << nginx_quote(at / "access.log") << ";\n"
             << "  server { listen 127.0.0.1:" << port << "; chunk_size 4096; " << srv << "\n"
             << "  application live { live on; record all; record_path " << nginx_quote(at) << "; " << app
             << " } } }\n";
        if (!cert.empty()) {
            // The stream module takes a '$' in these paths for a variable,
            // and quotes do not stop it: the server reads copies in its own
            // folder, named relative to its configuration.
            for (const auto& [from, to] : {std::pair(cert, "cert.pem"), std::pair(key, "key.pem")}) {
                std::error_code ec;
                std::filesystem::copy_file(from, dir + "/" + to, ec);
                if (ec) ADD_FAILURE() << "cannot copy " << from << " for the server: " << ec.message();
            }
            tls_port = free_port();
            conf << "stream { server { listen 127.0.0.1:" << tls_port
                 << " ssl; ssl_certificate cert.pem; ssl_certificate_key key.pem; proxy_pass 127.0.0.1:"
                 << port << "; } }\n";
        }
        conf.close();
        // -e: the log of what happens before the config is read.
        std::string b = nginx_binary(), p = at.string() + "/", c = at / "nginx.conf", e = at / "error.log";
        std::vector<char*> argv = {b.data(), const_cast<char*>("-p"), p.data(), const_cast<char*>("-c"),
                                   c.data(), const_cast<char*>("-e"), e.data(), nullptr};
        if (posix_spawn(&pid, b.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~nginx() {
        stop(SIGTERM);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        test_temp_notes::forget(dir);
        if (ec) ADD_FAILURE() << "cannot remove the server's folder " << dir << ": " << ec.message();
    }
    void stop(int sig) {
        if (pid <= 0) return;
        kill(pid, sig);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Waits until it takes connections (or has ended).
    bool ready() {
        return pid > 0 && dispatch_test::wait_for([&] {
                   int s = connect_local(tls_port ? tls_port : port);
                   if (s >= 0) close(s);
                   return s >= 0 || waitpid(pid, nullptr, WNOHANG) == pid;
               }) &&
               waitpid(pid, nullptr, WNOHANG) == 0;
    }
    std::string log() const {
        std::ifstream f(dir + "/error.log");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

} // namespace rtmp_test

#define NEED_NGINX()                                                                                         \
    do {                                                                                                     \
        if (!rtmp_test::have_nginx())                                                                        \
            GTEST_SKIP() << "nginx with its RTMP module is not unpacked in " MIREVO_TEST_NGINX               \
                            " (scripts/setup-deps unpacks it)";                                              \
    } while (0)
