/*
 * Checks the ADTS header encoder and the two header decoders against fixed byte patterns. The
 * first test encodes a set of parameters, compares the seven bytes with a header worked out by
 * hand and feeds them back to both decoders, so the two directions have to agree. The second test
 * adds headers with a CRC, with the MPEG-2 id bit, cut short or inconsistent. Output variables
 * start at -1, so a value of -1 afterwards means the decoder did not write them.
 */
#include "media/aac/adts_util.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

TEST(adts, WritesHeadersFieldByField) {
    struct row {
        int32_t aot, sfi, cc, payload;
        bytes want;
    };
    // In the last row object type 4 becomes profile 3 and joins index 12 as 0xC0 | 0x30 = 0xF0.
    // Channel count 1 and the top two length bits (8191 >> 11 = 3) give 0x40 | 0x03 = 0x43.
    const row rows[] = {
        // FF F1: syncword, MPEG-4, layer 0, protection absent
        // 50: profile 1 (LC), index 4, private 0, channel bit 2 = 0
        // 80: channels 2 in the top bits, flags 0, length bits 12-11 = 0
        // 2F 5F: length 378 (bits 10-3 = 0x2F, bits 2-0 = 2) then fullness bits 0x1F
        // FC: fullness low bits, one raw data block
        {2, 4, 2, 371, {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
        {1, 3, 7, 0, {0xFF, 0xF1, 0x0D, 0xC0, 0x00, 0xFF, 0xFC}},         // length 7, channels 7
        {4, 12, 1, 8191 - 7, {0xFF, 0xF1, 0xF0, 0x43, 0xFF, 0xFF, 0xFC}}, // largest frame
    };
    for (const row& r : rows) {
        uint8_t h[7] = {};
        ASSERT_EQ(adts_encode_frame_header(h, r.aot, r.sfi, r.cc, r.payload), 0);
        EXPECT_EQ(bytes(h, h + 7), r.want) << r.payload;
        int32_t payload = -1, blocks = -1;
        // Seven bytes are enough here: the decoder returns the length from the header field and
        // does not need the payload to be present.
        EXPECT_EQ(adts_decode_frame_header(h, 7, 0, &payload, &blocks), r.payload + 7);
        EXPECT_EQ(payload, r.payload);
        EXPECT_EQ(blocks, 1);
        EXPECT_EQ(adts_decode_frame_size(h, 7), r.payload + 7);
    }
    // One value per row is out of range: object type outside 1 to 4, index above 12, channels
    // outside 0 to 7, or a bad payload. The last payload, 8185, plus 7 makes 8192, which no longer
    // fits the 13-bit length field.
    const int32_t bad[][4] = {{0, 4, 2, 1}, {5, 4, 2, 1},  {2, 13, 2, 1}, {2, 15, 2, 1},
                              {2, 4, 8, 1}, {2, 4, -1, 1}, {2, 4, 2, -1}, {2, 4, 2, 8191 - 6}};
    for (const auto& b : bad) {
        uint8_t h[7] = {};
        EXPECT_EQ(adts_encode_frame_header(h, b[0], b[1], b[2], b[3]), TDU_ERR_ILLEGAL_ARGUMENT)
            << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
        // A refused call must leave the caller's buffer as it was.
        EXPECT_EQ(bytes(h, h + 7), bytes(7, 0));
    }
}

TEST(adts, ReadsHeaders) {
    struct row {
        const char* name;
        bytes frame;
        int full;
        int32_t size;   // adts_decode_frame_size
        int32_t header; // adts_decode_frame_header
        int32_t payload, blocks;
        const char* text;
    };
    // With a CRC the header takes 9 bytes, so bytes 0x01 0x5F mean length 1 * 8 + 2 = 10 and a
    // payload of 1; the low bits 3 of the last byte mean 4 blocks. A length of 8 is fine without a
    // CRC but too short with one. Fewer than 7 bytes give 0, not an error.
    const row rows[] = {
        {"protection absent", {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}, 0, 378, 378, 371, 1, nullptr},
        {"with CRC, 4 blocks",
         {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x5F, 0xFF, 0x12, 0x34},
         0,
         10,
         10,
         1,
         4,
         nullptr},
        {"MPEG-2 id bit", {0xFF, 0xF9, 0x50, 0x80, 0x01, 0x1F, 0xFC}, 0, 8, 8, 1, 1, nullptr},
        {"six bytes", {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F}, 0, 0, 0, -1, -1, nullptr},
        {"no syncword",
         {0xFF, 0xE1, 0x50, 0x80, 0x2F, 0x5F, 0xFC},
         0,
         TDU_ERR_BAD_FORMAT,
         TDU_ERR_BAD_FORMAT,
         -1,
         -1,
         "missing syncword"},
        {"no syncword at all",
         {0x12, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC},
         0,
         TDU_ERR_BAD_FORMAT,
         TDU_ERR_BAD_FORMAT,
         -1,
         -1,
         "missing syncword"},
        {"length below the header",
         {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC},
         0,
         TDU_ERR_BAD_FORMAT,
         TDU_ERR_BAD_FORMAT,
         -1,
         -1,
         "inconsistent frame size"},
        {"length 0",
         {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC},
         0,
         TDU_ERR_BAD_FORMAT,
         TDU_ERR_BAD_FORMAT,
         -1,
         -1,
         "inconsistent frame size"},
        {"length 8 with a CRC",
         {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0, 0},
         0,
         TDU_ERR_BAD_FORMAT,
         TDU_ERR_BAD_FORMAT,
         -1,
         -1,
         "inconsistent frame size"},
        {"full decode",
         {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC},
         1,
         378,
         TDU_ERR_NOT_IMPLEMENTED,
         -1,
         -1,
         "adts_decode_frame_header() not fully implemented"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Exactly the bytes available, on the heap.
        bytes f = r.frame;
        EXPECT_EQ(adts_decode_frame_size(f.data(), int32_t(f.size())), r.size);
        int32_t payload = -1, blocks = -1;
        EXPECT_EQ(adts_decode_frame_header(f.data(), int32_t(f.size()), r.full, &payload, &blocks), r.header);
        EXPECT_EQ(payload, r.payload);
        EXPECT_EQ(blocks, r.blocks);
        if (r.text) {
            EXPECT_NE(err_trace().find(r.text), std::string::npos);
        }
        // Both outputs are optional, and leaving them out must not change the result.
        EXPECT_EQ(adts_decode_frame_header(f.data(), int32_t(f.size()), r.full, nullptr, nullptr), r.header);
    }
}

} // namespace
