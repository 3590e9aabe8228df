// Helpers shared by the peer tests: a connector stand-in that records
// what is sent, waiting for work of other queues, and free loopback ports.
#pragma once

#include "foundation/dispatch.hpp"
#include "peer/transport/com.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "peer/transport/rtv.hpp"
#include "peer/transport/udp_con.hpp"
#include "support/dispatch_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace transport_test {

using bytes = std::vector<uint8_t>;

// Waits for a condition that other queues make true: the tests' one polling
// wait (its limit, in nanoseconds, only keeps a broken test from hanging).
using dispatch_test::wait_for;

// Runs f on "rx_queue", where the demultiplexer and the received-packet
// pool belong, and returns when it has run.
inline void on_rx_queue(const std::function<void()>& f) {
    dispatch_sync(udp_con_rx_queue(), f);
}

// Lets every item posted to q so far run.
inline void drain(dispatch_queue* q) {
    dispatch_sync(q, [] {});
}

// Records the datagrams a sender hands over, in order.
struct recording_connector : _CONNECTOR {
    std::mutex lock;
    std::vector<bytes> sent;
    int tx_updates = 0;

    recording_connector() {
        ops.send = [](void* ctx, const void* data, int32_t length) {
            auto* me = static_cast<recording_connector*>(ctx);
            std::lock_guard<std::mutex> g(me->lock);
            const uint8_t* p = static_cast<const uint8_t*>(data);
            me->sent.emplace_back(p, p + length);
        };
        ops.send_ctx = this;
        ops.send_iov = [](void* ctx, const struct iovec* iov, int32_t count) {
            auto* me = static_cast<recording_connector*>(ctx);
            std::lock_guard<std::mutex> g(me->lock);
            bytes b;
            for (int32_t i = 0; i < count; i++) {
                const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
                b.insert(b.end(), p, p + iov[i].iov_len);
            }
            me->sent.push_back(b);
        };
        ops.send_iov_ctx = this;
        ops.tx_update = [](void* ctx) {
            auto* me = static_cast<recording_connector*>(ctx);
            std::lock_guard<std::mutex> g(me->lock);
            me->tx_updates++;
        };
        ops.tx_update_ctx = this;
    }
    std::vector<bytes> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(sent, {});
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
};

// A port free for UDP on both [::] and 0.0.0.0 right now.
inline uint16_t free_udp_port() {
    for (int attempt = 0; attempt < 50; attempt++) {
        int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        if (bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
            close(s6);
            continue;
        }
        socklen_t len = sizeof a6;
        getsockname(s6, reinterpret_cast<sockaddr*>(&a6), &len);
        uint16_t port = ntohs(a6.sin6_port);
        int s4 = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        bool ok = bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
        close(s4);
        close(s6);
        if (ok) return port;
    }
    ADD_FAILURE() << "no free UDP port";
    return 0;
}

// The header-extension parser of a peer, as both sides use it: the words the
// profile flags, the real-time block, then the commands. A malformed block
// ends the extension. on_rtv(changed) is called when values changed.
template <typename F>
void parse_peer_ext(uint16_t profile, const uint8_t* ext, int32_t len, _ppcp* ppcp, ptz_rtv* last_rtv,
                    F&& on_rtv) {
    if ((profile & ~0x3F) != RTP_EXT_PROFILE) return;
    int32_t words = ((profile & RTP_EXT_PTS) ? 4 : 0) + ((profile & RTP_EXT_TIME) ? 4 : 0) +
                    ((profile & RTP_EXT_VU) ? 4 : 0);
    if (words > len) return;
    ext += words;
    len -= words;
    if (profile & RTP_EXT_RTV) {
        ptz_rtv changed;
        int32_t count;
        int32_t n = rtv_parse_block(ext, len, last_rtv, &changed, &count);
        if (n < 0) return;
        if (count) on_rtv(changed);
        ext += n;
        len -= n;
    }
    if (len > 0) ppcp_rx_handle_data(ppcp, ext, len);
}

} // namespace transport_test
