/*
 * Creates picture buffers over their own or foreign memory, gives access to their planes, locks
 * and attachments, and settles what happens at the last release. All three ways to create one take
 * plane sizes and least row lengths from _layout, fill in addresses and row lengths, and pass the
 * planes to _make. Who owns the memory is recorded only after that, so a refused request leaves
 * nothing to undo. The lock count is atomic, but the attachment list has no guard of its own and
 * must not change while another thread reads it.
 */
#include "platform/pixel_buffer.hpp"

#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

const c3_class pixel_buffer_class = {"pixel_buffer", &c3_obj_class};

namespace {

constexpr size_t ROW_ALIGN = 64;

// Rounds up to the next multiple of 64: 100 becomes 128, while 64 stays 64.
size_t _align(size_t n) {
    return (n + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
}

// The planes of a format at a size, with the least bytes per row each needs
// (packed formats: one entry, plane count 0). False for an unknown format or
// a size below 1.
bool _layout(uint32_t format, int32_t width, int32_t height, pixel_buffer_plane planes[3],
             int32_t* plane_count, int32_t* entries) {
    if (width < 1 || height < 1) return false;
    // Halves round up so that an odd last column or row still has chroma: a 5x3 picture gets 3x2
    // chroma samples.
    int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    size_t w = static_cast<size_t>(width);
    // _make copies all three entries, so the ones a format does not use must be null and zero
    // instead of stack garbage.
    memset(planes, 0, 3 * sizeof(pixel_buffer_plane));
    switch (format) {
    case PIXEL_FORMAT_420V:
    case PIXEL_FORMAT_420F:
        planes[0] = {nullptr, width, height, w};
        planes[1] = {nullptr, cw, ch, 2 * static_cast<size_t>(cw)};
        *plane_count = *entries = 2;
        return true;
    case PIXEL_FORMAT_Y420:
        planes[0] = {nullptr, width, height, w};
        planes[1] = {nullptr, cw, ch, static_cast<size_t>(cw)};
        planes[2] = planes[1];
        *plane_count = *entries = 3;
        return true;
    case PIXEL_FORMAT_2VUY:
        // Two pixels share four bytes, and an odd width still takes a whole pair: width 5 needs 3
        // pairs, 12 bytes.
        planes[0] = {nullptr, width, height, 4 * static_cast<size_t>(cw)};
        *plane_count = 0;
        *entries = 1;
        return true;
    case PIXEL_FORMAT_BGRA:
        planes[0] = {nullptr, width, height, 4 * w};
        *plane_count = 0;
        *entries = 1;
        return true;
    default:
        return false;
    }
}

// A buffer over planes whose memory the caller sets up.
c3_ref<pixel_buffer> _make(uint32_t format, int32_t width, int32_t height, int32_t plane_count,
                           const pixel_buffer_plane planes[3]) {
    auto* pb = new (std::nothrow) pixel_buffer();
    if (!pb) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc pixel_buffer object");
    pb->format = format;
    pb->width = width;
    pb->height = height;
    pb->plane_count = plane_count;
    memcpy(pb->planes, planes, sizeof pb->planes);
    return c3_ref<pixel_buffer>::adopt(pb);
}

int32_t _bad(const char* what, uint32_t format, int32_t width, int32_t height) {
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "pixel_buffer: %s (format %08x, %dx%d)", what, format, width,
                   height);
}

} // namespace

// Which member is set decides who frees the pixels. Foreign memory wrapped without a release
// function has memory still null, so free does nothing and the pixels stay with their owner.
pixel_buffer::~pixel_buffer() {
    if (release) {
        release(release_ctx);
    } else {
        free(memory);
    }
}

// While pool is set the object is handed over instead of deleted, so its destructor does not run
// here and its memory can be used again.
void pixel_buffer::dealloc() {
    if (pool) {
        _pixel_buffer_pool_take_back(pool, this);
    } else {
        delete this;
    }
}

// On false, *out is untouched and no error is reported; pixel_buffer_create adds the report for
// its callers.
bool _pixel_buffer_allocate(uint32_t format, int32_t width, int32_t height, c3_ref<pixel_buffer>* out) {
    pixel_buffer_plane planes[3];
    int32_t plane_count = 0, entries = 0;
    if (!_layout(format, width, height, planes, &plane_count, &entries)) return false;
    size_t total = 0;
    for (int32_t i = 0; i < entries; i++) {
        planes[i].bytes_per_row = _align(planes[i].bytes_per_row);
        total += planes[i].bytes_per_row * static_cast<size_t>(planes[i].height);
    }
    // aligned_alloc wants a size that is a multiple of the alignment, which holds because each row
    // length was rounded first. A 5x3 '420v' buffer takes 64 * 3 + 64 * 2 = 320 bytes.
    void* memory = aligned_alloc(ROW_ALIGN, total);
    if (!memory) TDU_FATAL(tdu_err_from_sys(ENOMEM), "cannot alloc pixel_buffer memory (%zu bytes)", total);
    auto* p = static_cast<uint8_t*>(memory);
    for (int32_t i = 0; i < entries; i++) {
        // Planes lie back to back in one block, and each starts on a 64-byte boundary since the
        // sizes before it are multiples of 64. In the 5x3 case chroma begins at byte 192.
        planes[i].base = p;
        p += planes[i].bytes_per_row * static_cast<size_t>(planes[i].height);
    }
    *out = _make(format, width, height, plane_count, planes);
    (*out)->memory = memory;
    return true;
}

int32_t pixel_buffer_create(uint32_t format, int32_t width, int32_t height, c3_ref<pixel_buffer>* out) {
    if (!_pixel_buffer_allocate(format, width, height, out))
        return _bad("unknown format or size", format, width, height);
    return 0;
}

int32_t pixel_buffer_create_with_bytes(uint32_t format, int32_t width, int32_t height, void* base,
                                       size_t bytes_per_row, void (*release)(void* ctx), void* ctx,
                                       c3_ref<pixel_buffer>* out) {
    pixel_buffer_plane planes[3];
    int32_t plane_count = 0, entries = 0;
    if (!_layout(format, width, height, planes, &plane_count, &entries))
        return _bad("unknown format or size", format, width, height);
    if (plane_count != 0) return _bad("planar format given as packed bytes", format, width, height);
    // The caller's rows are held to the unrounded minimum, as foreign memory need not follow
    // ROW_ALIGN: a 100 pixel wide 'BGRA' row passes with 400 bytes, where an allocated one has
    // 448.
    if (!base || bytes_per_row < planes[0].bytes_per_row)
        return _bad("no memory or rows too short", format, width, height);
    planes[0].base = static_cast<uint8_t*>(base);
    planes[0].bytes_per_row = bytes_per_row;
    *out = _make(format, width, height, 0, planes);
    (*out)->release = release;
    (*out)->release_ctx = ctx;
    return 0;
}

int32_t pixel_buffer_create_with_planar_bytes(uint32_t format, int32_t width, int32_t height,
                                              int32_t plane_count, void* const* plane_bases,
                                              const size_t* plane_bytes_per_row, void (*release)(void* ctx),
                                              void* ctx, c3_ref<pixel_buffer>* out) {
    pixel_buffer_plane planes[3];
    int32_t count = 0, entries = 0;
    if (!_layout(format, width, height, planes, &count, &entries))
        return _bad("unknown format or size", format, width, height);
    // A count of 0 means a packed format. Matching the caller's count before the loop keeps it
    // from reading past the entries the caller says its arrays have.
    if (count == 0 || plane_count != count)
        return _bad("plane count does not fit the format", format, width, height);
    // Only the local planes are written here, so a bad later plane fails the call with *out
    // unchanged and the memory still the caller's.
    for (int32_t i = 0; i < count; i++) {
        if (!plane_bases[i] || plane_bytes_per_row[i] < planes[i].bytes_per_row)
            return _bad("no plane memory or plane rows too short", format, width, height);
        planes[i].base = static_cast<uint8_t*>(plane_bases[i]);
        planes[i].bytes_per_row = plane_bytes_per_row[i];
    }
    *out = _make(format, width, height, count, planes);
    (*out)->release = release;
    (*out)->release_ctx = ctx;
    return 0;
}

uint8_t* pixel_buffer_get_base_address(const pixel_buffer* pb) {
    return pb->plane_count == 0 ? pb->planes[0].base : nullptr;
}

size_t pixel_buffer_get_bytes_per_row(const pixel_buffer* pb) {
    return pb->plane_count == 0 ? pb->planes[0].bytes_per_row : 0;
}

namespace {
// Bounds check shared by the plane getters. With a plane_count of 0 even index 0 is refused,
// although planes[0] of a packed buffer is in use.
const pixel_buffer_plane* _plane(const pixel_buffer* pb, int32_t plane) {
    return plane >= 0 && plane < pb->plane_count ? &pb->planes[plane] : nullptr;
}
} // namespace

uint8_t* pixel_buffer_get_base_address_of_plane(const pixel_buffer* pb, int32_t plane) {
    auto* p = _plane(pb, plane);
    return p ? p->base : nullptr;
}

size_t pixel_buffer_get_bytes_per_row_of_plane(const pixel_buffer* pb, int32_t plane) {
    auto* p = _plane(pb, plane);
    return p ? p->bytes_per_row : 0;
}

int32_t pixel_buffer_get_width_of_plane(const pixel_buffer* pb, int32_t plane) {
    auto* p = _plane(pb, plane);
    return p ? p->width : 0;
}

int32_t pixel_buffer_get_height_of_plane(const pixel_buffer* pb, int32_t plane) {
    auto* p = _plane(pb, plane);
    return p ? p->height : 0;
}

// Only counts: it does not block other holders, and the flags are ignored, so read-only and
// writing locks weigh the same.
int32_t pixel_buffer_lock_base_address(pixel_buffer* pb, uint32_t) {
    pb->lock_count.fetch_add(1);
    return 0;
}

// The test and the decrement must act as one step. If two threads unlock at count 1, one stores 0;
// the other's exchange fails, reloads n as 0 and reports the error, so the count never drops below
// 0.
int32_t pixel_buffer_unlock_base_address(pixel_buffer* pb, uint32_t) {
    int32_t n = pb->lock_count.load();
    do {
        if (n <= 0)
            return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s",
                           "pixel_buffer: unlock of a buffer that is not locked");
    } while (!pb->lock_count.compare_exchange_weak(n, n - 1));
    return 0;
}

namespace {
// Keys match by content, not by pointer. The result points into the vector and is good only until
// the list changes.
pixel_buffer_attachment* _find(std::vector<pixel_buffer_attachment>& list, const char* key) {
    for (auto& a : list)
        if (a.key == key) return &a;
    return nullptr;
}
} // namespace

void pixel_buffer_set_attachment(pixel_buffer* pb, const char* key,
                                 const pixel_buffer_attachment_value& value, int32_t mode) {
    // Replacing in place keeps each key unique and in its first position; the new mode overwrites
    // the old one too.
    if (auto* a = _find(pb->attachments, key)) {
        a->value = value;
        a->mode = mode;
    } else {
        pb->attachments.push_back({key, value, mode});
    }
}

// The pointer refers to the buffer's own list, so a later set or remove can invalidate it. When
// the key is missing, *mode is left as it was.
const pixel_buffer_attachment_value* pixel_buffer_get_attachment(const pixel_buffer* pb, const char* key,
                                                                 int32_t* mode) {
    for (const auto& a : pb->attachments) {
        if (a.key == key) {
            if (mode) *mode = a.mode;
            return &a.value;
        }
    }
    return nullptr;
}

void pixel_buffer_remove_attachment(pixel_buffer* pb, const char* key) {
    // A missing key is no error, and the remaining attachments keep their order.
    std::erase_if(pb->attachments, [key](const pixel_buffer_attachment& a) { return a.key == key; });
}

std::vector<pixel_buffer_attachment> pixel_buffer_get_attachments(const pixel_buffer* pb, int32_t mode) {
    std::vector<pixel_buffer_attachment> r;
    for (const auto& a : pb->attachments)
        if (a.mode == mode) r.push_back(a);
    return r;
}

// Goes through the setter, so a key dst already has is overwritten and its other attachments stay.
// The mode is copied as well, which lets the attachment travel on from dst to further copies.
void pixel_buffer_propagate_attachments(const pixel_buffer* src, pixel_buffer* dst) {
    for (const auto& a : src->attachments)
        if (a.mode == PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE)
            pixel_buffer_set_attachment(dst, a.key.c_str(), a.value, a.mode);
}
