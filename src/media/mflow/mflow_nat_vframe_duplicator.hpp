// A copier of captured pictures into buffers of its own pool, so that a
// capture buffer returns to its device at once while consumers keep the copy
// as long as they like. The pool is made for the first picture's format and
// size and made again when they change.
//
// One thread at a time per duplicator (the capture queue).
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/pixel_buffer_pool.hpp"

extern const c3_class mflow_nat_vframe_duplicator_class;

struct mflow_nat_vframe_duplicator : c3_obj {
    c3_ref<pixel_buffer_pool> pool; // NULL until the first picture, and after a reset
    uint32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;

    mflow_nat_vframe_duplicator() { clazz = &mflow_nat_vframe_duplicator_class; }
};

c3_ref<mflow_nat_vframe_duplicator> mflow_nat_vframe_duplicator_create();
// A copy of src (every plane, row by row, and its propagated attachments)
// from the duplicator's pool; one reference for the caller. Any pixel format
// the buffers know ('420v', '420f', 'y420', '2vuy', 'BGRA'). NULL with an
// error report when no buffer can be had.
c3_ref<pixel_buffer> mflow_nat_vframe_duplicator_duplicate(mflow_nat_vframe_duplicator* d, pixel_buffer* src);
// Releases the pool and forgets its format and size; buffers still out keep
// their pool alive until they come back.
void mflow_nat_vframe_duplicator_reset(mflow_nat_vframe_duplicator* d);
