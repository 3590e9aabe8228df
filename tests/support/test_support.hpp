// Helpers shared by the tests of every library: the error trace as a string,
// whole file reads and writes, and temporary files and folders.
#pragma once

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

// What tdu_err_dump_trace prints: the calling thread's recent error records.
inline std::string err_trace() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    tdu_err_dump_trace(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

inline void write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// The whole file, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

// Sets or clears an environment variable for the scope of the object.
class env_var {
  public:
    env_var(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        if (old) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_var() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// ---- temporary files and folders ---------------------------------------------
// Tests make what they need in the temporary folder that the environment
// names (TMPDIR, else /tmp), as the programs under test do, so that a run
// given a folder of its own finds everything there.
//
// A process that a test starts (the child of a death test, a forked helper)
// may end without removing what it made. Its temporary items go into a
// folder of the test program instead, which the program empties after each
// test and removes at its end (tdu_runtime_check.cpp); this variable holds
// the program's process id, a space and that folder.
inline constexpr const char* TEST_CHILD_TEMP_ENV = "MIREVO_TEST_CHILD_TEMP";

// The folder of the test program's children, or "" in the program itself.
inline std::string test_child_temp_dir() {
    const char* v = getenv(TEST_CHILD_TEMP_ENV);
    if (!v) return "";
    char* end = nullptr;
    long pid = strtol(v, &end, 10);
    if (end == v || *end != ' ' || pid == static_cast<long>(getpid())) return "";
    return end + 1;
}

// Where the calling process makes its temporary items, without a trailing '/'.
// Always absolute: a relative TMPDIR ("tmp") is taken from the working
// folder, since the paths go to programs that run elsewhere (nginx, with a
// prefix of its own) and into files they read.
inline std::string temp_root() {
    std::string root = test_child_temp_dir();
    if (!root.empty()) return root;
    const char* env = getenv("TMPDIR");
    root = env && *env ? env : "/tmp";
    if (root[0] != '/') {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(root, ec);
        if (!ec) root = abs.lexically_normal().string();
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// A test program that is interrupted (Ctrl-C, a runner that ends it) dies in
// the middle of a test and runs no destructor, so what its temporary objects
// own would stay. Every item made below is also noted here, and forgotten
// when it is removed; the program's interrupt handler (tdu_runtime_check.cpp)
// removes what is still noted. Fixed slots, so that the handler reads them
// without a lock or an allocation: an item that finds no slot is only not
// removed on an interrupt.
namespace test_temp_notes {
inline constexpr int SLOTS = 128;
inline constexpr size_t PATH_LEN = 512;
enum : int { FREE, BUSY, NOTED };
inline char paths[SLOTS][PATH_LEN];
inline std::atomic<int> states[SLOTS];

// Takes slot i from `from` to BUSY, so that nobody else writes it.
inline bool take(int i, int from) {
    return states[i].compare_exchange_strong(from, BUSY);
}

inline void note(const std::string& path) {
    if (path.empty() || path.size() >= PATH_LEN) return;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < SLOTS; i++) {
            if (!take(i, pass == 0 ? FREE : NOTED)) continue;
            // The second pass takes back the slots of items removed by other
            // means (unlink, a child that cleaned up after itself).
            if (pass == 1 && access(paths[i], F_OK) == 0) {
                states[i].store(NOTED);
                continue;
            }
            memcpy(paths[i], path.c_str(), path.size() + 1);
            states[i].store(NOTED);
            return;
        }
    }
}

inline void forget(const std::string& path) {
    for (int i = 0; i < SLOTS; i++) {
        if (!take(i, NOTED)) continue;
        bool same = path == paths[i];
        if (same) paths[i][0] = '\0';
        states[i].store(same ? FREE : NOTED);
    }
}
} // namespace test_temp_notes

// A new folder in temp_root(): prefix and six characters more. "" when none
// could be made.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string path = temp_root() + "/" + prefix + "XXXXXX";
    if (!mkdtemp(path.data())) return std::string();
    test_temp_notes::note(path);
    return path;
}

// A new, empty file in temp_root(), named as make_temp_dir names folders:
// its open descriptor (-1 when none could be made), and its path in *path.
inline int make_temp_file(const std::string& prefix, std::string* path) {
    *path = temp_root() + "/" + prefix + "XXXXXX";
    int fd = mkstemp(path->data());
    if (fd < 0)
        path->clear();
    else
        test_temp_notes::note(*path);
    return fd;
}

// Removes path and everything below it (links are removed, not followed).
inline void remove_tree(const std::string& path) {
    std::error_code ec;
    if (path.empty()) return;
    std::filesystem::remove_all(path, ec);
    test_temp_notes::forget(path);
}

// A fresh temporary folder for the life of the object, removed with its
// content; path is "" when none could be made.
struct temp_folder {
    std::string path;
    explicit temp_folder(const std::string& prefix = "mirevo_test.") : path(make_temp_dir(prefix)) {}
    ~temp_folder() { remove_tree(path); }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A fixture owning a fresh temporary folder, removed with its content.
class temp_dir_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("mirevo_test.");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { remove_tree(dir_); }

    std::string dir_;
};
