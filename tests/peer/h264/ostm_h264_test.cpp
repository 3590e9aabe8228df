#include "peer/h264/ostm_h264.hpp"

#include "h264_rtp_receiver.hpp"
#include "media/mflow/mflow_venc_h264.hpp"
#include "support/h264_test_tools.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/transport_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The commands (id and payload) in the extension of an RTP datagram that
// carries the pts and time words.
std::vector<std::pair<int, std::string>> commands_of(const bytes& d) {
    std::vector<std::pair<int, std::string>> out;
    if (d.size() < 16 || !(d[0] & 0x10)) return out;
    uint16_t profile = uint16_t((d[12] << 8) | d[13]);
    size_t end = 16 + 4 * size_t((d[14] << 8) | d[15]);
    size_t at = 16 + ((profile & 0x20) ? 4 : 0) + ((profile & 0x10) ? 4 : 0) + ((profile & 0x08) ? 4 : 0);
    while (at + 4 <= end && end <= d.size()) {
        size_t len = size_t(((d[at + 2] & 0x03) << 8) | d[at + 3]);
        if (at + 4 + len > end) break;
        out.emplace_back(d[at + 1], std::string(d.begin() + long(at + 4), d.begin() + long(at + 4 + len)));
        at += 4 + ((len + 3) & ~size_t(3));
    }
    return out;
}

bool carries(const std::vector<bytes>& datagrams, int id, std::string* payload = nullptr) {
    for (const auto& d : datagrams)
        for (const auto& [cmd, text] : commands_of(d))
            if (cmd == id) {
                if (payload) *payload = text;
                return true;
            }
    return false;
}

// Begin announces STREAM_BEGIN with the avcC in base64 on the peer queue and
// stops the pump, so that the command rides in the next video packet; the
// units go out as RTP; end sends STREAM_END, which the restarted pump carries.
// A bare peer whose sender goes to a recording connector, with a peer queue
// of its own.
struct peer_rig {
    c3_ref<_peer> peer = c3_ref<_peer>::adopt(new _peer());
    c3_ref<dispatch_queue> peer_queue = dispatch_queue_create("ostm test peer");
    c3_ref<transport_test::recording_connector> connector =
        c3_ref<transport_test::recording_connector>::adopt(new transport_test::recording_connector());
    dispatch_queue* tx = nullptr;

    peer_rig() {
        peer_set_queue(peer.get(), peer_queue.get());
        rtp_sdr_init(&peer->sender, peer->ppcp.get(), nullptr, connector.get());
        tx = peer->sender.queue;
    }
    ~peer_rig() {
        std::atomic<bool> stopped{false};
        rtp_sdr_pump_disable(
            &peer->sender, [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &stopped);
        EXPECT_TRUE(transport_test::wait_for([&] { return stopped.load(); }));
        transport_test::drain(peer_queue.get());
        rtp_sdr_deinit(&peer->sender);
        ppcp_reset(peer->ppcp.get());
    }
};

TEST(ostm_h264, AnnouncesSendsAndEndsTheStream) {
    peer_rig r;
    _peer_stream_params params{1280, 720, 90, 1.0f};
    auto stream = ostm_h264_create(r.peer.get(), &params);
    EXPECT_EQ(stream->push_frame, nullptr); // units one by one
    dispatch_queue* tx = r.tx;
    auto& connector = r.connector;
    auto& peer_queue = r.peer_queue;

    const uint8_t avcC[] = {1,    0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0,    4,   0x67,
                            0x4D, 0x40, 0x1F, 1,    0,    2,    0x68, 0xEE};
    tdu_log_capture_start();
    dispatch_sync(tx, [&] { stream->begin(stream.get(), avcC, int(sizeof avcC)); });
    transport_test::drain(peer_queue.get());
    bytes nal(200, 0x41);
    nal[0] = 0x65;
    dispatch_sync(tx, [&] {
        stream->frame_start(stream.get(), 1000000, 0, 0);
        stream->push_nalu(stream.get(), nal.data(), int(nal.size()),
                          MFLOW_NALU_FLAG_FIRST | MFLOW_NALU_FLAG_LAST);
    });
    auto sent = connector->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], 0x80 | 96);
    EXPECT_EQ(sent[0][4], 0x00); // 90 kHz timestamp of 1 s: 90000
    EXPECT_EQ(sent[0][5], 0x01);
    EXPECT_EQ(sent[0][6], 0x5F);
    EXPECT_EQ(sent[0][7], 0x90);
    std::string begin;
    ASSERT_TRUE(carries(sent, PPCP_CMD_STREAM_BEGIN, &begin));
    EXPECT_NE(begin.find("enc=avc;avcC=AU1AH//hAARnTUAfAQACaO4="), std::string::npos) << begin;
    EXPECT_EQ(bytes(sent[0].end() - 200, sent[0].end()), nal);

    dispatch_sync(tx, [&] { stream->end(stream.get()); });
    transport_test::drain(peer_queue.get());
    EXPECT_TRUE(transport_test::wait_for([&] {
        std::lock_guard<std::mutex> g(connector->lock);
        return carries(connector->sent, PPCP_CMD_STREAM_END);
    }));
    fflush(stdout);
    EXPECT_EQ(tdu_log_capture_take(), "ostm_h264: begin\nostm_h264: end\n");

    stream.reset();
}

// The platform's encoder delivering to the output stream on the sender's
// queue, as the live chain binds them: the controller gets STREAM_BEGIN with
// a Main-profile avcC, and the RTP packets give back one access unit per
// frame, starting with a key frame.
TEST(ostm_h264, EncoderStreamsThroughTheOutputStream) {
    peer_rig r;
    _peer_stream_params params{640, 360, 0, 1.0f};
    auto stream = ostm_h264_create(r.peer.get(), &params);
    mflow_venc_h264_params p{1280, 720, 640, 360, 0, 1000000, 5, 0.0f, 0};
    auto enc = mflow_venc_h264_create(&p);
    mflow_venc_h264_set_output(enc.get(), stream.get(), r.tx);

    tdu_log_capture_start();
    enc->begin(enc.get());
    c3_ref<pixel_buffer> frame;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 1280, 720, &frame), 0);
    for (int i = 0; i < 20; i++) {
        h264_test::draw_frame(frame.get(), i);
        enc->push_native_frame(enc.get(), 1000000 + i * 33333, frame.get());
    }
    enc->end(enc.get());
    transport_test::drain(r.tx);
    transport_test::drain(r.peer_queue.get());
    fflush(stdout);
    EXPECT_EQ(tdu_log_capture_take(), "ostm_h264: begin\nostm_h264: end\n");

    auto sent = r.connector->take();
    std::string begin;
    ASSERT_TRUE(carries(sent, PPCP_CMD_STREAM_BEGIN, &begin));
    EXPECT_NE(begin.find("enc=avc;avcC=AU1"), std::string::npos) << begin; // version 1, profile 77
    h264_rtp::receiver rx;
    for (const auto& d : sent)
        if ((d[1] & 0x7F) == 96) rx.datagram(d.data(), d.size());
    EXPECT_TRUE(rx.errors.empty()) << rx.errors.front();
    ASSERT_EQ(rx.units.size(), 20u);
    for (size_t u = 0; u < rx.units.size(); u++) {
        EXPECT_EQ(rx.units[u].timestamp, pac_h264_rtp_timestamp(1000000 + int64_t(u) * 33333));
        bool idr = false;
        for (const auto& nal : rx.units[u].nal_units)
            idr |= (nal[0] & 0x1F) == 5;
        EXPECT_EQ(idr, u % 5 == 0) << "frame " << u;
    }
    stream.reset();
    enc.reset();
}

} // namespace
