/*
 * Builds, converts, compares and classifies socket addresses held in one 128-byte union. The
 * family field decides which member is read and how many bytes count, so it must be set before
 * almost any other call. Text output goes through _host_text and _store, and moving an address to
 * another zone is a round trip: the address becomes text, gets the new zone, and is resolved again
 * by tdu_saddr_init_by_name.
 */
#include "foundation/tdu_saddr.hpp"

#include "foundation/tdu_err.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <string>

namespace {

int _family(const tdu_saddr* sa) {
    return sa->sa.sa_family;
}

// Fatal for any family but IPv4 and IPv6.
void _check_family(const tdu_saddr* sa) {
    int f = _family(sa);
    if (f != AF_INET && f != AF_INET6)
        TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "address family %d not supported", f);
}

int32_t _len_of_family(int family) {
    switch (family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    case AF_UNSPEC:
        return 0;
    default:
        // An unknown family counts as the whole record, so tdu_saddr_copy loses nothing of it.
        return sizeof(sockaddr_storage);
    }
}

// Numeric host text into a std::string; 0 or the reported error.
int32_t _host_text(const tdu_saddr* sa, int flags, std::string* out) {
    _check_family(sa);
    if (_family(sa) == AF_INET) {
        const auto* b = reinterpret_cast<const uint8_t*>(&sa->in4.sin_addr);
        char t[16];
        snprintf(t, sizeof t, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        *out = t;
        return 0;
    }
    char host[1025];
    // The library call also writes the zone, as in "fe80::1%eth0"; TDU_SADDR_NO_ZONE cuts the text
    // at the '%'.
    int rc = getnameinfo(&sa->sa, sizeof(sockaddr_in6), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0)
        return tdu_err_report(TDU_ERR_SYSTEM, "tdu_saddr_to_host_addr", __FILE__, __LINE__, 1,
                              "getnameinfo() error %d", rc);
    *out = host;
    if (flags & TDU_SADDR_NO_ZONE) {
        size_t pct = out->find('%');
        if (pct != std::string::npos) out->resize(pct);
    }
    return 0;
}

int32_t _store(const std::string& text, char* buf, int32_t size) {
    if (size > 0) {
        size_t n = text.size() < static_cast<size_t>(size) - 1 ? text.size() : static_cast<size_t>(size) - 1;
        memcpy(buf, text.data(), n);
        buf[n] = 0;
    }
    return static_cast<int32_t>(text.size());
}

bool _is_ipv4_link_local(const tdu_saddr* sa) {
    const auto* b = reinterpret_cast<const uint8_t*>(&sa->in4.sin_addr);
    return _family(sa) == AF_INET && b[0] == 169 && b[1] == 254;
}

bool _is_ipv6_link_local(const tdu_saddr* sa) {
    const uint8_t* b = sa->in6.sin6_addr.s6_addr;
    return _family(sa) == AF_INET6 && b[0] == 0xFE && b[1] == 0x80;
}

int _pref_compare(const tdu_saddr* a, const tdu_saddr* b, bool ll6_first) {
    // The tdu_saddr_is_inet test must come first, because tdu_saddr_is_loopback is fatal for other
    // families.
    bool la = tdu_saddr_is_inet(a) && tdu_saddr_is_loopback(a);
    bool lb = tdu_saddr_is_inet(b) && tdu_saddr_is_loopback(b);
    if (la != lb) return la ? 1 : -1;
    // From here on la equals lb, so testing la alone covers both addresses.
    auto rank = [&](const tdu_saddr* s) {
        int f = _family(s);
        if (la) return f == AF_INET6 ? 1 : f == AF_INET ? 2 : 3;
        if (f == AF_INET) return _is_ipv4_link_local(s) ? 4 : 1;
        if (f == AF_INET6) {
            if (_is_ipv6_link_local(s)) return ll6_first ? 2 : 3;
            return ll6_first ? 3 : 2;
        }
        return 5;
    };
    int ra = rank(a);
    int rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    // The tie break reads all 128 bytes, port and unused tail included, so two records are equal
    // only when their tails agree too.
    int c = memcmp(a, b, sizeof(tdu_saddr));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

void tdu_saddr_init(tdu_saddr* sa, int family) {
    // Only the family's own structure is cleared; the bytes of the record behind it keep what they
    // held.
    if (family == AF_INET6) {
        memset(&sa->in6, 0, sizeof sa->in6);
        sa->in6.sin6_family = AF_INET6;
    } else if (family == AF_INET) {
        memset(&sa->in4, 0, sizeof sa->in4);
        sa->in4.sin_family = AF_INET;
    } else {
        TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "address family %d not supported", family);
    }
}

// Picks one result in up to three steps: the first address of the _FIRST family, then the first of
// the family named by the second flag test, then the head of the list. With IPV6_FIRST and
// PREFER_IPV4 a host that has only IPv4 addresses is found in the second step. Giving both _FIRST
// flags fails the assertion.
int32_t tdu_saddr_init_by_name(tdu_saddr* sa, const char* host, uint16_t port, int flags) {
    int preferred_family = 0;
    if (flags & TDU_SADDR_IPV6_FIRST) preferred_family = AF_INET6;
    if (flags & TDU_SADDR_IPV4_FIRST) {
        TDU_ASSERT(!preferred_family);
        preferred_family = AF_INET;
    }
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, nullptr, &list);
    if (rc != 0) return TDU_ERR(TDU_ERR_SYSTEM, "getaddrinfo returns %d", rc);
    auto first_of = [&](int family) -> const addrinfo* {
        for (const addrinfo* ai = list; ai; ai = ai->ai_next)
            if (ai->ai_family == family && ai->ai_addr) return ai;
        return nullptr;
    };
    const addrinfo* chosen = nullptr;
    if (preferred_family) chosen = first_of(preferred_family);
    if (!chosen) {
        int pref = 0;
        if (flags & (TDU_SADDR_PREFER_IPV4 | TDU_SADDR_IPV4_FIRST))
            pref = AF_INET;
        else if (flags & (TDU_SADDR_PREFER_IPV6 | TDU_SADDR_IPV6_FIRST))
            pref = AF_INET6;
        if (pref) chosen = first_of(pref);
    }
    if (!chosen) chosen = list;
    // getaddrinfo hands out only IPv4 and IPv6 addresses to a query without
    // hints; anything else is not ours to copy.
    if (!chosen || !chosen->ai_addr || (chosen->ai_family != AF_INET && chosen->ai_family != AF_INET6) ||
        chosen->ai_addrlen > sizeof(tdu_saddr)) {
        freeaddrinfo(list);
        return TDU_ERR(TDU_ERR_SYSTEM, "%s", "getaddrinfo returns no usable address");
    }
    // Reached only with an accepted result, so a failed call leaves sa as it was. The list is
    // freed after the copy because chosen points into it.
    memset(sa, 0, sizeof *sa);
    memcpy(sa, chosen->ai_addr, chosen->ai_addrlen);
    freeaddrinfo(list);
    tdu_saddr_set_port(sa, port);
    return 0;
}

void tdu_saddr_set_port(tdu_saddr* sa, uint16_t port) {
    _check_family(sa);
    // The port sits at the same place in both families.
    if (_family(sa) == AF_INET)
        sa->in4.sin_port = htons(port);
    else
        sa->in6.sin6_port = htons(port);
}

uint16_t tdu_saddr_port(const tdu_saddr* sa) {
    _check_family(sa);
    return ntohs(_family(sa) == AF_INET ? sa->in4.sin_port : sa->in6.sin6_port);
}

int32_t tdu_saddr_len(const tdu_saddr* sa) {
    return _len_of_family(_family(sa));
}

void tdu_saddr_copy(tdu_saddr* dst, const tdu_saddr* src) {
    if (dst == src) return;
    int32_t len = tdu_saddr_len(src);
    // An IPv4 address copies 16 bytes and clears the other 112, so that comparisons of whole
    // records do not see old bytes.
    int32_t zero_len = static_cast<int32_t>(sizeof(tdu_saddr)) - len;
    TDU_ASSERT(zero_len >= 0);
    memcpy(dst, src, static_cast<size_t>(len));
    memset(reinterpret_cast<char*>(dst) + len, 0, static_cast<size_t>(zero_len));
}

void tdu_saddr_assign(tdu_saddr* dst, const tdu_saddr* src) {
    tdu_saddr_copy(dst, src);
}

void tdu_saddr_assign(tdu_saddr* dst, const sockaddr* src) {
    if (src->sa_family != AF_INET && src->sa_family != AF_INET6)
        TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "address family %d not supported", src->sa_family);
    // Only the family's length is read, as src may be no larger than a sockaddr_in. It must not
    // lie inside dst, which is cleared before the copy.
    int32_t len = _len_of_family(src->sa_family);
    memset(dst, 0, sizeof *dst);
    memcpy(dst, src, static_cast<size_t>(len));
}

int tdu_saddr_compare_raw(const tdu_saddr* a, const tdu_saddr* b) {
    if (_family(a) != _family(b)) return _family(a) - _family(b);
    return memcmp(a, b, static_cast<size_t>(tdu_saddr_len(a)));
}

int tdu_saddr_comp_ex(const tdu_saddr* a, const tdu_saddr* b, int flags) {
    // An address comparison includes the family, since addresses of different families have
    // different sizes. With the port flag alone, addresses of different families can be equal.
    if (flags & (TDU_SADDR_COMP_FAMILY | TDU_SADDR_COMP_ADDR)) {
        if (_family(a) != _family(b)) return _family(a) - _family(b);
    }
    if (flags & TDU_SADDR_COMP_ADDR) {
        _check_family(a);
        // Bytes in network order compare as unsigned numbers.
        int c = _family(a) == AF_INET ? memcmp(&a->in4.sin_addr, &b->in4.sin_addr, 4)
                                      : memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, 16);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (flags & TDU_SADDR_COMP_PORT) {
        int d = static_cast<int>(tdu_saddr_port(a)) - static_cast<int>(tdu_saddr_port(b));
        if (d != 0) return d;
    }
    return 0;
}

int32_t tdu_saddr_to_host_addr(const tdu_saddr* sa, char* buf, int32_t size, int flags) {
    // Leaves an empty string in buf if the conversion fails.
    if (size > 0) buf[0] = 0;
    std::string text;
    int32_t r = _host_text(sa, flags, &text);
    if (r < 0) return r;
    return _store(text, buf, size);
}

int32_t tdu_saddr_to_uri_authority(const tdu_saddr* sa, char* buf, int32_t size, uint16_t default_port,
                                   int flags) {
    if (size > 0) buf[0] = 0;
    std::string host;
    int32_t r = _host_text(sa, flags, &host);
    if (r < 0) return r;
    std::string text;
    if (_family(sa) == AF_INET6) {
        text = "[";
        for (char c : host) {
            // A bare '%' would start an escape in a URI, so fe80::1%eth0 with port 8080 becomes
            // [fe80::1%25eth0]:8080.
            if (c == '%')
                text += "%25";
            else
                text += c;
        }
        text += "]";
    } else {
        text = host;
    }
    uint16_t port = tdu_saddr_port(sa);
    if (port != default_port) text += ":" + std::to_string(port);
    size_t len = text.size();
    // The array is not written; its size is the bound the assertion checks.
    char limit[1035];
    TDU_ASSERT(len < sizeof(limit));
    return _store(text, buf, size);
}

// Returns false for other families and for an address without a zone; buf is then left untouched.
bool tdu_saddr_get_zone(const tdu_saddr* sa, char* buf, int32_t size) {
    if (_family(sa) != AF_INET6) return false;
    std::string host;
    if (_host_text(sa, 0, &host) < 0) return false;
    size_t pct = host.find('%');
    if (pct == std::string::npos) return false;
    _store(host.substr(pct + 1), buf, size);
    return true;
}

int32_t tdu_saddr_assign_to_zone(tdu_saddr* sa, const char* zone) {
    if (_family(sa) != AF_INET6)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                       "tdu_saddr_attach_to_zone only appies to IPv6 address");
    // An earlier zone is dropped: an address text carries at most one.
    std::string host;
    int32_t r = _host_text(sa, TDU_SADDR_NO_ZONE, &host);
    if (r < 0) return TDU_ERR_PASS(r, "%s", "tdu_saddr_attach_to_zone: cannot get host addr");
    host += "%";
    host += zone;
    // Resolving into a separate record keeps sa and its port unchanged when the zone is not
    // accepted.
    tdu_saddr resolved;
    r = tdu_saddr_init_by_name(&resolved, host.c_str(), tdu_saddr_port(sa), TDU_SADDR_PREFER_IPV6);
    if (r < 0) {
        std::string msg = "tdu_saddr_attach_to_zone: unable to build saddr out of host " + host;
        return TDU_ERR_PASS(r, "%s", msg.c_str());
    }
    tdu_saddr_copy(sa, &resolved);
    return 0;
}

bool tdu_saddr_is_inet(const tdu_saddr* sa) {
    return _family(sa) == AF_INET || _family(sa) == AF_INET6;
}
bool tdu_saddr_is_inet4(const tdu_saddr* sa) {
    return _family(sa) == AF_INET;
}
bool tdu_saddr_is_inet6(const tdu_saddr* sa) {
    return _family(sa) == AF_INET6;
}

bool tdu_saddr_is_loopback(const tdu_saddr* sa) {
    _check_family(sa);
    if (_family(sa) == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&sa->in6.sin6_addr);
    return reinterpret_cast<const uint8_t*>(&sa->in4.sin_addr)[0] == 127;
}

bool tdu_saddr_is_ipv4_link_local(const tdu_saddr* sa) {
    return _is_ipv4_link_local(sa);
}
bool tdu_saddr_is_ipv6_link_local(const tdu_saddr* sa) {
    return _is_ipv6_link_local(sa);
}

// Ports and zones play no part in the match. When the interface list cannot be read the answer is
// false, the same as for an address that was not found.
bool tdu_saddr_is_local(const tdu_saddr* sa) {
    _check_family(sa);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* it = list; it && !found; it = it->ifa_next) {
        const sockaddr* a = it->ifa_addr;
        // An interface may have no address at all, and the list also holds entries of other
        // families.
        if (!a || a->sa_family != _family(sa)) continue;
        if (a->sa_family == AF_INET) {
            found = memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr, &sa->in4.sin_addr, 4) == 0;
        } else {
            found = memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, &sa->in6.sin6_addr, 16) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

int tdu_saddr_pref_compare(const tdu_saddr* a, const tdu_saddr* b) {
    return _pref_compare(a, b, false);
}
int tdu_saddr_pref_compare_ll6(const tdu_saddr* a, const tdu_saddr* b) {
    return _pref_compare(a, b, true);
}
