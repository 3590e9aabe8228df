// The media library over a temporary media folder (HOME, XDG_VIDEOS_DIR and
// XDG_DOCUMENTS_DIR point into a temporary directory before anything asks
// for the media folder): naming, the lite signature against Python's zlib,
// what becomes an entry, groups and their leaders as observers see them,
// lookups, deletion, link files, "mid:" resolution through the default
// resolver (chains, loops, links leading out of the media folder), the
// platform facades and the mlib_dump test program.
#include "library/media_library_apl.hpp"
#include "library/metadata/tdlxmp.hpp"
#include "library/mlib.hpp"
#include "library/url_resolver.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_file.hpp"
#include "support/media_test_tools.hpp"
#include "support/py_child.hpp"
#include "support/qtf_test_tools.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using media_test::run;

// Thirty seconds in nanoseconds. It is the limit run_until passes on, so a callback that does not
// come fails the check around the wait instead of hanging the program.
constexpr int64_t kLimitNs = 30 * NSEC_PER_SEC;

// Set before main(): the media folder is made once per process.
struct media_home {
    std::string root;
    media_home() {
        root = make_temp_dir("mirevo_mlib.");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_VIDEOS_DIR", (root + "/Videos").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (root + "/Documents").c_str(), 1);
        fs::create_directories(root + "/Documents");
    }
    // Runs for the one static object at normal process exit, after the last test, so the tests can
    // share the tree and need not remove it themselves.
    ~media_home() { remove_tree(root); }
};
const media_home home;

// Path of a name directly below the media folder. The name is appended as it stands, without
// percent encoding or normalising, so media("..") keeps its dots and "#" stays "#".
std::string media(const std::string& name) {
    return std::string(mlib_media_dir()) + "/" + name;
}

// Writes or replaces a file in the media folder. The stream makes the file but no folders, so a
// name such as "cut.tdvideo/track-0/seg-index" needs its folder created first.
void put(const std::string& name, const std::string& text) {
    std::ofstream(media(name), std::ios::binary) << text;
}

std::string str(const char* s) {
    return s ? s : "<none>";
}

std::string take(char* heap) {
    std::string s = str(heap);
    free(heap);
    return s;
}

bool run_until(const std::function<bool()>& done) {
    return dispatch_main_run_until(done, kLimitNs);
}

// A movie with the program's keys, made by ffmpeg.
bool make_movie(const std::string& path, const std::map<std::string, std::string>& keys) {
    // The mov muxer keeps keys it does not know, such as com.tovarine.media-id, only with
    // use_metadata_tags. At 10 frames per second, 0.3 seconds give a movie of three frames.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 0.3 -c:v libx264 "
                      "-movflags use_metadata_tags";
    // Key and value are quoted together as one shell word, so spaces or shell characters in a
    // value cannot split the command.
    for (const auto& [k, v] : keys)
        cmd += " -metadata " + shell_quote(k + "=" + v);
    return run(cmd + " " + shell_quote(path)) == 0;
}

// Both values go in unescaped, so a caller passes text that is already valid inside an XML
// attribute. An empty target still writes the target element, with an empty url.
std::string link_text(const std::string& mid, const std::string& target) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<tdlink>\n\t<mid value=\"" + mid +
           "\"/>\n\t<target url=\"" + target + "\"/>\n</tdlink>\n";
}

// Observer that writes what it hears as short texts.
struct recorder : MediaLibraryDelegateW {
    std::vector<std::string> events;
    // Events hold the file name only, so expected lists do not depend on the temporary folder. The
    // text is copied at once, so no event refers to an entry after the library has dropped it.
    static std::string n(const _mlib_media* m) { return tdu_path_basename(m->path); }
    void mlibAddMedia(const _mlib_media* m) override { events.push_back("add " + n(m)); }
    void mlibRemoveMedia(const _mlib_media* m) override { events.push_back("remove " + n(m)); }
    void mlibRenameMedia(const _mlib_media* m) override { events.push_back("rename " + n(m)); }
    void mlibAddGroup(const _mlib_media* m) override { events.push_back("add-group " + n(m)); }
    void mlibRemoveGroup(const _mlib_media* m) override { events.push_back("remove-group " + n(m)); }
    // The first entry is the leader the group had, the second the one that takes over:
    // "rename-group video.mov journal.tdjrnl" says that the journal now leads.
    void mlibRenameGroup(const _mlib_media* a, const _mlib_media* b) override {
        events.push_back("rename-group " + n(a) + " " + n(b));
    }
};

// All tests of this fixture work in one media folder, as its path is fixed for the process. Each
// test therefore starts by emptying the folder and, except where the shared instance is the
// subject, builds its own MediaLibraryW.
class mlib_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch_main_init();
        // Must come before the deletion loop. ASSERT_EQ leaves SetUp when the folder is not the
        // expected one, so the loop cannot empty some other folder, such as the "/tmp" fallback.
        ASSERT_EQ(std::string(mlib_media_dir()), home.root + "/Videos/Tandrel");
        // Only the shared library may see leftovers of earlier tests.
        for (const auto& e : fs::directory_iterator(mlib_media_dir()))
            fs::remove_all(e.path());
    }
    // Waits until the library has checked everything it was given.
    static bool settle(MediaLibraryW& lib) {
        // The block may run inside waitProcessing when nothing is pending, or later from the main
        // loop. The flag covers both cases, and false means the time limit was reached first.
        bool idle = false;
        lib.waitProcessing([&] { idle = true; });
        return run_until([&] { return idle; });
    }
    static std::vector<std::string> names(const MediaLibraryW& lib) {
        std::vector<std::string> out;
        for (const _mlib_media* m : lib.listAllMedia())
            out.push_back(tdu_path_basename(m->path));
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A MID becomes a file name as "#", the percent-encoded MID and an optional extension: "A:B" with
// "mov" gives "#A%3AB.mov". The rows check both directions, and that a null MID yields no URL.
TEST_F(mlib_test, naming) {
    EXPECT_EQ(take(mlib_filename_from_mid("A:B", "mov")), "#A%3AB.mov");
    EXPECT_EQ(take(mlib_mid_from_filename("#A%3AB.mov")), "A:B");
    EXPECT_EQ(take(mlib_filename_from_mid("A:B", nullptr)), "#A%3AB");
    EXPECT_EQ(take(mlib_mid_from_filename("#A%3AB")), "A:B");
    // Without the leading "#" a name carries no MID, even if the rest looks encoded.
    EXPECT_EQ(take(mlib_mid_from_filename("A%3AB.mov")), "<none>");
    // The slashes are encoded, so a MID that looks like a path still gives one single file name
    // and cannot point into another folder.
    EXPECT_EQ(take(mlib_filename_from_mid("../x/y", "tdlink")), "#..%2Fx%2Fy.tdlink");
    EXPECT_EQ(take(mlib_url_from_mid("A B#")), "mid:A%20B%23");
    EXPECT_EQ(take(mlib_mid_from_url("mid:A%20B%23")), "A B#");
    // The scheme is matched by case: "MID:" is not taken for "mid:".
    EXPECT_EQ(take(mlib_mid_from_url("MID:A")), "<none>");
    EXPECT_EQ(take(mlib_url_from_mid(nullptr)), "<none>");
    EXPECT_EQ(take(mlib_file_url_from_path("/a b/#1.mov")), "file:///a%20b/%231.mov");
    EXPECT_EQ(take(mlib_path_from_file_url("file:///a%20b/%231.mov")), "/a b/#1.mov");
    // A file URL that names a host gives no path; only the form with an empty host does.
    EXPECT_EQ(take(mlib_path_from_file_url("file://elsewhere/x")), "<none>");
    char mid[64];
    // The result is the length without the terminator, so the buffer needs at least 37 bytes for
    // the 36 characters.
    EXPECT_EQ(mlib_new_mid(mid, sizeof mid), 36);

    struct row {
        std::vector<std::string> taken;
        const char* preferred;
        const char* want;
    } rows[] = {
        {{}, "clip.mov", "clip.mov"},
        {{"clip.mov"}, "clip.mov", "clip (1).mov"},
        {{"clip.mov", "clip (1).mov"}, "clip.mov", "clip (2).mov"},
        {{"clip"}, "clip", "clip (1)"},
    };
    for (const row& r : rows) {
        // Files of the row before would count as taken names and shift the numbers, so each row
        // starts with an empty folder.
        for (const auto& e : fs::directory_iterator(mlib_media_dir()))
            fs::remove_all(e.path());
        for (const std::string& t : r.taken)
            put(t, "x");
        char name[256];
        // The preferred name is kept if it is free. Otherwise the pattern goes in before the
        // extension and the number counts up from 1: with "clip.mov" and "clip (1).mov" present,
        // the result is "clip (2).mov".
        mlib_make_unique_name(name, sizeof name, r.preferred, " (%d)");
        EXPECT_STREQ(name, r.want);
    }
    // Names from peers never leave the media folder.
    for (const char* bad : {"", ".", "..", "../x.mov", "a/b.mov", "/etc/passwd"}) {
        SCOPED_TRACE(bad);
        // The buffer starts with text so that the check for "" proves the refusal clears it; a
        // caller that ignores the error then finds no old name in it.
        char buf[256] = "untouched";
        EXPECT_EQ(mlib_make_unique_name(buf, sizeof buf, bad, " (%d)"), TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(mlib_get_media_path(buf, sizeof buf, bad), TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_EQ(mlib_get_in_progress_path(buf, sizeof buf, bad), TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_FALSE(mlib_media_file_exists(bad));
        EXPECT_EQ(MediaLibraryW::newMediaURLWithPreferredName(bad, " (%d)"), std::nullopt);
    }
    put("clip.mov", "x");
    // The same choice of name, but returned as a file URL: "clip (1).mov" has its space and both
    // parentheses percent-encoded.
    EXPECT_EQ(MediaLibraryW::newMediaURLWithPreferredName("clip.mov", " (%d)"),
              take(mlib_file_url_from_path(mlib_media_dir())) + "/clip%20%281%29.mov");
    char dir[1024];
    // The rows above emptied the media folder, so the call itself has to create this subfolder,
    // not merely name it.
    EXPECT_EQ(mlib_get_in_progress_dir(dir, sizeof dir), 0);
    EXPECT_TRUE(tdu_is_dir(dir));
    EXPECT_EQ(std::string(dir), media("In progress"));
}

// The lite signature equals Python's zlib.crc32 over the size (8 bytes,
// little-endian), the first MiB and the last 126,976 bytes.
TEST_F(mlib_test, signature_against_python) {
    if (!media_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    struct row {
        const char* name;
        int64_t size;  // -1: the three bytes "abc"
        uint32_t want; // 0: only Python's value
    } rows[] = {
        {"empty", 0, 0x6522DF69u},       {"abc", -1, 0x38004F3Du},  {"one MiB", 1048576, 0},
        {"one MiB and one", 1048577, 0}, {"1,100,000", 1100000, 0}, {"two MiB", 2 * 1048576, 0},
    };
    // The reference calculation. The tail starts at max(h, n-126976), so it does not overlap the
    // head. For n = 1,100,000 the tail is the 51,424 bytes after the first MiB; for two MiB it
    // starts at 1,970,176 and the 921,600 bytes between head and tail are left out.
    const char* py = "import sys,zlib\n"
                     "d=open(sys.argv[1],'rb').read(); n=len(d); h=min(n,1048576); t=max(h,n-126976)\n"
                     "print('%08x' % zlib.crc32(n.to_bytes(8,'little')+d[:h]+d[t:]))\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = home.root + "/sig.bin";
        std::vector<uint8_t> data;
        if (r.size < 0) {
            data = {'a', 'b', 'c'};
        } else {
            data.resize(size_t(r.size));
            // Varied bytes let a wrong offset or length show in the checksum, which a file of
            // equal bytes could hide. The pattern depends on the index alone, so each run signs
            // the same data.
            for (size_t i = 0; i < data.size(); i++)
                data[i] = uint8_t((i * 2654435761u) >> 13);
        }
        media_test::write_bytes(path, data);
        uint32_t crc = 0;
        ASSERT_EQ(mlib_file_signature_lite(path.c_str(), &crc), 0);
        std::string out = run_python(py, {path});
        char hex[16];
        // Eight digits with leading zeros and a newline, the same form as Python's '%08x' with
        // print, so the output can be compared as text.
        snprintf(hex, sizeof hex, "%08x\n", crc);
        EXPECT_EQ(out, hex);
        // For the two smallest inputs the value is also written down, so an error shared by both
        // calculations would still be noticed.
        if (r.want) {
            EXPECT_EQ(crc, r.want);
        }
    }
    uint32_t crc = 0;
    // The signature is for plain files: a folder fails with a negative result even when it is
    // named like a recording, and so does a missing path.
    fs::create_directories(home.root + "/rec.tdvideo");
    EXPECT_LT(mlib_file_signature_lite((home.root + "/rec.tdvideo").c_str(), &crc), 0);
    EXPECT_LT(mlib_file_signature_lite((home.root + "/missing").c_str(), &crc), 0);
}

// What becomes an entry, with which type, MID, group and live count.
TEST_F(mlib_test, entries_of_the_media_folder) {
    // Each row is one file or folder with the entry expected for it. With entry false the
    // remaining fields are not looked at, because there is nothing to compare.
    struct row {
        const char* name;
        std::string text; // a file's content; "/" makes a folder
        bool entry;
        int32_t type;
        const char* mid;
        const char* gid;
        int32_t live_count;
    } rows[] = {
        {"notes.txt", "hello", true, 0, nullptr, nullptr, 0},
        {"rec.tdvideo", "/", true, 0, nullptr, nullptr, 0},
        {"REC2.TDVIDEO", "/", true, 0, nullptr, nullptr, 0},
        {"rec", "/", false, 0, nullptr, nullptr, 0},
        {"rec.tdvideo2", "/", false, 0, nullptr, nullptr, 0},
        {"In progress", "/", false, 0, nullptr, nullptr, 0},
        {"#M%3A1.bin", "x", true, 0, "M:1", nullptr, 0},
        {"j1.tdjrnl", "<tdjrnl version=\"2.0\"><x/></tdjrnl>", false, 0, nullptr, nullptr, 0},
        {"j2.tdjrnl", "<tdjrnl version=\"3.0\"><gid value=\"G\"/></tdjrnl>", false, 0, nullptr, nullptr, 0},
        {"j3.tdjrnl",
         "<tdjrnl version=\"2.0\"><meta><gid value=\"G3\"/></meta><mstart/><mstart live=\"no\"/>"
         "<mstart live=\"YES\"/></tdjrnl>",
         true, 8, "G3", "G3", 2},
        {"j4.tdjrnl", "", false, 0, nullptr, nullptr, 0},
        {"#L.tdlink", link_text("L", ""), false, 0, nullptr, nullptr, 0},
        {"#K.tdlink", link_text("K", "mid:X"), true, 14, "K", nullptr, 0},
        {"a.tdart", "<tdart><mid value=\"ART\"/></tdart>", true, 11, "ART", nullptr, 0},
        {"b.tdsrc", "<tdsrc/>", true, 12, nullptr, nullptr, 0},
        {"c.tdfx", "not xml at all <", true, 13, nullptr, nullptr, 0},
        {"broken.mov", "not a movie", true, 0, nullptr, nullptr, 0},
        // Segmented recordings: listed once a segment is indexed.
        {"ended.tdvideo", "/", false, 0, nullptr, nullptr, 0},
        {"cut.tdvideo", "/", false, 0, nullptr, nullptr, 0},
        {"done.tdvideo", "/", true, 0, nullptr, nullptr, 0},
    };
    for (const row& r : rows) {
        if (r.text == "/")
            fs::create_directories(media(r.name));
        else
            put(r.name, r.text);
    }
    // The segment folders must exist before put writes their index files, since put creates no
    // folders.
    for (const char* track : {"ended.tdvideo/track-0", "cut.tdvideo/track-0", "done.tdvideo/track-0"})
        fs::create_directories(media(track));
    // Three states of an index: empty, a line broken off before its newline, and one complete
    // line. Only the last makes its recording an entry, while "rec.tdvideo", which has no index at
    // all, is listed as well.
    put("ended.tdvideo/track-0/seg-index", "");
    put("cut.tdvideo/track-0/seg-index", "seg-0.m");
    put("done.tdvideo/track-0/seg-index", "seg-0.mov\n");
    MediaLibraryW lib;
    lib.rescan();
    ASSERT_TRUE(settle(lib));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const _mlib_media* m = lib.mediaWithPath(media(r.name));
        // Presence is asserted first because the checks below read through the pointer. Rows that
        // expect no entry stop at the next line.
        ASSERT_EQ(m != nullptr, r.entry);
        if (!m) continue;
        EXPECT_EQ(m->type, r.type);
        // For a journal the MID expected is its group id: "j3.tdjrnl" has "G3" in both fields.
        EXPECT_EQ(str(m->mid), str(r.mid));
        EXPECT_EQ(str(m->group_id), str(r.gid));
        // "j3.tdjrnl" has three mstart elements and a count of 2: the one without a live attribute
        // and the one with "YES" count, the one with "no" does not.
        EXPECT_EQ(m->live_count, r.live_count);
    }
}

// Malformed files found in the media folder: the XML parser prints nothing
// itself (it used to write several lines on standard error per fault, at
// any rate, also for bytes not valid in the declared encoding); a file that is refused, and an XMP packet cut
// short, give one line; what a cut file held before its fault counts.
TEST_F(mlib_test, malformed_files_give_one_line) {
    // The packet breaks off inside the Channel element, after the MediaID attribute was complete.
    // The entry is therefore expected to have the MID "X1" although the packet is reported as bad.
    const std::string cut_xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                                "xmlns:tdl=\"" +
                                std::string(TDLXMP_NS_URI) + "\" tdl:MediaID=\"X1\"><tdl:Channel>3";
    // Wraps the cut packet in movie data, so the fault is met through the metadata path of a
    // ".mov" file and not by reading an XML file directly.
    const qtf_test::bytes xmp_movie =
        qtf_test::xmp_movie(reinterpret_cast<const uint8_t*>(cut_xmp.data()), cut_xmp.size());
    struct row {
        const char* name;
        std::string text;
        bool entry;
        const char* mid;
        std::string line; // the one line logged, "" for none
    } rows[] = {
        {"#B1.tdlink", "<tdlink><mid value=\"B1\"/><target url=\"mid:X", false, nullptr,
         "bad link format in " + media("#B1.tdlink")},
        {"#B2.tdlink", link_text("B2", "mid:X") + "<", false, nullptr,
         "bad link format in " + media("#B2.tdlink")},
        {"#B3.tdlink", link_text("B3", "mid:X").substr(0, link_text("B3", "mid:X").rfind("</")), true, "B3",
         ""},
        // Bytes that are not valid in the declared encoding.
        {"#B4.tdlink",
         "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><tdlink><mid value=\"\x8e\xff\xff\"/></tdlink>", false,
         nullptr, "bad link format in " + media("#B4.tdlink")},
        {"b3.tdjrnl", "<tdjrnl version=\"2.0\"><gid value=\"G\"", false, nullptr,
         "mlib: bad journal format in " + media("b3.tdjrnl") + " (not well-formed)"},
        {"b4.tdjrnl", "<tdjrnl version=\"2.0\"><gid value=\"G4\"/><mstart/>", true, "G4", ""},
        {"b5.tdjrnl", "<tdjrnl version=\"3.0\"><gid value=\"G\"/></tdjrnl>", false, nullptr,
         "mlib: bad journal format in " + media("b5.tdjrnl")},
        {"b6.tdart", "<tdart><mid value=\"A", true, nullptr, ""},
        {"b7.mov", std::string(xmp_movie.begin(), xmp_movie.end()), true, "X1",
         "media_metadata: bad XMP packet in " + media("b7.mov")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        put(r.name, r.text);
        // Standard error and the program's log are captured separately: the log may hold the one
        // expected line, while standard error must stay empty. Both captures have to start before
        // the load.
        testing::internal::CaptureStderr();
        tdu_log_capture_start();
        // Loads the one file without a library, so no other file or scan can add lines. The result
        // belongs to the caller and is null for a refused file.
        _mlib_media* m = mlib_media_load(media(r.name).c_str());
        std::string lines = tdu_log_capture_take();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(lines, r.line.empty() ? "" : r.line + "\n");
        EXPECT_EQ(m != nullptr, r.entry);
        EXPECT_EQ(str(m ? m->mid : nullptr), str(r.mid));
        // Called for refused rows too, where the pointer is null.
        mlib_media_free(m);
        fs::remove(media(r.name));
    }
}

// A video recording leads its group until its journal arrives; the lead
// comes back to it when the journal goes; the group ends with the video.
TEST_F(mlib_test, groups_and_leaders) {
    if (!media_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(
        make_movie(media("video.mov"), {{"com.tovarine.group-id", "G"}, {"com.tovarine.media-id", "V"}}));
    MediaLibraryW lib;
    auto obs = std::make_shared<recorder>();
    lib.addDelegate(obs, true);
    // The file is examined after this call returns, so settle has to come before the next step.
    // Otherwise the journal could arrive before the video leads the group, and the order of events
    // below would not be fixed.
    lib.notifyAddedFile(media("video.mov"));
    ASSERT_TRUE(settle(lib));
    put("journal.tdjrnl", "<tdjrnl version=\"2\"><gid value=\"G\"/></tdjrnl>");
    lib.notifyAddedFile(media("journal.tdjrnl"));
    ASSERT_TRUE(settle(lib));
    EXPECT_EQ(lib.listMediaInGroup("G").size(), 2u);
    // The file goes first and the library is told afterwards. Removal needs no settle: the next
    // lines already look at the new leader.
    fs::remove(media("journal.tdjrnl"));
    lib.notifyRemovedFile(media("journal.tdjrnl"));
    ASSERT_TRUE(lib.mediaWithMID("V"));
    EXPECT_TRUE(lib.mediaWithMID("V")->leader);
    lib.notifyRemovedFile(media("video.mov"));
    // The order is part of the check. A group is announced before its first member, a new leader
    // before its own entry is added, and a leaving leader's entry goes before the lead passes on.
    // The group ends last.
    EXPECT_EQ(obs->events, (std::vector<std::string>{
                               "add-group video.mov",
                               "add video.mov",
                               "rename-group video.mov journal.tdjrnl",
                               "add journal.tdjrnl",
                               "remove journal.tdjrnl",
                               "rename-group journal.tdjrnl video.mov",
                               "remove video.mov",
                               "remove-group video.mov",
                           }));
    // An observer added with update hears the current state; one that was
    // never added is not removed; one that went away is skipped.
    lib.notifyAddedFile(media("video.mov"));
    ASSERT_TRUE(settle(lib));
    auto late = std::make_shared<recorder>();
    // With update set, the replay is complete when addDelegate returns; the events are compared
    // with no wait in between.
    lib.addDelegate(late, true);
    EXPECT_EQ(late->events, (std::vector<std::string>{"add-group video.mov", "add video.mov"}));
    // Removing with update set could send closing events to the observer, so the unknown one must
    // be ignored and the others must hear nothing.
    recorder stranger;
    lib.removeDelegate(&stranger, true);
    EXPECT_EQ(late->events.size(), 2u);
    // Drops the test's own reference before the next notification, which then has to pass over
    // this observer and still reach the first one.
    late.reset();
    lib.notifyRemovedFile(media("video.mov"));
    lib.removeDelegate(obs.get(), true);
    EXPECT_EQ(obs->events.back(), "remove-group video.mov");
}

// Deleting a movie and a whole segmented recording; a file that cannot be
// deleted is reported as a failure; the prefered entry of a MID.
TEST_F(mlib_test, lookup_and_deletion) {
    if (!media_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    // No keys are written, so "REC" comes from the file name "#REC.mov". The link file below has
    // the same MID, which makes two entries compete for it.
    ASSERT_TRUE(make_movie(media("#REC.mov"), {}));
    put("#REC.tdlink", link_text("REC", "mid:OTHER"));
    fs::create_directories(media("take.tdvideo/track-0"));
    put("take.tdvideo/info.json", "{}");
    put("take.tdvideo/track-0/seg-0.mov", "x");
    MediaLibraryW lib;
    auto obs = std::make_shared<recorder>();
    lib.addDelegate(obs, false);
    lib.rescan();
    ASSERT_TRUE(settle(lib));
    const _mlib_media* rec = lib.mediaWithMID("REC");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->type, 2) << "the recording wins over the link";

    // The pointer is used for this one call only. Afterwards the MID is looked up afresh, because
    // the entry behind it has been deleted.
    EXPECT_EQ(lib.deleteMedia(rec), 0);
    EXPECT_FALSE(tdu_file_exists(media("#REC.mov").c_str()));
    ASSERT_TRUE(lib.mediaWithMID("REC"));
    EXPECT_EQ(lib.mediaWithMID("REC")->type, 14) << "only the link is left";

    // The recording is a folder with files in nested folders, and the call has to remove the whole
    // tree. The rescan that follows shows that nothing of it is left to be found.
    EXPECT_EQ(lib.deleteMedia(lib.mediaWithPath(media("take.tdvideo"))), 0);
    EXPECT_FALSE(tdu_file_exists(media("take.tdvideo").c_str()));
    lib.rescan();
    ASSERT_TRUE(settle(lib));
    EXPECT_EQ(lib.mediaWithPath(media("take.tdvideo")), nullptr);

    put("stuck.bin", "x");
    lib.rescan();
    ASSERT_TRUE(settle(lib));
    // An immutable file cannot be unlinked, not even by its owner or root. Setting the flag needs
    // privileges and support from the file system, so the rest is skipped where that fails.
    if (run("chattr +i " + shell_quote(media("stuck.bin"))) != 0)
        GTEST_SKIP() << "chattr +i is not possible here";
    tdu_log_capture_start();
    int32_t rv = lib.deleteMedia(lib.mediaWithPath(media("stuck.bin")));
    std::string out = tdu_log_capture_take();
    // The flag is cleared before the results are checked. While it is set, neither the next SetUp
    // nor the removal of the temporary tree could delete the file.
    run("chattr -i " + shell_quote(media("stuck.bin")));
    EXPECT_LT(rv, 0);
    EXPECT_EQ(out, "mlib: WARNING: not able to delete file " + media("stuck.bin") + "\n");
    EXPECT_TRUE(tdu_file_exists(media("stuck.bin").c_str()));
}

// Link files: written as six lines, every attribute value escaped, read
// back; the same URL gives the same link; "phid:" links take their id.
TEST_F(mlib_test, link_files) {
    MediaLibraryW lib;
    std::optional<std::string> mid = lib.createLinkWithURL("http://example.com/a?b=1&c=\"2\"");
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->size(), 36u);
    // The second call must find the link made by the first and return its MID, not generate a new
    // one.
    EXPECT_EQ(lib.createLinkWithURL("http://example.com/a?b=1&c=\"2\""), mid);
    // The id after "phid:" is percent-decoded before it becomes the MID, so "ab%20c" gives "ab c".
    EXPECT_EQ(lib.createLinkWithURL("phid:ab%20c"), "ab c");
    // Quotes, "&" and "<" appear in the MID and the target, so one file shows the escaping of both
    // attributes, and the file name shows the percent encoding of the same MID.
    lib.createLinkWithURL("mid:X<&Y", "a&b\"<c");
    std::string name = take(mlib_filename_from_mid("a&b\"<c", "tdlink"));
    std::string text = read_file(media(name));
    // The comparison stops at the origin line, whose content is not checked here. The closing tag
    // is checked on its own through the last ten characters, "</tdlink>" and a newline.
    EXPECT_EQ(text.substr(0, text.find("\t<origin")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<tdlink>\n\t<mid "
              "value=\"a&amp;b&quot;&lt;c\"/>\n"
              "\t<target url=\"mid:X&lt;&amp;Y\"/>\n");
    EXPECT_EQ(text.substr(text.size() - 10), "</tdlink>\n");
    if (media_test::have_tool("xmllint")) {
        EXPECT_EQ(run("xmllint --noout " + shell_quote(media(name))), 0);
    }
    _mlib_media* back = mlib_media_load(media(name).c_str());
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->mid, "a&b\"<c");
    EXPECT_STREQ(back->target_url, "mid:X<&Y");
    mlib_media_free(back);
    // The new link is known to its library at once, without a rescan or a wait.
    EXPECT_TRUE(lib.mediaWithMID("a&b\"<c"));
    // A scan finds the same link in the file.
    MediaLibraryW again;
    again.rescan();
    ASSERT_TRUE(settle(again));
    ASSERT_TRUE(again.mediaWithMID("a&b\"<c"));
    EXPECT_STREQ(again.mediaWithMID("a&b\"<c")->target_url, "mid:X<&Y");
    // Four calls, three entries: the web address was linked twice under one MID, and the "phid:"
    // and "mid:" links add one each.
    EXPECT_EQ(lib.listAllMedia().size(), 3u);
}

// The flag is kept apart from the URL because an empty URL is a valid answer: it means the
// resolution ended without a target.
struct resolve_result {
    bool done = false;
    std::optional<std::string> url;
};

// Resolves through the default resolver's holders; waits on the main loop.
std::optional<std::string> prepare_and_wait(const std::string& url) {
    // Shared with the callback, which holds its own reference. If the wait times out and the
    // callback runs later, it still writes to live memory.
    auto result = std::make_shared<resolve_result>();
    URLResolverW::prepare(url, [result](std::shared_ptr<URLHolderW> h) {
        result->done = true;
        result->url = h->resolvedURL();
    });
    EXPECT_TRUE(run_until([&] { return result->done; }));
    return result->url;
}

// "mid:" resolution over the shared library: a recording announced before
// any scan, links, chains, loops and links that lead out of the media folder.
TEST_F(mlib_test, mid_resolution) {
    if (!media_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(make_movie(media("#REC.mov"), {{"com.tovarine.media-id", "REC"}}));
    // The file name holds no MID here, so "REC2" can be found only through the metadata key.
    ASSERT_TRUE(make_movie(media("other.mov"), {{"com.tovarine.media-id", "REC2"}}));
    put("#L1.tdlink", link_text("L1", "mid:L2"));
    put("#L2.tdlink", link_text("L2", "mid:REC"));
    put("#A.tdlink", link_text("A", "mid:B"));
    put("#B.tdlink", link_text("B", "mid:A"));
    put("#SELF.tdlink", link_text("SELF", "mid:SELF"));
    put("#PW.tdlink", link_text("PW", "file:///etc/passwd"));
    // The text begins with the media folder's path but climbs out: Videos/Tandrel/../../Documents
    // is the Documents folder beside Videos. Comparing the start of the path alone would let it
    // through.
    put("#UP.tdlink", link_text("UP", "file://" + media("..") + "/../Documents"));
    put("#IN.tdlink", link_text("IN", take(mlib_file_url_from_path(media("other.mov").c_str()))));
    put("#TOPW.tdlink", link_text("TOPW", "mid:PW"));
    // The path lies inside the media folder, but the URL names a host, so this link must give
    // nothing.
    put("#HO.tdlink", link_text("HO", "file://elsewhere" + media("other.mov")));

    // The shared library knows only what was announced until a "mid:" URL
    // is prepared.
    _mlib* shared = mlib_get_shared();
    // Announces the recording in the two steps a writer would use, start and finish. This alone
    // lets "mid:REC" be found, while automatic detection is still off.
    mlib_start_adding_file(shared, media("#REC.mov").c_str());
    mlib_finish_adding_file(shared, media("#REC.mov").c_str());
    EXPECT_FALSE(mlib_is_auto_detection_enabled(shared));
    std::string rec_url = take(mlib_file_url_from_path(mlib_media_dir())) + "/%23REC.mov";
    EXPECT_EQ(prepare_and_wait("mid:REC"), rec_url);
    // Preparing the "mid:" URL has switched detection on. That is how the files written above,
    // which were not announced, become known for the rows below.
    EXPECT_TRUE(mlib_is_auto_detection_enabled(shared));

    // "L1" takes two steps, over "L2" to the recording. "A" and "B" point at each other and give
    // nothing, while "SELF", whose target is its own URL, comes back unchanged. "TOPW" shows that
    // a chain is refused for where it ends, not only for its first step.
    struct row {
        const char* mid;
        std::optional<std::string> want;
    } rows[] = {
        {"REC", rec_url},
        {"L2", rec_url},
        {"L1", rec_url},
        {"A", std::nullopt},
        {"B", std::nullopt},
        {"SELF", "mid:SELF"},
        {"PW", std::nullopt},
        {"TOPW", std::nullopt},
        {"UP", std::nullopt},
        {"HO", std::nullopt},
        {"IN", take(mlib_file_url_from_path(media("other.mov").c_str()))},
        {"REC2", take(mlib_file_url_from_path(media("other.mov").c_str()))},
        {"NOPE", std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mid);
        std::string url = "mid:" + std::string(r.mid);
        EXPECT_EQ(prepare_and_wait(url), r.want);
        // The direct call must agree with the prepared answer. It comes second, after preparation
        // has had the main loop to finish its work.
        EXPECT_EQ(URLResolverW::resolve(url), r.want);
        EXPECT_TRUE(URLResolverW::mustBePrepared(url));
    }
    EXPECT_EQ(URLResolverW::resolve("http://x/y"), "http://x/y");
    EXPECT_FALSE(URLResolverW::mustBePrepared("http://x/y"));
    EXPECT_EQ(prepare_and_wait("http://x/y"), "http://x/y");
    EXPECT_FALSE(URLResolverW::mustBePrepared(std::nullopt));

    // The facade of the shared library.
    std::shared_ptr<MediaLibraryW> w = MediaLibraryW::sharedInstance();
    EXPECT_TRUE(w->contains("mid:REC"));
    EXPECT_FALSE(w->contains("mid:NOPE"));
    const std::string root_url = take(mlib_file_url_from_path(home.root.c_str()));
    // The file does not exist; a place below the documents folder is enough for the answer.
    EXPECT_TRUE(w->contains(root_url + "/Documents/a.txt"));
    // The URL starts in the documents folder, but its ".." leads back to the videos, so it does
    // not count as contained.
    EXPECT_FALSE(w->contains(root_url + "/Documents/../Videos/Tandrel/%23REC.mov"));
    // The recording is contained as "mid:REC" but not under its file URL.
    EXPECT_FALSE(w->contains(take(mlib_file_url_from_path(media("#REC.mov").c_str()))));
    EXPECT_FALSE(w->contains(std::nullopt));
    EXPECT_FALSE(w->contains("http://x/y"));
}

TEST_F(mlib_test, resolver_tree_and_resources) {
    std::string res = home.root + "/res";
    fs::create_directories(res);
    std::ofstream(res + "/test-slide.png") << "png";
    // Set before the resolver for resources is created and removed at the end, so later tests do
    // not see this folder.
    setenv(TDU_APL_RESOURCES_ENV, res.c_str(), 1);
    c3_ref<url_resolver_alt> alt = url_resolver_alt_create();
    c3_ref<url_resolver_res> rr = url_resolver_res_create();
    url_resolver_alt_add(alt.get(), rr.get());
    URLResolverW w(alt.get(), false);
    struct row {
        const char* url;
        std::optional<std::string> want;
    } rows[] = {
        {"res:test-slide", take(mlib_file_url_from_path(res.c_str())) + "/test-slide.png"},
        {"res:test-image", std::nullopt}, // in the table, but not installed
        {"res:nothing", std::nullopt},
        {"http://x/", "http://x/"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        c3_ref<c3_string> s = c3_string_create(r.url);
        c3_ref<c3_string> got = alt->resolve(s.get());
        // A null reference from the tree stands for "no target" and is turned into an empty
        // optional, so both ways of resolving are compared with the same expected value.
        EXPECT_EQ(got ? std::optional<std::string>(got->buf) : std::nullopt, r.want);
        std::shared_ptr<URLHolderW> h = w.prepare(std::string(r.url));
        bool done = false;
        // The holder is kept in a local variable until the callback has run, and is asked for its
        // result only after that.
        h->invokeWhenResolved([&] { done = true; });
        ASSERT_TRUE(run_until([&] { return done; }));
        EXPECT_EQ(h->resolvedURL(), r.want);
        // The original URL stays available for the rows that resolve to nothing, too.
        EXPECT_EQ(h->originalURL(), r.url);
    }
    unsetenv(TDU_APL_RESOURCES_ENV);
}

TEST_F(mlib_test, wait_processing_and_labels) {
    MediaLibraryW lib;
    bool ran = false;
    lib.waitProcessing([&] { ran = true; });
    // No file was given to this library, so the callback has to run before waitProcessing returns;
    // the main loop is not run here.
    EXPECT_TRUE(ran);
    struct row {
        const char* (*fn)();
        const char* key;
    } rows[] = {
        {mlib_localized_text_for_journal, "media-lib.text.Journal"},
        {mlib_localized_text_for_angle, "media-lib.text.Angle"},
        {mlib_localized_text_for_audio_channel, "media-lib.text.Audio"},
        {mlib_localized_text_for_part, "media-lib.text.Part"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key);
        const char* text = r.fn();
        // 31 bytes and the terminator fill a label storage of 32 bytes.
        EXPECT_LE(strlen(text), 31u);
        EXPECT_STRNE(text, r.key) << "the English table has the key";
        // This compares pointers, not text: a second call has to return the same storage.
        EXPECT_EQ(r.fn(), text);
    }
    char storage[32];
    // The longest label that fits: 31 ASCII characters and the terminator take all 32 bytes.
    _mlib_copy_label("1234567890123456789012345678901", storage);
    EXPECT_STREQ(storage, "1234567890123456789012345678901");
    // 31 characters, 32 bytes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit counts bytes: the accented letter takes two, so with the 30 digits and the
    // terminator 33 bytes would be needed. The literal is split because a hex escape takes in
    // following hex digits, and the "2" would otherwise become part of it.
    EXPECT_DEATH(_mlib_copy_label("\xc3\xa9"
                                  "234567890123456789012345678901",
                                  storage),
                 "resource text to long");
}

// The test program prints what the library finds, resolves and signs, for
// any folder it is given: a link leads only to a file inside that folder.
TEST_F(mlib_test, mlib_dump_program) {
    std::string dump = std::string(MIREVO_BINARY_DIR) + "/tests/library/mlib_dump";
    std::string dir = home.root + "/dump";
    fs::create_directories(dir);
    auto at = [&](const std::string& name) { return dir + "/" + name; };
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(at(name), std::ios::binary) << text;
    };
    // The same three bytes as the "abc" row of the signature test, so the program has to print the
    // checksum written down there, 38004f3d.
    write("#M1.bin", "abc");
    write("#LK.tdlink", link_text("LK", "mid:M1"));
    write("#LF.tdlink", link_text("LF", take(mlib_file_url_from_path(at("#M1.bin").c_str()))));
    write("#PW.tdlink", link_text("PW", "file:///etc/passwd"));
    write("#HO.tdlink", link_text("HO", "file://elsewhere" + at("#M1.bin")));
    write("#J.tdjrnl", "<tdjrnl version=\"2.0\"><meta><gid value=\"G\"/></meta></tdjrnl>");
    write("empty.bin", "");
    std::string out;
    // Exit status 0 is expected although some requests fail: an unresolved MID and a file without
    // a signature are reported in the output and do not make the program fail.
    ASSERT_EQ(run(shell_quote(dump) + " --media-dir " + shell_quote(dir) +
                      " --resolve LK --resolve LF --resolve PW --resolve HO --resolve ZZ --signature " +
                      shell_quote(at("#M1.bin")) + " --signature " + shell_quote(at("empty.bin")) +
                      " --signature " + shell_quote(at("none")) + " --signature " + shell_quote(dir),
                  &out),
              0)
        << out;
    std::string m1_url = take(mlib_file_url_from_path(dir.c_str())) + "/%23M1.bin";
    // Each line is searched for on its own, so the order of the output is left open. The journal
    // is named "#J.tdjrnl" but is listed with the MID "G", as its group id takes precedence over
    // the name.
    for (const std::string& line : std::vector<std::string>{
             "entry path=" + at("#M1.bin") + " mid=M1 gid=- type=0 channel=-1 leader=0\n",
             "entry path=" + at("#LK.tdlink") + " mid=LK gid=- type=14 channel=-1 leader=0\n",
             "entry path=" + at("#J.tdjrnl") + " mid=G gid=G type=8 channel=-1 leader=1\n",
             "entry path=" + at("empty.bin") + " mid=- gid=- type=0 channel=-1 leader=0\n",
             "resolve mid=LK url=" + m1_url + "\n",
             "resolve mid=LF url=" + m1_url + "\n",
             "resolve mid=PW url=none\n",
             "resolve mid=HO url=none\n",
             "resolve mid=ZZ url=none\n",
             "signature path=" + at("#M1.bin") + " crc=38004f3d\n",
             "signature path=" + at("empty.bin") + " crc=6522df69\n",
             "signature path=" + at("none") + " error=-1028\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
    // A folder has no signature.
    EXPECT_NE(out.find("signature path=" + dir + " error="), std::string::npos) << out;
}

} // namespace
