// The H.264 RTP payload as this system sends it (payload type 96, 90 kHz):
// a NAL unit that fits travels whole in one packet (single NAL unit packet);
// a larger one is cut into FU-A fragments, each payload starting with the FU
// indicator (the NAL header's F and NRI bits, type 28) and the FU header
// (start bit 0x80 on the first fragment, end bit 0x40 on the last, the NAL
// type), followed by a part of the NAL body without its header byte. The
// marker bit is set on the last packet of the last NAL unit of a frame.
// Datagrams never exceed RTP_MAX_DATAGRAM bytes.
//
// Only the first packet of a NAL unit may carry a header extension (timing
// words and commands); the later fragments have plain 12-byte headers.
//
// The payload functions are pure functions over caller memory; any thread.
#pragma once

#include "foundation/c3_obj.hpp"
#include "peer/transport/com.hpp"

#include <atomic>
#include <cstdint>
#include <sys/uio.h>

inline constexpr int32_t PAC_H264_MAX_DATAGRAM = 1472;
inline constexpr int32_t PAC_H264_RTP_HEADER = 12;
inline constexpr uint8_t PAC_H264_FU_A = 28;
inline constexpr uint8_t PAC_H264_FU_START = 0x80;
inline constexpr uint8_t PAC_H264_FU_END = 0x40;

// One packet of a NAL unit: a header of header_length bytes (written by the
// sender), then fu_length bytes of fu (0 for a single NAL unit packet, 2 for
// a fragment), then the NAL bytes [offset, offset + length).
struct pac_h264_packet {
    int32_t header_length;
    bool marker;
    uint8_t fu[2];
    int32_t fu_length;
    int32_t offset;
    int32_t length;
};

// The 90 kHz RTP timestamp of a presentation time in microseconds:
// (pts * 9 + 50) / 100, truncated to 32 bits.
uint32_t pac_h264_rtp_timestamp(int64_t pts_us);

// Whether c bytes of due commands (with v = 1 when a VU word rides along)
// go ahead of a NAL unit of n bytes in a command packet of their own rather
// than in the NAL unit's first packet: when they would not leave the single
// packet room, or would leave a first fragment no NAL byte.
bool pac_h264_commands_ahead(int32_t c, int32_t v, int32_t n);

// How many packets a NAL unit of n bytes (n >= 1) needs when its first
// packet has a header of first_header_length bytes (12 to
// PAC_H264_MAX_DATAGRAM - 3; later packets have 12); negative for arguments
// out of range.
int32_t pac_h264_packet_count(int32_t n, int32_t first_header_length);
// Packet `index` (0 .. count - 1) of that NAL unit; last_of_frame puts the
// marker on the last one.
void pac_h264_packet_at(const uint8_t* nal, int32_t n, int32_t first_header_length, bool last_of_frame,
                        int32_t index, pac_h264_packet* out);

// ---- the packetiser of a stream ---------------------------------------------
// Sends the NAL units of the frames given to it through the sender's media
// path: each frame's timing words (pts, time, and a pending VU level once)
// ride in the first packet of its first NAL unit, and due commands in the
// first packet of the next NAL unit, or in a command packet just ahead of it
// when they do not fit. NAL data is never copied: each packet goes out as two
// I/O vectors, the header in the packetiser's buffer and the data in place.
//
// Every function except the VU meter's set_level runs on the sender's queue
// ("rtp_tx_queue"), one at a time.
struct _rtp_sender;
struct mflow_vumeter;

extern const c3_class pac_h264_class;

struct pac_h264 : c3_obj {
    _rtp_sender* sender = nullptr; // not owned: the peer embeds it and outlives its streams
    com_ops media{};               // the sender's media path when the packetiser was made
    std::atomic<uint8_t> vu_pending{0};
    std::atomic<int32_t> vu_level{0};
    uint8_t* tx_buf = nullptr; // PAC_H264_MAX_DATAGRAM bytes for headers; owned
    struct iovec iov[2]{};     // {header, header length}, {NAL data, data length}
    uint32_t time_base = 0;    // of the current frame, microseconds
    uint32_t pts_word = 0;     // low 32 bits of the frame's presentation time

    pac_h264() { clazz = &pac_h264_class; }
    ~pac_h264() override;
};

// A packetiser over sender; allocation failure is fatal.
c3_ref<pac_h264> pac_h264_create(_rtp_sender* sender);
// A level meter whose levels the next frame's first packet carries once. It
// keeps the packetiser alive; any queue may set levels.
c3_ref<mflow_vumeter> pac_h264_create_vumeter(pac_h264* pac);
// Stream begin and end: the sender's pump stops while the stream runs, so
// that commands ride in the video packets.
void pac_h264_begin(pac_h264* pac);
void pac_h264_end(pac_h264* pac);
// Starts a frame: the 90 kHz timestamp goes into the sender, the pts word and
// the time base (subtracted from the clock for the time word) are kept.
void pac_h264_frame_start(pac_h264* pac, int64_t pts_us, int32_t time_base);
// Sends one NAL unit of `size` bytes; flags MFLOW_NALU_FLAG_FIRST /
// MFLOW_NALU_FLAG_LAST of the frame.
void pac_h264_push_nalu(pac_h264* pac, const uint8_t* data, int32_t size, int32_t flags);
