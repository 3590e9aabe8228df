// The port search over the fixed ports: 1977 first, the next one when it is
// taken, and the end of the search at 9999. In a network of the test's own,
// so that a program running on the machine (which holds 1977 and up) or
// another test changes nothing.
#include "support/private_network.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace server_test;

namespace {

// Holds a UDP port on one family for the scope's lifetime.
struct port_holder {
    int sock = -1;
    port_holder(int family, uint16_t port) {
        sock = socket(family, SOCK_DGRAM, 0);
        int one = 1;
        if (family == AF_INET6) setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage st{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&st);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = htons(port);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&st);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            len = sizeof *a;
        }
        EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&st), len), 0) << "port " << port << " is in use";
    }
    ~port_holder() { close(sock); }
};

#define SKIP_WITHOUT_PRIVATE_NETWORK()                                                                       \
    if (!private_network::why_not().empty()) GTEST_SKIP() << private_network::why_not()

TEST(svr_port, the_search_starts_at_1977_and_moves_past_a_taken_port) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        port_holder taken(family, 1977); // either family in use makes the port busy
        server_fixture_at f(SVR_FIRST_PORT);
        EXPECT_EQ(f.port, 1978);
        test_controller ctl;
        ctl.connect(f.port, family == AF_INET6 ? "::1" : "127.0.0.1");
        f.admit(ctl);
    }
    server_fixture_at free_again(SVR_FIRST_PORT);
    EXPECT_EQ(free_again.port, 1977);
}

TEST(svr_port_death, no_free_port_up_to_9999_is_fatal) {
    SKIP_WITHOUT_PRIVATE_NETWORK();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            port_holder taken(AF_INET, 9999);
            _svr_delegate del{};
            c3_ref<_svr> svr = svr_create(&del);
            svr_start(svr.get(), 9999);
        },
        "cannot find a port to listen to");
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    private_network::why_not() = private_network::enter();
    return RUN_ALL_TESTS();
}
