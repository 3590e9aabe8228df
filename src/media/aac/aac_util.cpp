/*
 * Decodes the MPEG-4 description of an AAC stream into plain structs, and builds an ES descriptor
 * in the other direction. The descriptor decoder follows tags 3, 4 and 5 by byte offset, then
 * hands the innermost body to the config decoder, which works in bit positions and passes its
 * cursor on to the GA and program-config parsers. Bit-level helpers return the bits they consumed
 * or a negative error, so a parser advances by each result and stops at the first failure. The
 * builder checks its input with that same config decoder, then nests byte vectors from the inside
 * out.
 */
#include "media/aac/aac_util.hpp"

#include "foundation/tdu_err.hpp"
#include "media/bitbuf.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int32_t _bitbuf_u_b(const uint8_t* data, int64_t len, int64_t pos, uint8_t* out) {
    // Like the two readers below, this leaves *out untouched when the buffer is short.
    if (!bitbuf_fits(len, pos, 1)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    *out = uint8_t(bitbuf_bit(data, pos));
    return 1;
}

int32_t _bitbuf_u_u8(const uint8_t* data, int64_t len, int64_t pos, int n, uint8_t* out) {
    // n must be at most 8, because the cast keeps only the low byte and would drop the top bits of
    // a wider read without an error.
    if (!bitbuf_fits(len, pos, n)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    *out = uint8_t(bitbuf_peek(data, pos, n));
    return n;
}

int32_t _bitbuf_u_i32(const uint8_t* data, int64_t len, int64_t pos, int n, int32_t* out) {
    // The widest read made through here is 24 bits, so the value stays non-negative in an int32_t.
    if (!bitbuf_fits(len, pos, n)) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "truncated buffer");
    *out = int32_t(bitbuf_peek(data, pos, n));
    return n;
}

// Expects locals named data, len, p and c at the point of use. The field name also goes into the
// error text, so renaming a struct field changes the message.
#define PCE_U8(n, field)                                                                                     \
    BITBUF_READ(_bitbuf_u_u8(data, len, p, (n), &c->field), "bad program_config_element: " #field)

// Returns the element's length in bits.
int32_t _decode_program_config_element(const uint8_t* data, int64_t len, int64_t pos,
                                       aac_audio_specific_config* c) {
    // BITBUF_READ is given no cursor to advance, so the position has to be a local called p; pos
    // is kept for the length returned at the end.
    int64_t p = pos;
    PCE_U8(4, element_instance_tag);
    PCE_U8(2, object_type);
    PCE_U8(4, sampling_frequency_index);
    PCE_U8(4, num_front_channel_elements);
    PCE_U8(4, num_side_channel_elements);
    PCE_U8(4, num_back_channel_elements);
    PCE_U8(2, num_lfe_channel_elements);
    PCE_U8(3, num_assoc_data_elements);
    PCE_U8(4, num_valid_cc_elements);
    PCE_U8(1, mono_mixdown_present);
    // A mixdown value is in the stream only when its flag is 1. Reading it regardless would shift
    // every later field; when absent, it keeps the 0 from the initial clearing.
    if (c->mono_mixdown_present) PCE_U8(4, mono_mixdown_element_number);
    PCE_U8(1, stereo_mixdown_present);
    if (c->stereo_mixdown_present) PCE_U8(4, stereo_mixdown_element_number);
    PCE_U8(1, matrix_mixdown_idx_present);
    if (c->matrix_mixdown_idx_present) {
        PCE_U8(2, matrix_mixdown_idx);
        PCE_U8(1, pseudo_surround_enable);
    }
    const char* truncated = "truncated program_config_element";
    // The element lists are stepped over by arithmetic on the counts just read, 5 bits or 4 bits
    // per entry depending on the list.
    p += 5 * (c->num_front_channel_elements + c->num_side_channel_elements + c->num_back_channel_elements);
    p += 4 * (c->num_lfe_channel_elements + c->num_assoc_data_elements);
    p += 5 * c->num_valid_cc_elements;
    // Rounds up to a byte boundary counted from the start of data, not from pos. An element
    // starting at bit 16 with no mixdowns and one front entry takes 34 + 5 bits, reaching 55, and
    // the comment length is then read at 56.
    p = (p + 7) & ~int64_t(7);
    // The skips above bypass the readers' bounds checks, so the position is checked here and again
    // after the comment.
    if (p > len) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", truncated);
    PCE_U8(8, comment_field_bytes);
    p += 8 * int64_t(c->comment_field_bytes);
    if (p > len) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", truncated);
    return int32_t(p - pos);
}

// Returns the bits consumed.
int32_t _decode_ga_specific_config(const uint8_t* data, int64_t len, int64_t pos,
                                   aac_audio_specific_config* c) {
    int64_t p = pos;
    // audioObjectType and channelConfiguration must already be in c, since they decide which
    // optional fields follow.
    BITBUF_READ(_bitbuf_u_b(data, len, p, &c->frameLengthFlag), "bad audio specific config: frameLengthFlag");
    BITBUF_READ(_bitbuf_u_b(data, len, p, &c->dependsOnCoreCoder),
                "bad audio specific config: dependsOnCoreCoder");
    if (c->dependsOnCoreCoder)
        BITBUF_READ(_bitbuf_u_i32(data, len, p, 14, &c->coreCoderDelay),
                    "bad audio specific config: coreCoderDelay");
    BITBUF_READ(_bitbuf_u_b(data, len, p, &c->extensionFlag), "bad audio specific config: extensionFlag");
    if (c->channelConfiguration == 0)
        BITBUF_READ(_decode_program_config_element(data, len, p, c),
                    "bad audio specific config: program_config_element");
    // Scalable AAC carries its layer number here, before the extension flags.
    if (c->audioObjectType == 6) {
        // Read only to move past its 3 bits; the value is dropped.
        int32_t layer;
        BITBUF_READ(_bitbuf_u_i32(data, len, p, 3, &layer), "bad audio specific config: layerNr");
    }
    if (c->extensionFlag) {
        BITBUF_READ(_bitbuf_u_b(data, len, p, &c->extensionFlag3),
                    "bad audio specific config: extensionFlag3");
        if (c->extensionFlag3) return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "unsupported extensionFlag3");
    }
    return int32_t(p - pos);
}

// Length of an MPEG-4 descriptor: 7 bits per byte while the top bit is set,
// at most 4 bytes. Moves *cursor past the length bytes.
int32_t _decode_mp4_descriptor_length(const uint8_t** cursor, int64_t available) {
    // The bytes 81 48 give (1 << 7) | 0x48 = 200. Four groups hold at most 28 bits, so a valid
    // length is never negative and cannot be mistaken for an error.
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (i >= available) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected mp4 desc size");
        uint8_t b = (*cursor)[i];
        v = (v << 7) | (b & 0x7F);
        // The fourth byte ends the length even if its top bit is set.
        if (!(b & 0x80) || i == 3) {
            *cursor += i + 1;
            return v;
        }
    }
    return v; // not reached
}

// Reads a descriptor's tag and length at *p; the length must fit in what is
// left. Returns the tag or an error.
int32_t _descriptor_head(const uint8_t* data, int32_t size, int64_t* p, int32_t* length, const char* missing,
                         const char* bad_length, const char* short_data) {
    // Callers jump over fixed fields without checking, so *p may already lie beyond size; this
    // test catches that before the tag is read.
    if (*p >= size) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", missing);
    int32_t tag = data[(*p)++];
    const uint8_t* c = data + *p;
    int32_t n = _decode_mp4_descriptor_length(&c, size - *p);
    if (n < 0) return TDU_ERR_PASS(n, "%s", bad_length);
    *p = c - data;
    // Compared with the whole buffer, not with the length of an enclosing descriptor. *length is
    // set only on success.
    if (n > size - *p) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", short_data);
    *length = n;
    return tag;
}

} // namespace

int32_t aac_decode_audio_specific_config(const uint8_t* data, int32_t size, aac_audio_specific_config* c) {
    // Cleared before the arguments are checked, so even a rejected call leaves no old values. A
    // failure further on leaves the fields decoded up to that point.
    memset(c, 0, sizeof *c);
    if (size < 0 || (size > 0 && !data))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad audio specific config");
    const int64_t len = int64_t(size) * 8;
    int64_t p = 0;
    // The bytes 12 10 read as 00010 0100 0010 000: object type 2, frequency index 4 (44100 Hz), 2
    // channels and three zero flags.
    BITBUF_READ(_bitbuf_u_i32(data, len, p, 5, &c->audioObjectType),
                "bad audio specific config: audioObjectType");
    // 31 is an escape to a 6-bit extension, giving types 32 to 95. The switch below refuses all of
    // those, but its message then shows the real type.
    if (c->audioObjectType == 31) {
        int32_t ext;
        BITBUF_READ(_bitbuf_u_i32(data, len, p, 6, &ext), "bad audio specific config: audioObjectType ext");
        c->audioObjectType = 32 + ext;
    }
    BITBUF_READ(_bitbuf_u_i32(data, len, p, 4, &c->samplingFrequencyIndex),
                "bad audio specific config: samplingFrequencyIndex");
    if (c->samplingFrequencyIndex == 15)
        BITBUF_READ(_bitbuf_u_i32(data, len, p, 24, &c->samplingFrequency),
                    "bad audio specific config: samplingFrequency");
    BITBUF_READ(_bitbuf_u_i32(data, len, p, 4, &c->channelConfiguration),
                "bad audio specific config: channelConfiguration");
    // Checked before the GA part is parsed, because that layout applies only to the types listed.
    switch (c->audioObjectType) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 21:
        break;
    default: {
        char msg[64];
        snprintf(msg, sizeof msg, "unsupported audioObjectType=%d", c->audioObjectType);
        return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", msg);
    }
    }
    // The returned bit count is not compared with len, so bits after the GA part are ignored.
    BITBUF_READ(_decode_ga_specific_config(data, len, p, c), "bad audio specific config: GASpecificConfig");
    return 0;
}

int32_t aac_decode_elementary_stream_descriptor(const uint8_t* data, int32_t size, aac_esd_info* info) {
    memset(info, 0, sizeof *info);
    if (size < 0 || (size > 0 && !data)) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad esd");
    int64_t p = 0;
    int32_t len = 0;
    int32_t tag = _descriptor_head(data, size, &p, &len, "unexpected esd size (1)",
                                   "unexpected esd size format (1)", "unexpected esd size (2)");
    if (tag < 0) return tag;
    if (tag != 3) return 0; // not an ES_Descriptor
    p += 2;                 // ES_ID
    if (p >= size) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected esd size (3)");
    uint8_t flags = data[p++];
    // These optional fields are only stepped over. If a skip leads past the end, the next bounds
    // check on p reports it.
    if (flags & 0x80) p += 2; // dependsOn_ES_ID
    if (flags & 0x40) {
        if (p >= size) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected esd size (4)");
        p += 1 + data[p]; // URL
    }
    if (flags & 0x20) p += 2; // OCR_ES_Id
    tag = _descriptor_head(data, size, &p, &len, "unexpected esd size (5)", "unexpected esd size format (2)",
                           "unexpected esd size (6)");
    if (tag < 0) return tag;
    if (tag != 4) return 0; // not a DecoderConfigDescriptor
    // The fixed fields, 1 + 1 + 3 + 4 + 4 bytes, in the layout that
    // aac_elementary_stream_descriptor_create writes.
    p += 13;
    tag = _descriptor_head(data, size, &p, &len, "unexpected esd size (7)", "unexpected esd size format (3)",
                           "unexpected esd size (8)");
    if (tag < 0) return tag;
    if (tag != 5) return 0; // not a DecoderSpecificInfo
    // Stored before the config is decoded, so the location is available even when decoding fails.
    info->dec_specific_info_offset = int32_t(p);
    info->dec_specific_info_length = len;
    int32_t err = aac_decode_audio_specific_config(data + p, len, &info->config);
    if (err < 0) return TDU_ERR_PASS(err, "%s", "cannot read mp4 specific conf desc");
    return 0;
}

int32_t aac_get_sample_rate(const aac_audio_specific_config* c) {
    static const int32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    // A cleared record has index 0 and therefore gives 96000. Indexes 13 and 14 fall through to
    // the error.
    int32_t i = c->samplingFrequencyIndex;
    if (i >= 0 && i <= 12) return rates[i];
    if (i == 15) {
        // A rate of 0 would reach the callers' divisions.
        if (c->samplingFrequency <= 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad aac samplingFrequency");
        return c->samplingFrequency;
    }
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "unsupported aac samplingFrequencyIndex");
}

namespace {

// A descriptor header: the tag and the body's length in 7-bit groups.
void _put_descriptor_header(std::vector<uint8_t>* b, uint8_t tag, size_t length) {
    b->push_back(tag);
    // Groups are collected lowest first and written highest first, with the top bit set on all but
    // the last: 200 becomes 81 48. The do-while makes a length of 0 still produce one byte.
    uint8_t groups[4];
    int n = 0;
    do {
        groups[n++] = uint8_t(length & 0x7F);
        length >>= 7;
    } while (length && n < 4);
    for (int i = n - 1; i >= 0; i--)
        b->push_back(uint8_t(groups[i] | (i ? 0x80 : 0)));
}

void _put_be(std::vector<uint8_t>* b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--)
        b->push_back(uint8_t(v >> (8 * i)));
}

} // namespace

int32_t aac_elementary_stream_descriptor_create(const uint8_t* asc, int32_t asc_size, int32_t buffer_size,
                                                uint32_t max_bitrate, uint32_t avg_bitrate, uint8_t** out,
                                                int32_t* out_size) {
    if (!asc || asc_size <= 0 || asc_size > 0xFFFF)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad audio specific config size");
    if (buffer_size < 0 || buffer_size > 0xFFFFFF)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "decoder buffer size out of range");
    // Decoded only as a check; the record is not used again. Any decoding error is turned into
    // TDU_ERR_ILLEGAL_ARGUMENT.
    aac_audio_specific_config config;
    if (aac_decode_audio_specific_config(asc, asc_size, &config) < 0)
        return TDU_ERR_PASS(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "cannot read audio specific config");
    // Bodies are built innermost first because each header needs the finished length of its body.
    // With a 2-byte config, dcd is 17 bytes, es 25 and the result 27, and the config sits at
    // offset 22.
    std::vector<uint8_t> dcd; // DecoderConfigDescriptor body
    dcd.push_back(0x40);      // objectTypeIndication: MPEG-4 audio
    dcd.push_back(0x15);      // streamType audio (5), upStream 0, reserved 1
    _put_be(&dcd, uint32_t(buffer_size), 3);
    _put_be(&dcd, max_bitrate, 4);
    _put_be(&dcd, avg_bitrate, 4);
    _put_descriptor_header(&dcd, 5, size_t(asc_size)); // DecoderSpecificInfo
    dcd.insert(dcd.end(), asc, asc + asc_size);
    std::vector<uint8_t> es; // ES_Descriptor body
    _put_be(&es, 0, 2);      // ES_ID
    es.push_back(0);         // no dependence, URL or OCR stream
    _put_descriptor_header(&es, 4, dcd.size());
    es.insert(es.end(), dcd.begin(), dcd.end());
    _put_descriptor_header(&es, 6, 1); // SLConfigDescriptor
    es.push_back(2);                   // predefined: MP4 files
    std::vector<uint8_t> b;
    _put_descriptor_header(&b, 3, es.size());
    b.insert(b.end(), es.begin(), es.end());
    // The vector frees its storage on return, so the caller gets a malloc copy to release with
    // free. The outputs are set only on success.
    auto* copy = static_cast<uint8_t*>(malloc(b.size()));
    if (!copy) return TDU_ERR(TDU_ERR_SYSTEM, "%s", "cannot allocate es descriptor");
    memcpy(copy, b.data(), b.size());
    *out = copy;
    *out_size = int32_t(b.size());
    return 0;
}
