// The media metadata record: type codes and channel rules, the QuickTime and
// audio-file key sets written through the writers, reading back from movies
// that ffmpeg made, from our segmented recordings, CAF files and XMP in
// images and movies, and the in-place XMP update judged by exiftool.
#include "library/metadata/media_metadata.hpp"

#include "foundation/tdu_err.hpp"
#include "library/metadata/mio_mwriter.hpp"
#include "library/metadata/tdlxmp.hpp"
#include "platform/asset_writer.hpp"
#include "platform/pixel_buffer.hpp"
#include "support/media_test_tools.hpp"
#include "support/py_child.hpp"
#include "support/qtf_test_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using media_test::run;
using media_test::temp_dir;

// Exercises one metadata record along each way in and out: written as key/value items to writers,
// stamped in place as XMP, and read back from movies, recordings, CAF files and images. Most tests
// walk a table of rows, build or make a file for each, and compare the record that comes back with
// the row. External tools serve as an independent second opinion, so a test that needs one skips
// itself when the tool is absent. Records are held in an owning pointer, which frees them even
// when a fatal assertion leaves the test early.
struct md_deleter {
    void operator()(media_metadata* md) const { media_metadata_free(md); }
};
using md_ptr = std::unique_ptr<media_metadata, md_deleter>;

std::string str(const char* s) {
    return s ? s : "<none>";
}

bool have(const char* tool) {
    return media_test::have_tool(tool);
}

// What ffprobe or exiftool print, one "key=value" line each.
std::map<std::string, std::string> tags_of(const std::string& out, const std::string& prefix) {
    // Scans the output line by line, keeps the lines that start with the prefix and strips it.
    // With the prefix "TAG:", the line "TAG:com.tovarine.channel=2" becomes the key
    // "com.tovarine.channel" with the value "2". A key that appears twice keeps its last value.
    std::map<std::string, std::string> tags;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        // The last line may have no newline. The length npos then takes the rest of the text, and
        // the next statement moves the position to the end so that the loop stops.
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        // A reverse search limited to position 0 is a plain "starts with" test, so section marks
        // and untagged fields such as the format name are passed over.
        if (line.rfind(prefix, 0) != 0) continue;
        // The split is at the first equals sign, so a value may itself contain one; a line without
        // any is dropped.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            tags[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
    }
    return tags;
}

// Asks for the container's own section, where ffprobe prints each tag as a "TAG:key=value" line.
// The returned keys no longer carry that mark and can be looked up by the names that were written.
std::map<std::string, std::string> ffprobe_format_tags(const std::string& path) {
    std::string out;
    run("ffprobe -v error -show_format " + shell_quote(path), &out);
    return tags_of(out, "TAG:");
}

// A movie made by ffmpeg with the given streams ("v", "a", "va") and keys.
bool make_movie(const std::string& path, const std::string& streams,
                const std::vector<std::pair<std::string, std::string>>& keys) {
    // ffmpeg applies options to the next file named, so the order matters: the generated inputs
    // come first, then the length, codecs and keys for the output, and the path last. The -y lets
    // a caller write the same path again in a loop.
    std::string cmd = "ffmpeg -v error -y";
    if (streams.find('v') != std::string::npos) cmd += " -f lavfi -i testsrc=size=64x48:rate=10";
    if (streams.find('a') != std::string::npos) cmd += " -f lavfi -i sine=f=440:sample_rate=48000";
    // Standing after the inputs, this limits the output. Half a second at 10 frames per second
    // gives a movie of about five frames.
    cmd += " -t 0.5";
    if (streams.find('v') != std::string::npos) cmd += " -c:v libx264 -pix_fmt yuv420p";
    if (streams.find('a') != std::string::npos) cmd += " -c:a aac";
    // Without this flag the muxer writes only the tags it knows and would drop our reverse-domain
    // keys, leaving nothing to read back.
    cmd += " -movflags use_metadata_tags";
    for (const auto& [k, v] : keys)
        cmd += " -metadata " + shell_quote(k + "=" + v);
    return run(cmd + " " + shell_quote(path)) == 0;
}

// Writing loses information: codes 5, 6 and 7 all become "source". Reading therefore needs to know
// which tracks are present to find the code again, and the two tables below pin both directions.
TEST(media_metadata, type_texts_both_ways) {
    struct row {
        int32_t type;
        // Null means that the type has no text, and the writers then leave the type item out.
        const char* text; // written
    } written[] = {{5, "source"}, {6, "source"}, {7, "source"}, {9, "composition"}, {10, "live"},
                   {1, nullptr},  {3, nullptr},  {4, nullptr},  {8, nullptr},       {-1, nullptr}};
    for (const row& r : written)
        EXPECT_EQ(str(media_metadata_type_text(r.type)), str(r.text)) << r.type;

    struct read_row {
        const char* text;
        // The tracks matter for "source" alone among the known words: audio gives 5, video 6, both
        // 7, and neither gives -1. Matching is case-sensitive, so "Source" is unknown.
        bool audio, video;
        int32_t type;
    } read[] = {
        {"source", false, true, 6},       {"source", true, true, 7},
        {"source", true, false, 5},       {"source", false, false, -1},
        {"composition", false, false, 9}, {"live", true, true, 10},
        {"Source", false, true, -1},      {"", true, true, -1},
        {nullptr, true, true, -1},
    };
    for (const read_row& r : read)
        EXPECT_EQ(media_metadata_type_from_text(r.text, r.audio, r.video), r.type) << str(r.text);
}

TEST(media_metadata, create_copy_free) {
    md_ptr md(media_metadata_create());
    // In a new record -1 stands for "not set" in both type and channel. Zero cannot serve for the
    // channel, because channel 0 is a real one that gets written.
    EXPECT_EQ(md->type, -1);
    EXPECT_EQ(md->channel, -1);
    EXPECT_EQ(md->mid, nullptr);
    md->mid = strdup("M");
    md->type = 6;
    md_ptr copy(media_metadata_copy(md.get()));
    // The pointers must differ while the texts agree. Both records are freed when the test ends,
    // so each needs a string of its own.
    EXPECT_NE(copy->mid, md->mid);
    EXPECT_STREQ(copy->mid, "M");
    EXPECT_EQ(copy->type, 6);
}

// A media writer of the recording layer that keeps the items it is given.
struct test_mwriter : mio_mwriter {
    // A vector rather than a map, so that the order of the items and any duplicates show up in the
    // comparison too.
    std::vector<std::pair<std::string, std::string>> items;
    explicit test_mwriter(bool audio_file) {
        // The class pointer is the only thing that differs between the two kinds of test writer,
        // so it alone makes the code under test choose the audio-file key names.
        if (audio_file) clazz = &mio_mwriter_eaf_class;
        // The callback captures nothing and reaches the vector by casting the writer back to this
        // struct. That holds because the callback is installed only by this constructor. The key
        // and value are copied into strings, so they need not outlive the call.
        set_metadata = [](mio_mwriter* w, const char* k, const char* v) {
            static_cast<test_mwriter*>(w)->items.emplace_back(k, v);
        };
    }
};

using items_t = std::vector<std::pair<std::string, std::string>>;

// The angle is the channel counted from one: channel 2 is written with angle 3, and channel 0 with
// angle 1. A channel of -1 leaves out both items, and types without a text, such as 4 and 8, leave
// out the type item.
TEST(media_metadata, key_sets_of_the_writers) {
    struct row {
        const char* what;
        int32_t type, channel;
        bool audio_file;
        items_t items;
    } rows[] = {
        {"recording of a source, channel 2",
         6,
         2,
         false,
         {{"com.tovarine.source-name", "Cam"},
          {"com.tovarine.media-id", "MID-1"},
          {"com.tovarine.group-id", "G-1"},
          {"com.tovarine.media-type", "source"},
          {"com.tovarine.channel", "2"},
          {"com.tovarine.angle", "3"}}},
        {"journal: no type item, no channel",
         8,
         -1,
         false,
         {{"com.tovarine.source-name", "Cam"},
          {"com.tovarine.media-id", "MID-1"},
          {"com.tovarine.group-id", "G-1"}}},
        {"image: no type item",
         4,
         0,
         false,
         {{"com.tovarine.source-name", "Cam"},
          {"com.tovarine.media-id", "MID-1"},
          {"com.tovarine.group-id", "G-1"},
          {"com.tovarine.channel", "0"},
          {"com.tovarine.angle", "1"}}},
        {"audio file: its own keys, no angle",
         9,
         1,
         true,
         {{"Tovarine Source Name", "Cam"},
          {"Tovarine Media ID", "MID-1"},
          {"Tovarine Group ID", "G-1"},
          {"Tovarine Media Type", "composition"},
          {"Tovarine Channel", "1"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        md_ptr md(media_metadata_create());
        md->source_name = strdup("Cam");
        md->mid = strdup("MID-1");
        md->group_id = strdup("G-1");
        md->type = r.type;
        md->channel = r.channel;
        test_mwriter w(r.audio_file);
        media_metadata_write_to_mwriter(md.get(), &w);
        // Compares the whole list, so a missing, extra or reordered item fails as well as a wrong
        // value. Anyone who changes the order of writing has to change the rows too.
        EXPECT_EQ(w.items, r.items);
        // The segmented writer takes the QuickTime keys, so a row with audio-file keys has no
        // counterpart there.
        if (r.audio_file) continue;
        // The segmented writer gets the same items.
        c3_ref<qtf_writer> qw = qtf_writer_create();
        media_metadata_write_to_qtf(md.get(), qw.get());
        items_t got;
        for (int32_t i = 0; i < qw->metadata.count; i++)
            got.emplace_back(qw->metadata.items[i].key, qw->metadata.items[i].value);
        EXPECT_EQ(got, r.items);
    }
}

// A movie that our movie writer made (the one the recording layer's movie
// writer stands on) with the items of a record as mdta keys: ffprobe shows
// every one of them, and we read the record back.
TEST(media_metadata, movie_keys_seen_by_ffprobe_and_read_back) {
    if (!have("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    temp_dir dir;
    md_ptr md(media_metadata_create());
    md->source_name = strdup("Front camera");
    md->mid = strdup("0F8E3C2A-0000-4000-8000-0000000000AB");
    md->group_id = strdup("GROUP-7");
    md->type = 6;
    md->channel = 2;
    // The record does not go to the movie writer directly. This writer collects the items first,
    // and they are then handed on one by one, which also leaves a list to check the finished file
    // against.
    test_mwriter w(false);
    media_metadata_write_to_mwriter(md.get(), &w);
    // Three strings, the type, the channel and the angle make six. The check is fatal because an
    // empty list would let the later loop over the items pass without comparing anything.
    ASSERT_EQ(w.items.size(), 6u);

    std::string path = dir / "rec.mov";
    c3_ref<asset_writer> aw;
    ASSERT_EQ(asset_writer_create(path.c_str(), &aw), 0);
    for (const auto& [k, v] : w.items)
        asset_writer_add_metadata_item(aw.get(), k.c_str(), v.c_str());
    asset_writer_video_settings vs{};
    vs.width = 64;
    vs.height = 48;
    ASSERT_EQ(asset_writer_add_video_input(aw.get(), &vs, false), 0);
    std::string error;
    ASSERT_EQ(asset_writer_start_writing(aw.get(), &error), 0) << error;
    asset_writer_start_session(aw.get(), 0);
    for (int i = 0; i < 5; i++) {
        c3_ref<pixel_buffer> pb;
        ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, 64, 48, &pb), 0);
        ASSERT_EQ(pixel_buffer_lock_base_address(pb.get(), 0), 0);
        // Fills each frame with one shade, from 0 for the first to 160 for the fifth. The size is
        // taken from the bytes per row, as rows may be padded beyond 64 pixels of four bytes.
        memset(pixel_buffer_get_base_address(pb.get()), 40 * i,
               pixel_buffer_get_bytes_per_row(pb.get()) * 48);
        pixel_buffer_unlock_base_address(pb.get(), 0);
        ASSERT_EQ(asset_writer_append_pixel_buffer(aw.get(), pb.get(), i * 100000), 0);
    }
    // Finishing reports through a callback that may run on another thread, so the flag is set and
    // read under the mutex.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    asset_writer_finish_writing(aw.get(), [&] {
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a callback that ran before the wait began, as well as spurious
        // wake-ups. The time limit turns a writer that never finishes into a failed test instead
        // of a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));
    }
    // The callback says only that finishing has ended; the status tells whether it succeeded.
    ASSERT_EQ(asset_writer_get_status(aw.get()), ASSET_WRITER_STATUS_COMPLETED)
        << asset_writer_get_error(aw.get());

    std::map<std::string, std::string> tags = ffprobe_format_tags(path);
    for (const auto& [k, v] : w.items)
        EXPECT_EQ(tags[k], v) << k;
    md_ptr back(_read_qtf_metadata(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->source_name, "Front camera");
    EXPECT_STREQ(back->mid, md->mid);
    EXPECT_STREQ(back->group_id, "GROUP-7");
    // The file says just "source"; the 6 comes from combining that word with the movie's single
    // video track.
    EXPECT_EQ(back->type, 6);
    EXPECT_EQ(back->channel, 2);
}

// Movies made by ffmpeg: types from the tracks and the keys, channel and
// angle, the fake-video flag.
TEST(media_metadata, movies_read_back) {
    // Without keys the tracks decide the type: 1 for audio, 2 for video, 3 for both. A known type
    // word then replaces it, and an unknown one leaves it as it was. For the channel, an angle of
    // 3 gives 2, unless a channel key is there as well, which wins.
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct row {
        const char* what;
        const char* name;
        const char* streams;
        items_t keys;
        int32_t type, channel;
    } rows[] = {
        {"H.264 and AAC without keys", "av.mov", "va", {}, 3, -1},
        {"AAC only", "a.mp4", "a", {}, 1, -1},
        {"H.264 only", "v.m4v", "v", {}, 2, -1},
        {"source with video and audio", "sva.MOV", "va", {{"com.tovarine.media-type", "source"}}, 7, -1},
        {"fake video: neither audio nor video",
         "fake.mov",
         "v",
         {{"com.tovarine.fake-video", "yes"}, {"com.tovarine.media-type", "source"}},
         -1,
         -1},
        {"fake video off",
         "notfake.mov",
         "v",
         {{"com.tovarine.fake-video", "no"}, {"com.tovarine.media-type", "source"}},
         6,
         -1},
        {"angle gives the channel", "angle.mov", "v", {{"com.tovarine.angle", "3"}}, 2, 2},
        {"channel wins over angle",
         "both.mov",
         "v",
         {{"com.tovarine.angle", "3"}, {"com.tovarine.channel", "5"}},
         2,
         5},
        {"unknown type text keeps the tracks' type",
         "odd.mov",
         "va",
         {{"com.tovarine.media-type", "movie"}},
         3,
         -1},
        {"composition", "comp.mov", "v", {{"com.tovarine.media-type", "composition"}}, 9, -1},
        {"a channel that is no number is left out", "x.mov", "v", {{"com.tovarine.channel", "x"}}, 2, -1},
    };
    temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir / r.name;
        // Fatal, because reading back a movie that was not made would only report a misleading
        // second failure.
        ASSERT_TRUE(make_movie(path, r.streams, r.keys));
        md_ptr md(_read_qtf_metadata(path.c_str()));
        ASSERT_TRUE(md);
        EXPECT_EQ(md->type, r.type);
        EXPECT_EQ(md->channel, r.channel);
    }
}

// A segmented recording that our writer made with the record stamped in:
// metadata.json holds the keys (read by Python), and the record reads back.
TEST(media_metadata, segmented_recording_round_trip) {
    if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
    qtf_test::avc_recording rec(QTF_WRITER_MODE_SEGMENTED, "take.tdvideo");
    md_ptr md(media_metadata_create());
    md->mid = strdup("MID-SEG");
    md->type = 6;
    md->channel = 2;
    // The record is stamped in before the recording is opened, so the keys are already with the
    // writer when it starts.
    media_metadata_write_to_qtf(md.get(), rec.writer.get());
    ASSERT_EQ(rec.open(), 0);
    rec.push("IPPPIPPPIPPP");
    ASSERT_EQ(rec.close(), 0);
    // Python prints the pairs as sorted tuples. If the top level of the file is not an object, it
    // prints an empty list, and each search below then fails with that output in its message.
    std::string out =
        run_python("import json,sys; d=json.load(open(sys.argv[1])); "
                   "print(sorted((k, v) for k, v in (d.items() if isinstance(d, dict) else [])))",
                   {rec.path + "/metadata.json"});
    // Each text spans the end of a key and its value, so it matches only when the two belong
    // together. The quotes around 2 and 3 also prove that the numbers are stored as JSON strings.
    for (const char* want : {"'com.tovarine.media-type', 'source'", "'com.tovarine.channel', '2'",
                             "'com.tovarine.angle', '3'", "'com.tovarine.media-id', 'MID-SEG'"})
        EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
    md_ptr back(_read_qtf_metadata(rec.path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, 6);
    EXPECT_EQ(back->channel, 2);
    EXPECT_STREQ(back->mid, "MID-SEG");
}

// CAF files: the information chunk as ffprobe sees it; the type rules of
// audio files.
TEST(media_metadata, caf_information_keys) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    struct row {
        const char* what;
        items_t keys;
        int32_t type, channel;
        // Null where the file has no such key; both sides go through str() before they are
        // compared.
        const char* mid;
    } rows[] = {
        {"all keys",
         {{"Tovarine Media ID", "CAF-1"},
          {"Tovarine Group ID", "G"},
          {"Tovarine Channel", "3"},
          {"Tovarine Media Type", "source"},
          {"Tovarine Source Name", "Mic"}},
         5,
         3,
         "CAF-1"},
        {"no type: audio", {{"Tovarine Media ID", "CAF-2"}}, 1, -1, "CAF-2"},
        {"live", {{"Tovarine Media Type", "live"}}, 10, -1, nullptr},
        {"composition", {{"Tovarine Media Type", "composition"}}, 9, -1, nullptr},
        {"other word: audio", {{"Tovarine Media Type", "movie"}}, 1, -1, nullptr},
    };
    temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one path, and ffmpeg's -y replaces the file of the row before.
        std::string path = dir / "a.caf";
        std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=48000 -t 0.2";
        for (const auto& [k, v] : r.keys)
            cmd += " -metadata " + shell_quote(k + "=" + v);
        ASSERT_EQ(run(cmd + " " + shell_quote(path)), 0);
        std::map<std::string, std::string> tags = ffprobe_format_tags(path);
        md_ptr md(_read_qtf_metadata(path.c_str()));
        ASSERT_TRUE(md);
        EXPECT_EQ(md->type, r.type);
        EXPECT_EQ(md->channel, r.channel);
        EXPECT_EQ(str(md->mid), str(r.mid));
        // What we read equals what ffprobe reads; the source name is not read
        // from audio files.
        EXPECT_EQ(str(md->mid), tags.count("Tovarine Media ID") ? tags["Tovarine Media ID"] : "<none>");
        EXPECT_EQ(str(md->group_id), tags.count("Tovarine Group ID") ? tags["Tovarine Group ID"] : "<none>");
        // The conversion runs only when the tag is there, since std::stoi throws on an empty
        // string. A missing tag has to match the record's -1.
        EXPECT_EQ(md->channel, tags.count("Tovarine Channel") ? std::stoi(tags["Tovarine Channel"]) : -1);
        EXPECT_EQ(md->source_name, nullptr);
    }
    // Without an information chunk (ffprobe sees no tags) the file is audio
    // all the same.
    std::string bare = dir / "bare.caf";
    // ffmpeg normally adds a tag naming its encoder. The bitexact flag suppresses that and
    // -map_metadata -1 drops tags taken from the input, so no tags are left to write.
    ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=48000 -t 0.2 -fflags +bitexact "
                  "-map_metadata -1 " +
                  shell_quote(bare)),
              0);
    // Confirms the premise of this case before the reader is judged on it.
    EXPECT_TRUE(ffprobe_format_tags(bare).empty());
    md_ptr md(_read_qtf_metadata(bare.c_str()));
    ASSERT_TRUE(md);
    EXPECT_EQ(md->type, 1);
    EXPECT_EQ(md->channel, -1);
    EXPECT_EQ(md->mid, nullptr);
    // Not a CAF file, a cut one: no record.
    media_test::write_bytes(dir / "bad.caf", {'c', 'a', 'f', 'f', 0, 1, 0,  0, 'i', 'n', 'f', 'o', 0,
                                              0,   0,   0,   0,   0, 0, 40, 0, 0,   0,   2,   'k', 0});
    // An unreadable file gives a null pointer, not an empty record. That differs from the bare
    // file above, which is valid and gives a record of type 1 with nothing else set.
    EXPECT_EQ(_read_qtf_metadata((dir / "bad.caf").c_str()), nullptr);
    media_test::write_bytes(dir / "text.caf", {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(_read_qtf_metadata((dir / "text.caf").c_str()), nullptr);
}

// The in-place XMP update of a JPEG, a PNG and a movie: exiftool sees the
// properties in our namespace, we read them back, and a second update
// without some items deletes them.
TEST(media_metadata, xmp_update_judged_by_exiftool) {
    if (!have("ffmpeg") || !have("exiftool")) GTEST_SKIP() << "ffmpeg and exiftool are not installed";
    temp_dir dir;
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 " + shell_quote(dir / "p.jpg")),
              0);
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 " + shell_quote(dir / "p.png")),
              0);
    ASSERT_TRUE(make_movie(dir / "m.mov", "v", {}));
    ASSERT_TRUE(make_movie(dir / "m.mp4", "va", {}));
    for (const char* name : {"p.jpg", "p.png", "m.mov", "m.mp4"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name;
        md_ptr md(media_metadata_create());
        md->source_name = strdup("Desk");
        md->mid = strdup("XMP-MID");
        md->group_id = strdup("XMP-G");
        md->type = 10;
        md->channel = 4;
        // Done on the file itself, which the rest of the round goes on using: first exiftool reads
        // it, then our reader, and then the second update replaces these values.
        ASSERT_EQ(media_metadata_update_f(md.get(), path.c_str()), 0) << err_trace();
        std::string out;
        ASSERT_EQ(run("exiftool -s -s -s -XMP-tdl:all -api 'XMPShorthand=0' -f -p "
                      "'$XMP-tdl:SourceName|$XMP-tdl:MediaID|$XMP-tdl:GroupID|$XMP-tdl:MediaType|$XMP-tdl:"
                      "Channel' " +
                          shell_quote(path),
                      &out),
                  0)
            << out;
        // The type is stored as its word, so code 10 appears as "live", and the channel as plain
        // decimal text.
        EXPECT_EQ(out, "Desk|XMP-MID|XMP-G|live|4\n");
        std::string ns;
        // Fetches the raw packet, because the tag names printed above do not show which namespace
        // address the properties were written under.
        run("exiftool -b -XMP " + shell_quote(path), &ns);
        EXPECT_NE(ns.find(TDLXMP_NS_URI), std::string::npos);

        md_ptr back(_read_qtf_metadata(path.c_str()));
        ASSERT_TRUE(back);
        EXPECT_STREQ(back->source_name, "Desk");
        EXPECT_STREQ(back->mid, "XMP-MID");
        EXPECT_EQ(back->channel, 4);
        // Images are images whatever their type text says.
        bool image = std::string(name).rfind("p.", 0) == 0;
        // The packet says "live" in all four files. The movies read back as 10, while the JPEG and
        // PNG stay 4.
        EXPECT_EQ(back->type, image ? 4 : 10);

        // Sets the media ID alone. Fields left unset in the record remove their properties from
        // the file, so an update replaces the whole set and does not merge with it.
        md_ptr less(media_metadata_create());
        less->mid = strdup("XMP-MID-2");
        ASSERT_EQ(media_metadata_update_f(less.get(), path.c_str()), 0);
        run("exiftool -s -s -s -f -p '$XMP-tdl:SourceName|$XMP-tdl:MediaID|$XMP-tdl:Channel' " +
                shell_quote(path),
            &out);
        // With -f exiftool prints a dash for a missing tag, which shows that the source name and
        // channel are gone and not merely empty.
        EXPECT_EQ(out, "-|XMP-MID-2|-\n");
    }
    // The files still decode.
    EXPECT_EQ(run("ffmpeg -v error -i " + shell_quote(dir / "m.mov") + " -f null -"), 0);
    EXPECT_EQ(run("ffmpeg -v error -i " + shell_quote(dir / "p.png") + " -f null -"), 0);
}

// XMP packets in a movie as other programs write them (placed by exiftool):
// attributes of the description and elements of their own.
TEST(media_metadata, xmp_packet_forms_in_movies) {
    // Each movie starts with keys that alone would read as type 6, channel 2 and ID "K". The
    // packet overrides them field by field, so whatever it leaves out, or a channel that is no
    // number, keeps the key's value. An unknown type word in an element behaves differently: it
    // cancels the key's type too, and the video track gives 2.
    if (!have("ffmpeg") || !have("exiftool")) GTEST_SKIP() << "ffmpeg and exiftool are not installed";
    const std::string ns = TDLXMP_NS_URI;
    struct row {
        const char* what;
        std::string description_attrs;
        std::string body;
        int32_t type, channel;
        const char* mid;
    } rows[] = {
        {"attributes", "tdl:MediaType=\"source\" tdl:Channel=\"1\" tdl:MediaID=\"A-1\"", "", 6, 1, "A-1"},
        {"type without channel keeps the keys' channel", "tdl:MediaType=\"live\"", "", 10, 2, "K"},
        {"channel x is left alone", "tdl:Channel=\"x\"", "", 6, 2, "K"},
        {"elements", "", "<tdl:MediaID>E-1</tdl:MediaID><tdl:Channel>7</tdl:Channel>", 6, 7, "E-1"},
        {"element type word unknown gives none, then the tracks' type", "",
         "<tdl:MediaType>other</tdl:MediaType>", 2, 2, "K"},
    };
    temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir / "x.mov";
        // Made afresh for each row, so that no packet from the row before remains in the file.
        ASSERT_TRUE(make_movie(path, "v",
                               {{"com.tovarine.media-type", "source"},
                                {"com.tovarine.channel", "2"},
                                {"com.tovarine.media-id", "K"}}));
        std::string packet = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
                             "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                             "<rdf:Description rdf:about=\"\" xmlns:tdl=\"" +
                             ns + "\" " + r.description_attrs + ">" + r.body +
                             "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
        write_file(dir / "p.xmp", packet);
        // The argument tells exiftool to load the packet from a file. It is quoted as a whole
        // because the shell would take the "<" for a redirection. Overwriting in place avoids a
        // backup copy.
        ASSERT_EQ(run("exiftool -q -overwrite_original " + shell_quote("-XMP<=" + (dir / "p.xmp")) + " " +
                      shell_quote(path)),
                  0);
        md_ptr md(_read_qtf_metadata(path.c_str()));
        ASSERT_TRUE(md);
        EXPECT_EQ(md->type, r.type);
        EXPECT_EQ(md->channel, r.channel);
        EXPECT_EQ(str(md->mid), str(r.mid));
    }
}

// Failures of the update and of reading: clear errors, no end of the
// process on a malformed file.
TEST(media_metadata, update_and_read_failures) {
    temp_dir dir;
    md_ptr md(media_metadata_create());
    md->mid = strdup("M");
    media_test::write_bytes(dir / "clip.avi", {1, 2, 3});
    // The file exists, so this failure comes from its extension; the next case has a known
    // extension but no file. The two must give different codes.
    EXPECT_EQ(media_metadata_update_f(md.get(), (dir / "clip.avi").c_str()), TDU_ERR_BAD_FORMAT);
    EXPECT_NE(err_trace().find("unrecognized avi extension"), std::string::npos);
    EXPECT_EQ(media_metadata_update_f(md.get(), (dir / "missing.jpg").c_str()), TDU_ERR_IO);
    EXPECT_NE(err_trace().find("cannot open"), std::string::npos);
    // Garbage under the names of every format we handle.
    std::vector<uint8_t> garbage(4096);
    // A fixed pattern makes a failure repeatable. As 131 is odd, the bytes run through all 256
    // values before repeating, starting with 7, 138 and 13.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = uint8_t(i * 131 + 7);
    for (const char* name : {"g.jpg", "g.png", "g.mov", "g.mp4", "g.tdvideo", "g.caf"}) {
        SCOPED_TRACE(name);
        media_test::write_bytes(dir / name, garbage);
        // Checks just that the code is negative, since the formats may fail for different reasons.
        EXPECT_LT(media_metadata_update_f(md.get(), (dir / name).c_str()), 0);
        md_ptr back(_read_qtf_metadata((dir / name).c_str()));
        EXPECT_FALSE(back);
    }
    // A JPEG cut inside its first segment: the toolkit may repair or refuse
    // it, but the process goes on and reading gives a record or none.
    media_test::write_bytes(dir / "cut.jpg", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 'E', 'x'});
    // The result is ignored on purpose, as both success and an error are acceptable here.
    media_metadata_update_f(md.get(), (dir / "cut.jpg").c_str());
    md_ptr cut(_read_qtf_metadata((dir / "cut.jpg").c_str()));
    if (cut) {
        EXPECT_EQ(cut->type, 4);
    }
    EXPECT_EQ(_read_qtf_metadata((dir / "unknown.txt").c_str()), nullptr);
}

// Reads a record through a callback instead of a file, so no tracks are known; "source" then gives
// 5. When both key families are present the QuickTime one wins. An angle of 4 gives channel 3, but
// a channel of 0 counts as set and beats it. With no keys at all there is still a record, with
// nothing set.
TEST(media_metadata, read_with_a_lookup) {
    struct row {
        const char* what;
        std::map<std::string, std::string> keys;
        int32_t type, channel;
        const char* mid;
    } rows[] = {
        {"QuickTime keys",
         {{"com.tovarine.media-type", "source"}, {"com.tovarine.media-id", "Q"}},
         5,
         -1,
         "Q"},
        {"audio-file keys",
         {{"Tovarine Media Type", "live"}, {"Tovarine Media ID", "A"}, {"Tovarine Channel", "2"}},
         10,
         2,
         "A"},
        {"QuickTime key first", {{"com.tovarine.media-id", "Q"}, {"Tovarine Media ID", "A"}}, -1, -1, "Q"},
        {"angle last", {{"com.tovarine.angle", "4"}}, -1, 3, nullptr},
        {"channel before angle", {{"Tovarine Channel", "0"}, {"com.tovarine.angle", "4"}}, -1, 0, nullptr},
        {"nothing", {}, -1, -1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        md_ptr md(media_metadata_read_with(
            [](const char* key, void* ctx) -> char* {
                // The context is an untyped pointer to the row's map. It is cast back to const,
                // because the lookup only reads it.
                auto* keys = static_cast<const std::map<std::string, std::string>*>(ctx);
                auto it = keys->find(key);
                // A hit returns a fresh copy from strdup, so the map keeps its own string; a
                // missing key is reported as null, not as empty text.
                return it == keys->end() ? nullptr : strdup(it->second.c_str());
            },
            const_cast<std::map<std::string, std::string>*>(&r.keys)));
        ASSERT_TRUE(md);
        EXPECT_EQ(md->type, r.type);
        EXPECT_EQ(md->channel, r.channel);
        EXPECT_EQ(str(md->mid), str(r.mid));
    }
}

} // namespace
