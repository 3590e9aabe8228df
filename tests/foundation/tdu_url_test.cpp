/*
 * Checks percent-escaping, scheme matching, query lookup and the decoding of data URLs, first with
 * hand-written tables, then against corpora of results from Python's quote and unquote. Escaped,
 * unescaped and decoded strings come back as heap memory owned by the test, which mostly hands
 * them to one helper that copies and frees them. Failures are recognised by return code, by the
 * state of the outputs and by the text in the error trace.
 */
#include "foundation/tdu_url.hpp"

#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "support/codec_corpus.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes ownership of s, so it must not be used again. Null becomes "<NULL>", which makes a
// comparison fail readably instead of crashing.
std::string take(char* s) {
    std::string r = s ? s : "<NULL>";
    free(s);
    return r;
}

TEST(tdu_url, Escape) {
    struct row {
        const char* text;
        // Characters to leave unescaped besides letters, digits and "-._~"; null and "" both add
        // none.
        const char* keep;
        const char* out;
    };
    const row rows[] = {
        {"a b/c~", nullptr, "a%20b%2Fc~"},
        {"a b/c~", "/", "a%20b/c~"},
        {"\xe9", nullptr, "%E9"},
        {"", nullptr, ""},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"%+?&=#", nullptr, "%25%2B%3F%26%3D%23"},
        {"a?b", "?", "a?b"},
        {"\x01\x7f\xff", nullptr, "%01%7F%FF"},
    };
    for (const row& r : rows)
        EXPECT_EQ(take(tdu_url_escape(r.text, r.keep)), r.out) << r.text;
}

TEST(tdu_url, Unescape) {
    struct row {
        const char* text;
        const char* out;
    };
    // A '%' without two hex digits after it is copied, and reading goes on at the very next
    // character: in "%%41" the first '%' stays and "%41" becomes 'A'.
    const row rows[] = {
        {"a%20b%2fc%zz%4", "a b/c%zz%4"},
        {"%41%4a%4A", "AJJ"},
        {"%", "%"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"a%00b", "a"}, // an escaped NUL ends the text
        {"", ""},
        {"%e9", "\xe9"},
        {"+", "+"}, // a plus stays a plus
    };
    for (const row& r : rows)
        EXPECT_EQ(take(tdu_url_unescape(r.text)), r.out) << r.text;
}

TEST(tdu_url, HasScheme) {
    struct row {
        const char* url;
        const char* scheme;
        bool has;
    };
    // The colon must follow the scheme directly: "database:" begins with "data" but goes on with
    // 't'. Case is ignored in both arguments.
    const row rows[] = {
        {"DATA:x", "data", true}, {"data", "data", false}, {"database:", "data", false}, {"", "data", false},
        {"mid:abc", "MID", true}, {"dat:", "data", false}, {":x", "data", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(tdu_url_has_scheme(r.url, r.scheme), r.has) << r.url << " / " << r.scheme;
}

TEST(tdu_url, QueryGet) {
    struct row {
        const char* url;
        const char* key;
        // Full length of the value, or an error code. A key without '=' counts as present with an
        // empty value, so 0 is not the same as TDU_ERR_NO_ELEMENT.
        int32_t rv;
        const char* value;
    };
    const row rows[] = {
        {"x?a=1&b=&c", "b", 0, ""},
        {"x?a=1&b=&c", "c", 0, ""},
        {"x?a=1&b=&c", "a", 1, "1"},
        {"x?a=1&b=&c", "d", TDU_ERR_NO_ELEMENT, "<untouched>"},
        {"x?a=1", "1", TDU_ERR_NO_ELEMENT, "<untouched>"}, // a value is never read as a key
        {"x?=1", "a", TDU_ERR_ILLEGAL_ARGUMENT, "<untouched>"},
        {"x?a=1", "", TDU_ERR_ILLEGAL_ARGUMENT, "<untouched>"},
        {"x", "a", TDU_ERR_NO_ELEMENT, "<untouched>"},
        {"x?", "a", TDU_ERR_NO_ELEMENT, "<untouched>"},
        {"x?ab=1&a=2", "a", 1, "2"},      // same length and bytes
        {"x?a=1&a=2", "a", 1, "1"},       // the first pair wins
        {"x?a=%20x=y", "a", 6, "%20x=y"}, // not unescaped; later '=' belong to the value
        {"x?a=1?b=2", "b", TDU_ERR_NO_ELEMENT, "<untouched>"},
        {"x?k=0123456789abcdef", "k", 16, "0123456"}, // cut to the buffer, full length returned
    };
    for (const row& r : rows) {
        // Small on purpose: the 16-character value is cut to 7 characters and a terminator.
        char buf[8];
        strcpy(buf, "<untou");
        std::string untouched = "<untou";
        int32_t rv = tdu_url_query_get(r.url, r.key, buf, sizeof buf);
        EXPECT_EQ(rv, r.rv) << r.url << " / " << r.key;
        std::string want = strcmp(r.value, "<untouched>") == 0 ? untouched : r.value;
        EXPECT_EQ(std::string(buf), want) << r.url << " / " << r.key;
    }
    EXPECT_EQ(tdu_url_query_get("x?a=123", "a", nullptr, 0), 3) << "measures only";
}

TEST(tdu_url, DataScheme) {
    struct row {
        const char* url;
        // 1 for base64 data, whose size is in len; 0 for percent-escaped text, which ends at its
        // terminator and sets len to 0.
        int32_t rv;
        const char* media_type;
        std::string data;
        int32_t len;
    };
    // Percent-escapes are undone before base64 is decoded: "YWI%3D" becomes "YWI=" and then "ab".
    // The marker must be exactly ";base64"; ";base64x" stays part of the media type.
    const row rows[] = {
        {"data:image/png;base64,iVBORw0K", 1, "image/png", "\x89PNG\r\n", 6},
        {"data:text/plain,hello%20world", 0, "text/plain", "hello world", 0},
        {"DATA:,x", 0, "", "x", 0},
        {"data:;base64,YWJj", 1, "", "abc", 3},
        {"data:text/plain;charset=utf-8;base64,YWI%3D", 1, "text/plain;charset=utf-8", "ab", 2},
        {"data:a;base64,YWJj%0A", 1, "a", "abc", 3}, // a trailing line end is harmless
        {"data:a;base64,", 1, "a", "", 0},
        {"data:a;base64x,YWJj", 0, "a;base64x", "YWJj", 0},
    };
    for (const row& r : rows) {
        char* media_type = nullptr;
        char* data = nullptr;
        // Starts at -1 so that the 0 expected for text proves the call wrote it.
        int32_t len = -1;
        EXPECT_EQ(tdu_url_decode_data_scheme(r.url, &media_type, &data, &len), r.rv) << r.url;
        EXPECT_EQ(take(media_type), r.media_type) << r.url;
        ASSERT_NE(data, nullptr);
        // Decoded base64 may contain zero bytes, so its length comes from len; strlen is right for
        // text alone.
        EXPECT_EQ(std::string(data, r.rv == 1 ? static_cast<size_t>(len) : strlen(data)), r.data) << r.url;
        free(data);
        EXPECT_EQ(len, r.len) << r.url;
    }
    // Outputs may be declined.
    EXPECT_EQ(tdu_url_decode_data_scheme("data:a;base64,YWJj", nullptr, nullptr, nullptr), 1);
}

TEST(tdu_url, DataSchemeErrors) {
    struct row {
        const char* url;
        const char* message;
    };
    const row rows[] = {
        {"data:image/png", "missing comma"},
        {"http://x/,y", "no data scheme"},
        {"", "no data scheme"},
        {"data:a;base64,YW Jj", "bad base64 data"},  // data after the stop would be lost
        {"data:a;base64,YWJjZA", "bad base64 data"}, // unpadded tail
        {"data:a;base64,YWJj!!!!", "bad base64 data"},
    };
    for (const row& r : rows) {
        // Non-null values that point to nothing valid: the call must replace them with null on
        // failure, so a caller can free its outputs without checking the result.
        char* media_type = reinterpret_cast<char*>(1);
        char* data = reinterpret_cast<char*>(1);
        int32_t len = -1;
        EXPECT_EQ(tdu_url_decode_data_scheme(r.url, &media_type, &data, &len), TDU_ERR_BAD_FORMAT) << r.url;
        EXPECT_EQ(media_type, nullptr);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(len, 0);
        // One error code covers several causes, so the message has to tell them apart.
        EXPECT_NE(err_trace().find(r.message), std::string::npos) << r.url;
    }
}

TEST(tdu_url, AgreesWithPythonQuote) {
    for (const codec_case& c : codec_corpus("esc")) {
        ASSERT_EQ(c.fields.size(), 3u);
        std::string in = codec_unhex(c.fields[0]);
        std::string keep = codec_unhex(c.fields[1]);
        std::string want = codec_unhex(c.fields[2]);
        EXPECT_EQ(take(tdu_url_escape(in.c_str(), keep.c_str())), want) << c.fields[0] << " keep " << keep;
        // The round trip holds for an empty keep set. Had '%' been kept, a literal "%41" would
        // stay as it is and come back as "A".
        if (keep.empty()) {
            EXPECT_EQ(take(tdu_url_unescape(want.c_str())), in) << "round trip " << want;
        }
    }
}

TEST(tdu_url, AgreesWithPythonUnquote) {
    for (const codec_case& c : codec_corpus("unesc")) {
        ASSERT_EQ(c.fields.size(), 2u);
        std::string in = codec_unhex(c.fields[0]);
        std::string want = codec_unhex(c.fields[1]);
        // Cuts the expected bytes at the first zero. Without one, find returns npos and substr
        // keeps the whole string.
        want = want.substr(0, want.find('\0')); // our result is a C string
        EXPECT_EQ(take(tdu_url_unescape(in.c_str())), want) << in;
    }
}

} // namespace
