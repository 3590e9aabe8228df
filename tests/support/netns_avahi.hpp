// A private DNS-SD network for a test: two hosts ("a" and "b", network
// namespaces joined by a veth pair), each with its own D-Bus system bus and
// avahi-daemon, made and ended by scripts/netns-avahi. The destructor ends
// everything; the script's reaper does it too when the test process dies
// without getting there. Outside judges: avahi-browse in a host, and
// tests/support/mdns_txt_query.py for the TXT record's bytes on the wire.
//
// Needs root; netns_avahi::unavailable() says why it cannot run, for
// GTEST_SKIP. Not thread-safe; run from the test's thread. A process reads
// DBUS_SYSTEM_BUS_ADDRESS once (libdbus keeps the first address it saw), so
// a test process that talks to a private bus keeps one network for all its
// tests.
#pragma once

#include "support/shell_quote.hpp"
#include "support/test_support.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace netns_test {

using ::shell_quote;

// Runs a shell command; its standard output into out (when given), its exit
// status as the result (-1 when it could not run).
inline int run_command(const std::string& cmd, std::string* out = nullptr) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    int status = pclose(f);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string script_path() {
    return std::string(MIREVO_SOURCE_DIR) + "/scripts/netns-avahi";
}

class netns_avahi {
  public:
    netns_avahi() = default;
    ~netns_avahi() { stop(); }
    netns_avahi(const netns_avahi&) = delete;
    netns_avahi& operator=(const netns_avahi&) = delete;

    // "" when private networks can be made here; else the reason.
    static std::string unavailable() {
        std::string out;
        int rc = run_command(shell_quote(script_path()) + " check 2>&1", &out);
        if (rc == 0) return "";
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out.empty() ? "scripts/netns-avahi check failed" : out;
    }

    // Makes both hosts and starts their buses and daemons, except the
    // daemons of the hosts listed in no_daemon. False with the script's
    // output in *err on failure.
    bool start(std::string* err, const std::vector<std::string>& no_daemon = {}) {
        dir_ = make_temp_dir("mirevo_netns.");
        if (dir_.empty()) {
            if (err) *err = "mkdtemp failed";
            return false;
        }
        std::string cmd = shell_quote(script_path()) + " start " + shell_quote(dir_) + " --owner " +
                          std::to_string(getpid());
        for (const std::string& h : no_daemon)
            cmd += " --no-daemon " + shell_quote(h);
        std::string out;
        if (run_command(cmd + " 2>&1", &out) != 0) {
            if (err) *err = out;
            dir_.clear();
            return false;
        }
        return true;
    }

    void stop() {
        if (dir_.empty()) return;
        run_command(shell_quote(script_path()) + " stop " + shell_quote(dir_) + " >/dev/null 2>&1");
        dir_.clear();
    }

    // The D-Bus address of host's bus, as the script gives it (escaped where
    // the folder's path holds a byte that an address may not hold bare).
    std::string bus(const std::string& host) const {
        std::string out;
        run_command(shell_quote(script_path()) + " bus " + shell_quote(dir_) + " " + shell_quote(host), &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // The command line (a shell text) run inside host with its bus.
    std::string in_host(const std::string& host, const std::string& cmd) const {
        return shell_quote(script_path()) + " exec " + shell_quote(dir_) + " " + shell_quote(host) +
               " sh -c " + shell_quote(cmd);
    }

    int run(const std::string& host, const std::string& cmd, std::string* out = nullptr) const {
        return run_command(in_host(host, cmd), out);
    }

    bool daemon_start(const std::string& host) const {
        return run_command(shell_quote(script_path()) + " daemon-start " + shell_quote(dir_) + " " +
                           shell_quote(host) + " >/dev/null 2>&1") == 0;
    }

    bool daemon_stop(const std::string& host) const {
        return run_command(shell_quote(script_path()) + " daemon-stop " + shell_quote(dir_) + " " +
                           shell_quote(host) + " >/dev/null 2>&1") == 0;
    }

    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// One resolved service as avahi-browse -rpt prints it ("=" lines), with the
// name's escapes undone and the TXT strings in the order avahi-browse gives.
struct browsed_service {
    std::string iface, protocol, name, type, domain, host, address;
    int port = 0;
    std::vector<std::string> txt;
};

// Undoes avahi's label escapes: "\DDD" (decimal byte) and "\X".
inline std::string avahi_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        if (i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])) &&
            isdigit(static_cast<unsigned char>(s[i + 2])) && isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
            i += 3;
        } else {
            out += s[++i];
        }
    }
    return out;
}

// The lines of a tool's output.
inline std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

inline std::vector<browsed_service> parse_avahi_browse(const std::string& text) {
    std::vector<browsed_service> out;
    for (const std::string& line : output_lines(text)) {
        if (line.size() < 2 || line[0] != '=') continue;
        std::vector<std::string> f;
        size_t p = 0;
        for (int i = 0; i < 9; ++i) {
            size_t q = line.find(';', p);
            if (q == std::string::npos) break;
            f.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        if (f.size() != 9) continue;
        browsed_service s;
        s.iface = f[1];
        s.protocol = f[2];
        s.name = avahi_unescape(f[3]);
        s.type = f[4];
        s.domain = f[5];
        s.host = f[6];
        s.address = f[7];
        s.port = atoi(f[8].c_str());
        std::string txt = line.substr(p);
        // "a=1" "b=2": quoted strings separated by one space.
        size_t t = 0;
        while ((t = txt.find('"', t)) != std::string::npos) {
            size_t u = t + 1;
            std::string v;
            while (u < txt.size() && txt[u] != '"') {
                if (txt[u] == '\\' && u + 1 < txt.size()) ++u;
                v += txt[u++];
            }
            s.txt.push_back(v);
            t = u + 1;
        }
        out.push_back(s);
    }
    return out;
}

// What avahi-browse -rpt TYPE sees in host.
inline std::vector<browsed_service> avahi_browse(const netns_avahi& net, const std::string& host,
                                                 const std::string& type) {
    std::string out;
    net.run(host, "avahi-browse -rpt " + shell_quote(type) + " 2>/dev/null", &out);
    return parse_avahi_browse(out);
}

// The TXT strings of one instance, in the order they travel, as a legacy
// unicast mDNS query from host reads them; empty when nothing answered.
inline std::vector<std::string> mdns_txt(const netns_avahi& net, const std::string& host,
                                         const std::string& name, const std::string& type) {
    std::string script = std::string(MIREVO_SOURCE_DIR) + "/tests/support/mdns_txt_query.py";
    std::string out;
    net.run(host, "python3 " + shell_quote(script) + " " + shell_quote(name) + " " + shell_quote(type), &out);
    std::vector<std::string> strings;
    for (const std::string& line : output_lines(out)) {
        if (line.compare(0, 4, "txt ") != 0) continue;
        std::string hex = line.substr(4), bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        strings.push_back(bytes);
    }
    return strings;
}

} // namespace netns_test
