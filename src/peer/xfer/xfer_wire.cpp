/*
 * Translates between caller-owned buffers and the transfer's packets and command payloads, and
 * does the small arithmetic around them. Parsers check the length first and then read through a
 * bounded reader; the builders write through a bounded writer and return 0 when the result does
 * not fit. No state is kept between calls, so nothing here depends on call order.
 */
#include "peer/xfer/xfer_wire.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"

#include <algorithm>

int32_t xfer_wire_next_pt(int32_t last) {
    // The double modulo keeps a negative last in range. 96 gives 97 % 32 = 1, so 97; 127 gives 128
    // % 32 = 0, so 96, which the next line turns into 97.
    int32_t pt = ((last + 1) % 32 + 32) % 32 + 96;
    return pt == 96 ? 97 : pt;
}

const char* xfer_wire_result_text(int32_t result) {
    switch (result) {
    case XFER_RES_DONE:
        return "every block acknowledged";
    case XFER_RES_NOT_FOUND:
        return "the media id does not resolve to a file";
    case XFER_RES_FILE_ERROR:
        return "the file cannot be sized, opened or tracked";
    case XFER_RES_CANCELLED:
        return "cancelled";
    default:
        return "unknown result";
    }
}

int64_t xfer_wire_block_count(int64_t size) {
    // Rounds up: 1024 bytes make 1 block, 1025 make 2, the second carrying a single byte.
    return size <= 0 ? 0 : (size + XFER_BLOCK_SIZE - 1) / XFER_BLOCK_SIZE;
}

void xfer_wire_put_header(uint8_t* out, int32_t pt, uint16_t seq, uint32_t block) {
    tdu_bw w;
    tdu_bw_init(&w, out, XFER_HEADER_SIZE);
    tdu_bw_u8(&w, 0x80); // RTP version 2
    // Seven bits only, which leaves the RTP marker bit clear.
    tdu_bw_u8(&w, uint32_t(pt & 0x7F));
    tdu_bw_u16be(&w, seq);
    tdu_bw_u32be(&w, 0); // timestamp
    tdu_bw_u32be(&w, XFER_SSRC);
    tdu_bw_fourcc(&w, "XFR1");
    tdu_bw_u32be(&w, block);
}

int32_t xfer_wire_ack_parse(const uint8_t* payload, int32_t length, xfer_wire_ack* out) {
    if (!payload || length < 2) return XFER_WIRE_ACK_MALFORMED;
    tdu_br r;
    tdu_br_init(&r, payload, size_t(length));
    // The kind is tested before the full header length, so a short payload of another kind is
    // ignored rather than reported as malformed.
    if (tdu_br_u8(&r) != 1) return XFER_WIRE_ACK_IGNORED;
    int32_t pt = tdu_br_u8(&r);
    tdu_br_skip(&r, 2);
    uint32_t first_block = tdu_br_u32be(&r);
    if (!tdu_br_ok(&r)) return XFER_WIRE_ACK_MALFORMED;
    out->pt = pt;
    out->first_byte = first_block / 8;
    // Points into payload without copying, so it is valid only as long as the payload is. Twelve
    // bytes leave a count of 4; a bare 8-byte header gives 0.
    out->bits = payload + r.pos;
    out->count = int32_t(tdu_br_remaining(&r));
    return XFER_WIRE_ACK_OK;
}

int32_t xfer_wire_ack_build(uint8_t* out, int32_t size, int32_t pt, uint32_t first_block, const uint8_t* bits,
                            int32_t count) {
    if (count < 0 || size < 0) return 0;
    tdu_bw w;
    tdu_bw_init(&w, out, size_t(size));
    tdu_bw_u8(&w, 1);
    tdu_bw_u8(&w, uint32_t(pt));
    tdu_bw_u16be(&w, 0);
    tdu_bw_u32be(&w, first_block);
    tdu_bw_bytes(&w, bits, size_t(count));
    return tdu_bw_ok(&w) ? int32_t(w.pos) : 0;
}

bool xfer_wire_control_parse(const uint8_t* payload, int32_t length, xfer_wire_control* out) {
    if (!payload || length < 5 || (length - 4) % 8 != 0) return false;
    int32_t count = (length - 4) / 8;
    // Bounds the writes into the fixed arrays of out: 516 bytes give 64 items and pass, 524 give
    // 65 and are refused.
    if (count > XFER_MAX_CONTROL_ITEMS) return false;
    tdu_br r;
    tdu_br_init(&r, payload, size_t(length));
    out->pt = tdu_br_u8(&r);
    tdu_br_skip(&r, 3);
    out->count = count;
    for (int32_t i = 0; i < count; i++) {
        out->delay_ms[i] = tdu_br_u16le(&r);
        tdu_br_skip(&r, 2);
        out->rate[i] = int32_t(tdu_br_u32le(&r));
    }
    return tdu_br_ok(&r);
}

int32_t xfer_wire_control_build(uint8_t* out, int32_t size, const xfer_wire_control* control) {
    int32_t count = control->count;
    if (count < 1 || count > XFER_MAX_CONTROL_ITEMS || size < 0) return 0;
    tdu_bw w;
    tdu_bw_init(&w, out, size_t(size));
    tdu_bw_u8(&w, uint32_t(control->pt));
    tdu_bw_zeros(&w, 3);
    for (int32_t i = 0; i < count; i++) {
        tdu_bw_u16le(&w, control->delay_ms[i]);
        tdu_bw_zeros(&w, 2);
        tdu_bw_u32le(&w, uint32_t(control->rate[i]));
    }
    return tdu_bw_ok(&w) ? int32_t(w.pos) : 0;
}

bool xfer_wire_stat_parse(const uint8_t* payload, int32_t length, xfer_wire_stat* out) {
    if (!payload || length != 12) return false;
    tdu_br r;
    tdu_br_init(&r, payload, size_t(length));
    out->d = int32_t(tdu_br_u32le(&r));
    out->n = int32_t(tdu_br_u32le(&r));
    out->delay = int32_t(tdu_br_u32le(&r));
    return tdu_br_ok(&r);
}

bool xfer_wire_stat_figures(const xfer_wire_stat* stat, int32_t sources, int64_t* count, int64_t* rate) {
    if (stat->d == 0 || sources <= 0) return false;
    // In 64 bits: n / d overflows for INT32_MIN / -1, and the products and
    // differences below leave 32 bits for large values.
    int64_t c = int64_t{stat->n} / int64_t{stat->d} * 1000;
    *count = c;
    *rate = std::max<int64_t>(c - 2 * int64_t{stat->delay}, 10000) / sources;
    return true;
}
