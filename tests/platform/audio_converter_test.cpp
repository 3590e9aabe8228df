/*
 * Checks the audio converter in two roles: turning linear PCM layouts into planar 32-bit float,
 * and encoding planar float as AAC packets. The converter pulls its input, so each test that
 * converts passes a callback and a feed struct to the fill call, which invokes the callback for
 * more frames and writes into buffers the test owns. The feed struct keeps the read position
 * between fills, and that is how a conversion can run dry and later carry on. The callbacks hand
 * out pointers into the feed's own vectors, so those must stay alive and unresized while a fill is
 * running.
 */
#include "platform/audio_converter.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFloatPlanar =
    AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED;

// Works out the frame size per buffer: a planar buffer holds one channel, an interleaved one holds
// them all. 16-bit stereo interleaved gives 4 bytes, and planar float gives 4 bytes whatever the
// channel count. Packet and frame share that size because a PCM packet is 1 frame.
audio_stream_description _pcm(uint32_t flags, uint32_t bits, uint32_t channels, double rate = 48000) {
    bool planar = flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED;
    uint32_t frame = bits / 8 * (planar ? 1 : channels);
    return {rate, AUDIO_FORMAT_LINEAR_PCM, flags, frame, 1, frame, channels, bits};
}

// Byte sizes and bit depth stay 0 because encoded packets vary in length; only the 1024 frames per
// packet are fixed.
audio_stream_description _aac(uint32_t channels, double rate = 48000) {
    return {rate, AUDIO_FORMAT_MPEG4_AAC, AUDIO_FORMAT_FLAG_AAC_LC, 0, 1024, 0, channels, 0};
}

// Input that hands over one prepared interleaved buffer, then reports status.
struct feed {
    std::vector<uint8_t> data;
    uint32_t frames;
    uint32_t buffers = 1;
    // Must be set before the fill; left at 0, the callback would announce frames with no bytes
    // behind them.
    size_t bytes_per_buffer = 0;
    bool given = false;
    // Returned along with 0 frames once the buffer has been handed over.
    int32_t status_after = 0;
    int calls = 0;
};

// Ignores how many frames were asked for and gives everything at once, so the converter has to
// cope with the count written back to the request.
int32_t _feed_proc(audio_converter*, uint32_t* io, audio_buffer_list* list, audio_stream_packet_description**,
                   void* user) {
    auto* f = static_cast<feed*>(user);
    f->calls++;
    if (f->given) {
        *io = 0;
        return f->status_after;
    }
    // Buffers lie one after another in the data, buffer b starting at b times the buffer size. The
    // channel count already in each list entry is kept.
    for (uint32_t b = 0; b < f->buffers; b++)
        list->buffers[b] = {list->buffers[b].number_channels, uint32_t(f->bytes_per_buffer),
                            f->data.data() + b * f->bytes_per_buffer};
    *io = f->frames;
    f->given = true;
    return 0;
}

template <typename T> void _put(std::vector<uint8_t>* b, T v) {
    uint8_t raw[sizeof(T)];
    memcpy(raw, &v, sizeof(T));
    b->insert(b->end(), raw, raw + sizeof(T));
}

// A sweep from 50 Hz to 15 kHz at 0.8 of full scale, channel c phase-shifted.
float _sweep(int i, int c) {
    // The phase's slope is 50 + 14950t Hz, which reaches 15 kHz after one second. The 480 samples
    // used below cover 10 ms and so climb only to about 200 Hz. The offset of c radians makes
    // channels differ, so swapped channels would show.
    double t = i / 48000.0;
    return float(0.8 * std::sin(2 * M_PI * (50 * t + 7475 * t * t) + c));
}

// Each row encodes the sweep in its own sample format and computes the expected float from the
// quantised value, not from the sweep itself. Rounding to the input format therefore doesn't count
// as an error, and one tight tolerance serves all formats.
TEST(audio_converter, pcm_layouts_convert_to_float_planar_sample_by_sample) {
    constexpr uint32_t n = 480;
    struct row {
        const char* name;
        uint32_t flags, bits, in_channels, out_channels;
        float tolerance; // the input's quantisation
    } rows[] = {
        {"s16 stereo", AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_PACKED, 16, 2, 2, 0},
        {"s32 mono", AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_PACKED, 32, 1, 1, 0},
        {"u8 stereo", AUDIO_FORMAT_FLAG_IS_PACKED, 8, 2, 2, 0},
        {"f32 stereo", AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED, 32, 2, 2, 0},
        {"f64 mono", AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED, 64, 1, 1, 0},
        {"s16 four channels keep the first two",
         AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_PACKED, 16, 4, 2, 0},
        {"s16 mono to both channels", AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_PACKED, 16,
         1, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Quantised input and the float it stands for.
        feed f;
        f.frames = n;
        std::vector<std::vector<float>> expect(r.in_channels, std::vector<float>(n));
        for (uint32_t i = 0; i < n; i++) {
            for (uint32_t c = 0; c < r.in_channels; c++) {
                float x = _sweep(int(i), int(c));
                if (r.bits == 16 && !(r.flags & AUDIO_FORMAT_FLAG_IS_FLOAT)) {
                    // Scaled by 32767 but read back over 32768: 0.8 becomes 26214, which stands
                    // for about 0.79999.
                    auto q = int16_t(std::lround(x * 32767));
                    _put(&f.data, q);
                    expect[c][i] = q / 32768.0f;
                } else if (r.bits == 32 && !(r.flags & AUDIO_FORMAT_FLAG_IS_FLOAT)) {
                    // Scaling happens in double because a float's 24-bit significand can't hold a
                    // full 32-bit sample.
                    auto q = int32_t(std::lround(double(x) * 2147483647.0));
                    _put(&f.data, q);
                    expect[c][i] = float(q / 2147483648.0);
                } else if (r.bits == 8) {
                    // Unsigned samples have silence at 128: 0.8 becomes 102 + 128 = 230 and reads
                    // back as 102 / 128 = 0.796875.
                    auto q = uint8_t(std::lround(x * 127) + 128);
                    _put(&f.data, q);
                    expect[c][i] = (int(q) - 128) / 128.0f;
                } else if (r.bits == 32) {
                    _put(&f.data, x);
                    expect[c][i] = x;
                } else {
                    _put(&f.data, double(x));
                    expect[c][i] = x;
                }
            }
        }
        f.bytes_per_buffer = f.data.size();
        audio_stream_description in = _pcm(r.flags, r.bits, r.in_channels);
        audio_stream_description out = _pcm(kFloatPlanar, 32, r.out_channels);
        c3_ref<audio_converter> conv;
        ASSERT_EQ(audio_converter_new(&in, &out, &conv), 0);
        // -9 is outside the range of any sample here, so one the converter never wrote fails the
        // comparison.
        std::vector<std::vector<float>> got(r.out_channels, std::vector<float>(n, -9));
        // The list ends in one entry per buffer, so its storage is sized at run time for the
        // output channels.
        std::vector<uint8_t> storage(audio_buffer_list_size(r.out_channels));
        auto* list = reinterpret_cast<audio_buffer_list*>(storage.data());
        list->number_buffers = r.out_channels;
        for (uint32_t c = 0; c < r.out_channels; c++)
            list->buffers[c] = {1, n * 4, got[c].data()};
        // Holds the room in packets going in and the number produced coming out; for PCM that is
        // 480 frames either way.
        uint32_t packets = n;
        ASSERT_EQ(audio_converter_fill_complex_buffer(conv.get(), _feed_proc, &f, &packets, list, nullptr),
                  0);
        ASSERT_EQ(packets, n);
        for (uint32_t c = 0; c < r.out_channels; c++) {
            // Mono input must appear in both outputs, so both are compared with channel 0. With
            // four input channels, outputs 0 and 1 are compared with the first two.
            const std::vector<float>& e = expect[r.in_channels == 1 ? 0 : c];
            for (uint32_t i = 0; i < n; i++)
                ASSERT_NEAR(got[c][i], e[i], 1e-6) << "channel " << c << " sample " << i;
        }
    }
}

TEST(audio_converter, refused_descriptions_are_errors) {
    audio_stream_description s16 = _pcm(AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER, 16, 2);
    audio_stream_description fl = _pcm(kFloatPlanar, 32, 2);
    audio_stream_description be =
        _pcm(AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_BIG_ENDIAN, 16, 2);
    audio_stream_description s24 = _pcm(AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER, 24, 2);
    audio_stream_description other_rate = _pcm(kFloatPlanar, 32, 2, 44100);
    audio_stream_description none = _pcm(kFloatPlanar, 32, 0);
    audio_stream_description interleaved_float = _pcm(AUDIO_FORMAT_FLAG_IS_FLOAT, 32, 2);
    audio_stream_description aac2 = _aac(2), aac1 = _aac(1);
    struct {
        const char* name;
        const audio_stream_description *in, *out;
    } rows[] = {
        {"big endian", &be, &fl},
        {"24-bit samples", &s24, &fl},
        {"rate conversion", &s16, &other_rate},
        {"no channel", &none, &fl},
        {"AAC from integers", &s16, &aac2},
        {"AAC from interleaved float", &interleaved_float, &aac2},
        {"AAC of another channel count", &fl, &aac1},
    };
    for (const auto& r : rows) {
        c3_ref<audio_converter> conv;
        // A refusal must also leave the reference empty, so a caller can't go on with a half-made
        // converter.
        EXPECT_EQ(audio_converter_new(r.in, r.out, &conv), TDU_ERR_NOT_SUPPORTED) << r.name;
        EXPECT_FALSE(conv) << r.name;
    }
    // The streams are planar float to AAC with equal rate and channels, the kind of pair the
    // encoder tests accept; the refusal has to come from the encoder class asked for.
    audio_class_description foreign{AUDIO_ENCODER_TYPE, AUDIO_FORMAT_MPEG4_AAC, pixel_fourcc("xxxx")};
    c3_ref<audio_converter> conv;
    EXPECT_EQ(audio_converter_new_specific(&fl, &aac2, 1, &foreign, &conv), TDU_ERR_NOT_SUPPORTED);
}

// Float input for the encoder: planar buffers given in runs of any length.
struct float_feed {
    // One vector per channel, all of equal length, since the callback measures only the first.
    // They may grow between fills because pointers are taken afresh on each call.
    std::vector<std::vector<float>> channels;
    size_t at = 0;
    size_t run; // frames per input call
    // 0 means the input has ended; another value means nothing is available now, and the fill
    // hands it back to its caller.
    int32_t status_when_dry;
};

int32_t _float_proc(audio_converter*, uint32_t* io, audio_buffer_list* list,
                    audio_stream_packet_description**, void* user) {
    auto* f = static_cast<float_feed*>(user);
    size_t left = f->channels[0].size() - f->at;
    if (!left) {
        *io = 0;
        return f->status_when_dry;
    }
    // The run length decides, not the converter's request: 10240 frames in runs of 700 make 14
    // full runs and a last one of 440.
    size_t n = std::min(left, f->run);
    for (size_t c = 0; c < f->channels.size(); c++)
        list->buffers[c] = {1, uint32_t(n * 4), f->channels[c].data() + f->at};
    f->at += n;
    *io = uint32_t(n);
    return 0;
}

// Encodes a constant signal in mono and stereo, and checks the encoder's properties before
// draining it to the last packet.
TEST(audio_converter, aac_encoder_packets_cookie_and_delay) {
    for (uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        audio_stream_description in = _pcm(kFloatPlanar, 32, channels, 44100);
        audio_stream_description out = _aac(channels, 44100);
        std::vector<audio_class_description> encoders;
        ASSERT_EQ(audio_format_get_encoders(AUDIO_FORMAT_MPEG4_AAC, &encoders), 0);
        ASSERT_EQ(encoders.size(), 1u);
        c3_ref<audio_converter> conv;
        ASSERT_EQ(audio_converter_new_specific(&in, &out, 1, encoders.data(), &conv), 0);
        ASSERT_EQ(audio_converter_set_encode_bit_rate(conv.get(), 64000 * channels), 0);
        uint32_t rate = 0, max = 0, cookie_size = 0;
        EXPECT_EQ(audio_converter_get_encode_bit_rate(conv.get(), &rate), 0);
        EXPECT_EQ(rate, 64000 * channels);
        EXPECT_EQ(audio_converter_get_maximum_output_packet_size(conv.get(), &max), 0);
        EXPECT_EQ(max, 768 * channels);
        audio_converter_prime_info prime{};
        EXPECT_EQ(audio_converter_get_prime_info(conv.get(), &prime), 0);
        EXPECT_EQ(prime.leading_frames, 1024u);
        // The size is asked first so that the buffer can be allocated before the cookie is copied.
        ASSERT_EQ(audio_converter_get_magic_cookie_size(conv.get(), &cookie_size), 0);
        std::vector<uint8_t> cookie(cookie_size);
        ASSERT_EQ(audio_converter_get_magic_cookie(conv.get(), cookie.data(), &cookie_size), 0);
        // AudioSpecificConfig: object type 2 (LC), index 4 (44,100 Hz), the channels.
        ASSERT_GE(cookie.size(), 2u);
        // The fields are 5, 4 and 4 bits long and cross byte borders. Stereo at 44,100 Hz starts
        // 0x12 0x10: 0x12 >> 3 is 2, its low three bits with the next byte's top bit give 4, and
        // the following four bits give 2.
        EXPECT_EQ(cookie[0] >> 3, 2);
        EXPECT_EQ(((cookie[0] & 7) << 1) | (cookie[1] >> 7), 4);
        EXPECT_EQ((cookie[1] >> 3) & 15, int(channels));

        // 10 frames' worth of input in runs of 700 frames (more or less than
        // the encoder asks for): with the delay, 11 packets come out in all.
        float_feed f{std::vector<std::vector<float>>(channels, std::vector<float>(10240, 0.25f)), 0, 700, 0};
        std::vector<uint8_t> space(max * 4);
        int total = 0;
        for (;;) {
            // The list is rebuilt on every pass because the fill overwrites the buffer's byte size
            // with the bytes used.
            uint8_t storage[audio_buffer_list_size(1)];
            auto* list = reinterpret_cast<audio_buffer_list*>(storage);
            list->number_buffers = 1;
            list->buffers[0] = {channels, uint32_t(space.size()), space.data()};
            audio_stream_packet_description d[4] = {};
            uint32_t packets = 4;
            ASSERT_EQ(audio_converter_fill_complex_buffer(conv.get(), _float_proc, &f, &packets, list, d), 0);
            // No packets with status 0 marks the end, after the delayed frame has been flushed
            // too.
            if (!packets) break;
            uint32_t sum = 0;
            for (uint32_t i = 0; i < packets; i++) {
                // Packets lie back to back, so each starts where the sizes before it add up to.
                EXPECT_EQ(d[i].start_offset, int64_t(sum));
                EXPECT_GT(d[i].data_byte_size, 0u);
                EXPECT_LE(d[i].data_byte_size, max);
                sum += d[i].data_byte_size;
            }
            EXPECT_EQ(list->buffers[0].data_byte_size, sum);
            total += int(packets);
        }
        // 10240 input frames plus 1024 leading frames are 11264, or 11 packets of 1024.
        EXPECT_EQ(total, 11);
    }
}

TEST(audio_converter, input_status_stops_the_encoder_and_input_resumes_later) {
    audio_stream_description in = _pcm(kFloatPlanar, 32, 1);
    audio_stream_description out = _aac(1);
    c3_ref<audio_converter> conv;
    ASSERT_EQ(audio_converter_new(&in, &out, &conv), 0);
    // Any non-zero value would do; it has to come back from the fill unchanged.
    constexpr int32_t kNotNow = 1000;
    float_feed f{{std::vector<float>(1500, 0.1f)}, 0, 1500, kNotNow};
    std::vector<uint8_t> space(768);
    // Asks for a single packet. It reads the output size on each call, so shrinking the space
    // later affects the next fill.
    auto fill = [&](uint32_t* packets) {
        uint8_t storage[audio_buffer_list_size(1)];
        auto* list = reinterpret_cast<audio_buffer_list*>(storage);
        list->number_buffers = 1;
        list->buffers[0] = {1, uint32_t(space.size()), space.data()};
        audio_stream_packet_description d{};
        *packets = 1;
        return audio_converter_fill_complex_buffer(conv.get(), _float_proc, &f, packets, list, &d);
    };
    uint32_t packets = 0;
    // 1,500 frames fill one frame into the encoder, which keeps it as its delay.
    EXPECT_EQ(fill(&packets), kNotNow);
    EXPECT_EQ(packets, 0u);
    // The feed still stands at frame 1500, so only the 600 new frames are read. With the 476 left
    // over from the first 1024 they make 1076, enough for a second frame and so for the first
    // packet.
    f.channels[0].resize(2100, 0.1f);
    EXPECT_EQ(fill(&packets), 0);
    EXPECT_EQ(packets, 1u);
    // A packet that does not fit the output is an error, not a crash.
    f.channels[0].resize(5000, 0.1f);
    // Two bytes can't hold the next packet, and the 2900 added frames ensure that one is due. The
    // count must come back as 0, not as the 1 asked for.
    space.resize(2);
    EXPECT_EQ(fill(&packets), TDU_ERR_OVERFLOW);
    EXPECT_EQ(packets, 0u);
}

} // namespace
