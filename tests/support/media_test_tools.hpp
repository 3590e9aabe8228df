// Helpers shared by the media, platform and peer tests: a bit writer to
// compose bitstreams field by field, byte files, temporary folders and outside
// tools. The error trace helper comes from "support/test_support.hpp".
#pragma once

#include "support/shell_quote.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media_test {

// Writes fields most significant bit first, as the bitstreams carry them.
struct bit_writer {
    std::vector<uint8_t> bytes;
    int64_t bits = 0;

    bit_writer& u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
            bits++;
        }
        return *this;
    }
    bit_writer& ue(uint64_t v) {
        uint64_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1)
            n++;
        u(n, 0);
        return u(n + 1, x);
    }
    bit_writer& se(int64_t v) { return ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
    // rbsp_trailing_bits(): a stop bit, then zeros to the byte boundary.
    bit_writer& trailing() {
        u(1, 1);
        while (bits % 8)
            u(1, 0);
        return *this;
    }
};

struct temp_dir {
    std::filesystem::path path = make_temp_dir("mirevo-media-");
    ~temp_dir() { remove_tree(path.string()); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Every proper prefix of `full` must be refused by decode(data, size). Each
// cut is a heap copy of its own, so that the sanitizers catch a read past it.
template <typename F> void expect_cuts_fail(const std::vector<uint8_t>& full, F decode, size_t from = 0) {
    for (size_t n = from; n < full.size(); n++) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
        EXPECT_LT(decode(cut.data(), int32_t(n)), 0) << "cut at " << n;
    }
}

inline bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs a shell command; its standard output and error go into *out.
inline int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    int rc = pclose(p);
    if (out) *out = std::move(s);
    return rc;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The body of the first atom of the given type found anywhere in a file's
// bytes (enough for the small movies the tests make).
inline std::vector<uint8_t> find_atom(const std::vector<uint8_t>& file, const char type[4]) {
    for (size_t i = 4; i + 4 <= file.size(); i++) {
        if (std::equal(type, type + 4, file.begin() + long(i))) {
            uint32_t size = (uint32_t(file[i - 4]) << 24) | (uint32_t(file[i - 3]) << 16) |
                            (uint32_t(file[i - 2]) << 8) | file[i - 1];
            if (size >= 8 && i - 4 + size <= file.size())
                return std::vector<uint8_t>(file.begin() + long(i + 4), file.begin() + long(i - 4 + size));
        }
    }
    return {};
}

} // namespace media_test
