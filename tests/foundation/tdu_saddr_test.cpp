/*
 * Checks the socket address helpers: layout, texts, name resolution, comparison, classification
 * and preference order for IPv4 and IPv6. Small helpers build an address from text and turn it
 * back, so most tests are tables of texts and expected results. The tests use the loopback
 * interface under the name "lo" and, for "localhost", take their expectations from the machine's
 * own resolver. At the end 300 generated addresses are compared with Python's ipaddress module,
 * field by field and in sorted order.
 */
#include "foundation/tdu_saddr.hpp"

#include "foundation/tdu_err.hpp"
#include "support/py_child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds an address from a numeric text or name. A failure is reported with the host but doesn't
// stop the test.
tdu_saddr addr(const char* host, uint16_t port = 0) {
    tdu_saddr sa;
    memset(&sa, 0xAB, sizeof sa); // init must not depend on a cleared record
    int32_t r = tdu_saddr_init_by_name(&sa, host, port, 0);
    EXPECT_EQ(r, 0) << host;
    return sa;
}

std::string host_text(const tdu_saddr& sa, int flags = 0) {
    char buf[128];
    int32_t n = tdu_saddr_to_host_addr(&sa, buf, sizeof buf, flags);
    EXPECT_GE(n, 0);
    return buf;
}

// The returned length must equal the length of the text, which holds only while the text fits the
// buffer.
std::string authority(const tdu_saddr& sa, uint16_t default_port, int flags = 0) {
    char buf[128];
    int32_t n = tdu_saddr_to_uri_authority(&sa, buf, sizeof buf, default_port, flags);
    EXPECT_EQ(n, static_cast<int32_t>(strlen(buf)));
    return buf;
}

// The record as raw bytes: the port is at offset 2, an IPv4 address at 4 and an IPv6 address at 8.
const uint8_t* bytes(const tdu_saddr& sa) {
    return reinterpret_cast<const uint8_t*>(&sa);
}

// The records are filled with 0xFF or 0x5A first, so a byte that init or copy forgets to clear
// shows up.
TEST(tdu_saddr, InitPortAndLayout) {
    tdu_saddr sa;
    memset(&sa, 0xFF, sizeof sa);
    tdu_saddr_init(&sa, AF_INET);
    tdu_saddr_set_port(&sa, 1977);
    EXPECT_EQ(tdu_saddr_port(&sa), 1977);
    // The port is stored high byte first: 1977 = 0x07B9 gives 07 and then B9.
    EXPECT_EQ(bytes(sa)[2], 0x07);
    EXPECT_EQ(bytes(sa)[3], 0xB9);
    // The lengths are those of sockaddr_in, 16 bytes, and sockaddr_in6, 28 bytes, and not the size
    // of the whole record.
    EXPECT_EQ(tdu_saddr_len(&sa), 16);
    EXPECT_TRUE(tdu_saddr_is_inet4(&sa));
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(bytes(sa)[i], 0) << i;

    tdu_saddr_init(&sa, AF_INET6);
    tdu_saddr_set_port(&sa, 65535);
    EXPECT_EQ(tdu_saddr_port(&sa), 65535);
    EXPECT_EQ(tdu_saddr_len(&sa), 28);
    EXPECT_TRUE(tdu_saddr_is_inet6(&sa));
    // Covers the flow label, the address and the scope id, so a fresh record is "::" without a
    // zone.
    for (int i = 4; i < 28; i++)
        EXPECT_EQ(bytes(sa)[i], 0) << i;
    EXPECT_EQ(host_text(sa), "::");

    // Copying keeps the address's own length and clears the rest.
    tdu_saddr src = addr("fe80::1%lo", 9000);
    tdu_saddr dst;
    memset(&dst, 0x5A, sizeof dst);
    tdu_saddr_copy(&dst, &src);
    EXPECT_EQ(memcmp(&dst, &src, 28), 0);
    for (int i = 28; i < 128; i++)
        ASSERT_EQ(bytes(dst)[i], 0) << i;
    tdu_saddr v4 = addr("10.1.2.3", 80);
    memset(&dst, 0x5A, sizeof dst);
    tdu_saddr_assign(&dst, &v4);
    // An IPv4 address uses 16 bytes; the other 112 of the 128 must be zero so that comparing whole
    // records doesn't depend on old content.
    for (int i = 16; i < 128; i++)
        ASSERT_EQ(bytes(dst)[i], 0) << i;
    EXPECT_EQ(tdu_saddr_compare_raw(&dst, &v4), 0);

    // A zeroed record has family 0. Asking for its length or whether it is an internet address is
    // allowed, while asking for its port is fatal, as the next test shows.
    tdu_saddr empty;
    memset(&empty, 0, sizeof empty);
    EXPECT_EQ(tdu_saddr_len(&empty), 0);
    EXPECT_FALSE(tdu_saddr_is_inet(&empty));
}

// A family other than IPv4 and IPv6 ends the process with the family's number in the message. Each
// call runs in a child process, so the test itself goes on.
TEST(tdu_saddr, OtherFamiliesAreFatal) {
    tdu_saddr sa;
    memset(&sa, 0, sizeof sa);
    EXPECT_DEATH(tdu_saddr_init(&sa, AF_UNIX), "address family 1 not supported");
    EXPECT_DEATH(tdu_saddr_port(&sa), "address family 0 not supported");
    EXPECT_DEATH(tdu_saddr_set_port(&sa, 1), "address family 0 not supported");
    char buf[64];
    EXPECT_DEATH(tdu_saddr_to_host_addr(&sa, buf, sizeof buf, 0), "address family 0 not supported");
    EXPECT_DEATH(tdu_saddr_is_loopback(&sa), "address family 0 not supported");
    // Both flags together name two families to be taken first, which an assertion rejects.
    EXPECT_DEATH(tdu_saddr_init_by_name(&sa, "127.0.0.1", 1, TDU_SADDR_IPV4_FIRST | TDU_SADDR_IPV6_FIRST),
                 "!preferred_family");
}

// In an authority an IPv6 address stands in brackets, the zone's percent sign is escaped as %25,
// and the port is left out when it equals the default. Port 0 gets no special treatment: with
// default 1977 it is written as ":0". A zone given as the number 1 comes back as the interface's
// name.
TEST(tdu_saddr, HostAndAuthorityTexts) {
    struct row {
        const char* host;
        uint16_t port;
        uint16_t default_port;
        int flags;
        const char* host_text;
        const char* authority;
    };
    const row rows[] = {
        {"fe80::1%lo", 9000, 1977, 0, "fe80::1%lo", "[fe80::1%25lo]:9000"},
        {"fe80::1%lo", 9000, 1977, TDU_SADDR_NO_ZONE, "fe80::1", "[fe80::1]:9000"},
        {"FE80:0:0:0:0:0:0:1%1", 1977, 1977, 0, "fe80::1%lo", "[fe80::1%25lo]"},
        {"192.168.1.2", 1977, 1977, 0, "192.168.1.2", "192.168.1.2"},
        {"192.168.1.2", 0, 1977, 0, "192.168.1.2", "192.168.1.2:0"},
        {"::1", 80, 1977, 0, "::1", "[::1]:80"},
        {"2001:db8::8:800:200c:417a", 1, 0, 0, "2001:db8::8:800:200c:417a", "[2001:db8::8:800:200c:417a]:1"},
    };
    for (const row& r : rows) {
        tdu_saddr sa = addr(r.host, r.port);
        EXPECT_EQ(host_text(sa, r.flags), r.host_text) << r.host;
        EXPECT_EQ(authority(sa, r.default_port, r.flags), r.authority) << r.host;
    }

    // Texts cut to the buffer, with the full length returned.
    tdu_saddr sa = addr("fe80::1%lo", 9000);
    char small[6];
    // The full text "[fe80::1%25lo]:9000" has 19 characters. The buffer takes five of them and the
    // terminator, so a result not below the buffer size tells the caller that the text was cut.
    EXPECT_EQ(tdu_saddr_to_uri_authority(&sa, small, sizeof small, 1977, 0), 19);
    EXPECT_STREQ(small, "[fe80");
    EXPECT_EQ(tdu_saddr_to_host_addr(&sa, small, sizeof small, 0), 10);
    EXPECT_STREQ(small, "fe80:");
    // With size 0 nothing may be written, but the needed length still comes back, which lets a
    // caller measure first.
    EXPECT_EQ(tdu_saddr_to_host_addr(&sa, small, 0, 0), 10);

    char zone[16];
    EXPECT_TRUE(tdu_saddr_get_zone(&sa, zone, sizeof zone));
    EXPECT_STREQ(zone, "lo");
    // Without a scope id there is no zone to report, and an IPv4 address never has one.
    tdu_saddr plain = addr("fe80::1", 9000);
    EXPECT_FALSE(tdu_saddr_get_zone(&plain, zone, sizeof zone));
    tdu_saddr v4 = addr("127.0.0.1");
    EXPECT_FALSE(tdu_saddr_get_zone(&v4, zone, sizeof zone));
}

// The zone is kept as the interface's index in the scope id; address and port stay as they were.
TEST(tdu_saddr, AssignToZone) {
    tdu_saddr sa = addr("fe80::1", 9000);
    ASSERT_EQ(tdu_saddr_assign_to_zone(&sa, "lo"), 0);
    EXPECT_EQ(sa.in6.sin6_scope_id, if_nametoindex("lo"));
    EXPECT_EQ(tdu_saddr_port(&sa), 9000);
    EXPECT_EQ(authority(sa, 0), "[fe80::1%25lo]:9000");
    // Assigning again replaces the zone instead of making an unreadable text.
    ASSERT_EQ(tdu_saddr_assign_to_zone(&sa, "lo"), 0);
    EXPECT_EQ(host_text(sa), "fe80::1%lo");

    tdu_saddr before = sa;
    // An unknown interface must fail before anything is changed, hence the comparison of the whole
    // record with a copy.
    EXPECT_LT(tdu_saddr_assign_to_zone(&sa, "no-such-interface"), 0);
    EXPECT_EQ(memcmp(&sa, &before, sizeof sa), 0) << "a failure leaves the address alone";
    tdu_saddr v4 = addr("10.0.0.1");
    EXPECT_EQ(tdu_saddr_assign_to_zone(&v4, "lo"), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST(tdu_saddr, ResolutionChoice) {
    // A name that resolves only to IPv4: every flag takes the first result.
    for (int flags : {0, TDU_SADDR_PREFER_IPV6, TDU_SADDR_IPV6_FIRST, TDU_SADDR_IPV4_FIRST}) {
        tdu_saddr sa;
        ASSERT_EQ(tdu_saddr_init_by_name(&sa, "127.0.0.1", 1977, flags), 0);
        EXPECT_EQ(host_text(sa), "127.0.0.1");
        EXPECT_EQ(tdu_saddr_port(&sa), 1977);
    }
    tdu_saddr sa;
    // The address itself is well formed; it is the unknown zone that makes the lookup fail.
    EXPECT_EQ(tdu_saddr_init_by_name(&sa, "fe80::1%no-such-interface", 1, 0), TDU_ERR_SYSTEM);

    // "localhost" through the hosts file: the chosen family follows the flags
    // when both are listed.
    addrinfo* list = nullptr;
    // What "localhost" means differs between machines, so the same lookup is done here first and
    // the expectations come from its list.
    ASSERT_EQ(getaddrinfo("localhost", nullptr, nullptr, &list), 0);
    bool has4 = false, has6 = false;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        has4 |= ai->ai_family == AF_INET;
        has6 |= ai->ai_family == AF_INET6;
    }
    // Saved now because the list is freed on the next line.
    int first_family = list->ai_family;
    freeaddrinfo(list);
    // Without flags the first listed result wins, whichever family it has.
    ASSERT_EQ(tdu_saddr_init_by_name(&sa, "localhost", 5, 0), 0);
    EXPECT_EQ(sa.sa.sa_family, first_family);
    EXPECT_TRUE(tdu_saddr_is_loopback(&sa));
    // A preference can only be tested when that family is in the list at all.
    if (has4) {
        ASSERT_EQ(tdu_saddr_init_by_name(&sa, "localhost", 5, TDU_SADDR_IPV4_FIRST), 0);
        EXPECT_TRUE(tdu_saddr_is_inet4(&sa));
    }
    if (has6) {
        ASSERT_EQ(tdu_saddr_init_by_name(&sa, "localhost", 5, TDU_SADDR_IPV6_FIRST), 0);
        EXPECT_TRUE(tdu_saddr_is_inet6(&sa));
    }
}

// Family, address and port are compared in this order, each only if its flag is set, and the first
// difference decides. Families and ports give their numeric difference, as 5 - 7 = -2 and 9 - 1 =
// 8, while addresses give -1 or 1. The zone takes no part, and without flags any two addresses are
// equal.
TEST(tdu_saddr, Comparisons) {
    struct row {
        const char* a;
        uint16_t pa;
        const char* b;
        uint16_t pb;
        int flags;
        int result;
    };
    // Computed from the constants because the value of AF_INET6 depends on the platform.
    const int v4_v6 = AF_INET - AF_INET6;
    const row rows[] = {
        {"10.0.0.1", 5, "::1", 5, TDU_SADDR_COMP_PORT, 0},
        {"10.0.0.1", 5, "::1", 7, TDU_SADDR_COMP_PORT, -2},
        {"10.0.0.1", 5, "::1", 5, TDU_SADDR_COMP_FAMILY | TDU_SADDR_COMP_ADDR, v4_v6},
        {"::1", 5, "10.0.0.1", 5, TDU_SADDR_COMP_FAMILY, -v4_v6},
        {"10.0.0.1", 5, "10.0.0.2", 1, TDU_SADDR_COMP_FAMILY, 0},
        {"10.0.0.1", 5, "10.0.0.2", 1, TDU_SADDR_COMP_ADDR | TDU_SADDR_COMP_PORT, -1},
        {"10.0.0.200", 5, "10.0.0.2", 9, TDU_SADDR_COMP_ADDR, 1},
        {"128.0.0.0", 5, "127.255.255.255", 9, TDU_SADDR_COMP_ADDR, 1},
        {"10.0.0.2", 9, "10.0.0.2", 1, TDU_SADDR_COMP_ADDR | TDU_SADDR_COMP_PORT, 8},
        {"fe80::1%lo", 1, "fe80::1", 1, TDU_SADDR_COMP_FAMILY | TDU_SADDR_COMP_ADDR | TDU_SADDR_COMP_PORT, 0},
        {"8000::", 1, "7fff::ffff", 1, TDU_SADDR_COMP_ADDR, 1},
        {"::1", 1, "::2", 1, 0, 0},
    };
    for (const row& r : rows) {
        tdu_saddr a = addr(r.a, r.pa);
        tdu_saddr b = addr(r.b, r.pb);
        EXPECT_EQ(tdu_saddr_comp_ex(&a, &b, r.flags), r.result) << r.a << " " << r.b << " " << r.flags;
    }
    tdu_saddr z = addr("fe80::1%lo", 1);
    tdu_saddr p = addr("fe80::1", 1);
    EXPECT_NE(tdu_saddr_compare_raw(&z, &p), 0) << "the raw comparison sees the zone";
    tdu_saddr v4 = addr("10.0.0.1");
    // The raw comparison looks at the family first and returns the same difference as the flagged
    // one.
    EXPECT_EQ(tdu_saddr_compare_raw(&v4, &p), v4_v6);
    EXPECT_EQ(tdu_saddr_compare_raw(&p, &p), 0);
}

TEST(tdu_saddr, Classification) {
    struct row {
        const char* host;
        bool loopback, ll4, ll6;
    };
    const row rows[] = {
        {"127.0.0.1", true, false, false},    {"127.5.5.5", true, false, false},
        {"128.0.0.1", false, false, false},   {"::1", true, false, false},
        {"::2", false, false, false},         {"169.254.1.1", false, true, false},
        {"169.255.1.1", false, false, false}, {"fe80::1", false, false, true},
        {"fe80::1%lo", false, false, true},   {"fe90::1", false, false, false},
        {"febf::1", false, false, false},     {"10.0.0.1", false, false, false},
    };
    for (const row& r : rows) {
        tdu_saddr sa = addr(r.host);
        EXPECT_EQ(tdu_saddr_is_loopback(&sa), r.loopback) << r.host;
        EXPECT_EQ(tdu_saddr_is_ipv4_link_local(&sa), r.ll4) << r.host;
        EXPECT_EQ(tdu_saddr_is_ipv6_link_local(&sa), r.ll6) << r.host;
        EXPECT_TRUE(tdu_saddr_is_inet(&sa));
    }
    // Addresses of this machine's interfaces.
    for (const char* local : {"127.0.0.1", "::1"}) {
        tdu_saddr sa = addr(local);
        EXPECT_TRUE(tdu_saddr_is_local(&sa)) << local;
    }
    for (const char* remote : {"127.0.0.2", "198.51.100.7", "2001:db8::77"}) {
        tdu_saddr sa = addr(remote);
        EXPECT_FALSE(tdu_saddr_is_local(&sa)) << remote;
    }
}

// Both orders put loopback last and IPv4 link-local just before it. They differ only in the
// middle: the second one moves the IPv6 link-local address ahead of the global one.
TEST(tdu_saddr, PreferenceOrder) {
    const char* input[] = {"127.0.0.1", "::1", "fe80::1", "2001:db8::1", "169.254.1.1", "10.0.0.1"};
    auto sorted = [&](int (*cmp)(const tdu_saddr*, const tdu_saddr*)) {
        std::vector<tdu_saddr> v;
        for (const char* h : input)
            v.push_back(addr(h));
        // A negative result means that the first address is preferred, so the best one ends up in
        // front.
        std::sort(v.begin(), v.end(),
                  [&](const tdu_saddr& a, const tdu_saddr& b) { return cmp(&a, &b) < 0; });
        std::vector<std::string> out;
        for (const auto& sa : v)
            out.push_back(host_text(sa));
        return out;
    };
    EXPECT_EQ(sorted(tdu_saddr_pref_compare), (std::vector<std::string>{"10.0.0.1", "2001:db8::1", "fe80::1",
                                                                        "169.254.1.1", "::1", "127.0.0.1"}));
    EXPECT_EQ(
        sorted(tdu_saddr_pref_compare_ll6),
        (std::vector<std::string>{"10.0.0.1", "fe80::1", "2001:db8::1", "169.254.1.1", "::1", "127.0.0.1"}));
    // Same address, different ports: the rank is equal, but the result must be nonzero and change
    // its sign with the order of the arguments. Otherwise the sorted order of such addresses would
    // be left to chance.
    tdu_saddr a = addr("10.0.0.1", 1), b = addr("10.0.0.1", 2);
    EXPECT_EQ(tdu_saddr_pref_compare(&a, &a), 0);
    EXPECT_EQ(tdu_saddr_pref_compare(&a, &b), -tdu_saddr_pref_compare(&b, &a));
    EXPECT_NE(tdu_saddr_pref_compare(&a, &b), 0) << "equal ranks fall back to the bytes";
}

// Python's ipaddress as the judge of texts, loopback and IPv4 link-local
// classification, and of the order by family, address and port.
const char* const kAddressOracle = R"(
import ipaddress, random
rnd = random.Random(20261214)
items = []
while len(items) < 300:
    if rnd.random() < 0.4:
        ip = ipaddress.IPv4Address(rnd.choice([rnd.getrandbits(32), 0x7F000000 | rnd.getrandbits(24),
                                               0xA9FE0000 | rnd.getrandbits(16)]))
        text = str(ip)
    else:
        h = [0 if rnd.random() < 0.5 else rnd.getrandbits(16) for _ in range(8)]
        if rnd.random() < 0.1:
            h = [0xfe80, 0, 0, 0] + h[4:]
        if h[:6] == [0] * 6 or h[:5] == [0] * 5 and h[5] == 0xffff:
            continue  # embedded IPv4 forms are written differently by the two libraries
        ip = ipaddress.IPv6Address(':'.join('%X' % x for x in h))
        text = ip.exploded.upper()
        if h[0] == 0xfe80 and rnd.random() < 0.5:
            text += '%lo'
            ip = ipaddress.IPv6Address(str(ip) + '%lo')
    port = rnd.getrandbits(16)
    ll4 = ip.version == 4 and ip.is_link_local
    items.append((ip, port))
    print('A', text, str(ip), int(ip.is_loopback), int(ll4), ip.packed.hex(), port)
order = sorted(range(len(items)), key=lambda i: (items[i][0].version, int(items[i][0]), items[i][1]))
print('S', ' '.join(map(str, order)))
)";

// Lowercase and without separators, the form that Python's packed.hex() prints.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Each "A" line holds one address: a long uppercase text to parse, the short form expected back,
// the loopback and link-local answers, the packed bytes and the port. The single "S" line holds
// Python's sorted order as indexes into the "A" lines. The script's random generator has a fixed
// seed, so a failure can be repeated.
TEST(tdu_saddr, AgreesWithPythonIpaddress) {
    std::istringstream out(run_python(kAddressOracle));
    std::vector<tdu_saddr> all;
    std::vector<int> python_order;
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "S") {
            int i;
            while (f >> i)
                python_order.push_back(i);
            continue;
        }
        ASSERT_EQ(kind, "A") << line;
        std::string text, compressed, packed;
        int loopback, ll4, port;
        f >> text >> compressed >> loopback >> ll4 >> packed >> port;
        tdu_saddr sa = addr(text.c_str(), static_cast<uint16_t>(port));
        EXPECT_EQ(host_text(sa), compressed) << text;
        EXPECT_EQ(tdu_saddr_is_loopback(&sa), loopback != 0) << text;
        EXPECT_EQ(tdu_saddr_is_ipv4_link_local(&sa), ll4 != 0) << text;
        // Compares the stored bytes directly, so an error in parsing can't be hidden by a matching
        // error in formatting.
        if (tdu_saddr_is_inet4(&sa)) {
            EXPECT_EQ(hex(bytes(sa) + 4, 4), packed) << text;
        } else {
            EXPECT_EQ(hex(bytes(sa) + 8, 16), packed) << text;
        }
        EXPECT_EQ(tdu_saddr_port(&sa), port);
        // Kept in the order of the lines, because the indexes on the "S" line refer to it.
        all.push_back(sa);
    }
    // Also catches a script that failed: with no lines the loop above would have checked nothing.
    ASSERT_EQ(all.size(), 300u);
    std::vector<int> order(all.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int>(i);
    // Matches Python's sort key of version, address value and port. The zone is in neither, so
    // fe80 addresses with and without one are ordered alike.
    const int flags = TDU_SADDR_COMP_FAMILY | TDU_SADDR_COMP_ADDR | TDU_SADDR_COMP_PORT;
    // Sorts indexes and not addresses, and does it stably as Python's sorted does, so equal
    // entries keep their order on both sides and the two lists can be compared directly.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return tdu_saddr_comp_ex(&all[a], &all[b], flags) < 0; });
    EXPECT_EQ(order, python_order);
}

} // namespace
