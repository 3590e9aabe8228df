/*
 * Checks how network addresses become a list of interfaces, and how a window shows sources as rows
 * and those interfaces as URL columns. The interface tests feed hand-built address chains to
 * net_interface_list_from, so their results don't depend on the machine's network. The fixture's
 * window tests run two test sources on separate ports and read the window through its cell, column
 * and view functions. The exit sequence is driven by a manual clock shared with the window: the
 * test advances it one step, waits for the effect on the main queue, then takes the next step.
 */
#include "app/service_list_window_controller.hpp"

#include "app_test_tools.hpp"
#include "app/app_delegate.hpp"
#include "support/queue_owner.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <ifaddrs.h>
#include <list>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// An address list like getifaddrs's, built from (interface, address) pairs;
// an empty address text gives an entry without address, "packet" one of
// another family.
struct fake_ifaddrs {
    // The chain points into these containers. A std::list never moves its elements when it grows,
    // so the pointers stay valid; a vector would break them, short names included, because their
    // characters lie inside the string object.
    std::list<ifaddrs> entries;
    std::list<sockaddr_storage> addrs;
    std::list<std::string> names;

    fake_ifaddrs(std::initializer_list<std::pair<const char*, const char*>> list) {
        ifaddrs* prev = nullptr;
        for (const auto& [name, addr] : list) {
            ifaddrs& e = entries.emplace_back();
            memset(&e, 0, sizeof e);
            e.ifa_name = names.emplace_back(name).data();
            std::string a = addr;
            // Without an address text the block is skipped and ifa_addr stays null from the
            // memset, as getifaddrs may also report it.
            if (!a.empty()) {
                sockaddr_storage& ss = addrs.emplace_back();
                memset(&ss, 0, sizeof ss);
                if (a == "packet") {
                    ss.ss_family = AF_PACKET;
                } else if (a.find(':') != std::string::npos) {
                    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
                    s6->sin6_family = AF_INET6;
                    // inet_pton takes no zone, so "fe80::1%1" is split: "fe80::1" is parsed and 1
                    // becomes the scope id. The zone must be a number here, since stoul throws on
                    // a name.
                    size_t zone = a.find('%');
                    if (zone != std::string::npos) s6->sin6_scope_id = std::stoul(a.substr(zone + 1));
                    inet_pton(AF_INET6, a.substr(0, zone).c_str(), &s6->sin6_addr);
                } else {
                    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
                    s4->sin_family = AF_INET;
                    inet_pton(AF_INET, a.c_str(), &s4->sin_addr);
                }
                e.ifa_addr = reinterpret_cast<sockaddr*>(&ss);
            }
            if (prev) prev->ifa_next = &e;
            prev = &e;
        }
    }
    const ifaddrs* head() const { return entries.empty() ? nullptr : &entries.front(); }
};

// The preferred address of an interface as plain text, without the zone, so link-local results
// don't depend on an interface number.
std::string first_addr(const NetInterface& ni) {
    char buf[128];
    tdu_saddr_to_host_addr(ni.addr(), buf, sizeof buf, TDU_SADDR_NO_ZONE);
    return buf;
}

// Fourteen entries shrink to three interfaces. Entries of one name are merged even when others lie
// between them, and the place of the first one decides the order.
TEST(net_interface_list, physical_interfaces_in_order_of_appearance_with_the_preferred_address_first) {
    fake_ifaddrs list({{"lo", "127.0.0.1"},
                       {"enp3s0", "packet"},
                       {"enp3s0", "fe80::1"},
                       {"wlp2s0", "192.168.1.20"},
                       {"enp3s0", "10.0.0.5"},
                       {"docker0", "172.17.0.1"},
                       {"virbr0", "192.168.122.1"},
                       {"veth12", "10.9.9.9"},
                       {"tun0", "10.8.0.2"},
                       {"br0", "10.1.1.1"},
                       {"eth1", ""},
                       {"eth1", "2001:db8::7"},
                       {"eth1", "169.254.3.3"},
                       {"enp3s0", "2001:db8::5"}});
    auto nis = net_interface_list_from(list.head(), [](const std::string& n) { return n == "wlp2s0"; });
    ASSERT_EQ(nis.size(), 3u);
    EXPECT_EQ(nis[0].name, "enp3s0");
    EXPECT_EQ(nis[0].colID, "url-col.enp3s0");
    EXPECT_FALSE(nis[0].wifi);
    // enp3s0 has four entries, but the "packet" one is no IP address and isn't counted.
    EXPECT_EQ(nis[0].addrList.size(), 3u);
    // IPv4 before IPv6 before IPv6 link-local.
    EXPECT_EQ(first_addr(nis[0]), "10.0.0.5");
    EXPECT_EQ(nis[1].name, "wlp2s0");
    EXPECT_TRUE(nis[1].wifi);
    EXPECT_EQ(nis[2].name, "eth1");
    // IPv6 before IPv4 link-local.
    EXPECT_EQ(first_addr(nis[2]), "2001:db8::7");
}

TEST(net_interface_list, names_that_count_as_physical) {
    for (const char* n : {"en0", "enp0s31f6", "eth0", "wlan0", "wlp2s0"})
        EXPECT_TRUE(net_interface_is_physical(n)) << n;
    // The last two names are the short edge cases: a lone "e" and an empty name match no physical
    // prefix.
    for (const char* n : {"lo", "docker0", "br-1", "virbr0", "veth0", "tun0", "wg0", "vmnet1", "e", ""})
        EXPECT_FALSE(net_interface_is_physical(n)) << n;
    EXPECT_FALSE(net_interface_is_physical(nullptr));
}

// Builds one interface through the real list function. The name must count as physical, or at(0)
// throws. The fake chain dies on return, so the result has to hold its own name and addresses.
NetInterface iface(const char* name, const char* addr, bool wifi = false) {
    fake_ifaddrs list({{name, addr}});
    auto nis = net_interface_list_from(list.head(), [wifi](const std::string&) { return wifi; });
    return nis.at(0);
}

// Two sources, three interfaces and the window over them. The window gets pointers to the clock
// and the interface list, which are therefore members that outlive it.
class window_test : public ::testing::Test {
  protected:
    void SetUp() override {
        app_test::qt_app();
        int32_t port = server_test::test_first_port();
        a = std::make_unique<app_test::test_source>(port);
        // Starts from the port the first source really got, so the two can't ask for the same one.
        b = std::make_unique<app_test::test_source>(a->service->port() + 1);
        a->service->setSourceInfo("1920x1080");
        // One address for each URL form: IPv4, link-local IPv6 with a zone, and global IPv6.
        nis = {iface("eth0", "10.1.2.3"), iface("wlan0", "fe80::1%1", true), iface("en1", "2001:db8::9")};
        swc = ServiceListWindowController::initWithServiceList({a->service, b->service}, &clock, &nis);
        swc->replyToTerminate = [this](bool yes) { replies.push_back(yes); };
    }
    void TearDown() override {
        // The window goes before the sources it lists, and settling in between lets queued work
        // finish while they still exist.
        swc.reset();
        server_test::settle();
        b.reset();
        a.reset();
        // The servers' stops, which the sources' ends start, finish before
        // the test does.
        EXPECT_TRUE(server_test::settle_until_servers_stopped());
    }
    // A bar closes each cell, so an empty one stays visible: "Ready||vxcc" means that the
    // controller cell is empty.
    std::string row_text(int row) {
        std::string out;
        for (const std::string& id : swc->columnIdentifiers())
            out += swc->cellText(id, row) + "|";
        return out;
    }
    tdu_manual_clock clock;
    std::unique_ptr<app_test::test_source> a, b;
    std::vector<NetInterface> nis;
    std::shared_ptr<ServiceListWindowController> swc;
    std::vector<bool> replies;
};

TEST_F(window_test, columns_headers_and_widths) {
    EXPECT_EQ(swc->columnIdentifiers(),
              (std::vector<std::string>{"name-col", "state-col", "owner-col", "url-col.eth0", "url-col.wlan0",
                                        "url-col.en1"}));
    std::vector<std::string> headers;
    std::vector<int> widths;
    for (const std::string& id : swc->columnIdentifiers()) {
        headers.push_back(swc->columnHeader(id));
        widths.push_back(swc->columnWidth(id));
    }
    EXPECT_EQ(headers,
              (std::vector<std::string>{"Source", "State", "Controller", "eth0", "Wi-Fi / wlan0", "en1"}));
    EXPECT_EQ(widths, (std::vector<int>{200, 100, 180, 180, 180, 180}));
    // An unknown column gives a question mark instead of failing.
    EXPECT_EQ(swc->cellText("other-col", 0), "?");
    EXPECT_EQ(swc->columnHeader("other-col"), "?");
}

TEST_F(window_test, cells_follow_the_state_owner_and_port_and_the_view_follows_the_notifications) {
    int pa = a->service->port(), pb = b->service->port();
    std::string name = a->provider->sourceName();
    // The zone reads as the name of interface 1.
    char zone[IF_NAMESIZE] = "1";
    // If the lookup fails, the buffer keeps "1", the numeric form of the zone. In the URL the
    // zone's percent sign is itself escaped, hence "%25" before the name.
    if_indextoname(1, zone);
    EXPECT_EQ(row_text(0), name + " (1920x1080)|Ready||vxcc://10.1.2.3:" + std::to_string(pa) +
                               "|vxcc://[fe80::1%25" + zone + "]:" + std::to_string(pa) +
                               "|vxcc://[2001:db8::9]:" + std::to_string(pa) + "|");
    // Both rows use the same interfaces; the port alone tells their URLs apart.
    EXPECT_EQ(swc->cellText("url-col.eth0", 1), "vxcc://10.1.2.3:" + std::to_string(pb));

    swc->windowDidLoad();
    server_test::test_controller ctl;
    ctl.connect(static_cast<uint16_t>(pa));
    ctl.hello(1, 9);
    ASSERT_TRUE(server_test::wait_main([&] { return a->service->state() == AV_SERVICE_STATE_OPENING; }));
    // Neither owner nor address while opening.
    EXPECT_EQ(swc->viewRows()[0],
              (std::vector<std::string>{name + " (1920x1080)", "Opening", "", "", "", ""}));

    // Running: the owner is the controller's address until its NAME comes.
    a->service->clientDidConnect();
    EXPECT_EQ(swc->viewRows()[0][2], "127.0.0.1");
    EXPECT_EQ(swc->viewRows()[0][3], "vxcc://10.1.2.3:" + std::to_string(pa));
    ctl.send(PPCP_CMD_NAME, "hname=studio-desk");
    ASSERT_TRUE(server_test::wait_main([&] { return a->service->controllerName() == "studio-desk"; }));
    EXPECT_EQ(swc->viewRows()[0][2], "studio-desk");
    EXPECT_EQ(swc->viewRows()[1][1], "Ready");

    // The window with both sources, kept for whoever looks at the run.
    std::filesystem::path dir = std::filesystem::path(MIREVO_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(swc->grabWindowPNG((dir / "service_list_window.png").string()));
}

TEST_F(window_test, graceful_exit_disposes_at_the_first_tick_and_replies_one_tick_after_the_first_check) {
    server_test::test_controller ctl;
    ctl.connect(static_cast<uint16_t>(a->service->port()));
    ctl.hello(1, 9);
    ASSERT_TRUE(server_test::wait_main([&] { return a->service->state() == AV_SERVICE_STATE_OPENING; }));

    // The first tick runs inside this call: both sources are disposed and the state is 1 before
    // the clock has moved.
    swc->gracefullyExit();
    EXPECT_EQ(a->service->state(), AV_SERVICE_STATE_DISPOSED);
    EXPECT_EQ(b->service->state(), AV_SERVICE_STATE_DISPOSED);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE), "res=1");
    EXPECT_EQ(swc->exitState(), 1);

    // Ticks 1 to 4 wait, tick 5 finds no pending work, the reply comes at
    // the tick after: 600 ms after the request.
    std::vector<int32_t> seen;
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(replies.empty());
        tdu_manual_clock_advance(&clock, 100 * NSEC_PER_MSEC);
        // Waits for a changed state or for the reply. The second condition is needed at the last
        // step, where the state stays 50 and the reply alone shows that the tick ran.
        ASSERT_TRUE(server_test::wait_main(
            [&] { return swc->exitState() != (seen.empty() ? 1 : seen.back()) || !replies.empty(); }));
        seen.push_back(swc->exitState());
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{2, 3, 4, 5, 50, 50}));
    EXPECT_EQ(replies, std::vector<bool>{true});
    // No tick after the reply.
    tdu_manual_clock_advance(&clock, NSEC_PER_SEC);
    // The clock has jumped by ten tick lengths, so a timer still running would have had its chance
    // to reply again.
    server_test::settle();
    EXPECT_EQ(replies.size(), 1u);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the fixture gets a
// second name for the test below.
class window_DeathTest : public window_test {};

// The window's and the application delegate's entry points, off the Qt thread.
TEST_F(window_DeathTest, main_thread_entry_points_refuse_other_queues) {
    AppDelegate app(":4097");
    queue_owner_test::expect_main_queue_owned({
        {"ServiceListWindowController::initWithServiceList",
         [&] { ServiceListWindowController::initWithServiceList({}, &clock, &nis); }},
        {"ServiceListWindowController::windowDidLoad", [&] { swc->windowDidLoad(); }},
        {"ServiceListWindowController::avServiceStateDidChange",
         [&] { swc->avServiceStateDidChange(a->service.get()); }},
        {"ServiceListWindowController::gracefullyExit", [&] { swc->gracefullyExit(); }},
        {"AppDelegate::displayServices", [&] { app.displayServices(); }},
        {"AppDelegate::applicationShouldTerminate", [&] { app.applicationShouldTerminate(); }},
    });
}

TEST(window_exit, an_empty_list_replies_too) {
    // No fixture here, so the test sets up the Qt application and the main queue itself before it
    // creates the window.
    app_test::qt_app();
    dispatch_main_init();
    tdu_manual_clock clock;
    std::vector<NetInterface> none;
    auto swc = ServiceListWindowController::initWithServiceList({}, &clock, &none);
    int replies = 0;
    swc->replyToTerminate = [&](bool) { replies++; };
    swc->gracefullyExit();
    // The same six steps of 100 ms as with sources: having nothing to dispose of must not skip the
    // reply or repeat it.
    for (int i = 0; i < 6; i++) {
        tdu_manual_clock_advance(&clock, 100 * NSEC_PER_MSEC);
        server_test::settle();
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(swc->exitState(), 50);
}

} // namespace
