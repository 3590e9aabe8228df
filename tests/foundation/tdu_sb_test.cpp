/*
 * Checks the string buffer tdu_sb through its functions and also through its buf, len and max
 * fields, where the point is when storage is allocated, kept or released. Tests get a buffer from
 * make_sb, which hands over ownership, and compare content through text_of. The table-driven tests
 * build a new buffer for each row, so one row cannot disturb the next. Rows for refused inserts
 * and removes expect an error code and also unchanged text. The file-loading tests use a fixture
 * that writes their input files under dir_.
 */
#include "foundation/tdu_sb.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lets unique_ptr call tdu_sb_destroy, so a buffer is released even when a failed ASSERT leaves
// the test early.
struct sb_deleter {
    void operator()(tdu_sb* sb) const { tdu_sb_destroy(sb); }
};
using sb_ptr = std::unique_ptr<tdu_sb, sb_deleter>;

// Without an argument the append gets a null pointer, which adds nothing and allocates nothing, so
// the returned buffer still has a null buf.
sb_ptr make_sb(const char* text = nullptr) {
    sb_ptr sb(tdu_sb_create());
    tdu_sb_append(sb.get(), text);
    return sb;
}

// Builds the string from the stored length and not up to the terminator, so bytes behind an
// embedded NUL take part in comparisons.
std::string text_of(const tdu_sb* sb) {
    return std::string(tdu_sb_cstr(sb), static_cast<size_t>(tdu_sb_len(sb)));
}

class tdu_sb_files : public temp_dir_test {
  protected:
    std::string write(const char* name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        write_file(path, content);
        return path;
    }
};

TEST(tdu_sb, NewBufferIsEmptyWithoutStorage) {
    sb_ptr sb = make_sb();
    EXPECT_EQ(sb->buf, nullptr);
    EXPECT_STREQ(tdu_sb_cstr(sb.get()), "");
    EXPECT_EQ(tdu_sb_len(sb.get()), 0);
    EXPECT_EQ(tdu_sb_strlen(sb.get()), 0);
    tdu_sb_append(sb.get(), nullptr);
    tdu_sb_append(sb.get(), "");
    tdu_sb_append_r(sb.get(), "x", 0);
    tdu_sb_append_n(sb.get(), "x", 0);
    EXPECT_EQ(sb->buf, nullptr) << "nothing appended, nothing allocated";
}

TEST(tdu_sb, GrowthFollowsTheSizeRule) {
    struct row {
        int32_t n;   // characters appended to a new buffer
        int32_t max; // allocation - 1
    };
    // The sizes include the terminator: 63 characters need 64 bytes and just fit, 64 need 65 and
    // get 128. The last rows move in 4096-byte steps: 8191 characters fill 8192 bytes, 8192 need
    // 8193 and get 12288.
    const row rows[] = {{1, 63},    {3, 63},      {63, 63},     {64, 127},    {127, 127},   {128, 255},
                        {200, 255}, {4095, 4095}, {4096, 8191}, {5000, 8191}, {8191, 8191}, {8192, 12287}};
    for (const row& r : rows) {
        sb_ptr sb = make_sb();
        std::string s(static_cast<size_t>(r.n), 'a');
        tdu_sb_append(sb.get(), s.c_str());
        EXPECT_EQ(sb->max, r.max) << r.n;
        EXPECT_EQ(sb->len, r.n);
        EXPECT_EQ(sb->buf[r.n], 0);
    }
    // Growth happens only when the text does not fit, to the needed size.
    sb_ptr sb = make_sb("abc");
    char* before = sb->buf;
    tdu_sb_append(sb.get(), std::string(60, 'b').c_str()); // 63 still fits
    EXPECT_EQ(sb->buf, before);
    // The 64th character needs 65 bytes with the terminator, one more than the 64 allocated, so
    // only this append grows the storage.
    tdu_sb_append(sb.get(), "c");
    EXPECT_EQ(sb->max, 127);
    EXPECT_EQ(text_of(sb.get()), "abc" + std::string(60, 'b') + "c");
}

TEST(tdu_sb, AppendVariants) {
    sb_ptr sb = make_sb("ab");
    // Only "cd" is taken here. The next call stops at the terminator of "gh" although 10
    // characters were allowed, and the negative count and the null text add nothing.
    tdu_sb_append_n(sb.get(), "cdef", 2);
    tdu_sb_append_n(sb.get(), "gh", 10); // shorter than n
    tdu_sb_append_n(sb.get(), "ij", -1);
    tdu_sb_append_n(sb.get(), nullptr, 3);
    EXPECT_EQ(text_of(sb.get()), "abcdgh");

    // Raw bytes may hold NUL: len counts them, strlen stops at the first.
    tdu_sb_append_r(sb.get(), "x\0y", 3);
    // Six characters plus three raw bytes make 9, while strlen counts "abcdghx" and gives 7.
    EXPECT_EQ(tdu_sb_len(sb.get()), 9);
    EXPECT_EQ(tdu_sb_size(sb.get()), 9);
    EXPECT_EQ(tdu_sb_strlen(sb.get()), 7);
    EXPECT_EQ(text_of(sb.get()), std::string("abcdghx\0y", 9));

    // append_n does not read past n in an unterminated text.
    char raw[3] = {'p', 'q', 'r'};
    tdu_sb_clear(sb.get());
    tdu_sb_append_n(sb.get(), raw, 3);
    EXPECT_EQ(text_of(sb.get()), "pqr");
}

TEST(tdu_sb, AppendF) {
    sb_ptr sb = make_sb("n=");
    tdu_sb_append_f(sb.get(), "%d/%s/%.3f", 42, "x", 0.5);
    EXPECT_EQ(text_of(sb.get()), "n=42/x/0.500");

    // Around the 4096-byte scratch buffer and well beyond it.
    for (int n : {4093, 4094, 4095, 4096, 8190, 8191, 20000}) {
        // The brackets and the terminator add 3 bytes, so 4093 comes to exactly 4096 and 4094 is
        // the first length that exceeds it.
        sb_ptr big = make_sb();
        std::string s(static_cast<size_t>(n), 'z');
        tdu_sb_append_f(big.get(), "<%s>", s.c_str());
        EXPECT_EQ(text_of(big.get()), "<" + s + ">") << n;
    }
}

TEST(tdu_sb, AppendOwnText) {
    // The source lies in the storage that the growth replaces.
    sb_ptr sb = make_sb(std::string(40, 'a').c_str());
    // 40 + 40 characters no longer fit in 64 bytes, so the source must stay readable until it has
    // been copied.
    tdu_sb_append(sb.get(), sb->buf);
    EXPECT_EQ(text_of(sb.get()), std::string(80, 'a'));
    // The 10 bytes end exactly at the old length 80, and 90 still fits in 128 bytes, so this
    // covers the case without growth.
    tdu_sb_append_r(sb.get(), sb->buf + 70, 10);
    EXPECT_EQ(tdu_sb_len(sb.get()), 90);
    tdu_sb_append_f(sb.get(), "%s", tdu_sb_cstr(sb.get()));
    EXPECT_EQ(text_of(sb.get()), std::string(180, 'a'));

    sb_ptr ins = make_sb("abc");
    // The source overlaps the tail "bc" that has to move to make room. Copying from buf after that
    // move without allowing for it would insert wrong bytes instead of "abc".
    EXPECT_EQ(tdu_sb_insert(ins.get(), 1, ins->buf), 0);
    EXPECT_EQ(text_of(ins.get()), "aabcbc");
}

TEST(tdu_sb, InsertRemoveFind) {
    struct insert_row {
        int32_t pos;
        const char* text;
        int32_t rv;
        const char* result;
    };
    // Positions 0 to len are valid, so 3 appends to "abc" while 4 and -1 are refused. Empty text
    // succeeds without a change, but null text is an error here, unlike in the append functions.
    const insert_row inserts[] = {
        {0, "x", 0, "xabc"}, {3, "x", 0, "abcx"},   {4, "x", -1030, "abc"},     {-1, "x", -1030, "abc"},
        {1, "", 0, "abc"},   {2, "XY", 0, "abXYc"}, {1, nullptr, -1030, "abc"},
    };
    for (const insert_row& r : inserts) {
        sb_ptr sb = make_sb("abc");
        EXPECT_EQ(tdu_sb_insert(sb.get(), r.pos, r.text), r.rv) << r.pos;
        EXPECT_EQ(text_of(sb.get()), r.result) << r.pos;
    }
    sb_ptr empty = make_sb();
    EXPECT_EQ(tdu_sb_insert(empty.get(), 0, "q"), 0);
    EXPECT_EQ(text_of(empty.get()), "q");
    EXPECT_EQ(tdu_sb_insert_r(empty.get(), 0, "q", -1), -1030);

    struct remove_row {
        int32_t from;
        int32_t to;
        int32_t rv;
        const char* result;
    };
    // The range is half open: 1 to 2 removes just "b". Equal ends remove nothing, even at the end
    // of the text, while reversed, negative or too large ends are refused.
    const remove_row removes[] = {{1, 2, 0, "ac"},  {2, 1, -1030, "abc"},  {0, 3, 0, ""},
                                  {1, 1, 0, "abc"}, {-1, 1, -1030, "abc"}, {2, 4, -1030, "abc"},
                                  {3, 3, 0, "abc"}};
    for (const remove_row& r : removes) {
        sb_ptr sb = make_sb("abc");
        EXPECT_EQ(tdu_sb_remove(sb.get(), r.from, r.to), r.rv) << r.from << "," << r.to;
        EXPECT_EQ(text_of(sb.get()), r.result);
        // text_of goes by the length and would not notice a misplaced terminator, so strlen checks
        // it separately.
        EXPECT_EQ(strlen(tdu_sb_cstr(sb.get())), strlen(r.result)) << "terminator moved with the tail";
    }

    struct find_row {
        const char* text;
        int32_t from;
        const char* needle;
        int32_t rv;
    };
    // A hit is an index from the start of the text, not from the search position: "bc" searched
    // from 2 is found at 3. A start equal to the length is valid and gives -1, one past it is an
    // error. An empty needle gives 0 even when the search starts at 2.
    const find_row finds[] = {
        {"abcbc", 0, "bc", 1},     {"abcbc", 2, "bc", 3},
        {"abcbc", 4, "bc", -1},    {"abcbc", 2, "", 0},
        {"abcbc", 5, "c", -1},     {"abcbc", 6, "c", -1030},
        {"abcbc", -1, "c", -1030}, {"abcbc", 0, nullptr, -1030},
        {"ab", 0, "abc", -1},      {"", 0, "", 0},
        {"", 0, "a", -1},          {"aab", 0, "ab", 1},
    };
    for (const find_row& r : finds) {
        sb_ptr sb = make_sb(r.text);
        EXPECT_EQ(tdu_sb_find(sb.get(), r.from, r.needle), r.rv) << r.text << " from " << r.from;
    }
}

TEST(tdu_sb, ClearDetachResizeCompact) {
    sb_ptr sb = make_sb("hello");
    char* storage = sb->buf;
    tdu_sb_clear(sb.get());
    EXPECT_EQ(sb->buf, storage) << "clear keeps the storage";
    EXPECT_STREQ(tdu_sb_cstr(sb.get()), "");
    EXPECT_EQ(tdu_sb_len(sb.get()), 0);

    tdu_sb_append(sb.get(), "world");
    // Detach passes the storage to the caller, who must release it with free, and leaves the
    // buffer usable but without storage.
    char* text = tdu_sb_detach(sb.get());
    EXPECT_STREQ(text, "world");
    free(text);
    EXPECT_EQ(sb->buf, nullptr);
    EXPECT_STREQ(tdu_sb_cstr(sb.get()), "");
    EXPECT_EQ(tdu_sb_detach(sb.get()), nullptr);
    tdu_sb_clear(sb.get()); // no storage: nothing to terminate

    tdu_sb_append(sb.get(), std::string(300, 'k').c_str());
    EXPECT_EQ(sb->max, 383);
    // Leaves 10 characters in storage made for 300, so that compact has something to give back.
    tdu_sb_remove(sb.get(), 10, 300);
    tdu_sb_compact(sb.get());
    EXPECT_EQ(sb->max, 63);
    EXPECT_EQ(text_of(sb.get()), std::string(10, 'k'));

    tdu_sb_append(sb.get(), std::string(100, 'm').c_str());
    tdu_sb_resize(sb.get(), 20); // allocation 64: the text is cut to 63
    EXPECT_EQ(sb->max, 63);
    EXPECT_EQ(tdu_sb_len(sb.get()), 63);
    // Equal to the length only if a terminator was written at the cut.
    EXPECT_EQ(tdu_sb_strlen(sb.get()), 63);

    tdu_sb_resize(sb.get(), 0);
    EXPECT_EQ(sb->buf, nullptr);
    EXPECT_EQ(sb->len, 0);
    EXPECT_EQ(sb->max, 0);
}

TEST(tdu_sb, SizesBeyondTheLimitAreFatal) {
    sb_ptr sb = make_sb();
    // EXPECT_DEATH runs the call in a child process, so sb in this process stays as it was for the
    // lines that follow.
    EXPECT_DEATH(tdu_sb_resize(sb.get(), -1), "tdu_sb_resize: size -1 not allowed");
    EXPECT_DEATH(tdu_sb_resize(sb.get(), TDU_SB_SIZE_LIMIT), "size 2147479552 not allowed");
    tdu_sb_append(sb.get(), "abc");
    // 3 characters plus LIMIT - 3 reach the limit exactly, which is already too much. The size
    // must be checked before copying, since "x" does not have that many bytes.
    EXPECT_DEATH(tdu_sb_insert_r(sb.get(), 0, "x", TDU_SB_SIZE_LIMIT - 3), "buffer size too big");
}

TEST_F(tdu_sb_files, AppendContentOfFile) {
    // The explicit length keeps the embedded NUL and also takes in the literal's own terminator as
    // byte 18, so the file itself ends in a NUL.
    std::string content("line 1\n\0\xff binary\n", 18);
    std::string path = write("data", content);
    sb_ptr sb = make_sb("head:");
    EXPECT_EQ(tdu_sb_append_content_of_file(sb.get(), path.c_str()), 0);
    EXPECT_EQ(text_of(sb.get()), "head:" + content);
    EXPECT_EQ(sb->buf[sb->len], 0);

    std::string empty = write("empty", "");
    EXPECT_EQ(tdu_sb_append_content_of_file(sb.get(), empty.c_str()), 0);
    EXPECT_EQ(text_of(sb.get()), "head:" + content);
}

TEST_F(tdu_sb_files, AppendContentOfFileErrors) {
    sb_ptr sb = make_sb("keep");
    std::string missing = dir_ + "/missing";
    EXPECT_EQ(tdu_sb_append_content_of_file(sb.get(), missing.c_str()), TDU_ERR_FILE_NOT_FOUND);
    EXPECT_NE(err_trace().find("cannot load " + missing), std::string::npos);

    EXPECT_EQ(tdu_sb_append_content_of_file(sb.get(), dir_.c_str()), TDU_ERR_ILLEGAL_STATE);

    // A file that would just fill the buffer to its limit is refused with an
    // error (sparse: nothing is read or allocated).
    std::string huge = dir_ + "/huge";
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The 4 characters of "keep" count too: 4 + LIMIT - 4 is the limit.
    ASSERT_EQ(ftruncate(fd, TDU_SB_SIZE_LIMIT - 4), 0);
    close(fd);
    EXPECT_EQ(tdu_sb_append_content_of_file(sb.get(), huge.c_str()), TDU_ERR_SYSTEM);
    EXPECT_NE(err_trace().find("file " + huge + " too big"), std::string::npos);
    EXPECT_EQ(text_of(sb.get()), "keep");

    // Root can open a file whatever its mode bits, so the failure cannot be provoked there.
    if (geteuid() != 0) {
        std::string locked = write("locked", "secret");
        chmod(locked.c_str(), 0);
        EXPECT_LT(tdu_sb_append_content_of_file(sb.get(), locked.c_str()), 0);
        EXPECT_NE(err_trace().find("cannot open " + locked), std::string::npos);
        EXPECT_EQ(text_of(sb.get()), "keep");
    }
}

} // namespace
