/*
 * Finds V4L2 cameras, opens one, sets its format, frame interval and controls, and streams its
 * pictures as NV12 pixel buffers. v4l2_camera_open reads the formats and sizes that
 * v4l2_camera_set_format later checks against; the format must be settled before
 * v4l2_camera_start, which reads it back from the device. Start maps the driver's buffers and runs
 * a capture thread that dequeues a buffer, converts it into a pooled picture, calls the frame
 * callback and queues the buffer again. The camera's lock guards its streaming pointer and the
 * device calls of the setters and getters, while the thread works without it. v4l2_camera_stop
 * ends the capture both from outside and from within a callback.
 */
#include "platform/v4l2_camera.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_thread.hpp"
#include "platform/pixel_buffer_pool.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <thread>

const c3_class v4l2_camera_class = {"v4l2_camera", &c3_obj_class};

namespace {

// The upper bound for the scan in v4l2_camera_list, which tries /dev/video0 to /dev/video255.
constexpr int MAX_NODES = 256; // the minors of the video major
// A request only: the driver may grant another number, so v4l2_camera_start loops over the count
// it gets back and accepts two or more.
constexpr uint32_t BUFFER_COUNT = 4;

// 0 or the errno of the ioctl; interrupted calls are repeated.
int _xioctl(int fd, unsigned long request, void* arg) {
    // Returning errno as the result lets callers close descriptors or log before they use it,
    // without the code being overwritten.
    for (;;) {
        if (ioctl(fd, request, arg) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// V4L2 text fields are fixed-size arrays; strnlen keeps the read inside the array even when the
// text fills it without a terminating zero.
std::string _text(const uint8_t* s, size_t n) {
    return std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), n));
}

// capabilities describes the whole physical device, device_caps just the opened node. A webcam's
// metadata node can thus show video capture in the first but not in the second, so the node's own
// set is preferred when the driver supplies it.
uint32_t _node_caps(const v4l2_capability& cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// Both bits are required because frames are taken through memory-mapped streaming and the
// single-planar capture type; a node that offers only read() or multi-planar capture is turned
// down.
bool _is_camera(uint32_t caps) {
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// Holds the lock for a scope, so the many early error returns below release it too.
struct cs_guard {
    tdu_cs* cs;
    explicit cs_guard(tdu_cs* c) : cs(c) { tdu_cs_enter(cs); }
    ~cs_guard() { tdu_cs_leave(cs); }
};

// Lists the frame intervals for one format and size as min/max pairs in seconds per frame. A
// discrete 1/30 is stored as {1/30, 1/30}; a range from 1/30 to 1/5 becomes one entry, its minimum
// being the fastest rate. The driver signals the end of the list with an error, so a device that
// cannot enumerate gives an empty list.
std::vector<v4l2_camera_interval_range> _read_intervals(int fd, uint32_t pixelformat, uint32_t w,
                                                        uint32_t h) {
    std::vector<v4l2_camera_interval_range> out;
    for (uint32_t i = 0;; i++) {
        v4l2_frmivalenum e = {};
        e.index = i;
        e.pixel_format = pixelformat;
        e.width = w;
        e.height = h;
        if (_xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) break;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            v4l2_camera_interval d = {e.discrete.numerator, e.discrete.denominator};
            out.push_back({d, d});
        } else {
            out.push_back({{e.stepwise.min.numerator, e.stepwise.min.denominator},
                           {e.stepwise.max.numerator, e.stepwise.max.denominator}});
            break; // a range is the only entry
        }
    }
    return out;
}

// Lists the sizes for one format with their intervals. A range is reduced to its two ends, the
// largest first: 320x240 up to 1920x1080 yields 1920x1080 and 320x240, and nothing between them.
std::vector<v4l2_camera_frame_size> _read_sizes(int fd, uint32_t pixelformat) {
    std::vector<v4l2_camera_frame_size> out;
    auto add = [&](uint32_t w, uint32_t h) {
        v4l2_camera_frame_size s;
        s.width = static_cast<int32_t>(w);
        s.height = static_cast<int32_t>(h);
        s.intervals = _read_intervals(fd, pixelformat, w, h);
        out.push_back(std::move(s));
    };
    for (uint32_t i = 0;; i++) {
        v4l2_frmsizeenum e = {};
        e.index = i;
        e.pixel_format = pixelformat;
        if (_xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) != 0) break;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            add(e.discrete.width, e.discrete.height);
        } else {
            add(e.stepwise.max_width, e.stepwise.max_height);
            // Equal ends would list the same size twice.
            if (e.stepwise.min_width != e.stepwise.max_width ||
                e.stepwise.min_height != e.stepwise.max_height)
                add(e.stepwise.min_width, e.stepwise.min_height);
            break;
        }
    }
    return out;
}

// Walks formats, then sizes, then intervals, with one driver query per entry. Formats that cannot
// be converted are listed as well; v4l2_camera_start is where they are refused.
std::vector<v4l2_camera_format> _read_formats(int fd) {
    std::vector<v4l2_camera_format> out;
    for (uint32_t i = 0;; i++) {
        v4l2_fmtdesc d = {};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (_xioctl(fd, VIDIOC_ENUM_FMT, &d) != 0) break;
        v4l2_camera_format f;
        f.pixelformat = d.pixelformat;
        f.description = _text(d.description, sizeof d.description);
        f.compressed = (d.flags & V4L2_FMT_FLAG_COMPRESSED) != 0;
        f.sizes = _read_sizes(fd, d.pixelformat);
        out.push_back(std::move(f));
    }
    return out;
}

// These are the formats that stream::deliver has a case for. The two must be changed together,
// since a format accepted here without a case there would have its frames dropped.
bool _convertible(uint32_t pixelformat) {
    return pixelformat == V4L2_PIX_FMT_YUYV || pixelformat == V4L2_PIX_FMT_MJPEG ||
           pixelformat == V4L2_PIX_FMT_NV12;
}

} // namespace

// ---- streaming ---------------------------------------------------------------

struct v4l2_camera::stream {
    // MAP_FAILED, not null, marks an unmapped entry, as that is what mmap returns on failure.
    struct mapping {
        void* base = MAP_FAILED;
        size_t length = 0;
    };

    // The state of one capture run. v4l2_camera_start fills it before the thread begins;
    // afterwards the thread reads it without a lock, and v4l2_camera_stop frees it after joining,
    // or the thread does so itself once detached.
    v4l2_camera* cam = nullptr; // not owned: the camera owns the stream
    std::thread thread;
    int wake_fd = -1; // eventfd: written to stop the thread
    // Indexed by the driver's buffer number: start maps the buffers in index order, and deliver
    // looks them up with the index of the dequeued buffer.
    std::vector<mapping> maps;
    uint32_t pixelformat = 0;
    int32_t width = 0, height = 0;
    uint32_t bytes_per_line = 0;
    c3_ref<pixel_buffer_pool> pool;
    v4l2_camera_frame_fn on_frame;
    v4l2_camera_error_fn on_error;
    // Limits the warning to the first bad frame of a run, as a faulty cable or mode could spoil
    // many in a row.
    bool bad_frame_logged = false;
    // Set when a callback stopped the capture: the thread then touches
    // nothing of the camera any more and deletes the stream when it ends.
    std::atomic<bool> detached{false};

    void run();
    bool deliver(const v4l2_buffer& b);
};

namespace {

// Gives the capture time in microseconds. A driver stamp is used only if it is flagged as
// monotonic; one from another or unknown clock could not be compared, so the current time stands
// in for it.
int64_t _frame_time_us(const v4l2_buffer& b) {
    if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        // The widening comes before the multiplication, so the seconds cannot overflow a narrower
        // type: 12 s and 345678 us give 12345678000 ns.
        uint64_t ns = static_cast<uint64_t>(b.timestamp.tv_sec) * 1000000000ull +
                      static_cast<uint64_t>(b.timestamp.tv_usec) * 1000ull;
        return tdu_apl_mach_abs_time_to_us(ns);
    }
    return tdu_mtime_us();
}

// Unmaps first and then asks for zero buffers, which makes the driver free them; it may refuse
// while mappings still exist. Streaming must be over or not yet begun, and no code may still read
// the mapped memory. An empty maps vector is fine, as when start got too few buffers.
void _release_buffers(int fd, std::vector<v4l2_camera::stream::mapping>& maps) {
    for (auto& m : maps)
        if (m.base != MAP_FAILED) munmap(m.base, m.length);
    maps.clear();
    v4l2_requestbuffers rb = {};
    rb.count = 0;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    _xioctl(fd, VIDIOC_REQBUFS, &rb); // fails harmlessly on a lost device
}

} // namespace

// Converts one dequeued buffer and hands it on; false when the frame is bad.
bool v4l2_camera::stream::deliver(const v4l2_buffer& b) {
    // The driver sets this flag when the data may be corrupt, though the buffer itself can be used
    // again, so the caller still requeues it.
    if (b.flags & V4L2_BUF_FLAG_ERROR) return false;
    const uint8_t* src = static_cast<const uint8_t*>(maps[b.index].base);
    const size_t used = b.bytesused;
    c3_ref<pixel_buffer> pb;
    // The picture is a separate pooled buffer, so a receiver that holds on to it does not keep a
    // driver buffer from being queued again.
    if (pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb) != 0) return false;
    pixel_buffer_lock_base_address(pb.get(), 0);
    uint8_t* y = pixel_buffer_get_base_address_of_plane(pb.get(), 0);
    uint8_t* uv = pixel_buffer_get_base_address_of_plane(pb.get(), 1);
    int ys = static_cast<int>(pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 0));
    int uvs = static_cast<int>(pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 1));
    int r = -1;
    switch (pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        // Short frames are rejected before the conversion, which would otherwise read beyond the
        // received data. At 640x480 with 1280 bytes per line, 614400 bytes are needed.
        if (used >= static_cast<size_t>(bytes_per_line) * height)
            r = libyuv::YUY2ToNV12(src, static_cast<int>(bytes_per_line), y, ys, uv, uvs, width, height);
        break;
    case V4L2_PIX_FMT_NV12:
        // Luma plus half as much chroma: 640 bytes per line and 480 rows need 307200 * 3 / 2 =
        // 460800 bytes.
        if (used >= static_cast<size_t>(bytes_per_line) * height * 3 / 2) {
            libyuv::CopyPlane(src, static_cast<int>(bytes_per_line), y, ys, width, height);
            // The interleaved chroma plane follows the luma rows directly. For 640x480 it starts
            // at byte 307200 and has 240 rows of 640 bytes, because one two-byte UV pair serves
            // two pixels across.
            libyuv::CopyPlane(src + static_cast<size_t>(bytes_per_line) * height,
                              static_cast<int>(bytes_per_line), uv, uvs, (width + 1) / 2 * 2,
                              (height + 1) / 2);
            r = 0;
        }
        break;
    case V4L2_PIX_FMT_MJPEG:
        // A compressed frame has no fixed size to test against; the decoder gets the received
        // length and reports broken data through its result.
        r = libyuv::MJPGToNV12(src, used, y, ys, uv, uvs, width, height, width, height);
        break;
    default:
        break;
    }
    pixel_buffer_unlock_base_address(pb.get(), 0);
    if (r != 0) return false;
    // Comes after the unlock and as the last use of the stream here: the callback may stop the
    // capture, which unmaps the source buffers, and may even release the camera. The picture is
    // lent for the call, as the local reference ends on return.
    on_frame(pb.get(), _frame_time_us(b), b.sequence);
    return true;
}

// The thread's loop: wait, dequeue, deliver, requeue. It ends on a wake-up, on a stop from a
// callback or on a device error. After an error the camera still counts as streaming until
// v4l2_camera_stop collects the thread.
void v4l2_camera::stream::run() {
    tdu_thread_set_os_name("v4l2 capture");
    // Copied once, so the loop need not go through the camera for it.
    const int fd = cam->fd;
    int32_t error = 0;
    for (;;) {
        // Waits without a timeout on both the device and the eventfd, so a stop is noticed even
        // when the camera delivers no frames.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            error = tdu_err_from_errno();
            break;
        }
        // Checked before the device, so a stop wins over a frame that is ready at the same moment.
        // The owner is waiting in join and frees the stream.
        if (p[1].revents) return; // stopped by the owner
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
        v4l2_buffer b = {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        int e = _xioctl(fd, VIDIOC_DQBUF, &b);
        // The descriptor is non-blocking, so a wake-up with no finished buffer gives EAGAIN and is
        // just waited out. With an error flag set, poll would return at once again and the loop
        // would spin.
        if (e == EAGAIN && !(p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        if (e) {
            // A poll error with nothing to dequeue: ENODEV when the device went
            // away; anything else also ends the capture.
            error = tdu_err_from_sys(e == EAGAIN ? EIO : e);
            break;
        }
        // deliver uses the index unchecked to find the mapping, so it has to be tested here.
        if (b.index >= maps.size()) {
            error = TDU_ERR_IO;
            break;
        }
        bool delivered = deliver(b);
        // The callback stopped the capture and the driver buffers are gone, so this one must not
        // be queued again. The camera may be gone as well, and no member may be touched after the
        // delete.
        if (detached) {
            delete this;
            return;
        }
        if (!delivered && !bad_frame_logged) {
            bad_frame_logged = true;
            TDU_LOG_LIMITED("v4l2_camera", TDU_LOG_WARNING,
                            "v4l2_camera: WARNING: %s: bad frame of %u bytes dropped", cam->info.path.c_str(),
                            b.bytesused);
        }
        // Bad frames are queued again too; otherwise the driver would run out of buffers to fill
        // after a few of them.
        e = _xioctl(fd, VIDIOC_QBUF, &b);
        if (e) {
            error = tdu_err_from_sys(e);
            break;
        }
    }
    // The logging that reads the camera's path is done before on_error, because that callback may
    // stop or release the camera.
    if (error == V4L2_CAMERA_ERR_DEVICE_LOST)
        tdu_log("v4l2_camera", TDU_LOG_WARNING, "v4l2_camera: %s: device lost", cam->info.path.c_str());
    else
        tdu_log("v4l2_camera", TDU_LOG_WARNING, "v4l2_camera: %s: capture ended with error %d",
                cam->info.path.c_str(), error);
    TDU_ERR(error, "capture of %s ended", cam->info.path.c_str());
    if (on_error) on_error(error);
    // Set if on_error called v4l2_camera_stop. Otherwise the stream stays for the owner, who still
    // has to join the thread.
    if (detached) delete this;
}

// Stopping comes first, since it needs both the lock and the open descriptor. When the last
// reference is dropped inside a callback, the stop takes the detaching path.
v4l2_camera::~v4l2_camera() {
    v4l2_camera_stop(this);
    if (fd >= 0) close(fd);
    if (lock) tdu_cs_destroy(lock);
}

// ---- list and open -------------------------------------------------------------

std::vector<v4l2_camera_info> v4l2_camera_list() {
    std::vector<v4l2_camera_info> out;
    // Node numbers can have gaps, for instance after a device was unplugged, so a missing number
    // does not end the scan.
    for (int n = 0; n < MAX_NODES; n++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", n);
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        // Opening is the way to ask for capabilities; a node that cannot be opened, say for lack
        // of permission, is logged and left out of the list.
        int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            tdu_log("v4l2_camera", TDU_LOG_WARNING, "v4l2_camera: cannot open %s: %s", path, strerror(errno));
            continue;
        }
        v4l2_capability cap = {};
        if (_xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && _is_camera(_node_caps(cap))) {
            v4l2_camera_info info;
            info.path = path;
            info.name = _text(cap.card, sizeof cap.card);
            info.unique_id = _text(cap.bus_info, sizeof cap.bus_info);
            info.driver = _text(cap.driver, sizeof cap.driver);
            info.device_caps = _node_caps(cap);
            out.push_back(std::move(info));
        }
        close(fd);
    }
    return out;
}

int32_t v4l2_camera_open(const char* path, c3_ref<v4l2_camera>* out) {
    if (!path || !out) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "no path");
    // Non-blocking mode matters to the capture thread, which relies on VIDIOC_DQBUF returning
    // EAGAIN instead of waiting where the eventfd cannot wake it.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int32_t code = errno == ENOENT ? TDU_ERR_FILE_NOT_FOUND : tdu_err_from_errno();
        return TDU_ERR(code, "cannot open %s", path);
    }
    v4l2_capability cap = {};
    int e = _xioctl(fd, VIDIOC_QUERYCAP, &cap);
    if (e || !_is_camera(_node_caps(cap))) {
        close(fd);
        return TDU_ERR(e ? tdu_err_from_sys(e) : TDU_ERR_NOT_SUPPORTED, "%s is not a video capture device",
                       path);
    }
    // From here on the camera object owns the descriptor and closes it in its destructor, so later
    // code must not close it separately.
    auto cam = c3_ref<v4l2_camera>::adopt(new v4l2_camera);
    cam->fd = fd;
    cam->lock = tdu_cs_create();
    cam->info.path = path;
    cam->info.name = _text(cap.card, sizeof cap.card);
    cam->info.unique_id = _text(cap.bus_info, sizeof cap.bus_info);
    cam->info.driver = _text(cap.driver, sizeof cap.driver);
    cam->info.device_caps = _node_caps(cap);
    // Read once without the lock, as no one else has the object yet. v4l2_camera_set_format later
    // searches this list without the lock too, which holds as long as it stays unchanged after
    // opening.
    cam->formats = _read_formats(fd);
    *out = std::move(cam);
    return 0;
}

// ---- format and frame interval -------------------------------------------------

int32_t v4l2_camera_set_format(v4l2_camera* cam, uint32_t pixelformat, int32_t width, int32_t height) {
    bool listed = false;
    for (const auto& f : cam->formats)
        if (f.pixelformat == pixelformat)
            for (const auto& s : f.sizes)
                listed |= s.width == width && s.height == height;
    // Only listed sizes pass. For a device that reports a range these are its two ends, so
    // 1280x720 is refused between 320x240 and 1920x1080.
    if (!listed)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s does not list the format %.4s %dx%d",
                       cam->info.path.c_str(), reinterpret_cast<const char*>(&pixelformat), width, height);
    cs_guard g(cam->lock);
    // Mapped buffers and the picture pool are sized for the current format, so it has to stay
    // fixed during a run.
    if (cam->streaming) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "format change while streaming");
    v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = pixelformat;
    fmt.fmt.pix.width = static_cast<uint32_t>(width);
    fmt.fmt.pix.height = static_cast<uint32_t>(height);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    int e = _xioctl(cam->fd, VIDIOC_S_FMT, &fmt);
    if (e) return TDU_ERR(tdu_err_from_sys(e), "%s refused the format", cam->info.path.c_str());
    // V4L2 drivers commonly adjust a format they cannot meet and report success, so the answer is
    // compared with the request. On a mismatch the error is returned, but the device is left with
    // the format it answered.
    if (fmt.fmt.pix.pixelformat != pixelformat || fmt.fmt.pix.width != static_cast<uint32_t>(width) ||
        fmt.fmt.pix.height != static_cast<uint32_t>(height))
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s answered %ux%u instead", cam->info.path.c_str(),
                       fmt.fmt.pix.width, fmt.fmt.pix.height);
    return 0;
}

int32_t v4l2_camera_get_format(v4l2_camera* cam, uint32_t* pixelformat, int32_t* width, int32_t* height) {
    cs_guard g(cam->lock);
    v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int e = _xioctl(cam->fd, VIDIOC_G_FMT, &fmt);
    if (e) return TDU_ERR(tdu_err_from_sys(e), "cannot read the format of %s", cam->info.path.c_str());
    *pixelformat = fmt.fmt.pix.pixelformat;
    *width = static_cast<int32_t>(fmt.fmt.pix.width);
    *height = static_cast<int32_t>(fmt.fmt.pix.height);
    return 0;
}

namespace {

// Clears and fills the parameters from the device; the caller must hold the camera's lock.
int32_t _get_parm(v4l2_camera* cam, v4l2_streamparm* p) {
    *p = {};
    p->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int e = _xioctl(cam->fd, VIDIOC_G_PARM, p);
    if (e)
        return TDU_ERR(tdu_err_from_sys(e), "cannot read the streaming parameters of %s",
                       cam->info.path.c_str());
    return 0;
}

} // namespace

// The interval is the time per frame, so {1, 30} asks for 30 frames per second. The driver may
// choose a near value instead; applied, which may be null, receives what it chose.
int32_t v4l2_camera_set_frame_interval(v4l2_camera* cam, v4l2_camera_interval want,
                                       v4l2_camera_interval* applied) {
    if (!want.numerator || !want.denominator)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "empty frame interval");
    cs_guard g(cam->lock);
    v4l2_streamparm p;
    // Read before writing: this shows whether the interval can be set and keeps the device's other
    // capture parameters as they are in the write that follows.
    int32_t st = _get_parm(cam, &p);
    if (st) return st;
    if (!(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s has no frame interval control", cam->info.path.c_str());
    p.parm.capture.timeperframe = {want.numerator, want.denominator};
    int e = _xioctl(cam->fd, VIDIOC_S_PARM, &p);
    if (e) return TDU_ERR(tdu_err_from_sys(e), "%s refused the frame interval", cam->info.path.c_str());
    if (applied) *applied = {p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator};
    return 0;
}

int32_t v4l2_camera_get_frame_interval(v4l2_camera* cam, v4l2_camera_interval* out) {
    cs_guard g(cam->lock);
    v4l2_streamparm p;
    int32_t st = _get_parm(cam, &p);
    if (st) return st;
    *out = {p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator};
    return 0;
}

// ---- controls --------------------------------------------------------------------

int32_t v4l2_camera_query_control(v4l2_camera* cam, uint32_t id, v4l2_camera_control* out) {
    cs_guard g(cam->lock);
    v4l2_query_ext_ctrl q = {};
    q.id = id;
    int e = _xioctl(cam->fd, VIDIOC_QUERY_EXT_CTRL, &q);
    if (e == EINVAL || (e == 0 && (q.flags & V4L2_CTRL_FLAG_DISABLED)))
        return TDU_ERR_NOT_SUPPORTED; // a plain answer, not a failure
    if (e) return TDU_ERR(tdu_err_from_sys(e), "cannot query control %#x of %s", id, cam->info.path.c_str());
    v4l2_camera_control c;
    c.id = q.id;
    c.type = q.type;
    c.name = std::string(q.name, strnlen(q.name, sizeof q.name));
    c.minimum = q.minimum;
    c.maximum = q.maximum;
    c.step = static_cast<int64_t>(q.step);
    c.default_value = q.default_value;
    c.flags = q.flags;
    if (q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
        // Menus may have holes: with a range of 0 to 3 and items 1 and 3 present, the queries for
        // 0 and 2 fail and the menu keeps 1 and 3 with their own numbers. Those numbers, not list
        // positions, are the values to set.
        for (int64_t i = q.minimum; i <= q.maximum; i++) {
            v4l2_querymenu m = {};
            m.id = id;
            m.index = static_cast<uint32_t>(i);
            if (_xioctl(cam->fd, VIDIOC_QUERYMENU, &m) != 0) continue; // an item the device skips
            // An ordinary menu has item names; an integer menu has numbers, which are turned into
            // text so that both fit the same list.
            c.menu.emplace_back(i, q.type == V4L2_CTRL_TYPE_MENU
                                       ? _text(m.name, sizeof m.name)
                                       : std::to_string(static_cast<long long>(m.value)));
        }
    }
    *out = std::move(c);
    return 0;
}

int32_t v4l2_camera_get_control(v4l2_camera* cam, uint32_t id, int32_t* value) {
    cs_guard g(cam->lock);
    v4l2_control c = {};
    c.id = id;
    int e = _xioctl(cam->fd, VIDIOC_G_CTRL, &c);
    if (e == EINVAL) return TDU_ERR_NOT_SUPPORTED;
    if (e) return TDU_ERR(tdu_err_from_sys(e), "cannot read control %#x of %s", id, cam->info.path.c_str());
    *value = c.value;
    return 0;
}

// A value refused by an existing control is logged and returned as an error, while a missing
// control gives "not supported" quietly.
int32_t v4l2_camera_set_control(v4l2_camera* cam, uint32_t id, int32_t value) {
    cs_guard g(cam->lock);
    v4l2_control c = {};
    c.id = id;
    c.value = value;
    int e = _xioctl(cam->fd, VIDIOC_S_CTRL, &c);
    v4l2_query_ext_ctrl q = {};
    q.id = id;
    // EINVAL stands both for a missing control and for a value it refuses.
    if (e == EINVAL && _xioctl(cam->fd, VIDIOC_QUERY_EXT_CTRL, &q) == EINVAL) return TDU_ERR_NOT_SUPPORTED;
    if (e) {
        tdu_log("v4l2_camera", TDU_LOG_WARNING, "v4l2_camera: %s refused control %#x = %d: %s",
                cam->info.path.c_str(), id, value, strerror(e));
        return TDU_ERR(tdu_err_from_sys(e), "control %#x = %d refused by %s", id, value,
                       cam->info.path.c_str());
    }
    return 0;
}

namespace {

// True if the control exists, is enabled and is not read-only. c may be null; otherwise it
// receives the description. The query takes the camera's lock itself.
bool _has_writable(v4l2_camera* cam, uint32_t id, v4l2_camera_control* c = nullptr) {
    v4l2_camera_control tmp;
    v4l2_camera_control* q = c ? c : &tmp;
    return v4l2_camera_query_control(cam, id, q) == 0 && !(q->flags & V4L2_CTRL_FLAG_READ_ONLY);
}

bool _menu_offers(const v4l2_camera_control& c, int64_t item) {
    for (const auto& m : c.menu)
        if (m.first == item) return true;
    return false;
}

// The automatic item of "Auto Exposure": fully automatic, else aperture
// priority (automatic exposure time, which is what webcams offer); -1 when
// there is none.
int32_t _auto_exposure_item(const v4l2_camera_control& c) {
    if (_menu_offers(c, V4L2_EXPOSURE_AUTO)) return V4L2_EXPOSURE_AUTO;
    if (_menu_offers(c, V4L2_EXPOSURE_APERTURE_PRIORITY)) return V4L2_EXPOSURE_APERTURE_PRIORITY;
    return -1;
}

uint32_t _auto_id(v4l2_camera_feature f) {
    switch (f) {
    case v4l2_camera_feature::focus:
        return V4L2_CID_FOCUS_AUTO;
    case v4l2_camera_feature::exposure:
        return V4L2_CID_EXPOSURE_AUTO;
    default:
        return V4L2_CID_AUTO_WHITE_BALANCE;
    }
}

// Zero is no valid control id and tells v4l2_camera_is_mode_supported to refuse the one-shot mode.
uint32_t _once_id(v4l2_camera_feature f) {
    switch (f) {
    case v4l2_camera_feature::focus:
        return V4L2_CID_AUTO_FOCUS_START;
    case v4l2_camera_feature::white_balance:
        return V4L2_CID_DO_WHITE_BALANCE;
    default:
        return 0; // no one-shot exposure in V4L2
    }
}

} // namespace

bool v4l2_camera_is_mode_supported(v4l2_camera* cam, v4l2_camera_feature feature, int32_t mode) {
    v4l2_camera_control c;
    switch (mode) {
    case V4L2_CAMERA_MODE_AUTO_ONCE: {
        uint32_t id = _once_id(feature);
        // A one-shot pass is a button control: writing to it starts the action, and there is no
        // value to read back.
        return id && _has_writable(cam, id, &c) && c.type == V4L2_CTRL_TYPE_BUTTON;
    }
    case V4L2_CAMERA_MODE_CONTINUOUS:
    case V4L2_CAMERA_MODE_LOCKED:
        if (!_has_writable(cam, _auto_id(feature), &c)) return false;
        // Focus and white balance have an on/off switch, so its presence covers both the
        // continuous and the locked mode. Exposure has a menu, where each mode needs its own item.
        if (feature != v4l2_camera_feature::exposure) return c.type == V4L2_CTRL_TYPE_BOOLEAN;
        if (c.type != V4L2_CTRL_TYPE_MENU) return false;
        return mode == V4L2_CAMERA_MODE_LOCKED ? _menu_offers(c, V4L2_EXPOSURE_MANUAL)
                                               : _auto_exposure_item(c) >= 0;
    default:
        return false;
    }
}

// Reports continuous or locked; a one-shot pass does not show here. For exposure, whatever is not
// manual counts as continuous, so shutter priority does too.
int32_t v4l2_camera_get_mode(v4l2_camera* cam, v4l2_camera_feature feature, int32_t* mode) {
    int32_t v = 0;
    int32_t st = v4l2_camera_get_control(cam, _auto_id(feature), &v);
    if (st) return st;
    if (feature == v4l2_camera_feature::exposure)
        *mode = v == V4L2_EXPOSURE_MANUAL ? V4L2_CAMERA_MODE_LOCKED : V4L2_CAMERA_MODE_CONTINUOUS;
    else
        *mode = v ? V4L2_CAMERA_MODE_CONTINUOUS : V4L2_CAMERA_MODE_LOCKED;
    return 0;
}

// Checks support first, so unknown modes are gone before the switch and its default case means
// locked. The steps lock the camera one by one, so another thread's control change can fall
// between them.
int32_t v4l2_camera_set_mode(v4l2_camera* cam, v4l2_camera_feature feature, int32_t mode) {
    if (!v4l2_camera_is_mode_supported(cam, feature, mode)) return TDU_ERR_NOT_SUPPORTED;
    const uint32_t auto_id = _auto_id(feature);
    v4l2_camera_control c;
    // Also fills c, whose menu the continuous case needs to pick the exposure item.
    const bool has_auto = _has_writable(cam, auto_id, &c);
    switch (mode) {
    case V4L2_CAMERA_MODE_AUTO_ONCE:
        // A one-shot pass runs from a fixed setting: leave continuous mode first.
        if (has_auto && c.type == V4L2_CTRL_TYPE_BOOLEAN) {
            int32_t st = v4l2_camera_set_control(cam, auto_id, 0);
            if (st) return st;
        }
        // The value is of no importance for a button. If this call fails, the automatic mode stays
        // switched off.
        return v4l2_camera_set_control(cam, _once_id(feature), 1);
    case V4L2_CAMERA_MODE_CONTINUOUS:
        return v4l2_camera_set_control(cam, auto_id,
                                       feature == v4l2_camera_feature::exposure ? _auto_exposure_item(c) : 1);
    default:
        return v4l2_camera_set_control(cam, auto_id,
                                       feature == v4l2_camera_feature::exposure ? V4L2_EXPOSURE_MANUAL : 0);
    }
}

// The focus status is a set of bits, so the busy bit is masked out; reached (2) or failed (4) both
// read as not adjusting.
int32_t v4l2_camera_is_adjusting_focus(v4l2_camera* cam, bool* adjusting) {
    int32_t v = 0;
    int32_t st = v4l2_camera_get_control(cam, V4L2_CID_AUTO_FOCUS_STATUS, &v);
    if (st) return st;
    *adjusting = (v & V4L2_AUTO_FOCUS_STATUS_BUSY) != 0;
    return 0;
}

// Needs the torch item as well as the off item: without the latter, a torch once lit could not be
// switched off through this menu.
bool v4l2_camera_has_torch(v4l2_camera* cam) {
    v4l2_camera_control c;
    return _has_writable(cam, V4L2_CID_FLASH_LED_MODE, &c) && c.type == V4L2_CTRL_TYPE_MENU &&
           _menu_offers(c, V4L2_FLASH_LED_MODE_NONE) && _menu_offers(c, V4L2_FLASH_LED_MODE_TORCH);
}

int32_t v4l2_camera_set_torch(v4l2_camera* cam, bool on) {
    if (!v4l2_camera_has_torch(cam)) return TDU_ERR_NOT_SUPPORTED;
    return v4l2_camera_set_control(cam, V4L2_CID_FLASH_LED_MODE,
                                   on ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE);
}

// A LED in flash mode reads as off, since just the torch item counts as on.
int32_t v4l2_camera_get_torch(v4l2_camera* cam, bool* on) {
    if (!v4l2_camera_has_torch(cam)) return TDU_ERR_NOT_SUPPORTED;
    int32_t v = 0;
    int32_t st = v4l2_camera_get_control(cam, V4L2_CID_FLASH_LED_MODE, &v);
    if (st) return st;
    *on = v == V4L2_FLASH_LED_MODE_TORCH;
    return 0;
}

// ---- start and stop ----------------------------------------------------------------

int32_t v4l2_camera_start(v4l2_camera* cam, v4l2_camera_frame_fn on_frame, v4l2_camera_error_fn on_error) {
    if (!on_frame) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "no frame callback");
    cs_guard g(cam->lock);
    if (cam->streaming)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s is streaming already", cam->info.path.c_str());
    v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Asked from the device, not remembered, so the conversion matches what is really in effect,
    // even if v4l2_camera_set_format was not called.
    int e = _xioctl(cam->fd, VIDIOC_G_FMT, &fmt);
    if (e) return TDU_ERR(tdu_err_from_sys(e), "cannot read the format of %s", cam->info.path.c_str());
    const v4l2_pix_format& pix = fmt.fmt.pix;
    if (!_convertible(pix.pixelformat) || pix.width < 2 || pix.height < 2)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s streams %.4s, which cannot be converted",
                       cam->info.path.c_str(), reinterpret_cast<const char*>(&pix.pixelformat));

    auto s = std::make_unique<v4l2_camera::stream>();
    s->cam = cam;
    s->pixelformat = pix.pixelformat;
    s->width = static_cast<int32_t>(pix.width);
    s->height = static_cast<int32_t>(pix.height);
    // For a driver that leaves the line length at zero, tightly packed rows are assumed: 640
    // pixels make 1280 bytes in YUYV, 640 in the NV12 luma plane. MJPEG does not use the value.
    s->bytes_per_line = pix.bytesperline ? pix.bytesperline
                                         : (pix.pixelformat == V4L2_PIX_FMT_YUYV ? pix.width * 2 : pix.width);
    s->on_frame = std::move(on_frame);
    s->on_error = std::move(on_error);
    // JPEG pictures use the full 0 to 255 range. The conversion does not rescale values, so the
    // range is passed on through the pixel format of the pool.
    const bool full_range =
        pix.pixelformat == V4L2_PIX_FMT_MJPEG || pix.quantization == V4L2_QUANTIZATION_FULL_RANGE;
    pixel_buffer_pool_attributes attrs = {
        full_range ? PIXEL_FORMAT_420F : PIXEL_FORMAT_420V, s->width, s->height, {}};
    int32_t st = pixel_buffer_pool_create(&attrs, &s->pool);
    if (st) return TDU_ERR_PASS(st, "no pixel buffer pool");

    v4l2_requestbuffers rb = {};
    rb.count = BUFFER_COUNT;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    e = _xioctl(cam->fd, VIDIOC_REQBUFS, &rb);
    // With a single buffer the driver would have nothing to fill while the thread converts. A
    // grant that is too small must be given back.
    if (e || rb.count < 2) {
        if (!e) _release_buffers(cam->fd, s->maps);
        return TDU_ERR(e ? tdu_err_from_sys(e) : TDU_ERR_SYSTEM, "%s gave no capture buffers",
                       cam->info.path.c_str());
    }
    // The error code is passed as an argument, so it is fixed before the clean-up calls can change
    // errno.
    auto fail = [&](int err, const char* what) {
        _release_buffers(cam->fd, s->maps);
        return TDU_ERR(tdu_err_from_sys(err), "%s: %s", cam->info.path.c_str(), what);
    };
    for (uint32_t i = 0; i < rb.count; i++) {
        v4l2_buffer b = {};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        e = _xioctl(cam->fd, VIDIOC_QUERYBUF, &b);
        if (e) return fail(e, "cannot query a buffer");
        v4l2_camera::stream::mapping m;
        m.length = b.length;
        m.base = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, cam->fd, b.m.offset);
        if (m.base == MAP_FAILED) return fail(errno, "cannot map a buffer");
        // Recorded before the buffer is queued, so a failure there unmaps this buffer too.
        s->maps.push_back(m);
        // Buffers are queued before streaming starts, so the driver has somewhere to put the first
        // frames.
        e = _xioctl(cam->fd, VIDIOC_QBUF, &b);
        if (e) return fail(e, "cannot queue a buffer");
    }
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0) return fail(errno, "no eventfd");
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    e = _xioctl(cam->fd, VIDIOC_STREAMON, &type);
    if (e) {
        close(s->wake_fd);
        return fail(e, "cannot start streaming");
    }
    // Ownership passes from the unique_ptr to the camera. No error return follows, and
    // v4l2_camera_stop or the detached thread deletes the stream.
    v4l2_camera::stream* raw = s.release();
    cam->streaming = raw;
    // The lock is still held, so a first frame's callback that calls v4l2_camera_stop waits until
    // the thread member is assigned and its id can be compared.
    raw->thread = std::thread([raw] { raw->run(); });
    return 0;
}

// Does nothing if the camera is not streaming. Called from outside, it returns once the thread has
// ended, so no callback runs after it.
void v4l2_camera_stop(v4l2_camera* cam) {
    v4l2_camera::stream* s = nullptr;
    {
        cs_guard g(cam->lock);
        s = cam->streaming;
        // Taking the pointer under the lock gives the stream to one caller; a second one finds
        // null and returns. The lock is released before the join, because a callback still running
        // may call a camera function that needs it.
        cam->streaming = nullptr;
    }
    if (!s) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (s->thread.get_id() == std::this_thread::get_id()) {
        // From a callback: the thread cannot wait for itself. It ends when the
        // callback returns and deletes the stream; the buffers go now.
        s->detached = true;
        s->thread.detach();
        _xioctl(cam->fd, VIDIOC_STREAMOFF, &type);
        // The frame in hand has already been converted when a callback runs, so the mappings can
        // go while the thread is still inside it.
        _release_buffers(cam->fd, s->maps);
        close(s->wake_fd);
        return;
    }
    // An eventfd takes an eight-byte count; a non-zero one makes it readable and ends the poll in
    // the capture thread.
    uint64_t one = 1;
    if (write(s->wake_fd, &one, sizeof one) != sizeof one)
        tdu_log("v4l2_camera", TDU_LOG_WARNING, "v4l2_camera: cannot wake the capture thread: %s",
                strerror(errno));
    // The buffers must stay mapped until the thread is done, as it may be converting a frame at
    // this moment.
    s->thread.join();
    _xioctl(cam->fd, VIDIOC_STREAMOFF, &type); // fails harmlessly on a lost device
    _release_buffers(cam->fd, s->maps);
    close(s->wake_fd);
    delete s;
}

// Tells whether a stream is attached, not whether frames arrive: it stays true after a device
// error until v4l2_camera_stop is called.
bool v4l2_camera_is_streaming(v4l2_camera* cam) {
    cs_guard g(cam->lock);
    return cam->streaming != nullptr;
}
