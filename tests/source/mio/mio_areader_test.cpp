// The audio reader: AAC movies and PCM CAF files (ours and ffmpeg's) read
// through the pull source and compared with ffmpeg's own decoding; the
// metadata of both kinds of file; the pull source's silence before the start,
// its jump far into a file and its answer to a failing read; the checks of
// the first buffer; long buffers handed out in pieces; hostile files.
#include "source/mio/mio_areader.hpp"
#include "source/mio/mio_areader_pullable.hpp"
#include "source/mio/mio_mwriter_factory.hpp"

#include "mio_test_tools.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace mio_test;

namespace {

// Pairs a reader with what its open() returned, so that a test can check a failed open and still
// look at the reader afterwards.
struct opened {
    c3_ref<mio_areader> r;
    int32_t rv = 0;
};

// How often text stands in the error records of this thread.
size_t in_trace(const std::string& text) {
    // err_trace() is copied once, and the search goes on one character after each hit. Callers
    // expect exactly 1, so a message recorded twice fails as well as a missing one.
    std::string t = err_trace();
    size_t n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1))
        n++;
    return n;
}

// Sets path and rate before open(), since opening without a path answers TDU_ERR_ILLEGAL_STATE.
// Rate 0 leaves the file's own rate; another value asks for resampling to it. The result is
// returned, not asserted, because several tests want the open to fail.
opened open_reader(const std::string& path, uint32_t rate = 0) {
    opened o;
    o.r = mio_areader_create();
    o.r->set_path(o.r.get(), path.c_str());
    o.r->set_sample_rate(o.r.get(), rate);
    o.rv = o.r->open(o.r.get());
    return o;
}

// start_us is the stream time of the file's first sample: 10000 at 48000 Hz puts it at stream
// position 480. The reader must be open already, as its rate is asked for here.
c3_ref<mio_areader_pullable> begin_pull(mio_areader* r, int64_t start_us) {
    c3_ref<mio_areader_pullable> p = mio_areader_pullable_create(r);
    mio_areader_pullable_start_time_us(p.get(), start_us);
    // The time reference takes the reader's output rate, not the rate stored in the file. With a
    // required rate of 48000 on a 44100 file, stream positions therefore count 48000 per second.
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, r->get_sample_rate(r));
    EXPECT_EQ(p->begin(p.get(), &ref), 0);
    return p;
}

// Interleaved frames of one answer (zeros for silence).
void append(const mflow_pcm_seg& s, int channels, std::vector<float>* out) {
    for (uint16_t i = 0; i < s.slen; i++) {
        for (int c = 0; c < channels; c++) {
            // A second channel without a right buffer gives zeros, not a copy of the left one, so
            // a stereo answer that lost its right side shows up as a difference.
            const mflow_pcm_buf* b = c == 0 ? s.left : (s.right ? s.right : nullptr);
            // The samples of an answer start at s.offset inside the buffer, not at its beginning.
            // A null buffer stands for silence and still adds slen frames, which keeps the
            // positions in step with the stream.
            out->push_back(b && b->samples ? b->samples[s.offset + i] : 0.0f);
        }
    }
}

// n frames from stream position pos, pulled until gathered.
std::vector<float> pull_frames(mio_areader_pullable* p, int channels, int64_t pos, int64_t n,
                               int64_t step = 4096) {
    std::vector<float> out;
    // A pull may answer with fewer frames than asked, so pos and n move by what came, not by step.
    // 1000 frames at a step of 333 take at least four pulls, the last one for a single frame.
    while (n > 0) {
        mflow_pcm_seg s{};
        EXPECT_EQ(p->pull(p, pos, int32_t(std::min<int64_t>(n, step)), &s), 0);
        EXPECT_GT(s.slen, 0);
        EXPECT_LE(s.slen, std::min<int64_t>(n, step));
        // EXPECT_GT above does not leave the function, and an answer of length 0 would move
        // nothing and loop forever.
        if (s.slen == 0) break;
        append(s, channels, &out);
        pos += s.slen;
        n -= s.slen;
        // The answer's buffers belong to the caller. They are released only after append has
        // copied the samples out.
        c3_release(s.left);
        c3_release(s.right);
    }
    return out;
}

// ffmpeg's decoding of the file as interleaved float frames.
std::vector<float> ffmpeg_frames(const std::string& path, const std::string& raw,
                                 const std::string& args = "") {
    // The output is bare 32-bit little-endian floats without a header, so four bytes make one
    // sample. args stands after the input and so applies to the output: "-ar 48000" resamples what
    // is written.
    media_test::run("ffmpeg -v error -y -i " + shell_quote(path) + " " + args + " -f f32le " +
                    shell_quote(raw));
    std::vector<uint8_t> b = media_test::read_bytes(raw);
    std::vector<float> f(b.size() / 4);
    // data() of an empty vector may be null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (!f.empty()) memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// Compares a[i] with b[i + from], where from counts floats, not frames: a caller at stereo frame
// 60001 passes 120002. Only the part both vectors hold is compared and an empty overlap gives 0,
// so a length that matters has to be checked apart.
float max_difference(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0) {
    float d = 0;
    for (size_t i = 0; i + from < b.size() && i < a.size(); i++)
        d = std::max(d, std::fabs(a[i] - b[i + from]));
    return d;
}

// A CAF file of our writer: a sine of `seconds` at rate, with metadata.
void write_our_caf(const std::string& path, int rate, bool stereo, double seconds) {
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    // The settings and the metadata go in before start(), and the audio pushable is taken from the
    // writer after it.
    m->set_audio_enabled(m, true);
    m->set_audio_sample_rate(m, rate);
    m->set_audio_stereo(m, stereo);
    m->set_audio_sample_format(m, 1);
    m->set_metadata(m, "title", "Take 1");
    m->set_metadata(m, "comment", "MID-7");
    // An ASSERT leaves only this helper, which must return void for it. The calling test runs on
    // and then fails when it opens the file.
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, rate);
    mflow_pcm_def def{stereo};
    ap->begin(ap.get(), &def, &ref, 0);
    int64_t total = int64_t(seconds * rate);
    // Pushes blocks of 1000 samples, the last one shorter: 2 s at 44100 Hz are 88200 samples, so
    // 88 full blocks and one of 200.
    for (int64_t pos = 0; pos < total; pos += 1000) {
        int n = int(std::min<int64_t>(1000, total - pos));
        mflow_pcm_seg s = segment(n, 0, stereo);
        for (int i = 0; i < n; i++) {
            // The phase comes from the position in the whole stream, so the wave runs on over
            // block borders without a jump. The right side differs in frequency and height, which
            // makes swapped or doubled channels visible.
            s.left->samples[i] = 0.5f * std::sin(float(pos + i) * 0.05f);
            if (stereo) s.right->samples[i] = 0.25f * std::cos(float(pos + i) * 0.03f);
        }
        ap->push_pcm(ap.get(), pos, &s);
        // push_pcm leaves this segment's references with the caller, so each round gives back the
        // ones it made.
        release_segment(&s);
    }
    // The stream is ended before the writer is closed. Both must happen before returning, because
    // the tests open the file right afterwards.
    ap->end(ap.get());
    m->close(m);
}

// Makes the input from ffmpeg's own sine generator, so no media files need to be kept. In stereo a
// second sine of 660 Hz becomes the other channel, so that left and right can be told apart.
void make_with_ffmpeg(const std::string& path, int rate, bool stereo, const std::string& codec_args,
                      double seconds = 2.0) {
    std::string src =
        "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
    std::string cmd = "ffmpeg -v error -y -f lavfi -i " + shell_quote(src);
    if (stereo)
        cmd += " -f lavfi -i 'sine=frequency=660:sample_rate=" + std::to_string(rate) +
               ":duration=" + std::to_string(seconds) + "' -filter_complex '[0][1]amerge=inputs=2'";
    ASSERT_EQ(media_test::run(cmd + " " + codec_args + " " + shell_quote(path)), 0) << path;
}

TEST(mio_areader, decodes_like_ffmpeg) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    // One row for each mix of container, codec, rate and channel count. A null args picks
    // write_our_caf, so the reader meets both ffmpeg's CAF files and ours.
    struct row {
        const char* name;
        int rate;
        bool stereo;
        const char* args; // empty: our CAF writer
        float tolerance;
    } rows[] = {
        {"a.mov", 44100, true, "-c:a aac", 1e-6f},       {"b.mov", 48000, false, "-c:a aac", 1e-6f},
        {"c.m4a", 44100, false, "-c:a aac", 1e-6f},      {"d.m4a", 48000, true, "-c:a aac", 1e-6f},
        {"e.caf", 48000, true, "-c:a pcm_s16le", 1e-6f}, {"f.caf", 44100, false, "-c:a pcm_f32le", 1e-6f},
        {"g.caf", 48000, true, nullptr, 1e-6f},          {"h.caf", 44100, false, nullptr, 1e-6f},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / r.name;
        if (r.args)
            make_with_ffmpeg(path, r.rate, r.stereo, r.args);
        else
            write_our_caf(path, r.rate, r.stereo, 2.0);
        opened o = open_reader(path);
        ASSERT_EQ(o.rv, 0);
        mio_areader* rd = o.r.get();
        EXPECT_EQ(rd->get_sample_rate(rd), r.rate);
        EXPECT_EQ(rd->get_sample_count(rd), 2 * r.rate); // from the duration, without the codec's padding
        EXPECT_EQ(rd->stereo, r.stereo);
        int channels = r.stereo ? 2 : 1;
        c3_ref<mio_areader_pullable> p = begin_pull(rd, 0);
        // Asks for exactly the announced count. Should the reader run out of samples early, the
        // silence it fills in would show up against ffmpeg's samples.
        std::vector<float> ours = pull_frames(p.get(), channels, 0, 2 * r.rate);
        std::vector<float> ref = ffmpeg_frames(path, dir / "ref.f32");
        // ffmpeg may give more frames than the announced count, such as the codec's padding at the
        // end, but never fewer. The comparison then covers all of ours.
        ASSERT_GE(ref.size(), ours.size());
        EXPECT_LE(max_difference(ours, ref), r.tolerance);
        // Past the end: silence of the asked length.
        mflow_pcm_seg s{};
        EXPECT_EQ(p->pull(p.get(), 2 * r.rate + 5000, 300, &s), 0);
        EXPECT_EQ(s.slen, 300);
        EXPECT_EQ(s.left, nullptr);
        // Silence has no buffers to tell the channel count from, so the flag must carry it.
        EXPECT_EQ((s.flags & MFLOW_PCM_BUF_FLAG_STEREO) != 0, r.stereo);
        // The pull source works on the reader, so it is ended before the reader is closed.
        p->end(p.get());
        rd->close(rd);
        EXPECT_FALSE(rd->opened);
    }
}

TEST(mio_areader, required_rate_resamples) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "a.m4a";
    make_with_ffmpeg(path, 44100, true, "-c:a aac");
    opened o = open_reader(path, 48000);
    ASSERT_EQ(o.rv, 0);
    mio_areader* rd = o.r.get();
    EXPECT_EQ(rd->get_sample_rate(rd), 48000);
    // The count is in output samples: 2 s at 48000, not the 88200 that the file holds.
    EXPECT_EQ(rd->get_sample_count(rd), 96000);
    c3_ref<mio_areader_pullable> p = begin_pull(rd, 0);
    std::vector<float> ours = pull_frames(p.get(), 2, 0, 96000);
    std::vector<float> ref = ffmpeg_frames(path, dir / "ref.f32", "-ar 48000");
    ASSERT_GE(ref.size(), ours.size());
    // The bound is a hundred times that of the plain decodes, as resampling adds rounding of its
    // own.
    EXPECT_LE(max_difference(ours, ref), 1e-4f);
}

TEST(mio_areader, user_metadata) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    struct row {
        const char* name;
        const char* args;                                        // empty: our CAF writer
        std::vector<std::pair<const char*, const char*>> expect; // value NULL: absent
    } rows[] = {
        // "mdta" items under their keys.
        {"mdta.mov",
         "-c:a aac -movflags use_metadata_tags -metadata com.example.take=7 -metadata title=Intro",
         {{"com.example.take", "7"}, {"title", "Intro"}, {"major_brand", nullptr}}},
        // Items of the user-data key space are not user metadata.
        {"udta.mov", "-c:a aac -metadata title=Intro", {{"title", nullptr}, {"encoder", nullptr}}},
        // CAF: the information chunk, ours and ffmpeg's.
        {"ours.caf", nullptr, {{"title", "Take 1"}, {"comment", "MID-7"}, {"artist", nullptr}}},
        {"theirs.caf", "-c:a pcm_s16le -metadata title=Foo", {{"title", "Foo"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / r.name;
        if (r.args)
            make_with_ffmpeg(path, 48000, false, r.args, 0.5);
        else
            write_our_caf(path, 48000, false, 0.5);
        opened o = open_reader(path);
        ASSERT_EQ(o.rv, 0);
        for (auto [key, value] : r.expect) {
            // The string is the caller's to free. For an absent key it is null, which free()
            // accepts.
            char* got = o.r->get_user_metadata(o.r.get(), key);
            if (value) {
                ASSERT_NE(got, nullptr) << key;
                EXPECT_STREQ(got, value);
            } else {
                EXPECT_EQ(got, nullptr) << key;
            }
            free(got);
        }
        // A null key answers null like an absent one.
        EXPECT_EQ(o.r->get_user_metadata(o.r.get(), nullptr), nullptr);
    }
}

TEST(mio_areader_pullable, silence_before_the_start_then_the_file) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "a.caf";
    write_our_caf(path, 48000, true, 1.0);
    std::vector<float> ref = ffmpeg_frames(path, dir / "ref.f32");
    opened o = open_reader(path);
    ASSERT_EQ(o.rv, 0);
    c3_ref<mio_areader_pullable> p = begin_pull(o.r.get(), 10000); // 480 samples in
    mflow_pcm_seg s{};
    // The request covers stream positions 100 to 1099, but the file begins at 480. The answer
    // stops there, 480 - 100 = 380, so that one segment is never part silence and part file.
    ASSERT_EQ(p->pull(p.get(), 100, 1000, &s), 0);
    EXPECT_EQ(s.slen, 380); // up to the file's first sample
    EXPECT_EQ(s.left, nullptr);
    EXPECT_NE(s.flags & MFLOW_PCM_BUF_FLAG_STEREO, 0);
    std::vector<float> got = pull_frames(p.get(), 2, 480, 20000, 333); // runs shorter than the segments
    // Stream position 480 is file sample 0, so the reference needs no shift.
    EXPECT_LE(max_difference(got, ref), 1e-6f);
    // Stream positions before where the reader stands are silence too.
    ASSERT_EQ(p->pull(p.get(), 480, 100, &s), 0);
    EXPECT_EQ(s.slen, 100);
    EXPECT_EQ(s.left, nullptr);
}

TEST(mio_areader_pullable, pull_far_into_the_file) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "a.m4a";
    make_with_ffmpeg(path, 44100, true, "-c:a aac");
    std::vector<float> ref = ffmpeg_frames(path, dir / "ref.f32");
    opened o = open_reader(path);
    ASSERT_EQ(o.rv, 0);
    c3_ref<mio_areader_pullable> p = begin_pull(o.r.get(), 0);
    const int64_t far = 60001; // inside a decoded buffer, not at its start
    // The first pull already asks for 60001 while the reader stands at 0, so the source has to
    // skip forward and begin in the middle of what it decoded.
    std::vector<float> got = pull_frames(p.get(), 2, far, 3000, 100);
    EXPECT_GT(o.r->get_sample_index(o.r.get()), far);
    // The shift is in floats: frame 60001 of a stereo file starts at float 120002.
    EXPECT_LE(max_difference(got, ref, size_t(far) * 2), 1e-6f);
}

// A read that fails during a pull: silence of the asked length, one log
// line, and the reader where it was.
int32_t _failing_read(mio_areader*, mflow_pcm_seg* seg) {
    *seg = {};
    return TDU_ERR(TDU_ERR_BAD_FORMAT, "unexpected timescale=%d", 1000);
}

TEST(mio_areader_pullable, read_error_answers_silence_and_keeps_the_position) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "a.caf";
    write_our_caf(path, 48000, true, 1.0);
    std::vector<float> ref = ffmpeg_frames(path, dir / "ref.f32");
    opened o = open_reader(path);
    ASSERT_EQ(o.rv, 0);
    mio_areader* rd = o.r.get();
    c3_ref<mio_areader_pullable> p = begin_pull(rd, 0);
    std::vector<float> head = pull_frames(p.get(), 2, 0, 1000);
    // The position is taken from the reader, not assumed to be 1000, since the reader may stand
    // past the last frame pulled. With a start time of 0 it is also the stream position to pull
    // next.
    int64_t index = rd->get_sample_index(rd);
    // read_pcm_segment is a function pointer in the object, so it can be swapped for this one
    // reader and put back later.
    auto read = rd->read_pcm_segment;
    rd->read_pcm_segment = _failing_read;
    // Started right before the failing pull, so that the lines counted below come from that pull
    // alone.
    tdu_log_capture_start();
    mflow_pcm_seg s{};
    ASSERT_EQ(p->pull(p.get(), index, 700, &s), 0);
    std::vector<std::string> lines = tdu_log_capture_lines();
    EXPECT_EQ(s.slen, 700);
    EXPECT_EQ(s.left, nullptr);
    EXPECT_NE(s.flags & MFLOW_PCM_BUF_FLAG_STEREO, 0);
    // Had the failed pull moved the index, the 700 samples it covered would be lost for good.
    EXPECT_EQ(rd->get_sample_index(rd), index);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("read error"), std::string::npos) << lines[0];
    // The reader recovers: the next pull reads on from where it stands.
    rd->read_pcm_segment = read;
    // Pulls the same position a second time. This gives real samples only because the failed pull
    // left the reader where it was.
    std::vector<float> more = pull_frames(p.get(), 2, index, 500);
    EXPECT_LE(max_difference(more, ref, size_t(index) * 2), 1e-6f);
}

// Builds an audio buffer of n frames in the given format. Only 32-bit float buffers get known
// contents; the other formats are used just for checks of the description.
c3_ref<sample_buffer> pcm_buffer(double rate, uint32_t flags, uint32_t bits, uint32_t channels,
                                 int32_t timescale, int64_t n) {
    audio_stream_description d{};
    d.sample_rate = rate;
    d.format_id = AUDIO_FORMAT_LINEAR_PCM;
    d.format_flags = flags;
    bool planar = flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED;
    // In planar audio a frame counts the bytes of one channel only: 32 bits with two channels give
    // 4, interleaved 8.
    d.bytes_per_frame = d.bytes_per_packet = bits / 8 * (planar ? 1 : channels);
    d.frames_per_packet = 1;
    d.channels_per_frame = channels;
    d.bits_per_channel = bits;
    c3_ref<format_description> fd;
    EXPECT_EQ(format_description_create_audio(&d, nullptr, 0, &fd), 0);
    // Planar sizes leave out the channel count above, so it comes in here. 16 stereo frames of 32
    // bits are 128 bytes either way.
    size_t bytes = size_t(n) * d.bytes_per_frame * (planar ? channels : 1);
    c3_ref<block_buffer> block;
    EXPECT_EQ(block_buffer_create_with_memory_block(nullptr, bytes, nullptr, 0, bytes, &block), 0);
    if (bits == 32 && (flags & AUDIO_FORMAT_FLAG_IS_FLOAT)) {
        // Channel c, sample i holds c * 1e6 + i.
        std::vector<float> v(bytes / 4);
        // The planes lie one after the other, so k / n is the channel and k % n the sample. With n
        // = 100000, k = 100005 gives 1e6 + 5. These values are whole and below 2^24, so a float
        // holds them exactly and tests may compare with ==.
        for (size_t k = 0; k < v.size(); k++)
            v[k] = float(k / size_t(n)) * 1e6f + float(k % size_t(n));
        block_buffer_replace_data_bytes(block.get(), v.data(), 0, bytes);
    }
    // The time scale is passed apart from the rate, so that a row can make the two disagree.
    sample_timing_info t{media_time_make(n, timescale), media_time_make(0, timescale), media_time_invalid};
    c3_ref<sample_buffer> sb;
    EXPECT_EQ(sample_buffer_create(block.get(), fd.get(), n, &t, &sb), 0);
    return sb;
}

TEST(mio_areader, first_buffer_checks) {
    const uint32_t good =
        AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED;
    struct row {
        const char* what;
        double rate;
        uint32_t flags, bits;
        int32_t timescale, required;
        int32_t expect_rate; // 0: "inconsistent format"
    } rows[] = {
        {"the file's rate", 44100, good, 32, 44100, 0, 44100},
        {"the required rate", 48000, good, 32, 48000, 48000, 48000},
        {"a rate that rounds to the required one", 47999.6, good, 32, 48000, 48000, 48000},
        {"another rate than the required one", 44100, good, 32, 44100, 48000, 0},
        {"a time scale other than the rate", 48000, good, 32, 600, 0, 0},
        {"interleaved", 48000, good & ~AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED, 32, 48000, 0, 0},
        {"integer", 48000, AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED, 16,
         48000, 0, 0},
        {"big-endian", 48000, good | AUDIO_FORMAT_FLAG_IS_BIG_ENDIAN, 32, 48000, 0, 0},
        {"64-bit float", 48000, good, 64, 48000, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        c3_ref<sample_buffer> sb = pcm_buffer(r.rate, r.flags, r.bits, 2, r.timescale, 16);
        // -1 is no rate a row expects, so a check that succeeds without writing the rate fails
        // below.
        int32_t rate = -1;
        int32_t rv = mio_areader_check_first_buffer(sb.get(), r.required, &rate);
        if (r.expect_rate) {
            EXPECT_EQ(rv, 0);
            // The rate comes back as a whole number: 47999.6 is reported as 48000 and so meets the
            // required 48000.
            EXPECT_EQ(rate, r.expect_rate);
        } else {
            EXPECT_EQ(rv, TDU_ERR_BAD_FORMAT);
            EXPECT_EQ(in_trace("inconsistent format"), 1u); // the trace of the last failure
        }
    }
}

TEST(mio_areader, long_buffer_is_handed_out_in_pieces) {
    // More than one segment can carry, and not a multiple of the piece length, so the last piece
    // is a short one.
    const int64_t n = 100000;
    c3_ref<sample_buffer> sb =
        pcm_buffer(48000, AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED, 32, 2, 48000, n);
    c3_ref<mflow_pcm_buf_cm_pool> pool = mflow_pcm_buf_cm_pool_create(64);
    std::vector<int64_t> pieces;
    for (int64_t from = 0; from < n;) {
        mflow_pcm_seg s{};
        int64_t len = mio_areader_segment_from_buffer(pool.get(), sb.get(), from, &s);
        // A length of 0 would keep from in place and the loop running.
        ASSERT_GT(len, 0);
        ASSERT_EQ(s.slen, len);
        ASSERT_NE(s.left, nullptr);
        ASSERT_NE(s.right, nullptr);
        // Every 997th sample is enough to notice a wrong offset or plane. The last sample of the
        // piece is checked separately, as the steps seldom land on it.
        for (int64_t i = 0; i < len; i += 997) {
            ASSERT_EQ(s.left->samples[s.offset + i], float(from + i));
            ASSERT_EQ(s.right->samples[s.offset + i], 1e6f + float(from + i));
        }
        EXPECT_EQ(s.left->samples[s.offset + len - 1], float(from + len - 1));
        pieces.push_back(len);
        from += len;
        c3_release(s.left);
        c3_release(s.right);
    }
    // Three pieces of 32768 make 98304, which leaves 1696 of the 100000.
    EXPECT_EQ(pieces, (std::vector<int64_t>{32768, 32768, 32768, 1696}));
    mflow_pcm_seg s{};
    // Starting at the very end is an error, not a piece of length 0.
    EXPECT_LT(mio_areader_segment_from_buffer(pool.get(), sb.get(), n, &s), 0);
}

// Files that are not what they claim: negative values, never an assertion.
TEST(mio_areader, hostile_files_fail_with_negative_values) {
    media_test::temp_dir dir;
    std::vector<uint8_t> caf_head = {'c', 'a', 'f', 'f', 0, 1, 0, 0};
    // Takes its first vector by value, so caf_head stays as it is for the other rows.
    auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> garbage(4096);
    // The bytes follow from the index alone, so a failure comes back the same on the next run. For
    // i = 2, 15838 >> 3 is 1979, stored as 187.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = uint8_t(i * 7919 >> 3);
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"empty.caf", {}},
        {"empty.mov", {}},
        {"garbage.mov", garbage},
        {"garbage.caf", with(caf_head, garbage)},
        // A description chunk that claims more than the file holds.
        {"long_desc.caf",
         with(caf_head, {'d', 'e', 's', 'c', 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        // An information chunk whose count exceeds it, before nothing else.
        {"bad_info.caf", with(caf_head, {'i', 'n', 'f',  'o',  0,    0,    0,   0, 0,   0,
                                         0,   8,   0xff, 0xff, 0xff, 0xff, 'a', 0, 'b', 0})},
        // A movie box that runs past the end.
        {"short_moov.mov", {0, 0, 0x10, 0, 'm', 'o', 'o', 'v', 0, 0, 0, 8, 't', 'r', 'a', 'k'}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / r.name;
        media_test::write_bytes(path, r.bytes);
        opened o = open_reader(path);
        EXPECT_LT(o.rv, 0);
        // A failed open must also leave the reader marked as not open.
        EXPECT_FALSE(o.r->opened);
    }
    opened none = open_reader(dir / "missing.caf");
    EXPECT_EQ(none.rv, TDU_ERR_IO);
    c3_ref<mio_areader> r = mio_areader_create();
    EXPECT_EQ(r->open(r.get()), TDU_ERR_ILLEGAL_STATE); // no path
}

TEST(mio_areader, no_audio_track) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "video.mov";
    ASSERT_EQ(
        media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -c:v mpeg4 " +
                        shell_quote(path)),
        0);
    opened o = open_reader(path);
    EXPECT_EQ(o.rv, TDU_ERR_BAD_FORMAT);
    // The code alone would not tell a missing audio track from a damaged file, so the message is
    // checked too.
    EXPECT_EQ(in_trace("audio track not found"), 1u);
}

// A truncated file reads as far as it holds, then silence to the announced count.
TEST(mio_areader, truncated_file_reads_silence_to_the_announced_count) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "a.caf";
    write_our_caf(path, 48000, false, 1.0);
    std::vector<uint8_t> bytes = media_test::read_bytes(path);
    // The file is mono with 4 bytes a sample, so this takes 24000 samples off. It counts on the
    // samples being the last thing in the file.
    bytes.resize(bytes.size() - 4 * 24000); // the second half of the samples
    media_test::write_bytes(path, bytes);
    opened o = open_reader(path);
    ASSERT_EQ(o.rv, 0);
    mio_areader* rd = o.r.get();
    // The count still comes from what the file announces, not from the bytes left in it.
    EXPECT_EQ(rd->get_sample_count(rd), 48000);
    int64_t total = 0;
    mflow_pcm_seg s{};
    int32_t rv;
    // 0 means a segment was read, 1 the end of the file and a negative value an error. Checking
    // for 1 after the loop makes sure that the cut was not reported as a failure.
    while ((rv = rd->read_pcm_segment(rd, &s)) == 0) {
        EXPECT_LE(s.slen, MIO_AREADER_SLICE);
        total += s.slen;
        c3_release(s.left);
        c3_release(s.right);
    }
    EXPECT_EQ(rv, 1);
    // 24000 samples from the file and 24000 of silence.
    EXPECT_EQ(total, 48000);
}

} // namespace

namespace {

// The test program: its lines, and the frames it appends against ffmpeg's.
TEST(areader_dump, lines_and_frames) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string movie = dir / "a.mov";
    make_with_ffmpeg(movie, 48000, true, "-c:a aac -movflags use_metadata_tags -metadata com.example.take=7");
    std::string tool = std::string(MIREVO_BINARY_DIR) + "/tests/source/areader_dump";
    std::string out = dir / "out.f32", text;
    // Keeps lesser log messages out of the program's output, which is compared as a whole below.
    std::string quiet = "MIREVO_LOG_LEVEL=warning " + shell_quote(tool) + " ";
    std::string cmd =
        quiet + shell_quote(movie) +
        " --start-us 1000 --meta com.example.take --meta title --pull -48:100 --pull 52:70000 --out " +
        shell_quote(out);
    ASSERT_EQ(media_test::run(cmd, &text), 0) << text;
    // A key that the file lacks is printed with a dash. The two pulls join without a gap, since
    // -48 + 100 = 52.
    EXPECT_EQ(text, "open rate=48000 count=96000 stereo=1\n"
                    "meta com.example.take=7\n"
                    "meta title -\n"
                    "pull pos=-48 len=100\n"
                    "pull pos=52 len=70000\n");
    std::vector<uint8_t> b = media_test::read_bytes(out);
    // Silence is written out as zeros too, so the file holds all 100 + 70000 frames of two 4-byte
    // floats.
    ASSERT_EQ(b.size(), size_t(70100) * 2 * 4);
    std::vector<float> got(b.size() / 4);
    memcpy(got.data(), b.data(), b.size());
    std::vector<float> ref = ffmpeg_frames(movie, dir / "ref.f32");
    // The file starts 48 samples into the stream: stream position -48 is
    // file position -96, so 96 frames of silence come first.
    EXPECT_EQ(
        max_difference(std::vector<float>(got.begin(), got.begin() + 192), std::vector<float>(192, 0.0f)),
        0.0f);
    // The 96 frames of silence are 192 floats. What follows is the file from its first sample, so
    // the reference is compared without a shift.
    EXPECT_LE(max_difference(std::vector<float>(got.begin() + 192, got.end()), ref), 1e-6f);

    ASSERT_NE(media_test::run(quiet + shell_quote(dir / "missing.mov"), &text), 0);
    // Position 0 means that the output begins with the error line, with nothing printed before it.
    EXPECT_EQ(text.find("error -1029 "), 0u) << text;
}

} // namespace
