// The CAF writer: the information chunk byte for byte, the file's format
// description, channels, silence filling and start trimming, judged by
// ffprobe and ffmpeg.
#include "source/mio/mio_mwriter_eaf.hpp"
#include "source/mio/mio_mwriter_factory.hpp"

#include "foundation/dispatch.hpp"
#include "mio_test_tools.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace mio_test;

namespace {

// The encoding is a big-endian 32-bit count, then each key and value ended by a zero byte. An
// empty value therefore leaves two zeros in a row, and a repeated key keeps one pair with the
// later value, so the count is 1 and not 2.
TEST(mio_caf_information_chunk, bytes) {
    struct row {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {{}, {0, 0, 0, 0}},
        {{{"a", "b"}}, {0, 0, 0, 1, 'a', 0, 'b', 0}},
        {{{"title", ""}, {"k", "\xc3\xa9"}}, // an empty value; UTF-8 passes as it is
         {0, 0, 0, 2, 't', 'i', 't', 'l', 'e', 0, 0, 'k', 0, 0xc3, 0xa9, 0}},
        {{{"a", "1"}, {"a", "2"}}, {0, 0, 0, 1, 'a', 0, '2', 0}}, // one pair per key
    };
    for (const auto& r : rows) {
        MIOCAFInformationChunk c;
        c.setValuesForKeysWithDictionary(r.pairs);
        EXPECT_EQ(c.encode(), r.bytes);
    }
}

// Settings for one run of write_caf. By default the file has 16-bit stereo samples at 8000 Hz, so
// a frame takes 4 bytes; format 1 selects 32-bit float.
struct caf_run {
    std::string path;
    int rate = 8000;
    bool stereo = true;
    int format = 0;
    bool metadata = true;
    int64_t start_time = -1; // set_start_time before the begin when >= 0
};

// Pushes segments of 800 samples at the given positions, value 0.5 then
// -0.25 alternately, mono; returns what the writer printed.
std::string write_caf(const caf_run& r, const std::vector<int64_t>& positions) {
    // positions must not be empty, since its first entry is where the input begins.
    c3_ref<mio_mwriter> w = mio_mwriter_create(r.path.c_str());
    mio_mwriter* m = w.get();
    m->set_audio_enabled(m, true);
    m->set_audio_sample_rate(m, r.rate);
    m->set_audio_stereo(m, r.stereo);
    m->set_audio_sample_format(m, r.format);
    if (r.metadata) {
        m->set_metadata(m, "title", "Take 1");
        m->set_metadata(m, "comment", "MID-7");
    }
    if (r.start_time >= 0) m->set_start_time(m, r.start_time);
    int64_t heard = -1;
    m->set_start_listener(m, &heard, [](void* ctx, int64_t t) { *(int64_t*)ctx = t; });
    // The capture runs from before the start until after the close, so messages from finishing the
    // file are returned too.
    tdu_log_capture_start();
    // An EXPECT and not an ASSERT, which would need a function returning void.
    EXPECT_TRUE(m->start(m));
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, r.rate);
    mflow_pcm_def def{false};
    ap->begin(ap.get(), &def, &ref, positions.front());
    // Without a preset start, begin fixes it at the first position and tells the listener. With
    // one, this check is left out.
    if (r.start_time < 0) {
        EXPECT_EQ(heard, mflow_atime_to_us(&ref, positions.front()));
    }
    int i = 0;
    for (int64_t pos : positions) {
        // The value follows the index in the list, not the position: entries 0, 2 and 4 carry 0.5,
        // entries 1 and 3 carry -0.25, even when one of them is dropped.
        mflow_pcm_seg s = segment(800, i++ % 2 ? -0.25f : 0.5f, false);
        ap->push_pcm(ap.get(), pos, &s);
        release_segment(&s);
    }
    ap->end(ap.get());
    m->close(m);
    return tdu_log_capture_take();
}

// The caller makes sure that four bytes exist at the offset. The casts come before the shifts so
// that a high first byte is not shifted into the sign of an int.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// The body of a top-level CAF chunk, or empty.
std::vector<uint8_t> caf_chunk(const std::vector<uint8_t>& f, const char* type) {
    // The chunks start after the 8-byte file header. Each has a 12-byte header, a 4-letter type
    // and a big-endian 64-bit size that does not count the header itself, so the step to the next
    // chunk is 12 + size.
    for (size_t at = 8; at + 12 <= f.size();) {
        uint64_t size = (uint64_t)be32(f, at + 4) << 32 | be32(f, at + 8);
        if (memcmp(&f[at], type, 4) == 0)
            return std::vector<uint8_t>(f.begin() + (long)at + 12,
                                        size == UINT64_MAX ? f.end() : f.begin() + (long)(at + 12 + size));
        // A size of all ones means that the chunk runs to the end of the file, so no other can
        // follow it.
        if (size == UINT64_MAX) break;
        at += 12 + size;
    }
    return {};
}

TEST(mio_mwriter_eaf, format_description_and_information_chunk) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    struct row {
        int format;
        bool stereo;
        uint32_t flags, bytes_per_frame, channels, bits;
        const char* codec;
    } rows[] = {
        {0, true, 2, 4, 2, 16, "pcm_s16le"},
        {1, true, 3, 8, 2, 32, "pcm_f32le"},
        {1, false, 3, 4, 1, 32, "pcm_f32le"},
    };
    for (const auto& r : rows) {
        caf_run run;
        run.path = dir / ("f" + std::to_string(r.format) + (r.stereo ? "s" : "m") + ".caf");
        run.format = r.format;
        run.stereo = r.stereo;
        // Three adjoining segments make 2400 frames, the number behind the data size checked
        // below.
        write_caf(run, {0, 800, 1600});
        std::vector<uint8_t> f = media_test::read_bytes(run.path);
        ASSERT_GE(f.size(), 8u);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "caff");
        std::vector<uint8_t> desc = caf_chunk(f, "desc");
        ASSERT_EQ(desc.size(), 32u);
        double rate;
        uint64_t bits = (uint64_t)be32(desc, 0) << 32 | be32(desc, 4);
        // The rate is stored as a big-endian 64-bit float. The bytes are first joined into an
        // integer, and copying its bits gives the double without breaking aliasing rules.
        memcpy(&rate, &bits, 8);
        EXPECT_EQ(rate, 8000.0);
        EXPECT_EQ(std::string(desc.begin() + 8, desc.begin() + 12), "lpcm");
        EXPECT_EQ(be32(desc, 12), r.flags) << "float (bit 0) or integer, little-endian (bit 1)";
        EXPECT_EQ(be32(desc, 16), r.bytes_per_frame);
        // One frame per packet, so the bytes per packet checked just above are also the bytes per
        // frame.
        EXPECT_EQ(be32(desc, 20), 1u);
        EXPECT_EQ(be32(desc, 24), r.channels);
        EXPECT_EQ(be32(desc, 28), r.bits);
        // The pairs are expected in the order in which write_caf set them. Adding 1 to strlen
        // takes in each string's closing zero.
        std::vector<uint8_t> want_info = {0, 0, 0, 2};
        for (const char* s : {"title", "Take 1", "comment", "MID-7"})
            want_info.insert(want_info.end(), s, s + strlen(s) + 1);
        EXPECT_EQ(caf_chunk(f, "info"), want_info);
        std::vector<uint8_t> data = caf_chunk(f, "data");
        // The body opens with a 4-byte edit count. For 16-bit stereo that gives 4 + 2400 * 4 =
        // 9604 bytes.
        EXPECT_EQ(data.size(), 4 + 2400 * r.bytes_per_frame);
        // The first sample, 0.5, after the edit count, least significant byte first.
        std::vector<uint8_t> half =
            r.format == 1 ? std::vector<uint8_t>{0, 0, 0, 0x3f} : std::vector<uint8_t>{0, 0x40};
        ASSERT_GE(data.size(), 4 + half.size());
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 4, data.begin() + 4 + (long)half.size()), half);

        auto a = probe(run.path, "stream=codec_name,channels,sample_rate:format_tags");
        EXPECT_EQ(a["codec_name"], r.codec);
        EXPECT_EQ(a["channels"], std::to_string(r.channels));
        EXPECT_EQ(a["sample_rate"], "8000");
        EXPECT_EQ(a["TAG:title"], "Take 1");
        EXPECT_EQ(a["TAG:comment"], "MID-7");
        std::string out;
        EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(run.path) + " -f null -", &out), 0);
        EXPECT_EQ(out, "");
    }
}

TEST(mio_mwriter_eaf, no_metadata_writes_no_information_chunk) {
    media_test::temp_dir dir;
    caf_run run;
    run.path = dir / "plain.caf";
    run.metadata = false;
    // One segment in the default format: 800 frames of 4 bytes and the edit count, 3204 bytes. The
    // file is read directly, so the test needs no ffmpeg.
    write_caf(run, {0});
    std::vector<uint8_t> f = media_test::read_bytes(run.path);
    EXPECT_TRUE(caf_chunk(f, "info").empty());
    EXPECT_EQ(caf_chunk(f, "data").size(), 4u + 800 * 4);
}

// Mono segments into a stereo file: both channels carry them. Gaps of
// exactly ten seconds are filled; one sample more is only reported.
TEST(mio_mwriter_eaf, gaps_overlaps_and_channels) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    caf_run run;
    run.path = dir / "gaps.caf";
    const int64_t ten = 10 * 8000;
    // 0..800; 800+ten (gap of ten seconds, filled); an overlap of 300; a
    // segment entirely before; then a gap one sample too big.
    int64_t a = 800 + ten, b = a + 500, c = 0, d = b + 800 + ten + 1;
    // The track ends at 800, then at 81600 once the gap is filled. The segment at 81300 overlaps
    // by 300 and adds 500, ending at 82100. The one at 0 adds nothing. The last, at 162101, leaves
    // a gap of 80001, so it is written directly at 82100 and no silence is added.
    std::string printed = write_caf(run, {0, a, b, c, d});
    EXPECT_NE(printed.find("mio_mwriter_eaf: WARNING: gap of 80000 samples in audio data\n"),
              std::string::npos);
    // Both messages stand in one search string, so they must come directly after each other.
    EXPECT_NE(printed.find("mio_mwriter_eaf: WARNING: gap of 80001 samples in audio data\n"
                           "mio_mwriter_eaf: WARNING: gap too big, ingored"),
              std::string::npos)
        << printed;
    std::string raw = dir / "gaps.raw";
    media_test::run("ffmpeg -v error -y -i " + shell_quote(run.path) + " -f s16le " + shell_quote(raw));
    std::vector<uint8_t> bytes = media_test::read_bytes(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    // Copies the little-endian samples as they are, which gives the right values on a
    // little-endian host.
    memcpy(s.data(), bytes.data(), s.size() * 2);
    // 800 + ten of silence + 800 + 500 (the overlap's tail) + 800: the big gap
    // leaves nothing.
    size_t frames = 800 + ten + 800 + 500 + 800;
    ASSERT_EQ(s.size(), 2 * frames);
    // Samples are interleaved, so frame n has its left channel at 2 * n and its right one directly
    // after.
    for (size_t i = 0; i < s.size(); i += 2)
        ASSERT_EQ(s[i], s[i + 1]) << "frame " << i / 2;
    EXPECT_EQ(s[2 * 799], 16384); // 0.5
    EXPECT_EQ(s[2 * 800], 0);
    EXPECT_EQ(s[2 * (800 + ten - 1)], 0);
    EXPECT_EQ(s[2 * (800 + ten)], -8192); // the second segment, -0.25
    EXPECT_EQ(s[2 * (800 + ten + 799)], -8192);
    EXPECT_EQ(s[2 * (800 + ten + 800)], 16384); // the overlap's tail follows without a gap
    EXPECT_EQ(s[2 * (frames - 1)], 16384);
}

TEST(mio_mwriter_eaf, start_time_trims_earlier_samples) {
    media_test::temp_dir dir;
    caf_run run;
    run.path = dir / "trim.caf";
    run.metadata = false;
    // Mono 16-bit samples take 2 bytes a frame; 400 frames kept from the second segment and 800
    // from the third make 2400 bytes.
    run.stereo = false;
    run.start_time = 150000; // 1200 samples at 8000 Hz
    write_caf(run, {0, 800, 1600});
    // 0..799 dropped, 800..1599 cut to 1200..1599, 1600..2399 whole.
    EXPECT_EQ(caf_chunk(media_test::read_bytes(run.path), "data").size(), 4u + 1200 * 2);
}

TEST(mio_mwriter_eaf, close_async_posts_the_completion_after_the_file_is_complete) {
    dispatch_main_init();
    media_test::temp_dir dir;
    std::string path = dir / "async.caf";
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    m->set_audio_enabled(m, true);
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 44100);
    mflow_pcm_def def{true};
    ap->begin(ap.get(), &def, &ref, 0);
    mflow_pcm_seg s = segment(1000, 0.1f, true);
    ap->push_pcm(ap.get(), 0, &s);
    release_segment(&s);
    ap->end(ap.get());
    struct ctx {
        std::string path;
        size_t data = 0;
        bool called = false;
    } c{path};
    // The completion is posted to the main queue, so it can run only while this thread drains that
    // queue below. c lives on the stack and has to last until then.
    m->close_async(m, dispatch_get_main_queue(), &c, [](void* p) {
        auto* c = static_cast<ctx*>(p);
        c->called = true;
        // The file is measured inside the callback, so the size shows what was on disk when the
        // completion ran, not some time later.
        c->data = caf_chunk(media_test::read_bytes(c->path), "data").size();
    });
    // With both references gone the test no longer keeps the writer alive, and m must not be used
    // from here on.
    w = nullptr; // the writer keeps itself until its file is closed
    ap = nullptr;
    ASSERT_TRUE(dispatch_main_run_until([&] { return c.called; }, 10'000'000'000LL));
    EXPECT_EQ(c.data, 4u + 1000 * 4);
}

} // namespace
