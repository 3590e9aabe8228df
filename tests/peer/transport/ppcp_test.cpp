#include "peer/transport/ppcp.hpp"

#include "foundation/tdu_err.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Everything one transmission of `me` puts into a packet, or nothing.
bytes transmit(_ppcp* me, int32_t max = 1452) {
    if (!ppcp_tx_begin(me)) return {};
    int32_t n = ppcp_tx_get_size(me, max);
    bytes out(n);
    ppcp_tx_get_data(me, n, out.data());
    ppcp_tx_end(me);
    return out;
}

struct received {
    std::vector<int32_t> ids;
    std::vector<std::string> payloads;
};

void on_cmd(void* ctx, int32_t id, const uint8_t* payload, int32_t length) {
    auto* r = static_cast<received*>(ctx);
    r->ids.push_back(id);
    r->payloads.emplace_back(reinterpret_cast<const char*>(payload), length);
}

struct acks {
    std::vector<int32_t> results;
};

void on_ack(void* ctx, int32_t result) {
    static_cast<acks*>(ctx)->results.push_back(result);
}

// Hands received bytes to the channel.
int32_t rx(_ppcp* me, const bytes& data) {
    return ppcp_rx_handle_data(me, data.data(), static_cast<int32_t>(data.size()));
}

// Queues n one-byte NAME commands with an acknowledgement handler.
void queue_names(_ppcp* me, int n, acks* seen) {
    for (int i = 0; i < n; i++)
        ASSERT_EQ(ppcp_put_cmd(me, PPCP_CMD_NAME, "n", 1, on_ack, seen), 0);
}

// A channel whose pending acknowledgement handlers are failed before it goes.
struct channel {
    c3_ref<_ppcp> p = ppcp_create();
    received rx;
    channel() {
        for (int id = 1; id < 256; id++)
            ppcp_set_handler(p.get(), id, on_cmd, &rx);
    }
    ~channel() { ppcp_reset(p.get()); }
    _ppcp* operator->() const { return p.get(); }
    _ppcp* get() const { return p.get(); }
};

} // namespace

TEST(ppcp, command_framing_on_the_wire) {
    channel a;
    ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_NAME, "name=cam", 8, nullptr, nullptr), 0);
    ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_LIVE_ON, nullptr, 0, nullptr, nullptr), 0);
    const bytes expected = {
        0x01,                                     // sequence number 1: the first command queued
        0x04,                                     // id 4, NAME
        0x00, 0x08,                               // payload length 8
        'n',  'a',  'm', 'e', '=', 'c', 'a', 'm', // payload, already a multiple of 4
        0x02,                                     // sequence number 2
        0x14,                                     // id 20, LIVE_ON
        0x00, 0x00,                               // no payload: the command is its head
    };
    EXPECT_EQ(transmit(a.get()), expected);
}

TEST(ppcp, payload_is_padded_with_zeros_to_four_bytes) {
    channel a;
    ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_ANGLE, "angle=7", 7, nullptr, nullptr), 0);
    const bytes expected = {
        0x01, 0x06, 0x00, 0x07,                      // seq 1, ANGLE, length 7
        'a',  'n',  'g',  'l',  'e', '=', '7', 0x00, // 7 bytes and one zero
    };
    EXPECT_EQ(transmit(a.get()), expected);
}

TEST(ppcp, ten_bit_length_and_the_size_limit) {
    channel a;
    bytes payload(1021, 'x');
    // 1020 bytes: 4 + 1020 = 1024, the largest command.
    ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_PUB_PROP, payload.data(), 1020, nullptr, nullptr), 0);
    bytes out = transmit(a.get());
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out[0], 0x01); // seq 1
    EXPECT_EQ(out[1], 112);  // PUB_PROP
    EXPECT_EQ(out[2], 0x03); // length bits 8-9: 1020 = 0x3FC
    EXPECT_EQ(out[3], 0xFC); // length bits 0-7

    EXPECT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_PUB_PROP, payload.data(), 1021, nullptr, nullptr),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_NE(err_trace().find("ppcp: cmd size out of range (1028)"), std::string::npos);
}

TEST(ppcp, receiver_reads_only_the_low_two_bits_of_byte_two) {
    channel b;
    const bytes wire = {
        0x01, 0x04,             // seq 1, NAME
        0xFC, 0x04,             // high bits set above bit 1: only 0 of them counts, length 4
        'a',  'b',  'c',  'd',  // payload
        0x02, 0x04, 0x01, 0x00, // seq 2, NAME, length 256 (bit 8 from byte 2)
    };
    bytes data = wire;
    data.resize(12 + 256, 'z');
    ASSERT_EQ(ppcp_rx_handle_data(b.get(), data.data(), static_cast<int32_t>(data.size())), 0);
    ASSERT_EQ(b.rx.payloads.size(), 2u);
    EXPECT_EQ(b.rx.payloads[0], "abcd");
    EXPECT_EQ(b.rx.payloads[1], std::string(256, 'z'));
}

TEST(ppcp, at_most_127_commands_wait_for_acknowledgement) {
    channel a;
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_NAME, "n", 1, nullptr, nullptr), 0);
    EXPECT_EQ(ppcp_put_room(a.get()), 0);
    EXPECT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_NAME, "n", 1, nullptr, nullptr), TDU_ERR_OVERFLOW);
    EXPECT_NE(err_trace().find("ppcp: too many pending messages"), std::string::npos);
    // One acknowledgement makes room for one more.
    const bytes ack = {0x01, 0x00, 0x00, 0x00}; // ACK of seq 1
    ASSERT_EQ(ppcp_rx_handle_data(a.get(), ack.data(), 4), 0);
    EXPECT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_NAME, "n", 1, nullptr, nullptr), 0);
}

TEST(ppcp, ring_is_never_filled_completely) {
    channel a;
    bytes payload(1020, 'p');
    EXPECT_EQ(ppcp_put_room(a.get()), 4096 - 8);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_PUB_PROP, payload.data(), 1020, nullptr, nullptr), 0);
    EXPECT_EQ(ppcp_put_room(a.get()), 1024 - 8);
    // A fourth 1024-byte command would fill the ring exactly.
    EXPECT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_PUB_PROP, payload.data(), 1020, nullptr, nullptr),
              TDU_ERR_OVERFLOW);
    EXPECT_NE(err_trace().find("ppcp: tx fifo full"), std::string::npos);
    EXPECT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_PUB_PROP, payload.data(), 1016, nullptr, nullptr), 0);
    EXPECT_EQ(ppcp_put_room(a.get()), 0);
}

TEST(ppcp, transmission_holds_whole_commands_and_the_ack_first) {
    channel a;
    // Something received: an ACK is due.
    const bytes cmd = {0x01, 0x05, 0x00, 0x00}; // seq 1, CAP, no payload
    ASSERT_EQ(ppcp_rx_handle_data(a.get(), cmd.data(), 4), 0);
    bytes payload(600, 'q');
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_PUB_PROP, payload.data(), 600, nullptr, nullptr), 0);

    ASSERT_TRUE(ppcp_tx_begin(a.get()));
    // ACK (4) + three commands of 604 bytes do not fit in 1452: ACK + two.
    int32_t n = ppcp_tx_get_size(a.get(), 1452);
    EXPECT_EQ(n, 4 + 2 * 604);
    bytes out(n);
    ppcp_tx_get_data(a.get(), n, out.data());
    ppcp_tx_end(a.get());
    const bytes head = {
        0x01, 0x00, 0x00, 0x00, // ACK: last number received in order is 1
        0x01, 0x70, 0x02, 0x58, // seq 1, PUB_PROP (112), length 600 = 0x258
    };
    EXPECT_EQ(bytes(out.begin(), out.begin() + 8), head);
    EXPECT_EQ(out[4 + 604], 0x02); // second command follows directly

    // The ACK went out; the unacknowledged commands are sent again, now all.
    bytes again = transmit(a.get(), 2048);
    EXPECT_EQ(again.size(), 3u * 604);
    EXPECT_EQ(again[0], 0x01);
}

TEST(ppcp, nothing_to_send_opens_no_transmission) {
    channel a;
    EXPECT_FALSE(ppcp_tx_begin(a.get()));
    ASSERT_EQ(ppcp_put_cmd(a.get(), PPCP_CMD_BYE, "r=1", 3, nullptr, nullptr), 0);
    EXPECT_FALSE(transmit(a.get()).empty());
    const bytes ack = {0x01, 0x00, 0x00, 0x00};
    ASSERT_EQ(ppcp_rx_handle_data(a.get(), ack.data(), 4), 0);
    EXPECT_FALSE(ppcp_tx_begin(a.get())); // acknowledged: the ring is empty again
}

TEST(ppcp, command_after_a_gap_is_dropped_and_the_ack_repeats_the_last_in_order) {
    channel b;
    const bytes first = {0x01, 0x04, 0x00, 0x00};   // seq 1: in order
    const bytes skipped = {0x03, 0x04, 0x00, 0x00}; // seq 3: two ahead of the expected 2
    ASSERT_EQ(ppcp_rx_handle_data(b.get(), first.data(), 4), 0);
    ASSERT_EQ(ppcp_rx_handle_data(b.get(), skipped.data(), 4), 0);
    EXPECT_EQ(b.rx.ids.size(), 1u);
    const bytes ack = {0x01, 0x00, 0x00, 0x00}; // ACK of 1, not 3
    EXPECT_EQ(transmit(b.get()), ack);
    // A repeat of seq 1 is dropped too but acknowledged again.
    ASSERT_EQ(ppcp_rx_handle_data(b.get(), first.data(), 4), 0);
    EXPECT_EQ(b.rx.ids.size(), 1u);
    EXPECT_EQ(transmit(b.get()), ack);
}

TEST(ppcp, acknowledgement_of_commands_never_sent_changes_nothing) {
    acks seen; // outlives the channel, whose end fails what is pending
    channel a;
    queue_names(a.get(), 3, &seen);
    ASSERT_EQ(rx(a.get(), {0x05, 0x00, 0x00, 0x00}), 0); // ACK of 5
    EXPECT_TRUE(seen.results.empty());
    EXPECT_EQ(transmit(a.get()).size(), 3u * 8);         // all three still pending
    ASSERT_EQ(rx(a.get(), {0x02, 0x00, 0x00, 0x00}), 0); // ACK of 2
    EXPECT_EQ(seen.results, (std::vector<int32_t>{1, 1}));
    // Not newer than the last acknowledged: nothing.
    ASSERT_EQ(rx(a.get(), {0x02, 0x00, 0x00, 0x00}), 0);
    EXPECT_EQ(seen.results.size(), 2u);
}

TEST(ppcp, reset_fails_pending_commands_and_resynchronises) {
    acks seen; // outlives the channel, whose end fails what is pending
    channel a;
    queue_names(a.get(), 4, &seen);
    ASSERT_EQ(rx(a.get(), {0x01, 0x00, 0x00, 0x00}), 0); // ACK of 1
    ppcp_reset(a.get());
    EXPECT_EQ(seen.results, (std::vector<int32_t>{1, 0, 0, 0}));
    ppcp_reset(a.get());
    EXPECT_EQ(seen.results.size(), 4u);   // each handler once
    EXPECT_FALSE(ppcp_tx_begin(a.get())); // the failed commands left the ring

    // The next command from the other side is in order, whatever its number.
    const bytes cmd = {0xC8, 0x04, 0x00, 0x00}; // seq 200
    ASSERT_EQ(ppcp_rx_handle_data(a.get(), cmd.data(), 4), 0);
    EXPECT_EQ(a.rx.ids.size(), 1u);
    const bytes ack = {0xC8, 0x00, 0x00, 0x00};
    EXPECT_EQ(transmit(a.get()), ack);
}

// A peer that restarted numbers from 1 again; the owner's filter decides
// which out-of-order command marks such a start (here: HELLO) and which is
// ignored without an acknowledgement (here: BYE).
TEST(ppcp, restart_filter_starts_the_numbering_over_at_the_command_it_takes) {
    acks seen; // outlives the channel, whose end fails what is pending
    channel b;
    std::vector<int32_t> asked;
    ppcp_set_restart_filter(
        b.get(),
        [](void* ctx, int32_t id) {
            static_cast<std::vector<int32_t>*>(ctx)->push_back(id);
            return id == PPCP_CMD_HELLO ? PPCP_RX_RESTART
                   : id == PPCP_CMD_BYE ? PPCP_RX_IGNORE
                                        : PPCP_RX_DROP;
        },
        &asked);
    // HELLO 1, NAME 2, BYE 3: in order, the filter is not asked.
    ASSERT_EQ(rx(b.get(), {0x01, 0x01, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00}), 0);
    EXPECT_EQ(b.rx.ids, (std::vector<int32_t>{PPCP_CMD_HELLO, PPCP_CMD_NAME, PPCP_CMD_BYE}));
    EXPECT_TRUE(asked.empty());
    queue_names(b.get(), 2, &seen); // never acknowledged by the old peer
    EXPECT_EQ(transmit(b.get()).size(), 4u + 2 * 8);

    // A repeat the filter does not take is dropped as before.
    ASSERT_EQ(rx(b.get(), {0x02, 0x04, 0x00, 0x00}), 0);
    EXPECT_EQ(b.rx.ids.size(), 3u);
    EXPECT_EQ(asked, (std::vector<int32_t>{PPCP_CMD_NAME}));
    EXPECT_TRUE(seen.results.empty());
    bytes sent = transmit(b.get());
    ASSERT_EQ(sent.size(), 4u + 2 * 8);
    EXPECT_EQ(bytes(sent.begin(), sent.begin() + 4), (bytes{0x03, 0x00, 0x00, 0x00})); // ACK of 3 again

    // One the filter ignores is not even acknowledged.
    ASSERT_EQ(rx(b.get(), {0x03, 0x03, 0x00, 0x00}), 0);
    EXPECT_EQ(b.rx.ids.size(), 3u);
    EXPECT_EQ(transmit(b.get()).size(), 2u * 8); // the two commands, no ACK

    // HELLO 1 then NAME 2 of the restarted peer: the channel starts over at
    // the HELLO, what waited for the old peer fails and leaves the ring, and
    // the NAME after it is in order.
    ASSERT_EQ(rx(b.get(), {0x01, 0x01, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00}), 0);
    EXPECT_EQ(asked, (std::vector<int32_t>{PPCP_CMD_NAME, PPCP_CMD_BYE, PPCP_CMD_HELLO}));
    EXPECT_EQ(seen.results, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(b.rx.ids, (std::vector<int32_t>{PPCP_CMD_HELLO, PPCP_CMD_NAME, PPCP_CMD_BYE, PPCP_CMD_HELLO,
                                              PPCP_CMD_NAME}));
    const bytes ack = {0x02, 0x00, 0x00, 0x00}; // the ACK alone: nothing old is repeated
    EXPECT_EQ(transmit(b.get()), ack);
}

TEST(ppcp, malformed_data_stops_at_the_bad_command) {
    struct {
        const char* name;
        bytes data;
        size_t handled;
    } cases[] = {
        {"head cut short", {0x01, 0x04, 0x00, 0x00, 0x02, 0x04}, 1},
        {"length beyond the data", {0x01, 0x04, 0x00, 0x00, 0x02, 0x04, 0x00, 0x09, 'a', 'b', 'c', 'd'}, 1},
        {"ten-bit length beyond the data", {0x01, 0x04, 0x03, 0xFF, 0, 0, 0, 0}, 0},
        {"three stray bytes", {0x01, 0x04, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel b;
        EXPECT_EQ(ppcp_rx_handle_data(b.get(), c.data.data(), static_cast<int32_t>(c.data.size())),
                  TDU_ERR_BAD_FORMAT);
        EXPECT_EQ(b.rx.ids.size(), c.handled);
    }
}

TEST(ppcp, commands_without_handler_are_acknowledged) {
    c3_ref<_ppcp> b = ppcp_create();
    const bytes cmd = {0x01, 0x0D, 0x00, 0x00}; // seq 1, id 13: no name, no handler
    ASSERT_EQ(ppcp_rx_handle_data(b.get(), cmd.data(), 4), 0);
    const bytes ack = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(transmit(b.get()), ack);
}

TEST(ppcp, ordering_survives_the_sequence_number_wrap) {
    acks seen;
    channel a, b;
    // 600 commands in batches, each batch carried to b and acknowledged back.
    int sent = 0;
    while (sent < 600) {
        for (int i = 0; i < 50 && sent < 600; i++, sent++) {
            std::string p = std::to_string(sent);
            ASSERT_EQ(
                ppcp_put_cmd(a.get(), PPCP_CMD_NAME, p.data(), static_cast<int32_t>(p.size()), on_ack, &seen),
                0);
        }
        bytes to_b = transmit(a.get(), 4096);
        ASSERT_EQ(ppcp_rx_handle_data(b.get(), to_b.data(), static_cast<int32_t>(to_b.size())), 0);
        bytes to_a = transmit(b.get());
        ASSERT_EQ(ppcp_rx_handle_data(a.get(), to_a.data(), static_cast<int32_t>(to_a.size())), 0);
    }
    ASSERT_EQ(b.rx.payloads.size(), 600u);
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(b.rx.payloads[i], std::to_string(i));
    EXPECT_EQ(seen.results.size(), 600u);
    EXPECT_FALSE(ppcp_tx_begin(a.get()));
}

TEST(ppcp, command_names) {
    struct {
        int32_t id;
        const char* name;
    } cases[] = {
        {0, "ACK"},
        {1, "HELLO"},
        {3, "BYE"},
        {12, "CC_STATE"},
        {13, "???"},
        {25, "START_TIME"},
        {26, "???"},
        {47, "XFER_CONTROL"},
        {62, "STREAM_REFUSED"},
        {66, "STREAM_CONTRO"},
        {79, "???"},
        {81, "???"},
        {90, "RTV_FLUSH"},
        {100, "ERROR"},
        {111, "???"},
        {116, "PUB_STATE"},
        {117, "???"},
        {255, "???"},
        {-1, "???"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ppcp_cmd_name(c.id), c.name) << c.id;
}

// ---- parameter texts ---------------------------------------------------------------

TEST(ppcp_par, find_gives_the_raw_span_and_every_semicolon_ends_an_item) {
    // Backslashes are not interpreted: "a\\" is a whole value and "b" an item.
    const std::string text = "code=3;msg=a\\;b;flag;empty=";
    struct {
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"code", true, "3"}, {"msg", true, "a\\"},    {"b", true, ""},           {"flag", true, ""},
        {"empty", true, ""}, {"cod", false, nullptr}, {"codex", false, nullptr}, {"a\\", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const char* vb = text.data();
        const char* ve = text.data();
        ASSERT_EQ(ppcp_par_find(text.data(), static_cast<int32_t>(text.size()), c.key, &vb, &ve), c.found);
        if (c.found)
            EXPECT_EQ(std::string(vb, ve), c.value);
        else
            EXPECT_TRUE(vb == nullptr && ve == nullptr);
    }
}

TEST(ppcp_par, get_unescapes_and_cuts) {
    const std::string text = "code=3;msg=a\\;b;path=c:\\\\x;name=abcdefgh";
    struct {
        const char* key;
        int32_t out_size;
        bool found;
        const char* value;
    } cases[] = {
        {"msg", 32, true, "a;b"}, {"path", 32, true, "c:\\x"}, {"code", 32, true, "3"},
        {"name", 4, true, "abc"}, {"name", 1, true, ""},       {"nope", 8, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        char out[32];
        memset(out, '#', sizeof out);
        EXPECT_EQ(ppcp_par_get(out, c.out_size, text.data(), static_cast<int32_t>(text.size()), c.key),
                  c.found);
        EXPECT_STREQ(out, c.value);
    }
}

TEST(ppcp_par, an_escaped_separator_starts_no_item_for_get_but_does_for_find) {
    // For the unescaping reader a value that holds ";code=4" is one value;
    // the raw reader serves unescaped values and splits at every ';'.
    const std::string text = "msg=x\\;code=4;code=3";
    const char *vb, *ve;
    ASSERT_TRUE(ppcp_par_find(text.data(), static_cast<int32_t>(text.size()), "code", &vb, &ve));
    EXPECT_EQ(std::string(vb, ve), "4");
    char out[16];
    ASSERT_TRUE(ppcp_par_get(out, sizeof out, text.data(), static_cast<int32_t>(text.size()), "code"));
    EXPECT_STREQ(out, "3");
    ASSERT_TRUE(ppcp_par_get(out, sizeof out, text.data(), static_cast<int32_t>(text.size()), "msg"));
    EXPECT_STREQ(out, "x;code=4");
    // A value ending in an escaped backslash still ends at the next ';'.
    const std::string t2 = "p=a\\\\;q=1";
    ASSERT_TRUE(ppcp_par_get(out, sizeof out, t2.data(), static_cast<int32_t>(t2.size()), "q"));
    EXPECT_STREQ(out, "1");
}

TEST(ppcp_par, enc_val_escapes_and_stops_before_the_terminator) {
    struct {
        const char* value;
        int32_t max;
        const char* out;
    } cases[] = {
        {"a;b\\c", 16, "a\\;b\\\\c"}, // both escaped
        {"abc", 4, "abc"},            // exactly fits with its NUL
        {"abcd", 4, "abc"},           // cut
        {"ab;", 4, "ab"},             // the escaped pair would not fit
        {"a;", 4, "a\\;"},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        char out[16];
        int32_t n = ppcp_par_enc_val(out, c.max, c.value);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(n, static_cast<int32_t>(strlen(c.out)));
    }
    char untouched[2] = {'#', '#'};
    EXPECT_EQ(ppcp_par_enc_val(untouched, 0, "x"), 0);
    EXPECT_EQ(untouched[0], '#');
}

TEST(ppcp_par, add_appends_whole_items_or_nothing) {
    char text[24] = "";
    EXPECT_TRUE(ppcp_par_add_str(text, sizeof text, "a", "1"));
    EXPECT_TRUE(ppcp_par_add_int(text, sizeof text, "n", -42));
    EXPECT_TRUE(ppcp_par_add_float(text, sizeof text, "f", 0.5f));
    EXPECT_STREQ(text, "a=1;n=-42;f=0.5");
    EXPECT_TRUE(ppcp_par_add_enc(text, sizeof text, "e", "x;y"));
    EXPECT_STREQ(text, "a=1;n=-42;f=0.5;e=x\\;y"); // 22 bytes and the NUL
    EXPECT_FALSE(ppcp_par_add_int(text, sizeof text, "z", 1));
    EXPECT_FALSE(ppcp_par_add_str(text, sizeof text, "", ""));
    EXPECT_STREQ(text, "a=1;n=-42;f=0.5;e=x\\;y");

    char small[9] = "k=v";
    EXPECT_FALSE(ppcp_par_add_enc(small, sizeof small, "e", ";;")); // escaped "\;\;" does not fit
    EXPECT_TRUE(ppcp_par_add_enc(small, sizeof small, "e", ";"));
    EXPECT_STREQ(small, "k=v;e=\\;");
}

TEST(ppcp_par, floats_are_written_like_percent_g) {
    struct {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1"}, {0.25f, "0.25"}, {1234567.0f, "1.23457e+06"}, {-3.5f, "-3.5"}, {1e-5f, "1e-05"}};
    for (const auto& c : cases) {
        char text[32] = "";
        ASSERT_TRUE(ppcp_par_add_float(text, sizeof text, "v", c.value));
        EXPECT_EQ(std::string(text), std::string("v=") + c.text);
    }
}
