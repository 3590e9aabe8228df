// The platform GL context of the mixer: one process-wide display and config
// (EGL, surfaceless platform), contexts that share their objects with a given
// context, and making a context current on the calling thread or clearing it.
//
// Contexts are OpenGL 3.2 core profile without the forward-compatible bit
// (with it, wide lines are an error). A context may be current on one thread
// at a time; the mixer gives every thread that does GL work a context of its
// own, all sharing one object space.
#pragma once

#include <cstdint>

// The display and the config every context is made from.
struct vgl_context_factory {
    void* display = nullptr; // EGLDisplay
    void* config = nullptr;  // EGLConfig, with EGL_OPENGL_BIT
};

// A GL context (an EGLContext), owned by whoever created it.
typedef void* vgl_context;

// The process-wide factory, made on the first call (concurrent first calls
// wait for it) and never released. No display or no config is fatal.
vgl_context_factory* vgl_shared_pixel_format();

// A new context sharing textures, buffers and programs with `share` (NULL:
// with nothing). Failure is fatal.
vgl_context vgl_context_create(vgl_context_factory* factory, vgl_context share);
void vgl_context_release(vgl_context ctx);
// Makes `ctx` current on the calling thread, without a surface.
void vgl_context_make_current(vgl_context ctx);
void vgl_context_clear_current();
// The context current on the calling thread, or NULL.
vgl_context vgl_context_get_current();

// Puts back, at its end, the context the calling thread had current when it
// began: an entry point may be called from a thread that paints in a context
// of its own.
class vgl_scope {
  public:
    explicit vgl_scope(vgl_context ctx) : prev_(vgl_context_get_current()) {
        if (ctx != nullptr && ctx != prev_) vgl_context_make_current(ctx);
    }
    ~vgl_scope() {
        if (prev_ != nullptr) {
            if (vgl_context_get_current() != prev_) vgl_context_make_current(prev_);
        } else {
            vgl_context_clear_current();
        }
    }
    vgl_scope(const vgl_scope&) = delete;
    vgl_scope& operator=(const vgl_scope&) = delete;

  private:
    vgl_context prev_;
};

// ---- for tests ---------------------------------------------------------------
// While set, every context made current gets this function as its GL debug
// message callback (synchronous output), and new contexts are debug contexts.
// The function has the GLDEBUGPROC signature.
typedef void (*vgl_debug_fn)(uint32_t source, uint32_t type, uint32_t id, uint32_t severity, int32_t length,
                             const char* message, const void* user);
void vgl_set_debug_callback(vgl_debug_fn fn, const void* user);
