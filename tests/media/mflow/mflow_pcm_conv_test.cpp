/*
 * Checks the PCM conversions on generated signals: mixing stereo segments down to mono, wrapping
 * segments as sample buffers, and turning captured sample buffers back into float segments. A sine
 * and a sweep serve as left and right, so swapped, shifted or dropped samples show up in the
 * comparison. Segments point into buffers at an offset, and a missing buffer means silence. Much
 * of the checking is about ownership: who holds a reference to a buffer, and when it is given up.
 */
#include "media/mflow/mflow_pcm_conv.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 48 samples make one period, with a peak of 0.5 at i = 12.
float _sine(int i) {
    return float(0.5 * std::sin(2 * M_PI * 1000 * i / 48000.0));
}
// The phase grows with the square of time, so the frequency is 30 + 18000 * t Hz: 30 Hz at the
// start and 1830 Hz at i = 4800. It does not repeat as the sine does, which makes a shift by whole
// sine periods visible.
float _sweep(int i) {
    double t = i / 48000.0;
    return float(0.9 * std::sin(2 * M_PI * (30 * t + 9000 * t * t)));
}

// The signal starts at the offset and the samples before it are not written here, so a converter
// that ignores a segment's offset reads the wrong values.
c3_ref<mflow_pcm_buf> _buf(int n, float (*f)(int), int offset = 0) {
    c3_ref<mflow_pcm_buf> b = mflow_pcm_buf_create(n + offset);
    for (int i = 0; i < n; i++)
        b->samples[offset + i] = f(i);
    return b;
}

TEST(mflow_pcm_stereo_to_mono, mixes_a_sine_and_a_sweep_sample_by_sample) {
    constexpr int n = 1000, off = 3;
    c3_ref<mflow_pcm_buf> l = _buf(n, _sine, off), r = _buf(n, _sweep, off);
    struct row {
        const char* name;
        uint16_t flags;
        // Borrowed pointers; l and r above keep the buffers alive for the whole table.
        mflow_pcm_buf *left, *right;
        float (*want)(int); // NULL: silence without buffer
        bool passes_through;
    } rows[] = {
        {"both channels", MFLOW_PCM_BUF_FLAG_STEREO, l.get(), r.get(), nullptr, false},
        {"only right: half of it", MFLOW_PCM_BUF_FLAG_STEREO, nullptr, r.get(),
         [](int i) { return 0.5f * _sweep(i); }, false},
        {"only left: half of it", MFLOW_PCM_BUF_FLAG_STEREO, l.get(), nullptr,
         [](int i) { return 0.5f * _sine(i); }, false},
        {"no buffers: silence", MFLOW_PCM_BUF_FLAG_STEREO, nullptr, nullptr, nullptr, false},
        {"mono passes through", 0, l.get(), nullptr, _sine, true},
        {"mono silence", 0, nullptr, nullptr, nullptr, false},
    };
    // With true as the last argument there is no pool right after creation, while the next test
    // passes false and finds one at once.
    c3_ref<mflow_pcm_stereo_to_mono> c = mflow_pcm_stereo_to_mono_create(1536, 16, true);
    EXPECT_FALSE(c->_pool);
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        mflow_pcm_seg in{off, n, w.flags, 0, w.left, w.right}, out;
        mflow_pcm_stereo_to_mono_convert(c.get(), &in, &out);
        EXPECT_EQ(out.slen, n);
        // The result is mono whatever came in, so the stereo flag must be gone.
        EXPECT_EQ(out.flags, 0);
        EXPECT_EQ(out.right, nullptr);
        // The row with both channels also has no want function, so it has to be told apart from
        // silence here. Its expected value is worked out in the loop below.
        bool both = w.left && w.right && (w.flags & MFLOW_PCM_BUF_FLAG_STEREO);
        // Silence stays silence: no buffer is taken, the length is kept, and there is nothing to
        // release before going on.
        if (!w.want && !both) {
            EXPECT_EQ(out.left, nullptr);
            continue;
        }
        ASSERT_NE(out.left, nullptr);
        // Mono input is handed on as the same buffer at the same offset. A mix goes into another
        // buffer, starting at 0, with the entry length given at creation.
        if (w.passes_through) {
            EXPECT_EQ(out.left, w.left);
            EXPECT_EQ(out.offset, off);
        } else {
            EXPECT_EQ(out.offset, 0);
            EXPECT_EQ(out.left->max, 1536);
        }
        for (int i = 0; i < n; i++) {
            float want = both ? 0.5f * _sine(i) + 0.5f * _sweep(i) : w.want(i);
            ASSERT_FLOAT_EQ(out.left->samples[out.offset + i], want) << i;
        }
        // The output holds a reference that the receiver must drop, in the pass-through case too.
        // Without this, mixed buffers would never return to the pool.
        c3_release(out.left);
    }
}

// 2000 samples do not fit an entry of 1536, and one step of 512 brings it to 2048. The pool holds
// two entries, so with a and b both kept, the third conversion finds none.
TEST(mflow_pcm_stereo_to_mono, entries_grow_in_steps_of_512_and_an_empty_pool_gives_silence) {
    c3_ref<mflow_pcm_stereo_to_mono> c = mflow_pcm_stereo_to_mono_create(1536, 2, false);
    ASSERT_TRUE(c->_pool);
    c3_ref<mflow_pcm_buf> l = _buf(2000, _sine), r = _buf(2000, _sweep);
    mflow_pcm_seg in{0, 2000, MFLOW_PCM_BUF_FLAG_STEREO, 0, l.get(), r.get()}, a, b, d;
    mflow_pcm_stereo_to_mono_convert(c.get(), &in, &a);
    EXPECT_EQ(c->_pool->_entry_slen, 2048);
    ASSERT_NE(a.left, nullptr);
    EXPECT_EQ(a.left->max, 2048);
    // The last sample is checked because it lies beyond the original entry length.
    EXPECT_FLOAT_EQ(a.left->samples[1999], 0.5f * _sine(1999) + 0.5f * _sweep(1999));
    mflow_pcm_stereo_to_mono_convert(c.get(), &in, &b);
    ASSERT_NE(b.left, nullptr);
    // Capture starts only now, so the text compared below comes from the third conversion alone.
    tdu_log_capture_start();
    mflow_pcm_stereo_to_mono_convert(c.get(), &in, &d);
    EXPECT_EQ(tdu_log_capture_take(), "mflow_pcm_stereo_to_mono: WARNING: pool is empty\n");
    EXPECT_EQ(d.left, nullptr);
    // The length survives although the samples are lost, so the segment still covers the same
    // stretch of time.
    EXPECT_EQ(d.slen, 2000);
    // d has no buffer, so only a and b are released.
    c3_release(a.left);
    c3_release(b.left);
}

std::vector<float> _channel_of(sample_buffer* sb, int channel) {
    int64_t n = sample_buffer_get_num_samples(sb);
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    // Channels lie one after the other and not interleaved. With 1024 samples of 4 bytes, channel
    // 1 starts at byte 4096.
    EXPECT_EQ(block_buffer_copy_data_bytes(sample_buffer_get_data_buffer(sb), size_t(channel * n * 4),
                                           size_t(n * 4), out.data()),
              0);
    return out;
}

TEST(mflow_pcm_to_cm, wraps_the_samples_without_copying_and_with_their_time) {
    constexpr int n = 1024, off = 5;
    c3_ref<mflow_pcm_buf> l = _buf(n, _sine, off), r = _buf(n, _sweep, off);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 1000000, 48000); // one second: 48,000 samples
    mflow_pcm_seg seg{off, n, MFLOW_PCM_BUF_FLAG_STEREO, 0, l.get(), r.get()};
    c3_ref<sample_buffer> sb = mflow_pcm_to_cm_convert(&ref, 960, &seg);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sample_buffer_get_num_samples(sb.get()), n);
    media_time pts = sample_buffer_get_presentation_time_stamp(sb.get());
    // The base of one second is 48000 samples, and position 960 is added to it. The time scale is
    // the sample rate, so the stamp counts samples exactly.
    EXPECT_EQ(pts.value, 48960);
    EXPECT_EQ(pts.timescale, 48000);
    EXPECT_EQ(sample_buffer_get_duration(sb.get()).value, n);
    EXPECT_FALSE(media_time_is_valid(sample_buffer_get_decode_time_stamp(sb.get())));
    const audio_stream_description* d =
        format_description_get_stream_basic_description(sample_buffer_get_format_description(sb.get()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->format_flags, 41u);
    EXPECT_EQ(d->channels_per_frame, 2u);
    // Four bytes for two float channels: with separate channels, the frame size counts one channel
    // only.
    EXPECT_EQ(d->bytes_per_frame, 4u);
    EXPECT_EQ(d->sample_rate, 48000);
    // The blocks point into the buffers, which they keep alive.
    block_buffer* bb = sample_buffer_get_data_buffer(sb.get());
    // One piece for each channel, and each starts at the segment's offset within its buffer. Equal
    // addresses prove that nothing was copied.
    ASSERT_EQ(bb->pieces.size(), 2u);
    EXPECT_EQ(bb->pieces[0].data, reinterpret_cast<uint8_t*>(l->samples + off));
    EXPECT_EQ(bb->pieces[1].data, reinterpret_cast<uint8_t*>(r->samples + off));
    EXPECT_FALSE(c3_is_uniquely_referenced(l.get()));
    std::vector<float> got_l = _channel_of(sb.get(), 0), got_r = _channel_of(sb.get(), 1);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(got_l[size_t(i)], _sine(i)) << i;
        ASSERT_EQ(got_r[size_t(i)], _sweep(i)) << i;
    }
    // Dropping the sample buffer must release both PCM buffers. The samples were read out before
    // this, since the blocks point into that memory.
    sb.reset();
    EXPECT_TRUE(c3_is_uniquely_referenced(l.get()));
    EXPECT_TRUE(c3_is_uniquely_referenced(r.get()));
}

// A missing buffer still has to yield real zero bytes for the reader. Two channels of 1024 samples
// at 4 bytes make the 8192 bytes expected here, with no new memory for either channel.
TEST(mflow_pcm_to_cm, silence_references_the_shared_zero_block) {
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 44100);
    mflow_pcm_seg silent{0, 1024, MFLOW_PCM_BUF_FLAG_STEREO, 0, nullptr, nullptr};
    c3_ref<sample_buffer> a = mflow_pcm_to_cm_convert(&ref, 0, &silent);
    c3_ref<sample_buffer> b = mflow_pcm_to_cm_convert(&ref, 1024, &silent);
    ASSERT_TRUE(a && b);
    block_buffer* ba = sample_buffer_get_data_buffer(a.get());
    EXPECT_EQ(block_buffer_get_data_length(ba), 8192u);
    ASSERT_EQ(ba->pieces.size(), 2u);
    // Both channels of both buffers share one memory of 49,152 bytes.
    _block_memory* zero = ba->pieces[0].memory.get();
    EXPECT_EQ(zero->size, MFLOW_PCM_ZERO_BLOCK_SIZE);
    EXPECT_EQ(ba->pieces[1].memory.get(), zero);
    EXPECT_EQ(sample_buffer_get_data_buffer(b.get())->pieces[0].memory.get(), zero);
    std::vector<float> ch = _channel_of(a.get(), 1);
    for (float x : ch)
        ASSERT_EQ(x, 0.0f);

    // More than 12,288 samples get zeros of their own; the warning comes once.
    mflow_pcm_seg big{0, 12289, 0, 0, nullptr, nullptr};
    tdu_log_capture_start();
    c3_ref<sample_buffer> c = mflow_pcm_to_cm_convert(&ref, 0, &big);
    // The second big conversion runs inside the same capture, so a repeated warning would make the
    // text differ from the single line allowed below.
    c3_ref<sample_buffer> d = mflow_pcm_to_cm_convert(&ref, 0, &big);
    std::string printed = tdu_log_capture_take();
    ASSERT_TRUE(c && d);
    EXPECT_NE(sample_buffer_get_data_buffer(c.get())->pieces[0].memory.get(), zero);
    EXPECT_EQ(block_buffer_get_data_length(sample_buffer_get_data_buffer(c.get())), 12289u * 4);
    std::vector<float> z = _channel_of(c.get(), 0);
    for (float x : z)
        ASSERT_EQ(x, 0.0f);
    // Printed at most once per process: another test may have been first.
    EXPECT_TRUE(printed.empty() ||
                printed == "mflow_pcm_to_cm: warning: creating a surprisingly big zero buffer\n")
        << printed;
}

// Interleaved 16-bit captured audio through the converter to float
// segments, compared sample by sample.
struct ain_sink : mflow_push_ain {
    // Samples of successive pushes are joined here, while pts, flags and tags gain one entry per
    // push. The right side stays empty for mono.
    std::vector<float> left, right;
    std::vector<int64_t> pts;
    std::vector<uint16_t> flags;
    std::vector<int32_t> tags;
};

c3_ref<ain_sink> _ain() {
    // adopt takes over the reference that new created, so the count is not raised a second time.
    auto s = c3_ref<ain_sink>::adopt(new ain_sink());
    // The callback gets the base type; the cast down holds because it is installed only on an
    // ain_sink. Samples are copied out during the call, so the sink keeps no pointer into the
    // segment.
    s->push_pcm = [](mflow_push_ain* a, int64_t pts, int32_t tag, const mflow_pcm_seg* seg) {
        auto* s = static_cast<ain_sink*>(a);
        s->pts.push_back(pts);
        s->tags.push_back(tag);
        s->flags.push_back(seg->flags);
        for (int i = 0; i < seg->slen; i++) {
            s->left.push_back(seg->left->samples[seg->offset + i]);
            if (seg->right) s->right.push_back(seg->right->samples[seg->offset + i]);
        }
    };
    return s;
}

// Builds a sample buffer like one from a capture device: a block filled with the given bytes, a
// format made from the description, and one timing entry without a decode time.
c3_ref<sample_buffer> _captured(const audio_stream_description& d, const std::vector<uint8_t>& bytes,
                                int64_t frames, media_time pts) {
    c3_ref<block_buffer> bb;
    EXPECT_EQ(block_buffer_create_with_memory_block(nullptr, bytes.size(), nullptr, 0, bytes.size(), &bb), 0);
    EXPECT_EQ(block_buffer_replace_data_bytes(bb.get(), bytes.data(), 0, bytes.size()), 0);
    c3_ref<format_description> fd;
    EXPECT_EQ(format_description_create_audio(&d, nullptr, 0, &fd), 0);
    sample_timing_info t{media_time_make(frames, int32_t(d.sample_rate)), pts, media_time_invalid};
    c3_ref<sample_buffer> sb;
    EXPECT_EQ(sample_buffer_create(bb.get(), fd.get(), frames, &t, &sb), 0);
    return sb;
}

TEST(mflow_push_ain, captured_integers_become_float_segments) {
    struct row {
        const char* name;
        uint32_t channels;
        uint16_t flags;
    } rows[] = {{"mono", 1, 0},
                {"stereo", 2, MFLOW_PCM_BUF_FLAG_STEREO},
                {"three channels: the first two", 3, MFLOW_PCM_BUF_FLAG_STEREO}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Packed 16-bit samples: one frame per packet, and both sizes are 2 bytes times the
        // channel count, so three channels give 6.
        audio_stream_description d{48000,
                                   AUDIO_FORMAT_LINEAR_PCM,
                                   AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_PACKED,
                                   2 * r.channels,
                                   1,
                                   2 * r.channels,
                                   r.channels,
                                   16};
        c3_ref<ain_sink> ain = _ain();
        std::vector<float> want_l, want_r;
        constexpr int per_buffer = 960;
        for (int k = 0; k < 3; k++) {
            std::vector<uint8_t> bytes;
            for (int i = 0; i < per_buffer; i++) {
                // The index runs on across the three buffers, so the joined output can be compared
                // as one continuous signal.
                int at = k * per_buffer + i;
                // The third channel is a constant that must not turn up in the output, as only the
                // first two are taken.
                int16_t q[3] = {int16_t(std::lround(_sine(at) * 32767)),
                                int16_t(std::lround(_sweep(at) * 32767)), 12345};
                for (uint32_t c = 0; c < r.channels; c++) {
                    // Low byte first, matching a description that does not ask for big-endian
                    // samples.
                    bytes.push_back(uint8_t(q[c] & 0xFF));
                    bytes.push_back(uint8_t(uint16_t(q[c]) >> 8));
                }
                // Scaled up by 32767 but down by 32768. At the sine's peak, 0.5 * 32767 = 16383.5
                // rounds to 16384, which gives 0.5 again. Dividing by a power of two is exact
                // here, so the results can be compared without tolerance.
                want_l.push_back(q[0] / 32768.0f);
                want_r.push_back(q[1] / 32768.0f);
            }
            c3_ref<sample_buffer> sb =
                _captured(d, bytes, per_buffer, media_time_make(k * per_buffer, 48000));
            EXPECT_EQ(_mflow_push_ain_push_pcm_from_cm_buffer(ain.get(), 7, sb.get()), 0);
        }
        // Time stamps reach the sink in microseconds: 960 frames at 48 kHz last 20,000.
        EXPECT_EQ(ain->pts, (std::vector<int64_t>{0, 20000, 40000}));
        EXPECT_EQ(ain->tags, (std::vector<int32_t>{7, 7, 7}));
        EXPECT_EQ(ain->flags, (std::vector<uint16_t>(3, r.flags)));
        ASSERT_EQ(ain->left.size(), want_l.size());
        // Expected right samples are collected for mono too, but they count only when there is a
        // second channel.
        ASSERT_EQ(ain->right.size(), r.channels > 1 ? want_r.size() : 0u);
        for (size_t i = 0; i < want_l.size(); i++) {
            ASSERT_EQ(ain->left[i], want_l[i]) << i;
            if (r.channels > 1) {
                ASSERT_EQ(ain->right[i], want_r[i]) << i;
            }
        }
    }
}

// Two unsupported inputs: float samples flagged as non-interleaved, and 24-bit integers. Both
// calls must return a negative value, although only the first one prints.
TEST(mflow_push_ain, a_format_it_cannot_convert_is_reported_once_and_dropped) {
    audio_stream_description planar{48000,
                                    AUDIO_FORMAT_LINEAR_PCM,
                                    AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED,
                                    4,
                                    1,
                                    4,
                                    1,
                                    32};
    audio_stream_description s24{
        48000, AUDIO_FORMAT_LINEAR_PCM, AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER, 3, 1, 3, 1, 24};
    for (const auto* d : {&planar, &s24}) {
        // A new sink for each format. The error is expected again in the second round, so "once"
        // applies to the sink and not to the process.
        c3_ref<ain_sink> ain = _ain();
        std::vector<uint8_t> bytes(64 * d->bytes_per_frame, 0);
        c3_ref<sample_buffer> sb = _captured(*d, bytes, 64, media_time_make(0, 48000));
        tdu_log_capture_start();
        EXPECT_LT(_mflow_push_ain_push_pcm_from_cm_buffer(ain.get(), 0, sb.get()), 0);
        EXPECT_LT(_mflow_push_ain_push_pcm_from_cm_buffer(ain.get(), 0, sb.get()), 0);
        std::string printed = tdu_log_capture_take();
        EXPECT_EQ(printed.find("mflow_push_ain: ERROR: "), 0u) << printed;
        // The first newline is also the last character, so exactly one line was printed by the two
        // calls.
        EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
        EXPECT_TRUE(ain->pts.empty());
    }
}

// A buffer longer than the first one is converted all the same.
TEST(mflow_push_ain, buffers_of_another_length_are_converted) {
    audio_stream_description d{
        44100, AUDIO_FORMAT_LINEAR_PCM, AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED, 4, 1, 4, 1,
        32};
    c3_ref<ain_sink> ain = _ain();
    // The longer buffer comes second, so whatever was set up for 512 frames has to cope with 4000
    // on the same sink.
    for (int frames : {512, 4000}) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < frames; i++) {
            float x = _sweep(i);
            uint8_t raw[4];
            // Copies the float's bytes as they lie in memory, so the samples are in the machine's
            // own byte order.
            memcpy(raw, &x, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        c3_ref<sample_buffer> sb = _captured(d, bytes, frames, media_time_make(0, 44100));
        EXPECT_EQ(_mflow_push_ain_push_pcm_from_cm_buffer(ain.get(), 0, sb.get()), 0);
    }
    ASSERT_EQ(ain->left.size(), 4512u);
    // The sweep starts again at 0 in each buffer, so the second one is found from index 512 on.
    // Float input must arrive unchanged, hence the exact comparison.
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(ain->left[512 + size_t(i)], _sweep(i)) << i;
}

} // namespace
