// The camera-side server against a scripted controller over loopback UDP:
// negotiation, the texts the camera sends, the commands it takes and where
// they arrive, and controllers that misbehave.
#include "peer/server/svr.hpp"
#include "support/client_test_util.hpp"
#include "support/server_test_util.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace server_test;

namespace {

// NaN marks a place in the pan, tilt and zoom values that has no value. It never compares equal to
// anything, itself included, so the tests compare such values only as printed text ("nan").
constexpr float NaN = __builtin_nanf("");

// A command that every state accepts and that reaches the delegate: once its
// line is logged, every command sent before it has been handled.
void marker(test_controller& ctl, call_log& log, int32_t n) {
    // The offset of 1000 keeps a marker's line apart from the small BYE reasons the tests send
    // themselves, such as "bye 1". The wait leaves the line in the log, so a later take() still
    // returns it as the last entry.
    ctl.send(PPCP_CMD_BYE, "res=" + std::to_string(1000 + n));
    // A failed ASSERT in a helper returns from the helper only. The test that called marker goes
    // on, and its own comparison of the log then fails too.
    ASSERT_TRUE(log.wait("bye " + std::to_string(1000 + n)));
}

// The last five fields are the flags expected after the HELLO. They are compared for refused
// versions as well, because the server sets them before it turns a controller away.
struct hello_case {
    const char* payload;
    bool accepted;
    uint8_t vu, mfar, cswitch, dsrplus, oldcc;
};

// All cases share one connection, so each one must put the server back to waiting before the next
// HELLO: a HELLO that comes while another is being answered is ignored. Either branch first waits
// for the effect of its own HELLO, the "hello" line or the BYE, and only then are the flags read.
TEST(svr_hello, version_decides_welcome_or_bye_and_the_feature_flags) {
    const hello_case cases[] = {
        {"", false, 0, 0, 0, 0, 1},               // no version at all
        {"maj=0;min=9", false, 1, 1, 1, 1, 0},    // minor > 8 without major: no old format
        {"maj=-1;min=0", false, 0, 0, 0, 0, 1},   //
        {"maj=1;min=0", true, 0, 0, 0, 0, 1},     // the first version
        {"maj=1;min=2", true, 1, 1, 0, 0, 1},     //
        {"maj=1;min=5", true, 1, 1, 1, 0, 1},     // MultiFAR and ConfSwitch, no DownscaleRPlus
        {"maj=1;min=7", true, 1, 1, 1, 1, 1},     // the last minor with the old format
        {"maj=1;min=8", true, 1, 1, 1, 1, 0},     //
        {"maj=1;min=9", true, 1, 1, 1, 1, 0},     // this server's own version
        {"maj=2;min=0", false, 1, 1, 1, 1, 0},    // every flag, still refused
        {"min=9;maj=1;x=y", true, 1, 1, 1, 1, 0}, // order and extra keys do not matter
        {"maj=99999999999999999999;min=1", false, 1, 1, 1, 1, 0}, // clamped, refused
    };
    session f;
    test_controller& ctl = f.ctl;
    // Numbers the refusals received so far. The second argument of wait_cmd is a zero-based index
    // among the received commands of that id, so the first refused case waits for BYE 0 and the
    // second for BYE 1. Without it a later case would be satisfied by an earlier BYE.
    size_t byes = 0;
    for (const hello_case& c : cases) {
        SCOPED_TRACE(c.payload);
        ctl.send(PPCP_CMD_HELLO, c.payload);
        if (c.accepted) {
            ASSERT_TRUE(f.log.wait("hello"));
            EXPECT_EQ(f.svr->state.load(), PEER_STATE_HELLO_TAKEN);
        } else {
            auto bye = ctl.wait_cmd(PPCP_CMD_BYE, byes++);
            ASSERT_TRUE(bye);
            EXPECT_EQ(*bye, "res=4");
            EXPECT_EQ(f.svr->state.load(), PEER_STATE_WAIT_HELLO);
            EXPECT_FALSE(f.log.has("hello"));
        }
        EXPECT_EQ(f.svr->vumeter_rt_data.load(), c.vu);
        EXPECT_EQ(f.svr->multi_far.load(), c.mfar);
        EXPECT_EQ(f.svr->conf_switch.load(), c.cswitch);
        EXPECT_EQ(f.svr->downscale_rplus.load(), c.dsrplus);
        EXPECT_EQ(f.svr->old_cc_format.load(), c.oldcc);
        svr_disconnect(f.svr.get());
        ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
        // Empties the log, so that the next case's wait for "hello" cannot be met by this case's
        // line and a refused case can assert that there is none.
        f.log.take();
    }
}

// That the second HELLO did nothing is shown by order: the marker sent after it arrives with no
// other "hello" in between. Taking the log there also makes the later wait for "hello" depend on
// the HELLO sent once connected.
TEST(svr_hello, repeated_hello_is_ignored_while_waiting_and_renegotiates_when_connected) {
    session f;
    test_controller& ctl = f.ctl;
    ctl.hello(1, 9);
    ASSERT_TRUE(f.log.wait("hello"));
    ctl.hello(1, 3); // state 2: ignored, the version stays 1.9
    marker(ctl, f.log, 1);
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{"hello", "bye 1001"}));
    EXPECT_EQ(f.svr->peer_minor.load(), 9);

    svr_welcome(f.svr.get());
    auto welcome = ctl.wait_cmd(PPCP_CMD_WELCOME);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(*welcome, "maj=1;min=9");
    ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_CONNECTED; }));

    ctl.hello(1, 4); // connected: a new negotiation
    ASSERT_TRUE(f.log.wait("hello"));
    EXPECT_EQ(f.svr->state.load(), PEER_STATE_HELLO_TAKEN);
    // Minor 9 had both conf_switch and downscale_rplus, while minor 4 has only the first. The
    // cleared second flag shows that the flags were worked out anew and not kept from the first
    // negotiation.
    EXPECT_EQ(f.svr->peer_minor.load(), 4);
    EXPECT_TRUE(f.svr->conf_switch.load());
    EXPECT_FALSE(f.svr->downscale_rplus.load());
}

TEST(svr_hello, a_welcome_after_the_controller_left_changes_nothing) {
    session f;
    test_controller& ctl = f.ctl;
    ctl.hello(1, 9);
    ASSERT_TRUE(f.log.wait("hello"));
    svr_disconnect(f.svr.get());
    // The disconnect takes effect on the server's side after the call returns, so it gets time to
    // finish before the command counter is read.
    settle();
    // Every command put in the channel takes the next tx_seq, so an unchanged value shows that
    // nothing was queued, even if it could not have been delivered.
    uint32_t queued = f.svr->ppcp->tx_seq.load();
    svr_welcome(f.svr.get()); // the controller is gone by now
    settle();
    EXPECT_EQ(f.svr->state.load(), PEER_STATE_WAIT_HELLO);
    EXPECT_EQ(f.svr->ppcp->tx_seq.load(), queued); // no WELCOME either
}

TEST(svr_hello, welcome_leaves_before_the_commands_queued_after_it) {
    // A controller learns the version and the switching mode from WELCOME:
    // NAME, CAP and SWITCH_CAP sent right after welcoming come after it.
    session f;
    test_controller& ctl = f.ctl;
    ctl.hello(1, 9);
    ASSERT_TRUE(f.log.wait("hello"));
    svr_welcome(f.svr.get());
    svr_send_name(f.svr.get(), "studio", "Front", nullptr, false);
    svr_send_cap(f.svr.get());
    svr_send_swtch_cap(f.svr.get(), "video(size=1280x720)");
    // SWITCH_CAP is queued last and commands arrive in order, so once it is here the three before
    // it are here as well and the list of ids is complete.
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_SWITCH_CAP));
    std::vector<int32_t> ids;
    for (const received_cmd& c : ctl.all())
        ids.push_back(c.id);
    EXPECT_EQ(ids,
              (std::vector<int32_t>{PPCP_CMD_WELCOME, PPCP_CMD_NAME, PPCP_CMD_CAP, PPCP_CMD_SWITCH_CAP}));
    EXPECT_EQ(f.svr->state.load(), PEER_STATE_CONNECTED);
}

// Whether text is whole UTF-8 (no character cut).
bool whole_utf8(const std::string& t) {
    for (size_t i = 0; i < t.size();) {
        uint8_t b = static_cast<uint8_t>(t[i]);
        // The first byte of a character gives its length: 0xC3 announces two bytes. A byte from
        // 0x80 to 0xBF cannot start a character and gives 0, which fails, as does a length that
        // runs past the end. "\xc3\xa9" passes, while "\xc3" alone fails because 0 + 2 > 1. Only
        // this structure is checked, not which characters the bytes encode.
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > t.size()) return false;
        for (size_t k = 1; k < len; k++)
            if ((static_cast<uint8_t>(t[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The text of a NAME is held to 511 bytes. The cases check how that room is divided between the
// two names, and that a cut falls neither inside an escaped pair nor inside a character, while the
// items after the names stay whole.
TEST(svr_texts, names_too_long_for_one_command_are_cut_and_sent) {
    session f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    std::string e_acute = "\xc3\xa9";
    std::string accents;
    for (int i = 0; i < 300; i++)
        accents += e_acute;
    // An empty host_out means that the exact host text is not compared. Those cases are covered by
    // the checks on pairs and character length further down.
    struct name_case {
        std::string host, source;
        const char* product;
        bool msrc;
        std::string host_out, source_out; // the values as sent (escaped)
    };
    const std::string tail = ";msrc=1;prod=x-prod";
    // The keys "hname=" and ";sname=" take 6 + 7 = 13 bytes. In the first case the tail takes 19
    // and "Front" 5, which leaves 511 - 13 - 19 - 5 = 474 for the host. With two long names and no
    // tail, 511 - 13 = 498 is split into 249 each.
    const name_case cases[] = {
        // A long host name leaves the source name whole and the items after it.
        {std::string(600, 'h'), "Front", "x-prod", true, std::string(511 - 13 - tail.size() - 5, 'h'),
         "Front"},
        // Two long names share the room.
        {std::string(600, 'h'), std::string(600, 's'), nullptr, false, std::string(249, 'h'),
         std::string(249, 's')},
        // Escaped pairs are never split.
        {std::string(300, ';'), "x", nullptr, false, "", "x"},
        // A name of two-byte characters is cut between characters.
        {accents, "x", nullptr, false, "", "x"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const name_case& c = cases[i];
        SCOPED_TRACE(i);
        svr_send_name(f.svr.get(), c.host.c_str(), c.source.c_str(), c.product, c.msrc);
        auto got = ctl.wait_cmd(PPCP_CMD_NAME, i);
        ASSERT_TRUE(got);
        EXPECT_LE(got->size(), 511u);
        EXPECT_TRUE(whole_utf8(*got));
        ASSERT_EQ(got->rfind("hname=", 0), 0u);
        // Finds the real separator even when the host consists of semicolons: those are sent as
        // "\;", so none of them is directly followed by "sname=".
        size_t sname = got->find(";sname=");
        ASSERT_NE(sname, std::string::npos);
        std::string host_out = got->substr(6, sname - 6);
        if (!c.host_out.empty()) {
            EXPECT_EQ(host_out, c.host_out);
        }
        if (c.host[0] == ';') {
            // Each semicolon is sent as two bytes, so 300 of them need 600. The room is 511 - 13 -
            // 1 = 497, an odd number, and a cut that ignored pairs would leave a lone backslash
            // that escapes the separator.
            EXPECT_EQ(host_out.size() % 2, 0u);
            EXPECT_EQ(host_out.find_first_not_of("\\;"), std::string::npos);
        }
        if (c.host == accents) {
            EXPECT_EQ(host_out.size(), 496u); // 248 whole characters in 497 bytes
        }
        std::string rest = got->substr(sname + 7);
        // The rest must match exactly: the source name uncut or cut as expected, then msrc and
        // prod in that order, each present only if it was given.
        std::string expected_rest = c.source_out + (c.msrc ? ";msrc=1" : "") +
                                    (c.product ? std::string(";prod=") + c.product : std::string());
        EXPECT_EQ(rest, expected_rest);
    }
}

// These texts are the wire format that controllers parse, so they are compared as literals and not
// built with the encoders under test.
TEST(svr_texts, name_cap_and_switch_cap_byte_for_byte) {
    session f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);

    svr_send_name(f.svr.get(), "host;1", "Cam\\A", "x-prod", true);
    svr_send_name(f.svr.get(), "studio", "Front", nullptr, false);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_NAME, 0), "hname=host\\;1;sname=Cam\\\\A;msrc=1;prod=x-prod");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_NAME, 1), "hname=studio;sname=Front");

    struct cap_case {
        std::function<void(_svr*)> set;
        const char* expected;
    };
    // An item whose field is zero or out of use is left out: a pixel ratio of 1 or a negative
    // field of view adds nothing. A known ratio is written as a fraction (1.6 becomes 8:5) and
    // another as a decimal (2.35), and 60.4 degrees becomes 60. Video without details has no
    // parentheses. The semicolons inside them are escaped, since the whole text is the value of
    // "cap".
    const cap_case caps[] = {
        {[](_svr* s) {
             s->provides_video = true, s->frame_width = 1280, s->frame_height = 720;
             s->frame_aspect_ratio = 16.0f / 9.0f, s->camera_position = 2, s->field_of_view = 60.4f;
         },
         "cap=video(w=1280\\;h=720\\;far=16:9\\;pos=front\\;fov=60)"},
        {[](_svr* s) { s->provides_audio = true, s->stereo = true, s->provides_video = true; },
         "cap=audio(layout=ch,st),video"},
        {[](_svr* s) {
             s->provides_audio = true, s->provides_video = true, s->pixel_aspect_ratio = 1.2f;
             s->frame_aspect_ratio = 4.0f / 3.0f, s->camera_position = 1;
         },
         "cap=audio(layout=ch),video(far=4:3\\;par=1.2\\;pos=back)"},
        {[](_svr* s) {
             s->provides_video = true, s->frame_aspect_ratio = 1.6f, s->pixel_aspect_ratio = 59.0f / 54.0f;
             s->camera_position = 7, s->is_multi_src = true, s->system_rotation = 90;
         },
         "cap=video(far=8:5\\;par=59:54\\;pos=unknown),msrc,srot(ang=90)"},
        {[](_svr* s) {
             s->provides_video = true, s->frame_aspect_ratio = 2.35f, s->pixel_aspect_ratio = 12.0f / 11.0f;
         },
         "cap=video(far=2.35\\;par=12:11)"},
        {[](_svr* s) { s->provides_video = true, s->pixel_aspect_ratio = 1, s->field_of_view = -3; },
         "cap=video"},
        {[](_svr*) {}, "cap="},
    };
    for (size_t i = 0; i < std::size(caps); i++) {
        _svr* s = f.svr.get();
        // The fields belong to the server and survive from one case to the next, so all of them
        // are cleared first. Otherwise an item of the previous case would show up in this one's
        // text.
        s->provides_audio = s->provides_video = s->stereo = s->is_multi_src = false;
        s->frame_width = s->frame_height = s->camera_position = s->system_rotation = 0;
        s->frame_aspect_ratio = s->pixel_aspect_ratio = s->field_of_view = 0;
        caps[i].set(s);
        svr_send_cap(s);
        // Also keeps the next case from clearing the fields before svr_send_cap has made its text:
        // once the CAP has arrived, the fields are free to change.
        auto got = ctl.wait_cmd(PPCP_CMD_CAP, i);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, caps[i].expected) << i;
    }

    svr_send_swtch_cap(f.svr.get(), "video(size=1280x720;ds=r+),vstream(size=1280x720;qmode=hq;vfr=30)");
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_SWITCH_CAP),
              "cap=video(size=1280x720\\;ds=r+),vstream(size=1280x720\\;qmode=hq\\;vfr=30)");
    // The length of a command has ten bits, so 1023 bytes is the most it can state, and 1100
    // cannot be sent.
    std::string huge(1100, 'v');
    svr_send_swtch_cap(f.svr.get(), huge.c_str()); // does not fit: not sent
    svr_send_conf_switch_ack(f.svr.get());
    // The acknowledgement was queued after the oversized text. Its arrival proves that the text is
    // not merely late, so a count of one SWITCH_CAP means that it was dropped whole and did not
    // block what followed.
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_SWITCH_ACK), "");
    EXPECT_EQ(ctl.count(PPCP_CMD_SWITCH_CAP), 1u);

    int32_t rot = 270;
    svr_send_srot_state(f.svr.get(), rot);
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_SYSTEM_ROTATION), "ddrot=270");
}

// The expected texts come from the same encoders the server uses. This test is therefore about
// which generation is chosen and how the text is wrapped, not about the encoding itself.
TEST(svr_texts, control_capabilities_and_states_in_the_controllers_generation) {
    cc_cap cap;
    cc_cap_reset(&cap);
    cap.focus = 1 | 2 | 8;
    cap.expo = 1 | 0x20;
    cap.expo_bias_min = -2, cap.expo_bias_max = 2;
    cap.torch = 1;
    cc_cmd state;
    cc_cmd_reset(&state);
    state.focus_mode = 1, state.focus_level = 0.25f, state.torch_mode = 2, state.seq = 7;
    char n1[1024], n2[1024], n1s[1024], n2s[1024];
    cc_n1_cap_encode(&cap, n1, sizeof n1);
    cc_n2_cap_encode(&cap, n2, sizeof n2);
    cc_n1_cmd_encode(&state, n1s, sizeof n1s);
    cc_n2_cmd_encode(&state, n2s, sizeof n2s);
    char n2_escaped[1024];
    // The second generation's text contains characters that separate items, so it is escaped
    // before it becomes the value of "cap". The first generation's text goes in as it is.
    ppcp_par_enc_val(n2_escaped, sizeof n2_escaped, n2);

    // The old format ends with minor 7, so 7 and 9 lie on either side of the change. Each gets a
    // session of its own and thereby its own count of received commands, which lets every wait
    // take the first one.
    for (int32_t minor : {7, 9}) {
        SCOPED_TRACE(minor);
        session f;
        test_controller& ctl = f.ctl;
        f.admit(ctl, minor);
        svr_send_cc_cap(f.svr.get(), &cap);
        svr_send_cc_state(f.svr.get(), &state);
        if (minor == 7) {
            EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_CC_CAP), std::string("cap=") + n1);
            EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_CC_STATE), n1s);
        } else {
            EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_CC_CAP), std::string("class=n2;cap=") + n2_escaped);
            EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_CC_STATE), n2s);
        }

        // From here on nothing depends on the version: audio and camera movement have one format,
        // and both rounds expect the same texts.
        ac_cap acap{2, {1, 0, 0}};
        ac_cmd astate{0.5f, 3};
        char atext[128];
        ac_cap_encode(&acap, atext, sizeof atext);
        svr_send_ac_cap(f.svr.get(), &acap);
        EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_AC_CAP), std::string("cap=") + atext);
        svr_send_ac_state(f.svr.get(), &astate);
        EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_AC_STATE), "igain=0.5;seq=3");

        ptz_cap pcap{PTZ_CAP_ZOOM | PTZ_CAP_ZOOM_RATE, 3, 6};
        char ptext[128], pesc[128];
        ptz_cap_encode(&pcap, ptext, sizeof ptext);
        ppcp_par_enc_val(pesc, sizeof pesc, ptext);
        svr_send_ptz_cap(f.svr.get(), &pcap);
        EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PTZ_CAP), std::string("cap=") + pesc);
        ptz_state pstate{2, NaN};
        char stext[128];
        ptz_state_encode(&pstate, stext, sizeof stext);
        EXPECT_EQ(svr_send_ptz_state(f.svr.get(), &pstate, nullptr, nullptr), 0);
        EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_PTZ_STATE), stext);
    }
}

TEST(svr_commands, wrong_state_commands_are_ignored_until_welcome) {
    session f;
    test_controller& ctl = f.ctl;
    // One payload serves all of these, since the state alone must decide. It holds valid items for
    // a removal request, so that command cannot be passed over merely for being empty.
    const int32_t connected_only[] = {PPCP_CMD_LIVE_ON,     PPCP_CMD_LIVE_OFF,   PPCP_CMD_LIVE_PREV,
                                      PPCP_CMD_REC_ON,      PPCP_CMD_REC_OFF,    PPCP_CMD_STREAM_REQ,
                                      PPCP_CMD_STREAM_STOP, PPCP_CMD_REMOVE_REQ, PPCP_CMD_CC_CMD,
                                      PPCP_CMD_AC_CMD,      PPCP_CMD_SWITCH_REQ};
    for (int32_t id : connected_only)
        ctl.send(id, "mid=A;type=lite;sig=1");
    ctl.send(PPCP_CMD_ANGLE, le32(90));
    ctl.send(PPCP_CMD_STREAM_CONTROL, bytes(8, 1));
    ctl.send(PPCP_CMD_NAME, "hname=early"); // NAME needs a HELLO first
    marker(ctl, f.log, 1);
    EXPECT_EQ(f.log.take(), std::vector<std::string>{"bye 1001"});

    ctl.hello(1, 9);
    ASSERT_TRUE(f.log.wait("hello"));
    for (int32_t id : connected_only)
        ctl.send(id, "mid=A;type=lite;sig=1");
    ctl.send(PPCP_CMD_NAME, "hname=taken");
    // BYE is accepted in every state, so the marker works here as it did before the HELLO. Between
    // the two markers only NAME has gained effect, and the commands for a connected controller are
    // still dropped.
    marker(ctl, f.log, 2);
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{"hello", "name taken", "bye 1002"}));

    svr_welcome(f.svr.get());
    ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_CONNECTED; }));
    ctl.send(PPCP_CMD_LIVE_ON);
    ASSERT_TRUE(f.log.wait("live_on"));
}

// expected is a bare pointer, so a string it is taken from must outlive the table.
struct command_case {
    int32_t id;
    bytes payload;
    const char* expected; // nullptr: ignored
};

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Writes each field as 16 bits, low byte first: 3000 is 0x0BB8 and becomes B8 0B. Four fields,
// eight bytes, make one schedule entry, so a payload whose length is not a multiple of eight is no
// schedule.
bytes schedule_bytes(std::initializer_list<uint16_t> fields) {
    bytes b;
    for (uint16_t v : fields) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
}

TEST(svr_commands, reach_the_delegate_with_their_values_on_rx_queue) {
    rec_conf rc{};
    rc.magic = REC_CONF_MAGIC;
    rc.v_fragment_interval = NaN, rc.v_gop_duration = NaN;
    rec_conf_decode(&rc, "fmt=seg;vbr=4000000", -1);
    char rc_text[256];
    rec_conf_encode(&rc, rc_text, sizeof rc_text);
    // Starts from the same values as rc above, so the two expected texts differ only by the items
    // decoded into rc. This one is what an empty REC_ON must give.
    rec_conf none{};
    none.magic = REC_CONF_MAGIC;
    none.v_fragment_interval = NaN, none.v_gop_duration = NaN;
    char none_text[256];
    rec_conf_encode(&none, none_text, sizeof none_text);
    src_conf sc;
    src_conf_decode(&sc, "pos=front;size=1280x720;fps=30;v", -1);
    char sc_text[256];
    src_conf_encode(&sc, sc_text, sizeof sc_text);
    // The server decodes the text it receives and the log encodes it again. The expected line goes
    // through the same round, because encoding a second time need not give back the first text
    // letter for letter.
    src_conf sc_round;
    src_conf_decode(&sc_round, sc_text, -1);
    char sc_round_text[256];
    src_conf_encode(&sc_round, sc_round_text, sizeof sc_round_text);

    // REC_ON's texts are written unescaped: a name that ends in a backslash
    // still leaves the media id its own item.
    const std::string rec_line = std::string("start_rec Take\\|ABC|G1|") + rc_text;
    const std::string rec_none = std::string("start_rec (null)|(null)|(null)|") + none_text;
    const std::string switch_line = std::string("conf_switch ") + sc_round_text;
    // Escapes count in NAME, where "Studio\;A" is one name, but not in REC_ON, where the backslash
    // belongs to the name and the semicolon ends it. A signature follows C notation and is kept in
    // 32 signed bits: 0x1A is 26, 010 is 8 and 4294967295 is -1. Missing texts reach REC_ON's
    // callee as null, but a removal without a media id gets an empty one.
    const command_case cases[] = {
        {PPCP_CMD_LIVE_ON, {}, "live_on"},
        {PPCP_CMD_LIVE_OFF, {}, "live_off"},
        {PPCP_CMD_LIVE_PREV, {}, "live_prev"},
        {PPCP_CMD_REC_OFF, {}, "stop_rec"},
        {PPCP_CMD_STREAM_STOP, {}, "stream_stop"},
        {PPCP_CMD_STREAM_STAT, text("x=1"), nullptr},
        {PPCP_CMD_ANGLE, le32(90), "angle 90"},
        {PPCP_CMD_ANGLE, le32(-2), "angle -2"},
        {PPCP_CMD_ANGLE, bytes{1, 0, 0, 0, 0}, nullptr}, // 5 bytes
        {PPCP_CMD_ANGLE, bytes{1, 0, 0}, nullptr},
        {PPCP_CMD_REC_ON, text("name=Take\\;mid=ABC;gid=G1;fmt=seg;vbr=4000000"), rec_line.c_str()},
        {PPCP_CMD_REC_ON, {}, rec_none.c_str()},
        {PPCP_CMD_REMOVE_REQ, text("mid=M1;type=lite;sig=0x1A"), "remove_req M1 1 26"},
        {PPCP_CMD_REMOVE_REQ, text("mid=M2;type=full;sig=4294967295"), "remove_req M2 0 -1"},
        {PPCP_CMD_REMOVE_REQ, text("mid=M3;sig=010"), "remove_req M3 0 8"},
        {PPCP_CMD_REMOVE_REQ, text("mid=M4;type=lite;sig=-2"), "remove_req M4 1 -2"}, // "%d" form
        {PPCP_CMD_REMOVE_REQ, text("type=lite;sig=1"), "remove_req  1 1"}, // no media id: passed on
        {PPCP_CMD_STREAM_CONTROL, schedule_bytes({100, 0, 40, 3000, 500, 1, 20, 2500}),
         "stream_control 2 100/0/40/3000 500/1/20/2500"},
        {PPCP_CMD_STREAM_CONTROL, bytes(12, 1), nullptr},
        {PPCP_CMD_STREAM_CONTROL, {}, nullptr},
        {PPCP_CMD_AC_CMD, text("igain=0.25;seq=5"), "ac_cmd 0.25 5"},
        {PPCP_CMD_AC_CMD, text("igain=loud"), "ac_cmd nan 0"},
        {PPCP_CMD_SWITCH_REQ, text(sc_text), switch_line.c_str()},
        {PPCP_CMD_NAME, text("hname=Studio\\;A;prod=zz"), "name Studio;A"},
        {PPCP_CMD_NAME, text("prod=only"), nullptr},
    };
    session f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    int32_t n = 0;
    for (const command_case& c : cases) {
        SCOPED_TRACE(std::string(ppcp_cmd_name(c.id)) + " " + str(c.payload));
        ctl.send(c.id, c.payload);
        // Bounds each case: an ignored command leaves the marker as the only line, so silence can
        // be checked without waiting for a timeout.
        marker(ctl, f.log, ++n);
        std::vector<std::string> expected;
        if (c.expected) expected.push_back(c.expected);
        expected.push_back("bye " + std::to_string(1000 + n));
        {
            // The server's queue appends to the log, so its fields are read under the lock. This
            // session has no delegate queue, hence every call, the marker's included, must have
            // been made on "rx_queue".
            std::lock_guard<std::mutex> g(f.log.lock);
            for (bool rx : f.log.on_rx)
                EXPECT_TRUE(rx);
        }
        EXPECT_EQ(f.log.take(), expected);
    }
    // The last case, "prod=only", made no call for want of a host name, yet its product was stored
    // and replaced the "zz" of the case before it.
    EXPECT_STREQ(f.svr->peer_product, "only");
}

TEST(svr_commands, camera_control_is_read_in_the_controllers_generation) {
    cc_cmd cmd;
    cc_cmd_reset(&cmd);
    cmd.focus_mode = 1, cmd.expo_mode = 2, cmd.wbal_mode = 3, cmd.seq = 9;
    char n1[512], n2[512];
    cc_n1_cmd_encode(&cmd, n1, sizeof n1);
    cc_n2_cmd_encode(&cmd, n2, sizeof n2);
    // 7 is the last minor with the first generation and 8 the first without it, so a limit that is
    // off by one fails here.
    for (int32_t minor : {7, 8}) {
        SCOPED_TRACE(minor);
        session f;
        test_controller& ctl = f.ctl;
        f.admit(ctl, minor);
        ctl.send(PPCP_CMD_CC_CMD, minor == 7 ? n1 : n2);
        // What the controller meant, in the second generation.
        cc_cmd meant;
        // The first generation's text is decoded and then encoded in the second, so whatever the
        // older text does not carry is missing from the expected line too. With minor 8 the
        // command is compared directly.
        cc_n1_cmd_decode(&meant, n1, -1);
        char expected[512];
        cc_n2_cmd_encode(minor == 7 ? &meant : &cmd, expected, sizeof expected);
        ASSERT_TRUE(f.log.wait(std::string("cc_cmd ") + expected));
    }
}

TEST(svr_stream, request_passes_the_default_schedule_then_the_parameters) {
    const std::string schedule = "stream_control 4 0/0/32/2000 2000/0/24/1000 2000/0/16/500 2000/0/8/100";
    struct stream_case {
        const char* payload;
        const char* expected;
    };
    // The numbers logged are quality, width, height, downscale and encoding. "hq" gives 2 and "lq"
    // 0, the same as no quality at all. "avc" is 2, "vp8" 1, and an unknown encoding 0. A size
    // without its second half counts as none (0 0), and "r+" gives a downscale of 0.
    const stream_case cases[] = {
        {"enc=avc;maxsize=1280x720;qmode=hq", "stream_req 2 1280 720 0 2 sender"},
        {"enc=vp8;ds=2;qmode=lq", "stream_req 0 0 0 2 1 sender"},
        {"maxsize=12x;enc=h265;ds=r+", "stream_req 0 0 0 0 0 sender"},
        {"", "stream_req 0 0 0 0 0 sender"},
    };
    for (bool with_queue : {false, true}) {
        SCOPED_TRACE(with_queue);
        session f(with_queue ? dispatch_get_main_queue() : nullptr);
        test_controller& ctl = f.ctl;
        f.admit(ctl);
        for (const stream_case& c : cases) {
            SCOPED_TRACE(c.payload);
            ctl.send(PPCP_CMD_STREAM_REQ, c.payload);
            // The request is the last of the three calls, so once it is logged both schedules are
            // in the log as well.
            ASSERT_TRUE(f.log.wait(c.expected));
            std::lock_guard<std::mutex> g(f.log.lock);
            EXPECT_EQ(f.log.lines, (std::vector<std::string>{schedule, schedule, c.expected}));
            // The first schedule always comes on "rx_queue"; the rest on the
            // delegate's queue when it has one.
            EXPECT_EQ(f.log.on_rx, (std::vector<bool>{true, !with_queue, !with_queue}));
            // lines and on_rx run in parallel, one entry each per call, so they are cleared
            // together under the same lock.
            f.log.lines.clear();
            f.log.on_rx.clear();
        }
    }
}

TEST(svr_ptz, changed_values_reach_the_delegate_on_rx_queue) {
    session f;
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    ctl.send_rtv({0, NaN, NaN, NaN}); // 0 is the value from creation: no change
    marker(ctl, f.log, 1);
    EXPECT_EQ(f.log.take(), std::vector<std::string>{"bye 1001"});

    ctl.send_rtv({NaN, NaN, 0.5f, 2.0f});
    ASSERT_TRUE(f.log.wait("ptz_rtv nan nan 0.5 2"));
    {
        std::lock_guard<std::mutex> g(f.log.lock);
        EXPECT_TRUE(f.log.on_rx.back());
    }
    ctl.send_rtv({NaN, NaN, 0.5f, 2.0f}); // the same again: nothing
    marker(ctl, f.log, 2);
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{"ptz_rtv nan nan 0.5 2", "bye 1002"}));

    svr_send_conf_switch_ack(f.svr.get()); // forgets the last values
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_SWITCH_ACK));
    ctl.send_rtv({NaN, NaN, 0.5f, 2.0f});
    // The first place shows the 0 sent at the start of the test. It was no change then, but with
    // the last values forgotten it is reported. The second place never got a value and stays nan.
    ASSERT_TRUE(f.log.wait("ptz_rtv 0 nan 0.5 2"));
}

// While a state is unacknowledged, a newer one waits, and a still newer one replaces it. Of s1, s2
// and s3 the controller thus gets 1000 at once and 3000 after its acknowledgement, and 2000 is
// never sent. An invalid state is dropped without disturbing the one that waits.
TEST(svr_states, storage_and_battery_keep_one_command_in_flight) {
    session f;
    test_controller& ctl = f.ctl;
    rmon_storage_state early{100, 200};
    svr_send_storage_state(f.svr.get(), &early); // no controller yet: dropped
    f.admit(ctl);
    ctl.pump_off(); // the controller stops acknowledging

    auto storage_text = [](int64_t free_size, int64_t used) {
        rmon_storage_state s{free_size, used};
        char t[256];
        rmon_storage_state_encode(&s, t, sizeof t);
        return std::string(t);
    };
    rmon_storage_state s1{1000, 1}, s2{2000, 2}, s3{3000, 3}, bad{-1, 5};
    svr_send_storage_state(f.svr.get(), &s1);
    svr_send_storage_state(f.svr.get(), &s2);
    svr_send_storage_state(f.svr.get(), &bad); // ignored
    svr_send_storage_state(f.svr.get(), &s3);
    rmon_battery_state b0{0, NaN}, b1{1, 0.5f};
    svr_send_battery_state(f.svr.get(), &b0); // ignored
    svr_send_battery_state(f.svr.get(), &b1);
    // Being the first storage state received, it also shows that the one sent before any
    // controller was there has not been kept for later.
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STORAGE_STATE), storage_text(1000, 1));
    ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_BATTERY_STATE));
    settle();
    EXPECT_EQ(ctl.count(PPCP_CMD_STORAGE_STATE), 1u);

    ctl.pump_on(); // acknowledges: the newest waiting state follows
    EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_STORAGE_STATE, 1), storage_text(3000, 3));
    // Zero means that no storage state is in flight or waiting, so the counts below are final.
    ASSERT_TRUE(wait_main([&] { return f.svr->storage_send_state.load() == 0; }));
    EXPECT_EQ(ctl.count(PPCP_CMD_STORAGE_STATE), 2u);
    EXPECT_EQ(ctl.count(PPCP_CMD_BATTERY_STATE), 1u);
}

TEST(svr_controllers, a_second_controller_waits_until_the_first_leaves) {
    session f;
    test_controller& first = f.ctl;
    f.admit(first);
    EXPECT_STREQ(f.svr->controller_address, "127.0.0.1");

    test_controller second;
    second.connect(f.port, "::1");
    second.hello(1, 9);
    // The first controller is still served after the other's HELLO, and the log up to its marker
    // holds no "hello": the newcomer was not passed on to the delegate.
    first.send(PPCP_CMD_LIVE_OFF);
    ASSERT_TRUE(f.log.wait("live_off"));
    marker(first, f.log, 1);
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{"live_off", "bye 1001"}));

    // Silenced before the disconnect, so that nothing more from it can reach the server and make
    // it the next controller again.
    first.stop();
    svr_disconnect(f.svr.get());
    // The second controller's channel keeps repeating its HELLO: once the
    // server waits again it is adopted, its channel taken from the start.
    ASSERT_TRUE(f.log.wait("hello"));
    EXPECT_STREQ(f.svr->controller_address, "::1");
    svr_welcome(f.svr.get());
    ASSERT_TRUE(second.wait_cmd(PPCP_CMD_WELCOME));
    ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_CONNECTED; }));
    second.send(PPCP_CMD_LIVE_ON);
    ASSERT_TRUE(f.log.wait("live_on"));
}

TEST(svr_controllers, reject_sends_bye_mapped_to_the_controllers_version) {
    struct bye_case {
        int32_t minor;
        int32_t reason;
        const char* expected;
    };
    // Reason 6 is sent as it is from minor 5 on, and reason 5 at minor 4 but not at 2. A
    // controller too old for the reason gets 4 in its place, and 3 needs no mapping.
    const bye_case cases[] = {
        {4, 6, "res=4"}, {5, 6, "res=6"}, {4, 5, "res=5"}, {2, 5, "res=4"}, {9, 3, "res=3"}};
    session f;
    test_controller& ctl = f.ctl;
    size_t n = 0;
    for (const bye_case& c : cases) {
        SCOPED_TRACE(c.minor);
        ctl.hello(1, c.minor);
        ASSERT_TRUE(f.log.wait("hello"));
        f.log.take();
        svr_reject(f.svr.get(), c.reason);
        EXPECT_EQ(*ctl.wait_cmd(PPCP_CMD_BYE, n++), c.expected);
        // The next HELLO has to wait for this: while the rejected one is still being closed, it
        // would be ignored.
        ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
    }
}

TEST(svr_controllers, queued_calls_are_dropped_across_a_disconnect) {
    dispatch_main_init();
    session f(dispatch_get_main_queue());
    test_controller& ctl = f.ctl;
    f.admit(ctl);
    ctl.send(PPCP_CMD_LIVE_ON);
    // Main stays occupied until the server has handled LIVE_ON, so the delegate call is queued on
    // main but has not run. The disconnect then falls between the two, which is the case under
    // test.
    hold_main_until_handled(ctl);
    svr_disconnect(f.svr.get());
    settle();
    settle();
    EXPECT_FALSE(f.log.has("live_on"));
    ctl.hello(1, 9); // calls made after the disconnect go through
    ASSERT_TRUE(f.log.wait("hello"));
}

// A controller restarted on the same address and port numbers its commands
// from 1 again. Once its earlier session is over, however it ended, its
// HELLO begins a new one, as a HELLO from another port would: it is taken,
// the old session's unacknowledged commands are not sent to it, and what
// follows is in order.
TEST(svr_controllers, a_controller_starting_over_on_the_same_port_is_welcomed) {
    enum class end { controller_bye, reject, refused_version };
    struct restart_case {
        const char* name;
        end how;
    };
    const restart_case cases[] = {
        {"the controller says BYE", end::controller_bye},
        {"the server refuses it (not ready)", end::reject},
        {"the server refuses its version", end::refused_version},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        server_fixture f;
        uint16_t port = 0;
        {
            // Lives in a scope of its own: its socket must be closed before the second controller
            // can bind the same port. The port number is therefore read just before the scope
            // ends.
            test_controller first;
            first.connect(f.port);
            if (c.how == end::refused_version) {
                first.hello(2, 0);
                ASSERT_TRUE(first.wait_cmd(PPCP_CMD_BYE));
            } else {
                f.admit(first);
                first.send(PPCP_CMD_LIVE_ON);
                ASSERT_TRUE(f.log.wait("live_on"));
                if (c.how == end::controller_bye) {
                    first.send(PPCP_CMD_BYE, "res=1");
                    ASSERT_TRUE(f.log.wait("bye 1"));
                    svr_disconnect(f.svr.get());
                } else {
                    svr_reject(f.svr.get(), SVR_BYE_NOT_READY);
                    ASSERT_TRUE(first.wait_cmd(PPCP_CMD_BYE));
                }
            }
            ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
            // The old session leaves nothing behind on either side.
            ASSERT_TRUE(first.wait_acked());
            // Commands carry an 8-bit number, while tx_seq goes on counting, so only its low byte
            // is compared: after 300 commands, 300 & 0xFF = 44 is the number to be acknowledged.
            ASSERT_TRUE(wait_main(
                [&] { return f.svr->ppcp->ack_seq.load() == (f.svr->ppcp->tx_seq.load() & 0xFF); }));
            port = first.local_port();
            ASSERT_NE(port, 0);
        }
        f.log.take();

        test_controller again;
        again.connect(f.port, "127.0.0.1", port);
        again.hello(1, 9);
        ASSERT_TRUE(f.log.wait("hello"));
        EXPECT_STREQ(f.svr->controller_address, "127.0.0.1");
        svr_welcome(f.svr.get());
        svr_send_name(f.svr.get(), "studio", "Front", nullptr, false);
        ASSERT_TRUE(again.wait_cmd(PPCP_CMD_NAME));
        std::vector<received_cmd> got = again.all();
        // Exactly WELCOME and NAME, in this order: a command left from the first session would add
        // an entry or come before them.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].id, PPCP_CMD_WELCOME);
        EXPECT_EQ(got[1].id, PPCP_CMD_NAME);
        ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_CONNECTED; }));
        again.send(PPCP_CMD_LIVE_OFF);
        ASSERT_TRUE(f.log.wait("live_off"));
        EXPECT_EQ(f.log.take(), (std::vector<std::string>{"hello", "live_off"}));
        EXPECT_TRUE(again.wait_acked());
    }
}

// One command-only packet carrying one command, built by hand: a
// controller that numbers its commands itself and never waits for
// acknowledgements.
bytes command_datagram(uint8_t seq, int32_t id, const bytes& payload) {
    int32_t len = static_cast<int32_t>(payload.size());
    // A command is a 4-byte head and its payload, filled up to a multiple of four. Five bytes give
    // (5 + 7) & ~3 = 12, that is 4 + 5 and 3 of padding. The word count adds the time word: (4 +
    // 12) / 4 = 4, so the datagram has 16 + 16 = 32 bytes.
    int32_t cmd = (len + 7) & ~3;
    int32_t words = (4 + cmd) / 4;
    bytes d = {0x90,
               0,
               0,
               seq,
               0,
               0,
               0,
               0,
               0x11,
               0x22,
               0x33,
               0x44,
               0x9C,
               0x50,
               static_cast<uint8_t>(words >> 8),
               static_cast<uint8_t>(words)};
    d.insert(d.end(), 4, 0); // time word
    d.push_back(seq);
    d.push_back(static_cast<uint8_t>(id));
    // The length is split into two high bits and a low byte: 1020 is 0x3FC and is written as 03
    // FC. A payload must not exceed 1023 bytes, or its stated length would wrap.
    d.push_back(static_cast<uint8_t>((len >> 8) & 0x03));
    d.push_back(static_cast<uint8_t>(len));
    d.insert(d.end(), payload.begin(), payload.end());
    d.resize(16 + 4 * static_cast<size_t>(words), 0);
    return d;
}

// Has no pump: it repeats nothing, reads nothing and acknowledges nothing, so a test decides on
// each datagram. Its socket is connected, which for UDP only fixes the destination and keeps the
// same source port for all it sends.
struct raw_controller {
    int sock;
    uint8_t seq = 0;
    explicit raw_controller(uint16_t port) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    ~raw_controller() { close(sock); }
    void send_datagram(const bytes& d) {
        EXPECT_EQ(::send(sock, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    // An ACK carries a number of the other direction and takes none.
    void send(int32_t id, const bytes& payload) {
        // The number is raised before use, so the first command is 1, as the server expects of a
        // new controller. It has eight bits and goes from 255 to 0, which the long run below
        // passes several times.
        send_datagram(command_datagram(id == PPCP_CMD_ACK ? seq : ++seq, id, payload));
    }
};

// A controller's ERROR text is logged as one line with its line ends
// escaped: it cannot forge a line of its own.
TEST(svr_hostile, error_text_is_one_escaped_line) {
    server_fixture f;
    raw_controller bad(f.port);
    bad.send(PPCP_CMD_HELLO, text("maj=1;min=9"));
    ASSERT_TRUE(f.log.wait("hello"));
    tdu_log_capture_start();
    bad.send(PPCP_CMD_ERROR, text("code=5;msg=bad\nFATAL ERROR: main error -1039: assertion [forged]"));
    // The server writes its log on a queue of its own, so the line is awaited before the capture
    // is taken.
    ASSERT_TRUE(wait_main([&] {
        for (const std::string& line : tdu_log_capture_lines())
            if (line.find("REMOTE ERROR") != std::string::npos) return true;
        return false;
    }));
    std::string all = tdu_log_capture_take();
    EXPECT_EQ(all.find("\nFATAL ERROR"), std::string::npos) << all;
    // The line end inside the message has become a backslash and an "n", while the one that closes
    // the expected text is real: the whole message stays on a single line.
    EXPECT_NE(all.find("peer: REMOTE ERROR 5: bad\\nFATAL ERROR: main error -1039: assertion [forged]\n"),
              std::string::npos)
        << all;
}

// Whatever a controller sends, the server goes on and serves the next one.
TEST(svr_hostile, nothing_a_controller_sends_stops_the_server) {
    // A transfer asked for makes the server look for the media in the media
    // folder: the test's own, not one in the home folder of whoever runs it.
    ASSERT_FALSE(client_test::media_dir().empty());
    server_fixture f;
    {
        raw_controller bad(f.port);
        int32_t n = 0;
        // Does for the hand-made controller what marker does for the other: when its own BYE is
        // logged, everything sent before it has been handled. The count n rises each time, so an
        // earlier line cannot satisfy the wait.
        auto sync = [&] {
            n++;
            bad.send(PPCP_CMD_BYE, text("res=" + std::to_string(1000 + n)));
            ASSERT_TRUE(f.log.wait("bye " + std::to_string(1000 + n)));
        };
        // Brings the hand-made controller back to connected. The state is
        // read only once everything sent before has been handled: a HELLO
        // still in flight would change it after the read.
        auto connect = [&] {
            sync();
            // Handles each state it may find: a waiting server gets a HELLO and then the welcome,
            // one that has taken a HELLO only the welcome, and a connected one passes straight
            // through the last wait.
            if (f.svr->state.load() == PEER_STATE_WAIT_HELLO) {
                bad.send(PPCP_CMD_HELLO, text("maj=1;min=9"));
                sync();
            }
            if (f.svr->state.load() == PEER_STATE_HELLO_TAKEN) svr_welcome(f.svr.get());
            ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_CONNECTED; }));
        };
        connect();
        const int32_t ids[] = {0,  1,   3,   4,   6,   8,   11,  15,  20,  21,  22, 23, 24,
                               40, 41,  42,  43,  44,  45,  46,  47,  60,  61,  65, 66, 70,
                               79, 100, 108, 110, 112, 113, 114, 115, 116, 200, 255};
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 rng(1234);
        std::vector<bytes> payloads = {
            {},
            text("="),
            text(";;;\\"),
            text("maj=1;min=99999999999999999999999"),
            text("maj=1;min=9;maj=2"),
            text("res=-2147483649;code=0x7fffffffff;msg=\\"),
            text("mid=" + std::string(1000, 'M')),
            text("name=" + std::string(500, 'n') + ";mid=" + std::string(500, '\\')),
            text("maxsize=99999999999x99999999999;ds=-5;enc=" + std::string(900, 'e')),
            text("pub=" + std::string(300, 'p') + ";pkey=k;pval=" + std::string(700, ';')),
        };
        // The largest payload here: with its head it makes 1024 bytes, a multiple of four without
        // padding, and its length still fits in ten bits.
        bytes random(1020);
        for (auto& b : random)
            b = static_cast<uint8_t>(rng());
        payloads.push_back(random);
        for (int32_t id : ids) {
            SCOPED_TRACE(id);
            for (const bytes& p : payloads) {
                bad.send(id, p);
                // A HELLO taken while connected leaves that state, and the next one would then be
                // ignored. Connecting again after each payload makes sure that every one of them
                // is parsed.
                if (id == PPCP_CMD_HELLO) connect();
            }
            sync();
            connect();
        }
        // Datagrams that are not what they claim: bad headers, extension
        // lengths, real-time blocks and command heads.
        for (int i = 0; i < 2000; i++) {
            bytes d(static_cast<size_t>(rng() % 96));
            for (auto& b : d)
                b = static_cast<uint8_t>(rng());
            if (d.size() >= 16 && i % 2) {
                d[0] = 0x90;
                d[12] = 0x9C;
                d[13] = static_cast<uint8_t>(0x40 | (rng() & 0x3F));
                d[14] = 0;
                // Counts the words after the first 16 bytes, and for every third i claims one too
                // many. With 40 bytes and i = 9 it states 24 / 4 + 1 = 7 words, though only 6 are
                // there, so the stated length runs past the end of the datagram.
                d[15] = static_cast<uint8_t>((d.size() - 16) / 4 + (i % 3 == 0));
            }
            bad.send_datagram(d);
            // Lets the server catch up now and then. UDP drops what overflows the socket's buffer,
            // and datagrams lost there would never be parsed.
            if (i % 200 == 0) settle();
        }
        settle();
    }
    // The random traffic may have left the server in any state, so it is made to wait for a
    // controller again before the next one comes.
    svr_disconnect(f.svr.get());
    settle();
    // Throws away whatever the hostile input caused to be logged. A "live_on" among it would
    // satisfy the wait below without the new controller being served.
    f.log.take();

    test_controller good;
    good.connect(f.port, "::1");
    f.admit(good);
    good.send(PPCP_CMD_LIVE_ON);
    ASSERT_TRUE(f.log.wait("live_on"));
    // LIVE_ON has shown that commands still come in, and the CAP shows that the server can still
    // send as well.
    svr_send_cap(f.svr.get());
    ASSERT_TRUE(good.wait_cmd(PPCP_CMD_CAP));
}

} // namespace
