// The CAF information chunk reader on files made byte by byte: pairs in file
// order, files without the chunk, and chunks that lie about their sizes.
#include "platform/audio_file.hpp"

#include "foundation/tdu_err.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;
using bytes = std::vector<uint8_t>;

// The size field is written exactly as passed and never checked against the body, which lets a row
// declare 1 << 20 bytes while supplying 32.
bytes chunk(const char* type, int64_t size, const bytes& body) {
    bytes b(type, type + 4);
    // Most significant byte first: 18 becomes seven zero bytes and 0x12. The unsigned cast turns
    // -1 into eight 0xff bytes.
    for (int i = 7; i >= 0; i--)
        b.push_back(uint8_t(uint64_t(size) >> (8 * i)));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The eight header bytes are the magic, a big-endian version of 1 and zero flags; chunks follow
// without padding.
bytes caf(const std::vector<bytes>& chunks) {
    bytes b = {'c', 'a', 'f', 'f', 0, 1, 0, 0};
    for (const bytes& c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

TEST(audio_file, read_info) {
    const bytes desc(32, 0);
    // A big-endian count of 2, then zero-terminated keys and values: 4 + 6 + 5 + 2 + 1 = 18 bytes,
    // the last being the empty value of k.
    const bytes info = {0, 0, 0, 2, 't', 'i', 't', 'l', 'e', 0, 'T', 'a', 'k', 'e', 0, 'k', 0, 0};
    struct row {
        const char* what;
        bytes file;
        // 1 means a chunk was found, even with no pairs; 0 means none was reached, as when data of
        // size -1 runs to the end of the file and swallows what follows.
        int32_t rv;
        pairs expect;
    } rows[] = {
        {"pairs in file order",
         caf({chunk("desc", 32, desc), chunk("info", int64_t(info.size()), info),
              chunk("data", 8, bytes(8))}),
         1,
         {{"title", "Take"}, {"k", ""}}},
        {"no information chunk", caf({chunk("desc", 32, desc), chunk("data", 8, bytes(8))}), 0, {}},
        {"data of unknown size first", caf({chunk("data", -1, bytes(8)), chunk("info", 18, info)}), 0, {}},
        {"an empty information chunk", caf({chunk("info", 4, {0, 0, 0, 0})}), 1, {}},
        {"not CAF", {'R', 'I', 'F', 'F', 0, 1, 0, 0}, TDU_ERR_BAD_FORMAT, {}},
        {"a chunk past the end", caf({chunk("desc", 1 << 20, desc)}), TDU_ERR_BAD_FORMAT, {}},
        {"a negative size", caf({chunk("desc", -5, desc)}), TDU_ERR_BAD_FORMAT, {}},
        {"a count beyond the chunk",
         caf({chunk("info", 8, {0xff, 0xff, 0xff, 0xff, 'a', 0, 'b', 0})}),
         TDU_ERR_BAD_FORMAT,
         {}},
        {"an unterminated value", caf({chunk("info", 7, {0, 0, 0, 1, 'a', 0, 'b'})}), TDU_ERR_BAD_FORMAT, {}},
        {"an information chunk too short for its count",
         caf({chunk("info", 2, {0, 0})}),
         TDU_ERR_BAD_FORMAT,
         {}},
    };
    media_test::temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir / "f.caf";
        media_test::write_bytes(path, r.file);
        // The marker shows that success replaces the old contents instead of appending, and that
        // any other result leaves them alone.
        pairs got = {{"untouched", "yes"}};
        EXPECT_EQ(audio_file_read_info(path.c_str(), &got), r.rv);
        if (r.rv == 1)
            EXPECT_EQ(got, r.expect);
        else
            EXPECT_EQ(got, (pairs{{"untouched", "yes"}}));
    }
    pairs got;
    // Only the sign is checked here, so the test does not depend on a particular error code.
    EXPECT_LT(audio_file_read_info((dir / "missing.caf").c_str(), &got), 0);
}

} // namespace
