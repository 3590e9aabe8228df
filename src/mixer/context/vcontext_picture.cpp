#include "mixer/context/vcontext_picture.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_shader.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// One row of full-size Y, Cb, Cr to RGBA through the program's colour
// matrix `m` (column-major 4 x 4 on values in [0, 1]) in 14-bit fixed
// point, rounded as GL rounds a colour into an 8-bit buffer: k holds the
// coefficients of Y, Cb and Cr for R, G, B, then the constant terms.
void _yuv_row_to_rgba_scalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t w,
                             const int32_t (&k)[12]) {
    for (int32_t x = 0; x < w; ++x) {
        const int32_t Y = y[x], B = cb[x], R = cr[x];
        for (int c = 0; c < 3; ++c) {
            const int32_t v = (k[c] * Y + k[3 + c] * B + k[6 + c] * R + k[9 + c]) >> 14;
            out[4 * x + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        out[4 * x + 3] = 255;
    }
}

#if defined(__SSE2__)
// The same sums, eight pixels at a time, exact in 32 bits: each channel is
// madd((Y, Cb), (kY, kCb')) + madd((Cb, Cr), (kCb'', kCr)) + constant, the
// Cb coefficient split in two halves so that both fit 16 bits (blue's is
// above 2, more than 16 bits hold at 14 fractional bits). The packs clamp
// to 0..255 as the scalar code does. Baseline x86-64 has no 32-bit vector
// multiply, which is why the compiler cannot do this from the loop above.
void _yuv_row_to_rgba(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t w,
                      const int32_t (&k)[12]) {
    __m128i kyb[3], kbr[3], kc[3];
    for (int c = 0; c < 3; ++c) {
        const int32_t b1 = k[3 + c] / 2, b2 = k[3 + c] - b1;
        TDU_ASSERT(std::abs(k[c]) < 32768 && std::abs(k[6 + c]) < 32768 && std::abs(b2) < 32768);
        kyb[c] = _mm_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(b1) << 16) | static_cast<uint16_t>(k[c])));
        kbr[c] = _mm_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(k[6 + c]) << 16) | static_cast<uint16_t>(b2)));
        kc[c] = _mm_set1_epi32(k[9 + c]);
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi16(255);
    int32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m128i Y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)), zero);
        const __m128i B = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x)), zero);
        const __m128i R = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x)), zero);
        const __m128i yb_lo = _mm_unpacklo_epi16(Y, B), yb_hi = _mm_unpackhi_epi16(Y, B);
        const __m128i br_lo = _mm_unpacklo_epi16(B, R), br_hi = _mm_unpackhi_epi16(B, R);
        __m128i ch[3];
        for (int c = 0; c < 3; ++c) {
            const __m128i lo = _mm_srai_epi32(
                _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(yb_lo, kyb[c]), _mm_madd_epi16(br_lo, kbr[c])),
                              kc[c]),
                14);
            const __m128i hi = _mm_srai_epi32(
                _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(yb_hi, kyb[c]), _mm_madd_epi16(br_hi, kbr[c])),
                              kc[c]),
                14);
            ch[c] = _mm_packs_epi32(lo, hi);
        }
        const __m128i rb = _mm_packus_epi16(ch[0], ch[2]); // R0..R7 B0..B7
        const __m128i ga = _mm_packus_epi16(ch[1], alpha); // G0..G7 A0..A7
        const __m128i rg = _mm_unpacklo_epi8(rb, ga);      // R0 G0 R1 G1 ...
        const __m128i ba = _mm_unpackhi_epi8(rb, ga);      // B0 A0 B1 A1 ...
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16), _mm_unpackhi_epi16(rg, ba));
    }
    _yuv_row_to_rgba_scalar(y + x, cb + x, cr + x, out + 4 * x, w - x, k);
}
#else
void _yuv_row_to_rgba(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t w,
                      const int32_t (&k)[12]) {
    _yuv_row_to_rgba_scalar(y, cb, cr, out, w, k);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The SSE2 sums sixteen pixels at a time, where the CPU has AVX2 (chosen at
// run time: the build targets baseline x86-64). The 256-bit unpacks and
// packs work within each 128-bit half, so the halves hold pixels 0-7 and
// 8-15 until the stores put them in order.
__attribute__((target("avx2"))) void _yuv_row_to_rgba_avx2(const uint8_t* y, const uint8_t* cb,
                                                           const uint8_t* cr, uint8_t* out, int32_t w,
                                                           const int32_t (&k)[12]) {
    __m256i kyb[3], kbr[3], kc[3];
    for (int c = 0; c < 3; ++c) {
        const int32_t b1 = k[3 + c] / 2, b2 = k[3 + c] - b1;
        kyb[c] = _mm256_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(b1) << 16) | static_cast<uint16_t>(k[c])));
        kbr[c] = _mm256_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(k[6 + c]) << 16) | static_cast<uint16_t>(b2)));
        kc[c] = _mm256_set1_epi32(k[9 + c]);
    }
    const __m256i alpha = _mm256_set1_epi16(255);
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m256i Y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
        const __m256i B = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x)));
        const __m256i R = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x)));
        const __m256i yb_lo = _mm256_unpacklo_epi16(Y, B), yb_hi = _mm256_unpackhi_epi16(Y, B);
        const __m256i br_lo = _mm256_unpacklo_epi16(B, R), br_hi = _mm256_unpackhi_epi16(B, R);
        __m256i ch[3];
        for (int c = 0; c < 3; ++c) {
            const __m256i lo =
                _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yb_lo, kyb[c]),
                                                                    _mm256_madd_epi16(br_lo, kbr[c])),
                                                   kc[c]),
                                  14);
            const __m256i hi =
                _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yb_hi, kyb[c]),
                                                                    _mm256_madd_epi16(br_hi, kbr[c])),
                                                   kc[c]),
                                  14);
            ch[c] = _mm256_packs_epi32(lo, hi);
        }
        const __m256i rb = _mm256_packus_epi16(ch[0], ch[2]);
        const __m256i ga = _mm256_packus_epi16(ch[1], alpha);
        const __m256i rg = _mm256_unpacklo_epi8(rb, ga);
        const __m256i ba = _mm256_unpackhi_epi8(rb, ga);
        const __m256i q0 = _mm256_unpacklo_epi16(rg, ba); // pixels 0-3 | 8-11
        const __m256i q1 = _mm256_unpackhi_epi16(rg, ba); // pixels 4-7 | 12-15
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32),
                            _mm256_permute2x128_si256(q0, q1, 0x31));
    }
    _yuv_row_to_rgba(y + x, cb + x, cr + x, out + 4 * x, w - x, k);
}

using row_fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int32_t,
                        const int32_t (&)[12]);

row_fn _row_converter() {
    static const row_fn f = __builtin_cpu_supports("avx2") ? _yuv_row_to_rgba_avx2 : _yuv_row_to_rgba;
    return f;
}
#else
using row_fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int32_t,
                        const int32_t (&)[12]);

row_fn _row_converter() {
    return _yuv_row_to_rgba;
}
#endif

// out = m x (Y, Cb, Cr, 1) on 8-bit values: coefficients of Y, Cb and Cr
// for R, G, B, then the constant term with the rounding half.
void _coefficients(bool video_range, int32_t (&k)[12]) {
    const float* m = vcontext_yuv2rgb_matrix(video_range);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 3; ++i)
            k[3 * i + c] = static_cast<int32_t>(std::lround(m[4 * i + c] * 16384.0f));
        k[9 + c] = static_cast<int32_t>(std::lround(m[12 + c] * 255.0f * 16384.0f)) + 8192;
    }
}

// The pixel-store and binding state a realization changes, put back as it
// was: the thread that paints may have set its own.
struct unpack_scope {
    GLint alignment = 4, row_length = 0, skip_rows = 0, skip_pixels = 0;
    GLint buffer = 0, texture = 0;
    unpack_scope() {
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
        glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skip_rows);
        glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skip_pixels);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &buffer);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    }
    ~unpack_scope() {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(buffer));
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, skip_pixels);
    }
};

int32_t _half(int32_t n) {
    return (n + 1) / 2;
}

// Converts texels [x0, x1) x [y0, y1) (inside the picture) into level
// `level` of the RGBA8 texture bound to GL_TEXTURE_2D at (dst_x, dst_y),
// bottom row first when `bottom_up`. Each chroma plane is stretched to
// full size with linear filtering between sample centres, as GL samples the planes; the stretch of a part
// uses one chroma sample more on each side than reaches the part (where the picture has one), so that every
// pixel of the part gets what the stretch of the whole picture gives it.
void _convert_band(vcontext_picture* p, bool bottom_up, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                   int32_t level, int32_t dst_x, int32_t dst_y) {
    const int32_t w = p->width, h = p->height, cw = w / 2, ch = h / 2;
    const int32_t cx0 = std::max(0, x0 / 2 - 1), cx1 = std::min(cw, (x1 + 1) / 2 + 1);
    const int32_t cy0 = std::max(0, y0 / 2 - 1), cy1 = std::min(ch, (y1 + 1) / 2 + 1);
    const int32_t pw = cx1 - cx0, ph = cy1 - cy0, sw = 2 * pw, sh = 2 * ph;
    const int32_t rw = x1 - x0, rh = y1 - y0;
    // One scratch buffer per painting thread: a picture's lock is held
    // while it is used, and two pictures never convert on one thread at once.
    thread_local std::vector<uint8_t> scratch;
    const size_t rgba_bytes = static_cast<size_t>(rw) * rh * 4, full = static_cast<size_t>(sw) * sh;
    const size_t split = p->mode == 1 ? 2 * static_cast<size_t>(pw) * ph : 0;
    scratch.resize(rgba_bytes + 2 * full + split);
    uint8_t* rgba = scratch.data();
    uint8_t* cb_full = rgba + rgba_bytes;
    uint8_t* cr_full = cb_full + full;
    const uint8_t* chroma = vcontext_picture_chroma(p);
    const uint8_t *cb = nullptr, *cr = nullptr;
    int32_t c_row = cw;
    if (p->mode == 1) {
        uint8_t* split_cb = cr_full + full;
        uint8_t* split_cr = split_cb + static_cast<size_t>(pw) * ph;
        libyuv::SplitUVPlane(chroma + static_cast<size_t>(cy0) * 2 * cw + 2 * cx0, 2 * cw, split_cb, pw,
                             split_cr, pw, pw, ph);
        cb = split_cb;
        cr = split_cr;
        c_row = pw;
    } else {
        const size_t at = static_cast<size_t>(cy0) * cw + cx0;
        cb = chroma + at;
        cr = chroma + static_cast<size_t>(cw) * ch + at;
    }
    libyuv::ScalePlane(cb, c_row, pw, ph, cb_full, sw, sw, sh, libyuv::kFilterBilinear);
    libyuv::ScalePlane(cr, c_row, pw, ph, cr_full, sw, sw, sh, libyuv::kFilterBilinear);
    int32_t k[12];
    _coefficients(p->video_range, k);
    const uint8_t* yp = p->pixels.data();
    const row_fn convert_row = _row_converter();
    for (int32_t r = y0; r < y1; ++r) {
        const size_t o = static_cast<size_t>(r - 2 * cy0) * sw + (x0 - 2 * cx0);
        const int32_t at = bottom_up ? y1 - 1 - r : r - y0;
        convert_row(yp + static_cast<size_t>(r) * w + x0, cb_full + o, cr_full + o,
                    rgba + static_cast<size_t>(at) * rw * 4, rw, k);
    }
    glTexSubImage2D(GL_TEXTURE_2D, level, dst_x, dst_y, rw, rh, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

// Rows of a band converted at once: few enough that the band's RGBA and
// stretched chroma stay in the CPU's cache until the GL copies them.
constexpr int32_t k_band_rows = 32;

void _convert(vcontext_picture* p, bool bottom_up, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
              int32_t level, int32_t dst_x, int32_t dst_y) {
    for (int32_t b0 = y0; b0 < y1; b0 += k_band_rows) {
        const int32_t b1 = std::min(y1, b0 + k_band_rows);
        _convert_band(p, bottom_up, x0, b0, x1, b1, level, dst_x, dst_y + (bottom_up ? y1 - b1 : b0 - y0));
    }
}

// The same part into the picture's own copy, where it lies in the picture.
void _convert_part(vcontext_picture* p, bool bottom_up, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    _convert(p, bottom_up, x0, y0, x1, y1, 0, x0, bottom_up ? p->height - y1 : y0);
}

} // namespace

void vcontext_upload_plane(uint32_t name, uint32_t internal, uint32_t format, int32_t w, int32_t h,
                           const void* data) {
    // Specifying the storage again would make a software GL allocate and
    // clear new storage for every frame, more than the copy of the pixels
    // costs.
    glBindTexture(GL_TEXTURE_2D, name);
    GLint cw = 0, ch = 0, cf = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &cw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &ch);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &cf);
    if (data != nullptr && cw == w && ch == h && cf == static_cast<GLint>(internal)) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, data);
        return;
    }
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format, GL_UNSIGNED_BYTE, data);
}

uint8_t* vcontext_picture_reset(vcontext_picture* p, int32_t mode, int32_t width, int32_t height,
                                bool video_range, const uint32_t (&names)[3],
                                const uint32_t (&rgba_names)[2]) {
    TDU_ASSERT((mode == 1 || mode == 2) && width > 0 && height > 0);
    std::lock_guard<std::mutex> g(p->lock);
    const size_t chroma = static_cast<size_t>(_half(width)) * _half(height) * 2;
    p->pixels.resize(static_cast<size_t>(width) * height + chroma);
    p->mode = mode;
    p->width = width;
    p->height = height;
    p->video_range = video_range;
    std::copy(std::begin(names), std::end(names), p->names);
    p->planes_up = false;
    for (int32_t i = 0; i < 2; ++i) {
        p->rgba[i].name = width % 2 == 0 && height % 2 == 0 ? rgba_names[i] : 0;
        std::fill(std::begin(p->rgba[i].done), std::end(p->rgba[i].done), 0);
    }
    return p->pixels.data();
}

uint8_t* vcontext_picture_chroma(vcontext_picture* p) {
    return p->pixels.data() + static_cast<size_t>(p->width) * p->height;
}

void vcontext_picture_planes_ready(vcontext_picture* p) {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->planes_up || p->width <= 0) return;
    unpack_scope scope;
    const int32_t cw = _half(p->width), ch = _half(p->height);
    uint8_t* chroma = vcontext_picture_chroma(p);
    vcontext_upload_plane(p->names[0], GL_R8, GL_RED, p->width, p->height, p->pixels.data());
    if (p->mode == 1) {
        vcontext_upload_plane(p->names[1], GL_RG8, GL_RG, cw, ch, chroma);
    } else {
        vcontext_upload_plane(p->names[1], GL_R8, GL_RED, cw, ch, chroma);
        vcontext_upload_plane(p->names[2], GL_R8, GL_RED, cw, ch, chroma + static_cast<size_t>(cw) * ch);
    }
    VCONTEXT_GL_CHECK();
    // Other outputs' contexts may sample the planes next.
    glFinish();
    p->planes_up = true;
}

uint32_t vcontext_picture_rgba_ready(vcontext_picture* p, int32_t which, int32_t x0, int32_t y0, int32_t x1,
                                     int32_t y1) {
    TDU_ASSERT(which == 0 || which == 1);
    std::lock_guard<std::mutex> g(p->lock);
    vcontext_picture::rgba_copy& c = p->rgba[which];
    if (c.name == 0) return 0;
    const int32_t w = p->width, h = p->height;
    // Whole chroma samples: even bounds, inside the picture.
    x0 = std::max(0, x0) & ~1;
    y0 = std::max(0, y0) & ~1;
    x1 = (std::min(w, x1) + 1) & ~1;
    y1 = (std::min(h, y1) + 1) & ~1;
    int32_t* d = c.done;
    const bool has_done = d[0] < d[2] && d[1] < d[3];
    const bool wanted = x0 < x1 && y0 < y1;
    const bool storage = c.storage[0] == w && c.storage[1] == h;
    if (storage && (!wanted || (has_done && x0 >= d[0] && y0 >= d[1] && x1 <= d[2] && y1 <= d[3]))) {
        return c.name;
    }
    unpack_scope scope;
    glBindTexture(GL_TEXTURE_2D, c.name);
    if (!storage) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        c.storage[0] = w;
        c.storage[1] = h;
    }
    const bool up = which == 1;
    if (wanted) {
        if (!has_done) {
            _convert_part(p, up, x0, y0, x1, y1);
            d[0] = x0, d[1] = y0, d[2] = x1, d[3] = y1;
        } else {
            // What the converted part and the new one span: the bands above
            // and below the converted part, then the strips beside it.
            const int32_t b[4] = {std::min(x0, d[0]), std::min(y0, d[1]), std::max(x1, d[2]),
                                  std::max(y1, d[3])};
            if (b[1] < d[1]) _convert_part(p, up, b[0], b[1], b[2], d[1]);
            if (d[3] < b[3]) _convert_part(p, up, b[0], d[3], b[2], b[3]);
            if (b[0] < d[0]) _convert_part(p, up, b[0], d[1], d[0], d[3]);
            if (d[2] < b[2]) _convert_part(p, up, d[2], d[1], b[2], d[3]);
            std::copy(std::begin(b), std::end(b), d);
        }
    }
    VCONTEXT_GL_CHECK();
    // Other outputs' contexts may read the copy next.
    glFinish();
    return c.name;
}

bool vcontext_picture_convert_into(vcontext_picture* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                   uint32_t dst, int32_t level, int32_t dst_x, int32_t dst_y,
                                   bool bottom_up) {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->rgba[0].name == 0 || x0 < 0 || y0 < 0 || x1 > p->width || y1 > p->height) return false;
    if (x0 >= x1 || y0 >= y1) return true;
    unpack_scope scope;
    glBindTexture(GL_TEXTURE_2D, dst);
    _convert(p, bottom_up, x0, y0, x1, y1, level, dst_x, dst_y);
    VCONTEXT_GL_CHECK();
    return true;
}
