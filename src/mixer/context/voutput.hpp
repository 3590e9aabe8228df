// The root of a filter graph: a filter with one input, the picture it shows.
// It owns two GL contexts sharing the mixer context's objects, the lock that
// guards the whole graph, a stack of framebuffer bindings through which
// filters paint into intermediate buffers, and the callbacks run after each
// painted frame. voutput_image paints into a framebuffer of its own whose
// pixels are read back as RGBA bytes.
//
// Painting runs on the caller's thread under the output's lock, with the
// painting context current; filters use the second context (through
// activate_gl_context) for GL work outside painting, except deactivation,
// which frees in the painting context the vertex arrays and framebuffers
// made there.
#pragma once

#include "foundation/tdu_thread.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/context/vgl_context.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstdint>
#include <vector>

extern const c3_class voutput_class;
extern const c3_class voutput_image_class;
extern const c3_class voutput_cv_class;

inline constexpr int32_t VOUTPUT_FB_STACK_DEPTH = 8;

struct voutput_fb_ref {
    bool reverse = false; // flipped vertically
    bool clip = false;    // scissor to the viewport
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t fb = 0;
};

struct voutput_post_painting_callback {
    void (*fct)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

struct voutput : vfilter {
    void (*set_input)(voutput* self, vfilter* filter) = nullptr;
    void (*remove_input_op)(voutput* self) = nullptr;
    void (*set_highlighted)(voutput* self, int32_t n) = nullptr;
    void (*lock_op)(voutput* self) = nullptr;
    void (*unlock_op)(voutput* self) = nullptr;
    void (*set_fill_mode)(voutput* self, int32_t mode) = nullptr;
    void (*activate_gl_context)(voutput* self) = nullptr;
    void (*deactivate_gl_context)(voutput* self) = nullptr;
    c3_ref<vcontext> context;
    vgl_context_factory* gl_context_factory = nullptr;
    vgl_context native_context = nullptr;
    vgl_context native_context2 = nullptr;
    voutput_fb_ref _fb_stack[VOUTPUT_FB_STACK_DEPTH];
    int32_t _fb_stack_idx = 0;
    int32_t paint_timestamp = 0;
    bool _multisampling = false;
    bool _sync_mode = false;
    vfilter* input = nullptr;
    tdu_cs* lock_cs = nullptr;
    int32_t fill = 0;
    voutput_fb_ref _out_fb;
    // The output's colour buffer with a depth buffer, when _out_fb's
    // framebuffer has none (0: _out_fb's has one); see voutput_use_depth.
    uint32_t _out_fb_depth = 0;
    // This frame's clear was left out: the input said that its first layer
    // covers the frame (vfilter covers_frame).
    bool _clear_skipped = false;
    float ui2vp_scale = 1.0f;
    float frame_aspect_ratio = 16.0f / 9.0f;
    std::vector<voutput_post_painting_callback> _post_painting_callback_lst;

    voutput() { clazz = &voutput_class; }
    ~voutput() override;
};

// A new output of the mixer context `ctx`.
c3_ref<voutput> voutput_create(vcontext* ctx);
// Initialises an output made by a subclass.
void voutput_init(voutput* self, vcontext* ctx);

// Pushes a binding of `fb` with that size and applies it; beyond 8 entries
// it warns and applies nothing (the depth is still counted).
void voutput_push_framebuffer(voutput* self, uint32_t fb, int32_t width, int32_t height);
// Pops one binding and applies the new top when it is one of the 8 entries.
void voutput_pop_framebuffer(voutput* self);
// Only while painting with just the output's own binding on the stack.
void voutput_set_viewport(voutput* self, int32_t x, int32_t y, int32_t width, int32_t height);
// The output's own framebuffer binding as frame parameters: its height and
// width, and the pixel aspect ratio height * frame_aspect_ratio / width (1
// before the first render).
void voutput_get_base_frame_params(const voutput* self, vcontext_frame_params* out);
// The output's own framebuffer binding: what a frame is painted into, with
// its size.
const voutput_fb_ref& voutput_get_out_fb(const voutput* self);
// The number of framebuffer bindings pushed: 1 while painting straight into
// the output's own, more while a filter paints into a buffer of its own.
int32_t voutput_get_fb_depth(const voutput* self);
// The binding painted into now (the top of the stack) while it is one of
// the bindings the stack keeps, else NULL.
const voutput_fb_ref* voutput_get_top_fb(const voutput* self);
void voutput_add_post_painting_callback(voutput* self, void (*fct)(void* ctx), void* ctx);
// glFrontFace for the top binding: clockwise when it is reversed; the second
// the opposite (geometry drawn mirrored).
void voutput_front_face(voutput* self);
void voutput_front_face_reversed(voutput* self);
// Paints one frame into _out_fb (the painting context current, the graph
// lock held by the caller). The frame is cleared to opaque black first,
// unless the input's first layer covers it (vfilter covers_frame): clearing
// a 1080p frame costs a software GL about as much as copying a picture.
void voutput_paint(voutput* self);
// For `filter` about to draw its first layer, which covers_frame promised
// and which it cannot draw after all: when the output left this frame's
// clear out on that promise, clears the frame now (nothing was drawn into
// it yet) and returns true.
bool voutput_clear_owed(voutput* self, vfilter* filter);
// Runs the post-painting callbacks in order and empties the list.
void voutput_run_post_painting(voutput* self);
// An image output paints into a colour buffer alone: llvmpipe rasterises
// plain copies of a texture with its fast linear code only into a
// framebuffer without depth buffer. A filter that tests depth brackets that
// drawing with on = true and false: while the output's own binding is on top
// of the stack, this binds the same colour buffer with a depth buffer, and
// back (texture buffers carry a depth buffer of their own).
void voutput_use_depth(voutput* self, bool on);

// ---- voutput_image ---------------------------------------------------------------
struct voutput_image : voutput {
    int32_t mode = 0; // 0 not configured, 1 dimensioned
    // fb holds color_tex alone, depth_fb color_tex and depth_rb. The colour
    // is a texture so that a picture can be written into it directly
    // (vfilter_copy_texels).
    uint32_t fb = 0;
    uint32_t depth_fb = 0;
    uint32_t color_tex = 0;
    uint32_t depth_rb = 0;
    // Multisampled framebuffer and renderbuffers, resolved into fb.
    uint32_t ms_fb = 0;
    uint32_t ms_color_rb = 0;
    uint32_t ms_depth_rb = 0;
    int32_t width = 0;
    int32_t height = 0;

    voutput_image() { clazz = &voutput_image_class; }
    ~voutput_image() override;
};

c3_ref<voutput_image> voutput_image_create(vcontext* ctx);
// Level 0 or 4, before the dimension is set.
void voutput_image_set_multisampling(voutput_image* self, int32_t level);
// Once: makes the framebuffer (RGBA8 colour, DEPTH24 depth).
void voutput_image_set_dimension(voutput_image* self, int32_t width, int32_t height);
void voutput_image_get_dimension(voutput_image* self, int32_t* width, int32_t* height);
int32_t voutput_image_get_buffer_size(voutput_image* self);
uint32_t voutput_image_get_pixel_format();
// Paints one frame at `timestamp` (ms) into the framebuffer, then runs the
// post-painting callbacks. The caller holds the graph lock.
void voutput_image_render(voutput_image* self, int32_t timestamp);
// Paints only into that rectangle (scissored); the rest stays as it was.
void voutput_image_render_clipped(voutput_image* self, int32_t x, int32_t y, int32_t width, int32_t height,
                                  int32_t timestamp);
// width x height RGBA bytes, rows bottom-up.
void voutput_image_read_pixels(voutput_image* self, uint8_t* buffer);

// ---- voutput_cv --------------------------------------------------------------------
// Paints into 'BGRA' pixel buffers: a framebuffer with an RGBA8 texture and a
// DEPTH24 renderbuffer, made at the first render with that buffer's size,
// drawn flipped so that the buffer's first row is the top of the picture,
// and read back into the buffer after the frame.
struct voutput_fb_tex {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t fb = 0;
    uint32_t ms_fb = 0;
    uint32_t depth_rb = 0;
    uint32_t ms_rb = 0;
    uint32_t ms_depth_rb = 0;
    uint32_t tex = 0;
    bool reverse = false;
    bool multisampled = false;
};

struct voutput_cv : voutput {
    voutput_fb_tex fb_tex;
    bool _first = true; // until the first render

    voutput_cv() { clazz = &voutput_cv_class; }
    ~voutput_cv() override;
};

c3_ref<voutput_cv> voutput_cv_create(vcontext* ctx);
// Level 0 or 4, before the first render.
void voutput_cv_set_multisampling(voutput_cv* self, int32_t level);
// Paints one frame into `buffer` and runs the post-painting callbacks (the
// caller holds the graph lock). 0, or "illegal argument" with one log line
// and nothing written for a buffer that is not 'BGRA' or whose size differs
// from the first render's.
int32_t voutput_cv_render(voutput_cv* self, pixel_buffer* buffer, int32_t timestamp);
// Paints and writes only that rectangle (GL coordinates: rows from the
// buffer's first); the rest of the buffer stays as it was.
int32_t voutput_cv_render_clipped(voutput_cv* self, pixel_buffer* buffer, int32_t x, int32_t y, int32_t width,
                                  int32_t height, int32_t timestamp);
