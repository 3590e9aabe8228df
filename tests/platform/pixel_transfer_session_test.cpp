#include "platform/pixel_transfer_session.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// A picture of one colour: Y, Cb, Cr for the Y'CbCr formats, B, G, R for BGRA.
c3_ref<pixel_buffer> flat(uint32_t format, int w, int h, int a, int b, int c) {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(format, w, h, &pb), 0);
    pixel_buffer_lock_base_address(pb.get(), 0);
    for (int y = 0; y < h; y++) {
        if (format == PIXEL_FORMAT_BGRA || format == PIXEL_FORMAT_2VUY) {
            uint8_t* row =
                pixel_buffer_get_base_address(pb.get()) + y * pixel_buffer_get_bytes_per_row(pb.get());
            for (int x = 0; x < w; x++) {
                if (format == PIXEL_FORMAT_BGRA) {
                    row[4 * x] = uint8_t(a), row[4 * x + 1] = uint8_t(b), row[4 * x + 2] = uint8_t(c);
                    row[4 * x + 3] = 255;
                } else if (x % 2 == 0) {
                    row[2 * x] = uint8_t(b), row[2 * x + 1] = uint8_t(a), row[2 * x + 2] = uint8_t(c);
                    row[2 * x + 3] = uint8_t(a);
                }
            }
            continue;
        }
        for (int x = 0; x < w; x++)
            pb->planes[0].base[y * pb->planes[0].bytes_per_row + x] = uint8_t(a);
        if (y >= (h + 1) / 2) continue;
        for (int x = 0; x < (w + 1) / 2; x++) {
            if (format == PIXEL_FORMAT_Y420) {
                pb->planes[1].base[y * pb->planes[1].bytes_per_row + x] = uint8_t(b);
                pb->planes[2].base[y * pb->planes[2].bytes_per_row + x] = uint8_t(c);
            } else {
                pb->planes[1].base[y * pb->planes[1].bytes_per_row + 2 * x] = uint8_t(b);
                pb->planes[1].base[y * pb->planes[1].bytes_per_row + 2 * x + 1] = uint8_t(c);
            }
        }
    }
    pixel_buffer_unlock_base_address(pb.get(), 0);
    return pb;
}

// Every sample of an NV12 picture lies within 2 of the expected Y, Cb, Cr.
void expect_nv12(const pixel_buffer* pb, int y0, int cb, int cr) {
    for (int y = 0; y < pb->height; y++)
        for (int x = 0; x < pb->width; x++)
            ASSERT_LE(abs(pb->planes[0].base[y * pb->planes[0].bytes_per_row + x] - y0), 2) << x << "," << y;
    for (int y = 0; y < pb->height / 2; y++)
        for (int x = 0; x < pb->width / 2; x++) {
            const uint8_t* c = pb->planes[1].base + y * pb->planes[1].bytes_per_row + 2 * x;
            ASSERT_LE(abs(c[0] - cb), 2) << x << "," << y;
            ASSERT_LE(abs(c[1] - cr), 2) << x << "," << y;
        }
}

// Flat colours of every format, scaled and converted into video-range NV12
// with the BT.709 matrix (pure red gives Y 63 rather than BT.601's 81).
TEST(pixel_transfer_session, ConvertsFormatsRangesAndSizes) {
    struct row {
        const char* name;
        uint32_t format;
        int w, h;
        int a, b, c;
        int filter;
        int y, cb, cr; // expected in '420v'
    } rows[] = {
        {"BGRA white", PIXEL_FORMAT_BGRA, 64, 48, 255, 255, 255, PIXEL_TRANSFER_FILTER_BICUBIC, 235, 128,
         128},
        {"BGRA black", PIXEL_FORMAT_BGRA, 64, 48, 0, 0, 0, PIXEL_TRANSFER_FILTER_BILINEAR, 16, 128, 128},
        {"BGRA red", PIXEL_FORMAT_BGRA, 64, 48, 0, 0, 255, PIXEL_TRANSFER_FILTER_LANCZOS, 63, 102, 240},
        {"420f full range", PIXEL_FORMAT_420F, 96, 54, 255, 128, 128, PIXEL_TRANSFER_FILTER_BICUBIC, 235, 128,
         128},
        {"420f black", PIXEL_FORMAT_420F, 96, 54, 0, 128, 128, PIXEL_TRANSFER_FILTER_BICUBIC, 16, 128, 128},
        {"2vuy", PIXEL_FORMAT_2VUY, 96, 54, 100, 90, 160, PIXEL_TRANSFER_FILTER_LANCZOS, 100, 90, 160},
        {"y420", PIXEL_FORMAT_Y420, 30, 20, 50, 200, 60, PIXEL_TRANSFER_FILTER_BILINEAR, 50, 200, 60},
        {"420v same size", PIXEL_FORMAT_420V, 32, 24, 120, 110, 130, PIXEL_TRANSFER_FILTER_BICUBIC, 120, 110,
         130},
        {"420f same size", PIXEL_FORMAT_420F, 32, 24, 255, 0, 255, PIXEL_TRANSFER_FILTER_BICUBIC, 235, 16,
         240},
        {"y420 same size", PIXEL_FORMAT_Y420, 32, 24, 70, 140, 100, PIXEL_TRANSFER_FILTER_BICUBIC, 70, 140,
         100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        c3_ref<pixel_transfer_session> s;
        ASSERT_EQ(pixel_transfer_session_create(r.filter, &s), 0);
        auto src = flat(r.format, r.w, r.h, r.a, r.b, r.c);
        c3_ref<pixel_buffer> dst;
        ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 32, 24, &dst), 0);
        ASSERT_EQ(pixel_transfer_session_transfer_image(s.get(), src.get(), dst.get()), 0);
        expect_nv12(dst.get(), r.y, r.cb, r.cr);
        // The converter is kept for the same pair and remade for another.
        ASSERT_EQ(pixel_transfer_session_transfer_image(s.get(), src.get(), dst.get()), 0);
        c3_ref<pixel_buffer> other;
        ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 16, 12, &other), 0);
        ASSERT_EQ(pixel_transfer_session_transfer_image(s.get(), src.get(), other.get()), 0);
        expect_nv12(other.get(), r.y, r.cb, r.cr);
    }
}

// A smooth BGRA picture: ramps of each colour in different directions. The
// row padding is zero, black far from the edge colours, so a converter that
// reads past the width shows at the edge rather than by chance.
c3_ref<pixel_buffer> ramps(int w, int h) {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, w, h, &pb), 0);
    for (int y = 0; y < h; y++) {
        uint8_t* row = pb->planes[0].base + y * pb->planes[0].bytes_per_row;
        memset(row, 0, pb->planes[0].bytes_per_row);
        for (int x = 0; x < w; x++) {
            row[4 * x] = uint8_t((x * 255) / (w - 1));
            row[4 * x + 1] = uint8_t((y * 255) / (h - 1));
            row[4 * x + 2] = uint8_t(255 - ((x + y) * 255) / (w + h - 2));
            row[4 * x + 3] = 255;
        }
    }
    return pb;
}

// The same BGRA picture converted by the general scaler with the matrix and
// range. The scaler takes chroma from whole pixel pairs, so at an odd width
// it reads one pixel past each row: it gets a copy whose row padding repeats
// the edge pixel, as the direct path treats the edge.
c3_ref<pixel_buffer> by_scaler(const pixel_buffer* src, uint32_t format, int matrix) {
    const size_t stride = src->planes[0].bytes_per_row;
    std::vector<uint8_t> padded(stride * size_t(src->height));
    for (int y = 0; y < src->height; y++) {
        const uint8_t* from = src->planes[0].base + y * stride;
        uint8_t* to = padded.data() + y * stride;
        memcpy(to, from, 4 * size_t(src->width));
        for (size_t x = size_t(src->width); x < stride / 4; x++)
            memcpy(to + 4 * x, from + 4 * (src->width - 1), 4);
    }
    c3_ref<pixel_buffer> dst;
    EXPECT_EQ(pixel_buffer_create(format, src->width, src->height, &dst), 0);
    SwsContext* sws =
        sws_getContext(src->width, src->height, AV_PIX_FMT_BGRA, src->width, src->height, AV_PIX_FMT_NV12,
                       SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const int* k = sws_getCoefficients(matrix == PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4 ? SWS_CS_ITU601
                                                                                         : SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, k, 1, k, format == PIXEL_FORMAT_420F, 0, 1 << 16, 1 << 16);
    const uint8_t* in[4] = {padded.data()};
    int in_stride[4] = {int(stride)};
    uint8_t* out[4] = {dst->planes[0].base, dst->planes[1].base};
    int out_stride[4] = {int(dst->planes[0].bytes_per_row), int(dst->planes[1].bytes_per_row)};
    sws_scale(sws, in, in_stride, 0, src->height, out, out_stride);
    sws_freeContext(sws);
    return dst;
}

// BGRA to NV12 of the same size goes the direct way; it gives what the
// general scaler gives, within rounding and chroma filtering, for both
// matrices and both ranges, also for odd sizes.
TEST(pixel_transfer_session, DirectBgraToNv12AgreesWithTheScaler) {
    struct row {
        int matrix;
        uint32_t format;
        int w, h;
    } rows[] = {
        {PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2, PIXEL_FORMAT_420V, 64, 48},
        {PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2, PIXEL_FORMAT_420F, 64, 48},
        {PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4, PIXEL_FORMAT_420V, 64, 48},
        {PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4, PIXEL_FORMAT_420F, 64, 48},
        {PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2, PIXEL_FORMAT_420V, 63, 47},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.matrix << " " << (r.format == PIXEL_FORMAT_420F ? "full" : "video") << " " << r.w
                     << "x" << r.h);
        c3_ref<pixel_transfer_session> s;
        ASSERT_EQ(pixel_transfer_session_create(PIXEL_TRANSFER_FILTER_BICUBIC, &s), 0);
        ASSERT_EQ(pixel_transfer_session_set_ycbcr_matrix(s.get(), r.matrix), 0);
        auto src = ramps(r.w, r.h);
        c3_ref<pixel_buffer> dst;
        ASSERT_EQ(pixel_buffer_create(r.format, r.w, r.h, &dst), 0);
        ASSERT_EQ(pixel_transfer_session_transfer_image(s.get(), src.get(), dst.get()), 0);
        auto ref = by_scaler(src.get(), r.format, r.matrix);
        // At an odd size the last chroma column or row covers one pixel
        // across; how it is filtered there is the converter's choice.
        int worst_luma = 0, worst_chroma = 0, worst_edge = 0;
        for (int p = 0; p < 2; p++) {
            const pixel_buffer_plane &a = dst->planes[p], &b = ref->planes[p];
            int bytes = p == 0 ? a.width : 2 * a.width;
            for (int y = 0; y < a.height; y++)
                for (int x = 0; x < bytes; x++) {
                    int d = abs(a.base[y * a.bytes_per_row + x] - b.base[y * b.bytes_per_row + x]);
                    bool edge =
                        p == 1 && ((r.w % 2 && x / 2 == a.width - 1) || (r.h % 2 && y == a.height - 1));
                    int& worst = p == 0 ? worst_luma : edge ? worst_edge : worst_chroma;
                    worst = std::max(worst, d);
                }
        }
        EXPECT_LE(worst_luma, 1);
        EXPECT_LE(worst_chroma, 3);
        EXPECT_LE(worst_edge, 6);
    }
    // Pure red tells the matrices apart: Y 63 in BT.709, 81 in BT.601.
    for (int matrix : {PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2, PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4}) {
        c3_ref<pixel_transfer_session> s;
        ASSERT_EQ(pixel_transfer_session_create(PIXEL_TRANSFER_FILTER_BICUBIC, &s), 0);
        ASSERT_EQ(pixel_transfer_session_set_ycbcr_matrix(s.get(), matrix), 0);
        auto red = flat(PIXEL_FORMAT_BGRA, 16, 16, 0, 0, 255);
        c3_ref<pixel_buffer> dst;
        ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 16, 16, &dst), 0);
        ASSERT_EQ(pixel_transfer_session_transfer_image(s.get(), red.get(), dst.get()), 0);
        if (matrix == PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2)
            expect_nv12(dst.get(), 63, 102, 240);
        else
            expect_nv12(dst.get(), 81, 90, 240);
    }
}

TEST(pixel_transfer_session, RefusesBadArguments) {
    c3_ref<pixel_transfer_session> s;
    EXPECT_EQ(pixel_transfer_session_create(7, &s), TDU_ERR_ILLEGAL_ARGUMENT);
    ASSERT_EQ(pixel_transfer_session_create(PIXEL_TRANSFER_FILTER_BICUBIC, &s), 0);
    EXPECT_EQ(pixel_transfer_session_set_ycbcr_matrix(s.get(), 2020), TDU_ERR_ILLEGAL_ARGUMENT);
    auto pb = flat(PIXEL_FORMAT_420V, 16, 16, 0, 0, 0);
    EXPECT_EQ(pixel_transfer_session_transfer_image(s.get(), pb.get(), pb.get()), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(pixel_transfer_session_transfer_image(s.get(), nullptr, pb.get()), TDU_ERR_ILLEGAL_ARGUMENT);
}

} // namespace
