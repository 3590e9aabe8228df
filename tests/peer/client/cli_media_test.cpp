// The client's media receive path: the decode path that STREAM_BEGIN,
// STREAM_END and the frame output build and tear down, the words of the
// header extension, the clock-offset estimate and the VU-meter outputs.
#include "peer/client/cli.hpp"
#include "peer/client/com_client.hpp"
#include "peer/client/rate_controller.hpp"
#include "peer/depac/depac_h264.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "peer/depac/mflow_vdec_fifo_h264.hpp"
#include "peer/xfer/xfer_dst.hpp"
#include "support/client_test_util.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using namespace client_test;
using server_test::settle;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t kProfile = 40000;

// A client with a mixer context to bind to; everything runs on "rx_queue"
// as the connector would run it.
struct cli_media : ::testing::Test {
    c3_ref<_client> cli;
    c3_ref<vcontext> context;

    void SetUp() override {
        dispatch_main_init();
        cli = cli_create();
        context = c3_ref<vcontext>::adopt(new vcontext());
    }
    void TearDown() override {
        // Whatever path is left goes, so the FIFO's stream ends.
        disable_output();
        settle();
    }

    void begin(const std::string& text) { feed(cli.get(), PPCP_CMD_STREAM_BEGIN, text); }
    void end() { feed(cli.get(), PPCP_CMD_STREAM_END, ""); }
    void enable_output() {
        cli_enable_video_to_mixer(cli.get(), context.get(), 3, dispatch_get_main_queue(), nullptr, nullptr);
        dispatch_sync(udp_con_rx_queue(), [] {});
    }
    void disable_output() {
        std::atomic<bool> done{false};
        cli_disable_video_to_mixer(
            cli.get(), [](void* c) { static_cast<std::atomic<bool>*>(c)->store(true); }, &done);
        dispatch_sync(udp_con_rx_queue(), [] {});
        EXPECT_TRUE(done.load());
    }
    // The depacketiser and whether it is the handler of pt.
    _depac* path(int32_t pt = 96) {
        _depac* d = nullptr;
        bool registered = false;
        dispatch_sync(udp_con_rx_queue(), [&] {
            d = cli->depac.get();
            registered = d && c3_obj_list_get(cli->rtph.handlers, pt) == d;
        });
        EXPECT_TRUE(!d || registered) << "decode path not registered on payload type " << pt;
        return d;
    }
    void ext(uint16_t profile, const bytes& words, uint32_t receive_time = 0) {
        dispatch_sync(udp_con_rx_queue(), [&] {
            cli_rx_ext(cli.get(), profile, words.data(), static_cast<int32_t>(words.size()), receive_time);
        });
    }
};

bytes le32(std::initializer_list<uint32_t> words) {
    bytes out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// A record of one SPS and one PPS, and its base64 text.
const bytes kAvcC = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x07, 0x67, 0x42, 0xC0,
                     0x1E, 0xDA, 0x02, 0x80, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
const char* kAvcCText = "AULAHv/hAAdnQsAe2gKAAQAEaM48gA==";

TEST_F(cli_media, stream_begin_builds_the_path_its_codec_names) {
    struct row {
        const char* text;
        const c3_class* depac; // nullptr: no path
        int32_t pt;
    };
    const row rows[] = {
        {"", &depac_vp8_class, 96}, // no "enc": VP8
        {"enc=vp8;pt=101", &depac_vp8_class, 101},
        {"enc=avc", &depac_h264_class, 96},
        {"enc=aac", nullptr, 96},
        {"enc=theora", nullptr, 96},
    };
    enable_output();
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        cli->dec_info->updated.store(true);
        begin(r.text);
        _depac* d = path(r.pt);
        if (r.depac) {
            ASSERT_NE(d, nullptr);
            EXPECT_TRUE(c3_is_kind_of(d, r.depac));
        } else {
            EXPECT_EQ(d, nullptr);
        }
        EXPECT_FALSE(cli->dec_info->updated.load());
        end();
        EXPECT_EQ(path(r.pt), nullptr);
        dispatch_sync(udp_con_rx_queue(),
                      [&] { EXPECT_EQ(c3_obj_list_get(cli->rtph.handlers, r.pt), nullptr); });
    }
}

TEST_F(cli_media, avc_stream_hands_its_decoded_record_and_settings_to_the_decoder) {
    enable_output();
    cli_set_resync_delay(cli.get(), 40000, 250000);
    begin(std::string("enc=avc;par=1.5;rot=90;avcC=") + kAvcCText);
    _depac* d = path();
    ASSERT_NE(d, nullptr);
    dispatch_sync(udp_con_rx_queue(), [&] {
        EXPECT_EQ(cli->avcC, kAvcC);
        auto* fifo = static_cast<mflow_vdec_fifo_h264*>(cli->_dec_fifo.get());
        EXPECT_TRUE(fifo->decoder->format);
        EXPECT_FLOAT_EQ(fifo->decoder->pixel_aspect_ratio, 1.5f);
        EXPECT_EQ(fifo->decoder->rotation, 90);
        EXPECT_EQ(fifo->decoder->info.get(), cli_video_decoder_info(cli.get()));
        EXPECT_EQ(d->resync_delay, 40000);
        EXPECT_EQ(d->resync_max, 250000);
    });
    // Later settings reach the running depacketiser.
    cli_set_resync_delay(cli.get(), 100000, 0);
    dispatch_sync(udp_con_rx_queue(), [&] {
        EXPECT_EQ(d->resync_delay, 100000);
        EXPECT_EQ(d->resync_max, 0);
    });
}

TEST_F(cli_media, stream_before_the_output_builds_nothing_and_the_output_builds_it) {
    cli->dec_info->updated.store(true);
    begin("enc=vp8");
    EXPECT_EQ(path(), nullptr);
    EXPECT_FALSE(cli->dec_info->updated.load());
    // Enabled while the stream runs: built at once.
    enable_output();
    _depac* first = path();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(c3_is_kind_of(first, &depac_vp8_class));
    // Enabled again (another channel): a new path for the same stream.
    c3_ref<_depac> keep = c3_ref<_depac>::retain(first);
    enable_output();
    _depac* second = path();
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // Disabled: torn down before the completion runs.
    disable_output();
    EXPECT_EQ(path(), nullptr);
    dispatch_sync(udp_con_rx_queue(), [&] { EXPECT_EQ(c3_obj_list_get(cli->rtph.handlers, 96), nullptr); });
}

TEST_F(cli_media, payload_types_a_stream_may_not_take_build_no_path) {
    enable_output();
    c3_ref<xfer_dst> running = xfer_dst_create(cli.get());
    running->state = 2;
    running->pt = 97;
    dispatch_sync(udp_con_rx_queue(), [&] { c3_obj_list_add(cli->xfer_dsts.get(), running.get()); });
    for (const char* text : {"pt=95", "pt=128", "pt=-1", "pt=97"}) {
        SCOPED_TRACE(text);
        tdu_log_capture_start();
        begin(text);
        std::string log = tdu_log_capture_take();
        EXPECT_EQ(path(), nullptr);
        EXPECT_NE(log.find("not received"), std::string::npos) << log;
    }
    // The transfer's handler slot was never touched by the stream.
    dispatch_sync(udp_con_rx_queue(), [&] { EXPECT_EQ(c3_obj_list_get(cli->rtph.handlers, 97), nullptr); });
    begin("pt=98");
    EXPECT_NE(path(98), nullptr);
    dispatch_sync(udp_con_rx_queue(), [&] {
        c3_obj_list_remove(cli->xfer_dsts.get(), c3_obj_list_index_of(cli->xfer_dsts.get(), running.get()));
    });
    running->state = 0;
}

TEST_F(cli_media, a_new_stream_type_removes_the_old_registration) {
    enable_output();
    begin("pt=96");
    ASSERT_NE(path(96), nullptr);
    // STREAM_BEGIN again without STREAM_END, on another type.
    begin("pt=100");
    ASSERT_NE(path(100), nullptr);
    dispatch_sync(udp_con_rx_queue(), [&] { EXPECT_EQ(c3_obj_list_get(cli->rtph.handlers, 96), nullptr); });
}

TEST_F(cli_media, vp8_path_registers_with_the_rate_controller_while_connected) {
    rate_controller* rc = rate_controller_get();
    const int32_t before = rc->count;
    enable_output();
    // Not connected: no registration.
    begin("enc=vp8");
    settle();
    EXPECT_EQ(rc->count, before);
    end();
    cli->connection_state.store(CLI_STATE_CONNECTED);
    begin("enc=vp8");
    EXPECT_TRUE(wait_main([&] { return rc->count == before + 1; }));
    // H.264 replaces it: unregistered.
    begin("enc=avc");
    EXPECT_TRUE(wait_main([&] { return rc->count == before; }));
    begin("enc=vp8");
    EXPECT_TRUE(wait_main([&] { return rc->count == before + 1; }));
    end();
    EXPECT_TRUE(wait_main([&] { return rc->count == before; }));
    cli->connection_state.store(CLI_STATE_IDLE);
}

// ---- header extension -----------------------------------------------------

// The bytes of one BYE command as the server's channel frames them.
bytes bye_frame(int32_t reason) {
    c3_ref<_ppcp> tx = c3_ref<_ppcp>::adopt(new _ppcp());
    std::string text = "res=" + std::to_string(reason);
    EXPECT_EQ(ppcp_put_cmd(tx.get(), PPCP_CMD_BYE, text.data(), static_cast<int32_t>(text.size()), nullptr,
                           nullptr),
              0);
    EXPECT_TRUE(ppcp_tx_begin(tx.get()));
    int32_t n = ppcp_tx_get_size(tx.get(), PPCP_CMD_MAX_SIZE);
    bytes out(static_cast<size_t>(n));
    ppcp_tx_get_data(tx.get(), n, out.data());
    ppcp_tx_end(tx.get());
    return out;
}

TEST_F(cli_media, extensions_outside_the_profiles_are_ignored_with_their_commands) {
    call_log log;
    _cli_delegate d = cli_logging_delegate(&log);
    cli_set_delegate(cli.get(), &d);
    dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(cli->ppcp.get()); });
    const bytes frame = bye_frame(7);
    const int32_t samples = cli_time_sample_count.load();
    for (uint16_t profile : {uint16_t(40064), uint16_t(39999)}) {
        bytes words = le32({0x12345678u});
        words.insert(words.end(), frame.begin(), frame.end());
        ext(profile | 0x10, words, 1000);
    }
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(cli_time_sample_count.load(), samples);
    // The same bytes under the profile go through.
    ext(kProfile, frame);
    EXPECT_TRUE(log.has("bye 7"));
}

TEST_F(cli_media, a_short_extension_is_ignored_whole) {
    call_log log;
    _cli_delegate d = cli_logging_delegate(&log);
    cli_set_delegate(cli.get(), &d);
    dispatch_sync(udp_con_rx_queue(), [&] { ppcp_reset(cli->ppcp.get()); });
    enable_output();
    begin("enc=vp8");
    _depac* depac = path();
    ASSERT_NE(depac, nullptr);
    const int32_t samples = cli_time_sample_count.load();
    tdu_log_capture_start();
    // Three words announced, two present.
    ext(kProfile | 0x20 | 0x10 | 0x08, le32({5, 6}), 1000);
    std::string lines = tdu_log_capture_take();
    EXPECT_NE(lines.find("shorter than its words"), std::string::npos) << lines;
    dispatch_sync(udp_con_rx_queue(), [&] { EXPECT_FALSE(depac->pts_present); });
    EXPECT_EQ(cli_time_sample_count.load(), samples);
    // The words read only when flagged: a bare command frame is all command.
    ext(kProfile, bye_frame(3));
    EXPECT_TRUE(log.has("bye 3"));
    // The presentation-time word alone.
    ext(kProfile | 0x20, le32({0xA1B2C3D4u}));
    dispatch_sync(udp_con_rx_queue(), [&] {
        EXPECT_TRUE(depac->pts_present);
        EXPECT_EQ(depac->pts_word, 0xA1B2C3D4u);
    });
}

TEST_F(cli_media, clock_offset_from_the_tenth_usable_time_word) {
    enable_output();
    begin("enc=vp8");
    _depac* depac = path();
    ASSERT_NE(depac, nullptr);
    int32_t offset = -1;
    const int32_t samples = cli_time_sample_count.load();
    // A time word without a receive time is not used.
    ext(kProfile | 0x10, le32({100}), 0);
    EXPECT_EQ(cli_time_sample_count.load(), samples);
    // The server's clock 1000 µs behind ours, across the 32-bit wrap.
    uint32_t w = 0xFFFFFF00u;
    for (int i = 1; i <= 10; i++, w += 33333) {
        EXPECT_FALSE(cli_m2os(cli.get(), &offset)) << i;
        dispatch_sync(udp_con_rx_queue(), [&] { EXPECT_FALSE(depac->clock_offset_present); });
        ext(kProfile | 0x10, le32({w}), w + 1000);
    }
    EXPECT_EQ(cli_time_sample_count.load(), samples + 10);
    ASSERT_TRUE(cli_m2os(cli.get(), &offset));
    EXPECT_EQ(offset, 1000);
    dispatch_sync(udp_con_rx_queue(), [&] {
        EXPECT_TRUE(depac->clock_offset_present);
        EXPECT_EQ(depac->clock_offset, 1000);
    });
    // A packet 640 µs faster than the best so far pulls the offset down by
    // a 64th of the difference at once, and on by the rest.
    ext(kProfile | 0x10, le32({w}), w + 360);
    ASSERT_TRUE(cli_m2os(cli.get(), &offset));
    EXPECT_EQ(offset, 990);
    // Then the usual delay again: the estimate follows the faster packet
    // for a while, and comes back once it has left the 31-sample window.
    int32_t lowest = offset;
    for (int i = 0; i < 200; i++) {
        w += 33333;
        ext(kProfile | 0x10, le32({w}), w + 1000);
        ASSERT_TRUE(cli_m2os(cli.get(), &offset));
        lowest = std::min(lowest, offset);
    }
    EXPECT_LT(lowest, 990);
    EXPECT_GE(lowest, 360);
    EXPECT_GT(offset, lowest);
    EXPECT_LE(offset, 1000);
    // The depacketiser has what cli_m2os answers.
    dispatch_sync(udp_con_rx_queue(), [&] { EXPECT_EQ(depac->clock_offset, offset); });
}

TEST_F(cli_media, estimator_table) {
    // (time word, receive time, offset after) once warmed up at 1000.
    struct row {
        uint32_t w, r;
        int32_t offset;
    };
    const row rows[] = {
        {20000, 21000, 1000}, // on the best: nothing moves
        {30000, 31640, 1000}, // slower: nothing moves
        {40000, 40360, 990},  // faster by 640: one 64th
        {50000, 51000, 981},  // back: the rest of the deviation goes on stepping (-630/64 = -9)
    };
    for (uint32_t i = 0; i < 10; i++)
        dispatch_sync(udp_con_rx_queue(),
                      [&] { cli_clock_sample(cli.get(), 1000 * i + 1, 1000 * i + 1001); });
    int32_t offset = 0;
    ASSERT_TRUE(cli_m2os(cli.get(), &offset));
    EXPECT_EQ(offset, 1000);
    for (const row& r : rows) {
        dispatch_sync(udp_con_rx_queue(), [&] { cli_clock_sample(cli.get(), r.w, r.r); });
        ASSERT_TRUE(cli_m2os(cli.get(), &offset));
        EXPECT_EQ(offset, r.offset) << r.w;
    }
}

TEST_F(cli_media, vu_levels_reach_each_output_on_its_queue) {
    struct meter_log {
        std::vector<int> levels;
        bool on_main = true;
    };
    meter_log logs[2];
    c3_ref<mflow_vumeter> meters[2] = {mflow_vumeter_create(), mflow_vumeter_create()};
    static meter_log* owner[2];
    owner[0] = &logs[0];
    owner[1] = &logs[1];
    meters[0]->set_level = [](mflow_vumeter*, int level) {
        owner[0]->levels.push_back(level);
        owner[0]->on_main = owner[0]->on_main && dispatch_queue_is_current(dispatch_get_main_queue());
    };
    meters[1]->set_level = [](mflow_vumeter*, int level) {
        owner[1]->levels.push_back(level);
        owner[1]->on_main = owner[1]->on_main && dispatch_queue_is_current(dispatch_get_main_queue());
    };
    // No connector: added at once.
    cli_enable_vumeter_output(cli.get(), meters[0].get(), dispatch_get_main_queue());
    cli_enable_vumeter_output(cli.get(), meters[1].get(), dispatch_get_main_queue());
    // Time and VU words: the level is the second.
    ext(kProfile | 0x10 | 0x08, le32({0, 77}));
    ASSERT_TRUE(wait_main([&] { return logs[0].levels.size() == 1 && logs[1].levels.size() == 1; }));
    bool removed = false;
    cli_disable_vumeter_output(
        cli.get(), meters[0].get(), [](void* c) { *static_cast<bool*>(c) = true; }, &removed);
    EXPECT_TRUE(removed);
    ext(kProfile | 0x08, le32({static_cast<uint32_t>(-12)}));
    ASSERT_TRUE(wait_main([&] { return logs[1].levels.size() == 2; }));
    settle();
    EXPECT_EQ(logs[0].levels, (std::vector<int>{77}));
    EXPECT_EQ(logs[1].levels, (std::vector<int>{77, -12}));
    EXPECT_TRUE(logs[0].on_main && logs[1].on_main);
}

} // namespace
