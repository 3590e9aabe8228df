#include "peer/h264/pac_h264.hpp"

#include "h264_rtp_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The packets of a NAL unit, as the packetiser cuts it.
std::vector<pac_h264_packet> packets_of(const bytes& nal, int32_t first_header, bool last_of_frame) {
    int32_t count = pac_h264_packet_count(int32_t(nal.size()), first_header);
    std::vector<pac_h264_packet> packets(size_t(std::max(count, 0)));
    for (int32_t i = 0; i < count; i++)
        pac_h264_packet_at(nal.data(), int32_t(nal.size()), first_header, last_of_frame, i,
                           &packets[size_t(i)]);
    return packets;
}

// Sends NAL units as the packetiser cuts them, with plain RTP headers and, on
// a first packet whose header is longer than 12 bytes, an extension of that
// many bytes (profile, length, then filler words).
struct test_sender {
    uint16_t seq = 1000;
    std::vector<bytes> datagrams;

    void nal_unit(const bytes& nal, uint32_t ts, int32_t first_header, bool last_of_frame) {
        auto packets = packets_of(nal, first_header, last_of_frame);
        ASSERT_FALSE(packets.empty());
        for (const auto& p : packets) {
            bytes d(size_t(p.header_length), 0);
            d[0] = p.header_length > 12 ? 0x90 : 0x80;
            d[1] = uint8_t(96 | (p.marker ? 0x80 : 0));
            d[2] = uint8_t(seq >> 8), d[3] = uint8_t(seq);
            seq++;
            for (int i = 0; i < 4; i++)
                d[size_t(4 + i)] = uint8_t(ts >> (24 - 8 * i));
            d[8] = 0x11, d[9] = 0x22, d[10] = 0x33, d[11] = 0x44;
            if (p.header_length > 12) {
                d[12] = 0x9C, d[13] = 0x70;
                int32_t words = (p.header_length - 16) / 4;
                d[14] = uint8_t(words >> 8), d[15] = uint8_t(words);
                for (size_t i = 16; i < d.size(); i++)
                    d[i] = 0xA5;
            }
            d.insert(d.end(), p.fu, p.fu + p.fu_length);
            d.insert(d.end(), nal.begin() + p.offset, nal.begin() + p.offset + p.length);
            EXPECT_LE(d.size(), size_t(PAC_H264_MAX_DATAGRAM));
            datagrams.push_back(std::move(d));
        }
    }
};

bytes make_nal(size_t n, uint8_t header = 0x65) {
    bytes nal(n);
    nal[0] = header;
    for (size_t i = 1; i < n; i++)
        nal[i] = uint8_t(i * 31 + 7);
    return nal;
}

// Every size around the packet boundaries, under every header length: one
// packet exactly when it fits, otherwise FU-A fragments that each carry
// data, are never too long, and give the NAL unit back.
TEST(pac_h264, SplitsAtThePacketBoundaries) {
    const int32_t headers[] = {12, 24, 28, 124, 1468};
    const size_t sizes[] = {1,    2,    1447, 1448, 1449, 1459, 1460, 1461, 1470,
                            1471, 1472, 1473, 2904, 2905, 2906, 3000, 65535};
    for (int32_t header : headers) {
        for (size_t n : sizes) {
            SCOPED_TRACE(std::to_string(header) + " + " + std::to_string(n));
            bytes nal = make_nal(n, 0x41);
            test_sender tx;
            tx.nal_unit(nal, 1234, header, true);
            bool single = int32_t(n) <= PAC_H264_MAX_DATAGRAM - header;
            EXPECT_EQ(tx.datagrams.size() == 1, single);
            h264_rtp::receiver rx;
            for (const auto& d : tx.datagrams)
                rx.datagram(d.data(), d.size());
            EXPECT_TRUE(rx.errors.empty()) << rx.errors.front();
            ASSERT_EQ(rx.units.size(), 1u);
            EXPECT_EQ(rx.units[0].nal_units, std::vector<bytes>{nal});
            EXPECT_EQ(rx.extensions.size(), header > 12 ? 1u : 0u);
            // Payload past the first packet's header never drops below one NAL byte.
            for (size_t i = 0; i < tx.datagrams.size() && !single; i++)
                EXPECT_GT(tx.datagrams[i].size(), size_t((i ? 12 : header) + 2));
        }
    }
}

// The cases the stream relies on: a 1400-byte first NAL unit is one packet
// behind a 24-byte header; 3000 bytes make three fragments with the start
// bit and extension on the first only and the end bit on the last only.
TEST(pac_h264, SingleAndFragmentedUnits) {
    auto p = packets_of(make_nal(1400), 24, false);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].header_length, 24);
    EXPECT_EQ(p[0].fu_length, 0);
    EXPECT_EQ(p[0].offset, 0);
    EXPECT_EQ(p[0].length, 1400);
    EXPECT_FALSE(p[0].marker);

    p = packets_of(make_nal(3000, 0x65), 24, true); // NRI 3, IDR
    ASSERT_EQ(p.size(), 3u);
    struct expected {
        int32_t header;
        uint8_t fu0, fu1;
        int32_t offset, length;
        bool marker;
    } rows[] = {
        {24, 0x7C, 0x85, 1, 1446, false},
        {12, 0x7C, 0x05, 1447, 1458, false},
        {12, 0x7C, 0x45, 2905, 95, true},
    };
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p[i].header_length, rows[i].header) << i;
        EXPECT_EQ(p[i].fu[0], rows[i].fu0) << i;
        EXPECT_EQ(p[i].fu[1], rows[i].fu1) << i;
        EXPECT_EQ(p[i].offset, rows[i].offset) << i;
        EXPECT_EQ(p[i].length, rows[i].length) << i;
        EXPECT_EQ(p[i].marker, rows[i].marker) << i;
    }
    EXPECT_LT(pac_h264_packet_count(0, 24), 0);
    EXPECT_LT(pac_h264_packet_count(3000, 11), 0);
    EXPECT_LT(pac_h264_packet_count(3000, 1470), 0);
}

TEST(pac_h264, RtpTimestampIsThe90kHzClock) {
    struct row {
        int64_t pts_us;
        uint32_t ts;
    } rows[] = {
        {0, 0},
        {1000000, 90000},
        {5, 0},  // 0.45 rounds down
        {6, 1},  // 0.54 rounds up
        {11, 1}, // 0.99
        {33333, 3000},
        {47721858835, 4294967295u}, // just below 2^32 ticks
        {47721858846, 0},           // wraps
        {-1000000, uint32_t(-89999)},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pac_h264_rtp_timestamp(r.pts_us), r.ts) << r.pts_us;
}

// Commands go in a packet of their own when they would push the NAL unit's
// first packet over the limit, or leave a first fragment no NAL byte.
TEST(pac_h264, CommandsGoAheadWhenTheyDoNotFit) {
    struct row {
        int32_t c, v, n;
        bool ahead;
    } rows[] = {
        {100, 0, 1400, true},   {48, 0, 1400, true},   {47, 0, 1400, false},   {44, 1, 1400, true},
        {40, 1, 1400, false},   {8, 0, 100, false},    {1444, 0, 1458, false}, {1446, 0, 2916, true},
        {1445, 0, 2916, false}, {1442, 1, 4374, true}, {1441, 1, 4374, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pac_h264_commands_ahead(r.c, r.v, r.n), r.ahead) << r.c << " " << r.v << " " << r.n;
        if (r.ahead) continue;
        // When they ride along, the first packet has its NAL bytes and fits.
        bytes nal = make_nal(size_t(r.n));
        pac_h264_packet p{};
        int32_t header = 24 + 4 * r.v + r.c;
        ASSERT_GT(pac_h264_packet_count(r.n, header), 0);
        pac_h264_packet_at(nal.data(), r.n, header, true, 0, &p);
        EXPECT_GE(p.length, 1);
        EXPECT_LE(p.header_length + p.fu_length + p.length, PAC_H264_MAX_DATAGRAM);
    }
}

// A streamed run of a real encoded stream: each frame's first NAL unit with
// the timing extension, the others plain, the marker on the frame's last;
// the receiver gives back the same access units with their timestamps.
TEST(pac_h264, EncodedStreamSurvivesThePayloadFormat) {
    auto units = h264_rtp::encoded_access_units("1280x720", 12, 8);
    ASSERT_EQ(units.size(), 12u);

    test_sender tx;
    size_t largest = 0;
    for (size_t u = 0; u < units.size(); u++) {
        uint32_t ts = pac_h264_rtp_timestamp(int64_t(u) * 33333);
        for (size_t i = 0; i < units[u].size(); i++) {
            largest = std::max(largest, units[u][i].size());
            tx.nal_unit(units[u][i], ts, i == 0 ? 24 : 12, i + 1 == units[u].size());
        }
    }
    EXPECT_GT(largest, 3u * 1472); // the stream needs fragments

    h264_rtp::receiver rx;
    for (const auto& d : tx.datagrams)
        rx.datagram(d.data(), d.size());
    EXPECT_TRUE(rx.errors.empty()) << rx.errors.front();
    EXPECT_TRUE(rx.open.nal_units.empty());
    ASSERT_EQ(rx.units.size(), units.size());
    for (size_t u = 0; u < units.size(); u++) {
        EXPECT_EQ(rx.units[u].timestamp, pac_h264_rtp_timestamp(int64_t(u) * 33333));
        EXPECT_EQ(rx.units[u].nal_units, units[u]) << "access unit " << u;
    }
    EXPECT_EQ(rx.extensions.size(), units.size()); // one per frame
}

} // namespace
