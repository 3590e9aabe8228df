// The box scanner and its parsers on atoms composed field by field.
#include "media/qtr/qtf_scan.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Atoms store their numbers with the highest byte first. In atoms that open with a version byte
// and three flag bytes, be32(0x01000000) therefore writes version 1 with flags 0, and be32(0)
// version 0.
bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Neither a length nor a terminating zero is added. Where a format wants one, the tests add it as
// a separate part, such as {0}.
bytes str(const std::string& s) {
    return bytes(s.begin(), s.end());
}
// The stored size includes the 8 bytes of size and type, so a body of 100 bytes gives 108. The
// type has to be exactly four characters, or every field after it is shifted.
bytes box(const std::string& type, const bytes& body) {
    return cat({be32(uint32_t(body.size() + 8)), str(type), body});
}
bytes ftyp(const std::string& major, uint32_t minor, std::vector<std::string> compatible) {
    bytes b = cat({str(major), be32(minor)});
    for (const std::string& c : compatible)
        b = cat({b, str(c)});
    return box("ftyp", b);
}

// An in-memory stream over an exact-size heap copy of the bytes.
struct mem_file {
    // The stream reads straight from this copy, so data is declared before f and has to live as
    // long as f. Cursors made from f likewise must not be used after the mem_file is gone.
    bytes data;
    FILE* f = nullptr;
    explicit mem_file(const bytes& b) : data(b) {
        // fmemopen may refuse a buffer of size zero, so an empty file is represented by /dev/null,
        // which also gives the end of the file at the first read.
        f = data.empty() ? fopen("/dev/null", "rb") : fmemopen(data.data(), data.size(), "rb");
    }
    ~mem_file() {
        if (f) fclose(f);
    }
};

// The first child of the given type under a cursor.
qtf_scan_atom child(qtf_scan_atom parent, const char (&type)[5]) {
    // The parent comes in by value, so the search leaves the caller's cursor where it was and
    // several children can be looked up from the same one. The array reference of length 5 admits
    // only literals of four characters and their zero.
    qtf_scan_atom c{};
    EXPECT_EQ(qtf_find_atom_by_fourcc(&parent, qtf_fourcc(type), &c), 1) << type;
    return c;
}

// The flag depends on the major brand and the compatible list, not on the minor version, even when
// its four bytes happen to spell "qt  ". A brand behind 100 others must still be found, so the
// list may not be cut at a fixed length.
TEST(qtf_scan, root_needs_ftyp_and_reads_the_quicktime_brand) {
    std::vector<std::string> many_then_qt(100, "isom");
    many_then_qt.push_back("qt  ");
    struct row {
        const char* name;
        bytes file;
        int32_t result;
        uint32_t flags;
    } rows[] = {
        {"empty", {}, TDU_ERR_BAD_FORMAT, 0},
        {"moov first", box("moov", {}), TDU_ERR_BAD_FORMAT, 0},
        {"isom, minor qt", ftyp("isom", qtf_fourcc("qt  "), {"isom"}), 0, 0},
        {"mp42 with qt compatible", ftyp("mp42", 0, {"isom", "qt  "}), 0, QTF_SCAN_FLAG_QT_BRAND},
        {"qt major", ftyp("qt  ", 0x200, {"qt  "}), 0, QTF_SCAN_FLAG_QT_BRAND},
        {"qt after 100 other brands", ftyp("isom", 0, many_then_qt), 0, QTF_SCAN_FLAG_QT_BRAND},
    };
    for (const row& r : rows) {
        mem_file m(r.file);
        qtf_scan_atom root;
        EXPECT_EQ(qtf_get_root_atom(m.f, &root), r.result) << r.name;
        if (r.result == 0) {
            EXPECT_EQ(root.flags, r.flags) << r.name;
            // The root cursor checks the ftyp without passing it, so the first atom it returns is
            // the ftyp again. This is why the other tests step once over it before they reach the
            // atom they want.
            qtf_scan_atom first;
            EXPECT_EQ(qtf_get_next_atom(&root, &first), 1) << r.name;
            EXPECT_EQ(first.fourcc, qtf_fourcc("ftyp")) << r.name;
        }
    }
}

// At the top level an incomplete atom means that the writer is not done yet: the list ends with 0
// and no error, and the cursor waits at that place. Size zero is treated the same way and not as
// "up to the end of the file".
TEST(qtf_scan, top_level_list_ends_at_atoms_not_written_yet) {
    media_test::temp_dir dir;
    std::string path = dir / "grow.mov";
    bytes head = cat({ftyp("qt  ", 0, {"qt  "}), box("free", bytes(4, 0))});
    // mvhd takes 8 + 100 = 108 bytes and moov 116. The first row keeps 50 of them, so the header
    // promises more than the file holds; the second keeps 5, less than a header.
    bytes moov = box("moov", box("mvhd", bytes(100, 0)));
    struct row {
        const char* name;
        bytes file;
    } rows[] = {
        {"half a moov", cat({head, bytes(moov.begin(), moov.begin() + 50)})},
        {"half a header", cat({head, bytes(moov.begin(), moov.begin() + 5)})},
        {"size zero", cat({head, be32(0), str("mdat"), bytes(30, 1)})},
    };
    for (const row& r : rows) {
        media_test::write_bytes(path, r.file);
        // A real file is used instead of a memory stream, because it has to grow while the stream
        // on it stays open.
        FILE* f = fopen(path.c_str(), "rb");
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(f, &root), 0) << r.name;
        EXPECT_EQ(qtf_get_next_atom(&root, &a), 1);
        EXPECT_EQ(qtf_get_next_atom(&root, &a), 1);
        EXPECT_EQ(qtf_get_next_atom(&root, &a), 0) << r.name;
        EXPECT_TRUE(qtf_atom_is_end(&a));
        // The file grows to its full size: the same place now gives the moov.
        media_test::write_bytes(path, cat({head, moov}));
        // The cursor still carries the file size from before. Once that is renewed, the same call
        // that just answered 0 reads the header at the old place again and finds the whole moov.
        ASSERT_EQ(qtf_adjust_root_atom(&root), 0);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1) << r.name;
        EXPECT_EQ(a.fourcc, qtf_fourcc("moov"));
        // The body is the atom without its 8-byte header, here 116 - 8 = 108.
        EXPECT_EQ(a.body_size, int64_t(moov.size() - 8));
        fclose(f);
    }
}

// Inside a parent the sizes are final, so what ends the list quietly at the top level is an error
// here. The one exception is udta, which may close with four zero bytes, but only at its very end
// and only if they really are zero.
TEST(qtf_scan, child_sizes_are_checked_against_the_parent) {
    bytes head = ftyp("qt  ", 0, {"qt  "});
    struct row {
        const char* name;
        bytes body; // of a "udta" (or "moov") atom
        const char* parent;
        std::vector<int32_t> results; // of successive qtf_get_next_atom calls
    } rows[] = {
        {"udta zero terminator", cat({box("name", str("x")), be32(0)}), "udta", {1, 0}},
        {"udta zero in the middle", cat({be32(0), box("name", str("x"))}), "udta", {TDU_ERR_BAD_FORMAT}},
        {"zero outside udta", cat({box("name", str("x")), be32(0)}), "moov", {1, TDU_ERR_BAD_FORMAT}},
        {"size 7", cat({be32(7), str("abcd"), bytes(4, 0)}), "moov", {TDU_ERR_BAD_FORMAT}},
        {"bigger than parent", cat({be32(100), str("abcd"), bytes(4, 0)}), "moov", {TDU_ERR_BAD_FORMAT}},
        {"extended 16", cat({be32(1), str("abcd"), be32(0), be32(16)}), "moov", {1, 0}},
        {"extended 15",
         cat({be32(1), str("abcd"), be32(0), be32(15), bytes(4, 0)}),
         "moov",
         {TDU_ERR_BAD_FORMAT}},
        {"short tail", cat({box("name", str("x")), bytes(3, 0)}), "moov", {1, TDU_ERR_BAD_FORMAT}},
        {"udta terminator not zero", cat({box("name", str("x")), be32(5)}), "udta", {1, TDU_ERR_BAD_FORMAT}},
        {"extended size cut off by the parent",
         cat({be32(1), str("abcd"), be32(0)}),
         "moov",
         {TDU_ERR_BAD_FORMAT}},
    };
    for (const row& r : rows) {
        mem_file m(cat({head, box(r.parent, r.body)}));
        qtf_scan_atom root, parent, c;
        // The first call steps over the ftyp and the second one leaves parent on the atom under
        // test.
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        ASSERT_EQ(qtf_get_next_atom(&root, &parent), 1);
        ASSERT_EQ(qtf_get_next_atom(&root, &parent), 1);
        // All calls share one parent cursor, so each result depends on the one before. For "udta
        // zero terminator" the 9-byte name gives 1, and the four zeros left give 0. A size of 1
        // announces a 64-bit size after the type, which makes a header of 16 bytes: 16 is thus an
        // empty atom, and 15 is less than its own header.
        for (size_t i = 0; i < r.results.size(); i++)
            EXPECT_EQ(qtf_get_next_atom(&parent, &c), r.results[i]) << r.name << " call " << i;
    }
}

// A count is only believed if the atom has room for that many entries. In "stts too many" three
// entries of 8 bytes need 24 and only 16 are left. In "stsc huge" the count times 12 bytes does
// not fit into 32 bits, so the check must not be made in such a product.
TEST(qtf_scan, tables_refuse_counts_their_atom_cannot_hold) {
    bytes head = ftyp("isom", 0, {"isom"});
    struct row {
        const char* name;
        bytes atom;
        int32_t count;
    } rows[] = {
        {"stts fits", box("stts", cat({be32(0), be32(2), be32(3), be32(10), be32(1), be32(20)})), 2},
        {"stts too many", box("stts", cat({be32(0), be32(3), be32(3), be32(10), be32(1), be32(20)})),
         TDU_ERR_BAD_FORMAT},
        {"stsc huge", box("stsc", cat({be32(0), be32(0x7FFFFFFF)})), TDU_ERR_BAD_FORMAT},
        {"stco top bit", box("stco", cat({be32(0), be32(1), be32(0x80000010)})), 1},
        {"co64 short", box("co64", cat({be32(0), be32(1), be32(5)})), TDU_ERR_BAD_FORMAT},
        {"stsz common", box("stsz", cat({be32(0), be32(1000), be32(5)})), 5},
        {"stsz table short", box("stsz", cat({be32(0), be32(0), be32(5), be32(1)})), TDU_ERR_BAD_FORMAT},
        {"stss count", box("stss", cat({be32(0), be32(0xFFFFFFFF)})), TDU_ERR_BAD_FORMAT},
        {"elst v1 short", box("elst", cat({be32(0x01000000), be32(1), bytes(12, 0)})), TDU_ERR_BAD_FORMAT},
        // Heads cut short: the fields they lack are not taken from the atom
        // that follows.
        {"stsz count cut off", box("stsz", cat({be32(0), be32(1000)})), TDU_ERR_BAD_FORMAT},
        {"stts count cut off", box("stts", be32(0)), TDU_ERR_BAD_FORMAT},
        {"elst count cut off", box("elst", be32(0)), TDU_ERR_BAD_FORMAT},
        {"elst empty", box("elst", {}), TDU_ERR_BAD_FORMAT},
        {"sdtp fits", box("sdtp", cat({be32(0), {0x20, 0x10, 0x10}})), 3},
        {"sdtp version cut off", box("sdtp", {0, 0}), TDU_ERR_BAD_FORMAT},
    };
    // Followed by an atom whose first words would pass for a count.
    bytes next = box("free", cat({be32(1), be32(1), be32(1)}));
    for (const row& r : rows) {
        // The atom that follows is what makes the short rows tell: a parser that reads past the
        // end of its own atom would get a count of 1 from there and would appear to succeed.
        mem_file m(cat({head, r.atom, next}));
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        int32_t n = -1;
        // Bytes 4 to 7 of the atom are its type, which selects the parser, so the rows need no
        // column for it.
        std::string t(r.atom.begin() + 4, r.atom.begin() + 8);
        // With no output and a capacity of 0 the parsers only check the table and return its
        // count, which is how a caller learns how much room it needs.
        if (t == "stts") n = qtf_get_stts_array(&a, nullptr, 0);
        if (t == "stsc") n = qtf_get_stsc_array(&a, nullptr, 0);
        if (t == "stco" || t == "co64") {
            uint64_t off[1] = {};
            n = qtf_get_stco_array(&a, off, 1);
            if (n == 1) {
                // The 32-bit offset has its top bit set. It must be widened as an unsigned number;
                // with a sign it would become a huge 64-bit value.
                EXPECT_EQ(off[0], 0x80000010u);
            }
        }
        if (t == "stsz") {
            // The sevens are marks that occur nowhere in the atom. With a common size of 1000
            // there is no table to read, so the count of 5 comes back and the marks have to be
            // still there.
            uint32_t common = 0, sizes[5] = {7, 7, 7, 7, 7};
            n = qtf_get_stsz_array(&a, &common, sizes, 5);
            if (n == 5) {
                EXPECT_EQ(common, 1000u);
                EXPECT_EQ(sizes[0], 7u) << "the sizes stay untouched with a common-size output";
            }
        }
        if (t == "stss") n = qtf_get_stss_array(&a, nullptr, 0);
        if (t == "elst") n = qtf_get_elst_array(&a, nullptr, 0);
        // This atom stores no count. It follows from the body: 7 bytes less the 4 of version and
        // flags leave 3 samples. Note that the capacity comes before the output here, the other
        // way round from the other parsers.
        if (t == "sdtp") n = qtf_get_sdtp_array(&a, 0, nullptr);
        EXPECT_EQ(n, r.count) << r.name;
    }
}

// Edit list entries of both versions (read up to the capacity), and the
// sample dependency bytes (no more than the atom holds).
TEST(qtf_scan, elst_entries_and_sdtp_bytes) {
    // Version 1 entries hold 64-bit fields. The first value is -1 and the second is 2 to the power
    // of 32, which would come out as 0 if only its low 32 bits were kept.
    bytes minus1_64(8, 0xFF);
    bytes two_pow_32 = {0, 0, 0, 1, 0, 0, 0, 0};
    struct row {
        const char* name;
        bytes atom;
        int32_t result;
        uint64_t duration;
        int64_t media_time;
    } rows[] = {
        {"v0, first of two",
         box("elst", cat({be32(0), be32(2), be32(100), be32(uint32_t(-1)), be32(0x10000), bytes(12, 0)})), 2,
         100, -1},
        {"v1", box("elst", cat({be32(0x01000000), be32(1), two_pow_32, minus1_64, be32(0x10000)})), 1,
         uint64_t(1) << 32, -1},
        {"version 2", box("elst", cat({be32(0x02000000), be32(1), bytes(12, 0)})), TDU_ERR_BAD_FORMAT, 0, 0},
    };
    for (const row& r : rows) {
        // The ftyp may have an empty list of compatible brands; its major brand is enough for the
        // root.
        mem_file m(cat({ftyp("isom", 0, {}), r.atom}));
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        qtf_get_next_atom(&root, &a);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        qtf_elst_entry e[1] = {};
        // The capacity is one entry, yet the first row returns 2: the result is the count in the
        // atom, and only as many entries as fit are written. The 32-bit -1 of version 0 must
        // arrive as a 64-bit -1, with its sign carried over.
        ASSERT_EQ(qtf_get_elst_array(&a, e, 1), r.result) << r.name;
        if (r.result > 0) {
            EXPECT_EQ(e[0].segment_duration, r.duration) << r.name;
            EXPECT_EQ(e[0].media_time, r.media_time) << r.name;
            EXPECT_EQ(e[0].media_rate, 0x10000u) << r.name;
        }
    }
    mem_file m(
        cat({ftyp("isom", 0, {}), box("sdtp", cat({be32(0), {0x20, 0x10, 0x18}})), box("free", be32(7))}));
    qtf_scan_atom root, a;
    ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
    qtf_get_next_atom(&root, &a);
    ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
    uint8_t flags[4] = {};
    // Four bytes are asked for and the atom holds three. The call is refused instead of taking the
    // fourth from the free atom that follows, and the last check shows that the fourth place in
    // flags is still 0 after both calls.
    EXPECT_EQ(qtf_get_sdtp_array(&a, 4, flags), TDU_ERR_BAD_FORMAT);
    EXPECT_EQ(qtf_get_sdtp_array(&a, 3, flags), 3);
    EXPECT_EQ(bytes(flags, flags + 4), bytes({0x20, 0x10, 0x18, 0}));
}

// mdhd and cslg of version 1 carry 64-bit values; both versions give the
// same time scale and shift.
TEST(qtf_scan, version_1_mdhd_and_cslg) {
    bytes zero64 = bytes(8, 0);
    bytes minus2_64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    struct row {
        const char* name;
        bytes atom;
    } rows[] = {
        {"mdhd v0",
         box("mdhd", cat({be32(0), be32(1), be32(2), be32(48000), be32(96000), be32(0x55C40000)}))},
        {"mdhd v1",
         box("mdhd", cat({be32(0x01000000), zero64, zero64, be32(48000), zero64, be32(0x55C40000)}))},
        {"cslg v0", box("cslg", cat({be32(0), be32(uint32_t(-2)), be32(0), be32(0), be32(0), be32(0)}))},
        {"cslg v1", box("cslg", cat({be32(0x01000000), minus2_64, zero64, zero64, zero64, zero64}))},
    };
    for (const row& r : rows) {
        mem_file m(cat({ftyp("isom", 0, {"isom"}), r.atom}));
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        // The first letter of the row's name tells the two mdhd rows from the two cslg rows, so a
        // new row has to keep to this naming.
        if (r.name[0] == 'm') {
            qtf_mdhd_params p{};
            ASSERT_EQ(qtf_get_mdhd_params(&a, &p), 0) << r.name;
            EXPECT_EQ(p.time_scale, 48000u) << r.name;
            // The language is the upper half of the last word: 0x55C40000 gives 0x55C4. In version
            // 1 the times and the duration before it are 8 bytes long, so the right value also
            // shows that the longer fields were passed over correctly.
            EXPECT_EQ(p.language, 0x55C4) << r.name;
        } else {
            // The output has the same six 32-bit words for both versions. The word after the first
            // holds the shift, and the 64-bit -2 of version 1 has to come out there as the same
            // -2.
            uint32_t w[6] = {};
            ASSERT_EQ(qtf_get_cslg_params(&a, w), 0) << r.name;
            EXPECT_EQ(int32_t(w[1]), -2) << r.name;
        }
    }
}

// The flags decide which optional words precede the records and which fields each record has. For
// 0x000105 the 8 bytes of flags and count are followed by a data offset and first-sample flags, 8
// + 4 + 4 = 16, and each record has only a duration. For 0x000A01 the records start at 12 and hold
// a size and a composition offset, at 0 and 1.
TEST(qtf_scan, trun_fields_and_record_layout) {
    struct row {
        uint32_t flags;
        int64_t first_record; // from the body
        uint32_t words;
        int32_t idx[4]; // duration, size, flags, composition offset
    } rows[] = {
        {0x000105, 16, 1, {0, -1, -1, -1}},
        {0x000F00, 8, 4, {0, 1, 2, 3}},
        {0x000A01, 12, 2, {-1, 0, -1, 1}},
    };
    for (const row& r : rows) {
        // The sample count is 0, so the atom holds no records. The layout has to be worked out
        // from the flags alone.
        bytes body = cat({be32(r.flags), be32(0)});
        // The optional words are added in the order in which the format stores them, the data
        // offset before the first-sample flags. The offset is signed, so -8 has to survive the way
        // through an unsigned word.
        if (r.flags & 1) body = cat({body, be32(uint32_t(-8))});
        if (r.flags & 4) body = cat({body, be32(0x2000000)});
        mem_file m(cat({ftyp("isom", 0, {}), box("trun", body)}));
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        qtf_get_next_atom(&root, &a);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        qtf_trun_params p;
        ASSERT_EQ(qtf_get_trun_params(&a, &p), 0);
        // The parser gives a position in the file, so the start of the body is taken off to
        // compare it with the row. An index of -1 stands for a field that the records lack.
        EXPECT_EQ(p.first_record_offset - a.body_offset, r.first_record);
        EXPECT_EQ(p.words_per_record, r.words);
        EXPECT_EQ(p.duration_index, r.idx[0]);
        EXPECT_EQ(p.size_index, r.idx[1]);
        EXPECT_EQ(p.flags_index, r.idx[2]);
        EXPECT_EQ(p.composition_offset_index, r.idx[3]);
        if (r.flags & 1) {
            EXPECT_EQ(p.data_offset, -8);
        }
        if (r.flags & 4) {
            EXPECT_EQ(p.first_sample_flags, 0x2000000u);
        }
    }
}

// The handler sits behind two words, followed by 12 further bytes and an empty name. The caller
// supplies the entry count in front of the keys, so a test can make it wrong or leave it out. With
// keys_first false the values come before the keys they refer to.
bytes meta_atom(const std::string& handler, const bytes& keys, const bytes& ilst, bool keys_first = true) {
    bytes hdlr = box("hdlr", cat({be32(0), be32(0), str(handler), bytes(12, 0), bytes(1, 0)}));
    bytes k = box("keys", cat({be32(0), keys}));
    bytes i = box("ilst", ilst);
    return box("meta", keys_first ? cat({hdlr, k, i}) : cat({hdlr, i, k}));
}
// A key is stored like an atom: the namespace takes the place of the type, and the name is the
// body without a terminator.
bytes key(const std::string& ns, const std::string& name) {
    return box(ns, str(name));
}
// In an item the key's index stands where an atom has its type, and counts from 1. The 24 bytes
// are 8 for size and index, 8 for the header of the inner data atom, and 8 for the value's type
// and the word after it, so the text "A" makes 25.
bytes value(uint32_t index, uint32_t type, const bytes& v) {
    return cat({be32(uint32_t(v.size() + 24)), be32(index), box("data", cat({be32(type), be32(0), v}))});
}

// The result counts the keys and not the values, so a key without a usable value still takes a
// place. Values find their place by index: in the first row "B" comes first in the file but
// belongs to key 2 and lands second. For a repeated index the first value stays.
TEST(qtf_scan, meta_items_by_key_index) {
    bytes keys2 = cat({be32(2), key("mdta", "com.a"), key("mdta", "com.b")});
    struct row {
        const char* name;
        bytes meta;
        int32_t result;
        std::vector<std::pair<std::string, std::string>> props; // key, value ("-" none)
    } rows[] = {
        {"two values",
         meta_atom("mdta", keys2, cat({value(2, 1, str("B")), value(1, 1, str("A"))})),
         2,
         {{"com.a", "A"}, {"com.b", "B"}}},
        {"index 0, index 3 and a second value ignored",
         meta_atom("mdta", keys2,
                   cat({value(0, 1, str("x")), value(3, 1, str("y")), value(1, 1, str("A")),
                        value(1, 1, str("again"))})),
         2,
         {{"com.a", "A"}, {"com.b", "-"}}},
        {"binary value kept without text",
         meta_atom("mdta", keys2, value(1, 21, bytes(2, 1))),
         2,
         {{"com.a", "-"}, {"com.b", "-"}}},
        {"other handler", meta_atom("mdir", keys2, value(1, 1, str("A"))), 0, {}},
        {"keys after ilst", meta_atom("mdta", keys2, value(1, 1, str("A")), false), 0, {}},
        {"another namespace takes no prop: the key list ends early",
         meta_atom("mdta", cat({be32(2), key("udta", "x"), key("mdta", "com.b")}), value(1, 1, str("B"))),
         0,
         {}},
        {"data shorter than its header",
         meta_atom("mdta", keys2, cat({be32(8 + 8 + 4), be32(1), box("data", be32(1))})),
         TDU_ERR_BAD_FORMAT,
         {}},
        {"not a data atom",
         meta_atom("mdta", keys2, cat({be32(20), be32(1), box("xxxx", bytes(4, 0))})),
         TDU_ERR_ILLEGAL_ARGUMENT,
         {}},
        {"key count beyond the atom",
         meta_atom("mdta", cat({be32(1000), key("mdta", "a")}), {}),
         TDU_ERR_BAD_FORMAT,
         {}},
        // Heads cut short, each followed by an atom whose first words would
        // pass for the fields they lack.
        {"keys without a count", meta_atom("mdta", {}, value(1, 1, str("A"))), TDU_ERR_BAD_FORMAT, {}},
        {"data cut short before the next item",
         meta_atom("mdta", keys2,
                   cat({be32(8 + 8 + 4), be32(1), box("data", be32(1)), value(2, 1, str("B"))})),
         TDU_ERR_BAD_FORMAT,
         {}},
        {"handler without its subtype",
         box("meta", cat({box("hdlr", bytes(8, 0)), box("keys", cat({be32(0), keys2})),
                          box("ilst", value(1, 1, str("A")))})),
         0,
         {}},
    };
    for (const row& r : rows) {
        for (bool qt : {true, false}) {
            bytes meta = r.meta;
            // An ISO file has four bytes of version and flags between the header of meta and its
            // children, while QuickTime has none. They are inserted at 8, right behind the header,
            // so each row runs in both forms.
            if (!qt) meta.insert(meta.begin() + 8, 4, 0); // a full box in ISO files
            if (!qt) {
                // The insertion made the atom four bytes longer, so its stored size has to be
                // written anew. Otherwise the last child would stick out of its parent, and the
                // ISO run would fail for the wrong reason.
                uint32_t size = uint32_t(meta.size());
                bytes s = be32(size);
                std::copy(s.begin(), s.end(), meta.begin());
            }
            mem_file m(cat({qt ? ftyp("qt  ", 0, {"qt  "}) : ftyp("isom", 0, {"isom"}), box("moov", meta)}));
            qtf_scan_atom root, moov;
            ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
            moov = child(root, "moov");
            qtf_scan_atom meta_cursor = child(moov, "meta");
            int32_t n = qtf_get_meta_array(&meta_cursor, nullptr, 0);
            // Some of the faulty atoms are already refused by the counting call and others only
            // when the values are read. Either may return the expected code, so the second call is
            // made only if the first one did not fail.
            if (r.result <= 0) {
                // The entries start out zeroed, so clearing them is well defined also for those
                // that the failed call did not reach.
                std::vector<qtf_meta_prop> props(4, qtf_meta_prop{});
                int32_t rv = n < 0 ? n : qtf_get_meta_array(&meta_cursor, props.data(), 4);
                EXPECT_EQ(rv, r.result) << r.name << (qt ? " qt" : " iso");
                for (auto& p : props)
                    qtf_meta_prop_clear(&p);
                continue;
            }
            ASSERT_EQ(n, r.result) << r.name;
            std::vector<qtf_meta_prop> props(size_t(n), qtf_meta_prop{});
            EXPECT_EQ(qtf_get_meta_array(&meta_cursor, props.data(), n), n) << r.name;
            for (size_t i = 0; i < r.props.size(); i++) {
                EXPECT_EQ(std::string(props[i].key ? props[i].key : ""), r.props[i].first) << r.name;
                // Type 1 is text. A value of another type, such as the 21 in the binary row, is
                // shown as "-", and so is a key that got no value.
                std::string v = props[i].type == 1 && props[i].value ? props[i].value : "-";
                EXPECT_EQ(v, r.props[i].second) << r.name << " " << i;
            }
            // The properties have to be cleared one by one after use, because the vector's
            // destructor does not know what they hold.
            for (auto& p : props)
                qtf_meta_prop_clear(&p);
        }
    }
}

TEST(qtf_scan, sample_descriptions) {
    // A visual entry whose compressor name is a full 32-byte field.
    bytes name32(32, 'n');
    // The width and height are big-endian 16-bit numbers: 0x0280 is 640 and 0x01E0 is 480. The two
    // words of 0x480000 are the resolutions as 16.16 fixed-point numbers, 72 each.
    bytes visual_fields = cat({bytes(6, 0),
                               {0, 1},
                               bytes(16, 0),
                               {0x02, 0x80, 0x01, 0xE0},
                               be32(0x480000),
                               be32(0x480000),
                               be32(0),
                               {0, 1}});
    bytes avc1 = box("avc1", cat({visual_fields, name32, {0, 24, 0xFF, 0xFF}}));
    // The length byte claims 40 characters, but the 32-byte field leaves room for only 31 after
    // it. The ISO entry has the opposite fault, 32 characters and no terminator, and both must
    // come out as a terminated text of 31.
    bytes pascal_name = cat({{40}, bytes(31, 'p')});
    bytes avc1_qt = box("avc1", cat({visual_fields, pascal_name, {0, 24, 0xFF, 0xFF}}));
    for (bool qt : {false, true}) {
        mem_file m(cat({qt ? ftyp("qt  ", 0, {}) : ftyp("isom", 0, {}), qt ? avc1_qt : avc1}));
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        qtf_get_next_atom(&root, &a);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        qtf_video_sample_desc d;
        ASSERT_EQ(qtf_get_video_sample_description(&a, &d), 0);
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 480);
        EXPECT_EQ(strlen(d.compressor_name), 31u);
        EXPECT_EQ(d.depth, 24);
    }
    // QuickTime sound descriptions: version 1 reads its four words, version 3
    // is refused.
    auto sound = [](uint16_t version) {
        bytes b = cat({bytes(6, 0),
                       {0, 1},
                       {uint8_t(version >> 8), uint8_t(version)},
                       {0, 0},
                       be32(0),
                       {0, 2},
                       {0, 16},
                       {0xFF, 0xFE},
                       {0, 0},
                       be32(48000u << 16)});
        if (version == 1) b = cat({b, be32(1024), be32(0), be32(2), be32(2)});
        return box("mp4a", b);
    };
    struct row {
        uint16_t version;
        int32_t result;
    } rows[] = {{1, 0}, {0, 0}, {3, TDU_ERR_NOT_SUPPORTED}};
    for (const row& r : rows) {
        mem_file m(cat({ftyp("qt  ", 0, {}), sound(r.version)}));
        qtf_scan_atom root, a;
        ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
        qtf_get_next_atom(&root, &a);
        ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
        qtf_sound_sample_desc d;
        EXPECT_EQ(qtf_get_sound_sample_description(&a, &d), r.result) << r.version;
        if (r.result == 0) {
            EXPECT_EQ(d.channel_count, 2);
            EXPECT_EQ(d.sample_rate, 48000.0);
            // The two bytes 0xFF, 0xFE are a signed 16-bit number, which gives -2 and not 65534.
            EXPECT_EQ(d.compression_id, -2);
            if (r.version == 1) {
                EXPECT_EQ(d.samples_per_packet, 1024u);
            }
        }
    }
    // The same version 3 as the first entry of an "stsd" fails the child read.
    bytes stsd = box("stsd", cat({be32(0), be32(1), sound(3)}));
    mem_file m(cat({ftyp("qt  ", 0, {}), stsd}));
    qtf_scan_atom root, a, entry;
    ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
    qtf_get_next_atom(&root, &a);
    ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
    // Here the error comes from stepping into the stsd, before any parser is called on the entry,
    // so a caller that walks the children has to expect this code from the step itself.
    EXPECT_EQ(qtf_get_next_atom(&a, &entry), TDU_ERR_NOT_SUPPORTED);
}

TEST(qtf_scan, avcC_and_esds_records) {
    // The low two bits of 0xFF give 3, so NAL lengths take 3 + 1 = 4 bytes, and the low five bits
    // of 0xE1 give one sequence parameter set. Each set follows its own 16-bit length: three bytes
    // for the first and two for the picture set.
    bytes avcC = box("avcC", cat({{1, 66, 0xC3, 30, 0xFF, 0xE1}, {0, 3, 0x67, 1, 2}, {1}, {0, 2, 0x68, 9}}));
    // The descriptors are nested, each with a tag and a length: 0x03 holds 0x19 = 25 bytes, in it
    // 0x04 holds 0x11 = 17, and in that 0x05 holds the two bytes 0x12 0x10 that are wanted. The
    // parser has to step over the fixed fields of the outer two to get there.
    bytes esds =
        box("esds",
            cat({be32(0), {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0,    0,    0,    0,   1,
                           0xF4, 0,    0,    1,    0xF4, 0,    0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02}}));
    // The length of 0x7F promises 127 bytes where only one is left in the atom.
    bytes esds_bad = box("esds", cat({be32(0), {0x03, 0x7F, 0x00}}));
    mem_file m(cat({ftyp("isom", 0, {}), avcC, esds, esds_bad}));
    qtf_scan_atom root, a, e, eb;
    ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
    qtf_get_next_atom(&root, &a);
    ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
    ASSERT_EQ(qtf_get_next_atom(&root, &e), 1);
    ASSERT_EQ(qtf_get_next_atom(&root, &eb), 1);
    qtf_avcC_params p;
    ASSERT_EQ(qtf_get_avcC_params(&a, &p), 0);
    EXPECT_EQ(p.nal_length_size, 4u);
    EXPECT_EQ(p.sps_count, 1u);
    EXPECT_EQ(p.pps_count, 1u);
    // The stored byte is 0xC3, but only its upper six bits are flags. The lower two are dropped,
    // which leaves 0xC0.
    EXPECT_EQ(p.compatibility, 0xC0);
    uint8_t buf[8];
    EXPECT_EQ(qtf_get_avcC_seq_par_set(&a, 0, buf, sizeof buf), 3);
    EXPECT_EQ(buf[0], 0x67);
    EXPECT_EQ(qtf_get_avcC_pic_par_set(&a, 0, buf, sizeof buf), 2);
    EXPECT_EQ(buf[1], 9);
    // There is one picture set, so index 1 is just past the end. That is an error of the caller,
    // with a code of its own, and not one of the format.
    EXPECT_EQ(qtf_get_avcC_pic_par_set(&a, 1, buf, sizeof buf), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(qtf_get_audio_specific_config(&e, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x10);
    EXPECT_EQ(qtf_get_audio_specific_config(&eb, buf, sizeof buf), TDU_ERR_ILLEGAL_STATE);
}

// A record cut short inside its last parameter set, followed by an atom
// whose bytes would complete it: the sets before the cut are still there.
TEST(qtf_scan, avcC_cut_inside_a_parameter_set) {
    // The picture set claims 4 bytes and only 2 are left in the atom. The free atom behind it has
    // bytes enough to fill the gap, so a parser that does not stop at the atom's end would return
    // 4.
    bytes avcC = box("avcC", cat({{1, 66, 0xC3, 30, 0xFF, 0xE1}, {0, 3, 0x67, 1, 2}, {1}, {0, 4, 0x68, 9}}));
    mem_file m(cat({ftyp("isom", 0, {}), avcC, box("free", bytes(8, 0))}));
    qtf_scan_atom root, a;
    ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
    qtf_get_next_atom(&root, &a);
    ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
    qtf_avcC_params p;
    EXPECT_EQ(qtf_get_avcC_params(&a, &p), TDU_ERR_BAD_FORMAT);
    uint8_t buf[8];
    // The general call fails for the record as a whole, but the sets are found one at a time from
    // the front, so the sequence set before the cut is still returned at its full length of 3.
    EXPECT_EQ(qtf_get_avcC_seq_par_set(&a, 0, buf, sizeof buf), 3);
    EXPECT_EQ(qtf_get_avcC_pic_par_set(&a, 0, buf, sizeof buf), TDU_ERR_BAD_FORMAT);
}

TEST(qtf_scan, item_info_entries) {
    // After version and flags come the item's id, 7, and a second 16-bit field, then the name and
    // the content type, each with its zero. The atom ends there, without the optional encoding, so
    // nothing remains.
    bytes v0 = box("infe", cat({be32(0), {0, 7, 0, 0}, str("name"), {0}, str("text/plain"), {0}}));
    // Version 1 adds an extension of type "fdel": two texts, 16 bytes of lengths, and a one-byte
    // count of group ids. The count says 200, which would need 800 bytes at 4 bytes each, but the
    // atom ends right behind it.
    bytes v1_groups = box("infe", cat({be32(0x01000000),
                                       {0, 1, 0, 0},
                                       str("n"),
                                       {0},
                                       str("t"),
                                       {0},
                                       str("e"),
                                       {0},
                                       str("fdel"),
                                       str("loc"),
                                       {0},
                                       str("md5"),
                                       {0},
                                       bytes(16, 0),
                                       {200}}));
    // A name without its NUL inside the atom; the next atom has one.
    bytes unterminated = box("infe", cat({be32(0), {0, 7, 0, 0}, str("name")}));
    mem_file m(cat({ftyp("isom", 0, {}), v0, v1_groups, unterminated, box("free", bytes(4, 0))}));
    qtf_scan_atom root, a, b, c;
    ASSERT_EQ(qtf_get_root_atom(m.f, &root), 0);
    qtf_get_next_atom(&root, &a);
    ASSERT_EQ(qtf_get_next_atom(&root, &a), 1);
    ASSERT_EQ(qtf_get_next_atom(&root, &b), 1);
    ASSERT_EQ(qtf_get_next_atom(&root, &c), 1);
    qtf_infe_data* r = nullptr;
    ASSERT_EQ(qtf_get_infe_data(&a, &r), 0);
    EXPECT_EQ(r->item_id, 7);
    EXPECT_STREQ(r->item_name, "name");
    EXPECT_STREQ(r->content_type, "text/plain");
    EXPECT_EQ(r->remaining, 0);
    // The parser allocates the result and the caller has to free it with this function. The
    // pointer r keeps its old value afterwards.
    qtf_infe_free(r);
    // 200 group ids claimed, none present.
    EXPECT_EQ(qtf_get_infe_data(&b, &r), TDU_ERR_BAD_FORMAT);
    // Since r still held the freed address, null here shows that a failing call sets the output
    // itself. A caller can thus not mistake an old result for a new one or free it twice.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(qtf_get_infe_data(&c, &r), TDU_ERR_BAD_FORMAT);
    EXPECT_EQ(r, nullptr);
}

} // namespace
