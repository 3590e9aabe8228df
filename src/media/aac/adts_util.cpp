#include "media/aac/adts_util.hpp"

#include "foundation/tdu_err.hpp"

namespace {

constexpr int32_t ADTS_HEADER_SIZE = 7;
constexpr int32_t ADTS_MAX_FRAME_LENGTH = 0x1FFF; // 13 bits

bool _has_syncword(const uint8_t* frame) {
    return frame[0] == 0xFF && frame[1] >= 0xF0;
}

int32_t _frame_length(const uint8_t* frame) {
    return ((frame[3] & 3) << 11) | (frame[4] << 3) | (frame[5] >> 5);
}

// 7 bytes when protection_absent is set, 9 (with the CRC) otherwise.
int32_t _header_size(const uint8_t* frame) {
    return (frame[1] & 1) ? 7 : 9;
}

} // namespace

int32_t adts_decode_frame_size(const uint8_t* frame, int32_t available) {
    if (available < ADTS_HEADER_SIZE) return 0;
    if (!_has_syncword(frame)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "missing syncword");
    int32_t n = _frame_length(frame);
    // A length below the header's would read as "need more bytes" (0) or
    // never advance a reader that steps by it.
    if (n < _header_size(frame)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "inconsistent frame size");
    return n;
}

int32_t adts_decode_frame_header(const uint8_t* frame, int32_t available, int full_decode,
                                 int32_t* payload_size, int32_t* raw_data_blocks) {
    if (available < ADTS_HEADER_SIZE) return 0;
    if (!_has_syncword(frame)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "missing syncword");
    if (full_decode)
        return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "adts_decode_frame_header() not fully implemented");
    int32_t header = _header_size(frame);
    int32_t n = _frame_length(frame);
    if (n < header) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "inconsistent frame size");
    if (payload_size) *payload_size = n - header;
    if (raw_data_blocks) *raw_data_blocks = (frame[6] & 3) + 1;
    return n;
}

int32_t adts_encode_frame_header(uint8_t* out, int32_t audio_object_type, int32_t sampling_frequency_index,
                                 int32_t channel_configuration, int32_t payload_size) {
    // The profile field holds object types 1 to 4; indexes 13 to 15 have no
    // rate an ADTS header can carry.
    if (audio_object_type < 1 || audio_object_type > 4)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "audio object type not representable in adts");
    if (sampling_frequency_index < 0 || sampling_frequency_index > 12)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "sampling frequency index not representable in adts");
    if (channel_configuration < 0 || channel_configuration > 7)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "channel configuration not representable in adts");
    if (payload_size < 0 || payload_size > ADTS_MAX_FRAME_LENGTH - ADTS_HEADER_SIZE)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "adts payload too large");
    const int32_t l = payload_size + ADTS_HEADER_SIZE;
    out[0] = 0xFF;
    out[1] = 0xF1; // MPEG-4, layer 0, protection absent
    out[2] = uint8_t(((audio_object_type - 1) << 6) + (sampling_frequency_index << 2) +
                     ((channel_configuration >> 2) & 1));
    out[3] = uint8_t(((channel_configuration << 6) + ((l >> 11) & 3)) & 0xFF);
    out[4] = uint8_t((l >> 3) & 0xFF);
    out[5] = uint8_t(((l << 5) + 0x1F) & 0xFF);
    out[6] = 0xFC; // buffer fullness 0x7FF (variable rate), one raw data block
    return 0;
}
