#include "media/qtf/qtf_writer.hpp"

#include "foundation/tdu_file.hpp"
#include "media/qtf/qtf_input.hpp"
#include "support/qtf_test_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace qtf_test;

namespace {

// A segmented recording of one H.264 input.
struct recording : avc_recording {
    recording() : avc_recording(QTF_WRITER_MODE_SEGMENTED, "rec.tdvideo") {}
    std::string track(const std::string& name) const { return path + "/track-0/" + name; }
};

// Atom types at the top level of a file.
std::vector<std::string> top_level(const std::string& path) {
    bytes b = media_test::read_bytes(path);
    std::vector<std::string> types;
    for (const atom& a : atoms_in(b, 0, b.size()))
        types.push_back(a.type);
    return types;
}

// The lock as another process sees it: 1 locked, 0 free.
int lock_seen_by_child(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) _exit(tdu_lock_file_test(path.c_str()) == 1 ? 1 : 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(qtf_writer, segmented_files_byte_for_byte) {
    recording r;
    qtf_writer_set_metadata(r.writer.get(), "title", "first");
    qtf_writer_set_metadata(r.writer.get(), "source", "Cam \"A\" \\ 1\n");
    qtf_writer_set_metadata(r.writer.get(), "title", "second");
    ASSERT_EQ(r.open(), 0);
    EXPECT_EQ(text_of(r.path + "/info.json"), "{\n"
                                              "  \"tracks\":[\n"
                                              "    {\n"
                                              "      \"codec\":\"avc\",\n"
                                              "      \"name\":\"track-0\"\n"
                                              "    }\n"
                                              "  ]\n"
                                              "}\n");
    EXPECT_EQ(text_of(r.path + "/metadata.json"), "{\n"
                                                  " \"title\":\"second\",\n"
                                                  " \"source\":\"Cam \\\"A\\\" \\\\ 1\\n\"\n"
                                                  "}\n");
    EXPECT_EQ(std::filesystem::status(r.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Frames I P P I P P I P: segment 0 (frames 1 to 6) is finished when the
    // third I frame arrives; close finishes segment 1 with frames 7 and 8.
    r.push("IPPIP");
    EXPECT_EQ(text_of(r.track("seg-index")), "");
    r.push("PI");
    EXPECT_EQ(text_of(r.track("seg-index")), "timescale=600;pts=0;d2p=0\nseg=seg-0.mov;d=144\n");
    EXPECT_TRUE(tdu_file_exists(r.track("seg-1.mov").c_str()));
    r.push("P");
    ASSERT_EQ(r.close(), 0);
    EXPECT_EQ(text_of(r.track("seg-index")),
              "timescale=600;pts=0;d2p=0\nseg=seg-0.mov;d=144\nseg=seg-1.mov;d=48\n");
    for (const char* seg : {"seg-0.mov", "seg-1.mov"})
        EXPECT_EQ(top_level(r.track(seg)), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
    // Each segment is a movie of its own: sample tables from its own chunks.
    bytes seg1 = media_test::read_bytes(r.track("seg-1.mov"));
    EXPECT_EQ(table32(body_at(seg1, "moov/trak/mdia/minf/stbl/stco")), (std::vector<uint32_t>{36}));
    EXPECT_EQ(be32(body_at(seg1, "moov/trak/mdia/mdhd"), 16), 48u);
    EXPECT_EQ(be32(body_at(seg1, "moov/mvhd"), 16), 48u);
    EXPECT_FALSE(tdu_file_exists(r.track("seg-2.mov").c_str()));
}

// The index's first line: the first frame's time after the start and its
// presentation-minus-decode offset, in track units.
TEST(qtf_writer, index_header_with_composition_offset) {
    recording r;
    ASSERT_EQ(r.open(), 0);
    r.push("IPPIPPI", 80000);
    EXPECT_EQ(text_of(r.track("seg-index")), "timescale=600;pts=0;d2p=48\nseg=seg-0.mov;d=144\n");
    ASSERT_EQ(r.close(), 0);
}

TEST(qtf_writer, metadata_rewritten_at_close_when_changed) {
    recording r;
    ASSERT_EQ(r.open(), 0);
    EXPECT_FALSE(tdu_file_exists((r.path + "/metadata.json").c_str()));
    qtf_writer_set_metadata(r.writer.get(), "k", "v");
    r.push("IP");
    ASSERT_EQ(r.close(), 0);
    EXPECT_EQ(text_of(r.path + "/metadata.json"), "{\n \"k\":\"v\"\n}\n");
}

// The lock is held from open to close and seen from this process and others.
TEST(qtf_writer, lock_visible_while_recording) {
    recording r;
    ASSERT_EQ(r.open(), 0);
    std::string lock = r.track("rec-lock");
    EXPECT_EQ(tdu_lock_file_test(lock.c_str()), 1);
    EXPECT_EQ(lock_seen_by_child(lock), 1);
    r.push("IPPIPPIP");
    EXPECT_EQ(lock_seen_by_child(lock), 1);
    ASSERT_EQ(r.close(), 0);
    EXPECT_EQ(tdu_lock_file_test(lock.c_str()), 0);
    EXPECT_EQ(lock_seen_by_child(lock), 0);
}

// A recording that never got a frame closes its segment without a moov and
// writes no index line.
TEST(qtf_writer, close_before_the_start_time) {
    recording r;
    int calls = 0;
    qtf_writer_set_start_time_callback(r.writer.get(), &calls,
                                       [](void* ctx, int64_t) { ++*static_cast<int*>(ctx); });
    ASSERT_EQ(r.open(), 0);
    ASSERT_EQ(r.close(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(text_of(r.track("seg-index")), "");
    EXPECT_FALSE(tdu_file_exists(r.track("seg-0.mov").c_str()));
    EXPECT_EQ(tdu_lock_file_test(r.track("rec-lock").c_str()), 0);
}

TEST(qtf_writer, start_time_and_segment_callbacks) {
    recording r;
    struct counts {
        int64_t start = -1;
        int segments = 0;
    } c;
    qtf_writer_set_start_time_callback(r.writer.get(), &c,
                                       [](void* ctx, int64_t t) { static_cast<counts*>(ctx)->start = t; });
    qtf_writer_set_segment_callback(r.writer.get(), &c,
                                    [](void* ctx) { static_cast<counts*>(ctx)->segments++; });
    ASSERT_EQ(r.open(), 0);
    r.push("IPIPIPIP");
    EXPECT_EQ(c.start, r.first_pts);
    EXPECT_EQ(c.segments, 1);
    ASSERT_EQ(r.close(), 0);
    EXPECT_EQ(c.segments, 2);
}

// Start-time input and open failures.
TEST(qtf_writer, start_time_input_choice) {
    media_test::temp_dir dir;
    auto track = [](const char* codec, int i) {
        return std::string("    {\n      \"codec\":\"") + codec + "\",\n      \"name\":\"track-" +
               std::to_string(i) + "\"\n    }";
    };
    struct {
        const char* name;
        std::vector<int32_t> codecs;
        int start_input; // -1: the open fails
        std::string info;
    } cases[] = {
        // An AAC input alone is its recording's start-time input.
        {"a", {QTF_INPUT_CODEC_AAC}, 0, "{\n  \"tracks\":[\n" + track("aac", 0) + "\n  ]\n}\n"},
        // Of two tracks, the H.264 one, wherever it is.
        {"av",
         {QTF_INPUT_CODEC_AAC, QTF_INPUT_CODEC_AVC},
         1,
         "{\n  \"tracks\":[\n" + track("aac", 0) + ",\n" + track("avc", 1) + "\n  ]\n}\n"},
        // Two tracks without H.264: refused, and nothing stays locked.
        {"aa", {QTF_INPUT_CODEC_AAC, QTF_INPUT_CODEC_AAC}, -1, ""},
    };
    for (const auto& c : cases) {
        std::vector<c3_ref<qtf_input>> inputs;
        for (int32_t codec : c.codecs) {
            inputs.push_back(codec == QTF_INPUT_CODEC_AVC ? c3_ref<qtf_input>(qtf_input_avc_create())
                                                          : c3_ref<qtf_input>(qtf_input_aac_create()));
        }
        c3_ref<qtf_writer> w = make_writer(QTF_WRITER_MODE_SEGMENTED, {inputs[0].get()});
        for (size_t i = 1; i < inputs.size(); i++)
            qtf_writer_add_input(w.get(), inputs[i].get());
        std::string path = dir / (std::string(c.name) + ".tdvideo");
        int32_t rv = qtf_writer_open(w.get(), path.c_str());
        if (c.start_input < 0) {
            EXPECT_EQ(rv, TDU_ERR_ILLEGAL_STATE);
            EXPECT_NE(err_trace().find("video input is missing"), std::string::npos);
            EXPECT_FALSE(qtf_writer_is_open(w.get()));
            EXPECT_FALSE(inputs[0]->_dest);
            EXPECT_EQ(tdu_lock_file_test((path + "/track-0/rec-lock").c_str()), 0);
            continue;
        }
        ASSERT_EQ(rv, 0) << c.name;
        for (size_t i = 0; i < inputs.size(); i++)
            EXPECT_EQ(inputs[i]->start_time_input, int(i) == c.start_input) << c.name << " " << i;
        EXPECT_EQ(text_of(path + "/info.json"), c.info);
        ASSERT_EQ(qtf_writer_close(w.get()), 0);
    }
    // An existing directory is refused.
    c3_ref<qtf_input_avc> v = qtf_input_avc_create();
    c3_ref<qtf_writer> w = make_writer(QTF_WRITER_MODE_SEGMENTED, {v.get()});
    EXPECT_LT(qtf_writer_open(w.get(), (dir / "a.tdvideo").c_str()), 0);
    EXPECT_NE(err_trace().find("cannot create segmented media file"), std::string::npos);
}

TEST(qtf_writer, plain_movie_has_four_atoms_and_no_lock) {
    media_test::temp_dir dir;
    std::string path = dir / "movie.mov";
    c3_ref<qtf_input_avc> v = qtf_input_avc_create();
    c3_ref<qtf_writer> w = make_writer(QTF_WRITER_MODE_PLAIN, {v.get()});
    ASSERT_EQ(qtf_writer_open(w.get(), path.c_str()), 0);
    c3_ref<mflow_nalu_pushable> p = qtf_input_avc_create_pushable(v.get());
    bytes avcC = make_avcC(k320x240);
    p->begin(p.get(), avcC.data(), int(avcC.size()));
    std::vector<bytes> frames;
    for (int n = 0; n < 7; n++)
        frames.push_back(make_frame(n % 3 == 0, n, 100));
    for (int n = 0; n < 7; n++)
        push_frame(p.get(), frames[size_t(n)], 40000 * n);
    p->end(p.get());
    ASSERT_EQ(qtf_writer_close(w.get()), 0);
    EXPECT_EQ(top_level(path), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
    bytes movie = media_test::read_bytes(path);
    EXPECT_EQ(be32(movie, 28), 8u + 700); // mdat size
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()),
        1);
}

// The media data header of a file whose media data reaches 4 GiB takes the
// 64-bit form in the place of "wide" (a sparse file stands for the data).
TEST(qtf_writer, media_data_of_4_gib_gets_a_64_bit_header) {
    media_test::temp_dir dir;
    struct {
        int64_t media_end;
        bytes header;
    } cases[] = {
        {36 + 100, {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 108, 'm', 'd', 'a', 't'}},
        {28 + 0xFFFFFFFFll, {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}},
        {28 + 0x100000000ll, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8}},
    };
    for (const auto& c : cases) {
        std::string path = dir / "big.mov";
        FILE* f = fopen(path.c_str(), "w+b");
        ASSERT_TRUE(f);
        const uint8_t head[36] = {0,   0,   0,   20,  'f', 't', 'y', 'p', 'q', 't', ' ', ' ',
                                  0,   0,   0,   0,   'q', 't', ' ', ' ', 0,   0,   0,   8,
                                  'w', 'i', 'd', 'e', 0,   0,   0,   0,   'm', 'd', 'a', 't'};
        fwrite(head, 1, sizeof head, f);
        ASSERT_EQ(ftruncate(fileno(f), c.media_end), 0);
        ASSERT_EQ(_qtf_dest_write_mdat_size(f, 20, c.media_end), 0);
        fclose(f);
        bytes b(16);
        FILE* g = fopen(path.c_str(), "rb");
        fseek(g, 20, SEEK_SET);
        ASSERT_EQ(fread(b.data(), 1, 16, g), 16u);
        fclose(g);
        EXPECT_EQ(b, c.header) << c.media_end;
        unlink(path.c_str());
    }
}

// A second stream on the start-time input would define the start time again:
// the recording stops with an error and keeps what it had.
TEST(qtf_writer, second_stream_on_the_start_time_input_stops_the_recording) {
    recording r;
    ASSERT_EQ(r.open(), 0);
    r.push("IPPIPPIP");
    bytes avcC = make_avcC(k320x240);
    r.pushable->begin(r.pushable.get(), avcC.data(), int(avcC.size()));
    EXPECT_EQ(qtf_writer_get_error(r.writer.get()), 0);
    r.push("IP");
    EXPECT_EQ(qtf_writer_get_error(r.writer.get()), TDU_ERR_ILLEGAL_STATE);
    EXPECT_NE(err_trace().find("start time defined twice"), std::string::npos);
    EXPECT_EQ(tdu_lock_file_test(r.track("rec-lock").c_str()), 0);
    EXPECT_EQ(r.close(), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(text_of(r.track("seg-index")),
              "timescale=600;pts=0;d2p=0\nseg=seg-0.mov;d=144\nseg=seg-1.mov;d=48\n");
    EXPECT_EQ(top_level(r.track("seg-1.mov")), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
}

// After a power loss the index must never name a segment whose data is not on
// disk: each segment is synced before its line goes into seg-index. strace
// judges the order of the system calls of a child run of this very test.
TEST(qtf_writer, each_segment_is_synced_before_its_index_line) {
    if (const char* dir = getenv("MIREVO_QTF_SYNC_CHILD")) {
        // The child: two segments, the second finished by close.
        recording r;
        r.path = std::string(dir) + "/rec.tdvideo";
        ASSERT_EQ(r.open(), 0);
        r.push("IPPIPPIP");
        ASSERT_EQ(r.close(), 0);
        return;
    }
    if (!media_test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
    media_test::temp_dir dir;
    std::string log = dir / "strace.log";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    // The leak checker of a sanitizer build cannot run under ptrace.
    int rc =
        media_test::run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 MIREVO_QTF_SYNC_CHILD=" +
                            shell_quote(dir.path.string()) + " strace -f -qq -y -o " + shell_quote(log) +
                            " -e trace=fsync,fdatasync,write " + shell_quote(self) +
                            " --gtest_filter=qtf_writer.each_segment_is_synced_before_its_index_line",
                        &out);
    if (rc != 0 && out.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << out;
    ASSERT_EQ(rc, 0) << out;
    std::string calls = text_of(log);
    for (const char* seg : {"seg-0.mov", "seg-1.mov"}) {
        SCOPED_TRACE(seg);
        size_t synced = calls.find(std::string("/track-0/") + seg + ">) = 0");
        size_t listed = calls.find(std::string("seg-index>, \"seg=") + seg);
        ASSERT_NE(listed, std::string::npos) << calls;
        ASSERT_NE(synced, std::string::npos) << calls;
        EXPECT_LT(synced, listed) << calls;
        // The line that names the sync is an fsync of that segment.
        size_t line = calls.rfind('\n', synced);
        EXPECT_NE(calls.substr(line + 1, synced - line).find("sync("), std::string::npos) << calls;
    }
}
