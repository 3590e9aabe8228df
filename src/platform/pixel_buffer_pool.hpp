// Pools of pixel buffers of one format and size. A buffer taken from a pool
// goes back to it at its last release and is handed out again without a new
// allocation; the pool grows as long as buffers are out. A buffer that is out
// keeps its pool alive; the idle buffers die with the pool.
//
// Every buffer handed out carries the pool's propagated attachments and no
// others. Getting and returning buffers may run on any threads.
#pragma once

#include "platform/pixel_buffer.hpp"

#include "foundation/tdu_thread.hpp"

#include <cstdint>
#include <vector>

struct pixel_buffer_pool_attributes {
    uint32_t format;
    int32_t width;
    int32_t height;
    std::vector<pixel_buffer_attachment> propagated_attachments; // modes are ignored
};

extern const c3_class pixel_buffer_pool_class;

struct pixel_buffer_pool : c3_obj {
    pixel_buffer_pool_attributes attributes;
    tdu_cs* lock = nullptr;          // guards idle and created_count
    std::vector<pixel_buffer*> idle; // count 0, waiting to be handed out
    int64_t created_count = 0;       // buffers allocated so far

    pixel_buffer_pool() { clazz = &pixel_buffer_pool_class; }
    ~pixel_buffer_pool() override;
};

// 0, or "illegal argument" for an unknown format or a size below 1.
int32_t pixel_buffer_pool_create(const pixel_buffer_pool_attributes* attributes,
                                 c3_ref<pixel_buffer_pool>* out);
// An idle buffer, or a new one when none is idle.
int32_t pixel_buffer_pool_create_pixel_buffer(pixel_buffer_pool* pool, c3_ref<pixel_buffer>* out);
inline const pixel_buffer_pool_attributes* pixel_buffer_pool_get_attributes(const pixel_buffer_pool* pool) {
    return &pool->attributes;
}
// How many buffers the pool has allocated in its life.
int64_t pixel_buffer_pool_get_created_count(pixel_buffer_pool* pool);
