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
// These are pure functions over caller memory; any thread.
#pragma once

#include <cstdint>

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

// Cuts a NAL unit of n bytes (n >= 1) whose first packet has a header of
// first_header_length bytes (at most PAC_H264_MAX_DATAGRAM - 3) into
// packets; last_of_frame marks the last one. Writes at most capacity packets
// into out and returns how many the NAL unit needs (a negative value for
// arguments out of range).
int32_t pac_h264_split(const uint8_t* nal, int32_t n, int32_t first_header_length, bool last_of_frame,
                       pac_h264_packet* out, int32_t capacity);
