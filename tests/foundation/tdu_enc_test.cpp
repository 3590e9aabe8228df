/*
 * Checks the base64, hex and XML encoders and decoders where the output buffer or the input runs
 * out, then compares base64 and hex with a corpus in both directions. The encoders return how many
 * input bytes they consumed, while the decoders return how many bytes they wrote and report
 * through an end pointer where they stopped. Buffers are prefilled with '#' where a write past the
 * given size has to show. In the corpus cases the first field is the raw input in hex and the
 * second the text expected for it.
 */
#include "foundation/tdu_enc.hpp"

#include "support/codec_corpus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The encoder is told that it has size bytes although the buffer has 512, so buf[size] still being
// '#' shows that it kept to the limit. With size 0 there is no terminator to stop at, and a marker
// is returned instead of reading the buffer.
std::string b64(const std::string& in, int32_t size, int32_t* consumed = nullptr) {
    char buf[512];
    memset(buf, '#', sizeof buf);
    int32_t n = tdu_base64_encode(in.data(), static_cast<int32_t>(in.size()), buf, size);
    if (consumed) *consumed = n;
    if (size > 0 && size < static_cast<int32_t>(sizeof buf)) {
        EXPECT_EQ(buf[size], '#') << "wrote past size";
    }
    return size > 0 ? std::string(buf) : std::string("<untouched>");
}

TEST(tdu_enc, Base64Encode) {
    struct row {
        std::string in;
        int32_t size;
        const char* out;
        int32_t consumed;
    };
    // Each group of up to three bytes takes four characters, and one more is kept for the
    // terminator. So "abcd" needs 4 + 4 + 1 = 9: with 8 only the first group is written, and the 3
    // consumed bytes tell the caller where to go on.
    const row rows[] = {
        {"abc", 64, "YWJj", 3},
        {"ab", 5, "YWI=", 2},
        {"ab", 4, "", 0}, // no room for a group and the terminator
        {"a", 64, "YQ==", 1},
        {"abcd", 8, "YWJj", 3}, // the second group does not fit
        {"abcd", 9, "YWJjZA==", 4},
        {"", 64, "", 0},
        {std::string("\0\xff\xfe", 3), 64, "AP/+", 3},
    };
    for (const row& r : rows) {
        int32_t consumed = -1;
        EXPECT_EQ(b64(r.in, r.size, &consumed), r.out) << r.in << " in " << r.size;
        EXPECT_EQ(consumed, r.consumed) << r.in << " in " << r.size;
    }
    // Size 0 has no room even for the terminator, so the byte must stay as it is.
    char untouched = '#';
    EXPECT_EQ(tdu_base64_encode("abc", 3, &untouched, 0), 0);
    EXPECT_EQ(untouched, '#');
}

TEST(tdu_enc, Base64Decode) {
    struct row {
        const char* text;
        int32_t size;
        std::string out;
        int end; // offset of the end pointer
    };
    // The end offset includes leading white space: two spaces and four characters give 6. A group
    // that is rejected or does not fit is left whole, so "YWJjYQ" ends at 4. No terminator is
    // written into the output, which is why five bytes fit into a size of 5.
    const row rows[] = {
        {"  YWJj", 64, "abc", 6},
        {"YW=j", 64, "", 0},          // '=' only at the end of a group
        {"YWI=YWJj", 64, "ababc", 8}, // decoding goes on after a padded group
        {"YQ==", 64, "a", 4},
        {"YQ=", 64, "", 0}, // a short group is not decoded
        {"YWJjYQ", 64, "abc", 4},
        {"Y===", 64, "", 0},
        {"=YWJ", 64, "", 0},
        {"YWJj YWJj", 64, "abc", 4}, // white space inside ends the decoding
        {"YWJjYWJj", 5, "abc", 4},   // the second group does not fit
        {"YWJjYWI=", 5, "abcab", 8},
        {"AP/+", 64, std::string("\0\xff\xfe", 3), 4},
        {"YW\xc3\xa9", 64, "", 0},
        {"\t\n", 64, "", 2},
        {"", 64, "", 0},
    };
    for (const row& r : rows) {
        char buf[64];
        const char* end = nullptr;
        int32_t n = tdu_base64_decode(r.text, &end, buf, r.size);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.out) << r.text;
        EXPECT_EQ(end - r.text, r.end) << r.text;
        // The end pointer is optional, and leaving it out must not change the count.
        EXPECT_EQ(tdu_base64_decode(r.text, nullptr, buf, r.size), n);
    }
}

TEST(tdu_enc, Hex) {
    char buf[16];
    EXPECT_EQ(tdu_hex_encode("\x0a\xff\x10", 3, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "0aff10");
    // Two characters per byte and a terminator: three bytes need 7, so a size of 6 takes two
    // bytes, and a size of 2 below takes none.
    EXPECT_EQ(tdu_hex_encode("\x0a\xff\x10", 3, buf, 6), 2);
    EXPECT_STREQ(buf, "0aff");
    EXPECT_EQ(tdu_hex_encode("\x0a", 1, buf, 2), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tdu_hex_encode("\x0a", 0, buf, 8), 0);
    EXPECT_STREQ(buf, "");

    struct row {
        const char* text;
        int32_t size;
        std::string out;
        int end;
    };
    // Digits are consumed in pairs only. In "0g" the valid first digit is given back too, so the
    // end stays at 0.
    const row rows[] = {
        {"0a1", 16, "\x0a", 2}, // a lone digit is left
        {" \t0AfF", 16, "\x0a\xff", 6},
        {"0a 1b", 16, "\x0a", 2},
        {"0a1b2c", 2, "\x0a\x1b", 4}, // full after two bytes
        {"xyz", 16, "", 0},
        {"", 16, "", 0},
        {"0g", 16, "", 0},
    };
    for (const row& r : rows) {
        char out[16];
        const char* end = nullptr;
        int32_t n = tdu_hex_decode(r.text, &end, out, r.size);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.out) << r.text;
        EXPECT_EQ(end - r.text, r.end) << r.text;
    }
}

TEST(tdu_enc, Xml) {
    struct entity_row {
        char c;
        const char* entity;
    };
    const entity_row entities[] = {{'\n', "&#10;"}, {'\r', "&#13;"},  {'"', "&quot;"},
                                   {'&', "&amp;"},  {'\'', "&apos;"}, {'<', "&lt;"},
                                   {'>', "&gt;"},   {'a', nullptr},   {'\t', nullptr}};
    for (const entity_row& r : entities) {
        const char* e = tdu_xml_entity(r.c);
        // A null from either side becomes the same marker, so rows without an entity compare like
        // the others.
        EXPECT_STREQ(e ? e : "<NULL>", r.entity ? r.entity : "<NULL>") << int(r.c);
    }

    // Only characters in the second argument are escaped, and only if they have an entity: 'x' is
    // listed here but stays. The result is on the heap and the caller frees it.
    char* a = tdu_xml_enc_a("a<b & x", "<&x");
    EXPECT_STREQ(a, "a&lt;b &amp; x");
    free(a);
    // '&' is in the set, yet the ampersands of the entities just written must not be escaped
    // again.
    a = tdu_xml_enc_a("<\"'>\n\r", "<>\"'\n\r&");
    EXPECT_STREQ(a, "&lt;&quot;&apos;&gt;&#10;&#13;");
    free(a);
    a = tdu_xml_enc_a("<a>", nullptr);
    EXPECT_STREQ(a, "<a>");
    free(a);
    a = tdu_xml_enc_a("", "<");
    EXPECT_STREQ(a, "");
    free(a);

    struct row {
        const char* text;
        int32_t size;
        const char* out;
        int32_t consumed;
    };
    // An entity is written whole or not at all, and the terminator always has its place. With size
    // 6, 'a' takes 1, the entity 4 and the terminator 1, so two input characters are consumed.
    const row rows[] = {
        {"a<b", 16, "a&lt;b", 3}, {"a<b", 5, "a", 1}, // the entity needs 5 bytes of room, 4 are left
        {"a<b", 6, "a&lt;", 2},                       // then 'b' has 1 byte and needs 2
        {"a<b", 7, "a&lt;b", 3},  {"ab", 2, "a", 1},  // a plain character needs 2
        {"ab", 1, "", 0},
    };
    for (const row& r : rows) {
        char buf[32];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(tdu_xml_enc(r.text, "<", buf, r.size), r.consumed) << r.text << " in " << r.size;
        EXPECT_STREQ(buf, r.out);
        EXPECT_EQ(buf[r.size], '#');
    }
}

TEST(tdu_enc, AgreesWithPythonBase64) {
    for (const codec_case& c : codec_corpus("b64")) {
        ASSERT_EQ(c.fields.size(), 2u);
        std::string in = codec_unhex(c.fields[0]);
        std::string want = codec_field(c.fields[1]);
        // Exactly the text and its terminator, so the encoder fails here if it asks for more room
        // than it needs.
        std::string buf(want.size() + 1, '#');
        int32_t n = tdu_base64_encode(in.data(), static_cast<int32_t>(in.size()), buf.data(),
                                      static_cast<int32_t>(buf.size()));
        EXPECT_EQ(n, static_cast<int32_t>(in.size())) << c.fields[0];
        EXPECT_STREQ(buf.c_str(), want.c_str()) << c.fields[0];

        std::string out(in.size() + 3, '\0');
        const char* end = nullptr;
        int32_t m = tdu_base64_decode(want.c_str(), &end, out.data(), static_cast<int32_t>(out.size()));
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(m)), in) << want;
        // Stopping at the terminating zero shows that the whole text was decoded.
        EXPECT_EQ(*end, 0) << want;
    }
}

TEST(tdu_enc, AgreesWithPythonHex) {
    for (const codec_case& c : codec_corpus("hex")) {
        ASSERT_EQ(c.fields.size(), 2u);
        std::string in = codec_unhex(c.fields[0]);
        std::string want = codec_field(c.fields[1]);
        std::string buf(want.size() + 1, '#');
        tdu_hex_encode(in.data(), static_cast<int32_t>(in.size()), buf.data(),
                       static_cast<int32_t>(buf.size()));
        EXPECT_STREQ(buf.c_str(), want.c_str());

        // Upper case decodes to the same bytes.
        std::string upper = want;
        for (char& ch : upper)
            ch = static_cast<char>(toupper(ch));
        std::string out(in.size() + 1, '\0');
        int32_t m = tdu_hex_decode(upper.c_str(), nullptr, out.data(), static_cast<int32_t>(out.size()));
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(m)), in) << upper;
    }
}

} // namespace
