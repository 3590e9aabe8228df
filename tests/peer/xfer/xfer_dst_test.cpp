// The transfer receiver: whole files from the in-process server over
// loopback (one, and four at once), and the receiver's rules fed directly on "rx_queue" (blocks,
// batches, resumption, the checks of what a sender announces).
#include "peer/xfer/xfer_dst.hpp"

#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_str.hpp"
#include "library/mlib.hpp"
#include "peer/client/cli.hpp"
#include "peer/client/com_client.hpp"
#include "peer/xfer/xfer_rate_sched.hpp"
#include "peer/xfer/xfer_wire.hpp"
#include "support/client_test_util.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace client_test;
using server_test::server_fixture;
using server_test::settle;

namespace {

// Each file of the four at once: long enough for several turns.
constexpr size_t FOUR_AT_ONCE_BYTES = 3 << 20;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The progress reports of one receiver.
struct reports {
    std::mutex m;
    std::vector<std::pair<uint32_t, float>> seen;
    std::atomic<int32_t> result{-1};
    static void fn(xfer_dst* dst, uint32_t state, float progress) {
        auto* me = static_cast<reports*>(dst->progress_ctx);
        std::lock_guard<std::mutex> hold(me->m);
        me->seen.emplace_back(state, progress);
        if (progress == 1.0f) me->result.store(static_cast<int32_t>(state));
    }
    bool wait_end() {
        return wait_main([&] { return result.load() >= 0; });
    }
};

c3_ref<xfer_dst> receiver(_peer* peer, reports* r) {
    c3_ref<xfer_dst> dst = xfer_dst_create(peer);
    xfer_dst_set_progress(dst.get(), reports::fn, r);
    return dst;
}

void command(_peer* peer, int32_t id, const std::string& text) {
    dispatch_sync(udp_con_rx_queue(), [&] {
        _xfer_dst_command(peer, id, reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<int32_t>(text.size()));
    });
}

std::string begin_text(const char* mid, int32_t pt, const std::string& size, const char* name) {
    return std::string("mid=") + mid + ";ssrc=0x22222222;pt=" + std::to_string(pt) + ";size=" + size +
           ";name=" + name;
}

void block(xfer_dst* dst, uint32_t b, const std::string& data, uint16_t seq = 0) {
    std::string p = "XFR1";
    p += static_cast<char>(b >> 24);
    p += static_cast<char>(b >> 16);
    p += static_cast<char>(b >> 8);
    p += static_cast<char>(b);
    p += data;
    dispatch_sync(udp_con_rx_queue(), [&] {
        _xfer_dst_data(dst, seq, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int32_t>(p.size()),
                       static_cast<int32_t>(p.size()) + 12);
    });
}

// A requested receiver on a client that is not connected: what it puts stays
// queued in the channel.
struct offline {
    c3_ref<_client> cli = cli_create();
    reports rep;
    c3_ref<xfer_dst> dst;
    offline(const char* mid) {
        dispatch_main_init();
        EXPECT_FALSE(media_dir().empty());
        dst = receiver(cli.get(), &rep);
        xfer_dst_req_media(dst.get(), mid);
        settle();
    }
    ~offline() {
        xfer_dst_end(dst.get(), XFER_RES_CANCELLED);
        // The end's file work runs on the disk queue; its report comes last.
        EXPECT_TRUE(rep.wait_end());
        settle();
        // Acknowledgements never confirmed fail, as at a close.
        dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(cli->ppcp.get()); });
        settle();
    }
};

TEST(xfer_dst, names_and_extensions_from_the_sender) {
    struct row {
        const char* name;
        bool safe;
        const char* ext;
    };
    const row rows[] = {
        {"clip.MOV", true, "mov"},
        {"a.b/c", false, ""},
        {"../x", false, ""},
        {"..", false, ""},
        {".", false, ""},
        {"", false, ""},
        {"a\x01.mov", false, "mov"},
        {"noext", true, ""},
        {"x.12345678901", true, ""},
        {"x.mp4-", true, ""},
        {"Prise é.Mp4", true, "mp4"},
        {".hidden", true, ""},
        // The media library's own kinds are not the sender's to choose.
        {"evil.tdlink", true, ""},
        {"x.TDVIDEO", true, ""},
        {"a.tdaudio", true, ""},
        {"j.tdjrnl", true, ""},
        {"s.tdsrc", true, ""},
        {"f.tdfx", true, ""},
        {"t.tdart", true, ""},
    };
    for (const row& r : rows) {
        char out[256], ext[16];
        EXPECT_EQ(xfer_dst_safe_name(out, sizeof out, r.name), r.safe) << r.name;
        EXPECT_STREQ(out, r.safe ? r.name : "") << r.name;
        xfer_dst_extension(ext, sizeof ext, r.name);
        EXPECT_STREQ(ext, r.ext) << r.name;
    }
    // Side files: the escaped id, then the suffix, inside "In progress".
    ASSERT_FALSE(media_dir().empty());
    EXPECT_EQ(side("plain-1", ".ack"), media_dir() + "/In progress/plain-1.ack");
    std::string odd = side("../a/b", ".lock");
    EXPECT_EQ(odd.rfind(media_dir() + "/In progress/", 0), 0u) << odd;
    EXPECT_EQ(odd.find('/', (media_dir() + "/In progress/").size()), std::string::npos) << odd;
}

TEST(xfer_dst, a_second_request_for_a_mid_ends_with_6_and_sends_nothing) {
    offline first("dup-1");
    uint32_t before = first.cli->ppcp->tx_seq.load();
    reports rep;
    c3_ref<xfer_dst> second = receiver(first.cli.get(), &rep);
    xfer_dst_req_media(second.get(), "dup-1");
    ASSERT_TRUE(rep.wait_end());
    EXPECT_EQ(rep.result.load(), XFER_DST_RES_BUSY);
    settle();
    EXPECT_EQ(first.cli->ppcp->tx_seq.load(), before);
    // A media id the channel cannot carry is not asked for.
    reports bad;
    c3_ref<xfer_dst> third = receiver(first.cli.get(), &bad);
    xfer_dst_req_media(third.get(), "a;b");
    ASSERT_TRUE(bad.wait_end());
    EXPECT_EQ(bad.result.load(), XFER_RES_FILE_ERROR);
}

TEST(xfer_dst, blocks_fraction_and_the_end_of_a_small_file) {
    offline o("small-1");
    command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("small-1", 100, "1025", "Clip.MOV"));
    ASSERT_EQ(o.dst->state, 2);
    EXPECT_EQ(o.dst->bitmap_size, 1);
    struct stat st;
    ASSERT_EQ(stat(side("small-1", ".data").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1025); // reserved at once
    std::string a(1024, 'a');
    block(o.dst.get(), 0, a, 1);
    block(o.dst.get(), 1, "bc"); // would end past the size: dropped
    block(o.dst.get(), 7, "b");  // past the last block: dropped
    EXPECT_EQ(o.dst->received_total, 128);
    block(o.dst.get(), 1, "b", 2);
    EXPECT_EQ(o.dst->received_total, 128 + 64); // 0.75 of one byte
    EXPECT_EQ(o.dst->packets, 4);
    // The same block again before its acknowledgement is confirmed: written,
    // not counted again.
    block(o.dst.get(), 1, "B", 3);
    EXPECT_EQ(o.dst->received_total, 128 + 64);
    command(o.cli.get(), PPCP_CMD_XFER_END, "mid=small-1;ssrc=0x22222222;pt=100;res=1");
    ASSERT_TRUE(o.rep.wait_end());
    EXPECT_EQ(o.rep.result.load(), XFER_RES_DONE);
    std::string path = o.dst->final_path;
    EXPECT_EQ(path, media_dir() + "/#small-1.mov");
    EXPECT_EQ(read_file(path), a + "B");
    EXPECT_FALSE(exists(side("small-1", ".ack")));
    EXPECT_FALSE(exists(side("small-1", ".data")));
    EXPECT_TRUE(exists(side("small-1", ".lock")));
    {
        std::lock_guard<std::mutex> hold(o.rep.m);
        ASSERT_FALSE(o.rep.seen.empty());
        EXPECT_EQ(o.rep.seen.front(), std::make_pair(0u, 0.0f));
        EXPECT_EQ(o.rep.seen.back(), std::make_pair(1u, 1.0f));
    }
    // The next success with that name does not replace the file.
    offline again("small-1");
    command(again.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("small-1", 101, "1", "Clip.MOV"));
    block(again.dst.get(), 0, "z");
    command(again.cli.get(), PPCP_CMD_XFER_END, "mid=small-1;pt=101;res=1");
    ASSERT_TRUE(again.rep.wait_end());
    EXPECT_EQ(std::string(again.dst->final_path), media_dir() + "/#small-1 (1).mov");
    EXPECT_EQ(read_file(path), a + "B");
}

TEST(xfer_dst, a_far_block_closes_the_batch) {
    offline o("far-1");
    command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("far-1", 102, std::to_string(6000 * 1024), "f.bin"));
    ASSERT_EQ(o.dst->state, 2);
    block(o.dst.get(), 0, std::string(1024, 'x'));
    EXPECT_EQ(o.dst->ready_count + static_cast<int32_t>(o.dst->sent.size()), 0);
    block(o.dst.get(), 5000, std::string(1024, 'y'));
    // The first batch (block 0) is put into the channel on the main queue.
    ASSERT_TRUE(wait_main([&] {
        std::lock_guard<std::mutex> h(o.dst->lock);
        return o.dst->sent.size() == 1;
    }));
    std::lock_guard<std::mutex> hold(o.dst->lock);
    ASSERT_EQ(o.dst->sent.size(), 1u);
    EXPECT_EQ(o.dst->sent.front()->first, 0);
    EXPECT_EQ(o.dst->sent.front()->length, 1);
    EXPECT_EQ(o.dst->sent.front()->payload[8], 0x80);
    EXPECT_EQ(o.dst->sent.front()->payload[1], 102);
    ASSERT_TRUE(o.dst->batch);
    EXPECT_EQ(o.dst->batch->first, 5000);
}

TEST(xfer_dst, an_unfinished_transfer_resumes_from_its_saved_bitmap) {
    {
        offline o("res-1");
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("res-1", 103, "4096", "r.bin"));
        block(o.dst.get(), 0, std::string(1024, '0'));
        block(o.dst.get(), 2, std::string(1024, '2'));
        // The sender ends without every block: no success.
        command(o.cli.get(), PPCP_CMD_XFER_END, "mid=res-1;pt=103;res=1");
        ASSERT_TRUE(o.rep.wait_end());
        EXPECT_EQ(o.rep.result.load(), XFER_RES_FILE_ERROR);
        EXPECT_TRUE(exists(side("res-1", ".ack")));
        EXPECT_TRUE(exists(side("res-1", ".data")));
    }
    {
        // Another size: the saved bitmap is not this transfer's.
        offline o("res-1");
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("res-1", 104, "4097", "r.bin"));
        EXPECT_EQ(o.dst->received_total, 0);
        xfer_dst_cancel(o.dst.get(), XFER_RES_CANCELLED);
        ASSERT_TRUE(o.rep.wait_end());
    }
    {
        offline o("res-1");
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("res-1", 105, "4096", "r.bin"));
        EXPECT_EQ(o.dst->received_total, 0x80 + 0x20);
        // Acknowledged at once, so the sender skips them.
        ASSERT_TRUE(wait_main([&] {
            std::lock_guard<std::mutex> h(o.dst->lock);
            return o.dst->sent.size() == 1;
        }));
        {
            std::lock_guard<std::mutex> hold(o.dst->lock);
            ASSERT_EQ(o.dst->sent.size(), 1u);
            EXPECT_EQ(o.dst->sent.front()->payload[8], 0xA0);
        }
        block(o.dst.get(), 1, std::string(1024, '1'));
        block(o.dst.get(), 3, std::string(1024, '3'));
        command(o.cli.get(), PPCP_CMD_XFER_END, "mid=res-1;pt=105;res=1");
        ASSERT_TRUE(o.rep.wait_end());
        EXPECT_EQ(o.rep.result.load(), XFER_RES_DONE);
        EXPECT_EQ(read_file(o.dst->final_path), std::string(1024, '0') + std::string(1024, '1') +
                                                    std::string(1024, '2') + std::string(1024, '3'));
    }
}

// Between an interrupted transfer and its resumption the data file may be
// removed, replaced or cut; a bitmap may come from an earlier version that
// did not say which file it describes. In every such case the transfer
// starts over: blocks the bitmap lists are not in the data file.
TEST(xfer_dst, a_saved_bitmap_counts_only_for_the_data_file_it_describes) {
    struct row {
        const char* what;
        std::function<void(const std::string& data, const std::string& ack)> change;
    };
    const row rows[] = {
        {"the data file removed", [](const std::string& data, const std::string&) { unlink(data.c_str()); }},
        {"the data file replaced by a copy",
         [](const std::string& data, const std::string&) {
             std::string copy = data + ".copy";
             {
                 std::ofstream out(copy, std::ios::binary);
                 out << read_file(data);
             }
             ASSERT_EQ(rename(copy.c_str(), data.c_str()), 0);
         }},
        {"the data file cut short",
         [](const std::string& data, const std::string&) { ASSERT_EQ(truncate(data.c_str(), 1024), 0); }},
        {"a bitmap that names no data file",
         [](const std::string&, const std::string& ack) {
             std::ofstream out(ack, std::ios::binary | std::ios::trunc);
             out << "xfer-ack 1\nmid=bm-3\nsize=4096\nname=r.bin\n\n" << '\xA0';
         }},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string mid = "bm-" + std::to_string(n++);
        {
            offline o(mid.c_str());
            command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text(mid.c_str(), 103, "4096", "r.bin"));
            block(o.dst.get(), 0, std::string(1024, '0'));
            block(o.dst.get(), 2, std::string(1024, '2'));
            xfer_dst_cancel(o.dst.get(), XFER_RES_CANCELLED);
            ASSERT_TRUE(o.rep.wait_end());
            ASSERT_TRUE(exists(side(mid.c_str(), ".ack")));
        }
        r.change(side(mid.c_str(), ".data"), side(mid.c_str(), ".ack"));
        offline o(mid.c_str());
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text(mid.c_str(), 104, "4096", "r.bin"));
        ASSERT_EQ(o.dst->state, 2);
        EXPECT_EQ(o.dst->received_total, 0);
        // Blocks 0 and 2 are not in: the sender's end is no success.
        block(o.dst.get(), 1, std::string(1024, '1'));
        block(o.dst.get(), 3, std::string(1024, '3'));
        command(o.cli.get(), PPCP_CMD_XFER_END, "mid=" + mid + ";pt=104;res=1");
        ASSERT_TRUE(o.rep.wait_end());
        EXPECT_EQ(o.rep.result.load(), XFER_RES_FILE_ERROR);
        EXPECT_STREQ(o.dst->final_path, "");
    }
}

// Transfers count from 97 and take 96 after 127; 96 is also the video's
// type. A transfer takes a type no stream or other transfer of the client
// has.
TEST(xfer_dst, payload_type_96_is_taken_where_nothing_else_of_the_client_uses_it) {
    {
        offline o("pt96-1");
        // A stream on 96.
        dispatch_sync(udp_con_rx_queue(), [&] {
            rtph_set_handler_fn(
                &o.cli->rtph, 96, [](void*, com_pkt* pkt) { com_pkt_free(pkt); }, nullptr);
        });
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("pt96-1", 96, "2", "p.bin"));
        ASSERT_TRUE(o.rep.wait_end());
        EXPECT_EQ(o.rep.result.load(), XFER_RES_FILE_ERROR);
        dispatch_sync(udp_con_rx_queue(), [&] { rtph_remove_handler(&o.cli->rtph, 96); });
    }
    {
        offline o("pt96-2");
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("pt96-2", 96, "2", "p.bin"));
        ASSERT_EQ(o.dst->state, 2);
        block(o.dst.get(), 0, "hi");
        command(o.cli.get(), PPCP_CMD_XFER_END, "mid=pt96-2;pt=96;res=1");
        ASSERT_TRUE(o.rep.wait_end());
        EXPECT_EQ(o.rep.result.load(), XFER_RES_DONE);
        EXPECT_EQ(read_file(o.dst->final_path), "hi");
        unlink(o.dst->final_path);
    }
    // A second transfer announced on the type of a running one.
    offline a("pt-a");
    command(a.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("pt-a", 100, "2", "p.bin"));
    ASSERT_EQ(a.dst->state, 2);
    reports rep;
    c3_ref<xfer_dst> b = receiver(a.cli.get(), &rep);
    xfer_dst_req_media(b.get(), "pt-b");
    settle();
    command(a.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("pt-b", 100, "2", "p.bin"));
    ASSERT_TRUE(rep.wait_end());
    EXPECT_EQ(rep.result.load(), XFER_RES_FILE_ERROR);
    // The running one still receives.
    block(a.dst.get(), 0, "ok");
    EXPECT_EQ(a.dst->received_total, 128);
}

// A block whose acknowledgement was confirmed is acknowledged again when it
// comes once more (the sender did not see the acknowledgement in time).
TEST(xfer_dst, a_block_after_its_confirmed_acknowledgement_is_acknowledged_again) {
    offline o("again-1");
    command(o.cli.get(), PPCP_CMD_XFER_BEGIN,
            begin_text("again-1", 106, std::to_string(6000 * 1024), "a.bin"));
    ASSERT_EQ(o.dst->state, 2);
    block(o.dst.get(), 0, std::string(1024, 'x'));
    block(o.dst.get(), 5000, std::string(1024, 'y')); // closes the batch of block 0
    ASSERT_TRUE(wait_main([&] {
        std::lock_guard<std::mutex> h(o.dst->lock);
        return o.dst->sent.size() == 1;
    }));
    // Confirmed (a reset channel confirms as a real acknowledgement does).
    dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(o.cli->ppcp.get()); });
    {
        std::lock_guard<std::mutex> hold(o.dst->lock);
        ASSERT_TRUE(o.dst->sent.empty());
        EXPECT_EQ(o.dst->ack_pend[0], 0);
    }
    block(o.dst.get(), 0, std::string(1024, 'x'));
    std::lock_guard<std::mutex> hold(o.dst->lock);
    EXPECT_EQ(o.dst->received_total, 128 + 128); // blocks 0 and 5000, each once
    EXPECT_EQ(o.dst->ack_pend[0], 0x80);
    // In a batch of its own: the gap back to block 0 closed the one of 5000.
    ASSERT_TRUE(o.dst->batch);
    EXPECT_EQ(o.dst->batch->first, 0);
    EXPECT_EQ(o.dst->batch->payload[8], 0x80);
}

TEST(xfer_dst, what_a_hostile_sender_announces_never_succeeds) {
    struct row {
        const char* mid;
        int32_t pt;
        const char* size;
        const char* name;
        int32_t result;
    };
    const row rows[] = {
        {"h-1", 0, "10", "a.bin", XFER_RES_FILE_ERROR},
        {"h-3", 200, "10", "a.bin", XFER_RES_FILE_ERROR},
        {"h-4", 110, "-1", "a.bin", XFER_DST_RES_NO_SPACE},
        {"h-5", 110, "4611686018427387904", "a.bin", XFER_DST_RES_NO_SPACE},
        {"h-6", 110, "x", "a.bin", XFER_DST_RES_NO_SPACE},
    };
    for (const row& r : rows) {
        offline o(r.mid);
        uint32_t before = o.cli->ppcp->tx_seq.load();
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text(r.mid, r.pt, r.size, r.name));
        ASSERT_TRUE(o.rep.wait_end()) << r.mid;
        EXPECT_EQ(o.rep.result.load(), r.result) << r.mid;
        // The sender hears XFER_CANCEL.
        EXPECT_TRUE(wait_main([&] { return o.cli->ppcp->tx_seq.load() == before + 1; })) << r.mid;
        EXPECT_FALSE(exists(side(r.mid, ".data"))) << r.mid;
    }
    // Names that would leave the folder end under the media id; an early
    // end with blocks missing is no success.
    for (const char* name : {"..%2Fx", "../x", "a.b/c"}) {
        offline o("h-n");
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("h-n", 111, "2", name));
        block(o.dst.get(), 0, "hi");
        command(o.cli.get(), PPCP_CMD_XFER_END, "mid=h-n;pt=111;res=1");
        ASSERT_TRUE(o.rep.wait_end());
        EXPECT_EQ(o.rep.result.load(), XFER_RES_DONE);
        std::string path = o.dst->final_path;
        EXPECT_EQ(path.rfind(media_dir() + "/#h-n", 0), 0u) << path;
        unlink(path.c_str());
    }
    offline early("h-e");
    command(early.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("h-e", 112, "2048", "e.bin"));
    block(early.dst.get(), 0, std::string(1024, 'e'));
    command(early.cli.get(), PPCP_CMD_XFER_END, "mid=h-e;pt=112;res=1");
    ASSERT_TRUE(early.rep.wait_end());
    EXPECT_EQ(early.rep.result.load(), XFER_RES_FILE_ERROR);
    EXPECT_STREQ(early.dst->final_path, "");
    EXPECT_EQ(early.dst->refused, 0); // not the source's refusal
    // A refusal without a reason is a failure.
    offline refused("h-r");
    // The late end of an earlier transfer of that id ends nothing.
    command(refused.cli.get(), PPCP_CMD_XFER_END, "mid=h-r;pt=120;res=5");
    settle();
    EXPECT_EQ(refused.rep.result.load(), -1);
    command(refused.cli.get(), PPCP_CMD_XFER_REFUSED, "mid=h-r");
    ASSERT_TRUE(refused.rep.wait_end());
    EXPECT_EQ(refused.rep.result.load(), XFER_RES_FILE_ERROR);
    EXPECT_EQ(refused.dst->refused, XFER_RES_FILE_ERROR);
    // The source's reason is kept.
    offline unknown("h-u");
    command(unknown.cli.get(), PPCP_CMD_XFER_REFUSED, "mid=h-u;res=3");
    ASSERT_TRUE(unknown.rep.wait_end());
    EXPECT_EQ(unknown.rep.result.load(), XFER_RES_NOT_FOUND);
    EXPECT_EQ(unknown.dst->refused, XFER_RES_NOT_FOUND);
}

TEST(xfer_dst, a_held_lock_gives_6) {
    offline a("lock-1");
    command(a.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("lock-1", 113, "10", "l.bin"));
    ASSERT_EQ(a.dst->state, 2);
    offline b("lock-1"); // another peer
    command(b.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("lock-1", 114, "10", "l.bin"));
    ASSERT_TRUE(b.rep.wait_end());
    EXPECT_EQ(b.rep.result.load(), XFER_DST_RES_BUSY);
}

TEST(xfer_dst, fetches_a_file_from_the_server_over_loopback) {
    ASSERT_FALSE(media_dir().empty());
    std::string data(300 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (char& c : data)
        c = static_cast<char>(rng());
    {
        std::ofstream out(media_dir() + "/#clip-1.bin", std::ios::binary);
        out << data;
    }
    welcomed_client w;
    ASSERT_FALSE(::testing::Test::HasFailure());
    _client* cli = w.cli.get();
    reports rep;
    c3_ref<xfer_dst> dst = receiver(cli, &rep);
    xfer_dst_req_media(dst.get(), "clip-1");
    rtp_sdr_kick(&cli->sender);
    ASSERT_TRUE(wait_main([&] { return rep.result.load() >= 0; }, 60));
    EXPECT_EQ(rep.result.load(), XFER_RES_DONE);
    EXPECT_STREQ(dst->name, "#clip-1.bin");
    std::string path = dst->final_path;
    EXPECT_EQ(path, media_dir() + "/#clip-1 (1).bin");
    EXPECT_TRUE(read_file(path) == data);
    ASSERT_TRUE(close_client(cli));
    unlink(path.c_str());
    // The sender's look-up started a scan of the media folder: let it end.
    EXPECT_TRUE(wait_main([] { return !mlib_is_processing(mlib_get_shared()); }));
}

// Four files at once from the in-process server over loopback: they take
// turns at the source's rate, and every file arrives whole.
TEST(xfer_dst, four_transfers_at_once_all_finish) {
    ASSERT_FALSE(media_dir().empty());
    constexpr int32_t N = 4;
    std::vector<std::string> data(N);
    std::mt19937 rng(4);
    for (int32_t i = 0; i < N; i++) {
        data[i].resize(FOUR_AT_ONCE_BYTES + static_cast<size_t>(i) * 333);
        for (char& c : data[i])
            c = static_cast<char>(rng());
        std::ofstream out(media_dir() + "/#four-" + std::to_string(i) + ".bin", std::ios::binary);
        out << data[i];
    }
    welcomed_client w;
    ASSERT_FALSE(::testing::Test::HasFailure());
    _client* cli = w.cli.get();
    std::vector<std::unique_ptr<reports>> rep;
    std::vector<c3_ref<xfer_dst>> dst;
    for (int32_t i = 0; i < N; i++) {
        rep.push_back(std::make_unique<reports>());
        dst.push_back(receiver(cli, rep.back().get()));
        xfer_dst_req_media(dst.back().get(), ("four-" + std::to_string(i)).c_str());
    }
    rtp_sdr_kick(&cli->sender);
    for (int32_t i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_main([&] { return rep[i]->result.load() >= 0; }, 600));
        EXPECT_EQ(rep[i]->result.load(), XFER_RES_DONE);
        EXPECT_EQ(dst[i]->silent_ms.load(), 0);
        std::string path = dst[i]->final_path;
        EXPECT_TRUE(read_file(path) == data[i]) << path;
        unlink(path.c_str());
    }
    ASSERT_TRUE(close_client(cli));
    EXPECT_TRUE(wait_main([] { return !mlib_is_processing(mlib_get_shared()); }));
}

TEST(xfer_dst, com_client_requests_cancels_and_requests_again) {
    ASSERT_FALSE(media_dir().empty());
    std::string data(200 * 1024 + 5, '\0');
    std::mt19937 rng(11);
    for (char& c : data)
        c = static_cast<char>(rng());
    {
        std::ofstream out(media_dir() + "/#cc-1.bin", std::ios::binary);
        out << data;
    }
    server_fixture srv;
    std::shared_ptr<ComClient> cc = ComClient::init();
    tdu_saddr a;
    ASSERT_EQ(tdu_saddr_init_by_name(&a, "127.0.0.1", srv.port, 0), 0);
    ASSERT_EQ(cc->connectTo(&a), 0);
    ASSERT_TRUE(srv.log.wait("hello"));
    svr_welcome(srv.svr.get());
    ASSERT_TRUE(wait_main([&] { return cc->client()->state.load() == PEER_STATE_CONNECTED; }));
    // True at the first report asks for the cancellation.
    std::vector<std::pair<uint32_t, float>> seen;
    cc->xferReq("cc-1", [&](uint32_t state, float progress) {
        seen.emplace_back(state, progress);
        return state == 0;
    });
    rtp_sdr_kick(&cc->client()->sender);
    ASSERT_TRUE(wait_main([&] { return !seen.empty() && seen.back().first != 0; }, 60));
    EXPECT_EQ(seen.front(), std::make_pair(0u, 0.0f));
    EXPECT_EQ(seen.back(), std::make_pair(static_cast<uint32_t>(XFER_RES_CANCELLED), 1.0f));
    EXPECT_TRUE(exists(side("cc-1", ".data")));
    // Asked again, it completes.
    int32_t result = -1;
    c3_ref<xfer_dst> dst = cc->xferReq("cc-1", [&](uint32_t state, float) {
        if (state != 0) result = static_cast<int32_t>(state);
        return false;
    });
    rtp_sdr_kick(&cc->client()->sender);
    ASSERT_TRUE(wait_main([&] { return result >= 0; }, 60));
    EXPECT_EQ(result, XFER_RES_DONE);
    EXPECT_TRUE(read_file(dst->final_path) == data);
    unlink(dst->final_path);
    std::weak_ptr<ComClient> weak = cc;
    ASSERT_EQ(cc->disconnect(), 0);
    cc.reset();
    ASSERT_TRUE(wait_main([&] { return weak.expired(); }));
    EXPECT_TRUE(wait_main([] { return !mlib_is_processing(mlib_get_shared()); }));
}

// Silence counts only while the sender may send: a transfer whose source
// waits for another source's turn is not silent meanwhile, however long the
// turns of the others last.
TEST(xfer_dst, silence_counts_only_while_the_sender_may_send) {
    offline o("quiet-1");
    command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("quiet-1", 115, "1000", "q.bin"));
    ASSERT_EQ(o.dst->state, 2);
    // The silence it was ended for, 0 while it is not.
    auto look = [&](int64_t second, bool paused) {
        dispatch_sync(udp_con_rx_queue(), [&] {
            {
                std::lock_guard<std::mutex> hold(o.dst->lock);
                o.dst->sender_paused = paused;
            }
            xfer_dst_end_silent(o.cli.get(), second * 1000000);
        });
        return o.dst->silent_ms.load();
    };
    EXPECT_EQ(look(1, false), 0);  // the first look
    EXPECT_EQ(look(5, true), 0);   // 4 s in which it could send
    EXPECT_EQ(look(60, true), 0);  // waiting for its turn throughout
    EXPECT_EQ(look(65, false), 0); // its turn began in these 5 s: 9 s silent
    EXPECT_EQ(look(67, false), 11000);
    ASSERT_TRUE(o.rep.wait_end());
    EXPECT_EQ(o.rep.result.load(), XFER_RES_FILE_ERROR);
}

// The tests' media folder holds what one test wrote only until the process
// runtime stops at its end: the folder goes with its content, the
// environment is as before, and the next test (or the same one run again)
// starts from an empty one.
TEST(xfer_dst, the_media_folder_of_a_test_goes_when_the_runtime_stops) {
    const char* env = getenv("XDG_VIDEOS_DIR");
    const std::string before = env ? env : "<unset>";
    const std::string first = media_dir();
    ASSERT_FALSE(first.empty());
    const std::string videos = first.substr(0, first.rfind('/'));
    std::ofstream(first + "/#left-1.bin") << "left";
    ASSERT_TRUE(tdu_runtime_stop());
    EXPECT_FALSE(exists(videos));
    env = getenv("XDG_VIDEOS_DIR");
    EXPECT_EQ(env ? env : "<unset>", before);
    const std::string second = media_dir();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_FALSE(exists(second + "/#left-1.bin"));
}

// A receiver that has begun is in the program's own rate scheduler, whose
// timer ticks on the real clock: a test that drives a scheduler of its own
// takes the receivers out of it, and clears the grant a tick of it may
// already have left on their peer (timed by the real clock), so that only
// the test's ticks and clock decide the turns, however slowly it runs.
void leave_program_scheduler(std::initializer_list<xfer_dst*> dsts) {
    dispatch_sync(udp_con_rx_queue(), [&] {
        for (xfer_dst* d : dsts)
            xfer_rate_sched_remove(xfer_rate_sched_get(), d);
    });
    settle(); // what its last tick sent is put
    for (xfer_dst* d : dsts) {
        d->peer->xfer_grant_pt.store(-1);
        d->peer->xfer_grant_end_ns.store(0);
    }
}

// The rate scheduler's turns, driven tick by tick on a scheduler of the
// test's own.
TEST(xfer_rate_sched, sends_measures_and_adapts_the_target) {
    EXPECT_EQ(xfer_rate_sched_rate(1e12f), INT32_MAX);
    EXPECT_EQ(xfer_rate_sched_rate(5.0f), 1000);
    EXPECT_EQ(xfer_rate_sched_rate(__builtin_nanf("")), 1000);
    EXPECT_EQ(xfer_rate_sched_rate(1200000.9f), 1200000);
    offline o("rate-1");
    command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text("rate-1", 115, "1000", "r.bin"));
    ASSERT_EQ(o.dst->state, 2);
    leave_program_scheduler({o.dst.get()});
    c3_ref<xfer_rate_sched> s = xfer_rate_sched_create_untimed();
    auto tick = [&] { dispatch_sync(udp_con_rx_queue(), [&] { _xfer_rate_sched_tick(s.get()); }); };
    auto count = [&](int32_t packets, int32_t lost, int32_t bytes) {
        std::lock_guard<std::mutex> hold(o.dst->lock);
        o.dst->packets += packets;
        o.dst->lost += lost;
        o.dst->bytes += bytes;
    };
    dispatch_sync(udp_con_rx_queue(), [&] { xfer_rate_sched_add(s.get(), o.dst.get()); });
    uint32_t sent = o.cli->ppcp->tx_seq.load();
    tick(); // the first target
    ASSERT_TRUE(wait_main([&] { return o.cli->ppcp->tx_seq.load() == sent + 1; }));
    tick(); // snapshot
    count(2000, 0, 2000000);
    tick(); // 1,000,000 B/s without loss: a fifth more
    EXPECT_FLOAT_EQ(s->items[0].target, 1200000.0f);
    ASSERT_TRUE(wait_main([&] { return o.cli->ppcp->tx_seq.load() == sent + 2; }));
    tick();
    count(1000, 50, 1000000); // 5 % loss under a higher target: half way down
    tick();
    EXPECT_FLOAT_EQ(s->items[0].target, (1200000.0f + 500000.0f) * 0.5f);
    tick();
    count(10, 0, 100); // far under the target: a sixth less
    tick();
    EXPECT_NEAR(s->items[0].target, 850000.0 * 0.8333333, 1.0);
    dispatch_sync(udp_con_rx_queue(), [&] { xfer_rate_sched_remove(s.get(), o.dst.get()); });
    EXPECT_EQ(s->receivers->count, 0);
}

// The schedules (XFER_CONTROL) put into a client's channel, which stay
// queued while the client is not connected, read from its queue as the
// other side would: each with the clock's time when it was put and its
// steps as {time, rate}.
struct put_schedule {
    int32_t pt;
    std::vector<std::pair<int64_t, int32_t>> steps;
};

struct schedule_reader {
    _ppcp* ppcp;
    int32_t pos;
    explicit schedule_reader(_ppcp* p) : ppcp(p), pos(p->wr.load()) {}
    // What was put since the last call, taken as put at now_ms.
    std::vector<put_schedule> take(int64_t now_ms) {
        std::vector<put_schedule> out;
        const int32_t mask = PPCP_TX_FIFO_SIZE - 1;
        for (int32_t end = ppcp->wr.load(); pos != end;) {
            const uint8_t* head = ppcp->fifo + pos;
            const int32_t length = ((head[2] << 8) | head[3]) & 0x3FF;
            std::vector<uint8_t> payload(static_cast<size_t>(length));
            for (int32_t i = 0; i < length; i++)
                payload[static_cast<size_t>(i)] = ppcp->fifo[(pos + 4 + i) & mask];
            pos = (pos + ((length + 7) & ~3)) & mask;
            xfer_wire_control c{};
            if (head[1] != PPCP_CMD_XFER_CONTROL || !xfer_wire_control_parse(payload.data(), length, &c))
                continue;
            put_schedule sch{c.pt, {}};
            int64_t at = now_ms;
            for (int32_t i = 0; i < c.count; i++) {
                at += c.delay_ms[i];
                sch.steps.emplace_back(at, c.rate[i]);
            }
            out.push_back(std::move(sch));
        }
        return out;
    }
};

// The rate each payload type is granted over time, as a source that paces
// every transfer by its own schedule follows it: a schedule replaces the
// one before for its transfer from the moment it arrives.
struct grant_book {
    std::map<int32_t, std::vector<std::pair<int64_t, int32_t>>> steps; // pt -> {time, rate}
    void add(int64_t put_ms, const put_schedule& s) {
        auto& v = steps[s.pt];
        std::erase_if(v, [&](const auto& step) { return step.first >= put_ms; });
        v.insert(v.end(), s.steps.begin(), s.steps.end());
    }
    int32_t rate(int32_t pt, int64_t t) const {
        int32_t r = 0;
        for (const auto& [at, rate] : steps.at(pt))
            if (at <= t) r = rate;
        return r;
    }
    // The moments at which anything changes, with the sum of the rates
    // then and how many transfers hold one.
    std::vector<std::tuple<int64_t, int64_t, int32_t>> sums() const {
        std::set<int64_t> times;
        for (const auto& [pt, v] : steps)
            for (const auto& step : v)
                times.insert(step.first);
        std::vector<std::tuple<int64_t, int64_t, int32_t>> out;
        for (int64_t t : times) {
            int64_t sum = 0;
            int32_t holders = 0;
            for (const auto& [pt, v] : steps) {
                sum += rate(pt, t);
                holders += rate(pt, t) > 0;
            }
            out.emplace_back(t, sum, holders);
        }
        return out;
    }
};

// Four transfers of one source take turns: the schedules put to it never
// grant two of them a rate at the same moment, whether the timer's ticks
// come early or late, or the rotation starts again because a transfer
// ended, one was added, or the last one ended and the next started the
// timer again. Each gets its turn, and a turn on the timer's grid keeps its
// whole 4 s.
TEST(xfer_rate_sched, one_source_is_granted_one_rate_at_a_time) {
    offline o("turns-0");
    std::vector<std::unique_ptr<reports>> rep;
    std::vector<c3_ref<xfer_dst>> dst = {o.dst};
    for (int32_t i = 1; i < 4; i++) {
        rep.push_back(std::make_unique<reports>());
        dst.push_back(receiver(o.cli.get(), rep.back().get()));
        xfer_dst_req_media(dst.back().get(), ("turns-" + std::to_string(i)).c_str());
    }
    settle();
    for (int32_t i = 0; i < 4; i++) {
        const std::string mid = "turns-" + std::to_string(i);
        command(o.cli.get(), PPCP_CMD_XFER_BEGIN, begin_text(mid.c_str(), 110 + i, "100000", "t.bin"));
        ASSERT_EQ(dst[static_cast<size_t>(i)]->state, 2) << mid;
    }
    leave_program_scheduler({dst[0].get(), dst[1].get(), dst[2].get(), dst[3].get()});
    tdu_manual_clock clock;
    c3_ref<xfer_rate_sched> s = xfer_rate_sched_create_untimed();
    s->clock = &clock;
    schedule_reader reader(o.cli->ppcp.get());
    grant_book book;
    auto now_ms = [&] { return clock.now.load() / 1000000; };
    // Runs fn on "rx_queue", then takes what it put (on the main queue).
    auto step = [&](int64_t advance_ms, auto fn) {
        tdu_manual_clock_advance(&clock, advance_ms * 1000000);
        dispatch_sync(udp_con_rx_queue(), fn);
        settle();
        for (const put_schedule& sch : reader.take(now_ms()))
            book.add(now_ms(), sch);
    };
    auto tick = [&] { _xfer_rate_sched_tick(s.get()); };
    auto add = [&](size_t i) { return [&, i] { xfer_rate_sched_add(s.get(), dst[i].get()); }; };
    auto remove = [&](size_t i) { return [&, i] { xfer_rate_sched_remove(s.get(), dst[i].get()); }; };
    auto add_all = [&] {
        for (size_t i = 0; i < dst.size(); i++)
            xfer_rate_sched_add(s.get(), dst[i].get());
    };
    step(0, add_all);
    step(0, tick); // the timer's first tick comes at once
    for (int64_t ms : {2000, 2000, 1990, 2000, 2010, 2000, 1950, 2050, 2000, 2000, 2000})
        step(ms, tick); // two rounds of turns, a tick now and then early or late
    // Each transfer had whole turns on the grid.
    std::set<int32_t> turned;
    for (const auto& [pt, steps] : book.steps)
        for (size_t i = 0; i + 1 < steps.size(); i++)
            if (steps[i].second > 0) {
                turned.insert(pt);
                EXPECT_GE(steps[i + 1].first - steps[i].first, 3900)
                    << "pt " << pt << " at " << steps[i].first;
            }
    EXPECT_EQ(turned.size(), 4u);
    step(500, remove(1)); // a transfer ends in the turn of another
    for (int32_t k = 0; k < 3; k++)
        step(2000, tick);
    step(700, add(1)); // and asks again
    for (int32_t k = 0; k < 3; k++)
        step(2000, tick);
    step(300, [&] { // the last transfers end; the next starts the timer again at once
        for (size_t i = 0; i < dst.size(); i++)
            xfer_rate_sched_remove(s.get(), dst[i].get());
    });
    step(100, add(2));
    step(0, tick);
    for (int32_t k = 0; k < 4; k++)
        step(2000, tick);
    step(0, remove(2));
    int32_t granted = 0;
    for (const auto& [t, sum, holders] : book.sums()) {
        EXPECT_LE(holders, 1) << "at " << t << " ms: " << holders << " transfers granted " << sum
                              << " B/s in sum";
        granted += holders;
    }
    EXPECT_GT(granted, 8);
    for (size_t i = 1; i < dst.size(); i++)
        xfer_dst_end(dst[i].get(), XFER_RES_CANCELLED);
    for (auto& r : rep)
        EXPECT_TRUE(r->wait_end());
    settle();
}

// The transfers of one sender take turns at one rate: a turn measures the
// sender as a whole, and what it taught holds for the others of that sender
// (and for one that starts later), not for another sender's.
TEST(xfer_rate_sched, the_transfers_of_one_sender_share_what_a_turn_taught) {
    offline a("share-1"), b("share-2");
    reports rep;
    c3_ref<xfer_dst> a2 = receiver(a.cli.get(), &rep);
    xfer_dst_req_media(a2.get(), "share-3");
    settle();
    c3_ref<xfer_rate_sched> s = xfer_rate_sched_create_untimed();
    auto on_rx = [&](auto fn) { dispatch_sync(udp_con_rx_queue(), fn); };
    on_rx([&] {
        xfer_rate_sched_add(s.get(), a.dst.get());
        xfer_rate_sched_add(s.get(), b.dst.get());
        xfer_rate_sched_add(s.get(), a2.get());
    });
    auto paused = [](xfer_dst* d) {
        std::lock_guard<std::mutex> hold(d->lock);
        return d->sender_paused;
    };
    uint32_t a_sent = a.cli->ppcp->tx_seq.load(), b_sent = b.cli->ppcp->tx_seq.load();
    on_rx([&] { _xfer_rate_sched_tick(s.get()); }); // a's first turn, not a2's
    EXPECT_TRUE(wait_main([&] { return a.cli->ppcp->tx_seq.load() == a_sent + 1; }));
    EXPECT_FALSE(paused(a.dst.get()));
    EXPECT_FALSE(paused(a2.get()));                 // sends at its first rate until it has had a turn
    on_rx([&] { _xfer_rate_sched_tick(s.get()); }); // its snapshot
    // a and a transfer of its sender that still sends reach the target
    // together; another sender's bytes do not count.
    for (xfer_dst* d : {a.dst.get(), a2.get(), b.dst.get()}) {
        std::lock_guard<std::mutex> hold(d->lock);
        d->packets += 1000;
        d->bytes += 1000000;
    }
    on_rx([&] { _xfer_rate_sched_tick(s.get()); }); // a's sender reached its target without loss
    EXPECT_FLOAT_EQ(s->items[0].target, 1200000.0f);
    EXPECT_FLOAT_EQ(s->items[1].target, XFER_RATE_SCHED_FIRST_TARGET);
    EXPECT_FLOAT_EQ(s->items[2].target, 1200000.0f);
    // b's turn began with that tick: a waits for its next one.
    EXPECT_TRUE(wait_main([&] { return b.cli->ppcp->tx_seq.load() == b_sent + 1; }));
    EXPECT_TRUE(paused(a.dst.get()));
    EXPECT_FALSE(paused(a2.get()));
    EXPECT_FALSE(paused(b.dst.get()));
    EXPECT_EQ(a.cli->ppcp->tx_seq.load(), a_sent + 1);
    on_rx([&] { _xfer_rate_sched_tick(s.get()); });
    on_rx([&] { _xfer_rate_sched_tick(s.get()); }); // a2's turn
    EXPECT_TRUE(wait_main([&] { return a.cli->ppcp->tx_seq.load() == a_sent + 2; }));
    EXPECT_TRUE(paused(a.dst.get()));
    EXPECT_TRUE(paused(b.dst.get()));
    EXPECT_FALSE(paused(a2.get()));
    on_rx([&] {
        xfer_rate_sched_remove(s.get(), a2.get());
        xfer_rate_sched_add(s.get(), a2.get());
    });
    EXPECT_FLOAT_EQ(s->items[2].target, 1200000.0f);
    on_rx([&] {
        xfer_rate_sched_remove(s.get(), a.dst.get());
        xfer_rate_sched_remove(s.get(), b.dst.get());
        xfer_rate_sched_remove(s.get(), a2.get());
    });
    xfer_dst_end(a2.get(), XFER_RES_CANCELLED);
    EXPECT_TRUE(rep.wait_end());
    settle();
}

} // namespace
