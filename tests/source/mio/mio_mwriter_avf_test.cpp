// The writer factory and base, and the movie writer judged by ffprobe and
// ffmpeg: track settings, display matrices, metadata items, gap-free audio,
// and a movie whose writer dies while it records.
#include "source/mio/mio_mwriter_avf.hpp"
#include "source/mio/mio_mwriter_factory.hpp"
#include "mixer/context/vcontext.hpp"

#include "mio_test_tools.hpp"
#include "support/dispatch_wait.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace mio_test;

namespace {

// Only the last extension decides, whatever its case: "a.CAF" goes to the CAF class, while
// "a.caf.mov" and a path with no extension get the movie writer. Comparing clazz with the address
// of a class object tells which writer was made without starting it.
TEST(mio_mwriter_factory, extension_chooses_the_writer) {
    struct row {
        const char* path;
        const c3_class* cls;
    } rows[] = {
        {"/tmp/x/a.caf", &mio_mwriter_eaf_class},     {"/tmp/x/a.CAF", &mio_mwriter_eaf_class},
        {"/tmp/x/a.Caf", &mio_mwriter_eaf_class},     {"/tmp/x/a.mov", &mio_mwriter_avf_class},
        {"/tmp/x/a.m4a", &mio_mwriter_avf_class},     {"/tmp/x/noext", &mio_mwriter_avf_class},
        {"/tmp/x/a.caf.mov", &mio_mwriter_avf_class},
    };
    for (const auto& r : rows) {
        c3_ref<mio_mwriter> w = mio_mwriter_create(r.path);
        ASSERT_TRUE(w) << r.path;
        EXPECT_EQ(w->clazz, r.cls) << r.path;
        EXPECT_FALSE(std::filesystem::exists(r.path)) << "nothing is written before start";
    }
}

// set_metadata looks a key up by exact spelling, case included. The third call finds k1 and
// replaces its value in place, while K1 matches nothing and is appended, so four calls leave three
// entries.
TEST(mio_mwriter_factory, same_key_twice_keeps_the_first_position_and_the_second_value) {
    c3_ref<mio_mwriter> w = mio_mwriter_create("/tmp/x/a.mov");
    w->set_metadata(w.get(), "k1", "one");
    w->set_metadata(w.get(), "k2", "two");
    w->set_metadata(w.get(), "k1", "three");
    w->set_metadata(w.get(), "K1", "case");
    ASSERT_EQ(w->metadata.size(), 3u);
    EXPECT_EQ(w->metadata[0].key, "k1");
    EXPECT_EQ(w->metadata[0].value, "three");
    EXPECT_EQ(w->metadata[1].key, "k2");
    EXPECT_EQ(w->metadata[2].key, "K1");
}

// The six numbers read as a, b, c, d, tx, ty, with x' = a*x + c*y + tx and y' = b*x + d*y + ty.
// For 90 degrees that is x' = 120 - y and y' = x, so corner (160, 120) goes to (0, 160): the
// translation keeps the turned picture at positive coordinates, now 120 wide and 160 high.
TEST(mio_mwriter_avf, orientation_matrices) {
    struct row {
        int deg;
        // False for an angle that yields no matrix: 0 needs none, and 45 is not a quarter turn.
        bool set;
        double m[6];
    } rows[] = {
        {0, false, {}},
        {45, false, {}},
        {90, true, {0, 1, -1, 0, 120, 0}},
        {180, true, {-1, 0, 0, -1, 160, 120}},
        {270, true, {0, -1, 1, 0, 0, 160}},
    };
    for (const auto& r : rows) {
        double m[6];
        ASSERT_EQ(mio_mwriter_avf_orientation_transform(r.deg, 160, 120, m), r.set) << r.deg;
        // m starts uninitialised, so after a false return its entries must not be read.
        if (!r.set) continue;
        for (int i = 0; i < 6; i++)
            EXPECT_DOUBLE_EQ(m[i] + 0.0, r.m[i]) << r.deg << " entry " << i;
    }
}

// One row of the table: the settings handed to the writer, then what ffprobe must print for the
// finished file. A null want_rotation demands that no rotation entry exists; a null want_audio
// skips the audio checks.
struct movie_case {
    const char* name;
    int orientation;
    // Width over height of one pixel. Square pixels are expected to read back as N/A, 1.25 as 5:4.
    float par;
    // The H.264 profile number: 66, 77 and 100 ask for Baseline, Main and High, and 0 is expected
    // to end up as Main.
    int profile;
    bool reordering;
    int audio_enc; // -1: no audio
    // ffprobe counts the angle the other way round and within -180 to 180, so a setting of 90
    // reads as -90 and 270 reads as 90.
    const char* want_rotation;
    const char* want_sar;
    const char* want_profile;
    const char* want_audio;
};

class mio_mwriter_movie : public testing::TestWithParam<movie_case> {
  protected:
    // googletest builds a new fixture object for each parameter, so the cases do not share a
    // directory.
    media_test::temp_dir dir;
};

// Writes one second of 160x120 pictures at 30 per second and, when asked,
// one second of stereo sound; not real time, so nothing may be dropped.
void write_movie(const std::string& path, const movie_case& c, float fragment) {
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    // The methods are function pointers stored in the object, which is why m is passed again as
    // the first argument. m only borrows; w holds the reference and must outlive it.
    mio_mwriter* m = w.get();
    m->set_realtime(m, false);
    m->set_size(m, 160, 120);
    m->set_video_enabled(m, true);
    m->set_video_orientation(m, c.orientation);
    m->set_pixel_aspect_ratio(m, c.par);
    m->set_video_profile(m, c.profile);
    m->set_frame_reordering(m, c.reordering);
    m->set_video_gop_duration(m, 0.5f);
    m->set_fragment_interval(m, fragment);
    // The encoder number doubles as the switch: with -1 audio is off, and neither encoder nor
    // sample rate is set.
    m->set_audio_enabled(m, c.audio_enc >= 0);
    if (c.audio_enc >= 0) {
        m->set_audio_encoder(m, c.audio_enc);
        m->set_audio_sample_rate(m, 48000);
    }
    m->set_metadata(m, "com.tovarine.media-id", "MID-1");
    m->set_metadata(m, "com.tovarine.channel", "3");
    // ASSERT_TRUE returns from the enclosing function, which therefore has to return void. A
    // failure leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_vpushable> vp = m->new_video_pushable(m);
    // Pushables are asked for after start has succeeded. A null ap stands for a movie without
    // sound, and the code below tests it before each use.
    c3_ref<mflow_pcm_pushable> ap = c.audio_enc >= 0 ? m->new_audio_pushable(m) : nullptr;
    // Five seconds in microseconds. The media deliberately does not begin at zero, so the
    // start_time of 0.000000 checked later shows that the writer rebases its times to the first
    // item.
    const int64_t t0 = 5000000;
    vp->begin(vp.get());
    // The reference ties sample 0 to time 0 at 48000 Hz, so t0 becomes sample 5000000 * 48 / 1000
    // = 240000. Sound and pictures thus begin at the same instant.
    if (ap) {
        mflow_atime_ref ref;
        mflow_atime_ref_init(&ref, 0, 48000);
        mflow_pcm_def def{true};
        ap->begin(ap.get(), &def, &ref, t0 * 48 / 1000);
    }
    // Thirty pictures 33333 us apart put the last one 966657 us after the first, and thirty
    // segments of 1600 samples make 48000, one second of sound. Both tracks support the expected
    // duration of about 1.0.
    for (int i = 0; i < 30; i++) {
        // The two flags choose audio and video, in that order. Outside real-time mode the loop
        // waits for the input it is about to feed, so that the encoder's pace sets the speed and
        // no picture is lost.
        m->wait_ready(m, false, true, -1);
        vp->push_native_frame(vp.get(), t0 + i * 33333, picture(160, 120, i).get());
        if (ap) {
            mflow_pcm_seg s = segment(1600, 0.25f, true);
            m->wait_ready(m, true, false, -1);
            // Positions advance by exactly one segment length. They have to, as a writer that is
            // not real time refuses audio with a gap.
            ap->push_pcm(ap.get(), t0 * 48 / 1000 + i * 1600, &s);
            release_segment(&s);
        }
    }
    // Both inputs are ended before the close, which finishes the file.
    vp->end(vp.get());
    if (ap) ap->end(ap.get());
    m->close(m);
    // Read after the close, so an error while finishing the file counts as well. The cast holds
    // because the callers' paths end in .mov, for which the factory makes this class.
    EXPECT_EQ(static_cast<mio_mwriter_avf*>(m)->last_error, 0);
}

TEST_P(mio_mwriter_movie, ffprobe_reads_the_settings) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    const movie_case& c = GetParam();
    // The same expectations hold for a movie written in one piece and for one written in
    // half-second fragments; the suffix keeps the two files apart.
    for (float fragment : {0.0f, 0.5f}) {
        std::string path = dir / (std::string(c.name) + (fragment > 0 ? "-frag" : "") + ".mov");
        write_movie(path, c, fragment);
        // The result maps names to printed values. Indexing a missing name gives an empty string,
        // so an absent entry fails as a mismatch; absence itself has to be tested with count.
        auto v = probe(path,
                       "stream=codec_name,width,height,sample_aspect_ratio,profile:stream_side_data=rotation",
                       "v:0");
        EXPECT_EQ(v["codec_name"], "h264") << path;
        EXPECT_EQ(v["width"], "160");
        EXPECT_EQ(v["height"], "120");
        EXPECT_EQ(v["sample_aspect_ratio"], c.want_sar) << path;
        EXPECT_EQ(v["profile"], c.want_profile) << path;
        if (c.want_rotation)
            EXPECT_EQ(v["rotation"], c.want_rotation) << path;
        else
            EXPECT_EQ(v.count("rotation"), 0u) << path;
        auto f = probe(path, "format=duration:format_tags");
        EXPECT_EQ(f["TAG:com.tovarine.media-id"], "MID-1") << path;
        EXPECT_EQ(f["TAG:com.tovarine.channel"], "3");
        // The test never sets this item: the writer adds it by itself.
        EXPECT_EQ(f["TAG:com.apple.quicktime.software"], "Tovarine");
        EXPECT_EQ(f.count("TAG:encoder"), 0u) << "the muxer's own item is not added";
        EXPECT_NEAR(std::stod(f["duration"]), 1.0, 0.05) << path;
        // Comparing the whole map also rules out extra entries. With -count_frames ffprobe decodes
        // the track and counts, so 30 means that every pushed picture came back out.
        EXPECT_EQ(probe(path, "stream=nb_read_frames,start_time", "v:0 -count_frames"),
                  (std::map<std::string, std::string>{{"nb_read_frames", "30"}, {"start_time", "0.000000"}}))
            << path;
        std::string out;
        if (c.want_audio) {
            auto a = probe(path, "stream=codec_name,channels,sample_rate", "a:0");
            EXPECT_EQ(a["codec_name"], c.want_audio) << path;
            EXPECT_EQ(a["channels"], "2");
            EXPECT_EQ(a["sample_rate"], "48000");
        }
        // At this log level ffmpeg prints errors only. An exit code of 0 together with empty
        // output means that the entire file decoded without complaint.
        EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0);
        EXPECT_EQ(out, "") << path;
    }
}

// The rows pair settings so that few movies cover many: each quarter turn, an angle that is
// ignored, four profile numbers besides the default, both reordering modes and three audio
// encoders. The row name becomes part of the test name, where googletest accepts only letters,
// digits and underscores, and also the file name.
INSTANTIATE_TEST_SUITE_P(
    table, mio_mwriter_movie,
    testing::Values(
        movie_case{"plain", 0, 1.0f, 0, false, -1, nullptr, "N/A", "Main", nullptr},
        movie_case{"rot90", 90, 1.0f, 100, true, 0, "-90", "N/A", "High", "pcm_s16le"},
        movie_case{"rot180", 180, 16.0f / 9.0f, 66, false, 1, "-180", "16:9", "Constrained Baseline", "aac"},
        movie_case{"rot270", 270, 1.25f, 77, true, 2, "90", "5:4", "Main", "pcm_f32le"},
        movie_case{"odd_angle", 45, 12.0f / 11.0f, 0, false, -1, nullptr, "12:11", "Main", nullptr}),
    [](const testing::TestParamInfo<movie_case>& i) { return std::string(i.param.name); });

// Mono segments of 1000 samples with a gap of 300 and an overlap of 300: the
// track is continuous, the gap silent, the overlap's head cut.
TEST(mio_mwriter_avf_audio, gap_and_overlap_decode_to_a_continuous_track) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "audio.mov";
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    // Real-time mode is what makes the writer repair gaps and overlaps; without it the same gap
    // would be an error.
    m->set_realtime(m, true);
    m->set_audio_enabled(m, true);
    m->set_audio_encoder(m, 0);
    m->set_audio_sample_rate(m, 48000);
    m->set_audio_stereo(m, true);
    int64_t started = -1;
    m->set_start_listener(m, &started, [](void* ctx, int64_t t) { *(int64_t*)ctx = t; });
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 1000000, 48000);
    mflow_pcm_def def{false};
    // begin fixes the movie's start and calls the listener before it returns. The reference puts
    // sample 0 at 1000000 us, which is the time it reports.
    ap->begin(ap.get(), &def, &ref, 0);
    EXPECT_EQ(started, 1000000);
    struct push {
        int64_t pos;
        float v;
    } pushes[] = {{0, 0.5f}, {1000, 0.5f}, {2000, 0.5f}, {3300, 0.25f}, {4000, -0.25f}, {5000, 0.5f}};
    tdu_log_capture_start();
    // The first three segments reach sample 3000. The one at 3300 gets 300 samples of silence in
    // front and ends at 4300. The one at 4000 loses its first 300 samples and adds 4300 to 4999,
    // and the last one joins at 5000 without a seam, which makes 6000.
    for (const auto& p : pushes) {
        mflow_pcm_seg s = segment(1000, p.v, false);
        ap->push_pcm(ap.get(), p.pos, &s);
        release_segment(&s);
    }
    std::string printed = tdu_log_capture_take();
    EXPECT_NE(printed.find("mio_mwriter_avf: fill audio gap of 300 samples\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("mio_mwriter_avf: skip 300 redundant samples\n"), std::string::npos) << printed;
    ap->end(ap.get());
    m->close(m);

    std::vector<int16_t> s = decode_audio(path, dir / "audio.raw");
    ASSERT_EQ(s.size(), 6000u);
    // Mirrors the conversion to 16 bits: 0.5 * 32767 = 16383.5 rounds to the even 16384, and 0.25
    // gives 8191.75, so 8192. Exact comparison works because encoder 0 stores plain PCM.
    auto q = [](float v) { return (int16_t)lrintf(v * 32767.0f); };
    EXPECT_EQ(s[2999], q(0.5f));
    for (int i = 3000; i < 3300; i++)
        ASSERT_EQ(s[i], 0) << i;
    EXPECT_EQ(s[3300], q(0.25f));
    EXPECT_EQ(s[4299], q(0.25f));
    EXPECT_EQ(s[4300], q(-0.25f)); // the overlapping segment starts 300 samples in
    EXPECT_EQ(s[4999], q(-0.25f));
    EXPECT_EQ(s[5000], q(0.5f));
}

// A writer that is not real time takes only contiguous audio: a gap is the
// caller's error, reported with one line and dropped, and the process goes on
// to a complete file.
TEST(mio_mwriter_avf_audio, non_contiguous_audio_without_real_time_is_an_error_not_an_abort) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "strict.mov";
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    m->set_realtime(m, false);
    m->set_audio_enabled(m, true);
    m->set_audio_encoder(m, 0);
    m->set_audio_sample_rate(m, 48000);
    m->set_audio_stereo(m, false);
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 48000);
    mflow_pcm_def def{false};
    ap->begin(ap.get(), &def, &ref, 0);
    tdu_log_capture_start();
    // The first two segments bring the track to 2000. The one at 2500 would leave a gap of 500, so
    // it is refused and the track stays at 2000, which lets the last segment, at 2000, join on and
    // end at 3000.
    for (int64_t pos : {0, 1000, 2500, 2000}) {
        mflow_pcm_seg s = segment(1000, 0.5f, false);
        m->wait_ready(m, true, false, -1);
        ap->push_pcm(ap.get(), pos, &s);
        release_segment(&s);
    }
    std::string printed = tdu_log_capture_take();
    EXPECT_NE(
        printed.find("mio_mwriter_avf: ERROR: non-contiguous audio not supported in non-realtime mode\n"),
        std::string::npos)
        << printed;
    // The good segment pushed after the refused one does not clear the error.
    EXPECT_EQ(static_cast<mio_mwriter_avf*>(m)->last_error, TDU_ERR_ILLEGAL_STATE);
    ap->end(ap.get());
    m->close(m);
    EXPECT_EQ(decode_audio(path, dir / "strict.raw").size(), 3000u); // the segment at 2500 is not in it
}

// A gap of 1000 after segments of 100 is filled 400 samples at a time while
// the incoming segments are dropped until the position catches up.
TEST(mio_mwriter_avf_audio, large_gap_is_filled_in_bounded_pieces) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "gap.mov";
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    m->set_realtime(m, true);
    m->set_audio_enabled(m, true);
    m->set_audio_stereo(m, false);
    m->set_audio_sample_rate(m, 48000);
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 48000);
    mflow_pcm_def def{true};
    ap->begin(ap.get(), &def, &ref, 0);
    tdu_log_capture_start();
    // 0..99, then a gap to 1100: fills 400 (push at 1100 dropped), 400 (push at
    // 1200 dropped), 200 (reaches 1100? no: 1300), and so on.
    std::vector<int64_t> positions = {0, 1100, 1200, 1300, 1400};
    // With the track at 100, the push at 1100 adds 400 of silence and reaches 500, and the push at
    // 1200 reaches 900. The push at 1300 finds a gap of exactly 400, fills it and is written
    // itself, up to 1400; the last one ends at 1500.
    for (int64_t pos : positions) {
        mflow_pcm_seg s = segment(100, 0.5f, true); // stereo into a mono track
        ap->push_pcm(ap.get(), pos, &s);
        release_segment(&s);
    }
    std::string printed = tdu_log_capture_take();
    ap->end(ap.get());
    m->close(m);
    EXPECT_NE(printed.find("fill audio gap of 400 samples\n"), std::string::npos) << printed;
    // The pushed segments mix down to zero too, so values alone cannot tell them from the filling.
    // The total length is what shows which segments were kept.
    std::vector<int16_t> s = decode_audio(path, dir / "gap.raw");
    // 100 + 400 + 400 + 400 of silence reach 1300, then the push at 1300 and
    // the one at 1400 follow.
    ASSERT_EQ(s.size(), 1500u) << printed;
    EXPECT_EQ(s[99], 0); // (0.5 + -0.5) / 2: the downmix of the stereo segment
    for (int i = 100; i < 1300; i++)
        ASSERT_EQ(s[i], 0) << i;
}

// A writer that is killed while it records leaves a movie that decodes up to
// its last complete fragment.
TEST(mio_mwriter_avf_crash, killed_writer_leaves_a_readable_movie) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "killed.mov";
    // The child sends one byte through this pipe once it has pushed enough; the parent waits for
    // it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The fork comes before the writer exists, because only the calling thread survives in a
    // child: threads started earlier would be missing there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
        mio_mwriter* m = w.get();
        m->set_realtime(m, false);
        m->set_size(m, 160, 120);
        m->set_video_enabled(m, true);
        m->set_fragment_interval(m, 0.5f);
        m->set_video_gop_duration(m, 0.5f);
        m->set_metadata(m, "com.tovarine.media-id", "KILLED");
        // _exit skips the exit handlers and stream flushing that the child inherited from the test
        // program.
        if (!m->start(m)) _exit(1);
        c3_ref<mflow_vpushable> vp = m->new_video_pushable(m);
        vp->begin(vp.get());
        // The loop has no end of its own. The child keeps recording, without ever reaching a
        // close, until the signal stops it.
        for (int i = 0;; i++) {
            m->wait_ready(m, false, true, -1);
            vp->push_native_frame(vp.get(), i * 33333, picture(160, 120, i).get());
            if (i == 90) (void)!write(ready[1], "x", 1); // three seconds pushed
        }
    }
    // The parent must drop its copy of the write end. If the child dies early, the last write end
    // is then gone and the read below returns 0 instead of blocking forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Three seconds pushed; the encoder may still hold a few frames.
    EXPECT_TRUE(dispatch_test::wait_for([&] { return std::filesystem::file_size(path) >= 20000; }));
    // SIGKILL cannot be caught, so no destructor and no closing code of the writer runs in the
    // child.
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes to the file any more, so the checks below read a
    // fixed state.
    waitpid(pid, &status, 0);
    close(ready[0]);
    std::string out;
    EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0);
    EXPECT_EQ(out, "");
    // The moment of the kill varies from run to run, so only a lower bound on the frames can be
    // asked for.
    EXPECT_GE(std::stoi(probe(path, "stream=nb_read_frames", "v:0 -count_frames")["nb_read_frames"]), 30)
        << "at least a second of complete fragments";
    // The item is readable although the writer never closed, so it has to reach the file while
    // recording is still going on.
    EXPECT_EQ(probe(path, "format_tags")["TAG:com.tovarine.media-id"], "KILLED");
}

// A start and an end time set before start bound the movie; the listener
// hears only of a start that a media item fixed.
TEST(mio_mwriter_avf_times, start_and_end_times_bound_the_movie) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    media_test::temp_dir dir;
    std::string path = dir / "bounded.mov";
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    m->set_size(m, 160, 120);
    m->set_video_enabled(m, true);
    m->set_frame_reordering(m, false);
    bool heard = false;
    m->set_start_listener(m, &heard, [](void* ctx, int64_t) { *(bool*)ctx = true; });
    m->set_start_time(m, 100000);
    m->set_end_time(m, 600000);
    ASSERT_TRUE(m->start(m));
    c3_ref<mflow_vpushable> vp = m->new_video_pushable(m);
    vp->begin(vp.get());
    // Frame 3, at 99999 us, falls one microsecond before the start, and frame 19, at 633327 us,
    // lies past the end. Pushing outside the bounds is no error; such frames are left out.
    for (int i = 0; i < 30; i++) {
        m->wait_ready(m, false, true, -1);
        vp->push_native_frame(vp.get(), i * 33333, picture(160, 120, i).get());
    }
    vp->end(vp.get());
    m->close(m);
    // The caller chose this start, so there is nothing to announce.
    EXPECT_FALSE(heard);
    // Frames 4 (133,332 us) to 18 (599,994 us).
    EXPECT_EQ(probe(path, "stream=nb_read_frames", "v:0 -count_frames")["nb_read_frames"], "15");
}

TEST(mio_mwriter_avf_start, hevc_and_unwritable_paths_fail_with_a_line) {
    media_test::temp_dir dir;
    struct row {
        std::string path;
        int encoder;
        // What the printed line must begin with. For the unwritable path the rest is left open.
        const char* line;
    } rows[] = {
        {dir / "hevc.mov", 1, "media_write: cannot start writing: HEVC encoder not supported\n"},
        {dir / "enc7.mov", 7, "media_write: cannot start writing: encoder 7 not supported\n"},
        {dir / "no/such/dir.mov", 0, "media_write: cannot start writing: "},
    };
    for (const auto& r : rows) {
        c3_ref<mio_mwriter> w = mio_mwriter_create(r.path.c_str());
        mio_mwriter* m = w.get();
        // The support query already answers before any setting is made: encoder 1 no, encoder 0
        // yes. Start has to agree with it.
        EXPECT_FALSE(m->is_video_encoder_supported(m, 1, 3840, 2160, true));
        EXPECT_TRUE(m->is_video_encoder_supported(m, 0, 3840, 2160, true));
        m->set_size(m, 160, 120);
        m->set_video_enabled(m, true);
        m->set_video_encoder(m, r.encoder);
        tdu_log_capture_start();
        EXPECT_FALSE(m->start(m));
        std::string out = tdu_log_capture_take();
        // rfind with position 0 can match only at the very beginning, so this is a prefix test: it
        // gives 0 or npos.
        EXPECT_EQ(out.rfind(r.line, 0), 0u) << out;
        // After a failed start both inputs count as busy, along with the failure flag.
        EXPECT_EQ(m->get_busy_flags(m), MIO_MWRITER_BUSY_AUDIO | MIO_MWRITER_BUSY_VIDEO | MIO_MWRITER_FAILED);
        m->close(m); // returns at once: nothing to finish
        EXPECT_NE(m->get_busy_flags(m) & MIO_MWRITER_FAILED, 0u)
            << "the failure stays visible after the close";
    }
}

} // namespace

namespace {

// A mixer output pulled into the movie: every frame lands at its media time,
// the start is fixed by the first pull without the listener, and a frame for
// which no buffer can be had is dropped with an error, not a crash.
TEST(mio_mwriter_avf_pull, mixer_frames_land_at_their_media_times) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    c3_ref<vcontext> ctx = vcontext_create();
    if (!ctx) GTEST_SKIP() << "no GL context can be made here";
    c3_ref<voutput_cv> out = voutput_cv_create(ctx.get());
    media_test::temp_dir dir;
    std::string path = dir / "pulled.mov";
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    m->set_size(m, 320, 180);
    m->set_video_enabled(m, true);
    m->set_frame_reordering(m, false);
    bool heard = false;
    m->set_start_listener(m, &heard, [](void* c, int64_t) { *(bool*)c = true; });
    // Borrowed from the movie writer, so it is valid only while w holds its reference.
    MIOMediaWriter* writer = static_cast<mio_mwriter_avf*>(m)->writer;
    // Before start there is no input to pull into.
    EXPECT_LT(writer->pullFrameFromMixer(out.get(), 0, 0), 0);
    ASSERT_TRUE(m->start(m));
    // Both times advance by 40 ms per frame, the first counted in milliseconds and the second, the
    // media time, in microseconds.
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(writer->pullFrameFromMixer(out.get(), i * 40, 5000000 + i * 40000), 0) << i;
    EXPECT_TRUE(writer->_startTimeDefined);
    EXPECT_EQ(writer->_startTime, 5000000);
    EXPECT_FALSE(heard) << "a pulled start is not announced";

    // No buffer to be had: the frame is dropped with an error and one line.
    c3_ref<pixel_buffer_pool> pool = std::move(writer->_pullPool);
    // The existing pool is taken away and the width made zero, so the next pull has to obtain a
    // buffer and cannot. Both are put back below.
    writer->_width = 0;
    tdu_log_capture_start();
    int32_t rv = writer->pullFrameFromMixer(out.get(), 1200, 6200000);
    std::string lines = tdu_log_capture_take();
    EXPECT_LT(rv, 0);
    // The pull hands its error to the caller and records the same code in the writer.
    EXPECT_EQ(static_cast<mio_mwriter_avf*>(m)->last_error, rv);
    EXPECT_NE(lines.find("cannot create cv pixel buffer"), std::string::npos) << lines;
    // The pull as the writer's users reach it, through the writer they hold.
    writer->_pullPool = std::move(pool);
    writer->_width = 320;
    // A dropped frame does not stop the writer: the next pull succeeds, and the failure flag is
    // still clear after the close.
    ASSERT_EQ(mio_mwriter_avf_pull_frame_from_mixer(m, out.get(), 1240, 6240000), 0);
    // The function takes any writer but accepts only the movie class; a CAF writer is turned away
    // with an error code.
    c3_ref<mio_mwriter> caf = mio_mwriter_create((dir / "a.caf").c_str());
    EXPECT_EQ(mio_mwriter_avf_pull_frame_from_mixer(caf.get(), out.get(), 0, 0), TDU_ERR_ILLEGAL_ARGUMENT);
    m->close(m);
    EXPECT_EQ(m->get_busy_flags(m) & MIO_MWRITER_FAILED, 0u);
    // Thirty pulls before the dropped frame and one after it make 31.
    EXPECT_EQ(
        probe(path, "stream=nb_read_frames,width,height", "v:0 -count_frames"),
        (std::map<std::string, std::string>{{"nb_read_frames", "31"}, {"width", "320"}, {"height", "180"}}));
}

} // namespace
