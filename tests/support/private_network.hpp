// A network of the test process's own: a new network namespace with only
// its loopback interface, up (127.0.0.1 and ::1). For tests that must bind
// the fixed, well-known ports of the system: there they meet neither the
// program running on the machine nor another test.
//
// Enter it first thing in main, while the process has a single thread: a
// namespace is a thread's, and only threads started afterwards inherit it.
// Needs the right to make namespaces (root); without it the reason comes
// back and the tests say so and skip.
#pragma once

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace private_network {

// "" once the process is in its own network, else why it is not.
inline std::string enter() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a private network namespace: ") + strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket in the private network: ") + strerror(errno);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        why = std::string("cannot read the loopback interface: ") + strerror(errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            why = std::string("cannot bring the loopback interface up: ") + strerror(errno);
    }
    close(fd);
    return why;
}

// The result of the one entry of this process (set by main).
inline std::string& why_not() {
    static std::string why = "the test program did not enter a private network";
    return why;
}

} // namespace private_network
