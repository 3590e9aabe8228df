// venc_vp8: the VP8 encoder of a stream towards a controller, and its RTP
// packetiser.
//
// A video input (mflow_venc) that reduces each picture by a whole factor,
// encodes it with libvpx and sends every output partition as RTP packets of
// payload type 96 laid out as RFC 7741 with a one-byte payload descriptor:
// the partition index, plus 0x10 on the first packet of the partition. The
// timestamp is the low 32 bits of the presentation time in microseconds; the
// marker is set on the last packet of the last token partition. The time word
// (and the VU word when a level is pending) ride in the header extension of
// the first packet of partition 0. Due commands of the command channel ride
// in the first packet of the partition being sent when they are as short as
// an acknowledgement, and otherwise go ahead, with the words, in a command
// packet of their own.
//
// libvpx reads planar 4:2:0 only, so the picture is first reduced and
// converted into one reusable I420 picture (bi-planar 4:2:0 at full size goes
// in as it is). Packets are sent as two I/O vectors, the headers from the
// encoder's own buffer and the data from libvpx's output, so the encoded data
// is never copied.
//
// A libvpx failure never stops the process: the frame is dropped with a
// printed line, and an encoder that failed to start is started again at the
// next frame. A picture of another size than the stream's re-initialises the
// encoder at the new size.
//
// Queues: every slot but set_control_value and the VU meter runs on
// "rtp_tx_queue", one at a time. The quality index and the VU level are
// exchanged atomically from any queue.
#pragma once

#include "media/mflow/mflow.hpp"
#include "peer/transport/rtp_sdr.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

inline constexpr uint8_t VENC_VP8_DESC_START = 0x10; // payload descriptor: first packet of a partition

struct venc_vp8_stream_params {
    int32_t width;
    int32_t height;
    int32_t downscale; // requested whole factor
    uint8_t high_quality;
};

struct _venc_vp8_codec; // libvpx context, configuration and image descriptor

extern const c3_class venc_vp8_class;

struct venc_vp8 : mflow_venc {
    // Not owned: the server's sender and its command channel, which outlive
    // the encoder.
    _rtp_sender* sender = nullptr;
    _ppcp* ppcp = nullptr;
    com_ops media{}; // the sender's media path, copied at creation

    // Owned; "rtp_tx_queue".
    std::unique_ptr<_venc_vp8_codec> codec;
    c3_ref<pixel_buffer> picture; // the reduced I420 picture handed to libvpx
    uint8_t started = 0;
    int32_t frame_counter = 0;
    int32_t token_partitions = 0;
    int32_t base_target = 0;               // kbit/s before the quality index
    int32_t quality = -1;                  // last quality index applied, -1 none
    int32_t reconfigurations = 0;          // bit-rate changes applied to a running codec
    venc_vp8_stream_params params{};       // size of the current pictures, requested factor
    int32_t factor = 1;                    // the factor in use
    uint8_t header[RTP_MAX_DATAGRAM] = {}; // headers of the packet being sent

    // Bit-rate factors by quality index, filled at creation.
    float normal_table[64] = {};       // 2^((i - 32) / 8)
    float high_quality_table[64] = {}; // 2^((i - 48) / 16)
    uint32_t time_base = 0;            // "rtp_tx_queue"

    // Any queue.
    std::atomic<int32_t> pending_quality{-1};
    std::atomic<uint8_t> vu_pending{0};
    std::atomic<int32_t> vu_level{0};

    venc_vp8();
    ~venc_vp8() override;
};

// Prints the configuration. An empty reference when libvpx gives no VP8
// encoder configuration (printed).
c3_ref<venc_vp8> venc_vp8_create(const venc_vp8_stream_params* params, _rtp_sender* sender);
// A level meter whose levels ride, once each, in the next packet that has the
// timing words.
c3_ref<mflow_vumeter> venc_vp8_create_vumeter(venc_vp8* me);

// Sends one output partition (data p of s bytes, partition index k); on
// "rtp_tx_queue" after the frame's timestamp was set.
void venc_vp8_packetise(venc_vp8* me, const uint8_t* p, int32_t s, int32_t k);

// The configured size of the encoded pictures and the target bit rate in
// kbit/s.
void venc_vp8_get_encoded_size(const venc_vp8* me, int32_t* width, int32_t* height);
int32_t venc_vp8_get_target_bitrate(const venc_vp8* me);
