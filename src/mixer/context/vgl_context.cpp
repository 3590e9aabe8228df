/*
 * Wraps EGL for contexts that draw without a surface. vgl_shared_pixel_format fills g_factory
 * once; releasing, switching and clearing read the display from there, so the factory has to exist
 * before a context is released or made current. The debug callback sits in two atomics, read when
 * a context is created and again when one is made current. Failure to create or switch a context
 * ends the process with the EGL error name.
 */
#include "mixer/context/vgl_context.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <atomic>

namespace {

tdu_once g_factory_once;
vgl_context_factory g_factory;

std::atomic<vgl_debug_fn> g_debug_fn{nullptr};
std::atomic<const void*> g_debug_user{nullptr};

const char* _egl_error_name(EGLint e) {
    switch (e) {
    case EGL_SUCCESS:
        return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
        return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
        return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
        return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
        return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
        return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
        return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE:
        return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY:
        return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
        return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP:
        return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW:
        return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER:
        return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
        return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST:
        return "EGL_CONTEXT_LOST";
    default:
        return "unknown EGL error";
    }
}

[[noreturn]] void _egl_fatal(const char* what) {
    // Must be the first EGL call after the failure: eglGetError reports on the thread's latest EGL
    // call and resets the error.
    EGLint e = eglGetError();
    TDU_FATAL(TDU_ERR_SYSTEM, "vgl: %s (%s, 0x%04x)", what, _egl_error_name(e), static_cast<unsigned>(e));
    __builtin_unreachable();
}

void _make_factory() {
    // An extension entry point, so it is looked up at run time.
    auto get_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_display == nullptr) _egl_fatal("no EGL display: eglGetPlatformDisplayEXT is missing");
    EGLDisplay dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY) _egl_fatal("no EGL display on the surfaceless platform");
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(dpy, &major, &minor)) _egl_fatal("cannot initialise the EGL display");
    // No surface: the default surface type (window) would match no config.
    const EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    // eglChooseConfig also succeeds when nothing matches, hence the separate test of n.
    if (!eglChooseConfig(dpy, attrs, &config, 1, &n) || n < 1) _egl_fatal("no EGL config for OpenGL");
    // Stored only after every step has succeeded, so a non-null display is an initialised one.
    g_factory.display = dpy;
    g_factory.config = config;
}

// Works on the current context, so it must follow eglMakeCurrent. Synchronous output runs the
// callback inside the GL call that caused it, on the same thread.
void _install_debug(vgl_debug_fn fn) {
    glEnable(GL_DEBUG_OUTPUT);
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDebugMessageCallback(reinterpret_cast<GLDEBUGPROC>(fn), g_debug_user.load());
}

} // namespace

vgl_context_factory* vgl_shared_pixel_format() {
    tdu_once_run(g_factory_once, _make_factory);
    return &g_factory;
}

vgl_context vgl_context_create(vgl_context_factory* factory, vgl_context share) {
    TDU_ASSERT(factory != nullptr && factory->display != nullptr);
    // The bound API is per-thread state that starts as OpenGL ES, so the functions here bind it
    // anew before they use a context.
    if (!eglBindAPI(EGL_OPENGL_API)) _egl_fatal("cannot bind the OpenGL API");
    // Debug is fixed at creation. A callback set later is still installed, but GL may report
    // little in a context made without it.
    const bool debug = g_debug_fn.load() != nullptr;
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION,
                            3,
                            EGL_CONTEXT_MINOR_VERSION,
                            2,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                            EGL_CONTEXT_OPENGL_DEBUG,
                            debug ? EGL_TRUE : EGL_FALSE,
                            EGL_NONE};
    EGLContext ctx =
        eglCreateContext(factory->display, factory->config,
                         share != nullptr ? static_cast<EGLContext>(share) : EGL_NO_CONTEXT, attrs);
    if (ctx == EGL_NO_CONTEXT) _egl_fatal("no GL context");
    return ctx;
}

void vgl_context_release(vgl_context ctx) {
    if (ctx == nullptr) return;
    // EGL puts off the destruction of a context that is still current until it no longer is.
    eglDestroyContext(g_factory.display, static_cast<EGLContext>(ctx));
}

void vgl_context_make_current(vgl_context ctx) {
    TDU_ASSERT(ctx != nullptr);
    eglBindAPI(EGL_OPENGL_API);
    // With no surface there is no default framebuffer, so drawing has to go to framebuffer
    // objects.
    if (!eglMakeCurrent(g_factory.display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(ctx))) {
        _egl_fatal("cannot make the GL context current");
    }
    // The callback is state of the context, not of the thread, so it is installed at each switch.
    if (vgl_debug_fn fn = g_debug_fn.load()) _install_debug(fn);
}

void vgl_context_clear_current() {
    // Without a display no context of this factory can be current.
    if (g_factory.display == nullptr) return;
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(g_factory.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

vgl_context vgl_context_get_current() {
    eglBindAPI(EGL_OPENGL_API);
    EGLContext c = eglGetCurrentContext();
    return c == EGL_NO_CONTEXT ? nullptr : c;
}

void vgl_set_debug_callback(vgl_debug_fn fn, const void* user) {
    // The user pointer goes first: a thread that loads the new function then finds its user
    // pointer in place.
    g_debug_user.store(user);
    g_debug_fn.store(fn);
}
