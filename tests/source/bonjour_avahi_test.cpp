// Bonjour published through real avahi-daemons in a private network of two
// hosts: the publisher runs in host a (this process talks to a's bus), the
// judges (avahi-browse, a raw mDNS query) look from host b.
#include "source/bonjour.hpp"
#include "source/bonjour_avahi.hpp"

#include "foundation/dispatch.hpp"
#include "support/dbus_address.hpp"
#include "support/dispatch_wait.hpp"
#include "support/netns_avahi.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// libdbus takes two of its own locks in one order when the Avahi client
// connects and in the other when it closes the connection; the thread
// sanitizer calls that a possible deadlock. Every call of ours into the
// client is made under the poll lock (the first connection before the poll
// thread runs), so the two orders never meet.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}

namespace {

using netns_test::browsed_service;
using netns_test::netns_avahi;

constexpr const char* TYPE = "_tovarine-cc._udp";
// How long the tests look for what avahi-browse or the log should show.
constexpr int64_t kLookLimitNs = 60 * NSEC_PER_SEC;

// One private network per test process: libdbus reads the system bus address
// once per process, so every client of this process talks to host a's bus.
// Made by the first test that needs it, ended after the last test.
netns_avahi* _net = nullptr;

class net_environment : public ::testing::Environment {
  public:
    void TearDown() override {
        delete _net;
        _net = nullptr;
    }
};
const auto* _net_env = ::testing::AddGlobalTestEnvironment(new net_environment);

class bonjour_avahi_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch_main_init();
        if (!_net) {
            std::string why = netns_avahi::unavailable();
            if (!why.empty()) GTEST_SKIP() << why;
            auto* net = new netns_avahi;
            std::string err;
            if (!net->start(&err)) {
                delete net;
                FAIL() << err;
            }
            _net = net;
            setenv("DBUS_SYSTEM_BUS_ADDRESS", _net->bus("a").c_str(), 1);
            // libdbus reads the address once per process and keeps it: an
            // earlier test of a whole run may have left it with another bus
            // (or none). No connection is open between tests, so its global
            // state can be dropped and the new address is read afresh.
            dbus_shutdown();
        }
    }

    void TearDown() override {
        sources_.clear();
        bonjour_avahi_shutdown();
        pump();
        if (!publisher_pid_.empty()) netns_test::run_command("kill " + publisher_pid_);
        // The next test finds both daemons running.
        if (_net) {
            _net->daemon_start("a");
            _net->daemon_start("b");
        }
    }

    netns_avahi& net() { return *_net; }

    Bonjour* source(const std::string& src, const std::string& host, int32_t port) {
        auto b = std::make_unique<Bonjour>();
        b->setVideo(true);
        b->setMultiSrc(true);
        b->setSrcName(src);
        b->setHostName(host);
        b->setPort(port);
        sources_.push_back(std::move(b));
        return sources_.back().get();
    }

    std::vector<std::unique_ptr<Bonjour>> sources_;
    std::string publisher_pid_; // an avahi-publish started in host b
    // Lets main-queue work (the publisher's log lines) run for a moment.
    static void pump() {
        dispatch_main_run_until([] { return false; }, 100 * NSEC_PER_MSEC);
    }

    // Looks from host b until pred holds for what avahi-browse sees there (a
    // minute at the most).
    bool browse_until(const std::function<bool(const std::vector<browsed_service>&)>& pred,
                      std::vector<browsed_service>* seen = nullptr) {
        return dispatch_test::wait_for(
            [&] {
                std::vector<browsed_service> v = netns_test::avahi_browse(net(), "b", TYPE);
                pump();
                if (!pred(v)) return false;
                if (seen) *seen = v;
                return true;
            },
            kLookLimitNs);
    }

    // The IPv4 services of that name that host b sees over the link.
    static std::vector<browsed_service> named(const std::vector<browsed_service>& v,
                                              const std::string& name) {
        std::vector<browsed_service> out;
        for (const browsed_service& s : v)
            if (s.name == name && s.protocol == "IPv4") out.push_back(s);
        return out;
    }

    // Pumps the main queue until the captured log holds every line of want
    // (a minute at the most); the captured lines.
    static std::vector<std::string> log_until_has(const std::vector<std::string>& want) {
        std::vector<std::string> lines;
        dispatch_test::wait_for(
            [&] {
                lines = tdu_log_capture_lines();
                bool all = true;
                for (const std::string& w : want)
                    all = all && std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                                     return l.find(w) != std::string::npos;
                                 }) != lines.end();
                if (!all) pump();
                return all;
            },
            kLookLimitNs);
        return lines;
    }

    static std::string txt_value(const browsed_service& s, const std::string& key) {
        for (const std::string& t : s.txt)
            if (t.compare(0, key.size() + 1, key + "=") == 0) return t.substr(key.size() + 1);
        return "<absent>";
    }
};

TEST_F(bonjour_avahi_test, published_seen_from_the_other_host_and_withdrawn) {
    auto cam = source("Camera 1", "studio-host", 2001);
    cam->start();
    cam->start(); // a second start changes nothing
    std::vector<browsed_service> seen;
    ASSERT_TRUE(
        browse_until([&](const auto& v) { return named(v, "Camera 1 @ studio-host").size() == 1; }, &seen));
    browsed_service s = named(seen, "Camera 1 @ studio-host")[0];
    EXPECT_EQ(s.type, TYPE);
    EXPECT_EQ(s.domain, "local");
    EXPECT_EQ(s.port, 2001);
    EXPECT_EQ(s.address, "10.203.0.1");
    EXPECT_EQ(txt_value(s, "cid"), ",,0");
    EXPECT_EQ(txt_value(s, "nbd"), "11,22,0,8");
    EXPECT_EQ(txt_value(s, "cap"), "video,msrc");
    EXPECT_EQ(txt_value(s, "prd"), "x-ynx-pld");
    EXPECT_EQ(s.txt.size(), 4u);

    // The order on the wire, read from the answer's bytes.
    std::vector<std::string> wire = netns_test::mdns_txt(net(), "b", "Camera 1 @ studio-host", TYPE);
    EXPECT_EQ(wire,
              (std::vector<std::string>{"cid=,,0", "nbd=11,22,0,8", "cap=video,msrc", "prd=x-ynx-pld"}));

    cam->stop();
    EXPECT_TRUE(browse_until([&](const auto& v) { return named(v, "Camera 1 @ studio-host").empty(); }));

    // Published again with what the properties say now.
    cam->setPort(2002);
    cam->setAudio(true);
    cam->start();
    ASSERT_TRUE(browse_until(
        [&](const auto& v) {
            auto n = named(v, "Camera 1 @ studio-host");
            return n.size() == 1 && n[0].port == 2002;
        },
        &seen));
    EXPECT_EQ(txt_value(named(seen, "Camera 1 @ studio-host")[0], "cap"), "audio,video,msrc");
}

TEST_F(bonjour_avahi_test, two_identical_sources_on_one_host_both_appear) {
    tdu_log_capture_start();
    auto one = source("USB Camera", "studio", 2001);
    auto two = source("USB Camera", "studio", 2002);
    one->start();
    two->start();
    std::vector<browsed_service> seen;
    ASSERT_TRUE(browse_until(
        [&](const auto& v) {
            return named(v, "USB Camera @ studio").size() == 1 &&
                   named(v, "USB Camera @ studio #2").size() == 1;
        },
        &seen));
    std::vector<int> ports = {named(seen, "USB Camera @ studio")[0].port,
                              named(seen, "USB Camera @ studio #2")[0].port};
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{2001, 2002}));
    // The suffix comes after the host name: the boundaries still hold.
    EXPECT_EQ(txt_value(named(seen, "USB Camera @ studio #2")[0], "nbd"), "13,19,0,10");
    // The log names each source, its port and the name it got, once, and no
    // other line names the port.
    const std::string first = "Bonjour: \"USB Camera\" published on UDP port 2001 as \"USB Camera @ studio\"";
    const std::string second =
        "Bonjour: \"USB Camera\" published on UDP port 2002 as \"USB Camera @ studio #2\"";
    std::vector<std::string> lines = log_until_has({first, second});
    tdu_log_capture_take();
    size_t published = 0, naming_a_port = 0;
    for (const std::string& l : lines) {
        published += l.find(" published on UDP port ") != std::string::npos;
        naming_a_port += l.find("UDP port") != std::string::npos;
    }
    EXPECT_EQ(published, 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(naming_a_port, 2u) << ::testing::PrintToString(lines);
    for (const std::string& want : {first, second})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(want) != std::string::npos; }))
            << want << "\n"
            << ::testing::PrintToString(lines);
}

TEST_F(bonjour_avahi_test, a_name_taken_by_another_host_gets_the_alternative) {
    // Host b publishes the name first and keeps it.
    std::string cmd =
        "avahi-publish -s 'Camera @ studio' " + std::string(TYPE) + " 3000 >/dev/null 2>&1 & echo $!";
    ASSERT_EQ(net().run("b", cmd, &publisher_pid_), 0);
    publisher_pid_.erase(publisher_pid_.find_last_not_of(" \n") + 1);
    ASSERT_TRUE(browse_until([&](const auto& v) {
        for (const browsed_service& s : v)
            if (s.name == "Camera @ studio" && s.port == 3000) return true;
        return false;
    }));
    tdu_log_capture_start();
    auto cam = source("Camera", "studio", 2001);
    cam->start();
    std::vector<browsed_service> seen;
    EXPECT_TRUE(browse_until(
        [&](const auto& v) {
            auto alt = named(v, "Camera @ studio #2");
            return alt.size() == 1 && alt[0].port == 2001;
        },
        &seen))
        << "ours was not published under the alternative name";
    // The log gives the name that was published in the end, not the first.
    const std::string want = "Bonjour: \"Camera\" published on UDP port 2001 as \"Camera @ studio #2\"";
    std::vector<std::string> lines = log_until_has({want});
    tdu_log_capture_take();
    std::vector<std::string> published;
    for (const std::string& l : lines)
        if (l.find(" published on UDP port ") != std::string::npos) published.push_back(l);
    ASSERT_FALSE(published.empty()) << ::testing::PrintToString(lines);
    EXPECT_NE(published.back().find(want), std::string::npos) << ::testing::PrintToString(published);
    bool theirs = false;
    for (const browsed_service& s : seen)
        theirs |= s.name == "Camera @ studio" && s.port == 3000;
    EXPECT_TRUE(theirs);
}

TEST_F(bonjour_avahi_test, a_long_name_is_cut_and_its_boundaries_recomputed) {
    // 7 + 40 × 2 bytes: far beyond one DNS label.
    std::string src = "Kamera ";
    for (int i = 0; i < 40; ++i)
        src += "\xc3\xa9";
    auto cam = source(src, "studio", 2001);
    cam->start();
    std::vector<browsed_service> seen;
    auto ours = [](const std::vector<browsed_service>& v) {
        std::vector<browsed_service> out;
        for (const browsed_service& s : v)
            if (s.protocol == "IPv4" && s.name.size() > 9 && s.name.ends_with(" @ studio")) out.push_back(s);
        return out;
    };
    ASSERT_TRUE(browse_until([&](const auto& v) { return ours(v).size() == 1; }, &seen));
    browsed_service s = ours(seen)[0];
    // 63 bytes at most, cut between two characters: "Kamera " and 23 é.
    EXPECT_LE(s.name.size(), 63u);
    std::string want_src = "Kamera ";
    for (int i = 0; i < 23; ++i)
        want_src += "\xc3\xa9";
    EXPECT_EQ(s.name, want_src + " @ studio");
    EXPECT_EQ(txt_value(s, "nbd"), "33,39,0,30");
}

TEST_F(bonjour_avahi_test, a_daemon_started_after_the_source_publishes_it) {
    ASSERT_TRUE(net().daemon_stop("a"));
    tdu_log_capture_start();
    auto cam = source("Camera", "studio", 2001);
    cam->start();
    // The source waits; the log says so (once, as checked below) and names
    // its port, which a firewall must let through.
    const std::string waits = "Bonjour: \"Camera\" listens on UDP port 2001, not yet published";
    log_until_has({"avahi-daemon is not running", waits});
    ASSERT_TRUE(net().daemon_start("a"));
    bool seen = browse_until([&](const auto& v) { return named(v, "Camera @ studio").size() == 1; });
    const std::string published = "Bonjour: \"Camera\" published on UDP port 2001 as \"Camera @ studio\"";
    log_until_has({published});
    std::string log = tdu_log_capture_take();
    EXPECT_TRUE(seen);
    // Each once, in this order.
    size_t last = 0;
    for (const std::string& once : {std::string("avahi-daemon is not running"), waits, published}) {
        size_t first = log.find(once);
        ASSERT_NE(first, std::string::npos) << once << "\n" << log;
        EXPECT_EQ(log.find(once, first + 1), std::string::npos) << once << "\n" << log;
        EXPECT_GE(first, last) << once << "\n" << log;
        last = first;
    }
}

TEST_F(bonjour_avahi_test, a_restarted_daemon_publishes_again) {
    auto cam = source("Camera", "studio", 2001);
    cam->start();
    ASSERT_TRUE(browse_until([&](const auto& v) { return named(v, "Camera @ studio").size() == 1; }));
    ASSERT_TRUE(net().daemon_stop("a"));
    ASSERT_TRUE(browse_until([&](const auto& v) { return named(v, "Camera @ studio").empty(); }));
    ASSERT_TRUE(net().daemon_start("a"));
    EXPECT_TRUE(browse_until([&](const auto& v) { return named(v, "Camera @ studio").size() == 1; }));
    // And once more, for a client made anew after the first restart.
    ASSERT_TRUE(net().daemon_stop("a"));
    ASSERT_TRUE(browse_until([&](const auto& v) { return named(v, "Camera @ studio").empty(); }));
    ASSERT_TRUE(net().daemon_start("a"));
    EXPECT_TRUE(browse_until([&](const auto& v) { return named(v, "Camera @ studio").size() == 1; }));
}

// The script's folder may be given relative to the caller's working folder:
// the daemons and buses run elsewhere, so every command must still find it.
TEST(netns_avahi_script, a_relative_folder_serves_every_command) {
    std::string why = netns_avahi::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    temp_folder top("mirevo_netns_rel.");
    ASSERT_FALSE(top.path.empty());
    const std::string& parent = top.path;
    const std::string script = netns_test::shell_quote(netns_test::script_path());
    auto in_parent = [&](const std::string& args, std::string* out = nullptr) {
        return netns_test::run_command(
            "cd " + netns_test::shell_quote(parent) + " && " + script + " " + args + " 2>&1", out);
    };
    std::string out;
    ASSERT_EQ(in_parent("start net --owner " + std::to_string(getpid()), &out), 0) << out;
    EXPECT_EQ(in_parent("daemon-stop net a", &out), 0) << out;
    EXPECT_EQ(in_parent("daemon-start net a", &out), 0) << out;
    EXPECT_EQ(in_parent("bus net a", &out), 0) << out;
    EXPECT_EQ(out, dbus_unix_address(parent + "/net/a/bus.sock") + "\n");
    // Host b's daemon answers a browse over its bus, which exec names.
    EXPECT_EQ(in_parent("exec net b avahi-browse -at", &out), 0) << out;
    EXPECT_EQ(in_parent("stop net", &out), 0) << out;
    EXPECT_FALSE(std::filesystem::exists(parent + "/net"));
}

} // namespace
