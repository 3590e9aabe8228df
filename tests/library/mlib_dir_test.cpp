// The media folder: which videos folder it is made in, its creation, the
// "/tmp" fallback and the copy into a caller's buffer. The path is made once
// per process, so every case runs in a child process of its own with the
// environment and the files of its row.
#include "library/mlib_dir.hpp"

#include "foundation/tdu_err.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class mlib_dir : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir("mirevo_mlib_dir.");
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override { remove_tree(root_); }

    // Runs fn in a child process and returns what it wrote to the pipe.
    std::string in_child(const std::function<std::string()>& fn) {
        int fds[2];
        if (pipe(fds) != 0) return "<pipe>";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string out = fn();
            ssize_t w = write(fds[1], out.data(), out.size());
            _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string out;
        char b[4096];
        ssize_t n;
        while ((n = read(fds[0], b, sizeof b)) > 0)
            out.append(b, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return out;
    }

    static void write_text(const std::string& path, const std::string& text) {
        std::string dir = path.substr(0, path.rfind('/'));
        std::filesystem::create_directories(dir);
        std::ofstream(path) << text;
    }

    static bool is_dir(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string root_;
};

struct dir_case {
    const char* name;
    const char* videos_env;  // XDG_VIDEOS_DIR, "@" stands for the test folder; NULL: unset
    const char* config_home; // XDG_CONFIG_HOME below the test folder; NULL: unset
    const char* user_dirs;   // content of <config>/user-dirs.dirs; NULL: no file
    const char* file_in_way; // a plain file created at this path (below the test folder)
    const char* want;        // expected media folder, "@" for the test folder
};

const dir_case dir_cases[] = {
    {"environment", "@/env-videos", nullptr, "XDG_VIDEOS_DIR=\"$HOME/FromFile\"\n", nullptr,
     "@/env-videos/Tandrel"},
    {"relative environment ignored", "env-videos", nullptr, nullptr, nullptr, "@/home/Videos/Tandrel"},
    {"no user-dirs file", nullptr, nullptr, nullptr, nullptr, "@/home/Videos/Tandrel"},
    {"user-dirs below home", nullptr, nullptr,
     "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n", nullptr,
     "@/home/Filme/Tandrel"},
    {"user-dirs home itself", nullptr, nullptr, "XDG_VIDEOS_DIR=\"$HOME\"\n", nullptr, "@/home/Tandrel"},
    {"user-dirs absolute with escapes", nullptr, nullptr, "XDG_VIDEOS_DIR=\"@/My \\\"Clips\\\"\"\n", nullptr,
     "@/My \"Clips\"/Tandrel"},
    {"user-dirs last assignment wins", nullptr, nullptr,
     "XDG_VIDEOS_DIR=\"$HOME/First\"\n  XDG_VIDEOS_DIR=\"$HOME/Second\"\n", nullptr, "@/home/Second/Tandrel"},
    {"user-dirs relative value ignored", nullptr, nullptr, "XDG_VIDEOS_DIR=\"Clips\"\n", nullptr,
     "@/home/Videos/Tandrel"},
    {"user-dirs unquoted value ignored", nullptr, nullptr, "XDG_VIDEOS_DIR=$HOME/Clips\n", nullptr,
     "@/home/Videos/Tandrel"},
    {"user-dirs other key ignored", nullptr, nullptr, "XDG_VIDEOS_DIRS=\"$HOME/Clips\"\n", nullptr,
     "@/home/Videos/Tandrel"},
    {"config home elsewhere", nullptr, "cfg", "XDG_VIDEOS_DIR=\"$HOME/Elsewhere\"\n", nullptr,
     "@/home/Elsewhere/Tandrel"},
    {"videos folder is a file", nullptr, nullptr, nullptr, "home/Videos", "/tmp"},
    {"media folder is a file", nullptr, nullptr, nullptr, "home/Videos/Tandrel", "/tmp"},
};

std::string at(const std::string& text, const std::string& root) {
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += root;
        else
            out += c;
    }
    return out;
}

TEST_F(mlib_dir, chosen_and_created) {
    for (const dir_case& c : dir_cases) {
        SCOPED_TRACE(c.name);
        std::string root = root_ + "/" + std::to_string(&c - dir_cases);
        std::string home = root + "/home";
        ASSERT_TRUE(std::filesystem::create_directories(home));
        std::string config = c.config_home ? root + "/" + c.config_home : home + "/.config";
        if (c.user_dirs) write_text(config + "/user-dirs.dirs", at(c.user_dirs, root));
        if (c.file_in_way) write_text(root + "/" + c.file_in_way, "in the way");
        std::string got = in_child([&] {
            setenv("HOME", home.c_str(), 1);
            if (c.videos_env)
                setenv("XDG_VIDEOS_DIR", at(c.videos_env, root).c_str(), 1);
            else
                unsetenv("XDG_VIDEOS_DIR");
            if (c.config_home)
                setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            else
                unsetenv("XDG_CONFIG_HOME");
            tdu_log_capture_start();
            char buf[4096];
            int32_t n = mlib_get_media_dir(buf, sizeof buf);
            mlib_media_dir(); // made once: said once
            std::string path = n == static_cast<int32_t>(strlen(buf)) ? std::string(buf)
                                                                      : "<length " + std::to_string(n) + ">";
            return path + "\n" + tdu_log_capture_take();
        });
        std::string want = at(c.want, root);
        std::string path = got.substr(0, got.find('\n'));
        std::string said = got.substr(std::min(got.size(), path.size() + 1));
        EXPECT_EQ(path, want);
        EXPECT_TRUE(is_dir(want)) << want;
        // A fallback is said once, with the folder that could not be used
        // and the one used instead; the folder asked for says nothing.
        if (want == "/tmp") {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_EQ(
                said.rfind("mlib: WARNING: cannot use the media folder " + home + "/Videos/Tandrel (", 0), 0u)
                << said;
            EXPECT_NE(said.find(": using /tmp\n"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

// The path is made once: a later change of the environment does not move it.
TEST_F(mlib_dir, made_once_per_process) {
    std::string got = in_child([&] {
        setenv("XDG_VIDEOS_DIR", (root_ + "/first").c_str(), 1);
        std::string a = mlib_media_dir();
        setenv("XDG_VIDEOS_DIR", (root_ + "/second").c_str(), 1);
        std::string b = mlib_media_dir();
        return a + "|" + b;
    });
    EXPECT_EQ(got, root_ + "/first/Tandrel|" + root_ + "/first/Tandrel");
    EXPECT_FALSE(is_dir(root_ + "/second"));
}

struct copy_case {
    const char* name;
    int32_t size;
    bool null_buf;
    int32_t want_result; // -1: the path's length
    const char* want;    // buffer after the call; "@" for the whole path
};

TEST_F(mlib_dir, copy_into_buffer) {
    std::string dir = root_ + "/v";
    std::string path = dir + "/Tandrel";
    const copy_case cases[] = {
        {"fits", 512, false, -1, "@"},
        {"exactly fits with terminator", static_cast<int32_t>(path.size()) + 1, false, -1, "@"},
        {"cut by one", static_cast<int32_t>(path.size()), false, -1, nullptr},
        {"one byte holds the terminator", 1, false, -1, ""},
        {"size 0 writes nothing", 0, false, -1, "untouched"},
        {"size 0 without a buffer", 0, true, -1, "untouched"},
        {"negative size", -1, false, TDU_ERR_ILLEGAL_ARGUMENT, "untouched"},
        {"no buffer with a size", 16, true, TDU_ERR_ILLEGAL_ARGUMENT, "untouched"},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = in_child([&] {
            setenv("XDG_VIDEOS_DIR", dir.c_str(), 1);
            char buf[512];
            strcpy(buf, "untouched");
            int32_t n = mlib_get_media_dir(c.null_buf ? nullptr : buf, c.size);
            return std::to_string(n) + "|" + buf;
        });
        std::string want_buf = !c.want                      ? path.substr(0, path.size() - 1)
                               : std::string(c.want) == "@" ? path
                                                            : c.want;
        int32_t want_n = c.want_result == -1 ? static_cast<int32_t>(path.size()) : c.want_result;
        EXPECT_EQ(got, std::to_string(want_n) + "|" + want_buf);
    }
}

} // namespace
