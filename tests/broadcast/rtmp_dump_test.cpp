/*
 * Feeds hand-built RTMP messages to the dump functions and compares the text that comes out,
 * character for character. A message body comes from the AMF writers through _amf or from literal
 * bytes, with _cat joining the two where they have to mix. _cs supplies the chunk stream state
 * that goes with a body, and _dump runs the pair through a sink that gathers the lines. AMF
 * decoding errors go to the log and not to the sink, so the fixture starts a log capture before a
 * test body runs. The last tests cover the one-line text of raw header bytes and the sink that
 * passes lines on to the log.
 */
#include "broadcast/rtmp_dump.hpp"

#include "broadcast/amf.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_locale.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct collected {
    std::vector<std::string> lines;
};

// Sink callback; ctx is the collected that _dump put into the sink. The text is copied, so the
// lines outlive the call that delivered them.
void _collect(void* ctx, const char* text, size_t len) {
    // Holds the sink to two promises at once: the text ends in a NUL, and len leaves that NUL out.
    // A NUL inside the text would fail here too.
    EXPECT_EQ(strlen(text), len);
    static_cast<collected*>(ctx)->lines.emplace_back(text, len);
}

// Fields not set here stay zero. The length is what the header claims and is independent of the
// bytes passed along, which lets the skipped-message test claim 300000 bytes and pass none.
rtmp_rx_cs _cs(int32_t id, uint32_t stream, int32_t type, size_t length, uint32_t ts = 0) {
    rtmp_rx_cs cs = {};
    cs.cs_id = id;
    cs.msg_stream_id = stream;
    cs.type = type;
    cs.timestamp = ts;
    cs.length = int32_t(length);
    return cs;
}

// The sink points at a local, and the lines are read right after the call, so this relies on the
// dump delivering its lines before it returns.
std::vector<std::string> _dump(const rtmp_rx_cs& cs, const uint8_t* msg) {
    collected c;
    rtmp_dump_sink sink = {_collect, &c};
    rtmp_dump_rx_msg(&sink, &cs, msg);
    return c.lines;
}

// Takes the claimed length from the bytes themselves, so a "cut" case here is a short message
// whose inner fields promise more than it holds, not a header that disagrees with its buffer.
std::vector<std::string> _dump(int32_t id, uint32_t stream, int32_t type, const bytes& msg, uint32_t ts = 0) {
    return _dump(_cs(id, stream, type, msg.size(), ts), msg.data());
}

// An AMF message made by the writers.
bytes _amf(const std::function<bool(amf_cursor*)>& write) {
    // Upper bound for one piece; a writer that runs out of room returns false and fails the
    // expectation below.
    bytes b(4096);
    amf_cursor c;
    amf_init(&c, b.data(), b.size());
    EXPECT_TRUE(write(&c));
    // Keeps only what was written. The piece need not be a complete value: callers leave an object
    // open here and go on in the next piece.
    b.resize(size_t(c.cur - c.start));
    return b;
}

// Joins the pieces with nothing between them, so bytes the writers do not produce, such as an ECMA
// array marker or a cut name, can sit in the middle of an AMF message.
bytes _cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A NAL unit of n bytes whose header byte is first.
bytes _nal(uint8_t header, uint32_t n) {
    // The length is 4 bytes, big-endian, and counts the header byte but not itself. For n = 20 the
    // result is 24 bytes: 00 00 00 14, the header, then 19 filler bytes. n must be at least 1, or
    // the resize below drops the header byte.
    bytes b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), header};
    b.resize(4 + n, 0xAB);
    return b;
}

class rtmp_dump : public ::testing::Test {
  protected:
    void SetUp() override {
        tdu_log_set_clock(&clock_);
        tdu_log_capture_start();
    }
    void TearDown() override {
        tdu_log_capture_take();
        // clock_ dies with the fixture, so the log must let go of it here.
        tdu_log_set_clock(nullptr);
        // Undoes the filter that log_sink_writes_debug_lines sets. Left in place it would carry
        // over to later tests in the same process, and that test's own first check needs debug
        // output to be off.
        tdu_log_set_filter(nullptr);
    }
    tdu_manual_clock clock_;
};

using lines = std::vector<std::string>;

// Top-level values are numbered from 0, while the members of an object carry no number and stand
// one tab deeper than its closing brace.
TEST_F(rtmp_dump, on_status_command) {
    bytes msg = _amf([](amf_cursor* c) {
        return amf_wr_str(c, "onStatus") && amf_wr_num(c, 0) && amf_wr_null(c) && amf_wr_obj_begin(c) &&
               amf_wr_prop_str(c, "level", "status") &&
               amf_wr_prop_str(c, "code", "NetStream.Publish.Start") &&
               amf_wr_prop_str(c, "description", "Start publishing") && amf_wr_obj_end(c);
    });
    EXPECT_EQ(_dump(5, 1, 20, msg), (lines{
                                        "  cs-05.1: Command Message (20)",
                                        "\t 0\tstr\t\"onStatus\"",
                                        "\t 1\tnum\t0",
                                        "\t 2\tnull",
                                        "\t 3\tobj\t{",
                                        "\t\t\tlevel = \"status\"",
                                        "\t\t\tcode = \"NetStream.Publish.Start\"",
                                        "\t\t\tdescription = \"Start publishing\"",
                                        "\t\t}",
                                    }));
}

TEST_F(rtmp_dump, data_message_with_every_value_and_nesting) {
    // The array is opened by literal bytes and closed by the last writer call, so the pieces only
    // make sense joined in this order. It holds six members against a declared count of 1: the
    // dump has to go on to the end marker to show them. In the output it looks the same as a plain
    // object.
    bytes msg = _cat({_amf([](amf_cursor* c) {
                          return amf_wr_str(c, "onMetaData") && amf_wr_bool(c, true) && amf_wr_undef(c) &&
                                 amf_wr_num(c, 29.97);
                      }),
                      {0x08, 0x00, 0x00, 0x00, 0x01}, // ECMA array, count 1 (not checked)
                      _amf([](amf_cursor* c) {
                          return amf_wr_prop_num(c, "width", 1280) && amf_wr_prop_bool(c, "stereo", false) &&
                                 amf_wr_prop_null(c, "n") && amf_wr_prop_undef(c, "u");
                      }),
                      {0x00, 0x01, 'o', 0x03}, // o = object
                      _amf([](amf_cursor* c) {
                          // The first end closes o, which puts "last" back in the array at the
                          // outer depth; the second end closes the array.
                          return amf_wr_prop_num(c, "rate", 0.5) && amf_wr_obj_end(c) &&
                                 amf_wr_prop_num(c, "last", 1e21) && amf_wr_obj_end(c);
                      })});
    EXPECT_EQ(_dump(3, 1, 18, msg), (lines{
                                        "  cs-03.1: Data Message (18)",
                                        "\t 0\tstr\t\"onMetaData\"",
                                        "\t 1\tbool\ttrue",
                                        "\t 2\tundefined",
                                        "\t 3\tnum\t29.97",
                                        "\t 4\tobj\t{",
                                        "\t\t\twidth = 1280",
                                        "\t\t\tstereo = false",
                                        "\t\t\tn = null",
                                        "\t\t\tu = undefined",
                                        "\t\t\to = {",
                                        "\t\t\t\trate = 0.5",
                                        "\t\t\t}",
                                        "\t\t\tlast = 1e+21",
                                        "\t\t}",
                                    }));
}

// Server text cannot make lines of its own or reach a terminal as escapes.
TEST_F(rtmp_dump, server_text_is_escaped) {
    // The string holds a line break followed by a perfect imitation of a dump header. Printed raw,
    // it would read as a Set Chunk Size message that never came.
    bytes msg = _amf([](amf_cursor* c) {
        // Member names need the same escaping as values, hence the tab in the name. The value
        // brings an ESC byte and a backslash.
        return amf_wr_str(c, "_result\n  cs-02.0: Set Chunk Size (1) c_len=1") && amf_wr_obj_begin(c) &&
               amf_wr_prop_str(c, "co\tde", "\x1b[31mred\\") && amf_wr_obj_end(c);
    });
    lines out = _dump(3, 0, 20, msg);
    // ESC turns into the four characters \x1B and the rest of the colour sequence stays as
    // harmless text. A backslash is doubled, so a literal one can be told from the start of an
    // escape.
    EXPECT_EQ(out, (lines{
                       "  cs-03.0: Command Message (20)",
                       "\t 0\tstr\t\"_result\\n  cs-02.0: Set Chunk Size (1) c_len=1\"",
                       "\t 1\tobj\t{",
                       "\t\t\tco\\tde = \"\\x1B[31mred\\\\\"",
                       "\t\t}",
                   }));
}

TEST_F(rtmp_dump, malformed_amf_stops_the_details) {
    // The second name claims 3 bytes and has one, and the object never gets its end marker.
    bytes msg = _cat({_amf([](amf_cursor* c) { return amf_wr_str(c, "onStatus") && amf_wr_obj_begin(c); }),
                      {0x00, 0x01, 'a', 0x05, 0x00, 0x03, 'b'}}); // a = null, then a cut name
    // Lines already delivered stay, and there is no closing brace, because the dump prints it only
    // on reaching the object's end.
    EXPECT_EQ(_dump(3, 1, 20, msg), (lines{
                                        "  cs-03.1: Command Message (20)",
                                        "\t 0\tstr\t\"onStatus\"",
                                        "\t 1\tobj\t{",
                                        "\t\t\ta = null",
                                    }));
    EXPECT_EQ(tdu_log_capture_lines(), (lines{"amf: value cut short by the end of the buffer"}));
    // Here the first value already has a type the dump cannot show, so the header line stands
    // alone.
    EXPECT_EQ(_dump(3, 1, 18, {0x09}), (lines{"  cs-03.1: Data Message (18)"}));
    EXPECT_EQ(tdu_log_capture_lines().back(), "unsupported amf type 9");
}

// One row of the table below: the chunk stream state, the body, and the exact lines the sink must
// receive.
struct msg_case {
    const char* what;
    int32_t cs_id;
    uint32_t stream;
    int32_t type;
    bytes msg;
    // Empty means that no line may come out, not even the message's header.
    lines expected;
};

// Shows how far the output gets when a body is short. The header line comes first, and a detail
// line follows only when its fields are present: a 2-byte acknowledgement has no seq line. Set
// Chunk Size differs, as its value is part of the header line and a bad length leaves nothing to
// print. Stream begin differs too: a missing id is shown as 0.
TEST_F(rtmp_dump, protocol_control_user_control_and_media) {
    // The audio byte AF splits into format 10, r=3, s=1, t=1, and AE differs only in t=0; size is
    // the length less the 2 header bytes. The video byte 27 gives frame_type 2 and codec_id 7, and
    // the three bytes 00 00 50 after the packet type give ctime_ms 80. In the decoder
    // configuration the low two bits of FF plus one make 4-byte lengths, FC makes 1, and the low
    // five bits of E1 count one SPS. The line with both counts appears only if the parameter sets
    // are complete.
    const std::vector<msg_case> cases = {
        {"set chunk size", 2, 0, 1, {0x00, 0x00, 0x10, 0x00}, {"  cs-02.0: Set Chunk Size (1) c_len=4096"}},
        // Not 4 bytes: nothing at all.
        {"set chunk size of 3 bytes", 2, 0, 1, {0x00, 0x10, 0x00}, {}},
        {"acknowledgement",
         2,
         0,
         3,
         {0x00, 0x2F, 0xAF, 0x08},
         {"  cs-02.0: Acknowledgement (3)", "    seq=3125000"}},
        {"acknowledgement cut", 2, 0, 3, {0x00, 0x2F}, {"  cs-02.0: Acknowledgement (3)"}},
        {"ping request",
         2,
         0,
         4,
         {0x00, 0x06, 0x01, 0x02, 0x03, 0x04},
         {"  cs-02.0: User Control Message (4)", "    ping request"}},
        {"ping response",
         2,
         0,
         4,
         {0x00, 0x07, 0x01, 0x02, 0x03, 0x04},
         {"  cs-02.0: User Control Message (4)", "    ping response"}},
        {"stream begin",
         2,
         0,
         4,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         {"  cs-02.0: User Control Message (4)", "    stream begin (id=1)"}},
        {"stream begin without its id",
         2,
         0,
         4,
         {0x00, 0x00, 0x00},
         {"  cs-02.0: User Control Message (4)", "    stream begin (id=0)"}},
        {"other event",
         2,
         0,
         4,
         {0x00, 0x1F, 0x00, 0x00},
         {"  cs-02.0: User Control Message (4)", "unsupported user control event 31"}},
        {"user control cut", 2, 0, 4, {0x00}, {"  cs-02.0: User Control Message (4)"}},
        {"window ack size",
         2,
         0,
         5,
         {0x00, 0x26, 0x25, 0xA0},
         {"  cs-02.0: Window Acknowledgement Size (5)"}},
        {"peer bandwidth", 2, 0, 6, {0x00, 0x26, 0x25, 0xA0, 0x02}, {"  cs-02.0: Set Peer Bandwidth (6)"}},
        {"unknown", 3, 1, 22, {0x01}, {"  cs-03.1: Unknown Message (22)"}},
        {"chunk stream above 99", 400, 7, 22, {}, {"  cs-400.7: Unknown Message (22)"}},
        {"AAC config",
         6,
         1,
         8,
         {0xAF, 0x00, 0x12, 0x10},
         {"  cs-06.1: Audio Message (8)", "\t\tsnd_format=10 len=4 ts=40 r=3 s=1 t=1", "\t\tAAC audio config",
          "\t\tsize=2"}},
        {"AAC data",
         6,
         1,
         8,
         {0xAE, 0x01, 0x21, 0x00, 0x49},
         {"  cs-06.1: Audio Message (8)", "\t\tsnd_format=10 len=5 ts=40 r=3 s=1 t=0", "\t\tAAC audio data",
          "\t\tsize=3"}},
        {"MP3",
         6,
         1,
         8,
         {0x2F, 0xFF, 0xFB},
         {"  cs-06.1: Audio Message (8)", "\t\tsnd_format=2 len=3 ts=40 r=3 s=1 t=1",
          "unsupported audio format 2", "unsupported audio packet type 255"}},
        {"audio of one byte",
         6,
         1,
         8,
         {0xAF},
         {"  cs-06.1: Audio Message (8)", "\t\tsnd_format=10 len=1 ts=40 r=3 s=1 t=1"}},
        {"audio empty", 6, 1, 8, {}, {"  cs-06.1: Audio Message (8)"}},
        {"two NAL units",
         4,
         1,
         9,
         _cat({{0x27, 0x01, 0x00, 0x00, 0x50}, _nal(0x65, 20), _nal(0x41, 300)}),
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=2 codec_id=7 pkt_type=1 ctime_ms=80 ts=40",
          "\t\tH.264 NAL len=20 id=5", "\t\tH.264 NAL len=300 id=1"}},
        // The second unit says 300 bytes but the message ends after 10.
        {"NAL unit cut",
         4,
         1,
         9,
         _cat({{0x17, 0x01, 0x00, 0x00, 0x00}, _nal(0x67, 4), {0x00, 0x00, 0x01, 0x2C, 0x41, 1, 2, 3, 4, 5}}),
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=1 codec_id=7 pkt_type=1 ctime_ms=0 ts=40",
          "\t\tH.264 NAL len=4 id=7"}},
        {"NAL unit of 0 bytes",
         4,
         1,
         9,
         {0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=1 codec_id=7 pkt_type=1 ctime_ms=0 ts=40"}},
        {"decoder configuration",
         4,
         1,
         9,
         {0x17, 0x00, 0x00, 0x00, 0x00,                    // key frame, AVC, configuration
          0x01, 0x64, 0x00, 0x1F, 0xFF,                    // version 1, High, level 3.1, 4-byte lengths
          0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F,        // 1 SPS of 4 bytes
          0x02, 0x00, 0x02, 0x68, 0xEE, 0x00, 0x01, 0x68}, // 2 PPS
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=1 codec_id=7 pkt_type=0 ctime_ms=0 ts=40",
          "\t\tH.264 avcC ver=1 profile=100 level=31 size_of_nal_unit_len=4",
          "\t\t\tsps_count=1 pps_count=2"}},
        {"decoder configuration cut in a PPS",
         4,
         1,
         9,
         {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F, 0xFC, 0xE1,
          0x00, 0x04, 0x67, 0x64, 0x00, 0x1F, 0x01, 0x00, 0x09, 0x68},
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=1 codec_id=7 pkt_type=0 ctime_ms=0 ts=40",
          "\t\tH.264 avcC ver=1 profile=100 level=31 size_of_nal_unit_len=1"}},
        {"end of sequence",
         4,
         1,
         9,
         {0x17, 0x02, 0x00, 0x00, 0x00},
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=1 codec_id=7 pkt_type=2 ctime_ms=0 ts=40",
          "\t\tH.264 end of sequence", "\t\tsize=0"}},
        {"other codec",
         4,
         1,
         9,
         {0x24, 0x05, 0x00, 0x00, 0x00, 0x00},
         {"  cs-04.1: Video Message (9)", "\t\tframe_type=2 codec_id=4 pkt_type=5 ctime_ms=0 ts=40",
          "unsupported video codec 4", "unsupported video packet type 5"}},
        {"video cut in its header", 4, 1, 9, {0x17, 0x01, 0x00, 0x00}, {"  cs-04.1: Video Message (9)"}},
    };
    for (const msg_case& k : cases) {
        SCOPED_TRACE(k.what);
        // The timestamp of 40 is what the audio and video rows expect as ts=40; the control rows
        // do not show it.
        EXPECT_EQ(_dump(k.cs_id, k.stream, k.type, k.msg, 40), k.expected);
    }
    // The "unsupported" lines in the table come through the sink, unlike AMF errors, so the log
    // must stay empty.
    EXPECT_EQ(tdu_log_capture_lines(), lines{});
}

// A message skipped for its size has no bytes: its header line only.
TEST_F(rtmp_dump, skipped_message_shows_its_header_only) {
    // The claimed length stays at 300000 while the pointer is null, so the dump has to go by the
    // pointer before it reads a body.
    EXPECT_EQ(_dump(_cs(3, 1, 20, 300000), nullptr), (lines{"  cs-03.1: Command Message (20)"}));
    EXPECT_EQ(_dump(_cs(4, 1, 9, 300000), nullptr), (lines{"  cs-04.1: Video Message (9)"}));
    // Without its 4 bytes there is no c_len to print, and this type has no header line apart from
    // it.
    EXPECT_EQ(_dump(_cs(2, 0, 1, 300000), nullptr), lines{});
    // A 4-byte message whose buffer could not be allocated.
    EXPECT_EQ(_dump(_cs(2, 0, 1, 4), nullptr), lines{});
}

// Checks the hex text of raw header bytes: the basic header, a space, the 3 timestamp bytes, a
// space, then the rest. With form 3 nothing follows the first space, which is why "[c3 ]" keeps
// it.
TEST_F(rtmp_dump, format_header) {
    // The fields after the bracket come from this state and not from the bytes. The two-byte
    // header 00 10 encodes chunk stream 64 + 16 = 80, yet the text says cs_id=3.
    rtmp_rx_cs cs = _cs(3, 1, 20, 42);
    struct {
        const char* what;
        bytes hdr;
        // These lengths alone decide where the text is split. The rows with longer basic headers
        // have form 0 in their top bits, and one still passes a 3-byte message header. The largest
        // msg_len here is 15: the 11 bytes of form 0 plus a 4-byte extended timestamp.
        int32_t basic_len, msg_len;
        const char* text;
    } cases[] = {
        {"form 0",
         {0x03,                    // form 0, chunk stream 3
          0x00, 0x00, 0x00,        // timestamp
          0x00, 0x00, 0x2A,        // length 42
          0x14,                    // type 20
          0x01, 0x00, 0x00, 0x00}, // stream 1, little-endian
         1,
         11,
         "[03 000000 00002a1401000000] cs_id=3 mt_id=20 len=42"},
        {"form 1",
         {0x43, 0x00, 0x00, 0x28, 0x00, 0x00, 0x2A, 0x14},
         1,
         7,
         "[43 000028 00002a14] cs_id=3 mt_id=20 len=42"},
        {"form 2", {0x83, 0x00, 0x00, 0x28}, 1, 3, "[83 000028] cs_id=3 mt_id=20 len=42"},
        {"form 3", {0xC3}, 1, 0, "[c3 ] cs_id=3 mt_id=20 len=42"},
        {"two-byte basic header",
         {0x00, 0x10, 0x00, 0x00, 0x28},
         2,
         3,
         "[0010 000028] cs_id=3 mt_id=20 len=42"},
        {"extended timestamp",
         {0x01, 0x50, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x2A, 0x14, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
          0x00, 0x00},
         3,
         15,
         "[015001 ffffff 00002a140100000001000000] cs_id=3 mt_id=20 len=42"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        char text[128];
        int32_t n = rtmp_dump_format_header(k.hdr.data(), k.basic_len, k.msg_len, &cs, text, sizeof text);
        EXPECT_STREQ(text, k.text);
        // The returned length leaves out the terminating NUL.
        EXPECT_EQ(n, int32_t(strlen(k.text)));
    }
    // Cut to the buffer; the whole length is returned.
    char small[8];
    const uint8_t form3[] = {0xC3};
    // The full text has 29 characters; the 8-byte buffer takes 7 of them and the NUL. A result not
    // below the buffer's size therefore tells the caller that the text was cut.
    EXPECT_EQ(rtmp_dump_format_header(form3, 1, 0, &cs, small, sizeof small), 29);
    EXPECT_STREQ(small, "[c3 ] c");
    // A basic header has at least one byte, so a length of 0 is refused.
    EXPECT_EQ(rtmp_dump_format_header(form3, 0, 0, &cs, small, sizeof small), TDU_ERR_ILLEGAL_ARGUMENT);
    // 16 is one more than the longest message header. The array holds a single byte, so the
    // lengths must be refused before the bytes are read.
    EXPECT_EQ(rtmp_dump_format_header(form3, 1, 16, &cs, small, sizeof small), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST_F(rtmp_dump, log_sink_writes_debug_lines) {
    // Lets a caller find out beforehand whether dumping to the log would show anything; under the
    // default filter it would not.
    EXPECT_FALSE(rtmp_dump_log_enabled());
    bytes msg = {0x00, 0x00, 0x10, 0x00};
    rtmp_dump_sink sink = {rtmp_dump_to_log, nullptr};
    rtmp_rx_cs cs = _cs(2, 0, 3, msg.size());
    // The dump may be called with debug output off: the lines just do not reach the log.
    rtmp_dump_rx_msg(&sink, &cs, msg.data());
    EXPECT_EQ(tdu_log_capture_lines(), lines{});

    // Raises rtmp_dump alone to debug and leaves the general level at info. The sink made earlier
    // needs no change, since the filter applies when a line is written.
    tdu_log_set_filter("info,rtmp_dump=debug");
    EXPECT_TRUE(rtmp_dump_log_enabled());
    // The same message and state as before, so the filter is the only difference; its bytes 00 00
    // 10 00 now show as seq=4096.
    rtmp_dump_rx_msg(&sink, &cs, msg.data());
    bytes cmd = _amf([](amf_cursor* c) { return amf_wr_str(c, "_result"); });
    cs = _cs(3, 0, 20, cmd.size());
    rtmp_dump_rx_msg(&sink, &cs, cmd.data());
    // The log writes a tab as an escape; every text is one line.
    EXPECT_EQ(tdu_log_capture_lines(),
              (lines{"  cs-02.0: Acknowledgement (3)", "    seq=4096", "  cs-03.0: Command Message (20)",
                     "\\t 0\\tstr\\t\"_result\""}));
}

} // namespace
