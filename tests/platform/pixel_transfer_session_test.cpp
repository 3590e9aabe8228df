#include "platform/pixel_transfer_session.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(pixel_transfer_session, RefusesBadArguments) {
    c3_ref<pixel_transfer_session> s;
    EXPECT_EQ(pixel_transfer_session_create(7, &s), TDU_ERR_ILLEGAL_ARGUMENT);
    ASSERT_EQ(pixel_transfer_session_create(PIXEL_TRANSFER_FILTER_BICUBIC, &s), 0);
    auto pb = flat(PIXEL_FORMAT_420V, 16, 16, 0, 0, 0);
    EXPECT_EQ(pixel_transfer_session_transfer_image(s.get(), pb.get(), pb.get()), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(pixel_transfer_session_transfer_image(s.get(), nullptr, pb.get()), TDU_ERR_ILLEGAL_ARGUMENT);
}

} // namespace
