// The controller-side client: every command against the camera-side server
// over loopback, the version and capability rules, what no real server sends
// from a scripted server, and the texts the client refuses to send.
#include "peer/client/cli.hpp"
#include "support/client_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace client_test;
using server_test::server_fixture;
using server_test::settle;

namespace {

// Stands for a field that is left out. NaN never compares equal to itself, so the tests look for
// it in the text of a log line, such as "ptz_rtv nan nan nan 2".
constexpr float NaN = __builtin_nanf("");

// Uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns one.
tdu_saddr loopback(uint16_t port) {
    tdu_saddr a;
    EXPECT_EQ(tdu_saddr_init_by_name(&a, "127.0.0.1", port, 0), 0);
    return a;
}

// Reads the channel's send counter as the number of commands put into it so far. It is 0 on a
// fresh client and does not move when a command is refused, so callers compare it before and after
// a call to see whether something was queued.
uint32_t queued(_client* cli) {
    return cli->ppcp->tx_seq.load();
}

// Passed as the context of the acknowledgement handler: fn casts ctx back and counts result 1 as
// acknowledged and any other result as reset. The counters are atomic because a handler need not
// run on the thread that reads them, and the object has to outlive the commands that carry it.
struct ack_counter {
    std::atomic<int> acked{0};
    std::atomic<int> reset{0};
    static void fn(void* ctx, int32_t result) {
        auto* me = static_cast<ack_counter*>(ctx);
        (result == 1 ? me->acked : me->reset)++;
    }
};

// A client connected to a scripted server that has seen its HELLO.
struct scripted_session {
    // The order of these members matters. del is built from the address of log, so log comes
    // first, and destruction runs backwards, so the client reference goes before the delegate
    // record, the log and the server it uses.
    scripted_server srv;
    call_log log;
    _cli_delegate del = cli_logging_delegate(&log);
    c3_ref<_client> cli = cli_create();
    // Set by a test that closes the client itself. A second cli_close answers
    // TDU_ERR_ILLEGAL_STATE, so the destructor must not try again.
    bool closed = false;

    // The delegate is set before the connect so that no early event is missed. Waiting for the
    // HELLO here means that the scripted server has a client to answer when the test body starts;
    // if none comes, value_or gives "-", which matches no payload.
    scripted_session() {
        dispatch_main_init();
        cli_set_delegate(cli.get(), &del);
        tdu_saddr a = srv.address();
        EXPECT_EQ(cli_connect_udp(cli.get(), &a), 0);
        EXPECT_EQ(srv.wait_cmd(PPCP_CMD_HELLO).value_or("-"), "maj=1;min=9");
    }
    // Also runs when a failed ASSERT leaves the test body early, so a connected client is still
    // closed in that case.
    ~scripted_session() {
        if (!closed) {
            EXPECT_TRUE(close_client(cli.get()));
        }
    }
};

// One connection is walked from HELLO to BYE, and each side's logging delegate turns what arrives
// into a line the test waits for. The steps build on each other: the welcome sets the version
// rules, SWITCH_CAP then decides what the source has, and CC_CAP has to arrive before a camera
// command can be sent.
TEST(cli, exchanges_every_command_with_the_server) {
    server_fixture srv;
    call_log log;
    _cli_delegate del = cli_logging_delegate(&log);
    c3_ref<_client> cli = cli_create();
    // This holds before any connect, so it says nothing about the link to the server;
    // connection_state does that, and it is checked after the close.
    EXPECT_EQ(cli->state.load(), PEER_STATE_CONNECTED);
    cli_set_delegate(cli.get(), &del);
    tdu_saddr a = loopback(srv.port);
    ASSERT_EQ(cli_connect_udp(cli.get(), &a), 0);
    ASSERT_TRUE(srv.log.wait("hello"));
    EXPECT_EQ(srv.svr->peer_major.load(), 1);
    EXPECT_EQ(srv.svr->peer_minor.load(), 9);
    svr_welcome(srv.svr.get());
    ASSERT_TRUE(log.wait("welcome"));
    EXPECT_TRUE(cli->conf_switch.load());
    EXPECT_TRUE(cli->remove_supported.load());
    EXPECT_EQ(cli->rtv_values->mode.load(), RTV_MODE_ALL);
    // The client derives no VU-meter real-time data or MultiFAR support.
    EXPECT_FALSE(cli->vumeter_rt_data.load());
    EXPECT_FALSE(cli->multi_far.load());

    // Names, capability and switch capability.
    svr_send_name(srv.svr.get(), "host;1", "Cam\\2 é", "x-prod", true);
    // The semicolon and the backslash are the separator and the escape character of the payload,
    // so a name that arrives unchanged shows that both sides agree on the escaping.
    ASSERT_TRUE(log.wait("name host;1|Cam\\2 é"));
    EXPECT_TRUE(cli->multi_source.load());
    EXPECT_EQ(cli_peer_product(cli.get()), "x-prod");
    srv.svr->provides_video = true;
    srv.svr->provides_audio = true;
    srv.svr->stereo = true;
    srv.svr->frame_width = 1280;
    srv.svr->frame_height = 720;
    srv.svr->frame_aspect_ratio = 4.0f / 3.0f;
    srv.svr->camera_position = SVR_CAMERA_POSITION_FRONT;
    srv.svr->field_of_view = 62;
    srv.svr->system_rotation = 90;
    svr_send_cap(srv.svr.get());
    // This flag is the test's sign that the CAP was handled; the fields below are then read
    // without further waiting.
    ASSERT_TRUE(wait_main([&] { return cli->post_switch_info_available.load(); }));
    EXPECT_TRUE(cli->provides_video.load());
    EXPECT_TRUE(cli->provides_audio.load());
    EXPECT_TRUE(cli->stereo.load());
    EXPECT_EQ(cli->frame_width.load(), 1280);
    EXPECT_EQ(cli->frame_height.load(), 720);
    EXPECT_FLOAT_EQ(cli->frame_aspect_ratio.load(), 4.0f / 3.0f);
    // The pixel aspect is not derived from the size and the frame aspect. 1280x720 shown at 4:3
    // would work out as (4/3)/(16/9) = 0.75, yet the value stays at its default of 1.
    EXPECT_FLOAT_EQ(cli->pixel_aspect_ratio.load(), 1.0f);
    EXPECT_EQ(cli->camera_position.load(), 2);
    EXPECT_FLOAT_EQ(cli->field_of_view.load(), 62);
    EXPECT_EQ(cli->system_rotation.load(), 90);
    const char* swcap =
        "video(size=1280x720,1920x1080;pos=back),audio,vstream(size=1280x720;qmode=hq;vfr=30)";
    svr_send_swtch_cap(srv.svr.get(), swcap);
    ASSERT_TRUE(wait_main([&] { return cli_conf_switch_cap_text(cli.get()) == swcap; }));
    src_conf_switch_cap cap = cli_conf_switch_cap(cli.get());
    EXPECT_TRUE(cap.has_video);
    // The list says pos=back, so its two sizes are filed under that position. Sizes without a pos
    // go under SRC_CONF_POS_ANY, as the version 1.8 test shows.
    EXPECT_EQ(cap.cam_props[SRC_CONF_POS_BACK].mode_count, 2);
    // With a 1.9 server these two follow from SWITCH_CAP and not from the CAP above; cap_table
    // checks both cases.
    EXPECT_TRUE(cli->has_audio.load());
    EXPECT_TRUE(cli->has_video.load());

    // Acknowledged commands.
    ack_counter acks;
    EXPECT_EQ(cli_send_live_on(cli.get(), ack_counter::fn, &acks), 0);
    EXPECT_EQ(cli_send_live_off(cli.get(), ack_counter::fn, &acks), 0);
    EXPECT_EQ(cli_send_live_prev(cli.get(), ack_counter::fn, &acks), 0);
    rec_conf conf{};
    conf.magic = REC_CONF_MAGIC;
    conf.format = 3;
    conf.v_bit_rate = 4000000;
    EXPECT_EQ(cli_send_rec_start(cli.get(), "Prise é 1", "m-1", "g/1", &conf, ack_counter::fn, &acks), 0);
    EXPECT_EQ(cli_send_rec_stop(cli.get(), ack_counter::fn, &acks), 0);
    // The two angles test the sign and the byte order. 0x01020304 has four different bytes and
    // must arrive as 16909060; read the wrong way round it would be 0x04030201, or 67305985.
    EXPECT_EQ(cli_send_angle(cli.get(), -2, ack_counter::fn, &acks), 0);
    EXPECT_EQ(cli_send_angle(cli.get(), 0x01020304, ack_counter::fn, &acks), 0);
    EXPECT_EQ(cli_send_name(cli.get(), "Ctl;X\\", "ctl-prod", ack_counter::fn, &acks), 0);
    // Eight commands above carry the handler: three live modes, start and stop of the recording,
    // two angles and the name. A reset would count in the other total and leave this wait to fail.
    ASSERT_TRUE(wait_main([&] { return acks.acked.load() == 8; }));
    EXPECT_EQ(cli->angle.load(), 0x01020304);
    for (const char* line :
         {"live_on", "live_off", "live_prev", "stop_rec", "angle -2", "angle 16909060", "name Ctl;X\\"})
        EXPECT_TRUE(srv.log.wait(line)) << line;
    char conf_text[256];
    rec_conf_encode(&conf, conf_text, sizeof conf_text);
    // Matches by prefix, since the encoded configuration follows the last bar. conf_text serves as
    // the failure message, and the loop below looks at one field of the configuration.
    EXPECT_TRUE(wait_main([&] {
        for (const std::string& l : srv.log.snapshot())
            if (l.rfind("start_rec Prise é 1|m-1|g/1|", 0) == 0) return true;
        return false;
    })) << conf_text;
    for (const std::string& l : srv.log.snapshot())
        if (l.rfind("start_rec", 0) == 0) {
            // The format value 3 set in conf travels as the word "seg".
            EXPECT_NE(l.find("fmt=seg"), std::string::npos) << l;
        }
    EXPECT_EQ(srv.svr->peer_product ? std::string(srv.svr->peer_product) : "", "ctl-prod");

    // Streams and their schedule (fields above 255 show the byte order).
    _peer_stream_req_params params{2, 640, 360, 2, 2};
    EXPECT_EQ(cli_send_stream_req(cli.get(), &params), 0);
    EXPECT_TRUE(srv.log.wait("stream_req 2 640 360 2 2 sender"));
    // A null parameter record is accepted and arrives as a request with each field 0.
    EXPECT_EQ(cli_send_stream_req(cli.get(), nullptr), 0);
    EXPECT_TRUE(srv.log.wait("stream_req 0 0 0 0 0 sender"));
    // 300 is 0x012C, so a reader that swapped its two bytes would log 0x2C01, or 11265. 513 is
    // 0x0201 and would turn into 258.
    const stream_control sched[2] = {{300, 1, 513, 2500}, {1000, 0, 8, 100}};
    EXPECT_EQ(cli_send_stream_control(cli.get(), sched, 2), 0);
    EXPECT_TRUE(srv.log.wait("stream_control 2 300/1/513/2500 1000/0/8/100"));
    EXPECT_EQ(cli_send_stream_stop(cli.get()), 0);
    EXPECT_TRUE(srv.log.wait("stream_stop"));

    // Camera, audio and PTZ control; configuration switch.
    cc_cap ccap;
    cc_cap_reset(&ccap);
    // 1 + 2 + 64 gives the 67 expected below. Bit 0x40 survives because this server is 1.9; a 1.8
    // server's mask would be cut to 3.
    ccap.focus = 1 | 2 | 0x40;
    svr_send_cc_cap(srv.svr.get(), &ccap);
    ASSERT_TRUE(log.wait("cc_cap focus=67 expo=0"));
    EXPECT_EQ(cli->cc_class.load(), CLI_CC_CLASS_N2);
    cc_cmd cmd;
    cc_cmd_reset(&cmd);
    cmd.focus_mode = 1;
    cmd.seq = 3;
    // Accepted because the CC_CAP above has set cc_class. Before that the same call returns
    // TDU_ERR_ILLEGAL_STATE.
    EXPECT_EQ(cli_send_cc_cmd(cli.get(), &cmd), 0);
    char cc_text[256];
    // The expected line comes from the same encoder the command uses, so this compares what
    // arrived with what was sent and does not pin the wire text itself.
    cc_n2_cmd_encode(&cmd, cc_text, sizeof cc_text);
    EXPECT_TRUE(srv.log.wait(std::string("cc_cmd ") + cc_text));
    svr_send_cc_state(srv.svr.get(), &cmd);
    EXPECT_TRUE(log.wait(std::string("cc_state ") + cc_text));
    ac_cmd acmd{0.5f, 2};
    EXPECT_EQ(cli_send_ac_cmd(cli.get(), &acmd), 0);
    EXPECT_TRUE(srv.log.wait("ac_cmd 0.5 2"));
    ptz_rtv rtv{NaN, NaN, NaN, 2.0f};
    cli_send_ptz_rtv(cli.get(), &rtv);
    EXPECT_TRUE(srv.log.wait("ptz_rtv nan nan nan 2"));
    src_conf sc;
    src_conf_decode(&sc, "v=1;size=1920x1080", -1);
    EXPECT_EQ(cli_send_conf_switch(cli.get(), &sc), 0);
    // Read right after the call, with no wait: sending the switch clears the flag itself, since
    // what the last CAP said may not hold for the new configuration. The next CAP sets it again.
    EXPECT_FALSE(cli->post_switch_info_available.load());
    char sc_text[256];
    src_conf_encode(&sc, sc_text, sizeof sc_text);
    EXPECT_TRUE(srv.log.wait(std::string("conf_switch ") + sc_text));
    svr_send_conf_switch_ack(srv.svr.get());
    EXPECT_TRUE(log.wait("switch_ack 9 0"));
    // The last argument is unsigned here and is logged as a signed 32-bit number: 0xFFFFFFF0 is
    // 2^32 - 16 and shows as -16.
    peer_send_remove_req(cli.get(), "m-3", 0xFFFFFFF0u);
    EXPECT_TRUE(srv.log.wait("remove_req m-3 1 -16"));

    // What the server sends.
    peer_send_start_time(srv.svr.get(), "m-7", 123456789012);
    EXPECT_TRUE(log.wait("start_time m-7 123456789012"));
    ac_cap acap{1, {1, 0, 0}};
    svr_send_ac_cap(srv.svr.get(), &acap);
    EXPECT_TRUE(log.wait("ac_cap 1 1"));
    svr_send_ac_state(srv.svr.get(), &acmd);
    EXPECT_TRUE(log.wait("ac_state 0.5 2"));
    ptz_cap pcap{PTZ_CAP_ZOOM, 4.0f, 2.0f};
    svr_send_ptz_cap(srv.svr.get(), &pcap);
    EXPECT_TRUE(log.wait("ptz_cap " + std::to_string(PTZ_CAP_ZOOM) + " 4 2"));
    // The NaN field reaches the client as 0, the same default that an empty PTZ_STATE gives in
    // command_table.
    ptz_state pst{2.5f, NaN};
    svr_send_ptz_state(srv.svr.get(), &pst, nullptr, nullptr);
    EXPECT_TRUE(log.wait("ptz_state 2.5 0"));
    rmon_storage_state storage{100, 200};
    svr_send_storage_state(srv.svr.get(), &storage);
    EXPECT_TRUE(log.wait("storage 100 200"));
    rmon_battery_state battery{1, 0.5f};
    svr_send_battery_state(srv.svr.get(), &battery);
    EXPECT_TRUE(log.wait("battery 1 0.5"));
    svr_send_srot_state(srv.svr.get(), 270);
    EXPECT_TRUE(log.wait("srot 270"));
    peer_send_remove_state(srv.svr.get(), "m-2", 0, 0.5f);
    EXPECT_TRUE(log.wait("remove m-2 0 0.5"));
    peer_send_remove_state(srv.svr.get(), "m-2", -5, 0);
    EXPECT_TRUE(log.wait("remove m-2 -5 0"));

    // The close says BYE 1, so the server lets the controller go at once.
    ASSERT_TRUE(close_client(cli.get()));
    EXPECT_TRUE(srv.log.wait("bye 1"));
    EXPECT_EQ(cli->connection_state.load(), CLI_STATE_IDLE);
    EXPECT_EQ(cli_close(cli.get(), nullptr, nullptr), TDU_ERR_ILLEGAL_STATE);
    // A client connects once.
    EXPECT_EQ(cli_connect_udp(cli.get(), &a), TDU_ERR_ILLEGAL_STATE);
    // Sending after the close queues, and nothing is kicked.
    EXPECT_EQ(cli_send_stream_stop(cli.get()), 0);
}

TEST(cli, welcome_table) {
    struct row {
        const char* payload;
        bool welcome;
        bool conf_switch;
        bool remove;
        int32_t rtv_mode; // -1: left as it was
    };
    // Within major 1, ConfSwitch starts at minor 3, removal at 7 and the full real-time mode at 4;
    // minors 2 and 3 get pan and tilt, and lower ones leave the mode alone. A minor that is no
    // number acts like a low one. The refused rows "maj=2;min=0" and "min=9" still have their
    // flags set, so a flag alone does not mean that the server was accepted.
    const row rows[] = {
        {"maj=1;min=9", true, true, true, RTV_MODE_ALL},
        {"maj=1;min=7", true, true, true, RTV_MODE_ALL},
        {"maj=1;min=6", true, true, false, RTV_MODE_ALL},
        {"maj=1;min=4", true, true, false, RTV_MODE_ALL},
        {"maj=1;min=3", true, true, false, RTV_MODE_PAN_TILT},
        {"maj=1;min=2", true, false, false, RTV_MODE_PAN_TILT},
        {"maj=1;min=1", true, false, false, -1},
        {"maj=1;min=x", true, false, false, -1},
        {"maj=2;min=0", false, true, true, RTV_MODE_ALL},
        {"min=9", false, true, true, RTV_MODE_ALL},
        {"", false, false, false, -1},
    };
    dispatch_main_init();
    for (const row& r : rows) {
        SCOPED_TRACE(r.payload);
        call_log log;
        _cli_delegate del = cli_logging_delegate(&log);
        c3_ref<_client> cli = cli_create();
        cli_set_delegate(cli.get(), &del);
        // 7 is a marker written before the WELCOME. Rows with rtv_mode -1 must still find it
        // afterwards, which shows that the handler did not write a mode.
        rtv_set_mode(cli->rtv_values.get(), 7);
        feed(cli.get(), PPCP_CMD_WELCOME, r.payload);
        settle();
        // Together with the size check these three lines demand exactly one call: either the
        // welcome or the refusal as "bye 4", never both.
        EXPECT_EQ(log.has("welcome"), r.welcome);
        EXPECT_EQ(log.has("bye 4"), !r.welcome);
        EXPECT_EQ(log.size(), 1u);
        EXPECT_EQ(cli->conf_switch.load() != 0, r.conf_switch);
        EXPECT_EQ(cli->remove_supported.load() != 0, r.remove);
        EXPECT_EQ(cli->rtv_values->mode.load(), r.rtv_mode < 0 ? 7 : r.rtv_mode);
        // Not connected: the refusal's BYE is not sent.
        EXPECT_EQ(queued(cli.get()), 0u);
    }
}

TEST(cli, cap_table) {
    struct row {
        const char* before; // an earlier CAP, or nullptr
        const char* payload;
        bool audio, stereo, video, msrc;
        int32_t w, h;
        float far, par;
        int32_t pos;
        float fov;
        int32_t srot;
    };
    // The frame aspect when a CAP gives none or an empty one. It does not follow from the size:
    // 0x720 and 0x0 get it too.
    const float r169 = 16.0f / 9.0f;
    // The doubled backslash puts "\;" into the payload, because a bare semicolon would end the cap
    // value. A number must be whole: "12ab" gives 0 and not 12. Aspects may be ratios or plain
    // numbers, so 59:54 is 59/54. For layouts, "ch,st" counts as stereo, while "ch" and "ch,ch,st"
    // do not. The last two rows check that a CAP replaces the one before it.
    const row rows[] = {
        {nullptr, "cap=video(w=1280\\;h=720\\;far=4:3\\;pos=front)", false, false, true, false, 1280, 720,
         4.0f / 3.0f, 1.0f, 2, 0, 0},
        {nullptr, "cap=video(w=12ab\\;h=720)", false, false, true, false, 0, 720, r169, 1, 0, 0, 0},
        {nullptr, "cap=video(w=\\;h=\\;far=\\;pos=side)", false, false, true, false, 0, 0, r169, 1, 0, 0, 0},
        {nullptr, "cap=video(par=59:54\\;fov=62.5\\;pos=back)", false, false, true, false, 0, 0, r169,
         59.0f / 54.0f, 1, 62.5f, 0},
        {nullptr, "cap=audio(layout=ch,st)", true, true, false, false, 0, 0, r169, 1, 0, 0, 0},
        {nullptr, "cap=audio(layout=ch)", true, false, false, false, 0, 0, r169, 1, 0, 0, 0},
        {nullptr, "cap=audio(layout=ch,ch,st)", true, false, false, false, 0, 0, r169, 1, 0, 0, 0},
        {nullptr, "cap=audio,video,msrc,srot(ang=90)", true, false, true, true, 0, 0, r169, 1, 0, 0, 90},
        {"cap=audio(layout=ch,st),video(w=640\\;h=480\\;far=4:3\\;par=2\\;pos=back\\;fov=30),srot(ang=90)",
         "", false, false, false, false, 0, 0, r169, 1, 0, 0, 0},
        {"cap=video(w=640)", "cap=", false, false, false, false, 0, 0, r169, 1, 0, 0, 0},
    };
    dispatch_main_init();
    for (const row& r : rows) {
        SCOPED_TRACE(r.payload);
        c3_ref<_client> cli = cli_create();
        // Fills the fields with other values first, so the row shows that an empty CAP puts them
        // back to their defaults and does not merge with the old ones.
        if (r.before) feed(cli.get(), PPCP_CMD_CAP, r.before);
        feed(cli.get(), PPCP_CMD_CAP, r.payload);
        EXPECT_TRUE(cli->post_switch_info_available.load());
        EXPECT_EQ(cli->provides_audio.load(), r.audio);
        EXPECT_EQ(cli->stereo.load(), r.stereo);
        EXPECT_EQ(cli->provides_video.load(), r.video);
        EXPECT_EQ(cli->multi_source.load(), r.msrc);
        EXPECT_EQ(cli->frame_width.load(), r.w);
        EXPECT_EQ(cli->frame_height.load(), r.h);
        EXPECT_FLOAT_EQ(cli->frame_aspect_ratio.load(), r.far);
        EXPECT_FLOAT_EQ(cli->pixel_aspect_ratio.load(), r.par);
        EXPECT_EQ(cli->camera_position.load(), r.pos);
        EXPECT_FLOAT_EQ(cli->field_of_view.load(), r.fov);
        EXPECT_EQ(cli->system_rotation.load(), r.srot);
        // Without ConfSwitch the CAP tells what the source has.
        if (r.payload[0]) {
            EXPECT_EQ(cli->has_audio.load(), r.audio);
            EXPECT_EQ(cli->has_video.load(), r.video);
        }
    }
    // With ConfSwitch it does not: SWITCH_CAP does.
    c3_ref<_client> cli = cli_create();
    // The WELCOME has to come before the CAP here, since the CAP handler goes by the ConfSwitch
    // flag that the version sets.
    feed(cli.get(), PPCP_CMD_WELCOME, "maj=1;min=9");
    feed(cli.get(), PPCP_CMD_CAP, "cap=audio,video");
    EXPECT_FALSE(cli->has_audio.load());
    EXPECT_FALSE(cli->has_video.load());
    settle();
}

// Handlers of the other commands: defaults for what is absent, malformed
// input ignored.
TEST(cli, command_table) {
    struct row {
        int32_t id;
        std::string payload;
        const char* line; // nullptr: no call
    };
    // The length is given because the string holds zero bytes; without it the constructor would
    // stop after the fourth byte. Read lowest byte first, the eight bytes are the 123456789 that
    // the rows expect.
    std::string st8("\x15\xcd\x5b\x07\x00\x00\x00\x00", 8);
    // Integers follow the C prefixes: "010" is octal and gives 8, "-0x10" gives -16. REMOVE_STATE
    // without a mid makes no call, whatever else it carries, while START_TIME without one is
    // passed on with an empty MID but needs its eight time bytes.
    const row rows[] = {
        {PPCP_CMD_BYE, "res=3", "bye 3"},
        {PPCP_CMD_BYE, "", "bye 0"},
        {PPCP_CMD_BYE, "res=x", "bye 0"},
        {PPCP_CMD_NAME, "sname=S", "name |S"},
        {PPCP_CMD_START_TIME, st8 + "mid-1", "start_time mid-1 123456789"},
        {PPCP_CMD_START_TIME, st8, "start_time  123456789"},
        {PPCP_CMD_START_TIME, "1234567", nullptr},
        {PPCP_CMD_START_TIME, st8 + std::string(200, 'm'), nullptr}, // checked below: MID cut to 127
        {PPCP_CMD_CC_CAP, "class=n3;cap=f(m=a)", nullptr},
        {PPCP_CMD_CC_CAP, "class=n2", nullptr},
        {PPCP_CMD_CC_STATE, "f=a", nullptr}, // no class yet
        {PPCP_CMD_AC_CAP, "", nullptr},
        {PPCP_CMD_AC_CAP, "cap=", "ac_cap 0 0"},
        {PPCP_CMD_AC_STATE, "", "ac_state nan 0"},
        {PPCP_CMD_PTZ_CAP, "", nullptr},
        {PPCP_CMD_PTZ_STATE, "", "ptz_state 1 0"},
        {PPCP_CMD_SWITCH_CAP, "", nullptr},
        {PPCP_CMD_SWITCH_ACK, "x", "switch_ack 9 1"},
        {PPCP_CMD_STORAGE_STATE, "", "storage -1 -1"},
        {PPCP_CMD_BATTERY_STATE, "", "battery 0 nan"},
        {PPCP_CMD_SYSTEM_ROTATION, "", "srot 0"},
        {PPCP_CMD_SYSTEM_ROTATION, "ddrot=180", "srot 180"},
        {PPCP_CMD_REMOVE_STATE, "res=0x10;p=0.25", nullptr},
        {PPCP_CMD_REMOVE_STATE, "mid=a;res=010", "remove a 8 0"},
        {PPCP_CMD_REMOVE_STATE, "mid=a;res=-0x10;p=0.25", "remove a -16 0.25"},
    };
    dispatch_main_init();
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " " + r.payload.substr(0, 40));
        call_log log;
        _cli_delegate del = cli_logging_delegate(&log);
        // Each row gets a fresh client, so a class or capability stored by one command cannot
        // change the result of the next.
        c3_ref<_client> cli = cli_create();
        cli_set_delegate(cli.get(), &del);
        feed(cli.get(), r.id, r.payload);
        // Rows that expect no call have no line to wait for, so the queues are drained before the
        // log is taken. A late call would otherwise go unnoticed.
        settle();
        std::vector<std::string> lines = log.take();
        if (!r.line) {
            // The payload length picks out the row with the 200-character MID. It has no line in
            // the table but does make a call, with the MID cut to 127 characters.
            if (r.payload.size() > 100) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], "start_time " + std::string(127, 'm') + " 123456789");
            } else {
                EXPECT_TRUE(lines.empty()) << lines[0];
            }
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], r.line);
        }
    }
}

TEST(cli, camera_control_class_and_version_1_8_focus_mask) {
    dispatch_main_init();
    call_log log;
    _cli_delegate del = cli_logging_delegate(&log);
    c3_ref<_client> cli = cli_create();
    cli_set_delegate(cli.get(), &del);
    // First generation: no "class".
    feed(cli.get(), PPCP_CMD_CC_CAP, "cap=f");
    EXPECT_EQ(cli->cc_class.load(), CLI_CC_CLASS_N1);
    feed(cli.get(), PPCP_CMD_WELCOME, "maj=1;min=8");
    cc_cap cap;
    cc_cap_reset(&cap);
    cap.focus = 0xFF;
    char text[512];
    cc_n2_cap_encode(&cap, text, sizeof text);
    char payload[600] = "class=n2";
    // Adds the encoded capability as an escaped value, so that semicolons inside it do not end the
    // parameter.
    ppcp_par_add_enc(payload, sizeof payload, "cap", text);
    feed(cli.get(), PPCP_CMD_CC_CAP, payload);
    EXPECT_EQ(cli->cc_class.load(), CLI_CC_CLASS_N2);
    settle();
    std::vector<std::string> lines = log.take();
    // The first-generation CC_CAP, the WELCOME and the second CC_CAP give one call each, in the
    // order they were fed. The mask applies to the third because the version was known by then.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("cc_cap ", 0), 0u);
    EXPECT_EQ(lines[1], "welcome");
    // Bits 0x40 and 0x80 ("swl", "lwl") are masked for that version.
    cc_cap back;
    // The expected value starts from what the text decodes to and not from 0xFF, so the check does
    // not depend on each of the eight bits having a word in the text.
    cc_n2_cap_decode(&back, text, -1);
    EXPECT_EQ(lines[2],
              "cc_cap focus=" + std::to_string(back.focus & 0x3F) + " expo=" + std::to_string(back.expo));
    // An unknown class leaves the stored one.
    feed(cli.get(), PPCP_CMD_CC_CAP, "class=n9;cap=x");
    EXPECT_EQ(cli->cc_class.load(), CLI_CC_CLASS_N2);
}

TEST(cli, ac_cap_without_channels_gets_one_when_the_source_has_audio) {
    dispatch_main_init();
    call_log log;
    _cli_delegate del = cli_logging_delegate(&log);
    c3_ref<_client> cli = cli_create();
    cli_set_delegate(cli.get(), &del);
    // Set directly in place of a CAP. In command_table the same "cap=" on a source without audio
    // is reported as "ac_cap 0 0"; here the channel count is raised to 1.
    cli->has_audio.store(true);
    feed(cli.get(), PPCP_CMD_AC_CAP, "cap=");
    settle();
    EXPECT_TRUE(log.has("ac_cap 1 0"));
}

// A record with no slot filled is never called; nor is a missing record.
TEST(cli, empty_delegate_slots_are_not_called) {
    dispatch_main_init();
    _cli_delegate empty{};
    // CC_CAP stands before CC_STATE on purpose: a state without a known class is dropped, and its
    // empty slot would then never be reached. START_TIME carries eight bytes of time and then the
    // MID "m".
    const std::pair<int32_t, const char*> cmds[] = {
        {PPCP_CMD_WELCOME, "maj=1;min=9"},
        {PPCP_CMD_WELCOME, "maj=3"},
        {PPCP_CMD_BYE, "res=1"},
        {PPCP_CMD_NAME, "hname=a"},
        {PPCP_CMD_CAP, "cap=video"},
        {PPCP_CMD_START_TIME, "12345678m"},
        {PPCP_CMD_CC_CAP, "cap=f"},
        {PPCP_CMD_CC_STATE, "f=a"},
        {PPCP_CMD_AC_CAP, "cap=ch"},
        {PPCP_CMD_AC_STATE, "g=1"},
        {PPCP_CMD_PTZ_CAP, "cap=z"},
        {PPCP_CMD_PTZ_STATE, "z=2"},
        {PPCP_CMD_SWITCH_CAP, "cap=video"},
        {PPCP_CMD_SWITCH_ACK, ""},
        {PPCP_CMD_STORAGE_STATE, "f=1"},
        {PPCP_CMD_BATTERY_STATE, "s=u"},
        {PPCP_CMD_SYSTEM_ROTATION, "ddrot=90"},
        {PPCP_CMD_REMOVE_STATE, "mid=a"},
    };
    // The second pass sets no record at all, so the client has to cope with a missing delegate as
    // well as with a null slot.
    for (bool with_record : {true, false}) {
        c3_ref<_client> cli = cli_create();
        if (with_record) cli_set_delegate(cli.get(), &empty);
        for (const auto& [id, payload] : cmds)
            feed(cli.get(), id, payload);
        settle();
        // Shows that the commands were still handled and their state stored although there was
        // nobody to call.
        EXPECT_EQ(cli_conf_switch_cap_text(cli.get()), "video");
    }
}

TEST(cli, refuses_what_it_cannot_send) {
    dispatch_main_init();
    c3_ref<_client> cli = cli_create();
    ack_counter acks;
    rec_conf conf{};
    conf.magic = REC_CONF_MAGIC;
    // Name, MID and group id beyond 1023 characters: nothing is sent and the
    // handler is never called.
    std::string long_name(1100, 'n');
    EXPECT_LT(cli_send_rec_start(cli.get(), long_name.c_str(), "m", "g", &conf, ack_counter::fn, &acks), 0);
    // The channel takes payloads of up to 1020 bytes.
    std::string edge(1020 - strlen("name=;mid=m;gid=g;"), 'n');
    // The fixed part "name=;mid=m;gid=g;" takes 18 bytes, which leaves 1002 for the name and makes
    // the payload exactly 1020. The null configuration adds nothing to it.
    EXPECT_EQ(cli_send_rec_start(cli.get(), edge.c_str(), "m", "g", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(queued(cli.get()), 1u);
    // One byte more makes 1021, which is refused without being queued.
    std::string over = edge + "n";
    EXPECT_LT(cli_send_rec_start(cli.get(), over.c_str(), "m", "g", nullptr, nullptr, nullptr), 0);
    // Camera control before the server announced its generation.
    cc_cmd cmd;
    cc_cmd_reset(&cmd);
    cmd.focus_mode = 1;
    EXPECT_EQ(cli_send_cc_cmd(cli.get(), &cmd), TDU_ERR_ILLEGAL_STATE);
    // A schedule of no entries.
    EXPECT_EQ(cli_send_stream_control(cli.get(), nullptr, 0), 0);
    EXPECT_EQ(cli_send_stream_control(cli.get(), nullptr, -1), TDU_ERR_ILLEGAL_ARGUMENT);
    // Still the one command from the 1020-byte case: the refusals queued nothing, and neither did
    // the empty schedule, although it returns 0.
    EXPECT_EQ(queued(cli.get()), 1u);
    EXPECT_EQ(acks.acked.load() + acks.reset.load(), 0);

    // Texts the server reads raw.
    struct row {
        const char* name;
        const char* mid;
        const char* gid;
        bool ok;
    };
    // Since the text is not unescaped on the other side, "g;mid=x" would end the gid and add a
    // second mid. Semicolons, backslashes and control characters, 0x7F among them, are therefore
    // refused in each of the three fields. UTF-8 letters pass, and so does an empty group id.
    const row rows[] = {
        {"Take 1", "m-1", "g-1", true}, {"Prise é", "#m:1", "", true}, {"a;b", "m", "g", false},
        {"a", "m\\", "g", false},       {"a", "m", "g\n", false},      {"a\x7f", "m", "g", false},
        {"a", "m\t", "g", false},       {"a", "m", "g;mid=x", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + "|" + r.mid + "|" + r.gid);
        uint32_t before = queued(cli.get());
        int32_t res = cli_send_rec_start(cli.get(), r.name, r.mid, r.gid, &conf, ack_counter::fn, &acks);
        EXPECT_EQ(res, r.ok ? 0 : TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_EQ(queued(cli.get()), before + (r.ok ? 1 : 0));
    }
    // Dropping the channel's queue ends the waiting commands with a result other than 1. Two were
    // queued with the handler, the two accepted rows; the refused ones must not call it even now.
    // The reset runs on the queue that owns the channel.
    dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(cli->ppcp.get()); });
    EXPECT_EQ(acks.reset.load(), 2);
    settle();
}

TEST(cli, close_sends_one_bye) {
    // A BYE of the caller's own is not followed by another.
    {
        scripted_session s;
        EXPECT_EQ(cli_send_bye(s.cli.get(), 3, nullptr, nullptr), 0);
        // Taken after the caller's BYE was queued, so an equal count after the close means that
        // the close added none.
        uint32_t before = queued(s.cli.get());
        ASSERT_TRUE(close_client(s.cli.get()));
        s.closed = true;
        EXPECT_EQ(queued(s.cli.get()), before);
        EXPECT_EQ(s.srv.wait_cmd(PPCP_CMD_BYE).value_or("-"), "res=3");
    }
    // Otherwise the close says BYE 1.
    {
        scripted_session s;
        uint32_t before = queued(s.cli.get());
        ASSERT_TRUE(close_client(s.cli.get()));
        s.closed = true;
        EXPECT_EQ(queued(s.cli.get()), before + 1);
        EXPECT_EQ(s.srv.wait_cmd(PPCP_CMD_BYE).value_or("-"), "res=1");
    }
}

// What no real server sends, from a scripted server.
TEST(cli, refuses_a_server_of_another_major_version) {
    // A WELCOME without a major version is refused in the same way as one with a different major.
    for (const char* welcome : {"maj=2;min=0", "min=9"}) {
        SCOPED_TRACE(welcome);
        scripted_session s;
        s.srv.send(PPCP_CMD_WELCOME, welcome);
        EXPECT_EQ(s.srv.wait_cmd(PPCP_CMD_BYE).value_or("-"), "res=4");
        EXPECT_TRUE(s.log.wait("bye 4"));
        EXPECT_FALSE(s.log.has("welcome"));
        // The refusal's BYE counts: the close sends no other.
        uint32_t before = queued(s.cli.get());
        ASSERT_TRUE(close_client(s.cli.get()));
        s.closed = true;
        EXPECT_EQ(queued(s.cli.get()), before);
    }
}

TEST(cli, version_1_8_marks_modes_above_1080p_unusable) {
    scripted_session s;
    // The modes are announced before the version, so it is the WELCOME that has to go back over
    // the stored list and mark them. 1920x1200 is among the unusable ones because of its height
    // alone; 1920x1080 itself stays usable.
    s.srv.send(PPCP_CMD_SWITCH_CAP, "cap=video(size=1280x720,1920x1080,3840x2160,1920x1200)");
    s.srv.send(PPCP_CMD_WELCOME, "maj=1;min=8");
    ASSERT_TRUE(s.log.wait("welcome"));
    src_conf_switch_cap cap = cli_conf_switch_cap(s.cli.get());
    const src_conf_cam_props& p = cap.cam_props[SRC_CONF_POS_ANY];
    ASSERT_EQ(p.mode_count, 4);
    EXPECT_TRUE(p.modes[0].rec);
    EXPECT_TRUE(p.modes[1].rec);
    EXPECT_FALSE(p.modes[2].rec);
    EXPECT_FALSE(p.modes[3].rec);
    // Another version leaves them.
    scripted_session t;
    t.srv.send(PPCP_CMD_SWITCH_CAP, "cap=video(size=3840x2160)");
    t.srv.send(PPCP_CMD_WELCOME, "maj=1;min=9");
    ASSERT_TRUE(t.log.wait("welcome"));
    EXPECT_TRUE(cli_conf_switch_cap(t.cli.get()).cam_props[SRC_CONF_POS_ANY].modes[0].rec);
}

TEST(cli, old_servers_get_a_product_by_their_audio) {
    struct row {
        const char* before_id_payload; // a CAP or NAME first, or nullptr
        int32_t before_id;
        const char* welcome;
        const char* product; // nullptr: none
    };
    // For a 1.3 server the product follows from whether a CAP with audio came first: "i-vel" with
    // it, "x-ynx" without. A product from NAME takes precedence, and a 1.5 server that names none
    // gets none.
    const row rows[] = {
        {nullptr, 0, "maj=1;min=3", "x-ynx"},
        {"cap=audio(layout=ch),video", PPCP_CMD_CAP, "maj=1;min=3", "i-vel"},
        {"hname=h;prod=p-1", PPCP_CMD_NAME, "maj=1;min=3", "p-1"},
        {nullptr, 0, "maj=1;min=5", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.welcome);
        scripted_session s;
        // Sent ahead of the WELCOME because the product is settled when the version arrives.
        if (r.before_id_payload) s.srv.send(r.before_id, r.before_id_payload);
        s.srv.send(PPCP_CMD_WELCOME, r.welcome);
        ASSERT_TRUE(s.log.wait("welcome"));
        EXPECT_EQ(cli_has_peer_product(s.cli.get()), r.product != nullptr);
        if (r.product) {
            EXPECT_EQ(cli_peer_product(s.cli.get()), r.product);
        }
    }
}

} // namespace

namespace {

// What "rx_queue" writes while the main queue reads: the switch capability,
// its text and the server's product (run under ThreadSanitizer, a missing
// guard shows as a race).
TEST(cli, announced_fields_are_read_while_the_server_writes_them) {
    dispatch_main_init();
    c3_ref<_client> cli = cli_create();
    std::atomic<int> fed{0};
    const int rounds = 200;
    for (int i = 0; i < rounds; i++) {
        // The block captures this reference by value, so the client lives until the block has run.
        // fed is captured by reference and has to stay in scope until the last round.
        c3_ref<_client> keep = cli;
        dispatch_async(udp_con_rx_queue(), [keep, i, &fed] {
            std::string cap = "cap=video(size=" + std::to_string(640 + 2 * i) + "x480)";
            std::string name = "hname=h;prod=p" + std::to_string(i);
            cli_handle_cmd(keep.get(), PPCP_CMD_SWITCH_CAP, reinterpret_cast<const uint8_t*>(cap.data()),
                           static_cast<int32_t>(cap.size()));
            cli_handle_cmd(keep.get(), PPCP_CMD_NAME, reinterpret_cast<const uint8_t*>(name.data()),
                           static_cast<int32_t>(name.size()));
            fed++;
        });
    }
    int32_t widest = 0;
    // The condition itself does the reading: it runs on the main queue again and again while the
    // blocks write on "rx_queue", and it ends once the 200 rounds are counted.
    ASSERT_TRUE(wait_main([&] {
        src_conf_switch_cap cap = cli_conf_switch_cap(cli.get());
        widest = std::max(widest, cap.cam_props[SRC_CONF_POS_ANY].max_size.width);
        (void)cli_conf_switch_cap_text(cli.get());
        (void)cli_peer_product(cli.get());
        return fed.load() == rounds;
    }));
    settle();
    // The blocks ran in order, so the last round must be what remains: i = 199 gives a width of
    // 640 + 2 * 199 = 1038 and the product "p199".
    EXPECT_EQ(cli_conf_switch_cap_text(cli.get()),
              "video(size=" + std::to_string(640 + 2 * (rounds - 1)) + "x480)");
    EXPECT_EQ(cli_peer_product(cli.get()), "p" + std::to_string(rounds - 1));
    // Shows that at least one read returned a decoded size and not just an empty capability.
    EXPECT_GT(widest, 0);
}

} // namespace
