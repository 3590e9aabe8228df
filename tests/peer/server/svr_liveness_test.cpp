// A controller that vanishes without BYE (crash, network loss) must not keep
// the source busy: when someone else knocks, the server probes the connected
// controller and, after the probe time without an answer, takes it as gone.
// Real controllers over loopback UDP; the server's clock is a manual clock,
// moved past the probe time by the test, and every wait is for an event.
#include "peer/server/svr.hpp"
#include "support/server_test_util.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

using namespace server_test;

namespace {

// A server whose owner acts as a source service does: it welcomes every
// HELLO and disconnects on BYE, on the main queue.
struct owner_log : call_log {
    _svr* svr = nullptr;
    static owner_log* of(void* c) { return static_cast<owner_log*>(static_cast<call_log*>(c)); }
};

struct owning_server {
    tdu_manual_clock clock;
    owner_log log;
    _svr_delegate del;
    c3_ref<_svr> svr;
    uint16_t port = 0;

    owning_server() : del(logging_delegate(&log, dispatch_get_main_queue())) {
        dispatch_main_init();
        del.peer_says_hello = [](void* c) {
            owner_log* me = owner_log::of(c);
            me->add("hello " + std::string(me->svr->controller_address));
            svr_welcome(me->svr);
        };
        del.peer_says_bye = [](void* c, int32_t reason) {
            owner_log* me = owner_log::of(c);
            me->add("bye " + std::to_string(reason));
            svr_disconnect(me->svr);
        };
        svr = svr_create(&del, nullptr, &clock);
        log.svr = svr.get();
        port = static_cast<uint16_t>(svr_start(svr.get(), test_first_port()));
    }
    ~owning_server() { stop_server(svr.get()); }
    // The controller says HELLO, is welcomed and gets the source's NAME.
    void admit(test_controller& ctl) {
        ctl.hello(1, 9);
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_WELCOME));
        svr_send_name(svr.get(), "studio", "Front", nullptr, false);
        ASSERT_TRUE(ctl.wait_cmd(PPCP_CMD_NAME));
        ASSERT_TRUE(ctl.wait_acked());
        ASSERT_TRUE(wait_main([&] {
            _ppcp* c = svr->ppcp.get();
            return (c->tx_seq.load() & 0xFF) == (c->ack_seq.load() & 0xFF);
        })) << "the controller acknowledged the NAME";
    }
};

// The server, a first controller connected to it and a newcomer.
struct scene {
    owning_server f;
    test_controller a;
    test_controller b;
    scene() { a.connect(f.port); }
    // The newcomer's HELLO, repeated by its pump until the server takes it.
    void knock(const char* host = "::1") {
        b.connect(f.port, host);
        b.hello(1, 9);
    }
    // Whether the server has a probe out (its state lives on "rx_queue").
    bool probing() {
        bool out = false;
        dispatch_sync(udp_con_rx_queue(), [&] { out = f.svr->probing; });
        return out;
    }
    // Waits until a probe is out, then moves the clock past the probe time.
    void probe_time_passes() {
        ASSERT_TRUE(wait_main([&] { return probing(); }));
        tdu_manual_clock_advance(&f.clock, SVR_PROBE_TIME_US * NSEC_PER_USEC);
    }
    // Waits until the n-th probe reached a and a answered it.
    void answered(int32_t id, size_t n) {
        ASSERT_TRUE(a.wait_cmd(id, n));
        ASSERT_TRUE(a.wait_acked());
        ASSERT_TRUE(wait_main([&] { return !probing(); }));
    }
};

struct newcomer_case {
    const char* name;
    const char* host; // the newcomer's address; the first controller is on 127.0.0.1
};

TEST(svr_liveness, a_silent_controller_is_taken_as_gone_and_the_newcomer_welcomed) {
    const newcomer_case cases[] = {
        {"another host", "::1"},
        {"the same host on another port (a restarted controller)", "127.0.0.1"},
    };
    for (const newcomer_case& c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.f.admit(s.a);
        const std::string a_line = s.f.log.snapshot().at(0);
        s.a.stop(); // gone without BYE: nothing more is sent or acknowledged
        s.knock(c.host);
        s.probe_time_passes();
        auto welcome = s.b.wait_cmd(PPCP_CMD_WELCOME);
        ASSERT_TRUE(welcome);
        EXPECT_EQ(*welcome, "maj=1;min=9");
        // The owner saw the same disconnect as for a BYE, then the newcomer.
        std::vector<std::string> lines = s.f.log.snapshot();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], a_line);
        EXPECT_EQ(lines[1], "bye 0");
        EXPECT_EQ(lines[2].rfind("hello ", 0), 0u);
        EXPECT_EQ(s.f.svr->state.load(), PEER_STATE_CONNECTED);
        // The newcomer is served: its commands reach the owner.
        s.b.send(PPCP_CMD_STREAM_STOP);
        EXPECT_TRUE(s.f.log.wait("stream_stop"));
    }
}

TEST(svr_liveness, a_controller_that_acknowledges_keeps_its_source_while_others_knock) {
    scene s;
    s.f.admit(s.a);
    s.knock();
    // Each probe (the NAME again) is answered; the next one comes once the
    // probe time has passed since, while b keeps knocking.
    for (size_t n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        s.answered(PPCP_CMD_NAME, n);
        EXPECT_EQ(*s.a.wait_cmd(PPCP_CMD_NAME, n), "hname=studio;sname=Front");
        tdu_manual_clock_advance(&s.f.clock, SVR_PROBE_TIME_US * NSEC_PER_USEC);
    }
    settle();
    EXPECT_EQ(s.f.log.snapshot().size(), 1u) << "no BYE, no second HELLO";
    EXPECT_TRUE(s.b.all().empty());
    EXPECT_EQ(s.f.svr->state.load(), PEER_STATE_CONNECTED);
    s.a.send(PPCP_CMD_LIVE_ON);
    EXPECT_TRUE(s.f.log.wait("live_on"));
}

TEST(svr_liveness, a_silent_controller_without_a_name_is_probed_with_rtv_flush) {
    scene s;
    s.a.hello(1, 9);
    ASSERT_TRUE(s.a.wait_cmd(PPCP_CMD_WELCOME));
    s.knock();
    // a still answers: the flush is acknowledged and a keeps the source.
    s.answered(PPCP_CMD_RTV_FLUSH, 0);
    s.a.stop();
    tdu_manual_clock_advance(&s.f.clock, SVR_PROBE_TIME_US * NSEC_PER_USEC); // the next knock probes again
    s.probe_time_passes();
    ASSERT_TRUE(s.b.wait_cmd(PPCP_CMD_WELCOME));
    std::vector<std::string> lines = s.f.log.snapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "bye 0");
}

// A bare RTP header from another address: the least a knock can be.
const bytes kBareHeader = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

// A knocker that sends nothing but what the test sends through it.
void connect_quiet(test_controller& c, uint16_t port) {
    c.connect(port, "::1");
    c.pump_off();
}

void advance(owning_server& f, int64_t us) {
    tdu_manual_clock_advance(&f.clock, us * NSEC_PER_USEC);
}

bool has_line(owning_server& f, const std::string& line) {
    return f.log.has(line);
}

TEST(svr_liveness, a_controller_taken_as_gone_that_comes_back_and_vanishes_again_does_not_lock_the_source) {
    scene s;
    s.f.admit(s.a);
    s.a.pump_off(); // silent: acknowledges nothing
    connect_quiet(s.b, s.f.port);
    s.b.send_raw(kBareHeader);
    ASSERT_TRUE(wait_main([&] { return s.probing(); }));
    advance(s.f, SVR_PROBE_TIME_US + 500000);
    s.b.send_raw(kBareHeader);
    ASSERT_TRUE(s.f.log.wait("bye 0"));
    ASSERT_TRUE(wait_main([&] { return s.f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
    // a was only slow: it says HELLO again from the same socket and is let in.
    // Saying HELLO again starts a new connection, so a takes the server's
    // next command as the start of the numbering, as on its first connect
    // (the server may have sent to the knocker in between).
    dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(s.a.ppcp.get()); });
    s.a.pump_on();
    s.a.hello(1, 9);
    ASSERT_TRUE(s.a.wait_cmd(PPCP_CMD_WELCOME, 1));
    ASSERT_TRUE(s.a.wait_acked());
    // Then it vanishes for good; a newcomer is welcomed within the probe time.
    s.a.stop();
    test_controller c;
    c.connect(s.f.port, "127.0.0.1");
    c.hello(1, 9);
    ASSERT_TRUE(wait_main([&] { return s.probing(); }, 10)) << "the newcomer's knock probes a";
    advance(s.f, SVR_PROBE_TIME_US);
    ASSERT_TRUE(c.wait_cmd(PPCP_CMD_WELCOME));
    std::vector<std::string> lines = s.f.log.snapshot();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "bye 0");
}

TEST(svr_liveness, a_probe_that_found_no_room_does_not_drop_the_next_controller) {
    scene s;
    s.f.admit(s.a);
    s.a.pump_off();
    // The source's answers fill the channel of a controller that does not
    // acknowledge them, so a knock's probe finds no room.
    while (ppcp_put_room(s.f.svr->ppcp.get()) > 0)
        peer_send_remove_state(s.f.svr.get(), "x", 1, 0);
    connect_quiet(s.b, s.f.port);
    s.b.send_raw(kBareHeader);
    ASSERT_TRUE(wait_main([&] { return s.probing(); }));
    s.a.pump_on();
    s.a.send(PPCP_CMD_BYE, "res=1");
    ASSERT_TRUE(s.f.log.wait("bye 1"));
    ASSERT_TRUE(wait_main([&] { return s.f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
    s.a.stop();
    // c is let in, acknowledges everything and stays past the probe time.
    test_controller c;
    c.connect(s.f.port, "127.0.0.1");
    c.hello(1, 9);
    ASSERT_TRUE(c.wait_cmd(PPCP_CMD_WELCOME));
    ASSERT_TRUE(c.wait_acked());
    settle();
    advance(s.f, 12 * 1000 * 1000);
    // A knock probes c afresh; c answers and keeps the source.
    test_controller d;
    d.connect(s.f.port, "::1");
    d.hello(1, 9);
    ASSERT_TRUE(c.wait_cmd(PPCP_CMD_NAME));
    ASSERT_TRUE(wait_main([&] { return !s.probing(); }));
    settle();
    EXPECT_FALSE(has_line(s.f, "bye 0"));
    EXPECT_TRUE(d.all().empty());
    EXPECT_EQ(s.f.svr->state.load(), PEER_STATE_CONNECTED);
}

TEST(svr_liveness, a_new_controller_receives_nothing_of_the_previous_controllers_backlog) {
    scene s;
    s.f.admit(s.a);
    s.a.pump_off();
    // a leaves the channel full of commands it never acknowledges and is
    // taken as gone when b knocks (with bare headers: no command of its own).
    while (ppcp_put_room(s.f.svr->ppcp.get()) > 0)
        peer_send_remove_state(s.f.svr.get(), "x", 1, 0);
    connect_quiet(s.b, s.f.port);
    s.b.send_raw(kBareHeader);
    ASSERT_TRUE(wait_main([&] { return s.probing(); }));
    advance(s.f, SVR_PROBE_TIME_US);
    s.b.send_raw(kBareHeader);
    ASSERT_TRUE(s.f.log.wait("bye 0"));
    ASSERT_TRUE(wait_main([&] { return s.f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
    s.a.stop();
    // b's next bare header makes it the controller; the sender runs before
    // b says HELLO.
    s.b.send_raw(kBareHeader);
    ASSERT_TRUE(wait_main([&] {
        std::string address;
        dispatch_sync(udp_con_rx_queue(), [&] { address = s.f.svr->controller_address; });
        return address == "::1";
    }));
    rtp_sdr_kick(&s.f.svr->sender);
    transport_test::drain(s.f.svr->sender.queue);
    s.b.pump_on();
    s.b.hello(1, 9);
    ASSERT_TRUE(s.b.wait_cmd(PPCP_CMD_WELCOME)) << "the backlog's numbers left a gap before WELCOME";
    EXPECT_EQ(s.b.count(PPCP_CMD_REMOVE_STATE), 0u);
    EXPECT_EQ(s.b.all().front().id, PPCP_CMD_WELCOME);
}

TEST(svr_liveness, a_bye_that_reaches_the_owner_after_the_next_controllers_hello_ends_nothing_of_it) {
    owning_server f;
    // h never says HELLO, only BYE; c is adopted and says HELLO before the
    // owner has seen that BYE.
    test_controller h;
    h.connect(f.port);
    send_while_main_waits(h, PPCP_CMD_BYE, "res=3");
    h.stop();
    test_controller c;
    c.connect(f.port, "::1");
    send_while_main_waits(c, PPCP_CMD_HELLO, "maj=1;min=9");
    // The owner disconnects on the late BYE, then welcomes c.
    ASSERT_TRUE(c.wait_cmd(PPCP_CMD_WELCOME));
    EXPECT_EQ(f.log.snapshot(), (std::vector<std::string>{"bye 3", "hello ::1"}));
    ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_CONNECTED; }));
    c.send(PPCP_CMD_LIVE_ON);
    EXPECT_TRUE(f.log.wait("live_on"));
}

struct busy_case {
    const char* name;
    void (*make_busy)(scene& s);
};

TEST(svr_liveness, a_controller_that_vanished_while_the_source_is_busy_for_it_is_taken_as_gone) {
    const busy_case cases[] = {
        {"a stream",
         [](scene& s) {
             s.a.send(PPCP_CMD_STREAM_REQ, "enc=avc");
             ASSERT_TRUE(s.f.log.wait("stream_req 0 0 0 0 2 sender"));
         }},
        {"a recording",
         [](scene& s) {
             s.a.send(PPCP_CMD_REC_ON, "name=take;mid=m1");
             ASSERT_TRUE(wait_main([&] { return s.f.log.size() == 2; }));
         }},
        {"commands waiting for an acknowledgement",
         [](scene& s) {
             s.a.pump_off();
             svr_send_cap(s.f.svr.get());
         }},
    };
    for (const busy_case& c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.f.admit(s.a);
        c.make_busy(s);
        ASSERT_TRUE(s.a.wait_acked());
        s.a.stop(); // gone without BYE, and nobody knocks
        settle();
        advance(s.f, SVR_PROBE_TIME_US);
        ASSERT_TRUE(wait_main([&] { return s.probing(); }));
        advance(s.f, SVR_PROBE_TIME_US);
        ASSERT_TRUE(s.f.log.wait("bye 0"));
        ASSERT_TRUE(wait_main([&] { return s.f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
        // The next controller is served at once.
        s.knock();
        ASSERT_TRUE(s.b.wait_cmd(PPCP_CMD_WELCOME));
    }
}

TEST(svr_liveness, without_a_knock_an_idle_controller_is_left_alone_and_a_live_busy_one_keeps_its_source) {
    {
        SCOPED_TRACE("idle and silent");
        scene s;
        s.f.admit(s.a);
        s.a.stop();
        for (int i = 0; i < 3; i++) {
            advance(s.f, SVR_PROBE_TIME_US);
            settle();
            EXPECT_FALSE(s.probing());
        }
        EXPECT_EQ(s.f.log.size(), 1u);
    }
    {
        SCOPED_TRACE("streaming and answering");
        scene s;
        s.f.admit(s.a);
        s.a.send(PPCP_CMD_STREAM_REQ, "enc=avc");
        ASSERT_TRUE(s.f.log.wait("stream_req 0 0 0 0 2 sender"));
        ASSERT_TRUE(s.a.wait_acked());
        for (size_t n = 1; n <= 3; n++) {
            SCOPED_TRACE(n);
            advance(s.f, SVR_PROBE_TIME_US);
            s.answered(PPCP_CMD_NAME, n);
        }
        settle();
        EXPECT_FALSE(has_line(s.f, "bye 0"));
        EXPECT_EQ(s.f.svr->state.load(), PEER_STATE_CONNECTED);
    }
}

std::vector<std::string> last_lines(const std::vector<std::string>& lines, size_t n) {
    return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

// Hostile and vanishing controllers in random order against one server; after
// each sequence a fresh controller must be welcomed within twice the probe
// time. A long run outside the suite: MIREVO_LIVENESS_ROUNDS sets the number
// of sequences, MIREVO_LIVENESS_SEED the first seed.
TEST(svr_liveness, after_any_hostile_sequence_a_fresh_controller_is_welcomed_within_the_probe_time) {
    const char* env_rounds = getenv("MIREVO_LIVENESS_ROUNDS");
    const char* env_seed = getenv("MIREVO_LIVENESS_SEED");
    if (!env_rounds) GTEST_SKIP() << "a long run: set MIREVO_LIVENESS_ROUNDS to the number of sequences";
    const int rounds = atoi(env_rounds);
    const uint32_t seed = env_seed ? static_cast<uint32_t>(atoi(env_seed)) : 1977u;
    owning_server f;
    // Controllers vanish by falling silent; their sockets stay open to the
    // end, so that no later controller gets the port of one the server may
    // still hold (that would be the same controller to the server).
    std::vector<std::unique_ptr<test_controller>> gone;
    auto vanish = [&](std::unique_ptr<test_controller> c) {
        c->pump_off();
        gone.push_back(std::move(c));
    };
    auto probing = [&] {
        bool out = false;
        dispatch_sync(udp_con_rx_queue(), [&] { out = f.svr->probing; });
        return out;
    };
    for (int round = 0; round < rounds; round++) {
        std::mt19937 rng(seed + static_cast<uint32_t>(round));
        SCOPED_TRACE("seed " + std::to_string(seed + static_cast<uint32_t>(round)));
        auto pick = [&](uint32_t n) { return rng() % n; };
        std::vector<std::unique_ptr<test_controller>> hostile(1 + pick(3));
        for (auto& h : hostile) {
            h = std::make_unique<test_controller>();
            h->connect(f.port, pick(2) ? "127.0.0.1" : "::1");
        }
        const int steps = 5 + static_cast<int>(pick(20));
        // A command when the controller's channel has room: one that stopped
        // acknowledging and sending fills its own channel and then says no more.
        auto say = [](test_controller& h, int32_t id, const std::string& text) {
            if (ppcp_put_room(h.ppcp.get()) >= static_cast<int32_t>(text.size()) + 8) h.send(id, text);
        };
        for (int i = 0; i < steps; i++) {
            test_controller& h = *hostile[pick(static_cast<uint32_t>(hostile.size()))];
            switch (pick(10)) {
            case 0:
                say(h, PPCP_CMD_HELLO, "maj=1;min=" + std::to_string(pick(10)));
                break;
            case 1:
                say(h, PPCP_CMD_HELLO, "maj=" + std::to_string(pick(3) * 2)); // refused versions
                break;
            case 2: { // a bare header or bytes of any kind
                bytes junk(pick(2) ? 12 : pick(64));
                for (auto& b : junk)
                    b = static_cast<uint8_t>(rng());
                if (junk.size() >= 12 && pick(2)) junk[0] = 0x80;
                h.send_raw(junk);
                break;
            }
            case 3:
                h.pump_off(); // stops acknowledging
                break;
            case 4:
                h.pump_on();
                break;
            case 5:
                say(h, PPCP_CMD_BYE, "res=" + std::to_string(pick(6)));
                break;
            case 6:
                for (uint32_t k = pick(40); k > 0; k--)
                    say(h, PPCP_CMD_STREAM_REQ + static_cast<int32_t>(pick(2)), "enc=avc");
                break;
            case 7:
                for (uint32_t k = pick(140); k > 0; k--)
                    say(h, PPCP_CMD_REMOVE_REQ, "mid=x;type=lite;sig=0");
                break;
            case 8:
                say(h, PPCP_CMD_REC_ON, "name=x;mid=m");
                break;
            default:
                advance(f, static_cast<int64_t>(pick(12000)) * 1000);
                break;
            }
            settle();
        }
        // Every hostile controller goes, most without a word.
        for (auto& h : hostile) {
            if (pick(4) == 0) {
                h->pump_on();
                say(*h, PPCP_CMD_BYE, "res=1");
                settle();
            }
            vanish(std::move(h));
        }
        const int vanished = static_cast<int>(hostile.size());
        hostile.clear();
        auto owned_fresh = std::make_unique<test_controller>();
        test_controller& fresh = *owned_fresh;
        fresh.connect(f.port, pick(2) ? "127.0.0.1" : "::1");
        fresh.hello(1, 9);
        // Welcomed at once, or once each controller that holds the server
        // before it was probed for the probe time: the one held now, and a
        // hostile one whose HELLO was still on its way when it vanished. One
        // that answered a probe just before it vanished is not probed again
        // for one more probe time. The clock moves on only while the server
        // has not taken the fresh HELLO: a probe of the fresh controller
        // itself (a late knock) must find it answering.
        auto welcomed = [&] { return fresh.count(PPCP_CMD_WELCOME) > 0; };
        auto hello_taken = [&] { return fresh.ppcp->ack_seq.load() == (fresh.ppcp->tx_seq.load() & 0xFF); };
        // A probe out to a controller not yet taken as gone.
        auto probe_out = [&] {
            bool out = false;
            dispatch_sync(udp_con_rx_queue(), [&] { out = f.svr->probing && !f.svr->peer_gone; });
            return out;
        };
        for (int n = 0; n < vanished + 2 && !welcomed(); n++) {
            wait_main([&] { return welcomed() || probe_out(); }, 3);
            if (welcomed() || hello_taken()) break;
            advance(f, SVR_PROBE_TIME_US);
            wait_main([&] { return welcomed() || !probe_out(); }, 3);
        }
        if (!wait_main(welcomed, 10)) {
            std::string address;
            dispatch_sync(udp_con_rx_queue(), [&] { address = f.svr->controller_address; });
            FAIL() << "not welcomed in time; state " << f.svr->state.load() << " probing " << probing()
                   << " controller " << address << " HELLO acknowledged " << hello_taken() << " last calls "
                   << ::testing::PrintToString(last_lines(f.log.snapshot(), 12));
        }
        ASSERT_TRUE(fresh.wait_acked());
        if (pick(2)) {
            fresh.send(PPCP_CMD_BYE, "res=1");
            ASSERT_TRUE(wait_main([&] { return f.svr->state.load() == PEER_STATE_WAIT_HELLO; }));
        }
        vanish(std::move(owned_fresh));
        settle();
    }
}

} // namespace
