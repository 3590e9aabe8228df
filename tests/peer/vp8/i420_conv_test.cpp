/*
 * Checks the conversion of pictures to planar 4:2:0: the strided plane copy, the raw NV12 and UYVY
 * layouts, and BGRA, each also with size reduction. Most sources are synthetic pictures whose
 * sample values encode their position, so a wrong offset, stride or step shows up as a particular
 * wrong number. Results are read back through row_of, or directly from the target array for the
 * plane copy.
 */
#include "peer/vp8/i420_conv.hpp"

#include "media/mflow/mflow.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes the visible width alone; bytes_per_row may be larger, and the padding after the width has
// no defined content to compare.
std::vector<uint8_t> row_of(const pixel_buffer* pb, int plane, int row) {
    const pixel_buffer_plane& p = pb->planes[plane];
    const uint8_t* b = p.base + row * p.bytes_per_row;
    return std::vector<uint8_t>(b, b + p.width);
}

TEST(I420Conv, PlaneCopyTakesEveryStepthByte) {
    // Two rows of 60 bytes, byte value = 100 * row + column; the copy of 4
    // samples per row starts at column 1 (as the luma of a UYVY row does).
    std::vector<uint8_t> src(120);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 60; ++c)
            src[static_cast<size_t>(r * 60 + c)] = static_cast<uint8_t>(100 * r + c);
    // Step 0 has to behave like step 1. The largest step, 16, reads up to column 1 + 3 * 16 = 49,
    // still inside the 60-byte row.
    for (int step : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16}) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Rows are 6 bytes apart but receive 4 samples, which leaves marked bytes that reveal a
        // write past the width.
        uint8_t dst[2][6];
        memset(dst, 0xEE, sizeof dst);
        i420_conv_copy_plane(&dst[0][0], 6, 4, 2, src.data() + 1, 60, step);
        int s = step < 1 ? 1 : step;
        // For step 3, row 1 must hold 101, 104, 107 and 110.
        for (int r = 0; r < 2; ++r) {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(100 * r + 1 + i * s, dst[r][i]);
            EXPECT_EQ(0xEE, dst[r][4]); // nothing written past the width
        }
    }
}

TEST(I420Conv, RawLayoutsReduceByPointSampling) {
    // An 8 x 4 picture in each layout whose samples encode their position:
    // luma 10 * row + column, Cb 100 + that of its luma origin, Cr 200 + ...
    const int w = 8, h = 4;
    std::vector<uint8_t> nv12(static_cast<size_t>(w * h + w * h / 2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            nv12[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(10 * y + x);
    // The chroma plane follows the 32 luma bytes. Each of its rows is w bytes long and holds w / 2
    // pairs, Cb before Cr.
    uint8_t* uv = nv12.data() + w * h;
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx) {
            // For cy = 1 and cx = 2 the luma origin is row 2, column 4, giving Cb 124 and Cr 224.
            uv[cy * w + 2 * cx] = static_cast<uint8_t>(100 + 10 * 2 * cy + 2 * cx);
            uv[cy * w + 2 * cx + 1] = static_cast<uint8_t>(200 + 10 * 2 * cy + 2 * cx);
        }
    std::vector<uint8_t> uyvy(static_cast<size_t>(2 * w * h));
    for (int y = 0; y < h; ++y)
        for (int cx = 0; cx < w / 2; ++cx) {
            // Four bytes describe two pixels, in the order Cb, Y, Cr, Y. This layout has chroma in
            // each row, so going to 4:2:0 drops every other chroma row: the second one in the
            // result starts with 120 from source row 2, not 110 from row 1. The largest value,
            // 236, still fits a byte.
            uint8_t* p = uyvy.data() + y * 2 * w + 4 * cx;
            p[0] = static_cast<uint8_t>(100 + 10 * y + 2 * cx);
            p[1] = static_cast<uint8_t>(10 * y + 2 * cx);
            p[2] = static_cast<uint8_t>(200 + 10 * y + 2 * cx);
            p[3] = static_cast<uint8_t>(10 * y + 2 * cx + 1);
        }
    struct {
        const char* name;
        int layout, factor;
        // An empty y1 or u1 means that the reduced picture has no such row, and the check is
        // skipped. With factor 4 the 8 x 4 picture becomes 2 x 1, with one sample in each chroma
        // plane.
        std::vector<uint8_t> y0, y1, u0, v0, u1; // u1: second chroma row
    } cases[] = {
        // clang-format off
        {"NV12 / 1", MFLOW_VFRAME_LAYOUT_420_BIPLANAR, 1, {0, 1, 2, 3, 4, 5, 6, 7}, {10, 11, 12, 13, 14, 15, 16, 17},
         {100, 102, 104, 106}, {200, 202, 204, 206}, {120, 122, 124, 126}},
        {"NV12 / 2", MFLOW_VFRAME_LAYOUT_420_BIPLANAR, 2, {0, 2, 4, 6}, {20, 22, 24, 26}, {100, 104}, {200, 204}},
        {"UYVY / 1", MFLOW_VFRAME_LAYOUT_422_2VUY, 1, {0, 1, 2, 3, 4, 5, 6, 7}, {10, 11, 12, 13, 14, 15, 16, 17},
         {100, 102, 104, 106}, {200, 202, 204, 206}, {120, 122, 124, 126}},
        {"UYVY / 2", MFLOW_VFRAME_LAYOUT_422_2VUY, 2, {0, 2, 4, 6}, {20, 22, 24, 26}, {100, 104}, {200, 204}},
        {"UYVY / 4", MFLOW_VFRAME_LAYOUT_422_2VUY, 4, {0, 4}, {}, {100}, {200}},
        // clang-format on
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c3_ref<pixel_buffer> dst;
        ASSERT_EQ(0, pixel_buffer_create(PIXEL_FORMAT_Y420, w / c.factor, h / c.factor, &dst));
        // NV12 passes separate luma and chroma pointers and no third one. For UYVY all three point
        // into the same row, at byte offsets 1, 0 and 2, with a row length of 2 * w.
        int32_t rc = c.layout == MFLOW_VFRAME_LAYOUT_420_BIPLANAR
                         ? i420_conv_from_raw(dst.get(), c.layout, w, nv12.data(), uv, nullptr, c.factor)
                         : i420_conv_from_raw(dst.get(), c.layout, 2 * w, uyvy.data() + 1, uyvy.data(),
                                              uyvy.data() + 2, c.factor);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(c.y0, row_of(dst.get(), 0, 0));
        if (!c.y1.empty()) {
            EXPECT_EQ(c.y1, row_of(dst.get(), 0, 1));
        }
        EXPECT_EQ(c.u0, row_of(dst.get(), 1, 0));
        EXPECT_EQ(c.v0, row_of(dst.get(), 2, 0));
        if (!c.u1.empty()) {
            EXPECT_EQ(c.u1, row_of(dst.get(), 1, 1));
        }
    }
    c3_ref<pixel_buffer> dst;
    ASSERT_EQ(0, pixel_buffer_create(PIXEL_FORMAT_Y420, w, h, &dst));
    // Layout 3 is not one of the supported values, and must yield an error even though valid
    // pointers are given.
    EXPECT_EQ(TDU_ERR_NOT_SUPPORTED, i420_conv_from_raw(dst.get(), 3, w, nv12.data(), uv, uv, 1));
}

TEST(I420Conv, BgraColoursInVideoRange) {
    // Reference values of video-range BT.601.
    struct {
        const char* name;
        uint8_t b, g, r;
        int y, u, v;
    } cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
        {"red", 0, 0, 255, 82, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
        {"blue", 255, 0, 0, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 5 x 3 pictures (odd sizes: the last chroma samples cover one
        // column or row), reduced by 1 and by 2 from 10 x 6.
        for (int d : {1, 2}) {
            // For d = 2 this is 4 * 10 * 6 = 240 bytes. The fourth byte of each pixel stays 0, so
            // the expected colours also show that alpha has no influence.
            std::vector<uint8_t> src(static_cast<size_t>(4 * 5 * d * 3 * d));
            for (size_t i = 0; i < src.size(); i += 4)
                src[i] = c.b, src[i + 1] = c.g, src[i + 2] = c.r;
            c3_ref<pixel_buffer> dst;
            ASSERT_EQ(0, pixel_buffer_create(PIXEL_FORMAT_Y420, 5, 3, &dst));
            i420_conv_from_bgra(dst.get(), src.data(), 4 * 5 * d, d);
            for (int r = 0; r < 3; ++r)
                for (uint8_t y : row_of(dst.get(), 0, r))
                    EXPECT_NEAR(c.y, y, 1);
            // Three luma rows need (3 + 1) / 2 = 2 chroma rows. The picture has one uniform
            // colour, so the edge samples must match the others; the tolerance of 1 allows for
            // rounding.
            for (int r = 0; r < 2; ++r) {
                for (uint8_t u : row_of(dst.get(), 1, r))
                    EXPECT_NEAR(c.u, u, 1);
                for (uint8_t v : row_of(dst.get(), 2, r))
                    EXPECT_NEAR(c.v, v, 1);
            }
        }
    }
}

TEST(I420Conv, BgraReductionSamplesEveryFactorthPixel) {
    // Grey levels that encode the column: a 4x reduction of a 16-pixel row
    // takes columns 0, 4, 8 and 12.
    std::vector<uint8_t> src(4 * 16 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            for (int k = 0; k < 3; ++k)
                src[static_cast<size_t>(4 * (16 * y + x) + k)] = static_cast<uint8_t>(16 * x);
    c3_ref<pixel_buffer> dst;
    ASSERT_EQ(0, pixel_buffer_create(PIXEL_FORMAT_Y420, 4, 1, &dst));
    i420_conv_from_bgra(dst.get(), src.data(), 4 * 16, 4);
    std::vector<uint8_t> want;
    // Video-range luma of a grey level g is about 219 * g / 256 + 16, rounded. Columns 0, 4, 8 and
    // 12 have levels 0, 64, 128 and 192, which gives 16, 71, 126 and 180.
    for (int x : {0, 4, 8, 12})
        want.push_back(static_cast<uint8_t>(((219 * 16 * x + 128) >> 8) + 16));
    std::vector<uint8_t> got = row_of(dst.get(), 0, 0);
    // Stops the test on a length mismatch, since the loop indexes both vectors by the length of
    // want.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(want[i], got[i], 1);
}

} // namespace
