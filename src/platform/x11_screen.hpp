// The displays of an X server: its XRandR monitors, and a grabber that takes
// one monitor's rectangle out of the root window through MIT shared memory
// into pooled BGRA pixel buffers, scaled to the size the caller asks for. At
// the monitor's own size the server writes straight into the buffer handed
// on (no copy).
//
// Every grabber has a display connection of its own, so grabbers of several
// monitors run on their own threads without sharing Xlib state. X protocol
// errors and a lost connection never end the process: they come back as
// error codes from the call that met them.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct x11_monitor {
    std::string name; // the monitor's XRandR name ("screen", "MON-L", an output name)
    uint32_t id = 0;  // the atom of that name: stable for the server's life
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool primary = false;
};

// The active monitors of the X server named by display_name (NULL: $DISPLAY),
// primary first, then in the server's order. 0, or TDU_ERR_NO_CONNECTION when
// no X server can be reached (no name, refused, not running).
int32_t x11_list_monitors(const char* display_name, std::vector<x11_monitor>* out);

// Whether the X server display_name (NULL: $DISPLAY) is XWayland, whose root
// window shows the X clients' windows only (black where Wayland windows
// are). Known by the XWAYLAND extension (Xwayland 23.1 and later) or by RandR
// outputs named "XWAYLAND<n>" (the names every Xwayland gives its outputs
// when the compositor names none). 1 when it is, 0 when it is not,
// TDU_ERR_NO_CONNECTION when no X server can be reached.
int32_t x11_server_is_xwayland(const char* display_name);

extern const c3_class x11_grabber_class;

struct _x11_grabber_impl;

// Used by one thread at a time.
struct x11_grabber : c3_obj {
    _x11_grabber_impl* impl = nullptr; // owned

    x11_grabber() { clazz = &x11_grabber_class; }
    ~x11_grabber() override;
};

// A grabber of the rectangle of monitor on the server display_name (NULL:
// $DISPLAY). TDU_ERR_NO_CONNECTION without a server, TDU_ERR_NOT_SUPPORTED
// when the server lacks shared memory, TDU_ERR_ILLEGAL_ARGUMENT for an empty
// rectangle.
int32_t x11_grabber_create(const char* display_name, const x11_monitor& monitor, c3_ref<x11_grabber>* out);

// The monitor's current picture in a BGRA buffer of out_width x out_height
// (the monitor's size when either is 0), scaled with a box filter when the
// sizes differ. Buffers come from a pool: at the monitor's size, shared-
// memory images that the server fills directly and that return to the pool
// when their last user lets go (the pool grows while all are held), at other
// sizes one kept for the last size. No allocation per frame once warm; a
// buffer may outlive its grabber. TDU_ERR_NO_CONNECTION when the
// server went away; TDU_ERR_ILLEGAL_STATE when the monitor is no longer what
// the grabber was made for (it was removed, moved or resized, or the screen
// shrank under it): the capture must stop.
int32_t x11_grabber_grab(x11_grabber* g, int32_t out_width, int32_t out_height, c3_ref<pixel_buffer>* out);

// Pixel buffers the grabber has made since its creation. Once warm, a grab
// reuses a buffer its caller has let go of, so the count stays put.
int64_t x11_grabber_buffers_made(x11_grabber* g);

// Holds off (true) or allows again (false) the server's screen saver and
// display power saving. Suspending twice needs one release: the call is a
// switch, not a count. 0, or TDU_ERR_NOT_SUPPORTED when the server lacks the
// screen-saver extension.
int32_t x11_grabber_suspend_screensaver(x11_grabber* g, bool suspend);
