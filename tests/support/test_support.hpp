// Helpers shared by the tests of every library: the error trace as a string,
// whole file reads and writes, and a temporary folder.
#pragma once

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// A fixture owning a fresh folder below /tmp, removed with its content.
class temp_dir_test : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirevo_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string dir_;
};
