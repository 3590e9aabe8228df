// The I420 pictures the mixer benchmarks hand to their channels: read from a
// file in the folder a comparison script left (so that ffmpeg works on the
// same pixels), or made here.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench_pictures {

// The first w x h I420 picture of DIR/name, DIR being the value of the
// environment variable env; empty when it is unset or the file is short.
inline std::vector<uint8_t> from_file(const char* env, const char* name, int32_t w, int32_t h) {
    const size_t n = static_cast<size_t>(w) * h * 3 / 2;
    const char* dir = getenv(env);
    if (dir == nullptr) return {};
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (v.size() < n) return {};
    v.resize(n);
    return v;
}

// A grey-chroma gradient: seed 0 runs down, any other across; the chroma
// level moves with the seed so that two pictures differ everywhere.
inline std::vector<uint8_t> gradient(int32_t w, int32_t h, int seed) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 3 / 2, static_cast<uint8_t>(64 + 64 * seed));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((seed != 0 ? x : y) / 8);
    return v;
}

} // namespace bench_pictures
