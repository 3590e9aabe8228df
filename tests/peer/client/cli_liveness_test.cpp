// The client's watch over a source that falls silent, on a manual clock: a
// scripted source that stops sending (it still receives), one that still
// acknowledges but never answers a transfer or a request, and one that
// answers for another media id. Every wait ends, at the bounds the client
// names; a source whose transfers follow their schedules is not silent.
#include "peer/client/cli.hpp"
#include "peer/xfer/xfer_dst.hpp"
#include "peer/xfer/xfer_rate_sched.hpp"
#include "peer/xfer/xfer_src.hpp"
#include "peer/xfer/xfer_wire.hpp"
#include "library/mlib.hpp"
#include "support/client_test_util.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace client_test;
using server_test::received_cmd;
using transport_test::bytes;

namespace {

constexpr int32_t TICKS_PER_PROBE_TIME =
    static_cast<int32_t>(CLI_PROBE_TIME_US * 1000 / CLI_LIVENESS_TICK_NS);
constexpr int32_t TICKS_PER_SILENCE = static_cast<int32_t>(XFER_DST_SILENCE_US * 1000 / CLI_LIVENESS_TICK_NS);
constexpr int32_t TICKS_PER_ANSWER_TIME =
    static_cast<int32_t>(CLI_ANSWER_TIME_US * 1000 / CLI_LIVENESS_TICK_NS);

template <typename T> T on_rx(const std::function<T()>& read) {
    T v{};
    dispatch_sync(udp_con_rx_queue(), [&] { v = read(); });
    return v;
}

// One receiver and its end.
struct fetch {
    std::atomic<int32_t> result{-1};
    c3_ref<xfer_dst> dst;
    fetch(_client* cli, const char* mid) {
        dst = xfer_dst_create(cli);
        xfer_dst_set_progress(
            dst.get(),
            [](xfer_dst* d, uint32_t state, float progress) {
                if (progress == 1.0f)
                    static_cast<fetch*>(d->progress_ctx)->result.store(static_cast<int32_t>(state));
            },
            this);
        xfer_dst_req_media(dst.get(), mid);
    }
    int32_t packets() { return seen(&xfer_dst::packets); }
    // Ended on "rx_queue" by the tick that cut it. Its end is reported
    // only after the file work that follows (the data synced, what was
    // received saved for a later request), which on a busy disk takes
    // longer than the next ticks: a count of ticks stops here, not at the
    // report.
    bool ended() { return seen(&xfer_dst::ended); }
    template <typename T> T seen(T xfer_dst::*field) {
        return on_rx<T>([this, field] {
            std::lock_guard<std::mutex> hold(dst->lock);
            return dst.get()->*field;
        });
    }
};

// A data datagram of block b: 1024 bytes of b's value.
bytes block_of(int32_t pt, uint16_t seq, uint32_t b) {
    return data_block(pt, seq, b, bytes(1024, static_cast<uint8_t>(b)));
}

// Whether the source has acknowledged every command the client sent.
bool all_acked(_client* cli) {
    return wait_main([&] { return cli->ppcp->ack_seq.load() == (cli->ppcp->tx_seq.load() & 0xFF); });
}

// What the scripted source does with the client's HELLO.
enum class hello_is { welcomed, only_acknowledged, unheard };

// The rate scheduler's turns follow clock (the client's watch's) while this
// lives: on the real clock they would come with the machine's speed, and a
// sender waiting for its turn is not counted silent.
struct sched_clock {
    explicit sched_clock(tdu_clock* clock) { set(clock); }
    ~sched_clock() { set(nullptr); }
    static void set(tdu_clock* clock) {
        dispatch_sync(udp_con_rx_queue(),
                      [clock] { xfer_rate_sched_set_clock(xfer_rate_sched_get(), clock); });
    }
};

// A client of a scripted source (by default welcomed by it), its liveness
// and the transfers' turns on a manual clock.
struct watched_session {
    tdu_manual_clock clock;
    sched_clock turns{&clock};
    scripted_server srv;
    call_log log;
    _cli_delegate del = cli_logging_delegate(&log);
    c3_ref<_client> cli = cli_create(&clock);
    int32_t ticks = 0;

    explicit watched_session(hello_is hello = hello_is::welcomed) {
        dispatch_main_init();
        media_dir();
        cli_set_delegate(cli.get(), &del);
        if (hello == hello_is::unheard) srv.pump_off(); // the source never answers
        tdu_saddr a = srv.address();
        EXPECT_EQ(cli_connect_udp(cli.get(), &a), 0);
        EXPECT_EQ(srv.wait_cmd(PPCP_CMD_HELLO).value_or("-"), "maj=1;min=9");
        if (hello == hello_is::unheard) return;
        if (hello == hello_is::welcomed) {
            srv.send(PPCP_CMD_WELCOME, "maj=1;min=9");
            EXPECT_TRUE(log.wait("welcome"));
        }
        // The HELLO's acknowledgement is in: nothing waits for the source.
        EXPECT_TRUE(all_acked(cli.get()));
        if (hello == hello_is::welcomed) tick(); // the client has heard its source now
    }
    ~watched_session() { EXPECT_TRUE(close_client(cli.get())); }

    // One liveness tick, handled when this returns, and what it reported
    // on the main queue delivered. A probe that a live source answers is
    // answered before the next tick.
    void tick() {
        tdu_manual_clock_advance(&clock, CLI_LIVENESS_TICK_NS);
        dispatch_sync(udp_con_rx_queue(), [] {});
        auto delivered = std::make_shared<std::atomic<bool>>(false);
        dispatch_async(dispatch_get_main_queue(), [delivered] { delivered->store(true); });
        EXPECT_TRUE(wait_main([&] { return delivered->load(); }));
        ticks++;
        if (srv.pump) {
            EXPECT_TRUE(wait_main([&] { return !on_rx<bool>([&] { return cli->probing != 0; }); }));
        }
    }
    // Ticks until done() holds (at most limit ticks); the ticks taken.
    int32_t ticks_until(const std::function<bool()>& done, int32_t limit) {
        int32_t n = 0;
        while (!done() && n < limit) {
            tick();
            n++;
        }
        return n;
    }
    bool gone() { return cli_source_gone(cli.get()); }
};

// The client's own waits for a source that has fallen silent: each ends
// with the source taken as gone, after the quiet time and an unanswered
// probe, never sooner.
TEST(cli_liveness, a_silent_source_is_taken_as_gone_while_the_client_waits_for_it) {
    struct row {
        const char* what;
        std::function<void(_client*)> wait;
        bool acknowledged; // the source acknowledges it before it falls silent
    };
    const row rows[] = {
        {"a command waits for its acknowledgement",
         [](_client* c) { EXPECT_EQ(cli_send_live_on(c, nullptr, nullptr), 0); }, false},
        {"a stream was asked for", [](_client* c) { EXPECT_EQ(cli_send_stream_req(c, nullptr), 0); }, false},
        {"a stream runs", [](_client* c) { feed(c, PPCP_CMD_STREAM_BEGIN, "pt=96;w=64;h=64;enc=vp8"); },
         false},
        {"a recording runs for the client",
         [](_client* c) {
             EXPECT_EQ(cli_send_rec_start(c, "take", "M-1", "G-1", nullptr, nullptr, nullptr), 0);
         },
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        watched_session s;
        if (r.acknowledged) {
            r.wait(s.cli.get());
            EXPECT_TRUE(wait_main(
                [&] { return s.cli->ppcp->ack_seq.load() == (s.cli->ppcp->tx_seq.load() & 0xFF); }));
            s.tick();
            s.srv.pump_off();
        } else {
            s.srv.pump_off();
            r.wait(s.cli.get());
        }
        const int32_t n = s.ticks_until([&] { return s.gone(); }, 3 * TICKS_PER_PROBE_TIME);
        // Heard at the last tick before the silence (or at the one after,
        // when a datagram was still on its way): gone 20 s later.
        EXPECT_GE(n, 2 * TICKS_PER_PROBE_TIME);
        EXPECT_LE(n, 2 * TICKS_PER_PROBE_TIME + 1);
        int64_t silent_ms = 0;
        ASSERT_TRUE(cli_source_gone(s.cli.get(), &silent_ms));
        EXPECT_GE(silent_ms, CLI_PROBE_TIME_US * 2 / 1000);
        EXPECT_LE(silent_ms, CLI_PROBE_TIME_US * 2 / 1000 + 2000);
        // The owner heard of it once, as a BYE without a reason, and a
        // probe had gone out. A request the source never took is not
        // waited for as an answer.
        EXPECT_EQ(cli_answer_missing(s.cli.get()), 0);
        EXPECT_TRUE(s.log.wait("bye 0"));
        EXPECT_TRUE(s.srv.wait_cmd(PPCP_CMD_RTV_FLUSH));
        for (int i = 0; i < 5; i++)
            s.tick();
        EXPECT_EQ(s.log.take(), (std::vector<std::string>{"welcome", "bye 0"}));
    }
}

// A source that answers the probe stays; one the client waits for nothing
// from, or that has never said a word, is not probed at all.
TEST(cli_liveness, a_source_that_answers_or_is_not_waited_for_stays) {
    {
        SCOPED_TRACE("the source answers the probes");
        watched_session s;
        // A stream that runs, and then nothing but the probes' answers.
        EXPECT_EQ(cli_send_stream_req(s.cli.get(), nullptr), 0);
        s.srv.send(PPCP_CMD_STREAM_BEGIN, "pt=96;enc=vp8");
        ASSERT_TRUE(s.srv.wait_acked());
        for (int i = 0; i < 4 * TICKS_PER_PROBE_TIME; i++)
            s.tick();
        EXPECT_FALSE(s.gone());
        EXPECT_EQ(cli_answer_missing(s.cli.get()), 0);
        EXPECT_GE(s.srv.count(PPCP_CMD_RTV_FLUSH), 1u);
    }
    for (bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "a recording was made and stopped" : "nothing waits for the source");
        watched_session s;
        if (recorded) {
            EXPECT_EQ(cli_send_rec_start(s.cli.get(), "take", "M-1", "G-1", nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(cli_send_rec_stop(s.cli.get(), nullptr, nullptr), 0);
            EXPECT_TRUE(wait_main(
                [&] { return s.cli->ppcp->ack_seq.load() == (s.cli->ppcp->tx_seq.load() & 0xFF); }));
            s.tick();
        }
        s.srv.pump_off();
        for (int i = 0; i < 4 * TICKS_PER_PROBE_TIME; i++)
            s.tick();
        EXPECT_FALSE(s.gone());
        EXPECT_EQ(s.srv.count(PPCP_CMD_RTV_FLUSH), 0u);
        EXPECT_EQ(s.log.take(), std::vector<std::string>{"welcome"});
    }
    {
        SCOPED_TRACE("the source never said a word: the owner's wait for WELCOME rules");
        watched_session s(hello_is::unheard);
        for (int i = 0; i < 4 * TICKS_PER_PROBE_TIME; i++)
            s.tick();
        EXPECT_FALSE(s.gone());
        EXPECT_EQ(s.srv.count(PPCP_CMD_RTV_FLUSH), 0u);
        EXPECT_TRUE(s.log.take().empty());
    }
}

// A transfer that hears nothing of its source ends with 4 after the
// silence bound, keeping what it received: a request never answered, one
// answered for another media id, a transfer whose blocks stop coming.
TEST(cli_liveness, a_transfer_that_hears_nothing_ends_with_4_and_keeps_its_files) {
    struct row {
        const char* what;
        const char* mid;
        const char* answer;               // XFER_BEGIN sent for the request, or nullptr
        int32_t blocks;                   // blocks sent once it runs
        std::vector<std::string> cancels; // the XFER_CANCEL the source was told
    };
    const row rows[] = {
        {"no answer to XFER_REQ", "LV-1", nullptr, 0, {}},
        // The begin that no receiver waits for is cancelled at once.
        {"an answer for another media id",
         "LV-2",
         "mid=LV-other;ssrc=0x22222222;pt=98;size=4096;name=o.bin",
         0,
         {"pt=98"}},
        {"silence after XFER_BEGIN and two blocks",
         "LV-3",
         "mid=LV-3;ssrc=0x22222222;pt=99;size=4096;name=s.bin",
         2,
         {"pt=99"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        watched_session s;
        fetch f(s.cli.get(), r.mid);
        ASSERT_EQ(s.srv.wait_cmd(PPCP_CMD_XFER_REQ).value_or("-"), std::string("mid=") + r.mid);
        if (r.answer) {
            s.srv.send(PPCP_CMD_XFER_BEGIN, r.answer);
            ASSERT_TRUE(s.srv.wait_acked());
        }
        for (int32_t b = 0; b < r.blocks; b++)
            s.srv.send_raw(block_of(99, static_cast<uint16_t>(b), static_cast<uint32_t>(b)));
        ASSERT_TRUE(wait_main([&] { return f.packets() == r.blocks; }));
        const int32_t n = s.ticks_until([&] { return f.ended(); }, 3 * TICKS_PER_SILENCE);
        EXPECT_TRUE(wait_main([&] { return f.result.load() >= 0; }));
        EXPECT_EQ(f.result.load(), XFER_RES_FILE_ERROR);
        EXPECT_GE(n, TICKS_PER_SILENCE);
        EXPECT_LE(n, TICKS_PER_SILENCE + 1);
        EXPECT_GE(f.dst->silent_ms.load(), XFER_DST_SILENCE_US / 1000);
        EXPECT_LE(f.dst->silent_ms.load(), XFER_DST_SILENCE_US / 1000 + 1000);
        // The cancel was put before the end was reported: once the source
        // has acknowledged everything, it has seen every cancel.
        EXPECT_TRUE(
            wait_main([&] { return s.cli->ppcp->ack_seq.load() == (s.cli->ppcp->tx_seq.load() & 0xFF); }));
        std::vector<std::string> cancels;
        for (const auto& c : s.srv.all())
            if (c.id == PPCP_CMD_XFER_CANCEL) cancels.emplace_back(c.payload.begin(), c.payload.end());
        EXPECT_EQ(cancels, r.cancels);
        // The source itself is alive: the client still holds it.
        EXPECT_FALSE(s.gone());
        for (const char* suffix : {".data", ".ack", ".lock"})
            EXPECT_EQ(exists(side(r.mid, suffix)), r.blocks > 0) << suffix;
    }
}

// A source serves a few transfers at a time: a request waits without a
// word while another transfer of the source receives, and ends only once
// that one has heard nothing for the bound too.
TEST(cli_liveness, a_request_waits_while_another_transfer_receives) {
    watched_session s;
    fetch running(s.cli.get(), "LV-run");
    ASSERT_TRUE(s.srv.wait_cmd(PPCP_CMD_XFER_REQ));
    s.srv.send(PPCP_CMD_XFER_BEGIN, "mid=LV-run;ssrc=0x22222222;pt=100;size=65536;name=r.bin");
    ASSERT_TRUE(s.srv.wait_acked());
    fetch waiting(s.cli.get(), "LV-wait");
    ASSERT_TRUE(s.srv.wait_cmd(PPCP_CMD_XFER_REQ, 1));
    const int32_t serving = 2 * TICKS_PER_SILENCE;
    for (int32_t b = 0; b < serving; b++) {
        s.srv.send_raw(block_of(100, static_cast<uint16_t>(b), static_cast<uint32_t>(b)));
        ASSERT_TRUE(wait_main([&] { return running.packets() == b + 1; }));
        s.tick();
    }
    EXPECT_EQ(running.result.load(), -1);
    EXPECT_EQ(waiting.result.load(), -1);
    // The blocks stop: both end once the source has been silent for the
    // bound.
    const int32_t n =
        s.ticks_until([&] { return running.ended() && waiting.ended(); }, 3 * TICKS_PER_SILENCE);
    EXPECT_TRUE(wait_main([&] { return running.result.load() >= 0 && waiting.result.load() >= 0; }));
    EXPECT_EQ(n, TICKS_PER_SILENCE);
    EXPECT_EQ(running.result.load(), XFER_RES_FILE_ERROR);
    EXPECT_EQ(waiting.result.load(), XFER_RES_FILE_ERROR);
}

// A source whose transfers follow their schedules, as the sender does, on
// the test's clock: it serves XFER_SRC_MAX_RUNNING transfers at a time (the others wait
// for XFER_BEGIN), a transfer sends before its first schedule, and after it
// only while its last schedule (XFER_CONTROL, taken when it arrived) gives
// it a rate; one block per second of sending.
struct turn_taking_source {
    struct transfer {
        std::string mid;
        int32_t pt = 0;
        std::string data;
        std::unique_ptr<fetch> f;
        bool begun = false;
        bool ended = false;
        uint32_t next = 0; // the next block to send
        int64_t schedule_ns = -1;
        xfer_wire_control schedule{};
    };
    watched_session& s;
    std::vector<transfer> all;
    size_t commands_seen = 0;

    turn_taking_source(watched_session& session, int32_t n) : s(session) {
        std::mt19937 rng(static_cast<uint32_t>(n));
        for (int32_t i = 0; i < n; i++) {
            transfer t;
            t.mid = "TT" + std::to_string(n) + "-" + std::to_string(i);
            t.pt = 100 + i;
            // 24 blocks, the last short.
            t.data.resize(23 * XFER_BLOCK_SIZE + 517 + static_cast<size_t>(i));
            for (char& c : t.data)
                c = static_cast<char>(rng());
            all.push_back(std::move(t));
        }
        for (transfer& t : all)
            t.f = std::make_unique<fetch>(s.cli.get(), t.mid.c_str());
        EXPECT_TRUE(wait_main([&] { return s.srv.count(PPCP_CMD_XFER_REQ) == all.size(); }));
    }

    bool done() {
        for (const transfer& t : all)
            if (t.f->result.load() < 0) return false;
        return true;
    }
    bool may_send(const transfer& t) {
        if (t.schedule_ns < 0) return true;
        int64_t at = t.schedule_ns;
        int32_t rate = 0;
        for (int32_t i = 0; i < t.schedule.count; i++) {
            at += int64_t{t.schedule.delay_ms[i]} * 1000000;
            if (at > s.clock.now.load()) break;
            rate = t.schedule.rate[i];
        }
        return rate > 0;
    }
    // The schedules that came since the last look.
    void take_schedules() {
        std::vector<received_cmd> got = s.srv.all();
        for (; commands_seen < got.size(); commands_seen++) {
            const received_cmd& c = got[commands_seen];
            xfer_wire_control control;
            if (c.id != PPCP_CMD_XFER_CONTROL ||
                !xfer_wire_control_parse(c.payload.data(), static_cast<int32_t>(c.payload.size()), &control))
                continue;
            for (transfer& t : all) {
                if (t.pt != control.pt || !t.begun) continue;
                t.schedule = control;
                t.schedule_ns = s.clock.now.load();
            }
        }
    }
    // What the source does in one second.
    void step() {
        int32_t running = 0;
        for (const transfer& t : all)
            running += t.begun && !t.ended;
        for (transfer& t : all) {
            if (t.begun || running >= XFER_SRC_MAX_RUNNING) continue;
            s.srv.send(PPCP_CMD_XFER_BEGIN, "mid=" + t.mid + ";ssrc=0x22222222;pt=" + std::to_string(t.pt) +
                                                ";size=" + std::to_string(t.data.size()) + ";name=" + t.mid +
                                                ".bin");
            ASSERT_TRUE(wait_main([&] {
                return on_rx<bool>([&] {
                    std::lock_guard<std::mutex> hold(t.f->dst->lock);
                    return t.f->dst->state == 2 || t.f->dst->ended;
                });
            }));
            t.begun = true;
            running++;
        }
        take_schedules();
        for (transfer& t : all) {
            if (!t.begun || t.ended) continue;
            const uint32_t count =
                static_cast<uint32_t>(xfer_wire_block_count(static_cast<int64_t>(t.data.size())));
            if (t.next < count && may_send(t)) {
                const size_t at = size_t{t.next} * XFER_BLOCK_SIZE;
                const std::string body = t.data.substr(at, XFER_BLOCK_SIZE);
                s.srv.send_raw(
                    data_block(t.pt, static_cast<uint16_t>(t.next), t.next, bytes(body.begin(), body.end())));
                t.next++;
                const int32_t want = static_cast<int32_t>(t.next);
                ASSERT_TRUE(wait_main([&] { return t.f->packets() == want || t.f->result.load() >= 0; }));
            }
            if (t.next == count || t.f->result.load() >= 0) {
                // Every block in (or the transfer ended by the receiver).
                s.srv.send(PPCP_CMD_XFER_END,
                           "mid=" + t.mid + ";ssrc=0x22222222;pt=" + std::to_string(t.pt) + ";res=1");
                t.ended = true;
            }
        }
    }
};

// Several transfers at once of one source, which sends each only while its
// last schedule gives it a rate: the source's turns schedule all of them,
// and every transfer completes, byte for byte, none taken as silent.
TEST(cli_liveness, transfers_of_one_source_follow_their_schedules_and_all_finish) {
    for (int32_t n : {2, 3, 4, 6}) {
        SCOPED_TRACE(std::to_string(n) + " transfers at once");
        watched_session s;
        {
            turn_taking_source src(s, n);
            int32_t ticks = 0;
            while (!src.done() && ticks < 1000 && !::testing::Test::HasFatalFailure()) {
                src.step();
                s.tick();
                // The schedules that tick put are at the source.
                ASSERT_TRUE(wait_main(
                    [&] { return s.cli->ppcp->ack_seq.load() == (s.cli->ppcp->tx_seq.load() & 0xFF); }));
                ticks++;
            }
            for (turn_taking_source::transfer& t : src.all) {
                SCOPED_TRACE(t.mid);
                EXPECT_TRUE(wait_main([&] { return t.f->result.load() >= 0; }));
                EXPECT_EQ(t.f->result.load(), XFER_RES_DONE);
                EXPECT_EQ(t.f->dst->silent_ms.load(), 0);
                const std::string path = t.f->dst->final_path;
                std::ifstream in(path, std::ios::binary);
                std::stringstream got;
                got << in.rdbuf();
                EXPECT_TRUE(!path.empty() && got.str() == t.data) << path;
                if (!path.empty()) unlink(path.c_str());
            }
        }
    }
}

} // namespace

namespace {

// Every request that awaits an answer: once the source has taken it (it
// acknowledged it), the answer comes within the bound or the source is taken
// as failed, once, as a BYE without a reason that cli_answer_missing names.
// A reply that is no answer to the request does not end the wait; an answer
// in time does, and nothing fails afterwards.
TEST(cli_liveness, an_answer_that_does_not_come_within_its_bound_fails_the_source) {
    struct reply {
        int32_t id;
        const char* payload;
    };
    struct row {
        const char* what;
        int32_t answer;                       // the command awaited
        std::function<int32_t(_client*)> ask; // nullptr: the HELLO of the connect
        reply in_time;                        // the answer
        std::vector<reply> no_answer;         // replies that are none
        std::vector<std::string> heard;       // what the owner hears of the answer in time
    };
    const row rows[] = {
        {"HELLO",
         PPCP_CMD_WELCOME,
         nullptr,
         {PPCP_CMD_WELCOME, "maj=1;min=9"},
         {{PPCP_CMD_NAME, "hname=h"}},
         {"welcome"}},
        {"SWITCH_REQ",
         PPCP_CMD_SWITCH_ACK,
         [](_client* c) {
             src_conf conf;
             src_conf_decode(&conf, "v=1", -1);
             return cli_send_conf_switch(c, &conf);
         },
         {PPCP_CMD_SWITCH_ACK, ""},
         {{PPCP_CMD_CAP, "cap=video"}},
         {"switch_ack 9 0"}},
        {"STREAM_REQ",
         PPCP_CMD_STREAM_BEGIN,
         [](_client* c) { return cli_send_stream_req(c, nullptr); },
         {PPCP_CMD_STREAM_BEGIN, "pt=96;enc=vp8"},
         {{PPCP_CMD_STREAM_END, ""}},
         {}},
        {"REMOVE_REQ",
         PPCP_CMD_REMOVE_STATE,
         [](_client* c) { return cli_send_remove_req(c, "RM-1", 7); },
         {PPCP_CMD_REMOVE_STATE, "mid=RM-1;res=1"},
         {{PPCP_CMD_REMOVE_STATE, "mid=RM-other;res=1"}},
         {"remove RM-1 1 0"}},
    };
    for (const row& r : rows) {
        for (bool answered : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (answered ? ", answered in time" : ", never answered"));
            watched_session s(r.ask ? hello_is::welcomed : hello_is::only_acknowledged);
            if (r.ask) {
                ASSERT_EQ(r.ask(s.cli.get()), 0);
                ASSERT_TRUE(all_acked(s.cli.get()));
            }
            for (const reply& n : r.no_answer)
                s.srv.send(n.id, n.payload);
            ASSERT_TRUE(s.srv.wait_acked());
            s.log.take();
            // Up to the last tick within the bound nothing fails.
            for (int32_t i = 0; i < TICKS_PER_ANSWER_TIME - 1; i++)
                s.tick();
            EXPECT_EQ(cli_answer_missing(s.cli.get()), 0);
            if (!answered) {
                s.tick();
                int64_t after_ms = 0;
                EXPECT_EQ(cli_answer_missing(s.cli.get(), &after_ms), r.answer);
                EXPECT_EQ(after_ms, CLI_ANSWER_TIME_US / 1000);
                for (int i = 0; i < 2 * TICKS_PER_ANSWER_TIME; i++)
                    s.tick();
                EXPECT_EQ(s.log.take(), std::vector<std::string>{"bye 0"});
                EXPECT_FALSE(s.gone());
                continue;
            }
            s.srv.send(r.in_time.id, r.in_time.payload);
            ASSERT_TRUE(s.srv.wait_acked());
            for (int i = 0; i < 3 * TICKS_PER_ANSWER_TIME; i++)
                s.tick();
            EXPECT_EQ(cli_answer_missing(s.cli.get()), 0);
            EXPECT_EQ(s.log.take(), r.heard);
        }
    }
}

// The waits that end or start over without their answer: a removal that
// reports progress has the whole bound again for its result, a stopped
// stream and a source that says BYE are not waited for, and a newer request
// of a kind replaces the older one's wait.
TEST(cli_liveness, a_wait_starts_over_or_ends_with_progress_stop_bye_or_a_newer_request) {
    struct row {
        const char* what;
        std::function<void(watched_session&)> ask;  // acknowledged when it returns
        std::function<void(watched_session&)> then; // after TICKS_PER_ANSWER_TIME - 1 ticks
        int32_t fails_after;                        // ticks after `then` (0: never)
    };
    auto ask_removal = [](watched_session& s) {
        ASSERT_EQ(cli_send_remove_req(s.cli.get(), "RM-2", 7), 0);
        ASSERT_TRUE(all_acked(s.cli.get()));
    };
    auto ask_switch = [](watched_session& s) {
        src_conf conf;
        src_conf_decode(&conf, "v=1", -1);
        ASSERT_EQ(cli_send_conf_switch(s.cli.get(), &conf), 0);
        ASSERT_TRUE(all_acked(s.cli.get()));
    };
    const row rows[] = {
        {"a removal reports progress", ask_removal,
         [](watched_session& s) {
             s.srv.send(PPCP_CMD_REMOVE_STATE, "mid=RM-2;p=0.5");
             ASSERT_TRUE(s.srv.wait_acked());
         },
         TICKS_PER_ANSWER_TIME},
        {"the stream is stopped",
         [](watched_session& s) {
             ASSERT_EQ(cli_send_stream_req(s.cli.get(), nullptr), 0);
             ASSERT_TRUE(all_acked(s.cli.get()));
         },
         [](watched_session& s) {
             ASSERT_EQ(cli_send_stream_stop(s.cli.get()), 0);
             ASSERT_TRUE(all_acked(s.cli.get()));
         },
         0},
        {"the source says BYE", ask_removal,
         [](watched_session& s) {
             s.srv.send(PPCP_CMD_BYE, "res=1");
             ASSERT_TRUE(s.srv.wait_acked());
         },
         0},
        {"a newer switch is asked for", ask_switch, ask_switch, TICKS_PER_ANSWER_TIME},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        watched_session s;
        r.ask(s);
        for (int32_t i = 0; i < TICKS_PER_ANSWER_TIME - 1; i++)
            s.tick();
        r.then(s);
        const int32_t n =
            s.ticks_until([&] { return cli_answer_missing(s.cli.get()) != 0; }, 3 * TICKS_PER_ANSWER_TIME);
        EXPECT_EQ(n, r.fails_after ? r.fails_after : 3 * TICKS_PER_ANSWER_TIME);
        EXPECT_EQ(cli_answer_missing(s.cli.get()) != 0, r.fails_after != 0);
    }
}

} // namespace
