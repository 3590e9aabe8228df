/*
 * Copies a picture between two pixel buffers along one of three paths, chosen in
 * pixel_transfer_session_transfer_image. Two NV12 buffers of equal size are copied plane by plane,
 * through a table where the ranges differ; BGRA to NV12 of equal size is computed here or by
 * libyuv; other pairs go through swscale. The first two paths keep nothing between calls, while
 * the swscale path leaves its context in the session for the next transfer with the same formats,
 * sizes and matrix. Both buffers stay locked while their memory is read and written.
 */
#include "platform/pixel_transfer_session.hpp"

#include "foundation/tdu_err.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

const c3_class pixel_transfer_session_class = {"pixel_transfer_session", &c3_obj_class};

// A swscale context together with the settings it was built for. _converter compares these fields
// with the next transfer, so a new setting that goes into the context needs a field here too.
struct _pixel_transfer_converter {
    SwsContext* sws = nullptr;
    int32_t matrix = 0;
    uint32_t src_format = 0, dst_format = 0;
    int32_t src_width = 0, src_height = 0, dst_width = 0, dst_height = 0;

    ~_pixel_transfer_converter() { sws_freeContext(sws); }
};

namespace {

// '420v' and '420f' share one layout and differ only in range, which swscale is told separately
// through _full_range. AV_PIX_FMT_NONE makes the context creation fail, which the caller sees as
// "not supported".
AVPixelFormat _av_format(uint32_t format) {
    switch (format) {
    case PIXEL_FORMAT_420V:
    case PIXEL_FORMAT_420F:
        return AV_PIX_FMT_NV12;
    case PIXEL_FORMAT_2VUY:
        return AV_PIX_FMT_UYVY422;
    case PIXEL_FORMAT_BGRA:
        return AV_PIX_FMT_BGRA;
    case PIXEL_FORMAT_Y420:
        return AV_PIX_FMT_YUV420P;
    default:
        return AV_PIX_FMT_NONE;
    }
}

int _full_range(uint32_t format) {
    // RGB is always full range; of the Y'CbCr formats only '420f'.
    return format == PIXEL_FORMAT_420F || format == PIXEL_FORMAT_BGRA;
}

int _sws_flags(int32_t filter) {
    switch (filter) {
    case PIXEL_TRANSFER_FILTER_BILINEAR:
        return SWS_BILINEAR;
    case PIXEL_TRANSFER_FILTER_LANCZOS:
        return SWS_LANCZOS;
    default:
        return SWS_BICUBIC;
    }
}

// The plane pointers and strides of a locked buffer as the converter wants
// them (packed formats: one plane).
void _planes(pixel_buffer* pb, uint8_t* data[4], int stride[4]) {
    // swscale reads four entries whatever the format, so the unused ones must be null and zero.
    for (int i = 0; i < 4; i++) {
        data[i] = nullptr;
        stride[i] = 0;
    }
    if (!pixel_buffer_is_planar(pb)) {
        data[0] = pixel_buffer_get_base_address(pb);
        stride[0] = static_cast<int>(pixel_buffer_get_bytes_per_row(pb));
        return;
    }
    for (int32_t i = 0; i < pixel_buffer_get_plane_count(pb) && i < 4; i++) {
        data[i] = pixel_buffer_get_base_address_of_plane(pb, i);
        stride[i] = static_cast<int>(pixel_buffer_get_bytes_per_row_of_plane(pb, i));
    }
}

// The converter for the pair, reused when nothing changed.
_pixel_transfer_converter* _converter(pixel_transfer_session* s, const pixel_buffer* src,
                                      const pixel_buffer* dst) {
    // The filter is not compared, so it has to stay as pixel_transfer_session_create set it; a
    // later change would not rebuild a matching converter.
    _pixel_transfer_converter* c = s->converter;
    if (c && c->matrix == s->ycbcr_matrix && c->src_format == src->format && c->dst_format == dst->format &&
        c->src_width == src->width && c->src_height == src->height && c->dst_width == dst->width &&
        c->dst_height == dst->height)
        return c;
    delete c;
    // Cleared before the new context is attempted: if that fails, neither the next transfer nor
    // the destructor meets the deleted pointer.
    s->converter = nullptr;
    SwsContext* sws =
        sws_getContext(src->width, src->height, _av_format(src->format), dst->width, dst->height,
                       _av_format(dst->format), _sws_flags(s->filter), nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    const int* coefficients = sws_getCoefficients(
        s->ycbcr_matrix == PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4 ? SWS_CS_ITU601 : SWS_CS_ITU709);
    // Both sides get the same matrix, so only range and layout change between two Y'CbCr formats.
    // The last three values are neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed
    // point.
    sws_setColorspaceDetails(sws, coefficients, _full_range(src->format), coefficients,
                             _full_range(dst->format), 0, 1 << 16, 1 << 16);
    c = new (std::nothrow) _pixel_transfer_converter();
    if (!c) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc pixel transfer converter");
    c->sws = sws;
    c->matrix = s->ycbcr_matrix;
    c->src_format = src->format;
    c->dst_format = dst->format;
    c->src_width = src->width;
    c->src_height = src->height;
    c->dst_width = dst->width;
    c->dst_height = dst->height;
    s->converter = c;
    return c;
}

bool _is_nv12(uint32_t format) {
    return format == PIXEL_FORMAT_420V || format == PIXEL_FORMAT_420F;
}

// NV12 to NV12 of the same size: the converter leaves the chroma plane
// unwritten for this pair, so the planes are copied here, through a table
// when the ranges differ.
void _copy_nv12(const pixel_buffer* src, pixel_buffer* dst) {
    uint8_t luma[256], chroma[256];
    bool from_full = src->format == PIXEL_FORMAT_420F, to_full = dst->format == PIXEL_FORMAT_420F;
    // Video range puts luma in 16..235 and chroma in 16..240 around 128. Full to video takes luma
    // 255 to 16 + 219 = 235. Video to full takes luma 235 to 255, and luma 10 to about -7, which
    // the clamp makes 0. Chroma 240 becomes 127.5 + 128, rounds to 256 and is clamped to 255.
    for (int v = 0; v < 256; v++) {
        double y = v, c = v - 128.0;
        if (from_full && !to_full) {
            y = 16 + v * 219.0 / 255.0;
            c = c * 224.0 / 255.0;
        } else if (!from_full && to_full) {
            y = (v - 16) * 255.0 / 219.0;
            c = c * 255.0 / 224.0;
        }
        luma[v] = static_cast<uint8_t>(std::clamp(std::lround(y), 0L, 255L));
        chroma[v] = static_cast<uint8_t>(std::clamp(std::lround(c + 128.0), 0L, 255L));
    }
    bool same_range = from_full == to_full;
    for (int32_t p = 0; p < 2; p++) {
        const pixel_buffer_plane& sp = src->planes[p];
        const pixel_buffer_plane& dp = dst->planes[p];
        const uint8_t* table = p == 0 ? luma : chroma;
        // A chroma plane's width counts Cb/Cr pairs of two bytes, so 960 pairs are 1920 bytes.
        // Only picture bytes are copied, never the row padding, since the two strides may differ.
        size_t row_bytes = p == 0 ? static_cast<size_t>(sp.width) : 2 * static_cast<size_t>(sp.width);
        for (int32_t y = 0; y < sp.height; y++) {
            const uint8_t* from = sp.base + y * sp.bytes_per_row;
            uint8_t* to = dp.base + y * dp.bytes_per_row;
            if (same_range) {
                memcpy(to, from, row_bytes);
                continue;
            }
            for (size_t x = 0; x < row_bytes; x++)
                to[x] = table[from[x]];
        }
    }
}

// Fixed-point weights (16 fractional bits) of R, G and B in Y, Cb and Cr.
struct _ycbcr_weights {
    int32_t yr, yg, yb, y_offset;
    int32_t ur, ug, ub, vr, vg, vb;
};

// Builds the weights from kr and kb alone: Y = kr R + kg G + kb B, Cb = (B - Y) / (2 (1 - kb)) and
// Cr = (R - Y) / (2 (1 - kr)), each scaled to the range. The three weights of Cb, and those of Cr,
// sum to about zero, so grey lands on 128.
_ycbcr_weights _weights(int32_t matrix, bool full) {
    double kr = 0.2126, kb = 0.0722; // BT.709
    if (matrix == PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4) {
        kr = 0.299;
        kb = 0.114;
    }
    double kg = 1 - kr - kb;
    double ys = full ? 1.0 : 219.0 / 255.0, cs = full ? 1.0 : 224.0 / 255.0;
    auto q = [](double v) { return static_cast<int32_t>(std::lround(v * 65536)); };
    _ycbcr_weights w;
    // For BT.709 video range the luma weights are 11966, 40254 and 4064. White gives 255 * 56284,
    // which rounds to 219 after the shift, and the offset makes it 235.
    w.yr = q(kr * ys);
    w.yg = q(kg * ys);
    w.yb = q(kb * ys);
    w.y_offset = full ? 0 : 16;
    w.ur = q(-kr / (2 * (1 - kb)) * cs);
    w.ug = q(-kg / (2 * (1 - kb)) * cs);
    w.ub = q(0.5 * cs);
    w.vr = q(0.5 * cs);
    w.vg = q(-kg / (2 * (1 - kr)) * cs);
    w.vb = q(-kb / (2 * (1 - kr)) * cs);
    return w;
}

// Needed for chroma at full range: a pure blue block has sb = 1020 and ub = 32768, which rounds to
// 128, and 128 + 128 = 256 no longer fits a byte.
uint8_t _clamp8(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// BGRA to NV12 of the same size in the given matrix and range.
void _bgra_to_nv12(const pixel_buffer* src, pixel_buffer* dst, int32_t matrix) {
    bool full = dst->format == PIXEL_FORMAT_420F;
    const int32_t w = src->width, h = src->height;
    const uint8_t* s = src->planes[0].base;
    const int src_stride = static_cast<int>(src->planes[0].bytes_per_row);
    uint8_t* luma = dst->planes[0].base;
    uint8_t* chroma = dst->planes[1].base;
    const int luma_stride = static_cast<int>(dst->planes[0].bytes_per_row);
    const int chroma_stride = static_cast<int>(dst->planes[1].bytes_per_row);
    // libyuv names its formats by the little-endian word, so its ARGB is B, G, R, A in memory, the
    // same as BGRA here.
    if (matrix == PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4 && !full) {
        // libyuv's own conversion is this matrix and range.
        libyuv::ARGBToNV12(s, src_stride, luma, luma_stride, chroma, chroma_stride, w, h);
        return;
    }
    const _ycbcr_weights k = _weights(matrix, full);
    // Half a unit of the 16 fractional bits, added before the shift so that luma rounds to nearest
    // instead of down.
    constexpr int32_t half = 1 << 15;
    for (int32_t y = 0; y < h; y += 2) {
        const uint8_t* r0 = s + static_cast<ptrdiff_t>(y) * src_stride;
        // With an odd height the last row stands in for the missing one below it: it counts twice
        // in the chroma sums, which keeps them at four pixels, and the null l1 stops luma from
        // being written past the plane.
        const uint8_t* r1 = y + 1 < h ? r0 + src_stride : r0;
        uint8_t* l0 = luma + static_cast<ptrdiff_t>(y) * luma_stride;
        uint8_t* l1 = y + 1 < h ? l0 + luma_stride : nullptr;
        uint8_t* c = chroma + static_cast<ptrdiff_t>(y / 2) * chroma_stride;
        for (int32_t x = 0; x < w; x += 2) {
            // The same for an odd width: the last column counts twice. The chroma pair still takes
            // two bytes, so a row of width 5 fills c[0] to c[5].
            int32_t x1 = x + 1 < w ? x + 1 : x;
            const uint8_t* p[4] = {r0 + 4 * x, r0 + 4 * x1, r1 + 4 * x, r1 + 4 * x1};
            int32_t sb = 0, sg = 0, sr = 0;
            for (int i = 0; i < 4; i++) {
                sb += p[i][0];
                sg += p[i][1];
                sr += p[i][2];
            }
            // No clamp is needed: the weights are not negative and their sum is at most 65536, so
            // white reaches 255 at full range and 235 at video range.
            auto y_of = [&](const uint8_t* q) {
                return static_cast<uint8_t>(((k.yr * q[2] + k.yg * q[1] + k.yb * q[0] + half) >> 16) +
                                            k.y_offset);
            };
            l0[x] = y_of(p[0]);
            if (x + 1 < w) l0[x + 1] = y_of(p[1]);
            if (l1) {
                l1[x] = y_of(p[2]);
                if (x + 1 < w) l1[x + 1] = y_of(p[3]);
            }
            // The sums are four pixels: two more fractional bits.
            c[x] = _clamp8(128 + ((k.ur * sr + k.ug * sg + k.ub * sb + (1 << 17)) >> 18));
            c[x + 1] = _clamp8(128 + ((k.vr * sr + k.vg * sg + k.vb * sb + (1 << 17)) >> 18));
        }
    }
}

} // namespace

// Defined here because the converter's type is complete only here; deleting it through the
// header's forward declaration would not run its destructor and would leak the swscale context.
pixel_transfer_session::~pixel_transfer_session() {
    delete converter;
}

int32_t pixel_transfer_session_create(int32_t filter, c3_ref<pixel_transfer_session>* out) {
    // The range test relies on the filter constants being consecutive, 0 to 2. A failing call
    // leaves *out untouched.
    if (filter < PIXEL_TRANSFER_FILTER_BILINEAR || filter > PIXEL_TRANSFER_FILTER_LANCZOS)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "pixel_transfer_session: unknown filter %d", filter);
    auto* s = new (std::nothrow) pixel_transfer_session();
    if (!s) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc pixel_transfer_session object");
    s->filter = filter;
    *out = c3_ref<pixel_transfer_session>::adopt(s);
    return 0;
}

int32_t pixel_transfer_session_set_ycbcr_matrix(pixel_transfer_session* session, int32_t matrix) {
    if (matrix != PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2 &&
        matrix != PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "pixel_transfer_session: unknown Y'CbCr matrix %d", matrix);
    // Nothing is rebuilt here: _converter notices the different matrix at the next transfer, and
    // the BGRA path reads it on each call.
    session->ycbcr_matrix = matrix;
    return 0;
}

int32_t pixel_transfer_session_transfer_image(pixel_transfer_session* session, pixel_buffer* src,
                                              pixel_buffer* dst) {
    // A null buffer is refused as well as the same buffer twice, since the picture would be
    // overwritten while it is still being read.
    if (!src || !dst || src == dst)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                       "pixel_transfer_session: source and destination needed");
    // Has to come before the general path, which would leave the chroma unwritten for this pair.
    // The session's matrix plays no part: only the range can change.
    if (_is_nv12(src->format) && _is_nv12(dst->format) && src->width == dst->width &&
        src->height == dst->height) {
        // The source is locked for reading only, and each unlock passes the same flags as its
        // lock, in reverse order.
        pixel_buffer_lock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
        pixel_buffer_lock_base_address(dst, 0);
        _copy_nv12(src, dst);
        pixel_buffer_unlock_base_address(dst, 0);
        pixel_buffer_unlock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
        return 0;
    }
    if (src->format == PIXEL_FORMAT_BGRA && _is_nv12(dst->format) && src->width == dst->width &&
        src->height == dst->height) {
        pixel_buffer_lock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
        pixel_buffer_lock_base_address(dst, 0);
        _bgra_to_nv12(src, dst, session->ycbcr_matrix);
        pixel_buffer_unlock_base_address(dst, 0);
        pixel_buffer_unlock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
        return 0;
    }
    // Fetched before the buffers are locked, so the "not supported" return has nothing to unlock.
    _pixel_transfer_converter* c = _converter(session, src, dst);
    if (!c)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED,
                       "pixel_transfer_session: no converter from %08x %dx%d to %08x %dx%d", src->format,
                       src->width, src->height, dst->format, dst->width, dst->height);
    pixel_buffer_lock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
    pixel_buffer_lock_base_address(dst, 0);
    uint8_t* src_data[4];
    uint8_t* dst_data[4];
    int src_stride[4], dst_stride[4];
    _planes(src, src_data, src_stride);
    _planes(dst, dst_data, dst_stride);
    sws_scale(c->sws, src_data, src_stride, 0, src->height, dst_data, dst_stride);
    pixel_buffer_unlock_base_address(dst, 0);
    pixel_buffer_unlock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
    return 0;
}
