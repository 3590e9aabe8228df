/*
 * Paints a filter graph from its root and delivers the picture in an image output's own texture or
 * in a caller's pixel buffer. A render call makes the painting context current, fills _out_fb and
 * hands over to voutput_paint, which restarts the framebuffer stack from that binding, lets the
 * input prepare, clears if needed and paints the input. Filters push and pop bindings on the stack
 * while they paint into buffers of their own. Multisampled frames are then resolved, and
 * post-painting callbacks run last, once the painting scope has ended. Multisampling must be
 * chosen before the buffers are made: at set_dimension for the image output, at the first render
 * for the pixel buffer one.
 */
#include "mixer/context/voutput.hpp"

#include "foundation/tdu_log.hpp"

#include <algorithm>

// Must stand before the include: glcorearb.h declares the GL functions themselves only when this
// is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

const c3_class voutput_class{"voutput", &vfilter_class};
const c3_class voutput_image_class{"voutput_image", &voutput_class};

namespace {

constexpr const char* k_mod = "voutput";

// Sets the whole state a binding needs, not just the framebuffer, because the previous target may
// have left a scissor or other tests on. A vertical flip mirrors the triangles, so clockwise
// becomes the front face. Stencil, depth and blending end up off after each push and pop that
// applies a binding; a filter that needs them must enable them again.
void _apply(const voutput_fb_ref& b) {
    glBindFramebuffer(GL_FRAMEBUFFER, b.fb);
    glViewport(b.x, b.y, b.width, b.height);
    if (b.clip) {
        glScissor(b.x, b.y, b.width, b.height);
        glEnable(GL_SCISSOR_TEST);
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    glFrontFace(b.reverse ? GL_CW : GL_CCW);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
}

void _set_input(voutput* me, vfilter* f) {
    me->put_input(me, 0, f);
}
void _remove_input(voutput* me) {
    me->remove_input(me, 0);
}
// Callers count channels from 1, the filter operation from 0: n = 1 highlights channel 0, and n =
// 0 passes -1.
void _set_highlighted(voutput* me, int32_t n) {
    me->set_highlighted_channel(me, n - 1);
}
void _lock(voutput* me) {
    tdu_cs_enter(me->lock_cs);
}
void _unlock(voutput* me) {
    tdu_cs_leave(me->lock_cs);
}
void _set_fill_mode(voutput* me, int32_t mode) {
    me->fill = mode;
}
// Makes the second context current, not the painting one. Framebuffers and vertex arrays are not
// shared between GL contexts, so those made here cannot be used while painting; textures can.
void _activate_gl_context(voutput* me) {
    vgl_context_make_current(me->native_context2);
}
void _deactivate_gl_context(voutput*) {
    vgl_context_clear_current();
}
// An output stays its own single output, as voutput_init sets it, so these two operations leave
// the list alone.
void _filter_add_output(vfilter*, vfilter*, int32_t) {}
void _filter_remove_output(vfilter*, vfilter*, int32_t) {}

} // namespace

// Call it once on a new object. The operations are set after vfilter_init, so these are the ones
// that stay in place.
void voutput_init(voutput* me, vcontext* ctx) {
    vfilter_init(me, me);
    me->set_input = _set_input;
    me->remove_input_op = _remove_input;
    me->set_highlighted = _set_highlighted;
    me->lock_op = _lock;
    me->unlock_op = _unlock;
    me->set_fill_mode = _set_fill_mode;
    me->activate_gl_context = _activate_gl_context;
    me->deactivate_gl_context = _deactivate_gl_context;
    me->handle_frame = nullptr;
    me->add_output = _filter_add_output;
    me->remove_output = _filter_remove_output;
    // The input list is the single field `input` seen as an array of one, so inputs[0] and input
    // are the same pointer.
    me->inputs = &me->input;
    me->input_count_max = 1;
    // The output is active from its creation: it counts itself as its output.
    me->outputs[0] = {me, 0};
    me->output_count = 1;
    me->frame_aspect_ratio = 16.0f / 9.0f;
    me->_helper_w = me->frame_aspect_ratio;
    me->lock_cs = tdu_cs_create();
    me->context = c3_ref<vcontext>::retain(ctx);
    vcontext_mixer* mx = vcontext_mixer_of(ctx);
    me->gl_context_factory = mx->gl_context_factory;
    // Both contexts are created against the mixer's context and so see its textures. The reference
    // retained above keeps that mixer context alive as long as the output.
    me->native_context = vgl_context_create(mx->gl_context_factory, mx->native_context);
    me->native_context2 = vgl_context_create(mx->gl_context_factory, mx->native_context);
}

voutput::~voutput() {
    // The graph goes first (inputs are released by the base), while the
    // contexts still exist for their GL objects.
    if (input != nullptr) {
        vfilter* in = input;
        // The fields are emptied before the input is told and released, so that code reached from
        // those calls finds no input here instead of one that is going away.
        input = nullptr;
        input_mask = 0;
        input_count = 0;
        in->remove_output(in, this, 0);
        c3_release(in);
    }
    outputs[0] = {};
    output_count = 0;
    // The member `context` is destroyed only after this body, so the mixer context still exists
    // while the two contexts that share with it are released.
    if (native_context != nullptr) vgl_context_release(native_context);
    if (native_context2 != nullptr) vgl_context_release(native_context2);
    if (lock_cs != nullptr) tdu_cs_destroy(lock_cs);
}

c3_ref<voutput> voutput_create(vcontext* ctx) {
    c3_ref<voutput> me = c3_ref<voutput>::adopt(new voutput());
    voutput_init(me.get(), ctx);
    return me;
}

// Writes only the framebuffer and the size. Nothing here sets the other fields above entry 0, so a
// pushed buffer is painted from its origin, upright and unclipped, even when the output's own
// binding is reversed or clipped.
void voutput_push_framebuffer(voutput* me, uint32_t fb, int32_t width, int32_t height) {
    if (me->_fb_stack_idx < VOUTPUT_FB_STACK_DEPTH) {
        voutput_fb_ref& e = me->_fb_stack[me->_fb_stack_idx];
        e.fb = fb;
        e.width = width;
        e.height = height;
        _apply(e);
    } else {
        tdu_log(k_mod, TDU_LOG_WARNING, "vview: WARNING: framebuffer stack overflow");
    }
    // Counted even on overflow, so that pushes and pops still pair up. The ninth push applies
    // nothing and makes the depth 9; its pop brings it to 8 and applies entry 7, the binding that
    // was in force all along.
    ++me->_fb_stack_idx;
}

void voutput_pop_framebuffer(voutput* me) {
    --me->_fb_stack_idx;
    const int32_t idx = me->_fb_stack_idx - 1;
    // The output's own binding must never be popped: at least one entry has to remain below the
    // one removed.
    TDU_ASSERT(idx >= 0);
    if (idx < VOUTPUT_FB_STACK_DEPTH) _apply(me->_fb_stack[idx]);
}

void voutput_set_viewport(voutput* me, int32_t x, int32_t y, int32_t width, int32_t height) {
    TDU_ASSERT(me->_fb_stack_idx == 1);
    // The entry is changed along with the GL state, so a later pop back to it restores this
    // viewport. _out_fb keeps its values, so the change lasts for the current frame only.
    voutput_fb_ref& e = me->_fb_stack[0];
    e.x = x;
    e.y = y;
    e.width = width;
    e.height = height;
    glViewport(x, y, width, height);
    if (e.clip) glScissor(x, y, width, height);
}

void voutput_get_base_frame_params(const voutput* me, vcontext_frame_params* out) {
    out->height = me->_out_fb.height;
    out->width = me->_out_fb.width;
    // With a frame aspect ratio of 16:9, a 1920 x 1080 buffer gives 1080 * 1.778 / 1920 = 1, and a
    // 720 x 576 one gives 576 * 1.778 / 720 = 1.42.
    out->pixel_aspect_ratio = me->_out_fb.width > 0
                                  ? static_cast<float>(me->_out_fb.height) * me->frame_aspect_ratio /
                                        static_cast<float>(me->_out_fb.width)
                                  : 1.0f;
}

const voutput_fb_ref& voutput_get_out_fb(const voutput* me) {
    return me->_out_fb;
}

int32_t voutput_get_fb_depth(const voutput* me) {
    return me->_fb_stack_idx;
}

const voutput_fb_ref* voutput_get_top_fb(const voutput* me) {
    // An overflowed depth is clamped: 9 gives entry 7, the last binding that was applied. Depth 0
    // gives -1 and so NULL.
    const int32_t top = std::min(me->_fb_stack_idx, VOUTPUT_FB_STACK_DEPTH) - 1;
    return top < 0 ? nullptr : &me->_fb_stack[top];
}

// A callback runs once, at the next voutput_run_post_painting. `ctx` is kept as a bare pointer and
// must stay valid until then.
void voutput_add_post_painting_callback(voutput* me, void (*fct)(void* ctx), void* ctx) {
    if (me->_post_painting_callback_lst.size() == me->_post_painting_callback_lst.capacity()) {
        me->_post_painting_callback_lst.reserve(me->_post_painting_callback_lst.size() + 16);
    }
    me->_post_painting_callback_lst.push_back({fct, ctx});
}

// Uses the same clamp as voutput_get_top_fb, and counts an empty stack as not reversed.
static bool _top_reversed(voutput* me) {
    int32_t idx = me->_fb_stack_idx - 1;
    if (idx < 0) return false;
    if (idx >= VOUTPUT_FB_STACK_DEPTH) idx = VOUTPUT_FB_STACK_DEPTH - 1;
    return me->_fb_stack[idx].reverse;
}

void voutput_front_face(voutput* me) {
    glFrontFace(_top_reversed(me) ? GL_CW : GL_CCW);
}
void voutput_front_face_reversed(voutput* me) {
    glFrontFace(_top_reversed(me) ? GL_CCW : GL_CW);
}

static void _clear(const voutput* me) {
    // Only the output's own binding: a filter may have pushed another.
    glBindFramebuffer(GL_FRAMEBUFFER, me->_fb_stack[0].fb);
    glClearColor(0, 0, 0, 1);
    // glClear obeys the scissor test but ignores the viewport: while the clip's scissor is on,
    // only that rectangle turns black. Depth is not cleared here.
    glClear(GL_COLOR_BUFFER_BIT);
}

void voutput_paint(voutput* me) {
    // Starting again from depth 1 drops whatever an earlier frame left on the stack.
    me->_fb_stack_idx = 1;
    me->_fb_stack[0] = me->_out_fb;
    _apply(me->_fb_stack[0]);
    // With an aspect ratio of 16:9 the x scale is 0.5625, so x = 1.778 lands on 1, the right edge.
    // y already runs from -1 to 1 and is at most negated.
    _TDU_GL_M4 m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    // The frame's x in [-A, A] fills the buffer whatever A is.
    m.m[0] = 1.0f / me->frame_aspect_ratio;
    if (me->_out_fb.reverse) m.m[5] = -1.0f;
    vfilter* in = me->input;
    // Preparing draws nothing into the frame: the clear may follow it.
    if (in != nullptr) in->prepare_frame(in);
    // Asked after prepare_frame, so the answer can depend on what was prepared; a filter without
    // covers_frame gets the clear. When the clear is skipped nothing here binds the output's
    // framebuffer again, so prepare_frame must leave it bound.
    me->_clear_skipped = in != nullptr && in->covers_frame != nullptr && in->covers_frame(in);
    if (!me->_clear_skipped) _clear(me);
    if (in != nullptr) in->paint(in, &m);
    // The promise ends with the frame: a later voutput_clear_owed finds nothing owed.
    me->_clear_skipped = false;
    VCONTEXT_GL_CHECK();
}

bool voutput_clear_owed(voutput* me, vfilter* filter) {
    // Only the direct input can claim the clear, and only once per frame, since the flag drops at
    // the first claim. A second clear would wipe layers already drawn.
    if (!me->_clear_skipped || me->input != filter) return false;
    me->_clear_skipped = false;
    GLint bound = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    _clear(me);
    // Goes back to the buffer the filter was drawing into, which may be a pushed one.
    // GL_FRAMEBUFFER sets the read binding too, so both now name that buffer.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
    return true;
}

void voutput_use_depth(voutput* me, bool on) {
    // Pushed buffers are left alone, and a depth framebuffer of 0 means there is nothing to switch
    // to. The stack is not updated, so a push and pop between on and off comes back to the buffer
    // without depth.
    if (me->_fb_stack_idx != 1 || me->_out_fb_depth == 0) return;
    glBindFramebuffer(GL_FRAMEBUFFER, on ? me->_out_fb_depth : me->_fb_stack[0].fb);
}

void voutput_run_post_painting(voutput* me) {
    // A callback may add callbacks of the next frame: take the list first.
    std::vector<voutput_post_painting_callback> lst;
    // Callbacks added during the run land in the emptied member list and wait for the next run,
    // and the loop's own list cannot be reallocated under it.
    lst.swap(me->_post_painting_callback_lst);
    for (const voutput_post_painting_callback& cb : lst)
        cb.fct(cb.ctx);
}

// ---- voutput_image ---------------------------------------------------------------

c3_ref<voutput_image> voutput_image_create(vcontext* ctx) {
    c3_ref<voutput_image> me = c3_ref<voutput_image>::adopt(new voutput_image());
    voutput_init(me.get(), ctx);
    me->_sync_mode = true;
    return me;
}

voutput_image::~voutput_image() {
    // Both names are 0 until a dimension is set; there is then nothing to free and no need to
    // switch contexts.
    if (fb == 0 && ms_fb == 0) return;
    // Framebuffers exist only in the context that made them, so the painting context must be
    // current here. The base destructor, which releases that context, runs after this one.
    vgl_scope scope(native_context);
    const uint32_t rbs[3] = {depth_rb, ms_color_rb, ms_depth_rb};
    for (uint32_t rb : rbs) {
        if (rb != 0) glDeleteRenderbuffers(1, &rb);
    }
    if (color_tex != 0) glDeleteTextures(1, &color_tex);
    for (uint32_t f : {fb, depth_fb, ms_fb}) {
        if (f != 0) glDeleteFramebuffers(1, &f);
    }
}

void voutput_image_set_multisampling(voutput_image* me, int32_t level) {
    // The buffers are made in voutput_image_set_dimension, so a later change would have no effect
    // on them.
    if (me->mode != 0) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "cannot configure multisampling now");
    if (level != 0 && level != 4) TDU_FATAL(TDU_ERR_NOT_SUPPORTED, "unsupported level %d", level);
    me->_multisampling = level != 0;
}

// A framebuffer with a DEPTH24 renderbuffer and, as colour, the RGBA8
// texture `tex` when it is not 0, else a new RGBA8 renderbuffer in *color.
// With `plain` set, *plain gets a second framebuffer with the same colour
// and no depth buffer.
static void _make_fb(uint32_t* fb, uint32_t* color, uint32_t* depth, int32_t samples, int32_t w, int32_t h,
                     uint32_t tex = 0, uint32_t* plain = nullptr) {
    glGenFramebuffers(1, fb);
    glBindFramebuffer(GL_FRAMEBUFFER, *fb);
    if (tex != 0) {
        // The caller keeps ownership of the texture, and *color is not written in this case.
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    } else {
        glGenRenderbuffers(1, color);
        glBindRenderbuffer(GL_RENDERBUFFER, *color);
        // A sample count of 0 gives ordinary single-sample storage, so one call serves both kinds.
        // Colour and depth take the same count, as a complete framebuffer requires.
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, w, h);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, *color);
    }
    glGenRenderbuffers(1, depth);
    glBindRenderbuffer(GL_RENDERBUFFER, *depth);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, w, h);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, *depth);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    VCONTEXT_FB_CHECK();
    if (plain != nullptr) {
        glGenFramebuffers(1, plain);
        glBindFramebuffer(GL_FRAMEBUFFER, *plain);
        if (tex != 0) {
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        } else {
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, *color);
        }
        VCONTEXT_FB_CHECK();
    }
    VCONTEXT_GL_CHECK();
}

void voutput_image_set_dimension(voutput_image* me, int32_t width, int32_t height) {
    if (me->mode == 1) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "changing frame dimesions is not yet allowed");
    if (me->mode != 0) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "call to forbidden function in mode %d", me->mode);
    // A bad size is reported and leaves mode at 0, so the caller may try again with a valid one.
    if (width <= 0 || height <= 0) {
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad frame dimension %d x %d", width, height);
        return;
    }
    me->width = width;
    me->height = height;
    me->mode = 1;
    vgl_scope scope(me->native_context);
    glGenTextures(1, &me->color_tex);
    glBindTexture(GL_TEXTURE_2D, me->color_tex);
    // Allocates the texels without filling them: their content is undefined until something is
    // painted.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    uint32_t unused = 0;
    // The texture serves as the colour of both framebuffers, so drawing through depth_fb shows up
    // in fb. No colour renderbuffer is made, hence `unused`.
    _make_fb(&me->depth_fb, &unused, &me->depth_rb, 0, width, height, me->color_tex, &me->fb);
    if (me->_multisampling) _make_fb(&me->ms_fb, &me->ms_color_rb, &me->ms_depth_rb, 4, width, height);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void voutput_image_get_dimension(voutput_image* me, int32_t* width, int32_t* height) {
    *width = me->width;
    *height = me->height;
}

// Bytes that voutput_image_read_pixels writes: 1920 x 1080 gives 8294400, and 0 before a dimension
// is set.
int32_t voutput_image_get_buffer_size(voutput_image* me) {
    return me->width * me->height * 4;
}

uint32_t voutput_image_get_pixel_format() {
    return GL_RGBA;
}

// Paints one frame into fb (through ms_fb and a resolve when that is not
// 0), in the output's painting context, which the caller made current.
static void _render_frame(voutput* me, uint32_t fb, uint32_t ms_fb, int32_t w, int32_t h,
                          const voutput_fb_ref& out, uint32_t depth_fb = 0) {
    me->_out_fb = out;
    me->_out_fb.fb = ms_fb != 0 ? ms_fb : fb;
    // A multisampled framebuffer has its own depth buffer, so 0 turns voutput_use_depth into a
    // no-op for this frame.
    me->_out_fb_depth = ms_fb != 0 ? 0 : depth_fb;
    if (ms_fb != 0 && out.clip) {
        // The multisampled buffer starts from what the plain one holds, so
        // that a clipped frame leaves the rest untouched.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, ms_fb);
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    voutput_paint(me);
    if (ms_fb != 0) {
        // Blits are subject to the scissor test, and the resolve copies the full frame. With a
        // clip that is harmless to the pixels outside it, because they were copied in before
        // painting.
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, ms_fb);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fb);
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    // Leaves the resolved picture bound for reading, which _cv_render relies on for its
    // glReadPixels. The scissor is switched off so that the copy before the next clipped frame is
    // not cut.
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glDisable(GL_SCISSOR_TEST);
    VCONTEXT_GL_CHECK();
}

static void _image_render(voutput_image* me, const voutput_fb_ref& out, int32_t timestamp) {
    if (me->mode != 1) TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "call to forbidden function in mode %d", me->mode);
    me->paint_timestamp = timestamp;
    {
        vgl_scope scope(me->native_context);
        _render_frame(me, me->fb, me->_multisampling ? me->ms_fb : 0, me->width, me->height, out,
                      me->depth_fb);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // Waits until the GPU is done, so the picture is complete when the callbacks run and the
        // call returns.
        glFinish();
    }
    // Outside the scope above: a callback cannot count on the painting context being current.
    voutput_run_post_painting(me);
}

void voutput_image_render(voutput_image* me, int32_t timestamp) {
    voutput_fb_ref out;
    out.width = me->width;
    out.height = me->height;
    _image_render(me, out, timestamp);
}

void voutput_image_render_clipped(voutput_image* me, int32_t x, int32_t y, int32_t width, int32_t height,
                                  int32_t timestamp) {
    voutput_fb_ref out;
    out.x = x;
    out.y = y;
    out.width = width;
    out.height = height;
    // The rectangle becomes the viewport as well as the scissor, so the whole frame is scaled into
    // it, not cropped to it.
    out.clip = true;
    _image_render(me, out, timestamp);
}

void voutput_image_read_pixels(voutput_image* me, uint8_t* buffer) {
    vgl_scope scope(me->native_context);
    glBindFramebuffer(GL_FRAMEBUFFER, me->fb);
    // Rows are packed without padding; `buffer` must hold voutput_image_get_buffer_size bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, me->width, me->height, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    VCONTEXT_GL_CHECK();
}

// ---- voutput_cv ------------------------------------------------------------------

const c3_class voutput_cv_class{"voutput_cv", &voutput_class};

c3_ref<voutput_cv> voutput_cv_create(vcontext* ctx) {
    c3_ref<voutput_cv> me = c3_ref<voutput_cv>::adopt(new voutput_cv());
    voutput_init(me.get(), ctx);
    me->_sync_mode = true;
    return me;
}

voutput_cv::~voutput_cv() {
    // Until the first accepted render no GL object has been made.
    if (_first) return;
    vgl_scope scope(native_context);
    const uint32_t rbs[3] = {fb_tex.depth_rb, fb_tex.ms_rb, fb_tex.ms_depth_rb};
    for (uint32_t rb : rbs) {
        if (rb != 0) glDeleteRenderbuffers(1, &rb);
    }
    if (fb_tex.tex != 0) glDeleteTextures(1, &fb_tex.tex);
    if (fb_tex.fb != 0) glDeleteFramebuffers(1, &fb_tex.fb);
    if (fb_tex.ms_fb != 0) glDeleteFramebuffers(1, &fb_tex.ms_fb);
}

void voutput_cv_set_multisampling(voutput_cv* me, int32_t level) {
    TDU_ASSERT(me->_first);
    if (level != 0 && level != 4) TDU_FATAL(TDU_ERR_NOT_SUPPORTED, "unsupported level %d", level);
    me->_multisampling = level != 0;
}

// The buffer must be a 'BGRA' picture of the first render's size.
static bool _cv_buffer_ok(voutput_cv* me, const pixel_buffer* pb) {
    // GL counts the row length in whole pixels, so the bytes per row must divide by 4. They may
    // exceed the picture's own, but not fall short: 1920 pixels need at least 7680.
    if (pb == nullptr || pb->format != PIXEL_FORMAT_BGRA || pb->planes[0].base == nullptr || pb->width <= 0 ||
        pb->height <= 0 || pb->planes[0].bytes_per_row % 4 != 0 ||
        pb->planes[0].bytes_per_row < static_cast<size_t>(pb->width) * 4) {
        tdu_log(k_mod, TDU_LOG_WARNING, "voutput_cv: buffer refused: not a 'BGRA' picture");
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "not a BGRA picture");
        return false;
    }
    if (!me->_first && (pb->width != me->fb_tex.width || pb->height != me->fb_tex.height)) {
        tdu_log(k_mod, TDU_LOG_WARNING,
                "voutput_cv: buffer refused: %d x %d differs from the first render's %d x %d", pb->width,
                pb->height, me->fb_tex.width, me->fb_tex.height);
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "buffer size changed");
        return false;
    }
    return true;
}

static int32_t _cv_render(voutput_cv* me, pixel_buffer* pb, voutput_fb_ref out, int32_t timestamp) {
    // Checked before any state changes, so a refused buffer neither fixes the size nor moves the
    // timestamp.
    if (!_cv_buffer_ok(me, pb)) return TDU_ERR_ILLEGAL_ARGUMENT;
    voutput_fb_tex& t = me->fb_tex;
    me->paint_timestamp = timestamp;
    {
        vgl_scope scope(me->native_context);
        if (me->_first) {
            me->_first = false;
            t.width = pb->width;
            t.height = pb->height;
            t.reverse = true;
            t.multisampled = me->_multisampling;
            glGenTextures(1, &t.tex);
            glBindTexture(GL_TEXTURE_2D, t.tex);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t.width, t.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         nullptr);
            // The default minification filter expects mipmaps; with the single level allocated
            // here the texture would be incomplete when sampled.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glBindTexture(GL_TEXTURE_2D, 0);
            uint32_t unused = 0;
            _make_fb(&t.fb, &unused, &t.depth_rb, 0, t.width, t.height, t.tex);
            // Without multisampling ms_fb stays 0, which makes _render_frame paint straight into
            // fb.
            if (t.multisampled) _make_fb(&t.ms_fb, &t.ms_rb, &t.ms_depth_rb, 4, t.width, t.height);
        }
        // Drawn flipped: GL's bottom row is the buffer's first row, the top
        // of the picture.
        out.reverse = true;
        _render_frame(me, t.fb, t.ms_fb, t.width, t.height, out);
        const int32_t x = out.clip ? out.x : 0, y = out.clip ? out.y : 0;
        const int32_t w = out.clip ? out.width : t.width, h = out.clip ? out.height : t.height;
        const size_t stride = pb->planes[0].bytes_per_row;
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // Makes GL step by the buffer's real row, padding included: 7744 bytes a row is a length
        // of 1936 pixels, even when only 1920 are read.
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
        // Reads just the painted rectangle into the same place in the buffer. With 7680 bytes a
        // row, x = 10 and y = 2 start at 2 * 7680 + 40 = 15400. GL_BGRA has GL reorder the
        // channels of the RGBA8 texture.
        glReadPixels(x, y, w, h, GL_BGRA, GL_UNSIGNED_BYTE,
                     pb->planes[0].base + static_cast<size_t>(y) * stride + x * 4);
        // Pixel store settings stay in the context, so a later read there would otherwise inherit
        // this row length.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        VCONTEXT_GL_CHECK();
        glFinish();
    }
    // The buffer is filled by now, so callbacks can use the finished picture.
    voutput_run_post_painting(me);
    return 0;
}

int32_t voutput_cv_render(voutput_cv* me, pixel_buffer* pb, int32_t timestamp) {
    voutput_fb_ref out;
    // A null buffer passes through with an empty size and is refused in _cv_render.
    if (pb != nullptr) {
        out.width = pb->width;
        out.height = pb->height;
    }
    return _cv_render(me, pb, out, timestamp);
}

int32_t voutput_cv_render_clipped(voutput_cv* me, pixel_buffer* pb, int32_t x, int32_t y, int32_t width,
                                  int32_t height, int32_t timestamp) {
    // Comparing with the width minus the rectangle's avoids the overflow that x + width could
    // cause. In a buffer 1920 wide, x = 1900 with width 30 is refused, as 1900 > 1890. A null
    // buffer is left for _cv_render to refuse.
    if (pb != nullptr &&
        (x < 0 || y < 0 || width <= 0 || height <= 0 || x > pb->width - width || y > pb->height - height)) {
        tdu_log(k_mod, TDU_LOG_WARNING, "voutput_cv: clip rectangle outside the buffer");
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "clip rectangle outside the buffer");
    }
    voutput_fb_ref out;
    out.x = x;
    out.y = y;
    out.width = width;
    out.height = height;
    out.clip = true;
    return _cv_render(me, pb, out, timestamp);
}
