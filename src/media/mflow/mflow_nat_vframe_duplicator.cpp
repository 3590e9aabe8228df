/*
 * Copies a picture into a buffer drawn from a pool that fits its format, width and height. A call
 * first checks the pool against the picture and rebuilds it on a mismatch, then takes a buffer,
 * copies the pixels with both buffers locked, and carries the attachments over. The pool and the
 * three values describing it change together, in duplicate and in reset, so calls on one
 * duplicator must not overlap.
 */
#include "media/mflow/mflow_nat_vframe_duplicator.hpp"

#include "foundation/tdu_err.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

const c3_class mflow_nat_vframe_duplicator_class = {"mflow_nat_vframe_duplicator", &c3_obj_class};

namespace {

// The two strides may differ through padding, so each row advances by its own stride and copies
// the smaller one. With strides of 2,048 and 1,920, 1,920 bytes are copied per row, which stays
// inside both rows.
void _copy_rows(uint8_t* dst, size_t dst_bpr, const uint8_t* src, size_t src_bpr, int32_t rows) {
    size_t n = std::min(dst_bpr, src_bpr);
    for (int32_t r = 0; r < rows; r++)
        memcpy(dst + static_cast<size_t>(r) * dst_bpr, src + static_cast<size_t>(r) * src_bpr, n);
}

} // namespace

c3_ref<mflow_nat_vframe_duplicator> mflow_nat_vframe_duplicator_create() {
    auto* d = new (std::nothrow) mflow_nat_vframe_duplicator();
    if (!d) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mflow_nat_vframe_duplicator object");
    return c3_ref<mflow_nat_vframe_duplicator>::adopt(d);
}

c3_ref<pixel_buffer> mflow_nat_vframe_duplicator_duplicate(mflow_nat_vframe_duplicator* d,
                                                           pixel_buffer* src) {
    TDU_ASSERT(d && src);
    if (!d->pool || d->format != src->format || d->width != src->width || d->height != src->height) {
        d->pool.reset();
        pixel_buffer_pool_attributes attr{src->format, src->width, src->height, {}};
        if (pixel_buffer_pool_create(&attr, &d->pool) < 0) {
            // Zeroed values match no real picture, so the next call tries to build a pool again
            // instead of using a stale description.
            d->format = 0;
            d->width = d->height = 0;
            TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "mflow_nat_vframe_duplicator: cannot pool %08x %dx%d",
                    src->format, src->width, src->height);
            return {};
        }
        d->format = src->format;
        d->width = src->width;
        d->height = src->height;
    }
    c3_ref<pixel_buffer> copy;
    if (pixel_buffer_pool_create_pixel_buffer(d->pool.get(), &copy) < 0) return {};
    // Base addresses may only be used while the buffer is locked, so both locks come before the
    // first address is read and are held until the last row is copied.
    pixel_buffer_lock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
    pixel_buffer_lock_base_address(copy.get(), 0);
    if (pixel_buffer_is_planar(src)) {
        for (int32_t i = 0; i < pixel_buffer_get_plane_count(src); i++)
            _copy_rows(pixel_buffer_get_base_address_of_plane(copy.get(), i),
                       pixel_buffer_get_bytes_per_row_of_plane(copy.get(), i),
                       pixel_buffer_get_base_address_of_plane(src, i),
                       pixel_buffer_get_bytes_per_row_of_plane(src, i),
                       pixel_buffer_get_height_of_plane(src, i));
    } else {
        _copy_rows(pixel_buffer_get_base_address(copy.get()), pixel_buffer_get_bytes_per_row(copy.get()),
                   pixel_buffer_get_base_address(src), pixel_buffer_get_bytes_per_row(src), src->height);
    }
    pixel_buffer_unlock_base_address(copy.get(), 0);
    pixel_buffer_unlock_base_address(src, PIXEL_BUFFER_LOCK_READ_ONLY);
    pixel_buffer_propagate_attachments(src, copy.get());
    return copy;
}

void mflow_nat_vframe_duplicator_reset(mflow_nat_vframe_duplicator* d) {
    d->pool.reset();
    d->format = 0;
    d->width = d->height = 0;
}
