// ComClient: events on the main queue with copies, a weak delegate, acknowledged
// commands completing once, VU-meter requests counted, the connection life
// cycle.
#include "peer/client/com_client.hpp"
#include "support/client_test_util.hpp"

#include <gtest/gtest.h>

using namespace client_test;
using server_test::server_fixture;
using server_test::settle;

namespace {

// Quiet NaN for the second field of the ptz_state sent below. The delegate logs only z, so this
// value doesn't show in the expected line.
constexpr float NaN = __builtin_nanf("");

// Turns each overridden event into one text line, so a test can wait for an exact string. Only one
// chosen field of each struct is written, which is why the tests give that field a telling value.
struct logging_client_delegate : ComClientDelegate {
    call_log log;
    // The thread is looked up inside the callback itself, so the suffix tells where the event was
    // delivered. An event from any other thread ends in " @other", and a wait for the "@main" line
    // then fails.
    void add(const std::string& line) { log.add(line + (dispatch_is_main_thread() ? " @main" : " @other")); }
    void clientDidReceiveWelcome() override { add("welcome"); }
    void clientDidReceiveBye(int32_t reason) override { add("bye " + std::to_string(reason)); }
    void clientDidReceiveRecStartTime(int64_t time, const std::string& mid) override {
        add("start_time " + std::to_string(time) + " " + mid);
    }
    void clientDidReceiveError(int32_t code, const std::string& message) override {
        add("error " + std::to_string(code) + " " + message);
    }
    void clientDidReceiveCCCap(const cc_cap* cap) override { add("cc_cap " + std::to_string(cap->focus)); }
    void clientDidReceiveCCState(const cc_cmd* cmd) override { add("cc_state " + std::to_string(cmd->seq)); }
    void clientDidReceiveACCap(const ac_cap* cap) override {
        add("ac_cap " + std::to_string(cap->channel_count));
    }
    void clientDidReceiveACState(const ac_cmd* cmd) override { add("ac_state " + fmt_float(cmd->igain)); }
    void clientDidReceivePTZCap(const ptz_cap* cap) override { add("ptz_cap " + std::to_string(cap->flags)); }
    void clientDidReceivePTZState(const ptz_state* st) override { add("ptz_state " + fmt_float(st->z)); }
    void clientDidReceiveStorageState(const rmon_storage_state* st) override {
        add("storage " + std::to_string(st->free_size));
    }
    void clientDidReceiveBatteryState(const rmon_battery_state* st) override {
        add("battery " + fmt_float(st->level));
    }
    void clientDidReceiveSystemRotationState(const int32_t* r) override { add("srot " + std::to_string(*r)); }
    void clientDidReceiveConfSwitchAck() override { add("switch_ack"); }
    void clientDidReceiveRemoveMedia(const std::string& mid, int32_t result, float progress) override {
        add("remove " + mid + " " + std::to_string(result) + " " + fmt_float(progress));
    }
    // The message is optional: a null pointer adds nothing, and a present one adds only " msg",
    // not its text.
    void clientDidRefreshMediaPulishing(const std::string& pub, int32_t state, float progress,
                                        const std::string* message) override {
        add("pub " + pub + " " + std::to_string(state) + " " + fmt_float(progress) + (message ? " msg" : ""));
    }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one. After a failure the caller still gets the address back and goes on.
tdu_saddr loopback(uint16_t port) {
    tdu_saddr a;
    EXPECT_EQ(tdu_saddr_init_by_name(&a, "127.0.0.1", port, 0), 0);
    return a;
}

TEST(com_client, events_reach_the_delegate_on_the_main_queue) {
    server_fixture srv;
    auto delegate = std::make_shared<logging_client_delegate>();
    std::shared_ptr<ComClient> cc = ComClient::init();
    cc->setDelegate(delegate);
    EXPECT_TRUE(cc->autoStreamControl());
    cc->setAutoStreamControl(false);
    EXPECT_FALSE(cc->client()->auto_stream_control.load());
    EXPECT_FALSE(cc->isConnected());
    // Disconnecting is an error both before the first connect and, further down, after a
    // successful disconnect.
    EXPECT_EQ(cc->disconnect(), TDU_ERR_ILLEGAL_STATE);
    tdu_saddr a = loopback(srv.port);
    ASSERT_EQ(cc->connectTo(&a), 0);
    // The connection counts as established as soon as connectTo returns, before the server has
    // said welcome. A second connectTo is therefore refused already at this point.
    EXPECT_TRUE(cc->isConnected());
    EXPECT_EQ(cc->connectTo(&a), TDU_ERR_ILLEGAL_STATE);
    ASSERT_TRUE(srv.log.wait("hello"));
    svr_welcome(srv.svr.get());
    ASSERT_TRUE(delegate->log.wait("welcome @main"));
    // What the peer supports is read only after the welcome has been logged.
    EXPECT_TRUE(cc->serverSupportsConfSwitch());
    EXPECT_TRUE(cc->serverSupportsRemove());
    EXPECT_FALSE(cc->serverSupportsVUMeterRTData());
    EXPECT_FALSE(cc->serverSupportsMultiFAR());
    // The sign is that of the peer's version against the argument: equal to 1.9 gives 0, newer
    // than 1.8 gives 1, older than 2.0 gives -1.
    EXPECT_EQ(cc->comparePeerVersionToMajor(1, 9), 0);
    EXPECT_EQ(cc->comparePeerVersionToMajor(1, 8), 1);
    EXPECT_EQ(cc->comparePeerVersionToMajor(2, 0), -1);

    svr_send_name(srv.svr.get(), "host", "Src 1", "x-p", false);
    // The logging delegate has no line for names, so the getter is polled until the new value
    // shows. The other name fields came in the same message and can be read straight after.
    ASSERT_TRUE(wait_main([&] { return cc->peerSrcName() == "Src 1"; }));
    EXPECT_EQ(cc->peerHostName(), "host");
    EXPECT_TRUE(cc->hasPeerProdId());
    EXPECT_EQ(cc->peerProdId(), "x-p");
    srv.svr->provides_video = true;
    srv.svr->frame_width = 640;
    svr_send_cap(srv.svr.get());
    ASSERT_TRUE(wait_main([&] { return cc->isPostSwitchInfoAvailable(); }));
    EXPECT_TRUE(cc->providesVideo());
    EXPECT_EQ(cc->frameWidth(), 640);
    svr_send_swtch_cap(srv.svr.get(), "video(size=640x480),audio");
    ASSERT_TRUE(wait_main([&] { return cc->confSwitchCapString() == "video(size=640x480),audio"; }));
    EXPECT_TRUE(cc->confSwitchCap().has_audio);
    EXPECT_TRUE(cc->hasAudio());

    peer_send_start_time(srv.svr.get(), "m-1", 42);
    cc_cap ccap;
    cc_cap_reset(&ccap);
    // The number chosen here comes back in the log line: focus 3 becomes "cc_cap 3". Most messages
    // that follow carry a number of their own, so a mixed-up field or handler shows.
    ccap.focus = 3;
    svr_send_cc_cap(srv.svr.get(), &ccap);
    cc_cmd ccmd;
    cc_cmd_reset(&ccmd);
    ccmd.focus_mode = 1;
    ccmd.seq = 5;
    svr_send_cc_state(srv.svr.get(), &ccmd);
    ac_cap acap{2, {0, 0, 0}};
    svr_send_ac_cap(srv.svr.get(), &acap);
    ac_cmd acmd{0.25f, 1};
    svr_send_ac_state(srv.svr.get(), &acmd);
    ptz_cap pcap{PTZ_CAP_ZOOM, 2, 1};
    svr_send_ptz_cap(srv.svr.get(), &pcap);
    ptz_state pst{1.5f, NaN};
    svr_send_ptz_state(srv.svr.get(), &pst, nullptr, nullptr);
    rmon_storage_state storage{10, 20};
    svr_send_storage_state(srv.svr.get(), &storage);
    rmon_battery_state battery{2, 0.75f};
    svr_send_battery_state(srv.svr.get(), &battery);
    svr_send_srot_state(srv.svr.get(), 90);
    svr_send_conf_switch_ack(srv.svr.get());
    peer_send_remove_state(srv.svr.get(), "m-2", 3, 0);
    // The 2 and the 1 reach the delegate as one state number with the second in the next higher
    // byte: 2 + 1 * 256 = 258, hence "pub p-1 258 0.5" in the list below.
    peer_send_pub_state(srv.svr.get(), "p-1", 2, 1, 0.5f);
    // The text holds a semicolon and a line break on purpose: both must reach the delegate
    // unchanged.
    peer_send_error(srv.svr.get(), 2, "rec stopped: i/o error; a\nb");
    for (const char* line :
         {"start_time 42 m-1 @main", "cc_cap 3 @main", "cc_state 5 @main", "ac_cap 2 @main",
          "ac_state 0.25 @main", "ptz_cap 4 @main", "ptz_state 1.5 @main", "storage 10 @main",
          "battery 0.75 @main", "srot 90 @main", "switch_ack @main", "remove m-2 3 0 @main",
          "pub p-1 258 0.5 @main", "error 2 rec stopped: i/o error; a\nb @main"})
        EXPECT_TRUE(delegate->log.wait(line)) << line;

    // A delegate that went away makes every event a no-op.
    size_t seen = delegate->log.size();
    std::weak_ptr<logging_client_delegate> weak = delegate;
    auto keep_log = delegate;
    // An empty weak pointer locks to null just as an expired one does. The logger itself stays
    // alive, so its log can still be compared with the size taken before.
    cc->setDelegate(std::weak_ptr<ComClientDelegate>());
    svr_send_srot_state(srv.svr.get(), 180);
    peer_send_pub_state(srv.svr.get(), "p-2", 1, 0, 1);
    peer_send_error(srv.svr.get(), 1, "gone");
    // Waits until the client has acknowledged everything the server sent; otherwise the log could
    // be unchanged merely because nothing had arrived yet. The acknowledged number has eight bits,
    // so the sent one is masked: 300 would be compared as 44.
    ASSERT_TRUE(wait_main([&] {
        return cc->client()->ppcp->rx_count.load() > 0 &&
               srv.svr->ppcp->ack_seq.load() == (srv.svr->ppcp->tx_seq.load() & 0xFF);
    }));
    // An acknowledgement proves receipt, not that blocks queued for the main queue have run, so
    // the count isn't taken right away.
    settle();
    EXPECT_EQ(keep_log->log.size(), seen);

    // Disconnecting says BYE 1 and ends the self reference.
    std::weak_ptr<ComClient> weak_cc = cc;
    _client* cli = cc->client();
    // A reference of the test's own: the ComClient is destroyed before the last check, which still
    // reads the connection state through this pointer.
    c3_ref<_client> keep = c3_ref<_client>::retain(cli);
    ASSERT_EQ(cc->disconnect(), 0);
    EXPECT_FALSE(cc->isConnected());
    EXPECT_EQ(cc->disconnect(), TDU_ERR_ILLEGAL_STATE);
    cc.reset();
    // The close holds the object until it completes.
    EXPECT_FALSE(weak_cc.expired());
    ASSERT_TRUE(wait_main([&] { return weak_cc.expired(); }));
    EXPECT_TRUE(srv.log.wait("bye 1"));
    EXPECT_EQ(keep->connection_state.load(), CLI_STATE_IDLE);
}

// Follows completions through three endings: acknowledged (0), refused at the call (-1) and cut
// off by the close (-1). The results are checked by position, so the order of completion matters
// too.
TEST(com_client, acknowledged_commands_complete_once) {
    scripted_server srv;
    dispatch_main_init();
    std::shared_ptr<ComClient> cc = ComClient::init();
    tdu_saddr a = srv.address();
    ASSERT_EQ(cc->connectTo(&a), 0);
    ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_HELLO));
    std::vector<std::pair<std::string, int32_t>> results;
    // Makes a completion handler that records its label. The label is copied because the handler
    // runs after the argument is gone; results is held by reference, so it must outlive every
    // pending handler.
    auto rec = [&results](const std::string& what) {
        return [&results, what](int32_t r) {
            EXPECT_TRUE(dispatch_is_main_thread());
            results.emplace_back(what, r);
        };
    };
    // Acknowledged.
    EXPECT_EQ(cc->sendLiveOn(rec("live_on"), 0), 0);
    EXPECT_EQ(cc->sendAngle(rec("angle"), 10000, 90), 0);
    EXPECT_EQ(cc->sendName(rec("name"), 0, "Ctl", nullptr), 0);
    ASSERT_TRUE(wait_main([&] { return results.size() == 3; }));
    EXPECT_EQ(results[0], std::make_pair(std::string("live_on"), 0));
    EXPECT_EQ(results[1], std::make_pair(std::string("angle"), 0));
    EXPECT_EQ(results[2], std::make_pair(std::string("name"), 0));
    // The angle travels as four bytes, lowest first: 90 is 0x5a, then three zeros. The explicit
    // length 4 keeps the string from ending at the first zero.
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_ANGLE).value_or(""), std::string("\x5a\0\0\0", 4));
    // The null passed as the last name leaves its field out of the payload altogether.
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_NAME).value_or(""), "hname=Ctl");
    // Refused before it is queued: -1 at once, and the method's error.
    rec_conf conf{};
    conf.magic = REC_CONF_MAGIC;
    EXPECT_EQ(cc->sendRecStart(rec("rec_bad"), 0, "a;b", "m", "g", &conf), TDU_ERR_ILLEGAL_ARGUMENT);
    ASSERT_TRUE(wait_main([&] { return results.size() == 4; }));
    EXPECT_EQ(results[3], std::make_pair(std::string("rec_bad"), -1));
    // Unacknowledged when the connection closes: -1, once, even with a
    // time-out still pending.
    srv.pump_off();
    // The return value 0 says only that the command was accepted. Its fate comes later through the
    // handler, here as -1.
    EXPECT_EQ(cc->sendLiveOff(rec("live_off"), 60000), 0);
    EXPECT_EQ(cc->sendRecStop(rec("rec_stop"), 0), 0);
    EXPECT_EQ(cc->sendBye(rec("bye"), 0, 3), 0);
    std::weak_ptr<ComClient> weak = cc;
    ASSERT_EQ(cc->disconnect(), 0);
    cc.reset();
    ASSERT_TRUE(wait_main([&] { return weak.expired(); }));
    settle();
    // Three acknowledged, one refused and three cut off make 7. A handler called twice would make
    // it 8, and ASSERT guards the indexing below.
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[4], std::make_pair(std::string("live_off"), -1));
    EXPECT_EQ(results[5], std::make_pair(std::string("rec_stop"), -1));
    EXPECT_EQ(results[6], std::make_pair(std::string("bye"), -1));
}

// Runs both orders: a result first, then a time-out and another result; and a time-out first, then
// a result. Whichever comes first is delivered and the rest are dropped, so five calls leave two
// values. Nothing is waited for, so delivery must happen inside the call.
TEST(com_client, callback_delivers_once) {
    dispatch_main_init();
    std::vector<int32_t> got;
    auto cb = std::make_shared<ComCallback>([&got](int32_t r) { got.push_back(r); });
    cb->callbackHandlerWithResult(0);
    cb->timeoutHandler();
    cb->callbackHandlerWithResult(-1);
    auto late = std::make_shared<ComCallback>([&got](int32_t r) { got.push_back(r); });
    late->timeoutHandler();
    late->callbackHandlerWithResult(0);
    EXPECT_EQ(got, (std::vector<int32_t>{0, TDU_ERR_TIMEOUT}));
}

// The server should see one request when the count leaves 0 and one stop when it returns to 0,
// with nothing sent for the steps between.
TEST(com_client, vumeter_requests_are_counted) {
    scripted_server srv;
    dispatch_main_init();
    std::shared_ptr<ComClient> cc = ComClient::init();
    tdu_saddr a = srv.address();
    ASSERT_EQ(cc->connectTo(&a), 0);
    c3_ref<mflow_vumeter> m1 = mflow_vumeter_create(), m2 = mflow_vumeter_create();
    dispatch_queue* mq = dispatch_get_main_queue();
    cc->enableVUMeterOutput(m1.get(), mq);
    cc->enableVUMeterOutput(m2.get(), mq);
    EXPECT_EQ(cc->vumeterCount(), 2);
    // The count goes from 2 to 1, so no stop may be sent yet.
    cc->disableVUMeterOutput(m1.get(), nullptr);
    // A marker behind them: once it arrives, so have they.
    EXPECT_TRUE(cc->_sendFakeCommand());
    ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_LIVE_ON));
    EXPECT_EQ(srv.count(PPCP_CMD_VUMETER_REQ), 1u);
    EXPECT_EQ(srv.count(PPCP_CMD_VUMETER_STOP), 0u);
    bool removed = false;
    // The handler writes to a local variable, so the test waits for it before going on.
    cc->disableVUMeterOutput(m2.get(), [&] { removed = true; });
    ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_VUMETER_STOP));
    EXPECT_TRUE(wait_main([&] { return removed; }));
    // This meter is already removed: the count must stay at 0 rather than fall to -1, and no
    // second stop may go out.
    cc->disableVUMeterOutput(m2.get(), nullptr);
    EXPECT_EQ(cc->vumeterCount(), 0);
    EXPECT_TRUE(cc->_sendFakeCommand());
    // The 1 asks for the second marker, since the first one has already arrived and would satisfy
    // a plain wait.
    ASSERT_TRUE(srv.wait_cmd(PPCP_CMD_LIVE_ON, 1));
    EXPECT_EQ(srv.count(PPCP_CMD_VUMETER_REQ), 1u);
    EXPECT_EQ(srv.count(PPCP_CMD_VUMETER_STOP), 1u);
    std::weak_ptr<ComClient> weak = cc;
    ASSERT_EQ(cc->disconnect(), 0);
    cc.reset();
    ASSERT_TRUE(wait_main([&] { return weak.expired(); }));
}

// Publishing, removal and stream commands go out as the server reads them.
TEST(com_client, sends_publishing_removal_and_stream_commands) {
    scripted_server srv;
    dispatch_main_init();
    std::shared_ptr<ComClient> cc = ComClient::init();
    tdu_saddr a = srv.address();
    ASSERT_EQ(cc->connectTo(&a), 0);
    cc->assignMediaPublishing("p1", "m1");
    // The semicolon separates fields in the payload, so one inside a value must be escaped: a;b is
    // expected as a\;b.
    cc->setMediaPublishing("p1", "title", "a;b");
    cc->startMediaPublishing("p1");
    cc->stopMediaPublishing("p1");
    cc->refreshMediaPublishingState("p1");
    cc->sendRemoveMedia("m1", 7);
    _peer_stream_req_params params{0, 1280, 720, 0, 1};
    EXPECT_EQ(cc->sendStreamReq(&params), 0);
    EXPECT_EQ(cc->sendStreamStop(), 0);
    stream_control sched[1] = {{0, 0, 0x1234, 3000}};
    EXPECT_EQ(cc->sendStreamControl(sched, 1), 0);
    ac_cmd acmd{1.0f, 4};
    EXPECT_EQ(cc->sendACCmd(&acmd), 0);
    cc_cmd ccmd;
    cc_cmd_reset(&ccmd);
    // Unlike its neighbours, this command is refused at the call, so no wait for it stands among
    // the checks below.
    EXPECT_EQ(cc->sendCCCmd(&ccmd), TDU_ERR_ILLEGAL_STATE);
    src_conf conf;
    src_conf_decode(&conf, "v=1", -1);
    EXPECT_EQ(cc->sendConfSwitch(&conf), 0);
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_PUB_ASSIGN).value_or(""), "pub=p1;mid=m1");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_PUB_PROP).value_or(""), "pub=p1;pkey=title;pval=a\\;b");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_PUB_START).value_or(""), "pub=p1");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_PUB_STOP).value_or(""), "pub=p1");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_PUB_REFRESH).value_or(""), "pub=p1");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_REMOVE_REQ).value_or(""), "mid=m1;type=lite;sig=7");
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_STREAM_REQ).value_or(""), "maxsize=1280x720;enc=vp8");
    // The expected payload is itself empty, so the fallback is "-": with an empty fallback, a
    // command that never came would pass.
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_STREAM_STOP).value_or("-"), "");
    // Eight bytes, each number lowest byte first: two zero fields, 0x1234 as 34 12, and 3000,
    // which is 0x0bb8, as b8 0b.
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_STREAM_CONTROL).value_or(""), std::string("\0\0\0\0\x34\x12\xb8\x0b", 8));
    EXPECT_TRUE(srv.wait_cmd(PPCP_CMD_AC_CMD));
    EXPECT_EQ(srv.wait_cmd(PPCP_CMD_SWITCH_REQ).value_or(""), "v=1");
    std::weak_ptr<ComClient> weak = cc;
    ASSERT_EQ(cc->disconnect(), 0);
    cc.reset();
    // The client object must be gone before the test returns, because the server it talks to is a
    // local that is destroyed here.
    ASSERT_TRUE(wait_main([&] { return weak.expired(); }));
}

} // namespace
