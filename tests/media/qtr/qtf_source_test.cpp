// Sample sources and fragments against ffprobe, on movies made by ffmpeg and
// by our own writer, on growing files and on damaged ones.
#include "media/qtr/qtf_source.hpp"

#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "support/h264_stream.hpp"
#include "support/qtr_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace qtr_test;

namespace {

// Handler codes pick the track: file_samples::open compares them with trak_info::handler, and the
// timing test also uses VIDE to choose which first byte to expect in the codec configuration.
constexpr int32_t VIDE = qtf_fourcc("vide");
constexpr int32_t SOUN = qtf_fourcc("soun");

// Every sample of the first track with the handler, read from a file that
// is complete.
struct file_samples {
    // Owned by this object and used by the source for as long as the source lives. It is opened in
    // open() and closed only in the destructor, also when open() fails halfway.
    FILE* f = nullptr;
    std::vector<sample> samples;
    int32_t result = 0;
    c3_ref<qtf_source_file> source;
    ~file_samples() {
        // The source goes before the file it reads from. A source_reader holding a second
        // reference must be gone by then too, which is why the tests declare the reader after the
        // file_samples object, so that it is destroyed first.
        source.reset();
        if (f) fclose(f);
    }
    // Binds a source to the first track whose handler matches and ignores later ones of the same
    // kind. It returns false when the file can't be opened, no tracks can be read or none matches.
    // Nothing is read from the track yet: the caller either calls open() on the source or lets a
    // source_reader drive it. Call it once per object, because the destructor closes just the last
    // file.
    bool open(const std::string& path, int32_t handler, bool growing = false) {
        f = fopen(path.c_str(), "rb");
        if (!f) return false;
        // These three are locals that end with this call, while the source is used long after it,
        // so qtf_source_file_bind must not keep pointers to them.
        qtf_scan_atom root;
        qtf_mvhd_params mvhd;
        std::vector<trak_info> traks;
        if (!find_traks(f, &root, &mvhd, &traks)) return false;
        for (const trak_info& t : traks) {
            if (t.handler != handler) continue;
            source = qtf_source_file_create();
            qtf_source_file_bind(source.get(), &root, &mvhd, &t.trak);
            // Set before the first read, because the flag decides whether running out of data is
            // reported as 2, "not yet", or as 0, the end.
            qtf_source_file_set_growing(source.get(), growing);
            return true;
        }
        return false;
    }
};

// Reads a whole track through a source_reader. Without a result pointer anything but a clean end,
// 0, fails the test; with one, the caller gets the code and judges it. A missing track adds a
// failure and returns an empty list instead of stopping, so callers still need their own size
// checks.
std::vector<sample> read_all(const std::string& path, int32_t handler, int32_t* result = nullptr) {
    file_samples fs;
    if (!fs.open(path, handler)) {
        ADD_FAILURE() << "no track in " << path;
        return {};
    }
    // The reader takes its own reference, typed as the base qtf_source, and fs keeps the other
    // one. On return the reader's goes first, then fs drops its own and closes the file.
    source_reader r{c3_ref<qtf_source>(fs.source)};
    std::vector<sample> out;
    int32_t rv = r.read(&out);
    if (result) *result = rv;
    EXPECT_TRUE(result || rv == 0) << path << " ended with " << rv;
    return out;
}

TEST(qtf_source, samples_of_ffmpeg_movies_equal_ffprobe_packets) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    // The handler selects the track on our side and the stream specifier selects the same one for
    // ffprobe. The two must name the same kind of track, or unrelated packet lists are compared.
    struct row {
        const char* fixture;
        int32_t handler;
        const char* stream;
    } rows[] = {
        {"plain.mov", VIDE, "v:0"},   {"plain.mov", SOUN, "a:0"}, {"bframes.mp4", VIDE, "v:0"},
        {"bframes.mov", VIDE, "v:0"}, {"frag.mp4", VIDE, "v:0"},  {"faststart.mp4", VIDE, "v:0"},
        {"tags.mov", VIDE, "v:0"},    {"edit.mov", VIDE, "v:0"},  {"edit_b.mov", VIDE, "v:0"},
    };
    for (const row& r : rows) {
        std::string path = fixtures::get().path(r.fixture);
        ASSERT_FALSE(path.empty()) << r.fixture;
        std::vector<sample> ours = read_all(path, r.handler);
        std::vector<sample> theirs = ffprobe_packets(path, r.stream);
        // Guards against an empty pass: if both sides returned nothing, the size check and the
        // loop below would succeed without comparing a sample.
        ASSERT_GT(theirs.size(), 10u) << r.fixture;
        ASSERT_EQ(ours.size(), theirs.size()) << r.fixture << " " << r.stream;
        for (size_t i = 0; i < ours.size(); i++)
            ASSERT_EQ(ours[i], theirs[i]) << r.fixture << " " << r.stream << " sample " << i;
    }
}

TEST(qtf_source, timing_and_codec_information) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    struct row {
        const char* fixture;
        int32_t handler;
        // Expected presentation time of the first sample as a fraction of a second. It is negative
        // when the track starts before zero: {-1024, 12800} is -0.08 s.
        qtf_pts start;
        int32_t time_scale;
        int32_t width;
        int32_t sample_rate;
    } rows[] = {
        {"plain.mov", VIDE, {0, 12800}, 12800, 128, 0},
        {"plain.mov", SOUN, {-1024, 48000}, 48000, 0, 48000},
        {"bframes.mp4", VIDE, {-1024, 12800}, 12800, 128, 0},
        // An empty edit of 500 movie ticks (1000 a second), then media time
        // 0, or 1024 of 12800: (500 x 12800 - 1024 x 1000) / (1000 x 12800).
        {"edit.mov", VIDE, {500, 1000}, 12800, 128, 0},
        {"edit_b.mov", VIDE, {21, 50}, 12800, 128, 0},
    };
    for (const row& r : rows) {
        file_samples fs;
        ASSERT_TRUE(fs.open(fixtures::get().path(r.fixture), r.handler)) << r.fixture;
        // Here open() is called directly, with no reader, since only the header fields are
        // checked. They are looked at only after it has returned 1.
        ASSERT_EQ(fs.source->open(), 1) << r.fixture;
        // Numerator and denominator are compared apart, so the form of the fraction counts as well
        // as its value. For edit.mov 500/1000 must stay unreduced, while edit_b.mov gives
        // 5376000/12800000, which is 0.42 and must arrive as 21/50.
        EXPECT_EQ(fs.source->start_pts.num, r.start.num) << r.fixture;
        EXPECT_EQ(fs.source->start_pts.den, r.start.den) << r.fixture;
        EXPECT_EQ(fs.source->time_scale, r.time_scale);
        EXPECT_EQ(fs.source->pic_width, r.width);
        EXPECT_EQ(fs.source->sample_rate, r.sample_rate);
        EXPECT_GT(fs.source->codec_config_length, 0);
        EXPECT_EQ(fs.source->codec_config[0], r.handler == VIDE ? 1 : 3)
            << "avcC version or ES_Descriptor tag";
    }
    // AAC straight in an ISO sample entry is refused on purpose.
    file_samples fs;
    ASSERT_TRUE(fs.open(fixtures::get().path("aac.mp4"), SOUN));
    EXPECT_EQ(fs.source->open(), TDU_ERR_NOT_SUPPORTED);
    // The error code alone could come from other refusals, so the trace is searched for the reason
    // as well.
    EXPECT_NE(err_trace().find("unexpected compression scheme"), std::string::npos);
}

// Plain movies and segments of our own writer, from an x264 stream with
// B-frames, read back sample for sample as ffprobe sees them.
TEST(qtf_source, recordings_of_our_writer_read_back) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    qtf_test::h264_stream stream;
    ASSERT_TRUE(qtf_test::make_test_stream(dir.path.string(), 160, 120, 60, 12, 2, &stream));
    // The rest of the loop uses mode as a truth value, which needs the plain mode to be zero and
    // the segmented one nonzero.
    for (int32_t mode : {QTF_WRITER_MODE_PLAIN, QTF_WRITER_MODE_SEGMENTED}) {
        c3_ref<qtf_writer> w = qtf_writer_create();
        qtf_writer_set_mode(w.get(), mode);
        c3_ref<qtf_input_avc> v = qtf_input_avc_create();
        v->leading = 1;
        v->start_time_input = 1;
        qtf_input_set_time_scale(v.get(), 600);
        qtf_writer_add_input(w.get(), v.get());
        // In plain mode this path is the movie itself. In segmented mode it is a directory, with
        // the segments under track-0 inside it.
        std::string path = dir / (mode ? "rec.tdvideo" : "movie.mov");
        ASSERT_EQ(qtf_writer_open(w.get(), path.c_str()), 0);
        qtf_test::feed_stream(qtf_input_avc_create_pushable(v.get()).get(), stream);
        // The files are read only after the close has succeeded, so the comparison sees finished
        // movies.
        ASSERT_EQ(qtf_writer_close(w.get()), 0);
        std::vector<std::string> files;
        if (mode == QTF_WRITER_MODE_PLAIN) files.push_back(path);
        // Segments are numbered from 0 and the search stops at the first missing number. A gap in
        // the numbering would therefore lose the later segments, and the total check at the end
        // would fail.
        for (int i = 0;
             mode && tdu_file_exists((path + "/track-0/seg-" + std::to_string(i) + ".mov").c_str()); i++)
            files.push_back(path + "/track-0/seg-" + std::to_string(i) + ".mov");
        // Segmented mode must give at least two files, otherwise nothing would test how samples
        // carry on from one segment to the next.
        ASSERT_GE(files.size(), mode ? 2u : 1u);
        // Samples counted in the files already checked, and so the index in stream.frames of the
        // current file's first sample. If the first segment held 24 samples, sample 0 of the
        // second would be compared with frames[24].
        size_t total = 0;
        for (const std::string& file : files) {
            std::vector<sample> ours = read_all(file, VIDE);
            std::vector<sample> theirs = ffprobe_packets(file, "v:0");
            ASSERT_EQ(ours.size(), theirs.size()) << file;
            for (size_t i = 0; i < ours.size(); i++) {
                // Sizes, places, sync flags and durations equal; decode times
                // from the movie's own start.
                EXPECT_EQ(ours[i].offset, theirs[i].offset) << file << " " << i;
                EXPECT_EQ(ours[i].size, theirs[i].size) << file << " " << i;
                EXPECT_EQ(ours[i].sync, theirs[i].sync) << file << " " << i;
                // The distance from decode to presentation time doesn't depend on where the time
                // line starts, so it can be compared directly even when the two sides count from
                // different origins.
                EXPECT_EQ(ours[i].cts - ours[i].dts, theirs[i].cts - theirs[i].dts) << file << " " << i;
                EXPECT_EQ(ours[i].dts - ours[0].dts, theirs[i].dts - theirs[0].dts) << file << " " << i;
                EXPECT_EQ(size_t(ours[i].size), stream.frames[total + i].size());
            }
            total += ours.size();
        }
        // Every frame fed in must turn up in exactly one file; frames dropped at the end of a
        // segment or of the recording show here.
        EXPECT_EQ(total, stream.frames.size());
    }
}

// A fragmented movie copied in pieces: at every cut the source gives what is
// complete and then "not yet"; the rest appended, it goes on from the same
// place without losing or repeating a sample.
TEST(qtf_source, growing_fragmented_file_continues_where_it_stopped) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    std::string full_path = fixtures::get().path("frag.mp4");
    std::vector<uint8_t> full = media_test::read_bytes(full_path);
    std::vector<sample> expected = read_all(full_path, VIDE);
    ASSERT_GT(expected.size(), 50u);
    // The first "moof" starts after ftyp and moov.
    size_t first_moof = 0;
    // The four letters come after the box's 32-bit size, so a match at byte 1200 means the box
    // starts at 1196. Starting at 4 keeps i - 4 from going below zero, and finding nothing leaves
    // 0, which the assertion below rejects.
    for (size_t i = 4; i + 4 < full.size(); i++)
        if (memcmp(&full[i], "moof", 4) == 0) {
            first_moof = i - 4;
            break;
        }
    ASSERT_GT(first_moof, 0u);
    media_test::temp_dir dir;
    std::string path = dir / "growing.mp4";
    // The first cut leaves no fragment at all, later ones fall anywhere inside the fragments. The
    // + 1 keeps the step above zero and the number of cuts at 37 or fewer: 37000 bytes after the
    // first moof give a step of 1001 and 37 cuts.
    for (size_t cut = first_moof; cut < full.size(); cut += (full.size() - first_moof) / 37 + 1) {
        media_test::write_bytes(path, std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
        file_samples fs;
        ASSERT_TRUE(fs.open(path, VIDE, true)) << cut;
        source_reader r{c3_ref<qtf_source>(fs.source)};
        // The same vector goes to every read below, so it gathers the samples of all calls. A
        // sample lost or given twice at a pause shows in the final comparison with the full list.
        std::vector<sample> got;
        ASSERT_EQ(r.read(&got), 2) << cut;
        ASSERT_EQ(r.read(&got), 2) << "asking again gives nothing new at " << cut;
        ASSERT_LE(got.size(), expected.size());
        // The rest arrives in two steps.
        size_t middle = cut + (full.size() - cut) / 2;
        FILE* w = fopen(path.c_str(), "ab");
        fwrite(full.data() + cut, 1, middle - cut, w);
        // The source reads through a different FILE, so bytes still in this stream's buffer would
        // be invisible to it. The second half is flushed by fclose.
        fflush(w);
        ASSERT_EQ(r.read(&got), 2) << cut;
        fwrite(full.data() + middle, 1, full.size() - middle, w);
        fclose(w);
        // All the bytes are there now, yet the answer is still 2: while the source is marked as
        // growing it can't tell the end of the movie from a pause. Clearing the flag turns the
        // same position into an end, 0.
        ASSERT_EQ(r.read(&got), 2) << cut;
        qtf_source_file_set_growing(fs.source.get(), false);
        ASSERT_EQ(r.read(&got), 0) << cut;
        ASSERT_EQ(got.size(), expected.size()) << cut;
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], expected[i]) << "cut " << cut << " sample " << i;
    }
}

// Random damage and truncation of real movies, each in an exact-size heap
// buffer: every result is a sample, an end or an error, never a crash.
TEST(qtf_source, damaged_movies_end_in_errors) {
    if (!media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    // A fixed seed repeats the same damage on each run, so the fixture and round in a failure
    // message are enough to reproduce it. Adding or reordering calls to rng changes all rounds
    // after that point.
    std::mt19937 rng(20261214);
    for (const char* fixture : {"plain.mov", "bframes.mp4", "frag.mp4", "tags.mov"}) {
        std::vector<uint8_t> original = media_test::read_bytes(fixtures::get().path(fixture));
        ASSERT_FALSE(original.empty());
        for (int round = 0; round < 300; round++) {
            std::vector<uint8_t> b = original;
            // Rounds take turns between flipped bytes, truncation and an overwritten 32-bit field,
            // 100 of each per fixture.
            int kind = round % 3;
            if (kind == 0) {
                // One to eight bytes are changed. The XOR value lies between 1 and 255 and is
                // never 0, so each step really alters its byte.
                for (int i = 0, n = 1 + int(rng() % 8); i < n; i++)
                    b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
            } else if (kind == 1) {
                // The new length runs from 0 to one less than the original, so the file always
                // gets shorter and may become empty, which the buffer and stream below allow for.
                b.resize(rng() % b.size());
            } else {
                // A big value over a 32-bit field, likely a size or a count.
                size_t at = rng() % (b.size() - 4);
                // 0xFFFFFFF0 is 16 below the 32-bit limit, so adding even a small header length to
                // it in 32 bits wraps round to a tiny number. The bytes are stored highest first,
                // as the format's own fields are.
                uint32_t v = rng() % 2 ? 0xFFFFFFF0u : uint32_t(rng());
                for (int i = 0; i < 4; i++)
                    b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
            }
            // malloc(0) may return null, so an empty file still gets one byte.
            uint8_t* heap = static_cast<uint8_t*>(malloc(b.size() ? b.size() : 1));
            memcpy(heap, b.data(), b.size());
            // fmemopen may refuse a size of zero, so /dev/null stands for the empty file.
            FILE* f = b.empty() ? fopen("/dev/null", "rb") : fmemopen(heap, b.size(), "rb");
            ASSERT_TRUE(f);
            qtf_scan_atom root;
            qtf_mvhd_params mvhd;
            std::vector<trak_info> traks;
            // Damage that leaves no readable tracks is an accepted outcome, and the round then
            // ends without further checks.
            if (find_traks(f, &root, &mvhd, &traks)) {
                for (const trak_info& t : traks) {
                    c3_ref<qtf_source_file> s = qtf_source_file_create();
                    qtf_source_file_bind(s.get(), &root, &mvhd, &t.trak);
                    source_reader r{c3_ref<qtf_source>(s)};
                    std::vector<sample> got;
                    int32_t rv = r.read(&got, 20000);
                    // An end, 0, and a negative error both pass. A positive result such as 2
                    // fails, because the source was never marked as growing.
                    EXPECT_TRUE(rv <= 0) << fixture << " round " << round << ": " << rv;
                }
                qtf_scan_atom rr = root, moov, udta, meta;
                if (qtf_find_atom_by_fourcc(&rr, qtf_fourcc("moov"), &moov) == 1 &&
                    qtf_find_atom_by_fourcc(&moov, qtf_fourcc("udta"), &udta) == 1 &&
                    qtf_find_atom_by_fourcc(&udta, qtf_fourcc("meta"), &meta) == 1) {
                    // The first call, with no array, only asks for the count; the second fills an
                    // array of that size. The count comes from damaged data, so zero and errors
                    // are left out before it is used as a size.
                    int32_t n = qtf_get_meta_array(&meta, nullptr, 0);
                    if (n > 0) {
                        // The entries start value-initialised because the result of the second
                        // call isn't checked and all of them are cleared afterwards, filled or
                        // not.
                        std::vector<qtf_meta_prop> props(size_t(n), qtf_meta_prop{});
                        qtf_get_meta_array(&meta, props.data(), n);
                        for (auto& p : props)
                            qtf_meta_prop_clear(&p);
                    }
                }
            }
            // The stream reads straight from the heap buffer, so it is closed before the buffer is
            // freed.
            fclose(f);
            free(heap);
        }
    }
}

// Builds one box: a 32-bit size, highest byte first, the four type letters, then the body. The
// size counts its own 8-byte header, so a 12-byte body gives 20. Type must have at least four
// characters. Nested calls build a tree from the inside out, as each size needs its finished body.
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b;
    size_t n = body.size() + 8;
    for (int i = 3; i >= 0; i--)
        b.push_back(uint8_t(n >> (8 * i)));
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(type[i]));
    for (uint8_t c : body)
        b.push_back(c);
    return b;
}

// A full box of version 0 holding 32-bit words.
std::vector<uint8_t> words_box(const char* type, const std::vector<uint32_t>& words) {
    // The body starts with four zero bytes for version and flags, so two words make a box of 8 + 4
    // + 8 = 20 bytes.
    std::vector<uint8_t> body(4, 0);
    for (uint32_t w : words)
        for (int i = 3; i >= 0; i--)
            body.push_back(uint8_t(w >> (8 * i)));
    return box(type, body);
}

// Sample tables of a "trak", consistent or not: a consistent one gives each
// sample at its chunk's place; one whose tables do not end together ends the
// iteration with an error, never past an array.
TEST(qtf_source, sample_tables_consistent_or_not) {
    struct row {
        const char* name;
        // First chunk, samples per chunk, description index. {1, 2, 1, 3, 1, 1} puts two samples
        // in chunks 1 and 2 and one in each chunk from 3 on: 2 + 2 + 1 + 1 = 6, the count in stsz.
        // A run lasts until the next one's first chunk, so two runs both starting at 1 leave the
        // first with no chunk.
        std::vector<uint32_t> stsc; // entries of three words
        // Sample count and duration. {6, 5} covers all six samples; {3, 5} covers three, so the
        // fourth call must fail.
        std::vector<uint32_t> stts; // entries of two words
        std::vector<uint32_t> ctts; // none when empty
        // Sample numbers count from 1. In {0, 1, 5} the 0 matches no sample and must not keep the
        // later entries from being reached: samples 1 and 5 are sync, the rest aren't.
        std::vector<uint32_t> stss; // none when empty
        // Samples expected before the iteration ends, so an inconsistent table still has to
        // deliver what comes before the break.
        std::vector<int64_t> offsets;
        std::vector<bool> sync;
        int32_t end;
    } rows[] = {
        {"stsc runs over four chunks",
         {1, 2, 1, 3, 1, 1},
         {6, 5},
         {},
         {},
         {100, 110, 200, 210, 300, 400},
         {1, 1, 1, 1, 1, 1},
         0},
        {"stss numbers",
         {1, 2, 1, 3, 1, 1},
         {6, 5},
         {},
         {0, 1, 5},
         {100, 110, 200, 210, 300, 400},
         {1, 0, 0, 0, 1, 0},
         0},
        {"stts ends early",
         {1, 2, 1, 3, 1, 1},
         {3, 5},
         {},
         {},
         {100, 110, 200},
         {1, 1, 1},
         TDU_ERR_BAD_FORMAT},
        {"ctts ends early", {1, 2, 1, 3, 1, 1}, {6, 5}, {2, 0}, {}, {100, 110}, {1, 1}, TDU_ERR_BAD_FORMAT},
        {"chunks run out", {1, 1, 1}, {6, 5}, {}, {}, {100, 200, 300, 400}, {1, 1, 1, 1}, TDU_ERR_BAD_FORMAT},
        {"first chunk not 1", {2, 2, 1}, {6, 5}, {}, {}, {}, {}, TDU_ERR_BAD_FORMAT},
        {"stsc run of no chunk", {1, 2, 1, 1, 1, 1}, {6, 5}, {}, {}, {}, {}, TDU_ERR_BAD_FORMAT},
        {"no stts entry", {1, 2, 1, 3, 1, 1}, {}, {}, {}, {}, {}, TDU_ERR_BAD_FORMAT},
    };
    for (const row& r : rows) {
        // One common size of 10 bytes for six samples, with no list of sizes. That is why the
        // second sample of a chunk at 100 is expected at 110.
        std::vector<uint8_t> stbl = words_box("stsz", {10, 6});
        // Four chunks. Their offsets needn't lie inside the small file built here, because the
        // test walks the tables and never reads sample data.
        for (uint8_t c : words_box("stco", {4, 100, 200, 300, 400}))
            stbl.push_back(c);
        // Each table begins with its number of entries, worked out from the words in the row: six
        // stsc words make two entries.
        std::vector<uint32_t> stsc = {uint32_t(r.stsc.size() / 3)}, stts = {uint32_t(r.stts.size() / 2)};
        stsc.insert(stsc.end(), r.stsc.begin(), r.stsc.end());
        stts.insert(stts.end(), r.stts.begin(), r.stts.end());
        for (uint8_t c : words_box("stsc", stsc))
            stbl.push_back(c);
        for (uint8_t c : words_box("stts", stts))
            stbl.push_back(c);
        if (!r.ctts.empty()) {
            std::vector<uint32_t> ctts = {uint32_t(r.ctts.size() / 2)};
            ctts.insert(ctts.end(), r.ctts.begin(), r.ctts.end());
            for (uint8_t c : words_box("ctts", ctts))
                stbl.push_back(c);
        }
        // Left out altogether when the row has none, since a missing stss means that all samples
        // are sync, as the first row expects. A table present with no entries would be a different
        // case.
        if (!r.stss.empty()) {
            std::vector<uint32_t> stss = {uint32_t(r.stss.size())};
            stss.insert(stss.end(), r.stss.begin(), r.stss.end());
            for (uint8_t c : words_box("stss", stss))
                stbl.push_back(c);
        }
        std::vector<uint8_t> file = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0});
        for (uint8_t c : box("trak", box("mdia", box("minf", box("stbl", stbl)))))
            file.push_back(c);
        FILE* f = fmemopen(file.data(), file.size(), "rb");
        qtf_scan_atom root, trak;
        ASSERT_EQ(qtf_get_root_atom(f, &root), 0);
        ASSERT_EQ(qtf_find_atom_by_fourcc(&root, qtf_fourcc("trak"), &trak), 1);
        c3_ref<qtf_frag_moov> frag = qtf_frag_moov_create();
        // Opening succeeds for the inconsistent rows too; their errors are expected from
        // sample_next.
        ASSERT_EQ(qtf_frag_moov_open(frag.get(), &trak), 0) << r.name;
        std::vector<int64_t> offsets;
        std::vector<bool> sync;
        int32_t rv;
        while ((rv = frag->sample_next()) == 1) {
            offsets.push_back(frag->offset);
            sync.push_back(frag->sync);
            EXPECT_EQ(frag->size, 10);
        }
        EXPECT_EQ(rv, r.end) << r.name;
        EXPECT_EQ(offsets, r.offsets) << r.name;
        EXPECT_EQ(sync, r.sync) << r.name;
        // A caller that asks again after an error must get the same code, not an end or a further
        // sample.
        if (rv < 0) {
            EXPECT_EQ(frag->sample_next(), rv) << r.name << ": the error stays";
        }
        fclose(f);
    }
}

// A hand-made fragment source: the trun example of the format's own
// description, with the default flags of its trex.
TEST(qtf_source, moof_runs_with_data_offset) {
    std::vector<uint8_t> trun = {0,    0,    3, 1, 0, 0,    0, 2, 0,    0,    0, 8, 0, 0,
                                 0x03, 0xE8, 0, 0, 1, 0xF4, 0, 0, 0x03, 0xE8, 0, 0, 2, 0xBC};
    std::vector<uint8_t> tfhd = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0};
    std::vector<uint8_t> traf = box("tfhd", tfhd);
    for (uint8_t c : box("trun", trun))
        traf.push_back(c);
    std::vector<uint8_t> file = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0});
    for (uint8_t c : box("moof", box("traf", traf)))
        file.push_back(c);
    FILE* f = fmemopen(file.data(), file.size(), "rb");
    qtf_scan_atom root, m;
    ASSERT_EQ(qtf_get_root_atom(f, &root), 0);
    ASSERT_EQ(qtf_find_atom_by_fourcc(&root, qtf_fourcc("moof"), &m), 1);
    // The last word is the default sample flags, here with the non-sync bit set, which is why sync
    // is expected to be false below.
    uint32_t trex[6] = {0, 1, 1, 0, 0, 0x10000};
    c3_ref<qtf_frag_moof> frag = qtf_frag_moof_create();
    // Returns 1 because the moof has a fragment for track 1; the call for track 2 at the end gets
    // 0.
    ASSERT_EQ(qtf_frag_moof_open(frag.get(), &m, 1, trex), 1);
    ASSERT_EQ(frag->sample_next(), 1);
    EXPECT_EQ(frag->offset, 4104);
    EXPECT_EQ(frag->size, 500);
    EXPECT_EQ(frag->duration, 1000);
    EXPECT_FALSE(frag->sync);
    ASSERT_EQ(frag->sample_next(), 1);
    // The second sample follows straight after the first: 4104 + 500 = 4604. Only the start of the
    // run is stored, so a wrong size for one sample would shift all later ones.
    EXPECT_EQ(frag->offset, 4604);
    EXPECT_EQ(frag->size, 700);
    EXPECT_EQ(frag->sample_next(), 0);
    // Another track: no samples here.
    c3_ref<qtf_frag_moof> other = qtf_frag_moof_create();
    EXPECT_EQ(qtf_frag_moof_open(other.get(), &m, 2, nullptr), 0);
    fclose(f);
}

} // namespace
