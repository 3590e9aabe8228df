/*
 * Checks the MPEG timestamp decoders and the hex dump in two ways. Hand-built fields, packed bit
 * by bit by the two helpers below, pin exact values at the edges of the bit ranges. Streams
 * encoded on the spot by ffmpeg then show that the same decoders agree with real multiplexer
 * output. Those tests walk the raw bytes themselves and pass the decoders a pointer to the first
 * byte of the field, and they are skipped where the tools are not installed.
 */
#include "source/service/mpeg_util.hpp"

#include "support/media_test_tools.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 33-bit PES timestamp with its prefix nibble and marker bits.
std::vector<uint8_t> _pes_ts(uint64_t ts, uint8_t prefix = 2) {
    // The 33 bits are split 3, 8, 7, 8 and 7, with a marker 1 ending the first, third and fifth
    // bytes. 90000 becomes 21 00 05 BF 21: 2 << 15 plus 191 << 7 plus 16.
    return {uint8_t(prefix << 4 | ((ts >> 29) & 0x0E) | 1), uint8_t(ts >> 22),
            uint8_t(((ts >> 14) & 0xFE) | 1), uint8_t(ts >> 7), uint8_t(((ts << 1) & 0xFE) | 1)};
}

// The SCR field of an MPEG-2 pack header with its marker bits.
std::vector<uint8_t> _scr(uint64_t base, uint32_t ext) {
    // The base is split by markers into 3, 15 and 15 bits, so its groups straddle byte borders;
    // the 9-bit extension takes the last two bits of the fifth byte and seven of the sixth.
    return {uint8_t(0x40 | ((base >> 27) & 0x38) | 0x04 | ((base >> 28) & 0x03)),
            uint8_t(base >> 20),
            uint8_t(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03)),
            uint8_t(base >> 5),
            uint8_t(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 0x03)),
            uint8_t(((ext << 1) & 0xFE) | 1)};
}

TEST(mpeg_util, timestamps_from_their_fields) {
    // Only the prefix and marker bits are set, so a decoder that fails to mask them out gives a
    // value other than 0.
    const uint8_t zero[] = {0x21, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(mpeg_pes_ts_seconds(zero), 0.0);
    // The values from 1 << 32 up need the 33rd bit, which 32-bit arithmetic would lose.
    struct {
        uint64_t ts;
        double seconds;
    } pes[] = {{90000, 1.0},
               {(1ull << 33) - 1, double((1ull << 33) - 1) / 90000},
               {1ull << 32, 47721.858844444446},
               {1, 1 / 90000.0}};
    for (const auto& r : pes)
        EXPECT_DOUBLE_EQ(mpeg_pes_ts_seconds(_pes_ts(r.ts).data()), r.seconds) << r.ts;
    // One base tick is 300 ticks of the 27 MHz extension, so base 0 with extension 299 is just
    // short of one base tick. 511 fills all nine extension bits.
    struct {
        uint64_t base;
        uint32_t ext;
        double seconds;
    } scr[] = {{90000, 0, 1.0},
               {0, 299, 299 / 27e6},
               {(1ull << 33) - 1, 511, (double((1ull << 33) - 1) * 300 + 511) / 27e6}};
    for (const auto& r : scr)
        EXPECT_DOUBLE_EQ(mpeg_pack_scr_seconds(_scr(r.base, r.ext).data()), r.seconds) << r.base;
}

TEST(mpeg_util, hex_dump_lines) {
    // The wider gap after the eighth byte appears only when a ninth follows on that line, as
    // length 25 shows. A full line of 16 starts no empty second line.
    struct {
        int32_t length;
        std::string printed;
    } rows[] = {
        {0, ""},
        {-3, ""},
        {2, "00 01\n"},
        {16, "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f\n"},
        {18, "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f\n10 11\n"},
        {25, "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f\n10 11 12 13 14 15 16 17  18\n"},
    };
    uint8_t bytes[32];
    for (int i = 0; i < 32; i++)
        bytes[i] = uint8_t(i);
    for (const auto& r : rows) {
        tdu_log_capture_start();
        hex_dump(bytes, r.length);
        // Text still in the stdio buffer would be absent from the capture taken next.
        fflush(stdout);
        EXPECT_EQ(tdu_log_capture_take(), r.printed) << r.length;
    }
}

// The PTS of every PES of a transport stream made by ffmpeg against the
// pts_time that ffprobe shows for its packets.
TEST(mpeg_util, transport_stream_timestamps_match_ffprobe) {
    if (!media_test::have_tool("ffmpeg") || !media_test::have_tool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    media_test::temp_dir dir;
    std::string ts = dir / "v.ts";
    std::string log, probe;
    // Two seconds at 25 frames per second give the 50 pictures required below, and -bf 2 makes
    // presentation and decoding times differ.
    ASSERT_EQ(
        media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v mpeg2video "
                        "-bf 2 -f mpegts " +
                            shell_quote(ts),
                        &log),
        0)
        << log;
    ASSERT_EQ(media_test::run("ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time "
                              "-of csv=p=0 " +
                                  shell_quote(ts),
                              &probe),
              0)
        << probe;
    std::vector<std::pair<double, double>> want;
    std::istringstream lines(probe);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        size_t comma = line.find(',');
        // Without a comma, npos + 1 wraps to 0 and both values come from the whole line.
        want.push_back({std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1))});
    }
    // Walk the packets: each PES header that starts a payload carries a PTS.
    std::vector<uint8_t> b = media_test::read_bytes(ts);
    std::vector<std::pair<double, double>> got;
    for (size_t at = 0; at + 188 <= b.size(); at += 188) {
        const uint8_t* p = &b[at];
        ASSERT_EQ(p[0], 0x47);
        bool start = p[1] & 0x40;
        int afc = (p[3] >> 4) & 3;
        size_t payload = 4;
        // The adaptation field's length byte does not count itself: a length of 7 puts the payload
        // at 4 + 1 + 7 = 12.
        if (afc & 2) payload += 1 + p[4];
        if (!(afc & 1) || !start || payload + 14 > 188) continue;
        const uint8_t* pes = p + payload;
        if (pes[0] || pes[1] || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0) continue; // video streams only
        int flags = pes[7] >> 6;
        ASSERT_TRUE(flags & 2);
        double pts = mpeg_pes_ts_seconds(pes + 9);
        // With flags 2 only a PTS is present and the decoding time equals it; with 3 the DTS
        // follows the five PTS bytes.
        double dts = flags == 3 ? mpeg_pes_ts_seconds(pes + 14) : pts;
        got.push_back({pts, dts});
    }
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GE(got.size(), 50u);
    bool reordered = false;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i].first, want[i].first, 1e-6) << i;
        EXPECT_NEAR(got[i].second, want[i].second, 1e-6) << i;
        reordered = reordered || got[i].first != got[i].second;
    }
    EXPECT_TRUE(reordered); // B-frames: decoding stamps were read too
}

// The pack headers of a program stream made by ffmpeg: their clock
// references rise with the stream and stay within its time.
TEST(mpeg_util, program_stream_clock_references_rise) {
    if (!media_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    media_test::temp_dir dir;
    std::string ps = dir / "v.mpg";
    std::string log;
    ASSERT_EQ(
        media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 4 -c:v mpeg2video "
                        "-b:v 2M -f vob " +
                            shell_quote(ps),
                        &log),
        0)
        << log;
    std::vector<uint8_t> b = media_test::read_bytes(ps);
    std::vector<double> scr;
    for (size_t i = 0; i + 10 <= b.size(); i++) {
        // After the four-byte start code, the mask wants the leading bits 01 of an MPEG-2 pack and
        // the first marker bit, which leaves out MPEG-1 packs.
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA && (b[i + 4] & 0xC4) == 0x44)
            scr.push_back(mpeg_pack_scr_seconds(&b[i + 4]));
    }
    ASSERT_GE(scr.size(), 10u);
    // Equal neighbours pass; only a step backwards fails.
    for (size_t i = 1; i < scr.size(); i++)
        ASSERT_GE(scr[i], scr[i - 1]) << i;
    EXPECT_GE(scr.front(), 0.0);
    EXPECT_LT(scr.back(), 6.0);
    EXPECT_GT(scr.back() - scr.front(), 2.0);
}

} // namespace
