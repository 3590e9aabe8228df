#include "peer/xfer/xfer_wire.hpp"

#include <algorithm>
#include <cstring>

namespace {

uint32_t _be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void _put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int32_t _le32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                (uint32_t{p[3]} << 24));
}

void _put_le32(uint8_t* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
}

} // namespace

int32_t xfer_wire_next_pt(int32_t last) {
    int32_t pt = ((last + 1) % 32 + 32) % 32 + 96;
    return pt == 96 ? 97 : pt;
}

int64_t xfer_wire_block_count(int64_t size) {
    return size <= 0 ? 0 : (size + XFER_BLOCK_SIZE - 1) / XFER_BLOCK_SIZE;
}

void xfer_wire_put_header(uint8_t* out, int32_t pt, uint16_t seq, uint32_t block) {
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(pt & 0x7F);
    out[2] = static_cast<uint8_t>(seq >> 8);
    out[3] = static_cast<uint8_t>(seq);
    _put_be32(out + 4, 0);
    _put_be32(out + 8, XFER_SSRC);
    memcpy(out + 12, "XFR1", 4);
    _put_be32(out + 16, block);
}

int32_t xfer_wire_ack_parse(const uint8_t* payload, int32_t length, xfer_wire_ack* out) {
    if (!payload || length < 2) return XFER_WIRE_ACK_MALFORMED;
    if (payload[0] != 1) return XFER_WIRE_ACK_IGNORED;
    if (length < 8) return XFER_WIRE_ACK_MALFORMED;
    out->pt = payload[1];
    out->first_byte = _be32(payload + 4) / 8;
    out->bits = payload + 8;
    out->count = length - 8;
    return XFER_WIRE_ACK_OK;
}

int32_t xfer_wire_ack_build(uint8_t* out, int32_t size, int32_t pt, uint32_t first_block, const uint8_t* bits,
                            int32_t count) {
    if (count < 0 || size < 8 + count) return 0;
    out[0] = 1;
    out[1] = static_cast<uint8_t>(pt);
    out[2] = out[3] = 0;
    _put_be32(out + 4, first_block);
    if (count > 0) memcpy(out + 8, bits, static_cast<size_t>(count));
    return 8 + count;
}

bool xfer_wire_control_parse(const uint8_t* payload, int32_t length, xfer_wire_control* out) {
    if (!payload || length < 5 || (length - 4) % 8 != 0) return false;
    int32_t count = (length - 4) / 8;
    if (count > XFER_MAX_CONTROL_ITEMS) return false;
    out->pt = payload[0];
    out->count = count;
    for (int32_t i = 0; i < count; i++) {
        const uint8_t* item = payload + 4 + 8 * i;
        out->delay_ms[i] = static_cast<uint16_t>(item[0] | (item[1] << 8));
        out->rate[i] = _le32(item + 4);
    }
    return true;
}

int32_t xfer_wire_control_build(uint8_t* out, int32_t size, const xfer_wire_control* control) {
    int32_t count = control->count;
    if (count < 1 || count > XFER_MAX_CONTROL_ITEMS || size < 4 + 8 * count) return 0;
    out[0] = static_cast<uint8_t>(control->pt);
    out[1] = out[2] = out[3] = 0;
    for (int32_t i = 0; i < count; i++) {
        uint8_t* item = out + 4 + 8 * i;
        item[0] = static_cast<uint8_t>(control->delay_ms[i]);
        item[1] = static_cast<uint8_t>(control->delay_ms[i] >> 8);
        item[2] = item[3] = 0;
        _put_le32(item + 4, control->rate[i]);
    }
    return 4 + 8 * count;
}

bool xfer_wire_stat_parse(const uint8_t* payload, int32_t length, xfer_wire_stat* out) {
    if (!payload || length != 12) return false;
    out->d = _le32(payload);
    out->n = _le32(payload + 4);
    out->delay = _le32(payload + 8);
    return true;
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
