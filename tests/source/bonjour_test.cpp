// The TXT record format and the service name with its boundaries, checked
// without a daemon.
#include "source/bonjour.hpp"

#include "foundation/dispatch.hpp"
#include "support/queue_owner.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Chains the entries the way a TXT record holds them: one length byte, then that many bytes of
// text. {"a=1", "b"} gives 3, 'a', '=', '1', 1, 'b', six bytes in all. An entry must stay within
// 255 bytes, since the cast to one byte would give a longer one a wrong length.
std::string rec(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) {
        out += static_cast<char>(e.size());
        out += e;
    }
    return out;
}

// One run of additions into a fresh buffer. size counts the whole buffer, terminator included,
// while want is the record without it. In adds, a null value asks for the key alone and an empty
// string for the key with its "=".
struct add_case {
    const char* name;
    int32_t size;
    std::vector<std::pair<const char*, const char*>> adds;
    std::string want;
};

TEST(txt_record, add) {
    // Has to outlive the table below, because the pairs in adds keep bare pointers and the long
    // case points into this string.
    std::string long_value(300, 'v');
    const add_case cases[] = {
        {"key and value", 256, {{"cid", ",,0"}}, rec({"cid=,,0"})},
        {"key alone", 256, {{"msrc", nullptr}}, rec({"msrc"})},
        {"empty value keeps the =", 256, {{"k", ""}}, rec({"k="})},
        {"in order", 256, {{"a", "1"}, {"b", nullptr}, {"c", "3"}}, rec({"a=1", "b", "c=3"})},
        // "k=" and 253 bytes of value: the length byte holds 255 at most.
        {"entry above 255 bytes cut to 255",
         512,
         {{"k", long_value.c_str()}},
         rec({"k=" + std::string(253, 'v')})},
        // 10 bytes: "\x03a=1" (4) leaves 5 for the next entry and the
        // terminator: length byte and 4 bytes of "bb=22".
        {"cut to the space left", 10, {{"a", "1"}, {"bb", "22"}}, rec({"a=1", "bb=2"})},
        {"full buffer takes nothing", 5, {{"a", "1"}, {"b", "2"}}, rec({"a=1"})},
    };
    for (const add_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero in the first byte is the empty record that the additions extend. The 'x' filler
        // makes a missing terminator show up as extra text, which zeroed memory would hide.
        std::vector<char> buf(static_cast<size_t>(c.size), 'x');
        buf[0] = 0;
        for (auto& [k, v] : c.adds)
            txt_record_add(buf.data(), c.size, k, v);
        EXPECT_EQ(std::string(buf.data()), c.want);
        // Every entry's length byte covers exactly the bytes that follow.
        std::string r(buf.data());
        // Jumps from length byte to length byte. For "a=1", "b", "c=3" the index goes 0, 4, 6, 10
        // and ends exactly at the size; a length that disagrees with its text would land
        // elsewhere.
        size_t i = 0;
        while (i < r.size())
            i += 1 + static_cast<unsigned char>(r[i]);
        EXPECT_EQ(i, r.size());
    }
}

// One lookup in a finished record. out_size includes the terminator, so a size of 4 leaves room
// for "abc". A null value with found set stands for the 198 'x' bytes of the long entry, which the
// test compares separately.
struct get_case {
    const char* name;
    std::string record;
    const char* key;
    int32_t out_size;
    bool found;
    const char* value;
};

TEST(txt_record, get) {
    const get_case cases[] = {
        {"first key", rec({"cid=,,0", "nbd=0,4"}), "cid", 64, true, ",,0"},
        {"later key", rec({"cid=,,0", "nbd=0,4", "cap=video,msrc"}), "cap", 64, true, "video,msrc"},
        {"key without = has an empty value", rec({"a=1", "msrc"}), "msrc", 64, true, ""},
        {"absent key", rec({"a=1", "b=2"}), "c", 64, false, nullptr},
        {"prefix of a key is not the key", rec({"capx=1"}), "cap", 64, false, nullptr},
        {"key longer than an entry's key", rec({"ca=1"}), "cap", 64, false, nullptr},
        {"value keeps later =", rec({"k=a=b"}), "k", 64, true, "a=b"},
        {"first match wins", rec({"k=1", "k=2"}), "k", 64, true, "1"},
        {"value cut to the output", rec({"k=abcdef"}), "k", 4, true, "abc"},
        {"entry running past the end ends the walk",
         rec({"a=1"}) + "\x09"
                        "b=2",
         "b", 64, false, nullptr},
        {"entries before a broken one are found",
         rec({"a=1"}) + "\x09"
                        "b=2",
         "a", 64, true, "1"},
        // A length byte above 127 is unsigned: 200 bytes of entry follow.
        {"length byte 200", rec({"k=" + std::string(198, 'x'), "z=9"}), "z", 64, true, "9"},
        {"length byte 200 value", rec({"k=" + std::string(198, 'x')}), "k", 256, true, nullptr},
        {"empty record", "", "k", 64, false, nullptr},
    };
    for (const get_case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[256];
        // A known text beforehand proves that a hit really writes its value: a key without "="
        // must leave an empty string here, not this word.
        strcpy(out, "untouched");
        // The record goes in with its size, so the walk needs no terminator. Its bytes are passed
        // as unsigned: a length of 200 read as a signed char would be -56.
        bool found = txt_record_get(reinterpret_cast<const uint8_t*>(c.record.data()), c.record.size(), c.key,
                                    out, c.out_size);
        EXPECT_EQ(found, c.found);
        // After a miss the return value alone is checked; what the output then holds is left open.
        if (c.found && c.value) {
            EXPECT_STREQ(out, c.value);
        }
        if (c.found && !c.value) {
            EXPECT_EQ(std::string(out), std::string(198, 'x'));
        }
    }
}

// One set of properties and what must be published for it. The three flags in params are video,
// audio and multi-source, followed by the host name and the source name. max limits the name in
// bytes.
struct build_case {
    const char* name;
    bonjour_params params;
    size_t max;
    const char* want_name;
    // Start and end of the host name, then of the source name, counted in UTF-16 units. In "Camera
    // #1 @ host-name0" the source takes 0 to 9, the separator three units and the host 12 to 22. A
    // name made of the host alone has just the first pair.
    const char* want_nbd;
    const char* want_cap;
};

TEST(bonjour_build, name_and_txt) {
    // Both are longer than the 63 bytes allowed, so each forces a cut by itself.
    std::string long_src(70, 's');
    std::string long_host(70, 'h');
    // "é" is two bytes and one UTF-16 unit; "😀" four bytes and two units.
    const build_case cases[] = {
        {"multi-source: 9 characters on a host of 10",
         {true, false, true, "host-name0", "Camera #1"},
         63,
         "Camera #1 @ host-name0",
         "12,22,0,9",
         "video,msrc"},
        {"not multi-source", {true, false, false, "studio", "Camera"}, 63, "studio", "0,6", "video"},
        {"multi-source without a source name",
         {true, false, true, "studio", ""},
         63,
         "studio",
         "0,6",
         "video,msrc"},
        {"audio alone", {false, true, false, "h", ""}, 63, "h", "0,1", "audio"},
        {"audio alone, multi-source", {false, true, true, "h", "s"}, 63, "s @ h", "4,5,0,1", "audio,msrc"},
        {"audio and video", {true, true, false, "h", ""}, 63, "h", "0,1", "audio,video"},
        {"units of UTF-16",
         {true, false, true, "h\xc3\xa9",
          "\xf0\x9f\x98\x80"
          "a"},
         63,
         "\xf0\x9f\x98\x80"
         "a @ h\xc3\xa9",
         "6,8,0,3",
         "video,msrc"},
        // 63 bytes: "<57 s> @ hhh".
        {"long source name cut",
         {true, false, true, "hhh", long_src},
         63,
         "sssssssssssssssssssssssssssssssssssssssssssssssssssssssss @ hhh",
         "60,63,0,57",
         "video,msrc"},
        // A two-byte character that would straddle the limit goes whole.
        {"cut on a character boundary",
         {true, false, true, "hhhh", std::string(54, 's') + "\xc3\xa9\xc3\xa9"},
         63,
         "ssssssssssssssssssssssssssssssssssssssssssssssssssssss\xc3\xa9 @ hhhh",
         "58,62,0,55",
         "video,msrc"},
        // The host name keeps 59 bytes, the source name one.
        {"long host name cut",
         {true, false, true, long_host, "cam"},
         63,
         "c @ hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
         "4,63,0,1",
         "video,msrc"},
        {"long host name alone",
         {true, false, false, long_host, ""},
         63,
         "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
         "0,63",
         "video"},
        // Room left for a collision suffix (" #2").
        {"smaller room", {true, false, true, "host", "camera"}, 12, "camer @ host", "8,12,0,5", "video,msrc"},
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.name);
        bonjour_publication pub = _bonjour_build(c.params, c.max);
        EXPECT_EQ(pub.name, c.want_name);
        // Bytes count here, not the units of the boundaries: the name cut after "é" has 63 bytes
        // but ends at unit 62.
        EXPECT_LE(pub.name.size(), c.max);
        // The whole record is compared as one string, so the order of the four entries is fixed as
        // well as their contents.
        std::string want_txt = rec(
            {"cid=,,0", std::string("nbd=") + c.want_nbd, std::string("cap=") + c.want_cap, "prd=x-ynx-pld"});
        EXPECT_EQ(pub.txt, want_txt);
        char cap[128];
        // Reads the built record back through the lookup, so builder and reader must agree on the
        // format.
        ASSERT_TRUE(txt_record_get(reinterpret_cast<const uint8_t*>(pub.txt.data()), pub.txt.size(), "cap",
                                   cap, sizeof cap));
        EXPECT_STREQ(cap, c.want_cap);
    }
}

// Multi-source is set here, yet it does not count as a capability: without video or audio the
// build ends the process.
TEST(bonjour_build_death, no_capability_is_fatal) {
    bonjour_params params{false, false, true, "host", "cam"};
    EXPECT_DEATH(_bonjour_build(params, 63), "cannot publish a Bonjour service without any capability");
}

// The same rule reached through the public class, whose video and audio are off by default. The
// block runs in the child process of the death test, so the fatal error does not end the test
// program.
TEST(bonjour_death, start_without_capability_is_fatal) {
    EXPECT_DEATH(
        {
            dispatch_main_init();
            Bonjour b;
            b.setMultiSrc(true);
            b.setSrcName("cam");
            b.start();
        },
        "FATAL ERROR: .*cannot publish a Bonjour service without any capability");
}

// Pairs each entry point's name with a call to it, for the helper that checks the owning queue. A
// method added to Bonjour for the main thread alone belongs in this list too.
TEST(bonjour_death, main_thread_entry_points_refuse_other_queues) {
    dispatch_main_init();
    Bonjour b;
    queue_owner_test::expect_main_queue_owned({
        {"Bonjour::setPort", [&] { b.setPort(5000); }},
        {"Bonjour::setSrcName", [&] { b.setSrcName("cam"); }},
        {"Bonjour::start", [&] { b.start(); }},
        {"Bonjour::stop", [&] { b.stop(); }},
    });
}

TEST(bonjour, defaults_and_accessors) {
    Bonjour b;
    EXPECT_EQ(b.port(), 1977);
    EXPECT_FALSE(b.video());
    EXPECT_FALSE(b.audio());
    EXPECT_FALSE(b.multiSrc());
    EXPECT_EQ(b.srcName(), "");
    // The zeroed array and the size reduced by one keep the text terminated even if gethostname
    // has to cut a long name.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(b.hostName(), host);
}

// A port that UDP cannot have is refused with a line that names it; nothing
// is published.
TEST(bonjour, bad_port_is_refused) {
    dispatch_main_init();
    // The nearest values outside 1 to 65535 on both sides, and a negative one.
    for (int32_t port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        Bonjour b;
        // Needed to get as far as the port: start without any capability is fatal.
        b.setVideo(true);
        b.setHostName("studio");
        // Setting the port does not refuse it; the refusal comes from start, and its log line
        // quotes the number unchanged.
        b.setPort(port);
        tdu_log_capture_start();
        b.start();
        std::string log = tdu_log_capture_take();
        EXPECT_NE(log.find("Bonjour: cannot publish \"studio\" on port " + std::to_string(port)),
                  std::string::npos)
            << log;
    }
}

} // namespace
