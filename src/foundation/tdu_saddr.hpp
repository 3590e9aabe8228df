// Socket addresses: one fixed-size record for IPv4 and IPv6 addresses with
// their port, text and URI-authority forms, comparison, classification and
// the preference order used to list interface addresses.
//
// Linux socket addresses carry no length byte: the length of an address
// always comes from its family (16 for IPv4, 28 for IPv6). Operations that
// need a port or an address accept only those two families; any other family
// is fatal.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct tdu_saddr {
    union {
        sockaddr_storage storage;
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
    };
};
static_assert(sizeof(tdu_saddr) == 128, "a socket address record is 128 bytes");

// Flags of tdu_saddr_init_by_name.
inline constexpr int TDU_SADDR_PREFER_IPV4 = 1;
inline constexpr int TDU_SADDR_IPV4_FIRST = 2;
inline constexpr int TDU_SADDR_PREFER_IPV6 = 4;
inline constexpr int TDU_SADDR_IPV6_FIRST = 8;

// Flags of tdu_saddr_comp_ex.
inline constexpr int TDU_SADDR_COMP_FAMILY = 1;
inline constexpr int TDU_SADDR_COMP_ADDR = 2;
inline constexpr int TDU_SADDR_COMP_PORT = 4;

// Flag of tdu_saddr_to_host_addr and tdu_saddr_to_uri_authority: leave the
// zone out.
inline constexpr int TDU_SADDR_NO_ZONE = 1;

// Clears the address fields and sets the family (AF_INET or AF_INET6).
void tdu_saddr_init(tdu_saddr* sa, int family);
// Resolves host (a name or a numeric address, IPv6 with an optional
// "%zone") and sets the port.
int32_t tdu_saddr_init_by_name(tdu_saddr* sa, const char* host, uint16_t port, int flags);
void tdu_saddr_set_port(tdu_saddr* sa, uint16_t port);
uint16_t tdu_saddr_port(const tdu_saddr* sa);
// 16 for IPv4, 28 for IPv6, 0 for an empty record, the whole record for any
// other family.
int32_t tdu_saddr_len(const tdu_saddr* sa);
// Copies src's length and clears the rest.
void tdu_saddr_copy(tdu_saddr* dst, const tdu_saddr* src);
void tdu_saddr_assign(tdu_saddr* dst, const tdu_saddr* src);
// Takes a platform socket address (IPv4 or IPv6) into dst.
void tdu_saddr_assign(tdu_saddr* dst, const sockaddr* src);

int tdu_saddr_compare_raw(const tdu_saddr* a, const tdu_saddr* b);
// Compares in the steps asked by flags (family, address, port); the zone is
// never compared.
int tdu_saddr_comp_ex(const tdu_saddr* a, const tdu_saddr* b, int flags);

// Numeric host text (IPv6 with "%zone" unless TDU_SADDR_NO_ZONE); returns its
// full length, the text cut to size - 1.
int32_t tdu_saddr_to_host_addr(const tdu_saddr* sa, char* buf, int32_t size, int flags);
// Host text as a URI authority: IPv6 in brackets with its zone after "%25",
// then ":port" unless the port is default_port. Returns the full length.
int32_t tdu_saddr_to_uri_authority(const tdu_saddr* sa, char* buf, int32_t size, uint16_t default_port,
                                   int flags);
bool tdu_saddr_get_zone(const tdu_saddr* sa, char* buf, int32_t size);
// Re-resolves an IPv6 address in the given zone (interface name), keeping the
// port; an earlier zone is replaced.
int32_t tdu_saddr_assign_to_zone(tdu_saddr* sa, const char* zone);

bool tdu_saddr_is_inet(const tdu_saddr* sa);
bool tdu_saddr_is_inet4(const tdu_saddr* sa);
bool tdu_saddr_is_inet6(const tdu_saddr* sa);
bool tdu_saddr_is_loopback(const tdu_saddr* sa);
bool tdu_saddr_is_ipv4_link_local(const tdu_saddr* sa);
bool tdu_saddr_is_ipv6_link_local(const tdu_saddr* sa);
// True when an interface of this machine has the same family and address.
bool tdu_saddr_is_local(const tdu_saddr* sa);

// Sort orders for interface addresses: non-loopback first; then IPv4, IPv6,
// IPv6 link-local, IPv4 link-local, others (the _ll6 variant puts IPv6
// link-local before other IPv6); ties by the record's bytes.
int tdu_saddr_pref_compare(const tdu_saddr* a, const tdu_saddr* b);
int tdu_saddr_pref_compare_ll6(const tdu_saddr* a, const tdu_saddr* b);
