/*
 * Checks how a received RTP datagram is taken apart and who gives its pool entry back. Tests build
 * a datagram byte by byte, copy it into an entry and pass that to rtph_receive, which hands
 * extension data to one callback and the packet to the handler set for its payload type. Both
 * callbacks record into a shared struct that the tests then compare. An entry must end up free
 * whether it was handled, dropped or had no handler. The last tests cover the pool itself: its
 * order and its refusal of foreign addresses.
 */
#include "peer/transport/rtph.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using transport_test::on_rx_queue;

struct seen {
    std::vector<uint16_t> profiles;
    std::vector<bytes> extensions;
    std::vector<uint32_t> times;
    std::vector<int32_t> payload_lengths;
    std::vector<bytes> payloads;
};

// len counts bytes, not extension words: two words arrive as 8. The bytes are copied because ext
// points into a pool entry that is reused later.
void on_ext(void* ctx, uint16_t profile, const uint8_t* ext, int32_t len, uint32_t time) {
    auto* s = static_cast<seen*>(ctx);
    s->profiles.push_back(profile);
    s->extensions.emplace_back(ext, ext + len);
    s->times.push_back(time);
}

// The handler owns the entry and has to free it, so the payload is copied out first.
void on_pkt(void* ctx, com_pkt* pkt) {
    auto* s = static_cast<seen*>(ctx);
    s->payload_lengths.push_back(pkt->payload_length);
    s->payloads.emplace_back(pkt->payload, pkt->payload + pkt->payload_length);
    com_pkt_free(pkt);
}

// A pool entry holding the bytes, as the connector hands it over.
com_pkt* entry(const bytes& data, uint32_t time = 0) {
    com_pkt* pkt = _com_pkt_take();
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!data.empty()) memcpy(pkt->data, data.data(), data.size());
    pkt->length = static_cast<int32_t>(data.size());
    pkt->receive_time = time;
    return pkt;
}

// The demultiplexer keeps a pointer to s as callback context, so an instance must stay where it
// was built.
struct demux {
    _rtph rtph;
    seen s;
    demux() {
        rtph_init(&rtph);
        rtph_set_ext_handler(&rtph, on_ext, &s);
        rtph_set_handler_fn(&rtph, 96, on_pkt, &s);
    }
    ~demux() { rtph_deinit(&rtph); }
};

const bytes HEADER_96 = {
    0x80,                   // version 2, no extension
    0x60,                   // payload type 96, no marker
    0x00, 0x07,             // sequence number 7
    0x00, 0x00, 0x00, 0x01, // timestamp
    0x11, 0x22, 0x33, 0x44, // source identifier
};

} // namespace

TEST(rtph, header_without_extension_reaches_the_handler) {
    on_rx_queue([&] {
        demux d;
        com_pkt* pkt = entry(HEADER_96);
        // The result follows the marker bit of an accepted datagram: 0x60 has it clear, so false.
        EXPECT_FALSE(rtph_receive(&d.rtph, pkt));
        EXPECT_EQ(d.s.payload_lengths, (std::vector<int32_t>{0}));
        EXPECT_TRUE(d.s.profiles.empty());
        EXPECT_EQ(pkt->in_use.load(), 0);
    });
}

TEST(rtph, extension_goes_to_the_parser_before_the_payload) {
    on_rx_queue([&] {
        demux d;
        const bytes data = {
            0x90,                   // version 2 with extension
            0xE0,                   // marker + payload type 96
            0x00, 0x08,             // sequence number
            0x00, 0x00, 0x00, 0x02, // timestamp
            0x11, 0x22, 0x33, 0x44, // source identifier
            0x9C, 0x50,             // profile 0x9C40 + time word flag
            0x00, 0x02,             // two extension words
            0x01, 0x02, 0x03, 0x04, // time word
            0x05, 0x04, 0x00, 0x00, // a command: seq 5, NAME, no payload
            0xAA, 0xBB, 0xCC,       // payload
        };
        EXPECT_TRUE(rtph_receive(&d.rtph, entry(data, 1234)));
        ASSERT_EQ(d.s.profiles.size(), 1u);
        EXPECT_EQ(d.s.profiles[0], 0x9C50);
        // Extension data starts at 12 + 4 = 16, and two words of 4 bytes end it at 24.
        EXPECT_EQ(d.s.extensions[0], bytes(data.begin() + 16, data.begin() + 24));
        EXPECT_EQ(d.s.times[0], 1234u);
        ASSERT_EQ(d.s.payloads.size(), 1u);
        EXPECT_EQ(d.s.payloads[0], (bytes{0xAA, 0xBB, 0xCC}));
    });
}

TEST(rtph, extension_of_zero_words_has_a_sixteen_byte_header_and_no_callback) {
    on_rx_queue([&] {
        demux d;
        bytes data = HEADER_96;
        data[0] = 0x90;
        data.insert(data.end(), {0x9C, 0x40, 0x00, 0x00, 0x55}); // profile, 0 words, one payload byte
        // The payload starts at 12 + 4 + 0 = 16, which leaves one of the 17 bytes.
        EXPECT_FALSE(rtph_receive(&d.rtph, entry(data)));
        EXPECT_TRUE(d.s.profiles.empty());
        EXPECT_EQ(d.s.payloads, (std::vector<bytes>{{0x55}}));
    });
}

// In the third case three words need 16 + 12 = 28 bytes but only 20 are there. Its marker bit is
// set, yet the result is false because the datagram is dropped.
TEST(rtph, datagram_shorter_than_its_header_is_dropped) {
    on_rx_queue([&] {
        struct {
            const char* name;
            bytes data;
        } cases[] = {
            {"shorter than 12 bytes", {0x80, 0x60, 0x00}},
            {"extension bit without extension header",
             {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}},
            {"extension length past the end",
             {0x90, 0xE0, 0, 1, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x9C, 0x50, 0x00, 0x03, 0, 0, 0, 0}},
            {"empty", {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            demux d;
            com_pkt* pkt = entry(c.data);
            EXPECT_FALSE(rtph_receive(&d.rtph, pkt));
            EXPECT_TRUE(d.s.profiles.empty());
            EXPECT_TRUE(d.s.payloads.empty());
            EXPECT_EQ(pkt->in_use.load(), 0);
        }
    });
}

TEST(rtph, payload_type_without_handler_returns_the_entry) {
    on_rx_queue([&] {
        demux d;
        bytes data = HEADER_96;
        data[0] = 0x90;
        data[1] = 0x80; // marker, payload type 0: command-only packet
        data.insert(data.end(), {0x9C, 0x50, 0x00, 0x01, 0, 0, 0, 0});
        com_pkt* pkt = entry(data);
        // True although no handler is set for type 0: the extension is still delivered and the
        // marker still reported.
        EXPECT_TRUE(rtph_receive(&d.rtph, pkt));
        EXPECT_EQ(d.s.profiles.size(), 1u);
        EXPECT_TRUE(d.s.payloads.empty());
        EXPECT_EQ(pkt->in_use.load(), 0);

        rtph_remove_handler(&d.rtph, 96);
        pkt = entry(HEADER_96);
        rtph_receive(&d.rtph, pkt);
        EXPECT_TRUE(d.s.payloads.empty());
        EXPECT_EQ(pkt->in_use.load(), 0);
    });
}

TEST(rtph, handler_objects_by_payload_type) {
    on_rx_queue([&] {
        struct counting : rtph_handler {
            int n = 0;
            void packet(com_pkt* pkt) override {
                n++;
                com_pkt_free(pkt);
            }
        };
        demux d;
        c3_ref<counting> h = c3_ref<counting>::adopt(new counting);
        rtph_set_handler(&d.rtph, 97, h.get());
        rtph_set_handler(&d.rtph, 128, h.get()); // beyond 127: ignored
        // One reference is held by h and one by the slot for 97; the ignored call for 128 took
        // none.
        EXPECT_EQ(h->ref_count.load(), 2);
        bytes data = HEADER_96;
        data[1] = 97;
        rtph_receive(&d.rtph, entry(data));
        data[1] = 0x80 | 97; // marker does not change the payload type
        EXPECT_TRUE(rtph_receive(&d.rtph, entry(data)));
        EXPECT_EQ(h->n, 2);
        rtph_remove_handler(&d.rtph, 97);
        EXPECT_EQ(h->ref_count.load(), 1);
    });
}

TEST(com_pkt, pool_hands_out_entries_round_robin) {
    on_rx_queue([&] {
        com_pkt* a = _com_pkt_take();
        com_pkt* b = _com_pkt_take();
        // If a is the last entry of the pool, the next one is the first again.
        EXPECT_EQ(b, a + 1 == com_pkt_pool + COM_PKT_POOL_SIZE ? com_pkt_pool : a + 1);
        com_pkt_free(a);
        com_pkt* c = _com_pkt_take();
        EXPECT_NE(c, a); // the freed entry is found again only after a full round
        com_pkt_free(b);
        com_pkt_free(c);
    });
}

TEST(com_pkt_death, freeing_a_foreign_address_is_a_contract_violation) {
    static com_pkt outside;
    // The second argument is matched against the failing check's message, so rewording that
    // condition breaks this test.
    EXPECT_DEATH(com_pkt_free(&outside), "pkt >= com_pkt_pool");
}
