/*
 * Reassembles clock values that MPEG headers spread over several bytes with marker bits between,
 * and scales them to seconds; hex_dump logs bytes line by line. The caller must supply 5 readable
 * bytes for a timestamp and 6 for a clock reference.
 */
#include "source/service/mpeg_util.hpp"

#include "foundation/tdu_log.hpp"

#include <cstdio>
#include <string>

double mpeg_pes_ts_seconds(const uint8_t* p) {
    // The bytes 21 00 05 BF 21 give 2 << 15, 191 << 7 and 16, together 90000, which is 1.0 second.
    uint64_t ts = uint64_t((p[0] >> 1) & 0x07) << 30;
    ts |= uint64_t(p[1]) << 22;
    ts |= uint64_t(p[2] >> 1) << 15;
    ts |= uint64_t(p[3]) << 7;
    ts |= uint64_t(p[4] >> 1);
    return double(ts) / 90000.0;
}

double mpeg_pack_scr_seconds(const uint8_t* p) {
    uint64_t base = uint64_t((p[0] >> 3) & 0x07) << 30;
    base |= uint64_t(p[0] & 0x03) << 28;
    base |= uint64_t(p[1]) << 20;
    base |= uint64_t((p[2] >> 3) & 0x1F) << 15;
    base |= uint64_t(p[2] & 0x03) << 13;
    base |= uint64_t(p[3]) << 5;
    base |= uint64_t((p[4] >> 3) & 0x1F);
    uint64_t ext = uint64_t(p[4] & 0x03) << 7;
    ext |= uint64_t(p[5] >> 1);
    // One base tick is 300 ticks of the 27 MHz clock, so base 90000 with extension 0 gives 1.0.
    // The sum stays far below 2^53 and is exact in a double.
    return (double(base) * 300.0 + double(ext)) / 27000000.0;
}

void hex_dump(const uint8_t* bytes, int32_t length) {
    // Sixteen bytes a line.
    std::string line;
    for (int32_t i = 0; i < length; i++) {
        int column = i % 16;
        if (column) line += column == 8 ? "  " : " ";
        char hex[4];
        snprintf(hex, sizeof hex, "%02x", bytes[i]);
        line += hex;
        if (column == 15) {
            tdu_log("mpeg_util", TDU_LOG_INFO, "%s", line.c_str());
            line.clear();
        }
    }
    // Twenty bytes leave four for this line; a multiple of sixteen, or no bytes, leaves nothing to
    // log.
    if (!line.empty()) tdu_log("mpeg_util", TDU_LOG_INFO, "%s", line.c_str());
}
