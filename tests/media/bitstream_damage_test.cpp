// Every bitstream reader of the media library fed with damaged copies of
// valid input: bytes overwritten, cut short, padded. Whatever the damage, a
// reader returns (a result or a negative error) without reading past the
// bytes it was given; run under the address sanitizer this is what counts.
#include "media/aac/aac_util.hpp"
#include "media/aac/adts_util.hpp"
#include "media/avc/avc.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// An interlaced 1080 main-profile SPS with VUI and NAL HRD as x264 writes it
// (NAL header and emulation-prevention bytes included).
const bytes kSpsUnit = {0x67, 0x4D, 0x40, 0x28, 0xF4, 0x03, 0xC0, 0x22, 0x7E, 0xF0, 0x11, 0x00,
                        0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x62, 0x60, 0x00,
                        0xF4, 0x24, 0x00, 0x1E, 0x84, 0xA4, 0xC2, 0x00, 0xF8, 0xB1, 0x75};
const bytes kPpsUnit = {0x68, 0xEE, 0x3C, 0x80};

bytes sps_rbsp() {
    bytes rbsp(kSpsUnit.size());
    int32_t n =
        avc_remove_emulation_prevention_three_byte(kSpsUnit.data() + 1, int32_t(kSpsUnit.size() - 1), nullptr,
                                                   rbsp.data(), int32_t(rbsp.size()), nullptr, nullptr);
    rbsp.resize(size_t(n));
    return rbsp;
}

bytes avcC() {
    uint8_t* rec = nullptr;
    int32_t size = 0;
    EXPECT_EQ(avc_avcC_create_single(kSpsUnit.data(), int32_t(kSpsUnit.size()), kPpsUnit.data(),
                                     int32_t(kPpsUnit.size()), 4, &rec, &size),
              0);
    bytes r(rec, rec + size);
    free(rec);
    r.insert(r.end(), {0xFD, 0xF8, 0xF8, 0x01, 0x00, 0x02, 0x6D, 0x00}); // extension with one unit
    return r;
}

// A damaged copy: a few bytes overwritten, then maybe cut or padded.
bytes damage(const bytes& in, std::mt19937& rng) {
    bytes out = in;
    int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits && !out.empty(); i++) {
        uint8_t v = (rng() % 3 == 0) ? uint8_t((rng() % 2) ? 0xFF : 0x00) : uint8_t(rng());
        out[rng() % out.size()] = v;
    }
    switch (rng() % 3) {
    case 0:
        out.resize(rng() % (out.size() + 1));
        break;
    case 1:
        out.resize(out.size() + rng() % 4, uint8_t(rng()));
        break;
    default:
        break;
    }
    // A heap block of exactly the damaged size, so that a read past it is caught.
    out.shrink_to_fit();
    return out;
}

TEST(bitstream_damage, ReadersStayInsideTheirInput) {
    struct reader {
        const char* name;
        bytes valid;
        std::function<int32_t(const uint8_t*, int32_t)> read;
    };
    const std::vector<reader> readers = {
        {"sps", sps_rbsp(),
         [](const uint8_t* d, int32_t n) {
             avc_sps s;
             return avc_decode_sps_rbsp(d, n, &s);
         }},
        {"sei",
         {0x05, 0x02, 0xAA, 0xBB, 0xFF, 0x01, 0x01, 0xCC, 0x80},
         [](const uint8_t* d, int32_t n) {
             avc_sei_message m[2];
             return avc_decode_sei_rbsp(d, n, m, 2);
         }},
        {"aud",
         {0x09, 0xF0},
         [](const uint8_t* d, int32_t n) {
             int32_t t;
             return avc_decode_access_unit_delimiter_nalu(d, n, &t);
         }},
        {"avcC", avcC(),
         [](const uint8_t* d, int32_t n) {
             avc_avcC_header h;
             int32_t off = 0, len = 0;
             int32_t r = avc_avcC_decode(d, n, &h);
             if (avc_avcC_get_pps(d, n, 0, &off, &len) == 0) {
                 EXPECT_LE(int64_t(off) + len, n);
             }
             if (avc_avcC_get_sps(d, n, 0, &off, &len) == 0) {
                 EXPECT_LE(int64_t(off) + len, n);
             }
             return r;
         }},
        {"esds",
         {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x18, 0x00, 0x00, 0x01,
          0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02},
         [](const uint8_t* d, int32_t n) {
             aac_esd_info info;
             int32_t r = aac_decode_elementary_stream_descriptor(d, n, &info);
             if (r == 0) {
                 EXPECT_LE(int64_t(info.dec_specific_info_offset) + info.dec_specific_info_length, n);
             }
             return r;
         }},
        {"asc with program config element",
         [] {
             media_test::bit_writer w;
             w.u(5, 2).u(4, 3).u(4, 0).u(3, 0);                 // LC, 48 kHz, channels in a PCE
             w.u(4, 5).u(2, 1).u(4, 3).u(4, 1).u(4, 0).u(4, 0); // one front element
             w.u(2, 0).u(3, 0).u(4, 0).u(1, 0).u(1, 0).u(1, 0).u(5, 0x11);
             while (w.bits % 8) {
                 w.u(1, 0);
             }
             w.u(8, 3).u(8, 'a').u(8, 'b').u(8, 'c'); // comment
             return w.bytes;
         }(),
         [](const uint8_t* d, int32_t n) {
             aac_audio_specific_config c;
             return aac_decode_audio_specific_config(d, n, &c);
         }},
        {"adts",
         {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC},
         [](const uint8_t* d, int32_t n) {
             int32_t payload, blocks;
             int32_t r = adts_decode_frame_header(d, n, 0, &payload, &blocks);
             if (r > 0) {
                 EXPECT_GE(payload, 0);
             }
             int32_t s = adts_decode_frame_size(d, n);
             EXPECT_TRUE(s == r || s < 0 || r < 0);
             return r;
         }},
    };
    std::mt19937 rng(2026);
    for (const reader& r : readers) {
        SCOPED_TRACE(r.name);
        ASSERT_GE(r.read(r.valid.data(), int32_t(r.valid.size())), 0);
        for (int i = 0; i < 4000; i++) {
            bytes d = damage(r.valid, rng);
            r.read(d.data(), int32_t(d.size()));
        }
    }
}

} // namespace
