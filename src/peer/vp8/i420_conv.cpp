/*
 * Fills planar 4:2:0 buffers from raw camera layouts or BGRA, shrinking by a whole factor on the
 * way. Raw layouts are already split into luma and chroma, so i420_conv_from_raw just picks
 * samples through i420_conv_copy_plane, which selects a copy loop by byte step. BGRA needs a
 * colour conversion: luma comes from single pixels, chroma from averaged 2x2 blocks. The
 * destination's plane sizes set how much is read, so the source must cover them times the factor.
 */
#include "peer/vp8/i420_conv.hpp"

#include "foundation/tdu_err.hpp"
#include "media/mflow/mflow.hpp"

#include <cstring>

namespace {

// One routine per common step, so that the compiler can unroll the gather.
template <int STEP>
void _copy_rows(uint8_t* dst, ptrdiff_t dst_stride, int32_t w, int32_t h, const uint8_t* src,
                ptrdiff_t src_stride) {
    for (int32_t i = 0; i < h; ++i, dst += dst_stride, src += src_stride) {
        for (int32_t j = 0; j < w; ++j)
            dst[j] = src[j * STEP];
    }
}

void _copy_bytes(uint8_t* dst, ptrdiff_t dst_stride, int32_t w, int32_t h, const uint8_t* src,
                 ptrdiff_t src_stride) {
    // Copied row by row because either stride may exceed the width; the padding bytes in dst stay
    // untouched.
    for (int32_t i = 0; i < h; ++i, dst += dst_stride, src += src_stride)
        memcpy(dst, src, static_cast<size_t>(w));
}

void _copy_rows_any(uint8_t* dst, ptrdiff_t dst_stride, int32_t w, int32_t h, const uint8_t* src,
                    ptrdiff_t src_stride, int32_t step) {
    for (int32_t i = 0; i < h; ++i, dst += dst_stride, src += src_stride) {
        // Widened before multiplying, because here the step has no upper bound and the product
        // could exceed 32 bits.
        for (int32_t j = 0; j < w; ++j)
            dst[j] = src[static_cast<ptrdiff_t>(j) * step];
    }
}

// Video-range BT.601 in 8-bit fixed point (coefficients x 256).
inline uint8_t _luma(int b, int g, int r) {
    // The 128 rounds to nearest. White gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235; black
    // gives 16. The result stays within 16..235, so the cast cannot wrap.
    return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t _cb(int b, int g, int r) {
    // The weights add up to 0, so any grey gives 128. Full blue gives (28560 + 128) >> 8 = 112,
    // hence 240; full yellow gives -112, hence 16. Negative sums rely on an arithmetic right
    // shift.
    return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t _cr(int b, int g, int r) {
    // Same scheme: greys give 128, full red 240 and full cyan 16.
    return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

} // namespace

void i420_conv_copy_plane(uint8_t* dst, ptrdiff_t dst_stride, int32_t width, int32_t height,
                          const uint8_t* src, ptrdiff_t src_stride, int32_t step) {
    using copy_fn = void (*)(uint8_t*, ptrdiff_t, int32_t, int32_t, const uint8_t*, ptrdiff_t);
    // Indexed by step, with 0 treated like 1. Factors 1 to 4 produce just the steps filled in
    // here; factor 5 produces 5, 10 and 20, which take the general loop.
    static constexpr copy_fn by_step[17] = {
        _copy_bytes,    _copy_bytes, _copy_rows<2>, _copy_rows<3>, _copy_rows<4>, nullptr,
        _copy_rows<6>,  nullptr,     _copy_rows<8>, nullptr,       nullptr,       nullptr,
        _copy_rows<12>, nullptr,     nullptr,       nullptr,       _copy_rows<16>};
    copy_fn fn = step >= 0 && step <= 16 ? by_step[step] : nullptr;
    if (fn) {
        fn(dst, dst_stride, width, height, src, src_stride);
    } else {
        _copy_rows_any(dst, dst_stride, width, height, src, src_stride, step);
    }
}

// Picks samples without averaging: with factor 2, a luma row 320 wide reads source columns 0, 2,
// up to 638.
int32_t i420_conv_from_raw(pixel_buffer* dst, int layout, ptrdiff_t stride, const uint8_t* plane0,
                           const uint8_t* plane1, const uint8_t* plane2, int32_t factor) {
    TDU_ASSERT(dst->format == PIXEL_FORMAT_Y420 && factor >= 1);
    const pixel_buffer_plane* p = dst->planes;
    ptrdiff_t rows = stride * factor; // every factor-th source row
    if (layout == MFLOW_VFRAME_LAYOUT_420_BIPLANAR) {
        i420_conv_copy_plane(p[0].base, p[0].bytes_per_row, p[0].width, p[0].height, plane0, rows, factor);
        // The chroma bytes alternate in plane1, so each component steps over pairs, the second
        // starting one byte later. Rows advance as for luma, since this chroma plane already has
        // half the rows.
        i420_conv_copy_plane(p[1].base, p[1].bytes_per_row, p[1].width, p[1].height, plane1, rows,
                             2 * factor);
        i420_conv_copy_plane(p[2].base, p[2].bytes_per_row, p[2].width, p[2].height, plane1 + 1, rows,
                             2 * factor);
        return 0;
    }
    if (layout == MFLOW_VFRAME_LAYOUT_422_2VUY) {
        // Luma every second byte; a chroma pair per four bytes, and only every
        // second row of it (4:2:2 -> 4:2:0).
        i420_conv_copy_plane(p[0].base, p[0].bytes_per_row, p[0].width, p[0].height, plane0, rows,
                             2 * factor);
        // No offset is added for the packed layout, so each plane pointer must already point at
        // the first byte of its component. With factor 2, chroma is read every 8 bytes and every
        // fourth source row.
        i420_conv_copy_plane(p[1].base, p[1].bytes_per_row, p[1].width, p[1].height, plane1, 2 * rows,
                             4 * factor);
        i420_conv_copy_plane(p[2].base, p[2].bytes_per_row, p[2].width, p[2].height, plane2, 2 * rows,
                             4 * factor);
        return 0;
    }
    // Any other layout leaves dst unwritten.
    return TDU_ERR_NOT_SUPPORTED;
}

void i420_conv_from_bgra(pixel_buffer* dst, const uint8_t* src, ptrdiff_t stride, int32_t factor) {
    TDU_ASSERT(dst->format == PIXEL_FORMAT_Y420 && factor >= 1);
    const pixel_buffer_plane* p = dst->planes;
    const int32_t w = dst->width, h = dst->height;
    const ptrdiff_t px = 4 * factor;        // bytes between two reduced pixels
    const ptrdiff_t rows = stride * factor; // bytes between two reduced rows
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* s = src + i * rows;
        uint8_t* y = p[0].base + i * p[0].bytes_per_row;
        // Bytes are in the order blue, green, red; the fourth is not read.
        for (int32_t j = 0; j < w; ++j, s += px)
            y[j] = _luma(s[0], s[1], s[2]);
    }
    for (int32_t i = 0; i < p[1].height; ++i) {
        // The last row or column of an odd size stands alone.
        const uint8_t* r0 = src + 2 * i * rows;
        // With h = 5, block row 2 starts at row 4 and row 5 does not exist, so row 4 is counted
        // twice and the sum still has four samples.
        const uint8_t* r1 = 2 * i + 1 < h ? r0 + rows : r0;
        uint8_t* u = p[1].base + i * p[1].bytes_per_row;
        uint8_t* v = p[2].base + i * p[2].bytes_per_row;
        for (int32_t j = 0; j < p[1].width; ++j) {
            // The same rule for columns: with w = 5 and j = 2, a and b both address column 4.
            ptrdiff_t a = 2 * j * px, b = 2 * j + 1 < w ? a + px : a;
            int sb = r0[a] + r0[b] + r1[a] + r1[b];
            int sg = r0[a + 1] + r0[b + 1] + r1[a + 1] + r1[b + 1];
            int sr = r0[a + 2] + r0[b + 2] + r1[a + 2] + r1[b + 2];
            // Averages before converting; adding 2 rounds to nearest, so 10, 10, 11 and 11 sum to
            // 42 and give 11.
            u[j] = _cb((sb + 2) >> 2, (sg + 2) >> 2, (sr + 2) >> 2);
            v[j] = _cr((sb + 2) >> 2, (sg + 2) >> 2, (sr + 2) >> 2);
        }
    }
}
