/*
 * Checks the descriptions that state what a media sample contains, and the sample buffers that
 * pair such a description with a picture or with block-buffer bytes. The tests build a description
 * first, from H.264 parameter sets, a pixel buffer or an audio stream description, then read it
 * back or hand it to a sample buffer with matching data. Refusals are tested beside successes, as
 * are the rules on who holds memory: parameter sets are copied, pictures are retained, and audio
 * is referenced in place where its layout allows. The tests share only constant byte arrays and a
 * helper that fills in float PCM descriptions.
 */
#include "platform/format_description.hpp"
#include "platform/sample_buffer.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The low five bits of the first byte give the NAL unit type: 0x67 gives 7 (sequence parameter
// set), 0x68 gives 8 (picture parameter set) and 0x65 gives 5 (IDR slice). The rows below rely on
// these types to be accepted or refused.
const uint8_t SPS[] = {0x67, 0x4D, 0x40, 0x1F, 0xEC, 0xA0};
const uint8_t PPS[] = {0x68, 0xEE, 0x3C, 0x80};
const uint8_t IDR[] = {0x65, 0x88, 0x84};

TEST(format_description, H264ParameterSetsAreCheckedAndReturnedInOrder) {
    struct row {
        // Runs parallel to sizes: entry i of one belongs to entry i of the other, and the number
        // of sets is passed as the count for both.
        std::vector<const uint8_t*> sets;
        std::vector<size_t> sizes;
        int32_t nal_length;
        int32_t expected;
    } rows[] = {
        {{SPS, PPS}, {sizeof SPS, sizeof PPS}, 4, 0},
        {{SPS, SPS, PPS}, {sizeof SPS, sizeof SPS, sizeof PPS}, 2, 0},
        {{SPS}, {sizeof SPS}, 4, TDU_ERR_ILLEGAL_ARGUMENT},                  // no PPS
        {{PPS}, {sizeof PPS}, 4, TDU_ERR_ILLEGAL_ARGUMENT},                  // no SPS
        {{SPS, IDR}, {sizeof SPS, sizeof IDR}, 4, TDU_ERR_ILLEGAL_ARGUMENT}, // a slice is no parameter set
        {{SPS, PPS}, {sizeof SPS, 0}, 4, TDU_ERR_ILLEGAL_ARGUMENT},          // empty set
        {{SPS, PPS}, {sizeof SPS, sizeof PPS}, 3, TDU_ERR_ILLEGAL_ARGUMENT},
        {{}, {}, 4, TDU_ERR_ILLEGAL_ARGUMENT},
    };
    for (const auto& r : rows) {
        c3_ref<format_description> fd;
        EXPECT_EQ(format_description_create_from_h264_parameter_sets(
                      static_cast<int32_t>(r.sets.size()), r.sets.data(), r.sizes.data(), r.nal_length, &fd),
                  r.expected);
        // The reference is new in each round, so an empty one here shows that a refused call
        // stored nothing.
        if (r.expected != 0) {
            EXPECT_FALSE(fd);
            continue;
        }
        EXPECT_EQ(format_description_get_media_type(fd.get()), MEDIA_TYPE_VIDEO);
        EXPECT_EQ(format_description_get_media_subtype(fd.get()), VIDEO_CODEC_TYPE_H264);
        for (size_t i = 0; i < r.sets.size(); i++) {
            const uint8_t* set = nullptr;
            size_t size = 0, count = 0;
            int32_t nal = 0;
            ASSERT_EQ(
                format_description_get_h264_parameter_set_at_index(fd.get(), i, &set, &size, &count, &nal),
                0);
            EXPECT_EQ(std::vector<uint8_t>(set, set + size),
                      std::vector<uint8_t>(r.sets[i], r.sets[i] + r.sizes[i]));
            // Equal bytes at a different address: the description must not depend on the caller's
            // arrays staying alive.
            EXPECT_NE(set, r.sets[i]); // copied
            EXPECT_EQ(count, r.sets.size());
            EXPECT_EQ(nal, r.nal_length);
        }
        // An index one past the end is refused, yet the count is still filled in, so a caller can
        // learn it this way; null is accepted for the other outputs.
        size_t count = 0;
        EXPECT_EQ(format_description_get_h264_parameter_set_at_index(fd.get(), r.sets.size(), nullptr,
                                                                     nullptr, &count, nullptr),
                  TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_EQ(count, r.sets.size());
    }
}

TEST(format_description, ImageBufferDescriptionsApplyThePixelAspectRatio) {
    struct row {
        int32_t width, height;
        pixel_aspect_ratio par; // {0, 0}: no attachment
        // The width is multiplied by horizontal over vertical spacing and the height stays as it
        // is: 1440 * 4 / 3 = 1920, 720 * 16 / 15 = 768.
        double presentation_width;
    } rows[] = {
        {1920, 1080, {0, 0}, 1920.0},
        {1440, 1080, {4, 3}, 1920.0},
        {720, 576, {16, 15}, 768.0},
        {640, 480, {0, 1}, 640.0}, // a broken ratio is ignored
    };
    for (const auto& r : rows) {
        c3_ref<pixel_buffer> pb;
        ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, r.width, r.height, &pb), 0);
        // Testing the vertical part lets {0, 1} through, so the broken ratio really is attached
        // and has to be ignored by the description, while {0, 0} leaves the buffer without an
        // attachment.
        if (r.par.vertical_spacing)
            pixel_buffer_set_attachment(pb.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, r.par,
                                        PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
        c3_ref<format_description> fd;
        ASSERT_EQ(format_description_create_for_image_buffer(pb.get(), &fd), 0);
        EXPECT_EQ(format_description_get_media_subtype(fd.get()), PIXEL_FORMAT_420V);
        EXPECT_EQ(format_description_get_dimensions(fd.get()).width, r.width);
        auto with = format_description_get_presentation_dimensions(fd.get(), true);
        auto without = format_description_get_presentation_dimensions(fd.get(), false);
        EXPECT_DOUBLE_EQ(with.width, r.presentation_width);
        EXPECT_DOUBLE_EQ(with.height, r.height);
        EXPECT_DOUBLE_EQ(without.width, r.width);
        EXPECT_EQ(format_description_get_stream_basic_description(fd.get()), nullptr);
    }
}

// Fills the fields by position, so their order must match the struct. A frame counts one channel's
// 4 bytes when planar but all channels when interleaved: two channels give 4 or 8. A packet is one
// frame, hence the same size twice.
audio_stream_description _float_pcm(double rate, uint32_t channels, bool planar) {
    uint32_t bpf = planar ? 4 : 4 * channels;
    return {rate,
            AUDIO_FORMAT_LINEAR_PCM,
            AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED |
                (planar ? AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED : 0),
            bpf,
            1,
            bpf,
            channels,
            32};
}

TEST(format_description, AudioKeepsItsStreamDescriptionAndCookie) {
    const uint8_t cookie[] = {0x03, 0x19, 0x00, 0x00};
    // Compressed packets vary in length, so the byte sizes and the bit depth stay 0; only the 1024
    // frames per packet are fixed.
    audio_stream_description aac{44100, AUDIO_FORMAT_MPEG4_AAC, 0, 0, 1024, 0, 2, 0};
    c3_ref<format_description> fd;
    ASSERT_EQ(format_description_create_audio(&aac, cookie, sizeof cookie, &fd), 0);
    EXPECT_EQ(format_description_get_media_type(fd.get()), MEDIA_TYPE_AUDIO);
    EXPECT_EQ(format_description_get_media_subtype(fd.get()), AUDIO_FORMAT_MPEG4_AAC);
    EXPECT_EQ(format_description_get_stream_basic_description(fd.get())->frames_per_packet, 1024u);
    size_t size = 0;
    const uint8_t* c = format_description_get_magic_cookie(fd.get(), &size);
    EXPECT_EQ(std::vector<uint8_t>(c, c + size), std::vector<uint8_t>(cookie, cookie + sizeof cookie));

    // Reuses the reference and the size left by the AAC case, so a null cookie and a size of 0
    // show that both were really replaced.
    auto pcm = _float_pcm(48000, 1, true);
    ASSERT_EQ(format_description_create_audio(&pcm, nullptr, 0, &fd), 0);
    EXPECT_EQ(format_description_get_magic_cookie(fd.get(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    // Zero channels and, after the description is rebuilt, a zero sample rate are refused
    // separately, each with the other fields valid.
    pcm.channels_per_frame = 0;
    EXPECT_EQ(format_description_create_audio(&pcm, nullptr, 0, &fd), TDU_ERR_ILLEGAL_ARGUMENT);
    pcm = _float_pcm(0, 1, true);
    EXPECT_EQ(format_description_create_audio(&pcm, nullptr, 0, &fd), TDU_ERR_ILLEGAL_ARGUMENT);
}

TEST(sample_buffer, ImageSamplesNeedAMatchingDescriptionAndKeepTheirTiming) {
    // The two pictures differ only in height, so the refusal below can come from nothing but the
    // dimensions.
    c3_ref<pixel_buffer> pb, other;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_2VUY, 320, 240, &pb), 0);
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_2VUY, 320, 200, &other), 0);
    c3_ref<format_description> fd;
    ASSERT_EQ(format_description_create_for_image_buffer(pb.get(), &fd), 0);
    // In order: duration, presentation time and decode time. 1000 / 1000000 is one millisecond,
    // and the decode time is left invalid on purpose to see that it is passed on as such.
    sample_timing_info timing{media_time_make(1, 30), media_time_make(1000, 1000000), media_time_invalid};
    c3_ref<sample_buffer> sb;
    EXPECT_EQ(sample_buffer_create_for_image_buffer(other.get(), fd.get(), &timing, &sb),
              TDU_ERR_ILLEGAL_ARGUMENT);
    ASSERT_EQ(sample_buffer_create_for_image_buffer(pb.get(), fd.get(), &timing, &sb), 0);
    EXPECT_EQ(sample_buffer_get_image_buffer(sb.get()), pb.get());
    EXPECT_EQ(sample_buffer_get_data_buffer(sb.get()), nullptr);
    EXPECT_EQ(sample_buffer_get_num_samples(sb.get()), 1);
    EXPECT_EQ(sample_buffer_get_format_description(sb.get()), fd.get());
    EXPECT_EQ(sample_buffer_get_presentation_time_stamp(sb.get()).value, 1000);
    EXPECT_FALSE(media_time_is_valid(sample_buffer_get_decode_time_stamp(sb.get())));
    EXPECT_EQ(media_time_compare(sample_buffer_get_duration(sb.get()), media_time_make(1, 30)), 0);
    // Drops the test's own reference; the picture can be read afterwards only because the sample
    // buffer holds one too.
    pb.reset();
    EXPECT_EQ(pixel_buffer_get_height(sample_buffer_get_image_buffer(sb.get())), 240); // retained

    // Without timing every time is invalid.
    c3_ref<block_buffer> bb;
    ASSERT_EQ(block_buffer_create_with_memory_block(nullptr, 3, nullptr, 0, 3, &bb), 0);
    ASSERT_EQ(sample_buffer_create(bb.get(), fd.get(), 1, nullptr, &sb), 0);
    EXPECT_FALSE(media_time_is_valid(sample_buffer_get_presentation_time_stamp(sb.get())));
    EXPECT_EQ(sample_buffer_create(bb.get(), nullptr, 1, nullptr, &sb), TDU_ERR_ILLEGAL_ARGUMENT);
}

// Non-interleaved float PCM, frames per channel n: the planar view points
// every channel at its samples, copying only what is split or misaligned.
TEST(sample_buffer, PlanarAudioViewReferencesOrCopiesChannels) {
    const int n = 64;
    // The extra leading float allows a start 4 bytes into the allocation, which is off a 16-byte
    // boundary when the allocation itself is on one. The right channel counts downwards, so
    // swapped channels would show.
    std::vector<float> left(n + 1), right(n);
    for (int i = 0; i < n; i++) {
        left[i + 1] = float(i);
        right[i] = float(-i);
    }
    auto fmt = _float_pcm(48000, 2, true);
    c3_ref<format_description> fd;
    ASSERT_EQ(format_description_create_audio(&fmt, nullptr, 0, &fd), 0);

    struct row {
        const char* name;
        float* left_start;
        bool split_left; // left channel in two pieces
        uint32_t flags;
        // Covers two things checked together: the left pointer equals its source, and the block
        // buffer handed back is the original one.
        bool expect_in_place;
    } rows[] = {
        {"aligned pieces", left.data() + 1 - 1, false,
         SAMPLE_BUFFER_FLAG_AUDIO_BUFFER_LIST_ASSURE_16_BYTE_ALIGNMENT, true},
        {"misaligned, alignment asked", left.data() + 1, false,
         SAMPLE_BUFFER_FLAG_AUDIO_BUFFER_LIST_ASSURE_16_BYTE_ALIGNMENT, false},
        {"misaligned, alignment not asked", left.data() + 1, false, 0, true},
        {"split channel", left.data() + 1, true, 0, false},
    };
    for (const auto& r : rows) {
        auto bb = block_buffer_create_empty(3);
        const size_t bytes = n * sizeof(float);
        if (r.split_left) {
            // Splits after 40 of 256 bytes, that is after 10 floats. Both pieces lie side by side
            // in the same memory, yet being separate blocks they are still expected to be copied.
            ASSERT_EQ(block_buffer_append_memory_block(bb.get(), r.left_start, bytes, nullptr, 0, 40), 0);
            ASSERT_EQ(
                block_buffer_append_memory_block(bb.get(), r.left_start, bytes, nullptr, 40, bytes - 40), 0);
        } else {
            ASSERT_EQ(block_buffer_append_memory_block(bb.get(), r.left_start, bytes, nullptr, 0, bytes), 0);
        }
        // Planar data is laid out channel after channel, so the right channel must be appended
        // after the whole left one.
        ASSERT_EQ(block_buffer_append_memory_block(bb.get(), right.data(), bytes, nullptr, 0, bytes), 0);
        c3_ref<sample_buffer> sb;
        ASSERT_EQ(sample_buffer_create(bb.get(), fd.get(), n, nullptr, &sb), 0);

        // First call asks for the size only: without a list it fails, but still reports the bytes
        // needed. For two channels that is 8 for the header and 16 per buffer, 40 in all.
        size_t need = 0;
        c3_ref<block_buffer> keep;
        EXPECT_EQ(sample_buffer_get_audio_buffer_list_with_retained_block_buffer(sb.get(), &need, nullptr, 0,
                                                                                 r.flags, &keep),
                  TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_EQ(need, 16u * 2 + 8);
        auto* list = static_cast<audio_buffer_list*>(calloc(1, need));
        ASSERT_EQ(sample_buffer_get_audio_buffer_list_with_retained_block_buffer(sb.get(), &need, list, need,
                                                                                 r.flags, &keep),
                  0)
            << r.name;
        ASSERT_EQ(list->number_buffers, 2u);
        const float* l = static_cast<const float*>(list->buffers[0].data);
        const float* rr = static_cast<const float*>(list->buffers[1].data);
        EXPECT_EQ(list->buffers[0].number_channels, 1u);
        EXPECT_EQ(list->buffers[1].data_byte_size, bytes);
        EXPECT_EQ(l == r.left_start, r.expect_in_place) << r.name;
        if (r.flags) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(l) % 16, 0u) << r.name;
        }
        // Compares with the row's own start, since the aligned row begins one float earlier than
        // the others. The right channel is checked by value; its address is not asserted.
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(l[i], r.left_start[i]) << r.name << " " << i;
            ASSERT_EQ(rr[i], float(-i)) << r.name;
        }
        // When samples were copied, the block buffer handed back must be another than the source.
        EXPECT_EQ(keep.get() == bb.get(), r.expect_in_place) << r.name;
        free(list);
    }

    // Interleaved stereo: one buffer of two channels.
    auto inter = _float_pcm(44100, 2, false);
    ASSERT_EQ(format_description_create_audio(&inter, nullptr, 0, &fd), 0);
    std::vector<float> frames(2 * n);
    c3_ref<block_buffer> bb;
    ASSERT_EQ(block_buffer_create_with_memory_block(frames.data(), frames.size() * 4, nullptr, 0,
                                                    frames.size() * 4, &bb),
              0);
    c3_ref<sample_buffer> sb;
    // The memory holds 2 * 64 floats, 512 bytes, at 8 bytes a frame; 65 frames would need 520 and
    // are refused.
    EXPECT_EQ(sample_buffer_create(bb.get(), fd.get(), n + 1, nullptr, &sb), TDU_ERR_ILLEGAL_ARGUMENT);
    ASSERT_EQ(sample_buffer_create(bb.get(), fd.get(), n, nullptr, &sb), 0);
    // Room for exactly one buffer entry, aligned for the pointer inside it. The size is known
    // beforehand, so the call below passes null for the needed size.
    alignas(8) uint8_t room[audio_buffer_list_size(1)];
    auto* list = reinterpret_cast<audio_buffer_list*>(room);
    c3_ref<block_buffer> keep;
    ASSERT_EQ(sample_buffer_get_audio_buffer_list_with_retained_block_buffer(sb.get(), nullptr, list,
                                                                             sizeof room, 0, &keep),
              0);
    EXPECT_EQ(list->number_buffers, 1u);
    EXPECT_EQ(list->buffers[0].number_channels, 2u);
    EXPECT_EQ(list->buffers[0].data, frames.data());
    EXPECT_EQ(list->buffers[0].data_byte_size, 2u * n * 4);
}

} // namespace
