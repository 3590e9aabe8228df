// The peer base as the server uses it: the commands both sides send, the
// BYE reason mapping, and the publishing commands reaching their delegate.
#include "peer/base/peer.hpp"

#include "foundation/tdu_enc.hpp"
#include "support/server_test_util.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace server_test;

namespace {

// A reason newer than the other side's version goes out as 4. By the table, 5 passes from 1.3 on
// and 6 from 1.5 on, while 1 and 3 pass even at 1.0 and 0.0. The major number counts before the
// minor, so 2.0 takes 9 although its minor is 0.
TEST(peer_bye, reasons_the_other_side_does_not_know_become_4) {
    struct bye_case {
        int32_t major, minor, reason, sent;
    };
    const bye_case cases[] = {
        {0, 0, 5, 4}, {0, 0, 3, 3}, {1, 2, 5, 4},   {1, 2, 4, 4}, {1, 3, 5, 5}, {1, 4, 5, 5},
        {1, 4, 6, 4}, {1, 5, 6, 6}, {1, 9, 17, 17}, {2, 0, 9, 9}, {1, 0, 1, 1},
    };
    for (const bye_case& c : cases)
        EXPECT_EQ(peer_bye_reason_for_version(c.major, c.minor, c.reason), c.sent)
            << c.major << "." << c.minor << " reason " << c.reason;
}

// Each check reads what the controller received, not what the sender returned. The number given to
// wait_cmd picks the nth command of that kind, counted from 0, so sends of one kind must keep the
// order of their checks.
TEST(peer_send, payloads_byte_for_byte) {
    session f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    _peer* p = f.svr.get();

    peer_send_error(p, 7, "a;b");
    // A null message leaves out the whole msg field instead of sending it empty.
    peer_send_error(p, -3, nullptr);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_ERROR, 0), "code=7;msg=a\\;b");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_ERROR, 1), "code=-3");

    // A media id too long for the command is cut, not refused. The payload stops at 127 bytes: 8
    // of time and the first 119 characters of the id.
    std::string long_mid(200, 'm');
    peer_send_start_time(p, long_mid.c_str(), 0x0102030405060708LL);
    peer_send_start_time(p, "ABC", -1);
    auto st = ctl.wait_cmd(PPCP_CMD_START_TIME, 0);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->size(), 127u);
    // The time goes first as 8 bytes, lowest byte first, and the id follows with no separator or
    // terminator. A time of -1 is therefore eight 0xff bytes.
    EXPECT_EQ(st->substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(st->substr(8), std::string(119, 'm'));
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_START_TIME, 1), std::string(8, '\xff') + "ABC");

    // The rotation stands third in the struct but goes out last, and the aspect ratio is printed
    // with six decimals.
    _peer_stream_params sp{1280, 720, 90, 1.0f};
    peer_send_stream_begin(p, &sp);
    const uint8_t avcc[] = {1, 2, 3, 4};
    _peer_stream_params sp2{640, 480, 0, 1.5f};
    peer_send_stream_begin_avc(p, &sp2, avcc, sizeof avcc);
    peer_send_stream_end(p);
    peer_send_stream_refused(p);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_BEGIN, 0), "pt=96;w=1280;h=720;par=1.000000;rot=90");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_BEGIN, 1),
              "pt=96;w=640;h=480;par=1.500000;rot=0;enc=avc;avcC=AQIDBA==");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_END), "");

    // The avcC value holds at most 511 characters of base64: a record of 384
    // bytes (512 characters) loses its last character, one of 381 bytes (508
    // characters) goes whole.
    struct avcc_case {
        int32_t length;
        // Lengths 383 and 382 also encode to 512 characters, because base64 pads the last group of
        // three bytes. What they lose is a closing "=".
        size_t chars;
    } avcc_cases[] = {{384, 511}, {383, 511}, {382, 511}, {381, 508}, {3, 4}};
    for (size_t i = 0; i < std::size(avcc_cases); i++) {
        bytes record(static_cast<size_t>(avcc_cases[i].length));
        // Stepping by 7 gives 256 different byte values before the pattern repeats, so bytes
        // shifted or swapped in the encoding would show.
        for (size_t k = 0; k < record.size(); k++)
            record[k] = static_cast<uint8_t>(k * 7 + 1);
        // Room for all 512 characters and the terminator, so the reference text is itself never
        // cut.
        char full[1024];
        tdu_base64_encode(record.data(), avcc_cases[i].length, full, sizeof full);
        peer_send_stream_begin_avc(p, &sp2, record.data(), avcc_cases[i].length);
        // Two STREAM_BEGIN commands came before this loop, so its first one has index 2.
        auto begin = ctl.wait_cmd(PPCP_CMD_STREAM_BEGIN, 2 + i);
        ASSERT_TRUE(begin);
        EXPECT_EQ(*begin, "pt=96;w=640;h=480;par=1.500000;rot=0;enc=avc;avcC=" +
                              std::string(full).substr(0, avcc_cases[i].chars))
            << avcc_cases[i].length;
    }
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STREAM_REFUSED), "");

    // The signature as "%d": signatures above 2^31 go negative.
    peer_send_remove_req(p, "M1", 0xFFFFFFFFu);
    // 0x7FFFFFFF is the largest signature that stays positive. One more, 0x80000000, already comes
    // out as -2147483648.
    peer_send_remove_req(p, "M2", 0x7FFFFFFFu);
    peer_send_remove_req(p, "M3", 0x80000000u);
    // A result of 0 sends the progress. Any other result, as the 3 below, sends res in its place
    // and the progress is dropped.
    peer_send_remove_state(p, "M1", 0, 0.5f);
    peer_send_remove_state(p, "M1", 3, 0.5f);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_REMOVE_REQ, 0), "mid=M1;type=lite;sig=-1");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_REMOVE_REQ, 1), "mid=M2;type=lite;sig=2147483647");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_REMOVE_REQ, 2), "mid=M3;type=lite;sig=-2147483648");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_REMOVE_STATE, 0), "mid=M1;p=0.5");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_REMOVE_STATE, 1), "mid=M1;res=3");

    // Unlike the remove state, this command keeps the progress beside a result: res is left out
    // when it is 0, and p goes out both times.
    peer_send_pub_state(p, "P1", 2, 0, 0.25f);
    peer_send_pub_state(p, "P1", 4, -5, 1);
    peer_send_pub_assign(p, "P1", "M1");
    peer_send_pub_prop(p, "P1", "url", "rtmp://x;y");
    peer_send_pub_start(p, "P1");
    peer_send_pub_stop(p, "P1");
    peer_send_pub_refresh(p, "P1");
    peer_send_pub_start(p, std::string(130, 'p').c_str()); // does not fit: not sent
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_STATE, 0), "pub=P1;state=2;p=0.25");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_STATE, 1), "pub=P1;state=4;res=-5;p=1");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_ASSIGN), "pub=P1;mid=M1");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_PROP), "pub=P1;pkey=url;pval=rtmp://x\\;y");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_START), "pub=P1");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_STOP), "pub=P1");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PUB_REFRESH), "pub=P1");
    // The count below means something only once everything sent has been acknowledged. Before
    // that, a second PUB_START could still be on its way.
    ASSERT_TRUE(ctl.wait_acked());
    EXPECT_EQ(ctl.count(PPCP_CMD_PUB_START), 1u);
}

// Writes each delegate call as one line of text, so a test can compare a whole sequence at once.
// The callbacks are plain function pointers without captures and find their log through ctx, so
// this object must stay in place while the delegate is set.
struct pub_log {
    call_log log;
    static pub_log* of(void* c) { return static_cast<pub_log*>(c); }
    _peer_pub_delegate delegate() {
        _peer_pub_delegate d{};
        d.ctx = this;
        d.assign = [](void* c, const char* p, const char* m) {
            // Only this callback records the thread, which is enough to show that the peer queue
            // is the main one.
            of(c)->log.add(std::string("assign ") + p + " " + m + (dispatch_is_main_thread() ? " main" : ""));
        };
        d.set_property = [](void* c, const char* p, const char* k, const char* v) {
            of(c)->log.add(std::string("prop ") + p + " " + k + " " + v);
        };
        d.start = [](void* c, const char* p) { of(c)->log.add(std::string("start ") + p); };
        d.stop = [](void* c, const char* p) { of(c)->log.add(std::string("stop ") + p); };
        d.state_request = [](void* c, const char* p) { of(c)->log.add(std::string("refresh ") + p); };
        d.state_notification = [](void* c, const char* p, int32_t s, int32_t r, float pr) {
            of(c)->log.add(std::string("state ") + p + " " + std::to_string(s) + " " + std::to_string(r) +
                           " " + fmt_float(pr));
        };
        return d;
    }
};

TEST(peer_pub, publishing_commands_reach_the_delegate_on_the_peer_queue) {
    server_fixture f;
    pub_log pubs;
    _peer_pub_delegate d = pubs.delegate();
    peer_set_pub_delegate(f.svr.get(), &d);
    test_controller ctl;
    ctl.connect(f.port);
    // The publishing commands do not look at the connection state.
    ctl.send(PPCP_CMD_PUB_ASSIGN, "pub=P1;mid=M1");
    ctl.send(PPCP_CMD_PUB_PROP, "pub=P1;pkey=url"); // no value: dropped
    ctl.send(PPCP_CMD_PUB_PROP, "pub=P1;pkey=url;pval=a\\;b");
    ctl.send(PPCP_CMD_PUB_START, "pub=P1");
    ctl.send(PPCP_CMD_PUB_STOP, "nopub=1"); // no id: dropped
    ctl.send(PPCP_CMD_PUB_STOP, "pub=P1");
    ctl.send(PPCP_CMD_PUB_REFRESH, "pub=P1");
    // Numbers may be written in hex: 0x10 arrives as 16. The missing p reaches the delegate as
    // nan, while the missing res on the next line arrives as 0.
    ctl.send(PPCP_CMD_PUB_STATE, "pub=P1;state=0x10;res=-2");
    ctl.send(PPCP_CMD_PUB_STATE, "pub=P1;state=3;p=0.5");
    ctl.send(PPCP_CMD_ERROR, "code=12;msg=remote\\;trouble"); // printed, nothing else
    // The last command sent is the one waited for. Once it is logged, the exact list below also
    // shows that the two incomplete commands left nothing.
    ASSERT_TRUE(pubs.log.wait("state P1 3 0 0.5"));
    EXPECT_EQ(pubs.log.take(),
              (std::vector<std::string>{"assign P1 M1 main", "prop P1 url a;b", "start P1", "stop P1",
                                        "refresh P1", "state P1 16 -2 nan", "state P1 3 0 0.5"}));
    // A null delegate ends the reports. The take above emptied the log, so a size of 0 at the end
    // proves that P2 reached nobody.
    peer_set_pub_delegate(f.svr.get(), nullptr);
    ctl.send(PPCP_CMD_PUB_START, "pub=P2");
    ASSERT_TRUE(ctl.wait_acked());
    settle();
    EXPECT_EQ(pubs.log.size(), 0u);
}

} // namespace

namespace {

TEST(peer_error, before_hello_it_is_acknowledged_and_not_acted_on) {
    session f;
    test_controller& ctl = f.ctl;
    // The capture starts before the first command, so a line printed for the early error would be
    // in it.
    tdu_log_capture_start();
    ctl.send(PPCP_CMD_ERROR, "code=11;msg=early");
    ASSERT_TRUE(ctl.wait_acked());
    // An acknowledgement tells of delivery, not of handling, so the test lets things settle before
    // HELLO changes the state.
    settle();
    ctl.hello(1, 9);
    ASSERT_TRUE(f.log.wait("hello"));
    ctl.send(PPCP_CMD_ERROR, "code=12;msg=taken");
    ASSERT_TRUE(ctl.wait_acked());
    settle();
    fflush(stdout);
    std::string out = tdu_log_capture_take();
    EXPECT_EQ(out.find("REMOTE ERROR 11"), std::string::npos) << out;
    // Finding error 12 also shows that the capture works, so the absence of error 11 is not just
    // an empty log.
    EXPECT_NE(out.find("peer: REMOTE ERROR 12: taken"), std::string::npos) << out;
}

// The owner hears of each ERROR the base acts on, on the peer queue, with the
// text unescaped: not before HELLO, not once its handler is gone.
TEST(peer_error, reaches_the_error_handler_on_the_peer_queue) {
    session f;
    test_controller& ctl = f.ctl;
    call_log errors;
    peer_set_error_handler(
        f.svr.get(),
        [](void* ctx, int32_t code, const char* message) {
            // The message is joined to a string without a null check, so it has to be a real
            // string even when the command carries no msg.
            static_cast<call_log*>(ctx)->add(std::to_string(code) + " " + message +
                                             (dispatch_is_main_thread() ? " @main" : " @other"));
        },
        &errors);
    ctl.send(PPCP_CMD_ERROR, "code=11;msg=early");
    ctl.hello(1, 9);
    ASSERT_TRUE(f.log.wait("hello"));
    ctl.send(PPCP_CMD_ERROR, "code=12;msg=taken");
    ctl.send(PPCP_CMD_ERROR, "code=0x10;msg=a\\;b\nc");
    // An empty payload still counts as an error: code 0 with an empty text, hence the two spaces
    // in "0  @main".
    ctl.send(PPCP_CMD_ERROR, "");
    ASSERT_TRUE(errors.wait("0  @main"));
    EXPECT_EQ(errors.take(), (std::vector<std::string>{"12 taken @main", "16 a;b\nc @main", "0  @main"}));
    peer_set_error_handler(f.svr.get(), nullptr, nullptr);
    ctl.send(PPCP_CMD_ERROR, "code=13;msg=late");
    ASSERT_TRUE(ctl.wait_acked());
    settle();
    EXPECT_EQ(errors.size(), 0u);
}

} // namespace
