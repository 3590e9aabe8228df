/*
 * Drives an AAC encoder with synthetic sine tones and judges what comes out, both as recorded
 * output calls and as audio decoded again by ffmpeg. Some tests run a command-line encoder on a
 * WAV file or write a QuickTime movie, while the others push PCM segments in-process into a sink
 * that keeps the ADTS bytes, the call names and the stream's description. Encoder output is
 * delivered on a dispatch queue, so a test ends the stream and drains that queue before it looks
 * at results. Decoded positions are shifted by one priming frame of 1024 samples, which the sample
 * windows allow for. Tests that need ffmpeg skip themselves when it is missing.
 */
#include "media/mflow/mflow_aenc_aac.hpp"

#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "support/adts_sink.hpp"
#include "support/media_test_tools.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using media_test::adts_sink;

// ---- signal measures ------------------------------------------------------------
double _rms_db(const std::vector<float>& x, size_t from, size_t to) {
    // The range is half-open and must be non-empty and inside x, since the sum is divided by its
    // length. Pure digital silence gives minus infinity, which still passes a "quieter than"
    // check. A sine of amplitude 0.25 measures about -15.05 dB, 3 dB under its peak level.
    double sum = 0;
    for (size_t i = from; i < to; i++)
        sum += double(x[i]) * x[i];
    return 10 * std::log10(sum / double(to - from));
}

// Frequency from the rising zero crossings, interpolated between samples.
double _frequency(const std::vector<float>& x, size_t from, size_t to, int rate) {
    // A negative value means no crossing has been seen yet; real crossing times are never negative
    // because they start at sample index 0 or later.
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; i++) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // The straight line between the two samples is solved for zero. With -0.1 followed by
            // 0.3 the fraction is -0.1 / -0.4 = 0.25, a quarter sample after i - 1. The divisor
            // cannot be zero, as the first sample is below zero and the second is not.
            double t = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            crossings++;
        }
    }
    // N crossings enclose N - 1 whole periods. At 48000 Hz, three crossings spread over 96 samples
    // give 2 * 48000 / 96 = 1000 Hz. With fewer than two there is no period to measure, and the 0
    // returned fails any comparison with a real tone.
    return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

std::vector<float> _channel(const std::vector<float>& interleaved, int channels, int c) {
    std::vector<float> out;
    // Starts at the channel's own offset and steps one frame at a time, so c must be below
    // channels; with channels = 2 and c = 1 it takes samples 1, 3, 5 and so on.
    for (size_t i = size_t(c); i < interleaved.size(); i += size_t(channels))
        out.push_back(interleaved[i]);
    return out;
}

// Decodes a file with ffmpeg into interleaved float samples at its own rate
// and channel count.
bool _decode(const std::string& path, std::vector<float>* out) {
    std::string raw = path + ".f32";
    std::string log;
    if (media_test::run("ffmpeg -v error -y -i " + shell_quote(path) + " -f f32le -c:a pcm_f32le " +
                            shell_quote(raw),
                        &log) != 0) {
        // Records the failure with ffmpeg's own message and leaves out untouched, so a caller that
        // ignores the result sees whatever the vector held before.
        ADD_FAILURE() << log;
        return false;
    }
    std::vector<uint8_t> b = media_test::read_bytes(raw);
    // Four bytes make one float; the division drops an incomplete sample at the end, and the copy
    // length is taken from the resized vector so that it never exceeds either buffer.
    out->resize(b.size() / 4);
    memcpy(out->data(), b.data(), out->size() * 4);
    return true;
}

void _write_wav(const std::string& path, int rate, int channels, const std::vector<float>& interleaved) {
    std::vector<uint8_t> b;
    // WAV fields are little-endian, so the bytes are pushed lowest first whatever the host's byte
    // order.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint32_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    uint32_t data = uint32_t(interleaved.size() * 2);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk
    // and 8 for the data chunk's header make 36, plus the samples.
    u32(36 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(1); // PCM
    u16(uint32_t(channels));
    u32(uint32_t(rate));
    // Bytes per second, followed by bytes per frame; both follow from two bytes per sample, so
    // they must change together with the 16 bits written below.
    u32(uint32_t(rate * channels * 2));
    u16(uint32_t(channels * 2));
    u16(16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    u32(data);
    for (float x : interleaved)
        u16(uint16_t(int16_t(std::lround(x * 32767))));
    media_test::write_bytes(path, b);
}

bool _have_ffmpeg() {
    return media_test::have_tool("ffmpeg") && media_test::have_tool("ffprobe");
}

std::string _probe(const std::string& path) {
    std::string out;
    // The exit status is not looked at: if ffprobe fails, the key=value lines the tests search for
    // are absent and the printed output shows why. The searches include the line end, so that
    // channels=1 cannot match a longer number.
    media_test::run("ffprobe -v error -show_streams -select_streams a " + shell_quote(path), &out);
    return out;
}

// The sine of channel c: 1 kHz on the left, 1.5 kHz on the right, at -12 dBFS.
constexpr double kAmplitude = 0.25;
double _tone_hz(int c) {
    // Different tones per channel make swapped or merged channels show up in the frequency checks.
    return c == 0 ? 1000 : 1500;
}

struct format_row {
    int rate;
    int channels;
};
const format_row kFormats[] = {{44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};

// The encoder through the aac_encode program: ADTS that ffprobe reads as
// AAC-LC of the input's rate and channels, and that ffmpeg decodes to the
// input's tones at their level.
TEST(mflow_aenc_aac, aac_encode_output_decodes_to_the_input_tones) {
    if (!_have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to judge the encoded audio";
    media_test::temp_dir dir;
    std::string tool = std::string(MIREVO_BINARY_DIR) + "/tests/media/aac_encode";
    for (const format_row& f : kFormats) {
        SCOPED_TRACE(std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " channels");
        // Two seconds of input, counted in frames and not in interleaved samples.
        int n = f.rate * 2;
        std::vector<float> pcm;
        for (int i = 0; i < n; i++)
            for (int c = 0; c < f.channels; c++)
                pcm.push_back(float(kAmplitude * std::sin(2 * M_PI * _tone_hz(c) * i / f.rate)));
        std::string name = std::to_string(f.rate) + "-" + std::to_string(f.channels);
        std::string wav = dir / (name + ".wav"), aac = dir / (name + ".aac");
        _write_wav(wav, f.rate, f.channels, pcm);
        std::string log;
        ASSERT_EQ(media_test::run(shell_quote(tool) + " " + shell_quote(wav) + " " + shell_quote(aac), &log),
                  0)
            << log;
        std::string probe = _probe(aac);
        EXPECT_NE(probe.find("codec_name=aac\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("profile=LC\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(f.rate) + "\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(f.channels) + "\n"), std::string::npos) << probe;
        std::vector<float> decoded;
        ASSERT_TRUE(_decode(aac, &decoded));
        size_t frames = decoded.size() / size_t(f.channels);
        // The priming frame leads; the whole input follows, padded to whole frames.
        EXPECT_GE(frames, size_t(n + 1024));
        // At 44100 Hz, 88200 input samples plus 1024 of priming need 88 frames of 1024, which is
        // 90112 samples and lies between the bounds 89224 and 91272.
        EXPECT_LE(frames, size_t(n + 3 * 1024));
        for (int c = 0; c < f.channels; c++) {
            std::vector<float> ch = _channel(decoded, f.channels, c);
            // Starts well after the priming frame and the tone's onset and stops before its end.
            // The decoded tone runs to about n + 1024, so the window holds steady signal only.
            size_t from = 4096, to = size_t(n) - 2048;
            EXPECT_NEAR(_rms_db(ch, from, to), 20 * std::log10(kAmplitude / std::sqrt(2.0)), 1.0)
                << "channel " << c;
            EXPECT_NEAR(_frequency(ch, from, to, f.rate), _tone_hz(c), 2.0) << "channel " << c;
        }
    }
}

// ---- in-process streams -------------------------------------------------------------
struct stream {
    // Member order matters here: out is made from sink, so sink has to be declared, and thereby
    // initialised, first. The constructor then hands out and queue to the encoder.
    c3_ref<dispatch_queue> queue = dispatch_queue_create("aenc test out");
    c3_ref<adts_sink> sink = c3_ref<adts_sink>::adopt(new adts_sink());
    c3_ref<mflow_aac_pushable> out = sink->pushable();
    c3_ref<mflow_aenc_aac> enc;
    mflow_atime_ref ref{};

    stream(int rate, bool stereo, int32_t bitrate = 0) {
        mflow_aenc_aac_params p{bitrate, rate, stereo};
        enc = mflow_aenc_aac_create(&p);
        mflow_aenc_aac_set_output(enc.get(), out.get(), queue.get());
        mflow_atime_ref_init(&ref, 5000, rate);
    }
    void begin(bool stereo_input, int64_t start) {
        // The channel layout of the input is declared per stream and may differ from the encoder's
        // own, which the constructor fixed; the channel conversion test relies on that.
        mflow_pcm_def def{stereo_input};
        enc->begin(enc.get(), &def, &ref, start);
    }
    // A tone segment of n samples at pos; stereo input carries the right tone too.
    void tone(int64_t pos, int n, bool stereo_input, double amplitude = kAmplitude) {
        int rate = mflow_atime_get_sample_rate(&ref);
        c3_ref<mflow_pcm_buf> l = mflow_pcm_buf_create(n), r = mflow_pcm_buf_create(n);
        for (int i = 0; i < n; i++) {
            // The phase comes from the absolute position, not from the segment's start, so
            // adjoining segments continue the sine without a click, and a segment after a gap has
            // the phase its position calls for.
            l->samples[i] = float(amplitude * std::sin(2 * M_PI * _tone_hz(0) * double(pos + i) / rate));
            r->samples[i] = float(amplitude * std::sin(2 * M_PI * _tone_hz(1) * double(pos + i) / rate));
        }
        // The length field has 16 bits, so n must not exceed 65535. The right buffer is always
        // filled but attached only for stereo input, together with the flag that announces it. The
        // segment takes plain pointers, and the local references keep the buffers alive during the
        // push.
        mflow_pcm_seg seg{0, uint16_t(n), uint16_t(stereo_input ? MFLOW_PCM_BUF_FLAG_STEREO : 0),
                          0, l.get(),     stereo_input ? r.get() : nullptr};
        enc->push_pcm(enc.get(), pos, &seg);
    }
    void end() {
        enc->end(enc.get());
        // An empty block run synchronously waits behind the output calls already queued, so a test
        // can read the sink afterwards.
        dispatch_sync(queue.get(), [] {});
    }
    std::vector<float> decoded(const media_test::temp_dir& dir, const std::string& name) {
        std::string path = dir / (name + ".aac");
        media_test::write_bytes(path, sink->adts);
        std::vector<float> pcm;
        // A failed decode is recorded there and leaves pcm empty, so callers check the size before
        // they index into the samples.
        _decode(path, &pcm);
        return pcm;
    }
};

TEST(mflow_aenc_aac, output_calls_descriptor_priming_and_start_time) {
    for (const format_row& f : kFormats) {
        SCOPED_TRACE(std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " channels");
        stream s(f.rate, f.channels == 2, 64000 * f.channels);
        s.begin(f.channels == 2, 4410);
        // The segments of 1000 samples do not line up with the 1024-sample access units, so the
        // encoder has to carry a remainder from one push to the next.
        for (int k = 0; k < 10; k++)
            s.tone(4410 + k * 1000, 1000, f.channels == 2);
        s.end();
        EXPECT_FALSE(s.sink->failed);
        ASSERT_TRUE(s.sink->usable);
        EXPECT_EQ(s.sink->priming, 1024);
        EXPECT_EQ(s.sink->start_us, mflow_atime_to_us(&s.ref, 4410));
        // 10,000 samples and the delay: 11 access units, then the end.
        ASSERT_EQ(s.sink->calls.size(), 14u);
        EXPECT_EQ(s.sink->calls[0], "begin");
        EXPECT_EQ(s.sink->calls[1], "start");
        EXPECT_EQ(s.sink->calls[13], "end");
        EXPECT_EQ(s.sink->units, 11);
        // The descriptor: AAC-LC of the stream's rate and channels, the
        // decoder buffer of the largest packet and the asked bit rate.
        const aac_audio_specific_config& c = s.sink->info.config;
        EXPECT_EQ(c.audioObjectType, 2);
        EXPECT_EQ(aac_get_sample_rate(&c), f.rate);
        EXPECT_EQ(c.channelConfiguration, f.channels);
        const std::vector<uint8_t>& d = s.sink->descriptor;
        // The highest byte read below is index 19. The fixed offsets hold while each descriptor
        // length takes a single byte and the ES_Descriptor has no optional fields.
        ASSERT_GE(d.size(), 20u);
        EXPECT_EQ(d[0], 3);                                               // ES_Descriptor
        EXPECT_EQ(d[5], 4);                                               // DecoderConfigDescriptor
        EXPECT_EQ(d[7], 0x40);                                            // MPEG-4 audio
        EXPECT_EQ((d[9] << 16) | (d[10] << 8) | d[11], 768 * f.channels); // buffer size
        // The average bit rate is big-endian. The casts to unsigned come before the shifts, since
        // a top byte of 0x80 or more shifted by 24 would not fit a signed int.
        uint32_t avg = (uint32_t(d[16]) << 24) | (uint32_t(d[17]) << 16) | (uint32_t(d[18]) << 8) | d[19];
        EXPECT_EQ(avg, uint32_t(64000 * f.channels));
        EXPECT_EQ(s.enc->_elementary_stream_descriptor_data, nullptr); // freed at end
    }
}

// The descriptor written into a movie by the QuickTime writer is what
// ffprobe reads; ffmpeg decodes the track.
TEST(mflow_aenc_aac, movie_of_the_encoded_track_reads_with_the_descriptors_values) {
    if (!_have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to judge the encoded audio";
    media_test::temp_dir dir;
    for (const format_row& f : kFormats) {
        SCOPED_TRACE(std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " channels");
        std::string path = dir / (std::to_string(f.rate) + "-" + std::to_string(f.channels) + ".mov");
        c3_ref<qtf_input_aac> input = qtf_input_aac_create();
        c3_ref<qtf_writer> w = qtf_writer_create();
        qtf_writer_set_mode(w.get(), QTF_WRITER_MODE_PLAIN);
        qtf_writer_add_input(w.get(), input.get());
        ASSERT_EQ(qtf_writer_open(w.get(), path.c_str()), 0);
        c3_ref<mflow_aac_pushable> track = qtf_input_aac_create_pushable(input.get());
        c3_ref<dispatch_queue> q = dispatch_queue_create("aenc movie");
        mflow_aenc_aac_params p{0, f.rate, f.channels == 2};
        c3_ref<mflow_aenc_aac> enc = mflow_aenc_aac_create(&p);
        mflow_aenc_aac_set_output(enc.get(), track.get(), q.get());
        mflow_atime_ref ref;
        mflow_atime_ref_init(&ref, 0, f.rate);
        mflow_pcm_def def{f.channels == 2};
        enc->begin(enc.get(), &def, &ref, 0);
        // Steps of 960 samples cover one second: exactly 50 segments at 48000 Hz, and 46 at 44100
        // Hz, where the last one runs 60 samples past the second.
        for (int64_t pos = 0; pos < f.rate; pos += 960) {
            c3_ref<mflow_pcm_buf> l = mflow_pcm_buf_create(960), r = mflow_pcm_buf_create(960);
            for (int i = 0; i < 960; i++) {
                l->samples[i] = float(kAmplitude * std::sin(2 * M_PI * 1000 * double(pos + i) / f.rate));
                r->samples[i] = float(kAmplitude * std::sin(2 * M_PI * 1500 * double(pos + i) / f.rate));
            }
            mflow_pcm_seg seg{0, 960,     uint16_t(f.channels == 2 ? MFLOW_PCM_BUF_FLAG_STEREO : 0),
                              0, l.get(), f.channels == 2 ? r.get() : nullptr};
            enc->push_pcm(enc.get(), pos, &seg);
        }
        // The order counts: the encoder's end gives out the last units, draining the queue brings
        // them to the track, and only then is the writer closed and the file read.
        enc->end(enc.get());
        dispatch_sync(q.get(), [] {});
        ASSERT_EQ(qtf_writer_close(w.get()), 0);
        std::string probe = _probe(path);
        EXPECT_NE(probe.find("codec_name=aac\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("profile=LC\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(f.rate) + "\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(f.channels) + "\n"), std::string::npos) << probe;
        std::vector<float> decoded;
        ASSERT_TRUE(_decode(path, &decoded));
        std::vector<float> left = _channel(decoded, f.channels, 0);
        // Guards the frequency window below, which ends at half a second and would otherwise index
        // past a short decode.
        ASSERT_GT(left.size(), size_t(f.rate / 2));
        EXPECT_NEAR(_frequency(left, 4096, size_t(f.rate / 2), f.rate), 1000, 2.0);
    }
}

// Input positions: gaps become silence, samples already encoded are
// dropped, a segment wholly before the next position is dropped.
TEST(mflow_aenc_aac, positions_gaps_and_overlaps) {
    // The expected position is the furthest segment end reached so far. In the overlap row the
    // second segment spans 512 to 1536, so its first 512 samples are already taken and the
    // position becomes 1536. The gap of 2,500 is longer than two access units, so the silence
    // itself has to fill whole units.
    struct row {
        const char* name;
        std::vector<std::pair<int64_t, int>> segments; // pos, length
        int64_t next_pos;                              // after the pushes
    } rows[] = {
        {"contiguous", {{0, 1024}, {1024, 1024}}, 2048},
        {"gap of 300", {{0, 1024}, {1324, 1024}}, 2348},
        {"gap of 2,500", {{0, 1024}, {3524, 1024}}, 4548},
        {"overlap loses the first samples", {{0, 1024}, {512, 1024}}, 1536},
        {"wholly before is dropped", {{0, 1024}, {0, 1024}, {100, 200}}, 1024},
        {"first segment after the start position", {{700, 100}}, 800},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stream s(48000, false);
        s.begin(false, 0);
        for (auto [pos, n] : r.segments)
            s.tone(pos, n, false);
        // Read before the end, while the position still reflects just the pushes.
        EXPECT_EQ(s.enc->_next_pos, r.next_pos);
        s.end();
    }
}

// The silence of a gap reaches the decoded stream at the right place: the
// second burst starts where its position says, after the priming frame.
TEST(mflow_aenc_aac, gap_silence_keeps_the_second_burst_in_place) {
    if (!_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to decode the encoded audio";
    media_test::temp_dir dir;
    stream s(48000, false);
    s.begin(false, 0);
    s.tone(0, 4800, false);
    s.tone(4800 + 9600, 9600, false); // 200 ms of silence between the bursts
    s.end();
    std::vector<float> pcm = s.decoded(dir, "gap");
    // The last burst ends at position 4800 + 9600 + 9600 = 24000, and the priming frame shifts
    // that by 1024. The windows below reach at most burst + 8192 = 23616, inside this size.
    ASSERT_GE(pcm.size(), size_t(1024 + 24000));
    // Quiet in the middle of the gap, the tone's level inside the second burst.
    size_t gap_mid = 1024 + 4800 + 4800;
    // The silence lies at 5824 to 15424 in the decoded samples and the window at 8576 to 12672,
    // leaving 2752 samples on each side for the codec to smear the bursts' edges.
    EXPECT_LT(_rms_db(pcm, gap_mid - 2048, gap_mid + 2048), -60);
    size_t burst = 1024 + 14400;
    EXPECT_NEAR(_rms_db(pcm, burst + 1024, burst + 8192), 20 * std::log10(kAmplitude / std::sqrt(2.0)), 1.0);
    // The burst's onset within a few hundred samples of its place.
    size_t onset = 0;
    // Half the amplitude is reached a twelfth of a period into the sine, 4 samples at 1 kHz and
    // 48000 Hz, so the threshold barely delays the onset. If nothing is loud enough, onset stays 0
    // and the check fails.
    for (size_t i = gap_mid; i < pcm.size(); i++)
        if (std::fabs(pcm[i]) > kAmplitude / 2) {
            onset = i;
            break;
        }
    EXPECT_NEAR(double(onset), double(burst), 256.0);
}

// Channel counts between input and encoder: a mono source feeds both
// channels; a stereo source into a mono encoder is down-mixed.
TEST(mflow_aenc_aac, channels_are_duplicated_or_down_mixed) {
    if (!_have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to decode the encoded audio";
    media_test::temp_dir dir;
    struct row {
        const char* name;
        bool stereo_input, stereo_encoder;
    } rows[] = {{"mono into stereo", false, true}, {"stereo into mono", true, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stream s(44100, r.stereo_encoder);
        s.begin(r.stereo_input, 0);
        for (int k = 0; k < 40; k++)
            s.tone(k * 1024, 1024, r.stereo_input);
        s.end();
        std::vector<float> pcm = s.decoded(dir, r.name);
        int channels = r.stereo_encoder ? 2 : 1;
        std::vector<float> left = _channel(pcm, channels, 0);
        ASSERT_GT(left.size(), 30000u);
        if (r.stereo_encoder) {
            std::vector<float> right = _channel(pcm, channels, 1);
            // Both channels carry the same samples, so they must agree one by one and not merely
            // in level. The assertion stops at the first difference instead of reporting
            // thousands.
            for (size_t i = 2048; i < 30000; i++)
                ASSERT_NEAR(left[i], right[i], 1e-3) << i;
            EXPECT_NEAR(_frequency(left, 4096, 30000, 44100), 1000, 2.0);
        } else {
            // Half of each tone: each at 6 dB below the input's level.
            double each = 20 * std::log10(kAmplitude / 2 / std::sqrt(2.0));
            // Two tones of different frequency add in power, so the sum is 3 dB above one of them:
            // -21.07 + 3.01 is about -18.06 dB. A mix that kept one channel alone at full level
            // would give -15.05 and miss the 1 dB tolerance.
            EXPECT_NEAR(_rms_db(left, 4096, 30000), each + 10 * std::log10(2.0), 1.0);
        }
    }
}

struct term_log {
    // Borrowed from the stream under test, which has to outlive the termination function.
    adts_sink* sink;
    int at_call = -1; // calls seen by the output when the function ran
    int runs = 0;
};

void _terminated(void* ctx) {
    // The context is the test's own term_log on the stack, so it must stay in scope until this has
    // run. Storing the number of calls seen lets the test tell whether the output's end came
    // before.
    auto* t = static_cast<term_log*>(ctx);
    t->runs++;
    t->at_call = int(t->sink->calls.size());
}

TEST(mflow_aenc_aac, termination_while_idle_or_streaming) {
    {
        SCOPED_TRACE("idle: at once, and nothing reaches the output afterwards");
        stream s(48000, true);
        term_log t{s.sink.get()};
        mflow_aenc_aac_terminate(s.enc.get(), &t, _terminated);
        // Drains the queue first, so the count is right whether the function ran directly or
        // through the queue.
        dispatch_sync(s.queue.get(), [] {});
        EXPECT_EQ(t.runs, 1);
        s.begin(true, 0);
        for (int k = 0; k < 4; k++)
            s.tone(k * 1024, 1024, true);
        s.end();
        EXPECT_TRUE(s.sink->calls.empty());
        EXPECT_EQ(s.enc->_term_state, MFLOW_AENC_AAC_IDLE); // the end in state 3 goes back to idle
    }
    {
        SCOPED_TRACE("streaming: right after the output's end");
        stream s(48000, true);
        term_log t{s.sink.get()};
        s.begin(true, 0);
        s.tone(0, 4096, true);
        // Lets the output calls queued so far arrive, so that the termination request meets a
        // stream that is already under way.
        dispatch_sync(s.queue.get(), [] {});
        mflow_aenc_aac_terminate(s.enc.get(), &t, _terminated);
        s.tone(4096, 4096, true);
        EXPECT_EQ(t.runs, 0);
        s.end();
        EXPECT_EQ(t.runs, 1);
        EXPECT_EQ(s.sink->calls.back(), "end");
        // With "end" as the last call, equal counts mean that it had already been recorded when
        // the function ran and that nothing followed it.
        EXPECT_EQ(t.at_call, int(s.sink->calls.size()));
        EXPECT_EQ(s.enc->_term_state, MFLOW_AENC_AAC_TERMINATED);
    }
}

// After a stream has ended and flushed the encoder, the next stream starts
// afresh: descriptor, delay and whole access units again.
TEST(mflow_aenc_aac, a_second_stream_encodes_like_the_first) {
    stream s(44100, false);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The call list and the unit count would add up over both rounds, so they are cleared for
        // the exact comparisons below.
        s.sink->calls.clear();
        s.sink->units = 0;
        s.begin(false, 0);
        for (int k = 0; k < 8; k++)
            s.tone(k * 1024, 1024, false);
        s.end();
        EXPECT_EQ(s.sink->priming, 1024);
        EXPECT_TRUE(s.sink->usable);
        // 8 * 1024 samples and the 1024 of delay fill exactly 9 units. Samples left over from the
        // first round would push the second to more.
        EXPECT_EQ(s.sink->units, 9);
        EXPECT_EQ(s.sink->calls.front(), "begin");
        EXPECT_EQ(s.sink->calls.back(), "end");
    }
}

// A rate the AAC encoder does not take: the set-up errors are printed, the
// stream still opens and closes on the output, and nothing aborts.
TEST(mflow_aenc_aac, a_converter_that_cannot_be_made_yields_an_empty_stream) {
    // Capture starts before the encoder is created, so an error printed during creation is caught
    // as well as one printed at begin.
    tdu_log_capture_start();
    stream s(6000, true);
    s.begin(true, 0);
    for (int k = 0; k < 4; k++)
        s.tone(k * 1024, 1024, true);
    s.end();
    std::string printed = tdu_log_capture_take();
    EXPECT_NE(printed.find("mflow_aenc_aac: ERROR: cannot setup converter: error="), std::string::npos)
        << printed;
    // Comparing the whole list also shows that no unit was delivered between start and end,
    // although four segments were pushed.
    EXPECT_EQ(s.sink->calls, (std::vector<std::string>{"begin", "start", "end"}));
    EXPECT_TRUE(s.sink->descriptor.empty());
    EXPECT_EQ(s.sink->units, 0);
}

} // namespace
