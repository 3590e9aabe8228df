/*
 * Checks the decoder of AAC audio specific configurations, the sample rate lookup, and the reader
 * and builder of ES descriptors against inputs assembled bit by bit or byte by byte. Most tests
 * run a table of rows through one call and compare the result code, the decoded fields or the
 * texts left in the error trace. Valid inputs are also cut short, and each cut must be refused.
 * es_descriptor makes the sound descriptor that the aac_esd reading tests use as it is or damage
 * at fixed offsets, so a change to its layout moves those offsets. Descriptors from the builder
 * are released with free.
 */
#include "media/aac/aac_util.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using media_test::bit_writer;
using media_test::expect_cuts_fail;

namespace {

using bytes = std::vector<uint8_t>;

// Each expected configuration starts zeroed and names just the fields its bits set, so the
// comparison also demands zero in the fields that the input does not carry.
TEST(aac_asc, DecodesConfigurations) {
    struct row {
        const char* name;
        bytes asc;
        aac_audio_specific_config want;
        int32_t rate;
    };
    std::vector<row> rows;
    {
        aac_audio_specific_config c{};
        // 0x12 0x10 is 00010 0100 0010 000 in bits: object type 2, frequency index 4, channel
        // configuration 2, then three clear flags.
        c.audioObjectType = 2, c.samplingFrequencyIndex = 4, c.channelConfiguration = 2;
        // 16 bits exactly: the last read ends at the buffer's last bit.
        rows.push_back({"LC 44.1 kHz stereo", {0x12, 0x10}, c, 44100});
    }
    {
        aac_audio_specific_config c{};
        c.audioObjectType = 1, c.samplingFrequencyIndex = 12, c.channelConfiguration = 1;
        rows.push_back({"main 7350 Hz mono", bit_writer().u(5, 1).u(4, 12).u(4, 1).u(3, 0).bytes, c, 7350});
    }
    {
        aac_audio_specific_config c{};
        // Index 15 is an escape: the frequency itself follows in 24 bits. 44056 is not in the rate
        // table, so it can only come from those bits.
        c.audioObjectType = 2, c.samplingFrequencyIndex = 15, c.samplingFrequency = 44056;
        c.channelConfiguration = 1;
        rows.push_back({"explicit frequency",
                        bit_writer().u(5, 2).u(4, 15).u(24, 44056).u(4, 1).u(3, 0).bytes, c, 44056});
    }
    {
        aac_audio_specific_config c{};
        c.audioObjectType = 4, c.samplingFrequencyIndex = 3, c.channelConfiguration = 6;
        // dependsOnCoreCoder puts a 14-bit delay between itself and extensionFlag, and
        // extensionFlag adds the final extensionFlag3 bit. That makes 31 bits in all, one short of
        // four bytes.
        c.frameLengthFlag = 1, c.dependsOnCoreCoder = 1, c.coreCoderDelay = 0x2ABC, c.extensionFlag = 1;
        rows.push_back(
            {"LTP with core coder delay and extension flag",
             bit_writer().u(5, 4).u(4, 3).u(4, 6).u(1, 1).u(1, 1).u(14, 0x2ABC).u(1, 1).u(1, 0).bytes, c,
             48000});
    }
    {
        aac_audio_specific_config c{};
        // Object type 6 carries a 3-bit layer number. A decoder that did not skip it would take
        // its first 1 for extensionFlag3, which is refused as not implemented.
        c.audioObjectType = 6, c.samplingFrequencyIndex = 8, c.channelConfiguration = 2, c.extensionFlag = 1;
        // The layer number (7) comes before extensionFlag3 (0).
        rows.push_back({"scalable with layer number",
                        bit_writer().u(5, 6).u(4, 8).u(4, 2).u(1, 0).u(1, 0).u(1, 1).u(3, 7).u(1, 0).bytes, c,
                        16000});
    }
    {
        aac_audio_specific_config c{};
        // Channel configuration 0 means that the layout is given by a program config element right
        // after the flags.
        c.audioObjectType = 2, c.samplingFrequencyIndex = 3, c.channelConfiguration = 0;
        c.element_instance_tag = 5, c.object_type = 1, c.sampling_frequency_index = 3;
        // These counts also fix how many bits the element lists take further on, so changing one
        // means changing the widths written there.
        c.num_front_channel_elements = 2, c.num_side_channel_elements = 1, c.num_back_channel_elements = 1;
        c.num_lfe_channel_elements = 1, c.num_assoc_data_elements = 1, c.num_valid_cc_elements = 1;
        c.mono_mixdown_present = 1, c.mono_mixdown_element_number = 9, c.stereo_mixdown_present = 1;
        c.stereo_mixdown_element_number = 10, c.matrix_mixdown_idx_present = 1, c.matrix_mixdown_idx = 2;
        c.pseudo_surround_enable = 1, c.comment_field_bytes = 3;
        bit_writer w;
        w.u(5, 2).u(4, 3).u(4, 0).u(3, 0);                         // ASC, GA flags
        w.u(4, 5).u(2, 1).u(4, 3).u(4, 2).u(4, 1).u(4, 1).u(2, 1); // PCE counts
        w.u(3, 1).u(4, 1).u(1, 1).u(4, 9).u(1, 1).u(4, 10).u(1, 1).u(2, 2).u(1, 1);
        // Front, side and back elements take 5 bits each, (2 + 1 + 1) * 5 = 20; the LFE and
        // associated data elements take 4 each, 8 together; the one coupling element takes 5.
        w.u(5 * 4, 0xABCDE).u(4 * 2, 0x5A).u(5, 0x11); // element lists
        // 94 bits are written by now: 16 + 24 + 21 + 33. Two zero bits bring them to 96, so the
        // comment's length byte is byte 12.
        while (w.bits % 8)
            w.u(1, 0);                           // byte alignment
        w.u(8, 3).u(8, 'a').u(8, 'b').u(8, 'c'); // comment
        rows.push_back({"program config element", w.bytes, c, 48000});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        aac_audio_specific_config got;
        // Garbage in the result beforehand shows up any field that the decoder leaves unwritten.
        memset(&got, 0x77, sizeof got);
        ASSERT_EQ(aac_decode_audio_specific_config(r.asc.data(), int32_t(r.asc.size()), &got), 0)
            << err_trace();
        const aac_audio_specific_config& w = r.want;
// Comparing by field and printing the field's name tells at once which one is wrong.
#define F(x) EXPECT_EQ(got.x, w.x) << #x
        F(audioObjectType);
        F(samplingFrequencyIndex);
        F(samplingFrequency);
        F(channelConfiguration);
        F(frameLengthFlag);
        F(dependsOnCoreCoder);
        F(extensionFlag);
        F(extensionFlag3);
        F(coreCoderDelay);
        F(element_instance_tag);
        F(object_type);
        F(sampling_frequency_index);
        F(num_front_channel_elements);
        F(num_side_channel_elements);
        F(num_back_channel_elements);
        F(num_lfe_channel_elements);
        F(num_assoc_data_elements);
        F(num_valid_cc_elements);
        F(mono_mixdown_present);
        F(mono_mixdown_element_number);
        F(stereo_mixdown_present);
        F(stereo_mixdown_element_number);
        F(matrix_mixdown_idx_present);
        F(matrix_mixdown_idx);
        F(pseudo_surround_enable);
        F(comment_field_bytes);
#undef F
        EXPECT_EQ(aac_get_sample_rate(&got), r.rate);
        // Every cut of the configuration fails without reading past it.
        expect_cuts_fail(
            r.asc, [&](const uint8_t* d, int32_t n) { return aac_decode_audio_specific_config(d, n, &got); });
    }
}

// The texts come from more than one level: the inner cause, such as "truncated buffer", and the
// outer message naming the field being read. All those listed for a row must be in the trace.
TEST(aac_asc, RefusesWhatItCannotDecode) {
    struct row {
        const char* name;
        bytes asc;
        int32_t code;
        std::vector<const char*> texts;
    };
    // A complete element with one front channel element and no mixdown, sound up to its comment.
    // 16 + 34 + 5 = 55 bits, and one bit of padding makes 7 bytes.
    bit_writer pce_cut;
    pce_cut.u(5, 2).u(4, 4).u(4, 0).u(3, 0);
    pce_cut.u(4, 0).u(2, 1).u(4, 4).u(4, 1).u(4, 0).u(4, 0).u(2, 0).u(3, 0).u(4, 0).u(1, 0).u(1, 0).u(1, 0);
    pce_cut.u(5, 0);
    while (pce_cut.bits % 8)
        pce_cut.u(1, 0);
    pce_cut.u(8, 4).u(8, 'x'); // 4 comment bytes announced, 1 present
    // The cuts fall inside a field. 0x12 alone leaves 3 bits for the 4-bit frequency index; 0xF8
    // is the escape 31 with 3 of its 6 extension bits. In "PCE field cut" 26 bits are written and
    // padded to 32: the front count takes four of the spare six, and the side count finds two. The
    // escaped type is 32 plus the six bits, so 31 followed by 0 reads as 32.
    const row rows[] = {
        {"SBR",
         bit_writer().u(5, 5).u(4, 3).u(4, 2).u(3, 0).bytes,
         TDU_ERR_NOT_IMPLEMENTED,
         {"unsupported audioObjectType=5"}},
        {"escaped object type 32",
         bit_writer().u(5, 31).u(6, 0).u(4, 3).u(4, 2).u(5, 0).bytes,
         TDU_ERR_NOT_IMPLEMENTED,
         {"unsupported audioObjectType=32"}},
        {"extensionFlag3",
         bit_writer().u(5, 2).u(4, 3).u(4, 2).u(1, 0).u(1, 0).u(1, 1).u(1, 1).bytes,
         TDU_ERR_NOT_IMPLEMENTED,
         {"unsupported extensionFlag3", "bad audio specific config: GASpecificConfig"}},
        {"one byte",
         {0x12},
         TDU_ERR_BAD_FORMAT,
         {"truncated buffer", "bad audio specific config: samplingFrequencyIndex"}},
        {"nothing", {}, TDU_ERR_BAD_FORMAT, {"bad audio specific config: audioObjectType"}},
        {"escape cut", {0xF8}, TDU_ERR_BAD_FORMAT, {"bad audio specific config: audioObjectType ext"}},
        {"frequency cut",
         bit_writer().u(5, 2).u(4, 15).u(8, 1).bytes,
         TDU_ERR_BAD_FORMAT,
         {"bad audio specific config: samplingFrequency"}},
        {"core coder delay cut",
         bit_writer().u(5, 2).u(4, 3).u(4, 2).u(1, 0).u(1, 1).u(1, 0).bytes,
         TDU_ERR_BAD_FORMAT,
         {"bad audio specific config: coreCoderDelay"}},
        {"comment longer than the data",
         pce_cut.bytes,
         TDU_ERR_BAD_FORMAT,
         {"truncated program_config_element", "bad audio specific config: program_config_element"}},
        {"PCE field cut",
         bit_writer().u(5, 2).u(4, 4).u(4, 0).u(3, 0).u(4, 0).u(2, 1).u(4, 4).bytes,
         TDU_ERR_BAD_FORMAT,
         {"bad program_config_element: num_side_channel_elements"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        aac_audio_specific_config got;
        EXPECT_EQ(aac_decode_audio_specific_config(r.asc.data(), int32_t(r.asc.size()), &got), r.code);
        std::string t = err_trace();
        for (const char* text : r.texts)
            EXPECT_NE(t.find(text), std::string::npos) << text << "\n" << t;
    }
}

TEST(aac_asc, SampleRates) {
    const int32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                             22050, 16000, 12000, 11025, 8000,  7350};
    aac_audio_specific_config c{};
    for (int i = 0; i < 13; i++) {
        c.samplingFrequencyIndex = i;
        EXPECT_EQ(aac_get_sample_rate(&c), rates[i]) << i;
    }
    // 15 is left out here because it selects the explicit frequency; 13 and 14 have no rate, and
    // 16 and -1 lie outside the 4-bit range.
    for (int i : {13, 14, 16, -1}) {
        c.samplingFrequencyIndex = i;
        EXPECT_EQ(aac_get_sample_rate(&c), TDU_ERR_ILLEGAL_ARGUMENT) << i;
        EXPECT_NE(err_trace().find("unsupported aac samplingFrequencyIndex"), std::string::npos);
    }
    c.samplingFrequencyIndex = 15;
    c.samplingFrequency = 12345;
    EXPECT_EQ(aac_get_sample_rate(&c), 12345);
    // A zero explicit frequency gets another code than an unknown index: bad format, not illegal
    // argument.
    c.samplingFrequency = 0;
    EXPECT_EQ(aac_get_sample_rate(&c), TDU_ERR_BAD_FORMAT);
}

// An ES_Descriptor as an "esds" atom carries it, commented field by field.
bytes es_descriptor(uint8_t flags = 0, bytes between = {}) {
    // 0x11 0x90 is 00010 0011 0010 000 in bits: object type 2, index 3, configuration 2.
    bytes dsi = {0x05, 0x02, 0x11, 0x90};        // DecoderSpecificInfo: LC 48 kHz stereo
    // The length covers the 13 fixed bytes after it and the nested DecoderSpecificInfo, 13 + 4 =
    // 17.
    bytes dcd = {0x04, uint8_t(13 + dsi.size()), // DecoderConfigDescriptor
                 0x40,                           // objectTypeIndication: MPEG-4 audio
                 0x15,                           // streamType audio, upStream 0, reserved 1
                 0x00, 0x18,
                 0x00, // bufferSizeDB
                 0x00, 0x01,
                 0xF4, 0x00, // maxBitrate
                 0x00, 0x01,
                 0xF4, 0x00}; // avgBitrate
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    bytes sl = {0x06, 0x01, 0x02};    // SLConfigDescriptor
    bytes body = {0x00, 0x01, flags}; // ES_ID, flags
    // between holds the optional fields that flags announces, which belong right after the flags
    // byte. Nothing here checks that the two agree; the caller must pass matching ones.
    body.insert(body.end(), between.begin(), between.end());
    body.insert(body.end(), dcd.begin(), dcd.end());
    body.insert(body.end(), sl.begin(), sl.end());
    // One length byte holds 7 bits, so the body must stay below 128 bytes. Without optional fields
    // it is 3 + 19 + 3 = 25.
    bytes esd = {0x03, uint8_t(body.size())};
    esd.insert(esd.end(), body.begin(), body.end());
    return esd;
}

TEST(aac_esd, FindsTheAudioSpecificConfig) {
    struct row {
        const char* name;
        bytes esd;
        // Where the configuration's first byte lies, counted from the start of the descriptor. The
        // plain case is 2 (tag, length) + 3 (ES_ID, flags) + 2 (tag, length) + 13 fixed bytes + 2
        // (tag, length) = 22.
        int32_t offset;
    };
    bytes long_len = es_descriptor();
    // The same descriptor with a 4-byte length whose fourth byte keeps its
    // top bit: the fourth byte ends the length all the same.
    long_len.erase(long_len.begin() + 1);
    // With the old length byte gone, size() - 1 is the body's 25 bytes, so the last byte is 0x80 |
    // 25 = 0x99. The three 0x80 before it add zero groups, and the offset grows by 3.
    long_len.insert(long_len.begin() + 1, {0x80, 0x80, 0x80, uint8_t(0x80 | (long_len.size() - 1))});
    // The top three flag bits announce the dependency, the URL and the OCR stream; the low five
    // are a priority, here 5. The optional fields take 2 + (1 + 3) + 2 = 8 bytes.
    const row rows[] = {
        {"plain", es_descriptor(), 2 + 3 + 2 + 13 + 2},
        {"dependency, URL and OCR stream",
         es_descriptor(0xE0 | 0x05, {0x00, 0x07, 0x03, 'a', 'b', 'c', 0x00, 0x09}), 2 + 3 + 8 + 2 + 13 + 2},
        {"four length bytes", long_len, 5 + 3 + 2 + 13 + 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        aac_esd_info info;
        ASSERT_EQ(aac_decode_elementary_stream_descriptor(r.esd.data(), int32_t(r.esd.size()), &info), 0)
            << err_trace();
        EXPECT_EQ(info.dec_specific_info_offset, r.offset);
        EXPECT_EQ(info.dec_specific_info_length, 2);
        EXPECT_EQ(r.esd[size_t(r.offset)], 0x11);
        EXPECT_EQ(info.config.audioObjectType, 2);
        EXPECT_EQ(info.config.samplingFrequencyIndex, 3);
        EXPECT_EQ(info.config.channelConfiguration, 2);
        // The outer length also covers the SLConfigDescriptor behind the configuration, so even a
        // cut that leaves the configuration whole must fail.
        expect_cuts_fail(r.esd, [&](const uint8_t* d, int32_t n) {
            return aac_decode_elementary_stream_descriptor(d, n, &info);
        });
    }
}

// A well-formed input that lacks the wanted descriptor is no error: the result is 0 and info is
// all zeros. Callers must therefore look at dec_specific_info_length, not just at the result.
TEST(aac_esd, OtherDescriptorsAndDamage) {
    struct row {
        const char* name;
        bytes esd;
        int32_t result;
        std::vector<const char*> texts;
    };
    bytes no_dcd = {0x03, 0x06, 0x00, 0x01, 0x00, 0x06, 0x01, 0x02};
    bytes no_dsi = es_descriptor();
    // Offset 20 is the tag of the DecoderSpecificInfo; its length and content stay valid, so only
    // the tag makes the reader pass it by.
    no_dsi[2 + 3 + 2 + 13] = 0x06; // the DecoderSpecificInfo tag becomes another tag
    bytes bad_asc = es_descriptor();
    // 0x11 is 00010 001 and 0x29 is 00101 001: the object type goes from 2 to 5 while the
    // frequency bits stay.
    bad_asc[2 + 3 + 2 + 13 + 2] = 0x29; // object type 5
    // The number in brackets tells which check refused the input, so rows with the same code still
    // prove different paths. In "URL past the end" the flag 0x40 announces a URL of 9 bytes with
    // none left; in "second length runs out" 0x81 promises another length byte that never comes.
    const row rows[] = {
        {"not an ES_Descriptor", {0x04, 0x01, 0x00}, 0, {}},
        {"no DecoderConfigDescriptor", no_dcd, 0, {}},
        {"no DecoderSpecificInfo", no_dsi, 0, {}},
        {"empty", {}, TDU_ERR_BAD_FORMAT, {"unexpected esd size (1)"}},
        {"length bytes run out",
         {0x03, 0x80, 0x80},
         TDU_ERR_BAD_FORMAT,
         {"unexpected mp4 desc size", "unexpected esd size format (1)"}},
        {"length beyond the data", {0x03, 0x10, 0x00}, TDU_ERR_BAD_FORMAT, {"unexpected esd size (2)"}},
        {"no flags byte", {0x03, 0x02, 0x00, 0x01}, TDU_ERR_BAD_FORMAT, {"unexpected esd size (3)"}},
        {"no URL length", {0x03, 0x03, 0x00, 0x01, 0x40}, TDU_ERR_BAD_FORMAT, {"unexpected esd size (4)"}},
        {"URL past the end",
         {0x03, 0x04, 0x00, 0x01, 0x40, 0x09},
         TDU_ERR_BAD_FORMAT,
         {"unexpected esd size (5)"}},
        {"no second tag", {0x03, 0x03, 0x00, 0x01, 0x00}, TDU_ERR_BAD_FORMAT, {"unexpected esd size (5)"}},
        {"second length runs out",
         {0x03, 0x05, 0x00, 0x01, 0x00, 0x04, 0x81},
         TDU_ERR_BAD_FORMAT,
         {"unexpected esd size format (2)"}},
        {"second length beyond the data",
         {0x03, 0x05, 0x00, 0x01, 0x00, 0x04, 0x20},
         TDU_ERR_BAD_FORMAT,
         {"unexpected esd size (6)"}},
        {"unsupported configuration",
         bad_asc,
         TDU_ERR_NOT_IMPLEMENTED,
         {"cannot read mp4 specific conf desc"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        aac_esd_info info;
        // With this filling, the comparison with zeros below passes only if the reader cleared the
        // whole structure itself.
        memset(&info, 0x33, sizeof info);
        EXPECT_EQ(aac_decode_elementary_stream_descriptor(r.esd.data(), int32_t(r.esd.size()), &info),
                  r.result);
        if (r.result == 0) {
            aac_esd_info zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
        }
        std::string t = err_trace();
        for (const char* text : r.texts)
            EXPECT_NE(t.find(text), std::string::npos) << text << "\n" << t;
    }
}

// The descriptor built around a configuration, byte for byte, and read back.
TEST(aac_esd, BuiltDescriptorReadsBack) {
    const uint8_t asc[] = {0x12, 0x10}; // LC, 44,100 Hz, 2 channels
    uint8_t* esd = nullptr;
    int32_t size = 0;
    // On success the builder hands over a buffer that the caller must free.
    ASSERT_EQ(aac_elementary_stream_descriptor_create(asc, 2, 1536, 128000, 128000, &esd, &size), 0);
    const std::vector<uint8_t> want = {
        0x03, 0x19, 0x00, 0x00, 0x00, // ES_Descriptor, 25 bytes: ES_ID 0, no flags
        0x04, 0x11, 0x40, 0x15,       // DecoderConfig, 17 bytes: MPEG-4 audio, audio stream
        0x00, 0x06, 0x00,             // bufferSizeDB 1,536
        0x00, 0x01, 0xF4, 0x00,       // maxBitrate 128,000
        0x00, 0x01, 0xF4, 0x00,       // avgBitrate 128,000
        0x05, 0x02, 0x12, 0x10,       // DecoderSpecificInfo: the configuration
        0x06, 0x01, 0x02};            // SLConfig: predefined 2
    EXPECT_EQ(std::vector<uint8_t>(esd, esd + size), want);
    aac_esd_info info;
    ASSERT_EQ(aac_decode_elementary_stream_descriptor(esd, size, &info), 0);
    // The same sum as in es_descriptor's plain case, as each length fits one byte: 2 + 3 + 2 + 13
    // + 2.
    EXPECT_EQ(info.dec_specific_info_offset, 22);
    EXPECT_EQ(info.dec_specific_info_length, 2);
    EXPECT_EQ(info.config.audioObjectType, 2);
    EXPECT_EQ(info.config.samplingFrequencyIndex, 4);
    EXPECT_EQ(info.config.channelConfiguration, 2);
    free(esd);

    // A configuration too long for one length byte takes two.
    std::vector<uint8_t> long_asc = {0x12, 0x10};
    // The added zeros lie behind the 16 bits that the configuration needs; they only make it long.
    long_asc.resize(200, 0);
    ASSERT_EQ(aac_elementary_stream_descriptor_create(long_asc.data(), 200, 0, 0, 0, &esd, &size), 0);
    ASSERT_EQ(aac_decode_elementary_stream_descriptor(esd, size, &info), 0);
    EXPECT_EQ(info.dec_specific_info_length, 200);
    // 200 bytes with tag and two length bytes are 203, the DecoderConfig body is 13 + 203 = 216
    // and with its header 219, and the outer body is 3 + 219 + 3 = 225. That is 1 * 128 + 97, so
    // the first byte is 0x80 | 1.
    EXPECT_EQ(esd[1], 0x81); // ES_Descriptor length in two groups
    free(esd);

    // Each refusal reports an illegal argument, even the object type for which the decoder itself
    // says not implemented. bufferSizeDB has three bytes, and 0x1000000 is the first value that
    // does not fit.
    struct {
        const char* name;
        std::vector<uint8_t> asc;
        int32_t buffer;
    } refused[] = {
        {"empty", {}, 0},
        {"undecodable", {0x2A, 0x10}, 0}, // object type 5
        {"buffer beyond 24 bits", {0x12, 0x10}, 0x1000000},
    };
    for (const auto& r : refused) {
        // esd still holds the pointer freed above, so it is reset to make the null check after the
        // call mean something.
        esd = nullptr;
        EXPECT_EQ(aac_elementary_stream_descriptor_create(r.asc.data(), int32_t(r.asc.size()), r.buffer, 0, 0,
                                                          &esd, &size),
                  TDU_ERR_ILLEGAL_ARGUMENT)
            << r.name;
        EXPECT_EQ(esd, nullptr) << r.name;
    }
}

} // namespace
