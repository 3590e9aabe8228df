/*
 * Checks tdu_sr, a range of text given by begin, end and a cursor, from trimming and comparing
 * through splitting to parsing numbers. A splitter is called with the same source range until it
 * returns false, filling one or two output ranges each time. A parser starts at the cursor and
 * moves it past what it accepted, so the tables compare the value and the number of characters
 * consumed. exact_text owns the bytes behind its range, and the split helpers copy results into
 * strings before those bytes are freed. The last test chains splitters and parsers as a caller
 * would.
 */
#include "foundation/tdu_sr.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Covers the whole range from begin to end; a cursor that has moved on makes no difference.
std::string str(const tdu_sr& r) {
    return std::string(r.begin, static_cast<size_t>(r.end - r.begin));
}

// A range over a heap copy of exactly the text's bytes, without terminator,
// so that AddressSanitizer sees any read at or past `end`.
struct exact_text {
    explicit exact_text(const std::string& s) : bytes(static_cast<char*>(malloc(s.size() + 1))) {
        memcpy(bytes, s.data(), s.size());
        tdu_sr_init_n(&sr, bytes, s.size());
    }
    ~exact_text() { free(bytes); }
    // A copy would hold the same pointer, and both destructors would free it.
    exact_text(const exact_text&) = delete;
    exact_text& operator=(const exact_text&) = delete;
    char* bytes;
    tdu_sr sr;
};

using pairs = std::vector<std::pair<std::string, std::string>>;

// Runs a two-output splitter to its end and collects the pairs as strings. Both output ranges must
// arrive with the cursor at begin, because callers pass them straight on to parsers or further
// splitters.
pairs split_pairs(const std::string& text, bool (*next)(tdu_sr*, tdu_sr*, tdu_sr*)) {
    exact_text t(text);
    pairs out;
    tdu_sr a;
    tdu_sr b;
    while (next(&t.sr, &a, &b)) {
        EXPECT_EQ(a.cursor, a.begin);
        EXPECT_EQ(b.cursor, b.begin);
        out.emplace_back(str(a), str(b));
        // Stops a splitter that makes no progress; the call after the loop then reports it if it
        // still returns true.
        if (out.size() > 20) break;
    }
    EXPECT_FALSE(next(&t.sr, &a, &b)) << "stays finished";
    return out;
}

// The same loop for splitters with a single output range, such as words and lines.
std::vector<std::string> split_one(const std::string& text, bool (*next)(tdu_sr*, tdu_sr*)) {
    exact_text t(text);
    std::vector<std::string> out;
    tdu_sr a;
    while (next(&t.sr, &a)) {
        out.push_back(str(a));
        if (out.size() > 20) break;
    }
    return out;
}

TEST(tdu_sr, InitTrimCmpStartsWith) {
    tdu_sr sr;
    tdu_sr_init(&sr, "  ab c \n");
    EXPECT_EQ(sr.cursor, sr.begin);
    EXPECT_EQ(sr.end - sr.begin, 8);
    // Both ends lose their white space, including the newline, while the inner blank stays. The
    // cursor moves along with begin.
    const char* b = tdu_sr_trim(&sr);
    EXPECT_EQ(b, sr.begin);
    EXPECT_EQ(str(sr), "ab c");
    EXPECT_EQ(sr.cursor, sr.begin);

    tdu_sr_init(&sr, " \t ");
    tdu_sr_trim(&sr);
    EXPECT_EQ(sr.begin, sr.end);

    struct row {
        const char* range;
        const char* text;
        int cmp;
        bool starts;
    };
    // A range that goes on after the text compares as 1 and one that ends early as -1, while
    // starts_with only needs the text to be a prefix. Byte 0xe9 sorts below "a", which is the
    // order of signed characters: -23 against 97.
    const row rows[] = {
        {"abc", "ab", 1, true}, {"abc", "abd", -1, false}, {"abc", "abc", 0, true},  {"", "", 0, true},
        {"", "a", -1, false},   {"a", "", 1, true},        {"ab", "abc", -1, false}, {"\xe9", "a", -1, false},
    };
    for (const row& r : rows) {
        exact_text t(r.range);
        EXPECT_EQ(tdu_sr_cmp(&t.sr, r.text), r.cmp) << r.range << " / " << r.text;
        EXPECT_EQ(tdu_sr_starts_with(&t.sr, r.text), r.starts) << r.range << " / " << r.text;
    }
    // Comparison is from begin, whatever the cursor.
    exact_text t("abc");
    t.sr.cursor += 2;
    EXPECT_EQ(tdu_sr_cmp(&t.sr, "abc"), 0);
}

TEST(tdu_sr, DupCopyPrint) {
    exact_text t(std::string("ab\0cd", 5));
    char* d = tdu_sr_dup(&t.sr);
    // The comparison ends at the first NUL, so it covers just the first two of the five bytes.
    EXPECT_STREQ(d, "ab");
    free(d);

    exact_text u("hello");
    u.sr.cursor += 1;
    char buf[4];
    // Copying starts at the cursor, so "ello" is left; the 4-byte buffer takes three characters
    // and the terminator.
    EXPECT_EQ(tdu_sr_copy(&u.sr, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ell");
    tdu_log_capture_start();
    tdu_sr_print(&u.sr);
    // A range with nothing left prints nothing, not even a newline, so the captured text holds one
    // line.
    tdu_sr empty = {u.sr.end, u.sr.end, u.sr.end};
    tdu_sr_print(&empty);
    // Pushes out what stdio still buffers before the captured text is taken.
    fflush(stdout);
    EXPECT_EQ(tdu_log_capture_take(), "ello\n");
}

TEST(tdu_sr, NextKv) {
    struct row {
        std::string text;
        pairs plain;
        pairs nested;
    };
    // Pairs end at ";" and the first "=" divides key from value. A separator at the end yields one
    // more pair with both parts empty, but an empty text yields none, so callers must expect empty
    // keys. An escaping backslash stays in the result. In "k=a(b(c;d);e);f=1" the nested splitter
    // meets the semicolons at depth 2, 1 and 0 and cuts only at the last, whereas the plain one
    // cuts at all three.
    const row rows[] = {
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
        {"a=1;", {{"a", "1"}, {"", ""}}, {{"a", "1"}, {"", ""}}},
        {"x", {{"x", ""}}, {{"x", ""}}},
        {"", {}, {}},
        {";", {{"", ""}, {"", ""}}, {{"", ""}, {"", ""}}},
        {"a\\;b=c", {{"a\\;b", "c"}}, {{"a\\;b", "c"}}},
        {"k=v\\;w", {{"k", "v\\;w"}}, {{"k", "v\\;w"}}},
        {"k=v\\\\;w", {{"k", "v\\\\;w"}}, {{"k", "v\\\\;w"}}}, // only one backslash is looked at
        {"k=a(b;c)", {{"k", "a(b"}, {"c)", ""}}, {{"k", "a(b;c)"}}},
        {"k=a(b(c;d);e);f=1",
         {{"k", "a(b(c"}, {"d)", ""}, {"e)", ""}, {"f", "1"}},
         {{"k", "a(b(c;d);e)"}, {"f", "1"}}},
        {"k=a\\(b;c", {{"k", "a\\(b"}, {"c", ""}}, {{"k", "a\\(b"}, {"c", ""}}},
        {"k=a);b=1", {{"k", "a)"}, {"b", "1"}}, {{"k", "a);b=1"}}}, // unbalanced ')' runs to the end
        {"a==b", {{"a", "=b"}}, {{"a", "=b"}}},
        {"a\\=b;c", {{"a\\", "b"}, {"c", ""}}, {{"a\\", "b"}, {"c", ""}}}, // '=' is never escaped
        {"k=", {{"k", ""}}, {{"k", ""}}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(split_pairs(r.text, tdu_sr_next_kv), r.plain) << r.text;
        EXPECT_EQ(split_pairs(r.text, tdu_sr_next_nested_kv), r.nested) << r.text;
    }
}

TEST(tdu_sr, NextItem) {
    struct row {
        std::string text;
        pairs items;
    };
    // Items end at a comma outside parentheses, and the outer pair of parentheses is removed from
    // the arguments. In "a(b(c),d),e" the first comma is at depth 1 and stays, the second ends the
    // item. Text between the closing parenthesis and the comma is dropped, and a missing closing
    // parenthesis lets the arguments run to the end. "a()" and "a" give the same result.
    const row rows[] = {
        {"a\\(b", {{"a\\(b", ""}}},
        {"a(x)junk,b", {{"a", "x"}, {"b", ""}}},
        {"a(x", {{"a", "x"}}},
        {"a(x),", {{"a", "x"}, {"", ""}}},
        {"a,b", {{"a", ""}, {"b", ""}}},
        {"a(b(c),d),e", {{"a", "b(c),d"}, {"e", ""}}},
        {"a(b\\)c)", {{"a", "b\\)c"}}},
        {"a\\,b(c)", {{"a\\,b", "c"}}},
        {"a()", {{"a", ""}}},
        {"a(x)\\,y,z", {{"a", "x"}, {"z", ""}}}, // escaped ',' after the args is skipped too
        {"", {}},
        {",", {{"", ""}, {"", ""}}},
    };
    for (const row& r : rows)
        EXPECT_EQ(split_pairs(r.text, tdu_sr_next_item), r.items) << r.text;
}

TEST(tdu_sr, SelfTestText) {
    exact_text t("ciao,tot(fru=23),bla(toto=23,ciao(far=2);far=13:2),");
    struct item {
        std::string name;
        std::string args;
        pairs kv;
    };
    std::vector<item> got;
    tdu_sr name;
    tdu_sr args;
    while (tdu_sr_next_item(&t.sr, &name, &args)) {
        // The strings are taken first, because the inner loop uses args as its source and changes
        // it.
        item it{str(name), str(args), {}};
        tdu_sr k;
        tdu_sr v;
        while (tdu_sr_next_nested_kv(&args, &k, &v))
            it.kv.emplace_back(str(k), str(v));
        got.push_back(it);
    }
    // The text has three named items, and the comma at its end adds a fourth, empty one.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "ciao");
    EXPECT_EQ(got[0].args, "");
    EXPECT_EQ(got[0].kv, pairs{});
    EXPECT_EQ(got[1].name, "tot");
    EXPECT_EQ(got[1].kv, (pairs{{"fru", "23"}}));
    EXPECT_EQ(got[2].name, "bla");
    // "far=2" lies inside the parentheses of ciao, so it stays part of the value of toto; only the
    // outer "far" becomes a key of its own.
    EXPECT_EQ(got[2].kv, (pairs{{"toto", "23,ciao(far=2)"}, {"far", "13:2"}}));
    EXPECT_EQ(got[3].name, "");
    EXPECT_EQ(got[3].args, "");

    tdu_log_capture_start();
    tdu_sr_self_test();
    // The line with 6.5 is the ratio 13:2 of the outer "far"; the "far=2" inside the value of toto
    // gets no such line.
    EXPECT_EQ(tdu_log_capture_take(), "eval=ciao\n"
                                      "  eprops=\n"
                                      "eval=tot\n"
                                      "  eprops=fru=23\n"
                                      "    key=fru\n"
                                      "    val=23\n"
                                      "eval=bla\n"
                                      "  eprops=toto=23,ciao(far=2);far=13:2\n"
                                      "    key=toto\n"
                                      "    val=23,ciao(far=2)\n"
                                      "    key=far\n"
                                      "    val=13:2\n"
                                      "      far=6.5\n"
                                      "eval=\n"
                                      "  eprops=\n");
}

TEST(tdu_sr, NextWordTokenLine) {
    struct row {
        std::string text;
        std::vector<std::string> parts;
    };
    // A run of white space ends a word only once and leaves no empty word at the end. Leading
    // white space does yield an empty first word, so "   " gives one empty word and not none.
    const row words[] = {
        {"a  b ", {"a", "b"}},        {" a", {"", "a"}}, {"", {}}, {"   ", {""}},
        {"a\tb\nc", {"a", "b", "c"}}, {"abc", {"abc"}},
    };
    for (const row& r : words)
        EXPECT_EQ(split_one(r.text, tdu_sr_next_word), r.parts) << '"' << r.text << '"';

    // Unlike with words, each separator counts: "a//b" has an empty token in the middle and "a/"
    // one at the end. A backslash does not protect the separator.
    const row tokens[] = {
        {"a/b", {"a", "b"}},     {"a/", {"a", ""}},        {"/", {"", ""}}, {"", {}},
        {"a\\/b", {"a\\", "b"}}, {"a//b", {"a", "", "b"}},
    };
    for (const row& r : tokens) {
        exact_text t(r.text);
        std::vector<std::string> got;
        tdu_sr tok;
        // The separator is an extra argument, so this splitter does not fit the function pointer
        // of split_one and needs its own loop.
        while (tdu_sr_next_token(&t.sr, '/', &tok))
            got.push_back(str(tok));
        EXPECT_EQ(got, r.parts) << r.text;
    }

    // "\r\n" is one line break, but "\n\r" is two and leaves an empty line between them. A break
    // at the end of the text does not start another line.
    const row lines[] = {
        {"a\r\nb\rc", {"a", "b", "c"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\n", {"a"}},
        {"\n", {""}},
        {"a\r", {"a"}},
        {"a\n\rb", {"a", "", "b"}},
        {"", {}},
    };
    for (const row& r : lines)
        EXPECT_EQ(split_one(r.text, tdu_sr_next_line), r.parts) << r.text;
}

TEST(tdu_sr, ParseNumbers) {
    struct row {
        const char* text;
        int base;
        int64_t value;
        int consumed;
    };
    // Leading white space counts as consumed, so " -7x" moves the cursor by 3. Base 0 goes by the
    // prefix, which makes "010" octal 8. Text without a number gives 0 and leaves the cursor
    // alone, which is how a caller tells it from a real zero. 4294967297 is 2^32 + 1, so its low
    // 32 bits are 1.
    const row ints[] = {
        {"42", 10, 42, 2},  {" -7x", 10, -7, 3},       {"0x1F", 16, 31, 4},
        {"0x1F", 0, 31, 4}, {"010", 0, 8, 3},          {"x", 10, 0, 0},
        {"+5", 10, 5, 2},   {"4294967297", 10, 1, 10}, // cut to 32 bits
    };
    for (const row& r : ints) {
        exact_text t(r.text);
        EXPECT_EQ(tdu_sr_parse_int(&t.sr, r.base), static_cast<int32_t>(r.value)) << r.text;
        EXPECT_EQ(t.sr.cursor - t.sr.begin, r.consumed) << r.text;
    }
    exact_text big("9000000000;");
    EXPECT_EQ(tdu_sr_parse_i64(&big.sr, 10), 9000000000LL);
    EXPECT_EQ(*big.sr.cursor, ';');

    struct frow {
        const char* text;
        double value;
        int consumed;
    };
    // Hexadecimal floats have a binary exponent: "0x1.8p+1" is 1.5 * 2 = 3 and takes 8 characters,
    // up to the comma.
    const frow floats[] = {
        {"1.5;", 1.5, 3}, {"-2e2", -200, 4},   {" .25", 0.25, 4},     {"abc", 0, 0},
        {"0x1p3", 8, 5},  {"0x1.8p+1,", 3, 8}, {"inf;", INFINITY, 3}, {"-INFINITY)", -INFINITY, 9}};
    for (const frow& r : floats) {
        exact_text t(r.text);
        EXPECT_EQ(tdu_sr_parse_f64(&t.sr), r.value) << r.text;
        EXPECT_EQ(t.sr.cursor - t.sr.begin, r.consumed) << r.text;
        // The first parse has moved the cursor of t, so the float version needs a fresh range.
        exact_text u(r.text);
        EXPECT_EQ(tdu_sr_parse_f32(&u.sr), static_cast<float>(r.value)) << r.text;
    }

    exact_text nan_text("nan(abc)x");
    // NaN is unequal to itself, so it cannot be a row of the table above. The part in parentheses
    // belongs to the number and is consumed with it.
    EXPECT_TRUE(std::isnan(tdu_sr_parse_f64(&nan_text.sr)));
    EXPECT_EQ(*nan_text.sr.cursor, 'x');

    // Only [cursor, end) is looked at: the digits after `end` are not read.
    const char* text = "12345";
    tdu_sr part;
    tdu_sr_init_n(&part, text, 2);
    EXPECT_EQ(tdu_sr_parse_int(&part, 10), 12);
    EXPECT_EQ(part.cursor, part.end);
    // An exhausted range gives 0 without moving the cursor, so a loop over numbers must test the
    // cursor and not the value.
    EXPECT_EQ(tdu_sr_parse_int(&part, 10), 0) << "nothing left";
    EXPECT_EQ(part.cursor, part.end);

    // Many numbers read one after the other from a long range.
    std::string list;
    // Even numbers are followed by a tab and odd ones by a blank, and each parse skips the
    // separator left by the one before it.
    for (int i = 0; i < 2000; i++)
        list += std::to_string(i) + (i % 2 ? " " : "\t");
    exact_text many(list);
    int64_t sum = 0;
    for (int i = 0; i < 2000; i++) {
        const char* before = many.sr.cursor;
        sum += tdu_sr_parse_i64(&many.sr, 10);
        ASSERT_NE(many.sr.cursor, before) << i;
    }
    EXPECT_EQ(sum, 1999 * 2000 / 2);
    // Limit 0 means no limit; this takes the blank after 1999, which no further parse would skip.
    tdu_sr_skip_spaces(&many.sr, 0);
    EXPECT_EQ(many.sr.cursor, many.sr.end);

    // A value longer than the small scratch buffer.
    std::string long_number = std::string(100, '0') + "17";
    // The digits that matter are the last of 102, so a copy cut short would give 0 and leave the
    // cursor before the end.
    exact_text l(long_number);
    EXPECT_EQ(tdu_sr_parse_int(&l.sr, 10), 17);
    EXPECT_EQ(l.sr.cursor, l.sr.end);

    struct brow {
        const char* text;
        bool value;
        int consumed;
    };
    // "Off" and "maybe" both return false; only the consumed count separates a valid value from
    // unknown text.
    const brow bools[] = {{"on;", true, 2}, {"Off", false, 3}, {"maybe", false, 0}};
    for (const brow& r : bools) {
        exact_text t(r.text);
        EXPECT_EQ(tdu_sr_parse_bool(&t.sr), r.value) << r.text;
        EXPECT_EQ(t.sr.cursor - t.sr.begin, r.consumed) << r.text;
    }
}

TEST(tdu_sr, ParseRatioAndSize) {
    struct row {
        const char* text;
        float value;
        int consumed;
    };
    // A number alone is a valid ratio, as in "2.5". Once a colon follows, a second number is
    // required: "3:" and "4:x" give 0 and put the cursor back to the start, although the first
    // number could be read.
    const row ratios[] = {{"16:9", 16.0f / 9.0f, 4}, {"2.5", 2.5f, 3}, {"3:", 0, 0},      {"x", 0, 0},
                          {"13:2;", 6.5f, 4},        {"4:x", 0, 0},    {"1.5:0.5", 3, 7}, {"7;", 7, 1}};
    for (const row& r : ratios) {
        exact_text t(r.text);
        EXPECT_FLOAT_EQ(tdu_sr_parse_ratio(&t.sr), r.value) << r.text;
        EXPECT_EQ(t.sr.cursor - t.sr.begin, r.consumed) << r.text;
    }

    struct srow {
        const char* text;
        bool ok;
        int32_t w;
        int32_t h;
        int consumed;
    };
    // Only a lower-case "x" with a number on both sides is accepted. On failure the cursor stays
    // at the start and both outputs still hold the -1 set before the call. Text after the height
    // is left for the caller, so "640x480@30" stops before "@".
    const srow sizes[] = {{"1920x1080", true, 1920, 1080, 9}, {"1920X1080", false, -1, -1, 0},
                          {"1920x", false, -1, -1, 0},        {"x1080", false, -1, -1, 0},
                          {"640x480@30", true, 640, 480, 7},  {"", false, -1, -1, 0}};
    for (const srow& r : sizes) {
        exact_text t(r.text);
        int32_t w = -1;
        int32_t h = -1;
        EXPECT_EQ(tdu_sr_parse_size(&t.sr, &w, &h), r.ok) << r.text;
        EXPECT_EQ(w, r.w) << r.text;
        EXPECT_EQ(h, r.h) << r.text;
        EXPECT_EQ(t.sr.cursor - t.sr.begin, r.consumed) << r.text;
    }
}

TEST(tdu_sr, Skip) {
    struct row {
        std::string text;
        int kind; // 0 spaces, 1 char '-', 2 chars "ab"
        int32_t limit;
        int32_t count;
    };
    // A positive limit caps the count, 0 means no limit and a negative one skips nothing. In the
    // last row the NUL between "a" and "b" is skipped like a member of the set, so the count is 3
    // and not 1.
    const row rows[] = {
        {"  \t x", 0, 0, 4}, {"  \t x", 0, 2, 2},
        {"  x", 0, -1, 0},   {"x", 0, 0, 0},
        {"   ", 0, 0, 3},    {"---x", 1, 0, 3},
        {"---x", 1, 1, 1},   {"abba!", 2, 0, 4},
        {"abba!", 2, 3, 3},  {std::string("a\0b!", 4), 2, 0, 3},
    };
    for (const row& r : rows) {
        exact_text t(r.text);
        int32_t n = r.kind == 0   ? tdu_sr_skip_spaces(&t.sr, r.limit)
                    : r.kind == 1 ? tdu_sr_skip_char(&t.sr, '-', r.limit)
                                  : tdu_sr_skip_chars(&t.sr, "ab", r.limit);
        EXPECT_EQ(n, r.count) << r.text << " limit " << r.limit;
        EXPECT_EQ(t.sr.cursor - t.sr.begin, r.count);
    }
}

TEST(tdu_sr, CapabilityTextWalk) {
    // How a caller reads a capability text: items, then nested pairs, each
    // value checked to be consumed whole.
    exact_text t(" video(size=1280x720;fps=30000:1001;hq=yes), audio(rate=48000;ch=x) ");
    tdu_sr_trim(&t.sr);
    tdu_sr name;
    tdu_sr args;
    std::vector<std::string> seen;
    while (tdu_sr_next_item(&t.sr, &name, &args)) {
        // The blank after the comma belongs to the second name, and without the trim the entries
        // would start with " audio".
        tdu_sr_trim(&name);
        tdu_sr k;
        tdu_sr v;
        while (tdu_sr_next_nested_kv(&args, &k, &v)) {
            std::string entry = str(name) + "." + str(k) + "=";
            if (tdu_sr_cmp(&k, "size") == 0) {
                int32_t w;
                int32_t h;
                if (tdu_sr_parse_size(&v, &w, &h)) entry += std::to_string(w) + "/" + std::to_string(h);
            } else if (tdu_sr_cmp(&k, "fps") == 0) {
                float fps = tdu_sr_parse_ratio(&v);
                // 30000:1001 is about 29.97003, so times 1000 and rounded it becomes 29970.
                entry += std::to_string(static_cast<int>(std::lround(fps * 1000)));
            } else if (tdu_sr_cmp(&k, "hq") == 0) {
                entry += tdu_sr_parse_bool(&v) ? "true" : "false";
            } else {
                int32_t n = tdu_sr_parse_int(&v, 10);
                entry += std::to_string(n);
            }
            // The parsers move the cursor of v, so reaching its end means the whole value was
            // understood. For "ch=x" the integer parser returns 0 and stays at the start, which
            // gives "audio.ch=0!".
            entry += v.cursor == v.end ? "" : "!";
            seen.push_back(entry);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"video.size=1280/720", "video.fps=29970", "video.hq=true",
                                              "audio.rate=48000", "audio.ch=0!"}));
}

} // namespace
