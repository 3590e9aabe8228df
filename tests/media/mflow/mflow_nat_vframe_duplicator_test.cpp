/*
 * Checks that duplicating a pixel buffer gives a separate buffer with the same picture, and that
 * the duplicator keeps one pool for as long as the format stays the same. Source pictures are
 * filled with a position-dependent pattern, duplicated, and then compared row by row over the
 * bytes that hold picture data. The second test looks into the duplicator's own pool and format
 * fields to see when the pool is kept, replaced and dropped.
 */
#include "media/mflow/mflow_nat_vframe_duplicator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A picture whose every byte says where it is, so that a copy that moves,
// drops or mixes rows is seen.
c3_ref<pixel_buffer> _patterned(uint32_t format, int32_t w, int32_t h) {
    c3_ref<pixel_buffer> pb;
    // EXPECT and not ASSERT, since gtest's fatal checks can only be used in functions that return
    // void.
    EXPECT_EQ(pixel_buffer_create(format, w, h, &pb), 0);
    // A format without planes is handled as a single plane, read through the accessors for the
    // whole buffer.
    int32_t planes = pixel_buffer_is_planar(pb.get()) ? pixel_buffer_get_plane_count(pb.get()) : 1;
    for (int32_t p = 0; p < planes; p++) {
        uint8_t* base = pixel_buffer_is_planar(pb.get()) ? pixel_buffer_get_base_address_of_plane(pb.get(), p)
                                                         : pixel_buffer_get_base_address(pb.get());
        size_t bpr = pixel_buffer_is_planar(pb.get()) ? pixel_buffer_get_bytes_per_row_of_plane(pb.get(), p)
                                                      : pixel_buffer_get_bytes_per_row(pb.get());
        int32_t rows = pixel_buffer_is_planar(pb.get()) ? pixel_buffer_get_height_of_plane(pb.get(), p) : h;
        // The inner loop runs over the full stride, so padding is filled too. Values wrap at 256;
        // plane 1, row 2, byte 3 holds 71 + 26 + 21 = 118.
        for (int32_t r = 0; r < rows; r++)
            for (size_t c = 0; c < bpr; c++)
                base[static_cast<size_t>(r) * bpr + c] = static_cast<uint8_t>(p * 71 + r * 13 + c * 7);
    }
    return pb;
}

// Bytes of one row that carry picture data.
size_t _row_bytes(uint32_t format, int32_t plane, int32_t w) {
    switch (format) {
    case PIXEL_FORMAT_BGRA:
        return 4 * static_cast<size_t>(w);
    // Two pixels share four bytes, so an odd width rounds up to a whole pair: 35 pixels take 18
    // pairs, or 72 bytes.
    case PIXEL_FORMAT_2VUY:
        return 4 * static_cast<size_t>((w + 1) / 2);
    case PIXEL_FORMAT_Y420:
        return plane == 0 ? w : (w + 1) / 2;
    default: // bi-planar
        // The second plane holds two bytes for each pair of columns, so a width of 33 gives 2 * 17
        // = 34 bytes, one more than the first plane.
        return plane == 0 ? w : 2 * static_cast<size_t>((w + 1) / 2);
    }
}

// A fatal failure in here only leaves this helper; the calling test carries on.
void _expect_same_picture(pixel_buffer* a, pixel_buffer* b) {
    ASSERT_EQ(a->format, b->format);
    ASSERT_EQ(a->width, b->width);
    ASSERT_EQ(a->height, b->height);
    bool planar = pixel_buffer_is_planar(a);
    int32_t planes = planar ? pixel_buffer_get_plane_count(a) : 1;
    for (int32_t p = 0; p < planes; p++) {
        int32_t rows = planar ? pixel_buffer_get_height_of_plane(a, p) : a->height;
        for (int32_t r = 0; r < rows; r++) {
            // Each side uses its own stride, because the two buffers may pad their rows
            // differently.
            const uint8_t* ra =
                (planar ? pixel_buffer_get_base_address_of_plane(a, p) : pixel_buffer_get_base_address(a)) +
                r * (planar ? pixel_buffer_get_bytes_per_row_of_plane(a, p)
                            : pixel_buffer_get_bytes_per_row(a));
            const uint8_t* rb =
                (planar ? pixel_buffer_get_base_address_of_plane(b, p) : pixel_buffer_get_base_address(b)) +
                r * (planar ? pixel_buffer_get_bytes_per_row_of_plane(b, p)
                            : pixel_buffer_get_bytes_per_row(b));
            // Only the picture bytes are compared, so differing padding at the end of a row is no
            // failure.
            ASSERT_EQ(memcmp(ra, rb, _row_bytes(a->format, p, a->width)), 0) << "plane " << p << " row " << r;
        }
    }
}

TEST(mflow_nat_vframe_duplicator, CopiesEveryFormatPlaneByPlaneWithPropagatedAttachments) {
    struct row {
        const char* name;
        uint32_t format;
        int32_t w, h;
    } rows[] = {
        {"420v", PIXEL_FORMAT_420V, 64, 48}, {"420f odd size", PIXEL_FORMAT_420F, 33, 17},
        {"BGRA", PIXEL_FORMAT_BGRA, 40, 30}, {"2vuy", PIXEL_FORMAT_2VUY, 35, 9},
        {"y420", PIXEL_FORMAT_Y420, 18, 12},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto d = mflow_nat_vframe_duplicator_create();
        auto src = _patterned(r.format, r.w, r.h);
        // One attachment of each mode is set on the source: the copy must carry the aspect ratio
        // and must lack "Local".
        pixel_buffer_set_attachment(src.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO,
                                    pixel_aspect_ratio{4, 3}, PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
        pixel_buffer_set_attachment(src.get(), "Local", int64_t{1},
                                    PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE);
        auto copy = mflow_nat_vframe_duplicator_duplicate(d.get(), src.get());
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), src.get());
        _expect_same_picture(src.get(), copy.get());
        ASSERT_NE(
            pixel_buffer_get_attachment(copy.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, nullptr),
            nullptr);
        EXPECT_EQ(pixel_buffer_get_attachment(copy.get(), "Local", nullptr), nullptr);
    }
}

TEST(mflow_nat_vframe_duplicator, PoolIsReusedRemadeOnChangeAndDroppedByReset) {
    auto d = mflow_nat_vframe_duplicator_create();
    auto a = _patterned(PIXEL_FORMAT_420V, 32, 16);
    auto c1 = mflow_nat_vframe_duplicator_duplicate(d.get(), a.get());
    // A plain pointer kept only to compare identity; the duplicator owns the pool.
    pixel_buffer_pool* first = d->pool.get();
    // Giving the first copy back before asking for the second is what keeps the created count at
    // 1. With c1 still held, the pool would need a second buffer.
    c1.reset(); // back to the pool
    auto c2 = mflow_nat_vframe_duplicator_duplicate(d.get(), a.get());
    EXPECT_EQ(d->pool.get(), first);
    EXPECT_EQ(pixel_buffer_pool_get_created_count(first), 1);

    auto b = _patterned(PIXEL_FORMAT_BGRA, 32, 16); // another format: a new pool
    // c2 is still out while its pool is replaced here, so the last check also covers a copy that
    // outlives its pool's place in the duplicator.
    auto c3 = mflow_nat_vframe_duplicator_duplicate(d.get(), b.get());
    EXPECT_EQ(c3->format, PIXEL_FORMAT_BGRA);
    EXPECT_EQ(d->format, PIXEL_FORMAT_BGRA);

    mflow_nat_vframe_duplicator_reset(d.get());
    EXPECT_FALSE(d->pool);
    EXPECT_EQ(d->format, 0u);
    _expect_same_picture(a.get(), c2.get()); // copies out stay valid
}

} // namespace
