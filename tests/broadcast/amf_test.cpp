/*
 * Checks the AMF writer, the string references and the reader against literal bytes. Writer and
 * reader share a cursor with a start, a current position and an end: success moves the position
 * past the value, failure leaves it where it was. Writer cases run from a table with exactly
 * enough room and with one byte less. Reader cases run through a visitor that turns its callbacks
 * into text, so the order of calls can be compared as one string. The reader's fixture captures
 * the log and puts it on a manual clock, because its error lines are rate-limited.
 */
#include "broadcast/amf.hpp"

#include "foundation/tdu_log.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Bytes as text, so a failed comparison prints both sequences. Each byte takes three characters,
// the last a space, which is why expected texts such as "02 ff ff " end in one; the buffer's
// fourth byte is for the terminator.
std::string _hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x ", p[i]);
        s += b;
    }
    return s;
}

std::string _hex(const bytes& b) {
    return _hex(b.data(), b.size());
}

// ---- writer ------------------------------------------------------------------------------

struct wr_case {
    // One writer call, or a chain of them, with its exact output. The room can be larger than the
    // output: beginning an object and writing a property also demand the 3 bytes of an end marker.
    // The string property "a"="xy" writes 8 bytes but asks for 11. So after either of them
    // succeeds, the object can still be closed.
    const char* what;
    std::function<bool(amf_cursor*)> write;
    size_t room; // what the check asks for
    bytes expected;
};

// In the "empty object" case 4 bytes are enough: the begin call asks for 4 and writes 1, and the
// end call uses the other 3. With 3 bytes the begin call already fails and the end call is not
// reached.
TEST(amf_wr, values_and_properties) {
    const std::vector<wr_case> cases = {
        {"number 1.0",
         [](amf_cursor* c) { return amf_wr_num(c, 1.0); },
         9,
         {0x00,                                             // number
          0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // 1.0, big-endian IEEE 754
        {"number -2.5",
         [](amf_cursor* c) { return amf_wr_num(c, -2.5); },
         9,
         {0x00, 0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"boolean true",
         [](amf_cursor* c) { return amf_wr_bool(c, true); },
         2,
         {0x01,   // boolean
          0x01}}, // true
        {"boolean false", [](amf_cursor* c) { return amf_wr_bool(c, false); }, 2, {0x01, 0x00}},
        {"string",
         [](amf_cursor* c) { return amf_wr_str(c, "ab"); },
         5,
         {0x02,       // string
          0x00, 0x02, // length 2
          'a', 'b'}},
        {"empty string", [](amf_cursor* c) { return amf_wr_str(c, ""); }, 3, {0x02, 0x00, 0x00}},
        {"null", [](amf_cursor* c) { return amf_wr_null(c); }, 1, {0x05}},
        {"undefined", [](amf_cursor* c) { return amf_wr_undef(c); }, 1, {0x06}},
        // The check reserves the end marker: 4 bytes of room, 1 written.
        {"object begin", [](amf_cursor* c) { return amf_wr_obj_begin(c); }, 4, {0x03}},
        {"object end",
         [](amf_cursor* c) { return amf_wr_obj_end(c); },
         3,
         {0x00, 0x00, // empty name
          0x09}},     // object end
        {"empty object",
         [](amf_cursor* c) { return amf_wr_obj_begin(c) && amf_wr_obj_end(c); },
         4,
         {0x03, 0x00, 0x00, 0x09}},
        {"number property",
         [](amf_cursor* c) { return amf_wr_prop_num(c, "a", 2.0); },
         1 + 14,
         {0x00, 0x01, 'a',                                        // name
          0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // number 2.0
        {"boolean property",
         [](amf_cursor* c) { return amf_wr_prop_bool(c, "ok", true); },
         2 + 7,
         {0x00, 0x02, 'o', 'k', // name
          0x01, 0x01}},         // true
        {"string property",
         [](amf_cursor* c) { return amf_wr_prop_str(c, "a", "xy"); },
         1 + 2 + 8,
         {0x00, 0x01, 'a',              // name
          0x02, 0x00, 0x02, 'x', 'y'}}, // string "xy"
        // The null marker follows the name directly.
        {"null property",
         [](amf_cursor* c) { return amf_wr_prop_null(c, "a"); },
         1 + 6,
         {0x00, 0x01, 'a', // name
          0x05}},          // null
        {"undefined property",
         [](amf_cursor* c) { return amf_wr_prop_undef(c, "a"); },
         1 + 6,
         {0x00, 0x01, 'a', 0x06}},
        {"property with an empty name",
         [](amf_cursor* c) { return amf_wr_prop_null(c, ""); },
         6,
         {0x00, 0x00, 0x05}},
    };
    for (const wr_case& k : cases) {
        SCOPED_TRACE(k.what);
        // Exactly the room the check asks for: written, cur after the bytes.
        bytes buf(k.room + 4, 0xEE);
        amf_cursor c;
        // The cursor is told about the room alone; the 4 bytes behind it are guards filled with
        // 0xEE that show a write past the end.
        amf_init(&c, buf.data(), k.room);
        ASSERT_TRUE(k.write(&c));
        EXPECT_EQ(_hex(buf.data(), size_t(c.cur - c.start)), _hex(k.expected));
        // The byte after the output is untouched, also where the check asked for more room than
        // was written.
        EXPECT_EQ(buf[k.expected.size()], 0xEE);
        // One byte short: nothing written, the cursor stays.
        bytes shortbuf(k.room + 4, 0xEE);
        // For the one-byte values this leaves no room at all, which must fail just the same.
        amf_init(&c, shortbuf.data(), k.room - 1);
        EXPECT_FALSE(k.write(&c));
        EXPECT_EQ(c.cur, c.start);
        // The whole buffer is compared, so a writer that stores a marker or a name before it finds
        // the value too long is caught too.
        EXPECT_EQ(_hex(shortbuf), _hex(bytes(k.room + 4, 0xEE)));
    }
}

// Writers called in a row continue where the last one stopped. The parts take 10, 9, 1, 12 and 3
// bytes, 35 of the 64 available.
TEST(amf_wr, sequence_advances_and_counts) {
    uint8_t buf[64];
    amf_cursor c;
    amf_init(&c, buf, sizeof buf);
    ASSERT_TRUE(amf_wr_str(&c, "connect"));
    ASSERT_TRUE(amf_wr_num(&c, 1));
    ASSERT_TRUE(amf_wr_obj_begin(&c));
    ASSERT_TRUE(amf_wr_prop_str(&c, "app", "live"));
    ASSERT_TRUE(amf_wr_obj_end(&c));
    EXPECT_EQ(_hex(buf, size_t(c.cur - c.start)),
              _hex({0x02, 0x00, 0x07, 'c', 'o', 'n', 'n', 'e', 'c', 't', //
                    0x00, 0x3F, 0xF0, 0,   0,   0,   0,   0,   0,        //
                    0x03,                                                //
                    0x00, 0x03, 'a',  'p', 'p',                          //
                    0x02, 0x00, 0x04, 'l', 'i', 'v', 'e',                //
                    0x00, 0x00, 0x09}));
}

// The length field has 16 bits, so 65535 bytes is the longest string: marker, two length bytes and
// text make 65538. One character more must be refused, not cut or wrapped to length 0.
TEST(amf_wr, longest_string) {
    std::string s65535(65535, 'x'), s65536(65536, 'x');
    std::vector<uint8_t> buf(70000, 0xEE);
    amf_cursor c;
    amf_init(&c, buf.data(), buf.size());
    ASSERT_TRUE(amf_wr_str(&c, s65535.c_str()));
    EXPECT_EQ(c.cur - c.start, 65538);
    EXPECT_EQ(_hex(buf.data(), 3), "02 ff ff ");
    EXPECT_EQ(buf[65537], 'x');
    EXPECT_EQ(buf[65538], 0xEE);

    // Large enough for each call below, so a refusal can come from the length limit alone and not
    // from missing room.
    std::vector<uint8_t> big(200000, 0xEE);
    amf_init(&c, big.data(), big.size());
    EXPECT_FALSE(amf_wr_str(&c, s65536.c_str()));
    EXPECT_FALSE(amf_wr_prop_str(&c, "a", s65536.c_str()));
    // The limit holds for property names as well as for values.
    EXPECT_FALSE(amf_wr_prop_null(&c, s65536.c_str()));
    EXPECT_FALSE(amf_wr_prop_num(&c, s65536.c_str(), 1));
    EXPECT_EQ(c.cur, c.start);
    EXPECT_EQ(big[0], 0xEE);
    // The refused calls left the cursor at the start, so this one writes from the first byte. Name
    // and value may both have the full length, and the property name carries no type marker: 2 +
    // 65535, then 3 + 65535.
    ASSERT_TRUE(amf_wr_prop_str(&c, s65535.c_str(), s65535.c_str()));
    EXPECT_EQ(c.cur - c.start, 2 + 65535 + 3 + 65535);
}

// ---- string references -------------------------------------------------------------------

TEST(amf_str, compare_copy_and_length) {
    // A string reference points at the two length bytes, big-endian, with the characters behind
    // them and no terminator. C string functions can't be used on it directly.
    const uint8_t s[] = {0x00, 0x03, 'a', 'b', 'c'};
    EXPECT_EQ(amf_rd_u16(s), 3);
    EXPECT_EQ(std::string(amf_str_chars(s), 3), "abc");
    // The copy is terminated and belongs to the caller, who releases it with free.
    char* dup = amf_str_dup(s);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "abc");
    free(dup);

    struct {
        const char* text;
        // The sign of comparing "abc" with the text, as strcmp orders them: a prefix is smaller,
        // so "ab" gives 1 and "abcd" gives -1, while "b" is larger than "abc" although it is
        // shorter.
        int sign;
    } cases[] = {
        {"abc", 0}, {"ab", 1}, {"", 1}, {"abcd", -1}, {"abd", -1}, {"abb", 1}, {"b", -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        int r = amf_str_cmp(s, k.text);
        // Reduced to -1, 0 or 1, because the sign is what counts and not the size of the result.
        EXPECT_EQ(r > 0 ? 1 : r < 0 ? -1 : 0, k.sign);
    }
    const uint8_t empty[] = {0x00, 0x00};
    EXPECT_EQ(amf_str_cmp(empty, ""), 0);
    EXPECT_LT(amf_str_cmp(empty, "a"), 0);
    dup = amf_str_dup(empty);
    // An empty string is copied as an empty string, not as null.
    EXPECT_STREQ(dup, "");
    free(dup);
}

// ---- reader ------------------------------------------------------------------------------

// Every slot called, as one text per call.
struct recorder {
    std::vector<std::string> calls;
};

// Takes the length from the reference, since no terminator marks the end of the text.
std::string _s(const uint8_t* ref) {
    return std::string(amf_str_chars(ref), amf_rd_u16(ref));
}
// The short form drops trailing zeros: 3.0 becomes "3" and 29.97 stays "29.97".
std::string _g(double d) {
    char b[32];
    snprintf(b, sizeof b, "%g", d);
    return b;
}
recorder* _r(void* ctx) {
    return static_cast<recorder*>(ctx);
}

// The slots are filled by position, and several share a signature, so a swapped pair would compile
// and merely record wrong texts. A top-level object is reported twice, by the outer slots as "obj
// {" and by the property slots as "{". A nested one gives "o={" and then "{", and closes with "}"
// and "=}".
const amf_visitor _recording = {
    [](void* c, double v) { _r(c)->calls.push_back("num " + _g(v)); },
    [](void* c, bool v) { _r(c)->calls.push_back(v ? "bool true" : "bool false"); },
    [](void* c, const uint8_t* s) { _r(c)->calls.push_back("str " + _s(s)); },
    [](void* c) { _r(c)->calls.push_back("null"); },
    [](void* c) { _r(c)->calls.push_back("undefined"); },
    [](void* c) { _r(c)->calls.push_back("obj {"); },
    [](void* c) { _r(c)->calls.push_back("obj }"); },
    {
        [](void* c) { _r(c)->calls.push_back("{"); },
        [](void* c) { _r(c)->calls.push_back("}"); },
        [](void* c, const uint8_t* n, double v) { _r(c)->calls.push_back(_s(n) + "=" + _g(v)); },
        [](void* c, const uint8_t* n, bool v) {
            _r(c)->calls.push_back(_s(n) + "=" + (v ? "true" : "false"));
        },
        [](void* c, const uint8_t* n, const uint8_t* s) {
            _r(c)->calls.push_back(_s(n) + "='" + _s(s) + "'");
        },
        [](void* c, const uint8_t* n) { _r(c)->calls.push_back(_s(n) + "=null"); },
        [](void* c, const uint8_t* n) { _r(c)->calls.push_back(_s(n) + "=undefined"); },
        [](void* c, const uint8_t* n) { _r(c)->calls.push_back(_s(n) + "={"); },
        [](void* c) { _r(c)->calls.push_back("=}"); },
    },
};

std::string _join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

// Objects nested n levels deep (the outermost counting), each holding the
// next under the name "o".
bytes _nested(int n) {
    // The first object has no name and takes one byte; each further one adds a name and a marker,
    // 4 bytes. Then come n end markers of 3 bytes. Two levels make 1 + 4 + 6 = 11 bytes.
    bytes b = {0x03};
    for (int i = 1; i < n; i++)
        b.insert(b.end(), {0x00, 0x01, 'o', 0x03});
    for (int i = 0; i < n; i++)
        b.insert(b.end(), {0x00, 0x00, 0x09});
    return b;
}

// One input with the expected verdict, callbacks and log line. The callbacks are also given for
// failing inputs, since the reader reports properties as it meets them.
struct rd_case {
    const char* what;
    bytes in;
    bool ok;
    const char* calls; // NULL: not compared
    const char* log;   // the one log line of a failure, "" for none
};

class amf_rd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock is set before capturing starts, so that each line of a test is limited by the
        // manual time.
        tdu_log_set_clock(&clock_);
        tdu_log_capture_start();
    }
    void TearDown() override {
        tdu_log_capture_take();
        // The clock is a member of the fixture, so the logger has to let go of it before the
        // fixture is destroyed.
        tdu_log_set_clock(nullptr);
    }
    // A new rate-limit window for each case.
    std::string take_log() {
        tdu_manual_clock_advance(&clock_, 2 * TDU_LOG_WINDOW_NS);
        std::string s = tdu_log_capture_take();
        // Taking the text ends the capture, so it is started again for the next read.
        tdu_log_capture_start();
        return s;
    }
    tdu_manual_clock clock_;
};

// Each input is read three times, with the recording table, with none and with an empty one. The
// verdict must be the same each time: it depends on the bytes and not on who listens.
TEST_F(amf_rd, values_objects_and_malformed_input) {
    const std::vector<rd_case> cases = {
        {"empty object", {0x03, 0x00, 0x00, 0x09}, true, "obj {, {, }, obj }", ""},
        {"onStatus",
         {0x02, 0x00, 0x08, 'o',  'n',  'S',  't', 'a', 't', 'u', 's',    // "onStatus"
          0x00, 0,    0,    0,    0,    0,    0,   0,   0,                // 0
          0x05,                                                           // null
          0x03,                                                           // object
          0x00, 0x05, 'l',  'e',  'v',  'e',  'l',                        //   level
          0x02, 0x00, 0x06, 's',  't',  'a',  't', 'u', 's',              //     "status"
          0x00, 0x04, 'c',  'o',  'd',  'e',                              //   code
          0x02, 0x00, 0x03, 'N',  '.',  'S',                              //     "N.S"
          0x00, 0x01, 'n',  0x00, 0x40, 0x08, 0,   0,   0,   0,   0,   0, //   n = 3
          0x00, 0x01, 'b',  0x01, 0x02,                                   //   b = true (nonzero)
          0x00, 0x01, 'u',  0x06,                                         //   u = undefined
          0x00, 0x00, 0x09},                                              // end
         true,
         "str onStatus, num 0, null, obj {, {, level='status', code='N.S', n=3, b=true, u=undefined, }, obj "
         "}",
         ""},
        {"booleans and undefined",
         {0x01, 0x00, 0x01, 0x07, 0x06},
         true,
         "bool false, bool true, undefined",
         ""},
        {"nested object",
         {0x03,                         // object
          0x00, 0x01, 'o',  0x03,       //   o = object
          0x00, 0x01, 'x',  0x05,       //     x = null
          0x00, 0x00, 0x09,             //   end of o
          0x00, 0x01, 'y',  0x01, 0x00, //   y = false
          0x00, 0x00, 0x09},            // end
         true,
         "obj {, {, o={, {, x=null, }, =}, y=false, }, obj }",
         ""},
        // The count is skipped and never compared with the properties.
        {"ECMA array with a wrong count",
         {0x08, 0x00, 0x00, 0x00, 0x05,                         // ECMA array of "5"
          0x00, 0x01, 'a',  0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, //   a = 1
          0x00, 0x00, 0x09},                                    // end
         true,
         "obj {, {, a=1, }, obj }",
         ""},
        {"top-level object end", {0x09}, false, "", "unsupported amf type 9"},
        {"strict array", {0x0A, 0, 0, 0, 0}, false, "", "unsupported amf type 10"},
        {"date property",
         {0x03, 0x00, 0x01, 'd', 0x0B},
         false,
         "obj {, {",
         "unsupported amf obj entry type 11"},
        // The slots called before the cut stay called.
        {"cut inside a property",
         {0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x00, 0x3F, 0xF0},
         false,
         "obj {, {, a=null",
         "amf: value cut short by the end of the buffer"},
        {"cut inside a name",
         {0x03, 0x00, 0x05, 'a'},
         false,
         "obj {, {",
         "amf: value cut short by the end of the buffer"},
        {"no end marker",
         {0x03, 0x00, 0x01, 'a', 0x05},
         false,
         "obj {, {, a=null",
         "amf: value cut short by the end of the buffer"},
        {"ECMA array cut in its count",
         {0x08, 0x00, 0x00},
         false,
         "obj {, {",
         "amf: value cut short by the end of the buffer"},
        {"end marker after a name",
         {0x03, 0x00, 0x01, 'a', 0x09},
         false,
         "obj {, {",
         "amf: object end marker after a name of 1 bytes"},
        {"string cut",
         {0x02, 0x00, 0x05, 'a', 'b'},
         false,
         "",
         "amf: value cut short by the end of the buffer"},
        {"number cut",
         {0x05, 0x00, 0x3F, 0xF0},
         false,
         "null",
         "amf: value cut short by the end of the buffer"},
        {"boolean cut", {0x01}, false, "", "amf: value cut short by the end of the buffer"},
        {"32 levels", _nested(32), true, nullptr, ""},
        {"33 levels", _nested(33), false, nullptr, "amf: objects nested deeper than 32 levels"},
    };
    for (const rd_case& k : cases) {
        SCOPED_TRACE(k.what);
        recorder r;
        amf_cursor c;
        amf_init(&c, static_cast<const void*>(k.in.data()), k.in.size());
        EXPECT_EQ(amf_rd_all(&c, &r, &_recording), k.ok);
        if (k.ok) {
            EXPECT_EQ(c.cur, c.end);
        } else {
            // A failed read goes back to the start even if callbacks have already run, so a caller
            // can't tell from the cursor how far it came.
            EXPECT_EQ(c.cur, c.start);
        }
        if (k.calls) {
            EXPECT_EQ(_join(r.calls), k.calls);
        }
        std::string log = take_log();
        // Exactly one line for a failure and none for a success. An error passed up through nested
        // objects must not be logged again at each level.
        EXPECT_EQ(log, *k.log ? std::string(k.log) + "\n" : "");
        // Without a table the reader only checks.
        amf_init(&c, static_cast<const void*>(k.in.data()), k.in.size());
        EXPECT_EQ(amf_rd_all(&c, nullptr, nullptr), k.ok);
        // The text doesn't matter here; the call clears it and opens a new rate-limit window
        // before the next read.
        take_log();
        // An empty visitor table: every slot skipped.
        amf_visitor empty = {};
        amf_init(&c, static_cast<const void*>(k.in.data()), k.in.size());
        EXPECT_EQ(amf_rd_all(&c, nullptr, &empty), k.ok);
        take_log();
    }
}

TEST_F(amf_rd, nesting_limit_counts_every_level) {
    // 32 levels: 32 object begins and ends; 33: the 33rd is never entered.
    recorder r;
    bytes b = _nested(32);
    amf_cursor c;
    amf_init(&c, static_cast<const void*>(b.data()), b.size());
    ASSERT_TRUE(amf_rd_val(&c, &r, &_recording));
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "{"), 32);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "}"), 32);
    // One less than the objects, because the outermost has no name to be reported under.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "o={"), 31);

    r.calls.clear();
    b = _nested(33);
    amf_init(&c, static_cast<const void*>(b.data()), b.size());
    EXPECT_FALSE(amf_rd_val(&c, &r, &_recording));
    // The same counts as with 32 levels: the limit is checked before the parent reports the nested
    // object, so no callback announces an object that is then refused.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "{"), 32);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "o={"), 31);
    EXPECT_EQ(take_log(), "amf: objects nested deeper than 32 levels\n");

    // A server message of 262,144 bytes nests about 65,000 objects: refused
    // without running deep.
    bytes deep = _nested(65000);
    amf_init(&c, static_cast<const void*>(deep.data()), deep.size());
    EXPECT_FALSE(amf_rd_all(&c, nullptr, nullptr));
}

// These readers take the next value if it has their type. Otherwise they return false or null and
// leave the cursor alone, so a caller can try one type after another.
TEST_F(amf_rd, single_value_readers) {
    const bytes in = {0x02, 0x00, 0x02, 'h',  'i',                          // "hi"
                      0x00, 0x40, 0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 100
                      0x03, 0x00, 0x00, 0x09};                              // {}
    amf_cursor c;
    amf_init(&c, static_cast<const void*>(in.data()), in.size());
    double d = 0;
    EXPECT_FALSE(amf_rd_num(&c, &d)); // a string is next
    EXPECT_EQ(c.cur, c.start);
    const uint8_t* s = amf_rd_str(&c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(amf_str_cmp(s, "hi"), 0);
    EXPECT_EQ(amf_rd_str(&c), nullptr); // a number is next
    ASSERT_TRUE(amf_rd_num(&c, &d));
    EXPECT_EQ(d, 100);
    recorder r;
    // This reader gets the property table alone, so the record shows "{" and "}" without the outer
    // "obj" pair.
    ASSERT_TRUE(amf_rd_obj(&c, &r, &_recording.props));
    EXPECT_EQ(_join(r.calls), "{, }");
    EXPECT_EQ(c.cur, c.end);
    EXPECT_FALSE(amf_rd_val(&c, &r, &_recording)); // nothing left
    EXPECT_EQ(amf_rd_str(&c), nullptr);
    EXPECT_FALSE(amf_rd_num(&c, &d));

    // amf_rd_obj wants an object marker and calls nothing otherwise.
    amf_init(&c, static_cast<const void*>(in.data()), in.size());
    r.calls.clear();
    EXPECT_FALSE(amf_rd_obj(&c, &r, &_recording.props));
    EXPECT_TRUE(r.calls.empty());
    // Covers the whole test up to here: asking for the wrong type, or for a value at the end of
    // the buffer, logs nothing.
    EXPECT_EQ(take_log(), "");

    // A string whose length runs past the end is no string.
    const bytes cut = {0x02, 0x00, 0x03, 'a', 'b'};
    amf_init(&c, static_cast<const void*>(cut.data()), cut.size());
    EXPECT_EQ(amf_rd_str(&c), nullptr);
    EXPECT_EQ(c.cur, c.start);
    // Two bytes hold the marker and half of the length, so the reader must check the room before
    // it reads the length itself.
    amf_init(&c, static_cast<const void*>(cut.data()), 2);
    EXPECT_EQ(amf_rd_str(&c), nullptr);
}

// A round trip through each writer, which catches a difference between the two sides in the order
// or form of the values.
TEST_F(amf_rd, written_values_read_back) {
    uint8_t buf[256];
    amf_cursor w;
    amf_init(&w, buf, sizeof buf);
    ASSERT_TRUE(amf_wr_str(&w, "@setDataFrame"));
    ASSERT_TRUE(amf_wr_num(&w, 29.97));
    ASSERT_TRUE(amf_wr_bool(&w, true));
    ASSERT_TRUE(amf_wr_null(&w));
    ASSERT_TRUE(amf_wr_undef(&w));
    ASSERT_TRUE(amf_wr_obj_begin(&w));
    ASSERT_TRUE(amf_wr_prop_num(&w, "width", 1280));
    ASSERT_TRUE(amf_wr_prop_bool(&w, "stereo", false));
    ASSERT_TRUE(amf_wr_prop_str(&w, "encoder", "x"));
    ASSERT_TRUE(amf_wr_prop_null(&w, "n"));
    ASSERT_TRUE(amf_wr_prop_undef(&w, "u"));
    ASSERT_TRUE(amf_wr_obj_end(&w));
    recorder r;
    amf_cursor c;
    // The reader gets the written part alone; the rest of the buffer is uninitialized and would be
    // read as further values.
    amf_init(&c, static_cast<const void*>(buf), size_t(w.cur - w.start));
    ASSERT_TRUE(amf_rd_all(&c, &r, &_recording));
    EXPECT_EQ(_join(r.calls),
              "str @setDataFrame, num 29.97, bool true, null, undefined, obj {, {, width=1280, "
              "stereo=false, encoder='x', n=null, u=undefined, }, obj }");
}

TEST_F(amf_rd, unsupported_lines_are_rate_limited) {
    const bytes in = {0x0C};
    // The clock stands still in this loop, so these failures share one window. Each read still
    // returns false when its line is held back.
    for (int i = 0; i < 3 * TDU_LOG_BURST; i++) {
        amf_cursor c;
        amf_init(&c, static_cast<const void*>(in.data()), in.size());
        EXPECT_FALSE(amf_rd_val(&c, nullptr, nullptr));
    }
    std::vector<std::string> lines = tdu_log_capture_lines();
    // The burst is 10: of 30 failures 10 are logged, and the other 20 are the number in the
    // summary line below.
    EXPECT_EQ(lines.size(), size_t(TDU_LOG_BURST));
    tdu_manual_clock_advance(&clock_, 2 * TDU_LOG_WINDOW_NS);
    amf_cursor c;
    amf_init(&c, static_cast<const void*>(in.data()), in.size());
    EXPECT_FALSE(amf_rd_val(&c, nullptr, nullptr));
    // Reading the lines doesn't end the capture, so the first burst is still in front. The first
    // failure in the new window adds two lines, the count of suppressed ones and then its own.
    lines = tdu_log_capture_lines();
    ASSERT_EQ(lines.size(), size_t(TDU_LOG_BURST + 2));
    EXPECT_EQ(lines[TDU_LOG_BURST], "amf: 20 lines suppressed");
    EXPECT_EQ(lines[TDU_LOG_BURST + 1], "unsupported amf type 12");
}

} // namespace
