/*
 * Finds where the partitions of a VP8 frame lie without decoding the picture. The fields behind
 * the frame tag are entropy coded, and each read changes the decoder's state, so even unwanted
 * fields must be read in stream order to reach the partition count. From that count the frame is
 * split into adjoining ranges that cover it to its end.
 */
#include "media/vp8/vp8_frame_header.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"

namespace {

// The boolean entropy decoder: two bytes of initial value, range 255; bytes
// beyond the data read as zeros.
struct _bool_decoder {
    const uint8_t* input;
    int64_t remaining;
    uint32_t range = 255;
    uint32_t value = 0;
    int bit_count = 0;

    _bool_decoder(const uint8_t* data, int64_t size) : input(data), remaining(size > 0 ? size : 0) {
        value = (uint32_t(next_byte()) << 8) | next_byte();
    }
    // Running out of data is not reported to the caller, so a header cut short still yields field
    // values.
    uint8_t next_byte() {
        if (remaining <= 0) return 0;
        remaining--;
        return *input++;
    }
    int read_bool(int probability) {
        // Splits the range in proportion to the probability of a 0. With range 255 and probability
        // 128 the split is 1 + (254 * 128 >> 8) = 128, so a value of 0x9000 is not below 0x8000
        // and gives 1, leaving range 127 and value 0x1000.
        uint32_t split = 1 + (((range - 1) * uint32_t(probability)) >> 8);
        uint32_t big_split = split << 8;
        int bit;
        if (value >= big_split) {
            bit = 1;
            range -= split;
            value -= big_split;
        } else {
            bit = 0;
            range = split;
        }
        // Brings the range back to at least 128; 127 becomes 254 after one shift. After eight
        // shifts the low byte of the value is used up and the next input byte fills it.
        while (range < 128) {
            value <<= 1;
            range <<= 1;
            if (++bit_count == 8) {
                bit_count = 0;
                value |= next_byte();
            }
        }
        return bit;
    }
    // Reads the highest bit first, each bit at even probability: 1 followed by 0 gives 2.
    uint32_t literal(int bits) {
        uint32_t v = 0;
        while (bits-- > 0)
            v = (v << 1) | uint32_t(read_bool(128));
        return v;
    }
    // A value of `bits` bits behind a presence flag, with a sign bit when
    // signed.
    void skip_optional(int bits, bool with_sign) {
        if (literal(1)) literal(bits + (with_sign ? 1 : 0));
    }
};

} // namespace

int32_t vp8_frame_header_read(const uint8_t* data, int32_t size, vp8_frame_header* out) {
    *out = {};
    if (!data || size < 3) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "vp8 frame tag cut short");
    // The frame tag: 24 bits, little-endian; the key-frame bit is 0 for a key frame.
    const uint32_t tag = tdu_br_u24le_at(data);
    out->key_frame = (tag & 1) == 0;
    out->header_size = out->key_frame ? 10 : 3;
    // The upper 19 bits hold the size. Tag bytes 0x50 0x25 0x00 give 0x2550, an even value and
    // thus a key frame, with a first partition of 9552 >> 5 = 298 bytes.
    out->first_part_size = int32_t(tag >> 5);
    if (size < out->header_size) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "vp8 key frame header cut short");

    _bool_decoder bd(data + out->header_size, size - out->header_size);
    if (out->key_frame) {
        bd.literal(1); // color_space
        bd.literal(1); // clamping_type
    }
    if (bd.literal(1)) { // segmentation_enabled
        // Both flags come before either block, and the data block precedes the map block although
        // its flag is second.
        bool update_map = bd.literal(1);
        bool update_data = bd.literal(1);
        if (update_data) {
            bd.literal(1); // segment_feature_mode
            for (int i = 0; i < 4; i++)
                bd.skip_optional(7, true); // quantizer
            for (int i = 0; i < 4; i++)
                bd.skip_optional(6, true); // loop filter level
        }
        if (update_map)
            for (int i = 0; i < 3; i++)
                bd.skip_optional(8, false); // segment probabilities
    }
    bd.literal(1);                        // filter_type
    bd.literal(6);                        // loop_filter_level
    bd.literal(3);                        // sharpness_level
    // The second flag is in the stream only when the first is set; the short circuit keeps it from
    // being read otherwise.
    if (bd.literal(1) && bd.literal(1)) { // loop_filter_adj_enable, mode_ref_lf_delta_update
        for (int i = 0; i < 8; i++)
            bd.skip_optional(6, true); // reference frame and mode deltas
    }
    out->log2_partitions = int32_t(bd.literal(2));
    // The extent includes the size table, which has three bytes for each partition but the last. A
    // key frame with a first partition of 298 bytes and four further partitions gives 10 + 298 + 9
    // = 317.
    out->partition0_extent =
        int64_t(out->header_size) + out->first_part_size + 3 * ((int64_t(1) << out->log2_partitions) - 1);
    return 0;
}

// Returns the number of ranges, at most nine: partition 0 with header and size table, then one to
// eight others. After an error the arrays may be partly filled.
int32_t vp8_frame_partitions(const uint8_t* data, int32_t size, int32_t offsets[9], int32_t sizes[9]) {
    vp8_frame_header h;
    int32_t st = vp8_frame_header_read(data, size, &h);
    if (st < 0) return TDU_ERR_PASS(st, "%s", "vp8 frame");
    if (h.partition0_extent > size)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "vp8 partition 0 beyond the frame");
    const int32_t count = 1 << h.log2_partitions;
    const int64_t table = h.partition0_extent - 3 * (count - 1);
    offsets[0] = 0;
    sizes[0] = int32_t(h.partition0_extent);
    int64_t at = h.partition0_extent;
    for (int32_t i = 0; i < count; i++) {
        int64_t n;
        if (i + 1 < count) {
            n = tdu_br_u24le_at(data + table + 3 * i);
            // Since at never passes size, the difference cannot be negative. With extent 317, size
            // 1000 and table entries 100, 200 and 50, the offsets are 317, 417, 617 and 667, and
            // the last partition takes the remaining 333 bytes.
            if (n > size - at) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "vp8 partition beyond the frame");
        } else {
            n = size - at;
        }
        offsets[i + 1] = int32_t(at);
        sizes[i + 1] = int32_t(n);
        at += n;
    }
    return count + 1;
}
