// Datagrams from the network are untrusted: whatever arrives is parsed,
// counted or logged and dropped, never an assertion. This feeds mutated and
// random datagrams through the whole receive path of a peer (demultiplexer,
// extension words, real-time block, command channel).
#include "support/tdu_log_capture.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "peer/transport/rtph.hpp"
#include "peer/transport/rtv.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace transport_test;

namespace {

struct peer_rx {
    c3_ref<_ppcp> ppcp = ppcp_create();
    _rtph rtph;
    ptz_rtv last{0, 0, 0, 0};
    int commands = 0;
    int payloads = 0;

    peer_rx() {
        rtph_init(&rtph);
        rtph_set_ext_handler(&rtph, on_ext, this);
        rtph_set_handler_fn(
            &rtph, 96,
            [](void* ctx, com_pkt* pkt) {
                static_cast<peer_rx*>(ctx)->payloads++;
                com_pkt_free(pkt);
            },
            this);
        for (int id = 1; id < 256; id++)
            ppcp_set_handler(
                ppcp.get(), id,
                [](void* ctx, int32_t, const uint8_t*, int32_t) { static_cast<peer_rx*>(ctx)->commands++; },
                this);
    }
    ~peer_rx() {
        ppcp_reset(ppcp.get());
        rtph_deinit(&rtph);
    }
    static void on_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t) {
        auto* me = static_cast<peer_rx*>(ctx);
        parse_peer_ext(profile, ext, len, me->ppcp.get(), &me->last, [](const ptz_rtv&) {});
    }
};

// A well-formed packet to start mutations from: time word, a real-time block
// and two commands.
std::vector<uint8_t> seed_packet() {
    return {
        0x90, 0x60, 0x00, 0x01, 0,    0,    0,    0,    0x11, 0x22, 0x33, 0x44, // header, payload type 96
        0x9C, 0x54, 0x00, 0x07,                                                 // time word + block, 7 words
        0x00, 0x00, 0x00, 0x00,                                                 // time word
        0x00, 0x03, 0x40, 0x02,                                                 // block: pan and tilt
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,                         // 1.0, 2.0
        0x01, 0x04, 0x00, 0x02, 'a',  'b',  0x00, 0x00,                         // seq 1, NAME "ab"
        0x02, 0x00, 0x00, 0x00,                                                 // ACK 2
        0xAB, 0xCD,                                                             // payload
    };
}

} // namespace

TEST(malformed_input, mutated_and_random_datagrams_are_dropped_safely) {
    on_rx_queue([&] {
        peer_rx rx;
        std::mt19937 rng(1977);
        const std::vector<uint8_t> seed = seed_packet();
        tdu_log_capture_start(); // short datagrams print one warning each
        for (int i = 0; i < 50000; i++) {
            std::vector<uint8_t> d;
            if (i % 4 == 3) {
                d.resize(rng() % 200);
                for (auto& b : d)
                    b = static_cast<uint8_t>(rng());
                if (d.size() > 0) d[0] = (d[0] & 0x0F) | 0x90;
                if (d.size() > 13) d[12] = 0x9C, d[13] = static_cast<uint8_t>(0x40 | (d[13] & 0x3F));
            } else {
                d = seed;
                for (int flips = 1 + rng() % 4; flips > 0; flips--)
                    d[rng() % d.size()] = static_cast<uint8_t>(rng());
                if (rng() % 3 == 0) d.resize(rng() % d.size());
            }
            com_pkt* pkt = _com_pkt_take();
            ASSERT_NE(pkt, nullptr);
            if (!d.empty()) memcpy(pkt->data, d.data(), d.size());
            pkt->length = static_cast<int32_t>(d.size());
            pkt->receive_time = 0;
            rtph_receive(&rx.rtph, pkt);
            ASSERT_EQ(pkt->in_use.load(), 0) << "entry not returned for datagram " << i;
        }
        tdu_log_capture_take();
        EXPECT_GT(rx.payloads, 0);
        EXPECT_GT(rx.commands, 0);
    });
}
