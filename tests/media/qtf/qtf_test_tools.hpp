// Helpers of the QuickTime writer tests: big-endian readers, atom walking and
// file reading.
#pragma once

#include "media/media_test_tools.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qtf_test {

using bytes = std::vector<uint8_t>;

inline uint32_t be32(const bytes& b, size_t at) {
    return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) | (uint32_t(b.at(at + 2)) << 8) |
           b.at(at + 3);
}
inline uint16_t be16(const bytes& b, size_t at) {
    return uint16_t((b.at(at) << 8) | b.at(at + 1));
}
inline uint64_t be64(const bytes& b, size_t at) {
    return (uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
}

struct atom {
    std::string type;
    size_t offset; // of the header
    uint64_t size; // whole atom
};

// The atoms that follow each other in [from, to).
inline std::vector<atom> atoms_in(const bytes& b, size_t from, size_t to) {
    std::vector<atom> out;
    while (from + 8 <= to) {
        uint64_t size = be32(b, from);
        if (size == 1) size = be64(b, from + 8);
        if (size < 8 || from + size > to) break;
        out.push_back({std::string(b.begin() + long(from + 4), b.begin() + long(from + 8)), from, size});
        from += size_t(size);
    }
    return out;
}

// The body (after the 8-byte header) of the atom reached by a path of types
// such as "moov/trak/mdia/mdhd"; nth picks the n-th "trak".
inline bytes body_at(const bytes& b, const std::string& path, int nth = 0) {
    size_t from = 0, to = b.size();
    size_t pos = 0;
    std::string previous;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string step = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // Sample descriptions carry fields before their children.
        if (previous == "stsd") from += 8;
        if (previous == "avc1") from += 78;
        if (previous == "mp4a") from += 44;
        bool found = false;
        int seen = 0;
        for (const atom& a : atoms_in(b, from, to)) {
            if (a.type != step || (step == "trak" && seen++ != nth)) continue;
            from = a.offset + 8;
            to = a.offset + size_t(a.size);
            found = true;
            break;
        }
        if (!found) return {};
        if (slash == std::string::npos) break;
        previous = step;
        pos = slash + 1;
    }
    return bytes(b.begin() + long(from), b.begin() + long(to));
}

// Pairs {count, value} of an stts or ctts body.
inline std::vector<std::pair<uint32_t, uint32_t>> runs(const bytes& body) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (body.size() < 8) return out;
    for (uint32_t i = 0; i < be32(body, 4); i++)
        out.push_back({be32(body, 8 + 8 * i), be32(body, 12 + 8 * i)});
    return out;
}

// The 32-bit values of a table body after version/flags and count (stss,
// stco) or after version/flags, sample size and count (stsz).
inline std::vector<uint32_t> table32(const bytes& body, size_t first = 8) {
    std::vector<uint32_t> out;
    if (body.size() < first) return out;
    uint32_t n = be32(body, first - 4);
    for (uint32_t i = 0; i < n; i++)
        out.push_back(be32(body, first + 4 * i));
    return out;
}

inline std::string text_of(const std::string& path) {
    bytes b = media_test::read_file(path);
    return std::string(b.begin(), b.end());
}

} // namespace qtf_test
