/*
 * Tests the readers that cut H.264 files into NAL units, and avc_split, which writes the units to
 * separate files. The tests write small streams into a temporary folder, open them and call a
 * reader repeatedly with the same buffer, capacity and end flag. A reader returns the unit's size,
 * or a negative code on failure, and sets the end flag on a call that delivers no unit. The buffer
 * belongs to the caller, who releases it with free once reading is over.
 */
#include "media/avc/avc.hpp"

#include "support/media_test_tools.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using media_test::read_bytes;
using media_test::temp_dir;
using media_test::write_bytes;

namespace {

using bytes = std::vector<uint8_t>;

// Closes the file when the scope ends, which includes the early return of a failed ASSERT.
struct file_closer {
    FILE* f;
    ~file_closer() {
        if (f) fclose(f);
    }
};

// Every unit avc_nal_read hands out until the end, and the last result.
std::vector<bytes> read_units(FILE* f, int32_t* last) {
    std::vector<bytes> units;
    uint8_t* buf = nullptr;
    int32_t cap = 0;
    int at_end = 0;
    // The bound keeps a reader that never reports the end from hanging the test.
    for (int guard = 0; guard < 1000; guard++) {
        int32_t n = avc_nal_read(f, &buf, &cap, &at_end);
        *last = n;
        // Checked before storing, because the call that reports the end or an error carries no
        // unit.
        if (n < 0 || at_end) break;
        // The bytes are copied since the next call reuses the buffer.
        units.emplace_back(buf, buf + n);
    }
    free(buf);
    return units;
}

TEST(avc_nal_read, SplitsAByteStreamAtStartCodes) {
    temp_dir dir;
    // The values run from 0x10 to 0xD7 and are never zero, so no start code can appear inside the
    // unit. At 20000 bytes it spans three reads of 8192.
    bytes big(20000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(0x10 + i % 200);
    struct row {
        const char* name;
        bytes stream;
        std::vector<bytes> want; // the first entry is what precedes the first start code
    };
    // The two first zeros land at offsets 8190 and 8191, the third zero and the 01 at 8192 and
    // 8193, so the reader has to carry its state over the refill.
    bytes across; // a start code split over the 8192-byte reads
    across.assign(8190, 0x41);
    across.insert(across.end(), {0x00, 0x00, 0x00, 0x01, 0x65, 0x88});
    bytes big_stream = big;
    big_stream.insert(big_stream.begin(), {0x00, 0x00, 0x01});
    big_stream.insert(big_stream.end(), {0x00, 0x00, 0x01, 0x68});
    // A stream that opens with a start code still yields a first, empty unit. Zeros directly
    // before a start code are dropped, while zeros followed by another value, as in 00 00 02, stay
    // in the unit.
    const row rows[] = {
        {"three and four byte start codes",
         {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x00, 0x00, 0x00, 0x01, 0x65,
          0x01},
         {{}, {0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x01}}},
        {"bytes before the first start code",
         {0xAA, 0xBB, 0x00, 0x00, 0x01, 0x09, 0xF0},
         {{0xAA, 0xBB}, {0x09, 0xF0}}},
        {"trailing zeros belong to the next start code",
         {0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09},
         {{}, {0x06}, {0x09}}},
        {"empty unit between two start codes", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x09}, {{}, {}, {0x09}}},
        {"no start code", {0x12, 0x00, 0x00, 0x02}, {{0x12, 0x00, 0x00, 0x02}}},
        {"single zero before 01 is no start code",
         {0x00, 0x00, 0x01, 0x05, 0x00, 0x01, 0x07},
         {{}, {0x05, 0x00, 0x01, 0x07}}},
        {"start code across reads", across, {bytes(8190, 0x41), {0x65, 0x88}}},
        {"unit longer than one read", big_stream, {{}, big, {0x68}}},
        {"empty file", {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / "s.264";
        write_bytes(path, r.stream);
        file_closer f{fopen(path.c_str(), "rb")};
        ASSERT_NE(f.f, nullptr);
        int32_t last = 0;
        EXPECT_EQ(read_units(f.f, &last), r.want);
        EXPECT_EQ(last, 0);
    }
}

TEST(avc_nal_read, RefusesUnitsOfAMegabyteOrMore) {
    temp_dir dir;
    std::string path = dir / "big.264";
    bytes stream = {0x00, 0x00, 0x01};
    // Keeps the start code and appends 1000001 bytes of payload. The one unit counted below is the
    // empty one ahead of the start code.
    stream.resize(3 + 1000001, 0x55);
    write_bytes(path, stream);
    file_closer f{fopen(path.c_str(), "rb")};
    int32_t last = 0;
    std::vector<bytes> units = read_units(f.f, &last);
    EXPECT_EQ(units.size(), 1u);
    EXPECT_EQ(last, TDU_ERR_BAD_FORMAT);
    EXPECT_NE(err_trace().find("nal too big"), std::string::npos);
}

TEST(avc_nal_read, LengthPrefixedUnits) {
    temp_dir dir;
    struct row {
        const char* name;
        bytes stream;
        std::vector<bytes> want;
        int32_t last;
        const char* text;
        int32_t max_capacity = 1 << 20; // the buffer grows with what the file holds
    };
    // A unit of 3 MiB: read whole, across the buffer's growth steps.
    bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 31 + 7);
    bytes big_stream = {0, 0x30, 0, 0};
    big_stream.insert(big_stream.end(), big.begin(), big.end());
    // Units follow a 4-byte big-endian length. Ending exactly between units is a clean end; ending
    // inside a length or a unit is an I/O error. 0xFFFFFFFF is refused as a length, whereas
    // 0x7FFFFFFF is accepted and fails only when the data runs out.
    const row rows[] = {
        {"two units and an empty one",
         {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 0, 0, 0, 0, 1, 0x68},
         {{0x67, 0x42}, {}, {0x68}},
         0,
         nullptr},
        {"unit cut short", {0, 0, 0, 5, 0x65, 0x88}, {}, TDU_ERR_IO, "unexpected end of file"},
        {"length cut short", {0, 0, 0, 1, 0x09, 0, 0}, {{0x09}}, TDU_ERR_IO, "unexpected end of file"},
        {"length beyond 31 bits",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         {},
         TDU_ERR_BAD_FORMAT,
         "nal length out of range"},
        {"empty file", {}, {}, 0, nullptr},
        {"a 2 GiB length over three bytes",
         {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3},
         {},
         TDU_ERR_IO,
         "unexpected end of file"},
        {"a unit of 3 MiB", big_stream, {big}, 0, nullptr, 4 << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir / "s.avc1";
        write_bytes(path, r.stream);
        file_closer f{fopen(path.c_str(), "rb")};
        uint8_t* buf = nullptr;
        int32_t cap = 0;
        int at_end = 0;
        std::vector<bytes> units;
        int32_t n;
        for (;;) {
            n = avc_nal_read_avc1(f.f, &buf, &cap, &at_end);
            if (n < 0 || at_end) break;
            EXPECT_GE(cap, n);
            units.emplace_back(buf, buf + n);
        }
        EXPECT_TRUE(units == r.want);
        EXPECT_EQ(n, r.last);
        // For the 2 GiB length over three bytes this shows that the claimed length alone does not
        // size the buffer: capacity must stay within 1 MiB.
        EXPECT_LE(cap, r.max_capacity);
        if (r.text) {
            EXPECT_NE(err_trace().find(r.text), std::string::npos);
        }
        free(buf);
    }
}

TEST(avc_nal_read, WholeFileFromTheCurrentPosition) {
    temp_dir dir;
    std::string path = dir / "u.nal";
    const bytes data = {0x67, 0x42, 0xC0, 0x1E, 0x99};
    write_bytes(path, data);
    file_closer f{fopen(path.c_str(), "rb")};
    uint8_t* buf = nullptr;
    int32_t cap = 0;
    // Starts at 1 so that the check below proves the call clears the flag.
    int at_end = 1;
    ASSERT_EQ(avc_nal_read_full_file(f.f, &buf, &cap, &at_end), 5);
    EXPECT_EQ(bytes(buf, buf + 5), data);
    EXPECT_EQ(at_end, 0);
    EXPECT_GE(cap, 5);
    // With nothing left to read the result is 0 and the end flag is set; the first call, although
    // it consumed the whole file, did not set it.
    EXPECT_EQ(avc_nal_read_full_file(f.f, &buf, &cap, &at_end), 0);
    EXPECT_EQ(at_end, 1);
    // From the middle: the rest of the file.
    fseek(f.f, 2, SEEK_SET);
    ASSERT_EQ(avc_nal_read_full_file(f.f, &buf, &cap, &at_end), 3);
    EXPECT_EQ(bytes(buf, buf + 3), bytes(data.begin() + 2, data.end()));
    free(buf);
}

TEST(avc_split, WritesOneFilePerUnit) {
    temp_dir dir;
    std::string in = dir / "in.264";
    // Leading bytes without a start code, an SPS, an empty unit, an IDR slice
    // whose first_mb_in_slice is 5 (ue 00110) and a slice without an index.
    write_bytes(in, {0xAB, 0xCD, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01,
                     0x00, 0x00, 0x01, 0x65, 0x30, 0x00, 0x00, 0x01, 0x65, 0x00});
    std::string prefix = dir / "u-";
    tdu_log_capture_start();
    testing::internal::CaptureStderr();
    ASSERT_EQ(avc_split(in.c_str(), prefix.c_str()), 0) << err_trace();
    std::string out = tdu_log_capture_take();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.find("WARNING: missing avc start code at the file begin\n"), 0u) << out;
    // The type is the low five bits of the first byte, whatever that byte is: 0xAB & 0x1F = 11.
    EXPECT_NE(out.find("generating chunk 0 (type=11 pos=0 size=2)...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("generating chunk 1 (type=7 pos=6 size=2)...\n"), std::string::npos) << out;
    // The empty unit at position 11 takes no chunk number, so the IDR slice is chunk 2. Its
    // position 14 counts from the start of the file and points past the start code.
    EXPECT_NE(out.find("generating chunk 2 (type=5 pos=14 size=2 mb_index=5)...\n"), std::string::npos)
        << out;
    // The byte after the header is all zeros, so the ue code never reaches its 1 bit and no
    // mb_index is printed or put in the name.
    EXPECT_NE(out.find("generating chunk 3 (type=5 pos=19 size=2)...\n"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(prefix + "00000000-t11.nal"), (bytes{0xAB, 0xCD}));
    EXPECT_EQ(read_bytes(prefix + "00000001-t07.nal"), (bytes{0x67, 0x42}));
    EXPECT_EQ(read_bytes(prefix + "00000002-t05-mb0005.nal"), (bytes{0x65, 0x30}));
    EXPECT_EQ(read_bytes(prefix + "00000003-t05.nal"), (bytes{0x65, 0x00}));
    // Four units plus in.264: a leftover temporary file or a file for the empty unit would raise
    // the count.
    size_t files = size_t(std::distance(std::filesystem::directory_iterator(dir.path), {}));
    EXPECT_EQ(files, 5u);

    EXPECT_LT(avc_split((dir / "missing.264").c_str(), prefix.c_str()), 0);
    EXPECT_NE(err_trace().find("cannot open input file"), std::string::npos);
    tdu_log_capture_start();
    testing::internal::CaptureStderr();
    EXPECT_LT(avc_split(in.c_str(), (dir / "no-such-dir/u-").c_str()), 0);
    EXPECT_NE(err_trace().find("cannot create temp file"), std::string::npos);
    // A name cut to fit would send every unit into the same file.
    std::string long_prefix = dir / std::string(1020, 'p');
    EXPECT_EQ(avc_split(in.c_str(), long_prefix.c_str()), TDU_ERR_ILLEGAL_ARGUMENT);
    // Both captures are ended and their text dropped; GoogleTest allows just one stderr capture at
    // a time, so an open one would break a later test.
    tdu_log_capture_take();
    testing::internal::GetCapturedStderr();
}

} // namespace
