/*
 * Decodes VP8 through libvpx, giving it each frame as a series of fragments. Partitions are either
 * stored and fed together by frame_decode once the frame proves complete, or fed at once by
 * push_data; both ways frame_decode closes the frame, and deliver then fetches the pictures.
 * _part_cnt ties the steps together: it counts the fragments of the open frame and tells
 * frame_decode whether there is one to close. _key_seen holds everything back until a key frame
 * has started the stream.
 */
#include "media/mflow/mflow_vdec_vp8.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <new>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace {

constexpr const char* kModule = "mflow_vdec_vp8";
constexpr long kDeadline = 1000;

} // namespace

// Defined here so that the header needs only the name and its users do not have to include libvpx.
struct mflow_vdec_vp8::_codec {
    vpx_codec_ctx_t ctx{};
};

mflow_vdec_vp8::~mflow_vdec_vp8() {
    if (_initialized) vpx_codec_destroy(&codec->ctx);
    delete codec;
}

c3_ref<mflow_vdec_vp8> mflow_vdec_vp8_create() {
    auto* me = new (std::nothrow) mflow_vdec_vp8();
    auto* codec = new (std::nothrow) mflow_vdec_vp8::_codec();
    if (!me || !codec)
        TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a MFLOW_VDEC_VP8 object");
    me->codec = codec;
    return c3_ref<mflow_vdec_vp8>::adopt(me);
}

// The stored geometry goes back to its defaults, which deliver compares with the next picture.
void mflow_vdec_vp8_set_output(mflow_vdec_vp8* d, vcontext* context, int32_t channel) {
    d->context = c3_ref<vcontext>::retain(context);
    d->channel = channel;
    d->frame_info = vcontext_frame_info{};
}

// Call it between frames: with _key_seen down, frame_decode asserts that no partition is stored or
// fed. The libvpx context is kept.
void mflow_vdec_vp8_clear(mflow_vdec_vp8* d) {
    d->_key_seen = false;
    d->_size_reported = false;
}

void mflow_vdec_vp8_add_partition(mflow_vdec_vp8* d, int32_t part_id, const uint8_t* bytes, int32_t length,
                                  bool complete) {
    if (part_id < 0 || part_id >= MFLOW_VDEC_VP8_MAX_PARTITIONS || length < 0 || (!bytes && length > 0)) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                        "mflow_vdec_vp8: WARNING: frame %d: partition %d (%d bytes) ignored", d->frame_number,
                        part_id, length);
        return;
    }
    // Bit 0 of a VP8 frame's first byte is 0 for a key frame: 0x10 passes, 0x11 does not. Only
    // partition 0 starts with that byte.
    if (part_id == 0 && length > 0 && (bytes[0] & 1) == 0) d->_frame_has_key = true;
    // Partitions that come ahead of partition 0 of the first key frame are dropped too.
    if (!d->_key_seen) {
        if (!d->_frame_has_key) return;
        d->_key_seen = true;
    }
    if (d->par_idx >= MFLOW_VDEC_VP8_MAX_PARTITIONS) return;
    auto& p = d->partitions[d->par_idx++];
    p.part_id = part_id;
    p.bytes = bytes;
    p.length = length;
    p.complete = complete;
}

namespace {

void _feed(mflow_vdec_vp8* d, int32_t part_id, const uint8_t* bytes, int32_t length) {
    vpx_codec_ctx_t* ctx = &d->codec->ctx;
    // The context is made only from data that libvpx itself recognises as a key frame. The returns
    // here leave _part_cnt at 0, so frame_decode makes no closing call for such a frame.
    if (!d->_initialized) {
        vpx_codec_stream_info_t si{};
        si.sz = sizeof si;
        if (!bytes || length <= 0 ||
            vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), bytes, unsigned(length), &si) != VPX_CODEC_OK ||
            !si.is_kf)
            return;
        if (vpx_codec_dec_init(ctx, vpx_codec_vp8_dx(), nullptr, VPX_CODEC_USE_INPUT_FRAGMENTS) !=
            VPX_CODEC_OK) {
            TDU_LOG_LIMITED(kModule, TDU_LOG_ERROR, "mflow_vdec_vp8: cannot init vp8 decoder");
            return;
        }
        d->_initialized = true;
    }
    TDU_ASSERT(part_id < MFLOW_VDEC_VP8_MAX_PARTITIONS);
    // Fills a gap with empty fragments: with _part_cnt 1 and part_id 3, two go in for partitions 1
    // and 2. If one is refused, this partition is not fed either.
    while (d->_part_cnt < part_id) {
        // A frame cannot start after partition 0.
        if (d->_part_cnt == 0) return;
        static const uint8_t empty = 0;
        vpx_codec_err_t err = vpx_codec_decode(ctx, &empty, 0, nullptr, kDeadline);
        if (err != VPX_CODEC_OK) {
            TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                            "mflow_vdec_vp8: WARNING: vp8 empty fragment decoding error %d: %s", int(err),
                            vpx_codec_error(ctx));
            return;
        }
        d->_part_cnt++;
    }
    // Counted before the call, so that a frame whose fragment fails is still closed by
    // frame_decode.
    d->_part_cnt++;
    vpx_codec_err_t err = vpx_codec_decode(ctx, bytes, unsigned(length), nullptr, kDeadline);
    if (err != VPX_CODEC_OK)
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                        "mflow_vdec_vp8: WARNING: vp8 fragment decoding error %d: %s", int(err),
                        vpx_codec_error(ctx));
}

} // namespace

void mflow_vdec_vp8_frame_decode(mflow_vdec_vp8* d) {
    d->_frame_has_key = false;
    const int32_t number = d->frame_number++;
    if (!d->_key_seen) {
        TDU_ASSERT(!d->_part_cnt);
        TDU_ASSERT(!d->par_idx);
        TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_vp8: discard frame %d seeking a key-frame",
                        number);
        return;
    }
    // Index 0 only avoids reading before the array when nothing is stored; the next test turns
    // that case away.
    const auto& last = d->partitions[d->par_idx > 0 ? d->par_idx - 1 : 0];
    // Ids count from 0, so without a gap the last id is the count less one: 0, 1, 2 gives 2 == 2
    // and is fed, while 0, 2 gives 2 == 1 and is dropped.
    if (d->par_idx > 0 && last.part_id == d->par_idx - 1 && last.complete) {
        for (int32_t i = 0; i < d->par_idx; i++)
            _feed(d, d->partitions[i].part_id, d->partitions[i].bytes, d->partitions[i].length);
    } else {
        TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_vp8: discard frame %d", number);
    }
    d->par_idx = 0;
    // A call without data ends the frame in fragment mode. It is made only when something was fed,
    // and the count is back at 0 for the next frame even if the call fails.
    if (d->_initialized && d->_part_cnt > 0) {
        d->_part_cnt = 0;
        vpx_codec_ctx_t* ctx = &d->codec->ctx;
        vpx_codec_err_t err = vpx_codec_decode(ctx, nullptr, 0, nullptr, kDeadline);
        if (err != VPX_CODEC_OK)
            TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                            "mflow_vdec_vp8: WARNING: vp8 frame %d decoding error %d: %s", number, int(err),
                            vpx_codec_error(ctx));
    }
}

void mflow_vdec_vp8_deliver(mflow_vdec_vp8* d) {
    if (!d->_initialized) return;
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&d->codec->ctx, &iter)) {
        // The context gets plane pointers but no stride, so rows have to follow each other without
        // padding: a picture 640 wide with a stride of 704 is skipped.
        if (int(img->w) != img->stride[VPX_PLANE_Y]) {
            TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING,
                            "mflow_vdec_vp8: WARNING: inconsistent width=%d stride=%d", int(img->w),
                            img->stride[VPX_PLANE_Y]);
            continue;
        }
        vcontext_frame_info& fi = d->frame_info;
        // The geometry goes along only when a part of it differs from what was last sent;
        // otherwise the context gets null in its place.
        const bool changed = fi.buffer_type != 4 || int32_t(img->w) != fi.buffer_width ||
                             int32_t(img->d_w) != fi.width || int32_t(img->d_h) != fi.height ||
                             d->rotation != fi.rotation || d->pixel_aspect_ratio != fi.pixel_aspect_ratio;
        if (changed) {
            fi.buffer_type = 4;
            fi.pixel_aspect_ratio = d->pixel_aspect_ratio;
            fi.buffer_width = int32_t(img->w);
            fi.width = int32_t(img->d_w);
            fi.height = int32_t(img->d_h);
            fi.rotation = d->rotation;
        }
        // Filled once after each clear, even when the geometry is the same as before; later
        // changes reach the context and the log only.
        if (!d->_size_reported) {
            if (d->info) {
                d->info->width = fi.width;
                d->info->height = fi.height;
                d->info->pixel_aspect_ratio = fi.pixel_aspect_ratio;
                d->info->rotation = fi.rotation;
                d->info->codec = MEDIA_CODEC_VP8;
                d->info->updated.store(true);
            }
            d->_size_reported = true;
            tdu_log(kModule, TDU_LOG_INFO, "mflow_vdec_vp8: stream_size=%dx%d", fi.width, fi.height);
        } else if (changed) {
            tdu_log(kModule, TDU_LOG_INFO, "mflow_vdec_vp8: stream_size=%dx%d", fi.width, fi.height);
        }
        if (d->context)
            vcontext_provide_frame(d->context.get(), d->channel, changed ? &fi : nullptr,
                                   img->planes[VPX_PLANE_Y], img->planes[VPX_PLANE_U],
                                   img->planes[VPX_PLANE_V]);
    }
}

// Nothing is stored here, but in fragment mode libvpx keeps the pointer until the closing call, so
// the bytes must stay valid until frame_decode has run.
void mflow_vdec_vp8_push_data(mflow_vdec_vp8* d, const uint8_t* bytes, int32_t length) {
    // As for stored partitions, a stream starts at a key frame: until then
    // nothing is fed, so frame_decode finds no decode call it did not expect.
    if (bytes && length > 0 && (bytes[0] & 1) == 0) d->_key_seen = true;
    if (!d->_key_seen) return;
    _feed(d, 0, bytes, length);
}
