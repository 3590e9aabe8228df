// The QuickTime reader: plain movies against ffprobe, segmented recordings of
// our writer followed while they grow (on another thread and from another
// process), the recording files' edge cases and hostile names.
#include "media/qtr/qtf_reader.hpp"

#include "foundation/tdu_file.hpp"
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "media/qtr/qtf_source_seg.hpp"
#include "support/dispatch_wait.hpp"
#include "support/h264_stream.hpp"
#include "support/qtr_test_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qtr_test;

namespace {

// Reads a track until the end, an error, or (without follow) "not yet".
// With follow, "not yet" waits and asks again, until the track has had no
// new sample for seconds of wall time (a failure, and 2); *not_yet counts
// those answers, and on_not_yet is called at each.
int32_t read_track(qtf_track* t, std::vector<sample>* out, bool follow = false, int* not_yet = nullptr,
                   const std::function<void()>& on_not_yet = {}) {
    // Samples carry no timestamps here, so the decode time is built up by adding durations. It
    // starts from zero on each call, which is why a caller that calls twice with one vector must
    // have got no samples from the first call.
    int64_t dts = 0;
    bool first = true;
    // The limit is in nanoseconds and the clock in microseconds, hence the division by 1000. Every
    // sample that arrives moves this deadline forward, so it bounds the time without growth and
    // not the whole read.
    int64_t end = tdu_mtime_us() + dispatch_test::kLimitNs / 1000;
    for (;;) {
        int32_t rv = qtf_track_sample_next(t);
        if (rv == 2) {
            // The count and the callback come before the test of follow, so a caller without
            // follow gets them once too. The callback also runs before the deadline is looked at,
            // so it can release a writer that waits for this very answer.
            if (not_yet) (*not_yet)++;
            if (on_not_yet) on_not_yet();
            if (!follow) return 2;
            if (tdu_mtime_us() > end) {
                ADD_FAILURE() << "the recording did not grow for " << dispatch_test::kLimitNs / NSEC_PER_SEC
                              << " s";
                return 2;
            }
            usleep(2000);
            continue;
        }
        // Only 1 means that a sample is there. The end of the track (0) and the negative error
        // codes leave the loop here unchanged, and the samples read so far stay in out.
        if (rv != 1) return rv;
        end = tdu_mtime_us() + dispatch_test::kLimitNs / 1000;
        // The start time is looked at only after the first sample has come, so a track that begins
        // with "not yet" is not asked for it too early. A start of 1/2 s at a time scale of 600
        // gives 1 * 600 / 2 = 300. A zero numerator leaves dts at 0, and the test of the
        // denominator keeps the division from dividing by zero.
        if (first) {
            if (t->start_pts.num && t->start_pts.den)
                dts = t->start_pts.num * t->time_scale / t->start_pts.den;
            first = false;
        }
        // The fields go in as offset, size, decode time, composition time, duration and sync flag.
        // The composition time is the decode time plus the sample's own offset, so with B-frames
        // it can run out of order while dts only adds up.
        const qtf_frag* f = t->frag.get();
        out->push_back({f->offset, f->size, dts, dts + f->cts_offset, f->duration, f->sync});
        dts += f->duration;
    }
}

// One sample: 1, or what the track answered.
int32_t read_track_one(qtf_track* t, std::vector<sample>* out) {
    // Unlike read_track, this starts at 0 and not at the track's start time, and it takes the next
    // decode time from the last entry of out. The caller therefore has to pass the same vector for
    // the whole track. No waiting is done: "not yet" goes straight back to the caller.
    int32_t rv = qtf_track_sample_next(t);
    if (rv == 1) {
        const qtf_frag* f = t->frag.get();
        int64_t dts = out->empty() ? 0 : out->back().dts + out->back().duration;
        out->push_back({f->offset, f->size, dts, dts + f->cts_offset, f->duration, f->sync});
    }
    return rv;
}

// Each call of track_get_next moves the reader on to its next track, so a second tracks_of on the
// same reader does not start again at the first one. The loop ends at an error just as at the end
// of the list, so callers compare the size or index the result themselves.
std::vector<c3_ref<qtf_track>> tracks_of(qtf_reader* r) {
    std::vector<c3_ref<qtf_track>> v;
    c3_ref<qtf_track> t;
    while (r->track_get_next(&t) == 1)
        v.push_back(t);
    return v;
}

// Every sample of every listed track is compared in all fields with the packets ffprobe reports
// for the same file. The three rows cover sound beside video, composition offsets that differ from
// the decode order, and a fragmented file, all through the same read_track.
TEST(qtf_reader, plain_movies_read_sample_for_sample_as_ffprobe_sees_them) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    struct row {
        const char* fixture;
        std::vector<std::pair<int32_t, const char*>> tracks; // codec, ffprobe stream
    } rows[] = {
        {"plain.mov", {{QTF_TRACK_CODEC_AVC, "v:0"}, {QTF_TRACK_CODEC_AAC, "a:0"}}},
        {"bframes.mov", {{QTF_TRACK_CODEC_AVC, "v:0"}}},
        {"frag.mp4", {{QTF_TRACK_CODEC_AVC, "v:0"}}},
    };
    for (const row& r : rows) {
        std::string path = fixtures::get().path(r.fixture);
        c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
        ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0) << r.fixture;
        std::vector<c3_ref<qtf_track>> tracks = tracks_of(reader.get());
        ASSERT_EQ(tracks.size(), r.tracks.size()) << r.fixture;
        // The expected tracks are matched by position, so a row has to list its streams in the
        // order in which the reader hands them out.
        for (size_t i = 0; i < tracks.size(); i++) {
            EXPECT_EQ(tracks[i]->codec, r.tracks[i].first) << r.fixture;
            std::vector<sample> ours;
            ASSERT_EQ(read_track(tracks[i].get(), &ours), 0) << r.fixture;
            std::vector<sample> theirs = ffprobe_packets(path, r.tracks[i].second);
            // The sizes have to agree before the loop starts, since it indexes theirs with
            // positions taken from ours.
            ASSERT_EQ(ours.size(), theirs.size()) << r.fixture;
            for (size_t k = 0; k < ours.size(); k++)
                ASSERT_EQ(ours[k], theirs[k]) << r.fixture << " track " << i << " sample " << k;
        }
        // Track classes carry their codec information.
        auto* avc = static_cast<qtf_track_avc*>(tracks[0].get());
        // The cast is unchecked. It holds because each row above names an AVC track first, so a
        // new row that starts with sound would need its own branch here.
        EXPECT_EQ(avc->pic_width, 128);
        ASSERT_GT(avc->sps_length, 0);
        // The low five bits of the first byte of an H.264 NAL unit are its type: 7 is a sequence
        // parameter set and 8 a picture parameter set. A first byte of 0x67 gives 0x67 & 0x1F = 7,
        // and 0x68 gives 8.
        EXPECT_EQ(avc->sps[0] & 0x1F, 7);
        EXPECT_EQ(avc->pps[0] & 0x1F, 8);
        if (tracks.size() > 1) {
            auto* aac = static_cast<qtf_track_aac*>(tracks[1].get());
            EXPECT_EQ(aac->sample_rate, 48000);
            // The shortest AudioSpecificConfig takes two bytes. Its top five bits are the object
            // type, so a first byte of 0x12 gives 0x12 >> 3 = 2. The length is asserted first
            // because the next check reads asc[0].
            ASSERT_GE(aac->asc_length, 2);
            EXPECT_EQ(aac->asc[0] >> 3, 2) << "AAC LC";
            EXPECT_EQ(aac->nb_of_channels, 1);
        }
        qtf_reader_file_close(reader.get());
    }
}

// ffprobe's container tags serve as the expected values, and each is looked up by its key in our
// reader. The comparison runs one way: an entry that only our reader knows would not be noticed.
TEST(qtf_reader, metadata_equals_ffprobe_tags) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    std::string path = fixtures::get().path("tags.mov");
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    std::string out;
    // With nw=1 the section wrappers are left out, and each tag stands on a line of its own as
    // "TAG:key=value".
    media_test::run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + shell_quote(path), &out);
    std::istringstream in(out);
    std::string line;
    int compared = 0;
    while (std::getline(in, line)) {
        if (line.rfind("TAG:", 0) != 0) continue;
        std::string kv = line.substr(4);
        // The split is at the first equals sign, so a value that contains one keeps it:
        // "comment=a=b" gives the key "comment" and the value "a=b".
        std::string key = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
        if (key == "major_brand" || key == "minor_version" || key == "compatible_brands") continue; // "ftyp"
        const char* ours = qtf_reader_get_metadata(reader.get(), key.c_str());
        // This has to stop the test, because the next line builds a std::string from the pointer
        // and must not get null.
        ASSERT_NE(ours, nullptr) << key;
        EXPECT_EQ(std::string(ours), value) << key;
        compared++;
    }
    // Without a minimum the test would pass with nothing compared, for example if ffprobe printed
    // no tags or printed them in another form.
    EXPECT_GE(compared, 2);
    EXPECT_EQ(qtf_reader_get_metadata(reader.get(), "missing"), nullptr);
    qtf_reader_file_close(reader.get());
}

// A track whose sample tables give out early: its error stays, while the
// other track of the file reads on.
TEST(qtf_reader, track_errors_are_sticky) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    std::vector<uint8_t> movie = media_test::read_bytes(fixtures::get().path("plain.mov"));
    // The video's stts (the first one) says 3 samples where stsz has 50.
    size_t stts = 0;
    // The type follows a four-byte size, so the search starts at 4. stts then points just behind
    // the type: version and flags at +0, the entry count at +4, the first entry's sample count at
    // +8. The bound i + 20 < size keeps the highest byte patched below, i + 15, inside the file.
    for (size_t i = 4; i + 20 < movie.size() && !stts; i++)
        if (memcmp(&movie[i], "stts", 4) == 0) stts = i + 4;
    ASSERT_GT(stts, 0u);
    // This is the low byte of the big-endian entry count. With a single entry, shrinking its
    // sample count shrinks what the whole table covers; a second entry would supply further
    // samples.
    ASSERT_EQ(movie[stts + 7], 1) << "one stts entry";
    // The four bytes of the count become 0, 0, 0, 3. No atom changes its size, so the offsets in
    // the rest of the movie stay right.
    movie[stts + 8] = movie[stts + 9] = movie[stts + 10] = 0;
    movie[stts + 11] = 3;
    media_test::temp_dir dir;
    std::string path = dir / "short.mov";
    media_test::write_bytes(path, movie);
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    std::vector<c3_ref<qtf_track>> tracks = tracks_of(reader.get());
    ASSERT_EQ(tracks.size(), 2u);
    std::vector<sample> got;
    // The three samples that the time table still covers are delivered, and the error comes only
    // when the fourth is asked for.
    EXPECT_EQ(read_track(tracks[0].get(), &got), TDU_ERR_BAD_FORMAT);
    EXPECT_EQ(got.size(), 3u);
    // Asking once more gives the same code and not a sample or an end, and the trace text checked
    // next shows that the track answered from its stored error state.
    EXPECT_EQ(qtf_track_sample_next(tracks[0].get()), TDU_ERR_BAD_FORMAT);
    EXPECT_NE(err_trace().find("qtf track in error"), std::string::npos) << err_trace();
    std::vector<sample> audio;
    // The audio track has its own tables and its own state, so its full sample count shows that
    // the failure did not spread to the reader they share.
    EXPECT_EQ(read_track(tracks[1].get(), &audio), 0);
    EXPECT_EQ(audio.size(), ffprobe_packets(path, "a:0").size());
    qtf_reader_file_close(reader.get());
}

// Each row fails at another stage of opening: a file without a movie header, a path that does not
// exist, and a recording folder without its info file. Both the code and the trace text are
// compared, since the text tells apart failures that share a code.
TEST(qtf_reader, open_failures) {
    media_test::temp_dir dir;
    std::string ftyp_only = dir / "noheader.mov";
    // The file is a 12-byte ftyp with nothing but a brand, followed by an empty 8-byte mdat. Both
    // atoms are well formed, so the search reaches the end of the file and fails only for want of
    // a moov.
    media_test::write_bytes(
        ftyp_only, {0, 0, 0, 12, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 0, 8, 'm', 'd', 'a', 't'});
    std::filesystem::create_directories(dir / "noinfo.tdvideo");
    struct row {
        std::string path;
        int32_t result;
        const char* text;
    } rows[] = {
        {ftyp_only, TDU_ERR_BAD_FORMAT, "moov atom not found"},
        {dir / "missing.mov", tdu_err_from_sys(ENOENT), "cannot open file"},
        {dir / "noinfo.tdvideo", TDU_ERR_FILE_NOT_FOUND, "missing media info file"},
    };
    for (const row& r : rows) {
        // A fresh reader for each row keeps the state of one failed open out of the next.
        c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
        EXPECT_EQ(qtf_reader_file_open(reader.get(), r.path.c_str()), r.result) << r.path;
        EXPECT_NE(err_trace().find(r.text), std::string::npos) << r.path;
        EXPECT_FALSE(qtf_reader_file_is_open(reader.get()));
    }
}

struct recording_dir {
    // The order of the members matters: dir is constructed first because the initializer of path
    // uses it.
    media_test::temp_dir dir;
    std::string path = dir / "rec.tdvideo";
    recording_dir() { std::filesystem::create_directories(path); }
    // The name may contain folders, as in "track-0/seg-index", so the parent folder is created
    // before the file is written.
    void put(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(path + "/" + name).parent_path());
        write_file(path + "/" + name, text);
    }
};

// A bad track name does not make the open fail. The file opens, and the error comes from
// track_get_next when that entry's turn is reached, while text that is not JSON already fails in
// the open. A null codec still yields a track, with codec 0, and of two names in one entry the
// later one counts.
TEST(qtf_reader, info_file_entries_and_their_names) {
    struct row {
        const char* name;
        std::string info;
        std::vector<int32_t> tracks; // codec codes, or an error
    } rows[] = {
        {"aac and null codec",
         R"({"tracks":[{"codec":"aac","name":"track-0"},{"codec":null,"name":"track-1"}]})",
         {QTF_TRACK_CODEC_AAC, 0}},
        {"avc, later name wins",
         R"({"x":1,"tracks":[{"name":"a","codec":"avc","name":"track-3"}]})",
         {QTF_TRACK_CODEC_AVC}},
        {"name leaving the recording", R"({"tracks":[{"codec":"avc","name":"../x"}]})", {TDU_ERR_BAD_FORMAT}},
        {"absolute name", R"({"tracks":[{"codec":"avc","name":"/etc"}]})", {TDU_ERR_BAD_FORMAT}},
        {"no name", R"({"tracks":[{"codec":"avc"}]})", {TDU_ERR_BAD_FORMAT}},
        {"bad json", R"({"tracks":[{"codec":@}]})", {}},
    };
    for (const row& r : rows) {
        recording_dir rec;
        rec.put("info.json", r.info);
        c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
        int32_t rv = qtf_reader_file_open(reader.get(), rec.path.c_str());
        // An empty list stands for a row whose open itself must fail, so there are no tracks to
        // ask for afterwards.
        if (r.tracks.empty()) {
            EXPECT_EQ(rv, TDU_ERR_BAD_FORMAT) << r.name;
            EXPECT_NE(err_trace().find("bad json format in"), std::string::npos);
            continue;
        }
        ASSERT_EQ(rv, 0) << r.name;
        for (int32_t want : r.tracks) {
            // A new reference for each expected entry starts out empty, so the check below shows
            // that a refused entry leaves nothing in it.
            c3_ref<qtf_track> t;
            int32_t got = reader->track_get_next(&t);
            if (want < 0) {
                EXPECT_EQ(got, want) << r.name;
                EXPECT_FALSE(t);
            } else {
                ASSERT_EQ(got, 1) << r.name;
                EXPECT_EQ(t->codec, want) << r.name;
            }
        }
        // After the last entry, a refused one included, the list answers 0. An error on an entry
        // is therefore reported once and does not keep a caller's loop going.
        c3_ref<qtf_track> none;
        EXPECT_EQ(reader->track_get_next(&none), 0) << r.name;
    }
    // The size limit of the info file: 1,000,000 bytes are read, one more is refused.
    for (int64_t size : {1000000, 1000001}) {
        recording_dir rec;
        std::string info = R"({"tracks":[{"codec":"avc","name":"track-0"}]})";
        // Trailing blanks leave the JSON valid, so the two files differ in nothing but their
        // length, and the refusal can only come from the limit.
        info.resize(size_t(size), ' ');
        rec.put("info.json", info);
        c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
        EXPECT_EQ(qtf_reader_file_open(reader.get(), rec.path.c_str()), size == 1000000 ? 0 : TDU_ERR_IO);
    }
}

// A damaged metadata file does not stop the recording from opening; read_metadata reports it
// separately. In the first row only "a" counts, because "b" holds an object and "d" a number,
// which gives one property out of three members.
TEST(qtf_reader, metadata_file_of_a_recording) {
    struct row {
        const char* json; // NULL: no file
        int32_t props;
        const char* error;
    } rows[] = {
        {R"({"a":"1","b":{"c":"2"},"d":3})", 1, nullptr},
        {R"({"a" "b"})", 0, "missing key"},
        {R"({"a":"1","b":})", 1, "unexpected key"},
        {nullptr, 0, nullptr},
    };
    for (const row& r : rows) {
        recording_dir rec;
        // An empty track list is enough for the open to succeed, so the rows depend on the
        // metadata file alone.
        rec.put("info.json", R"({"tracks":[]})");
        if (r.json) rec.put("metadata.json", r.json);
        c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
        ASSERT_EQ(qtf_reader_file_open(reader.get(), rec.path.c_str()), 0);
        // A recording without the file is not an error: the call returns 0 and there are no
        // properties.
        EXPECT_EQ(reader->read_metadata(), r.error ? TDU_ERR_BAD_FORMAT : 0) << (r.json ? r.json : "none");
        if (r.error) {
            EXPECT_NE(err_trace().find(r.error), std::string::npos) << r.json;
        }
        // Pairs read before a mistake are kept: in the third row "a" is already stored when the
        // missing value of "b" ends the parse, so the count is 1 along with the error.
        EXPECT_EQ(reader->props.count, r.props) << (r.json ? r.json : "none");
        if (r.props) {
            EXPECT_STREQ(reader->props.items[0].value, "1");
        }
    }
}

// The index of a track directory read by hand-written lines.
struct seg_case {
    // The members build on each other from top to bottom: track needs rec.path, and the
    // constructor then needs both track and source.
    recording_dir rec;
    std::string track = rec.path + "/track-0";
    c3_ref<qtf_source_seg> source = qtf_source_seg_create();
    seg_case() {
        std::filesystem::create_directories(track);
        qtf_source_seg_set_path(source.get(), track.c_str());
    }
    // This replaces the whole index, so a later call does not append to the lines of an earlier
    // one.
    void index(const std::string& text) const { write_file(track + "/seg-index", text); }
};

// The lock decides what an unfinished index means. While rec-lock is held the writer may still
// complete its last line, so the answer is 2, "not yet"; without the lock the same text is an
// error. A line that is complete but lacks a time scale, a duration or a segment name is an error
// even under the lock.
TEST(qtf_reader, segment_index_lines) {
    struct row {
        const char* name;
        std::string index;
        bool locked;
        int32_t result;
    } rows[] = {
        {"last line without newline, locked", "timescale=600;pts=0;d2p=0\nseg=seg-0.mov;d=1", true, 2},
        {"last line without newline, unlocked", "timescale=600;pts=0;d2p=0\nseg=seg-0.mov;d=1", false,
         TDU_ERR_BAD_FORMAT /* unexpected segment eof */},
        {"empty index, locked", "", true, 2},
        {"no time scale", "pts=0\nseg=seg-0.mov;d=1\n", true, TDU_ERR_BAD_FORMAT},
        {"no duration", "timescale=600\nseg=seg-0.mov\n", true, TDU_ERR_BAD_FORMAT},
        {"no seg", "timescale=600\nd=5\n", true, TDU_ERR_BAD_FORMAT},
        {"segment name leaving the folder", "timescale=600\nseg=../../victim;d=5\n", true,
         TDU_ERR_BAD_FORMAT},
        {"purged segments only, then the end", "timescale=600\nseg=seg-0.mov;d=5\nseg=seg-1.mov;d=7\n", false,
         TDU_ERR_BAD_FORMAT},
    };
    for (const row& r : rows) {
        seg_case c;
        c.index(r.index);
        tdu_lock_file* lock = nullptr;
        // The test holds the lock itself and so plays the part of a live writer. It has to be
        // taken before the open, which looks at whether a writer is there.
        if (r.locked) {
            int32_t err = 0;
            lock = tdu_lock_file_open((c.track + "/rec-lock").c_str(), &err);
            ASSERT_TRUE(lock);
        }
        EXPECT_EQ(c.source->open(), r.result) << r.name;
        // Comparing the position with 0 means "the name starts with". None of the listed segment
        // files exists in this row, so both count as purged, and their durations add up to 5 + 7 =
        // 12 although the open ends in an error.
        if (std::string(r.name).find("purged") == 0) {
            EXPECT_EQ(c.source->purged_duration, 12);
        }
        if (lock) tdu_lock_file_close(lock);
    }
}

// A hostile index names a file outside the recording: nothing is read or
// deleted, and an error is returned.
TEST(qtf_reader, hostile_segment_names_touch_nothing_outside) {
    seg_case c;
    // The file lies beside rec.tdvideo. Seen from rec.tdvideo/track-0, the path ../../victim
    // climbs out of both folders and would land exactly on it.
    std::string victim = c.rec.dir / "victim";
    write_file(victim, "keep me");
    c.index("timescale=600;pts=0;d2p=0\nseg=../../victim;d=600\n");
    EXPECT_LT(c.source->open(), 0);
    // The purge runs although the open has failed, and over the widest range possible. If the
    // refused name had stayed in the segment list, this call would reach for the file.
    c.source->purge_sample_data(INT64_MIN, INT64_MAX);
    EXPECT_EQ(read_file(victim), "keep me");
    // This name begins like an ordinary segment and climbs out only afterwards, so a check of the
    // first characters alone would let it through.
    c.index("timescale=600;pts=0;d2p=0\nseg=seg-0.mov/../../../victim;d=600\n");
    // The second index gets a new source, because the first one has already opened the old text
    // and failed.
    c3_ref<qtf_source_seg> again = qtf_source_seg_create();
    qtf_source_seg_set_path(again.get(), c.track.c_str());
    EXPECT_LT(again->open(), 0);
    again->purge_sample_data(INT64_MIN, INT64_MAX);
    EXPECT_EQ(read_file(victim), "keep me");
}

// A recording made by our writer from an x264 stream.
struct writer_run {
    qtf_test::h264_stream stream;
    c3_ref<qtf_writer> writer;
    c3_ref<qtf_input_avc> input;
    c3_ref<mflow_nalu_pushable> pushable;
    bool make_stream(const std::string& dir, int frames) {
        return qtf_test::make_test_stream(dir, 160, 120, frames, 10, 2, &stream);
    }
    bool open(const std::string& dir, const std::string& path, int frames) {
        return make_stream(dir, frames) && open(path);
    }
    // Opening is kept apart from making the stream so that a test can make the stream first and
    // open the recording later, even in another process. Mode, metadata and input are in place
    // before qtf_writer_open, and the pushable is created only when that succeeds, so write_all
    // needs an open that returned true.
    bool open(const std::string& path) {
        writer = qtf_writer_create();
        qtf_writer_set_mode(writer.get(), QTF_WRITER_MODE_SEGMENTED);
        qtf_writer_set_metadata(writer.get(), "title", "growing");
        input = qtf_input_avc_create();
        input->leading = 1;
        input->start_time_input = 1;
        qtf_input_set_time_scale(input.get(), 600);
        qtf_writer_add_input(writer.get(), input.get());
        if (qtf_writer_open(writer.get(), path.c_str()) != 0) return false;
        pushable = qtf_input_avc_create_pushable(input.get());
        return true;
    }
    // after: called after each frame is written, with its index.
    void write_all(int pause_us, const std::function<void(size_t)>& after = {}) {
        // The pause after every frame stretches the writing over time, which gives a reader
        // running alongside the chance to meet the recording half done. With a pause of 0 the
        // frames go out as fast as they can.
        qtf_test::feed_stream(pushable.get(), stream, 0, 0, {}, [&](size_t i) {
            usleep(useconds_t(pause_us));
            if (after) after(i);
        });
        qtf_writer_close(writer.get());
    }
};

void expect_every_frame_once(const std::vector<sample>& got, const qtf_test::h264_stream& s) {
    // A lost or repeated frame changes the count. This assertion leaves only the helper and not
    // the calling test, but it does protect the indexing below.
    ASSERT_EQ(got.size(), s.frames.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(size_t(got[i].size), s.frames[i].size()) << i;
        EXPECT_EQ(got[i].sync, bool(s.key[i])) << i;
        if (i > 0) {
            EXPECT_EQ(got[i].dts, got[i - 1].dts + got[i - 1].duration) << i;
        }
    }
}

// The recording is opened before the reader starts, so the info file is already there. The reader
// first has to answer "not yet" on an empty index, then follow the writer's thread to a clean end
// with every frame.
TEST(qtf_reader, recording_read_on_another_thread_while_it_grows) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string path = dir / "rec.tdvideo";
    writer_run w;
    ASSERT_TRUE(w.open(dir.path.string(), path, 75));
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    std::vector<c3_ref<qtf_track>> tracks = tracks_of(reader.get());
    ASSERT_EQ(tracks.size(), 1u);
    std::vector<sample> got;
    // Nothing is listed before the writer has finished its first segment.
    ASSERT_EQ(read_track(tracks[0].get(), &got), 2);
    // The thread uses w by reference, so it has to be joined before w goes out of scope. Reading
    // goes on with the same track that has just answered "not yet", which shows that this answer,
    // unlike an error, does not stick.
    std::thread writer([&] { w.write_all(1000); });
    int not_yet = 0;
    EXPECT_EQ(read_track(tracks[0].get(), &got, true, &not_yet), 0);
    writer.join();
    expect_every_frame_once(got, w.stream);
    EXPECT_STREQ(qtf_reader_get_metadata(reader.get(), "title"), "growing");
    // Each segment is a movie of its own.
    size_t total = 0;
    // The loop stops at the first number without a file, so it relies on segments being numbered
    // from 0 without gaps. The total then shows that no frame is missing from, or doubled between,
    // neighbouring segments.
    for (int i = 0; tdu_file_exists((path + "/track-0/seg-" + std::to_string(i) + ".mov").c_str()); i++)
        total += ffprobe_packets(path + "/track-0/seg-" + std::to_string(i) + ".mov", "v:0").size();
    EXPECT_EQ(total, w.stream.frames.size());
}

TEST(qtf_reader, recording_written_by_another_process) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string path = dir / "rec.tdvideo";
    writer_run w;
    // The stream is made before the fork so that both processes own the same frames: the child
    // writes them and the parent compares against them at the end.
    ASSERT_TRUE(w.make_stream(dir.path.string(), 60));
    // The child holds after half the frames until the reader has caught up
    // with what is written (its first "not yet", when the parent closes its
    // end of the gate), so that the reader sees the recording grow however
    // the two processes are scheduled.
    int gate[2];
    // With O_CLOEXEC a program started later does not inherit an end of the pipe. A stray copy of
    // the write end would keep the child's read from ever seeing the end of the file.
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child has to drop its own copy of the write end. While it held one, the pipe would
        // still have a writer and its read would go on blocking after the parent's close.
        close(gate[1]);
        auto hold = [&](size_t i) {
            char c;
            // Index 29 is the 30th of the 60 frames. The parent sends no byte: read returns 0 once
            // the last write end is closed, and the result is deliberately ignored.
            if (i == 29) (void)!read(gate[0], &c, 1); // returns at the parent's close
        };
        // _exit leaves at once, without running the test framework's exit work or the parent's
        // destructors a second time in the child. The comma expression writes all frames and then
        // yields 0, so the status is 1 only when the open failed.
        _exit(w.open(path) ? (w.write_all(3000, hold), 0) : 1);
    }
    close(gate[0]);
    // Owning the write end in an object lets the child go on also when an assertion leaves the
    // test early. Setting fd to -1 makes let_go repeatable, which it must be, since it is called
    // at every "not yet" and again on destruction.
    struct gate_end {
        int fd;
        void let_go() {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        ~gate_end() { let_go(); }
    } gate_out{gate[1]};
    // This comes after gate_out has taken the descriptor, so even a failed fork closes it.
    ASSERT_GT(pid, 0);
    // The child has opened the recording once its lock is held and its track
    // list is written in full (the writer takes the lock first).
    std::string lock = path + "/track-0/rec-lock", info = path + "/info.json";
    // Either condition alone would be too early: the lock is taken before the track list is
    // complete, and a half-written list would be refused as bad JSON. The closing brace with its
    // newline marks the end of the text.
    auto opened = [&] {
        std::string text = read_file(info);
        return tdu_lock_file_test(lock.c_str()) == 1 && text.size() > 2 &&
               text.substr(text.size() - 2) == "}\n";
    };
    ASSERT_TRUE(dispatch_test::wait_for(opened));
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    std::vector<c3_ref<qtf_track>> tracks = tracks_of(reader.get());
    ASSERT_EQ(tracks.size(), 1u);
    std::vector<sample> got;
    int not_yet = 0;
    EXPECT_EQ(read_track(tracks[0].get(), &got, true, &not_yet, [&] { gate_out.let_go(); }), 0);
    // If the read ended without any "not yet", for instance on an error, the child would still be
    // waiting at the gate, and waitpid below would not return.
    gate_out.let_go();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child cannot pass frame 30 before the reader has answered "not yet" at least once, so a
    // zero here means that the reader did not really follow a growing file.
    EXPECT_GT(not_yet, 0);
    expect_every_frame_once(got, w.stream);
}

// The recording is complete before it is opened, so the only thing that protects a segment from
// deletion is the reader's own position in it.
TEST(qtf_reader, purge_deletes_finished_segments_only) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string path = dir / "rec.tdvideo";
    writer_run w;
    ASSERT_TRUE(w.open(dir.path.string(), path, 80));
    w.write_all(0);
    std::string seg = path + "/track-0/seg-";
    // The checks below need a segment that the reader has not reached yet, so there must be at
    // least four, numbered 0 to 3.
    ASSERT_TRUE(tdu_file_exists((seg + "3.mov").c_str()));
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    c3_ref<qtf_track> t = tracks_of(reader.get())[0];
    std::vector<sample> got;
    // Into the third segment: the first two are listed and finished.
    while (got.size() < 45)
        ASSERT_EQ(read_track_one(t.get(), &got), 1);
    qtf_source* s = t->source.get();
    ASSERT_TRUE(s->can_purge());
    // Before the end of the first segment: nothing goes.
    s->purge_sample_data(INT64_MIN, got[5].dts);
    EXPECT_TRUE(tdu_file_exists((seg + "0.mov").c_str()));
    // Up to everything: the segment being read stays.
    s->purge_sample_data(INT64_MIN, INT64_MAX);
    EXPECT_FALSE(tdu_file_exists((seg + "0.mov").c_str()));
    EXPECT_FALSE(tdu_file_exists((seg + "1.mov").c_str()));
    EXPECT_TRUE(tdu_file_exists((seg + "2.mov").c_str()));
    EXPECT_TRUE(tdu_file_exists((seg + "3.mov").c_str()));
    // A new reader skips the purged segments and counts their duration.
    c3_ref<qtf_reader_file> later = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(later.get(), path.c_str()), 0);
    c3_ref<qtf_track> t2 = tracks_of(later.get())[0];
    std::vector<sample> rest;
    EXPECT_EQ(read_track(t2.get(), &rest), 0);
    // The two deleted segments held 40 frames together, at 24 units each: 40 * 24 = 960. The index
    // still lists them, so their length is known although the files are gone, and the 40 frames
    // are missing from the samples read.
    EXPECT_EQ(static_cast<qtf_source_seg*>(t2->source.get())->purged_duration, 40 * 24);
    EXPECT_EQ(rest.size(), w.stream.frames.size() - 40);
}

} // namespace

namespace {

// The dump tool prints what ffprobe prints, in its own words.
TEST(qtf_reader, dump_tool_lines_match_ffprobe) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    std::string tool = std::string(MIREVO_BINARY_DIR) + "/tests/media/qtf_dump";
    std::string path = fixtures::get().path("plain.mov");
    std::string out;
    // The tool's log lines (standard error, written at once) stay out of
    // its buffered sample lines: run() itself adds 2>&1.
    ASSERT_EQ(media_test::run("{ " + shell_quote(tool) + " " + shell_quote(path) + " 2>/dev/null; }", &out),
              0)
        << out;
    std::vector<sample> dumped[2];
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int track, codec, timescale, duration, size, sync;
        long long dts, cts;
        // All eight fields must convert, so other lines of the tool, such as its metadata, are
        // passed over. The range of track is checked because it indexes the two-element array.
        if (sscanf(line.c_str(),
                   "sample track=%d codec=%d timescale=%d dts=%lld cts=%lld duration=%d size=%d sync=%d",
                   &track, &codec, &timescale, &dts, &cts, &duration, &size, &sync) == 8 &&
            track >= 0 && track < 2)
            dumped[track].push_back({0, size, dts, cts, duration, sync == 1});
    }
    const char* streams[2] = {"v:0", "a:0"};
    for (int t = 0; t < 2; t++) {
        std::vector<sample> theirs = ffprobe_packets(path, streams[t]);
        ASSERT_EQ(dumped[t].size(), theirs.size()) << t;
        for (size_t i = 0; i < theirs.size(); i++) {
            // The tool prints no file offsets. Both sides therefore carry 0 there, and the
            // comparison of whole samples covers the remaining fields.
            theirs[i].offset = 0;
            ASSERT_EQ(dumped[t][i], theirs[i]) << "track " << t << " sample " << i;
        }
    }
    ASSERT_EQ(media_test::run(shell_quote(tool) + " " + shell_quote(fixtures::get().path("tags.mov")), &out),
              0);
    // The newline on either side makes this a match of a whole line, so a longer title or a longer
    // key would not pass.
    EXPECT_NE(out.find("\nmeta title=hello\n"), std::string::npos) << out;
    media_test::temp_dir dir;
    // The file ends after a valid 12-byte ftyp. The tool must exit with a status other than zero,
    // and its output must begin with the error line, with no sample line ahead of it.
    media_test::write_bytes(dir / "cut.mov", {0, 0, 0, 12, 'f', 't', 'y', 'p', 'q', 't', ' ', ' '});
    EXPECT_NE(media_test::run(shell_quote(tool) + " " + shell_quote(dir / "cut.mov"), &out), 0);
    EXPECT_EQ(out.rfind("error -1033 ", 0), 0u) << out;
}

} // namespace

namespace {

// The XMP packet of a top-level "uuid" atom, the last one in file order.
TEST(qtf_reader, xmp_packet_from_a_uuid_atom) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    media_test::temp_dir dir;
    std::vector<uint8_t> movie = media_test::read_bytes(fixtures::get().path("tags.mov"));
    const uint8_t id[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                            0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
    for (const std::string& packet :
         {std::string("<x:xmpmeta>first</x:xmpmeta>"), std::string("<x:xmpmeta/>")}) {
        // The size counts the 8-byte header, the 16-byte identifier and the text. The second
        // packet has 12 characters, which gives 8 + 16 + 12 = 36.
        uint32_t size = uint32_t(8 + 16 + packet.size());
        const uint8_t head[8] = {
            uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 'u', 'u', 'i', 'd'};
        // The atoms are appended behind the existing movie, so no sample moves and the offsets in
        // its tables stay valid.
        movie.insert(movie.end(), head, head + 8);
        movie.insert(movie.end(), id, id + 16);
        movie.insert(movie.end(), packet.begin(), packet.end());
    }
    std::string path = dir / "xmp.mov";
    media_test::write_bytes(path, movie);
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    ASSERT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    ASSERT_NE(qtf_reader_get_xmp(reader.get()), nullptr);
    // The second packet is shorter than the first, so the exact comparison also shows that nothing
    // of the longer one is left behind it.
    EXPECT_STREQ(qtf_reader_get_xmp(reader.get()), "<x:xmpmeta/>");
    EXPECT_STREQ(qtf_reader_get_metadata(reader.get(), "title"), "hello");
    qtf_reader_file_close(reader.get());
}

} // namespace

namespace {

// The dump tool follows a recording while another thread writes it, and
// prints every frame once.
TEST(qtf_reader, dump_tool_follows_a_growing_recording) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    std::string path = dir / "rec.tdvideo";
    writer_run w;
    ASSERT_TRUE(w.open(dir.path.string(), path, 60));
    std::string tool = std::string(MIREVO_BINARY_DIR) + "/tests/media/qtf_dump";
    std::string out;
    std::thread writer([&] { w.write_all(3000); });
    // The call blocks until the tool ends by itself, which in follow mode requires the writer's
    // thread to finish and close the recording in the meantime.
    int rc = media_test::run("{ " + shell_quote(tool) + " " + shell_quote(path) + " --follow 2>/dev/null; }",
                             &out);
    // The join comes before any assertion, because leaving the test with a thread still joinable
    // would terminate the program.
    writer.join();
    ASSERT_EQ(rc, 0) << out;
    size_t lines = 0;
    long long previous_end = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        long long dts;
        int duration, size;
        // The star reads the composition time without storing it, so three conversions make a full
        // match. The codec and the time scale are literal text here: a line with other numbers is
        // skipped and then missing from the count.
        if (sscanf(line.c_str(), "sample track=0 codec=17 timescale=600 dts=%lld cts=%*d duration=%d size=%d",
                   &dts, &duration, &size) != 3)
            continue;
        // The first sample may start at any time. From the second on, each must begin where the
        // one before ended, so a gap or an overlap at a segment border shows up.
        if (lines > 0) {
            EXPECT_EQ(dts, previous_end) << line;
        }
        EXPECT_EQ(size_t(size), w.stream.frames[lines].size()) << line;
        previous_end = dts + duration;
        lines++;
    }
    EXPECT_EQ(lines, w.stream.frames.size());
    EXPECT_NE(out.find("meta title=growing"), std::string::npos);
}

} // namespace
