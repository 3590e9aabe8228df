/*
 * Compares RTMP command messages, byte by byte, with AMF0 assembled here by hand, and feeds
 * hand-assembled server answers to the reader. Small builders produce single values, cat joins
 * them into whole bodies, and those bodies serve both as expected output and as reader input.
 * Messages that the writers return belong to the test, which copies the payload for comparison and
 * then frees them. Further tables cover requests too long to send and the rounding in the publish
 * name.
 */
#include "broadcast/rtmp_cmd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// AMF0 bytes spelled out independently of the writers.
bytes S(const std::string& s) {
    // An AMF0 string is marker 0x02, a two-byte length with the high byte first, then the
    // characters without a terminator. The length has 16 bits, so a string must stay below 65,536
    // bytes.
    bytes b{0x02, uint8_t(s.size() >> 8), uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
bytes N(double d) {
    // The bits of the double are copied into an integer so that shifts can emit them high byte
    // first, whatever the byte order of the host.
    uint64_t u;
    memcpy(&u, &d, 8);
    bytes b{0x00};
    for (int i = 7; i >= 0; i--)
        b.push_back(uint8_t(u >> (i * 8)));
    return b;
}
const bytes NUL{0x05};
const bytes OBJ{0x03};
// An object ends with an empty property name, which is a zero length, followed by the end marker
// 0x09.
const bytes END{0x00, 0x00, 0x09};
// A property name carries only its length. Writing it with S would add a 0x02 marker that does not
// belong there.
bytes P(const std::string& name, const bytes& value) {
    bytes b{uint8_t(name.size() >> 8), uint8_t(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Copies the bytes, so the result stays valid after the message is freed. The message must not be
// null.
bytes payload(const rtmp_msg* m) {
    return bytes(m->data, m->data + m->length);
}

// The values go in by position, so a field inserted into rtmp_meta would shift the ones after it.
// The rates are in bits per second here and appear divided by 1,000 in the messages.
rtmp_meta full_meta() {
    return rtmp_meta{1, 30, 1920, 1080, 40, 77, 1.5f, 2500000, 1, 48000, 2, 128000};
}

// One row of the table: a message already built, and what it must contain. The row holds the
// message until the loop frees it.
struct built {
    const char* what;
    rtmp_msg* msg;
    int32_t type;
    uint32_t stream_id;
    bytes expected;
};

TEST(rtmp_cmd, messages_are_byte_exact) {
    const char* fv = "FMLE/3.0 (compatible; FMSc/1.0)";
    rtmp_meta meta = full_meta();
    rtmp_meta audio_only = meta;
    // Kind 0 leaves out the whole group of video or audio properties, and audio kind 2 changes the
    // codec name from mp4a to .mp3.
    audio_only.video_kind = 0;
    audio_only.audio_kind = 2;
    rtmp_meta video_only = meta;
    video_only.audio_kind = 0;
    bytes head = cat({S("@setDataFrame"), S("onMetaData"), OBJ, P("author", S("")), P("copyright", S("")),
                      P("description", S("")), P("keywords", S("")), P("rating", S("")), P("title", S("")),
                      P("presetname", S("Custom")), P("creationdate", S("Thu Jun 20 20:22:03 2013"))});
    // The order of the properties matters because the comparison is by bytes. The keyframe
    // interval stays 1.5 here, while the publish name carries it as the whole number 2.
    bytes video = cat({P("videodevice", S("Tovarine VIN")), P("framerate", N(30)), P("width", N(1920)),
                       P("height", N(1080)), P("videocodecid", S("avc1")), P("videodatarate", N(2500)),
                       P("avclevel", N(40)), P("avcprofile", N(77)), P("videokeyframe_frequency", N(1.5))});
    auto audio = [](const char* codec) {
        return cat({P("audiodevice", S("Tovarine AIN")), P("audiosamplerate", N(48000)),
                    P("audiochannels", N(2)), P("audioinputvolume", N(75)), P("audiocodecid", S(codec)),
                    P("audiodatarate", N(128))});
    };
    // The app is the path of the URL without its leading slash, and is empty when there is no
    // path. The full URL goes in as both tcUrl and swfUrl.
    auto connect = [&](const char* url, const char* app) {
        return cat({S("connect"), N(1), OBJ, P("app", S(app)), P("tcUrl", S(url)), P("type", S("nonprivate")),
                    P("flashVer", S(fv)), P("swfUrl", S(url)), END});
    };
    // Commands have message type 20 and metadata has type 18. publish and closeStream travel on
    // the stream they concern, whereas deleteStream travels on stream 0 and names its stream in
    // the body. The name's parameters start with ? unless the name already has one, then with &; a
    // lone & in the name does not count. The total is 2,500,000 + 128,000 = 2,628,000, written as
    // 2628.
    built cases[] = {
        {"connect /live/app2", rtmp_cmd_connect("rtmp://h:1935/live/app2", fv), 20, 0,
         connect("rtmp://h:1935/live/app2", "live/app2")},
        {"connect without a path", rtmp_cmd_connect("rtmps://h", fv), 20, 0, connect("rtmps://h", "")},
        {"connect with a trailing slash", rtmp_cmd_connect("rtmp://h/", fv), 20, 0, connect("rtmp://h/", "")},
        {"createStream", rtmp_cmd_create_stream(), 20, 0, cat({S("createStream"), N(4), NUL})},
        {"publish", rtmp_cmd_publish(1, "key", &meta), 20, 1,
         cat({S("publish"), N(0), NUL, S("key?videoKeyframeFrequency=2&totalDatarate=2628"), S("live")})},
        {"publish name with ?", rtmp_cmd_publish(7, "key?a=b", &meta), 20, 7,
         cat({S("publish"), N(0), NUL, S("key?a=b&videoKeyframeFrequency=2&totalDatarate=2628"), S("live")})},
        {"publish name with &", rtmp_cmd_publish(1, "k&x", &meta), 20, 1,
         cat({S("publish"), N(0), NUL, S("k&x?videoKeyframeFrequency=2&totalDatarate=2628"), S("live")})},
        {"metadata", rtmp_cmd_metadata(1, &meta), 18, 1, cat({head, video, audio("mp4a"), END})},
        {"metadata MP3 no video", rtmp_cmd_metadata(2, &audio_only), 18, 2, cat({head, audio(".mp3"), END})},
        {"metadata no audio", rtmp_cmd_metadata(1, &video_only), 18, 1, cat({head, video, END})},
        {"FCUnpublish", rtmp_cmd_fcunpublish("key"), 20, 0, cat({S("FCUnpublish"), N(5), NUL, S("key")})},
        {"closeStream", rtmp_cmd_close_stream(3), 20, 3, cat({S("closeStream"), N(0), NUL})},
        {"deleteStream", rtmp_cmd_delete_stream(3), 20, 0, cat({S("deleteStream"), N(0), NUL, N(3)})},
    };
    for (built& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops the test on a null message, since the checks below read through the pointer.
        ASSERT_NE(c.msg, nullptr);
        EXPECT_EQ(payload(c.msg), c.expected);
        EXPECT_EQ(c.msg->type, c.type);
        EXPECT_EQ(c.msg->msg_stream_id, c.stream_id);
        EXPECT_EQ(c.msg->timestamp, 0u);
        // The completion is the freeing function itself, so completing a message releases it.
        // Nothing sends these messages, so the test makes that call.
        EXPECT_EQ(c.msg->completion, rtmp_msg_free);
        rtmp_msg_free(c.msg, nullptr);
    }
    // createStream spelled out byte by byte once.
    rtmp_msg* m = rtmp_cmd_create_stream();
    // Checks the writer without the helpers above, which could share a mistake with it. The length
    // 0x0c is the 12 characters of createStream, and 4.0 as a double is 0x40 0x10 followed by six
    // zero bytes.
    EXPECT_EQ(payload(m), (bytes{0x02, 0x00, 0x0c, 'c',  'r',  'e', 'a', 't', 'e', 'S', 't', 'r', 'e',
                                 'a',  'm',  0x00, 0x40, 0x10, 0,   0,   0,   0,   0,   0,   0x05}));
    rtmp_msg_free(m, nullptr);

    rtmp_msg *rel = nullptr, *fcp = nullptr;
    // One call yields both messages, with transaction ids 2 and 3, between connect's 1 and
    // createStream's 4. Each is freed on its own.
    ASSERT_TRUE(rtmp_cmd_release_and_fcpublish("key", &rel, &fcp));
    EXPECT_EQ(payload(rel), cat({S("releaseStream"), N(2), NUL, S("key")}));
    EXPECT_EQ(payload(fcp), cat({S("FCPublish"), N(3), NUL, S("key")}));
    EXPECT_EQ(rel->type, 20);
    EXPECT_EQ(fcp->msg_stream_id, 0u);
    rtmp_msg_free(rel, nullptr);
    rtmp_msg_free(fcp, nullptr);
}

TEST(rtmp_cmd, what_does_not_fit_sends_nothing) {
    EXPECT_EQ(rtmp_cmd_connect("no-scheme/live", "fv"), nullptr);
    // The URL goes in twice: 600 characters do not fit in 1,024 bytes.
    std::string url = "rtmp://h/" + std::string(591, 'a');
    EXPECT_EQ(rtmp_cmd_connect(url.c_str(), "fv"), nullptr);
    std::string long_name(1100, 'n');
    rtmp_msg *rel = nullptr, *fcp = nullptr;
    // The two messages come together or not at all: on failure both pointers are null, so there is
    // nothing to free.
    EXPECT_FALSE(rtmp_cmd_release_and_fcpublish(long_name.c_str(), &rel, &fcp));
    EXPECT_EQ(rel, nullptr);
    EXPECT_EQ(fcp, nullptr);
    EXPECT_EQ(rtmp_cmd_fcunpublish(long_name.c_str()), nullptr);
    // The publish name is cut to 511 characters, so publish still fits.
    rtmp_meta meta = full_meta();
    char name[RTMP_CMD_NAME_MAX];
    rtmp_cmd_publish_name(long_name.c_str(), &meta, name);
    EXPECT_EQ(strlen(name), 511u);
    rtmp_msg* m = rtmp_cmd_publish(1, long_name.c_str(), &meta);
    ASSERT_NE(m, nullptr);
    rtmp_msg_free(m, nullptr);
}

// The interval comes out as a whole number of at least 1, so 0.1 gives 1 and 1.5 gives 2. The
// total is rounded to the nearest thousand: 499 gives 0, and 1,000 + 500 gives 2.
TEST(rtmp_cmd, publish_name_parameters) {
    struct {
        float kf;
        int32_t video, audio;
        const char* expected;
    } cases[] = {
        {1.5f, 2500000, 128000, "s?videoKeyframeFrequency=2&totalDatarate=2628"},
        {2.0f, 2500000, 0, "s?videoKeyframeFrequency=2&totalDatarate=2500"},
        {0.1f, 499, 0, "s?videoKeyframeFrequency=1&totalDatarate=0"},
        {1.0f, 1000, 500, "s?videoKeyframeFrequency=1&totalDatarate=2"},
    };
    for (const auto& c : cases) {
        rtmp_meta meta = full_meta();
        meta.keyframe_frequency = c.kf;
        meta.video_data_rate = c.video;
        meta.audio_data_rate = c.audio;
        char name[RTMP_CMD_NAME_MAX];
        rtmp_cmd_publish_name("s", &meta, name);
        EXPECT_STREQ(name, c.expected);
    }
}

TEST(rtmp_cmd, answers) {
    bytes status_start = cat({OBJ, P("level", S("status")), P("code", S("NetStream.Publish.Start")),
                              P("description", S("<key> is now published.")), END});
    // Expected values are what, ok, stream id and status code. The kind is 1 for an answer to
    // connect, 2 to createStream, 3 for a started publish, 4 for an error status and 0 for
    // anything to ignore. A createStream result without a usable id is still kind 2, but not ok.
    // The id passes through a float, which cannot hold 16,777,217 and gives 16,777,216. A status
    // counts only if its object is complete, and the last level in it wins.
    struct {
        const char* what;
        bytes msg;
        rtmp_answer expected;
    } cases[] = {
        {"connect _result", cat({S("_result"), N(1), OBJ, P("fmsVer", S("x")), END, OBJ, END}), {1, true, 0}},
        {"connect _error", cat({S("_error"), N(1), NUL, OBJ, END}), {1, false, 0}},
        {"tid rounded to the nearest integer", cat({S("_result"), N(0.6), NUL}), {1, true, 0}},
        {"stream id through single precision",
         cat({S("_result"), N(4), NUL, N(16777217)}),
         {2, true, 16777216}},
        {"createStream _result 4, null, 1", cat({S("_result"), N(4), NUL, N(1)}), {2, true, 1}},
        {"createStream _result with an object", cat({S("_result"), N(4), OBJ, END, N(2.4)}), {2, true, 2}},
        {"createStream _result without the number", cat({S("_result"), N(4), NUL}), {2, false, 0}},
        {"createStream _result with a string id", cat({S("_result"), N(4), NUL, S("1")}), {2, false, 0}},
        {"createStream _error", cat({S("_error"), N(4), NUL, N(1)}), {2, false, 0}},
        {"createStream id out of range", cat({S("_result"), N(4), NUL, N(1e300)}), {2, false, 0}},
        {"other transaction id", cat({S("_result"), N(3), NUL}), {0, false, 0}},
        {"huge transaction id", cat({S("_result"), N(-1e300), NUL}), {0, false, 0}},
        {"publish start", cat({S("onStatus"), N(0), NUL, status_start}), {3, false, 0}},
        {"publish start, code before level",
         cat({S("onStatus"), N(0), NUL, OBJ, P("code", S("NetStream.Publish.Start")), P("level", S("status")),
              END}),
         {3, false, 0}},
        {"level warning",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("warning")),
              P("code", S("NetStream.Publish.Start")), END}),
         {0, false, 0}},
        {"later level replaces the earlier",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("status")), P("code", S("NetStream.Publish.Start")),
              P("level", S("error")), END}),
         {4, false, 0, "NetStream.Publish.Start"}},
        {"publish refused",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("error")),
              P("code", S("NetStream.Publish.BadName")), P("description", S("<key> is already publishing")),
              END}),
         {4, false, 0, "NetStream.Publish.BadName"}},
        {"error without a code",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("error")), END}),
         {4, false, 0}},
        {"long code cut to 63 bytes",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("error")), P("code", S(std::string(100, 'c'))),
              END}),
         {4, false, 0, "ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}},
        {"other code",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("status")),
              P("code", S("NetStream.Publish.BadName")), END}),
         {0, false, 0}},
        {"onStatus without a command object", cat({S("onStatus"), N(0)}), {0, false, 0}},
        {"cut information object",
         cat({S("onStatus"), N(0), NUL, OBJ, P("level", S("status"))}),
         {0, false, 0}},
        {"other command", cat({S("onBWDone"), N(0), NUL}), {0, false, 0}},
        {"no transaction id", cat({S("_result"), S("1")}), {0, false, 0}},
        {"not a string first", cat({N(1), N(1)}), {0, false, 0}},
        {"empty", bytes{}, {0, false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The length is passed separately, so cut and empty messages can be tested as they are.
        rtmp_answer a = rtmp_cmd_read_answer(c.msg.data(), c.msg.size());
        EXPECT_EQ(a.what, c.expected.what);
        EXPECT_EQ(a.ok, c.expected.ok);
        EXPECT_EQ(a.stream_id, c.expected.stream_id);
        EXPECT_STREQ(a.status_code, c.expected.status_code);
    }
}

} // namespace
