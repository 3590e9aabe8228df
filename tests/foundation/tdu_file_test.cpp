/*
 * Runs the file helpers against the real file system: temporary names, listing and removal, kinds
 * and sizes, copies and moves, stream and descriptor transfers, line reading and lock files. Tests
 * of the fixture build their paths with at() inside a fresh folder, so they share no files.
 * Failures mostly come back as negative codes, many of them mapped from errno, and the tests pin
 * the exceptions, such as the plain -1 of a failed copy. The lock tests also look from outside,
 * through a Python child and lslocks, because locks have to work between processes.
 */
#include "foundation/tdu_file.hpp"

#include "foundation/tdu_err.hpp"
#include "support/py_child.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// True when text is head, one or more decimal digits, then tail.
bool is_numbered_name(const std::string& text, const std::string& head, const std::string& tail) {
    // Demands at least one character between head and tail, and keeps the size subtractions below
    // from wrapping around.
    if (text.size() <= head.size() + tail.size()) return false;
    if (text.compare(0, head.size(), head) != 0) return false;
    if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
    for (size_t i = head.size(); i < text.size() - tail.size(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Each test works in a fresh folder that is removed afterwards (by the shell
// tool, not by the code under test).
class tdu_file : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. With an empty root, at("x") would
        // be "/x", outside any test folder.
        root = make_temp_dir("tdu_file_test.");
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override { remove_tree(root); }
    // The name may contain slashes, but folders on the way must exist already.
    std::string at(const std::string& name) const { return root + "/" + name; }
    std::string root;
};

TEST_F(tdu_file, TempDirFromEnvironment) {
    struct row {
        const char* tmpdir; // nullptr: unset
        int32_t size;
        int32_t result;
        const char* text;
    };
    // One trailing slash is taken off, so "/a//" becomes "/a/" and "/" becomes empty, which is an
    // error. A result that is too long is cut instead of refused: with size 4, three characters
    // and the terminator remain.
    const row rows[] = {
        {nullptr, 64, 4, "/tmp"},
        {"/tmp/", 64, 4, "/tmp"},
        {"/var/tmp", 64, 8, "/var/tmp"},
        {"/a//", 64, 3, "/a/"},
        {"/", 64, TDU_ERR_ILLEGAL_ARGUMENT, ""},
        {"", 64, TDU_ERR_ILLEGAL_ARGUMENT, ""},
        {"/var/tmp/", 4, 3, "/va"},
    };
    for (const row& r : rows) {
        env_var e("TMPDIR", r.tmpdir);
        char buf[64] = "";
        int32_t n = tdu_get_temp_dir(buf, r.size);
        EXPECT_EQ(n, r.result) << (r.tmpdir ? r.tmpdir : "(unset)");
        // After an error only the code counts; the buffer is not looked at.
        if (n >= 0) {
            EXPECT_STREQ(buf, r.text);
        }
    }
}

TEST_F(tdu_file, CreateTempFileAndFolder) {
    // The slash at the end must not be doubled in the paths, which the name checks below would
    // notice.
    env_var e("TMPDIR", (root + "/").c_str());
    char a[256], b[256];
    ASSERT_EQ(tdu_create_temp_file(a, sizeof a, "rec-", ".tmp"), 0);
    ASSERT_EQ(tdu_create_temp_file(b, sizeof b, "rec-", ".tmp"), 0);
    // Equal prefix and suffix must still give two different files.
    EXPECT_STRNE(a, b);
    EXPECT_TRUE(is_numbered_name(a, root + "/rec-", ".tmp")) << a;
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner has access, which matters in a temporary folder shared with other users. The
    // folder below additionally has the execute bit that is needed to enter it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    char d[256];
    ASSERT_EQ(tdu_create_temp_dir(d, sizeof d, "seg-", ".d"), 0);
    EXPECT_TRUE(is_numbered_name(d, root + "/seg-", ".d")) << d;
    ASSERT_EQ(stat(d, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A buffer too small for the path: an error, and nothing is left behind.
    char small[8];
    EXPECT_EQ(tdu_create_temp_file(small, sizeof small, "rec-", ".tmp"), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(tdu_create_temp_dir(small, sizeof small, "rec-", ".tmp"), TDU_ERR_ILLEGAL_ARGUMENT);
    int entries = 0;
    // Counts what is in the folder, passing the counter through the context pointer.
    EXPECT_EQ(tdu_enum_files(
                  root.c_str(),
                  [](const char*, void* ctx) -> int32_t {
                      ++*static_cast<int*>(ctx);
                      return 0;
                  },
                  &entries),
              0);
    // "." and ".." are reported as well, and the calls above left two files and one folder.
    EXPECT_EQ(entries, 2 + 3);

    // A folder that cannot be written into: the open error, not endless tries.
    env_var e2("TMPDIR", at("missing").c_str());
    EXPECT_LT(tdu_create_temp_file(a, sizeof a, "x", ""), 0);
    EXPECT_LT(tdu_create_temp_dir(a, sizeof a, "x", ""), 0);
    // This is the root folder row of the table above: its error has to come through the creating
    // function unchanged.
    env_var e3("TMPDIR", "/");
    EXPECT_EQ(tdu_create_temp_file(a, sizeof a, "x", ""), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST_F(tdu_file, RemoveDirNeverLeavesTheTree) {
    // Outside the tree: a folder and a file that links inside point to.
    ASSERT_EQ(tdu_mkdir(at("outside").c_str()), 0);
    write_file(at("outside/keep.txt"), "keep");
    ASSERT_EQ(tdu_mkdir(at("tree").c_str()), 0);
    ASSERT_EQ(tdu_mkdir(at("tree/a").c_str()), 0);
    ASSERT_EQ(tdu_mkdir(at("tree/a/b").c_str()), 0);
    write_file(at("tree/top.txt"), "1");
    write_file(at("tree/a/b/deep.txt"), "2");
    // Links to a folder, to a file and to nothing, and a FIFO. Removal has to delete the entries
    // themselves: following dirlink would empty the outside folder, and keep.txt is there to show
    // it.
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/keep.txt").c_str(), at("tree/a/b/filelink").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", at("tree/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("tree/fifo").c_str(), 0600), 0);

    // Not recursive: a folder with content stays as it is.
    EXPECT_LT(tdu_remove_dir(at("tree").c_str(), false), 0);
    EXPECT_TRUE(tdu_is_file(at("tree/a/b/deep.txt").c_str()));

    // A path that is itself a link to a folder is not descended into.
    ASSERT_EQ(symlink(at("outside").c_str(), at("toplink").c_str()), 0);
    EXPECT_LT(tdu_remove_dir(at("toplink").c_str(), true), 0);
    EXPECT_EQ(read_file(at("outside/keep.txt")), "keep");

    EXPECT_EQ(tdu_remove_dir(at("tree").c_str(), true), 0);
    EXPECT_FALSE(tdu_file_exists(at("tree").c_str()));
    // Asks about the link itself, inside a folder that should be gone with it.
    EXPECT_FALSE(tdu_is_symlink(at("tree/a/dirlink").c_str()));
    EXPECT_EQ(read_file(at("outside/keep.txt")), "keep");
    EXPECT_TRUE(tdu_is_dir(at("outside").c_str()));

    EXPECT_EQ(tdu_remove_dir(at("outside").c_str(), true), 0);
    // Removing a folder that is not there is reported and not taken for success.
    EXPECT_LT(tdu_remove_dir(at("outside").c_str(), true), 0) << "already gone";
}

TEST_F(tdu_file, EnumFilesStopsOnHandlerResult) {
    write_file(at("x"), "");
    write_file(at("y"), "");
    // State of one enumeration, handed to the callback through its context pointer.
    struct walk {
        int calls = 0;
        int32_t result_at_second = 0;
        std::vector<std::string> names;
    };
    // A lambda without captures converts to a plain function pointer. It returns 0, meaning go on,
    // except on the second call, where the chosen result is returned.
    auto fn = [](const char* name, void* ctx) -> int32_t {
        auto* w = static_cast<walk*>(ctx);
        w->names.push_back(name);
        return ++w->calls == 2 ? w->result_at_second : 0;
    };
    walk all;
    EXPECT_EQ(tdu_enum_files(root.c_str(), fn, &all), 0);
    // The order of directory entries is not fixed, so they are sorted before comparing.
    std::sort(all.names.begin(), all.names.end());
    EXPECT_EQ(all.names, (std::vector<std::string>{".", "..", "x", "y"}));

    // Both a plain number and an error code end the enumeration and come back unchanged. The
    // folder has four entries, so a count of two shows that it stopped at once.
    for (int32_t stop : {5, TDU_ERR_BAD_FORMAT}) {
        walk w;
        w.result_at_second = stop;
        EXPECT_EQ(tdu_enum_files(root.c_str(), fn, &w), stop);
        EXPECT_EQ(w.calls, 2);
    }
    walk none;
    EXPECT_EQ(tdu_enum_files(at("missing").c_str(), fn, &none), tdu_err_from_sys(ENOENT));
    // The callback must not run for a folder that cannot be opened.
    EXPECT_EQ(none.calls, 0);
}

TEST_F(tdu_file, KindsSizesAndTimes) {
    write_file(at("file"), std::string(1234, 'z'));
    ASSERT_EQ(tdu_mkdir(at("dir").c_str()), 0);
    EXPECT_EQ(tdu_mkdir(at("dir").c_str()), TDU_ERR_FILE_EXISTS);
    ASSERT_EQ(symlink(at("file").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

    struct row {
        const char* name;
        bool exists, file, dir, link, special;
        int64_t size;
    };
    // The size column holds the expected error where there is no size. The kind checks follow a
    // link, so "link" is a file and a link at once. A path leading through a regular file gives
    // ENOTDIR, while a name that is simply absent has a code of its own.
    const row rows[] = {
        {"file", true, true, false, false, false, 1234},
        {"dir", true, false, true, false, false, TDU_ERR_ILLEGAL_STATE},
        {"link", true, true, false, true, false, 1234},
        {"fifo", true, false, false, false, true, TDU_ERR_ILLEGAL_STATE},
        {"missing", false, false, false, false, false, TDU_ERR_FILE_NOT_FOUND},
        {"file/below", false, false, false, false, false, tdu_err_from_sys(ENOTDIR)},
    };
    for (const row& r : rows) {
        std::string p = at(r.name);
        EXPECT_EQ(tdu_file_exists(p.c_str()), r.exists) << r.name;
        EXPECT_EQ(tdu_is_file(p.c_str()), r.file) << r.name;
        EXPECT_EQ(tdu_is_dir(p.c_str()), r.dir) << r.name;
        EXPECT_EQ(tdu_is_symlink(p.c_str()), r.link) << r.name;
        EXPECT_EQ(tdu_is_special_file(p.c_str()), r.special) << r.name;
        EXPECT_EQ(tdu_get_file_size(p.c_str()), r.size) << r.name;
        EXPECT_EQ(tdu_get_file_size_32(p.c_str()), r.size) << r.name;
        // Opened for reading only where there is a size: a FIFO without a
        // writer neither blocks nor opens.
        int64_t size = -1;
        int fd = tdu_open_regular_file(p.c_str(), &size);
        if (r.size >= 0) {
            EXPECT_GE(fd, 0) << r.name;
            EXPECT_EQ(size, r.size) << r.name;
            // The descriptor handed out must be in blocking mode, so later reads wait as usual,
            // and must be closed on exec, so programs started later do not inherit it.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << r.name;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << r.name;
            close(fd);
        } else {
            // A failed open returns the same error as the size query and leaves the caller's size
            // variable untouched.
            EXPECT_EQ(fd, r.size) << r.name;
            EXPECT_EQ(size, -1) << r.name;
        }
    }
    // Devices are not regular files either.
    for (const char* dev : {"/dev/zero", "/dev/null"})
        EXPECT_EQ(tdu_open_regular_file(dev, nullptr), TDU_ERR_ILLEGAL_STATE) << dev;

    // A sparse file over 2 GiB: the 64-bit size is exact, the 32-bit one an
    // overflow rather than a negative number that reads as some other error.
    write_file(at("big"), "");
    // 3 << 30 is 3221225472, above the 32-bit maximum of 2147483647; cut to 32 bits it would read
    // as -1073741824.
    ASSERT_EQ(tdu_truncate_file(at("big").c_str(), 3LL << 30), 0);
    EXPECT_EQ(tdu_get_file_size(at("big").c_str()), 3LL << 30);
    EXPECT_EQ(tdu_get_file_size_32(at("big").c_str()), TDU_ERR_OVERFLOW);
    // Truncation works in both directions, and the 32-bit query succeeds again once the size fits.
    ASSERT_EQ(tdu_truncate_file(at("big").c_str(), 10), 0);
    EXPECT_EQ(tdu_get_file_size_32(at("big").c_str()), 10);
    // Truncating must not create the file.
    EXPECT_EQ(tdu_truncate_file(at("missing").c_str(), 10), tdu_err_from_sys(ENOENT));

    // The first entry is the access time and the second the modification time; they differ so that
    // a mix-up shows. The result is in milliseconds but has whole seconds only: the 456789
    // microseconds are dropped.
    struct timeval tv[2] = {{1700000000, 0}, {1700000123, 456789}};
    ASSERT_EQ(utimes(at("file").c_str(), tv), 0);
    EXPECT_EQ(tdu_file_mtime_ms(at("file").c_str()), 1700000123000LL);
    // Here a missing file gives 0 and no error code.
    EXPECT_EQ(tdu_file_mtime_ms(at("missing").c_str()), 0);

    EXPECT_GT(tdu_disk_free_bytes(root.c_str()), 0.0);
    // The result is a floating-point number, and failure is -1.
    EXPECT_EQ(tdu_disk_free_bytes(at("missing").c_str()), -1.0);
}

TEST_F(tdu_file, MoveAndCopy) {
    std::string data;
    // Since 7 is odd, the products run through all 256 byte values, zeros and line ends included,
    // so a copy that treats the data as text would differ.
    for (int i = 0; i < 10000; i++)
        data.push_back(static_cast<char>(i * 7));
    write_file(at("src"), data);
    EXPECT_EQ(tdu_copy_file(at("src").c_str(), at("copy").c_str()), 0);
    EXPECT_EQ(read_file(at("copy")), data);
    write_file(at("empty"), "");
    // No bytes to copy is still a success, and the target must exist afterwards.
    EXPECT_EQ(tdu_copy_file(at("empty").c_str(), at("copy2").c_str()), 0);
    EXPECT_EQ(read_file(at("copy2")), "");
    EXPECT_EQ(tdu_copy_file(at("missing").c_str(), at("copy3").c_str()), -1);
    // The source has to be opened before the target, or a failed copy would leave an empty file
    // behind.
    EXPECT_FALSE(tdu_file_exists(at("copy3").c_str()));
    EXPECT_EQ(tdu_copy_file(at("src").c_str(), at("missing/copy").c_str()), -1);
    EXPECT_EQ(tdu_copy_file(root.c_str(), at("copy4").c_str()), -1) << "a folder reads as an error";

    EXPECT_EQ(tdu_move_file(at("copy").c_str(), at("moved").c_str()), 0);
    EXPECT_FALSE(tdu_file_exists(at("copy").c_str()));
    EXPECT_EQ(read_file(at("moved")), data);
    // A failed move must not damage a file already at the target, which the next line checks.
    EXPECT_EQ(tdu_move_file(at("copy").c_str(), at("moved").c_str()), tdu_err_from_sys(ENOENT));
    EXPECT_EQ(read_file(at("moved")), data);

    EXPECT_EQ(tdu_remove_file(at("moved").c_str()), 0);
    EXPECT_EQ(tdu_remove_file(at("moved").c_str()), tdu_err_from_sys(ENOENT));
}

TEST_F(tdu_file, StreamReads) {
    std::string data(60, 'a');
    write_file(at("f60"), data);
    FILE* f = fopen(at("f60").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[100];
    // Reaching the end is no error: the first call returns the 60 bytes there are, the second 0.
    EXPECT_EQ(tdu_fread_fully_32(f, buf, 100), 60);
    EXPECT_EQ(tdu_fread_fully_32(f, buf, 100), 0);
    EXPECT_EQ(tdu_fread_fully_32(f, buf, -1), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(tdu_fread_fully_64(f, buf, -1), TDU_ERR_ILLEGAL_ARGUMENT);
    // Seeking also clears the end-of-file state left by the reads above. From 10, reading 20 bytes
    // leads to position 30.
    EXPECT_EQ(tdu_fseek(f, 10, SEEK_SET), 0);
    EXPECT_EQ(tdu_fread_fully_64(f, buf, 20), 20);
    EXPECT_EQ(tdu_ftell(f), 30);
    EXPECT_EQ(tdu_fsize(f), 60);
    EXPECT_EQ(tdu_ftell(f), 30) << "the position is restored";
    // A position before the start is refused by the C library with EINVAL.
    EXPECT_EQ(tdu_fseek(f, -1, SEEK_SET), tdu_err_from_sys(EINVAL));
    fclose(f);

    // A write-only stream fails to read.
    f = fopen(at("f60").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // An append stream cannot be read, and this must come back as an error and not as 0, which
    // would look like the end of the file.
    EXPECT_EQ(tdu_fread_fully_32(f, buf, 10), tdu_err_from_sys(EBADF));
    fclose(f);

    // Positions of a pipe are errors, passed on by tdu_fsize.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    f = fdopen(p[0], "r");
    EXPECT_EQ(tdu_ftell(f), tdu_err_from_sys(ESPIPE));
    EXPECT_EQ(tdu_fsize(f), tdu_err_from_sys(ESPIPE));
    // Closes p[0] along with the stream, so only the write end is left to close.
    fclose(f);
    close(p[1]);
}

TEST_F(tdu_file, DescriptorReadsAndWritesSurviveShortTransfers) {
    // The writer hands over small pieces, so reads come back short and, on a
    // non-blocking pipe, find nothing at times.
    std::string data;
    // The pattern repeats every 251 bytes, which does not divide the 1000-byte pieces, so a lost,
    // repeated or swapped piece changes the content. The data is also larger than the 64 KiB a
    // Linux pipe holds by default, so the writer needs a thread of its own.
    for (int i = 0; i < 200000; i++)
        data.push_back(static_cast<char>(i % 251));
    for (bool nonblocking : {false, true}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Only the read end is changed; the writer may still block on a full pipe.
        if (nonblocking) fcntl(p[0], F_SETFL, O_NONBLOCK);
        std::thread writer([&] {
            for (size_t off = 0; off < data.size(); off += 1000) {
                int32_t n = static_cast<int32_t>(std::min<size_t>(1000, data.size() - off));
                EXPECT_EQ(tdu_write_fully_32(p[1], data.data() + off, n), n);
            }
            // Closing the write end is what tells the reader that the data is complete; without it
            // the read below would not finish.
            close(p[1]);
        });
        // Ten bytes more than will arrive, so the read can only end because the pipe was closed,
        // not because the buffer is full.
        std::string got(data.size() + 10, '\0');
        int32_t n = tdu_read_fully_32(p[0], got.data(), static_cast<int32_t>(got.size()));
        writer.join();
        EXPECT_EQ(n, static_cast<int32_t>(data.size())) << "stops at the end";
        got.resize(data.size());
        EXPECT_EQ(got, data);
        // A length of zero is a valid request and returns 0.
        EXPECT_EQ(tdu_read_fully_32(p[0], got.data(), 0), 0);
        close(p[0]);
    }
    char b[4];
    EXPECT_EQ(tdu_read_fully_32(-1, b, 4), tdu_err_from_sys(EBADF));
    EXPECT_EQ(tdu_write_fully_32(-1, b, 4), tdu_err_from_sys(EBADF));
    EXPECT_EQ(tdu_read_fully_32(0, b, -4), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST_F(tdu_file, ReadLines) {
    // The length is given because the text contains a zero byte, at which the string constructor
    // would otherwise stop.
    write_file(at("lines"), std::string("one\r\ntwo\n\n\r\nthree\r\r\nnul\0x\nlast", 30));
    write_file(at("other"), "A\nB\n");
    FILE* f = fopen(at("lines").c_str(), "rb");
    FILE* g = fopen(at("other").c_str(), "rb");
    struct row {
        int64_t len;
        size_t raw;
        std::string text;
    };
    // len is the text without its line end, raw the bytes taken from the file; the raw values add
    // up to the 30 bytes written. Every carriage return before the newline is dropped, so "three"
    // is 5 of 8 bytes. An embedded zero is kept, so callers must go by the length, and a last line
    // without a newline still counts.
    const row rows[] = {
        {3, 5, "one"},  {3, 4, "two"},   {0, 1, ""},
        {0, 2, ""},     {5, 8, "three"}, {5, 6, std::string("nul\0x", 5)},
        {4, 4, "last"},
    };
    const char* line = nullptr;
    size_t raw = 0;
    for (const row& r : rows) {
        ASSERT_EQ(tdu_read_line(f, &line, &raw), r.len) << r.text;
        EXPECT_EQ(raw, r.raw) << r.text;
        EXPECT_EQ(std::string(line, static_cast<size_t>(r.len)), r.text);
        // Reading another stream leaves this stream's line alone.
        const char* other = nullptr;
        int64_t n = tdu_read_line(g, &other, nullptr);
        EXPECT_EQ(std::string(line, static_cast<size_t>(r.len)), r.text);
        // The other file has two lines, so from the third round on it is at its end and only the
        // first stream's line is compared.
        if (n >= 0) {
            EXPECT_EQ(std::string(other, static_cast<size_t>(n)), r.text == "one" ? "A" : "B");
        }
    }
    // At the end the outputs are reset too, so the previous line cannot be taken for a new one. An
    // empty line returns 0, which keeps the two cases apart.
    EXPECT_EQ(tdu_read_line(f, &line, &raw), -1);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(raw, 0u);
    // Each stream has a line of its own, so this is called for both, while their FILE pointers are
    // still valid.
    tdu_read_line_done(f);
    tdu_read_line_done(g);
    fclose(f);
    fclose(g);
}

TEST(tdu_path, BasenameAndExtension) {
    struct row {
        const char* path;
        const char* base;
        const char* ext; // nullptr: none
    };
    // The extension is whatever follows the last dot of the whole path, folders included, hence
    // "b/c". A dot at the very end gives an empty string and no dot gives null, so callers have to
    // tell the two apart.
    const row rows[] = {
        {"/a.b/c", "c", "b/c"},
        {"movie.mov", "movie.mov", "mov"},
        {"/x/y/rec.tdvideo", "rec.tdvideo", "tdvideo"},
        {"/x/y/", "", nullptr},
        {"noext", "noext", nullptr},
        {"trailing.", "trailing.", ""},
        {"", "", nullptr},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(tdu_path_basename(r.path), r.base) << r.path;
        EXPECT_STREQ(tdu_path_extension(r.path), r.ext) << r.path;
    }
    EXPECT_EQ(tdu_path_basename(nullptr), nullptr);
    EXPECT_EQ(tdu_path_extension(nullptr), nullptr);
    EXPECT_STREQ(tdu_path_separator(), "/");
}

// ---- lock files -------------------------------------------------------------

const char* const kLockProbe = R"(
import fcntl, os, struct, sys
path = sys.argv[2]
lk = struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, 0, 0, 0)
fd = os.open(path, os.O_RDWR)
if sys.argv[1] == 'probe':
    t = struct.unpack('hhqqi4x', fcntl.fcntl(fd, fcntl.F_OFD_GETLK, lk))[0]
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        can = 'can-lock'
    except OSError:
        can = 'cannot-lock'
    print('locked' if t == fcntl.F_WRLCK else 'free', can)
else:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print('held', flush=True)
    sys.stdin.read()
)";

// The script opens the file itself and reports twice: whether an open-file-description query meets
// a write lock, and whether a classic record lock could be taken. A held lock gives "locked
// cannot-lock". A lock length of 0 covers the whole file.
std::string probe_from_other_process(const std::string& path) {
    return run_python(kLockProbe, {"probe", path});
}

// True when lslocks lists an open-file-description write lock on path.
bool lslocks_sees(const std::string& path) {
    // lslocks is asked for inode numbers, so the path is first turned into its inode.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    FILE* p = popen("lslocks -r -n -o TYPE,MODE,INODE", "r");
    if (!p) return false;
    std::string want = "OFDLCK WRITE " + std::to_string(st.st_ino);
    char line[512];
    bool found = false;
    // Reads on after a match, so lslocks can write all its output before pclose waits for it.
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // Removes the newline and any padding, since the line is compared as a whole.
        while (!l.empty() && (l.back() == '\n' || l.back() == ' '))
            l.pop_back();
        if (l == want) found = true;
    }
    pclose(p);
    return found;
}

TEST_F(tdu_file, LockHeldByWriterIsSeenEverywhere) {
    std::string path = at("rec-lock");
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 0) << "no file, no lock";

    // Starts at 1 so that the 0 checked below must have been written by the call.
    int32_t err = 1;
    tdu_lock_file* lock = tdu_lock_file_open(path.c_str(), &err);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(err, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    // Same process, other descriptors.
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 1);
    // A lock held elsewhere is not a failure: the result is null and the error 0. Real failures
    // also return null but set a code, so callers need both values.
    err = 1;
    EXPECT_EQ(tdu_lock_file_open(path.c_str(), &err), nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(tdu_lock_file_open(path.c_str(), nullptr), nullptr);
    // Closing some other descriptor of the file must not drop the lock (it
    // would with a classic record lock).
    int other = open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    close(other);
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 1);

    // Another process, and the system's lock list.
    EXPECT_EQ(probe_from_other_process(path), "locked cannot-lock\n");
    EXPECT_TRUE(lslocks_sees(path));

    tdu_lock_file_close(lock);
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 0);
    // The probe opens the file without creating it, so its answer also shows that releasing the
    // lock leaves the file in place.
    EXPECT_EQ(probe_from_other_process(path), "free can-lock\n");
    EXPECT_FALSE(lslocks_sees(path));

    // A lock taken again after release works as the first one did.
    lock = tdu_lock_file_open(path.c_str(), &err);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 1);
    tdu_lock_file_close(lock);
}

TEST_F(tdu_file, LockHeldByAnotherProcess) {
    std::string path = at("rec-lock");
    write_file(path, "");
    py_child holder(kLockProbe, {"hold", path});
    std::string line;
    // Waits until the child says that it has the lock; testing earlier would race with its start.
    ASSERT_TRUE(holder.read_line(&line));
    ASSERT_EQ(line, "held");
    // The child holds a classic record lock, which conflicts with open-file-description locks, so
    // both kinds are noticed.
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 1);
    int32_t err = 1;
    EXPECT_EQ(tdu_lock_file_open(path.c_str(), &err), nullptr);
    EXPECT_EQ(err, 0);
    // The script ends when its standard input does, and the system drops its lock when the process
    // exits.
    int st = holder.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(tdu_lock_file_test(path.c_str()), 0);
}

TEST_F(tdu_file, LockFailures) {
    int32_t err = 0;
    // Opening creates the lock file but not the folder it belongs in.
    EXPECT_EQ(tdu_lock_file_open(at("missing/rec-lock").c_str(), &err), nullptr);
    EXPECT_EQ(err, tdu_err_from_sys(ENOENT));
    ASSERT_EQ(tdu_mkdir(at("dir").c_str()), 0);
    err = 0;
    EXPECT_EQ(tdu_lock_file_open(at("dir").c_str(), &err), nullptr);
    EXPECT_EQ(err, tdu_err_from_sys(EISDIR));
    // For a mere test, a missing folder means that nobody holds the lock, although opening the
    // same path is an error.
    EXPECT_EQ(tdu_lock_file_test(at("missing/rec-lock").c_str()), 0);
    write_file(at("noread"), "");
    // Write permission only, so the test cannot open the file for reading. Root is not held back
    // by file modes, hence the check below is left out for it.
    chmod(at("noread").c_str(), 0200);
    if (geteuid() != 0) {
        EXPECT_EQ(tdu_lock_file_test(at("noread").c_str()), tdu_err_from_sys(EACCES));
    }
}

} // namespace
