/*
 * Checks the string helpers and the context-passing sort, mostly through tables of rows that a
 * loop feeds to the function, naming the inputs on failure. Buffers are filled with '#' first, so
 * a write beyond the given size shows as a changed byte. The appending and copying helpers share
 * one convention: sizes include the terminator, and the result is the length the uncut text would
 * have. The sort is compared with std::sort, then checked for keeping large and odd-sized items
 * whole.
 */
#include "foundation/tdu_str.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(tdu_str, Len) {
    EXPECT_EQ(tdu_str_len(nullptr), 0);
    EXPECT_EQ(tdu_str_len(""), 0);
    EXPECT_EQ(tdu_str_len("abc"), 3);
}

// max is the size of the whole buffer, not the room left. "ab" plus "cde" needs 5 characters and a
// terminator: max 6 holds it, while max 5 leaves "abcd" and still returns 5. A result of max or
// more therefore means the text was cut.
TEST(tdu_str, Catf) {
    struct row {
        const char* start;
        size_t max;
        const char* arg;
        const char* text;
        size_t result;
    };
    const row rows[] = {
        {"ab", 16, "cde", "abcde", 5}, {"ab", 6, "cde", "abcde", 5}, // exactly fits
        {"ab", 5, "cde", "abcd", 5},                                 // cut, result says how long it would be
        {"ab", 3, "cdefgh", "ab", 8},                                // no room at all
        {"", 1, "xyz", "", 3},
    };
    for (const row& r : rows) {
        char buf[32];
        memset(buf, '#', sizeof buf);
        strcpy(buf, r.start);
        EXPECT_EQ(tdu_str_catf(buf, r.max, "%s", r.arg), r.result)
            << r.start << "+" << r.arg << " in " << r.max;
        EXPECT_STREQ(buf, r.text);
        // First byte outside the limit. A new row's start text and terminator must fit below max,
        // or the strcpy above would itself overwrite this byte.
        EXPECT_EQ(buf[r.max], '#') << "wrote past max";
    }
    // max 0 only measures and does not touch the buffer.
    char untouched[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(tdu_str_catf(untouched, 0, "%d", 12345), 5u);
    EXPECT_EQ(untouched[0], '#');
}

TEST(tdu_str, CatfDeathOnFullBuffer) {
    char buf[4] = {'a', 'b', 'c', 'd'}; // no terminator within max
    EXPECT_DEATH(tdu_str_catf(buf, sizeof buf, "%s", "x"), "off < max");
}

TEST(tdu_str, Trim) {
    struct row {
        const char* text;
        const char* trimmed;
    };
    // Bytes up to the space go, including 0x01. 0xE9 must stay, although it is negative where char
    // is signed, so a signed comparison with ' ' would fail the last row.
    const row rows[] = {{"", ""},   {"   ", ""},        {" \t\r\na b\n", "a b"},
                        {"x", "x"}, {"\x01x\x20", "x"}, {"\xe9 ", "\xe9"}};
    for (const row& r : rows) {
        const char* b = r.text;
        const char* e = r.text + strlen(r.text);
        tdu_str_trim(&b, &e);
        EXPECT_EQ(std::string(b, e), r.trimmed) << '"' << r.text << '"';
        // For blank text the two pointers meet; they must not cross.
        EXPECT_LE(b, e);
    }
}

TEST(tdu_str, StartsAndEndsWith) {
    struct row {
        const char* text;
        const char* affix;
        bool starts;
        bool ends;
    };
    const row rows[] = {
        {"abc", "", true, true},    {"", "", true, true},        {"abc", "ab", true, false},
        {"abc", "bc", false, true}, {"ab", "abc", false, false}, {"abc", "abc", true, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(tdu_str_starts_with(r.text, r.affix), r.starts) << r.text << " / " << r.affix;
        EXPECT_EQ(tdu_str_ends_with(r.text, r.affix), r.ends) << r.text << " / " << r.affix;
    }
}

TEST(tdu_str, Casecmp) {
    struct row {
        const char* a;
        const char* b;
        int sign;
    };
    // '[' is 91, between 'Z' and 'a'. Folding to lower case gives 91 - 97, below zero; folding to
    // upper case would give 91 - 65 and turn the sign round.
    const row rows[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1},  {"abc", "ABC", 0},
        {"abc", "abd", -1},    {"abc", "ab", 1},  {"ab", "abc", -1}, {"[", "a", -1}, // '[' is not folded
        {"\xc9", "a", -1},    // bytes above 0x7F are negative
        {"\xc9", "\xe9", -1}, // no folding beyond ASCII
    };
    for (const row& r : rows) {
        int c = tdu_str_casecmp(r.a, r.b);
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << (r.a ? r.a : "NULL") << " / " << (r.b ? r.b : "NULL");
    }
    // The size of the result is fixed here too: the difference of the folded characters, -2.
    EXPECT_EQ(tdu_str_casecmp("a", "c"), 'a' - 'c');
}

TEST(tdu_str, DupLower) {
    EXPECT_EQ(tdu_str_dup_lower(nullptr), nullptr);
    // The escape ends at C9 because Z is no hex digit; a letter from A to F there would become
    // part of it. The copy belongs to the caller and is released with free.
    char* s = tdu_str_dup_lower("AbC-\xC9Z");
    EXPECT_STREQ(s, "abc-\xC9z");
    free(s);
}

TEST(tdu_str, ParseBool) {
    struct row {
        const char* text;
        bool value;
        // Offset just after the recognised word; 0 tells unrecognised text from a real false.
        // Words match as prefixes, so "onion" reads as "on" and ends at 2.
        int end;
    };
    const row rows[] = {
        {"TRUE", true, 4},   {"1x", true, 1},     {"onion", true, 2},     {"Off", false, 3},
        {"maybe", false, 0}, {"yes", true, 3},    {"YESterday", true, 3}, {"no", false, 2},
        {"0", false, 1},     {"false", false, 5}, {"tru", false, 0},      {"", false, 0},
        {" true", false, 0}, {"10", true, 1},
    };
    for (const row& r : rows) {
        const char* end = nullptr;
        EXPECT_EQ(tdu_str_parse_bool(r.text, &end), r.value) << r.text;
        EXPECT_EQ(end - r.text, r.end) << r.text;
        EXPECT_EQ(tdu_str_parse_bool(r.text, nullptr), r.value) << r.text;
    }
    // Starts non-null to show that null text resets it.
    const char* end = "x";
    EXPECT_FALSE(tdu_str_parse_bool(nullptr, &end));
    EXPECT_EQ(end, nullptr);
}

TEST(tdu_str, StrlcpyStrlcat) {
    struct row {
        const char* dst; // strlcat's starting text; strlcpy ignores it
        const char* src;
        size_t size;
        const char* cpy;
        size_t cpy_result;
        const char* cat;
        size_t cat_result;
    };
    // With size 4, the copy keeps "cde" and returns 4, the length of "cdef". The append has room
    // for one character after "ab", giving "abc", and returns 2 + 4 = 6.
    const row rows[] = {
        {"ab", "cdef", 10, "cdef", 4, "abcdef", 6},
        {"ab", "cdef", 4, "cde", 4, "abc", 6},
        {"ab", "cdef", 3, "cd", 4, "ab", 6},
        {"", "", 1, "", 0, "", 0},
    };
    for (const row& r : rows) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(tdu_strlcpy(buf, r.src, r.size), r.cpy_result) << r.size;
        EXPECT_STREQ(buf, r.cpy);
        EXPECT_EQ(buf[r.size], '#');
        memset(buf, '#', sizeof buf);
        strcpy(buf, r.dst);
        EXPECT_EQ(tdu_strlcat(buf, r.src, r.size), r.cat_result) << r.size;
        EXPECT_STREQ(buf, r.cat);
    }
    // No terminator within size: size + strlen(src), nothing written.
    char full[3] = {'x', 'y', 'z'};
    // Unlike tdu_str_catf, which aborts on a full buffer, this call reports it through the result:
    // 3 + 2.
    EXPECT_EQ(tdu_strlcat(full, "ab", 3), 5u);
    EXPECT_EQ(full[2], 'z');
    char zero[1] = {'#'};
    EXPECT_EQ(tdu_strlcpy(zero, "abc", 0), 3u);
    EXPECT_EQ(zero[0], '#');
}

// ctx points to 1 for ascending or -1 for descending order. Comparing instead of subtracting
// cannot overflow.
int compare_ints(void* ctx, const void* a, const void* b) {
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    int sign = *static_cast<int*>(ctx);
    return sign * ((x > y) - (x < y));
}

struct wide {
    char pad[300]; // wider than the swap chunk
    int key;
};

// Plain subtraction is enough as long as keys stay small; the test uses 0 to 999.
int compare_wide(void*, const void* a, const void* b) {
    return static_cast<const wide*>(a)->key - static_cast<const wide*>(b)->key;
}

int compare_random(void* ctx, const void*, const void*) {
    auto* rng = static_cast<std::mt19937*>(ctx);
    return static_cast<int>((*rng)() % 3) - 1;
}

TEST(tdu_str, QsortR) {
    // The fixed seed gives the same input on each run.
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
        for (int sign : {1, -1}) {
            std::vector<int> v(n);
            for (int& x : v)
                x = static_cast<int>(rng() % 50);
            std::vector<int> want = v;
            std::sort(want.begin(), want.end(), [sign](int a, int b) { return sign > 0 ? a < b : a > b; });
            tdu_qsort_r(v.data(), v.size(), sizeof(int), &sign, compare_ints);
            EXPECT_EQ(v, want) << n << " items, sign " << sign;
        }
    }

    std::vector<wide> w(200);
    for (size_t i = 0; i < w.size(); i++) {
        w[i].key = static_cast<int>(rng() % 1000);
        // Ties the padding to the key: key 300 fills it with 300 & 0x7F = 44. If a swap moved some
        // chunks of an item but not the last, pad[299] would disagree with the key.
        memset(w[i].pad, w[i].key & 0x7F, sizeof w[i].pad);
    }
    tdu_qsort_r(w.data(), w.size(), sizeof(wide), nullptr, compare_wide);
    for (size_t i = 0; i < w.size(); i++) {
        if (i > 0) {
            EXPECT_LE(w[i - 1].key, w[i].key);
        }
        EXPECT_EQ(w[i].pad[299], static_cast<char>(w[i].key & 0x7F)) << "item torn apart";
    }

    // 3-byte items, and a comparator that answers at random: the items are
    // only permuted, never lost or duplicated.
    std::vector<unsigned char> bytes(3 * 500);
    for (size_t i = 0; i < 500; i++) {
        // Stores the item's number in two bytes, low byte first, then a marker: 499 becomes F3 01
        // A5 and is read back below as 0xF3 | 0x01 << 8.
        bytes[3 * i] = static_cast<unsigned char>(i);
        bytes[3 * i + 1] = static_cast<unsigned char>(i >> 8);
        bytes[3 * i + 2] = 0xA5;
    }
    tdu_qsort_r(bytes.data(), 500, 3, &rng, compare_random);
    std::vector<int> seen;
    for (size_t i = 0; i < 500; i++) {
        EXPECT_EQ(bytes[3 * i + 2], 0xA5);
        seen.push_back(bytes[3 * i] | bytes[3 * i + 1] << 8);
    }
    // Once sorted, the numbers must run from 0 to 499; a lost item leaves a gap and a duplicate
    // shifts what follows.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < 500; i++)
        EXPECT_EQ(seen[i], i);
}

} // namespace
