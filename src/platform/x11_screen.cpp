#include "platform/x11_screen.hpp"

#include "foundation/tdu_net.hpp"

#include "platform/pixel_buffer_pool.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

const c3_class x11_grabber_class = {"x11_grabber", &c3_obj_class};

namespace {

// Xlib's handlers are process-wide; ours record the error for the thread that
// made the failing request (each grabber is used by one thread at a time), and
// never end the process as the library's defaults do.
thread_local int _x11_last_error = 0;

int _x11_on_error(Display*, XErrorEvent* ev) {
    _x11_last_error = ev->error_code ? ev->error_code : BadImplementation;
    return 0;
}

int _x11_on_io_error(Display*) {
    return 0;
}

void _x11_on_io_exit(Display*, void* ctx) {
    // The connection is gone; the display stays marked dead and every later
    // request returns at once, so the owner sees the loss at its next call.
    if (ctx) *static_cast<bool*>(ctx) = true;
}

void _x11_install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(_x11_on_error);
        XSetIOErrorHandler(_x11_on_io_error);
    });
}

Display* _x11_open(const char* display_name, bool* lost_flag) {
    _x11_install_handlers();
    if (!display_name) display_name = getenv("DISPLAY");
    if (!display_name || !*display_name) return nullptr;
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) return nullptr;
    XSetIOErrorExitHandler(dpy, _x11_on_io_exit, lost_flag);
    // The connection is a socket that Xlib writes with writev: a request
    // written in the moment the server exits raises SIGPIPE, which must come
    // back as a lost connection instead of ending the program.
    tdu_net_set_nosigpipe_mode(ConnectionNumber(dpy), true);
    return dpy;
}

int32_t _x11_monitors_of(Display* dpy, std::vector<x11_monitor>* out) {
    out->clear();
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    if (!mons || n <= 0) {
        // A server without RandR monitors: the whole screen is the one display.
        if (mons) XRRFreeMonitors(mons);
        x11_monitor m;
        m.name = "screen";
        m.id = static_cast<uint32_t>(XInternAtom(dpy, "screen", False));
        m.width = DisplayWidth(dpy, DefaultScreen(dpy));
        m.height = DisplayHeight(dpy, DefaultScreen(dpy));
        m.primary = true;
        out->push_back(m);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        x11_monitor m;
        char* name = XGetAtomName(dpy, mons[i].name);
        m.name = name ? name : "";
        if (name) XFree(name);
        m.id = static_cast<uint32_t>(mons[i].name);
        m.x = mons[i].x;
        m.y = mons[i].y;
        m.width = mons[i].width;
        m.height = mons[i].height;
        m.primary = mons[i].primary != 0;
        if (m.width > 0 && m.height > 0) out->push_back(m);
    }
    XRRFreeMonitors(mons);
    std::stable_partition(out->begin(), out->end(), [](const x11_monitor& m) { return m.primary; });
    return 0;
}

} // namespace

int32_t x11_list_monitors(const char* display_name, std::vector<x11_monitor>* out) {
    out->clear();
    bool lost = false;
    Display* dpy = _x11_open(display_name, &lost);
    if (!dpy) return TDU_ERR_NO_CONNECTION;
    int32_t st = _x11_monitors_of(dpy, out);
    XCloseDisplay(dpy);
    return st;
}

struct _x11_grabber_impl {
    Display* dpy = nullptr;
    bool lost = false;
    x11_monitor monitor;
    XShmSegmentInfo shm = {};
    XImage* image = nullptr;
    bool attached = false;
    c3_ref<pixel_buffer_pool> pool; // of the last output size
    int64_t made_by_old_pools = 0;
    int32_t grabs_since_check = 0;
    bool ss_suspended = false;

    ~_x11_grabber_impl() {
        if (dpy && !lost) {
            if (ss_suspended) XScreenSaverSuspend(dpy, False);
            if (attached) XShmDetach(dpy, &shm);
            XSync(dpy, False);
        }
        if (image) {
            image->data = nullptr; // the segment is not Xlib's to free
            XDestroyImage(image);
        }
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        if (dpy && !lost) {
            XCloseDisplay(dpy);
        } else if (dpy) {
            // After a connection loss Xlib may still hold the display's lock
            // for the thread that met the loss, and XCloseDisplay would wait
            // for it for ever: give back the socket and leave the small
            // Display record behind (a server dies once).
            ::close(ConnectionNumber(dpy));
        }
    }
};

x11_grabber::~x11_grabber() {
    delete impl;
}

int32_t x11_grabber_create(const char* display_name, const x11_monitor& monitor, c3_ref<x11_grabber>* out) {
    if (monitor.width <= 0 || monitor.height <= 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "empty monitor rectangle");
    auto* impl = new _x11_grabber_impl();
    auto g = c3_ref<x11_grabber>::adopt(new x11_grabber());
    g->impl = impl;
    impl->monitor = monitor;
    impl->dpy = _x11_open(display_name, &impl->lost);
    if (!impl->dpy) return TDU_ERR(TDU_ERR_NO_CONNECTION, "no X server");
    if (!XShmQueryExtension(impl->dpy))
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "X server without shared memory");
    int scr = DefaultScreen(impl->dpy);
    impl->image = XShmCreateImage(impl->dpy, DefaultVisual(impl->dpy, scr), DefaultDepth(impl->dpy, scr),
                                  ZPixmap, nullptr, &impl->shm, monitor.width, monitor.height);
    if (!impl->image) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "cannot make a shared-memory image");
    if (impl->image->bits_per_pixel != 32)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "screen depth of %d bits per pixel",
                       impl->image->bits_per_pixel);
    impl->shm.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(impl->image->bytes_per_line) * impl->image->height,
               IPC_CREAT | 0600);
    if (impl->shm.shmid < 0) return TDU_ERR(tdu_err_from_errno(), "shmget");
    impl->shm.shmaddr = static_cast<char*>(shmat(impl->shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when both sides detach,
    // also when this process dies.
    shmctl(impl->shm.shmid, IPC_RMID, nullptr);
    if (impl->shm.shmaddr == reinterpret_cast<char*>(-1)) return TDU_ERR(tdu_err_from_errno(), "shmat");
    impl->image->data = impl->shm.shmaddr;
    impl->shm.readOnly = False;
    _x11_last_error = 0;
    XShmAttach(impl->dpy, &impl->shm);
    XSync(impl->dpy, False);
    if (_x11_last_error || impl->lost)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "X server refused the shared memory");
    impl->attached = true;
    *out = std::move(g);
    return 0;
}

namespace {

// Whether the monitor still stands where and as large as it did.
bool _x11_monitor_unchanged(_x11_grabber_impl* impl) {
    std::vector<x11_monitor> now;
    _x11_monitors_of(impl->dpy, &now);
    for (const auto& m : now) {
        if (m.id == impl->monitor.id)
            return m.x == impl->monitor.x && m.y == impl->monitor.y && m.width == impl->monitor.width &&
                   m.height == impl->monitor.height;
    }
    return false;
}

} // namespace

int32_t x11_grabber_grab(x11_grabber* g, int32_t out_width, int32_t out_height, c3_ref<pixel_buffer>* out) {
    _x11_grabber_impl* impl = g->impl;
    const x11_monitor& m = impl->monitor;
    if (impl->lost) return TDU_ERR_NO_CONNECTION;
    if (out_width <= 0 || out_height <= 0) {
        out_width = m.width;
        out_height = m.height;
    }
    // Monitors change rarely; looking once a second keeps the round trip off
    // most frames while a resized display still stops within a second.
    if (impl->grabs_since_check++ % 30 == 0 && !_x11_monitor_unchanged(impl))
        return impl->lost ? TDU_ERR_NO_CONNECTION : TDU_ERR_ILLEGAL_STATE;

    _x11_last_error = 0;
    Bool ok = XShmGetImage(impl->dpy, DefaultRootWindow(impl->dpy), impl->image, m.x, m.y, AllPlanes);
    if (impl->lost) return TDU_ERR_NO_CONNECTION;
    if (!ok || _x11_last_error) return TDU_ERR_ILLEGAL_STATE; // the rectangle no longer lies on the screen

    const pixel_buffer_pool_attributes* attrs =
        impl->pool ? pixel_buffer_pool_get_attributes(impl->pool.get()) : nullptr;
    if (!attrs || attrs->width != out_width || attrs->height != out_height) {
        if (impl->pool) impl->made_by_old_pools += pixel_buffer_pool_get_created_count(impl->pool.get());
        pixel_buffer_pool_attributes a{PIXEL_FORMAT_BGRA, out_width, out_height, {}};
        int32_t st = pixel_buffer_pool_create(&a, &impl->pool);
        if (st < 0) return st;
    }
    c3_ref<pixel_buffer> pb;
    int32_t st = pixel_buffer_pool_create_pixel_buffer(impl->pool.get(), &pb);
    if (st < 0) return st;
    pixel_buffer_lock_base_address(pb.get(), 0);
    auto* src = reinterpret_cast<const uint8_t*>(impl->image->data);
    uint8_t* dst = pixel_buffer_get_base_address(pb.get());
    int dst_stride = static_cast<int>(pixel_buffer_get_bytes_per_row(pb.get()));
    // On a 24-bit-depth server the fourth byte is padding; the converters
    // and encoders downstream ignore alpha.
    if (out_width == m.width && out_height == m.height)
        libyuv::ARGBCopy(src, impl->image->bytes_per_line, dst, dst_stride, m.width, m.height);
    else
        libyuv::ARGBScale(src, impl->image->bytes_per_line, m.width, m.height, dst, dst_stride, out_width,
                          out_height, libyuv::kFilterBox);
    pixel_buffer_unlock_base_address(pb.get(), 0);
    *out = std::move(pb);
    return 0;
}

int64_t x11_grabber_buffers_made(x11_grabber* g) {
    _x11_grabber_impl* impl = g->impl;
    return impl->made_by_old_pools + (impl->pool ? pixel_buffer_pool_get_created_count(impl->pool.get()) : 0);
}

int32_t x11_grabber_suspend_screensaver(x11_grabber* g, bool suspend) {
    _x11_grabber_impl* impl = g->impl;
    if (impl->lost) return TDU_ERR_NO_CONNECTION;
    int ev = 0, err = 0;
    if (!XScreenSaverQueryExtension(impl->dpy, &ev, &err)) return TDU_ERR_NOT_SUPPORTED;
    if (impl->ss_suspended == suspend) return 0;
    XScreenSaverSuspend(impl->dpy, suspend ? True : False);
    XFlush(impl->dpy);
    impl->ss_suspended = suspend;
    return 0;
}
