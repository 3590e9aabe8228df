// The part of a video input source that the context's channels drive: the
// channel it reads, the output's lock as two callables, and the pointers to
// the channel's current texture set, texture matrix and frame parameters,
// which the context switches under that lock when a frame arrives.
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/vcontext.hpp"

#include <cstdint>

extern const c3_class vinput_class;

struct vinput : c3_obj {
    // Context channel 0 to 10, or -1 (the dummy channel).
    int32_t input_index = 0;
    vmixer_runnable lock_proxy;
    vmixer_runnable unlock_proxy;
    vcontext_tex* input_tex = nullptr;
    const _TDU_GL_M3* input_tex_matrix = nullptr;
    vcontext_frame_params* input_frame_params = nullptr;
    // Set by the context when the channel's frame parameters changed.
    bool new_input_frame_params = false;
    // Called by the context after each frame hand-over (empty: skipped),
    // unless the output is in sync mode: (self, -1, frame time ms, changed).
    void (*handle_frame)(vinput* self, int32_t a, int32_t frame_time, bool changed) = nullptr;
    // The output paints on its own schedule and wants no handle_frame.
    bool output_sync_mode = false;

    vinput() { clazz = &vinput_class; }
};
