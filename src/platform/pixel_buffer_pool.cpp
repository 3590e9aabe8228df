#include "platform/pixel_buffer_pool.hpp"

#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <new>

const c3_class pixel_buffer_pool_class = {"pixel_buffer_pool", &c3_obj_class};

pixel_buffer_pool::~pixel_buffer_pool() {
    // Only idle buffers are left: a buffer that is out keeps the pool alive.
    for (pixel_buffer* pb : idle) {
        pb->pool = nullptr;
        delete pb;
    }
    if (lock) tdu_cs_destroy(lock);
}

int32_t pixel_buffer_pool_create(const pixel_buffer_pool_attributes* attributes,
                                 c3_ref<pixel_buffer_pool>* out) {
    // A trial allocation checks format and size the same way buffers will be made.
    c3_ref<pixel_buffer> probe;
    if (!attributes ||
        !_pixel_buffer_allocate(attributes->format, attributes->width, attributes->height, &probe))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "pixel_buffer_pool: unknown format or size");
    auto* pool = new (std::nothrow) pixel_buffer_pool();
    if (!pool) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc pixel_buffer_pool object");
    auto ref = c3_ref<pixel_buffer_pool>::adopt(pool);
    pool->attributes = *attributes;
    for (auto& a : pool->attributes.propagated_attachments)
        a.mode = PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE;
    pool->lock = tdu_cs_create();
    // The trial buffer becomes the pool's first idle buffer.
    pixel_buffer* pb = probe.detach();
    pb->ref_count.store(0);
    pool->idle.push_back(pb);
    pool->created_count = 1;
    *out = std::move(ref);
    return 0;
}

int32_t pixel_buffer_pool_create_pixel_buffer(pixel_buffer_pool* pool, c3_ref<pixel_buffer>* out) {
    if (!pool) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "pixel_buffer_pool: no pool");
    pixel_buffer* pb = nullptr;
    {
        tdu_cs_lock l(pool->lock);
        if (!pool->idle.empty()) {
            pb = pool->idle.back();
            pool->idle.pop_back();
        }
    }
    c3_ref<pixel_buffer> ref;
    if (pb) {
        _c3_raise(pb);
        ref = c3_ref<pixel_buffer>::adopt(pb);
    } else {
        const auto& a = pool->attributes;
        if (!_pixel_buffer_allocate(a.format, a.width, a.height, &ref))
            TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "pixel_buffer_pool: cannot make a buffer of its own kind");
        tdu_cs_lock l(pool->lock);
        pool->created_count++;
    }
    ref->attachments = pool->attributes.propagated_attachments;
    ref->pool = c3_retain(pool);
    *out = std::move(ref);
    return 0;
}

int64_t pixel_buffer_pool_get_created_count(pixel_buffer_pool* pool) {
    tdu_cs_lock l(pool->lock);
    return pool->created_count;
}

void _pixel_buffer_pool_take_back(pixel_buffer_pool* pool, pixel_buffer* pb) {
    pb->lock_count.store(0);
    pb->attachments.clear();
    {
        tdu_cs_lock l(pool->lock);
        pool->idle.push_back(pb);
    }
    // The buffer's reference to the pool goes last: it may end the pool,
    // which then frees this buffer with the other idle ones.
    c3_release(pool);
}
