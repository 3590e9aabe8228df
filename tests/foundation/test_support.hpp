// Helpers shared by the foundation tests: the error trace as a string and a
// temporary folder with small file helpers.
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

// A fixture owning a fresh folder below /tmp, removed with its content.
class temp_dir_test : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirevo_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    static void write_file(const std::string& path, const std::string& content) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    static std::string read_file(const std::string& path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        std::string s;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

    std::string dir_;
};
