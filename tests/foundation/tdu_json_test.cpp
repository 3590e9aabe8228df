/*
 * Checks the pull parser tdu_json, which moves a cursor through a buffer and reports one element
 * at a time with its kind, level and text range. A walker collects these elements as tokens up to
 * the end or the first refusal, and the corpus test compares them with what a Python script
 * printed for the same texts. The remaining tests pin single rules by hand: string escapes, number
 * limits, refusals, rewinding, the dump format and the kind checks of the value readers. A value
 * reader works on the current element, so it is called after tdu_json_next and before the next
 * step.
 */
#include "foundation/tdu_json.hpp"

#include "support/codec_corpus.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct token {
    int32_t elem;
    int32_t level;
    std::string value; // decoded text, integer or real as text
};

// Finds the kind by trying the name of each one from UNDEFINED to NULL. An unknown name fails the
// test and gives -2, which is no kind, so it cannot match a parsed element by chance.
int32_t kind_of(const std::string& name) {
    for (int32_t k = TDU_JSON_ELEM_UNDEFINED; k <= TDU_JSON_ELEM_NULL; ++k) {
        if (name == tdu_json_elem_name(k)) return k;
    }
    ADD_FAILURE() << "unknown kind " << name;
    return -2;
}

// tdu_json_str returns memory that the caller has to free, so it is copied into a std::string
// first.
std::string str_of(const tdu_json& j) {
    char* s = tdu_json_str(&j);
    std::string r(s);
    free(s);
    return r;
}

// The value of the current element as the corpus writes it.
std::string value_of(const tdu_json& j) {
    switch (j.elem) {
    case TDU_JSON_ELEM_KEY:
    case TDU_JSON_ELEM_STR:
        return str_of(j);
    case TDU_JSON_ELEM_INT:
        return std::to_string(tdu_json_i64(&j));
    case TDU_JSON_ELEM_REAL: { // the bits: no locale involved
        double v = tdu_json_f64(&j);
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        char buf[32];
        // 16 hex digits of the IEEE 754 bits: 0.5 becomes 3fe0000000000000. Two reals are equal
        // here only if every bit is, so a rounding difference in the last place shows.
        snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
        return buf;
    }
    default:
        // Brackets, literals and the end have no value; the dash keeps the column filled, since
        // the corpus lines are split at white space.
        return "-";
    }
}

// Walks a text held in a buffer of exactly its size (no terminator), so that
// the sanitizer catches any read past its end. Every element but END and
// UNDEFINED must move the cursor forward.
std::vector<token> walk(const std::string& text, size_t max_tokens = 100000) {
    std::vector<char> buf(text.begin(), text.end());
    char* data = buf.empty() ? nullptr : buf.data();
    tdu_json j;
    tdu_json_init_with_buf(&j, data, buf.size());
    std::vector<token> out;
    // The bound stops a parser that never reaches an end; the last token is then neither END nor
    // UNDEFINED, and the callers' checks on it fail.
    while (out.size() < max_tokens) {
        const char* before = j.cursor;
        int32_t e = tdu_json_next(&j);
        out.push_back({e, j.level, value_of(j)});
        if (e == TDU_JSON_ELEM_END || e == TDU_JSON_ELEM_UNDEFINED) break;
        EXPECT_GT(j.cursor, before) << tdu_json_elem_name(e);
    }
    return out;
}

struct corpus_case {
    std::string text;
    // V: the tokens must match exactly. U and R: the walk must end in UNDEFINED. L: the walk must
    // reach END.
    char category;
    std::vector<token> tokens;
};

// Runs the Python script and reads its lines. "CASE hex category" opens a case, and each "T kind
// level value" after it adds one expected token. The texts are in hex because they may hold line
// breaks, spaces or bytes that are not text.
std::vector<corpus_case> load_corpus() {
    std::string cmd = "python3 " + shell_quote(MIREVO_SOURCE_DIR "/tests/foundation/tools/json_corpus.py");
    FILE* f = popen(cmd.c_str(), "r");
    std::string all;
    char chunk[65536];
    size_t n;
    while (f && (n = fread(chunk, 1, sizeof chunk, f)) > 0)
        all.append(chunk, n);
    // -1 when the command could not be started, so that this fails the check below as well.
    int status = f ? pclose(f) : -1;
    EXPECT_EQ(status, 0) << cmd;
    std::vector<corpus_case> cases;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "CASE") {
            std::string hex, cat;
            ls >> hex >> cat;
            cases.push_back({codec_unhex(hex), cat[0], {}});
        } else if (tag == "T") {
            std::string kind, value;
            int32_t level;
            ls >> kind >> level >> value;
            // A leading x marks a string in hex: x6869 stands for "hi", and a lone x for the empty
            // string, which could not be read as a field otherwise. Numbers and the dash are kept
            // as they are.
            if (value[0] == 'x') value = codec_unhex(value.substr(1));
            cases.back().tokens.push_back({kind_of(kind), level, value});
        }
    }
    return cases;
}

std::string printable(const std::string& s) {
    std::string r;
    // The loop variable is unsigned so that a byte such as 0xc3 prints as \xc3; a negative char
    // would be widened to eight hex digits and not fit the small buffer. Only the first 80 bytes
    // are shown.
    for (unsigned char c : s.substr(0, 80)) {
        if (c >= 0x20 && c < 0x7f) {
            r += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        }
    }
    return r;
}

bool has_undefined(const std::vector<token>& t) {
    // back() needs at least one token; walk gives that, as it stores the element before it tests
    // for the end.
    return t.back().elem == TDU_JSON_ELEM_UNDEFINED;
}

// Valid texts give exactly the elements, levels and values that Python's json
// reads; invalid ones are refused or, where only the structure is wrong, read
// to the end. Every prefix of every text ends cleanly.
TEST(tdu_json, CorpusAgainstPythonJson) {
    std::vector<corpus_case> cases = load_corpus();
    // Guards against a script that runs well but prints little, which would let the loop pass
    // without testing much.
    ASSERT_GT(cases.size(), 400u);
    for (const corpus_case& c : cases) {
        SCOPED_TRACE(printable(c.text));
        std::vector<token> got = walk(c.text);
        switch (c.category) {
        case 'V':
            // ASSERT, because the loop below indexes both lists with the same i.
            ASSERT_EQ(got.size(), c.tokens.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_STREQ(tdu_json_elem_name(got[i].elem), tdu_json_elem_name(c.tokens[i].elem));
                EXPECT_EQ(got[i].level, c.tokens[i].level);
                EXPECT_EQ(got[i].value, c.tokens[i].value);
            }
            break;
        case 'U':
        case 'R':
            EXPECT_TRUE(has_undefined(got));
            break;
        case 'L':
            EXPECT_EQ(got.back().elem, TDU_JSON_ELEM_END);
            break;
        default:
            FAIL() << "category " << c.category;
        }
        // Cuts the text after 0 to 299 bytes, which puts the end of the buffer inside escapes,
        // numbers and literals. Walking all prefixes costs quadratic time, so long texts are cut
        // off at 300.
        for (size_t len = 0; len < c.text.size() && len < 300; ++len) {
            std::vector<token> t = walk(c.text.substr(0, len));
            int32_t last = t.back().elem;
            EXPECT_TRUE(last == TDU_JSON_ELEM_END || last == TDU_JSON_ELEM_UNDEFINED);
        }
    }
}

TEST(tdu_json, ObjectWithArray) {
    std::vector<token> t = walk(R"({"a":"x","b":[1,2.5,true],"c":null})");
    // An opening and its closing element carry the same level, and what lies between them is one
    // higher: the array opens and closes at 1 while its numbers are at 2. A key and its value
    // share a level.
    const std::vector<std::pair<int32_t, int32_t>> want = {
        {TDU_JSON_ELEM_OBJ, 0},  {TDU_JSON_ELEM_KEY, 1},   {TDU_JSON_ELEM_STR, 1},
        {TDU_JSON_ELEM_KEY, 1},  {TDU_JSON_ELEM_ARRAY, 1}, {TDU_JSON_ELEM_INT, 2},
        {TDU_JSON_ELEM_REAL, 2}, {TDU_JSON_ELEM_TRUE, 2},  {TDU_JSON_ELEM_ARRAY_END, 1},
        {TDU_JSON_ELEM_KEY, 1},  {TDU_JSON_ELEM_NULL, 1},  {TDU_JSON_ELEM_OBJ_END, 0},
        {TDU_JSON_ELEM_END, 0},
    };
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(t[i].elem, want[i].first) << i;
        EXPECT_EQ(t[i].level, want[i].second) << i;
    }
    EXPECT_EQ(t[1].value, "a");
    EXPECT_EQ(t[2].value, "x");
    EXPECT_EQ(t[5].value, "1");
}

TEST(tdu_json, StringDecoding) {
    struct row {
        const char* json;
        const char* range; // the element's text, escapes kept
        std::string decoded;
    };
    // A surrogate pair is joined before encoding: d83d and de00 give 0x10000 + (0x3d << 10) +
    // 0x200 = 0x1f600, four bytes in UTF-8. A low half alone becomes "?". An escape for 0 adds
    // nothing, since a zero byte would end the C string early.
    const row rows[] = {
        {R"("say \"hi\"")", R"(say \"hi\")", "say \"hi\""},
        {R"("caf\u00e9")", R"(caf\u00e9)", "caf\xc3\xa9"},
        {R"("a\u0000b")", R"(a\u0000b)", "ab"},
        {R"("\ud83d\ude00")", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"("\udc00x")", R"(\udc00x)", "?x"},
        {R"("\u41")", R"(\u41)", "?"},  // short escape
        {R"("\u00")", R"(\u00)", ""},   // short escape of 0
        {R"("\q\/")", R"(\q\/)", "q/"}, // any other byte stands for itself
        {R"("\b\f\n\r\t")", R"(\b\f\n\r\t)", "\b\f\n\r\t"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.json);
        tdu_json j;
        tdu_json_init_with_buf(&j, r.json, strlen(r.json));
        ASSERT_EQ(tdu_json_next(&j), TDU_JSON_ELEM_STR);
        EXPECT_EQ(std::string(j.e_beg, j.e_end), r.range);
        EXPECT_EQ(str_of(j), r.decoded);
        // The comparison takes the decoded text, not the range with its escapes.
        EXPECT_TRUE(tdu_json_str_equals(&j, r.decoded.c_str()));
        EXPECT_FALSE(tdu_json_str_equals(&j, "other"));
    }
}

TEST(tdu_json, BackslashAtEndOfRange) {
    // The range of an element ends at a quote; a backslash can still be its
    // last byte when a caller narrows it.
    const char text[] = R"("ab\")";
    tdu_json j;
    tdu_json_init_with_buf(&j, text, sizeof text - 1);
    j.elem = TDU_JSON_ELEM_STR;
    // The range is set by hand to the three bytes a, b and backslash, leaving out the last quote.
    // The backslash has nothing to escape within the range; it is dropped, and the byte after the
    // range must not be read.
    j.e_beg = text + 1;
    j.e_end = text + 4;
    EXPECT_EQ(str_of(j), "ab");
}

TEST(tdu_json, Numbers) {
    struct row {
        const char* json;
        int32_t elem;
        int64_t i64;
        double f64;
    };
    // The i64 column counts only for INT rows; the zeros beside REAL are not checked. 012 reads as
    // 1 * 8 + 2 = 10 through i64 but as decimal 12 through f64. Twenty nines are beyond INT64_MAX,
    // so i64 stops at that value while f64 gives the nearest double, 1e20.
    const row rows[] = {
        {"012", TDU_JSON_ELEM_INT, 10, 12.0}, // a leading 0 reads as octal
        {"1e3", TDU_JSON_ELEM_REAL, 0, 1000.0},
        {"-7", TDU_JSON_ELEM_INT, -7, -7.0},
        {"2.", TDU_JSON_ELEM_REAL, 0, 2.0},
        {"3e", TDU_JSON_ELEM_REAL, 0, 3.0},
        {"99999999999999999999", TDU_JSON_ELEM_INT, INT64_MAX, 1e20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.json);
        tdu_json j;
        tdu_json_init_with_buf(&j, r.json, strlen(r.json));
        ASSERT_EQ(tdu_json_next(&j), r.elem);
        if (r.elem == TDU_JSON_ELEM_INT) {
            EXPECT_EQ(tdu_json_i64(&j), r.i64);
        }
        EXPECT_EQ(tdu_json_f64(&j), r.f64);
    }
}

TEST(tdu_json, LongNumberIsRefusedWithAReport) {
    // 1023 digits is the longest number accepted and 1024 the first refused.
    for (size_t len : {1023u, 1024u, 100000u}) {
        std::string text = "[" + std::string(len, '7') + "]";
        tdu_json j;
        tdu_json_init_with_buf(&j, text.data(), text.size());
        ASSERT_EQ(tdu_json_next(&j), TDU_JSON_ELEM_ARRAY);
        int32_t e = tdu_json_next(&j);
        if (len < 1024) {
            EXPECT_EQ(e, TDU_JSON_ELEM_INT);
            // So many digits exceed the range of a double, so both sides are infinity, which
            // compares equal to itself.
            EXPECT_EQ(tdu_json_f64(&j), std::strtod(std::string(len, '7').c_str(), nullptr));
            continue;
        }
        EXPECT_EQ(e, TDU_JSON_ELEM_UNDEFINED) << len;
        // A refusal holds: calling again gives UNDEFINED and leaves the cursor where it was, so a
        // caller's loop cannot slip past the bad number.
        const char* at = j.cursor;
        EXPECT_EQ(tdu_json_next(&j), TDU_JSON_ELEM_UNDEFINED);
        EXPECT_EQ(j.cursor, at);
        EXPECT_NE(err_trace().find("json number of " + std::to_string(len) + " characters"),
                  std::string::npos);
    }
}

TEST(tdu_json, EndsAndRefusals) {
    struct row {
        const char* json;
        int32_t first;
    };
    const row rows[] = {
        {"", TDU_JSON_ELEM_END},
        {" \t\r\n ", TDU_JSON_ELEM_END},
        {"#", TDU_JSON_ELEM_UNDEFINED},
        {"tru", TDU_JSON_ELEM_UNDEFINED},
        {"\xc2\xa0", TDU_JSON_ELEM_UNDEFINED}, // no UTF-8 white space
        {"\"open", TDU_JSON_ELEM_UNDEFINED},
        {"-", TDU_JSON_ELEM_UNDEFINED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.json);
        std::vector<token> t = walk(r.json);
        // One token means that the very first call already gave the end or the refusal, with
        // nothing reported before it.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].elem, r.first);
        if (r.first == TDU_JSON_ELEM_UNDEFINED) {
            tdu_json j;
            tdu_json_init_with_buf(&j, r.json, strlen(r.json));
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(tdu_json_next(&j), TDU_JSON_ELEM_UNDEFINED);
        }
    }
}

TEST(tdu_json, RewindKeepsKindAndLevel) {
    const char text[] = "[[1]]";
    tdu_json j;
    tdu_json_init_with_buf(&j, text, sizeof text - 1);
    tdu_json_next(&j);
    tdu_json_next(&j);
    tdu_json_next(&j);
    ASSERT_EQ(j.elem, TDU_JSON_ELEM_INT);
    // Rewinding moves the cursor back to the start but does not reset the level. The array read
    // next is therefore reported at level 2, where the first pass had 0, and a caller that
    // compares levels after a rewind must allow for that.
    tdu_json_rewind(&j);
    EXPECT_EQ(j.elem, TDU_JSON_ELEM_INT);
    EXPECT_EQ(j.level, 2);
    EXPECT_EQ(tdu_json_next(&j), TDU_JSON_ELEM_ARRAY);
    EXPECT_EQ(j.level, 2);
}

TEST(tdu_json, ElemNames) {
    // The valid kinds run from -1 to 11; the values just outside both ends give "?" and not a null
    // pointer.
    EXPECT_STREQ(tdu_json_elem_name(-1), "UNDEFINED");
    EXPECT_STREQ(tdu_json_elem_name(8), "ARRAY_END");
    EXPECT_STREQ(tdu_json_elem_name(11), "NULL");
    EXPECT_STREQ(tdu_json_elem_name(12), "?");
    EXPECT_STREQ(tdu_json_elem_name(-2), "?");
}

TEST(tdu_json, Dump) {
    const char text[] = R"({"k":"v","n":[3,0.5,false]} #)";
    tdu_json j;
    tdu_json_init_with_buf(&j, text, sizeof text - 1);
    tdu_log_capture_start();
    tdu_json_dump(&j);
    // The dump stops at the "#", which is no JSON element, and counts it as the 1 byte unread; the
    // space before it has been skipped. The refusal itself gets no line of its own.
    EXPECT_EQ(tdu_log_capture_take(), "level=0 e=OBJ\n"
                                      "level=1 e=KEY val=k\n"
                                      "level=1 e=STR val=v\n"
                                      "level=1 e=KEY val=n\n"
                                      "level=1 e=ARRAY\n"
                                      "level=2 e=INT val=3\n"
                                      "level=2 e=REAL val=0.5\n"
                                      "level=2 e=FALSE\n"
                                      "level=1 e=ARRAY_END\n"
                                      "level=0 e=OBJ_END\n"
                                      "1 bytes unread\n");
}

TEST(tdu_json, ValueReadersCheckTheKind) {
    const char text[] = R"(["s", 1])";
    tdu_json j;
    tdu_json_init_with_buf(&j, text, sizeof text - 1);
    tdu_json_next(&j);
    // A death test runs its statement in a child process, so the abort leaves j untouched here and
    // the test can step on to the next element. The elements are the array, then "s", then 1, each
    // read with a reader for another kind.
    EXPECT_DEATH(tdu_json_str(&j), "json->elem == TDU_JSON_ELEM_KEY");
    tdu_json_next(&j);
    EXPECT_DEATH(tdu_json_i64(&j), "json->elem == TDU_JSON_ELEM_INT");
    EXPECT_DEATH(tdu_json_f64(&j), "TDU_JSON_ELEM_REAL");
    tdu_json_next(&j);
    EXPECT_DEATH(tdu_json_str(&j), "TDU_JSON_ELEM_STR");
}

} // namespace
