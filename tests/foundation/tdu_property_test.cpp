/*
 * Checks reading and rewriting of a text file of key=value lines. Each test puts a file under the
 * fixture's temporary directory, calls the getter or setter on it, and compares the returned code
 * and the file's bytes. The failure cases also check that the old content survives and that no
 * temporary file stays behind.
 */
#include "foundation/tdu_property.hpp"

#include "foundation/tdu_err.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests may point path_ at another file halfway through; the helpers below then follow it.
class tdu_property : public temp_dir_test {
  protected:
    // The base class has to run first, because path_ is built from its dir_.
    void SetUp() override {
        temp_dir_test::SetUp();
        path_ = dir_ + "/props";
    }
    void write(const std::string& content) { write_file(path_, content); }
    std::string read() { return read_file(path_); }
    // The buffer starts with a marker, so a test can tell an empty value from a call that wrote
    // nothing. size must not exceed the 64 bytes of the buffer.
    std::string get(const char* key, int32_t* rv, int32_t size = 64) {
        char value[64] = "<untouched>";
        *rv = tdu_get_property(path_.c_str(), key, value, size);
        return value;
    }
    bool tmp_left() { return access((path_ + ".tmp").c_str(), F_OK) == 0; }

    std::string path_;
};

TEST_F(tdu_property, Get) {
    write("# comment\r\n  a  =  5 \r\nab=9\nflag\nx=1=2\n\n = orphan\nlast=end");
    struct row {
        const char* key;
        int32_t rv;
        const char* value;
    };
    // Comment lines aren't special: "# comment" is found like "flag", as a line without '=', and
    // gives 0 with the buffer untouched. Only a key on no line gives TDU_ERR_NO_ELEMENT.
    const row rows[] = {
        {"a", 0, "5"},              // names and values are trimmed, CR LF removed
        {"ab", 0, "9"},             // 'a=...' does not match 'ab'
        {"flag", 0, "<untouched>"}, // a matching line without '='
        {"x", 0, "1=2"},            // further '=' belong to the value
        {"last", 0, "end"},         // last line without line end
        {"b", TDU_ERR_NO_ELEMENT, "<untouched>"},
        {"# comment", 0, "<untouched>"},
    };
    for (const row& r : rows) {
        int32_t rv;
        EXPECT_EQ(get(r.key, &rv), r.value) << r.key;
        EXPECT_EQ(rv, r.rv) << r.key;
    }
    int32_t rv;
    EXPECT_EQ(get("x", &rv, 2), "1") << "cut to size - 1";
    path_ = dir_ + "/missing";
    EXPECT_EQ(get("a", &rv), "<untouched>");
    EXPECT_EQ(rv, TDU_ERR_FILE_NOT_FOUND);
}

// The old line is dropped and the new pair is added last, without a line end, so a changed key
// moves behind the others.
TEST_F(tdu_property, SetRewritesAndAppends) {
    write("b=2\na=0\nc=3\n");
    EXPECT_EQ(tdu_set_property(path_.c_str(), "a", "1"), 0);
    EXPECT_EQ(read(), "b=2\nc=3\na=1");
    EXPECT_FALSE(tmp_left());

    // Empty and nameless lines disappear, every copy of the key goes, CR LF
    // become LF.
    write("\n a = 1\r\n\r\nz=26\n=x\na=2\n");
    EXPECT_EQ(tdu_set_property(path_.c_str(), "a", "3"), 0);
    EXPECT_EQ(read(), "z=26\na=3");

    // A missing file is created.
    path_ = dir_ + "/new";
    EXPECT_EQ(tdu_set_property(path_.c_str(), "k", "v w"), 0);
    EXPECT_EQ(read(), "k=v w");
}

// Starts without a file, so the first pair creates it. Setting "alpha" again moves it behind
// "gamma", and the empty value of "gamma" reads back as empty and not as missing.
TEST_F(tdu_property, RoundTrip) {
    const char* pairs[][2] = {
        {"alpha", "1"}, {"beta", "two words"}, {"gamma", ""}, {"alpha", "3"}, {"delta", "a=b"}};
    for (auto& p : pairs)
        ASSERT_EQ(tdu_set_property(path_.c_str(), p[0], p[1]), 0) << p[0];
    struct row {
        const char* key;
        const char* value;
    };
    const row rows[] = {{"alpha", "3"}, {"beta", "two words"}, {"gamma", ""}, {"delta", "a=b"}};
    for (const row& r : rows) {
        int32_t rv;
        EXPECT_EQ(get(r.key, &rv), r.value) << r.key;
        EXPECT_EQ(rv, 0) << r.key;
    }
    EXPECT_EQ(read(), "beta=two words\ngamma=\nalpha=3\ndelta=a=b");
}

TEST_F(tdu_property, PairsThatCannotBeReadBackAreRefused) {
    write("keep=1\n");
    // Written as they are, these would read back differently: "a=b" as key "a" with value "b=v", a
    // line feed as a second line, and a trailing CR or blanks around the key would be trimmed
    // away.
    const char* bad[][2] = {{"", "v"},    {"a=b", "v"}, {"a\nb", "v"}, {"a", "v\nevil=1"},
                            {"a", "v\r"}, {" a", "v"},  {"a ", "v"}};
    for (auto& p : bad) {
        EXPECT_EQ(tdu_set_property(path_.c_str(), p[0], p[1]), TDU_ERR_ILLEGAL_ARGUMENT)
            << p[0] << "/" << p[1];
    }
    EXPECT_EQ(read(), "keep=1\n");
}

TEST_F(tdu_property, UnreadableFileIsNotReplaced) {
    // A directory opens but cannot be read: the rewrite stops, nothing moves.
    path_ = dir_ + "/sub";
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(tdu_set_property(path_.c_str(), "a", "1"), TDU_ERR_IO);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(tmp_left());

    // Root ignores permission bits, so the case can only be shown as another user.
    if (geteuid() != 0) {
        // Permission denied is not "no file": the properties must survive.
        path_ = dir_ + "/locked";
        write("keep=1\n");
        // Write-only: the old content can't be read, although the file could be overwritten.
        chmod(path_.c_str(), 0200);
        EXPECT_EQ(tdu_set_property(path_.c_str(), "a", "1"), TDU_ERR_IO);
        chmod(path_.c_str(), 0600);
        EXPECT_EQ(read(), "keep=1\n");
    }
}

// A path that is too long ends the process instead of returning an error code, hence the child
// process of a death test.
TEST_F(tdu_property, LongPathIsFatal) {
    std::string long_path(1021, 'p');
    EXPECT_DEATH(tdu_set_property(long_path.c_str(), "a", "1"), "file path too long");
}

} // namespace
