#include "platform/x11_screen.hpp"

#include "foundation/tdu_net.hpp"

#include "platform/pixel_buffer_pool.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

int32_t x11_server_is_xwayland(const char* display_name) {
    bool lost = false;
    Display* dpy = _x11_open(display_name, &lost);
    if (!dpy) return TDU_ERR_NO_CONNECTION;
    int opcode = 0, event = 0, error = 0;
    bool xwayland = XQueryExtension(dpy, "XWAYLAND", &opcode, &event, &error);
    if (!xwayland) {
        // Older Xwayland releases (Debian 12's 22.1) lack the extension.
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
        for (int i = 0; res && i < res->noutput && !xwayland; i++) {
            XRROutputInfo* out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
            if (out && out->name && strncmp(out->name, "XWAYLAND", 8) == 0) xwayland = true;
            if (out) XRRFreeOutputInfo(out);
        }
        if (res) XRRFreeScreenResources(res);
    }
    XCloseDisplay(dpy);
    return xwayland ? 1 : 0;
}

namespace {

// A shared-memory image of the monitor's size that the server writes into.
struct _x11_shm_image {
    XShmSegmentInfo shm = {};
    XImage* image = nullptr;
    bool attached = false;
};

int32_t _x11_shm_image_make(Display* dpy, bool* lost, int32_t width, int32_t height, _x11_shm_image* out) {
    int scr = DefaultScreen(dpy);
    out->image = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr,
                                 &out->shm, width, height);
    if (!out->image) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "cannot make a shared-memory image");
    if (out->image->bits_per_pixel != 32)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "screen depth of %d bits per pixel",
                       out->image->bits_per_pixel);
    out->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(out->image->bytes_per_line) * out->image->height,
                            IPC_CREAT | 0600);
    if (out->shm.shmid < 0) return TDU_ERR(tdu_err_from_errno(), "shmget");
    out->shm.shmaddr = static_cast<char*>(shmat(out->shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when both sides detach,
    // also when this process dies.
    shmctl(out->shm.shmid, IPC_RMID, nullptr);
    if (out->shm.shmaddr == reinterpret_cast<char*>(-1)) return TDU_ERR(tdu_err_from_errno(), "shmat");
    out->image->data = out->shm.shmaddr;
    out->shm.readOnly = False;
    _x11_last_error = 0;
    XShmAttach(dpy, &out->shm);
    XSync(dpy, False);
    if (_x11_last_error || *lost) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "X server refused the shared memory");
    out->attached = true;
    return 0;
}

// dpy is NULL when the connection is gone or closed: the server has let go
// of the segment then.
void _x11_shm_image_free(Display* dpy, _x11_shm_image* im) {
    if (dpy && im->attached) XShmDetach(dpy, &im->shm);
    if (im->image) {
        im->image->data = nullptr; // the segment is not Xlib's to free
        XDestroyImage(im->image);
        im->image = nullptr;
    }
    if (im->shm.shmaddr && im->shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(im->shm.shmaddr);
    im->shm.shmaddr = nullptr;
}

struct _x11_shm_pool;

// One image of the pool; while a pixel buffer wraps it, the slot keeps the
// pool alive.
struct _x11_shm_slot {
    _x11_shm_image im;
    std::shared_ptr<_x11_shm_pool> pool;
};

// Full-size grabs go straight into pooled shared-memory images that are
// handed on as the pixel buffers themselves. A slot returns to the pool when
// its buffer dies (on whatever thread let go of it last); while every slot
// is out, the pool grows. Once the grabber is gone, slots that come back are
// freed.
struct _x11_shm_pool {
    std::mutex m;
    std::vector<_x11_shm_slot*> idle;
    bool closed = false;
    int64_t made = 0; // grabber thread only
};

void _x11_slot_release(void* ctx) {
    auto* slot = static_cast<_x11_shm_slot*>(ctx);
    std::shared_ptr<_x11_shm_pool> pool = std::move(slot->pool);
    std::unique_lock<std::mutex> lock(pool->m);
    if (!pool->closed) {
        pool->idle.push_back(slot);
        return;
    }
    lock.unlock();
    // The grabber's connection is closed: the server no longer holds the segment.
    _x11_shm_image_free(nullptr, &slot->im);
    delete slot;
}

} // namespace

struct _x11_grabber_impl {
    Display* dpy = nullptr;
    bool lost = false;
    x11_monitor monitor;
    _x11_shm_image scratch;                                                   // scaled grabs land here first
    std::shared_ptr<_x11_shm_pool> slots = std::make_shared<_x11_shm_pool>(); // full-size grabs
    c3_ref<pixel_buffer_pool> pool; // of the last scaled output size
    int64_t made_by_old_pools = 0;
    int32_t grabs_since_check = 0;
    bool ss_suspended = false;

    ~_x11_grabber_impl() {
        Display* live = dpy && !lost ? dpy : nullptr;
        std::vector<_x11_shm_slot*> idle;
        {
            std::lock_guard<std::mutex> lock(slots->m);
            slots->closed = true;
            idle.swap(slots->idle);
        }
        for (_x11_shm_slot* slot : idle) {
            _x11_shm_image_free(live, &slot->im);
            delete slot;
        }
        if (live) {
            if (ss_suspended) XScreenSaverSuspend(dpy, False);
            if (scratch.attached) XShmDetach(dpy, &scratch.shm);
            XSync(dpy, False);
        }
        scratch.attached = false;
        _x11_shm_image_free(nullptr, &scratch);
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
    int32_t st = _x11_shm_image_make(impl->dpy, &impl->lost, monitor.width, monitor.height, &impl->scratch);
    if (st < 0) return st;
    *out = std::move(g);
    return 0;
}

namespace {

// A full-size grab: the server writes into an idle pooled image, which is
// handed on as it is (on a 24-bit-depth server the fourth byte is padding;
// the converters and encoders downstream ignore alpha).
int32_t _x11_grab_full(_x11_grabber_impl* impl, c3_ref<pixel_buffer>* out) {
    const x11_monitor& m = impl->monitor;
    _x11_shm_slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl->slots->m);
        if (!impl->slots->idle.empty()) {
            slot = impl->slots->idle.back();
            impl->slots->idle.pop_back();
        }
    }
    if (!slot) {
        slot = new _x11_shm_slot();
        int32_t st = _x11_shm_image_make(impl->dpy, &impl->lost, m.width, m.height, &slot->im);
        if (st < 0) {
            _x11_shm_image_free(impl->lost ? nullptr : impl->dpy, &slot->im);
            delete slot;
            return impl->lost ? TDU_ERR_NO_CONNECTION : st;
        }
        impl->slots->made++;
    }
    _x11_last_error = 0;
    Bool ok = XShmGetImage(impl->dpy, DefaultRootWindow(impl->dpy), slot->im.image, m.x, m.y, AllPlanes);
    if (impl->lost || !ok || _x11_last_error) {
        std::lock_guard<std::mutex> lock(impl->slots->m);
        impl->slots->idle.push_back(slot);
        // A failed grab means the rectangle no longer lies on the screen.
        return impl->lost ? TDU_ERR_NO_CONNECTION : TDU_ERR_ILLEGAL_STATE;
    }
    slot->pool = impl->slots;
    int32_t st = pixel_buffer_create_with_bytes(PIXEL_FORMAT_BGRA, m.width, m.height, slot->im.image->data,
                                                static_cast<size_t>(slot->im.image->bytes_per_line),
                                                _x11_slot_release, slot, out);
    if (st < 0) _x11_slot_release(slot); // not wrapped: back to the pool at once
    return st;
}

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

    if (out_width == m.width && out_height == m.height) return _x11_grab_full(impl, out);

    _x11_last_error = 0;
    Bool ok = XShmGetImage(impl->dpy, DefaultRootWindow(impl->dpy), impl->scratch.image, m.x, m.y, AllPlanes);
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
    auto* src = reinterpret_cast<const uint8_t*>(impl->scratch.image->data);
    uint8_t* dst = pixel_buffer_get_base_address(pb.get());
    int dst_stride = static_cast<int>(pixel_buffer_get_bytes_per_row(pb.get()));
    libyuv::ARGBScale(src, impl->scratch.image->bytes_per_line, m.width, m.height, dst, dst_stride, out_width,
                      out_height, libyuv::kFilterBox);
    pixel_buffer_unlock_base_address(pb.get(), 0);
    *out = std::move(pb);
    return 0;
}

int64_t x11_grabber_buffers_made(x11_grabber* g) {
    _x11_grabber_impl* impl = g->impl;
    return impl->made_by_old_pools + impl->slots->made +
           (impl->pool ? pixel_buffer_pool_get_created_count(impl->pool.get()) : 0);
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
