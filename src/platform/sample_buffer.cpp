/*
 * Wraps either a block of media data or one picture, with its format and timing, in a
 * reference-counted sample buffer. Both create functions check the content against the format
 * first and then build the object through _new_sample. For PCM audio,
 * sample_buffer_get_audio_buffer_list_with_retained_block_buffer later describes the data as one
 * buffer per channel or one interleaved buffer, using the same _pcm_geometry that the size check
 * at creation used. It points into the sample's own data where it can and into a copy otherwise.
 */
#include "platform/sample_buffer.hpp"

#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

const c3_class sample_buffer_class = {"sample_buffer", &c3_obj_class};

namespace {

// The sample holds its own reference to the format. Without timing the type's default stays in
// place.
c3_ref<sample_buffer> _new_sample(format_description* format, const sample_timing_info* timing) {
    auto* sb = new (std::nothrow) sample_buffer();
    if (!sb) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc sample_buffer object");
    sb->format = c3_ref<format_description>::retain(format);
    if (timing) sb->timing = *timing;
    return c3_ref<sample_buffer>::adopt(sb);
}

// A frame size of zero does not count as PCM: the computed sizes would be zero and the length
// check would pass for any frame count.
bool _is_pcm(const format_description* fd) {
    return fd && fd->media_type == MEDIA_TYPE_AUDIO && fd->asbd.format_id == AUDIO_FORMAT_LINEAR_PCM &&
           fd->asbd.bytes_per_frame > 0;
}

// Bytes per channel buffer and number of buffers of n PCM frames.
void _pcm_geometry(const audio_stream_description& d, int64_t n, size_t* bytes, uint32_t* buffers) {
    // For planar audio bytes_per_frame covers one channel only. 480 frames of 16-bit stereo are
    // one buffer of 1920 bytes when interleaved (4 bytes a frame) and two buffers of 960 when
    // planar (2 bytes a frame).
    bool planar = (d.format_flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED) != 0;
    *buffers = planar ? d.channels_per_frame : 1;
    *bytes = static_cast<size_t>(n) * d.bytes_per_frame;
}

} // namespace

int32_t sample_buffer_create(block_buffer* data, format_description* format, int64_t num_samples,
                             const sample_timing_info* timing, c3_ref<sample_buffer>* out) {
    if (!format || num_samples < 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "sample_buffer: no format or a negative sample count");
    // Data may be missing or longer than needed; only PCM data that is too short is refused.
    if (_is_pcm(format) && data) {
        size_t bytes = 0;
        uint32_t buffers = 0;
        _pcm_geometry(format->asbd, num_samples, &bytes, &buffers);
        if (data->length < bytes * buffers)
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "sample_buffer: %zu bytes cannot hold %lld PCM frames",
                           data->length, static_cast<long long>(num_samples));
    }
    auto sb = _new_sample(format, timing);
    sb->data = c3_ref<block_buffer>::retain(data);
    sb->num_samples = num_samples;
    *out = std::move(sb);
    return 0;
}

int32_t sample_buffer_create_for_image_buffer(pixel_buffer* image, format_description* format,
                                              const sample_timing_info* timing, c3_ref<sample_buffer>* out) {
    if (!image || !format || format->media_type != MEDIA_TYPE_VIDEO ||
        format->media_subtype != image->format || format->dimensions.width != image->width ||
        format->dimensions.height != image->height)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                       "sample_buffer: format does not describe the image buffer");
    auto sb = _new_sample(format, timing);
    sb->image = c3_ref<pixel_buffer>::retain(image);
    sb->num_samples = 1;
    *out = std::move(sb);
    return 0;
}

int32_t sample_buffer_get_audio_buffer_list_with_retained_block_buffer(const sample_buffer* sb,
                                                                       size_t* needed_size,
                                                                       audio_buffer_list* list,
                                                                       size_t list_size, uint32_t flags,
                                                                       c3_ref<block_buffer>* block_out) {
    if (!sb || !_is_pcm(sb->format.get()) || !sb->data)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "sample_buffer: no PCM data for an audio buffer list");
    const auto& d = sb->format->asbd;
    size_t bytes = 0;
    uint32_t buffers = 0;
    _pcm_geometry(d, sb->num_samples, &bytes, &buffers);
    size_t need = audio_buffer_list_size(buffers);
    // Written before the checks below, so a caller can pass a null list to learn the size,
    // although that call itself returns an error.
    if (needed_size) *needed_size = need;
    if (!list || list_size < need || !block_out)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "sample_buffer: audio buffer list of %zu bytes, %zu needed",
                       list_size, need);
    block_buffer* block = sb->data.get();
    size_t align = (flags & SAMPLE_BUFFER_FLAG_AUDIO_BUFFER_LIST_ASSURE_16_BYTE_ALIGNMENT) ? 16 : 1;
    bool direct = true;
    // Each channel is tested on its own, so channels may lie in different memory blocks. With 470
    // planar 16-bit frames the second channel starts 940 bytes after the first; 940 % 16 is 12, so
    // if the first is aligned the second is not, and 16-byte alignment forces the copy.
    for (uint32_t i = 0; i < buffers && bytes; i++) {
        uint8_t* p = nullptr;
        if (!block_buffer_is_range_contiguous(block, i * bytes, bytes) ||
            block_buffer_get_data_pointer(block, i * bytes, nullptr, nullptr, &p) < 0 ||
            reinterpret_cast<uintptr_t>(p) % align != 0) {
            direct = false;
            break;
        }
    }
    c3_ref<block_buffer> keep;
    if (direct) {
        keep = c3_ref<block_buffer>::retain(block);
    } else {
        // Each channel gets a block of its own: malloc memory is 16-byte aligned.
        keep = block_buffer_create_empty(static_cast<int32_t>(buffers));
        for (uint32_t i = 0; i < buffers; i++) {
            // Blocks of equal length are appended in channel order, so channel i starts at i *
            // bytes in the copy just as in the source. That lets the loop below use one offset for
            // both cases.
            int32_t rv = block_buffer_append_memory_block(keep.get(), nullptr, bytes, nullptr, 0, bytes);
            if (rv >= 0) {
                uint8_t* dst = nullptr;
                block_buffer_get_data_pointer(keep.get(), i * bytes, nullptr, nullptr, &dst);
                rv = block_buffer_copy_data_bytes(block, i * bytes, bytes, dst);
            }
            if (rv < 0) return TDU_ERR_PASS(rv, "%s", "sample_buffer: cannot copy audio data");
        }
    }
    list->number_buffers = buffers;
    // The pointers lead into keep's memory, so the list is good only while the caller holds the
    // reference returned in *block_out.
    for (uint32_t i = 0; i < buffers; i++) {
        uint8_t* p = nullptr;
        // With zero frames there is no byte to point at, so the entry keeps a null pointer and
        // size 0.
        if (bytes) block_buffer_get_data_pointer(keep.get(), i * bytes, nullptr, nullptr, &p);
        list->buffers[i].number_channels = buffers == 1 ? d.channels_per_frame : 1;
        list->buffers[i].data_byte_size = static_cast<uint32_t>(bytes);
        list->buffers[i].data = p;
    }
    *block_out = std::move(keep);
    return 0;
}
