/*
 * Drives the VP8 encoder from outside and checks what it sends. A synthetic moving picture is
 * pushed as pixel buffers into an encoder bound to a test sender. The datagrams collected there
 * are then reassembled by an RTP receiver and decoded by libvpx, handed to tshark as a capture
 * file, or parsed one by one. Decoded planes are compared by PSNR with the same picture functions
 * read at the reduced positions, so the source and the expectation share one definition. Other
 * tests call the packetiser directly, or watch bit rate, log lines, the level word and the pump
 * around begin, push and end.
 */
#include "peer/vp8/venc_vp8.hpp"

#include "foundation/tdu_thread.hpp"
#include "support/shell_quote.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"
#include "vp8_rtp_rx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace {

// ---- the test picture -------------------------------------------------------
// A moving picture given as continuous functions of the position, so that the
// expected reduced picture is the function read at the sampled positions.
// Amplitudes keep the BGRA form of it free of clipping.
double fy(double x, double y, int t) {
    // Luma stays within 128 ± 60, that is 68 to 188. Each step of t shifts the pattern by 3 pixels
    // in x, so frames swapped in time do not match.
    return 128 + 35 * std::sin(0.31 * (x + 3 * t)) + 25 * std::cos(0.23 * y);
}
double fu(double x, double y, int t) {
    return 128 + 25 * std::sin(0.11 * x + 0.05 * y + 0.2 * t);
}
double fv(double x, double y, int) {
    return 128 + 25 * std::cos(0.07 * y - 0.09 * x);
}
uint8_t u8(double v) {
    // std::clamp needs one type for its three arguments, and std::lround gives a long, hence the
    // 0L and 255L.
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

c3_ref<pixel_buffer> make_frame(uint32_t format, int w, int h, int t) {
    c3_ref<pixel_buffer> pb;
    // EXPECT and not ASSERT: the fatal form needs a function returning void, and this one returns
    // the buffer.
    EXPECT_EQ(0, pixel_buffer_create(format, w, h, &pb));
    if (format == PIXEL_FORMAT_420V) {
        for (int y = 0; y < h; ++y) {
            // Rows are reached through bytes_per_row because it can exceed the width; w as the
            // step would shear the picture when rows are padded.
            uint8_t* row = pb->planes[0].base + y * pb->planes[0].bytes_per_row;
            for (int x = 0; x < w; ++x)
                row[x] = u8(fy(x, y, t));
        }
        // Chroma is half size both ways, and each sample takes the value at the top left pixel of
        // its 2 x 2 block, the position expected() reads too. The halves round down, so w and h
        // have to be even for every pixel to get chroma.
        for (int cy = 0; cy < h / 2; ++cy) {
            uint8_t* row = pb->planes[1].base + cy * pb->planes[1].bytes_per_row;
            for (int cx = 0; cx < w / 2; ++cx) {
                row[2 * cx] = u8(fu(2 * cx, 2 * cy, t));
                row[2 * cx + 1] = u8(fv(2 * cx, 2 * cy, t));
            }
        }
    } else if (format == PIXEL_FORMAT_2VUY) {
        for (int y = 0; y < h; ++y) {
            uint8_t* row = pb->planes[0].base + y * pb->planes[0].bytes_per_row;
            for (int cx = 0; cx < w / 2; ++cx) {
                // Four bytes hold two pixels in the order U, Y0, V, Y1. Chroma is halved across
                // only, so it is read at every row y.
                row[4 * cx] = u8(fu(2 * cx, y, t));
                row[4 * cx + 1] = u8(fy(2 * cx, y, t));
                row[4 * cx + 2] = u8(fv(2 * cx, y, t));
                row[4 * cx + 3] = u8(fy(2 * cx + 1, y, t));
            }
        }
    } else {
        // Video-range BT.601 back to RGB.
        for (int y = 0; y < h; ++y) {
            uint8_t* row = pb->planes[0].base + y * pb->planes[0].bytes_per_row;
            for (int x = 0; x < w; ++x) {
                // Luma 68 to 188 gives Y from about 60.5 to 200.2. The largest chroma term, 2.017
                // * 25 = 50.4 for blue, keeps the result between about 10 and 251, so u8 has
                // nothing to clamp. Larger amplitudes in fy, fu or fv would break that and make
                // the expected picture wrong for BGRA.
                double Y = 1.164 * (fy(x, y, t) - 16), U = fu(x, y, t) - 128, V = fv(x, y, t) - 128;
                row[4 * x] = u8(Y + 2.017 * U);
                row[4 * x + 1] = u8(Y - 0.392 * U - 0.813 * V);
                row[4 * x + 2] = u8(Y + 1.596 * V);
                row[4 * x + 3] = 255;
            }
        }
    }
    return pb;
}

struct planes {
    // Size of the luma plane; u and v hold (w + 1) / 2 by (h + 1) / 2 samples.
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v; // tight rows
};

// The picture reduced by factor d: luma and, for the 4:2:0 and 4:2:2
// sources, chroma point-sampled; for BGRA the chroma of the 2 x 2 reduced
// pixels averaged.
planes expected(uint32_t format, int w, int h, int d, int t) {
    planes e;
    e.w = w / d, e.h = h / d;
    // Rounded up, so an odd reduced size still has chroma for its last column and row: 5 luma
    // columns need 3 chroma columns.
    int cw = (e.w + 1) / 2, ch = (e.h + 1) / 2;
    for (int j = 0; j < e.h; ++j)
        for (int i = 0; i < e.w; ++i)
            e.y.push_back(u8(fy(i * d, j * d, t)));
    for (int j = 0; j < ch; ++j) {
        for (int i = 0; i < cw; ++i) {
            if (format != PIXEL_FORMAT_BGRA) {
                // One chroma sample covers two reduced pixels, hence 2 * d source pixels: with d =
                // 4, sample i = 3 is read at x = 24.
                e.u.push_back(u8(fu(2 * i * d, 2 * j * d, t)));
                e.v.push_back(u8(fv(2 * i * d, 2 * j * d, t)));
                continue;
            }
            double su = 0, sv = 0;
            for (int b = 2 * j; b < 2 * j + 2; ++b)
                for (int a = 2 * i; a < 2 * i + 2; ++a) {
                    // The neighbour past the edge is replaced by the last pixel: with e.w = 5 and
                    // i = 2, a runs over 4 and 5, and 5 becomes 4. The clamp comes before the
                    // scaling by d because a counts reduced pixels.
                    int x = std::min(a, e.w - 1) * d, y = std::min(b, e.h - 1) * d;
                    su += fu(x, y, t), sv += fv(x, y, t);
                }
            e.u.push_back(u8(su / 4));
            e.v.push_back(u8(sv / 4));
        }
    }
    return e;
}

// Peak signal-to-noise ratio in dB over a w x h plane. ref has tight rows, while img steps by
// stride, since libvpx pads its rows.
double psnr(const std::vector<uint8_t>& ref, const uint8_t* img, int stride, int w, int h) {
    double se = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            double d = double(ref[static_cast<size_t>(j * w + i)]) - img[j * stride + i];
            se += d * d;
        }
    double mse = se / (w * h);
    // Identical planes would divide by zero, so they get 99, above any limit used here. The limit
    // of 40 dB stands for a mean squared error of 65025 / 10^4, about 6.5, or roughly 2.5 levels
    // per sample.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct decoder {
    // Holds the reference frames between calls. Inter frames build on them, so one instance has to
    // be fed a stream's frames in order.
    vpx_codec_ctx_t ctx{};
    decoder() { EXPECT_EQ(VPX_CODEC_OK, vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0)); }
    ~decoder() { vpx_codec_destroy(&ctx); }
    // Returns the first picture from one compressed frame, or null if libvpx rejects the data or
    // has nothing to show. The picture belongs to ctx, so it has to be read before the next decode
    // and must not be freed.
    vpx_image_t* decode(const std::vector<uint8_t>& data) {
        if (vpx_codec_decode(&ctx, data.data(), static_cast<unsigned>(data.size()), nullptr, 0) !=
            VPX_CODEC_OK)
            return nullptr;
        vpx_codec_iter_t it = nullptr;
        return vpx_codec_get_frame(&ctx, &it);
    }
};

// An encoder over tx whose stream has begun.
c3_ref<venc_vp8> begin_stream(test_sender& tx, venc_vp8_stream_params params) {
    // The encoder is given the address of tx.sdr. Callers declare tx before the encoder, so the
    // encoder reference is released first.
    c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
    enc->begin(enc.get());
    return enc;
}

int64_t pts_of(int t) {
    // Microseconds at about 30 frames a second, starting at one second: frame 9 is at 1299997.
    return 1000000 + int64_t(t) * 33333;
}

const char* format_name(uint32_t f) {
    return f == PIXEL_FORMAT_420V ? "NV12" : f == PIXEL_FORMAT_2VUY ? "UYVY" : "BGRA";
}

// ---- round trip: frames -> packets -> RFC 7741 receiver -> libvpx decoder ---
struct roundtrip_case {
    uint32_t format;
    // Divisor applied to both width and height.
    int factor;
    bool high_quality;
};

class Vp8RoundTrip : public testing::TestWithParam<roundtrip_case> {};

// Ten frames go through a single encoder, are reassembled after end, and are then decoded in
// order. Each plane is measured on its own, so swapped U and V or a wrong chroma position fails
// even where luma is right.
TEST_P(Vp8RoundTrip, DecodedFramesMatchTheReducedPicture) {
    const roundtrip_case c = GetParam();
    // 352 x 240: rows padded by the 64-byte row alignment of the NV12 and
    // UYVY buffers; divisible by 1, 2 and 4.
    const int w = 352, h = 240, frames = 10;
    test_sender tx;
    venc_vp8_stream_params params{w, h, c.factor, c.high_quality};
    c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
    ASSERT_TRUE(enc);
    enc->begin(enc.get());
    // The highest quality index: the live (real-time) encoder then keeps
    // the decoded picture close enough to tell a right plane mapping from a
    // wrong one by its PSNR.
    enc->set_control_value(enc.get(), 63);
    pixel_buffer* picture = nullptr; // one picture serves every frame
    for (int t = 0; t < frames; ++t) {
        c3_ref<pixel_buffer> pb = make_frame(c.format, w, h, t);
        enc->push_native_frame(enc.get(), pts_of(t), pb.get());
        // The first push settles the reduced picture; a different pointer later would mean a new
        // allocation for a stream whose size has not changed.
        if (t == 0) picture = enc->picture.get();
        EXPECT_EQ(picture, enc->picture.get());
    }
    enc->end(enc.get());

    vp8_rx rx;
    for (auto& d : tx.sent())
        rx.feed(d);
    // The message part runs only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(rx.faults.empty()) << rx.faults.front();
    // Fatal, because the loop below indexes rx.frames up to this count.
    ASSERT_EQ(size_t(frames), rx.frames.size());

    decoder dec;
    int keys = 0;
    for (int t = 0; t < frames; ++t) {
        SCOPED_TRACE("frame " + std::to_string(t));
        const vp8_frame& f = rx.frames[static_cast<size_t>(t)];
        // RTP timestamps have 32 bits, so only the low half of the 64-bit time is compared.
        EXPECT_EQ(static_cast<uint32_t>(pts_of(t)), f.timestamp);
        // The first partition, with modes and motion vectors, comes on top of the token
        // partitions.
        EXPECT_EQ(1 + enc->token_partitions, f.partitions);
        keys += f.key;
        vpx_image_t* img = dec.decode(f.data);
        ASSERT_NE(nullptr, img);
        planes e = expected(c.format, w, h, c.factor, t);
        // Fatal, since psnr would read past the decoded planes if they were smaller than expected.
        ASSERT_EQ(unsigned(e.w), img->d_w);
        ASSERT_EQ(unsigned(e.h), img->d_h);
        int cw = (e.w + 1) / 2, ch = (e.h + 1) / 2;
        EXPECT_GT(psnr(e.y, img->planes[0], img->stride[0], e.w, e.h), 40);
        EXPECT_GT(psnr(e.u, img->planes[1], img->stride[1], cw, ch), 40);
        EXPECT_GT(psnr(e.v, img->planes[2], img->stride[2], cw, ch), 40);
    }
    EXPECT_TRUE(rx.frames[0].key);
    EXPECT_GE(keys, 2); // no more than 7 frames between key frames
}

// Nine combinations of format and factor at normal quality, plus two at high quality, make eleven
// cases.
std::vector<roundtrip_case> roundtrip_cases() {
    std::vector<roundtrip_case> v;
    for (uint32_t f : {PIXEL_FORMAT_420V, PIXEL_FORMAT_2VUY, PIXEL_FORMAT_BGRA})
        for (int d : {1, 2, 4})
            v.push_back({f, d, false});
    v.push_back({PIXEL_FORMAT_420V, 1, true});
    v.push_back({PIXEL_FORMAT_2VUY, 2, true});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, Vp8RoundTrip, testing::ValuesIn(roundtrip_cases()),
                         [](const testing::TestParamInfo<roundtrip_case>& i) {
                             // GoogleTest wants unique names of letters, digits and underscores.
                             // Without the suffix, NV12 at factor 1 would give "NV12_x1" twice,
                             // once for each quality.
                             return std::string(format_name(i.param.format)) + "_x" +
                                    std::to_string(i.param.factor) + (i.param.high_quality ? "_hq" : "");
                         });

// ---- an outside reader: tshark's RTP and VP8 dissectors ------------------
// Writes the datagrams as UDP on loopback (port 5004 to 5004) into a capture
// file of raw IPv4 packets.
void write_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    // The magic number tells a reader the byte order of the file. The version is two 16-bit
    // fields, major first, so 0x00040002 is laid out as 2 then 4 on a little-endian machine. 65535
    // is the largest packet length the file may hold.
    const uint32_t head[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 101}; // version 2.4, LINKTYPE_RAW
    fwrite(head, sizeof head, 1, f);
    uint32_t usec = 0;
    for (const auto& d : datagrams) {
        // Each length includes its own header: a datagram of 1472 bytes gives a UDP length of 1480
        // and an IP length of 1500.
        uint16_t udp_len = static_cast<uint16_t>(8 + d.size()), ip_len = static_cast<uint16_t>(20 + udp_len);
        // Seconds, microseconds, stored length and original length. The two lengths are equal
        // because no packet is cut short, and the rising microseconds keep the packets in order.
        const uint32_t rec[4] = {1, usec++, ip_len, ip_len};
        fwrite(rec, sizeof rec, 1, f);
        uint8_t ip[20] = {0x45,
                          0,
                          static_cast<uint8_t>(ip_len >> 8),
                          static_cast<uint8_t>(ip_len),
                          0,
                          0,
                          0x40,
                          0,
                          64,
                          17,
                          0,
                          0,
                          127,
                          0,
                          0,
                          1,
                          127,
                          0,
                          0,
                          1};
        // Ones' complement sum over big-endian 16-bit words, with carries folded back in. For an
        // IP length of 1500 the words add up to 0x1C8EF, which folds to 0xC8F0, and the complement
        // 0x370F is stored.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8), ip[11] = static_cast<uint8_t>(~sum);
        // 0x138C is port 5004, the port the tshark command maps to RTP. A UDP checksum of zero
        // means none was computed, which IPv4 allows.
        const uint8_t udp[8] = {
            0x13, 0x8C, 0x13, 0x8C, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0};
        fwrite(ip, sizeof ip, 1, f);
        fwrite(udp, sizeof udp, 1, f);
        fwrite(d.data(), d.size(), 1, f);
    }
    fclose(f);
}

// Runs a shell command and returns its output without line ends. Blank lines are kept, so
// positions still match the output. If the pipe cannot be opened the list is empty, and the exit
// status is not looked at.
std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[512];
    // fgets takes at most 511 characters at a time, so a longer line comes back as several
    // entries.
    while (fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

TEST(Vp8Tshark, DissectorsReadDescriptorsAndKeyFrames) {
    // The shell prints where it finds the program and prints nothing if there is none, so no
    // output means skip.
    if (run_lines("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not installed (scripts/deps/vp8.txt)";
    const int w = 352, h = 240, d = 2, frames = 10;
    test_sender tx;
    c3_ref<venc_vp8> enc = begin_stream(tx, {w, h, d, 0});
    for (int t = 0; t < frames; ++t) {
        c3_ref<pixel_buffer> pb = make_frame(PIXEL_FORMAT_2VUY, w, h, t);
        enc->push_native_frame(enc.get(), pts_of(t), pb.get());
    }
    enc->end(enc.get());
    const auto& sent = tx.sent();
    temp_folder dir("vp8_stream.");
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir / "vp8_stream.pcap";
    write_pcap(path, sent);
    // Ports and payload type are mapped by hand because the capture holds no session description
    // to tell tshark what they carry. With -T fields there is one line per packet, which lets
    // lines[i] be paired with sent[i]. Error output is dropped.
    std::vector<std::string> lines = run_lines(
        "tshark -r " + shell_quote(path) +
        " -d udp.port==5004,rtp -d rtp.pt==96,vp8 -T fields -E separator=, -e rtp.p_type -e rtp.marker "
        "-e vp8.pld.s -e vp8.pld.partid -e vp8.hdr.frametype -e vp8.keyframe.width -e vp8.keyframe.height "
        "2>/dev/null");
    ASSERT_EQ(sent.size(), lines.size());
    int markers = 0, keys = 0, starts = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        rtp_packet p = rtp_parse(sent[i]);
        std::vector<std::string> f;
        std::stringstream ss(lines[i]);
        for (std::string x; std::getline(ss, x, ',');)
            f.push_back(x);
        // getline yields no entry after a trailing comma: "96,0,1,0,1,," splits into six fields.
        // Padding to the seven requested ones keeps f[0] to f[6] valid for packets without key
        // frame fields.
        f.resize(7);
        EXPECT_EQ(std::to_string(p.payload_type), f[0]);
        // Counted before command packets are skipped, so a marker set on one of them would spoil
        // the total of one per frame.
        markers += f[1] == "1";
        // Packets of other types carry commands and no VP8 payload, so the descriptor fields are
        // not compared.
        if (p.payload_type != 96) continue;
        EXPECT_EQ(p.start ? "1" : "0", f[2]);
        EXPECT_EQ(std::to_string(p.pid), f[3]);
        // The start of partition 0 is the start of a frame, so this happens once per frame.
        if (p.start && p.pid == 0) {
            ++starts;
            if (f[4] == "0") { // a key frame tells its size
                ++keys;
                EXPECT_EQ(std::to_string(w / d), f[5]);
                EXPECT_EQ(std::to_string(h / d), f[6]);
            }
        }
    }
    EXPECT_EQ(frames, markers);
    EXPECT_EQ(frames, starts);
    EXPECT_GE(keys, 2);
}

// ---- packetiser -------------------------------------------------------------
struct packet_want {
    // 96 for video, 0 for a packet that carries only the extension.
    int payload_type;
    bool marker;
    uint16_t profile; // 0: no extension
    // 32-bit words after the extension's own 4-byte header, the time word included.
    int ext_words;
    // 0x10 marks the start of a partition and the low bits give its number: 0x12 opens partition 2
    // and 0x02 continues it.
    int descriptor; // -1: none (command packet)
    int size;       // whole datagram
};

struct packetise_case {
    const char* name;
    // Partition number: 0 is the first partition, 1 and 2 are the token partitions.
    int k;
    int size;
    bool ack;    // an acknowledgement is due (4 bytes)
    int command; // payload bytes of a queued command (4 + that, padded to 4), -1 none
    bool vu;     // a level is pending
    std::vector<packet_want> want;
};

// Sizes add up from a 12-byte RTP header, 4 bytes of extension header plus its words, and 1
// descriptor byte. A full datagram is 1472 bytes, leaving 1459 for data, so 3000 splits into 1459,
// 1459 and 82. In these cases up to three words ride with the video, while four or more go ahead
// in their own packet: an acknowledgement and a command of 33 bytes take 4 + 40 bytes, with the
// time 12 words, hence 12 + 4 + 48 = 64. The video packets behind it then have no extension.
TEST(Vp8Packetiser, PacketsDescriptorsMarkersAndExtensions) {
    // clang-format off
    const std::vector<packetise_case> cases = {
        // name, partition, size, acknowledgement, command, VU pending; packets:
        //   {payload type, marker, profile, extension words, descriptor, datagram size}
        {"first partition carries the time word", 0, 1000, false, -1, false,
         {{96, false, 0x9C50, 1, 0x10, 20 + 1 + 1000}}},
        {"token partition without extension", 1, 1000, false, -1, false,
         {{96, false, 0, 0, 0x11, 12 + 1 + 1000}}},
        {"3000 bytes: 1472, 1472 and the rest", 1, 3000, false, -1, false,
         {{96, false, 0, 0, 0x11, 1472}, {96, false, 0, 0, 0x01, 1472}, {96, false, 0, 0, 0x01, 13 + 82}}},
        {"marker on the last packet of the last partition", 2, 3000, false, -1, false,
         {{96, false, 0, 0, 0x12, 1472}, {96, false, 0, 0, 0x02, 1472}, {96, true, 0, 0, 0x02, 13 + 82}}},
        {"last partition filling one packet", 2, 1459, false, -1, false,
         {{96, true, 0, 0, 0x12, 1472}}},
        {"last partition one byte over", 2, 1460, false, -1, false,
         {{96, false, 0, 0, 0x12, 1472}, {96, true, 0, 0, 0x02, 14}}},
        {"first partition filling one packet with its words", 0, 1451, false, -1, false,
         {{96, false, 0x9C50, 1, 0x10, 1472}}},
        {"empty partition", 2, 0, false, -1, false,
         {{96, true, 0, 0, 0x12, 13}}},
        {"an acknowledgement rides in front of the descriptor", 0, 1000, true, -1, false,
         {{96, false, 0x9C50, 2, 0x10, 24 + 1 + 1000}}},
        {"an acknowledgement in a token partition brings the words", 1, 500, true, -1, false,
         {{96, false, 0x9C50, 2, 0x11, 24 + 1 + 500}}},
        {"acknowledgement and an empty command still ride", 0, 500, true, 0, false,
         {{96, false, 0x9C50, 3, 0x10, 28 + 1 + 500}}},
        {"a longer command goes ahead in a packet of its own", 0, 500, false, 8, false,
         {{0, false, 0x9C50, 4, -1, 32}, {96, false, 0, 0, 0x10, 12 + 1 + 500}}},
        {"commands ahead split the partition's packets as usual", 1, 3000, true, 33, false,
         {{0, false, 0x9C50, 12, -1, 64}, {96, false, 0, 0, 0x11, 1472}, {96, false, 0, 0, 0x01, 1472},
          {96, false, 0, 0, 0x01, 95}}},
        {"VU word on the first partition", 0, 1000, false, -1, true,
         {{96, false, 0x9C58, 2, 0x10, 24 + 1 + 1000}}},
        {"VU word with acknowledgement and command goes ahead", 0, 1000, true, 0, true,
         {{0, false, 0x9C58, 4, -1, 32}, {96, false, 0, 0, 0x10, 12 + 1 + 1000}}},
        {"VU with an acknowledgement alone rides", 0, 1000, true, -1, true,
         {{96, false, 0x9C58, 3, 0x10, 28 + 1 + 1000}}},
        {"VU waits while a token partition has no extension", 1, 100, false, -1, true,
         {{96, false, 0, 0, 0x11, 12 + 1 + 100}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sender and encoder are new for each case, so sequence numbers start at 1 and no command
        // or level is left from the case before.
        test_sender tx;
        venc_vp8_stream_params params{64, 64, 1, 0}; // two token partitions
        c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
        // A known base lets the test work out the time word: the clock in microseconds less 1000,
        // modulo 2^32.
        enc->set_time_base(enc.get(), 1000);
        c3_ref<mflow_vumeter> vu = venc_vp8_create_vumeter(enc.get());
        if (c.vu) vu->set_level(vu.get(), -23);
        // The commands due, as they are to appear on the wire.
        std::vector<uint8_t> commands;
        if (c.ack) {
            const uint8_t name[] = {0x01, 0x0D, 0x00, 0x00}; // received: seq 1, no payload
            ASSERT_EQ(0, ppcp_rx_handle_data(tx.ppcp.get(), name, 4));
            commands = {0x01, 0x00, 0x00, 0x00}; // ACK of seq 1
        }
        if (c.command >= 0) {
            std::string payload(static_cast<size_t>(c.command), 'p');
            ASSERT_EQ(
                0, ppcp_put_cmd(tx.ppcp.get(), PPCP_CMD_NAME, payload.data(), c.command, nullptr, nullptr));
            // The sequence number is 1 again because the two directions count separately. The last
            // header byte is the payload length without padding.
            commands.insert(commands.end(), {0x01, PPCP_CMD_NAME, 0x00, static_cast<uint8_t>(c.command)});
            commands.insert(commands.end(), payload.begin(), payload.end());
            // The extension is counted in whole words: a command of 4 + 33 = 37 bytes is filled up
            // with zeros to 40.
            while (commands.size() % 4)
                commands.push_back(0);
        }
        // A multiplier of 7 makes the pattern repeat after 256 bytes. The packet payload of 1459
        // is no multiple of that, so packets lost or joined in the wrong order change the bytes.
        std::vector<uint8_t> data(static_cast<size_t>(c.size));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        // Written in network byte order, to be read back below as 0xCAFE0001.
        const uint8_t stamp[4] = {0xCA, 0xFE, 0x00, 0x01};
        memcpy(tx.sdr.timestamp, stamp, 4);

        // Clock readings on both sides of the call bound the time word the packetiser may write.
        uint32_t before = static_cast<uint32_t>(tdu_mtime_us()) - 1000;
        venc_vp8_packetise(enc.get(), data.data(), c.size, c.k);
        uint32_t after = static_cast<uint32_t>(tdu_mtime_us()) - 1000;

        const auto& sent = tx.sent();
        // Fatal, because the loop below indexes sent by the wanted packets; a wrong count also
        // ends the remaining cases.
        ASSERT_EQ(c.want.size(), sent.size());
        EXPECT_GE(tx.con->tx_updates, 1); // a pending peer change is applied first
        std::vector<uint8_t> payload;
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const packet_want& w = c.want[i];
            rtp_packet p = rtp_parse(sent[i]);
            ASSERT_TRUE(p.ok) << p.error;
            EXPECT_EQ(int(sent[i].size()), w.size);
            EXPECT_EQ(w.payload_type, p.payload_type);
            EXPECT_EQ(w.marker, p.marker);
            EXPECT_EQ(0xCAFE0001u, p.timestamp);
            EXPECT_EQ(w.profile != 0, p.has_ext);
            if (p.has_ext) {
                EXPECT_EQ(w.profile, p.profile);
                ASSERT_EQ(size_t(4 * w.ext_words), p.ext.size());
                // The word is little-endian. The top byte is widened to unsigned first, since
                // shifting it as an int could reach the sign bit. With before = 0xFFFFFFF0, time =
                // 5 and after = 0x10, the differences compared below are 21 and 32, so the check
                // holds across the wrap.
                uint32_t time = p.ext[0] | p.ext[1] << 8 | p.ext[2] << 16 | uint32_t(p.ext[3]) << 24;
                // The word is the time modulo 2^32: a process younger than
                // the time base gives a "before" that has wrapped around.
                EXPECT_LE(time - before, after - before) << time << " not in " << before << ".." << after;
                size_t at = 4;
                // Bit 0x08 of the profile announces the level word, which sits between the time
                // and the commands and moves their start from byte 4 to byte 8.
                if (w.profile & 0x08) {
                    int32_t level = static_cast<int32_t>(p.ext[4] | p.ext[5] << 8 | p.ext[6] << 16 |
                                                         uint32_t(p.ext[7]) << 24);
                    EXPECT_EQ(-23, level);
                    at = 8;
                }
                // Runs for cases with nothing due as well, where both lists have to be empty.
                std::vector<uint8_t> cmds(p.ext.begin() + static_cast<long>(at), p.ext.end());
                EXPECT_EQ(commands, cmds);
            }
            if (w.descriptor < 0) {
                EXPECT_TRUE(p.payload.empty());
            } else {
                ASSERT_FALSE(p.payload.empty());
                EXPECT_EQ(w.descriptor, p.payload[0]);
                payload.insert(payload.end(), p.vp8.begin(), p.vp8.end());
            }
        }
        // The payloads joined without their descriptors have to give the partition back byte for
        // byte.
        EXPECT_EQ(data, payload);
        // The VU level leaves once, with the first words that go out.
        bool sent_vu = c.vu && c.want[0].profile & 0x08;
        // In the case of a token partition without extension the level has to stay pending; in the
        // others nothing may be left over.
        EXPECT_EQ(c.vu && !sent_vu, enc->vu_pending.load() != 0);
    }
}

// ---- encoder behaviour --------------------------------------------------------
// Pushes one NV12 frame of the stream's size.
void push_nv12(venc_vp8* enc, int w, int h, int t) {
    c3_ref<pixel_buffer> pb = make_frame(PIXEL_FORMAT_420V, w, h, t);
    enc->push_native_frame(enc, pts_of(t), pb.get());
}

TEST(Vp8Encoder, CreationReducesByAUsableFactor) {
    // 1280 / 3 leaves a remainder, so the factor becomes 4 with a warning. Factors below 1 count
    // as 1 and 9 is cut to 4, both silently. 642 / 4 is not whole, so it warns and the width is
    // rounded down to 160.
    struct {
        int w, h, factor;
        int want_w, want_h;
        bool warns;
    } cases[] = {
        {1280, 720, 3, 320, 180, true},  {1280, 720, 0, 1280, 720, false}, {1280, 720, -2, 1280, 720, false},
        {1280, 720, 9, 320, 180, false}, {640, 360, 2, 320, 180, false},   {642, 360, 4, 160, 90, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " / " + std::to_string(c.factor));
        test_sender tx;
        venc_vp8_stream_params params{c.w, c.h, c.factor, 0};
        tdu_log_capture_start();
        c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
        std::string out = tdu_log_capture_take();
        int w = 0, h = 0;
        venc_vp8_get_encoded_size(enc.get(), &w, &h);
        EXPECT_EQ(c.want_w, w);
        EXPECT_EQ(c.want_h, h);
        EXPECT_EQ(c.warns, out.find("WARNING: computed downscale of") != std::string::npos) << out;
        // The configuration is one line.
        size_t at = out.find("vp8 config:");
        ASSERT_NE(std::string::npos, at) << out;
        // If the line is the last one without an end, find gives npos and substr simply stops at
        // the end of the text.
        std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(" rc_target_bitrate=")) << line;
        EXPECT_NE(std::string::npos, line.find(" ts_number_layers=")) << line;
        EXPECT_EQ(std::string::npos, out.find("\n    g_")) << out;
    }
}

TEST(Vp8Encoder, QualityIndexSetsTheBitRate) {
    // At normal quality the rates fit 400 * 2^((index - 32) / 8) kbit/s with a floor of 100: index
    // 8 would give 50 and becomes 100, while 99 counts as 63 and gives 5868. At high quality they
    // fit base * 2^((index - 48) / 16), with base 2380 from 360 encoded rows up and 1542 below:
    // index 0 gives 2380 / 8 = 297. Fractions are cut off. The rows are counted after the
    // reduction, so 720 at factor 4 uses 1542.
    struct {
        bool hq;
        int w, h, factor, index, kbps;
    } cases[] = {
        {false, 64, 64, 1, 32, 400},   {false, 64, 64, 1, 24, 200},   {false, 64, 64, 1, 8, 100},
        {false, 64, 64, 1, -5, 100},   {false, 64, 64, 1, 99, 5868},  {false, 64, 64, 1, 40, 800},
        {true, 64, 720, 1, 48, 2380},  {true, 64, 360, 1, 48, 2380},  {true, 64, 358, 1, 48, 1542},
        {true, 128, 720, 2, 48, 2380}, {true, 128, 720, 4, 48, 1542}, {true, 64, 360, 1, 32, 1190},
        {true, 64, 360, 1, 0, 297},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + " rows, index " + std::to_string(c.index));
        test_sender tx;
        c3_ref<venc_vp8> enc = begin_stream(tx, {c.w, c.h, c.factor, c.hq});
        enc->set_control_value(enc.get(), c.index);
        // Setting the index alone changes nothing yet; the rate is still the base and moves when
        // the next frame is pushed.
        EXPECT_EQ(c.hq ? (c.h / c.factor < 360 ? 1542 : 2380) : 400, venc_vp8_get_target_bitrate(enc.get()));
        push_nv12(enc.get(), c.w, c.h, 0);
        EXPECT_EQ(c.kbps, venc_vp8_get_target_bitrate(enc.get()));
        EXPECT_FALSE(tx.sent().empty()); // the codec runs with these settings
        enc->end(enc.get());
    }
}

TEST(Vp8Encoder, ReconfiguresOnlyWhenTheBitRateChanges) {
    test_sender tx;
    c3_ref<venc_vp8> enc = begin_stream(tx, {64, 64, 1, 0});
    // The count runs over the whole stream. Index 32 equals the starting rate, so it costs
    // nothing. Indices 8, 2 and 16 all come to 100 kbit/s, the first two through the floor, so
    // only the first of them reconfigures.
    const struct {
        int index; // -1: none given
        int kbps, reconfigurations;
    } steps[] = {{32, 400, 0}, {-1, 400, 0}, {24, 200, 1}, {24, 200, 1}, {-1, 200, 1},
                 {8, 100, 2},  {2, 100, 2},  {16, 100, 2}, {32, 400, 3}};
    int t = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("index " + std::to_string(s.index));
        if (s.index >= 0) enc->set_control_value(enc.get(), s.index);
        push_nv12(enc.get(), 64, 64, t++);
        EXPECT_EQ(s.kbps, venc_vp8_get_target_bitrate(enc.get()));
        EXPECT_EQ(s.reconfigurations, enc->reconfigurations);
    }
    enc->end(enc.get());
}

TEST(Vp8Encoder, TimestampIsThePresentationTimeInMicroseconds) {
    test_sender tx;
    c3_ref<venc_vp8> enc = begin_stream(tx, {64, 64, 1, 0});
    // The second time does not fit in 32 bits and has to go out as 5, its low half.
    for (int64_t pts : {int64_t(1000000), (int64_t(1) << 32) + 5}) {
        // Emptied so that the check below sees this frame's packets only.
        tx.sent().clear();
        c3_ref<pixel_buffer> pb = make_frame(PIXEL_FORMAT_420V, 64, 64, 0);
        enc->push_native_frame(enc.get(), pts, pb.get());
        ASSERT_FALSE(tx.sent().empty());
        for (auto& d : tx.sent())
            EXPECT_EQ(static_cast<uint32_t>(pts), rtp_parse(d).timestamp);
    }
    enc->end(enc.get());
}

// A level given between two frames leaves in exactly one packet: the first
// one of the next frame.
TEST(Vp8Encoder, VuLevelRidesOnce) {
    test_sender tx;
    c3_ref<venc_vp8> enc = begin_stream(tx, {64, 64, 1, 0});
    c3_ref<mflow_vumeter> vu = venc_vp8_create_vumeter(enc.get());
    push_nv12(enc.get(), 64, 64, 0);
    vu->set_level(vu.get(), 77);
    // Taken before the next frame is pushed, so it is the index that frame's first packet will
    // get.
    size_t first = tx.sent().size();
    for (int t = 1; t < 4; ++t)
        push_nv12(enc.get(), 64, 64, t);
    enc->end(enc.get());
    int carried = 0;
    for (size_t i = 0; i < tx.sent().size(); ++i) {
        rtp_packet p = rtp_parse(tx.sent()[i]);
        if (!(p.profile & 0x08)) continue;
        ++carried;
        EXPECT_EQ(first, i);
        // The time word and the level word; no command is due in this stream.
        ASSERT_EQ(8u, p.ext.size());
        EXPECT_EQ(77, p.ext[4] | p.ext[5] << 8 | p.ext[6] << 16 | p.ext[7] << 24);
    }
    EXPECT_EQ(1, carried);
}

// While the stream runs, commands ride in the video packets instead of the
// pump's.
TEST(Vp8Encoder, BeginStopsThePumpAndEndStartsIt) {
    test_sender tx;
    rtp_sdr_pump_enable(&tx.sdr);
    venc_vp8_stream_params params{64, 64, 1, 0};
    c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
    auto pumping = [&tx] {
        bool on = false;
        // The timer is read on the sender's own queue, and dispatch_sync returns only after the
        // block has run, so on is set by then.
        dispatch_sync(tx.sdr.queue, [&] { on = tx.sdr.pump_timer != nullptr; });
        return on;
    };
    EXPECT_TRUE(pumping());
    enc->begin(enc.get());
    EXPECT_FALSE(pumping());
    enc->end(enc.get());
    EXPECT_TRUE(pumping());
}

// A picture of another size re-initialises the encoder; a frame libvpx
// cannot take is dropped, and the stream goes on.
TEST(Vp8Encoder, SizeChangesAndFailuresDropFramesWithoutStopping) {
    test_sender tx;
    venc_vp8_stream_params params{0, 0, 2, 0}; // libvpx refuses a size of 0
    c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
    tdu_log_capture_start();
    enc->begin(enc.get());
    uint8_t plane[64] = {};
    // The encoder has no usable size at this point, so this frame has to be dropped with a log
    // line and nothing sent.
    enc->push_raw_frame(enc.get(), 0, MFLOW_VFRAME_LAYOUT_420_BIPLANAR, 8, plane, plane, nullptr);
    std::string out = tdu_log_capture_take();
    EXPECT_NE(std::string::npos, out.find("Failed to initialize encoder")) << out;
    EXPECT_NE(std::string::npos, out.find("venc_vp8: drop frame")) << out;
    EXPECT_TRUE(tx.sent().empty());

    // Pictures of 320x240, then 160x120, then 320x240 again, reduced by 2.
    const int sizes[][2] = {{320, 240}, {320, 240}, {160, 120}, {160, 120}, {320, 240}};
    int t = 0;
    // The first picture has to start the stream after the failed initialisation. The size then
    // shrinks and grows again, and the repeated sizes show that frames keep flowing after a
    // change.
    for (auto& s : sizes) {
        c3_ref<pixel_buffer> pb = make_frame(PIXEL_FORMAT_BGRA, s[0], s[1], t);
        enc->push_native_frame(enc.get(), pts_of(t++), pb.get());
    }
    // A layout the encoder does not know is dropped with a line.
    tdu_log_capture_start();
    size_t sent = tx.sent().size();
    enc->push_raw_frame(enc.get(), pts_of(t), 7, 640, plane, plane, plane);
    out = tdu_log_capture_take();
    EXPECT_NE(std::string::npos, out.find("venc_vp8: ignore frame with unsupported type 7")) << out;
    EXPECT_EQ(sent, tx.sent().size());
    enc->end(enc.get());

    vp8_rx rx;
    for (auto& d : tx.sent())
        rx.feed(d);
    EXPECT_TRUE(rx.faults.empty()) << rx.faults.front();
    // Neither the raw frame at size 0 nor the one of unknown layout may show up as a received
    // frame.
    ASSERT_EQ(std::size(sizes), rx.frames.size());
    // One decoder is kept across the changes of size. VP8 states the size only in key frames, so
    // each change has to bring one for the decoded size to follow.
    decoder dec;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        vpx_image_t* img = dec.decode(rx.frames[i].data);
        ASSERT_NE(nullptr, img);
        EXPECT_EQ(unsigned(sizes[i][0] / 2), img->d_w);
        EXPECT_EQ(unsigned(sizes[i][1] / 2), img->d_h);
        // The index doubles as the picture's time, because the frames were pushed with t counting
        // up from 0.
        planes e = expected(PIXEL_FORMAT_BGRA, sizes[i][0], sizes[i][1], 2, static_cast<int>(i));
        EXPECT_GT(psnr(e.y, img->planes[0], img->stride[0], e.w, e.h), 40);
    }
}

} // namespace
