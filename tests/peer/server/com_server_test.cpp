// ComServer: delegate calls on the queues they are promised on, with copied
// arguments, dropped once the owner ended their controller's connection; PTZ
// state completions once each.
#include "peer/server/com_server.hpp"
#include "support/server_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace server_test;

namespace {

// Runs a ComServer against test controllers on the loopback addresses and checks which calls reach
// the owner's delegate and which commands go back. The delegate turns each call into a line of
// text tagged with the queue it ran on, so a test can compare content, order and queue as plain
// strings. com_fixture joins delegate, server and one controller, and its admit step brings that
// controller to the connected state. Several tests hold back the main queue or the
// acknowledgements to force one order of events.
constexpr float NaN = __builtin_nanf("");

// Writes every call down with where it came: "main" or "rx".
struct logging_delegate_object : ComServerDelegate {
    // Lines arrive from the main queue and from the receive queue while the test reads, so this
    // log is shared between threads.
    call_log log;
    // The queue is looked up at the moment of the call, so an override has to call this directly
    // and not from a block it posts elsewhere. A call on an unexpected queue is tagged "@?", which
    // matches no expected line.
    void add(const std::string& line) {
        log.add(line + (dispatch_is_main_thread()                       ? " @main"
                        : dispatch_queue_is_current(udp_con_rx_queue()) ? " @rx"
                                                                        : " @?"));
    }
    void svrDidReceiveHello() override { add("hello"); }
    void svrDidReceiveBye(int32_t reason) override { add("bye " + std::to_string(reason)); }
    void svrDidReceiveLiveOn() override { add("live_on"); }
    void svrDidReceiveLiveOff() override { add("live_off"); }
    void svrDidReceiveLivePrev() override { add("live_prev"); }
    void svrDidReceiveStartRec(const std::optional<std::string>& name, const std::optional<std::string>& mid,
                               const std::optional<std::string>& gid, const rec_conf* conf) override {
        // Absent optionals are written as "nil", which keeps the positions fixed: "mid=M1;fmt=seg"
        // gives "start_rec nil M1 nil fmt=3".
        add("start_rec " + name.value_or("nil") + " " + mid.value_or("nil") + " " + gid.value_or("nil") +
            " fmt=" + std::to_string(conf->format));
    }
    void svrDidReceiveStopRec() override { add("stop_rec"); }
    void svrDidReceiveAngle(int32_t angle) override { add("angle " + std::to_string(angle)); }
    void svrDidReceiveName(const std::string& host) override { add("name " + host); }
    void svrDidReceiveCCCmd(const cc_cmd* cmd) override { add("cc seq=" + std::to_string(cmd->seq)); }
    void svrDidReceiveACCmd(const ac_cmd* cmd) override { add("ac " + fmt_float(cmd->igain)); }
    void svrDidReceiveStreamReq(_peer_stream_req_params* p, _rtp_sender* sender) override {
        // Only the presence of the sender is logged, since its address differs from run to run and
        // could not be compared.
        add("stream_req " + std::to_string(p->max_width) + "x" + std::to_string(p->max_height) + " codec " +
            std::to_string(p->codec) + (sender ? " sender" : ""));
    }
    void svrDidReceiveStreamStop() override { add("stream_stop"); }
    void svrStreamControl(stream_control* entries, int32_t count) override {
        // The entries are turned into text during the call, so the log keeps no pointer to them.
        add(fmt_schedule(entries, count));
    }
    void svrPassiveXferProgress(float progress) override { add("xfer " + fmt_float(progress)); }
    void svrPTZRealtimeData(const ptz_rtv* v) override { add("ptz " + fmt_float(v->zoom)); }
    void svrDidReceiveConfSwitch(src_conf* conf) override {
        add("switch " + std::to_string(conf->v_frame_size.width) + "x" +
            std::to_string(conf->v_frame_size.height));
    }
    void svrDidReceivePubAssing(const std::string& pub, const std::string& mid) override {
        add("pub_assign " + pub + " " + mid);
    }
    void svrDidReceivePubSetProperty(const std::string& pub, const std::string& name,
                                     const std::string& value) override {
        add("pub_prop " + pub + " " + name + "=" + value);
    }
    void svrDidReceivePubStart(const std::string& pub) override { add("pub_start " + pub); }
    void svrDidReceivePubStop(const std::string& pub) override { add("pub_stop " + pub); }
    void svrDidReceivePubStateRequest(const std::string& pub) override { add("pub_refresh " + pub); }
    void svrDidReceiveRemoveMedia(const std::string& mid, int32_t type, int32_t sig) override {
        add("remove " + mid + " " + std::to_string(type) + " " + std::to_string(sig));
    }
};

// Members are destroyed in reverse order, but the destructor body runs first, so the server is
// shut down while the controller and the delegate still exist.
struct com_fixture {
    std::shared_ptr<logging_delegate_object> del = std::make_shared<logging_delegate_object>();
    std::shared_ptr<ComServer> cs;
    test_controller ctl;
    com_fixture() {
        dispatch_main_init();
        // test_first_port() is only where the search starts; the controller must connect to the
        // port the server reports.
        cs = ComServer::initWithDelegate(del, test_first_port());
        ctl.connect(static_cast<uint16_t>(cs->port()));
    }
    ~com_fixture() {
        // This extra reference outlives the wrapper. When it is the last one left, the server's
        // own queues have let go of it, and the next test can start without a server still
        // running.
        c3_ref<_svr> keep = c3_ref<_svr>::retain(cs->server());
        cs.reset();
        // The server stops on its own queues once its wrapper is gone.
        EXPECT_TRUE(wait_main([&] { return c3_is_uniquely_referenced(keep.get()); }));
    }
    // Brings a controller from HELLO to the connected state. It returns void because the ASSERT
    // macros leave the function with a plain return.
    void admit(test_controller& ctl) {
        ctl.hello(1, 9);
        ASSERT_TRUE(del->log.wait("hello @main"));
        cs->welcomeClient();
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_WELCOME));
        ASSERT_TRUE(wait_main([&] { return cs->server()->state.load() == PEER_STATE_CONNECTED; }));
        // Empties the log, so that the lists a test expects start after the "hello" line.
        del->log.take();
    }
};

TEST(com_server, every_call_arrives_on_its_queue) {
    com_fixture f;
    EXPECT_GE(f.cs->port(), 2000);
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    EXPECT_EQ(f.cs->clientComID(), "127.0.0.1");
    EXPECT_TRUE(f.cs->clientSupportsVUMeterRTData());
    EXPECT_TRUE(f.cs->clientSupportsMultiFAR());
    EXPECT_TRUE(f.cs->clientSupportsConfSwitch());
    EXPECT_TRUE(f.cs->clientSupportsDownscaleRPlus());

    // No command below carries a schedule, yet this line is expected twice on the receive queue,
    // ahead of the PTZ line.
    const std::string schedule = "stream_control 4 0/0/32/2000 2000/0/24/1000 2000/0/16/500 2000/0/8/100";
    ctl.send(PPCP_CMD_LIVE_ON);
    ctl.send(PPCP_CMD_LIVE_OFF);
    ctl.send(PPCP_CMD_LIVE_PREV);
    ctl.send(PPCP_CMD_REC_ON, "mid=M1;fmt=seg");
    ctl.send(PPCP_CMD_REC_OFF);
    // The angle travels as a four-byte little-endian number, unlike the key=value text of the
    // neighbouring commands.
    ctl.send(PPCP_CMD_ANGLE, le32(3));
    ctl.send(PPCP_CMD_NAME, "hname=ctl-host");
    ctl.send(PPCP_CMD_CC_CMD, "seq=4");
    ctl.send(PPCP_CMD_AC_CMD, "igain=0.5");
    ctl.send(PPCP_CMD_STREAM_REQ, "maxsize=640x360;enc=vp8");
    ctl.send(PPCP_CMD_STREAM_STOP);
    ctl.send(PPCP_CMD_SWITCH_REQ, "size=1280x720");
    ctl.send(PPCP_CMD_REMOVE_REQ, "mid=M2;type=lite;sig=7");
    ctl.send(PPCP_CMD_PUB_ASSIGN, "pub=P;mid=M3");
    ctl.send(PPCP_CMD_PUB_PROP, "pub=P;pkey=k;pval=v");
    ctl.send(PPCP_CMD_PUB_START, "pub=P");
    ctl.send(PPCP_CMD_PUB_STOP, "pub=P");
    ctl.send(PPCP_CMD_PUB_REFRESH, "pub=P");
    ctl.send(PPCP_CMD_BYE, "res=1");
    // BYE is sent last and the main queue keeps its order, so once its line is there the earlier
    // main-queue lines are too.
    ASSERT_TRUE(f.del->log.wait("bye 1 @main"));
    // This delegate only logs the BYE and does not disconnect, so real-time data still gets
    // through. Of the four values just the last, the zoom, is a number, and it is the one logged.
    ctl.send_rtv({NaN, NaN, NaN, 1.5f});
    ASSERT_TRUE(f.del->log.wait("ptz 1.5 @rx"));
    // Each queue keeps the order of the commands; the two queues run apart.
    std::vector<std::string> main_calls, rx_calls;
    // Whatever lacks "@main" lands in rx_calls, so a line tagged "@?" makes the second comparison
    // fail.
    for (const std::string& line : f.del->log.take())
        (line.ends_with("@main") ? main_calls : rx_calls).push_back(line);
    // The list also pins how text becomes numbers: enc=vp8 arrives as codec 1, type=lite as 1 and
    // fmt=seg as 3.
    EXPECT_EQ(main_calls,
              (std::vector<std::string>{
                  "live_on @main", "live_off @main", "live_prev @main", "start_rec nil M1 nil fmt=3 @main",
                  "stop_rec @main", "angle 3 @main", "name ctl-host @main", "cc seq=4 @main", "ac 0.5 @main",
                  "stream_req 640x360 codec 1 sender @main", "stream_stop @main", "switch 1280x720 @main",
                  "remove M2 1 7 @main", "pub_assign P M3 @main", "pub_prop P k=v @main", "pub_start P @main",
                  "pub_stop P @main", "pub_refresh P @main", "bye 1 @main"}));
    EXPECT_EQ(rx_calls, (std::vector<std::string>{schedule + " @rx", schedule + " @rx", "ptz 1.5 @rx"}));

    f.cs->sendHostName("cam-host", "Front;1", nullptr, false);
    // A semicolon separates fields, so the one inside the name is sent as "\;". The null argument
    // adds no field.
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_NAME), "hname=cam-host;sname=Front\\;1");
    f.cs->setProvidesVideo(true);
    f.cs->setFrameWidth(1280);
    f.cs->setFrameHeight(720);
    f.cs->sendCap();
    // The size fields are nested inside the cap value, so their separator is escaped as well.
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_CAP), "cap=video(w=1280\\;h=720)");
}

TEST(com_server, calls_queued_before_a_disconnect_are_dropped_until_the_next_hello) {
    com_fixture f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    ctl.send(PPCP_CMD_LIVE_ON);
    hold_main_until_handled(ctl); // the LIVE_ON waits on the main queue
    f.cs->disconnectClient();
    // Gives the held call time to run, so that its absence below means it was dropped and not
    // merely late.
    settle();
    settle();
    EXPECT_FALSE(f.del->log.has("live_on @main"));
    // The same controller says HELLO again and is heard, so the dropping ends with the next HELLO.
    ctl.hello(1, 9);
    ASSERT_TRUE(f.del->log.wait("hello @main"));
    f.cs->rejectClient(4);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE), "res=4");
}

// An owner as a source service is: it ends the connection on BYE (by
// disconnecting or refusing) and welcomes every HELLO.
struct answering_delegate : logging_delegate_object {
    // Weak, so that the test's cs.reset() really releases the wrapper although the delegate lives
    // on. Until the test sets it, lock() yields null and calls are only logged.
    std::weak_ptr<ComServer> cs;
    bool reject_on_bye = false;
    void svrDidReceiveHello() override {
        logging_delegate_object::svrDidReceiveHello();
        if (auto s = cs.lock()) s->welcomeClient();
    }
    void svrDidReceiveBye(int32_t reason) override {
        logging_delegate_object::svrDidReceiveBye(reason);
        // The refusal uses reason 4 while the controller's own BYE carries 3, so the two cannot be
        // mistaken for each other.
        if (auto s = cs.lock()) reject_on_bye ? s->rejectClient(4) : s->disconnectClient();
    }
};

TEST(com_server, a_controller_whose_bye_comes_late_ends_nothing_of_the_next) {
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "refused" : "disconnected");
        dispatch_main_init();
        auto del = std::make_shared<answering_delegate>();
        del->reject_on_bye = reject;
        std::shared_ptr<ComServer> cs = ComServer::initWithDelegate(del, test_first_port());
        del->cs = cs;
        const auto port = static_cast<uint16_t>(cs->port());
        // h says only BYE; c is adopted and says HELLO before the main queue
        // has run the BYE's call.
        test_controller h;
        h.connect(port);
        send_while_main_waits(h, PPCP_CMD_BYE, "res=3");
        h.stop();
        test_controller c;
        // The other controller uses the default address, so coming from ::1 makes this one a
        // different peer to the server.
        c.connect(port, "::1");
        send_while_main_waits(c, PPCP_CMD_HELLO, "maj=1;min=9");
        ASSERT_TRUE(c.wait_cmd(PPCP_CMD_WELCOME));
        // Both calls are still delivered, in order. The answer to the first one, a disconnect or a
        // refusal, runs when c is already the server's peer and must not hit it.
        EXPECT_EQ(del->log.snapshot(), (std::vector<std::string>{"bye 3 @main", "hello @main"}));
        c.send(PPCP_CMD_LIVE_ON);
        ASSERT_TRUE(del->log.wait("live_on @main"));
        // A refusal meant for h would show up here as a BYE sent to c.
        EXPECT_EQ(c.count(PPCP_CMD_BYE), 0u);
        EXPECT_EQ(cs->server()->state.load(), PEER_STATE_CONNECTED);
        // There is no fixture here, so each pass waits for its server to stop before the next pass
        // creates another.
        c3_ref<_svr> keep = c3_ref<_svr>::retain(cs->server());
        cs.reset();
        EXPECT_TRUE(wait_main([&] { return c3_is_uniquely_referenced(keep.get()); }));
    }
}

TEST(com_server, ptz_state_completion_runs_once) {
    com_fixture f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    ptz_state st{2, 0.5f};

    // Each completion appends its result, so comparing with a one-element vector checks both the
    // value and that it ran once. The vectors are captured by reference and must outlive the
    // completions.
    std::vector<int32_t> acked;
    f.cs->sendPTZState(
        &st, [&](int32_t r) { acked.push_back(r); }, 60000);
    ASSERT_TRUE(wait_main([&] { return !acked.empty(); }));
    EXPECT_EQ(acked, std::vector<int32_t>{0});

    ctl.pump_off(); // nothing is acknowledged now
    std::vector<int32_t> late;
    f.cs->sendPTZState(
        &st, [&](int32_t r) { late.push_back(r); }, 200);
    ASSERT_TRUE(wait_main([&] { return !late.empty(); }));
    ctl.pump_on(); // the acknowledgement comes after the time-out
    ASSERT_TRUE(ctl.wait_acked());
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_PTZ_STATE, 1));
    // Leaves time for a wrong second completion, caused by the late acknowledgement, to appear.
    settle();
    EXPECT_EQ(late, std::vector<int32_t>{TDU_ERR_TIMEOUT});

    // A new controller resets the channel: the pending state fails.
    ctl.pump_off();
    std::vector<int32_t> reset;
    // Nothing acknowledges this state, so its completion has to come from the reset, which reports
    // -1.
    f.cs->sendPTZState(
        &st, [&](int32_t r) { reset.push_back(r); }, 0);
    ctl.stop();
    f.cs->disconnectClient();
    settle();
    test_controller next;
    next.connect(static_cast<uint16_t>(f.cs->port()), "::1");
    next.hello(1, 9);
    ASSERT_TRUE(wait_main([&] { return !reset.empty(); }));
    EXPECT_EQ(reset, std::vector<int32_t>{-1});
}

TEST(com_server, ptz_state_that_the_full_channel_cannot_take_is_dropped) {
    com_fixture f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    _ppcp* sp = f.cs->server()->ppcp.get();
    // Waits until what was sent before is acknowledged, so that it takes no room in the channel.
    // The acknowledged number is compared with the low eight bits of the sent one: 0x103 would
    // match 3.
    ASSERT_TRUE(wait_main([&] { return sp->ack_seq.load() == (sp->tx_seq.load() & 0xFF); }));
    ctl.pump_off(); // nothing is acknowledged: the source's commands pile up
    ac_cmd gain{0.5f, 0};
    size_t queued = 0;
    // Fills the channel until it reports no room, counting the commands so their arrival can be
    // checked later.
    for (; ppcp_put_room(sp) > 0; queued++)
        f.cs->sendACState(&gain);
    ptz_state st{2, 0.5f};
    std::vector<int32_t> full;
    f.cs->sendPTZState(
        &st, [&](int32_t r) { full.push_back(r); }, 0);
    ASSERT_TRUE(wait_main([&] { return !full.empty(); }));
    settle();
    // The refused state completes with -1 at once instead of waiting for room.
    EXPECT_EQ(full, std::vector<int32_t>{-1});

    // Once the controller has caught up, the next one goes out.
    ctl.pump_on();
    // An exact count shows that the queued commands all arrived, and with them acknowledged there
    // is room again.
    ASSERT_TRUE(wait_main([&] { return ctl.count(PPCP_CMD_AC_STATE) == queued; }));
    std::vector<int32_t> next;
    f.cs->sendPTZState(
        &st, [&](int32_t r) { next.push_back(r); }, 0);
    ASSERT_TRUE(wait_main([&] { return !next.empty(); }));
    EXPECT_EQ(next, std::vector<int32_t>{0});
    // Two states were handed over but one arrived, so the dropped one was not sent later.
    EXPECT_EQ(ctl.count(PPCP_CMD_PTZ_STATE), 1u);
}

TEST(com_server, a_released_wrapper_calls_no_delegate) {
    // The test holds its own reference, so the log can still be read after the wrapper is gone.
    auto del = std::make_shared<logging_delegate_object>();
    dispatch_main_init();
    std::shared_ptr<ComServer> cs = ComServer::initWithDelegate(del, test_first_port());
    test_controller ctl;
    ctl.connect(static_cast<uint16_t>(cs->port()));
    ctl.hello(1, 9);
    ASSERT_TRUE(del->log.wait("hello @main"));
    // Taken before the reset, because the server is reached through the wrapper.
    c3_ref<_svr> keep = c3_ref<_svr>::retain(cs->server());
    cs->welcomeClient();
    // Whether this call is delivered depends on timing against the release below, so the test does
    // not check it.
    ctl.send(PPCP_CMD_LIVE_ON);
    cs.reset();
    ASSERT_TRUE(wait_main([&] { return c3_is_uniquely_referenced(keep.get()); }));
    // Sent after the server has been let go, so a "live_off" line could only come from a call that
    // outlived the wrapper.
    ctl.send(PPCP_CMD_LIVE_OFF);
    settle();
    EXPECT_FALSE(del->log.has("live_off @main"));
}

} // namespace
