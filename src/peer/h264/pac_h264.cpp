#include "peer/h264/pac_h264.hpp"

#include <algorithm>

namespace {

// Header of a first packet carrying the pts and time words, the VU word when
// v is 1, and c bytes of commands.
int32_t _header_with_commands(int32_t c, int32_t v) {
    return PAC_H264_RTP_HEADER + 4 + 8 + 4 * v + c;
}

} // namespace

uint32_t pac_h264_rtp_timestamp(int64_t pts_us) {
    return static_cast<uint32_t>((pts_us * 9 + 50) / 100);
}

bool pac_h264_commands_ahead(int32_t c, int32_t v, int32_t n) {
    if (c > 1447 - 4 * v - n % 1458) return true;
    // A NAL unit that is fragmented anyway must still put at least one byte
    // into its first fragment beside the commands.
    int32_t header = _header_with_commands(c, v);
    bool fragmented = n > PAC_H264_MAX_DATAGRAM - header;
    return fragmented && PAC_H264_MAX_DATAGRAM - 2 - header < 1;
}

int32_t pac_h264_split(const uint8_t* nal, int32_t n, int32_t first_header_length, bool last_of_frame,
                       pac_h264_packet* out, int32_t capacity) {
    if (!nal || n < 1 || first_header_length < PAC_H264_RTP_HEADER ||
        first_header_length > PAC_H264_MAX_DATAGRAM - 3 || capacity < 0)
        return -1;
    if (n <= PAC_H264_MAX_DATAGRAM - first_header_length) {
        if (capacity > 0) out[0] = {first_header_length, last_of_frame, {0, 0}, 0, 0, n};
        return 1;
    }
    const auto indicator = static_cast<uint8_t>((nal[0] & 0x60) | PAC_H264_FU_A);
    const auto type = static_cast<uint8_t>(nal[0] & 0x1F);
    int32_t count = 0;
    int32_t offset = 1; // the NAL header byte travels in the FU bytes
    int32_t header = first_header_length;
    while (offset < n) {
        int32_t take = std::min(n - offset, PAC_H264_MAX_DATAGRAM - 2 - header);
        bool first = offset == 1, last = offset + take == n;
        auto fu_header =
            static_cast<uint8_t>(type | (first ? PAC_H264_FU_START : 0) | (last ? PAC_H264_FU_END : 0));
        if (count < capacity)
            out[count] = {header, last && last_of_frame, {indicator, fu_header}, 2, offset, take};
        count++;
        offset += take;
        header = PAC_H264_RTP_HEADER;
    }
    return count;
}
