// The fake V4L2 devices: node table, descriptors, the ioctl answers and the
// frame source. The C library entry points are in v4l2_fake_interpose.c.
#include "v4l2_fake.hpp"
#include "v4l2_fake_intercept.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Used in the device number that stat and fstat report, in the /sys path that is recognised and in
// the uevent text. They must agree, because a tool may go from the number of a node to its
// /sys/dev/char entry.
constexpr unsigned VIDEO_MAJOR = 81;
// Frames the fake's autofocus stays busy after a start.
constexpr int FOCUS_BUSY_FRAMES = 5;

// RTLD_NEXT finds the next definition after this library, which is the C library's own. Code here
// that holds the registry mutex must reach close, mmap, read and poll this way: a plain call could
// come back through the entry points below and lock the same non-recursive mutex again. F has to
// match the signature of the named function, as nothing checks it.
template <typename F> F _real(const char* name) {
    // Looked up on every call: cheap enough for a test device, and free of
    // initialisation-order questions when a program's constructors open files.
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) abort();
    return reinterpret_cast<F>(p);
}

struct fake_buffer {
    // Start of the buffer in the device's memfd. The same number is handed to the program as the
    // offset to pass to mmap, so it both names the buffer and locates it.
    uint32_t offset = 0;
    bool queued = false;
    // Set by the first successful mmap and reported as a flag. Unmapping does not clear it; it
    // goes when the buffers are freed.
    bool mapped = false;
};

// One plugged device. The node table and the open descriptors share ownership, so after an unplug
// the object lives on until its last descriptor is closed, and calls on that descriptor can still
// be answered with ENODEV. The registry mutex guards its fields.
struct fake_device {
    v4l2_fake_model model;
    int number = 0;
    // Set once by _make_lost and not cleared again. Plugging the model in anew creates another
    // object.
    bool lost = false;

    // Current format and frame interval.
    uint32_t pixelformat = 0, width = 0, height = 0;
    // Seconds per frame as a fraction, 1/30 by default. STREAMON turns it into the period of the
    // frame timer.
    uint32_t num = 1, den = 30;

    // Current control values. Buttons and class headings get no entry, which is how
    // v4l2_fake_control_value can tell "keeps no value" from a value of 0.
    std::map<uint32_t, int32_t> values;
    std::map<uint32_t, int> presses;
    int focus_busy_frames = 0;

    // Buffers and streaming, owned by the descriptor that allocated them.
    int owner_fd = -1;
    int memfd = -1;
    uint32_t buffer_length = 0;
    std::vector<fake_buffer> buffers;
    // Indices of the queued buffers in the order they were queued. An index is in here exactly
    // while the queued flag of its buffer is set.
    std::deque<uint32_t> queue;
    bool streaming = false;
    // Counts frame times, including those that passed without a free buffer, and starts at 0 with
    // each stream. delivered counts the frames handed over since the device was plugged in; it is
    // the number drawn into the picture and survives a stop.
    uint32_t sequence = 0;
    uint32_t delivered = 0;

    // Can run while the registry is locked, when closing a descriptor drops the last reference,
    // hence the real close.
    ~fake_device() {
        if (memfd >= 0) _real<int (*)(int)>("close")(memfd);
    }
};

struct fake_fd {
    std::shared_ptr<fake_device> dev;
    // The caller's O_NONBLOCK. The timer behind the descriptor is non-blocking in either case, so
    // this flag alone decides whether DQBUF waits.
    bool nonblocking = false;
};

struct fake_registry {
    // One mutex for the tables and the devices they lead to. DQBUF and poll let go of it before
    // they sleep, so that another thread can queue buffers, stop or unplug meanwhile.
    std::mutex mutex;
    std::map<int, std::shared_ptr<fake_device>> devices; // by number
    std::map<int, fake_fd> fds;                          // open descriptors
};

// How many fake descriptors are open. Calls on descriptors look at the
// registry only while one is: the C library and sanitizer runtimes call
// these entry points during start-up, before any of our objects may be built.
constinit std::atomic<int> _open_fakes{0};

// The acquire load pairs with the release steps in open and close: a thread that sees the count
// above zero also sees the registry that was built before it.
bool _maybe_fake_fd() {
    return _open_fakes.load(std::memory_order_acquire) > 0;
}

fake_registry& _registry() {
    static fake_registry* r = new fake_registry; // never destroyed: descriptors may close at exit
    return *r;
}

// "/dev/video12" gives 12; "/dev/video", "/dev/video1x" and "/dev/video256" give -1. The check for
// a digit comes first because strtol would also accept spaces or a sign.
int _node_number(const char* path) {
    if (!path || strncmp(path, "/dev/video", 10) != 0) return -1;
    const char* p = path + 10;
    if (*p < '0' || *p > '9') return -1;
    char* end = nullptr;
    long n = strtol(p, &end, 10);
    if (*end != 0 || n > 255) return -1;
    return static_cast<int>(n);
}

// "/sys/dev/char/81:N/uevent": the node's identity, read by tools.
int _uevent_number(const char* path) {
    unsigned major = 0, minor = 0;
    int consumed = 0;
    // %n stores its count once the text before it has matched. With a wrong ending sscanf still
    // returns 2 but consumed stays 0, so path[0], a slash, is tested and the path is refused. With
    // the right ending path[consumed] must be the end of the string, which rules out longer names.
    if (!path || sscanf(path, "/sys/dev/char/%u:%u/uevent%n", &major, &minor, &consumed) != 2 ||
        path[consumed] != 0 || major != VIDEO_MAJOR)
        return -1;
    return static_cast<int>(minor);
}

// The caller holds the registry mutex. The result is a counted reference, so the device stays
// alive even when the caller then erases it from the table.
std::shared_ptr<fake_device> _device_locked(int number) {
    auto& r = _registry();
    auto it = r.devices.find(number);
    return it == r.devices.end() ? nullptr : it->second;
}

const v4l2_fake_format* _find_format(const fake_device& d, uint32_t pixelformat) {
    for (const auto& f : d.model.formats)
        if (f.pixelformat == pixelformat) return &f;
    return nullptr;
}

const v4l2_fake_size* _find_size(const v4l2_fake_format& f, uint32_t w, uint32_t h) {
    for (const auto& s : f.sizes)
        if (s.width == w && s.height == h) return &s;
    return nullptr;
}

const v4l2_fake_control* _find_control(const fake_device& d, uint32_t id) {
    for (const auto& c : d.model.controls)
        if (c.id == id) return &c;
    return nullptr;
}

uint32_t _bytes_per_line(uint32_t pixelformat, uint32_t width) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        return width * 2;
    case V4L2_PIX_FMT_NV12:
        return width;
    default:
        return 0; // compressed
    }
}

// This is the size of the whole buffer: 1280x720 needs 1382400 bytes as NV12 and 1843200
// otherwise. For Motion-JPEG it is an upper limit, and the real length is reported in bytesused.
uint32_t _size_image(uint32_t pixelformat, uint32_t width, uint32_t height) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_NV12:
        return width * height * 3 / 2;
    default: // YUYV, and the largest Motion-JPEG frame a UVC camera announces
        return width * height * 2;
    }
}

// Reads nothing of the device but its pixel format, width and height. TRY_FMT depends on this when
// it passes in a bare device with just those three set.
void _fill_pix(const fake_device& d, v4l2_pix_format* pix) {
    memset(pix, 0, sizeof *pix);
    pix->width = d.width;
    pix->height = d.height;
    pix->pixelformat = d.pixelformat;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = _bytes_per_line(d.pixelformat, d.width);
    pix->sizeimage = _size_image(d.pixelformat, d.width, d.height);
    pix->colorspace = d.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SRGB;
}

// The format the device would take for a request: the asked format when it
// has it (else its first), the listed size nearest to the asked one.
void _choose_format(const fake_device& d, const v4l2_pix_format& want, uint32_t* pixelformat, uint32_t* w,
                    uint32_t* h) {
    const v4l2_fake_format* f = _find_format(d, want.pixelformat);
    // The fallback needs a model with at least one format, and the line after it a format with at
    // least one size.
    if (!f) f = &d.model.formats.front();
    const v4l2_fake_size* best = &f->sizes.front();
    int64_t best_score = INT64_MAX;
    for (const auto& s : f->sizes) {
        // The score is the sum of the distances in width and height. Asked for 800x600 with
        // 640x480 and 1280x720 listed, the scores are 160 + 120 = 280 and 480 + 120 = 600, so
        // 640x480 is taken. The subtraction is done in 64 bits because the request is unsigned. On
        // a tie the size listed first stays.
        int64_t score = std::llabs(static_cast<int64_t>(s.width) - want.width) +
                        std::llabs(static_cast<int64_t>(s.height) - want.height);
        if (score < best_score) {
            best_score = score;
            best = &s;
        }
    }
    *pixelformat = f->pixelformat;
    *w = best->width;
    *h = best->height;
}

// Null when the device has no listed format, as with a node that captures no video. Callers then
// leave the interval alone.
const v4l2_fake_size* _current_size(const fake_device& d) {
    const v4l2_fake_format* f = _find_format(d, d.pixelformat);
    return f ? _find_size(*f, d.width, d.height) : nullptr;
}

// Keeps the frame interval when the size lists it, else takes the size's first.
void _fit_interval(fake_device& d) {
    // Has to run after the format or size changed, because the intervals belong to the size. A
    // device at 1/30 s that moves to a size listing just 1/10 s ends up at 1/10 s.
    const v4l2_fake_size* s = _current_size(d);
    if (!s || s->intervals.empty()) return;
    for (const auto& i : s->intervals)
        if (i.first == d.num && i.second == d.den) return;
    d.num = s->intervals.front().first;
    d.den = s->intervals.front().second;
}

void _set_defaults(fake_device& d) {
    if (!d.model.formats.empty() && !d.model.formats.front().sizes.empty()) {
        const auto& f = d.model.formats.front();
        d.pixelformat = f.pixelformat;
        d.width = f.sizes.front().width;
        d.height = f.sizes.front().height;
        // An interval of zero matches no real entry, so _fit_interval takes the first one of the
        // size instead of keeping the initial 1/30 s.
        d.num = 0;
        _fit_interval(d);
    }
    for (const auto& c : d.model.controls)
        if (c.type != V4L2_CTRL_TYPE_CTRL_CLASS && c.type != V4L2_CTRL_TYPE_BUTTON)
            d.values[c.id] = c.default_value;
}

int32_t _value_or(const fake_device& d, uint32_t id, int32_t missing) {
    auto it = d.values.find(id);
    return it == d.values.end() ? missing : it->second;
}

// The inactive flag follows the automatic control that governs a manual one.
uint32_t _dynamic_flags(const fake_device& d, const v4l2_fake_control& c) {
    // The flag from the model is dropped and worked out from the current values, so a query after
    // a mode change shows the new state. A device without an automatic exposure control counts as
    // manual, which leaves its exposure time active; with the control at 3 the flag is set.
    uint32_t flags = c.flags & ~V4L2_CTRL_FLAG_INACTIVE;
    bool inactive = false;
    switch (c.id) {
    case V4L2_CID_FOCUS_ABSOLUTE:
        inactive = _value_or(d, V4L2_CID_FOCUS_AUTO, 0) == 1;
        break;
    case V4L2_CID_WHITE_BALANCE_TEMPERATURE:
        inactive = _value_or(d, V4L2_CID_AUTO_WHITE_BALANCE, 0) == 1;
        break;
    case V4L2_CID_EXPOSURE_ABSOLUTE:
        inactive = _value_or(d, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL) != V4L2_EXPOSURE_MANUAL;
        break;
    default:
        break;
    }
    return inactive ? flags | V4L2_CTRL_FLAG_INACTIVE : flags;
}

bool _menu_has(const v4l2_fake_control& c, int32_t index) {
    for (const auto& m : c.menu)
        if (m.first == index) return true;
    return false;
}

// The next control after id (NEXT_CTRL) or the control id itself.
const v4l2_fake_control* _query(const fake_device& d, uint32_t id) {
    // With a NEXT flag the answer is the control with the smallest id above the given one, so a
    // program can walk the controls from 0 upwards whatever order the model lists them in. Null
    // ends the walk. Without the flag the id must match exactly.
    const uint32_t next_flags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    if (id & next_flags) {
        uint32_t after = id & ~next_flags;
        const v4l2_fake_control* best = nullptr;
        for (const auto& c : d.model.controls)
            if (c.id > after && (!best || c.id < best->id)) best = &c;
        return best;
    }
    return _find_control(d, id);
}

// Like the other ioctl helpers, this returns 0 or a positive errno value, which _v4l2_fake_ioctl
// turns into -1 and errno.
int _get_control(const fake_device& d, uint32_t id, int32_t* value) {
    const v4l2_fake_control* c = _find_control(d, id);
    if (!c) return EINVAL;
    if (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
    *value = _value_or(d, id, c->default_value);
    return 0;
}

// The value goes in as the wish and comes out as what the device would take. With apply false
// nothing on the device changes, which is how TRY_EXT_CTRLS and the checking pass of S_EXT_CTRLS
// use it.
int _set_control(fake_device& d, uint32_t id, int32_t* value, bool apply) {
    const v4l2_fake_control* c = _find_control(d, id);
    if (!c) return EINVAL;
    if (c->flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
    int32_t v = *value;
    switch (c->type) {
    case V4L2_CTRL_TYPE_INTEGER: {
        v = std::clamp(v, c->minimum, c->maximum);
        // Rounds to the nearest step counted from the minimum. With minimum 0 and step 5, 13
        // becomes (13 + 2) / 5 * 5 = 15. Rounding up can pass a maximum that is not on a step,
        // with maximum 13 for example, so the result is limited once more below.
        if (c->step > 1) v = c->minimum + (v - c->minimum + c->step / 2) / c->step * c->step;
        v = std::min(v, c->maximum);
        break;
    }
    case V4L2_CTRL_TYPE_BOOLEAN:
        v = v ? 1 : 0;
        break;
    case V4L2_CTRL_TYPE_MENU:
        // The two refusals differ on purpose of the caller: a value outside the range is ERANGE, a
        // gap inside it is EINVAL. A menu from 0 to 3 with items 1 and 3 answers ERANGE for 7 and
        // EINVAL for 0.
        if (v < c->minimum || v > c->maximum) return ERANGE;
        if (!_menu_has(*c, v)) return EINVAL;
        break;
    case V4L2_CTRL_TYPE_BUTTON:
        if (apply) {
            // A press is counted and no value is stored. Starting the autofocus also marks the
            // status busy, provided the model has a status control; _dqbuf counts the frames down
            // and ends the pass.
            d.presses[id]++;
            if (id == V4L2_CID_AUTO_FOCUS_START && _find_control(d, V4L2_CID_AUTO_FOCUS_STATUS)) {
                d.values[V4L2_CID_AUTO_FOCUS_STATUS] = V4L2_AUTO_FOCUS_STATUS_BUSY;
                d.focus_busy_frames = FOCUS_BUSY_FRAMES;
            }
        }
        return 0;
    default:
        return EINVAL;
    }
    *value = v;
    if (apply) d.values[id] = v;
    return 0;
}

// Returns all buffers to the program but keeps them allocated. Closing calls this before
// _free_buffers and before the descriptor goes, since the frame timer is that very descriptor.
void _stop_streaming(fake_device& d, int fd) {
    d.streaming = false;
    d.queue.clear();
    for (auto& b : d.buffers)
        b.queued = false;
    d.sequence = 0;
    itimerspec off = {};
    // A zero time disarms the timer. For a lost device it is left running, because its ticks are
    // what wakes the waiters.
    if (!d.lost) timerfd_settime(fd, 0, &off, nullptr);
}

// Mappings that the program still holds stay valid, as a mapping outlives the closing of its file.
// Resetting the owner lets another descriptor request buffers.
void _free_buffers(fake_device& d) {
    if (d.memfd >= 0) _real<int (*)(int)>("close")(d.memfd);
    d.memfd = -1;
    d.buffers.clear();
    d.queue.clear();
    d.buffer_length = 0;
    d.owner_fd = -1;
}

// The index must be valid and the caller clears b first. flags is assigned afresh here, so DQBUF
// adds its own flags after the call.
void _fill_buffer(const fake_device& d, uint32_t index, v4l2_buffer* b) {
    const fake_buffer& fb = d.buffers[index];
    b->index = index;
    b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b->memory = V4L2_MEMORY_MMAP;
    b->m.offset = fb.offset;
    b->length = d.buffer_length;
    b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (fb.queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (fb.mapped) b->flags |= V4L2_BUF_FLAG_MAPPED;
    b->field = V4L2_FIELD_NONE;
}

// ---- the picture ----------------------------------------------------------

size_t _encode_jpeg(const uint8_t* yuyv, uint32_t w, uint32_t h, uint8_t* dst, size_t capacity) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // A null pointer with size 0 makes libjpeg allocate the output and grow it as needed. That
    // memory belongs to the caller, hence the free at the end.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    // 4:2:2 like the Motion-JPEG of USB cameras.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(w * 3);
    while (cinfo.next_scanline < h) {
        const uint8_t* s = yuyv + static_cast<size_t>(cinfo.next_scanline) * w * 2;
        // Takes two pixels per step: the bytes Y0 U Y1 V become Y0 U V and Y1 U V. Both pixels
        // carry the same chroma, so halving it horizontally again loses nothing. The width must be
        // even, or the last pair would run past the row.
        for (uint32_t x = 0; x < w; x += 2) {
            uint8_t y0 = s[x * 2], u = s[x * 2 + 1], y1 = s[x * 2 + 2], v = s[x * 2 + 3];
            uint8_t* o = &row[x * 3];
            o[0] = y0, o[1] = u, o[2] = v, o[3] = y1, o[4] = u, o[5] = v;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // A picture that does not fit the buffer counts as 0 bytes and nothing is copied. _dqbuf then
    // hands the buffer out with the error flag.
    size_t n = out_size <= capacity ? out_size : 0;
    if (n) memcpy(dst, out, n);
    free(out);
    return n;
}

// Writes frame n in the device's format into dst; the bytes used.
size_t _render(const fake_device& d, uint32_t n, uint8_t* dst, size_t capacity) {
    uint32_t w = d.width, h = d.height;
    switch (d.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        v4l2_fake_draw_yuyv(dst, w * 2, w, h, n);
        return static_cast<size_t>(w) * h * 2;
    case V4L2_PIX_FMT_NV12: {
        std::vector<uint8_t> yuyv(static_cast<size_t>(w) * h * 2);
        v4l2_fake_draw_yuyv(yuyv.data(), w * 2, w, h, n);
        // The chroma plane follows the luma directly, 921600 bytes in at 1280x720. One UV row is
        // written per two picture rows, from the even row.
        uint8_t* uv = dst + static_cast<size_t>(w) * h;
        for (uint32_t y = 0; y < h; y++) {
            const uint8_t* s = &yuyv[static_cast<size_t>(y) * w * 2];
            for (uint32_t x = 0; x < w; x++)
                dst[static_cast<size_t>(y) * w + x] = s[x * 2];
            if (y % 2 == 0)
                for (uint32_t x = 0; x < w; x += 2) {
                    uv[static_cast<size_t>(y / 2) * w + x] = s[x * 2 + 1];
                    uv[static_cast<size_t>(y / 2) * w + x + 1] = s[x * 2 + 3];
                }
        }
        return static_cast<size_t>(w) * h * 3 / 2;
    }
    case V4L2_PIX_FMT_MJPEG: {
        std::vector<uint8_t> yuyv(static_cast<size_t>(w) * h * 2);
        v4l2_fake_draw_yuyv(yuyv.data(), w * 2, w, h, n);
        return _encode_jpeg(yuyv.data(), w, h, dst, capacity);
    }
    default:
        return 0;
    }
}

// ---- ioctls ---------------------------------------------------------------

int _dqbuf(fake_fd& f, int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& lock) {
    // Each pass checks the device anew, since the mutex is released while waiting and the device
    // may have been lost, stopped or handed to another owner by then. The caller passes its own
    // copy of the descriptor entry, which keeps the device alive across the wait.
    for (;;) {
        fake_device& d = *f.dev;
        if (d.lost) return ENODEV;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return EINVAL;
        if (!d.streaming || d.owner_fd != fd) return EINVAL;
        uint64_t expirations = 0;
        // Reading a timerfd gives the number of expirations since the last read and makes it
        // unreadable until the next one. When none has passed, the non-blocking read fails at
        // once, so got does not match and the code goes on to wait.
        ssize_t got = _real<ssize_t (*)(int, void*, size_t)>("read")(fd, &expirations, sizeof expirations);
        if (got == static_cast<ssize_t>(sizeof expirations) && !d.queue.empty()) {
            uint32_t index = d.queue.front();
            d.queue.pop_front();
            fake_buffer& fb = d.buffers[index];
            fb.queued = false;
            using mmap_fn = void* (*)(void*, size_t, int, int, int, off_t);
            // Maps the buffer for the time of the drawing. The mapping is shared on the same memfd
            // that the program has mapped, so the program sees the picture without a copy.
            void* p = _real<mmap_fn>("mmap")(nullptr, d.buffer_length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                             d.memfd, fb.offset);
            if (p == MAP_FAILED) return EIO;
            size_t used = _render(d, d.delivered, static_cast<uint8_t*>(p), d.buffer_length);
            munmap(p, d.buffer_length);
            memset(b, 0, sizeof *b);
            _fill_buffer(d, index, b);
            b->flags |= V4L2_BUF_FLAG_DONE;
            if (used == 0) b->flags |= V4L2_BUF_FLAG_ERROR;
            b->bytesused = static_cast<uint32_t>(used);
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            b->timestamp.tv_sec = now.tv_sec;
            b->timestamp.tv_usec = now.tv_nsec / 1000;
            b->sequence = d.sequence;
            // Moves on by the frame times that have passed. If three went by before this read,
            // this frame keeps its number s and the next gets s + 3, so the gap tells the program
            // that two were missed.
            d.sequence += static_cast<uint32_t>(expirations);
            d.delivered++;
            // The fifth frame after the start takes the counter from 1 to 0 and sets the status to
            // reached.
            if (d.focus_busy_frames > 0 && --d.focus_busy_frames == 0)
                d.values[V4L2_CID_AUTO_FOCUS_STATUS] = V4L2_AUTO_FOCUS_STATUS_REACHED;
            return 0;
        }
        if (got == static_cast<ssize_t>(sizeof expirations)) {
            // A frame time passed with no buffer queued: the frame is lost.
            d.sequence += static_cast<uint32_t>(expirations);
        }
        // This comes after the lost frame times were counted, so a non-blocking caller sees the
        // same gaps in the sequence as a waiting one.
        if (f.nonblocking) return EAGAIN;
        if (d.queue.empty()) return EINVAL; // would wait for ever
        // Wait for the next frame time without holding the registry.
        lock.unlock();
        pollfd p = {fd, POLLIN, 0};
        // Sleeps one second at the longest and then starts over, whatever poll answered; the state
        // is judged at the top of the loop.
        _real<int (*)(pollfd*, nfds_t, int)>("poll")(&p, 1, 1000);
        lock.lock();
        auto& r = _registry();
        // Another thread may have closed the descriptor during the wait. Looking it up again ends
        // the call before the number is used for another read.
        auto it = r.fds.find(fd);
        if (it == r.fds.end()) return EBADF;
    }
}

int _ext_ctrls(fake_device& d, unsigned long request, v4l2_ext_controls* e) {
    if (e->count && !e->controls) return EFAULT;
    // Setting is all or nothing: every value is checked before any is applied.
    if (request == VIDIOC_S_EXT_CTRLS) {
        // The first pass runs as a TRY, which also writes the adjusted values into the array. If
        // one control is refused, the device keeps its old values and error_idx names the culprit.
        int err = _ext_ctrls(d, VIDIOC_TRY_EXT_CTRLS, e);
        if (err) return err;
    }
    bool apply = request == VIDIOC_S_EXT_CTRLS;
    for (uint32_t i = 0; i < e->count; i++) {
        v4l2_ext_control& c = e->controls[i];
        int err;
        int32_t value = c.value; // the record is packed
        if (request == VIDIOC_G_EXT_CTRLS) {
            // Asks for the default of the control and not its current value, so the device's
            // stored values are not consulted.
            if (e->which == V4L2_CTRL_WHICH_DEF_VAL) {
                const v4l2_fake_control* fc = _find_control(d, c.id);
                err = fc ? 0 : EINVAL;
                if (fc) value = fc->default_value;
            } else {
                err = _get_control(d, c.id, &value);
            }
        } else {
            err = _set_control(d, c.id, &value, apply);
        }
        c.value = value;
        if (err) {
            e->error_idx = i;
            return err;
        }
    }
    return 0;
}

// Called with the registry locked and returns with it locked; DQBUF is the one request that lets
// go in between. The result is 0 or a positive errno value.
int _ioctl_locked(fake_fd& f, int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) {
    fake_device& d = *f.dev;
    // Comes first, so a lost device answers ENODEV to any request, even an unknown one.
    if (d.lost) return ENODEV;
    if (!arg) return EFAULT;
    // A node without the capture capability, such as a metadata node, still answers capability and
    // control requests but refuses those about inputs, formats and buffers.
    const bool video = (d.model.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        memset(c, 0, sizeof *c);
        snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "%s", d.model.driver.c_str());
        snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "%s", d.model.card.c_str());
        snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "%s", d.model.bus_info.c_str());
        c->version = (6u << 16) | (1u << 8);
        c->device_caps = d.model.device_caps;
        // The extra flag tells the program that device_caps is filled in and describes this one
        // node.
        c->capabilities = d.model.device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_G_PRIORITY:
        *static_cast<uint32_t*>(arg) = V4L2_PRIORITY_DEFAULT;
        return 0;
    case VIDIOC_S_PRIORITY:
        return 0;
    case VIDIOC_ENUMINPUT: {
        auto* in = static_cast<v4l2_input*>(arg);
        if (!video || in->index != 0) return EINVAL;
        uint32_t index = in->index;
        memset(in, 0, sizeof *in);
        in->index = index;
        snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "Camera 1");
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_G_INPUT:
        if (!video) return ENOTTY;
        *static_cast<int*>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT:
        if (!video) return ENOTTY;
        return *static_cast<int*>(arg) == 0 ? 0 : EINVAL;
    case VIDIOC_ENUM_FMT: {
        auto* e = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry is how a V4L2 program learns that the list has ended. The
        // size and interval lists below end in the same way.
        if (!video || e->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || e->index >= d.model.formats.size())
            return EINVAL;
        const auto& fm = d.model.formats[e->index];
        // The index is saved because clearing the record would wipe it, and the program expects it
        // back.
        uint32_t index = e->index;
        memset(e, 0, sizeof *e);
        e->index = index;
        e->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        e->flags = fm.flags;
        e->pixelformat = fm.pixelformat;
        snprintf(reinterpret_cast<char*>(e->description), sizeof e->description, "%s",
                 fm.description.c_str());
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* e = static_cast<v4l2_frmsizeenum*>(arg);
        const v4l2_fake_format* fm = video ? _find_format(d, e->pixel_format) : nullptr;
        if (!fm || e->index >= fm->sizes.size()) return EINVAL;
        e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        e->discrete.width = fm->sizes[e->index].width;
        e->discrete.height = fm->sizes[e->index].height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* e = static_cast<v4l2_frmivalenum*>(arg);
        const v4l2_fake_format* fm = video ? _find_format(d, e->pixel_format) : nullptr;
        const v4l2_fake_size* s = fm ? _find_size(*fm, e->width, e->height) : nullptr;
        if (!s || e->index >= s->intervals.size()) return EINVAL;
        e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        e->discrete.numerator = s->intervals[e->index].first;
        e->discrete.denominator = s->intervals[e->index].second;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (!video || fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        _fill_pix(d, &fmt->fmt.pix);
        return 0;
    }
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (!video || fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        uint32_t pf, w, h;
        _choose_format(d, fmt->fmt.pix, &pf, &w, &h);
        if (request == VIDIOC_S_FMT) {
            // Allocated buffers have the size of the old format, so the format is fixed until they
            // are released with a count of 0. TRY_FMT is not held back by this, as it changes
            // nothing.
            if (!d.buffers.empty()) return EBUSY;
            d.pixelformat = pf, d.width = w, d.height = h;
            _fit_interval(d);
            _fill_pix(d, &fmt->fmt.pix);
        } else {
            // A temporary device carries the chosen format into _fill_pix, so the answer matches
            // what S_FMT would give while the real device stays as it is.
            fake_device probe;
            probe.pixelformat = pf, probe.width = w, probe.height = h;
            _fill_pix(probe, &fmt->fmt.pix);
        }
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (!video || p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (request == VIDIOC_S_PARM) {
            const v4l2_fake_size* s = _current_size(d);
            // Copied before the record is cleared below. A zero in either part of the fraction
            // makes the device take the first interval of the size.
            const v4l2_fract want = p->parm.capture.timeperframe;
            if (s && !s->intervals.empty()) {
                auto best = s->intervals.front();
                if (want.numerator && want.denominator) {
                    double w = static_cast<double>(want.numerator) / want.denominator;
                    double best_diff = INFINITY;
                    // Picks the smallest difference in seconds, not in frames per second. Asked
                    // for 1/25 s (0.04) with 1/30 and 1/15 listed, the differences are about 0.007
                    // and 0.027, so 1/30 is taken. S_PARM returns the interval in effect, so the
                    // program can see what it got.
                    for (const auto& i : s->intervals) {
                        double diff = std::fabs(static_cast<double>(i.first) / i.second - w);
                        if (diff < best_diff) best_diff = diff, best = i;
                    }
                }
                d.num = best.first, d.den = best.second;
            }
        }
        memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = {d.num, d.den};
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        // The id is read before the record is cleared. On the way back it holds the plain id of
        // the control found, without the NEXT flags, ready for the next step of a walk.
        const v4l2_fake_control* c = _query(d, q->id);
        if (!c) return EINVAL;
        memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", c->name.c_str());
        q->minimum = c->minimum, q->maximum = c->maximum, q->step = c->step;
        q->default_value = c->default_value;
        q->flags = _dynamic_flags(d, *c);
        return 0;
    }
    case VIDIOC_QUERY_EXT_CTRL: {
        auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
        const v4l2_fake_control* c = _query(d, q->id);
        if (!c) return EINVAL;
        memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        snprintf(q->name, sizeof q->name, "%s", c->name.c_str());
        q->minimum = c->minimum, q->maximum = c->maximum, q->step = static_cast<uint64_t>(c->step);
        q->default_value = c->default_value;
        q->flags = _dynamic_flags(d, *c);
        q->elem_size = 4;
        q->elems = 1;
        return 0;
    }
    case VIDIOC_QUERYMENU: {
        auto* m = static_cast<v4l2_querymenu*>(arg);
        const v4l2_fake_control* c = _find_control(d, m->id);
        if (!c || c->type != V4L2_CTRL_TYPE_MENU) return EINVAL;
        // An index without an item is EINVAL, also in the middle of the range. A program that
        // reads a menu has to step over such gaps instead of stopping there.
        for (const auto& item : c->menu)
            if (static_cast<uint32_t>(item.first) == m->index) {
                snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "%s", item.second.c_str());
                return 0;
            }
        return EINVAL;
    }
    case VIDIOC_G_CTRL: {
        auto* c = static_cast<v4l2_control*>(arg);
        return _get_control(d, c->id, &c->value);
    }
    case VIDIOC_S_CTRL: {
        auto* c = static_cast<v4l2_control*>(arg);
        // Writes the clamped or rounded value back into the caller's record.
        return _set_control(d, c->id, &c->value, true);
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return _ext_ctrls(d, request, static_cast<v4l2_ext_controls*>(arg));
    case VIDIOC_REQBUFS: {
        auto* rb = static_cast<v4l2_requestbuffers*>(arg);
        if (!video || rb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || rb->memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        // The descriptor that allocated the buffers owns them until it releases them or is closed;
        // others get EBUSY. The owner has to stop streaming before it can ask again.
        if (d.owner_fd >= 0 && d.owner_fd != fd) return EBUSY;
        if (d.streaming) return EBUSY;
        // The old buffers go before the new ones are made. A count of 0 therefore just releases
        // them and ends below, which also frees the format for a change.
        _free_buffers(d);
        memset(rb->reserved, 0, sizeof rb->reserved);
        rb->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        if (rb->count == 0) return 0;
        // The count is a wish: 1 becomes 2 and 100 becomes 32. The number granted is written back,
        // and the program has to use that one.
        uint32_t count = std::clamp<uint32_t>(rb->count, 2, 32);
        long page = sysconf(_SC_PAGESIZE);
        uint32_t length = _size_image(d.pixelformat, d.width, d.height);
        // Offsets passed to mmap must lie on a page boundary, so each buffer's share is rounded
        // up. With 4096-byte pages, 1382400 bytes are 337.5 pages and become 338, or 1384448
        // bytes. buffer_length keeps the unrounded size.
        uint32_t stride = static_cast<uint32_t>((length + page - 1) / page * page);
        int m = memfd_create("v4l2-fake-buffers", MFD_CLOEXEC);
        if (m < 0) return ENOMEM;
        if (ftruncate(m, static_cast<off_t>(stride) * count) != 0) {
            _real<int (*)(int)>("close")(m);
            return ENOMEM;
        }
        d.memfd = m;
        d.buffer_length = length;
        d.buffers.resize(count);
        for (uint32_t i = 0; i < count; i++)
            d.buffers[i].offset = i * stride;
        d.owner_fd = fd;
        rb->count = count;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= d.buffers.size() || d.owner_fd != fd)
            return EINVAL;
        if (request == VIDIOC_QBUF) {
            // Refusing a buffer that is already queued keeps its index from standing in the queue
            // twice.
            if (b->memory != V4L2_MEMORY_MMAP || d.buffers[b->index].queued) return EINVAL;
            d.buffers[b->index].queued = true;
            d.queue.push_back(b->index);
        }
        uint32_t index = b->index;
        memset(b, 0, sizeof *b);
        _fill_buffer(d, index, b);
        return 0;
    }
    case VIDIOC_DQBUF:
        return _dqbuf(f, fd, static_cast<v4l2_buffer*>(arg), lock);
    case VIDIOC_STREAMON: {
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.buffers.empty() || d.owner_fd != fd)
            return EINVAL;
        // Starting a running stream succeeds and changes nothing: neither the sequence nor the
        // timer is reset.
        if (d.streaming) return 0;
        d.streaming = true;
        d.sequence = 0;
        // The widening comes before the multiplication, which would overflow 32 bits. An interval
        // of 1/30 s gives 33333333 ns.
        int64_t ns = static_cast<int64_t>(d.num) * 1000000000 / d.den;
        itimerspec t = {};
        t.it_interval.tv_sec = ns / 1000000000;
        t.it_interval.tv_nsec = ns % 1000000000;
        // The first expiry must not be zero, since that would leave the timer disarmed. The first
        // frame is thus due one full interval after the start.
        t.it_value = t.it_interval;
        timerfd_settime(fd, 0, &t, nullptr);
        return 0;
    }
    case VIDIOC_STREAMOFF:
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (d.owner_fd >= 0 && d.owner_fd != fd) return EBUSY;
        // The buffers stay allocated but leave the queue, so they have to be queued again before
        // the next start.
        _stop_streaming(d, fd);
        return 0;
    default:
        return ENOTTY;
    }
}

// The frame timer stands for the device: once lost, make it readable at once
// and for ever, so that select/epoll waiters (which the fake does not
// interpose) wake up and meet ENODEV.
void _make_lost(fake_device& d, const std::map<int, fake_fd>& fds) {
    d.lost = true;
    // A device may be open more than once, and each descriptor has its own timer, so each is
    // armed. The 1 ns first expiry stands for "now", as zero would disarm the timer; the 1 ms
    // period makes it readable again after a read.
    for (const auto& [fd, f] : fds)
        if (f.dev.get() == &d) {
            itimerspec t = {};
            t.it_value.tv_nsec = 1;
            t.it_interval.tv_nsec = 1000000;
            timerfd_settime(fd, 0, &t, nullptr);
        }
}

void _add_from_environment() {
    const char* list = getenv("MIREVO_V4L2_FAKE");
    if (!list) return;
    std::string s(list);
    size_t start = 0;
    // Splits at the commas: "hd,,vga" plugs in two devices, the empty name being passed over,
    // while an unknown name prints a message and the rest of the list goes on.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string name = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (const v4l2_fake_model* m = v4l2_fake_model_by_name(name))
            v4l2_fake_add(*m);
        else if (!name.empty())
            fprintf(stderr, "v4l2_fake: unknown model \"%s\"\n", name.c_str());
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Runs when the library is loaded, so a program started with the fake preloaded finds the devices
// before its main begins. The registry is built on first use and needs no order among
// initialisers.
__attribute__((constructor)) void _v4l2_fake_init() {
    _add_from_environment();
}

} // namespace

// ---- public API -------------------------------------------------------------

int v4l2_fake_add(const v4l2_fake_model& model, int number) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    // A negative number asks for the lowest free one: with 0 and 1 taken it becomes 2, and a
    // number freed by an unplug is used again.
    if (number < 0) {
        number = 0;
        while (r.devices.count(number))
            number++;
    }
    auto d = std::make_shared<fake_device>();
    d->model = model;
    d->number = number;
    // Needs the model in place, as the first format, its first size and the control defaults come
    // from there.
    _set_defaults(*d);
    r.devices[number] = d;
    return number;
}

void v4l2_fake_remove_all() {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    // The devices are marked lost before the table is cleared. Open descriptors keep theirs alive,
    // wake up and get ENODEV from then on.
    for (auto& [n, d] : r.devices)
        _make_lost(*d, r.fds);
    r.devices.clear();
}

void v4l2_fake_unplug(int number) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto d = _device_locked(number);
    if (!d) return;
    _make_lost(*d, r.fds);
    r.devices.erase(number);
}

// INT32_MIN stands for a device that is not plugged in as well as for a control that holds no
// value.
int32_t v4l2_fake_control_value(int number, uint32_t id) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto d = _device_locked(number);
    return d ? _value_or(*d, id, INT32_MIN) : INT32_MIN;
}

// Writes the value as it is, with no clamping, menu check or read-only test, so a test can play
// the part of the hardware. The control need not exist in the model.
void v4l2_fake_set_control_value(int number, uint32_t id, int32_t value) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    if (auto d = _device_locked(number)) d->values[id] = value;
}

int v4l2_fake_button_presses(int number, uint32_t id) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto d = _device_locked(number);
    if (!d) return 0;
    auto it = d->presses.find(id);
    return it == d->presses.end() ? 0 : it->second;
}

// Returns false and leaves out untouched when the number is not plugged in, which includes a
// device just unplugged.
bool v4l2_fake_get_state(int number, v4l2_fake_state* out) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto d = _device_locked(number);
    if (!d) return false;
    *out = {d->pixelformat,
            d->width,
            d->height,
            d->num,
            d->den,
            d->streaming,
            static_cast<int>(d->buffers.size())};
    return true;
}

uint32_t v4l2_fake_frames_delivered(int number) {
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto d = _device_locked(number);
    return d ? d->delivered : 0;
}

namespace {
constexpr int COUNTER_BITS = 32;

uint32_t _counter_block_width(uint32_t width) {
    // The width is made even because YUYV is drawn in pairs of pixels. 640 gives blocks of 20
    // pixels and 1280 blocks of 40. Pictures narrower than 64 pixels have no room for all 32
    // blocks of 2.
    return std::max<uint32_t>(2, (width / COUNTER_BITS) & ~1u);
}
} // namespace

void v4l2_fake_draw_yuyv(uint8_t* dst, size_t bytes_per_row, uint32_t width, uint32_t height, uint32_t n) {
    // Eight bars: white, yellow, cyan, green, magenta, red, blue, black (U, V).
    static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    const uint32_t band = std::max<uint32_t>(2, height / 8);
    const uint32_t block = _counter_block_width(width);
    const uint32_t bar_width = std::max<uint32_t>(2, (width / 8) & ~1u);
    for (uint32_t y = 0; y < height; y++) {
        uint8_t* row = dst + y * bytes_per_row;
        for (uint32_t x = 0; x < width; x += 2) {
            uint8_t luma, u, v;
            if (y < band) {
                // The leftmost block is the highest bit. For n = 5 the blocks 29 and 31 are white
                // and the others black; columns beyond the 32 blocks stay black.
                uint32_t bit = x / block;
                bool one = bit < COUNTER_BITS && ((n >> (COUNTER_BITS - 1 - bit)) & 1);
                luma = one ? 235 : 16;
                u = v = 128;
            } else {
                // The bars move 2 pixels to the left per frame, an even step that suits the pixel
                // pairs. The luma ramp below runs from about half contrast to nearly full: at
                // height 480 the white bar has 16 + 219 * 540 / 960 = 139 at row 60 and 234 at the
                // last row.
                const uint8_t* b = bars[((x + 2 * n) / bar_width) % 8];
                // The bar's luma shaded by a vertical ramp.
                luma = static_cast<uint8_t>(16 + (b[0] - 16) * (height + y) / (2 * height));
                u = b[1];
                v = b[2];
            }
            row[x * 2] = luma;
            row[x * 2 + 1] = u;
            row[x * 2 + 2] = luma;
            row[x * 2 + 3] = v;
        }
    }
}

uint32_t v4l2_fake_read_counter(const uint8_t* luma, size_t bytes_per_row, uint32_t width, uint32_t height) {
    // The band and block sizes must be worked out exactly as in v4l2_fake_draw_yuyv, or the
    // samples fall into the wrong blocks.
    const uint32_t band = std::max<uint32_t>(2, height / 8);
    const uint32_t block = _counter_block_width(width);
    uint32_t n = 0;
    for (uint32_t bit = 0; bit < COUNTER_BITS; bit++) {
        // Samples the middle of a block, halfway down the band, far from the edges that lossy
        // compression blurs. The threshold of 125 lies midway between the drawn 16 and 235. A
        // block outside the picture reads as 0.
        uint32_t x = bit * block + block / 2;
        uint8_t v = x < width ? luma[(band / 2) * bytes_per_row + x] : 16;
        n = (n << 1) | (v > 125 ? 1u : 0u);
    }
    return n;
}

// ---- the C library entry points ---------------------------------------------

extern "C" int _v4l2_fake_open(const char* real, const char* path, int flags, mode_t mode) {
    int number = _node_number(path);
    int uevent = _uevent_number(path);
    // Ordinary paths leave here before the registry is touched, so files opened early in a
    // program's start-up neither build it nor wait for its mutex.
    if (number < 0 && uevent < 0) return _real<int (*)(const char*, int, ...)>(real)(path, flags, mode);
    auto& r = _registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto d = _device_locked(number >= 0 ? number : uevent);
    if (!d) // not one of ours; a real node (if any) answers
        return _real<int (*)(const char*, int, ...)>(real)(path, flags, mode);
    if (uevent >= 0) {
        // The text goes into a memory file that is rewound for reading. Its descriptor is not
        // entered in the registry, so from here on it is an ordinary file to the other calls. Node
        // 3 reads MAJOR=81, MINOR=3, DEVNAME=video3.
        int m = memfd_create("v4l2-fake-uevent", MFD_CLOEXEC);
        if (m < 0) return -1;
        char text[128];
        int len =
            snprintf(text, sizeof text, "MAJOR=%u\nMINOR=%d\nDEVNAME=video%d\n", VIDEO_MAJOR, uevent, uevent);
        if (write(m, text, static_cast<size_t>(len)) != len || lseek(m, 0, SEEK_SET) != 0) {
            _real<int (*)(int)>("close")(m);
            errno = EIO;
            return -1;
        }
        return m;
    }
    if (d->lost) {
        errno = ENODEV;
        return -1;
    }
    // The device descriptor is a real timer, so poll, select and epoll in the kernel work on it.
    // It is non-blocking in either case because _dqbuf reads it with the registry locked and must
    // not sleep there. It stays unarmed until streaming starts.
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | ((flags & O_CLOEXEC) ? TFD_CLOEXEC : 0));
    if (fd < 0) return -1;
    r.fds[fd] = {d, (flags & O_NONBLOCK) != 0};
    _open_fakes.fetch_add(1, std::memory_order_release);
    return fd;
}

extern "C" int _v4l2_fake_openat(const char* real, int dirfd, const char* path, int flags, mode_t mode) {
    // Only absolute paths can name a node here, and for those dirfd has no meaning, so it can be
    // dropped.
    if (path && path[0] == '/' && (_node_number(path) >= 0 || _uevent_number(path) >= 0)) {
        // Keeps the 64-bit variant of the call, since _v4l2_fake_open may still pass the path on
        // to the real function when no fake has that number.
        std::string name = std::string(real) == "openat64" ? "open64" : "open";
        return _v4l2_fake_open(name.c_str(), path, flags, mode);
    }
    return _real<int (*)(int, const char*, int, ...)>(real)(dirfd, path, flags, mode);
}

extern "C" int _v4l2_fake_close(int fd) {
    if (_maybe_fake_fd()) {
        auto& r = _registry();
        std::lock_guard<std::mutex> g(r.mutex);
        auto it = r.fds.find(fd);
        if (it != r.fds.end()) {
            fake_device& d = *it->second.dev;
            // Closing a descriptor that does not own the buffers leaves another one's stream
            // running.
            if (d.owner_fd == fd) {
                _stop_streaming(d, fd);
                _free_buffers(d);
            }
            // The entry goes before the real close. Once closed, the number can be given out again
            // by an open in another thread, and erasing it later would hit that new descriptor.
            r.fds.erase(it);
            _open_fakes.fetch_sub(1, std::memory_order_release);
        }
    }
    return _real<int (*)(int)>("close")(fd);
}

extern "C" int _v4l2_fake_ioctl(int fd, unsigned long request, void* arg) {
    if (!_maybe_fake_fd()) return _real<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, arg);
    auto& r = _registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.fds.find(fd);
    if (it == r.fds.end()) {
        // Unlocked before the real call, because an ioctl on another kind of descriptor may block
        // for long.
        lock.unlock();
        return _real<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, arg);
    }
    fake_fd f = it->second; // a copy: the entry may go while DQBUF waits
    int err = _ioctl_locked(f, fd, request, arg, lock);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" void* _v4l2_fake_mmap(const char* real, void* addr, size_t length, int prot, int flags, int fd,
                                 long offset) {
    using mmap_fn = void* (*)(void*, size_t, int, int, int, off_t);
    // Anonymous mappings come with fd -1 and go straight to the C library.
    if (fd >= 0 && _maybe_fake_fd()) {
        auto& r = _registry();
        std::lock_guard<std::mutex> g(r.mutex);
        auto it = r.fds.find(fd);
        if (it != r.fds.end()) {
            fake_device& d = *it->second.dev;
            if (d.lost) {
                errno = ENODEV;
                return MAP_FAILED;
            }
            for (auto& b : d.buffers)
                if (b.offset == static_cast<uint64_t>(offset) && length <= d.buffer_length &&
                    d.owner_fd == fd) {
                    // The descriptor the program holds is a timer and cannot be mapped, so the
                    // device's memfd takes its place. The offset must be the start of a buffer and
                    // the length no more than its unrounded size; anything else ends in EINVAL.
                    void* p = _real<mmap_fn>(real)(addr, length, prot, flags, d.memfd, offset);
                    if (p != MAP_FAILED) b.mapped = true;
                    return p;
                }
            errno = EINVAL;
            return MAP_FAILED;
        }
    }
    return _real<mmap_fn>(real)(addr, length, prot, flags, fd, offset);
}

extern "C" int _v4l2_fake_poll(struct pollfd* fds, unsigned long nfds, int timeout) {
    using poll_fn = int (*)(pollfd*, nfds_t, int);
    if (!_maybe_fake_fd()) return _real<poll_fn>("poll")(fds, nfds, timeout);
    auto& r = _registry();
    // Conditions that a poll on the timer cannot show: a lost device, a
    // device not streaming, no buffer queued.
    std::vector<short> immediate(nfds, 0);
    bool any_fake = false, any_immediate = false;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        for (unsigned long i = 0; i < nfds; i++) {
            auto it = r.fds.find(fds[i].fd);
            if (it == r.fds.end()) continue;
            any_fake = true;
            const fake_device& d = *it->second.dev;
            if (d.lost)
                immediate[i] = POLLERR | POLLHUP;
            else if (!d.streaming || d.owner_fd != fds[i].fd || d.queue.empty())
                immediate[i] = POLLERR;
            any_immediate |= immediate[i] != 0;
        }
    }
    if (!any_fake) return _real<poll_fn>("poll")(fds, nfds, timeout);
    // With a condition already known, poll just looks and does not sleep, yet still collects the
    // state of the other descriptors. Otherwise it waits for the frame timer, with the mutex
    // released; an unplug meanwhile wakes it through the timer.
    int n = _real<poll_fn>("poll")(fds, nfds, any_immediate ? 0 : timeout);
    if (n < 0) return n;
    // Counted again below, since rewriting the results of the fake descriptors can change how many
    // are ready.
    n = 0;
    std::lock_guard<std::mutex> g(r.mutex);
    for (unsigned long i = 0; i < nfds; i++) {
        if (r.fds.count(fds[i].fd)) {
            short ready = fds[i].revents & POLLIN ? static_cast<short>(POLLIN | POLLRDNORM) : 0;
            // A known condition replaces the timer's answer and is reported whether or not it was
            // asked for, as poll does with POLLERR and POLLHUP. A timer tick is shown as a
            // readable frame, limited to the events requested.
            fds[i].revents = immediate[i] ? immediate[i] : static_cast<short>(ready & fds[i].events);
        }
        if (fds[i].revents) n++;
    }
    return n;
}

extern "C" int _v4l2_fake_stat(const char* real, const char* path, struct stat* st) {
    int number = _node_number(path);
    if (number >= 0) {
        auto& r = _registry();
        std::lock_guard<std::mutex> g(r.mutex);
        // Answers just for numbers that are plugged in, as a character device with the video
        // major, which is how programs recognise a camera node. For others the real file system is
        // asked.
        if (_device_locked(number)) {
            if (!st) {
                errno = EFAULT;
                return -1;
            }
            memset(st, 0, sizeof *st);
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(VIDEO_MAJOR, static_cast<unsigned>(number));
            st->st_nlink = 1;
            return 0;
        }
    }
    return _real<int (*)(const char*, struct stat*)>(real)(path, st);
}

extern "C" int _v4l2_fake_fstat(const char* real, int fd, struct stat* st) {
    if (_maybe_fake_fd()) {
        auto& r = _registry();
        std::lock_guard<std::mutex> g(r.mutex);
        auto it = r.fds.find(fd);
        if (it != r.fds.end()) {
            if (!st) {
                errno = EFAULT;
                return -1;
            }
            // Without this the program would see the timer's own file type instead of a character
            // device. The number comes from the descriptor's device, so the answer stays the same
            // after an unplug.
            memset(st, 0, sizeof *st);
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(VIDEO_MAJOR, static_cast<unsigned>(it->second.dev->number));
            st->st_nlink = 1;
            return 0;
        }
    }
    return _real<int (*)(int, struct stat*)>(real)(fd, st);
}

extern "C" FILE* _v4l2_fake_fopen(const char* real, const char* path, const char* mode) {
    int uevent = _uevent_number(path);
    if (uevent >= 0) {
        // Goes through the open above, so a number that is not plugged in still ends at the real
        // /sys file.
        int fd = _v4l2_fake_open("open", path, O_RDONLY, 0);
        if (fd < 0) return nullptr;
        FILE* f = fdopen(fd, mode);
        // fdopen does not take over the descriptor when it fails, so it is closed here; after a
        // success it belongs to the stream.
        if (!f) _real<int (*)(int)>("close")(fd);
        return f;
    }
    return _real<FILE* (*)(const char*, const char*)>(real)(path, mode);
}
